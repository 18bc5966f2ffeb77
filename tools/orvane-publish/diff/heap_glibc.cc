#include <malloc.h>

#include "heap.h"

namespace orvane::publish::diff {

void ReturnLargeBlocks() {
  // Blocks from 1 MiB on are mapped on their own and unmapped when freed. A fixed
  // threshold also stops glibc from raising it as blocks are freed.
  constexpr int kThreshold = 1 << 20;
  mallopt(M_MMAP_THRESHOLD, kThreshold);
  mallopt(M_TRIM_THRESHOLD, 2 * kThreshold);
}

}  // namespace orvane::publish::diff
