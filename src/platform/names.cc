/*
 * Works on the text of names and paths alone; the disk is never consulted.
 */
#include "platform/names.h"

namespace orvane::platform {

bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::filesystem::path CleanPath(const std::filesystem::path& path) {
  std::filesystem::path n = path.lexically_normal();
  // "a/c/" has no filename, so its parent "a/c" is taken; a bare root stays as it is.
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

}  // namespace orvane::platform
