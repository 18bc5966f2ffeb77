// Stopping a long-running command from outside: Ctrl+C or a polite kill (SIGINT
// and SIGTERM on POSIX). Instead of ending the process on the spot, they are
// delivered to one waiting thread, which can shut down in order.
#pragma once

#include "errors/error.h"

namespace orvane::platform {

// Holds the stop signals back, for the rest of the process, from the calling
// thread and from every thread it starts afterwards: call it before starting any.
[[nodiscard]] Result<> HoldStopSignals();

// Waits until a stop signal arrives; from the thread that called HoldStopSignals.
[[nodiscard]] Result<> WaitForStopSignal();

}  // namespace orvane::platform
