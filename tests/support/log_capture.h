// Captures the process-wide logger's lines for a test and restores it afterwards.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace orvane::testing {

class LogCapture {
 public:
  explicit LogCapture(log::Level level = log::Level::kTrace) {
    // Reset both opens and closes a capture; the previous level and output are not saved here.
    // With two captures alive at once, the first one destroyed resets the logger for the other
    // too.
    log::Default().Reset();
    log::Default().SetLevel(level);
    log::Default().SetOutput(sink_);
  }
  ~LogCapture() { log::Default().Reset(); }

  // Each line as "<level> <message>".
  [[nodiscard]] std::vector<std::string> Lines() const { return sink_->Lines(); }
  // Searches line by line, so text that spans two writes is not found.
  [[nodiscard]] bool Contains(std::string_view text) const {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  class Sink final : public log::Writer {
   public:
    Result<> Write(std::string_view bytes) override {
      std::lock_guard lock(mu_);
      std::string line(bytes);
      // Strips one newline at most: "a\n" is kept as "a", "a\n\n" as "a\n". One call makes one
      // entry.
      if (!line.empty() && line.back() == '\n') line.pop_back();
      lines_.push_back(std::move(line));
      return {};
    }
    std::vector<std::string> Lines() const {
      std::lock_guard lock(mu_);
      return lines_;
    }

   private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace orvane::testing
