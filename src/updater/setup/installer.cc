#include "updater/setup/installer.h"

#include <chrono>
#include <cmath>
#include <filesystem>

#include "log/log.h"
#include "net/http_client.h"
#include "patchengine/healing/healer.h"
#include "patchengine/healing/zip_pool.h"
#include "patchengine/signature/signature.h"
#include "patchengine/validation/validator.h"
#include "platform/names.h"
#include "remote/remote.h"
#include "text/quote.h"
#include "text/units.h"
#include "updater/consumer.h"

namespace orvane::setup {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using proto::updater::BuildInfo;

// The steady clock keeps rates right when the system time is changed during an install.
double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::string DefaultChannel() {
#if defined(_WIN32)
  constexpr std::string_view os = "windows";
#elif defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#elif defined(__linux__)
  constexpr std::string_view os = "linux";
#else
  constexpr std::string_view os = "unknown";
#endif
  // The pointer size is that of this program, so a 32-bit build running on a 64-bit system asks
  // for the 386 channel.
  constexpr std::string_view arch = sizeof(void*) == 8 ? "amd64" : "386";
  return fmt::format("{}-{}", os, arch);
}

std::string InstallProgressLabel(double fraction, std::int64_t total_size, double elapsed) {
  // Both values are cut, not rounded: a fraction of 0.999 shows 99%, and 100% appears only once
  // the fraction reaches 1. With a total of 1000 bytes, 0.5 and 10 s, the label gets 50% and the
  // rate of 500 bytes in 10 s.
  auto done = static_cast<std::int64_t>(std::trunc(static_cast<double>(total_size) * fraction));
  auto percent = static_cast<int>(std::trunc(fraction * 100));
  // No time measured yet gives a rate of 0 B/s rather than a division by zero.
  return fmt::format("{}% done - Downloading and installing @ {}", percent,
                     text::ByteRate(done, elapsed));
}

Result<> CheckVersionName(std::string_view version) {
  if (!platform::IsPlainName(version)) {
    return Fail(Errorf("version {} cannot name a folder", text::Quote(version)));
  }
  return {};
}

// ---- the source queue ----

bool Installer::sourceQueue::Send(InstallSource source, std::stop_token stop) {
  // The slot passes through two waits: first until it is free, then until a receiver has emptied
  // it. True therefore means the build was taken, not just stored.
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return !slot_; })) return false;
  slot_ = std::move(source);
  // Senders and receivers wait on the same condition variable, so waking only one could wake the
  // wrong side.
  cv_.notify_all();
  // This wait returns the predicate's value even after a stop request, so a build taken just
  // before the stop still counts as sent.
  if (cv_.wait(lock, stop, [&] { return !slot_; })) return true;
  slot_.reset();  // nobody came for it
  return false;
}

std::optional<InstallSource> Installer::sourceQueue::Receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return slot_.has_value(); })) return std::nullopt;
  std::optional<InstallSource> out = std::move(slot_);
  // Moving from an optional leaves it engaged. Without the reset the slot would look full and the
  // sender would go on waiting.
  slot_.reset();
  cv_.notify_all();
  return out;
}

// ---- construction ----

Installer::Installer(InstallerSettings settings, std::string channel, updaterapi::Client client)
    : settings_(std::move(settings)), channelName_(std::move(channel)), client_(std::move(client)) {
  consumer_.OnMessage = [](std::string_view level, std::string_view message) {
    log::Infof("[{}] {}", level, message);
  };
}

Installer::~Installer() {
  // Every task is told to stop before the first join, so none has to wait for its turn to learn of
  // it.
  for (auto& task : tasks_) task.request_stop();
  tasks_.clear();  // joins
}

Result<std::unique_ptr<Installer>> NewInstaller(InstallerSettings settings) {
  // The channel and the server URL are read from the settings before these are moved into the
  // installer below.
  std::string channel = settings.ChannelName.empty() ? DefaultChannel() : settings.ChannelName;
  auto http = net::HttpClient::New(net::TransportSettings{
      .connect_timeout = std::chrono::seconds(30),
      .idle_timeout = std::chrono::seconds(60),
  });
  if (!http) return Fail(http.error());
  auto client = updaterapi::NewClient(std::move(*http), settings.UpdaterServerURL);
  if (!client) return Fail(client.error());
  // Validation and healing open archives through the pool factory.
  patchengine::healing::InstallZipPool();
  // The constructor is private and open to this friend function, which std::make_unique could not
  // call through.
  return std::unique_ptr<Installer>(
      new Installer(std::move(settings), std::move(channel), std::move(*client)));
}

// ---- warm-up and install ----

void Installer::WarmUp() {
  // The task list has no lock, so WarmUp and Install must not be called at the same time from
  // different threads.
  tasks_.emplace_back([this](std::stop_token stop) {
    if (auto r = warmUp(stop); !r) {
      log::WithError(r.error()).Errorf("Install error");
      if (settings_.OnError) settings_.OnError(r.error());
    }
  });
}

Result<BuildInfo> Installer::getBuildInfo() const {
  return client_.GetLatestVersion(settings_.AppID, channelName_);
}

Result<> Installer::warmUp(std::stop_token stop) {
  auto build = getBuildInfo();
  if (!build) return Fail(Wrap(build.error(), "error while getting latest version"));
  log::Debugf("Will install version {}", build->ShortDebugString());
  InstallSource source{*build};
  // The front-end hears of the build before it is offered, so this call comes ahead of any work on
  // that build by the install task.
  if (settings_.OnSource) settings_.OnSource(source);
  // Nobody took it before the installer went away: nothing to report.
  (void)sourceChan_.Send(std::move(source), stop);
  return {};
}

void Installer::Install(std::unique_ptr<Multiverse> mv) {
  // The task owns the multiverse, which must outlive this call and keeps the installation lock
  // until the task is over.
  tasks_.emplace_back([this, mv = std::move(mv)](std::stop_token stop) {
    auto source = sourceChan_.Receive(stop);
    // Stopped before a build arrived: the task ends without calling OnFinish or OnError.
    if (!source) return;
    if (auto r = doInstall(stop, *mv, source->BuildInfo); !r) {
      settings_.OnError(r.error());
      return;
    }
    settings_.OnFinish(*source);
  });
}

Result<> Installer::doInstall(std::stop_token stop, Multiverse& mv, const BuildInfo& build) {
  namespace pe = patchengine;
  settings_.OnProgressLabel("Warming up...");
  if (!build.has_signature_file() || !build.has_archive_file()) {
    return Fail(Errorf("missing signature or archive file"));
  }
  // Nothing is downloaded or looked at in the base folder before the lock is ours.
  auto waiting = [this, &mv](std::chrono::seconds waited) {
    log::Infof("Waiting for another orvane-updater to finish with ({}) ({} s so far)", mv.BaseDir(),
               waited.count());
    settings_.OnProgressLabel("Waiting for another install or upgrade to finish...");
  };
  if (auto r = mv.Lock({.timeout = settings_.LockWait, .onWait = waiting, .stop = stop}); !r) {
    return r;
  }

  auto source = remote::OpenSource(build.signature_file().url(), consumer_);
  if (!source) return Fail(Wrap(source.error(), "while opening remote signature file"));
  log::Debugf("Reading signature...");
  auto signature = pe::signature::ReadSignature(stop, **source);
  if (!signature) return Fail(Wrap(signature.error(), "while parsing signature file"));

  log::Infof("Installing {}", signature->Container);
  const Clock::time_point start = Clock::now();
  progress::Consumer consumer = updater::NewConsumer();
  consumer.OnProgress = [this, start, total = signature->Container.size()](double fraction) {
    settings_.OnProgressLabel(InstallProgressLabel(fraction, total, SecondsSince(start)));
    settings_.OnProgress(fraction);
  };

  std::string target;
  bool staged = false;
  auto current = mv.GetCurrentVersion();
  if (current && current->Version == build.version()) {
    log::Infof("Looks like ({}) is already installed to ({})", build.ShortDebugString(),
               current->Path);
    log::Infof("Let's just heal that");
    target = current->Path;
  } else {
    log::Infof("({}) is not installed yet, let's go through staging", build.ShortDebugString());
    if (current) log::Infof("(Note: current version is ({}) at this time)", current->Version);
    if (auto r = CheckVersionName(build.version()); !r) return r;
    auto staging = mv.MakeStagingFolder();
    if (!staging) return Fail(staging.error());
    staged = true;
    target = (platform::PathFromUtf8(*staging) / ("app-" + build.version())).string();
  }
  // The staging folder goes whatever happens below.
  struct stagingCleaner {
    Multiverse& mv;
    bool active;
    ~stagingCleaner() {
      if (!active) return;
      if (auto r = mv.CleanStagingFolder(); !r) {
        log::Warnf("Could not remove the staging folder: {}", r.error());
      }
    }
  } cleaner{mv, staged};

  log::Infof("Installing to ({})", target);
  pe::validation::ValidatorContext vctx;
  vctx.Consumer = consumer;
  vctx.HealPath = "archive," + build.archive_file().url();
  log::Infof("Healing ({})...", target);
  if (auto r = vctx.Validate(stop, target, *signature); !r) {
    return Fail(Wrap(r.error(), "while installing"));
  }
  if (auto* healer = dynamic_cast<pe::healing::ArchiveHealer*>(vctx.WoundsConsumer.get())) {
    double elapsed = SecondsSince(start);
    std::int64_t healed = healer->TotalHealed();
    log::Infof("{} was healed @ {} ({} total)", text::ByteSize(healed),
               text::ByteRate(healed, elapsed), text::Duration(elapsed));
  }

  if (staged) {
    log::Infof("Used staging, queuing as ready then making current...");
    if (auto r = mv.QueueReady({build.version(), target}); !r) return r;
    if (current && settings_.BeforeReplacing) settings_.BeforeReplacing();
    if (auto r = mv.MakeReadyCurrent(); !r) return r;
  } else {
    log::Infof("Healed in-place");
    if (auto r = mv.ValidateCurrent(); !r) return r;
  }
  settings_.OnProgressLabel("All done!");
  return {};
}

}  // namespace orvane::setup
