// Starting processes and finding our own executable.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace orvane::platform {

// ".exe" on Windows, empty elsewhere.
extern const std::string_view kExecutableSuffix;

// `base` followed by the platform's executable suffix.
[[nodiscard]] std::string ExecutableName(std::string_view base);

// The absolute path of the running executable.
[[nodiscard]] Result<std::filesystem::path> SelfExecutablePath();

struct ProcessSpec {
  std::filesystem::path executable;   // a relative path is taken from the caller's folder
  std::vector<std::string> args;      // not including the executable itself
  std::filesystem::path working_dir;  // empty: the caller's
};

// A started process that nobody waits for. Like a process handle: Release lets go
// of it; the process runs on either way and leaves no zombie behind.
class StartedProcess {
 public:
  explicit StartedProcess(int pid) : pid_(pid) {}
  [[nodiscard]] int Pid() const { return pid_; }
  // Closes our hold on the process (CloseHandle on Windows). On Linux the process was
  // handed to init when it started, so there is nothing left to close.
  [[nodiscard]] Result<> Release();

 private:
  int pid_;
};

// Starts `spec` detached: its own session, standard streams on the null device, the
// environment inherited, not waited for. Fails when the executable cannot be started
// (missing, not executable, the working folder unusable), with the path in the
// message; kNotFound when a path does not exist. Returns once the program runs.
[[nodiscard]] Result<StartedProcess> StartDetached(const ProcessSpec& spec);

}  // namespace orvane::platform
