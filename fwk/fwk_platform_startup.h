// The process-wide settings every program takes before it reads anything: no
// core files, and writes to a closed pipe that fail instead of killing the process.
#pragma once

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
