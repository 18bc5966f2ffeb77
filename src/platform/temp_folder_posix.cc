/*
 * Builds a name template in the system's temporary folder and lets mkdtemp pick the suffix and
 * create the folder in one step, with mode 0700.
 */
#include <stdlib.h>

#include <string>
#include <system_error>

#include "platform/internal_posix.h"
#include "platform/os_error.h"
#include "platform/temp_folder.h"

namespace orvane::platform {

Result<std::filesystem::path> MakeTemporaryFolder(std::string_view prefix) {
  std::error_code ec;
  const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    return Fail(OsError("find the temporary folder", "", static_cast<NativeError>(ec.value())));
  }
  std::string name = (base / (std::string(prefix) + "-XXXXXX")).native();
  if (auto e = internal::Injected(FileOp::kMakeDir, name)) {
    return Fail(OsError("mkdtemp", name, *e));
  }
  // mkdtemp overwrites the six X's in place, so `name` must be writable and afterwards holds the
  // real path.
  if (::mkdtemp(name.data()) == nullptr) return Fail(LastOsError("mkdtemp", name));
  return std::filesystem::path(std::move(name));
}

}  // namespace orvane::platform
