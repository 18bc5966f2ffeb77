#include "source/source.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "source/file.h"
#include "source/memory.h"
#include "support/test_support.h"

namespace orvane::source {
namespace {

using ::testing::HasSubstr;

// Bytes whose value depends on their offset, so a slip of one shows.
using ::orvane::testing::Pattern;

// Reads to the end with reads of `slice` bytes; fails the test on any error but EOF.
std::string ReadAll(Source& src, std::size_t slice) {
  std::string out;
  // `slice` must be at least 1: a read into an empty span succeeds with 0 bytes, so the loop below
  // would never reach the end.
  std::vector<std::byte> buf(slice);
  for (;;) {
    auto n = src.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfStream)) << n.error().Message();
      return out;
    }
    // The end is reported as an error, never as a successful read of 0 bytes, so each success has
    // to bring data.
    EXPECT_GT(*n, 0u);
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// One implementation under test. `name` becomes the suffix of the test's name, and `make` may put
// files in `dir`, which belongs to the fixture and lives as long as the test.
struct Kind {
  std::string name;
  std::function<std::unique_ptr<SeekSource>(const std::string& content,
                                            const ::orvane::testing::TempDir& dir)>
      make;
};

class SeekSourceTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Each call builds a new, independent source, so a test can compare two sources over the same
  // content.
  std::unique_ptr<SeekSource> Make(const std::string& content) {
    return GetParam().make(content, dir_);
  }
  ::orvane::testing::TempDir dir_;
};

// Larger than the file source's buffer, and not a multiple of it.
const std::string kContent = Pattern(3 * 64 * 1024 + 1234);

TEST_P(SeekSourceTest, SequentialReadsOfAnySliceGiveTheBytes) {
  // The slices lie below, at and just above the 64 KiB buffer, and 300000 is more than the whole
  // content of 197842 bytes, so a single read has to come back short.
  for (std::size_t slice : {1u, 7u, 4096u, 64u * 1024u, 64u * 1024u + 3u, 300000u}) {
    SCOPED_TRACE(slice);
    auto src = Make(kContent);
    EXPECT_EQ(src->Size(), static_cast<std::int64_t>(kContent.size()));
    EXPECT_EQ(ReadAll(*src, slice), kContent);
    EXPECT_EQ(src->Tell(), src->Size());
    // Reading on after the end must report the end again.
    auto b = src->ReadByte();
    ASSERT_FALSE(b.has_value());
    EXPECT_TRUE(b.error().Is(ErrorKind::kEndOfStream));
  }
}

TEST_P(SeekSourceTest, ReadByteAndReadInterleave) {
  auto src = Make(kContent);
  std::string out;
  std::vector<std::byte> buf(70000);
  while (out.size() < kContent.size()) {
    auto b = src->ReadByte();
    ASSERT_OK(b);
    out.push_back(static_cast<char>(*b));
    // The length runs from 1 to 9000, so it is never empty and always fits the buffer. After the
    // first byte, out.size() is 1 and the read asks for 2 bytes.
    auto n =
        src->Read(std::span(buf).first(std::min<std::size_t>(buf.size(), out.size() % 9000 + 1)));
    // ReadByte may have taken the last byte, in which case this read meets the end with `out`
    // already complete. The comparison after the loop catches an end that comes too early.
    if (!n) {
      ASSERT_TRUE(n.error().Is(ErrorKind::kEndOfStream));
      break;
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
    EXPECT_EQ(src->Tell(), static_cast<std::int64_t>(out.size()));
  }
  EXPECT_EQ(out, kContent);
}

TEST_P(SeekSourceTest, EmptySourceEndsAtOnce) {
  auto src = Make("");
  std::byte b[4];
  auto n = src->Read(b);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrorKind::kEndOfStream));
  // An empty request succeeds with 0 even at the end, so it cannot be used to test for the end.
  auto empty = src->Read(std::span<std::byte>());
  ASSERT_OK(empty);
  EXPECT_EQ(*empty, 0u);
}

TEST_P(SeekSourceTest, CheckpointIsDeliveredOnceAtTheNextRead) {
  auto src = Make(kContent);
  std::vector<SourceCheckpoint> saved;
  src->SetSaveConsumer([&](const SourceCheckpoint& c) -> Result<> {
    saved.push_back(c);
    return {};
  });
  ASSERT_OK(Discard(*src, 100000));
  EXPECT_TRUE(saved.empty());

  src->WantSave();
  EXPECT_TRUE(saved.empty()) << "delivered before any read";
  ASSERT_OK(src->ReadByte());
  ASSERT_EQ(saved.size(), 1u);
  // The checkpoint holds the position before the read that delivers it: ReadByte moves from 100000
  // to 100001, and 100000 is saved.
  EXPECT_EQ(saved[0].offset, 100000);
  // One request gives one checkpoint, so these further reads must not deliver again.
  ASSERT_OK(Discard(*src, 5000));
  EXPECT_EQ(saved.size(), 1u);

  src->WantSave();
  std::byte buf[10];
  ASSERT_OK(src->Read(buf));
  ASSERT_EQ(saved.size(), 2u);
  // 100000 discarded, 1 read as a byte and 5000 discarded make 105001. The 10 bytes of the
  // delivering read are not counted.
  EXPECT_EQ(saved[1].offset, 105001);
}

TEST_P(SeekSourceTest, ResumeContinuesAtTheCheckpoint) {
  auto src = Make(kContent);
  std::optional<SourceCheckpoint> saved;
  src->SetSaveConsumer([&](const SourceCheckpoint& c) -> Result<> {
    saved = c;
    return {};
  });
  ASSERT_OK(Discard(*src, 70001));
  src->WantSave();
  // The source runs on to 120001, but the checkpoint stays at 70001, where the request was served.
  ASSERT_OK(Discard(*src, 50000));
  ASSERT_TRUE(saved.has_value());

  // A fresh source, as after a restart, resumed from the saved checkpoint.
  auto again = Make(kContent);
  auto at = again->Resume(&*saved);
  ASSERT_OK(at);
  EXPECT_EQ(*at, 70001);
  EXPECT_EQ(again->Tell(), 70001);
  EXPECT_EQ(ReadAll(*again, 999), kContent.substr(70001));

  // The same source, moved back and forth.
  auto start = src->Resume(nullptr);
  ASSERT_OK(start);
  EXPECT_EQ(*start, 0);
  EXPECT_EQ(ReadAll(*src, 4096), kContent);
  // The source stands at its end here, so this is a move backwards. Bytes left over from the
  // earlier position would show in the comparison.
  ASSERT_OK(src->Resume(&*saved));
  EXPECT_EQ(ReadAll(*src, 1), kContent.substr(70001));
}

TEST_P(SeekSourceTest, ResumeDropsAPendingRequest) {
  auto src = Make(kContent);
  int delivered = 0;
  src->SetSaveConsumer([&](const SourceCheckpoint&) -> Result<> {
    ++delivered;
    return {};
  });
  // The request is made but no read has served it yet, so Resume has to forget it.
  src->WantSave();
  ASSERT_OK(src->Resume(nullptr));
  ASSERT_OK(src->ReadByte());
  EXPECT_EQ(delivered, 0);
}

TEST_P(SeekSourceTest, SaveConsumerFailureFailsTheRead) {
  auto src = Make(kContent);
  src->SetSaveConsumer(
      [](const SourceCheckpoint&) -> Result<> { return Fail(Errorf("disk full")); });
  src->WantSave();
  // The consumer's error must come out of the read with its message unchanged, not merely as some
  // failure.
  EXPECT_EQ(ERROR_MESSAGE(src->ReadByte()), "disk full");
}

TEST_P(SeekSourceTest, BadCheckpointsAreRefused) {
  auto src = Make(kContent);
  // One past the size is the first offset refused. The size itself is a valid place to resume, as
  // the last case shows.
  SourceCheckpoint past{.offset = static_cast<std::int64_t>(kContent.size()) + 1, .state = {}};
  EXPECT_THAT(ERROR_MESSAGE(src->Resume(&past)), HasSubstr("outside"));
  SourceCheckpoint negative{.offset = -1, .state = {}};
  EXPECT_THAT(ERROR_MESSAGE(src->Resume(&negative)), HasSubstr("outside"));
  // Offset 10 is in range, so only the state these sources do not know can cause the refusal.
  SourceCheckpoint foreign{.offset = 10, .state = "brotli state"};
  EXPECT_THAT(ERROR_MESSAGE(src->Resume(&foreign)), HasSubstr("state"));
  SourceCheckpoint end{.offset = static_cast<std::int64_t>(kContent.size()), .state = {}};
  ASSERT_OK(src->Resume(&end));
  EXPECT_TRUE(src->ReadByte().error().Is(ErrorKind::kEndOfStream));
}

TEST_P(SeekSourceTest, SectionsCountFromTheirStartAndOutliveTheSource) {
  auto src = Make(kContent);
  ASSERT_OK(Discard(*src, 12345));
  // The range 65530 to 135530 starts six bytes before a 64 KiB boundary and crosses two of them,
  // at 65536 and 131072.
  auto section = src->Section(65530, 70000);
  ASSERT_OK(section);
  auto& sec = *section;
  EXPECT_EQ(sec->Size(), 70000);
  EXPECT_EQ(sec->Tell(), 0);
  EXPECT_EQ(src->Tell(), 12345) << "taking a section moved the source";

  // Offsets of nested sections add up: 65530 + 10 puts the first byte at 65540 of the content.
  auto inner = sec->Section(10, 20);
  ASSERT_OK(inner);
  // Both sections are read only after the source is gone, so they must keep alive whatever they
  // read from.
  src.reset();
  EXPECT_EQ(ReadAll(*sec, 3), kContent.substr(65530, 70000));
  EXPECT_EQ(ReadAll(**inner, 1), kContent.substr(65540, 20));

  // Checkpoint offsets in a section count from its start, so 69990 of 70000 leaves 10 bytes.
  SourceCheckpoint cp{.offset = 69990, .state = {}};
  ASSERT_OK(sec->Resume(&cp));
  EXPECT_EQ(ReadAll(*sec, 100), kContent.substr(65530 + 69990, 10));
}

TEST_P(SeekSourceTest, SectionsOutsideTheSourceAreRefused) {
  auto src = Make(kContent);
  auto size = static_cast<std::int64_t>(kContent.size());
  // The last pair starts inside but ends one byte past the size, so start and length must be
  // checked together.
  for (auto [start, length] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {-1, 10}, {0, size + 1}, {size, 1}, {10, -1}, {size - 5, 6}}) {
    SCOPED_TRACE(fmt::format("{}+{}", start, length));
    EXPECT_THAT(ERROR_MESSAGE(src->Section(start, length)), HasSubstr("outside"));
  }
  // An empty section at the very end is valid and is at its end from the start.
  auto tail = src->Section(size, 0);
  ASSERT_OK(tail);
  EXPECT_TRUE((*tail)->ReadByte().error().Is(ErrorKind::kEndOfStream));
}

TEST_P(SeekSourceTest, ReadFullAndDiscardTellAnEndInsideFromAnEndBefore) {
  auto src = Make("abcdef");
  std::byte four[4];
  ASSERT_OK(ReadFull(*src, four));
  // Only "ef" is left for four bytes, so the end falls inside the request. The next call gets
  // nothing at all and reports a plain end of stream.
  auto r = ReadFull(*src, four);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(ErrorKind::kUnexpectedEnd));
  r = ReadFull(*src, four);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().RootKind(), ErrorKind::kEndOfStream);

  ASSERT_OK(src->Resume(nullptr));
  auto d = Discard(*src, 7);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().Is(ErrorKind::kUnexpectedEnd));
}

INSTANTIATE_TEST_SUITE_P(
    Sources, SeekSourceTest,
    ::testing::Values(Kind{"Memory",
                           [](const std::string& content, const ::orvane::testing::TempDir&) {
                             return NewMemorySource(content);
                           }},
                      Kind{"File",
                           [](const std::string& content, const ::orvane::testing::TempDir& dir) {
                             // Each source gets its own file name, so a second source in one test
                             // does not overwrite the file the first still has open.
                             static int counter = 0;
                             auto path = dir / fmt::format("file{}", counter++);
                             ::orvane::testing::WriteFile(path, content);
                             auto src = OpenFile(path);
                             EXPECT_TRUE(src.has_value());
                             return std::move(*src);
                           }}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(FileSourceTest, MissingFileIsNotFound) {
  ::orvane::testing::TempDir dir;
  auto src = OpenFile(dir / "missing");
  ASSERT_FALSE(src.has_value());
  EXPECT_TRUE(src.error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(src.error().Message(), HasSubstr("missing"));
  EXPECT_TRUE(OpenFileReaderAt(dir / "missing").error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(ERROR_MESSAGE(OpenFile(dir.path())), HasSubstr("directory"));
}

TEST(FileSourceTest, FileThatShrankIsAnErrorNotAnEnd) {
  // Reads smaller than the buffer go through it; larger ones skip it.
  for (std::size_t read_size : {std::size_t{4096}, std::size_t{128 * 1024}}) {
    SCOPED_TRACE(read_size);
    ::orvane::testing::TempDir dir;
    ::orvane::testing::WriteFile(dir / "f", kContent);
    auto src = OpenFile(dir / "f");
    ASSERT_OK(src);
    // The file is cut after it was opened, with its former size well past the new end.
    std::filesystem::resize_file(dir / "f", 1000);
    std::vector<std::byte> buf(read_size);
    ASSERT_OK((*src)->Read(std::span(buf).first(10)));
    // Starting at offset 10, both sizes reach past byte 1000. ReadFull turns any end after some
    // bytes into kUnexpectedEnd, so it is the message check that proves the source noticed the
    // cut.
    auto r = ReadFull(**src, buf);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::kUnexpectedEnd));
    EXPECT_THAT(r.error().Message(), HasSubstr("file ended at 1000"));
  }
}

struct ReaderKind {
  std::string name;
  bool file;
};

class ReaderAtTest : public ::testing::TestWithParam<ReaderKind> {
 protected:
  // Makes one reader per test: the file name is fixed, and a second call would rewrite the first
  // reader's file.
  std::unique_ptr<ReaderAt> Make(const std::string& content) {
    if (!GetParam().file) return NewMemoryReaderAt(content);
    ::orvane::testing::WriteFile(dir_ / "f", content);
    auto r = OpenFileReaderAt(dir_ / "f");
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
  ::orvane::testing::TempDir dir_;
};

TEST_P(ReaderAtTest, ReadsAtOffsetsFromSeveralThreads) {
  auto reader = Make(kContent);
  ASSERT_EQ(reader->Size(), static_cast<std::int64_t>(kContent.size()));
  std::vector<std::thread> threads;
  // Threads only count mismatches, and the check is made once after the joins. The counter is
  // atomic because all four threads may raise it.
  std::atomic<int> mismatches = 0;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::byte> buf(5000);
      for (std::size_t i = 0; i < 200; ++i) {
        // The steps scatter the threads over the content: with t = 1 and i = 0 the offset is
        // 104729 and the length 2. Each thread has its own buffer, and only the reader is shared.
        std::size_t off = (i * 7919 + t * 104729) % kContent.size();
        std::size_t len = 1 + (i * 31 + t) % buf.size();
        auto n = reader->ReadAt(std::span(buf).first(len), static_cast<std::int64_t>(off));
        // Close to the end the read has to be short by exactly the bytes that do not exist.
        std::size_t expect = std::min(len, kContent.size() - off);
        if (!n || *n != expect ||
            std::string_view(reinterpret_cast<const char*>(buf.data()), *n) !=
                std::string_view(kContent).substr(off, expect)) {
          ++mismatches;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

TEST_P(ReaderAtTest, EndOfFile) {
  auto reader = Make("0123456789");
  std::byte buf[8];
  // Asking for 8 bytes at offset 6 of 10 gives the 4 that exist without an error. Only a read that
  // starts at the end reports end of stream.
  auto n = reader->ReadAt(buf, 6);
  ASSERT_OK(n);
  EXPECT_EQ(*n, 4u);
  EXPECT_EQ(static_cast<char>(buf[0]), '6');
  EXPECT_TRUE(reader->ReadAt(buf, 10).error().Is(ErrorKind::kEndOfStream));
  EXPECT_THAT(ERROR_MESSAGE(reader->ReadAt(buf, -1)), HasSubstr("negative"));
}

INSTANTIATE_TEST_SUITE_P(Readers, ReaderAtTest,
                         ::testing::Values(ReaderKind{"Memory", false}, ReaderKind{"File", true}),
                         [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace orvane::source
