/*
 * Passes an entry that clears the level through the hooks, the formatter and the writer, in that
 * order, with one mutex held. Trouble in a step is printed straight to standard error, because
 * logging again from inside would block on that same mutex; hooks, formatters and writers must not
 * log here either. Finish and Exit copy what they need under the lock and run it unlocked, so an
 * exit function may log.
 */
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "log/log.h"
#include "platform/console.h"

namespace orvane::log {
namespace {

// Indexed by the number of the Level, and searched for it by ParseLevel, so the order must match
// the enum.
constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

// Until start-up installs the real formatter: the level and the message.
class PlainFormatter final : public Formatter {
 public:
  Result<std::string> Format(const Entry& e) override {
    return fmt::format("{} {}\n", LevelName(e.level), e.message);
  }
};

// The logger's own troubles go to standard error; there is nowhere else to report
// a failure to write there.
void WriteStderr(std::string_view text) { (void)platform::WriteStderr(text); }

}  // namespace

std::string_view LevelName(Level level) {
  auto i = static_cast<std::uint32_t>(level);
  return i < std::size(kLevelNames) ? kLevelNames[i] : "unknown";
}

std::optional<Level> ParseLevel(std::string_view name) {
  std::string lower(name);
  // tolower needs a value in the range of unsigned char; a plain char may be negative.
  std::ranges::transform(lower, lower.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "warn") return Level::kWarning;
  for (std::uint32_t i = 0; i < std::size(kLevelNames); ++i) {
    if (lower == kLevelNames[i]) return static_cast<Level>(i);
  }
  return std::nullopt;
}

Result<> StderrWriter::Write(std::string_view bytes) { return platform::WriteStderr(bytes); }

Result<> TeeWriter::Write(std::string_view bytes) {
  for (auto& w : writers_) {
    if (auto r = w->Write(bytes); !r) return r;
  }
  return {};
}

void TeeWriter::Finish() {
  for (auto& w : writers_) w->Finish();
}

void EntryBuilder::Log(Level level, std::string message) {
  // The fields are moved out, so a builder serves one entry; a second call cannot rely on them.
  logger_.Log(level, std::move(message), std::move(fields_));
}

Logger::Logger() { Reset(); }

// The constructor runs this too, so a formatter and an output exist before the first entry. Log
// uses both without a null check, so the setters must be given real objects.
void Logger::Reset() {
  std::lock_guard lock(mu_);
  level_.store(static_cast<std::uint32_t>(Level::kInfo));
  formatter_ = std::make_unique<PlainFormatter>();
  out_ = std::make_shared<StderrWriter>();
  hooks_.clear();
  exit_ = nullptr;
}

void Logger::SetFormatter(std::unique_ptr<Formatter> formatter) {
  std::lock_guard lock(mu_);
  formatter_ = std::move(formatter);
}

void Logger::SetOutput(std::shared_ptr<Writer> writer) {
  std::lock_guard lock(mu_);
  out_ = std::move(writer);
}

void Logger::AddHook(std::shared_ptr<Hook> hook) {
  std::lock_guard lock(mu_);
  hooks_.push_back(std::move(hook));
}

void Logger::SetExitFunc(std::function<void(int)> exit_func) {
  std::lock_guard lock(mu_);
  exit_ = std::move(exit_func);
}

void Logger::Log(Level level, std::string message, Fields fields) {
  // Tested before locking, so a filtered entry costs one atomic load: at kInfo (4), kDebug (5) is
  // dropped.
  if (!Enabled(level)) return;
  Entry entry{std::chrono::system_clock::now(), level, std::move(message), std::move(fields)};

  std::lock_guard lock(mu_);
  for (const auto& hook : hooks_) {
    auto levels = hook->Levels();
    if (std::ranges::find(levels, level) == levels.end()) continue;
    if (auto r = hook->Fire(entry); !r) {
      // A failing hook does not hold the entry back from the other hooks or the output.
      WriteStderr(fmt::format("Failed to fire hook: {}\n", r.error()));
    }
  }
  auto line = formatter_->Format(entry);
  if (!line) {
    WriteStderr(fmt::format("Failed to obtain reader, {}\n", line.error()));
    return;
  }
  if (auto r = out_->Write(*line); !r) {
    WriteStderr(fmt::format("Failed to write to log, {}\n", r.error()));
  }
}

void Logger::Finish() {
  std::shared_ptr<Writer> out;
  {
    std::lock_guard lock(mu_);
    // The copy keeps the writer alive if SetOutput replaces it meanwhile, and other threads can
    // log while this one waits.
    out = out_;
  }
  if (out) out->Finish();
}

void Logger::Exit(int code) {
  Finish();
  std::function<void(int)> exit_func;
  {
    std::lock_guard lock(mu_);
    exit_func = exit_;
  }
  if (exit_func) exit_func(code);
  // Background threads (log compression, report delivery) may still run, so static
  // destructors must not: leave at once after flushing what stdio buffered.
  std::fflush(nullptr);
  std::_Exit(code);
}

Logger& Default() {
  static Logger* logger = new Logger();  // never destroyed: threads may log until _Exit
  return *logger;
}

}  // namespace orvane::log
