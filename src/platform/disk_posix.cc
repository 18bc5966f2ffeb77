#include <sys/statvfs.h>

#include "platform/disk.h"
#include "platform/os_error.h"

namespace orvane::platform {

Result<std::int64_t> AvailableSpace(const std::filesystem::path& path) {
  struct statvfs fs {};
  if (::statvfs(path.c_str(), &fs) != 0) return Fail(LastOsError("statvfs", path.native()));
  // f_bavail leaves out the blocks kept for the superuser.
  return static_cast<std::int64_t>(fs.f_bavail) * static_cast<std::int64_t>(fs.f_frsize);
}

}  // namespace orvane::platform
