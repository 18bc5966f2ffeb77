/*
 * Pins the framing format byte by byte and the behaviour of the contexts that read and write it.
 * Messages are framed into a string, sometimes cut or altered, and read back through a
 * ReadContext, whose offset, buffer size and errors are then checked. The checkpoint tests follow
 * the two offsets a saved position holds, the context's and its source's, and how Resume bridges
 * the gap between them. The last tests open compressed sections and exercise the process-wide
 * table of decompressors.
 */
#include "patchengine/wire/wire.h"

#include <memory>
#include <string>
#include <vector>

#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wire/compression.h"
#include "patchengine/wire/test_sources.h"
#include "source/memory.h"
#include "support/test_support.h"

namespace orvane::patchengine::wire {
namespace {

using ::orvane::patchengine::testing::PlainSource;
using ::orvane::patchengine::testing::SlicedSource;
using ::orvane::patchengine::testing::StringWriter;
using ::testing::HasSubstr;

// Builds a stream as the writer makes it: the magic number if one is given, then for each message
// a varint length and the body.
std::string Framed(const std::vector<const google::protobuf::MessageLite*>& messages,
                   std::optional<std::int32_t> magic = std::nullopt) {
  StringWriter out;
  WriteContext w(out);
  if (magic) EXPECT_OK(w.WriteMagic(*magic));
  for (const auto* m : messages) EXPECT_OK(w.WriteMessage(*m));
  return out.data;
}

std::string Hex(std::string_view s) {
  std::string out;
  // Taken as unsigned, so bytes from 80 up print as two digits and not as negative numbers.
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  // Drops the space after the last byte.
  if (!out.empty()) out.pop_back();
  return out;
}

// Makes an operation of a known size: 2 bytes for the type, 1 for the data's tag, 1 or more for
// its length, then `n` bytes. With n = 4 that is 8.
SyncOp DataOp(std::size_t n, char fill = 'x') {
  SyncOp op;
  op.set_type(SyncOp::DATA);
  op.set_data(std::string(n, fill));
  return op;
}

TEST(MagicTest, WrittenLittleEndian) {
  struct Case {
    std::int32_t magic;
    std::string bytes;
  };
  for (const auto& c : {Case{kPatchMagic, "00 5F EF 0F"}, Case{kSignatureMagic, "01 5F EF 0F"},
                        Case{kWoundsMagic, "03 5F EF 0F"}}) {
    EXPECT_EQ(Hex(Framed({}, c.magic)), c.bytes);
  }
  // The decimal values pin the constants apart from the byte order checked above: 0x0FEF5F00 is
  // 267345664.
  EXPECT_EQ(kPatchMagic, 267345664);
  EXPECT_EQ(kSignatureMagic, 267345665);
  EXPECT_EQ(kWoundsMagic, 267345667);
}

TEST(MagicTest, ExpectMagicAcceptsOnlyItsOwn) {
  const std::string file("\x01\x5F\xEF\x0F", 4);
  {
    ReadContext r(source::NewMemorySource(file));
    EXPECT_OK(r.ExpectMagic(kSignatureMagic));
    // The context is left right behind the magic number, where the first frame starts.
    EXPECT_EQ(r.Offset(), 4);
  }
  for (auto wrong : {kPatchMagic, kWoundsMagic}) {
    ReadContext r(source::NewMemorySource(file));
    EXPECT_EQ(ERROR_MESSAGE(r.ExpectMagic(wrong)), "wrong magic (invalid input file)");
  }
  // A file too short for a magic number reports the source's own failure.
  ReadContext r(source::NewMemorySource(std::string("\x01\x5F", 2)));
  auto res = r.ExpectMagic(kSignatureMagic);
  ASSERT_FALSE(res);
  // Two of the four bytes were there, yet the kind is the same as for an empty file.
  EXPECT_TRUE(res.error().Is(ErrorKind::kEndOfStream));
}

// The bytes of a few frames, which pins the field numbers of the messages too.
TEST(FramingTest, ExactBytes) {
  WoundsHeader empty;
  SyncHeader header;
  // Tags from field 16 up take two bytes: 80 01 is 128, which is field 16 with wire type 0. The
  // file index below and the container's size are both such fields.
  header.set_type(SyncHeader::BSDIFF);
  header.set_file_index(3);
  SyncOp end;
  // Its value does not fit one varint byte: 81 10 is 1 + 16 * 128 = 2049.
  end.set_type(SyncOp::HEY_YOU_DID_IT);
  Container container;
  container.set_size(1);
  CompressionSettings settings;
  settings.set_algorithm(BROTLI);
  settings.set_quality(1);
  // A nested message has a length of its own: 0A 04 opens the settings inside the outer length of
  // 06.
  PatchHeader patch_header;
  *patch_header.mutable_compression() = settings;
  BlockHash hash;
  hash.set_weak_hash(1);
  hash.set_strong_hash("ab");
  // Four different tags, 08, 10, 18 and 20, show that the fields are numbered 1 to 4 in this
  // order.
  Wound wound;
  wound.set_index(1);
  wound.set_start(2);
  wound.set_end(3);
  wound.set_kind(CLOSED_FILE);

  struct Case {
    const google::protobuf::MessageLite* message;
    std::string bytes;
  };
  const Case cases[] = {
      {&empty, "00"},
      {&header, "05 08 01 80 01 03"},
      {&end, "03 08 81 10"},
      {&container, "03 80 01 01"},
      {&patch_header, "06 0A 04 08 01 10 01"},
      {&hash, "06 08 01 12 02 61 62"},
      {&wound, "08 08 01 10 02 18 03 20 03"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Framed({c.message})), c.bytes) << c.message->GetTypeName();
  }
}

TEST(FramingTest, EmptyMessageReadsBackAsEmpty) {
  WoundsHeader empty;
  Wound wound;
  wound.set_index(7);
  ReadContext r(source::NewMemorySource(Framed({&empty, &wound})));
  // Start from a message that has fields set, so the reset shows.
  Wound got;
  got.set_index(9);
  ASSERT_OK(r.ReadMessage(got));
  EXPECT_EQ(got.index(), 0);
  // The zero length byte is all that was read.
  EXPECT_EQ(r.Offset(), 1);
  ASSERT_OK(r.ReadMessage(got));
  EXPECT_EQ(got.index(), 7);
}

TEST(FramingTest, BufferGrowsToAPowerOfTwoAndStays) {
  // The type (2 bytes), the data's tag and 3 length bytes, 39994 data bytes: 40000.
  auto big = DataOp(39994, 'b');
  ASSERT_EQ(big.ByteSizeLong(), 40000u);
  auto small = DataOp(96, 's');
  ASSERT_EQ(small.ByteSizeLong(), 100u);

  ReadContext r(source::NewMemorySource(Framed({&small, &big, &small})));
  // The starting capacity, before any message has been read.
  EXPECT_EQ(r.BufferCapacity(), 32768u);
  SyncOp got;
  ASSERT_OK(r.ReadMessage(got));
  EXPECT_EQ(r.BufferCapacity(), 32768u);
  // 40000 bytes do not fit 32768, so the capacity goes to the next power of two, 65536.
  ASSERT_OK(r.ReadMessage(got));
  EXPECT_EQ(got.data(), big.data());
  EXPECT_EQ(r.BufferCapacity(), 65536u);
  // A message of 100 bytes after that does not shrink the buffer.
  ASSERT_OK(r.ReadMessage(got));
  EXPECT_EQ(got.data(), small.data());
  EXPECT_EQ(r.BufferCapacity(), 65536u);
}

TEST(FramingTest, NeverReadsAhead) {
  auto a = DataOp(300);
  auto b = DataOp(5);
  auto bytes = Framed({&a, &b});
  auto inner = source::NewMemorySource(bytes);
  // Kept before the move, so the source's own position can be compared with the context's.
  auto* mem = inner.get();
  ReadContext r(std::move(inner));
  SyncOp got;
  ASSERT_OK(r.ReadMessage(got));
  // Two length bytes, then the body.
  EXPECT_EQ(mem->Tell(), static_cast<std::int64_t>(a.ByteSizeLong() + 2));
  EXPECT_EQ(r.Offset(), mem->Tell());
  ASSERT_OK(r.ReadMessage(got));
  EXPECT_EQ(mem->Tell(), static_cast<std::int64_t>(bytes.size()));
}

// Streams cut at every interesting place: where a frame may start, inside or right
// after a length prefix, inside a body.
TEST(FramingTest, TruncatedStreams) {
  auto first = DataOp(3);
  auto second = DataOp(300);  // a two-byte length prefix
  const auto bytes = Framed({&first, &second});
  // The first body is 7 bytes, so the second frame starts at 8, its body at 10, and the whole
  // stream is 315 bytes long.
  const std::size_t second_at = 1 + first.ByteSizeLong();
  struct Case {
    std::string name;
    std::size_t keep;
    ErrorKind kind;
  };
  // What counts is whether a byte of the body arrived. With none, even inside the length prefix,
  // the source's own end of stream comes through. From the first body byte on, the end is
  // unexpected.
  const Case cases[] = {
      {"after a frame", second_at, ErrorKind::kEndOfStream},
      {"inside a length prefix", second_at + 1, ErrorKind::kEndOfStream},
      {"right after a length prefix", second_at + 2, ErrorKind::kEndOfStream},
      {"after one body byte", second_at + 3, ErrorKind::kUnexpectedEnd},
      {"one byte short of the end", bytes.size() - 1, ErrorKind::kUnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadContext r(source::NewMemorySource(bytes.substr(0, c.keep)));
    SyncOp got;
    // The first frame is whole in every case, so the failure must come from the second.
    ASSERT_OK(r.ReadMessage(got));
    auto res = r.ReadMessage(got);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().RootKind(), c.kind) << res.error().Message();
    if (c.kind == ErrorKind::kUnexpectedEnd) {
      EXPECT_FALSE(res.error().Is(ErrorKind::kEndOfStream));
      EXPECT_THAT(res.error().Message(), HasSubstr("unexpected EOF"));
    }
  }
}

TEST(FramingTest, DamagedFrames) {
  auto op = DataOp(4);
  const auto good = Framed({&op});  // 08, then 08 01 (DATA), 12 04 and the data
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  std::string bad_tag = good;
  bad_tag[1] = '\x0F';  // field 1 with wire type 7, which does not exist
  std::string longer = good;
  // The frame is 9 bytes, 1 for the length and 8 for the body. A length of 9 asks for a ninth body
  // byte that is not there.
  longer[0] = static_cast<char>(good.size());  // claims one byte more than there is
  // The length limit is 2^28, and 81 80 80 80 01 encodes 2^28 + 1. Nine FF bytes and 01 make 2^64
  // - 1, a valid varint that the limit then refuses. The tenth byte has room for bit 63 alone, so
  // 02 there overflows, as does an eleventh byte.
  const Case cases[] = {
      {"flipped tag", bad_tag, "cannot decode orvane.patchengine.SyncOp"},
      {"length past the end", longer, "unexpected EOF"},
      {"length above the limit", std::string("\x81\x80\x80\x80\x01", 5),
       "message of 268435457 bytes is longer than the limit of 268435456 bytes"},
      {"largest varint", std::string(9, '\xFF') + '\x01', "is longer than the limit"},
      {"tenth byte above 1", std::string(9, '\xFF') + '\x02', "varint overflows a 64-bit integer"},
      {"eleven bytes", std::string(10, '\x80') + '\x00', "varint overflows a 64-bit integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadContext r(source::NewMemorySource(c.bytes));
    SyncOp got;
    EXPECT_THAT(ERROR_MESSAGE(r.ReadMessage(got)), HasSubstr(c.message));
    // Nothing was allocated for a length that was refused.
    EXPECT_EQ(r.BufferCapacity(), kInitialBufferSize);
  }
}

// Memory follows the bytes that arrive, not the length a frame claims.
TEST(FramingTest, ShortFileClaimingAHugeMessage) {
  // 200 MiB claimed.
  const std::string prefix("\x80\x80\x80\x64", 4);
  struct Case {
    std::size_t present;
    std::size_t capacity;
  };
  // Ten bytes fit the first buffer. For 100000 the capacity has to pass 32768 and 65536 and stops
  // at 131072, far below the 200 MiB claimed.
  for (const auto& c : {Case{10, 32768}, Case{100000, 131072}}) {
    ReadContext r(source::NewMemorySource(prefix + std::string(c.present, 'x')));
    SyncOp got;
    auto res = r.ReadMessage(got);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().RootKind(), ErrorKind::kUnexpectedEnd);
    // The message tells how much of the body had arrived.
    EXPECT_THAT(res.error().Message(),
                HasSubstr(fmt::format("({} of 209715200 message bytes)", c.present)));
    EXPECT_EQ(r.BufferCapacity(), c.capacity);
  }
}

TEST(CheckpointTest, PopBeforeWantSaveIsEmpty) {
  auto op = DataOp(4);
  ReadContext r(source::NewMemorySource(Framed({&op, &op})));
  SyncOp got;
  ASSERT_OK(r.ReadMessage(got));
  // Checkpoints are made on request; reading alone leaves none behind.
  EXPECT_FALSE(r.PopCheckpoint());
}

TEST(CheckpointTest, WantSaveAsksTheSourceOnce) {
  auto op = DataOp(4);
  auto sliced =
      std::make_unique<SlicedSource>(source::NewMemorySource(Framed({&op, &op, &op})), 64);
  auto* src = sliced.get();
  ReadContext r(std::move(sliced));
  r.WantSave();
  // The first request is still waiting for its answer, so this one is not passed on.
  r.WantSave();
  EXPECT_EQ(src->want_saves, 1);
  // Not delivered yet: the memory source answers at its next read.
  EXPECT_FALSE(r.PopCheckpoint());
  SyncOp got;
  // The source delivers its checkpoint as this read starts, which is why its offset below is 0
  // while the context's lies after the frame.
  ASSERT_OK(r.ReadMessage(got));
  r.WantSave();  // delivered, not popped: still nothing new to ask
  EXPECT_EQ(src->want_saves, 1);
  auto cp = r.PopCheckpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->Offset, r.Offset());
  ASSERT_TRUE(cp->SourceCheckpoint);
  EXPECT_EQ(cp->SourceCheckpoint->offset, 0);
  // Popping empties the slot, so one checkpoint cannot be taken twice.
  EXPECT_FALSE(r.PopCheckpoint());
  // With the slot empty and nothing pending, the source is asked again.
  r.WantSave();
  EXPECT_EQ(src->want_saves, 2);
}

// The source's checkpoint lies one 10-byte frame before the context's offset: the
// context discards those 10 bytes and goes on with the frame after them.
TEST(CheckpointTest, ResumeFromEarlierSourceCheckpointDiscards) {
  auto a = DataOp(5, 'a');
  auto b = DataOp(5, 'b');  // framed: 1 + 9 = 10 bytes
  auto c = DataOp(3, 'c');
  // The numbers below rest on this frame size.
  ASSERT_EQ(Framed({&b}).size(), 10u);
  auto sliced = std::make_unique<SlicedSource>(source::NewMemorySource(Framed({&a, &b, &c})), 3);
  auto* src = sliced.get();
  ReadContext r(std::move(sliced));
  SyncOp got;
  ASSERT_OK(r.ReadMessage(got));
  // The first frame has been read, so this is 10.
  const auto after_a = r.Offset();
  r.WantSave();
  ASSERT_OK(r.ReadMessage(got));  // the checkpoint is taken as this read starts
  auto cp = r.PopCheckpoint();
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->SourceCheckpoint->offset, after_a);
  // The context's offset is that of the end of b, 20, because the frame was finished before the
  // checkpoint was popped.
  EXPECT_EQ(cp->Offset, after_a + 10);

  ASSERT_OK(r.ReadMessage(got));
  EXPECT_EQ(got.data(), "ccc");
  // Taken after c was read, so the difference below is what Resume itself reads. With slices of 3
  // bytes it needs several reads for the 10.
  const auto before = src->bytes_read;
  ASSERT_OK(r.Resume(&*cp));
  EXPECT_EQ(src->bytes_read - before, 10u);
  EXPECT_EQ(r.Offset(), cp->Offset);
  ASSERT_OK(r.ReadMessage(got));
  // Reading c a second time proves that the resume ended on a frame boundary.
  EXPECT_EQ(got.data(), "ccc");
}

TEST(CheckpointTest, ResumeFailures) {
  auto op = DataOp(4);
  // Two frames of 9 bytes, 18 in all; the offsets below are chosen against that.
  const auto bytes = Framed({&op, &op});

  {
    ReadContext r(source::NewMemorySource(bytes));
    // A context can discard bytes to move forward, but it has no way back from 8 to 5.
    MessageReaderCheckpoint cp{.Offset = 5, .SourceCheckpoint = source::SourceCheckpoint{8, ""}};
    EXPECT_EQ(ERROR_MESSAGE(r.Resume(&cp)),
              "wire.ReadContext: source (8) resumed after our offset (5), can't recover from that");
  }
  {
    ReadContext r(source::NewMemorySource(bytes));
    // Without a source position there is no telling how many bytes to discard.
    MessageReaderCheckpoint cp{.Offset = 5, .SourceCheckpoint = std::nullopt};
    EXPECT_EQ(ERROR_MESSAGE(r.Resume(&cp)), "wire.ReadContext: missing sourceCheckpoint");
  }
  {
    auto sliced = std::make_unique<SlicedSource>(source::NewMemorySource(bytes), 64);
    // Makes the source claim 7 when asked to start over. With no checkpoint the context expects 0
    // exactly and does not try to make up the difference.
    sliced->resume_at = 7;
    ReadContext r(std::move(sliced));
    EXPECT_EQ(ERROR_MESSAGE(r.Resume(nullptr)),
              "ReadContext: expected source to resume at 0 but got 7");
  }
  {
    // The source's own refusal comes back unchanged.
    ReadContext r(source::NewMemorySource(bytes));
    // 400 lies past the 18 bytes, so the source refuses before anything is discarded.
    MessageReaderCheckpoint cp{.Offset = 500,
                               .SourceCheckpoint = source::SourceCheckpoint{400, ""}};
    EXPECT_THAT(ERROR_MESSAGE(r.Resume(&cp)), HasSubstr("offset 400 outside"));
  }
  {
    // Discarding runs into the end of the data.
    ReadContext r(source::NewMemorySource(bytes));
    // The source accepts 2, but the 498 bytes to discard run out at 18.
    MessageReaderCheckpoint cp{.Offset = 500, .SourceCheckpoint = source::SourceCheckpoint{2, ""}};
    auto res = r.Resume(&cp);
    ASSERT_FALSE(res);
    EXPECT_TRUE(res.error().Is(ErrorKind::kUnexpectedEnd));
  }
}

TEST(CheckpointTest, ResumeFromNoneRestarts) {
  auto a = DataOp(5, 'a');
  auto b = DataOp(5, 'b');
  ReadContext r(source::NewMemorySource(Framed({&a, &b})));
  SyncOp got;
  ASSERT_OK(r.ReadMessage(got));
  r.WantSave();
  // This read delivers the checkpoint, which is left unpopped on purpose.
  ASSERT_OK(r.ReadMessage(got));
  ASSERT_OK(r.Resume(nullptr));
  EXPECT_EQ(r.Offset(), 0);
  // The checkpoint delivered before the resume is gone with it.
  EXPECT_FALSE(r.PopCheckpoint());
  ASSERT_OK(r.ReadMessage(got));
  EXPECT_EQ(got.data(), "aaaaa");
}

TEST(WriteContextTest, CloseClosesWhatCanBeClosed) {
  StringWriter closable;
  WriteContext w(closable);
  ASSERT_OK(w.Close());
  EXPECT_TRUE(closable.closed);
  EXPECT_EQ(&w.GetWriter(), &closable);

  // Has Write and nothing else, so Close on the context has nothing to close and must still
  // succeed.
  struct NoClose final : Writer {
    Result<> Write(std::span<const std::byte>) override { return {}; }
  } plain;
  WriteContext w2(plain);
  EXPECT_OK(w2.Close());
}

TEST(WriteContextTest, WriteErrorsAreReturned) {
  struct Failing final : Writer {
    Result<> Write(std::span<const std::byte>) override {
      // Calls count from 1, so the default fail_at of 0 lets every write through.
      if (++calls == fail_at) return Fail(Errorf("disk full"));
      return {};
    }
    int calls = 0;
    int fail_at = 0;
  };
  auto op = DataOp(4);
  for (int fail_at : {1, 2}) {  // the length prefix, then the body
    Failing out;
    out.fail_at = fail_at;
    WriteContext w(out);
    // The writer's error comes back unchanged from both places, so a caller sees the cause itself.
    EXPECT_EQ(ERROR_MESSAGE(w.WriteMessage(op)), "disk full");
  }
}

// A framed file with its header and a section compressed as the header says.
std::string FileWith(CompressionAlgorithm algorithm, const std::string& section) {
  SignatureHeader header;
  header.mutable_compression()->set_algorithm(algorithm);
  return Framed({&header}, kSignatureMagic) + section;
}

TEST(DecompressWireTest, NoneReadsTheSectionUnchanged) {
  Container container;
  container.add_files()->set_path("a.txt");
  auto op = DataOp(10);
  const auto section = Framed({&container, &op});
  auto src = std::make_unique<SlicedSource>(source::NewMemorySource(FileWith(NONE, section)), 2);
  ReadContext outer(std::move(src));
  // The magic and the header must be read first: the section starts where the outer context
  // stands.
  ASSERT_OK(outer.ExpectMagic(kSignatureMagic));
  SignatureHeader header;
  ASSERT_OK(outer.ReadMessage(header));
  auto inner = DecompressWire(outer, &header.compression());
  ASSERT_OK(inner);
  Container got;
  ASSERT_OK((*inner)->ReadMessage(got));
  EXPECT_EQ(got.files(0).path(), "a.txt");
  SyncOp got_op;
  ASSERT_OK((*inner)->ReadMessage(got_op));
  EXPECT_EQ(got_op.data(), op.data());
  // The inner context counts from the start of the section, not of the file.
  EXPECT_EQ((*inner)->Offset(), static_cast<std::int64_t>(section.size()));
  auto end = (*inner)->ReadMessage(got_op);
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream));
}

TEST(DecompressWireTest, Refusals) {
  // The header says GZIP, but the tests below pass settings of their own, and those decide.
  const auto file = FileWith(GZIP, "whatever");
  auto open = [&](std::unique_ptr<source::Source> src) {
    auto r = std::make_unique<ReadContext>(std::move(src));
    EXPECT_OK(r->ExpectMagic(kSignatureMagic));
    SignatureHeader header;
    EXPECT_OK(r->ReadMessage(header));
    return r;
  };
  struct Case {
    CompressionAlgorithm algorithm;
    std::string message;
  };
  for (const auto& c :
       {Case{GZIP, "no decompressor registered for GZIP"},
        Case{ZSTD, "no decompressor registered for ZSTD"},
        Case{static_cast<CompressionAlgorithm>(40), "no decompressor registered for 40"}}) {
    auto r = open(source::NewMemorySource(file));
    CompressionSettings settings;
    settings.set_algorithm(c.algorithm);
    EXPECT_EQ(ERROR_MESSAGE(DecompressWire(*r, &settings)), c.message);
  }
  auto r = open(source::NewMemorySource(file));
  // A header without settings gives a null pointer, which is refused and not read as "no
  // compression".
  EXPECT_EQ(ERROR_MESSAGE(DecompressWire(*r, nullptr)), "no compression specified");

  // The same bytes behind a source that cannot cut sections. Settings that name no algorithm do
  // not help, as even an uncompressed section needs one.
  auto plain = open(std::make_unique<PlainSource>(source::NewMemorySource(file)));
  CompressionSettings none;
  EXPECT_THAT(ERROR_MESSAGE(DecompressWire(*plain, &none)), HasSubstr("not seekable"));
}

// A decompressor whose stream cannot go back to its start.
class StuckDecompressor final : public Decompressor {
 public:
  // Ignores its input and returns a source that answers every Resume with 3, although the start
  // was asked for.
  Result<std::unique_ptr<source::Source>> Apply(std::unique_ptr<source::Source>) override {
    auto s = std::make_unique<SlicedSource>(source::NewMemorySource("x"), 1);
    s->resume_at = 3;
    return s;
  }
};

class FailingDecompressor final : public Decompressor {
 public:
  Result<std::unique_ptr<source::Source>> Apply(std::unique_ptr<source::Source>) override {
    return Fail(Errorf("bad stream header"));
  }
};

TEST(DecompressWireTest, DecompressorFailuresAndRegistration) {
  // The table outlives this test, so these numbers must not be ones that other tests rely on: 40
  // has to stay unregistered for the refusals above.
  const auto stuck = static_cast<CompressionAlgorithm>(41);
  const auto failing = static_cast<CompressionAlgorithm>(42);
  ::testing::internal::CaptureStderr();
  RegisterDecompressor(stuck, std::make_shared<StuckDecompressor>());
  RegisterDecompressor(failing, std::make_shared<StuckDecompressor>());
  // Replaces the entry of the line before. The first registration of each number is silent, so the
  // captured text holds a single message, for 42.
  RegisterDecompressor(failing, std::make_shared<FailingDecompressor>());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "RegisterCompressor: overwriting current decompressor for 42\n");
  // BROTLI is there without this test having registered it.
  EXPECT_TRUE(FindDecompressor(BROTLI));
  EXPECT_FALSE(FindDecompressor(GZIP));

  // The stuck stream fails because a section has to begin at 0 before its first message is read.
  // The other message shows that the second registration took effect, since the first would have
  // complained about 3 as well.
  for (auto [algorithm, message] : {std::pair{stuck, "expected source to resume at 0, got 3"},
                                    std::pair{failing, "bad stream header"}}) {
    ReadContext r(source::NewMemorySource(FileWith(algorithm, "zz")));
    ASSERT_OK(r.ExpectMagic(kSignatureMagic));
    SignatureHeader header;
    ASSERT_OK(r.ReadMessage(header));
    EXPECT_EQ(ERROR_MESSAGE(DecompressWire(r, &header.compression())), message);
  }
}

}  // namespace
}  // namespace orvane::patchengine::wire
