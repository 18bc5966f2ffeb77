#include "updater/setup/extract.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "patchengine/container/container.h"
#include "patchengine/container/paths.h"
#include "patchengine/healing/zip_archive.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "source/source.h"
#include "text/quote.h"

namespace orvane::setup {
namespace {

namespace container = patchengine::container;
using patchengine::Container;
using patchengine::healing::ZipArchive;
using patchengine::healing::ZipEntry;

// A link's target is a short text; a larger entry is not one.
constexpr std::int64_t kMaxLinkTarget = 4096;
// One buffer serves all entries of a run: a file of 150,000 bytes needs at least three reads of up
// to 65,536.
constexpr std::size_t kCopyBuffer = 64 * 1024;

enum class Kind { kFile, kDir, kSymlink };

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::kFile:
      return "file";
    case Kind::kDir:
      return "folder";
    case Kind::kSymlink:
      return "symbolic link";
  }
  // Reached only by a value outside the enumeration.
  return "entry";
}

// What the build's container says an entry is.
struct Listed {
  // Mode stays 0 for links, and `dest` stays null for files and folders. Extract dereferences
  // `dest` only for a link, which Admit has matched with a listed link.
  Kind kind = Kind::kFile;
  std::int64_t size = 0;              // a file's length, a link's target length
  unsigned mode = 0;                  // the mode it gets on disk
  const std::string* dest = nullptr;  // a link's target
};

// The keys and the `dest` pointers refer to strings inside `build`, which must outlive the map.
// emplace keeps the first record of a path, so folders win over files and files over links.
std::unordered_map<std::string_view, Listed> ListedEntries(const Container& build) {
  std::unordered_map<std::string_view, Listed> listed;
  for (const auto& d : build.dirs()) {
    listed.emplace(d.path(), Listed{.kind = Kind::kDir, .mode = container::DirMode(d.mode())});
  }
  for (const auto& f : build.files()) {
    listed.emplace(f.path(), Listed{.kind = Kind::kFile,
                                    .size = f.size(),
                                    .mode = container::FileMode(f.mode())});
  }
  for (const auto& l : build.symlinks()) {
    // Counted in bytes like the archive's entry, whose content is the target's text: "lib/a.so"
    // has size 8.
    listed.emplace(l.path(), Listed{.kind = Kind::kSymlink,
                                    .size = static_cast<std::int64_t>(l.dest().size()),
                                    .dest = &l.dest()});
  }
  return listed;
}

struct Item {
  // Used to open the entry later, so that extraction does not depend on looking a name up again.
  std::uint64_t index = 0;
  std::string name;  // as stored
  std::string rel;   // the path below the output folder
  std::int64_t size = 0;
  Kind kind = Kind::kFile;
};

Item ItemOf(const ZipEntry& e) {
  Item item{.index = e.index, .name = e.name, .size = e.size};
  // The link flag is tested first, so an entry flagged both as link and as folder is treated as a
  // link.
  item.kind = e.symlink ? Kind::kSymlink : e.directory ? Kind::kDir : Kind::kFile;
  // "docs/" becomes "docs", the form the container lists; "docs//" becomes "docs/" and is left to
  // ValidatePath, and a lone "/" stays as it is.
  item.rel = item.name;
  // A folder's name ends with one "/"; anything else about the name stays for the
  // path check to judge.
  if (item.kind == Kind::kDir && item.rel.size() > 1 && item.rel.back() == '/') {
    item.rel.pop_back();
  }
  return item;
}

Error SizeMismatch(std::int64_t found, std::int64_t listed) {
  return Errorf("the archive's entry has {} bytes, the build's signature lists {}", found, listed);
}

// Reads into `buf`; 0 at the entry's end.
Result<std::size_t> ReadSome(patchengine::Reader& in, std::span<std::byte> buf) {
  auto n = in.Read(buf);
  if (!n && source::IsEndOfStream(n.error())) {
    return 0;
  }
  return n;
}

class LibzipReader final : public ZipReader {
 public:
  LibzipReader(std::unique_ptr<ZipArchive> archive, std::vector<Item> items)
      : archive_(std::move(archive)), items_(std::move(items)) {}

  Result<ExtractResult> ExtractAll(const std::filesystem::path& dir, const Container& build,
                                   const progress::Consumer& consumer) override {
    // The whole archive is judged from its directory before a byte is written.
    const auto listed = ListedEntries(build);
    // admitted[i] belongs to items_[i] and points into `listed`, which is not changed afterwards
    // and lives until extraction is over.
    std::vector<const Listed*> admitted;
    admitted.reserve(items_.size());
    std::unordered_set<std::string_view> seen;
    for (const auto& item : items_) {
      auto entry = Admit(item, listed, seen);
      if (!entry) return Fail(Wrapf(entry.error(), "while extracting {}", text::Quote(item.name)));
      admitted.push_back(*entry);
    }

    if (auto r = platform::MakeDirs(dir); !r) return Fail(r.error());
    std::int64_t total = 0;
    // A negative declared size counts as 0, so it cannot make the total too small.
    for (const auto& item : items_) total += std::max<std::int64_t>(item.size, 0);
    ExtractResult result;
    std::int64_t done = 0;
    std::vector<std::byte> buf(kCopyBuffer);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      const Item& item = items_[i];
      // The callback gets the size of each piece, not a running sum: with a total of 400, a first
      // piece of 100 reports 0.25. An archive with no content has a total of 0, and the test
      // avoids dividing by it.
      auto extracted = Extract(dir, item, *admitted[i], buf, [&](std::int64_t n) {
        done += n;
        if (total > 0) consumer.Progress(static_cast<double>(done) / static_cast<double>(total));
      });
      if (!extracted) {
        return Fail(Wrapf(extracted.error(), "while extracting {}", text::Quote(item.name)));
      }
      result.Entries.push_back({item.name, item.size});
    }
    // Has to follow the loop: a folder listed as 0555 would otherwise refuse entries that come
    // later in the archive.
    if (auto r = container::ApplyDirModes(build, dir); !r) return Fail(r.error());
    consumer.Progress(1.0);
    return result;
  }

 private:
  // The container's record of `item`, when the archive may hold it as it says.
  static Result<const Listed*> Admit(const Item& item,
                                     const std::unordered_map<std::string_view, Listed>& listed,
                                     std::unordered_set<std::string_view>& seen) {
    if (auto r = container::ValidatePath(item.rel); !r) return Fail(r.error());
    auto it = listed.find(item.rel);
    if (it == listed.end()) return Fail(Errorf("the build's signature does not list it"));
    const Listed& want = it->second;
    // Comes before the size check, since a size means a file's length or a link target's length
    // depending on the kind.
    if (want.kind != item.kind) {
      return Fail(Errorf("the archive holds a {} where the build's signature lists a {}",
                         KindName(item.kind), KindName(want.kind)));
    }
    // Keyed by the listed path, not the stored name, so folder entries "docs" and "docs/" count as
    // the same one. The view refers to the map's key, which outlives the set.
    if (!seen.insert(it->first).second) return Fail(Errorf("the archive holds it twice"));
    // A folder has no listed size to compare with.
    if (item.kind != Kind::kDir && item.size != want.size) {
      return Fail(SizeMismatch(item.size, want.size));
    }
    return &want;
  }

  template <class OnBytes>
  Result<> Extract(const std::filesystem::path& dir, const Item& item, const Listed& want,
                   std::vector<std::byte>& buf, OnBytes&& on_bytes) {
    // Entry names never choose where to write: the name was checked, and every
    // folder on the way is opened beneath the output without following links.
    // Folders stay owner-writable until their listed modes come last.
    if (item.kind == Kind::kDir) {
      // The folder may already be there as the parent of an earlier entry, which is fine here.
      auto made = platform::Dir::OpenBeneath(dir, item.rel, /*create=*/true);
      if (!made) return Fail(made.error());
      return {};
    }
    // Tested before the entry is opened, so at most 4096 bytes plus one buffer are ever collected
    // in memory for a target.
    if (item.kind == Kind::kSymlink && want.size > kMaxLinkTarget) {
      return Fail(Errorf("symbolic link target of {} bytes is too long", want.size));
    }
    auto in = archive_->OpenEntry(item.index);
    if (!in) return Fail(in.error());

    if (item.kind == Kind::kSymlink) {
      std::string target;
      for (;;) {
        auto n = ReadSome(**in, buf);
        if (!n) return Fail(n.error());
        if (*n == 0) break;
        target.append(reinterpret_cast<const char*>(buf.data()), *n);
        // Stops as soon as the text outgrows its listed length, so an entry that inflates without
        // end is not read further.
        if (std::ssize(target) > want.size) {
          return Fail(SizeMismatch(std::ssize(target), want.size));
        }
      }
      if (target.empty() || target.find('\0') != std::string::npos) {
        return Fail(Errorf("invalid symbolic link target {}", text::Quote(target)));
      }
      // A target that came out too short is caught here, as it cannot equal the listed one.
      if (target != *want.dest) {
        return Fail(Errorf("the archive's link points to {}, the build's signature says {}",
                           text::Quote(target), text::Quote(*want.dest)));
      }
      auto parent = platform::Dir::OpenBeneath(dir, container::ParentOf(item.rel), /*create=*/true);
      if (!parent) return Fail(parent.error());
      if (auto r = parent->Symlink(container::LeafOf(item.rel), target); !r) return r;
      on_bytes(static_cast<std::int64_t>(target.size()));
      return {};
    }

    // Creates missing parents, because an archive may hold a file before the entry of its folder,
    // or without one.
    auto parent = platform::Dir::OpenBeneath(dir, container::ParentOf(item.rel), /*create=*/true);
    if (!parent) return Fail(parent.error());
    auto out = parent->OpenFile(container::LeafOf(item.rel), platform::kCreateTruncate, want.mode);
    if (!out) return Fail(out.error());
    // The umask must not take bits that the build needs (an executable stays one).
    if (auto r = out->SetMode(want.mode); !r) return r;
    std::int64_t written = 0;
    for (;;) {
      auto n = ReadSome(**in, buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      // The directory's sizes are the archive's word only: what inflates past the
      // listed size never reaches the disk.
      if (static_cast<std::int64_t>(*n) > want.size - written) {
        return Fail(Errorf("the archive's entry is longer than the {} bytes the build's "
                           "signature lists",
                           want.size));
      }
      if (auto r = out->Write(std::span<const std::byte>(buf).first(*n)); !r) return r;
      written += static_cast<std::int64_t>(*n);
      on_bytes(static_cast<std::int64_t>(*n));
    }
    // Only a shorter entry can fail here, as a longer one has already been refused in the loop.
    if (written != want.size) return Fail(SizeMismatch(written, want.size));
    // Closing can still report a failed write, so its result decides whether the file counts as
    // extracted.
    return out->Close();
  }

  std::unique_ptr<ZipArchive> archive_;
  std::vector<Item> items_;
};

}  // namespace

// Adds up the declared sizes. For files and links these equal the bytes extracted, since any
// difference makes ExtractAll fail.
std::int64_t ExtractResult::TotalSize() const {
  std::int64_t sum = 0;
  for (const auto& e : Entries) sum += e.UncompressedSize;
  return sum;
}

Result<std::unique_ptr<ZipReader>> ZipReader::Open(std::shared_ptr<source::ReaderAt> file,
                                                   std::string label) {
  auto archive = ZipArchive::Open(std::move(file), std::move(label));
  if (!archive) return Fail(archive.error());
  std::vector<Item> items;
  items.reserve((*archive)->Entries().size());
  // Keeps the archive's order, which is also the order of extraction and of the result's entries.
  for (const auto& e : (*archive)->Entries()) items.push_back(ItemOf(e));
  return std::unique_ptr<ZipReader>(new LibzipReader(std::move(*archive), std::move(items)));
}

}  // namespace orvane::setup
