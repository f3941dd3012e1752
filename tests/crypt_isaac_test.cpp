#include "crypt/crypt_isaac.h"

#include <gtest/gtest.h>

// The published reference output for the all-zero seed: the words of the
// second round, randrsl[0..3] (randvect).
TEST(isaac_core, matches_published_zero_seed_vector) {
    isaac_ctx ctx;
    isaac_init(&ctx, true);
    isaac_refill(&ctx);
    EXPECT_EQ(ctx.randrsl[0], 0xf650e4c8u);
    EXPECT_EQ(ctx.randrsl[1], 0xe448e96du);
    EXPECT_EQ(ctx.randrsl[2], 0x98db2fb4u);
    EXPECT_EQ(ctx.randrsl[3], 0xf5fad54fu);
}
