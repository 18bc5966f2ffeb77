#include "updater/native/process_termination.h"

#include <filesystem>
#include <unordered_set>

#include "log/log.h"
#include "platform/fs.h"
#include "platform/names.h"
#include "platform/processes.h"
#include "updater/native/native_core.h"

namespace orvane::native {
namespace {

namespace fs = std::filesystem;

// Processes we may not look at (other users', the system's) and ones that are gone
// are none of ours to end, and not worth a log line.
bool PassOver(const Error& err) {
  return err.Is(ErrorKind::kPermission) || err.Is(ErrorKind::kNotFound);
}

}  // namespace

Result<> KillAll(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> killMap(paths.begin(), paths.end());
  // The system reports a process's executable with links resolved; a base folder
  // reached through a link must still match.
  for (const std::string& path : paths) {
    std::error_code ec;
    fs::path resolved = fs::canonical(path, ec);
    if (!ec) killMap.insert(resolved.string());
  }

  auto pids = platform::ListProcesses();
  if (!pids) return Fail(pids.error());

  const int self = platform::CurrentProcessId();
  // Matches stay open until they are ended, so a process identifier that passes to
  // another process meanwhile is never hit.
  std::vector<platform::Process> pidsToKill;
  for (int pid : *pids) {
    if (pid == self) continue;
    auto process = platform::Process::Open(
        pid, platform::kProcessQueryInformation | platform::kProcessVmRead | platform::kProcessTerminate);
    if (!process) {
      if (!PassOver(process.error())) {
        log::Infof("Couldn't open process (pid {}): {}", pid, process.error());
      }
      continue;
    }
    auto exe = process->ExecutablePath();
    if (!exe) {
      if (!PassOver(exe.error())) {
        log::Infof("Couldn't get module file name (pid {}): {}", pid, exe.error());
      }
      continue;
    }
    if (killMap.contains(exe->string())) {
      log::Infof("Should kill {}", pid);
      pidsToKill.push_back(std::move(*process));
    }
  }

  log::Infof("{} processes to kill", pidsToKill.size());
  for (const platform::Process& process : pidsToKill) {
    // Not waited for; any failure but a process that is gone already is ignored.
    if (auto r = process.Terminate(1); !r && r.error().Is(ErrorKind::kNotFound)) {
      log::Infof("PID {} vanished", process.Pid());
    } else {
      log::Infof("Killing {}...", process.Pid());
    }
  }
  return {};
}

void nativeCore::killAllPrevious() const {
  log::Infof("Attempting to kill all old instances of {}", config_.AppName);
  std::vector<std::string> pathsToKill;

  log::Infof("Scanning ({})", baseDir_);
  auto names = platform::ListNames(baseDir_);
  if (!names) {
    log::Infof("Skipping, could not list app dirs: {:+}", names.error());
    return;
  }
  const std::string exe = exeName();
  log::Infof("Will look for a file named ({})", exe);

  for (const std::string& name : *names) {
    const fs::path dir = platform::PathFromUtf8(baseDir_) / platform::PathFromUtf8(name);
    log::Infof("Scanning ({})", dir.string());
    if (!name.starts_with("app-")) continue;
    auto inner = platform::ListNames(dir);
    if (!inner) {
      log::Infof("Skipping dir ({}): {:+}", name, inner.error());
      continue;
    }
    for (const std::string& entry : *inner) {
      if (entry != exe) continue;
      std::string path = (dir / entry).string();
      log::Infof("Adding ({}) to kill list", path);
      pathsToKill.push_back(std::move(path));
    }
  }

  log::Infof("{} paths in kill list", pathsToKill.size());
  if (auto r = KillAll(pathsToKill); !r) {
    log::Infof("While killing old instances: {:+}", r.error());
  }
}

}  // namespace orvane::native
