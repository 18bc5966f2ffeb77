/*
 * Makes builds whose bytes follow from the version alone, so that a test can make one again and
 * compare. MakeBuild writes its files through Put and fills the library from a seeded generator.
 * Describe turns a folder into sorted text, which is how a build that was patched, healed or
 * installed is checked against the one it should equal.
 */
#include "builds.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "patchengine/patcher/patcher.h"
#include "remote/remote.h"
#include "support/test_support.h"

namespace orvane::publish::testing {
namespace {

namespace fs = std::filesystem;

std::string Bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  // The 1 keeps seed 0 from giving a zero state, which the xorshift steps below would never leave.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ULL + 1;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

void Put(const fs::path& root, std::string_view rel, std::string_view content, unsigned mode) {
  fs::path p = root / rel;
  fs::create_directories(p.parent_path());
  orvane::testing::WriteFile(p, content);
  // Set after writing, so that the umask does not decide the mode that Describe prints.
  fs::permissions(p, static_cast<fs::perms>(mode));
}

}  // namespace

void MakeBuild(const fs::path& dir, std::string_view version) {
  fs::create_directories(dir);
  Put(dir, "Orvane",
      fmt::format("#!/bin/sh\necho \"Orvane {} is running\"\n", version), 0755);
  // 300 KiB that keep their blocks across versions, with one block-sized stretch
  // that each version rewrites and a tail that grows with the version's length.
  std::string lib = Bytes(300 * 1024, 7);
  std::string changed = Bytes(64 * 1024, std::hash<std::string_view>{}(version));
  // Bytes 102400 to 167935 change, across 64 KiB blocks 1 and 2. The version line appended next
  // alters block 4, so blocks 0 and 3 stay common to all versions.
  std::copy(changed.begin(), changed.end(), lib.begin() + 100 * 1024);
  lib += fmt::format("version {}\n", version);
  Put(dir, "lib/liborvane.so", lib, 0644);
  Put(dir, "share/orvane/README.txt", fmt::format("Orvane {}\n", version), 0644);
  Put(dir, "share/orvane/empty.txt", "", 0644);
  fs::create_directories(dir / "share/orvane/plugins");
  fs::create_symlink("lib/liborvane.so", dir / "liborvane.so");
}

std::string Describe(const fs::path& root) {
  std::vector<std::string> lines;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::end(it); ++it) {
    const fs::path& p = it->path();
    std::string rel = p.lexically_relative(root).generic_string();
    // lstat looks at a link itself, so a dangling one is still listed as a link.
    struct stat st {};
    ::lstat(p.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      lines.push_back(fmt::format("link {} -> {}", rel, fs::read_symlink(p).string()));
    } else if (S_ISDIR(st.st_mode)) {
      lines.push_back(fmt::format("dir  {} {:o}", rel, st.st_mode & 0777));
    } else {
      // The content goes in as a std::hash value, comparable within one run of the program but not
      // a text to store.
      lines.push_back(fmt::format("file {} {:o} {}", rel, st.st_mode & 0777,
                                  std::hash<std::string>{}(orvane::testing::ReadFile(p))));
    }
  }
  // Directory iteration has no fixed order. Whole lines are sorted, so directories come first,
  // then files, then links, by path within each kind.
  std::ranges::sort(lines);
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

Result<> ApplyPatchAt(std::string_view location, const fs::path& old_folder, const fs::path& out) {
  auto source = remote::OpenSource(location);
  if (!source) return Fail(source.error());
  return patchengine::patcher::ApplyPatch(**source, old_folder, out, {});
}

}  // namespace orvane::publish::testing
