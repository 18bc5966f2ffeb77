// Started by the Windows platform tests:
//   platform_win32_probe <report> exit|stay [arguments...]
// Writes its arguments as the C runtime's parser reads its command line
// (CommandLineToArgvW over GetCommandLineW), its working folder and whether its
// standard streams are the NUL device, to <report> (through a temporary name, so
// the file appears whole), then ends with status 0 ("exit") or waits until it is
// ended ("stay").
//
// Report lines: "arg <byte count> <UTF-8 text>", "cwd <folder>", "null-streams 0|1".

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <string>

namespace {

std::string Utf8(const wchar_t* s, int n) {
  if (n == 0) return {};
  int size = ::WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), size, nullptr, nullptr);
  return out;
}

bool IsNullDevice(DWORD which) {
  HANDLE h = ::GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  // The NUL device is a character device that is no console.
  DWORD mode = 0;
  return ::GetFileType(h) == FILE_TYPE_CHAR && !::GetConsoleMode(h, &mode);
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr || argc < 3) return 2;
  std::string report;
  for (int i = 3; i < argc; ++i) {
    std::string a = Utf8(argv[i], static_cast<int>(wcslen(argv[i])));
    report += "arg " + std::to_string(a.size()) + " " + a + "\n";
  }
  wchar_t cwd[MAX_PATH + 1];
  DWORD n = ::GetCurrentDirectoryW(MAX_PATH + 1, cwd);
  report += "cwd " + Utf8(cwd, static_cast<int>(n)) + "\n";
  const bool null_streams = IsNullDevice(STD_INPUT_HANDLE) && IsNullDevice(STD_OUTPUT_HANDLE) &&
                            IsNullDevice(STD_ERROR_HANDLE);
  report += std::string("null-streams ") + (null_streams ? "1" : "0") + "\n";

  std::wstring target = argv[1];
  std::wstring temp = target + L".part";
  HANDLE f = ::CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 3;
  DWORD put = 0;
  const bool written =
      ::WriteFile(f, report.data(), static_cast<DWORD>(report.size()), &put, nullptr) &&
      put == report.size();
  ::CloseHandle(f);
  if (!written || !::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;

  if (std::wstring(argv[2]) == L"stay") {
    for (;;) ::Sleep(1000);
  }
  return 0;
}
