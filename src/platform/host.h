// Facts about the machine the program runs on.
#pragma once

#include <string>

namespace orvane::platform {

// The machine's network name; empty when the system cannot say.
[[nodiscard]] std::string HostName();

}  // namespace orvane::platform
