/*
 * Exercises a registry kept in a JSON file: typed values, names matched without regard to letter
 * case, rights bound to each handle, and errors for damaged or unwritable storage. The fixture
 * points XDG_CONFIG_HOME at a fresh folder before each test and puts the old setting back
 * afterwards, so every test starts with no store. Changes made through one handle, or by a
 * command-line tool running as another process, have to show in the next read through a handle
 * that was already open. Most failures are checked by error kind, by message text or by both.
 */
#include "platform/registry.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace orvane::platform {
namespace {
namespace fs = std::filesystem;
using ::orvane::testing::ReadFile;
using ::orvane::testing::RunProcess;
using ::orvane::testing::TempDir;
using ::orvane::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Key paths are relative to the current user's root and have no backslash at either end, since
// such paths are refused.
constexpr const char* kUninstall = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// Gives each test a registry of its own through XDG_CONFIG_HOME.
class RegistryTest : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so two of these tests cannot run at once in one
  // process. tmp_ is already constructed when the body runs, which config() depends on.
  RegistryTest() {
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
    ::setenv("XDG_CONFIG_HOME", config().c_str(), 1);
  }
  // Runs before tmp_ is destroyed, so the variable stops naming the folder before the folder goes
  // away.
  ~RegistryTest() override {
    if (saved_)
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }

  // The folder is deliberately not created here: the first write has to make it, and the mode
  // check on it in the persistence test depends on that.
  fs::path config() const { return tmp_ / "config"; }
  fs::path store_file() const { return config() / "orvane-updater/registry.json"; }

  // Runs the registry tool with this test's registry.
  ::orvane::testing::ProcessResult Tool(std::vector<std::string> args,
                                        std::optional<unsigned> uid = std::nullopt) const {
    // RunProcess takes the program as the first element, ahead of its arguments.
    args.insert(args.begin(), PLATFORM_REGISTRY_TOOL);
    ::orvane::testing::ProcessOptions options;
    // Set explicitly so that the tool opens the same store as the code in this process.
    options.env["XDG_CONFIG_HOME"] = config().string();
    options.uid = uid;
    return RunProcess(args, options);
  }

  TempDir tmp_;

 private:
  // Empty when the variable was not set at all, which differs from being set to an empty text.
  std::optional<std::string> saved_;
};

TEST_F(RegistryTest, ValuesRoundTripWithTheirTypesAndNamesIgnoreCase) {
  std::string path = std::string(kUninstall) + "\\8AACC17E-DAC0-43FA-B003-276369E0CCCE";
  // None of the keys on this path exist yet, so one call has to create the whole chain.
  auto key = RegistryKey::CreateCurrentUser(path, kKeyAllAccess);
  ASSERT_OK(key);
  ASSERT_OK(key->SetString("DisplayName", "Orvane"));
  ASSERT_OK(key->SetString("InstallLocation", "/home/ann/.local/share/Tarnwick/Orvane"));
  // Quotes, backslashes, a newline and a tab all need escaping in JSON, so this text tests both
  // writing and reading.
  ASSERT_OK(key->SetString("Quoted", "\"/opt/my app/orvane-updater\" uninstall\n\ttab \\ done"));
  ASSERT_OK(key->SetString("Unicode", "Ørväne ✓ 日本"));
  ASSERT_OK(key->SetString("Empty", ""));
  // The empty name is a value in its own right, separate from the one called "Empty".
  ASSERT_OK(key->SetString("", "default value"));
  ASSERT_OK(key->SetDword("Language", 1033));
  ASSERT_OK(key->SetDword("Zero", 0));
  // The largest 32-bit number, which would not survive a detour through a signed int.
  ASSERT_OK(key->SetDword("Max", 0xFFFFFFFFu));

  // A second handle, through a path spelt in other letter case.
  std::string lower = path;
  // std::tolower is undefined for negative arguments other than EOF, hence the cast to unsigned
  // char first.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  auto read = RegistryKey::OpenCurrentUser(lower, kKeyRead);
  ASSERT_OK(read);
  // Here and below the fallbacks "?" and 7 differ from everything stored, so a failed read cannot
  // pass for a correct one.
  EXPECT_EQ(read->GetString("displayname").value_or("?"), "Orvane");
  EXPECT_EQ(read->GetString("INSTALLLOCATION").value_or("?"),
            "/home/ann/.local/share/Tarnwick/Orvane");
  EXPECT_EQ(read->GetString("Quoted").value_or("?"),
            "\"/opt/my app/orvane-updater\" uninstall\n\ttab \\ done");
  EXPECT_EQ(read->GetString("unicode").value_or("?"), "Ørväne ✓ 日本");
  EXPECT_EQ(read->GetString("Empty").value_or("?"), "");
  EXPECT_EQ(read->GetString("").value_or("?"), "default value");
  EXPECT_EQ(read->GetDword("language").value_or(7), 1033u);
  EXPECT_EQ(read->GetDword("Zero").value_or(7), 0u);
  EXPECT_EQ(read->GetDword("MAX").value_or(7), 0xFFFFFFFFu);

  // Setting through another spelling changes the value, not its name.
  ASSERT_OK(key->SetString("DISPLAYNAME", "Orvane 2"));
  // This handle was opened before the change and still sees it, so a handle may not keep a copy of
  // the values from when it was opened.
  EXPECT_EQ(read->GetString("DisplayName").value_or("?"), "Orvane 2");
  auto names = read->ValueNames();
  ASSERT_OK(names);
  // Names come in the order they were first set. The second write to DisplayName neither moved it
  // nor added a tenth entry.
  EXPECT_THAT(*names, ElementsAre("DisplayName", "InstallLocation", "Quoted", "Unicode", "Empty",
                                  "", "Language", "Zero", "Max"));

  // Keys are not doubled by another spelling either, and keep their first case.
  ASSERT_OK(RegistryKey::CreateCurrentUser("SOFTWARE\\microsoft\\Other", kKeyRead));
  auto ms = RegistryKey::OpenCurrentUser("software\\MICROSOFT", kKeyRead);
  ASSERT_OK(ms);
  auto subkeys = ms->SubKeyNames();
  ASSERT_OK(subkeys);
  // "Windows" dates from the uninstall path. The second create matched the existing Software and
  // Microsoft keys despite its spelling and added only "Other".
  EXPECT_THAT(*subkeys, ElementsAre("Windows", "Other"));
  // An empty path opens the root itself.
  auto root = RegistryKey::OpenCurrentUser("", kKeyRead);
  ASSERT_OK(root);
  EXPECT_THAT(root->SubKeyNames().value_or(std::vector<std::string>{"?"}), ElementsAre("Software"));
}

TEST_F(RegistryTest, ATypeIsKeptUntilTheValueIsReplaced) {
  auto key = RegistryKey::CreateCurrentUser("Software\\Types", kKeyAllAccess);
  ASSERT_OK(key);
  // This text would parse as a number, so the refusal below shows that the stored type decides and
  // not the content.
  ASSERT_OK(key->SetString("Text", "1033"));
  ASSERT_OK(key->SetDword("Number", 1033));

  auto as_number = key->GetDword("Text");
  ASSERT_FALSE(as_number.has_value());
  // A wrong type must not look like a missing value, or a caller could take the value for absent.
  EXPECT_FALSE(as_number.error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(as_number.error().Message(), HasSubstr("holds text, not a number"));
  auto as_text = key->GetString("Number");
  ASSERT_FALSE(as_text.has_value());
  EXPECT_FALSE(as_text.error().Is(ErrorKind::kNotFound));
  EXPECT_THAT(as_text.error().Message(), HasSubstr("holds a number, not text"));

  // Writing with the other setter replaces the type along with the data, so the text can no longer
  // be read.
  ASSERT_OK(key->SetDword("Text", 5));
  EXPECT_EQ(key->GetDword("Text").value_or(0), 5u);
  EXPECT_FALSE(key->GetString("Text").has_value());
}

TEST_F(RegistryTest, TextThatWindowsCouldNotHoldIsRefused) {
  auto key = RegistryKey::CreateCurrentUser("Software\\Text", kKeyAllAccess);
  ASSERT_OK(key);
  // In turn: an embedded NUL; bytes that never occur in UTF-8; the first byte of a two-byte
  // character without its second; and the surrogate U+D800, which UTF-8 may not encode. Each is
  // tried both as data and as a name.
  for (std::string bad : {std::string("a\0b", 3), std::string("\xff\xfe"), std::string("\xc3"),
                          std::string("\xed\xa0\x80")}) {
    EXPECT_FALSE(key->SetString("v", bad).has_value());
    EXPECT_FALSE(key->SetString(bad, "v").has_value());
  }
  // The fallback list is not empty, so a failed listing would fail this check too.
  EXPECT_TRUE(key->ValueNames().value_or(std::vector<std::string>{"?"}).empty());
  // An empty part is refused at the start, at the end and in the middle.
  for (std::string_view bad_path : {"\\Software", "Software\\", "Software\\\\Text"}) {
    // {:?} prints the path quoted and escaped, so \Software has to appear in the message as
    // "\\Software".
    EXPECT_THAT(ERROR_MESSAGE(RegistryKey::CreateCurrentUser(bad_path, kKeyRead)),
                HasSubstr(fmt::format("invalid registry key path {:?}", bad_path)));
  }
}

TEST_F(RegistryTest, MissingThingsAreNotFound) {
  auto key = RegistryKey::CreateCurrentUser("Software\\Present", kKeyAllAccess);
  ASSERT_OK(key);
  ASSERT_OK(key->CreateSubKey("Child", kKeyRead));
  // Opened while Child exists and kept after its deletion, to stand for a handle whose key has
  // gone.
  auto doomed = RegistryKey::OpenCurrentUser("Software\\Present\\Child", kKeyAllAccess);
  ASSERT_OK(doomed);
  ASSERT_OK(key->DeleteTree("Child"));

  struct Case {
    const char* what;
    std::function<Result<>()> op;
  };
  // Drops the value and passes on the error, so that operations with different result types fit
  // the one function type in Case.
  auto drop = [](auto r) -> Result<> {
    if (!r) return Fail(r.error());
    return {};
  };
  // The operations through doomed must fail rather than bring Child back, which a store that
  // creates missing keys on write could easily do. The open after the loop confirms that it is
  // still gone.
  const Case cases[] = {
      {"open a missing key",
       [&] { return drop(RegistryKey::OpenCurrentUser("Software\\Absent", kKeyRead)); }},
      {"open a missing subkey", [&] { return drop(key->OpenSubKey("Absent\\Deeper", kKeyRead)); }},
      {"read a missing text", [&] { return drop(key->GetString("Absent")); }},
      {"read a missing number", [&] { return drop(key->GetDword("Absent")); }},
      {"delete a missing value", [&] { return key->DeleteValue("Absent"); }},
      {"delete a missing subkey", [&] { return key->DeleteSubKey("Absent"); }},
      {"delete a missing tree", [&] { return key->DeleteTree("Absent"); }},
      {"read through a deleted key", [&] { return drop(doomed->GetString("x")); }},
      {"write through a deleted key", [&] { return doomed->SetString("x", "y"); }},
      {"list a deleted key", [&] { return drop(doomed->SubKeyNames()); }},
      {"create below a deleted key", [&] { return drop(doomed->CreateSubKey("x", kKeyRead)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.op();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrorKind::kNotFound)) << r.error().Message();
    EXPECT_THAT(r.error().Message(), HasSubstr("not found"));
  }
  // Nothing was created on the way.
  EXPECT_FALSE(RegistryKey::OpenCurrentUser("Software\\Present\\Child", kKeyRead).has_value());
}

TEST_F(RegistryTest, DeleteSubKeyRefusesKeysWithSubkeysAndDeleteTreeTakesAll) {
  auto uninstall = RegistryKey::CreateCurrentUser(kUninstall, kKeyWrite);
  ASSERT_OK(uninstall);
  auto app = uninstall->CreateSubKey("App\\Nested\\Deeper", kKeyWrite);
  ASSERT_OK(app);
  ASSERT_OK(app->SetDword("x", 1));
  ASSERT_OK(uninstall->CreateSubKey("Keep", kKeyWrite));

  // App still holds Nested, and Nested still holds Deeper, so both deletes are refused. Opening
  // Deeper afterwards shows that a refused delete removed nothing on the way.
  EXPECT_THAT(ERROR_MESSAGE(uninstall->DeleteSubKey("App")), HasSubstr("has subkeys"));
  EXPECT_THAT(ERROR_MESSAGE(uninstall->DeleteSubKey("app\\nested")), HasSubstr("has subkeys"));
  ASSERT_OK(
      RegistryKey::OpenCurrentUser(std::string(kUninstall) + "\\App\\Nested\\Deeper", kKeyRead));

  ASSERT_OK(uninstall->DeleteSubKey("APP\\Nested\\Deeper"));  // a leaf goes, values and all
  // App and Nested outlived the deleted leaf. A new child gives DeleteTree three levels to remove,
  // again under another spelling.
  ASSERT_OK(uninstall->CreateSubKey("App\\Nested\\Again", kKeyWrite));
  ASSERT_OK(uninstall->DeleteTree("app"));
  EXPECT_TRUE(RegistryKey::OpenCurrentUser(std::string(kUninstall) + "\\App", kKeyRead)
                  .error()
                  .Is(ErrorKind::kNotFound));
  auto remaining = RegistryKey::OpenCurrentUser(kUninstall, kKeyRead)->SubKeyNames();
  ASSERT_OK(remaining);
  // The sibling is untouched by the deletion of the tree next to it.
  EXPECT_THAT(*remaining, ElementsAre("Keep"));

  // An empty name empties the key itself, which stays.
  auto keep = RegistryKey::OpenCurrentUser(std::string(kUninstall) + "\\Keep", kKeyAllAccess);
  ASSERT_OK(keep);
  ASSERT_OK(keep->SetString("v", "x"));
  ASSERT_OK(keep->CreateSubKey("s", kKeyRead));
  ASSERT_OK(keep->DeleteTree(""));
  // The same handle still answers, since only the contents of its key were removed.
  EXPECT_TRUE(keep->ValueNames()->empty());
  EXPECT_TRUE(keep->SubKeyNames()->empty());
}

TEST_F(RegistryTest, AccessRightsAreEnforced) {
  auto setup = RegistryKey::CreateCurrentUser("Software\\App", kKeyAllAccess);
  ASSERT_OK(setup);
  ASSERT_OK(setup->SetString("Value", "original"));
  ASSERT_OK(setup->CreateSubKey("Sub", kKeyRead));
  // The name is also what the allowed lists below refer to, so the two spellings have to match
  // exactly. An operation missing from a list is expected to be refused.
  struct Op {
    const char* name;
    std::function<Result<>(const RegistryKey&)> run;
  };
  auto drop = [](auto r) -> Result<> {
    if (!r) return Fail(r.error());
    return {};
  };
  const Op ops[] = {
      {"get", [&](const RegistryKey& k) { return drop(k.GetString("Value")); }},
      {"value names", [&](const RegistryKey& k) { return drop(k.ValueNames()); }},
      {"subkey names", [&](const RegistryKey& k) { return drop(k.SubKeyNames()); }},
      {"set", [&](const RegistryKey& k) { return k.SetString("Value", "changed"); }},
      {"set number", [&](const RegistryKey& k) { return k.SetDword("Value", 2); }},
      {"delete value", [&](const RegistryKey& k) { return k.DeleteValue("Value"); }},
      {"create subkey",
       [&](const RegistryKey& k) { return drop(k.CreateSubKey("New", kKeyRead)); }},
      {"delete subkey", [&](const RegistryKey& k) { return k.DeleteSubKey("Sub"); }},
      {"delete tree", [&](const RegistryKey& k) { return k.DeleteTree("Sub"); }},
  };
  struct Case {
    std::uint32_t access;
    std::vector<std::string> allowed;
  };
  // The right to create subkeys also covers deleting them, and the right to query covers both
  // reading values and listing their names. kKeyRead allows these reads and the listing of
  // subkeys, but no change.
  const Case cases[] = {
      {kKeyRead, {"get", "value names", "subkey names"}},
      {kKeyEnumerateSubKeys, {"subkey names"}},
      {kKeyQueryValue, {"get", "value names"}},
      {kKeyCreateSubKey, {"create subkey", "delete subkey", "delete tree"}},
  };
  for (const Case& c : cases) {
    auto key = RegistryKey::OpenCurrentUser("Software\\App", c.access);
    ASSERT_OK(key);
    for (const Op& op : ops) {
      SCOPED_TRACE(fmt::format("access {:#x}, {}", c.access, op.name));
      bool allowed = std::find(c.allowed.begin(), c.allowed.end(), op.name) != c.allowed.end();
      if (allowed) continue;  // allowed operations change the store; the next test covers them
      // Value and Sub both exist, so only the missing right can make this fail, and the kind has
      // to be kPermission rather than kNotFound.
      auto r = op.run(*key);
      ASSERT_FALSE(r.has_value());
      EXPECT_TRUE(r.error().Is(ErrorKind::kPermission)) << r.error().Message();
      EXPECT_THAT(r.error().Message(), HasSubstr("not opened with the right to"));
    }
    // The second pass runs what the first one skipped, except the deletes: Sub has to be there for
    // the write handle at the end of the test.
    for (const Op& op : ops) {
      bool allowed = std::find(c.allowed.begin(), c.allowed.end(), op.name) != c.allowed.end();
      if (!allowed || std::string(op.name).starts_with("delete")) continue;
      SCOPED_TRACE(fmt::format("access {:#x}, {}", c.access, op.name));
      EXPECT_OK(op.run(*key));
    }
  }
  // Nothing refused reached the store.
  auto app = RegistryKey::OpenCurrentUser("Software\\App", kKeyRead);
  ASSERT_OK(app);
  // "set", "set number" and "delete value" were refused for every access in the table, so the
  // first text has to be intact.
  EXPECT_EQ(app->GetString("Value").value_or("?"), "original");

  // A write handle does what the read handles could not.
  auto write = RegistryKey::OpenCurrentUser("Software\\App", kKeyWrite);
  ASSERT_OK(write);
  EXPECT_FALSE(write->GetString("Value").has_value());  // KEY_WRITE cannot query
  ASSERT_OK(write->SetString("Value", "changed"));
  ASSERT_OK(write->DeleteSubKey("Sub"));
  // Read through the older handle, as the write handle has no right to query.
  EXPECT_EQ(app->GetString("Value").value_or("?"), "changed");
}

// The uninstall entry is written, read and removed with these rights by its callers.
TEST_F(RegistryTest, TheUninstallEntryLifecycleWorksWithTheRightsItsCallersAsk) {
  const std::string guid = "8AACC17E-DAC0-43FA-B003-276369E0CCCE";
  {
    // The parent is opened with no more than the right to create subkeys. The entry gets its own
    // rights from the second argument of CreateSubKey, so it can be written although the parent
    // handle could not set values.
    auto uninstall = RegistryKey::CreateCurrentUser(kUninstall, kKeyCreateSubKey);
    ASSERT_OK(uninstall);
    auto entry = uninstall->CreateSubKey(guid, kKeyWrite);
    ASSERT_OK(entry);
    ASSERT_OK(entry->SetString("InstallLocation", "/home/ann/.local/share/Tarnwick/Orvane"));
    ASSERT_OK(entry->SetDword("EstimatedSize", 9));
  }
  {
    // The same holds for reading: a parent that may only enumerate yields an entry that can be
    // queried.
    auto uninstall = RegistryKey::OpenCurrentUser(kUninstall, kKeyEnumerateSubKeys);
    ASSERT_OK(uninstall);
    auto entry = uninstall->OpenSubKey(guid, kKeyRead);
    ASSERT_OK(entry);
    EXPECT_EQ(entry->GetString("InstallLocation").value_or("?"),
              "/home/ann/.local/share/Tarnwick/Orvane");
    EXPECT_EQ(entry->GetDword("EstimatedSize").value_or(0), 9u);
  }
  {
    // Creating a key that exists opens it and keeps its contents, so the entry is still there to
    // delete.
    auto uninstall = RegistryKey::CreateCurrentUser(kUninstall, kKeyWrite);
    ASSERT_OK(uninstall);
    ASSERT_OK(uninstall->DeleteSubKey(guid));
    // Deleting twice is an error of its own kind, which lets a caller tell "already removed" from
    // a real failure.
    EXPECT_TRUE(uninstall->DeleteSubKey(guid).error().Is(ErrorKind::kNotFound));
  }
  auto gone = RegistryKey::OpenCurrentUser(std::string(kUninstall) + "\\" + guid, kKeyRead);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound));
}

TEST_F(RegistryTest, AClosedHandleFails) {
  auto key = RegistryKey::CreateCurrentUser("Software\\App", kKeyAllAccess);
  ASSERT_OK(key);
  key->Close();
  EXPECT_THAT(ERROR_MESSAGE(key->SetString("a", "b")), HasSubstr("closed"));
  EXPECT_THAT(ERROR_MESSAGE(key->OpenSubKey("", kKeyRead)), HasSubstr("closed"));
  // Closing again has no effect, and moving a closed key yields another closed key.
  key->Close();
  RegistryKey moved = std::move(*key);
  EXPECT_THAT(ERROR_MESSAGE(moved.GetString("a")), HasSubstr("closed"));
}

TEST_F(RegistryTest, ChangesPersistAcrossHandlesAndProcesses) {
  auto writer = RegistryKey::CreateCurrentUser("Software\\Shared", kKeyAllAccess);
  ASSERT_OK(writer);
  auto reader = RegistryKey::OpenCurrentUser("Software\\Shared", kKeyRead);
  ASSERT_OK(reader);
  ASSERT_OK(writer->SetString("Here", "from this process"));
  EXPECT_EQ(reader->GetString("Here").value_or("?"), "from this process");

  auto got = Tool({"get-string", "software\\shared", "here"});
  EXPECT_EQ(got.exit_code, 0) << got.err;
  EXPECT_EQ(got.out, "from this process");

  auto set = Tool({"set-string", "Software\\Shared", "There", "from another process"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  // The reader was opened before the other process wrote, so it has to pick up the change from the
  // file. The next check shows that the other process kept the value it did not set.
  EXPECT_EQ(reader->GetString("There").value_or("?"), "from another process");
  EXPECT_EQ(reader->GetString("Here").value_or("?"), "from this process");

  // The store is a private file of the user, in private folders.
  struct stat st {};
  ASSERT_EQ(::stat(store_file().c_str(), &st), 0);
  // The mask leaves the permission bits and drops the file type, which st_mode holds as well.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  // The folder did not exist before the first write, so this mode was chosen by the store.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_THAT(ReadFile(store_file()), HasSubstr("\"from another process\""));
}

TEST_F(RegistryTest, ConcurrentWritersLoseNoUpdateAndReadersSeeWholeStores) {
  constexpr int kWriters = 4;
  constexpr int kValuesEach = 25;
  // One value that no writer touches, for the reader to fetch while the store is changing.
  ASSERT_OK(RegistryKey::CreateCurrentUser("Software\\Busy", kKeyWrite)->SetDword("Fixed", 42));

  // Sized in advance with one slot for each thread. The threads write to different elements and
  // the vector never grows, so no lock is needed.
  std::vector<::orvane::testing::ProcessResult> results(kWriters + 1);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop changes it while the thread runs. The rest
    // is captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      results[i] = Tool(
          {"add-dwords", "Software\\Busy", fmt::format("w{}-", i), std::to_string(kValuesEach)});
    });
  }
  threads.emplace_back([&] {
    // Runs beside the writers, so a store seen half written would show up as a failing exit code.
    results[kWriters] = Tool({"read-loop", "Software\\Busy", "Fixed", "150"});
  });
  // The results may be read only after every thread has finished.
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_EQ(r.exit_code, 0) << r.err;

  auto key = RegistryKey::OpenCurrentUser("Software\\Busy", kKeyRead);
  ASSERT_OK(key);
  auto names = key->ValueNames();
  ASSERT_OK(names);
  // 4 writers with 25 values each, and Fixed, make 101. If one writer saved a copy it had read
  // before another's save, that other update would vanish and the count would fall short.
  EXPECT_EQ(names->size(), std::size_t{kWriters * kValuesEach + 1});
  for (int i = 0; i < kWriters; ++i) {
    for (int j = 0; j < kValuesEach; ++j) {
      // Each value holds its own index, so "w2-7" is 7. The fallback 9999 lies outside the range 0
      // to 24.
      EXPECT_EQ(key->GetDword(fmt::format("w{}-{}", i, j)).value_or(9999), std::uint32_t(j));
    }
  }
  // No temporary file is left beside the store.
  for (const auto& entry : fs::directory_iterator(store_file().parent_path())) {
    EXPECT_THAT(entry.path().filename().string(),
                ::testing::AnyOf("registry.json", "registry.lock"));
  }
}

TEST_F(RegistryTest, ADamagedStoreIsReportedAndNotOverwritten) {
  ASSERT_OK(RegistryKey::CreateCurrentUser("Software\\App", kKeyWrite)->SetString("a", "b"));
  const std::string good = ReadFile(store_file());
  // The samples below spell out version 1 by hand. Should the real format move on, this stops the
  // test before they are refused merely for their version.
  ASSERT_THAT(good, HasSubstr("\"format_version\": 1"));

  struct Case {
    const char* what;
    std::string content;
  };
  // An empty file counts as damaged, unlike a missing one, which is how every test begins. The
  // samples from "no format version" on are well-formed JSON, so a syntax check alone would let
  // them through. Names differing only in case would make a lookup ambiguous, a backslash in a key
  // name would read as two keys, and 4294967296 is one more than 32 bits can hold.
  const Case cases[] = {
      {"empty file", ""},
      {"not JSON", "registry\n"},
      {"cut short", good.substr(0, good.size() / 2)},
      {"cut short of the last brace", good.substr(0, good.rfind('}'))},
      {"no format version", "{\"root\": {}}"},
      {"a later format", "{\"format_version\": 2, \"root\": {}}"},
      {"an unknown field", "{\"format_version\": 1, \"root\": {\"colour\": \"red\"}}"},
      {"a value without data",
       "{\"format_version\": 1, \"root\": {\"values\": [{\"name\": \"x\"}]}}"},
      {"two keys differing only in case",
       "{\"format_version\": 1, \"root\": {\"subkeys\": [{\"name\": \"Software\"}, "
       "{\"name\": \"SOFTWARE\"}]}}"},
      {"two values differing only in case",
       "{\"format_version\": 1, \"root\": {\"values\": [{\"name\": \"a\", \"dword\": 1}, "
       "{\"name\": \"A\", \"text\": \"x\"}]}}"},
      {"a key name with a backslash",
       "{\"format_version\": 1, \"root\": {\"subkeys\": [{\"name\": \"a\\\\b\"}]}}"},
      {"a nameless subkey", "{\"format_version\": 1, \"root\": {\"subkeys\": [{}]}}"},
      {"a number out of range",
       "{\"format_version\": 1, \"root\": {\"values\": [{\"name\": \"n\", \"dword\": "
       "4294967296}]}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(store_file(), c.content);
    auto expect_damaged = [&](const std::string& message) {
      EXPECT_THAT(message, HasSubstr("damaged registry store " + store_file().string()));
    };
    expect_damaged(ERROR_MESSAGE(RegistryKey::OpenCurrentUser("Software", kKeyRead)));
    // Creating a key normally writes a store, so this is where a damaged file could be replaced by
    // a fresh one and its contents lost.
    expect_damaged(ERROR_MESSAGE(RegistryKey::CreateCurrentUser("Software\\New", kKeyWrite)));
    auto other = Tool({"set-string", "Software\\App", "a", "c"});
    EXPECT_EQ(other.exit_code, 1);
    expect_damaged(other.err);
    // Compared byte for byte after two attempts to write, one in this process and one in another.
    EXPECT_EQ(ReadFile(store_file()), c.content);
  }
  // Put right, the store works again.
  WriteFile(store_file(), good);
  auto key = RegistryKey::OpenCurrentUser("Software\\App", kKeyRead);
  ASSERT_OK(key);
  EXPECT_EQ(key->GetString("a").value_or("?"), "b");
}

TEST_F(RegistryTest, AnUnwritableConfigFolderIsReportedWhenUnprivileged) {
  // Permission bits do not hold back root, so where a uid is given the tool runs under it.
  std::optional<unsigned> uid = ::orvane::testing::UnprivilegedUid();
  // The store exists, readable and lockable by the user, but its folder is not theirs.
  ASSERT_OK(RegistryKey::CreateCurrentUser("Software\\App", kKeyWrite)->SetString("a", "b"));
  const fs::path folder = store_file().parent_path();
  // The store made this folder with mode 0700. The added bit lets another user pass through it
  // without being able to list it.
  fs::permissions(config(), fs::perms::others_exec, fs::perm_options::add);
  // The store has mode 0600, so the other user can read it only once it is theirs.
  if (uid) {
    ::orvane::testing::GiveTo(store_file(), *uid);
    ::orvane::testing::GiveTo(folder / "registry.lock", *uid);
  }
  // This replaces the mode with 0555: everyone may list and enter the folder, but nobody may add,
  // rename or remove files in it, although the store file itself stays writable.
  fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read |
                              fs::perms::others_exec);
  const std::string before = ReadFile(store_file());

  // Reading has to work without writing anything to the folder.
  auto read = Tool({"get-string", "Software\\App", "a"}, uid);
  EXPECT_EQ(read.exit_code, 0) << read.err;
  EXPECT_EQ(read.out, "b");

  auto write = Tool({"set-string", "Software\\App", "a", "c"}, uid);
  EXPECT_EQ(write.exit_code, 1);
  // The message has to name both the store being updated and the folder that stands in the way.
  EXPECT_THAT(write.err, HasSubstr("update registry store " + store_file().string()));
  EXPECT_THAT(write.err, HasSubstr(folder.string()));
  EXPECT_THAT(write.err, HasSubstr("permission denied"));
  EXPECT_EQ(ReadFile(store_file()), before);

  // No config folder yet, and its parent is not the user's to write.
  ::orvane::testing::ProcessOptions options;
  fs::path locked = tmp_ / "locked";
  fs::create_directories(locked);
  // Mode 0511: others can pass through the folder but create nothing in it.
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_exec |
                              fs::perms::others_exec);
  options.env["XDG_CONFIG_HOME"] = locked.string();
  options.uid = uid;
  // Calls RunProcess directly because Tool always points at config().
  auto fresh = RunProcess({PLATFORM_REGISTRY_TOOL, "set-string", "Software\\App", "a", "c"}, options);
  EXPECT_EQ(fresh.exit_code, 1);
  EXPECT_THAT(fresh.err, HasSubstr("create folder " + (locked / "orvane-updater").string()));
  EXPECT_THAT(fresh.err, HasSubstr("permission denied"));
  EXPECT_FALSE(fs::exists(locked / "orvane-updater"));
}

}  // namespace
}  // namespace orvane::platform
