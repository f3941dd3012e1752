// The ISAAC generator core (32-bit, 256 result words per round). Every
// encrypted file depends on these routines drawing the same words in the same
// order, so they follow the published algorithm exactly.
#pragma once

#include "fwk/fwk_types.h"

#include <array>
#include <span>

inline constexpr u32 isaac_words = 256;

struct isaac_ctx;
class isaac_ahead;

// Rounds computed ahead, on another core or between the steps of other work:
// next() fills the context with the round that isaac_refill would have
// computed, so that the context ends up exactly as if it had computed it
// itself.
struct isaac_round_source {
    void (*next)(isaac_round_source* self, isaac_ctx* r);
    // A whole round drawn at once (fill_random_array) can be read where the
    // source keeps it: `borrow` gives the next round's 256 results, which
    // stay valid until `give_back` counts the round as taken. The context's
    // own results are then not rewritten; having none unread, it never
    // reads them again. Null when the source cannot lend.
    const u32* (*borrow)(isaac_round_source* self) = nullptr;
    void (*give_back)(isaac_round_source* self) = nullptr;
    // Set when the rounds are computed on this core a few words at a time
    // (isaac_ahead::step4) by work that draws nothing meanwhile.
    isaac_ahead* ahead = nullptr;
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

// The generator's state without its results and their count.
inline void isaac_copy_state(const isaac_ctx& from, isaac_ctx& to) {
    to.randmem = from.randmem;
    to.randa = from.randa;
    to.randb = from.randb;
    to.randc = from.randc;
}
// The same round with its results written to `results` (256 words) instead.
void isaac_refill_to(isaac_ctx* r, u32* results);

namespace isaac_detail {

inline u32 ind(const u32* mm, u32 x) {
    return mm[(x >> 2) & 0xFF];
}

// Word m of a round; m2 is the word half a round away.
template <int Shift, bool Left>
[[gnu::always_inline]] inline void rngstep(u32& a, u32& b, u32* mm, u32 m, u32 m2, u32* r) {
    const u32 x = mm[m];
    a = (a ^ (Left ? (a << Shift) : (a >> Shift))) + mm[m2];
    const u32 y = ind(mm, x) + a + b;
    mm[m] = y;
    b = ind(mm, y >> 8) + x;
    r[m] = b;
}

// Words m .. m + 3 (m a multiple of 4) of a round.
[[gnu::always_inline]] inline void rngstep4(u32& a, u32& b, u32* mm, u32 m, u32* r) {
    const u32 m2 = m ^ (isaac_words / 2);
    rngstep<13, true>(a, b, mm, m, m2, r);
    rngstep<6, false>(a, b, mm, m + 1, m2 + 1, r);
    rngstep<2, true>(a, b, mm, m + 2, m2 + 2, r);
    rngstep<16, false>(a, b, mm, m + 3, m2 + 3, r);
}

} // namespace isaac_detail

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

// Hands the next `count` numbers of the draw order to `use`, a run at a time,
// where they lie: use(const u32* top, u32 n) takes the numbers top[-1],
// top[-2], ..., top[-n] in this order (a round's results are drawn from the
// highest index down). A whole round that the round source can lend is read
// where the source keeps it; the context's own results are then not
// rewritten, and having none unread it never reads them again.
template <class Use>
inline void isaac_draw_runs(isaac_ctx* r, u64 count, Use&& use) {
    while (count > 0) {
        if (r->randcnt == 0) {
            isaac_round_source* source = r->source;
            if (source != nullptr && source->borrow != nullptr && count >= isaac_words) {
                use(source->borrow(source) + isaac_words, isaac_words);
                source->give_back(source);
                count -= isaac_words;
                continue;
            }
            isaac_next_round(r);
        }
        const u32 n = count < r->randcnt ? static_cast<u32>(count) : r->randcnt;
        use(r->randrsl.data() + r->randcnt, n);
        r->randcnt -= n;
        count -= n;
    }
}

// The rounds of one generator computed ahead on the same core, four words at a
// time, by a loop that does other work and draws nothing meanwhile (the bit
// scramble). A round is a chain of dependent loads that leaves most of the
// core idle; run between the steps of such a loop it costs little. While
// attached the generator takes its rounds from here, in order, and at detach
// it is left with the state of the last round it took, exactly as if it had
// computed its rounds itself. Rounds computed but not taken are dropped.
class isaac_ahead : public isaac_round_source {
public:
    // The owner's storage: slot 0 takes the generator's state at attach,
    // round p lives in slot 1 + p % (size - 1) with the state isaac_refill
    // leaves. Key material, so the owner keeps it in locked or wiped memory.
    // At least 3 slots; a loop that runs ahead by many rounds wants many.
    static constexpr u32 ring_rounds = 256;
    struct ring {
        isaac_ctx slots[ring_rounds + 1];
    };

    isaac_ahead();
    isaac_ahead(const isaac_ahead&) = delete;
    isaac_ahead& operator=(const isaac_ahead&) = delete;
    ~isaac_ahead() { detach(); }

    void attach(isaac_ctx* g, std::span<isaac_ctx> storage);
    void attach(isaac_ctx* g, ring* storage) { attach(g, std::span<isaac_ctx>(storage->slots)); }
    void detach();

    // The round in progress, copied out so that a loop keeps it in registers
    // (`resume`, then `step4` as often as it likes, then `suspend`) while it
    // stores to memory of its own. No round may be taken in between.
    struct cursor {
        u32* mm = nullptr; // the round's state and results
        u32* rsl = nullptr;
        u32 a = 0;
        u32 b = 0;
        u32 m = isaac_words; // its next word; isaac_words when none is open
    };
    cursor resume() const { return open_; }
    void suspend(const cursor& c) { open_ = c; }

    // The next four words; nothing when the ring is full.
    [[gnu::always_inline]] void step4(cursor& c) {
        if (c.m == isaac_words) {
            c = turn(c);
            if (c.m == isaac_words) {
                return;
            }
        }
        isaac_detail::rngstep4(c.a, c.b, c.mm, c.m, c.rsl);
        c.m += 4;
    }

private:
    static void take(isaac_round_source* self, isaac_ctx* r);
    static const u32* lend(isaac_round_source* self);
    static void returned(isaac_round_source* self);
    // Records the round the cursor finished, if any, and opens the next one
    // when the ring has room.
    cursor turn(cursor c);

    isaac_ctx& slot(u32 round) { return rounds_[round % ring_rounds_]; }

    isaac_ctx* g_ = nullptr;
    isaac_ctx* start_ = nullptr;
    isaac_ctx* rounds_ = nullptr;
    u32 ring_rounds_ = 0;
    cursor open_;
    u32 computed_ = 0; // rounds finished
    u32 taken_ = 0;    // rounds handed to the generator
};
