#include "fwk/fwk_platform_files.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int open_read_stream(const char* path, unique_file& out) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr) {
        int err = errno;
        ::close(fd);
        return err;
    }
    out.reset(f);
    return 0;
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
    std::FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr) {
        int err = errno;
        ::close(fd);
        return err;
    }
    out.reset(f);
    return 0;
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
    out.kind = S_ISREG(st.st_mode)   ? file_kind::regular
               : S_ISDIR(st.st_mode) ? file_kind::directory
                                     : file_kind::other;
    out.size = static_cast<u64>(st.st_size);
    out.dev = static_cast<u64>(st.st_dev);
    out.ino = static_cast<u64>(st.st_ino);
    out.mode = static_cast<u32>(st.st_mode & 07777);
    out.uid = static_cast<u32>(st.st_uid);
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

int close_stream(unique_file& f) {
    std::FILE* raw = f.release();
    if (raw == nullptr) {
        return 0;
    }
    return std::fclose(raw) == 0 ? 0 : errno;
}
