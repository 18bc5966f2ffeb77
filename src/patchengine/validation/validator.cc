#include "patchengine/validation/validator.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "patchengine/container/paths.h"
#include "patchengine/healing/healer.h"
#include "patchengine/healing/zip_pool.h"
#include "patchengine/pools/factory.h"
#include "patchengine/pools/null_pool.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "source/source.h"

namespace orvane::patchengine::validation {

using wounds::ClosedFileWound;
using wounds::DirWound;
using wounds::FileWound;
using wounds::SymlinkWound;
using wounds::WoundQueue;

namespace {

constexpr auto kBlock = static_cast<std::size_t>(signature::kBlockSize);
// Files are read in large pieces, each a whole number of blocks.
constexpr std::size_t kReadSize = 16 * kBlock;

Error Cancelled() { return Errorf(ErrorKind::kCancelled, "cancelled"); }

}  // namespace

bool IsNotExist(const Error& error) { return error.RootKind() == ErrorKind::kNotFound; }

namespace {

// What the link at `path` holds; links on the way to it are followed.
Result<std::string> ReadLink(const std::filesystem::path& path) {
  // A bare file name has no parent path, so the current directory is opened for it.
  auto parent = platform::Dir::Open(path.has_parent_path() ? path.parent_path() : ".");
  if (!parent) return Fail(parent.error());
  return parent->ReadLink(path.filename().string());
}

}  // namespace

// ---- ValidatingPool and its writers ----

ValidatingPool::ValidatingPool(pools::WritablePool& pool,
                               const signature::SignatureInfo& signature, WoundQueue& wounds,
                               std::int64_t max_wound_size, std::stop_token stop)
    : pool_(pool), signature_(signature), wounds_(wounds), max_wound_size_(max_wound_size),
      stop_(std::move(stop)) {}

ValidatingPool::~ValidatingPool() = default;

Result<std::int64_t> ValidatingPool::GetSize(std::int64_t index) { return pool_.GetSize(index); }
Result<Reader*> ValidatingPool::GetReader(std::int64_t index) { return pool_.GetReader(index); }
Result<ReadSeeker*> ValidatingPool::GetReadSeeker(std::int64_t index) {
  return pool_.GetReadSeeker(index);
}
Result<> ValidatingPool::Close() { return pool_.Close(); }

Result<std::unique_ptr<WriteCloser>> ValidatingPool::GetWriter(std::int64_t index) {
  auto w = GetCheckingWriter(index);
  if (!w) return Fail(w.error());
  return std::unique_ptr<WriteCloser>(std::move(*w));
}

Result<> ValidatingPool::Prepare() {
  if (hashes_) return {};
  auto info = signature::ComputeHashInfo(signature_);
  if (!info) return Fail(info.error());
  auto ctx = signature::HashContext::New();
  if (!ctx) return Fail(ctx.error());
  hashes_ = std::move(*info);
  hasher_ = std::move(*ctx);
  return {};
}

Result<> ValidatingPool::CheckWholeFiles(std::span<const WholeFile> files) {
  if (auto r = Prepare(); !r) return r;
  cut_.clear();
  for (const WholeFile& f : files) {
    for (std::size_t at = 0; at < f.Content.size(); at += kBlock) {
      cut_.push_back(f.Content.subspan(at, std::min(kBlock, f.Content.size() - at)));
    }
  }
  whole_hashed_.resize(cut_.size());
  if (auto r = hasher_->HashEach(cut_, whole_hashed_); !r) return r;
  std::size_t next = 0;
  Result<> result;
  for (const WholeFile& f : files) {
    const std::size_t blocks = (f.Content.size() + kBlock - 1) / kBlock;
    auto w = GetCheckingWriter(f.Index);
    if (!w) {
      result = Fail(w.error());
      break;
    }
    auto written = (*w)->WriteHashed(f.Content, std::span(whole_hashed_).subspan(next, blocks));
    auto closed = (*w)->Close();
    if (!written || !closed) {
      result = !written ? written : closed;
      break;
    }
    next += blocks;
  }
  return result;
}

Result<std::unique_ptr<CheckingWriter>> ValidatingPool::GetCheckingWriter(std::int64_t index) {
  if (auto r = Prepare(); !r) return Fail(r.error());
  if (index < 0 || index >= signature_.Container.files_size()) {
    return Fail(pools::IndexOutOfRange(index, signature_.Container));
  }
  auto dest = pool_.GetWriter(index);
  if (!dest) return Fail(dest.error());
  return std::make_unique<CheckingWriter>(*this, index, std::move(*dest));
}

CheckingWriter::CheckingWriter(ValidatingPool& pool, std::int64_t index,
                               std::unique_ptr<WriteCloser> dest)
    : pool_(pool), index_(index),
      size_(pool.signature_.Container.files(static_cast<int>(index)).size()),
      last_block_(signature::BlockCount(size_) - 1), group_(pool.hashes_->Group(index)),
      dest_(std::move(dest)), aggregator_(pool.wounds_, pool.max_wound_size_, pool.stop_) {
  buf_.reserve(kBlock);
}

// An error from this Close is lost, so a caller that needs the result has to call Close itself
// first.
CheckingWriter::~CheckingWriter() {
  if (!closed_) (void)Close();
}

Result<> CheckingWriter::CheckBlocks(std::span<const std::byte> bytes) {
  auto& hashed = pool_.hashed_;
  hashed.resize(static_cast<std::size_t>(signature::BlockCount(static_cast<std::int64_t>(bytes.size()))));
  if (auto r = pool_.hasher_->HashBlocks(bytes, hashed); !r) return r;
  Judge(static_cast<std::int64_t>(bytes.size()), hashed);
  return {};
}

Result<> CheckingWriter::WriteHashed(std::span<const std::byte> content,
                                     std::span<const signature::BlockHashes> hashes) {
  const auto blocks = size_ > 0 ? signature::BlockCount(size_) : 0;
  if (checked_ != 0 || !buf_.empty() || static_cast<std::int64_t>(content.size()) != size_ ||
      static_cast<std::int64_t>(hashes.size()) != blocks) {
    return Fail(Errorf("checking file {}: {} bytes and {} hashes given whole, {} bytes listed",
                       index_, content.size(), hashes.size(), size_));
  }
  if (auto r = dest_->Write(content); !r) return r;
  Judge(size_, hashes);
  return {};
}

void CheckingWriter::Judge(std::int64_t length, std::span<const signature::BlockHashes> hashed) {
  for (const auto& h : hashed) {
    const std::int64_t start = block_ * signature::kBlockSize;
    const std::int64_t end = start + signature::BlockLength(size_, block_);
    const auto k = static_cast<std::size_t>(block_);
    bool healthy = !overlong_ && k < group_.size() && group_[k].WeakHash == h.weak &&
                   group_[k].StrongHash == h.strong;
    aggregator_.Push(healthy ? ClosedFileWound(index_, start, end)
                             : FileWound(index_, start, end));
    ++block_;
  }
  checked_ += length;
}

Result<> CheckingWriter::Write(std::span<const std::byte> bytes) {
  if (auto r = dest_->Write(bytes); !r) return r;
  // Bytes past the listed size are not checked: they only make the file too long.
  std::int64_t room = std::max<std::int64_t>(size_ - checked_ - static_cast<std::int64_t>(buf_.size()), 0);
  if (static_cast<std::int64_t>(bytes.size()) > room) {
    overlong_ = true;
    bytes = bytes.first(static_cast<std::size_t>(room));
  }
  while (!bytes.empty()) {
    // Whole blocks before the last are checked where they lie, together; the rest is
    // buffered.
    if (buf_.empty() && block_ < last_block_ && bytes.size() >= kBlock) {
      const auto n = std::min(static_cast<std::int64_t>(bytes.size() / kBlock), last_block_ - block_);
      const auto len = static_cast<std::size_t>(n) * kBlock;
      if (auto r = CheckBlocks(bytes.first(len)); !r) return r;
      bytes = bytes.subspan(len);
      continue;
    }
    std::size_t n = std::min(kBlock - buf_.size(), bytes.size());
    buf_.insert(buf_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (buf_.size() == kBlock && block_ < last_block_) {
      if (auto r = CheckBlocks(buf_); !r) return r;
      buf_.clear();
    }
  }
  return {};
}

Result<> CheckingWriter::Close() {
  if (closed_) return {};
  closed_ = true;
  Result<> result;
  if (!buf_.empty() || (overlong_ && block_ == last_block_)) {
    result = CheckBlocks(buf_);
    buf_.clear();
  }
  aggregator_.Flush();
  auto closed = dest_->Close();
  if (result && !closed) result = closed;
  if (pool_.OnClose) pool_.OnClose(index_);
  return result;
}

// ---- Validate ----

namespace {

// Validated bytes and the healer's fraction, reported under one lock. Shared with
// the healer's consumer, which may outlive the validation.
class ProgressState {
 public:
  ProgressState(progress::Consumer consumer, std::int64_t total, bool healing)
      : consumer_(std::move(consumer)), total_(total), healing_(healing) {}

  void AddValidated(std::int64_t n) {
    std::lock_guard lock(mu_);
    validated_ += n;
    Report();
  }
  void SetHealerProgress(double fraction) {
    std::lock_guard lock(mu_);
    healer_ = fraction;
    Report();
  }

 private:
  // Called with mu_ held, so the caller's callback never runs twice at once through this object; a
  // callback that came back into it would deadlock. When healing, only the healer's fraction is
  // shown and validated bytes are just counted. Otherwise 50 bytes of 200 give 0.25, and a total
  // of zero gives 1.0.
  void Report() {
    if (!consumer_.OnProgress) return;
    if (healing_) {
      consumer_.Progress(healer_);
      return;
    }
    double fraction = total_ > 0 ? static_cast<double>(validated_) / static_cast<double>(total_)
                                 : 1.0;
    consumer_.Progress(std::min(fraction, 1.0));
  }

  std::mutex mu_;
  progress::Consumer consumer_;
  std::int64_t total_;
  bool healing_;
  std::int64_t validated_ = 0;
  double healer_ = 0;
};

class Validation {
 public:
  Validation(ValidatorContext& ctx, std::stop_token stop, const std::filesystem::path& target,
             const signature::SignatureInfo& signature)
      : ctx_(ctx),
        caller_stop_(std::move(stop)),
        target_(target),
        signature_(signature),
        container_(signature.Container),
        wounds_(wounds::kWoundQueueCapacity),
        stop_link_(caller_stop_, [this] { flag_.request_stop(); }) {}

  // The early returns in Run rely on this order. The stop request releases a producer waiting on a
  // full queue, closing the queue lets the consumer reach its end, and only then can the joins
  // finish. After a complete run both threads are already joined.
  ~Validation() {
    flag_.request_stop();
    wounds_.Close();
    if (worker_.joinable()) worker_.join();
    if (consumer_thread_.joinable()) consumer_thread_.join();
  }

  // The consumer has to be chosen before its thread starts, because that step also sets healing_
  // and progress_. The thread has to run before the first check, because the queue is bounded and
  // the checks on this thread could otherwise fill it and wait with nobody reading.
  Result<> Run() {
    if (auto r = ChooseConsumer(); !r) return r;
    if (auto r = StartThread(consumer_thread_, [this] { ConsumerThread(); }); !r) return r;
    if (auto r = CheckDirs(); !r) return r;
    if (auto r = CheckSymlinks(); !r) return r;
    if (auto r = StartThread(worker_, [this] { WorkerThread(); }); !r) return r;

    Result<> outcome;
    {
      std::unique_lock lock(mu_);
      // Either thread can settle the outcome. The worker ending first is the ordinary case; a
      // consumer that ends while the worker still runs makes further reading pointless, so the
      // worker is told to stop.
      done_cv_.wait(lock, [&] { return worker_result_ || consumer_result_; });
      if (consumer_result_ && !worker_result_) {
        outcome = *consumer_result_;  // the consumer ended first: nothing or a failure
        flag_.request_stop();
      } else if (!*worker_result_) {
        outcome = *worker_result_;
        flag_.request_stop();
      }
    }
    // The queue is closed only after its last producer has ended, and the consumer is joined only
    // after the close, since it goes on popping until then. Each later result counts only if
    // nothing failed before it.
    worker_.join();
    if (outcome && !*worker_result_) outcome = *worker_result_;
    wounds_.Close();
    consumer_thread_.join();
    if (outcome && !*consumer_result_) outcome = *consumer_result_;
    // A cancelled validation did not run to its end, whatever the consumer said.
    if (outcome && caller_stop_.stop_requested()) outcome = Fail(Cancelled());
    // Healed folders were kept writable for what went into them; now they close.
    if (outcome && healing_) outcome = container::ApplyDirModes(container_, target_);
    return outcome;
  }

 private:
  template <class F>
  static Result<> StartThread(std::thread& t, F f) {
    // std::thread reports a failure to start by throwing, which is turned into a Result here like
    // the other failures.
    try {
      t = std::thread(std::move(f));
    } catch (const std::system_error& e) {
      return Fail(Errorf("starting a validation thread: {}", e.what()));
    }
    return {};
  }

  Result<> ChooseConsumer() {
    // WoundsPath takes precedence: with both paths set and FailFast off, wounds are written to the
    // file and nothing is healed.
    healing_ = !ctx_.FailFast && ctx_.WoundsPath.empty() && !ctx_.HealPath.empty();
    progress_ = std::make_shared<ProgressState>(ctx_.Consumer, container_.size(), healing_);
    if (ctx_.FailFast) {
      if (!ctx_.WoundsPath.empty()) {
        return Fail(Errorf("ValidatorContext: FailFast is not compatible with WoundsPath"));
      }
      if (!ctx_.HealPath.empty()) {
        return Fail(Errorf("ValidatorContext: FailFast is not compatible with HealPath"));
      }
      ctx_.WoundsConsumer = std::make_shared<wounds::WoundsGuardian>();
    } else if (!ctx_.WoundsPath.empty()) {
      ctx_.WoundsConsumer = std::make_shared<wounds::WoundsWriter>(ctx_.WoundsPath);
    } else if (healing_) {
      // The heal source ("archive,<location>") is parsed before the folder is touched.
      auto healer = healing::NewHealer(ctx_.HealPath, target_);
      if (!healer) return Fail(healer.error());
      if (auto r = platform::MakeDirs(target_, 0755); !r) return r;
      healing::InstallZipPool();
      auto pool = pools::NewPool(container_, target_);
      if (!pool) return Fail(pool.error());
      // Existing names are put into the container's letter case before healing, and only when the
      // pool is a case fixer. The statistics are reset first, so they describe this run alone.
      if (auto* fixer = dynamic_cast<pools::CaseFixerPool*>(pool->get())) {
        ctx_.CaseFixStats = {};
        auto fixed = fixer->FixExistingCase({.Stats = &ctx_.CaseFixStats, .Consumer = &ctx_.Consumer});
        if (!fixed) return fixed;
      }
      if (auto r = (*pool)->Close(); !r) return r;
      // Read-only folders of an earlier install must take the files healed into them.
      if (auto r = container::MakeDirsWritable(container_, target_); !r) return r;

      progress::Consumer own;
      // The lambda holds its own shared pointer to the progress state rather than this object, so
      // a healer kept alive by the context can still report after the Validation is gone.
      own.OnProgress = [progress = progress_](double fraction) {
        progress->SetHealerProgress(fraction);
      };
      if (ctx_.Consumer.OnProgressLabel) own.OnProgressLabel = ctx_.Consumer.OnProgressLabel;
      if (ctx_.Consumer.OnMessage) own.OnMessage = ctx_.Consumer.OnMessage;
      (*healer)->SetConsumer(std::move(own));
      (*healer)->SetSignature(&signature_);
      ctx_.WoundsConsumer = std::shared_ptr<healing::Healer>(std::move(*healer));
    } else {
      ctx_.WoundsConsumer = std::make_shared<wounds::WoundsPrinter>(ctx_.Consumer);
    }
    return {};
  }

  void ConsumerThread() {
    // The consumer gets the caller's stop token, not flag_. When the worker fails and flag_ is
    // raised, the consumer can still finish the wounds already queued.
    Result<> r = ctx_.WoundsConsumer->Do(caller_stop_, container_, wounds_);
    {
      std::lock_guard lock(mu_);
      consumer_result_ = std::move(r);
    }
    done_cv_.notify_all();
    // Producers never wait on a consumer that has finished.
    while (wounds_.Pop()) {
    }
  }

  // Asked before each directory and link, so that a consumer that has already ended, as in
  // fail-fast mode, cuts these scans short. Returning success is fine there: Run takes the
  // consumer's own result.
  bool ConsumerDone() {
    std::lock_guard lock(mu_);
    return consumer_result_.has_value();
  }

  // The token frees a producer stuck on a full queue once the run is stopped. A wound dropped that
  // way needs no error, because the stop has its own outcome in Run.
  void Send(const Wound& w) { (void)wounds_.Put(w, flag_.get_token()); }

  Result<> CheckDirs() {
    for (int i = 0; i < container_.dirs_size(); ++i) {
      if (ConsumerDone()) return {};
      auto path = container::DiskPath(target_, container_.dirs(i).path());
      // The entry itself is examined, not what a link points to, so a link to a directory is a
      // wound where a directory is expected. An error other than a missing path ends the
      // validation, since it says nothing about the folder's contents.
      auto info = platform::LinkStat(path);
      if (!info) {
        if (!IsNotExist(info.error())) return Fail(info.error());
        Send(DirWound(i));
      } else if (!info->IsDirectory()) {
        Send(DirWound(i));
      }
    }
    return {};
  }

  Result<> CheckSymlinks() {
    const auto& consumer = ctx_.Consumer;
    for (int i = 0; i < container_.symlinks_size(); ++i) {
      if (ConsumerDone()) return {};
      const Symlink& link = container_.symlinks(i);
      auto path = container::DiskPath(target_, link.path());
      auto info = platform::LinkStat(path);
      if (!info) {
        if (!IsNotExist(info.error())) return Fail(info.error());
        consumer.Debugf("({}) expected symlink, was missing", path.string());
        Send(SymlinkWound(i));
        continue;
      }
      if (info->IsDirectory()) {
        consumer.Debugf("({}) expected symlink, found dir", path.string());
        Send(SymlinkWound(i));
        continue;
      }
      if (!info->IsSymlink()) {
        consumer.Debugf("({}) expected symlink, found.. not a symlink (regular file probably)",
                        path.string());
        Send(SymlinkWound(i));
        continue;
      }
      // The link can vanish between the two calls, so a missing path is handled here again as a
      // wound rather than a failure.
      auto found = ReadLink(path);
      if (!found) {
        if (!IsNotExist(found.error())) return Fail(found.error());
        consumer.Debugf("({}) expected symlink, was missing", path.string());
        Send(SymlinkWound(i));
        continue;
      }
      // The listed target is converted to the platform's separators before the comparison; on a
      // system that uses backslashes, "a/b" is compared as "a\b".
      std::string expected = std::filesystem::path(link.dest()).make_preferred().string();
      if (*found != expected) {
        consumer.Debugf("({}) expected symlink to ({}), found symlink to ({})", path.string(),
                        expected, *found);
        Send(SymlinkWound(i));
      }
    }
    return {};
  }

  void WorkerThread() {
    Result<> r = Work();
    {
      std::lock_guard lock(mu_);
      worker_result_ = std::move(r);
    }
    done_cv_.notify_all();
  }

  Result<> Work() {
    healing::InstallZipPool();
    auto pool = pools::NewPool(container_, target_);
    if (!pool) return Fail(pool.error());
    pools::NullPool discard(container_);
    ValidatingPool checking(discard, signature_, wounds_, kMaxWoundSize, flag_.get_token());
    SmallFiles small(checking);
    Result<> result;
    for (int i = 0; i < container_.files_size() && !flag_.stop_requested(); ++i) {
      result = CheckFile(i, **pool, checking, small);
      if (!result) break;
    }
    // Files held before a failure are still checked: their wounds come first.
    if (!flag_.stop_requested()) {
      auto flushed = small.Flush();
      if (result && !flushed) result = flushed;
    }
    auto closed = (*pool)->Close();
    if (result && !closed) result = closed;
    return result;
  }

  // Files smaller than the read buffer, read whole into it one after the other and
  // checked together once it is full: a file of a few blocks alone would leave most
  // vector lanes idle. Anything sent for a file that is not held waits for a Flush,
  // so that wounds keep the files' order.
  class SmallFiles {
   public:
    explicit SmallFiles(ValidatingPool& checking) : checking_(checking), buf_(kReadSize) {}

    static constexpr std::size_t kMostHeld = 256;

    static bool Takes(std::int64_t size) { return size < static_cast<std::int64_t>(kReadSize); }

    // Room for a file of `size` bytes, which Takes; what is held is checked first when
    // it would not fit beside them.
    Result<std::span<std::byte>> Room(std::int64_t size) {
      const auto n = static_cast<std::size_t>(size);
      // Empty files take no room; a bound on their number keeps their wounds from
      // waiting long.
      if (used_ + n > buf_.size() || held_.size() == kMostHeld) {
        if (auto r = Flush(); !r) return Fail(r.error());
      }
      return std::span(buf_).subspan(used_, n);
    }
    // Holds file `index`, read whole into the room just given.
    void Hold(std::int64_t index, std::size_t size) {
      held_.push_back({.Index = index, .Content = std::span(buf_).subspan(used_, size)});
      used_ += size;
    }
    Result<> Flush() {
      if (held_.empty()) return {};
      auto r = checking_.CheckWholeFiles(held_);
      held_.clear();
      used_ = 0;
      return r;
    }
    // The whole buffer for reading a larger file; nothing may be held.
    std::span<std::byte> Buffer() { return buf_; }

   private:
    ValidatingPool& checking_;
    std::vector<std::byte> buf_;
    std::size_t used_ = 0;
    std::vector<ValidatingPool::WholeFile> held_;
  };

  // The whole file is wounded: missing, unreadable, or not a file.
  void WoundWhole(int i, std::int64_t size) {
    // Files that are not read still count towards the total; otherwise the reported fraction would
    // stop short of 1.0 whenever something is missing.
    progress_->AddValidated(size);
    if (!flag_.stop_requested()) Send(FileWound(i, 0, size));
  }

  // What reading into a buffer gave: the bytes read, and the failure that stopped it
  // before the buffer was full or the file ended, if one did.
  struct Piece {
    std::size_t got = 0;
    std::optional<Error> failed;
  };

  // Reads into `buf` up to its size or the end of the file.
  Piece ReadUpTo(Reader& reader, std::span<std::byte> buf) {
    Piece piece;
    while (piece.got < buf.size()) {
      auto n = reader.Read(buf.subspan(piece.got));
      if (!n) {
        if (!source::IsEndOfStream(n.error())) piece.failed = n.error();
        break;
      }
      piece.got += *n;
      progress_->AddValidated(static_cast<std::int64_t>(*n));
      if (*n == 0) break;
    }
    return piece;
  }

  // Whether the file goes on past what was read.
  static Result<bool> GoesOn(Reader& reader) {
    std::byte probe[1];
    auto more = reader.Read(probe);
    if (more) return *more > 0;
    if (source::IsEndOfStream(more.error())) return false;
    return Fail(more.error());
  }

  Result<> CheckFile(int i, pools::Pool& pool, ValidatingPool& checking, SmallFiles& small) {
    const File& file = container_.files(i);
    const std::int64_t size = file.size();
    const auto& consumer = ctx_.Consumer;
    auto path = container::DiskPath(target_, file.path());
    auto info = platform::LinkStat(path);
    if (info && !info->IsRegular()) {
      if (auto r = small.Flush(); !r) return r;
      if (info->IsDirectory()) {
        consumer.Debugf("({}) expected file but found dir", file.path());
      } else if (info->IsSymlink()) {
        consumer.Debugf("({}) expected file but found symlink", file.path());
      } else {
        // A pipe or a device: opening it could wait for ever.
        consumer.Debugf("({}) expected file but found a special file", file.path());
      }
      WoundWhole(i, size);
      return {};
    }
    auto reader = pool.GetReader(i);
    if (!reader) {
      if (auto r = small.Flush(); !r) return r;
      // Details with a symbolised stack cost far too much for the usual case, a file
      // that is not there yet (every file of a fresh install).
      if (IsNotExist(reader.error())) {
        consumer.Debugf("({}) expected file, got error {}", file.path(), reader.error());
      } else {
        consumer.Debugf("({}) expected file, got error {:+}", file.path(), reader.error());
      }
      WoundWhole(i, size);
      return {};
    }

    // Read no more than the listed size: a longer file is wounded, not read to its end.
    std::span<std::byte> first;  // what a small file read before it was found odd
    std::optional<Error> failed;
    bool probed = false;  // whether the file was read to its listed size and one byte more
    bool longer = false;  // and that byte was there
    if (SmallFiles::Takes(size)) {
      auto room = small.Room(size);
      if (!room) return Fail(room.error());
      Piece piece = ReadUpTo(**reader, *room);
      first = room->first(piece.got);
      failed = std::move(piece.failed);
      if (!failed && piece.got == room->size()) {
        if (auto more = GoesOn(**reader); more) {
          probed = true;
          longer = *more;
        } else {
          failed = more.error();
        }
      }
      if (probed && !longer) {
        small.Hold(i, piece.got);
        return {};
      }
    }
    // Checked through a writer of its own, after the files held before it; what was
    // read before a failure is checked too.
    if (auto r = small.Flush(); !r) return r;
    auto writer = checking.GetCheckingWriter(i);
    if (!writer) return Fail(writer.error());
    auto fail = [&](Error e) {
      (void)(*writer)->Close();
      return Fail(std::move(e));
    };
    if (auto r = (*writer)->Write(first); !r) return fail(r.error());
    if (failed) return fail(std::move(*failed));
    auto copied = static_cast<std::int64_t>(first.size());
    // A small file read short is settled; a larger one is read piece by piece.
    if (!SmallFiles::Takes(size)) {
      auto buf = small.Buffer();
      while (copied < size) {
        if (flag_.stop_requested()) return (*writer)->Close();
        auto want = static_cast<std::size_t>(
            std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), size - copied));
        Piece piece = ReadUpTo(**reader, buf.first(want));
        if (auto r = (*writer)->Write(buf.first(piece.got)); !r) return fail(r.error());
        if (piece.failed) return fail(std::move(*piece.failed));
        copied += static_cast<std::int64_t>(piece.got);
        if (piece.got < want) break;
      }
    }
    if (copied == size) {
      if (!probed) {
        auto more = GoesOn(**reader);
        if (!more) return fail(more.error());
        longer = *more;
      }
      if (longer) (*writer)->MarkOverlong();
    } else {
      progress_->AddValidated(size - copied);
      if (!flag_.stop_requested()) Send(FileWound(i, copied, size));
    }
    return (*writer)->Close();
  }

  ValidatorContext& ctx_;
  std::stop_token caller_stop_;
  std::filesystem::path target_;
  const signature::SignatureInfo& signature_;
  const Container& container_;
  WoundQueue wounds_;
  // Raised by the caller's stop, by Run once the outcome is settled, and by the destructor; it
  // halts the producers.
  std::stop_source flag_;
  // Declared after flag_ on purpose: the callback can fire during construction if the caller has
  // already asked to stop, and it must be gone before flag_ is destroyed.
  std::stop_callback<std::function<void()>> stop_link_;
  std::shared_ptr<ProgressState> progress_;
  bool healing_ = false;

  std::mutex mu_;
  std::condition_variable done_cv_;
  std::optional<Result<>> worker_result_;
  std::optional<Result<>> consumer_result_;
  std::thread consumer_thread_;
  std::thread worker_;
};

}  // namespace

Result<> ValidatorContext::Validate(std::stop_token stop, const std::filesystem::path& target,
                                    const signature::SignatureInfo& signature) {
  Validation v(*this, std::move(stop), target, signature);
  return v.Run();
}

}  // namespace orvane::patchengine::validation
