// The memory that the entries made at the same time and the section's extra
// compression threads share (patch.h's DiffOptions::memory_budget, less what is
// set aside up front). Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace orvane::publish::diff {

class MemoryBudget {
 public:
  explicit MemoryBudget(std::int64_t bytes) : bytes_(bytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until `need` fits next to what is held, or until nothing is held: a need
  // larger than the whole budget then goes alone rather than never. False, having
  // taken nothing, once Cancel was called.
  [[nodiscard]] bool Acquire(std::int64_t need) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return cancelled_ || held_ == 0 || held_ + need <= bytes_; });
    if (cancelled_) return false;
    held_ += need;
    return true;
  }

  // Wakes every Acquire for good: for stopping threads that may be waiting.
  void Cancel() {
    {
      std::lock_guard lock(mu_);
      cancelled_ = true;
    }
    cv_.notify_all();
  }

  // Takes `need` only if it fits now, never past the budget.
  [[nodiscard]] bool TryAcquire(std::int64_t need) {
    std::lock_guard lock(mu_);
    if (held_ + need > bytes_) return false;
    held_ += need;
    return true;
  }

  void Release(std::int64_t bytes) {
    {
      std::lock_guard lock(mu_);
      held_ -= bytes;
    }
    cv_.notify_all();
    // Called without the lock: the listener takes a lock of its own, under which
    // it calls TryAcquire.
    if (released_) released_();
  }

  // Called after every release, for a waiter that cannot block in Acquire (it
  // must also wake for reasons of its own). Set before any other thread uses the
  // budget.
  void OnRelease(std::function<void()> listener) { released_ = std::move(listener); }

  [[nodiscard]] std::int64_t Bytes() const { return bytes_; }

 private:
  const std::int64_t bytes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t held_ = 0;
  bool cancelled_ = false;
  std::function<void()> released_;
};

}  // namespace orvane::publish::diff
