/*
 * Loads a signature into memory, then builds an index into it by file. ReadSignature takes the
 * magic and header from the raw stream, and the container and block hashes through a second
 * context, appending the hashes to one flat list in which only position tells the file.
 * ComputeHashInfo checks the list's length against the container's sizes and works out where each
 * file's run begins. A signature cut short can therefore be read, but gets no index.
 */
#include "patchengine/signature/signature.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "patchengine/wire/compression.h"
#include "patchengine/wire/wire.h"

namespace orvane::patchengine::signature {
Result<SignatureInfo> ReadSignature(std::stop_token stop, source::SeekSource& source) {
  wire::ReadContext raw(source);
  if (auto r = raw.ExpectMagic(wire::kSignatureMagic); !r) return Fail(r.error());
  SignatureHeader header;
  if (auto r = raw.ReadMessage(header); !r) {
    return Fail(Wrap(r.error(), "reading signature header"));
  }
  auto ctx = wire::DecompressWire(raw, header.has_compression() ? &header.compression() : nullptr);
  if (!ctx) return Fail(ctx.error());

  SignatureInfo info;
  if (auto r = (*ctx)->ReadMessage(info.Container); !r) {
    if (!source::IsEndOfStream(r.error())) return Fail(Wrap(r.error(), "reading container"));
    // Clearing drops whatever the failed read may have left, so the caller gets no files and no
    // hashes.
    info.Container.Clear();
    return info;
  }
  const auto& files = info.Container.files();
  for (int i = 0; i < files.size(); ++i) {
    if (files[i].size() < 0) {
      return Fail(Errorf("file {} ({}) has a negative size in the signature", i, files[i].path()));
    }
  }

  // Every file has one record at least (an empty file too); reserving them up
  // front spares a build of many files the vector's doublings. A container whose
  // sizes claim more is read as it comes.
  constexpr std::int64_t kMaxReserved = std::int64_t{1} << 20;
  std::int64_t expected = 0;
  for (const File& f : files) expected = std::min(kMaxReserved, expected + BlockCount(f.size()));
  info.Hashes.reserve(static_cast<std::size_t>(expected));

  BlockHash message;
  bool ended = false;
  for (int i = 0; i < files.size() && !ended; ++i) {
    if (stop.stop_requested()) return Fail(Errorf(ErrorKind::kCancelled, "cancelled"));
    const std::int64_t size = files[i].size();
    const std::int64_t blocks = BlockCount(size);
    for (std::int64_t k = 0; k < blocks; ++k) {
      if (auto r = (*ctx)->ReadMessage(message); !r) {
        if (source::IsEndOfStream(r.error())) {
          ended = true;  // the next files' reads would meet the end as well
          break;
        }
        return Fail(Wrapf(r.error(), "reading block hash {} of file {}", k, i));
      }
      // The memcpy below takes kStrongHashSize bytes whatever the message holds, so a shorter hash
      // must be refused first.
      if (message.strong_hash().size() != kStrongHashSize) {
        return Fail(Errorf("block hash {} of file {} ({}) has a strong hash of {} bytes, expected {}",
                           k, i, files[i].path(), message.strong_hash().size(),
                           kStrongHashSize));
      }
      BlockHashRecord& rec = info.Hashes.emplace_back();
      rec.WeakHash = message.weak_hash();
      // With 150000 bytes, block 2 would end at 196608, so it gets 150000 % 65536 = 18928. With
      // 131072 bytes, block 1 ends exactly at the size and gets 0.
      rec.ShortSize = (k + 1) * kBlockSize > size ? static_cast<std::int32_t>(size % kBlockSize) : 0;
      std::memcpy(rec.StrongHash.data(), message.strong_hash().data(), kStrongHashSize);
    }
  }
  return info;
}

Result<HashInfo> ComputeHashInfo(const SignatureInfo& info) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t expected = 0;
  for (const File& f : info.Container.files()) {
    std::int64_t n = BlockCount(f.size());
    // Stops at the maximum instead of overflowing; no vector holds that many records, so the check
    // below then fails.
    expected = expected > kMax - n ? kMax : expected + n;
  }
  const auto held = static_cast<std::int64_t>(info.Hashes.size());
  if (held != expected) {
    return Fail(Errorf("expected to have {} hashes in signature, had {}", expected, held));
  }
  const auto& files = info.Container.files();
  std::vector<std::size_t> starts;
  starts.reserve(static_cast<std::size_t>(files.size()) + 1);
  std::size_t p = 0;
  for (const File& f : files) {
    starts.push_back(p);
    p += static_cast<std::size_t>(BlockCount(f.size()));
  }
  // The closing entry gives the last file an end: files of 150000, 0 and 65536 bytes give 0, 3, 4,
  // 5.
  starts.push_back(p);
  return HashInfo(info.Container, info.Hashes, std::move(starts));
}

}  // namespace orvane::patchengine::signature
