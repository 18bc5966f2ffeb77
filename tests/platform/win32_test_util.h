// Helpers of the Windows platform tests.
#pragma once

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/temp_folder.h"
#include "support/test_support.h"

namespace orvane::platform::testing {

// A fresh folder in the user's temporary folder, removed with its content.
class TempFolder {
 public:
  TempFolder() {
    auto made = MakeTemporaryFolder("orvane-win32-test");
    if (!made) throw std::runtime_error(made.error().Message());
    path_ = *made;
  }
  ~TempFolder() { (void)RemoveAll(path_); }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::filesystem::path& p) const {
    return path_ / p;
  }

 private:
  std::filesystem::path path_;
};

inline std::filesystem::path U8Path(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string U8Text(const std::filesystem::path& p) {
  std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The probe program built beside the test program.
inline std::filesystem::path ProbePath() {
  auto self = SelfExecutablePath();
  if (!self) throw std::runtime_error(self.error().Message());
  return self->parent_path() / L"platform_win32_probe.exe";
}

// The content of `path` once it exists, or nothing after a generous wait (the probe
// writes it whole through a rename).
inline std::optional<std::string> WaitForFile(const std::filesystem::path& path) {
  for (int i = 0; i < 600; ++i) {
    if (auto text = ReadFile(path)) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// The value of a result that must have succeeded; a failure is reported and a
// default value stands in, so that a check never reads an absent value.
template <class R>
typename std::remove_cvref_t<R>::value_type ValueOf(R&& r) {
  if (!r.has_value()) {
    ADD_FAILURE() << r.error().Message();
    return {};
  }
  return *std::forward<R>(r);
}

// True when `r` failed with an error of `kind` (false, not undefined, on success).
template <class R>
bool FailsWith(const R& r, ErrorKind kind) {
  return !r.has_value() && r.error().Is(kind);
}

// True under Wine, which some tests must allow for (its ntdll says so).
inline bool UnderWine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Waits for process `pid` to end and returns its exit status, or nothing when it
// does not end within a generous wait.
inline std::optional<DWORD> WaitForExit(HANDLE process) {
  if (::WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) return std::nullopt;
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) return std::nullopt;
  return code;
}

}  // namespace orvane::platform::testing
