// Stacks on Windows: return addresses from the system's walker, which follows the
// unwind tables of x64 code (frame pointers or not). Frames are shown as addresses
// only, as a self-contained build shows them: the executable's separate debug
// information turns them into places.
#include <windows.h>

#include <algorithm>

#include "errors/stack.h"

namespace orvane::internal {

__attribute__((noinline)) std::vector<void*> CaptureStackAddresses(std::size_t skip,
                                                                   std::size_t max) {
  // The system counts in 16-bit numbers, and this function's own frame is one more.
  constexpr std::size_t kLimit = 0xFFFF;
  std::vector<void*> out(max < kLimit ? max : kLimit);
  const DWORD to_skip = static_cast<DWORD>(skip + 1 < kLimit ? skip + 1 : kLimit);
  const USHORT got =
      ::RtlCaptureStackBackTrace(to_skip, static_cast<DWORD>(out.size()), out.data(), nullptr);
  out.resize(got);
  // The thread's first frame has no return address; what a walk finds beyond it
  // (Wine's does) is not the program's.
  if (auto end = std::find(out.begin(), out.end(), nullptr); end != out.end()) {
    out.erase(end, out.end());
  }
  return out;
}

std::vector<StackFrame> ResolveStackAddresses(const std::vector<void*>& stack) {
  std::vector<StackFrame> frames(stack.size());
  for (std::size_t i = 0; i < stack.size(); ++i) frames[i].address = stack[i];
  return frames;
}

}  // namespace orvane::internal
