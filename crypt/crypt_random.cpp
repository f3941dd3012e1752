/*
 * Manages the per-ID generator slots of the crypt context. Each slot holds an isaac generator, a
 * seeded state, an init count, request counters and a bit cache. Seeding copies up to isaac_words
 * words into the result array and runs isaac_init. initialize_random_generator also marks the slot
 * seeded and resets its cache, and the array and keyspace variants build a full seed before
 * calling it. Drawing hands out single numbers, or runs read straight from the generator's results
 * in draw order. get_random_bits splits numbers into fields through the slot cache, and
 * get_random_bytes turns numbers into bytes plainly or mixed. Most routines reach their slot
 * through find_slot.
 */
#include "crypt/crypt_random.h"

#include "crypt/crypt_checks.h"
#include "fwk/fwk_secure.h"

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cstddef>
#include <cstring>

namespace {

// A seed never exceeds one full result array. Longer input is cut to this many words.
constexpr u32 seed_words = isaac_words;

// Finds the slot of a generator ID; reports an ID above the last slot, or a
// context without the crypt subcontext, under the routine's name.
rnd_gen_slot* find_slot(global_context* ctx, u32 id, const char* routine) {
    // rnd_gen is indexed only after generator_id_ok has accepted the ID.
    if (!generator_id_ok(ctx, routine, id)) {
        return nullptr;
    }
    crypt_context* crypt = registered_crypt(ctx, routine);
    if (crypt == nullptr) {
        return nullptr;
    }
    return &crypt->rnd_gen[id];
}

void warn_unseeded(global_context* ctx, u32 id) {
    fwk_printf(ctx,
               "\n\nget_random_number(): Warning - Generator with ID %lu has not been "
               "initialized.\n\n",
               static_cast<unsigned long>(id));
}

// One number by the draw rule, with the warning for a slot that was never seeded.
inline u32 draw_checked(global_context* ctx, u32 id, rnd_gen_slot& slot) {
    // State 1 is set only by initialize_random_generator. An unseeded slot still draws after the
    // warning, and init_rnd_gen alone does not change the state.
    if (slot.state != 1) {
        warn_unseeded(ctx, id);
    }
    return isaac_next(&slot.generator);
}

// The word whose bytes in memory are those of `w`, most significant first.
inline u32 big_endian(u32 w) {
    // Example: 0x11223344 on a little-endian machine becomes 0x44332211, which sits in memory as
    // the bytes 11 22 33 44.
    if constexpr (std::endian::native == std::endian::little) {
        return __builtin_bswap32(w);
    } else {
        return w;
    }
}

// dst[k] = top[-1 - k] for k < n: a run of numbers in draw order.
inline void copy_reversed(const u32* top, u32 n, u32* __restrict dst) {
    // `top` points just past the run. top[-1] is the first number of the run, so dst[0] gets it.
    for (u32 k = 0; k < n; ++k) {
        dst[k] = top[-1 - static_cast<std::ptrdiff_t>(k)];
    }
}

inline u32 be_word(u8 b0, u8 b1, u8 b2, u8 b3) {
    return (u32{b0} << 24) | (u32{b1} << 16) | (u32{b2} << 8) | u32{b3};
}

// Shifts and masks that are defined for a count of 32 too (a plain shift of a
// 32-bit value by 32 is undefined): they give what the bit arithmetic means.
inline u32 shl(u32 v, u32 n) {
    return n >= 32 ? 0u : v << n;
}
inline u32 shr(u32 v, u32 n) {
    return n >= 32 ? 0u : v >> n;
}
inline u32 low_mask(u32 n) {
    return n >= 32 ? 0xFFFFFFFFu : (u32{1} << n) - 1u;
}

// The count is reduced to 0..7. With n = 0 both shifts are 0 and v comes back unchanged. Example:
// v 0x81 and n 1 give 0x02|0x01 = 0x03.
inline u8 rotl8(u8 v, u32 n) {
    n &= 7u;
    return static_cast<u8>((v << n) | (v >> ((8u - n) & 7u)));
}

// The mixed bytes of one number (see get_random_bytes).
void mix_number(u32 w, u8* s) {
    // The four bytes are reordered as c, a, d, b. Each is rotated by a count taken from the other
    // three bytes and placed in a slot also taken from them. The `taken` flags turn the chosen
    // slots into a permutation, so all four bytes of `s` are written.
    const u8 a = static_cast<u8>(w >> 24);
    const u8 b = static_cast<u8>(w >> 16);
    const u8 c = static_cast<u8>(w >> 8);
    const u8 d = static_cast<u8>(w);
    const u8 v[4] = {c, a, d, b};
    bool taken[4] = {false, false, false, false};
    for (u32 k = 0; k < 4; ++k) {
        // x packs the other three bytes in rotation order. high sums the four 3-bit fields of bits
        // 12..23 and low those of bits 0..11. Example: high 10 and low 3 give rotation 13&7 = 5
        // and slot 7&3 = 3.
        const u32 x = (u32{v[(k + 1) & 3]} << 16) | (u32{v[(k + 2) & 3]} << 8) | v[(k + 3) & 3];
        u32 high = 0;
        u32 low = 0;
        for (u32 f = 0; f < 4; ++f) {
            high += (x >> (21 - 3 * f)) & 7u;
            low += (x >> (9 - 3 * f)) & 7u;
        }
        const u32 shift = (high + low) & 7u;
        u32 slot = (high > low ? high - low : low - high) & 3u;
        // A slot already used falls back to the lowest free one. Four bytes meet four slots, so a
        // free slot always exists.
        if (taken[slot]) {
            slot = 0;
            while (taken[slot]) {
                ++slot;
            }
        }
        taken[slot] = true;
        s[slot] = rotl8(v[k], shift);
    }
}

} // namespace

rnd_gen_slot* random_detail::slot_for_draws(global_context* ctx, u32 id, const char* routine) {
    return find_slot(ctx, id, routine);
}

u32 random_detail::draw_unseeded(global_context* ctx, u32 id, rnd_gen_slot& slot) {
    return draw_checked(ctx, id, slot);
}

// ---- seeding -------------------------------------------------------------------

u8 init_rnd_gen(global_context* ctx, u32 id, const u32* seed, u32 count) {
    // Touches only the result array and the isaac state. The seeded state, the counters and the
    // bit cache stay as they were, which is why initialize_random_generator wraps it. Example:
    // count 4 replaces words 0..3 only.
    if (ctx == nullptr) {
        return null_context_error("init_rnd_gen");
    }
    rnd_gen_slot* slot = find_slot(ctx, id, "init_rnd_gen");
    if (slot == nullptr) {
        return 0;
    }
    if (seed == nullptr) {
        fwk_error(ctx, "init_rnd_gen(): Invalid null initialization array pointer");
        return 0;
    }
    if (count == 0) {
        fwk_error(ctx,
                  "init_rnd_gen(): There must be at least one element in the initialization array");
        return 0;
    }
    // Result words beyond the seed keep what they held: a short seed is mixed
    // with the previous results, as every stored key was made.
    std::copy_n(seed, std::min(count, seed_words), slot->generator.randrsl.begin());
    isaac_init(&slot->generator, true);
    return 1;
}

// Seeds through init_rnd_gen, then marks the slot seeded. It clears the bit cache so bits from
// before the reseed are never handed out, and restarts requested_since_init while total_requested
// keeps counting.
u8 initialize_random_generator(global_context* ctx, u32 id, const u32* seed, u32 count) {
    if (ctx == nullptr) {
        return null_context_error("initialize_random_generator");
    }
    rnd_gen_slot* slot = find_slot(ctx, id, "initialize_random_generator");
    if (slot == nullptr) {
        return 0;
    }
    if (seed == nullptr) {
        fwk_error(ctx, "initialize_random_generator(): Invalid null initialization array pointer");
        return 0;
    }
    if (count == 0) {
        fwk_error(ctx, "initialize_random_generator(): There must be at least one element in the "
                       "initialization array");
        return 0;
    }
    if (init_rnd_gen(ctx, id, seed, count) == 0) {
        fwk_error(ctx, "initialize_random_generator(): Call to base initialization routine failed");
        return 0;
    }
    slot->state = 1;
    ++slot->ini_count;
    slot->requested_since_init = 0;
    slot->cached_number = 0;
    slot->available_bits = 0;
    return 1;
}

u8 init_rnd_gen_from_array(global_context* ctx, u32 id, const u8* data, u32 len) {
    if (ctx == nullptr) {
        return null_context_error("init_rnd_gen_from_array");
    }
    if (find_slot(ctx, id, "init_rnd_gen_from_array") == nullptr) {
        return 0;
    }
    if (data == nullptr) {
        fwk_error(ctx, "init_rnd_gen_from_array(): Invalid null keyspace array pointer");
        return 0;
    }
    if (len == 0) {
        fwk_error(ctx, "init_rnd_gen_from_array(): Input array must be at least one byte long");
        return 0;
    }
    secure_array<u32, seed_words> seed;
    secure_array<u8, 4> b; // the key bytes of one word
    // The array is read cyclically, four bytes per word, big-endian.
    u32 pos = 0;
    for (u32 k = 0; k < seed_words; ++k) {
        for (u8& byte : b) {
            byte = data[pos];
            pos = (pos + 1 == len) ? 0 : pos + 1;
        }
        seed[k] = be_word(b[0], b[1], b[2], b[3]);
    }
    if (initialize_random_generator(ctx, id, seed.data(), seed_words) == 0) {
        fwk_error(ctx, "init_rnd_gen_from_array(): Failed to initialize random number generator");
        return 0;
    }
    return 1;
}

// Draws from the slot's current generator, four draws per seed word, to pick keyspace bytes at
// index draw&0xFFF. The keyspace must therefore hold 4096 bytes. The seed it builds depends on the
// slot's existing state, and an unseeded slot warns on every draw. It then reseeds that same slot.
u8 init_rnd_gen_from_keyspace(global_context* ctx, u32 id, const u8* keyspace) {
    if (ctx == nullptr) {
        return null_context_error("init_rnd_gen_from_keyspace");
    }
    rnd_gen_slot* slot = find_slot(ctx, id, "init_rnd_gen_from_keyspace");
    if (slot == nullptr) {
        return 0;
    }
    if (keyspace == nullptr) {
        fwk_error(ctx, "init_rnd_gen_from_keyspace(): Invalid null keyspace array pointer");
        return 0;
    }
    secure_array<u32, seed_words> seed;
    secure_array<u8, 4> b; // the key bytes of one word
    for (u32 k = 0; k < seed_words; ++k) {
        for (u8& byte : b) {
            byte = keyspace[draw_checked(ctx, id, *slot) & 0xFFFu];
        }
        seed[k] = be_word(b[0], b[1], b[2], b[3]);
    }
    if (initialize_random_generator(ctx, id, seed.data(), seed_words) == 0) {
        fwk_error(ctx,
                  "init_rnd_gen_from_keyspace(): Failed to initialize random number generator");
        return 0;
    }
    return 1;
}

// ---- clearing ------------------------------------------------------------------

u8 clr_rnd_gen(global_context* ctx, u32 id) {
    // Wipes the generator's memory, then resets it to a value-initialized state. The slot's state,
    // counters and cache are left for the caller.
    if (ctx == nullptr) {
        return null_context_error("clr_rnd_gen");
    }
    rnd_gen_slot* slot = find_slot(ctx, id, "clr_rnd_gen");
    if (slot == nullptr) {
        return 0;
    }
    secure_wipe(&slot->generator, sizeof slot->generator);
    slot->generator = isaac_ctx{};
    return 1;
}

// With full 0 the init and request counts survive, so a later reseed keeps counting from them. A
// nonzero full resets them too.
u8 clear_random_generator(global_context* ctx, u32 id, u8 full) {
    if (ctx == nullptr) {
        return null_context_error("clear_random_generator");
    }
    rnd_gen_slot* slot = find_slot(ctx, id, "clear_random_generator");
    if (slot == nullptr) {
        return 0;
    }
    if (clr_rnd_gen(ctx, id) == 0) {
        fwk_error(ctx, "clear_random_generator(): Call to clr_rnd_gen() failed");
        return 0;
    }
    slot->state = 0;
    slot->cached_number = 0;
    slot->available_bits = 0;
    if (full != 0) {
        slot->requested_since_init = 0;
        slot->total_requested = 0;
        slot->ini_count = 0;
    }
    return 1;
}

// Discards leftover bits, so the next get_random_bits call starts from a fresh number.
u8 clear_rnd_bits_cache(global_context* ctx, u32 id) {
    if (ctx == nullptr) {
        return null_context_error("clear_rnd_bits_cache");
    }
    rnd_gen_slot* slot = find_slot(ctx, id, "clear_rnd_bits_cache");
    if (slot == nullptr) {
        return 0;
    }
    slot->cached_number = 0;
    slot->available_bits = 0;
    return 1;
}

// ---- drawing -------------------------------------------------------------------

u8 get_random_number(global_context* ctx, u32 id, u32* out) {
    // One draw by the checked rule, warning when the slot is unseeded.
    if (ctx == nullptr) {
        return null_context_error("get_random_number");
    }
    rnd_gen_slot* slot = find_slot(ctx, id, "get_random_number");
    if (slot == nullptr) {
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_random_number(): Invalid null pointer to unsigned four-byte integer");
        return 0;
    }
    *out = draw_checked(ctx, id, *slot);
    return 1;
}

// Same draw as get_random_number, without the seeded check and without the warning.
u8 get_rnd_num(global_context* ctx, u32 id, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("get_rnd_num");
    }
    rnd_gen_slot* slot = find_slot(ctx, id, "get_rnd_num");
    if (slot == nullptr) {
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_rnd_num(): Invalid null pointer to unsigned four-byte integer");
        return 0;
    }
    *out = isaac_next(&slot->generator);
    return 1;
}

u8 fill_random_array(global_context* ctx, u32 id, u32* array, u32 count) {
    if (ctx == nullptr) {
        return null_context_error("fill_random_array");
    }
    rnd_gen_slot* slot = find_slot(ctx, id, "fill_random_array");
    if (slot == nullptr) {
        return 0;
    }
    if (array == nullptr) {
        fwk_error(ctx, "fill_random_array(): Invalid null array pointer");
        return 0;
    }
    // An unseeded slot falls back to one checked draw per number, warning each time. A count of 0
    // writes nothing.
    if (slot->state != 1) {
        for (u32 i = 0; i < count; ++i) {
            array[i] = draw_checked(ctx, id, *slot);
        }
        return 1;
    }
    // The draw rule a round at a time: the unread results are handed out from
    // the top index down, then the generator refills.
    u32* dst = array;
    // isaac_draw_runs calls the lambda once per run. copy_reversed turns each run into draw order,
    // so the array holds the sequence that repeated single draws would give.
    isaac_draw_runs(&slot->generator, count, [&dst](const u32* top, u32 n) {
        copy_reversed(top, n, dst);
        dst += n;
    });
    return 1;
}

u8 get_random_bits(global_context* ctx, u32 id, u32 nbits, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("get_random_bits");
    }
    rnd_gen_slot* slot = find_slot(ctx, id, "get_random_bits");
    if (slot == nullptr) {
        return 0;
    }
    if (nbits < 1 || nbits > 32) {
        fwk_errorf(ctx,
                   "get_random_bits(): Can only supply between %lu and %lu bits (%lu requested)",
                   1ul, 32ul, static_cast<unsigned long>(nbits));
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx,
                  "get_random_bits(): Invalid null pointer to unsigned four-byte output variable");
        return 0;
    }
    // Bits above the available count are masked off, so stale high bits of the cache never reach
    // the result.
    const u32 have = slot->available_bits;
    const u32 cache = slot->cached_number & low_mask(have);
    // Example: 10 cached bits and nbits 3 give the top 3 of those bits. The low 7 stay cached.
    if (have >= nbits) {
        const u32 left = have - nbits;
        *out = shr(cache, left) & low_mask(nbits);
        slot->available_bits = left;
        slot->cached_number = cache & low_mask(left);
        return 1;
    }
    u32 fresh = 0;
    if (get_random_number(ctx, id, &fresh) == 0) {
        fwk_error(ctx, "get_random_bits(): Failed trying to get a random number");
        return 0;
    }
    // The cached bits are the high part; the rest comes from the top of the new number.
    const u32 rest = nbits - have;
    const u32 left = 32 - rest;
    *out = shl(cache, rest) | shr(fresh, left);
    slot->available_bits = left;
    slot->cached_number = fresh & low_mask(left);
    return 1;
}

// The width of `value`, at least 1. top is the largest value of that width and bottom the
// smallest, or 0 for width 1. Example: 5 gives 3, 7 and 4. Both 0 and 1 give 1, 1 and 0.
// 0x80000000 gives 32 with top 0xFFFFFFFF.
u8 required_bits_for_value(global_context* ctx, u32 value, u32* bits, u32* top, u32* bottom) {
    if (ctx == nullptr) {
        return null_context_error("required_bits_for_value");
    }
    if (bits == nullptr) {
        fwk_error(ctx, "required_bits_for_value(): Invalid null num bits pointer");
        return 0;
    }
    if (top == nullptr) {
        fwk_error(ctx, "required_bits_for_value(): Invalid null top value pointer");
        return 0;
    }
    if (bottom == nullptr) {
        fwk_error(ctx, "required_bits_for_value(): Invalid null bottom value pointer");
        return 0;
    }
    const u32 n = std::max<u32>(1, static_cast<u32>(std::bit_width(value)));
    *bits = n;
    *top = low_mask(n);
    *bottom = n == 1 ? 0u : u32{1} << (n - 1);
    return 1;
}

// out[n-v] receives a field as wide as v needs, for v from n down to 1. The width is recomputed
// each time v drops below the current bottom.
u8 get_rndnums_for_scramble(global_context* ctx, u32 id, u32* out, u32 n) {
    if (ctx == nullptr) {
        return null_context_error("get_rndnums_for_scramble");
    }
    if (find_slot(ctx, id, "get_rndnums_for_scramble") == nullptr) {
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_rndnums_for_scramble(): Invalid null array pointer");
        return 0;
    }
    if (n == 0) {
        return 1;
    }
    u32 bits = 0;
    u32 top = 0;
    u32 bottom = 0;
    if (required_bits_for_value(ctx, n, &bits, &top, &bottom) == 0) {
        fwk_error(ctx,
                  "get_rndnums_for_scramble(): Failed to get required bits for value [initial]");
        return 0;
    }
    // Example: n = 5 uses 3 bits for v = 5 and 4, then 2 bits for 3 and 2, then 1 bit for v = 1. v
    // is unsigned, so the loop ends after v = 1 because n is at least 1.
    for (u32 v = n; v >= 1; --v) {
        if (v < bottom) {
            required_bits_for_value(ctx, v, &bits, &top, &bottom);
        }
        if (get_random_bits(ctx, id, bits, &out[n - v]) == 0) {
            fwk_error(ctx, "get_rndnums_for_scramble(): Failed to get random bits");
            return 0;
        }
    }
    return 1;
}

// Fills n bytes. plain nonzero writes each number most significant byte first, in draw order,
// while plain 0 writes each number's four bytes through mix_number. Example: n = 10 takes two
// whole numbers for bytes 0..7, then a third whose first two output bytes become bytes 8 and 9.
u8 get_random_bytes(global_context* ctx, u32 id, u8* data, u32 n, u8 plain) {
    if (ctx == nullptr) {
        return null_context_error("get_random_bytes");
    }
    if (find_slot(ctx, id, "get_random_bytes") == nullptr) {
        return 0;
    }
    if (data == nullptr) {
        fwk_error(ctx, "get_random_bytes(): Invalid null data array pointer");
        return 0;
    }
    if (n == 0) {
        fwk_error(ctx, "get_random_bytes(): Must request at least one byte");
        return 0;
    }
    // The numbers are read where the generator keeps them and go straight
    // into the output; only a cut last one passes through a wiped temporary.
    u8* dst = data;
    const auto whole_numbers = [plain, &dst](const u32* top, u32 count) {
        if (plain != 0) {
            u32 k = 0;
            if constexpr (std::endian::native == std::endian::little) {
                // Two numbers at a time: the pair's eight bytes in reverse
                // order are the later-drawn number's bytes after the other's,
                // each most significant first.
                for (; k + 2 <= count; k += 2) {
                    u64 pair = 0;
                    std::memcpy(&pair, top - 2 - static_cast<std::ptrdiff_t>(k), 8);
                    pair = __builtin_bswap64(pair);
                    std::memcpy(dst + 4 * std::size_t{k}, &pair, 8);
                }
            }
            for (; k < count; ++k) {
                const u32 w = big_endian(top[-1 - static_cast<std::ptrdiff_t>(k)]);
                std::memcpy(dst + 4 * std::size_t{k}, &w, 4);
            }
        } else {
            for (u32 k = 0; k < count; ++k) {
                mix_number(top[-1 - static_cast<std::ptrdiff_t>(k)], dst + 4 * std::size_t{k});
            }
        }
        dst += 4 * std::size_t{count};
    };
    const u32 tail = n % 4;
    if (draw_random_runs(ctx, id, "get_random_bytes", n / 4, whole_numbers) == 0) {
        fwk_error(ctx, "get_random_bytes(): Failed trying to get a random number");
        return 0;
    }
    if (tail != 0) {
        secure_array<u8, 4> bytes;
        // dst is pointed at the temporary so the lambda's four-byte write stays out of the
        // caller's array. Only `tail` of those bytes are copied across.
        dst = bytes.data();
        if (draw_random_runs(ctx, id, "get_random_bytes", 1, whole_numbers) == 0) {
            fwk_error(ctx, "get_random_bytes(): Failed trying to get a random number");
            return 0;
        }
        std::memcpy(data + (n - tail), bytes.data(), tail);
    }
    return 1;
}

// Unlike find_slot, reports nothing. It returns null for a null context, a context without the
// crypt subcontext, an ID past the last slot, or a generator with no round source.
isaac_ahead* generator_ahead(global_context* ctx, u32 id) {
    crypt_context* crypt = ctx != nullptr ? get_crypt(ctx) : nullptr;
    if (crypt == nullptr || id >= std::size(crypt->rnd_gen)) {
        return nullptr;
    }
    const isaac_round_source* source = crypt->rnd_gen[id].generator.source;
    return source != nullptr ? source->ahead : nullptr;
}
