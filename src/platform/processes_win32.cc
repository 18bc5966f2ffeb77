// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <cwctype>
#include <string>

#include "platform/os_error.h"
#include "platform/processes.h"
#include "platform/util_win32.h"

namespace orvane::platform {
namespace fs = std::filesystem;
using internal::Shown;
using internal::UniqueHandle;

namespace {

// A process that is gone is a missing thing, as ESRCH is on POSIX.
Error ProcessGone(std::string_view op, int pid) {
  return Errorf(ErrorKind::kNotFound, "{} process {}: the process has ended", op, pid);
}

Error ProcessError(std::string_view op, int pid, DWORD err) {
  // OpenProcess says "invalid parameter" for an identifier that names nothing.
  if (err == ERROR_INVALID_PARAMETER) return ProcessGone(op, pid);
  return OsError(op, "process " + std::to_string(pid), err);
}

bool HasEnded(HANDLE h) {
  DWORD code = 0;
  if (::WaitForSingleObject(h, 0) == WAIT_OBJECT_0) return true;
  // Without the right to wait: a process that still runs reports STILL_ACTIVE.
  return ::GetExitCodeProcess(h, &code) && code != STILL_ACTIVE;
}

// Opens `pid` with `access`, adding the right to wait for it when allowed.
HANDLE OpenWithWait(int pid, DWORD access) {
  HANDLE h = ::OpenProcess(access | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr && ::GetLastError() == ERROR_ACCESS_DENIED) {
    h = ::OpenProcess(access, FALSE, static_cast<DWORD>(pid));
  }
  return h;
}

std::wstring Lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

struct Process::Impl {
  int pid = 0;
  std::uint32_t access = 0;
  UniqueHandle handle;
};

Process::Process(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

Result<std::vector<int>> ListProcesses() {
  UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.Valid()) {
    return Fail(Wrap(LastOsError("CreateToolhelp32Snapshot"), "Error retrieving process info."));
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!::Process32FirstW(snapshot.Get(), &entry)) {
    return Fail(Wrap(LastOsError("Process32FirstW"), "Error retrieving process info."));
  }
  std::vector<int> pids;
  do {
    pids.push_back(static_cast<int>(entry.th32ProcessID));
    entry.dwSize = sizeof entry;
  } while (::Process32NextW(snapshot.Get(), &entry));
  return pids;
}

int CurrentProcessId() { return static_cast<int>(::GetCurrentProcessId()); }

bool ProcessExists(int pid) {
  if (pid < 0) return false;
  UniqueHandle h(OpenWithWait(pid, PROCESS_QUERY_LIMITED_INFORMATION));
  if (!h.Valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;  // someone else's
  return !HasEnded(h.Get());
}

Result<Process> Process::Open(int pid, std::uint32_t access) {
  if (pid <= 0) return Fail(Errorf(ErrorKind::kNotFound, "open process {}: no such process", pid));
  DWORD rights = access;
  // The full image name needs only the limited right, which the full one includes.
  if ((access & kProcessQueryInformation) != 0) rights |= PROCESS_QUERY_LIMITED_INFORMATION;
  auto impl = std::make_unique<Impl>();
  impl->pid = pid;
  impl->access = access;
  impl->handle = UniqueHandle(OpenWithWait(pid, rights));
  if (!impl->handle.Valid()) return Fail(ProcessError("open", pid, ::GetLastError()));
  // A process that has exited lives on as long as someone holds a handle to it.
  if (HasEnded(impl->handle.Get())) return Fail(ProcessGone("open", pid));
  return Process(std::move(impl));
}

int Process::Pid() const { return impl_->pid; }

Result<fs::path> Process::ExecutablePath() const {
  constexpr std::uint32_t kNeeded = kProcessQueryInformation | kProcessVmRead;
  if ((impl_->access & kNeeded) != kNeeded) {
    return Fail(Errorf(ErrorKind::kPermission,
                       "read the executable of process {}: not opened for querying", impl_->pid));
  }
  if (HasEnded(impl_->handle.Get())) return Fail(ProcessGone("read the executable of", impl_->pid));
  std::wstring buf(32768, L'\0');
  DWORD size = static_cast<DWORD>(buf.size());
  if (!::QueryFullProcessImageNameW(impl_->handle.Get(), 0, buf.data(), &size)) {
    return Fail(ProcessError("read the executable of", impl_->pid, ::GetLastError()));
  }
  buf.resize(size);
  return fs::path(buf);
}

Result<bool> Process::RunsFile(const fs::path& path) const {
  constexpr std::uint32_t kNeeded = kProcessQueryInformation | kProcessVmRead;
  if ((impl_->access & kNeeded) != kNeeded) {
    return Fail(Errorf(ErrorKind::kPermission,
                       "read the executable of process {}: not opened for querying", impl_->pid));
  }
  // The file at `path` now, by its final name in both of the forms the system
  // may give a mapped file's name in.
  UniqueHandle file = internal::OpenForAttributes(path, true);
  if (!file.Valid()) return Fail(LastOsError("stat", Shown(path)));
  auto final_name = [&](DWORD form) -> std::wstring {
    std::wstring name(32768, L'\0');
    const DWORD n = ::GetFinalPathNameByHandleW(
        file.Get(), name.data(), static_cast<DWORD>(name.size()), FILE_NAME_NORMALIZED | form);
    name.resize(n < name.size() ? n : 0);
    return name;
  };
  const std::wstring nt_name = final_name(VOLUME_NAME_NT);
  const std::wstring dos_name = final_name(VOLUME_NAME_DOS);  // "\\?\C:\..."
  if (nt_name.empty() && dos_name.empty()) return Fail(LastOsError("stat", Shown(path)));
  FILE_BASIC_INFO written{};
  if (!::GetFileInformationByHandleEx(file.Get(), FileBasicInfo, &written, sizeof written)) {
    return Fail(LastOsError("stat", Shown(path)));
  }

  if (HasEnded(impl_->handle.Get())) return Fail(ProcessGone("read the executable of", impl_->pid));
  // The name of the file the process's image is mapped from. Windows gives the
  // name it has now: a running executable can be renamed but neither removed nor
  // overwritten, so equal names mean the very file.
  HMODULE image = nullptr;
  DWORD needed = 0;
  if (!::EnumProcessModulesEx(impl_->handle.Get(), &image, sizeof image, &needed,
                              LIST_MODULES_DEFAULT) ||
      image == nullptr) {
    return Fail(ProcessError("read the executable of", impl_->pid, ::GetLastError()));
  }
  std::wstring mapped(32768, L'\0');
  const DWORD n = ::GetMappedFileNameW(impl_->handle.Get(), image, mapped.data(),
                                       static_cast<DWORD>(mapped.size()));
  if (n == 0) return Fail(ProcessError("read the executable of", impl_->pid, ::GetLastError()));
  mapped.resize(n);
  bool same_name = false;
  if (mapped.starts_with(L"\\??\\")) {
    // Wine answers with the DOS form behind the object manager's prefix.
    same_name = Lower(L"\\\\?\\" + mapped.substr(4)) == Lower(dos_name);
  } else {
    same_name = Lower(mapped) == Lower(nt_name);
  }
  if (!same_name) return false;

  // Some systems (Wine) keep the name the image had when the process started,
  // even after a rename. A file written after the process started cannot be its
  // image, whatever its name: an image cannot be written while it is mapped.
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(impl_->handle.Get(), &created, &exited, &kernel, &user)) {
    const std::int64_t started =
        (static_cast<std::int64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    if (written.LastWriteTime.QuadPart > started) return false;
  }
  return true;
}

Result<> Process::Terminate(unsigned exit_code) const {
  if ((impl_->access & kProcessTerminate) == 0) {
    return Fail(
        Errorf(ErrorKind::kPermission, "end process {}: not opened for ending", impl_->pid));
  }
  if (HasEnded(impl_->handle.Get())) return Fail(ProcessGone("end", impl_->pid));
  if (!::TerminateProcess(impl_->handle.Get(), exit_code)) {
    const DWORD err = ::GetLastError();
    if (HasEnded(impl_->handle.Get())) return Fail(ProcessGone("end", impl_->pid));
    return Fail(ProcessError("end", impl_->pid, err));
  }
  return {};
}

}  // namespace orvane::platform
