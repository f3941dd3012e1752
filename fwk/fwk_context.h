// The global context, the framework subcontext, the output functions and the log.
#pragma once

#include "fwk/fwk_types.h"

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct memory_block;
struct file_status;
struct hash_table;
struct hash_node;
struct arg_proc_context;

// Base of every subcontext record held by the global context.
struct subcontext {
    virtual ~subcontext() = default;
};

inline constexpr u8 global_context_slots = 7;
inline constexpr u8 fwk_slot = 0;
inline constexpr u8 tamro_slot = 1;
inline constexpr u8 utf_slot = 2;
inline constexpr u8 crypt_slot = 4;

struct global_context {
    std::array<std::unique_ptr<subcontext>, global_context_slots> slots;
};

// Constructor of one subcontext: allocates the record, sets its defaults and
// hands it back through `out`.
using subcontext_get_fn = u8 (*)(global_context*, std::unique_ptr<subcontext>* out);
// Memory report function, called when a block allocation fails.
using mem_dump_fn = void (*)(global_context*);

// Run-to-run markers: values between "#I#" and "#i#", and blocks of lines between
// the two ignore lines, change from run to run; only the baseline comparison of
// the unit-test harness gives them meaning.
inline constexpr const char* ignore_value_begin = "#I#";
inline constexpr const char* ignore_value_end = "#i#";
inline constexpr const char* ignore_lines_begin = "#Begin_Ignore_Lines#";
inline constexpr const char* ignore_lines_end = "#End_Ignore_Lines#";

inline constexpr std::size_t max_dir_length = 1024;  // directories
inline constexpr std::size_t max_fname_length = 256; // file names without directory
inline constexpr std::size_t max_path_length = 1290; // full paths
inline constexpr std::size_t max_debug_list_length = 1290;

struct debug_rule {
    std::string name; // at most 511 characters
    s32 value = 0;
};

inline constexpr std::size_t debug_rule_cache_entries = 10;
inline constexpr std::size_t call_stack_entries = 128;
using call_stack_texts = std::array<std::array<char, 32>, call_stack_entries>;

struct fwk_context : subcontext {
    ~fwk_context() override;

    u64 process_user_cpu_time = 0;

    u8 debug_context_enabled = 0;
    std::string debug_context_string;
    std::string debug_context_backup;
    hash_table* debug_context_hash = nullptr;
    u8 any_all_rules = 0;
    u8 any_module_rules = 0;
    u8 any_file_rules = 0;
    u8 any_routine_rules = 0;
    u8 any_section_rules = 0;
    u32 all_level_value = 0;
    u8 rule_cache_size = 10;
    u8 use_module_rules_cache = 0;
    std::array<debug_rule, debug_rule_cache_entries> module_rules{};
    u8 module_rules_count = 0;
    u8 use_file_rules_cache = 0;
    std::array<debug_rule, debug_rule_cache_entries> file_rules{};
    u8 file_rules_count = 0;
    u8 use_routine_rules_cache = 0;
    std::array<debug_rule, debug_rule_cache_entries> routine_rules{};
    u8 routine_rules_count = 0;
    u8 use_section_rules_cache = 0;
    std::array<debug_rule, debug_rule_cache_entries> section_rules{};
    u8 section_rules_count = 0;
    s8 global_debug_level = 0;

    u8 log_file_open = 0;
    std::string log_directory;
    std::string log_file_fname;
    std::string log_file_path;
    std::FILE* log_file = nullptr;
    u8 log_dir_default_set = 0;
    std::string default_log_directory;
    u8 log_fname_default_set = 0;
    std::string default_log_file_fname;
    u8 write_log = 1;
    u8 write_console = 1;

    // The log opened for "w" is not emptied at once: what is logged is held
    // here, and the file keeps what it holds, until the log is committed at its
    // close (the end of the run, a failure included). A run whose log turns out
    // to be one of its own files gives the log up instead, and that file stays
    // as it was.
    u8 log_held = 0;
    std::string log_held_text;
    u8 log_created = 0; // the open made the log's file
    u8 log_refused = 0; // the log was met as a file of the run
    u8 log_refusal_reported = 0;
    u64 log_dev = 0;
    u64 log_ino = 0;
    u64 log_dir_dev = 0;
    u64 log_dir_ino = 0;
    std::string log_shown_path; // as messages show it
    // Files of the run met before the log opened (the properties file),
    // checked against the log when it opens.
    struct run_file_note {
        std::string role;
        std::string path;
        u64 dev = 0;
        u64 ino = 0;
    };
    std::vector<run_file_note> run_files_before_log;

    std::string configuration_directory;

    memory_block* block_list_first = nullptr;
    memory_block* block_list_last = nullptr;
    u32 block_records_carved = 0;
    memory_block* block_free_first = nullptr;
    memory_block* block_free_last = nullptr;
    u32 block_free_count = 0;
    mem_dump_fn mem_dump_function = nullptr;
    hash_table* table_free_first = nullptr;
    hash_table* table_free_last = nullptr;
    u32 tables_carved = 0;
    hash_node* node_free_first = nullptr;
    hash_node* node_free_last = nullptr;
    u32 nodes_carved = 0;

    std::FILE* input_file = stdin;
    u8 running_unit_perf_tests = 0;
    std::string current_unit_test_base_dir;
    std::string pipe_utility_full_pathname;
    // Found beside the running program or on PATH, so that seeding works
    // without a setting.
    std::string sys_query_utility_full_pathname = "tamro_sysq";

    // Both arrays live in memory blocks (types 30 and 31); the teardown of the
    // blocks sets these back to null.
    call_stack_texts* stack_routine_names = nullptr;
    call_stack_texts* stack_other_info = nullptr;
    std::array<u16, call_stack_entries> stack_lines{};
    s16 stack_depth = 0;
    u8 routines_tracked = 0;
    u8 stack_trace_enabled = 0;
    u8 cmdline_test_mode = 0;

    // Called when the record is destroyed, so that a context torn down without
    // free_mem_blocks still returns its pooled memory (set by the memory module).
    void (*release_pools)(fwk_context*) = nullptr;
};

// The framework subcontext of a context, or null when slot 0 is empty.
fwk_context* get_fwk(global_context* ctx);

// Prints "\n", the routine's name and ": Invalid null global context pointer\n"
// on standard error and returns 0: the answer of every routine given a null context.
u8 null_context_error(const char* routine);

u8 get_global_context(std::unique_ptr<global_context>* out);
u8 free_global_context(std::unique_ptr<global_context>* ctx);
u8 register_subcontext(global_context* ctx, u8 index, subcontext_get_fn fn);
u8 get_fwk_context(global_context* ctx, std::unique_ptr<subcontext>* out);
u8 dump_fkw_context(global_context* ctx, fwk_context* fwk);
u8 register_mem_dump_function(global_context* ctx, mem_dump_fn fn);

// All console and log text passes through these two. fwk_print writes its
// console copy to standard output, fwk_error to standard error (after flushing
// standard output, so a terminal shows both in order); the log gets both.
u8 fwk_print(global_context* ctx, std::string_view text);
u8 fwk_error(global_context* ctx, std::string_view text);
u8 fwk_printf(global_context* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
u8 fwk_errorf(global_context* ctx, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Prints "\nThe system error message is:\n\n%s\n\n" for an error number: a
// part of an error report, so its console copy goes to standard error too.
u8 fwk_print_system_error(global_context* ctx, int err);

// While one lives, nothing is written to the log; the console is served as
// before. For text the log must not keep: key material, or progress that would
// fill it with dots. Guards nest; each puts back the setting it found.
class log_paused {
public:
    explicit log_paused(global_context* ctx);
    ~log_paused();
    log_paused(const log_paused&) = delete;
    log_paused& operator=(const log_paused&) = delete;

private:
    fwk_context* fwk_;
    u8 saved_ = 0;
};

// While one lives, nothing reaches the console or the log: around the reading
// of a data set that is skipped, with one message of the caller's naming its
// file, when it cannot be read. Puts back the settings it found.
class output_paused {
public:
    explicit output_paused(global_context* ctx);
    ~output_paused();
    output_paused(const output_paused&) = delete;
    output_paused& operator=(const output_paused&) = delete;

private:
    fwk_context* fwk_;
    u8 log_ = 1;
    u8 console_ = 1;
};

// fwk_print and fwk_error with the log paused: the text reaches the console only.
u8 fwk_print_console_only(global_context* ctx, std::string_view text);
u8 fwk_error_console_only(global_context* ctx, std::string_view text);

// The same for text that names key material (a keyfile's path): it is wiped
// once shown.
void fwk_print_console_only_wiped(global_context* ctx, std::string text);
void fwk_error_console_only_wiped(global_context* ctx, std::string text);

u8 write_log_file(global_context* ctx, std::string_view text);
u8 set_output_flags(global_context* ctx, u8 write_log, u8 write_console);
u8 get_log_directory(global_context* ctx, std::string* out);
u8 get_log_file_fname(global_context* ctx, std::string* out);
u8 set_log_directory(global_context* ctx, const char* dir);
u8 set_log_file_fname(global_context* ctx, const char* name);
// Opens the log in the log directory. Mode "w" (the default) starts a new
// log, "a" adds to the one there. Neither empties the file when it opens: with
// "w" the file is emptied, and what was logged meanwhile written to it, only
// when the log is committed. A symbolic link, anything but a regular file, a
// file with more than one name (hard links) and a file of the run met before
// the log opened are refused, the file left as it was. Opened for "w" again
// at the same path, the log starts anew in the same file.
u8 open_log_file(global_context* ctx, const char* mode);
// Commits the log (when it is held) and closes it. A log that was met as a
// file of the run is given up instead: left as it was, or removed when this
// run created it; the close then fails.
u8 close_log_file(global_context* ctx);
// Empties the held log's file and writes what was logged so far to it; from
// then on the log is written as the run goes. Nothing to do for a log that is
// not held.
u8 commit_log_file(global_context* ctx);
// Whether the log is open and held (not yet committed).
bool log_file_held(global_context* ctx);
// Whether the log is closed because the last attempt to open (or close) it
// failed; that failure has been reported.
bool log_file_failed(global_context* ctx);

// The log is never a file the run reads or writes. The places that open the
// run's files ask here first: each check fails (returns 0) with one message,
// "The log file "<log>" is the <role> "<path>"", when the file is the log's
// under any name (same device and inode; `path` with links followed) or when
// `path` names nothing yet but is where the log is. The log is then given up:
// never emptied, and removed when this run created it. A file checked before
// the log is open is remembered and checked when it opens.
u8 refuse_log_as_run_file(global_context* ctx, const char* role, const char* path);
u8 refuse_log_as_run_file(global_context* ctx, const char* role, const char* path,
                          const file_status& st);
// Whether `st` is the log's file, for a caller that words the message itself;
// when it is, the log is given up as above.
bool log_file_met(global_context* ctx, const file_status& st);
// Whether the open log's file lies in `directory` (links followed), with its
// name in *name.
bool log_file_in_directory(global_context* ctx, const char* directory, std::string* name);
// Gives the log up, as when it is met, for a caller that found it by name
// (log_file_in_directory) and reports it itself.
void refuse_log_file(global_context* ctx);
// The open (or last) log's path as messages show it.
std::string shown_log_path(global_context* ctx);

u8 set_log_directory_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 set_log_file_fname_A(global_context* ctx, arg_proc_context* args, u32 index);
