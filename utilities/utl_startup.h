// What the companion programs share: the start-up skeleton (process safety,
// context and subcontexts, the program's base name, the command line with the
// properties file behind it, log and debug context, banner) and teardown, the
// argument descriptors that several of them have, and the argument tables of
// the passphrase-file and system-information utilities.
#pragma once

#include "fwk/fwk_args.h"
#include "tamro/tamro_cmdline.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

using banner_fn = void (*)(global_context*, u32 usage_flags);

// The one-line notice under every utility's title.
inline constexpr const char* utility_notice =
    "Companion program of the tamro one-time-pad file encryption suite.";

// Processing flags of every utility table: global context required, values
// not shown, named syntax. An unrecognized argument is reported and the run
// goes on, so a script that passes a setting meant for another program of the
// suite still works.
inline constexpr u32 utility_processing_flags =
    PROC_NAMED | PROC_VALUES_HIDDEN | PROC_UNKNOWN_TOLERATED | PROC_CTX_REQUIRED;
// Property value slots of the tables with a configuration module: a module's
// properties file is shared with the main program, whose settings it may all hold.
inline constexpr u32 utility_property_slots = 65;

// What sets one utility's start-up apart.
struct utility_description {
    const char* program;     // own name, for when argv[0] gives none
    const char* title;       // banner title
    u8 crypt_subcontext;     // registers slot 4
    u8 settings_subcontext;  // registers slot 1
    const char* module;      // configuration module; "" for none
    arg_callback_fn init_fn; // global init and cleanup of argument processing
    arg_callback_fn cleanup_fn;
    const char* description1;
    const char* description2;
};

inline constexpr utility_description tamro_auth_utility{
    "tamro_auth",
    "Authorization / Authentication File Creation Utility",
    1,
    1,
    "tamro",
    tamro_cmd_init_A,
    tamro_cmd_clean_A,
    "This program generates an authorization / authentication data file.",
    ""};

inline constexpr utility_description tamro_sysq_utility{
    "tamro_sysq",
    "System Info Query Utility",
    0,
    1,
    "",
    nullptr,
    nullptr,
    "This program writes requested system information to an output file.\nThe output file is "
    "written in the specified directory.",
    "This program is called as part of seeding the really-random number generator.\nThe "
    "information it produces may also be useful for general diagnostic purposes.\n"};

// One run of a utility. The processing context points into the record, so it
// stays where it was made.
struct utility_run {
    utility_run() = default;
    utility_run(const utility_run&) = delete;
    utility_run& operator=(const utility_run&) = delete;

    const utility_description* desc = nullptr;
    std::unique_ptr<global_context> ctx;
    std::string cwd;       // current directory at start-up
    std::string base_name; // program base name
    std::string prefix;    // start of the main's messages: "<name>(): "
    std::vector<std::string> words;
    std::vector<const char*> argv; // the command line, argv[0] always usable
    program_help_info help;
    arg_proc_context args;
};

// Prints the banner of a utility: title, version and notice. With a null
// context it reports the null context under the banner function's name.
void print_utility_banner(global_context* ctx, const char* title);

// Start-up up to the argument table: opens /dev/null on a closed standard
// descriptor, switches core files off and ignores SIGPIPE and SIGXFSZ, prints
// the date and time line (console only), creates the context and registers
// the utility's subcontexts (0, then 4, then 1), takes the
// current directory and the base name of argv[0] (the program's own name when
// argv[0] is missing or names nothing), and fills the help information and the
// processing context. 0 after reporting a failure.
u8 utility_start(utility_run* run, const utility_description& desc, banner_fn banner, int argc,
                 const char* const* argv);

// Prints "<prefix><message>" as an error and returns exit code 1.
int utility_fail(const utility_run& run, const char* message);

// Runs a utility's main body (which starts `run` with utility_start) and
// returns its exit code. An exception that escapes the body ends the program
// as any failure does: "<prefix><text>" (run_main_guarded, fwk/fwk_startup.h)
// goes to the console and, once the run has its context, to the log, and the
// exit code is 1. Before start-up the prefix is the program's own name.
int utility_main_guarded(utility_run& run, const utility_description& desc,
                         const std::function<int()>& body);

// The descriptors several utilities share.
cmdline_arg config_directory_arg(const char* module);
cmdline_arg log_directory_arg(const std::string& cwd);
// `setup_byte` 1 opens the log (for overwrite) when the name is applied.
cmdline_arg log_file_arg(const std::string& base_name, u8 setup_byte);
// The Interactive argument of the utilities that ask for a passphrase.
cmdline_arg interactive_arg();
cmdline_arg debug_context_arg(arg_callback_fn validator);
cmdline_arg system_query_program_arg();

// Argument tables; the index constants name the positions.
enum tamro_auth_arg : u32 {
    auth_arg_file_directory,
    auth_arg_file_name,
    auth_arg_just_validate,
    auth_arg_configuration_directory,
    auth_arg_log_directory,
    auth_arg_log_file,
    auth_arg_interactive,
    auth_arg_debug_context,
    auth_arg_system_query_program,
    auth_arg_count
};
void build_tamro_auth_table(utility_run* run);

enum tamro_sysq_arg : u32 {
    sysq_arg_query_id_list,
    sysq_arg_output_directory,
    sysq_arg_log_directory,
    sysq_arg_log_file,
    sysq_arg_debug_context,
    sysq_arg_compute_checksums,
    sysq_arg_interactive,
    sysq_arg_count
};
void build_tamro_sysq_table(utility_run* run);

// Processes the command line and the properties file; *usage_shown is 1 when
// Help or Version was shown and the program is to end. 0 after a failure.
u8 utility_command_line(utility_run* run, u8* usage_shown);

// Ends a run that only showed Help or Version: the exit code, 1 when the text
// could not be written.
int utility_usage_exit(const utility_run& run);

// Opens the log for overwrite (for the utilities whose log-file setting does not).
u8 utility_open_log(const utility_run& run);

// Applies the debug context again, with its rule hash and global level, when
// one is set.
u8 utility_apply_debug_context(const utility_run& run);

// Date and time line and banner, once the log is open.
void utility_show_start(const utility_run& run);

// Teardown after successful work: memory blocks, date and time line, log,
// context. Returns the exit code (1 when anything failed, including output
// that never reached the console).
int utility_teardown(utility_run* run);
