// The main program's driver: start-up, the dispatch on the action, the
// completion line and teardown, and the memory report. Its result is the
// process exit code: 0 for success, 1 for any failure.
#pragma once

#include "fwk/fwk_context.h"

#include <memory>

// Levels of the debug-gated memory reports; both stay 0 unless a debug
// context asks for them.
struct tamro_debug_levels {
    s8 memory = 0;
    s8 unit_test_memory = 0;
};

// The whole run of the program for one command line (argv[0] included; a
// missing or empty argv[0] stands for "tamro").
int tamro_main_routine(int argc, const char* const* argv);

// From the action on: reads the action, runs it ("Encrypt", "Decrypt", or the
// unit-test harness under "Test") and tears down. A failure reports its line
// and returns 1 without teardown; the context is then left as it is.
int tamro_dispatch(std::unique_ptr<global_context>* ctx, const tamro_debug_levels& levels);

// Teardown after success: memory blocks (framed by memory reports when the
// memory level asks for them), date and time line, log, context. Returns the
// exit code: 1 when a step failed or when printed text never reached standard
// output.
int tamro_teardown(std::unique_ptr<global_context>* ctx, s8 memory_level);

// The memory report: heap in use and, for each pool, the counts and sizes of
// its elements allocated, used and free. Registered as the memory-report
// function, so that a failed block allocation shows the state of every pool.
void show_mem_info(global_context* ctx);
