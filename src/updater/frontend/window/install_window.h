// The install window: the installer image over the welcome panel ("Install now")
// or, once the install begins, the progress panel. Built from kMainWindow and the
// declarations below it (declarations.h); used on the windows' thread only.
#pragma once

#include <wx/frame.h>
#include <wx/gauge.h>
#include <wx/panel.h>
#include <wx/stattext.h>

#include <functional>
#include <string>
#include <string_view>

#include "updater/updaterconfig/config.h"

namespace orvane::frontend::window {

class InstallWindow final : public wxFrame {
 public:
  // Builds the window, hidden and centred, with its icon and installer image
  // (either may be missing: that is logged and the window goes on without).
  explicit InstallWindow(const updaterconfig::Config& config);

  // "Install now" was clicked.
  std::function<void()> onInstallNow;
  // The user asked to close the window; the window stays until the owner destroys it.
  std::function<void()> onClose;

  // The title gains the version of the build found.
  void ShowVersion(std::string_view version);
  void ShowProgressPanel();
  void SetProgressLabel(std::string_view text);
  // 0 to 1; the bar shows its range times the fraction, truncated.
  void SetProgress(double fraction);

 private:
  std::string baseTitle_;
  wxPanel* options_ = nullptr;
  wxPanel* progress_ = nullptr;
  wxGauge* bar_ = nullptr;
  wxStaticText* label_ = nullptr;
};

}  // namespace orvane::frontend::window
