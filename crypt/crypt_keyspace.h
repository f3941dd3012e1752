// Byte sources and the KeySpace: every piece of key material of one file
// encryption run (the passphrase, the keyfile samples, the random block's
// bytes) is gathered into 133 byte sources with fixed roles and folded into the
// 4096-byte KeySpace, from which the main generator is re-seeded and the
// keyspace pads are drawn. Also the passphrase stage, which asks for the
// passphrase and turns it into byte source #1.
#pragma once

#include "crypt/crypt_cipher.h"
#include "crypt/crypt_context.h"
#include "fwk/fwk_secure.h"

#include <array>

// Bytes of one byte source and of the checksum streams the sources are built
// from; the KeySpace's size (keyspace_size, the program's traces call it
// KEYSIZE) comes with the ciphers that draw pads from it.
inline constexpr u32 byte_source_size = 4096;
inline constexpr u32 byte_source_count = 133;

// Fixed roles of the sources.
inline constexpr u32 password_source = 1;
inline constexpr std::array<u32, 4> random_sources = {0, 2, 67, 132};
// Keyfile IDs 0..63 use sources #3..#66, IDs 64..127 sources #68..#131.
inline constexpr u32 first_keyfile_source = 3;
inline constexpr u32 keyfile_ids = 128;
inline constexpr u32 keyfile_source(u32 kf_id) {
    return kf_id < 64 ? kf_id + 3 : kf_id + 4;
}

// Most random bytes prepare_random_sources deals out at once.
inline constexpr u32 max_random_source_bytes = 255;
// The passphrase: at most 255 characters, entered as UTF-16 code units and
// kept as up to two bytes each.
inline constexpr u32 max_passphrase_chars = 255;
inline constexpr u32 max_passphrase_bytes = 2 * max_passphrase_chars;

// One source of key material.
struct byte_source {
    u8 bytes[byte_source_size];
    u32 size; // bytes available, 0..4096
    u32 used; // bytes taken into the KeySpace by the current load
};

// The run's sources and its KeySpace, wiped whenever they go out of scope.
using byte_source_array = secure_array<byte_source, byte_source_count>;
using keyspace_array = secure_array<u8, keyspace_size>;

// The passphrase stage: reads the passphrase (hidden, wide input, password
// rules), starts key indirection and lets it replace the passphrase when it is
// on, seeds the main generator from the passphrase and fills byte source #1
// from the same checksum stream. Key indirection stays initialised on success;
// every failure closes it again.
u8 process_wide_password(global_context* ctx, byte_source* sources, u32 main_id, u32 primary_id,
                         u32 secondary_id, u32 really_random_id);

// Fills `out` with `length` (at most 4096) bytes of the 4096-byte checksum
// stream, starting at index (NOT offset) AND 0xFFF. The password bytes
// themselves do not enter the source.
u8 prepare_password_source(global_context* ctx, const u8* password, u32 length, const u8* checksums,
                           u32 offset, byte_source* out);

// Deals count (1..255) random bytes in turn onto sources #0, #2, #67, #132. No
// source grows past 4096 bytes: a call that would overflow one changes nothing.
u8 prepare_random_sources(global_context* ctx, byte_source* sources, const u8* random, u32 count);

// Loads the KeySpace from the sources, pads it from a checksum stream of what
// was loaded and bit-scrambles it under generator `id`.
u8 create_keyspace_array(global_context* ctx, byte_source* sources, u8* keyspace, u32 id);

// Round-robin load: passes over sources #0..#132, one byte from each source that
// has one left, until 4096 bytes are loaded or every source is spent. Resets
// and advances every source's `used`; *count gets the bytes loaded.
u8 load_keyspace_array(global_context* ctx, byte_source* sources, u8* keyspace, u32* count);

// Fills keyspace[count..4095] from the checksum stream of the loaded bytes,
// rotated by one number drawn from generator `id`. A full KeySpace draws
// nothing.
u8 pad_keyspace_array(global_context* ctx, u8* keyspace, u32 count, u32 id);
