// The fresh bowl: the new build is written into a folder of its own while the old
// build is only read. At creation the whole new tree is laid out (directories,
// files at their final sizes, symbolic links); then each new file is written by
// its entry writer or copied whole from the old build, and Commit gives the
// directories their listed modes (they stay owner-writable until then). The
// folder ends up holding exactly what the new build's container lists.
#pragma once

#include <filesystem>
#include <memory>

#include "errors/error.h"
#include "patchengine/bowl/bowl.h"
#include "patchengine/pools/pool.h"
#include "patchengine/proto/patchengine.pb.h"

namespace orvane::patchengine::bowl {

// What NewFreshBowl needs; everything it points to must outlive the bowl. The
// target pool stays the caller's to close.
struct FreshBowlParams {
  const Container* TargetContainer = nullptr;  // the old build
  const Container* SourceContainer = nullptr;  // the new build
  pools::Pool* TargetPool = nullptr;           // reads the old build's files
  std::filesystem::path OutputFolder;
};

// Checks the parameters ("freshbowl: TargetContainer must not be nil", ...,
// "freshbowl: must specify OutputFolder") and lays out the new tree under
// OutputFolder. No bowl is made when the layout fails; what was made stays.
[[nodiscard]] Result<std::unique_ptr<Bowl>> NewFreshBowl(const FreshBowlParams& params);

}  // namespace orvane::patchengine::bowl
