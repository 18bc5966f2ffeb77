#include "patchengine/bowl/checked_bowl.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "patchengine/container/paths.h"
#include "patchengine/signature/hash.h"
#include "patchengine/wounds/wounds.h"
#include "platform/file.h"
#include "text/quote.h"

namespace orvane::patchengine::bowl {
namespace {

constexpr std::size_t kBlock = static_cast<std::size_t>(signature::kBlockSize);
// Blocks gathered from small writes are hashed together, this many bytes at a time.
constexpr std::size_t kGathered = 16 * kBlock;
constexpr std::size_t kCopyBuffer = 256 * 1024;

// Where each file of the built layout stands in the signature's, or the first
// difference between the two, reported as validating the finished folder would:
// an entry the signature does not list, or a wound where it lists another.
Result<std::vector<std::int64_t>> MatchLayout(const Container& built, const Container& listed) {
  auto not_part = [](std::string_view kind, const std::string& path) {
    return Fail(Errorf("{} {} is not part of the build", kind, text::Quote(path)));
  };
  std::unordered_map<std::string_view, int> files;
  for (int j = 0; j < listed.files_size(); ++j) files.emplace(listed.files(j).path(), j);
  std::vector<std::int64_t> index(static_cast<std::size_t>(built.files_size()));
  std::vector<bool> seen(static_cast<std::size_t>(listed.files_size()));
  for (int i = 0; i < built.files_size(); ++i) {
    auto it = files.find(built.files(i).path());
    if (it == files.end()) return not_part("file", built.files(i).path());
    const File& want = listed.files(it->second);
    if (want.size() != built.files(i).size()) {
      return Fail(wounds::NewErrHasWound(wounds::FileWound(it->second, 0, want.size()), listed));
    }
    index[static_cast<std::size_t>(i)] = it->second;
    seen[static_cast<std::size_t>(it->second)] = true;
  }
  for (int j = 0; j < listed.files_size(); ++j) {
    if (!seen[static_cast<std::size_t>(j)]) {
      return Fail(wounds::NewErrHasWound(wounds::FileWound(j, 0, listed.files(j).size()), listed));
    }
  }

  std::unordered_map<std::string_view, int> dirs;
  for (int j = 0; j < listed.dirs_size(); ++j) dirs.emplace(listed.dirs(j).path(), j);
  std::unordered_map<std::string_view, bool> built_dirs;
  for (const auto& d : built.dirs()) {
    if (!dirs.contains(d.path())) return not_part("folder", d.path());
    built_dirs.emplace(d.path(), true);
  }
  for (int j = 0; j < listed.dirs_size(); ++j) {
    if (!built_dirs.contains(listed.dirs(j).path())) {
      return Fail(wounds::NewErrHasWound(wounds::DirWound(j), listed));
    }
  }

  std::unordered_map<std::string_view, int> links;
  for (int j = 0; j < listed.symlinks_size(); ++j) links.emplace(listed.symlinks(j).path(), j);
  std::unordered_map<std::string_view, std::string_view> built_links;
  for (const auto& l : built.symlinks()) {
    if (!links.contains(l.path())) return not_part("symbolic link", l.path());
    built_links.emplace(l.path(), l.dest());
  }
  for (int j = 0; j < listed.symlinks_size(); ++j) {
    auto it = built_links.find(listed.symlinks(j).path());
    if (it == built_links.end() || it->second != listed.symlinks(j).dest()) {
      return Fail(wounds::NewErrHasWound(wounds::SymlinkWound(j), listed));
    }
  }
  return index;
}

// Stamps files one after the other, keeping the folder of the last one open.
class Stamper {
 public:
  explicit Stamper(const std::filesystem::path& folder) : folders_(folder) {}

  std::optional<FileStamp> Stamp(const File& file) {
    auto dir = folders_.Of(file.path());
    if (!dir) return std::nullopt;
    auto info = (*dir)->Stat(container::LeafOf(file.path()));
    if (!info || !info->IsRegular() || info->size != file.size()) return std::nullopt;
    return FileStamp{.Size = info->size, .Modified = info->modified};
  }

 private:
  container::ParentFolders folders_;
};

// Where the bytes of the block being gathered come from, while they all come from
// one run of an old file.
struct BlockSource {
  std::int64_t OldFile = 0;
  std::int64_t OldOffset = 0;  // of the block's first byte
};

class CheckedBowl;

// Hashes each block of one file as it passes and compares it with the signature.
class CheckedWriter final : public EntryWriter {
 public:
  CheckedWriter(CheckedBowl& bowl, std::int64_t index, std::unique_ptr<EntryWriter> inner);
  ~CheckedWriter() override { (void)Close(); }

  Result<> Close() override { return inner_->Close(); }
  Result<> Finalize() override;
  Result<std::int64_t> Resume(const WriterCheckpoint* checkpoint) override {
    if (checkpoint != nullptr && checkpoint->Offset != 0) {
      return Fail(Errorf("a checked build is written from the start of each file"));
    }
    block_ = 0;
    buf_.clear();
    buf_sources_.clear();
    return inner_->Resume(nullptr);
  }
  Result<WriterCheckpoint> Save() override { return inner_->Save(); }
  std::int64_t Tell() const override { return inner_->Tell(); }
  Result<> Write(std::span<const std::byte> bytes) override { return Take(bytes, nullptr); }
  Result<> WriteFrom(std::span<const std::byte> bytes, const Origin& origin) override {
    return Take(bytes, &origin);
  }

 private:
  Result<> Take(std::span<const std::byte> bytes, const Origin* origin);
  // Checks the next blocks of the file, which `bytes` is cut into (only the last may
  // be short); sources[i] is where block i comes from in the old build, if it does.
  Result<> Check(std::span<const std::byte> bytes,
                 std::span<const std::optional<BlockSource>> sources);
  Result<> CheckGathered();

  CheckedBowl& bowl_;
  std::int64_t index_;
  std::int64_t size_;
  std::unique_ptr<EntryWriter> inner_;
  std::int64_t block_ = 0;
  // Blocks gathered from writes smaller than a block, checked a batch at a time, and
  // where each came from.
  std::vector<std::byte> buf_;
  std::vector<std::optional<BlockSource>> buf_sources_;
};

// The old build as verified, seen from the patch: for each file of the patch's old
// build, the verified file of the same path and size, and whether it still has
// its stamp.
class VerifiedOld {
 public:
  VerifiedOld(const VerifiedOldBuild& old, signature::HashInfo hashes, const Container& target)
      : old_(old),
        hashes_(std::move(hashes)),
        files_(static_cast<std::size_t>(target.files_size())) {
    const Container& listed = old.Signature->Container;
    // The patcher holds the signature's own container when the patch's is the same.
    const bool same = &listed == &target;
    std::unordered_map<std::string_view, int> by_path;
    if (!same) {
      for (int j = 0; j < listed.files_size(); ++j) by_path.emplace(listed.files(j).path(), j);
    }
    for (int i = 0; i < target.files_size(); ++i) {
      int j = i;
      if (!same) {
        auto it = by_path.find(target.files(i).path());
        if (it == by_path.end() || listed.files(it->second).size() != target.files(i).size())
          continue;
        j = it->second;
      }
      if (static_cast<std::size_t>(j) >= old.Stamps.size()) continue;
      if (!old.Stamps[static_cast<std::size_t>(j)]) continue;
      files_[static_cast<std::size_t>(i)].Listed = j;
    }
  }

  // The verified hashes of block `block` (of `length` bytes) of old file `file`, or
  // nothing when that block cannot be taken as verified.
  const signature::BlockHashRecord* Block(std::int64_t file, std::int64_t block,
                                          std::int64_t length) {
    if (file < 0 || file >= static_cast<std::int64_t>(files_.size())) return nullptr;
    Entry& e = files_[static_cast<std::size_t>(file)];
    if (e.Listed < 0) return nullptr;
    const File& listed = old_.Signature->Container.files(e.Listed);
    if (signature::BlockLength(listed.size(), block) != length) return nullptr;
    const auto group = hashes_.Group(e.Listed);
    if (block >= static_cast<std::int64_t>(group.size())) return nullptr;
    if (e.State == Trust::kUnknown) {
      e.State = stamper_.Stamp(listed) == old_.Stamps[static_cast<std::size_t>(e.Listed)]
                    ? Trust::kUsed
                    : Trust::kChanged;
    }
    if (e.State != Trust::kUsed) return nullptr;
    return &group[static_cast<std::size_t>(block)];
  }

  // Every old file taken as verified still has its stamp.
  Result<> Unchanged() const {
    Stamper stamper(old_.Folder);
    for (const Entry& e : files_) {
      if (e.State != Trust::kUsed) continue;
      const File& listed = old_.Signature->Container.files(e.Listed);
      if (stamper.Stamp(listed) != old_.Stamps[static_cast<std::size_t>(e.Listed)]) {
        return Fail(Errorf("{} of the old build changed while the new build was made from it",
                           text::Quote(listed.path())));
      }
    }
    return {};
  }

 private:
  enum class Trust { kUnknown, kUsed, kChanged };
  struct Entry {
    int Listed = -1;  // in the old build's signature; -1: never taken as verified
    Trust State = Trust::kUnknown;
  };

  const VerifiedOldBuild& old_;
  signature::HashInfo hashes_;
  std::vector<Entry> files_;  // by file of the patch's old build
  Stamper stamper_{old_.Folder};
};

class CheckedBowl final : public Bowl {
 public:
  CheckedBowl(std::unique_ptr<Bowl> inner, const Container& source, pools::Pool& target_pool,
              const signature::SignatureInfo& signature, std::vector<std::int64_t> listed_index,
              signature::HashInfo hashes, signature::HashContext hasher, std::string context,
              std::optional<VerifiedOld> old, CheckStats* stats)
      : source_(source),
        listed_index_(std::move(listed_index)),
        hashes_(std::move(hashes)),
        hasher_(std::move(hasher)),
        checked_(static_cast<std::size_t>(source.files_size())),
        inner_(std::move(inner)),
        target_pool_(target_pool),
        signature_(signature),
        context_(std::move(context)),
        old_(std::move(old)),
        stats_(stats != nullptr ? stats : &own_stats_) {}

  Result<> Close() override { return inner_->Close(); }

  Result<> Commit() override {
    for (std::size_t i = 0; i < checked_.size(); ++i) {
      if (!checked_[i]) {
        return Fail(
            Mismatch(Errorf("'{}' was not written", source_.files(static_cast<int>(i)).path())));
      }
    }
    if (old_) {
      if (auto r = old_->Unchanged(); !r) return Fail(Mismatch(r.error()));
    }
    return inner_->Commit();
  }

  Result<std::unique_ptr<EntryWriter>> GetWriter(std::int64_t index) override {
    if (index < 0 || index >= source_.files_size()) {
      return Fail(Errorf("checked bowl: no file {}", index));
    }
    auto w = inner_->GetWriter(index);
    if (!w) return Fail(w.error());
    return std::unique_ptr<EntryWriter>(
        std::make_unique<CheckedWriter>(*this, index, std::move(*w)));
  }

  Result<> Resume(const BowlCheckpoint* checkpoint) override { return inner_->Resume(checkpoint); }
  Result<BowlCheckpoint> Save() override { return inner_->Save(); }

  // The unchanged file is copied here, through a checked writer, rather than by
  // the inner bowl: its bytes are hashed on the way.
  Result<> Transpose(const Transposition& t) override {
    auto reader = target_pool_.GetReader(t.TargetIndex);
    if (!reader) return Fail(reader.error());
    auto writer = GetWriter(t.SourceIndex);
    if (!writer) return Fail(writer.error());
    auto copied = [&]() -> Result<> {
      if (auto r = (*writer)->Resume(nullptr); !r) return Fail(r.error());
      if (buffer_.empty()) buffer_.resize(kCopyBuffer);
      OriginWriter from_old(**writer, t.TargetIndex, 0);
      if (auto r = Copy(from_old, **reader, buffer_); !r) return Fail(r.error());
      return (*writer)->Finalize();
    }();
    auto closed = (*writer)->Close();
    if (!copied) return copied;
    return closed;
  }

  // Adds the caller's context to a mismatch; errors from the inner bowl and the pool are returned
  // without it.
  Error Mismatch(Error e) const { return Wrapf(std::move(e), "{}", context_); }

 private:
  friend class CheckedWriter;

  // Whether a block of `length` bytes that are the old build's from `source` is a
  // verified old block with the hashes `want`.
  bool Verified(const BlockSource& source, std::int64_t length,
                const signature::BlockHashRecord& want) {
    if (!old_ || source.OldOffset % signature::kBlockSize != 0) return false;
    const signature::BlockHashRecord* had =
        old_->Block(source.OldFile, source.OldOffset / signature::kBlockSize, length);
    return had != nullptr && had->WeakHash == want.WeakHash && had->StrongHash == want.StrongHash;
  }

  const Container& source_;
  std::vector<std::int64_t> listed_index_;  // each built file's index in the signature
  signature::HashInfo hashes_;
  signature::HashContext hasher_;
  // The writers' scratch: the blocks of a run still to hash, where they are in it,
  // their hashes.
  std::vector<std::span<const std::byte>> to_hash_;
  std::vector<std::size_t> to_hash_at_;
  std::vector<std::optional<BlockSource>> run_sources_;
  std::vector<signature::BlockHashes> hashed_;
  std::vector<bool> checked_;
  std::unique_ptr<Bowl> inner_;
  pools::Pool& target_pool_;
  const signature::SignatureInfo& signature_;
  std::string context_;
  std::vector<std::byte> buffer_;
  std::optional<VerifiedOld> old_;
  CheckStats own_stats_;
  CheckStats* stats_;
};

CheckedWriter::CheckedWriter(CheckedBowl& bowl, std::int64_t index,
                             std::unique_ptr<EntryWriter> inner)
    : bowl_(bowl),
      index_(index),
      size_(bowl.source_.files(static_cast<int>(index)).size()),
      inner_(std::move(inner)) {}

Result<> CheckedWriter::Check(std::span<const std::byte> bytes,
                              std::span<const std::optional<BlockSource>> sources) {
  const std::int64_t listed = bowl_.listed_index_[static_cast<std::size_t>(index_)];
  auto wound = [&](std::int64_t end) {
    const std::int64_t start = block_ * signature::kBlockSize;
    return Fail(bowl_.Mismatch(wounds::NewErrHasWound(
        wounds::FileWound(listed, start, std::min(size_, end)), bowl_.signature_.Container)));
  };
  const std::span<const signature::BlockHashRecord> wants = bowl_.hashes_.Group(listed);
  const std::size_t count = (bytes.size() + kBlock - 1) / kBlock;
  // Blocks the signature lists; those the old build's check has not verified are
  // hashed, all together.
  std::size_t listed_blocks = count;
  auto& to_hash = bowl_.to_hash_;
  auto& to_hash_at = bowl_.to_hash_at_;
  to_hash.clear();
  to_hash_at.clear();
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t b = block_ + static_cast<std::int64_t>(i);
    if (b >= static_cast<std::int64_t>(wants.size())) {
      listed_blocks = i;
      break;
    }
    auto block = bytes.subspan(i * kBlock, std::min(kBlock, bytes.size() - i * kBlock));
    const auto length = static_cast<std::int64_t>(block.size());
    const bool verified = sources[i] && length == signature::BlockLength(size_, b) &&
                          bowl_.Verified(*sources[i], length, wants[static_cast<std::size_t>(b)]);
    if (!verified) {
      to_hash.push_back(block);
      to_hash_at.push_back(i);
    }
  }
  bowl_.hashed_.resize(to_hash.size());
  if (auto r = bowl_.hasher_.HashEach(to_hash, bowl_.hashed_); !r) return r;
  std::size_t next = 0;
  for (std::size_t i = 0; i < listed_blocks; ++i, ++block_) {
    if (next < to_hash_at.size() && to_hash_at[next] == i) {
      const auto& h = bowl_.hashed_[next++];
      const auto& want = wants[static_cast<std::size_t>(block_)];
      ++bowl_.stats_->HashedBlocks;
      if (h.weak != want.WeakHash || h.strong != want.StrongHash) {
        return wound(block_ * signature::kBlockSize + signature::kBlockSize);
      }
    } else {
      ++bowl_.stats_->VerifiedBlocks;
    }
  }
  if (listed_blocks < count) return wound(size_);
  return {};
}

Result<> CheckedWriter::Take(std::span<const std::byte> bytes, const Origin* origin) {
  if (auto r = origin != nullptr ? inner_->WriteFrom(bytes, *origin) : inner_->Write(bytes); !r) {
    return r;
  }
  // Where the next byte of `bytes` comes from in the old build.
  std::int64_t old_at = origin != nullptr ? origin->OldOffset : 0;
  auto here = [&]() -> std::optional<BlockSource> {
    if (origin == nullptr) return std::nullopt;
    return BlockSource{.OldFile = origin->OldFile, .OldOffset = old_at};
  };
  while (!bytes.empty()) {
    const std::size_t in_block = buf_.size() % kBlock;
    if (in_block == 0 && bytes.size() >= kBlock) {
      // Whole blocks are checked where they lie, after what was gathered before them.
      if (auto r = CheckGathered(); !r) return r;
      const std::size_t run = bytes.size() / kBlock * kBlock;
      auto& sources = bowl_.run_sources_;
      sources.clear();
      for (std::size_t at = 0; at < run; at += kBlock) {
        sources.push_back(here());
        old_at += static_cast<std::int64_t>(kBlock);
      }
      if (auto r = Check(bytes.first(run), sources); !r) return r;
      bytes = bytes.subspan(run);
      continue;
    }
    // A block gathered from several writes comes from the old build only if all of
    // it comes from one run of one old file.
    if (in_block == 0) {
      buf_sources_.push_back(here());
    } else if (auto& source = buf_sources_.back();
               source && (origin == nullptr || origin->OldFile != source->OldFile ||
                          old_at != source->OldOffset + static_cast<std::int64_t>(in_block))) {
      source.reset();
    }
    std::size_t n = std::min(kBlock - in_block, bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    old_at += static_cast<std::int64_t>(n);
    if (buf_.size() == kGathered) {
      if (auto r = CheckGathered(); !r) return r;
    }
  }
  return {};
}

Result<> CheckedWriter::CheckGathered() {
  if (buf_.empty()) return {};
  auto r = Check(buf_, buf_sources_);
  buf_.clear();
  buf_sources_.clear();
  return r;
}

Result<> CheckedWriter::Finalize() {
  if (auto r = CheckGathered(); !r) return r;
  // Every block of the file, no more: an empty file has none to check.
  const std::int64_t blocks = size_ > 0 ? signature::BlockCount(size_) : 0;
  if (Tell() != size_ || block_ != blocks) {
    const std::int64_t listed = bowl_.listed_index_[static_cast<std::size_t>(index_)];
    return Fail(bowl_.Mismatch(wounds::NewErrHasWound(
        wounds::FileWound(listed, std::min(Tell(), size_), size_), bowl_.signature_.Container)));
  }
  if (auto r = inner_->Finalize(); !r) return r;
  bowl_.checked_[static_cast<std::size_t>(index_)] = true;
  return {};
}

}  // namespace

std::vector<std::optional<FileStamp>> StampFiles(const std::filesystem::path& folder,
                                                 const Container& container) {
  const auto settled = std::chrono::system_clock::now() - kSettled;
  Stamper stamper(folder);
  std::vector<std::optional<FileStamp>> stamps;
  stamps.reserve(static_cast<std::size_t>(container.files_size()));
  for (const File& f : container.files()) {
    auto stamp = stamper.Stamp(f);
    if (stamp && stamp->Modified >= settled) stamp.reset();
    stamps.push_back(stamp);
  }
  return stamps;
}

Result<std::unique_ptr<Bowl>> NewCheckedBowl(std::unique_ptr<Bowl> inner, const Container& source,
                                             const Container& target, pools::Pool& target_pool,
                                             const signature::SignatureInfo& signature,
                                             std::string context, const VerifiedOldBuild* old,
                                             CheckStats* stats) {
  auto listed = MatchLayout(source, signature.Container);
  if (!listed) return Fail(Wrapf(listed.error(), "{}", context));
  auto hashes = signature::ComputeHashInfo(signature);
  if (!hashes) return Fail(Wrapf(hashes.error(), "{}", context));
  auto hasher = signature::HashContext::New();
  if (!hasher) return Fail(hasher.error());
  std::optional<VerifiedOld> verified;
  if (old != nullptr && old->Signature != nullptr) {
    // An old signature that does not add up is no reason to fail: nothing is
    // taken from it.
    if (auto old_hashes = signature::ComputeHashInfo(*old->Signature); old_hashes) {
      verified.emplace(*old, std::move(*old_hashes), target);
    }
  }
  return std::unique_ptr<Bowl>(std::make_unique<CheckedBowl>(
      std::move(inner), source, target_pool, signature, std::move(*listed), std::move(*hashes),
      std::move(*hasher), std::move(context), std::move(verified), stats));
}

}  // namespace orvane::patchengine::bowl
