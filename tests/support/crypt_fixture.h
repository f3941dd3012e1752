// Shared fixtures for the crypt tests: a context with the crypt subcontext and
// generator slots seeded with fixed words.
#pragma once

#include "crypt/crypt_context.h"
#include "crypt/crypt_isaac.h"

#include <memory>
#include <vector>

namespace tamro_test {

// A context with the framework and crypt subcontexts.
std::unique_ptr<global_context> crypt_ctx();

// Seeds slot `id` with 256 words derived from `base` (a failure is a test failure).
void seed(global_context* ctx, u32 id, u32 base);

// Numbers drawn from a slot since it was seeded (seeding ends with one round).
u64 draws(global_context* ctx, u32 id);

// A bare generator seeded with fixed words that `salt` varies, the same for
// every caller.
isaac_ctx seeded_isaac(u32 salt);

// 256 seed words from a standard Mersenne Twister started at `tag`.
std::vector<u32> test_seed(u32 tag);

} // namespace tamro_test
