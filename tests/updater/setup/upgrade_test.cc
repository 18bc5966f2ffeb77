// Upgrading from a loopback channel: the plan choice, patches, the archive, and the
// check of every new version against its build's signature.
#include <filesystem>

#include "support/test_server.h"
#include "updater/setup/installer_fixture.h"

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class UpgradeTest : public InstallerFixture {
 protected:
  void SetUp() override {
    channel.AddBuild("1.0", BuildV1());
    channel.AddBuild("2.0", BuildV2());
    channel.AddBuild("3.0", BuildV3());
  }

  Result<setup::UpgradeResult> Upgrade() {
    auto installer = setup::NewInstaller(Settings());
    if (!installer) return Fail(installer.error());
    auto mv = OpenMultiverse();
    return (*installer)->Upgrade(*mv);
  }

  // The new version is ready, complete, and the current one untouched.
  void ExpectReady(const std::string& current, const std::string& ready) {
    EXPECT_EQ(State(), StateIs(current, ready));
    EXPECT_EQ(DescribeTree(base / ("app-" + ready)), DescribeTree(channel.BuildDir(ready)));
    EXPECT_EQ(DescribeTree(base / ("app-" + current)), DescribeTree(channel.BuildDir(current)));
    EXPECT_FALSE(fs::exists(base / "staging"));
  }

  // Nothing changed: the state, no new folder, no staging folder.
  void ExpectUnchanged(const std::string& current, const std::string& latest) {
    EXPECT_EQ(State(), StateIs(current, ""));
    EXPECT_FALSE(fs::exists(base / ("app-" + latest)));
    EXPECT_FALSE(fs::exists(base / "staging"));
  }

  int Downloads(const std::string& kind, const std::string& version) {
    return channel.Requests(channel.FileName(kind, version));
  }
};

TEST_F(UpgradeTest, ChainOfTwoPatches) {
  Place("1.0");
  channel.SetLatest("3.0");
  auto p2 = channel.AddPatch("1.0", "2.0");
  auto p3 = channel.AddPatch("2.0", "3.0");
  channel.SetUpgradePath("1.0", "3.0", {p2, p3});
  ASSERT_LT(p2.default_file().size() + p3.default_file().size(),
            channel.Info("3.0").archive_file().size());

  auto r = Upgrade();
  ASSERT_OK(r);
  EXPECT_TRUE(r->DidUpgrade);
  ExpectReady("1.0", "3.0");
  EXPECT_EQ(Downloads("archive", "3.0"), 0);
  EXPECT_FALSE(fs::exists(base / "app-2.0"));  // the step between stayed in staging

  EXPECT_TRUE(Logged("Installed 1.0"));
  EXPECT_TRUE(Logged("Upgrade path: 1.0 → 2.0 → 3.0"));
  EXPECT_TRUE(Logged("(in 2 patches)"));
  EXPECT_TRUE(Logged("↺ Archive  cost: "));
  EXPECT_TRUE(Logged("But first, let's check (" + (base / "app-1.0").string() +
                     ") is a valid build for (1.0)"));
  EXPECT_TRUE(Logged("Upgrading to 2.0..."));
  EXPECT_TRUE(Logged("Upgrading to 3.0..."));
  EXPECT_TRUE(Logged("Fully upgraded into (" + (base / "staging" / "app-3.0").string() + ")"));
  EXPECT_TRUE(Logged("Patching went fine!"));
}

// The plan is chosen by the sizes the server reports: the patches only when they
// cost strictly less than the archive; the optimized file only when smaller.
TEST_F(UpgradeTest, PlanAndPatchFileChosenByReportedSize) {
  Place("1.0");
  channel.SetLatest("2.0");
  const proto::updater::Patch real = channel.AddPatch("1.0", "2.0");
  const std::int64_t archive = channel.Info("2.0").archive_file().size();
  const std::int64_t size = real.default_file().size();
  proto::updater::File missing;  // a file the server does not have
  missing.set_url(channel.url() + "/files/nothing-here");

  struct Case {
    std::string name;
    std::optional<proto::updater::File> default_file, optimized_file;
    bool patched;
  };
  auto with_size = [](proto::updater::File f, std::int64_t n) {
    f.set_size(n);
    return f;
  };
  const Case cases[] = {
      {"patch cheaper", real.default_file(), std::nullopt, true},
      {"same cost as the archive", with_size(real.default_file(), archive), std::nullopt, false},
      {"dearer than the archive", with_size(real.default_file(), archive + 1), std::nullopt, false},
      {"optimized is larger", real.default_file(), with_size(missing, size + 1), true},
      {"optimized is smaller", with_size(missing, size + 1), real.default_file(), true},
      {"optimized is the same size", real.default_file(), with_size(missing, size), true},
      {"no default file", std::nullopt, real.default_file(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    proto::updater::Patch patch;
    patch.set_version("2.0");
    if (c.default_file) *patch.mutable_default_file() = *c.default_file;
    if (c.optimized_file) *patch.mutable_optimized_file() = *c.optimized_file;
    channel.SetUpgradePath("1.0", "2.0", {patch});
    const int archive_downloads = Downloads("archive", "2.0");
    const std::size_t mark = logs.Lines().size();
    auto logged = [&](std::string_view text) { return LoggedSince(mark, text); };

    auto r = Upgrade();
    ASSERT_OK(r);
    EXPECT_TRUE(r->DidUpgrade);
    ExpectReady("1.0", "2.0");
    EXPECT_EQ(logged("Patching went fine!"), c.patched);
    EXPECT_EQ(Downloads("archive", "2.0") > archive_downloads, !c.patched);
    if (!c.default_file) {
      EXPECT_TRUE(logged("Missing patch for version 2.0, giving up patch plan"));
      EXPECT_TRUE(logged("↑ No patch-based upgrade path found"));
    }
    if (!c.patched && c.default_file) {
      EXPECT_TRUE(logged("Overall extract speed: "));
      EXPECT_FALSE(logged("Patching went wrong"));
    }
    // Start again from 1.0 alone.
    fs::remove_all(base);
    Place("1.0");
  }
}

TEST_F(UpgradeTest, DamagedCurrentFolderFallsBackToTheArchive) {
  Place("1.0");
  channel.SetLatest("2.0");
  channel.SetUpgradePath("1.0", "2.0", {channel.AddPatch("1.0", "2.0")});
  WriteFile(base / "app-1.0" / "readme.txt", "hellO");

  auto r = Upgrade();
  ASSERT_OK(r);
  EXPECT_TRUE(r->DidUpgrade);
  EXPECT_TRUE(Logged("Patching went wrong, falling back to archive."));
  EXPECT_TRUE(Logged("The patching error was: "));
  EXPECT_TRUE(Logged("Overall extract speed: "));
  // The current folder was refused before any patch was fetched.
  EXPECT_EQ(channel.Requests("patch-1.0-2.0"), 0);
  EXPECT_EQ(State(), StateIs("1.0", "2.0"));
  EXPECT_EQ(DescribeTree(base / "app-2.0"), DescribeTree(channel.BuildDir("2.0")));
  EXPECT_EQ(ReadFile(base / "app-1.0" / "readme.txt"), "hellO");  // only read
  EXPECT_FALSE(fs::exists(base / "staging"));
}

TEST_F(UpgradeTest, AlreadyUpToDate) {
  Place("2.0");
  channel.SetLatest("2.0");
  auto r = Upgrade();
  ASSERT_OK(r);
  EXPECT_FALSE(r->DidUpgrade);
  EXPECT_TRUE(Logged("We're up-to-date!"));
  EXPECT_EQ(State(), StateIs("2.0", ""));
  // Only the latest build was asked for.
  for (const auto& path : channel.Paths()) EXPECT_THAT(path, HasSubstr("/latest"));
}

TEST_F(UpgradeTest, ReadyVersionAlreadyTheLatest) {
  Place("1.0", "2.0");
  channel.SetLatest("2.0");
  auto r = Upgrade();
  ASSERT_OK(r);
  EXPECT_TRUE(r->DidUpgrade);
  EXPECT_TRUE(Logged("Current is behind, but we have a ready version and it is the latest! (2.0)"));
  EXPECT_EQ(State(), StateIs("1.0", "2.0"));
  for (const auto& path : channel.Paths()) EXPECT_THAT(path, Not(HasSubstr("/files/")));
}

TEST_F(UpgradeTest, OlderReadyVersionIsReplaced) {
  Place("1.0", "2.0");
  channel.SetLatest("3.0");
  auto r = Upgrade();  // no upgrade path: the archive
  ASSERT_OK(r);
  EXPECT_TRUE(Logged("While looking for upgrade path: "));
  EXPECT_TRUE(Logged("Giving up patch plan"));
  EXPECT_TRUE(Logged("Replacing ready (2.0) with (3.0)"));
  ExpectReady("1.0", "3.0");
}

// The first failure ends the upgrade: an answer that never ends is not waited for
// when nothing is installed to upgrade anyway (it holds the request for as long as
// the server lives, so waiting for it would never end).
TEST_F(UpgradeTest, FirstFailureEndsTheUpgradeWithoutWaitingForTheServer) {
  TestServer hung;
  hung.Trickle("/api/v1/updater/apps/orvane/channels/" + setup::DefaultChannel() + "/latest");
  auto settings = Settings();
  settings.UpdaterServerURL = hung.url();
  auto installer = setup::NewInstaller(settings);
  ASSERT_OK(installer);
  auto r = (*installer)->Upgrade(*OpenMultiverse());
  EXPECT_EQ(ERROR_MESSAGE(r), "task 2: No version currently installed");
}

TEST_F(UpgradeTest, StateFailures) {
  channel.SetLatest("2.0");
  auto r = Upgrade();  // nothing installed
  EXPECT_EQ(ERROR_MESSAGE(r), "task 2: No version currently installed");

  Place("1.0");
  channel.Answer("/latest", 500, "{}");
  r = Upgrade();
  EXPECT_THAT(ERROR_MESSAGE(r), StartsWith("task 1: invalid status code for GET "));

  channel.Info("2.0").clear_archive_file();
  channel.SetLatest("2.0");
  r = Upgrade();
  EXPECT_THAT(ERROR_MESSAGE(r), StartsWith("task 2: Default archive not found for version "));
  ExpectUnchanged("1.0", "2.0");
}

// What patches build is checked against the build's signature before it is
// queued: a patch that yields other bytes is dropped for the archive.
TEST_F(UpgradeTest, PatchedVersionThatDoesNotMatchItsSignatureFallsBackToTheArchive) {
  Place("1.0");
  channel.SetLatest("2.0");
  BuildSpec tampered = BuildV2();
  tampered.files["lib/libfoo.so"] = "foo 2.0 and something else";
  channel.AddBuild("2.0-tampered", tampered);
  std::string patch = MakePatch(channel.BuildDir("1.0"), channel.BuildDir("2.0-tampered"));
  proto::updater::Patch record;
  record.set_version("2.0");
  record.mutable_default_file()->set_size(static_cast<std::int64_t>(patch.size()));
  record.mutable_default_file()->set_url(channel.ServeFile("patch-tampered", patch));
  channel.SetUpgradePath("1.0", "2.0", {record});

  auto r = Upgrade();
  ASSERT_OK(r);
  EXPECT_TRUE(Logged("Patching went wrong, falling back to archive."));
  // The detailed form lists the contexts on lines of their own.
  EXPECT_TRUE(Logged("\nwhile checking version 2.0 against its signature\n"));
  EXPECT_TRUE(Logged("The patching error was: ~"));  // a wound
  EXPECT_GT(channel.Requests("patch-tampered"), 0);
  ExpectReady("1.0", "2.0");
}

// Entries the signature does not list as they are never reach the disk; what the
// archive lacks or holds other bytes of is found by the check of the result.
TEST_F(UpgradeTest, ArchiveThatDoesNotMatchItsSignatureQueuesNothing) {
  Place("1.0");
  struct Case {
    std::string name;
    BuildSpec spec;
    std::string start;
    std::string error;
  };
  BuildSpec changed = BuildV2(), longer = BuildV2(), extra = BuildV2(), missing = BuildV2();
  changed.files["Orvane"] = "#!/bin/sh\necho 2.1\n";  // the same length
  longer.files["Orvane"] = "#!/bin/sh\necho something else\n";
  extra.files["lib/preload.so"] = "not part of 2.0";
  missing.files.erase("data/new.txt");
  const std::string checking = "while checking version 2.0 against its signature: ";
  const Case cases[] = {
      {"changed", changed, checking, "wound"},
      {"longer", longer, "while extracting \"Orvane\": ",
       "the archive's entry has 30 bytes, the build's signature lists 19"},
      {"extra", extra, "while extracting \"lib/preload.so\": ",
       "the build's signature does not list it"},
      {"missing", missing, checking, "wound"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    channel.AddBuild("2.0-" + c.name, c.spec);
    auto& info = channel.Info("2.0");
    *info.mutable_archive_file() = channel.Info("2.0-" + c.name).archive_file();
    channel.SetLatest("2.0");
    auto r = Upgrade();
    EXPECT_THAT(ERROR_MESSAGE(r), StartsWith(c.start));
    EXPECT_THAT(ERROR_MESSAGE(r), HasSubstr(c.error));
    ExpectUnchanged("1.0", "2.0");
  }
}

TEST_F(UpgradeTest, BuildWithoutSignatureIsNotQueued) {
  Place("1.0");
  channel.Info("2.0").clear_signature_file();
  channel.SetLatest("2.0");
  auto r = Upgrade();
  // Refused before anything is downloaded: the signature tells the room it needs.
  EXPECT_EQ(ERROR_MESSAGE(r), "build 2.0 has no signature file");
  EXPECT_EQ(channel.Requests(channel.FileName("archive", "2.0")), 0);
  ExpectUnchanged("1.0", "2.0");
}

TEST_F(UpgradeTest, EmptyUpgradePathIsTriedThenTheArchive) {
  Place("1.0");
  channel.SetLatest("2.0");
  channel.SetUpgradePath("1.0", "2.0", {});
  auto r = Upgrade();
  ASSERT_OK(r);
  EXPECT_TRUE(Logged("↑ Patching cost: 0 B (in 0 patches)"));
  EXPECT_TRUE(Logged("Patching went wrong, falling back to archive."));
  EXPECT_TRUE(Logged("the upgrade path from 1.0 has no patches"));
  ExpectReady("1.0", "2.0");
}

}  // namespace
}  // namespace orvane::testing
