// What the fuzz targets share: a source that hands out its bytes a few at a time,
// and a check that stops the run when an invariant breaks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "source/source.h"

namespace orvane::fuzz {

// Cuts every read to at most `slice` bytes; its sections do the same.
class Sliced final : public source::SeekSource {
 public:
  Sliced(std::unique_ptr<source::SeekSource> inner, std::size_t slice)
      : inner_(std::move(inner)), slice_(slice) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    return inner_->Read(buf.first(std::min(buf.size(), slice_)));
  }
  Result<std::byte> ReadByte() override { return inner_->ReadByte(); }
  Result<std::int64_t> Resume(const source::SourceCheckpoint* c) override {
    return inner_->Resume(c);
  }
  void WantSave() override { inner_->WantSave(); }
  void SetSaveConsumer(source::SaveConsumer c) override { inner_->SetSaveConsumer(std::move(c)); }
  std::int64_t Tell() const override { return inner_->Tell(); }
  std::int64_t Size() const override { return inner_->Size(); }
  Result<std::unique_ptr<source::SeekSource>> Section(std::int64_t start,
                                                      std::int64_t length) override {
    auto s = inner_->Section(start, length);
    if (!s) return Fail(s.error());
    return std::make_unique<Sliced>(std::move(*s), slice_);
  }

 private:
  std::unique_ptr<source::SeekSource> inner_;
  std::size_t slice_;
};

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

}  // namespace orvane::fuzz
