// Usage text: a program's argument table rendered in full, brief or version mode.
#pragma once

#include "fwk/fwk_args.h"

#include <span>
#include <string>

// Prints the usage of the table in `args` in the mode its help info's usage
// flags select (full, else brief, else version); `program_path` is argv[0].
u8 print_program_usage(global_context* ctx, arg_proc_context* args, const char* program_path);

// Joins the eight display booleans with `separator`; the text with its
// terminating zero may not exceed `max_size`.
u8 list_valid_bool_strings(global_context* ctx, std::string* out, u32 max_size, char separator);

// Prints the value-help text of each element of the argument's value list;
// 0 when the argument has no value list or no value-help texts.
u8 print_arg_value_help(global_context* ctx, std::span<const cmdline_arg> args, u32 index);
