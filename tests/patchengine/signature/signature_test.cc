/*
 * Checks signatures from writing to reading, first on a real sample folder and then on streams
 * built by hand. The fixture tests walk the folder into a container, write its signature, read it
 * back and compare the records with hashes computed afresh from the files. Craft and Files
 * assemble streams frame by frame, so that a test can choose a wrong size, count or header.
 * Validation has two steps: ReadSignature accepts a stream that ends between two block hashes, and
 * ComputeHashInfo then rejects it because the count does not fit the container. The last two tests
 * cut or alter a good signature byte by byte and expect one of these steps, or a comparison, to
 * notice.
 */
#include "patchengine/signature/signature.h"

#include <google/protobuf/util/message_differencer.h>

#include <stop_token>

#include "patchengine/signature/compress.h"
#include "patchengine/signature/test_folders.h"
#include "patchengine/signature/writer.h"
#include "patchengine/wire/wire.h"
#include "platform/fault.h"
#include "source/file.h"
#include "source/memory.h"
#include "support/test_support.h"

namespace orvane::patchengine::signature {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::Entry;
using testing::FileEntry;
using testing::StringWriter;
using ::testing::HasSubstr;

// The span points into the caller's characters without copying them, so the string behind the view
// must outlive the hash call.
std::span<const std::byte> Bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

// The empty first argument is a default stop token, which can never request a stop; the
// cancellation test calls ReadSignature itself for that reason.
Result<SignatureInfo> Read(std::string bytes) {
  auto src = source::NewMemorySource(std::move(bytes));
  return ReadSignature({}, *src);
}

class SignatureRoundTrip : public ::testing::Test {
 protected:
  // Runs before each test, so a test may change the folder without affecting the next one.
  void SetUp() override { testing::MakeFolder(dir_.path(), testing::SampleBuild()); }
  orvane::testing::TempDir dir_;
};

TEST_F(SignatureRoundTrip, WalkDescribesTheFolderInPathOrder) {
  auto c = WalkFolder(dir_.path());
  ASSERT_OK(c);
  std::vector<std::string> dirs, files, links;
  // Modes are printed in octal, so the expected text reads like a chmod argument, 755 rather than
  // 493.
  for (const auto& d : c->dirs()) dirs.push_back(fmt::format("{} {:o}", d.path(), d.mode()));
  for (const auto& f : c->files()) {
    files.push_back(fmt::format("{} {:o} {}", f.path(), f.mode(), f.size()));
  }
  for (const auto& l : c->symlinks()) links.push_back(l.path() + " -> " + l.dest());
  // data/current is a link to levels, yet nothing is listed beneath it: the walk records links and
  // does not follow them, so the three level files appear once.
  EXPECT_THAT(dirs, ::testing::ElementsAre("bin 755", "data 755", "data/levels 755"));
  EXPECT_THAT(files, ::testing::ElementsAre("bin/app 755 204800", "bin/empty.cfg 644 0",
                                            "data/levels/a.bin 644 65535",
                                            "data/levels/b.bin 644 65536",
                                            "data/levels/c.bin 644 65537", "data/one 644 1",
                                            "readme.txt 644 6"));
  EXPECT_THAT(links, ::testing::ElementsAre("app -> bin/app", "data/current -> levels"));
  // The total counts file contents alone, 401415 bytes here; folders and links add nothing.
  EXPECT_EQ(c->size(), 204800 + 65535 + 65536 + 65537 + 1 + 6);
}

TEST_F(SignatureRoundTrip, ReadGivesBackTheContainerAndEveryBlockHash) {
  std::string bytes = testing::SignatureBytes(dir_.path());
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x01\x5F\xEF\x0F", 4));

  auto info = Read(bytes);
  ASSERT_OK(info);
  auto walked = WalkFolder(dir_.path());
  ASSERT_OK(walked);
  EXPECT_TRUE(MessageDifferencer::Equals(info->Container, *walked));

  auto hasher = HashContext::New();
  ASSERT_OK(hasher);
  std::vector<std::string> seen;
  // Runs through the flat hash list across file boundaries, since the records carry no file index
  // and their position is the sole link to a block.
  std::size_t next = 0;
  for (int i = 0; i < walked->files_size(); ++i) {
    const File& f = walked->files(i);
    std::string content = orvane::testing::ReadFile(dir_ / f.path());
    // BlockCount gives 1 for an empty file, so bin/empty.cfg uses up a record too. Skipping it
    // would shift the records of the files after it by one.
    for (std::int64_t k = 0; k < BlockCount(f.size()); ++k) {
      ASSERT_LT(next, info->Hashes.size());
      const BlockHashRecord& rec = info->Hashes[next++];
      // substr stops at the end of the content, so the last block comes out short by itself: block
      // 3 of bin/app starts at 196608 and has 8192 bytes left. For the empty file, position 0
      // equals the size, which substr allows, and gives an empty block.
      auto block = std::string_view(content).substr(static_cast<std::size_t>(k * kBlockSize),
                                                    static_cast<std::size_t>(kBlockSize));
      auto want = hasher->HashBlock(Bytes(block));
      ASSERT_OK(want);
      EXPECT_EQ(rec.WeakHash, want->weak) << f.path() << " block " << k;
      EXPECT_EQ(rec.StrongHash, want->strong) << f.path() << " block " << k;
      seen.push_back(fmt::format("{}:{}:{}", f.path(), k, rec.ShortSize));
    }
  }
  // Equality here shows that no surplus records follow the last file's blocks.
  EXPECT_EQ(next, info->Hashes.size());
  // ShortSize is 0 for a full block and holds the byte count for a partial one. The empty file's
  // block also shows 0, so the value alone cannot tell empty from full; the file size has to
  // decide.
  EXPECT_THAT(seen, ::testing::ElementsAre(
                        "bin/app:0:0", "bin/app:1:0", "bin/app:2:0", "bin/app:3:8192",
                        "bin/empty.cfg:0:0", "data/levels/a.bin:0:65535",
                        "data/levels/b.bin:0:0", "data/levels/c.bin:0:0",
                        "data/levels/c.bin:1:1", "data/one:0:1", "readme.txt:0:6"));

  auto hi = ComputeHashInfo(*info);
  ASSERT_OK(hi);
  // Every file's records where the reading put them; none for the empty file.
  std::vector<std::size_t> groups;
  // Starts one before the first index and ends one past the last, since Group must answer both
  // with an empty view. The seven files between them account for 10 of the 11 records, the
  // eleventh being the empty file's.
  for (int i = -1; i <= walked->files_size(); ++i) groups.push_back(hi->Group(i).size());
  EXPECT_THAT(groups, ::testing::ElementsAre(0, 4, 0, 1, 1, 2, 1, 1, 0));
  EXPECT_EQ(&hi->Group(0).front(), &info->Hashes.front());  // a view, not a copy
  // Records 0 to 3 belong to bin/app and 4 to the empty file, so file 2 starts at 5. Grouping
  // skips the empty file's record but still has to step over it.
  EXPECT_EQ(&hi->Group(2).front(), &info->Hashes[5]);
  EXPECT_EQ(hi->Group(4)[1].ShortSize, 1);
  EXPECT_EQ(&hi->Group(6).front(), &info->Hashes.back());
}

TEST_F(SignatureRoundTrip, SignatureFileIsWrittenWholeOrNotAtAll) {
  orvane::testing::TempDir out;
  // The signature goes to a second folder, because a file created inside the walked one would
  // alter what is being described.
  auto c = WriteSignatureFile(dir_.path(), out / "build.signature");
  ASSERT_OK(c);
  auto src = source::OpenFile(out / "build.signature");
  ASSERT_OK(src);
  auto info = ReadSignature({}, **src);
  ASSERT_OK(info);
  EXPECT_TRUE(MessageDifferencer::Equals(info->Container, *c));
  EXPECT_OK(ComputeHashInfo(*info));

  // A folder that cannot be read leaves no signature behind.
  auto bad = WriteSignatureFile(dir_ / "missing", out / "other.signature");
  EXPECT_FALSE(bad.has_value());
  EXPECT_FALSE(std::filesystem::exists(out / "other.signature"));

  // A disk that fills up half-way, or fails the final flush, leaves the signature
  // there before whole, and no temporary file beside it.
  const std::string before = orvane::testing::ReadFile(out / "build.signature");
  // Makes the folder differ from the stored signature. Without this change a rewritten signature
  // could equal the old one, and the comparison after the loop would prove nothing.
  orvane::testing::WriteFile(dir_ / "added.txt", "a change since");
  for (platform::FileOp op : {platform::FileOp::kWrite, platform::FileOp::kSync}) {
    // The hook lives for one pass of the loop, so each failure is tried alone. It matches the
    // output folder only, which leaves the build folder's files unaffected.
    platform::ScopedFaultHook full(
        [&](const platform::FaultPoint& p) -> std::optional<platform::Fault> {
          if (p.op == op && p.path.parent_path() == out.path()) return platform::Fault::kShortWrite;
          return std::nullopt;
        });
    EXPECT_THAT(ERROR_MESSAGE(WriteSignatureFile(dir_.path(), out / "build.signature")),
                HasSubstr("no space left on device"));
  }
  EXPECT_EQ(orvane::testing::ReadFile(out / "build.signature"), before);
  // Counts the folder's entries: build.signature alone may remain, so a leftover temporary file
  // would make it 2.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
}

TEST(WriteSignatureTest, RefusesWhatCannotBeDescribedOrChanged) {
  orvane::testing::TempDir dir;
  testing::MakeFolder(dir.path(), {FileEntry("a", "abc")});
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
  EXPECT_THAT(ERROR_MESSAGE(WalkFolder(dir.path())),
              HasSubstr("pipe is neither a file, a folder nor a symbolic link"));
  // The pipe has to go first, or the next walk would still fail on it instead of reaching the path
  // check.
  std::filesystem::remove(dir / "pipe");
  orvane::testing::WriteFile(dir / "back\\slash", "x");
  // The index is the position in path order: a is file 0, so the refused name is file 1.
  EXPECT_THAT(ERROR_MESSAGE(WalkFolder(dir.path())), HasSubstr("file 1: refusing path"));
  std::filesystem::remove(dir / "back\\slash");

  // The container says 3 bytes; the file has grown since.
  auto c = WalkFolder(dir.path());
  ASSERT_OK(c);
  // Grows the file after the walk, so the container handed to WriteSignature still promises 3
  // bytes while a fourth can be read.
  orvane::testing::WriteFile(dir / "a", "abcd");
  StringWriter out;
  EXPECT_THAT(ERROR_MESSAGE(WriteSignature(dir.path(), *c, out)),
              HasSubstr("changed while its signature was written: 4 bytes or more, expected 3"));
}

// Signatures put together frame by frame, uncompressed unless told otherwise.
struct Crafted {
  // Written as given, without checks, which lets a test pass sizes that a real walk would not
  // produce.
  Container container;
  int hashes = -1;  // block hash frames to write; -1: as many as the container needs
  // Goes into the header only. The frames stay uncompressed whatever it names, which is enough for
  // a reader that must refuse the algorithm before it gets to them.
  CompressionAlgorithm algorithm = NONE;
  // Takes precedence over algorithm, and is the one setting that really compresses the frames.
  bool brotli = false;
};

// Magic and header go straight to the output because the reader needs them to choose a
// decompressor; the container and the hashes follow through the chosen writer.
std::string Craft(const Crafted& c) {
  StringWriter out;
  wire::WriteContext ctx(out);
  EXPECT_OK(ctx.WriteMagic(wire::kSignatureMagic));
  SignatureHeader header;
  header.mutable_compression()->set_algorithm(c.brotli ? BROTLI : c.algorithm);
  EXPECT_OK(ctx.WriteMessage(header));
  std::unique_ptr<WriteCloser> z;
  // Points at the plain output or at the compressor owned by z, so z has to stay alive until the
  // last frame is written.
  Writer* dest = &out;
  if (c.brotli) {
    z = NewBrotliWriter(out);
    dest = z.get();
  }
  wire::WriteContext inner(*dest);
  EXPECT_OK(inner.WriteMessage(c.container));
  int n = c.hashes;
  if (n < 0) {
    n = 0;
    for (const File& f : c.container.files()) n += static_cast<int>(BlockCount(f.size()));
  }
  BlockHash h;
  // Sixteen bytes is the length the reader insists on. The digest matches no content, which does
  // not matter here since the files do not exist; the weak hash is the record's number, to tell
  // records apart.
  h.set_strong_hash(std::string(16, '\x11'));
  for (int i = 0; i < n; ++i) {
    h.set_weak_hash(static_cast<std::uint32_t>(i));
    EXPECT_OK(inner.WriteMessage(h));
  }
  // Closing ends the compressed stream. Taking the data before that could leave out its last
  // bytes.
  if (z) EXPECT_OK(z->Close());
  return out.data;
}

// Names the files f0, f1 and so on, which is how error messages refer to them. Negative sizes are
// accepted so that the reader's own check can be tested.
Container Files(std::vector<std::int64_t> sizes) {
  Container c;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    File* f = c.add_files();
    f->set_path(fmt::format("f{}", i));
    f->set_size(sizes[i]);
    c.set_size(c.size() + sizes[i]);
  }
  return c;
}

TEST(ReadSignatureTest, ShortSignatureReadsAndThenFailsTheLookup) {
  for (bool brotli : {false, true}) {
    // 10 files of two blocks each, but only 10 hashes.
    auto info = Read(Craft({.container = Files(std::vector<std::int64_t>(10, 70000)),
                            .hashes = 10,
                            .brotli = brotli}));
    ASSERT_OK(info);
    EXPECT_EQ(info->Hashes.size(), 10u);
    // In file order, then block order: the tenth is file 4's short second block.
    EXPECT_EQ(info->Hashes[8].ShortSize, 0);
    EXPECT_EQ(info->Hashes[9].ShortSize, 70000 - 65536);
    // Reading alone did not object to the missing half. The count is compared here: 10 files of
    // two blocks make 20, against 10 records.
    EXPECT_EQ(ERROR_MESSAGE(ComputeHashInfo(*info)),
              "expected to have 20 hashes in signature, had 10");
  }
}

TEST(ReadSignatureTest, EmptyFilesHaveOneHashAndNoGroup) {
  auto info = Read(Craft({.container = Files({0, 0, 0})}));
  ASSERT_OK(info);
  ASSERT_EQ(info->Hashes.size(), 3u);
  for (const BlockHashRecord& rec : info->Hashes) EXPECT_EQ(rec.ShortSize, 0);
  auto hi = ComputeHashInfo(*info);
  ASSERT_OK(hi);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(hi->Group(i).empty()) << i;
}

// The stream ends where the container frame would begin. That clean end counts as a build without
// files, both for a bare header and for a compressed stream with nothing in it.
TEST(ReadSignatureTest, EmptyCompressedSectionIsAnEmptyBuild) {
  for (bool brotli : {false, true}) {
    StringWriter out;
    wire::WriteContext ctx(out);
    ASSERT_OK(ctx.WriteMagic(wire::kSignatureMagic));
    SignatureHeader header;
    header.mutable_compression()->set_algorithm(brotli ? BROTLI : NONE);
    ASSERT_OK(ctx.WriteMessage(header));
    if (brotli) {
      auto z = NewBrotliWriter(out);
      ASSERT_OK(z->Close());
    }
    auto info = Read(out.data);
    ASSERT_OK(info);
    EXPECT_EQ(info->Container.files_size(), 0);
    EXPECT_TRUE(info->Hashes.empty());
    EXPECT_OK(ComputeHashInfo(*info));
  }
}

TEST(ReadSignatureTest, CancelledBeforeTheNextFile) {
  std::stop_source stop;
  // The stop is requested before reading starts, so the result does not depend on timing.
  stop.request_stop();
  auto src = source::NewMemorySource(Craft({.container = Files({1, 2, 3})}));
  auto info = ReadSignature(stop.get_token(), *src);
  EXPECT_EQ(ERROR_MESSAGE(info), "cancelled");
  EXPECT_TRUE(info.error().Is(ErrorKind::kCancelled));
}

TEST(ReadSignatureTest, DamagedHeadersAndFrames) {
  std::string good = Craft({.container = Files({5})});
  std::string wrong_magic = good;
  wrong_magic[0] = '\x00';
  EXPECT_EQ(ERROR_MESSAGE(Read(wrong_magic)), "wrong magic (invalid input file)");
  EXPECT_THAT(ERROR_MESSAGE(Read(Craft({.container = Files({5}), .algorithm = GZIP}))),
              HasSubstr("no decompressor registered for GZIP"));

  EXPECT_EQ(ERROR_MESSAGE(Read(Craft({.container = Files({5, -5})}))),
            "file 1 (f1) has a negative size in the signature");

  // A strong hash that is not an MD5 digest.
  {
    StringWriter out;
    wire::WriteContext ctx(out);
    ASSERT_OK(ctx.WriteMagic(wire::kSignatureMagic));
    SignatureHeader header;
    // Creates the compression message without setting a field, which leaves the algorithm at its
    // default; the frames after it are plain.
    header.mutable_compression();
    ASSERT_OK(ctx.WriteMessage(header));
    ASSERT_OK(ctx.WriteMessage(Files({5})));
    BlockHash h;
    h.set_strong_hash("short");
    ASSERT_OK(ctx.WriteMessage(h));
    EXPECT_EQ(ERROR_MESSAGE(Read(out.data)),
              "block hash 0 of file 0 (f0) has a strong hash of 5 bytes, expected 16");
  }

  // A container frame that claims 2^40 bytes, and one whose length overflows.
  std::string prefix = good.substr(0, good.find(Files({5}).SerializeAsString()) - 1);
  // The prefix keeps the magic and header and drops the container with its one-byte length. Each
  // length byte carries 7 bits, lowest first: five empty bytes and then 0x20 give 32 shifted by
  // 35, which is 2^40. The ten-byte value has bits beyond the 64th, and the last one is longer
  // than the ten bytes a 64-bit value can take.
  for (std::string length : {std::string("\x80\x80\x80\x80\x80\x20", 6),
                             std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x7f", 10),
                             std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11)}) {
    auto r = Read(prefix + length + std::string(100, 'x'));
    ASSERT_FALSE(r.has_value()) << "length " << length.size();
    // A plain end of stream would pass for an empty build, as in the empty section test above. A
    // frame that breaks off must therefore also be marked as an unexpected end.
    EXPECT_FALSE(r.error().Is(ErrorKind::kEndOfStream) &&
                 !r.error().Is(ErrorKind::kUnexpectedEnd))
        << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr("reading container"));
  }
  // Same in the middle of the block hashes.
  auto r = Read(good + std::string("\x80\x80\x80\x80\x80\x20", 6));
  EXPECT_TRUE(r.has_value()) << "trailing frames after the last hash are not read";
  // 70000 bytes need two hashes and one is written, so the bad frame lands where the second is due
  // and is an error, not a short signature.
  auto two = Craft({.container = Files({70000}), .hashes = 1});
  auto r2 = Read(two + std::string("\x80\x80\x80\x80\x80\x20", 6) + std::string(10, 'x'));
  EXPECT_THAT(ERROR_MESSAGE(r2), HasSubstr("reading block hash 1 of file 0"));
}

TEST_F(SignatureRoundTrip, EveryTruncationIsCaught) {
  std::string bytes = testing::SignatureBytes(dir_.path());
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    auto info = Read(bytes.substr(0, cut));
    // A cut may fail in the reader or leave a readable but short signature. In the second case
    // ComputeHashInfo has to refuse it.
    if (!info) continue;
    EXPECT_FALSE(ComputeHashInfo(*info).has_value())
        << "a signature cut to " << cut << " of " << bytes.size() << " bytes passed as whole";
  }
}

TEST_F(SignatureRoundTrip, CorruptedBytesNeverPassAsTheOriginal) {
  std::string bytes = testing::SignatureBytes(dir_.path());
  auto original = Read(bytes);
  ASSERT_OK(original);
  // Magic (4), header frame (7, the quality last), then the Brotli stream.
  const std::size_t quality_byte = 10;
  const std::size_t stream_start = 11;
  // Starts after the magic, whose check has its own test. XOR with a nonzero value guarantees that
  // the byte really changes.
  for (std::size_t at = 4; at < bytes.size(); ++at) {
    std::string damaged = bytes;
    damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
    auto info = Read(damaged);
    if (!info || !ComputeHashInfo(*info)) continue;
    bool same = MessageDifferencer::Equals(info->Container, original->Container) &&
                info->Hashes.size() == original->Hashes.size();
    // Stops at the first difference. The sizes were compared before, so the index is valid in both
    // lists.
    for (std::size_t i = 0; same && i < info->Hashes.size(); ++i) {
      same = info->Hashes[i].WeakHash == original->Hashes[i].WeakHash &&
             info->Hashes[i].StrongHash == original->Hashes[i].StrongHash;
    }
    if (!same) continue;  // read as something else: the validation will not match it
    // Readers ignore the quality, and the stream's window size may grow unnoticed.
    bool harmless = at == quality_byte || (at >= stream_start && at < stream_start + 3);
    EXPECT_TRUE(harmless) << "byte " << at << " changed, and nothing noticed";
  }
}

}  // namespace
}  // namespace orvane::patchengine::signature
