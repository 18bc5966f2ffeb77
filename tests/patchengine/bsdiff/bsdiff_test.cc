/*
 * Checks how bsdiff controls turn an old file into a new one, from single byte sums up to whole
 * patches applied to folders. A control adds a run of bytes to the old file at the current offset,
 * then writes literal bytes, then moves the offset. The tests follow these steps through the patch
 * context and probe the adder, the control decoder and the chunk cache on their own. An old file
 * in memory counts its reads, which shows whether the cache really held a chunk. The last group
 * builds patches and compares the written files or the exact error messages.
 */
#include <cstring>
#include <filesystem>

#include "patchengine/bsdiff/adder.h"
#include "patchengine/bsdiff/context.h"
#include "patchengine/bsdiff/lru_file.h"
#include "patchengine/patcher/patch_builder.h"
#include "patchengine/patcher/patcher.h"
#include "source/memory.h"
#include "source/source.h"
#include "support/test_support.h"

namespace orvane::patchengine::bsdiff {
namespace {

namespace fs = std::filesystem;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::testing::HasSubstr;
using namespace ::orvane::patchengine::testing;

// An old file in memory that counts the reads made of each 32 KiB chunk.
class MemoryFile final : public ReadSeeker {
 public:
  explicit MemoryFile(std::string data) : data_(std::move(data)) {}

  // An empty buffer gives 0 even at the end, while a non-empty read there fails with end of
  // stream. Near the end the read is short: with 5 bytes of data and the position at 3, a request
  // for 8 returns 2.
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (buf.empty()) return 0;
    if (pos_ >= static_cast<std::int64_t>(data_.size())) return Fail(source::EndOfStream());
    // Counts only the chunk that holds the first byte, so a read across a border would appear
    // once, under its starting chunk.
    ++reads[pos_ / kChunkSize];
    auto n = std::min(buf.size(), data_.size() - static_cast<std::size_t>(pos_));
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += static_cast<std::int64_t>(n);
    return n;
  }
  // Positions before 0 are refused and leave the position as it was. Positions past the end are
  // accepted, and the next non-empty read there reports the end of the stream.
  Result<std::int64_t> Seek(std::int64_t offset, Whence whence) override {
    std::int64_t base = whence == Whence::kStart     ? 0
                        : whence == Whence::kCurrent ? pos_
                                                     : static_cast<std::int64_t>(data_.size());
    if (base + offset < 0) return Fail(Errorf("seek before start"));
    pos_ = base + offset;
    return pos_;
  }

  std::map<std::int64_t, int> reads;  // chunk → reads

 private:
  std::string data_;
  std::int64_t pos_ = 0;
};

// Going through unsigned char keeps bytes from 80 up from printing as negative numbers. The space
// after the last byte is dropped, so 01 and FF give "01 FF".
std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// A linear congruential generator with a fixed seed: each run gets the same data, and a shorter
// pattern is a prefix of a longer one. The 32-bit state wraps by unsigned arithmetic, and bits 16
// to 23 are used because the low bits repeat with short periods.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  std::uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// Adding 01 01 at offset 0 gives 00+01 and 01+01, so 01 02, and the offset advances by the run's
// length to 2. The literal FF is written without moving the offset; the seek of 1 then takes it to
// 3.
TEST(ControlTest, AddsCopiesAndSeeksAsInTheWorkedExample) {
  // The explicit length keeps the leading NUL, at which the string would otherwise end.
  MemoryFile old(std::string("\x00\x01\x02\x03", 4));
  StringWriter out;
  PatchContext ctx;
  auto ipc = ctx.NewIndividualPatchContext(old, 0, out);
  ASSERT_OK(ipc);

  ASSERT_OK((*ipc)->Apply(Ctl("\x01\x01", "", 0)));
  EXPECT_EQ(Hex(out.data), "01 02");
  EXPECT_EQ((*ipc)->OldOffset, 2);
  ASSERT_OK((*ipc)->Apply(Ctl("", "\xFF", 1)));
  EXPECT_EQ(Hex(out.data), "01 02 FF");
  EXPECT_EQ((*ipc)->OldOffset, 3);
}

// Sums keep their low 8 bits, with no carry into the next byte: 02+FF is 101 in hexadecimal and
// gives 01, while FF+01 and 80+80 give 00.
TEST(ControlTest, AddWrapsModulo256) {
  MemoryFile old(std::string("\x02\xFF\x80", 3));
  StringWriter out;
  PatchContext ctx;
  auto ipc = ctx.NewIndividualPatchContext(old, 0, out);
  ASSERT_OK(ipc);
  ASSERT_OK((*ipc)->Apply(Ctl("\xFF\x01\x80", "", 0)));
  EXPECT_EQ(Hex(out.data), "01 00 00");
}

// The offset is checked when a control starts, not when the one before moves it. From 3, a seek of
// -5 leaves -2 and still succeeds; the next control fails although it has nothing to add or copy.
TEST(ControlTest, OutOfRangePositionsFailAtTheNextControl) {
  MemoryFile old("abcd");
  StringWriter out;
  PatchContext ctx;
  auto ipc = ctx.NewIndividualPatchContext(old, 3, out);
  ASSERT_OK(ipc);
  // No run to add, so nothing reads from -2 yet.
  ASSERT_OK((*ipc)->Apply(Ctl("", "xy", -5)));
  EXPECT_EQ((*ipc)->OldOffset, -2);
  EXPECT_EQ(ERROR_MESSAGE((*ipc)->Apply(Ctl("", "", 0))), "invalid seek to -2, must be in [0,4]");

  (*ipc)->OldOffset = 4;  // the very end is a valid position
  ASSERT_OK((*ipc)->Apply(Ctl("", "z", 1)));
  EXPECT_EQ(ERROR_MESSAGE((*ipc)->Apply(Ctl("", "", 0))), "invalid seek to 5, must be in [0,4]");

  // A seek that would overflow is refused as well, not wrapped around.
  (*ipc)->OldOffset = 2;
  // 2 plus the largest int64 does not fit. The message must name that largest value, so the sum
  // has to stop at the limit, where the ordinary range check refuses it.
  ASSERT_OK((*ipc)->Apply(Ctl("", "", std::numeric_limits<std::int64_t>::max())));
  EXPECT_THAT(
      ERROR_MESSAGE((*ipc)->Apply(Ctl("", "", 0))),
      HasSubstr(fmt::format("invalid seek to {}", std::numeric_limits<std::int64_t>::max())));
  EXPECT_EQ(out.data, "xyz");
}

// Offset 65536 equals the file size and passes the range check, so the failure comes from the add,
// which finds 0 of 1 bytes. From 65530 only 65536 - 65530 = 6 of the 10 bytes exist, and a short
// run is an error, not a short result.
TEST(ControlTest, AddPastTheEndOfTheOldFileFails) {
  MemoryFile old(std::string(65536, 'a'));
  StringWriter out;
  PatchContext ctx;
  auto ipc = ctx.NewIndividualPatchContext(old, 65536, out);
  ASSERT_OK(ipc);
  EXPECT_EQ(ERROR_MESSAGE((*ipc)->Apply(Ctl("\x01", "", 0))),
            "bsdiff-add: expected to copy 1 bytes but copied 0");

  (*ipc)->OldOffset = 65530;
  EXPECT_EQ(ERROR_MESSAGE((*ipc)->Apply(Ctl(std::string(10, '\x01'), "", 0))),
            "bsdiff-add: expected to copy 10 bytes but copied 6");
}

// The buffer has room for 8 bytes and the old file holds 5, but the run is 2 long: 10+01 and 20+02
// give 11 22. The end of the run then counts as the end of the stream although old bytes remain.
TEST(AdderReaderTest, DeliversNoMoreThanItsRunAndPassesErrorsThrough) {
  MemoryFile old("\x10\x20\x30\x40\x50");
  AdderReader adder(AsBytes("\x01\x02"), old);
  std::array<std::byte, 8> buf{};
  auto n = adder.Read(buf);
  ASSERT_OK(n);
  EXPECT_EQ(Hex({reinterpret_cast<const char*>(buf.data()), *n}), "11 22");
  EXPECT_TRUE(adder.Read(buf).error().Is(ErrorKind::kEndOfStream));

  // Here the run still has a byte to deliver and the old file has none, so the end of the stream
  // comes from the old file and must reach the caller unchanged.
  MemoryFile empty("");
  AdderReader short_old(AsBytes("\x01"), empty);
  EXPECT_TRUE(short_old.Read(buf).error().Is(ErrorKind::kEndOfStream));
}

TEST(AddBytesTest, AddsModulo256AndFindsTheNonZeroSpanAtAnyLengthAndPlace) {
  const std::string old = Pattern(64);
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string add(n, '\0');
    // The step of 37 makes neighbouring bytes differ and passes 255 at once: k = 1 gives 240 + 37
    // = 277, stored as 21.
    for (std::size_t k = 0; k < n; ++k) add[k] = static_cast<char>(0xF0 + k * 37);
    std::string out(n, '\0');
    AddBytes(reinterpret_cast<std::byte*>(out.data()), AsBytes(old).data(), AsBytes(add).data(), n);
    for (std::size_t k = 0; k < n; ++k) {
      ASSERT_EQ(static_cast<std::uint8_t>(out[k]),
                static_cast<std::uint8_t>(static_cast<std::uint8_t>(old[k]) +
                                          static_cast<std::uint8_t>(add[k])))
          << n << " " << k;
    }

    using Span = std::pair<std::size_t, std::size_t>;
    // With no byte set, the span is empty and placed at the end, (n, n).
    EXPECT_EQ(NonZeroSpan(AsBytes(std::string(n, '\0'))), Span(n, n)) << n;
    for (std::size_t first = 0; first < n; ++first) {
      // The end is one past the last set byte, tried right after the first, midway and at the end
      // of the data. For n = 10 and first = 3 that gives 4, 7 and 10.
      for (std::size_t last : {first + 1, (first + n + 1) / 2, n}) {
        if (last <= first || last > n) continue;
        std::string bytes(n, '\0');
        bytes[first] = 1;
        // When last is first + 1, this overwrites the 1 set just before. Only the top bit is set,
        // so a search that ignored it would lose the end of the span.
        bytes[last - 1] = static_cast<char>(0x80);
        EXPECT_EQ(NonZeroSpan(AsBytes(bytes)), Span(first, last)) << n << " " << first;
      }
    }
  }
}

// A control read where its frame holds it comes out as protobuf itself reads it.
TEST(DecodeControlTest, ReadsWhatProtobufReads) {
  const Control controls[] = {
      Control(),
      Ctl("\x01\x02", "", 0),
      Ctl("", "literal", -70000),
      Ctl(std::string(100000, '\x03'), std::string(70000, 'c'), 1LL << 40),
      [] {
        Control c;
        c.set_eof(true);
        return c;
      }(),
  };
  auto expect_same = [](const ControlView& view, const Control& want) {
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(view.Add.data()), view.Add.size()),
              want.add());
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(view.Copy.data()), view.Copy.size()),
              want.copy());
    EXPECT_EQ(view.Seek, want.seek());
    EXPECT_EQ(view.Eof, want.eof());
  };
  for (const auto& c : controls) {
    SCOPED_TRACE(c.ShortDebugString().substr(0, 60));
    const std::string body = c.SerializeAsString();
    Control spare;
    // The decodes of one control share spare. Each view is compared before the next call, since a
    // later decode could overwrite what an earlier view points into.
    auto view = DecodeControl(AsBytes(body), spare);
    ASSERT_OK(view);
    expect_same(*view, c);
    // Left in the frame, not copied.
    if (!c.add().empty()) {
      EXPECT_GE(view->Add.data(), AsBytes(body).data());
      EXPECT_LE(view->Add.data() + view->Add.size(), AsBytes(body).data() + body.size());
    }

    // A field repeated, as a concatenation of two encodings gives: the last wins.
    const std::string twice = Ctl("\x07", "x", 5).SerializeAsString() + body;
    Control parsed;
    ASSERT_TRUE(parsed.ParseFromString(twice));
    auto repeated = DecodeControl(AsBytes(twice), spare);
    ASSERT_OK(repeated);
    expect_same(*repeated, parsed);

    // A field this version does not know is left to the full parser.
    const std::string later = body + std::string("\x48\x2A", 2);  // field 9 = 42
    auto unknown = DecodeControl(AsBytes(later), spare);
    ASSERT_OK(unknown);
    expect_same(*unknown, c);
  }

  // The encoded length promises 6 bytes and the cut leaves fewer, so decoding has to fail instead
  // of returning a shortened run.
  const std::string broken = Ctl("abcdef", "", 0).SerializeAsString().substr(0, 5);
  Control spare;
  EXPECT_EQ(ERROR_MESSAGE(DecodeControl(AsBytes(broken), spare)),
            "cannot decode orvane.patchengine.Control (5 bytes)");
}

// A view may be shorter than asked for, so callers have to loop. From 10 bytes before the end of
// chunk 0, the four requests yield 4, 6, 32768 and 100 bytes.
TEST(LruFileTest, ViewsStopAtTheEndOfAChunkAndOfTheFile) {
  const std::string data = Pattern(2 * kChunkSize + 100);
  MemoryFile old(data);
  LruFile cache;
  ASSERT_OK(cache.Reset(old));
  ASSERT_OK(cache.Seek(kChunkSize - 10, Whence::kStart));
  std::string got;
  for (std::size_t want :
       {std::size_t{4}, std::size_t{1} << 20, std::size_t{1} << 20, std::size_t{1} << 20}) {
    auto view = cache.ReadView(want);
    ASSERT_OK(view);
    got.append(reinterpret_cast<const char*>(view->data()), view->size());
  }
  // 4 bytes, the rest of the first chunk, the second chunk, the last 100 bytes.
  EXPECT_EQ(got.size(), data.size() - (kChunkSize - 10));
  EXPECT_TRUE(got == data.substr(kChunkSize - 10));
  EXPECT_TRUE(cache.ReadView(1).error().Is(ErrorKind::kEndOfStream));
  ASSERT_OK(cache.Seek(5, Whence::kStart));
  auto one = cache.ReadView(1);
  ASSERT_OK(one);
  EXPECT_EQ(std::to_integer<char>((*one)[0]), data[5]);
  EXPECT_EQ(old.reads[0], 1);  // the first chunk stayed cached
}

TEST(LruFileTest, ReadsSeeksAndEndsLikeAFile) {
  const std::string data = Pattern(3 * kChunkSize + 100);
  MemoryFile old(data);
  LruFile cache;
  ASSERT_OK(cache.Reset(old));
  EXPECT_EQ(cache.Size(), static_cast<std::int64_t>(data.size()));

  // A read across chunk borders, from the middle of one chunk into the last.
  ASSERT_OK(cache.Seek(kChunkSize - 10, Whence::kStart));
  // Covers 10 bytes of chunk 0, all of chunks 1 and 2, and 40 bytes of chunk 3: 10 + 65536 + 40 =
  // 65586. Read joins the pieces itself, unlike ReadView.
  std::string got(2 * kChunkSize + 50, '\0');
  auto n = cache.Read(std::as_writable_bytes(std::span(got)));
  ASSERT_OK(n);
  EXPECT_EQ(*n, got.size());
  EXPECT_EQ(got, data.substr(kChunkSize - 10, got.size()));

  // A request past the end delivers what is left, then the end of the stream.
  ASSERT_OK(cache.Seek(-40, Whence::kEnd));
  std::string tail(100, '\0');
  n = cache.Read(std::as_writable_bytes(std::span(tail)));
  ASSERT_OK(n);
  EXPECT_EQ(*n, 40u);
  EXPECT_EQ(tail.substr(0, 40), data.substr(data.size() - 40));
  EXPECT_TRUE(
      cache.Read(std::as_writable_bytes(std::span(tail))).error().Is(ErrorKind::kEndOfStream));

  auto at = cache.Seek(-5, Whence::kCurrent);
  ASSERT_OK(at);
  EXPECT_EQ(*at, static_cast<std::int64_t>(data.size()) - 5);

  // A refused seek leaves the position at 0.
  EXPECT_EQ(ERROR_MESSAGE(cache.Seek(1, Whence::kEnd)),
            fmt::format("invalid seek to {}, must be in [0,{}]", data.size() + 1, data.size()));
  // Before the refused seek the position was size - 5; getting the first four bytes of the file
  // shows that it did not stay there.
  std::string first(4, '\0');
  ASSERT_OK(cache.Read(std::as_writable_bytes(std::span(first))));
  EXPECT_EQ(first, data.substr(0, 4));
}

TEST(LruFileTest, ReadsEachChunkOnceWhileItStaysCachedAndEvictsTheLeastRecentlyUsed) {
  const std::int64_t chunks = kNumEntries + 1;
  const std::string data = Pattern(static_cast<std::size_t>(chunks * kChunkSize));
  MemoryFile old(data);
  LruFile cache;
  ASSERT_OK(cache.Reset(old));

  std::array<std::byte, 16> buf{};
  // The 16 bytes at offset 3 lie well inside one chunk, so a touch adds exactly one hit or one
  // miss.
  auto touch = [&](std::int64_t chunk) {
    ASSERT_OK(cache.Seek(chunk * kChunkSize + 3, Whence::kStart));
    auto n = cache.Read(buf);
    ASSERT_OK(n);
    EXPECT_EQ(std::memcmp(buf.data(), data.data() + chunk * kChunkSize + 3, buf.size()), 0);
  };

  // Fill the cache with chunks 0..1023, then use chunk 0 again: 1 is now the
  // least recently used.
  for (std::int64_t c = 0; c < static_cast<std::int64_t>(kNumEntries); ++c) touch(c);
  touch(0);
  EXPECT_EQ(cache.Stats().Misses, static_cast<std::int64_t>(kNumEntries));
  EXPECT_EQ(cache.Stats().Hits, 1);

  touch(kNumEntries);  // the 1025th chunk evicts chunk 1
  touch(0);            // still cached
  touch(2);            // still cached
  touch(1);            // read again
  EXPECT_EQ(old.reads[0], 1);
  EXPECT_EQ(old.reads[2], 1);
  EXPECT_EQ(old.reads[1], 2);
  // Hits: chunk 0 right after the fill, then chunks 0 and 2 after the eviction. Misses: the 1024
  // of the fill, the extra chunk, and chunk 1 on its return.
  EXPECT_EQ(cache.Stats().Hits, 3);
  EXPECT_EQ(cache.Stats().Misses, static_cast<std::int64_t>(kNumEntries) + 2);

  // Reset empties the cache and the statistics.
  ASSERT_OK(cache.Reset(old));
  EXPECT_EQ(cache.Stats().Hits, 0);
  EXPECT_EQ(cache.Stats().Misses, 0);
  touch(0);
  EXPECT_EQ(old.reads[0], 2);
}

// BSDIFF entries inside patches, applied to folders.
class BsdiffEntryTest : public ::testing::Test {
 protected:
  fs::path old_dir() const { return dir_ / "old"; }
  fs::path out_dir() const { return dir_ / "out"; }

  // Applies the patch from old to out and keeps the text of each message. messages_ keeps growing
  // over several calls within one test.
  Result<> Apply(const std::string& patch) {
    auto src = source::NewMemorySource(patch);
    progress::Consumer consumer;
    consumer.OnMessage = [this](std::string_view, std::string_view m) {
      messages_.emplace_back(m);
    };
    return patcher::ApplyPatch(*src, old_dir(), out_dir(), consumer);
  }

  TempDir dir_;
  std::vector<std::string> messages_;
};

// The container is made from four zero bytes while the disk holds 00 01 02 03. The expected 01 02
// FF follows from the bytes on disk.
TEST_F(BsdiffEntryTest, AppliesTheWorkedExampleAsAPatchEntry) {
  WriteTree(old_dir(), {{"old.bin", std::string("\x00\x01\x02\x03", 4)}});
  PatchBuilder b(ContainerOf({{"old.bin", std::string(4, '\0')}}),
                 MakeContainer({{.path = "new.bin", .size = 3}}));
  b.Bsdiff(0, 0, {Ctl("\x01\x01", "", 0), Ctl("", "\xFF", 1)});
  ASSERT_OK(Apply(b.Build()));
  EXPECT_EQ(Hex(ReadFile(out_dir() / "new.bin")), "01 02 FF");
  EXPECT_THAT(messages_, ::testing::Contains("→ Patching (BSDiff) (new.bin)"));
}

// Adding 1 turns abc into bcd and leaves the offset at 3; the seek of -5 makes it -2. No later
// control adds or copies from there, so the patch succeeds with its 5 bytes.
TEST_F(BsdiffEntryTest, AnOutOfRangePositionLeftByTheLastControlIsNotAnError) {
  WriteTree(old_dir(), {{"o", "abcd"}});
  PatchBuilder b(ContainerOf({{"o", "abcd"}}), MakeContainer({{.path = "n", .size = 5}}));
  b.Bsdiff(0, 0, {Ctl("\x01\x01\x01", "", 0), Ctl("", "xy", -5)});
  ASSERT_OK(Apply(b.Build()));
  EXPECT_EQ(ReadFile(out_dir() / "n"), "bcdxy");
}

TEST_F(BsdiffEntryTest, TwoEntriesReuseTheCacheWithoutMixingTheirOldFiles) {
  // Both old files are read at the same positions; a cache that kept chunks of
  // the first file would give the second file's entry the first file's bytes.
  const std::string a = Pattern(100000);
  std::string b_old = a;
  // XOR with a non-zero constant changes each byte, so a chunk left over from the first file would
  // show at any position.
  for (auto& c : b_old) c = static_cast<char>(c ^ 0x5A);
  WriteTree(old_dir(), {{"a", a}, {"b", b_old}});
  PatchBuilder b(ContainerOf({{"a", a}, {"b", b_old}}),
                 MakeContainer({{.path = "na", .size = 100000}, {.path = "nb", .size = 100000}}));
  // Adding zeros reproduces the old file, so each output has to equal its own source. 100000 bytes
  // reach into a fourth chunk.
  b.Bsdiff(0, 0, {Ctl(std::string(100000, '\0'), "", 0)});
  b.Bsdiff(1, 1, {Ctl(std::string(100000, '\0'), "", 0)});
  ASSERT_OK(Apply(b.Build()));
  EXPECT_EQ(ReadFile(out_dir() / "na"), a);
  EXPECT_EQ(ReadFile(out_dir() / "nb"), b_old);
}

TEST_F(BsdiffEntryTest, ReportsEntryFailures) {
  WriteTree(old_dir(), {{"o", "abcd"}});
  const Container target = ContainerOf({{"o", "abcd"}});
  struct Case {
    std::string name;
    std::int64_t size;
    std::function<void(PatchBuilder&)> entry;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"wrong size", 12, [](PatchBuilder& b) { b.Bsdiff(0, 0, {Ctl("", "0123456789", 0)}); },
       "corrupted patch: expected 'n' to be 12 B (12 bytes) after patching, but it's 10 B (10 "
       "bytes)"},
      {"grows past its size", 3,
       [](PatchBuilder& b) {
         // The first control alone brings 4 bytes against a declared size of 3.
         b.Bsdiff(0, 0, {Ctl("", "0123", 0), Ctl("", "4", 0)});
       },
       "corrupted patch: 'n' grows past its expected size of 3 B (3 bytes)"},
      {"missing sentinel", 1,
       [](PatchBuilder& b) {
         // Framed by hand, because the builder's Bsdiff call yields a complete series. After the
         // end marker comes a data operation where the sentinel belongs.
         SyncHeader h;
         h.set_type(SyncHeader::BSDIFF);
         b.Frame(h);
         BsdiffHeader bh;
         b.Frame(bh);
         b.Frame(Ctl("", "x", 0));
         Control eof;
         eof.set_eof(true);
         b.Frame(eof);
         b.Frame(Data("y"));
       },
       "corrupt patch: expected sentinel SyncOp after bsdiff series, got DATA"},
      {"old file out of range", 1, [](PatchBuilder& b) { b.Bsdiff(0, 3, {Ctl("", "x", 0)}); },
       "file index 3 out of range (the container has 1 files)"},
      {"seek out of range", 1,
       [](PatchBuilder& b) {
         // The first control leaves the offset at 7 and succeeds; the second is the one refused.
         b.Bsdiff(0, 0, {Ctl("", "", 7), Ctl("", "x", 0)});
       },
       "invalid seek to 7, must be in [0,4]"},
      {"add past the old file", 5,
       [](PatchBuilder& b) { b.Bsdiff(0, 0, {Ctl(std::string(5, '\0'), "", 0)}); },
       "bsdiff-add: expected to copy 5 bytes but copied 4"},
      {"stream ends among the controls", 1,
       [](PatchBuilder& b) {
         // Neither an end marker nor a sentinel follows the control, so the input runs out while
         // another control is expected.
         SyncHeader h;
         h.set_type(SyncHeader::BSDIFF);
         b.Frame(h);
         BsdiffHeader bh;
         b.Frame(bh);
         b.Frame(Ctl("", "x", 0));
       },
       "reading the patch entry of file 0: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatchBuilder b(target, MakeContainer({{.path = "n", .size = c.size}}));
    c.entry(b);
    EXPECT_EQ(ERROR_MESSAGE(Apply(b.Build())), c.message);
    EXPECT_EQ(ReadFile(old_dir() / "o"), "abcd");
  }
}

}  // namespace
}  // namespace orvane::patchengine::bsdiff
