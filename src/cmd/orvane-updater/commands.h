// The command table of orvane-updater and the operations behind it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "updater/frontend/frontend.h"

namespace orvane::cmd {

struct Invocation {
  std::vector<std::string> args;  // positional arguments of the command
  bool force = false;             // the self-upgrade's --force
};

struct Command {
  std::string_view name;
  std::string_view argument;  // shown after the name in usage texts, e.g. "<pid>"
  std::string_view description;
  bool hidden;
  // Shows what the user must see through the front-end it is given.
  std::function<Result<>(const Invocation&, frontend::FrontEnd&)> run;
};

// The commands in the order they are added to the root command.
[[nodiscard]] const std::vector<Command>& CommandTable();

// The front-end the commands show themselves through. Call after the options are
// parsed.
[[nodiscard]] std::unique_ptr<frontend::FrontEnd> NewFrontEnd();

// When a failed command's error is one the user must see, logs it, shows its
// report through `ui` and returns true; the caller then ends the process with
// status 1. False, doing nothing, for any other error.
[[nodiscard]] bool ReportToUser(frontend::FrontEnd& ui, const Error& err);

[[nodiscard]] Result<> runInstall(frontend::FrontEnd& ui);
[[nodiscard]] Result<> runUpgrade();
[[nodiscard]] Result<> runUninstall();
[[nodiscard]] Result<> runLaunch();

}  // namespace orvane::cmd
