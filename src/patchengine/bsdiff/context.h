// Applying bsdiff controls: each control appends a difference run (old bytes plus
// the run's bytes) and a literal run to the new file, then moves the old-file
// position by a signed amount.
//
// Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "errors/error.h"
#include "patchengine/bowl/bowl.h"
#include "patchengine/bsdiff/lru_file.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wire/io.h"

namespace orvane::patchengine::bsdiff {

inline constexpr std::size_t kCopyBufferSize = 32 * 1024;

// A control as its frame carries it: the runs are the frame's own bytes.
struct ControlView {
  std::span<const std::byte> Add;
  std::span<const std::byte> Copy;
  std::int64_t Seek = 0;
  bool Eof = false;
};

// The control that the frame body `body` encodes, its runs left where they are.
// A body with more than the four fields of a control (fields of a later version)
// is parsed whole into `spare`, which the view then points into; one that does
// not parse fails with "cannot decode orvane.patchengine.Control (%d bytes)".
[[nodiscard]] Result<ControlView> DecodeControl(std::span<const std::byte> body, Control& spare);

class IndividualPatchContext;

// What a patcher keeps for all of its BSDIFF entries: the copy buffer and the
// old-file cache (32 MiB at most), allocated once.
class PatchContext {
 public:
  PatchContext() : buffer_(kCopyBufferSize) {}
  PatchContext(const PatchContext&) = delete;
  PatchContext& operator=(const PatchContext&) = delete;

  // A context for one entry that reads `old` (resetting the cache onto it) from
  // `old_offset` and writes to `output`. Both must outlive the entry.
  [[nodiscard]] Result<std::unique_ptr<IndividualPatchContext>> NewIndividualPatchContext(
      ReadSeeker& old, std::int64_t old_offset, Writer& output);

  [[nodiscard]] const LruFile& Cache() const { return cache_; }

 private:
  friend class IndividualPatchContext;
  std::vector<std::byte> buffer_;
  LruFile cache_;
};

// One BSDIFF entry in progress.
class IndividualPatchContext {
 public:
  IndividualPatchContext(PatchContext& ctx, std::int64_t old_offset, Writer& output)
      : OldOffset(old_offset), ctx_(&ctx), output_(&output) {}

  // Applies one control: seeks the old file to OldOffset (failing outside
  // [0, size]), writes the difference run and the literal run, and moves OldOffset
  // past the run and by the control's seek.
  [[nodiscard]] Result<> Apply(const ControlView& control);
  [[nodiscard]] Result<> Apply(const Control& control);

  // From now on, writes to `output` (the entry's writer) instead, handing it the
  // stretches of difference runs that add nothing as bytes of old file
  // `old_file`: unchanged runs of the old file then reach the bowl as such.
  void SayOrigins(bowl::EntryWriter& output, std::int64_t old_file) {
    output_ = &output;
    origins_ = &output;
    old_file_ = old_file;
  }

  // The current position in the old file.
  std::int64_t OldOffset = 0;

 private:
  // A difference run of `add`, through the buffer, saying where its unchanged
  // stretches come from.
  [[nodiscard]] Result<> AddWithOrigins(std::span<const std::byte> add);

  PatchContext* ctx_;
  Writer* output_;
  bowl::EntryWriter* origins_ = nullptr;
  std::int64_t old_file_ = 0;
};

}  // namespace orvane::patchengine::bsdiff
