/*
 * Writes and checks passphrase files. Such a file holds a header followed by two MIME-text blocks:
 * one random base block encrypted once under the passphrase and once under a transformed copy of
 * it. Validation decrypts block A with the passphrase and block B with the transformed copy, then
 * compares the results with CRYPTO_memcmp. Only the right passphrase makes both decrypt to the
 * same base. generate_auth_file asks for the passphrase once, writes through a replacing writer,
 * reads the new content back and commits only if it checks out. validate_auth_file opens the file
 * before prompting and afterwards confirms that the file did not change while it was read. The
 * ki_auth_work members run the same block routines with their own fixed-size arrays and
 * transform_password_02.
 */
#include "crypt/crypt_authfile.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_cipher.h"
#include "crypt/crypt_keyentry.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_time.h"
#include "fwk/fwk_validate.h"

#include <cinttypes>
#include <cstring>
#include <openssl/crypto.h>
#include <string>

namespace {

// The header comment of every file generate_auth_file writes.
constexpr const char* auth_file_description =
    "Data file used to confirm authorization / authentication passphrase";
// Shown each time enter_passphrase asks.
constexpr const char* passphrase_prompt = "Enter Authorization / Authentication Passphrase: ";

bool transform_given(global_context* ctx, const char* routine, password_transform_fn fn) {
    if (fn == nullptr) {
        fwk_errorf(ctx, "%s(): Password transformation function pointer may not be null", routine);
        return false;
    }
    return true;
}

// Only a lower bound is checked; a block of exactly auth_block_min_length bytes passes.
bool block_length_ok(global_context* ctx, const char* routine, u32 block_length) {
    if (block_length < auth_block_min_length) {
        fwk_errorf(
            ctx, "%s(): Data block must be at least %" PRIu32 " bytes long (input was %" PRIu32 ")",
            routine, auth_block_min_length, block_length);
        return false;
    }
    return true;
}

// Only a lower bound is checked; the upper limit comes from the callers' arrays.
bool password_length_ok(global_context* ctx, const char* routine, u32 length) {
    if (length < auth_password_min_length) {
        fwk_errorf(ctx,
                   "%s(): Input password must be at least %" PRIu32
                   " bytes long (input was %" PRIu32 ")",
                   routine, auth_password_min_length, length);
        return false;
    }
    return true;
}

// `what` names the generator in the message ("Pseudo-random generator",
// "Really-random generator" or "Generator").
bool id_ok(global_context* ctx, const char* routine, const char* what, u32 id) {
    // max_generator_id itself passes; one above it is rejected.
    if (id > max_generator_id) {
        fwk_errorf(ctx, "%s(): %s ID too high. Max is %d (input is %" PRIu32 ")", routine, what,
                   static_cast<int>(max_generator_id), id);
        return false;
    }
    return true;
}

// "<routine>(): <what> may not be null" unless p is given.
bool given(global_context* ctx, const char* routine, const void* p, const char* what) {
    if (p == nullptr) {
        fwk_errorf(ctx, "%s(): %s may not be null", routine, what);
        return false;
    }
    return true;
}

// A name: given and not the empty string. `what` names it in the messages
// ("Auth file name", "Auth file directory", ...).
bool text_given(global_context* ctx, const char* routine, const char* s, const char* what) {
    // A null pointer and an empty string are reported with different messages.
    if (s == nullptr) {
        fwk_errorf(ctx, "%s(): %s pointer may not be null", routine, what);
        return false;
    }
    if (*s == '\0') {
        fwk_errorf(ctx, "%s(): %s may not be a null string", routine, what);
        return false;
    }
    return true;
}

// The work arrays every auth block cipher needs besides its data blocks.
bool work_arrays_given(global_context* ctx, const char* routine, const u8* pad, const u8* scratch,
                       const void* plain_text_key_data) {
    // && stops at the first missing array, so each call prints at most one message; the composite
    // checks below behave the same way.
    return given(ctx, routine, pad, "Data block pad pointer") &&
           given(ctx, routine, scratch, "scratch array pointer") &&
           given(ctx, routine, plain_text_key_data, "Random numbers array pointer");
}

// The block length and the arrays of a routine that writes one block pair
// from a single base.
bool write_arrays_ok(global_context* ctx, const char* routine, u32 block_length, const u8* base,
                     const u8* encrypted, const u8* pad, const u8* scratch,
                     const void* plain_text_key_data) {
    return block_length_ok(ctx, routine, block_length) &&
           given(ctx, routine, base, "Base data block pointer") &&
           given(ctx, routine, encrypted, "Encrypted data block pointer") &&
           work_arrays_given(ctx, routine, pad, scratch, plain_text_key_data);
}

// The block length and the arrays of a routine that decrypts blocks A and B
// to compare them.
bool validate_arrays_ok(global_context* ctx, const char* routine, u32 block_length,
                        const u8* base_a, const u8* base_b, const u8* encrypted_a,
                        const u8* encrypted_b, const u8* pad, const u8* scratch,
                        const void* plain_text_key_data) {
    return block_length_ok(ctx, routine, block_length) &&
           given(ctx, routine, base_a, "Base data block A pointer") &&
           given(ctx, routine, base_b, "Base data block B pointer") &&
           given(ctx, routine, encrypted_a, "Encrypted data block A pointer") &&
           given(ctx, routine, encrypted_b, "Encrypted data block B pointer") &&
           work_arrays_given(ctx, routine, pad, scratch, plain_text_key_data);
}

// The password of one auth block and the arrays its transformation works in.
bool password_ok(global_context* ctx, const char* routine, const char* password, u32 length,
                 const char* altered, const char* temp) {
    return given(ctx, routine, password, "Input password array") &&
           password_length_ok(ctx, routine, length) &&
           given(ctx, routine, altered, "Array to hold altered password") &&
           given(ctx, routine, temp, "Temp array for encryption");
}

// The generators of a routine that makes a new base block: the cipher's and
// the one the base is drawn from.
bool generators_ok(global_context* ctx, const char* routine, u32 prng_id, u32 rrng_id) {
    return id_ok(ctx, routine, "Pseudo-random generator", prng_id) &&
           id_ok(ctx, routine, "Really-random generator", rrng_id);
}

// The transformation, generator and verdict flag of a validating routine.
bool validation_ok(global_context* ctx, const char* routine, password_transform_fn transform,
                   u32 generator, const u8* ok) {
    return transform_given(ctx, routine, transform) &&
           id_ok(ctx, routine, "Generator", generator) &&
           given(ctx, routine, ok, "Auth verification flag pointer");
}

// The passphrase file's path, or false (reported) when directory and name do
// not fit the suite's path limit.
bool auth_file_path(global_context* ctx, const char* routine, const char* directory,
                    const char* file_name, std::string& path) {
    // The joined path is measured whole: a length equal to max_path_length passes, and one more
    // character fails.
    path = path_join(directory, file_name);
    if (path.size() > max_path_length) {
        fwk_errorf(ctx,
                   "%s(): Auth file path is too long (%zu characters).  Max is %zu.\n"
                   "  Directory and file name must together fit in the path limit",
                   routine, path.size(), max_path_length);
        return false;
    }
    return true;
}

// Seeds the generator from `key` and runs the block cipher of auth blocks over
// one block: a mixed-byte pad with a re-keyed bit-level scramble.
bool crypt_block(global_context* ctx, u32 flags, u32 generator, const u8* key, u32 key_length,
                 u8* key_temp, const u8* in, u32 block_length, u8* pad, u8* scratch,
                 void* plain_text_key_data, u8* out, const char* seed_failed,
                 const char* crypt_failed) {
    // Filled by the seeding call and not used afterwards.
    secure_array<u8, auth_seed_checksum_length> checksums;
    u32 offset = 0;
    // The generator is reseeded from key at the start of every block, so encrypting and decrypting
    // under the same key begin from the same seeding.
    if (init_rnd_gen_from_string(ctx, generator, key, key_length, key_temp, checksums.data(),
                                 auth_seed_checksum_length, &offset) == 0) {
        fwk_error(ctx, seed_failed);
        return false;
    }
    if (simple_crypt_array(ctx, flags, generator, in, block_length, pad, scratch,
                           plain_text_key_data, 1, 0, out, plaintext_method_bls, 0) == 0) {
        fwk_error(ctx, crypt_failed);
        return false;
    }
    return true;
}

// A byte view of the same characters; nothing is copied.
const u8* bytes_of(const char* s) {
    return reinterpret_cast<const u8*>(s);
}

u8* bytes_of(char* s) {
    return reinterpret_cast<u8*>(s);
}

// The arrays one passphrase entry needs: up to 255 UTF-16 characters, turned
// into up to 510 bytes.
struct passphrase_buffers {
    secure_array<u16, auth_passphrase_max_chars + 1> wide;
    secure_array<u8, auth_passphrase_max_bytes + 1> bytes;
    secure_array<u8, auth_passphrase_max_bytes + 1> first;
    secure_array<char, auth_passphrase_max_bytes + 1> altered;
    secure_array<char, auth_passphrase_max_bytes + 1> temp;
    // Byte count of the entry in bytes. The altered password is given this same length.
    u32 length = 0;
    // The input ended before a passphrase line: nothing was given.
    bool input_ended = false;
};

// Asks the user for the passphrase once, into pw; false when the entry failed.
bool enter_passphrase(global_context* ctx, passphrase_buffers& pw) {
    // get_key_input fills both wide and bytes; the byte form is what the block routines use.
    u8 got_eof = 0;
    u8 pw_failed = 0;
    if (get_key_input(ctx, key_format_wide, key_format_bytes, pw.bytes.data(), pw.wide.data(),
                      auth_passphrase_max_chars, &pw.length, &got_eof, passphrase_prompt, 0, 0,
                      &pw_failed, 0, nullptr, nullptr, nullptr) == 0) {
        return false;
    }
    // Zero length together with EOF means nothing was typed. Zero length without EOF is passed on,
    // and the password length check later rejects it.
    pw.input_ended = pw.length == 0 && got_eof != 0;
    return true;
}

} // namespace

u8 write_auth_block(global_context* ctx, const char* file_name, std::FILE* out, u32 block_length,
                    u8* base, u8 have_base, u8* encrypted, u8* pad, u8* scratch,
                    void* plain_text_key_data, const char* password, u32 password_length,
                    char* altered, char* temp, password_transform_fn transform, u8 write_header,
                    const char* header_comment, u32 prng_id, u32 rrng_id) {
    if (ctx == nullptr) {
        return null_context_error("write_auth_block");
    }
    const char* me = "write_auth_block";
    if (!text_given(ctx, me, file_name, "Output file name") ||
        !given(ctx, me, out, "Output file pointer") ||
        !write_arrays_ok(ctx, me, block_length, base, encrypted, pad, scratch,
                         plain_text_key_data) ||
        !password_ok(ctx, me, password, password_length, altered, temp) ||
        !transform_given(ctx, me, transform)) {
        return 0;
    }
    // The header comment is required only when a header is written.
    if (write_header != 0 && !text_given(ctx, me, header_comment, "File header comment")) {
        return 0;
    }
    if (!generators_ok(ctx, me, prng_id, rrng_id)) {
        return 0;
    }

    // With have_base 0 the really-random generator fills base, overwriting whatever the caller put
    // there; otherwise base is used as given.
    if (have_base == 0) {
        if (initialize_really_random_generator(ctx, rrng_id) == 0) {
            fwk_error(ctx, "write_auth_block(): failed trying to initialize really-random number "
                           "generator");
            return 0;
        }
        if (get_random_bytes(ctx, rrng_id, base, block_length, 0) == 0) {
            fwk_error(ctx, "write_auth_block(): failed trying to get base data block");
            return 0;
        }
    }
    // altered receives password_length bytes, the same length as the password itself.
    if (transform(ctx, password, static_cast<s32>(password_length), altered) == 0) {
        fwk_errorf(ctx, "%s(): Password transformation failed", me);
        return 0;
    }
    // Nothing reaches out until the base and the altered password exist, so failures up to this
    // point leave the stream untouched.
    if (write_header != 0) {
        std::string stamp;
        if (get_time_string(ctx, &stamp, 1) == 0 ||
            write_data_file_header(ctx, file_name, out, header_comment, stamp.c_str()) == 0) {
            fwk_error(ctx, "write_auth_block(): error writing header info to data file");
            return 0;
        }
    }

    // Both blocks come from the one base, one after the other, through the
    // caller's single output array.
    if (!crypt_block(ctx, crypt_flag_encrypt, prng_id, bytes_of(password), password_length,
                     bytes_of(temp), base, block_length, pad, scratch, plain_text_key_data,
                     encrypted,
                     "write_auth_block(): Failed trying to initialize the CSPRNG from the "
                     "original password",
                     "write_auth_block(): Failed trying to encrypt data block with the original "
                     "password")) {
        return 0;
    }
    // Written before the second encryption, which overwrites encrypted.
    if (binary_to_text_file(ctx, out, text_format_mime, encrypted, block_length) == 0) {
        fwk_error(ctx, "write_auth_block(): error writing encrypted data array to output file "
                       "[normal pw]");
        return 0;
    }
    // The altered password is used with the original's length, because both transforms produce
    // exactly that many bytes.
    if (!crypt_block(ctx, crypt_flag_encrypt, prng_id, bytes_of(altered), password_length,
                     bytes_of(temp), base, block_length, pad, scratch, plain_text_key_data,
                     encrypted,
                     "write_auth_block(): Failed trying to initialize the CSPRNG from the "
                     "modified password",
                     "write_auth_block(): Failed trying to encrypt data block with the modified "
                     "password")) {
        return 0;
    }
    if (binary_to_text_file(ctx, out, text_format_mime, encrypted, block_length) == 0) {
        fwk_error(ctx, "write_auth_block(): error writing encrypted data array to output file "
                       "[modified pw]");
        return 0;
    }
    return 1;
}

// Returns 0 only when ctx or an argument is rejected. After that every failure returns 1 with *ok
// left 0, so the return value says only that the call ran, and *ok carries the verdict.
u8 validate_auth_block(global_context* ctx, const char* file_name, std::FILE* in, u32 block_length,
                       u8* base_a, u8* base_b, u8* encrypted_a, u8* encrypted_b, u8* pad,
                       u8* scratch, void* plain_text_key_data, const char* password,
                       u32 password_length, char* altered, char* temp,
                       password_transform_fn transform, u8 read_header, u32 generator, u8* ok) {
    if (ctx == nullptr) {
        return null_context_error("validate_auth_block");
    }
    const char* me = "validate_auth_block";
    if (!text_given(ctx, me, file_name, "Input file name") ||
        !given(ctx, me, in, "Input file pointer") ||
        !validate_arrays_ok(ctx, me, block_length, base_a, base_b, encrypted_a, encrypted_b, pad,
                            scratch, plain_text_key_data) ||
        !password_ok(ctx, me, password, password_length, altered, temp) ||
        !validation_ok(ctx, me, transform, generator, ok)) {
        return 0;
    }
    *ok = 0;

    // The header is read only after the transform succeeds, so a transform failure leaves the
    // stream position untouched.
    if (transform(ctx, password, static_cast<s32>(password_length), altered) == 0) {
        fwk_errorf(ctx, "%s(): Password transformation failed", me);
        return 1;
    }
    if (read_header != 0) {
        // The header is read past, not examined.
        char stamp[header_timestamp_size] = {};
        if (read_data_file_header(ctx, in, stamp, sizeof stamp, 0) == 0) {
            fwk_error(ctx, "validate_auth_block(): error reading auth file header");
            return 1;
        }
    }
    u32 length_a = 0;
    u32 length_b = 0;
    if (text_file_to_binary(ctx, in, text_format_mime, encrypted_a, &length_a, block_length) == 0) {
        fwk_error(ctx, "validate_auth_block(): Failed trying to get data block A from input file");
        return 1;
    }
    if (text_file_to_binary(ctx, in, text_format_mime, encrypted_b, &length_b, block_length) == 0) {
        fwk_error(ctx, "validate_auth_block(): Failed trying to get data block B from input file");
        return 1;
    }
    // Sizes are checked before any decryption, so a truncated or padded file never reaches the
    // cipher.
    if (length_a != length_b) {
        fwk_errorf(ctx,
                   "validate_auth_block(): Data blocks have different sizes: A= %" PRIu32
                   ", B= %" PRIu32,
                   length_a, length_b);
        return 1;
    }
    if (length_a != block_length) {
        fwk_errorf(ctx,
                   "validate_auth_block(): Data blocks have the wrong size (actual: %" PRIu32
                   "; expected: %" PRIu32 ")",
                   length_a, block_length);
        return 1;
    }
    // With the right passphrase, A decrypts with the original and B with the altered password, and
    // both give the same base.
    if (!crypt_block(ctx, crypt_flag_decrypt, generator, bytes_of(password), password_length,
                     bytes_of(temp), encrypted_a, block_length, pad, scratch, plain_text_key_data,
                     base_a,
                     "validate_auth_block(): Failed trying to initialize the CSPRNG from the "
                     "original password",
                     "validate_auth_block(): Failed trying to decrypt data block A with the "
                     "original password")) {
        return 1;
    }
    if (!crypt_block(ctx, crypt_flag_decrypt, generator, bytes_of(altered), password_length,
                     bytes_of(temp), encrypted_b, block_length, pad, scratch, plain_text_key_data,
                     base_b,
                     "validate_auth_block(): Failed trying to initialize the CSPRNG from the "
                     "modified password",
                     "validate_auth_block(): Failed trying to decrypt data block B with the "
                     "modified password")) {
        return 1;
    }
    *ok = CRYPTO_memcmp(base_a, base_b, block_length) == 0 ? 1 : 0;
    return 1;
}

// Returns 1 only after the new file is committed in place. Every failure returns 0 and leaves any
// existing file unchanged.
u8 generate_auth_file(global_context* ctx, const char* file_name, const char* directory,
                      u32 block_length, u8* base, u8* encrypted, u8* pad, u8* scratch,
                      void* plain_text_key_data, password_transform_fn transform, u32 prng_id,
                      u32 rrng_id, const char* write_to) {
    if (ctx == nullptr) {
        return null_context_error("generate_auth_file");
    }
    const char* me = "generate_auth_file";
    if (!text_given(ctx, me, file_name, "Auth file name") ||
        !text_given(ctx, me, directory, "Auth file directory") ||
        !write_arrays_ok(ctx, me, block_length, base, encrypted, pad, scratch,
                         plain_text_key_data) ||
        !transform_given(ctx, me, transform) || !generators_ok(ctx, me, prng_id, rrng_id)) {
        return 0;
    }

    std::string path;
    if (!auth_file_path(ctx, me, directory, file_name, path)) {
        return 0;
    }
    // The directory and path checks run on the joined path, even when write_to sends the data
    // elsewhere.
    if (validate_directory(ctx, directory) == 0) {
        fwk_error(ctx, "generate_auth_file(): Auth file directory failed validation");
        return 0;
    }
    if (validate_output_file(ctx, path.c_str()) == 0) {
        fwk_error(ctx, "generate_auth_file(): failed trying to validate Auth file");
        return 0;
    }

    // Asked once: tamro_auth validates the new file with a second entry before it
    // takes the place of an existing one, which catches a typing mistake.
    passphrase_buffers pw;
    if (!enter_passphrase(ctx, pw)) {
        fwk_error(ctx, "generate_auth_file(): Failed trying to get password from user");
        return 0;
    }
    if (pw.input_ended) {
        fwk_error(ctx, "generate_auth_file(): No passphrase was given (the input ended before a "
                       "passphrase line)");
        return 0;
    }

    // The new file is written beside the old one and renamed over it only when
    // it is complete and the passphrase opens it. An interrupted run takes the
    // unfinished file with it (the writer guards it).
    const std::string destination = write_to != nullptr ? std::string(write_to) : path;
    replacing_writer writer;
    if (int err = writer.open(destination.c_str()); err != 0) {
        fwk_error(ctx, "generate_auth_file(): error opening auth file for write");
        fwk_print_system_error(ctx, err);
        return 0;
    }
    const char* passphrase = reinterpret_cast<const char*>(pw.bytes.data());
    // have_base 0 draws a fresh base for every file, and the header carries auth_file_description.
    if (write_auth_block(ctx, file_name, writer.stream(), block_length, base, 0, encrypted, pad,
                         scratch, plain_text_key_data, passphrase, pw.length, pw.altered.data(),
                         pw.temp.data(), transform, 1, auth_file_description, prng_id,
                         rrng_id) == 0) {
        fwk_error(ctx, "generate_auth_file(): error writing content to auth file");
        return 0;
    }

    // Read the new content back. Decrypting block B consumes the generator
    // exactly as encrypting it did, so the generator ends as the writer left it.
    secure_bytes check_a(block_length);
    secure_bytes check_b(block_length);
    secure_bytes encrypted_b(block_length);
    u8 opens = 0;
    // The stream is flushed and rewound so the check reads exactly what was written, and encrypted
    // is reused as block A's buffer. check_a is also compared with base, so content whose two
    // blocks agree but differ from the base still fails.
    if (std::fflush(writer.stream()) != 0 || seek_stream(writer.stream(), 0) != 0 ||
        validate_auth_block(ctx, file_name, writer.stream(), block_length, check_a.data(),
                            check_b.data(), encrypted, encrypted_b.data(), pad, scratch,
                            plain_text_key_data, passphrase, pw.length, pw.altered.data(),
                            pw.temp.data(), transform, 1, prng_id, &opens) == 0 ||
        opens == 0 || CRYPTO_memcmp(check_a.data(), base, block_length) != 0) {
        fwk_error(ctx, "generate_auth_file(): New auth file content failed validation; the "
                       "existing file was left unchanged");
        return 0;
    }
    // commit is reached only after the content has passed the check.
    if (int err = writer.commit(); err != 0) {
        fwk_error(ctx, "generate_auth_file(): error closing output file");
        fwk_print_system_error(ctx, err);
        fwk_printf(ctx, "\nOutput file name is:\n\n%s\n\n", shown_text(path).c_str());
        return 0;
    }
    fwk_printf(ctx, "\n\nSuccessfully generated authorization / authentication file \"%s\".\n\n",
               shown_text(file_name).c_str());
    return 1;
}

// Returns 0 only for bad arguments. Otherwise it returns 1, and *ok becomes 1 only at the very
// end, after the blocks matched and the file was closed unchanged.
u8 validate_auth_file(global_context* ctx, const char* file_name, const char* directory,
                      u32 block_length, u8* base_a, u8* base_b, u8* encrypted_a, u8* encrypted_b,
                      u8* pad, u8* scratch, void* plain_text_key_data,
                      password_transform_fn transform, u32 generator, u8* ok,
                      const char* read_from) {
    if (ctx == nullptr) {
        return null_context_error("validate_auth_file");
    }
    const char* me = "validate_auth_file";
    if (!text_given(ctx, me, file_name, "Auth file name") ||
        !text_given(ctx, me, directory, "Auth file directory") ||
        !validate_arrays_ok(ctx, me, block_length, base_a, base_b, encrypted_a, encrypted_b, pad,
                            scratch, plain_text_key_data) ||
        !validation_ok(ctx, me, transform, generator, ok)) {
        return 0;
    }
    *ok = 0;

    std::string path;
    if (!auth_file_path(ctx, me, directory, file_name, path)) {
        // A path that is too long returns 1 with *ok still 0, as every later failure does.
        return 1;
    }
    // read_from replaces the path that is read only after the name and directory checks have
    // passed.
    if (read_from != nullptr) {
        path = read_from;
    }
    if (validate_input_file(ctx, path.c_str()) == 0) {
        fwk_error(ctx, "validate_auth_file(): failed trying to validate auth file");
        return 1;
    }
    // Opened before the passphrase is asked for and read through this one
    // stream: a file put in its place meanwhile (by rename) is not the one
    // read, and one changed in place fails the check below.
    unique_file in;
    file_status before;
    if (int err = open_read_stream(path.c_str(), in);
        err != 0 || (err = stream_status(in.get(), before)) != 0) {
        fwk_error(ctx, "validate_auth_file(): error opening auth file for read");
        fwk_print_system_error(ctx, err);
        return 1;
    }
    passphrase_buffers pw;
    if (!enter_passphrase(ctx, pw)) {
        fwk_error(ctx, "validate_auth_file(): Failed trying to get password from user");
        return 1;
    }
    if (pw.input_ended) {
        fwk_error(ctx, "validate_auth_file(): No passphrase was given (the input ended before a "
                       "passphrase line)");
        return 1;
    }
    u8 verdict = 0;
    // read is 0 only when validate_auth_block rejected its arguments; its other failures leave
    // verdict 0.
    const u8 read = validate_auth_block(
        ctx, file_name, in.get(), block_length, base_a, base_b, encrypted_a, encrypted_b, pad,
        scratch, plain_text_key_data, reinterpret_cast<const char*>(pw.bytes.data()), pw.length,
        pw.altered.data(), pw.temp.data(), transform, 1, generator, &verdict);
    // Also after a failed read: a file cut short while it was read says so.
    u64 bytes_read = 0;
    // Reads the rest of the stream, counting the bytes, so the unchanged check can compare the
    // full length read against the size at open.
    const int read_err = read_to_end(in.get(), &bytes_read);
    const bool unchanged = read_err == 0 && check_file_unchanged(ctx, me, path.c_str(), in.get(),
                                                                 before, bytes_read) != 0;
    // Failures are reported in this order: rejected arguments, then a read error, then a changed
    // file, then a close error, then the verdict.
    if (read == 0) {
        fwk_error(ctx, "validate_auth_file(): error validating auth file");
        if (close_stream(in) != 0) {
            fwk_error(ctx, "validate_auth_file(): error closing input file [exit-success err]");
            fwk_printf(ctx, "\nInput file name is:\n\n%s\n\n", shown_text(path).c_str());
        }
        return 1;
    }
    if (read_err != 0) {
        fwk_errorf(ctx, "validate_auth_file(): Error calling fread() for file \"%s\"",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, read_err);
        return 1;
    }
    if (!unchanged) {
        return 1;
    }
    if (int err = close_stream(in); err != 0) {
        fwk_error(ctx, "validate_auth_file(): error closing input file");
        fwk_print_system_error(ctx, err);
        fwk_printf(ctx, "\nInput file name is:\n\n%s\n\n", shown_text(path).c_str());
        return 1;
    }
    // The verdict is looked at only after the file proved unchanged and closed cleanly.
    if (verdict == 0) {
        fwk_errorf(ctx,
                   "validate_auth_file(): Decrypted data blocks do not match.\n"
                   "  Authorization / Authentication file \"%s\" failed validation.",
                   shown_text(file_name).c_str());
        return 1;
    }
    fwk_printf(ctx, "\n\nAuthorization / Authentication file \"%s\" validated successfully!\n\n",
               shown_text(file_name).c_str());
    *ok = 1;
    return 1;
}

// Fills output[0..n) from the checksum stream, starting at the offset that get_array_checksums
// returns.
u8 transform_password_02(global_context* ctx, const char* password, s32 length, char* output) {
    if (ctx == nullptr) {
        return null_context_error("transform_password_02");
    }
    if (!not_null(ctx, password,
                  "transform_password_02(): Original password pointer may not be null") ||
        !not_null(ctx, output, "transform_password_02(): New password pointer may not be null")) {
        return 0;
    }
    if (length < 0) {
        fwk_errorf(ctx,
                   "transform_password_02(): Password length may not be negative (%" PRId32 ")",
                   length);
        return 0;
    }
    // A length of 0 passes: the checksums are still computed, and the loop writes nothing.
    const u32 n = static_cast<u32>(length);
    secure_array<u8, checksum_stream_max> stream;
    u32 offset = 0;
    // The output array serves as the stream's scratch before it gets the result.
    if (get_array_checksums(ctx, bytes_of(password), n, bytes_of(output), stream.data(),
                            checksum_stream_max, &offset) == 0) {
        fwk_error(ctx, "transform_password_02(): failed trying to get array checksums");
        return 0;
    }
    for (u32 k = 0; k < n; ++k) {
        // The index wraps: with offset = checksum_stream_max - 1, k = 0 takes the last entry and k
        // = 1 takes entry 0.
        output[k] = static_cast<char>(stream[(offset + k) % checksum_stream_max]);
    }
    return 1;
}

// Writes the complemented bytes of password in reverse order, so output has the same length as the
// input.
u8 transform_password_01(global_context* ctx, const char* password, s32 length, char* output) {
    if (ctx == nullptr) {
        return null_context_error("transform_password_01");
    }
    if (!not_null(ctx, password,
                  "transform_password_01(): Original password pointer may not be null") ||
        !not_null(ctx, output, "transform_password_01(): New password pointer may not be null")) {
        return 0;
    }
    if (length < 0) {
        fwk_errorf(ctx,
                   "transform_password_01(): Password length may not be negative (%" PRId32 ")",
                   length);
        return 0;
    }
    const u32 n = static_cast<u32>(length);
    for (u32 i = 0; i < n; ++i) {
        // For "ab" (0x61 0x62), output[1] becomes 0x9E and output[0] becomes 0x9D.
        output[n - 1 - i] = static_cast<char>(~static_cast<u8>(password[i]));
    }
    return 1;
}

u8 ki_auth_work::write(global_context* ctx, const char* file_name, std::FILE* out, u8* base,
                       u8 have_base, const u8* password, u32 length, const char* comment, u32 prng,
                       u32 rrng) {
    // Uses the fixed ki_auth_block_length and transform_password_02, always writes a header, and
    // sends both blocks through encrypted_a.
    return write_auth_block(ctx, file_name, out, ki_auth_block_length, base, have_base,
                            encrypted_a.data(), pad.data(), scratch.data(), key_words.data(),
                            reinterpret_cast<const char*>(password), length, altered.data(),
                            temp.data(), transform_password_02, 1, comment, prng, rrng);
}

u8 ki_auth_work::validate(global_context* ctx, const char* file_name, std::FILE* in,
                          const u8* password, u32 length, u32 generator, u8* ok) {
    // Reads past the header, with the same block length and transform as write, so only files
    // written by write pass.
    return validate_auth_block(ctx, file_name, in, ki_auth_block_length, base_a.data(),
                               base_b.data(), encrypted_a.data(), encrypted_b.data(), pad.data(),
                               scratch.data(), key_words.data(),
                               reinterpret_cast<const char*>(password), length, altered.data(),
                               temp.data(), transform_password_02, 1, generator, ok);
}
