/*
 * Exercises the platform file layer against the real Windows file system: atomic replacement,
 * renames, tree removal, error kinds and messages, folder handles, links, injected faults and the
 * lock file. Tests that need files of their own build them below a fresh TempFolder, so no test
 * depends on what another left behind. Setup steps use ASSERT_OK, since later lines dereference
 * the results, while testing::ValueOf unwraps a result inside an expression. State is often
 * checked by a second route, such as writing through a handle and reading back by path. Where Wine
 * or the volume behaves differently, the test branches on it or skips.
 */
#include <windows.h>

#include <functional>

#include "platform/fault.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/lock.h"
#include "platform/temp_folder.h"
#include "platform/trash.h"
#include "platform/win32_test_util.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempFolder;
using testing::U8Path;
using testing::U8Text;

TEST(Win32Files, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  TempFolder dir;
  const fs::path target = dir / L"state";
  ASSERT_OK(WriteFileAtomic(target, "first"));
  ASSERT_OK(WriteFileAtomic(target, "second, longer"));
  auto text = ReadFile(target);
  ASSERT_OK(text);
  EXPECT_EQ(*text, "second, longer");

  // Without a commit the target stays and the temporary file goes.
  {
    // The inner scope is what abandons the write: the AtomicFile is destroyed at the closing brace
    // with its data written but never committed, and the checks below must run after that.
    auto atomic = AtomicFile::Create(target);
    ASSERT_OK(atomic);
    ASSERT_OK(atomic->Write("never seen"));
  }
  EXPECT_EQ(testing::ValueOf(ReadFile(target)), "second, longer");
  // The whole listing is compared, so a leftover from the two finished writes or from the
  // abandoned one would show up as a second name.
  auto names = ListNames(dir.path());
  ASSERT_OK(names);
  EXPECT_EQ(*names, std::vector<std::string>{"state"});
  EXPECT_EQ(TemporarySiblingPrefix(target), "state.tmp-");
}

// Replacing a file that someone has open takes the system's POSIX rename semantics
// (Windows 10 1709 and later on NTFS); without them (Wine 8, FAT volumes) the
// replacement is refused as a whole. Either way a reader never sees a part.
TEST(Win32Files, AtomicWriteOverAnOpenFileIsAllOrNothing) {
  TempFolder dir;
  const fs::path target = dir / L"open.txt";
  ASSERT_OK(WriteFileAtomic(target, "old"));
  // The reader is opened before the replacement and stays open across it, which is what makes the
  // replacement contested.
  auto reader = File::Open(target, kReadOnly);
  ASSERT_OK(reader);
  auto replaced = WriteFileAtomic(target, "new");
  // The reader still sees the file it opened.
  EXPECT_EQ(testing::ValueOf(reader->ReadToEnd()), "old");
  // Both outcomes are accepted, but result and content must agree: success goes with "new", and a
  // refusal must be kPermission with "old" untouched.
  if (replaced) {
    EXPECT_EQ(testing::ValueOf(ReadFile(target)), "new");
  } else {
    EXPECT_TRUE(replaced.error().Is(ErrorKind::kPermission)) << replaced.error().Message();
    EXPECT_EQ(testing::ValueOf(ReadFile(target)), "old");
  }
  // No temporary file is left behind either way.
  EXPECT_EQ(testing::ValueOf(ListNames(dir.path())), std::vector<std::string>{"open.txt"});
  // With the reader closed nothing holds the target any more, so from here the replacement has to
  // succeed on every system.
  ASSERT_OK(reader->Close());
  ASSERT_OK(WriteFileAtomic(target, "newer"));
  EXPECT_EQ(testing::ValueOf(ReadFile(target)), "newer");
}

TEST(Win32Files, RenameReplacesAnExistingFileAndMovesFolders) {
  TempFolder dir;
  ASSERT_OK(WriteFileAtomic(dir / L"a", "from a"));
  ASSERT_OK(WriteFileAtomic(dir / L"b", "from b"));
  ASSERT_OK(Rename(dir / L"a", dir / L"b"));
  EXPECT_TRUE(testing::FailsWith(Stat(dir / L"a"), ErrorKind::kNotFound));
  EXPECT_EQ(testing::ValueOf(ReadFile(dir / L"b")), "from a");

  ASSERT_OK(MakeDirs(dir / L"x" / L"y"));
  ASSERT_OK(WriteFileAtomic(dir / L"x" / L"y" / L"f", "deep"));
  ASSERT_OK(Rename(dir / L"x", dir / L"z"));
  EXPECT_EQ(testing::ValueOf(ReadFile(dir / L"z" / L"y" / L"f")), "deep");

  // Through open folders too.
  auto d = Dir::Open(dir.path());
  ASSERT_OK(d);
  auto sub = d->OpenDir("z");
  ASSERT_OK(sub);
  // The source name is relative to d and the new name to the open folder sub. By now "b" holds
  // "from a", because the first rename in this test replaced it, hence the text expected below.
  ASSERT_OK(d->Rename("b", *sub, "moved"));
  EXPECT_EQ(testing::ValueOf(ReadFile(dir / L"z" / L"moved")), "from a");
}

TEST(Win32Files, RemoveAllTakesAWholeTreeWithReadOnlyFiles) {
  TempFolder dir;
  const fs::path root = dir / L"tree";
  ASSERT_OK(MakeDirs(root / L"a" / L"b" / L"c"));
  ASSERT_OK(WriteFileAtomic(root / L"a" / L"one", "1"));
  ASSERT_OK(WriteFileAtomic(root / L"a" / L"b" / L"c" / L"two", "2"));
  const fs::path read_only = root / L"a" / L"b" / L"ro";
  ASSERT_OK(WriteFileAtomic(read_only, "3"));
  // A plain Windows delete refuses a file with the read-only attribute, so this file, two levels
  // down, is the one that would stop a simple recursive removal.
  ASSERT_TRUE(::SetFileAttributesW(read_only.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_OK(RemoveAll(root));
  EXPECT_TRUE(testing::FailsWith(Stat(root), ErrorKind::kNotFound));
  // Nothing there is nothing to do.
  EXPECT_OK(RemoveAll(root));
  EXPECT_OK(RemoveAll(dir / L"never" / L"was"));
}

TEST(Win32Files, NamesAreUtf8BothWays) {
  TempFolder dir;
  // The name mixes two-, three- and four-byte UTF-8 sequences. The four-byte one needs a surrogate
  // pair in UTF-16, so a conversion that handles single units only would not bring the name back
  // unchanged.
  const std::string name = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC \xF0\x9F\x98\x80.txt";
  ASSERT_OK(WriteFileAtomic(dir.path() / U8Path(name), "x"));
  auto names = ListNames(dir.path());
  ASSERT_OK(names);
  EXPECT_EQ(*names, std::vector<std::string>{name});
  auto d = Dir::Open(dir.path());
  ASSERT_OK(d);
  auto info = d->Stat(name);
  ASSERT_OK(info);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 1);
  // Messages carry the name as UTF-8.
  auto missing = d->OpenFile(name + ".missing", kReadOnly);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find(name + ".missing"), std::string::npos)
      << missing.error().Message();
}

// Every way of reaching a missing path says "not found" and names the path.
TEST(Win32Files, MissingPathsAreNotFoundAndNamed) {
  TempFolder dir;
  const fs::path missing = dir / L"missing";
  const fs::path below = dir / L"missing" / L"below";
  auto d = Dir::Open(dir.path());
  ASSERT_OK(d);
  // One row of the table: a label for failure output, the call to make, and the path its error
  // message has to contain.
  struct Case {
    const char* what;
    std::function<Result<>()> call;
    fs::path named;
  };
  // Discards the value and keeps the error, so calls that return different result types all fit
  // the one Result<> signature in the table.
  auto drop = [](auto r) -> Result<> {
    if (!r) return Fail(r.error());
    return {};
  };
  // The named path is not always the full path asked for. Dir::Open on missing/below names that
  // whole path, while Dir::OpenBeneath with the same two parts names "missing", the first part
  // that is not there. Rename names its source. The lambdas capture by reference, so dir, d and
  // both paths must outlive the table.
  const Case cases[] = {
      {"Stat", [&] { return drop(Stat(missing)); }, missing},
      {"LinkStat", [&] { return drop(LinkStat(below)); }, below},
      {"ReadFile", [&] { return drop(ReadFile(missing)); }, missing},
      {"File::Open", [&] { return drop(File::Open(below, kReadOnly)); }, below},
      {"Remove", [&] { return Remove(missing); }, missing},
      {"Rename", [&] { return Rename(missing, dir / L"other"); }, missing},
      {"ListNames", [&] { return drop(ListNames(missing)); }, missing},
      {"Dir::Open", [&] { return drop(Dir::Open(below)); }, below},
      {"Dir::OpenDir", [&] { return drop(d->OpenDir("missing")); }, missing},
      {"Dir::OpenFile", [&] { return drop(d->OpenFile("missing", kReadOnly)); }, missing},
      {"Dir::Stat", [&] { return drop(d->Stat("missing")); }, missing},
      {"Dir::OpenBeneath", [&] { return drop(Dir::OpenBeneath(dir.path(), "missing/below")); },
       missing},
  };
  for (const Case& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound)) << c.what << ": " << r.error().Message();
    EXPECT_NE(r.error().Message().find(U8Text(c.named)), std::string::npos)
        << c.what << ": " << r.error().Message();
  }
  // A file where a folder is expected is "not found" too, as on POSIX.
  ASSERT_OK(WriteFileAtomic(dir / L"file", "x"));
  auto not_dir = Dir::Open(dir / L"file");
  ASSERT_FALSE(not_dir);
  EXPECT_TRUE(not_dir.error().Is(ErrorKind::kNotFound)) << not_dir.error().Message();
  // Only the path in the message is pinned here, not the error kind.
  auto over_file = MakeDirs(dir / L"file");
  ASSERT_FALSE(over_file);
  EXPECT_NE(over_file.error().Message().find(U8Text(dir / L"file")), std::string::npos);
}

TEST(Win32Files, CreateExclusiveSaysExists) {
  TempFolder dir;
  const fs::path p = dir / L"once";
  auto first = File::Open(p, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive);
  ASSERT_OK(first);
  // The first handle is still open at this point, so the answer must be kExists even though the
  // file is also in use.
  auto second = File::Open(p, OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().Is(ErrorKind::kExists)) << second.error().Message();
}

TEST(Win32Files, PositionsReadsWritesAndAppends) {
  TempFolder dir;
  const fs::path p = dir / L"data";
  auto f = File::Open(p, OpenFlags::kRead | kCreateTruncate);
  ASSERT_OK(f);
  ASSERT_OK(f->Write("hello world"));
  // Seeking by zero from the current position just reports it: "hello world" is 11 bytes, so the
  // position is 11.
  EXPECT_EQ(testing::ValueOf(f->Seek(0, Whence::kCurrent)), 11);
  // Offset 6 is the "w", so the content becomes "hello World".
  ASSERT_OK(f->WriteAt(std::as_bytes(std::span(std::string_view("W"))), 6));
  // WriteAt and ReadAt leave the position alone.
  EXPECT_EQ(testing::ValueOf(f->Seek(0, Whence::kCurrent)), 11);
  std::byte buf[5];
  auto got = f->ReadAt(buf, 6);
  ASSERT_OK(got);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), *got), "World");
  EXPECT_EQ(testing::ValueOf(f->Seek(0, Whence::kCurrent)), 11);
  // Reading past the end gives what there is.
  EXPECT_EQ(testing::ValueOf(f->ReadAt(buf, 9)), 2U);
  // Five back from the end of 11 bytes is offset 6, so the rest reads "World". The truncation that
  // follows cuts the file to "hello".
  ASSERT_OK(f->Seek(-5, Whence::kEnd));
  EXPECT_EQ(testing::ValueOf(f->ReadToEnd()), "World");
  ASSERT_OK(f->Truncate(5));
  EXPECT_EQ(testing::ValueOf(f->Info()).size, 5);
  ASSERT_OK(f->Sync());
  ASSERT_OK(f->Close());
  ASSERT_OK(f->Close());  // twice is fine

  // Opened with kAppend alone, both writes land at the end: "hello" becomes "hello!" and then
  // "hello!?".
  auto a = File::Open(p, OpenFlags::kAppend);
  ASSERT_OK(a);
  ASSERT_OK(a->Write("!"));
  ASSERT_OK(a->Write("?"));
  ASSERT_OK(a->Close());
  EXPECT_EQ(testing::ValueOf(ReadFile(p)), "hello!?");

  // A truncating open of an existing hidden file works, as it does for any file.
  ASSERT_TRUE(::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_HIDDEN));
  // CreateFileW with CREATE_ALWAYS is denied on an existing hidden file unless the hidden
  // attribute is passed as well, so a direct mapping of the flags to that call would fail here.
  auto t = File::Open(p, kCreateTruncate);
  ASSERT_OK(t);
  ASSERT_OK(t->Write("new"));
  ASSERT_OK(t->Close());
  EXPECT_EQ(testing::ValueOf(ReadFile(p)), "new");
}

TEST(Win32Files, OpenFilesCanBeRenamedAndRemoved) {
  TempFolder dir;
  const fs::path p = dir / L"busy";
  ASSERT_OK(WriteFileAtomic(p, "content"));
  auto f = File::Open(p, kReadOnly);
  ASSERT_OK(f);
  // Windows allows renaming or deleting a file that is open only if the open handle shares delete
  // access, so this depends on how File::Open shares the file. The handle must then still read the
  // content after the name is gone.
  ASSERT_OK(Rename(p, dir / L"renamed"));
  ASSERT_OK(Remove(dir / L"renamed"));
  EXPECT_EQ(testing::ValueOf(f->ReadToEnd()), "content");
}

TEST(Win32Files, TemporaryFilesVanishWhenClosed) {
  TempFolder dir;
  auto t = File::CreateTemporary(dir.path());
  ASSERT_OK(t);
  ASSERT_OK(t->Write("scratch"));
  std::byte buf[7];
  EXPECT_EQ(testing::ValueOf(t->ReadAt(buf, 0)), 7U);
  ASSERT_OK(t->Close());
  EXPECT_TRUE(testing::ValueOf(ListNames(dir.path())).empty());
  // In the private temporary folder when none is named.
  auto p = File::CreateTemporary();
  ASSERT_OK(p);
  ASSERT_OK(p->Write("x"));
}

TEST(Win32Files, FolderInfoAndModes) {
  TempFolder dir;
  ASSERT_OK(WriteFileAtomic(dir / L"tool.exe", "MZ"));
  ASSERT_OK(WriteFileAtomic(dir / L"notes.txt", "text"));
  // Windows keeps no POSIX mode bits, so these values are synthesized: 0755 for the folder and
  // tool.exe, 0644 for notes.txt.
  EXPECT_EQ(testing::ValueOf(Stat(dir.path())).mode, 0755U);
  EXPECT_TRUE(testing::ValueOf(Stat(dir.path())).IsDirectory());
  EXPECT_EQ(testing::ValueOf(Stat(dir / L"tool.exe")).mode, 0755U);
  EXPECT_EQ(testing::ValueOf(Stat(dir / L"notes.txt")).mode, 0644U);
  EXPECT_EQ(testing::ValueOf(Stat(dir / L"notes.txt")).size, 4);
  const auto age =
      std::chrono::system_clock::now() - testing::ValueOf(Stat(dir / L"notes.txt")).modified;
  // The absolute value allows the two clocks to disagree slightly in either direction. An hour is
  // generous, yet a wrong epoch conversion would miss by centuries, as Windows file times count
  // from 1601 and Unix times from 1970.
  EXPECT_LT(std::chrono::abs(age), std::chrono::hours(1));
}

TEST(Win32Files, OpenBeneathMakesAndRefusesOddNames) {
  TempFolder dir;
  auto made = Dir::OpenBeneath(dir.path(), "a/b/c", true);
  ASSERT_OK(made);
  EXPECT_TRUE(testing::ValueOf(Stat(dir / L"a" / L"b" / L"c")).IsDirectory());
  auto f = made->OpenFile("f", kCreateTruncate);
  ASSERT_OK(f);
  ASSERT_OK(f->Write("x"));
  ASSERT_OK(f->Close());
  // The folder a/b exists by now, so "a//b" or "a/./b" would open if the path were normalized
  // first. Their failure shows that the parts are checked as written: an empty part, a dot part or
  // a backslash is refused.
  for (std::string_view rel : {"a/", "a//b", "a/../b", "a/./b", "a\\b"}) {
    auto r = Dir::OpenBeneath(dir.path(), rel);
    EXPECT_FALSE(r) << rel;
  }
  auto d = Dir::Open(dir.path());
  ASSERT_OK(d);
  ASSERT_OK(d->MakeDir("a"));  // a folder already there is fine
  ASSERT_OK(WriteFileAtomic(dir / L"file", "x"));
  auto over = d->MakeDir("file");
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Is(ErrorKind::kExists)) << over.error().Message();
  // A file where a folder is wanted is not made into one.
  auto through = Dir::OpenBeneath(dir.path(), "file/below", true);
  ASSERT_FALSE(through);
  // rfind with position 0 tests for a prefix. The message must begin with the file that blocked
  // the walk, not with the full path asked for.
  EXPECT_EQ(through.error().Message().rfind("open " + U8Text(dir / L"file") + ": ", 0), 0U)
      << through.error().Message();
}

// An open folder is reached through its handle, never again by its path: once it
// has moved, a new folder at the old path is not where its entries go.
TEST(Win32Files, OpenFoldersFollowTheFolderNotThePath) {
  TempFolder dir;
  ASSERT_OK(MakeDirs(dir / L"a"));
  auto a = Dir::Open(dir / L"a");
  ASSERT_OK(a);
  ASSERT_OK(Rename(dir / L"a", dir / L"moved"));
  // This new folder is a decoy: any call on a that went back to the old path would leave its
  // entries here, and the check near the end requires it to be empty.
  ASSERT_OK(MakeDirs(dir / L"a"));

  auto f = a->OpenFile("file", kCreateTruncate);
  ASSERT_OK(f);
  ASSERT_OK(f->Write("x"));
  ASSERT_OK(f->Close());
  ASSERT_OK(a->MakeDir("sub"));
  auto sub = a->OpenDir("sub");
  ASSERT_OK(sub);
  auto renamed = a->Rename("file", *sub, "renamed");
  if (testing::UnderWine()) {
    // Wine names a handle by the path it was opened with, and a rename into a
    // folder that has moved fails there; it must not land at the old path.
    EXPECT_FALSE(Stat(dir / L"a" / L"sub"));
    // Finishes the move by path, so the checks below hold for both branches.
    ASSERT_OK(Rename(dir / L"moved" / L"file", dir / L"moved" / L"sub" / L"renamed"));
  } else {
    ASSERT_OK(renamed);
  }
  EXPECT_EQ(testing::ValueOf(ReadFile(dir / L"moved" / L"sub" / L"renamed")), "x");
  EXPECT_TRUE(testing::ValueOf(a->Stat("sub")).IsDirectory());
  EXPECT_EQ(testing::ValueOf(a->List()), std::vector<std::string>{"sub"});
  EXPECT_TRUE(testing::ValueOf(ListNames(dir / L"a")).empty());
  // Wine deletes by the path a handle was opened with: there, only off Wine.
  if (!testing::UnderWine()) {
    ASSERT_OK(a->RemoveAll("sub"));
    EXPECT_TRUE(testing::ValueOf(ListNames(dir / L"moved")).empty());
  }
}

TEST(Win32Files, LinksAreNeverFollowedBeneath) {
  TempFolder dir;
  ASSERT_OK(MakeDirs(dir / L"real"));
  ASSERT_OK(WriteFileAtomic(dir / L"real" / L"secret", "s"));
  auto d = Dir::Open(dir.path());
  ASSERT_OK(d);
  // Creating symbolic links on Windows can require a privilege or developer mode, so a failure
  // here skips the test instead of failing it.
  auto made = d->Symlink("link", "real");
  if (!made) GTEST_SKIP() << "no symbolic links here: " << made.error().Message();
  auto target = d->ReadLink("link");
  ASSERT_OK(target);
  EXPECT_EQ(*target, "real");
  EXPECT_TRUE(testing::ValueOf(d->Stat("link")).IsSymlink());
  auto through = Dir::OpenBeneath(dir.path(), "link");
  ASSERT_FALSE(through);
  EXPECT_NE(through.error().Message().find("refusing to follow the symbolic link"),
            std::string::npos)
      << through.error().Message();
  // Removing the link leaves what it leads to.
  ASSERT_OK(d->RemoveAll("link"));
  EXPECT_EQ(testing::ValueOf(ReadFile(dir / L"real" / L"secret")), "s");
}

TEST(Win32Files, InjectedFaultsFailAsTheSystemWould) {
  TempFolder dir;
  const fs::path p = dir / L"f";
  {
    // The hook acts while it is in scope. Returning nullopt lets an operation proceed, so opening
    // the file succeeds and only the write to it fails.
    ScopedFaultHook hook([&](const FaultPoint& at) -> std::optional<Fault> {
      if (at.op == FileOp::kWrite && at.path.filename() == p.filename()) return Fault::kNoSpace;
      return std::nullopt;
    });
    auto f = File::Open(p, kCreateTruncate);
    ASSERT_OK(f);
    auto w = f->Write("data");
    ASSERT_FALSE(w);
    EXPECT_TRUE(w.error().Is(ErrorKind::kNoSpace)) << w.error().Message();
    EXPECT_EQ(w.error().Message().rfind("write " + U8Text(p) + ": ", 0), 0U) << w.error().Message();
  }
  {
    ScopedFaultHook hook([&](const FaultPoint& at) -> std::optional<Fault> {
      // A short write stores half the data and still reports failure: of the 8 bytes "abcdefgh",
      // the 4 bytes "abcd" reach the file.
      if (at.op == FileOp::kWrite) return Fault::kShortWrite;
      return std::nullopt;
    });
    auto f = File::Open(p, kCreateTruncate);
    ASSERT_OK(f);
    EXPECT_FALSE(f->Write("abcdefgh"));
  }
  EXPECT_EQ(testing::ValueOf(ReadFile(p)), "abcd");  // half was stored
}

TEST(Win32Files, HidingReplacesTheOtherAttributes) {
  TempFolder dir;
  const fs::path p = dir / L"orvane-updater.exe.old";
  ASSERT_OK(WriteFileAtomic(p, "MZ"));
  ASSERT_TRUE(::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_READONLY));
  ASSERT_OK(HideFile(p));
  // On failure GetFileAttributesW returns a value with all bits set, which would pass the hidden
  // check but fail the read-only one, so the pair also catches a failed query.
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  EXPECT_NE(attrs & FILE_ATTRIBUTE_HIDDEN, 0U);
  EXPECT_EQ(attrs & FILE_ATTRIBUTE_READONLY, 0U);
  // Hidden files are still listed, read and removed like any other.
  EXPECT_EQ(testing::ValueOf(ListNames(dir.path())),
            std::vector<std::string>{"orvane-updater.exe.old"});
  EXPECT_OK(Remove(p));
  auto missing = HideFile(p);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().Message();
}

TEST(Win32Files, TrashFolderIsInTheUsersTemporaryFolder) {
  auto trash = TrashFolder();
  ASSERT_OK(trash);
  wchar_t temp[MAX_PATH + 1];
  // The returned length excludes the terminator and is zero on failure, so n is checked before it
  // is used to build the string.
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
  ASSERT_GT(n, 0U);
  EXPECT_EQ(trash->filename(), fs::path(L".setup-trash"));
  // GetTempPathW gives a path that ends in a backslash and parent_path does not. Appending an
  // empty part adds the separator, so the two normalized paths can compare equal.
  EXPECT_EQ(fs::path(std::wstring(temp, n)).lexically_normal(),
            (trash->parent_path() / L"").lexically_normal());
}

TEST(Win32Lock, OneHolderAtATime) {
  TempFolder dir;
  const fs::path p = dir / L"updater.lock";
  auto first = FileLock::TryLock(p);
  // The result has two layers: an error means the attempt itself failed, while an empty optional
  // means someone else holds the lock. The second attempt must therefore be OK yet empty, even
  // from the same process.
  ASSERT_OK(first);
  ASSERT_TRUE(first->has_value());
  auto second = FileLock::TryLock(p);
  ASSERT_OK(second);
  EXPECT_FALSE(second->has_value());
  // The locked file may still be read, as a lock on POSIX allows.
  EXPECT_OK(ReadFile(p));
  // Destroying the held lock is what releases it, so the third attempt on the same path succeeds.
  first->reset();
  auto third = FileLock::TryLock(p);
  ASSERT_OK(third);
  EXPECT_TRUE(third->has_value());
}

}  // namespace
}  // namespace orvane::platform
