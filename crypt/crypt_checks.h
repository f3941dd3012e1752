// Argument checks shared by the crypt routines; each reports under the name
// of the routine that was called.
#pragma once

#include "crypt/crypt_context.h"

#include <string>
#include <string_view>

// False (and `message` reported) when p is null.
bool not_null(global_context* ctx, const void* p, const char* message);

// False (and `message` reported) when s is the empty string; s must not be null.
bool not_empty(global_context* ctx, const char* s, const char* message);

// False (and reported) when id names no generator slot. The suffix, when
// given, is appended to the message to say which of several IDs was wrong.
bool generator_id_ok(global_context* ctx, const char* routine, u32 id, const char* suffix = "");

// The same check where a routine takes several generators and the message
// names which one ("Primary", "Secondary" ...) on a line of its own.
bool named_generator_id_ok(global_context* ctx, const char* routine, const char* which, u32 id);

// False (and reported) unless exactly one of crypt_flag_encrypt and
// crypt_flag_decrypt is set in flags.
bool direction_ok(global_context* ctx, const char* routine, u32 flags);

// The crypt subcontext, or nullptr (reported) when it is not registered.
crypt_context* registered_crypt(global_context* ctx, const char* routine);

// A directory check of the framework (validate_directory, validate_ro_directory):
// 1 when the directory may be used; it reports its own reason otherwise.
using directory_check = u8 (*)(global_context*, const char* dir);

// False (and reported) when a directory setting is longer than max_length:
// "<routine>(): <what> too long.  Max is <max_length> characters, the directory has <n>".
bool directory_length_ok(global_context* ctx, const char* routine, const char* what,
                         std::string_view dir, u32 max_length);

// False when `check` refuses dir; `message` is then reported and the refused
// directory shown, quoted. Taken by reference so that a directory that is key
// material leaves no copy behind.
bool directory_accepted(global_context* ctx, directory_check check, const std::string& dir,
                        const char* message);
