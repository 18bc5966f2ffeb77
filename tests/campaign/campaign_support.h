// Shared by the campaigns that interrupt or disturb the real orvane-updater: the two
// builds they move between, a loopback channel publishing both, runs of the
// executable in a private home, and the checks of what a run leaves behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "updater/setup/test_channel.h"

namespace orvane::testing::campaign {

// The campaign's seed: ORVANE_CAMPAIGN_SEED when set, else a fresh one. Printed,
// so that a failing campaign can be repeated.
std::uint32_t Seed(const char* campaign);

// Build "1.0" or "2.0" of the stand-in application: about 3.5 MiB in some 490 files
// (large incompressible files and many small ones), so that a kill or a fault lands
// inside the work, removing an old folder included. 2.0 edits blocks, moves a folder, rewrites, drops and adds files,
// so that its patch is far smaller than its archive.
BuildSpec Build(const std::string& version);

// Publishes 1.0 and 2.0 with the patch between them, 1.0 the latest. Returns the patch.
proto::updater::Patch PublishBoth(TestChannel& channel);

// The base folder of an installation in `home`.
std::filesystem::path BaseDir(const std::filesystem::path& home);

// The state file as the updater reads it; a missing or damaged file reads as empty
// (`problem` says which).
struct State {
  std::string installed, ready;
  std::string problem;  // empty when the file was read
};
State ReadState(const std::filesystem::path& base);

// The lines the stand-in application wrote to `record`, waiting up to `wait` for the
// `n`th (it is started detached).
std::vector<std::string> WaitForRuns(const std::filesystem::path& record, std::size_t n,
                                     std::chrono::milliseconds wait = std::chrono::seconds(20));

// Runs orvane-updater with `args` in `home`, talking to `server_url`, the application
// recording its starts in `record`. With `kill_after` (seconds), the run is sent
// SIGKILL when it lasts longer; its exit code is then 137. The executable is the one
// built beside the tests, or ORVANE_CAMPAIGN_UPDATER when set (to campaign against
// another build).
ProcessResult RunUpdater(const std::filesystem::path& home, const std::string& server_url,
                         const std::filesystem::path& record, const std::vector<std::string>& args,
                         std::optional<double> kill_after = std::nullopt);

// Whatever is wrong with the installation in `home` after a run that should have
// started `version` of the application (recorded in `record`): the application not
// started, or started from another folder; a state that does not make `version`
// current; a version folder the state names that differs from its build; version
// folders the state does not name; and leftovers (app-*.old, orvane-updater.tmp-*,
// state.tmp-*, staging). Empty when all is well. `failed` says that the run already
// failed; the application's start is then waited for only briefly.
std::vector<std::string> Problems(const std::filesystem::path& home, TestChannel& channel,
                                  const std::string& version, const std::filesystem::path& record,
                                  bool failed);

// What is wrong with the exit status of a `command` run that was left to finish;
// empty when nothing is.
std::string ExitProblem(const std::string& command, const ProcessResult& run);

// The failure a run reports on standard error, for reports: the last error shown to
// the user, else the last fatal log line, else the last lines.
std::string Failure(const std::string& err);

// The last `n` lines of `text` on one line, for reports.
std::string Tail(const std::string& text, std::size_t n);

// Replaces `to` by a copy of `from` (links copied as links, modes kept); removes `to`
// alone when `from` is empty.
void ResetFolder(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvane::testing::campaign
