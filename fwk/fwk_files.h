// File and path primitives beyond path validation, the framework's input
// stream, and the two text forms in which binary data is kept in text files:
// the data file header and the text data block.
#pragma once

#include "fwk/fwk_context.h"
#include "fwk/fwk_platform.h"

#include <cstdio>
#include <string>

// Text data formats.
inline constexpr u32 text_format_mime = 1; // base64, 57 bytes per line
inline constexpr u32 text_format_hex = 2;  // upper-case hex, 32 bytes per line

inline constexpr u32 mime_chunk_bytes = 57;
inline constexpr u32 hex_chunk_bytes = 32;
// Longest data or header line a reader accepts (line end removed).
inline constexpr u32 max_data_line_length = 240;
// The time stamp in a data file header: the digits form, 24 characters.
inline constexpr u32 header_timestamp_length = 24;
inline constexpr u32 header_timestamp_size = header_timestamp_length + 1;

// The last component of `path` ('/' separates); without `keep_extension` the
// name is cut at its last ".".
u8 basename(global_context* ctx, const char* path, std::string* out, u8 keep_extension);

// Everything before the last '/' ("/" for a name right under the root), or the
// current directory (whatever the length of its path) when `path` has no '/'.
u8 dirname(global_context* ctx, const char* path, std::string* out);

// Whether a regular file was read whole as it was when it was opened on `f`
// or `fd` (its status then in `before`, `bytes_read` bytes read since): a read
// that ends early, or a size, modification or change time that moved, fails
// with a message naming the file (`path`, the name it was opened by, shown
// escaped) and `who`. A change time that moved alone
// passes once `path` names another file or none: taking a file out of its
// name (a file put in its place by rename, a removal) moves that time, not its
// bytes, so it was read whole as it was. Other kinds of file always pass.
u8 check_file_unchanged(global_context* ctx, const char* who, const char* path, std::FILE* f,
                        const file_status& before, u64 bytes_read);
u8 check_file_unchanged(global_context* ctx, const char* who, const char* path, int fd,
                        const file_status& before, u64 bytes_read);
// The same for a reader that stopped once it had what it needed: the rest of
// `f` is read first (a read that fails is reported), so that a file grown in
// place shows.
u8 check_rest_unchanged(global_context* ctx, const char* who, const char* path, std::FILE* f,
                        const file_status& before);

// The stream key entry reads from when input does not come from the console.
u8 get_input_file_pointer(global_context* ctx, std::FILE** out);
u8 set_input_file_pointer(global_context* ctx, std::FILE* stream);

// Byte-wise three-way comparison: -1, 0 or +1 into `*result`.
u8 binary_file_compare(global_context* ctx, const char* first, const char* second, s32* result);

// Appends the contents of `second` to `first` (created 0600 when absent).
u8 append_file(global_context* ctx, const char* first, const char* second);

// The same from an open stream, read from its position to its end; `second`
// names it in messages. The stream stays open.
u8 append_stream_to_file(global_context* ctx, const char* first, std::FILE* src,
                         const char* second);

// Makes `second` a copy of `first`, replacing its contents in place.
u8 copy_file(global_context* ctx, const char* first, const char* second);

// Reads the whole file into `array` (at most `max` bytes); `*count` gets its size.
u8 load_file_to_array(global_context* ctx, const char* path, u8* array, u32 max, u32* count);

// Writes one text data block (an empty line, the data lines, an empty line).
u8 binary_to_text_file(global_context* ctx, std::FILE* out, u32 format, const u8* data, u32 length);

// Reads one text data block from the stream's position into at most `max` bytes.
u8 text_file_to_binary(global_context* ctx, std::FILE* in, u32 format, u8* data, u32* length,
                       u32 max);

// Writes the 9-line data file header.
u8 write_data_file_header(global_context* ctx, const char* name, std::FILE* out,
                          const char* description, const char* timestamp);

// Reads the header lines up to and including the first line that does not begin
// with "#", copying the time stamp (at most 24 characters, NUL-terminated) into
// `timestamp`, which holds `timestamp_cap` bytes (header_timestamp_size suffices).
u8 read_data_file_header(global_context* ctx, std::FILE* in, char* timestamp, u32 timestamp_cap,
                         u8 trace);

// Writes `text` XORed with `pad` as one base64 text data block into a new
// private file at `path`. `pad` holds `pad_len` bytes and `temp` `temp_cap`
// bytes; both must cover the text's length. With `guard` given, the file is
// guarded by it from the moment it exists.
u8 make_pipe_infile(global_context* ctx, const char* text, const u8* pad, u32 pad_len, u8* temp,
                    u32 temp_cap, const char* path, u8 verbose, unlink_on_signal* guard = nullptr);

// Reads a pipe input file back: at most `max` bytes into `temp` (which holds
// `max` bytes), XORed with `pad` (`pad_len` bytes) into `out` (`max` + 1 bytes,
// NUL-terminated).
u8 read_pipe_infile(global_context* ctx, char* out, const u8* pad, u32 pad_len, u8* temp,
                    const char* path, u32 max);
