/*
 * Implements files and folders on POSIX descriptors. Where the fault hook is asked, an injected
 * fault becomes an errno and then an error of the same form as a real failure. Dir works relative
 * to its open descriptor, so renaming the folder or putting a link in its place does not redirect
 * later calls. OpenBeneath and RemoveAll build on that: they descend one element at a time through
 * OpenDir, which refuses links. The paths stored in the objects serve messages and the hook, not
 * access.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/internal_posix.h"
#include "platform/os_error.h"

namespace orvane::platform {
namespace fs = std::filesystem;

struct File::Handle {
  explicit Handle(int f) : fd(f) {}
  // A failed close goes unreported here; File::Close reports it. Close also leaves -1 behind,
  // which keeps this destructor from closing the descriptor again.
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

struct Dir::Handle {
  explicit Handle(int f) : fd(f) {}
  ~Handle() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

namespace internal {

// kShortWrite counts as a full disk for operations that have no bytes to store in part; WriteAll
// handles it before it gets here.
int InjectedErrno(Fault fault) {
  switch (fault) {
    case Fault::kNoSpace:
    case Fault::kShortWrite:
      return ENOSPC;
    case Fault::kPermission:
      return EACCES;
    case Fault::kIo:
      return EIO;
  }
  return EIO;
}

std::optional<int> Injected(FileOp op, const fs::path& path) {
  if (auto fault = CheckFault(op, path)) return InjectedErrno(*fault);
  return std::nullopt;
}

// Sockets, devices and pipes keep the default kOther. A link shows up as kSymlink only if the stat
// call did not follow it.
FileInfo InfoOf(const struct stat& st) {
  FileInfo info;
  if (S_ISREG(st.st_mode)) {
    info.type = FileType::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    info.type = FileType::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    info.type = FileType::kSymlink;
  }
  info.size = static_cast<std::int64_t>(st.st_size);
  // Drops the setuid, setgid and sticky bits: 04755 is reported as 0755.
  info.mode = st.st_mode & 0777;
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

int OpenFlagsOf(OpenFlags flags) {
  // Keeps the descriptor from being inherited by programs this process executes.
  int f = O_CLOEXEC;
  const bool read = Has(flags, OpenFlags::kRead);
  // Appending implies writing, so kAppend alone opens write-only and kRead | kAppend opens for
  // both. With none of the three the file opens read-only.
  const bool write = Has(flags, OpenFlags::kWrite) || Has(flags, OpenFlags::kAppend);
  f |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
  if (Has(flags, OpenFlags::kCreate)) f |= O_CREAT;
  if (Has(flags, OpenFlags::kExclusive)) f |= O_EXCL;
  if (Has(flags, OpenFlags::kTruncate)) f |= O_TRUNC;
  if (Has(flags, OpenFlags::kAppend)) f |= O_APPEND;
  if (Has(flags, OpenFlags::kNoFollow)) f |= O_NOFOLLOW;
  return f;
}

// A flag that can create or change the file makes the open a kCreate for the hook, even together
// with kRead.
FileOp OpOfOpen(OpenFlags flags) {
  return Has(flags, OpenFlags::kWrite) || Has(flags, OpenFlags::kAppend) ||
                 Has(flags, OpenFlags::kCreate) || Has(flags, OpenFlags::kTruncate)
             ? FileOp::kCreate
             : FileOp::kOpen;
}

// A slash would let a name reach past this folder, and a null byte would cut it short as a C
// string: "a\0b" would act on "a".
Result<> CheckName(std::string_view name, const fs::path& folder) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail(Errorf("refusing entry name \"{}\" in {}", name, folder.string()));
  }
  return {};
}

}  // namespace internal

using internal::Injected;

// --- File -------------------------------------------------------------------

File::File(std::unique_ptr<Handle> handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
File::File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

// Links are followed unless kNoFollow is given, and then only the last element is guarded;
// Dir::OpenFile always adds that flag.
Result<File> File::Open(const fs::path& path, OpenFlags flags, unsigned mode) {
  if (auto e = Injected(internal::OpOfOpen(flags), path)) {
    return Fail(OsError("open", path.native(), *e));
  }
  int fd = ::open(path.c_str(), internal::OpenFlagsOf(flags), static_cast<mode_t>(mode));
  if (fd < 0) return Fail(LastOsError("open", path.native()));
  return File(std::make_unique<Handle>(fd), path);
}

Result<File> File::CreateTemporary(const fs::path& folder) {
  fs::path dir = folder;
  if (dir.empty()) {
    auto priv = internal::PrivateTempFolder();
    if (!priv) return Fail(priv.error());
    dir = *priv;
  }
  // The file has no name to report, so the hook is asked about the folder.
  if (auto e = Injected(FileOp::kCreate, dir)) {
    return Fail(OsError("create temporary file in", dir.native(), *e));
  }
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  // Whatever made the first open fail leads to the fallback, so the error a caller sees is the one
  // from mkostemp.
  if (fd < 0) {
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string tmpl = (dir / "orvane-XXXXXX").native();
    fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Fail(LastOsError("create temporary file in", dir.native()));
    ::unlink(tmpl.c_str());
  }
  // The last element is made up for messages; no entry of that name exists in the folder.
  return File(std::make_unique<Handle>(fd), dir / "(temporary)");
}

Result<std::size_t> File::Read(std::span<std::byte> buf) {
  if (auto e = Injected(FileOp::kRead, path_)) return Fail(OsError("read", path_.native(), *e));
  for (;;) {
    ssize_t n = ::read(handle_->fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(LastOsError("read", path_.native()));
    // May be less than the buffer without being at the end, so a caller who wants everything loops
    // until 0, as ReadToEnd does. An empty `buf` also gives 0.
    return static_cast<std::size_t>(n);
  }
}

Result<std::size_t> File::ReadAt(std::span<std::byte> buf, std::int64_t offset) const {
  if (auto e = Injected(FileOp::kRead, path_)) return Fail(OsError("read", path_.native(), *e));
  std::size_t done = 0;
  // Each round asks for what is left: with 10 bytes wanted at offset 100 and 4 read, the next call
  // asks for 6 at 104.
  while (done < buf.size()) {
    ssize_t n = ::pread(handle_->fd, buf.data() + done, buf.size() - done,
                        static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(LastOsError("read", path_.native()));
    }
    // The end of the file is no error: the caller has to compare the count with the buffer's size.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

namespace {

// Writes through `write_some(data, size, done)` until all is stored, honouring an
// injected fault first.
template <class WriteSome>
Result<> WriteAll(std::span<const std::byte> bytes, const fs::path& path, WriteSome write_some) {
  std::size_t limit = bytes.size();
  std::optional<int> fail_after;
  if (auto fault = internal::CheckFault(FileOp::kWrite, path)) {
    if (*fault != Fault::kShortWrite) return Fail(OsError("write", path.native(),
                                                          internal::InjectedErrno(*fault)));
    // Of 7 bytes 3 are stored before the failure; of a single byte none, yet the write still
    // fails.
    limit = bytes.size() / 2;
    fail_after = ENOSPC;
  }
  std::size_t done = 0;
  while (done < limit) {
    // `done` lets WriteAt work out the offset of the rest. Write ignores it, since the file
    // position moves by itself.
    ssize_t n = write_some(bytes.data() + done, limit - done, done);
    if (n < 0 && errno == EINTR) continue;
    // Bytes stored by earlier rounds stay in the file.
    if (n < 0) return Fail(LastOsError("write", path.native()));
    done += static_cast<std::size_t>(n);
  }
  if (fail_after) return Fail(OsError("write", path.native(), *fail_after));
  return {};
}

}  // namespace

Result<> File::Write(std::span<const std::byte> bytes) {
  const int fd = handle_->fd;
  return WriteAll(bytes, path_, [fd](const std::byte* p, std::size_t n, std::size_t) {
    return ::write(fd, p, n);
  });
}

Result<> File::Write(std::string_view bytes) { return Write(std::as_bytes(std::span(bytes))); }

Result<> File::WriteAt(std::span<const std::byte> bytes, std::int64_t offset) {
  const int fd = handle_->fd;
  return WriteAll(bytes, path_, [fd, offset](const std::byte* p, std::size_t n, std::size_t done) {
    return ::pwrite(fd, p, n, static_cast<off_t>(offset + static_cast<std::int64_t>(done)));
  });
}

// A position past the end is accepted and the file grows only when something is written there. An
// offset of 0 with kCurrent just reports the position.
Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  const int w = whence == Whence::kSet ? SEEK_SET : whence == Whence::kCurrent ? SEEK_CUR : SEEK_END;
  off_t at = ::lseek(handle_->fd, static_cast<off_t>(offset), w);
  if (at < 0) return Fail(LastOsError("seek", path_.native()));
  return static_cast<std::int64_t>(at);
}

Result<FileInfo> File::Info() const {
  struct stat st {};
  // Asks the descriptor, not the path, so the facts belong to this file even after it was renamed
  // or removed.
  if (::fstat(handle_->fd, &st) != 0) return Fail(LastOsError("stat", path_.native()));
  return internal::InfoOf(st);
}

Result<> File::Truncate(std::int64_t size) {
  if (auto e = Injected(FileOp::kSetMode, path_)) {
    return Fail(OsError("truncate", path_.native(), *e));
  }
  // Growing the file fills the new part with zeros. The position does not move, so after shrinking
  // it may lie past the end.
  if (::ftruncate(handle_->fd, static_cast<off_t>(size)) != 0) {
    return Fail(LastOsError("truncate", path_.native()));
  }
  return {};
}

Result<> File::SetMode(unsigned mode) {
  if (auto e = Injected(FileOp::kSetMode, path_)) return Fail(OsError("chmod", path_.native(), *e));
  if (::fchmod(handle_->fd, static_cast<mode_t>(mode & 07777)) != 0) {
    return Fail(LastOsError("chmod", path_.native()));
  }
  return {};
}

// Covers the file's content, not its name in the folder: a new or renamed file also needs
// Dir::Sync on the folder.
Result<> File::Sync() {
  if (auto e = Injected(FileOp::kSync, path_)) return Fail(OsError("sync", path_.native(), *e));
  if (::fsync(handle_->fd) != 0) return Fail(LastOsError("sync", path_.native()));
  return {};
}

Result<> File::Close() {
  if (!handle_) return {};
  // The descriptor leaves the handle before the handle is destroyed. Closing it twice could hit a
  // file that another thread has opened under the same number in between.
  int fd = std::exchange(handle_->fd, -1);
  handle_.reset();
  // Linux has released the descriptor even when close reports EINTR, so that counts as closed and
  // is not retried. The File is no longer open, even when an error is returned.
  if (::close(fd) != 0 && errno != EINTR) return Fail(LastOsError("close", path_.native()));
  return {};
}

Result<std::string> File::ReadToEnd() {
  std::string out;
  std::byte buf[65536];
  for (;;) {
    auto n = Read(buf);
    // What was read so far is dropped; the caller gets either the whole rest or the error.
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// --- Dir --------------------------------------------------------------------

Dir::Dir(std::unique_ptr<Handle> handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
Dir::Dir() = default;
Dir::Dir(Dir&&) noexcept = default;
Dir& Dir::operator=(Dir&&) noexcept = default;
Dir::~Dir() = default;

fs::path Dir::PathOf(std::string_view name) const { return path_ / fs::path(name); }

Result<Dir> Dir::Open(const fs::path& path) {
  if (auto e = Injected(FileOp::kOpen, path)) return Fail(OsError("open", path.native(), *e));
  // O_DIRECTORY makes the open fail for anything but a folder. Without O_NOFOLLOW a link to a
  // folder is accepted here, unlike in OpenDir.
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(LastOsError("open", path.native()));
  return Dir(std::make_unique<Handle>(fd), path);
}

Result<Dir> Dir::OpenBeneath(const fs::path& base, std::string_view rel, bool create,
                             unsigned mode) {
  auto dir = Open(base);
  if (!dir) return dir;
  // For "a/b" the first round opens "a" and leaves "b", the second opens "b" and leaves nothing.
  // An empty `rel` returns the base itself.
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view element = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    // A trailing slash would leave an empty rest and end the loop unnoticed, so "a/" is refused
    // before "a" is opened or made. A leading or doubled slash gives an empty element, which
    // OpenDir refuses. Folders made in earlier rounds stay.
    if (slash != std::string_view::npos && rel.empty()) {
      return Fail(Errorf("refusing entry name \"\" in {}", dir->PathOf(element).string()));
    }
    auto sub = dir->OpenDir(element, create, mode);
    if (!sub) return sub;
    // Closes the parent's descriptor, so the number held open does not grow with the depth of
    // `rel`.
    dir = std::move(sub);
  }
  return dir;
}

namespace {

// Explains a refused no-follow open: a link where a folder or file was expected.
Error OpenError(int dirfd, const std::string& name, const fs::path& shown, int errnum) {
  struct stat st {};
  // Depending on the flags, a refused link shows up as ELOOP or ENOTDIR. ENOTDIR also comes from a
  // plain file where a folder was wanted, so the entry is looked at again; a plain file keeps the
  // system's own error.
  if ((errnum == ELOOP || errnum == ENOTDIR) &&
      ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return Errorf("refusing to follow the symbolic link ({})", shown.string());
  }
  return OsError("open", shown.native(), static_cast<NativeError>(errnum));
}

}  // namespace

Result<Dir> Dir::OpenDir(std::string_view name, bool create, unsigned mode) const {
  if (auto r = internal::CheckName(name, path_); !r) return Fail(r.error());
  const std::string n(name);
  fs::path shown = PathOf(name);
  if (auto e = Injected(FileOp::kOpen, shown)) return Fail(OsError("open", shown.native(), *e));
  int fd = ::openat(handle_->fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Made only after the open found nothing, so an existing folder keeps its mode. MakeDir asks the
  // hook again, as kMakeDir, and accepts a folder another process has made meanwhile.
  if (fd < 0 && errno == ENOENT && create) {
    if (auto r = MakeDir(name, mode); !r) return Fail(r.error());
    // Still with O_NOFOLLOW: a link put there between the two calls is refused.
    fd = ::openat(handle_->fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  // `errno` must still be that of the failed openat, so no call may come in between.
  if (fd < 0) return Fail(OpenError(handle_->fd, n, shown, errno));
  return Dir(std::make_unique<Handle>(fd), std::move(shown));
}

Result<File> Dir::OpenFile(std::string_view name, OpenFlags flags, unsigned mode) const {
  if (auto r = internal::CheckName(name, path_); !r) return Fail(r.error());
  const std::string n(name);
  fs::path shown = PathOf(name);
  if (auto e = Injected(internal::OpOfOpen(flags), shown)) {
    return Fail(OsError("open", shown.native(), *e));
  }
  int fd = ::openat(handle_->fd, n.c_str(), internal::OpenFlagsOf(flags) | O_NOFOLLOW,
                    static_cast<mode_t>(mode));
  if (fd < 0) return Fail(OpenError(handle_->fd, n, shown, errno));
  return File(std::make_unique<File::Handle>(fd), std::move(shown));
}

Result<FileInfo> Dir::Stat(std::string_view name) const {
  if (auto r = internal::CheckName(name, path_); !r) return Fail(r.error());
  const std::string n(name);
  struct stat st {};
  // A link is reported as itself, which RemoveAll needs in order to unlink it and not descend into
  // its target.
  if (::fstatat(handle_->fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(LastOsError("stat", PathOf(name).native()));
  }
  return internal::InfoOf(st);
}

Result<> Dir::MakeDir(std::string_view name, unsigned mode) const {
  if (auto r = internal::CheckName(name, path_); !r) return r;
  const std::string n(name);
  if (auto e = Injected(FileOp::kMakeDir, PathOf(name))) {
    return Fail(OsError("mkdir", PathOf(name).native(), *e));
  }
  if (::mkdirat(handle_->fd, n.c_str(), static_cast<mode_t>(mode)) == 0) return {};
  // Saved because the fstatat below may overwrite it.
  const int err = errno;
  struct stat st {};
  // EEXIST also comes for a file or a link, even a link to a folder. Only a real folder is a
  // success, and its mode stays as it was.
  if (err == EEXIST && ::fstatat(handle_->fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return {};
  }
  return Fail(OsError("mkdir", PathOf(name).native(), static_cast<NativeError>(err)));
}

Result<> Dir::Symlink(std::string_view name, std::string_view target) const {
  if (auto r = internal::CheckName(name, path_); !r) return r;
  const std::string n(name);
  if (auto e = Injected(FileOp::kSetMode, PathOf(name))) {
    return Fail(OsError("symlink", PathOf(name).native(), *e));
  }
  // The target is stored as given, whether or not it exists. An entry already called `name` is not
  // replaced: the call fails.
  if (::symlinkat(std::string(target).c_str(), handle_->fd, n.c_str()) != 0) {
    return Fail(LastOsError("symlink", PathOf(name).native()));
  }
  return {};
}

Result<std::string> Dir::ReadLink(std::string_view name) const {
  if (auto r = internal::CheckName(name, path_); !r) return Fail(r.error());
  const std::string n(name);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t len = ::readlinkat(handle_->fd, n.c_str(), buf.data(), buf.size());
    if (len < 0) return Fail(LastOsError("readlink", PathOf(name).native()));
    // readlinkat cuts a long target silently, so a full buffer may hold a cut one. A target of 300
    // bytes fills 256, then fits in 512; one of exactly 256 also takes a second round.
    if (static_cast<std::size_t>(len) < buf.size()) {
      buf.resize(static_cast<std::size_t>(len));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<> Dir::Remove(std::string_view name) const {
  if (auto r = internal::CheckName(name, path_); !r) return r;
  const std::string n(name);
  if (auto e = Injected(FileOp::kRemove, PathOf(name))) {
    return Fail(OsError("remove", PathOf(name).native(), *e));
  }
  if (::unlinkat(handle_->fd, n.c_str(), 0) == 0 || errno == ENOENT) return {};
  // Systems answer EISDIR or EPERM when asked to unlink a folder; both lead to a second try as a
  // folder, which fails if it is not empty.
  if (errno != EISDIR && errno != EPERM) return Fail(LastOsError("remove", PathOf(name).native()));
  if (::unlinkat(handle_->fd, n.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return Fail(LastOsError("remove", PathOf(name).native()));
}

namespace {

// Gives the open folder `fd` owner write and search when the user owns it and
// lacks them; whether it did. A build may hold read-only folders, and removing
// its version folder must still work without privileges.
bool OpenUpOwnFolder(int fd) {
  struct stat st {};
  // Changing the mode takes ownership, so a folder of another user is left alone.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // With both bits present the refusal had another cause and a retry would not help. For 0555 the
  // test gives 0100, so the mode becomes 0755.
  if ((st.st_mode & 0300) == 0300) return false;
  return ::fchmod(fd, (st.st_mode & 07777) | 0700) == 0;
}

}  // namespace

Result<> Dir::RemoveAll(std::string_view name) const {
  if (auto r = internal::CheckName(name, path_); !r) return r;
  auto info = Stat(name);
  // An entry that is gone counts as removed, here and after OpenDir below, so another process
  // deleting the same tree does no harm.
  if (!info) return info.error().Is(ErrorKind::kNotFound) ? Result<>{} : Fail(info.error());
  if (info->IsDirectory()) {
    // OpenDir refuses links, so a folder exchanged for a link after the Stat is not entered.
    auto sub = OpenDir(name);
    if (!sub) return sub.error().Is(ErrorKind::kNotFound) ? Result<>{} : Fail(sub.error());
    // Names first, removal after: a folder changing under readdir may skip entries.
    auto names = sub->List();
    if (!names) return Fail(names.error());
    bool opened_up = false;
    for (const auto& n : *names) {
      // Each level keeps its folder open during the recursion, so the depth is bounded by the
      // process's descriptor limit.
      auto r = sub->RemoveAll(n);
      // Unlinking in a folder of our own that we made read-only: open it up once.
      // The folder is reached through its descriptor, so no link is followed.
      if (!r && r.error().Is(ErrorKind::kPermission) && !opened_up &&
          OpenUpOwnFolder(sub->handle_->fd)) {
        opened_up = true;
        // Repeating the whole entry is fine: parts removed the first time count as done.
        r = sub->RemoveAll(n);
      }
      // Stops at the first failure; entries already removed stay gone.
      if (!r) return r;
    }
  }
  // Removes the emptied folder, or the entry itself when it was a file or a link.
  return Remove(name);
}

Result<> Dir::Rename(std::string_view from, const Dir& dest, std::string_view to) const {
  if (auto r = internal::CheckName(from, path_); !r) return r;
  if (auto r = internal::CheckName(to, dest.path_); !r) return r;
  const std::string f(from);
  const std::string t(to);
  const fs::path shown = PathOf(from);
  // The hook is asked about the source alone, while the message names both paths.
  if (auto e = Injected(FileOp::kRename, shown)) {
    return Fail(OsError("rename", fmt::format("{} {}", shown.native(), dest.PathOf(to).native()),
                        *e));
  }
  // Both ends go through open descriptors. On one file system the replacement is atomic: `to`
  // names either the old file or the new one.
  if (::renameat(handle_->fd, f.c_str(), dest.handle_->fd, t.c_str()) != 0) {
    return Fail(
        LastOsError("rename", fmt::format("{} {}", shown.native(), dest.PathOf(to).native())));
  }
  return {};
}

Result<std::vector<std::string>> Dir::List() const {
  if (auto e = Injected(FileOp::kList, path_)) return Fail(OsError("list", path_.native(), *e));
  // Opened anew because closedir closes the descriptor it was given, and a duplicate would share
  // its read position with `handle_`, so a second List would start where the first ended.
  int listed = ::openat(handle_->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return Fail(LastOsError("open", path_.native()));
  ::DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    // A failed fdopendir leaves the descriptor to the caller. The error is taken first because
    // close may change errno.
    Error err = LastOsError("opendir", path_.native());
    ::close(listed);
    return Fail(err);
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
  // is cleared before each call.
  errno = 0;
  while (auto* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
    errno = 0;
  }
  // Read before closedir, which may change errno.
  const int read_err = errno;
  ::closedir(d);
  // A listing that broke off is an error, not a shorter list: RemoveAll counts on having every
  // name.
  if (read_err != 0) {
    return Fail(OsError("readdir", path_.native(), static_cast<NativeError>(read_err)));
  }
  return names;
}

Result<> Dir::SetMode(unsigned mode) const {
  if (auto e = Injected(FileOp::kSetMode, path_)) return Fail(OsError("chmod", path_.native(), *e));
  if (::fchmod(handle_->fd, static_cast<mode_t>(mode & 07777)) != 0) {
    return Fail(LastOsError("chmod", path_.native()));
  }
  return {};
}

// A rename between two folders changes both, so each needs its own Sync.
Result<> Dir::Sync() const {
  if (auto e = Injected(FileOp::kSync, path_)) return Fail(OsError("sync", path_.native(), *e));
  if (::fsync(handle_->fd) != 0) return Fail(LastOsError("sync", path_.native()));
  return {};
}

}  // namespace orvane::platform
