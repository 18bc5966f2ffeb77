// BSDIFF entries of a patch: new file i as a binary difference against one old
// file, carried as a stream of controls.
#pragma once

#include <cstdint>
#include <memory>

#include "errors/error.h"
#include "patchengine/bowl/bowl.h"
#include "patchengine/bsdiff/context.h"
#include "patchengine/pools/pool.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wire/wire.h"
#include "progress/consumer.h"

namespace orvane::patchengine::bsdiff {

struct EntryParams {
  wire::ReadContext& Rctx;  // stands after the entry's SyncHeader
  const Container& TargetContainer;
  const Container& SourceContainer;
  pools::Pool& TargetPool;
  bowl::Bowl& Bowl;
  std::int64_t FileIndex;  // the new file, checked against SourceContainer by the caller
  const progress::Consumer& Consumer;
};

// Reads the rest of a BSDIFF entry (its BsdiffHeader, the controls up to the eof
// control, the end marker) and writes new file FileIndex through a writer of the
// bowl, which is closed on every way out. `context` is made on the first entry
// and kept for the next ones.
//
// The new file must come out at its listed size: "corrupted patch: expected '%s'
// to be %s (%d bytes) after patching, but it's %s (%d bytes)". A stream of controls
// that writes past that size is stopped as soon as it does.
[[nodiscard]] Result<> ApplyEntry(std::unique_ptr<PatchContext>& context,
                                  const EntryParams& params);

}  // namespace orvane::patchengine::bsdiff
