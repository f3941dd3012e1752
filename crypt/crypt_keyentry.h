// Console key entry and the password rules. Every secret and every keyfile
// entry the suite asks for is read here, one line at a time: from the console
// with a prompt in interactive mode, else from the framework's input stream.
#pragma once

#include "fwk/fwk_args.h"
#include "fwk/fwk_context.h"

// Input and output formats of get_key_input.
inline constexpr u32 key_format_bytes = 1;
inline constexpr u32 key_format_wide = 2;

// Minimum length of a password, in characters.
inline constexpr u32 min_password_length = 8;

// Line readers. `size` is the buffer size in characters, the terminating zero
// included: at most size - 1 characters are read. Reading stops at a line feed
// or carriage return (not kept), at end of input (*got_eof = 1) or when the
// buffer is full (the rest of the line stays for the next read).
// The stream readers read the framework input stream without a prompt.
u8 get_key_entry_stdin(global_context* ctx, char* buffer, u32 size, u8* got_eof);
u8 get_key_entry_stdin_wide(global_context* ctx, u16* buffer, u32 size, u8* got_eof);
// The prompt readers prompt and read the console when the input stream is the
// standard input (hidden entry shows one "*" per key), else read the stream.
u8 get_key_entry_prompt(global_context* ctx, char* buffer, u32 size, u8* got_eof,
                        const char* prompt, u8 echo);
u8 get_key_entry_prompt_wide(global_context* ctx, u16* buffer, u32 size, u8* got_eof,
                             const char* prompt, u8 echo);

// Reads one entry of at most `max` bytes or characters. Byte input gives bytes
// (`wide` null, `bytes` holds max + 1); wide input gives UTF-16 code units in
// `wide` (max + 1 units), returned as they are (`bytes` null) or turned into
// bytes (`bytes` holds 2 * max + 1): one byte per character when every high byte
// is zero, the high bytes when every low byte is zero, else both, high first.
// A line longer than `max` is read to its end and refused.
struct key_input_extra {
    // In: an empty line is taken as it is (length 0), not checked against the
    // password rules: for the caller it ends the entry.
    bool empty_unchecked = false;
    // Out: the entry failed because its line was longer than `max`.
    bool too_long = false;
};
u8 get_key_input(global_context* ctx, u32 in_format, u32 out_format, u8* bytes, u16* wide, u32 max,
                 u32* len, u8* got_eof, const char* prompt, u8 echo, u8 validate, u8* pw_failed,
                 u8 expand, u8* scratch1, u8* scratch2, u8* scratch3,
                 key_input_extra* extra = nullptr);

// Asks for a wide entry twice (as bytes: `first` receives the first, `out` the
// second) and accepts only two equal entries. An empty entry or one ended by
// end of input sets *aborted to 1 and returns 1 (*got_eof tells which). An
// empty entry is the user's way to give up: it is not checked against the
// password rules.
u8 get_verified_input(global_context* ctx, u16* wide, u32 max, u8* out, u32* len, u8* first,
                      u8* got_eof, u8* aborted, const char* prompt1, const char* prompt2, u8 echo,
                      u8 validate, u8 expand, u8* scratch1, u8* scratch2, u8* scratch3);

// The same double entry for a byte entry (read as keyfile entries are, kept
// as the bytes typed; `out` and `first` hold max + 1 bytes), without the
// password rules.
u8 get_verified_bytes_input(global_context* ctx, u32 max, u8* out, u32* len, u8* first, u8* got_eof,
                            u8* aborted, const char* prompt1, const char* prompt2, u8 echo,
                            u8 expand, u8* scratch1, u8* scratch2, u8* scratch3);

// 1 when the zero-terminated UTF-16 text meets the password rules.
u8 validate_wide_password(global_context* ctx, const u16* password);

// Whether missing character classes fail a password (1) or only give a notice (0).
u8 get_pw_chr_complex_flag(global_context* ctx, u8* out);
u8 set_pw_chr_complex_flag(global_context* ctx, u8 value);
// Option callback of MandatoryPwCharComplexity.
u8 set_pw_chr_complex_flag_A(global_context* ctx, arg_proc_context* args, u32 index);
