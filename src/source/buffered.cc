/*
 * Serves reads from a window of bytes kept in memory and calls Fetch when the position lies
 * outside it. Both kinds of read first deliver a wanted checkpoint, then ask whether the source is
 * usable, and only then look at the data. The window is tied to source offsets, so moving the
 * position needs no flush: the next read checks whether it is still covered.
 */
#include "source/buffered.h"

#include <algorithm>
#include <cstring>

namespace orvane::source {

Result<std::size_t> BufferedSource::Read(std::span<std::byte> buf) {
  if (auto r = checkpoints_.BeforeRead(pos_); !r) return Fail(r.error());
  if (auto r = CheckUsable(); !r) return Fail(r.error());
  if (buf.empty()) return 0;
  if (pos_ >= length_) return Fail(EndOfStream());
  if (!Buffered()) {
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), length_ - pos_));
    // Large reads skip the buffer: one copy fewer.
    if (want >= buffer_size_) {
      // The window is left as it was. With a buffer of 8 at offset 90 of 100, a 50-byte request
      // wants 10 and comes here; at offset 95 it wants 5 and fills the buffer.
      auto n = FetchSome(buf.first(want));
      if (!n) return Fail(n.error());
      pos_ += static_cast<std::int64_t>(*n);
      return *n;
    }
    if (auto r = Fill(); !r) return Fail(r.error());
  }
  auto at = static_cast<std::size_t>(pos_ - buf_start_);
  // May give less than asked: the rest of the window is served without a second fetch.
  std::size_t n = std::min(buf.size(), buf_len_ - at);
  std::memcpy(buf.data(), buffer_.data() + at, n);
  pos_ += static_cast<std::int64_t>(n);
  return n;
}

Result<std::byte> BufferedSource::ReadByte() {
  if (auto r = checkpoints_.BeforeRead(pos_); !r) return Fail(r.error());
  if (auto r = CheckUsable(); !r) return Fail(r.error());
  if (pos_ >= length_) return Fail(EndOfStream());
  if (!Buffered()) {
    if (auto r = Fill(); !r) return Fail(r.error());
  }
  return buffer_[static_cast<std::size_t>(pos_++ - buf_start_)];
}

Result<std::size_t> BufferedSource::FetchSome(std::span<std::byte> buf) {
  auto n = Fetch(buf, pos_);
  if (!n) return Fail(n.error());
  // A fetch of nothing, taken for a read of nothing, would never end a reader's loop.
  if (*n == 0) {
    return Fail(Errorf(ErrorKind::kUnexpectedEnd, "source gave no bytes at offset {} of {}", pos_,
                       length_));
  }
  return n;
}

Result<> BufferedSource::Fill() {
  buffer_.resize(buffer_size_);
  // Emptied before fetching, so that a failed fetch cannot leave overwritten bytes passing for the
  // old window.
  buf_len_ = 0;
  auto want = static_cast<std::size_t>(
      std::min<std::int64_t>(static_cast<std::int64_t>(buffer_size_), length_ - pos_));
  auto n = FetchSome(std::span(buffer_).first(want));
  if (!n) return Fail(n.error());
  // Whatever arrived is served.
  buf_start_ = pos_;
  buf_len_ = *n;
  return {};
}

}  // namespace orvane::source
