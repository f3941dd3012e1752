// Safety steps at the two ends of every program's run: the process settings
// taken before anything else happens, the check that what the program printed
// reached the console, and the last resort against an exception that would
// otherwise end a program without a word.
#pragma once

#include "fwk/fwk_context.h"

#include <functional>

// Opens /dev/null on a closed standard descriptor (so that the log or an
// output file never becomes standard input, output or error), switches core
// files off (a core file would hold whatever passphrase was in memory) and
// checks that it took, then ignores SIGPIPE and SIGXFSZ (so that a closed output
// pipe or the file-size limit is a write error the program reports, removing
// what it leaves half written, instead of a silent death) and takes SIGCHLD at
// its default action (a child waits to be reaped, even where the program was
// started with SIGCHLD ignored). Each
// message starts with `prefix` ("<program>(): "). Works with a null context
// (standard output only), as it runs before the context exists.
u8 secure_process_start(global_context* ctx, const char* prefix);

// 1 when everything printed on standard output got there; else reports
// "<prefix>Failed writing to standard output" (to the log, when one is open)
// and returns 0.
u8 check_console_output(global_context* ctx, const char* prefix);

// Makes what would end the program through std::terminate (an exception that
// cannot even be allocated, memory being exhausted, or one that leaves a thread)
// end it as a failure: the text run_main_guarded would report goes to standard
// error, the temporary paths under guard are removed and the exit code is 1.
// Every program calls it first thing in main, before anything allocates.
void end_runs_on_terminate() noexcept;

// Runs a program's main body and returns its exit code. The body runs on a
// thread whose stack, of a size well over what the deepest run needs, is
// mapped whole before it starts: whatever the stack limit (ulimit -s) and
// however little room the address-space limit leaves later, the stack never
// runs out and never has to grow. An exception that escapes the body (memory
// exhausted, or any other) is a failure: `report` gets its text ("Out of
// memory", "Unexpected failure: <what it says>" or "Unexpected failure of an
// unknown kind") to print in the program's style, and the exit code is 1. So
// is a thread that cannot be started ("Out of memory for the program's stack",
// or "Could not start the program's thread: <the system's reason>"). When
// reporting fails as well, the text goes to standard error as it is.
int run_main_guarded(const std::function<int()>& body,
                     const std::function<void(const char* text)>& report) noexcept;
