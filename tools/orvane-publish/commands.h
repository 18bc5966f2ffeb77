// The command table of orvane-publish: each command's name, its description in
// the help, and the function that declares its arguments and returns what runs it.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

namespace CLI {
class App;
}

namespace orvane::publish {

// Exit statuses. `verify` exits kWounded for a folder that does not match and
// kUsage when it could not check, as cmp and diff do.
inline constexpr int kFailed = 1;
inline constexpr int kWounded = 1;
inline constexpr int kUsage = 2;

// Runs a command once its command line is parsed; returns the exit status.
using Action = std::function<int()>;

struct Command {
  std::string_view name;
  std::string_view description;
  // Declares the command's arguments and options on its subcommand `sub` and
  // returns its action, which reads them after parsing.
  Action (*define)(CLI::App& sub);
};

// The commands in the order the help lists them.
[[nodiscard]] const std::vector<Command>& CommandTable();

}  // namespace orvane::publish
