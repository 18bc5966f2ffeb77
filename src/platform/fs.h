// Operations on paths: the whole-file and whole-tree steps the program takes,
// atomic replacement of a file, and putting an executable in place while an older
// copy of it may be running. Each passes the fault hook like the calls of file.h.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "platform/file.h"

namespace orvane::platform {

// Facts about what `path` names, following links; kNotFound when absent.
[[nodiscard]] Result<FileInfo> Stat(const std::filesystem::path& path);
// Same, but a link is reported as a link.
[[nodiscard]] Result<FileInfo> LinkStat(const std::filesystem::path& path);

// The whole content of a file.
[[nodiscard]] Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates a folder and its missing parents with `mode` (less the umask). An
// existing folder is fine; an existing non-folder is an error naming it.
[[nodiscard]] Result<> MakeDirs(const std::filesystem::path& path, unsigned mode = 0755);

// Removes a file, a link or a folder with everything in it, never following a
// link inside; nothing to do when absent.
[[nodiscard]] Result<> RemoveAll(const std::filesystem::path& path);

// Removes a file, a link or an empty folder; kNotFound when absent.
[[nodiscard]] Result<> Remove(const std::filesystem::path& path);

// Renames a file or folder in one step (same volume), replacing a file at `to`.
[[nodiscard]] Result<> Rename(const std::filesystem::path& from, const std::filesystem::path& to);

// The names in a folder, in the order the file system gives them.
[[nodiscard]] Result<std::vector<std::string>> ListNames(const std::filesystem::path& folder);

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

  [[nodiscard]] const std::filesystem::path& Target() const { return target_; }
  [[nodiscard]] Result<> Write(std::string_view bytes);
  [[nodiscard]] Result<> Write(std::span<const std::byte> bytes);
  [[nodiscard]] Result<> Commit();

 private:
  AtomicFile(std::filesystem::path target, std::filesystem::path temp, File file)
      : target_(std::move(target)), temp_(std::move(temp)), file_(std::move(file)) {}
  void Abandon();

  std::filesystem::path target_;
  std::filesystem::path temp_;
  File file_;
};

// Replaces `target` with `bytes` through an AtomicFile.
[[nodiscard]] Result<> WriteFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                                       unsigned mode = 0644);

// The prefix of the temporary names AtomicFile uses beside `target`
// ("<target name>.tmp-"), so that a later run can recognise its own leftovers.
[[nodiscard]] std::string TemporarySiblingPrefix(const std::filesystem::path& target);

// Puts a copy of the executable `from` at `to`, executable by the user, replacing
// what is there in one step even while that older copy runs (POSIX: a new file
// renamed over it; Windows: the running copy is moved aside first and moved back
// when the copy fails). A reader never sees a partial executable at `to`.
[[nodiscard]] Result<> InstallExecutable(const std::filesystem::path& from,
                                         const std::filesystem::path& to);

// Puts the executable `fresh` in place of the running executable `exe` (same
// folder), keeping the previous one at `old` for whoever still runs it. There is
// a runnable executable at `exe` at every moment on POSIX, where `old` is a second
// name (or a copy) of the previous file and `fresh` is renamed over `exe`; on
// Windows the running file must first be renamed to `old`, and is renamed back
// when `fresh` cannot take its place. Fails with "failed to rename self: ..." when
// `old` cannot be made, "failed to rename executable: ..." when `fresh` cannot take
// the place (the previous executable is at `exe` again) and "failed to rollback
// rename: ..." when that last step fails too. `old` must not exist.
[[nodiscard]] Result<> SwapExecutable(const std::filesystem::path& fresh,
                                      const std::filesystem::path& exe,
                                      const std::filesystem::path& old);

// Marks a file hidden from the user's folder views (Windows: the hidden attribute,
// replacing its other attributes). POSIX has no such mark short of a rename: there
// it does nothing.
[[nodiscard]] Result<> HideFile(const std::filesystem::path& path);

}  // namespace orvane::platform
