// Checks a desktop entry with desktop-file-validate (desktop-file-utils) when it is
// installed; its warnings are allowed, its errors are not.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace orvane::platform::probe {

// The full path of `name` in PATH, or nullopt.
inline std::optional<std::filesystem::path> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (std::size_t start = 0; start <= dirs.size();) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::filesystem::path candidate = std::filesystem::path(dirs.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

inline void ExpectValidDesktopEntry(const std::filesystem::path& file) {
  static const std::optional<std::filesystem::path> tool = FindProgram("desktop-file-validate");
  if (!tool) {
    std::cerr << "desktop-file-validate is not installed: " << file << " not validated\n";
    return;
  }
  auto r = ::orvane::testing::RunProcess({tool->string(), file.string()});
  EXPECT_EQ(r.exit_code, 0) << file << ":\n" << r.out << r.err;
  EXPECT_EQ((r.out + r.err).find("error:"), std::string::npos) << file << ":\n" << r.out << r.err;
}

}  // namespace orvane::platform::probe
