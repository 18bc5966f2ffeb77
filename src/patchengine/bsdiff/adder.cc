/*
 * Turns a difference run into new-file bytes: Read clips the caller's buffer to what is left of
 * the run, fills it from the old file's reader and adds the run's bytes in place.
 */
#include "patchengine/bsdiff/adder.h"

#include <algorithm>

#include "source/source.h"

namespace orvane::patchengine::bsdiff {

Result<std::size_t> AdderReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  const std::size_t left = buffer_.size() - offset_;
  if (left == 0) return Fail(source::EndOfStream());
  buf = buf.first(std::min(buf.size(), left));

  auto n = reader_->Read(buf);
  if (!n) return Fail(n.error());
  // Plain bytes in a loop of its own, which the compiler vectorizes.
  auto* out = reinterpret_cast<std::uint8_t*>(buf.data());
  const auto* add = reinterpret_cast<const std::uint8_t*>(buffer_.data()) + offset_;
  // The sum wraps: 250 + 10 is stored as 4.
  for (std::size_t k = 0; k < *n; ++k) out[k] = static_cast<std::uint8_t>(out[k] + add[k]);
  // Advancing by the bytes actually read keeps run and reader aligned after a short read.
  offset_ += *n;
  return *n;
}

}  // namespace orvane::patchengine::bsdiff
