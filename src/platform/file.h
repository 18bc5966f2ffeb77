// Files and folders: one owned file type, folders opened beneath a base without
// following links, and the facts about an entry that the program needs.
//
// Every call that opens, reads, writes, syncs, renames, removes, lists or makes
// something goes through the fault hook of fault.h before it reaches the system,
// so tests can make any of them fail (asking for facts, seeking and closing do not). Errors come from OsError (os_error.h) and
// name the path. Objects are move-only and close what they own on every path;
// a File may be read with ReadAt from several threads at once, nothing else is
// thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace orvane::platform {

enum class FileType : unsigned char { kRegular, kDirectory, kSymlink, kOther };

struct FileInfo {
  FileType type = FileType::kOther;
  std::int64_t size = 0;
  unsigned mode = 0;  // permission bits (0777); Windows reports 0644 or 0755
  std::chrono::system_clock::time_point modified;

  [[nodiscard]] bool IsRegular() const { return type == FileType::kRegular; }
  [[nodiscard]] bool IsDirectory() const { return type == FileType::kDirectory; }
  [[nodiscard]] bool IsSymlink() const { return type == FileType::kSymlink; }
};

// How a file is opened; combine with |.
enum class OpenFlags : unsigned {
  kRead = 1U << 0,
  kWrite = 1U << 1,
  kCreate = 1U << 2,     // create when absent (with the given mode, less the umask)
  kExclusive = 1U << 3,  // with kCreate: fail with kExists when present
  kTruncate = 1U << 4,
  kAppend = 1U << 5,
  kNoFollow = 1U << 6,  // a symbolic link as the last element is refused
};
[[nodiscard]] constexpr OpenFlags operator|(OpenFlags a, OpenFlags b) {
  return static_cast<OpenFlags>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
}
[[nodiscard]] constexpr bool Has(OpenFlags set, OpenFlags flag) {
  return (static_cast<unsigned>(set) & static_cast<unsigned>(flag)) != 0;
}
inline constexpr OpenFlags kReadOnly = OpenFlags::kRead;
// Create or truncate for writing.
inline constexpr OpenFlags kCreateTruncate =
    OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kTruncate;

enum class Whence : unsigned char { kSet, kCurrent, kEnd };

class Dir;

// An open file. Reads and writes retry interrupted and short transfers; a write
// either stores every byte or fails.
class File {
 public:
  File();
  File(File&&) noexcept;
  File& operator=(File&&) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] static Result<File> Open(const std::filesystem::path& path, OpenFlags flags,
                                         unsigned mode = 0644);
  // A new file that has no name and vanishes when closed, in `folder`, or in the
  // user's private temporary folder when `folder` is empty. Read and write.
  [[nodiscard]] static Result<File> CreateTemporary(const std::filesystem::path& folder = {});

  [[nodiscard]] bool IsOpen() const { return handle_ != nullptr; }
  // The path it was opened by, for messages.
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }

  // Up to buf.size() bytes from the current position; 0 at the end.
  [[nodiscard]] Result<std::size_t> Read(std::span<std::byte> buf);
  // Fills `buf` from `offset` unless the file ends first; returns the count read.
  // Leaves the position alone; safe from several threads.
  [[nodiscard]] Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) const;
  // All of `bytes` at the current position.
  [[nodiscard]] Result<> Write(std::span<const std::byte> bytes);
  [[nodiscard]] Result<> Write(std::string_view bytes);
  // All of `bytes` at `offset`; leaves the position alone.
  [[nodiscard]] Result<> WriteAt(std::span<const std::byte> bytes, std::int64_t offset);
  // The new position.
  [[nodiscard]] Result<std::int64_t> Seek(std::int64_t offset, Whence whence = Whence::kSet);

  [[nodiscard]] Result<FileInfo> Info() const;
  [[nodiscard]] Result<> Truncate(std::int64_t size);
  // Exactly `mode` (0777 bits), whatever the umask.
  [[nodiscard]] Result<> SetMode(unsigned mode);
  // Flushes the file's data to the disk.
  [[nodiscard]] Result<> Sync();
  // Closes now and reports a failure of the close; closing a closed file is fine.
  [[nodiscard]] Result<> Close();

  // The whole rest of the file from the current position.
  [[nodiscard]] Result<std::string> ReadToEnd();

 private:
  friend class Dir;
  struct Handle;
  File(std::unique_ptr<Handle> handle, std::filesystem::path path);

  std::unique_ptr<Handle> handle_;
  std::filesystem::path path_;
};

// An open folder. Names given to its operations are single entry names (no
// separator, not "." or ".."), and no operation follows a symbolic link that is
// the named entry itself: a link is opened, stat'ed, renamed or removed as a link.
// So a tree reached only through Dir can never lead outside its base.
class Dir {
 public:
  Dir();
  Dir(Dir&&) noexcept;
  Dir& operator=(Dir&&) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // The folder `path` (links on the way to it are followed: it is the caller's).
  [[nodiscard]] static Result<Dir> Open(const std::filesystem::path& path);
  // The folder `rel` ("/"-separated, "" for `base` itself) below `base`, element
  // by element, refusing a symbolic link anywhere on the way. With `create`,
  // missing folders are made with `mode` (less the umask). Empty, "." and ".."
  // elements are refused.
  [[nodiscard]] static Result<Dir> OpenBeneath(const std::filesystem::path& base,
                                               std::string_view rel, bool create = false,
                                               unsigned mode = 0755);

  [[nodiscard]] bool IsOpen() const { return handle_ != nullptr; }
  [[nodiscard]] const std::filesystem::path& Path() const { return path_; }
  // Path() joined with `name`, for messages.
  [[nodiscard]] std::filesystem::path PathOf(std::string_view name) const;

  // The subfolder `name`; with `create` it is made when missing.
  [[nodiscard]] Result<Dir> OpenDir(std::string_view name, bool create = false,
                                    unsigned mode = 0755) const;
  // The file `name` (kNoFollow is implied).
  [[nodiscard]] Result<File> OpenFile(std::string_view name, OpenFlags flags,
                                      unsigned mode = 0644) const;
  // Facts about `name` itself (a link is reported as a link); kNotFound when absent.
  [[nodiscard]] Result<FileInfo> Stat(std::string_view name) const;
  // Makes the folder `name`; a folder already there is fine (kExists for anything else).
  [[nodiscard]] Result<> MakeDir(std::string_view name, unsigned mode = 0755) const;
  [[nodiscard]] Result<> Symlink(std::string_view name, std::string_view target) const;
  [[nodiscard]] Result<std::string> ReadLink(std::string_view name) const;
  // Removes a file, a link or an empty folder; nothing to do when absent.
  [[nodiscard]] Result<> Remove(std::string_view name) const;
  // Removes `name` with everything below it, never following a link; nothing to
  // do when absent.
  [[nodiscard]] Result<> RemoveAll(std::string_view name) const;
  // Renames `from` here to `to` in `dest` (same volume), replacing a file there.
  [[nodiscard]] Result<> Rename(std::string_view from, const Dir& dest, std::string_view to) const;
  // The names of the entries, in the order the file system gives them.
  [[nodiscard]] Result<std::vector<std::string>> List() const;
  // Exactly `mode` for the folder itself.
  [[nodiscard]] Result<> SetMode(unsigned mode) const;
  // Makes renames and new entries in the folder durable.
  [[nodiscard]] Result<> Sync() const;

 private:
  struct Handle;
  Dir(std::unique_ptr<Handle> handle, std::filesystem::path path);

  std::unique_ptr<Handle> handle_;
  std::filesystem::path path_;
};

}  // namespace orvane::platform
