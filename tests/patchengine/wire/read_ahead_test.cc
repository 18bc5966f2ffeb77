#include "patchengine/wire/read_ahead.h"

#include <brotli/encode.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "patchengine/wire/brotli.h"
#include "patchengine/wire/compression.h"
#include "patchengine/wire/test_sources.h"
#include "patchengine/wire/wire.h"
#include "source/memory.h"
#include "support/test_support.h"

namespace orvane::patchengine::wire {
namespace {

using ::orvane::patchengine::testing::SlicedSource;
using ::orvane::testing::Pattern;

std::string Compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// Everything `src` gives in reads of `read_size` bytes (1: byte by byte), and the
// failure that ended it.
struct Drained {
  std::string bytes;
  Error failure = Errorf("not ended");
};
Drained Drain(source::Source& src, std::size_t read_size) {
  Drained d;
  std::vector<std::byte> buf(read_size);
  for (;;) {
    if (read_size == 1) {
      auto b = src.ReadByte();
      if (!b) {
        d.failure = b.error();
        return d;
      }
      d.bytes.push_back(static_cast<char>(*b));
      continue;
    }
    auto n = src.Read(buf);
    if (!n) {
      d.failure = n.error();
      return d;
    }
    d.bytes.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

std::unique_ptr<source::Source> Brotli(const std::string& compressed, std::size_t slice) {
  return NewBrotliSource(
      std::make_unique<SlicedSource>(source::NewMemorySource(compressed), slice));
}

TEST(ReadAheadTest, DeliversTheStreamWhateverTheBlocksAndReads) {
  const std::string data = Pattern(200000, 3) + std::string(100000, 'z') + Pattern(12345, 4);
  const std::string compressed = Compress(data);
  struct Case {
    ReadAheadOptions options;
    std::size_t read_size;
  };
  const Case cases[] = {
      {{}, 1},
      {{}, 13},
      {{}, 4 << 20},
      {{.BlockSize = 61, .Blocks = 2}, 7},
      {{.BlockSize = 4093, .Blocks = 2}, 1},
      {{.BlockSize = 65536, .Blocks = 3}, 100000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.options.BlockSize << " × " << c.options.Blocks
                                      << ", reads of " << c.read_size);
    auto src = NewReadAheadSource(Brotli(compressed, 4096), c.options);
    const Drained d = Drain(*src, c.read_size);
    EXPECT_TRUE(d.bytes == data) << d.bytes.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(d.failure.Is(ErrorKind::kEndOfStream)) << d.failure.Message();
    std::byte more[5];
    EXPECT_TRUE(src->Read(more).error().Is(ErrorKind::kEndOfStream));
  }
}

// A damaged stream fails as it does without reading ahead: at the same byte, with
// the same error, and again on the next read.
TEST(ReadAheadTest, DamagedStreamsFailAsTheDecoderDoes) {
  // Text, so that the stream is entropy-coded throughout and a flipped byte breaks it.
  std::string data;
  for (int i = 0; data.size() < (3 << 20); ++i) {
    data += fmt::format("entry {} of {}: {}\n", i, i * 7919 % 1000, Pattern(i % 23, i));
  }
  const std::string compressed = Compress(data);
  std::string flipped = compressed;
  for (std::size_t i = flipped.size() / 3; i < flipped.size(); i += 4099) flipped[i] ^= 0x5A;
  const std::pair<std::string, std::string> cases[] = {
      {"truncated", compressed.substr(0, compressed.size() * 2 / 3)},
      {"flipped", flipped},
      {"not brotli at all", "\xFF\xFF\xFF\xFF\xFF\xFF"},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    auto plain = Brotli(stream, 999);
    const Drained want = Drain(*plain, 65536);
    ASSERT_FALSE(want.failure.Is(ErrorKind::kEndOfStream)) << want.failure.Message();
    for (std::size_t read_size : {std::size_t{1}, std::size_t{65536}}) {
      auto ahead = NewReadAheadSource(Brotli(stream, 999), {.BlockSize = 100000, .Blocks = 3});
      const Drained got = Drain(*ahead, read_size);
      EXPECT_EQ(got.bytes.size(), want.bytes.size());
      EXPECT_TRUE(got.bytes == want.bytes);
      EXPECT_EQ(got.failure.Message(), want.failure.Message());
      EXPECT_EQ(got.failure.RootKind(), want.failure.RootKind());
      EXPECT_EQ(ERROR_MESSAGE(ahead->ReadByte()), want.failure.Message());
    }
  }
}

// A source without end that says how much it has given and can be waited on.
class EndlessSource final : public source::Source {
 public:
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    std::fill(buf.begin(), buf.end(), std::byte{'e'});
    std::lock_guard lock(mu_);
    given_ += buf.size();
    cv_.notify_all();
    return buf.size();
  }
  Result<std::byte> ReadByte() override { return std::byte{'e'}; }
  Result<std::int64_t> Resume(const source::SourceCheckpoint*) override {
    ++resumes;
    return 0;
  }
  void WantSave() override {}
  void SetSaveConsumer(source::SaveConsumer) override {}

  void WaitFor(std::size_t bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return given_ >= bytes; });
  }
  std::size_t Given() {
    std::lock_guard lock(mu_);
    return given_;
  }
  int resumes = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::size_t given_ = 0;
};

// A reader that stops early (a failed write, a corrupt entry) leaves the thread
// waiting for a free block: destroying or resuming the source must end it.
TEST(ReadAheadTest, AReaderThatStopsEarlyEndsTheThread) {
  constexpr std::size_t kBlock = 4096;
  for (bool resume : {false, true}) {
    SCOPED_TRACE(resume ? "resumed" : "destroyed");
    auto endless = std::make_unique<EndlessSource>();
    auto* inner = endless.get();
    auto src = NewReadAheadSource(std::move(endless), {.BlockSize = kBlock, .Blocks = 3});
    ASSERT_OK(src->ReadByte());
    // The ring fills, and the thread waits for the reader.
    inner->WaitFor(3 * kBlock);
    if (resume) {
      ASSERT_OK(src->Resume(nullptr));
      EXPECT_EQ(inner->resumes, 1);
      const std::size_t before = inner->Given();
      ASSERT_OK(src->ReadByte());
      inner->WaitFor(before + 3 * kBlock);
    }
    src.reset();
  }
}

// Through a ReadContext, as the patcher reads: a checkpoint taken while reading
// ahead resumes at its message.
TEST(ReadAheadTest, ResumesAtACheckpointOfTheReader) {
  std::string framed;
  {
    StringWriter out;
    WriteContext w(out);
    for (int i = 0; i < 2000; ++i) {
      Control c;
      c.set_add(Pattern(static_cast<std::size_t>(i % 97) * 31, static_cast<std::uint32_t>(i)));
      c.set_seek(i);
      ASSERT_OK(w.WriteMessage(c));
    }
    framed = out.data;
  }
  ReadContext r(NewReadAheadSource(Brotli(Compress(framed), 1000), {.BlockSize = 5000}));
  Control c;
  for (int i = 0; i < 700; ++i) ASSERT_OK(r.ReadMessage(c));
  r.WantSave();
  ASSERT_OK(r.ReadMessage(c));
  ASSERT_EQ(c.seek(), 700);
  auto checkpoint = r.PopCheckpoint();
  ASSERT_TRUE(checkpoint);
  for (int i = 701; i < 1500; ++i) ASSERT_OK(r.ReadMessage(c));
  ASSERT_OK(r.Resume(&*checkpoint));
  // The checkpoint stands after the message it was asked before.
  for (int i = 701; i < 2000; ++i) {
    ASSERT_OK(r.ReadMessage(c));
    ASSERT_EQ(c.seek(), i);
  }
  EXPECT_TRUE(r.ReadMessage(c).error().Is(ErrorKind::kEndOfStream));
}

}  // namespace
}  // namespace orvane::patchengine::wire
