#include "fwk/fwk_context.h"

#include "fwk/fwk_args.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_platform_tty.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_validate.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdlib>

namespace {

// Every text the console or the log gets passes here last: a control byte
// other than the line end, or a byte that is not part of valid UTF-8, is
// written as "\xNN" (as shown_lines shows it), so that a name, word or value
// that reached a message unescaped still never drives the terminal. The copy
// made for that is wiped, as the text may name key material.
template <typename Write>
void write_shown(std::string_view text, Write write) {
    if (!needs_showing(text)) {
        write(text);
        return;
    }
    std::string shown = shown_lines(text);
    write(std::string_view(shown));
    secure_wipe(shown.data(), shown.capacity());
}

void console_write(std::string_view text) {
    if (!text.empty()) {
        write_shown(text, [](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stdout); });
    }
    // Flushed at once so that text interleaves correctly with prompts and with
    // the output of child processes.
    std::fflush(stdout);
}

// The console copy of an error report goes to standard error, so that a run
// whose standard output is sent elsewhere still shows its errors. Standard
// output is flushed first so that a terminal shows both in the order written.
void console_error_write(std::string_view text) {
    std::fflush(stdout);
    if (!text.empty()) {
        write_shown(text, [](std::string_view t) { std::fwrite(t.data(), 1, t.size(), stderr); });
    }
    std::fflush(stderr);
}

using console_writer = void (*)(std::string_view text);

// Writes `text` to the log (when open and written) and its copy to the console
// through `console`; the log's write failures are reported through it again.
u8 print_text(global_context* ctx, std::string_view text, console_writer console);

// Writes to the open log (to the held text while the log is held); on failure
// reports (console only) and keeps the log open.
u8 log_write(global_context* ctx, fwk_context* fwk, std::string_view text) {
    if (text.empty() || fwk->log_file_open == 0 || fwk->log_file == nullptr) {
        return 1;
    }
    if (fwk->log_held != 0) {
        write_shown(text, [&](std::string_view t) { fwk->log_held_text.append(t); });
        return 1;
    }
    bool written = false;
    write_shown(text, [&](std::string_view t) {
        written = std::fwrite(t.data(), 1, t.size(), fwk->log_file) == t.size();
    });
    if (written) {
        return 1;
    }
    std::clearerr(fwk->log_file);
    fwk->log_file_open = 0;
    fwk_error(ctx, "\nError writing string to log file.");
    print_text(ctx, "The string was:\n\"", console_error_write);
    print_text(ctx, text, console_error_write);
    print_text(ctx, "\"\n\n", console_error_write);
    fwk->log_file_open = 1;
    return 0;
}

u8 print_text(global_context* ctx, std::string_view text, console_writer console) {
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr || fwk->write_console != 0) {
        console(text);
    }
    if (fwk != nullptr && fwk->log_file_open != 0 && fwk->write_log != 0) {
        return log_write(ctx, fwk, text);
    }
    return 1;
}

// fwk_print with the console copy on standard error: the detail lines of an
// error report.
u8 error_detail_print(global_context* ctx, std::string_view text) {
    return print_text(ctx, text, console_error_write);
}

std::string cut(const char* s, std::size_t max) {
    std::string_view v(s);
    return std::string(v.substr(0, max));
}

// ---- the held log ------------------------------------------------------------

constexpr const char* other_log_advice =
    "give LogDirectory=<dir> or LogFile=<name> for another log file";

// The logs held now, committed when the process exits without closing them
// (std::exit), as a failed run is.
std::vector<fwk_context*>& held_logs() {
    static std::vector<fwk_context*> logs;
    return logs;
}

void commit_held_logs_at_exit();

void set_held(fwk_context* fwk, bool held) {
    std::erase(held_logs(), fwk);
    fwk->log_held = held ? 1 : 0;
    if (held) {
        // The list, and the platform layer's list of watched logs that a
        // commit reads, exist before the handler is registered, so both
        // outlive it.
        (void)watched_log_met(fwk);
        static const bool registered = std::atexit(commit_held_logs_at_exit) == 0;
        (void)registered;
        held_logs().push_back(fwk);
    }
}

// Gives the log up without emptying it: a file this run created is removed,
// any other stays as it was. What follows reaches the console only.
void give_up_log(fwk_context* fwk) {
    fwk->log_refused = 1;
    std::FILE* f = fwk->log_file;
    fwk->log_file = nullptr;
    fwk->log_file_open = 0;
    if (f != nullptr) {
        // Only while it is still the empty file this run made: another run
        // with the same log may have written its whole log there meanwhile.
        // Checked before the close, so the file is still this one.
        if (fwk->log_held != 0 && fwk->log_created != 0) {
            (void)remove_if_still_empty(f, fwk->log_file_path.c_str());
        }
        // A held log has written nothing, so closing writes nothing either.
        std::fclose(f);
    }
    set_held(fwk, false);
    fwk->log_held_text.clear();
    fwk->log_held_text.shrink_to_fit();
    unwatch_log_file(fwk);
}

enum class commit_result { done, refused, more_names, empty_failed, write_failed };

struct commit_outcome {
    commit_result result = commit_result::done;
    int err = 0;
    bool reported = false; // a refusal already reported where it was found
};

// Empties the held log's file and writes the held text to it, unless the log
// was met as a file of the run meanwhile (here, or by the platform layer's
// watch) or has gained another name: then it is given up.
commit_outcome commit_held_log(fwk_context* fwk) {
    commit_outcome out;
    if (fwk->log_held == 0 || fwk->log_file == nullptr) {
        return out;
    }
    if (fwk->log_refused != 0 || watched_log_met(fwk)) {
        out.result = commit_result::refused;
        out.reported = fwk->log_refusal_reported != 0;
        give_up_log(fwk);
        return out;
    }
    file_status st;
    out.err = stream_status(fwk->log_file, st);
    if (out.err == 0 && st.links > 1) {
        out.result = commit_result::more_names;
        give_up_log(fwk);
        return out;
    }
    if (out.err == 0) {
        out.err = truncate_stream(fwk->log_file);
    }
    set_held(fwk, false);
    std::string text;
    text.swap(fwk->log_held_text);
    if (out.err != 0) {
        out.result = commit_result::empty_failed;
        std::fclose(fwk->log_file);
        fwk->log_file = nullptr;
        fwk->log_file_open = 0;
        unwatch_log_file(fwk);
        return out;
    }
    errno = 0;
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), fwk->log_file) != text.size()) {
        out.result = commit_result::write_failed;
        out.err = errno != 0 ? errno : EIO;
        std::clearerr(fwk->log_file);
    }
    return out;
}

void commit_held_logs_at_exit() {
    const std::vector<fwk_context*> logs = held_logs();
    for (fwk_context* fwk : logs) {
        (void)commit_held_log(fwk);
        if (fwk->log_file != nullptr) {
            std::fflush(fwk->log_file);
        }
    }
}

// The message of a log with more than one name.
std::string more_names_text(const fwk_context* fwk) {
    return "The log file \"" + fwk->log_shown_path +
           "\" has more than one name (hard links): it may be a file of the run under another "
           "name, so the log was not written (" +
           other_log_advice + ")";
}

// Reports what committing the log came to; 1 when it was committed.
u8 report_commit(global_context* ctx, fwk_context* fwk, const commit_outcome& out) {
    switch (out.result) {
    case commit_result::done:
        return 1;
    case commit_result::refused:
        if (!out.reported) {
            fwk_errorf(ctx,
                       "The log file \"%s\" was met as a file the run reads or writes, so the "
                       "log was not written (%s)",
                       fwk->log_shown_path.c_str(), other_log_advice);
        }
        return 0;
    case commit_result::more_names:
        fwk_error(ctx, more_names_text(fwk));
        return 0;
    case commit_result::empty_failed:
        fwk_errorf(ctx, "\nError emptying log file:\n%s\n", fwk->log_file_path.c_str());
        fwk_print_system_error(ctx, out.err);
        return 0;
    case commit_result::write_failed:
        fwk_errorf(ctx, "\nError writing the log file:\n%s\n", fwk->log_file_path.c_str());
        fwk_print_system_error(ctx, out.err);
        return 0;
    }
    return 0;
}

// Reports that the log is `role` `path` and gives the log up.
u8 refuse_log_as(global_context* ctx, fwk_context* fwk, const char* role, const char* path) {
    const std::string log = fwk->log_shown_path;
    give_up_log(fwk);
    fwk->log_refusal_reported = 1;
    fwk_errorf(ctx,
               "The log file \"%s\" is the %s \"%s\": a file the run reads or writes is never "
               "its log, so the log was not written (%s)",
               log.c_str(), role, shown_text(path).c_str(), other_log_advice);
    return 0;
}

bool log_is_open(const fwk_context* fwk) {
    return fwk->log_file_open != 0 && fwk->log_file != nullptr;
}

bool same_id(const file_status& st, u64 dev, u64 ino) {
    return st.kind != file_kind::none && st.dev == dev && st.ino == ino;
}

// Whether `path`, which names nothing, is where the open log is: the same
// directory (by device and inode) and the same name.
bool is_log_place(const fwk_context* fwk, std::string_view path) {
    const std::size_t sep = path_last_separator(path);
    const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    if (name != fwk->log_file_fname) {
        return false;
    }
    const std::string dir = sep == std::string_view::npos ? std::string(".")
                            : sep == 0                    ? std::string(1, path_separator)
                                                          : std::string(path.substr(0, sep));
    file_status st;
    return plat_stat(dir.c_str(), st) == 0 && same_id(st, fwk->log_dir_dev, fwk->log_dir_ino);
}

} // namespace

fwk_context::~fwk_context() {
    if (release_pools != nullptr) {
        release_pools(this);
    }
    // A run that ends without closing its log (a failure) still leaves it,
    // unless the log was met as one of its files.
    const commit_outcome committed = commit_held_log(this);
    if (committed.result == commit_result::empty_failed ||
        committed.result == commit_result::write_failed) {
        console_error_write("\nError writing the log file:\n" + log_file_path + "\n");
    } else if (committed.result == commit_result::more_names) {
        console_error_write("\n" + more_names_text(this) + "\n");
    }
    set_held(this, false);
    if (log_file != nullptr) {
        std::fclose(log_file);
        log_file = nullptr;
    }
    unwatch_log_file(this);
    // The stream this context read from is its owner's to close, maybe without
    // telling the byte reader; standard input outlives every context. The
    // stream may be closed already, so only its address is looked at.
    if (input_file != nullptr && input_file != stdin) {
        stream_reader_reset(input_file);
    }
}

fwk_context* get_fwk(global_context* ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    return static_cast<fwk_context*>(ctx->slots[fwk_slot].get());
}

u8 null_context_error(const char* routine) {
    console_error_write("\n");
    console_error_write(routine);
    console_error_write(": Invalid null global context pointer\n");
    return 0;
}

u8 get_global_context(std::unique_ptr<global_context>* out) {
    if (out == nullptr) {
        fwk_error(nullptr, "get_global_context(): Invalid null global context pointer pointer");
        return 0;
    }
    *out = std::make_unique<global_context>();
    return 1;
}

u8 free_global_context(std::unique_ptr<global_context>* ctx) {
    if (ctx == nullptr) {
        fwk_error(nullptr, "free_global_context(): Invalid null global context pointer pointer");
        return 0;
    }
    if (*ctx) {
        // Later slots may refer to the framework's pools, so they go first.
        for (int i = global_context_slots - 1; i >= 0; --i) {
            (*ctx)->slots[static_cast<std::size_t>(i)].reset();
        }
        ctx->reset();
    }
    return 1;
}

u8 register_subcontext(global_context* ctx, u8 index, subcontext_get_fn fn) {
    if (ctx == nullptr) {
        return null_context_error("register_subcontext");
    }
    if (index >= global_context_slots) {
        fwk_errorf(ctx, "%s: Invalid context index %hu.  Maximum value is %hu",
                   "register_subcontext", static_cast<unsigned short>(index),
                   static_cast<unsigned short>(global_context_slots - 1));
        return 0;
    }
    if (fn == nullptr) {
        fwk_error(ctx, "register_subcontext(): Invalid null subcontext get() function pointer");
        return 0;
    }
    if (ctx->slots[index]) {
        fwk_errorf(ctx, "register_subcontext(): Global context already has an entry at index %hu",
                   static_cast<unsigned short>(index));
        return 0;
    }
    std::unique_ptr<subcontext> record;
    if (fn(ctx, &record) == 0 || !record) {
        fwk_error(ctx, "register_subcontext(): Call to subcontext get() function failed");
        return 0;
    }
    ctx->slots[index] = std::move(record);
    return 1;
}

u8 get_fwk_context(global_context* ctx, std::unique_ptr<subcontext>* out) {
    if (ctx == nullptr) {
        return null_context_error("get_fwk_context");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_fwk_context(): Invalid null framework context pointer pointer");
        return 0;
    }
    *out = std::make_unique<fwk_context>();
    return 1;
}

u8 dump_fkw_context(global_context* ctx, fwk_context* fwk) {
    fwk_printf(ctx,
               "\ndump_fkw_context(): displaying framework context %s%s (size %010lu bytes)%s\n\n",
               ignore_value_begin, fmt_ptr(fwk).c_str(),
               static_cast<unsigned long>(sizeof(fwk_context)), ignore_value_end);
    if (ctx == nullptr || fwk == nullptr) {
        fwk_print(ctx,
                  "The global context pointer or the framework subcontext pointer is null\n\n");
        return 0;
    }
    auto num = [&](const char* label, unsigned long long v) {
        fwk_printf(ctx, "%-48s %llu\n", label, v);
    };
    auto snum = [&](const char* label, long long v) { fwk_printf(ctx, "%-48s %lld\n", label, v); };
    auto str = [&](const char* label, const std::string& v) {
        fwk_printf(ctx, "%-48s \"%s\"\n", label, shown_text(v).c_str());
    };
    auto ptr = [&](const char* label, const void* p) {
        fwk_printf(ctx, "%-48s %s%s%s\n", label, ignore_value_begin, fmt_ptr(p).c_str(),
                   ignore_value_end);
    };
    auto cache = [&](const char* use_label, u8 use, const char* size_label, u8 count,
                     const std::array<debug_rule, debug_rule_cache_entries>& rules) {
        num(use_label, use);
        num(size_label, count);
        for (u8 i = 0; i < count && i < rules.size(); ++i) {
            fwk_printf(ctx, "    [%u] \"%s\" = %" PRId32 "\n", static_cast<unsigned>(i),
                       shown_text(rules[i].name).c_str(), rules[i].value);
        }
    };

    fwk_printf(ctx, "%-48s %s%llu%s\n", "Process User CPU time", ignore_value_begin,
               static_cast<unsigned long long>(fwk->process_user_cpu_time), ignore_value_end);
    fwk_print(ctx, "\n");
    num("Debug Context Enabled is", fwk->debug_context_enabled);
    str("Debug Context String is", fwk->debug_context_string);
    str("Debug Context Str Backup is", fwk->debug_context_backup);
    ptr("Debug Context Hash is", fwk->debug_context_hash);
    num("Any Debug Context All Rules is", fwk->any_all_rules);
    num("Any Debug Context Module Rules is", fwk->any_module_rules);
    num("Any Debug Context File Rules is", fwk->any_file_rules);
    num("Any Debug Context Routine Rules is", fwk->any_routine_rules);
    num("Any Debug Context Section Rules is", fwk->any_section_rules);
    num("Debug Context All-level Value", fwk->all_level_value);
    num("Debug Context Rule Cache Size", fwk->rule_cache_size);
    cache("Debug Context Use Module Rules Cache", fwk->use_module_rules_cache,
          "Debug Context Module Rules Cache Size", fwk->module_rules_count, fwk->module_rules);
    cache("Debug Context Use File Rules Cache", fwk->use_file_rules_cache,
          "Debug Context File Rules Cache Size", fwk->file_rules_count, fwk->file_rules);
    cache("Debug Context Use Routine Rules Cache", fwk->use_routine_rules_cache,
          "Debug Context Routine Rules Cache Size", fwk->routine_rules_count, fwk->routine_rules);
    cache("Debug Context Use Section Rules Cache", fwk->use_section_rules_cache,
          "Debug Context Section Rules Cache Size", fwk->section_rules_count, fwk->section_rules);
    snum("Global Debug Level is", fwk->global_debug_level);
    fwk_print(ctx, "\n");
    num("Log File Open is", fwk->log_file_open);
    str("Log Directory", fwk->log_directory);
    str("Log File Filename is", fwk->log_file_fname);
    str("Log File is", fwk->log_file_path);
    ptr("Log File Pointer is", fwk->log_file);
    num("Log Dir Default Initialized is", fwk->log_dir_default_set);
    str("Default Log Directory is", fwk->default_log_directory);
    num("Log File Default Initialized", fwk->log_fname_default_set);
    str("Default Log File Filename is", fwk->default_log_file_fname);
    num("Write to Log File is", fwk->write_log);
    num("Write to Console  is", fwk->write_console);
    fwk_print(ctx, "\n");
    str("Configuration Directory is", fwk->configuration_directory);
    fwk_print(ctx, "\n");
    ptr("First Entry on in-use Memory Block List is", fwk->block_list_first);
    ptr("Last  Entry on in-use Memory Block List is", fwk->block_list_last);
    num("In-use Memory Block List Length is", fwk->block_records_carved);
    ptr("First Entry on Memory Block Elem Free List is", fwk->block_free_first);
    ptr("Last  Entry on Memory Block Elem Free List is", fwk->block_free_last);
    num("Memory Block Element Free List Length is", fwk->block_free_count);
    ptr("Memory Dump Function Pointer is", reinterpret_cast<const void*>(fwk->mem_dump_function));
    ptr("First Entry on Small Hash Table Free List is", fwk->table_free_first);
    ptr("Last  Entry on Small Hash Table Free List is", fwk->table_free_last);
    num("Small Hash Table Free List Length is", fwk->tables_carved);
    ptr("First Entry on Hash Node Free List is", fwk->node_free_first);
    ptr("Last  Entry on Hash Node Free List is", fwk->node_free_last);
    num("Hash Node Free List Length is", fwk->nodes_carved);
    fwk_print(ctx, "\n");
    fwk_printf(ctx, "%-48s %s\n", "Input File Pointer is",
               fwk->input_file == stdin ? "(Standard Input)" : "(not Standard Input)");
    num("Running Unit/Perf Tests", fwk->running_unit_perf_tests);
    str("Current Unit Test Base Dir", fwk->current_unit_test_base_dir);
    str("Pipe Utility Full Pathname", fwk->pipe_utility_full_pathname);
    str("System Info Query Utility Full Pathname", fwk->sys_query_utility_full_pathname);
    fwk_print(ctx, "\n");
    fwk_printf(ctx, "%-48s %s\n", "Stack Trace Routine Names",
               fwk->stack_routine_names ? "(allocated)" : "(not allocated)");
    fwk_printf(ctx, "%-48s %s\n", "Stack Trace Other Info",
               fwk->stack_other_info ? "(allocated)" : "(not allocated)");
    snum("Stack Trace Stack Depth", fwk->stack_depth);
    num("Stack Trace Routines Tracked", fwk->routines_tracked);
    num("Stack Trace Feature Enabled", fwk->stack_trace_enabled);
    num("Command-line Test Mode Enabled", fwk->cmdline_test_mode);
    fwk_print(ctx, "\n");
    return 1;
}

u8 register_mem_dump_function(global_context* ctx, mem_dump_fn fn) {
    if (ctx == nullptr) {
        return null_context_error("register_mem_dump_function");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    if (fn != nullptr) {
        fwk->mem_dump_function = fn;
    }
    return 1;
}

u8 fwk_print(global_context* ctx, std::string_view text) {
    return print_text(ctx, text, console_write);
}

u8 fwk_error(global_context* ctx, std::string_view text) {
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr || fwk->write_console != 0) {
        std::string line;
        line.reserve(text.size() + 2);
        line.append("\n").append(text).append("\n");
        console_error_write(line);
    }
    if (fwk != nullptr && fwk->log_file_open != 0 && fwk->write_log != 0) {
        if (log_write(ctx, fwk, "\n") == 0 || log_write(ctx, fwk, text) == 0 ||
            log_write(ctx, fwk, "\n") == 0) {
            return 0;
        }
    }
    return 1;
}

u8 fwk_printf(global_context* ctx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrprintf(fmt, ap);
    va_end(ap);
    return fwk_print(ctx, s);
}

u8 fwk_errorf(global_context* ctx, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::string s = vstrprintf(fmt, ap);
    va_end(ap);
    return fwk_error(ctx, s);
}

u8 fwk_print_system_error(global_context* ctx, int err) {
    return error_detail_print(
        ctx, strprintf("\nThe system error message is:\n\n%s\n\n", sys_error_text(err).c_str()));
}

log_paused::log_paused(global_context* ctx) : fwk_(get_fwk(ctx)) {
    if (fwk_ != nullptr) {
        saved_ = fwk_->write_log;
        fwk_->write_log = 0;
    }
}

log_paused::~log_paused() {
    if (fwk_ != nullptr) {
        fwk_->write_log = saved_;
    }
}

output_paused::output_paused(global_context* ctx) : fwk_(get_fwk(ctx)) {
    if (fwk_ != nullptr) {
        log_ = fwk_->write_log;
        console_ = fwk_->write_console;
        fwk_->write_log = 0;
        fwk_->write_console = 0;
    }
}

output_paused::~output_paused() {
    if (fwk_ != nullptr) {
        fwk_->write_log = log_;
        fwk_->write_console = console_;
    }
}

u8 fwk_print_console_only(global_context* ctx, std::string_view text) {
    log_paused paused(ctx);
    return fwk_print(ctx, text);
}

u8 fwk_error_console_only(global_context* ctx, std::string_view text) {
    log_paused paused(ctx);
    return fwk_error(ctx, text);
}

void fwk_print_console_only_wiped(global_context* ctx, std::string text) {
    fwk_print_console_only(ctx, text);
    secure_wipe(text.data(), text.capacity());
}

void fwk_error_console_only_wiped(global_context* ctx, std::string text) {
    fwk_error_console_only(ctx, text);
    secure_wipe(text.data(), text.capacity());
}

u8 write_log_file(global_context* ctx, std::string_view text) {
    if (ctx == nullptr) {
        return null_context_error("write_log_file");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 1;
    }
    return log_write(ctx, fwk, text);
}

u8 set_output_flags(global_context* ctx, u8 write_log, u8 write_console) {
    if (ctx == nullptr) {
        return null_context_error("set_output_flags");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    if (write_log == 0 && write_console == 0) {
        fwk_error(ctx, "Write-log and write-console cannot both be FALSE");
        return 0;
    }
    fwk->write_log = write_log;
    fwk->write_console = write_console;
    return 1;
}

u8 get_log_directory(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_log_directory");
    }
    if (out == nullptr) {
        fwk_error(ctx, "Null log directory passed to get_log_directory()");
        return 0;
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    *out = fwk->log_directory;
    return 1;
}

u8 get_log_file_fname(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_log_file_fname");
    }
    if (out == nullptr) {
        fwk_error(ctx, "Null log file name passed to get_log_file_fname()");
        return 0;
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    *out = fwk->log_file_fname;
    return 1;
}

u8 set_log_directory(global_context* ctx, const char* dir) {
    if (ctx == nullptr) {
        return null_context_error("set_log_directory");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    std::string value;
    if (dir == nullptr) {
        if (fwk->log_dir_default_set == 0) {
            fwk_error(ctx, "set_log_directory(): Can only pass null log directory if there is "
                           "already a saved value");
            return 0;
        }
        value = fwk->default_log_directory;
    } else {
        value = cut(dir, max_dir_length);
    }
    if (validate_directory(ctx, value.c_str()) == 0) {
        fwk_errorf(ctx, "Error validating directory \"%s\"", shown_text(value).c_str());
        return 0;
    }
    fwk->log_directory = value;
    if (fwk->log_dir_default_set == 0) {
        fwk->default_log_directory = value;
        fwk->log_dir_default_set = 1;
    }
    return 1;
}

u8 set_log_file_fname(global_context* ctx, const char* name) {
    if (ctx == nullptr) {
        return null_context_error("set_log_file_fname");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    std::string value;
    if (name == nullptr) {
        value = fwk->log_fname_default_set != 0 ? fwk->default_log_file_fname
                                                : std::string("tamro.txt");
    } else {
        value = cut(name, max_fname_length);
    }
    // The name must stay inside the log directory.
    if (value.find(path_separator) != std::string::npos || value == "." || value == "..") {
        fwk_error(ctx, "Log file name must not contain any path characters");
        error_detail_print(ctx, "Bad log file name is: ");
        error_detail_print(ctx, value);
        error_detail_print(ctx, "\n\n");
        return 0;
    }
    fwk->log_file_fname = value;
    if (fwk->log_fname_default_set == 0) {
        fwk->default_log_file_fname = value;
        fwk->log_fname_default_set = 1;
    }
    return 1;
}

u8 open_log_file(global_context* ctx, const char* mode) {
    if (ctx == nullptr) {
        return null_context_error("open_log_file");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    std::string how = (mode == nullptr || *mode == '\0') ? std::string("w") : cut(mode, 64);
    const bool same_place =
        !fwk->log_directory.empty() && !fwk->log_file_fname.empty() &&
        path_join(fwk->log_directory, fwk->log_file_fname) == fwk->log_file_path;
    // A new log in the held file: what was held so far is dropped, as an
    // emptied file would have lost it.
    if (how[0] == 'w' && log_is_open(fwk) && fwk->log_held != 0 && same_place) {
        fwk->log_held_text.clear();
        return 1;
    }
    if (fwk->log_file_open != 0) {
        if (close_log_file(ctx) == 0) {
            fwk_error(ctx, "\nError closing log file before reopening.\n");
            return 0;
        }
    }
    if (fwk->log_directory.empty() || fwk->log_file_fname.empty()) {
        fwk_error(ctx, "\nMust set log directory and log file name before opening log file\n");
        return 0;
    }
    // A log given up as a file of the run is never opened again, not even to
    // add to it.
    if (fwk->log_refused != 0 && same_place) {
        fwk_errorf(ctx,
                   "\nThe log file \"%s\" is not opened again: it is a file the run reads or "
                   "writes\n",
                   fwk->log_shown_path.c_str());
        return 0;
    }
    fwk->log_file_path = path_join(fwk->log_directory, fwk->log_file_fname);
    fwk->log_shown_path = shown_text(fwk->log_file_path);
    fwk->log_refused = 0;
    fwk->log_refusal_reported = 0;
    int err = EINVAL;
    unique_file stream;
    file_status st;
    bool created = false;
    if (how[0] == 'a' || how[0] == 'w') {
        err = open_log_stream(fwk->log_file_path.c_str(), how[0] == 'a', stream, st, &created);
    }
    if (err != 0) {
        fwk->log_file = nullptr;
        fwk->log_file_open = 0;
        fwk_errorf(ctx, "\nError opening log file:\n%s\n", fwk->log_file_path.c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    file_status dir;
    if (plat_stat(fwk->log_directory.c_str(), dir) != 0) {
        dir = file_status{};
    }
    fwk->log_file = stream.release();
    fwk->log_file_open = 1;
    set_held(fwk, how[0] == 'w');
    fwk->log_held_text.clear();
    fwk->log_created = created ? 1 : 0;
    fwk->log_dev = st.dev;
    fwk->log_ino = st.ino;
    fwk->log_dir_dev = dir.dev;
    fwk->log_dir_ino = dir.ino;
    // Another name of the file may be any file of the run's, or someone
    // else's: such a log is refused as it is found.
    if (st.links > 1) {
        set_held(fwk, true); // given up below, never emptied
        const std::string text = more_names_text(fwk);
        give_up_log(fwk);
        fwk->log_refusal_reported = 1;
        fwk_error(ctx, text);
        return 0;
    }
    for (const fwk_context::run_file_note& note : fwk->run_files_before_log) {
        file_status seen;
        seen.kind = file_kind::regular;
        seen.dev = note.dev;
        seen.ino = note.ino;
        if (same_id(seen, st.dev, st.ino)) {
            set_held(fwk, true);
            return refuse_log_as(ctx, fwk, note.role.c_str(), note.path.c_str());
        }
    }
    watch_log_file(fwk, st, fwk->log_shown_path);
    // Line buffered, so that what was logged after the commit is on disk
    // before an abrupt end.
    std::setvbuf(fwk->log_file, nullptr, _IOLBF, 0);
    return 1;
}

u8 close_log_file(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("close_log_file");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    if (fwk->log_file_open == 0 || fwk->log_file == nullptr) {
        fwk->log_file_open = 0;
        // A log given up as a file of the run fails the close, so that no run
        // that met it ends as a success.
        return fwk->log_refused != 0 ? 0 : 1;
    }
    if (fwk->log_held != 0) {
        const commit_outcome out = commit_held_log(fwk);
        if (report_commit(ctx, fwk, out) == 0) {
            if (fwk->log_file == nullptr) {
                return 0;
            }
            // A write that failed leaves the log open to be closed below.
            std::fclose(fwk->log_file);
            fwk->log_file = nullptr;
            fwk->log_file_open = 0;
            unwatch_log_file(fwk);
            return 0;
        }
    }
    unwatch_log_file(fwk);
    u8 result = 1;
    if (std::fflush(fwk->log_file) != 0) {
        fwk->log_file_open = 0;
        fwk_errorf(ctx, "\nError flushing log file:\n%s\n", shown_text(fwk->log_file_path).c_str());
        result = 0;
    }
    std::FILE* f = fwk->log_file;
    fwk->log_file = nullptr;
    fwk->log_file_open = 0;
    if (std::fclose(f) != 0) {
        fwk_errorf(ctx, "\nError closing log file:\n%s\n", shown_text(fwk->log_file_path).c_str());
        return 0;
    }
    if (result != 0) {
        fwk->log_file_path.clear();
    }
    return result;
}

u8 commit_log_file(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("commit_log_file");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr || fwk->log_held == 0) {
        return 1;
    }
    return report_commit(ctx, fwk, commit_held_log(fwk));
}

bool log_file_held(global_context* ctx) {
    const fwk_context* fwk = ctx != nullptr ? get_fwk(ctx) : nullptr;
    return fwk != nullptr && log_is_open(fwk) && fwk->log_held != 0;
}

u8 refuse_log_as_run_file(global_context* ctx, const char* role, const char* path) {
    if (ctx == nullptr) {
        return null_context_error("refuse_log_as_run_file");
    }
    if (path == nullptr || *path == '\0') {
        return 1;
    }
    file_status st;
    if (plat_stat(path, st) != 0) {
        fwk_context* fwk = get_fwk(ctx);
        if (fwk != nullptr && log_is_open(fwk) && is_log_place(fwk, path)) {
            return refuse_log_as(ctx, fwk, role, path);
        }
        return 1;
    }
    return refuse_log_as_run_file(ctx, role, path, st);
}

u8 refuse_log_as_run_file(global_context* ctx, const char* role, const char* path,
                          const file_status& st) {
    if (ctx == nullptr) {
        return null_context_error("refuse_log_as_run_file");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr || st.kind == file_kind::none) {
        return 1;
    }
    if (!log_is_open(fwk)) {
        fwk->run_files_before_log.push_back({role, path, st.dev, st.ino});
        return 1;
    }
    if (!same_id(st, fwk->log_dev, fwk->log_ino)) {
        return 1;
    }
    return refuse_log_as(ctx, fwk, role, path);
}

bool log_file_met(global_context* ctx, const file_status& st) {
    fwk_context* fwk = ctx != nullptr ? get_fwk(ctx) : nullptr;
    if (fwk == nullptr || !log_is_open(fwk) || !same_id(st, fwk->log_dev, fwk->log_ino)) {
        return false;
    }
    give_up_log(fwk);
    fwk->log_refusal_reported = 1;
    return true;
}

bool log_file_in_directory(global_context* ctx, const char* directory, std::string* name) {
    const fwk_context* fwk = ctx != nullptr ? get_fwk(ctx) : nullptr;
    if (fwk == nullptr || directory == nullptr || !log_is_open(fwk)) {
        return false;
    }
    file_status st;
    if (plat_stat(directory, st) != 0 || !same_id(st, fwk->log_dir_dev, fwk->log_dir_ino)) {
        return false;
    }
    if (name != nullptr) {
        *name = fwk->log_file_fname;
    }
    return true;
}

void refuse_log_file(global_context* ctx) {
    fwk_context* fwk = ctx != nullptr ? get_fwk(ctx) : nullptr;
    if (fwk == nullptr || !log_is_open(fwk)) {
        return;
    }
    give_up_log(fwk);
    fwk->log_refusal_reported = 1;
}

std::string shown_log_path(global_context* ctx) {
    const fwk_context* fwk = ctx != nullptr ? get_fwk(ctx) : nullptr;
    return fwk != nullptr ? fwk->log_shown_path : std::string();
}

bool log_file_failed(global_context* ctx) {
    const fwk_context* fwk = ctx != nullptr ? get_fwk(ctx) : nullptr;
    // The path is kept from a failed open or close and cleared by a good close.
    return fwk != nullptr && fwk->log_file_open == 0 && !fwk->log_file_path.empty();
}

namespace {

// Shared steps of the two log option callbacks; `apply` stores the value.
template <class Apply>
u8 log_option(global_context* ctx, arg_proc_context* args, u32 index, const char* setter,
              Apply apply) {
    u8 result = 0;
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    // The log options show their call in a shorter form than other options.
    if (in_cmdline_test_mode(ctx)) {
        fwk_printf(ctx, "\n%s\nWould call %s(\"%s\")\n%s\n", ignore_lines_begin, setter,
                   shown_text(arg->value).c_str(), ignore_lines_end);
        return 1;
    }
    return apply(*arg);
}

} // namespace

u8 set_log_directory_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_log_directory_A");
    }
    return log_option(ctx, args, index, "set_log_directory", [&](cmdline_arg& arg) -> u8 {
        return set_log_directory(ctx, arg.value.c_str());
    });
}

u8 set_log_file_fname_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_log_file_fname_A");
    }
    return log_option(ctx, args, index, "set_log_file_fname", [&](cmdline_arg& arg) -> u8 {
        if (set_log_file_fname(ctx, arg.value.c_str()) == 0) {
            return 0;
        }
        if (arg.setup_byte != 0) {
            return open_log_file(ctx, nullptr);
        }
        return 1;
    });
}
