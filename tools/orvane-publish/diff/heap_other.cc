#include "heap.h"

namespace orvane::publish::diff {

// Other allocators (the Windows heap) already hand large blocks back on free.
void ReturnLargeBlocks() {}

}  // namespace orvane::publish::diff
