#include "updater/frontend/window/toolkit.h"

#include <wx/app.h>
#include <wx/display.h>
#include <wx/image.h>
#include <wx/log.h>
#include <wx/settings.h>

#include <cstdlib>
#include <string_view>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/process.h"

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
    if (platform::Stat(candidate)) return candidate;
  }
  return {};
}

}  // namespace

bool StartToolkit() {
  static const bool started = [] {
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
  const auto opener = FindOnPath("xdg-open");
  if (opener.empty()) {
    log::Infof("Could not open ({}): no xdg-open", url);
    return;
  }
  auto started = platform::StartDetached({.executable = opener, .args = {url}});
  if (!started) {
    log::WithError(started.error()).Infof("Could not open ({})", url);
    return;
  }
  (void)started->Release();
}

}  // namespace orvane::frontend::window
