#include <windows.h>

#include "platform/os_error.h"
#include "platform/trash.h"
#include "platform/util_win32.h"

namespace orvane::platform {

Result<std::filesystem::path> TrashFolder() {
  // GetTempPathW: the user's own temporary folder (TMP, TEMP, USERPROFILE, else
  // the Windows folder).
  auto temp = internal::UserTempFolder();
  if (!temp) return Fail(temp.error());
  return *temp / L".setup-trash";
}

Result<> MoveExecutableAside(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string shown = fmt::format("{} {}", internal::Shown(from), internal::Shown(to));
  if (auto e = internal::Injected(FileOp::kRename, from)) return Fail(OsError("rename", shown, *e));
  // A running executable may be moved within its volume, never deleted; across
  // volumes this fails (ERROR_NOT_SAME_DEVICE) and the file stays.
  if (!internal::RenameReplacing(from, to)) {
    return Fail(LastOsError("rename", shown));
  }
  return {};
}

}  // namespace orvane::platform
