// The one place where the suite meets the operating system: files, paths,
// permissions, environment and process basics. The rest of the code calls
// these and never the OS directly.
#pragma once

#include "fwk/fwk_types.h"

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

// ---- formatting -------------------------------------------------------------

// printf-style formatting into a std::string.
std::string strprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string vstrprintf(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

// `text` with its first "%s" replaced by `path`: for a message chosen by the
// caller, so that no format string comes from a variable.
std::string with_path(const char* text, std::string_view path);

// A pointer in a fixed width ("0x" and 16 hex digits), so that logs line up run to run.
std::string fmt_ptr(const void* p);

// The system's text for an error number.
std::string sys_error_text(int err);

// What the opening functions return for a path that names something other than
// a regular file (a FIFO, a device, a socket, a directory): not an error number
// of the system, but sys_error_text gives its text.
inline constexpr int not_regular_file_error = 0x10000;

// What the functions of this layer that open, replace, wipe or rename onto a
// file return for the run's own log (see watch_log_file): not an error number
// of the system, but sys_error_text gives its text, which names the log.
inline constexpr int run_log_file_error = 0x10001;

// ---- paths -------------------------------------------------------------------

inline constexpr char path_separator = '/';

// Joins a directory and a name with one '/'.
std::string path_join(std::string_view dir, std::string_view name);

// Position of the last '/' in a path, or npos.
std::size_t path_last_separator(std::string_view path);

bool path_is_absolute(std::string_view path);

// Current directory; returns 0 on success, else the error number.
int plat_getcwd(std::string& out);

// Full path of `path`: the current directory joined to a relative path, then
// normalised lexically ("//" and "." dropped, ".." removes the component before
// it, no trailing '/'); symbolic links are not resolved. *length gets the full
// path's length; `out` (cap bytes) gets the path and its terminating zero only
// when it fits. Returns 0 or the error number (EINVAL for an empty path).
int plat_full_path(std::string_view path, char* out, std::size_t cap, std::size_t* length);

// Directory of the running executable (from /proc/self/exe), empty when unknown.
std::string self_exe_dir();

// Calls `visit` with each directory on PATH in order (an empty entry, or an
// unset PATH, as ""), until it returns true; returns whether one did.
bool any_path_dir(const std::function<bool(std::string_view dir)>& visit);

// Resolves a program name: a name with a '/' is taken as it is; a bare name is
// looked up in the running executable's directory, then on PATH. Returns the
// name unchanged when nothing is found.
std::string resolve_program(std::string_view name);

// ---- file status -------------------------------------------------------------

enum class file_kind { none, regular, directory, other };

struct file_status {
    file_kind kind = file_kind::none;
    u64 size = 0;
    u64 dev = 0;
    u64 ino = 0;
    u32 mode = 0; // permission bits
    u32 uid = 0;
    // Last modification and last status change, in nanoseconds since the epoch.
    s64 mtime_ns = 0;
    s64 ctime_ns = 0;
    u64 links = 0; // names the file has (hard links; 0: removed, though still open)
};

// Status of a path (symbolic links followed); returns 0 or the error number.
int plat_stat(const char* path, file_status& st);

// The text of the symbolic link `path` names (its last component; links
// above it are followed), into `out` (cap bytes) with a terminating zero.
// *length gets the text's length. Returns 0 or the error number: EINVAL when
// the path is no link, ENAMETOOLONG when the text does not fit.
int plat_read_link(const char* path, char* out, std::size_t cap, std::size_t* length);

// Whether the error number of a failed plat_stat means "does not exist".
bool is_not_found_error(int err);

// Whether the error number of a failed open means that the process (or the
// system) may hold no more open descriptors.
bool is_descriptor_limit_error(int err);

// Access check with the effective user and group IDs (root passes everything).
enum access_bits : unsigned { access_read = 4, access_write = 2, access_exec = 1 };
bool plat_access(const char* path, unsigned bits);

// True when both paths name one file (same device and inode).
bool same_file(const char* a, const char* b);
bool same_file(const file_status& a, const file_status& b);

u32 plat_getuid();

// Returns 0 or the error number.
int plat_mkdir(const char* path);
int plat_unlink(const char* path);
int plat_rmdir(const char* path);
int plat_rename(const char* from, const char* to);

// ---- the run's log -------------------------------------------------------------

// The log of a run is never a file the run reads or writes. The framework
// names the log's file here while it holds it open; until unwatch_log_file,
// every function of this layer that opens a file, replaces or wipes one, or
// renames onto one refuses that file, under any name, with run_log_file_error
// and notes that the log was met, so that the framework never empties it.
// `shown` is the log's path as messages show it; `owner` tells the logs of
// several contexts apart (one each).
void watch_log_file(const void* owner, const file_status& st, std::string shown);
void unwatch_log_file(const void* owner);
// Whether a function of this layer met the log of `owner` since it was watched.
bool watched_log_met(const void* owner);
// run_log_file_error when `st` is the file of a watched log (which is then
// noted as met), else 0.
int refuse_watched_log(const file_status& st);
// The same for a path, links followed; a path that names nothing is no log.
int refuse_watched_log(const char* path);

// ---- safe file creation --------------------------------------------------------

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int f = fd_;
        fd_ = -1;
        return f;
    }
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Closes a stdio stream (std::fclose's result); the shared byte reader of the
// terminal layer forgets it first, so that a later stream opened at the same
// address does not inherit its put-back bytes or pending line end.
int close_stream(std::FILE* f);

// Closes the descriptor held by `fd` and reports the outcome; `fd` is empty
// afterwards. Returns 0 or the error number.
int close_fd(unique_fd& fd);

struct file_closer {
    void operator()(std::FILE* f) const {
        if (f != nullptr) {
            close_stream(f);
        }
    }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// Whether the default action of signal `sig` ends the process (with a core
// dump or without) and a handler can catch it: SIGHUP, SIGINT, SIGQUIT,
// SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
// SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
// SIGIO (SIGPOLL), SIGPWR, SIGSYS and every real-time signal. The clean-up
// below and the terminal's guard take these.
bool is_ending_signal(int sig);

// Removes temporary files and private directories when the process is ended by
// a signal that would end it (is_ending_signal) while their guard lives, for
// each such signal whose action was the default (one the process ignores or
// handles itself, as a sanitizer's runtime does, is left as it is); then lets
// the signal end the process as it would have. For temporary output that must
// not outlive an interrupted run. Guards may be nested, up to
// `signal_cleanup_slots` paths in all at once (a path beyond that, or longer
// than 4095 characters, goes unguarded); they are made and dropped on one
// thread. Every path is copied when it is added, so that the handler only
// calls unlink, rmdir and stat: at the signal every guarded file goes first,
// then every guarded directory, the innermost first. A file guarded once it
// exists is removed only while its name still leads to it: a file that has
// taken its name meanwhile is another's and stays.
inline constexpr std::size_t signal_cleanup_slots = 24;

class unlink_on_signal {
public:
    unlink_on_signal() = default;
    explicit unlink_on_signal(const std::string& path) { add_file(path); }
    ~unlink_on_signal() { release(); }
    unlink_on_signal(const unlink_on_signal&) = delete;
    unlink_on_signal& operator=(const unlink_on_signal&) = delete;

    // Guards a file (the one its name leads to now, when there is one).
    void add_file(const std::string& path);
    // Guards the file open on `fd` under its name `path`.
    void add_file(const std::string& path, int fd);
    // Guards a private directory: the files `names` in it are removed, then the
    // directory (which stays when it still holds anything else).
    void add_directory(const std::string& dir, std::initializer_list<std::string_view> names);
    // Guards a private directory with everything in it, whatever its names: it
    // is emptied (subdirectories too) and removed. The directory is held open
    // from here on and emptied only through that descriptor, so that it can
    // be emptied when no descriptor is left to open it, and its name is
    // removed only while it still names that directory. Returns 0 or the error
    // number of opening it (nothing is guarded then).
    int add_tree(const std::string& dir);
    // Removes now the guarded file `path` (only while its name leads to the
    // file guarded) and stops guarding it. Returns 0 or the error number;
    // ENOENT when the name is gone, leads to another file or is not guarded
    // here.
    int remove_file(const std::string& path);
    // Stops guarding everything this guard added.
    void release();
    // Removes now what a signal would remove (every guarded file, then every
    // guarded directory that is empty by then) and stops guarding it. Makes
    // no allocation, so that it also serves a run that is out of memory.
    void remove_now();

private:
    bool add(const std::string& path, int kind, int fd = -1, const void* identity = nullptr);
    void drop_slot(std::size_t k);
    static constexpr std::size_t max_paths = 8;
    std::array<int, max_paths> slots_{};
    std::size_t count_ = 0;
};

// Holds back the ending signals (is_ending_signal) on the calling thread while
// it lives, all but the faults the processor raises on the thread that caused
// them (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS): a file created
// under it and guarded before it ends is never left by a signal that arrives
// in between (the signal comes when the block ends, and the guard's clean-up
// takes the file). A thread started while one lives holds them back for good:
// worker threads are started so, and the signals always reach the thread that
// makes the guards, never one that would clean up while that thread holds
// them back.
class cleanup_signals_held {
public:
    cleanup_signals_held();
    ~cleanup_signals_held();
    cleanup_signals_held(const cleanup_signals_held&) = delete;
    cleanup_signals_held& operator=(const cleanup_signals_held&) = delete;

private:
    std::array<unsigned long, 16> old_{}; // the thread's previous signal mask
};

// Child processes that end with the run. A child tied here leads a process
// group of its own; at a clean-up signal (and in remove_guarded_and_exit) that
// group is killed with SIGKILL and the child waited for before any guarded
// path is removed, so that nothing it writes outlives the run. A child is tied
// with the clean-up signals held from before it is started, and untied once it
// has ended but before it is reaped: until then its process ID names no other
// process. At most `tied_child_slots` at once; tie_child returns false when
// every slot is taken. Tied and untied on the thread that makes the guards.
inline constexpr std::size_t tied_child_slots = 8;
bool tie_child(int pid);
void untie_child(int pid);

enum class open_how {
    read,          // existing file, read only
    create_new,    // new private file, fails when the path exists (O_EXCL)
    create_new_rw, // the same, opened for reading back as well
    truncate,      // create or overwrite
    append,        // create or append
};

// Opens without following a symbolic link in the last component; files that are
// created get mode 0600. The open never waits: anything but a regular file (a
// FIFO, a device) is refused with not_regular_file_error, the run's log with
// run_log_file_error. With `guard` given, a
// file the call creates is guarded by it from the moment it exists (the
// clean-up signals are held back across the creation and the guarding).
// Returns 0 or the error number.
int open_private(const char* path, open_how how, unique_fd& out, unlink_on_signal* guard = nullptr);

// Same, wrapped in a stdio stream ("rb", "wb" or "ab" as `how` says).
int open_private_stream(const char* path, open_how how, unique_file& out,
                        unlink_on_signal* guard = nullptr);

// Writes a file under a temporary name in the target's directory and renames it
// over the target only on commit(); otherwise the temporary file is removed and
// the old target stays as it was. The stream may also be read back (after a
// seek) to check what was written before it is committed. The temporary file is
// "<target>.tmpXXXXXX", or ".tmpXXXXXX" beside the target when the target's
// name leaves no room for the suffix. It is guarded by the signal-time clean-up
// (unlink_on_signal) from the moment it exists until commit() or discard().
class replacing_writer {
public:
    replacing_writer() = default;
    replacing_writer(const replacing_writer&) = delete;
    replacing_writer& operator=(const replacing_writer&) = delete;
    ~replacing_writer();
    // Returns 0 or the error number.
    int open(const char* target);
    std::FILE* stream() const { return file_.get(); }
    // Asks the system to start writing out what has reached the file so far
    // (without waiting for it), at most once per 8 MiB written: the sync of
    // commit then waits only for the last part, not for the whole file.
    void start_writeback();
    // Flushes, syncs and renames; returns 0 or the error number. On an error
    // the temporary file is removed and the target stays as it was. A given
    // `last_check` runs once the file is on disk, just before the rename: when
    // it returns false (having said why), the rename does not happen and the
    // result is ECANCELED.
    int commit(const std::function<bool()>& last_check = nullptr);
    // As commit(), but a file (or link) that has taken the target's name
    // meanwhile is never replaced: fails with EEXIST, the temporary file
    // removed and that file left as it is.
    int commit_new();
    // Closes the stream and removes the temporary file; returns 0 or the error
    // number of the close, for callers that report it.
    int discard();
    // As discard(), for a caller with nothing left to report.
    void abandon();
    // Test seam: while `err` is not 0, every commit() and discard() closes the
    // stream and then fails with `err`, as a full disk or a failed sync would.
    static void fail_closes_for_test(int err);
    // The temporary file's path while it exists, else empty.
    const std::string& temp_path() const { return temp_; }

private:
    int finish(bool replace, const std::function<bool()>* last_check);

    std::string target_;
    std::string temp_;
    unique_file file_;
    u64 writeback_from_ = 0; // start of the range not yet handed to writeback
    unlink_on_signal guard_;
};

// The way out when the process cannot go on and nothing may unwind (the C++
// runtime ending it, memory exhausted): removes every path the guards above
// hold, writes `text` to standard error and ends the process with exit code 1.
// Takes no memory.
[[noreturn]] void remove_guarded_and_exit(const char* text) noexcept;

// ---- environment and process -------------------------------------------------

// The processors this process may run on (its affinity mask), at least 1.
u32 usable_cpu_count();

// The TEMP directory: $TEMP, else $TMPDIR, else "/tmp". Fails (returns false)
// when the value is longer than 1024 characters.
bool get_temp_env(std::string& out);

u32 plat_getpid();

// Switches core dumps off so that secrets never reach a core file. Returns 0
// or the error number.
int disable_core_dumps();

// ---- memory that holds key material -------------------------------------------

// Zeroed, page-aligned memory of its own mapping, kept out of core dumps and
// locked into RAM where the system allows (a refused lock leaves it usable,
// only swappable). Wiped with OPENSSL_cleanse and unmapped when released.
class locked_pages {
public:
    locked_pages() = default;
    locked_pages(const locked_pages&) = delete;
    locked_pages& operator=(const locked_pages&) = delete;
    ~locked_pages() { release(); }
    // Returns 0 or the error number of the mapping.
    int allocate(std::size_t size);
    void release() noexcept;
    void* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool locked() const { return locked_; }

private:
    void* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
    bool locked_ = false;
};
