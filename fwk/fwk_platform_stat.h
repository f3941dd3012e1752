// Helpers the platform sources share: turning what stat/fstat returned into a
// file_status and wrapping an open descriptor in a stream. Only platform
// sources include this header (it brings in <sys/stat.h>).
#pragma once

#include "fwk/fwk_platform.h"

#include <sys/stat.h>

// Fills `out` from a stat/fstat result.
void status_from_stat(const struct stat& st, file_status& out);

// Wraps the open descriptor `fd` in a stream opened with `mode` (an fopen
// mode). Returns 0, or the error number after closing `fd`.
int stream_from_fd(int fd, const char* mode, unique_file& out);

// Opens `path` with `flags` (O_CLOEXEC added; mode 0600 for a file that is
// created) without waiting, as a FIFO's open would, and keeps the descriptor
// only when it is a regular file, then in blocking mode; `status`, when given,
// gets the file's status read on the way. Returns 0, not_regular_file_error, or
// the error number.
int open_regular_fd(const char* path, int flags, unique_fd& out, file_status* status = nullptr);
