// Time spans as text: "1h30m", "300ms", "1.5h", "-2s", "1us" (or "µs").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace orvane::common {

// Parses a signed sequence of decimal numbers, each with an optional fraction and a
// unit suffix (ns, us, µs, μs, ms, s, m, h); "0" needs no unit. Spans beyond the
// range of 64-bit nanoseconds are refused.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// The shortest form that ParseDuration reads back: "1h30m0s", "300ms", "1.5µs", "0s".
[[nodiscard]] std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace orvane::common
