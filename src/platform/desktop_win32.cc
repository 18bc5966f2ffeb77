#include <windows.h>
#include <shellapi.h>

#include "platform/desktop.h"
#include "platform/util_win32.h"

namespace orvane::platform {

bool HasDesktop() {
  HWINSTA station = GetProcessWindowStation();
  USEROBJECTFLAGS flags{};
  if (station == nullptr ||
      !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr) ||
      (flags.dwFlags & WSF_VISIBLE) == 0) {
    return false;
  }
  // A visible station whose desktop has no display driver behind it (Wine without
  // an X display) refuses windows: try one, never shown.
  HWND probe =
      CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

Result<> OpenUrl(const std::string& url) {
  const std::wstring wide = internal::Wide(url);
  // Values above 32 mean success; the rest are the old error codes.
  auto code = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (code <= 32) return Fail(Errorf("the shell could not open it (code {})", code));
  return {};
}

}  // namespace orvane::platform
