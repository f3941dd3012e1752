#include "crypt/crypt_isaac.h"

#include "fwk/fwk_secure.h"

namespace {

inline u32 ind(const std::array<u32, isaac_words>& mm, u32 x) {
    return mm[(x >> 2) & 0xFF];
}

template <int Shift, bool Left>
inline void rngstep(u32& a, u32& b, std::array<u32, isaac_words>& mm, u32 m, u32 m2,
                    std::array<u32, isaac_words>& r) {
    u32 x = mm[m];
    a = (a ^ (Left ? (a << Shift) : (a >> Shift))) + mm[m2];
    u32 y = ind(mm, x) + a + b;
    mm[m] = y;
    b = ind(mm, y >> 8) + x;
    r[m] = b;
}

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
    auto& mm = ctx->randmem;
    auto& r = ctx->randrsl;
    u32 a = ctx->randa;
    u32 b = ctx->randb + (++ctx->randc);
    constexpr u32 half = isaac_words / 2;
    for (u32 m = 0, m2 = half; m < half; m += 4, m2 += 4) {
        rngstep<13, true>(a, b, mm, m, m2, r);
        rngstep<6, false>(a, b, mm, m + 1, m2 + 1, r);
        rngstep<2, true>(a, b, mm, m + 2, m2 + 2, r);
        rngstep<16, false>(a, b, mm, m + 3, m2 + 3, r);
    }
    for (u32 m = half, m2 = 0; m < isaac_words; m += 4, m2 += 4) {
        rngstep<13, true>(a, b, mm, m, m2, r);
        rngstep<6, false>(a, b, mm, m + 1, m2 + 1, r);
        rngstep<2, true>(a, b, mm, m + 2, m2 + 2, r);
        rngstep<16, false>(a, b, mm, m + 3, m2 + 3, r);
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
