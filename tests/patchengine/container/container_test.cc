/*
 * Checks how a list of folders, files and symbolic links is walked, printed and matched to what is
 * on disk. Tests describe the list as a Spec, turn it into a Container with Make, run one call and
 * compare the outcome; those that touch the disk work in their own TempDir and read contents and
 * modes back. Three of the calls depend on each other through folder modes: Prepare leaves folders
 * writable, ApplyDirModes narrows them to the listed bits, and MakeDirsWritable gives the owner
 * write access back. Prepare and FixExistingCase must also turn down a list with a bad path as a
 * whole.
 */
#include "patchengine/container/container.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace orvane::patchengine::container {
namespace {

namespace fs = std::filesystem;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Spec {
  std::vector<std::pair<std::string, std::uint32_t>> dirs;
  std::vector<std::tuple<std::string, std::uint32_t, std::int64_t>> files;
  std::vector<std::pair<std::string, std::string>> symlinks;
};

// Entries keep the order of the Spec, so an index in an expected message such as "file 1" can be
// counted off the literal. The container's total size is the sum of the file sizes; folders and
// links add nothing to it.
Container Make(const Spec& spec) {
  Container c;
  for (const auto& [path, mode] : spec.dirs) {
    auto* d = c.add_dirs();
    d->set_path(path);
    d->set_mode(mode);
  }
  for (const auto& [path, mode, size] : spec.files) {
    auto* f = c.add_files();
    f->set_path(path);
    f->set_mode(mode);
    f->set_size(size);
    c.set_size(c.size() + size);
  }
  for (const auto& [path, dest] : spec.symlinks) {
    auto* s = c.add_symlinks();
    s->set_path(path);
    s->set_dest(dest);
    s->set_mode(0777);
  }
  return c;
}

// Uses lstat so that a link is measured itself and not what it points to. The mask drops the file
// type but keeps the setuid, setgid and sticky bits, so a test notices if one of them slips
// through. A failed lstat is reported and yields 0, as the struct starts out zeroed.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(DisplayTest, SizeAndStats) {
  EXPECT_EQ(fmt::format("{}", Container()), "0 B (0 files, 0 dirs, 0 symlinks)");
  Container c;
  for (int i = 0; i < 12; ++i) c.add_files()->set_path(fmt::format("f{}", i));
  for (int i = 0; i < 3; ++i) c.add_dirs()->set_path(fmt::format("d{}", i));
  // The files above carry no sizes, so the printed figure has to come from the container's own
  // size field and not from adding up its entries.
  c.set_size(3670016);  // 3.5 MiB
  EXPECT_EQ(fmt::format("{}", c), "3.50 MiB (12 files, 3 dirs, 0 symlinks)");
  // Whatever the format spec, the text is the same.
  EXPECT_EQ(fmt::format("{:x}", c), "3.50 MiB (12 files, 3 dirs, 0 symlinks)");
  // Stats leaves the size out and does not adapt the noun to the count, hence "1 symlinks".
  c.add_symlinks()->set_path("l");
  EXPECT_EQ(Stats(c), "12 files, 3 dirs, 1 symlinks");
}

TEST(ForEachEntryTest, DirsThenFilesThenSymlinksUntilStopped) {
  auto c = Make({.dirs = {{"d0", 0755}, {"d1", 0755}},
                 .files = {{"f0", 0644, 1}, {"f1", 0644, 1}},
                 .symlinks = {{"s0", "f0"}}});
  std::vector<std::string> seen;
  // as_const selects the read-only walk, whose callback takes a ConstEntry. The index starts again
  // at 0 for each kind, so it identifies an entry only together with the kind.
  ForEachEntry(std::as_const(c), [&](const ConstEntry& e) {
    seen.push_back(fmt::format("{}:{}:{}", static_cast<int>(e.Kind()), e.Index(), e.GetPath()));
    return Walk::kContinue;
  });
  EXPECT_THAT(seen, ElementsAre("0:0:d0", "0:1:d1", "1:0:f0", "1:1:f1", "2:0:s0"));

  seen.clear();
  ForEachEntry(std::as_const(c), [&](const ConstEntry& e) {
    seen.push_back(e.GetPath());
    // The stopping entry has already been recorded when kStop is returned, so f0 is in the list
    // while f1 and s0 are not.
    return e.GetPath() == "f0" ? Walk::kStop : Walk::kContinue;
  });
  EXPECT_THAT(seen, ElementsAre("d0", "d1", "f0"));

  // The walk over a mutable container hands out entries that write through to it: f1 becomes x/f1,
  // and the link's mode goes from the 0777 set by Make to 0700.
  ForEachEntry(c, [](Entry& e) {
    e.SetPath("x/" + e.GetPath());
    e.SetMode(0700);
    return Walk::kContinue;
  });
  EXPECT_EQ(c.files(1).path(), "x/f1");
  EXPECT_EQ(c.symlinks(0).mode(), 0700u);
  EXPECT_EQ(c.dirs(0).path(), "x/d0");
}

TEST(CaseSafetyTest, Conflicts) {
  struct Case {
    std::string name;
    Spec spec;
    std::string error;  // empty: safe
  };
  // Whole paths are compared, so "Data" and "data/B.txt" may stand together although the folder is
  // spelled in two ways. In a conflict the entry met first in the order folders, files, links is
  // named first: the folder "Docs" comes before the file "docs". The "ÄRGER.txt" case needs
  // Unicode case mapping; folding ASCII letters alone would let it pass.
  const Case cases[] = {
      {"folder and what it holds",
       {.dirs = {{"Data", 0755}}, .files = {{"data/B.txt", 0644, 1}}},
       ""},
      {"directories come first",
       {.dirs = {{"Docs", 0755}}, .files = {{"docs", 0644, 1}}},
       "Case conflict betwen (Docs) and (docs)"},
      {"two files",
       {.files = {{"a/Readme", 0644, 1}, {"a/README", 0644, 1}}},
       "Case conflict betwen (a/Readme) and (a/README)"},
      {"file and link",
       {.files = {{"x", 0644, 1}}, .symlinks = {{"X", "x"}}},
       "Case conflict betwen (x) and (X)"},
      {"beyond ASCII",
       {.files = {{"ÄRGER.txt", 0644, 1}, {"ärger.txt", 0644, 1}}},
       "Case conflict betwen (ÄRGER.txt) and (ärger.txt)"},
      {"different names", {.files = {{"a", 0644, 1}, {"b", 0644, 1}, {"ab", 0644, 1}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = AssertCaseInsensitiveSafe(Make(c.spec));
    if (c.error.empty()) {
      EXPECT_OK(r);
    } else {
      EXPECT_EQ(ERROR_MESSAGE(r), c.error);
    }
  }
}

TEST(PrepareTest, LaysOutTheTree) {
  TempDir tmp;
  const auto base = tmp / "out" / "build";
  // 100 bytes are on disk and 10 are listed, so Prepare has to cut the file and keep its first 10
  // bytes rather than create it anew.
  WriteFile(base / "a" / "f.txt", std::string(100, 'x'));  // longer than listed
  // The folder is not empty, so a plain remove would fail; its whole tree has to go before the
  // link can take its place.
  fs::create_directories(base / "a" / "link" / "inside");  // where a link belongs
  // "a/b" is not listed, which shows that missing parents of a listed folder are created. "ro" is
  // listed as read-only yet holds a file, so its listed mode cannot be applied before that file
  // exists.
  auto c = Make({.dirs = {{"a", 0755}, {"a/b/c", 0700}, {"empty", 0750}, {"ro", 0555}},
                 .files = {{"a/f.txt", 0644, 10},
                           {"a/b/c/run", 0755, 70000},
                           {"zero", 0600, 0},
                           {"ro/file", 0444, 3}},
                 .symlinks = {{"a/link", "f.txt"}}});
  ASSERT_OK(Prepare(c, base));

  EXPECT_EQ(ReadFile(base / "a" / "f.txt"), std::string(10, 'x'));
  // A new file is brought to its listed size at once and reads as zeros until real data is
  // written.
  EXPECT_EQ(ReadFile(base / "a" / "b" / "c" / "run"), std::string(70000, '\0'));
  EXPECT_EQ(fs::file_size(base / "zero"), 0u);
  EXPECT_TRUE(fs::is_directory(base / "empty"));
  // Folders stay owner-writable until ApplyDirModes; files get their final modes.
  EXPECT_EQ(ModeOf(base / "a" / "b" / "c"), 0700u);
  EXPECT_EQ(ModeOf(base / "empty"), 0750u);
  // The listed 0555 gains the owner's write bit: 0555 | 0200 = 0755. The 0700 and 0750 folders
  // above already have that bit and stay as they are.
  EXPECT_EQ(ModeOf(base / "ro"), 0755u);
  EXPECT_EQ(ModeOf(base / "a" / "b" / "c" / "run"), 0755u);
  EXPECT_EQ(ModeOf(base / "zero"), 0644u);
  EXPECT_EQ(ModeOf(base / "ro" / "file"), 0644u);
  ASSERT_TRUE(fs::is_symlink(base / "a" / "link"));
  EXPECT_EQ(fs::read_symlink(base / "a" / "link"), "f.txt");

  // Again over its own result: nothing changes.
  ASSERT_OK(Prepare(c, base));
  EXPECT_EQ(fs::file_size(base / "a" / "b" / "c" / "run"), 70000u);
}

TEST(ModesTest, FilesCanAlwaysBeWrittenAgainFoldersGetTheirPermissionBits) {
  struct Case {
    std::uint32_t listed;
    unsigned file, dir;
  };
  // The file column equals (listed | 0644) & 0777 and the folder column listed & 0777. For 0555
  // that gives 0755 for a file and 0555 for a folder; for 04755 the setuid bit is dropped and both
  // are 0755. A listed mode of 0 still leaves a file its owner can read and write.
  for (const auto& c : {Case{0644, 0644, 0644}, Case{0755, 0755, 0755}, Case{0600, 0644, 0600},
                        Case{0444, 0644, 0444}, Case{0555, 0755, 0555}, Case{0, 0644, 0},
                        Case{04755, 0755, 0755}, Case{01777, 0777, 0777}}) {
    EXPECT_EQ(FileMode(c.listed), c.file) << std::oct << c.listed;
    EXPECT_EQ(DirMode(c.listed), c.dir) << std::oct << c.listed;
  }
}

// Listed folders found on disk get their modes, whatever stands where one is
// missing; a link in a folder's place is never followed.
TEST(ModesTest, ApplyDirModesAndMakeDirsWritableTouchOnlyListedFoldersOnDisk) {
  TempDir tmp;
  const auto base = tmp / "out";
  fs::create_directories(base / "ro" / "sub");
  fs::create_directories(base / "private");
  fs::create_directories(base / "unlisted");
  fs::create_directories(tmp / "outside");
  WriteFile(base / "file-here", "x");
  fs::create_directory_symlink(tmp / "outside", base / "link-here");
  auto c = Make({.dirs = {{"ro", 0555},
                          {"ro/sub", 01555},
                          {"private", 0700},
                          {"missing", 0555},
                          {"file-here", 0555},
                          {"link-here", 0555},
                          {"link-here/sub", 0555}}});
  // These modes depend on the umask of the process, so they are recorded before the call instead
  // of being written as constants.
  const unsigned unlisted = ModeOf(base / "unlisted"), outside = ModeOf(tmp / "outside"),
                 file = ModeOf(base / "file-here");
  ASSERT_OK(ApplyDirModes(c, base));
  EXPECT_EQ(ModeOf(base / "ro"), 0555u);
  // Listed as 01555: the sticky bit is not passed on to the disk.
  EXPECT_EQ(ModeOf(base / "ro" / "sub"), 0555u);
  EXPECT_EQ(ModeOf(base / "private"), 0700u);
  EXPECT_EQ(ModeOf(base / "unlisted"), unlisted);
  EXPECT_EQ(ModeOf(base / "file-here"), file);
  EXPECT_EQ(ModeOf(tmp / "outside"), outside);
  EXPECT_FALSE(fs::exists(base / "missing"));

  // Only the owner's write bit is added, so 0555 becomes 0755 and 0700 does not change. The file
  // and the link's target must again stay untouched, since this call walks the same list.
  ASSERT_OK(MakeDirsWritable(c, base));
  EXPECT_EQ(ModeOf(base / "ro"), 0755u);
  EXPECT_EQ(ModeOf(base / "ro" / "sub"), 0755u);
  EXPECT_EQ(ModeOf(base / "private"), 0700u);
  EXPECT_EQ(ModeOf(base / "file-here"), file);
  EXPECT_EQ(ModeOf(tmp / "outside"), outside);
}

TEST(PrepareTest, FilesGetNoParentFolders) {
  TempDir tmp;
  // Unlike a listed folder, a file does not bring its parents into being: "a" is listed and
  // "missing" is not, so the second file fails with kNotFound.
  auto c = Make({.dirs = {{"a", 0755}}, .files = {{"a/ok", 0644, 1}, {"missing/f", 0644, 1}}});
  auto r = Prepare(c, tmp.path());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound)) << r.error().Message();
  EXPECT_THAT(r.error().Message(), HasSubstr("missing"));
  // What was made before the failure stays.
  EXPECT_TRUE(fs::exists(tmp / "a" / "ok"));
}

TEST(PrepareTest, RefusesHostilePathsBeforeWritingAnything) {
  TempDir tmp;
  const auto base = tmp / "out";
  // The bad path comes last on purpose: the valid folder and file before it would be on disk if
  // paths were checked one at a time while writing. From base, "../escape" would land in tmp /
  // "escape", which is checked below.
  auto c = Make({.dirs = {{"fine", 0755}}, .files = {{"ok", 0644, 1}, {"../escape", 0644, 1}}});
  EXPECT_THAT(ERROR_MESSAGE(Prepare(c, base)), HasSubstr("file 1: refusing path \"../escape\""));
  EXPECT_FALSE(fs::exists(base));
  EXPECT_FALSE(fs::exists(tmp / "escape"));
}

// A link left on disk by an earlier build must not carry new files out of the folder.
TEST(PrepareTest, DoesNotFollowLinksOnDisk) {
  TempDir tmp;
  const auto base = tmp / "out";
  fs::create_directories(base);
  fs::create_directories(tmp / "outside");
  fs::create_directory_symlink(tmp / "outside", base / "evil");
  // The path is well formed and the container lists no link, so the refusal can only come from
  // looking at the disk. The second container checks the same for a file directly below the link.
  auto c = Make({.dirs = {{"evil/sub", 0755}}});
  EXPECT_THAT(ERROR_MESSAGE(Prepare(c, base)), HasSubstr("refusing to follow the symbolic link"));
  c = Make({.files = {{"evil/planted", 0644, 5}}});
  EXPECT_THAT(ERROR_MESSAGE(Prepare(c, base)), HasSubstr("refusing to follow the symbolic link"));
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));
}

TEST(CaseFixTest, Apply) {
  const CaseFix fix{.Old = "a/b", .New = "a/B"};
  struct Case {
    std::string path;
    std::string want;
    bool applied;
  };
  // Old matches only from the start of the path and only up to the end of an element. So "a/b/c"
  // becomes "a/B/c", while "a/bc", "x/a/b" and the shorter "a" come back unchanged with applied
  // set to false.
  for (const auto& c :
       {Case{"a/bc", "a/bc", false}, Case{"a/b/c", "a/B/c", true}, Case{"a/b", "a/B", true},
        Case{"x/a/b", "x/a/b", false}, Case{"a", "a", false}}) {
    auto [got, applied] = fix.Apply(c.path);
    EXPECT_EQ(got, c.want) << c.path;
    EXPECT_EQ(applied, c.applied) << c.path;
  }
}

// The callback captures this, so a Recorder has to stay where it was built: in a copy, consumer
// would still append to the messages of the original.
struct Recorder {
  std::vector<std::string> messages;
  progress::Consumer consumer{.OnMessage = [this](std::string_view level, std::string_view m) {
    messages.push_back(fmt::format("{}: {}", level, m));
  }};
};

TEST(FixExistingCaseTest, RenamesToTheContainersSpelling) {
  TempDir tmp;
  WriteFile(tmp / "bin" / "Tool.exe", "tool");
  WriteFile(tmp / "Data" / "Sub" / "File.txt", "file");
  // Two spellings side by side need a file system that tells case apart.
  WriteFile(tmp / "same" / "readme", "lower");
  WriteFile(tmp / "same" / "README", "upper");
  // "bin" and "same" are already spelled as listed, and "not/there.txt" has no counterpart on
  // disk; neither situation yields a fix or an error.
  auto c = Make({.dirs = {{"bin", 0755}, {"data", 0755}, {"data/sub", 0755}, {"same", 0755}},
                 .files = {{"bin/tool.exe", 0755, 4},
                           {"data/sub/file.txt", 0644, 4},
                           {"same/readme", 0644, 5},
                           {"not/there.txt", 0644, 1}}});
  Recorder rec;
  CaseFixStats stats;
  ASSERT_OK(FixExistingCase(c, tmp.path(), {.Stats = &stats, .Consumer = &rec.consumer}));

  std::vector<std::string> fixes;
  for (const auto& f : stats.Fixes) fixes.push_back(f.Old + " => " + f.New);
  // Parents are renamed before what they hold, so the second fix starts from "data/Sub" and not
  // "Data/Sub". Applying the fixes in another order would look for paths that do not exist yet.
  EXPECT_THAT(fixes,
              ElementsAre("Data => data", "data/Sub => data/sub", "bin/Tool.exe => bin/tool.exe",
                          "data/sub/File.txt => data/sub/file.txt"));
  EXPECT_THAT(
      rec.messages,
      ElementsAre("debug: Fixing: (Data) => (data)", "debug: Fixing: (data/Sub) => (data/sub)",
                  "debug: Fixing: (bin/Tool.exe) => (bin/tool.exe)",
                  "debug: Fixing: (data/sub/File.txt) => (data/sub/file.txt)"));
  EXPECT_EQ(ReadFile(tmp / "bin" / "tool.exe"), "tool");
  EXPECT_EQ(ReadFile(tmp / "data" / "sub" / "file.txt"), "file");
  EXPECT_FALSE(fs::exists(tmp / "bin" / "Tool.exe"));
  // An exact match wins: nothing is renamed over the other spelling.
  EXPECT_EQ(ReadFile(tmp / "same" / "readme"), "lower");
  EXPECT_EQ(ReadFile(tmp / "same" / "README"), "upper");
}

// The fix of a folder is carried to the later paths that are spelled as on disk.
TEST(FixExistingCaseTest, LaterPathsFollowAFix) {
  TempDir tmp;
  WriteFile(tmp / "DATA" / "f", "x");
  // Once DATA has been renamed to data, "DATA/f" no longer exists on disk. The path is first
  // rewritten to "data/f", which is found as spelled, so a "Hence" message appears but no second
  // fix is recorded.
  auto c = Make({.dirs = {{"data", 0755}}, .symlinks = {{"DATA/f", "elsewhere"}}});
  Recorder rec;
  CaseFixStats stats;
  // The symbolic link lies below no link of the container, so the paths are fine.
  ASSERT_OK(FixExistingCase(c, tmp.path(), {.Stats = &stats, .Consumer = &rec.consumer}));
  EXPECT_THAT(rec.messages,
              ElementsAre("debug: Fixing: (DATA) => (data)", "debug: Hence, (DATA/f) => (data/f)"));
  ASSERT_EQ(stats.Fixes.size(), 1u);
  EXPECT_EQ(ReadFile(tmp / "data" / "f"), "x");
}

TEST(FixExistingCaseTest, WorksWithoutStatsOrConsumer) {
  TempDir tmp;
  WriteFile(tmp / "A.txt", "a");
  auto c = Make({.files = {{"a.txt", 0644, 1}}});
  // Stats and Consumer are optional; the rename must happen without either.
  ASSERT_OK(FixExistingCase(c, tmp.path(), {}));
  EXPECT_EQ(ReadFile(tmp / "a.txt"), "a");
}

TEST(FixExistingCaseTest, RefusesHostilePaths) {
  TempDir tmp;
  WriteFile(tmp / "inside" / "A", "a");
  // One absolute path is enough to fail the call, although the entry before it is well formed.
  auto c = Make({.files = {{"inside/a", 0644, 1}, {"/etc/passwd", 0644, 1}}});
  EXPECT_THAT(ERROR_MESSAGE(FixExistingCase(c, tmp / "inside", {})), HasSubstr("refusing path"));
  EXPECT_TRUE(fs::exists(tmp / "inside" / "A"));
}

}  // namespace
}  // namespace orvane::patchengine::container
