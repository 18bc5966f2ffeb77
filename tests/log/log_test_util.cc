/*
 * Helpers for the log tests that locate the child program, decompress rotated files and split or
 * list what was logged. Gunzip records a test failure for bad input instead of throwing, and the
 * caller continues with whatever text it returns.
 */
#include "log/log_test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>

#include "support/test_support.h"

namespace orvane::log::testing {
namespace fs = std::filesystem;

// Resolved through the running binary's own link, so the result does not depend on the working
// directory.
fs::path HelperPath() { return fs::read_symlink("/proc/self/exe").parent_path() / "log_helper"; }

std::string Gunzip(const fs::path& path) {
  std::string raw = orvane::testing::ReadFile(path);
  if (raw.size() < 2 || static_cast<unsigned char>(raw[0]) != 0x1f ||
      static_cast<unsigned char>(raw[1]) != 0x8b) {
    ADD_FAILURE() << path << " is not a gzip file";
    return {};
  }
  z_stream z{};
  // 15 is zlib's largest window, and adding 16 makes it accept a gzip wrapper only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    ADD_FAILURE() << "inflateInit2";
    return {};
  }
  z.next_in = reinterpret_cast<Bytef*>(raw.data());
  z.avail_in = static_cast<uInt>(raw.size());
  std::string out;
  char buf[65536];
  int rc;
  // Each round yields up to 65536 bytes. A truncated file ends the loop too, since inflate stops
  // returning Z_OK once it can make no progress.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  // Input left after the stream's end also counts as a failure.
  if (rc != Z_STREAM_END || z.avail_in != 0) {
    ADD_FAILURE() << path << " is not one complete gzip stream (" << rc << ")";
  }
  return out;
}

std::vector<std::string> ListDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // Directory iteration has no specified order.
  std::ranges::sort(names);
  return names;
}

std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at;
  // "a\nb" gives just "a", and an empty line is kept as an empty string.
  while ((at = text.find('\n')) != std::string_view::npos) {
    lines.emplace_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  return lines;
}

}  // namespace orvane::log::testing
