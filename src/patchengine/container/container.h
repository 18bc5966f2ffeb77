// The container: the table of contents of a build folder (its directories, files
// with sizes and modes, symbolic links with their targets), carried by every file
// of the patch engine. Entries are addressed by their index in their own list.
// Paths are relative and use "/"; they are outside input, checked by
// ValidatePaths (paths.h) before they touch the disk.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"
#include "progress/consumer.h"

namespace orvane::patchengine::container {

// "%d files, %d dirs, %d symlinks".
[[nodiscard]] std::string Stats(const Container& container);

enum class EntryKind { kDir, kFile, kSymlink };

// The common view of a File, Dir or Symlink of a container.
template <bool kConst>
class BasicEntry {
  template <class T>
  using Ptr = std::conditional_t<kConst, const T*, T*>;

 public:
  BasicEntry(Ptr<Dir> d, std::int64_t index) : ptr_(d), index_(index) {}
  BasicEntry(Ptr<File> f, std::int64_t index) : ptr_(f), index_(index) {}
  BasicEntry(Ptr<Symlink> s, std::int64_t index) : ptr_(s), index_(index) {}

  [[nodiscard]] EntryKind Kind() const { return static_cast<EntryKind>(ptr_.index()); }
  // The position in its own list.
  [[nodiscard]] std::int64_t Index() const { return index_; }
  [[nodiscard]] const std::string& GetPath() const {
    return std::visit([](auto* e) -> const std::string& { return e->path(); }, ptr_);
  }
  [[nodiscard]] std::uint32_t GetMode() const {
    return std::visit([](auto* e) { return e->mode(); }, ptr_);
  }
  void SetPath(std::string path) requires(!kConst) {
    std::visit([&](auto* e) { e->set_path(std::move(path)); }, ptr_);
  }
  void SetMode(std::uint32_t mode) requires(!kConst) {
    std::visit([&](auto* e) { e->set_mode(mode); }, ptr_);
  }

 private:
  std::variant<Ptr<Dir>, Ptr<File>, Ptr<Symlink>> ptr_;  // in EntryKind order
  std::int64_t index_;
};
using Entry = BasicEntry<false>;
using ConstEntry = BasicEntry<true>;

enum class Walk { kContinue, kStop };

// Calls `fn` with every directory, then every file, then every symbolic link, each
// in index order, until it answers kStop.
void ForEachEntry(const Container& container, const std::function<Walk(const ConstEntry&)>& fn);
void ForEachEntry(Container& container, const std::function<Walk(Entry&)>& fn);

// Fails with "Case conflict betwen (%s) and (%s)" (the earlier entry's path, then
// the later one's, in ForEachEntry order) when two paths are equal once
// lower-cased.
[[nodiscard]] Result<> AssertCaseInsensitiveSafe(const Container& container);

// The modes a build's entries get on disk, however the build was made (laid out
// and patched, healed, or extracted): a file its listed permission bits OR 0644, so
// that it can always be written again; a directory exactly its listed permission
// bits. Set-id and sticky bits are never applied.
[[nodiscard]] unsigned FileMode(std::uint32_t listed);
[[nodiscard]] unsigned DirMode(std::uint32_t listed);

// A directory is filled while it is owner-writable and gets its listed mode only
// once everything below it is written (ApplyDirModes): a read-only folder of a build
// can then be made by an ordinary user, not only by one whom permissions do not stop.

// Lays out the container under `base`: the folder itself, every directory (with
// its parents) owner-writable, every file at its listed size (cut or extended with
// zeros) with its FileMode, and every symbolic link. Files get no parent folders of
// their own. The paths are checked first (ValidatePaths); then the first failure
// ends the preparation, leaving what was made. ApplyDirModes finishes the layout.
[[nodiscard]] Result<> Prepare(const Container& container, const std::filesystem::path& base);

// Gives every listed directory found under `base` its DirMode, deepest first, so
// that no folder is closed before what lies below it. A directory is found when it
// is reached without following a link and is a folder; others are skipped (the
// validation that follows reports them). The first failure to set a mode ends it.
[[nodiscard]] Result<> ApplyDirModes(const Container& container, const std::filesystem::path& base);

// Gives every listed directory found under `base` (as ApplyDirModes finds them)
// owner read, write and search on top of its mode, shallowest first, so that an
// existing build can be written into. The first failure to set a mode ends it.
[[nodiscard]] Result<> MakeDirsWritable(const Container& container,
                                        const std::filesystem::path& base);

// A rename made by the case-fixing pass: the path as found on disk, and as the
// container spells it.
struct CaseFix {
  std::string Old;
  std::string New;

  // `path` with the fix applied to it or to its leading folder, and whether it was.
  [[nodiscard]] std::pair<std::string, bool> Apply(std::string_view path) const;
};

struct CaseFixStats {
  std::vector<CaseFix> Fixes;  // in the order the renames were made
};

struct CaseFixParams {
  CaseFixStats* Stats = nullptr;                 // filled when set
  const progress::Consumer* Consumer = nullptr;  // receives debug messages when set
};

// Renames entries under `base` whose name differs from the container's only in
// letter case, parents before what they hold. An entry that does not exist is
// skipped. The on-disk name is found by listing the parent folder (an exact match
// wins over a case-insensitive one). The paths are checked first; the first failed
// rename ends the pass, keeping the renames made and recorded before it.
[[nodiscard]] Result<> FixExistingCase(const Container& container,
                                       const std::filesystem::path& base,
                                       const CaseFixParams& params);

}  // namespace orvane::patchengine::container

// Any format of a container is "<size> (<stats>)": "3.50 MiB (12 files, 3 dirs, 0 symlinks)".
template <>
struct fmt::formatter<orvane::patchengine::Container> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    while (it != ctx.end() && *it != '}') ++it;
    return it;
  }
  auto format(const orvane::patchengine::Container& c, fmt::format_context& ctx) const
      -> fmt::format_context::iterator;
};
