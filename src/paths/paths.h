// The updater's data folder (logs live there).
#pragma once

#include <filesystem>

#include "errors/error.h"

namespace orvane::paths {

// The user's local application-data folder joined with "Tarnwick" and "Orvane".
// Fails, wrapped "failed to get local app data path", when the known folder cannot
// be obtained.
[[nodiscard]] Result<std::filesystem::path> GetDataDirectory();

// "ORVANE_DATA_DIRECTORY" when it is present (even when empty), else GetDataDirectory().
[[nodiscard]] Result<std::filesystem::path> DataDirectory();

}  // namespace orvane::paths
