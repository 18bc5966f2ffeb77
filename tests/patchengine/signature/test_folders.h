// Build folders made for tests, and signatures of them held in memory.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "patchengine/signature/signature.h"
#include "patchengine/wire/io.h"
#include "source/source.h"

namespace orvane::patchengine::testing {

// `n` bytes that vary from block to block and compress poorly.
std::string Pattern(std::size_t n, unsigned seed);

struct Entry {
  enum class Kind { kFile, kDir, kSymlink };
  std::string path;     // relative, "/"
  std::string content;  // a link's target for kSymlink
  Kind kind = Kind::kFile;
  unsigned mode = 0644;
};
Entry FileEntry(std::string path, std::string content, unsigned mode = 0644);
Entry DirEntry(std::string path, unsigned mode = 0755);
Entry LinkEntry(std::string path, std::string dest);

// Creates the entries under `root` (parents of files are created as needed).
void MakeFolder(const std::filesystem::path& root, const std::vector<Entry>& entries);

// A folder with a bit of everything: nested folders, files of 0, 1, 65535, 65536,
// 65537 and 200 KiB bytes, an executable, symbolic links.
std::vector<Entry> SampleBuild();

using ::orvane::patchengine::StringWriter;

// The signature of `folder` as bytes, and read back.
std::string SignatureBytes(const std::filesystem::path& folder);
signature::SignatureInfo SignatureOf(const std::filesystem::path& folder);

}  // namespace orvane::patchengine::testing
