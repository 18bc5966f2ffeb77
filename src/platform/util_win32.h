// Shared by the Windows backend's files; not part of the layer's interface. Paths
// and text cross the Win32 boundary as UTF-16; the layer speaks UTF-8.
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "platform/fault.h"
#include "platform/file.h"

namespace orvane::platform::internal {

// Renames the open entry `entry` (opened with DELETE) to `name`, taken in the folder
// `root` (or a full native name with no root), replacing a file there: with POSIX
// semantics where the system has them, else the plain request. The native status.
[[nodiscard]] LONG RenameOpenEntry(HANDLE entry, HANDLE root, const std::wstring& name);

// UTF-8 to UTF-16; ill-formed input becomes U+FFFD.
[[nodiscard]] std::wstring Wide(std::string_view utf8);
// UTF-8 to UTF-16, or nothing when `utf8` is not well-formed UTF-8 or holds a NUL.
[[nodiscard]] std::optional<std::wstring> StrictWide(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
[[nodiscard]] std::string Utf8(std::wstring_view wide);

// The path as UTF-8 text, for messages and for callers that compare names.
[[nodiscard]] inline std::string Shown(const std::filesystem::path& path) {
  return Utf8(path.native());
}
// A path from UTF-8 text.
[[nodiscard]] inline std::filesystem::path PathOf(std::string_view utf8) {
  return std::filesystem::path(Wide(utf8));
}

// A kernel handle closed when it goes out of scope. Both "no handle" values of
// Win32 (null and INVALID_HANDLE_VALUE) count as none.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.Take()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      h_ = other.Take();
    }
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Reset(); }

  [[nodiscard]] HANDLE Get() const { return h_; }
  [[nodiscard]] bool Valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  [[nodiscard]] HANDLE Take() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void Reset() {
    if (Valid()) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The system's text for a Win32 error or HRESULT, lower-case first and without the
// closing full stop ("the system cannot find the file specified").
[[nodiscard]] std::string SystemText(DWORD code);

// One argument as the C runtime's parser (CommandLineToArgvW) reads it back: as it
// is when it holds no blank or quote and is not empty, else in quotes with the
// backslashes before a quote (and before the closing quote) doubled.
[[nodiscard]] std::wstring QuoteArgument(std::wstring_view arg);

// The Win32 error an injected fault stands for.
[[nodiscard]] DWORD InjectedError(Fault fault);
// The injected Win32 error for this call, if the fault hook names a fault.
[[nodiscard]] std::optional<DWORD> Injected(FileOp op, const std::filesystem::path& path);

// Facts about an open file or folder (opened with at least FILE_READ_ATTRIBUTES).
// A symbolic link or junction opened as itself is reported as a link.
[[nodiscard]] Result<FileInfo> InfoOfHandle(HANDLE h, const std::filesystem::path& shown);

// Opens `path` for asking facts only, following a link as the last element or not.
[[nodiscard]] UniqueHandle OpenForAttributes(const std::filesystem::path& path, bool follow);

// Renames `from` to `to` in one step (same volume), replacing a file at `to` even
// while others have it open (shared for deletion), as POSIX rename does: where
// MoveFileExW refuses an open target, the rename is retried with POSIX semantics.
// Fails as Win32 calls do: FALSE with the thread's last error set.
[[nodiscard]] bool RenameReplacing(const std::filesystem::path& from,
                                   const std::filesystem::path& to);

// Creates `folder` and its missing parents. An existing folder is fine; an existing
// non-folder is an error naming it.
[[nodiscard]] Result<> MakeFolders(const std::filesystem::path& folder);

// The user's own temporary folder (GetTempPathW: TMP, TEMP, USERPROFILE, else the
// Windows folder), without a trailing separator.
[[nodiscard]] Result<std::filesystem::path> UserTempFolder();

// A folder of this program's own in the user's temporary folder, for unnamed
// temporary files ("orvane-updater" there, made when missing).
[[nodiscard]] Result<std::filesystem::path> PrivateTempFolder();

// Random bits for unique names.
[[nodiscard]] std::uint64_t RandomBits();

// Holds a reference on COM for the calling thread while it lives (single-threaded
// apartment, or whatever the thread already has).
class ComScope {
 public:
  ComScope();
  ~ComScope();
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // The failure to initialise, if COM cannot be used on this thread.
  [[nodiscard]] std::optional<HRESULT> Failure() const { return failure_; }

 private:
  bool initialized_ = false;
  std::optional<HRESULT> failure_;
};

// The error for a failed COM call: "<op> <path>: <system text>" (HRESULTs that
// wrap Win32 errors are mapped like OsError).
[[nodiscard]] Error ComError(std::string_view op, std::string_view path, HRESULT hr);

}  // namespace orvane::platform::internal
