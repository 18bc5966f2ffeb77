// The window toolkit, started once per process on the thread that runs the
// windows, and what the install window and the error dialog share.
#pragma once

#include <wx/toplevel.h>

#include <string>

namespace orvane::frontend::window {

// Starts the toolkit on first use and tells whether it runs: false when no display
// can be opened. The toolkit's own messages go to the log at debug level, never to
// a message box of their own. Call on one thread only, the windows' thread.
[[nodiscard]] bool StartToolkit();

// Centres `window` on the work area of the primary monitor, leaving its size:
// x = left + (width − w) / 2 and y = top + (height − caption − h) / 2.
void CenterWindow(wxTopLevelWindow& window);

// Opens `url` with the desktop's URL handler (xdg-open) and returns at once; a
// failure is logged.
void OpenURL(const std::string& url);

}  // namespace orvane::frontend::window
