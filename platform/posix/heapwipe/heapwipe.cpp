// free() and realloc() of the process wrapped around glibc's own allocator: while a
// window is open, or on a thread that asked for it, a block is cleared before it goes
// back. realloc then always moves, so that the old block is cleared as well.
//
// A thread that wipes all it frees keeps its last few large blocks (cleared) for its
// next requests of about their size instead of handing them back: the TLS stack takes and
// frees a record buffer of some 17 KiB several times per request, and a block that comes
// straight back is still in the cache when it is cleared again, where one that the
// allocator placed anew is not. malloc() and calloc() are wrapped for this.
#include "platform/heapwipe.h"

#include <malloc.h>
#include <pthread.h>
#include <string.h>

#include <atomic>

extern "C" {
void __libc_free(void* block);
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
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

// The kept blocks of a wiping thread: cleared, and given back when the thread ends.
constexpr size_t kKeptSmallest = 4096;
constexpr size_t kKeptLargest = 64 * 1024;
constexpr size_t kKeptBytes = 128 * 1024;
constexpr int kKeptCount = 8;

struct KeptBlocks {
    void* block[kKeptCount];
    size_t size[kKeptCount];  // usable size
    int count;
    size_t bytes;
};
thread_local KeptBlocks tKept;  // trivial as well
pthread_key_t gKeptKey;
pthread_once_t gKeptKeyOnce = PTHREAD_ONCE_INIT;

void giveBackKept(void* kept) {
    auto* blocks = static_cast<KeptBlocks*>(kept);
    for (int i = 0; i < blocks->count; ++i) __libc_free(blocks->block[i]);
    blocks->count = 0;
    blocks->bytes = 0;
}

void makeKeptKey() { pthread_key_create(&gKeptKey, giveBackKept); }

// Keeps a cleared block of this thread; false when it is not of a kept size or there is
// no room.
bool keep(void* block, size_t size) {
    if (size < kKeptSmallest || size > kKeptLargest) return false;
    KeptBlocks& kept = tKept;
    if (kept.count == kKeptCount || kept.bytes + size > kKeptBytes) return false;
    if (kept.count == 0 && kept.bytes == 0) {
        // The first block the thread keeps: have it given back when the thread ends.
        pthread_once(&gKeptKeyOnce, makeKeptKey);
        pthread_setspecific(gKeptKey, &kept);
    }
    kept.block[kept.count] = block;
    kept.size[kept.count] = size;
    ++kept.count;
    kept.bytes += size;
    return true;
}

// The kept block last put back that holds size bytes without wasting more than a
// quarter of itself; null when there is none. It is all zero bytes.
void* takeKept(size_t size) {
    if (!tWipeThread || size < kKeptSmallest || size > kKeptLargest) return nullptr;
    KeptBlocks& kept = tKept;
    for (int i = kept.count - 1; i >= 0; --i) {
        if (kept.size[i] < size || kept.size[i] - size > kept.size[i] / 4) continue;
        void* block = kept.block[i];
        kept.bytes -= kept.size[i];
        --kept.count;
        kept.block[i] = kept.block[kept.count];
        kept.size[i] = kept.size[kept.count];
        return block;
    }
    return nullptr;
}
}  // namespace

namespace platform {
bool canWipeFreedBlocks() { return true; }
void wipeFreedBlocks(bool on) { gWindows.fetch_add(on ? 1 : -1); }
void wipeFreedBlocksOfThisThread() { tWipeThread = true; }
}  // namespace platform

extern "C" void free(void* block) noexcept {
    if (block == nullptr) return;
    if (!wiping()) {
        __libc_free(block);
        return;
    }
    size_t size = malloc_usable_size(block);
    explicit_bzero(block, size);
    if (!tWipeThread || !keep(block, size)) __libc_free(block);
}

extern "C" void* malloc(size_t size) noexcept {
    if (void* kept = takeKept(size)) return kept;
    return __libc_malloc(size);
}

extern "C" void* calloc(size_t count, size_t size) noexcept {
    size_t total;
    if (!__builtin_mul_overflow(count, size, &total)) {
        if (void* kept = takeKept(total)) return kept;
    }
    return __libc_calloc(count, size);
}

extern "C" void* realloc(void* block, size_t size) noexcept {
    if (block == nullptr || !wiping()) return __libc_realloc(block, size);
    // A size of 0 frees the block, which is then cleared like any other.
    if (size == 0) {
        free(block);
        return nullptr;
    }
    void* moved = __libc_malloc(size);
    if (moved == nullptr) return nullptr;
    size_t old = malloc_usable_size(block);
    memcpy(moved, block, old < size ? old : size);
    free(block);
    return moved;
}

#endif
