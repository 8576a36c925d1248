/*
 * Checks the block allocator and its test controls. AllocVec and FreeVec move a live count that
 * tests compare with its value at their start, since blocks from elsewhere may already be counted.
 * HostFailAllocation arms a countdown that makes one later AllocVec return null and then switches
 * itself off.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "skiff/host/exec.h"
#include "skiff/host/testing.h"

TEST(Memory, LiveCountFollowsAllocVecAndFreeVec) {
    size_t before = HostLiveAllocations();
    void *first = AllocVec(100, MEMF_ANY);
    void *second = AllocVec(0, MEMF_CLEAR);
    void *third = AllocVec(0, MEMF_ANY);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    ASSERT_NE(third, nullptr);
    EXPECT_NE(second, third) << "a zero-sized block is still a block of its own";
    EXPECT_EQ(HostLiveAllocations(), before + 3);
    FreeVec(first);
    FreeVec(second);
    // Freeing null is allowed and leaves the count alone.
    FreeVec(nullptr);
    EXPECT_EQ(HostLiveAllocations(), before + 1);
    FreeVec(third);
    EXPECT_EQ(HostLiveAllocations(), before);
}

TEST(Memory, FailsExactlyTheNthNextAllocation) {
    size_t before = HostLiveAllocations();
    HostFailAllocation(3);
    std::vector<void *> blocks;
    // With a count of 3 the third of five allocations fails, blocks[2], which leaves four live
    // blocks.
    for (int i = 0; i < 5; i++) {
        blocks.push_back(AllocVec(16, MEMF_CLEAR));
    }
    EXPECT_NE(blocks[0], nullptr);
    EXPECT_NE(blocks[1], nullptr);
    EXPECT_EQ(blocks[2], nullptr);
    EXPECT_NE(blocks[3], nullptr) << "the injection fires once";
    EXPECT_NE(blocks[4], nullptr);
    EXPECT_EQ(HostLiveAllocations(), before + 4) << "a failed allocation is not counted";
    // The list still contains the null of the failed allocation, which FreeVec accepts.
    for (void *block : blocks) {
        FreeVec(block);
    }

    HostFailAllocation(2);
    EXPECT_EQ(HostAllocationsBeforeFailure(), 2u);
    void *first = AllocVec(16, MEMF_ANY);
    EXPECT_EQ(HostAllocationsBeforeFailure(), 1u);
    EXPECT_EQ(AllocVec(16, MEMF_ANY), nullptr);
    EXPECT_EQ(HostAllocationsBeforeFailure(), 0u) << "spent once it has fired";
    FreeVec(first);

    HostFailAllocation(1);
    EXPECT_EQ(AllocVec(16, MEMF_ANY), nullptr);
    HostFailAllocation(2);
    HostFailAllocation(0);
    // Two allocations are needed to prove the cancelling, as the cancelled countdown would have
    // hit the second.
    void *kept = AllocVec(16, MEMF_ANY);
    void *next = AllocVec(16, MEMF_ANY);
    EXPECT_NE(kept, nullptr);
    EXPECT_NE(next, nullptr) << "0 switches the injection off";
    FreeVec(kept);
    FreeVec(next);
    EXPECT_EQ(HostLiveAllocations(), before);
}

TEST(Memory, ClearFlagZeroFillsReusedMemory) {
    // Dirty blocks of the sizes the library uses, release them, then ask again.
    for (size_t size : {size_t{16}, size_t{16294}, size_t{1 << 20}}) {
        void *dirty = AllocVec(size, MEMF_ANY);
        ASSERT_NE(dirty, nullptr);
        // Without this a block could be zero by chance, and a missing clear would go unnoticed.
        std::memset(dirty, 0xA5, size);
        FreeVec(dirty);
        auto *block = static_cast<unsigned char *>(AllocVec(size, MEMF_CLEAR));
        ASSERT_NE(block, nullptr);
        // Counting gives one failure per size instead of up to a million for the largest block.
        size_t nonZero = 0;
        for (size_t i = 0; i < size; i++) {
            nonZero += block[i] != 0;
        }
        EXPECT_EQ(nonZero, 0u) << "size " << size;
        FreeVec(block);
    }
}
