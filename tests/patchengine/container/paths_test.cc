/*
 * Checks the rules for container paths and the functions that open them below a base folder. The
 * first tests judge paths as text, alone and against the container's own symbolic links, and pin
 * down the lower-casing. The later ones work in a temporary folder, where opening walks element by
 * element from the base and stops at a symbolic link. A link already on disk does not show in a
 * path's text, so the opening functions need this check of their own. ParentFolders saves repeated
 * walks by keeping the last folder open.
 */
#include "patchengine/container/paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "support/test_support.h"

namespace orvane::patchengine::container {
namespace {

namespace fs = std::filesystem;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Where two reasons apply, the expected one shows the order of the checks: the path with a NUL
// byte also has a ".." element, yet the NUL is reported.
TEST(ValidatePathTest, HostilePathsAreRefused) {
  struct Case {
    std::string path;
    std::string reason;
  };
  // The last path needs its explicit length of 7, or the string would end at the NUL.
  const Case cases[] = {
      {"", "it is empty"},
      {"/etc/passwd", "it is absolute"},
      {"/", "it is absolute"},
      {"C:/Windows/system32", "it starts with a drive"},
      {"c:evil", "it starts with a drive"},
      {"..", "\".\" or \"..\" element"},
      {"../x", "\".\" or \"..\" element"},
      {"a/../../x", "\".\" or \"..\" element"},
      {"a/..", "\".\" or \"..\" element"},
      {".", "\".\" or \"..\" element"},
      {"a/./b", "\".\" or \"..\" element"},
      {"a\\b", "it has a backslash"},
      {"\\\\server\\share\\x", "it has a backslash"},
      {"..\\..\\x", "it has a backslash"},
      {std::string("a\0/../b", 7), "it has a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = ValidatePath(c.path);
    EXPECT_THAT(ERROR_MESSAGE(r), HasSubstr(c.reason)) << c.path;
    EXPECT_THAT(ERROR_MESSAGE(r), HasSubstr("refusing path \"")) << c.path;
  }
}

// Only whole "." and ".." elements are refused, so dots within a longer name pass. In "ab:c" the
// colon follows two letters and is not taken for a drive, and the empty element in "a//b" is
// accepted.
TEST(ValidatePathTest, OrdinaryPathsPass) {
  for (const char* p : {"a", "a/b.txt", "...", "..a", "a..", ".hidden/.config", "ab:c",
                        "dir with space/ünïcode", "a//b"}) {
    SCOPED_TRACE(p);
    EXPECT_OK(ValidatePath(p));
  }
}

// Errors give the kind of entry and its index within that kind, from 0: "ok" passes, so "/abs" is
// file 1. A path below one of the container's links is refused because writing there would go
// wherever the link points.
TEST(ValidatePathsTest, NamesTheEntryAndRefusesPathsBelowLinks) {
  struct Case {
    std::string name;
    Container container;
    std::string error;
  };
  auto with = [](auto fill) {
    Container c;
    fill(c);
    return c;
  };
  const Case cases[] = {
      {"dir", with([](Container& c) { c.add_dirs()->set_path("a/../.."); }),
       "dir 0: refusing path"},
      {"file", with([](Container& c) {
         c.add_files()->set_path("ok");
         c.add_files()->set_path("/abs");
       }),
       "file 1: refusing path \"/abs\": it is absolute"},
      {"symlink", with([](Container& c) { c.add_symlinks()->set_path(".."); }),
       "symlink 0: refusing path"},
      {"file below a link", with([](Container& c) {
         auto* s = c.add_symlinks();
         s->set_path("lib");
         s->set_dest("/etc");
         c.add_files()->set_path("lib/passwd");
       }),
       "file 0: refusing path \"lib/passwd\": it lies below the symbolic link \"lib\""},
      {"below a link, other case", with([](Container& c) {
         // The comparison ignores case, since some file systems take both spellings for one
         // folder. The message keeps the spellings as given.
         c.add_symlinks()->set_path("a/Lib");
         c.add_dirs()->set_path("A/LIB/x");
       }),
       "dir 0: refusing path \"A/LIB/x\": it lies below the symbolic link \"a/Lib\""},
      {"link below a link", with([](Container& c) {
         c.add_symlinks()->set_path("up");
         c.add_symlinks()->set_path("up/again");
       }),
       "symlink 1: refusing path \"up/again\""},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(ERROR_MESSAGE(ValidatePaths(c.container)), HasSubstr(c.error)) << c.name;
  }

  // These names share their first letters with the link "lib" but do not lie below it, so the
  // comparison has to respect element borders.
  Container fine;
  fine.add_symlinks()->set_path("lib");
  fine.add_files()->set_path("lib64/x");
  fine.add_files()->set_path("libx");
  EXPECT_OK(ValidatePaths(fine));
}

// Lowering can shorten a string: the Kelvin sign takes three bytes in UTF-8 and becomes the single
// byte k. Bytes that are not valid UTF-8, such as a sequence cut off after C3, come through
// unchanged.
TEST(LowerCaseTest, UnicodeSimpleCaseMapping) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : {Case{"ABC/Def.TXT", "abc/def.txt"}, Case{"ÄRGER", "ärger"},
                        Case{"ΣΑΣ", "σασ"},   // simple mapping: no final sigma
                        Case{"\u212A", "k"},  // Kelvin sign
                        Case{"İ", "i"}, Case{"\xFF\xC3", "\xFF\xC3"}, Case{"a\xC3", "a\xC3"}}) {
    EXPECT_EQ(LowerCase(c.in), c.out) << c.in;
  }
}

TEST(BeneathTest, OpensAndCreatesBelowTheBase) {
  TempDir tmp;
  auto dir = OpenDirBeneath(tmp.path(), "a/b/c", /*create=*/true);
  ASSERT_OK(dir);
  EXPECT_TRUE(fs::is_directory(tmp / "a" / "b" / "c"));
  auto file =
      OpenFileBeneath(tmp.path(), "x/y/z.txt",
                      platform::OpenFlags::kWrite | platform::OpenFlags::kCreate, 0644, true);
  ASSERT_OK(file);
  ASSERT_OK(file->Write("hi"));
  ASSERT_OK(file->Close());
  EXPECT_EQ(ReadFile(tmp / "x" / "y" / "z.txt"), "hi");

  auto missing = OpenFileBeneath(tmp.path(), "nope/f", platform::kReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(ERROR_MESSAGE(OpenDirBeneath(tmp.path(), "../x", true)), HasSubstr("refusing path"));
  EXPECT_THAT(ERROR_MESSAGE(OpenFileBeneath(tmp.path(), "x/../../f", platform::kReadOnly)),
              HasSubstr("refusing path"));
}

// Repeated separators are one, as they are in DiskPath: "a//b" is "a/b".
TEST(BeneathTest, RepeatedSeparatorsAreOne) {
  TempDir tmp;
  WriteFile(tmp / "a" / "b" / "f", "f");
  ASSERT_OK(OpenDirBeneath(tmp.path(), "a//b", /*create=*/false));
  auto file = OpenFileBeneath(tmp.path(), "a//b//f", platform::kReadOnly);
  ASSERT_OK(file);
  auto text = file->ReadToEnd();
  ASSERT_OK(text);
  EXPECT_EQ(*text, "f");
  // Creating has to collapse the separators too, and must not try to make a folder with an empty
  // name.
  ASSERT_OK(OpenDirBeneath(tmp.path(), "n//m", /*create=*/true));
  EXPECT_TRUE(fs::is_directory(tmp / "n" / "m"));
}

TEST(BeneathTest, NeverFollowsLinks) {
  TempDir tmp;
  const auto base = tmp / "base";
  WriteFile(tmp / "outside" / "secret", "s");
  fs::create_directories(base);
  fs::create_directory_symlink(tmp / "outside", base / "dir-link");
  fs::create_symlink(tmp / "outside" / "secret", base / "file-link");

  // The three opens run while the array is built, before the first check. The name up to a slash
  // or comma is the link expected in the message, so "file-link, for writing" yields file-link.
  const struct {
    std::string name;
    Result<platform::File> opened;
  } files[] = {
      {"dir-link/secret", OpenFileBeneath(base, "dir-link/secret", platform::kReadOnly)},
      {"file-link", OpenFileBeneath(base, "file-link", platform::kReadOnly)},
      {"file-link, for writing", OpenFileBeneath(base, "file-link", platform::kCreateTruncate)},
  };
  for (const auto& c : files) {
    EXPECT_THAT(
        ERROR_MESSAGE(c.opened),
        HasSubstr(fmt::format("refusing to follow the symbolic link ({})",
                              (base / c.name.substr(0, c.name.find_first_of("/,"))).string())))
        << c.name;
  }
  EXPECT_THAT(ERROR_MESSAGE(OpenDirBeneath(base, "dir-link/new", true)),
              HasSubstr("refusing to follow the symbolic link"));
  // Had a link been followed, the new folder would exist outside, and the create-and-truncate open
  // would have emptied the file that must still hold s.
  EXPECT_FALSE(fs::exists(tmp / "outside" / "new"));
  EXPECT_EQ(ReadFile(tmp / "outside" / "secret"), "s");
}

TEST(BeneathTest, RemoveAllRemovesLinksNotTheirTargets) {
  TempDir tmp;
  WriteFile(tmp / "outside" / "keep", "k");
  WriteFile(tmp / "base" / "tree" / "sub" / "f", "f");
  fs::create_directory_symlink(tmp / "outside", tmp / "base" / "tree" / "sub" / "link");
  // The empty path opens the base folder itself; RemoveAll then takes names relative to it.
  auto base = OpenDirBeneath(tmp / "base", "", false);
  ASSERT_OK(base);
  // The link sits below tree/sub, so the recursion has to delete it as an entry and not descend
  // into it.
  ASSERT_OK(base->RemoveAll("tree"));
  EXPECT_FALSE(fs::exists(tmp / "base" / "tree"));
  EXPECT_EQ(ReadFile(tmp / "outside" / "keep"), "k");
  // Absent: nothing to do.
  EXPECT_OK(base->RemoveAll("tree"));
}

// The files of one folder come together: the folder is walked to once for them,
// and again only for another folder.
TEST(ParentFoldersTest, WalksToAFolderOnceForTheFilesItHolds) {
  TempDir tmp;
  for (const char* f : {"a/b/1", "a/b/2", "a/c/3", "top"}) WriteFile(tmp / f, f);
  ParentFolders folders(tmp.path());
  std::vector<std::string> opened;
  {
    // Records the path of each open while it is in scope; returning no fault lets the operation go
    // ahead. The scope ends before the refused path below, so that call adds nothing to the list.
    platform::ScopedFaultHook hook(
        [&](const platform::FaultPoint& at) -> std::optional<platform::Fault> {
          if (at.op == platform::FileOp::kOpen) {
            opened.push_back(fs::relative(at.path, tmp.path()).generic_string());
          }
          return std::nullopt;
        });
    for (const char* f : {"a/b/1", "a/b/2", "a/c/3", "a/b/1", "top"}) {
      SCOPED_TRACE(f);
      EXPECT_OK(folders.OpenFile(f, platform::kReadOnly));
    }
  }
  // Each row is one walk from the base, shown as ".". The second file of a/b costs a single open.
  // a/c is walked from the base and not from a, and coming back to a/b repeats its walk, because
  // only the latest folder is kept.
  EXPECT_THAT(opened, ElementsAre(".", "a", "a/b", "a/b/1", "a/b/2",  //
                                  ".", "a", "a/c", "a/c/3",           //
                                  ".", "a", "a/b", "a/b/1",           //
                                  ".", "top"));
  EXPECT_THAT(ERROR_MESSAGE(folders.OpenFile("a/../../x", platform::kReadOnly)),
              HasSubstr("a/../../x"));
}

// The folder kept open is the one that was found: one swapped for a link since
// does not lead outside, and once forgotten the link is refused.
TEST(ParentFoldersTest, AFolderSwappedForALinkDoesNotLeadOutside) {
  TempDir tmp;
  const auto base = tmp / "base";
  WriteFile(base / "a" / "old", "o");
  fs::create_directories(tmp / "outside");
  ParentFolders folders(base);
  // This open makes folders keep a; without it the open after the swap would meet the link.
  ASSERT_OK(folders.OpenFile("a/old", platform::kReadOnly));

  fs::rename(base / "a", base / "moved");
  fs::create_directory_symlink(tmp / "outside", base / "a");
  // What is kept is the open directory and not its name, so the new file lands in the folder now
  // called moved.
  EXPECT_OK(folders.OpenFile("a/new", platform::kCreateTruncate));
  EXPECT_TRUE(fs::exists(base / "moved" / "new"));
  EXPECT_FALSE(fs::exists(tmp / "outside" / "new"));

  folders.Forget();
  EXPECT_THAT(ERROR_MESSAGE(folders.OpenFile("a/other", platform::kCreateTruncate)),
              HasSubstr("refusing to follow the symbolic link"));
  EXPECT_FALSE(fs::exists(tmp / "outside" / "other"));
}

// A path without a slash has an empty parent, which means the base folder itself.
TEST(PathHelpersTest, ParentLeafAndDiskPath) {
  EXPECT_EQ(ParentOf("a/b/c"), "a/b");
  EXPECT_EQ(ParentOf("c"), "");
  EXPECT_EQ(LeafOf("a/b/c"), "c");
  EXPECT_EQ(LeafOf("c"), "c");
  EXPECT_EQ(DiskPath("/base", "a/b"), fs::path("/base/a/b"));
  EXPECT_EQ(DiskPath("/base", "a//b"), fs::path("/base/a/b"));
}

}  // namespace
}  // namespace orvane::patchengine::container
