// The table-driven command-line engine of every program: named (or dash)
// syntax, positional mandatory arguments, the properties file of the
// configuration directory, defaults, callbacks, conversion, built-ins and the
// value display; plus the standard validators and converters.
#pragma once

#include "fwk/fwk_args.h"

#include <span>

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

// Sample callbacks that show the callback contract; no table uses them.
u8 sample_arg_defaulting_fn(global_context* ctx, arg_proc_context* args, u32 index);
u8 sample_arg_external_setup_fn(global_context* ctx, arg_proc_context* args, u32 index);
u8 sample_arg_value_print_fn(global_context* ctx, arg_proc_context* args, u32 index);
u8 sample_arg_init_fn(global_context* ctx, arg_proc_context* args, u32 index);
u8 sample_arg_cleanup_fn(global_context* ctx, arg_proc_context* args, u32 index);
