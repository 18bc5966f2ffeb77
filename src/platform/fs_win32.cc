/*
 * Carries out path operations with the wide-character Win32 calls. Rename asks the fault hook and
 * then hands over to MoveReplacing; file content goes through AtomicFile, which fills a temporary
 * sibling and renames it over the target on Commit, or deletes it when destroyed without one. The
 * two executable operations work around a running file that can be renamed but not overwritten:
 * they move the old file away, put the new one in, and try to move the old one back when that
 * fails.
 */
#include <windows.h>

#include <utility>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/util_win32.h"

namespace orvane::platform {
namespace fs = std::filesystem;
using internal::Injected;
using internal::Shown;

namespace {

Result<FileInfo> StatWith(const fs::path& path, bool follow) {
  internal::UniqueHandle h = internal::OpenForAttributes(path, follow);
  if (!h.Valid()) return Fail(LastOsError("stat", Shown(path)));
  return internal::InfoOfHandle(h.Get(), path);
}

// The folder holding `path` and the entry's name in it.
struct Split {
  fs::path parent;
  std::string leaf;
};
// "C:\a\b\" splits into "C:\a" and "b", while a drive root such as "C:\" has an empty leaf, which
// RemoveAll refuses.
Split SplitPath(const fs::path& path) {
  fs::path clean = path.lexically_normal();
  if (!clean.has_filename() && clean.has_relative_path()) clean = clean.parent_path();
  fs::path parent = clean.parent_path();
  return {parent.empty() ? fs::path(L".") : parent, Shown(clean.filename())};
}

Result<> MoveReplacing(const fs::path& from, const fs::path& to) {
  if (!internal::RenameReplacing(from, to)) {
    // Read before the message is formatted, since a later call may overwrite the thread's last
    // error.
    const DWORD err = ::GetLastError();
    return Fail(OsError("rename", fmt::format("{} {}", Shown(from), Shown(to)), err));
  }
  return {};
}

}  // namespace

Result<FileInfo> Stat(const fs::path& path) { return StatWith(path, true); }
Result<FileInfo> LinkStat(const fs::path& path) { return StatWith(path, false); }

Result<std::string> ReadFile(const fs::path& path) {
  auto file = File::Open(path, kReadOnly);
  if (!file) return Fail(file.error());
  return file->ReadToEnd();
}

// Climbs until an ancestor exists, then creates downwards. `mode` is only handed along:
// CreateDirectoryW gets no security attributes, so a new folder takes the default ones, inherited
// from its parent.
Result<> MakeDirs(const fs::path& path, unsigned mode) {
  if (path.empty()) return Fail(OsError("mkdir", "", ERROR_PATH_NOT_FOUND));
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  // Attributes that cannot be read are treated as an absent folder; if the cause is something
  // else, the creation below reports it.
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    return Fail(OsError("mkdir", Shown(path), ERROR_DIRECTORY));
  }
  fs::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (auto e = Injected(FileOp::kMakeDir, path)) return Fail(OsError("mkdir", Shown(path), *e));
  if (!::CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD err = ::GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return Fail(OsError("mkdir", Shown(path), err));
  }
  return {};
}

Result<> RemoveAll(const fs::path& path) {
  auto [parent, leaf] = SplitPath(path);
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return Fail(Errorf("remove {}: refusing to remove a root or relative folder", Shown(path)));
  }
  auto dir = Dir::Open(parent);
  if (!dir) return dir.error().Is(ErrorKind::kNotFound) ? Result<>{} : Fail(dir.error());
  return dir->RemoveAll(leaf);
}

Result<> Remove(const fs::path& path) {
  if (auto e = Injected(FileOp::kRemove, path)) return Fail(OsError("remove", Shown(path), *e));
  const DWORD attrs = ::GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Fail(LastOsError("remove", Shown(path)));
  // DeleteFileW refuses a read-only file, so the mark has to go first.
  if ((attrs & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), attrs & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
  }
  // Folders and files need different calls. RemoveDirectoryW accepts only an empty folder, and on
  // a link to a folder it removes just the link.
  const BOOL ok = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ::RemoveDirectoryW(path.c_str())
                                                          : ::DeleteFileW(path.c_str());
  if (!ok) return Fail(LastOsError("remove", Shown(path)));
  return {};
}

Result<> Rename(const fs::path& from, const fs::path& to) {
  if (auto e = Injected(FileOp::kRename, from)) {
    return Fail(OsError("rename", fmt::format("{} {}", Shown(from), Shown(to)), *e));
  }
  return MoveReplacing(from, to);
}

Result<std::vector<std::string>> ListNames(const fs::path& folder) {
  auto dir = Dir::Open(folder);
  if (!dir) return Fail(dir.error());
  return dir->List();
}

// --- AtomicFile ----------------------------------------------------------------

std::string TemporarySiblingPrefix(const fs::path& target) {
  return Shown(target.filename()) + ".tmp-";
}

Result<AtomicFile> AtomicFile::Create(const fs::path& target, unsigned mode) {
  // The temporary file lives beside the target so that the final rename stays on
  // one volume and is atomic.
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path temp = target;
    temp += internal::Wide(fmt::format(".tmp-{:016x}", internal::RandomBits()));
    auto file =
        File::Open(temp, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive, mode);
    if (file) {
      // From here on `atomic` owns the temporary file, so a failing SetMode also removes it on
      // return.
      AtomicFile atomic(target, temp, std::move(*file));
      if (auto r = atomic.file_.SetMode(mode); !r) return Fail(r.error());
      return atomic;
    }
    if (!file.error().Is(ErrorKind::kExists)) return Fail(file.error());
  }
  return Fail(Errorf("open {}: no free temporary name", Shown(target)));
}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      file_(std::move(other.file_)) {}

AtomicFile::~AtomicFile() { Abandon(); }

// Closes before deleting, because an open handle can keep Windows from removing the file. After a
// successful Commit temp_ is empty and nothing is deleted.
void AtomicFile::Abandon() {
  (void)file_.Close();
  if (!temp_.empty()) ::DeleteFileW(temp_.c_str());
  temp_.clear();
}

Result<> AtomicFile::Write(std::string_view bytes) {
  return Write(std::as_bytes(std::span(bytes)));
}

Result<> AtomicFile::Write(std::span<const std::byte> bytes) {
  if (!file_.IsOpen()) return Fail(Errorf("write {}: file already closed", Shown(target_)));
  return file_.Write(bytes);
}

Result<> AtomicFile::Commit() {
  if (!file_.IsOpen()) return Fail(Errorf("commit {}: file already closed", Shown(target_)));
  if (auto r = file_.Sync(); !r) return r;
  // The handle is closed first because Windows may refuse to rename an open file. When a step
  // fails, temp_ stays set and the destructor deletes the temporary file.
  if (auto r = file_.Close(); !r) return r;
  // MoveFileExW with MOVEFILE_WRITE_THROUGH returns once the rename is on disk.
  if (auto r = Rename(temp_, target_); !r) return r;
  temp_.clear();
  return {};
}

Result<> WriteFileAtomic(const fs::path& target, std::string_view bytes, unsigned mode) {
  auto file = AtomicFile::Create(target, mode);
  if (!file) return Fail(file.error());
  if (auto r = file->Write(bytes); !r) return r;
  return file->Commit();
}

namespace {

// `to` with `suffix` appended to its name.
fs::path WithSuffix(const fs::path& to, std::string_view suffix) {
  fs::path p = to;
  p += internal::Wide(suffix);
  return p;
}

}  // namespace

// Tries an ordinary atomic replacement first and takes the detour through a second name only when
// Commit fails with kPermission, as it can for a running target; another error is returned with
// `to` left alone.
Result<> InstallExecutable(const fs::path& from, const fs::path& to) {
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
  auto committed = out->Commit();
  if (committed || !committed.error().Is(ErrorKind::kPermission)) return committed;

  // A running executable cannot be replaced, only renamed: move it aside within
  // its folder, put the copy in, and move it back when that fails.
  // Named like AtomicFile's temporary files, so that the clean-up of leftovers
  // beside `to` finds it once nobody runs it.
  const fs::path aside = WithSuffix(to, fmt::format(".tmp-old-{:016x}", internal::RandomBits()));
  // Without MOVEFILE_REPLACE_EXISTING, a file already at `aside` makes the move fail instead of
  // being lost. After the move nothing stands at `to` until the second Commit.
  if (!::MoveFileExW(to.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Fail(Wrap(LastOsError("rename", fmt::format("{} {}", Shown(to), Shown(aside))),
                     fmt::format("replace {}", Shown(to))));
  }
  // The first attempt has read its source to the end and closed its temporary file, so both are
  // opened afresh. `placed` holds the first failure, which ends the loop and skips Commit.
  auto again = AtomicFile::Create(to, 0755);
  Result<> placed = again ? Result<>{} : Result<>(Fail(again.error()));
  if (placed) {
    auto copy = File::Open(from, kReadOnly);
    if (!copy) placed = Fail(copy.error());
    while (placed) {
      auto n = copy->Read(buf);
      if (!n) {
        placed = Fail(n.error());
        break;
      }
      if (*n == 0) break;
      placed = again->Write(std::span(buf).first(*n));
    }
    if (placed) placed = again->Commit();
  }
  if (!placed) {
    // `to` is vacant because the new copy did not get there, so no replace flag is needed. If this
    // move fails as well, the old executable remains under `aside`, and the error shows both
    // paths.
    if (!::MoveFileExW(aside.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
      return Fail(Wrap(LastOsError("rename", fmt::format("{} {}", Shown(aside), Shown(to))),
                       fmt::format("put back {}", Shown(to))));
    }
    return placed;
  }
  // The old copy goes now, or once nobody runs it; until then it stays out of sight.
  if (!::DeleteFileW(aside.c_str())) ::SetFileAttributesW(aside.c_str(), FILE_ATTRIBUTE_HIDDEN);
  return {};
}

Result<> SwapExecutable(const fs::path& fresh, const fs::path& exe, const fs::path& old) {
  // Windows lets a running executable be renamed, never replaced or removed.
  if (auto e = Injected(FileOp::kRename, exe)) {
    return Fail(Wrap(OsError("rename", fmt::format("{} {}", Shown(exe), Shown(old)), *e),
                     "failed to rename self"));
  }
  // Called directly rather than through Rename, which replaces its target: here an existing `old`
  // makes the step fail and `exe` stays where it is.
  if (!::MoveFileExW(exe.c_str(), old.c_str(), MOVEFILE_WRITE_THROUGH)) {
    return Fail(Wrap(LastOsError("rename", fmt::format("{} {}", Shown(exe), Shown(old))),
                     "failed to rename self"));
  }
  if (auto r = Rename(fresh, exe); !r) {
    // `exe` is vacant now, so the previous file goes back under its name. If that fails, the
    // rollback's error is returned instead of the first one, and the previous executable remains
    // at `old`.
    if (auto back = Rename(old, exe); !back) {
      return Fail(Wrap(back.error(), "failed to rollback rename"));
    }
    return Fail(Wrap(r.error(), "failed to rename executable"));
  }
  return {};
}

Result<> HideFile(const fs::path& path) {
  // c_str() is read only up to the first NUL, so without this test a path of "a", NUL, "b" would
  // hide the file "a".
  if (path.native().find(L'\0') != std::wstring::npos) {
    return Fail(OsError("hide", Shown(path), ERROR_INVALID_NAME));
  }
  if (!::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_HIDDEN)) {
    return Fail(LastOsError("hide", Shown(path)));
  }
  return {};
}

}  // namespace orvane::platform
