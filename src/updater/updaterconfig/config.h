// The configuration record that describes the application to every part of the
// updater, and the read-only set of files compiled into the executable.
//
// A Config is built once per command by NewConfig and read-only afterwards; it may
// be read from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace orvane::updaterconfig {

// A read-only set of named files. Names are plain file names ("installer.png"),
// matched byte for byte. The set does not own the bytes: they must outlive it
// (the embedded set's bytes live for the whole process). Thread-safe.
class AssetSet {
 public:
  struct File {
    std::string_view name;
    std::string_view data;
  };

  AssetSet() = default;
  // Later files with a name already present are ignored.
  explicit AssetSet(std::vector<File> files);

  // The file's bytes, or a kNotFound error naming it.
  [[nodiscard]] Result<std::string_view> ReadFile(std::string_view name) const;
  // Every name in the set, sorted.
  [[nodiscard]] std::vector<std::string_view> Names() const;

 private:
  std::vector<File> files_;  // sorted by name, names unique
};

// The files compiled into the executable: "installer.png", "orvane.ico",
// "orvane-updater.ico" and "orvane-plugin.ico".
[[nodiscard]] const AssetSet& EmbeddedAssets();

struct WindowsConfig {
  // Below the user's program-files folder, with "/" between the parts.
  std::string ProgramPath;
};

struct Config {
  std::string AppID;           // the application's identifier at the update server
  std::string AppGUID;         // names the uninstall entry; 8-4-4-4-12, no braces
  std::string AppDescription;  // given to the shortcuts
  std::string AppName;         // display name
  std::string AppPublisher;
  std::string AppFilename;      // the application's executable, without ".exe"
  std::string UpdaterFilename;  // the updater's installed executable, without ".exe"
  std::string UpdateInfoURL;    // the publisher's home page
  std::string ChannelName;      // empty: the installer's default channel
  std::string UpdaterServerURL;
  const AssetSet* Assets = nullptr;    // not owned; the embedded set lives forever
  std::string IconFilename;            // application icon inside Assets
  std::string InstallerImageFilename;  // install window's banner inside Assets
  std::shared_ptr<const WindowsConfig> Windows;
  // How long a command that changes the installation waits for another one to
  // finish with it.
  std::chrono::seconds LockWait{120};
};

// The application's configuration with the given channel (the `channel` option)
// and update server base URL (the `server-url` option).
[[nodiscard]] Config NewConfig(std::string channel_name, std::string server_url);

}  // namespace orvane::updaterconfig
