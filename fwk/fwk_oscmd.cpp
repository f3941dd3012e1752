#include "fwk/fwk_oscmd.h"

#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_platform_proc.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_time.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace {

constexpr const char* display_prefix = "RunOsCmd ";

// What run_os_command starts: the stages of a pipeline, the text shown for it,
// and whether its output is captured.
struct command_plan {
    std::vector<std::vector<std::string>> stages;
    std::string shown;
    bool capture = true;
    int stdout_fd = -1; // the last stage's standard output, when not captured
    const os_command_extras* extras = nullptr;
};

u8 report_removal(global_context* ctx, const char* fmt, const std::string& path, int err) {
    fwk_error(ctx, with_path(fmt, shown_text(path)));
    fwk_print_system_error(ctx, err);
    return 0;
}

// Removes `path` when it exists; it must be a regular file. A status call that
// fails for any reason but a missing file is a failure, not an absent file.
u8 remove_if_present(global_context* ctx, const std::string& path, const char* kind_fmt,
                     const char* remove_fmt) {
    file_status st;
    if (int err = plat_stat(path.c_str(), st); err != 0) {
        if (is_not_found_error(err)) {
            return 1;
        }
        return report_removal(ctx, remove_fmt, path, err);
    }
    if (st.kind != file_kind::regular) {
        fwk_error(ctx, with_path(kind_fmt, shown_text(path)));
        return 0;
    }
    if (int err = plat_unlink(path.c_str()); err != 0) {
        return report_removal(ctx, remove_fmt, path, err);
    }
    return 1;
}

// Removes a name this run created, guarded by `guard`, only while it still
// leads to the file the run made; one that is gone already, or that leads to
// another file now, is fine.
u8 remove_created(global_context* ctx, unlink_on_signal& guard, const std::string& path) {
    if (int err = guard.remove_file(path); err != 0 && !is_not_found_error(err)) {
        return report_removal(ctx, "run_os_command():\n  Error removing file \"%s\" [post]", path,
                              err);
    }
    return 1;
}

// Adds the captured output to a log that is held (not yet written to its
// file), read from the stream's position to its end; `path` names the capture
// in messages.
u8 hold_captured_output(global_context* ctx, std::FILE* captured, const std::string& path) {
    std::string text;
    std::array<char, 4096> chunk{};
    for (;;) {
        errno = 0;
        const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), captured);
        text.append(chunk.data(), n);
        if (n < chunk.size()) {
            break;
        }
    }
    if (std::ferror(captured) != 0) {
        fwk_errorf(ctx, "run_os_command(): Error reading temporary output file \"%s\"",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, errno != 0 ? errno : EIO);
        return 0;
    }
    return write_log_file(ctx, text);
}

// Removes the pipe input file, or a capture file, on a way out before it was
// done with (only while its name leads to the file the run made).
struct pipe_file_guard {
    const std::string* path = nullptr;
    unlink_on_signal* guard = nullptr;
    ~pipe_file_guard() {
        if (path != nullptr && guard != nullptr) {
            guard->remove_file(*path);
        }
    }
};

// Creates a capture file, guarded by `guard` against the clean-up signals
// and removed on the way out by `cleanup` until the caller lets go of it.
u8 create_capture(global_context* ctx, const std::string& path, unique_fd& fd,
                  unlink_on_signal& guard, pipe_file_guard& cleanup) {
    if (remove_if_present(
            ctx, path, "run_os_command(): Temporary output file \"%s\" is not a normal file [pre]",
            "run_os_command():\n  Error removing file \"%s\" [pre]") == 0) {
        return 0;
    }
    if (int err = open_private(path.c_str(), open_how::create_new_rw, fd, &guard); err != 0) {
        fwk_errorf(ctx, "run_os_command(): Failed trying to create temporary output file \"%s\"",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    cleanup.path = &path;
    cleanup.guard = &guard;
    return 1;
}

// Appends a capture to the log (unless `no_append`) and removes it; with
// `text` given, its first `max` bytes are read into it as well.
u8 finish_capture(global_context* ctx, unique_fd& fd, const std::string& path,
                  pipe_file_guard& cleanup, const std::string& log_path, bool held, u8 no_append,
                  std::string* text, std::size_t max) {
    unlink_on_signal& guard = *cleanup.guard;
    if (text != nullptr) {
        text->assign(max, '\0');
        std::size_t done = 0;
        for (std::size_t got = 1; done < max && got > 0;) {
            if (int rerr = read_at(fd.get(), done, text->data() + done, max - done, &got);
                rerr != 0) {
                fwk_errorf(ctx, "run_os_command(): Error reading temporary output file \"%s\"",
                           path.c_str());
                fwk_print_system_error(ctx, rerr);
                return 0;
            }
            done += got;
        }
        text->resize(done);
    }
    unique_file captured;
    if (int rerr = rewind_into_read_stream(fd, captured); rerr != 0) {
        fwk_errorf(ctx, "run_os_command(): Error reading temporary output file \"%s\"",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, rerr);
        return 0;
    }
    if (no_append == 0 && held && hold_captured_output(ctx, captured.get(), path) == 0) {
        fwk_error(ctx, "run_os_command(): Failed trying to add temp output file to the log");
        return 0;
    }
    if (no_append == 0 && !held &&
        append_stream_to_file(ctx, log_path.c_str(), captured.get(), path.c_str()) == 0) {
        fwk_error(ctx, "run_os_command(): Failed trying to append temp output file to end of log "
                       "file");
        return 0;
    }
    cleanup.path = nullptr;
    return remove_created(ctx, guard, path);
}

u8 run_plan(global_context* ctx, command_plan& plan, s32* rc, u8 display, u8 no_append,
            const char* pipe_text, const u8* pad, u32 pad_len) {
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    // A log closed by an earlier failure is reopened for appending: what the run
    // wrote to it so far is never truncated.
    if (fwk->log_file_open == 0 && open_log_file(ctx, "a") == 0) {
        fwk_error(ctx, "run_os_command(): Log file was closed; could not open it");
        return 0;
    }
    const std::string log_path = fwk->log_file_path;
    // A held log (not yet written to its file) keeps the command's output with
    // the rest of what it holds; a written one is closed while the command
    // runs and has the output added to its file.
    const bool held = log_file_held(ctx);

    std::string log_dir;
    if (get_log_directory(ctx, &log_dir) == 0) {
        fwk_error(ctx, "run_os_command(): Failed trying to get log directory full pathname");
        return 0;
    }
    std::string stamp;
    if (get_timestamp_digits_string(ctx, &stamp) == 0) {
        fwk_error(ctx, "run_os_command(): Failed trying to get all-digits timestamp string");
        return 0;
    }
    const std::string capture_path = path_join(log_dir, "oscmd" + stamp + ".log");
    const std::string errors_path = path_join(log_dir, "oscmd" + stamp + "_errors.log");
    const std::string pipe_path = path_join(log_dir, "pipe_temp" + stamp + ".txt");
    const bool piped = pipe_text != nullptr;
    const os_command_extras none;
    const os_command_extras& extras = plan.extras != nullptr ? *plan.extras : none;
    const bool errors_apart = plan.capture && extras.errors != nullptr;
    if (extras.errors != nullptr) {
        extras.errors->clear();
    }
    if (extras.start_error != nullptr) {
        *extras.start_error = 0;
    }

    // The pad travels only through a pipe, never on a command line: every user
    // can read a command line in /proc.
    secure_bytes stdin_data;
    pipe_file_guard pipe_cleanup;
    // An interrupted run takes its temporary files with it: the capture holds
    // whatever the command printed.
    unlink_on_signal remove_if_interrupted;
    if (piped) {
        if (remove_if_present(ctx, pipe_path,
                              "run_os_command(): Pipe input file \"%s\" is not a normal file [pre]",
                              "run_os_command():\n  Error removing file \"%s\" [pre]") == 0) {
            return 0;
        }
        const u32 text_len = static_cast<u32>(std::strlen(pipe_text));
        secure_bytes temp(text_len == 0 ? 1 : text_len);
        if (make_pipe_infile(ctx, pipe_text, pad, pad_len, temp.data(),
                             static_cast<u32>(temp.size()), pipe_path.c_str(), 0,
                             &remove_if_interrupted) == 0) {
            fwk_errorf(ctx, "\nrun_os_command(): Error creating pipe input file:\n\n%s\n",
                       shown_text(pipe_path).c_str());
            return 0;
        }
        pipe_cleanup.path = &pipe_path;
        pipe_cleanup.guard = &remove_if_interrupted;
        secure_bytes hex(hex_text_size(text_len) + 1);
        if (byte_array_to_hex(ctx, pad, static_cast<s32>(text_len),
                              reinterpret_cast<char*>(hex.data()),
                              static_cast<u32>(hex.size())) == 0) {
            fwk_error(ctx, "run_os_command(): Failed converting pad bytes to hex");
            return 0;
        }
        std::size_t n = 2 * static_cast<std::size_t>(text_len);
        hex[n] = '\n';
        stdin_data.assign(hex.begin(), hex.begin() + static_cast<std::ptrdiff_t>(n + 1));
        std::string util = fwk->pipe_utility_full_pathname.empty()
                               ? resolve_program("pipe_util")
                               : fwk->pipe_utility_full_pathname;
        std::vector<std::string> reader = {util, "Read", pipe_path, "noInteractive",
                                           "DeleteAfterReading"};
        plan.shown = shell_quote_argv(reader) + " | " + plan.shown;
        plan.stages.insert(plan.stages.begin(), std::move(reader));
    }

    // A capture is read back through the descriptor that created it, never
    // through its name, which someone could replace while the command runs.
    unique_fd capture;
    pipe_file_guard capture_cleanup;
    if (plan.capture &&
        create_capture(ctx, capture_path, capture, remove_if_interrupted, capture_cleanup) == 0) {
        return 0;
    }
    unique_fd errors;
    pipe_file_guard errors_cleanup;
    if (errors_apart &&
        create_capture(ctx, errors_path, errors, remove_if_interrupted, errors_cleanup) == 0) {
        return 0;
    }
    // Where the notes of a shell about the command go: with its errors.
    const int notes_fd = errors ? errors.get() : capture.get();

    if (display != 0) {
        fwk_printf(ctx, "\n\n%s\n\n", ignore_lines_begin);
        fwk_printf(ctx, "%s\n%s Running OS command:\n%s\n\"", display_prefix, display_prefix,
                   display_prefix);
        fwk_print(ctx, shown_lines(plan.shown));
        fwk_printf(ctx, "\"\n%s\n", display_prefix);
        fwk_printf(ctx, "%s <command output below here>\n", display_prefix);
    }

    if (!held && close_log_file(ctx) == 0) {
        fwk_error(ctx,
                  "run_os_command(): Failed trying to close log file prior to running OS Command");
        return 0;
    }

    proc_outcome outcome;
    proc_options options;
    options.stdout_fd = plan.stdout_fd;
    options.stderr_fd = errors ? errors.get() : -1;
    options.work_dir = extras.work_dir;
    options.end_with_caller = extras.end_with_run;
    int err =
        proc_run_pipeline(plan.stages, stdin_data, capture ? capture.get() : -1, outcome, options);
    stdin_data.wipe();
    int note_err = 0;
    if (err != 0) {
        *rc = -1;
    } else {
        *rc = outcome.exit_code;
        if (!outcome.started && extras.start_error != nullptr) {
            *extras.start_error = outcome.start_error;
        }
        if (!outcome.started && notes_fd >= 0) {
            // Say in the log why nothing ran, as a shell would.
            std::string why = strprintf("%s: %s\n", shown_text(plan.stages.back()[0]).c_str(),
                                        sys_error_text(outcome.start_error).c_str());
            note_err = write_fd_all(notes_fd, why);
        } else if (outcome.signalled && notes_fd >= 0) {
            // And why it stopped, when a signal ended it.
            note_err = write_fd_all(notes_fd, signal_text(outcome.signal) + "\n");
        }
    }

    u8 ok = 1;
    if (note_err != 0) {
        fwk_errorf(ctx, "run_os_command(): Error writing to temporary output file \"%s\"",
                   shown_text(capture_path).c_str());
        fwk_print_system_error(ctx, note_err);
        ok = 0;
    }
    if (capture && finish_capture(ctx, capture, capture_path, capture_cleanup, log_path, held,
                                  no_append, nullptr, 0) == 0) {
        return 0;
    }
    if (errors && finish_capture(ctx, errors, errors_path, errors_cleanup, log_path, held,
                                 no_append, extras.errors, extras.errors_max) == 0) {
        return 0;
    }
    if (piped) {
        // The pipe utility deletes its input file after reading it; one that
        // did not is removed here.
        pipe_cleanup.path = nullptr;
        if (remove_created(ctx, remove_if_interrupted, pipe_path) == 0) {
            return 0;
        }
    }

    if (!held && open_log_file(ctx, "a") == 0) {
        fwk_error(ctx,
                  "run_os_command(): Failed trying to re-open log file after running OS command");
        return 0;
    }
    if (err != 0) {
        fwk_error(ctx, "run_os_command(): Could not start the OS command");
        fwk_print_system_error(ctx, err);
    }
    if (outcome.input_error != 0) {
        fwk_error(ctx, "run_os_command(): Failed sending the pad to the pipe utility");
        fwk_print_system_error(ctx, outcome.input_error);
        ok = 0;
    }
    if (display != 0) {
        fwk_printf(ctx, "%s <command output above here>\n", display_prefix);
        fwk_printf(ctx, "%s\n%sReturn code was %d\n%s\n", display_prefix, display_prefix,
                   static_cast<int>(*rc), display_prefix);
        fwk_printf(ctx, "\n%s\n\n", ignore_lines_end);
    }
    return ok;
}

} // namespace

u8 run_os_command(global_context* ctx, const std::vector<std::string>& command, s32* rc, u8 display,
                  u8 no_append, const char* pipe_text, const u8* pad, u32 pad_len,
                  const os_command_extras* extras) {
    if (ctx == nullptr) {
        return null_context_error("run_os_command");
    }
    if (command.empty() || command[0].empty()) {
        fwk_error(ctx, "run_os_command(): OS command may not be empty");
        return 0;
    }
    if (rc == nullptr) {
        fwk_error(ctx, "run_os_command(): Invalid null pointer to return code variable");
        return 0;
    }
    if (pipe_text != nullptr) {
        if (pad == nullptr) {
            fwk_error(ctx,
                      "run_os_command(): Pad bytes may not be a null pointer when piping input to "
                      "OS command");
            return 0;
        }
        if (pad_len < std::strlen(pipe_text)) {
            fwk_error(ctx,
                      "run_os_command(): Pad is shorter than the text piped to the OS command");
            return 0;
        }
    }
    command_plan plan;
    plan.stages.push_back(command);
    plan.shown = shell_quote_argv(command);
    plan.extras = extras;
    return run_plan(ctx, plan, rc, display, no_append, pipe_text, pad, pad_len);
}

u8 run_os_command_to_file(global_context* ctx, const std::vector<std::string>& command,
                          std::FILE* stdout_file, s32* rc, u8 display, u8 no_append) {
    if (ctx == nullptr) {
        return null_context_error("run_os_command");
    }
    if (command.empty() || command[0].empty()) {
        fwk_error(ctx, "run_os_command(): OS command may not be empty");
        return 0;
    }
    if (rc == nullptr) {
        fwk_error(ctx, "run_os_command(): Invalid null pointer to return code variable");
        return 0;
    }
    command_plan plan;
    plan.stdout_fd = stream_flushed_fd(stdout_file);
    if (plan.stdout_fd < 0) {
        fwk_error(ctx, "run_os_command(): Invalid output file for the OS command");
        return 0;
    }
    plan.stages.push_back(command);
    plan.shown = shell_quote_argv(command);
    return run_plan(ctx, plan, rc, display, no_append, nullptr, nullptr, 0);
}

u8 run_os_command(global_context* ctx, const char* command, s32* rc, u8 display, u8 no_append) {
    if (ctx == nullptr) {
        return null_context_error("run_os_command");
    }
    if (command == nullptr) {
        fwk_error(ctx, "run_os_command(): Invalid null OS command string pointer");
        return 0;
    }
    if (rc == nullptr) {
        fwk_error(ctx, "run_os_command(): Invalid null pointer to return code variable");
        return 0;
    }
    std::string_view text(command);
    std::size_t first = text.find_first_not_of(" \t\r\n\v\f");
    command_plan plan;
    plan.stages.push_back({"/bin/sh", "-c", std::string(text)});
    plan.shown = std::string(text);
    plan.capture = first != std::string_view::npos && text.find('>') == std::string_view::npos;
    return run_plan(ctx, plan, rc, display, no_append, nullptr, nullptr, 0);
}

u8 get_user_temp_dir(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_user_temp_dir");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_user_temp_dir(): Invalid null pointer to temporary directory array");
        return 0;
    }
    std::string value = temp_dir_from_env();
    if (value.size() > max_dir_length) {
        fwk_errorf(ctx,
                   "get_user_temp_dir(): Value of TEMP environment variable too long.  Actual: "
                   "%lu, Max %lu",
                   static_cast<unsigned long>(value.size()),
                   static_cast<unsigned long>(max_dir_length));
        return 0;
    }
    *out = std::move(value);
    return 1;
}

u8 direct_text_substitution(global_context* ctx, const char* input, std::string* output,
                            std::size_t capacity, const char* find, const char* replacement,
                            u8 trace_level) {
    if (ctx == nullptr) {
        return null_context_error("direct_text_substitution");
    }
    if (input == nullptr) {
        fwk_error(ctx, "direct_text_substitution(): input array pointer may not be null");
        return 0;
    }
    if (output == nullptr) {
        fwk_error(ctx, "direct_text_substitution(): output array pointer may not be null");
        return 0;
    }
    if (find == nullptr) {
        fwk_error(ctx, "direct_text_substitution(): string-to-replace pointer may not be null");
        return 0;
    }
    if (*find == '\0') {
        fwk_error(ctx, "direct_text_substitution(): string-to-replace may not be a null string");
        return 0;
    }
    if (replacement == nullptr) {
        fwk_error(ctx, "direct_text_substitution(): replacement string pointer may not be null");
        return 0;
    }
    if (*replacement == '\0') {
        fwk_error(ctx, "direct_text_substitution(): replacement string may not be a null string");
        return 0;
    }
    constexpr const char* tp = "DTS=>";
    const bool trace = trace_level > 7;
    const std::string_view in(input);
    const std::string_view what(find);
    const std::string_view with(replacement);

    if (in.empty()) {
        if (trace) {
            fwk_printf(ctx, "%sInput is null string, so setting output to null string.\n", tp);
        }
        output->clear();
        return 1;
    }

    // Each occurrence is replaced once and the search goes on after the inserted
    // text, so one pass over the input gives the result; its length is known
    // before anything is written.
    std::size_t total = 0;
    for (std::size_t pos = 0;;) {
        std::size_t hit = in.find(what, pos);
        if (hit == std::string_view::npos) {
            total += in.size() - pos;
            break;
        }
        total += (hit - pos) + with.size();
        pos = hit + what.size();
    }
    if (total > capacity) {
        fwk_errorf(ctx,
                   "direct_text_substitution(): Output would exceed its capacity of %lu characters",
                   static_cast<unsigned long>(capacity));
        return 0;
    }

    if (trace) {
        fwk_printf(ctx, "\n%sInput String:\n%s\"%s\"\n", tp, tp, shown_text(input).c_str());
    }
    output->clear();
    output->reserve(total);
    std::size_t pos = 0;
    for (;;) {
        std::size_t hit = pos < in.size() ? in.find(what, pos) : std::string_view::npos;
        if (trace) {
            fwk_printf(ctx, "\n%sScanning for string to replace starting at position %lu\n", tp,
                       static_cast<unsigned long>(output->size()));
            std::string index =
                hit == std::string_view::npos
                    ? std::string("Not Found")
                    : strprintf("%lu", static_cast<unsigned long>(output->size() + (hit - pos)));
            fwk_printf(ctx, "\n%sString to Replace Index: %s\n", tp, index.c_str());
        }
        if (hit == std::string_view::npos) {
            output->append(in.substr(pos));
            if (trace) {
                fwk_printf(ctx, "%sNo more instances of string to replace.  Exiting loop.\n", tp);
            }
            break;
        }
        output->append(in.substr(pos, hit - pos));
        output->append(with);
        pos = hit + what.size();
        if (trace) {
            std::string current = *output + std::string(in.substr(pos));
            fwk_printf(ctx, "%sIntermediate String: \"%s\"\n", tp, shown_text(current).c_str());
        }
    }
    if (trace) {
        fwk_printf(ctx, "\n%sOutput String:\n%s\"%s\"\n", tp, tp, shown_text(*output).c_str());
    }
    return 1;
}
