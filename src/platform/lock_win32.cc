#include <windows.h>

#include <utility>

#include "platform/lock.h"
#include "platform/os_error.h"
#include "platform/util_win32.h"

namespace orvane::platform {

struct FileLock::Handle {
  explicit Handle(HANDLE h) : handle(h) {}
  // Closing the handle releases the lock; so does the end of the process.
  internal::UniqueHandle handle;
};

FileLock::FileLock(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

Result<std::optional<FileLock>> FileLock::TryLock(const std::filesystem::path& path) {
  if (auto e = internal::Injected(FileOp::kCreate, path)) {
    return Fail(OsError("open", internal::Shown(path), *e));
  }
  // Shared for everything: the lock is the byte range below, not the file, so that
  // others may still open, read or remove the file as on POSIX.
  auto handle =
      std::make_unique<Handle>(::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!handle->handle.Valid()) return Fail(LastOsError("open", internal::Shown(path)));
  OVERLAPPED whole{};
  // The whole possible range: the file's content is never touched, so its size
  // does not matter.
  if (!::LockFileEx(handle->handle.Get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                    MAXDWORD, MAXDWORD, &whole)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return std::optional<FileLock>();
    return Fail(OsError("lock", internal::Shown(path), err));
  }
  return std::optional<FileLock>(FileLock(std::move(handle)));
}

}  // namespace orvane::platform
