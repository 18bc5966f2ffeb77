// Reads a patch file back through the framing reader, and a plain interpreter of
// its entries that the tests hold the maker's output against.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "patchengine/proto/patchengine.pb.h"

namespace orvane::publish::diff::testing {

namespace pe = orvane::patchengine;

struct PatchEntry {
  pe::SyncHeader header;
  std::optional<pe::BsdiffHeader> bsdiff;
  std::vector<pe::SyncOp> ops;        // RSYNC: the operations, the end marker not kept
  std::vector<pe::Control> controls;  // BSDIFF: the controls, the eof one not kept
};

struct ReadPatch {
  pe::PatchHeader header;
  pe::Container target, source;
  std::vector<PatchEntry> entries;
};

// Reads the whole patch. Fails on anything out of its layout: entries out of
// order, an RSYNC entry with no operation, a missing end marker, bytes after the
// last entry.
[[nodiscard]] Result<ReadPatch> ReadPatchFile(const std::filesystem::path& path);

// The content of new file `i` as the entry rebuilds it from the old folder,
// applying block ranges with their last-block rule and controls as the patch
// format defines them.
[[nodiscard]] Result<std::string> Rebuild(const ReadPatch& patch, std::size_t i,
                                          const std::filesystem::path& old_folder);

// The new file that `controls` make from `old`. Fails like an applier would when a
// control starts outside the old file or a difference run goes past its end.
[[nodiscard]] Result<std::string> ApplyControls(std::string_view old,
                                                const std::vector<pe::Control>& controls);

// The Control frames in `framed` up to the one with eof set (not kept); fails on
// anything after it.
[[nodiscard]] Result<std::vector<pe::Control>> ReadControls(std::string framed);

// Whether an RSYNC entry is a whole-file copy as appliers see it.
[[nodiscard]] bool IsWholeFileCopy(const ReadPatch& patch, const PatchEntry& entry);

}  // namespace orvane::publish::diff::testing
