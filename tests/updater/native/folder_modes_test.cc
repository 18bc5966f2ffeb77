// A build with read-only folders, installed and upgraded by an ordinary user
// through the built orvane-updater: every way of making a version folder (install
// by healing, upgrade by patches, upgrade by the archive) gives the same modes, and
// the folders left behind can be removed again.
#include <sys/stat.h>

#include "updater/native/console_fixture.h"

namespace orvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class FolderModesTest : public ConsoleInstallTest {
 protected:
  // The stand-in application with read-only folders holding a folder, files of
  // several modes, a link and an empty folder.
  static BuildSpec Locked(const std::string& version) {
    BuildSpec b = Build(version);
    b.files["ro-dir/a.txt"] = "a " + version;
    b.files["ro-dir/big.bin"] = RandomBytes(150 * 1024, 5);  // the same in every version
    b.files["ro-dir/sub/b.txt"] = "b " + version;
    b.files["ro-dir/sub/tool"] = "#!/bin/sh\necho " + version + "\n";
    b.files["ro-dir/sub/readonly.txt"] = "read-only " + version;
    b.files["ro-dir/sub/private.txt"] = "private";
    b.files["private/key"] = "key " + version;
    b.dirs = {"ro-dir/empty"};
    b.links["ro-dir/link"] = "a.txt";
    b.modes.insert({{"ro-dir", 0555},
                    {"ro-dir/sub", 0555},
                    {"ro-dir/empty", 0500},
                    {"private", 0700},
                    {"ro-dir/sub/tool", 0755},
                    {"ro-dir/sub/readonly.txt", 0444},
                    {"ro-dir/sub/private.txt", 0600},
                    {"private/key", 0600}});
    return b;
  }

  // A home of its own for one way of making the build.
  struct Home {
    fs::path dir;
    Environment env;
    fs::path base() const { return dir / "data" / "Tarnwick" / "Orvane"; }
    std::string log() const {
      return ReadFile(dir / "state" / "Tarnwick" / "Orvane" / "logs" / "updater.txt");
    }
  };
  Home MakeHome(const std::string& name) {
    return {tmp / name, UpdaterEnv(tmp / name, channel.url(), tmp / (name + "-runs.txt"))};
  }

  ProcessResult RunIn(const Home& h, const std::string& command) {
    ProcessOptions options;
    options.env = h.env;
    options.uid = uid;
    return RunProcess({BuildPath("src/cmd/orvane-updater/orvane-updater").string(), command},
                      options);
  }

  static unsigned ModeOf(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }

  std::optional<unsigned> uid = UnprivilegedUid();  // none: this user is ordinary already
};

TEST_F(FolderModesTest, EveryWayOfMakingABuildGivesItsModesAndItsFoldersCanBeRemoved) {
  for (const char* v : {"1.0", "1.5", "2.0"}) channel.AddBuild(v, Locked(v));
  channel.SetLatest("1.0");
  if (uid) GiveTo(tmp.path(), *uid);
  const Home patched{home, env};
  const Home archived = MakeHome("archived");
  const Home installed = MakeHome("installed");

  for (const Home* h : {&patched, &archived}) {
    auto r = RunIn(*h, "install");
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  channel.SetLatest("2.0");

  // By a chain of two patches: the build between them is removed on the way.
  channel.SetUpgradePath("1.0", "2.0",
                         {channel.AddPatch("1.0", "1.5"), channel.AddPatch("1.5", "2.0")});
  auto r = RunIn(patched, "upgrade");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(patched.log(), HasSubstr("Patching went fine!"));
  EXPECT_THAT(patched.log(), Not(HasSubstr("Patching went wrong")));
  EXPECT_THAT(patched.log(), Not(HasSubstr("Could not remove")));
  EXPECT_EQ(channel.Requests(channel.FileName("archive", "2.0")), 0);

  // By the archive: no upgrade path.
  channel.Answer("/versions/1.0/upgrade-path/2.0", 404, "{}");
  r = RunIn(archived, "upgrade");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(archived.log(), HasSubstr("Overall extract speed: "));

  r = RunIn(installed, "install");
  ASSERT_EQ(r.exit_code, 0) << r.err;

  struct Row {
    std::string path;
    unsigned mode;
  };
  const Row rows[] = {
      {"ro-dir", 0555},
      {"ro-dir/sub", 0555},
      {"ro-dir/empty", 0500},
      {"private", 0700},
      {"ro-dir/a.txt", 0644},
      {"ro-dir/big.bin", 0644},
      {"ro-dir/sub/b.txt", 0644},
      {"ro-dir/sub/tool", 0755},
      {"ro-dir/sub/readonly.txt", 0644},  // files can always be written again
      {"ro-dir/sub/private.txt", 0644},
      {"private/key", 0644},
      {"Orvane", 0755},
  };
  const fs::path by_install = installed.base() / "app-2.0";
  const fs::path by_patch = patched.base() / "app-2.0";
  const fs::path by_archive = archived.base() / "app-2.0";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    EXPECT_EQ(ModeOf(by_install / row.path), row.mode);
    EXPECT_EQ(ModeOf(by_patch / row.path), row.mode);
    EXPECT_EQ(ModeOf(by_archive / row.path), row.mode);
  }
  EXPECT_EQ(DescribeTree(by_patch), DescribeTree(by_install));
  EXPECT_EQ(DescribeTree(by_archive), DescribeTree(by_install));
  EXPECT_EQ(ReadFile(by_patch / "ro-dir" / "sub" / "b.txt"), "b 2.0");
  EXPECT_FALSE(fs::exists(patched.base() / "staging"));
  EXPECT_FALSE(fs::exists(archived.base() / "staging"));

  // Installing the current version again heals it in place, inside its read-only
  // folders too, and closes them again.
  fs::remove(by_install / "ro-dir" / "sub" / "b.txt");
  r = RunIn(installed, "install");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(installed.log(), HasSubstr("Healed in-place"));
  EXPECT_EQ(ReadFile(by_install / "ro-dir" / "sub" / "b.txt"), "b 2.0");
  EXPECT_EQ(ModeOf(by_install / "ro-dir" / "sub"), 0555u);
  EXPECT_EQ(DescribeTree(by_install), DescribeTree(by_patch));

  // The promotion removes the old version folder, read-only folders and all.
  r = RunIn(patched, "launch");
  EXPECT_THAT(r.err, Not(HasSubstr("failed to launch")));
  EXPECT_THAT(r.err, Not(HasSubstr("failed to upgrade:")));
  EXPECT_EQ(State(), StateIs("2.0", ""));
  for (const auto& e : fs::directory_iterator(patched.base())) {
    EXPECT_THAT(e.path().filename().string(), Not(HasSubstr("app-1.0")));  // nor its backup
  }
  EXPECT_THAT(patched.log(), Not(HasSubstr("Could not remove")));
  EXPECT_EQ(ModeOf(by_patch / "ro-dir"), 0555u);  // the current build is left as it is
}

}  // namespace
}  // namespace orvane::testing
