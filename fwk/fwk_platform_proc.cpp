/*
 * Starts commands through posix_spawn and collects how they ended, and wraps a few system sources.
 * proc_run_quiet calls proc_run, which calls proc_run_pipeline. That function builds one shared
 * spawn_attrs record, creates every pipe, starts each stage through spawn_stage with its own file
 * actions, closes the caller's copies of the pipe ends, sends the input data, waits for every
 * started stage, and turns the last stage's status into a shell-style exit code. With
 * end_with_caller set, the stages share the process group the first stage leads, and
 * cleanup_signals_held brackets both the step from spawn to tie_child and the step from
 * untie_child to the reap. The other functions are standalone wrappers that retry on EINTR and
 * return the error number.
 */
#include "fwk/fwk_platform_proc.h"

#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_stat.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <optional>
#include <pthread.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

// Passed to every posix_spawn, so each child gets the caller's environment as it is at the moment
// of the spawn.
extern char** environ;

namespace {

// Owns a posix_spawn file-actions record.
class spawn_actions {
public:
    // ok_ records whether init succeeded, and the destructor destroys the record only in that
    // case.
    spawn_actions() { ok_ = ::posix_spawn_file_actions_init(&fa_) == 0; }
    ~spawn_actions() {
        if (ok_) {
            ::posix_spawn_file_actions_destroy(&fa_);
        }
    }
    spawn_actions(const spawn_actions&) = delete;
    spawn_actions& operator=(const spawn_actions&) = delete;
    bool ok() const { return ok_; }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_{};
    bool ok_ = false;
};

// Owns a posix_spawn attributes record: children start with every signal at its
// default action and none blocked, whatever the caller had set.
class spawn_attrs {
public:
    // A full set given to setsigdefault resets every signal to its default action in the child,
    // and an empty set given to setsigmask unblocks all of them; both take effect only because the
    // two flags are also set.
    spawn_attrs() {
        ok_ = ::posix_spawnattr_init(&attr_) == 0;
        if (!ok_) {
            return;
        }
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        ok_ =
            ::posix_spawnattr_setsigmask(&attr_, &none) == 0 &&
            ::posix_spawnattr_setsigdefault(&attr_, &all) == 0 &&
            ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~spawn_attrs() { ::posix_spawnattr_destroy(&attr_); }
    spawn_attrs(const spawn_attrs&) = delete;
    spawn_attrs& operator=(const spawn_attrs&) = delete;
    bool ok() const { return ok_; }
    posix_spawnattr_t* get() { return &attr_; }
    // The next child joins process group `group`, or leads a new one with 0.
    bool set_group(pid_t group) {
        short flags = 0;
        return ::posix_spawnattr_getflags(&attr_, &flags) == 0 &&
               ::posix_spawnattr_setpgroup(&attr_, group) == 0 &&
               ::posix_spawnattr_setflags(&attr_,
                                          static_cast<short>(flags | POSIX_SPAWN_SETPGROUP)) == 0;
    }

private:
    posix_spawnattr_t attr_{};
    bool ok_ = false;
};

// Both ends close when the pair is destroyed, so an early return from proc_run_pipeline closes
// every pipe made so far.
struct pipe_pair {
    unique_fd read;
    unique_fd write;
};

// O_CLOEXEC keeps the ends out of children. A child receives an end only through a dup2 file
// action, and the new descriptor that dup2 makes does not carry close-on-exec.
int make_pipe(pipe_pair& p) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return errno;
    }
    p.read.reset(fds[0]);
    p.write.reset(fds[1]);
    return 0;
}

// Whether a directory on PATH holds something by the bare name `name`.
bool named_on_path(const std::string& name) {
    // An empty PATH entry stands for the current directory. stat follows links and accepts an
    // entry of any kind, so a directory or an unreadable file by that name also counts.
    return any_path_dir([&](std::string_view dir) {
        struct stat st {};
        return ::stat(path_join(dir.empty() ? "." : dir, name).c_str(), &st) == 0;
    });
}

// The exit status the shell gives a command that could not start: 127 when
// nothing of its name was found (also where a directory on PATH could not be
// searched, whose EACCES the lookup reports), 126 when it was found but could
// not run.
int start_error_status(int err, const std::string& program) {
    if (err == ENOENT || err == ENOTDIR) {
        return 127;
    }
    // For a bare name, EACCES when no PATH directory holds the name must come from a directory
    // that could not be searched, so the result is 127. A file that is there but cannot be
    // executed gives 126.
    if (err == EACCES && program.find('/') == std::string::npos && !named_on_path(program)) {
        return 127;
    }
    return 126;
}

// Writes everything. SIGPIPE is blocked for this thread only while it writes,
// so that a child that ends without reading gives EPIPE instead of ending the
// caller; a SIGPIPE raised by the write is taken off the pending set before the
// old mask comes back, and the process-wide action is never touched. Returns 0
// or the error number.
int write_all_without_sigpipe(int fd, std::span<const unsigned char> data) {
    sigset_t pipe_only;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    // A SIGPIPE that was already pending before the write is not the write's doing, and it is left
    // pending for the caller.
    const bool was_pending = ::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
    sigset_t old;
    if (int err = ::pthread_sigmask(SIG_BLOCK, &pipe_only, &old); err != 0) {
        return err;
    }
    int err = 0;
    std::size_t done = 0;
    while (done < data.size()) {
        // A partial write moves `done` forward and the loop writes the rest.
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            err = errno;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // A zero timeout makes sigtimedwait take the pending SIGPIPE without waiting. Any result other
    // than EINTR ends the loop, including EAGAIN when no SIGPIPE is pending.
    if (err == EPIPE && !was_pending) {
        struct timespec none {};
        while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return err;
}

// waitpid is retried on EINTR. `status` is meaningful only when the function returns 0.
int wait_child(pid_t pid, int& status) {
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) {
            return 0;
        }
        if (errno != EINTR) {
            return errno;
        }
    }
}

// Waits for a tied child: first until it has ended, leaving it unreaped, so
// that a clean-up signal meanwhile still finds it by its process ID; then it
// is untied and reaped with the signals held, so that no signal looks for it
// once its ID is free for another process.
int wait_tied_child(pid_t pid, int& status) {
    siginfo_t info{};
    int err = 0;
    // WNOWAIT leaves the child a zombie, so its process ID stays reserved while signals are still
    // open.
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    // Held until the function returns, covering both untie_child and the reap.
    const cleanup_signals_held held;
    untie_child(pid);
    const int reaped = wait_child(pid, status);
    // An error from waitid takes precedence, but the child is reaped in either case.
    return err != 0 ? err : reaped;
}

// Starts one stage; a tied one is tied before any clean-up signal can come.
int spawn_stage(pid_t& pid, const std::string& program, posix_spawn_file_actions_t* fa,
                posix_spawnattr_t* attrs, char* const* args, bool tied) {
    // Taken before the spawn and kept until tie_child, so no clean-up signal can arrive between
    // the two. Untied stages hold nothing.
    std::optional<cleanup_signals_held> held;
    if (tied) {
        held.emplace();
    }
    // A program containing '/' is spawned by that path. Otherwise posix_spawnp searches PATH for
    // args[0].
    const int rc = program.find('/') != std::string::npos
                       ? ::posix_spawn(&pid, program.c_str(), fa, attrs, args, environ)
                       : ::posix_spawnp(&pid, args[0], fa, attrs, args, environ);
    // The call returns rc when the spawn failed, when the stage is untied, or when tying
    // succeeded.
    if (rc != 0 || !tied || tie_child(pid)) {
        return rc;
    }
    // No slot to tie it to: it does not run untied.
    ::kill(-pid, SIGKILL);
    int status = 0;
    wait_child(pid, status);
    // Setting pid to -1 keeps the caller from waiting for a child that has already been reaped,
    // and EAGAIN records the stage as not started.
    pid = -1;
    return EAGAIN;
}

// Characters that never need quoting in a POSIX shell word.
bool is_safe_shell_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("_@%+=:,./-", c) != nullptr;
}

} // namespace

int proc_run_pipeline(std::span<const std::vector<std::string>> stages,
                      std::span<const unsigned char> stdin_data, int out_fd, proc_outcome& outcome,
                      const proc_options& options) {
    const int stdout_fd = options.stdout_fd;
    // With both stderr_fd and out_fd at -1, standard error stays the caller's own.
    const int stderr_fd = options.stderr_fd >= 0 ? options.stderr_fd : out_fd;
    const char* work_dir = options.work_dir;
    const bool tied = options.end_with_caller;
    // Reset before any early return, so a failed call leaves no stale fields.
    outcome = proc_outcome{};
    if (stages.empty()) {
        return EINVAL;
    }
    for (const auto& argv : stages) {
        if (argv.empty() || argv[0].empty()) {
            return EINVAL;
        }
    }
    spawn_attrs attrs;
    if (!attrs.ok()) {
        return ENOMEM;
    }

    pipe_pair input;
    // With no data there is no input pipe, and stage 0 opens /dev/null instead.
    if (!stdin_data.empty()) {
        if (int err = make_pipe(input); err != 0) {
            return err;
        }
    }
    // links[i] connects stage i to stage i + 1.
    std::vector<pipe_pair> links(stages.size() - 1);
    for (auto& link : links) {
        if (int err = make_pipe(link); err != 0) {
            return err;
        }
    }

    // -1 marks a stage that did not start, and start_errors records why. A failed stage does not
    // stop the later ones: with stage 1 of 3 missing, stage 0 gets EPIPE and stage 2 reads end of
    // file once the caller's ends close.
    std::vector<pid_t> pids(stages.size(), -1);
    std::vector<int> start_errors(stages.size(), 0);
    for (std::size_t i = 0; i < stages.size(); ++i) {
        spawn_actions fa;
        if (!fa.ok()) {
            start_errors[i] = ENOMEM;
            continue;
        }
        int rc = 0;
        // The order is standard input, standard output, standard error, then closefrom 3. Because
        // the dup2 targets are 0 to 2, closefrom removes the pipe originals and every other
        // descriptor.
        if (i == 0) {
            rc = stdin_data.empty()
                     ? ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0)
                     : ::posix_spawn_file_actions_adddup2(fa.get(), input.read.get(), 0);
        } else {
            rc = ::posix_spawn_file_actions_adddup2(fa.get(), links[i - 1].read.get(), 0);
        }
        // Each middle stage writes into the next link. The last stage writes to stdout_fd,
        // otherwise to out_fd, otherwise to the caller's own output.
        if (rc == 0 && i + 1 < stages.size()) {
            rc = ::posix_spawn_file_actions_adddup2(fa.get(), links[i].write.get(), 1);
        } else if (rc == 0 && stdout_fd >= 0) {
            rc = ::posix_spawn_file_actions_adddup2(fa.get(), stdout_fd, 1);
        } else if (rc == 0 && out_fd >= 0) {
            rc = ::posix_spawn_file_actions_adddup2(fa.get(), out_fd, 1);
        }
        if (rc == 0 && stderr_fd >= 0) {
            rc = ::posix_spawn_file_actions_adddup2(fa.get(), stderr_fd, 2);
        }
        // Every tied stage in the group the first one leads.
        if (rc == 0 && tied && !attrs.set_group(i == 0 || pids[0] <= 0 ? 0 : pids[0])) {
            rc = ENOMEM;
        }
        if (rc == 0) {
            rc = ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
        }
        if (rc == 0 && work_dir != nullptr) {
            // The chdir happens in the child before exec, which is why a relative program path is
            // first made absolute against the caller's directory below.
            rc = ::posix_spawn_file_actions_addchdir_np(fa.get(), work_dir);
        }
        if (rc != 0) {
            start_errors[i] = rc;
            continue;
        }
        std::vector<char*> args;
        args.reserve(stages[i].size() + 1);
        for (const auto& a : stages[i]) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        pid_t pid = -1;
        // A bare name is found beside the running program first, then on PATH;
        // the child still sees the name it was given as its argv[0].
        std::string program = resolve_program(stages[i][0]);
        // For example, "./tool" with work_dir "/w" and caller directory "/home/x" becomes
        // "/home/x/./tool". If getcwd fails, the path stays as given.
        if (work_dir != nullptr && program.find('/') != std::string::npos &&
            !path_is_absolute(program)) {
            std::string cwd;
            if (plat_getcwd(cwd) == 0) {
                program = path_join(cwd, program);
            }
        }
        rc = spawn_stage(pid, program, fa.get(), attrs.get(), args.data(), tied);
        if (rc != 0) {
            start_errors[i] = rc;
        } else {
            pids[i] = pid;
        }
    }

    // Only the children hold the pipe ends now, so every reader sees end of file
    // once its writer is gone.
    input.read.reset();
    for (auto& link : links) {
        link.read.reset();
        link.write.reset();
    }
    // The data is sent only once every stage is running and the other pipe ends are closed. If
    // stage 0 did not start, nothing is sent and input_error stays 0. Closing the write end
    // afterwards gives stage 0 end of file.
    if (input.write) {
        if (pids[0] > 0) {
            outcome.input_error = write_all_without_sigpipe(input.write.get(), stdin_data);
        }
        input.write.reset();
    }

    // Every started stage is waited for even after a wait error, so none is left unreaped. Only
    // the first error is kept.
    int wait_error = 0;
    int last_status = 0;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        if (pids[i] <= 0) {
            continue;
        }
        int status = 0;
        int err = tied ? wait_tied_child(pids[i], status) : wait_child(pids[i], status);
        if (err != 0 && wait_error == 0) {
            wait_error = err;
        }
        // Only the last stage's status counts; the statuses of earlier stages are dropped.
        if (i + 1 == stages.size()) {
            last_status = status;
        }
    }
    if (wait_error != 0) {
        return wait_error;
    }

    std::size_t last = stages.size() - 1;
    // For example, a last stage that failed with ENOENT gives exit_code 127 with started still
    // false.
    if (pids[last] <= 0) {
        outcome.start_error = start_errors[last];
        outcome.exit_code =
            start_error_status(start_errors[last], resolve_program(stages[last][0]));
        return 0;
    }
    outcome.started = true;
    if (WIFSIGNALED(last_status)) {
        outcome.signalled = true;
        outcome.signal = WTERMSIG(last_status);
        // For example, SIGKILL, which is 9, gives 137.
        outcome.exit_code = 128 + outcome.signal;
    } else {
        outcome.exit_code = WEXITSTATUS(last_status);
    }
    return 0;
}

int proc_run(const std::vector<std::string>& argv, std::span<const unsigned char> stdin_data,
             int out_fd, proc_outcome& outcome) {
    return proc_run_pipeline(std::span<const std::vector<std::string>>(&argv, 1), stdin_data,
                             out_fd, outcome);
}

int proc_run_quiet(const std::vector<std::string>& argv, proc_outcome& outcome) {
    outcome = proc_outcome{};
    // null_out closes when the function returns. Each child has its own copy through dup2.
    unique_fd null_out(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_out) {
        return errno;
    }
    return proc_run(argv, {}, null_out.get(), outcome);
}

// For example, {"ls", "a b", "it's"} gives: ls 'a b' 'it'\''s'. An empty word is never safe and
// comes out as ''.
std::string shell_quote_argv(std::span<const std::string> argv) {
    std::string out;
    for (const auto& word : argv) {
        if (!out.empty()) {
            out.push_back(' ');
        }
        bool safe = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
            return is_safe_shell_char(static_cast<unsigned char>(c));
        });
        if (safe) {
            out.append(word);
            continue;
        }
        out.push_back('\'');
        for (char c : word) {
            if (c == '\'') {
                // Closes the quoted run, adds an escaped quote, and reopens the run.
                out.append("'\\''");
            } else {
                out.push_back(c);
            }
        }
        out.push_back('\'');
    }
    return out;
}

std::string temp_dir_from_env() {
    const char* v = std::getenv("TEMP");
    if (v == nullptr || *v == '\0') {
        v = std::getenv("TMPDIR");
    }
    if (v == nullptr || *v == '\0') {
        v = "/tmp";
    }
    return std::string(v);
}

int plat_getrandom(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // getrandom may fill less than was asked, so the loop asks again for the rest.
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

int plat_uname(uname_info& out) {
    struct utsname u {};
    if (::uname(&u) != 0) {
        return errno;
    }
    out.sysname = u.sysname;
    out.nodename = u.nodename;
    out.release = u.release;
    out.version = u.version;
    out.machine = u.machine;
    return 0;
}

int plat_interface_addresses(std::vector<iface_address>& out) {
    out.clear();
    struct ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return errno;
    }
    for (struct ifaddrs* p = list; p != nullptr; p = p->ifa_next) {
        // An interface with no address is skipped, as is any family other than IPv4 and IPv6 and
        // any address inet_ntop cannot format.
        if (p->ifa_addr == nullptr || p->ifa_name == nullptr) {
            continue;
        }
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw = nullptr;
        int family = p->ifa_addr->sa_family;
        if (family == AF_INET) {
            raw = &reinterpret_cast<const sockaddr_in*>(p->ifa_addr)->sin_addr;
        } else if (family == AF_INET6) {
            raw = &reinterpret_cast<const sockaddr_in6*>(p->ifa_addr)->sin6_addr;
        } else {
            continue;
        }
        if (::inet_ntop(family, raw, text, sizeof text) != nullptr) {
            out.push_back(iface_address{p->ifa_name, text});
        }
    }
    ::freeifaddrs(list);
    return 0;
}

std::string plat_cpuid_signature() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    // __get_cpuid returns 0 when leaf 1 is not available, which leads to the empty result. For
    // example, d=0x1 and a=0x2A give "000000010000002A".
    if (__get_cpuid(1, &a, &b, &c, &d) != 0) {
        return strprintf("%08X%08X", d, a);
    }
#endif
    return {};
}

u64 plat_clock_ticks() {
    long t = ::sysconf(_SC_CLK_TCK);
    // sysconf gives -1 when the value is unknown, and 100 is used in its place.
    return t > 0 ? static_cast<u64>(t) : 100;
}

s32 plat_utc_offset_minutes() {
    std::time_t now = std::time(nullptr);
    struct tm local {};
    if (::localtime_r(&now, &local) == nullptr) {
        return 0;
    }
    // tm_gmtoff is in seconds east of UTC, so 19800 becomes 330. If localtime_r fails, the result
    // is 0.
    return static_cast<s32>(local.tm_gmtoff / 60);
}

int read_small_file(const std::string& path, std::string& out, std::size_t max) {
    out.clear();
    unique_fd guard;
    if (int err = open_regular_fd(path.c_str(), O_RDONLY, guard); err != 0) {
        return err;
    }
    const int fd = guard.get();
    char buf[4096];
    // Each read asks for at most what is left below `max`. With max 10000, the reads are 4096,
    // 4096 and 1808, after which the loop ends without looking for more, so a longer file is cut
    // at `max`. A read error empties `out`.
    while (out.size() < max) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            int err = errno;
            out.clear();
            return err;
        }
        if (n == 0) {
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return 0;
}

int list_directory(const std::string& path, std::vector<std::string>& names) {
    names.clear();
    DIR* d = ::opendir(path.c_str());
    if (d == nullptr) {
        return errno;
    }
    for (;;) {
        // readdir returns null both at the end and on error, so errno is reset before each call
        // and read afterwards to tell the two apart.
        errno = 0;
        struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        names.emplace_back(e->d_name);
    }
    // Saved before closedir, which may change errno.
    int err = errno;
    ::closedir(d);
    if (err != 0) {
        names.clear();
        return err;
    }
    std::sort(names.begin(), names.end());
    return 0;
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int write_fd_all(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        // A partial write drops what was written, and the loop writes the rest.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::string signal_text(int sig) {
    const char* s = ::strsignal(sig);
    // When strsignal gives null, the text falls back to "Signal N".
    return s != nullptr ? std::string(s) : strprintf("Signal %d", sig);
}
