/*
 * Draws random names in the user's temporary folder until CreateDirectoryW makes one that did not
 * exist, giving up after 16 attempts.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "platform/temp_folder.h"
#include "platform/util_win32.h"

namespace orvane::platform {

Result<std::filesystem::path> MakeTemporaryFolder(std::string_view prefix) {
  // The user's temporary folder is the user's own on Windows (in the profile).
  auto base = internal::UserTempFolder();
  if (!base) return Fail(base.error());
  for (int attempt = 0; attempt < 16; ++attempt) {
    // The mask keeps 48 random bits, which fill exactly the 12 hex digits of the format.
    const std::filesystem::path folder =
        *base / internal::Wide(
                    fmt::format("{}-{:012x}", prefix, internal::RandomBits() & 0xFFFFFFFFFFFFULL));
    if (auto e = internal::Injected(FileOp::kMakeDir, folder)) {
      return Fail(OsError("mkdtemp", internal::Shown(folder), *e));
    }
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    const DWORD err = ::GetLastError();
    // Only a taken name is worth another draw; other errors, such as a denied access, would just
    // repeat.
    if (err != ERROR_ALREADY_EXISTS) return Fail(OsError("mkdtemp", internal::Shown(folder), err));
  }
  return Fail(Errorf("mkdtemp {}: no free name", internal::Shown(*base / internal::Wide(prefix))));
}

}  // namespace orvane::platform
