#include "sketch.h"

#include <array>

namespace orvane::publish::diff {
namespace {

// A gear hash: each byte adds its random value and the sum shifts left by two,
// so the hash depends on the last 32 bytes only (rebuilt code changes an address
// every few dozen bytes: longer windows would rarely survive).
constexpr std::array<std::uint64_t, 256> kGear = [] {
  std::array<std::uint64_t, 256> g{};
  std::uint64_t x = 0x243F6A8885A308D3ULL;
  for (auto& v : g) {
    // splitmix64
    x += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    v = z ^ (z >> 31);
  }
  return g;
}();

}  // namespace

void Sketcher::Update(std::span<const std::byte> bytes) {
  std::uint64_t h = rolling_;
  for (std::byte b : bytes) {
    h = (h << 2) + kGear[static_cast<std::uint8_t>(b)];
    // The gear hash's low bits see few bytes: mix before ranking.
    std::uint64_t v = h * 0x9E3779B97F4A7C15ULL;
    v ^= v >> 29;
    if (v >= threshold_) continue;
    if (!kept_.insert(v).second) continue;
    if (kept_.size() > kSketchSize) kept_.erase(std::prev(kept_.end()));
    if (kept_.size() == kSketchSize) threshold_ = *kept_.rbegin();
  }
  rolling_ = h;
}

Sketch Sketcher::Finish() const { return {kept_.begin(), kept_.end()}; }

Sketch SketchOf(std::span<const std::byte> bytes) {
  Sketcher s;
  s.Update(bytes);
  return s.Finish();
}

double Similarity(const Sketch& a, const Sketch& b) {
  if (a.empty() || b.empty()) return 0;
  // The smallest hashes of the union: the share of them in both sketches
  // estimates the share of windows in common.
  std::size_t i = 0, j = 0, seen = 0, common = 0;
  while (seen < kSketchSize && (i < a.size() || j < b.size())) {
    if (j == b.size() || (i < a.size() && a[i] < b[j])) {
      ++i;
    } else if (i == a.size() || b[j] < a[i]) {
      ++j;
    } else {
      ++common;
      ++i;
      ++j;
    }
    ++seen;
  }
  return static_cast<double>(common) / static_cast<double>(seen);
}

}  // namespace orvane::publish::diff
