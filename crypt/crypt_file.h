// The file encryption driver: encrypts or decrypts one file end to end. It
// checks its arguments and files, takes the parameter word (from the settings,
// or from the file's header when decrypting with parameter saving), runs the
// key chain that turns the passphrase, key indirection, the keyfile entries and
// keyfiles and, in Normal mode, the random block into the final KeySpace and
// the main generator's state, and then writes the destination through the
// chunk loops (crypt_file_loops.h).
//
// Encryption and decryption run the same chain in the same order, so that the
// generators and the KeySpace come out identical for the same key material.
// There is no integrity check: a wrong passphrase decrypts to garbage and the
// run succeeds.
#pragma once

#include "crypt/crypt_context.h"

// The fixed bytes the keyfile entry hash arrays A and B are filled with before
// the entry-list hashes, and the flags XOR byte of a Simple-mode run (the
// header's fourth byte before its mask). Changing any of them changes every
// file written with them.
inline constexpr u8 kf_hashes_fill_a = 0x3C;
inline constexpr u8 kf_hashes_fill_b = 0xC3;
inline constexpr u8 simple_mode_flags_xor = 0x00;

// flags: crypt_flag_encrypt or crypt_flag_decrypt. The generator IDs are the
// main, key-indirection primary, key-indirection secondary and really-random
// slots (the main program passes 0, 1, 2, 3). Prompts for the passphrase and
// the keyfile entries (or reads them from the input stream), prints the
// encryption parameters and writes `dst` through a temporary file that
// replaces it only when the run succeeds.
u8 crypt_file(global_context* ctx, u32 flags, const char* src, const char* dst, u32 main_id,
              u32 primary_id, u32 secondary_id, u32 really_random_id);
