// Errors from the operating system. Each backend has one function that turns its
// native error code (errno on POSIX, GetLastError on Windows) into the program's
// error value, keeping the call and the path as context:
//   "<op> <path>: <system text>"
// Missing files and folders are ErrorKind::kNotFound, refusals kPermission, a full
// disk kNoSpace, so callers branch on kinds, never on native codes.
#pragma once

#include <source_location>
#include <string_view>

#include "errors/error.h"

namespace orvane::platform {

// errno on POSIX, a Win32 error code on Windows.
using NativeError = unsigned long;

// The error for native code `code` from call `op` on `path` (empty: no path).
[[nodiscard]] Error OsError(std::string_view op, std::string_view path, NativeError code,
                            std::source_location where = std::source_location::current());

// Same for the calling thread's last native error (errno, GetLastError()).
[[nodiscard]] Error LastOsError(std::string_view op, std::string_view path = {},
                                std::source_location where = std::source_location::current());

}  // namespace orvane::platform
