/*
 * Builds folder trees with repeatable content and turns a tree into sorted text, so two trees
 * compare as strings. Names are taken relative to the root, which lets trees in different places
 * match.
 */
#include "tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <vector>

#include "support/test_support.h"

namespace orvane::publish::diff::testing {

namespace fs = std::filesystem;

// The same seed gives the same bytes, and a shorter result is a prefix of a longer one. Each draw
// fills eight bytes, low byte first: n = 10 takes two draws and keeps two bytes of the second.
std::string Random(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// The mode is set after writing, so the umask cannot alter it.
void Put(const fs::path& root, std::string_view rel, std::string_view content, unsigned mode) {
  fs::path p = root / rel;
  orvane::testing::WriteFile(p, content);
  ::chmod(p.c_str(), mode);
}

void Link(const fs::path& root, std::string_view rel, std::string_view dest) {
  fs::path p = root / rel;
  fs::create_directories(p.parent_path());
  fs::create_symlink(dest, p);
}

std::string Describe(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    // Links are described themselves, not what they point to, so dangling ones work too.
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", st.st_mode & 0777);
    if (S_ISLNK(st.st_mode)) {
      lines.push_back("link " + rel + " -> " + fs::read_symlink(it->path()).string());
    } else if (S_ISDIR(st.st_mode)) {
      lines.push_back("dir " + rel + " " + mode);
    } else {
      std::string content = orvane::testing::ReadFile(it->path());
      lines.push_back("file " + rel + " " + mode + " " + std::to_string(content.size()) + " " +
                      std::to_string(std::hash<std::string>{}(content)));
    }
  }
  // Directory iteration order is unspecified; without sorting, equal trees could differ.
  std::ranges::sort(lines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace orvane::publish::diff::testing
