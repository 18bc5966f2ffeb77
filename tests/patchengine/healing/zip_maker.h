// Zip archives made for tests, entry by entry, with libzip.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace orvane::testing {

struct ZipItem {
  enum class Kind { kFile, kDir, kSymlink };
  std::string name;     // stored as given: backslashes, "../" and all
  std::string content;  // a link's target for kSymlink
  Kind kind = Kind::kFile;
  bool stored = false;  // stored instead of Deflate
  unsigned mode = 0644;
};

// Writes `items` in order to a new archive at `out`; a failure fails the test.
void MakeZip(const std::filesystem::path& out, const std::vector<ZipItem>& items);

}  // namespace orvane::testing
