/*
 * Exercises files, folder handles, atomic replacement, injected faults and the private temporary
 * folder against a real disk, with a fresh TempDir for each test or case. Results are mostly
 * checked by a second route, such as lstat, a directory listing or a plain read, and not only by
 * what the tested call returns. Failures the disk will not produce on demand come from a scoped
 * hook that matches an operation and a path. Work that needs another user or a changed environment
 * runs in a forked child, which sends its result back as text. The umask is process-wide, so the
 * tests that depend on it set it for a scope.
 */
#include "platform/file.h"

#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/fs.h"
#include "support/test_support.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The result points into the caller's characters and must not outlive them. The terminating zero
// of a literal is not included, since string_view leaves it out.
std::span<const std::byte> Bytes(std::string_view s) { return std::as_bytes(std::span(s)); }

std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Permission bits, setuid and friends included, of `path` itself.
unsigned ModeOf(const fs::path& path) {
  // lstat looks at a link itself, not at its target. If it fails, the expectation reports it and
  // the zeroed struct gives 0.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

unsigned OwnerOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// The names in `dir`, sorted.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

// Runs `body` in a child process, as `uid` (and its group) when given, and returns
// the text it reports.
std::string ReportAs(std::optional<unsigned> uid, const std::function<std::string()>& body) {
  // The pipe is made before the fork so that both processes hold it. Each then closes the end it
  // does not use.
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(out[0]);
    // Groups go first, then the group id, then the user id: after setuid the process would no
    // longer have the right to change the other two. The exit status 3 makes the parent's check
    // fail if any step is refused.
    if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
      ::_exit(3);
    }
    // A failed expectation inside the child would not count in the parent's test, so the body has
    // to put its outcome into this text.
    const std::string report = body();
    std::string_view rest = report;
    // write may take only part of the bytes, so the rest is sent in further rounds.
    while (!rest.empty()) {
      const ssize_t n = ::write(out[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(4);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  // Reading goes on until every write end is closed, which is why the parent closes its own first.
  // It also comes before waitpid: a child with more text than the pipe holds would wait for a
  // reader while the parent waited for its exit.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    report.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  // A signal can interrupt the wait without the child having ended, so only that error is retried.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return report;
}

// Sets the process's umask for a scope.
class ScopedUmask {
 public:
  // umask returns the mask it replaces, which is the only way used here to learn the old one.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// A hook that fails one operation on one path with one fault.
FaultHook FailOn(FileOp op, fs::path path, Fault fault) {
  // The hook owns its copy of the path, so it can outlive the call that built it. Paths are
  // compared exactly: the same operation on any other path goes through.
  return [op, path = std::move(path), fault](const FaultPoint& p) -> std::optional<Fault> {
    if (p.op == op && p.path == path) return fault;
    return std::nullopt;
  };
}

// --- File ----------------------------------------------------------------------

TEST(FileTest, ReadsWritesAndSeeks) {
  TempDir tmp;
  const fs::path path = tmp / "data";
  auto file = File::Open(path, OpenFlags::kRead | OpenFlags::kWrite | OpenFlags::kCreate);
  ASSERT_OK(file);
  EXPECT_TRUE(file->IsOpen());
  EXPECT_EQ(file->Path(), path);
  ASSERT_OK(file->Write("hello, world"));
  // WriteAt leaves the position alone: the next Write goes on after "world".
  ASSERT_OK(file->WriteAt(Bytes("HELLO"), 0));
  // The first write left the position at 12. If WriteAt had moved it to 5, this byte would
  // overwrite the comma instead of making the file 13 bytes long.
  ASSERT_OK(file->Write("!"));
  EXPECT_EQ(ReadFile(path), "HELLO, world!");

  EXPECT_EQ(file->Seek(0, Whence::kEnd).value_or(-1), 13);
  // Seek returns the new position counted from the start: 13 - 6 = 7, the "w" of "world!". The
  // fallback -1 can't be mistaken for a real position.
  EXPECT_EQ(file->Seek(-6, Whence::kCurrent).value_or(-1), 7);
  std::byte buf[4];
  auto n = file->Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(Text(std::span(buf).first(*n)), "worl");
  // The read before took four bytes from 7 and left the position at 11, so two bytes remain.
  EXPECT_EQ(file->ReadToEnd().value_or("?"), "d!");
  EXPECT_EQ(file->Read(buf).value_or(99), 0u);  // at the end

  // ReadAt fills from any offset, stops at the end and leaves the position alone.
  std::byte at[8];
  // Eight bytes are asked for, but from 7 to the end at 13 there are six. The short count is a
  // success, not an error, and an offset past the end gives 0 in the same way.
  auto got = file->ReadAt(at, 7);
  ASSERT_OK(got);
  EXPECT_EQ(Text(std::span(at).first(*got)), "world!");
  EXPECT_EQ(file->ReadAt(at, 100).value_or(99), 0u);
  EXPECT_EQ(file->Seek(0, Whence::kCurrent).value_or(-1), 13);
  ASSERT_OK(file->Seek(2));
  EXPECT_EQ(file->ReadToEnd().value_or("?"), "LLO, world!");

  ASSERT_OK(file->Truncate(5));
  EXPECT_EQ(ReadFile(path), "HELLO");
  ASSERT_OK(file->Truncate(8));
  // Growing the file from 5 to 8 bytes fills the gap with zeros. The explicit length keeps them in
  // the expected string.
  EXPECT_EQ(ReadFile(path), std::string("HELLO\0\0\0", 8));
  auto info = file->Info();
  ASSERT_OK(info);
  EXPECT_TRUE(info->IsRegular());
  EXPECT_EQ(info->size, 8);

  ASSERT_OK(file->Sync());
  ASSERT_OK(file->Close());
  EXPECT_FALSE(file->IsOpen());
  ASSERT_OK(file->Close());  // closing a closed file is fine
}

TEST(FileTest, AppendingWritesGoToTheEnd) {
  TempDir tmp;
  const fs::path path = tmp / "log";
  WriteFile(path, "one\n");
  // The append flag is enough by itself to open for writing. The seek to 0 below succeeds but does
  // not decide where the bytes go.
  auto file = File::Open(path, OpenFlags::kAppend);
  ASSERT_OK(file);
  ASSERT_OK(file->Seek(0));
  ASSERT_OK(file->Write("two\n"));
  EXPECT_EQ(ReadFile(path), "one\ntwo\n");
  // Truncating on open empties what was there.
  ASSERT_OK(File::Open(path, kCreateTruncate));
  EXPECT_EQ(ReadFile(path), "");
}

TEST(FileTest, ModesAreExactWhateverTheUmask) {
  TempDir tmp;
  // This mask removes group write and all rights of others, so creation with 0666 gives 0640 and a
  // folder made with 0777 gets 0750. SetMode is not subject to it.
  ScopedUmask mask(027);
  const fs::path path = tmp / "file";
  auto file = File::Open(path, kCreateTruncate, 0666);
  ASSERT_OK(file);
  EXPECT_EQ(ModeOf(path), 0640u);  // creation takes the umask off
  // Mode 0 in the middle does not block the later changes, because they go through the file that
  // is already open. The last value, 0777, is the one Info must report.
  for (unsigned mode : {0755u, 0600u, 0644u, 0u, 0777u}) {
    ASSERT_OK(file->SetMode(mode));
    EXPECT_EQ(ModeOf(path), mode) << fmt::format("{:o}", mode);
  }
  auto info = file->Info();
  ASSERT_OK(info);
  EXPECT_EQ(info->mode, 0777u);

  auto dir = Dir::Open(tmp.path());
  ASSERT_OK(dir);
  ASSERT_OK(dir->MakeDir("sub", 0777));
  EXPECT_EQ(ModeOf(tmp / "sub"), 0750u);
  auto sub = dir->OpenDir("sub");
  ASSERT_OK(sub);
  ASSERT_OK(sub->SetMode(0701));
  EXPECT_EQ(ModeOf(tmp / "sub"), 0701u);
}

TEST(FileTest, OpenErrorsNameThePathAndHaveTheirKind) {
  TempDir tmp;
  WriteFile(tmp / "present", "x");
  fs::create_symlink(tmp / "present", tmp / "link");
  // A path that runs through a plain file counts as not found, just like a missing one. A link
  // refused by kNoFollow has no kind of its own and stays generic.
  const struct {
    std::string name;
    OpenFlags flags;
    std::string text;
    ErrorKind kind;
  } cases[] = {
      {"missing", kReadOnly, "no such file or directory", ErrorKind::kNotFound},
      {"missing/below", kCreateTruncate, "no such file or directory", ErrorKind::kNotFound},
      {"present/below", kReadOnly, "not a directory", ErrorKind::kNotFound},
      {"present", OpenFlags::kWrite | OpenFlags::kCreate | OpenFlags::kExclusive, "file exists",
       ErrorKind::kExists},
      {"link", kReadOnly | OpenFlags::kNoFollow, "too many levels of symbolic links",
       ErrorKind::kGeneric},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = File::Open(tmp / c.name, c.flags);
    ASSERT_FALSE(r);
    // The message is built from the operation, the full path and the system's text, in that order.
    EXPECT_EQ(r.error().Message(), "open " + (tmp / c.name).string() + ": " + c.text);
    EXPECT_EQ(r.error().RootKind(), c.kind);
  }
  // The exclusive create in the table failed on this file; its content shows that it was not
  // emptied on the way.
  EXPECT_EQ(ReadFile(tmp / "present"), "x");
}

TEST(FileTest, TemporaryFilesHaveNoName) {
  TempDir tmp;
  auto file = File::CreateTemporary(tmp.path());
  ASSERT_OK(file);
  ASSERT_OK(file->Write("scratch"));
  ASSERT_OK(file->Seek(0));
  EXPECT_EQ(file->ReadToEnd().value_or("?"), "scratch");
  // Checked while the file is still open, which is when a named temporary file would show up. The
  // check after Close shows that none appears then either.
  EXPECT_THAT(Names(tmp.path()), IsEmpty());
  ASSERT_OK(file->Close());
  EXPECT_THAT(Names(tmp.path()), IsEmpty());

  auto missing = File::CreateTemporary(tmp / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "create temporary file in " + (tmp / "missing").string() +
                ": no such file or directory");
}

// --- Folders opened beneath a base ------------------------------------------------

TEST(DirTest, OpenBeneathRefusesLinksAndDotsOnTheWay) {
  TempDir tmp;
  const fs::path base = tmp / "base";
  const fs::path outside = tmp / "outside";
  fs::create_directories(base / "a" / "b");
  fs::create_directories(outside);
  // One link leads out of the base and the other back up inside it. Both are refused, so the rule
  // is about links as such and not about where they end.
  fs::create_symlink(outside, base / "a" / "link");
  fs::create_symlink("..", base / "a" / "up");
  const std::string link_refused =
      "refusing to follow the symbolic link (" + (base / "a" / "link").string() + ")";
  // The path is taken one name at a time, and the error names the folder reached so far. "a/../a"
  // fails in base/a, while "/etc" starts with an empty name and so fails in base itself instead of
  // opening the system's folder.
  const struct {
    std::string rel;
    bool create;
    std::string error;  // empty: opens base/rel
  } cases[] = {
      {"", false, ""},
      {"a/b", false, ""},
      {"a/new/deeper", true, ""},
      {"a/link", false, link_refused},
      {"a/link/x", true, link_refused},
      {"a/up", false, "refusing to follow the symbolic link (" + (base / "a" / "up").string() + ")"},
      {"a/../a", false, "refusing entry name \"..\" in " + (base / "a").string()},
      {"..", false, "refusing entry name \"..\" in " + base.string()},
      {"a/./b", false, "refusing entry name \".\" in " + (base / "a").string()},
      {"a//b", false, "refusing entry name \"\" in " + (base / "a").string()},
      {"/etc", false, "refusing entry name \"\" in " + base.string()},
      {"a/missing", false, "open " + (base / "a" / "missing").string() + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto dir = Dir::OpenBeneath(base, c.rel, c.create, 0700);
    if (!c.error.empty()) {
      EXPECT_EQ(ERROR_MESSAGE(dir), c.error);
      continue;
    }
    ASSERT_OK(dir);
    // The folder opened is the one below base: a file made through it lands there.
    ASSERT_OK(dir->OpenFile("probe", kCreateTruncate));
    EXPECT_TRUE(fs::is_regular_file(base / c.rel / "probe"));
  }
  EXPECT_EQ(ModeOf(base / "a" / "new"), 0700u);
  // The case "a/link/x" asks for missing folders to be created; an empty outside folder shows that
  // none was made through the link.
  EXPECT_THAT(Names(outside), IsEmpty());
}

TEST(DirTest, OpenFileNeverFollowsTheLastLink) {
  TempDir tmp;
  const fs::path base = tmp / "base";
  fs::create_directories(base);
  WriteFile(tmp / "secret", "keep");
  fs::create_symlink(tmp / "secret", base / "link");
  // This link has no target. Opening it with a create flag in the usual way would make "nothing"
  // outside the base, which is checked below.
  fs::create_symlink(tmp / "nothing", base / "dangling");
  auto dir = Dir::Open(base);
  ASSERT_OK(dir);
  for (const std::string name : {"link", "dangling"}) {
    // Reading, truncating and appending are all tried, because following the link would do a
    // different harm in each: reveal, empty or extend the target.
    for (OpenFlags flags : {kReadOnly, kCreateTruncate, OpenFlags::kAppend | OpenFlags::kCreate}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(ERROR_MESSAGE(dir->OpenFile(name, flags)),
                "refusing to follow the symbolic link (" + (base / name).string() + ")");
    }
  }
  EXPECT_EQ(ReadFile(tmp / "secret"), "keep");
  EXPECT_FALSE(fs::exists(tmp / "nothing"));

  auto info = dir->Stat("link");
  // Stat and ReadLink describe the link itself, so they work on a name that OpenFile refuses.
  ASSERT_OK(info);
  EXPECT_TRUE(info->IsSymlink());
  EXPECT_EQ(dir->ReadLink("link").value_or("?"), (tmp / "secret").string());
  EXPECT_TRUE(dir->Stat("nothing").error().Is(ErrorKind::kNotFound));
  // An entry name must be a single component. A slash in it is refused as a name, before any
  // question of where the path leads.
  EXPECT_EQ(ERROR_MESSAGE(dir->OpenFile("../secret", kReadOnly)),
            "refusing entry name \"../secret\" in " + base.string());

  // Plain files open as usual.
  auto plain = dir->OpenFile("plain", kCreateTruncate, 0600);
  ASSERT_OK(plain);
  ASSERT_OK(plain->Write("mine"));
  EXPECT_EQ(ReadFile(base / "plain"), "mine");
}

TEST(DirTest, EntriesAreMadeRenamedListedAndRemoved) {
  TempDir tmp;
  auto dir = Dir::Open(tmp.path());
  ASSERT_OK(dir);
  ASSERT_OK(dir->MakeDir("d"));
  ASSERT_OK(dir->MakeDir("d"));  // already there: fine
  WriteFile(tmp / "f", "file");
  // An existing folder satisfies MakeDir, but an existing file of that name does not.
  EXPECT_TRUE(dir->MakeDir("f").error().Is(ErrorKind::kExists));
  ASSERT_OK(dir->Symlink("l", "f"));
  auto d = dir->OpenDir("d");
  ASSERT_OK(d);
  // The source is named in one open folder and the destination in another, so a move between
  // folders needs no full path.
  ASSERT_OK(dir->Rename("f", *d, "moved"));
  EXPECT_EQ(ReadFile(tmp / "d" / "moved"), "file");
  WriteFile(tmp / "g", "replacement");
  ASSERT_OK(dir->Rename("g", *d, "moved"));  // replaces a file
  EXPECT_EQ(ReadFile(tmp / "d" / "moved"), "replacement");
  ASSERT_OK(d->Sync());

  auto names = dir->List();
  ASSERT_OK(names);
  // The order of a listing is up to the file system, so it is sorted before being compared.
  std::ranges::sort(*names);
  EXPECT_THAT(*names, ElementsAre("d", "l"));

  // The target "f" was moved away earlier, so the link is dangling by now. Remove still works,
  // since it acts on the link.
  ASSERT_OK(dir->Remove("l"));        // a link
  ASSERT_OK(dir->Remove("l"));        // absent: nothing to do
  // A folder that still has entries is reported as kExists. It goes only after "moved" has been
  // taken out of it.
  EXPECT_TRUE(dir->Remove("d").error().Is(ErrorKind::kExists));  // not empty
  ASSERT_OK(d->Remove("moved"));
  ASSERT_OK(dir->Remove("d"));        // an empty folder
  EXPECT_THAT(Names(tmp.path()), IsEmpty());
}

// A tree with links to a folder and a file outside it, and a dangling one.
void MakeTreeWithLinksOut(const fs::path& tree, const fs::path& outside) {
  // Can be called again with the same outside folder: existing folders are accepted and the files
  // there are written anew. The links sit at two depths, so a removal meets them both at the top
  // and while descending.
  fs::create_directories(tree / "sub" / "deeper");
  WriteFile(tree / "sub" / "deeper" / "file", "x");
  WriteFile(tree / "top", "y");
  fs::create_directories(outside / "folder");
  WriteFile(outside / "folder" / "precious", "keep");
  WriteFile(outside / "file", "keep too");
  fs::create_directory_symlink(outside / "folder", tree / "to-folder");
  fs::create_symlink(outside / "file", tree / "sub" / "to-file");
  fs::create_symlink(outside / "gone", tree / "sub" / "dangling");
}

TEST(DirTest, RemoveAllTakesTheTreeAndNothingItLinksTo) {
  TempDir tmp;
  const fs::path outside = tmp / "outside";
  MakeTreeWithLinksOut(tmp / "base" / "tree", outside);
  auto dir = Dir::Open(tmp / "base");
  ASSERT_OK(dir);
  ASSERT_OK(dir->RemoveAll("tree"));
  EXPECT_THAT(Names(tmp / "base"), IsEmpty());
  ASSERT_OK(dir->RemoveAll("tree"));  // absent: nothing to do

  // The same through a path, and a link given as the path goes alone.
  MakeTreeWithLinksOut(tmp / "base" / "again", outside);
  fs::create_directory_symlink(outside / "folder", tmp / "base" / "link");
  // The path itself is a link to a folder here. Only the link may go; the folder's content is
  // checked at the end.
  ASSERT_OK(RemoveAll(tmp / "base" / "link"));
  ASSERT_OK(RemoveAll(tmp / "base" / "again"));
  EXPECT_THAT(Names(tmp / "base"), IsEmpty());

  // These checks cover all the removals above, through a folder handle and through a path.
  EXPECT_EQ(ReadFile(outside / "folder" / "precious"), "keep");
  EXPECT_EQ(ReadFile(outside / "file"), "keep too");
  EXPECT_THAT(Names(outside), ElementsAre("file", "folder"));
}

// A version folder may hold read-only folders (a build can list them); an ordinary
// user must still be able to remove it. Folders are opened up only where they are
// the user's own, and never through a link.
TEST(DirTest, RemoveAllTakesReadOnlyFoldersOfTheUsersOwn) {
  // Set when the tests run as root. Root ignores the permission bits this test is about, so the
  // removal has to be made by an ordinary user.
  const std::optional<unsigned> as = ::orvane::testing::UnprivilegedUid();
  TempDir tmp;
  const fs::path tree = tmp / "base" / "tree";
  const fs::path outside = tmp / "outside";
  fs::create_directories(tree / "ro" / "nested" / "deeper");
  fs::create_directories(tree / "empty-ro");
  fs::create_directories(outside / "locked");
  WriteFile(tree / "ro" / "file", "x");
  WriteFile(tree / "ro" / "nested" / "file", "x");
  WriteFile(tree / "ro" / "nested" / "deeper" / "file", "x");
  WriteFile(outside / "locked" / "precious", "keep");
  fs::create_directory_symlink(outside / "locked", tree / "ro" / "to-locked");
  // Ownership is handed over before the modes are set: only the owner may add the write right that
  // removing entries needs.
  if (as) ::orvane::testing::GiveTo(tmp.path(), *as);
  // None of these modes lets the owner write, so no entry can be removed until the folder is
  // opened up. The outside folder is locked too, to show whether that step follows the link to it.
  for (const auto& [path, mode] : std::vector<std::pair<fs::path, unsigned>>{
           {tree / "ro" / "nested" / "deeper", 0500},
           {tree / "ro" / "nested", 0555},
           {tree / "ro", 0555},
           {tree / "empty-ro", 0555},
           {outside / "locked", 0555}}) {
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
  }
  auto remove = [&](const fs::path& path) {
    // The result comes back as text, "removed" or the error's message, since the Result itself
    // stays in the child process.
    return ReportAs(as, [&] {
      auto r = RemoveAll(path);
      return r ? std::string("removed") : r.error().Message();
    });
  };
  EXPECT_EQ(remove(tree), "removed");
  EXPECT_THAT(Names(tmp / "base"), IsEmpty());
  // The link was removed without its target being opened up: had the mode change followed it,
  // write permission would show here.
  EXPECT_EQ(ModeOf(outside / "locked"), 0555u);
  EXPECT_EQ(ReadFile(outside / "locked" / "precious"), "keep");

  // Another user's read-only folder stays as it is, and so does what it holds.
  if (!as) return;  // no other user to play without root
  fs::create_directories(tree / "theirs");
  WriteFile(tree / "theirs" / "file", "x");
  ::orvane::testing::GiveTo(tree, *as);
  // The tree belongs to the ordinary user, but this folder goes back to root. Its mode can then
  // not be changed by that user, so removing the file in it must fail, and the error names that
  // file.
  ASSERT_EQ(::lchown((tree / "theirs").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((tree / "theirs").c_str(), 0555), 0);
  EXPECT_THAT(remove(tree), ::testing::HasSubstr((tree / "theirs" / "file").string()));
  EXPECT_EQ(ModeOf(tree / "theirs"), 0555u);
  EXPECT_EQ(ReadFile(tree / "theirs" / "file"), "x");
}

// --- Atomic files -------------------------------------------------------------------

TEST(AtomicFileTest, TheTargetChangesOnlyOnCommit) {
  TempDir tmp;
  // With this mask a plain creation with 0640 would give 0600, so the check below shows that the
  // mode was set explicitly.
  ScopedUmask mask(077);
  const fs::path target = tmp / "target";
  WriteFile(target, "old");
  {
    // Leaving the scope without Commit drops the new content and its temporary file; the old
    // target stays as it was.
    auto file = AtomicFile::Create(target, 0640);
    ASSERT_OK(file);
    ASSERT_OK(file->Write("new, never committed"));
  }
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_THAT(Names(tmp.path()), ElementsAre("target"));

  {
    auto file = AtomicFile::Create(tmp / "fresh");
    ASSERT_OK(file);
    ASSERT_OK(file->Write("abandoned"));
  }
  EXPECT_THAT(Names(tmp.path()), ElementsAre("target"));

  auto file = AtomicFile::Create(target, 0640);
  ASSERT_OK(file);
  ASSERT_OK(file->Write("new"));
  ASSERT_OK(file->Write(Bytes(" content")));
  ASSERT_OK(file->Commit());
  EXPECT_EQ(ReadFile(target), "new content");
  EXPECT_EQ(ModeOf(target), 0640u);  // exactly, whatever the umask
  EXPECT_THAT(Names(tmp.path()), ElementsAre("target"));
  // After a commit the object is finished, so a second Commit and a further Write both report
  // failure.
  EXPECT_FALSE(file->Commit());  // once only
  EXPECT_FALSE(file->Write("more"));

  ASSERT_OK(WriteFileAtomic(tmp / "exec", "#!/bin/sh\n", 0755));
  EXPECT_EQ(ModeOf(tmp / "exec"), 0755u);
}

TEST(AtomicFileTest, AFailureOnTheWayLeavesTheOldTargetAndNoTemporaryFile) {
  // Long enough for a short write to store some bytes and still leave some out.
  const std::string content(4096, 'n');
  const struct {
    FileOp op;
    Fault fault;
    ErrorKind kind;
  } cases[] = {
      {FileOp::kCreate, Fault::kNoSpace, ErrorKind::kNoSpace},
      {FileOp::kSetMode, Fault::kPermission, ErrorKind::kPermission},
      {FileOp::kWrite, Fault::kNoSpace, ErrorKind::kNoSpace},
      {FileOp::kWrite, Fault::kShortWrite, ErrorKind::kNoSpace},
      {FileOp::kSync, Fault::kIo, ErrorKind::kGeneric},
      {FileOp::kRename, Fault::kPermission, ErrorKind::kPermission},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("op {} fault {}", static_cast<int>(c.op), static_cast<int>(c.fault)));
    TempDir tmp;
    const fs::path target = tmp / "target";
    WriteFile(target, "old");
    // The full name of the temporary file is not known in advance, so the hook and the listing
    // below recognise it by the prefix derived from the target.
    const std::string prefix = TemporarySiblingPrefix(target);
    std::optional<std::int64_t> stored;  // what the temporary file held when a write failed
    {
      ScopedFaultHook hook([&](const FaultPoint& p) -> std::optional<Fault> {
        // Faults hit only the temporary file, never the target, so a changed target would come
        // from the tested code.
        if (p.op == c.op && p.path.filename().string().starts_with(prefix)) return c.fault;
        return std::nullopt;
      });
      // The atomic file lives inside this function, so it is destroyed, and its temporary file
      // removed, before the folder is listed further down.
      Result<> outcome = [&]() -> Result<> {
        auto file = AtomicFile::Create(target);
        if (!file) return Fail(file.error());
        if (auto r = file->Write(content); !r) {
          // The size has to be taken here, while the temporary file still exists; after the return
          // there is nothing left to measure.
          for (const auto& name : Names(tmp.path())) {
            if (name.starts_with(prefix)) stored = fs::file_size(tmp / name);
          }
          return r;
        }
        return file->Commit();
      }();
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().RootKind(), c.kind) << outcome.error().Message();
    }
    EXPECT_EQ(ReadFile(target), "old");
    EXPECT_THAT(Names(tmp.path()), ElementsAre("target"));
    // Only the write cases record a size. In the others the failure comes from another step and
    // the optional stays empty.
    if (c.op == FileOp::kWrite) {
      ASSERT_TRUE(stored);
      // A full disk stores nothing; a short write part of the bytes, never all.
      if (c.fault == Fault::kShortWrite) {
        EXPECT_GT(*stored, 0);
        EXPECT_LT(*stored, static_cast<std::int64_t>(content.size()));
      } else {
        EXPECT_EQ(*stored, 0);
      }
    }
  }
}

// --- Fault injection ------------------------------------------------------------------

// Each operation the hook can fail, as a call on a folder holding "file" (with
// "old" in it) and "sub", and what the disk must still look like afterwards.
struct FaultedCall {
  const char* what;
  // The operation and the wording can differ: truncating is matched as kSetMode but its message
  // says "truncate", and creating is matched as kCreate while its message says "open".
  FileOp op;
  std::string op_text;  // how the message names the call
  // This can be a parent of what the call asks for: "make folders" requests new/deeper, but the
  // fault hits "new", the first folder to be made.
  std::string faulted;  // the path the hook sees, below the folder
  std::string shown;    // what the message names, "{dir}" standing for the folder
  std::function<Result<>(const fs::path& dir)> call;
  // Runs after the hook is gone, so its own reads and listings can't be failed by it.
  std::function<void(const fs::path& dir)> check;
};

// Only whether `r` failed, and why.
template <class T>
Result<> Outcome(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

std::vector<FaultedCall> FaultedCalls() {
  // Looks at both the content and the names, so a file emptied, added, renamed or removed in spite
  // of the fault would be noticed.
  auto unchanged = [](const fs::path& dir) {
    EXPECT_EQ(ReadFile(dir / "file"), "old");
    EXPECT_THAT(Names(dir), ElementsAre("file", "sub"));
  };
  // The file is opened while the hook is active, but the hook waits for another operation, so
  // opening succeeds and only the use fails. Both arguments are captured by value because the
  // returned function is called long after this one has ended.
  auto with_open_file = [](OpenFlags flags, std::function<Result<>(File&)> use) {
    return [flags, use](const fs::path& dir) -> Result<> {
      auto file = File::Open(dir / "file", flags);
      if (!file) return Fail(file.error());
      return use(*file);
    };
  };
  // Each reading entry captures its own copy, since this local is gone by the time the calls run.
  // Their lambdas are mutable because Read writes into that copy.
  std::byte buf[16] = {};
  return {
      {"open", FileOp::kOpen, "open", "file", "{dir}/file",
       [](const fs::path& d) -> Result<> { return Outcome(File::Open(d / "file", kReadOnly)); },
       unchanged},
      {"create", FileOp::kCreate, "open", "new", "{dir}/new",
       [](const fs::path& d) -> Result<> { return Outcome(File::Open(d / "new", kCreateTruncate)); },
       unchanged},
      {"open beneath", FileOp::kCreate, "open", "sub/new", "{dir}/sub/new",
       [](const fs::path& d) -> Result<> {
         // Opening "sub" passes, as the hook matches only creation of sub/new. The failure
         // therefore comes from a file opened through a folder handle, and its message must still
         // show the full path.
         auto sub = Dir::OpenBeneath(d, "sub");
         if (!sub) return Fail(sub.error());
         return Outcome(sub->OpenFile("new", kCreateTruncate));
       },
       unchanged},
      {"read", FileOp::kRead, "read", "file", "{dir}/file",
       with_open_file(kReadOnly, [buf](File& f) mutable -> Result<> {
         return Outcome(f.Read(buf));
       }),
       unchanged},
      {"read at", FileOp::kRead, "read", "file", "{dir}/file",
       with_open_file(kReadOnly, [buf](File& f) mutable -> Result<> {
         return Outcome(f.ReadAt(buf, 0));
       }),
       unchanged},
      {"write", FileOp::kWrite, "write", "file", "{dir}/file",
       with_open_file(OpenFlags::kWrite, [](File& f) { return f.Write("new"); }), unchanged},
      {"sync", FileOp::kSync, "sync", "file", "{dir}/file",
       with_open_file(OpenFlags::kWrite, [](File& f) { return f.Sync(); }), unchanged},
      {"set mode", FileOp::kSetMode, "chmod", "file", "{dir}/file",
       with_open_file(OpenFlags::kWrite, [](File& f) { return f.SetMode(0600); }),
       [unchanged](const fs::path& d) {
         unchanged(d);
         // Neither the content nor the names would reveal a changed mode, so this entry checks it
         // as well.
         EXPECT_NE(ModeOf(d / "file"), 0600u);
       }},
      {"truncate", FileOp::kSetMode, "truncate", "file", "{dir}/file",
       with_open_file(OpenFlags::kWrite, [](File& f) { return f.Truncate(0); }), unchanged},
      {"rename", FileOp::kRename, "rename", "file", "{dir}/file {dir}/renamed",
       [](const fs::path& d) { return Rename(d / "file", d / "renamed"); }, unchanged},
      {"remove", FileOp::kRemove, "remove", "file", "{dir}/file",
       [](const fs::path& d) { return Remove(d / "file"); }, unchanged},
      {"remove all", FileOp::kRemove, "remove", "sub", "{dir}/sub",
       [](const fs::path& d) { return RemoveAll(d / "sub"); }, unchanged},
      {"make folders", FileOp::kMakeDir, "mkdir", "new", "{dir}/new",
       [](const fs::path& d) { return MakeDirs(d / "new" / "deeper"); }, unchanged},
      {"list", FileOp::kList, "list", "sub", "{dir}/sub",
       [](const fs::path& d) { return Outcome(ListNames(d / "sub")); },
       unchanged},
  };
}

TEST(FaultTest, EachFaultFailsTheCallAsTheSystemWouldWithoutTouchingTheDisk) {
  // The short write is not in this list, because it does store bytes and so can't meet the rule
  // that the disk is untouched. It has its own test below.
  const struct {
    Fault fault;
    ErrorKind kind;
    std::string text;
  } faults[] = {
      {Fault::kNoSpace, ErrorKind::kNoSpace, "no space left on device"},
      {Fault::kPermission, ErrorKind::kPermission, "permission denied"},
      {Fault::kIo, ErrorKind::kGeneric, "input/output error"},
  };
  for (const auto& call : FaultedCalls()) {
    for (const auto& f : faults) {
      SCOPED_TRACE(fmt::format("{}: {}", call.what, f.text));
      // Each pair of call and fault gets a new folder, so a change made by one can't hide or cause
      // a failure in the next.
      TempDir tmp;
      const fs::path dir = tmp.path();
      WriteFile(dir / "file", "old");
      fs::create_directories(dir / "sub");
      Result<> r;
      {
        // Active just for the call: the folder is prepared before it and inspected after it
        // without interference.
        ScopedFaultHook hook(FailOn(call.op, dir / call.faulted, f.fault));
        r = call.call(dir);
      }
      ASSERT_FALSE(r);
      std::string shown = call.shown;
      // Repeated because a rename names two paths. For that entry the text becomes "rename
      // <folder>/file <folder>/renamed: " and the fault's text; 5 is the length of the
      // placeholder.
      for (auto at = shown.find("{dir}"); at != std::string::npos; at = shown.find("{dir}")) {
        shown.replace(at, 5, dir.string());
      }
      EXPECT_EQ(r.error().Message(), call.op_text + " " + shown + ": " + f.text);
      EXPECT_EQ(r.error().RootKind(), f.kind);
      call.check(dir);
    }
  }
}

TEST(FaultTest, AShortWriteStoresPartOfTheBytesThenFailsAsAFullDisk) {
  TempDir tmp;
  const fs::path path = tmp / "file";
  auto file = File::Open(path, kCreateTruncate);
  ASSERT_OK(file);
  // Installed after the file was opened, and limited to writes on this one path.
  ScopedFaultHook hook(FailOn(FileOp::kWrite, path, Fault::kShortWrite));
  const std::string bytes = "0123456789";
  auto r = file->Write(bytes);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "write " + path.string() + ": no space left on device");
  EXPECT_TRUE(r.error().Is(ErrorKind::kNoSpace));
  // What is stored must be a real beginning of the data: not empty, shorter than the ten bytes,
  // and equal to their first part.
  const std::string stored = ReadFile(path);
  EXPECT_FALSE(stored.empty());
  EXPECT_LT(stored.size(), bytes.size());
  EXPECT_EQ(stored, bytes.substr(0, stored.size()));
  // Other paths are not touched by the hook.
  ASSERT_OK(WriteFileAtomic(tmp / "other", "fine"));
  EXPECT_EQ(ReadFile(tmp / "other"), "fine");
}

// --- The user's private temporary folder ------------------------------------------------

// What File::CreateTemporary("") did in a child process run as `uid` (the test's
// own user when unset), with TMPDIR and XDG_RUNTIME_DIR as given: "ok <folder>",
// or "refused <message>" for a kPermission error, or "error <message>".
std::string CreateTemporaryAs(std::optional<unsigned> uid, const fs::path& tmpdir,
                              std::optional<fs::path> runtime_dir = std::nullopt) {
  // The variables are set in the child, so the test process keeps its own environment.
  return ReportAs(uid, [&] {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    if (runtime_dir) {
      ::setenv("XDG_RUNTIME_DIR", runtime_dir->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    auto file = File::CreateTemporary();
    if (!file) {
      // Refusals are told apart by the error's kind, not by its text, so a folder turned down as
      // not private can't be confused with some other failure.
      return (file.error().Is(ErrorKind::kPermission) ? "refused " : "error ") +
             file.error().Message();
    }
    // Writing shows that the file can really be used. Although it has no name on disk, its path
    // still tells in which folder it was made.
    if (auto w = file->Write("usable"); !w) return "error " + w.error().Message();
    return "ok " + file->Path().parent_path().string();
  });
}

TEST(TemporaryFolderTest, IsPrivateToTheUserAndNeverOneOthersPrepared) {
  // As root the folder is made by an unprivileged user, so that root's files can
  // play another user's; otherwise the test's own user serves.
  const std::optional<unsigned> as = ::orvane::testing::UnprivilegedUid();
  const unsigned uid = as.value_or(::getuid());
  TempDir tmp;
  const fs::path tmpdir = tmp / "tmp";
  fs::create_directories(tmpdir);
  // Everyone may create entries here, which the unprivileged user needs, while the sticky bit
  // stops users from removing each other's.
  fs::permissions(tmpdir, fs::perms::all | fs::perms::sticky_bit);  // like /tmp
  // The user's id is part of the name, so users sharing one temporary folder do not meet in the
  // same place.
  const fs::path folder = tmpdir / fmt::format("orvane-updater-{}", uid);
  const std::string refused =
      "refused temporary folder " + folder.string() +
      " is not private to this user (owner, mode or link)";

  // The mode is set in a separate step so that the umask can't alter it, and -1 leaves the group
  // as it is. A failed assertion here leaves only this lambda, not the whole test.
  auto make = [&](const fs::path& path, fs::perms mode, unsigned owner) {
    fs::create_directory(path);
    fs::permissions(path, mode);
    ASSERT_EQ(::lchown(path.c_str(), owner, static_cast<gid_t>(-1)), 0);
  };
  const fs::perms private_mode = fs::perms::owner_all;
  const struct {
    std::string what;
    std::function<void()> prepare;
    std::string want;
    // Giving a folder to another user takes root, so such a case is skipped elsewhere.
    bool needs_root = false;
  } cases[] = {
      {"made when missing", [] {}, "ok " + folder.string()},
      {"kept when private", [&] { make(folder, private_mode, uid); }, "ok " + folder.string()},
      {"open to others",
       [&] { make(folder, private_mode | fs::perms::others_exec, uid); }, refused},
      {"open to the group",
       [&] { make(folder, private_mode | fs::perms::group_read | fs::perms::group_exec, uid); },
       refused},
      {"a link to a private folder",
       [&] {
         make(tmpdir / "elsewhere", private_mode, uid);
         fs::create_directory_symlink(tmpdir / "elsewhere", folder);
         // The link and its target both belong to the right user and the target is private. Being
         // a link is thus the only reason left to refuse it.
         ASSERT_EQ(::lchown(folder.c_str(), uid, static_cast<gid_t>(-1)), 0);
       },
       refused},
      {"another user's", [&] { make(folder, private_mode, 0); }, refused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_root && !as) continue;  // no other user to play without root
    // The previous case's folder must go, or its mode and owner would decide this one. If it is a
    // link only the link is removed, so the folder it led to is cleared separately.
    fs::remove_all(folder);
    fs::remove_all(tmpdir / "elsewhere");
    c.prepare();
    EXPECT_EQ(CreateTemporaryAs(as, tmpdir), c.want);
    if (c.want.starts_with("ok ")) {
      // Checked both for a folder made by the call and for one found ready, so either way it ends
      // up private and owned by the user.
      EXPECT_EQ(ModeOf(folder), 0700u);
      EXPECT_EQ(OwnerOf(folder), uid);
      EXPECT_THAT(Names(folder), IsEmpty());  // the file had no name
    }
  }

  // A private runtime folder is used as it is; one open to others is passed over.
  fs::remove_all(folder);
  const fs::path run = tmp / "run";
  make(run, private_mode, uid);
  EXPECT_EQ(CreateTemporaryAs(as, tmpdir, run), "ok " + run.string());
  // The runtime folder was enough, so the fallback in the temporary folder was not even created.
  EXPECT_FALSE(fs::exists(folder));
  fs::permissions(run, private_mode | fs::perms::others_exec);
  // An open runtime folder is no error, unlike an open fallback folder: the search goes on, and
  // the fallback is made and used.
  EXPECT_EQ(CreateTemporaryAs(as, tmpdir, run), "ok " + folder.string());
}

}  // namespace
}  // namespace orvane::platform
