// Opening a settings file for reading together with the status of the file
// that was actually opened, so that ownership and permission checks look at
// the same file the reader then reads.
#pragma once

#include "fwk/fwk_platform.h"

// Opens an existing file for text reading ("r"). The open never waits; anything
// but a regular file is refused with not_regular_file_error. Returns 0 or the
// error number; on success `st` describes the opened file.
int open_read_stream_with_status(const char* path, unique_file& out, file_status& st);
