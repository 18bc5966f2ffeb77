// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

#include "platform/shortcut.h"
#include "platform/win32_test_util.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using testing::TempFolder;

// What a .lnk holds, read back through the shell's own link object.
struct LinkFields {
  std::wstring target, arguments, folder, icon, description;
  // Stays -1 if the icon cannot be read, so a failed read is not mistaken for index 0.
  int icon_index = -1;
};

// Gives nullopt if COM cannot start or the file does not load as a link. A single getter that
// fails leaves only its own field at the default. The result holds plain strings, so it remains
// valid after COM is shut down.
std::optional<LinkFields> ReadLink(const fs::path& file) {
  // If COM already runs on this thread in the same mode, the call returns S_FALSE, which counts as
  // success and must likewise be matched by CoUninitialize.
  if (FAILED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return std::nullopt;
  std::optional<LinkFields> out;
  IShellLinkW* link = nullptr;
  IPersistFile* persist = nullptr;
  // The chain stops at the first failure and may leave one or both pointers null, hence the checks
  // before Release below.
  if (SUCCEEDED(::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
      SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
      SUCCEEDED(persist->Load(file.c_str(), STGM_READ))) {
    LinkFields f;
    // One buffer serves all getters, since INFOTIPSIZE is larger than MAX_PATH. Each getter
    // overwrites it, so the text is copied out at once.
    wchar_t buf[INFOTIPSIZE];
    // No resolution of the target: what was written, as written.
    if (SUCCEEDED(link->GetPath(buf, MAX_PATH, nullptr, SLGP_RAWPATH))) f.target = buf;
    if (SUCCEEDED(link->GetArguments(buf, INFOTIPSIZE))) f.arguments = buf;
    if (SUCCEEDED(link->GetWorkingDirectory(buf, MAX_PATH))) f.folder = buf;
    if (SUCCEEDED(link->GetIconLocation(buf, MAX_PATH, &f.icon_index))) f.icon = buf;
    if (SUCCEEDED(link->GetDescription(buf, INFOTIPSIZE))) f.description = buf;
    out = f;
  }
  // Both interfaces must be released before CoUninitialize, which may unload the code behind them.
  if (persist != nullptr) persist->Release();
  if (link != nullptr) link->Release();
  ::CoUninitialize();
  return out;
}

// The arguments as the started program's C runtime will read them.
std::vector<std::wstring> ParseArguments(const std::wstring& arguments) {
  int argc = 0;
  // CommandLineToArgvW reads the first word as the program name under different quoting rules, and
  // an empty line would give the path of the running program. A dummy name takes that place, and
  // the loop starts at 1 to skip it.
  const std::wstring line = L"prog.exe " + arguments;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
  std::vector<std::wstring> out;
  for (int i = 1; i < argc; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

// Neither the target nor the icon nor the working folder is created here, so the shortcut has to
// be written and read without them existing.
TEST(Win32Shortcut, WrittenFieldsReadBackThroughTheShell) {
  TempFolder dir;
  ShortcutSettings s;
  s.ShortcutFilePath = dir / L"Start Menu" / L"Tarnwick" / L"Orvane.lnk";  // folders made
  s.TargetPath = dir / L"Base Folder" / L"orvane-updater.exe";
  // Each argument needs its own treatment: quotes around the space, an escape for the inner quote,
  // care that the final backslash does not escape a closing quote, and "" so that the empty one is
  // not lost.
  s.Arguments = {"launch", "with space", "quote\"inside", "trailing\\", ""};
  s.Description = "Orvane \xE2\x80\x94 launcher";
  s.IconLocation = dir / L"Base Folder" / L"app.ico";
  s.WorkingDirectory = dir / L"Base Folder";
  auto outcome = CreateShortcut(s);
  ASSERT_OK(outcome);
  EXPECT_FALSE(outcome->left_alone);

  auto link = ReadLink(s.ShortcutFilePath);
  ASSERT_TRUE(link) << "the shell cannot read the shortcut";
  EXPECT_EQ(link->target, s.TargetPath.native());
  EXPECT_EQ(link->folder, s.WorkingDirectory.native());
  EXPECT_EQ(link->icon, s.IconLocation.native());
  EXPECT_EQ(link->icon_index, 0);
  EXPECT_EQ(link->description, L"Orvane \u2014 launcher");
  // The parsed arguments are compared rather than the raw line, so any quoting that gives the same
  // list is accepted.
  EXPECT_EQ(
      ParseArguments(link->arguments),
      (std::vector<std::wstring>{L"launch", L"with space", L"quote\"inside", L"trailing\\", L""}));
  // Nothing else is left beside it.
  auto names = ListNames(s.ShortcutFilePath.parent_path());
  ASSERT_OK(names);
  // A leftover temporary file would make this list longer.
  EXPECT_EQ(*names, std::vector<std::string>{"Orvane.lnk"});
}

// Runs the same settings three times: flag on with no file, flag off to create one, then flag on
// again with a file present.
TEST(Win32Shortcut, ReplacesAndOnlyIfExistsLeavesMissingOnesAlone) {
  TempFolder dir;
  ShortcutSettings s;
  s.ShortcutFilePath = dir / L"TaskBar" / L"Orvane.lnk";
  s.TargetPath = dir / L"old.exe";
  s.Arguments = {"launch"};
  s.OnlyIfExists = true;
  auto skipped = CreateShortcut(s);
  ASSERT_OK(skipped);
  ASSERT_TRUE(skipped->left_alone);
  EXPECT_TRUE(skipped->left_alone->Is(ErrorKind::kNotFound)) << skipped->left_alone->Message();
  EXPECT_FALSE(Stat(s.ShortcutFilePath));

  s.OnlyIfExists = false;
  ASSERT_OK(CreateShortcut(s));
  s.OnlyIfExists = true;
  // A new target makes the rewrite visible; with the old one, a skipped write would look the same
  // in the file.
  s.TargetPath = dir / L"new.exe";
  auto rewritten = CreateShortcut(s);
  ASSERT_OK(rewritten);
  EXPECT_FALSE(rewritten->left_alone);
  auto link = ReadLink(s.ShortcutFilePath);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->target, (dir / L"new.exe").native());
  // No working folder was set, so the field must stay empty rather than be derived from the
  // target's folder.
  EXPECT_TRUE(link->folder.empty());
}

TEST(Win32Shortcut, RefusesRelativePathsAndBadText) {
  TempFolder dir;
  ShortcutSettings good;
  good.ShortcutFilePath = dir / L"x.lnk";
  good.TargetPath = dir / L"app.exe";
  struct Case {
    const char* what;
    std::function<void(ShortcutSettings&)> spoil;
  };
  // Each entry spoils a single field. "\xC3" is the first byte of a two-byte UTF-8 sequence with
  // nothing after it, and the length 3 keeps the zero byte inside the argument.
  const Case cases[] = {
      {"relative target", [](ShortcutSettings& s) { s.TargetPath = L"app.exe"; }},
      {"relative icon", [](ShortcutSettings& s) { s.IconLocation = L"app.ico"; }},
      {"relative folder", [](ShortcutSettings& s) { s.WorkingDirectory = L"base"; }},
      {"NUL in an argument", [](ShortcutSettings& s) { s.Arguments = {std::string("a\0b", 3)}; }},
      {"description not UTF-8", [](ShortcutSettings& s) { s.Description = "\xC3"; }},
  };
  for (const Case& c : cases) {
    // A new copy for every case, so an earlier change cannot cause a later refusal.
    ShortcutSettings s = good;
    c.spoil(s);
    auto r = CreateShortcut(s);
    ASSERT_FALSE(r) << c.what;
    // Only the common part of the message is checked here; the name of the case in the output
    // tells which one failed.
    EXPECT_NE(r.error().Message().find("create shortcut"), std::string::npos) << c.what;
    EXPECT_FALSE(Stat(s.ShortcutFilePath)) << c.what;
  }
  // The suffix includes the dot, as in the file names used above.
  EXPECT_EQ(kShortcutSuffix, ".lnk");
}

}  // namespace
}  // namespace orvane::platform
