#include "platform/util_win32.h"

#include <objbase.h>
#include <winioctl.h>
#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <random>
#include <vector>

#include "platform/names.h"
#include "platform/os_error.h"

namespace orvane::platform::internal {
namespace fs = std::filesystem;

std::wstring Wide(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call only measures. Because the input length is explicit, the count includes no
  // terminator and the string gets exactly n units: the two bytes of "é" give n = 1.
  const int n =
      ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::optional<std::wstring> StrictWide(std::string_view utf8) {
  if (utf8.find('\0') != std::string_view::npos) return std::nullopt;
  // Answered here because the conversion call fails on a zero length, which would make empty text
  // look ill-formed.
  if (utf8.empty()) return std::wstring();
  const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                      static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                        out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

std::wstring QuoteArgument(std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    return std::wstring(arg);
  }
  std::wstring out = L"\"";
  // Holds the run of backslashes not yet written, since how many to write depends on the character
  // after them. In a\"b a run of 1 meets a quote, so 3 backslashes go out before it; in a\b c the
  // run is written unchanged.
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each stands for itself doubled,
    // and the quote is escaped too.
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

DWORD InjectedError(Fault fault) {
  switch (fault) {
    case Fault::kNoSpace:
    case Fault::kShortWrite:
      return ERROR_DISK_FULL;
    case Fault::kPermission:
      return ERROR_ACCESS_DENIED;
    case Fault::kIo:
      return ERROR_IO_DEVICE;
  }
  return ERROR_IO_DEVICE;
}

std::optional<DWORD> Injected(FileOp op, const fs::path& path) {
  if (auto fault = CheckFault(op, path)) return InjectedError(*fault);
  return std::nullopt;
}

namespace {

// 100-nanosecond ticks since 1601 to the system clock.
std::chrono::system_clock::time_point TimeOf(LARGE_INTEGER ticks) {
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;
  // One tick is 100 nanoseconds, hence the factor below: a value 10,000,000 ticks past the
  // constant becomes one second after the 1970 epoch.
  const std::int64_t since_1970 = ticks.QuadPart - kTicksFrom1601To1970;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(since_1970 * 100)));
}

bool HasExecutableSuffix(const fs::path& path) {
  std::wstring ext = path.extension().native();
  for (auto& c : ext) c = static_cast<wchar_t>(::towlower(c));
  return ext == L".exe" || ext == L".bat" || ext == L".cmd" || ext == L".com";
}

}  // namespace

// The facts come from the handle; `shown` names the entry in errors, but its suffix also decides
// the mode, so it must be the entry's real name.
Result<FileInfo> InfoOfHandle(HANDLE h, const fs::path& shown) {
  FILE_BASIC_INFO basic{};
  if (!::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    return Fail(LastOsError("stat", Shown(shown)));
  }
  FileInfo info;
  const DWORD attrs = basic.FileAttributes;
  bool link = false;
  // The attribute marks reparse points of other kinds too, so the tag decides whether this is a
  // link. If the tag cannot be read, the entry is classified by its remaining attributes.
  if ((attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) {
      link =
          tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT;
    }
  }
  // Tested before the directory attribute, because junctions and links to folders carry that one
  // as well.
  if (link) {
    info.type = FileType::kSymlink;
  } else if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    info.type = FileType::kDirectory;
  } else if ((attrs & FILE_ATTRIBUTE_DEVICE) == 0) {
    info.type = FileType::kRegular;
  }
  if (info.type == FileType::kRegular) {
    FILE_STANDARD_INFO standard{};
    if (!::GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard)) {
      return Fail(LastOsError("stat", Shown(shown)));
    }
    info.size = standard.EndOfFile.QuadPart;
  }
  // Windows has no permission bits: folders and programs read as 0755, the rest 0644.
  info.mode = info.IsDirectory() || HasExecutableSuffix(shown) ? 0755 : 0644;
  info.modified = TimeOf(basic.LastWriteTime);
  return info;
}

UniqueHandle OpenForAttributes(const fs::path& path, bool follow) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // folders open only with it
  // With this flag a link is opened as itself, which is what lets InfoOfHandle see its tag;
  // without it the target is opened.
  if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return UniqueHandle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
}

LONG RenameOpenEntry(HANDLE entry, HANDLE root, const std::wstring& name) {
  // FILE_RENAME_INFORMATION, with the flags of its extended form, which older
  // headers lack.
  struct RenameRequest {
    DWORD flags;  // the plain form: ReplaceIfExists in the first byte
    HANDLE root;
    DWORD name_bytes;
    wchar_t name[1];
  };
  constexpr DWORD kRenameReplaceIfExists = 0x1;
  constexpr DWORD kRenamePosixSemantics = 0x2;
  constexpr auto kFileRenameInformationEx = static_cast<FILE_INFORMATION_CLASS>(65);

  // The struct declares only the first character of the name, so the size runs from that field's
  // offset through the name and its terminator. In a 64-bit build the offset is 20, and a
  // 3-character name needs 20 + 4 * 2 = 28 bytes.
  std::vector<unsigned char> buf(offsetof(RenameRequest, name) +
                                 (name.size() + 1) * sizeof(wchar_t));
  auto* request = reinterpret_cast<RenameRequest*>(buf.data());
  request->root = root;
  // Counted in bytes and without the terminator, although the terminator is copied too.
  request->name_bytes = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::memcpy(request->name, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
  // POSIX semantics first (an open target is unlinked, its readers keep it);
  // systems without them get the plain request.
  IO_STATUS_BLOCK status{};
  request->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
  NTSTATUS rc = ::NtSetInformationFile(entry, &status, buf.data(), static_cast<ULONG>(buf.size()),
                                       kFileRenameInformationEx);
  // Non-negative statuses are successes. Whatever the reason for a failure, the plain request is
  // tried next, and its status is the one returned.
  if (rc >= 0) return rc;
  // Clears the POSIX bit and leaves 1 in the first byte, as Windows is little-endian, so the same
  // buffer serves both requests.
  request->flags = TRUE;
  return ::NtSetInformationFile(entry, &status, buf.data(), static_cast<ULONG>(buf.size()),
                                FileRenameInformation);
}

namespace {

// The name the kernel's own calls take: "\??\C:\dir\file", "\??\UNC\server\share\...".
std::wstring NtName(const fs::path& path) {
  std::wstring full(32768, L'\0');
  const DWORD n =
      ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // On success n excludes the terminator and is below the buffer size. Zero means failure and a
  // larger value is the size required; both give an empty name.
  full.resize(n < full.size() ? n : 0);
  if (full.starts_with(L"\\\\?\\")) return L"\\??\\" + full.substr(4);
  if (full.starts_with(L"\\\\")) return L"\\??\\UNC\\" + full.substr(2);
  return L"\\??\\" + full;
}

// Renaming through a handle needs the DELETE right, and opening the entry as itself renames a link
// rather than its target.
bool RenameByHandle(const fs::path& from, const fs::path& to) {
  UniqueHandle h(::CreateFileW(
      from.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.Valid()) return false;
  return RenameOpenEntry(h.Get(), nullptr, NtName(to)) >= 0;
}

fs::path Clean(const fs::path& p) {
  fs::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// Expects a path from Clean: with a trailing separator, parent_path() would strip only the
// separator and not climb.
Result<> MakeFoldersClean(const fs::path& folder) {
  if (::CreateDirectoryW(folder.c_str(), nullptr)) return {};
  DWORD err = ::GetLastError();
  // Climbs only when a parent is missing. With just C:\a present, C:\a\b\c fails, the recursion
  // creates C:\a\b, and c is tried again. The two path conditions stop the recursion at the root.
  if (err == ERROR_PATH_NOT_FOUND && folder.has_relative_path() && folder.parent_path() != folder) {
    if (auto r = MakeFoldersClean(folder.parent_path()); !r) return r;
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return {};
    err = ::GetLastError();
  }
  // A drive's root answers "access denied" rather than "exists".
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_ACCESS_DENIED) {
    // Looking at what is there also accepts a folder that another process created in the meantime.
    // If the attributes cannot be read, the creation error stands.
    const DWORD attrs = ::GetFileAttributesW(folder.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
    if (attrs != INVALID_FILE_ATTRIBUTES) err = ERROR_DIRECTORY;
  }
  return Fail(OsError("create folder", Shown(folder), err));
}

}  // namespace

bool RenameReplacing(const fs::path& from, const fs::path& to) {
  // Copying is not allowed by these flags, so a move to another volume fails rather than turning
  // into a copy and delete.
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  // Kept because the fallback's own calls change the last error; when both attempts fail, the
  // caller gets the code from MoveFileExW.
  const DWORD err = ::GetLastError();
  if (err == ERROR_ACCESS_DENIED && RenameByHandle(from, to)) return true;
  ::SetLastError(err);
  return false;
}

Result<> MakeFolders(const fs::path& folder) { return MakeFoldersClean(Clean(folder)); }

Result<fs::path> UserTempFolder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
  // MAX_PATH + 1 characters plus a terminator fill the buffer exactly; a larger n is the size that
  // would have been needed.
  if (n == 0 || n > MAX_PATH + 1) return Fail(LastOsError("find the temporary folder"));
  return Clean(fs::path(std::wstring(buf, n)));
}

Result<fs::path> PrivateTempFolder() {
  auto temp = UserTempFolder();
  if (!temp) return Fail(temp.error());
  fs::path folder = *temp / L"orvane-updater";
  if (auto e = Injected(FileOp::kMakeDir, folder)) {
    return Fail(OsError("mkdir", Shown(folder), *e));
  }
  if (auto r = MakeFolders(folder); !r) return Fail(r.error());
  return folder;
}

std::uint64_t RandomBits() {
  // Each thread seeds its own engine on first use, so calls need no lock.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng();
}

ComScope::ComScope() {
  const HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (SUCCEEDED(hr)) {
    initialized_ = true;  // S_FALSE too: every success is balanced by an uninitialise
  } else if (hr != RPC_E_CHANGED_MODE) {
    failure_ = hr;  // a thread in the multi-threaded apartment can use COM as it is
  }
}

ComScope::~ComScope() {
  // COM counts initialisations per thread, so the scope has to end on the thread that began it.
  if (initialized_) ::CoUninitialize();
}

Error ComError(std::string_view op, std::string_view path, HRESULT hr) {
  // Such an HRESULT carries the Win32 code in its low 16 bits: 0x80070005 yields 5,
  // ERROR_ACCESS_DENIED.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) {
    return OsError(op, path, static_cast<NativeError>(HRESULT_CODE(hr)));
  }
  const std::string text = SystemText(static_cast<DWORD>(hr));
  return path.empty() ? Errorf("{}: {}", op, text) : Errorf("{} {}: {}", op, path, text);
}

}  // namespace orvane::platform::internal

namespace orvane::platform {

std::filesystem::path PathFromUtf8(std::string_view utf8) { return internal::PathOf(utf8); }

}  // namespace orvane::platform
