#include "fwk/fwk_platform_config.h"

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
    st.kind = S_ISREG(sb.st_mode)   ? file_kind::regular
              : S_ISDIR(sb.st_mode) ? file_kind::directory
                                    : file_kind::other;
    st.size = static_cast<u64>(sb.st_size);
    st.dev = static_cast<u64>(sb.st_dev);
    st.ino = static_cast<u64>(sb.st_ino);
    st.mode = static_cast<u32>(sb.st_mode & 07777);
    st.uid = static_cast<u32>(sb.st_uid);
    std::FILE* f = ::fdopen(fd, "r");
    if (f == nullptr) {
        int err = errno;
        ::close(fd);
        return err;
    }
    out.reset(f);
    return 0;
}
