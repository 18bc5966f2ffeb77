// Stacks are resolved from the error's own addresses, however deep the error was
// made and however shallow the place that shows it. Built twice: with file and line
// from the debug information, and with addresses and symbol names only (the form of
// the self-contained build).
#include <gtest/gtest.h>

#include "errors/error.h"

#ifndef ORVANE_STACK_SUITE
#define ORVANE_STACK_SUITE ErrorStack
#endif

namespace orvane {
namespace {

[[gnu::noinline]] Error MadeAtDepth(int depth) {
  if (depth == 0) return Error::New("deep down");
  Error e = MadeAtDepth(depth - 1);
  asm volatile("" ::: "memory");  // keeps the recursion a real call
  return e;
}

TEST(ORVANE_STACK_SUITE, AnErrorFromDeepDownIsShownWholeFromHigherUp) {
  constexpr int kDepth = 40;  // deeper than the test body, within the frames an error keeps
  Error e = MadeAtDepth(kDepth);
  auto stack = e.Stack();
  EXPECT_GE(stack.size(), static_cast<std::size_t>(kDepth));
  std::string detailed = fmt::format("{:+}", e);
  EXPECT_NE(detailed.find("deep down"), std::string::npos);
}

}  // namespace
}  // namespace orvane
