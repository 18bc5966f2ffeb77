// The process-wide levelled logger. Entries carry a time, a level, a message and
// named fields; hooks see each entry before it is formatted; a formatter turns it
// into bytes; one writer receives them. One lock serialises hooks, formatting and
// writing; the level is atomic. Every thread may log.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "log/value.h"

namespace orvane::log {

// The numbering is part of the options interface: 0 panic ... 6 trace.
enum class Level : std::uint32_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" otherwise.
std::string_view LevelName(Level level);
// Case-insensitive; also accepts "warn".
std::optional<Level> ParseLevel(std::string_view name);

struct Entry {
  std::chrono::system_clock::time_point time;
  Level level = Level::kInfo;
  std::string message;
  Fields fields;
};

class Formatter {
 public:
  virtual ~Formatter() = default;
  // One complete line, or an error when a field cannot be written.
  [[nodiscard]] virtual Result<std::string> Format(const Entry& entry) = 0;
};

class Hook {
 public:
  virtual ~Hook() = default;
  [[nodiscard]] virtual std::vector<Level> Levels() const = 0;
  // Called with the logger's lock held, before the entry is formatted.
  [[nodiscard]] virtual Result<> Fire(const Entry& entry) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Result<> Write(std::string_view bytes) = 0;
  // Waits for work the writer does in the background (a backup's compression), so
  // that the process can end without leaving it half done.
  virtual void Finish() {}
};

// Writes to the process's standard error.
class StderrWriter final : public Writer {
 public:
  Result<> Write(std::string_view bytes) override;
};

// Writes to each destination in turn; the first failure stops the line there.
class TeeWriter final : public Writer {
 public:
  explicit TeeWriter(std::vector<std::shared_ptr<Writer>> writers) : writers_(std::move(writers)) {}
  Result<> Write(std::string_view bytes) override;
  void Finish() override;

 private:
  std::vector<std::shared_ptr<Writer>> writers_;
};

class Logger;

// An entry under construction: fields first, then one of the level calls.
class EntryBuilder {
 public:
  EntryBuilder(Logger& logger, Fields fields) : logger_(logger), fields_(std::move(fields)) {}

  EntryBuilder& WithField(std::string key, Value value) {
    fields_.insert_or_assign(std::move(key), std::move(value));
    return *this;
  }
  EntryBuilder& WithError(Error err) { return WithField("error", std::move(err)); }

  void Log(Level level, std::string message);
  template <class... A>
  void Logf(Level level, fmt::format_string<A...> f, A&&... a);
  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) { Logf(Level::kTrace, f, std::forward<A>(a)...); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) { Logf(Level::kDebug, f, std::forward<A>(a)...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) { Logf(Level::kInfo, f, std::forward<A>(a)...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) { Logf(Level::kWarning, f, std::forward<A>(a)...); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) { Logf(Level::kError, f, std::forward<A>(a)...); }
  // Logs at fatal level, then ends the process with exit code 1.
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a);

 private:
  Logger& logger_;
  Fields fields_;
};

class Logger {
 public:
  Logger();

  void SetFormatter(std::unique_ptr<Formatter> formatter);
  void SetOutput(std::shared_ptr<Writer> writer);
  void AddHook(std::shared_ptr<Hook> hook);
  void SetLevel(Level level) { level_.store(static_cast<std::uint32_t>(level)); }
  [[nodiscard]] Level GetLevel() const { return static_cast<Level>(level_.load()); }
  [[nodiscard]] bool Enabled(Level level) const {
    return static_cast<std::uint32_t>(level) <= level_.load();
  }
  // What ends the process after a fatal entry; tests replace it.
  void SetExitFunc(std::function<void(int)> exit_func);
  // Drops hooks, restores the defaults; for tests.
  void Reset();

  EntryBuilder WithField(std::string key, Value value) {
    return EntryBuilder(*this, Fields{{std::move(key), std::move(value)}});
  }
  EntryBuilder WithFields(Fields fields) { return EntryBuilder(*this, std::move(fields)); }
  EntryBuilder WithError(Error err) { return WithField("error", std::move(err)); }

  template <class... A>
  void Tracef(fmt::format_string<A...> f, A&&... a) { EntryBuilder(*this, {}).Tracef(f, std::forward<A>(a)...); }
  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) { EntryBuilder(*this, {}).Debugf(f, std::forward<A>(a)...); }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) { EntryBuilder(*this, {}).Infof(f, std::forward<A>(a)...); }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) { EntryBuilder(*this, {}).Warnf(f, std::forward<A>(a)...); }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) { EntryBuilder(*this, {}).Errorf(f, std::forward<A>(a)...); }
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
    EntryBuilder(*this, {}).Fatalf(f, std::forward<A>(a)...);
  }

  void Log(Level level, std::string message, Fields fields = {});
  // Lets the output finish its background work; the process may end after it.
  void Finish();
  // Finishes the output, runs the exit function, then ends the process with `code`
  // whatever it did.
  [[noreturn]] void Exit(int code);

 private:
  std::atomic<std::uint32_t> level_;
  std::mutex mu_;  // hooks, formatter and writer
  std::unique_ptr<Formatter> formatter_;
  std::shared_ptr<Writer> out_;
  std::vector<std::shared_ptr<Hook>> hooks_;
  std::function<void(int)> exit_;
};

// The process-wide logger.
Logger& Default();

inline EntryBuilder WithField(std::string key, Value value) {
  return Default().WithField(std::move(key), std::move(value));
}
inline EntryBuilder WithFields(Fields fields) { return Default().WithFields(std::move(fields)); }
inline EntryBuilder WithError(Error err) { return Default().WithError(std::move(err)); }

template <class... A>
void Tracef(fmt::format_string<A...> f, A&&... a) { EntryBuilder(Default(), {}).Tracef(f, std::forward<A>(a)...); }
template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) { EntryBuilder(Default(), {}).Debugf(f, std::forward<A>(a)...); }
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) { EntryBuilder(Default(), {}).Infof(f, std::forward<A>(a)...); }
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) { EntryBuilder(Default(), {}).Warnf(f, std::forward<A>(a)...); }
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) { EntryBuilder(Default(), {}).Errorf(f, std::forward<A>(a)...); }
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) {
  EntryBuilder(Default(), {}).Fatalf(f, std::forward<A>(a)...);
}

template <class... A>
void EntryBuilder::Logf(Level level, fmt::format_string<A...> f, A&&... a) {
  // Formatting costs more than the level check; skip it for entries nobody sees.
  if (!logger_.Enabled(level)) return;
  logger_.Log(level, fmt::format(f, std::forward<A>(a)...), std::move(fields_));
}

template <class... A>
void EntryBuilder::Fatalf(fmt::format_string<A...> f, A&&... a) {
  logger_.Log(Level::kFatal, fmt::format(f, std::forward<A>(a)...), std::move(fields_));
  logger_.Exit(1);
}

}  // namespace orvane::log
