// The seam between the commands and what the user sees. A front-end shows an
// install as it goes, the messages the user must acknowledge and the report of an
// error a command cannot recover from, and it owns the loop all of that runs on.
// The command layer chooses one per command: the window front-end (window/window.h)
// on a desktop, the console (console.h) while no window can be shown.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "updater/setup/installer.h"

namespace orvane::frontend {

// The report shown when a command cannot recover.
struct ErrorReport {
  std::string title;        // "Something went wrong"
  std::string text;         // line breaks as "\r\n", as the native text box wants them
  std::string support_url;  // "https://<support host>/support/"
};

// One front-end serves one command. Post may be called from any thread; every
// other call is made on the front-end's thread (the one that calls Run, the
// command's own), one at a time.
class FrontEnd {
 public:
  virtual ~FrontEnd() = default;

  // The install begins: a window opens on its welcome page.
  virtual void ShowWelcome() = 0;
  // The warm-up found the build that will be installed.
  virtual void ShowSource(const setup::InstallSource& source) = 0;
  virtual void ShowProgressLabel(std::string_view label) = 0;
  // 0 to 1.
  virtual void ShowProgress(double fraction) = 0;
  // The build is installed; the finishing steps come next.
  virtual void ShowInstalled(const setup::InstallSource& source) = 0;
  // The install failed; the error report follows once the command has returned.
  virtual void ShowFailed(const Error& err) = 0;

  // A message the user must acknowledge (a message box); returns once they have.
  virtual void ShowMessage(std::string_view title, std::string_view text) = 0;
  // Shows the report and returns when the user has dismissed it; an error when it
  // could not be shown.
  [[nodiscard]] virtual Result<> ShowErrorReport(const ErrorReport& report) = 0;

  // Offers the user to start the install. A front-end that does (a window's
  // "Install now") keeps `installNow`, runs it on its thread for each click and
  // shows the install's progress once it answers true (false: the user may try
  // again); it stays open once the install is done, and its Run also returns when
  // the user closes it. An empty `installNow` withdraws the offer. Returns false
  // when the front-end offers nothing (the console): the caller starts the install.
  [[nodiscard]] virtual bool OfferInstall(std::function<bool()> installNow) {
    (void)installNow;
    return false;
  }

  // Queues `work` to run on the front-end's thread after the work queued before it,
  // and returns at once.
  virtual void Post(std::function<void()> work) = 0;
  // Runs queued work on this thread until `done` answers true; `done` is asked
  // before each piece of work, so work queued after it stays queued.
  virtual void Run(const std::function<bool()>& done) = 0;
};

}  // namespace orvane::frontend
