/*
 * Names the trash folder inside the user's private temporary folder and moves an executable by
 * rename, falling back to removal when the rename would cross file systems.
 */
#include <stdio.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/internal_posix.h"
#include "platform/os_error.h"
#include "platform/trash.h"

namespace orvane::platform {

Result<std::filesystem::path> TrashFolder() {
  auto mine = internal::PrivateTempFolder();
  if (!mine) return Fail(mine.error());
  return *mine / ".setup-trash";
}

Result<> MoveExecutableAside(const std::filesystem::path& from, const std::filesystem::path& to) {
  const std::string shown = fmt::format("{} {}", from.native(), to.native());
  if (auto e = internal::Injected(FileOp::kRename, from)) return Fail(OsError("rename", shown, *e));
  if (::rename(from.c_str(), to.c_str()) == 0) return {};
  // rename cannot cross file systems and says so with EXDEV; other failures leave `from` in place
  // and are reported.
  if (errno != EXDEV) return Fail(LastOsError("rename", shown));
  return Remove(from);
}

}  // namespace orvane::platform
