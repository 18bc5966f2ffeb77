// The write test of an install folder, run as an ordinary user would meet it.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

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
