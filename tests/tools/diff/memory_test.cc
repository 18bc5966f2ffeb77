// The patch maker's memory bound, checked against what it really allocates: this
// binary counts every operator new, so its peak is the heap the maker held at
// once (the Brotli encoders allocate apart and are checked in section_test.cc).
#include <fmt/format.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "patch.h"
#include "section.h"
#include "support/test_support.h"
#include "tree.h"

namespace {

std::atomic<std::int64_t> g_live{0};
std::atomic<std::int64_t> g_peak{0};

void* Counted(std::size_t size, std::size_t align = 0) {
  void* p = align > alignof(std::max_align_t)
                ? std::aligned_alloc(align, (size + align - 1) / align * align)
                : std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const auto n = static_cast<std::int64_t>(malloc_usable_size(p));
  const std::int64_t now = g_live.fetch_add(n) + n;
  std::int64_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return p;
}

void Uncounted(void* p) {
  if (p == nullptr) return;
  g_live.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)));
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return Counted(n); }
void* operator new[](std::size_t n) { return Counted(n); }
void* operator new(std::size_t n, std::align_val_t a) {
  return Counted(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return Counted(n, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { Uncounted(p); }
void operator delete[](void* p) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { Uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Uncounted(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Uncounted(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Uncounted(p); }

namespace orvane::publish::diff {
namespace {

namespace fs = std::filesystem;
using testing::Put;
using testing::Random;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

// A rebuilt executable: small edits every so many bytes, so that every block
// changes and the binary difference wins. Inserted bytes shift what follows,
// which takes a control each.
std::string Rebuilt(const std::string& s, std::size_t every, bool insert) {
  std::string out;
  out.reserve(s.size() + s.size() / every + 1);
  for (std::size_t at = 0; at < s.size(); at += every) {
    std::string_view run = std::string_view(s).substr(at, every);
    out += run;
    if (run.size() < 4) break;
    if (insert) {
      out += static_cast<char>(run[0] ^ 0x5a);
    } else {
      out[out.size() - 1] = static_cast<char>(out.back() + 1);
      out[out.size() - 4] = static_cast<char>(out[out.size() - 4] ^ 0x40);
    }
  }
  return out;
}

// The heap held at most while making the patch; the section is cheap here
// (quality 5, small window) so that the entries' share is what is measured.
std::int64_t PeakOfPatch(const fs::path& old_dir, const fs::path& new_dir, const fs::path& out,
                         DiffOptions options) {
  options.quality = 5;
  options.window_bits = 16;
  options.piece_size = std::size_t{1} << 16;
  g_peak.store(g_live.load());
  const std::int64_t before = g_live.load();
  auto stats = WritePatchFile(old_dir, new_dir, out, options);
  EXPECT_TRUE(stats.has_value()) << (stats ? "" : stats.error().Message());
  if (stats) {
    EXPECT_GT(stats->bsdiff_entries, 0);
  }
  return g_peak.load() - before;
}

// The section as PeakOfPatch sets it, with one piece at a time.
SectionOptions Section() {
  SectionOptions s;
  s.quality = 5;
  s.window_bits = 16;
  s.piece_size = std::size_t{1} << 16;
  return s;
}

struct PairCase {
  const char* name;
  std::int64_t old_size;
  std::int64_t new_size;  // the rebuilt old file, cut or grown with random bytes
  std::size_t every;      // bytes between edits
  bool insert = false;    // edits insert a byte rather than change two
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.name; }

class EntryMemoryTest : public ::testing::TestWithParam<PairCase> {};

// One file pair alone: the heap never passes the estimate of its entry next to
// one thread's buffers (3.25 MiB), the index, the containers and the section's
// pieces of 64 KiB.
TEST_P(EntryMemoryTest, HeapStaysWithinTheEstimate) {
  const PairCase& c = GetParam();
  orvane::testing::TempDir dir;
  const fs::path old_dir = dir / "old", new_dir = dir / "new";
  const std::string old = Random(static_cast<std::size_t>(c.old_size), 7);
  std::string rebuilt = Rebuilt(old, c.every, c.insert);
  if (c.new_size < c.old_size) rebuilt.resize(static_cast<std::size_t>(c.new_size));
  if (c.new_size > c.old_size) {
    rebuilt += Random(static_cast<std::size_t>(c.new_size - c.old_size), 8);
  }
  Put(old_dir, "app.bin", old);
  Put(new_dir, "app.bin", rebuilt);
  DiffOptions options;
  options.threads = 1;
  const std::int64_t peak = PeakOfPatch(old_dir, new_dir, dir / "p.patch", options);
  const std::int64_t bound = EntryMemory(c.new_size, c.old_size) + 6 * kMiB;
  EXPECT_LE(peak, bound) << "peak " << peak / kMiB << " MiB, estimate "
                         << EntryMemory(c.new_size, c.old_size) / kMiB << " MiB";
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, EntryMemoryTest,
    ::testing::Values(
        // An old file of 16 MiB or more is bucketed by 3 bytes: a 64 MiB table.
        PairCase{"LargeOldFile", 20 * kMiB, 20 * kMiB, 3000},
        PairCase{"SmallOldFile", 4 * kMiB, 4 * kMiB, 3000},
        // Most of the new file matches nothing: the entries outgrow the old file.
        PairCase{"NewFileMuchLarger", 2 * kMiB, 12 * kMiB, 3000},
        // A byte inserted every 100: a control each, more than in the
        // executables measured (one per 130 to 160 bytes).
        PairCase{"DenseInsertions", 6 * kMiB, 6 * kMiB, 100, true}),
    [](const auto& p) { return std::string(p.param.name); });

// Several files on several threads within a budget that holds only some of them
// at once: the heap stays within the budget.
TEST(MemoryBudgetTest, ConcurrentFilesStayWithinTheBudget) {
  orvane::testing::TempDir dir;
  const fs::path old_dir = dir / "old", new_dir = dir / "new";
  constexpr std::int64_t kSize = 6 * kMiB;
  for (int i = 0; i < 6; ++i) {
    const std::string old = Random(static_cast<std::size_t>(kSize), 20 + i);
    Put(old_dir, fmt::format("f{}.bin", i), old);
    Put(new_dir, fmt::format("f{}.bin", i), Rebuilt(old, 3000, false));
  }
  DiffOptions options;
  options.threads = 4;
  // Room for two files at once next to what is set aside (the section, four
  // threads' buffers, the program itself), not for three.
  const std::int64_t set_aside = SectionMemory(Section()) + 4 * 4 * kMiB + 16 * kMiB;
  options.memory_budget = set_aside + EntryMemory(kSize, kSize) * 5 / 2;
  const std::int64_t peak = PeakOfPatch(old_dir, new_dir, dir / "p.patch", options);
  // Not in this heap: the section's encoders (allocated apart) and the program's
  // own memory.
  const std::int64_t heap_budget = options.memory_budget - SectionMemory(Section()) - 8 * kMiB;
  EXPECT_LE(peak, heap_budget) << "peak " << peak / kMiB << " MiB, budget " << heap_budget / kMiB
                               << " MiB";
}

}  // namespace
}  // namespace orvane::publish::diff
