// Argument descriptors: the records through which every program describes its
// command-line and properties-file settings, and every option callback reads them.
#pragma once

#include "fwk/fwk_context.h"

#include <array>
#include <span>
#include <string>
#include <vector>

using arg_callback_fn = u8 (*)(global_context*, arg_proc_context*, u32 index);

// Argument flags.
inline constexpr u32 ARG_TYPE_STRING = 0x1;
inline constexpr u32 ARG_TYPE_STRING_LIST = 0x2;
inline constexpr u32 ARG_TYPE_BOOLEAN = 0x4;
inline constexpr u32 ARG_TYPE_INTEGER = 0x8;
inline constexpr u32 ARG_REQUIRED_CMDLINE = 0x100;
inline constexpr u32 ARG_REQUIRED_PROPERTIES = 0x200;
inline constexpr u32 ARG_CONDITIONALLY_REQUIRED = 0x400;
inline constexpr u32 ARG_OPTIONAL = 0x800;
inline constexpr u32 ARG_NO_VALUE = 0x1000;
inline constexpr u32 ARG_FROM_DEFAULT = 0x2000;
inline constexpr u32 ARG_FROM_PROPERTIES = 0x4000;
inline constexpr u32 ARG_FROM_CMDLINE = 0x8000;
inline constexpr u32 ARG_REPEAT_ERROR = 0x10000;
inline constexpr u32 ARG_REPEAT_KEEP_FIRST = 0x20000;
inline constexpr u32 ARG_REPEAT_REPLACE = 0x40000;
inline constexpr u32 ARG_NOT_ON_CMDLINE = 0x80000;
inline constexpr u32 ARG_PROPS_AFTER_CMDLINE_ERROR = 0x100000;
inline constexpr u32 ARG_PROPS_AFTER_CMDLINE_IGNORED = 0x200000;
inline constexpr u32 ARG_PROPS_REPLACE_CMDLINE = 0x400000;
inline constexpr u32 ARG_NOT_IN_PROPERTIES = 0x800000;
inline constexpr u32 ARG_KEEP_CASE = 0x1000000;
inline constexpr u32 ARG_UPPER_CASE = 0x2000000;
inline constexpr u32 ARG_LOWER_CASE = 0x4000000;
inline constexpr u32 ARG_NO_DEFAULT = 0x10000000;
inline constexpr u32 ARG_DEFAULT_FROM_TEXT = 0x20000000;

// Processing flags of a whole table.
inline constexpr u32 PROC_CTX_OPTIONAL = 0x1;
inline constexpr u32 PROC_CTX_REQUIRED = 0x2;
inline constexpr u32 PROC_UNKNOWN_FAILS = 0x10;
inline constexpr u32 PROC_UNKNOWN_TOLERATED = 0x20;
inline constexpr u32 PROC_VALUES_HIDDEN = 0x100;
inline constexpr u32 PROC_VALUES_SHOWN = 0x200;
inline constexpr u32 PROC_SINGLE_DASH = 0x1000;
inline constexpr u32 PROC_DOUBLE_DASH = 0x2000;
inline constexpr u32 PROC_NAMED = 0x4000;
inline constexpr u32 PROC_NO_USAGE = 0x10000;
inline constexpr u32 PROC_VALID_BITS = 0x17333;

// Usage flags of program_help_info.
inline constexpr u32 USAGE_FULL = 0x80000;
inline constexpr u32 USAGE_BRIEF = 0x40000;
inline constexpr u32 USAGE_VERSION = 0x20000;

inline constexpr u32 default_max_name_length = 64;
inline constexpr u32 default_max_value_length = 1290;
inline constexpr u32 max_name_length_limit = 511;
inline constexpr u32 max_value_length_limit = 4095;
inline constexpr u32 list_text_stride = 65; // list elements hold at most 64 characters

inline constexpr const char* no_default_value_text = "No Default Value";

struct cmdline_arg {
    u32 max_name_length = default_max_name_length;
    std::string name;
    u32 max_value_length = default_max_value_length;
    std::string value;       // the text value
    s32 converted_value = 0; // integer value, or the boolean (0/1)
    u32 flags = ARG_NO_VALUE;
    // Value list: list_count texts (string lists and enumerations), or for an
    // integer range list_count is 2 and `range` holds {minimum, maximum}.
    u32 list_count = 0;
    std::vector<std::string> list;
    std::array<s32, 2> range{};
    u32 group = 0;
    std::string type_name;
    std::string help;
    std::vector<std::string> value_help;
    std::string default_text = no_default_value_text;
    u8 setup_byte = 0;
    arg_callback_fn validator = nullptr;
    arg_callback_fn defaulting = nullptr;
    arg_callback_fn external_setup = nullptr;
    arg_callback_fn value_print = nullptr;
};

struct arg_group {
    std::string name;
    std::string text1;
    std::string text2;
};

struct program_help_info {
    void (*banner)(global_context*, u32 usage_flags) = nullptr;
    std::string description1;
    std::string description2;
    std::vector<arg_group> groups;
    u32 usage_flags = 0;
};

struct arg_proc_context {
    u32 processing_flags = 0;
    std::vector<cmdline_arg> args; // the argument count is args.size()
    std::vector<u32> processing_order;
    program_help_info* help_info = nullptr;
    arg_callback_fn init_fn = nullptr;
    arg_callback_fn cleanup_fn = nullptr;
    u8 help_version_handled = 0;
    s8 trace_level = 0;
    std::string config_module; // at most 65 characters
    hash_table* properties = nullptr;
    std::vector<std::string> property_values;
};

// The argument at `index`, or null when the context, its table or the index is bad.
cmdline_arg* get_cmdline_arg(arg_proc_context* args, u32 index);

// Whether command-line test mode is on: option callbacks then only show the
// setter call they would make instead of applying their value.
bool in_cmdline_test_mode(global_context* ctx);

// Shows, between ignore markers, the setter call an option callback would
// have made in command-line test mode. `value_line` is the indented
// "  Label= value" line that follows the context line.
void print_would_have_called(global_context* ctx, const char* setter,
                             const std::string& value_line);

// Display and comparison tables of boolean words; entries 0, 2, 4 and 6 mean true.
const std::array<const char*, 8>& get_bool_display_strings();
const std::array<const char*, 8>& get_bool_compare_strings();

// Joins the texts of `list` (std::string or const char* elements) with
// `separator` into `out`; a result whose size with the terminating zero would
// exceed `max_size` is refused and reported under `routine`. The caller has
// checked its arguments.
template <class List>
u8 join_texts(global_context* ctx, const char* routine, const List& list, std::string* out,
              u32 max_size, char separator) {
    std::string result;
    for (const auto& element : list) {
        if (!result.empty()) {
            result.push_back(separator);
        }
        result.append(element);
        if (result.size() + 1 > max_size) {
            fwk_errorf(ctx, "%s(): Output string too small for output (max= %lu, current= %lu)",
                       routine, static_cast<unsigned long>(max_size),
                       static_cast<unsigned long>(result.size() + 1));
            return 0;
        }
    }
    *out = std::move(result);
    return 1;
}

// Joins list elements with a separator into `out`, whose size with the
// terminating zero may not exceed `max_size`.
u8 string_list_to_string(global_context* ctx, std::span<const std::string> list, std::string* out,
                         u32 max_size, char separator);
