// Installing from a loopback channel: the warm-up, the install task, healing in
// place or through staging, and what the handlers see.
#include <chrono>
#include <filesystem>

#include "updater/setup/installer_fixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class InstallTest : public InstallerFixture {
 protected:
  void SetUp() override {
    channel.AddBuild("1.0", BuildV1());
    channel.SetLatest("1.0");
  }
};

TEST_F(InstallTest, FirstInstallGoesThroughStagingIntoAnEmptyBaseFolder) {
  auto run = RunInstall(Settings());
  ASSERT_FALSE(run->error) << run->error->Message();
  ASSERT_TRUE(run->finished);
  EXPECT_EQ(run->finished->BuildInfo.version(), "1.0");
  EXPECT_EQ(run->ends, 1);
  EXPECT_EQ(run->sources, std::vector<std::string>{"1.0"});

  EXPECT_EQ(DescribeTree(base / "app-1.0"), DescribeTree(channel.BuildDir("1.0")));
  EXPECT_EQ(State(), StateIs("1.0", ""));
  EXPECT_FALSE(fs::exists(base / "staging"));

  ASSERT_FALSE(run->labels.empty());
  EXPECT_EQ(run->labels.front(), "Warming up...");
  EXPECT_EQ(run->labels.back(), "All done!");
  EXPECT_THAT(run->labels, Contains(HasSubstr("% done - Downloading and installing @ ")));
  ASSERT_FALSE(run->progress.empty());
  for (double x : run->progress) {
    EXPECT_GE(x, 0.0);
    EXPECT_LE(x, 1.0);
  }

  // An empty channel name asks for this platform's default channel.
  EXPECT_THAT(channel.Paths(), Contains("/api/v1/updater/apps/orvane/channels/linux-amd64/latest"));
  EXPECT_TRUE(Logged("Installing to (" + (base / "staging" / "app-1.0").string() + ")"));
  EXPECT_TRUE(Logged("Used staging, queuing as ready then making current..."));
  // Every file of the build came from the archive.
  std::size_t total = 0;
  for (const auto& [path, content] : BuildV1().files) total += content.size();
  EXPECT_TRUE(Logged(fmt::format("{:.2f} KiB was healed @ ", static_cast<double>(total) / 1024)));
}

TEST_F(InstallTest, ReinstallHealsOnlyTheDamagedFileInPlace) {
  ASSERT_TRUE(RunInstall(Settings())->finished);
  const std::string archive = channel.FileName("archive", "1.0");
  const std::int64_t archive_size = channel.Info("1.0").archive_file().size();

  // One byte in the middle of big2 changes.
  fs::path damaged = base / "app-1.0" / "data" / "big2.bin";
  std::string content = ReadFile(damaged);
  content[kBig2 / 2] ^= 0x55;
  WriteFile(damaged, content);
  // A file that is not touched keeps its time.
  fs::path big1 = base / "app-1.0" / "data" / "big1.bin";
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  fs::last_write_time(big1, old_time);

  const std::int64_t before = channel.BytesSent(archive);
  auto run = RunInstall(Settings());
  ASSERT_TRUE(run->finished) << run->error->Message();
  const std::int64_t sent = channel.BytesSent(archive) - before;

  EXPECT_EQ(DescribeTree(base / "app-1.0"), DescribeTree(channel.BuildDir("1.0")));
  EXPECT_TRUE(Logged("Looks like ("));
  EXPECT_TRUE(Logged("Let's just heal that"));
  EXPECT_TRUE(Logged("Healed in-place"));
  EXPECT_TRUE(Logged("300.00 KiB was healed @ "));  // big2, rewritten whole
  EXPECT_FALSE(fs::exists(base / "staging"));
  EXPECT_EQ(State(), StateIs("1.0", ""));
  // big2's entry came over the wire, with the archive's directory and some
  // read-ahead; big1's 400 KiB did not.
  EXPECT_GE(sent, static_cast<std::int64_t>(kBig2));
  EXPECT_LT(sent, static_cast<std::int64_t>(kBig2 + 128 * 1024));
  EXPECT_LT(sent + static_cast<std::int64_t>(kBig1), archive_size + 128 * 1024);
  EXPECT_EQ(fs::last_write_time(big1), old_time);

  // A healthy folder downloads nothing from the archive.
  const int requests = channel.Requests(archive);
  ASSERT_TRUE(RunInstall(Settings())->finished);
  EXPECT_EQ(channel.Requests(archive), requests);
}

TEST_F(InstallTest, FailedFirstInstallLeavesNoStagingFolder) {
  // The archive holds another big2 than the signature vouches for: healing stops
  // half-way, after the other files were written into staging.
  BuildSpec other = BuildV1();
  other.files["data/big2.bin"] = RandomBytes(kBig2, 99);
  channel.AddBuild("1.0-other", other);
  *channel.Info("1.0").mutable_archive_file() = channel.Info("1.0-other").archive_file();
  channel.Publish("1.0");
  channel.SetLatest("1.0");

  auto run = RunInstall(Settings());
  ASSERT_TRUE(run->error);
  EXPECT_FALSE(run->finished);
  EXPECT_EQ(run->ends, 1);
  EXPECT_THAT(run->error->Message(), StartsWith("while installing: "));
  EXPECT_TRUE(Logged("Installing to (" + (base / "staging" / "app-1.0").string() + ")"));
  EXPECT_FALSE(fs::exists(base / "staging"));
  EXPECT_FALSE(fs::exists(base / "app-1.0"));
  EXPECT_EQ(State(), StateIs("", ""));
}

TEST_F(InstallTest, BuildWithoutSignatureOrArchiveFailsAtOnce) {
  const proto::updater::BuildInfo original = channel.Info("1.0");
  for (bool drop_signature : {true, false}) {
    SCOPED_TRACE(drop_signature ? "no signature" : "no archive");
    auto& info = channel.Info("1.0");
    info = original;
    if (drop_signature)
      info.clear_signature_file();
    else
      info.clear_archive_file();
    channel.SetLatest("1.0");
    auto run = RunInstall(Settings());
    ASSERT_TRUE(run->error);
    EXPECT_EQ(run->error->Message(), "missing signature or archive file");
    EXPECT_FALSE(run->finished);
    EXPECT_FALSE(fs::exists(base / "staging"));
  }
}

TEST_F(InstallTest, WarmUpFailureIsReportedAndTheWaitingInstallStops) {
  channel.Answer("/latest", 404, "{}");
  auto run = RunInstall(Settings("beta"));
  ASSERT_TRUE(run->error);
  EXPECT_THAT(run->error->Message(),
              StartsWith("error while getting latest version: invalid status code for GET "));
  EXPECT_THAT(run->error->Message(), HasSubstr("/channels/beta/latest: 404"));
  EXPECT_TRUE(run->sources.empty());
  EXPECT_TRUE(Logged("error Install error"));
  // The install task never got a build; it stopped when the installer went away.
  EXPECT_FALSE(run->finished);
  EXPECT_TRUE(run->labels.empty());
}

TEST_F(InstallTest, VersionThatCannotNameAFolderIsRefused) {
  for (const std::string version : {"..", "../../outside", "a/b"}) {
    SCOPED_TRACE(version);
    channel.Info("1.0").set_version(version);
    channel.SetLatest("1.0");
    auto run = RunInstall(Settings());
    ASSERT_TRUE(run->error);
    EXPECT_THAT(run->error->Message(), HasSubstr("cannot name a folder"));
    EXPECT_FALSE(fs::exists(tmp / "outside"));
    EXPECT_FALSE(fs::exists(base / "staging"));
  }
}

TEST(InstallProgressLabelTest, RateCountsTheWholeBuild) {
  struct Case {
    double fraction;
    std::int64_t total;
    double elapsed;
    std::string label;
  } cases[] = {
      {0.5, 10 * 1024 * 1024, 2.0, "50% done - Downloading and installing @ 2.50 MiB/s"},
      {0.999, 1000, 1.0, "99% done - Downloading and installing @ 999 B/s"},
      {1.0, 4096, 2.0, "100% done - Downloading and installing @ 2.00 KiB/s"},
      // No time measured yet: no rate yet.
      {0.25, 4096, 0.0, "25% done - Downloading and installing @ 0 B/s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(setup::InstallProgressLabel(c.fraction, c.total, c.elapsed), c.label);
  }
}

}  // namespace
}  // namespace orvane::testing
