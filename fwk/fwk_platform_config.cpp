#include "fwk/fwk_platform_config.h"

#include "fwk/fwk_platform_stat.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_read_stream_with_status(const char* path, unique_file& out, file_status& st) {
    unique_fd fd;
    if (int err = open_regular_fd(path, O_RDONLY, fd); err != 0) {
        return err;
    }
    struct stat sb {};
    if (::fstat(fd.get(), &sb) != 0) {
        return errno;
    }
    status_from_stat(sb, st);
    return stream_from_fd(fd.release(), "r", out);
}
