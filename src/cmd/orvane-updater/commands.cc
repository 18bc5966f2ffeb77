#include "cmd/orvane-updater/commands.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "cmd/orvane-updater/options.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "text/quote.h"
#include "updater/frontend/console.h"
#include "updater/frontend/user_error.h"
#include "updater/frontend/window/window.h"
#include "updater/native/core.h"
#include "updater/selfupdate/selfupdate.h"
#include "updater/updaterconfig/config.h"
#include "version/version.h"

namespace orvane::cmd {
namespace {

// ORVANE_UPDATER_LOCK_WAIT: seconds to wait for another updater working on the
// installation (tests shorten it).
updaterconfig::Config newConfig() {
  // Read from the shared options at each call, so a call made before parsing would see only their
  // initial values.
  auto config = updaterconfig::NewConfig(Options().Channel, Options().ServerURL);
  if (const char* wait = std::getenv("ORVANE_UPDATER_LOCK_WAIT"); wait != nullptr) {
    long long seconds = 0;
    auto [end, ec] = std::from_chars(wait, wait + std::strlen(wait), seconds);
    // The whole variable must be a non-negative number: "30" sets 30 seconds, while "30s", "-1",
    // an empty value or an overflowing one leaves the configured wait as it was. Reading *end is
    // valid because the range stops at the terminating null.
    if (ec == std::errc() && *end == '\0' && seconds >= 0) {
      config.LockWait = std::chrono::seconds(seconds);
    }
  }
  return config;
}

Result<std::unique_ptr<native::Core>> newCore() {
  auto core = native::NewCore(newConfig());
  if (!core) return Fail(Wrap(core.error(), "failed to create native"));
  return core;
}

Result<> selfUpgrade(bool force) {
  // Takes UpdaterChannel, not the Channel that newConfig uses, so the updater and the application
  // can follow different channels.
  return selfupdate::SelfUpgrade({.ServerURL = Options().ServerURL,
                                  .Channel = Options().UpdaterChannel,
                                  .Version = std::string(version::UpdaterVersion())},
                                 force);
}

Result<> runFinishSelfUpgrade(const Invocation& inv) {
  // A missing argument becomes empty text, which from_chars rejects, so it ends as the invalid
  // syntax error below.
  const std::string text = inv.args.empty() ? std::string() : inv.args.front();
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // Tested first because the check below would also catch this code and report a well-formed but
  // too large number as a syntax error.
  if (ec == std::errc::result_out_of_range) {
    return Fail(Wrap(Errorf("parsing {}: value out of range", text::Quote(text)), "invalid pid"));
  }
  // The end comparison refuses trailing characters, as in "12x", where from_chars succeeds after
  // reading 12.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Wrap(Errorf("parsing {}: invalid syntax", text::Quote(text)), "invalid pid"));
  }
  // Process numbers of 0 and below name groups of processes, never the updater.
  if (pid <= 0) {
    return Fail(Wrap(Errorf("parsing {}: not a process number", text::Quote(text)), "invalid pid"));
  }
  return selfupdate::FinishSelfUpgrade(pid);
}

}  // namespace

std::unique_ptr<frontend::FrontEnd> NewFrontEnd() {
  auto config = newConfig();
  auto console =
      std::make_unique<frontend::ConsoleFrontEnd>(config.AppName, platform::StderrIsTerminal());
  // On a desktop the windows; they fall back on the console when no display opens.
  if (platform::HasDesktop()) {
    return frontend::window::NewWindowFrontEnd(std::move(config), std::move(console));
  }
  return console;
}

bool ReportToUser(frontend::FrontEnd& ui, const Error& err) {
  return frontend::ReportToUser(ui, newConfig().AppName, err);
}

Result<> runInstall(frontend::FrontEnd& ui) {
  auto core = newCore();
  if (!core) return Fail(core.error());
  return (*core)->Install(ui);
}

Result<> runUpgrade() {
  auto core = newCore();
  if (!core) return Fail(core.error());
  // Waits when another updater is busy, whereas runLaunch skips the upgrade in that case.
  return (*core)->Upgrade(native::WhenBusy::kWait);
}

Result<> runUninstall() {
  auto core = newCore();
  if (!core) return Fail(core.error());
  return (*core)->Uninstall();
}

Result<> runLaunch() {
  auto core = newCore();
  if (!core) return Fail(core.error());
  // An application that cannot be started ends the command here, before any upgrade.
  if (auto r = (*core)->Launch(); !r) return Fail(Wrap(r.error(), "failed to launch"));
  // The application is running: another updater at work is upgrading already.
  if (auto r = (*core)->Upgrade(native::WhenBusy::kSkip); !r) {
    return Fail(Wrap(r.error(), "failed to upgrade"));
  }
  // Reached only after the upgrade call succeeded. An error here still fails the command, although
  // the application has already been started.
  if (auto r = selfUpgrade(false); !r) return Fail(Wrap(r.error(), "failed to upgrade self"));
  return {};
}

const std::vector<Command>& CommandTable() {
  // Built on the first call and kept for the life of the process, so callers may hold pointers to
  // its entries. A non-empty second value makes the command line require a positional argument,
  // and the true on finish-self-upgrade hides it from the help.
  static const std::vector<Command> table = {
      {"upgrade", "", "Upgrade", false,
       [](const Invocation&, frontend::FrontEnd&) { return runUpgrade(); }},
      {"install", "", "Install", false,
       [](const Invocation&, frontend::FrontEnd& ui) { return runInstall(ui); }},
      {"uninstall", "", "Uninstall", false,
       [](const Invocation&, frontend::FrontEnd&) { return runUninstall(); }},
      {"launch", "", "Launch", false,
       [](const Invocation&, frontend::FrontEnd&) { return runLaunch(); }},
      {"self-upgrade", "", "Self upgrade", false,
       [](const Invocation& inv, frontend::FrontEnd&) { return selfUpgrade(inv.force); }},
      {"finish-self-upgrade", "<pid>", "Finish self upgrade", true,
       [](const Invocation& inv, frontend::FrontEnd&) { return runFinishSelfUpgrade(inv); }},
  };
  return table;
}

}  // namespace orvane::cmd
