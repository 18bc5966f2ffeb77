// A bowl that checks the new build against its signature as it is written: every
// block of every file is hashed on its way to the disk and compared with the
// signature's, so the finished folder needs no second reading. The layout (files
// and their sizes, folders, links and their targets) is compared with the
// signature's container before anything is written.
//
// Used by one thread at a time, like the bowl it wraps.
#pragma once

#include <memory>
#include <string>

#include "errors/error.h"
#include "patchengine/bowl/bowl.h"
#include "patchengine/pools/pool.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/signature/signature.h"

namespace orvane::patchengine::bowl {

// Wraps `inner`, which writes the build `source` (the patch's new build), reading
// unchanged files from `target_pool`. `signature` must outlive the bowl. Every
// failure of the check is wrapped with `context` (for instance "while checking
// version 2.0 against its signature"). A build whose layout differs from the
// signature's fails here. Commit fails unless every file was written and checked.
[[nodiscard]] Result<std::unique_ptr<Bowl>> NewCheckedBowl(std::unique_ptr<Bowl> inner,
                                                           const Container& source,
                                                           pools::Pool& target_pool,
                                                           const signature::SignatureInfo& signature,
                                                           std::string context);

}  // namespace orvane::patchengine::bowl
