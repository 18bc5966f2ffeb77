// Fuzzes the framing reader: a signature-like file (magic, header, a section that
// is stored or Brotli-compressed, then frames) read through a source that cuts
// every read to a few bytes, with checkpoints taken and resumed on the way.
//
// The first input byte steers: bits 0-3 the read slice (1 to 16 bytes), bit 4
// skips the magic, bit 5 exercises checkpoints.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "patchengine/proto/patchengine.pb.h"
#include "patchengine/wire/compression.h"
#include "patchengine/wire/wire.h"
#include "fuzz_support.h"
#include "source/memory.h"

namespace {

using namespace orvane;
using namespace orvane::patchengine;

using fuzz::Check;
using fuzz::Sliced;

// A failed read must say why, and an unexpected end is never a clean end.
void CheckError(const Error& e) {
  Check(!e.Message().empty(), "error without a message");
  if (e.RootKind() == ErrorKind::kUnexpectedEnd) {
    Check(!e.Is(ErrorKind::kEndOfStream), "unexpected end reported as end of stream");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t slice = (data[0] & 0x0F) + 1;
  const bool skip_magic = (data[0] & 0x10) != 0;
  const bool checkpoints = (data[0] & 0x20) != 0;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  auto src = std::make_unique<Sliced>(source::NewMemorySource(bytes), slice);
  wire::ReadContext outer(std::move(src));
  if (!skip_magic) {
    if (auto r = outer.ExpectMagic(wire::kSignatureMagic); !r) {
      CheckError(r.error());
      return 0;
    }
  }
  SignatureHeader header;
  if (auto r = outer.ReadMessage(header); !r) {
    CheckError(r.error());
    return 0;
  }
  Check(outer.Offset() <= static_cast<std::int64_t>(bytes.size()), "outer offset past the end");
  auto inner =
      wire::DecompressWire(outer, header.has_compression() ? &header.compression() : nullptr);
  if (!inner) {
    CheckError(inner.error());
    return 0;
  }
  auto& r = **inner;

  Container container;
  if (auto res = r.ReadMessage(container); !res) {
    CheckError(res.error());
    return 0;
  }

  std::optional<wire::MessageReaderCheckpoint> saved;
  bool resumed = false;
  SyncOp op;
  for (int i = 0; i < 4096; ++i) {
    if (checkpoints && i % 3 == 0) r.WantSave();
    if (checkpoints && !saved) saved = r.PopCheckpoint();
    const auto before = r.Offset();
    auto res = r.ReadMessage(op);
    if (!res) {
      CheckError(res.error());
      if (!saved || resumed) break;
      // Go back and read the rest again.
      resumed = true;
      if (auto back = r.Resume(&*saved); !back) {
        CheckError(back.error());
        return 0;
      }
      Check(r.Offset() == saved->Offset, "resume did not land on the checkpoint");
      continue;
    }
    Check(r.Offset() > before, "a frame consumed nothing");
  }
  return 0;
}
