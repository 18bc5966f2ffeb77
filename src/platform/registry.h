// The per-user registry (HKEY_CURRENT_USER): keys with subkeys and named values
// (text and 32-bit numbers). Key and value names compare without regard to ASCII case
// and keep the case they were created with. Paths use "\\" between key names.
//
// Each change is written to the store atomically: a reader, in this process or
// another, sees the store before or after a change, never half of it. A damaged
// store is reported as an error, never taken for an empty one.
//
// A RegistryKey is a handle like HKEY: opening does not lock anything, the key may be
// deleted by someone else while a handle is open (operations then fail with
// kNotFound). Handles may be used from any thread.
//
// Paths: "" is the key itself; a path never starts or ends with "\\" and has no
// empty key names. Text values are UTF-8 (UTF-16 on Windows) without NUL characters;
// other text is refused.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace orvane::platform {

// Access rights as the Windows API numbers them; the Linux backend checks that an
// operation is allowed by the rights the key was opened with: reading values and
// listing value names need kKeyQueryValue, listing subkeys kKeyEnumerateSubKeys,
// setting and deleting values kKeySetValue, creating subkeys kKeyCreateSubKey, and
// deleting subkeys either write right (Windows checks the subkey's own DELETE right).
// Opening a subkey needs no right on its parent. A refusal is kPermission.
enum RegistryAccess : std::uint32_t {
  kKeyQueryValue = 0x0001,
  kKeySetValue = 0x0002,
  kKeyCreateSubKey = 0x0004,
  kKeyEnumerateSubKeys = 0x0008,
  kKeyRead = 0x20019,
  kKeyWrite = 0x20006,
  kKeyAllAccess = 0xF003F,
};

class RegistryKey {
 public:
  RegistryKey(RegistryKey&&) noexcept;
  RegistryKey& operator=(RegistryKey&&) noexcept;
  ~RegistryKey();  // closes the handle

  // Opens an existing key of HKEY_CURRENT_USER; kNotFound when it does not exist.
  [[nodiscard]] static Result<RegistryKey> OpenCurrentUser(std::string_view path,
                                                           std::uint32_t access);
  // Opens a key of HKEY_CURRENT_USER, creating it and its missing parents.
  [[nodiscard]] static Result<RegistryKey> CreateCurrentUser(std::string_view path,
                                                             std::uint32_t access);

  [[nodiscard]] Result<RegistryKey> OpenSubKey(std::string_view path, std::uint32_t access) const;
  [[nodiscard]] Result<RegistryKey> CreateSubKey(std::string_view path, std::uint32_t access) const;

  // kNotFound when the value is absent; an error when it has another type.
  [[nodiscard]] Result<std::string> GetString(std::string_view name) const;
  [[nodiscard]] Result<std::uint32_t> GetDword(std::string_view name) const;
  [[nodiscard]] Result<> SetString(std::string_view name, std::string_view value) const;
  [[nodiscard]] Result<> SetDword(std::string_view name, std::uint32_t value) const;
  [[nodiscard]] Result<> DeleteValue(std::string_view name) const;

  // Deletes a subkey that has no subkeys of its own (as RegDeleteKey does).
  [[nodiscard]] Result<> DeleteSubKey(std::string_view name) const;
  // Deletes a subkey with everything below it. An empty name empties this key itself
  // of values and subkeys, as RegDeleteTree does without a subkey.
  [[nodiscard]] Result<> DeleteTree(std::string_view name) const;

  // Names in the system's order (Windows: alphabetical; the Linux store: creation
  // order). Callers that need an order sort.
  [[nodiscard]] Result<std::vector<std::string>> SubKeyNames() const;
  [[nodiscard]] Result<std::vector<std::string>> ValueNames() const;

  // Closes now; later operations fail. Closing twice is harmless.
  void Close();

 private:
  struct Impl;
  explicit RegistryKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvane::platform
