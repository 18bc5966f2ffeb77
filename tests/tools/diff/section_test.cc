// The compressed section written in pieces on several threads: one Brotli stream
// that the appliers' decoder reads back whole, the same bytes whatever the number
// of threads.
#include "section.h"

#include <optional>

#include "patchengine/wire/brotli.h"
#include "patchengine/wire/io.h"
#include "source/memory.h"
#include "support/test_support.h"
#include "tree.h"

namespace orvane::publish::diff {
namespace {

using testing::Random;

// Decodes `stream` as appliers do, to its end.
Result<std::string> Decode(std::string stream) {
  auto source = patchengine::wire::NewBrotliSource(source::NewMemorySource(std::move(stream)));
  std::string out;
  std::vector<std::byte> buf(4096);
  for (;;) {
    auto n = source->Read(buf);
    if (!n) {
      if (n.error().Is(ErrorKind::kEndOfStream)) return out;
      return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// Writes `input` in uneven slices, as entries arrive.
Result<std::string> Compress(const std::string& input, const SectionOptions& options) {
  patchengine::StringWriter out;
  auto writer = SectionWriter::New(out, options);
  for (std::size_t at = 0, k = 0; at < input.size(); ++k) {
    std::size_t n = std::min(input.size() - at, 1 + (k * 7919) % 50000);
    if (auto r = writer->Write(std::as_bytes(std::span(input).subspan(at, n))); !r) {
      return Fail(r.error());
    }
    at += n;
  }
  EXPECT_EQ(writer->InputBytes(), static_cast<std::int64_t>(input.size()));
  if (auto r = writer->Close(); !r) return Fail(r.error());
  return std::move(out.data);
}

// Bytes that repeat from far back, so that pieces are worth referring across and
// a piece that referred to bytes it was never given would decode wrongly.
std::string Repetitive(std::size_t n, std::uint64_t seed) {
  const std::string unit = Random(20000, seed);
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) {
    s += unit.substr(i % 7 * 1000, 9000);
    s += Random(300, seed + i);
  }
  s.resize(n);
  return s;
}

struct SectionCase {
  const char* name;
  std::size_t size;
  int window_bits;
  std::size_t piece_size;
  int quality;
  bool random = false;  // bytes that do not compress
};

void PrintTo(const SectionCase& c, std::ostream* os) { *os << c.name; }

class SectionCaseTest : public ::testing::TestWithParam<SectionCase> {};

TEST_P(SectionCaseTest, DecodesWholeAndTheSameWhateverTheThreads) {
  const SectionCase& c = GetParam();
  const std::string input = c.random ? Random(c.size, 3) : Repetitive(c.size, 3);
  std::string streams[3];
  int k = 0;
  for (int threads : {1, 2, 4}) {
    SectionOptions options;
    options.window_bits = c.window_bits;
    options.piece_size = c.piece_size;
    options.quality = c.quality;
    options.threads = threads;
    auto stream = Compress(input, options);
    ASSERT_OK(stream);
    auto decoded = Decode(*stream);
    ASSERT_OK(decoded);
    EXPECT_TRUE(*decoded == input) << threads << " threads";
    streams[k++] = *std::move(stream);
  }
  EXPECT_EQ(streams[0], streams[1]);
  EXPECT_EQ(streams[0], streams[2]);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SectionCaseTest,
    ::testing::Values(SectionCase{"Empty", 0, 16, 1 << 16, 9},
                      SectionCase{"UnderOnePiece", 1000, 16, 1 << 16, 9},
                      SectionCase{"ExactlyOnePiece", 1 << 16, 16, 1 << 16, 9},
                      SectionCase{"ExactlyThreePieces", 3 << 16, 16, 1 << 16, 9},
                      SectionCase{"ManyPiecesAndARest", (9 << 16) + 123, 16, 1 << 16, 9},
                      SectionCase{"PiecesSmallerThanTheWindowGrow", 300000, 17, 1000, 5},
                      SectionCase{"SlowestQuality", (3 << 16) + 5, 16, 1 << 16, 11},
                      SectionCase{"FastQuality", (5 << 16) + 5, 16, 1 << 16, 2},
                      SectionCase{"IncompressibleAtTheSlowestQuality", (3 << 16) + 5, 16, 1 << 16,
                                  11, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Words drawn at random: they compress by their few letters, not by far matches.
std::string Words(std::size_t n, std::uint64_t seed) {
  static const char* kWords[] = {"piece ", "stream ", "window ", "brotli ", "\n", "entry "};
  const std::string r = Random(n, seed);
  std::string s;
  for (std::size_t i = 0; s.size() < n; ++i) s += kWords[static_cast<unsigned char>(r[i]) % 6];
  s.resize(n);
  return s;
}

// Cutting into pieces costs little where the bytes do not repeat from far back:
// each piece only starts without the window before it.
TEST(SectionTest, PiecesCostLittleAgainstOneStream) {
  const std::string input = Words(8 << 16, 4);
  SectionOptions one;
  one.window_bits = 16;
  one.piece_size = input.size();
  SectionOptions pieces = one;
  pieces.piece_size = 1 << 16;
  pieces.threads = 3;
  auto whole = Compress(input, one);
  ASSERT_OK(whole);
  auto cut = Compress(input, pieces);
  ASSERT_OK(cut);
  EXPECT_LT(cut->size(), whole->size() * 5 / 4);
  EXPECT_LT(cut->size(), input.size() / 2);
}

// What a writer holds, counted from its allocations (the encoders' through their
// allocator), stays within SectionMemory; with a budget, the pieces past the
// first take their memory from it, and the stream stays the same.
TEST(SectionTest, MemoryStaysWithinItsBound) {
  struct Case {
    int quality, window_bits;
    std::size_t piece_size, size;
    int threads;
    std::optional<int> budget_pieces;  // room in the budget for this many pieces
  };
  const Case cases[] = {
      {11, 18, 1 << 18, 1 << 20, 3, std::nullopt},
      {11, 18, 1 << 18, 1 << 20, 3, 1},
      {11, 18, 1 << 18, 1 << 20, 3, 0},
      {9, 20, 1 << 20, 3 << 20, 2, std::nullopt},
      {5, 16, 1 << 16, 1 << 19, 4, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "quality " << c.quality << ", window " << c.window_bits
                                      << ", budget " << c.budget_pieces.value_or(-1));
    const std::string input = Repetitive(c.size, 5);
    SectionOptions options;
    options.quality = c.quality;
    options.window_bits = c.window_bits;
    options.piece_size = c.piece_size;
    options.threads = c.threads;
    std::optional<MemoryBudget> budget;
    std::int64_t bound = SectionMemory(options);
    if (c.budget_pieces) {
      budget.emplace(*c.budget_pieces * PieceMemory(options));
      options.budget = &*budget;
      SectionOptions one = options;
      one.threads = 1;
      bound = SectionMemory(one) + budget->Bytes();
    }
    patchengine::StringWriter out;
    auto writer = SectionWriter::New(out, options);
    ASSERT_OK(writer->Write(std::as_bytes(std::span(input))));
    ASSERT_OK(writer->Close());
    EXPECT_LE(writer->PeakMemory(), bound);
    auto decoded = Decode(out.data);
    ASSERT_OK(decoded);
    EXPECT_TRUE(*decoded == input);
    if (budget) {
      // All that was taken was given back.
      EXPECT_TRUE(budget->TryAcquire(budget->Bytes()));
    }
  }
}

TEST(SectionTest, WriteAfterCloseFails) {
  patchengine::StringWriter out;
  auto writer = SectionWriter::New(out, {});
  const std::string abc = "abc", d = "d";
  ASSERT_OK(writer->Write(std::as_bytes(std::span(abc))));
  ASSERT_OK(writer->Close());
  EXPECT_FALSE(writer->Write(std::as_bytes(std::span(d))));
  auto decoded = Decode(out.data);
  ASSERT_OK(decoded);
  EXPECT_EQ(*decoded, "abc");
}

}  // namespace
}  // namespace orvane::publish::diff
