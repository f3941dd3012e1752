// The parameter word of a run (mode, plain-text re-key frequency, one-time pad
// algorithm, plain-text algorithm), its display, setters, getters and option
// callbacks, and the 4-byte header through which it travels with an encrypted file.
#pragma once

#include "crypt/crypt_context.h"
#include "fwk/fwk_args.h"

#include <cstdio>

// Field masks of the word.
inline constexpr u32 ab_format_mask = 0xF0000000;
inline constexpr u32 ab_mode_mask = 0x0C000000;
inline constexpr u32 ab_rekey_mask = 0x03000000;
inline constexpr u32 ab_pad_mask = 0x00FF0000;
inline constexpr u32 ab_plain_mask = 0x0000FF00;

// Field values, each in place within the word.
inline constexpr u32 ab_mode_simple = 0;
inline constexpr u32 ab_mode_normal = 0x04000000;
inline constexpr u32 ab_rekey_outer = 0;
inline constexpr u32 ab_rekey_middle = 0x01000000;
inline constexpr u32 ab_rekey_inner = 0x02000000;
inline constexpr u32 ab_pad_none = 0;
inline constexpr u32 ab_pad_simple_direct = 0x00010000;
inline constexpr u32 ab_pad_simple_scrambled = 0x00020000;
inline constexpr u32 ab_pad_uniform = 0x00030000;
inline constexpr u32 ab_pad_keyspace = 0x00040000;
inline constexpr u32 ab_plain_null = 0;
inline constexpr u32 ab_plain_bls = 0x0100;
inline constexpr u32 ab_plain_pvs = 0x0200;
inline constexpr u32 ab_plain_aes128 = 0x0400;

inline constexpr u32 admin_bytes_default = 0x06040100;
inline constexpr u32 admin_header_size = 4;

// XORed into the flags XOR byte before it is stored as the fourth header byte.
// Fixed for every file: changing it changes the header of every file written.
inline constexpr u8 admin_header_xor_mask = 0xA7;

u8 validate_admin_bytes(global_context* ctx, u32 word);
u8 set_admin_bytes_context(global_context* ctx, u32 word);
u8 get_admin_bytes_context(global_context* ctx, u32* out);
u8 show_encryption_parameters(global_context* ctx);

// The header: `path` names the stream or descriptor in messages only. A
// descriptor is read at the file's start, whatever its position.
u8 write_admin_bytes(global_context* ctx, const char* path, std::FILE* out, u8 flags_xor, u32 word);
u8 read_admin_bytes(global_context* ctx, const char* path, std::FILE* in, u32* out);
u8 read_admin_bytes(global_context* ctx, const char* path, int fd, u32* out);
// The header of the file `path` into the run's word: opened for the purpose,
// or read through `fd`, the descriptor the run holds it open by.
u8 get_admin_bytes(global_context* ctx, const char* path);
u8 get_admin_bytes(global_context* ctx, const char* path, int fd);

// Field setters and getters; a field value is the masked bits of the word.
u8 set_mode_flag(global_context* ctx, u32 value);
u8 set_pt_rekey_frequency(global_context* ctx, u32 value);
u8 set_pad_algorithm(global_context* ctx, u32 value);
u8 set_plaintext_algorithm(global_context* ctx, u32 value);
u8 get_mode_flag(global_context* ctx, u32* out);
u8 get_pt_rekey_frequency(global_context* ctx, u32* out);
u8 get_pad_algorithm(global_context* ctx, u32* out);
u8 get_plaintext_algorithm(global_context* ctx, u32* out);

void set_save_ab_flag(global_context* ctx, u8 value);
u8 get_save_ab_flag(global_context* ctx);

// Option callbacks of EncryptionModeFlag, PlainTextReKeyFrequency,
// OneTimePadAlgorithm, PlainTextAlgorithm and SaveAdminBytes.
u8 set_mode_flag_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 set_pt_rekey_frequency_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 set_pad_algorithm_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 set_plaintext_algorithm_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 set_save_ab_flag_A(global_context* ctx, arg_proc_context* args, u32 index);
