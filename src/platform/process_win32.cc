// Starting processes on Windows: CreateProcessW with a command line quoted for the
// C runtime's parser, standard streams on the NUL device, and no handle of ours
// inherited but those.
#include <windows.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/util_win32.h"

namespace orvane::platform {
namespace fs = std::filesystem;
using internal::Shown;
using internal::UniqueHandle;

const std::string_view kExecutableSuffix = ".exe";

std::string ExecutableName(std::string_view base) {
  std::string name(base);
  name += kExecutableSuffix;
  return name;
}

Result<fs::path> SelfExecutablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return Fail(LastOsError("find the executable of", "this process"));
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(buf.size() * 2);  // cut short: try again with more room
  }
}

namespace {

// The handles of started processes until Release: StartedProcess carries the
// identifier only.
std::mutex g_started_mutex;
std::map<int, HANDLE>& Started() {
  static std::map<int, HANDLE> started;
  return started;
}

// A list of attributes for CreateProcessW, freed when it goes out of scope.
class AttributeList {
 public:
  bool Init(HANDLE* handles, std::size_t count) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (!::InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return false;
    }
    return ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                       count * sizeof(HANDLE), nullptr, nullptr) != 0;
  }
  ~AttributeList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST Get() const { return list_; }

 private:
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

}  // namespace

Result<> StartedProcess::Release() {
  HANDLE h = nullptr;
  {
    std::lock_guard lock(g_started_mutex);
    auto it = Started().find(pid_);
    if (it == Started().end()) return {};
    h = it->second;
    Started().erase(it);
  }
  if (!::CloseHandle(h)) return Fail(LastOsError("close", fmt::format("process {}", pid_)));
  return {};
}

Result<StartedProcess> StartDetached(const ProcessSpec& spec) {
  if (spec.executable.empty()) return Fail(Errorf("start: no executable given"));
  std::error_code ec;
  const fs::path exe = fs::absolute(spec.executable, ec);
  if (ec) {
    return Fail(OsError("start", Shown(spec.executable), static_cast<NativeError>(ec.value())));
  }

  // The program's own name is read without backslash escapes: quotes alone (which
  // a Windows path never holds) where it has blanks.
  std::wstring command_line = exe.native().find_first_of(L" \t") == std::wstring::npos
                                  ? exe.native()
                                  : L"\"" + exe.native() + L"\"";
  for (const auto& a : spec.args) {
    auto wide = internal::StrictWide(a);
    if (!wide) {
      return Fail(
          Errorf("start {}: argument {:?} holds a NUL character or is not UTF-8", Shown(exe), a));
    }
    command_line += L' ';
    command_line += internal::QuoteArgument(*wide);
  }
  if (command_line.size() >= 32767) {
    return Fail(Errorf("start {}: the command line is longer than Windows allows", Shown(exe)));
  }

  if (!spec.working_dir.empty()) {
    const DWORD attrs = ::GetFileAttributesW(spec.working_dir.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      const DWORD err = attrs == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : ERROR_DIRECTORY;
      return Fail(Wrapf(OsError("enter working folder", Shown(spec.working_dir), err), "start {}",
                        Shown(exe)));
    }
  }

  // The NUL device for the three standard streams: the one handle the program
  // inherits.
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE,
                                         FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                         OPEN_EXISTING, 0, nullptr));
  if (!null_device.Valid()) {
    return Fail(Wrapf(LastOsError("open", "NUL"), "start {}", Shown(exe)));
  }
  HANDLE inherited[] = {null_device.Get()};
  AttributeList attributes;
  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = null_device.Get();
  si.StartupInfo.hStdOutput = null_device.Get();
  si.StartupInfo.hStdError = null_device.Get();
  // Its own process group, so that the caller's Ctrl+C does not reach it.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
  if (attributes.Init(inherited, std::size(inherited))) {
    si.lpAttributeList = attributes.Get();
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line.
  std::vector<wchar_t> writable(command_line.begin(), command_line.end());
  writable.push_back(L'\0');
  if (!::CreateProcessW(exe.c_str(), writable.data(), nullptr, nullptr, TRUE, flags, nullptr,
                        spec.working_dir.empty() ? nullptr : spec.working_dir.c_str(),
                        &si.StartupInfo, &pi)) {
    return Fail(LastOsError("start", Shown(exe)));
  }
  ::CloseHandle(pi.hThread);
  const int pid = static_cast<int>(pi.dwProcessId);
  {
    std::lock_guard lock(g_started_mutex);
    // While a handle to a process is open its identifier is not reused, so an
    // entry of an unreleased earlier start cannot have this one's number.
    Started()[pid] = pi.hProcess;
  }
  return StartedProcess(pid);
}

}  // namespace orvane::platform
