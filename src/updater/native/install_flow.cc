#include "updater/native/install_flow.h"

#include "log/log.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/names.h"
#include "updater/frontend/user_error.h"

namespace orvane::native {

namespace {

// The outermost of `dir` and its parents that does not exist yet; empty when `dir`
// exists.
std::filesystem::path firstMissing(const std::filesystem::path& dir) {
  std::filesystem::path missing;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    auto st = platform::LinkStat(p);
    if (st || !st.error().Is(ErrorKind::kNotFound)) break;
    missing = p;
    if (p == p.parent_path()) break;
  }
  return missing;
}

// Takes away the folders from `dir` up to `outermost` that a failed probe made;
// only empty ones go.
void removeMade(const std::filesystem::path& dir, const std::filesystem::path& outermost) {
  if (outermost.empty()) return;
  for (auto p = dir; !p.empty(); p = p.parent_path()) {
    (void)platform::Remove(p);
    if (p == outermost || p == p.parent_path()) break;
  }
}

}  // namespace

bool isWritableInstallDir(const std::filesystem::path& dir) {
  // A refused folder must not leave behind the folders made to test it.
  const auto made = firstMissing(dir);
  if (!platform::MakeDirs(dir)) {
    removeMade(dir, made);
    return false;
  }
  const auto probe = dir / ".write-test";
  // Never through a link: the probe must not write anything but itself.
  auto file =
      platform::File::Open(probe, platform::kCreateTruncate | platform::OpenFlags::kNoFollow);
  if (!file) {
    removeMade(dir, made);
    return false;
  }
  bool written = file->Write(std::string_view("not program files please")).has_value();
  written = file->Close().has_value() && written;
  (void)platform::Remove(probe);
  if (!written) removeMade(dir, made);
  return written;
}

// ---- installFlow ----

installFlow::installFlow(InstallHost& host, frontend::FrontEnd& ui) : host_(host), ui_(ui) {}

installFlow::~installFlow() {
  // The installer's tasks end first; whatever they posted meanwhile finds the flow gone.
  installer_.reset();
  *alive_ = false;
}

void installFlow::post(std::function<void()> work) {
  ui_.Post([this, alive = alive_, work = std::move(work)] {
    if (*alive && !Done()) work();
  });
}

Result<> installFlow::Start() {
  const auto& config = host_.config();
  setup::InstallerSettings settings{
      .AppID = config.AppID,
      .ChannelName = config.ChannelName,
      .UpdaterServerURL = config.UpdaterServerURL,
      .LockWait = config.LockWait,
  };
  // Instances of a version being replaced are ended before their folder moves.
  settings.BeforeReplacing = [this] { host_.killAllPrevious(); };
  // Called on the installer's tasks: hand everything to the front-end's thread.
  settings.OnError = [this](const Error& err) { post([this, err] { onError(err); }); };
  settings.OnProgressLabel = [this](std::string_view label) {
    post([this, label = std::string(label)] { ui_.ShowProgressLabel(label); });
  };
  settings.OnProgress = [this](double fraction) {
    post([this, fraction] { ui_.ShowProgress(fraction); });
  };
  settings.OnFinish = [this](const setup::InstallSource& source) {
    post([this, source] { onFinish(source); });
  };
  settings.OnSource = [this](const setup::InstallSource& source) {
    post([this, source] { ui_.ShowSource(source); });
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
    ui_.ShowMessage("Error", fmt::format("Please choose a non-empty install location.{}", kReset));
    return false;
  }
  if (!platform::PathFromUtf8(installDir).is_absolute()) {
    ui_.ShowMessage("Error",
                    fmt::format("\"{}\" is not a valid install location.{}", installDir, kReset));
    return false;
  }
  if (!isWritableInstallDir(installDir)) {
    ui_.ShowMessage("Error", fmt::format("You do not have permission to install to folder "
                                         "\"{}\".{}",
                                         installDir, kReset));
    return false;
  }
  return true;
}

void installFlow::Kickoff(const std::string& installDir) {
  host_.setBaseDir(installDir);
  auto mv = host_.newMultiverse();
  if (!mv) {
    ui_.ShowFailed(mv.error());
    fail(Wrap(mv.error(), "Error during installation"));
    return;
  }
  installer_->Install(std::move(*mv));
}

Result<> installFlow::Outcome() const {
  if (failure_) return Fail(*failure_);
  return {};
}

void installFlow::fail(Error err) { failure_ = frontend::ForUser(std::move(err)); }

void installFlow::onError(const Error& err) {
  ui_.ShowFailed(err);
  // The window words every installer error this way, install failures included.
  fail(Wrap(err, "Error during warm-up"));
}

void installFlow::onFinish(const setup::InstallSource& source) {
  ui_.ShowInstalled(source);
  auto mv = host_.newMultiverse();
  if (!mv) return fail(mv.error());
  // The install task lets go of the installation as it ends; take it back.
  if (auto r = (*mv)->Lock({.timeout = host_.config().LockWait}); !r) return fail(r.error());
  if (auto r = host_.doPostInstall(**mv, /*onlyIfExists=*/false); !r) return fail(r.error());
  host_.killAllPrevious();
  if (auto r = host_.tryLaunchCurrent(**mv); !r) return fail(r.error());
  finished_ = true;
}

// ---- running an install ----

Result<> RunInstall(InstallHost& host, frontend::FrontEnd& ui) {
  ui.ShowWelcome();
  installFlow flow(host, ui);
  const std::string dir = host.baseDir();
  const bool offered = ui.OfferInstall([&flow, dir] {
    if (!flow.ensureWritable(dir)) return false;
    flow.Kickoff(dir);
    return true;
  });
  if (offered) {
    struct Withdraw {
      frontend::FrontEnd& ui;
      ~Withdraw() { (void)ui.OfferInstall(nullptr); }
    } withdraw{ui};
    if (auto r = flow.Start(); !r) return r;
    // Finishing leaves the window open: only a failure or the user ends it.
    ui.Run([&] { return flow.Failed(); });
    if (flow.Failed()) return flow.Outcome();
    return {};
  }
  // Checked before the warm-up starts: a refused folder ends the command at once
  // instead of waiting for the update server.
  if (!flow.ensureWritable(dir)) return Fail(Errorf("cannot install to \"{}\"", dir));
  if (auto r = flow.Start(); !r) return r;
  flow.Kickoff(dir);
  ui.Run([&] { return flow.Done(); });
  return flow.Outcome();
}

}  // namespace orvane::native
