// Patches the maker writes, read back through the framing reader: the layout and
// the operations chosen for each kind of change.
#include "patch.h"

#include <sys/stat.h>

#include "patch_reader.h"
#include "patchengine/signature/writer.h"
#include "support/test_support.h"
#include "tree.h"

namespace orvane::publish::diff {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using testing::Put;
using testing::Random;
using testing::ReadPatch;

constexpr std::size_t B = 65536;

// The operations of an RSYNC entry as text: R(file,block,span) and D(bytes).
std::string Ops(const testing::PatchEntry& e) {
  std::string s;
  for (const auto& op : e.ops) {
    if (!s.empty()) s += " ";
    if (op.type() == patchengine::SyncOp::BLOCK_RANGE) {
      s += fmt::format("R({},{},{})", op.file_index(), op.block_index(), op.block_span());
    } else {
      s += fmt::format("D({})", op.data().size());
    }
  }
  return s;
}

DiffOptions BlocksOnly() {
  DiffOptions o;
  o.bsdiff_limit = 0;
  return o;
}

class PatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(old_);
    fs::create_directories(new_);
  }

  ReadPatch Make(const DiffOptions& options = BlocksOnly()) {
    auto stats = WritePatchFile(old_, new_, patch_, options);
    EXPECT_OK(stats);
    auto patch = testing::ReadPatchFile(patch_);
    EXPECT_OK(patch);
    if (!patch) return {};
    if (stats) {
      EXPECT_EQ(stats->patch_bytes, static_cast<std::int64_t>(fs::file_size(patch_)));
      EXPECT_EQ(stats->files, patch->source.files_size());
    }
    // Whatever the entries are, they must rebuild the new files.
    for (std::size_t i = 0; i < patch->entries.size(); ++i) {
      const auto& f = patch->source.files(static_cast<int>(i));
      auto content = testing::Rebuild(*patch, i, old_);
      EXPECT_OK(content);
      if (content) {
        EXPECT_EQ(*content, orvane::testing::ReadFile(new_ / f.path())) << f.path();
      }
    }
    return *patch;
  }

  // The entry of the new file at `path`.
  const testing::PatchEntry& EntryOf(const ReadPatch& p, std::string_view path) {
    for (std::size_t i = 0; i < p.entries.size(); ++i) {
      if (p.source.files(static_cast<int>(i)).path() == path) return p.entries[i];
    }
    ADD_FAILURE() << "no entry for " << path;
    static testing::PatchEntry none;
    return none;
  }

  TempDir dir_;
  fs::path old_ = dir_ / "old";
  fs::path new_ = dir_ / "new";
  fs::path patch_ = dir_ / "out.patch";
};

TEST_F(PatchTest, LayoutCarriesBothContainersAndOneEntryPerNewFile) {
  Put(old_, "bin/app", Random(3000, 1), 0755);
  Put(old_, "gone.txt", "bye");
  Put(new_, "bin/app", Random(3000, 1), 0755);
  Put(new_, "data/readme.txt", "hello");
  Put(new_, "data/empty", "");
  fs::create_directories(new_ / "logs");
  ::chmod((new_ / "logs").c_str(), 0700);
  testing::Link(new_, "current", "bin/app");

  ReadPatch p = Make();
  EXPECT_EQ(p.header.compression().algorithm(), patchengine::BROTLI);
  EXPECT_EQ(p.header.compression().quality(), kDefaultQuality);
  auto old_walk = patchengine::signature::WalkFolder(old_);
  auto new_walk = patchengine::signature::WalkFolder(new_);
  ASSERT_OK(old_walk);
  ASSERT_OK(new_walk);
  EXPECT_EQ(p.target.SerializeAsString(), old_walk->SerializeAsString());
  EXPECT_EQ(p.source.SerializeAsString(), new_walk->SerializeAsString());
  ASSERT_EQ(p.source.files_size(), 3);
  ASSERT_EQ(p.source.symlinks_size(), 1);
  EXPECT_EQ(p.source.symlinks(0).dest(), "bin/app");
  EXPECT_EQ(p.source.files(0).mode(), 0755u);
  ASSERT_EQ(p.entries.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(p.entries[i].header.file_index(), static_cast<std::int64_t>(i));
    EXPECT_EQ(p.entries[i].header.type(), patchengine::SyncHeader::RSYNC);
  }
  EXPECT_EQ(Ops(EntryOf(p, "bin/app")), "R(0,0,1)");
  EXPECT_EQ(Ops(EntryOf(p, "data/empty")), "D(0)");
  EXPECT_EQ(Ops(EntryOf(p, "data/readme.txt")), "D(5)");
}

TEST_F(PatchTest, NoNewFilesEndsAfterTheContainers) {
  Put(old_, "a", "a");
  fs::create_directories(new_ / "only/dirs");
  ReadPatch p = Make();
  EXPECT_EQ(p.source.files_size(), 0);
  EXPECT_EQ(p.source.dirs_size(), 2);
  EXPECT_TRUE(p.entries.empty());
}

// Each case: the old and new builds, the new file to look at and its operations.
struct OpsCase {
  const char* name;
  std::function<void(const fs::path& old_dir, const fs::path& new_dir)> make;
  const char* file;
  const char* ops;
  bool whole_copy = false;
};

class OpsTest : public PatchTest, public ::testing::WithParamInterface<OpsCase> {};

TEST_P(OpsTest, Operations) {
  GetParam().make(old_, new_);
  ReadPatch p = Make();
  const auto& e = EntryOf(p, GetParam().file);
  EXPECT_EQ(e.header.type(), patchengine::SyncHeader::RSYNC);
  EXPECT_EQ(Ops(e), GetParam().ops);
  EXPECT_EQ(testing::IsWholeFileCopy(p, e), GetParam().whole_copy);
}

std::string Flip(std::string s, std::size_t at) {
  s[at] = static_cast<char>(~s[at]);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Changes, OpsTest,
    ::testing::Values(OpsCase{"Identical",
                              [](auto& o, auto& n) {
                                Put(o, "a.bin", Random(200000, 1));
                                Put(n, "a.bin", Random(200000, 1));
                              },
                              "a.bin", "R(0,0,4)", true},
                      // Of two identical old files, the one at the same path is copied.
                      OpsCase{"IdenticalPrefersSamePath",
                              [](auto& o, auto& n) {
                                Put(o, "a.bin", Random(70000, 2));
                                Put(o, "copy.bin", Random(70000, 2));
                                Put(n, "copy.bin", Random(70000, 2));
                              },
                              "copy.bin", "R(1,0,2)", true},
                      OpsCase{"Renamed",
                              [](auto& o, auto& n) {
                                Put(o, "old/name.bin", Random(3 * B, 3));
                                Put(n, "new/name.bin", Random(3 * B, 3));
                              },
                              "new/name.bin", "R(0,0,3)", true},
                      // The old file's short last block goes on the range before the new bytes.
                      OpsCase{"Appended",
                              [](auto& o, auto& n) {
                                Put(o, "a.bin", Random(150000, 4));
                                Put(n, "a.bin", Random(150000, 4) + Random(5000, 5));
                              },
                              "a.bin", "R(0,0,3) D(5000)"},
                      OpsCase{"Truncated",
                              [](auto& o, auto& n) {
                                Put(o, "a.bin", Random(4 * B, 6));
                                Put(n, "a.bin", Random(4 * B, 6).substr(0, 2 * B + 100));
                              },
                              "a.bin", "R(0,0,2) D(100)"},
                      OpsCase{"ChangedBlock",
                              [](auto& o, auto& n) {
                                Put(o, "a.bin", Random(4 * B + 1000, 7));
                                Put(n, "a.bin", Flip(Random(4 * B + 1000, 7), 2 * B + 10));
                              },
                              "a.bin", "R(0,0,2) D(65536) R(0,3,2)"},
                      // Moved to another folder and changed in its first block: the rest comes
                      // from the old path's file.
                      OpsCase{"MovedAndChanged",
                              [](auto& o, auto& n) {
                                Put(o, "aaa.txt", "unrelated");
                                Put(o, "dir/a.bin", Random(3 * B + 500, 8));
                                Put(n, "b/a.bin", Flip(Random(3 * B + 500, 8), 0));
                              },
                              "b/a.bin", "D(65536) R(1,1,3)"},
                      // Inserted bytes shift everything after them; the rolling window finds
                      // the old blocks again at their new offsets.
                      OpsCase{"Inserted",
                              [](auto& o, auto& n) {
                                std::string old = Random(3 * B, 9);
                                Put(o, "a.bin", old);
                                Put(n, "a.bin", old.substr(0, B) + "inserted" + old.substr(B));
                              },
                              "a.bin", "R(0,0,1) D(8) R(0,1,2)"},
                      // A new file that is only the end of an old one: its short last block.
                      OpsCase{"OldTailOnly",
                              [](auto& o, auto& n) {
                                Put(o, "a.bin", Random(B + 3000, 10));
                                Put(n, "tail.bin", Random(B + 3000, 10).substr(B));
                              },
                              "tail.bin", "R(0,1,1)"},
                      OpsCase{"BlocksOfTwoFiles",
                              [](auto& o, auto& n) {
                                std::string x = Random(2 * B, 11), y = Random(2 * B, 12);
                                Put(o, "x", x);
                                Put(o, "y", y);
                                Put(n, "z", x.substr(0, B) + y.substr(B) + x.substr(B));
                              },
                              "z", "R(0,0,1) R(1,1,1) R(0,1,1)"},
                      // Equal blocks: runs stay in one file as long as they can.
                      OpsCase{"RepeatedBlocks",
                              [](auto& o, auto& n) {
                                Put(o, "z", std::string(3 * B, '\0'));
                                Put(n, "z", std::string(5 * B, '\0'));
                              },
                              "z", "R(0,0,3) R(0,0,2)"},
                      // A file of exactly whole blocks: the range ends on its last block.
                      OpsCase{"WholeBlocksThenData",
                              [](auto& o, auto& n) {
                                Put(o, "a", Random(2 * B, 13));
                                Put(n, "a", Random(2 * B, 13) + "x");
                              },
                              "a", "R(0,0,2) D(1)"},
                      OpsCase{"Empty",
                              [](auto& o, auto& n) {
                                Put(o, "e", "");
                                Put(n, "e", "");
                              },
                              "e", "D(0)"},
                      OpsCase{"LongNewData",
                              [](auto& o, auto& n) {
                                Put(o, "a", "old");
                                Put(n, "a", Random(2 * B + 10, 14));
                              },
                              "a", "D(65536) D(65536) D(10)"}),
    [](const auto& p) { return std::string(p.param.name); });

// Relocation-like edits every few kilobytes change every block, but leave a
// binary difference of mostly zero bytes.
std::string Relocated(std::string s) {
  for (std::size_t at = 100; at + 4 <= s.size(); at += 3000) {
    s[at] = static_cast<char>(s[at] + 1);
    s[at + 3] = static_cast<char>(s[at + 3] ^ 0x40);
  }
  return s;
}

TEST_F(PatchTest, BinaryDifferencesWhenSmaller) {
  std::string old = Random(300000, 20);
  Put(old_, "a.txt", "first");
  Put(old_, "app.exe", old, 0755);
  Put(new_, "app.exe", Relocated(old), 0755);
  Put(new_, "other.bin", Relocated(old).substr(0, 20000));  // no old file of this path

  DiffOptions options;
  ReadPatch p = Make(options);
  const auto& e = EntryOf(p, "app.exe");
  ASSERT_EQ(e.header.type(), patchengine::SyncHeader::BSDIFF);
  ASSERT_TRUE(e.bsdiff.has_value());
  EXPECT_EQ(e.bsdiff->target_index(), 1);
  EXPECT_FALSE(e.controls.empty());
  EXPECT_EQ(EntryOf(p, "other.bin").header.type(), patchengine::SyncHeader::RSYNC);
  EXPECT_LT(fs::file_size(patch_), 300000u / 4);

  // Above the size limit the same change takes block operations.
  options.bsdiff_limit = 200000;
  ReadPatch limited = Make(options);
  EXPECT_EQ(EntryOf(limited, "app.exe").header.type(), patchengine::SyncHeader::RSYNC);
}

// A library whose name carries its version, rebuilt: no old file has its path,
// but the removed one with the old version's name has its content.
TEST_F(PatchTest, RenamedAndRebuiltTakesDifferencesAgainstTheRemovedFile) {
  std::string old = Random(300000, 23);
  Put(old_, "lib/libengine.so.1.0", old, 0755);
  Put(old_, "lib/unrelated.bin", Random(300000, 24));
  Put(new_, "lib/libengine.so.1.1", Relocated(old), 0755);
  Put(new_, "lib/unrelated.bin", Random(300000, 24));

  auto stats = WritePatchFile(old_, new_, patch_, {});
  ASSERT_OK(stats);
  EXPECT_EQ(stats->bsdiff_entries, 1);
  EXPECT_EQ(stats->bsdiff_moved, 1);
  ReadPatch p = Make(DiffOptions{});
  const auto& e = EntryOf(p, "lib/libengine.so.1.1");
  ASSERT_EQ(e.header.type(), patchengine::SyncHeader::BSDIFF);
  EXPECT_EQ(p.target.files(static_cast<int>(e.bsdiff->target_index())).path(),
            "lib/libengine.so.1.0");
  EXPECT_LT(fs::file_size(patch_), 300000u / 4);
}

// A new file like nothing removed keeps block operations and literal data.
TEST_F(PatchTest, NewFileLikeNothingRemovedTakesBlockOperations) {
  Put(old_, "gone.bin", Random(200000, 25));
  Put(new_, "fresh.bin", Random(200000, 26));
  ReadPatch p = Make(DiffOptions{});
  EXPECT_EQ(EntryOf(p, "fresh.bin").header.type(), patchengine::SyncHeader::RSYNC);
}

// Entries are made and the section's pieces compressed on several threads, but
// written in order: the patch does not depend on how many.
TEST_F(PatchTest, SameBytesWhateverTheThreads) {
  for (int i = 0; i < 12; ++i) {
    std::string content = Random(50000 + 7000 * i, 30 + i);
    Put(old_, fmt::format("f{}.bin", i), content);
    Put(new_, fmt::format("f{}.bin", i), i % 3 == 0 ? Relocated(content) : content + "x");
  }
  Put(new_, "added.bin", Random(90000, 50));
  std::string patches[3];
  for (int threads : {1, 2, 5}) {
    DiffOptions options;
    options.threads = threads;
    options.window_bits = 16;
    options.piece_size = std::size_t{1} << 16;
    // A small budget makes files wait for each other.
    options.memory_budget = threads == 5 ? 1 : options.memory_budget;
    fs::path out = dir_ / fmt::format("t{}.patch", threads);
    ASSERT_OK(WritePatchFile(old_, new_, out, options));
    patches[threads == 1 ? 0 : threads == 2 ? 1 : 2] = orvane::testing::ReadFile(out);
  }
  EXPECT_FALSE(patches[0].empty());
  EXPECT_EQ(patches[0], patches[1]);
  EXPECT_EQ(patches[0], patches[2]);
}

// The old file of the same path shares nothing with the new one; another old
// file holds it.
TEST_F(PatchTest, BlockOperationsWhenBinaryDifferencesAreNotSmaller) {
  Put(old_, "a.bin", Random(3 * B, 21));
  Put(old_, "b.bin", Random(3 * B, 22));
  Put(new_, "a.bin", Random(3 * B, 22) + "tail!");
  ReadPatch p = Make(DiffOptions{});
  EXPECT_EQ(EntryOf(p, "a.bin").header.type(), patchengine::SyncHeader::RSYNC);
  EXPECT_EQ(Ops(EntryOf(p, "a.bin")), "R(1,0,3) D(5)");
}

struct BadCase {
  const char* name;
  std::function<void(const fs::path& old_dir, const fs::path& new_dir)> make;
  const char* message;
};

class BadTreeTest : public PatchTest, public ::testing::WithParamInterface<BadCase> {};

TEST_P(BadTreeTest, FailsAndWritesNoPatch) {
  GetParam().make(old_, new_);
  auto stats = WritePatchFile(old_, new_, patch_, {});
  EXPECT_THAT(ERROR_MESSAGE(stats), ::testing::HasSubstr(GetParam().message));
  EXPECT_FALSE(fs::exists(patch_));
}

INSTANTIATE_TEST_SUITE_P(
    Trees, BadTreeTest,
    ::testing::Values(
        BadCase{"CaseConflict",
                [](auto&, auto& n) {
                  Put(n, "Docs/a", "1");
                  Put(n, "docs", "2");
                },
                "Case conflict betwen (Docs) and (docs)"},
        BadCase{"OldCaseConflict",
                [](auto& o, auto&) {
                  Put(o, "A.txt", "1");
                  Put(o, "a.txt", "2");
                },
                "old build"},
        BadCase{"NotUtf8", [](auto&, auto& n) { Put(n, "bad\xff.txt", "1"); }, "UTF-8"},
        BadCase{"Fifo", [](auto&, auto& n) { ::mkfifo((n / "pipe").c_str(), 0644); }, "pipe"},
        BadCase{"MissingOld", [](auto& o, auto&) { fs::remove(o); }, "old"}),
    [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace orvane::publish::diff
