/*
 * Checks folder validation against a signature taken while the folder was intact. Most tests
 * follow one path: build the sample, record its signature, damage something, run
 * ValidatorContext::Validate, then read the wounds file back as short text lines. Others run it in
 * fail-fast mode or with message and progress callbacks, where the outcome is an error, a log or a
 * running total instead of a file. The last fixture drives the checking writer directly through a
 * wound queue and so also sees the CLOSED entries for correct blocks, which do not show up in the
 * wounds files.
 */
#include "patchengine/validation/validator.h"

#include <sys/stat.h>

#include "patchengine/pools/null_pool.h"
#include "patchengine/signature/test_folders.h"
#include "patchengine/wire/wire.h"
#include "source/file.h"
#include "support/test_support.h"

namespace orvane::patchengine::validation {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using wounds::ErrHasWound;
using wounds::FileWound;
using wounds::WoundQueue;

// Only the two file kinds have a byte range, so links and folders are shown by index alone. For
// example, FILE 0 65536-131072 is the second block of file 0, with the end not included.
std::string Text(const Wound& w) {
  // Indexed by the enum's numeric value, so the order of the names must follow the numbering of
  // the wound kinds.
  static const char* kinds[] = {"FILE", "SYMLINK", "DIR", "CLOSED"};
  if (w.kind() == FILE || w.kind() == CLOSED_FILE) {
    return fmt::format("{} {} {}-{}", kinds[w.kind()], w.index(), w.start(), w.end());
  }
  return fmt::format("{} {}", kinds[w.kind()], w.index());
}

// The wounds a writer saved, or nothing when it made no file.
std::vector<std::string> ReadWounds(const fs::path& path) {
  std::vector<std::string> out;
  // A missing file is a valid result, because validation creates none when it finds no wounds.
  if (!fs::exists(path)) return out;
  auto src = source::OpenFile(path);
  EXPECT_TRUE(src.has_value());
  wire::ReadContext ctx(**src);
  EXPECT_OK(ctx.ExpectMagic(wire::kWoundsMagic));
  WoundsHeader header;
  EXPECT_OK(ctx.ReadMessage(header));
  Container c;
  // The container is not used, but its frame lies before the wounds and has to be read to get to
  // them.
  EXPECT_OK(ctx.ReadMessage(c));
  Wound w;
  while (ctx.ReadMessage(w)) out.push_back(Text(w));
  return out;
}

class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::MakeFolder(build_, testing::SampleBuild());
    // Taken before a test does its damage, so sig_ describes the intact folder throughout.
    sig_ = testing::SignatureOf(build_);
  }

  // Validates `build_` with a wounds file and returns the wounds.
  std::vector<std::string> WoundsOf(Result<>* result = nullptr) {
    // With a wounds path set, damage is reported in the file and the call itself still succeeds,
    // which is why the result is expected to be OK unless the caller asks for it.
    ValidatorContext ctx;
    ctx.WoundsPath = (dir_ / "wounds").string();
    // Clears the file of an earlier call. An intact folder writes none, so a leftover would be
    // read as this run's wounds.
    fs::remove(ctx.WoundsPath);
    auto r = ctx.Validate({}, build_, sig_);
    if (result != nullptr) {
      *result = r;
    } else {
      EXPECT_OK(r);
    }
    return ReadWounds(ctx.WoundsPath);
  }

  void Write(const std::string& rel, std::string_view content) {
    orvane::testing::WriteFile(build_ / rel, content);
  }
  std::string Content(const std::string& rel) { return orvane::testing::ReadFile(build_ / rel); }

  // Must stay ahead of build_, whose initializer uses it; members are initialized in the order
  // they are declared.
  orvane::testing::TempDir dir_;
  fs::path build_ = dir_ / "build";
  signature::SignatureInfo sig_;
};

// File indices of the sample: 0 bin/app (200 KiB), 1 bin/empty.cfg, 2 a.bin (65535),
// 3 b.bin (65536), 4 c.bin (65537), 5 data/one, 6 readme.txt. Dirs: 0 bin, 1 data,
// 2 data/levels. Links: 0 app, 1 data/current.
TEST_F(ValidatorTest, IntactFolderHasNoWounds) {
  EXPECT_THAT(WoundsOf(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir_ / "wounds"));
}

TEST_F(ValidatorTest, DamageFoundWhereItIs) {
  struct Case {
    const char* name;
    // Run on a freshly made build folder, just before validation.
    std::function<void()> damage;
    std::vector<std::string> wounds;
  };
  // Read while the folder is intact; the cases capture it by reference and derive their damaged
  // versions from it.
  std::string app = Content("bin/app");
  // A short file gives two overlapping wounds, the missing bytes and the block they belong to:
  // 204700-204800 and 196608-204800. Cut at 131072 there is no partial block, so one wound covers
  // the rest. Extra bytes are charged to the last listed block even when its content is right, as
  // with b.bin, and an empty file has the range 0-0.
  std::vector<Case> cases = {
      {"damaged second block",
       [&] {
         std::string s = app;
         s[70000] ^= 1;
         Write("bin/app", s);
       },
       {"FILE 0 65536-131072"}},
      {"file 100 bytes short", [&] { Write("bin/app", app.substr(0, app.size() - 100)); },
       {"FILE 0 204700-204800", "FILE 0 196608-204800"}},
      {"file cut at a block boundary", [&] { Write("bin/app", app.substr(0, 131072)); },
       {"FILE 0 131072-204800"}},
      {"file longer than listed", [&] { Write("data/one", "xy"); }, {"FILE 5 0-1"}},
      {"block-aligned file longer than listed",
       [&] { Write("data/levels/b.bin", Content("data/levels/b.bin") + "!"); },
       {"FILE 3 0-65536"}},
      {"empty file with content", [&] { Write("bin/empty.cfg", "abc"); }, {"FILE 1 0-0"}},
      {"missing file", [&] { fs::remove(build_ / "readme.txt"); }, {"FILE 6 0-6"}},
      {"missing directory", [&] { fs::remove_all(build_ / "data/levels"); },
       {"DIR 2", "FILE 2 0-65535", "FILE 3 0-65536", "FILE 4 0-65537"}},
      {"directory where a file belongs",
       [&] {
         fs::remove(build_ / "readme.txt");
         fs::create_directory(build_ / "readme.txt");
       },
       {"FILE 6 0-6"}},
      {"symlink where a file belongs",
       [&] {
         fs::remove(build_ / "data/one");
         // The link leads to an existing file, so a check that followed it would find something to
         // read. The entry's own type has to decide.
         fs::create_symlink("../readme.txt", build_ / "data/one");
       },
       {"FILE 5 0-1"}},
      {"file where a directory belongs",
       [&] {
         fs::remove_all(build_ / "bin");
         // A wrong folder costs its files as well. The link app now points to nothing but gets no
         // wound, since its target text is unchanged.
         Write("bin", "not a folder");
       },
       {"DIR 0", "FILE 0 0-204800", "FILE 1 0-0"}},
      {"pipe where a file belongs",
       [&] {
         fs::remove(build_ / "readme.txt");
         // A plain open of a pipe for reading waits for a writer, so the type has to be known
         // before the content is read or this case would hang.
         ASSERT_EQ(::mkfifo((build_ / "readme.txt").c_str(), 0644), 0);
       },
       {"FILE 6 0-6"}},
      {"wrong link target",
       [&] {
         fs::remove(build_ / "app");
         // Neither the old nor the new target is looked up; the stored target text alone differs
         // from the signature.
         fs::create_symlink("bin/other", build_ / "app");
       },
       {"SYMLINK 0"}},
      {"file where a link belongs",
       [&] {
         fs::remove(build_ / "app");
         Write("app", "x");
       },
       {"SYMLINK 0"}},
      {"directory where a link belongs",
       [&] {
         // Removes the link itself and leaves data/levels in place, so no other wound is expected.
         fs::remove(build_ / "data/current");
         fs::create_directory(build_ / "data/current");
       },
       {"SYMLINK 1"}},
      {"missing link", [&] { fs::remove(build_ / "data/current"); }, {"SYMLINK 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an intact folder again, so damage does not carry over from one case to the next.
    fs::remove_all(build_);
    testing::MakeFolder(build_, testing::SampleBuild());
    c.damage();
    // Compared without order, because folders, links and files are looked at separately; the order
    // among files has its own test below.
    EXPECT_THAT(WoundsOf(), UnorderedElementsAreArray(c.wounds));
  }
}

// Small files are read into one buffer and checked together once it is full; a file
// that turns out odd (short, long, missing, not a file) or too large to hold is
// checked on its own after them. Wounds still come in the files' order.
TEST_F(ValidatorTest, WoundsKeepTheFilesOrderWhenSmallFilesAreCheckedTogether) {
  const std::size_t sizes[] = {3000, 65536, 100000, 0, 70000, 1, 300000};
  std::vector<testing::Entry> entries;
  std::vector<std::string> contents;
  for (int i = 0; i < 60; ++i) {
    // The sizes repeat every seven files, so file 9 has 100000 bytes and file 20 has 300000. File
    // 30 breaks the pattern with 1.5 MiB, to be too large for the shared buffer.
    const std::size_t size = i == 30 ? 1536 * 1024 : sizes[i % std::size(sizes)];
    contents.push_back(testing::Pattern(size, static_cast<unsigned>(i)));
    entries.push_back(testing::FileEntry(fmt::format("f{:03}", i), contents.back()));
  }
  orvane::testing::TempDir other;
  testing::MakeFolder(other.path(), entries);
  auto sig = testing::SignatureOf(other.path());
  auto write = [&](int i, std::string_view content) {
    orvane::testing::WriteFile(other / fmt::format("f{:03}", i), content);
  };
  // Works on a copy and leaves contents intact. One changed bit is enough to spoil the hash of its
  // block.
  auto flipped = [&](int i, std::size_t at) {
    std::string s = contents[static_cast<std::size_t>(i)];
    s[at] ^= 1;
    return s;
  };
  write(2, flipped(2, 70000));                          // held, second block
  fs::remove(other / "f008");                           // missing
  write(9, contents[9].substr(0, 99000));               // read short
  write(11, contents[11] + "!");                        // a byte too long
  write(17, "abc");                                     // empty file with content
  write(20, flipped(20, 0));                            // held, after a flush
  fs::remove(other / "f023");
  fs::create_directory(other / "f023");                 // not a file
  write(27, flipped(27, 299999));                       // held, last byte
  write(30, flipped(30, 1024 * 1024 + 5));              // too large to hold
  write(58, flipped(58, 1));                            // held until the end
  ValidatorContext ctx;
  ctx.WoundsPath = (dir_ / "w").string();
  ASSERT_OK(ctx.Validate({}, other.path(), sig));
  // ElementsAre fixes the order. File 9 lost its last 1000 bytes, so the gap 99000-100000 comes
  // before its block 65536-100000. File 27 was changed at its last byte, 299999, which lies in the
  // block from 262144. In file 30, offset 1048581 falls into block 16, which starts at 1048576.
  EXPECT_THAT(ReadWounds(dir_ / "w"),
              ElementsAre("FILE 2 65536-100000", "FILE 8 0-65536", "FILE 9 99000-100000",
                          "FILE 9 65536-100000", "FILE 11 65536-70000", "FILE 17 0-0",
                          "FILE 20 0-65536", "FILE 23 0-100000", "FILE 27 262144-300000",
                          "FILE 30 1048576-1114112", "FILE 58 0-65536"));
}

TEST_F(ValidatorTest, WoundsFileOfOneDamagedBlock) {
  std::string s = Content("data/levels/c.bin");
  // Offset 5 lies in the first of the file's two blocks, so the one-byte second block must not be
  // reported.
  s[5] ^= 0x40;
  Write("data/levels/c.bin", s);
  EXPECT_THAT(WoundsOf(), ElementsAre("FILE 4 0-65536"));
  std::string bytes = orvane::testing::ReadFile(dir_ / "wounds");
  std::string container = sig_.Container.SerializeAsString();
  ASSERT_GT(bytes.size(), 8 + container.size());
  // Four bytes of magic, then a zero length: the header has no fields set and takes up a single
  // byte. The explicit count of 5 is needed because the literal contains a zero byte.
  EXPECT_EQ(bytes.substr(0, 5), std::string("\x03\x5F\xEF\x0F\x00", 5));
  // Then the container's frame (a two-byte length here) and one wound frame.
  EXPECT_EQ(bytes.substr(7, container.size()), container);
  // Seven bytes come before the container: 4 of magic, 1 for the header and 2 for the length. The
  // wound follows with a one-byte length, and equality shows that nothing else was written.
  EXPECT_EQ(bytes.size(), 7 + container.size() + 1 + FileWound(4, 0, 65536).ByteSizeLong());
}

TEST_F(ValidatorTest, FailFastStopsAtTheFirstWound) {
  fs::remove(build_ / "readme.txt");
  // A folder in the file's place gives a wound of the full 6 bytes from offset 0, which is what
  // the error text reports.
  fs::create_directory(build_ / "readme.txt");
  std::vector<std::string> messages;
  ValidatorContext ctx;
  ctx.FailFast = true;
  ctx.Consumer.OnMessage = [&](std::string_view, std::string_view m) {
    messages.emplace_back(m);
  };
  auto r = ctx.Validate({}, build_, sig_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "~6 B wound 0 B into readme.txt");
  // The wound travels inside the error as a typed value, so callers can get the file index without
  // parsing the message.
  const auto* hurt = r.error().Find<ErrHasWound>();
  ASSERT_NE(hurt, nullptr);
  EXPECT_EQ(hurt->GetWound().index(), 6);
  EXPECT_THAT(messages, ::testing::Contains("(readme.txt) expected file but found dir"));
  EXPECT_TRUE(ctx.WoundsConsumer->HasWounds());

  // An intact folder passes.
  fs::remove(build_ / "readme.txt");
  // The same 6 bytes the signature was taken from; other content would count as a wound again.
  Write("readme.txt", "hello\n");
  // A new context, since the first one still holds the consumer with its recorded wound.
  ValidatorContext again;
  again.FailFast = true;
  EXPECT_OK(again.Validate({}, build_, sig_));
  EXPECT_FALSE(again.WoundsConsumer->HasWounds());
}

TEST_F(ValidatorTest, FailFastReportsTheFirstOfManyWounds) {
  std::vector<testing::Entry> entries;
  for (int i = 0; i < 100; ++i) entries.push_back(testing::FileEntry(fmt::format("f{:03}", i), "x"));
  orvane::testing::TempDir other;
  testing::MakeFolder(other.path(), entries);
  auto sig = testing::SignatureOf(other.path());
  for (int i = 0; i < 100; ++i) orvane::testing::WriteFile(other / fmt::format("f{:03}", i), "y");
  ValidatorContext ctx;
  ctx.FailFast = true;
  // All 100 files are wrong, and the error must name the first in file order, not whichever check
  // happened to finish first.
  EXPECT_EQ(ERROR_MESSAGE(ctx.Validate({}, other.path(), sig)), "~1 B wound 0 B into f000");
  // One wound of one byte was counted; the other 99 files add nothing to the total.
  EXPECT_EQ(ctx.WoundsConsumer->TotalCorrupted(), 1);
}

TEST_F(ValidatorTest, FailFastExcludesTheOtherModesBeforeTouchingTheFolder) {
  // This path does not exist, and the last check requires that it still does not: the options are
  // refused before the folder is looked at or created.
  fs::path nowhere = dir_ / "not-yet";
  ValidatorContext a;
  a.FailFast = true;
  a.WoundsPath = (dir_ / "w").string();
  EXPECT_EQ(ERROR_MESSAGE(a.Validate({}, nowhere, sig_)),
            "ValidatorContext: FailFast is not compatible with WoundsPath");
  ValidatorContext b;
  b.FailFast = true;
  b.HealPath = "archive,/some/where.zip";
  EXPECT_EQ(ERROR_MESSAGE(b.Validate({}, nowhere, sig_)),
            "ValidatorContext: FailFast is not compatible with HealPath");
  EXPECT_FALSE(fs::exists(nowhere));
}

TEST_F(ValidatorTest, PrinterLogsRealWoundsAndProgressReachesTheEnd) {
  fs::remove_all(build_ / "data/levels");
  std::vector<std::string> debug;
  std::vector<double> fractions;
  // The callbacks may come from different threads, so both vectors are filled under one lock.
  std::mutex mu;
  ValidatorContext ctx;
  ctx.Consumer.OnMessage = [&](std::string_view level, std::string_view m) {
    std::lock_guard lock(mu);
    if (level == "debug") debug.emplace_back(m);
  };
  ctx.Consumer.OnProgress = [&](double f) {
    std::lock_guard lock(mu);
    fractions.push_back(f);
  };
  // Neither FailFast nor a wounds path is set, so damage is logged and counted while the call
  // succeeds.
  ASSERT_OK(ctx.Validate({}, build_, sig_));
  // A superset, since other debug messages may appear. Sizes are rounded to two decimals, so 65535
  // bytes also read as 64.00 KiB.
  EXPECT_THAT(debug, ::testing::IsSupersetOf({"directory wound (data/levels should exist)",
                                              "~64.00 KiB wound 0 B into data/levels/a.bin",
                                              "~64.00 KiB wound 0 B into data/levels/b.bin"}));
  ASSERT_FALSE(fractions.empty());
  EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
  // Missing files count towards progress too; otherwise the fraction would stop short of 1.
  EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
  // Missing files count with their full listed size, and the folder's own wound adds no bytes.
  EXPECT_EQ(ctx.WoundsConsumer->TotalCorrupted(), 65535 + 65536 + 65537);
}

TEST_F(ValidatorTest, EmptyTargetReportsEveryEntry) {
  orvane::testing::TempDir empty;
  ValidatorContext ctx;
  ctx.WoundsPath = (dir_ / "w").string();
  // Even a folder with nothing in it is a completed validation, so the result is OK and the wounds
  // carry the news.
  ASSERT_OK(ctx.Validate({}, empty.path(), sig_));
  EXPECT_THAT(ReadWounds(dir_ / "w"),
              UnorderedElementsAreArray(std::vector<std::string>{
                  "DIR 0", "DIR 1", "DIR 2", "SYMLINK 0", "SYMLINK 1", "FILE 0 0-204800",
                  "FILE 1 0-0", "FILE 2 0-65535", "FILE 3 0-65536", "FILE 4 0-65537",
                  "FILE 5 0-1", "FILE 6 0-6"}));
}

TEST_F(ValidatorTest, CancelledValidationIsNotASuccess) {
  std::stop_source stop;
  // Requested before the call. The folder is intact, so stopping early without an error would look
  // exactly like a pass.
  stop.request_stop();
  ValidatorContext ctx;
  auto r = ctx.Validate(stop.get_token(), build_, sig_);
  EXPECT_EQ(ERROR_MESSAGE(r), "cancelled");
  EXPECT_TRUE(r.error().Is(ErrorKind::kCancelled));
}

TEST_F(ValidatorTest, ShortSignatureFailsAtTheFirstFile) {
  // Drops the record of readme.txt, the last file. The sample needs 11 in total: 4 for bin/app, 2
  // for c.bin and 1 for each of the other five, the empty file included.
  sig_.Hashes.pop_back();
  ValidatorContext ctx;
  EXPECT_EQ(ERROR_MESSAGE(ctx.Validate({}, build_, sig_)),
            "expected to have 11 hashes in signature, had 10");
}

// The checking writer on its own: one wound per block, in order.
class CheckingWriterTest : public ::testing::Test {
 protected:
  std::vector<std::string> Check(const std::string& expected, const std::string& actual,
                                 bool overlong = false) {
    orvane::testing::TempDir dir;
    testing::MakeFolder(dir.path(), {testing::FileEntry("f", expected)});
    auto sig = testing::SignatureOf(dir.path());
    pools::NullPool discard(sig.Container);
    // Nothing is taken out until the writer has closed, because writing and reading the queue
    // happen on the same thread.
    WoundQueue q(100000);
    ValidatingPool pool(discard, sig, q, kMaxWoundSize, {});
    std::vector<std::string> out;
    auto w = pool.GetCheckingWriter(0);
    EXPECT_TRUE(w.has_value());
    if (!w) return out;
    // Odd-sized writes cross block boundaries.
    for (std::size_t at = 0; at < actual.size(); at += 10007) {
      auto piece = std::string_view(actual).substr(at, 10007);
      EXPECT_OK((*w)->Write(std::as_bytes(std::span(piece.data(), piece.size()))));
    }
    // Has to come before Close, which settles the last block; the mark turns that block into a
    // wound even when its bytes are right.
    if (overlong) (*w)->MarkOverlong();
    EXPECT_OK((*w)->Close());
    // Closing the queue lets the loop below end once the remaining wounds have been taken out.
    q.Close();
    while (auto wound = q.Pop()) out.push_back(Text(*wound));
    return out;
  }
};

TEST_F(CheckingWriterTest, OneWoundPerBlock) {
  std::string good = testing::Pattern(200 * 1024, 9);
  std::string bad = good;
  // Offset 65539 is in the second block, so the blocks on both sides must still be reported as
  // correct.
  bad[65536 + 3] ^= 1;
  EXPECT_THAT(Check(good, bad), ElementsAre("CLOSED 0 0-65536", "FILE 0 65536-131072",
                                            "CLOSED 0 131072-196608", "CLOSED 0 196608-204800"));
  EXPECT_THAT(Check(good, good), ElementsAre("CLOSED 0 0-65536", "CLOSED 0 65536-131072",
                                             "CLOSED 0 131072-196608", "CLOSED 0 196608-204800"));
  EXPECT_THAT(Check(good, good, true),
              ElementsAre("CLOSED 0 0-65536", "CLOSED 0 65536-131072", "CLOSED 0 131072-196608",
                          "FILE 0 196608-204800"));
}

TEST_F(CheckingWriterTest, WrongRunsAreMergedUpToFourMebibytes) {
  // Two seeds give different content throughout, so all 160 blocks are wrong. They merge into runs
  // of 64 blocks, which is 4194304 bytes, and the last run holds the remaining 32. Correct blocks,
  // as the test above shows, stay separate.
  std::string good = testing::Pattern(10 << 20, 10);
  std::string bad = testing::Pattern(10 << 20, 11);
  EXPECT_THAT(Check(good, bad),
              ElementsAre("FILE 0 0-4194304", "FILE 0 4194304-8388608", "FILE 0 8388608-10485760"));
}

}  // namespace
}  // namespace orvane::patchengine::validation
