/*
 * Walks a container's lists and brings a build folder on disk in line with them: laying it out,
 * adjusting folder permissions and renaming entries to the listed letter case. Prepare and
 * FixExistingCase check the whole container with ValidatePaths before they touch the disk; the two
 * folder-mode passes rely on the check inside OpenParentBeneath. Prepare leaves folders writable
 * by their owner, so ApplyDirModes has to come after the contents are written. The functions keep
 * no state between calls.
 */
#include "patchengine/container/container.h"

#include <algorithm>
#include <unordered_map>

#include "patchengine/container/paths.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "text/units.h"

namespace orvane::patchengine::container {
namespace {

// Serves both ForEachEntry overloads. The inner lambda answers false on kStop, and the && chain
// then skips the remaining lists: a stop at the second folder means that no file and no link is
// visited.
template <class E, class C, class F>
void Walk3(C& c, F& fn) {
  auto walk = [&](auto& list) {
    std::int64_t i = 0;
    for (auto& entry : list) {
      E e(&entry, i++);
      if (fn(e) == Walk::kStop) return false;
    }
    return true;
  };
  // A const container has no mutable_ accessors, so the branch must be chosen at compile time for
  // both instantiations to build.
  if constexpr (std::is_const_v<C>) {
    walk(c.dirs()) && walk(c.files()) && walk(c.symlinks());
  } else {
    walk(*c.mutable_dirs()) && walk(*c.mutable_files()) && walk(*c.mutable_symlinks());
  }
}

// A directory while entries are made in it.
constexpr unsigned kOwnerAll = 0700;

// The listed directories' paths, shortest first: a folder before what it holds.
std::vector<const Dir*> DirsShallowFirst(const Container& container) {
  // Length stands in for depth: "a" (1) comes before "a/b" (3). Folders that do not hold one
  // another may come in either order. The pointers go into `container`, which must stay unchanged
  // while the list is used.
  std::vector<const Dir*> dirs;
  dirs.reserve(static_cast<std::size_t>(container.dirs_size()));
  for (const auto& d : container.dirs()) dirs.push_back(&d);
  std::stable_sort(dirs.begin(), dirs.end(), [](const Dir* a, const Dir* b) {
    return a->path().size() < b->path().size();
  });
  return dirs;
}

// Gives the listed directory `d` under `base` the mode `mode_of(its current mode)`
// when that differs. A directory that is not there as a folder reached without
// following links is left alone.
template <class ModeOf>
Result<> SetDirMode(const Dir& d, const std::filesystem::path& base, ModeOf mode_of) {
  // Failing to reach or open the folder counts as success here; the only error passed on is the
  // one from SetMode.
  auto parent = OpenParentBeneath(base, d.path(), /*create_parents=*/false);
  if (!parent) return {};
  const auto leaf = LeafOf(d.path());
  auto info = parent->Stat(leaf);
  if (!info || !info->IsDirectory()) return {};
  const unsigned mode = mode_of(info->mode);
  if (info->mode == mode) return {};
  auto dir = parent->OpenDir(leaf);
  if (!dir) return {};
  return dir->SetMode(mode);
}

// The name under which `leaf` is stored in `dir`: itself when it exists as
// spelled, else the first name (in byte order) equal to it without regard to
// case, else empty. A folder that cannot be listed holds nothing.
std::string StoredName(const platform::Dir& dir, const std::string& leaf) {
  auto names = dir.List();
  if (!names) return {};
  const auto lower = LowerCase(leaf);
  std::string best;
  // With "Readme" and "README" on disk and `leaf` "readme", the answer is "README", as 'E' sorts
  // before 'e'. Taking the smallest name makes the result independent of the order in which the
  // folder is listed.
  for (const auto& name : *names) {
    if (name == leaf) return leaf;
    if (LowerCase(name) == lower && (best.empty() || name < best)) best = name;
  }
  return best;
}

}  // namespace

// Listed 0444 becomes 0644, and 04755 becomes 0755.
unsigned FileMode(std::uint32_t listed) { return (listed | 0644) & 0777; }
unsigned DirMode(std::uint32_t listed) { return listed & 0777; }

std::string Stats(const Container& c) {
  return fmt::format("{} files, {} dirs, {} symlinks", c.files_size(), c.dirs_size(),
                     c.symlinks_size());
}

void ForEachEntry(const Container& container, const std::function<Walk(const ConstEntry&)>& fn) {
  Walk3<ConstEntry>(container, fn);
}

void ForEachEntry(Container& container, const std::function<Walk(Entry&)>& fn) {
  Walk3<Entry>(container, fn);
}

Result<> AssertCaseInsensitiveSafe(const Container& container) {
  std::unordered_map<std::string, std::string> seen;
  std::optional<Error> conflict;
  ForEachEntry(container, [&](const ConstEntry& e) {
    // emplace keeps the first path stored under a key, so it->second is the earlier entry. Two
    // entries with the very same path are a conflict as well.
    auto [it, inserted] = seen.emplace(LowerCase(e.GetPath()), e.GetPath());
    if (inserted) return Walk::kContinue;
    conflict = Errorf("Case conflict betwen ({}) and ({})", it->second, e.GetPath());
    return Walk::kStop;
  });
  if (conflict) return Fail(*conflict);
  return {};
}

Result<> Prepare(const Container& container, const std::filesystem::path& base) {
  if (auto r = ValidatePaths(container); !r) return r;
  if (auto r = platform::MakeDirs(base, 0755); !r) return r;

  for (const auto& d : container.dirs()) {
    // A listed 0555 becomes 0755 for now, so that the files below can be created.
    const unsigned mode = DirMode(d.mode()) | kOwnerAll;
    auto dir = OpenDirBeneath(base, d.path(), /*create=*/true, mode);
    if (!dir) return Fail(dir.error());
    // The mode given at creation is cut by the umask and does nothing for a folder that already
    // exists, so it is set again explicitly.
    if (auto r = dir->SetMode(mode); !r) return r;
  }

  // Nothing in this loop removes or renames a folder, so the folder kept open stays the right one
  // without a call to Forget.
  ParentFolders folders(base);
  for (const auto& f : container.files()) {
    const unsigned mode = FileMode(f.mode());
    auto file = folders.OpenFile(f.path(),
                                 platform::OpenFlags::kWrite | platform::OpenFlags::kCreate, mode);
    if (!file) return Fail(file.error());
    if (auto r = file->Truncate(f.size()); !r) return r;
    if (auto r = file->SetMode(mode); !r) return r;
    // Closed by hand so that an error reported at closing fails the preparation.
    if (auto r = file->Close(); !r) return r;
  }

  for (const auto& s : container.symlinks()) {
    auto parent = OpenParentBeneath(base, s.path(), /*create_parents=*/false);
    if (!parent) return Fail(parent.error());
    const auto leaf = LeafOf(s.path());
    // A link cannot be created over an existing name. Whatever holds the name goes first, a folder
    // with its contents included.
    if (auto r = parent->RemoveAll(leaf); !r) return r;
    if (auto r = parent->Symlink(leaf, s.dest()); !r) return r;
  }
  return {};
}

Result<> ApplyDirModes(const Container& container, const std::filesystem::path& base) {
  auto dirs = DirsShallowFirst(container);
  // Deepest first matters for a mode such as 0000: once "a" has it, an ordinary user can no longer
  // reach "a/b" to set its mode.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    const unsigned mode = DirMode((*it)->mode());
    if (auto r = SetDirMode(**it, base, [mode](unsigned) { return mode; }); !r) return r;
  }
  return {};
}

Result<> MakeDirsWritable(const Container& container, const std::filesystem::path& base) {
  // Here the outer folder has to be opened up first, since without search permission on "a"
  // nothing below it can be reached.
  for (const Dir* d : DirsShallowFirst(container)) {
    if (auto r = SetDirMode(*d, base, [](unsigned now) { return now | kOwnerAll; }); !r) return r;
  }
  return {};
}

std::pair<std::string, bool> CaseFix::Apply(std::string_view path) const {
  if (path == Old) return {New, true};
  // With Old "Data" and New "data", "Data/x" becomes "data/x", while "Database" stays, since the
  // byte after the prefix is not a slash. The size test comes first so that the index is within
  // the path.
  if (path.size() > Old.size() && path.starts_with(Old) && path[Old.size()] == '/') {
    return {New + std::string(path.substr(Old.size())), true};
  }
  return {std::string(path), false};
}

Result<> FixExistingCase(const Container& container, const std::filesystem::path& base,
                         const CaseFixParams& params) {
  if (auto r = ValidatePaths(container); !r) return r;

  std::vector<std::string> work;
  ForEachEntry(container, [&](const ConstEntry& e) {
    work.push_back(e.GetPath());
    return Walk::kContinue;
  });
  // Shortest first, so that a folder is fixed before what it holds.
  std::stable_sort(work.begin(), work.end(),
                   [](const std::string& a, const std::string& b) { return a.size() < b.size(); });

  for (std::size_t next = 0; next < work.size(); ++next) {
    const std::string p = work[next];
    const std::string expected(LeafOf(p));
    const std::string parent(ParentOf(p));
    auto dir = OpenDirBeneath(base, parent, /*create=*/false);
    if (!dir) continue;  // nothing there to fix
    const std::string actual = StoredName(*dir, expected);
    if (actual.empty() || actual == expected) continue;

    // For the entry "data/readme" stored as "README", Old is "data/README" and New is
    // "data/readme". The parent part is the same in both, because the entry's folder was handled
    // earlier in the pass.
    CaseFix fix{.Old = parent.empty() ? actual : parent + "/" + actual, .New = p};
    if (params.Consumer) params.Consumer->Debugf("Fixing: ({}) => ({})", fix.Old, fix.New);
    if (auto r = dir->Rename(actual, *dir, expected); !r) return r;
    if (params.Stats) params.Stats->Fixes.push_back(fix);
    // Entries still to come may be spelled with the name that has just gone from the disk. They
    // are moved to the new spelling, or their parent folder would no longer be found.
    for (std::size_t k = next + 1; k < work.size(); ++k) {
      auto [fixed, applied] = fix.Apply(work[k]);
      if (!applied) continue;
      if (params.Consumer) params.Consumer->Debugf("Hence, ({}) => ({})", work[k], fixed);
      work[k] = std::move(fixed);
    }
  }
  return {};
}

}  // namespace orvane::patchengine::container

auto fmt::formatter<orvane::patchengine::Container>::format(const orvane::patchengine::Container& c,
                                                            fmt::format_context& ctx) const
    -> fmt::format_context::iterator {
  return fmt::format_to(ctx.out(), "{} ({})", orvane::text::ByteSize(c.size()),
                        orvane::patchengine::container::Stats(c));
}
