// Round trips: patches the maker writes, applied by the patch engine, give back
// the new build exactly (content, modes, directories, links).
#include <sys/stat.h>

#include "commands.h"
#include "patch.h"
#include "patch_reader.h"
#include "patchengine/patcher/patcher.h"
#include "source/file.h"
#include "support/test_support.h"
#include "tree.h"

namespace orvane::publish::diff {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using testing::Describe;
using testing::Link;
using testing::Put;
using testing::Random;

constexpr std::size_t B = 65536;

std::string Relocated(std::string s) {
  for (std::size_t at = 100; at + 4 <= s.size(); at += 3000) {
    s[at] = static_cast<char>(s[at] + 1);
    s[at + 3] = static_cast<char>(s[at + 3] ^ 0x40);
  }
  return s;
}

// Applies the patch file with the engine.
Result<> Apply(const fs::path& patch, const fs::path& old_dir, const fs::path& out_dir) {
  auto source = source::OpenFile(patch);
  if (!source) return Fail(source.error());
  return patchengine::patcher::ApplyPatch(**source, old_dir, out_dir, {});
}

class RoundTripTest : public ::testing::Test {
 protected:
  // Makes the patch from `from` to `to`, applies it to `from` into a new folder
  // and checks that it is `to` again. Returns the patch as read back.
  testing::ReadPatch RoundTrip(const fs::path& from, const fs::path& to,
                               const DiffOptions& options = {}) {
    fs::path patch = dir_ / ("p" + std::to_string(++count_));
    fs::path out = dir_ / ("out" + std::to_string(count_));
    EXPECT_OK(WritePatchFile(from, to, patch, options));
    EXPECT_OK(Apply(patch, from, out));
    EXPECT_EQ(Describe(out), Describe(to));
    auto read = testing::ReadPatchFile(patch);
    EXPECT_OK(read);
    return read ? *read : testing::ReadPatch{};
  }

  TempDir dir_;
  int count_ = 0;
};

// Sizes around the block size, which the last-block rule is about.
const std::size_t kEdgeSizes[] = {1, B - 1, B, B + 1, 2 * B - 1, 2 * B + 1, 3 * B};

void OldBuild(const fs::path& d) {
  Put(d, "bin/app.exe", Random(400000, 1), 0755);
  Put(d, "bin/helper", Random(5000, 2), 0755);
  Put(d, "data/keep.bin", Random(300000, 3));
  Put(d, "data/modified.bin", Random(5 * B + 77, 4));
  Put(d, "data/truncated.bin", Random(4 * B + 10, 5));
  Put(d, "data/extended.bin", Random(2 * B + 500, 6));
  Put(d, "data/to-empty.bin", Random(1000, 7));
  Put(d, "data/empty", "");
  Put(d, "data/removed.bin", Random(90000, 8));
  Put(d, "old-name/moved.bin", Random(3 * B + 123, 9));
  Put(d, "mode.sh", "#!/bin/sh\n", 0644);
  for (std::size_t size : kEdgeSizes) Put(d, "edge/" + std::to_string(size), Random(size, size));
  fs::create_directories(d / "gone/deep");
  fs::create_directories(d / "private");
  Link(d, "links/app", "../bin/app.exe");
  Link(d, "links/changed", "a");
  Link(d, "links/removed", "b");
}

void NewBuild(const fs::path& d) {
  std::string modified = Random(5 * B + 77, 4);
  modified[3 * B + 5] ^= 1;
  std::string extended = Random(2 * B + 500, 6) + Random(70000, 16);
  Put(d, "bin/app.exe", Relocated(Random(400000, 1)), 0755);  // binary differences
  Put(d, "bin/helper", Random(5000, 2), 0755);
  Put(d, "data/keep.bin", Random(300000, 3));
  Put(d, "data/modified.bin", modified);
  Put(d, "data/truncated.bin", Random(4 * B + 10, 5).substr(0, B + 300));
  Put(d, "data/extended.bin", extended);
  Put(d, "data/to-empty.bin", "");
  Put(d, "data/empty", "");
  Put(d, "data/new-empty", "");
  Put(d, "data/added.bin", Random(150000, 10));
  Put(d, "new-name/moved.bin", Random(3 * B + 123, 9));
  Put(d, "mode.sh", "#!/bin/sh\n", 0755);
  // Each edge file moves one size up, so blocks shift across files.
  for (std::size_t i = 0; i < std::size(kEdgeSizes); ++i) {
    std::size_t size = kEdgeSizes[i];
    std::string content = Random(size, size);
    if (i + 1 < std::size(kEdgeSizes)) content += Random(kEdgeSizes[i + 1] - size, 100 + i);
    Put(d, "edge/" + std::to_string(size), content);
  }
  fs::create_directories(d / "added/dir");
  fs::create_directories(d / "private");
  ::chmod((d / "private").c_str(), 0700);
  Link(d, "links/app", "../bin/app.exe");
  Link(d, "links/changed", "c");
  Link(d, "links/added", "../data");
}

TEST_F(RoundTripTest, EveryKindOfChange) {
  fs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  OldBuild(v1);
  NewBuild(v2);
  auto p = RoundTrip(v1, v2);

  std::vector<std::string> bsdiff, whole;
  for (std::size_t i = 0; i < p.entries.size(); ++i) {
    const std::string& path = p.source.files(static_cast<int>(i)).path();
    if (p.entries[i].header.type() == patchengine::SyncHeader::BSDIFF) bsdiff.push_back(path);
    if (testing::IsWholeFileCopy(p, p.entries[i])) whole.push_back(path);
  }
  // Scattered small edits take binary differences. (Appended data is about as
  // small either way, so the edge files may go either way.)
  EXPECT_THAT(bsdiff, ::testing::IsSupersetOf({"bin/app.exe", "data/modified.bin"}));
  EXPECT_THAT(whole, ::testing::UnorderedElementsAre("bin/helper", "data/keep.bin", "edge/196608",
                                                     "mode.sh", "new-name/moved.bin"));
}

TEST_F(RoundTripTest, BlockOperationsOnly) {
  fs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  OldBuild(v1);
  NewBuild(v2);
  DiffOptions options;
  options.bsdiff_limit = 0;
  auto p = RoundTrip(v1, v2, options);
  for (const auto& e : p.entries) EXPECT_EQ(e.header.type(), patchengine::SyncHeader::RSYNC);
}

// A section cut into many pieces, compressed on several threads, is one stream
// to the engine.
TEST_F(RoundTripTest, SectionInManyPieces) {
  fs::path v1 = dir_ / "v1", v2 = dir_ / "v2";
  OldBuild(v1);
  NewBuild(v2);
  DiffOptions options;
  options.window_bits = 16;
  options.piece_size = std::size_t{1} << 16;
  options.threads = 3;
  RoundTrip(v1, v2, options);
}

TEST_F(RoundTripTest, ChainOfTwoPatches) {
  fs::path v1 = dir_ / "v1", v2 = dir_ / "v2", v3 = dir_ / "v3";
  OldBuild(v1);
  NewBuild(v2);
  // v3: v2 with more changes, among them going back to an old name.
  NewBuild(v3);
  fs::rename(v3 / "new-name", v3 / "old-name");
  Put(v3, "bin/app.exe", Relocated(Relocated(Random(400000, 1))), 0755);
  fs::remove(v3 / "data/keep.bin");
  Put(v3, "data/added.bin", Random(150000, 10) + "more");

  fs::path p12 = dir_ / "p12", p23 = dir_ / "p23";
  ASSERT_OK(WritePatchFile(v1, v2, p12));
  ASSERT_OK(WritePatchFile(v2, v3, p23));
  ASSERT_OK(Apply(p12, v1, dir_ / "out2"));
  ASSERT_OK(Apply(p23, dir_ / "out2", dir_ / "out3"));
  EXPECT_EQ(Describe(dir_ / "out3"), Describe(v3));
}

TEST_F(RoundTripTest, FromNothing) {
  fs::path empty = dir_ / "empty", v2 = dir_ / "v2";
  fs::create_directories(empty);
  NewBuild(v2);
  fs::path patch = dir_ / "p";
  ASSERT_OK(WritePatchFile(empty, v2, patch));
  // No old build at all: the engine reads old files from nowhere.
  ASSERT_OK(Apply(patch, "", dir_ / "out"));
  EXPECT_EQ(Describe(dir_ / "out"), Describe(v2));
}

TEST_F(RoundTripTest, ApplyCommand) {
  fs::path v1 = dir_ / "v1", v2 = dir_ / "v2", out = dir_ / "out";
  OldBuild(v1);
  NewBuild(v2);
  fs::path patch = dir_ / "p";
  ASSERT_OK(RunDiff(v1.string(), v2.string(), patch.string()));
  ASSERT_OK(RunApply(patch.string(), v1.string(), out.string()));
  EXPECT_EQ(Describe(out), Describe(v2));

  // Applying again into the now full folder would mix two trees.
  EXPECT_THAT(ERROR_MESSAGE(RunApply(patch.string(), v1.string(), out.string())),
              ::testing::HasSubstr("not empty"));
  // An old build that lost a file the patch copies fails.
  fs::remove(v1 / "data/keep.bin");
  EXPECT_FALSE(RunApply(patch.string(), v1.string(), (dir_ / "out-bad").string()).has_value());
}

}  // namespace
}  // namespace orvane::publish::diff
