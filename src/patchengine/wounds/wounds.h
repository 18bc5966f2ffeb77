// Wounds: what validation finds missing or wrong in a folder (a byte range of a
// file, a symbolic link, a directory), the stream they travel on, and the
// consumers that decide what a validation means: fail at the first wound
// (guardian), save them (writer), log them (printer) or repair them (a healer).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wounds/queue.h"
#include "progress/consumer.h"

namespace orvane::patchengine::wounds {

// Wounds in flight between the validation's producers and its consumer; producers
// wait when it is full.
inline constexpr std::size_t kWoundQueueCapacity = 1024;
using WoundQueue = BoundedQueue<Wound>;

// end - start.
[[nodiscard]] inline std::int64_t Size(const Wound& w) { return w.end() - w.start(); }
// A CLOSED_FILE wound reports checked, healthy bytes; every other kind is real.
[[nodiscard]] inline bool Healthy(const Wound& w) { return w.kind() == CLOSED_FILE; }

[[nodiscard]] Wound FileWound(std::int64_t index, std::int64_t start, std::int64_t end);
[[nodiscard]] Wound ClosedFileWound(std::int64_t index, std::int64_t start, std::int64_t end);
[[nodiscard]] Wound DirWound(std::int64_t index);
[[nodiscard]] Wound SymlinkWound(std::int64_t index);

// "~64.00 KiB wound 128.00 KiB into bin/app.dll", "symlink wound (%s should point to
// %s)", "directory wound (%s should exist)", "unknown wound (%d)".
[[nodiscard]] std::string PrettyString(const Wound& wound, const Container& container);

// The error of a fail-fast validation: the first real wound. Its message is the
// wound's text; Find<ErrHasWound>() gives the wound and the container.
class ErrHasWound final : public ErrorDetail {
 public:
  ErrHasWound(Wound wound, std::shared_ptr<const Container> container)
      : wound_(std::move(wound)), container_(std::move(container)) {}
  [[nodiscard]] std::string_view TypeName() const override { return "ErrHasWound"; }
  [[nodiscard]] const Wound& GetWound() const { return wound_; }
  [[nodiscard]] const Container& GetContainer() const { return *container_; }

 private:
  Wound wound_;
  std::shared_ptr<const Container> container_;
};

[[nodiscard]] Error NewErrHasWound(const Wound& wound, const Container& container);

// Receives the wounds of one validation on its consumer thread.
class WoundsConsumer {
 public:
  virtual ~WoundsConsumer() = default;
  // Takes wounds from `wounds` until it is closed (or `stop` is requested, or the
  // consumer gives up); the validation drains what is left.
  [[nodiscard]] virtual Result<> Do(std::stop_token stop, const Container& container,
                                    WoundQueue& wounds) = 0;
  // Whether a real wound was seen, and the sum of their sizes. Read after Do.
  [[nodiscard]] virtual bool HasWounds() const = 0;
  [[nodiscard]] virtual std::int64_t TotalCorrupted() const = 0;
};

// Keeps the totals of real wounds.
class WoundTally : public WoundsConsumer {
 public:
  [[nodiscard]] bool HasWounds() const override { return has_wounds_; }
  [[nodiscard]] std::int64_t TotalCorrupted() const override { return total_corrupted_; }

 protected:
  void Count(const Wound& w) {
    has_wounds_ = true;
    total_corrupted_ += Size(w);
  }

 private:
  std::atomic<bool> has_wounds_ = false;
  std::atomic<std::int64_t> total_corrupted_ = 0;
};

// Fail-fast: returns ErrHasWound at the first real wound.
class WoundsGuardian final : public WoundTally {
 public:
  [[nodiscard]] Result<> Do(std::stop_token stop, const Container& container,
                            WoundQueue& wounds) override;
};

// Saves real wounds in a wounds file: the wounds magic, an empty WoundsHeader, the
// container, then one Wound frame each. The file is made at the first real wound;
// no wound, no file.
class WoundsWriter final : public WoundTally {
 public:
  explicit WoundsWriter(std::filesystem::path path) : path_(std::move(path)) {}
  [[nodiscard]] Result<> Do(std::stop_token stop, const Container& container,
                            WoundQueue& wounds) override;

 private:
  std::filesystem::path path_;
};

// Sends each real wound's text as a debug message.
class WoundsPrinter final : public WoundTally {
 public:
  explicit WoundsPrinter(progress::Consumer consumer) : consumer_(std::move(consumer)) {}
  [[nodiscard]] Result<> Do(std::stop_token stop, const Container& container,
                            WoundQueue& wounds) override;

 private:
  progress::Consumer consumer_;
};

// Merges runs of adjacent FILE wounds of one file, up to `max` bytes per merged
// wound, before they go on: a damaged run of blocks reaches the consumer as a few
// large wounds. Other kinds pass through, sending the pending run first.
// Wounds go on in small batches: a healthy file yields one wound per block, and a
// wake-up of the consumer for each would cost more than hashing the block.
class WoundAggregator {
 public:
  static constexpr std::size_t kBatch = 16;

  // `out` must outlive the aggregator. Sends give up when `stop` is requested.
  WoundAggregator(WoundQueue& out, std::int64_t max, std::stop_token stop)
      : out_(out), max_(max), stop_(std::move(stop)) {
    batch_.reserve(kBatch);
  }

  void Push(const Wound& w);
  // Sends everything held back: the pending run and the batch.
  void Flush();

 private:
  void Send(const Wound& w);
  void SendBatch();

  WoundQueue& out_;
  std::int64_t max_;
  std::stop_token stop_;
  bool pending_set_ = false;
  Wound pending_;
  std::vector<Wound> batch_;
};

}  // namespace orvane::patchengine::wounds
