// Files and folders on Windows. Every handle is opened sharing read, write and
// delete, so that a file may be renamed or removed while it is open, as on POSIX.
// Reads and writes name their offset, so the handle's own file pointer is never
// used: the position is ours, and ReadAt leaves it alone from any thread.
//
// A Dir reaches its entries through its folder's handle (the native NtCreateFile
// with a root folder, Win32 having no calls relative to an open folder), so a
// folder renamed or replaced after it was opened is never reached by its old path.
// Every entry is opened as itself (a symbolic link or junction is never followed
// as the named entry), and OpenBeneath refuses links on the way, as the POSIX
// backend does. Only making a link goes by path: the system has no other way.
#include <windows.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <expected>
#include <utility>
#include <vector>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/util_win32.h"

namespace orvane::platform {
namespace fs = std::filesystem;
using internal::Injected;
using internal::Shown;
using internal::UniqueHandle;

struct File::Handle {
  explicit Handle(HANDLE h, bool a) : handle(h), append(a) {}
  UniqueHandle handle;
  bool append;
  std::int64_t position = 0;
};

struct Dir::Handle {
  explicit Handle(HANDLE h) : handle(h) {}
  UniqueHandle handle;
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

FileOp OpOfOpen(OpenFlags flags) {
  return Has(flags, OpenFlags::kWrite) || Has(flags, OpenFlags::kAppend) ||
                 Has(flags, OpenFlags::kCreate) || Has(flags, OpenFlags::kTruncate)
             ? FileOp::kCreate
             : FileOp::kOpen;
}

Result<> CheckName(std::string_view name, const fs::path& folder) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Fail(Errorf("refusing entry name \"{}\" in {}", name, Shown(folder)));
  }
  return {};
}

bool IsLinkAttributes(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return false;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
}

bool IsDirectoryHandle(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Error LinkRefused(const fs::path& shown) {
  return Errorf("refusing to follow the symbolic link ({})", Shown(shown));
}

// What an open asks of the system, in Win32 terms.
struct OpenRequest {
  DWORD access = 0;
  DWORD disposition = OPEN_EXISTING;
  bool truncate = false;  // after opening: CREATE_ALWAYS without its attribute rules
  bool append = false;
};

OpenRequest RequestOf(OpenFlags flags) {
  OpenRequest r;
  const bool read = Has(flags, OpenFlags::kRead);
  r.append = Has(flags, OpenFlags::kAppend);
  const bool write = Has(flags, OpenFlags::kWrite) || Has(flags, OpenFlags::kTruncate);
  if (read) r.access |= GENERIC_READ;
  if (write) r.access |= GENERIC_WRITE;
  if (r.append && !write) r.access |= FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (r.access == 0) r.access = GENERIC_READ;
  const bool create = Has(flags, OpenFlags::kCreate);
  const bool truncate = Has(flags, OpenFlags::kTruncate);
  if (create && Has(flags, OpenFlags::kExclusive)) {
    r.disposition = CREATE_NEW;
  } else if (create) {
    // CREATE_ALWAYS refuses to rewrite a hidden or system file unless asked to
    // keep those attributes: truncate by hand, so that any file can be rewritten.
    r.disposition = OPEN_ALWAYS;
    r.truncate = truncate;
  } else if (truncate) {
    r.disposition = TRUNCATE_EXISTING;
  }
  return r;
}

// The checks and the truncation that follow every open of a file; `no_follow`
// refuses a link opened as itself, told as such with `explain_link` (as Dir does).
Result<File> FinishOpen(UniqueHandle h, const OpenRequest& request, const fs::path& path,
                        bool no_follow, bool explain_link, File (*make)(HANDLE, bool, fs::path)) {
  if (no_follow && IsLinkAttributes(h.Get())) {
    if (explain_link) return Fail(LinkRefused(path));
    return Fail(OsError("open", Shown(path), ERROR_CANT_RESOLVE_FILENAME));
  }
  if (IsDirectoryHandle(h.Get())) {
    // POSIX opens a folder for reading and fails on the first read; a file
    // handle on a folder serves nothing here.
    return Fail(OsError("open", Shown(path), ERROR_DIRECTORY));
  }
  if (request.truncate) {
    FILE_END_OF_FILE_INFO eof{};
    if (!::SetFileInformationByHandle(h.Get(), FileEndOfFileInfo, &eof, sizeof eof)) {
      return Fail(LastOsError("truncate", Shown(path)));
    }
  }
  return make(h.Take(), request.append, path);
}

// NtCreateFile's dispositions for CreateFileW's.
ULONG NtDisposition(DWORD disposition) {
  switch (disposition) {
    case CREATE_NEW:
      return FILE_CREATE;
    case OPEN_ALWAYS:
      return FILE_OPEN_IF;
    case TRUNCATE_EXISTING:
      return FILE_OVERWRITE;
    default:
      return FILE_OPEN;
  }
}

// Opens the entry `name` of the open folder `dir` itself, by the folder's handle:
// a link named `name` is opened as the link, and a folder renamed or replaced
// since `dir` was opened is never reached by its old path. The Win32 error on
// failure.
std::expected<UniqueHandle, DWORD> OpenRelative(HANDLE dir, std::string_view name,
                                                ACCESS_MASK access, ULONG disposition,
                                                ULONG options = 0,
                                                ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
  std::wstring wide = internal::Wide(name);
  UNICODE_STRING text{};
  text.Buffer = wide.data();
  text.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  text.MaximumLength = text.Length;
  OBJECT_ATTRIBUTES object{};
  // Names compare without regard to case, as Win32 calls do.
  InitializeObjectAttributes(&object, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
  IO_STATUS_BLOCK status{};
  HANDLE h = nullptr;
  const NTSTATUS rc = ::NtCreateFile(&h, access | SYNCHRONIZE, &object, &status, nullptr,
                                     attributes, kShareAll, disposition,
                                     options | FILE_SYNCHRONOUS_IO_NONALERT |
                                         FILE_OPEN_REPARSE_POINT | FILE_OPEN_FOR_BACKUP_INTENT,
                                     nullptr, 0);
  if (rc < 0) return std::unexpected(static_cast<DWORD>(::RtlNtStatusToDosError(rc)));
  return UniqueHandle(h);
}

}  // namespace

// --- File -------------------------------------------------------------------

File::File(std::unique_ptr<Handle> handle, fs::path path)
    : handle_(std::move(handle)), path_(std::move(path)) {}
File::File() = default;
File::File(File&&) noexcept = default;
File& File::operator=(File&&) noexcept = default;
File::~File() = default;

Result<File> File::Open(const fs::path& path, OpenFlags flags, unsigned /*mode*/) {
  if (auto e = Injected(OpOfOpen(flags), path)) return Fail(OsError("open", Shown(path), *e));
  const OpenRequest request = RequestOf(flags);
  const bool no_follow = Has(flags, OpenFlags::kNoFollow);
  DWORD attrs = FILE_ATTRIBUTE_NORMAL;
  if (no_follow) attrs |= FILE_FLAG_OPEN_REPARSE_POINT;
  UniqueHandle h(::CreateFileW(path.c_str(), request.access, kShareAll, nullptr,
                               request.disposition, attrs, nullptr));
  if (!h.Valid()) return Fail(LastOsError("open", Shown(path)));
  auto make = [](HANDLE handle, bool append, fs::path p) {
    return File(std::make_unique<Handle>(handle, append), std::move(p));
  };
  return FinishOpen(std::move(h), request, path, no_follow, false, make);
}

Result<File> File::CreateTemporary(const fs::path& folder) {
  fs::path dir = folder;
  if (dir.empty()) {
    auto priv = internal::PrivateTempFolder();
    if (!priv) return Fail(priv.error());
    dir = *priv;
  }
  if (auto e = Injected(FileOp::kCreate, dir)) {
    return Fail(OsError("create temporary file in", Shown(dir), *e));
  }
  // Windows files always have a name: this one is removed by the system when the
  // last handle closes, however the process ends.
  for (int attempt = 0; attempt < 16; ++attempt) {
    const fs::path name =
        dir / internal::Wide(fmt::format("orvane-{:016x}.tmp", internal::RandomBits()));
    UniqueHandle h(::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (h.Valid()) {
      return File(std::make_unique<Handle>(h.Take(), false), dir / L"(temporary)");
    }
    const DWORD err = ::GetLastError();
    if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
      return Fail(OsError("create temporary file in", Shown(dir), err));
    }
  }
  return Fail(Errorf("create temporary file in {}: no free name", Shown(dir)));
}

namespace {

OVERLAPPED At(std::int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFU);
  o.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  return o;
}

// One read at `offset`: the count read, 0 at the end.
Result<std::size_t> ReadOnce(HANDLE h, std::byte* p, std::size_t n, std::int64_t offset,
                             const fs::path& path) {
  OVERLAPPED o = At(offset);
  DWORD got = 0;
  const DWORD want = n > 0x40000000 ? 0x40000000 : static_cast<DWORD>(n);
  if (!::ReadFile(h, p, want, &got, &o)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_HANDLE_EOF || err == ERROR_BROKEN_PIPE) return std::size_t{0};
    return Fail(OsError("read", Shown(path), err));
  }
  return static_cast<std::size_t>(got);
}

// Writes through `write_some(data, size, done)` until all is stored, honouring an
// injected fault first.
template <class WriteSome>
Result<> WriteAll(std::span<const std::byte> bytes, const fs::path& path, WriteSome write_some) {
  std::size_t limit = bytes.size();
  std::optional<DWORD> fail_after;
  if (auto fault = internal::CheckFault(FileOp::kWrite, path)) {
    if (*fault != Fault::kShortWrite) {
      return Fail(OsError("write", Shown(path), internal::InjectedError(*fault)));
    }
    limit = bytes.size() / 2;
    fail_after = ERROR_DISK_FULL;
  }
  std::size_t done = 0;
  while (done < limit) {
    const std::size_t chunk = limit - done > 0x40000000 ? 0x40000000 : limit - done;
    DWORD n = 0;
    if (!write_some(bytes.data() + done, static_cast<DWORD>(chunk), done, &n)) {
      return Fail(LastOsError("write", Shown(path)));
    }
    if (n == 0) return Fail(OsError("write", Shown(path), ERROR_WRITE_FAULT));
    done += n;
  }
  if (fail_after) return Fail(OsError("write", Shown(path), *fail_after));
  return {};
}

Result<std::int64_t> SizeOf(HANDLE h, const fs::path& path) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) return Fail(LastOsError("stat", Shown(path)));
  return static_cast<std::int64_t>(size.QuadPart);
}

}  // namespace

Result<std::size_t> File::Read(std::span<std::byte> buf) {
  if (auto e = Injected(FileOp::kRead, path_)) return Fail(OsError("read", Shown(path_), *e));
  auto n = ReadOnce(handle_->handle.Get(), buf.data(), buf.size(), handle_->position, path_);
  if (n) handle_->position += static_cast<std::int64_t>(*n);
  return n;
}

Result<std::size_t> File::ReadAt(std::span<std::byte> buf, std::int64_t offset) const {
  if (auto e = Injected(FileOp::kRead, path_)) return Fail(OsError("read", Shown(path_), *e));
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = ReadOnce(handle_->handle.Get(), buf.data() + done, buf.size() - done,
                      offset + static_cast<std::int64_t>(done), path_);
    if (!n) return n;
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

Result<> File::Write(std::span<const std::byte> bytes) {
  Handle& h = *handle_;
  if (h.append) {
    // Offset all ones: the end of the file, whoever else writes to it.
    auto r = WriteAll(bytes, path_, [&h](const std::byte* p, DWORD n, std::size_t, DWORD* put) {
      OVERLAPPED o{};
      o.Offset = 0xFFFFFFFF;
      o.OffsetHigh = 0xFFFFFFFF;
      return ::WriteFile(h.handle.Get(), p, n, put, &o) != 0;
    });
    if (!r) return r;
    auto size = SizeOf(h.handle.Get(), path_);
    if (!size) return Fail(size.error());
    h.position = *size;
    return {};
  }
  const std::int64_t start = h.position;
  auto r = WriteAll(bytes, path_,
                    [&h, start](const std::byte* p, DWORD n, std::size_t done, DWORD* put) {
                      OVERLAPPED o = At(start + static_cast<std::int64_t>(done));
                      const bool ok = ::WriteFile(h.handle.Get(), p, n, put, &o) != 0;
                      if (ok) h.position += *put;
                      return ok;
                    });
  return r;
}

Result<> File::Write(std::string_view bytes) { return Write(std::as_bytes(std::span(bytes))); }

Result<> File::WriteAt(std::span<const std::byte> bytes, std::int64_t offset) {
  HANDLE h = handle_->handle.Get();
  return WriteAll(bytes, path_,
                  [h, offset](const std::byte* p, DWORD n, std::size_t done, DWORD* put) {
                    OVERLAPPED o = At(offset + static_cast<std::int64_t>(done));
                    return ::WriteFile(h, p, n, put, &o) != 0;
                  });
}

Result<std::int64_t> File::Seek(std::int64_t offset, Whence whence) {
  std::int64_t base = 0;
  if (whence == Whence::kCurrent) {
    base = handle_->position;
  } else if (whence == Whence::kEnd) {
    auto size = SizeOf(handle_->handle.Get(), path_);
    if (!size) return Fail(Wrapf(size.error(), "seek {}", Shown(path_)));
    base = *size;
  }
  if (base + offset < 0) return Fail(OsError("seek", Shown(path_), ERROR_NEGATIVE_SEEK));
  handle_->position = base + offset;
  return handle_->position;
}

Result<FileInfo> File::Info() const { return internal::InfoOfHandle(handle_->handle.Get(), path_); }

Result<> File::Truncate(std::int64_t size) {
  if (auto e = Injected(FileOp::kSetMode, path_)) {
    return Fail(OsError("truncate", Shown(path_), *e));
  }
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!::SetFileInformationByHandle(handle_->handle.Get(), FileEndOfFileInfo, &eof, sizeof eof)) {
    return Fail(LastOsError("truncate", Shown(path_)));
  }
  return {};
}

Result<> File::SetMode(unsigned /*mode*/) {
  // Windows files carry no permission bits; only the fault hook has a say.
  if (auto e = Injected(FileOp::kSetMode, path_)) return Fail(OsError("chmod", Shown(path_), *e));
  return {};
}

Result<> File::Sync() {
  if (auto e = Injected(FileOp::kSync, path_)) return Fail(OsError("sync", Shown(path_), *e));
  if (!::FlushFileBuffers(handle_->handle.Get())) {
    const DWORD err = ::GetLastError();
    // A handle opened for reading only has nothing of its own to flush.
    if (err == ERROR_ACCESS_DENIED) return {};
    return Fail(OsError("sync", Shown(path_), err));
  }
  return {};
}

Result<> File::Close() {
  if (!handle_) return {};
  HANDLE h = handle_->handle.Take();
  handle_.reset();
  if (!::CloseHandle(h)) return Fail(LastOsError("close", Shown(path_)));
  return {};
}

Result<std::string> File::ReadToEnd() {
  std::string out;
  std::byte buf[65536];
  for (;;) {
    auto n = Read(buf);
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

fs::path Dir::PathOf(std::string_view name) const { return path_ / internal::PathOf(name); }

namespace {

// What a Dir asks of its folder's handle: listing, reaching entries, asking facts.
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// Opens the folder `path`, following links on the way to it (they are the caller's).
Result<UniqueHandle> OpenFolder(const fs::path& path) {
  UniqueHandle h(::CreateFileW(path.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.Valid()) return Fail(LastOsError("open", Shown(path)));
  if (!IsDirectoryHandle(h.Get())) return Fail(OsError("open", Shown(path), ERROR_DIRECTORY));
  return h;
}

// The subfolder `name` of `dir`, refusing a link.
Result<UniqueHandle> OpenSubfolder(HANDLE dir, std::string_view name, const fs::path& shown) {
  auto h = OpenRelative(dir, name, kFolderAccess, FILE_OPEN);
  if (!h) return Fail(OsError("open", Shown(shown), h.error()));
  if (IsLinkAttributes(h->Get())) return Fail(LinkRefused(shown));
  if (!IsDirectoryHandle(h->Get())) return Fail(OsError("open", Shown(shown), ERROR_DIRECTORY));
  return std::move(*h);
}

}  // namespace

Result<Dir> Dir::Open(const fs::path& path) {
  if (auto e = Injected(FileOp::kOpen, path)) return Fail(OsError("open", Shown(path), *e));
  auto h = OpenFolder(path);
  if (!h) return Fail(h.error());
  return Dir(std::make_unique<Handle>(h->Take()), path);
}

Result<Dir> Dir::OpenBeneath(const fs::path& base, std::string_view rel, bool create,
                             unsigned mode) {
  auto dir = Open(base);
  if (!dir) return dir;
  while (!rel.empty()) {
    const auto slash = rel.find('/');
    const std::string_view element = rel.substr(0, slash);
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
    if (slash != std::string_view::npos && rel.empty()) {
      return Fail(Errorf("refusing entry name \"\" in {}", Shown(dir->PathOf(element))));
    }
    auto sub = dir->OpenDir(element, create, mode);
    if (!sub) return sub;
    dir = std::move(sub);
  }
  return dir;
}

Result<Dir> Dir::OpenDir(std::string_view name, bool create, unsigned mode) const {
  if (auto r = CheckName(name, path_); !r) return Fail(r.error());
  fs::path shown = PathOf(name);
  if (auto e = Injected(FileOp::kOpen, shown)) return Fail(OsError("open", Shown(shown), *e));
  auto h = OpenSubfolder(handle_->handle.Get(), name, shown);
  // Made only where nothing has the name (a file there stays an error).
  if (!h && create && h.error().Is(ErrorKind::kNotFound) && !Stat(name)) {
    if (auto r = MakeDir(name, mode); !r) return Fail(r.error());
    h = OpenSubfolder(handle_->handle.Get(), name, shown);
  }
  if (!h) return Fail(h.error());
  return Dir(std::make_unique<Handle>(h->Take()), std::move(shown));
}

Result<File> Dir::OpenFile(std::string_view name, OpenFlags flags, unsigned /*mode*/) const {
  if (auto r = CheckName(name, path_); !r) return Fail(r.error());
  fs::path shown = PathOf(name);
  if (auto e = Injected(OpOfOpen(flags), shown)) return Fail(OsError("open", Shown(shown), *e));
  const OpenRequest request = RequestOf(flags);
  auto h =
      OpenRelative(handle_->handle.Get(), name, request.access, NtDisposition(request.disposition));
  if (!h) return Fail(OsError("open", Shown(shown), h.error()));
  auto make = [](HANDLE handle, bool append, fs::path p) {
    return File(std::make_unique<File::Handle>(handle, append), std::move(p));
  };
  return FinishOpen(std::move(*h), request, shown, true, true, make);
}

Result<FileInfo> Dir::Stat(std::string_view name) const {
  if (auto r = CheckName(name, path_); !r) return Fail(r.error());
  const fs::path shown = PathOf(name);
  auto h = OpenRelative(handle_->handle.Get(), name, FILE_READ_ATTRIBUTES, FILE_OPEN);
  if (!h) return Fail(OsError("stat", Shown(shown), h.error()));
  return internal::InfoOfHandle(h->Get(), shown);
}

Result<> Dir::MakeDir(std::string_view name, unsigned /*mode*/) const {
  if (auto r = CheckName(name, path_); !r) return r;
  const fs::path shown = PathOf(name);
  if (auto e = Injected(FileOp::kMakeDir, shown)) return Fail(OsError("mkdir", Shown(shown), *e));
  auto made =
      OpenRelative(handle_->handle.Get(), name, kFolderAccess, FILE_CREATE, FILE_DIRECTORY_FILE);
  if (made) return {};
  if (made.error() == ERROR_ALREADY_EXISTS || made.error() == ERROR_FILE_EXISTS) {
    auto info = Stat(name);
    if (info && info->IsDirectory()) return {};
    return Fail(OsError("mkdir", Shown(shown), ERROR_ALREADY_EXISTS));
  }
  return Fail(OsError("mkdir", Shown(shown), made.error()));
}

Result<> Dir::Symlink(std::string_view name, std::string_view target) const {
  if (auto r = CheckName(name, path_); !r) return r;
  const fs::path shown = PathOf(name);
  if (auto e = Injected(FileOp::kSetMode, shown)) {
    return Fail(OsError("symlink", Shown(shown), *e));
  }
  std::wstring t = internal::Wide(target);
  for (auto& c : t) {
    if (c == L'/') c = L'\\';
  }
  // Windows links know whether they lead to a folder; a missing target makes a
  // file link, as POSIX tools assume for dangling ones.
  const fs::path resolved = fs::path(t).is_absolute() ? fs::path(t) : path_ / fs::path(t);
  const DWORD attrs = ::GetFileAttributesW(resolved.c_str());
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  }
  if (!::CreateSymbolicLinkW(shown.c_str(), t.c_str(), flags)) {
    const DWORD err = ::GetLastError();
    // Before Windows 10 1703 the flag is unknown: try again without it.
    if (err != ERROR_INVALID_PARAMETER ||
        !::CreateSymbolicLinkW(
            shown.c_str(), t.c_str(),
            flags & ~static_cast<DWORD>(SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))) {
      return Fail(OsError("symlink", Shown(shown), err));
    }
  }
  // Some systems (Wine) answer success without making anything.
  if (auto made = Stat(name); !made || !made->IsSymlink()) {
    return Fail(OsError("symlink", Shown(shown), ERROR_NOT_SUPPORTED));
  }
  return {};
}

namespace {

// The reparse data of a symbolic link or junction (the layout of the file system
// control call's answer; the system headers keep it for drivers).
struct ReparseData {
  ULONG ReparseTag;
  USHORT ReparseDataLength;
  USHORT Reserved;
  USHORT SubstituteNameOffset;
  USHORT SubstituteNameLength;
  USHORT PrintNameOffset;
  USHORT PrintNameLength;
};

}  // namespace

Result<std::string> Dir::ReadLink(std::string_view name) const {
  if (auto r = CheckName(name, path_); !r) return Fail(r.error());
  const fs::path shown = PathOf(name);
  auto opened = OpenRelative(handle_->handle.Get(), name, FILE_READ_ATTRIBUTES, FILE_OPEN);
  if (!opened) return Fail(OsError("readlink", Shown(shown), opened.error()));
  const UniqueHandle& h = *opened;
  std::vector<unsigned char> buf(MAXIMUM_REPARSE_DATA_BUFFER_SIZE);
  DWORD got = 0;
  if (!::DeviceIoControl(h.Get(), FSCTL_GET_REPARSE_POINT, nullptr, 0, buf.data(),
                         static_cast<DWORD>(buf.size()), &got, nullptr)) {
    const DWORD err = ::GetLastError();
    // Not a link at all: POSIX says EINVAL.
    return Fail(OsError("readlink", Shown(shown),
                        err == ERROR_NOT_A_REPARSE_POINT ? ERROR_INVALID_PARAMETER : err));
  }
  ReparseData head{};
  if (got < sizeof head) return Fail(OsError("readlink", Shown(shown), ERROR_INVALID_DATA));
  std::memcpy(&head, buf.data(), sizeof head);
  std::size_t path_start = sizeof head;
  if (head.ReparseTag == IO_REPARSE_TAG_SYMLINK) {
    path_start += sizeof(ULONG);  // the link's flags
  } else if (head.ReparseTag != IO_REPARSE_TAG_MOUNT_POINT) {
    return Fail(OsError("readlink", Shown(shown), ERROR_INVALID_PARAMETER));
  }
  // The print name is the target as it was given; the substitute name is the
  // NT form ("\??\C:\...") that serves when there is no print name.
  USHORT offset = head.PrintNameOffset;
  USHORT length = head.PrintNameLength;
  if (length == 0) {
    offset = head.SubstituteNameOffset;
    length = head.SubstituteNameLength;
  }
  if (path_start + offset + length > got) {
    return Fail(OsError("readlink", Shown(shown), ERROR_INVALID_DATA));
  }
  std::wstring target(length / sizeof(wchar_t), L'\0');
  std::memcpy(target.data(), buf.data() + path_start + offset, length);
  if (target.starts_with(L"\\??\\")) target.erase(0, 4);
  for (auto& c : target) {
    if (c == L'\\') c = L'/';
  }
  return internal::Utf8(target);
}

namespace {

// The deletion request of SetFileInformationByHandle in its extended form, which
// older headers lack.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kDispositionIgnoreReadOnly = 0x10;

// Marks the open entry `h` for deletion: with POSIX semantics where the system has
// them (the name goes at once, even while others have it open), else the name
// goes when the last handle closes. A read-only file goes too: the layer knows no
// such mark.
bool DeleteByHandle(HANDLE h) {
  ULONG flags = kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly;
  if (::SetFileInformationByHandle(h, kFileDispositionInfoEx, &flags, sizeof flags)) return true;
  FILE_BASIC_INFO basic{};
  if (::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    ::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  return ::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition) !=
         0;
}

}  // namespace

Result<> Dir::Remove(std::string_view name) const {
  if (auto r = CheckName(name, path_); !r) return r;
  const fs::path shown = PathOf(name);
  if (auto e = Injected(FileOp::kRemove, shown)) return Fail(OsError("remove", Shown(shown), *e));
  // The entry itself: a link goes as a link, never what it leads to.
  auto h = OpenRelative(handle_->handle.Get(), name,
                        DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_OPEN);
  if (!h) {
    if (h.error() == ERROR_FILE_NOT_FOUND || h.error() == ERROR_PATH_NOT_FOUND) return {};
    return Fail(OsError("remove", Shown(shown), h.error()));
  }
  if (!DeleteByHandle(h->Get())) return Fail(LastOsError("remove", Shown(shown)));
  return {};
}

Result<> Dir::RemoveAll(std::string_view name) const {
  if (auto r = CheckName(name, path_); !r) return r;
  auto info = Stat(name);
  if (!info) return info.error().Is(ErrorKind::kNotFound) ? Result<>{} : Fail(info.error());
  if (info->IsDirectory()) {
    auto sub = OpenDir(name);
    if (!sub) return sub.error().Is(ErrorKind::kNotFound) ? Result<>{} : Fail(sub.error());
    // Names first, removal after: a folder changing under a listing may skip entries.
    auto names = sub->List();
    if (!names) return Fail(names.error());
    for (const auto& n : *names) {
      if (auto r = sub->RemoveAll(n); !r) return r;
    }
  }
  return Remove(name);
}

Result<> Dir::Rename(std::string_view from, const Dir& dest, std::string_view to) const {
  if (auto r = CheckName(from, path_); !r) return r;
  if (auto r = CheckName(to, dest.path_); !r) return r;
  const fs::path source = PathOf(from);
  const fs::path target = dest.PathOf(to);
  const std::string shown = fmt::format("{} {}", Shown(source), Shown(target));
  if (auto e = Injected(FileOp::kRename, source)) return Fail(OsError("rename", shown, *e));
  auto h = OpenRelative(handle_->handle.Get(), from, DELETE, FILE_OPEN);
  if (!h) return Fail(OsError("rename", shown, h.error()));
  // The new name is taken in the destination folder's handle, not by its path.
  // (The native call: the Win32 one is not sure to pass a root folder on.)
  const LONG rc =
      internal::RenameOpenEntry(h->Get(), dest.handle_->handle.Get(), internal::Wide(to));
  if (rc < 0) return Fail(OsError("rename", shown, ::RtlNtStatusToDosError(rc)));
  return {};
}

Result<std::vector<std::string>> Dir::List() const {
  if (auto e = Injected(FileOp::kList, path_)) return Fail(OsError("list", Shown(path_), *e));
  // Read through the folder's own handle, from the start each time.
  std::vector<std::string> names;
  alignas(8) unsigned char buf[64 * 1024];
  FILE_INFO_BY_HANDLE_CLASS which = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!::GetFileInformationByHandleEx(handle_->handle.Get(), which, buf, sizeof buf)) {
      const DWORD err = ::GetLastError();
      if (err == ERROR_NO_MORE_FILES) break;
      return Fail(OsError("readdir", Shown(path_), err));
    }
    which = FileIdBothDirectoryInfo;
    for (std::size_t at = 0;;) {
      const auto* entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + at);
      const std::wstring_view n(entry->FileName, entry->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") names.push_back(internal::Utf8(n));
      if (entry->NextEntryOffset == 0) break;
      at += entry->NextEntryOffset;
    }
  }
  return names;
}

Result<> Dir::SetMode(unsigned /*mode*/) const {
  if (auto e = Injected(FileOp::kSetMode, path_)) return Fail(OsError("chmod", Shown(path_), *e));
  return {};
}

Result<> Dir::Sync() const {
  // Renames are made with MOVEFILE_WRITE_THROUGH and the file system journals
  // folder changes: there is nothing left to flush for a folder.
  if (auto e = Injected(FileOp::kSync, path_)) return Fail(OsError("sync", Shown(path_), *e));
  return {};
}

}  // namespace orvane::platform
