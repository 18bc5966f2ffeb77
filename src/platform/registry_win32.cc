// The registry on Windows: HKEY_CURRENT_USER itself. A RegistryKey owns an HKEY;
// the system checks the rights it was opened with.
#include <windows.h>

#include <atomic>
#include <span>

#include "platform/os_error.h"
#include "platform/registry.h"
#include "platform/util_win32.h"

namespace orvane::platform {
namespace {

constexpr std::size_t kMaxKeyNameLength = 255;

// "A\\B\\C" must have no empty names and no NUL; "" is the key itself.
Result<std::wstring> CheckPath(std::string_view path) {
  // Returned early because the loop below refuses an empty name, which is what an empty path would
  // give it.
  if (path.empty()) return std::wstring();
  std::string_view rest = path;
  for (;;) {
    // Takes one name per turn. "A\B" gives "A", then "B", where no separator is left and the loop
    // ends. A leading, trailing or doubled backslash yields an empty name and is refused: "A\"
    // leaves "" after the first turn.
    const std::size_t sep = rest.find('\\');
    const std::string_view name = rest.substr(0, sep);
    if (name.empty() || name.size() > kMaxKeyNameLength) {
      return Fail(Errorf("invalid registry key path {:?}", path));
    }
    if (sep == std::string_view::npos) break;
    rest.remove_prefix(sep + 1);
  }
  auto wide = internal::StrictWide(path);
  if (!wide) return Fail(Errorf("invalid registry key path {:?}", path));
  return *wide;
}

// Builds the full name shown in messages. The root "\" with "Software" gives "\Software", and that
// with "A\B" gives "\Software\A\B"; an empty rest leaves the base as it is.
std::string Join(std::string_view base, std::string_view rest) {
  if (rest.empty()) return std::string(base);
  if (base == "\\") return "\\" + std::string(rest);
  return std::string(base) + "\\" + std::string(rest);
}

Error KeyNotFound(std::string_view name) {
  return Errorf(ErrorKind::kNotFound, "registry key {} not found", name);
}

// The statuses that mean the key is not there, whether it was never found or was deleted while a
// handle to it was still open. Callers turn them into a kNotFound error, so code can tell absence
// from other failures.
bool IsGone(LSTATUS status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND ||
         status == ERROR_KEY_DELETED;
}

}  // namespace

// Holds the handle and the name used in messages. It is the sole owner of the HKEY, hence no
// copying: two copies would close the same handle twice.
struct RegistryKey::Impl {
  Impl(HKEY k, std::string n) : key(k), name(std::move(n)) {}
  ~Impl() { Release(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  void Release() {
    // The exchange hands the handle to one caller and leaves null behind, so Close followed by the
    // destructor, or two calls to Close, closes it once.
    if (HKEY k = key.exchange(nullptr); k != nullptr) ::RegCloseKey(k);
  }

  // Lends the handle without giving up ownership; the caller must not close it. After Release the
  // stored handle is null, and this becomes an error instead of a call on a null key.
  [[nodiscard]] Result<HKEY> Usable() const {
    HKEY k = key.load();
    if (k == nullptr) return Fail(Errorf("registry key {}: the handle is closed", name));
    return k;
  }

  [[nodiscard]] Error KeyError(std::string_view op, LSTATUS status) const {
    if (status == ERROR_KEY_DELETED) return KeyNotFound(name);
    return OsError(op, "registry key " + name, static_cast<NativeError>(status));
  }

  // For calls that look up a value by name, where "file not found" means that the value is
  // missing, not the key. Other statuses go on to KeyError, which still reports a deleted key as
  // not found.
  [[nodiscard]] Error ValueError(std::string_view op, std::string_view value,
                                 LSTATUS status) const {
    if (status == ERROR_FILE_NOT_FOUND) {
      return Errorf(ErrorKind::kNotFound, "registry value {:?} of key {} not found", value, name);
    }
    return KeyError(op, status);
  }

  std::atomic<HKEY> key;
  std::string name;  // "\\Software\\..." for messages
};

namespace {

// Opens or creates `path` below `parent`; `shown` names the result.
Result<HKEY> OpenKey(HKEY parent, std::string_view path, std::uint32_t access, bool create,
                     const std::string& shown) {
  // The path is checked before the system sees it, so opening and creating accept the same names.
  // An empty path passes and stands for the parent itself.
  auto wide = CheckPath(path);
  if (!wide) return Fail(wide.error());
  HKEY key = nullptr;
  // Creating also makes missing keys along the path and opens the key if it already exists. No
  // disposition is asked for, so the caller is not told which happened. On success the caller owns
  // the returned handle and must close it.
  LSTATUS status = create
                       ? ::RegCreateKeyExW(parent, wide->c_str(), 0, nullptr,
                                           REG_OPTION_NON_VOLATILE, access, nullptr, &key, nullptr)
                       : ::RegOpenKeyExW(parent, wide->c_str(), 0, access, &key);
  if (status == ERROR_SUCCESS) return key;
  if (IsGone(status)) return Fail(KeyNotFound(shown));
  return Fail(OsError(create ? "create" : "open", "registry key " + shown,
                      static_cast<NativeError>(status)));
}

}  // namespace

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, after Impl is defined, because unique_ptr needs
// the complete type to delete it. Assigning over an open key destroys its old Impl and so closes
// that handle.
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
RegistryKey::~RegistryKey() = default;

void RegistryKey::Close() {
  if (impl_) impl_->Release();
}

Result<RegistryKey> RegistryKey::OpenCurrentUser(std::string_view path, std::uint32_t access) {
  const std::string shown = Join("\\", path);
  auto key = OpenKey(HKEY_CURRENT_USER, path, access, false, shown);
  if (!key) return Fail(key.error());
  return RegistryKey(std::make_unique<Impl>(*key, shown));
}

Result<RegistryKey> RegistryKey::CreateCurrentUser(std::string_view path, std::uint32_t access) {
  const std::string shown = Join("\\", path);
  auto key = OpenKey(HKEY_CURRENT_USER, path, access, true, shown);
  if (!key) return Fail(key.error());
  return RegistryKey(std::make_unique<Impl>(*key, shown));
}

Result<RegistryKey> RegistryKey::OpenSubKey(std::string_view path, std::uint32_t access) const {
  // A moved-from key has no Impl at all, while a closed one has an Impl with a null handle. This
  // line covers the first case and Usable the second; the other methods that use the handle open
  // with the same two steps.
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto parent = impl_->Usable();
  if (!parent) return Fail(parent.error());
  const std::string shown = Join(impl_->name, path);
  auto key = OpenKey(*parent, path, access, false, shown);
  if (!key) return Fail(key.error());
  return RegistryKey(std::make_unique<Impl>(*key, shown));
}

Result<RegistryKey> RegistryKey::CreateSubKey(std::string_view path, std::uint32_t access) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto parent = impl_->Usable();
  if (!parent) return Fail(parent.error());
  const std::string shown = Join(impl_->name, path);
  auto key = OpenKey(*parent, path, access, true, shown);
  if (!key) return Fail(key.error());
  return RegistryKey(std::make_unique<Impl>(*key, shown));
}

Result<std::string> RegistryKey::GetString(std::string_view name) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto key = impl_->Usable();
  if (!key) return Fail(key.error());
  const std::wstring wname = internal::Wide(name);
  // Asks for type and size first, then for the data. Another process may change the value between
  // the two calls, so a mismatch starts over with a fresh size.
  for (;;) {
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS status = ::RegQueryValueExW(*key, wname.c_str(), nullptr, &type, nullptr, &size);
    if (status != ERROR_SUCCESS) return Fail(impl_->ValueError("read", name, status));
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      return Fail(Errorf("registry value {:?} of key {} holds {}, not text", name, impl_->name,
                         type == REG_DWORD ? "a number" : "other data"));
    }
    // Sizes are in bytes, and the spare character also makes room for an odd count and for empty
    // data. "abc" with its terminator is 8 bytes, giving 5 characters of buffer; 8 bytes come
    // back, the text is cut to 4 characters and then to 3 at the zero.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    status = ::RegQueryValueExW(*key, wname.c_str(), nullptr, &type,
                                reinterpret_cast<BYTE*>(text.data()), &got);
    if (status == ERROR_MORE_DATA) continue;  // it grew in between
    if (status != ERROR_SUCCESS) return Fail(impl_->ValueError("read", name, status));
    // The value was replaced by one of another type after the first query. The next turn sees the
    // new type there and reports it.
    if (type != REG_SZ && type != REG_EXPAND_SZ) continue;
    text.resize(got / sizeof(wchar_t));
    // Stored with its terminating zero, or not: the text ends at the first one.
    if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.resize(nul);
    return internal::Utf8(text);
  }
}

Result<std::uint32_t> RegistryKey::GetDword(std::string_view name) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto key = impl_->Usable();
  if (!key) return Fail(key.error());
  const std::wstring wname = internal::Wide(name);
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof value;
  LSTATUS status = ::RegQueryValueExW(*key, wname.c_str(), nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size);
  // A value larger than four bytes fails with ERROR_MORE_DATA before its type can be judged, so
  // both cases meet here. The text "ab" takes 6 bytes with its terminator and arrives that way;
  // "a" takes exactly 4, succeeds, and is caught by its type.
  if (status == ERROR_MORE_DATA || (status == ERROR_SUCCESS && type != REG_DWORD)) {
    return Fail(Errorf("registry value {:?} of key {} holds {}, not a number", name, impl_->name,
                       type == REG_SZ || type == REG_EXPAND_SZ ? "text" : "other data"));
  }
  if (status != ERROR_SUCCESS) return Fail(impl_->ValueError("read", name, status));
  return static_cast<std::uint32_t>(value);
}

Result<> RegistryKey::SetString(std::string_view name, std::string_view value) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto key = impl_->Usable();
  if (!key) return Fail(key.error());
  auto wvalue = internal::StrictWide(value);
  if (!wvalue) {
    return Fail(
        Errorf("registry value {:?} of key {}: text must be UTF-8 without NUL", name, impl_->name));
  }
  auto wname = internal::StrictWide(name);
  if (!wname) return Fail(Errorf("invalid registry value name {:?}", name));
  // Stored with its terminating zero, as readers expect.
  const DWORD bytes = static_cast<DWORD>((wvalue->size() + 1) * sizeof(wchar_t));
  LSTATUS status = ::RegSetValueExW(*key, wname->c_str(), 0, REG_SZ,
                                    reinterpret_cast<const BYTE*>(wvalue->c_str()), bytes);
  if (status != ERROR_SUCCESS) return Fail(impl_->KeyError("set", status));
  return {};
}

Result<> RegistryKey::SetDword(std::string_view name, std::uint32_t value) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto key = impl_->Usable();
  if (!key) return Fail(key.error());
  auto wname = internal::StrictWide(name);
  if (!wname) return Fail(Errorf("invalid registry value name {:?}", name));
  const DWORD v = value;  // REG_DWORD is little-endian, as this machine is
  LSTATUS status = ::RegSetValueExW(*key, wname->c_str(), 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&v), sizeof v);
  if (status != ERROR_SUCCESS) return Fail(impl_->KeyError("set", status));
  return {};
}

Result<> RegistryKey::DeleteValue(std::string_view name) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto key = impl_->Usable();
  if (!key) return Fail(key.error());
  const std::wstring wname = internal::Wide(name);
  LSTATUS status = ::RegDeleteValueW(*key, wname.c_str());
  if (status != ERROR_SUCCESS) return Fail(impl_->ValueError("delete", name, status));
  return {};
}

Result<> RegistryKey::DeleteSubKey(std::string_view name) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto key = impl_->Usable();
  if (!key) return Fail(key.error());
  auto wide = CheckPath(name);
  if (!wide) return Fail(wide.error());
  // An empty path would mean this key itself, which this method does not delete.
  if (wide->empty()) return Fail(Errorf("registry key {}: no subkey named to delete", impl_->name));
  const std::string shown = Join(impl_->name, name);
  // The system refuses a key with subkeys as "access denied"; say what it is.
  HKEY sub = nullptr;
  // This look only serves a better message. If the open fails for another reason, such as missing
  // rights, or the count cannot be read, the delete below still runs and its status decides. A
  // subkey added after the count makes that delete fail, since RegDeleteKeyW refuses a key that
  // has subkeys.
  LSTATUS status = ::RegOpenKeyExW(*key, wide->c_str(), 0, KEY_QUERY_VALUE, &sub);
  if (status == ERROR_SUCCESS) {
    DWORD subkeys = 0;
    status = ::RegQueryInfoKeyW(sub, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, nullptr,
                                nullptr, nullptr, nullptr, nullptr);
    ::RegCloseKey(sub);
    if (status == ERROR_SUCCESS && subkeys > 0) {
      return Fail(Errorf("registry key {} has subkeys", shown));
    }
  } else if (IsGone(status)) {
    return Fail(KeyNotFound(shown));
  }
  status = ::RegDeleteKeyW(*key, wide->c_str());
  if (IsGone(status)) return Fail(KeyNotFound(shown));
  if (status != ERROR_SUCCESS) {
    return Fail(OsError("delete", "registry key " + shown, static_cast<NativeError>(status)));
  }
  return {};
}

Result<> RegistryKey::DeleteTree(std::string_view name) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto key = impl_->Usable();
  if (!key) return Fail(key.error());
  auto wide = CheckPath(name);
  if (!wide) return Fail(wide.error());
  const std::string shown = Join(impl_->name, name);
  // With a name, the subkey goes together with everything below it. With an empty name the null
  // pointer makes the system delete this key's subkeys and values, while the key itself stays and
  // the handle remains usable.
  LSTATUS status = ::RegDeleteTreeW(*key, wide->empty() ? nullptr : wide->c_str());
  if (IsGone(status)) return Fail(KeyNotFound(shown));
  if (status != ERROR_SUCCESS) {
    return Fail(OsError("delete", "registry key " + shown, static_cast<NativeError>(status)));
  }
  return {};
}

Result<std::vector<std::string>> RegistryKey::SubKeyNames() const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto key = impl_->Usable();
  if (!key) return Fail(key.error());
  std::vector<std::string> names;
  // One more than the longest key name, for the terminating zero.
  wchar_t buf[kMaxKeyNameLength + 1];
  for (DWORD i = 0;; ++i) {
    // Set again on each turn because the call overwrites it: going in it is the buffer's room with
    // the terminator, coming out the name's length without it. Left alone, a short name would
    // shrink the room for the next one.
    DWORD len = static_cast<DWORD>(std::size(buf));
    LSTATUS status = ::RegEnumKeyExW(*key, i, buf, &len, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return Fail(impl_->KeyError("list subkeys of", status));
    names.push_back(internal::Utf8(std::wstring_view(buf, len)));
  }
  return names;
}

// Walks the indexes from 0 until the system reports no more items, as SubKeyNames does. Any other
// failure drops the names gathered so far and returns the error, so a caller never takes a partial
// list for a full one.
Result<std::vector<std::string>> RegistryKey::ValueNames() const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  auto key = impl_->Usable();
  if (!key) return Fail(key.error());
  std::vector<std::string> names;
  // Value names may be up to 16383 characters.
  std::wstring buf(16384, L'\0');
  for (DWORD i = 0;; ++i) {
    DWORD len = static_cast<DWORD>(buf.size());
    LSTATUS status = ::RegEnumValueW(*key, i, buf.data(), &len, nullptr, nullptr, nullptr, nullptr);
    if (status == ERROR_NO_MORE_ITEMS) break;
    if (status != ERROR_SUCCESS) return Fail(impl_->KeyError("list values of", status));
    // Uses the returned length, because the buffer may still hold the tail of a longer earlier
    // name.
    names.push_back(internal::Utf8(std::wstring_view(buf.data(), len)));
  }
  return names;
}

}  // namespace orvane::platform
