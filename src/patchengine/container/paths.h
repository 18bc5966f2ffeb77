// Container paths are outside input: they come from signature, patch and wounds
// files. Everything that turns one into a place on disk checks it here first, and
// reaches it through the folder-relative operations below, which never follow a
// symbolic link on the way, so no container path can lead out of its folder.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"

namespace orvane::patchengine::container {

// Refuses a path that is empty or absolute, starts with a drive letter, has a "."
// or ".." element, a backslash or a NUL byte:
// `refusing path "<path>": <reason>`.
[[nodiscard]] Result<> ValidatePath(std::string_view path);

// ValidatePath for every entry ("file 3: refusing path ..."), and refuses any
// entry that lies below one of the container's own symbolic links (compared
// without regard to letter case): writing it would go through the link. A
// container made from a real folder never lists such an entry.
[[nodiscard]] Result<> ValidatePaths(const Container& container);

// The path of `rel` ("/"-separated) on disk below `base`.
[[nodiscard]] std::filesystem::path DiskPath(const std::filesystem::path& base,
                                             std::string_view rel);

// The path lower-cased by Unicode simple case mapping. Bytes that are not valid
// UTF-8 stay as they are.
[[nodiscard]] std::string LowerCase(std::string_view path);

// "a/b" of "a/b/c"; "" for a top-level path.
[[nodiscard]] std::string_view ParentOf(std::string_view rel);
// "c" of "a/b/c".
[[nodiscard]] std::string_view LeafOf(std::string_view rel);

// An owned file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~UniqueFd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes now and reports a failure of the close.
  [[nodiscard]] Result<> Close(std::string_view what);

 private:
  int fd_ = -1;
};

// Opens the folder `rel` below `base` ("" is `base` itself), element by element,
// refusing symbolic links on the way. With `create`, missing folders are made with
// `mode` (subject to the umask). `rel` is checked with ValidatePath.
[[nodiscard]] Result<UniqueFd> OpenDirBeneath(const std::filesystem::path& base,
                                              std::string_view rel, bool create,
                                              mode_t mode = 0755);

// The folder that holds `rel`, opened as OpenDirBeneath does; the entry itself is
// then reached with the *at() calls and LeafOf(rel).
[[nodiscard]] Result<UniqueFd> OpenParentBeneath(const std::filesystem::path& base,
                                                 std::string_view rel, bool create_parents,
                                                 mode_t mode = 0755);

// Opens the file `rel` below `base` with open(2) `flags` (O_NOFOLLOW is added).
[[nodiscard]] Result<UniqueFd> OpenFileBeneath(const std::filesystem::path& base,
                                               std::string_view rel, int flags, mode_t mode = 0644,
                                               bool create_parents = false);

// Removes `name` in the folder `dirfd`: a file, a link (not what it points to) or
// a folder with its content. Nothing to do when absent. `shown` names it in errors.
[[nodiscard]] Result<> RemoveAllAt(int dirfd, const std::string& name, std::string_view shown);

}  // namespace orvane::patchengine::container
