// Applying a patch while checking the new build against its signature as it is
// written: a build that matches passes in one pass; every way of differing from
// the signature fails as validating the finished folder would.
#include <stop_token>

#include "patch.h"
#include "patchengine/patcher/patcher.h"
#include "patchengine/signature/signature.h"
#include "patchengine/signature/writer.h"
#include "source/file.h"
#include "support/test_support.h"
#include "tree.h"

namespace orvane::publish::diff {
namespace {

namespace fs = std::filesystem;
namespace pe = orvane::patchengine;
using orvane::testing::TempDir;
using testing::Describe;
using testing::Link;
using testing::Put;
using testing::Random;

constexpr std::size_t B = 65536;
constexpr char kContext[] = "while checking version 2.0 against its signature";

void OldBuild(const fs::path& d) {
  Put(d, "bin/app", Random(3 * B + 100, 1), 0755);
  Put(d, "data/same.bin", Random(2 * B + 5, 2));
  Put(d, "data/empty", "");
  Link(d, "current", "bin/app");
}

void NewBuild(const fs::path& d) {
  std::string app = Random(3 * B + 100, 1);
  app[B + 7] ^= 1;
  Put(d, "bin/app", app, 0755);
  Put(d, "data/same.bin", Random(2 * B + 5, 2));
  Put(d, "data/empty", "");
  Put(d, "data/added.txt", "added");
  fs::create_directories(d / "logs");
  Link(d, "current", "bin/app");
}

class CheckedApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OldBuild(v1_);
    NewBuild(v2_);
    ASSERT_OK(WritePatchFile(v1_, v2_, patch_));
  }

  // The signature of what `change` makes of a copy of the new build.
  pe::signature::SignatureInfo SignatureOf(const std::function<void(const fs::path&)>& change) {
    fs::path listed = dir_ / ("listed" + std::to_string(++count_));
    NewBuild(listed);
    change(listed);
    fs::path file = dir_ / ("sig" + std::to_string(count_));
    EXPECT_OK(pe::signature::WriteSignatureFile(listed, file));
    auto source = source::OpenFile(file);
    EXPECT_OK(source);
    std::stop_source never;
    auto info = pe::signature::ReadSignature(never.get_token(), **source);
    EXPECT_OK(info);
    return info ? *info : pe::signature::SignatureInfo{};
  }

  Result<> Apply(const pe::signature::SignatureInfo& signature, const fs::path& out) {
    auto source = source::OpenFile(patch_);
    if (!source) return Fail(source.error());
    return pe::patcher::ApplyPatchChecked(**source, v1_, out, {}, signature, kContext);
  }

  TempDir dir_;
  fs::path v1_ = dir_ / "v1", v2_ = dir_ / "v2", patch_ = dir_ / "p";
  int count_ = 0;
};

TEST_F(CheckedApplyTest, MatchingBuildPasses) {
  ASSERT_OK(Apply(SignatureOf([](const fs::path&) {}), dir_ / "out"));
  EXPECT_EQ(Describe(dir_ / "out"), Describe(v2_));
}

TEST_F(CheckedApplyTest, EveryDifferenceFails) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    const char* error;
  };
  const Case cases[] = {
      {"ChangedBlock",
       [](const fs::path& d) {
         std::string app = orvane::testing::ReadFile(d / "bin/app");
         app[2 * B + 1] ^= 1;
         Put(d, "bin/app", app, 0755);
       },
       "~64.00 KiB wound 128.00 KiB into bin/app"},
      {"ChangedShortLastBlock", [](const fs::path& d) { Put(d, "data/added.txt", "ADDED"); },
       "~5 B wound 0 B into data/added.txt"},
      {"OtherSize", [](const fs::path& d) { Put(d, "data/added.txt", "added!"); },
       "~6 B wound 0 B into data/added.txt"},
      {"MoreFiles", [](const fs::path& d) { Put(d, "data/more", "more"); },
       "~4 B wound 0 B into data/more"},
      {"FewerFiles", [](const fs::path& d) { fs::remove(d / "data/added.txt"); },
       "file \"data/added.txt\" is not part of the build"},
      {"FewerFolders", [](const fs::path& d) { fs::remove(d / "logs"); },
       "folder \"logs\" is not part of the build"},
      {"MoreFolders", [](const fs::path& d) { fs::create_directories(d / "cache"); },
       "directory wound (cache should exist)"},
      {"OtherLinkTarget",
       [](const fs::path& d) {
         fs::remove(d / "current");
         Link(d, "current", "data/same.bin");
       },
       "symlink wound (current should point to data/same.bin)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Apply(SignatureOf(c.change), dir_ / (std::string("out-") + c.name));
    EXPECT_EQ(ERROR_MESSAGE(r), std::string(kContext) + ": " + c.error);
  }
}

// Unchanged files are copied from the old folder: they are checked on the way as
// well, so an old file changed since the patch was made is caught.
TEST_F(CheckedApplyTest, CopiedFilesAreCheckedToo) {
  std::string same = Random(2 * B + 5, 2);
  same[5] ^= 1;
  Put(v1_, "data/same.bin", same);
  auto r = Apply(SignatureOf([](const fs::path&) {}), dir_ / "out");
  EXPECT_EQ(ERROR_MESSAGE(r), std::string(kContext) + ": ~64.00 KiB wound 0 B into data/same.bin");
  // Without the check the same patch writes the damaged copy.
  auto source = source::OpenFile(patch_);
  ASSERT_OK(source);
  EXPECT_OK(pe::patcher::ApplyPatch(**source, v1_, dir_ / "unchecked", {}));
}

}  // namespace
}  // namespace orvane::publish::diff
