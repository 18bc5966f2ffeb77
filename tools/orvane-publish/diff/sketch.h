// Content sketches: which old file a new one most resembles, whatever their
// paths. A file moved or renamed between builds (a library whose name carries its
// version, a folder renamed) and rebuilt as well shares few whole blocks with its
// old self, but most of its short byte sequences.
//
// A sketch keeps the smallest hashes of every 32-byte window of a file (a bottom-k
// MinHash); two sketches estimate the share of windows the files have in common.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <vector>

namespace orvane::publish::diff {

inline constexpr std::size_t kSketchSize = 128;

// The sorted smallest distinct window hashes of a file, at most kSketchSize.
using Sketch = std::vector<std::uint64_t>;

// Builds a sketch from a file's bytes, given in order in any number of pieces.
class Sketcher {
 public:
  void Update(std::span<const std::byte> bytes);
  [[nodiscard]] Sketch Finish() const;

 private:
  std::uint64_t rolling_ = 0;
  std::uint64_t threshold_ = ~std::uint64_t{0};  // the largest kept while full
  std::set<std::uint64_t> kept_;
};

[[nodiscard]] Sketch SketchOf(std::span<const std::byte> bytes);

// The estimated share of windows two files have in common, from 0 to 1 (0 when
// either is empty).
[[nodiscard]] double Similarity(const Sketch& a, const Sketch& b);

}  // namespace orvane::publish::diff
