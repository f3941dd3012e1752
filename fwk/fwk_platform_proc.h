// Processes and system sources: starting commands as argument vectors (never
// through a shell unless a caller hands over a whole command line), waiting for
// them, the kernel's random source, uname, interface addresses, CPUID and
// directory listings. The rest of the code calls these and never the OS directly.
#pragma once

#include "fwk/fwk_types.h"

#include <span>
#include <string>
#include <string_view>
#include <vector>

// ---- child processes -----------------------------------------------------------

// How one started command ended, in the terms of the shell's "$?": a normal exit
// gives its status, a signal 128 plus the signal number, a program that could
// not be found 127 and one that could not be executed 126.
struct proc_outcome {
    bool started = false;   // the program was executed
    bool signalled = false; // it was ended by a signal
    int signal = 0;
    int exit_code = 0;   // the shell-style status described above
    int start_error = 0; // error number when it could not be started
    int input_error = 0; // error number when the standard input data could not all be sent
};

// How a pipeline runs beyond where its output goes.
struct proc_options {
    // The last stage's standard output, when not `out_fd`.
    int stdout_fd = -1;
    // Every stage's standard error, when not `out_fd`.
    int stderr_fd = -1;
    // Where every stage starts, when not in the caller's current directory (a
    // relative program path still names what it names in the caller's).
    const char* work_dir = nullptr;
    // The stages end with the caller: they run in a process group of their
    // own, tied to the clean-up signals (tie_child), so that a clean-up signal
    // kills them, and whatever they started, and waits for them before the
    // caller's guarded paths go. Terminal signals do not reach them: the
    // caller's signal ends them.
    bool end_with_caller = false;
};

// Runs a pipeline of commands (each an argument vector; an argv[0] without '/'
// is looked up in the running program's directory, then on PATH), connecting each stage's standard
// output to the next stage's standard input. The first stage reads `stdin_data` through a pipe, or
// /dev/null when it is empty; a failure to send all of it (EPIPE when the first
// stage ends without reading it all) is given in `outcome.input_error`, and the
// process-wide SIGPIPE action is never changed for it. Standard output and error
// of every stage go to `out_fd`, or stay the caller's own when `out_fd` is -1,
// unless `options` sends them elsewhere. No file descriptor of the caller other
// than these reaches a child. Waits for every stage; `outcome` describes the
// last stage. Returns 0, or the error number of a failure of the caller's own
// side (pipe creation, waiting), in which case nothing is left running.
int proc_run_pipeline(std::span<const std::vector<std::string>> stages,
                      std::span<const unsigned char> stdin_data, int out_fd, proc_outcome& outcome,
                      const proc_options& options = {});

// One command; the same as a pipeline of one stage.
int proc_run(const std::vector<std::string>& argv, std::span<const unsigned char> stdin_data,
             int out_fd, proc_outcome& outcome);

// One command with nothing on its standard input and its output and errors
// discarded, for a caller that wants only how it ended (and, when it could not
// start, why). Returns 0 or the error number of the caller's own side.
int proc_run_quiet(const std::vector<std::string>& argv, proc_outcome& outcome);

// The command line of an argument vector as a POSIX shell would need it typed:
// words joined with blanks, every word that is not made only of safe characters
// put in single quotes (a quote inside written as '\'').
std::string shell_quote_argv(std::span<const std::string> argv);

// The user's temporary directory as the environment names it: TEMP, else TMPDIR
// when TEMP is unset or empty, else "/tmp". Not cut: the caller checks the length.
std::string temp_dir_from_env();

// ---- system sources ------------------------------------------------------------

// Fills `out` from the kernel's random source; returns 0 or the error number.
int plat_getrandom(std::span<unsigned char> out);

struct uname_info {
    std::string sysname;
    std::string nodename;
    std::string release;
    std::string version;
    std::string machine;
};
// Returns 0 or the error number.
int plat_uname(uname_info& out);

// One address of one network interface.
struct iface_address {
    std::string name;    // interface name
    std::string address; // numeric text of an IPv4 or IPv6 address
};
// Every IPv4 and IPv6 address of every interface, in the order the system gives
// them. Returns 0 or the error number.
int plat_interface_addresses(std::vector<iface_address>& out);

// The processor signature as CPUID leaf 1 gives it: EDX then EAX as 16 upper-case
// hex digits; empty where the processor has no CPUID.
std::string plat_cpuid_signature();

// Clock ticks per second of the process times in /proc.
u64 plat_clock_ticks();

// Offset of local time from UTC in minutes, now.
s32 plat_utc_offset_minutes();

// Reads a file up to its end, at most `max` bytes; files of /proc and /sys
// report no size, so the file is read until a read returns nothing. Returns 0 or
// the error number.
int read_small_file(const std::string& path, std::string& out, std::size_t max = 1 << 20);

// Names in a directory (without "." and ".."), sorted bytewise so that no result
// depends on the file system's listing order. Returns 0 or the error number.
int list_directory(const std::string& path, std::vector<std::string>& names);

// Whether a path is a directory (symbolic links followed).
bool is_directory(const std::string& path);

// Writes all of `text` to an open descriptor; returns 0 or the error number.
int write_fd_all(int fd, std::string_view text);

// The system's description of a signal ("Terminated", "Killed", ...).
std::string signal_text(int sig);
