// Installing through a front-end. installFlow drives the installer with the
// install window's handlers, hands each report to the front-end's thread and runs
// the finishing steps; RunInstall takes it from the folder check to the end. The
// flow asks the core only for what InstallHost offers, and shows everything through
// the front-end the command chose.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "errors/error.h"
#include "updater/frontend/frontend.h"
#include "updater/setup/installer.h"
#include "updater/setup/multiverse.h"
#include "updater/updaterconfig/config.h"

namespace orvane::native {

// What an install needs of the core. Called on the front-end's thread.
class InstallHost {
 public:
  virtual ~InstallHost() = default;
  [[nodiscard]] virtual const updaterconfig::Config& config() const = 0;
  [[nodiscard]] virtual const std::string& baseDir() const = 0;
  virtual void setBaseDir(std::string dir) = 0;
  // A version-folder manager over the base folder.
  [[nodiscard]] virtual Result<std::unique_ptr<setup::Multiverse>> newMultiverse() const = 0;
  // Registers the current version with the shell (the updater's copy, the
  // uninstall entry, the shortcuts).
  [[nodiscard]] virtual Result<> doPostInstall(setup::Multiverse& mv, bool onlyIfExists) = 0;
  // Ends the application's old instances; failures are logged.
  virtual void killAllPrevious() const = 0;
  // Promotes a ready version when it can and starts the current one.
  [[nodiscard]] virtual Result<> tryLaunchCurrent(setup::Multiverse& mv) = 0;
};

// Whether a file can be created in `dir`, found by experiment: the folder is made
// with its parents, and a small file is written there and removed again.
[[nodiscard]] bool isWritableInstallDir(const std::filesystem::path& dir);

// The install handlers of every front-end. Built and used on the front-end's
// thread; the installer's tasks only post work to it. Work still queued when the
// flow is gone does nothing.
class installFlow {
 public:
  installFlow(InstallHost& host, frontend::FrontEnd& ui);
  ~installFlow();
  installFlow(const installFlow&) = delete;
  installFlow& operator=(const installFlow&) = delete;

  // Creates the installer and starts its warm-up.
  [[nodiscard]] Result<> Start();
  // The check before "Install now": false, with the reason shown to the user, when
  // `installDir` is empty, not absolute or not writable.
  [[nodiscard]] bool ensureWritable(const std::string& installDir);
  // The "Install now" step: installs into `installDir`, which becomes the host's
  // base folder. A version-folder manager that cannot be opened fails the flow at
  // once ("Error during installation").
  void Kickoff(const std::string& installDir);

  // True once the finishing steps have run or the flow has failed.
  [[nodiscard]] bool Done() const { return finished_ || failure_.has_value(); }
  [[nodiscard]] bool Failed() const { return failure_.has_value(); }
  // Once Done: nothing, or the failure, marked for the user (frontend::ForUser).
  [[nodiscard]] Result<> Outcome() const;

 private:
  // Runs `work` on the front-end's thread unless the flow is done or gone by then.
  void post(std::function<void()> work);
  void fail(Error err);
  // Handler work, on the front-end's thread.
  void onError(const Error& err);
  void onFinish(const setup::InstallSource& source);

  InstallHost& host_;
  frontend::FrontEnd& ui_;
  // Shared with the work posted to the front-end; false once the flow is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool finished_ = false;
  std::optional<Error> failure_;
  // Last: its tasks post work that refers to the fields above.
  std::unique_ptr<setup::Installer> installer_;
};

// Installs into the host's base folder through `ui` and runs the finishing steps
// (post-install, ending old instances, launching the application). A front-end
// that offers the install (a window) starts it on the user's "Install now", after
// the folder check, and this returns once the user closes it or the install
// fails. Otherwise the install starts at once and this returns when the finishing
// steps are done; a base folder that cannot be installed into is then shown as a
// message and returned as an error: this path offers no other folder to choose.
// Any other failure is shown as failed and returned marked for the user, whose
// report the command runner shows.
[[nodiscard]] Result<> RunInstall(InstallHost& host, frontend::FrontEnd& ui);

}  // namespace orvane::native
