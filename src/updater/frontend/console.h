// The front-end used while no window can be shown: everything goes to standard
// error. An install shows the version found, then a progress bar with its label,
// redrawn on one line when standard error is a terminal and as plain lines
// otherwise (one per whole percent, and each label that comes without progress).
// Messages are "<title>: <text>" lines; the error report is its text followed by
// the support address.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "updater/frontend/frontend.h"
#include "updater/frontend/work_queue.h"

namespace orvane::frontend {

class ConsoleFrontEnd final : public FrontEnd {
 public:
  // `appName` names the application in what is shown; `terminal` chooses the
  // redrawn bar (platform::StderrIsTerminal()).
  ConsoleFrontEnd(std::string appName, bool terminal)
      : appName_(std::move(appName)), terminal_(terminal) {}

  void ShowWelcome() override;
  void ShowSource(const setup::InstallSource& source) override;
  void ShowProgressLabel(std::string_view label) override;
  void ShowProgress(double fraction) override;
  void ShowInstalled(const setup::InstallSource& source) override;
  void ShowFailed(const Error& err) override;
  void ShowMessage(std::string_view title, std::string_view text) override;
  [[nodiscard]] Result<> ShowErrorReport(const ErrorReport& report) override;
  void Post(std::function<void()> work) override;
  void Run(const std::function<bool()>& done) override;

 private:
  [[nodiscard]] std::string line() const;  // "[####      ] <label>"
  void draw();
  void endLine();  // the bar's line is finished (terminal only)
  void flushLabel();

  std::string appName_;
  bool terminal_;
  std::string label_;
  double fraction_ = 0;
  bool drawn_ = false;         // terminal: a bar line is open
  bool labelPending_ = false;  // plain: a label not printed yet
  bool progressSinceLabel_ = false;
  int printedPercent_ = -1;

  // The loop's queue; the only state other threads touch.
  WorkQueue loop_;
};

}  // namespace orvane::frontend
