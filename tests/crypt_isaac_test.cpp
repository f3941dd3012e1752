#include "crypt/crypt_isaac.h"
#include "support/stack_residue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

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

namespace {

// The mixing words of every step of an initialisation, as the published
// algorithm computes them: what must not stay behind in memory.
std::vector<u32> init_mixing_words(const std::array<u32, isaac_words>& seed) {
    std::array<u32, 8> s;
    s.fill(0x9e3779b9u);
    std::vector<u32> seen;
    auto mix = [&] {
        auto& [a, b, c, d, e, f, g, h] = s;
        a ^= b << 11;
        d += a;
        b += c;
        b ^= c >> 2;
        e += b;
        c += d;
        c ^= d << 8;
        f += c;
        d += e;
        d ^= e >> 16;
        g += d;
        e += f;
        e ^= f << 10;
        h += e;
        f += g;
        f ^= g >> 4;
        a += f;
        g += h;
        g ^= h << 8;
        b += g;
        h += a;
        h ^= a >> 9;
        c += h;
        a += b;
        seen.insert(seen.end(), s.begin(), s.end());
    };
    for (int i = 0; i < 4; ++i) {
        mix();
    }
    std::array<u32, isaac_words> m{};
    using words = const std::array<u32, isaac_words>*;
    for (words src : {words{&seed}, words{&m}}) {
        for (u32 i = 0; i < isaac_words; i += 8) {
            for (u32 k = 0; k < 8; ++k) {
                s[k] += (*src)[i + k];
            }
            mix();
            std::copy(s.begin(), s.end(), m.begin() + i);
        }
    }
    return seen;
}

} // namespace

TEST(isaac_core, initialisation_leaves_no_mixing_state_behind) {
    std::array<u32, isaac_words> seed;
    for (u32 i = 0; i < isaac_words; ++i) {
        seed[i] = 0x01000193u * (i + 7) ^ 0xC0FFEE11u;
    }
    const std::vector<u32> secrets = init_mixing_words(seed);
    isaac_ctx ctx;
    const auto words = tamro_test::stack_words_left_by([&] {
        ctx.randrsl = seed;
        isaac_init(&ctx, true);
    });
    EXPECT_EQ(tamro_test::count_secret_words(words, secrets), 0u);
}
