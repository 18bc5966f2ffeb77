#include <windows.h>

#include "platform/local_time.h"
#include "platform/util_win32.h"

namespace orvane::platform {
namespace {

// The standard or daylight name of the zone is long ("W. Europe Standard Time"):
// its initials stand in for the abbreviation POSIX gives.
std::string Abbreviation(const wchar_t* name) {
  std::string out;
  bool start = true;
  for (const wchar_t* p = name; *p != L'\0'; ++p) {
    if (*p == L' ' || *p == L'.' || *p == L'(' || *p == L')') {
      start = true;
    } else if (start) {
      if (*p < 0x80) out += static_cast<char>(::towupper(*p));
      start = false;
    }
  }
  return out;
}

}  // namespace

LocalTime ToLocalTime(std::chrono::system_clock::time_point time) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(time);
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;
  const std::int64_t ticks = secs.time_since_epoch().count() * 10000000LL + kTicksFrom1601To1970;
  FILETIME utc{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc_st{};
  SYSTEMTIME local{};
  ::FileTimeToSystemTime(&utc, &utc_st);
  // The plain conversion: its Ex form, with the zone's rules of past years, is
  // missing from some systems (Wine 8).
  TIME_ZONE_INFORMATION zone{};
  const DWORD which = ::GetTimeZoneInformation(&zone);
  if (!::SystemTimeToTzSpecificLocalTime(which == TIME_ZONE_ID_INVALID ? nullptr : &zone, &utc_st,
                                         &local)) {
    local = utc_st;
  }

  // The offset is what the conversion applied, daylight saving included.
  FILETIME local_ft{};
  ::SystemTimeToFileTime(&local, &local_ft);
  const std::int64_t local_ticks =
      (static_cast<std::int64_t>(local_ft.dwHighDateTime) << 32) | local_ft.dwLowDateTime;
  const long offset = static_cast<long>((local_ticks - ticks) / 10000000LL);

  // Which name fits the moment: daylight when the offset differs from standard time.
  const long standard_offset = -(zone.Bias + zone.StandardBias) * 60L;
  std::string abbreviation;
  if (which != TIME_ZONE_ID_INVALID) {
    abbreviation = Abbreviation(offset == standard_offset ? zone.StandardName : zone.DaylightName);
  }
  return {
      .year = local.wYear,
      .month = local.wMonth,
      .day = local.wDay,
      .hour = local.wHour,
      .minute = local.wMinute,
      .second = local.wSecond,
      .nanosecond = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(time - secs).count()),
      .utc_offset_seconds = offset,
      .zone = abbreviation,
  };
}

}  // namespace orvane::platform
