#include "platform/host.h"

#include <pthread.h>
#include <sched.h>

#include <thread>

#include "gtest/gtest.h"

namespace orvane::platform {
namespace {

// A publisher held to some processors (taskset, a container) must not start a
// thread for every processor of the machine.
TEST(Host, UsableProcessorsFollowTheAffinity) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(UsableProcessors(), CPU_COUNT(&all));

  int cpu = 0;
  while (!CPU_ISSET(cpu, &all)) ++cpu;
  int held = 0;
  std::thread pinned([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::pthread_setaffinity_np(::pthread_self(), sizeof one, &one) == 0)
      held = UsableProcessors();
  });
  pinned.join();
  EXPECT_EQ(held, 1);
}

}  // namespace
}  // namespace orvane::platform
