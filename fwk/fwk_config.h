// The configuration directory of a program, the properties file format
// (reader and writer), the "<CFG>" path macro and the expansion of delimited
// tokens in property values.
#pragma once

#include "fwk/fwk_args.h"

#include <span>
#include <string>
#include <string_view>

struct file_status;

inline constexpr u32 max_property_token_length = 64;
inline constexpr u32 max_property_value_length = 1290;
// The longest properties line the reader takes (line end not counted); no
// line the suite writes comes near it.
inline constexpr u32 max_property_line_read = 2580;
inline constexpr u32 max_config_module_length = 65;

inline constexpr const char* config_path_macro = "<CFG>";
inline constexpr const char* property_token_start = "{{{";
inline constexpr const char* property_token_end = "}}}";

// "<module>.properties": the properties file of a module, inside its
// configuration directory.
std::string properties_file_name(std::string_view module);

// `out` = the current directory joined with "config_" and the module name, or
// only "config_" and the module name (the same directory, relative to the
// current one) when the whole path would be longer than a directory setting
// takes (1024 characters).
u8 get_default_config_directory(global_context* ctx, const char* module, std::string* out);

// Validates the directory and the properties file `fname` in it, then makes
// the directory the configuration directory.
u8 set_config_directory(global_context* ctx, const char* directory, const char* fname);
// External setup function of a configuration-directory argument.
u8 set_config_directory_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_config_directory(global_context* ctx, std::string* out);

// What a reader knows of the keys of a properties file.
struct property_keys {
    // The keys the file is read for; empty: any key, without a word.
    std::span<const std::string_view> names;
    // false (a program's own properties file): a line whose key is none of
    // `names` but one of them once a byte-order mark and the blanks around it
    // are dropped and letter case is ignored gets a warning naming its line
    // and key; every line is read as any other.
    // true (a file of fixed keys, such as a checksums file): the blanks around
    // a line's key and value are dropped, so that a key written with a blank
    // before the '=' is still read as that key; a key that is one of `names`
    // but for letter case, or one of `names` given again with another value,
    // fails the load, naming its line (the same value again passes); other
    // keys are read without a word, as far as the table has room beside a
    // slot for each of `names`.
    bool fixed = false;
};

// Reads a properties file into `hash` (a copied-string-key table): each new
// token's value goes into the next slot of `slots`, whose node payload points
// at it. At most `entries` distinct tokens; `slots` needs `entries` + 1
// elements. The file must not be writable by group or others and must belong
// to the caller or to root. A UTF-8 byte-order mark at its start is dropped; a
// line longer than max_property_line_read characters fails the load, naming
// the line. A value longer than `max_value_length` is cut to it with a
// warning; a reader that must see every value whole (to refuse one that is too
// long) passes max_property_line_read. The lines the reader echoes show
// control characters and bytes that are not UTF-8 as "\xNN" (shown_text), so a
// file's bytes never drive the terminal. When `lines` is given (as many
// elements as `slots`), lines[i] receives the number of the line whose value
// slot i holds, so that a caller refusing a value can name its line.
u8 load_properties_hash(global_context* ctx, const char* path, hash_table* hash,
                        std::span<std::string> slots, u32 entries,
                        u32 max_value_length = max_property_value_length,
                        const property_keys& keys = {}, std::span<unsigned long> lines = {});

// The same for a file that the caller has read whole itself (so that a file
// kept within a size cap is read once, within the cap, and what is parsed is
// what was checked): `text` is its contents, `st` the status of the file it
// was read from (its owner and mode are checked as above), and `path` names
// it in the messages.
u8 load_properties_hash(global_context* ctx, const char* path, const file_status& st,
                        std::string_view text, hash_table* hash, std::span<std::string> slots,
                        u32 entries, u32 max_value_length = max_property_value_length,
                        const property_keys& keys = {}, std::span<unsigned long> lines = {});

// Writes a properties file (header with the time, comment lines, one block per
// property, footer). Every name is checked before the file is touched, and the
// file is replaced only when the whole write succeeded.
u8 create_properties_file(global_context* ctx, const char* path, std::span<const std::string> names,
                          std::span<const std::string> values,
                          std::span<const std::string> comments, s8 trace_level);

// Replaces a leading "<CFG>" by the configuration directory; fails (path
// unchanged) when the result would exceed `max_length` characters.
u8 expand_path_macros(global_context* ctx, std::string* path, u32 max_length, u8 trace);

// Replaces each `start` token `end` in `input` by the token's value from
// `hash`; tokens not in the hash stay as they are, inserted text is not
// expanded again. Results longer than 1290 characters are refused.
u8 expand_property_tokens(global_context* ctx, std::string_view input, std::string* output,
                          hash_table* hash, const char* start, const char* end, s8 trace_level);

// hash_node_dump_fn for properties hashes.
u8 dump_config_hash_node(global_context* ctx, hash_table* table, hash_node* node,
                         const char* prefix);

// Template expander: the properties file names the output file
// ("WEFoutputFile") and the delimiters ("WEFpropertyNameStart",
// "WEFpropertyNameStop"); each template line is written with its tokens expanded.
u8 write_expanded_file(global_context* ctx, const char* template_path, const char* properties_path,
                       s8 trace_level);
