/*
 * Takes the lock with flock on a descriptor that the FileLock owns through its Handle, so moving
 * the object moves the lock and destroying it closes the descriptor.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/internal_posix.h"
#include "platform/lock.h"
#include "platform/os_error.h"

namespace orvane::platform {

struct FileLock::Handle {
  explicit Handle(int f) : fd(f) {}
  ~Handle() { ::close(fd); }  // closing the last descriptor releases the lock
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  int fd;
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
// Defaulted here, where Handle is complete, because unique_ptr needs the full type to delete it.
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<std::optional<FileLock>> FileLock::TryLock(const std::filesystem::path& path) {
  if (auto e = internal::Injected(FileOp::kCreate, path)) {
    return Fail(OsError("open", path.native(), *e));
  }
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(LastOsError("open", path.native()));
  // From here on the handle owns fd, so the early returns below close it.
  auto handle = std::make_unique<Handle>(fd);
  int rc = 0;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc != 0) {
    // Contention is a successful, empty result; a second open of the file in this same process
    // meets it too.
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return Fail(LastOsError("flock", path.native()));
  }
  return std::optional<FileLock>(FileLock(std::move(handle)));
}

}  // namespace orvane::platform
