/*
 * Tests brotli decompression both as a bare byte source and as a compressed section of a signature
 * file. MakeBody frames the messages, Compress encodes them, and SignatureFile puts an
 * uncompressed magic and header in front. OpenSection reads that prefix and returns a second
 * reader that yields the messages inside the section. Most inputs pass through SlicedSource, so
 * the decoder has to cope with input that arrives in small pieces.
 */
#include "patchengine/wire/brotli.h"

#include <brotli/encode.h>

#include <memory>
#include <string>
#include <vector>

#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wire/compression.h"
#include "patchengine/wire/test_sources.h"
#include "patchengine/wire/wire.h"
#include "source/memory.h"
#include "support/test_support.h"

namespace orvane::patchengine::wire {
namespace {

using ::orvane::patchengine::testing::SlicedSource;
using ::orvane::patchengine::testing::StringWriter;
using ::testing::HasSubstr;

std::string Compress(const std::string& data, int quality = 9) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  // Goes in as the room in the buffer and comes back as the encoded length, which the resize below
  // trims to.
  std::size_t size = out.size();
  bool ok = BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                  reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                  reinterpret_cast<std::uint8_t*>(out.data()));
  // The ASSERT_ macros need a function returning void, so helpers that return a value use EXPECT_.
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

// A signature-like body: a container, then one block hash per file.
struct Body {
  Container container;
  std::vector<BlockHash> hashes;
  // The messages as written, before compression; its size is the offset a reader must have reached
  // at the end.
  std::string framed;
};

Body MakeBody(int files) {
  Body b;
  StringWriter out;
  WriteContext w(out);
  for (int i = 0; i < files; ++i) {
    auto* f = b.container.add_files();
    f->set_path(fmt::format("dir/file-{}.bin", i));
    f->set_size(i * 1000);
    f->set_mode(0644);
  }
  EXPECT_OK(w.WriteMessage(b.container));
  for (int i = 0; i < files; ++i) {
    BlockHash h;
    // Differs for each file (0, 7919, 15838, ...), so a skipped, repeated or reordered message
    // shows in the comparison.
    h.set_weak_hash(static_cast<std::uint32_t>(i * 7919));
    h.set_strong_hash(orvane::testing::Pattern(16, static_cast<std::uint32_t>(i + 1)));
    EXPECT_OK(w.WriteMessage(h));
    b.hashes.push_back(h);
  }
  b.framed = out.data;
  return b;
}

std::string SignatureFile(const std::string& compressed_section) {
  StringWriter out;
  WriteContext w(out);
  EXPECT_OK(w.WriteMagic(kSignatureMagic));
  SignatureHeader header;
  header.mutable_compression()->set_algorithm(BROTLI);
  // Brotli decodes without being told the quality; 9 merely matches the default of Compress.
  header.mutable_compression()->set_quality(9);
  EXPECT_OK(w.WriteMessage(header));
  return out.data + compressed_section;
}

Result<std::unique_ptr<ReadContext>> OpenSection(std::unique_ptr<source::SeekSource> src,
                                                 std::unique_ptr<ReadContext>& outer) {
  // Handed to the caller before anything can fail, so the outer reader outlives this call along
  // with the inner one built on it.
  outer = std::make_unique<ReadContext>(std::move(src));
  if (auto r = outer->ExpectMagic(kSignatureMagic); !r) return Fail(r.error());
  SignatureHeader header;
  if (auto r = outer->ReadMessage(header); !r) return Fail(r.error());
  return DecompressWire(*outer, &header.compression());
}

TEST(BrotliTest, RoundTripInTinySlices) {
  const auto body = MakeBody(200);
  const auto file = SignatureFile(Compress(body.framed));
  // At 1, a bulk read yields at most one byte, which splits the magic, the header and the
  // decoder's input alike.
  for (std::size_t slice : {1, 2, 3, 7, 4096}) {
    SCOPED_TRACE(slice);
    std::unique_ptr<ReadContext> outer;
    auto inner =
        OpenSection(std::make_unique<SlicedSource>(source::NewMemorySource(file), slice), outer);
    ASSERT_OK(inner);
    Container container;
    ASSERT_OK((*inner)->ReadMessage(container));
    EXPECT_EQ(container.SerializeAsString(), body.container.SerializeAsString());
    BlockHash hash;
    for (const auto& want : body.hashes) {
      ASSERT_OK((*inner)->ReadMessage(hash));
      ASSERT_EQ(hash.SerializeAsString(), want.SerializeAsString());
    }
    auto end = (*inner)->ReadMessage(hash);
    ASSERT_FALSE(end);
    EXPECT_TRUE(end.error().Is(ErrorKind::kEndOfStream)) << end.error().Message();
    // The inner offset counts decompressed bytes, not the position in the file.
    EXPECT_EQ((*inner)->Offset(), static_cast<std::int64_t>(body.framed.size()));
  }
}

TEST(BrotliTest, LargeDataThroughTinyReads) {
  // The run of 'z' shrinks to very little, so a few input bytes expand to far more than the
  // 13-byte buffer and the rest must come out over later reads.
  const auto data = orvane::testing::Pattern(300000) + std::string(300000, 'z');
  auto src = NewBrotliSource(
      std::make_unique<SlicedSource>(source::NewMemorySource(Compress(data, 5)), 5));
  std::string got;
  std::vector<std::byte> buf(13);
  for (;;) {
    auto n = src->Read(buf);
    if (!n) {
      ASSERT_TRUE(n.error().Is(ErrorKind::kEndOfStream)) << n.error().Message();
      break;
    }
    // An empty read without an error would keep this loop from ending.
    ASSERT_GT(*n, 0u);
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  EXPECT_TRUE(got == data);
  EXPECT_FALSE(src->ReadByte());
}

TEST(BrotliTest, PullsOnlyWhatItNeeds) {
  const auto compressed = Compress(orvane::testing::Pattern(1 << 20), 1);
  auto sliced = std::make_unique<SlicedSource>(source::NewMemorySource(compressed), 1 << 20);
  // Ownership moves to the brotli source below; this pointer is good only while that source lives.
  auto* input = sliced.get();
  auto src = NewBrotliSource(std::move(sliced));
  std::vector<std::byte> buf(100);
  ASSERT_OK(src->Read(buf));
  EXPECT_GT(input->bytes_read, 0u);
  // The slice limit of 1 MiB is far above this bound, so it is the decoder's own requests that
  // must stay small for a 100-byte read.
  EXPECT_LE(input->bytes_read, 16u * 1024);
  EXPECT_LT(input->bytes_read, compressed.size());
}

TEST(BrotliTest, EmptyStreamEndsCleanly) {
  std::unique_ptr<ReadContext> outer;
  auto inner = OpenSection(source::NewMemorySource(SignatureFile(Compress(""))), outer);
  ASSERT_OK(inner);
  Container container;
  auto r = (*inner)->ReadMessage(container);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().RootKind(), ErrorKind::kEndOfStream);
}

TEST(BrotliTest, DamagedStreams) {
  const auto body = MakeBody(300);
  const auto compressed = Compress(body.framed);
  ASSERT_GT(compressed.size(), 100u);

  struct Case {
    std::string name;
    std::string section;
    ErrorKind kind;
    std::string message;
  };
  std::string flipped = compressed;
  // Inverts bytes 10, 17, 24 and so on, leaving the start of the stream intact.
  for (std::size_t i = 10; i < flipped.size(); i += 7) flipped[i] = static_cast<char>(~flipped[i]);
  const Case cases[] = {
      {"truncated", compressed.substr(0, compressed.size() / 2), ErrorKind::kUnexpectedEnd,
       "brotli: compressed stream is truncated"},
      {"flipped", flipped, ErrorKind::kGeneric, "brotli: "},
      {"not brotli at all", "\xFF\xFF\xFF\xFF\xFF\xFF", ErrorKind::kGeneric, "brotli: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ReadContext> outer;
    auto inner = OpenSection(
        std::make_unique<SlicedSource>(source::NewMemorySource(SignatureFile(c.section)), 3),
        outer);
    // Opening still succeeds, because the damage lies behind the plain header and shows only once
    // messages are read.
    ASSERT_OK(inner);
    Result<> r;
    Container container;
    r = (*inner)->ReadMessage(container);
    BlockHash hash;
    while (r) r = (*inner)->ReadMessage(hash);
    EXPECT_EQ(r.error().RootKind(), c.kind) << r.error().Message();
    // Damage must not pass for a normal end, or a reader would accept a shortened list of hashes.
    EXPECT_FALSE(r.error().Is(ErrorKind::kEndOfStream));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.message));
    // A failed decoder keeps failing.
    EXPECT_FALSE((*inner)->ReadMessage(hash));
  }
}

// Brotli cannot save its state: a resume starts decoding over and the reader skips
// to its checkpoint.
TEST(BrotliTest, ResumeFromACheckpoint) {
  const auto body = MakeBody(50);
  std::unique_ptr<ReadContext> outer;
  auto opened = OpenSection(std::make_unique<SlicedSource>(
                                source::NewMemorySource(SignatureFile(Compress(body.framed))), 4),
                            outer);
  ASSERT_OK(opened);
  auto& inner = **opened;
  Container container;
  ASSERT_OK(inner.ReadMessage(container));
  BlockHash hash;
  ASSERT_OK(inner.ReadMessage(hash));
  inner.WantSave();
  ASSERT_OK(inner.ReadMessage(hash));  // hashes[1]; the checkpoint is taken before it
  auto cp = inner.PopCheckpoint();
  ASSERT_TRUE(cp);
  ASSERT_TRUE(cp->SourceCheckpoint);
  // The decoder restarts from an earlier offset than the reader's; the bytes between are decoded
  // again and dropped.
  EXPECT_LT(cp->SourceCheckpoint->offset, cp->Offset);
  // Moves well past the checkpoint, so that resuming really has to go back.
  for (int i = 2; i < 30; ++i) ASSERT_OK(inner.ReadMessage(hash));

  ASSERT_OK(inner.Resume(&*cp));
  EXPECT_EQ(inner.Offset(), cp->Offset);
  // Starts at 2 because the restored position lies behind hashes[1], the message read while the
  // save was pending.
  for (std::size_t i = 2; i < body.hashes.size(); ++i) {
    ASSERT_OK(inner.ReadMessage(hash));
    ASSERT_EQ(hash.SerializeAsString(), body.hashes[i].SerializeAsString()) << i;
  }

  // Without a checkpoint the reader returns to the beginning, so the container comes first again.
  ASSERT_OK(inner.Resume(nullptr));
  ASSERT_OK(inner.ReadMessage(container));
  EXPECT_EQ(container.files_size(), 50);
}

}  // namespace
}  // namespace orvane::patchengine::wire
