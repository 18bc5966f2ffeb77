// The local wall-clock time, as the user's time zone settings give it.
#pragma once

#include <chrono>
#include <string>

namespace orvane::platform {

struct LocalTime {
  int year = 0;    // e.g. 2024
  int month = 0;   // 1 to 12
  int day = 0;     // 1 to 31
  int hour = 0;    // 0 to 23
  int minute = 0;  // 0 to 59
  int second = 0;  // 0 to 60 (a leap second)
  long nanosecond = 0;
  long utc_offset_seconds = 0;  // east of UTC is positive
  std::string zone;             // the zone's abbreviation ("CET"), empty when unknown
};

// `time` in the local time zone.
[[nodiscard]] LocalTime ToLocalTime(std::chrono::system_clock::time_point time);

}  // namespace orvane::platform
