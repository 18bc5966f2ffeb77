// Shortcuts on Windows: .lnk files written through the shell's link object
// (IShellLinkW, saved with IPersistFile) to a temporary name beside the shortcut
// and renamed over it, so that the shell never reads half a file.

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
// clang-format on

#include "platform/os_error.h"
#include "platform/shortcut.h"
#include "platform/util_win32.h"

namespace orvane::platform {
namespace fs = std::filesystem;
using internal::Shown;

const std::string_view kShortcutSuffix = ".lnk";

namespace {

// A COM interface released when it goes out of scope.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Copying is off because two holders of one pointer would each release a reference that was
  // taken once.
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ~ComPtr() {
    if (p_ != nullptr) p_->Release();
  }
  T* operator->() const { return p_; }
  // Hands the raw slot to calls that return an interface through a pointer. It does not release
  // what the slot holds, so use it on an empty ComPtr.
  T** Out() { return &p_; }
  [[nodiscard]] T* Get() const { return p_; }

 private:
  T* p_ = nullptr;
};

// Converts `s` to a wide string for the shell and refuses what StrictWide cannot convert; `what`
// names the field in the error.
Result<std::wstring> Text(std::string_view what, std::string_view s) {
  auto wide = internal::StrictWide(s);
  if (!wide) return Fail(Errorf("{} is not UTF-8 without NUL", what));
  return *wide;
}

// The settings as wide strings for the link object; with an empty icon or folder, Save leaves that
// property unset.
struct LinkText {
  std::wstring target;
  std::wstring arguments;
  std::wstring description;
  std::wstring icon;
  std::wstring folder;
};

// Validates and converts the settings before SaveShortcut makes folders, so that refused input
// leaves the disk as it was.
Result<LinkText> Check(const ShortcutSettings& s) {
  if (s.ShortcutFilePath.stem().empty()) {
    return Fail(Errorf("shortcut {:?} has no name", Shown(s.ShortcutFilePath)));
  }
  // A Windows path is absolute only with both a drive or share and a root: "C:app.exe" and
  // "\app.exe" are refused, as they depend on the current folder or drive.
  if (!s.TargetPath.is_absolute()) {
    return Fail(Errorf("shortcut target {:?} is not an absolute path", Shown(s.TargetPath)));
  }
  for (const fs::path* p : {&s.IconLocation, &s.WorkingDirectory}) {
    if (!p->empty() && !p->is_absolute()) {
      return Fail(Errorf("shortcut path {:?} is not an absolute path", Shown(*p)));
    }
  }
  LinkText t;
  t.target = s.TargetPath.native();
  t.icon = s.IconLocation.native();
  t.folder = s.WorkingDirectory.native();
  auto description = Text("shortcut description", s.Description);
  if (!description) return Fail(description.error());
  t.description = std::move(*description);
  for (const std::string& arg : s.Arguments) {
    auto wide = Text("shortcut argument", arg);
    if (!wide) return Fail(wide.error());
    if (!t.arguments.empty()) t.arguments += L' ';
    t.arguments += internal::QuoteArgument(*wide);
  }
  // The format keeps at most INFOTIPSIZE characters of a description and of the
  // arguments; more would be cut without a word.
  if (t.description.size() >= INFOTIPSIZE) {
    return Fail(Errorf("shortcut description is longer than {} characters", INFOTIPSIZE - 1));
  }
  // The length counts quotes and separating blanks too: with INFOTIPSIZE at 1024, two
  // 511-character arguments that need no quotes make 511 + 1 + 511 = 1023 and pass; one character
  // more is refused.
  if (t.arguments.size() >= INFOTIPSIZE) {
    return Fail(Errorf("shortcut arguments are longer than {} characters", INFOTIPSIZE - 1));
  }
  return t;
}

Result<> Save(const LinkText& t, const fs::path& file) {
  // Declared before both ComPtrs so that it is destroyed after them: interfaces must be released
  // while COM is still initialized on this thread.
  internal::ComScope com;
  if (auto failed = com.Failure()) return Fail(internal::ComError("CoInitializeEx", "", *failed));

  ComPtr<IShellLinkW> link;
  HRESULT hr = ::CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                  reinterpret_cast<void**>(link.Out()));
  if (FAILED(hr)) return Fail(internal::ComError("create the shell link object", "", hr));
  // The initializers run in order, so the setters have all been called before the loop looks at a
  // result. The first failure in the list is the one reported, and no file has been written by
  // then.
  const std::pair<std::string_view, HRESULT> steps[] = {
      {"set the target", link->SetPath(t.target.c_str())},
      {"set the arguments", link->SetArguments(t.arguments.c_str())},
      {"set the description", link->SetDescription(t.description.c_str())},
      {"set the icon", t.icon.empty() ? S_OK : link->SetIconLocation(t.icon.c_str(), 0)},
      {"set the working folder",
       t.folder.empty() ? S_OK : link->SetWorkingDirectory(t.folder.c_str())},
  };
  for (const auto& [what, result] : steps) {
    if (FAILED(result)) return Fail(internal::ComError(what, "", result));
  }
  // Saving goes through a second interface of the same object, which carries a reference of its
  // own and so needs its own ComPtr.
  ComPtr<IPersistFile> persist;
  hr = link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(persist.Out()));
  if (FAILED(hr)) return Fail(internal::ComError("ask the shell link for its file", "", hr));

  // Appending to the whole path keeps the temporary file in the shortcut's folder, hence on its
  // volume: "App.lnk" becomes "App.lnk.tmp-" and 16 hex digits. The random part keeps concurrent
  // writers apart.
  fs::path temp = file;
  temp += internal::Wide(fmt::format(".tmp-{:016x}", internal::RandomBits()));
  hr = persist->Save(temp.c_str(), TRUE);
  if (FAILED(hr)) {
    ::DeleteFileW(temp.c_str());
    return Fail(internal::ComError("save", Shown(temp), hr));
  }
  if (!internal::RenameReplacing(temp, file)) {
    // Read before DeleteFileW, which may overwrite the thread's last error.
    const DWORD err = ::GetLastError();
    ::DeleteFileW(temp.c_str());
    return Fail(OsError("rename", fmt::format("{} {}", Shown(temp), Shown(file)), err));
  }
  return {};
}

}  // namespace

namespace internal {

// Folders are made after Check and before Save, which puts its temporary file in the shortcut's
// folder and so needs that folder to exist.
Result<> SaveShortcut(const ShortcutSettings& settings) {
  const fs::path& file = settings.ShortcutFilePath;
  auto text = Check(settings);
  if (!text) return Fail(Wrapf(text.error(), "create shortcut {}", Shown(file)));
  if (file.has_parent_path()) {
    if (auto r = MakeFolders(file.parent_path()); !r) {
      return Fail(Wrapf(r.error(), "create shortcut {}", Shown(file)));
    }
  }
  if (auto r = Save(*text, file); !r)
    return Fail(Wrapf(r.error(), "create shortcut {}", Shown(file)));
  return {};
}

}  // namespace internal
}  // namespace orvane::platform
