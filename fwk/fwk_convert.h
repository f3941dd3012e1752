// Bytes to text and back (base64, called "mime" in the system's names, and hex),
// the console and log dumps of byte arrays, a binary-digit formatter and the
// 16-bit process identifier.
#pragma once

#include "fwk/fwk_context.h"

#include <string>
#include <string_view>

// Size of the base64 text of `n` bytes, NUL included.
inline constexpr u64 mime_text_size(u64 n) {
    return 4 * ((n + 2) / 3) + 1;
}

// Size of the hex text of `n` bytes, NUL included.
inline constexpr u64 hex_text_size(u64 n) {
    return 2 * n + 1;
}

// Room for the longest binary-digit text: 32 digits, 7 blanks and the NUL.
inline constexpr u32 binary_string_size = 40;

// Dump row selections.
inline constexpr u32 subset_first_last = 1;
inline constexpr u32 subset_every_16th = 2;
inline constexpr u32 subset_all = 25;
inline constexpr u32 subset_none = 26;

// Base64 of `size` bytes into `out` (NUL-terminated, no line breaks). `out_cap`
// is the room in `out`; it must be at least mime_text_size(size).
u8 byte_array_to_mime(global_context* ctx, const u8* data, u32 size, char* out, u32 out_cap);

// Decodes base64 text; characters outside the alphabet and "=" are skipped.
// Writes at most `out_cap` bytes and fails, writing nothing more, when the text
// holds more; `*out_len` receives the number of decoded bytes.
u8 mime_to_byte_array(global_context* ctx, u8* out, u32 out_cap, u32* out_len, const char* text);

// Upper-case hex of `size` bytes into `out` (NUL-terminated); `out_cap` must be
// at least hex_text_size(size).
u8 byte_array_to_hex(global_context* ctx, const u8* data, s32 size, char* out, u32 out_cap);

// Decodes an even-length hex text (either case) into at most `out_cap` bytes.
// A character that is no hex digit is named in the message as shown_text shows it.
u8 hex_to_byte_array(global_context* ctx, u8* out, u32 out_cap, u32* out_len, const char* hex);

// Text from a file or a file name as it may be shown on a terminal or written
// into a comment line: every byte of a control character (C0, DEL and C1) or
// of a sequence that is not valid UTF-8 as "\xNN", so that such bytes never
// drive the terminal and the result is valid UTF-8 on one line.
std::string shown_text(std::string_view text);

// Several lines as shown_text shows each of them, the line feeds between them kept.
std::string shown_lines(std::string_view text);

// True when shown_lines would change `text`.
bool needs_showing(std::string_view text);

// Binary digits of the low `bits` bits of `value` (0 means 8, above 32 means 32),
// a blank between groups of four aligned at bit 0. Returns `out`; with a null
// context, a null `out` or too little room the text is empty.
char* value_to_binary_string(global_context* ctx, u32 value, u32 bits, char* out, u32 out_cap);

// The process identifier cut to 16 bits.
u8 get_process_id(global_context* ctx, s16* out);

// Row dumps: 16 bytes (or 8 16-bit values) per row with a character line and a
// hex line; `code` selects the rows (subset_* above).
u8 show_byte_data(global_context* ctx, const char* prefix, const u8* data, s32 len);
u8 show_byte_data_subset(global_context* ctx, const char* prefix, const u8* data, s32 len,
                         u32 code);
u8 show_2byte_data_subset(global_context* ctx, const char* prefix, const u16* values, s32 count,
                          u32 code);

// Hex digits, 32 bytes per line, no line feed at the end.
u8 dump_data_as_hex(global_context* ctx, const u8* data, s32 len);
u8 dump_data_as_lc_hex(global_context* ctx, const u8* data, s32 len);

// Two labelled hex lines per 32 bytes, for comparing two digests.
u8 parallel_hex_dump(global_context* ctx, const char* label_a, const u8* data_a,
                     const char* label_b, const u8* data_b, s32 size, u8 show_size);
