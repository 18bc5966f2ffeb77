/*
 * Fills the application's record from fixed strings, build settings and the caller's two values,
 * and finds files by name in a sorted list. The constructor sorts that list and drops repeated
 * names; the lookup is a binary search and relies on this order.
 */
#include "updater/updaterconfig/config.h"

#include <algorithm>
#include <utility>

#include "build_settings.h"

namespace orvane::updaterconfig {

AssetSet::AssetSet(std::vector<File> files) : files_(std::move(files)) {
  // The sort has to be stable: equal names keep their given order, and unique keeps the first of
  // each run, so the earliest file wins.
  std::ranges::stable_sort(files_, {}, &File::name);
  auto dup = std::ranges::unique(files_, {}, &File::name);
  files_.erase(dup.begin(), dup.end());
}

Result<std::string_view> AssetSet::ReadFile(std::string_view name) const {
  // A missing name lands on the next larger one or at the end, so both are tested before the data
  // is used.
  auto it = std::ranges::lower_bound(files_, name, {}, &File::name);
  if (it == files_.end() || it->name != name) {
    return Fail(Errorf(ErrorKind::kNotFound, "open {}: file does not exist", name));
  }
  return it->data;
}

std::vector<std::string_view> AssetSet::Names() const {
  std::vector<std::string_view> names;
  names.reserve(files_.size());
  for (const File& f : files_) names.push_back(f.name);
  return names;
}

Config NewConfig(std::string channel_name, std::string server_url) {
  auto windows = std::make_shared<WindowsConfig>();
  windows->ProgramPath = "Tarnwick/Orvane";
  return Config{
      .AppID = "org.tarnwick.orvane",
      .AppGUID = build_settings::kAppGUID,
      .AppDescription = "Orvane",
      .AppName = "Orvane",
      .AppPublisher = "Tarnwick",
      .AppFilename = "Orvane",
      .UpdaterFilename = "orvane-updater",
      .UpdateInfoURL = build_settings::kUpdateInfoURL,
      .ChannelName = std::move(channel_name),
      .UpdaterServerURL = std::move(server_url),
      .Assets = &EmbeddedAssets(),
      .IconFilename = "orvane.ico",
      .InstallerImageFilename = "installer.png",
      .Windows = std::move(windows),
  };
}

}  // namespace orvane::updaterconfig
