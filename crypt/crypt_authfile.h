// Auth blocks and the authorization / authentication passphrase file.
//
// An auth block is one base block of L bytes written twice into a text file as
// two base64 text data blocks: once encrypted under a generator seeded from the
// password, once under a generator seeded from a transform of the password. A
// password opens the block when both decryptions agree; the decrypted base
// block is then the caller's. Every key-indirection file starts with one, and
// the passphrase file is one auth block with a random base.
#pragma once

#include "crypt/crypt_context.h"
#include "fwk/fwk_secure.h"

#include <cstdio>

// Maps a password of `length` bytes to an altered password of the same length
// in `output`; returns 1, or 0 on failure.
using password_transform_fn = u8 (*)(global_context* ctx, const char* password, s32 length,
                                     char* output);

// Shortest block; the passphrase file uses it, the key-indirection files 1024.
inline constexpr u32 auth_block_min_length = 256;
inline constexpr u32 auth_file_block_length = 256;
inline constexpr u32 ki_auth_block_length = 1024;
// Shortest password, in bytes.
inline constexpr u32 auth_password_min_length = 8;
// A typed passphrase: at most 255 UTF-16 characters, at most 510 bytes.
inline constexpr u32 auth_passphrase_max_chars = 255;
inline constexpr u32 auth_passphrase_max_bytes = 2 * auth_passphrase_max_chars;
// Length of the checksum stream a password seeds the generator from.
inline constexpr u32 auth_seed_checksum_length = 1024;

// u32 words of the plain_text_key_data array for a block of L bytes: the
// bit-level scramble renews one number per bit but the last.
constexpr u32 auth_block_key_words(u32 block_length) {
    return 8 * block_length - 1;
}

// Work arrays, all the caller's: base, encrypted, pad and scratch hold L bytes;
// plain_text_key_data holds auth_block_key_words(L) u32 words; altered and temp
// hold password_length bytes. The pseudo-random generator is left seeded from
// the altered password.
//
// Writes the optional data file header (name = file_name, description =
// header_comment, the current time) and the two blocks. Unless have_base is
// set, the base block is filled here with L mixed bytes from the really-random
// generator (seeded first when it is not).
u8 write_auth_block(global_context* ctx, const char* file_name, std::FILE* out, u32 block_length,
                    u8* base, u8 have_base, u8* encrypted, u8* pad, u8* scratch,
                    void* plain_text_key_data, const char* password, u32 password_length,
                    char* altered, char* temp, password_transform_fn transform, u8 write_header,
                    const char* header_comment, u32 prng_id, u32 rrng_id);

// Reads one auth block (after a data file header when read_header is set) and
// tells whether the password opens it. Returns 0 only for a bad argument; else
// 1 with *ok = 1 when it opens (base_a then holds the base block), 0 when it
// does not or the block could not be read.
u8 validate_auth_block(global_context* ctx, const char* file_name, std::FILE* in, u32 block_length,
                       u8* base_a, u8* base_b, u8* encrypted_a, u8* encrypted_b, u8* pad,
                       u8* scratch, void* plain_text_key_data, const char* password,
                       u32 password_length, char* altered, char* temp,
                       password_transform_fn transform, u8 read_header, u32 generator, u8* ok);

// Asks for a passphrase and its confirmation and writes the passphrase file
// <directory>/<file_name>: one auth block with header and a random base. An
// existing file is replaced only once the new one is complete and opens with
// the passphrase; until then it stays as it was.
//
// With `write_to` given, the file is written there instead, for a caller that
// puts it in place later; <directory>/<file_name> is still the file that is
// validated as an output file, and file_name still names it in its header and
// in the messages.
u8 generate_auth_file(global_context* ctx, const char* file_name, const char* directory,
                      u32 block_length, u8* base, u8* encrypted, u8* pad, u8* scratch,
                      void* plain_text_key_data, password_transform_fn transform, u32 prng_id,
                      u32 rrng_id, const char* write_to = nullptr);

// Asks for the passphrase once and checks it against <directory>/<file_name>
// (or the file `read_from`, when given; file_name still names it in the
// messages). Returns 0 only for a bad argument; else 1 with the verdict in *ok.
u8 validate_auth_file(global_context* ctx, const char* file_name, const char* directory,
                      u32 block_length, u8* base_a, u8* base_b, u8* encrypted_a, u8* encrypted_b,
                      u8* pad, u8* scratch, void* plain_text_key_data,
                      password_transform_fn transform, u32 generator, u8* ok,
                      const char* read_from = nullptr);

// output[k] = stream[(offset + k) mod 4096], from the password's checksum
// stream and offset. `output` must not overlap `password`.
u8 transform_password_02(global_context* ctx, const char* password, s32 length, char* output);

// The password complemented and reversed. `output` must not overlap `password`.
u8 transform_password_01(global_context* ctx, const char* password, s32 length, char* output);

// The work arrays of the auth block that begins every key-indirection file
// (ki_auth_block_length bytes after the data-file header, passwords altered by
// transform_password_02) for passwords of up to `password_capacity` bytes;
// wiped when it goes.
struct ki_auth_work {
    explicit ki_auth_work(u32 password_capacity)
        : altered(password_capacity), temp(password_capacity) {}

    // Writes the block of `base` (a random one, kept there, unless have_base).
    u8 write(global_context* ctx, const char* file_name, std::FILE* out, u8* base, u8 have_base,
             const u8* password, u32 length, const char* comment, u32 prng, u32 rrng);
    // On *ok = 1 the base block is in base_a.
    u8 validate(global_context* ctx, const char* file_name, std::FILE* in, const u8* password,
                u32 length, u32 generator, u8* ok);

    secure_bytes base_a = secure_bytes(ki_auth_block_length);
    secure_bytes base_b = secure_bytes(ki_auth_block_length);
    secure_bytes encrypted_a = secure_bytes(ki_auth_block_length);
    secure_bytes encrypted_b = secure_bytes(ki_auth_block_length);
    secure_bytes pad = secure_bytes(ki_auth_block_length);
    secure_bytes scratch = secure_bytes(ki_auth_block_length);
    secure_vector<u32> key_words = secure_vector<u32>(auth_block_key_words(ki_auth_block_length));
    secure_vector<char> altered;
    secure_vector<char> temp;
};
