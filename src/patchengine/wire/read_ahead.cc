#include "patchengine/wire/read_ahead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace orvane::patchengine::wire {
namespace {

class ReadAheadSource final : public LendingSource {
 public:
  ReadAheadSource(std::unique_ptr<source::Source> inner, ReadAheadOptions options)
      : inner_(std::move(inner)),
        block_size_(std::max<std::size_t>(1, options.BlockSize)),
        lengths_(std::max<std::size_t>(2, options.Blocks)) {}

  ~ReadAheadSource() override { Stop(); }
  ReadAheadSource(const ReadAheadSource&) = delete;
  ReadAheadSource& operator=(const ReadAheadSource&) = delete;

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (auto r = checkpoints_.BeforeRead(offset_); !r) return Fail(r.error());
    if (buf.empty()) return 0;
    if (pos_ == len_) {
      if (auto r = NextBlock(); !r) return Fail(r.error());
    }
    const std::size_t n = std::min(buf.size(), len_ - pos_);
    std::memcpy(buf.data(), current_ + pos_, n);
    pos_ += n;
    offset_ += static_cast<std::int64_t>(n);
    return n;
  }

  Result<std::byte> ReadByte() override {
    if (auto r = checkpoints_.BeforeRead(offset_); !r) return Fail(r.error());
    if (pos_ == len_) {
      if (auto r = NextBlock(); !r) return Fail(r.error());
    }
    ++offset_;
    return current_[pos_++];
  }

  std::span<const std::byte> Held() const override { return {current_ + pos_, len_ - pos_}; }

  Result<> Skip(std::size_t n) override {
    if (auto r = checkpoints_.BeforeRead(offset_); !r) return Fail(r.error());
    pos_ += n;
    offset_ += static_cast<std::int64_t>(n);
    return {};
  }

  Result<std::int64_t> Resume(const source::SourceCheckpoint* /*checkpoint*/) override {
    checkpoints_.Cancel();
    Stop();
    ring_ = 0;
    ready_ = 0;
    held_ = false;
    finished_ = false;
    failure_.reset();
    current_ = nullptr;
    pos_ = len_ = 0;
    offset_ = 0;
    return inner_->Resume(nullptr);
  }

  void WantSave() override { checkpoints_.Want(); }
  void SetSaveConsumer(source::SaveConsumer consumer) override {
    checkpoints_.SetConsumer(std::move(consumer));
  }

 private:
  std::byte* Block(std::size_t slot) { return storage_.get() + slot * block_size_; }

  // Hands the drained block back to the thread and waits for the next one; fails
  // as `inner` did once the blocks before its failure are read.
  Result<> NextBlock() {
    if (!thread_.joinable() && !finished_) {
      if (auto r = Start(); !r) return r;
    }
    std::unique_lock lock(mu_);
    if (held_) {
      held_ = false;
      --ready_;
      ring_ = (ring_ + 1) % lengths_.size();
      produced_.notify_one();
    }
    consumed_.wait(lock, [&] { return ready_ > 0 || finished_; });
    if (ready_ == 0) return Fail(*failure_);
    held_ = true;
    current_ = Block(ring_);
    len_ = lengths_[ring_];
    pos_ = 0;
    return {};
  }

  Result<> Start() {
    if (!storage_) {
      storage_ = std::make_unique_for_overwrite<std::byte[]>(block_size_ * lengths_.size());
    }
    stop_ = false;
    try {
      thread_ = std::thread([this] { Fill(); });
    } catch (const std::system_error& e) {
      return Fail(Errorf("starting the read-ahead thread: {}", e.what()));
    }
    return {};
  }

  void Stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    produced_.notify_one();
    thread_.join();
  }

  // The thread: fills free blocks in ring order until `inner` fails or it is
  // stopped. A block is filled whole, so that the reader wakes once per block.
  void Fill() {
    const std::size_t count = lengths_.size();
    for (;;) {
      std::size_t slot = 0;
      {
        std::unique_lock lock(mu_);
        produced_.wait(lock, [&] { return stop_ || ready_ < count; });
        if (stop_) return;
        slot = (ring_ + ready_) % count;
      }
      std::span<std::byte> room(Block(slot), block_size_);
      std::size_t got = 0;
      std::optional<Error> failure;
      while (got < room.size() && !stop_.load(std::memory_order_relaxed)) {
        auto n = inner_->Read(room.subspan(got));
        if (!n) {
          failure = std::move(n.error());
          break;
        }
        got += *n;
      }
      std::lock_guard lock(mu_);
      lengths_[slot] = got;
      if (got > 0) ++ready_;
      if (failure) {
        failure_ = std::move(failure);
        finished_ = true;
      }
      consumed_.notify_one();
      if (finished_) return;
    }
  }

  std::unique_ptr<source::Source> inner_;
  const std::size_t block_size_;
  std::unique_ptr<std::byte[]> storage_;  // the ring: lengths_.size() blocks

  // Shared with the thread, under mu_.
  std::mutex mu_;
  std::condition_variable produced_;  // the thread waits on it for a free block or a stop
  std::condition_variable consumed_;  // the reader waits on it for a filled block
  std::vector<std::size_t> lengths_;  // bytes in each block
  std::size_t ring_ = 0;              // the reader's block
  std::size_t ready_ = 0;             // filled blocks from ring_ on, the held one included
  bool held_ = false;                 // the reader is reading block ring_
  bool finished_ = false;             // inner failed; no more blocks come
  std::atomic<bool> stop_ = false;    // written under mu_, so that a waiting thread sees it
  std::optional<Error> failure_;
  std::thread thread_;

  // The reader's own.
  const std::byte* current_ = nullptr;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  std::int64_t offset_ = 0;
  source::OffsetCheckpoints checkpoints_;
};

}  // namespace

std::unique_ptr<LendingSource> NewReadAheadSource(std::unique_ptr<source::Source> inner,
                                                  ReadAheadOptions options) {
  return std::make_unique<ReadAheadSource>(std::move(inner), options);
}

}  // namespace orvane::patchengine::wire
