/*
 * Moves bytes from a reader to a writer through the caller's buffer, and collects written bytes in
 * a string. Copy is CopyN with the largest 64-bit count, so one loop serves both.
 */
#include "patchengine/wire/io.h"

#include <algorithm>
#include <limits>

namespace orvane::patchengine {

Result<std::int64_t> Copy(Writer& dst, Reader& src, std::span<std::byte> buffer) {
  return CopyN(dst, src, std::numeric_limits<std::int64_t>::max(), buffer);
}

Result<std::int64_t> CopyN(Writer& dst, Reader& src, std::int64_t n, std::span<std::byte> buffer) {
  if (buffer.empty()) return Fail(Errorf("copy needs a buffer"));
  std::int64_t done = 0;
  while (done < n) {
    // The last request shrinks to what is left: n = 10 with a 4-byte buffer asks for 4, 4 and 2
    // bytes.
    auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(n - done, static_cast<std::int64_t>(buffer.size())));
    auto got = src.Read(buffer.first(want));
    if (!got) {
      if (got.error().Is(ErrorKind::kEndOfStream)) break;
      return Fail(got.error());
    }
    if (auto w = dst.Write(buffer.first(*got)); !w) return Fail(w.error());
    done += static_cast<std::int64_t>(*got);
  }
  return done;
}

Result<> StringWriter::Write(std::span<const std::byte> bytes) {
  if (closed) return Fail(Errorf("write after close"));
  data.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return {};
}

}  // namespace orvane::patchengine
