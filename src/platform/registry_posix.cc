// The registry on Linux: HKEY_CURRENT_USER kept in one file per user (see
// registry_store_posix.h for where and how). A handle names its key by path and
// carries the rights it was opened with; every call reads the store afresh, so a
// change made through any handle, in any process, is seen by the next call.
#include <atomic>
#include <span>

#include "platform/registry.h"
#include "platform/registry_store_posix.h"
#include "platform/util_posix.h"

namespace orvane::platform {
namespace fs = std::filesystem;
using internal::NamesEqual;
using internal::RegistryStore;

namespace {

// Counted in bytes and for each key name, not for the whole path: 255 bytes pass and 256 are
// refused, so 128 two-byte characters are already too many.
constexpr std::size_t kMaxKeyNameLength = 255;
// Either right is enough, since Allow accepts any shared bit: the mask is 0x6, so a key opened
// with kKeySetValue alone (0x2) may delete subkeys, while kKeyRead (0x20019) shares no bit with
// it.
constexpr std::uint32_t kDeleteRights = kKeySetValue | kKeyCreateSubKey;

using KeyPath = std::vector<std::string>;

// For messages only: {"A", "B"} shows as "\A\B", and the empty path, which is the root, as "\".
std::string Display(std::span<const std::string> path) {
  std::string out;
  for (const auto& name : path) out += "\\" + name;
  return out.empty() ? "\\" : out;
}

// "A\\B\\C" -> {"A", "B", "C"}; "" -> {} (the key itself).
Result<KeyPath> SplitPath(const std::string_view whole) {
  KeyPath names;
  std::string_view path = whole;
  // The empty path has to leave here, because the loop below refuses empty names.
  if (path.empty()) return names;
  for (;;) {
    std::size_t sep = path.find('\\');
    std::string_view name = path.substr(0, sep);
    // A leading, doubled or trailing separator shows up here as an empty name: "A\" yields "A"
    // first, then "" on the second round, and the whole path is refused.
    if (name.empty() || name.size() > kMaxKeyNameLength ||
        name.find('\0') != std::string_view::npos) {
      return Fail(Errorf("invalid registry key path {:?}", whole));
    }
    names.emplace_back(name);
    if (sep == std::string_view::npos) break;
    path.remove_prefix(sep + 1);
  }
  return names;
}

KeyPath Join(const KeyPath& base, const KeyPath& rest) {
  KeyPath all = base;
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

// Registry text is stored as UTF-16 on Windows: it must be valid UTF-8 here, and a
// NUL would end it there.
bool IsValidText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && internal::IsValidUtf8(s);
}

// The pointer leads into `key` itself, so a change made through it changes that message, and it
// must not outlive the message. Null when no direct subkey matches.
store::Key* FindSubKey(store::Key& key, std::string_view name) {
  for (auto& sub : *key.mutable_subkeys()) {
    if (NamesEqual(sub.name(), name)) return &sub;
  }
  return nullptr;
}

// An empty path gives the root itself; the first name that is missing ends the walk with null.
store::Key* FindKey(store::Key& root, std::span<const std::string> path) {
  store::Key* key = &root;
  for (const auto& name : path) {
    key = FindSubKey(*key, name);
    if (key == nullptr) return nullptr;
  }
  return key;
}

store::Value* FindValue(store::Key& key, std::string_view name) {
  for (auto& v : *key.mutable_values()) {
    if (NamesEqual(v.name(), name)) return &v;
  }
  return nullptr;
}

Error KeyNotFound(std::span<const std::string> path) {
  return Errorf(ErrorKind::kNotFound, "registry key {} not found", Display(path));
}

// Finds the key at `path`, creating what is missing; sets `created` when it did.
store::Key& CreateKey(store::Key& root, std::span<const std::string> path, bool& created) {
  store::Key* key = &root;
  for (const auto& name : path) {
    // An existing key is matched without regard to case and keeps its spelling: with "Software"
    // present, the path "SOFTWARE\X" adds only X, below "Software".
    store::Key* sub = FindSubKey(*key, name);
    if (sub == nullptr) {
      sub = key->add_subkeys();
      sub->set_name(name);
      // Set to true but never to false, so the caller must start it at false.
      created = true;
    }
    key = sub;
  }
  return *key;
}

}  // namespace

// What a handle holds: the path from the root rather than a pointer into the data, so it stays
// usable while the store changes underneath. Path and rights stay as constructed; only `closed`
// changes later.
struct RegistryKey::Impl {
  RegistryStore store;
  KeyPath path;
  std::uint32_t access = 0;
  // Atomic because Close may run on one thread while another is checking it. A call that has
  // already passed the check runs to its end.
  std::atomic<bool> closed = false;

  Impl(RegistryStore s, KeyPath p, std::uint32_t a)
      : store(std::move(s)), path(std::move(p)), access(a) {}

  [[nodiscard]] std::string Name() const { return Display(path); }

  // `rights`: any one of them allows the operation.
  [[nodiscard]] Result<> Allow(std::uint32_t rights, std::string_view what) const {
    // Checked before the rights, so a closed handle is reported as closed and not as lacking
    // permission.
    if (auto ok = Usable(); !ok) return ok;
    if ((access & rights) == 0) {
      return Fail(Errorf(ErrorKind::kPermission, "registry key {}: not opened with the right to {}",
                         Name(), what));
    }
    return {};
  }

  [[nodiscard]] Result<> Usable() const {
    if (closed.load()) return Fail(Errorf("registry key {}: the handle is closed", Name()));
    return {};
  }

  // Reads the store and hands `f` this key; kNotFound when it is gone.
  template <class F>
  auto Read(F&& f) const -> decltype(f(std::declval<store::Key&>())) {
    // The snapshot lives only for this call: `f` must return copies, not pointers into the key,
    // and anything it changed in the key would be lost.
    auto snapshot = store.Read();
    if (!snapshot) return Fail(snapshot.error());
    store::Key* key = FindKey(*snapshot->mutable_root(), path);
    if (key == nullptr) return Fail(KeyNotFound(path));
    return f(*key);
  }

  // Locked change of this key; kNotFound when it is gone.
  template <class F>
  Result<> Change(F&& f) const {
    // The key is looked up inside the update, so the path is resolved in the same data that `f`
    // then changes. The bool from `f` tells whether it changed anything.
    return store.Update([&](store::Store& s) -> Result<bool> {
      store::Key* key = FindKey(*s.mutable_root(), path);
      if (key == nullptr) return Fail(KeyNotFound(path));
      return f(*key);
    });
  }

  // `get` returns an empty optional when the value holds the other type. That gives an error other
  // than kNotFound, so a caller can tell a value of the wrong type from an absent one.
  template <class T, class Get>
  Result<T> GetValue(std::string_view name, std::string_view type, Get get) const {
    if (auto ok = Allow(kKeyQueryValue, "query values"); !ok) return Fail(ok.error());
    return Read([&](store::Key& key) -> Result<T> {
      const store::Value* v = FindValue(key, name);
      if (v == nullptr) {
        return Fail(
            Errorf(ErrorKind::kNotFound, "registry value {:?} of key {} not found", name, Name()));
      }
      if (auto value = get(*v)) return *value;
      return Fail(Errorf("registry value {:?} of key {} holds {}, not {}", name, Name(),
                         v->has_text() ? "text" : "a number", type));
    });
  }

  Result<> SetValue(std::string_view name, const store::Value& value) const {
    if (auto ok = Allow(kKeySetValue, "set values"); !ok) return ok;
    if (!IsValidText(name)) {
      return Fail(Errorf("invalid registry value name {:?}", name));
    }
    return Change([&](store::Key& key) -> Result<bool> {
      // A value that exists under another casing is reused and keeps its name: setting "path"
      // where "PATH" exists changes the data of "PATH".
      store::Value* v = FindValue(key, name);
      if (v == nullptr) {
        v = key.add_values();
        v->set_name(std::string(name));
      } else if (v->data_case() == value.data_case() &&
                 (v->has_text() ? v->text() == value.text() : v->dword() == value.dword())) {
        // Same type and same data, so nothing changes: writing 5 over 5 ends here, but writing 5
        // over the text "5" goes on, since the types are compared first.
        return false;
      }
      // Text and number are alternatives of one protobuf oneof: setting either clears the other,
      // so a value that changes type keeps none of its old data.
      if (value.has_text()) {
        v->set_text(value.text());
      } else {
        v->set_dword(value.dword());
      }
      return true;
    });
  }
};

RegistryKey::RegistryKey(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RegistryKey::RegistryKey(RegistryKey&&) noexcept = default;
RegistryKey& RegistryKey::operator=(RegistryKey&&) noexcept = default;
// The special members are defaulted here, below Impl, because destroying a unique_ptr needs the
// complete type. A moved-from key has a null `impl_`, which is why the public operations test it
// first.
RegistryKey::~RegistryKey() = default;

void RegistryKey::Close() {
  // Marks the handle instead of freeing Impl, so a call under way on another thread still has
  // valid state.
  if (impl_) impl_->closed.store(true);
}

Result<RegistryKey> RegistryKey::OpenCurrentUser(std::string_view path, std::uint32_t access) {
  auto store = RegistryStore::ForCurrentUser();
  if (!store) return Fail(store.error());
  auto names = SplitPath(path);
  if (!names) return Fail(names.error());
  auto impl = std::make_unique<Impl>(std::move(*store), std::move(*names), access);
  // The empty callback only tests existence: Read fails with kNotFound when the path leads
  // nowhere. The empty path finds the root.
  if (auto found = impl->Read([](store::Key&) -> Result<> { return {}; }); !found) {
    return Fail(found.error());
  }
  return RegistryKey(std::move(impl));
}

Result<RegistryKey> RegistryKey::CreateCurrentUser(std::string_view path, std::uint32_t access) {
  auto store = RegistryStore::ForCurrentUser();
  if (!store) return Fail(store.error());
  auto names = SplitPath(path);
  if (!names) return Fail(names.error());
  // All missing keys of the path are added in one update, so no reader sees just some of them.
  // `store` and `names` are moved from only after it has succeeded.
  auto made = store->Update([&](store::Store& s) -> Result<bool> {
    bool created = false;
    CreateKey(*s.mutable_root(), *names, created);
    return created;
  });
  if (!made) return Fail(made.error());
  return RegistryKey(std::make_unique<Impl>(std::move(*store), std::move(*names), access));
}

Result<RegistryKey> RegistryKey::OpenSubKey(std::string_view path, std::uint32_t access) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  // Only closed handles are refused, because opening a subkey needs no right on the parent. The
  // new handle gets the rights asked for here, whatever this one has.
  if (auto ok = impl_->Usable(); !ok) return Fail(ok.error());
  auto names = SplitPath(path);
  if (!names) return Fail(names.error());
  // The path is joined from the root: {"A"} and "B\C" give {"A", "B", "C"}. The new handle has its
  // own `closed` flag, so closing this one later does not close it.
  auto impl = std::make_unique<Impl>(impl_->store, Join(impl_->path, *names), access);
  if (auto found = impl->Read([](store::Key&) -> Result<> { return {}; }); !found) {
    return Fail(found.error());
  }
  return RegistryKey(std::move(impl));
}

Result<RegistryKey> RegistryKey::CreateSubKey(std::string_view path, std::uint32_t access) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  if (auto ok = impl_->Allow(kKeyCreateSubKey, "create subkeys"); !ok) return Fail(ok.error());
  auto names = SplitPath(path);
  if (!names) return Fail(names.error());
  // Change finds this key first, so if it was deleted meanwhile the call fails with kNotFound and
  // does not bring it back. CreateCurrentUser, in contrast, creates every missing level.
  auto made = impl_->Change([&](store::Key& key) -> Result<bool> {
    bool created = false;
    CreateKey(key, *names, created);
    return created;
  });
  if (!made) return Fail(made.error());
  return RegistryKey(std::make_unique<Impl>(impl_->store, Join(impl_->path, *names), access));
}

Result<std::string> RegistryKey::GetString(std::string_view name) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  return impl_->GetValue<std::string>(name, "text", [](const store::Value& v) {
    // Presence is tested rather than content, so an empty text is returned as a value and not
    // taken for a wrong type.
    return v.has_text() ? std::optional<std::string>(v.text()) : std::nullopt;
  });
}

Result<std::uint32_t> RegistryKey::GetDword(std::string_view name) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  return impl_->GetValue<std::uint32_t>(name, "a number", [](const store::Value& v) {
    return v.has_dword() ? std::optional<std::uint32_t>(v.dword()) : std::nullopt;
  });
}

Result<> RegistryKey::SetString(std::string_view name, std::string_view value) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  // The text is checked before SetValue looks at name and rights, so bad text is reported first
  // even on a key that may not be written.
  if (!IsValidText(value)) {
    return Fail(Errorf("registry value {:?} of key {}: text must be UTF-8 without NUL", name,
                       impl_->Name()));
  }
  store::Value v;
  v.set_text(std::string(value));
  return impl_->SetValue(name, v);
}

Result<> RegistryKey::SetDword(std::string_view name, std::uint32_t value) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  store::Value v;
  v.set_dword(value);
  return impl_->SetValue(name, v);
}

Result<> RegistryKey::DeleteValue(std::string_view name) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  if (auto ok = impl_->Allow(kKeySetValue, "set values"); !ok) return ok;
  return impl_->Change([&](store::Key& key) -> Result<bool> {
    auto* values = key.mutable_values();
    // Searches by index instead of through FindValue, because erasing needs the position.
    // Returning right after the erase matters: the later elements have moved.
    for (int i = 0; i < values->size(); ++i) {
      if (NamesEqual(values->Get(i).name(), name)) {
        values->erase(values->begin() + i);
        return true;
      }
    }
    return Fail(Errorf(ErrorKind::kNotFound, "registry value {:?} of key {} not found", name,
                       impl_->Name()));
  });
}

namespace {

// Removes the subkey at `path` below `key`; `check` may refuse it.
template <class Check>
Result<bool> RemoveSubKey(store::Key& key, const KeyPath& key_path, const KeyPath& path,
                          Check check) {
  // Everything but the last name. `path` must not be empty, or the size would wrap around; both
  // callers deal with the empty path before they get here.
  std::span<const std::string> parent_path(path.data(), path.size() - 1);
  store::Key* parent = FindKey(key, parent_path);
  KeyPath full = Join(key_path, path);
  // A missing parent is reported under the full path of the key to delete, just as a missing last
  // name is.
  if (parent == nullptr) return Fail(KeyNotFound(full));
  auto* subs = parent->mutable_subkeys();
  for (int i = 0; i < subs->size(); ++i) {
    if (NamesEqual(subs->Get(i).name(), path.back())) {
      // Runs before anything is erased, so a refusal leaves the tree as it was.
      if (auto ok = check(subs->Get(i), full); !ok) return Fail(ok.error());
      // Subkeys and values are nested inside the key's own message, so this one erase removes
      // everything below it too.
      subs->erase(subs->begin() + i);
      return true;
    }
  }
  return Fail(KeyNotFound(full));
}

}  // namespace

Result<> RegistryKey::DeleteSubKey(std::string_view name) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  if (auto ok = impl_->Allow(kDeleteRights, "delete subkeys"); !ok) return ok;
  auto names = SplitPath(name);
  if (!names) return Fail(names.error());
  // The empty path means this key itself, which a handle cannot delete here; RemoveSubKey also
  // relies on at least one name.
  if (names->empty())
    return Fail(Errorf("registry key {}: no subkey named to delete", impl_->Name()));
  return impl_->Change([&](store::Key& key) -> Result<bool> {
    return RemoveSubKey(key, impl_->path, *names,
                        [](const store::Key& sub, const KeyPath& full) -> Result<> {
                          // Only subkeys stand in the way: a key that still has values is deleted
                          // along with them.
                          if (sub.subkeys_size() == 0) return {};
                          return Fail(Errorf("registry key {} has subkeys", Display(full)));
                        });
  });
}

Result<> RegistryKey::DeleteTree(std::string_view name) const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  if (auto ok = impl_->Allow(kDeleteRights, "delete subkeys"); !ok) return ok;
  auto names = SplitPath(name);
  if (!names) return Fail(names.error());
  return impl_->Change([&](store::Key& key) -> Result<bool> {
    if (names->empty()) {
      // Taken before clearing, since afterwards both sizes are 0. The key itself stays, and
      // emptying an already empty key counts as no change.
      bool had_content = key.values_size() > 0 || key.subkeys_size() > 0;
      key.clear_values();
      key.clear_subkeys();
      return had_content;
    }
    return RemoveSubKey(key, impl_->path, *names,
                        [](const store::Key&, const KeyPath&) -> Result<> { return {}; });
  });
}

Result<std::vector<std::string>> RegistryKey::SubKeyNames() const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  if (auto ok = impl_->Allow(kKeyEnumerateSubKeys, "enumerate subkeys"); !ok) {
    return Fail(ok.error());
  }
  return impl_->Read([](store::Key& key) -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    // Direct subkeys only, copied because the snapshot ends with Read. New keys are appended and
    // erasing keeps the rest in place, which gives creation order.
    for (const auto& sub : key.subkeys()) names.push_back(sub.name());
    return names;
  });
}

Result<std::vector<std::string>> RegistryKey::ValueNames() const {
  if (!impl_) return Fail(Errorf("registry key: the handle is closed"));
  // Listing value names takes the right to query values, not the one to enumerate subkeys.
  if (auto ok = impl_->Allow(kKeyQueryValue, "query values"); !ok) return Fail(ok.error());
  return impl_->Read([](store::Key& key) -> Result<std::vector<std::string>> {
    std::vector<std::string> names;
    for (const auto& v : key.values()) names.push_back(v.name());
    return names;
  });
}

}  // namespace orvane::platform
