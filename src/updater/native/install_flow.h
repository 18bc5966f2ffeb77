// Installing without a window. An install front-end shows what the installer
// reports and runs the finishing steps; the parts that every front-end shares
// live in installFlow, which drives the installer with the install window's
// handlers and hands each report to the front-end's own thread. The console
// front-end below is the one used when no window can be shown: it runs the same
// handlers and shows their reports in a terminal.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "updater/setup/installer.h"

namespace orvane::native {

class nativeCore;

// What a front-end shows of an install. Called on the front-end's own thread, one
// call at a time, never from the installer's tasks.
class InstallView {
 public:
  virtual ~InstallView() = default;
  // The warm-up found the build that will be installed.
  virtual void ShowSource(const setup::InstallSource& source) = 0;
  virtual void ShowProgressLabel(std::string_view label) = 0;
  // 0 to 1.
  virtual void ShowProgress(double fraction) = 0;
  // The build is installed; the finishing steps come next.
  virtual void ShowInstalled(const setup::InstallSource& source) = 0;
  // The install failed; the error dialog comes next and ends the process.
  virtual void ShowFailed(const Error& err) = 0;
  // A message the user must acknowledge (a message box in a window).
  virtual void ShowMessage(std::string_view title, std::string_view text) = 0;
};

// Whether a file can be created in `dir`, found by experiment: the folder is made
// with its parents, and a small file is written there and removed again.
[[nodiscard]] bool isWritableInstallDir(const std::filesystem::path& dir);

// Runs a function on the front-end's thread (the window's message loop, the
// console's loop) and returns at once. Callable from any thread.
using PostFunc = std::function<void(std::function<void()> work)>;

// The install handlers of every front-end. Built and used on the front-end's
// thread; the installer's tasks only post work to it.
class installFlow {
 public:
  installFlow(nativeCore& core, InstallView& view, PostFunc post);
  ~installFlow();
  installFlow(const installFlow&) = delete;
  installFlow& operator=(const installFlow&) = delete;

  // Creates the installer and starts its warm-up.
  [[nodiscard]] Result<> Start();
  // The check before "Install now": false, with the reason shown to the user, when
  // `installDir` is empty, not absolute or not writable.
  [[nodiscard]] bool ensureWritable(const std::string& installDir);
  // The "Install now" step: installs into `installDir`, which becomes the core's
  // base folder. A version-folder manager that cannot be opened ends in the error
  // dialog ("Error during installation").
  void Kickoff(const std::string& installDir);
  // True once the finishing steps have run.
  [[nodiscard]] bool Finished() const { return finished_; }

 private:
  // Handler work, on the front-end's thread.
  void onError(const Error& err);
  void onFinish(const setup::InstallSource& source);

  nativeCore& core_;
  InstallView& view_;
  PostFunc post_;
  bool finished_ = false;
  // Last: its tasks post work that refers to the fields above.
  std::unique_ptr<setup::Installer> installer_;
};

// The console's "message loop": work posted from any thread runs, in order, on
// the thread that runs the loop.
class consoleLoop {
 public:
  void Post(std::function<void()> work);
  // Runs posted work until `done` answers true after one of them.
  void RunUntil(const std::function<bool()>& done);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

// Shows an install on standard error: the version found, then a progress bar with
// the label, redrawn on one line when standard error is a terminal and as plain
// lines otherwise (one per whole percent, and each label that comes without
// progress).
class consoleView final : public InstallView {
 public:
  consoleView(std::string appName, bool terminal)
      : appName_(std::move(appName)), terminal_(terminal) {}

  void ShowSource(const setup::InstallSource& source) override;
  void ShowProgressLabel(std::string_view label) override;
  void ShowProgress(double fraction) override;
  void ShowInstalled(const setup::InstallSource& source) override;
  void ShowFailed(const Error& err) override;
  void ShowMessage(std::string_view title, std::string_view text) override;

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
};

// Installs into the core's base folder from the console and runs the finishing
// steps (post-install, ending old instances, launching the application). Returns
// when they are done; an install that fails ends the process through the error
// dialog, with status 1. A base folder that cannot be installed into is reported
// and returned as an error: the console offers no other folder to choose.
[[nodiscard]] Result<> runConsoleInstall(nativeCore& core);

}  // namespace orvane::native
