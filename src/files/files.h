// File operations with errors as values, and atomic replacement of a file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace orvane::files {

// The whole content of a file.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates a folder and its missing parents with `mode` (subject to the umask).
[[nodiscard]] Result<> MakeDirs(const std::filesystem::path& path, unsigned mode = 0755);

// Removes a file or a folder with everything in it; nothing to do when absent.
[[nodiscard]] Result<> RemoveAll(const std::filesystem::path& path);

// Renames a file or folder in one step (same volume).
[[nodiscard]] Result<> Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Writes a new version of a file so that readers see the old file or the new one,
// never a part: the bytes go to a temporary file in the same folder, which Commit
// flushes to disk and renames over the target. Without a Commit, the destructor
// removes the temporary file and the target stays as it was. The file gets exactly
// `mode`, whatever the umask: published files must stay readable by a web server,
// and an executable must stay one.
class AtomicFile {
 public:
  [[nodiscard]] static Result<AtomicFile> Create(const std::filesystem::path& target,
                                                 unsigned mode = 0644);
  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  ~AtomicFile();

  [[nodiscard]] Result<> Write(std::string_view bytes);
  [[nodiscard]] Result<> Commit();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, int fd)
      : target_(std::move(target)), temp_(std::move(temp)), fd_(fd) {}
  void Abandon();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  int fd_ = -1;
};

// Replaces `target` with `bytes` through an AtomicFile.
[[nodiscard]] Result<> WriteFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                                       unsigned mode = 0644);

}  // namespace orvane::files
