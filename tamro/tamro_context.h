// The program-settings subcontext (slot 1): what the main program was asked to do.
#pragma once

#include "fwk/fwk_context.h"

#include <string>

inline constexpr std::size_t max_action_length = 64;

struct tamro_context : subcontext {
    std::string action_value;     // at most 64 characters
    std::string input_file_path;  // at most 1290 characters, validated
    std::string output_file_path; // at most 1290 characters, validated
    u8 interactive_mode = 0;      // 1: key entry prompts on the console
};

// The program-settings subcontext of a context, or null when slot 1 is empty.
tamro_context* get_tamro(global_context* ctx);

// Constructor of slot 1 (for register_subcontext) and its report.
u8 get_tamro_context(global_context* ctx, std::unique_ptr<subcontext>* out);
u8 dump_tamro_context(global_context* ctx, const tamro_context* tamro);

// Program settings: a plain setter, the option callback of the setting's
// argument and a getter. Texts longer than their field are cut silently.
u8 set_action_value(global_context* ctx, const char* text);
u8 set_action_value_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_action_value(global_context* ctx, std::string* out);

u8 set_input_file(global_context* ctx, const char* path);
u8 set_input_file_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_input_file(global_context* ctx, std::string* out);

u8 set_output_file(global_context* ctx, const char* path);
u8 set_output_file_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_output_file(global_context* ctx, std::string* out);

// The pipe utility's path is kept in the framework subcontext.
u8 set_pipe_util_path(global_context* ctx, const char* path);
u8 set_pipe_util_path_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_pipe_util_path(global_context* ctx, std::string* out);

void set_interactive_mode(global_context* ctx, u8 value);
u8 set_interactive_mode_A(global_context* ctx, arg_proc_context* args, u32 index);
// The interactive flag; 0 when the context or its program settings are missing.
u8 get_interactive_mode(global_context* ctx);
