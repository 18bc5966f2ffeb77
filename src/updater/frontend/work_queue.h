// The loop a front-end runs work on: work posted from any thread runs, in order,
// on the thread that runs the loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace orvane::frontend {

class WorkQueue {
 public:
  // Callable from any thread.
  void Post(std::function<void()> work) {
    {
      std::lock_guard lock(mu_);
      queue_.push_back(std::move(work));
    }
    cv_.notify_one();
  }

  // Runs posted work until `done` answers true before one of them.
  void Run(const std::function<bool()>& done) {
    while (!done()) Take(/*wait=*/true)();
  }

  // Runs whatever is queued now, without waiting for more.
  void Drain() {
    while (auto work = Take(/*wait=*/false)) work();
  }

  // Work posted and not run yet.
  [[nodiscard]] std::size_t Queued() {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

  // The oldest work posted, waiting for some with `wait`; empty when none is queued.
  std::function<void()> Take(bool wait) {
    std::unique_lock lock(mu_);
    if (wait) cv_.wait(lock, [&] { return !queue_.empty(); });
    if (queue_.empty()) return nullptr;
    auto work = std::move(queue_.front());
    queue_.pop_front();
    return work;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
};

}  // namespace orvane::frontend
