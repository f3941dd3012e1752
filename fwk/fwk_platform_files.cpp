#include "fwk/fwk_platform_files.h"

#include "fwk/fwk_platform_stat.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

int open_read_stream(const char* path, unique_file& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    return stream_from_fd(fd, "rb", out);
}

int open_rewrite_stream(const char* path, unique_file& out) {
    // O_NONBLOCK: a FIFO without a reader fails at once instead of hanging the
    // open (the caller refuses anything but a regular file anyway).
    int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return errno;
    }
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    // "w" through fdopen does not truncate: the file is emptied only after the
    // caller has checked that it is not the source.
    return stream_from_fd(fd, "wb", out);
}

int seek_stream(std::FILE* f, u64 offset) {
    if (f == nullptr) {
        return EBADF;
    }
    if (offset > static_cast<u64>(std::numeric_limits<off_t>::max())) {
        return EOVERFLOW;
    }
    return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : errno;
}

int stream_status(std::FILE* f, file_status& out) {
    struct stat st {};
    if (f == nullptr) {
        return EBADF;
    }
    if (::fstat(::fileno(f), &st) != 0) {
        out = file_status{};
        return errno;
    }
    status_from_stat(st, out);
    return 0;
}

int truncate_stream(std::FILE* f) {
    if (f == nullptr) {
        return EBADF;
    }
    if (std::fflush(f) != 0 || ::ftruncate(::fileno(f), 0) != 0) {
        return errno;
    }
    std::rewind(f);
    return 0;
}

int stream_flushed_fd(std::FILE* f) {
    if (f == nullptr || std::fflush(f) != 0) {
        return -1;
    }
    return ::fileno(f);
}

int rewind_into_read_stream(unique_fd& fd, unique_file& out) {
    if (!fd) {
        return EBADF;
    }
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        int err = errno;
        fd.reset();
        return err;
    }
    return stream_from_fd(fd.release(), "rb", out);
}

int close_stream(unique_file& f) {
    std::FILE* raw = f.release();
    if (raw == nullptr) {
        return 0;
    }
    return std::fclose(raw) == 0 ? 0 : errno;
}
