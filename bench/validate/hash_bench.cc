// Block hashing in memory: every supported MD5 path over the same buffer, against the
// digest one block at a time (what signing, validation and the checked upgrade did).
//
//   hash_bench [MiB=256]
#include <chrono>
#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "patchengine/signature/hash.h"

namespace sig = orvane::patchengine::signature;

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
  std::vector<sig::BlockHashes> out(
      static_cast<std::size_t>(sig::BlockCount(static_cast<std::int64_t>(data.size()))));
  std::vector<std::span<const std::byte>> blocks;
  for (std::size_t at = 0; at < data.size(); at += sig::kBlockSize) {
    blocks.push_back(std::span(data).subspan(at, std::min<std::size_t>(sig::kBlockSize, data.size() - at)));
  }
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
      if (auto r = ctx->HashEachBy(path, blocks, out); !r) {
        fmt::print(stderr, "hash_bench: {}\n", r.error().Message());
        return 1;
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
    fmt::print("{:>18}: {:.3f} s for {} MiB, {:.2f} GB/s, {:.2f}x one by one{}\n", name, best, mib,
               static_cast<double>(data.size()) / best / 1e9, one_by_one / best,
               same ? "" : "  RESULTS DIFFER");
  }
}
