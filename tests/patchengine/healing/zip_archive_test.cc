/*
 * Exercises the zip reader on archives that MakeZip builds in a temporary folder. An archive is
 * opened from disk, or held in memory so that a test can flip a byte, cut the end or make a spot
 * unreadable first. OpenEntry then gives a reader for an index, which ReadAll drains into a string
 * or an error. The failure tests tell two outcomes apart: corrupt bytes carry a DamagedEntryError,
 * while a failed read of the underlying file keeps its own message and carries none.
 */
#include "patchengine/healing/zip_archive.h"

#include <string>
#include <vector>

#include "patchengine/healing/zip_maker.h"
#include "source/file.h"
#include "source/memory.h"
#include "support/test_support.h"

namespace orvane::patchengine::healing {
namespace {

using testing::MakeZip;
using testing::ZipItem;

// The same length and seed give the same string, as unsigned overflow wraps. Characters run from
// 'a' to 'h', and at every seventh index up to 15 higher, so 'w' at most.
std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    seed = seed * 1664525 + 1013904223;
    s[i] = static_cast<char>("abcdefgh"[(seed >> 28) & 7] + (i % 7 == 0 ? (seed >> 20) % 16 : 0));
  }
  return s;
}

// The reader reports its end as an error of kind kEndOfStream, which becomes success here. Another
// error is passed on and the bytes gathered so far are dropped.
Result<std::string> ReadAll(ZipEntryReader& r) {
  std::string out;
  std::vector<std::byte> buf(5000);
  for (;;) {
    auto n = r.Read(buf);
    if (!n) {
      if (n.error().RootKind() == ErrorKind::kEndOfStream) return out;
      return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::shared_ptr<source::ReaderAt> OpenLocal(const std::filesystem::path& p) {
  auto r = source::OpenFileReaderAt(p);
  // A fatal ASSERT needs a function returning void, so a failure is recorded here and null
  // returned.
  EXPECT_TRUE(r.has_value());
  return r ? std::shared_ptr<source::ReaderAt>(std::move(*r)) : nullptr;
}

TEST(NormalizeEntryNameTest, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a/b.txt", "a/b.txt"},     {"dir\\file.dll", "dir/file.dll"},
      {"a//b", "a/b"},            {"./a/./b", "a/b"},
      {"a/x/../b", "a/b"},        {"../evil", "../evil"},
      {"a/../../evil", "../evil"}, {"/abs/../x", "/x"},
      {"dir/", "dir"},            {"", "."},
      {"..\\..\\x", "../../x"},   {"/../x", "/x"},
  };
  // In a relative path, ".." stays once no name is left to remove: in "a/../../evil" the first
  // cancels "a" and the second is kept. After a leading slash it is dropped.
  for (const auto& c : cases) EXPECT_EQ(NormalizeEntryName(c.in), c.out) << c.in;
}

TEST(ZipArchiveTest, ListsAndReadsStoredAndDeflateEntries) {
  testing::TempDir dir;
  std::string big = Pattern(300000, 1);
  MakeZip(dir / "a.zip", {
                             {.name = "bin/", .kind = ZipItem::Kind::kDir, .mode = 0755},
                             {.name = "bin/app", .content = big, .mode = 0755},
                             {.name = "stored.txt", .content = "plain", .stored = true},
                             {.name = "link", .content = "bin/app", .kind = ZipItem::Kind::kSymlink},
                             {.name = "empty", .content = ""},
                         });
  auto zip = ZipArchive::Open(OpenLocal(dir / "a.zip"), "a.zip");
  ASSERT_OK(zip);
  const auto& entries = (*zip)->Entries();
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[0].name, "bin/");
  EXPECT_TRUE(entries[0].directory);
  EXPECT_FALSE(entries[1].directory);
  EXPECT_FALSE(entries[1].symlink);
  EXPECT_EQ(entries[1].size, 300000);
  EXPECT_TRUE(entries[3].symlink);

  for (auto [index, want] : std::vector<std::pair<int, std::string>>{
           {1, big}, {2, "plain"}, {3, "bin/app"}, {4, ""}}) {
    auto r = (*zip)->OpenEntry(static_cast<std::uint64_t>(index));
    ASSERT_OK(r);
    auto got = ReadAll(**r);
    ASSERT_OK(got);
    // Compared as a bool, so a mismatch names the entry instead of printing 300000 bytes.
    EXPECT_TRUE(*got == want) << entries[static_cast<std::size_t>(index)].name;
  }
  // Two entries open at once read independently.
  auto a = (*zip)->OpenEntry(1);
  auto b = (*zip)->OpenEntry(2);
  ASSERT_OK(a);
  ASSERT_OK(b);
  std::vector<std::byte> buf(10);
  // Takes at most 10 bytes, leaving entry 1 unfinished while entry 2 is read to its end.
  ASSERT_OK((*a)->Read(buf));
  auto rest = ReadAll(**b);
  ASSERT_OK(rest);
  EXPECT_EQ(*rest, "plain");
}

// Damaged bytes fail the read, marked as damage (which another read from a
// network may mend), never silently.
TEST(ZipArchiveTest, DamagedDataFailsTheReadNotSilently) {
  testing::TempDir dir;
  std::string content = Pattern(100000, 2);
  for (bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored" : "deflated");
    MakeZip(dir / "a.zip", {{.name = "f", .content = content, .stored = stored}});
    std::string bytes = testing::ReadFile(dir / "a.zip");
    // The stored data's middle; for Deflate, a byte half-way through the archive's data.
    auto at = stored ? bytes.find(content.substr(50000, 32)) : bytes.size() / 2;
    ASSERT_NE(at, std::string::npos);
    bytes[at] ^= 0x55;
    auto zip = ZipArchive::Open(source::NewMemoryReaderAt(bytes), "a.zip");
    // Opening still succeeds, because the flipped byte lies in the entry's data and not in the
    // directory.
    ASSERT_OK(zip);
    auto r = (*zip)->OpenEntry(0);
    ASSERT_OK(r);
    auto all = ReadAll(**r);
    ASSERT_FALSE(all.has_value());
    EXPECT_THAT(all.error().Message(), ::testing::StartsWith("reading f from a.zip: "));
    // A broken Deflate stream may fail in decoding before its checksum is compared, so the CRC
    // message is required of the stored entry alone.
    if (stored) EXPECT_THAT(all.error().Message(), ::testing::HasSubstr("CRC"));
    EXPECT_NE(all.error().Find<DamagedEntryError>(), nullptr);
  }
}

TEST(ZipArchiveTest, NotAnArchive) {
  auto r = ZipArchive::Open(source::NewMemoryReaderAt(std::string(1000, 'x')), "junk.zip");
  EXPECT_THAT(ERROR_MESSAGE(r), ::testing::StartsWith("opening zip archive junk.zip: "));
  // A truncated archive loses its directory.
  testing::TempDir dir;
  MakeZip(dir / "a.zip", {{.name = "f", .content = Pattern(5000, 3)}});
  std::string bytes = testing::ReadFile(dir / "a.zip");
  // Ten bytes less cuts into the 22-byte end record through which a zip's directory is found.
  auto cut = ZipArchive::Open(source::NewMemoryReaderAt(bytes.substr(0, bytes.size() - 10)), "c");
  EXPECT_FALSE(cut.has_value());
}

// A file whose reads past a point fail, as a remote file that lost its server.
class FailingReaderAt final : public source::ReaderAt {
 public:
  FailingReaderAt(std::string data, std::int64_t fail_from)
      : inner_(source::NewMemoryReaderAt(std::move(data))), fail_from_(fail_from) {}
  std::int64_t Size() const override { return inner_->Size(); }
  Result<std::size_t> ReadAt(std::span<std::byte> buf, std::int64_t offset) override {
    // Fails a read whose range covers byte fail_from_, the end being exclusive. With 300000, 5000
    // bytes at 295001 fail, but at 295000 they stop just short and succeed.
    if (offset <= fail_from_ && fail_from_ < offset + static_cast<std::int64_t>(buf.size())) {
      return Fail(Errorf("connection reset by peer"));
    }
    return inner_->ReadAt(buf, offset);
  }

 private:
  std::unique_ptr<source::ReaderAt> inner_;
  std::int64_t fail_from_;
};

TEST(ZipArchiveTest, ReadFailureOfTheFileIsTheCause) {
  testing::TempDir dir;
  std::string content = Pattern(600000, 4);
  // Stored, so the data keeps its 600000 bytes and offset 300000 falls inside it.
  MakeZip(dir / "a.zip", {{.name = "f", .content = content, .stored = true}});
  std::string bytes = testing::ReadFile(dir / "a.zip");
  // The directory at the end reads; the middle of the data does not.
  auto zip = ZipArchive::Open(std::make_shared<FailingReaderAt>(bytes, 300000), "a.zip");
  ASSERT_OK(zip);
  auto r = (*zip)->OpenEntry(0);
  ASSERT_OK(r);
  auto all = ReadAll(**r);
  EXPECT_EQ(ERROR_MESSAGE(all), "reading f from a.zip: connection reset by peer");
  // Bytes that never came are not damaged ones.
  EXPECT_EQ(all.error().Find<DamagedEntryError>(), nullptr);
}

}  // namespace
}  // namespace orvane::patchengine::healing
