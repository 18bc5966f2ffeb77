// Reading a source ahead on a thread of its own, so that decoding a compressed
// section overlaps with whatever the reader does with the bytes (applying a patch:
// reading old files, adding, writing new ones).
#pragma once

#include <cstddef>
#include <memory>
#include <span>

#include "source/source.h"

namespace orvane::patchengine::wire {

// A source that can lend bytes it already holds, so that a reader parses them
// where they are instead of copying them out first.
class LendingSource : public source::Source {
 public:
  // The bytes held from the position on, in one piece (none when the source
  // would have to read for more); valid until the next call on the source other
  // than Skip.
  [[nodiscard]] virtual std::span<const std::byte> Held() const = 0;
  // Moves past `n` <= Held().size() of them, as a read of them would (a wanted
  // checkpoint is delivered first).
  [[nodiscard]] virtual Result<> Skip(std::size_t n) = 0;
};

struct ReadAheadOptions {
  std::size_t BlockSize = 1024 * 1024;
  // Blocks in flight, the one being read included: the memory bound is
  // BlockSize × Blocks. Two keep the decoder busy: more (up to 32) applied no
  // faster and only raised the applier's peak.
  std::size_t Blocks = 2;
};

// A source of the bytes of `inner`, which a thread of its own reads into a ring
// of blocks while the caller reads the blocks already filled. The thread starts
// at the first read, and stops (and is joined) on Resume and destruction, after
// the read of `inner` it is in; `inner` is only touched by it meanwhile.
//
// The bytes and the failure come out as `inner` gives them: everything read
// before a failure (the end of the stream included), then that failure, again
// on every later read until a resume.
//
// Checkpoints are offsets of this source; resuming (from a checkpoint or from
// none) resumes `inner` from its start and reports what it reports, so that a
// ReadContext skips forward to its checkpoint. `inner` must therefore resume at 0
// when asked, as decompressors do.
//
// It lends the bytes of the block being read (LendingSource).
[[nodiscard]] std::unique_ptr<LendingSource> NewReadAheadSource(
    std::unique_ptr<source::Source> inner, ReadAheadOptions options = {});

}  // namespace orvane::patchengine::wire
