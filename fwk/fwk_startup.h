// Safety steps at the two ends of every program's run: the process settings
// taken before anything else happens, and the check that what the program
// printed reached the console.
#pragma once

#include "fwk/fwk_context.h"

// Switches core files off (a core file would hold whatever passphrase was in
// memory) and checks that it took, then ignores SIGPIPE (so that a closed output
// pipe is a write error the program reports instead of a silent death). Each
// message starts with `prefix` ("<program>(): "). Works with a null context
// (standard output only), as it runs before the context exists.
u8 secure_process_start(global_context* ctx, const char* prefix);

// 1 when everything printed on standard output got there; else reports
// "<prefix>Failed writing to standard output" (to the log, when one is open)
// and returns 0.
u8 check_console_output(global_context* ctx, const char* prefix);
