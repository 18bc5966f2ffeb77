/*
 * Repairs a build by copying whole files out of a zip archive, passing on just the blocks whose
 * hashes match the signature. Do checks the paths and creates a Run, which reads wounds on the
 * calling thread: folders and links are mended there, while the indices of damaged files go
 * through a queue to one worker thread. The worker opens the archive at the first file, waits for
 * that file's gate and copies the entry through VouchingWriter, trying again when bytes arrive
 * damaged. Progress totals and the worker's result are shared under mutexes. The signature must be
 * set before a file can be healed.
 */
#include "patchengine/healing/healer.h"

#include <algorithm>
#include <optional>
#include <thread>

#include "patchengine/container/paths.h"
#include "patchengine/healing/zip_pool.h"
#include "patchengine/pools/fs_pool.h"
#include "patchengine/signature/hash.h"
#include "remote/remote.h"
#include "source/source.h"
#include "text/units.h"

namespace orvane::patchengine::healing {
namespace {

constexpr std::size_t kCopyBufferSize = 16384;
// Cancellation is looked at after this many bytes, not after every write.
constexpr std::int64_t kCancelCheckBytes = 262144;

// Reads of one entry before damaged bytes fail the heal.
constexpr int kEntryAttempts = 3;

Error Cancelled() { return Errorf(ErrorKind::kCancelled, "cancelled"); }

// A block whose hashes are not the signature's: the bytes, not the lengths, are wrong.
class BlockMismatch final : public ErrorDetail {
 public:
  [[nodiscard]] std::string_view TypeName() const override { return "BlockMismatch"; }
};

// Bytes that may come whole from another read of the entry; a length that
// disagrees with the signature would only disagree again.
bool IsDamage(const Error& e) {
  return e.Find<BlockMismatch>() != nullptr || e.Find<DamagedEntryError>() != nullptr;
}

// Passes a file's bytes on to `dest` one block at a time, each only after its
// hashes were found equal to the signature's: a block the signature does not
// vouch for never reaches the disk.
class VouchingWriter {
 public:
  // Keeps references to the destination, the path and the hasher, and a view of the hashes, so all
  // of them must outlive the writer. `group` holds the hashes of this one file, in block order.
  VouchingWriter(Writer& dest, const std::string& path, std::int64_t size,
                 std::span<const signature::BlockHashRecord> group, signature::HashContext& hasher,
                 std::function<void(std::int64_t)> on_written)
      : dest_(dest), path_(path), size_(size), group_(group), hasher_(hasher),
        on_written_(std::move(on_written)) {
    buf_.reserve(static_cast<std::size_t>(signature::kBlockSize));
  }

  Result<> Write(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
      // Checked before anything is buffered. With 10 bytes listed and 8 received, 3 more make 11
      // and the write is refused, although blocks passed earlier are already at the destination.
      if (received_ + static_cast<std::int64_t>(bytes.size()) > size_) {
        return Fail(Errorf(
            "archive and signature disagree on {}: the archive's entry is longer than the {} "
            "bytes the signature lists",
            path_, size_));
      }
      // Input pieces need not line up with blocks: a piece fills the buffer up to the block size,
      // and what is left of it starts the next block.
      std::size_t room = static_cast<std::size_t>(signature::kBlockSize) - buf_.size();
      std::size_t n = std::min(room, bytes.size());
      buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      received_ += static_cast<std::int64_t>(n);
      bytes = bytes.subspan(n);
      if (buf_.size() == static_cast<std::size_t>(signature::kBlockSize)) {
        if (auto r = Pass(); !r) return r;
      }
    }
    return {};
  }

  // Checks and passes the last, shorter block; the entry must have been whole.
  Result<> Finish() {
    if (received_ != size_) {
      return Fail(Errorf(
          "archive and signature disagree on {}: the archive's entry has {} bytes, the "
          "signature lists {}",
          path_, received_, size_));
    }
    // When the size is an exact multiple of the block size, Write has already passed the last
    // block and the buffer is empty. An empty file likewise reaches this point with nothing to
    // check.
    if (!buf_.empty()) return Pass();
    return {};
  }

 private:
  Result<> Pass() {
    auto h = hasher_.HashBlock(buf_);
    if (!h) return Fail(h.error());
    std::int64_t start = block_ * signature::kBlockSize;
    std::int64_t end = start + static_cast<std::int64_t>(buf_.size());
    auto k = static_cast<std::size_t>(block_);
    // The index test must come first: it guards the two lookups after it, and a block for which
    // the signature has no hash counts as a mismatch.
    if (k >= group_.size() || group_[k].WeakHash != h->weak ||
        group_[k].StrongHash != h->strong) {
      return Fail(Error::WithDetail(
          fmt::format("archive and signature disagree on {}: block {} (bytes {} to {}) of the "
                      "archive's entry does not match the signature",
                      path_, block_, start, end),
          std::make_shared<BlockMismatch>()));
    }
    if (auto r = dest_.Write(buf_); !r) return r;
    // Reported after the write has succeeded, so the progress total does not include bytes that
    // failed to reach the destination.
    on_written_(static_cast<std::int64_t>(buf_.size()));
    buf_.clear();
    ++block_;
    return {};
  }

  Writer& dest_;
  const std::string& path_;
  std::int64_t size_;
  std::span<const signature::BlockHashRecord> group_;
  signature::HashContext& hasher_;
  std::function<void(std::int64_t)> on_written_;
  std::vector<std::byte> buf_;
  std::int64_t received_ = 0;
  std::int64_t block_ = 0;
};

}  // namespace

void Gate::Open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

bool Gate::Wait(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // Answers true once the gate is open, even if a stop was requested as well, and false when the
  // stop came while it was still shut.
  return cv_.wait(lock, stop, [&] { return open_; });
}

Result<std::unique_ptr<Healer>> NewHealer(std::string_view spec, std::filesystem::path target) {
  // Split at the first comma, so the location may contain commas itself: "archive,a,b.zip" gives
  // the type "archive" and the location "a,b.zip".
  std::size_t comma = spec.find(',');
  if (comma == std::string_view::npos) {
    return Fail(Errorf("Invalid healer spec: expected 'type,url' but got '{}'", spec));
  }
  std::string_view type = spec.substr(0, comma);
  std::string_view location = spec.substr(comma + 1);
  if (type == "archive") {
    return std::make_unique<ArchiveHealer>(std::string(location), std::move(target));
  }
  if (type == "manifest") return Fail(Errorf("Manifest healer: stub"));
  return Fail(Errorf("Unknown healer type {}", type));
}

ArchiveHealer::ArchiveHealer(std::string archive_path, std::filesystem::path target)
    : archive_path_(std::move(archive_path)), target_(std::move(target)) {}

ArchiveHealer::~ArchiveHealer() = default;

std::int64_t ArchiveHealer::TotalHealed() const {
  std::lock_guard lock(progress_mu_);
  return total_healed_;
}

// `n` may be negative: HealFile takes back the bytes of a failed attempt this way.
void ArchiveHealer::AddHealed(std::int64_t n) {
  std::lock_guard lock(progress_mu_);
  total_healed_ += n;
  ReportProgress();
}

void ArchiveHealer::AddHealthy(std::int64_t n) {
  std::lock_guard lock(progress_mu_);
  total_healthy_ += n;
  ReportProgress();
}

// Called with progress_mu_ held, so the sums are consistent and reports from the two threads do
// not overlap. With 1000 bytes in the container, 400 healthy and 500 healed, it reports 0.9.
void ArchiveHealer::ReportProgress() {
  if (!consumer_.OnProgress) return;
  double done = static_cast<double>(total_healthy_ + total_healed_);
  // An empty build is done from the start.
  double fraction = container_size_ > 0 ? done / static_cast<double>(container_size_) : 1.0;
  consumer_.Progress(std::min(fraction, 1.0));
}

Result<std::shared_ptr<remote::File>> ArchiveHealer::OpenArchive() {
  std::lock_guard lock(archive_mu_);
  // The flag is set before the attempt, so a failed opening is not tried again: its error is kept
  // and returned to later callers.
  if (!archive_opened_) {
    archive_opened_ = true;
    // Local paths and file:// URLs too: a heal spec is the program's own (the
    // installer's holds a URL the update server client has checked).
    auto file = remote::OpenLocalOrRemote(archive_path_, consumer_);
    if (file) {
      archive_label_ = (*file)->Location();
      archive_ = std::move(*file);
    } else {
      archive_error_ = file.error();
    }
  }
  if (archive_error_) return Fail(*archive_error_);
  return archive_;
}

// The state of one Do: the heal worker and what Do shares with it.
class ArchiveHealer::Run {
 public:
  // The caller's stop request is passed on to done_, which the destructor can also trigger on its
  // own. done_ has to be declared before stop_link_, because the callback runs at once if a stop
  // was already requested. The queue has room for all files, and queued_ admits each index once,
  // so Put does not have to wait for space.
  Run(ArchiveHealer& healer, const Container& container, std::stop_token stop)
      : healer_(healer), container_(container),
        stop_link_(std::move(stop), [this] { done_.request_stop(); }),
        queued_(static_cast<std::size_t>(container.files_size()), false),
        indices_(static_cast<std::size_t>(container.files_size())),
        target_pool_(container, healer.target_) {}

  // Also covers leaving early after an error. The stop and the closed queue wake a waiting worker,
  // and the join must come before the members it uses go away; destroying a joinable std::thread
  // would end the program.
  ~Run() {
    done_.request_stop();
    indices_.Close();
    if (worker_.joinable()) worker_.join();
  }

  Result<> Start() {
    // std::thread throws system_error when no thread can be started; here that becomes an ordinary
    // failure.
    try {
      worker_ = std::thread([this] {
        Result<> r = Work();
        std::lock_guard lock(mu_);
        worker_result_ = std::move(r);
      });
    } catch (const std::system_error& e) {
      return Fail(Errorf("starting the heal worker: {}", e.what()));
    }
    return {};
  }

  Result<> Consume(wounds::WoundQueue& wounds) {
    while (auto w = wounds.Pop(done_.get_token())) {
      if (auto r = Process(*w); !r) return r;
    }
    // Pop comes back empty both at the end of the wounds and on a stop, so the two are told apart
    // here.
    if (done_.stop_requested()) return Fail(Cancelled());
    return {};
  }

  // No more files come: waits for the worker and returns its result.
  Result<> Finish() {
    indices_.Close();
    if (worker_.joinable()) worker_.join();
    std::lock_guard lock(mu_);
    return worker_result_.value_or(Result<>());
  }

 private:
  // Empty while the worker is still running.
  [[nodiscard]] std::optional<Result<>> WorkerResult() {
    std::lock_guard lock(mu_);
    return worker_result_;
  }

  Result<> Process(const Wound& w) {
    // The totals touched here belong to the thread that consumes wounds, so they need no lock.
    if (!wounds::Healthy(w)) {
      healer_.total_corrupted_ += wounds::Size(w);
      healer_.has_wounds_ = true;
    }
    switch (w.kind()) {
      case FILE: {
        auto file = FileAt(w.index());
        if (!file) return Fail(file.error());
        auto i = static_cast<std::size_t>(w.index());
        // A file is healed as a whole, so further wounds of the same file add nothing to the work.
        if (queued_[i]) return {};
        healer_.consumer_.ProgressLabel((*file)->path());
        queued_[i] = true;
        // A worker that has failed takes no more files. Its error is returned now instead of after
        // the remaining wounds.
        if (auto r = WorkerResult(); r && !*r) return *r;
        (void)indices_.Put(w.index(), done_.get_token());
        return {};
      }
      case SYMLINK:
        return HealSymlink(w.index());
      case DIR:
        return HealDir(w.index());
      case CLOSED_FILE: {
        auto file = FileAt(w.index());
        if (!file) return Fail(file.error());
        // Counts a file as healthy when no wound has queued it and the mark reaches its full size.
        // A queued file is left out, since its bytes are counted as they are healed; counting both
        // would push the progress too far. This relies on a file's wounds arriving before its
        // closing mark.
        if (!queued_[static_cast<std::size_t>(w.index())] && w.end() == (*file)->size()) {
          healer_.AddHealthy((*file)->size());
        }
        return {};
      }
      default:
        return Fail(Errorf("Unknown wound kind: {}", static_cast<int>(w.kind())));
    }
  }

  Result<const File*> FileAt(std::int64_t index) const {
    if (index < 0 || index >= container_.files_size()) {
      return Fail(pools::IndexOutOfRange(index, container_));
    }
    return &container_.files(static_cast<int>(index));
  }

  Result<> HealSymlink(std::int64_t index) {
    if (index < 0 || index >= container_.symlinks_size()) {
      return Fail(Errorf("symlink index {} out of range (the container has {} symlinks)", index,
                         container_.symlinks_size()));
    }
    const Symlink& link = container_.symlinks(static_cast<int>(index));
    const auto& consumer = healer_.consumer_;
    std::string shown = container::DiskPath(healer_.target_, link.path()).string();
    // Missing parent folders are created, so a link can be mended even if the wound of its folder
    // has not been handled yet.
    auto parent = container::OpenParentBeneath(healer_.target_, link.path(), true);
    if (!parent) return Fail(parent.error());
    const auto leaf = container::LeafOf(link.path());
    auto found = parent->Stat(leaf);
    if (found) {
      if (found->IsDirectory()) {
        consumer.Debugf("For symlink wound, found dir ({}), doing RemoveAll", shown);
      } else {
        consumer.Debugf("For symlink wound, found file/symlink ({}), doing Remove", shown);
      }
      if (auto r = parent->RemoveAll(leaf); !r) return r;
    } else if (!found.error().Is(ErrorKind::kNotFound)) {
      // An error other than "not found" says nothing about what holds the name, so nothing is
      // removed or created.
      return Fail(found.error());
    }
    consumer.Debugf("For symlink wound, doing Symlink ({}) => ({})", shown, link.dest());
    return parent->Symlink(leaf, link.dest());
  }

  Result<> HealDir(std::int64_t index) {
    if (index < 0 || index >= container_.dirs_size()) {
      return Fail(Errorf("dir index {} out of range (the container has {} dirs)", index,
                         container_.dirs_size()));
    }
    const Dir& dir = container_.dirs(static_cast<int>(index));
    const auto& consumer = healer_.consumer_;
    std::string shown = container::DiskPath(healer_.target_, dir.path()).string();
    auto parent = container::OpenParentBeneath(healer_.target_, dir.path(), true);
    if (!parent) return Fail(parent.error());
    const auto leaf = container::LeafOf(dir.path());
    auto found = parent->Stat(leaf);
    if (found) {
      // An existing folder is kept with its contents and its mode; anything else under that name
      // is removed to make room.
      if (found->IsDirectory()) {
        consumer.Debugf("For dir wound, found existing dir ({}), all good", shown);
        return {};
      }
      consumer.Debugf("For dir wound, found file/symlink ({}), removing", shown);
      if (auto r = parent->RemoveAll(leaf); !r) return r;
    } else if (!found.error().Is(ErrorKind::kNotFound)) {
      return Fail(found.error());
    }
    consumer.Debugf("For dir wound, doing MkdirAll ({})", shown);
    // The listed mode is not used here: a read-only folder could not take the files that are still
    // to be healed.
    return parent->MakeDir(leaf, 0755);
  }

  Result<> Work() {
    std::unique_ptr<ZipPool> zip;
    std::optional<signature::HashInfo> hashes;
    std::optional<signature::HashContext> hasher;
    Result<> result;
    while (auto i = indices_.Pop(done_.get_token())) {
      // Set up at the first file, so a build without damaged files needs neither signature nor
      // archive. `zip` is assigned last, which means that once it is set, `hashes` and `hasher`
      // are set too.
      if (!zip) {
        if (healer_.signature_ == nullptr) {
          result = Fail(Errorf("no signature to check healed files against"));
          break;
        }
        auto info = signature::ComputeHashInfo(*healer_.signature_);
        if (!info) {
          result = Fail(info.error());
          break;
        }
        hashes = std::move(*info);
        auto ctx = signature::HashContext::New();
        if (!ctx) {
          result = Fail(ctx.error());
          break;
        }
        hasher = std::move(*ctx);
        auto archive = healer_.OpenArchive();
        if (!archive) {
          result = Fail(archive.error());
          break;
        }
        auto pool = OpenZipPool(container_, *archive, healer_.archive_label_);
        if (!pool) {
          result = Fail(pool.error());
          break;
        }
        zip = std::move(*pool);
      }
      result = HealFile(*i, zip, *hashes, *hasher);
      if (!result) break;
    }
    // `zip` is null when the setup failed or when ReopenArchive gave up halfway. Errors from
    // closing are reported only if nothing failed before them.
    if (zip) {
      auto closed = zip->Close();
      if (result && !closed) result = closed;
    }
    auto closed = target_pool_.Close();
    if (result && !closed) result = closed;
    return result;
  }

  Result<> HealFile(std::int64_t index, std::unique_ptr<ZipPool>& zip,
                    const signature::HashInfo& hashes, signature::HashContext& hasher) {
    const File& file = container_.files(static_cast<int>(index));
    const auto& consumer = healer_.consumer_;
    const auto& gates = healer_.lock_map_;
    auto i = static_cast<std::size_t>(index);
    // Files without a gate, whether the list is too short or the entry is null, are healed without
    // waiting. Otherwise the file must not be touched until its gate opens.
    if (i < gates.size() && gates[i] && !gates[i]->Wait(done_.get_token())) {
      return Fail(Cancelled());
    }
    consumer.Debugf("Healing ({}) {}", file.path(), text::ByteSize(file.size()));

    const std::span<const signature::BlockHashRecord> group = hashes.Group(index);
    for (int attempt = 1;; ++attempt) {
      std::int64_t written = 0;
      Result<> copied = CopyEntry(index, *zip, group, hasher, written);
      // Success, the last attempt and errors other than damage all end here. A mismatch in attempt
      // 1 leads to attempts 2 and 3, and the third result is returned whatever it is.
      if (copied || attempt == kEntryAttempts || !IsDamage(copied.error())) return copied;
      consumer.Warnf("Healing ({}) failed: {}; fetching it again (attempt {} of {})",
                     file.path(), copied.error(), attempt + 1, kEntryAttempts);
      // The file is written anew: what the failed attempt wrote no longer counts.
      healer_.AddHealed(-written);
      if (auto r = ReopenArchive(zip); !r) return r;
    }
  }

  // Writes the entry of file `index` into the target, every block checked against
  // `group`; `written` counts the bytes that reached the file.
  Result<> CopyEntry(std::int64_t index, ZipPool& zip,
                     std::span<const signature::BlockHashRecord> group,
                     signature::HashContext& hasher, std::int64_t& written) {
    const File& file = container_.files(static_cast<int>(index));
    const auto& consumer = healer_.consumer_;
    // The entry is opened before the target is touched, so a file whose entry cannot be opened
    // stays as it was.
    auto reader = zip.GetReader(index);
    if (!reader) return Fail(reader.error());
    if (auto r = ClearSpecialFile(file.path()); !r) return r;
    auto writer = target_pool_.GetWriter(index);
    if (!writer) return Fail(writer.error());
    if (auto* os = dynamic_cast<pools::OsFile*>(writer->get())) {
      auto size = os->Size();
      if (size) {
        consumer.Debugf("Was a file: {}", text::ByteSize(*size));
      } else {
        consumer.Debugf("Was a file but can't stat: {:+}", size.error());
      }
    }

    VouchingWriter vouched(**writer, file.path(), file.size(), group, hasher,
                           [this, &written](std::int64_t n) {
                             // `written` covers this attempt alone and lets HealFile undo exactly
                             // what was added to the shared total.
                             written += n;
                             healer_.AddHealed(n);
                           });
    Result<> copied = Copy(**reader, vouched);
    // Reaching the end of the entry is not enough: Finish checks the length and passes the last
    // partial block, which would otherwise stay in the buffer.
    if (copied) copied = vouched.Finish();
    // The writer is closed after a failed copy too, but the copy's error is the one returned,
    // since it came first.
    auto closed = (*writer)->Close();
    if (!copied) return copied;
    return closed;
  }

  // A fresh zip pool over the archive, whose file first forgets the bytes it kept:
  // the next read of an entry comes from the server again, not from memory.
  Result<> ReopenArchive(std::unique_ptr<ZipPool>& zip) {
    auto closed = zip->Close();
    // Given up even when closing failed, so that Work does not close the same pool a second time.
    zip.reset();
    if (!closed) return closed;
    auto archive = healer_.OpenArchive();
    if (!archive) return Fail(archive.error());
    (*archive)->DropCache();
    auto pool = OpenZipPool(container_, *archive, healer_.archive_label_);
    if (!pool) return Fail(pool.error());
    zip = std::move(*pool);
    return {};
  }

  // A pipe, socket or device where the file belongs goes first: opening it for
  // writing could wait for ever.
  Result<> ClearSpecialFile(const std::string& rel) {
    // Runs before the target is opened and also creates missing parent folders.
    auto parent = container::OpenParentBeneath(healer_.target_, rel, true);
    if (!parent) return Fail(parent.error());
    const auto leaf = container::LeafOf(rel);
    auto found = parent->Stat(leaf);
    // A missing file is the ordinary case, and any other trouble is left for the opening that
    // follows to report.
    if (!found) return {};
    if (found->IsRegular() || found->IsDirectory() || found->IsSymlink()) return {};
    return parent->RemoveAll(leaf);
  }

  Result<> Copy(Reader& reader, VouchingWriter& writer) {
    std::vector<std::byte> buf(kCopyBufferSize);
    std::int64_t since_look = 0;
    for (;;) {
      auto n = reader.Read(buf);
      if (!n) {
        // The end of the stream arrives as an error value and is the normal way out of this loop.
        if (source::IsEndOfStream(n.error())) {
          return {};
        }
        return Fail(n.error());
      }
      if (auto r = writer.Write(std::span(buf).first(*n)); !r) return r;
      since_look += static_cast<std::int64_t>(*n);
      // The count has to exceed the limit: 16 full reads of 16384 bytes make exactly 262144, so
      // the look comes after the 17th.
      if (since_look > kCancelCheckBytes) {
        since_look = 0;
        if (done_.stop_requested()) return Fail(Cancelled());
      }
    }
  }

  ArchiveHealer& healer_;
  const Container& container_;
  std::stop_source done_;
  std::stop_callback<std::function<void()>> stop_link_;
  std::vector<bool> queued_;
  wounds::BoundedQueue<std::int64_t> indices_;
  pools::FsPool target_pool_;
  std::thread worker_;
  std::mutex mu_;
  std::optional<Result<>> worker_result_;
};

Result<> ArchiveHealer::Do(std::stop_token stop, const Container& container,
                           wounds::WoundQueue& wounds) {
  // Every path is checked before anything is touched: none may lead outside Target.
  if (auto r = container::ValidatePaths(container); !r) return r;
  {
    // The size is what progress is measured against, so it is set before the worker can report any
    // bytes.
    std::lock_guard lock(progress_mu_);
    container_size_ = container.size();
  }
  Result<> result;
  {
    // The inner scope ends the Run, and with it the worker, before the archive is released below.
    // Each step runs only if the one before it succeeded; after a failure the destructor stops the
    // worker.
    Run run(*this, container, std::move(stop));
    result = run.Start();
    if (result) result = run.Consume(wounds);
    if (result) result = run.Finish();
  }
  std::lock_guard lock(archive_mu_);
  archive_.reset();  // closes the archive file; the worker has ended
  return result;
}

}  // namespace orvane::patchengine::healing
