#include "bsdiff.h"

#include <divsufsort.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "patchengine/proto/patchengine.pb.h"

namespace orvane::publish::diff {
namespace {

// Matches at least this long that do not beat the previous alignment are
// stepped over by half their length.
constexpr std::int64_t kSkipFrom = 256;
// A new match must beat going on with the previous alignment by more than this
// many bytes. Each control costs bytes of its own in the one compressed stream
// and breaks up the runs around it: at 8 (bsdiff's margin) rebuilt executables
// came out 3-5% larger than at 12; stripped ones gain up to 16, those with debug
// information lose beyond 12.
constexpr std::int64_t kNewMatchGain = 12;
// The most bytes a Control frame takes besides its runs: its length, the fields'
// tags and lengths, the seek.
constexpr std::int64_t kControlFrame = 32;
// Old files from this size on get buckets by their first 3 bytes (a table of 64
// MiB), smaller ones by 2.
constexpr std::int64_t kThreeBytePrefixFrom = std::int64_t{1} << 24;

// One control before it is written: `add` bytes of new_data from `new_at` against
// old_data from `old_at`, then `copy` literal bytes of new_data, then the jump.
struct Step {
  std::int64_t new_at, old_at, add, copy, seek;
};

class Matcher {
 public:
  Matcher(std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
          std::int64_t work_limit)
      : old_(old_data.data()),
        new_(new_data.data()),
        old_size_(static_cast<std::int64_t>(old_data.size())),
        new_size_(static_cast<std::int64_t>(new_data.size())),
        limit_(work_limit) {}

  Result<std::optional<std::vector<Step>>> Run() {
    std::vector<Step> steps;
    if (old_size_ == 0) {
      if (new_size_ > 0) steps.push_back({0, 0, 0, new_size_, 0});
      return steps;
    }
    sa_.resize(static_cast<std::size_t>(old_size_));
    if (divsufsort(old_, sa_.data(), static_cast<saidx_t>(old_size_)) != 0) {
      return Fail(Errorf("suffix sorting of {} bytes failed", old_size_));
    }
    BuildBuckets();

    std::int64_t scan = 0, len = 0, pos = 0;
    std::int64_t last_scan = 0, last_pos = 0, last_offset = 0;
    while (scan < new_size_) {
      // Look for the next match that beats simply going on with the previous
      // alignment (last_offset) by more than a few bytes.
      std::int64_t old_score = 0;
      std::int64_t scored = scan += len;
      for (; scan < new_size_; ++scan) {
        len = Search(scan, pos);
        for (; scored < scan + len; ++scored) {
          if (OldMatches(scored, last_offset)) ++old_score;
        }
        work_ += len + 1;
        if ((len == old_score && len != 0) || len > old_score + kNewMatchGain) break;
        // No better than going on with the previous alignment. A long match here
        // would be found again, one byte shorter, at each of the next positions:
        // stepping over half of it keeps long runs (zeros, repeated tables) from
        // taking time quadratic in their length.
        const std::int64_t step = len >= kSkipFrom ? len / 2 : 1;
        for (std::int64_t k = 0; k < step; ++k) {
          if (OldMatches(scan + k, last_offset)) --old_score;
        }
        scan += step - 1;
        if (work_ > limit_) return std::nullopt;
      }
      if (work_ > limit_) return std::nullopt;
      if (len == old_score && scan != new_size_) continue;

      // Extend the previous match forwards and this one backwards while at least
      // half of the bytes agree; where the two extensions overlap, split at the
      // point that keeps the most agreeing bytes.
      std::int64_t agree = 0, best = 0, len_f = 0;
      for (std::int64_t i = 0; last_scan + i < scan && last_pos + i < old_size_;) {
        if (old_[last_pos + i] == new_[last_scan + i]) ++agree;
        ++i;
        if (agree * 2 - i > best * 2 - len_f) {
          best = agree;
          len_f = i;
        }
      }
      std::int64_t len_b = 0;
      if (scan < new_size_) {
        agree = 0;
        best = 0;
        for (std::int64_t i = 1; scan >= last_scan + i && pos >= i; ++i) {
          if (old_[pos - i] == new_[scan - i]) ++agree;
          if (agree * 2 - i > best * 2 - len_b) {
            best = agree;
            len_b = i;
          }
        }
      }
      if (last_scan + len_f > scan - len_b) {
        std::int64_t overlap = (last_scan + len_f) - (scan - len_b);
        std::int64_t score = 0, best_score = 0, len_s = 0;
        for (std::int64_t i = 0; i < overlap; ++i) {
          if (new_[last_scan + len_f - overlap + i] == old_[last_pos + len_f - overlap + i])
            ++score;
          if (new_[scan - len_b + i] == old_[pos - len_b + i]) --score;
          if (score > best_score) {
            best_score = score;
            len_s = i + 1;
          }
        }
        len_f += len_s - overlap;
        len_b -= len_s;
      }
      work_ += scan - last_scan;

      std::int64_t copy_from = last_scan + len_f;
      steps.push_back({last_scan, last_pos, len_f, (scan - len_b) - copy_from,
                       (pos - len_b) - (last_pos + len_f)});
      last_scan = scan - len_b;
      last_pos = pos - len_b;
      last_offset = pos - scan;
    }
    return steps;
  }

 private:
  bool OldMatches(std::int64_t at, std::int64_t offset) const {
    return at + offset >= 0 && at + offset < old_size_ && old_[at + offset] == new_[at];
  }

  // The length of the common prefix of a and b, at most n.
  std::int64_t CommonPrefix(const std::uint8_t* a, const std::uint8_t* b, std::int64_t n) {
    std::int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t x, y;
      std::memcpy(&x, a + i, 8);
      std::memcpy(&y, b + i, 8);
      if (x != y) {
        i += std::countr_zero(x ^ y) / 8;  // little-endian: the first differing byte
        work_ += i;
        return i;
      }
    }
    while (i < n && a[i] == b[i]) ++i;
    work_ += i;
    return i;
  }

  // The first k bytes of the old file's suffix at `at`, big-endian, padded with
  // zero bytes past the end: suffixes sort in the order of their codes.
  std::uint32_t Code(const std::uint8_t* p, std::int64_t avail) const {
    std::uint32_t code = 0;
    for (int k = 0; k < prefix_; ++k) code = code << 8 | (k < avail ? p[k] : 0u);
    return code;
  }

  // For each code of the first prefix_ bytes, where its suffixes begin in the
  // suffix array: the binary search then starts within a few entries instead of
  // among all of them.
  void BuildBuckets() {
    prefix_ = old_size_ >= kThreeBytePrefixFrom ? 3 : 2;
    const std::size_t codes = std::size_t{1} << (8 * prefix_);
    bucket_.assign(codes + 1, 0);
    // The same suffixes in text order: a sequential pass instead of one random
    // access per entry of the suffix array.
    for (std::int64_t at = 0; at < old_size_; ++at) {
      ++bucket_[Code(old_ + at, old_size_ - at) + 1];
    }
    for (std::size_t c = 0; c < codes; ++c) bucket_[c + 1] += bucket_[c];
  }

  // The longest match of new_data[scan..] in the old file, by binary search over
  // the suffix array; its old position goes to `pos`.
  std::int64_t Search(std::int64_t scan, std::int64_t& pos) {
    const std::uint8_t* target = new_ + scan;
    std::int64_t target_len = new_size_ - scan;
    std::int64_t lo = 0, hi = old_size_ - 1;
    if (target_len >= prefix_) {
      std::uint32_t code = Code(target, target_len);
      std::int64_t begin = bucket_[code], end = bucket_[code + 1];
      if (begin < end) {
        lo = begin;
        hi = end - 1;
      }
    }
    // Every suffix between lo and hi shares at least the shorter of their
    // common prefixes with the target: comparisons start past it.
    std::int64_t lcp_lo = 0, lcp_hi = 0;
    while (hi - lo > 1) {
      std::int64_t mid = lo + (hi - lo) / 2;
      std::int64_t at = sa_[static_cast<std::size_t>(mid)];
      std::int64_t n = std::min(old_size_ - at, target_len);
      std::int64_t skip = std::min({lcp_lo, lcp_hi, n});
      std::int64_t common = skip + CommonPrefix(old_ + at + skip, target + skip, n - skip);
      // A suffix that is a prefix of the target sorts before it.
      bool below = common < n ? old_[at + common] < target[common] : old_size_ - at < target_len;
      if (below) {
        lo = mid;
        lcp_lo = common;
      } else {
        hi = mid;
        lcp_hi = common;
      }
    }
    std::int64_t at_lo = sa_[static_cast<std::size_t>(lo)];
    std::int64_t at_hi = sa_[static_cast<std::size_t>(hi)];
    std::int64_t x = CommonPrefix(old_ + at_lo, target, std::min(old_size_ - at_lo, target_len));
    std::int64_t y = CommonPrefix(old_ + at_hi, target, std::min(old_size_ - at_hi, target_len));
    if (x > y) {
      pos = at_lo;
      return x;
    }
    pos = at_hi;
    return y;
  }

  const std::uint8_t* old_;
  const std::uint8_t* new_;
  std::int64_t old_size_, new_size_;
  std::int64_t limit_;
  std::int64_t work_ = 0;
  std::vector<saidx_t> sa_;
  int prefix_ = 2;
  std::vector<saidx_t> bucket_;
};

}  // namespace

std::int64_t BsdiffMemory(std::int64_t old_size, std::int64_t controls) {
  const int prefix = old_size >= kThreeBytePrefixFrom ? 3 : 2;
  const std::int64_t buckets = (std::int64_t{1} << (8 * prefix)) + 1;
  return static_cast<std::int64_t>(sizeof(saidx_t)) * (old_size + buckets) +
         static_cast<std::int64_t>(sizeof(Step)) * controls;
}

Result<std::optional<BsdiffStats>> WriteBsdiffControls(
    std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
    patchengine::wire::WriteContext& out, std::int64_t work_limit,
    const std::function<void(std::size_t)>& before_writing) {
  if (old_data.size() > static_cast<std::size_t>(std::numeric_limits<saidx_t>::max())) {
    return Fail(
        Errorf("old file of {} bytes is too large for binary differences", old_data.size()));
  }
  std::vector<Step> steps;
  {
    // The suffix array (4 bytes per old byte) goes before anything is written.
    Matcher matcher(old_data, new_data, work_limit);
    auto found = matcher.Run();
    if (!found) return Fail(found.error());
    if (!*found) return std::nullopt;
    steps = std::move(**found);
  }
  const auto run = static_cast<std::int64_t>(kMaxControlRun);
  if (before_writing) {
    // Each step writes its difference and literal runs once, cut into controls
    // of at most `run` bytes of each, and a frame per control.
    std::int64_t bytes = kControlFrame;
    for (const Step& s : steps)
      bytes += s.add + s.copy + (2 + (s.add + s.copy) / run) * kControlFrame;
    before_writing(static_cast<std::size_t>(bytes));
  }

  BsdiffStats stats;
  patchengine::Control control;
  std::string add;
  auto write = [&](std::int64_t new_at, std::int64_t old_at, std::int64_t add_len,
                   std::int64_t copy_at, std::int64_t copy_len, std::int64_t seek) -> Result<> {
    control.Clear();
    if (add_len > 0) {
      add.resize(static_cast<std::size_t>(add_len));
      for (std::int64_t i = 0; i < add_len; ++i) {
        auto d = static_cast<std::uint8_t>(new_data[new_at + i] - old_data[old_at + i]);
        add[static_cast<std::size_t>(i)] = static_cast<char>(d);
        stats.add_nonzero += d != 0;
      }
      control.set_add(add);
    }
    if (copy_len > 0) {
      control.set_copy(reinterpret_cast<const char*>(new_data.data() + copy_at),
                       static_cast<std::size_t>(copy_len));
    }
    control.set_seek(seek);
    ++stats.controls;
    stats.add += add_len;
    stats.copy += copy_len;
    return out.WriteMessage(control);
  };

  for (const Step& s : steps) {
    // A long difference run becomes several controls that do not move in the old
    // file; the literal run and the jump go with the last of them or after them.
    std::int64_t done = 0;
    while (s.add - done > run) {
      if (auto r = write(s.new_at + done, s.old_at + done, run, 0, 0, 0); !r)
        return Fail(r.error());
      done += run;
    }
    std::int64_t copy_at = s.new_at + s.add;
    std::int64_t copied = std::min(s.copy, run);
    if (auto r = write(s.new_at + done, s.old_at + done, s.add - done, copy_at, copied,
                       copied == s.copy ? s.seek : 0);
        !r) {
      return Fail(r.error());
    }
    while (copied < s.copy) {
      std::int64_t n = std::min(s.copy - copied, run);
      if (auto r = write(0, 0, 0, copy_at + copied, n, copied + n == s.copy ? s.seek : 0); !r) {
        return Fail(r.error());
      }
      copied += n;
    }
  }
  control.Clear();
  control.set_eof(true);
  if (auto r = out.WriteMessage(control); !r) return Fail(r.error());
  return stats;
}

}  // namespace orvane::publish::diff
