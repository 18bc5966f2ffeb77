// The file behind the Linux registry: $XDG_CONFIG_HOME/orvane-updater/registry.json
// (default ~/.config), in the JSON form described in registry_store.proto, mode 0600
// (folders made for it 0700) since it is the user's own, as the registry's user hive is.
//
// Readers take no lock: the file is only ever replaced whole by rename(2), so a
// reader sees it before or after a change. Writers serialise on flock(2) of
// "registry.lock" beside it (the store itself cannot carry the lock, since every
// write replaces its inode) and write a temporary file in the same folder, fsync it
// and rename it over the store. A store that does not parse or breaks the rules of
// the format is reported as damaged and never rewritten.
// Internal to the POSIX backend.
#pragma once

#include <filesystem>
#include <functional>

#include "errors/error.h"
#include "platform/registry_store.pb.h"

namespace orvane::platform::internal {

class RegistryStore {
 public:
  // The current user's store, located from the environment now.
  [[nodiscard]] static Result<RegistryStore> ForCurrentUser();
  // The store kept in `folder`.
  explicit RegistryStore(std::filesystem::path folder);

  [[nodiscard]] const std::filesystem::path& File() const { return file_; }

  // The store as it is now; an empty store when the file does not exist yet.
  [[nodiscard]] Result<store::Store> Read() const;

  // Locked read-modify-write. `change` edits the store and says whether it changed
  // it; the file is rewritten only then, and not at all when `change` fails.
  using Change = std::function<Result<bool>(store::Store&)>;
  [[nodiscard]] Result<> Update(const Change& change) const;

 private:
  std::filesystem::path folder_;
  std::filesystem::path file_;
  std::filesystem::path lock_;
};

// Name comparison of the registry: ASCII letters without regard to case.
[[nodiscard]] bool NamesEqual(std::string_view a, std::string_view b);

}  // namespace orvane::platform::internal
