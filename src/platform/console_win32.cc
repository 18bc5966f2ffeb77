#include <windows.h>

#include "platform/console.h"
#include "platform/os_error.h"

namespace orvane::platform {

Result<> WriteStderr(std::string_view bytes) {
  HANDLE h = ::GetStdHandle(STD_ERROR_HANDLE);
  // A program without a console (or started with no standard error) has nowhere
  // to write: that is no failure of the write.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return {};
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
