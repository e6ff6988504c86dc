// Freed-block wiping on a daemon thread: what the thread frees is cleared, and its large
// blocks come back cleared for its next requests.
// The tests look at blocks after they were freed, which only this allocator allows:
// a kept block stays the process's, and the allocator's own links sit in the first
// bytes of any other freed block.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/heapwipe.h"

namespace {

// Where a block is, kept as a number so that it may be looked at once freed; the empty
// asm hides where the number came from, or the compiler warns of a use after free.
uintptr_t at(const void* block) {
    uintptr_t address = reinterpret_cast<uintptr_t>(block);
    asm volatile("" : "+r"(address));
    return address;
}

// Bytes of [from, size) of the block at that address that are not zero.
size_t dirtyBytes(uintptr_t block, size_t from, size_t size) {
    const volatile unsigned char* p = reinterpret_cast<const volatile unsigned char*>(block);
    size_t dirty = 0;
    for (size_t i = from; i < size; ++i) dirty += p[i] != 0;
    return dirty;
}

void onWipingThread(void (*body)()) {
    std::thread([body] {
        platform::wipeFreedBlocksOfThisThread();
        body();
    }).join();
}

TEST(HeapWipe, WhatAWipingThreadFreesIsCleared) {
    if (!platform::canWipeFreedBlocks()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
    onWipingThread([] {
        // Sizes from the thread's small cache, the heap's bins and a mapped block.
        for (size_t size : {24u, 700u, 3000u, 200000u}) {
            SCOPED_TRACE(size);
            auto* block = static_cast<char*>(std::malloc(size));
            ASSERT_NE(block, nullptr);
            size_t usable = malloc_usable_size(block);
            std::memset(block, 'S', usable);
            if (size == 200000u) {
                // A mapped block is gone once freed: its clearing is seen through realloc,
                // which moves it and clears the old place before letting it go.
                auto* moved = static_cast<char*>(std::realloc(block, size + 1));
                ASSERT_NE(moved, nullptr);
                EXPECT_EQ(moved[size - 1], 'S');
                std::free(moved);
                continue;
            }
            uintptr_t freed = at(block);
            std::free(block);
            // The allocator's links take the first two words of a freed block.
            EXPECT_EQ(dirtyBytes(freed, 2 * sizeof(void*), usable), 0u);
        }
        // realloc to nothing frees the block, cleared as well.
        auto* block = static_cast<char*>(std::malloc(700));
        ASSERT_NE(block, nullptr);
        std::memset(block, 'S', 700);
        uintptr_t freed = at(block);
        EXPECT_EQ(std::realloc(block, 0), nullptr);
        EXPECT_EQ(dirtyBytes(freed, 2 * sizeof(void*), 700), 0u);
    });
}

TEST(HeapWipe, LargeBlocksComeBackClearedToTheThreadThatFreedThem) {
    if (!platform::canWipeFreedBlocks()) GTEST_SKIP() << "the sanitizer's allocator owns free()";
    onWipingThread([] {
        // A record buffer of the TLS stack, taken and given back again and again.
        constexpr size_t kRecord = 17000;
        auto* first = static_cast<char*>(std::malloc(kRecord));
        ASSERT_NE(first, nullptr);
        std::memset(first, 'S', kRecord);
        uintptr_t kept = at(first);
        std::free(first);
        EXPECT_EQ(dirtyBytes(kept, 0, kRecord), 0u);

        auto* again = static_cast<char*>(std::calloc(1, kRecord));
        EXPECT_EQ(at(again), kept);
        EXPECT_EQ(dirtyBytes(at(again), 0, kRecord), 0u);
        std::memset(again, 'S', 100);
        std::free(again);

        auto* next = static_cast<char*>(std::malloc(kRecord - 1000));
        EXPECT_EQ(at(next), kept);
        EXPECT_EQ(dirtyBytes(at(next), 0, kRecord - 1000), 0u);
        // A much smaller request does not take a large block and leave most of it unused.
        std::free(next);
        auto* small = static_cast<char*>(std::malloc(5000));
        EXPECT_NE(at(small), kept);
        std::free(small);
    });
}

}  // namespace
