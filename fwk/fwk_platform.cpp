#include "fwk/fwk_platform.h"

#include "fwk/fwk_platform_dir.h"
#include "fwk/fwk_platform_proc.h"
#include "fwk/fwk_platform_stat.h"
#include "fwk/fwk_platform_tty.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <openssl/crypto.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

std::string vstrprintf(const char* fmt, va_list ap) {
    va_list copy;
    va_copy(copy, ap);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) {
        return {};
    }
    if (static_cast<std::size_t>(n) < sizeof small) {
        return std::string(small, static_cast<std::size_t>(n));
    }
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), fmt, ap);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string strprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrprintf(fmt, ap);
    va_end(ap);
    return s;
}

std::string with_path(const char* text, std::string_view path) {
    std::string out(text);
    if (std::size_t at = out.find("%s"); at != std::string::npos) {
        out.replace(at, 2, path);
    }
    return out;
}

int close_stream(std::FILE* f) {
    stream_reader_reset(f);
    return std::fclose(f);
}

std::string fmt_ptr(const void* p) {
    return strprintf("0x%016" PRIxPTR, reinterpret_cast<std::uintptr_t>(p));
}

namespace {

// The logs that are being watched: one per context that holds its log open.
struct watched_log {
    const void* owner = nullptr;
    u64 dev = 0;
    u64 ino = 0;
    std::string shown;
    bool met = false;
};

struct log_watch {
    std::mutex lock;
    std::vector<watched_log> logs;
    std::string last_met; // the shown path of the log met last, for its message
};

log_watch& watch() {
    static log_watch w;
    return w;
}

std::string log_met_text() {
    log_watch& w = watch();
    const std::lock_guard<std::mutex> held(w.lock);
    return "The file is the log file of this run, \"" + w.last_met +
           "\": a file the run reads or writes is never its log (give LogDirectory=<dir> or "
           "LogFile=<name> for another log file)";
}

} // namespace

void watch_log_file(const void* owner, const file_status& st, std::string shown) {
    log_watch& w = watch();
    const std::lock_guard<std::mutex> held(w.lock);
    std::erase_if(w.logs, [&](const watched_log& l) { return l.owner == owner; });
    w.logs.push_back({owner, st.dev, st.ino, std::move(shown), false});
}

void unwatch_log_file(const void* owner) {
    log_watch& w = watch();
    const std::lock_guard<std::mutex> held(w.lock);
    std::erase_if(w.logs, [&](const watched_log& l) { return l.owner == owner; });
}

bool watched_log_met(const void* owner) {
    log_watch& w = watch();
    const std::lock_guard<std::mutex> held(w.lock);
    for (const watched_log& l : w.logs) {
        if (l.owner == owner) {
            return l.met;
        }
    }
    return false;
}

int refuse_watched_log(const file_status& st) {
    if (st.kind == file_kind::none) {
        return 0;
    }
    log_watch& w = watch();
    const std::lock_guard<std::mutex> held(w.lock);
    for (watched_log& l : w.logs) {
        if (l.dev == st.dev && l.ino == st.ino) {
            l.met = true;
            w.last_met = l.shown;
            return run_log_file_error;
        }
    }
    return 0;
}

int refuse_watched_log(const char* path) {
    file_status st;
    if (path == nullptr || plat_stat(path, st) != 0) {
        return 0;
    }
    return refuse_watched_log(st);
}

std::string sys_error_text(int err) {
    if (err == not_regular_file_error) {
        return "Not a regular file";
    }
    if (err == run_log_file_error) {
        return log_met_text();
    }
    char buf[256];
    // GNU strerror_r returns the text it chose.
    const char* s = strerror_r(err, buf, sizeof buf);
    return s != nullptr ? std::string(s) : std::string("Unknown error");
}

std::string path_join(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != path_separator) {
        out.push_back(path_separator);
    }
    out.append(name);
    return out;
}

std::size_t path_last_separator(std::string_view path) {
    return path.rfind(path_separator);
}

bool path_is_absolute(std::string_view path) {
    return !path.empty() && path.front() == path_separator;
}

int plat_getcwd(std::string& out) {
    std::vector<char> buf(4096);
    for (;;) {
        if (::getcwd(buf.data(), buf.size()) != nullptr) {
            out.assign(buf.data());
            return 0;
        }
        if (errno != ERANGE || buf.size() > (1u << 20)) {
            return errno;
        }
        buf.resize(buf.size() * 2);
    }
}

int plat_full_path(std::string_view path, char* out, std::size_t cap, std::size_t* length) {
    *length = 0;
    if (path.empty()) {
        return EINVAL;
    }
    std::string cwd;
    // The components kept so far, as views into cwd and path: the text itself
    // is copied only once, into `out`.
    std::vector<std::string_view> parts;
    auto add = [&parts](std::string_view text) {
        std::size_t i = 0;
        while (i < text.size()) {
            while (i < text.size() && text[i] == path_separator) {
                ++i;
            }
            std::size_t j = i;
            while (j < text.size() && text[j] != path_separator) {
                ++j;
            }
            std::string_view part = text.substr(i, j - i);
            if (part == "..") {
                if (!parts.empty()) {
                    parts.pop_back();
                }
            } else if (!part.empty() && part != ".") {
                parts.push_back(part);
            }
            i = j;
        }
    };
    if (!path_is_absolute(path)) {
        int err = plat_getcwd(cwd);
        if (err != 0) {
            return err;
        }
        add(cwd);
    }
    add(path);
    std::size_t n = parts.empty() ? 1 : 0;
    for (std::string_view part : parts) {
        n += 1 + part.size();
    }
    *length = n;
    if (n >= cap) {
        return 0;
    }
    char* p = out;
    if (parts.empty()) {
        *p++ = path_separator;
    }
    for (std::string_view part : parts) {
        *p++ = path_separator;
        std::memcpy(p, part.data(), part.size());
        p += part.size();
    }
    *p = '\0';
    return 0;
}

std::string self_exe_dir() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) {
        return {};
    }
    std::string exe(buf.data(), static_cast<std::size_t>(n));
    std::size_t pos = path_last_separator(exe);
    if (pos == std::string::npos) {
        return {};
    }
    return pos == 0 ? std::string("/") : exe.substr(0, pos);
}

namespace {
bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}
} // namespace

bool any_path_dir(const std::function<bool(std::string_view dir)>& visit) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    for (;;) {
        const std::size_t colon = rest.find(':');
        if (visit(rest.substr(0, colon))) {
            return true;
        }
        if (colon == std::string_view::npos) {
            return false;
        }
        rest.remove_prefix(colon + 1);
    }
}

std::string resolve_program(std::string_view name) {
    if (name.empty() || name.find(path_separator) != std::string_view::npos) {
        return std::string(name);
    }
    std::string dir = self_exe_dir();
    if (!dir.empty()) {
        std::string candidate = path_join(dir, name);
        if (is_executable_file(candidate)) {
            return candidate;
        }
    }
    std::string found;
    const bool on_path = any_path_dir([&](std::string_view part) {
        if (part.empty()) {
            return false;
        }
        std::string candidate = path_join(part, name);
        if (!is_executable_file(candidate)) {
            return false;
        }
        found = std::move(candidate);
        return true;
    });
    if (on_path) {
        return found;
    }
    return std::string(name);
}

void status_from_stat(const struct stat& st, file_status& out) {
    out.kind = S_ISREG(st.st_mode)   ? file_kind::regular
               : S_ISDIR(st.st_mode) ? file_kind::directory
                                     : file_kind::other;
    out.size = static_cast<u64>(st.st_size);
    out.dev = static_cast<u64>(st.st_dev);
    out.ino = static_cast<u64>(st.st_ino);
    out.mode = static_cast<u32>(st.st_mode & 07777);
    out.uid = static_cast<u32>(st.st_uid);
    out.links = static_cast<u64>(st.st_nlink);
    out.mtime_ns = static_cast<s64>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    out.ctime_ns = static_cast<s64>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
}

int stream_from_fd(int fd, const char* mode, unique_file& out) {
    std::FILE* f = ::fdopen(fd, mode);
    if (f == nullptr) {
        int err = errno;
        ::close(fd);
        return err;
    }
    out.reset(f);
    return 0;
}

int plat_stat(const char* path, file_status& out) {
    struct stat st {};
    if (::stat(path, &st) != 0) {
        out = file_status{};
        return errno;
    }
    status_from_stat(st, out);
    return 0;
}

int plat_read_link(const char* path, char* out, std::size_t cap, std::size_t* length) {
    *length = 0;
    if (cap == 0) {
        return ENAMETOOLONG;
    }
    const ssize_t n = ::readlink(path, out, cap);
    if (n < 0) {
        out[0] = '\0';
        return errno;
    }
    // A text that fills the buffer may have been cut.
    if (static_cast<std::size_t>(n) >= cap) {
        out[0] = '\0';
        return ENAMETOOLONG;
    }
    out[n] = '\0';
    *length = static_cast<std::size_t>(n);
    return 0;
}

bool is_not_found_error(int err) {
    return err == ENOENT || err == ENOTDIR;
}

bool is_descriptor_limit_error(int err) {
    return err == EMFILE || err == ENFILE;
}

bool plat_access(const char* path, unsigned bits) {
    int mode = 0;
    if (bits & access_read) {
        mode |= R_OK;
    }
    if (bits & access_write) {
        mode |= W_OK;
    }
    if (bits & access_exec) {
        mode |= X_OK;
    }
    return ::faccessat(AT_FDCWD, path, mode == 0 ? F_OK : mode, AT_EACCESS) == 0;
}

bool same_file(const file_status& a, const file_status& b) {
    return a.kind != file_kind::none && b.kind != file_kind::none && a.dev == b.dev &&
           a.ino == b.ino;
}

bool same_file(const char* a, const char* b) {
    file_status sa, sb;
    if (plat_stat(a, sa) != 0 || plat_stat(b, sb) != 0) {
        return false;
    }
    return same_file(sa, sb);
}

u32 plat_getuid() {
    return static_cast<u32>(::geteuid());
}

int plat_mkdir(const char* path) {
    return ::mkdir(path, 0777) == 0 ? 0 : errno;
}
int plat_unlink(const char* path) {
    return ::unlink(path) == 0 ? 0 : errno;
}
int plat_rmdir(const char* path) {
    return ::rmdir(path) == 0 ? 0 : errno;
}
int plat_rename(const char* from, const char* to) {
    if (int err = refuse_watched_log(to); err != 0) {
        return err;
    }
    return ::rename(from, to) == 0 ? 0 : errno;
}

unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
    if (this != &o) {
        reset(o.release());
    }
    return *this;
}

void unique_fd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

int close_fd(unique_fd& fd) {
    int raw = fd.release();
    if (raw < 0) {
        return 0;
    }
    return ::close(raw) == 0 ? 0 : errno;
}

namespace {

// Clears O_NONBLOCK (set so that the open never waits) once the descriptor is
// known to be a regular file other than the run's log, and fills `status`
// (when given) from what fstat read. Returns 0 or the error number.
int require_regular_blocking(int fd, file_status* status) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        return errno;
    }
    if (!S_ISREG(st.st_mode)) {
        return not_regular_file_error;
    }
    file_status found;
    status_from_stat(st, found);
    if (int err = refuse_watched_log(found); err != 0) {
        return err;
    }
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        return errno;
    }
    if (status != nullptr) {
        status_from_stat(st, *status);
    }
    return 0;
}

} // namespace

int open_regular_fd(const char* path, int flags, unique_fd& out, file_status* status) {
    // O_NONBLOCK: a FIFO without a writer (or a reader) would hold the open for
    // ever; opened at once, it is refused like every other special file.
    unique_fd fd(::open(path, flags | O_CLOEXEC | O_NONBLOCK, 0600));
    if (!fd) {
        const int err = errno;
        // A FIFO opened for writing without a reader, or a device that is not
        // there: what matters is that it is no regular file.
        struct stat st {};
        if (err == ENXIO && ::stat(path, &st) == 0 && !S_ISREG(st.st_mode)) {
            return not_regular_file_error;
        }
        return err;
    }
    if (int err = require_regular_blocking(fd.get(), status); err != 0) {
        return err;
    }
    out = std::move(fd);
    return 0;
}

int open_private(const char* path, open_how how, unique_fd& out, unlink_on_signal* guard) {
    int flags = O_NOFOLLOW;
    bool creates = false;
    switch (how) {
    case open_how::read:
        flags |= O_RDONLY;
        break;
    case open_how::create_new:
        flags |= O_WRONLY | O_CREAT | O_EXCL;
        creates = true;
        break;
    case open_how::create_new_rw:
        flags |= O_RDWR | O_CREAT | O_EXCL;
        creates = true;
        break;
    case open_how::truncate:
        // Emptied only once it is known to be a regular file.
        flags |= O_WRONLY | O_CREAT;
        break;
    case open_how::append:
        flags |= O_WRONLY | O_CREAT | O_APPEND;
        break;
    }
    if (creates && guard != nullptr) {
        const cleanup_signals_held held;
        int err = open_regular_fd(path, flags, out);
        if (err == 0) {
            guard->add_file(path, out.get());
        }
        return err;
    }
    int err = open_regular_fd(path, flags, out);
    if (err == 0 && how == open_how::truncate && ::ftruncate(out.get(), 0) != 0) {
        err = errno;
        out.reset();
    }
    return err;
}

int open_private_stream(const char* path, open_how how, unique_file& out, unlink_on_signal* guard) {
    unique_fd fd;
    int err = open_private(path, how, fd, guard);
    if (err != 0) {
        return err;
    }
    const char* mode = how == open_how::read            ? "rb"
                       : how == open_how::append        ? "ab"
                       : how == open_how::create_new_rw ? "w+b"
                                                        : "wb";
    return stream_from_fd(fd.release(), mode, out);
}

replacing_writer::~replacing_writer() {
    abandon();
}

namespace {

// Creates a private temporary file from `pattern` (ending in "XXXXXX") and
// guards it, with the clean-up signals held back across both. Returns the
// descriptor, or -1 with errno set.
int make_guarded_temp(std::vector<char>& name, unlink_on_signal& guard) {
    const cleanup_signals_held held;
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0) {
        guard.add_file(name.data(), fd);
    }
    return fd;
}

std::vector<char> temp_pattern(const std::string& path) {
    std::vector<char> name(path.begin(), path.end());
    for (char c : std::string_view(".tmpXXXXXX")) {
        name.push_back(c);
    }
    name.push_back('\0');
    return name;
}

} // namespace

int replacing_writer::open(const char* target) {
    abandon();
    if (int err = refuse_watched_log(target); err != 0) {
        return err;
    }
    target_ = target;
    std::vector<char> name = temp_pattern(target_);
    int fd = make_guarded_temp(name, guard_);
    if (fd < 0 && errno == ENAMETOOLONG) {
        // The target's own name is as long as a name may be: the temporary
        // file does without it.
        const std::size_t cut = path_last_separator(target_);
        name = temp_pattern(cut == std::string::npos ? std::string() : target_.substr(0, cut + 1));
        fd = make_guarded_temp(name, guard_);
    }
    if (fd < 0) {
        const int err = errno;
        guard_.release();
        return err;
    }
    temp_.assign(name.data());
    writeback_from_ = 0;
    int err = stream_from_fd(fd, "w+b", file_);
    if (err != 0) {
        guard_.remove_file(temp_);
        temp_.clear();
        guard_.release();
    }
    return err;
}

void replacing_writer::start_writeback() {
    constexpr u64 step = u64{8} << 20;
    if (!file_) {
        return;
    }
    const off_t at = ::ftello(file_.get());
    if (at < 0 || static_cast<u64>(at) < writeback_from_ + step) {
        return;
    }
    // Only what stdio has handed to the system is written; a failure here is
    // of no consequence, as commit syncs the whole file anyway.
    const u64 end = static_cast<u64>(at) / step * step;
    (void)::sync_file_range(::fileno(file_.get()), static_cast<off_t>(writeback_from_),
                            static_cast<off_t>(end - writeback_from_), SYNC_FILE_RANGE_WRITE);
    writeback_from_ = end;
}

namespace {
std::atomic<int> g_injected_close_error{0};
} // namespace

void replacing_writer::fail_closes_for_test(int err) {
    g_injected_close_error.store(err, std::memory_order_relaxed);
}

int replacing_writer::commit(const std::function<bool()>& last_check) {
    return finish(true, last_check ? &last_check : nullptr);
}

int replacing_writer::commit_new() {
    return finish(false, nullptr);
}

namespace {

// Gives `temp` the name `target` unless a file of that name is there already
// (EEXIST). Returns 0 or the error number.
int rename_no_replace(const char* temp, const char* target) {
    if (::renameat2(AT_FDCWD, temp, AT_FDCWD, target, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    const int err = errno;
    if (err != EINVAL && err != ENOSYS && err != ENOTSUP) {
        return err;
    }
    // A file system without it: a hard link is never made over a name in use
    // (the temporary name goes with the caller's clean-up).
    return ::link(temp, target) == 0 ? 0 : errno;
}

} // namespace

int replacing_writer::finish(bool replace, const std::function<bool()>* last_check) {
    if (!file_) {
        return EBADF;
    }
    int err = 0;
    if (std::fflush(file_.get()) != 0 || ::fsync(::fileno(file_.get())) != 0) {
        err = errno;
    }
    std::FILE* f = file_.release();
    if (std::fclose(f) != 0 && err == 0) {
        err = errno;
    }
    if (err == 0) {
        err = g_injected_close_error.load(std::memory_order_relaxed);
    }
    if (err == 0 && last_check != nullptr && !(*last_check)()) {
        err = ECANCELED;
    }
    if (err == 0) {
        if (replace) {
            err = ::rename(temp_.c_str(), target_.c_str()) == 0 ? 0 : errno;
        } else {
            err = rename_no_replace(temp_.c_str(), target_.c_str());
        }
    }
    // The temporary name, where it is still there (a failure, or a link made
    // in place of the rename), goes only while it leads to the file written.
    guard_.remove_file(temp_);
    temp_.clear();
    guard_.release();
    return err;
}

int replacing_writer::discard() {
    int err = 0;
    if (file_) {
        std::FILE* f = file_.release();
        if (std::fclose(f) != 0) {
            err = errno;
        }
        if (err == 0) {
            err = g_injected_close_error.load(std::memory_order_relaxed);
        }
    }
    if (!temp_.empty()) {
        guard_.remove_file(temp_);
        temp_.clear();
    }
    guard_.release();
    return err;
}

void replacing_writer::abandon() {
    (void)discard();
}

namespace {

// One past the highest signal number.
constexpr int signal_limit = NSIG;

// The faults the processor raises on the thread that caused them. They are
// never held back: a blocked one ends the process at once, before any handler
// (a sanitizer's included) could say where it came from.
bool is_fault_signal(int sig) {
    return sig == SIGSEGV || sig == SIGBUS || sig == SIGFPE || sig == SIGILL || sig == SIGTRAP ||
           sig == SIGSYS;
}

// The signals that the clean-up holds back: every ending signal but the faults.
sigset_t held_cleanup_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < signal_limit; ++sig) {
        if (is_ending_signal(sig) && !is_fault_signal(sig)) {
            sigaddset(&set, sig);
        }
    }
    return set;
}

enum slot_kind : int { slot_free = 0, slot_file = 1, slot_dir = 2, slot_tree = 3 };

// One guarded path. The handler reads `kind` and then the rest, so all of it
// is complete before its kind is set and its kind is cleared before it is
// wiped or closed. A file whose identity is known (`identified`) is removed
// only while its name still leads to it.
struct cleanup_slot {
    std::atomic<int> kind{slot_free};
    int fd = -1;
    bool identified = false;
    dev_t dev = 0;
    ino_t ino = 0;
    char path[4096] = {};
};
static_assert(std::atomic<int>::is_always_lock_free);

// Shared with the signal handler, hence plain globals. `in_use`, `previous`
// and `installed` change only on the thread that makes the guards; `in_use`
// counts guarded paths and tied children. `previous` and `installed` are
// indexed by signal number.
struct cleanup_globals {
    std::array<cleanup_slot, signal_cleanup_slots> slots;
    std::array<std::atomic<int>, tied_child_slots> children{};
    std::size_t in_use = 0;
    std::array<struct sigaction, signal_limit> previous{};
    std::array<bool, signal_limit> installed{};
};
cleanup_globals g_cleanup;

// Kills the process group of every tied child and waits for the child: once
// it is gone, nothing of it writes into a guarded directory any more. Only
// kill and waitpid: safe in a signal handler.
void end_tied_children() {
    for (std::atomic<int>& child : g_cleanup.children) {
        const int pid = child.load();
        if (pid <= 0) {
            continue;
        }
        // The group it leads, and the child itself should it have joined the
        // group of another stage.
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

// Whether `path` still names the directory held open on `fd`.
bool names_held_directory(const char* path, int fd) {
    struct stat held {};
    struct stat named {};
    return ::fstat(fd, &held) == 0 && ::lstat(path, &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

// Removes one guarded file, an identified one only while its name still leads
// to it: a file that has taken the name meanwhile is another's. Returns 0 or
// the error number (ENOENT also when the name leads to another file).
int remove_guarded_file(const cleanup_slot& s) {
    if (s.identified) {
        struct stat named {};
        if (::lstat(s.path, &named) != 0) {
            return errno;
        }
        if (named.st_dev != s.dev || named.st_ino != s.ino) {
            return ENOENT;
        }
    }
    return ::unlink(s.path) == 0 ? 0 : errno;
}

// Removes one guarded directory that is empty by now (a tree only by the name
// it was guarded under); true when it went.
bool remove_guarded_directory(const cleanup_slot& s) {
    const int kind = s.kind.load();
    if (kind == slot_tree) {
        return names_held_directory(s.path, s.fd) && ::rmdir(s.path) == 0;
    }
    return kind == slot_dir && ::rmdir(s.path) == 0;
}

// Only system calls (unlink, rmdir, getdents, stat): safe in a signal handler
// and without memory. The tied children end first.
void remove_guarded_paths() {
    end_tied_children();
    for (cleanup_slot& s : g_cleanup.slots) {
        const int kind = s.kind.load();
        if (kind == slot_file) {
            (void)remove_guarded_file(s);
        } else if (kind == slot_tree) {
            empty_directory(s.fd);
        }
    }
    // Directories until none more can go, so that one inside another goes
    // first whatever the order in which they were added.
    std::array<bool, signal_cleanup_slots> gone{};
    for (bool progress = true; progress;) {
        progress = false;
        for (std::size_t i = 0; i < g_cleanup.slots.size(); ++i) {
            if (!gone[i] && remove_guarded_directory(g_cleanup.slots[i])) {
                gone[i] = true;
                progress = true;
            }
        }
    }
}

void on_cleanup_signal(int sig) {
    remove_guarded_paths();
    // The default action again, and the signal once more, unblocked here so
    // that it ends the process now, also when another handler called this one.
    // A fault comes back by itself once the handler returns, should the raised
    // one not end the process first.
    if (sig > 0 && sig < signal_limit) {
        ::sigaction(sig, &g_cleanup.previous[static_cast<std::size_t>(sig)], nullptr);
    }
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::raise(sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

void install_cleanup_handler() {
    struct sigaction ours {};
    ours.sa_handler = on_cleanup_signal;
    sigemptyset(&ours.sa_mask);
    for (int sig = 1; sig < signal_limit; ++sig) {
        if (is_ending_signal(sig)) {
            sigaddset(&ours.sa_mask, sig);
        }
    }
    for (int sig = 1; sig < signal_limit; ++sig) {
        const auto i = static_cast<std::size_t>(sig);
        g_cleanup.installed[i] = false;
        if (!is_ending_signal(sig)) {
            continue;
        }
        // A signal the process ignores or handles itself (a sanitizer's
        // runtime too) is left as it is.
        if (::sigaction(sig, nullptr, &g_cleanup.previous[i]) == 0 &&
            (g_cleanup.previous[i].sa_flags & SA_SIGINFO) == 0 &&
            g_cleanup.previous[i].sa_handler == SIG_DFL) {
            g_cleanup.installed[i] = ::sigaction(sig, &ours, nullptr) == 0;
        }
    }
}

void restore_cleanup_handler() {
    for (int sig = 1; sig < signal_limit; ++sig) {
        const auto i = static_cast<std::size_t>(sig);
        if (g_cleanup.installed[i]) {
            ::sigaction(sig, &g_cleanup.previous[i], nullptr);
            g_cleanup.installed[i] = false;
        }
    }
}

// One more guarded path or tied child: the handler is in place from the first.
void count_in_use() {
    if (++g_cleanup.in_use == 1) {
        install_cleanup_handler();
    }
}

void count_released() {
    if (--g_cleanup.in_use == 0) {
        restore_cleanup_handler();
    }
}

} // namespace

bool is_ending_signal(int sig) {
    switch (sig) {
    case SIGHUP:
    case SIGINT:
    case SIGQUIT:
    case SIGILL:
    case SIGTRAP:
    case SIGABRT:
    case SIGBUS:
    case SIGFPE:
    case SIGUSR1:
    case SIGSEGV:
    case SIGUSR2:
    case SIGPIPE:
    case SIGALRM:
    case SIGTERM:
    case SIGXCPU:
    case SIGXFSZ:
    case SIGVTALRM:
    case SIGPROF:
    case SIGIO: // SIGPOLL
    case SIGSYS:
#ifdef SIGSTKFLT
    case SIGSTKFLT:
#endif
#ifdef SIGPWR
    case SIGPWR:
#endif
        return true;
    default:
        return sig >= SIGRTMIN && sig <= SIGRTMAX;
    }
}

bool unlink_on_signal::add(const std::string& path, int kind, int fd, const void* identity) {
    if (count_ == max_paths || path.empty() || path.size() >= sizeof(cleanup_slot::path)) {
        return false;
    }
    for (std::size_t i = 0; i < g_cleanup.slots.size(); ++i) {
        cleanup_slot& s = g_cleanup.slots[i];
        if (s.kind.load() != slot_free) {
            continue;
        }
        std::memcpy(s.path, path.c_str(), path.size() + 1);
        s.fd = fd;
        const auto* st = static_cast<const struct stat*>(identity);
        s.identified = st != nullptr;
        s.dev = st != nullptr ? st->st_dev : 0;
        s.ino = st != nullptr ? st->st_ino : 0;
        s.kind.store(kind);
        slots_[count_++] = static_cast<int>(i);
        count_in_use();
        return true;
    }
    return false;
}

void unlink_on_signal::add_file(const std::string& path) {
    struct stat st {};
    const bool regular = ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    add(path, slot_file, -1, regular ? &st : nullptr);
}

void unlink_on_signal::add_file(const std::string& path, int fd) {
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    add(path, slot_file, -1, known ? &st : nullptr);
}

int unlink_on_signal::remove_file(const std::string& path) {
    for (std::size_t k = 0; k < count_; ++k) {
        const auto i = static_cast<std::size_t>(slots_[k]);
        cleanup_slot& s = g_cleanup.slots[i];
        if (s.kind.load() != slot_file || path != s.path) {
            continue;
        }
        const int err = remove_guarded_file(s);
        drop_slot(k);
        return err;
    }
    return ENOENT;
}

void unlink_on_signal::add_directory(const std::string& dir,
                                     std::initializer_list<std::string_view> names) {
    for (std::string_view name : names) {
        add(path_join(dir, name), slot_file);
    }
    add(dir, slot_dir);
}

int unlink_on_signal::add_tree(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    if (!add(dir, slot_tree, fd)) {
        ::close(fd);
        return dir.size() >= sizeof(cleanup_slot::path) ? ENAMETOOLONG : EBUSY;
    }
    return 0;
}

void unlink_on_signal::remove_now() {
    for (std::size_t k = 0; k < count_; ++k) {
        cleanup_slot& s = g_cleanup.slots[static_cast<std::size_t>(slots_[k])];
        const int kind = s.kind.load();
        if (kind == slot_file) {
            (void)remove_guarded_file(s);
        } else if (kind == slot_tree) {
            empty_directory(s.fd);
        }
    }
    // The innermost directory was added last.
    for (std::size_t k = count_; k-- > 0;) {
        remove_guarded_directory(g_cleanup.slots[static_cast<std::size_t>(slots_[k])]);
    }
    release();
}

cleanup_signals_held::cleanup_signals_held() {
    static_assert(sizeof(sigset_t) <= sizeof old_);
    const sigset_t hold = held_cleanup_set();
    sigset_t old;
    sigemptyset(&old);
    ::pthread_sigmask(SIG_BLOCK, &hold, &old);
    std::memcpy(old_.data(), &old, sizeof old);
}

cleanup_signals_held::~cleanup_signals_held() {
    sigset_t old;
    std::memcpy(&old, old_.data(), sizeof old);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void unlink_on_signal::drop_slot(std::size_t k) {
    cleanup_slot& s = g_cleanup.slots[static_cast<std::size_t>(slots_[k])];
    s.kind.store(slot_free);
    OPENSSL_cleanse(s.path, sizeof s.path);
    if (s.fd >= 0) {
        ::close(s.fd);
        s.fd = -1;
    }
    s.identified = false;
    count_released();
    for (std::size_t j = k + 1; j < count_; ++j) {
        slots_[j - 1] = slots_[j];
    }
    --count_;
}

void unlink_on_signal::release() {
    while (count_ > 0) {
        drop_slot(count_ - 1);
    }
}

bool tie_child(int pid) {
    for (std::atomic<int>& child : g_cleanup.children) {
        if (child.load() == 0) {
            child.store(pid);
            count_in_use();
            return true;
        }
    }
    return false;
}

void untie_child(int pid) {
    for (std::atomic<int>& child : g_cleanup.children) {
        if (pid > 0 && child.load() == pid) {
            child.store(0);
            count_released();
            return;
        }
    }
}

void remove_guarded_and_exit(const char* text) noexcept {
    remove_guarded_paths();
    write_fd_all(STDERR_FILENO, text);
    ::_exit(1);
}

u32 usable_cpu_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) {
            return static_cast<u32>(n);
        }
    }
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? n : 1;
}

bool get_temp_env(std::string& out) {
    const char* v = std::getenv("TEMP");
    if (v == nullptr || *v == '\0') {
        v = std::getenv("TMPDIR");
    }
    if (v == nullptr || *v == '\0') {
        v = "/tmp";
    }
    if (std::strlen(v) > 1024) {
        return false;
    }
    out.assign(v);
    return true;
}

u32 plat_getpid() {
    return static_cast<u32>(::getpid());
}

int disable_core_dumps() {
    struct rlimit rl {};
    rl.rlim_cur = 0;
    rl.rlim_max = 0;
    return ::setrlimit(RLIMIT_CORE, &rl) == 0 ? 0 : errno;
}

int locked_pages::allocate(std::size_t size) {
    release();
    const long page = ::sysconf(_SC_PAGESIZE);
    const std::size_t step = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const std::size_t mapped = (size + step - 1) / step * step;
    void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        return errno;
    }
    // Best effort: neither a refused lock nor a kernel without MADV_DONTDUMP
    // makes the memory unusable (core dumps are off anyway).
    ::madvise(p, mapped, MADV_DONTDUMP);
    locked_ = ::mlock(p, mapped) == 0;
    data_ = p;
    size_ = size;
    mapped_ = mapped;
    return 0;
}

void locked_pages::release() noexcept {
    if (data_ == nullptr) {
        return;
    }
    OPENSSL_cleanse(data_, mapped_);
    if (locked_) {
        ::munlock(data_, mapped_);
    }
    ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
    locked_ = false;
}
