// The main program's command-line unit: the global init and cleanup functions
// of argument processing, which the passphrase-file and key-indirection
// utilities use for their own tables as well.
#pragma once

#include "fwk/fwk_args.h"

// Global init function: takes a cleared copied-string-key hash table from the
// pool as the processing context's properties hash.
u8 tamro_cmd_init_A(global_context* ctx, arg_proc_context* args, u32 index);

// Global cleanup function: gives the properties hash and its nodes back to the
// pools and clears the pointer (kept when the pool refuses them).
u8 tamro_cmd_clean_A(global_context* ctx, arg_proc_context* args, u32 index);
