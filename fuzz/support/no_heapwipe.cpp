// The fuzz targets run under the address sanitizer, whose allocator owns free(): the
// freed-block wiping of the service is left out and its switch does nothing here.
#include "platform/heapwipe.h"

namespace platform {
bool canWipeFreedBlocks() { return false; }
void wipeFreedBlocks(bool) {}
void wipeFreedBlocksOfThisThread() {}
}  // namespace platform
