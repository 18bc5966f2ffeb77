// Unpredictable bytes from the system's cryptographically secure source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "errors/error.h"

namespace orvane::crypto {

// Fills `out` with unpredictable bytes.
[[nodiscard]] Result<> RandomBytes(std::span<std::uint8_t> out);

// `bytes` random bytes written as 2 × `bytes` lower-case hexadecimal digits.
[[nodiscard]] Result<std::string> RandomHex(std::size_t bytes);

}  // namespace orvane::crypto
