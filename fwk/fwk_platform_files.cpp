/*
 * Wraps POSIX file calls for the program's streams and descriptors; most return 0 or an error
 * number instead of throwing. Openers inspect the opened descriptor with fstat before handing it
 * to stream_from_fd, so checks describe the file actually used. file_wiper::open must come before
 * wipe, and wipe_and_remove_file chains them and then unlinks. The FILE* helpers answer a null
 * stream with EBADF, or -1 from stream_flushed_fd.
 */
#include "fwk/fwk_platform_files.h"

#include "fwk/fwk_platform_stat.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

int open_read_stream(const char* path, unique_file& out) {
    unique_fd fd;
    if (int err = open_regular_fd(path, O_RDONLY, fd); err != 0) {
        return err;
    }
    // release() hands the descriptor to stream_from_fd, so fd no longer closes it on return.
    return stream_from_fd(fd.release(), "rb", out);
}

int open_rewrite_stream(const char* path, unique_file& out) {
    // O_NONBLOCK: a FIFO without a reader fails at once instead of hanging the
    // open (the caller refuses anything but a regular file anyway).
    int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        return errno;
    }
    int fl = ::fcntl(fd, F_GETFL);
    // Blocking is restored once the open succeeded, so later writes wait instead of failing with
    // EAGAIN; the raw descriptor is closed by hand on any failure.
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        int err = errno;
        ::close(fd);
        return err;
    }
    file_status st;
    if (int err = fd_status(fd, st); err != 0 || (err = refuse_watched_log(st)) != 0) {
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
    // An offset beyond off_t's maximum would turn negative in the cast, so it is refused first.
    if (offset > static_cast<u64>(std::numeric_limits<off_t>::max())) {
        return EOVERFLOW;
    }
    return ::fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 ? 0 : errno;
}

int read_to_end(std::FILE* f, u64* position) {
    if (f == nullptr || position == nullptr) {
        return EBADF;
    }
    std::array<char, 4096> buf;
    errno = 0;
    // Reads until a short read; ferror then separates an error from end of file, and EIO is
    // returned when fread left errno zero.
    while (std::fread(buf.data(), 1, buf.size(), f) == buf.size()) {
    }
    if (std::ferror(f) != 0) {
        return errno != 0 ? errno : EIO;
    }
    const off_t at = ::ftello(f);
    if (at < 0) {
        return errno;
    }
    *position = static_cast<u64>(at);
    return 0;
}

int stream_status(std::FILE* f, file_status& out) {
    struct stat st {};
    if (f == nullptr) {
        return EBADF;
    }
    if (::fstat(::fileno(f), &st) != 0) {
        // On failure out is reset, so no stale fields remain.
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
    // Flushing first keeps buffered bytes from landing after the truncation; rewind then clears
    // the error and end-of-file flags and moves writing back to 0.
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
    // A failed seek drops the descriptor, leaving fd empty; on success ownership moves to the
    // stream.
    if (::lseek(fd.get(), 0, SEEK_SET) != 0) {
        int err = errno;
        fd.reset();
        return err;
    }
    return stream_from_fd(fd.release(), "rb", out);
}

int close_stream(unique_file& f) {
    // The handle is emptied before fclose, so it is let go even when fclose fails.
    std::FILE* raw = f.release();
    if (raw == nullptr) {
        return 0;
    }
    return std::fclose(raw) == 0 ? 0 : errno;
}

int plat_lstat(const char* path, file_status& out) {
    struct stat st {};
    if (::lstat(path, &st) != 0) {
        out = file_status{};
        return errno;
    }
    status_from_stat(st, out);
    // A symbolic link reports as other, never as its target's kind.
    if (S_ISLNK(st.st_mode)) {
        out.kind = file_kind::other;
    }
    return 0;
}

int file_wiper::open(const char* path, found* what) {
    *what = found::none;
    // Reset first, so a failed or repeated open leaves wipe with nothing to do.
    fd_.reset();
    size_ = 0;
    struct stat before {};
    if (::lstat(path, &before) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    if (!S_ISREG(before.st_mode)) {
        *what = found::not_regular;
        return 0;
    }
    file_status seen;
    status_from_stat(before, seen);
    if (int err = refuse_watched_log(seen); err != 0) {
        return err;
    }
    *what = found::regular;
    // A file the user made read-only cannot be overwritten; it is still
    // removed by the caller, since its use as a one-time file matters more.
    int fd = ::open(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        // A refused write still returns 0 with found regular but no descriptor: wipe skips the
        // overwrite and the caller still unlinks.
        return (errno == EACCES || errno == EPERM) ? 0 : errno;
    }
    unique_fd held(fd);
    struct stat now {};
    if (::fstat(fd, &now) != 0) {
        return errno;
    }
    // The name must still lead to the file that was looked at.
    if (!S_ISREG(now.st_mode) || now.st_dev != before.st_dev || now.st_ino != before.st_ino) {
        *what = found::not_regular;
        return 0;
    }
    // Only a singly linked file is zeroed, since other names would keep showing its contents.
    if (now.st_nlink == 1) {
        size_ = static_cast<u64>(now.st_size);
        fd_ = std::move(held);
    }
    return 0;
}

int file_wiper::wipe() {
    if (!fd_) {
        return 0;
    }
    // A 150000-byte file is written as 65536, 65536 and 18928 bytes; short writes just advance
    // done.
    static const std::array<char, 65536> zeros{};
    u64 done = 0;
    while (done < size_) {
        const std::size_t n = static_cast<std::size_t>(std::min<u64>(zeros.size(), size_ - done));
        const ssize_t w = ::pwrite(fd_.get(), zeros.data(), n, static_cast<off_t>(done));
        if (w < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<u64>(w);
    }
    // The descriptor is kept if fsync fails.
    if (::fsync(fd_.get()) != 0) {
        return errno;
    }
    fd_.reset();
    return 0;
}

int wipe_and_remove_file(const char* path, bool* not_regular) {
    *not_regular = false;
    file_wiper wiper;
    file_wiper::found what = file_wiper::found::none;
    if (int err = wiper.open(path, &what); err != 0) {
        return err;
    }
    if (what == file_wiper::found::none) {
        // Unlike file_wiper::open, a missing file is an error here.
        return ENOENT;
    }
    if (what == file_wiper::found::not_regular) {
        *not_regular = true;
        return EPERM;
    }
    if (int err = wiper.wipe(); err != 0) {
        return err;
    }
    return ::unlink(path) == 0 ? 0 : errno;
}

int open_read_fd(const char* path, unique_fd& out) {
    // Unlike the other openers this one follows links and leaves O_NONBLOCK set.
    unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
        return errno;
    }
    file_status st;
    if (int err = fd_status(fd.get(), st); err != 0 || (err = refuse_watched_log(st)) != 0) {
        return err;
    }
    out = std::move(fd);
    return 0;
}

int open_read_regular_fd(const char* path, unique_fd& out, file_status& st) {
    return open_regular_fd(path, O_RDONLY, out, &st);
}

int open_log_stream(const char* path, bool append, unique_file& out, file_status& st,
                    bool* created) {
    *created = false;
    // O_NONBLOCK: a FIFO in the log's place is refused at once, never waited
    // on. The first open tells whether the file is new; the second keeps the
    // rules of an open that may create (a file of another user in a shared
    // sticky directory stays refused).
    const int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
    unique_fd fd(::open(path, flags | O_CREAT | O_EXCL, 0600));
    if (fd) {
        *created = true;
    } else if (errno == EEXIST) {
        // EEXIST falls back to a plain open; a file gone meanwhile is created again there without
        // marking created.
        fd.reset(::open(path, flags | O_CREAT, 0600));
    }
    if (!fd) {
        const int err = errno;
        struct stat seen {};
        // ENXIO is what a nonblocking write open of a FIFO without a reader gives.
        if (err == ENXIO && ::stat(path, &seen) == 0 && !S_ISREG(seen.st_mode)) {
            return not_regular_file_error;
        }
        return err;
    }
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) {
        return errno;
    }
    // A FIFO with a reader, or a device, opens and is caught here.
    if (!S_ISREG(now.st_mode)) {
        return not_regular_file_error;
    }
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl < 0 || ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
        return errno;
    }
    status_from_stat(now, st);
    // Neither mode empties the file: "a" keeps what is there, and "w" leaves
    // the emptying to the caller.
    return stream_from_fd(fd.release(), append ? "ab" : "wb", out);
}

int remove_if_still_empty(std::FILE* f, const char* path) {
    struct stat held {};
    if (f == nullptr || ::fstat(::fileno(f), &held) != 0) {
        return f == nullptr ? EBADF : errno;
    }
    if (!S_ISREG(held.st_mode) || held.st_size != 0) {
        return ENOTEMPTY;
    }
    struct stat named {};
    if (::lstat(path, &named) != 0) {
        return errno;
    }
    // A different device or inode means the name now leads elsewhere, so that file is left.
    if (named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        return ENOENT;
    }
    return ::unlink(path) == 0 ? 0 : errno;
}

int open_watch_fd(const char* path, unique_fd& out, u32 keep_free) {
    // O_PATH locates the file without opening its contents.
    unique_fd fd(::open(path, O_PATH | O_CLOEXEC));
    if (!fd) {
        return errno;
    }
    // A descriptor is the lowest free number: one this close to the limit
    // leaves too few below it.
    rlimit limit{};
    // With a limit of 1024 and keep_free 16, descriptors from 1008 up are refused with EMFILE.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<rlim_t>(fd.get()) + keep_free >= limit.rlim_cur) {
        return EMFILE;
    }
    out = std::move(fd);
    return 0;
}

int fd_status(int fd, file_status& out) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out = file_status{};
        return errno;
    }
    status_from_stat(st, out);
    return 0;
}

int read_at(int fd, u64 offset, void* buf, std::size_t n, std::size_t* got) {
    *got = 0;
    // An offset above INT64_MAX cannot fit a signed 64-bit offset.
    if (offset > static_cast<u64>(INT64_MAX)) {
        return EINVAL;
    }
    for (;;) {
        // A short count, 0 at end of file included, is success.
        ssize_t r = ::pread(fd, buf, n, static_cast<off_t>(offset));
        if (r >= 0) {
            *got = static_cast<std::size_t>(r);
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}
