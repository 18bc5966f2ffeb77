/*
 * Splits the time into whole seconds, which localtime_r turns into calendar fields and zone data,
 * and a nanosecond remainder that no time zone affects.
 */
#include <ctime>

#include "platform/local_time.h"

namespace orvane::platform {

LocalTime ToLocalTime(std::chrono::system_clock::time_point time) {
  // Rounding down keeps the remainder from going negative before 1970: -0.25 s becomes second -1
  // plus 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(time);
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  return {
      .year = tm.tm_year + 1900,
      .month = tm.tm_mon + 1,
      .day = tm.tm_mday,
      .hour = tm.tm_hour,
      .minute = tm.tm_min,
      .second = tm.tm_sec,
      .nanosecond = static_cast<long>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(time - secs).count()),
      .utc_offset_seconds = tm.tm_gmtoff,
      .zone = tm.tm_zone != nullptr ? tm.tm_zone : "",
  };
}

}  // namespace orvane::platform
