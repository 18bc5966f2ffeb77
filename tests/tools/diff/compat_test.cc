// A patch made by an earlier version of the maker, kept as a file: whatever the
// maker writes today, appliers must go on reading what was published before.
// The two builds are generated here, the same bytes on every run; the patch was
// written from them by `orvane-publish diff` as of commit ccfc388a1398.
#include <sys/stat.h>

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

// Text that compresses well, so that the bytes the patch carries stay few.
std::string Words(std::size_t n, std::uint64_t seed) {
  static const char* kWords[] = {"block ", "range ", "file ", "build ", "old ", "new ", "\n"};
  std::string r = Random(n, seed), s;
  for (std::size_t i = 0; s.size() < n; ++i) s += kWords[static_cast<unsigned char>(r[i]) % 7];
  s.resize(n);
  return s;
}

std::string Relocated(std::string s) {
  for (std::size_t at = 100; at + 4 <= s.size(); at += 3000) {
    s[at] = static_cast<char>(s[at] + 1);
    s[at + 3] = static_cast<char>(s[at + 3] ^ 0x40);
  }
  return s;
}

void OldBuild(const fs::path& d) {
  Put(d, "bin/app", Random(150000, 1), 0755);
  Put(d, "bin/tool", Random(3000, 2), 0755);
  Put(d, "data/blocks.bin", Random(4 * B + 100, 3));
  Put(d, "data/same.bin", Random(B + 17, 4));
  Put(d, "data/tail-source.bin", Random(B + 900, 5));
  Put(d, "data/removed.txt", Words(5000, 6));
  Put(d, "old-place/moved.bin", Random(2 * B, 7));
  Put(d, "empty", "");
  fs::create_directories(d / "gone");
  Link(d, "links/app", "../bin/app");
}

void NewBuild(const fs::path& d) {
  std::string blocks = Random(4 * B + 100, 3);
  Put(d, "bin/app", Relocated(Random(150000, 1)), 0755);
  Put(d, "bin/tool", Random(3000, 2), 0644);
  // Moved and changed: old blocks around new text.
  Put(d, "lib/blocks.bin", blocks.substr(0, 2 * B) + Words(3000, 8) + blocks.substr(2 * B));
  Put(d, "data/same.bin", Random(B + 17, 4));
  Put(d, "data/tail.bin", Words(2000, 9) + Random(B + 900, 5).substr(B));
  Put(d, "new-place/moved.bin", Random(2 * B, 7));
  Put(d, "data/added.txt", Words(4000, 10));
  Put(d, "empty", "");
  Put(d, "new-empty", "");
  fs::create_directories(d / "added/deep");
  fs::create_directories(d / "private");
  ::chmod((d / "private").c_str(), 0700);
  Link(d, "links/app", "../bin/app");
  Link(d, "links/data", "../data");
}

fs::path Fixture() { return fs::path(ORVANE_DIFF_FIXTURES) / "earlier-maker.patch"; }

Result<> Apply(const fs::path& patch, const fs::path& old_dir, const fs::path& out_dir) {
  auto source = source::OpenFile(patch);
  if (!source) return Fail(source.error());
  return patchengine::patcher::ApplyPatch(**source, old_dir, out_dir, {});
}

TEST(EarlierPatchTest, StillApplies) {
  TempDir dir;
  fs::path v1 = dir.path() / "v1", v2 = dir.path() / "v2", out = dir.path() / "out";
  OldBuild(v1);
  NewBuild(v2);
  ASSERT_OK(Apply(Fixture(), v1, out));
  EXPECT_EQ(Describe(out), Describe(v2));

  // The fixture holds every kind of entry, so that each is read as it was written.
  auto read = testing::ReadPatchFile(Fixture());
  ASSERT_OK(read);
  bool bsdiff = false, whole = false, blocks_and_data = false;
  for (const auto& e : read->entries) {
    bsdiff |= e.header.type() == patchengine::SyncHeader::BSDIFF;
    whole |= testing::IsWholeFileCopy(*read, e);
    bool block = false, data = false;
    for (const auto& op : e.ops) {
      block |= op.type() == patchengine::SyncOp::BLOCK_RANGE;
      data |= op.type() == patchengine::SyncOp::DATA && !op.data().empty();
    }
    blocks_and_data |= block && data;
  }
  EXPECT_TRUE(bsdiff);
  EXPECT_TRUE(whole);
  EXPECT_TRUE(blocks_and_data);
}

// The maker of today, on the same builds: its patch applies the same way.
TEST(EarlierPatchTest, TodaysMakerOnTheSameBuilds) {
  TempDir dir;
  fs::path v1 = dir.path() / "v1", v2 = dir.path() / "v2", out = dir.path() / "out";
  fs::path patch = dir.path() / "p";
  OldBuild(v1);
  NewBuild(v2);
  ASSERT_OK(WritePatchFile(v1, v2, patch));
  ASSERT_OK(Apply(patch, v1, out));
  EXPECT_EQ(Describe(out), Describe(v2));
}

}  // namespace
}  // namespace orvane::publish::diff
