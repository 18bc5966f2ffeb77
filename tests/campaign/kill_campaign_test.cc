// A seeded campaign of SIGKILLs at random points of the real orvane-updater's
// install, upgrades (by patch and by archive) and promotion. After each kill the
// next run a user would make (launch, or install when nothing is installed yet) must
// succeed, start a complete build of the right version and leave no leftovers.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <random>
#include <set>

#include "campaign/campaign_support.h"
#include "support/test_server.h"

namespace orvane::testing::campaign {
namespace {

namespace fs = std::filesystem;

struct Step {
  std::string name;
  // Kills of this step. A promotion's work (moving the current folder aside, saving
  // the state, removing the old folder) is a small part of its run, and its rounds
  // are the shortest: it gets more of them.
  int kills;
  fs::path start;                  // the home the step starts from; empty: no home at all
  std::vector<std::string> args;   // the command that is killed
  std::set<std::string> versions;  // the versions a follow-up may rightly start
  std::function<void()> serve;     // what the channel answers during the step
  double seconds = 0;              // an unkilled run's length
};

class KillCampaign : public ::testing::Test {
 protected:
  void SetUp() override {
    patch = PublishBoth(channel);
    // Homes the steps start from: 1.0 installed; then 2.0 ready as well.
    ASSERT_NO_FATAL_FAILURE(Prepare("", {"install"}, with_1_0, {"1.0", ""}));
    channel.SetLatest("2.0");
    ServePatch();
    ASSERT_NO_FATAL_FAILURE(Prepare(with_1_0, {"upgrade"}, with_2_0_ready, {"1.0", "2.0"}));
  }

  void Prepare(const fs::path& from, const std::vector<std::string>& args, const fs::path& to,
               const State& expected) {
    ResetFolder(from, home);
    auto r = RunUpdater(home, channel.url(), tmp / "prepare.txt", args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    State state = ReadState(BaseDir(home));
    ASSERT_EQ(state.installed, expected.installed);
    ASSERT_EQ(state.ready, expected.ready);
    fs::rename(home, to);
  }

  void ServePatch() { channel.SetUpgradePath("1.0", "2.0", {patch}); }
  void ServeNoPatch() { channel.Answer("/versions/1.0/upgrade-path/2.0", 404, "{}"); }

  // One round: the step's command (killed after `delay` seconds, or left to finish),
  // then the follow-up run and the checks. Returns the problems found.
  std::vector<std::string> Round(int n, const Step& step, std::optional<double> delay) {
    ResetFolder(step.start, home);
    step.serve();
    const auto started = std::chrono::steady_clock::now();
    auto run = RunUpdater(home, channel.url(), tmp / fmt::format("killed-{}.txt", n), step.args, delay);
    last_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const bool killed = delay && run.exit_code == 137;

    std::vector<std::string> problems;
    if (!killed) {
      if (auto problem = ExitProblem(step.args[0], run); !problem.empty()) {
        problems.push_back("unkilled: " + problem);
      }
    }
    // What the state says after the kill decides what the next run starts: the ready
    // version once it was queued, else the current one; with neither, the next
    // install installs the latest.
    State after = ReadState(BaseDir(home));
    const std::string expected = !after.ready.empty()       ? after.ready
                                 : !after.installed.empty() ? after.installed
                                                            : "2.0";
    if (!step.versions.contains(expected)) {
      problems.push_back(fmt::format("after the kill the state is (\"{}\", \"{}\")", after.installed, after.ready));
    }

    const std::vector<std::string> follow = {after.installed.empty() ? "install" : "launch"};
    const fs::path record = tmp / fmt::format("runs-{}.txt", n);
    auto next = RunUpdater(home, channel.url(), record, follow);
    const std::string failure = ExitProblem(follow[0], next);
    if (!failure.empty()) problems.push_back(failure);
    for (auto& p : Problems(home, channel, expected, record, !failure.empty())) problems.push_back(std::move(p));

    fmt::print("{:>2} {:<15} {:<11} {:<22} then {:<7} expected {}: {}\n", n, step.name,
               delay ? fmt::format("{:.3f} s", *delay) : std::string("no kill"),
               killed ? fmt::format("killed ({:.3f} s)", last_seconds)
                      : fmt::format("ended {} ({:.3f} s)", run.exit_code, last_seconds),
               follow[0], expected, problems.empty() ? "ok" : fmt::format("{}", fmt::join(problems, "; ")));
    std::fflush(stdout);
    return problems;
  }

  ScopedEnv no_proxies = WithoutProxies();
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path with_1_0 = tmp / "with-1.0";
  fs::path with_2_0_ready = tmp / "with-2.0-ready";
  TestChannel channel{"org.tarnwick.orvane", "linux-amd64"};
  proto::updater::Patch patch;
  double last_seconds = 0;
};

TEST_F(KillCampaign, EveryKillLeavesAnInstallationTheNextRunCompletes) {
  std::vector<Step> steps = {
      {"install", 9, "", {"install"}, {"2.0"}, [] {}},
      {"upgrade-patch", 8, with_1_0, {"upgrade"}, {"1.0", "2.0"}, [this] { ServePatch(); }},
      {"upgrade-archive", 8, with_1_0, {"upgrade"}, {"1.0", "2.0"}, [this] { ServeNoPatch(); }},
      {"promotion", 15, with_2_0_ready, {"launch"}, {"2.0"}, [this] { ServePatch(); }},
  };
  std::mt19937 rng(Seed("kill campaign"));

  // Each step once unkilled: it must pass the same checks, and its length bounds the
  // kills' delays.
  int n = 0;
  for (Step& step : steps) {
    const int round = n++;
    auto problems = Round(round, step, std::nullopt);
    EXPECT_THAT(problems, ::testing::IsEmpty()) << "round " << round << ": " << step.name << " unkilled";
    step.seconds = last_seconds;
  }
  std::vector<const Step*> kills;
  for (const Step& step : steps) kills.insert(kills.end(), static_cast<std::size_t>(step.kills), &step);
  std::shuffle(kills.begin(), kills.end(), rng);
  for (const Step* step : kills) {
    const int round = n++;
    const double delay = std::uniform_real_distribution<double>(0.0, step->seconds)(rng);
    auto problems = Round(round, *step, delay);
    EXPECT_THAT(problems, ::testing::IsEmpty())
        << "round " << round << ": " << step->name << " killed after " << delay << " s";
  }
}

}  // namespace
}  // namespace orvane::testing::campaign
