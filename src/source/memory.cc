/*
 * Offers bytes held in memory through the same interfaces as files, copying them straight into the
 * caller's buffer. The seekable source and its sections share one immutable string, each with its
 * own base and position, while the random-access reader owns its string and keeps no position.
 */
#include "source/memory.h"

#include <algorithm>
#include <cstring>

namespace orvane::source {
namespace {

class MemorySource final : public OffsetSource {
 public:
  MemorySource(std::shared_ptr<const std::string> data, std::int64_t base, std::int64_t length)
      : OffsetSource(length), data_(std::move(data)), base_(base) {}

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    // Comes before the empty-buffer test, so even an empty read delivers a wanted checkpoint.
    if (auto r = checkpoints_.BeforeRead(pos_); !r) return Fail(r.error());
    if (buf.empty()) return 0;
    if (pos_ >= length_) return Fail(EndOfStream());
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), length_ - pos_));
    // The count is already cut to length_, which for a section ends before the string may: 10
    // bytes at position 6 of an 8-byte section copy 2.
    std::memcpy(buf.data(), data_->data() + base_ + pos_, n);
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }

  Result<std::byte> ReadByte() override {
    if (auto r = checkpoints_.BeforeRead(pos_); !r) return Fail(r.error());
    if (pos_ >= length_) return Fail(EndOfStream());
    return static_cast<std::byte>((*data_)[static_cast<std::size_t>(base_ + pos_++)]);
  }

  Result<std::unique_ptr<SeekSource>> Section(std::int64_t start, std::int64_t length) override {
    if (auto r = CheckSection(start, length); !r) return Fail(r.error());
    // CheckSection has bounded the range by this source, so a section of a section cannot reach
    // outside its parent.
    return std::make_unique<MemorySource>(data_, base_ + start, length);
  }

 private:
  // Shared ownership keeps the bytes alive for sections after the first source is gone.
  std::shared_ptr<const std::string> data_;
  std::int64_t base_;
};

class MemoryReaderAt final : public ReaderAt {
 public:
  explicit MemoryReaderAt(std::string data) : data_(std::move(data)) {}

  std::int64_t Size() const override { return static_cast<std::int64_t>(data_.size()); }

  Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override {
    if (offset < 0) return Fail(Errorf("read at negative offset {}", offset));
    if (buf.empty()) return 0;
    if (offset >= Size()) return Fail(EndOfStream());
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), Size() - offset));
    std::memcpy(buf.data(), data_.data() + offset, n);
    return n;
  }

 private:
  const std::string data_;
};

}  // namespace

std::unique_ptr<SeekSource> NewMemorySource(std::string data) {
  auto shared = std::make_shared<const std::string>(std::move(data));
  // Taken before the move below, which leaves the pointer null.
  auto size = static_cast<std::int64_t>(shared->size());
  return std::make_unique<MemorySource>(std::move(shared), 0, size);
}

std::unique_ptr<ReaderAt> NewMemoryReaderAt(std::string data) {
  return std::make_unique<MemoryReaderAt>(std::move(data));
}

}  // namespace orvane::source
