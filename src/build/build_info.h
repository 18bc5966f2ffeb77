// Build information compiled into the executable, with the fallbacks used when a
// build sets none.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace orvane::build {

// The source revision; "SNAPSHOT" when the build sets none.
[[nodiscard]] std::string_view Revision();
// When the build was made, RFC 3339; the zero time when the build sets none.
[[nodiscard]] std::string_view BuildTime();
// "development" for exactly "SNAPSHOT", otherwise "production".
[[nodiscard]] std::string_view ReleaseEnvironment(std::string_view revision);

// A point in time with nanoseconds, over the years 1 to 9999 (a nanosecond
// count alone cannot reach year 1).
struct Time {
  std::chrono::sys_seconds seconds;
  std::int32_t nanos = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// Parses RFC 3339 text with seconds precision or finer and a zone of "Z" or ±hh:mm.
[[nodiscard]] Result<Time> ParseRFC3339(std::string_view text);

}  // namespace orvane::build
