// Helpers shared by the POSIX backend: the user's folders as the XDG base-directory
// rules place them, folder creation, whole-file reads and an owned descriptor.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace orvane::platform::internal {

// A file descriptor closed when it goes out of scope.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Take()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  ~UniqueFd();
  [[nodiscard]] int Get() const { return fd_; }
  [[nodiscard]] bool Valid() const { return fd_ >= 0; }
  [[nodiscard]] int Take() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports what close(2) said.
  [[nodiscard]] Result<> Close(std::string_view what);

 private:
  int fd_ = -1;
};

// The home folder: $HOME when it is an absolute path, else the password database's
// entry for the real user.
[[nodiscard]] Result<std::filesystem::path> HomeFolder();

// An XDG base folder: the variable `env_name` when it holds an absolute path, else
// `fallback` (relative to the home folder). A relative value is ignored, as the XDG
// rules require.
[[nodiscard]] Result<std::filesystem::path> XdgBaseFolder(const char* env_name,
                                                          std::string_view fallback);

// The value of `XDG_<name>_DIR` in `user_dirs` (the text of a user-dirs.dirs file),
// with a leading "$HOME" replaced by `home`; empty when it is absent or not usable.
// The last assignment wins.
[[nodiscard]] std::filesystem::path ParseUserDir(std::string_view user_dirs, std::string_view name,
                                                 const std::filesystem::path& home);

// Creates `folder` and its missing parents with `mode` (less the umask). An existing
// folder is fine; an existing non-folder is an error naming it.
[[nodiscard]] Result<> MakeFolders(const std::filesystem::path& folder, mode_t mode = 0755);

// The whole content of a file; nullopt when it does not exist.
[[nodiscard]] Result<std::optional<std::string>> ReadFileIfExists(
    const std::filesystem::path& path);

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points
// past U+10FFFF).
[[nodiscard]] bool IsValidUtf8(std::string_view s);

// Writes all of `data` to `fd`, retrying short writes; `what` names the file in errors.
[[nodiscard]] Result<> WriteAll(int fd, std::string_view data, std::string_view what);

}  // namespace orvane::platform::internal
