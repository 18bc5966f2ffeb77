// Binary differences: the controls rebuild the new file exactly, stay inside the
// old file, keep their runs bounded, and give up on a work limit.
#include "bsdiff.h"

#include <algorithm>

#include "patch_reader.h"
#include "patchengine/wire/io.h"
#include "support/test_support.h"
#include "tree.h"

namespace orvane::publish::diff {
namespace {

using testing::Random;

using patchengine::StringWriter;

// The span borrows the string's bytes, so the string must outlive it.
std::span<const std::uint8_t> U8(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Diffed {
  BsdiffStats stats;
  std::vector<patchengine::Control> controls;
};

// Makes the controls, reads them back from their framed form and applies them to the old data.
// Failures are recorded without ending the test, and a run that yields no controls returns an
// empty Diffed.
Diffed Diff(const std::string& old_data, const std::string& new_data,
            std::int64_t limit = std::int64_t{1} << 40) {
  StringWriter out;
  patchengine::wire::WriteContext ctx(out);
  auto stats = WriteBsdiffControls(U8(old_data), U8(new_data), ctx, limit);
  EXPECT_OK(stats);
  // The outer check is for an error, the inner one for a run that gave up at the limit.
  if (!stats || !*stats) {
    ADD_FAILURE() << "no differences made";
    return {};
  }
  auto controls = testing::ReadControls(out.data);
  EXPECT_OK(controls);
  if (!controls) return {};
  const BsdiffStats& s = **stats;
  // ReadControls leaves out the closing eof control, so the count covers only controls that carry
  // data.
  EXPECT_EQ(s.controls, static_cast<std::int64_t>(controls->size()));
  auto rebuilt = testing::ApplyControls(old_data, *controls);
  EXPECT_OK(rebuilt);
  if (rebuilt) {
    EXPECT_TRUE(*rebuilt == new_data) << "rebuilt file differs";
  }
  // Each new byte comes from either an add run or a copy run, so the two totals make up the new
  // file.
  EXPECT_EQ(s.add + s.copy, static_cast<std::int64_t>(new_data.size()));
  return {s, *std::move(controls)};
}

std::string Edited(std::string s, std::size_t every) {
  // XOR with a nonzero value changes every byte it touches, so the number of edits is exactly the
  // number of positions visited.
  for (std::size_t at = 7; at < s.size(); at += every) s[at] = static_cast<char>(s[at] ^ 0x5A);
  return s;
}

struct DiffCase {
  // This becomes part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string old_data, new_data;
};

// Test names and failure reports show the case's name, not its bytes.
void PrintTo(const DiffCase& c, std::ostream* os) { *os << c.name; }

class BsdiffCaseTest : public ::testing::TestWithParam<DiffCase> {};

TEST_P(BsdiffCaseTest, Rebuilds) { Diff(GetParam().old_data, GetParam().new_data); }

const std::string kOld = Random(100000, 1);

INSTANTIATE_TEST_SUITE_P(
    Cases, BsdiffCaseTest,
    ::testing::Values(DiffCase{"Identical", kOld, kOld},
                      DiffCase{"Inserted", kOld,
                               kOld.substr(0, 40000) + Random(777, 2) + kOld.substr(40000)},
                      DiffCase{"Deleted", kOld, kOld.substr(0, 30000) + kOld.substr(61000)},
                      DiffCase{"Swapped", kOld, kOld.substr(50000) + kOld.substr(0, 50000)},
                      DiffCase{"Edited", kOld, Edited(kOld, 1000)},
                      DiffCase{"Unrelated", kOld, Random(50000, 3)}, DiffCase{"EmptyNew", kOld, ""},
                      DiffCase{"EmptyOld", "", Random(1000, 4)}, DiffCase{"OneByteOld", "x", "xyx"},
                      DiffCase{"Runs", std::string(5000, 'a') + "b" + std::string(5000, 'a'),
                               std::string(3000, 'a') + "cc" + std::string(8000, 'a')}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(BsdiffTest, SmallEditsGiveMostlyZeroDifferences) {
  Diffed d = Diff(kOld, Edited(kOld, 5000));
  std::int64_t nonzero = 0;
  for (const auto& c : d.controls) {
    nonzero += std::ranges::count_if(c.add(), [](char ch) { return ch != 0; });
  }
  // Edits fall at 7, 5007 and so on up to 95007 in 100000 bytes, which makes 20.
  EXPECT_EQ(nonzero, 20);  // one per edit
  // An edited byte should be a nonzero difference inside an add run; a large copy total would mean
  // that matching stretches were stored as new data.
  EXPECT_LT(d.stats.copy, 1000);
}

TEST(BsdiffTest, LongRunsAreCutOverSeveralControls) {
  std::string old_data = Random(2 * kMaxControlRun + 5000, 5);
  std::string new_data = Edited(old_data, 1'500'000) + Random(kMaxControlRun + 10, 6);
  Diffed d = Diff(old_data, new_data);
  for (const auto& c : d.controls) {
    EXPECT_LE(c.add().size(), kMaxControlRun);
    EXPECT_LE(c.copy().size(), kMaxControlRun);
  }
  // The part matching the old file is longer than two full runs and needs three add runs; the
  // random tail is just over one run and needs two copy runs. One control can hold the last add
  // and the first copy, which leaves four.
  EXPECT_GE(d.stats.controls, 4);
}

TEST(BsdiffTest, GivesUpAtTheWorkLimitWithoutWriting) {
  StringWriter out;
  patchengine::wire::WriteContext ctx(out);
  std::string new_data = Edited(kOld, 1000);
  // A limit of 1000 is far too small for 100000 bytes. Giving up is a successful result holding no
  // stats, not an error.
  auto stats = WriteBsdiffControls(U8(kOld), U8(new_data), ctx, 1000);
  ASSERT_OK(stats);
  EXPECT_FALSE(stats->has_value());
  EXPECT_TRUE(out.data.empty());
}

}  // namespace
}  // namespace orvane::publish::diff
