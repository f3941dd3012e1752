// The checksum stream, which turns any byte string into up to 4096 derived bytes
// and a 32-bit offset, and the two seedings built on it: from a text and from the
// state of the machine.
#pragma once

#include "crypt/crypt_context.h"

inline constexpr u32 checksum_stream_max = 4096;
// Start value of the stream's offset accumulator. Every seed and data-set name
// derived from an offset depends on it: it never changes.
inline constexpr u32 checksum_stream_offset_start = 0x5A3C96E1u;

// out[0..63] = SHA3-512(in), out[64..127] = SHA-512(in); *offset = bytes 12..15
// of SHA3-224(in), big-endian.
u8 get_concatenated_checksums(global_context* ctx, const u8* in, u32 len, u8* out, u32* offset);

// The checksum stream of `in` (len may be 0) into out[0..outlen-1], 1 <= outlen
// <= 4096; `temp` is scratch of len bytes.
u8 get_array_checksums(global_context* ctx, const u8* in, u32 len, u8* temp, u8* out, u32 outlen,
                       u32* offset);

// Seeds slot `id` from a text; leaves the text's checksum stream in
// checksums[0..cslen-1] and its offset in *offset.
u8 init_rnd_gen_from_string(global_context* ctx, u32 id, const u8* text, u32 len, u8* temp,
                            u8* checksums, u32 cslen, u32* offset);

// Seeds slot `id` from system information, time and process data, unless it is
// seeded already.
u8 initialize_really_random_generator(global_context* ctx, u32 id);
