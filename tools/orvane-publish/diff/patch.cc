#include "patch.h"

#include <brotli/encode.h>

#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "block_ops.h"
#include "bsdiff.h"
#include "budget.h"
#include "heap.h"
#include "old_index.h"
#include "patchengine/container/container.h"
#include "patchengine/signature/writer.h"
#include "patchengine/wire/atomic_writer.h"
#include "patchengine/wire/wire.h"
#include "platform/host.h"
#include "section.h"
#include "sketch.h"

namespace orvane::publish::diff {
namespace {

namespace fs = std::filesystem;

// Candidate entries are compared by what they carry: literal bytes, and the
// difference bytes that are not zero. When one carries less than a quarter of
// the other it wins; otherwise both are compressed at this quality, close enough
// to the final compression's ranking and much faster.
constexpr int kClearWin = 4;
constexpr int kEstimateQuality = 5;
constexpr std::size_t kHashBufferSize = std::size_t{1024} * 1024;

// Sits below both the plain frames and the compressor, so it counts the bytes of the finished
// patch, after compression. A write that fails is not counted. The destination is held by
// reference and must outlive it.
class CountingWriter final : public pe::Writer {
 public:
  explicit CountingWriter(pe::Writer& dest) : dest_(dest) {}
  Result<> Write(std::span<const std::byte> bytes) override {
    if (auto r = dest_.Write(bytes); !r) return r;
    count_ += static_cast<std::int64_t>(bytes.size());
    return {};
  }
  [[nodiscard]] std::int64_t Count() const { return count_; }

 private:
  pe::Writer& dest_;
  std::int64_t count_ = 0;
};

Result<std::size_t> CompressedSize(std::string_view bytes) {
  // Not written before use: only the pages the output reaches become resident.
  std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size()) + 64;
  auto out = std::make_unique_for_overwrite<std::uint8_t[]>(size);
  if (BrotliEncoderCompress(kEstimateQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                            bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            &size, out.get()) == 0) {
    return Fail(Errorf("brotli: cannot compress {} bytes", bytes.size()));
  }
  return size;
}

// What making an entry holds, phase by phase (EntryMaker::Entry). Each frame of
// an entry costs a few bytes of its own: its length, its type, its fields' tags.
constexpr std::int64_t kFrameBytes = 32;
// Binary differences found one control per 130 to 160 new bytes on Firefox's
// update; 64 leaves room for more scattered edits.
constexpr std::int64_t kBytesPerControl = 64;
// The quality-5 encoder that ranks two entries (CompressedSize): its allocations
// peak at 34 MiB with a window of 22 bits.
constexpr std::int64_t kRankingEncoder = std::int64_t{48} << 20;
// Protocol Buffers' messages and what else an entry holds besides its buffers.
constexpr std::int64_t kEntrySlack = std::int64_t{1} << 20;
// The program itself, its libraries and the two containers: 12 MiB resident
// besides one thread's buffers after making a patch of one small file.
constexpr std::int64_t kProcessMemory = std::int64_t{16} << 20;

// An RSYNC entry: at most a DATA run and a BLOCK_RANGE per 64 KiB of the file.
std::int64_t EntryBound(std::int64_t new_size) {
  return new_size + (new_size / static_cast<std::int64_t>(kMaxDataSize) + 2) * 2 * kFrameBytes;
}

std::int64_t Controls(std::int64_t new_size) { return new_size / kBytesPerControl + 1; }

// A BSDIFF entry: every new byte once, as a difference or a literal byte, and a
// frame per control (bsdiff.cc reserves it exactly once the controls are known).
std::int64_t BsdiffEntryBound(std::int64_t new_size) {
  return new_size + (Controls(new_size) + 2) * kFrameBytes;
}

// Protocol Buffers strings must be UTF-8: a name that is not could be written but
// never read back.
bool IsUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned c = p[i];
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    // A stray continuation byte or a lead byte from 0xF8 up has length 0. A sequence cut off by
    // the end of the string is refused here, before its missing bytes could be read.
    if (len == 0 || i + len > n) return false;
    // Keeps the payload bits of the lead byte. For E2 82 AC the mask is 0x0F, which leaves 2; the
    // next bytes make it 0x82 and then 0x20AC.
    std::uint32_t cp = len == 1 ? c : c & (0x7Fu >> len);
    for (std::size_t k = 1; k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      cp = cp << 6 | (p[i + k] & 0x3F);
    }
    // The smallest code point each length may carry, which refuses overlong forms: C0 AF decodes
    // to 0x2F, below 0x80. Surrogates and values above 0x10FFFF are refused too.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// Runs on both containers before anything is written or indexed, so a build with unusable names
// fails early and the message says which build it was.
Result<> CheckContainer(const pe::Container& c, std::string_view which) {
  auto check = [&](std::string_view what, std::string_view text) -> Result<> {
    if (!IsUtf8(text)) return Fail(Errorf("{} build: {} {:?} is not UTF-8", which, what, text));
    return {};
  };
  for (const auto& d : c.dirs()) {
    if (auto r = check("path", d.path()); !r) return r;
  }
  for (const auto& f : c.files()) {
    if (auto r = check("path", f.path()); !r) return r;
  }
  for (const auto& l : c.symlinks()) {
    if (auto r = check("path", l.path()); !r) return r;
    if (auto r = check("link target", l.dest()); !r) return r;
  }
  if (auto r = pe::container::AssertCaseInsensitiveSafe(c); !r) {
    return Fail(Wrapf(r.error(), "{} build", which));
  }
  return {};
}

// A view, not a copy: it is good only while the vector lives and is not resized.
std::span<const std::uint8_t> AsU8(const std::vector<std::byte>& v) {
  return {reinterpret_cast<const std::uint8_t*>(v.data()), v.size()};
}

// The entry of one new file, made by a worker and written by the caller's thread.
struct Made {
  std::string bytes;  // the entry's frames
  DiffStats stats;    // what it counts for
};

// Makes entries; one per thread, over a shared read-only index.
class EntryMaker {
 public:
  // References to the caller's objects, which must outlive the makers. The two tables are filled
  // before the workers start and only read afterwards, so threads share them without a lock.
  struct Shared {
    const fs::path& old_folder;
    const pe::Container& old_container;
    const fs::path& new_folder;
    const pe::Container& new_container;
    const DiffOptions& options;
    const OldIndex& index;
    std::unordered_map<std::string, std::uint32_t> old_by_path;
    // Old files the new build no longer has at their path: where moved and
    // renamed files come from.
    std::vector<std::uint32_t> removed;
  };

  // What a maker holds between files.
  static std::int64_t Memory() {
    return BlockMatcher::Memory() + static_cast<std::int64_t>(kHashBufferSize);
  }

  EntryMaker(const Shared& shared, pe::signature::HashContext hasher)
      : s_(shared),
        hasher_(std::move(hasher)),
        matcher_(s_.index, hasher_),
        hash_buffer_(kHashBufferSize) {}

  Result<Made> Make(int i) {
    made_ = {};
    pe::StringWriter entry;
    pe::wire::WriteContext out(entry);
    if (auto r = Entry(i, entry, out); !r) return Fail(r.error());
    made_.bytes = std::move(entry.data);
    return std::move(made_);
  }

  // The old file new file i is diffed against, if any: the one of the same path,
  // else the removed file it most resembles.
  std::optional<std::uint32_t> SamePath(int i) const {
    auto it = s_.old_by_path.find(s_.new_container.files(i).path());
    if (it == s_.old_by_path.end()) return std::nullopt;
    return it->second;
  }

 private:
  Result<> Header(pe::wire::WriteContext& out, pe::SyncHeader::Type type, int i) {
    pe::SyncHeader header;
    header.set_type(type);
    header.set_file_index(i);
    return out.WriteMessage(header);
  }

  // A zero limit turns binary differences off. The old file must meet both the option and
  // kMaxBsdiffOld, the new one only the option; an empty old file is refused, as there is nothing
  // to diff against.
  bool BsdiffAllowed(std::int64_t new_size, std::uint32_t old_index) const {
    std::int64_t limit = std::min(s_.options.bsdiff_limit, kMaxBsdiffOld);
    std::int64_t old_size = s_.index.File(old_index).size;
    return limit > 0 && new_size <= s_.options.bsdiff_limit && old_size > 0 && old_size <= limit;
  }

  // The removed old file most like `data`, when it shares enough with it.
  std::optional<std::uint32_t> MostAlike(std::span<const std::byte> data) const {
    constexpr double kAlike = 0.05;
    Sketch sketch = SketchOf(data);
    std::optional<std::uint32_t> best;
    // A score has to exceed 0.05 to count at all, and a tie keeps the earlier file, so the choice
    // does not depend on timing.
    double best_score = kAlike;
    for (std::uint32_t j : s_.removed) {
      double score = Similarity(sketch, s_.index.File(j).sketch);
      if (score > best_score) {
        best_score = score;
        best = j;
      }
    }
    return best;
  }

  // Writes the entry of new file i through `out`, into `entry`.
  Result<> Entry(int i, pe::StringWriter& entry, pe::wire::WriteContext& out) {
    const pe::File& f = s_.new_container.files(i);
    const std::optional<std::uint32_t> same = SamePath(i);

    if (f.size() == 0) {
      if (auto r = Header(out, pe::SyncHeader::RSYNC, i); !r) return r;
      OpWriter ops(out);
      ++made_.stats.rsync_entries;
      return ops.End();
    }

    if (s_.index.HasSize(f.size())) {
      auto digest = HashWholeFile(s_.new_folder, f.path(), f.size(), hash_buffer_);
      if (!digest) return Fail(digest.error());
      if (auto j = s_.index.FindIdentical(f.size(), *digest, same)) {
        if (auto r = Header(out, pe::SyncHeader::RSYNC, i); !r) return r;
        pe::SyncOp op;
        op.set_type(pe::SyncOp::BLOCK_RANGE);
        op.set_file_index(*j);
        op.set_block_index(0);
        op.set_block_span((f.size() + kBlockSize - 1) / kBlockSize);
        if (auto r = out.WriteMessage(op); !r) return r;
        op.Clear();
        op.set_type(pe::SyncOp::HEY_YOU_DID_IT);
        ++made_.stats.whole_copies;
        made_.stats.reused_bytes += f.size();
        return out.WriteMessage(op);
      }
    }

    const bool may_diff = s_.options.bsdiff_limit > 0 && f.size() <= s_.options.bsdiff_limit;
    std::optional<std::uint32_t> basis = same;
    bool have_basis = same && BsdiffAllowed(f.size(), *same);
    const bool look_elsewhere = may_diff && !same && !s_.removed.empty();
    if (!have_basis && !look_elsewhere) {
      auto in = FileReader::Open(s_.new_folder, f.path());
      if (!in) return Fail(in.error());
      entry.data.reserve(EntryBound(f.size()));
      if (auto r = Header(out, pe::SyncHeader::RSYNC, i); !r) return r;
      auto ops = matcher_.WriteOps(*in, f.size(), Shown(f.path()), same, out);
      if (!ops) return Fail(ops.error());
      Count(*ops);
      return {};
    }

    auto new_data = ReadWholeFile(s_.new_folder, f.path(), f.size());
    if (!new_data) return Fail(new_data.error());
    if (look_elsewhere) {
      basis = MostAlike(*new_data);
      have_basis = basis && BsdiffAllowed(f.size(), *basis);
    }

    // Make both entries and keep the one that compresses smaller.
    std::string rsync;
    auto ops = RsyncEntry(i, *new_data, basis, rsync);
    if (!ops) return Fail(ops.error());
    if (have_basis && ops->literal > 0) {
      // Next to the suffix array the block operations would hold as much again as
      // the new file: they are made again if they are needed.
      std::string().swap(rsync);
      auto chosen = TryBsdiff(i, *basis, *new_data, basis, rsync, ops->literal);
      if (!chosen) return Fail(chosen.error());
      if (!chosen->empty()) {
        ++made_.stats.bsdiff_entries;
        if (basis != same) ++made_.stats.bsdiff_moved;
        made_.stats.bsdiff_bytes += f.size();
        entry.data = std::move(*chosen);
        return {};
      }
      if (rsync.empty()) {
        if (auto again = RsyncEntry(i, *new_data, basis, rsync); !again) {
          return Fail(again.error());
        }
      }
    }
    Count(*ops);
    entry.data = std::move(rsync);
    return {};
  }

  // The RSYNC entry of new file i, whose bytes are `data`, into `rsync`.
  Result<OpStats> RsyncEntry(int i, std::span<const std::byte> data,
                             std::optional<std::uint32_t> basis, std::string& rsync) {
    const pe::File& f = s_.new_container.files(i);
    pe::StringWriter writer;
    writer.data.reserve(EntryBound(f.size()));
    pe::wire::WriteContext out(writer);
    if (auto r = Header(out, pe::SyncHeader::RSYNC, i); !r) return Fail(r.error());
    SpanReader reader(data);
    auto ops = matcher_.WriteOps(reader, f.size(), Shown(f.path()), basis, out);
    if (!ops) return Fail(ops.error());
    rsync = std::move(writer.data);
    return ops;
  }

  // The BSDIFF entry when it compresses smaller than the RSYNC entry, else
  // nothing; the RSYNC entry goes to `rsync` when it had to be made to compare.
  Result<std::string> TryBsdiff(int i, std::uint32_t old_index,
                                const std::vector<std::byte>& new_data,
                                std::optional<std::uint32_t> basis, std::string& rsync,
                                std::int64_t rsync_literal) {
    const pe::File& old_file = s_.old_container.files(static_cast<int>(old_index));
    auto old_data = ReadWholeFile(s_.old_folder, old_file.path(), old_file.size());
    if (!old_data) return Fail(old_data.error());
    pe::StringWriter bsdiff;
    pe::wire::WriteContext bsdiff_out(bsdiff);
    if (auto r = Header(bsdiff_out, pe::SyncHeader::BSDIFF, i); !r) return Fail(r.error());
    pe::BsdiffHeader header;
    header.set_target_index(old_index);
    if (auto r = bsdiff_out.WriteMessage(header); !r) return Fail(r.error());
    auto controls = WriteBsdiffControls(
        AsU8(*old_data), AsU8(new_data), bsdiff_out, std::numeric_limits<std::int64_t>::max(),
        [&](std::size_t bytes) { bsdiff.data.reserve(bsdiff.data.size() + bytes + 64); });
    if (!controls) return Fail(controls.error());
    if (!*controls) return std::string();
    old_data->clear();
    old_data->shrink_to_fit();
    pe::SyncOp end;
    end.set_type(pe::SyncOp::HEY_YOU_DID_IT);
    if (auto r = bsdiff_out.WriteMessage(end); !r) return Fail(r.error());

    std::int64_t carried = (*controls)->copy + (*controls)->add_nonzero;
    if (carried * kClearWin < rsync_literal) return std::move(bsdiff.data);
    if (rsync_literal * kClearWin < carried) return std::string();
    if (auto again = RsyncEntry(i, new_data, basis, rsync); !again) return Fail(again.error());
    auto rsync_size = CompressedSize(rsync);
    if (!rsync_size) return Fail(rsync_size.error());
    auto bsdiff_size = CompressedSize(bsdiff.data);
    if (!bsdiff_size) return Fail(bsdiff_size.error());
    if (*bsdiff_size >= *rsync_size) return std::string();
    return std::move(bsdiff.data);
  }

  void Count(const OpStats& ops) {
    ++made_.stats.rsync_entries;
    made_.stats.reused_bytes += ops.reused;
    made_.stats.literal_bytes += ops.literal;
  }

  std::string Shown(const std::string& rel) const {
    return pe::container::DiskPath(s_.new_folder, rel).string();
  }

  const Shared& s_;
  pe::signature::HashContext hasher_;
  // Built from hasher_, so it has to stay declared after it: members are initialized in
  // declaration order.
  BlockMatcher matcher_;
  std::vector<std::byte> hash_buffer_;
  Made made_;
};

// Runs EntryMaker on several threads and hands the entries over in file order.
// A file may start when its estimated memory fits in the budget next to what
// else holds it (files in progress, entries waiting to be written, extra pieces
// of the section), or when nothing else holds it; at most a few entries wait
// ahead of the writer.
class Workers {
 public:
  Workers(EntryMaker::Shared& shared, int threads, MemoryBudget& budget)
      : shared_(shared), budget_(budget) {
    const int n = shared.new_container.files_size();
    slots_.resize(static_cast<std::size_t>(n));
    threads_count_ = std::max(1, threads);
    lookahead_ = threads_count_ + 1;
  }

  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    budget_.Cancel();
    for (auto& t : threads_) t.join();
    for (const Slot& slot : slots_) {
      if (slot.held > 0) budget_.Release(slot.held);
    }
  }

  // All makers exist before the first thread starts, so a failure here leaves no thread behind.
  Result<> Start() {
    for (int t = 0; t < threads_count_; ++t) {
      auto hasher = pe::signature::HashContext::New();
      if (!hasher) return Fail(hasher.error());
      makers_.push_back(std::make_unique<EntryMaker>(shared_, std::move(*hasher)));
    }
    for (int t = 0; t < threads_count_; ++t) {
      threads_.emplace_back([this, t] { Run(*makers_[static_cast<std::size_t>(t)]); });
    }
    return {};
  }

  // Waits for the entry of file i (files are taken in order) and hands it over.
  Result<Made> Take(int i) {
    std::unique_lock lock(mu_);
    Slot& slot = slots_[static_cast<std::size_t>(i)];
    cv_.wait(lock, [&] { return slot.done; });
    Result<Made> made = std::move(*slot.made);
    slot.made.reset();
    const std::int64_t held = slot.held;
    slot.held = 0;
    written_ = i + 1;
    lock.unlock();
    cv_.notify_all();
    budget_.Release(held);
    return made;
  }

 private:
  struct Slot {
    bool done = false;
    std::int64_t held = 0;  // taken from the budget for it
    std::optional<Result<Made>> made;
  };

  void Run(EntryMaker& maker) {
    const int n = static_cast<int>(slots_.size());
    for (;;) {
      int i;
      std::int64_t need;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || next_ >= n || next_ < written_ + lookahead_; });
        if (stop_ || next_ >= n) return;
        i = next_++;
        need = Estimate(i);
        // Files start in order: an entry waiting for the writer then always
        // comes before the file the writer waits for, so what that file waits on
        // is only ever released.
        cv_.wait(lock, [&] { return stop_ || i == started_; });
        if (stop_) return;
      }
      if (!budget_.Acquire(need)) return;
      {
        std::lock_guard lock(mu_);
        ++started_;
      }
      cv_.notify_all();
      Result<Made> made = maker.Make(i);
      // What stays taken is the entry waiting for the writer.
      const std::int64_t keep =
          made ? std::min(need, static_cast<std::int64_t>(made->bytes.size())) : 0;
      {
        std::lock_guard lock(mu_);
        Slot& slot = slots_[static_cast<std::size_t>(i)];
        slot.held = keep;
        slot.made = std::move(made);
        slot.done = true;
      }
      cv_.notify_all();
      budget_.Release(need - keep);
    }
  }

  // The memory that making the entry of file i takes at most: against the
  // largest old file it may be diffed against.
  std::int64_t Estimate(int i) const {
    const pe::File& f = shared_.new_container.files(i);
    const std::int64_t limit = std::min(shared_.options.bsdiff_limit, kMaxBsdiffOld);
    std::int64_t old_size = 0;
    if (limit > 0 && f.size() <= shared_.options.bsdiff_limit) {
      auto same = shared_.old_by_path.find(f.path());
      if (same != shared_.old_by_path.end()) {
        old_size = shared_.index.File(same->second).size;
      } else {
        for (std::uint32_t j : shared_.removed) {
          const std::int64_t size = shared_.index.File(j).size;
          if (size <= limit) old_size = std::max(old_size, size);
        }
      }
      if (old_size > limit) old_size = 0;
    }
    return EntryMemory(f.size(), old_size);
  }

  EntryMaker::Shared& shared_;
  MemoryBudget& budget_;
  int threads_count_ = 1;
  int lookahead_ = 2;
  std::vector<std::unique_ptr<EntryMaker>> makers_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;
  int next_ = 0;     // the next file to claim
  int started_ = 0;  // the next file to start
  int written_ = 0;
  bool stop_ = false;
};

// Leaves out `files` and `patch_bytes`, which WritePatch sets itself.
void Add(DiffStats& total, const DiffStats& s) {
  total.whole_copies += s.whole_copies;
  total.rsync_entries += s.rsync_entries;
  total.bsdiff_entries += s.bsdiff_entries;
  total.bsdiff_moved += s.bsdiff_moved;
  total.reused_bytes += s.reused_bytes;
  total.literal_bytes += s.literal_bytes;
  total.bsdiff_bytes += s.bsdiff_bytes;
}

}  // namespace

std::int64_t EntryMemory(std::int64_t new_size, std::int64_t old_size) {
  const std::int64_t rsync = EntryBound(new_size);
  if (old_size <= 0) return rsync + kEntrySlack;
  const std::int64_t bsdiff = BsdiffEntryBound(new_size);
  const std::int64_t controls = Controls(new_size);
  // Both files next to the suffix array and the controls found (the block
  // operations are made again later if needed); then the controls written out,
  // the suffix array gone.
  const std::int64_t matching = new_size + old_size + BsdiffMemory(old_size, controls);
  const std::int64_t writing = new_size + old_size + bsdiff + BsdiffMemory(0, controls);
  // Then the old file gone, both entries compressed one after the other to rank
  // them.
  const std::int64_t ranking =
      new_size + rsync + bsdiff + std::max(rsync, bsdiff) + kRankingEncoder;
  return std::max({matching, writing, ranking}) + kEntrySlack;
}

Result<DiffStats> WritePatch(const fs::path& old_folder, const pe::Container& old_container,
                             const fs::path& new_folder, const pe::Container& new_container,
                             pe::Writer& out, const DiffOptions& options) {
  if (auto r = CheckContainer(old_container, "old"); !r) return Fail(r.error());
  if (auto r = CheckContainer(new_container, "new"); !r) return Fail(r.error());
  // Without it the budget bounds what is in use, not what the process holds.
  ReturnLargeBlocks();

  ProgressFn indexing;
  if (options.progress) indexing = [&](double f) { options.progress("indexing", f); };
  auto index = OldIndex::Build(old_folder, old_container, indexing);
  if (!index) return Fail(index.error());
  CountingWriter counted(out);
  pe::wire::WriteContext plain(counted);
  if (auto r = plain.WriteMagic(pe::wire::kPatchMagic); !r) return Fail(r.error());
  pe::PatchHeader header;
  header.mutable_compression()->set_algorithm(pe::BROTLI);
  header.mutable_compression()->set_quality(options.quality);
  if (auto r = plain.WriteMessage(header); !r) return Fail(r.error());

  const int threads = options.threads > 0 ? options.threads : platform::UsableProcessors();
  SectionOptions section;
  section.quality = options.quality;
  section.window_bits = options.window_bits;
  section.piece_size = options.piece_size > 0                ? options.piece_size
                       : new_container.size() >= kLargeBuild ? kDefaultPieceSize
                                                             : kSmallPieceSize;
  // The section's pieces come out of the same budget as the entries: a third at
  // most, by fewer compression threads when many processors would need more.
  // Set aside: the index, each thread's buffers and the section with one piece in
  // progress. Entries and the section's further pieces share the rest.
  section.threads = 1;
  const std::int64_t set_aside = index->Memory() + SectionMemory(section) +
                                 std::max(1, threads) * EntryMaker::Memory() + kProcessMemory;
  MemoryBudget budget(std::max<std::int64_t>(0, options.memory_budget - set_aside));
  section.threads = std::max(1, threads);
  section.budget = &budget;
  auto compressed = SectionWriter::New(counted, section);
  pe::wire::WriteContext body(*compressed);
  if (auto r = body.WriteMessage(old_container); !r) return Fail(r.error());
  if (auto r = body.WriteMessage(new_container); !r) return Fail(r.error());

  EntryMaker::Shared shared{old_folder, old_container, new_folder, new_container,
                            options,    *index,        {},         {}};
  std::unordered_set<std::string_view> new_paths;
  for (const auto& f : new_container.files()) new_paths.insert(f.path());
  for (int i = 0; i < old_container.files_size(); ++i) {
    const std::string& path = old_container.files(i).path();
    shared.old_by_path.emplace(path, static_cast<std::uint32_t>(i));
    if (!new_paths.contains(path) && old_container.files(i).size() > 0) {
      shared.removed.push_back(static_cast<std::uint32_t>(i));
    }
  }
  DiffStats stats;
  {
    Workers workers(shared, std::max(1, threads), budget);
    if (auto r = workers.Start(); !r) return Fail(r.error());
    const std::int64_t total = std::max<std::int64_t>(1, new_container.size());
    std::int64_t done = 0;
    for (int i = 0; i < new_container.files_size(); ++i) {
      auto made = workers.Take(i);
      if (!made) return Fail(Wrapf(made.error(), "{}", new_container.files(i).path()));
      if (auto r = body.GetWriter().Write(std::as_bytes(std::span(made->bytes))); !r) {
        return Fail(r.error());
      }
      Add(stats, made->stats);
      ++stats.files;
      done += new_container.files(i).size();
      if (options.progress) {
        options.progress("diffing", static_cast<double>(done) / static_cast<double>(total));
      }
    }
  }
  if (auto r = compressed->Close(); !r) return Fail(r.error());
  stats.patch_bytes = counted.Count();
  return stats;
}

Result<DiffStats> WritePatchFile(const fs::path& old_folder, const pe::Container& old_container,
                                 const fs::path& new_folder, const pe::Container& new_container,
                                 const fs::path& out, const DiffOptions& options) {
  auto writer = pe::AtomicFileWriter::Create(out);
  if (!writer) return Fail(writer.error());
  auto stats = WritePatch(old_folder, old_container, new_folder, new_container, *writer, options);
  if (!stats) return Fail(stats.error());
  // Each earlier return leaves the writer uncommitted, so a partly written patch is not put in
  // place as `out`.
  if (auto r = writer->Commit(); !r) return Fail(r.error());
  return stats;
}

Result<DiffStats> WritePatchFile(const fs::path& old_folder, const fs::path& new_folder,
                                 const fs::path& out, const DiffOptions& options) {
  // The containers fix the file list and sizes at this moment; a file whose size changes before it
  // is read makes the run fail.
  auto old_container = pe::signature::WalkFolder(old_folder);
  if (!old_container) return Fail(Wrapf(old_container.error(), "old build"));
  auto new_container = pe::signature::WalkFolder(new_folder);
  if (!new_container) return Fail(Wrapf(new_container.error(), "new build"));
  return WritePatchFile(old_folder, *old_container, new_folder, *new_container, out, options);
}

}  // namespace orvane::publish::diff
