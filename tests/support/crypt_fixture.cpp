/*
 * Builds contexts with a crypt subcontext and seeds generator slots from fixed word patterns, so
 * every run draws the same numbers.
 */
#include "support/crypt_fixture.h"

#include "crypt/crypt_random.h"
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <random>

namespace tamro_test {

std::unique_ptr<global_context> crypt_ctx() {
    auto ctx = make_context();
    ctx->slots[crypt_slot] = std::make_unique<crypt_context>();
    return ctx;
}

void seed(global_context* ctx, u32 id, u32 base) {
    std::vector<u32> words(256);
    for (u32 i = 0; i < 256; ++i) {
        words[i] = base * 0x9E3779B9u + i * 0x01000193u;
    }
    // ASSERT_EQ returns only from this helper; the calling test keeps running after the failure is
    // recorded.
    ASSERT_EQ(initialize_random_generator(ctx, id, words.data(), 256), 1);
}

u64 draws(global_context* ctx, u32 id) {
    const isaac_ctx& g = get_crypt(ctx)->rnd_gen[id].generator;
    // Example: randc 2 and randcnt 200 give 1 * 256 + 56 = 312.
    return (u64{g.randc} - 1) * 256 + (256 - g.randcnt);
}

std::vector<u32> test_seed(u32 tag) {
    std::vector<u32> seed(256);
    std::mt19937 gen(tag);
    for (auto& w : seed) {
        // std::mt19937's output is fixed by the C++ standard, so a tag gives the same words with
        // any library.
        w = static_cast<u32>(gen());
    }
    return seed;
}

isaac_ctx seeded_isaac(u32 salt) {
    isaac_ctx ctx;
    for (u32 i = 0; i < isaac_words; ++i) {
        ctx.randrsl[i] = i * 0x9E3779B9u + salt;
    }
    isaac_init(&ctx, true);
    return ctx;
}

} // namespace tamro_test
