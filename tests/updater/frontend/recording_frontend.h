// A front-end for tests: it records every call as a line, in order, and runs its
// loop like the console's (work posted from any thread runs on the loop's thread).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"
#include "updater/frontend/frontend.h"
#include "updater/frontend/work_queue.h"

namespace orvane::testing {

class RecordingFrontEnd final : public frontend::FrontEnd {
 public:
  // Lines: "welcome", "source <v>", "label <text>", "progress <x>", "installed <v>",
  // "failed <message>", "message <title>: <text>", "report <title>|<text>|<url>".
  std::vector<std::string> calls;
  // What ShowErrorReport answers; nullopt: it succeeds.
  std::optional<Error> report_failure;

  void ShowWelcome() override { calls.emplace_back("welcome"); }
  void ShowSource(const setup::InstallSource& s) override {
    calls.push_back("source " + s.BuildInfo.version());
  }
  void ShowProgressLabel(std::string_view label) override {
    calls.push_back("label " + std::string(label));
  }
  void ShowProgress(double fraction) override {
    calls.push_back("progress " + std::to_string(fraction));
  }
  void ShowInstalled(const setup::InstallSource& s) override {
    calls.push_back("installed " + s.BuildInfo.version());
  }
  void ShowFailed(const Error& err) override { calls.push_back("failed " + err.Message()); }
  void ShowMessage(std::string_view title, std::string_view text) override {
    calls.push_back("message " + std::string(title) + ": " + std::string(text));
  }
  Result<> ShowErrorReport(const frontend::ErrorReport& r) override {
    calls.push_back("report " + r.title + "|" + r.text + "|" + r.support_url);
    if (report_failure) return Fail(*report_failure);
    return {};
  }

  void Post(std::function<void()> work) override { loop_.Post(std::move(work)); }
  void Run(const std::function<bool()>& done) override { loop_.Run(done); }
  // Work posted and not run yet.
  [[nodiscard]] std::size_t Queued() { return loop_.Queued(); }
  // Runs whatever is queued now, as a loop that goes on would.
  void Drain() { loop_.Drain(); }

 private:
  frontend::WorkQueue loop_;
};

}  // namespace orvane::testing
