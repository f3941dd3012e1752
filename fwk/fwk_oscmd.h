// Operating-system commands: every process the suite starts runs through
// run_os_command, which closes the log around the command, captures the
// command's output and errors in a private temporary file in the log directory
// and appends that to the log (or discards it). Beside it, the user's temporary
// directory and a literal text substitution.
#pragma once

#include "fwk/fwk_context.h"

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

// What a caller may ask of a command run beyond the plain run.
struct os_command_extras {
    // The command starts in this directory instead of the current one.
    const char* work_dir = nullptr;
    // The command ends with the run: a clean-up signal kills it, and whatever
    // it started, and waits for it before the run's guarded files go
    // (proc_options::end_with_caller).
    bool end_with_run = false;
    // Receives what the command wrote to its standard error (at most its first
    // `errors_max` bytes), for a caller that shows why it failed. Its errors
    // are captured apart from its output then, and reach the log after it.
    std::string* errors = nullptr;
    std::size_t errors_max = 4096;
    // Receives the error number of why the command could not be started (an
    // exit status of 126 or 127 given by the run itself), else 0.
    int* start_error = nullptr;
};

// Runs `command`, an argument vector started without a shell (argv[0] is a path,
// or a name looked up beside the running program, then on PATH), with standard input from /dev/null
// and standard output and error captured. `*rc` receives the command's exit status as a shell would
// report it (128 + the signal for a command ended by a signal, 127 for a program that was not
// found, 126 for one that could not be executed). Returns 1 when the command was run and the log
// restored, whatever `*rc` is.
//
// With `pipe_text` given, the text reaches the command's standard input through
// the pipe utility: the text XORed with `pad` goes into a private file, the pad
// itself (as hex) through a pipe into the utility, whose output is piped into
// the command. `pad` holds `pad_len` bytes, at least as many as the text has.
//
// With `extras` given, the command runs as they say.
u8 run_os_command(global_context* ctx, const std::vector<std::string>& command, s32* rc, u8 display,
                  u8 no_append, const char* pipe_text = nullptr, const u8* pad = nullptr,
                  u32 pad_len = 0, const os_command_extras* extras = nullptr);

// Runs `command` as above with its standard output written into `stdout_file`, a
// file the caller opened; its errors are captured as usual.
u8 run_os_command_to_file(global_context* ctx, const std::vector<std::string>& command,
                          std::FILE* stdout_file, s32* rc, u8 display, u8 no_append);

// Runs a whole command line through /bin/sh -c, for a caller that owns every
// character of it. Its output is captured unless the line is blank or holds a
// ">" anywhere (a line that redirects for itself writes where it says).
u8 run_os_command(global_context* ctx, const char* command, s32* rc, u8 display, u8 no_append);

// The user's temporary directory: TEMP, else TMPDIR, else "/tmp"; at most 1024
// characters.
u8 get_user_temp_dir(global_context* ctx, std::string* out);

// Replaces every occurrence of `find` in `input` by `replacement`, left to
// right; inserted text is never searched again. The result may hold at most
// `capacity` characters: a longer result fails before anything is written. The
// output is reserved once, so a caller holding secret text can wipe it in place.
u8 direct_text_substitution(global_context* ctx, const char* input, std::string* output,
                            std::size_t capacity, const char* find, const char* replacement,
                            u8 trace_level);
