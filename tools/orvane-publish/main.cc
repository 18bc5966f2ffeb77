// orvane-publish: the publisher's companion of orvane-updater. It writes the files
// that the updater reads (a build's zip archive, its signature, patches between
// builds), publishes builds into a channel of static files, and serves a channel
// for development.
#include <CLI/CLI.hpp>
#include <string>
#include <utility>
#include <vector>

#include "commands.h"

namespace orvane::publish {
namespace {

int Main(int argc, char** argv) {
  CLI::App app{
      "Writes the files that orvane-updater reads, publishes builds into a channel of "
      "static files and serves a channel for development",
      "orvane-publish"};
  app.require_subcommand(1);
  app.footer(
      "Exit status: 0 on success, 1 on failure, 2 for a command line that is not understood.\n"
      "verify exits 1 when the folder does not match and 2 when it could not check.");
  std::vector<std::pair<const CLI::App*, Action>> actions;
  for (const Command& command : CommandTable()) {
    CLI::App* sub = app.add_subcommand(std::string(command.name), std::string(command.description));
    actions.emplace_back(sub, command.define(*sub));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    int status = app.exit(e);
    return status == 0 ? 0 : kUsage;
  }
  for (const auto& [sub, action] : actions) {
    if (sub->parsed()) return action();
  }
  return kUsage;  // unreachable: exactly one command is required
}

}  // namespace
}  // namespace orvane::publish

int main(int argc, char** argv) { return orvane::publish::Main(argc, argv); }
