// The table-driven command-line engine of every program: named (or dash)
// syntax, positional mandatory arguments, the properties file of the
// configuration directory, defaults, callbacks, conversion, built-ins and the
// value display; plus the standard validators and converters.
#pragma once

#include "fwk/fwk_args.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

// Handles the command line against the table in `args`. Returns 1 when the
// command line was handled; `args->help_version_handled` is then 1 when Help or
// Version was shown and the program should stop. Returns 0 on any error (after
// the brief usage text unless PROC_NO_USAGE).
u8 handle_command_line(global_context* ctx, arg_proc_context* args, u32 argc,
                       const char* const* argv);

// Defaulting function of the configuration-directory argument: finds and
// reads the module's properties file and fills the other arguments from it.
// Its presence in an argument's defaulting slot marks that argument.
u8 handle_config_dir_arg(global_context* ctx, arg_proc_context* args, u32 index);

// Validators: silent, 0 when the value is invalid.
u8 standard_boolean_validator(global_context* ctx, arg_proc_context* args, u32 index);
u8 string_list_validator(global_context* ctx, arg_proc_context* args, u32 index);
u8 string_list_list_validator(global_context* ctx, arg_proc_context* args, u32 index);
u8 integer_range_validator(global_context* ctx, arg_proc_context* args, u32 index);

// "true", "yes", "t", "y" give 1 and "false", "no", "f", "n" give 0, in any
// letter case; anything else fails with a message.
u8 bool_string_to_bool_value(global_context* ctx, const char* text, u8* out);

// Replaces a string-list value "all" (any case) by every list element joined with ','.
u8 string_list_expand_all(global_context* ctx, std::span<cmdline_arg> args, u32 index);

// ---- Option callbacks ----------------------------------------------------------
// Every option callback fetches its argument and, in command-line test mode,
// shows the setter call it would make instead of making it. What differs
// between callbacks (a keyword lookup, a conversion, a value cut to the length
// the setter keeps) stays in the callback, before the value reaches these steps.

// The argument an option callback applies, or null when it has nothing to
// apply: `*result` then holds what the callback returns, 0 for a bad table or
// index and 1 for an argument without a value.
cmdline_arg* option_arg(arg_proc_context* args, u32 index, u8* result);

// The "  Label= text" line that shows a setter's value in test mode.
std::string option_value_line(const char* label, const std::string& text);

// The same line with the text in double quotes.
std::string quoted_option_line(const char* label, std::string_view text);

// In command-line test mode shows the call of `setter` with `value_line` and
// returns 1 without applying anything; otherwise returns what `apply()` returns.
template <class Apply>
u8 call_option_setter(global_context* ctx, const char* setter, const std::string& value_line,
                      Apply&& apply) {
    if (in_cmdline_test_mode(ctx)) {
        print_would_have_called(ctx, setter, value_line);
        return 1;
    }
    return apply();
}

// The steps of an option whose value is text: fetches the argument, shows it
// quoted in test mode (cut to `shown_length`, the length the setter keeps) and
// otherwise returns `apply(value)`.
template <class Apply>
u8 text_option_callback(global_context* ctx, arg_proc_context* args, u32 index, const char* setter,
                        const char* label, std::size_t shown_length, Apply&& apply) {
    u8 result = 0;
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    const std::string& value = arg->value;
    return call_option_setter(
        ctx, setter, quoted_option_line(label, std::string_view(value).substr(0, shown_length)),
        [&]() -> u8 { return apply(value); });
}

// The steps of a boolean option: fetches the argument and converts it (a word
// that is not boolean fails with the conversion's message), shows 0 or 1 in
// test mode and otherwise returns `apply(value)`.
template <class Apply>
u8 boolean_option_callback(global_context* ctx, arg_proc_context* args, u32 index,
                           const char* setter, const char* label, Apply&& apply) {
    u8 result = 0;
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    u8 value = 0;
    if (bool_string_to_bool_value(ctx, arg->value.c_str(), &value) == 0) {
        return 0;
    }
    return call_option_setter(ctx, setter, option_value_line(label, value != 0 ? "1" : "0"),
                              [&]() -> u8 { return apply(value); });
}

// Sample callbacks that show the callback contract; no table uses them.
u8 sample_arg_defaulting_fn(global_context* ctx, arg_proc_context* args, u32 index);
u8 sample_arg_external_setup_fn(global_context* ctx, arg_proc_context* args, u32 index);
u8 sample_arg_value_print_fn(global_context* ctx, arg_proc_context* args, u32 index);
u8 sample_arg_init_fn(global_context* ctx, arg_proc_context* args, u32 index);
u8 sample_arg_cleanup_fn(global_context* ctx, arg_proc_context* args, u32 index);
