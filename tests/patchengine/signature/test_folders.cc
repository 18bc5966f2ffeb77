/*
 * Builds real folders on disk from lists of entries and turns them into signatures that tests can
 * hold against a later state of the folder. The entry makers feed MakeFolder, which creates things
 * in list order. SignatureBytes signs the result into memory and SignatureOf parses those bytes
 * again, so a test that calls it exercises both writing and reading. The folder stays on disk, and
 * removing it is left to the caller.
 */
#include "patchengine/signature/test_folders.h"

#include <sys/stat.h>

#include "patchengine/signature/writer.h"
#include "source/memory.h"
#include "support/test_support.h"

namespace orvane::patchengine::testing {

std::string Pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  // Seed 0 starts from 1, because a state of 0 would stay 0 through every shift and xor.
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

Entry FileEntry(std::string path, std::string content, unsigned mode) {
  return {std::move(path), std::move(content), Entry::Kind::kFile, mode};
}
Entry DirEntry(std::string path, unsigned mode) {
  return {std::move(path), "", Entry::Kind::kDir, mode};
}
Entry LinkEntry(std::string path, std::string dest) {
  return {std::move(path), std::move(dest), Entry::Kind::kSymlink, 0777};
}

void MakeFolder(const std::filesystem::path& root, const std::vector<Entry>& entries) {
  std::filesystem::create_directories(root);
  for (const Entry& e : entries) {
    std::filesystem::path p = root / e.path;
    switch (e.kind) {
      case Entry::Kind::kDir:
        // The mode is set once the directory exists, so the process umask cannot narrow it.
        std::filesystem::create_directories(p);
        ::chmod(p.c_str(), e.mode);
        break;
      case Entry::Kind::kFile:
        std::filesystem::create_directories(p.parent_path());
        orvane::testing::WriteFile(p, e.content);
        ::chmod(p.c_str(), e.mode);
        break;
      case Entry::Kind::kSymlink:
        std::filesystem::create_directories(p.parent_path());
        // The target text is stored as given and need not exist yet.
        std::filesystem::create_symlink(e.content, p);
        break;
    }
  }
}

std::vector<Entry> SampleBuild() {
  // List order is not index order: data/one comes before data/levels/a.bin here, yet the signature
  // numbers it 5 and a.bin 2.
  return {
      DirEntry("bin"),
      DirEntry("data"),
      DirEntry("data/levels"),
      FileEntry("bin/app", Pattern(200 * 1024, 1), 0755),
      FileEntry("bin/empty.cfg", ""),
      FileEntry("data/one", "x"),
      FileEntry("data/levels/a.bin", Pattern(65535, 2)),
      FileEntry("data/levels/b.bin", Pattern(65536, 3)),
      FileEntry("data/levels/c.bin", Pattern(65537, 4)),
      FileEntry("readme.txt", "hello\n"),
      LinkEntry("app", "bin/app"),
      LinkEntry("data/current", "levels"),
  };
}

std::string SignatureBytes(const std::filesystem::path& folder) {
  StringWriter out;
  auto c = signature::WriteSignature(folder, out);
  EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
  return out.data;
}

signature::SignatureInfo SignatureOf(const std::filesystem::path& folder) {
  auto src = source::NewMemorySource(SignatureBytes(folder));
  auto info = signature::ReadSignature({}, *src);
  EXPECT_TRUE(info.has_value()) << (info ? "" : info.error().Message());
  // A failed read is already recorded as a test failure; the empty signature lets the caller run
  // on.
  return info ? std::move(*info) : signature::SignatureInfo{};
}

}  // namespace orvane::patchengine::testing
