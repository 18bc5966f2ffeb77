// A bounded queue between threads that the producing side closes: the wound stream
// of a validation and the healer's file-index queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <utility>

namespace orvane::patchengine::wounds {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room. False, and nothing queued, when the queue is closed or `stop`
  // is requested first.
  [[nodiscard]] bool Put(T item, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) {
      return false;
    }
    if (closed_) return false;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
    return true;
  }

  // Puts every item in order, waking the consumer once per stretch of room rather
  // than once per item. False when the queue closes or `stop` is requested before
  // all are queued (a prefix may have gone in).
  [[nodiscard]] bool PutAll(std::span<T> items, std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    auto next = items.begin();
    while (next != items.end()) {
      if (!not_full_.wait(lock, stop, [&] { return closed_ || items_.size() < capacity_; })) {
        return false;
      }
      if (closed_) return false;
      for (; next != items.end() && items_.size() < capacity_; ++next) {
        items_.push_back(std::move(*next));
      }
      not_empty_.notify_one();
    }
    return true;
  }

  // Waits for an item. Nothing when the queue is closed and drained, or when `stop`
  // is requested first.
  [[nodiscard]] std::optional<T> Pop(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (!not_empty_.wait(lock, stop, [&] { return closed_ || !items_.empty(); })) {
      return std::nullopt;
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return item;
  }

  // Items already queued can still be taken; later Puts fail.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
};

}  // namespace orvane::patchengine::wounds
