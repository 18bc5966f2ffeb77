// The core's implementation; internal to this package and its tests.
#pragma once

#include "updater/native/core.h"

namespace orvane::native {

class nativeCore final : public Core {
 public:
  nativeCore(updaterconfig::Config config, Folders folders)
      : config_(std::move(config)), folders_(std::move(folders)) {}

  [[noreturn]] void ErrorDialog(const std::optional<Error>& err) override;
  Result<> Install() override;
  Result<> Launch() override;
  Result<> Uninstall() override;
  Result<> Upgrade() override;

  // Promotes a ready version when it can and starts the current one.
  [[nodiscard]] Result<> tryLaunchCurrent(setup::Multiverse& mv);

  [[nodiscard]] const std::string& baseDir() const { return baseDir_; }
  void setBaseDir(std::string dir) { baseDir_ = std::move(dir); }
  [[nodiscard]] const Folders& folders() const { return folders_; }
  [[nodiscard]] const updaterconfig::Config& config() const { return config_; }

 private:
  [[nodiscard]] Result<std::unique_ptr<setup::Multiverse>> newMultiverse() const;
  [[nodiscard]] std::string exeName() const;

  updaterconfig::Config config_;
  Folders folders_;
  std::string baseDir_;
};

}  // namespace orvane::native
