// Fuzzes the patch reader and applier: a patch applied to a small old build on
// disk, written into a fresh folder, read through a source that cuts every read
// to a few bytes.
//
// The first input byte steers: bits 0-3 the read slice (1 to 16 bytes); bit 4
// takes the rest of the input as the whole patch file, otherwise it is the
// uncompressed section (containers and entries) behind a magic and a header;
// bit 5 then compresses that section with Brotli.
//
// Whatever the patch says, the old build is never changed, nothing appears beside
// the two folders, and a patch that applies gives every new file its listed size.
#include <brotli/encode.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "patchengine/patcher/patcher.h"
#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wire/wire.h"
#include "fuzz_support.h"
#include "source/memory.h"

namespace {

namespace fs = std::filesystem;
using namespace orvane;
using namespace orvane::patchengine;

using fuzz::Check;
using fuzz::Sliced;

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The old build: a file of two blocks and a bit, a short one, an empty one, in a
// folder of its own.
struct World {
  fs::path root;
  fs::path old_dir;
  fs::path out_dir;
  std::string big;

  World() {
    char tmpl[] = "/tmp/orvane-patch-fuzz-XXXXXX";
    Check(::mkdtemp(tmpl) != nullptr, "mkdtemp");
    root = tmpl;
    old_dir = root / "old";
    out_dir = root / "out";
    fs::create_directories(old_dir / "sub");
    big.resize(2 * 65536 + 1000);
    std::uint32_t x = 1;
    for (auto& c : big) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>(x >> 16);
    }
    std::ofstream(old_dir / "big.bin", std::ios::binary) << big;
    std::ofstream(old_dir / "sub/small.txt", std::ios::binary) << "small file";
    std::ofstream(old_dir / "empty", std::ios::binary);
  }
  ~World() { fs::remove_all(root); }

  void CheckOldBuild() const {
    Check(Slurp(old_dir / "big.bin") == big, "old big.bin changed");
    Check(Slurp(old_dir / "sub/small.txt") == "small file", "old small.txt changed");
    Check(fs::file_size(old_dir / "empty") == 0, "old empty changed");
    int entries = 0;
    for (const auto& e : fs::directory_iterator(root)) {
      const auto name = e.path().filename();
      Check(name == "old" || name == "out", "something written beside the folders");
      ++entries;
    }
    Check(entries <= 2, "extra entries");
  }
};

// Removed again when the fuzzer exits.
World& TheWorld() {
  static World world;
  return world;
}

std::string Compress(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

std::string Frame(std::string section, bool brotli) {
  StringWriter out;
  wire::WriteContext ctx(out);
  Check(ctx.WriteMagic(wire::kPatchMagic).has_value(), "magic");
  PatchHeader header;
  header.mutable_compression()->set_algorithm(brotli ? BROTLI : NONE);
  Check(ctx.WriteMessage(header).has_value(), "header");
  return out.data + (brotli ? Compress(section) : section);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  World& world = TheWorld();
  const std::size_t slice = (data[0] & 0x0F) + 1;
  const bool whole_file = (data[0] & 0x10) != 0;
  const bool brotli = (data[0] & 0x20) != 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string patch = whole_file ? rest : Frame(rest, brotli);

  fs::remove_all(world.out_dir);
  Sliced src(source::NewMemorySource(patch), slice);
  auto applied = patcher::ApplyPatch(src, world.old_dir, world.out_dir, {});
  if (!applied) {
    Check(!applied.error().Message().empty(), "error without a message");
  } else {
    // Every new file was written in full: read the containers again to know them.
    Sliced again(source::NewMemorySource(patch), 64);
    auto p = patcher::New(again, {});
    Check(p.has_value(), "a patch that applied cannot be opened again");
    for (const auto& f : (*p)->GetSourceContainer().files()) {
      struct stat st {};
      const auto path = world.out_dir / f.path();
      Check(::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode), "new file missing");
      Check(st.st_size == f.size(), "new file not at its listed size");
    }
  }
  world.CheckOldBuild();
  return 0;
}
