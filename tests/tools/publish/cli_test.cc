// The orvane-publish command line: sign, verify (wounds, wounds file, healing),
// release, and their exit statuses and messages.
#include <fstream>

#include "builds.h"
#include "support/test_support.h"
#include "verify.h"

namespace orvane::publish {
namespace {

namespace fs = std::filesystem;
using orvane::testing::ProcessResult;
using orvane::testing::RunProcess;
using orvane::testing::TempDir;
using orvane::testing::WriteFile;
using testing::Describe;
using testing::MakeBuild;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the real binary as a child process, so the tests see the exit status and both output
// streams as a shell would.
ProcessResult Publish(std::vector<std::string> args) {
  args.insert(args.begin(), ORVANE_PUBLISH_BIN);
  return RunProcess(args);
}

// Gives each test its own 1.0 build, with a signature and an archive taken while it is intact. A
// test may then damage the build and still have both to check and heal it with.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeBuild(build_, "1.0");
    auto signed_ = Publish({"sign", build_.string(), sig_.string()});
    // A fatal failure here keeps the test body from running without its signature.
    ASSERT_EQ(signed_.exit_code, 0) << signed_.err;
    EXPECT_THAT(signed_.out, HasSubstr("signature of"));
    // The files are the script, the library, the README and the empty file; the folders are lib,
    // share, share/orvane and plugins, the last one empty.
    EXPECT_THAT(signed_.out, HasSubstr("(4 files, 4 dirs, 1 symlinks)"));
    auto archived = Publish({"archive", build_.string(), zip_.string()});
    ASSERT_EQ(archived.exit_code, 0) << archived.err;
  }

  // Declared before the paths, which are built from it in order of declaration; it is also
  // destroyed after them.
  TempDir dir_;
  fs::path build_ = dir_ / "build";
  fs::path sig_ = dir_ / "build.signature";
  fs::path zip_ = dir_ / "build.zip";
};

TEST_F(CliTest, VerifyListsWoundsAndFailsUntilHealed) {
  auto intact = Publish({"verify", build_.string(), sig_.string()});
  EXPECT_EQ(intact.exit_code, 0) << intact.err;
  EXPECT_THAT(intact.out, HasSubstr("matches the signature"));

  // One changed byte, one missing file, a link pointing elsewhere.
  std::string lib = orvane::testing::ReadFile(build_ / "lib/liborvane.so");
  // Offset 70000 lies in the second 64 KiB block, which starts at 65536, so the wound is reported
  // 64.00 KiB into the file. Flipping one bit keeps the size, so the content alone gives it away.
  lib[70000] = static_cast<char>(lib[70000] ^ 1);
  WriteFile(build_ / "lib/liborvane.so", lib);
  fs::remove(build_ / "share/orvane/README.txt");
  fs::remove(build_ / "liborvane.so");
  fs::create_symlink("elsewhere", build_ / "liborvane.so");

  auto wounded = Publish({"verify", build_.string(), sig_.string(), "--wounds",
                          (dir_ / "wounds").string()});
  // Status 1 means that the folder was checked and differs; the cases further down show 2 where
  // the check could not be made.
  EXPECT_EQ(wounded.exit_code, 1) << wounded.err;
  EXPECT_THAT(wounded.out, HasSubstr("wound 64.00 KiB into lib/liborvane.so"));
  EXPECT_THAT(wounded.out, HasSubstr("into share/orvane/README.txt"));
  EXPECT_THAT(wounded.out, HasSubstr("symlink wound (liborvane.so should point to lib/liborvane.so)"));
  EXPECT_THAT(wounded.out, HasSubstr("does not match the signature: wounds: 3"));
  // The wounds file holds the same wounds, in the engine's format.
  auto kept = ReadWoundsFile(dir_ / "wounds");
  ASSERT_OK(kept);
  EXPECT_EQ(kept->size(), 3u);
  // An entry read back has the wording that verify printed, so the two can be matched as text.
  for (const auto& w : *kept) EXPECT_THAT(wounded.out, HasSubstr(w));

  // Two files are rewritten, the library and the README. The link is mended too but is not counted
  // as a file; the comparison of trees at the end covers it.
  auto healed = Publish({"verify", build_.string(), sig_.string(), "--heal", zip_.string()});
  EXPECT_EQ(healed.exit_code, 0) << healed.err;
  EXPECT_THAT(healed.out, HasSubstr("healing lib/liborvane.so"));
  EXPECT_THAT(healed.out, HasSubstr("healing share/orvane/README.txt"));
  EXPECT_THAT(healed.out, HasSubstr("files rewritten: 2"));

  // Given the path where the earlier run left its three wounds, so there is a file to clear away.
  auto again = Publish({"verify", build_.string(), sig_.string(), "--wounds",
                        (dir_ / "wounds").string()});
  EXPECT_EQ(again.exit_code, 0) << again.out;
  EXPECT_FALSE(fs::exists(dir_ / "wounds"));  // an intact folder leaves no stale wounds file
  fs::path fresh = dir_ / "fresh";
  // Made afresh instead of copied beforehand: the same version gives the same bytes within one
  // process.
  MakeBuild(fresh, "1.0");
  EXPECT_EQ(Describe(build_), Describe(fresh));
}

// The folder does not exist at all. Without healing that is an error with status 2, as the next
// test shows; with an archive it counts as everything missing and is filled in.
TEST_F(CliTest, HealMakesAMissingFolder) {
  fs::path out = dir_ / "installed";
  auto r = Publish({"verify", out.string(), sig_.string(), "--heal", zip_.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(Describe(out), Describe(build_));
}

TEST_F(CliTest, UsageAndFailuresHaveTheirStatuses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string b = build_.string(), s = sig_.string();
  // Most cases stop with 2, for bad arguments or inputs that cannot be read. A missing signature
  // fails on opening, while the zip opens and fails on reading. Port 70000 is above the limit of
  // 65535. The release gets 1: its version would climb out of its folder, since it becomes part of
  // a path.
  for (const Case& c : {
           Case{{}, 2, "A subcommand is required"},
           Case{{"verify", b}, 2, "signature is required"},
           Case{{"verify", b, s, "--wounds", "w", "--heal", "z"}, 2, "excludes"},
           Case{{"verify", (dir_ / "nowhere").string(), s}, 2, "not a folder"},
           Case{{"verify", b, (dir_ / "no.signature").string()}, 2, "open signature"},
           Case{{"verify", b, zip_.string()}, 2, "read signature"},
           Case{{"sign", (dir_ / "nowhere").string(), "out"}, 2, "Directory does not exist"},
           Case{{"serve", b, "--port", "70000"}, 2, "port"},
           Case{{"release", (dir_ / "ch").string(), "app", "chan", "../1.0", b, "--base-url",
                 "https://cdn.example"},
                1, "version \"../1.0\" cannot be a single path segment"},
       }) {
    auto r = Publish(c.args);
    EXPECT_EQ(r.exit_code, c.status) << ::testing::PrintToString(c.args) << r.err;
    // Matching part of the message shows that the command failed for the intended reason, not just
    // with the right status.
    EXPECT_THAT(r.err, HasSubstr(c.err)) << ::testing::PrintToString(c.args);
  }
}

TEST_F(CliTest, ReleasePrintsWhatItWrote) {
  const std::string root = (dir_ / "channel").string();
  auto first = Publish({"release", root, "org.tarnwick.orvane", "linux-amd64", "1.0", build_.string(),
                        "--base-url", "https://cdn.example/"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  EXPECT_THAT(first.out, HasSubstr("Published org.tarnwick.orvane 1.0 on channel linux-amd64 (its first release)"));
  EXPECT_THAT(first.out, HasSubstr("api/v1/updater/apps/org.tarnwick.orvane/channels/linux-amd64/latest"));

  fs::path second = dir_ / "build2";
  MakeBuild(second, "2.0");
  // No base URL this time: the one given with the first release is remembered by the channel, as
  // the announcement checked below shows.
  auto r = Publish({"release", root, "org.tarnwick.orvane", "linux-amd64", "2.0", second.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("(after 1.0)"));
  EXPECT_THAT(r.out, HasSubstr("patch from 1.0   builds/org.tarnwick.orvane/linux-amd64/versions/2.0/from-1.0.patch"));
  EXPECT_THAT(r.out, HasSubstr("versions/1.0/upgrade-path/2.0"));
  EXPECT_THAT(r.out, HasSubstr("Files are announced at https://cdn.example/"));
  EXPECT_THAT(r.err, IsEmpty());  // no progress lines when standard error is no terminal

  // The patch from the channel, applied with the apply command, gives 2.0.
  fs::path out = dir_ / "applied";
  // The patch goes from 1.0 to 2.0, so it is applied to the fixture's 1.0 build, and the result
  // must equal the 2.0 build that was released.
  auto applied = Publish({"apply", root + "/builds/org.tarnwick.orvane/linux-amd64/versions/2.0/from-1.0.patch",
                          build_.string(), out.string()});
  ASSERT_EQ(applied.exit_code, 0) << applied.err;
  EXPECT_EQ(Describe(out), Describe(second));
}

}  // namespace
}  // namespace orvane::publish
