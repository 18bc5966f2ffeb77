// Sources and writers for framing tests: wrappers that cut reads into tiny slices,
// count the calls made to them, or resume at a chosen offset.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "patchengine/wire/io.h"
#include "source/source.h"

namespace orvane::patchengine::testing {

// Forwards to another seekable source, with every read cut to at most `slice` bytes
// (sections too), and counts what it is asked.
class SlicedSource final : public source::SeekSource {
 public:
  SlicedSource(std::unique_ptr<source::SeekSource> inner, std::size_t slice)
      : inner_(std::move(inner)), slice_(slice) {}

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    auto n = inner_->Read(buf.first(std::min(buf.size(), slice_)));
    if (n) {
      bytes_read += *n;
      *with_sections += *n;
    }
    return n;
  }
  Result<std::byte> ReadByte() override {
    auto b = inner_->ReadByte();
    if (b) {
      ++bytes_read;
      ++*with_sections;
    }
    return b;
  }
  Result<std::int64_t> Resume(const source::SourceCheckpoint* checkpoint) override {
    if (resume_at) return *resume_at;
    return inner_->Resume(checkpoint);
  }
  void WantSave() override {
    ++want_saves;
    inner_->WantSave();
  }
  void SetSaveConsumer(source::SaveConsumer consumer) override {
    inner_->SetSaveConsumer(std::move(consumer));
  }
  std::int64_t Tell() const override { return inner_->Tell(); }
  std::int64_t Size() const override { return inner_->Size(); }
  Result<std::unique_ptr<source::SeekSource>> Section(std::int64_t start,
                                                      std::int64_t length) override {
    auto s = inner_->Section(start, length);
    if (!s) return Fail(s.error());
    auto section = std::make_unique<SlicedSource>(std::move(*s), slice_);
    section->with_sections = with_sections;
    return section;
  }

  std::size_t bytes_read = 0;
  // Bytes read through this source and the sections it handed out, whichever
  // thread read them.
  std::shared_ptr<std::atomic<std::size_t>> with_sections =
      std::make_shared<std::atomic<std::size_t>>(0);
  int want_saves = 0;
  // When set, Resume reports this offset without moving.
  std::optional<std::int64_t> resume_at;

 private:
  std::unique_ptr<source::SeekSource> inner_;
  std::size_t slice_;
};

// A source that is not seekable: it hides the seekable one under it.
class PlainSource final : public source::Source {
 public:
  explicit PlainSource(std::unique_ptr<source::Source> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override { return inner_->Read(buf); }
  Result<std::byte> ReadByte() override { return inner_->ReadByte(); }
  Result<std::int64_t> Resume(const source::SourceCheckpoint* c) override {
    return inner_->Resume(c);
  }
  void WantSave() override { inner_->WantSave(); }
  void SetSaveConsumer(source::SaveConsumer c) override { inner_->SetSaveConsumer(std::move(c)); }

 private:
  std::unique_ptr<source::Source> inner_;
};

using ::orvane::patchengine::StringWriter;

}  // namespace orvane::patchengine::testing
