// Facts about the machine the program runs on.
#pragma once

#include <string>

namespace orvane::platform {

// The machine's network name; empty when the system cannot say.
[[nodiscard]] std::string HostName();

// How many processors this process may run on (its affinity, which a container or
// `taskset` narrows), at least 1.
[[nodiscard]] int UsableProcessors();

}  // namespace orvane::platform
