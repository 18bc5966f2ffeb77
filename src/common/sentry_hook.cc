#include "common/sentry_hook.h"

#include <array>
#include <optional>

namespace orvane::common {

std::string_view EventLevel(log::Level level) {
  // Indexed by the logger's level number. The service knows no trace level; its
  // nearest is debug.
  static constexpr std::array<std::string_view, 7> kTable = {
      "fatal",    // panic
      "fatal",    // fatal
      "error",    // error
      "warning",  // warning
      "info",     // info
      "debug",    // debug
      "debug",    // trace
  };
  auto i = static_cast<std::size_t>(level);
  return i < kTable.size() ? kTable[i] : std::string_view();
}

Result<> SentryHook::Fire(const log::Entry& entry) {
  sentry::Event event;
  event.message = entry.message;
  event.level = std::string(EventLevel(entry.level));
  event.timestamp = entry.time;

  std::optional<Error> err;
  for (const auto& [name, value] : entry.fields) {
    if (name == "error") {
      if (const Error* e = value.As<Error>()) {
        err = *e;
        continue;
      }
    }
    event.extra.emplace(name, value);
  }

  if (err) {
    sentry::Exception ex{.type = err->TypeName(), .value = err->Message(), .stacktrace = {}};
    std::vector<StackFrame> frames = err->Stack();
    if (!frames.empty()) ex.stacktrace = sentry::StacktraceOf(frames);
    event.exception.push_back(std::move(ex));
  }

  hub_.CaptureEvent(std::move(event));
  // A fatal entry ends the process right after it is written: give its report a
  // bounded chance to leave first. Panic entries do not wait.
  if (entry.level == log::Level::kFatal) (void)hub_.Flush(fatal_flush_timeout_);
  return {};
}

}  // namespace orvane::common
