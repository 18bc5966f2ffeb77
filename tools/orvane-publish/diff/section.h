// The compressed section of a patch, compressed on several threads: its bytes are
// cut into pieces of a fixed size, each piece is compressed by a Brotli encoder of
// its own that is told where the piece stands in the stream, and the pieces'
// outputs, each ending byte-aligned, are written one after the other. Together
// they are one ordinary Brotli stream with one window, which any decoder reads.
//
// Pieces are cut by position alone, so the stream does not depend on the number
// of threads. A piece does not refer to the bytes before it, which costs a little
// at each cut; each piece's output is decoded again and compared with its input
// before it is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "budget.h"
#include "errors/error.h"
#include "patchengine/wire/io.h"

namespace orvane::publish::diff {

// A piece loses the window before it: on rebuilt executables the section came
// out 0.2% larger in pieces of 16 MiB, 0.6% at 8 MiB, 5% at 4 MiB (2% for 8 MiB
// against 16 on an update of 196 MiB). Smaller pieces share the work out sooner:
// a 16 MiB section is two pieces for two processors.
inline constexpr std::size_t kDefaultPieceSize = std::size_t{16} << 20;
inline constexpr std::size_t kSmallPieceSize = std::size_t{8} << 20;

struct SectionOptions {
  int quality = 9;
  int window_bits = 22;  // 10 to 24; a piece is never smaller than the window
  std::size_t piece_size = kDefaultPieceSize;
  int threads = 1;  // pieces compressed at the same time, at most
  // When set, a piece is compressed next to another only once PieceMemory is
  // taken from here (and given back when the piece is written); one piece at a
  // time always may, so the stream goes on whatever else holds the budget.
  MemoryBudget* budget = nullptr;
};

// The memory one piece in progress holds until it is written: its encoder (the
// slowest qualities keep a tree of the window and much per block: about 24 times
// the window, measured through the encoder's allocator), its input and two
// outputs (the fast probe's and the chosen quality's).
[[nodiscard]] std::int64_t PieceMemory(const SectionOptions& options);

// The most memory a SectionWriter with these options holds: PieceMemory for each
// thread, the piece being filled, one piece waiting for a thread, and the decoder
// that checks outputs.
[[nodiscard]] std::int64_t SectionMemory(const SectionOptions& options);

// Compresses what is written to it into `destination` (which must outlive it, as
// must options.budget); Close finishes the stream. Memory: SectionMemory. Used by
// one thread; the compression threads are its own, and they write `destination`,
// one at a time, until Close returns.
class SectionWriter final : public patchengine::WriteCloser {
 public:
  [[nodiscard]] static std::unique_ptr<SectionWriter> New(patchengine::Writer& destination,
                                                          const SectionOptions& options);
  ~SectionWriter() override;
  SectionWriter(const SectionWriter&) = delete;
  SectionWriter& operator=(const SectionWriter&) = delete;

  [[nodiscard]] Result<> Write(std::span<const std::byte> bytes) override;
  [[nodiscard]] Result<> Close() override;

  // Bytes written to it so far, before compression.
  [[nodiscard]] std::int64_t InputBytes() const;

  // The most memory its pieces, outputs, encoders and decoder held at once, as
  // counted from their allocations.
  [[nodiscard]] std::int64_t PeakMemory() const;

 private:
  struct State;
  explicit SectionWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace orvane::publish::diff
