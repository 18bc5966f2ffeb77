/*
 * Reads the old build once, file by file, and keeps what matching needs in memory. Build passes
 * each buffer to the file's SHA-256, its sketch and the block hashes, so no file is read twice;
 * after the last file it sorts the blocks and derives the bitmaps that the lookups depend on. The
 * readers report the end of data as an error of kind kEndOfStream, which ReadFull turns into a
 * short count, and the hashing loops stop on that count. A file whose length differs from the
 * expected one fails the whole operation.
 */
#include "old_index.h"

#include <algorithm>
#include <limits>

#include "crypto/digest.h"

namespace orvane::publish::diff {
namespace {

namespace fs = std::filesystem;

// Reads are whole blocks, so blocks are hashed where they were read.
constexpr std::size_t kReadSize = 16 * static_cast<std::size_t>(kBlockSize);

// Readers stop soon after passing the expected size, so a larger count is only a lower bound: a
// file expected to hold 100 bytes gives "101 bytes or more" from ReadWholeFile. A smaller count is
// exact.
Error ChangedError(const std::string& path, std::int64_t got, std::int64_t size) {
  return Errorf("{} changed while it was read: {} bytes{}, expected {}", path, got,
                got > size ? " or more" : "", size);
}

}  // namespace

struct Sha256Hasher::State {
  crypto::Digest sha256;
};

Sha256Hasher::Sha256Hasher(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, where State is complete: unique_ptr cannot delete the type that the header only
// declares.
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;
Sha256Hasher::~Sha256Hasher() = default;

Result<Sha256Hasher> Sha256Hasher::New() {
  auto sha256 = crypto::Digest::New("SHA256");
  if (!sha256) return Fail(sha256.error());
  return Sha256Hasher(std::make_unique<State>(State{std::move(*sha256)}));
}

Result<> Sha256Hasher::Update(std::span<const std::byte> bytes) {
  return state_->sha256.Update(bytes);
}

Result<Sha256> Sha256Hasher::Finish() {
  Sha256 out{};
  if (auto r = state_->sha256.Final(out); !r) return Fail(r.error());
  return out;
}

Result<FileReader> FileReader::Open(const fs::path& folder, std::string_view rel) {
  auto file = pe::container::OpenFileBeneath(folder, rel, platform::kReadOnly);
  if (!file) return Fail(file.error());
  return FileReader(std::move(*file));
}

Result<std::size_t> FileReader::Read(std::span<std::byte> buf) {
  // Without this, the zero bytes read into an empty buffer would pass for the end of the file.
  if (buf.empty()) return 0;
  auto n = file_.Read(buf);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(Errorf(ErrorKind::kEndOfStream, "EOF"));
  return *n;
}

// A single Read may return less than asked, so this loops until the buffer is full. A count below
// the buffer's size therefore means the file ended; other errors discard what was read.
Result<std::size_t> FileReader::ReadFull(std::span<std::byte> buf) {
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = Read(buf.subspan(done));
    if (!n) {
      if (n.error().Is(ErrorKind::kEndOfStream)) break;
      return Fail(n.error());
    }
    done += *n;
  }
  return done;
}

Result<std::size_t> SpanReader::Read(std::span<std::byte> buf) {
  if (buf.empty()) return 0;
  if (data_.empty()) return Fail(Errorf(ErrorKind::kEndOfStream, "EOF"));
  std::size_t n = std::min(buf.size(), data_.size());
  std::copy_n(data_.begin(), n, buf.begin());
  // Only the view moves on; the bytes stay the caller's and must outlive the reader.
  data_ = data_.subspan(n);
  return n;
}

Result<std::vector<std::byte>> ReadWholeFile(const fs::path& folder, std::string_view rel,
                                             std::int64_t size) {
  auto file = FileReader::Open(folder, rel);
  if (!file) return Fail(file.error());
  // One byte more than expected tells a file that grew.
  std::vector<std::byte> data(static_cast<std::size_t>(size) + 1);
  auto n = file->ReadFull(data);
  if (!n) return Fail(n.error());
  if (static_cast<std::int64_t>(*n) != size) {
    return Fail(ChangedError(pe::container::DiskPath(folder, rel).string(),
                             static_cast<std::int64_t>(*n), size));
  }
  // Drops the probe byte, which the file did not fill; an empty file leaves an empty vector.
  data.pop_back();
  return data;
}

// `buffer` must not be empty, or the short read that ends the loop could never occur. A file that
// is an exact multiple of the buffer takes one more read, which returns 0.
Result<Sha256> HashWholeFile(const fs::path& folder, std::string_view rel, std::int64_t size,
                             std::span<std::byte> buffer) {
  auto hasher = Sha256Hasher::New();
  if (!hasher) return Fail(hasher.error());
  auto file = FileReader::Open(folder, rel);
  if (!file) return Fail(file.error());
  std::int64_t total = 0;
  for (;;) {
    auto n = file->ReadFull(buffer);
    if (!n) return Fail(n.error());
    total += static_cast<std::int64_t>(*n);
    if (total > size) break;
    if (auto r = hasher->Update(buffer.first(*n)); !r) return Fail(r.error());
    if (*n < buffer.size()) break;
  }
  if (total != size) {
    return Fail(ChangedError(pe::container::DiskPath(folder, rel).string(), total, size));
  }
  return hasher->Finish();
}

Result<OldIndex> OldIndex::Build(const fs::path& folder, const pe::Container& container,
                                 const ProgressFn& progress) {
  auto hasher = pe::signature::HashContext::New();
  if (!hasher) return Fail(hasher.error());
  auto sha = Sha256Hasher::New();
  if (!sha) return Fail(sha.error());

  OldIndex index;
  index.files_.resize(static_cast<std::size_t>(container.files_size()));
  // At least 1, so that a build of empty files does not divide by zero in the progress.
  std::int64_t total_bytes = std::max<std::int64_t>(1, container.size());
  std::int64_t done_bytes = 0;
  std::vector<std::byte> buf(kReadSize);

  for (std::uint32_t fi = 0; fi < index.files_.size(); ++fi) {
    const pe::File& f = container.files(static_cast<int>(fi));
    FileInfo& info = index.files_[fi];
    info.size = f.size();
    // Block numbers are 32 bits wide; this bound leaves room for a short last block too.
    if (f.size() / kBlockSize >= std::numeric_limits<std::uint32_t>::max()) {
      return Fail(Errorf("{}: too large to index ({} bytes)", f.path(), f.size()));
    }
    auto file = FileReader::Open(folder, f.path());
    if (!file) return Fail(file.error());
    std::int64_t total = 0;
    std::uint32_t block = 0;
    Sketcher sketcher;
    for (;;) {
      auto n = file->ReadFull(buf);
      if (!n) return Fail(n.error());
      total += static_cast<std::int64_t>(*n);
      if (total > f.size()) break;
      std::span<const std::byte> data(buf.data(), *n);
      if (auto r = sha->Update(data); !r) return Fail(r.error());
      sketcher.Update(data);
      // With 64 KiB blocks, a file of 150000 bytes gives blocks 0 and 1 in blocks_ and block 2, of
      // 18928 bytes, in tails_.
      while (!data.empty()) {
        std::size_t len = std::min(data.size(), static_cast<std::size_t>(kBlockSize));
        auto h = hasher->HashBlock(data.first(len));
        if (!h) return Fail(h.error());
        Block b{h->weak, fi, block, static_cast<std::uint32_t>(len), h->strong};
        if (len == static_cast<std::size_t>(kBlockSize)) {
          index.blocks_.push_back(b);
        } else {
          // Only the last block can be short: reads are whole blocks.
          index.tails_.push_back(b);
          info.tail = b;
        }
        ++block;
        data = data.subspan(len);
      }
      done_bytes += static_cast<std::int64_t>(*n);
      if (progress) progress(static_cast<double>(done_bytes) / static_cast<double>(total_bytes));
      if (*n < buf.size()) break;
    }
    if (total != f.size()) {
      return Fail(
          ChangedError(pe::container::DiskPath(folder, f.path()).string(), total, f.size()));
    }
    // The one hasher serves all files in turn, so Finish has to come before the next file's first
    // Update.
    auto digest = sha->Finish();
    if (!digest) return Fail(digest.error());
    info.digest = *digest;
    info.sketch = sketcher.Finish();
    // Empty files are left out, so FindIdentical finds nothing for size 0.
    if (f.size() > 0) index.by_size_[f.size()].push_back(fi);
  }

  // The weak hash must lead, as Blocks searches by it alone; file and block then fix the order
  // among equal hashes.
  auto key = [](const Block& b) { return std::tuple(b.weak, b.file, b.block); };
  std::ranges::sort(index.blocks_, {}, key);
  std::ranges::sort(index.tails_, {},
                    [](const Block& b) { return std::tuple(b.length, b.weak, b.file); });
  // One bit per filter slot: 2^23 bits make 131072 words, or 1 MiB. Different weak hashes can
  // share a bit, hence MayHold's "perhaps".
  index.filter_.assign((std::size_t{1} << kFilterBits) / 64, 0);
  for (const Block& b : index.blocks_) {
    std::uint32_t bit = FilterBit(b.weak);
    index.filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  // One bit for each length below a full block. A tail of 18928 bytes sets bit 48 of word 295.
  index.tail_lengths_.assign(static_cast<std::size_t>(kBlockSize) / 64, 0);
  for (const Block& b : index.tails_) {
    index.tail_lengths_[b.length >> 6] |= std::uint64_t{1} << (b.length & 63);
  }
  if (progress) progress(1.0);
  return index;
}

std::int64_t OldIndex::Memory() const {
  // Capacities rather than sizes, since vectors grown by push_back may hold more than they use.
  std::size_t bytes = files_.capacity() * sizeof(FileInfo) +
                      (blocks_.capacity() + tails_.capacity()) * sizeof(Block) +
                      (filter_.capacity() + tail_lengths_.capacity()) * sizeof(std::uint64_t);
  for (const FileInfo& f : files_) bytes += f.sketch.capacity() * sizeof(std::uint64_t);
  // A node and a vector per size, and the buckets.
  bytes += by_size_.size() * 96 + by_size_.bucket_count() * sizeof(void*);
  return static_cast<std::int64_t>(bytes);
}

std::span<const OldIndex::Block> OldIndex::Blocks(std::uint32_t weak) const {
  auto [lo, hi] = std::ranges::equal_range(blocks_, weak, {}, &Block::weak);
  return {lo, hi};
}

// The searched pair is the leading part of the order tails_ is sorted in, which the binary search
// requires. The span points into the index and is empty when nothing matches.
std::span<const OldIndex::Block> OldIndex::Tails(std::size_t length, std::uint32_t weak) const {
  auto key = std::pair(static_cast<std::uint32_t>(length), weak);
  auto [lo, hi] = std::ranges::equal_range(
      tails_, key, {}, [](const Block& b) { return std::pair(b.length, b.weak); });
  return {lo, hi};
}

std::optional<std::uint32_t> OldIndex::FindIdentical(std::int64_t size, const Sha256& digest,
                                                     std::optional<std::uint32_t> preferred) const {
  auto it = by_size_.find(size);
  if (it == by_size_.end()) return std::nullopt;
  std::optional<std::uint32_t> found;
  for (std::uint32_t fi : it->second) {
    if (files_[fi].digest != digest) continue;
    // `preferred` wins only if its digest matches too; when unset, it equals no index. The scan
    // goes on past the first match because the preferred file may come later in the list.
    if (fi == preferred) return fi;
    if (!found) found = fi;
  }
  return found;
}

}  // namespace orvane::publish::diff
