// Scratch space: a folder of one's own under the system's temporary folder, for
// work files that need names (a build rebuilt to diff against, say).
#pragma once

#include <filesystem>
#include <string_view>

#include "errors/error.h"

namespace orvane::platform {

// A new folder that only this user may enter, named `prefix` and a unique
// suffix, in the system's temporary folder ($TMPDIR, else /tmp).
[[nodiscard]] Result<std::filesystem::path> MakeTemporaryFolder(std::string_view prefix);

}  // namespace orvane::platform
