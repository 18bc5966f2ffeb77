#include "updater/frontend/window/toolkit.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/settings.h>

#include <cstdlib>
#include <string_view>

#include "log/log.h"
#include "platform/desktop.h"

namespace orvane::frontend::window {
namespace {

class ToolkitApp final : public wxApp {
 public:
  // The command line is ours, not the toolkit's.
  bool OnInit() override { return true; }
};

class ToolkitLog final : public wxLog {
 protected:
  void DoLogTextAtLevel(wxLogLevel /*level*/, const wxString& msg) override {
    log::Debugf("Window toolkit: {}", msg.utf8_string());
  }
};

// A failed check inside the toolkit is logged: a shipped program neither stops at
// a debugger trap nor asks the user about it.
void LogToolkitAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                      const wxString& msg) {
  log::Debugf("Window toolkit check failed at {}:{} in {}: {} {}", file.utf8_string(), line,
              func.utf8_string(), cond.utf8_string(), msg.utf8_string());
}

}  // namespace

bool StartToolkit() {
  static const bool started = [] {
    wxSetAssertHandler(LogToolkitAssert);
    delete wxLog::SetActiveTarget(new ToolkitLog);
    wxApp::SetInstance(new ToolkitApp);
    static int argc = 1;
    static char name[] = "orvane-updater";
    static char* argv[] = {name, nullptr};
    if (!wxEntryStart(argc, argv) || !wxTheApp->CallOnInit()) {
      log::Debugf("The window toolkit could not start");
      return false;
    }
    // The front-end runs its own loops and decides when the windows go.
    wxTheApp->SetExitOnFrameDelete(false);
    wxImage::AddHandler(new wxPNGHandler);
    wxImage::AddHandler(new wxICOHandler);
    return true;
  }();
  return started;
}

void CenterWindow(wxTopLevelWindow& window) {
  const wxDisplay primary;
  const wxRect area = primary.GetClientArea();
  if (area.IsEmpty()) return;  // no monitor information: leave the window where it is
  int caption = wxSystemSettings::GetMetric(wxSYS_CAPTION_Y, &window);
  if (caption < 0) caption = 0;  // the toolkit does not know (no window manager)
  const wxSize size = window.GetSize();
  const int x = area.x + (area.width - size.x) / 2;
  const int y = area.y + (area.height - caption - size.y) / 2;
  window.SetSize(x, y, size.x, size.y);
}

void OpenURL(const std::string& url) {
  if (auto opened = platform::OpenUrl(url); !opened) {
    log::WithError(opened.error()).Infof("Could not open ({})", url);
  }
}

}  // namespace orvane::frontend::window
