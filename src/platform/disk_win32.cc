#include <windows.h>

#include "platform/disk.h"
#include "platform/os_error.h"
#include "platform/util_win32.h"

namespace orvane::platform {

Result<std::int64_t> AvailableSpace(const std::filesystem::path& path) {
  // The first figure is what the calling user may still use (quotas included).
  ULARGE_INTEGER available{};
  if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
    return Fail(LastOsError("statvfs", internal::Shown(path)));
  }
  return static_cast<std::int64_t>(available.QuadPart);
}

}  // namespace orvane::platform
