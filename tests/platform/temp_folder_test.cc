#include "platform/temp_folder.h"

#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/fs.h"
#include "support/test_support.h"

namespace orvane::platform {
namespace {

using ::orvane::testing::TempDir;

// Points $TMPDIR elsewhere for the scope.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::string& value) {
    if (const char* old = std::getenv("TMPDIR")) saved_ = old;
    ::setenv("TMPDIR", value.c_str(), 1);
  }
  ~ScopedTmpdir() {
    if (saved_) {
      ::setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  std::optional<std::string> saved_;
};

TEST(MakeTemporaryFolderTest, EachCallMakesAPrivateFolderOfItsOwn) {
  TempDir dir;
  ScopedTmpdir tmp(dir.path().string());
  auto a = MakeTemporaryFolder("orvane-test");
  ASSERT_OK(a);
  auto b = MakeTemporaryFolder("orvane-test");
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  for (const auto& folder : {*a, *b}) {
    EXPECT_EQ(folder.parent_path(), dir.path());
    EXPECT_TRUE(folder.filename().string().starts_with("orvane-test-")) << folder;
    auto info = Stat(folder);
    ASSERT_OK(info);
    EXPECT_TRUE(info->IsDirectory());
    EXPECT_EQ(info->mode, 0700u) << folder;
  }
}

TEST(MakeTemporaryFolderTest, MissingTemporaryFolderIsAnError) {
  TempDir dir;
  ScopedTmpdir tmp((dir / "missing").string());
  EXPECT_FALSE(MakeTemporaryFolder("orvane-test").has_value());
}

}  // namespace
}  // namespace orvane::platform
