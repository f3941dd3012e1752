// Argument checks shared by the crypt routines; each reports under the name
// of the routine that was called.
#pragma once

#include "crypt/crypt_context.h"

// False (and reported) when id names no generator slot. The suffix, when
// given, is appended to the message to say which of several IDs was wrong.
bool generator_id_ok(global_context* ctx, const char* routine, u32 id, const char* suffix = "");

// False (and reported) unless exactly one of crypt_flag_encrypt and
// crypt_flag_decrypt is set in flags.
bool direction_ok(global_context* ctx, const char* routine, u32 flags);

// The crypt subcontext, or nullptr (reported) when it is not registered.
crypt_context* registered_crypt(global_context* ctx, const char* routine);
