// Applying patches as the upgrade does: read from an HTTP server that drops the
// connection, and in bounded memory whatever the size of the files.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <stop_token>

#include "patchengine/bowl/fresh_bowl.h"
#include "patchengine/patcher/patch_builder.h"
#include "patchengine/patcher/patcher.h"
#include "patchengine/pools/fs_pool.h"
#include "patchengine/signature/signature.h"
#include "patchengine/signature/writer.h"
#include "patchengine/wire/test_sources.h"
#include "remote/range_server.h"
#include "remote/remote.h"
#include "source/file.h"
#include "source/memory.h"
#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define ORVANE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ORVANE_TEST_ASAN 1
#endif
#endif

#ifdef ORVANE_TEST_ASAN
// From the AddressSanitizer runtime (gcc ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace orvane::patchengine::patcher {
namespace {

namespace fs = std::filesystem;
using ::orvane::testing::RangeServer;
using ::orvane::testing::ReadFile;
using ::orvane::testing::TempDir;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace ::orvane::patchengine::testing;

constexpr std::int64_t kBlock = 65536;
constexpr std::int64_t kMiB = 1024 * 1024;

using ::orvane::testing::Pattern;

TEST(RemotePatchTest, AppliesAPatchReadOverHttpThroughADroppedConnection) {
  TempDir dir;
  const std::string kept = Pattern(200000, 7);
  WriteTree(dir / "old", {{"kept.bin", kept}});
  // Literal bytes make the patch itself large and incompressible.
  const std::string fresh = Pattern(3 * kMiB + 123, 8);
  Container target = ContainerOf({{"kept.bin", kept}});
  Container source =
      MakeContainer({{.path = "bin/fresh", .size = static_cast<std::int64_t>(fresh.size())},
                     {.path = "kept.bin", .size = 200000}},
                    {"bin"});
  PatchBuilder builder(target, source);
  std::vector<SyncOp> ops;
  for (std::size_t at = 0; at < fresh.size(); at += 256 * 1024)
    ops.push_back(Data(fresh.substr(at, 256 * 1024)));
  builder.Rsync(0, ops);
  builder.Rsync(1, {BlockRange(0, 0, 4)});
  const std::string patch = builder.Build();
  ASSERT_GT(patch.size(), static_cast<std::size_t>(3 * kMiB));

  RangeServer server(patch);
  remote::Settings settings;
  settings.retry_delay = std::chrono::milliseconds(10);
  settings.max_retry_delay = std::chrono::milliseconds(40);

  std::mutex mu;
  std::vector<std::string> warnings;
  progress::Consumer consumer;
  consumer.OnMessage = [&](std::string_view level, std::string_view message) {
    std::lock_guard lock(mu);
    if (level == "warning") warnings.emplace_back(message);
  };
  auto file = remote::Open(server.Url(), consumer, settings);
  ASSERT_OK(file);
  // Every body from now on breaks off half-way through the patch, once.
  server.SetFaults({.drops = 2, .drop_after = static_cast<std::int64_t>(patch.size() / 2)});
  auto src = (*file)->NewSource();
  ASSERT_OK(src);

  ASSERT_OK(ApplyPatch(**src, dir / "old", dir / "new", consumer));
  EXPECT_EQ(ReadFile(dir / "new/bin/fresh"), fresh);
  EXPECT_EQ(ReadFile(dir / "new/kept.bin"), kept);

  // The reading went on from where the connection broke.
  EXPECT_GE(server.Faulted(), 1);
  bool reopened = false;
  for (const auto& range : server.Ranges()) {
    std::int64_t first = 0;
    if (std::sscanf(range.c_str(), "bytes=%ld-", &first) == 1 &&
        first >= static_cast<std::int64_t>(patch.size() / 2)) {
      reopened = true;
    }
  }
  EXPECT_TRUE(reopened) << ::testing::PrintToString(server.Ranges());
  std::lock_guard lock(mu);
  EXPECT_FALSE(warnings.empty());
}

// Heap bytes in use now.
std::int64_t HeapInUse() {
#ifdef ORVANE_TEST_ASAN
  return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 info = mallinfo2();
  return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

// A fresh bowl that makes the new build of `patcher` in `out` from the old one `pool` reads.
Result<std::unique_ptr<bowl::Bowl>> FreshBowlFor(const Patcher& patcher, pools::Pool& pool,
                                                 const fs::path& out) {
  return bowl::NewFreshBowl({.TargetContainer = &patcher.GetTargetContainer(),
                             .SourceContainer = &patcher.GetSourceContainer(),
                             .TargetPool = &pool,
                             .OutputFolder = out});
}

// A writer and a bowl that pass everything on to the ones they wrap; the test bowls
// below change what they need.
class ForwardingWriter : public bowl::EntryWriter {
 public:
  explicit ForwardingWriter(std::unique_ptr<bowl::EntryWriter> inner) : inner_(std::move(inner)) {}
  Result<> Close() override { return inner_->Close(); }
  Result<> Finalize() override { return inner_->Finalize(); }
  Result<std::int64_t> Resume(const bowl::WriterCheckpoint* c) override {
    return inner_->Resume(c);
  }
  Result<bowl::WriterCheckpoint> Save() override { return inner_->Save(); }
  std::int64_t Tell() const override { return inner_->Tell(); }
  Result<> Write(std::span<const std::byte> bytes) override { return inner_->Write(bytes); }

 private:
  std::unique_ptr<bowl::EntryWriter> inner_;
};

class ForwardingBowl : public bowl::Bowl {
 public:
  explicit ForwardingBowl(std::unique_ptr<bowl::Bowl> inner) : inner_(std::move(inner)) {}
  Result<> Close() override { return inner_->Close(); }
  Result<> Commit() override { return inner_->Commit(); }
  Result<> Resume(const bowl::BowlCheckpoint* c) override { return inner_->Resume(c); }
  Result<bowl::BowlCheckpoint> Save() override { return inner_->Save(); }
  Result<> Transpose(const bowl::Transposition& t) override { return inner_->Transpose(t); }
  Result<std::unique_ptr<bowl::EntryWriter>> GetWriter(std::int64_t index) override {
    return inner_->GetWriter(index);
  }

 private:
  std::unique_ptr<bowl::Bowl> inner_;
};

// A bowl that notes the heap in use at every write of the new build.
class SamplingBowl final : public ForwardingBowl {
 public:
  using ForwardingBowl::ForwardingBowl;

  Result<> Transpose(const bowl::Transposition& t) override {
    Sample();
    return ForwardingBowl::Transpose(t);
  }
  Result<std::unique_ptr<bowl::EntryWriter>> GetWriter(std::int64_t index) override {
    auto w = ForwardingBowl::GetWriter(index);
    if (!w) return Fail(w.error());
    return std::make_unique<Writer>(std::move(*w), *this);
  }

  void Sample() { peak = std::max(peak, HeapInUse()); }
  std::int64_t peak = 0;

 private:
  class Writer final : public ForwardingWriter {
   public:
    Writer(std::unique_ptr<bowl::EntryWriter> inner, SamplingBowl& bowl)
        : ForwardingWriter(std::move(inner)), bowl_(&bowl) {}
    Result<> Write(std::span<const std::byte> bytes) override {
      bowl_->Sample();
      return ForwardingWriter::Write(bytes);
    }

   private:
    SamplingBowl* bowl_;
  };
};

TEST(BoundedMemoryTest, LargeFilesAreStreamedAndTheOldFileCacheIsBounded) {
  TempDir dir;
  constexpr std::int64_t kSize = 40 * kMiB;
  constexpr std::int64_t kPieces = kSize / kMiB;
  // The piece of the old file that the k-th MiB of the second new file comes
  // from: all over the old file, so the chunk cache has to evict.
  auto piece = [](std::int64_t k) { return (k * 17) % kPieces; };

  std::string patch;
  Container target = MakeContainer({{.path = "old.bin", .size = kSize}});
  Container source = MakeContainer(
      {{.path = "reversed.bin", .size = kSize}, {.path = "shuffled.bin", .size = kSize}});
  {
    WriteTree(dir / "old", {{"old.bin", Pattern(kSize, 9)}});
    PatchBuilder builder(target, source);
    std::vector<SyncOp> reversed;
    for (std::int64_t b = kSize / kBlock - 1; b >= 0; --b) reversed.push_back(BlockRange(0, b, 1));
    builder.Rsync(0, reversed);
    std::vector<Control> controls;
    for (std::int64_t k = 0; k < kPieces; ++k) {
      const std::int64_t next = k + 1 < kPieces ? piece(k + 1) : 0;
      controls.push_back(Ctl(std::string(kMiB, '\0'), "", (next - piece(k) - 1) * kMiB));
    }
    builder.Bsdiff(1, 0, controls);
    patch = builder.Build();
  }
  ASSERT_LT(patch.size(), static_cast<std::size_t>(kMiB));

  auto src = source::NewMemorySource(patch);
  const std::int64_t baseline = HeapInUse();
  std::int64_t peak = 0;
  {
    auto p = New(*src, {});
    ASSERT_OK(p);
    pools::FsPool pool((*p)->GetTargetContainer(), dir / "old");
    auto fresh = FreshBowlFor(**p, pool, dir / "new");
    ASSERT_OK(fresh);
    SamplingBowl sampling(std::move(*fresh));
    ASSERT_OK((*p)->Resume(pool, sampling));
    ASSERT_OK(pool.Close());
    peak = sampling.peak;
  }

  // The chunk cache (32 MiB), the blocks decoded ahead (2 MiB), a 1 MiB control,
  // the decoder's window and buffers: well below the 80 MiB written and the 40 MiB
  // old file.
  EXPECT_LT(peak - baseline, 56 * kMiB) << "peak heap above the baseline: " << (peak - baseline);

  const std::string old = ReadFile(dir / "old/old.bin");
  const std::string reversed = ReadFile(dir / "new/reversed.bin");
  ASSERT_EQ(reversed.size(), old.size());
  for (std::int64_t b = 0; b < kSize / kBlock; ++b) {
    ASSERT_EQ(reversed.compare(b * kBlock, kBlock, old, kSize - (b + 1) * kBlock, kBlock), 0) << b;
  }
  const std::string shuffled = ReadFile(dir / "new/shuffled.bin");
  ASSERT_EQ(shuffled.size(), old.size());
  for (std::int64_t k = 0; k < kPieces; ++k) {
    ASSERT_EQ(shuffled.compare(k * kMiB, kMiB, old, piece(k) * kMiB, kMiB), 0) << k;
  }
}

// What the checked apply of an unchanged build of `files` files takes on the heap
// beyond what is held before it (both signatures and the patch), and what one
// copy of the build's container takes. With `respelled`, the patch's containers
// carry a field no reader uses (a file's offset) that the signatures' do not, so
// that they are equal to what the patcher reads but not encoded alike.
struct ListCost {
  std::int64_t Apply = 0;
  std::int64_t Container = 0;
};

ListCost CheckedApplyCost(int files, bool respelled) {
  TempDir dir;
  std::map<std::string, std::string> tree;
  for (int i = 0; i < files; ++i) {
    tree[fmt::format("data/folder-{:02}/file-{:05}.dat", i % 50, i)] = std::to_string(i);
  }
  WriteTree(dir / "old", tree);
  auto signature_of = [&](const char* name) {
    EXPECT_OK(signature::WriteSignatureFile(dir / "old", dir / name));
    auto file = source::OpenFile(dir / name);
    EXPECT_OK(file);
    std::stop_source never;
    auto info = signature::ReadSignature(never.get_token(), **file);
    EXPECT_OK(info);
    return info ? std::move(*info) : signature::SignatureInfo{};
  };
  const signature::SignatureInfo old_signature = signature_of("old.sig");
  const signature::SignatureInfo new_signature = signature_of("new.sig");
  const bowl::VerifiedOldBuild verified{
      .Folder = dir / "old",
      .Signature = &old_signature,
      .Stamps = bowl::StampFiles(dir / "old", old_signature.Container)};

  Container target = old_signature.Container;
  Container source = new_signature.Container;
  if (respelled) {
    target.mutable_files(0)->set_offset(1);
    source.mutable_files(0)->set_offset(1);
  }
  // Uncompressed: the decoder's buffers do not depend on how the patch was spelled.
  PatchBuilder builder(std::move(target), std::move(source), NONE);
  for (int i = 0; i < files; ++i) builder.Rsync(i, {BlockRange(i, 0, 1)});
  auto patch = source::NewMemorySource(builder.Build());

  ListCost cost;
  {
    const std::int64_t before = HeapInUse();
    Container copy = new_signature.Container;
    cost.Container = HeapInUse() - before;
  }
  std::int64_t peak = 0;
  progress::Consumer consumer;
  consumer.OnProgressLabel = [&](std::string_view) { peak = std::max(peak, HeapInUse()); };
  const std::int64_t baseline = HeapInUse();
  EXPECT_OK(ApplyPatchChecked(*patch, dir / "old", dir / "new", consumer,
                              {.Signature = &new_signature, .Old = &verified}));
  cost.Apply = peak - baseline;
  EXPECT_EQ(ReadFile(dir / "new/data/folder-01/file-00001.dat"), "1");
  return cost;
}

// The upgrade holds the signatures of both builds. A patch whose containers
// encode as theirs does not hold the file lists a second time.
TEST(BoundedMemoryTest, ACheckedApplyHoldsEachBuildsFileListOnce) {
  constexpr int kFiles = 5000;
  const ListCost shared = CheckedApplyCost(kFiles, false);
  const ListCost held = CheckedApplyCost(kFiles, true);
  ASSERT_GT(shared.Container, kFiles * 64) << "the list should take room of its own";
  // Two lists fewer, give or take the allocator's rounding.
  EXPECT_GT(held.Apply - shared.Apply, 3 * shared.Container / 2)
      << "shared: " << shared.Apply << " bytes, held twice: " << held.Apply
      << ", a container: " << shared.Container;
}

// A bowl whose writer of new file `file` fails from its `fail_at`-th write on, as
// a full disk would.
class FailingBowl final : public ForwardingBowl {
 public:
  FailingBowl(std::unique_ptr<bowl::Bowl> inner, std::int64_t file, int fail_at)
      : ForwardingBowl(std::move(inner)), file_(file), fail_at_(fail_at) {}

  Result<std::unique_ptr<bowl::EntryWriter>> GetWriter(std::int64_t index) override {
    auto w = ForwardingBowl::GetWriter(index);
    if (!w) return Fail(w.error());
    return std::make_unique<Writer>(std::move(*w), index == file_ ? fail_at_ : 0);
  }

 private:
  class Writer final : public ForwardingWriter {
   public:
    Writer(std::unique_ptr<bowl::EntryWriter> inner, int fail_at)
        : ForwardingWriter(std::move(inner)), left_(fail_at) {}
    Result<> Write(std::span<const std::byte> bytes) override {
      if (left_ > 0 && --left_ == 0) return Fail(Errorf("write: no space left on device"));
      return ForwardingWriter::Write(bytes);
    }

   private:
    int left_;  // writes until the failing one; 0: none fails
  };
  std::int64_t file_;
  int fail_at_;
};

// The section is decoded ahead on a thread of its own: an apply that ends early,
// on a failed write or a broken stream, fails as it did, stops the decoding there
// and returns.
TEST(ReadAheadApplyTest, AnApplyThatEndsEarlyStopsItsDecoding) {
  TempDir dir;
  const std::string old = Pattern(4 * kMiB, 5);
  WriteTree(dir / "old", {{"old.bin", old}});
  // Bytes that do not compress: the compressed section is as long as what it
  // decodes to, so how far it was read says how far decoding went.
  const std::string fresh = Pattern(24 * kMiB, 6);
  std::string edits(old.size(), '\0');
  std::string edited = old;
  for (std::size_t at = 0; at < edits.size(); at += 4099) {
    edits[at] = 1;
    edited[at] = static_cast<char>(edited[at] + 1);
  }
  Container target = ContainerOf({{"old.bin", old}});
  Container source =
      MakeContainer({{.path = "edited.bin", .size = static_cast<std::int64_t>(old.size())},
                     {.path = "fresh.bin", .size = static_cast<std::int64_t>(fresh.size())}});
  PatchBuilder builder(target, source);
  builder.Bsdiff(0, 0, {Ctl(edits, "", 0)});
  std::vector<SyncOp> ops;
  for (std::size_t at = 0; at < fresh.size(); at += 256 * 1024)
    ops.push_back(Data(fresh.substr(at, 256 * 1024)));
  builder.Rsync(1, ops);
  const std::string patch = builder.Build();
  ASSERT_GT(patch.size(), fresh.size());

  struct Case {
    std::string name;
    std::string patch;
    std::int64_t file;  // whose third write fails; -1: none
    std::string message;
    bool stops_early;  // decoding stops well before the end of the section
  };
  const std::string kFull = "write: no space left on device";
  const Case cases[] = {
      {"nothing fails", patch, -1, "", false},
      {"a write of the difference fails", patch, 0, kFull, true},
      {"a write of the literal file fails", patch, 1, kFull, true},
      {"the section is cut in the literal file", patch.substr(0, patch.size() * 2 / 3), -1,
       "reading the patch entry of file 1: brotli: compressed stream is truncated", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "new");
    auto sliced = std::make_unique<SlicedSource>(source::NewMemorySource(c.patch), 1 << 20);
    SlicedSource& counted = *sliced;
    Result<> applied;
    {
      auto p = New(counted, {});
      ASSERT_OK(p);
      pools::FsPool pool((*p)->GetTargetContainer(), dir / "old");
      auto fresh_bowl = FreshBowlFor(**p, pool, dir / "new");
      ASSERT_OK(fresh_bowl);
      FailingBowl failing(std::move(*fresh_bowl), c.file, 3);
      applied = (*p)->Resume(pool, failing);
      ASSERT_OK(pool.Close());
    }
    if (c.message.empty()) {
      ASSERT_OK(applied);
      EXPECT_TRUE(ReadFile(dir / "new/edited.bin") == edited);
      EXPECT_TRUE(ReadFile(dir / "new/fresh.bin") == fresh);
      EXPECT_EQ(*counted.with_sections, c.patch.size());
      continue;
    }
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().Message(), c.message);
    if (c.stops_early) {
      // What was decoded ahead is bounded: a few blocks and the decoder's input.
      EXPECT_LT(*counted.with_sections, 12 * kMiB) << "of " << c.patch.size();
    }
  }
}

}  // namespace
}  // namespace orvane::patchengine::patcher
