#include "patchengine/bsdiff/adder.h"

#include <algorithm>
#include <cstring>

#include "source/source.h"

namespace orvane::patchengine::bsdiff {

namespace {

// Eight bytes at a time in a 64-bit word: the build's optimisation level does not
// vectorise plain byte loops, and these run over every byte of every difference run.
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

std::uint64_t Load(const std::byte* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

void AddBytes(std::byte* out, const std::byte* old, const std::byte* add, std::size_t n) {
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const std::uint64_t a = Load(old + k);
    const std::uint64_t b = Load(add + k);
    // Each byte's low seven bits added without carrying into the next byte; the
    // top bit is the sum of the two top bits and that carry, modulo 2.
    const std::uint64_t sum = ((a & ~kHigh) + (b & ~kHigh)) ^ ((a ^ b) & kHigh);
    std::memcpy(out + k, &sum, sizeof sum);
  }
  for (; k < n; ++k) {
    out[k] = std::byte(static_cast<std::uint8_t>(std::to_integer<std::uint8_t>(old[k]) +
                                                 std::to_integer<std::uint8_t>(add[k])));
  }
}

std::pair<std::size_t, std::size_t> NonZeroSpan(std::span<const std::byte> bytes) {
  const std::byte* p = bytes.data();
  const std::size_t n = bytes.size();
  std::size_t first = 0;
  while (first + 8 <= n && Load(p + first) == 0) first += 8;
  while (first < n && p[first] == std::byte{0}) ++first;
  if (first == n) return {n, n};
  std::size_t last = n;
  while (last >= first + 8 && Load(p + last - 8) == 0) last -= 8;
  while (p[last - 1] == std::byte{0}) --last;
  return {first, last};
}

Result<std::size_t> AdderReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  const std::size_t left = buffer_.size() - offset_;
  if (left == 0) return Fail(source::EndOfStream());
  buf = buf.first(std::min(buf.size(), left));

  auto n = reader_->Read(buf);
  if (!n) return Fail(n.error());
  AddBytes(buf.data(), buf.data(), buffer_.data() + offset_, *n);
  offset_ += *n;
  return *n;
}

}  // namespace orvane::patchengine::bsdiff
