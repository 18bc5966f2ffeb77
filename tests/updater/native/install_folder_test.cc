// The write test of an install folder, run as an ordinary user would meet it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fault.h"
#include "support/test_support.h"
#include "updater/native/install_flow.h"

namespace orvane::native {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(InstallFolderTest, WritableFoldersAreMadeAndLeftWithoutTheProbe) {
  TempDir tmp;
  const fs::path dir = tmp / "Tarnwick" / "Orvane";
  EXPECT_TRUE(isWritableInstallDir(dir));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_FALSE(fs::exists(dir / ".write-test"));
  // A probe left by an earlier run is only the probe.
  WriteFile(dir / ".write-test", "old");
  EXPECT_TRUE(isWritableInstallDir(dir));
  EXPECT_FALSE(fs::exists(dir / ".write-test"));
}

// A probe that fails takes away the folders it made for itself, and only those.
TEST(InstallFolderTest, AFailedProbeLeavesNoFolderItMade) {
  struct Case {
    const char* what;
    platform::FileOp op;
    platform::Fault fault;
  };
  const Case cases[] = {
      {"creating the probe", platform::FileOp::kCreate, platform::Fault::kPermission},
      {"writing the probe", platform::FileOp::kWrite, platform::Fault::kNoSpace},
      {"a short write", platform::FileOp::kWrite, platform::Fault::kShortWrite},
      {"making the inner folder", platform::FileOp::kMakeDir, platform::Fault::kNoSpace},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    fs::create_directories(tmp / "kept");
    const fs::path dir = tmp / "kept" / "Tarnwick" / "Orvane";
    {
      platform::ScopedFaultHook hook([&](const platform::FaultPoint& at) {
        const bool inner = at.path == dir || at.path.parent_path() == dir;
        return at.op == c.op && inner ? std::optional(c.fault) : std::nullopt;
      });
      EXPECT_FALSE(isWritableInstallDir(dir));
    }
    EXPECT_FALSE(fs::exists(tmp / "kept" / "Tarnwick"));
    EXPECT_TRUE(fs::is_directory(tmp / "kept"));  // there before: stays
  }
  // A folder that was there before stays, with what it holds.
  TempDir tmp;
  const fs::path dir = tmp / "Orvane";
  fs::create_directories(dir);
  WriteFile(dir / "keep", "x");
  {
    platform::ScopedFaultHook hook([&](const platform::FaultPoint& at) {
      return at.op == platform::FileOp::kCreate ? std::optional(platform::Fault::kNoSpace)
                                                : std::nullopt;
    });
    EXPECT_FALSE(isWritableInstallDir(dir));
  }
  EXPECT_EQ(ReadFile(dir / "keep"), "x");
}

TEST(InstallFolderTest, TheProbeNeverWritesThroughALink) {
  TempDir tmp;
  const fs::path dir = tmp / "base";
  fs::create_directories(dir);
  WriteFile(tmp / "precious", "keep me");
  fs::create_symlink(tmp / "precious", dir / ".write-test");
  EXPECT_FALSE(isWritableInstallDir(dir));
  EXPECT_EQ(ReadFile(tmp / "precious"), "keep me");
}

TEST(InstallFolderTest, FoldersAnOrdinaryUserCannotWriteAreRefused) {
  auto uid = testing::UnprivilegedUid();
  if (!uid) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  TempDir tmp;
  const fs::path locked = tmp / "locked";
  fs::create_directories(locked);  // root's, 0755
  // The write test runs in a child that has become the ordinary user.
  auto check = [&](const fs::path& dir) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(*uid) != 0) ::_exit(2);
      ::_exit(isWritableInstallDir(dir) ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(check(locked), 1);
  EXPECT_EQ(check(locked / "Orvane"), 1);  // cannot even be made
  EXPECT_FALSE(fs::exists(locked / "Orvane"));
  fs::create_directories(tmp / "theirs");
  testing::GiveTo(tmp / "theirs", *uid);
  EXPECT_EQ(check(tmp / "theirs" / "Orvane"), 0);
}

}  // namespace
}  // namespace orvane::native
