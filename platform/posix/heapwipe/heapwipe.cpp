// free() and realloc() of the process wrapped around glibc's own allocator: while a
// window is open, or on a thread that asked for it, a block is cleared before it goes back. realloc then always moves,
// so that the old block is cleared as well.
#include "platform/heapwipe.h"

#include <malloc.h>
#include <string.h>

#include <atomic>

extern "C" {
void __libc_free(void* block);
void* __libc_malloc(size_t size);
void* __libc_realloc(void* block, size_t size);
}

// Under a sanitizer its own allocator owns free() and realloc(): nothing is wrapped.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)

namespace platform {
bool canWipeFreedBlocks() { return false; }
void wipeFreedBlocks(bool) {}
void wipeFreedBlocksOfThisThread() {}
}  // namespace platform

#else

namespace {
std::atomic<int> gWindows{0};
// Trivial, so that free() may read it at any point of the thread's life.
thread_local bool tWipeThread = false;

bool wiping() { return gWindows.load(std::memory_order_relaxed) > 0 || tWipeThread; }
}  // namespace

namespace platform {
bool canWipeFreedBlocks() { return true; }
void wipeFreedBlocks(bool on) { gWindows.fetch_add(on ? 1 : -1); }
void wipeFreedBlocksOfThisThread() { tWipeThread = true; }
}  // namespace platform

extern "C" void free(void* block) noexcept {
    if (block != nullptr && wiping())
        explicit_bzero(block, malloc_usable_size(block));
    __libc_free(block);
}

extern "C" void* realloc(void* block, size_t size) noexcept {
    if (block == nullptr || size == 0 || !wiping())
        return __libc_realloc(block, size);
    void* moved = __libc_malloc(size);
    if (moved == nullptr) return nullptr;
    size_t old = malloc_usable_size(block);
    memcpy(moved, block, old < size ? old : size);
    explicit_bzero(block, old);
    __libc_free(block);
    return moved;
}

#endif
