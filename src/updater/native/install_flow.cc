#include "updater/native/console_install.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/fs.h"
#include "log/log.h"
#include "updater/native/native_core.h"

namespace orvane::native {
namespace {

constexpr int kBarWidth = 30;

void Print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

setup::MultiverseParams ParamsFor(const nativeCore& core) {
  return {.AppName = core.config().AppName, .BaseDir = core.baseDir()};
}

}  // namespace

bool isWritableInstallDir(const std::filesystem::path& dir) {
  if (!platform::MakeDirs(dir)) return false;
  const auto probe = dir / ".write-test";
  constexpr std::string_view kContent = "not program files please";
  // Never through a link: the probe must not write anything but itself.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return false;
  bool written = ::write(fd, kContent.data(), kContent.size()) ==
                 static_cast<ssize_t>(kContent.size());
  written = ::close(fd) == 0 && written;
  std::error_code ignored;
  std::filesystem::remove(probe, ignored);
  return written;
}

// ---- installFlow ----

installFlow::installFlow(nativeCore& core, InstallView& view, PostFunc post)
    : core_(core), view_(view), post_(std::move(post)) {}

installFlow::~installFlow() = default;

Result<> installFlow::Start() {
  const auto& config = core_.config();
  setup::InstallerSettings settings{
      .AppID = config.AppID,
      .ChannelName = config.ChannelName,
      .UpdaterServerURL = config.UpdaterServerURL,
  };
  // Called on the installer's tasks: hand everything to the front-end's thread.
  settings.OnError = [this](const Error& err) { post_([this, err] { onError(err); }); };
  settings.OnProgressLabel = [this](std::string_view label) {
    post_([this, label = std::string(label)] { view_.ShowProgressLabel(label); });
  };
  settings.OnProgress = [this](double fraction) {
    post_([this, fraction] { view_.ShowProgress(fraction); });
  };
  settings.OnFinish = [this](const setup::InstallSource& source) {
    post_([this, source] { onFinish(source); });
  };
  settings.OnSource = [this](const setup::InstallSource& source) {
    post_([this, source] { view_.ShowSource(source); });
  };
  auto installer = setup::NewInstaller(std::move(settings));
  if (!installer) return Fail(installer.error());
  installer_ = std::move(*installer);
  installer_->WarmUp();
  return {};
}

bool installFlow::ensureWritable(const std::string& installDir) {
  constexpr std::string_view kReset = "\nThe install location has been reset to the default.";
  if (installDir.empty()) {
    view_.ShowMessage("Error", fmt::format("Please choose a non-empty install location.{}", kReset));
    return false;
  }
  if (!std::filesystem::path(installDir).is_absolute()) {
    view_.ShowMessage("Error",
                      fmt::format("\"{}\" is not a valid install location.{}", installDir, kReset));
    return false;
  }
  if (!isWritableInstallDir(installDir)) {
    view_.ShowMessage("Error", fmt::format("You do not have permission to install to folder "
                                           "\"{}\".{}",
                                           installDir, kReset));
    return false;
  }
  return true;
}

void installFlow::Kickoff(const std::string& installDir) {
  core_.setBaseDir(installDir);
  auto mv = setup::NewMultiverse(ParamsFor(core_));
  if (!mv) {
    view_.ShowFailed(mv.error());
    core_.ErrorDialog(Wrap(mv.error(), "Error during installation"));
  }
  installer_->Install(std::move(*mv));
}

void installFlow::onError(const Error& err) {
  view_.ShowFailed(err);
  // The window words every installer error this way, install failures included.
  core_.ErrorDialog(Wrap(err, "Error during warm-up"));
}

void installFlow::onFinish(const setup::InstallSource& source) {
  view_.ShowInstalled(source);
  auto mv = setup::NewMultiverse(ParamsFor(core_));
  if (!mv) core_.ErrorDialog(mv.error());
  if (auto r = core_.doPostInstall(**mv, /*onlyIfExists=*/false); !r) core_.ErrorDialog(r.error());
  core_.killAllPrevious();
  if (auto r = core_.tryLaunchCurrent(**mv); !r) core_.ErrorDialog(r.error());
  finished_ = true;
}

// ---- consoleLoop ----

void consoleLoop::Post(std::function<void()> work) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(work));
  }
  cv_.notify_one();
}

void consoleLoop::RunUntil(const std::function<bool()>& done) {
  while (!done()) {
    std::function<void()> work;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !queue_.empty(); });
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

// ---- consoleView ----

std::string consoleView::line() const {
  double clamped = std::clamp(fraction_, 0.0, 1.0);
  int filled = static_cast<int>(std::trunc(clamped * kBarWidth));
  return fmt::format("[{}{}] {}", std::string(filled, '#'), std::string(kBarWidth - filled, ' '),
                     label_);
}

void consoleView::draw() {
  Print(fmt::format("\r{}\x1b[K", line()));
  drawn_ = true;
}

void consoleView::endLine() {
  if (!drawn_) return;
  Print("\n");
  drawn_ = false;
}

void consoleView::flushLabel() {
  if (!labelPending_) return;
  Print(line() + "\n");
  labelPending_ = false;
}

void consoleView::ShowSource(const setup::InstallSource& source) {
  if (terminal_) endLine();
  Print(fmt::format("{} Setup - {}\n", appName_, source.BuildInfo.version()));
}

void consoleView::ShowProgressLabel(std::string_view label) {
  if (terminal_) {
    label_ = label;
    draw();
    return;
  }
  // The label before had no progress of its own ("Warming up..."): show it now.
  if (!progressSinceLabel_) flushLabel();
  label_ = label;
  labelPending_ = true;
  progressSinceLabel_ = false;
}

void consoleView::ShowProgress(double fraction) {
  fraction_ = fraction;
  if (terminal_) {
    draw();
    return;
  }
  progressSinceLabel_ = true;
  int percent = static_cast<int>(std::trunc(fraction * 100));
  if (percent == printedPercent_) return;
  printedPercent_ = percent;
  labelPending_ = true;
  flushLabel();
}

void consoleView::ShowInstalled(const setup::InstallSource& source) {
  if (terminal_) {
    endLine();
  } else if (!progressSinceLabel_) {
    flushLabel();
  }
  Print(fmt::format("Installed {} {}\n", appName_, source.BuildInfo.version()));
}

void consoleView::ShowFailed(const Error& /*err*/) {
  // The error report follows on its own lines.
  if (terminal_) {
    endLine();
  } else if (!progressSinceLabel_) {
    flushLabel();
  }
}

void consoleView::ShowMessage(std::string_view title, std::string_view text) {
  if (terminal_) endLine();
  Print(fmt::format("{}: {}\n", title, text));
}

// ---- the console front-end ----

Result<> runConsoleInstall(nativeCore& core) {
  log::Infof("No window can be shown, installing from the console");
  consoleLoop loop;
  consoleView view(core.config().AppName, ::isatty(STDERR_FILENO) == 1);
  // Declared after the loop: its installer's tasks post into the loop until they end.
  installFlow flow(core, view, [&loop](std::function<void()> work) { loop.Post(std::move(work)); });
  // Checked before the warm-up starts: a refused folder ends the command at once
  // instead of waiting for the update server.
  const std::string dir = core.baseDir();
  if (!flow.ensureWritable(dir)) return Fail(Errorf("cannot install to \"{}\"", dir));
  if (auto r = flow.Start(); !r) return r;
  flow.Kickoff(dir);
  loop.RunUntil([&] { return flow.Finished(); });
  return {};
}

}  // namespace orvane::native
