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
