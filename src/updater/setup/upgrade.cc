// Upgrading an installed build: compare the installed version with the latest,
// weigh a chain of patches against the build's archive by download size, build the
// new version in the staging folder, check it against the build's signature and
// queue it as ready.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "log/log.h"
#include "patchengine/healing/zip_archive.h"
#include "platform/disk.h"
#include "platform/fs.h"
#include "platform/names.h"
#include "remote/remote.h"
#include "text/quote.h"
#include "text/units.h"
#include "updater/buildchain/buildchain.h"
#include "updater/consumer.h"
#include "updater/setup/extract.h"
#include "updater/setup/installer.h"

namespace orvane::setup {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using proto::updater::BuildInfo;

// Runs the tasks at the same time. The first failure, in the order the tasks
// finish, asks the others to stop and is returned, wrapped as "task <n>" (n counts
// from 1), once they have ended: each ends within about a second of the request,
// and waiting for them keeps every task's records alive while it writes them.
Result<> RunTaskGroup(const std::vector<std::function<Result<>(std::stop_token)>>& tasks) {
  std::stop_source stop;
  std::mutex mu;
  std::optional<Error> first;
  {
    std::vector<std::jthread> running;
    running.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      running.emplace_back([&, i] {
        auto r = tasks[i](stop.get_token());
        if (r) return;
        std::lock_guard lock(mu);
        if (first) return;
        first = Wrapf(r.error(), "task {}", i + 1);
        stop.request_stop();
      });
    }
  }
  if (first) return Fail(*first);
  return {};
}

// The file a patch is used through: the optimized one when it is strictly smaller.
const proto::updater::File& PatchFile(const proto::updater::Patch& patch) {
  if (patch.has_optimized_file() && patch.optimized_file().size() < patch.default_file().size()) {
    return patch.optimized_file();
  }
  return patch.default_file();
}

// Reads of an archive whose bytes arrive damaged, before the upgrade gives up.
constexpr int kArchiveReads = 3;

// Removes the staging folder when the operation that made it ends.
struct stagingCleaner {
  Multiverse& mv;
  ~stagingCleaner() {
    if (auto r = mv.CleanStagingFolder(); !r) {
      log::Warnf("Could not remove the staging folder: {}", r.error());
    }
  }
};

}  // namespace

Result<UpgradeResult> Installer::Upgrade(Multiverse& mv) {
  UpgradeResult result;
  remoteState remote;
  localState local;
  auto state = RunTaskGroup({
      [&](std::stop_token stop) -> Result<> {
        auto latest = client_.WithStop(stop).GetLatestVersion(settings_.AppID, channelName_);
        if (!latest) return Fail(latest.error());
        remote.version = std::move(*latest);
        return {};
      },
      [&](std::stop_token) -> Result<> {
        auto current = mv.GetCurrentVersion();
        if (!current) {
          if (const auto& damage = mv.StateDamage()) {
            return Fail(Wrap(*damage, "No version currently installed"));
          }
          return Fail(Errorf("No version currently installed"));
        }
        local = {current->Path, current->Version};
        return {};
      },
  });
  if (!state) return Fail(state.error());

  log::Infof("Installed {}", local.version);
  log::Infof("Latest    {}", remote.version.ShortDebugString());
  const std::string& latest = remote.version.version();
  if (local.version == latest) {
    log::Infof("We're up-to-date!");
    return result;
  }
  if (mv.HasReadyPending() && mv.ReadyPendingIs(latest)) {
    log::Infof("Current is behind, but we have a ready version and it is the latest! ({})", latest);
    result.DidUpgrade = true;
    return result;
  }

  std::optional<patchPlan> patches;
  archivePlan archive;
  auto plans = RunTaskGroup({
      [&](std::stop_token stop) -> Result<> {
        auto path = client_.WithStop(stop).GetUpgradePath(settings_.AppID, channelName_,
                                                          local.version, latest);
        if (!path) {
          log::Infof("While looking for upgrade path: {}", path.error());
          log::Infof("Giving up patch plan");
          return {};
        }
        std::string chain = local.version;
        for (const auto& p : path->patches()) chain += " → " + p.version();
        log::Infof("Upgrade path: {}", chain);
        patchPlan plan;
        for (const auto& p : path->patches()) {
          if (!p.has_default_file()) {
            log::Infof("Missing patch for version {}, giving up patch plan", p.version());
            return {};
          }
          plan.totalSize += PatchFile(p).size();
        }
        plan.path = std::move(*path);
        patches = std::move(plan);
        return {};
      },
      [&](std::stop_token) -> Result<> {
        if (!remote.version.has_archive_file()) {
          return Fail(Errorf("Default archive not found for version {}",
                             remote.version.ShortDebugString()));
        }
        archive.totalSize = remote.version.archive_file().size();
        return {};
      },
  });
  if (!plans) return Fail(plans.error());

  if (patches) {
    log::Infof("↑ Patching cost: {} (in {} patches)", text::ByteSize(patches->totalSize),
               patches->path.patches_size());
  } else {
    log::Infof("↑ No patch-based upgrade path found");
  }
  log::Infof("↺ Archive  cost: {}", text::ByteSize(archive.totalSize));

  auto signature = buildchain::ReadBuildSignature(remote.version);
  if (!signature) return Fail(signature.error());
  remote.signature = std::move(*signature);
  const bool byPatches = patches && patches->totalSize < archive.totalSize;
  // Downloads stream into the build being written, so the room needed is that of
  // the builds in staging: one, or two at a time for a chain (a build between two
  // patches is taken to be as large as the last).
  const std::int64_t buildSize = remote.signature.Container.size();
  const bool chained = byPatches && patches->path.patches_size() > 1;
  if (auto r = checkRoom(mv, latest, chained ? 2 * buildSize : buildSize); !r)
    return Fail(r.error());

  if (byPatches) {
    if (auto r = applyPatches(mv, local, *patches, remote); r) {
      log::Infof("Patching went fine!");
      result.DidUpgrade = true;
      return result;
    } else {
      log::Infof("Patching went wrong, falling back to archive.");
      log::Infof("The patching error was: {:+}", r.error());
    }
  }
  if (auto r = applyArchive(mv, remote); !r) return Fail(r.error());
  result.DidUpgrade = true;
  return result;
}

Result<> Installer::applyPatches(Multiverse& mv, const localState& local, const patchPlan& plan,
                                 const remoteState& remote) {
  log::Infof("Applying {} patches...", plan.path.patches_size());
  log::Infof("But first, let's check ({}) is a valid build for ({})", local.appDir, local.version);
  auto current = client_.GetBuildInfo(settings_.AppID, channelName_, local.version);
  if (!current) {
    return Fail(
        Wrapf(current.error(), "failed to get build info for current version {}", local.version));
  }
  if (!current->has_signature_file()) {
    return Fail(Errorf("build info for current version {} has no signature file", local.version));
  }
  // A current folder that does not match its own build is never patched.
  auto installed = buildchain::CheckInstalledFor(current->signature_file(), local.appDir);
  if (!installed) return Fail(installed.error());
  if (plan.path.patches_size() == 0) {
    return Fail(Errorf("the upgrade path from {} has no patches", local.version));
  }

  auto staging = mv.MakeStagingFolder();
  if (!staging) return Fail(staging.error());
  stagingCleaner cleaner{mv};
  log::Infof("Using ({}) as staging directory", *staging);

  buildchain::Chain chain{.from = local.appDir, .installed = installed->get()};
  for (const auto& patch : plan.path.patches()) {
    if (!patch.has_default_file()) {
      return Fail(
          Errorf("Could not find default patch file for version {}, giving up", patch.version()));
    }
    chain.steps.push_back({patch.version(), PatchFile(patch)});
  }
  chain.output = [&](const buildchain::Step& step, std::size_t) -> Result<fs::path> {
    if (auto r = CheckVersionName(step.version); !r) return Fail(r.error());
    return platform::PathFromUtf8(*staging) / ("app-" + step.version);
  };
  // The result is checked against its build's signature as it is written: no
  // second reading of the new build.
  const std::string& version = chain.steps.back().version;
  patchengine::signature::SignatureInfo other;
  if (version == remote.version.version()) {
    chain.check = &remote.signature;
  } else {
    auto build = buildInfoFor(version, remote);
    if (!build) return Fail(build.error());
    auto signature = buildchain::ReadBuildSignature(*build);
    if (!signature) {
      return Fail(
          Wrapf(signature.error(), "while checking version {} against its signature", version));
    }
    other = std::move(*signature);
    chain.check = &other;
  }
  auto output = buildchain::Apply(chain);
  if (!output) return Fail(output.error());

  log::Infof("Fully upgraded into ({})", output->string());
  return mv.QueueReady({version, output->string()});
}

Result<> Installer::applyArchive(Multiverse& mv, const remoteState& remote) {
  const BuildInfo& build = remote.version;
  log::Infof("Upgrading to ({}) using archive...", build.ShortDebugString());
  if (!build.has_archive_file()) {
    return Fail(Errorf("failed to find archive for {}", build.version()));
  }
  log::Infof("☁ {}", build.archive_file().url());
  if (auto r = CheckVersionName(build.version()); !r) return r;
  auto staging = mv.MakeStagingFolder();
  if (!staging) return Fail(staging.error());
  stagingCleaner cleaner{mv};
  std::string output = (platform::PathFromUtf8(*staging) / ("app-" + build.version())).string();

  progress::Consumer consumer = updater::NewConsumer();
  auto extract = [&]() -> Result<ExtractResult> {
    // A new remote file each time: nothing damaged is read back from its cache.
    auto file = remote::Open(build.archive_file().url(), consumer_);
    if (!file) return Fail(file.error());
    const std::int64_t size = (*file)->Size();
    const std::string label = (*file)->Location();
    auto zip = ZipReader::Open(std::shared_ptr<remote::File>(std::move(*file)), label);
    if (!zip) return Fail(zip.error());
    log::Infof("Extracting {} to ({})", text::ByteSize(size), output);
    return (*zip)->ExtractAll(output, remote.signature.Container, consumer);
  };
  const Clock::time_point start = Clock::now();
  auto extracted = extract();
  // Bytes the archive's own checks refuse may have been damaged on the way.
  for (int read = 2; !extracted && read <= kArchiveReads &&
                     extracted.error().Find<patchengine::healing::DamagedEntryError>() != nullptr;
       ++read) {
    log::Warnf("The archive arrived damaged ({}); fetching it again (read {} of {})",
               extracted.error(), read, kArchiveReads);
    if (auto r = platform::RemoveAll(output); !r) return Fail(r.error());
    extracted = extract();
  }
  if (!extracted) return Fail(extracted.error());
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  log::Infof("Overall extract speed: {} ({} total)",
             text::ByteRate(extracted->TotalSize(), elapsed), text::Duration(elapsed));

  if (auto r = buildchain::Verify(build, remote.signature, output); !r) return r;
  return mv.QueueReady({build.version(), output});
}

Result<> Installer::checkRoom(Multiverse& mv, std::string_view version, std::int64_t need) const {
  auto available = platform::AvailableSpace(mv.BaseDir());
  if (!available) {
    // Not knowing is no reason to refuse: the writes themselves will tell.
    log::Warnf("Could not tell the free space in ({}): {}", mv.BaseDir(), available.error());
    return {};
  }
  log::Infof("Upgrade needs {}, ({}) has {} free", text::ByteSize(need), mv.BaseDir(),
             text::ByteSize(*available));
  if (*available >= need) return {};
  return Fail(Errorf(ErrorKind::kNoSpace,
                     "not enough free space to upgrade to {}: it needs {}, ({}) has {} free",
                     version, text::ByteSize(need), mv.BaseDir(), text::ByteSize(*available)));
}

Result<BuildInfo> Installer::buildInfoFor(const std::string& version,
                                          const remoteState& remote) const {
  if (version == remote.version.version()) return remote.version;
  auto build = client_.GetBuildInfo(settings_.AppID, channelName_, version);
  if (!build) return Fail(Wrapf(build.error(), "failed to get build info for version {}", version));
  return build;
}

}  // namespace orvane::setup
