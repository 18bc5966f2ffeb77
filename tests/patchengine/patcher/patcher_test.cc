/*
 * Builds patches in memory and checks what the patcher makes of them: the block arithmetic, the
 * reading of the two containers, whole applications from one folder to another, and the errors for
 * malformed input. Most tests write an old folder together with the container that describes it,
 * add entries through a PatchBuilder, run the bytes through ApplyPatch, then compare the new
 * folder, the recorded messages or the error text. Entries must come in the order of the new
 * container's files, while block ranges name old files by their index in the old container, so the
 * order of both lists matters throughout.
 */
#include "patchengine/patcher/patcher.h"

#include <filesystem>
#include <functional>

#include "patchengine/bowl/fresh_bowl.h"
#include "patchengine/patcher/patch_builder.h"
#include "patchengine/pools/fs_pool.h"
#include "patchengine/wire/test_sources.h"
#include "source/memory.h"
#include "support/test_support.h"

namespace orvane::patchengine::patcher {
namespace {

namespace fs = std::filesystem;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace ::orvane::patchengine::testing;

// Block indexes and spans count units of this many bytes. The sizes in the tests sit around its
// multiples: 65537 is one byte into a second block, 131072 is exactly two blocks.
constexpr std::int64_t kBlock = 65536;

// Repeatable filler: the same length and seed give the same bytes, so a test can cut its expected
// result out of the input. The unsigned arithmetic wraps by design, and the cast keeps bits 16 to
// 23 of each state.
std::string Pattern(std::size_t n, std::uint32_t seed) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// The iterator gives entries in no fixed order, so compare the result without regard to order. It
// lists direct children and does not descend.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

class PatcherTest : public ::testing::Test {
 protected:
  fs::path old_dir() const { return dir_ / "old"; }
  fs::path out_dir() const { return dir_ / "out"; }

  // The callbacks capture this fixture, so a consumer must not be used after the fixture is gone.
  // The first argument of OnMessage is dropped; the text alone is kept.
  progress::Consumer Recorder() {
    progress::Consumer c;
    c.OnMessage = [this](std::string_view, std::string_view m) { messages_.emplace_back(m); };
    c.OnProgressLabel = [this](std::string_view l) { labels_.emplace_back(l); };
    return c;
  }

  Result<> Apply(const std::string& patch, const fs::path& from, const fs::path& to) {
    auto src = source::NewMemorySource(patch);
    return ApplyPatch(*src, from, to, Recorder());
  }
  // The usual case of one patch between the fixture's two folders. Chains and patches without an
  // old build pass their own folders to the other overload.
  Result<> Apply(const std::string& patch) { return Apply(patch, old_dir(), out_dir()); }

  // The old folder with `files`, described by a container in the given order.
  Container OldBuild(const std::vector<std::pair<std::string, std::string>>& files) {
    // A vector of pairs rather than a map, because the position in the list becomes the file index
    // that block ranges use: {"x", ...}, {"j", ...} makes "j" file 1, where path order would make
    // it 0. Files are added to the folder and nothing is removed first.
    std::vector<FileSpec> specs;
    for (const auto& [path, bytes] : files) {
      WriteTree(old_dir(), {{path, bytes}});
      specs.push_back({.path = path, .size = static_cast<std::int64_t>(bytes.size())});
    }
    return MakeContainer(specs);
  }

  TempDir dir_;
  // Both lists grow over every Apply in a test and are not cleared between calls.
  std::vector<std::string> messages_;
  std::vector<std::string> labels_;
};

// A range that reaches the end of the file counts its last block by what is left there. For 100000
// bytes and blocks 0-1 that is 65536 + 34464 = 100000. At an exact multiple the remainder is 0, so
// 131072 bytes with blocks 1-2 gives 65536 + 0. A zero span gives 0, also where the formula would
// go below it.
TEST(BlockRangeLengthTest, FollowsTheLastBlockRule) {
  struct Case {
    std::int64_t size, block, span, length;
  };
  const Case cases[] = {
      {100000, 1, 1, 100000 - kBlock},  // the range reaches beyond the file
      {131072, 1, 2, kBlock},           // a multiple of the block: the last block is empty
      {100000, 0, 1, kBlock},           // within the file: a full block
      {100000, 0, 2, 100000},
      {65537, 0, 2, 65537},
      {0, 0, 0, 0},
      {5, 0, 0, 0},
      {5, 1, 0, 0},  // would be negative
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BlockRangeLength(c.size, c.block, c.span), c.length)
        << c.size << " " << c.block << " " << c.span;
  }
}

TEST(ToOperationTest, ConvertsBlockRangesAndDataOnly) {
  auto range = ToOperation(BlockRange(3, 4, 5));
  ASSERT_OK(range);
  EXPECT_EQ(range->Type, Operation::OpType::kBlockRange);
  EXPECT_EQ(range->FileIndex, 3);
  EXPECT_EQ(range->BlockIndex, 4);
  EXPECT_EQ(range->BlockSpan, 5);
  auto data = ToOperation(Data("xyz"));
  ASSERT_OK(data);
  EXPECT_EQ(data->Type, Operation::OpType::kData);
  EXPECT_EQ(data->Data, "xyz");
  // The end marker closes an entry and is not an operation, so converting it is an error. A type
  // with a name in the enum is reported by that name, and one without, such as 7 below, by its
  // number.
  EXPECT_EQ(ERROR_MESSAGE(ToOperation(End())), "unknown sync op type: HEY_YOU_DID_IT");
  SyncOp odd;
  odd.set_type(static_cast<SyncOp::Type>(7));
  EXPECT_EQ(ERROR_MESSAGE(ToOperation(odd)), "unknown sync op type: 7");
}

TEST_F(PatcherTest, NewReadsBothContainersAndReportsThem) {
  Container target = MakeContainer({{.path = "a", .size = 10}}, {"d1", "d2"});
  Container source =
      MakeContainer({{.path = "a", .size = 3}, {.path = "b", .size = 0}}, {}, {{"l", "a"}});
  const std::string patch = PatchBuilder(target, source).Build();
  auto src = source::NewMemorySource(patch);
  // New reads just the containers, so a patch without any entries is enough here.
  auto p = New(*src, Recorder());
  ASSERT_OK(p);
  EXPECT_EQ((*p)->GetTargetContainer().SerializeAsString(), target.SerializeAsString());
  EXPECT_EQ((*p)->GetSourceContainer().SerializeAsString(), source.SerializeAsString());
  EXPECT_THAT(messages_, ElementsAre("→ Created patcher", "before: 1 files, 2 dirs, 0 symlinks",
                                     " after: 2 files, 0 dirs, 1 symlinks"));
}

TEST_F(PatcherTest, AContainerEqualToOneTheCallerHoldsIsNotHeldTwice) {
  Container target = MakeContainer({{.path = "a", .size = 10}}, {"d1"});
  Container source = MakeContainer({{.path = "a", .size = 3}, {.path = "b", .size = 0}});
  const std::string patch = PatchBuilder(target, source).Build();
  Container other_source = source;
  // A difference in mode alone must count: the patch's container has to be kept when the caller's
  // is not equal in full.
  other_source.mutable_files(1)->set_mode(0755);

  struct Case {
    const char* name;
    KnownContainers known;
    const Container* target;  // the caller's, or nothing for the patch's own
    const Container* source;
  };
  const Case cases[] = {
      {"both equal", {.OldBuild = &target, .NewBuild = &source}, &target, &source},
      {"the new build's differs",
       {.OldBuild = &target, .NewBuild = &other_source},
       &target,
       nullptr},
      {"the builds swapped", {.OldBuild = &source, .NewBuild = &target}, nullptr, nullptr},
      {"none known", {}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = source::NewMemorySource(patch);
    auto p = New(*src, {}, c.known);
    ASSERT_OK(p);
    const Container& got_target = (*p)->GetTargetContainer();
    const Container& got_source = (*p)->GetSourceContainer();
    EXPECT_EQ(got_target.SerializeAsString(), target.SerializeAsString());
    EXPECT_EQ(got_source.SerializeAsString(), source.SerializeAsString());
    // Content is equal in every case, so the address tells whose object is held. When it is the
    // caller's, that container has to outlive the patcher.
    if (c.target != nullptr) {
      EXPECT_EQ(&got_target, c.target);
    } else {
      EXPECT_NE(&got_target, c.known.OldBuild);
    }
    if (c.source != nullptr) {
      EXPECT_EQ(&got_source, c.source);
    } else {
      EXPECT_NE(&got_source, c.known.NewBuild);
    }
  }
}

TEST_F(PatcherTest, NewRefusesBrokenPatches) {
  const Container empty;
  const std::string good = PatchBuilder(empty, empty).Build();
  struct Case {
    std::string name;
    std::string patch;
    std::string message;
  };
  // Uncompressed, so that cutting one byte cuts the section itself. An empty container is a frame
  // of length 0, a single byte; without it the stream ends cleanly between two frames, which gives
  // "EOF".
  std::string stored = PatchBuilder(empty, empty, NONE).Build();
  std::string gzip = PatchBuilder(empty, empty, GZIP).Build();
  // None of these patches has entries and New is given no folders, so each fault is found from the
  // magic, the header or the containers, before anything could be written. A zero byte after the
  // magic is a header of length 0, which leaves the compression unset.
  const std::vector<Case> cases = {
      {"wrong magic", std::string("\x01\x5F\xEF\x0F", 4) + good.substr(4),
       "wrong magic (invalid input file)"},
      {"unknown compression", gzip, "no decompressor registered for GZIP"},
      {"no compression given", good.substr(0, 4) + std::string(1, '\0'),
       "no compression specified"},
      {"ends inside the magic", good.substr(0, 2), "EOF"},
      {"ends before the source container", stored.substr(0, stored.size() - 1),
       "reading the new build's container: EOF"},
      {"case conflict in the old build",
       PatchBuilder(MakeContainer({{.path = "docs", .size = 1}}, {"Docs"}), empty).Build(),
       "Case conflict betwen (Docs) and (docs)"},
      {"case conflict in the new build",
       PatchBuilder(empty, MakeContainer({{.path = "A.txt"}, {.path = "a.TXT"}})).Build(),
       "Case conflict betwen (A.txt) and (a.TXT)"},
      {"old path leaves the folder", PatchBuilder(MakeContainer({{.path = "../x"}}), empty).Build(),
       "file 0: refusing path \"../x\""},
      {"new path is absolute", PatchBuilder(empty, MakeContainer({{.path = "/etc/x"}})).Build(),
       "file 0: refusing path \"/etc/x\""},
      {"new file below a new link",
       PatchBuilder(empty, MakeContainer({{.path = "lib/evil"}}, {}, {{"lib", "/etc"}})).Build(),
       "lib/evil"},
      {"negative size", PatchBuilder(empty, MakeContainer({{.path = "n", .size = -5}})).Build(),
       "corrupted patch: file 0 (n) of the new build has a negative size (-5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto src = source::NewMemorySource(c.patch);
    EXPECT_THAT(ERROR_MESSAGE(New(*src, {})), HasSubstr(c.message));
  }
}

TEST_F(PatcherTest, NewRefusesASourceThatDoesNotResumeAtTheStart) {
  SlicedSource src(source::NewMemorySource(PatchBuilder({}, {}).Build()), 4);
  // The position the source claims to have resumed at. New needs the patch from its first byte, so
  // anything but 0 is refused.
  src.resume_at = 7;
  EXPECT_EQ(ERROR_MESSAGE(New(src, {})), "expected source to resume at 0, got 7");
}

TEST_F(PatcherTest, AppliesBlockRangesAcrossFilesAndData) {
  const std::string a = Pattern(3 * kBlock + 100, 1);
  const std::string b = Pattern(kBlock + 5, 2);
  Container target = OldBuild({{"a.bin", a}, {"dir/b.bin", b}});
  // 131072 bytes of a, 2 of data, 65536 of b, then the tails of 100 and 5 bytes: 196715 in all.
  // The pieces alternate between the old files and go back in neither, so each range must be read
  // from its own file and offset.
  const std::string expected = a.substr(kBlock, 2 * kBlock) + "--" + b.substr(0, kBlock) +
                               a.substr(3 * kBlock) + b.substr(kBlock);
  Container source = MakeContainer(
      {{.path = "new/mixed", .size = static_cast<std::int64_t>(expected.size()), .mode = 0755}},
      {"new"});
  PatchBuilder builder(target, source);
  builder.Rsync(0, {BlockRange(0, 1, 2), Data("--"), BlockRange(1, 0, 1), BlockRange(0, 3, 1),
                    BlockRange(1, 1, 1)});
  ASSERT_OK(Apply(builder.Build()));

  EXPECT_EQ(ReadFile(out_dir() / "new/mixed"), expected);
  // The mask drops bits beyond read, write and execute before the comparison.
  EXPECT_EQ(fs::status(out_dir() / "new/mixed").permissions() & fs::perms::all,
            static_cast<fs::perms>(0755));
  EXPECT_THAT(messages_, Contains("↺ Resuming from file 0 / 1"));
  EXPECT_THAT(messages_, Contains("→ Patching (RSync) (new/mixed)"));
  // One label for the one new file, however many operations build it.
  EXPECT_THAT(labels_, ElementsAre("new/mixed"));
  // The old folder is only read.
  EXPECT_EQ(ReadFile(old_dir() / "a.bin"), a);
  EXPECT_EQ(ReadFile(old_dir() / "dir/b.bin"), b);
}

TEST_F(PatcherTest, AppliesTheLastBlockRule) {
  struct Case {
    std::int64_t old_size;
    std::int64_t block, span;
    std::int64_t from, length;
  };
  // 100000 bytes, block 1: 34464 bytes from 65536. 131072 bytes, blocks 1-2: the
  // second block counts as empty, so block 1 only.
  const Case cases[] = {{100000, 1, 1, kBlock, 100000 - kBlock}, {131072, 1, 2, kBlock, kBlock}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.old_size);
    // Both cases use the same names, so the folders are emptied to keep the first result from
    // standing in for the second.
    fs::remove_all(old_dir());
    fs::remove_all(out_dir());
    const std::string old = Pattern(static_cast<std::size_t>(c.old_size), 3);
    Container target = OldBuild({{"o", old}});
    Container source = MakeContainer({{.path = "n", .size = c.length}});
    PatchBuilder builder(target, source);
    builder.Rsync(0, {BlockRange(0, c.block, c.span)});
    ASSERT_OK(Apply(builder.Build()));
    EXPECT_EQ(ReadFile(out_dir() / "n"), old.substr(c.from, c.length));
  }
}

TEST_F(PatcherTest, CopiesUnchangedFilesWholeAndIgnoresTrailingOperations) {
  const std::string old = Pattern(65537, 4);
  // The file to copy is listed second, so a patcher that ignored the index would copy "unrelated".
  // Its 65537 bytes take two blocks.
  Container target = OldBuild({{"x", "unrelated"}, {"j", old}});
  Container source = MakeContainer({{.path = "same", .size = 65537}});
  PatchBuilder builder(target, source);
  // Two blocks cover the file: a whole copy. The DATA would change the last byte.
  builder.Rsync(0, {BlockRange(1, 0, 2), Data(std::string(1, static_cast<char>(~old.back())))});
  ASSERT_OK(Apply(builder.Build()));

  EXPECT_EQ(ReadFile(out_dir() / "same"), old);
  EXPECT_THAT(messages_, Contains("same has trailing DATA op after full-file op"));
  EXPECT_THAT(messages_, Not(Contains("→ Patching (RSync) (same)")));
}

TEST_F(PatcherTest, AppliesARangeThatDoesNotCoverTheFileOperationByOperation) {
  const std::string old = Pattern(65537, 4);
  Container target = OldBuild({{"j", old}});
  Container source = MakeContainer({{.path = "edited", .size = 65537}});
  // Inverting the bits gives a byte that differs from the old one whatever the pattern holds.
  const std::string last(1, static_cast<char>(~old.back()));
  PatchBuilder builder(target, source);
  // One block of the file's two is not a whole copy, so the data counts here: 65536 + 1 bytes make
  // the listed 65537.
  builder.Rsync(0, {BlockRange(0, 0, 1), Data(last)});
  ASSERT_OK(Apply(builder.Build()));

  EXPECT_EQ(ReadFile(out_dir() / "edited"), old.substr(0, kBlock) + last);
  EXPECT_THAT(messages_, Contains("→ Patching (RSync) (edited)"));
}

TEST_F(PatcherTest, EmptyFilesComeFromAnEmptyDataOrAWholeCopy) {
  Container target = OldBuild({{"empty", ""}});
  Container source = MakeContainer({{.path = "from-data"}, {.path = "from-copy"}});
  PatchBuilder builder(target, source);
  builder.Rsync(0, {Data("")});
  // An empty file has no blocks, so a span of 0 covers it whole. The file must still be created.
  builder.Rsync(1, {BlockRange(0, 0, 0)});
  ASSERT_OK(Apply(builder.Build()));
  EXPECT_EQ(fs::file_size(out_dir() / "from-data"), 0u);
  EXPECT_EQ(fs::file_size(out_dir() / "from-copy"), 0u);
}

TEST_F(PatcherTest, ABuildWithoutFilesReadsNothingAfterTheContainers) {
  Container source = MakeContainer({}, {"a", "a/b"}, {{"a/link", "b"}});
  PatchBuilder builder(Container{}, source);
  // Read as a frame, these bytes would start with a length of 69206015, far more than what
  // follows, so an attempt to read an entry would fail.
  builder.Raw("\xFF\xFF\xFF garbage that is never read");
  ASSERT_OK(Apply(builder.Build()));
  EXPECT_TRUE(fs::is_directory(out_dir() / "a/b"));
  EXPECT_EQ(fs::read_symlink(out_dir() / "a/link"), "b");
}

TEST_F(PatcherTest, AppliesAChainOfTwoPatches) {
  const std::string v1a = Pattern(200000, 5);
  const std::string v1b = "version one";
  Container c1 = OldBuild({{"a", v1a}, {"b.txt", v1b}});

  // v2: a gains a tail, b.txt is unchanged and moves, c is new.
  const std::string v2a = v1a + "tail";
  Container c2 = MakeContainer({{.path = "a", .size = static_cast<std::int64_t>(v2a.size())},
                                {.path = "docs/b.txt", .size = 11},
                                {.path = "c", .size = 3}},
                               {"docs"});
  PatchBuilder p1(c1, c2);
  // 200000 bytes take four blocks, the last holding 3392 bytes. The range covers the old file, but
  // the new one is listed with 200004 bytes, so this is no whole copy and the tail must be
  // written.
  p1.Rsync(0, {BlockRange(0, 0, 4), Data("tail")});
  p1.Rsync(1, {BlockRange(1, 0, 1)});
  p1.Rsync(2, {Data("new")});

  // v3: a is edited in the middle by a binary difference, c goes away.
  std::string v3a = v2a;
  v3a[100000] = static_cast<char>(v3a[100000] + 1);
  Container c3 = MakeContainer({{.path = "a", .size = static_cast<std::int64_t>(v3a.size())},
                                {.path = "docs/b.txt", .size = 11}},
                               {"docs"});
  // The add bytes are summed with the old bytes: 0 keeps a byte, and the 1 at 100000 raises that
  // one, wrapping at 256 as the cast above does. They span the whole file, so no copy bytes or
  // seek are needed.
  std::string add(v3a.size(), '\0');
  add[100000] = 1;
  PatchBuilder p2(c2, c3);
  p2.Bsdiff(0, 0, {Ctl(add, "", 0)});
  p2.Rsync(1, {BlockRange(1, 0, 1)});

  // The first result is the second patch's old folder, which is why c2 is the new build of p1 and
  // the old build of p2. Indexes in p2 therefore follow c2's order.
  ASSERT_OK(Apply(p1.Build(), old_dir(), dir_ / "v2"));
  ASSERT_OK(Apply(p2.Build(), dir_ / "v2", dir_ / "v3"));

  EXPECT_EQ(ReadFile(dir_ / "v3/a"), v3a);
  EXPECT_EQ(ReadFile(dir_ / "v3/docs/b.txt"), v1b);
  EXPECT_FALSE(fs::exists(dir_ / "v3/c"));
  EXPECT_EQ(ReadFile(dir_ / "v2/c"), "new");
  EXPECT_EQ(ReadFile(dir_ / "v2/a"), v2a);
}

TEST_F(PatcherTest, AppliesAPatchToNothingWithTheNullPool) {
  Container source = MakeContainer({{.path = "updater.exe", .size = 5}});
  PatchBuilder builder(Container{}, source);
  builder.Rsync(0, {Data("hello")});
  // No old folder is given; the old container is empty, so no entry can refer to an old file.
  ASSERT_OK(Apply(builder.Build(), fs::path(), out_dir()));
  EXPECT_EQ(ReadFile(out_dir() / "updater.exe"), "hello");
}

TEST_F(PatcherTest, ReportsEntriesOutOfOrderAndUnknownKinds) {
  Container target = OldBuild({{"o", "old!"}});
  Container source = MakeContainer({{.path = "n0", .size = 1}, {.path = "n1", .size = 1}});

  PatchBuilder skipped(target, source);
  skipped.Rsync(0, {Data("a")}).Rsync(2, {Data("b")});
  EXPECT_EQ(ERROR_MESSAGE(Apply(skipped.Build())),
            "corrupted patch or internal error: expected file 1, got file 2");
  // What was written before stays.
  EXPECT_EQ(ReadFile(out_dir() / "n0"), "a");

  PatchBuilder kind(target, source);
  // The file index stays 0, the one expected, so the kind is what gets refused.
  SyncHeader header;
  header.set_type(static_cast<SyncHeader::Type>(7));
  kind.Frame(header);
  EXPECT_EQ(ERROR_MESSAGE(Apply(kind.Build())), "unknown patch series kind 7 for 'n0'");

  PatchBuilder first_end(target, source);
  // With no operations the end marker directly follows the header and is taken as the first
  // operation. An entry needs at least one, even for an empty file.
  first_end.Rsync(0, {});
  EXPECT_EQ(ERROR_MESSAGE(Apply(first_end.Build())), "unknown sync op type: HEY_YOU_DID_IT");
}

// Patches are outside input: whatever they say, applying one ends with an error,
// reads nothing outside the old folder and writes nothing outside the new one.
TEST_F(PatcherTest, RefusesHostilePatches) {
  const std::string old = Pattern(100000, 6);
  Container target = OldBuild({{"o", old}});
  // Half of this plus 1 still fits in 64 bits, but not once multiplied by the block size, so the
  // overflow case needs a check on bytes and not just on the block sum.
  const std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

  struct Case {
    std::string name;
    std::int64_t new_size;
    std::function<void(PatchBuilder&)> entries;
    std::string message;
  };
  // Each case patches one old file of 100000 bytes, blocks 0 and 1, into one new file "n" listed
  // with new_size bytes; `entries` writes whatever follows the containers.
  const std::vector<Case> cases = {
      {"old file index too large", 10, [](PatchBuilder& b) { b.Rsync(0, {BlockRange(5, 0, 1)}); },
       "file index 5 out of range (the container has 1 files)"},
      {"negative old file index", 10, [](PatchBuilder& b) { b.Rsync(0, {BlockRange(-1, 0, 1)}); },
       "file index -1 out of range (the container has 1 files)"},
      {"negative block", 10, [](PatchBuilder& b) { b.Rsync(0, {BlockRange(0, -1, 1)}); },
       "corrupted patch: invalid block range (block -1, span 1) of old file 0"},
      {"negative span", 10, [](PatchBuilder& b) { b.Rsync(0, {BlockRange(0, 0, -3)}); },
       "corrupted patch: invalid block range (block 0, span -3) of old file 0"},
      {"overflowing range", 10, [=](PatchBuilder& b) { b.Rsync(0, {BlockRange(0, 1, kMax / 2)}); },
       fmt::format("corrupted patch: invalid block range (block 1, span {}) of old file 0",
                   kMax / 2)},
      {"block past the end", 10, [](PatchBuilder& b) { b.Rsync(0, {BlockRange(0, 2, 1)}); },
       "corrupted patch: block 2 is past the end of old file 0 (2 blocks)"},
      {"listed far larger than written", std::int64_t{1} << 40,
       [](PatchBuilder& b) { b.Rsync(0, {Data("tiny")}); },
       "corrupted patch: expected 'n' to be 1024.00 GiB (1099511627776 bytes) after patching, but "
       "it's 4 B (4 bytes)"},
      {"written beyond the listed size", 10,
       [](PatchBuilder& b) {
         // The first piece fills the 10 bytes exactly, which is allowed; the single byte after it
         // goes over.
         b.Rsync(0, {Data("0123456789"), Data("!")});
       },
       "corrupted patch: 'n' grows past its expected size of 10 B (10 bytes)"},
      {"a range beyond the listed size", 10,
       [](PatchBuilder& b) { b.Rsync(0, {BlockRange(0, 0, 2)}); },
       "corrupted patch: 'n' grows past its expected size of 10 B (10 bytes)"},
      {"entry for a negative file", 10,
       [](PatchBuilder& b) {
         SyncHeader h;
         h.set_file_index(-1);
         b.Frame(h);
       },
       "corrupted patch or internal error: expected file 0, got file -1"},
      {"unknown operation", 10,
       [](PatchBuilder& b) {
         SyncOp op;
         op.set_type(static_cast<SyncOp::Type>(1000));
         // A valid operation comes first, so the unknown type is met in the middle of an entry.
         b.Rsync(0, {Data("x"), op});
       },
       "unknown sync op type: 1000"},
      {"entry header missing", 10, [](PatchBuilder&) {}, "reading the patch entry of file 0: EOF"},
      {"stream ends among the operations", 10,
       [](PatchBuilder& b) {
         // The defaults of a header already name file 0 and an accepted kind, so the error comes
         // from what follows it.
         SyncHeader h;
         b.Frame(h);
         b.Frame(Data("01234"));
       },
       "reading the patch entry of file 0: EOF"},
      {"stream ends inside an operation", 10,
       [](PatchBuilder& b) {
         SyncHeader h;
         b.Frame(h);
         // The first byte announces a message of 16 bytes and two follow. Ending within a frame
         // gives "unexpected EOF", where the case above ends between frames and gives "EOF".
         b.Raw("\x10\x08\x01");
       },
       "reading the patch entry of file 0: unexpected EOF"},
      {"frame longer than anything real", 10,
       [](PatchBuilder& b) {
         SyncHeader h;
         b.Frame(h);
         // Six groups of seven zero bits and then a 1. The length alone must be enough to refuse
         // the frame.
         b.Raw("\x80\x80\x80\x80\x80\x80\x01");  // 2^42 bytes
       },
       "reading the patch entry of file 0: message of 4398046511104 bytes is longer than the "
       "limit"},
      {"bsdiff against a missing old file", 10,
       [](PatchBuilder& b) { b.Bsdiff(0, 1, {Ctl("", "0123456789", 0)}); },
       "file index 1 out of range (the container has 1 files)"},
      {"bsdiff seeks before the old file", 10,
       [](PatchBuilder& b) {
         // Copy bytes come from the patch and leave the old position at 0, so the seek lands on
         // -9. The upper bound 100000, the very end of the old file, is a valid position.
         b.Bsdiff(0, 0, {Ctl("", "01234", -9), Ctl("", "56789", 0)});
       },
       "invalid seek to -9, must be in [0,100000]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_dir());
    PatchBuilder b(target, MakeContainer({{.path = "n", .size = c.new_size}}));
    c.entries(b);
    EXPECT_THAT(ERROR_MESSAGE(Apply(b.Build())), HasSubstr(c.message));
    EXPECT_EQ(ReadFile(old_dir() / "o"), old);
    // Nothing may appear beside the two folders. The new folder is expected in every case, even
    // when the first entry cannot be read.
    EXPECT_THAT(Names(dir_.path()), ::testing::UnorderedElementsAre("old", "out"));
  }
}

TEST_F(PatcherTest, ATruncatedPatchKeepsTheKindOfItsEnd) {
  Container target = OldBuild({{"o", "old!"}});
  PatchBuilder builder(target,
                       MakeContainer({{.path = "n0", .size = 1}, {.path = "n1", .size = 1}}));
  builder.Rsync(0, {Data("a")});
  // The containers list two files but the patch holds one entry, so the stream ends where the
  // header of file 1 is due.
  auto applied = Apply(builder.Build());
  ASSERT_FALSE(applied.has_value());
  EXPECT_EQ(applied.error().Message(), "reading the patch entry of file 1: EOF");
  // The context added to the message must not hide the kind, by which a caller can tell a patch
  // that ended early from other errors.
  EXPECT_TRUE(applied.error().Is(ErrorKind::kEndOfStream));
}

TEST_F(PatcherTest, AWholeCopyOfAnOldFileThatIsNotAsListedFails) {
  // The old folder holds 10 bytes where the patch's old build lists 20: copying it
  // whole would give a file of the wrong size.
  WriteTree(old_dir(), {{"o", "0123456789"}});
  Container target = MakeContainer({{.path = "o", .size = 20}});
  PatchBuilder builder(target, MakeContainer({{.path = "n", .size = 20}}));
  // One block covers the listed 20 bytes, so the entry is taken as a whole copy by the listing;
  // the real size shows only once the file is copied.
  builder.Rsync(0, {BlockRange(0, 0, 1)});
  EXPECT_EQ(ERROR_MESSAGE(Apply(builder.Build())),
            "freshbowl: copying old file 0 to 'n' gave 10 B (10 bytes), but it is listed as 20 B "
            "(20 bytes)");
}

}  // namespace
}  // namespace orvane::patchengine::patcher
