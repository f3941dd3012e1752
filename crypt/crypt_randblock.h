// The 256-byte random block of a Normal-mode encrypted file: it hides the
// length of the tail padding and carries 255 fresh random bytes into the key
// material. It is encrypted with the KeySpace cipher and placed at a
// 256-aligned position of the data stream that only the key can tell.
#pragma once

#include "crypt/crypt_context.h"

#include <cstdio>

inline constexpr u32 random_block_size = 256;
inline constexpr u32 random_bytes_size = 255;
inline constexpr u64 random_block_address_limit = 0x7FFFFFFFFFFFFFFFull;

// The whole random-block step of a run. Encrypting (flags 1), `file_len` is the
// plaintext length; decrypting (flags 2) it is the size of the encrypted file,
// and the block is read (after the 4-byte header when `header_flag` is set)
// through `in_fd`, the descriptor the run holds the file open by, or with none
// given (-1) from the file `in_path` opened for the purpose; `in_path` names it
// in messages. Fills the clear-block outputs and the block's address in the
// data stream.
u8 process_random_block(global_context* ctx, const char* in_path, u64 file_len, u32 flags,
                        u8* block, u8* flags_xor, u32* pad_len, u8* rnd_bytes, u8 header_flag,
                        u64* address, u32 prng_id, u32 rrng_id, const u8* keyspace, int in_fd = -1);

u8 create_random_block(global_context* ctx, u64 file_len, u32 xor_index, u32 pad_index, u8* block,
                       u8* flags_xor, u32* pad_len, u8* rnd_bytes, u32 rrng_id);

u8 load_random_block(global_context* ctx, u32 xor_index, u32 pad_index, const u8* block,
                     u32* pad_len, u8* rnd_bytes);

// Encrypts or decrypts one block with the KeySpace cipher and BLS, re-keying
// (256 pad numbers, then 2047 key numbers); the input is left unchanged.
u8 crypt_random_block(global_context* ctx, u32 flags, const u8* in, u8* out, u32 id,
                      const u8* keyspace);

u8 write_random_block(global_context* ctx, const char* path, std::FILE* out, const u8* block);
u8 read_random_block(global_context* ctx, const char* path, std::FILE* in, u8* block);
// The stored block at data-stream `address` (after the 4-byte header when
// `header_flag` is set) of the file `path`, opened for the purpose, or read
// through `fd` without moving its position.
u8 get_random_block(global_context* ctx, const char* path, u8* block, u8 header_flag, u64 address);
u8 get_random_block(global_context* ctx, const char* path, int fd, u8* block, u8 header_flag,
                    u64 address);
