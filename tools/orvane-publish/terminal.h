// Progress on standard error for the publisher's long commands: one line that is
// rewritten in place, shown only when standard error is a terminal, so that logs
// and scripts get the commands' plain result lines alone.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

namespace orvane::publish {

// Thread-safe: the patch engine reports from its own threads.
class ProgressLine {
 public:
  ProgressLine();
  explicit ProgressLine(bool enabled) : enabled_(enabled) {}
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // "<phase> 42%"; a new phase starts a new line.
  void Show(std::string_view phase, double fraction);
  // "<phase> <text>", the text cut to its last 60 characters (a path being worked on).
  void Text(std::string_view phase, std::string_view text);
  // Ends the current line, so that what is printed next starts on a fresh one.
  void Done();

 private:
  void SwitchPhase(std::string_view phase);  // under mu_

  bool enabled_;
  std::mutex mu_;
  std::string phase_;
  int pct_ = -1;
};

}  // namespace orvane::publish
