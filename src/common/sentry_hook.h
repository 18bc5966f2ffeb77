// Forwards log entries to the error-reporting service: one event per entry, its
// "error" field as the event's exception and every other field as extra data.
#pragma once

#include <chrono>
#include <vector>

#include "log/log.h"
#include "sentry/client.h"

namespace orvane::common {

class SentryHook final : public log::Hook {
 public:
  // How long a fatal entry waits for its report before the process goes on to end.
  static constexpr std::chrono::seconds kFatalFlushTimeout{5};

  // `hub` must outlive the hook. Tests shorten or lengthen the fatal wait.
  SentryHook(sentry::Hub& hub, std::vector<log::Level> levels,
             std::chrono::milliseconds fatal_flush_timeout = kFatalFlushTimeout)
      : hub_(hub), levels_(std::move(levels)), fatal_flush_timeout_(fatal_flush_timeout) {}

  [[nodiscard]] std::vector<log::Level> Levels() const override { return levels_; }
  // Queues the entry's event; only fatal entries wait for delivery. Never fails.
  [[nodiscard]] Result<> Fire(const log::Entry& entry) override;

 private:
  sentry::Hub& hub_;
  std::vector<log::Level> levels_;
  std::chrono::milliseconds fatal_flush_timeout_;
};

// The event level for a logger level: panic is reported as "fatal".
[[nodiscard]] std::string_view EventLevel(log::Level level);

}  // namespace orvane::common
