// The window front-end: the install window and the error dialog, real windows of
// the desktop. This header is all the rest of the program sees of it; the window
// toolkit stays inside this folder.
#pragma once

#include <memory>

#include "updater/frontend/frontend.h"
#include "updater/updaterconfig/config.h"

namespace orvane::frontend::window {

// A front-end showing windows. The toolkit starts with the first thing shown, on
// the thread that shows it (the command's own), so that a command showing nothing
// never starts it; when it cannot start (no display can be opened) `console`
// shows everything instead, exactly as it would alone. The window offers the
// install ("Install now") and stays open once it is done, until the user closes it.
[[nodiscard]] std::unique_ptr<FrontEnd> NewWindowFrontEnd(updaterconfig::Config config,
                                                          std::unique_ptr<FrontEnd> console);

}  // namespace orvane::frontend::window
