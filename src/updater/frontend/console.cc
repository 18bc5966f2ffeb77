/*
 * Writes install progress and messages to standard error in one of two ways, chosen by terminal_.
 * On a terminal each update redraws an open bar line, which endLine closes before a message or
 * result is printed. Otherwise labelPending_ and progressSinceLabel_ decide when the bar becomes a
 * plain line: a label without progress is held until the next label or the end of the install.
 */
#include "updater/frontend/console.h"

#include <algorithm>
#include <cmath>

#include "log/log.h"
#include "platform/console.h"

namespace orvane::frontend {
namespace {

constexpr int kBarWidth = 30;

// What the console shows is best effort: a closed standard error stops nothing.
void Print(std::string_view text) { (void)platform::WriteStderr(text); }

}  // namespace

void ConsoleFrontEnd::Post(std::function<void()> work) { loop_.Post(std::move(work)); }

void ConsoleFrontEnd::Run(const std::function<bool()>& done) { loop_.Run(done); }

// Clamping keeps both string lengths within 0 to 30; a negative one would convert to a huge size.
// At 0.55, 16.5 truncates to 16 marks and leaves 14 spaces.
std::string ConsoleFrontEnd::line() const {
  double clamped = std::clamp(fraction_, 0.0, 1.0);
  int filled = static_cast<int>(std::trunc(clamped * kBarWidth));
  return fmt::format("[{}{}] {}", std::string(filled, '#'), std::string(kBarWidth - filled, ' '),
                     label_);
}

void ConsoleFrontEnd::draw() {
  // The carriage return goes back to the line's start and the escape sequence clears what follows
  // the new text, so a shorter label leaves no tail of a longer one.
  Print(fmt::format("\r{}\x1b[K", line()));
  drawn_ = true;
}

void ConsoleFrontEnd::endLine() {
  if (!drawn_) return;
  Print("\n");
  drawn_ = false;
}

void ConsoleFrontEnd::flushLabel() {
  if (!labelPending_) return;
  Print(line() + "\n");
  labelPending_ = false;
}

void ConsoleFrontEnd::ShowWelcome() {
  log::Infof("No window can be shown, installing from the console");
}

void ConsoleFrontEnd::ShowSource(const setup::InstallSource& source) {
  if (terminal_) endLine();
  Print(fmt::format("{} Setup - {}\n", appName_, source.BuildInfo.version()));
}

void ConsoleFrontEnd::ShowProgressLabel(std::string_view label) {
  if (terminal_) {
    label_ = label;
    draw();
    return;
  }
  // The label before had no progress of its own ("Warming up..."): show it now.
  if (!progressSinceLabel_) flushLabel();
  label_ = label;
  labelPending_ = true;
  progressSinceLabel_ = false;
}

void ConsoleFrontEnd::ShowProgress(double fraction) {
  fraction_ = fraction;
  if (terminal_) {
    draw();
    return;
  }
  progressSinceLabel_ = true;
  int percent = static_cast<int>(std::trunc(fraction * 100));
  if (percent == printedPercent_) return;
  printedPercent_ = percent;
  // The label may be printed already, so it is marked pending again to make flushLabel write the
  // bar. 0.424 prints at 42 percent; 0.429 right after it returns above.
  labelPending_ = true;
  flushLabel();
}

void ConsoleFrontEnd::ShowInstalled(const setup::InstallSource& source) {
  if (terminal_) {
    endLine();
  } else if (!progressSinceLabel_) {
    flushLabel();
  }
  Print(fmt::format("Installed {} {}\n", appName_, source.BuildInfo.version()));
}

void ConsoleFrontEnd::ShowFailed(const Error& /*err*/) {
  // The error report follows on its own lines.
  if (terminal_) {
    endLine();
  } else if (!progressSinceLabel_) {
    flushLabel();
  }
}

void ConsoleFrontEnd::ShowMessage(std::string_view title, std::string_view text) {
  if (terminal_) endLine();
  Print(fmt::format("{}: {}\n", title, text));
}

Result<> ConsoleFrontEnd::ShowErrorReport(const ErrorReport& report) {
  return platform::WriteStderr(report.text + "\r\n\r\nOpen support: " + report.support_url +
                               "\r\n");
}

}  // namespace orvane::frontend
