#include <windows.h>

#include "platform/disk.h"
#include "platform/os_error.h"
#include "platform/util_win32.h"

namespace orvane::platform {

Result<std::int64_t> AvailableSpace(const std::filesystem::path& path) {
  // The first figure is what the calling user may still use (quotas included).
  // The call wants a folder: a file is asked about through its own.
  std::filesystem::path folder = path;
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
      path.has_parent_path()) {
    folder = path.parent_path();
  }
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr)) {
    return Fail(LastOsError("statvfs", internal::Shown(path)));
  }
  return static_cast<std::int64_t>(available.QuadPart);
}

}  // namespace orvane::platform
