// Reading the start probe's report (start_probe.cc) from a FIFO.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <string>

namespace orvane::platform::probe {

// Reads everything one writer puts into a FIFO, until it closes its end. `read_fd`
// was opened without blocking before the writer started; until a writer comes, poll
// reports nothing.
inline std::string ReadFifo(int read_fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    pollfd p{read_fd, POLLIN, 0};
    // Only a guard against a lost writer; the writer normally answers at once.
    int ready = ::poll(&p, 1, 60000);
    if (ready <= 0) {
      ADD_FAILURE() << "the started program did not report";
      return text;
    }
    ssize_t n = ::read(read_fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return text;  // poll saw a writer come and go
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      ADD_FAILURE() << "read: " << std::strerror(errno);
      return text;
    }
  }
}

inline std::multimap<std::string, std::string> ParseReport(const std::string& text) {
  std::multimap<std::string, std::string> report;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) report.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return report;
}

}  // namespace orvane::platform::probe
