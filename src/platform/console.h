// The process's standard error stream, written without the C library's buffers so
// that lines from several threads and from a crashing process are not lost.
#pragma once

#include <string_view>

#include "errors/error.h"

namespace orvane::platform {

// Writes all of `bytes` to standard error.
[[nodiscard]] Result<> WriteStderr(std::string_view bytes);

// True when standard error is a terminal (progress bars redraw in place).
[[nodiscard]] bool StderrIsTerminal();

}  // namespace orvane::platform
