/*
 * Decodes a patch into memory and rebuilds new files from it, so that tests can check both its
 * framing and its effect. ReadPatchFile reads the header, the two file lists and then one entry
 * per new file; Rebuild resolves one such entry against the old folder. In a patch, `target` lists
 * the old build and `source` the new one, so block ranges and bsdiff entries look up their input
 * in `target`. ApplyControls serves both Rebuild and callers that got bare controls from
 * ReadControls.
 */
#include "patch_reader.h"

#include <algorithm>

#include "patchengine/wire/compression.h"
#include "patchengine/wire/wire.h"
#include "source/file.h"
#include "source/memory.h"
#include "support/test_support.h"

namespace orvane::publish::diff::testing {

namespace wire = orvane::patchengine::wire;

Result<ReadPatch> ReadPatchFile(const std::filesystem::path& path) {
  auto file = source::OpenFile(path);
  if (!file) return Fail(file.error());
  wire::ReadContext outer(std::move(*file));
  if (auto r = outer.ExpectMagic(wire::kPatchMagic); !r) return Fail(r.error());
  ReadPatch patch;
  if (auto r = outer.ReadMessage(patch.header); !r) return Fail(r.error());
  // The magic and the header are read directly from the file because the header says how
  // everything after them is compressed.
  auto inner = wire::DecompressWire(outer, &patch.header.compression());
  if (!inner) return Fail(inner.error());
  wire::ReadContext& in = **inner;
  if (auto r = in.ReadMessage(patch.target); !r) return Fail(r.error());
  if (auto r = in.ReadMessage(patch.source); !r) return Fail(r.error());
  for (;;) {
    PatchEntry entry;
    if (auto r = in.ReadMessage(entry.header); !r) {
      // End of stream is the normal finish only here, between entries; within an entry it fails
      // the read.
      if (r.error().RootKind() == ErrorKind::kEndOfStream) break;
      return Fail(r.error());
    }
    // Entries must come in file order without gaps, so an entry's position in the vector is also
    // its index in patch.source.
    if (entry.header.file_index() != static_cast<std::int64_t>(patch.entries.size())) {
      return Fail(
          Errorf("entry {} has file index {}", patch.entries.size(), entry.header.file_index()));
    }
    // A bsdiff entry is its own header, controls up to one marked eof, and then a closing op. Both
    // end marks are checked but not stored.
    if (entry.header.type() == pe::SyncHeader::BSDIFF) {
      entry.bsdiff.emplace();
      if (auto r = in.ReadMessage(*entry.bsdiff); !r) return Fail(r.error());
      for (;;) {
        pe::Control c;
        if (auto r = in.ReadMessage(c); !r) return Fail(r.error());
        if (c.eof()) break;
        entry.controls.push_back(std::move(c));
      }
      pe::SyncOp end;
      if (auto r = in.ReadMessage(end); !r) return Fail(r.error());
      if (end.type() != pe::SyncOp::HEY_YOU_DID_IT) {
        return Fail(Errorf("bsdiff entry {} ends with op type {}", patch.entries.size(),
                           static_cast<int>(end.type())));
      }
    } else {
      for (;;) {
        pe::SyncOp op;
        if (auto r = in.ReadMessage(op); !r) return Fail(r.error());
        if (op.type() == pe::SyncOp::HEY_YOU_DID_IT) break;
        entry.ops.push_back(std::move(op));
      }
      if (entry.ops.empty()) {
        return Fail(Errorf("rsync entry {} has no operation", patch.entries.size()));
      }
    }
    patch.entries.push_back(std::move(entry));
  }
  // A stream that stops cleanly between entries passes the loop above, so missing entries show up
  // only in this count.
  if (patch.entries.size() != static_cast<std::size_t>(patch.source.files_size())) {
    return Fail(Errorf("{} entries for {} files", patch.entries.size(), patch.source.files_size()));
  }
  return patch;
}

bool IsWholeFileCopy(const ReadPatch& patch, const PatchEntry& entry) {
  if (entry.header.type() != pe::SyncHeader::RSYNC || entry.ops.empty()) return false;
  const pe::SyncOp& op = entry.ops.front();
  if (op.type() != pe::SyncOp::BLOCK_RANGE || op.block_index() != 0) return false;
  std::int64_t size = patch.source.files(static_cast<int>(entry.header.file_index())).size();
  // The index comes from the patch, so it is checked before it is used to look up the old file.
  if (op.file_index() < 0 || op.file_index() >= patch.target.files_size()) return false;
  if (patch.target.files(static_cast<int>(op.file_index())).size() != size) return false;
  // The span is the size rounded up to whole blocks: 65553 bytes need 2 blocks, and an empty file
  // needs 0.
  return op.block_span() == (size + 65535) / 65536;
}

Result<std::string> Rebuild(const ReadPatch& patch, std::size_t i,
                            const std::filesystem::path& old_folder) {
  // at() throws when there is no entry `i`, unlike the failures below, which are returned.
  const PatchEntry& entry = patch.entries.at(i);
  auto old_file = [&](std::int64_t index) -> Result<std::string> {
    if (index < 0 || index >= patch.target.files_size()) {
      return Fail(Errorf("no old file {}", index));
    }
    return orvane::testing::ReadFile(old_folder /
                                     patch.target.files(static_cast<int>(index)).path());
  };
  std::string out;
  // A whole-file copy is returned just as it is on disk, without the block arithmetic below.
  if (IsWholeFileCopy(patch, entry)) return old_file(entry.ops.front().file_index());
  if (entry.header.type() == pe::SyncHeader::RSYNC) {
    for (const pe::SyncOp& op : entry.ops) {
      if (op.type() == pe::SyncOp::DATA) {
        out += op.data();
        continue;
      }
      if (op.type() != pe::SyncOp::BLOCK_RANGE)
        return Fail(Errorf("op type {}", static_cast<int>(op.type())));
      auto old = old_file(op.file_index());
      if (!old) return Fail(old.error());
      // The last-block rule, with the size the container gives.
      std::int64_t s = patch.target.files(static_cast<int>(op.file_index())).size();
      std::int64_t last = 65536;
      // A range reaching past the file's end has a short last block. For 131172 bytes, index 1 and
      // span 2 end at 196608, so the last block has 100 bytes and the count is 65636. A range
      // ending exactly at the file's end keeps a full last block.
      if (s < 65536 * (op.block_index() + op.block_span())) last = s % 65536;
      std::int64_t count = last + 65536 * (op.block_span() - 1);
      std::int64_t from = 65536 * op.block_index();
      // The size above comes from the patch, but the file on disk may be shorter. substr throws
      // for a start past the end, while a count that is too long is merely cut.
      if (from > static_cast<std::int64_t>(old->size())) return Fail(Errorf("range past the end"));
      out += old->substr(static_cast<std::size_t>(from), static_cast<std::size_t>(count));
    }
    return out;
  }
  auto old = old_file(entry.bsdiff->target_index());
  if (!old) return Fail(old.error());
  return ApplyControls(*old, entry.controls);
}

Result<std::string> ApplyControls(std::string_view old, const std::vector<pe::Control>& controls) {
  std::string out;
  auto size = static_cast<std::int64_t>(old.size());
  std::int64_t p = 0;
  for (const pe::Control& c : controls) {
    // The position is checked when a control starts, so the last control's seek may lead anywhere.
    // Being exactly at the end is allowed, as a control may only copy.
    if (p < 0 || p > size) return Fail(Errorf("invalid seek to {}, must be in [0,{}]", p, size));
    if (p + static_cast<std::int64_t>(c.add().size()) > size)
      return Fail(Errorf("add run past the end"));
    for (std::size_t k = 0; k < c.add().size(); ++k) {
      // Bytes are added modulo 256: 0xF0 plus 0x20 gives 0x10. A zero in the add run keeps the old
      // byte.
      out += static_cast<char>(static_cast<unsigned char>(old[static_cast<std::size_t>(p) + k]) +
                               static_cast<unsigned char>(c.add()[k]));
    }
    p += static_cast<std::int64_t>(c.add().size());
    out += c.copy();
    // The seek counts from the end of the add run, and copied bytes do not move the old position:
    // from 10, an add of 4 and a seek of -6 lead to 8.
    p += c.seek();
  }
  return out;
}

Result<std::vector<pe::Control>> ReadControls(std::string framed) {
  wire::ReadContext in(source::NewMemorySource(std::move(framed)));
  std::vector<pe::Control> controls;
  for (;;) {
    pe::Control c;
    // Running out of data before the eof control is an error here, so a truncated list is not
    // taken for a complete one.
    if (auto r = in.ReadMessage(c); !r) return Fail(r.error());
    if (c.eof()) break;
    controls.push_back(std::move(c));
  }
  pe::Control extra;
  // Only end of stream is accepted after the eof control; another readable message fails, and so
  // does any other read error.
  if (auto r = in.ReadMessage(extra); r || r.error().RootKind() != ErrorKind::kEndOfStream) {
    return Fail(Errorf("frames after the eof control"));
  }
  return controls;
}

}  // namespace orvane::publish::diff::testing
