// The command table of orvane-updater and the operations behind it.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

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
  std::function<Result<>(const Invocation&)> run;
};

// The commands in the order they are added to the root command.
[[nodiscard]] const std::vector<Command>& CommandTable();

[[nodiscard]] Result<> runInstall();
[[nodiscard]] Result<> runUpgrade();
[[nodiscard]] Result<> runUninstall();
[[nodiscard]] Result<> runLaunch();

}  // namespace orvane::cmd
