#include "source/source.h"

#include <array>

namespace orvane::source {

Result<> ReadFull(Source& src, std::span<std::byte> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = src.Read(buf.subspan(done));
    if (!n) {
      // An end before the first byte stays a plain end, so callers can read records until the data
      // runs out; an end after 3 of 8 bytes is an error of its own.
      if (done > 0 && n.error().Is(ErrorKind::kEndOfStream)) {
        return Fail(Error::New("unexpected EOF", ErrorKind::kUnexpectedEnd));
      }
      return Fail(n.error());
    }
    done += *n;
  }
  return {};
}

Error EndOfStream(std::source_location where) {
  return Error::New("EOF", ErrorKind::kEndOfStream, where);
}

bool IsEndOfStream(const Error& e) {
  return e.Is(ErrorKind::kEndOfStream) && !e.Is(ErrorKind::kUnexpectedEnd);
}

Result<> OffsetCheckpoints::Deliver(std::int64_t offset) {
  // Cleared before the call, so a failing consumer is not asked again by the next read, and a
  // request made inside the consumer survives.
  wanted_ = false;
  if (!consumer_) return {};
  return consumer_(SourceCheckpoint{.offset = offset, .state = {}});
}

Result<std::int64_t> CheckpointOffset(const SourceCheckpoint* checkpoint, std::int64_t size) {
  if (checkpoint == nullptr) return 0;
  if (!checkpoint->state.empty()) {
    return Fail(Errorf("source checkpoint carries state this source does not use"));
  }
  if (checkpoint->offset < 0 || checkpoint->offset > size) {
    return Fail(Errorf("source checkpoint offset {} outside 0..{}", checkpoint->offset, size));
  }
  return checkpoint->offset;
}

Result<std::int64_t> OffsetSource::Resume(const SourceCheckpoint* checkpoint) {
  auto offset = CheckpointOffset(checkpoint, length_);
  if (!offset) return Fail(offset.error());
  // Reached only with a valid offset: a refused checkpoint leaves the position and any pending
  // request alone.
  checkpoints_.Cancel();
  pos_ = *offset;
  return pos_;
}

Result<> OffsetSource::CheckSection(std::int64_t start, std::int64_t length) const {
  // Subtracts instead of adding start and length, whose sum could overflow. An empty section at
  // the very end passes.
  if (start < 0 || length < 0 || start > length_ || length > length_ - start) {
    return Fail(Errorf("section {}+{} outside a source of {} bytes", start, length, length_));
  }
  return {};
}

Result<> Discard(Source& src, std::int64_t n) {
  std::array<std::byte, 32 * 1024> buf;
  while (n > 0) {
    auto want = static_cast<std::size_t>(std::min<std::int64_t>(n, buf.size()));
    auto got = src.Read(std::span(buf).first(want));
    if (!got) {
      // Unlike ReadFull, an end before the first byte also counts as unexpected here.
      if (got.error().Is(ErrorKind::kEndOfStream)) {
        return Fail(Error::New("unexpected EOF", ErrorKind::kUnexpectedEnd));
      }
      return Fail(got.error());
    }
    n -= static_cast<std::int64_t>(*got);
  }
  return {};
}

}  // namespace orvane::source
