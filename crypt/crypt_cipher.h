// The one-time-pad array ciphers: a reversible plain-text transform followed by
// a pad drawn from a generator slot, one cipher per pad algorithm. They keep no
// state: everything lives in the generator slots and in the transform key the
// caller hands in.
#pragma once

#include "crypt/crypt_transform.h"

// Plain-text transform of an array cipher.
inline constexpr u32 plaintext_method_null = 1;
inline constexpr u32 plaintext_method_bls = 2;
inline constexpr u32 plaintext_method_pvs = 3;
inline constexpr u32 plaintext_method_aes128 = 4;

inline constexpr u32 cipher_chunk_limit = 4096; // largest array crypt_w_keyspace takes
inline constexpr u32 keyspace_size = 4096;

// `key_data` (the plain_text_key_data of a call) points at the transform's key,
// owned by the caller and kept between calls: the BLS key array (u32), a
// pvs_key_structure or an aes_key_structure. It must be non-null for every
// method. With `rekey` set the transform first renews that key from the
// generator. `key_mod` is the BLS start index, the PVS stream position, or for
// AES-128 the chain control (0 restarts from the structure's key and IV).
//
// Encrypting: out = pad XOR T(in). Decrypting: out = T^-1(in XOR pad). The pad
// is always drawn before a re-keying transform draws, in both directions.
// With AES-128 the length must be a multiple of 16; it is refused otherwise.

u8 null_crypt_array(global_context* ctx, u32 flags, u32 id, const u8* in, u32 len, void* key_data,
                    u8 rekey, u32 key_mod, u8* out, u32 method);

// Pad: generator bytes, big-endian (direct 1) or mixed (direct 0). The pad and
// scratch arrays hold at least len bytes.
u8 simple_crypt_array(global_context* ctx, u32 flags, u32 id, const u8* in, u32 len, u8* pad,
                      u8* scratch, void* key_data, u8 rekey, u32 key_mod, u8* out, u32 method,
                      u8 direct);

// Pad: the first len bytes of a shuffled run of all byte values, n = len rounded
// up to a multiple of 256 long. The scratch array holds n bytes and the
// pad-generation array n - 1 numbers.
u8 uniform_crypt_array(global_context* ctx, u32 flags, u32 id, const u8* in, u32 len, u8* scratch,
                       u32 scratch_size, u8* pad, void* key_data, u8 rekey, u32 key_mod,
                       u32* pad_rnd, u8* out, u32 method);

// Pad: generator-selected, generator-masked KeySpace bytes. len is at most 4096;
// the pad array holds len rounded up to a multiple of 128. With BLS and
// copy_flag 0 the source array is scrambled in place (the caller's copy is
// consumed); with copy_flag 1 it is left as it was.
u8 crypt_w_keyspace(global_context* ctx, u32 flags, u8* pad, u8* src, u8* dst, u32 len,
                    u8 copy_flag, u32 id, const u8* keyspace, u8* scratch, void* key_data, u8 rekey,
                    u32 key_mod, u32 method);

u8 generate_uniform_pad(global_context* ctx, u32 id, u32* pad_rnd, u8* pad, u32 size, u8* working,
                        u32 working_size);

u8 generate_rnd_pad_seg(global_context* ctx, u8* pad, u32 len, const u8* keyspace, u32 id);
