/*
 * Keeps one status line on standard error current by returning to its start and overprinting it,
 * with Show and Text sharing the remembered phase and percentage under one mutex.
 */
#include "terminal.h"

#include <cstdio>

#include "platform/console.h"

namespace orvane::publish {

ProgressLine::ProgressLine() : enabled_(platform::StderrIsTerminal()) {}

ProgressLine::~ProgressLine() { Done(); }

void ProgressLine::SwitchPhase(std::string_view phase) {
  if (phase == phase_) return;
  if (!phase_.empty()) std::fputc('\n', stderr);
  phase_ = phase;
  pct_ = -1;
}

void ProgressLine::Show(std::string_view phase, double fraction) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  int pct = static_cast<int>(fraction * 100);
  // Fractions 0.421 and 0.429 both truncate to 42, so the second is not drawn.
  if (phase == phase_ && pct == pct_) return;
  SwitchPhase(phase);
  pct_ = pct;
  std::fprintf(stderr, "\r%-24s %3d%%", phase_.c_str(), pct);
  std::fflush(stderr);
}

void ProgressLine::Text(std::string_view phase, std::string_view text) {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  SwitchPhase(phase);
  // Forgetting the percentage lets a later Show of this phase redraw over the text, even at an
  // unchanged value.
  pct_ = -1;
  if (text.size() > 60) text = text.substr(text.size() - 60);
  // Padding to 60 columns wipes the tail of a longer earlier text.
  std::fprintf(stderr, "\r%-24s %-60.*s", phase_.c_str(), static_cast<int>(text.size()),
               text.data());
  std::fflush(stderr);
}

void ProgressLine::Done() {
  if (!enabled_) return;
  std::lock_guard lock(mu_);
  if (!phase_.empty()) std::fputc('\n', stderr);
  phase_.clear();
  pct_ = -1;
}

}  // namespace orvane::publish
