#include "crypt/crypt_isaac.h"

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

inline void mix(u32& a, u32& b, u32& c, u32& d, u32& e, u32& f, u32& g, u32& h) {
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
    u32 a, b, c, d, e, f, g, h;
    a = b = c = d = e = f = g = h = 0x9e3779b9u; // the golden ratio
    ctx->randa = ctx->randb = ctx->randc = 0;
    for (int i = 0; i < 4; ++i) {
        mix(a, b, c, d, e, f, g, h);
    }
    auto& m = ctx->randmem;
    const auto& r = ctx->randrsl;
    for (u32 i = 0; i < isaac_words; i += 8) {
        if (use_seed) {
            a += r[i];
            b += r[i + 1];
            c += r[i + 2];
            d += r[i + 3];
            e += r[i + 4];
            f += r[i + 5];
            g += r[i + 6];
            h += r[i + 7];
        }
        mix(a, b, c, d, e, f, g, h);
        m[i] = a;
        m[i + 1] = b;
        m[i + 2] = c;
        m[i + 3] = d;
        m[i + 4] = e;
        m[i + 5] = f;
        m[i + 6] = g;
        m[i + 7] = h;
    }
    if (use_seed) {
        // A second pass makes every seed word affect every memory word.
        for (u32 i = 0; i < isaac_words; i += 8) {
            a += m[i];
            b += m[i + 1];
            c += m[i + 2];
            d += m[i + 3];
            e += m[i + 4];
            f += m[i + 5];
            g += m[i + 6];
            h += m[i + 7];
            mix(a, b, c, d, e, f, g, h);
            m[i] = a;
            m[i + 1] = b;
            m[i + 2] = c;
            m[i + 3] = d;
            m[i + 4] = e;
            m[i + 5] = f;
            m[i + 6] = g;
            m[i + 7] = h;
        }
    }
    isaac_refill(ctx);
    ctx->randcnt = isaac_words;
}
