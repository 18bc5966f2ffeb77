// Binary differences in the manner of bsdiff: a suffix array of the old file finds
// long approximate matches for the new file; each control then carries a
// difference run against the old file (mostly zero bytes where code merely moved,
// which compress well), the bytes that match nothing, and a jump in the old file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "errors/error.h"
#include "patchengine/wire/wire.h"

namespace orvane::publish::diff {

// A control carries at most this many difference bytes and as many literal bytes;
// longer runs are cut over several controls. The applier holds a frame whole and
// keeps its buffer at the largest one's size: controls of up to 2 MiB cost it 2 MiB
// for a few bytes more in the patch per MiB.
inline constexpr std::size_t kMaxControlRun = std::size_t{256} * 1024;

struct BsdiffStats {
  std::int64_t controls = 0;     // the end control not counted
  std::int64_t add = 0;          // bytes of difference runs
  std::int64_t add_nonzero = 0;  // of which not zero: where old and new bytes differ
  std::int64_t copy = 0;         // literal bytes
};

// The memory WriteBsdiffControls holds beyond its inputs and what it writes: the
// suffix array, the table of its first bytes' buckets and the controls found
// (`controls` of them; a rebuilt executable has about one per 100 bytes, see
// patch.cc).
[[nodiscard]] std::int64_t BsdiffMemory(std::int64_t old_size, std::int64_t controls);

// Writes the Control frames, the last one with eof set, that turn `old_data` into
// `new_data` (the BSDIFF entry's body between its BsdiffHeader and its end
// marker). Every control starts at a position inside the old file. The old file
// may hold at most 2^31 - 1 bytes.
//
// Suffix-array matching can take quadratic time on some inputs (long runs that
// almost match); once the comparisons exceed `work_limit` bytes, it gives up and
// returns nothing, having written nothing.
//
// `before_writing`, when set, gets the most bytes the controls will take once
// they are found and the suffix array is gone: room for them can be made then,
// rather than next to the suffix array.
[[nodiscard]] Result<std::optional<BsdiffStats>> WriteBsdiffControls(
    std::span<const std::uint8_t> old_data, std::span<const std::uint8_t> new_data,
    patchengine::wire::WriteContext& out, std::int64_t work_limit,
    const std::function<void(std::size_t)>& before_writing = {});

}  // namespace orvane::publish::diff
