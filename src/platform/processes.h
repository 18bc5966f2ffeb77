// Listing, inspecting and ending running processes.
//
//   Windows  CreateToolhelp32Snapshot / Process32FirstW / Process32NextW, OpenProcess,
//            QueryFullProcessImageNameW, TerminateProcess.
//   Linux    /proc: a process is held by a pidfd and its /proc/<pid> folder, so a
//            handle keeps naming the same process even after its identifier is reused;
//            ending it sends SIGKILL through the pidfd.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "errors/error.h"

namespace orvane::platform {

// Access rights as OpenProcess numbers them.
enum ProcessAccess : std::uint32_t {
  kProcessTerminate = 0x0001,
  kProcessVmRead = 0x0010,
  kProcessQueryInformation = 0x0400,
};

// The identifiers of the running processes, in the order the system lists them.
// Fails with "Error retrieving process info." when not even one can be read.
[[nodiscard]] Result<std::vector<int>> ListProcesses();

// The calling process's identifier.
[[nodiscard]] int CurrentProcessId();

// True when a process `pid` exists (possibly another user's).
[[nodiscard]] bool ProcessExists(int pid);

// An open process, closed when it goes out of scope. Not thread-safe.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();

  // Opens the process `pid` with `access` (ProcessAccess bits). kNotFound when there
  // is no such process (any more), kPermission when we may not open it. On Linux the
  // system checks access only when the process is inspected or ended.
  [[nodiscard]] static Result<Process> Open(int pid, std::uint32_t access);

  [[nodiscard]] int Pid() const;

  // The full path of the file the process was started from (needs
  // kProcessQueryInformation and kProcessVmRead). kPermission when we may not inspect
  // the process (another user's), kNotFound when it has ended or has no executable
  // (Linux: kernel threads and processes that have exited but were not reaped yet).
  // On Linux a file that was deleted or replaced since still gives its path.
  [[nodiscard]] Result<std::filesystem::path> ExecutablePath() const;

  // True when the process runs the very file that is at `path` now (the same file,
  // not merely the same name): false once that file was replaced or deleted (needs
  // kProcessQueryInformation and kProcessVmRead; kNotFound when `path` is absent).
  [[nodiscard]] Result<bool> RunsFile(const std::filesystem::path& path) const;

  // Ends the process at once and does not wait for it (needs kProcessTerminate).
  // Windows: TerminateProcess with `exit_code`; Linux: SIGKILL, which carries no exit
  // code. kNotFound when the process has already ended.
  [[nodiscard]] Result<> Terminate(unsigned exit_code) const;

 private:
  struct Impl;
  explicit Process(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::platform
