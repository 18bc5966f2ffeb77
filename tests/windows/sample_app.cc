// Stands in for the application in the Windows end-to-end run: appends
// "Orvane <version> started in <folder>" to the file named by ORVANE_SAMPLE_RUNS,
// where the version is the first line of version.txt beside the executable.
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

int wmain() {
  const wchar_t* runs = _wgetenv(L"ORVANE_SAMPLE_RUNS");
  if (runs == nullptr) return 2;
  wchar_t exe[MAX_PATH] = L"";
  DWORD n = GetModuleFileNameW(nullptr, exe, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return 3;
  std::filesystem::path here = std::filesystem::path(exe).parent_path();
  std::string version;
  std::getline(std::ifstream(here / "version.txt"), version);
  std::string line = "Orvane " + version + " started in " + here.string() + "\n";
  // One write of the whole line: runs that overlap never mix their lines.
  HANDLE f = CreateFileW(runs, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 4;
  DWORD written = 0;
  bool ok = WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr) &&
            written == line.size();
  CloseHandle(f);
  return ok ? 0 : 5;
}
