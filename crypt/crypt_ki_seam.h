// SEAM: the key-indirection runtime as the passphrase stage calls it, until the
// runtime module is in the tree. To wire the real runtime up, delete this file
// and crypt_ki_seam.cpp and include "crypt/crypt_ki_runtime.h" in
// crypt_keyspace.cpp instead: the names, arguments and flag bit are the
// runtime's own.
//
// What the seam does: it reads the requested mode of the crypt subcontext's
// key-indirection flags. Requested "Disabled" switches key indirection off for
// the run (as the runtime does, with the same notice); any other request fails,
// because without the runtime no data set can be read.
#pragma once

#include "crypt/crypt_context.h"

// Actual-mode bit of the key-indirection flags: set while key indirection is on.
inline constexpr u32 ki_actual_on = 0x2;

u8 ki_runtime_init(global_context* ctx, const u8* passphrase, u32 passphrase_length, u32 primary,
                   u32 secondary, u32 really_random);
u8 ki_modify_password_bytes(global_context* ctx, const u8* input, u32 input_length, char* generated,
                            u32* generated_length, u8* scratch, u32* randoms, u32 generator);
void ki_runtime_cleanup(global_context* ctx, u32 primary, u32 secondary);
