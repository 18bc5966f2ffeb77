// orvane-publish: the publisher's companion of orvane-updater. It writes the files
// that the updater reads: a build's zip archive, its signature, patches between
// builds.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "archive.h"
#include "errors/error.h"

namespace orvane::publish {
namespace {

// A one-line progress bar on standard error when it is a terminal.
std::function<void(double)> ProgressBar(std::string label) {
  if (::isatty(STDERR_FILENO) == 0) return {};
  return [label = std::move(label), last = -1](double p) mutable {
    int pct = static_cast<int>(p * 100);
    if (pct == last) return;
    last = pct;
    std::fprintf(stderr, "\r%s %3d%%%s", label.c_str(), pct, pct >= 100 ? "\n" : "");
  };
}

Result<> RunArchive(const std::string& folder, const std::string& out) {
  auto stats = WriteArchive(folder, out, ProgressBar("archiving"));
  if (!stats) return Fail(stats.error());
  std::printf("%s: %lld files (%lld bytes), %lld folders, %lld symbolic links\n", out.c_str(),
              static_cast<long long>(stats->files), static_cast<long long>(stats->bytes),
              static_cast<long long>(stats->dirs), static_cast<long long>(stats->symlinks));
  return {};
}

int Main(int argc, char** argv) {
  CLI::App app{"Writes the files that orvane-updater reads: archives, signatures, patches",
               "orvane-publish"};
  app.require_subcommand(1);
  std::function<Result<>()> action;

  std::string folder, out;
  CLI::App* archive = app.add_subcommand("archive", "Write a build folder's zip archive");
  archive->add_option("folder", folder, "the build folder")->required()->check(CLI::ExistingDirectory);
  archive->add_option("out", out, "the zip file to write")->required();
  archive->callback([&] { action = [&] { return RunArchive(folder, out); }; });

  CLI11_PARSE(app, argc, argv);
  if (auto r = action(); !r) {
    std::fprintf(stderr, "orvane-publish: %s\n", r.error().Message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace orvane::publish

int main(int argc, char** argv) { return orvane::publish::Main(argc, argv); }
