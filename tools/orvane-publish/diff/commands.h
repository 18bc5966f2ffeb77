// The diff and apply commands of orvane-publish.
#pragma once

#include <string>

#include "errors/error.h"

namespace orvane::publish::diff {

// `orvane-publish diff <old folder> <new folder> <out>`: writes the patch from the
// old build to the new one and prints what it holds. Progress goes to standard
// error when that is a terminal.
[[nodiscard]] Result<> RunDiff(const std::string& old_folder, const std::string& new_folder,
                               const std::string& out);

// `orvane-publish apply <patch> <old folder> <out folder>`: applies the patch to
// the old build with the patch engine, writing the new build into the out folder,
// which must not exist or be empty. The old folder is only read.
[[nodiscard]] Result<> RunApply(const std::string& patch, const std::string& old_folder,
                                const std::string& out_folder);

}  // namespace orvane::publish::diff
