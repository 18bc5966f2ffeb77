#include "patchengine/bowl/fresh_bowl.h"

#include <limits>
#include <vector>

#include "patchengine/container/container.h"
#include "patchengine/container/paths.h"
#include "patchengine/pools/fs_pool.h"
#include "platform/file.h"
#include "text/units.h"

namespace orvane::patchengine::bowl {
namespace {

constexpr std::size_t kCopyBufferSize = 32 * 1024;

class FreshEntryWriter final : public EntryWriter {
 public:
  // `folders` (the bowl's, over the output folder) must outlive the writer.
  FreshEntryWriter(container::ParentFolders& folders, const std::filesystem::path& base,
                   const File& file)
      : folders_(&folders), file_(&file), path_(container::DiskPath(base, file.path())) {}
  ~FreshEntryWriter() override { (void)Close(); }

  // Flushing comes first because the pending bytes need the file open. The file is closed even
  // when the flush fails, and the flush's error is then the one returned.
  Result<> Close() override {
    auto flushed = Flush();
    auto closed = out_.Close();
    if (!flushed) return flushed;
    return closed;
  }

  Result<> Finalize() override { return {}; }

  Result<std::int64_t> Resume(const WriterCheckpoint* checkpoint) override {
    if (auto r = Close(); !r) return Fail(r.error());
    // Not emptied: the file already has its final size from the layout, and is
    // overwritten from the start.
    const unsigned mode = (file_->mode() | 0644) & 0777;
    auto file = folders_->OpenFile(file_->path(),
                                   platform::OpenFlags::kWrite | platform::OpenFlags::kCreate, mode,
                                   /*create_parents=*/true);
    if (!file) return Fail(file.error());
    std::int64_t at = 0;
    if (checkpoint != nullptr && checkpoint->Offset != 0) {
      if (checkpoint->Offset < 0) {
        return Fail(
            Errorf("freshbowl: cannot resume {} at offset {}", path_.string(), checkpoint->Offset));
      }
      if (auto r = file->Seek(checkpoint->Offset); !r) return Fail(r.error());
      at = checkpoint->Offset;
    }
    out_ = std::move(*file);
    offset_ = at;
    return at;
  }

  // The flush and the sync come before the offset is reported, so that a checkpoint does not name
  // bytes that are still in memory.
  Result<WriterCheckpoint> Save() override {
    if (auto r = Flush(); !r) return Fail(r.error());
    if (out_.IsOpen()) {
      if (auto r = out_.Sync(); !r) return Fail(r.error());
    }
    return WriterCheckpoint{.Offset = offset_};
  }

  std::int64_t Tell() const override { return offset_; }

  // Small writes (the operations of a patch come in pieces of a few bytes to a
  // few dozen kilobytes) are gathered into writes of kWriteBuffer bytes; large
  // ones (old bytes straight from the old-file cache, whole blocks) go as they are.
  Result<> Write(std::span<const std::byte> bytes) override {
    if (!out_.IsOpen()) return Fail(Errorf("tried to write to source before Resume() was called"));
    if (pending_.size() + bytes.size() > kWriteBuffer || bytes.size() >= kDirectWrite) {
      if (auto r = Flush(); !r) return r;
    }
    if (bytes.size() >= kDirectWrite) {
      if (auto r = out_.Write(bytes); !r) return r;
    } else {
      if (pending_.capacity() == 0) pending_.reserve(kWriteBuffer);
      pending_.insert(pending_.end(), bytes.begin(), bytes.end());
    }
    offset_ += static_cast<std::int64_t>(bytes.size());
    return {};
  }

 private:
  static constexpr std::size_t kWriteBuffer = 256 * 1024;
  static constexpr std::size_t kDirectWrite = 64 * 1024;

  Result<> Flush() {
    if (pending_.empty()) return {};
    auto r = out_.Write(pending_);
    // Cleared even when the write failed, so a later Flush, such as the one in Close, does not
    // write the same bytes again. The capacity stays for the next batch.
    pending_.clear();
    return r;
  }

  container::ParentFolders* folders_;
  const File* file_;
  std::filesystem::path path_;
  platform::File out_;  // open between Resume and Close
  std::int64_t offset_ = 0;
  std::vector<std::byte> pending_;  // written, not yet on the file
};

class FreshBowl final : public Bowl {
 public:
  FreshBowl(const FreshBowlParams& params)
      : source_container_(params.SourceContainer),
        target_pool_(params.TargetPool),
        output_folder_(params.OutputFolder),
        output_pool_(*params.SourceContainer, params.OutputFolder) {}

  Result<> Close() override {
    output_folders_.Forget();
    return {};
  }
  // Folders were kept owner-writable while their files were written; now that
  // every entry is in, each gets its listed mode.
  Result<> Commit() override {
    output_folders_.Forget();
    return container::ApplyDirModes(*source_container_, output_folder_);
  }
  Result<> Resume(const BowlCheckpoint*) override { return {}; }
  Result<BowlCheckpoint> Save() override { return BowlCheckpoint{}; }

  Result<std::unique_ptr<EntryWriter>> GetWriter(std::int64_t index) override {
    if (index < 0 || index >= source_container_->files_size()) {
      return Fail(pools::IndexOutOfRange(index, *source_container_));
    }
    return std::make_unique<FreshEntryWriter>(output_folders_, output_folder_,
                                              source_container_->files(static_cast<int>(index)));
  }

  Result<> Transpose(const Transposition& t) override {
    // Allocated by the first transposition and reused by the later ones.
    if (buffer_.empty()) buffer_.resize(kCopyBufferSize);
    if (t.SourceIndex < 0 || t.SourceIndex >= source_container_->files_size()) {
      return Fail(pools::IndexOutOfRange(t.SourceIndex, *source_container_));
    }
    const File& file = source_container_->files(static_cast<int>(t.SourceIndex));

    auto reader = target_pool_->GetReader(t.TargetIndex);
    if (!reader) return Fail(reader.error());
    auto writer = output_pool_.GetWriter(t.SourceIndex);
    if (!writer) return Fail(writer.error());

    // Copy one byte more than the new file should have: enough to tell that the
    // old file does not match, without copying all of an old file that is far
    // longer than its container said.
    const std::int64_t expected = file.size();
    // For a listed size of 100 the limit is 101: a result of 40 shows an old file that is too
    // short, 101 one that is too long. At the largest 64-bit value the extra byte would overflow,
    // so it is left out.
    const std::int64_t limit =
        expected < std::numeric_limits<std::int64_t>::max() ? expected + 1 : expected;
    auto copied = CopyN(**writer, **reader, limit, buffer_);
    // Closed before either result is looked at, so that a failed copy does not leave the writer
    // open. The copy's error takes precedence.
    auto closed = (*writer)->Close();
    if (!copied) return Fail(copied.error());
    if (!closed) return Fail(closed.error());
    if (*copied != expected) {
      return Fail(
          Errorf("freshbowl: copying old file {} to '{}' gave {}{} ({} bytes), but it is "
                 "listed as {} ({} bytes)",
                 t.TargetIndex, file.path(), *copied > expected ? "more than " : "",
                 text::ByteSize(*copied), *copied, text::ByteSize(expected), expected));
    }
    return {};
  }

 private:
  const Container* source_container_;
  pools::Pool* target_pool_;
  std::filesystem::path output_folder_;
  pools::FsPool output_pool_;
  container::ParentFolders output_folders_{output_folder_};
  std::vector<std::byte> buffer_;
};

}  // namespace

Result<std::unique_ptr<Bowl>> NewFreshBowl(const FreshBowlParams& params) {
  if (params.TargetContainer == nullptr) {
    return Fail(Errorf("freshbowl: TargetContainer must not be nil"));
  }
  if (params.TargetPool == nullptr) return Fail(Errorf("freshbowl: TargetPool must not be nil"));
  if (params.SourceContainer == nullptr) {
    return Fail(Errorf("freshbowl: SourceContainer must not be nil"));
  }
  if (params.OutputFolder.empty()) return Fail(Errorf("freshbowl: must specify OutputFolder"));

  auto bowl = std::make_unique<FreshBowl>(params);
  // Runs before the bowl is handed out, since the entry writers count on each file being there at
  // its final size.
  if (auto r = container::Prepare(*params.SourceContainer, params.OutputFolder); !r) {
    return Fail(r.error());
  }
  return bowl;
}

}  // namespace orvane::patchengine::bowl
