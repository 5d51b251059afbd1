// Control-block memory: addresses that print in 8 hex digits, zeroed
// blocks, reuse after free, and the heap for what the pool cannot hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <vector>

#include "kernel/cballoc.h"

namespace {

TEST(Cballoc, BlocksPrintInEightDigitsAreZeroedAndReused) {
    const long before = Cb_outstanding;
    std::vector<void *> v;
    for (size_t size : {1u, 40u, 400u, 1000u, 4000u})
        for (int i = 0; i < 300; i++) {
            auto *p = static_cast<unsigned char *>(cb_alloc(size));
            char hex[32];
            snprintf(hex, sizeof hex, "%8.8lx", cb_handle(p));
            EXPECT_EQ(strlen(hex), 8u) << hex;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            for (size_t j = 0; j < size; j++)
                ASSERT_EQ(p[j], 0) << size;
            memset(p, 0xa5, size);
            v.push_back(p);
        }
    EXPECT_EQ(Cb_outstanding, before + static_cast<long>(v.size()));
    EXPECT_EQ(std::set<void *>(v.begin(), v.end()).size(), v.size());
    void *last = v.back();
    for (void *p : v)
        cb_free(p);
    EXPECT_EQ(Cb_outstanding, before);
    // The freed block of that size comes back first, cleared again.
    auto *again = static_cast<unsigned char *>(cb_alloc(4000));
    EXPECT_EQ(again, last);
    EXPECT_EQ(again[0], 0);
    cb_free(again);
    cb_free(nullptr);
}

TEST(Cballoc, LargeBlocksStillWork) {
    auto *p = static_cast<char *>(cb_alloc(100000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p[99999], 0);
    cb_free(p);
}

} // namespace
