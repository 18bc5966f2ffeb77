// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
// clang-format on

#include "platform/known_folders.h"
#include "platform/win32_test_util.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;

// Holds no state; it only lets each KnownFolder run and fail as a test of its own.
class Win32KnownFolders : public ::testing::TestWithParam<KnownFolder> {};

// Checks what must hold for any user and machine; the exact locations are compared in the mapping
// tests.
TEST_P(Win32KnownFolders, ResolveToAnAbsoluteExistingFolder) {
  auto path = GetKnownFolderPath(GetParam());
  ASSERT_OK(path);
  EXPECT_TRUE(path->is_absolute()) << testing::U8Text(*path);
  auto info = Stat(*path);
  ASSERT_OK(info);
  EXPECT_TRUE(info->IsDirectory());
}

INSTANTIATE_TEST_SUITE_P(Each, Win32KnownFolders,
                         ::testing::Values(KnownFolder::kLocalAppData,
                                           KnownFolder::kUserProgramFiles, KnownFolder::kUserPinned,
                                           KnownFolder::kDesktop, KnownFolder::kPrograms));

// Asks the shell directly, as an independent reference. The result code goes to the caller, since
// an empty path alone would not tell why the call failed.
fs::path SystemAnswer(const KNOWNFOLDERID& id, HRESULT* hr) {
  PWSTR raw = nullptr;
  *hr = ::SHGetKnownFolderPath(id, 0, nullptr, &raw);
  // The path copies the text, so the buffer can be freed next. It has to be freed after a failure
  // too, and CoTaskMemFree accepts null.
  fs::path p = SUCCEEDED(*hr) ? fs::path(raw) : fs::path();
  ::CoTaskMemFree(raw);
  return p;
}

TEST(Win32KnownFoldersMapping, AreTheSystemsFolders) {
  HRESULT hr = S_OK;
  const std::pair<KnownFolder, const KNOWNFOLDERID*> cases[] = {
      {KnownFolder::kLocalAppData, &FOLDERID_LocalAppData},
      {KnownFolder::kDesktop, &FOLDERID_Desktop},
      {KnownFolder::kPrograms, &FOLDERID_Programs},
  };
  for (auto [folder, id] : cases) {
    auto ours = GetKnownFolderPath(folder);
    ASSERT_OK(ours);
    const fs::path system = SystemAnswer(*id, &hr);
    ASSERT_TRUE(SUCCEEDED(hr));
    EXPECT_EQ(*ours, system);
  }
}

// Where the system knows no per-user program or pinned-items folder, they are
// where Windows keeps them: below the local and the roaming application data.
TEST(Win32KnownFoldersMapping, PerUserFoldersOrTheirStandIns) {
  struct Case {
    KnownFolder folder;
    const KNOWNFOLDERID* id;
    // With below, gives the expected place when the system does not know id.
    const KNOWNFOLDERID* base;
    const wchar_t* below;
  };
  const Case cases[] = {
      {KnownFolder::kUserProgramFiles, &FOLDERID_UserProgramFiles, &FOLDERID_LocalAppData,
       L"Programs"},
      {KnownFolder::kUserPinned, &FOLDERID_UserPinned, &FOLDERID_RoamingAppData,
       L"Microsoft\\Internet Explorer\\Quick Launch\\User Pinned"},
  };
  for (const Case& c : cases) {
    auto ours = GetKnownFolderPath(c.folder);
    ASSERT_OK(ours);
    HRESULT hr = S_OK;
    const fs::path system = SystemAnswer(*c.id, &hr);
    if (SUCCEEDED(hr)) {
      EXPECT_EQ(*ours, system);
    } else {
      EXPECT_EQ(hr, E_INVALIDARG);
      const fs::path base = SystemAnswer(*c.base, &hr);
      ASSERT_TRUE(SUCCEEDED(hr));
      EXPECT_EQ(*ours, base / c.below);
    }
  }
}

}  // namespace
}  // namespace orvane::platform
