// Helpers shared by every test binary.
#pragma once

#include <cstdint>
#include <string_view>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "errors/error.h"

// Result<T> checks that print the error's message when they fail.
#define ASSERT_OK(expr)                                                               \
  do {                                                                                \
    const auto& orvane_r_ = (expr);                                                   \
    ASSERT_TRUE(orvane_r_.has_value()) << #expr << ": " << orvane_r_.error().Message(); \
  } while (0)
#define EXPECT_OK(expr)                                                               \
  do {                                                                                \
    const auto& orvane_r_ = (expr);                                                   \
    EXPECT_TRUE(orvane_r_.has_value()) << #expr << ": " << orvane_r_.error().Message(); \
  } while (0)
// The error message of a Result that must have failed.
#define ERROR_MESSAGE(expr) ::orvane::testing::ErrorMessageOf((expr), #expr)

namespace orvane::testing {

template <class R>
std::string ErrorMessageOf(const R& r, const char* what) {
  if (r.has_value()) {
    ADD_FAILURE() << what << " succeeded, an error was expected";
    return {};
  }
  return r.error().Message();
}

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& p) const {
    return path_ / p;
  }

 private:
  std::filesystem::path path_;
};

// `n` bytes that look random and do not compress (xorshift32 from `seed`), the same
// for the same arguments.
std::string Pattern(std::size_t n, std::uint32_t seed = 2463534242u);

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, std::string_view content);

struct ProcessResult {
  int exit_code = -1;  // the exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  // Variables to set (a value) or remove (nullopt); the rest is inherited.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::filesystem::path> cwd;
  // Run as this unprivileged user id (and group) instead of the test's own.
  std::optional<unsigned> uid;
  std::string stdin_text;
};

// Runs a program to its end and captures its outputs.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// Path of a file built into the build tree (e.g. "src/cmd/orvane-updater/orvane-updater").
std::filesystem::path BuildPath(const std::filesystem::path& relative);

// An unprivileged user id for permission tests (nobody), or nullopt when the tests
// do not run as root and so are unprivileged already.
std::optional<unsigned> UnprivilegedUid();

// Hands `path` (recursively) to `uid` so an unprivileged process can use it.
void GiveTo(const std::filesystem::path& path, unsigned uid);

// A byte range asked for with an HTTP Range header, both ends included.
struct ByteSpan {
  std::int64_t first, last;
};

// "bytes=a-b", "bytes=a-" or "bytes=-n" against `size` bytes; nullopt when the
// header is malformed or the range unsatisfiable.
std::optional<ByteSpan> ParseRangeHeader(std::string_view header, std::int64_t size);

// The environment of an orvane-updater run in a throw-away home: its folders below
// `home` (state, data, config), none of the user's own settings and no display,
// `server_url` as the update server, and the stand-in application recording its
// starts in `record`.
using Environment = std::map<std::string, std::optional<std::string>>;
Environment UpdaterEnv(const std::filesystem::path& home, const std::string& server_url,
                       const std::filesystem::path& record);

}  // namespace orvane::testing
