// What the installer tests share: three builds of a small application, a channel
// that serves them, a base folder and a way to run an install to its end.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "support/test_server.h"
#include "support/test_support.h"
#include "updater/setup/installer.h"
#include "updater/setup/multiverse.h"
#include "updater/setup/test_channel.h"

namespace orvane::testing {

inline constexpr std::size_t kBig1 = 400 * 1024;
inline constexpr std::size_t kBig2 = 300 * 1024;

// 1.0: an executable, two large files that do not compress, a library with a link
// to it, a link to a folder and an empty folder.
inline BuildSpec BuildV1() {
  BuildSpec b;
  b.files = {
      {"Orvane", "#!/bin/sh\necho 1.0\n"},
      {"data/big1.bin", RandomBytes(kBig1, 1)},
      {"data/big2.bin", RandomBytes(kBig2, 2)},
      {"lib/libfoo.so", "foo 1.0"},
      {"readme.txt", "hello"},
  };
  b.modes = {{"Orvane", 0755}, {"lib/libfoo.so", 0755}};
  b.dirs = {"plugins"};
  b.links = {{"current", "data"}, {"lib/libfoo.so.1", "libfoo.so"}};
  return b;
}

// 2.0: one block of big1 changed, the library and the executable changed, a new file.
inline BuildSpec BuildV2() {
  BuildSpec b = BuildV1();
  std::string& big1 = b.files["data/big1.bin"];
  big1.replace(150 * 1024, 1000, RandomBytes(1000, 3));
  b.files["Orvane"] = "#!/bin/sh\necho 2.0\n";
  b.files["lib/libfoo.so"] = "foo 2.0";
  b.files["data/new.txt"] = "new in 2.0";
  return b;
}

// 3.0: one block of big2 changed, the executable changed, readme.txt gone.
inline BuildSpec BuildV3() {
  BuildSpec b = BuildV2();
  b.files["data/big2.bin"].replace(10, 500, RandomBytes(500, 4));
  b.files["Orvane"] = "#!/bin/sh\necho 3.0\n";
  b.files.erase("readme.txt");
  return b;
}

// Everything an install reported, in order.
struct InstallRun {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> error;
  std::optional<setup::InstallSource> finished;
  int ends = 0;  // OnError and OnFinish calls
  std::vector<std::string> sources;
  std::vector<std::string> labels;
  std::vector<double> progress;
};

class InstallerFixture : public ::testing::Test {
 protected:
  [[nodiscard]] std::unique_ptr<setup::Multiverse> OpenMultiverse() const {
    auto mv = setup::NewMultiverse({.AppName = "Orvane", .BaseDir = base.string()});
    EXPECT_TRUE(mv.has_value());
    return mv ? std::move(*mv) : nullptr;
  }
  [[nodiscard]] std::string State() const { return OpenMultiverse()->String(); }
  [[nodiscard]] std::string StateIs(const std::string& current, const std::string& ready) const {
    return "(" + base.string() + ")(current = \"" + current + "\", ready = \"" + ready + "\")";
  }

  [[nodiscard]] setup::InstallerSettings Settings(std::string channel_name = "") const {
    return {.AppID = "orvane",
            .ChannelName = std::move(channel_name),
            .UpdaterServerURL = channel.url()};
  }

  // Makes `version` current (and `ready` ready, when given) without the installer.
  void Place(const std::string& version, const std::string& ready = "") {
    auto mv = OpenMultiverse();
    auto queue = [&](const std::string& v) {
      std::filesystem::path staging = base / "staging";
      std::filesystem::create_directories(base);
      std::filesystem::copy(
          channel.BuildDir(v), staging,
          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
      ASSERT_OK(mv->QueueReady({v, staging.string()}));
    };
    queue(version);
    ASSERT_OK(mv->MakeReadyCurrent());
    if (!ready.empty()) queue(ready);
  }

  // Runs a warm-up and an install to the end of the install (or of the warm-up,
  // when it fails), then lets the installer go.
  std::unique_ptr<InstallRun> RunInstall(setup::InstallerSettings settings) {
    auto run = std::make_unique<InstallRun>();
    InstallRun* r = run.get();
    auto end = [r](auto&& set) {
      std::lock_guard lock(r->mu);
      set();
      ++r->ends;
      r->cv.notify_all();
    };
    settings.OnError = [r, end](const Error& e) { end([&] { r->error = e; }); };
    settings.OnFinish = [r, end](const setup::InstallSource& s) { end([&] { r->finished = s; }); };
    settings.OnSource = [r](const setup::InstallSource& s) {
      std::lock_guard lock(r->mu);
      r->sources.push_back(s.BuildInfo.version());
    };
    settings.OnProgressLabel = [r](std::string_view label) {
      std::lock_guard lock(r->mu);
      r->labels.emplace_back(label);
    };
    settings.OnProgress = [r](double x) {
      std::lock_guard lock(r->mu);
      r->progress.push_back(x);
    };
    auto installer = setup::NewInstaller(std::move(settings));
    EXPECT_TRUE(installer.has_value());
    if (!installer) return run;
    (*installer)->WarmUp();
    (*installer)->Install(OpenMultiverse());
    {
      std::unique_lock lock(r->mu);
      r->cv.wait(lock, [&] { return r->ends > 0; });
    }
    installer->reset();
    return run;
  }

  [[nodiscard]] bool Logged(std::string_view text) const { return logs.Contains(text); }
  // Logged after the first `mark` lines.
  [[nodiscard]] bool LoggedSince(std::size_t mark, std::string_view text) const {
    auto lines = logs.Lines();
    for (std::size_t i = mark; i < lines.size(); ++i) {
      if (lines[i].find(text) != std::string::npos) return true;
    }
    return false;
  }

  LogCapture logs{log::Level::kDebug};
  ScopedEnv no_proxies = WithoutProxies();
  TempDir tmp;
  std::filesystem::path base = tmp / "base";
  TestChannel channel;
};

}  // namespace orvane::testing
