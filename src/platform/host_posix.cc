#include <unistd.h>

#include "platform/host.h"

namespace orvane::platform {

std::string HostName() {
  // A name longer than the buffer may come back cut and unterminated; the last
  // byte stays zero.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace orvane::platform
