// The updater keeps its own executable current the way it keeps the application
// current: it asks the update server for the latest build of the updater, builds
// it in a staging folder beside the running executable (by the chain of patches
// from its own version, or else by the build's archive patch applied to nothing),
// checks the result against the build's signature and swaps the new executable in
// under the running one's name. The new executable's "finish-self-upgrade <pid>"
// run then ends the old process if it lingers and removes the old executable.
//
// Beside the executable E, in its folder F: "updater-staging" (the builds being
// made) and E + ".old" (the previous executable, kept until the swap is done).
// Both are leftovers once a run ends, and the next run removes them. Two runs in
// the same folder keep apart through the lock file "updater.lock" in F (the
// installation's own lock when F is the base folder).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "proto/updater/updater.pb.h"
#include "updater/updaterapi/client.h"

namespace orvane::selfupdate {

// The updater's own application identifier at the update server.
inline constexpr std::string_view kUpdaterAppID = "org.tarnwick.orvane-updater";
inline constexpr std::string_view kStagingFolder = "updater-staging";
inline constexpr std::string_view kOldSuffix = ".old";

struct Settings {
  std::string ServerURL;
  std::string Channel;  // empty: the operating system and architecture, "linux-amd64"
  std::string Version;  // the running updater's own version
};

// Brings the running executable to the channel's latest updater build (or builds
// that version again with `force`), then starts the new executable's finishing
// run. Succeeds without change when already up to date or when another updater is
// updating the same folder.
[[nodiscard]] Result<> SelfUpgrade(const Settings& settings, bool force);

// The finishing run of the new executable: after `delay`, ends process `pid` when
// it still runs the previous executable (any other process is left alone), then
// removes this executable's ".old" copy. `pid` must be above 0.
[[nodiscard]] Result<> FinishSelfUpgrade(long long pid,
                                         std::chrono::milliseconds delay = std::chrono::seconds(1));

// One self-upgrade: the build to reach and, for a patch upgrade, the running
// build and the chain of patches between the two.
class Updater {
 public:
  explicit Updater(proto::updater::BuildInfo new_version) : NewVersion(std::move(new_version)) {}

  // From the build's archive patch, applied to nothing.
  [[nodiscard]] Result<> Full();
  // Along UpgradePath, from the folder of the running executable, once that folder
  // is checked against CurrentVersion's signature.
  [[nodiscard]] Result<> Patch();

  proto::updater::BuildInfo NewVersion;
  proto::updater::BuildInfo CurrentVersion;  // patch upgrade only
  proto::updater::UpgradePath UpgradePath;   // patch upgrade only

 private:
  [[nodiscard]] Result<> setup();
  // Applies `files` in order, the first to `from` (empty: nothing), checks the
  // result and swaps the executable.
  [[nodiscard]] Result<> patch(const std::vector<proto::updater::File>& files,
                               const std::vector<std::string>& versions,
                               const std::filesystem::path& from);

  std::filesystem::path executablePath;
};

}  // namespace orvane::selfupdate
