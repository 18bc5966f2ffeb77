#include "cmd/orvane-updater/commands.h"

#include <charconv>

#include "cmd/orvane-updater/options.h"
#include "text/quote.h"
#include "updater/native/core.h"
#include "updater/updaterconfig/config.h"

namespace orvane::cmd {
namespace {

Result<std::unique_ptr<native::Core>> newCore() {
  auto core = native::NewCore(updaterconfig::NewConfig(Options().Channel, Options().ServerURL));
  if (!core) return Fail(Wrap(core.error(), "failed to create native"));
  return core;
}

// The updater's own replacement arrives with the self-update.
Result<> selfUpgrade(bool /*force*/) {
  return Fail(Errorf("self-upgrading is not available in this build yet"));
}

Result<> finishSelfUpgrade(long long /*pid*/) {
  return Fail(Errorf("finishing a self-upgrade is not available in this build yet"));
}

Result<> runFinishSelfUpgrade(const Invocation& inv) {
  const std::string& text = inv.args.at(0);
  long long pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Wrap(Errorf("parsing {}: value out of range", text::Quote(text)), "invalid pid"));
  }
  if (ec != std::errc() || end != text.data() + text.size()) {
    return Fail(Wrap(Errorf("parsing {}: invalid syntax", text::Quote(text)), "invalid pid"));
  }
  return finishSelfUpgrade(pid);
}

}  // namespace

Result<> runInstall() {
  auto core = newCore();
  if (!core) return Fail(core.error());
  return (*core)->Install();
}

Result<> runUpgrade() {
  auto core = newCore();
  if (!core) return Fail(core.error());
  return (*core)->Upgrade();
}

Result<> runUninstall() {
  auto core = newCore();
  if (!core) return Fail(core.error());
  return (*core)->Uninstall();
}

Result<> runLaunch() {
  auto core = newCore();
  if (!core) return Fail(core.error());
  if (auto r = (*core)->Launch(); !r) return Fail(Wrap(r.error(), "failed to launch"));
  if (auto r = (*core)->Upgrade(); !r) return Fail(Wrap(r.error(), "failed to upgrade"));
  if (auto r = selfUpgrade(false); !r) return Fail(Wrap(r.error(), "failed to upgrade self"));
  return {};
}

const std::vector<Command>& CommandTable() {
  static const std::vector<Command> table = {
      {"upgrade", "", "Upgrade", false, [](const Invocation&) { return runUpgrade(); }},
      {"install", "", "Install", false, [](const Invocation&) { return runInstall(); }},
      {"uninstall", "", "Uninstall", false, [](const Invocation&) { return runUninstall(); }},
      {"launch", "", "Launch", false, [](const Invocation&) { return runLaunch(); }},
      {"self-upgrade", "", "Self upgrade", false,
       [](const Invocation& inv) { return selfUpgrade(inv.force); }},
      {"finish-self-upgrade", "<pid>", "Finish self upgrade", true, runFinishSelfUpgrade},
  };
  return table;
}

}  // namespace orvane::cmd
