// Building versions from a loopback channel: chains of patches from an installed
// folder, an archive patch applied to nothing, and the checks before and after.
#include "updater/buildchain/buildchain.h"

#include <chrono>
#include <filesystem>

#include "support/test_support.h"
#include "updater/setup/installer_fixture.h"
#include "updater/setup/test_channel.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Versions are built here by applying patches served from a test channel, and the resulting
// folders are compared with the channel's own builds. The fixture registers three builds, makes
// patches between them on request and hands Apply a callback that names and records an output
// folder for each step. Apply reads the starting folder, then each step's output in turn, and
// returns the last one. Separate tests spoil a folder or its build information and expect
// CheckInstalled or Verify to name what is wrong.
class BuildChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    channel.AddBuild("1.0", BuildV1());
    channel.AddBuild("2.0", BuildV2());
    channel.AddBuild("3.0", BuildV3());
  }

  // Outputs go to <staging>/<index>-<version>; every request is recorded.
  buildchain::Chain ChainFrom(fs::path from, std::vector<buildchain::Step> steps) {
    // The callback captures `this`, so a chain must not outlive the fixture.
    buildchain::Chain chain{.from = std::move(from), .steps = std::move(steps)};
    chain.output = [this](const buildchain::Step& step, std::size_t index) -> Result<fs::path> {
      // The name is recorded as soon as a folder is asked for, so `outputs` also lists a step that
      // fails afterwards.
      outputs.push_back(fmt::format("{}-{}", index, step.version));
      return staging.path() / outputs.back();
    };
    return chain;
  }

  // The step carries the version it leads to. The version it starts from matters just for making
  // the patch, so steps must be listed in an order where each begins at the previous one's result.
  buildchain::Step StepTo(const std::string& from, const std::string& to) {
    return {to, channel.AddPatch(from, to).default_file()};
  }

  TestChannel channel;
  TempDir staging;
  std::vector<std::string> outputs;
};

TEST_F(BuildChainTest, ChainReadsEachOutputInTurn) {
  auto chain = ChainFrom(channel.BuildDir("1.0"), {StepTo("1.0", "2.0"), StepTo("2.0", "3.0")});
  // The snapshot has to be taken before Apply runs, or a change to the installed folder would go
  // unnoticed.
  const auto installed_before = DescribeTree(channel.BuildDir("1.0"));
  auto built = buildchain::Apply(chain);
  ASSERT_OK(built);
  EXPECT_EQ(*built, staging / "1-3.0");
  EXPECT_EQ(outputs, (std::vector<std::string>{"0-2.0", "1-3.0"}));
  EXPECT_EQ(DescribeTree(*built), DescribeTree(channel.BuildDir("3.0")));
  // Read by the second step, the build between the two takes no more room.
  EXPECT_FALSE(fs::exists(staging / "0-2.0"));
  // The installed folder is only read.
  EXPECT_EQ(DescribeTree(channel.BuildDir("1.0")), installed_before);
  EXPECT_OK(buildchain::Verify(channel.Info("3.0"), *built));
}

TEST_F(BuildChainTest, ArchivePatchAppliedToNothing) {
  TempDir empty;
  fs::create_directory(empty / "nothing");
  const std::string url =
      channel.ServeFile("archive-patch-2.0", MakePatch(empty / "nothing", channel.BuildDir("2.0")));
  proto::updater::File file;
  file.set_url(url);
  auto built = buildchain::Apply(ChainFrom({}, {{"2.0", file}}));
  ASSERT_OK(built);
  EXPECT_EQ(DescribeTree(*built), DescribeTree(channel.BuildDir("2.0")));
  EXPECT_OK(buildchain::Verify(channel.Info("2.0"), *built));
}

TEST_F(BuildChainTest, FailedStepStopsTheChainAndKeepsEarlierOutputs) {
  proto::updater::File broken;
  // The file is served at a working URL and its content is plain text, so what is wrong with this
  // step is the patch itself.
  broken.set_url(channel.ServeFile("broken.patch", "not a patch at all"));
  auto chain = ChainFrom(channel.BuildDir("1.0"), {StepTo("1.0", "2.0"), {"3.0", broken}});
  auto built = buildchain::Apply(chain);
  ASSERT_FALSE(built.has_value());
  // Both names are present because the second step's folder was requested before its patch failed.
  EXPECT_EQ(outputs, (std::vector<std::string>{"0-2.0", "1-3.0"}));
  // The caller removes its staging folder; nothing was cleaned behind its back.
  EXPECT_TRUE(fs::exists(staging / "0-2.0"));

  // An output the caller refuses ends the chain before anything is downloaded.
  auto refused = ChainFrom(channel.BuildDir("1.0"), {StepTo("1.0", "2.0")});
  refused.output = [](const buildchain::Step&, std::size_t) -> Result<fs::path> {
    return Fail(Errorf("no room for it"));
  };
  // The callback's error comes back word for word, with no text added around it.
  EXPECT_EQ(ERROR_MESSAGE(buildchain::Apply(refused)), "no room for it");
}

TEST_F(BuildChainTest, InstalledFolderMustMatchItsSignature) {
  TempDir installed;
  WriteBuild(installed / "app", BuildV1());
  EXPECT_OK(buildchain::CheckInstalled(channel.Info("1.0").signature_file(), installed / "app"));

  std::string big = ReadFile(installed / "app/data/big1.bin");
  big[70000] ^= 1;
  WriteFile(installed / "app/data/big1.bin", big);
  EXPECT_THAT(ERROR_MESSAGE(buildchain::CheckInstalled(channel.Info("1.0").signature_file(),
                                                       installed / "app")),
              HasSubstr("data/big1.bin"));
}

// The last patch takes what the check of the installed folder verified, unless a
// file changed since: data/big2.bin is the same in 2.0 and copied whole.
TEST_F(BuildChainTest, InstalledFileChangedAfterItsCheckIsCaughtInTheNewBuild) {
  auto signature = buildchain::ReadBuildSignature(channel.Info("2.0"));
  ASSERT_OK(signature);
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed" : "unchanged");
    TempDir installed;
    WriteBuild(installed / "app", BuildV1());
    // Written long before the check: an unchanged time means an unchanged file.
    for (const auto& e : fs::recursive_directory_iterator(installed / "app")) {
      if (e.is_regular_file() && !e.is_symlink()) {
        fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
      }
    }
    auto check =
        buildchain::CheckInstalledFor(channel.Info("1.0").signature_file(), installed / "app");
    ASSERT_OK(check);
    if (change) {
      std::string big = ReadFile(installed / "app/data/big2.bin");
      big[5] ^= 1;
      WriteFile(installed / "app/data/big2.bin", big);
    }
    outputs.clear();
    auto chain = ChainFrom(installed / "app", {StepTo("1.0", "2.0")});
    chain.check = &*signature;
    chain.installed = check->get();
    auto built = buildchain::Apply(chain);
    if (change) {
      EXPECT_THAT(ERROR_MESSAGE(built),
                  AllOf(StartsWith("while checking version 2.0 against its signature: "),
                        HasSubstr("data/big2.bin")));
    } else {
      ASSERT_OK(built);
      EXPECT_EQ(DescribeTree(*built), DescribeTree(channel.BuildDir("2.0")));
    }
  }
}

// Whatever was built, it is refused unless it is exactly the build.
TEST_F(BuildChainTest, VerifyRefusesAnythingButTheBuild) {
  struct Case {
    const char* name;
    // Either function may be null: a case spoils the folder or the build information, and the loop
    // skips the one that is not set.
    std::function<void(const fs::path&)> spoil;
    std::function<void(proto::updater::BuildInfo&)> spoil_info;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"extra file", [](const fs::path& d) { WriteFile(d / "data/extra", "x"); }, nullptr,
       "file \"data/extra\" is not part of the build"},
      {"extra folder", [](const fs::path& d) { fs::create_directory(d / "more"); }, nullptr,
       "folder \"more\" is not part of the build"},
      {"file where a link was",
       [](const fs::path& d) {
         // The link is removed first because writing through it would change its target and leave
         // the link in place.
         fs::remove(d / "current");
         WriteFile(d / "current", "x");
       },
       nullptr, "file \"current\" is not part of the build"},
      {"missing file", [](const fs::path& d) { fs::remove(d / "readme.txt"); }, nullptr,
       "readme.txt"},
      {"changed byte",
       [](const fs::path& d) {
         std::string b = ReadFile(d / "lib/libfoo.so");
         // As with a damaged installed file, the size stays the same and the content alone
         // differs.
         b[0] ^= 1;
         WriteFile(d / "lib/libfoo.so", b);
       },
       nullptr, "lib/libfoo.so"},
      {"no signature", nullptr,
       [](proto::updater::BuildInfo& info) { info.clear_signature_file(); },
       "the build has no signature file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh folder, so damage from one cannot show up in the next.
    TempDir dir;
    WriteBuild(dir / "app", BuildV2());
    if (c.spoil) c.spoil(dir / "app");
    // This is a copy, so clearing its signature does not affect the channel or later cases.
    proto::updater::BuildInfo info = channel.Info("2.0");
    if (c.spoil_info) c.spoil_info(info);
    const std::string message = ERROR_MESSAGE(buildchain::Verify(info, dir / "app"));
    // The prefix names the version even when there is no signature to check against, so it is
    // expected in all the cases.
    EXPECT_THAT(message, StartsWith("while checking version 2.0 against its signature: "));
    EXPECT_THAT(message, HasSubstr(c.want));
  }
}

}  // namespace
}  // namespace orvane::testing
