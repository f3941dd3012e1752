#include "crypt/crypt_shuffle.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_remainder.h"

#include <cinttypes>
#include <utility>

namespace {

// ---- remainders without division ---------------------------------------------------
//
// The scrambles divide by every value from the element count down to 2, so the
// reciprocals of all divisors up to the bit count of the 4096-byte keyspace are
// computed once; larger divisors (larger arrays) use the % operator.

constexpr u32 reciprocal_max = 32768;

struct reciprocal_table {
    u64 m[reciprocal_max + 1];
    reciprocal_table() {
        m[0] = 0;
        for (u32 d = 1; d <= reciprocal_max; ++d) {
            m[d] = remainder_reciprocal(d);
        }
    }
};

const u64* reciprocals() {
    static const reciprocal_table table;
    return table.m;
}

// ---- the bit exchange -------------------------------------------------------------

// Exchanges bits i and j (bit i is bit 7 - i mod 8 of byte i div 8) without a
// branch on their values; i == j leaves the data unchanged.
inline void exchange_bits(u8* data, u32 i, u32 j) {
    u8* pi = data + (i >> 3);
    u8* pj = data + (j >> 3);
    const u32 si = 7u - (i & 7u);
    const u32 sj = 7u - (j & 7u);
    const u32 x = ((u32{*pi} >> si) ^ (u32{*pj} >> sj)) & 1u;
    *pi = static_cast<u8>(*pi ^ (x << si));
    *pj = static_cast<u8>(*pj ^ (x << sj));
}

// Number i of the bit scramble: the fresh numbers in order, or with `fill`
// clear the earlier numbers shifted by `start` (32-bit sum, then mod N).
struct fresh_numbers {
    const u32* rnd;
    u32 operator()(u32 i) const { return rnd[i]; }
};
struct shifted_numbers {
    const u32* rnd;
    u32 start;
    u32 n;
    u64 m;
    u32 operator()(u32 i) const { return rnd[remainder_by(start + i, m, n)]; }
};

// Steps i of [first, last) forward (or backward) with the divisor n - i.
template <bool Forward, class Numbers>
void bls_steps(u8* data, u32 n, u32 first, u32 last, const Numbers& number) {
    if (first >= last) {
        return;
    }
    const u64* recip = reciprocals();
    // Steps whose divisor exceeds the table use the % operator.
    const u32 table_from = n > reciprocal_max ? n - reciprocal_max : 0;
    auto step_slow = [&](u32 i) { exchange_bits(data, i, i + number(i) % (n - i)); };
    auto step_fast = [&](u32 i) {
        const u32 d = n - i;
        exchange_bits(data, i, i + remainder_by(number(i), recip[d], d));
    };
    if (Forward) {
        u32 i = first;
        for (; i < last && i < table_from; ++i) {
            step_slow(i);
        }
        for (; i < last; ++i) {
            step_fast(i);
        }
    } else {
        u32 i = last;
        for (; i > first && i - 1 >= table_from; --i) {
            step_fast(i - 1);
        }
        for (; i > first; --i) {
            step_slow(i - 1);
        }
    }
}

template <bool Forward>
u8 bls(global_context* ctx, const char* routine, u32 id, u8* data, u32 len, u32* rnd, u8 fill,
       u32 start) {
    if (!generator_id_ok(ctx, routine, id)) {
        return 0;
    }
    if (data == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null data array pointer", routine);
        return 0;
    }
    if (len == 0) {
        fwk_errorf(ctx, "%s(): Data array must contain at least one byte", routine);
        return 0;
    }
    if (rnd == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null random array pointer", routine);
        return 0;
    }
    if (len >= (u32{1} << 29)) {
        fwk_errorf(ctx,
                   "%s(): Too many bits in data array.\n  %" PRIu64
                   " specified, but only %lu allowed.",
                   routine, u64{len} * 8u, 4294967295ul);
        return 0;
    }
    const u32 n = 8 * len;
    if (fill != 0 && fill_random_array(ctx, id, rnd, n - 1) == 0) {
        fwk_errorf(ctx, "%s(): Failed to fill array with random bits", routine);
        return 0;
    }
    if (fill != 0) {
        bls_steps<Forward>(data, n, 0, n - 1, fresh_numbers{rnd});
    } else {
        bls_steps<Forward>(data, n, 0, n - 1,
                           shifted_numbers{rnd, start, n, remainder_reciprocal(n)});
    }
    return 1;
}

// ---- Fisher-Yates ---------------------------------------------------------------

template <class T>
u8 shuffle(global_context* ctx, const char* routine, const char* null_array_text,
           const char* empty_text, u32 id, T* a, u32 n, u32* rnd) {
    if (!generator_id_ok(ctx, routine, id)) {
        return 0;
    }
    if (a == nullptr) {
        fwk_errorf(ctx, "%s(): %s", routine, null_array_text);
        return 0;
    }
    if (n == 0) {
        fwk_errorf(ctx, "%s(): %s", routine, empty_text);
        return 0;
    }
    if (rnd == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null random array pointer", routine);
        return 0;
    }
    if (fill_random_array(ctx, id, rnd, n - 1) == 0) {
        fwk_errorf(ctx, "%s(): Failed to fill array with random bits", routine);
        return 0;
    }
    const u64* recip = reciprocals();
    for (u32 i = 0; i + 1 < n; ++i) {
        const u32 d = n - i;
        const u32 k = d <= reciprocal_max ? remainder_by(rnd[i], recip[d], d) : rnd[i] % d;
        std::swap(a[i], a[i + k]); // k == 0 leaves the element in place
    }
    return 1;
}

} // namespace

u8 bit_level_scramble(global_context* ctx, u32 id, u8* data, u32 len, u32* rnd, u8 fill,
                      u32 start) {
    if (ctx == nullptr) {
        return null_context_error("bit_level_scramble");
    }
    return bls<true>(ctx, "bit_level_scramble", id, data, len, rnd, fill, start);
}

u8 bit_level_unscramble(global_context* ctx, u32 id, u8* data, u32 len, u32* rnd, u8 fill,
                        u32 start) {
    if (ctx == nullptr) {
        return null_context_error("bit_level_unscramble");
    }
    return bls<false>(ctx, "bit_level_unscramble", id, data, len, rnd, fill, start);
}

u8 scramble_bytes(global_context* ctx, u32 id, u8* a, u32 n, u32* rnd) {
    if (ctx == nullptr) {
        return null_context_error("scramble_bytes");
    }
    return shuffle(ctx, "scramble_bytes", "Invalid null bytes array pointer",
                   "Bytes array must contain at least one element", id, a, n, rnd);
}

u8 scramble_array(global_context* ctx, u32 id, u16* a, u32 n, u32* rnd) {
    if (ctx == nullptr) {
        return null_context_error("scramble_array");
    }
    return shuffle(ctx, "scramble_array", "Invalid null data array pointer",
                   "Data array must contain at least one element", id, a, n, rnd);
}

u8 scramble_void_array(global_context* ctx, u32 id, void** a, u32 n, u32* rnd) {
    if (ctx == nullptr) {
        return null_context_error("scramble_void_array");
    }
    return shuffle(ctx, "scramble_void_array", "Invalid null data array pointer",
                   "Data array must contain at least one element", id, a, n, rnd);
}

u8 mix_into_array(global_context* ctx, u32 id, const u8* src, u32 srclen, u8* target, u32 tlen) {
    if (ctx == nullptr) {
        return null_context_error("mix_into_array");
    }
    if (!generator_id_ok(ctx, "mix_into_array", id)) {
        return 0;
    }
    if (src == nullptr) {
        fwk_error(ctx, "mix_into_array(): Invalid null source array pointer");
        return 0;
    }
    if (srclen == 0) {
        fwk_error(ctx, "mix_into_array(): Source array must contain at least one byte");
        return 0;
    }
    if (target == nullptr) {
        fwk_error(ctx, "mix_into_array(): Invalid null target array pointer");
        return 0;
    }
    if (tlen == 0) {
        fwk_error(ctx, "mix_into_array(): Target array must contain at least one byte");
        return 0;
    }
    const u64 m = remainder_reciprocal(srclen);
    for (u32 i = 0; i < tlen; ++i) {
        u32 r = 0;
        if (get_random_number(ctx, id, &r) == 0) {
            fwk_error(ctx, "mix_into_array(): Call to get_random_number() failed");
            return 0;
        }
        target[i] ^= src[remainder_by(r, m, srclen)];
    }
    return 1;
}
