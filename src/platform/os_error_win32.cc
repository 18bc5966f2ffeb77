/*
 * Turns a Win32 error code into the program's error value: KindOf picks the kind callers branch
 * on, and SystemText supplies the readable part of the message. LastOsError only fetches the
 * thread's code and goes through OsError, so both build identical messages.
 */
#include <windows.h>

#include "platform/os_error.h"
#include "platform/util_win32.h"

namespace orvane::platform {
namespace {

// Newer than the system headers of some toolchains.
constexpr DWORD kErrorDiskQuotaExceeded = 1295;

ErrorKind KindOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_DIRECTORY:  // a file where a folder was expected, as ENOTDIR
      return ErrorKind::kNotFound;
    case ERROR_ACCESS_DENIED:
    // A file held open or locked by someone else counts as a refusal too, not just missing rights.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_NETWORK_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return ErrorKind::kPermission;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
    case kErrorDiskQuotaExceeded:
      return ErrorKind::kNoSpace;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
    case ERROR_DIR_NOT_EMPTY:
      return ErrorKind::kExists;
    default:
      return ErrorKind::kGeneric;
  }
}

}  // namespace

namespace internal {

std::string SystemText(DWORD code) {
  wchar_t* buf = nullptr;
  // ALLOCATE_BUFFER makes the system allocate the text and store its address in buf, hence the
  // cast and the LocalFree below. IGNORE_INSERTS is needed because some texts hold placeholders
  // such as %1 and no arguments are passed. On failure n is 0 and the text stays empty.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  std::string text;
  if (n != 0 && buf != nullptr) text = Utf8(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  // The system ends its texts with ".\r\n"; messages here end without them.
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  // Without a text the number is shown instead: 1295 would give "system error 0x50f".
  if (text.empty()) return fmt::format("system error {:#x}", code);
  if (text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace internal

Error OsError(std::string_view op, std::string_view path, NativeError code,
              std::source_location where) {
  const auto c = static_cast<DWORD>(code);
  const std::string text = internal::SystemText(c);
  std::string message =
      path.empty() ? fmt::format("{}: {}", op, text) : fmt::format("{} {}: {}", op, path, text);
  return Error::New(std::move(message), KindOf(c), where);
}

// Call this straight after the failing call, since another system call in between may overwrite
// the thread's last error.
Error LastOsError(std::string_view op, std::string_view path, std::source_location where) {
  return OsError(op, path, static_cast<NativeError>(::GetLastError()), where);
}

}  // namespace orvane::platform
