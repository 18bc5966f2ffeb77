// The user's desktop session: whether windows can be shown, and handing a web
// address to the user's browser.
#pragma once

#include <string>

#include "errors/error.h"

namespace orvane::platform {

// Whether this session has a desktop to show windows on. POSIX: a display is
// named (DISPLAY or WAYLAND_DISPLAY set, not empty). Windows: the process's
// window station is the visible, interactive one (not a service's) and its desktop
// takes windows.
[[nodiscard]] bool HasDesktop();

// Opens `url` with the user's default handler for it and returns once that is
// started. POSIX: xdg-open, found on PATH, started detached. Windows: the shell's
// "open" verb.
[[nodiscard]] Result<> OpenUrl(const std::string& url);

}  // namespace orvane::platform
