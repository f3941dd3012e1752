/*
 * Plain-text ciphers that combine an inner transform (Null, bit-level scramble, PVS or AES128,
 * chosen by method) with an XOR pad. null_crypt_array applies only the transform.
 * simple_crypt_array, uniform_crypt_array and crypt_w_keyspace each build a pad of len bytes from
 * generator id (random bytes, a shuffled uniform pad, or keyspace bytes picked by random numbers)
 * and hand it to pad_frame. pad_frame encrypts by transforming and then XORing with the pad, and
 * decrypts by XORing and then inverting. Decryption restores the input only when the pad drawn is
 * byte for byte the one drawn at encryption.
 */
#include "crypt/crypt_cipher.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_shuffle.h"
#include "fwk/fwk_secure.h"

#include <cinttypes>
#include <cstddef>
#include <cstring>

namespace {

// The texts of one cipher: its name and its transform failure messages (the
// BLS texts differ from cipher to cipher).
struct cipher_texts {
    const char* name;
    const char* scramble_failed;
    const char* unscramble_failed;
    const char* pvs_encrypt_failed;
    const char* pvs_decrypt_failed;
    const char* aes_encrypt_failed;
    const char* aes_decrypt_failed;
};

// One text set per public cipher, passed into the shared helpers so their messages carry the right
// routine name.
constexpr cipher_texts nca_texts{"null_crypt_array",
                                 "null_crypt_array(): failed trying to scramble plain text",
                                 "null_crypt_array(): faile trying to unscramble plain text",
                                 "null_crypt_array(): failed trying to encrypt with PVS",
                                 "null_crypt_array(): failed trying to decrypt with PVS",
                                 "null_crypt_array(): failed trying to encrypt with AES128",
                                 "null_crypt_array(): failed trying to decrypt with AES128"};
constexpr cipher_texts sca_texts{"simple_crypt_array",
                                 "simple_crypt_array(): failed trying to scramble plain text",
                                 "simple_crypt_array(): faile trying to unscramble plain text",
                                 "simple_crypt_array(): failed trying to encrypt with PVS",
                                 "simple_crypt_array(): failed trying to decrypt with PVS",
                                 "simple_crypt_array(): failed trying to encrypt with AES128",
                                 "simple_crypt_array(): failed trying to decrypt with AES128"};
constexpr cipher_texts uca_texts{"uniform_crypt_array",
                                 "uniform_crypt_array(): failed trying to scramble plain text",
                                 "uniform_crypt_array(): failed trying to unscramble plain text",
                                 "uniform_crypt_array(): failed trying to encrypt with PVS",
                                 "uniform_crypt_array(): failed trying to decrypt with PVS",
                                 "uniform_crypt_array(): failed trying to encrypt with AES128",
                                 "uniform_crypt_array(): failed trying to decrypt with AES128"};
constexpr cipher_texts cwk_texts{"crypt_w_keyspace",
                                 "crypt_w_keyspace(): Failed scrambling source bytes array",
                                 "crypt_w_keyspace(): Failed unscrambling dest bytes array",
                                 "crypt_w_keyspace(): failed trying to encrypt with PVS",
                                 "crypt_w_keyspace(): failed trying to decrypt with PVS",
                                 "crypt_w_keyspace(): failed trying to encrypt with AES128",
                                 "crypt_w_keyspace(): failed trying to decrypt with AES128"};

// The method check, and the refusal of a partial AES block: the ciphers hand
// the transform arrays of exactly len bytes, with no room to pad.
bool method_ok(global_context* ctx, const char* routine, u32 method, u32 len) {
    // Methods are an ordered range from plaintext_method_null to plaintext_method_aes128; anything
    // outside it is refused.
    if (method < plaintext_method_null || method > plaintext_method_aes128) {
        fwk_errorf(ctx, "%s(): Invalid plain-text encryption method %" PRIu32, routine, method);
        return false;
    }
    // With AES's 16-byte block, a length of 40 leaves 8 and is refused, while 48 passes. A length
    // of 0 also passes.
    if (method == plaintext_method_aes128 && len % aes_block_size != 0) {
        fwk_errorf(ctx,
                   "%s(): Length must be a multiple of %" PRIu32
                   " bytes with AES128 (input is %" PRIu32 ")",
                   routine, aes_block_size, len);
        return false;
    }
    return true;
}

// The ciphers pass AES whole blocks only (method_ok) with a capacity of exactly
// len, so aes_crypt has nothing to pad and only reads its input.
u8* aes_input(const u8* in) {
    return const_cast<u8*>(in);
}

// aes_crypt receives a capacity equal to len, so any out_len other than len means it padded. dir
// is 'E' or 'D' for the message.
bool aes_length_kept(global_context* ctx, const char* routine, char dir, u32 len, u32 out_len) {
    if (out_len != len) {
        fwk_errorf(ctx, "%s(): Padding occurred with AES128 [%c]. %" PRIu32 " expanded to %" PRIu32,
                   routine, dir, len, out_len);
        return false;
    }
    return true;
}

// Forward transform of an encryption. On return *t points at T(in): the input
// itself for Null, the output array otherwise, or - for BLS with `in_place` -
// the input array scrambled where it lies.
bool forward(global_context* ctx, const cipher_texts& tx, u32 id, u32 flags, const u8* in, u8* out,
             u32 len, void* key, u8 rk, u32 km, u32 method, u8* in_place, const u8** t) {
    switch (method) {
    case plaintext_method_null:
        *t = in;
        return true;
    case plaintext_method_bls: {
        // For BLS the scrambled copy lives either in the caller's in_place array (crypt_w_keyspace
        // with copy_flag 0) or in out. The copy is skipped when the target is the input itself.
        u8* target = in_place != nullptr ? in_place : out;
        if (target != in) {
            std::memmove(target, in, len);
        }
        if (bit_level_scramble(ctx, id, target, len, static_cast<u32*>(key), rk, km) == 0) {
            fwk_error(ctx, tx.scramble_failed);
            return false;
        }
        *t = target;
        return true;
    }
    // PVS writes its result to out, and the direction comes from flags, so the same call serves
    // both ways.
    case plaintext_method_pvs:
        if (pvs_crypt(ctx, id, flags, in, out, len, static_cast<pvs_key_structure*>(key), rk, km) ==
            0) {
            fwk_error(ctx, tx.pvs_encrypt_failed);
            return false;
        }
        *t = out;
        return true;
    default: {
        u32 out_len = 0;
        // The last argument to aes_crypt is 1 only when key_mod is 0.
        if (aes_crypt(ctx, id, flags, aes_input(in), out, len, len, &out_len,
                      static_cast<aes_key_structure*>(key), rk, km == 0 ? 1 : 0) == 0) {
            fwk_error(ctx, tx.aes_encrypt_failed);
            return false;
        }
        if (!aes_length_kept(ctx, tx.name, 'E', len, out_len)) {
            return false;
        }
        *t = out;
        return true;
    }
    }
}

// Inverse transform of a decryption, in place on `out`. AES reads its input
// from the scratch array so that each ciphertext block is still there to
// chain the next.
bool inverse(global_context* ctx, const cipher_texts& tx, u32 id, u32 flags, u8* out, u32 len,
             void* key, u8 rk, u32 km, u32 method, u8* scratch) {
    switch (method) {
    case plaintext_method_null:
        return true;
    case plaintext_method_bls:
        if (bit_level_unscramble(ctx, id, out, len, static_cast<u32*>(key), rk, km) == 0) {
            fwk_error(ctx, tx.unscramble_failed);
            return false;
        }
        return true;
    // PVS runs with out as both source and destination, undoing the transform where the XOR left
    // the data.
    case plaintext_method_pvs:
        if (pvs_crypt(ctx, id, flags, out, out, len, static_cast<pvs_key_structure*>(key), rk,
                      km) == 0) {
            fwk_error(ctx, tx.pvs_decrypt_failed);
            return false;
        }
        return true;
    default: {
        // scratch must hold at least len bytes here, because all of out is copied into it before
        // the AES call.
        std::memcpy(scratch, out, len);
        u32 out_len = 0;
        if (aes_crypt(ctx, id, flags, scratch, out, len, len, &out_len,
                      static_cast<aes_key_structure*>(key), rk, km == 0 ? 1 : 0) == 0) {
            fwk_error(ctx, tx.aes_decrypt_failed);
            return false;
        }
        return aes_length_kept(ctx, tx.name, 'D', len, out_len);
    }
    }
}

// out[i] = a[i] XOR pad[i]; `a` may be `out` itself.
void xor_pad(u8* out, const u8* a, const u8* pad, u32 len) {
    // Example: len 13 takes one eight-byte step for bytes 0 to 7, then the byte loop handles bytes
    // 8 to 12.
    u32 i = 0;
    // Eight bytes at a time; the arrays need not be aligned.
    for (; i + 8 <= len; i += 8) {
        // Each group of eight is read into locals before out is written, so `a` equal to `out`
        // gives the same result as separate arrays. memcpy sidesteps alignment and aliasing rules
        // for u64 access.
        u64 x = 0;
        u64 y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, pad + i, 8);
        x ^= y;
        std::memcpy(out + i, &x, 8);
    }
    for (; i < len; ++i) {
        out[i] = static_cast<u8>(a[i] ^ pad[i]);
    }
}

// The common frame of the pad ciphers once the pad is made.
bool pad_frame(global_context* ctx, const cipher_texts& tx, u32 id, u32 flags, const u8* in,
               u32 len, const u8* pad, u8* scratch, void* key, u8 rk, u32 km, u8* out, u32 method,
               u8* bls_in_place) {
    // Encrypt: out = T(in) XOR pad. Decrypt: out = in XOR pad, then T is inverted on out. The
    // order must mirror, because the XOR has to be undone before the transform is reversed.
    if ((flags & crypt_flag_encrypt) != 0) {
        const u8* t = nullptr;
        if (!forward(ctx, tx, id, flags, in, out, len, key, rk, km, method, bls_in_place, &t)) {
            return false;
        }
        // t may be in, out or the in-place array, and xor_pad allows its input to be its output.
        xor_pad(out, t, pad, len);
        return true;
    }
    xor_pad(out, in, pad, len);
    return inverse(ctx, tx, id, flags, out, len, key, rk, km, method, scratch);
}

} // namespace

// The transforms alone with no pad. The arguments are checked in the order listed, and the first
// failure is the only one reported.
u8 null_crypt_array(global_context* ctx, u32 flags, u32 id, const u8* in, u32 len, void* key_data,
                    u8 rekey, u32 key_mod, u8* out, u32 method) {
    if (ctx == nullptr) {
        return null_context_error("null_crypt_array");
    }
    const char* me = "null_crypt_array";
    if (!direction_ok(ctx, me, flags) || !generator_id_ok(ctx, me, id) ||
        !not_null(ctx, in, "null_crypt_array(): Invalid null input array pointer") ||
        !not_null(ctx, key_data, "null_crypt_array(): Invalid null plain text key data pointer") ||
        !not_null(ctx, out, "null_crypt_array(): Invalid null output array pointer") ||
        !method_ok(ctx, me, method, len)) {
        return 0;
    }
    const bool encrypt = (flags & crypt_flag_encrypt) != 0;
    // Null and BLS both copy in to out first, so BLS then scrambles or unscrambles out in place
    // and the input is left untouched. A null method returns after the copy.
    if (method == plaintext_method_null || method == plaintext_method_bls) {
        if (out != in) {
            std::memmove(out, in, len);
        }
        if (method == plaintext_method_null) {
            return 1;
        }
        const u8 ok = encrypt ? bit_level_scramble(ctx, id, out, len, static_cast<u32*>(key_data),
                                                   rekey, key_mod)
                              : bit_level_unscramble(ctx, id, out, len, static_cast<u32*>(key_data),
                                                     rekey, key_mod);
        if (ok == 0) {
            fwk_error(ctx, encrypt ? nca_texts.scramble_failed : nca_texts.unscramble_failed);
            return 0;
        }
        return 1;
    }
    if (method == plaintext_method_pvs) {
        if (pvs_crypt(ctx, id, flags, in, out, len, static_cast<pvs_key_structure*>(key_data),
                      rekey, key_mod) == 0) {
            fwk_error(ctx, encrypt ? nca_texts.pvs_encrypt_failed : nca_texts.pvs_decrypt_failed);
            return 0;
        }
        return 1;
    }
    // Only AES128 reaches this point; method_ok has already refused anything past it and any
    // partial block.
    u32 out_len = 0;
    if (aes_crypt(ctx, id, flags, aes_input(in), out, len, len, &out_len,
                  static_cast<aes_key_structure*>(key_data), rekey, key_mod == 0 ? 1 : 0) == 0) {
        fwk_error(ctx, encrypt ? nca_texts.aes_encrypt_failed : nca_texts.aes_decrypt_failed);
        return 0;
    }
    return aes_length_kept(ctx, me, encrypt ? 'E' : 'D', len, out_len) ? 1 : 0;
}

// pad and scratch are the caller's arrays, and both are overwritten. The pad is drawn fresh with
// get_random_bytes on every call, with direct passed through to it.
u8 simple_crypt_array(global_context* ctx, u32 flags, u32 id, const u8* in, u32 len, u8* pad,
                      u8* scratch, void* key_data, u8 rekey, u32 key_mod, u8* out, u32 method,
                      u8 direct) {
    if (ctx == nullptr) {
        return null_context_error("simple_crypt_array");
    }
    const char* me = "simple_crypt_array";
    if (!direction_ok(ctx, me, flags) || !generator_id_ok(ctx, me, id) ||
        !not_null(ctx, in, "simple_crypt_array(): Invalid null input array pointer") ||
        !not_null(ctx, pad, "simple_crypt_array(): Invalid null padding array pointer") ||
        !not_null(ctx, scratch, "simple_crypt_array(): Invalid null scratch array pointer") ||
        !not_null(ctx, key_data,
                  "simple_crypt_array(): Invalid null plain text key data pointer") ||
        !not_null(ctx, out, "simple_crypt_array(): Invalid null output array pointer") ||
        !method_ok(ctx, me, method, len)) {
        return 0;
    }
    // Every call draws len bytes from generator id, so decrypting needs the generator to yield the
    // same bytes it yielded for encryption.
    if (get_random_bytes(ctx, id, pad, len, direct) == 0) {
        fwk_error(ctx, "simple_crypt_array(): Call to get_random_bytes() failed");
        return 0;
    }
    return pad_frame(ctx, sca_texts, id, flags, in, len, pad, scratch, key_data, rekey, key_mod,
                     out, method, nullptr)
               ? 1
               : 0;
}

// scratch serves twice: first as generate_uniform_pad's working array, then as the AES copy array
// on decryption. The pad has already been copied out of it by then, so overwriting it is harmless.
u8 uniform_crypt_array(global_context* ctx, u32 flags, u32 id, const u8* in, u32 len, u8* scratch,
                       u32 scratch_size, u8* pad, void* key_data, u8 rekey, u32 key_mod,
                       u32* pad_rnd, u8* out, u32 method) {
    if (ctx == nullptr) {
        return null_context_error("uniform_crypt_array");
    }
    const char* me = "uniform_crypt_array";
    if (!direction_ok(ctx, me, flags) || !generator_id_ok(ctx, me, id) ||
        !not_null(ctx, in, "uniform_crypt_array(): Invalid null input array pointer")) {
        return 0;
    }
    // An empty input is refused here, and generate_uniform_pad would refuse it anyway.
    if (len == 0) {
        fwk_error(ctx, "uniform_crypt_array(): Input array must contain at least one byte");
        return 0;
    }
    if (!not_null(ctx, scratch, "uniform_crypt_array(): Invalid null scratch array pointer")) {
        return 0;
    }
    // len rounded up to a multiple of 256, e.g. 300 gives 512. It is computed in 64 bits because
    // len near 2^32 would round past u32's range.
    const u64 n = (u64{len} + 255) / 256 * 256;
    if (u64{scratch_size} < n) {
        fwk_errorf(ctx,
                   "uniform_crypt_array(): Scratch array size too small (got %" PRIu32
                   ", need at least %" PRIu64 ")",
                   scratch_size, n);
        return 0;
    }
    if (!not_null(ctx, pad, "uniform_crypt_array(): Invalid null padding array pointer") ||
        !not_null(ctx, key_data,
                  "uniform_crypt_array(): Invalid null plain text key data pointer") ||
        !not_null(ctx, pad_rnd,
                  "uniform_crypt_array(): Invalid null pad-generation random array pointer") ||
        !not_null(ctx, out, "uniform_crypt_array(): Invalid null output array pointer") ||
        !method_ok(ctx, me, method, len)) {
        return 0;
    }
    if (generate_uniform_pad(ctx, id, pad_rnd, pad, len, scratch, scratch_size) == 0) {
        fwk_error(ctx, "uniform_crypt_array(): Call to generate_uniform_pad() failed");
        return 0;
    }
    return pad_frame(ctx, uca_texts, id, flags, in, len, pad, scratch, key_data, rekey, key_mod,
                     out, method, nullptr)
               ? 1
               : 0;
}

// src may be changed: with the BLS method and copy_flag 0, src is scrambled in place on encryption
// before the XOR into dst. The other methods only read it.
u8 crypt_w_keyspace(global_context* ctx, u32 flags, u8* pad, u8* src, u8* dst, u32 len,
                    u8 copy_flag, u32 id, const u8* keyspace, u8* scratch, void* key_data, u8 rekey,
                    u32 key_mod, u32 method) {
    if (ctx == nullptr) {
        return null_context_error("crypt_w_keyspace");
    }
    const char* me = "crypt_w_keyspace";
    if (!direction_ok(ctx, me, flags) ||
        !not_null(ctx, pad, "crypt_w_keyspace(): Invalid null pad array pointer") ||
        !not_null(ctx, src, "crypt_w_keyspace(): Invalid null source array pointer") ||
        !not_null(ctx, dst, "crypt_w_keyspace(): Invalid null destination array pointer")) {
        return 0;
    }
    // The limit is checked before the generator ID and keyspace, so an oversized length is
    // reported first.
    if (len > cipher_chunk_limit) {
        fwk_errorf(ctx, "crypt_w_keyspace(): Data Size limit is %d (input value is %" PRIu32 ")",
                   static_cast<int>(cipher_chunk_limit), len);
        return 0;
    }
    if (!generator_id_ok(ctx, me, id) ||
        !not_null(ctx, keyspace, "crypt_w_keyspace(): Invalid null keyspace array pointer") ||
        !not_null(ctx, scratch, "crypt_w_keyspace(): Invalid null scratch array pointer") ||
        !not_null(ctx, key_data, "crypt_w_keyspace(): Invalid null plain text key data pointer") ||
        !method_ok(ctx, me, method, len)) {
        return 0;
    }
    // A zero length returns success after the checks without drawing a pad, so the generator does
    // not advance.
    if (len == 0) {
        return 1;
    }
    if (generate_rnd_pad_seg(ctx, pad, len, keyspace, id) == 0) {
        fwk_error(ctx, "crypt_w_keyspace(): Failed trying to generate pad segment [fully-random]");
        return 0;
    }
    return pad_frame(ctx, cwk_texts, id, flags, src, len, pad, scratch, key_data, rekey, key_mod,
                     dst, method, copy_flag != 0 ? nullptr : src)
               ? 1
               : 0;
}

// Fills working with n equal counts of every byte value, where n is size rounded up to a multiple
// of 256. It shuffles working with scramble_bytes using pad_rnd and copies the first size bytes to
// pad. Example: size 300 gives n = 512, so each value appears twice before the shuffle.
u8 generate_uniform_pad(global_context* ctx, u32 id, u32* pad_rnd, u8* pad, u32 size, u8* working,
                        u32 working_size) {
    if (ctx == nullptr) {
        return null_context_error("generate_uniform_pad");
    }
    const char* me = "generate_uniform_pad";
    if (!generator_id_ok(ctx, me, id) ||
        !not_null(ctx, pad_rnd,
                  "generate_uniform_pad(): Invalid null random number array pointer") ||
        !not_null(ctx, pad, "generate_uniform_pad(): Invalid null data array pointer")) {
        return 0;
    }
    if (size == 0) {
        fwk_error(ctx, "generate_uniform_pad(): Must request at least one byte");
        return 0;
    }
    if (!not_null(ctx, working, "generate_uniform_pad(): Invalid null working array pointer")) {
        return 0;
    }
    // Rounded in 64 bits like uniform_crypt_array's check, so the two tests agree.
    const u64 n = (u64{size} + 255) / 256 * 256;
    if (u64{working_size} < n) {
        fwk_errorf(ctx,
                   "generate_uniform_pad(): Working array size too small (got %" PRIu32
                   ", need at least %" PRIu64 ")",
                   working_size, n);
        return 0;
    }
    // Every byte value n/256 times, then shuffled: the pad is uniform by construction.
    for (u64 i = 0; i < n; ++i) {
        working[i] = static_cast<u8>(i);
    }
    // The narrowing is lossless, because n is at most working_size, which is itself a u32.
    if (scramble_bytes(ctx, id, working, static_cast<u32>(n), pad_rnd) == 0) {
        fwk_error(ctx, "generate_uniform_pad(): Failed trying to scramble working array");
        return 0;
    }
    std::memcpy(pad, working, size);
    return 1;
}

// Makes len pad bytes, one from each 32-bit random number of generator id. Each byte mixes bits of
// that number with one byte of keyspace.
u8 generate_rnd_pad_seg(global_context* ctx, u8* pad, u32 len, const u8* keyspace, u32 id) {
    if (ctx == nullptr) {
        return null_context_error("generate_rnd_pad_seg");
    }
    if (pad == nullptr) {
        fwk_error(ctx, "generate_rnd_pad_seg(): Invalid null padding array pointer");
        return 0;
    }
    if (len > cipher_chunk_limit) {
        fwk_errorf(ctx,
                   "generate_rnd_pad_seg(): Pad Length must be between 0 and %d (input is %" PRIu32
                   ")",
                   static_cast<int>(cipher_chunk_limit), len);
        return 0;
    }
    if (keyspace == nullptr) {
        fwk_error(ctx, "generate_rnd_pad_seg(): Invalid null keyspace array pointer");
        return 0;
    }
    if (!generator_id_ok(ctx, "generate_rnd_pad_seg", id)) {
        return 0;
    }
    // The whole rounded length is drawn (0 makes one segment), so the generator
    // advances the same way in both directions whatever the tail length.
    constexpr u32 seg = 128;
    // Example: len 300 draws 384 numbers and len 0 draws 128.
    const u32 total = len == 0 ? seg : (len + seg - 1) / seg * seg;
    // The numbers are read where the generator keeps them: nothing to copy
    // or wipe.
    u8* out = pad;
    // Called with each run of numbers, counted n and ending just below top. Numbers are taken from
    // top downward, and out advances across calls so the runs fill pad in order.
    const auto pad_bytes = [&out, keyspace](const u32* top, u32 n) {
        for (u32 k = 0; k < n; ++k) {
            const u32 v = top[-1 - static_cast<std::ptrdiff_t>(k)];
            // Byte: low byte XOR top byte, rotated left within 8 bits by bits 22-20.
            const u32 c = (v ^ (v >> 24)) & 0xFF;
            const u32 s = (v >> 20) & 7;
            // Example: v = 0x12345678 gives c = 0x78 ^ 0x12 = 0x6A and s = 3, so rc = 0x53. With s
            // = 0, c >> 8 is 0 and c is kept unchanged.
            const u32 rc = ((c << s) | (c >> (8 - s))) & 0xFF;
            // KeySpace offset: bits 19-8, rotated left by one within 12 bits when
            // bit 23 is set (no branch on the drawn bits).
            const u32 o = (v >> 8) & 0xFFF;
            const u32 b = (v >> 23) & 1;
            // With b = 0, o >> 12 is 0 and ro = o; in the example v gives o = 0x456 and b = 0. ro
            // is at most 0xFFF, so keyspace must hold 4096 bytes.
            const u32 ro = ((o << b) & 0xFFF) | (o >> (12 - b));
            out[k] = static_cast<u8>(rc ^ keyspace[ro]);
        }
        out += n;
    };
    // draw_random_runs decides how the total is split into runs. Any failure there fails the whole
    // pad.
    if (draw_random_runs(ctx, id, "generate_rnd_pad_seg", total, pad_bytes) == 0) {
        fwk_error(ctx, "generate_rnd_pad_seg(): Failed to get random number");
        return 0;
    }
    return 1;
}
