#include <windows.h>

#include <algorithm>
#include <bit>
#include <cstdint>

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

int UsableProcessors() {
  DWORD_PTR process = 0, system = 0;
  if (::GetProcessAffinityMask(::GetCurrentProcess(), &process, &system) && process != 0) {
    return std::popcount(static_cast<std::uint64_t>(process));
  }
  // A process spread over several processor groups has no single mask.
  return std::max<int>(1, static_cast<int>(::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS)));
}

}  // namespace orvane::platform
