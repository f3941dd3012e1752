#include "crypt/crypt_isaac.h"
#include "support/crypt_fixture.h"
#include "support/stack_residue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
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

namespace {

bool same_state(const isaac_ctx& x, const isaac_ctx& y) {
    return x.randmem == y.randmem && x.randa == y.randa && x.randb == y.randb &&
           x.randc == y.randc && x.randcnt == y.randcnt && x.randrsl == y.randrsl;
}

} // namespace

// Rounds computed ahead between other work reach the generator in order: its
// words, and its state after detach, are those of a generator that computed
// every round itself, whether the work ran ahead by nothing, by a few words,
// by whole rounds or until the ring was full.
TEST(isaac_ahead, draws_and_final_state_equal_those_of_a_plain_generator) {
    struct pattern {
        const char* name;
        u32 steps_between_draws; // step4 calls between two runs of draws
        u32 draws_per_run;
    };
    const pattern patterns[] = {
        {"no work ahead", 0, 300},        {"part of a round", 5, 100}, {"whole rounds", 200, 1000},
        {"the ring filled", 20000, 7000}, {"single draws", 3, 1},
    };
    // The largest ring and the smallest: the start slot and two rounds.
    for (const std::size_t slots : {std::size_t{isaac_ahead::ring_rounds + 1}, std::size_t{3}})
        for (const auto& p : patterns) {
            isaac_ctx plain = tamro_test::seeded_isaac(7);
            isaac_ctx fed = tamro_test::seeded_isaac(7);
            // Part of the first round is already drawn when the feed comes.
            for (int i = 0; i < 37; ++i) {
                ASSERT_EQ(isaac_next(&fed), isaac_next(&plain));
            }
            std::vector<isaac_ctx> ring(slots);
            {
                isaac_ahead ahead;
                ahead.attach(&fed, ring);
                for (int run = 0; run < 12; ++run) {
                    isaac_ahead::cursor c = ahead.resume();
                    for (u32 s = 0; s < p.steps_between_draws; ++s) {
                        ahead.step4(c);
                    }
                    ahead.suspend(c);
                    for (u32 d = 0; d < p.draws_per_run; ++d) {
                        ASSERT_EQ(isaac_next(&fed), isaac_next(&plain))
                            << p.name << ", " << slots << " slots, run " << run << ", draw " << d;
                    }
                }
            }
            EXPECT_EQ(fed.source, nullptr);
            EXPECT_TRUE(same_state(fed, plain)) << p.name;
            // And it goes on as a plain generator.
            for (int i = 0; i < 600; ++i) {
                ASSERT_EQ(isaac_next(&fed), isaac_next(&plain)) << p.name;
            }
        }
}

// Attached and detached without a round taken, the generator is untouched.
TEST(isaac_ahead, a_feed_with_nothing_taken_leaves_the_generator_as_it_was) {
    isaac_ctx fed = tamro_test::seeded_isaac(9);
    const isaac_ctx before = fed;
    auto ring = std::make_unique<isaac_ahead::ring>();
    isaac_ahead ahead;
    ahead.attach(&fed, ring.get());
    isaac_ahead::cursor c = ahead.resume();
    for (int s = 0; s < 1000; ++s) {
        ahead.step4(c);
    }
    ahead.suspend(c);
    ahead.detach();
    EXPECT_TRUE(same_state(fed, before));
    EXPECT_EQ(fed.source, nullptr);
}
