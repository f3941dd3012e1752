/*
 * Checks, builds and repairs ASCII passwords, and writes and reads the padded, encrypted records
 * of the key-indirection files, with three helpers for password lengths, whole-string replacement
 * and alphabet remapping. generate_ascii_password maps generator bytes through a shuffled
 * character list. It then calls validate_ascii_password and, if that fails, fix_ascii_password,
 * and validates again. write_padded_data and read_padded_data are a pair: both draw the length
 * mask R from the keyed generator before the cipher runs, so a record reads back only when the
 * reader's keyed generator stands where the writer's stood. Each public routine returns 1 on
 * success, and those that take a generator refuse IDs above max_generator_id before any draw.
 */
#include "crypt/crypt_ki_records.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_cipher.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "crypt/crypt_shuffle.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_time.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// ---- ASCII classes (bytes above 0x7F belong to none) ----------------------------------

bool is_lower(u8 c) {
    return c >= 'a' && c <= 'z';
}
bool is_upper(u8 c) {
    return c >= 'A' && c <= 'Z';
}
bool is_digit(u8 c) {
    return c >= '0' && c <= '9';
}
// Printable ASCII that is neither a letter nor a digit: the range 0x21 to 0x7E leaves out space
// (0x20) and DEL (0x7F).
bool is_punct(u8 c) {
    return c >= 0x21 && c <= 0x7E && !is_lower(c) && !is_upper(c) && !is_digit(c);
}
// White space other than space and tab.
bool is_bad_space(u8 c) {
    // Space and tab are allowed in passwords; only these four make validate_ascii_password refuse
    // one.
    return c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A routine-specific "generator ID too high" message: each routine words its
// head its own way; every one ends in the same limit text.
bool id_ok(global_context* ctx, u32 id, std::string_view head) {
    // head is printed as it is, directly before "Max is", so each caller ends it with its own
    // separator. An id equal to max_generator_id passes.
    if (id > max_generator_id) {
        fwk_errorf(ctx, "%.*sMax is %d (input is %lu)", static_cast<int>(head.size()), head.data(),
                   static_cast<int>(max_generator_id), static_cast<unsigned long>(id));
        return false;
    }
    return true;
}

// Copies the characters, without a terminator, to the front of list; chars must be no longer than
// N.
template <std::size_t N>
void fill_list(secure_array<u8, N>& list, std::string_view chars) {
    std::memcpy(list.data(), chars.data(), chars.size());
}

// Big-endian: 0x0102030A becomes the bytes 01 02 03 0A, which get_be32 turns back into the same
// word.
void put_be32(u8* p, u32 v) {
    p[0] = static_cast<u8>(v >> 24);
    p[1] = static_cast<u8>(v >> 16);
    p[2] = static_cast<u8>(v >> 8);
    p[3] = static_cast<u8>(v);
}

u32 get_be32(const u8* p) {
    return (u32{p[0]} << 24) | (u32{p[1]} << 16) | (u32{p[2]} << 8) | u32{p[3]};
}

// Draws a number modulo `length` that differs from the first `taken` entries
// of `picked`, into picked[taken].
bool draw_distinct(global_context* ctx, u32 generator, u32 length, u32* picked, u32 taken,
                   const char* failure) {
    // Rejection loop: a draw that repeats an earlier pick is thrown away and drawn again, so
    // length must exceed taken or no draw can be kept. With taken 0 the search range is empty and
    // the first draw is kept. A failed draw ends the loop with the message failure.
    for (;;) {
        u32 r = 0;
        if (get_random_number(ctx, generator, &r) == 0) {
            fwk_error(ctx, failure);
            return false;
        }
        picked[taken] = r % length;
        // The raw draw is wiped; only its remainder stays in picked.
        secure_wipe(&r, sizeof r);
        if (std::find(picked, picked + taken, picked[taken]) == picked + taken) {
            return true;
        }
    }
}

// Called only for a class with no characters, hence the fixed counts 1 and 0. When the rule is
// mandatory this is an error followed by the full rules; otherwise it is a notice that the check
// did not fail.
void class_missing(global_context* ctx, bool mandatory, const char* which) {
    if (mandatory) {
        fwk_errorf(ctx,
                   "validate_ascii_password():\n  Password needs at least %d %s character(s) "
                   "(has %lu)",
                   1, which, 0UL);
        fwk_print(ctx, "\nPassword must contain at least:\n  One upper-case character,\n  One "
                       "lower-case character, and\n  One numeric or special character.\n");
    } else {
        fwk_printf(ctx,
                   "\n\nvalidate_ascii_password():\n  Password needs at least %d %s character(s) "
                   "(has %lu)\n\nNot failing because mandatory character complexity checking is "
                   "turned off.\n\n",
                   1, which, 0UL);
    }
}

} // namespace

// ---- password rules -------------------------------------------------------------------

u8 validate_ascii_password(global_context* ctx, const char* password, u8 verbose) {
    // Returns 1 when the password has no newline-like white space, at most
    // max_effective_password_length characters, at least ki_min_password_length characters, and,
    // where the crypt context makes it mandatory, a lower-case, an upper-case and a numeric or
    // special character. verbose only controls the messages, never the result.
    if (ctx == nullptr) {
        return null_context_error("validate_ascii_password");
    }
    if (password == nullptr) {
        fwk_error(ctx, "validate_ascii_password(): Invalid null password array pointer");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "validate_ascii_password");
    if (crypt == nullptr) {
        return 0;
    }
    const u32 limit = crypt->max_effective_password_length;
    const bool say = verbose != 0;
    bool bad_space = false;
    bool at_limit = false;
    u32 n = 0;
    u32 lower = 0;
    u32 upper = 0;
    u32 other = 0;
    // Every byte counts toward n; bytes above 0x7F, space and tab count in no class. The bad-space
    // test runs before the limit test, so a bad byte at any position up to the limit is reported,
    // and the scan goes on to report every such byte.
    for (;; ++n) {
        const u8 c = static_cast<u8>(password[n]);
        if (c == 0) {
            break;
        }
        if (is_bad_space(c)) {
            if (say) {
                fwk_errorf(ctx,
                           "validate_ascii_password(): Invalid whitespace character (hex 0x%02x) "
                           "at position %lu",
                           static_cast<unsigned>(c), static_cast<unsigned long>(n));
            }
            bad_space = true;
        }
        // Reached only when a character exists at index limit, that is, when the text is longer
        // than limit. With limit 4, "abcd" ends on its NUL at n 4 and passes, while "abcde" stops
        // here.
        if (n == limit) {
            at_limit = true;
            break;
        }
        if (is_lower(c)) {
            ++lower;
        } else if (is_upper(c)) {
            ++upper;
        } else if (is_punct(c) || is_digit(c)) {
            ++other;
        }
    }
    // The checks run in a fixed order: white space, the upper length, the lower length, then
    // character classes. The first failing one decides the result.
    if (bad_space) {
        if (say) {
            fwk_error(ctx, "validate_ascii_password(): Invalid whitespace characters found in "
                           "password (see above)");
        }
        return 0;
    }
    if (at_limit) {
        if (say) {
            fwk_errorf(ctx,
                       "validate_ascii_password(): Password can contain at most %lu characters "
                       "(has at least %lu)",
                       static_cast<unsigned long>(limit), static_cast<unsigned long>(limit) + 1);
        }
        return 0;
    }
    if (n < ki_min_password_length) {
        if (say) {
            fwk_errorf(
                ctx,
                "validate_ascii_password(): password length %lu is too short.  Minimum length is "
                "%d.",
                static_cast<unsigned long>(n), static_cast<int>(ki_min_password_length));
        }
        return 0;
    }
    const bool mandatory = crypt->pw_char_complexity_mandatory != 0;
    const std::pair<u32, const char*> classes[] = {
        {lower, "lower-case"}, {upper, "upper-case"}, {other, "numeric or special"}};
    // With the rule mandatory, the first missing class returns 0 and only that class is reported.
    // Otherwise each missing class is reported and the password still passes.
    for (const auto& [have, which] : classes) {
        if (have != 0) {
            continue;
        }
        if (say) {
            class_missing(ctx, mandatory, which);
        }
        if (mandatory) {
            return 0;
        }
    }
    return 1;
}

// Forces one character of each class into the password by overwriting three distinct positions
// among its first length bytes. Each new character comes from its shuffled class list, picked by a
// byte of base_data at a distinct random index below length, so base_data must hold at least
// length bytes. The password is not terminated again and not validated here;
// generate_ascii_password does that.
u8 fix_ascii_password(global_context* ctx, char* password, u32 length, const u8* base_data,
                      u32 generator) {
    if (ctx == nullptr) {
        return null_context_error("fix_ascii_password");
    }
    if (password == nullptr) {
        fwk_error(ctx, "fix_ascii_password(): Invalid null input password array pointer");
        return 0;
    }
    if (length < ki_min_password_length) {
        fwk_errorf(ctx,
                   "fix_ascii_password():\nInput password length %lu is too short.  Minimum "
                   "length is %d.",
                   static_cast<unsigned long>(length), static_cast<int>(ki_min_password_length));
        return 0;
    }
    if (base_data == nullptr) {
        fwk_error(ctx, "fix_ascii_password(): Invalid null base data array pointer");
        return 0;
    }
    if (!id_ok(ctx, generator, "fix_ascii_password():\nPseudo-random generator ID too high.  ")) {
        return 0;
    }

    // Each class list is shuffled by the generator before use, so the character that a base_data
    // byte picks also depends on the generator's stream.
    secure_array<u8, 26> lower;
    secure_array<u8, 26> upper;
    secure_array<u8, 42> other;
    secure_array<u32, 41> randoms;
    fill_list(lower, ki_lower_case_characters);
    fill_list(upper, ki_upper_case_characters);
    fill_list(other, ki_numeric_special_characters);
    if (scramble_bytes(ctx, generator, lower.data(), lower.size(), randoms.data()) == 0) {
        fwk_error(ctx, "fix_ascii_password(): Failed trying to scramble list of lower-case "
                       "characters");
        return 0;
    }
    if (scramble_bytes(ctx, generator, upper.data(), upper.size(), randoms.data()) == 0) {
        fwk_error(ctx, "fix_ascii_password(): Failed trying to scramble list of upper-case "
                       "characters");
        return 0;
    }
    if (scramble_bytes(ctx, generator, other.data(), other.size(), randoms.data()) == 0) {
        fwk_error(ctx, "fix_ascii_password(): Failed trying to scramble list of numeric and "
                       "special characters");
        return 0;
    }

    // Three distinct positions to overwrite, then three distinct positions of
    // the base data that choose the new characters.
    secure_array<u32, 3> ri;
    secure_array<u32, 3> li;
    // All six draws come from the same generator in this fixed order. ri and li are drawn
    // independently of each other, so one position may be both overwritten and used as a base
    // index.
    if (!draw_distinct(ctx, generator, length, ri.data(), 0,
                       "fix_ascii_password(): Failed trying to get a random number [RI-1]") ||
        !draw_distinct(ctx, generator, length, ri.data(), 1,
                       "fix_ascii_password(): Failed trying to get a random number [RI-2]") ||
        !draw_distinct(ctx, generator, length, ri.data(), 2,
                       "fix_ascii_password(): Failed trying to get a random number [RI-3]") ||
        !draw_distinct(ctx, generator, length, li.data(), 0,
                       "fix_ascii_password(): Failed trying to get a random number [LI-1]") ||
        !draw_distinct(ctx, generator, length, li.data(), 1,
                       "fix_ascii_password(): Failed trying to get a random number [LI-2]") ||
        !draw_distinct(ctx, generator, length, li.data(), 2,
                       "fix_ascii_password(): Failed trying to get a random number [LI-3]")) {
        return 0;
    }

    secure_array<u8, 3> triple;
    // Example: a base_data byte of 200 picks lower[200 % 26] = lower[18], and for the third class
    // it picks other[200 % 42] = other[32].
    triple[0] = lower[base_data[li[0]] % 26];
    triple[1] = upper[base_data[li[1]] % 26];
    triple[2] = other[base_data[li[2]] % 42];
    // Shuffling the triple decides which of the three positions gets which class, so the
    // lower-case character does not always land at ri[0].
    if (scramble_bytes(ctx, generator, triple.data(), triple.size(), randoms.data()) == 0) {
        fwk_error(ctx, "fix_ascii_password(): Failed trying to scramble list of replacement "
                       "characters");
        return 0;
    }
    // ri holds three distinct positions, so all three classes are present in the result.
    for (u32 k = 0; k < 3; ++k) {
        password[ri[k]] = static_cast<char>(triple[k]);
    }
    return 1;
}

// Builds a password of target_length characters plus a NUL in output, which needs target_length +
// 1 bytes. input is mixed in when input_length is non-zero but is never copied. scratch must hold
// target_length bytes; it is left holding the scrambled bytes, which also serve fix_ascii_password
// as its base data. scramble_randoms is handed to bit_level_scramble.
u8 generate_ascii_password(global_context* ctx, const u8* input, u32 input_length,
                           u32 target_length, char* output, u8* scratch, u32* scramble_randoms,
                           u32 generator) {
    if (ctx == nullptr) {
        return null_context_error("generate_ascii_password");
    }
    if (input == nullptr) {
        fwk_error(ctx, "generate_ascii_password(): Invalid null input password array pointer");
        return 0;
    }
    if (target_length < ki_min_password_length) {
        fwk_errorf(ctx,
                   "generate_ascii_password():\nTarget password length %lu is too short.  "
                   "Minimum length is %d.",
                   static_cast<unsigned long>(target_length),
                   static_cast<int>(ki_min_password_length));
        return 0;
    }
    if (!not_null(ctx, output,
                  "generate_ascii_password(): Invalid null output password array pointer") ||
        !not_null(ctx, scratch, "generate_ascii_password(): Invalid null scratch array pointer") ||
        !not_null(ctx, scramble_randoms,
                  "generate_ascii_password(): Invalid null scratch scramble randoms array "
                  "pointer") ||
        !id_ok(ctx, generator,
               "generate_ascii_password():\nPseudo-random generator ID too high.  ")) {
        return 0;
    }

    secure_array<u8, 96> list;
    secure_array<u32, 95> randoms;
    fill_list(list, ki_password_characters);
    if (scramble_bytes(ctx, generator, list.data(), list.size(), randoms.data()) == 0) {
        fwk_error(ctx, "generate_ascii_password(): Failed trying to scramble list of valid "
                       "password characters");
        return 0;
    }
    // Random bytes come first; the input only perturbs them.
    if (get_random_bytes(ctx, generator, scratch, target_length, 0) == 0) {
        fwk_error(ctx, "generate_ascii_password(): Call to get_random_bytes() failed");
        return 0;
    }
    // The input repeats as needed: with input_length 3 and target_length 5, bytes 0, 1, 2, 0 and 1
    // of input are XORed in. With input_length 0 the bytes stay purely random.
    if (input_length != 0) {
        for (u32 i = 0, j = 0; i < target_length; ++i) {
            scratch[i] ^= input[j];
            if (++j == input_length) {
                j = 0;
            }
        }
    }
    if (bit_level_scramble(ctx, generator, scratch, target_length, scramble_randoms, 1, 0) == 0) {
        fwk_error(ctx, "generate_ascii_password(): Failed scrambling scratch array with BLS");
        return 0;
    }
    // Each byte picks from the 96 shuffled characters by its value mod 96: byte 200 gives list[8].
    for (u32 i = 0; i < target_length; ++i) {
        output[i] = static_cast<char>(list[scratch[i] % 96]);
    }
    output[target_length] = '\0';

    // The first check is silent and only decides whether fix_ascii_password runs; the fix uses
    // scratch, the same bytes that chose the characters. The second, verbose check decides the
    // result, since the fix only supplies missing classes.
    if (validate_ascii_password(ctx, output, 0) == 0 &&
        fix_ascii_password(ctx, output, target_length, scratch, generator) == 0) {
        fwk_error(ctx, "generate_ascii_password(): Failed trying to fix password");
        return 0;
    }
    if (validate_ascii_password(ctx, output, 1) == 0) {
        fwk_error(ctx, "generate_ascii_password(): Unable to generate a valid password");
        return 0;
    }
    return 1;
}

// Fills count bytes of buffer, with no NUL, from the first ki_printable_count entries of
// ki_password_characters, or from the first ki_printable_ws_count entries when with_white_space is
// set. Only that prefix of the list is shuffled and indexed.
u8 get_random_ascii(global_context* ctx, char* buffer, u32 count, u32 generator,
                    u8 with_white_space) {
    if (ctx == nullptr) {
        return null_context_error("get_random_ascii");
    }
    if (buffer == nullptr) {
        fwk_error(ctx, "get_random_ascii(): Invalid null input password array pointer");
        return 0;
    }
    if (!id_ok(ctx, generator, "get_random_ascii():\nRandom generator ID too high.  ")) {
        return 0;
    }
    secure_array<u8, 96> list;
    secure_array<u32, 95> randoms;
    fill_list(list, ki_password_characters);
    const u32 size = with_white_space != 0 ? ki_printable_ws_count : ki_printable_count;
    if (scramble_bytes(ctx, generator, list.data(), size, randoms.data()) == 0) {
        fwk_error(ctx, "get_random_ascii(): Failed trying to scramble list of valid printable "
                       "ASCII characters");
        return 0;
    }
    // Uses one generator draw per character, picked as list[r % size]. A count of 0 writes nothing
    // but still shuffles the list.
    for (u32 i = 0; i < count; ++i) {
        u32 r = 0;
        if (get_random_number(ctx, generator, &r) == 0) {
            fwk_error(ctx, "get_random_ascii(): Failed trying to get a random number [main loop]");
            return 0;
        }
        buffer[i] = static_cast<char>(list[r % size]);
    }
    return 1;
}

// ---- padded data blocks ---------------------------------------------------------------

u8 write_padded_data(global_context* ctx, const char* file_name, std::FILE* file, u32 data_length,
                     const void* data, u32 padded_length, u8* padding, u8 printable_padding,
                     u8* record, u8* encrypted_record, u8* cipher_pad, u8* cipher_scratch,
                     u32* cipher_randoms, u8 write_header, const char* header_comment,
                     u32 keyed_generator, u32 really_random_generator) {
    // Writes one record to file: an optional header, then the encrypted block as text. The plain
    // block holds the 4-byte big-endian data length XORed with a keyed draw R, then the data, then
    // padding up to padded_length. It is padded_record_size(padded_length) bytes long, is built in
    // record and encrypted into encrypted_record, and both must hold that many bytes. Example:
    // data_length 10 with R 0xFF stores the word 0xF5, and the reader XORs it with its own R to
    // get 10.
    if (ctx == nullptr) {
        return null_context_error("write_padded_data");
    }
    if (!not_null(ctx, file_name,
                  "write_padded_data(): Output file name pointer may not be null")) {
        return 0;
    }
    if (file_name[0] == '\0') {
        fwk_error(ctx, "write_padded_data(): Output file name may not be a null string");
        return 0;
    }
    if (!not_null(ctx, file, "write_padded_data(): Output file pointer may not be null") ||
        !not_null(ctx, data, "write_padded_data(): Original data array pointer may not be null")) {
        return 0;
    }
    // padded_length equal to data_length is allowed and means no padding.
    if (padded_length < data_length) {
        fwk_errorf(ctx,
                   "write_padded_data(): Padded data length must be >= original data length\n  "
                   "Original: %lu, Padded: %lu",
                   static_cast<unsigned long>(data_length),
                   static_cast<unsigned long>(padded_length));
        return 0;
    }
    // The record (padded length + 4 bytes) must not wrap a 32-bit size.
    if (padded_length > padded_length_limit) {
        fwk_errorf(ctx,
                   "write_padded_data(): Padded data length too large\n  Max: %lu, Padded: %lu",
                   static_cast<unsigned long>(padded_length_limit),
                   static_cast<unsigned long>(padded_length));
        return 0;
    }
    if (!not_null(ctx, padding,
                  "write_padded_data(): Padding bytes array pointer may not be null") ||
        !not_null(ctx, record, "write_padded_data(): Padded data array pointer may not be null") ||
        !not_null(ctx, encrypted_record,
                  "write_padded_data(): Encrypted padded data array pointer may not be null") ||
        !not_null(ctx, cipher_pad,
                  "write_padded_data(): Padded data array pad pointer may not be null") ||
        !not_null(ctx, cipher_scratch,
                  "write_padded_data(): scratch array pointer may not be null") ||
        !not_null(ctx, cipher_randoms,
                  "write_padded_data(): Random numbers array pointer may not be null")) {
        return 0;
    }
    if (write_header != 0) {
        if (!not_null(ctx, header_comment,
                      "write_padded_data(): File header comment pointer may not be null")) {
            return 0;
        }
        if (header_comment[0] == '\0') {
            fwk_error(ctx, "write_padded_data(): File header comment may not be a null string");
            return 0;
        }
    }
    if (!id_ok(ctx, keyed_generator,
               "write_padded_data(): Pseudo-random generator ID too high. ") ||
        !id_ok(ctx, really_random_generator,
               "write_padded_data(): Really-random generator ID too high. ")) {
        return 0;
    }

    // The reader draws R at the same point of the keyed stream: before anything
    // else of the record.
    secure_array<u32, 2> words; // R, then the length word
    if (get_random_number(ctx, keyed_generator, &words[0]) == 0) {
        fwk_error(ctx, "write_padded_data(): Failed trying to get a random number [length XOR]");
        return 0;
    }
    words[1] = data_length ^ words[0];

    const u32 pad_count = padded_length - data_length;
    // Padding comes from the really-random generator, so it takes nothing from the keyed stream
    // that the reader has to replay. padding must hold padded_length - data_length bytes.
    // Printable padding comes from get_random_ascii without white space.
    if (printable_padding != 0) {
        if (get_random_ascii(ctx, reinterpret_cast<char*>(padding), pad_count,
                             really_random_generator, 0) == 0) {
            fwk_error(ctx, "write_padded_data(): Failed trying to generate printable ascii "
                           "padding bytes");
            return 0;
        }
    } else if (get_random_bytes(ctx, really_random_generator, padding, pad_count, 0) == 0) {
        fwk_error(ctx, "write_padded_data(): Failed trying to generate binary padding bytes");
        return 0;
    }

    // Record layout: the length word at offset 0, the data right after it, then the padding. A
    // data_length of 0 or a pad_count of 0 skips its copy.
    const u32 size = padded_record_size(padded_length);
    put_be32(record, words[1]);
    if (data_length != 0) {
        std::memcpy(record + padded_length_word_size, data, data_length);
    }
    if (pad_count != 0) {
        std::memcpy(record + padded_length_word_size + data_length, padding, pad_count);
    }
    // The whole record, length word included, is encrypted with the keyed generator after R was
    // drawn from it; the reader keeps the same order.
    if (simple_crypt_array(ctx, crypt_flag_encrypt, keyed_generator, record, size, cipher_pad,
                           cipher_scratch, cipher_randoms, 1, 0, encrypted_record,
                           plaintext_method_bls, 0) == 0) {
        fwk_error(ctx, "write_padded_data(): Failed trying to encrypt padded data block");
        return 0;
    }

    // The header goes into the file before the block, although it is written after encryption. The
    // time string is wiped whether or not writing succeeded.
    if (write_header != 0) {
        std::string stamp;
        const bool ok =
            get_time_string(ctx, &stamp, 1) != 0 &&
            write_data_file_header(ctx, file_name, file, header_comment, stamp.c_str()) != 0;
        secure_wipe(stamp.data(), stamp.size());
        if (!ok) {
            fwk_error(ctx, "write_padded_data(): error writing header info to data file");
            return 0;
        }
    }
    // The block is written as text in MIME format; read_padded_data reads it back in the same
    // format.
    if (binary_to_text_file(ctx, file, text_format_mime, encrypted_record, size) == 0) {
        fwk_error(ctx, "write_padded_data(): error writing encrypted padded data array to output "
                       "file");
        return 0;
    }
    return 1;
}

// Reads one record written by write_padded_data with the same keyed stream and the same header
// setting. On success, data_length and data get the record's data or, when the length is not
// believed and substitute_hex is set, a hex text instead; wrong_length tells the two cases apart.
// encrypted_record and decrypted_record must hold padded_record_size(max_length) bytes.
u8 read_padded_data(global_context* ctx, const char* file_name, std::FILE* file, u32* data_length,
                    void* data, u32 max_length, u8* encrypted_record, u8* decrypted_record,
                    u8* cipher_pad, u8* cipher_scratch, u32* cipher_randoms, u8 read_header,
                    u8* no_data, u8 substitute_hex, u8* wrong_length, u32 keyed_generator) {
    if (ctx == nullptr) {
        return null_context_error("read_padded_data");
    }
    if (!not_null(ctx, file_name, "read_padded_data(): Input file name pointer may not be null")) {
        return 0;
    }
    if (file_name[0] == '\0') {
        fwk_error(ctx, "read_padded_data(): Input file name may not be a null string");
        return 0;
    }
    if (!not_null(ctx, file, "read_padded_data(): Input file pointer may not be null") ||
        !not_null(ctx, data_length,
                  "read_padded_data(): Input data length pointer may not be null") ||
        !not_null(ctx, data, "read_padded_data(): Original data array pointer may not be null") ||
        !not_null(ctx, encrypted_record,
                  "read_padded_data(): Encrypted padded data array pointer may not be null") ||
        !not_null(ctx, decrypted_record,
                  "read_padded_data(): Decrypted padded data array pointer may not be null") ||
        !not_null(ctx, cipher_pad,
                  "read_padded_data(): Padded data array pad pointer may not be null") ||
        !not_null(ctx, cipher_scratch,
                  "read_padded_data(): scratch array pointer may not be null") ||
        !not_null(ctx, cipher_randoms,
                  "read_padded_data(): Random numbers array pointer may not be null") ||
        !not_null(ctx, no_data, "read_padded_data(): no-data-read flag pointer may not be null") ||
        !not_null(ctx, wrong_length,
                  "read_padded_data(): got-wrong-length flag pointer may not be null") ||
        !id_ok(ctx, keyed_generator, "read_padded_data(): Pseudo-random generator ID too high. ")) {
        return 0;
    }
    // The record arrays (max_length + 4 bytes) must not wrap a 32-bit size.
    if (max_length > padded_length_limit) {
        fwk_errorf(ctx, "read_padded_data(): Max data length too large\n  Limit: %lu, Max: %lu",
                   static_cast<unsigned long>(padded_length_limit),
                   static_cast<unsigned long>(max_length));
        return 0;
    }
    *wrong_length = 0;

    // The header's time stamp is read only to move past it and is not handed back.
    if (read_header != 0) {
        secure_array<char, header_timestamp_size> stamp;
        if (read_data_file_header(ctx, file, stamp.data(), stamp.size(), 0) == 0) {
            fwk_error(ctx, "read_padded_data(): error reading data file header");
            return 0;
        }
    }

    u32 got = 0;
    if (text_file_to_binary(ctx, file, text_format_mime, encrypted_record, &got,
                            padded_record_size(max_length)) == 0) {
        fwk_error(ctx, "read_padded_data(): Failed trying to get data block from input file");
        return 0;
    }
    // An empty block counts as success with no_data set. It returns before R is drawn, so the
    // keyed generator is not advanced.
    if (got == 0) {
        *no_data = 1;
        *data_length = 0;
        return 1;
    }
    *no_data = 0;

    secure_array<u32, 2> words; // R, then the decrypted length
    if (get_random_number(ctx, keyed_generator, &words[0]) == 0) {
        fwk_error(ctx, "read_padded_data(): Failed trying to get a random number [length XOR]");
        return 0;
    }
    if (simple_crypt_array(ctx, crypt_flag_decrypt, keyed_generator, encrypted_record, got,
                           cipher_pad, cipher_scratch, cipher_randoms, 1, 0, decrypted_record,
                           plaintext_method_bls, 0) == 0) {
        fwk_error(ctx, "read_padded_data(): Failed trying to decrypt padded data block");
        return 0;
    }

    // A length is believed only when it fits both the bytes that were actually
    // read and the caller's array; a wrong key almost always gives neither.
    const bool has_word = got >= padded_length_word_size;
    // Example: max_length 4091 with 4095 bytes read gives room 4091, and a decrypted word of 10
    // copies 10 bytes. A word larger than room, or fewer bytes read than the length word needs,
    // leads to the path below.
    const u32 room = has_word ? std::min(max_length, got - padded_length_word_size) : 0;
    if (has_word) {
        words[1] = get_be32(decrypted_record) ^ words[0];
        if (words[1] <= room) {
            if (words[1] != 0) {
                std::memcpy(data, decrypted_record + padded_length_word_size, words[1]);
            }
            *data_length = words[1];
            return 1;
        }
    }

    *wrong_length = 1;
    // Without substitution a wrong length is a failure, with a message that depends on whether the
    // length word was present at all.
    if (substitute_hex == 0) {
        if (!has_word) {
            fwk_errorf(ctx,
                       "read_padded_data(): data block too short to hold a data length!\n  Min "
                       "is %lu ; actual is %lu",
                       static_cast<unsigned long>(padded_length_word_size),
                       static_cast<unsigned long>(got));
        } else {
            fwk_errorf(ctx,
                       "read_padded_data(): actual data length too long!\n  Max is %lu ; actual "
                       "is %lu",
                       static_cast<unsigned long>(room), static_cast<unsigned long>(words[1]));
        }
        return 0;
    }

    // The substitute: the hex text of the bytes after the length word (128 of
    // them, or max_length / 2 when max_length is below 256), of a fixed length
    // whatever was read. Bytes the block did not hold count as zeros. It is
    // built here and copied to its length, so that its terminating NUL never
    // lands past the caller's array.
    const bool full = max_length >= padded_hex_substitute_length;
    // Example: max_length 4091 gives 256 characters from 128 bytes, none of them a NUL. max_length
    // 11 gives 11 characters from 5 bytes, the last being the NUL after the 10 hex digits.
    const u32 out_len = full ? padded_hex_substitute_length : max_length;
    const u32 src_len = full ? padded_hex_substitute_length / 2 : max_length / 2;
    secure_array<u8, padded_hex_substitute_length / 2> source;
    secure_array<char, padded_hex_substitute_length + 1> hex;
    const u32 avail = has_word ? got - padded_length_word_size : 0;
    if (std::min(avail, src_len) != 0) {
        std::memcpy(source.data(), decrypted_record + padded_length_word_size,
                    std::min(avail, src_len));
    }
    // With max_length 0 or 1, src_len is 0 and no byte is converted.
    if (src_len != 0 && byte_array_to_hex(ctx, source.data(), static_cast<s32>(src_len), hex.data(),
                                          hex.size()) == 0) {
        fwk_error(ctx, "read_padded_data(): Failed converting bytes to hex digits");
        return 0;
    }
    // With an odd max_length the last character is the text's NUL.
    if (out_len != 0) {
        std::memcpy(data, hex.data(), out_len);
    }
    *data_length = out_len;
    return 1;
}

// ---- lengths, replacement and remapping ------------------------------------------------

u8 compute_new_pw_len(global_context* ctx, u32 current_length, u32* new_length, u32 generator) {
    // Lengths of 255 and above are kept as they are. Otherwise the result is the larger of the
    // current length and 149 + r mod 107, a value from 149 to 255. For r 1000 that is 149 + 37 =
    // 186, so a length of 100 grows to 186 while 200 stays 200. The result is never shorter than
    // the input.
    if (ctx == nullptr) {
        return null_context_error("compute_new_pw_len");
    }
    if (!not_null(ctx, new_length,
                  "compute_new_pw_len(): New password length pointer may not be null") ||
        !id_ok(ctx, generator, "compute_new_pw_len(): Pseudo-random generator ID too high.\n  ")) {
        return 0;
    }
    if (current_length >= 255) {
        *new_length = current_length;
        return 1;
    }
    secure_array<u32, 1> r;
    if (get_random_number(ctx, generator, &r[0]) == 0) {
        fwk_error(ctx, "compute_new_pw_len(): Failed trying to get a random number");
        return 0;
    }
    *new_length = std::max(current_length, 149 + r[0] % 107);
    return 1;
}

// Replaces string in place with the value stored under it as a whole key in lookup. A string that
// is not a key, or is empty, is left as it is and the call still succeeds. The buffer must hold
// max_length + 1 bytes, since a value of up to max_length characters is copied with its NUL.
u8 replace_whole_string(global_context* ctx, hash_table* lookup, char* string, u32 max_length,
                        u8 verbose) {
    if (ctx == nullptr) {
        return null_context_error("replace_whole_string");
    }
    if (!not_null(ctx, lookup, "replace_whole_string(): Invalid null lookup hash table pointer")) {
        return 0;
    }
    // Only string-keyed and externally keyed tables are accepted; the string itself is passed as
    // the key.
    if (lookup->key_kind != HASH_KEY_STRING && lookup->key_kind != HASH_KEY_EXTERNAL) {
        fwk_errorf(ctx,
                   "replace_whole_string(): invalid input hash type %lu (only %lu and %lu are "
                   "supported)",
                   static_cast<unsigned long>(lookup->key_kind),
                   static_cast<unsigned long>(HASH_KEY_STRING),
                   static_cast<unsigned long>(HASH_KEY_EXTERNAL));
        return 0;
    }
    if (!not_null(ctx, string, "replace_whole_string(): Invalid null input string pointer")) {
        return 0;
    }
    const std::size_t length = std::strlen(string);
    if (length > max_length) {
        fwk_errorf(ctx,
                   "replace_whole_string(): input string length %lu may not be > max string "
                   "length %lu",
                   static_cast<unsigned long>(length), static_cast<unsigned long>(max_length));
        return 0;
    }
    // Names and values are keyfile paths and their replacements: secrets that
    // never reach the console or the log, even in verbose mode.
    if (verbose != 0) {
        fwk_printf(ctx, "  RWS Original: (%lu characters)\n", static_cast<unsigned long>(length));
    }
    if (length != 0) {
        hash_node* node = nullptr;
        if (find_in_hash(ctx, lookup, string, &node) == 0) {
            fwk_error(ctx, "replace_whole_string(): hash table lookup failed");
            return 0;
        }
        if (node != nullptr) {
            const char* value = static_cast<const char*>(node->payload);
            if (value == nullptr) {
                fwk_error(ctx, "replace_whole_string(): Unexpected null value in hash entry");
                return 0;
            }
            const std::size_t value_length = std::strlen(value);
            if (value_length > max_length) {
                fwk_errorf(ctx,
                           "replace_whole_string(): replacement string length %lu may not be > "
                           "max string length %lu",
                           static_cast<unsigned long>(value_length),
                           static_cast<unsigned long>(max_length));
                return 0;
            }
            // memmove copies the value with its NUL and stays correct if value and string overlap.
            std::memmove(string, value, value_length + 1);
        }
    }
    if (verbose != 0) {
        fwk_printf(ctx, "  RWS Replaced: (%lu characters)\n",
                   static_cast<unsigned long>(std::strlen(string)));
    }
    return 1;
}

// Turns input into output_length characters of alphabet plus a NUL, so output needs output_length
// + 1 bytes. get_array_checksums, using temp as scratch, yields checksum_stream_max values and a
// start offset. Each value is added into bucket (offset + k) mod output_length, and each bucket
// then picks alphabet[sum mod alphabet_length]. No generator is involved here.
u8 remap_bytes_confusingly(global_context* ctx, const u8* input, u32 input_length, u8* temp,
                           const char* alphabet, u32 alphabet_length, char* output,
                           u32 output_length) {
    if (ctx == nullptr) {
        return null_context_error("remap_bytes_confusingly");
    }
    if (!not_null(ctx, input, "remap_bytes_confusingly(): Invalid null input data pointer") ||
        !not_null(ctx, temp, "remap_bytes_confusingly(): Invalid null temporary array pointer") ||
        !not_null(ctx, alphabet,
                  "remap_bytes_confusingly(): Invalid null remapping data pointer")) {
        return 0;
    }
    if (alphabet_length < 1 || alphabet_length > 256) {
        fwk_errorf(ctx,
                   "remap_bytes_confusingly(): remapping array length %lu is invalid\n  Valid "
                   "range is [%lu, %lu]",
                   static_cast<unsigned long>(alphabet_length), 1UL, 256UL);
        return 0;
    }
    if (!not_null(ctx, output, "remap_bytes_confusingly(): Invalid null output data pointer")) {
        return 0;
    }
    if (output_length < 1 || output_length > checksum_stream_max) {
        fwk_errorf(ctx,
                   "remap_bytes_confusingly(): requested output data length %lu is invalid\n  "
                   "Valid range is [%lu, %lu]",
                   static_cast<unsigned long>(output_length), 1UL,
                   static_cast<unsigned long>(checksum_stream_max));
        return 0;
    }
    // The stream of a master password is as secret as the password.
    secure_bytes cs(checksum_stream_max);
    secure_vector<u32> sums(checksum_stream_max);
    u32 offset = 0;
    if (get_array_checksums(ctx, input, input_length, temp, cs.data(), checksum_stream_max,
                            &offset) == 0) {
        fwk_error(ctx, "remap_bytes_confusingly(): Failed getting input string checksums");
        return 0;
    }
    for (u32 k = 0; k < checksum_stream_max; ++k) {
        // The sum wraps at 32 bits before the remainder is taken.
        const u32 position = offset + k;
        // Example: output_length 16 and offset 5 send cs[0] to bucket 5 and cs[11] to bucket 0,
        // and every 16th value after each to the same bucket.
        sums[position % output_length] += cs[k];
    }
    for (u32 j = 0; j < output_length; ++j) {
        // With a 36-character alphabet, a bucket sum of 100 picks alphabet[28].
        output[j] = alphabet[sums[j] % alphabet_length];
    }
    output[output_length] = '\0';
    secure_wipe(&offset, sizeof offset);
    return 1;
}
