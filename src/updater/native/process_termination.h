// Ending running instances of the application, recognised by the full path of the
// file they were started from.
#pragma once

#include <string>
#include <vector>

#include "errors/error.h"

namespace orvane::native {

// Ends every running process whose executable path is one of `paths`, matched byte
// for byte (a path reached through symbolic links also matches its resolved form,
// the only form Linux reports). This process is never ended. Processes that may not
// be inspected (another user's, the system's) or that end before they are looked at
// are passed over silently; other failures are logged, and so is a match that ended
// before it could be ended ("PID %d vanished"). Fails only when the processes cannot
// be listed, and then ends nothing. Does not wait for the ended processes to exit.
[[nodiscard]] Result<> KillAll(const std::vector<std::string>& paths);

}  // namespace orvane::native
