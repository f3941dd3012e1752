/*
 * Builds a keyed table hash whose output length the caller chooses, plus a utility that hashes a
 * file, standard input or typed lines. tbh_initialize sizes and allocates the state; tbh_collect
 * gathers input into raw_input and, each time a chunk of raw_size bytes is full, may reseed the
 * ISAAC generator from it and reshuffle the substitution tables and maps, then feeds the chunk
 * through tbh_process_data. Each block of in_blk_size bytes is substituted byte by byte through
 * per-position tables, permuted, bit-transformed and XORed into int_output. tbh_finalize flushes
 * what remains, pads a short last block, and scatters int_output plus any uniqueness bytes into
 * the caller's buffer through output_map. tbh_pre_init may be called between initialize and
 * collect to seed everything from separate initialization data; tbh_standalone and tbh_util run
 * the whole sequence.
 */
#include "crypt/crypt_tbh.h"

#include "crypt/crypt_keyentry.h"
#include "crypt/crypt_remainder.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_platform_tty.h"
#include "fwk/fwk_validate.h"
#include "tamro/tamro_context.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <new>

// Word j is the first four bytes, big-endian, of SHA-256 of the ASCII text
// "TBH seed mix " followed by j in decimal.
const std::array<u32, 256> tbh_seed_mix_table = {
    0x8bbc705bu, 0x97147293u, 0x7aab2799u, 0xdb6f13e4u, 0x1a3e256cu, 0x630e4664u, 0x0e48d2c5u,
    0x29df0854u, 0x147a1189u, 0x338541f3u, 0xb62b3b35u, 0x20c6b4ccu, 0xf4f5123au, 0x0364f417u,
    0x235e16e2u, 0x7a8164f2u, 0xca11a9bcu, 0x1353d2f3u, 0xf53c0bebu, 0x7136954cu, 0xbfc40f8au,
    0x41e60a0bu, 0xf6a176c5u, 0xf83e65e2u, 0xbff717c9u, 0xb796d4c8u, 0x47880e09u, 0x4fce89d1u,
    0x9fc916ffu, 0x022d399bu, 0x6030c4cbu, 0x9f68f1ceu, 0xae1afbacu, 0xd85ef4b6u, 0xf173a4eeu,
    0x8137aa22u, 0x2a543c6du, 0x81e5946au, 0x239bcdb0u, 0x36f907dbu, 0xd9be66bdu, 0xc6271ad5u,
    0x447deab4u, 0xbb0c69a5u, 0x46ec7956u, 0xaf4862a1u, 0x1fe81280u, 0x71c9a2bcu, 0x0ba1ae96u,
    0x7940abaeu, 0xc7c06097u, 0x3ee24083u, 0x06186561u, 0xc3f96f5eu, 0xab38563eu, 0xfbbf7088u,
    0x292120b4u, 0x917ae703u, 0xebc17d27u, 0x6d8950acu, 0x42031115u, 0xee27dfc8u, 0xcbc6339fu,
    0xb9d9188bu, 0xa8afe2a0u, 0x386d4755u, 0x69c34385u, 0x36dc6c5fu, 0x939054abu, 0x4725741bu,
    0xdf0e70ceu, 0xcbfb25cdu, 0x3444ea2fu, 0x1ddf302bu, 0x017a1157u, 0xcab6cf14u, 0xce680e0cu,
    0x5bb76e1bu, 0xe1cfedf6u, 0xfb3a0f8bu, 0xcd80a092u, 0x966846b2u, 0xf8b80022u, 0x56abc7f6u,
    0xac0a025cu, 0x7311389au, 0x9f163420u, 0xf9eabb0bu, 0xc3575adbu, 0x751f86f6u, 0x09989a51u,
    0x66bb9352u, 0x7ea01970u, 0x6e4bd82bu, 0x7b01ed95u, 0xcd0f2001u, 0x973a488cu, 0xd48eaf33u,
    0x3d48f70eu, 0x269fd5a9u, 0x2e322c97u, 0x3f12cc5du, 0xccc1c1adu, 0xaf8b2790u, 0xc69a17a7u,
    0x345e1dd7u, 0xf326821eu, 0xfc26d524u, 0x5e781e30u, 0x4ad920eeu, 0xd4bfd6f2u, 0x043d14dbu,
    0xc2f6610fu, 0x91745ce9u, 0x99d4d2fau, 0x2d13e711u, 0x57787e03u, 0x7470a906u, 0xabf8635du,
    0xe2d17632u, 0x963b5992u, 0x5c03067fu, 0x11b5fb0au, 0xf37d8285u, 0xa41a1318u, 0x971cce72u,
    0x8ffe1663u, 0xd43ef5e2u, 0x962f2942u, 0x95ef4792u, 0xcbd70047u, 0x84045ad7u, 0x8937d785u,
    0xc88a642au, 0xe7810d73u, 0x9c428d23u, 0xd8f33127u, 0x5c96e17fu, 0x73eab1c8u, 0x2d1d8db7u,
    0xe6fbca01u, 0xd5d64853u, 0x9d54e7a3u, 0xb5927502u, 0x2c282b73u, 0x76d34659u, 0x9d8e5a68u,
    0x0ae71c7eu, 0xc4b42f04u, 0x7a92922fu, 0xcb1a0986u, 0x7ae87d0du, 0xb3ad4739u, 0xe2f22699u,
    0x312d4de6u, 0x11c4a23cu, 0x461d4c19u, 0x6e077549u, 0xf847776au, 0x58e72074u, 0xfb399251u,
    0x9ff44063u, 0x139da375u, 0x473f60f0u, 0xc26f4807u, 0x4ddf6392u, 0x8eb52fc1u, 0x01823af8u,
    0x9e2e82e6u, 0x7a8301edu, 0xeabbe218u, 0xfa79e356u, 0x39f1500bu, 0x241d22e0u, 0xa089ab56u,
    0x33573225u, 0xde36ac01u, 0x72d89faau, 0xa9f82d30u, 0x5e656f49u, 0xbcfb629au, 0x2330f093u,
    0x30245b4au, 0x534c0551u, 0x97294b6cu, 0x82a201f6u, 0x58f44464u, 0x7c5acee1u, 0xf8d86280u,
    0xea5cccb9u, 0x7eaa0356u, 0x841f46a0u, 0x1b10cb44u, 0xe9f724f7u, 0x8a9d9fdbu, 0xd600f972u,
    0x27fa86e2u, 0xb70abfc9u, 0x6a93587eu, 0x9d01daaeu, 0xa5255b61u, 0x913d9410u, 0xd0e13647u,
    0x81444809u, 0x29303180u, 0xdcb4afc9u, 0x0e241955u, 0x11b39436u, 0xc186186cu, 0x3e0d10c2u,
    0x1a2dab12u, 0x04cf5957u, 0x4b9e5192u, 0x66dbacbbu, 0x0cc9dac0u, 0xf91b41c7u, 0x90c5b324u,
    0xc77638f4u, 0x05f2855eu, 0x1eb50f2du, 0x9dea834fu, 0x5c77809du, 0xa12bad72u, 0x04b50adcu,
    0xc7df71fdu, 0x046d7d9bu, 0xfcd09ae3u, 0xe817aa14u, 0x459ff8afu, 0x08addf20u, 0xce1f876eu,
    0xf120d697u, 0xd241fec8u, 0xb1e981efu, 0x4b33c2e3u, 0x645377e7u, 0xa2d3fbc3u, 0x74051d46u,
    0xc7634995u, 0xa7865f15u, 0x44d48245u, 0xc03e4f80u, 0x41978a4cu, 0x924634c0u, 0xb2d0ff42u,
    0x853fa46au, 0xceb29d1du, 0xae3f56e3u, 0xb46a1bb9u, 0x0c154526u, 0x4ffc016au, 0x1b09fd8au,
    0x212b1edau, 0x066c136bu, 0xe20b17fbu, 0xab94fb01u,
};

// Permutation s is the permutation of (0..7) with lexicographic rank
// (s * 1103) mod 40320; 1103 is prime to 8!, so the 37 are distinct and only
// s = 0 gives the identity.
const std::array<std::array<u8, 8>, tbh_transform_count> tbh_bit_permutations = {{
    {{0, 1, 2, 3, 4, 5, 6, 7}}, // 0
    {{0, 2, 5, 1, 7, 6, 4, 3}}, // 1
    {{0, 4, 1, 3, 7, 6, 2, 5}}, // 2
    {{0, 5, 4, 3, 7, 2, 6, 1}}, // 3
    {{0, 7, 1, 5, 6, 3, 2, 4}}, // 4
    {{1, 0, 5, 7, 6, 2, 4, 3}}, // 5
    {{1, 3, 2, 0, 7, 4, 5, 6}}, // 6
    {{1, 4, 6, 2, 5, 7, 3, 0}}, // 7
    {{1, 6, 2, 4, 5, 7, 0, 3}}, // 8
    {{1, 7, 5, 4, 3, 2, 6, 0}}, // 9
    {{2, 1, 3, 7, 5, 4, 0, 6}}, // 10
    {{2, 3, 7, 0, 5, 1, 6, 4}}, // 11
    {{2, 5, 3, 1, 6, 0, 4, 7}}, // 12
    {{2, 6, 7, 3, 1, 5, 4, 0}}, // 13
    {{3, 0, 4, 6, 2, 7, 1, 5}}, // 14
    {{3, 1, 7, 6, 2, 4, 5, 0}}, // 15
    {{3, 4, 5, 0, 2, 6, 1, 7}}, // 16
    {{3, 6, 0, 2, 4, 1, 7, 5}}, // 17
    {{3, 7, 4, 2, 1, 0, 5, 6}}, // 18
    {{4, 1, 0, 6, 2, 7, 5, 3}}, // 19
    {{4, 2, 5, 7, 0, 6, 1, 3}}, // 20
    {{4, 5, 1, 0, 2, 6, 7, 3}}, // 21
    {{4, 6, 5, 1, 0, 3, 2, 7}}, // 22
    {{5, 0, 2, 4, 1, 3, 7, 6}}, // 23
    {{5, 1, 6, 4, 0, 2, 3, 7}}, // 24
    {{5, 3, 1, 6, 7, 4, 2, 0}}, // 25
    {{5, 4, 6, 7, 3, 2, 0, 1}}, // 26
    {{5, 7, 2, 0, 6, 3, 4, 1}}, // 27
    {{6, 0, 7, 2, 5, 3, 1, 4}}, // 28
    {{6, 2, 3, 4, 7, 0, 5, 1}}, // 29
    {{6, 3, 7, 4, 5, 0, 1, 2}}, // 30
    {{6, 5, 2, 7, 3, 4, 1, 0}}, // 31
    {{7, 0, 1, 2, 5, 6, 3, 4}}, // 32
    {{7, 1, 4, 2, 5, 3, 6, 0}}, // 33
    {{7, 3, 0, 4, 5, 2, 1, 6}}, // 34
    {{7, 4, 3, 5, 2, 0, 6, 1}}, // 35
    {{7, 6, 0, 5, 3, 1, 2, 4}}, // 36
}};

namespace {

// Rounds up to the next multiple of 256: 1 and 256 give 256, 257 gives 512, 0 stays 0.
constexpr u32 round_up_256(u32 n) {
    return (n + 255u) & ~255u;
}

// transform_table[s][b]: byte b under bit permutation s, so that a block costs
// one table read per byte.
struct transform_tables {
    // One 256-entry table per bit permutation, tbh_transform_count of them, filled by the
    // constructor below.
    std::array<std::array<u8, 256>, tbh_transform_count> t{};
    transform_tables() {
        for (u32 s = 0; s < tbh_transform_count; ++s) {
            for (u32 b = 0; b < 256; ++b) {
                u32 v = 0;
                for (u32 k = 0; k < 8; ++k) {
                    // Bit k of the result is bit tbh_bit_permutations[s][k] of b. With s = 1 and b
                    // = 0x04, only k = 1 reads bit 2, so the entry is 0x02; with s = 0 every byte
                    // maps to itself.
                    v |= ((b >> tbh_bit_permutations[s][k]) & 1u) << k;
                }
                t[s][b] = static_cast<u8>(v);
            }
        }
    }
};

// Built once, on the first call, as a function-local static; every later call returns the same
// tables.
const transform_tables& transforms() {
    static const transform_tables tables;
    return tables;
}

// 0, 1 or 2, as tbh_initialize derives in_blk_size from out_blk_size; it decides which null-count
// tables exist and how many bytes tbh_finalize appends.
u32 uniqueness_bytes(const tbh_ctx* st) {
    return u32{st->out_blk_size} - st->in_blk_size;
}

template <class V>
void release(V& v) {
    // The temporary takes over the old storage and destroys it at the end of the statement,
    // leaving v empty with no capacity.
    V{}.swap(v); // frees the storage (assigning {} would keep it)
}

// Releases every buffer; each one wipes itself on the way out.
void release_buffers(tbh_ctx* st) {
    // Afterwards every buffer is empty and rnd_ctx holds no generator; any later use needs
    // tbh_ctx_alloc again.
    st->rnd_ctx.reset();
    release(st->raw_input);
    release(st->csprng_init);
    // Each table is dropped before the vector of pointers itself is released.
    for (auto& t : st->lookups) {
        t.reset();
    }
    release(st->lookups);
    release(st->input_map);
    release(st->lk_null_vals);
    release(st->wrk_lk_null_vals);
    release(st->lk_null_offsets);
    release(st->lk_nc_hob);
    release(st->lk_nc_lob);
    release(st->input_buf);
    release(st->blk_output);
    release(st->int_output);
    release(st->output_map);
    release(st->blk_output_map);
    release(st->blk_output_offsets);
    release(st->scramble_rnds);
    release(st->ahead_slots);
    // Cleared last so that tbh_ctx_alloc may run again, while free, clear, collect, finalize and
    // pre_init now refuse the state.
    st->allocated = 0;
}

template <class V>
bool try_alloc(V& v, std::size_t n) {
    // Zero-fills n elements; only an allocation failure is turned into false, any other exception
    // still propagates.
    try {
        v.assign(n, 0);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

template <class T>
void wipe_vec(secure_vector<T>& v) {
    // Zeroes the contents but keeps size and storage, so the buffer can be refilled without
    // reallocating; an empty vector wipes nothing.
    secure_wipe(v.data(), v.size() * sizeof(T));
}

template <class T>
void fill_identity(secure_vector<T>& v) {
    // Element k gets k converted to T: the u16 maps become 0..size-1, while u8 buffers longer than
    // 256 repeat 0..255.
    for (std::size_t k = 0; k < v.size(); ++k) {
        v[k] = static_cast<T>(k);
    }
}

// The three steps that (re-)seed the generator and rebuild the tables from the
// chunk in raw_input; the caller reports which step failed with its own texts.
enum class reseed_result { ok, fill_failed, csprng_failed, lookups_failed };

// The order matters: the seed array must be rebuilt from the chunk before seeding, and
// csprng_seeded is set right after a successful seeding so any later seed is mixed into this one
// even if the table rebuild then fails.
reseed_result reseed_from_chunk(global_context* ctx, tbh_ctx* st) {
    if (tbh_fill_rnd_init(ctx, st) == 0) {
        return reseed_result::fill_failed;
    }
    if (tbh_init_csprng(ctx, st) == 0) {
        return reseed_result::csprng_failed;
    }
    st->csprng_seeded = 1;
    if (tbh_init_lookups(ctx, st) == 0) {
        return reseed_result::lookups_failed;
    }
    return reseed_result::ok;
}

} // namespace

// ---- buffers -------------------------------------------------------------------

u8 tbh_ctx_alloc(global_context* ctx, tbh_ctx* st) {
    // Needs in_blk_size, out_blk_size and raw_size already set, as tbh_initialize does; it refuses
    // a state that is already allocated.
    if (ctx == nullptr) {
        return null_context_error("tbh_ctx_alloc");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_ctx_alloc(): Table Hash state structure pointer may not be null");
        return 0;
    }
    if (st->in_blk_size == 0) {
        fwk_error(ctx, "tbh_ctx_alloc(): Input block size may not be zero");
        return 0;
    }
    if (st->in_blk_size > tbh_max_in_blk_size) {
        fwk_errorf(ctx, "tbh_ctx_alloc(): Input block size may not be greater than %" PRIu32,
                   tbh_max_in_blk_size);
        return 0;
    }
    if (st->allocated != 0) {
        fwk_error(ctx, "tbh_ctx_alloc(): Cannot allocate context -- memory already allocated");
        return 0;
    }
    // Marked before the first allocation because every failure path goes through release_buffers,
    // which empties whatever was made so far and clears the mark again.
    st->allocated = 1;
    const u32 n = st->in_blk_size;
    const u32 uniq = uniqueness_bytes(st);
    // Reports the text, undoes the partial allocation and yields the failure value, so each step
    // below can fail with one return.
    auto fail = [&](const char* text) {
        fwk_error(ctx, text);
        release_buffers(st);
        return u8{0};
    };
    try {
        st->rnd_ctx = std::make_unique<tbh_isaac>();
    } catch (const std::bad_alloc&) {
        return fail("tbh_ctx_alloc(): Failed to allocate random context");
    }
    // raw_size bytes: the chunk collected before each call of tbh_process_data.
    if (!try_alloc(st->raw_input, st->raw_size)) {
        return fail("tbh_ctx_alloc(): Failed to allocate raw input buffer");
    }
    if (!try_alloc(st->csprng_init, tbh_csprng_init_size)) {
        return fail("tbh_ctx_alloc(): Failed to allocate CSPRNG init array");
    }
    try {
        // One pointer per input position; input_map picks which of them serves each position.
        st->lookups.resize(n);
    } catch (const std::bad_alloc&) {
        return fail("tbh_ctx_alloc(): Failed to allocate table of lookup table pointers");
    }
    for (u32 t = 0; t < n; ++t) {
        try {
            // Each table holds the 256 entries that tbh_init_lookups fills and shuffles.
            st->lookups[t] = std::make_unique<tbh_lookup_table>();
        } catch (const std::bad_alloc&) {
            // Reported here rather than through fail so that the message can carry the index of
            // the table that could not be made.
            fwk_errorf(ctx, "tbh_ctx_alloc(): Failed allocating lookup table %" PRIu32, t);
            release_buffers(st);
            return 0;
        }
    }
    if (!try_alloc(st->input_map, n)) {
        return fail("tbh_ctx_alloc(): Failed to allocate input mapping table");
    }
    if (!try_alloc(st->lk_null_vals, n)) {
        return fail("tbh_ctx_alloc(): Failed to allocate lookup null values table");
    }
    // Rounded up to whole multiples of 256 so that the identity fill holds every byte value
    // equally often: n = 100 gives 256 entries, each value once, so the n pad bytes copied out
    // after the shuffle are distinct; n = 300 gives 512, each value twice.
    if (!try_alloc(st->wrk_lk_null_vals, round_up_256(n))) {
        return fail("tbh_ctx_alloc(): Failed to allocate working lk nv table");
    }
    if (!try_alloc(st->lk_null_offsets, n)) {
        return fail("tbh_ctx_alloc(): Failed to allocate lookup null offsets table");
    }
    // The high-byte table exists only with two uniqueness bytes, the low-byte table with one or
    // two; tbh_init_lookups and tbh_finalize test the same conditions.
    if (uniq == 2 && !try_alloc(st->lk_nc_hob, 256)) {
        return fail("tbh_ctx_alloc(): Failed to allocate lookup null counts hob table");
    }
    if (uniq >= 1 && !try_alloc(st->lk_nc_lob, 256)) {
        return fail("tbh_ctx_alloc(): Failed to allocate lookup null counts lob table");
    }
    if (!try_alloc(st->input_buf, n)) {
        return fail("tbh_ctx_alloc(): Failed to allocate input buffer");
    }
    if (!try_alloc(st->blk_output, n)) {
        return fail("tbh_ctx_alloc(): Failed to allocate block output buffer");
    }
    if (!try_alloc(st->int_output, n)) {
        return fail("tbh_ctx_alloc(): Failed to allocate intermediate output buffer");
    }
    // out_blk_size entries, not n: tbh_finalize places both the n block bytes and the uniqueness
    // bytes through this map.
    if (!try_alloc(st->output_map, st->out_blk_size)) {
        return fail("tbh_ctx_alloc(): Failed to allocate output mapping table");
    }
    if (!try_alloc(st->blk_output_map, n)) {
        return fail("tbh_ctx_alloc(): Failed to allocate block output mapping table");
    }
    if (!try_alloc(st->blk_output_offsets, n)) {
        return fail("tbh_ctx_alloc(): Failed to allocate block output offsets table");
    }
    // One array, big enough for the largest shuffle, serves every shuffle.
    const u32 rnds = std::max({round_up_256(n), 256u, u32{st->out_blk_size}});
    // Every shuffle draws one word fewer than the elements it permutes: 255 for a substitution
    // table, n - 1 or out_blk_size - 1 for the maps, size - 1 for the pad values, so the largest
    // size covers all. With n = 300 and out_blk_size 302 that is max(512, 256, 302) = 512 words.
    if (!try_alloc(st->scramble_rnds, rnds)) {
        return fail("tbh_ctx_alloc(): Failed to allocate rnd nums for scramble");
    }
    return 1;
}

u8 tbh_ctx_free(global_context* ctx, tbh_ctx* st, int debug_level) {
    if (ctx == nullptr) {
        return null_context_error("tbh_ctx_free");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_ctx_free(): Table Hash state structure pointer is null");
        return 0;
    }
    // Only the range 0 to 10 is accepted; any other value fails before anything is released.
    if (debug_level < 0 || debug_level > 10) {
        fwk_errorf(ctx, "tbh_ctx_free(): Invalid debug level %d.  Valid range is %d to %d.",
                   debug_level, 0, 10);
        return 0;
    }
    // A second free of the same state fails here, since release_buffers has cleared the mark.
    if (st->allocated == 0) {
        fwk_error(ctx, "tbh_ctx_free(): Cannot free context memory -- no memory allocated");
        return 0;
    }
    release_buffers(st);
    return 1;
}

// Zeroes the contents of the generator and every buffer but keeps their sizes, the allocation and
// all counters and flags.
u8 tbh_ctx_clear(global_context* ctx, tbh_ctx* st) {
    if (ctx == nullptr) {
        return null_context_error("tbh_ctx_clear");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_ctx_clear(): Table Hash state structure pointer may not be null");
        return 0;
    }
    if (st->in_blk_size == 0) {
        fwk_error(ctx, "tbh_ctx_clear(): Input block size may not be zero");
        return 0;
    }
    if (st->in_blk_size > tbh_max_in_blk_size) {
        fwk_errorf(ctx, "tbh_ctx_clear(): Input block size may not be greater than %" PRIu32,
                   tbh_max_in_blk_size);
        return 0;
    }
    if (st->allocated == 0) {
        fwk_error(ctx, "tbh_ctx_clear(): Cannot clear context -- no memory allocated");
        return 0;
    }
    // The generator is wiped as a plain isaac_ctx through a pointer cast of the object rnd_ctx
    // owns.
    if (st->rnd_ctx) {
        secure_wipe(static_cast<isaac_ctx*>(st->rnd_ctx.get()), sizeof(isaac_ctx));
    }
    wipe_vec(st->raw_input);
    wipe_vec(st->csprng_init);
    for (auto& t : st->lookups) {
        if (t) {
            t->wipe();
        }
    }
    wipe_vec(st->input_map);
    wipe_vec(st->lk_null_vals);
    wipe_vec(st->wrk_lk_null_vals);
    wipe_vec(st->lk_null_offsets);
    wipe_vec(st->lk_nc_hob);
    wipe_vec(st->lk_nc_lob);
    wipe_vec(st->input_buf);
    wipe_vec(st->blk_output);
    wipe_vec(st->int_output);
    wipe_vec(st->output_map);
    wipe_vec(st->blk_output_map);
    wipe_vec(st->blk_output_offsets);
    wipe_vec(st->scramble_rnds);
    return 1;
}

// ---- generator -------------------------------------------------------------------

u8 tbh_fill_rnd_array(global_context* ctx, isaac_ctx* rnd, u32* words, u32 count) {
    // Writes exactly count words, each the next generator output; count 0 writes nothing and still
    // succeeds.
    if (ctx == nullptr) {
        return null_context_error("tbh_fill_rnd_array");
    }
    if (rnd == nullptr) {
        fwk_error(ctx, "tbh_fill_rnd_array(): Invalid null Isaac context pointer");
        return 0;
    }
    if (words == nullptr) {
        fwk_error(ctx, "tbh_fill_rnd_array(): Invalid null array pointer");
        return 0;
    }
    for (u32 i = 0; i < count; ++i) {
        words[i] = isaac_next(rnd);
    }
    return 1;
}

// Draws a single word from the generator into *out.
u8 tbh_get_rnd(global_context* ctx, isaac_ctx* rnd, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("tbh_get_rnd");
    }
    if (rnd == nullptr) {
        fwk_error(ctx, "tbh_get_rnd(): Invalid null Isaac context pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "tbh_get_rnd(): Invalid null pointer to unsigned four-byte integer");
        return 0;
    }
    *out = isaac_next(rnd);
    return 1;
}

// Leaves every byte of the generator state zero.
u8 tbh_clr_rnd(global_context* ctx, isaac_ctx* rnd) {
    if (ctx == nullptr) {
        return null_context_error("tbh_clr_rnd");
    }
    if (rnd == nullptr) {
        fwk_error(ctx, "tbh_clr_rnd(): Invalid null Isaac context pointer");
        return 0;
    }
    secure_wipe(rnd, sizeof(isaac_ctx));
    return 1;
}

// std::popcount of the 32-bit value, so *out is 0 to 32.
u8 count_one_bits(global_context* ctx, u32 value, int* out) {
    if (ctx == nullptr) {
        return null_context_error("count_one_bits");
    }
    if (out == nullptr) {
        fwk_error(ctx, "count_one_bits(): Invalid null one-bits-count variable pointer");
        return 0;
    }
    *out = std::popcount(value);
    return 1;
}

// Writes the seed into randrsl and lets isaac_init expand it; with mix set the new seed is XORed
// into what randrsl holds, so the result depends on the generator's earlier state.
u8 tbh_init_rnd(global_context* ctx, isaac_ctx* rnd, const u32* words, u32 count, u32 chunk,
                u8 mix) {
    if (ctx == nullptr) {
        return null_context_error("tbh_init_rnd");
    }
    if (rnd == nullptr) {
        fwk_error(ctx, "tbh_init_rnd(): Invalid null Isaac context pointer");
        return 0;
    }
    if (words == nullptr) {
        fwk_error(ctx, "tbh_init_rnd(): Invalid null initialization array pointer");
        return 0;
    }
    if (count == 0) {
        fwk_error(ctx,
                  "tbh_init_rnd(): There must be at least one element in the initialization array");
        return 0;
    }
    // At most isaac_words words are used; with fewer, the remaining randrsl entries keep whatever
    // they held before.
    const u32 n = std::min(count, isaac_words);
    u32 bits = 0;
    // Counts the one bits of the seed to decide below whether it needs the chunk mixing.
    for (u32 j = 0; j < n; ++j) {
        bits += static_cast<u32>(std::popcount(words[j]));
    }
    // A seed with few one bits (mostly zero input) would give near-identical
    // streams for different chunks; the chunk number and the mix table set them apart.
    const bool strong = bits > 1023;
    for (u32 j = 0; j < n; ++j) {
        u32 v = words[j];
        if (!strong) {
            // For chunk 3 and word 5 the word is XORed with 3 and with tbh_seed_mix_table[8]; the
            // index wraps at 256, so chunk 250 and word 10 read entry 4.
            v ^= chunk ^ tbh_seed_mix_table[(chunk + j) & 0xFFu];
        }
        // Without mix the slot is overwritten, which is how tbh_init_csprng gets a fresh generator
        // before the first seeding.
        rnd->randrsl[j] = mix != 0 ? (rnd->randrsl[j] ^ v) : v;
    }
    // With the flag true ISAAC's initialisation takes randrsl as its seed, so the values just
    // written decide the whole stream.
    isaac_init(rnd, true);
    return 1;
}

// Packs the bytes big-endian into a full set of isaac_words words, reusing the input cyclically:
// for three bytes a, b, c the first word is a b c a and the second b c a b.
u8 tbh_init_rnd_from_array(global_context* ctx, isaac_ctx* rnd, const u8* bytes, u32 len, u32 chunk,
                           u8 mix) {
    if (ctx == nullptr) {
        return null_context_error("tbh_init_rnd_from_array");
    }
    if (rnd == nullptr) {
        fwk_error(ctx, "tbh_init_rnd_from_array(): Invalid null Isaac context pointer");
        return 0;
    }
    if (bytes == nullptr) {
        fwk_error(ctx, "tbh_init_rnd_from_array(): Invalid null input array pointer");
        return 0;
    }
    if (len == 0) {
        fwk_error(ctx, "tbh_init_rnd_from_array(): Input array must be at least one byte long");
        return 0;
    }
    secure_array<u32, isaac_words> words;
    u32 pos = 0;
    for (u32 k = 0; k < isaac_words; ++k) {
        u32 w = 0;
        for (u32 j = 0; j < 4; ++j) {
            w = (w << 8) | bytes[pos];
            // Wraps to the first byte instead of reading past len, so any length of one or more
            // bytes fills every word.
            pos = pos + 1 == len ? 0 : pos + 1;
        }
        words[k] = w;
    }
    if (tbh_init_rnd(ctx, rnd, words.data(), isaac_words, chunk, mix) == 0) {
        fwk_error(ctx, "tbh_init_rnd_from_array(): Failed to initialize random number generator");
        return 0;
    }
    return 1;
}

// Derives the fixed-size seed array csprng_init from the raw_len bytes in raw_input; with raw_len
// 0 it returns success and leaves csprng_init as it was.
u8 tbh_fill_rnd_init(global_context* ctx, tbh_ctx* st) {
    if (ctx == nullptr) {
        return null_context_error("tbh_fill_rnd_init");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_fill_rnd_init(): Table Hash state structure pointer may not be null");
        return 0;
    }
    const u32 len = st->raw_len;
    if (len == 0) {
        return 1;
    }
    u8* init = st->csprng_init.data();
    const u8* raw = st->raw_input.data();
    // A short chunk is repeated to fill the array: for raw bytes a, b, c the array reads a b c a b
    // c ...
    if (len < tbh_csprng_init_size) {
        u32 pos = 0;
        for (u32 i = 0; i < tbh_csprng_init_size; ++i) {
            init[i] = raw[pos];
            pos = pos + 1 == len ? 0 : pos + 1;
        }
    } else {
        std::memcpy(init, raw, tbh_csprng_init_size);
        // Bytes beyond the array's size are folded back in by XOR: byte tbh_csprng_init_size + 2
        // lands on init[2], so every raw byte affects the seed.
        for (u32 i = tbh_csprng_init_size; i < len; ++i) {
            init[i % tbh_csprng_init_size] ^= raw[i];
        }
    }
    return 1;
}

// Seeds the generator from csprng_init, with chunk_count as the chunk number for the weak-seed
// mixing.
u8 tbh_init_csprng(global_context* ctx, tbh_ctx* st) {
    if (ctx == nullptr) {
        return null_context_error("tbh_init_csprng");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_init_csprng(): Table Hash state structure pointer may not be null");
        return 0;
    }
    // The mix flag: once seeded, every later seed is combined with the
    // generator's last results, so each chunk's tables depend on all earlier chunks.
    if (tbh_init_rnd_from_array(ctx, st->rnd_ctx.get(), st->csprng_init.data(),
                                tbh_csprng_init_size, st->chunk_count, st->csprng_seeded) == 0) {
        fwk_error(ctx, "tbh_init_csprng(): Failed trying to initialize CSPRNG from array");
        return 0;
    }
    return 1;
}

// ---- shuffles ------------------------------------------------------------------

u8 tbh_scramble_ub1(global_context* ctx, isaac_ctx* rnd, u8* array, u32 len, u32* words) {
    // Fisher-Yates shuffle of len bytes driven by the generator; `words` must hold at least len -
    // 1 entries, and len 1 draws nothing and leaves the byte in place.
    if (ctx == nullptr) {
        return null_context_error("tbh_scramble_ub1");
    }
    if (rnd == nullptr) {
        fwk_error(ctx, "tbh_scramble_ub1(): Invalid null Isaac context pointer");
        return 0;
    }
    if (array == nullptr) {
        fwk_error(ctx, "tbh_scramble_ub1(): Invalid null bytes array pointer");
        return 0;
    }
    if (len == 0) {
        fwk_error(ctx, "tbh_scramble_ub1(): Bytes array must contain at least one element");
        return 0;
    }
    if (words == nullptr) {
        fwk_error(ctx, "tbh_scramble_ub1(): Invalid null random array pointer");
        return 0;
    }
    if (tbh_fill_rnd_array(ctx, rnd, words, len - 1) == 0) {
        fwk_error(ctx, "tbh_scramble_ub1(): Failed to fill array with random bits");
        return 0;
    }
    for (u32 i = 0; i + 1 < len; ++i) {
        // Position i exchanges with one of the len - i places from i to the end; with len 4 and i
        // 1 the divisor is 3 and the partner is 1, 2 or 3.
        const u32 j = words[i] % (len - i);
        if (j != 0) {
            std::swap(array[i], array[i + j]);
        }
    }
    return 1;
}

// The same shuffle over u16 elements, used for the position maps; `words` needs count - 1 entries.
u8 tbh_scramble_ub2(global_context* ctx, isaac_ctx* rnd, u16* array, u32 count, u32* words) {
    if (ctx == nullptr) {
        return null_context_error("tbh_scramble_ub2");
    }
    if (array == nullptr) {
        fwk_error(ctx, "tbh_scramble_ub2(): Invalid null data array pointer");
        return 0;
    }
    if (count == 0) {
        fwk_error(ctx, "tbh_scramble_ub2(): Data array must contain at least one element");
        return 0;
    }
    if (rnd == nullptr) {
        fwk_error(ctx, "tbh_scramble_ub2(): Invalid null Isaac context pointer");
        return 0;
    }
    if (words == nullptr) {
        fwk_error(ctx, "tbh_scramble_ub2(): Invalid null random array pointer");
        return 0;
    }
    if (tbh_fill_rnd_array(ctx, rnd, words, count - 1) == 0) {
        fwk_error(ctx, "tbh_scramble_ub2(): Failed to fill array with random bits");
        return 0;
    }
    for (u32 i = 0; i + 1 < count; ++i) {
        const u32 j = words[i] % (count - i);
        if (j != 0) {
            std::swap(array[i], array[i + j]);
        }
    }
    return 1;
}

namespace {

// Remainders by 2..256 without division (see crypt_remainder.h): the
// substitution-table shuffles are most of the cost of secure mode.
constexpr std::array<u64, 257> reciprocals_256 = [] {
    // Computed at compile time; entry 0 stays zero and is never read, since the divisors run from
    // 256 down to 2.
    std::array<u64, 257> m{};
    for (u32 d = 1; d <= 256; ++d) {
        m[d] = remainder_reciprocal(d);
    }
    return m;
}();

// The byte shuffle for the 256-entry substitution tables: the same steps as
// tbh_scramble_ub1 with the size fixed, as it runs once per table and chunk.
// With `ahead`, every fourth step also computes four words of the rounds the
// next table draws: the steps keep the core's units busy, a round is a chain
// of loads that leaves them idle, so the two overlap.
template <bool Ahead>
void scramble_256(isaac_ctx* rnd, u8* array, u32* words, isaac_ahead* ahead) {
    // All 255 words are drawn before any exchange, so the steps below only read `words` while the
    // generator's coming rounds are computed alongside.
    for (u32 i = 0; i < 255; ++i) {
        words[i] = isaac_next(rnd);
    }
    // Without Ahead the cursor is a default value that is never used.
    isaac_ahead::cursor round = Ahead ? ahead->resume() : isaac_ahead::cursor{};
    for (u32 i = 0; i < 255; ++i) {
        if constexpr (Ahead) {
            // One call per four steps: i = 0, 4, ..., 252, which is 64 calls over the 255 steps.
            if ((i & 3) == 0) {
                ahead->step4(round);
            }
        }
        // The divisor falls from 256 at the first step to 2 at the last, always within
        // reciprocals_256.
        const u32 d = 256 - i;
        const u32 j = remainder_by(words[i], reciprocals_256[d], d);
        if (j != 0) {
            std::swap(array[i], array[i + j]);
        }
    }
    if constexpr (Ahead) {
        // Stores the cursor back so the next table's shuffle continues the round where this one
        // stopped.
        ahead->suspend(round);
    }
}

// Start slot and four rounds: each table takes about one round and computes
// about one for the next.
constexpr std::size_t tbh_ahead_slots = 5;

} // namespace

// ---- tables --------------------------------------------------------------------

u8 tbh_init_lookups(global_context* ctx, tbh_ctx* st) {
    // Shuffles every substitution table and map with the generator in a fixed order; that order
    // fixes which words each array gets, so changing it changes every hash.
    if (ctx == nullptr) {
        return null_context_error("tbh_init_lookups");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_init_lookups(): Table Hash state structure pointer may not be null");
        return 0;
    }
    if (st->in_blk_size == 0) {
        fwk_error(ctx, "tbh_init_lookups(): Input block size may not be zero");
        return 0;
    }
    if (st->in_blk_size > tbh_max_in_blk_size) {
        fwk_errorf(ctx, "tbh_init_lookups(): Input block size may not be greater than %" PRIu32,
                   tbh_max_in_blk_size);
        return 0;
    }
    const u32 n = st->in_blk_size;
    isaac_ctx* rnd = st->rnd_ctx.get();
    u32* words = st->scramble_rnds.data();
    // Only the first build after seeding from scratch starts from the identity; later calls
    // shuffle the tables and maps as they stand, so each reseed's permutations apply on top of the
    // earlier ones.
    if (st->lookups_ready == 0) {
        for (u32 t = 0; t < n; ++t) {
            auto& tab = *st->lookups[t];
            for (u32 k = 0; k < 256; ++k) {
                tab[k] = static_cast<u8>(k);
            }
        }
        fill_identity(st->input_map);
        fill_identity(st->lk_null_offsets);
        fill_identity(st->blk_output_map);
        fill_identity(st->blk_output_offsets);
        fill_identity(st->wrk_lk_null_vals); // j mod 256 through the u8 cast
        fill_identity(st->lk_nc_hob);
        fill_identity(st->lk_nc_lob);
        fill_identity(st->output_map);
    }
    // The tables' rounds are computed between the shuffles' steps where the
    // memory for them can be had; otherwise as always.
    isaac_ahead ahead;
    // The slots are kept in the state between calls; if they cannot be had they are released, so
    // `fed` turns false and the tables are shuffled without the round computation.
    if (rnd != nullptr && st->ahead_slots.size() != tbh_ahead_slots) {
        try {
            st->ahead_slots.resize(tbh_ahead_slots);
        } catch (const std::bad_alloc&) {
            release(st->ahead_slots);
        }
    }
    const bool fed = rnd != nullptr && st->ahead_slots.size() == tbh_ahead_slots;
    if (fed) {
        ahead.attach(rnd, st->ahead_slots);
    }
    for (u32 t = 0; t < n; ++t) {
        // Checked inside the loop, but since n is at least 1 a missing generator or word array
        // fails on the first table.
        if (rnd == nullptr || words == nullptr) {
            fwk_errorf(ctx, "tbh_init_lookups(): Failed to scramble array lookups[%05" PRIu32 "]",
                       t);
            return 0;
        }
        if (fed) {
            scramble_256<true>(rnd, st->lookups[t]->data(), words, &ahead);
        } else {
            scramble_256<false>(rnd, st->lookups[t]->data(), words, nullptr);
        }
    }
    // Ended before the maps are shuffled, as those shuffles draw from the generator directly.
    ahead.detach();
    if (tbh_scramble_ub2(ctx, rnd, st->input_map.data(), n, words) == 0) {
        fwk_error(ctx, "tbh_init_lookups(): Failed to scramble input map array");
        return 0;
    }
    // The whole rounded-up buffer is shuffled and only its first n bytes become the pad values.
    if (tbh_scramble_ub1(ctx, rnd, st->wrk_lk_null_vals.data(),
                         static_cast<u32>(st->wrk_lk_null_vals.size()), words) == 0) {
        fwk_error(ctx, "tbh_init_lookups(): Failed to scramble Wrk LK Null Vals");
        return 0;
    }
    std::memcpy(st->lk_null_vals.data(), st->wrk_lk_null_vals.data(), n);
    if (tbh_scramble_ub2(ctx, rnd, st->lk_null_offsets.data(), n, words) == 0) {
        fwk_error(ctx, "tbh_init_lookups(): Failed to scramble lookup null offsets");
        return 0;
    }
    const u32 uniq = uniqueness_bytes(st);
    // Shuffled only where tbh_ctx_alloc made them, under the same uniqueness conditions.
    if (uniq == 2 && tbh_scramble_ub1(ctx, rnd, st->lk_nc_hob.data(), 256, words) == 0) {
        fwk_error(ctx, "tbh_init_lookups(): Failed to scramble LK NC HOB array");
        return 0;
    }
    if (uniq >= 1 && tbh_scramble_ub1(ctx, rnd, st->lk_nc_lob.data(), 256, words) == 0) {
        fwk_error(ctx, "tbh_init_lookups(): Failed to scramble LK NC LOB array");
        return 0;
    }
    // Over all out_blk_size entries, so block bytes and uniqueness bytes land in shuffled output
    // places.
    if (tbh_scramble_ub2(ctx, rnd, st->output_map.data(), st->out_blk_size, words) == 0) {
        fwk_error(ctx, "tbh_init_lookups(): Failed to scramble output map array");
        return 0;
    }
    if (tbh_scramble_ub2(ctx, rnd, st->blk_output_map.data(), n, words) == 0) {
        fwk_error(ctx, "tbh_init_lookups(): Failed to scramble block output map array");
        return 0;
    }
    if (tbh_scramble_ub2(ctx, rnd, st->blk_output_offsets.data(), n, words) == 0) {
        fwk_error(ctx, "tbh_init_lookups(): Failed to scramble block output offsets array");
        return 0;
    }
    // From now on calls shuffle from the current order instead of resetting to the identity.
    st->lookups_ready = 1;
    return 1;
}

// ---- blocks --------------------------------------------------------------------

u8 transform_byte(global_context* ctx, u8 byte, u8* out, u32 selector) {
    // Applies bit permutation selector mod tbh_transform_count to one byte: selector 40 uses
    // permutation 3.
    if (ctx == nullptr) {
        return null_context_error("transform_byte");
    }
    if (out == nullptr) {
        fwk_error(ctx, "transform_byte(): Invalid null output byte variable pointer");
        return 0;
    }
    *out = transforms().t[selector % tbh_transform_count][byte];
    return 1;
}

u8 transform_byte2(global_context* ctx, u8 byte, u8* out, u32 selector) {
    if (ctx == nullptr) {
        return null_context_error("transform_byte2");
    }
    if (out == nullptr) {
        fwk_error(ctx, "transform_byte2(): Invalid null output byte variable pointer");
        return 0;
    }
    // Uses the permutation at the opposite index mod tbh_transform_count: selector 5 gives 32,
    // while 0 and 37 both give 0.
    const u32 s = (tbh_transform_count - selector % tbh_transform_count) % tbh_transform_count;
    *out = transforms().t[s][byte];
    return 1;
}

// Hashes the block in input_buf into int_output; a non-final call on a short block does nothing,
// while a final call pads it.
u8 tbh_hash_input_blk(global_context* ctx, tbh_ctx* st, u8 final) {
    if (ctx == nullptr) {
        return null_context_error("tbh_hash_input_blk");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_hash_input_blk(): Table Hash state structure pointer may not be null");
        return 0;
    }
    const u32 n = st->in_blk_size;
    const u32 len = st->in_len;
    // in_len can only exceed n if the buffering in tbh_process_data is broken, so the call fails
    // with the lengths printed.
    if (len > n) {
        fwk_error(ctx, "tbh_hash_input_blk(): Logic error!");
        fwk_printf(ctx, "\nInput Len: %d, I: %d, Pad Final: %d\n\n", static_cast<int>(len),
                   static_cast<int>(n), static_cast<int>(final));
        return 0;
    }
    // The partial block stays in input_buf with in_len kept, to be completed by the next chunk.
    if (final == 0 && len < n) {
        return 1;
    }
    const u8* in = st->input_buf.data();
    u8* blk = st->blk_output.data();
    const u16* imap = st->input_map.data();
    const auto& tabs = st->lookups;
    if (len == n) {
        // A full last block records that no padding was used, which tbh_finalize writes out as the
        // uniqueness bytes.
        if (final != 0) {
            st->null_count = 0;
        }
        for (u32 i = 0; i < n; ++i) {
            // Each position's byte goes through the table input_map assigns to that position.
            blk[i] = (*tabs[imap[i]])[in[i]];
        }
    } else {
        // A final partial (or empty) block: the pad count picks a rotation of the
        // table assignment, so blocks that differ only in their padding differ.
        st->null_count = static_cast<u16>(n - len);
        // An empty block has null_count equal to n, one past the end of lk_null_offsets, so it
        // takes entry 0. With n = 8 and len = 5, null_count is 3, r = lk_null_offsets[3], and byte
        // i uses table input_map[(i + r) mod 8].
        const u32 r = st->lk_null_offsets[len == 0 ? 0 : st->null_count];
        const u8* pad = st->lk_null_vals.data();
        u32 p = r; // (i + r) mod n
        for (u32 i = 0; i < n; ++i) {
            // Padded positions take the pad byte of that same position, lk_null_vals[i], not a
            // byte after the data.
            const u8 v = i < len ? in[i] : pad[i];
            blk[i] = (*tabs[imap[p]])[v];
            p = p + 1 == n ? 0 : p + 1;
        }
    }
    // The block has been consumed; input_buf refills from its start.
    st->in_len = 0;

    // The starting offset changes with each block of the chunk, as blk_rotation advances below.
    const u32 o = st->blk_output_offsets[st->blk_rotation];
    const u16* bmap = st->blk_output_map.data();
    u8* acc = st->int_output.data();
    const auto& tt = transforms().t;
    // selector i + n * blk_count, in 32 bits, reduced mod 37 step by step
    u32 sel = static_cast<u32>(n * u32{st->blk_count}) % tbh_transform_count;
    // Output byte i reads block byte blk_output_map[(o + i) mod n], the same cyclic stepping as
    // the padding rotation.
    u32 k = o;
    // The first block of the whole hash sets int_output, every later block XORs into it, so the
    // buffer's earlier contents never matter.
    const bool first = st->output_started == 0;
    for (u32 i = 0; i < n; ++i) {
        const u8 t = tt[sel][blk[bmap[k]]];
        acc[i] = first ? t : static_cast<u8>(acc[i] ^ t);
        k = k + 1 == n ? 0 : k + 1;
        sel = sel + 1 == tbh_transform_count ? 0 : sel + 1;
    }
    st->output_started = 1;
    st->blk_count = static_cast<u16>(st->blk_count + 1);
    // Cycles through 0..n-1; tbh_process_data resets it and blk_count after each chunk.
    st->blk_rotation = static_cast<u16>(u32{st->blk_rotation} + 1 == n ? 0 : st->blk_rotation + 1);
    return 1;
}

// Cuts the chunk in raw_input into blocks; with `final` the last short block is padded and hashed,
// otherwise it waits in input_buf.
u8 tbh_process_data(global_context* ctx, tbh_ctx* st, u8 final) {
    if (ctx == nullptr) {
        return null_context_error("tbh_process_data");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_process_data(): Table Hash state structure pointer may not be null");
        return 0;
    }
    const u32 n = st->in_blk_size;
    // Nothing left in raw_input: hash the pending partial block, or, if no block has been hashed
    // at all, an empty block made only of padding.
    if (final != 0 && st->raw_len == 0) {
        if (st->output_started == 0 || st->in_len > 0) {
            if (tbh_hash_input_blk(ctx, st, 1) == 0) {
                fwk_error(ctx, "tbh_process_data(): Failed hashing an input block");
                return 0;
            }
        }
    } else {
        const u32 raw_len = st->raw_len;
        const u8* raw = st->raw_input.data();
        u32 pos = 0;
        while (pos < raw_len) {
            // Takes just enough to complete the block in progress, which may hold bytes from the
            // previous chunk.
            const u32 take = std::min(n - st->in_len, raw_len - pos);
            std::memcpy(st->input_buf.data() + st->in_len, raw + pos, take);
            st->in_len = static_cast<u16>(st->in_len + take);
            pos += take;
            // A full block is hashed at once; a short block only when it holds the last bytes of
            // the final chunk.
            if (st->in_len == n || (final != 0 && pos == raw_len)) {
                if (tbh_hash_input_blk(ctx, st, final) == 0) {
                    fwk_error(ctx, "tbh_process_data(): Failed hashing an input block");
                    return 0;
                }
            }
        }
    }
    // The next seeding uses the new chunk number; block count and rotation restart, so each
    // chunk's blocks start with the same selector and offset sequence.
    ++st->chunk_count;
    st->raw_len = 0;
    st->blk_count = 0;
    st->blk_rotation = 0;
    return 1;
}

// ---- life cycle ----------------------------------------------------------------

u8 tbh_initialize(global_context* ctx, tbh_ctx* st, u32 out_blk_size, u8 rekey, u8 uniqueness,
                  u8 reuse, u8 keep_generator) {
    // Either resets the state and allocates it, or with `reuse` keeps the allocation, checks the
    // sizes still match and resets only the counters.
    if (ctx == nullptr) {
        return null_context_error("tbh_initialize");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_initialize(): Table Hash state structure pointer may not be null");
        return 0;
    }
    if (out_blk_size == 0) {
        fwk_error(ctx, "tbh_initialize(): Output block size may not be zero");
        return 0;
    }
    if (out_blk_size > tbh_max_out_blk_size) {
        fwk_errorf(ctx,
                   "tbh_initialize(): Output block size (%" PRIu32
                   ") may not be greater than %" PRIu32,
                   out_blk_size, tbh_max_out_blk_size);
        return 0;
    }
    if (uniqueness != 0 && out_blk_size < 2) {
        fwk_error(ctx, "tbh_initialize(): \n  Uniqueness byte(s) requires minimum output block "
                       "size of two bytes");
        return 0;
    }
    u32 in_blk_size = out_blk_size;
    if (uniqueness != 0) {
        // Uniqueness needs room to encode the pad count up to n: out 32 gives n = 31 and one byte;
        // out 300 gives n = 298 and two bytes, as a count over 255 needs two.
        in_blk_size = out_blk_size <= 256 ? out_blk_size - 1 : out_blk_size - 2;
    }
    // A chunk is never smaller than one block, nor smaller than tbh_min_raw_size.
    const u32 raw_size = std::max(in_blk_size, tbh_min_raw_size);
    if (reuse == 0) {
        *st = tbh_ctx{};
        st->in_blk_size = static_cast<u16>(in_blk_size);
        st->out_blk_size = static_cast<u16>(out_blk_size);
        st->raw_size = static_cast<u16>(raw_size);
        if (tbh_ctx_alloc(ctx, st) == 0) {
            fwk_error(ctx, "tbh_initialize(): Failed allocating memory for TBH context");
            return 0;
        }
        // Set after allocation because the reset above cleared it along with everything else.
        st->rekey = rekey;
        return 1;
    }
    if (st->allocated == 0) {
        fwk_error(ctx, "tbh_initialize(): Cannot reuse context -- no memory allocated");
        return 0;
    }
    // The reused buffers were sized for the earlier sizes, so any mismatch fails instead of
    // running on wrong lengths.
    if (st->in_blk_size != in_blk_size) {
        fwk_errorf(ctx,
                   "tbh_initialize(): Input block size mismatch when reusing context\nStructure: "
                   "%u, Computed Value: %u",
                   static_cast<unsigned>(st->in_blk_size), static_cast<unsigned>(in_blk_size));
        return 0;
    }
    if (st->out_blk_size != out_blk_size) {
        fwk_errorf(ctx,
                   "tbh_initialize(): Output block size mismatch when reusing context\nStructure: "
                   "%u, Parameter: %u",
                   static_cast<unsigned>(st->out_blk_size), static_cast<unsigned>(out_blk_size));
        return 0;
    }
    if (st->raw_size != raw_size) {
        fwk_errorf(ctx,
                   "tbh_initialize(): Raw input size mismatch when reusing context\nStructure: "
                   "%u, Computed Value: %u",
                   static_cast<unsigned>(st->raw_size), static_cast<unsigned>(raw_size));
        return 0;
    }
    st->raw_len = 0;
    st->blk_rotation = 0;
    st->chunk_count = 0;
    st->in_len = 0;
    st->null_count = 0;
    st->blk_count = 0;
    st->output_started = 0;
    st->rekey = rekey;
    // Dropping the generator makes the first chunk seed fresh without mixing and rebuild the
    // tables from the identity; keeping it carries them over, and with rekey 0 no chunk reseeds at
    // all.
    if (keep_generator == 0) {
        st->csprng_seeded = 0;
        st->lookups_ready = 0;
    }
    return 1;
}

// Appends input; each time raw_input fills to raw_size the chunk is processed, and any remainder
// waits for more input or tbh_finalize.
u8 tbh_collect(global_context* ctx, tbh_ctx* st, const void* data, u32 len) {
    if (ctx == nullptr) {
        return null_context_error("tbh_collect");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_collect(): Table Hash state structure pointer may not be null");
        return 0;
    }
    if (data == nullptr) {
        fwk_error(ctx, "tbh_collect(): User input data array pointer may not be null");
        return 0;
    }
    // Empty input is accepted before the allocation check, so it succeeds even on an unallocated
    // state.
    if (len == 0) {
        return 1;
    }
    if (st->allocated == 0) {
        fwk_error(ctx, "tbh_collect(): Cannot collect input -- no memory allocated");
        return 0;
    }
    const u8* p = static_cast<const u8*>(data);
    while (len > 0) {
        // For raw_size R and a call with 2.5R bytes on an empty buffer, two full chunks are
        // processed and 0.5R bytes stay buffered.
        const u32 take = std::min<u32>(u32{st->raw_size} - st->raw_len, len);
        std::memcpy(st->raw_input.data() + st->raw_len, p, take);
        st->raw_len = static_cast<u16>(st->raw_len + take);
        p += take;
        len -= take;
        if (st->raw_len < st->raw_size) {
            break;
        }
        // With rekey every chunk reseeds from its own bytes, mixed into the generator's state;
        // without it only the first chunk after seeding was cleared does.
        if (st->rekey != 0 || st->csprng_seeded == 0) {
            switch (reseed_from_chunk(ctx, st)) {
            case reseed_result::ok:
                break;
            case reseed_result::fill_failed:
                fwk_error(ctx, "tbh_collect(): Failed copying raw input to CSPRNG init array");
                return 0;
            case reseed_result::csprng_failed:
                fwk_error(ctx, "tbh_collect(): Failed (re-)initializing CSPRNG");
                return 0;
            case reseed_result::lookups_failed:
                fwk_error(ctx, "tbh_collect(): Failed (re-)initializing TBH lookup tables");
                return 0;
            }
        }
        if (tbh_process_data(ctx, st, 0) == 0) {
            fwk_error(ctx, "tbh_collect(): Failed loading raw data into TBH state structure");
            return 0;
        }
    }
    return 1;
}

// Finishes the hash into `out`, which must hold at least out_blk_size bytes, and optionally clears
// and frees the state.
u8 tbh_finalize(global_context* ctx, tbh_ctx* st, u8* out, u32 out_len, u32* actual, u8 clear,
                u8 free) {
    if (ctx == nullptr) {
        return null_context_error("tbh_finalize");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_finalize(): Table Hash state structure pointer may not be null");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "tbh_finalize(): User output data array pointer may not be null");
        return 0;
    }
    if (out_len < st->out_blk_size) {
        fwk_errorf(
            ctx, "tbh_finalize(): User output array length (%" PRIu32 ") < TBH output length (%d)",
            out_len, static_cast<int>(st->out_blk_size));
        return 0;
    }
    if (actual == nullptr) {
        fwk_error(ctx, "tbh_finalize(): Actual hash output length pointer may not be null");
        return 0;
    }
    if (st->allocated == 0) {
        fwk_error(ctx, "tbh_finalize(): Cannot finalize -- no memory allocated");
        return 0;
    }
    // Buffered bytes form the final chunk, reseeding first under the same rule as tbh_collect.
    if (st->raw_len > 0) {
        if (st->rekey != 0 || st->csprng_seeded == 0) {
            switch (reseed_from_chunk(ctx, st)) {
            case reseed_result::ok:
                break;
            case reseed_result::fill_failed:
                fwk_error(ctx, "tbh_finalize(): Failed copying raw input to CSPRNG init array [C]");
                return 0;
            case reseed_result::csprng_failed:
                fwk_error(ctx, "tbh_finalize(): Failed (re-)initializing CSPRNG [C]");
                return 0;
            case reseed_result::lookups_failed:
                fwk_error(ctx, "tbh_finalize(): Failed (re-)initializing TBH lookup tables [C]");
                return 0;
            }
        }
        if (tbh_process_data(ctx, st, 1) == 0) {
            fwk_error(ctx, "tbh_finalize(): Failed loading raw data into TBH state structure [C]");
            return 0;
        }
    } else if (st->output_started == 0) {
        if (st->rekey != 0 || st->csprng_seeded == 0) {
            st->raw_input[0] = tbh_empty_input_seed;
            st->raw_len = 1;
            std::fill(st->csprng_init.begin(), st->csprng_init.end(), tbh_empty_input_seed);
            if (tbh_init_csprng(ctx, st) == 0) {
                fwk_error(ctx, "tbh_finalize(): Failed (re-)initializing CSPRNG [A]");
                return 0;
            }
            st->csprng_seeded = 1;
            if (tbh_init_lookups(ctx, st) == 0) {
                fwk_error(ctx, "tbh_finalize(): Failed (re-)initializing TBH lookup tables [A]");
                return 0;
            }
            st->raw_len = 0;
            st->in_len = 0;
        }
        // With raw_len back at 0 and no output yet, this hashes one block made only of padding.
        if (tbh_process_data(ctx, st, 1) == 0) {
            fwk_error(ctx, "tbh_finalize(): Failed loading raw data into TBH state structure [A]");
            return 0;
        }
    } else if (st->in_len > 0) {
        if (tbh_process_data(ctx, st, 1) == 0) {
            fwk_error(ctx, "tbh_finalize(): Failed loading raw data into TBH state structure [B]");
            return 0;
        }
    }

    const u32 n = st->in_blk_size;
    const u16* omap = st->output_map.data();
    // output_map is a permutation of 0..out_blk_size-1, so the n block bytes and the uniqueness
    // bytes fill `out` exactly once each.
    for (u32 i = 0; i < n; ++i) {
        out[omap[i]] = st->int_output[i];
    }
    const u32 uniq = uniqueness_bytes(st);
    if (uniq == 1) {
        // One byte suffices because here n is at most 255, so null_count indexes the 256-entry
        // table directly.
        out[omap[n]] = st->lk_nc_lob[st->null_count];
    } else if (uniq == 2) {
        // The pad count is split into high and low byte: null_count 300 writes lk_nc_hob[1] and
        // lk_nc_lob[44].
        out[omap[n]] = st->lk_nc_hob[st->null_count / 256u];
        out[omap[n + 1]] = st->lk_nc_lob[st->null_count % 256u];
    }
    *actual = st->out_blk_size;
    if (clear != 0 && tbh_ctx_clear(ctx, st) == 0) {
        fwk_error(ctx, "tbh_finalize(): Failed clearing Table Hash context memory");
        return 0;
    }
    if (free != 0) {
        // The result of the free is not checked; the hash is already written.
        tbh_ctx_free(ctx, st, 0);
    }
    return 1;
}

// Seeds the generator and builds the tables from at most raw_size bytes of initialization data,
// before any input is collected.
u8 tbh_pre_init(global_context* ctx, tbh_ctx* st, const u8* init, u32 len) {
    if (ctx == nullptr) {
        return null_context_error("tbh_pre_init");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_pre_init(): Table Hash state structure pointer may not be null");
        return 0;
    }
    if (init == nullptr) {
        fwk_error(ctx, "tbh_pre_init(): Initialization data array pointer may not be null");
        return 0;
    }
    if (len == 0) {
        fwk_error(ctx, "tbh_pre_init(): Initialization array must contain at least one byte");
        return 0;
    }
    if (st->allocated == 0) {
        fwk_error(ctx, "tbh_pre_init(): Cannot pre-initialize -- no memory allocated");
        return 0;
    }
    const u32 take = std::min<u32>(len, st->raw_size);
    std::memcpy(st->raw_input.data(), init, take);
    st->raw_len = static_cast<u16>(take);
    // Cleared so the seeding starts fresh rather than mixing, and the tables are rebuilt from the
    // identity.
    st->csprng_seeded = 0;
    st->lookups_ready = 0;
    if (tbh_fill_rnd_init(ctx, st) == 0) {
        fwk_error(ctx, "tbh_pre_init(): Failed copying raw input to CSPRNG init array");
        return 0;
    }
    if (tbh_init_csprng(ctx, st) == 0) {
        fwk_error(ctx, "tbh_pre_init(): Failed initializing CSPRNG");
        return 0;
    }
    st->csprng_seeded = 1;
    if (tbh_init_lookups(ctx, st) == 0) {
        fwk_error(ctx, "tbh_pre_init(): Failed initializing TBH lookup tables");
        return 0;
    }
    // The initialization bytes are not hashed; collection starts with an empty chunk, and with
    // rekey off tbh_collect keeps these tables for every chunk.
    st->raw_len = 0;
    st->in_len = 0;
    return 1;
}

// Runs initialize, optional pre-initialization, collect and finalize in one call, with the same
// rules as those calls.
u8 tbh_standalone(global_context* ctx, tbh_ctx* st, u32 out_size, u8 rekey, u8 uniqueness, u8 reuse,
                  u8 keep_generator, const void* data, u32 len, const u8* init, u32 init_len,
                  u8* out, u32 out_len, u32* actual, u8 clear, u8 free) {
    if (ctx == nullptr) {
        return null_context_error("tbh_standalone");
    }
    if (st == nullptr) {
        fwk_error(ctx, "tbh_standalone(): Table Hash state structure pointer may not be null");
        return 0;
    }
    if (out_size == 0) {
        fwk_error(ctx, "tbh_standalone(): Output block size may not be zero");
        return 0;
    }
    if (uniqueness != 0 && out_size < 2) {
        fwk_error(ctx, "tbh_standalone(): \n  Uniqueness byte(s) requires minimum output block "
                       "size of two bytes");
        return 0;
    }
    if (out_size > tbh_max_out_blk_size) {
        fwk_errorf(ctx,
                   "tbh_standalone(): Output block size (%" PRIu32
                   ") may not be greater than %" PRIu32,
                   out_size, tbh_max_out_blk_size);
        return 0;
    }
    if (data == nullptr) {
        fwk_error(ctx, "tbh_standalone(): User input data array pointer may not be null");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "tbh_standalone(): User output data array pointer may not be null");
        return 0;
    }
    if (out_len < out_size) {
        fwk_errorf(ctx,
                   "tbh_standalone(): User output array length (%" PRIu32
                   ") < TBH output length (%" PRIu32 ")",
                   out_len, out_size);
        return 0;
    }
    if (actual == nullptr) {
        fwk_error(ctx, "tbh_standalone(): Actual hash output length pointer may not be null");
        return 0;
    }
    if (tbh_initialize(ctx, st, out_size, rekey, uniqueness, reuse, keep_generator) == 0) {
        fwk_error(ctx,
                  "tbh_standalone(): Failed trying to initialize Table Hash context structure");
        return 0;
    }
    // Releases the buffers on any later failure, unless tbh_finalize has already freed them.
    auto fail = [&](const char* text) {
        fwk_error(ctx, text);
        if (st->allocated != 0) {
            release_buffers(st);
        }
        return u8{0};
    };
    // Initialization data is used only without rekey, since rekeying would reseed from the first
    // chunk and replace it.
    if (init != nullptr && init_len != 0 && rekey == 0) {
        if (tbh_pre_init(ctx, st, init, init_len) == 0) {
            return fail("tbh_standalone(): Failed trying to pre-initialize TBH CSPRNG and lookups");
        }
    }
    if (tbh_collect(ctx, st, data, len) == 0) {
        return fail("tbh_standalone(): Failed collecting user input");
    }
    if (tbh_finalize(ctx, st, out, out_len, actual, clear, free) == 0) {
        return fail("tbh_standalone(): Failed computing final Table Hash output value");
    }
    return 1;
}

// ---- the hashing utility -----------------------------------------------------------

namespace {

// An input or initialization file being read; the close is checked because a
// failed close can mean lost data on some file systems.
struct util_file {
    // Owns the open stream; the path is kept only for messages.
    unique_file f;
    std::string path;

    // Closes the file; `after_error` marks a close on a failure path.
    u8 close(global_context* ctx, bool after_error) {
        // No stream open (standard input, or never opened) counts as a successful close.
        if (!f) {
            return 1;
        }
        if (close_stream(f) != 0) {
            if (after_error) {
                fwk_errorf(ctx, "tbh_util(): Error closing file [err]:\n%s\n",
                           shown_text(path).c_str());
            } else {
                fwk_errorf(ctx, "tbh_util(): Error closing file:\n%s\n", shown_text(path).c_str());
            }
            return 0;
        }
        return 1;
    }
};

// Reads up to `want` bytes; a short count with a stream error is a failure.
bool read_piece(std::FILE* f, u8* buf, u32 want, u32* got, int* err) {
    // Cleared first so the errno read after a failing fread belongs to this read; a short count
    // without a stream error is the end of the file.
    errno = 0;
    *got = static_cast<u32>(std::fread(buf, 1, want, f));
    if (*got < want && std::ferror(f) != 0) {
        *err = errno;
        return false;
    }
    return true;
}

// The same from the framework's input stream, through the one byte reader that
// key entry reads it with: bytes put back and a line end already taken by an
// earlier prompt are honoured, and nothing is read past what the reader has.
bool read_piece_from_input(std::FILE* f, u8* buf, u32 want, u32* got, int* err) {
    std::size_t n = 0;
    // A nonzero result is the error code, passed back for the message.
    const int e = stream_read_bytes(f, std::span<u8>(buf, want), &n);
    *got = static_cast<u32>(n);
    if (e != 0) {
        *err = e;
        return false;
    }
    return true;
}

} // namespace

u8 tbh_util(global_context* ctx, int mode, const char* input_file, u32 out_len, u8 secure,
            u8 uniqueness, const char* init_file, u8 header, u8 show_source) {
    if (ctx == nullptr) {
        return null_context_error("tbh_util");
    }
    // Validates every argument before allocating anything; an initialization file is only checked
    // when it will be used.
    if (mode != tbh_input_file && mode != tbh_input_stream && mode != tbh_input_prompt) {
        fwk_errorf(ctx, "tbh_util(): Invalid input mode %d", mode);
        return 0;
    }
    if (mode == tbh_input_file) {
        if (input_file == nullptr) {
            fwk_error(ctx, "tbh_util(): Invalid null input file name pointer");
            return 0;
        }
        if (*input_file == '\0') {
            fwk_error(ctx, "tbh_util(): Input file name may not be a null string");
            return 0;
        }
    }
    if (out_len == 0) {
        fwk_error(ctx, "tbh_util(): Output length may not be zero");
        return 0;
    }
    if (uniqueness != 0 && out_len < 2) {
        fwk_error(ctx,
                  "tbh_util(): \n  Uniqueness byte(s) requires minimum output length of two bytes");
        return 0;
    }
    if (out_len > tbh_max_out_blk_size) {
        fwk_errorf(ctx, "tbh_util(): Output length (%" PRIu32 ") may not be greater than %" PRIu32,
                   out_len, tbh_max_out_blk_size);
        return 0;
    }
    if (mode == tbh_input_file && validate_input_file(ctx, input_file) == 0) {
        fwk_error(ctx, "tbh_util(): invalid input data file");
        return 0;
    }
    // Secure mode rekeys from the input itself, so an initialization file is ignored there.
    const bool use_init = secure == 0 && init_file != nullptr && *init_file != '\0';
    if (use_init && validate_input_file(ctx, init_file) == 0) {
        fwk_error(ctx, "tbh_util(): invalid initialization data file");
        return 0;
    }
    secure_bytes out;
    if (!try_alloc(out, out_len)) {
        fwk_error(ctx, "tbh_util(): Failed to allocate output buffer");
        return 0;
    }
    tbh_ctx st;
    // `secure` becomes the rekey flag; a new state, with no generator kept.
    if (tbh_initialize(ctx, &st, out_len, secure, uniqueness, 0, 0) == 0) {
        fwk_error(ctx, "tbh_util(): Failed trying to initialize Table Hash context structure");
        return 0;
    }
    // The state's buffers wipe themselves when `st` goes; every failure below
    // simply returns.
    const u32 raw_size = st.raw_size;
    // Every read, of the initialization file and of the input, uses raw_size-byte pieces, one
    // chunk each.
    secure_bytes temp;
    if (!try_alloc(temp, raw_size)) {
        fwk_error(ctx, "tbh_util(): Failed to allocate temporary buffer");
        return 0;
    }
    u8 used_init = 0;
    if (use_init) {
        secure_bytes init;
        if (!try_alloc(init, raw_size)) {
            fwk_error(ctx, "tbh_util(): Failed to allocate initialization buffer");
            return 0;
        }
        util_file f;
        f.path = init_file;
        const int err = open_read_stream(init_file, f.f);
        if (err != 0) {
            fwk_errorf(ctx, "tbh_util(): Error opening file for read:\n%s\n",
                       shown_text(init_file).c_str());
            return 0;
        }
        // For raw_size R and a file of 2.5R bytes, the buffer ends as piece 0 XOR piece 1 XOR the
        // first 0.5R bytes of piece 2, and first is R; a file shorter than R gives first equal to
        // its length.
        u32 first = 0;
        bool is_first = true;
        for (;;) {
            u32 got = 0;
            int rerr = 0;
            if (!read_piece(f.f.get(), temp.data(), raw_size, &got, &rerr)) {
                fwk_errorf(ctx, "tbh_util(): Error calling fread() for file \"%s\"",
                           shown_text(init_file).c_str());
                fwk_print_system_error(ctx, rerr);
                f.close(ctx, true);
                return 0;
            }
            if (is_first) {
                std::memcpy(init.data(), temp.data(), got);
                first = got;
                is_first = false;
            } else {
                for (u32 i = 0; i < got; ++i) {
                    init[i] ^= temp[i];
                }
            }
            // A short piece marks the end; a file of exact multiples of raw_size reads one more,
            // empty piece.
            if (got < raw_size) {
                break;
            }
        }
        if (f.close(ctx, false) == 0) {
            return 0;
        }
        // An empty initialization file leaves first at 0, so no pre-initialization is done and the
        // header reports no init file.
        if (first > 0) {
            if (tbh_pre_init(ctx, &st, init.data(), first) == 0) {
                fwk_error(ctx,
                          "tbh_util(): Failed trying to pre-initialize TBH CSPRNG and lookups");
                return 0;
            }
            used_init = 1;
        }
    }

    u64 total = 0;
    if (mode == tbh_input_prompt) {
        if (get_interactive_mode(ctx) != 0) {
            fwk_print(ctx, "\n\nEnter one or more lines of text to hash.\n");
            fwk_print(ctx, "Enter an empty line after last line of text.\n\n");
        }
        // Each entered line is up to max_line characters; the byte buffer allows two bytes per
        // character and the terminator.
        constexpr u32 max_line = 512;
        secure_bytes line;
        secure_vector<u16> wide;
        if (!try_alloc(line, 2 * max_line + 1) || !try_alloc(wide, max_line + 1)) {
            fwk_error(ctx, "tbh_util(): Failed to allocate temporary buffer");
            return 0;
        }
        for (;;) {
            u32 len = 0;
            u8 eof = 0;
            u8 pw_failed = 0;
            if (get_key_input(ctx, key_format_wide, key_format_bytes, line.data(), wide.data(),
                              max_line, &len, &eof, "Enter String: ", 1, 0, &pw_failed, 0, nullptr,
                              nullptr, nullptr) == 0) {
                fwk_error(ctx, "tbh_util(): Failed getting input string from user");
                return 0;
            }
            // An empty line ends the input, so an empty line itself can never be part of the
            // hashed text.
            if (len == 0) {
                break;
            }
            if (tbh_collect(ctx, &st, line.data(), len) == 0) {
                fwk_error(ctx, "tbh_util(): Failed collecting user input [Prompt]");
                return 0;
            }
            total += len;
        }
    } else {
        util_file f;
        std::FILE* in = nullptr;
        if (mode == tbh_input_file) {
            f.path = input_file;
            if (open_read_stream(input_file, f.f) != 0) {
                fwk_errorf(ctx, "tbh_util(): Error opening file for read:\n%s\n",
                           shown_text(input_file).c_str());
                return 0;
            }
            in = f.f.get();
        } else {
            // Used only in messages; f holds no stream here, so its close does nothing.
            f.path = "<STDIN>";
            if (get_input_file_pointer(ctx, &in) == 0 || in == nullptr) {
                fwk_error(ctx, "tbh_util(): Failed to get input file pointer");
                return 0;
            }
        }
        // Standard input goes through the framework's byte reader so that bytes an earlier prompt
        // left behind are read first.
        const auto read = mode == tbh_input_file ? read_piece : read_piece_from_input;
        for (;;) {
            u32 got = 0;
            int rerr = 0;
            if (!read(in, temp.data(), raw_size, &got, &rerr)) {
                fwk_errorf(ctx, "tbh_util(): Error calling fread() for file \"%s\"",
                           shown_text(f.path).c_str());
                fwk_print_system_error(ctx, rerr);
                f.close(ctx, true);
                return 0;
            }
            // A piece of zero bytes, at the end of the input, is accepted by tbh_collect as a
            // no-op.
            if (tbh_collect(ctx, &st, temp.data(), got) == 0) {
                fwk_error(ctx, "tbh_util(): Failed collecting user input [File|Stdin]");
                f.close(ctx, true);
                return 0;
            }
            total += got;
            if (got < raw_size) {
                break;
            }
        }
        if (f.close(ctx, false) == 0) {
            return 0;
        }
    }

    // The uniqueness byte count shown in the header: 0, 1 or 2.
    const u32 uniq_bytes = u32{st.out_blk_size} - st.in_blk_size;
    u32 actual = 0;
    // Clears and frees the state once the hash is written to `out`.
    if (tbh_finalize(ctx, &st, out.data(), out_len, &actual, 1, 1) == 0) {
        fwk_error(ctx, "tbh_util(): Failed computing final Table Hash output value");
        return 0;
    }
    if (header != 0) {
        fwk_printf(ctx, "# Table Hash %" PRIu32 " bits u%d ", out_len * 8,
                   static_cast<int>(uniq_bytes));
        if (secure != 0) {
            fwk_print(ctx, "secure mode\n");
        } else if (used_init != 0) {
            fwk_print(ctx, "non-secure with InitFile\n");
        } else {
            fwk_print(ctx, "non-secure without InitFile\n");
        }
        fwk_printf(ctx, "# %" PRIu64 " input bytes\n", total);
    }
    // Prints exactly the out_blk_size bytes the hash produced.
    dump_data_as_lc_hex(ctx, out.data(), static_cast<s32>(actual));
    if (show_source != 0) {
        fwk_print(ctx, "  ");
        // The source label follows the hex digits on the same line.
        fwk_print(ctx, mode == tbh_input_file     ? shown_text(input_file)
                       : mode == tbh_input_stream ? std::string("<STDIN>")
                                                  : std::string("<User_Entered_Data>"));
        fwk_print(ctx, "\n");
    }
    return 1;
}
