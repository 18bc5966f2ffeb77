// A lock between processes: one program at a time works on what a lock file
// guards (a channel being published, say).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "errors/error.h"

namespace orvane::platform {

// An exclusive lock on a file, held while the object lives. The system drops it
// when the process ends, however it ends, so a crash leaves no stale lock. The
// lock is advisory: it keeps out only those who take it too. The file is made
// when missing (mode 0644, less the umask); its content is never touched.
class FileLock {
 public:
  // The lock, or nothing when another holder has it; never waits.
  [[nodiscard]] static Result<std::optional<FileLock>> TryLock(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  ~FileLock();

 private:
  struct Handle;
  explicit FileLock(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace orvane::platform
