// Difference runs: old bytes plus the run's bytes, modulo 256.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "errors/error.h"
#include "patchengine/wire/io.h"

namespace orvane::patchengine::bsdiff {

// out[k] = old[k] + add[k] modulo 256 for k < n; `out` may be `old`.
void AddBytes(std::byte* out, const std::byte* old, const std::byte* add, std::size_t n);

// Where the first and one past the last non-zero byte of `bytes` are; {n, n} when
// all are zero.
[[nodiscard]] std::pair<std::size_t, std::size_t> NonZeroSpan(std::span<const std::byte> bytes);

// Reads `reader` and adds `buffer` to what it reads, byte by byte: the k-th byte
// delivered is reader's k-th byte + buffer[k]. It delivers at most buffer.size()
// bytes, then reports kEndOfStream. Both must outlive it.
class AdderReader final : public Reader {
 public:
  AdderReader(std::span<const std::byte> buffer, Reader& reader)
      : buffer_(buffer), reader_(&reader) {}

  // A failure of the reader is returned as it is, nothing added.
  [[nodiscard]] Result<std::size_t> Read(std::span<std::byte> buf) override;

 private:
  std::span<const std::byte> buffer_;
  Reader* reader_;
  std::size_t offset_ = 0;  // bytes already delivered
};

}  // namespace orvane::patchengine::bsdiff
