/*
 * Checks the pools that map a container's file indices to readers and writers, against real files
 * in a temporary folder. A container built by hand lists paths, modes and sizes, a pool is opened
 * over it, and the bytes, modes, open descriptors or error texts that come back are compared with
 * what stands on disk. The folder-backed pool gets the most attention: reuse of its open file,
 * replacement of what blocks a write, refusal to leave its folder, and failures injected below it.
 * The remaining tests cover the pool that reads zeros and the factory that picks a pool for a
 * path, whose zip opener is process-wide state and is cleared after each factory test.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "patchengine/pools/factory.h"
#include "patchengine/pools/fs_pool.h"
#include "patchengine/pools/null_pool.h"
#include "platform/fault.h"
#include "support/test_support.h"

namespace orvane::patchengine::pools {
namespace {

namespace fs = std::filesystem;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;
using ::testing::HasSubstr;

std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  // The i / 251 term keeps the bytes from repeating every 256: byte 0 is 0, but byte 256 is 7936 +
  // 1, which is 1 after the cast. A read from a wrong offset, even one off by a whole 4096-byte
  // buffer, therefore gives different bytes.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 31 + i / 251);
  return s;
}

Container Files(const std::vector<std::tuple<std::string, std::uint32_t, std::int64_t>>& files) {
  Container c;
  for (const auto& [path, mode, size] : files) {
    auto* f = c.add_files();
    f->set_path(path);
    f->set_mode(mode);
    f->set_size(size);
  }
  return c;
}

// The end of a file arrives as a kEndOfStream error, not as a count of zero. Any other error fails
// the test but still returns the bytes read so far, so the caller's comparison runs as well.
std::string ReadAll(Reader& r) {
  std::string out;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfStream)) << n.error().Message();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The iterator that lists the folder holds a descriptor of its own, so each count is one too high.
// Only the difference between two calls means anything.
std::size_t OpenFds() {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// lstat does not follow a symbolic link, so a link left in place would show its own mode. The mask
// drops the file type and keeps the permission bits with setuid, setgid and sticky.
unsigned ModeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class FsPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_ / "a.txt", "hello");
    WriteFile(tmp_ / "sub" / "b.bin", big_);
  }
  TempDir tmp_;
  // Longer than 65536 bytes, so a seek to that offset still has 4464 bytes ahead of it, and
  // ReadAll needs at least 18 reads of its 4096-byte buffer.
  const std::string big_ = Pattern(70000);
};

TEST_F(FsPoolTest, ReadsFilesByIndexOneOpenFileAtATime) {
  const Container files = Files({{"a.txt", 0644, 999}, {"sub/b.bin", 0644, 70000}});
  FsPool pool(files, tmp_.path());
  auto size = pool.GetSize(0);
  ASSERT_OK(size);
  EXPECT_EQ(*size, 999);  // the container's word, not the disk's

  // Counted before the first reader exists, so whatever the pool opens from here on shows up as a
  // difference.
  const auto baseline = OpenFds();
  auto r0 = pool.GetReader(0);
  ASSERT_OK(r0);
  EXPECT_EQ(ReadAll(**r0), "hello");

  auto s1 = pool.GetReadSeeker(1);
  ASSERT_OK(s1);
  ASSERT_OK((*s1)->Seek(65536, Whence::kStart));
  std::vector<std::byte> buf(10);
  ASSERT_OK((*s1)->Read(buf));
  // The same file again: the same reader, where it stood.
  auto again = pool.GetReadSeeker(1);
  ASSERT_OK(again);
  EXPECT_EQ(*again, *s1);
  auto at = (*again)->Seek(0, Whence::kCurrent);
  ASSERT_OK(at);
  // The seek went to 65536 and the read may return fewer than the 10 bytes asked for, but at least
  // one. A pool that rewound the shared reader would report 10 or less here.
  EXPECT_GE(*at, 65537);
  // GetReader, unlike GetReadSeeker, has to start at byte 0 even though the same file was just
  // left beyond 65536: the whole content is expected.
  auto reader = pool.GetReader(1);
  ASSERT_OK(reader);
  EXPECT_TRUE(ReadAll(**reader) == big_);
  // The file, and the folder it was opened in.
  EXPECT_EQ(OpenFds(), baseline + 2);

  // Going back to the first file must release the second one and its folder, or the count would
  // grow with each switch.
  ASSERT_OK(pool.GetReader(0));
  EXPECT_EQ(OpenFds(), baseline + 2);
  ASSERT_OK(pool.Close());
  EXPECT_EQ(OpenFds(), baseline);

  auto path = pool.GetPath(1);
  ASSERT_OK(path);
  EXPECT_EQ(*path, tmp_ / "sub" / "b.bin");
  auto rel = pool.GetRelativePath(1);
  ASSERT_OK(rel);
  EXPECT_EQ(*rel, "sub/b.bin");
}

TEST_F(FsPoolTest, ReadFailures) {
  const Container files = Files({{"missing.txt", 0644, 1}, {"sub", 0644, 1}});
  FsPool pool(files, tmp_.path());
  auto missing = pool.GetReader(0);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().Message();
  EXPECT_THAT(missing.error().Message(), HasSubstr("missing.txt"));
  // Index 2 equals the number of files, so it is the first one past the end.
  EXPECT_EQ(ERROR_MESSAGE(pool.GetReader(2)),
            "file index 2 out of range (the container has 2 files)");
  EXPECT_THAT(ERROR_MESSAGE(pool.GetSize(-1)), HasSubstr("out of range"));
  // A folder where a file is listed opens but cannot be read.
  auto dir = pool.GetReader(1);
  ASSERT_OK(dir);
  std::vector<std::byte> buf(4);
  EXPECT_THAT(ERROR_MESSAGE((*dir)->Read(buf)), HasSubstr("is a directory"));
}

TEST_F(FsPoolTest, WriterReplacesWhatStandsInTheWay) {
  WriteFile(tmp_ / "outside" / "target", "keep");
  WriteFile(tmp_ / "base" / "was-dir" / "inner", "x");
  // Writing three bytes without truncating would leave "new content that is longer", so the
  // content check below also proves that the old tail is gone.
  WriteFile(tmp_ / "base" / "old.txt", "old content that is longer");
  fs::permissions(tmp_ / "base" / "old.txt", fs::perms(0600));
  // If the writer followed this link, "new" would land in the target outside the base folder,
  // which is checked to still hold "keep".
  fs::create_symlink(tmp_ / "outside" / "target", tmp_ / "base" / "was-link");
  const Container files = Files({{"was-dir", 0644, 3},
                                 {"was-link", 0644, 3},
                                 {"old.txt", 0644, 3},
                                 {"new/deep/run.sh", 0755, 3},
                                 {"private", 0600, 3}});
  FsPool pool(files, tmp_ / "base");
  for (int i = 0; i < 5; ++i) {
    auto w = pool.GetWriter(i);
    ASSERT_OK(w);
    ASSERT_OK((*w)->Write(AsBytes("new")));
    ASSERT_OK((*w)->Close());
  }
  for (const char* p : {"was-dir", "was-link", "old.txt", "new/deep/run.sh", "private"}) {
    const auto path = tmp_ / "base" / p;
    // symlink_status looks at the entry itself. Plain status would follow a surviving link to a
    // regular file and pass.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << p;
    EXPECT_EQ(ReadFile(path), "new") << p;
  }
  EXPECT_EQ(ReadFile(tmp_ / "outside" / "target"), "keep");
  EXPECT_EQ(ModeOf(tmp_ / "base" / "new" / "deep" / "run.sh"), 0755u);
  // The listed 0600 is not applied as it stands: the file comes out readable for group and others,
  // while the listed 0755 above is kept.
  EXPECT_EQ(ModeOf(tmp_ / "base" / "private"), 0644u);
  EXPECT_EQ(ModeOf(tmp_ / "base" / "old.txt"), 0644u);
  EXPECT_EQ(ModeOf(tmp_ / "base" / "new" / "deep"), 0755u);
}

TEST_F(FsPoolTest, NeverLeavesItsFolder) {
  WriteFile(tmp_ / "outside" / "secret", "s");
  fs::create_directories(tmp_ / "base");
  fs::create_directory_symlink(tmp_ / "outside", tmp_ / "base" / "evil");
  const Container files = Files({{"../escape", 0644, 1},
                                 {"/abs", 0644, 1},
                                 {"evil/secret", 0644, 1},
                                 {"evil/planted", 0644, 1}});
  FsPool pool(files, tmp_ / "base");
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Of the four, "evil/secret" names a file that really exists behind the link, so its reader
    // fails because of the link and not because nothing is there.
    EXPECT_FALSE(pool.GetReader(i));
    EXPECT_FALSE(pool.GetWriter(i));
  }
  EXPECT_THAT(ERROR_MESSAGE(pool.GetWriter(0)), HasSubstr("refusing path \"../escape\""));
  EXPECT_THAT(ERROR_MESSAGE(pool.GetWriter(3)), HasSubstr("refusing to follow the symbolic link"));
  EXPECT_THAT(ERROR_MESSAGE(pool.GetPath(1)), HasSubstr("it is absolute"));
  // An error alone is not enough: a writer that created the file first and refused afterwards
  // would leave it behind.
  EXPECT_FALSE(fs::exists(tmp_ / "escape"));
  EXPECT_FALSE(fs::exists(tmp_ / "outside" / "planted"));
  EXPECT_EQ(ReadFile(tmp_ / "outside" / "secret"), "s");
}

TEST_F(FsPoolTest, FixesLetterCase) {
  WriteFile(tmp_ / "Sub" / "B.BIN", "b");
  // SetUp made a lower-case "sub". It has to go, or the listed folder would exist already beside
  // "Sub".
  fs::remove_all(tmp_ / "sub");
  auto c = Files({{"sub/b.bin", 0644, 1}});
  c.add_dirs()->set_path("sub");
  FsPool pool(c, tmp_.path());
  container::CaseFixStats stats;
  ASSERT_OK(pool.FixExistingCase({.Stats = &stats}));
  // Two names differ in case, the folder "Sub" and the file "B.BIN" in it, and each is one fix.
  EXPECT_EQ(stats.Fixes.size(), 2u);
  auto r = pool.GetReader(0);
  ASSERT_OK(r);
  EXPECT_EQ(ReadAll(**r), "b");
}

// A failing file call under the pool comes back as an error of its kind naming
// the file: never as an end of data, nor as a write that seemed to work.
TEST_F(FsPoolTest, FailedFileCallsAreErrorsNamingTheFile) {
  using platform::Fault;
  using platform::FileOp;
  const Container files = Files({{"sub/b.bin", 0644, 70000}, {"out/new.txt", 0644, 3}});
  const auto read = [](FsPool& pool) -> Result<> {
    auto r = pool.GetReader(0);
    if (!r) return Fail(r.error());
    std::vector<std::byte> buf(4096);
    auto n = (*r)->Read(buf);
    if (!n) return Fail(n.error());
    return {};
  };
  // The result of Close is passed on too, so an error that only shows up there still counts as a
  // failed write.
  const auto write = [](FsPool& pool) -> Result<> {
    auto w = pool.GetWriter(1);
    if (!w) return Fail(w.error());
    if (auto r = (*w)->Write(AsBytes("new")); !r) return r;
    return (*w)->Close();
  };
  const struct {
    const char* name;
    FileOp op;
    fs::path at;
    Fault fault;
    ErrorKind kind;
    std::string text;
    std::function<Result<>(FsPool&)> run;
  } cases[] = {
      {"open to read", FileOp::kOpen, tmp_ / "sub" / "b.bin", Fault::kPermission,
       ErrorKind::kPermission, "permission denied", read},
      {"read", FileOp::kRead, tmp_ / "sub" / "b.bin", Fault::kIo, ErrorKind::kGeneric,
       "input/output error", read},
      {"make the parent", FileOp::kMakeDir, tmp_ / "out", Fault::kNoSpace, ErrorKind::kNoSpace,
       "no space left on device", write},
      {"create", FileOp::kCreate, tmp_ / "out" / "new.txt", Fault::kNoSpace, ErrorKind::kNoSpace,
       "no space left on device", write},
      {"short write", FileOp::kWrite, tmp_ / "out" / "new.txt", Fault::kShortWrite,
       ErrorKind::kNoSpace, "no space left on device", write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An "out" folder left by an earlier case would mean there is no parent to make, so each case
    // starts without it.
    fs::remove_all(tmp_ / "out");
    FsPool pool(files, tmp_.path());
    Result<> r;
    {
      // The hook lives only in this block. The checks and the pool's Close after it run with real
      // file calls again.
      platform::ScopedFaultHook hook(
          [&](const platform::FaultPoint& p) -> std::optional<Fault> {
            // Normalizing lets a path with an extra "." or doubled slash still match. Returning
            // nullopt lets the call go ahead, so only the chosen operation on the chosen path
            // fails.
            if (p.op == c.op && p.path.lexically_normal() == c.at) return c.fault;
            return std::nullopt;
          });
      r = c.run(pool);
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(c.kind)) << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr(fmt::format("{}: {}", c.at.string(), c.text)));
    EXPECT_OK(pool.Close());
  }
}

TEST(NullPoolTest, ZerosInDiscardsOut) {
  const Container files = Files({{"a", 0644, 70000}, {"b", 0644, 0}});
  NullPool pool(files);
  // The size is 0 whatever the container lists (70000 for index 0), and index 5, past both files,
  // is no error here, though GetReader does check its index.
  for (int i : {0, 1, 5}) {
    auto size = pool.GetSize(i);
    ASSERT_OK(size);
    EXPECT_EQ(*size, 0);
  }
  auto r = pool.GetReader(0);
  ASSERT_OK(r);
  EXPECT_TRUE(ReadAll(**r) == std::string(70000, '\0'));
  auto s = pool.GetReadSeeker(0);
  ASSERT_OK(s);
  auto at = (*s)->Seek(-10, Whence::kEnd);
  ASSERT_OK(at);
  // 70000 listed bytes minus 10: the reader's end comes from the container's size, not from the 0
  // that GetSize gives.
  EXPECT_EQ(*at, 69990);
  EXPECT_EQ(ReadAll(**s).size(), 10u);
  auto empty = pool.GetReader(1);
  ASSERT_OK(empty);
  EXPECT_EQ(ReadAll(**empty), "");
  EXPECT_THAT(ERROR_MESSAGE(pool.GetReader(2)), HasSubstr("out of range"));

  auto w = pool.GetWriter(0);
  ASSERT_OK(w);
  EXPECT_OK((*w)->Write(AsBytes("anything")));
  EXPECT_OK((*w)->Close());
  EXPECT_OK(pool.Close());
}

class FactoryTest : public ::testing::Test {
 protected:
  // The opener outlives a test, and the one installed below captures that test's locals by
  // reference. Clearing it keeps a later NewPool from calling into them.
  void TearDown() override { SetZipPoolOpener(nullptr); }
  TempDir tmp_;
};

TEST_F(FactoryTest, FolderSingleFileAndDevNull) {
  WriteFile(tmp_ / "dir" / "x.txt", "x");
  WriteFile(tmp_ / "single.bin", "single");
  auto c = Files({{"x.txt", 0644, 1}, {"y.txt", 0644, 1}});

  auto folder = NewPool(c, tmp_ / "dir");
  ASSERT_OK(folder);
  auto* fs_pool = dynamic_cast<FsPool*>(folder->get());
  ASSERT_NE(fs_pool, nullptr);
  EXPECT_EQ(fs_pool->BasePath(), tmp_ / "dir");
  EXPECT_NE(dynamic_cast<CaseFixerPool*>(folder->get()), nullptr);
  auto r = (*folder)->GetReader(0);
  ASSERT_OK(r);
  EXPECT_EQ(ReadAll(**r), "x");

  auto single = NewPool(c, tmp_ / "single.bin");
  ASSERT_OK(single);
  ASSERT_NE(dynamic_cast<FsPool*>(single->get()), nullptr);
  // For a single file the base is the folder that holds it, although neither listed path is called
  // "single.bin".
  EXPECT_EQ(dynamic_cast<FsPool*>(single->get())->BasePath(), tmp_.path());
  for (int i : {1, 0}) {  // every index reads the one file
    auto any = (*single)->GetReader(i);
    ASSERT_OK(any);
    EXPECT_EQ(ReadAll(**any), "single");
  }
  EXPECT_OK((*single)->Close());

  auto null = NewPool(c, "/dev/null");
  ASSERT_OK(null);
  ASSERT_NE(dynamic_cast<FsPool*>(null->get()), nullptr);
  EXPECT_EQ(dynamic_cast<FsPool*>(null->get())->BasePath(), "/dev/null");
  // Nothing can be opened below /dev/null, as it is not a folder. Making the pool succeeds and
  // only the read fails.
  EXPECT_FALSE((*null)->GetReader(0));

  auto missing = NewPool(c, tmp_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
}

TEST_F(FactoryTest, ZipArchivesGoToTheInstalledOpener) {
  WriteFile(tmp_ / "build.ZIP", "PK-not-really");
  auto c = Files({{"x.txt", 0644, 1}});
  // No opener is installed yet, so the archive is refused rather than read as a single file. The
  // upper-case extension must lead here as well.
  EXPECT_THAT(ERROR_MESSAGE(NewPool(c, tmp_ / "build.ZIP")),
              HasSubstr("as a zip archive: no zip pool is installed"));

  fs::path seen_path;
  std::int64_t seen_size = -1;
  SetZipPoolOpener([&](const Container& container, const fs::path& path,
                       std::int64_t size) -> Result<std::unique_ptr<Pool>> {
    seen_path = path;
    seen_size = size;
    return std::make_unique<NullPool>(container);
  });
  auto pool = NewPool(c, tmp_ / "build.ZIP");
  ASSERT_OK(pool);
  EXPECT_NE(dynamic_cast<NullPool*>(pool->get()), nullptr);
  EXPECT_EQ(seen_path, tmp_ / "build.ZIP");
  // The length of "PK-not-really" on disk, where the container lists 1 byte for its file.
  EXPECT_EQ(seen_size, 13);

  SetZipPoolOpener(
      [](const Container&, const fs::path&, std::int64_t) -> Result<std::unique_ptr<Pool>> {
        return Fail(Errorf("not a zip archive"));
      });
  // The opener's error comes back word for word, with no prefix, and there is no fallback to
  // another kind of pool.
  EXPECT_EQ(ERROR_MESSAGE(NewPool(c, tmp_ / "build.ZIP")), "not a zip archive");
}

}  // namespace
}  // namespace orvane::patchengine::pools
