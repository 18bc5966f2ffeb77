// Reading what platform_win32_probe wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvane::platform::testing {

struct ProbeReport {
  std::vector<std::string> args;
  std::string cwd;
  bool null_streams = false;
  bool complete = false;
};

inline ProbeReport ParseProbeReport(std::string_view text) {
  ProbeReport r;
  while (!text.empty()) {
    if (text.starts_with("arg ")) {
      text.remove_prefix(4);
      const std::size_t space = text.find(' ');
      if (space == std::string_view::npos) return r;
      const std::size_t n = std::stoul(std::string(text.substr(0, space)));
      text.remove_prefix(space + 1);
      if (text.size() < n + 1) return r;
      r.args.emplace_back(text.substr(0, n));
      text.remove_prefix(n + 1);
      continue;
    }
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.starts_with("cwd ")) {
      r.cwd = line.substr(4);
    } else if (line.starts_with("null-streams ")) {
      r.null_streams = line.substr(13) == "1";
      r.complete = true;
    }
  }
  return r;
}

}  // namespace orvane::platform::testing
