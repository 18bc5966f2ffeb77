#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "platform/host.h"

namespace orvane::platform {

std::string HostName() {
  // A name longer than the buffer may come back cut and unterminated; the last
  // byte stays zero.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

int UsableProcessors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // More processors than the set holds: the machine's count.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace orvane::platform
