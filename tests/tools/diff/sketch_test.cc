// Content sketches: files that share most of their bytes look alike, unrelated
// ones do not, however the bytes are fed.
#include "sketch.h"

#include "support/test_support.h"
#include "tree.h"

namespace orvane::publish::diff {
namespace {

using testing::Random;

std::span<const std::byte> Bytes(const std::string& s) { return std::as_bytes(std::span(s)); }

// With a step of 500, the 400000 bytes of the test get 800 flips, at 11, 511 and so on up to
// 399511. XOR with a nonzero value changes each byte it touches, and the length stays.
std::string Edited(std::string s, std::size_t every) {
  for (std::size_t at = 11; at < s.size(); at += every) s[at] = static_cast<char>(s[at] ^ 0x21);
  return s;
}

TEST(SketchTest, RanksLikenessOfContent) {
  const std::string base = Random(400000, 1);
  const Sketch a = SketchOf(Bytes(base));
  EXPECT_EQ(a.size(), kSketchSize);
  EXPECT_DOUBLE_EQ(Similarity(a, a), 1.0);

  const double edited = Similarity(a, SketchOf(Bytes(Edited(base, 500))));
  // Half of the base, moved 1000 bytes along: a sketch tied to offsets in the file would find
  // nothing in common here.
  const double shifted = Similarity(a, SketchOf(Bytes(Random(1000, 2) + base.substr(0, 200000))));
  const double unrelated = Similarity(a, SketchOf(Bytes(Random(400000, 3))));
  EXPECT_GT(edited, 0.7);
  EXPECT_GT(shifted, 0.2);
  EXPECT_LT(shifted, edited);
  EXPECT_LT(unrelated, 0.02);
  EXPECT_EQ(Similarity(a, {}), 0.0);
}

TEST(SketchTest, PiecesGiveTheSameSketch) {
  const std::string data = Random(100000, 4);
  Sketcher pieces;
  for (std::size_t at = 0; at < data.size(); at += 777) {
    // The last piece is shorter: 128 full ones end at 99456 and leave 544 bytes, and subspan may
    // not reach past the end.
    pieces.Update(Bytes(data).subspan(at, std::min<std::size_t>(777, data.size() - at)));
  }
  EXPECT_EQ(pieces.Finish(), SketchOf(Bytes(data)));
}

TEST(SketchTest, SmallFileKeepsEveryWindow) {
  // The temporary string lives until the call returns, which is as long as the span into it is
  // used.
  const Sketch s = SketchOf(Bytes(std::string("tiny")));
  EXPECT_EQ(s.size(), 4u);
  EXPECT_TRUE(std::ranges::is_sorted(s));
}

}  // namespace
}  // namespace orvane::publish::diff
