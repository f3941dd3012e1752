// Generator-driven permutations: the bit-level scramble and its inverse, the
// Fisher-Yates shuffles, and mixing generator-chosen bytes into an array.
#pragma once

#include "crypt/crypt_context.h"

u8 bit_level_scramble(global_context* ctx, u32 id, u8* data, u32 len, u32* rnd, u8 fill, u32 start);
u8 bit_level_unscramble(global_context* ctx, u32 id, u8* data, u32 len, u32* rnd, u8 fill,
                        u32 start);
u8 scramble_bytes(global_context* ctx, u32 id, u8* a, u32 n, u32* rnd);
u8 scramble_array(global_context* ctx, u32 id, u16* a, u32 n, u32* rnd);
u8 scramble_void_array(global_context* ctx, u32 id, void** a, u32 n, u32* rnd);
u8 mix_into_array(global_context* ctx, u32 id, const u8* src, u32 srclen, u8* target, u32 tlen);
