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
