// The byte and string building blocks of key indirection: the ASCII password
// rules, their repair and the generated password that replaces a typed
// passphrase; random printable characters; the padded data block, one
// encrypted record of a key-indirection file; the length of a generated
// password; whole-string replacement through a hash table; and the remapping
// of any byte string onto an alphabet, which names the data sets.
#pragma once

#include "crypt/crypt_context.h"
#include "fwk/fwk_mem.h"

#include <cstdio>
#include <string_view>

// ---- character lists ------------------------------------------------------------------
//
// Each list is built in this order and then shuffled by the caller's
// generator. The password list and the three repair lists take part in
// turning key material into a password that must come out the same when a
// file is decrypted: their orders never change.

inline constexpr std::string_view ki_password_characters =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\t ";
inline constexpr std::string_view ki_lower_case_characters = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view ki_upper_case_characters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
inline constexpr std::string_view ki_numeric_special_characters =
    "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~0123456789";
// The printable list is the password list without its last two characters
// (tab and space), or the whole password list when white space is asked for.
inline constexpr u32 ki_printable_count = 94;
inline constexpr u32 ki_printable_ws_count = 96;

static_assert(ki_password_characters.size() == 96);
static_assert(ki_numeric_special_characters.size() == 42);

// Shortest password the rules accept.
inline constexpr u32 ki_min_password_length = 8;

// ---- padded data blocks ---------------------------------------------------------------

// Bytes of the length word in front of a record's data.
inline constexpr u32 padded_length_word_size = 4;
// Largest padded length (and largest read maximum): the whole record must stay
// within what the bit-level scramble of the record cipher takes.
inline constexpr u32 padded_length_limit = (u32{1} << 29) - 1 - padded_length_word_size;
// Characters of the hex substitute for a record of impossible length.
inline constexpr u32 padded_hex_substitute_length = 256;

// Sizes of the arrays a record of `padded_length` needs: the record, encrypted
// record, cipher pad and cipher scratch arrays hold padded_record_size bytes,
// the cipher randoms array padded_record_randoms numbers.
inline constexpr u32 padded_record_size(u32 padded_length) {
    return padded_length + padded_length_word_size;
}
inline constexpr u32 padded_record_randoms(u32 padded_length) {
    return 8 * padded_record_size(padded_length) - 1;
}
// Numbers generate_ascii_password needs in its scramble randoms array.
inline constexpr u32 generated_password_randoms(u32 target_length) {
    return 8 * target_length - 1;
}

// ---- routines -------------------------------------------------------------------------

// 1 when the NUL-terminated password obeys the rules of the crypt context
// (maximum effective length, mandatory character complexity). Reasons are
// printed only when `verbose` is set.
u8 validate_ascii_password(global_context* ctx, const char* password, u8 verbose);

// Overwrites three distinct characters of `password` (length characters, at
// least 8) with one lower-case, one upper-case and one numeric or special
// character chosen through base_data (at least length bytes).
u8 fix_ascii_password(global_context* ctx, char* password, u32 length, const u8* base_data,
                      u32 generator);

// A valid NUL-terminated password of target_length characters from the input
// bytes under the generator. `output` holds target_length + 1 bytes, `scratch`
// target_length bytes, `scramble_randoms` generated_password_randoms(target_length)
// numbers. input_length may be 0; input may not be null.
u8 generate_ascii_password(global_context* ctx, const u8* input, u32 input_length,
                           u32 target_length, char* output, u8* scratch, u32* scramble_randoms,
                           u32 generator);

// `count` random printable characters (no terminator).
u8 get_random_ascii(global_context* ctx, char* buffer, u32 count, u32 generator,
                    u8 with_white_space);

// Writes one record: the length word (data_length XOR the keyed generator's
// next number, big-endian), the data and padded_length - data_length padding
// bytes from the really-random generator, encrypted under the keyed generator,
// as one base64 text data block (after a data-file header when `write_header`).
u8 write_padded_data(global_context* ctx, const char* file_name, std::FILE* file, u32 data_length,
                     const void* data, u32 padded_length, u8* padding, u8 printable_padding,
                     u8* record, u8* encrypted_record, u8* cipher_pad, u8* cipher_scratch,
                     u32* cipher_randoms, u8 write_header, const char* header_comment,
                     u32 keyed_generator, u32 really_random_generator);

// Reads the next record written by write_padded_data under a keyed generator in
// the same state. `data` holds max_length bytes (at least 256 with
// substitute_hex); the record arrays padded_record_size(max_length) bytes and
// cipher_randoms padded_record_randoms(max_length) numbers. A length is taken
// only when it fits both the bytes read and max_length; otherwise
// *wrong_length is set and, with substitute_hex, `data` receives a hex text of
// fixed length in place of the data. No further block sets *no_data.
u8 read_padded_data(global_context* ctx, const char* file_name, std::FILE* file, u32* data_length,
                    void* data, u32 max_length, u8* encrypted_record, u8* decrypted_record,
                    u8* cipher_pad, u8* cipher_scratch, u32* cipher_randoms, u8 read_header,
                    u8* no_data, u8 substitute_hex, u8* wrong_length, u32 keyed_generator);

// The length of a password generated from one of current_length bytes: below
// 255 the larger of current_length and 149 + (r mod 107); else current_length.
u8 compute_new_pw_len(global_context* ctx, u32 current_length, u32* new_length, u32 generator);

// Replaces `string` (at most max_length characters, room for max_length + 1
// bytes) by the text its table entry carries, or leaves it when it has none.
// The strings are secrets: verbose mode shows their lengths only.
u8 replace_whole_string(global_context* ctx, hash_table* lookup, char* string, u32 max_length,
                        u8 verbose);

// output_length characters of `alphabet` and a NUL, derived from the checksum
// stream of the input alone. `temp` holds input_length bytes.
u8 remap_bytes_confusingly(global_context* ctx, const u8* input, u32 input_length, u8* temp,
                           const char* alphabet, u32 alphabet_length, char* output,
                           u32 output_length);
