// Whether a path may be used as a directory, an input file or an output file.
#pragma once

#include "fwk/fwk_context.h"

u8 validate_directory(global_context* ctx, const char* dir);
u8 validate_ro_directory(global_context* ctx, const char* dir);
u8 validate_input_file(global_context* ctx, const char* path);
u8 validate_output_file(global_context* ctx, const char* path);

u8 validate_directory_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 validate_ro_directory_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 validate_input_file_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 validate_output_file_A(global_context* ctx, arg_proc_context* args, u32 index);

// Accepts `dir` as validate_directory does, creating it and every missing parent first.
u8 validate_dir_recursive(global_context* ctx, const char* dir);

// Silent: 1 when `path` names a readable regular file.
u8 validate_test_ctrl_file(global_context* ctx, const char* path);

u8 get_file_length(global_context* ctx, const char* path, u64* length);
