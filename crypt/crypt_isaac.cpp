#include "crypt/crypt_isaac.h"

#include "fwk/fwk_secure.h"

#include <algorithm>

namespace {

using mix_state = std::array<u32, 8>;

inline void mix(mix_state& s) {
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
}

// One initialisation pass: per group of eight words, add the source words (when
// there is a source), mix, and store the mixing words into the memory.
void init_pass(mix_state& s, const std::array<u32, isaac_words>* src,
               std::array<u32, isaac_words>& m) {
    for (u32 i = 0; i < isaac_words; i += 8) {
        if (src != nullptr) {
            for (u32 k = 0; k < 8; ++k) {
                s[k] += (*src)[i + k];
            }
        }
        mix(s);
        for (u32 k = 0; k < 8; ++k) {
            m[i + k] = s[k];
        }
    }
}

} // namespace

void isaac_refill(isaac_ctx* ctx) {
    isaac_refill_to(ctx, ctx->randrsl.data());
}

void isaac_refill_to(isaac_ctx* ctx, u32* r) {
    u32* mm = ctx->randmem.data();
    u32 a = ctx->randa;
    u32 b = ctx->randb + (++ctx->randc);
    for (u32 m = 0; m < isaac_words; m += 4) {
        isaac_detail::rngstep4(a, b, mm, m, r);
    }
    ctx->randb = b;
    ctx->randa = a;
}

void isaac_init(isaac_ctx* ctx, bool use_seed) {
    // The mixing words are derived from the seed: wiped when the routine ends.
    secure_array<u32, 8> s;
    s.fill(0x9e3779b9u); // the golden ratio
    ctx->randa = ctx->randb = ctx->randc = 0;
    for (int i = 0; i < 4; ++i) {
        mix(s);
    }
    auto& m = ctx->randmem;
    init_pass(s, use_seed ? &ctx->randrsl : nullptr, m);
    if (use_seed) {
        // A second pass makes every seed word affect every memory word.
        init_pass(s, &m, m);
    }
    isaac_refill(ctx);
    ctx->randcnt = isaac_words;
}

isaac_ahead::isaac_ahead() {
    next = &take;
    borrow = &lend;
    give_back = &returned;
    ahead = this;
}

void isaac_ahead::attach(isaac_ctx* g, std::span<isaac_ctx> storage) {
    detach();
    start_ = storage.data();
    rounds_ = storage.data() + 1;
    ring_rounds_ = static_cast<u32>(storage.size() - 1);
    isaac_copy_state(*g, *start_);
    open_ = cursor{};
    computed_ = 0;
    taken_ = 0;
    g_ = g;
    g->source = this;
}

void isaac_ahead::detach() {
    if (g_ == nullptr) {
        return;
    }
    if (taken_ > 0) {
        isaac_copy_state(slot(taken_ - 1), *g_);
    }
    g_->source = nullptr;
    g_ = nullptr;
    open_ = cursor{};
}

// Round `computed_` is computed in its slot from the state of the round
// before; the slot of the round taken last is kept, as it holds the state for
// detach.
isaac_ahead::cursor isaac_ahead::turn(cursor c) {
    if (c.mm != nullptr) {
        isaac_ctx& done = slot(computed_);
        done.randa = c.a;
        done.randb = c.b;
        ++computed_;
        c = cursor{};
    }
    if (computed_ - taken_ >= ring_rounds_ - 1) {
        return c;
    }
    const isaac_ctx& before = computed_ == 0 ? *start_ : slot(computed_ - 1);
    isaac_ctx& next = slot(computed_);
    next.randmem = before.randmem;
    next.randc = before.randc + 1;
    c.mm = next.randmem.data();
    c.rsl = next.randrsl.data();
    c.a = before.randa;
    c.b = before.randb + next.randc;
    c.m = 0;
    return c;
}

const u32* isaac_ahead::lend(isaac_round_source* self) {
    auto* me = static_cast<isaac_ahead*>(self);
    // None ready: the open round is finished (or a new one computed whole)
    // here and now. The ring has room, so every step computes.
    if (me->computed_ == me->taken_) {
        cursor c = me->open_;
        while (me->computed_ == me->taken_) {
            if (c.m == isaac_words) {
                c = me->turn(c);
            } else {
                me->step4(c);
            }
        }
        me->open_ = c;
    }
    return me->slot(me->taken_).randrsl.data();
}

void isaac_ahead::returned(isaac_round_source* self) {
    ++static_cast<isaac_ahead*>(self)->taken_;
}

void isaac_ahead::take(isaac_round_source* self, isaac_ctx* r) {
    std::copy_n(lend(self), isaac_words, r->randrsl.begin());
    returned(self);
}
