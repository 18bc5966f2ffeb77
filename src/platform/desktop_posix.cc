#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/process.h"

namespace orvane::platform {
namespace {

// The first `name` on PATH, as a shell would find it.
std::filesystem::path FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (Stat(candidate)) return candidate;
  }
  return {};
}

}  // namespace

bool HasDesktop() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

Result<> OpenUrl(const std::string& url) {
  const auto opener = FindOnPath("xdg-open");
  if (opener.empty()) return Fail(Errorf(ErrorKind::kNotFound, "no xdg-open"));
  auto started = StartDetached({.executable = opener, .args = {url}});
  if (!started) return Fail(started.error());
  (void)started->Release();
  return {};
}

}  // namespace orvane::platform
