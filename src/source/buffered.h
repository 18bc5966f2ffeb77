// The buffered reader shared by sources whose every read costs a call (a file, a
// network stream): small reads and ReadByte are served from a buffer of their
// own, refilled a buffer's worth at a time; a read as large as the buffer goes
// straight into the caller's memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "source/source.h"

namespace orvane::source {

// A seekable source over `length` bytes with offset checkpoints (OffsetSource)
// that reads through Fetch. Subclasses supply Fetch and Section.
class BufferedSource : public OffsetSource {
 public:
  [[nodiscard]] Result<std::size_t> Read(std::span<std::byte> buf) final;
  [[nodiscard]] Result<std::byte> ReadByte() final;

 protected:
  BufferedSource(std::int64_t length, std::size_t buffer_size)
      : OffsetSource(length), buffer_size_(buffer_size == 0 ? 1 : buffer_size) {}

  // Reads into `buf` (not empty, and not past the end of the source) from source
  // offset `pos`: at least one byte, or an error. Data that ends before the
  // source's length is an error here, not an end.
  [[nodiscard]] virtual Result<std::size_t> Fetch(std::span<std::byte> buf, std::int64_t pos) = 0;
  // Asked at the start of every read, after a wanted checkpoint is delivered; a
  // failure fails the read (a source whose file was closed).
  [[nodiscard]] virtual Result<> CheckUsable() { return {}; }

 private:
  [[nodiscard]] bool Buffered() const {
    return pos_ >= buf_start_ && pos_ < buf_start_ + static_cast<std::int64_t>(buf_len_);
  }
  // Fetch at pos_, with a fetch of nothing turned into an error.
  [[nodiscard]] Result<std::size_t> FetchSome(std::span<std::byte> buf);
  [[nodiscard]] Result<> Fill();

  std::size_t buffer_size_;
  std::vector<std::byte> buffer_;  // allocated at the first fill
  std::int64_t buf_start_ = 0;     // source offset of buffer_[0]
  std::size_t buf_len_ = 0;
};

}  // namespace orvane::source
