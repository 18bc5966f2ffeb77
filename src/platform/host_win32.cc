/*
 * Gets the DNS host name, else the NetBIOS name, as UTF-8; `size` is reset between the calls
 * because a failed one may overwrite it.
 */
#include <windows.h>

#include "platform/host.h"
#include "platform/util_win32.h"

namespace orvane::platform {

std::string HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 256] = {};
  DWORD size = static_cast<DWORD>(std::size(name));
  if (!::GetComputerNameExW(ComputerNameDnsHostname, name, &size)) {
    size = static_cast<DWORD>(std::size(name));
    if (!::GetComputerNameW(name, &size)) return {};
  }
  return internal::Utf8(std::wstring_view(name, size));
}

}  // namespace orvane::platform
