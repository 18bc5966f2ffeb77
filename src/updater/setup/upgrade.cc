// Upgrading an installed build: compare the installed version with the latest,
// weigh a chain of patches against the build's archive by download size, build the
// new version in the staging folder, check it against the build's signature and
// queue it as ready.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "log/log.h"
#include "patchengine/patcher/patcher.h"
#include "patchengine/signature/writer.h"
#include "patchengine/validation/validator.h"
#include "remote/remote.h"
#include "text/quote.h"
#include "text/units.h"
#include "updater/consumer.h"
#include "updater/setup/extract.h"
#include "updater/setup/installer.h"

namespace orvane::setup {
namespace {

namespace fs = std::filesystem;
namespace pe = patchengine;
using Clock = std::chrono::steady_clock;
using proto::updater::BuildInfo;

// Runs the tasks at the same time and waits for all of them. The first failure in
// the order the tasks finish is returned, wrapped as "task <n>" (n counts from 1).
// Waiting for the others keeps every task's records alive while it writes them.
Result<> RunTaskGroup(const std::vector<std::function<Result<>()>>& tasks) {
  std::mutex mu;
  std::optional<Error> first;
  {
    std::vector<std::jthread> running;
    running.reserve(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      running.emplace_back([&, i] {
        auto r = tasks[i]();
        if (r) return;
        std::lock_guard lock(mu);
        if (!first) first = Wrapf(r.error(), "task {}", i + 1);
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

std::string_view KindName(int kind) {
  switch (kind) {
    case 0:
      return "folder";
    case 1:
      return "file";
    default:
      return "symbolic link";
  }
}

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
      [&]() -> Result<> {
        auto latest = client_.GetLatestVersion(settings_.AppID, channelName_);
        if (!latest) return Fail(latest.error());
        remote.version = std::move(*latest);
        return {};
      },
      [&]() -> Result<> {
        auto current = mv.GetCurrentVersion();
        if (!current) return Fail(Errorf("No version currently installed"));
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
      [&]() -> Result<> {
        auto path = client_.GetUpgradePath(settings_.AppID, channelName_, local.version, latest);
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
      [&]() -> Result<> {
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

  if (patches && patches->totalSize < archive.totalSize) {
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

  log::Infof("☁ {}", current->signature_file().url());
  progress::Consumer consumer = updater::NewConsumer();
  auto source = remote::OpenSource(current->signature_file().url(), consumer);
  if (!source) return Fail(source.error());
  std::stop_source cancel;
  struct canceller {
    std::stop_source& s;
    ~canceller() { s.request_stop(); }
  } cancel_at_end{cancel};
  auto signature = pe::signature::ReadSignature(cancel.get_token(), **source);
  if (!signature) return Fail(signature.error());

  // A current folder that does not match its own build is never patched.
  pe::validation::ValidatorContext vctx;
  vctx.Consumer = consumer;
  vctx.FailFast = true;
  if (auto r = vctx.Validate(cancel.get_token(), local.appDir, *signature); !r) return r;

  auto staging = mv.MakeStagingFolder();
  if (!staging) return Fail(staging.error());
  stagingCleaner cleaner{mv};
  log::Infof("Using ({}) as staging directory", *staging);

  std::string previous = local.appDir;
  std::string output;
  for (const auto& patch : plan.path.patches()) {
    if (auto r = CheckVersionName(patch.version()); !r) return r;
    output = (fs::path(*staging) / ("app-" + patch.version())).string();
    if (auto r = applyPatch(patch, previous, output); !r) return r;
    previous = output;
  }

  log::Infof("Fully upgraded into ({})", output);
  const int count = plan.path.patches_size();
  std::string version = count == 0 ? std::string() : plan.path.patches(count - 1).version();
  if (!output.empty()) {
    auto build = buildInfoFor(version, remote);
    if (!build) return Fail(build.error());
    if (auto r = verifyBuild(*build, output); !r) return r;
  }
  return mv.QueueReady({version, output});
}

Result<> Installer::applyPatch(const proto::updater::Patch& patch, const std::string& previous,
                               const std::string& output) {
  log::Infof("Upgrading to {}...", patch.version());
  if (!patch.has_default_file()) {
    return Fail(
        Errorf("Could not find default patch file for version {}, giving up", patch.version()));
  }
  const proto::updater::File& file = PatchFile(patch);
  log::Infof("Using patch ({})", text::ByteSize(file.size()));
  progress::Consumer consumer = updater::NewConsumer();
  log::Infof("☁ {}", file.url());
  auto source = remote::OpenSource(file.url(), consumer);
  if (!source) return Fail(source.error());
  // Opens the patch, serves the old files from `previous` and writes a fresh
  // folder at `output`; the source closes when this returns.
  return pe::patcher::ApplyPatch(**source, previous, output, consumer);
}

Result<> Installer::applyArchive(Multiverse& mv, const remoteState& remote) {
  const BuildInfo& build = remote.version;
  log::Infof("Upgrading to ({}) using archive...", build.ShortDebugString());
  if (!build.has_archive_file()) {
    return Fail(Errorf("failed to find archive for {}", build.version()));
  }
  log::Infof("☁ {}", build.archive_file().url());
  progress::Consumer consumer = updater::NewConsumer();
  auto file = remote::Open(build.archive_file().url(), consumer_);
  if (!file) return Fail(file.error());
  const std::int64_t size = (*file)->Size();
  const std::string label = (*file)->Location();
  auto zip = ZipReader::Open(std::shared_ptr<remote::File>(std::move(*file)), label);
  if (!zip) return Fail(zip.error());

  if (auto r = CheckVersionName(build.version()); !r) return r;
  auto staging = mv.MakeStagingFolder();
  if (!staging) return Fail(staging.error());
  stagingCleaner cleaner{mv};
  std::string output = (fs::path(*staging) / ("app-" + build.version())).string();
  log::Infof("Extracting {} to ({})", text::ByteSize(size), output);

  const Clock::time_point start = Clock::now();
  auto extracted = (*zip)->ExtractAll(output, consumer);
  if (!extracted) return Fail(extracted.error());
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  log::Infof("Overall extract speed: {} ({} total)",
             text::ByteRate(extracted->TotalSize(), elapsed), text::Duration(elapsed));

  if (auto r = verifyBuild(build, output); !r) return r;
  return mv.QueueReady({build.version(), output});
}

Result<BuildInfo> Installer::buildInfoFor(const std::string& version,
                                          const remoteState& remote) const {
  if (version == remote.version.version()) return remote.version;
  auto build = client_.GetBuildInfo(settings_.AppID, channelName_, version);
  if (!build) return Fail(Wrapf(build.error(), "failed to get build info for version {}", version));
  return build;
}

// Nothing downloaded runs before it is checked: the folder must hold exactly what
// the build's signature lists (no entry more, checked here; none missing or
// different, checked by a fail-fast validation).
Result<> Installer::verifyBuild(const BuildInfo& build, const std::string& folder) {
  auto verify = [&]() -> Result<> {
    if (!build.has_signature_file()) return Fail(Errorf("the build has no signature file"));
    log::Infof("Checking ({}) against the signature of {}", folder, build.version());
    progress::Consumer consumer = updater::NewConsumer();
    auto source = remote::OpenSource(build.signature_file().url(), consumer);
    if (!source) return Fail(source.error());
    std::stop_source never;
    auto signature = pe::signature::ReadSignature(never.get_token(), **source);
    if (!signature) return Fail(signature.error());

    auto found = pe::signature::WalkFolder(folder);
    if (!found) return Fail(found.error());
    std::set<std::pair<std::string, int>> listed;
    const pe::Container& want = signature->Container;
    for (const auto& d : want.dirs()) listed.emplace(d.path(), 0);
    for (const auto& f : want.files()) listed.emplace(f.path(), 1);
    for (const auto& s : want.symlinks()) listed.emplace(s.path(), 2);
    auto check = [&](const std::string& path, int kind) -> Result<> {
      if (listed.contains({path, kind})) return {};
      return Fail(Errorf("{} {} is not part of the build", KindName(kind), text::Quote(path)));
    };
    for (const auto& d : found->dirs()) {
      if (auto r = check(d.path(), 0); !r) return r;
    }
    for (const auto& f : found->files()) {
      if (auto r = check(f.path(), 1); !r) return r;
    }
    for (const auto& s : found->symlinks()) {
      if (auto r = check(s.path(), 2); !r) return r;
    }

    pe::validation::ValidatorContext vctx;
    vctx.Consumer = consumer;
    vctx.FailFast = true;
    return vctx.Validate(never.get_token(), folder, *signature);
  };
  if (auto r = verify(); !r) {
    return Fail(
        Wrapf(r.error(), "while checking version {} against its signature", build.version()));
  }
  return {};
}

}  // namespace orvane::setup
