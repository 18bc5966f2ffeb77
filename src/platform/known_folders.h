// The user's known folders. Each backend maps them onto its own system; a folder
// that does not exist yet is created, as the Windows lookup with KF_FLAG_CREATE does.
#pragma once

#include <filesystem>

#include "errors/error.h"

namespace orvane::platform {

enum class KnownFolder {
  kLocalAppData,      // per-user application data that stays on this machine
  kUserProgramFiles,  // per-user programs
  kUserPinned,        // items pinned by the user (taskbar, start)
  kDesktop,
  kPrograms,  // the start menu's programs
};

// The absolute path of `folder`, created with its missing parents when absent.
[[nodiscard]] Result<std::filesystem::path> GetKnownFolderPath(KnownFolder folder);

}  // namespace orvane::platform
