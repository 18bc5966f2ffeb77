/*
 * Puts patch files together in memory so that tests can feed them to the patcher. Messages become
 * frames through a wire::WriteContext and are gathered in one string: target container, source
 * container, then entries in the order of the calls. Build sets the magic and a plain header
 * before that string and compresses it only for BROTLI. The free functions supply matching
 * containers, operations and folders on disk. Entries are not compared with the containers, so a
 * test can describe files that don't exist.
 */
#include "patchengine/patcher/patch_builder.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>

#include "patchengine/wire/wire.h"

namespace orvane::patchengine::testing {
namespace {

// Each message gets a writer and context of its own, so no state passes from one frame to the
// next. A failed write is reported to gtest, but the caller goes on.
void Append(std::string& out, const google::protobuf::MessageLite& message) {
  StringWriter frame;
  wire::WriteContext ctx(frame);
  auto r = ctx.WriteMessage(message);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  out += frame.data;
}

}  // namespace

Container MakeContainer(const std::vector<FileSpec>& files, const std::vector<std::string>& dirs,
                        const std::map<std::string, std::string>& links) {
  Container c;
  std::int64_t total = 0;
  for (const auto& d : dirs) {
    auto* dir = c.add_dirs();
    dir->set_path(d);
    dir->set_mode(0755);
  }
  for (const auto& f : files) {
    auto* file = c.add_files();
    file->set_path(f.path);
    file->set_size(f.size);
    file->set_mode(f.mode);
    // Sizes are added unchecked; a negative one goes into both the file entry and the total.
    total += f.size;
  }
  for (const auto& [path, dest] : links) {
    auto* link = c.add_symlinks();
    link->set_path(path);
    link->set_dest(dest);
    link->set_mode(0777);
  }
  c.set_size(total);
  return c;
}

Container ContainerOf(const std::map<std::string, std::string>& contents,
                      const std::vector<std::string>& dirs) {
  std::vector<FileSpec> files;
  for (const auto& [path, bytes] : contents) {
    // The map iterates in path order, so file indexes follow the sorted paths: {"b", "a"} gives a
    // index 0 and b index 1.
    files.push_back({.path = path, .size = static_cast<std::int64_t>(bytes.size())});
  }
  return MakeContainer(files, dirs);
}

void WriteTree(const std::filesystem::path& folder,
               const std::map<std::string, std::string>& contents) {
  for (const auto& [path, bytes] : contents) {
    auto p = folder / path;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // ASSERT_TRUE leaves only this function; the calling test goes on after the failure.
    ASSERT_TRUE(out.good()) << p;
  }
}

SyncOp BlockRange(std::int64_t file_index, std::int64_t block_index, std::int64_t block_span) {
  SyncOp op;
  op.set_type(SyncOp::BLOCK_RANGE);
  op.set_file_index(file_index);
  op.set_block_index(block_index);
  op.set_block_span(block_span);
  return op;
}

SyncOp Data(std::string bytes) {
  SyncOp op;
  op.set_type(SyncOp::DATA);
  op.set_data(std::move(bytes));
  return op;
}

SyncOp End() {
  SyncOp op;
  op.set_type(SyncOp::HEY_YOU_DID_IT);
  return op;
}

Control Ctl(std::string add, std::string copy, std::int64_t seek) {
  Control c;
  c.set_add(std::move(add));
  c.set_copy(std::move(copy));
  c.set_seek(seek);
  return c;
}

PatchBuilder::PatchBuilder(Container target, Container source, CompressionAlgorithm algorithm)
    : algorithm_(algorithm) {
  Append(section_, target);
  Append(section_, source);
}

PatchBuilder& PatchBuilder::Frame(const google::protobuf::MessageLite& message) {
  Append(section_, message);
  return *this;
}

// No length is put in front, so the bytes can stand for a cut or oversized frame.
PatchBuilder& PatchBuilder::Raw(std::string bytes) {
  section_ += bytes;
  return *this;
}

// Empty `ops` still give a header and an end marker.
PatchBuilder& PatchBuilder::Rsync(std::int64_t file_index, const std::vector<SyncOp>& ops) {
  SyncHeader header;
  header.set_type(SyncHeader::RSYNC);
  header.set_file_index(file_index);
  Frame(header);
  for (const auto& op : ops) Frame(op);
  return Frame(End());
}

PatchBuilder& PatchBuilder::Bsdiff(std::int64_t file_index, std::int64_t target_index,
                                   const std::vector<Control>& controls) {
  SyncHeader header;
  header.set_type(SyncHeader::BSDIFF);
  header.set_file_index(file_index);
  Frame(header);
  BsdiffHeader bsdiff;
  bsdiff.set_target_index(target_index);
  Frame(bsdiff);
  for (const auto& c : controls) Frame(c);
  // The eof control closes the inner series of controls; the SyncOp after it closes the whole
  // entry.
  Control eof;
  eof.set_eof(true);
  Frame(eof);
  return Frame(End());
}

// The section is only read, so Build can be called again, also after more entries were added.
std::string PatchBuilder::Build() const {
  StringWriter magic;
  wire::WriteContext ctx(magic);
  EXPECT_TRUE(ctx.WriteMagic(wire::kPatchMagic).has_value());
  std::string out = std::move(magic.data);
  PatchHeader header;
  header.mutable_compression()->set_algorithm(algorithm_);
  header.mutable_compression()->set_quality(1);
  Append(out, header);
  // For GZIP the section stays uncompressed although the header names GZIP, which is enough to
  // test an algorithm without a decompressor.
  out += algorithm_ == BROTLI ? BrotliCompress(section_) : section_;
  return out;
}

std::string BrotliCompress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  // In and out value: the room in `out` before the call, the bytes really written after it, to
  // which the string is then cut.
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                        reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                        reinterpret_cast<std::uint8_t*>(out.data()));
  EXPECT_TRUE(ok) << "brotli compression failed";
  out.resize(size);
  return out;
}

}  // namespace orvane::patchengine::testing
