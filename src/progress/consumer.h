// The progress consumer: five optional handlers through which long operations
// (downloads, validation, patching, extraction) report back. A report whose handler
// is not set is dropped. Handlers may be called from any thread.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace orvane::progress {

struct Consumer {
  std::function<void(double fraction)> OnProgress;  // 0 to 1
  std::function<void()> OnPauseProgress;
  std::function<void()> OnResumeProgress;
  std::function<void(std::string_view label)> OnProgressLabel;
  // level: "debug", "info", "warning" or "error".
  std::function<void(std::string_view level, std::string_view message)> OnMessage;

  void Progress(double fraction) const {
    if (OnProgress) OnProgress(fraction);
  }
  void PauseProgress() const {
    if (OnPauseProgress) OnPauseProgress();
  }
  void ResumeProgress() const {
    if (OnResumeProgress) OnResumeProgress();
  }
  void ProgressLabel(std::string_view label) const {
    if (OnProgressLabel) OnProgressLabel(label);
  }
  void Message(std::string_view level, std::string_view message) const {
    if (OnMessage) OnMessage(level, message);
  }
  void Debug(std::string_view m) const { Message("debug", m); }
  void Info(std::string_view m) const { Message("info", m); }
  void Warn(std::string_view m) const { Message("warning", m); }
  void Error(std::string_view m) const { Message("error", m); }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const {
    if (OnMessage) Debug(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const {
    if (OnMessage) Info(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const {
    if (OnMessage) Warn(fmt::format(f, std::forward<A>(a)...));
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const {
    if (OnMessage) Error(fmt::format(f, std::forward<A>(a)...));
  }
};

}  // namespace orvane::progress
