#include "patchengine/container/container.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_map>

#include "platform/fs.h"
#include "patchengine/container/paths.h"
#include "text/units.h"

namespace orvane::patchengine::container {
namespace {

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
  if constexpr (std::is_const_v<C>) {
    walk(c.dirs()) && walk(c.files()) && walk(c.symlinks());
  } else {
    walk(*c.mutable_dirs()) && walk(*c.mutable_files()) && walk(*c.mutable_symlinks());
  }
}

// Only the permission bits of a listed mode are ever applied.
mode_t Perm(std::uint32_t mode) { return static_cast<mode_t>(mode & 0777); }

// The name under which `leaf` is stored in `dir`: itself when it exists as
// spelled, else the first name (in byte order) equal to it without regard to
// case, else empty. A folder that cannot be listed holds nothing.
std::string StoredName(int dirfd, const std::string& leaf) {
  int listed = ::dup(dirfd);
  if (listed < 0) return {};
  ::DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return {};
  }
  const auto lower = LowerCase(leaf);
  std::string best;
  while (auto* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (name == leaf) {
      best = leaf;
      break;
    }
    if (LowerCase(name) == lower && (best.empty() || name < best)) best = name;
  }
  ::closedir(d);
  return best;
}

}  // namespace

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
    auto dir = OpenDirBeneath(base, d.path(), /*create=*/true, Perm(d.mode()));
    if (!dir) return Fail(dir.error());
    if (::fchmod(dir->get(), Perm(d.mode())) != 0) {
      return Fail(SystemError("chmod", DiskPath(base, d.path()).string(), errno));
    }
  }

  for (const auto& f : container.files()) {
    const auto shown = DiskPath(base, f.path()).string();
    auto fd = OpenFileBeneath(base, f.path(), O_WRONLY | O_CREAT, Perm(f.mode()));
    if (!fd) return Fail(fd.error());
    if (::ftruncate(fd->get(), f.size()) != 0) return Fail(SystemError("truncate", shown, errno));
    if (::fchmod(fd->get(), Perm(f.mode())) != 0) return Fail(SystemError("chmod", shown, errno));
    if (auto r = fd->Close(shown); !r) return r;
  }

  for (const auto& s : container.symlinks()) {
    const auto shown = DiskPath(base, s.path()).string();
    auto parent = OpenParentBeneath(base, s.path(), /*create_parents=*/false);
    if (!parent) return Fail(parent.error());
    const std::string leaf(LeafOf(s.path()));
    if (auto r = RemoveAllAt(parent->get(), leaf, shown); !r) return r;
    if (::symlinkat(s.dest().c_str(), parent->get(), leaf.c_str()) != 0) {
      return Fail(SystemError("symlink", shown, errno));
    }
  }
  return {};
}

std::pair<std::string, bool> CaseFix::Apply(std::string_view path) const {
  if (path == Old) return {New, true};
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
    const std::string actual = StoredName(dir->get(), expected);
    if (actual.empty() || actual == expected) continue;

    CaseFix fix{.Old = parent.empty() ? actual : parent + "/" + actual, .New = p};
    if (params.Consumer) params.Consumer->Debugf("Fixing: ({}) => ({})", fix.Old, fix.New);
    if (::renameat(dir->get(), actual.c_str(), dir->get(), expected.c_str()) != 0) {
      return Fail(SystemError(
          "rename",
          fmt::format("{} {}", DiskPath(base, fix.Old).string(), DiskPath(base, p).string()),
          errno));
    }
    if (params.Stats) params.Stats->Fixes.push_back(fix);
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
