/*
 * Serves zero bytes up to each file's listed size and drops whatever is written, with no storage
 * behind it. One reader is shared by the whole pool: asking for another index resets it, so a
 * pointer handed out earlier then reads the new file. GetReader goes through GetReadSeeker, which
 * checks the index.
 */
#include "patchengine/pools/null_pool.h"

#include <algorithm>
#include <cstring>

#include "source/source.h"

namespace orvane::patchengine::pools {

class NullPool::ZeroReader final : public ReadSeeker {
 public:
  void Reset(std::int64_t size) {
    size_ = size;
    pos_ = 0;
  }
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    // An empty buffer succeeds even at the end. With a size of 10 and a 4-byte buffer, reads give
    // 4, 4 and 2 bytes, then the end of the stream.
    if (buf.empty()) return 0;
    if (pos_ >= size_) return Fail(source::EndOfStream());
    auto n = static_cast<std::size_t>(
        std::min<std::int64_t>(size_ - pos_, static_cast<std::int64_t>(buf.size())));
    std::memset(buf.data(), 0, n);
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override {
    std::int64_t base = whence == Whence::kStart ? 0 : whence == Whence::kCurrent ? pos_ : size_;
    if (base + offset < 0) return Fail(Errorf("seek to {}: before the start", base + offset));
    pos_ = base + offset;
    return pos_;
  }

 private:
  std::int64_t size_ = 0;
  std::int64_t pos_ = 0;
};

namespace {

class DiscardWriter final : public WriteCloser {
 public:
  Result<> Write(std::span<const std::byte>) override { return {}; }
  Result<> Close() override { return {}; }
};

}  // namespace

NullPool::NullPool(const Container& container)
    : container_(container), reader_(std::make_unique<ZeroReader>()) {}

NullPool::~NullPool() = default;

Result<std::int64_t> NullPool::GetSize(std::int64_t /*index*/) { return 0; }

Result<ReadSeeker*> NullPool::GetReadSeeker(std::int64_t index) {
  if (index < 0 || index >= container_.files_size()) {
    return Fail(IndexOutOfRange(index, container_));
  }
  if (index != reader_index_) {
    reader_->Reset(container_.files(static_cast<int>(index)).size());
    reader_index_ = index;
  }
  return reader_.get();
}

Result<Reader*> NullPool::GetReader(std::int64_t index) {
  auto r = GetReadSeeker(index);
  if (!r) return Fail(r.error());
  // GetReadSeeker leaves the position alone when the index is unchanged, so the reader must be
  // rewound here to start at byte 0.
  if (auto s = (*r)->Seek(0, Whence::kStart); !s) return Fail(s.error());
  return *r;
}

Result<std::unique_ptr<WriteCloser>> NullPool::GetWriter(std::int64_t /*index*/) {
  return std::make_unique<DiscardWriter>();
}

}  // namespace orvane::patchengine::pools
