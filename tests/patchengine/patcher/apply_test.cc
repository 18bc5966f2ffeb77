// Applying patches as the upgrade does: read from an HTTP server that drops the
// connection, and in bounded memory whatever the size of the files.
#include <filesystem>
#include <mutex>

#include "patchengine/bowl/fresh_bowl.h"
#include "patchengine/patcher/patch_builder.h"
#include "patchengine/patcher/patcher.h"
#include "patchengine/pools/fs_pool.h"
#include "remote/range_server.h"
#include "remote/remote.h"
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

// A bowl that notes the heap in use at every write of the new build.
class SamplingBowl final : public bowl::Bowl {
 public:
  explicit SamplingBowl(std::unique_ptr<bowl::Bowl> inner) : inner_(std::move(inner)) {}

  Result<> Close() override { return inner_->Close(); }
  Result<> Commit() override { return inner_->Commit(); }
  Result<> Resume(const bowl::BowlCheckpoint* c) override { return inner_->Resume(c); }
  Result<bowl::BowlCheckpoint> Save() override { return inner_->Save(); }
  Result<> Transpose(const bowl::Transposition& t) override {
    Sample();
    return inner_->Transpose(t);
  }
  Result<std::unique_ptr<bowl::EntryWriter>> GetWriter(std::int64_t index) override {
    auto w = inner_->GetWriter(index);
    if (!w) return Fail(w.error());
    return std::make_unique<Writer>(std::move(*w), *this);
  }

  void Sample() { peak = std::max(peak, HeapInUse()); }
  std::int64_t peak = 0;

 private:
  class Writer final : public bowl::EntryWriter {
   public:
    Writer(std::unique_ptr<bowl::EntryWriter> inner, SamplingBowl& bowl)
        : inner_(std::move(inner)), bowl_(&bowl) {}
    Result<> Close() override { return inner_->Close(); }
    Result<> Finalize() override { return inner_->Finalize(); }
    Result<std::int64_t> Resume(const bowl::WriterCheckpoint* c) override {
      return inner_->Resume(c);
    }
    Result<bowl::WriterCheckpoint> Save() override { return inner_->Save(); }
    std::int64_t Tell() const override { return inner_->Tell(); }
    Result<> Write(std::span<const std::byte> bytes) override {
      bowl_->Sample();
      return inner_->Write(bytes);
    }

   private:
    std::unique_ptr<bowl::EntryWriter> inner_;
    SamplingBowl* bowl_;
  };
  std::unique_ptr<bowl::Bowl> inner_;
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
    auto fresh = bowl::NewFreshBowl({.TargetContainer = &(*p)->GetTargetContainer(),
                                     .SourceContainer = &(*p)->GetSourceContainer(),
                                     .TargetPool = &pool,
                                     .OutputFolder = dir / "new"});
    ASSERT_OK(fresh);
    SamplingBowl sampling(std::move(*fresh));
    ASSERT_OK((*p)->Resume(pool, sampling));
    ASSERT_OK(pool.Close());
    peak = sampling.peak;
  }

  // The chunk cache (32 MiB), a 1 MiB control held twice, the decoder's window and
  // buffers: well below the 80 MiB written and the 40 MiB old file.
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

}  // namespace
}  // namespace orvane::patchengine::patcher
