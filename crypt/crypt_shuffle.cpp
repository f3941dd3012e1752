#include "crypt/crypt_shuffle.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_remainder.h"
#include "fwk/fwk_secure.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstring>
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
//
// Bit i is bit 7 - i mod 8 of byte i div 8. Every step exchanges bit i with a
// bit j >= i, so the steps walk the array one 64-bit word at a time: the word
// holding bit i sits in a register, big-endian so that bit i is bit
// 63 - i mod 64 of it, while a partner bit in another word is exchanged in
// memory. Each step then costs a few register operations instead of a
// read-modify-write of the byte the previous step has just written.

inline u64 be64(u64 w) {
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap64(w);
    } else {
        return w;
    }
}

// The bytes [0, avail) of a word (avail <= 8), big-endian, zeros after them.
inline u64 load_word(const u8* p, u32 avail) {
    if (avail == 8) {
        u64 w = 0;
        std::memcpy(&w, p, 8);
        return be64(w);
    }
    u64 w = 0;
    for (u32 k = 0; k < avail; ++k) {
        w |= u64{p[k]} << (56 - 8 * k);
    }
    return w;
}

inline void store_word(u8* p, u32 avail, u64 w) {
    if (avail == 8) {
        w = be64(w);
        std::memcpy(p, &w, 8);
        return;
    }
    for (u32 k = 0; k < avail; ++k) {
        p[k] = static_cast<u8>(w >> (56 - 8 * k));
    }
}

// Exchanges bit i (mask mi in `word`, the register copy of the 8 bytes at
// `at`) with the bit `off` places after the first bit of `at`, off >= the
// place of bit i: in the same word or in memory.
inline void exchange_bits(u8* __restrict at, u64& word, u64 mi, u32 off) {
    if (off < 64) {
        const u64 mj = u64{1} << (63 - off);
        const u64 differ = ((word & mi) != 0) != ((word & mj) != 0) ? (mi | mj) : 0;
        word ^= differ;
        return;
    }
    u8* pj = at + (off >> 3);
    const u32 sj = ~off & 7u;
    const u32 bj = (u32{*pj} >> sj) & 1u;
    const u32 x = ((word & mi) != 0 ? 1u : 0u) ^ bj;
    *pj = static_cast<u8>(*pj ^ (x << sj));
    // Bit i takes bj outright: the next step waits on two operations, not on
    // the whole exchange.
    word = (word & ~mi) | (mi & (u64{0} - bj));
}

// Number i of the bit scramble: the fresh numbers in order, or with `fill`
// clear the earlier numbers shifted by `start` (32-bit sum, then mod N).
struct fresh_numbers {
    const u32* rnd;
    // Numbers i0 .. i0 + count - 1, where they lie.
    const u32* run(u32 i0, u32 /*count*/, u32* /*buffer*/) const { return rnd + i0; }
};
struct shifted_numbers {
    const u32* rnd;
    u32 start;
    u32 n;
    u64 m;
    const u32* run(u32 i0, u32 count, u32* buffer) const {
        for (u32 t = 0; t < count; ++t) {
            buffer[t] = rnd[remainder_by(start + i0 + t, m, n)];
        }
        return buffer;
    }
};

// The partners' places k[t] = first + t + number(i0 + t) mod (n - i0 - t) of
// the steps [i0, i0 + count), count <= 64, in one batch; `first` is where the
// first step is counted from. `drawn` holds the numbers when they are not
// where they lie.
template <class Numbers>
void partner_places(u32 n, u32 i0, u32 count, const Numbers& number, u32 first, u32* drawn,
                    u32* k) {
    const u32* r = number.run(i0, count, drawn);
    const u32 d0 = n - i0;
    if (d0 <= remainder_block_max) {
        remainder_block(r, d0, count, k, first);
        return;
    }
    const u64* recip = reciprocals();
    for (u32 t = 0; t < count; ++t) {
        const u32 d = d0 - t;
        k[t] = first + t + (d <= reciprocal_max ? remainder_by(r[t], recip[d], d) : r[t] % d);
    }
}

// Steps i of [first, last) forward (or backward) with the divisor n - i; the
// array holds n bits in len bytes. With `ahead`, every fourth step also
// computes four words of the generator's coming rounds: the steps are bound by
// the core's throughput, a round by a chain of loads, so the two overlap.
template <bool Forward, bool Ahead, class Numbers>
void bls_steps(u8* __restrict data, u32 len, u32 n, u32 first, u32 last, const Numbers& number,
               isaac_ahead* ahead) {
    // Both come from the key: wiped when the steps are done.
    secure_array<u32, 64> k;
    secure_array<u32, 64> drawn;
    if (Forward) {
        for (u32 i = first; i < last;) {
            const u32 base = i & ~63u;
            u8* at = data + base / 8;
            const u32 avail = std::min<u32>(8, len - base / 8);
            u64 word = load_word(at, avail);
            const u32 count = std::min(last, base + 64) - i;
            // Partners counted from the word's first bit.
            partner_places(n, i, count, number, i - base, drawn.data(), k.data());
            u64 mi = u64{1} << (63 - (i & 63));
            u32 t = 0;
            if constexpr (Ahead) {
                isaac_ahead::cursor round = ahead->resume();
                for (; t + 4 <= count; t += 4) {
                    ahead->step4(round);
                    exchange_bits(at, word, mi, k[t]);
                    exchange_bits(at, word, mi >> 1, k[t + 1]);
                    exchange_bits(at, word, mi >> 2, k[t + 2]);
                    exchange_bits(at, word, mi >> 3, k[t + 3]);
                    mi >>= 4;
                }
                ahead->suspend(round);
            }
            for (; t < count; ++t, mi >>= 1) {
                exchange_bits(at, word, mi, k[t]);
            }
            i += count;
            store_word(at, avail, word);
        }
    } else {
        for (u32 i = last; i > first;) {
            const u32 base = (i - 1) & ~63u;
            u8* at = data + base / 8;
            const u32 avail = std::min<u32>(8, len - base / 8);
            u64 word = load_word(at, avail);
            const u32 begin = std::max(first, base);
            const u32 count = i - begin;
            partner_places(n, begin, count, number, begin - base, drawn.data(), k.data());
            u64 mi = u64{1} << (63 - ((i - 1) & 63));
            u32 t = count;
            if constexpr (Ahead) {
                isaac_ahead::cursor round = ahead->resume();
                for (; t >= 4; t -= 4) {
                    ahead->step4(round);
                    exchange_bits(at, word, mi, k[t - 1]);
                    exchange_bits(at, word, mi << 1, k[t - 2]);
                    exchange_bits(at, word, mi << 2, k[t - 3]);
                    exchange_bits(at, word, mi << 3, k[t - 4]);
                    mi <<= 4;
                }
                ahead->suspend(round);
            }
            for (; t > 0; --t, mi <<= 1) {
                exchange_bits(at, word, mi, k[t - 1]);
            }
            i = begin;
            store_word(at, avail, word);
        }
    }
}

template <bool Forward, class Numbers>
void bls_steps(u8* data, u32 len, u32 n, const Numbers& number, isaac_ahead* ahead) {
    if (ahead != nullptr) {
        bls_steps<Forward, true>(data, len, n, 0, n - 1, number, ahead);
    } else {
        bls_steps<Forward, false>(data, len, n, 0, n - 1, number, ahead);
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
    isaac_ahead* ahead = generator_ahead(ctx, id);
    if (fill != 0) {
        bls_steps<Forward>(data, len, n, fresh_numbers{rnd}, ahead);
    } else {
        bls_steps<Forward>(data, len, n, shifted_numbers{rnd, start, n, remainder_reciprocal(n)},
                           ahead);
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
