// The Table Hash: the suite's own keyless digest of any output length from 1 to
// 65282 bytes. Input bytes pass through substitution tables, each block is
// permuted, bit-transformed and folded by XOR into an intermediate output, and
// the output bytes are scattered through an output permutation. All tables come
// from shuffles driven by an ISAAC generator seeded from the input itself.
//
// Two variants: with uniqueness bytes (one or two trailing bytes that encode how
// many pad bytes the final block needed) and without (every output byte comes
// from the intermediate output).
#pragma once

#include "crypt/crypt_isaac.h"
#include "fwk/fwk_context.h"
#include "fwk/fwk_secure.h"

#include <array>
#include <memory>

inline constexpr u32 tbh_max_out_blk_size = 65282;
inline constexpr u32 tbh_max_in_blk_size = 65280;
inline constexpr u32 tbh_min_raw_size = 1024;
inline constexpr u32 tbh_csprng_init_size = 1024;
inline constexpr u32 tbh_transform_count = 37;

// Words mixed into a weak seed (one with few one bits) together with the chunk
// number, so that nearly-zero inputs still give distinct generator streams.
extern const std::array<u32, 256> tbh_seed_mix_table;
// Seed byte of the empty input.
inline constexpr u8 tbh_empty_input_seed = 0xA5;
// The 37 bit permutations of transform_byte: output bit k is input bit
// tbh_bit_permutations[s][k] (bit 0 the least significant). Entry 0 is the
// identity.
extern const std::array<std::array<u8, 8>, tbh_transform_count> tbh_bit_permutations;

// ISAAC state that is wiped when it is released: it is derived from the input.
struct tbh_isaac : isaac_ctx {
    tbh_isaac() = default;
    tbh_isaac(const tbh_isaac&) = delete;
    tbh_isaac& operator=(const tbh_isaac&) = delete;
    ~tbh_isaac() { secure_wipe(static_cast<isaac_ctx*>(this), sizeof(isaac_ctx)); }
};

using tbh_lookup_table = secure_array<u8, 256>;

// The Table Hash state. Every buffer holds data derived from the input, so all
// of them wipe themselves when released.
struct tbh_ctx {
    std::unique_ptr<tbh_isaac> rnd_ctx;
    secure_vector<u8> raw_input;                            // raw_size: the chunk being gathered
    secure_vector<u8> csprng_init;                          // 1024 seed bytes built from a chunk
    std::vector<std::unique_ptr<tbh_lookup_table>> lookups; // one per block position
    secure_vector<u16> input_map;                           // which table serves a position
    secure_vector<u8> lk_null_vals;                         // pad byte per position
    secure_vector<u8> wrk_lk_null_vals;                     // in_blk_size rounded up to 256
    secure_vector<u16> lk_null_offsets;                     // table rotation by pad count
    secure_vector<u8> lk_nc_hob;                            // 256, two uniqueness bytes only
    secure_vector<u8> lk_nc_lob;                            // 256, uniqueness bytes only
    secure_vector<u8> input_buf;                            // the block being filled
    secure_vector<u8> blk_output;                           // the substituted block
    secure_vector<u8> int_output;                           // XOR of all transformed blocks
    secure_vector<u16> output_map;                          // out_blk_size
    secure_vector<u16> blk_output_map;                      // permutation of a substituted block
    secure_vector<u16> blk_output_offsets;                  // rotation of the n-th block of a chunk
    secure_vector<u32> scramble_rnds;                       // generator words of one shuffle
    secure_vector<isaac_ctx> ahead_slots; // rounds computed during the table shuffles
    u32 chunk_count = 0;
    u16 in_blk_size = 0;
    u16 out_blk_size = 0;
    u16 raw_size = 0;
    u16 raw_len = 0;
    u16 in_len = 0;
    u16 null_count = 0;
    u16 blk_count = 0;
    u16 blk_rotation = 0;
    u8 allocated = 0;
    u8 rekey = 0;
    u8 csprng_seeded = 0;
    u8 lookups_ready = 0;
    u8 output_started = 0;
};

// Life cycle: tbh_initialize, optionally tbh_pre_init, any number of
// tbh_collect, one tbh_finalize; then the state may be initialised again with
// `reuse` set.
u8 tbh_initialize(global_context* ctx, tbh_ctx* state, u32 out_blk_size, u8 rekey, u8 uniqueness,
                  u8 reuse, u8 keep_generator);
u8 tbh_collect(global_context* ctx, tbh_ctx* state, const void* data, u32 len);
u8 tbh_finalize(global_context* ctx, tbh_ctx* state, u8* out, u32 out_len, u32* actual, u8 clear,
                u8 free);
u8 tbh_pre_init(global_context* ctx, tbh_ctx* state, const u8* init, u32 len);

// One-shot Table Hash of one buffer, optionally pre-seeded from init data.
u8 tbh_standalone(global_context* ctx, tbh_ctx* state, u32 out_size, u8 rekey, u8 uniqueness,
                  u8 reuse, u8 keep_generator, const void* data, u32 len, const u8* init,
                  u32 init_len, u8* out, u32 out_len, u32* actual, u8 clear, u8 free);

// Hashes a file (mode 1), the framework's input stream (mode 2) or lines typed
// by the user up to an empty line (mode 3) and prints the hash in lower-case
// hex, optionally after a header and followed by the input's name. Without
// `secure`, an initialization file, when named, seeds the tables instead of the
// first chunk.
inline constexpr int tbh_input_file = 1;
inline constexpr int tbh_input_stream = 2;
inline constexpr int tbh_input_prompt = 3;
u8 tbh_util(global_context* ctx, int mode, const char* input_file, u32 out_len, u8 secure,
            u8 uniqueness, const char* init_file, u8 header, u8 show_source);

// Buffers.
u8 tbh_ctx_alloc(global_context* ctx, tbh_ctx* state);
u8 tbh_ctx_free(global_context* ctx, tbh_ctx* state, int debug_level);
u8 tbh_ctx_clear(global_context* ctx, tbh_ctx* state);

// Seeding and generator draws.
u8 tbh_fill_rnd_init(global_context* ctx, tbh_ctx* state);
u8 tbh_init_rnd(global_context* ctx, isaac_ctx* rnd, const u32* words, u32 count, u32 chunk,
                u8 mix);
u8 tbh_init_rnd_from_array(global_context* ctx, isaac_ctx* rnd, const u8* bytes, u32 len, u32 chunk,
                           u8 mix);
u8 tbh_init_csprng(global_context* ctx, tbh_ctx* state);
u8 tbh_fill_rnd_array(global_context* ctx, isaac_ctx* rnd, u32* words, u32 count);
u8 tbh_get_rnd(global_context* ctx, isaac_ctx* rnd, u32* out);
u8 tbh_clr_rnd(global_context* ctx, isaac_ctx* rnd);
u8 tbh_scramble_ub1(global_context* ctx, isaac_ctx* rnd, u8* array, u32 len, u32* words);
u8 tbh_scramble_ub2(global_context* ctx, isaac_ctx* rnd, u16* array, u32 count, u32* words);

// Tables and blocks.
u8 tbh_init_lookups(global_context* ctx, tbh_ctx* state);
u8 tbh_process_data(global_context* ctx, tbh_ctx* state, u8 final);
u8 tbh_hash_input_blk(global_context* ctx, tbh_ctx* state, u8 final);

// Bit permutation number (selector mod 37) of a byte; transform_byte2 walks the
// same family in the opposite order (selector s uses permutation (37 - s mod 37) mod 37).
u8 transform_byte(global_context* ctx, u8 byte, u8* out, u32 selector);
u8 transform_byte2(global_context* ctx, u8 byte, u8* out, u32 selector);
u8 count_one_bits(global_context* ctx, u32 value, int* out);
