#include "fwk/fwk_platform_config.h"

#include "fwk/fwk_platform_stat.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_read_stream_with_status(const char* path, unique_file& out, file_status& st) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    struct stat sb {};
    if (::fstat(fd, &sb) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    status_from_stat(sb, st);
    return stream_from_fd(fd, "r", out);
}
