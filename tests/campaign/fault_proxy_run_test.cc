// The real orvane-updater's install and upgrades (by patch and by archive) through a
// proxy that breaks the traffic: a seeded mix of cuts inside headers and bodies,
// resets, stalls, 503s and corrupted bytes. Each run must still end with the right
// version installed, complete, started, and no leftovers.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <httplib.h>

#include <chrono>
#include <cmath>
#include <random>

#include "campaign/campaign_support.h"
#include "support/fault_proxy.h"
#include "support/test_server.h"

namespace orvane::testing::campaign {
namespace {

namespace fs = std::filesystem;
using Fault = FaultProxy::Fault;

constexpr int kRoundsPerKind = 4;
// Faults per run stay below the clients' retry limit (5 in a row), so every run can
// be finished by retrying.
constexpr int kMaxFaults = 3;

enum class Kind { kInstall, kPatch, kArchive };

std::string_view Name(Kind kind) {
  switch (kind) {
    case Kind::kInstall: return "install";
    case Kind::kPatch: return "upgrade-patch";
    case Kind::kArchive: return "upgrade-archive";
  }
  return "";
}

class FaultProxyRun : public ::testing::Test {
 protected:
  void SetUp() override {
    patch = PublishBoth(channel);
    for (const std::string v : {"1.0", "2.0"}) direct[v] = channel.Info(v);
    // The home the upgrades start from: 1.0 installed, without the proxy.
    auto r = RunUpdater(home, channel.url(), tmp / "prepare.txt", {"install"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(ReadState(BaseDir(home)).installed, "1.0");
    fs::rename(home, with_1_0);
    channel.SetLatest("2.0");

    httplib::Client http(channel.url());
    auto archive = http.Get("/files/" + channel.FileName("archive", "2.0"));
    ASSERT_TRUE(archive && archive->status == 200);
    archive_2_0 = archive->body;
  }

  // Announces 2.0, with every file the update server names reached through `proxy`,
  // and offers the patch from 1.0 only for `kind` kPatch.
  void RouteThrough(const FaultProxy& proxy, Kind kind) {
    for (const auto& [version, info] : direct) {
      auto& routed = channel.Info(version);
      routed = info;
      routed.mutable_archive_file()->set_url(proxy.Via(info.archive_file().url()));
      routed.mutable_signature_file()->set_url(proxy.Via(info.signature_file().url()));
      channel.Publish(version);
    }
    channel.SetLatest("2.0");
    if (kind == Kind::kPatch) {
      auto routed = patch;
      routed.mutable_default_file()->set_url(proxy.Via(patch.default_file().url()));
      channel.SetUpgradePath("1.0", "2.0", {routed});
    } else {
      channel.Answer("/versions/1.0/upgrade-path/2.0", 404, "{}");
    }
  }

  // An offset inside the data of a file of the 2.0 archive: a byte the signature's
  // block hashes cover, so a flipped one can be noticed and fetched again.
  std::int64_t ArchiveDataOffset(std::mt19937& rng) {
    static const BuildSpec build = Build("2.0");
    const std::string& content = build.files.at("data/big-2.bin");
    for (int tries = 0; tries < 100; ++tries) {
      const auto at = std::uniform_int_distribution<std::size_t>(0, content.size() - 64)(rng);
      const auto found = archive_2_0.find(content.substr(at, 64));
      if (found != std::string::npos) {
        return static_cast<std::int64_t>(found) + std::uniform_int_distribution<std::int64_t>(0, 63)(rng);
      }
    }
    ADD_FAILURE() << "the archive holds data/big-2.bin in no form a byte of it can be found";
    return 0;
  }

  // One scripted fault for the next connection.
  static std::pair<Fault, std::string> DrawFault(std::mt19937& rng) {
    auto between = [&](std::int64_t lo, std::int64_t hi) {
      return std::uniform_int_distribution<std::int64_t>(lo, hi)(rng);
    };
    // Past the head: the first connections often carry a single JSON answer of a few
    // hundred bytes, later ones archive ranges; small offsets are drawn as often as
    // large ones, so that both kinds of body are cut.
    auto in_body = [&] {
      return static_cast<std::int64_t>(std::exp(std::uniform_real_distribution<double>(std::log(150), std::log(20000))(rng)));
    };
    switch (std::uniform_int_distribution<int>(0, 4)(rng)) {
      case 0: {
        // A response's head is about 150 bytes: the cut lands inside it.
        auto at = between(0, 120);
        return {FaultProxy::Cut(at), fmt::format("cut@{} (head)", at)};
      }
      case 1: {
        auto at = in_body();
        return {FaultProxy::Cut(at), fmt::format("cut@{}", at)};
      }
      case 2: {
        auto at = in_body();
        return {FaultProxy::Reset(at), fmt::format("reset@{}", at)};
      }
      case 3: {
        auto at = in_body();
        auto stall = std::chrono::milliseconds(between(200, 700));
        return {FaultProxy::StallThenCut(at, stall), fmt::format("stall {}ms@{}", stall.count(), at)};
      }
      default:
        return {FaultProxy::Answer503(), "503"};
    }
  }

  // Runs `kind` once through a fresh proxy with a drawn mix of faults; returns the
  // problems found.
  std::vector<std::string> Round(int n, Kind kind, std::mt19937& rng) {
    FaultProxy proxy(upstream_port());
    RouteThrough(proxy, kind);
    std::vector<std::string> drawn;
    const int faults = std::uniform_int_distribution<int>(1, kMaxFaults)(rng);
    for (int i = 0; i < faults; ++i) {
      auto [fault, text] = DrawFault(rng);
      proxy.Push(fault);
      drawn.push_back(std::move(text));
    }
    // A flipped byte in a file the updater can check: the archive's data, or the
    // patch (a patch that fails to apply gives way to the archive).
    if (std::bernoulli_distribution(0.5)(rng)) {
      if (kind == Kind::kPatch) {
        auto at = std::uniform_int_distribution<std::int64_t>(0, patch.default_file().size() - 1)(rng);
        proxy.CorruptBody("/files/patch-1.0-2.0", at);
        drawn.push_back(fmt::format("corrupt patch@{}", at));
      } else {
        auto at = ArchiveDataOffset(rng);
        proxy.CorruptBody("/files/" + channel.FileName("archive", "2.0"), at);
        drawn.push_back(fmt::format("corrupt archive@{}", at));
      }
    }

    ResetFolder(kind == Kind::kInstall ? fs::path() : with_1_0, home);
    const fs::path record = tmp / fmt::format("runs-{}.txt", n);
    const std::string command = kind == Kind::kInstall ? "install" : "upgrade";
    auto run = RunUpdater(home, proxy.url(), record, {command});

    std::vector<std::string> problems;
    bool failed = false;
    if (auto problem = ExitProblem(command, run); !problem.empty()) {
      problems.push_back(problem);
      failed = true;
    }
    if (kind != Kind::kInstall) {
      // The upgrade only queues 2.0: the next launch makes it current and starts it.
      State state = ReadState(BaseDir(home));
      if (state.installed != "1.0" || state.ready != "2.0") {
        problems.push_back(fmt::format("after the upgrade the state is (\"{}\", \"{}\")", state.installed, state.ready));
      }
      auto launch = RunUpdater(home, channel.url(), record, {"launch"});
      if (auto problem = ExitProblem("launch", launch); !problem.empty()) {
        problems.push_back(problem);
        failed = true;
      }
    }
    for (auto& p : Problems(home, channel, "2.0", record, failed)) problems.push_back(std::move(p));

    if (proxy.FaultsApplied() + proxy.BodiesCorrupted() > 0) ++broken;
    fmt::print("{:>2} {:<15} [{}] applied {} + {} corrupted, {} connections: {}\n", n, Name(kind),
               fmt::join(drawn, ", "), proxy.FaultsApplied(), proxy.BodiesCorrupted(), proxy.Connections(),
               problems.empty() ? "ok" : fmt::format("{}", fmt::join(problems, "; ")));
    std::fflush(stdout);
    return problems;
  }

  int upstream_port() const { return std::stoi(channel.url().substr(channel.url().rfind(':') + 1)); }

  ScopedEnv no_proxies = WithoutProxies();
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path with_1_0 = tmp / "with-1.0";
  TestChannel channel{"org.tarnwick.orvane", "linux-amd64"};
  proto::updater::Patch patch;
  std::map<std::string, proto::updater::BuildInfo> direct;
  std::string archive_2_0;
  int broken = 0;  // rounds in which the proxy did break something
};

TEST_F(FaultProxyRun, EveryRunThroughABrokenNetworkEndsWithTheLatestBuild) {
  std::mt19937 rng(Seed("fault-proxy run"));
  int n = 0;
  for (int round = 0; round < kRoundsPerKind; ++round) {
    for (Kind kind : {Kind::kInstall, Kind::kPatch, Kind::kArchive}) {
      const int round = n++;
      auto problems = Round(round, kind, rng);
      EXPECT_THAT(problems, ::testing::IsEmpty()) << "round " << round << ": " << Name(kind);
    }
  }
  // The campaign tested something: a fault past the end of every response of its
  // connection does nothing, but most rounds must have met one.
  EXPECT_GE(broken, n * 3 / 4);
}

}  // namespace
}  // namespace orvane::testing::campaign
