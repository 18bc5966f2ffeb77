/*
 * Sends bytes straight to the descriptor in a loop, because a write may take only part of them or
 * be interrupted; empty input succeeds without a call.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.h"
#include "platform/os_error.h"

namespace orvane::platform {

Result<> WriteStderr(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(LastOsError("write", "/dev/stderr"));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

bool StderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace orvane::platform
