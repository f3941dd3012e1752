// Preloaded into a program an end-to-end test runs (LD_PRELOAD), this library
// stops the program at one chosen file event until the test lets it go on, so
// that the test can change a file at an exact moment of the run, by events
// rather than by timing:
//
//   TAMRO_PAUSE_OPEN=<text>  before the first open of a path ending in <text>
//                            (a directory opened for listing too)
//   TAMRO_PAUSE_SYNC=<text>  before the first sync of a file whose path
//                            (as /proc/self/fd shows it) holds <text>
//   TAMRO_PAUSE_DIR=<dir>    holds the FIFOs "paused" and "resume"
//
// At the event the program writes a line to <dir>/paused and waits until it
// reads from <dir>/resume (the test opens it for writing and closes it). Only
// the first matching event of a process pauses it.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<bool> g_paused{false};

using open_fn = int (*)(const char*, int, ...);
using openat_fn = int (*)(int, const char*, int, ...);
using open2_fn = int (*)(const char*, int);
using openat2_fn = int (*)(int, const char*, int);
using sync_fn = int (*)(int);
using opendir_fn = DIR* (*)(const char*);

template <class F>
F next_symbol(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool ends_with(const char* text, const char* tail) {
    const std::size_t n = std::strlen(text);
    const std::size_t m = std::strlen(tail);
    return m <= n && std::memcmp(text + n - m, tail, m) == 0;
}

// Opens without passing through this library's own open.
int raw_open(const char* path, int flags) {
    static const auto real = next_symbol<open_fn>("open");
    return real(path, flags);
}

void pause_here() {
    if (g_paused.exchange(true)) {
        return;
    }
    const char* dir = std::getenv("TAMRO_PAUSE_DIR");
    if (dir == nullptr) {
        return;
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s/paused", dir);
    int fd = raw_open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        const char line[] = "paused\n";
        (void)!::write(fd, line, sizeof line - 1);
        ::close(fd);
    }
    std::snprintf(path, sizeof path, "%s/resume", dir);
    fd = raw_open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        char buffer[64];
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
    }
}

void before_open(const char* path) {
    const char* tail = std::getenv("TAMRO_PAUSE_OPEN");
    if (tail != nullptr && *tail != '\0' && path != nullptr && ends_with(path, tail)) {
        pause_here();
    }
}

void before_sync(int fd) {
    const char* text = std::getenv("TAMRO_PAUSE_SYNC");
    if (text == nullptr || *text == '\0') {
        return;
    }
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) {
        return;
    }
    target[n] = '\0';
    if (std::strstr(target, text) != nullptr) {
        pause_here();
    }
}

mode_t mode_of(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    static const auto real = next_symbol<open_fn>("open");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    before_open(path);
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static const auto real = next_symbol<open_fn>("open64");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    before_open(path);
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    static const auto real = next_symbol<openat_fn>("openat");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    before_open(path);
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    static const auto real = next_symbol<openat_fn>("openat64");
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = mode_of(flags, ap);
    va_end(ap);
    before_open(path);
    return real(dir, path, flags, mode);
}

int __open_2(const char* path, int flags) {
    static const auto real = next_symbol<open2_fn>("__open_2");
    before_open(path);
    return real(path, flags);
}

int __open64_2(const char* path, int flags) {
    static const auto real = next_symbol<open2_fn>("__open64_2");
    before_open(path);
    return real(path, flags);
}

int __openat_2(int dir, const char* path, int flags) {
    static const auto real = next_symbol<openat2_fn>("__openat_2");
    before_open(path);
    return real(dir, path, flags);
}

int __openat64_2(int dir, const char* path, int flags) {
    static const auto real = next_symbol<openat2_fn>("__openat64_2");
    before_open(path);
    return real(dir, path, flags);
}

// The C library opens a directory for listing without passing through open.
DIR* opendir(const char* path) {
    static const auto real = next_symbol<opendir_fn>("opendir");
    before_open(path);
    return real(path);
}

int fsync(int fd) {
    static const auto real = next_symbol<sync_fn>("fsync");
    before_sync(fd);
    return real(fd);
}

int fdatasync(int fd) {
    static const auto real = next_symbol<sync_fn>("fdatasync");
    before_sync(fd);
    return real(fd);
}

} // extern "C"
