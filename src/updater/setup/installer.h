// The installer: installs the latest build of the application into the base
// folder, and upgrades an installed one.
//
// Installing has two phases that meet at an unbuffered queue: the warm-up asks the
// update server for the latest build (so that a front-end can show its version
// early), and the install task takes that build, reads its signature and heals a
// version folder against it from the build's remote zip archive, which downloads
// only what is missing or damaged. Both run as background tasks and report through
// the handlers of InstallerSettings, which may be called on any of those tasks.
//
// Upgrading (upgrade.cc) runs on the caller's thread without handlers: it builds
// the latest version in the staging folder by a chain of patches or from the
// archive, whichever downloads less, checks it against the build's signature and
// queues it as ready.
//
// An Installer serves one warm-up and one install, or one upgrade. Destroying it
// stops tasks that still wait (a warm-up that nobody took, an install whose
// warm-up failed) and waits for the running ones.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors/error.h"
#include "progress/consumer.h"
#include "patchengine/signature/signature.h"
#include "proto/updater/updater.pb.h"
#include "updater/setup/multiverse.h"
#include "updater/updaterapi/client.h"

namespace orvane::setup {

struct InstallSource {
  proto::updater::BuildInfo BuildInfo;
};

using ErrorHandler = std::function<void(const Error& err)>;
using ProgressLabelHandler = std::function<void(std::string_view label)>;
using ProgressHandler = std::function<void(double fraction)>;
using FinishHandler = std::function<void(const InstallSource& source)>;
using SourceHandler = std::function<void(const InstallSource& source)>;

struct InstallerSettings {
  std::string AppID;
  std::string ChannelName;  // empty: DefaultChannel()
  std::string UpdaterServerURL;

  // How long Install waits for another process working on the installation.
  std::chrono::seconds LockWait{120};

  // Install needs the first four; WarmUp calls OnError on failure and OnSource
  // when set. All may be called from background tasks, never from the caller's.
  ErrorHandler OnError;
  ProgressLabelHandler OnProgressLabel;
  ProgressHandler OnProgress;
  FinishHandler OnFinish;
  SourceHandler OnSource;
  // Called by Install before it replaces an installed version, so that running
  // instances can be ended while their folder is still where they started.
  std::function<void()> BeforeReplacing;
};

struct UpgradeResult {
  // A new version was queued as ready, or the latest one already was.
  bool DidUpgrade = false;
};

// "<system>-<word size>": "windows", "linux", "darwin" or "unknown", then "amd64"
// on a 64-bit system and "386" otherwise (linux-amd64 here).
[[nodiscard]] std::string DefaultChannel();

// The install progress label: "<p>% done - Downloading and installing @ <rate>"
// for `fraction` of a build of `total_size` bytes, `elapsed` seconds after the
// start. The rate counts the whole build, as if all of it were transferred.
[[nodiscard]] std::string InstallProgressLabel(double fraction, std::int64_t total_size,
                                               double elapsed);

// A version names a folder (app-<version>): it must be one plain path element.
[[nodiscard]] Result<> CheckVersionName(std::string_view version);

class Installer {
 public:
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  // Starts the warm-up and returns at once. On failure it logs "Install error"
  // and calls OnError; on success it calls OnSource, then waits until the install
  // task takes the build.
  void WarmUp();
  // Starts the install task and returns at once: it waits for the warm-up's build,
  // installs it into `mv`'s base folder, then calls OnFinish or OnError.
  void Install(std::unique_ptr<Multiverse> mv);
  // Brings the installation to the latest build; runs on the caller's thread.
  [[nodiscard]] Result<UpgradeResult> Upgrade(Multiverse& mv);

  // The channel actually used.
  [[nodiscard]] const std::string& channelName() const { return channelName_; }

 private:
  friend Result<std::unique_ptr<Installer>> NewInstaller(InstallerSettings settings);

  struct localState {
    std::string appDir;
    std::string version;
  };
  struct remoteState {
    proto::updater::BuildInfo version;
    // What the latest build holds, read once before anything is downloaded.
    patchengine::signature::SignatureInfo signature;
  };
  struct patchPlan {
    proto::updater::UpgradePath path;
    std::int64_t totalSize = 0;
  };
  struct archivePlan {
    std::int64_t totalSize = 0;
  };

  // The hand-over between the warm-up and the install task: a send waits until a
  // receiver takes the value. Either side gives up when asked to stop.
  class sourceQueue {
   public:
    [[nodiscard]] bool Send(InstallSource source, std::stop_token stop);
    [[nodiscard]] std::optional<InstallSource> Receive(std::stop_token stop);

   private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::optional<InstallSource> slot_;
  };

  Installer(InstallerSettings settings, std::string channel, updaterapi::Client client);

  [[nodiscard]] Result<> warmUp(std::stop_token stop);
  [[nodiscard]] Result<proto::updater::BuildInfo> getBuildInfo() const;
  [[nodiscard]] Result<> doInstall(std::stop_token stop, Multiverse& mv,
                                   const proto::updater::BuildInfo& build);

  [[nodiscard]] Result<> applyPatches(Multiverse& mv, const localState& local,
                                      const patchPlan& plan, const remoteState& remote);
  [[nodiscard]] Result<> applyArchive(Multiverse& mv, const remoteState& remote);
  [[nodiscard]] Result<> checkRoom(Multiverse& mv, std::string_view version,
                                   std::int64_t need) const;
  [[nodiscard]] Result<proto::updater::BuildInfo> buildInfoFor(const std::string& version,
                                                               const remoteState& remote) const;

  InstallerSettings settings_;
  sourceQueue sourceChan_;
  std::string channelName_;
  progress::Consumer consumer_;  // logs "[<level>] <message>"
  updaterapi::Client client_;
  // Last: stopped and joined before anything they use goes.
  std::vector<std::jthread> tasks_;
};

// Builds the installer and its update server client (connections dialled within
// 30 s, dropped after 60 s without traffic, proxies from the environment). A
// server URL that does not parse is an error.
[[nodiscard]] Result<std::unique_ptr<Installer>> NewInstaller(InstallerSettings settings);

}  // namespace orvane::setup
