// Known folders on Windows: SHGetKnownFolderPath with KF_FLAG_CREATE and no access
// token, so that a missing folder is made.

// <windows.h> comes before the headers that build on it.
// clang-format off
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>
// clang-format on

#include "platform/known_folders.h"
#include "platform/os_error.h"
#include "platform/util_win32.h"

namespace orvane::platform {
namespace fs = std::filesystem;

namespace {

std::string_view FolderName(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kLocalAppData:
      return "local application data";
    case KnownFolder::kUserProgramFiles:
      return "user program files";
    case KnownFolder::kUserPinned:
      return "user pinned";
    case KnownFolder::kDesktop:
      return "desktop";
    case KnownFolder::kPrograms:
      return "programs";
  }
  return "unknown";
}

const KNOWNFOLDERID* IdOf(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kLocalAppData:
      return &FOLDERID_LocalAppData;
    case KnownFolder::kUserProgramFiles:
      return &FOLDERID_UserProgramFiles;
    case KnownFolder::kUserPinned:
      return &FOLDERID_UserPinned;
    case KnownFolder::kDesktop:
      return &FOLDERID_Desktop;
    case KnownFolder::kPrograms:
      return &FOLDERID_Programs;
  }
  return nullptr;
}

// The system's answer for `id`: the path, or the HRESULT of the refusal.
std::expected<fs::path, HRESULT> Ask(const KNOWNFOLDERID& id) {
  PWSTR raw = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_CREATE, nullptr, &raw);
  if (FAILED(hr)) {
    if (raw != nullptr) ::CoTaskMemFree(raw);
    return std::unexpected(hr);
  }
  fs::path path(raw);
  ::CoTaskMemFree(raw);
  return path;
}

// Where Windows keeps a per-user folder that some systems (Wine among them) do
// not know and refuse as an invalid argument: below another known folder.
struct StandIn {
  const KNOWNFOLDERID* base;
  const wchar_t* below;
};
std::optional<StandIn> StandInFor(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::kUserProgramFiles:
      return StandIn{&FOLDERID_LocalAppData, L"Programs"};
    case KnownFolder::kUserPinned:
      return StandIn{&FOLDERID_RoamingAppData,
                     L"Microsoft\\Internet Explorer\\Quick Launch\\User Pinned"};
    default:
      return std::nullopt;
  }
}

Result<fs::path> Locate(KnownFolder folder) {
  const KNOWNFOLDERID* id = IdOf(folder);
  if (id == nullptr) return Fail(Errorf("unknown known folder {}", static_cast<int>(folder)));
  auto path = Ask(*id);
  if (path) return *path;
  if (auto stand_in = StandInFor(folder); stand_in && path.error() == E_INVALIDARG) {
    auto base = Ask(*stand_in->base);
    if (!base) return Fail(internal::ComError("SHGetKnownFolderPath", "", base.error()));
    fs::path place = *base / stand_in->below;
    if (auto made = internal::MakeFolders(place); !made) return Fail(made.error());
    return place;
  }
  return Fail(internal::ComError("SHGetKnownFolderPath", "", path.error()));
}

}  // namespace

Result<fs::path> GetKnownFolderPath(KnownFolder folder) {
  auto path = Locate(folder);
  if (!path) return Fail(Wrapf(path.error(), "get {} folder", FolderName(folder)));
  return path;
}

}  // namespace orvane::platform
