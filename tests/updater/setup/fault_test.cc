// Every file operation of a flow, failed in turn. A clean run of the flow lists the
// operations it makes in the base folder; then, for each of them, the flow runs
// again from the same start with that one operation failing as a full disk, a
// refusal, an I/O error or a short write would make it fail. Whatever the flow
// reports, the installation must stay usable: the state file reads, the current
// version's folder is its build, a ready version's folder is its build, and the
// next run without faults ends where a clean run ends.
#include <filesystem>
#include <functional>
#include <map>
#include <regex>

#include "platform/fault.h"
#include "platform/fs.h"
#include "updater/installation_info.h"
#include "updater/setup/installer_fixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using platform::Fault;
using platform::FileOp;

std::string_view OpName(FileOp op) {
  switch (op) {
    case FileOp::kOpen:
      return "open";
    case FileOp::kCreate:
      return "create";
    case FileOp::kRead:
      return "read";
    case FileOp::kWrite:
      return "write";
    case FileOp::kSync:
      return "sync";
    case FileOp::kRename:
      return "rename";
    case FileOp::kRemove:
      return "remove";
    case FileOp::kMakeDir:
      return "mkdir";
    case FileOp::kSetMode:
      return "chmod";
    case FileOp::kList:
      return "list";
  }
  return "?";
}

// The fault each kind of operation meets: what a user's machine most often does
// to it.
Fault FaultFor(FileOp op) {
  switch (op) {
    case FileOp::kWrite:
      return Fault::kShortWrite;
    case FileOp::kCreate:
    case FileOp::kMakeDir:
      return Fault::kNoSpace;
    case FileOp::kRead:
    case FileOp::kSync:
      return Fault::kIo;
    default:
      return Fault::kPermission;
  }
}

// One operation of a flow: its kind and its path below the base folder, with the
// random part of temporary names taken out so that runs compare.
struct Point {
  FileOp op;
  std::string path;
  auto operator<=>(const Point&) const = default;
};

std::string Shown(const Point& p) { return fmt::format("{} {}", OpName(p.op), p.path); }

class FaultTest : public InstallerFixture {
 protected:
  void SetUp() override {
    channel.AddBuild("1.0", BuildV1());
    channel.AddBuild("2.0", BuildV2());
  }

  std::optional<Point> PointOf(FileOp op, const fs::path& path) const {
    const std::string full = path.lexically_normal().string();
    const std::string root = base.string();
    if (full.compare(0, root.size(), root) != 0) return std::nullopt;
    static const std::regex kTemp(R"(\.tmp-[0-9a-f]{16})");
    return Point{op, std::regex_replace(full.substr(root.size()), kTemp, ".tmp-*")};
  }

  // The distinct operations `flow` makes below the base folder, in first-seen order.
  std::vector<Point> Record(const std::function<void()>& flow) {
    std::mutex mu;
    std::vector<Point> seen;
    {
      platform::ScopedFaultHook hook([&](const platform::FaultPoint& at) -> std::optional<Fault> {
        if (auto p = PointOf(at.op, at.path)) {
          std::lock_guard lock(mu);
          if (std::find(seen.begin(), seen.end(), *p) == seen.end()) seen.push_back(*p);
        }
        return std::nullopt;
      });
      flow();
    }
    return seen;
  }

  // Runs `flow` with the first call at `point` failing; true when it was reached.
  bool RunFailing(const Point& point, const std::function<void()>& flow) {
    std::atomic<bool> fired{false};
    platform::ScopedFaultHook hook([&](const platform::FaultPoint& at) -> std::optional<Fault> {
      auto p = PointOf(at.op, at.path);
      if (!p || *p != point || fired.exchange(true)) return std::nullopt;
      return FaultFor(at.op);
    });
    flow();
    return fired;
  }

  void Reset() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }

  // The state as the file holds it; a file that does not read fails the test.
  std::optional<updater::InstallationInfo> ReadState() {
    auto bytes = platform::ReadFile(base / "state");
    if (!bytes) {
      EXPECT_TRUE(bytes.error().Is(ErrorKind::kNotFound)) << bytes.error().Message();
      return std::nullopt;
    }
    auto info = updater::UnmarshalInstallationInfo(*bytes);
    EXPECT_TRUE(info.has_value()) << "the state file does not read";
    if (!info) return std::nullopt;
    return *info;
  }

  // The installation is usable: the versions the state names have folders that are
  // their builds. With `installed`, a current version is required.
  void ExpectUsable(bool installed) {
    auto state = ReadState();
    if (installed) ASSERT_TRUE(state.has_value() && !state->installed_version().empty());
    if (!state) return;
    for (const std::string& v : {state->installed_version(), state->ready_version()}) {
      if (v.empty()) continue;
      if (!fs::is_directory(base / ("app-" + v))) {
        ADD_FAILURE() << "version " << v << " has no folder";
        continue;
      }
      EXPECT_EQ(DescribeTree(base / ("app-" + v)), DescribeTree(channel.BuildDir(v)))
          << "version " << v;
    }
  }

  // The table: each operation of a clean run, failed in turn.
  void ForEachFault(const std::function<void()>& prepare, const std::function<void()>& flow,
                    const std::function<void()>& check) {
    prepare();
    const std::vector<Point> points = Record(flow);
    ASSERT_FALSE(points.empty());
    for (const Point& point : points) {
      SCOPED_TRACE(Shown(point));
      prepare();
      EXPECT_TRUE(RunFailing(point, flow)) << "a second run did not reach the operation";
      check();
      if (::testing::Test::HasFailure()) return;  // one broken step tells the story
    }
  }

  // The upgrade from an installed 1.0 to the channel's 2.0, each operation failed
  // in turn; whichever plan the channel offers, 2.0 ends up ready.
  void ForEachUpgradeFault() {
    auto upgrade = [&] {
      auto installer = setup::NewInstaller(Settings());
      ASSERT_TRUE(installer.has_value());
      (void)(*installer)->Upgrade(*OpenMultiverse());
    };
    ForEachFault(
        [&] {
          Reset();
          Place("1.0");
        },
        upgrade,
        [&] {
          ExpectUsable(/*installed=*/true);
          upgrade();
          ExpectUsable(/*installed=*/true);
          EXPECT_EQ(State(), StateIs("1.0", "2.0"));
        });
  }
};

TEST_F(FaultTest, Install) {
  channel.SetLatest("1.0");
  auto install = [&] { (void)RunInstall(Settings()); };
  ForEachFault(
      [&] { Reset(); }, install,
      [&] {
        ExpectUsable(/*installed=*/false);
        install();
        ExpectUsable(/*installed=*/true);
        EXPECT_EQ(State(), StateIs("1.0", ""));
      });
}

TEST_F(FaultTest, UpgradeByPatches) {
  channel.SetLatest("2.0");
  channel.SetUpgradePath("1.0", "2.0", {channel.AddPatch("1.0", "2.0")});
  ForEachUpgradeFault();
}

TEST_F(FaultTest, UpgradeByArchive) {
  channel.SetLatest("2.0");  // no upgrade path: the archive it is
  ForEachUpgradeFault();
}

// The promotion at the start of launch: the ready version becomes current.
TEST_F(FaultTest, Promotion) {
  auto promote = [&] { (void)OpenMultiverse()->MakeReadyCurrent(); };
  ForEachFault(
      [&] {
        Reset();
        Place("1.0", "2.0");
      },
      promote,
      [&] {
        ExpectUsable(/*installed=*/true);
        auto mv = OpenMultiverse();
        if (mv->HasReadyPending()) {
          EXPECT_OK(mv->MakeReadyCurrent());
        }
        ExpectUsable(/*installed=*/true);
        EXPECT_EQ(State(), StateIs("2.0", ""));
      });
}

}  // namespace
}  // namespace orvane::testing
