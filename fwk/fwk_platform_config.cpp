/*
 * Opens a text read stream on a descriptor whose status fills st, so checks describe the file
 * read.
 */
#include "fwk/fwk_platform_config.h"

#include "fwk/fwk_platform_stat.h"

#include <fcntl.h>

int open_read_stream_with_status(const char* path, unique_file& out, file_status& st) {
    unique_fd fd;
    if (int err = open_regular_fd(path, O_RDONLY, fd, &st); err != 0) {
        return err;
    }
    return stream_from_fd(fd.release(), "r", out);
}
