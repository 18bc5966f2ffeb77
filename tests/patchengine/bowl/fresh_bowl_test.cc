#include "patchengine/bowl/fresh_bowl.h"

#include <sys/stat.h>

#include <filesystem>

#include "patchengine/patcher/patch_builder.h"
#include "patchengine/pools/fs_pool.h"
#include "support/test_support.h"

namespace orvane::patchengine::bowl {
namespace {

namespace fs = std::filesystem;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::testing::HasSubstr;
using namespace ::orvane::patchengine::testing;

// Byte i is seed + 7 * i modulo 256. Since 7 is odd, the pattern takes 256 bytes to repeat, so
// data shifted by anything but a multiple of 256 no longer compares equal.
std::string Bytes(std::size_t n, char seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i * 7);
  return s;
}

class FreshBowlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Kept as a member so that tests can compare both the copies and the old folder with the
    // original contents.
    old_files_ = {{"keep.bin", Bytes(70000, 'k')}, {"empty", ""}, {"gone.txt", "not carried"}};
    WriteTree(old_dir(), old_files_);
    // keep.bin is file 0, the empty file 1.
    target_ = MakeContainer({{.path = "keep.bin", .size = 70000},
                             {.path = "empty", .size = 0},
                             {.path = "gone.txt", .size = 11}});
    // Made last, when the files are on disk and target_ lists them in the index order that
    // Transpose uses.
    pool_ = std::make_unique<pools::FsPool>(target_, old_dir());
  }

  fs::path old_dir() const { return dir_ / "old"; }
  fs::path out_dir() const { return dir_ / "out"; }

  // The bowl is handed the address of source, so the caller keeps that container alive as long as
  // the bowl. A failure is recorded here and gives nullptr, which callers must check before using
  // the result.
  std::unique_ptr<Bowl> MakeBowl(const Container& source) {
    auto bowl = NewFreshBowl({.TargetContainer = &target_,
                              .SourceContainer = &source,
                              .TargetPool = pool_.get(),
                              .OutputFolder = out_dir()});
    // The streamed message is evaluated only when the expectation fails, so error() is not called
    // on a result that holds a bowl.
    EXPECT_TRUE(bowl.has_value()) << bowl.error().Message();
    return bowl ? std::move(*bowl) : nullptr;
  }

  // Members are destroyed in reverse order, so the pool goes before the container it was made from
  // and before the temporary folder.
  TempDir dir_;
  std::map<std::string, std::string> old_files_;
  Container target_;
  std::unique_ptr<pools::FsPool> pool_;
};

TEST_F(FreshBowlTest, RefusesMissingParametersInOrder) {
  Container source = MakeContainer({{.path = "a", .size = 1}});
  struct Case {
    FreshBowlParams params;
    std::string message;
  };
  // Each case supplies one parameter more than the last and expects the next complaint. The second
  // lacks both the pool and the new container and names the pool, which fixes the order of the
  // checks.
  const Case cases[] = {
      {{.TargetContainer = nullptr, .SourceContainer = nullptr, .TargetPool = nullptr},
       "freshbowl: TargetContainer must not be nil"},
      {{.TargetContainer = &target_, .SourceContainer = nullptr, .TargetPool = nullptr},
       "freshbowl: TargetPool must not be nil"},
      {{.TargetContainer = &target_, .SourceContainer = nullptr, .TargetPool = pool_.get()},
       "freshbowl: SourceContainer must not be nil"},
      {{.TargetContainer = &target_, .SourceContainer = &source, .TargetPool = pool_.get()},
       "freshbowl: must specify OutputFolder"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ERROR_MESSAGE(NewFreshBowl(c.params)), c.message);
  }
  EXPECT_FALSE(fs::exists(out_dir()));
}

TEST_F(FreshBowlTest, LaysOutTheWholeTreeAtCreation) {
  Container source = MakeContainer({{.path = "bin/tool", .size = 1000, .mode = 0755}},
                                   {"bin", "empty-dir"}, {{"link", "bin/tool"}});
  auto bowl = MakeBowl(source);
  ASSERT_TRUE(bowl);

  EXPECT_TRUE(fs::is_directory(out_dir() / "empty-dir"));
  EXPECT_TRUE(fs::is_symlink(out_dir() / "link"));
  EXPECT_EQ(fs::read_symlink(out_dir() / "link"), "bin/tool");
  // Before any write the file already has its listed length, filled with zeros. Short writes rely
  // on this.
  EXPECT_EQ(ReadFile(out_dir() / "bin/tool"), std::string(1000, '\0'));
  struct stat st {};
  ASSERT_EQ(::stat((out_dir() / "bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Only what the new build lists: nothing of the old folder is carried over.
  EXPECT_FALSE(fs::exists(out_dir() / "gone.txt"));
}

// Folders are filled while owner-writable and closed by Commit, so that a
// read-only folder of the new build takes its files whoever applies the patch.
TEST_F(FreshBowlTest, FoldersGetTheirListedModesOnCommit) {
  Container source =
      MakeContainer({{.path = "ro/sub/f", .size = 3, .mode = 0444}}, {"ro", "ro/sub", "open"});
  source.mutable_dirs(0)->set_mode(0555);
  source.mutable_dirs(1)->set_mode(0500);
  source.mutable_dirs(2)->set_mode(0750);
  auto mode = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::lstat((out_dir() / rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  };
  auto bowl = MakeBowl(source);
  ASSERT_TRUE(bowl);
  EXPECT_EQ(mode("ro"), 0755u);
  EXPECT_EQ(mode("ro/sub"), 0700u);
  EXPECT_EQ(mode("ro/sub/f"), 0644u);  // files can always be written again

  auto writer = bowl->GetWriter(0);
  ASSERT_OK(writer);
  ASSERT_OK((*writer)->Resume(nullptr));
  ASSERT_OK((*writer)->Write(std::as_bytes(std::span(std::string_view("abc")))));
  ASSERT_OK((*writer)->Close());
  ASSERT_OK(bowl->Commit());
  EXPECT_EQ(mode("ro"), 0555u);
  EXPECT_EQ(mode("ro/sub"), 0500u);
  EXPECT_EQ(mode("open"), 0750u);
  EXPECT_EQ(mode("ro/sub/f"), 0644u);
  EXPECT_EQ(ReadFile(out_dir() / "ro/sub/f"), "abc");
}

TEST_F(FreshBowlTest, RefusesPathsThatLeaveTheFolder) {
  Container escape = MakeContainer({{.path = "../escape", .size = 4}});
  // The layout happens at creation, so the path has to be refused there. Joined to the output
  // folder, "../escape" would name a file beside it, which is where the last check looks.
  EXPECT_THAT(ERROR_MESSAGE(NewFreshBowl({.TargetContainer = &target_,
                                          .SourceContainer = &escape,
                                          .TargetPool = pool_.get(),
                                          .OutputFolder = out_dir()})),
              HasSubstr("refusing path \"../escape\""));
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
}

TEST_F(FreshBowlTest, WriterOverwritesFromTheStartAndLeavesZerosAfterAShortWrite) {
  Container source = MakeContainer({{.path = "f", .size = 1000}});
  auto bowl = MakeBowl(source);
  ASSERT_TRUE(bowl);
  auto writer = bowl->GetWriter(0);
  ASSERT_OK(writer);

  // GetWriter alone does not make a writer ready: Resume has to set the position first, even for a
  // fresh start.
  EXPECT_EQ(ERROR_MESSAGE((*writer)->Write(AsBytes("early"))),
            "tried to write to source before Resume() was called");

  auto at = (*writer)->Resume(nullptr);
  ASSERT_OK(at);
  EXPECT_EQ(*at, 0);
  // 600 of the 1000 listed bytes are written. Resume must not cut the file to zero length, or the
  // 400 zeros expected at its end would be gone.
  const std::string head = Bytes(600, 'w');
  ASSERT_OK((*writer)->Write(AsBytes(head)));
  EXPECT_EQ((*writer)->Tell(), 600);
  ASSERT_OK((*writer)->Finalize());
  ASSERT_OK((*writer)->Close());

  EXPECT_EQ(ReadFile(out_dir() / "f"), head + std::string(400, '\0'));
}

// Small writes are gathered and large ones go to the file as they are: mixed,
// they still land in order.
TEST_F(FreshBowlTest, WritesOfEverySizeLandInOrder) {
  const std::size_t sizes[] = {1, 65535, 65536, 3, 300000, 200000, 70000, 7, 262144, 5};
  std::string want;
  char seed = 'a';
  for (std::size_t n : sizes) want += Bytes(n, seed++);
  Container source = MakeContainer({{.path = "f", .size = static_cast<std::int64_t>(want.size())}});
  auto bowl = MakeBowl(source);
  ASSERT_TRUE(bowl);
  auto writer = bowl->GetWriter(0);
  ASSERT_OK(writer);
  ASSERT_OK((*writer)->Resume(nullptr));
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    ASSERT_OK((*writer)->Write(AsBytes(std::string_view(want).substr(at, n))));
    at += n;
    EXPECT_EQ((*writer)->Tell(), static_cast<std::int64_t>(at));
  }
  ASSERT_OK((*writer)->Close());
  EXPECT_TRUE(ReadFile(out_dir() / "f") == want);
}

TEST_F(FreshBowlTest, WriterContinuesFromASavedCheckpoint) {
  Container source = MakeContainer({{.path = "f", .size = 10}});
  auto bowl = MakeBowl(source);
  ASSERT_TRUE(bowl);
  auto first = bowl->GetWriter(0);
  ASSERT_OK(first);
  ASSERT_OK((*first)->Resume(nullptr));
  ASSERT_OK((*first)->Write(AsBytes("01234")));
  auto saved = (*first)->Save();
  ASSERT_OK(saved);
  // The checkpoint records how many bytes precede it, here the 5 of "01234".
  EXPECT_EQ(saved->Offset, 5);
  ASSERT_OK((*first)->Close());

  auto second = bowl->GetWriter(0);
  ASSERT_OK(second);
  // A new writer for the same index takes up the checkpoint. It has to keep the first 5 bytes and
  // write after them; truncating or starting at 0 would lose "01234".
  auto at = (*second)->Resume(&*saved);
  ASSERT_OK(at);
  EXPECT_EQ(*at, 5);
  ASSERT_OK((*second)->Write(AsBytes("56789")));
  ASSERT_OK((*second)->Close());
  EXPECT_EQ(ReadFile(out_dir() / "f"), "0123456789");
}

TEST_F(FreshBowlTest, WriterDoesNotFollowALinkPlacedAtItsPath) {
  Container source = MakeContainer({{.path = "f", .size = 3}});
  auto bowl = MakeBowl(source);
  ASSERT_TRUE(bowl);
  // Something swapped the laid-out file for a link into the old build.
  fs::remove(out_dir() / "f");
  fs::create_symlink(old_dir() / "gone.txt", out_dir() / "f");

  auto writer = bowl->GetWriter(0);
  ASSERT_OK(writer);
  // The link is noticed in Resume, not in GetWriter. If it were followed, writing would change the
  // old build, so the old file's contents are checked too.
  EXPECT_FALSE((*writer)->Resume(nullptr).has_value());
  EXPECT_EQ(ReadFile(old_dir() / "gone.txt"), "not carried");
}

TEST_F(FreshBowlTest, GetWriterRefusesAnIndexOutsideTheNewBuild) {
  Container source = MakeContainer({{.path = "f", .size = 3}});
  auto bowl = MakeBowl(source);
  ASSERT_TRUE(bowl);
  // With one file listed, 0 is the sole valid index. 1 tests the upper bound and -1 the lower.
  EXPECT_THAT(ERROR_MESSAGE(bowl->GetWriter(1)), HasSubstr("file index 1 out of range"));
  EXPECT_THAT(ERROR_MESSAGE(bowl->GetWriter(-1)), HasSubstr("file index -1 out of range"));
}

TEST_F(FreshBowlTest, TransposeCopiesOldFilesWhole) {
  // keep.bin (index 0) and the empty file (index 1) are unchanged.
  Container source = MakeContainer(
      {{.path = "sub/copy.bin", .size = 70000, .mode = 0755}, {.path = "zero", .size = 0}},
      {"sub"});
  auto bowl = MakeBowl(source);
  ASSERT_TRUE(bowl);
  ASSERT_OK(bowl->Transpose({.TargetIndex = 0, .SourceIndex = 0}));
  // The empty file has no bytes to copy, yet its transposition must succeed like any other.
  ASSERT_OK(bowl->Transpose({.TargetIndex = 1, .SourceIndex = 1}));
  ASSERT_OK(bowl->Commit());
  ASSERT_OK(bowl->Close());

  EXPECT_EQ(ReadFile(out_dir() / "sub/copy.bin"), old_files_["keep.bin"]);
  EXPECT_EQ(fs::file_size(out_dir() / "zero"), 0u);
  struct stat st {};
  ASSERT_EQ(::stat((out_dir() / "sub/copy.bin").c_str(), &st), 0);
  // The mode comes from the new build's listing and survives both the copy and Commit.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The old folder is only read.
  EXPECT_EQ(ReadFile(old_dir() / "keep.bin"), old_files_["keep.bin"]);
}

TEST_F(FreshBowlTest, TransposeRefusesAnOldFileWhoseLengthDiffersFromTheListedOne) {
  // The new file is listed one byte shorter than the old file really is, and one
  // byte longer: both would give a wrong file.
  Container source =
      MakeContainer({{.path = "short", .size = 69999}, {.path = "long", .size = 70001}});
  auto bowl = MakeBowl(source);
  ASSERT_TRUE(bowl);
  // Both lengths round to 68.36 KiB (70000 / 1024 is about 68.36), so the messages need the exact
  // byte counts. Here the old file has a byte more than the 69999 listed, hence "more than".
  EXPECT_EQ(ERROR_MESSAGE(bowl->Transpose({.TargetIndex = 0, .SourceIndex = 0})),
            "freshbowl: copying old file 0 to 'short' gave more than 68.36 KiB (70000 bytes), "
            "but it is listed as 68.36 KiB (69999 bytes)");
  // The opposite case: the old file ends at 70000, one byte before the listed length.
  EXPECT_EQ(ERROR_MESSAGE(bowl->Transpose({.TargetIndex = 0, .SourceIndex = 1})),
            "freshbowl: copying old file 0 to 'long' gave 68.36 KiB (70000 bytes), "
            "but it is listed as 68.36 KiB (70001 bytes)");
  // The old build lists three files, so 7 is past its last index, 2.
  EXPECT_THAT(ERROR_MESSAGE(bowl->Transpose({.TargetIndex = 7, .SourceIndex = 0})),
              HasSubstr("file index 7 out of range"));
}

}  // namespace
}  // namespace orvane::patchengine::bowl
