/*
 * Keeps a tree of keys and values in one JSON file and replaces that file whole when it changes.
 * Reading parses the text and walks the tree against the format's rules before handing it out; a
 * missing file gives an empty store. Update takes an exclusive lock, reads the store again, lets
 * the caller's function edit that copy, then writes a temporary file and renames it over the
 * store. The lock is held from before that read until the function returns, so two updates cannot
 * both start from the same old state.
 */
#include "platform/registry_store_posix.h"

#include <fcntl.h>
#include <google/protobuf/util/json_util.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os_error.h"
#include "platform/util_posix.h"

namespace orvane::platform::internal {
namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFormatVersion = 1;
constexpr std::size_t kMaxKeyNameLength = 255;

// Only A to Z are folded, so the locale plays no part and the bytes of non-ASCII UTF-8 text stay
// as they are: "Q" matches "q", but "É" does not match "é".
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Why `key` breaks the format's rules, or empty when it keeps them.
std::string CheckKey(const store::Key& key, const std::string& where) {
  for (int i = 0; i < key.values_size(); ++i) {
    const store::Value& v = key.values(i);
    if (v.data_case() == store::Value::DATA_NOT_SET) {
      return fmt::format("value {:?} of key {} has no data", v.name(), where);
    }
    if (v.has_text() && v.text().find('\0') != std::string::npos) {
      return fmt::format("value {:?} of key {} holds a NUL character", v.name(), where);
    }
    // Compares with the earlier values only, so each pair is checked once: with "Path" then
    // "PATH", the second is refused at i = 1, j = 0. Unlike a key, a value may have an empty name.
    for (int j = 0; j < i; ++j) {
      if (NamesEqual(key.values(j).name(), v.name())) {
        return fmt::format("value {:?} appears twice in key {}", v.name(), where);
      }
    }
  }
  for (int i = 0; i < key.subkeys_size(); ++i) {
    const store::Key& sub = key.subkeys(i);
    // A backslash separates names in a path, so a name holding one could not be told from two
    // levels of keys.
    if (sub.name().empty() || sub.name().size() > kMaxKeyNameLength ||
        sub.name().find('\\') != std::string::npos || sub.name().find('\0') != std::string::npos) {
      return fmt::format("invalid key name {:?} under key {}", sub.name(), where);
    }
    for (int j = 0; j < i; ++j) {
      if (NamesEqual(key.subkeys(j).name(), sub.name())) {
        return fmt::format("key {:?} appears twice under key {}", sub.name(), where);
      }
    }
    // The root is written as a lone backslash, so its child "Software" becomes "\Software" without
    // a second separator, and a child "A" of that becomes "\Software\A".
    std::string sub_where = where == "\\" ? where + sub.name() : where + "\\" + sub.name();
    if (std::string why = CheckKey(sub, sub_where); !why.empty()) return why;
  }
  return {};
}

Result<store::Store> Parse(const std::string& text, const fs::path& file) {
  auto damaged = [&file](std::string_view why) {
    return Errorf("damaged registry store {}: {}", file.native(), why);
  };
  store::Store parsed;
  google::protobuf::util::JsonParseOptions options;
  options.ignore_unknown_fields = false;  // refuse rather than drop what a later version wrote
  if (auto status = google::protobuf::util::JsonStringToMessage(text, &parsed, options);
      !status.ok()) {
    return Fail(damaged(status.ToString()));
  }
  if (parsed.format_version() != kFormatVersion) {
    return Fail(damaged(fmt::format("unsupported format version {}", parsed.format_version())));
  }
  if (!parsed.root().name().empty()) return Fail(damaged("the root key has a name"));
  if (std::string why = CheckKey(parsed.root(), "\\"); !why.empty()) return Fail(damaged(why));
  return parsed;
}

// Removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  TempFile(fs::path path, UniqueFd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!committed_) ::unlink(path_.c_str());
  }
  [[nodiscard]] const fs::path& Path() const { return path_; }
  [[nodiscard]] UniqueFd& Fd() { return fd_; }
  void Committed() { committed_ = true; }

 private:
  fs::path path_;
  UniqueFd fd_;
  bool committed_ = false;
};

}  // namespace

bool NamesEqual(std::string_view a, std::string_view b) {
  // Folding never changes a name's length in bytes, so different sizes already mean different
  // names.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

Result<RegistryStore> RegistryStore::ForCurrentUser() {
  auto config = XdgBaseFolder("XDG_CONFIG_HOME", ".config");
  if (!config) return Fail(Wrap(config.error(), "locate the registry store"));
  return RegistryStore(*config / "orvane-updater");
}

RegistryStore::RegistryStore(fs::path folder)
    : folder_(std::move(folder)),
      file_(folder_ / "registry.json"),
      lock_(folder_ / "registry.lock") {}

Result<store::Store> RegistryStore::Read() const {
  auto text = ReadFileIfExists(file_);
  if (!text) return Fail(Wrap(text.error(), "read registry store"));
  if (!*text) {
    store::Store empty;
    empty.set_format_version(kFormatVersion);
    // Called for its side effect: it makes the root present in the message, even with nothing in
    // it.
    empty.mutable_root();
    return empty;
  }
  return Parse(**text, file_);
}

Result<> RegistryStore::Update(const Change& change) const {
  auto failed = [this](Error e) {
    return Fail(Wrapf(std::move(e), "update registry store {}", file_.native()));
  };

  // Folders made for the store are private, as the XDG rules ask of the base folders.
  if (auto made = MakeFolders(folder_, 0700); !made) return failed(made.error());
  // The lock lasts as long as this descriptor, so every return below releases it. Close-on-exec
  // keeps a program started meanwhile from inheriting the descriptor and holding the lock.
  UniqueFd lock(::open(lock_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.Valid()) return failed(LastOsError("open lock file", lock_.native()));
  while (::flock(lock.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failed(LastOsError("lock", lock_.native()));
  }

  auto current = Read();
  if (!current) return Fail(current.error());  // already names the file
  // Runs with the lock held. The function must not call Update on the same store: flock counts the
  // second open as another holder, and the call would wait on itself.
  auto changed = change(*current);
  if (!changed) return Fail(changed.error());
  if (!*changed) return {};

  google::protobuf::util::JsonPrintOptions options;
  options.add_whitespace = true;
  options.preserve_proto_field_names = true;
  std::string text;
  if (auto status = google::protobuf::util::MessageToJsonString(*current, &text, options);
      !status.ok()) {
    return failed(Errorf("encode: {}", status.ToString()));
  }
  text += '\n';

  // The same folder means the same file system, which rename needs. mkostemp writes the chosen
  // name into this string and creates the file with mode 0600.
  std::string tmpl = (folder_ / ".registry.json.XXXXXX").native();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return failed(LastOsError("create", tmpl));
  TempFile temp(tmpl, UniqueFd(fd));
  if (auto w = WriteAll(temp.Fd().Get(), text, temp.Path().native()); !w) return failed(w.error());
  // The data must be on disk before the rename, or a crash could leave the store's name on an
  // incomplete file.
  if (::fsync(temp.Fd().Get()) != 0)
    return failed(OsError("fsync", temp.Path().native(), static_cast<NativeError>(errno)));
  if (auto c = temp.Fd().Close(temp.Path().native()); !c) return failed(c.error());
  if (::rename(temp.Path().c_str(), file_.c_str()) != 0) {
    return failed(OsError("rename " + temp.Path().native() + " to", file_.native(),
                          static_cast<NativeError>(errno)));
  }
  temp.Committed();
  // The rename itself must reach the disk for the change to survive a crash.
  UniqueFd dir(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A failure here is reported although the rename is done, so readers may already see the new
  // store.
  if (!dir.Valid() || ::fsync(dir.Get()) != 0) {
    return failed(LastOsError("fsync", folder_.native()));
  }
  return {};
}

}  // namespace orvane::platform::internal
