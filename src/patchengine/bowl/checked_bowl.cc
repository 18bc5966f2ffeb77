/*
 * Wraps another bowl so that a new build is compared with its signature while it is written, and
 * the first difference ends the work. NewCheckedBowl first matches the two layouts; CheckedBowl
 * then puts a CheckedWriter around each of the inner bowl's writers. Bytes go to the inner writer
 * and are then hashed block by block; Finalize checks the length and marks the file in checked_,
 * which Commit requires for every file. Writers share the bowl's hasher and hashes, so the bowl
 * must outlive their use, as the source container, target pool and signature must outlive the
 * bowl.
 */
#include "patchengine/bowl/checked_bowl.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "patchengine/signature/hash.h"
#include "patchengine/wounds/wounds.h"
#include "text/quote.h"

namespace orvane::patchengine::bowl {
namespace {

constexpr std::size_t kBlock = static_cast<std::size_t>(signature::kBlockSize);
constexpr std::size_t kCopyBuffer = 256 * 1024;

// Where each file of the built layout stands in the signature's, or the first
// difference between the two, reported as validating the finished folder would:
// an entry the signature does not list, or a wound where it lists another.
Result<std::vector<std::int64_t>> MatchLayout(const Container& built, const Container& listed) {
  auto not_part = [](std::string_view kind, const std::string& path) {
    return Fail(Errorf("{} {} is not part of the build", kind, text::Quote(path)));
  };
  // If the signature lists a path twice, emplace keeps the first index; the second is never marked
  // in seen and is reported below as missing.
  std::unordered_map<std::string_view, int> files;
  for (int j = 0; j < listed.files_size(); ++j) files.emplace(listed.files(j).path(), j);
  std::vector<std::int64_t> index(static_cast<std::size_t>(built.files_size()));
  std::vector<bool> seen(static_cast<std::size_t>(listed.files_size()));
  for (int i = 0; i < built.files_size(); ++i) {
    auto it = files.find(built.files(i).path());
    if (it == files.end()) return not_part("file", built.files(i).path());
    const File& want = listed.files(it->second);
    // Sizes are settled here, so writers can use the built size as the listed one. With 10 bytes
    // built and 12 listed, the wound covers 0 to 12 of the listed file.
    if (want.size() != built.files(i).size()) {
      return Fail(wounds::NewErrHasWound(wounds::FileWound(it->second, 0, want.size()), listed));
    }
    index[static_cast<std::size_t>(i)] = it->second;
    seen[static_cast<std::size_t>(it->second)] = true;
  }
  for (int j = 0; j < listed.files_size(); ++j) {
    if (!seen[static_cast<std::size_t>(j)]) {
      return Fail(
          wounds::NewErrHasWound(wounds::FileWound(j, 0, listed.files(j).size()), listed));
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

class CheckedBowl;

// Hashes each block of one file as it passes and compares it with the signature.
class CheckedWriter final : public EntryWriter {
 public:
  CheckedWriter(CheckedBowl& bowl, std::int64_t index, std::unique_ptr<EntryWriter> inner);
  ~CheckedWriter() override { (void)Close(); }

  Result<> Close() override { return inner_->Close(); }
  Result<> Finalize() override;
  Result<std::int64_t> Resume(const WriterCheckpoint* checkpoint) override {
    // The hashes cover whole blocks from offset 0, and bytes from before a checkpoint would not
    // pass through here again, so just a null or zero checkpoint is accepted.
    if (checkpoint != nullptr && checkpoint->Offset != 0) {
      return Fail(Errorf("a checked build is written from the start of each file"));
    }
    block_ = 0;
    buf_.clear();
    return inner_->Resume(nullptr);
  }
  Result<WriterCheckpoint> Save() override { return inner_->Save(); }
  std::int64_t Tell() const override { return inner_->Tell(); }
  Result<> Write(std::span<const std::byte> bytes) override;

 private:
  Result<> Check(std::span<const std::byte> block);

  CheckedBowl& bowl_;
  std::int64_t index_;
  std::int64_t size_;
  std::unique_ptr<EntryWriter> inner_;
  // Blocks that matched so far, which is also the index of the next one to check.
  std::int64_t block_ = 0;
  // The start of a block not yet whole; shorter than kBlock between successful writes.
  std::vector<std::byte> buf_;
};

class CheckedBowl final : public Bowl {
 public:
  CheckedBowl(std::unique_ptr<Bowl> inner, const Container& source, pools::Pool& target_pool,
              const signature::SignatureInfo& signature, std::vector<std::int64_t> listed_index,
              signature::HashInfo hashes, signature::HashContext hasher, std::string context)
      : source_(source), listed_index_(std::move(listed_index)), hashes_(std::move(hashes)),
        hasher_(std::move(hasher)),
        checked_(static_cast<std::size_t>(source.files_size())), inner_(std::move(inner)),
        target_pool_(target_pool), signature_(signature), context_(std::move(context)) {}

  Result<> Close() override { return inner_->Close(); }

  Result<> Commit() override {
    // A file whose writer was never finalized counts as unwritten, even if bytes reached the disk.
    // The check comes before the inner commit so that an incomplete build is not completed.
    for (std::size_t i = 0; i < checked_.size(); ++i) {
      if (!checked_[i]) {
        return Fail(Mismatch(
            Errorf("'{}' was not written", source_.files(static_cast<int>(i)).path())));
      }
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
      for (;;) {
        auto n = (*reader)->Read(buffer_);
        if (!n) {
          // End of stream is the normal way out; a file that ended too early is caught by Finalize
          // or by the hash of its last block.
          if (n.error().Is(ErrorKind::kEndOfStream)) break;
          return Fail(n.error());
        }
        if (auto r = (*writer)->Write(std::span(buffer_).first(*n)); !r) return r;
      }
      return (*writer)->Finalize();
    }();
    auto closed = (*writer)->Close();
    // A copy error takes precedence; a failed close is reported when the copy succeeded.
    if (!copied) return copied;
    return closed;
  }

  // Adds the caller's context to a mismatch; errors from the inner bowl and the pool are returned
  // without it.
  Error Mismatch(Error e) const { return Wrapf(std::move(e), "{}", context_); }

 private:
  friend class CheckedWriter;
  const Container& source_;
  std::vector<std::int64_t> listed_index_;  // each built file's index in the signature
  signature::HashInfo hashes_;
  signature::HashContext hasher_;
  std::vector<bool> checked_;
  std::unique_ptr<Bowl> inner_;
  pools::Pool& target_pool_;
  const signature::SignatureInfo& signature_;
  std::string context_;
  std::vector<std::byte> buffer_;
};

CheckedWriter::CheckedWriter(CheckedBowl& bowl, std::int64_t index,
                             std::unique_ptr<EntryWriter> inner)
    : bowl_(bowl), index_(index), size_(bowl.source_.files(static_cast<int>(index)).size()),
      inner_(std::move(inner)) {}

Result<> CheckedWriter::Check(std::span<const std::byte> block) {
  // Hash groups and wounds go by the signature's file index, not the built one: if built file 0 is
  // listed as file 3, group 3 is searched.
  const std::int64_t listed = bowl_.listed_index_[static_cast<std::size_t>(index_)];
  const std::int64_t start = block_ * signature::kBlockSize;
  auto wound = [&](std::int64_t end) {
    return Fail(bowl_.Mismatch(wounds::NewErrHasWound(wounds::FileWound(listed, start, end),
                                                      bowl_.signature_.Container)));
  };
  auto group = bowl_.hashes_.Groups.find(listed);
  const auto k = static_cast<std::size_t>(block_);
  // With no listed hash for this block, nothing from here on can match, so the wound runs to the
  // file's end.
  if (group == bowl_.hashes_.Groups.end() || k >= group->second.size()) return wound(size_);
  auto h = bowl_.hasher_.HashBlock(block);
  if (!h) return Fail(h.error());
  const signature::BlockHashRecord& want = group->second[k];
  if (h->weak != want.WeakHash || h->strong != want.StrongHash) {
    // The tail may be shorter than a block: for a size of 2.5 blocks, a mismatch in block 2 gives
    // a wound from 2 to 2.5 blocks, not to 3.
    return wound(std::min(size_, start + signature::kBlockSize));
  }
  ++block_;
  return {};
}

Result<> CheckedWriter::Write(std::span<const std::byte> bytes) {
  // The inner writer gets the bytes before they are checked, so after a mismatch the bad bytes are
  // already written and the caller must stop at the error.
  if (auto r = inner_->Write(bytes); !r) return r;
  while (!bytes.empty()) {
    // Whole blocks are hashed in place without a copy, but just when buf_ is empty, or bytes would
    // be hashed out of order. A write of 1.5 blocks checks one block here and buffers half;
    // another write of one block completes that half, checks it and leaves half a block again.
    if (buf_.empty() && bytes.size() >= kBlock) {
      if (auto r = Check(bytes.first(kBlock)); !r) return r;
      bytes = bytes.subspan(kBlock);
      continue;
    }
    std::size_t n = std::min(kBlock - buf_.size(), bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (buf_.size() == kBlock) {
      if (auto r = Check(buf_); !r) return r;
      buf_.clear();
    }
  }
  return {};
}

Result<> CheckedWriter::Finalize() {
  // The last block may be short and is checked only now, since Write waits for full ones.
  if (!buf_.empty()) {
    if (auto r = Check(buf_); !r) return r;
    buf_.clear();
  }
  // Every block of the file, no more: an empty file has none to check.
  const std::int64_t blocks = size_ > 0 ? signature::BlockCount(size_) : 0;
  // A file cut at a block boundary passes all its hashes, so the length decides: 2 blocks written
  // of 2.5 give a wound from 2 to 2.5.
  if (Tell() != size_ || block_ != blocks) {
    const std::int64_t listed = bowl_.listed_index_[static_cast<std::size_t>(index_)];
    return Fail(bowl_.Mismatch(wounds::NewErrHasWound(
        wounds::FileWound(listed, std::min(Tell(), size_), size_), bowl_.signature_.Container)));
  }
  if (auto r = inner_->Finalize(); !r) return r;
  // Set last, so that a failed inner Finalize leaves the file uncounted and Commit refuses.
  bowl_.checked_[static_cast<std::size_t>(index_)] = true;
  return {};
}

}  // namespace

Result<std::unique_ptr<Bowl>> NewCheckedBowl(std::unique_ptr<Bowl> inner, const Container& source,
                                             pools::Pool& target_pool,
                                             const signature::SignatureInfo& signature,
                                             std::string context) {
  // A differing layout fails here, before the inner bowl is asked for a writer.
  auto listed = MatchLayout(source, signature.Container);
  if (!listed) return Fail(Wrapf(listed.error(), "{}", context));
  auto hashes = signature::ComputeHashInfo(signature);
  if (!hashes) return Fail(Wrapf(hashes.error(), "{}", context));
  auto hasher = signature::HashContext::New();
  if (!hasher) return Fail(hasher.error());
  return std::unique_ptr<Bowl>(std::make_unique<CheckedBowl>(std::move(inner), source, target_pool,
                                                             signature, std::move(*listed),
                                                             std::move(*hashes),
                                                             std::move(*hasher),
                                                             std::move(context)));
}

}  // namespace orvane::patchengine::bowl
