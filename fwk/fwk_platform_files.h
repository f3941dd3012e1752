// Opening, inspecting and emptying files for the file utilities.
#pragma once

#include "fwk/fwk_platform.h"

#include <cstdio>

// Opens an existing file for binary reading (links followed: input files may be
// links). Returns 0 or the error number.
int open_read_stream(const char* path, unique_file& out);

// Opens a file for writing without truncating it and without following a
// symbolic link in the last component; a new file gets mode 0600. The caller
// checks what it opened before emptying it with truncate_stream. Returns 0 or
// the error number.
int open_rewrite_stream(const char* path, unique_file& out);

// Moves an open stream to an absolute 64-bit position. Returns 0 or the error
// number (EOVERFLOW for a position the file offset type cannot hold).
int seek_stream(std::FILE* f, u64 offset);

// Status of an open stream's file. Returns 0 or the error number.
int stream_status(std::FILE* f, file_status& st);

// Empties the open file and puts the stream at its start. Returns 0 or the
// error number.
int truncate_stream(std::FILE* f);

// Writes out what the stream buffers and gives its file descriptor (-1 on
// failure), for a child process to write into.
int stream_flushed_fd(std::FILE* f);

// Hands an open descriptor over to a reading stream positioned at the file's
// start, so that a file is read back through the descriptor that created it and
// never through its name. `fd` is empty afterwards, also on failure. Returns 0
// or the error number.
int rewind_into_read_stream(unique_fd& fd, unique_file& out);

// Closes the stream held by `f`. Returns 0 or the error number.
int close_stream(unique_file& f);
