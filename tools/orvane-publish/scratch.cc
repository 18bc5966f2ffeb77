/*
 * Creates a temporary folder whose owning object deletes it on destruction, ignoring any removal
 * error.
 */
#include "scratch.h"

#include "platform/fs.h"
#include "platform/temp_folder.h"

namespace orvane::publish {

Result<ScratchDir> ScratchDir::Create(std::string_view prefix) {
  auto path = platform::MakeTemporaryFolder(prefix);
  if (!path) return Fail(path.error());
  return ScratchDir(std::move(*path));
}

ScratchDir::~ScratchDir() {
  // Moving clears the source's path, so only the last owner removes the folder.
  if (path_.empty()) return;
  (void)platform::RemoveAll(path_);
}

}  // namespace orvane::publish
