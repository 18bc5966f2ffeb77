/*
 * The override from the environment is returned as it stands, without the two subfolders and
 * before the known-folder lookup, so it works even where that lookup would fail.
 */
#include "paths/paths.h"

#include <cstdlib>

#include "platform/known_folders.h"

namespace orvane::paths {

Result<std::filesystem::path> GetDataDirectory() {
  auto local = platform::GetKnownFolderPath(platform::KnownFolder::kLocalAppData);
  if (!local) return Fail(Wrap(local.error(), "failed to get local app data path"));
  return *local / "Tarnwick" / "Orvane";
}

Result<std::filesystem::path> DataDirectory() {
  if (const char* dir = std::getenv("ORVANE_DATA_DIRECTORY"); dir != nullptr) {
    return std::filesystem::path(dir);
  }
  return GetDataDirectory();
}

}  // namespace orvane::paths
