// Container paths are outside input: they come from signature, patch and wounds
// files. Everything that turns one into a place on disk checks it here first, and
// reaches it through the folder-relative operations below, which never follow a
// symbolic link on the way, so no container path can lead out of its folder.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"
#include "platform/file.h"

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

// Opens the folder `rel` below `base` ("" is `base` itself), element by element,
// refusing symbolic links on the way. With `create`, missing folders are made with
// `mode` (subject to the umask). `rel` is checked with ValidatePath; repeated
// separators in it are one.
[[nodiscard]] Result<platform::Dir> OpenDirBeneath(const std::filesystem::path& base,
                                                   std::string_view rel, bool create,
                                                   unsigned mode = 0755);

// The folder that holds `rel`, opened as OpenDirBeneath does; the entry itself is
// then reached through the folder's operations with LeafOf(rel).
[[nodiscard]] Result<platform::Dir> OpenParentBeneath(const std::filesystem::path& base,
                                                      std::string_view rel, bool create_parents,
                                                      unsigned mode = 0755);

// Opens the file `rel` below `base` with `flags`; a link in its place is refused.
[[nodiscard]] Result<platform::File> OpenFileBeneath(const std::filesystem::path& base,
                                                     std::string_view rel,
                                                     platform::OpenFlags flags,
                                                     unsigned mode = 0644,
                                                     bool create_parents = false);

// Opens the folders that hold paths below `base` as OpenParentBeneath does,
// keeping the last one open. A container lists its files folder by folder; a build
// of many files would otherwise be walked from its base, one folder at a time, for
// every file. The folder kept is the one found when it was opened: a caller that
// removes or renames folders below `base` calls Forget first.
// Used by one thread at a time.
class ParentFolders {
 public:
  explicit ParentFolders(std::filesystem::path base) : base_(std::move(base)) {}

  // The folder holding `rel`, valid until the next call.
  [[nodiscard]] Result<const platform::Dir*> Of(std::string_view rel, bool create_parents = false,
                                                unsigned mode = 0755);
  // The file `rel`, as OpenFileBeneath opens it.
  [[nodiscard]] Result<platform::File> OpenFile(std::string_view rel, platform::OpenFlags flags,
                                                unsigned mode = 0644, bool create_parents = false);
  void Forget() { dir_.reset(); }

 private:
  std::filesystem::path base_;
  std::optional<platform::Dir> dir_;
  std::string dir_rel_;
};

}  // namespace orvane::patchengine::container
