// Block hashing in memory: every supported MD5 path over the same buffer, against the
// digest one block at a time (what signing, validation and the checked upgrade did).
// The buffer is cut two ways: into whole 64 KiB blocks, and as a folder of small
// files is, into blocks of 1 byte to 64 KiB (lengths spread evenly on a log scale).
//
//   hash_bench [MiB=256]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "patchengine/signature/hash.h"

namespace sig = orvane::patchengine::signature;

namespace {

// Every supported path over `blocks`, best of three; 1 when one fails. Blocks go to
// the hasher in runs of at most `batch` bytes, as callers holding a buffer give them.
int Measure(sig::HashContext& ctx, std::span<const std::span<const std::byte>> blocks,
            std::size_t bytes, std::size_t batch) {
  std::vector<std::pair<std::size_t, std::size_t>> runs;  // first block, count
  for (std::size_t k = 0, held = 0; k < blocks.size(); ++k) {
    if (runs.empty() || held + blocks[k].size() > batch) {
      runs.push_back({k, 0});
      held = 0;
    }
    ++runs.back().second;
    held += blocks[k].size();
  }
  std::vector<sig::BlockHashes> out(blocks.size());
  std::vector<sig::BlockHashes> first;
  double one_by_one = 0;
  const std::pair<sig::Md5Path, const char*> paths[] = {{sig::Md5Path::kOneByOne, "one by one"},
                                                       {sig::Md5Path::kSse2, "SSE2, 8 lanes"},
                                                       {sig::Md5Path::kAvx2, "AVX2, 16 lanes"},
                                                       {sig::Md5Path::kAvx512, "AVX-512, 16 lanes"}};
  for (auto [path, name] : paths) {
    if (!sig::Supported(path)) {
      fmt::print("{:>18}: not supported here\n", name);
      continue;
    }
    double best = 1e9;
    for (int run = 0; run < 3; ++run) {
      auto start = std::chrono::steady_clock::now();
      for (auto [first_block, count] : runs) {
        if (auto r = ctx.HashEachBy(path, blocks.subspan(first_block, count),
                                    std::span(out).subspan(first_block, count));
            !r) {
          fmt::print(stderr, "hash_bench: {}\n", r.error().Message());
          return 1;
        }
      }
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    if (first.empty()) {
      first = out;
      one_by_one = best;
    }
    bool same = true;
    for (std::size_t k = 0; k < out.size(); ++k) {
      same = same && out[k].weak == first[k].weak && out[k].strong == first[k].strong;
    }
    fmt::print("{:>18}: {:.3f} s, {:.2f} GB/s, {:.2f}x one by one{}\n", name, best,
               static_cast<double>(bytes) / best / 1e9, one_by_one / best,
               same ? "" : "  RESULTS DIFFER");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  if (mib == 0) {
    fmt::print(stderr, "usage: hash_bench [MiB, at least 1; default 256]\n");
    return 2;
  }
  std::vector<std::byte> data(mib << 20);
  std::uint32_t x = 2463534242u;
  for (auto& b : data) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::byte>(x);
  }
  auto ctx = sig::HashContext::New();
  if (!ctx) return 1;

  std::vector<std::span<const std::byte>> whole;
  for (std::size_t at = 0; at < data.size(); at += sig::kBlockSize) {
    whole.push_back(std::span(data).subspan(at, std::min<std::size_t>(sig::kBlockSize, data.size() - at)));
  }
  fmt::print("{} MiB in {} whole blocks:\n", mib, whole.size());
  constexpr std::size_t kBatch = 16 * sig::kBlockSize;  // the folder check's buffer
  if (Measure(*ctx, whole, data.size(), kBatch) != 0) return 1;

  std::vector<std::span<const std::byte>> small;
  std::size_t at = 0;
  for (std::uint32_t y = 88172645u; at < data.size();) {
    y ^= y << 13, y ^= y >> 17, y ^= y << 5;
    auto length = static_cast<std::size_t>(std::exp(std::log(65536.0) * (y % 10000) / 10000.0));
    length = std::min(length, data.size() - at);
    small.push_back(std::span(data).subspan(at, length));
    at += length;
  }
  fmt::print("{} MiB in {} blocks of 1 B to 64 KiB, 1 MiB at a time:\n", mib, small.size());
  if (Measure(*ctx, small, data.size(), kBatch) != 0) return 1;
  return 0;
}
