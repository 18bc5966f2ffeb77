// The core's implementation; internal to this package and its tests.
#pragma once

#include <vector>

#include "updater/native/core.h"
#include "updater/native/desktop_integration.h"
#include "updater/native/install_flow.h"

namespace orvane::native {

class nativeCore final : public Core, public InstallHost {
 public:
  nativeCore(updaterconfig::Config config, Folders folders)
      : config_(std::move(config)), folders_(std::move(folders)) {}

  Result<> Install(frontend::FrontEnd& ui) override;
  Result<> Launch() override;
  Result<> Uninstall() override;
  Result<> Upgrade(WhenBusy busy) override;

  // Promotes a ready version when it can and starts the current one; an
  // application that cannot be started is an error marked for the user.
  [[nodiscard]] Result<> tryLaunchCurrent(setup::Multiverse& mv) override;

  [[nodiscard]] const std::string& baseDir() const override { return baseDir_; }
  void setBaseDir(std::string dir) override { baseDir_ = std::move(dir); }
  [[nodiscard]] const Folders& folders() const { return folders_; }
  [[nodiscard]] const updaterconfig::Config& config() const override { return config_; }
  [[nodiscard]] Result<std::unique_ptr<setup::Multiverse>> newMultiverse() const override;

  // Registers the current version of `mv` with the shell: the updater's copy, the
  // uninstall entry, "app.ico", the tile manifest and the shortcuts. With
  // `onlyIfExists` (after an upgrade) only shortcuts that exist are rewritten. A copy
  // that fails is returned at once, marked for the user; a failed manifest is
  // returned before any shortcut is touched; other failures are logged.
  [[nodiscard]] Result<> doPostInstall(setup::Multiverse& mv, bool onlyIfExists) override;
  // Desktop, start menu, taskbar pin, in this order.
  [[nodiscard]] std::vector<shortcutSpec> shortcutSpecs() const;
  [[nodiscard]] std::string visualElementsManifestPath() const;
  [[nodiscard]] Result<> writeVisualElementsManifest() const;

  // Ends every running instance of the application started from a version folder
  // of the base folder (never this process). Failures are logged.
  void killAllPrevious() const override;

 private:
  [[nodiscard]] std::string exeName() const;
  // Waits up to the configured time, with a log line every few seconds.
  [[nodiscard]] setup::LockWait lockWait() const;
  // Removes the base folder's entries the installer makes, keeping any other; a
  // base folder that cannot be read is the only error.
  [[nodiscard]] Result<> sweepBaseFolder() const;
  // Takes the updater's copy out of the base folder, so that the folder can go.
  [[nodiscard]] Result<> moveUpdaterAside() const;

  updaterconfig::Config config_;
  Folders folders_;
  std::string baseDir_;
};

}  // namespace orvane::native
