// How the error type captures and resolves call stacks; one implementation per
// system (backward-cpp in error.cc, the system's walker in stack_win32.cc).
// Private to src/errors.
#pragma once

#include <cstddef>
#include <vector>

#include "errors/error.h"

namespace orvane::internal {

// Up to `max` return addresses of the caller's stack, the innermost `skip` frames
// of the caller left out.
[[nodiscard]] std::vector<void*> CaptureStackAddresses(std::size_t skip, std::size_t max);

// One frame per address, in order; names and places empty where unknown.
[[nodiscard]] std::vector<StackFrame> ResolveStackAddresses(const std::vector<void*>& stack);

}  // namespace orvane::internal
