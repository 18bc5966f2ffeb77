// Checked application that takes blocks of a just verified old build as checked:
// only whole old blocks, at block boundaries of both files, that the new signature
// lists with the same hashes, from old files that did not change since the check.
// Anything else is hashed, so a result that differs from the signature still fails.
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <stop_token>

#include "patchengine/bowl/checked_bowl.h"
#include "patchengine/bowl/fresh_bowl.h"
#include "patchengine/patcher/patch_builder.h"
#include "patchengine/patcher/patcher.h"
#include "patchengine/pools/fs_pool.h"
#include "patchengine/signature/signature.h"
#include "patchengine/signature/writer.h"
#include "source/file.h"
#include "source/memory.h"
#include "support/test_support.h"

namespace orvane::patchengine::patcher {
namespace {

namespace fs = std::filesystem;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::testing::EndsWith;
using namespace ::orvane::patchengine::testing;

constexpr std::int64_t B = 65536;
constexpr char kContext[] = "while checking version 2.0 against its signature";

using ::orvane::testing::Pattern;

// Old files: 0 "a.bin" (3 blocks and 100 bytes), 1 "s.bin" (2 blocks and 5 bytes).
const std::string kA = Pattern(3 * B + 100, 1);
const std::string kS = Pattern(2 * B + 5, 2);

void Settle(const fs::path& folder) {
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) {
      fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(1));
    }
  }
}

signature::SignatureInfo SignatureOf(const fs::path& folder, const fs::path& file) {
  EXPECT_OK(signature::WriteSignatureFile(folder, file));
  auto source = source::OpenFile(file);
  EXPECT_OK(source);
  std::stop_source never;
  auto info = signature::ReadSignature(never.get_token(), **source);
  EXPECT_OK(info);
  return info ? *info : signature::SignatureInfo{};
}

class VerifiedOldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteTree(old_, {{"a.bin", kA}, {"s.bin", kS}});
    Settle(old_);
    old_signature_ = SignatureOf(old_, dir_ / "old.sig");
    Stamp();
  }

  // Stamps the old folder as a check just before the patch would.
  void Stamp() {
    verified_ = {.Folder = old_,
                 .Signature = &old_signature_,
                 .Stamps = bowl::StampFiles(old_, old_signature_.Container)};
  }

  // Applies a patch that writes `built` (its new build) with `entries`, checked
  // against the signature of `listed`.
  Result<> Apply(const std::map<std::string, std::string>& built,
                 const std::function<void(PatchBuilder&)>& entries,
                 const std::map<std::string, std::string>& listed) {
    const std::string name = std::to_string(++count_);
    WriteTree(dir_ / ("listed" + name), listed);
    const auto signature = SignatureOf(dir_ / ("listed" + name), dir_ / ("new.sig" + name));
    PatchBuilder patch(OldBuild(old_as_signed_), ContainerOf(built));
    entries(patch);
    auto source = source::NewMemorySource(patch.Build());
    stats_ = {};
    return ApplyPatchChecked(
        *source, old_, dir_ / ("out" + name), {},
        {.Signature = &signature, .Context = kContext, .Old = &verified_, .Stats = &stats_});
  }

  // The patch's old build. As the signature spells it, it is the signature's own
  // container to the patcher; spelled otherwise (a field no reader uses), the
  // patcher holds its own.
  Container OldBuild(bool as_signed) const {
    Container old = old_signature_.Container;
    if (!as_signed) old.mutable_files(0)->set_offset(1);
    return old;
  }

  TempDir dir_;
  fs::path old_ = dir_ / "old";
  signature::SignatureInfo old_signature_;
  bowl::VerifiedOldBuild verified_;
  bowl::CheckStats stats_;
  int count_ = 0;
  bool old_as_signed_ = false;
};

std::string Wound(const std::string& what) { return std::string(kContext) + ": " + what; }

TEST_F(VerifiedOldTest, OnlyWholeAlignedVerifiedBlocksWithTheListedHashesAreTaken) {
  const std::string shifted = "z" + kA.substr(0, kA.size() - 1);
  std::string edited = kA;
  edited[B + 7] ^= 0x5a;
  std::string add(kA.size(), '\0');
  add[B + 7] = static_cast<char>(edited[B + 7] - kA[B + 7]);
  const std::string mixed = kA.substr(0, B) + kS.substr(0, B) + kA.substr(2 * B);
  const std::string grown = kA + std::string(50, 'g');
  // Block 1 of `late` holds a.bin's bytes 1 to 65536: a.bin's block 0 moved by one.
  const std::string lead(B - 1, 'x');
  const std::string late = lead + kA.substr(0, 2 * B);
  const std::string late_listed =
      lead + kA.substr(0, 1) + kA.substr(0, B) + kA.substr(B + 1, B - 1);

  struct Case {
    const char* name;
    std::string built;  // what the patch writes as "n.bin"
    std::function<void(PatchBuilder&)> entry;
    std::string listed;  // what the new signature lists as "n.bin"
    std::string error;   // empty: the build passes
    std::int64_t verified, hashed;
  };
  const std::vector<Case> cases = {
      {"block ranges at block boundaries", kA,
       [](PatchBuilder& p) {
         p.Rsync(0, {BlockRange(0, 0, 2), BlockRange(0, 2, 2)});
       },
       kA, "", 4, 0},
      {"a block of another old file", mixed,
       [](PatchBuilder& p) {
         p.Rsync(0, {BlockRange(0, 0, 1), BlockRange(1, 0, 1), BlockRange(0, 2, 2)});
       },
       mixed, "", 4, 0},
      // Verified bytes, but not the block the signature lists there.
      {"a block of another old file where the signature lists another", mixed,
       [](PatchBuilder& p) {
         p.Rsync(0, {BlockRange(0, 0, 1), BlockRange(1, 0, 1), BlockRange(0, 2, 2)});
       },
       kA, "~64.00 KiB wound 64.00 KiB into n.bin", 1, 1},
      // Old blocks one byte off the new file's boundaries are other blocks.
      {"block ranges off the boundaries", shifted,
       [&](PatchBuilder& p) {
         p.Rsync(0, {Data("z"), BlockRange(0, 0, 3), Data(kA.substr(3 * B, 99))});
       },
       shifted, "", 0, 4},
      {"block ranges off the boundaries where the signature lists the old file", shifted,
       [&](PatchBuilder& p) {
         p.Rsync(0, {Data("z"), BlockRange(0, 0, 3), Data(kA.substr(3 * B, 99))});
       },
       kA, "~64.00 KiB wound 0 B into n.bin", 0, 1},
      {"old bytes one off where the signature lists their block", late,
       [&](PatchBuilder& p) {
         p.Rsync(0, {Data(lead), BlockRange(0, 0, 2)});
       },
       late_listed, "~64.00 KiB wound 64.00 KiB into n.bin", 0, 2},
      // The old file's short last block and new bytes make a block of their own.
      {"a short last block that grows", grown,
       [](PatchBuilder& p) {
         p.Rsync(0, {BlockRange(0, 0, 4), Data(std::string(50, 'g'))});
       },
       grown, "", 3, 1},
      {"a short last block that grows into other bytes", grown,
       [](PatchBuilder& p) {
         p.Rsync(0, {BlockRange(0, 0, 4), Data(std::string(50, 'g'))});
       },
       kA + std::string(50, 'h'), "~150 B wound 192.00 KiB into n.bin", 3, 1},
      // The start of a whole old block is not that block.
      {"a short new file from the start of an old block", kA.substr(0, 100),
       [](PatchBuilder& p) { p.Bsdiff(0, 0, {Ctl(std::string(100, '\0'), "", 0)}); },
       kA.substr(0, 100), "", 0, 1},
      {"an unchanged stretch of a binary difference", edited,
       [&](PatchBuilder& p) { p.Bsdiff(0, 0, {Ctl(add, "", 0)}); }, edited, "", 3, 1},
      {"a binary difference that differs from the signature", edited,
       [&](PatchBuilder& p) { p.Bsdiff(0, 0, {Ctl(add, "", 0)}); }, kA,
       "~64.00 KiB wound 64.00 KiB into n.bin", 1, 1},
      {"old bytes and new ones where the signature lists the old block",
       kA.substr(0, B / 2) + std::string(B / 2, 'q') + kA.substr(B),
       [](PatchBuilder& p) {
         p.Bsdiff(0, 0,
                  {Ctl(std::string(B / 2, '\0'), std::string(B / 2, 'q'), B / 2),
                   Ctl(std::string(kA.size() - B, '\0'), "", 0)});
       },
       kA, "~64.00 KiB wound 0 B into n.bin", 0, 1},
      {"a binary difference off the boundaries", shifted,
       [&](PatchBuilder& p) {
         p.Bsdiff(0, 0, {Ctl("", "z", 0), Ctl(std::string(kA.size() - 1, '\0'), "", 0)});
       },
       shifted, "", 0, 4},
  };
  for (const bool as_signed : {false, true}) {
    old_as_signed_ = as_signed;
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}, the old build spelled {}", c.name,
                               as_signed ? "as signed" : "otherwise"));
      auto r = Apply({{"n.bin", c.built}}, c.entry, {{"n.bin", c.listed}});
      if (c.error.empty()) {
        EXPECT_OK(r);
        EXPECT_EQ(ReadFile(dir_ / ("out" + std::to_string(count_)) / "n.bin"), c.built);
      } else {
        // Failures inside a block range are also said to be there.
        EXPECT_THAT(ERROR_MESSAGE(r), EndsWith(Wound(c.error)));
      }
      EXPECT_EQ(stats_.VerifiedBlocks, c.verified);
      EXPECT_EQ(stats_.HashedBlocks, c.hashed);
    }
  }
}

TEST_F(VerifiedOldTest, UnchangedFilesCopiedWholeAreTakenAsChecked) {
  auto copy = [](PatchBuilder& p) { p.Rsync(0, {BlockRange(1, 0, 3)}); };
  ASSERT_OK(Apply({{"n.bin", kS}}, copy, {{"n.bin", kS}}));
  EXPECT_EQ(stats_.VerifiedBlocks, 3);
  EXPECT_EQ(stats_.HashedBlocks, 0);
  // Copied from the verified file, but the signature lists other bytes.
  std::string other = kS;
  other[2 * B] ^= 1;
  EXPECT_EQ(ERROR_MESSAGE(Apply({{"n.bin", kS}}, copy, {{"n.bin", other}})),
            Wound("~5 B wound 128.00 KiB into n.bin"));
}

// What the check read is only taken for what is there now when nothing wrote to
// the file since: otherwise its blocks are hashed like any others.
TEST_F(VerifiedOldTest, OldFilesChangedSinceTheCheckOrTooRecentAreHashed) {
  auto copy = [](PatchBuilder& p) { p.Rsync(0, {BlockRange(0, 0, 2), BlockRange(0, 2, 2)}); };
  std::string damaged = kA;
  damaged[2 * B + 3] ^= 1;
  WriteTree(old_, {{"a.bin", damaged}});
  EXPECT_THAT(ERROR_MESSAGE(Apply({{"n.bin", kA}}, copy, {{"n.bin", kA}})),
              EndsWith(Wound("~64.00 KiB wound 128.00 KiB into n.bin")));
  EXPECT_EQ(stats_.VerifiedBlocks, 0);

  // Written just before its stamp: a later write could keep its time.
  WriteTree(old_, {{"a.bin", kA}});
  Stamp();
  ASSERT_FALSE(verified_.Stamps[0].has_value());
  ASSERT_OK(Apply({{"n.bin", kA}}, copy, {{"n.bin", kA}}));
  EXPECT_EQ(stats_.VerifiedBlocks, 0);
  EXPECT_EQ(stats_.HashedBlocks, 4);
}

// An old file taken as checked that changes before the new build is complete
// fails the build: what was copied may not be what was verified.
TEST_F(VerifiedOldTest, OldFileChangedWhileTheBuildIsMadeFailsTheCommit) {
  const fs::path sig = dir_ / "new.sig";
  WriteTree(dir_ / "listed", {{"n.bin", kA}});
  const auto signature = SignatureOf(dir_ / "listed", sig);
  const Container target = ContainerOf({{"a.bin", kA}, {"s.bin", kS}});
  const Container source = ContainerOf({{"n.bin", kA}});
  for (const bool change : {false, true}) {
    SCOPED_TRACE(change ? "changed" : "unchanged");
    const fs::path out = dir_ / (change ? "out-changed" : "out-unchanged");
    pools::FsPool pool(target, old_);
    auto fresh = bowl::NewFreshBowl({.TargetContainer = &target,
                                     .SourceContainer = &source,
                                     .TargetPool = &pool,
                                     .OutputFolder = out});
    ASSERT_OK(fresh);
    bowl::CheckStats stats;
    auto checked = bowl::NewCheckedBowl(std::move(*fresh), source, target, pool, signature,
                                        kContext, &verified_, &stats);
    ASSERT_OK(checked);
    auto writer = (*checked)->GetWriter(0);
    ASSERT_OK(writer);
    ASSERT_OK((*writer)->Resume(nullptr));
    ASSERT_OK((*writer)->WriteFrom(AsBytes(kA), {.OldFile = 0, .OldOffset = 0}));
    ASSERT_OK((*writer)->Finalize());
    ASSERT_OK((*writer)->Close());
    EXPECT_EQ(stats.VerifiedBlocks, 4);
    if (change) {
      std::string later = kA;
      later[0] ^= 1;
      WriteTree(old_, {{"a.bin", later}});
      EXPECT_EQ(ERROR_MESSAGE((*checked)->Commit()),
                Wound("\"a.bin\" of the old build changed while the new build was made from it"));
    } else {
      EXPECT_OK((*checked)->Commit());
    }
    ASSERT_OK(pool.Close());
  }
}

}  // namespace
}  // namespace orvane::patchengine::patcher
