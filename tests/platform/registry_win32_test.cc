/*
 * Runs RegistryKey against the real registry of the current user and checks the results, both
 * through the class itself and, for stored bytes, through raw Win32 calls. The fixture gives each
 * test a key named after it below Software\OrvaneTests, cleared before the body and removed after
 * it, and base_ carries that path into the bodies. Several tests write through one handle and read
 * or delete through another, so the outcome depends on the registry and not on state inside one
 * object. Failures are matched by ErrorKind or by a part of the message.
 */
#include <windows.h>

#include "platform/registry.h"
#include "platform/win32_test_util.h"

namespace orvane::platform {
namespace {

// Every test works below a key of its own, removed at the end.
class Win32Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is relative to HKEY_CURRENT_USER and ends in the bare test name, as in
    // Software\OrvaneTests\KeysAreMadeListedAndDeleted. Two tests of the same name, or two runs at
    // the same time, would share a key and disturb each other.
    base_ = "Software\\OrvaneTests\\" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Create rather than open, because the shared parent does not exist on a first run. The delete
    // that follows clears what an interrupted run left behind; its result is dropped since the key
    // is normally missing.
    auto root = RegistryKey::CreateCurrentUser("Software\\OrvaneTests", kKeyAllAccess);
    ASSERT_OK(root);
    (void)root->DeleteTree(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    // Opening instead of creating keeps the cleanup from making the parent anew. Only the test's
    // own tree goes; Software\OrvaneTests itself stays. GoogleTest calls this after a fatal
    // failure in the body too.
    if (auto root = RegistryKey::OpenCurrentUser("Software\\OrvaneTests", kKeyAllAccess)) {
      (void)root->DeleteTree(::testing::UnitTest::GetInstance()->current_test_info()->name());
    }
  }

  // The raw value as the system stores it.
  struct Raw {
    DWORD type = 0;
    std::vector<BYTE> data;
  };
  // Goes to the system directly, so an encoding mistake made alike in SetString and GetString
  // would still show. Gives nullopt when the key cannot be opened or the value cannot be read.
  std::optional<Raw> ReadRaw(const std::string& key, const wchar_t* name) {
    // Each byte becomes one wide character, which is right for ASCII only. The paths passed in are
    // built from ASCII literals and test names; a UTF-8 path would need a real conversion.
    std::wstring path(key.begin(), key.end());
    HKEY k = nullptr;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    Raw raw;
    DWORD size = 0;
    // With no buffer, this call yields just the type and the size in bytes. The second call takes
    // that size as the capacity and fails if the value has grown in between, which ends as
    // nullopt.
    LSTATUS s = ::RegQueryValueExW(k, name, nullptr, &raw.type, nullptr, &size);
    raw.data.resize(size);
    if (s == ERROR_SUCCESS) {
      s = ::RegQueryValueExW(k, name, nullptr, &raw.type, raw.data.data(), &size);
    }
    ::RegCloseKey(k);
    if (s != ERROR_SUCCESS) return std::nullopt;
    return raw;
  }

  std::string base_;
};

TEST_F(Win32Registry, RoundTripOfEveryValueKind) {
  auto key = RegistryKey::CreateCurrentUser(base_ + "\\Uninstall\\App", kKeyAllAccess);
  ASSERT_OK(key);
  // Covers UTF-8 sequences of two, three and four bytes. The last one, U+1F600, lies outside the
  // 16-bit range and needs a surrogate pair in UTF-16.
  const std::string unicode = "Orvane \xE2\x80\x94 gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80";
  struct Text {
    const char* name;
    std::string value;
  };
  const Text texts[] = {{"DisplayName", "Orvane"},
                        {"InstallLocation", "C:\\Users\\u\\AppData\\Local\\Programs\\Orvane"},
                        {"UninstallString", "\"C:\\a b\\orvane-updater.exe\" uninstall"},
                        {"Empty", ""},
                        {"Unicode", unicode}};
  for (const Text& t : texts) ASSERT_OK(key->SetString(t.name, t.value));
  // 0xFFFFFFFF checks that the full unsigned range survives.
  const std::pair<const char*, std::uint32_t> numbers[] = {
      {"EstimatedSize", 9}, {"NoModify", 1}, {"Language", 1033}, {"Max", 0xFFFFFFFFU}};
  for (auto [name, value] : numbers) ASSERT_OK(key->SetDword(name, value));

  // Read back through a second handle, names in any letter case.
  auto again = RegistryKey::OpenCurrentUser(base_ + "\\uninstall\\APP", kKeyRead);
  ASSERT_OK(again);
  for (const Text& t : texts) {
    auto v = again->GetString(t.name);
    ASSERT_OK(v);
    EXPECT_EQ(*v, t.value) << t.name;
  }
  EXPECT_EQ(testing::ValueOf(again->GetString("displayname")), "Orvane");
  for (auto [name, value] : numbers) {
    auto v = again->GetDword(name);
    ASSERT_OK(v);
    EXPECT_EQ(*v, value) << name;
  }

  // Stored as the system's own kinds: UTF-16 text with its terminating zero, and
  // 4-byte little-endian numbers.
  auto raw = ReadRaw(base_ + "\\Uninstall\\App", L"DisplayName");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->type, static_cast<DWORD>(REG_SZ));
  const wchar_t expected[] = L"Orvane";
  // The array includes its terminator: 7 wide characters of 2 bytes give 14 bytes. A value stored
  // without the zero would have 12.
  ASSERT_EQ(raw->data.size(), sizeof expected);
  EXPECT_EQ(std::memcmp(raw->data.data(), expected, sizeof expected), 0);
  auto raw_number = ReadRaw(base_ + "\\Uninstall\\App", L"Language");
  ASSERT_TRUE(raw_number);
  EXPECT_EQ(raw_number->type, static_cast<DWORD>(REG_DWORD));
  // 1033 is 0x0409, so the low byte 0x09 comes first.
  EXPECT_EQ(raw_number->data, (std::vector<BYTE>{0x09, 0x04, 0, 0}));

  auto names = again->ValueNames();
  ASSERT_OK(names);
  // Five texts and four numbers make 9. This has to run before "Empty" is deleted below.
  EXPECT_EQ(names->size(), std::size(texts) + std::size(numbers));

  // A value of the other kind is an error, not a conversion.
  auto wrong = again->GetDword("DisplayName");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().Message().find("holds text, not a number"), std::string::npos)
      << wrong.error().Message();
  auto wrong_text = again->GetString("Language");
  ASSERT_FALSE(wrong_text);
  EXPECT_NE(wrong_text.error().Message().find("holds a number, not text"), std::string::npos)
      << wrong_text.error().Message();

  // Replacing a value changes its kind.
  ASSERT_OK(key->SetDword("DisplayName", 7));
  // The reading handle was opened before the change, yet it must see the new kind and value.
  EXPECT_EQ(testing::ValueOf(again->GetDword("DisplayName")), 7U);

  ASSERT_OK(key->DeleteValue("Empty"));
  auto gone = again->GetString("Empty");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound)) << gone.error().Message();
  // Deleting a value that is already gone is reported as an error, not treated as success.
  auto twice = key->DeleteValue("Empty");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrorKind::kNotFound));
}

TEST_F(Win32Registry, KeysAreMadeListedAndDeleted) {
  auto root = RegistryKey::CreateCurrentUser(base_, kKeyAllAccess);
  ASSERT_OK(root);
  ASSERT_OK(root->CreateSubKey("A\\Inner", kKeyWrite));
  ASSERT_OK(root->CreateSubKey("B", kKeyWrite));
  auto subs = root->SubKeyNames();
  ASSERT_OK(subs);
  // Only direct children are listed, so "Inner" is absent. The comparison also fixes the order of
  // the names.
  EXPECT_EQ(*subs, (std::vector<std::string>{"A", "B"}));

  // A key with subkeys is not deleted alone.
  auto refused = root->DeleteSubKey("A");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("has subkeys"), std::string::npos)
      << refused.error().Message();
  // "B" has no children, so the plain delete suffices; "A" still holds "Inner" and needs
  // DeleteTree.
  ASSERT_OK(root->DeleteSubKey("B"));
  ASSERT_OK(root->DeleteTree("A"));
  EXPECT_TRUE(testing::ValueOf(root->SubKeyNames()).empty());
  auto missing = root->DeleteSubKey("B");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound)) << missing.error().Message();

  auto absent = RegistryKey::OpenCurrentUser(base_ + "\\Nothing\\Here", kKeyRead);
  ASSERT_FALSE(absent);
  EXPECT_TRUE(absent.error().Is(ErrorKind::kNotFound)) << absent.error().Message();

  // An empty name empties the key itself.
  ASSERT_OK(root->SetString("v", "x"));
  ASSERT_OK(root->CreateSubKey("C", kKeyRead));
  ASSERT_OK(root->DeleteTree(""));
  // Both lists are read through the same handle, which shows that the key itself survives and only
  // its content is removed.
  EXPECT_TRUE(testing::ValueOf(root->SubKeyNames()).empty());
  EXPECT_TRUE(testing::ValueOf(root->ValueNames()).empty());
}

TEST_F(Win32Registry, KeysDeletedElsewhereAreNotFound) {
  // This handle stays open while the parent deletes the key. Windows then answers with a "marked
  // for deletion" error that differs from its plain "not found", and reading, writing and listing
  // must all report it as kNotFound.
  auto key = RegistryKey::CreateCurrentUser(base_ + "\\Gone", kKeyAllAccess);
  ASSERT_OK(key);
  ASSERT_OK(key->SetString("v", "x"));
  auto parent = RegistryKey::OpenCurrentUser(base_, kKeyAllAccess);
  ASSERT_OK(parent);
  ASSERT_OK(parent->DeleteTree("Gone"));
  auto read = key->GetString("v");
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().Is(ErrorKind::kNotFound)) << read.error().Message();
  auto written = key->SetString("v", "y");
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().Is(ErrorKind::kNotFound)) << written.error().Message();
  auto listed = key->ValueNames();
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(ErrorKind::kNotFound)) << listed.error().Message();
}

TEST_F(Win32Registry, RefusesBadPathsTextAndClosedHandles) {
  // Each path has an empty component. "\Leading" is joined to base_ with another separator, which
  // gives two in a row.
  for (std::string_view path : {"\\Leading", "Trailing\\", "Two\\\\Seps"}) {
    auto r = RegistryKey::CreateCurrentUser(base_ + "\\" + std::string(path), kKeyWrite);
    EXPECT_FALSE(r) << path;
  }
  auto key = RegistryKey::CreateCurrentUser(base_, kKeyAllAccess);
  ASSERT_OK(key);
  // The explicit length 3 keeps the zero byte; from the bare literal the string would end after
  // "a".
  EXPECT_FALSE(key->SetString("bad", std::string("a\0b", 3)));
  EXPECT_FALSE(key->SetString("bad", "\xFF\xFE"));
  // Neither refused write may leave a shortened or repaired value behind.
  EXPECT_FALSE(key->GetString("bad"));

  // The system checks the rights a key was opened with.
  auto read_only = RegistryKey::OpenCurrentUser(base_, kKeyRead);
  ASSERT_OK(read_only);
  auto denied = read_only->SetString("v", "x");
  ASSERT_FALSE(denied);
  EXPECT_TRUE(denied.error().Is(ErrorKind::kPermission)) << denied.error().Message();

  // Closing twice must be harmless, and later use must return an error that mentions the closed
  // key.
  key->Close();
  key->Close();
  auto closed = key->SetDword("v", 1);
  ASSERT_FALSE(closed);
  EXPECT_NE(closed.error().Message().find("closed"), std::string::npos);
}

}  // namespace
}  // namespace orvane::platform
