// Text helpers for messages.
#pragma once

#include <string>
#include <string_view>

namespace orvane::text {

// A double-quoted, escaped form of `s` (the %q of log and error messages): \" \\ and
// the usual control escapes, other control characters and invalid UTF-8 bytes as \xNN,
// printable UTF-8 kept as it is.
[[nodiscard]] std::string Quote(std::string_view s);

}  // namespace orvane::text
