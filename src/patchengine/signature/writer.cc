/*
 * Describes a folder as a container and writes the signature made from it. Walker collects the
 * entries folder by folder; WriteSignature then writes the magic and header plain, and the
 * container and block hashes through a Brotli stream over the same output. SignatureWriter reads
 * the files in the container's order, which must not change in between, since a hash record names
 * neither its file nor its block. The overloads without a container walk the folder first, and
 * those for a file commit it only after everything else has succeeded.
 */
#include "patchengine/signature/writer.h"

#include <algorithm>
#include <string>
#include <vector>

#include "patchengine/container/paths.h"
#include "patchengine/signature/hash.h"
#include "patchengine/wire/atomic_writer.h"
#include "patchengine/wire/wire.h"
#include "platform/file.h"

namespace orvane::patchengine::signature {
namespace {

namespace fs = std::filesystem;

// Reads are a whole number of blocks, so blocks are hashed where they were read.
constexpr std::size_t kReadSize = 16 * static_cast<std::size_t>(kBlockSize);

class Walker {
 public:
  // Each folder is reached from the one above it, so no link on the way is
  // followed.
  Result<> Walk(const platform::Dir& dir, const std::string& rel) {
    auto names = dir.List();
    if (!names) return Fail(names.error());
    // Makes the result independent of the order List gives. Names are sorted within one folder,
    // not as full paths: with a folder "a" and a file "a.txt", "a/b" is listed before "a.txt",
    // though as plain strings "a.txt" would come first.
    std::ranges::sort(*names);
    for (const std::string& name : *names) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      auto info = dir.Stat(name);
      if (!info) return Fail(info.error());
      if (info->IsDirectory()) {
        Dir* d = container_.add_dirs();
        d->set_path(path);
        d->set_mode(info->mode);
        auto sub = dir.OpenDir(name);
        if (!sub) return Fail(sub.error());
        if (auto r = Walk(*sub, path); !r) return r;
      } else if (info->IsRegular()) {
        File* f = container_.add_files();
        f->set_path(path);
        f->set_mode(info->mode);
        f->set_size(info->size);
        container_.set_size(container_.size() + info->size);
      } else if (info->IsSymlink()) {
        auto dest = dir.ReadLink(name);
        if (!dest) return Fail(dest.error());
        Symlink* l = container_.add_symlinks();
        l->set_path(path);
        l->set_mode(info->mode);
        l->set_dest(*dest);
      } else {
        return Fail(Errorf("{} is neither a file, a folder nor a symbolic link",
                           dir.PathOf(name).string()));
      }
    }
    return {};
  }

  Container Take() { return std::move(container_); }

 private:
  Container container_;
};

// Fills `buf` unless the file ends first; returns the count read.
Result<std::size_t> ReadFull(platform::File& file, std::span<std::byte> buf) {
  // One Read may give fewer bytes than asked for, so this goes on until the buffer is full or a
  // read gives nothing. HashFile relies on it: a count below the buffer's size means the end of
  // the file.
  std::size_t done = 0;
  while (done < buf.size()) {
    auto n = file.Read(buf.subspan(done));
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    done += *n;
  }
  return done;
}

class SignatureWriter {
 public:
  SignatureWriter(wire::WriteContext& ctx, HashContext& hasher) : ctx_(ctx), hasher_(hasher) {}

  // Hashes the blocks `data` is cut into and writes their records.
  Result<> Blocks(std::span<const std::byte> data) {
    // Empty data still counts as one block, so Blocks({}) writes one record.
    hashed_.resize(static_cast<std::size_t>(BlockCount(static_cast<std::int64_t>(data.size()))));
    if (auto r = hasher_.HashBlocks(data, hashed_); !r) return r;
    for (const auto& h : hashed_) {
      message_.set_weak_hash(h.weak);
      message_.set_strong_hash(h.strong.data(), h.strong.size());
      if (auto r = ctx_.WriteMessage(message_); !r) return r;
    }
    return {};
  }

  // Hashes `file`, which must hold exactly `size` bytes.
  Result<> HashFile(platform::File& file, std::int64_t size, std::vector<std::byte>& buf) {
    // `buf` must hold a whole number of blocks, or short blocks would be hashed in the middle of a
    // file, and must not be empty, or the loop would not end.
    std::int64_t total = 0;
    for (;;) {
      auto n = ReadFull(file, buf);
      if (!n) return Fail(n.error());
      total += static_cast<std::int64_t>(*n);
      // Leaves before the surplus is hashed, so a file that keeps growing is not followed; the
      // total is then only a lower bound, hence "or more" in the message.
      if (total > size) break;
      // The buffer holds whole blocks: only the file's last read ends in a short one.
      if (*n > 0) {
        if (auto r = Blocks(std::span(buf).first(*n)); !r) return r;
      }
      // A file of exactly 1 MiB fills the buffer once, so it takes a second read, of 0 bytes, to
      // get here; that read writes no record.
      if (*n < buf.size()) break;  // the end of the file
    }
    if (total != size) {
      return Fail(Errorf("{} changed while its signature was written: {} bytes{}, expected {}",
                         file.Path().string(), total, total > size ? " or more" : "", size));
    }
    // The loop wrote nothing for an empty file, but ReadSignature counts one record for it;
    // without this one, every later file's hashes would be taken for the wrong blocks.
    if (size == 0) return Blocks({});
    return {};
  }

 private:
  wire::WriteContext& ctx_;
  HashContext& hasher_;
  BlockHash message_;
  std::vector<BlockHashes> hashed_;
};

}  // namespace

Result<Container> WalkFolder(const fs::path& folder) {
  auto root = platform::Dir::Open(folder);
  if (!root) return Fail(root.error());
  Walker walker;
  if (auto r = walker.Walk(*root, ""); !r) return Fail(r.error());
  Container c = walker.Take();
  // A name that is fine here (a backslash in it, say) may not be elsewhere.
  if (auto r = container::ValidatePaths(c); !r) {
    return Fail(Wrapf(r.error(), "describing {}", folder.string()));
  }
  return c;
}

Result<> WriteSignature(const fs::path& folder, const Container& container, Writer& out,
                        int quality) {
  auto hasher = HashContext::New();
  if (!hasher) return Fail(hasher.error());

  wire::WriteContext outer(out);
  if (auto r = outer.WriteMagic(wire::kSignatureMagic); !r) return r;
  SignatureHeader header;
  header.mutable_compression()->set_algorithm(BROTLI);
  header.mutable_compression()->set_quality(quality);
  if (auto r = outer.WriteMessage(header); !r) return r;

  // Both contexts end in `out`, so the header must be written before anything goes through the
  // compressed one, and `outer` must not be used after that.
  auto compressed = NewBrotliWriter(out, quality);
  wire::WriteContext inner(*compressed);
  if (auto r = inner.WriteMessage(container); !r) return r;
  SignatureWriter writer(inner, *hasher);
  container::ParentFolders folders(folder);
  std::vector<std::byte> buf(kReadSize);
  for (const File& f : container.files()) {
    auto file = folders.OpenFile(f.path(), platform::kReadOnly);
    if (!file) return Fail(file.error());
    if (auto r = writer.HashFile(*file, f.size(), buf); !r) return r;
  }
  // Brotli holds back data until the stream is finished, so the signature is complete only once
  // this succeeds.
  return compressed->Close();
}

Result<Container> WriteSignature(const fs::path& folder, Writer& out, int quality) {
  auto container = WalkFolder(folder);
  if (!container) return Fail(container.error());
  if (auto r = WriteSignature(folder, *container, out, quality); !r) return Fail(r.error());
  return container;
}

Result<> WriteSignatureFile(const fs::path& folder, const Container& container,
                            const fs::path& output, int quality) {
  auto out = AtomicFileWriter::Create(output);
  if (!out) return Fail(out.error());
  if (auto r = WriteSignature(folder, container, *out, quality); !r) return r;
  return out->Commit();
}

Result<Container> WriteSignatureFile(const fs::path& folder, const fs::path& output, int quality) {
  // Walking comes before the output is created, so a file newly made for it is not listed even
  // when `output` lies inside `folder`.
  auto container = WalkFolder(folder);
  if (!container) return Fail(container.error());
  if (auto r = WriteSignatureFile(folder, *container, output, quality); !r) return Fail(r.error());
  return container;
}

}  // namespace orvane::patchengine::signature
