// The built orvane-updater run against a loopback channel, in a home of its own,
// with the stand-in application recording each start.
#pragma once

#include <thread>

#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "updater/setup/multiverse.h"
#include "updater/setup/test_channel.h"

namespace orvane::testing {

namespace fs = std::filesystem;

class ConsoleInstallTest : public ::testing::Test {
 protected:
  ConsoleInstallTest() { env = UpdaterEnv(home, channel.url(), record); }

  // A build of the stand-in application: it records each start.
  static BuildSpec Build(const std::string& version) {
    static const std::string app = ReadFile(BuildPath("tests/orvane_fake_app"));
    BuildSpec b;
    b.files = {{"Orvane", app},
               {"resources/data.bin", RandomBytes(200 * 1024, 1)},
               {"resources/version.txt", version}};
    b.modes = {{"Orvane", 0755}};
    b.links = {{"resources/current", "version.txt"}};
    return b;
  }

  ProcessResult Run(std::vector<std::string> args, std::optional<unsigned> uid = {}) {
    args.insert(args.begin(), BuildPath("src/cmd/orvane-updater/orvane-updater").string());
    ProcessOptions options;
    options.env = env;
    options.uid = uid;
    return RunProcess(args, options);
  }

  fs::path BaseDir() const { return home / "data" / "Tarnwick" / "Orvane"; }
  std::string Log() const {
    return ReadFile(home / "state" / "Tarnwick" / "Orvane" / "logs" / "updater.txt");
  }
  std::string State() const {
    auto mv = setup::NewMultiverse({.AppName = "Orvane", .BaseDir = BaseDir().string()});
    return (*mv)->String();
  }
  std::string StateIs(const std::string& current, const std::string& ready) const {
    return "(" + BaseDir().string() + ")(current = \"" + current + "\", ready = \"" + ready + "\")";
  }

  // The application is started detached; wait until it has written its `n`th line.
  std::vector<std::string> WaitForRuns(std::size_t n) {
    std::vector<std::string> lines;
    for (int i = 0; i < 400; ++i) {
      lines.clear();
      if (fs::exists(record)) {
        std::string text = ReadFile(record);
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
          lines.push_back(text.substr(at, nl - at));
        }
      }
      if (lines.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return lines;
  }

  LogCapture quiet;  // the state checks open the multiverse, which logs
  ScopedEnv no_proxies = WithoutProxies();
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path record = tmp / "app-runs.txt";
  TestChannel channel{"org.tarnwick.orvane", "linux-amd64"};
  std::map<std::string, std::optional<std::string>> env;
};

}  // namespace orvane::testing
