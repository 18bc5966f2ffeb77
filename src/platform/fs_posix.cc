/*
 * Carries out path operations with POSIX calls, turning a failed call into an error that names the
 * operation and the path. MakeDirs, Remove and Rename ask the fault hook just before the call that
 * changes the disk. Replacing a file goes through AtomicFile: create a temporary sibling, write,
 * commit; an early return drops the object, whose destructor deletes the sibling. Installing and
 * swapping executables build on this and on rename, which leaves a running program its old inode.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <cstdlib>
#include <random>

#include "platform/fs.h"
#include "platform/internal_posix.h"
#include "platform/os_error.h"

namespace orvane::platform {
namespace fs = std::filesystem;
using internal::Injected;

namespace {

Result<FileInfo> StatWith(const fs::path& path, bool follow) {
  struct stat st {};
  const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (rc != 0) return Fail(LastOsError("stat", path.native()));
  return internal::InfoOf(st);
}

// The folder holding `path` and the entry's name in it.
struct Split {
  fs::path parent;
  std::string leaf;
};
// Works on the text of the path alone and drops a trailing slash: "a/b/" gives parent "a" and leaf
// "b", and a bare "b" gives parent "." so that there is a folder to open. The root "/" yields an
// empty leaf, which RemoveAll refuses.
Split SplitPath(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  fs::path parent = clean.parent_path();
  return {parent.empty() ? fs::path(".") : parent, clean.filename().native()};
}

}  // namespace

Result<FileInfo> Stat(const fs::path& path) { return StatWith(path, true); }
Result<FileInfo> LinkStat(const fs::path& path) { return StatWith(path, false); }

Result<std::string> ReadFile(const fs::path& path) {
  auto file = File::Open(path, kReadOnly);
  if (!file) return Fail(file.error());
  return file->ReadToEnd();
}

// Recurses up to the nearest existing ancestor and creates folders on the way back: for "a/b/c"
// with only "a" present, it makes "a/b" and then "a/b/c". The test `parent != path` ends the
// recursion at "/", which is its own parent.
Result<> MakeDirs(const fs::path& path, unsigned mode) {
  if (path.empty()) return Fail(OsError("mkdir", "", ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(OsError("mkdir", path.native(), ENOTDIR));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (auto e = Injected(FileOp::kMakeDir, path)) return Fail(OsError("mkdir", path.native(), *e));
  // EEXIST counts as success: another process may create the folder after the check above, and for
  // "a/b/" the recursion has already made "a/b".
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
    return Fail(LastOsError("mkdir", path.native()));
  }
  return {};
}

Result<> RemoveAll(const fs::path& path) {
  auto [parent, leaf] = SplitPath(path);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return Fail(Errorf("remove {}: refusing to remove a root or relative folder", path.native()));
  }
  auto dir = Dir::Open(parent);
  // Without the parent the entry cannot exist either, which counts as removed.
  if (!dir) return dir.error().Is(ErrorKind::kNotFound) ? Result<>{} : Fail(dir.error());
  if (auto r = dir->RemoveAll(leaf); !r) return r;
  return {};
}

Result<> Remove(const fs::path& path) {
  if (auto e = Injected(FileOp::kRemove, path)) return Fail(OsError("remove", path.native(), *e));
  if (::unlink(path.c_str()) == 0) return {};
  // Linux answers EISDIR when unlink meets a folder, other POSIX systems EPERM; rmdir then takes
  // only an empty one. When it fails too, its errno is the one reported.
  if (errno == EISDIR || errno == EPERM) {
    if (::rmdir(path.c_str()) == 0) return {};
  }
  return Fail(LastOsError("remove", path.native()));
}

Result<> Rename(const fs::path& from, const fs::path& to) {
  const std::string shown = fmt::format("{} {}", from.native(), to.native());
  if (auto e = Injected(FileOp::kRename, from)) return Fail(OsError("rename", shown, *e));
  if (::rename(from.c_str(), to.c_str()) != 0) return Fail(LastOsError("rename", shown));
  return {};
}

Result<std::vector<std::string>> ListNames(const fs::path& folder) {
  auto dir = Dir::Open(folder);
  if (!dir) return Fail(dir.error());
  return dir->List();
}

// --- AtomicFile ----------------------------------------------------------------

std::string TemporarySiblingPrefix(const fs::path& target) {
  // Must match the name built in AtomicFile::Create: target "app" gives "app.tmp-".
  return target.filename().native() + ".tmp-";
}

Result<AtomicFile> AtomicFile::Create(const fs::path& target, unsigned mode) {
  // The temporary file lives beside the target so that the final rename stays on
  // one volume and is atomic.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temp = target;
    // A random value of 255 turns "app" into "app.tmp-00000000000000ff". kExclusive makes the open
    // fail when that name is taken, and only that failure leads to another try.
    temp += fmt::format(".tmp-{:016x}", rng());
    auto file = File::Open(temp, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive,
                           mode);
    if (file) {
      AtomicFile atomic(target, temp, std::move(*file));
      // The umask has already cut the mode given to open: 0644 under umask 077 becomes 0600. If
      // setting it fails, destroying `atomic` removes the file.
      if (auto r = atomic.file_.SetMode(mode); !r) return Fail(r.error());
      return atomic;
    }
    if (!file.error().Is(ErrorKind::kExists)) return Fail(file.error());
  }
  return Fail(Errorf("open {}: no free temporary name", target.string()));
}

// Emptying the source's temp_ hands over the duty to delete; otherwise the source's destructor
// could unlink the file this object still writes.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      file_(std::move(other.file_)) {}

AtomicFile::~AtomicFile() { Abandon(); }

void AtomicFile::Abandon() {
  (void)file_.Close();
  if (!temp_.empty()) ::unlink(temp_.c_str());
  temp_.clear();
}

Result<> AtomicFile::Write(std::string_view bytes) {
  return Write(std::as_bytes(std::span(bytes)));
}

Result<> AtomicFile::Write(std::span<const std::byte> bytes) {
  if (!file_.IsOpen()) return Fail(Errorf("write {}: file already closed", target_.string()));
  return file_.Write(bytes);
}

Result<> AtomicFile::Commit() {
  if (!file_.IsOpen()) return Fail(Errorf("commit {}: file already closed", target_.string()));
  // The order matters: the bytes are flushed before the name changes, so that a crash after the
  // rename does not leave the target without its data, and a late write error stops the rename. A
  // failure up to the rename keeps temp_ set, so the destructor deletes the file.
  if (auto r = file_.Sync(); !r) return r;
  if (auto r = file_.Close(); !r) return r;
  if (auto r = Rename(temp_, target_); !r) return r;
  temp_.clear();
  // Make the rename itself durable; a folder that cannot be synced costs only that.
  fs::path dir = target_.parent_path().empty() ? fs::path(".") : target_.parent_path();
  if (auto d = Dir::Open(dir)) (void)d->Sync();
  return {};
}

Result<> WriteFileAtomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  auto file = AtomicFile::Create(target, mode);
  if (!file) return Fail(file.error());
  if (auto r = file->Write(bytes); !r) return r;
  return file->Commit();
}

Result<> InstallExecutable(const fs::path& from, const fs::path& to) {
  // Running executables can be replaced by rename on POSIX: the running copy keeps
  // its inode until it exits.
  auto in = File::Open(from, kReadOnly);
  if (!in) return Fail(in.error());
  auto out = AtomicFile::Create(to, 0755);
  if (!out) return Fail(out.error());
  std::vector<std::byte> buf(1 << 20);
  for (;;) {
    auto n = in->Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (auto r = out->Write(std::span(buf).first(*n)); !r) return r;
  }
  return out->Commit();
}

Result<> SwapExecutable(const fs::path& fresh, const fs::path& exe, const fs::path& old) {
  // A hard link costs nothing and leaves `exe` alone; a copy serves where the file
  // system has none. Either way `exe` itself is never missing.
  auto keep = [&]() -> Result<> {
    const std::string shown = fmt::format("{} {}", exe.native(), old.native());
    if (auto e = Injected(FileOp::kRename, exe)) return Fail(OsError("link", shown, *e));
    if (::link(exe.c_str(), old.c_str()) == 0) return {};
    // These codes mean that no hard link can be made here, so a copy is tried instead. Others end
    // the swap, among them EEXIST when `old` is already there.
    if (errno != EPERM && errno != EXDEV && errno != EMLINK && errno != ENOTSUP) {
      return Fail(LastOsError("link", shown));
    }
    return InstallExecutable(exe, old);
  };
  if (auto r = keep(); !r) return Fail(Wrap(r.error(), "failed to rename self"));
  if (auto r = Rename(fresh, exe); !r) {
    (void)Remove(old);
    return Fail(Wrap(r.error(), "failed to rename executable"));
  }
  return {};
}

Result<> HideFile(const fs::path& /*path*/) { return {}; }

// --- The private temporary folder ------------------------------------------------

namespace internal {

Result<fs::path> PrivateTempFolder() {
  const uid_t uid = ::getuid();
  // lstat does not follow links, so a link fails the folder test wherever it leads. The mask 077
  // picks the group and other bits: 0700 passes, while 0750 leaves 050 and fails.
  auto usable = [uid](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
           (st.st_mode & 077) == 0;
  };
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && run[0] == '/') {
    if (usable(run)) return fs::path(run);
  }
  const char* tmp = std::getenv("TMPDIR");
  fs::path base = tmp != nullptr && tmp[0] == '/' ? fs::path(tmp) : fs::path("/tmp");
  fs::path folder = base / fmt::format("orvane-updater-{}", uid);
  if (auto e = Injected(FileOp::kMakeDir, folder)) {
    return Fail(OsError("mkdir", folder.native(), *e));
  }
  // EEXIST is normal once an earlier run has made the folder; the check below applies either way.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(LastOsError("mkdir", folder.native()));
  }
  // Someone else may have made it first: a folder of another user's, or one
  // others may enter, is never used.
  if (!usable(folder)) {
    return Fail(Errorf(ErrorKind::kPermission,
                       "temporary folder {} is not private to this user (owner, mode or link)",
                       folder.native()));
  }
  return folder;
}

}  // namespace internal

}  // namespace orvane::platform
