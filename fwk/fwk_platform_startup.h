// The process-wide settings every program takes before it reads anything:
// standard descriptors that are open, no core files, writes to a closed pipe
// or past the file-size limit that fail instead of killing the process,
// children that wait to be reaped, and a stack of known size whatever the
// stack limit.
#pragma once

#include <cstddef>
#include <functional>

// Opens /dev/null on each of the descriptors 0, 1 and 2 that is closed (read-only
// for 0, write-only for the others), so that no file the program opens later
// takes the place of its standard input, output or error. Returns 0 or the
// error number.
int open_closed_standard_descriptors();

// Sets the core-file size limit to zero, soft and hard, and reads it back.
// Returns 0 when core files are off, else the error number (EPERM when the
// limit read back is not zero).
int switch_off_core_dumps();

// Whether the core-file size limit is zero now.
bool core_dumps_are_off();

// Ignores SIGPIPE for the whole process, so that a write to a pipe nobody reads
// fails with EPIPE. Children get the default disposition back when they are
// started. Returns 0 or the error number.
int ignore_broken_pipe_signal();

// Ignores SIGXFSZ for the whole process, so that a write past the file-size
// limit fails with EFBIG and is reported like any other failed write. Children
// get the default disposition back when they are started. Returns 0 or the
// error number.
int ignore_file_size_signal();

// Gives SIGCHLD its default action, also where the program was started with it
// ignored: every child then stays until it is reaped, so that its process ID
// names no other process before (a child tied to the clean-up signals is
// killed by it). Returns 0 or the error number.
int default_child_signal();

// Runs `body` on a thread of its own whose stack of `stack_bytes` is mapped
// whole before the body starts, and waits for it. The stack limit (ulimit -s)
// bounds the first thread's stack only, and a stack that must grow later may
// find no room (the address-space limit): a program that runs on the first
// thread can end by SIGSEGV however little it needs. Threads the body starts
// without a stack size of their own (std::thread) get `thread_stack_bytes`,
// not a size taken from the stack limit, and all threads share one heap, as
// the first thread alone would have had. The calling thread waits with every
// signal blocked, so that signals reach the threads that run the program and
// one they hold back stays held back; the body starts with the caller's signal
// mask. Returns 0 with the body's result in `result`, or the error number when
// the thread cannot be made (ENOMEM: no room for its stack).
int run_on_own_stack(std::size_t stack_bytes, std::size_t thread_stack_bytes,
                     const std::function<int()>& body, int& result);
