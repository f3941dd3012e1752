// The ISAAC generator core (32-bit, 256 result words per round). Every
// encrypted file depends on these routines drawing the same words in the same
// order, so they follow the published algorithm exactly.
#pragma once

#include "fwk/fwk_types.h"

#include <array>

inline constexpr u32 isaac_words = 256;

struct isaac_ctx;

// Another core computing the same rounds ahead: next() fills the context with
// the round that isaac_refill would have computed, results and internal state
// alike, so that the context ends up exactly as if it had computed it itself.
struct isaac_round_source {
    void (*next)(isaac_round_source* self, isaac_ctx* r);
};

struct isaac_ctx {
    u32 randcnt = 0;                        // unread result words, 0..256
    std::array<u32, isaac_words> randrsl{}; // results (also the seed for isaac_init)
    std::array<u32, isaac_words> randmem{}; // internal state
    u32 randa = 0;                          // accumulator
    u32 randb = 0;                          // last result
    u32 randc = 0;                          // round counter
    isaac_round_source* source = nullptr;   // when set, rounds come from it
};

// One round: 256 new result words.
void isaac_refill(isaac_ctx* r);

// Initialisation; with `use_seed` set, randrsl is taken as the seed. Ends with
// one round and randcnt = 256. The context must have no round source then.
void isaac_init(isaac_ctx* r, bool use_seed);

// The next round, computed here or taken from the context's round source; all
// result words unread.
inline void isaac_next_round(isaac_ctx* r) {
    if (r->source != nullptr) {
        r->source->next(r->source, r);
    } else {
        isaac_refill(r);
    }
    r->randcnt = isaac_words;
}

// Next word: results are handed out from randrsl[255] down to randrsl[0],
// then the context refills.
inline u32 isaac_next(isaac_ctx* r) {
    if (r->randcnt == 0) {
        isaac_next_round(r);
    }
    return r->randrsl[--r->randcnt];
}
