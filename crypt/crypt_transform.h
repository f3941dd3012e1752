// Two reversible plain-text transforms keyed from a generator slot: PVS, a
// position-dependent byte substitution, and AES-128 in CBC mode with the chain
// carried from one call to the next.
#pragma once

#include "crypt/crypt_context.h"
#include "fwk/fwk_secure.h"

#include <array>

inline constexpr u32 crypt_flag_encrypt = 0x1;
inline constexpr u32 crypt_flag_decrypt = 0x2;

inline constexpr u32 aes_block_size = 16;

// 768 rows, each a permutation of 0..255. For decryption the lookups rows hold
// the inverse permutations; scrambles and offsets serve both directions. Key
// material: the tables wipe themselves when the structure goes.
struct pvs_key_structure {
    secure_array<std::array<u8, 256>, 256> lookups;
    secure_array<std::array<u8, 256>, 256> scrambles;
    secure_array<std::array<u8, 256>, 256> offsets;
};

// Key and IV wipe themselves when the structure goes.
struct aes_key_structure {
    secure_array<u8, 16> key;
    secure_array<u8, 16> iv;
};

// Fills all 768 rows with generator-shuffled permutations (255 draws per row).
u8 pvs_setup(global_context* ctx, u32 id, pvs_key_structure* key, u32 flags);

// Substitutes len bytes at stream positions start, start + 1, ... (wrapping at
// 2^32); `in` and `out` may be the same array. With `rekey` the key is set up
// from the generator first.
u8 pvs_crypt(global_context* ctx, u32 id, u32 flags, const u8* in, u8* out, u32 len,
             pvs_key_structure* key, u8 rekey, u32 start);

// Draws the key and IV: eight numbers, taken in pairs with the second of each
// pair first, each stored least significant byte first.
u8 aes_setup(global_context* ctx, u32 id, aes_key_structure* key);

// CBC over len bytes padded with zeros to L, the next multiple of 16: the
// zeros are written into in[len .. L - 1] and *out_len receives L. `capacity`
// is what `in` and `out` each hold; a length whose padding does not fit is
// refused before anything is written, so with capacity == len only a whole
// number of blocks is accepted and `in` is only read. With `reset` the chain
// restarts from the structure's key and IV, otherwise it continues from the
// previous call, whichever direction that call went. `in` and `out` may be
// the same array.
u8 aes_crypt(global_context* ctx, u32 id, u32 flags, u8* in, u8* out, u32 len, u32 capacity,
             u32* out_len, aes_key_structure* key, u8 rekey, u8 reset);

// Overwrites the process-wide AES key and chaining value; a run calls it when
// it ends. The next call without `reset` then chains from an all-zero state.
void aes_wipe_state();

// Single-block AES-128 (ECB) with a raw 16-byte key; offered for completeness
// and for checking the block primitive.
u8 aes_encrypt_block(global_context* ctx, const u8* key, const u8* in, u8* out);
u8 aes_decrypt_block(global_context* ctx, const u8* key, const u8* in, u8* out);
