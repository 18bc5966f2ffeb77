#include <windows.h>

#include "platform/console.h"
#include "platform/os_error.h"
#include "platform/util_win32.h"

namespace orvane::platform {

Result<> WriteStderr(std::string_view bytes) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  // A program without a console (or started with no standard error) has nowhere
  // to write: that is no failure of the write.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
  // A console shows UTF-16 as it is, whatever its code page; pipes and files get
  // the bytes.
  if (DWORD mode = 0; ::GetConsoleMode(h, &mode)) {
    std::wstring text = internal::Wide(bytes);
    std::wstring_view rest = text;
    while (!rest.empty()) {
      const DWORD want = rest.size() > 0x4000 ? 0x4000 : static_cast<DWORD>(rest.size());
      DWORD put = 0;
      if (!::WriteConsoleW(h, rest.data(), want, &put, nullptr)) {
        return Fail(LastOsError("write", "standard error"));
      }
      if (put == 0) return Fail(OsError("write", "standard error", ERROR_WRITE_FAULT));
      rest.remove_prefix(put);
    }
    return {};
  }
  while (!bytes.empty()) {
    const DWORD want = bytes.size() > 0x10000 ? 0x10000 : static_cast<DWORD>(bytes.size());
    DWORD put = 0;
    if (!::WriteFile(h, bytes.data(), want, &put, nullptr)) {
      return Fail(LastOsError("write", "standard error"));
    }
    if (put == 0) return Fail(OsError("write", "standard error", ERROR_WRITE_FAULT));
    bytes.remove_prefix(put);
  }
  return {};
}

bool StderrIsTerminal() {
  DWORD mode = 0;
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

}  // namespace orvane::platform
