/*
 * Provides the start-up, argument-descriptor and teardown steps that the utilities share.
 * utility_start must run before any table is built, because the tables read the run's desc, cwd
 * and base_name that it fills. After that, utility_command_line runs. Then either utility_open_log
 * or utility_apply_debug_context follows, depending on whether the log opened during the command
 * line, and then utility_show_start, the work and utility_teardown. The run's argv points into its
 * words, and args.help_info points at its help, so the run must stay at one address and its words
 * must not change once start-up is done. Descriptor factories and the auth and sysq tables also
 * live here.
 */
#include "utilities/utl_startup.h"

#include "crypt/crypt_checksum.h"
#include "crypt/crypt_context.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_debug.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_startup.h"
#include "fwk/fwk_sysinfo.h"
#include "fwk/fwk_time.h"
#include "fwk/fwk_validate.h"
#include "tamro/tamro_context.h"

#include <string_view>

namespace {

// Adds ARG_NO_VALUE to every flag word, as the helpers of the other utilities do.
cmdline_arg make_arg(const char* name, const char* type_name, u32 flags, const char* help) {
    cmdline_arg arg;
    arg.name = name;
    arg.type_name = type_name;
    arg.flags = flags | ARG_NO_VALUE;
    arg.help = help;
    return arg;
}

// Flag words of the utility descriptors, by what they say.
constexpr u32 mandatory_string = 0x11241101;
constexpr u32 mandatory_string_list = 0x11241102;
constexpr u32 optional_string_not_in_properties = 0x11841801;
constexpr u32 optional_string_no_default = 0x11241801;
constexpr u32 optional_string = 0x21241801;
constexpr u32 optional_boolean = 0x21241804;
constexpr u32 optional_boolean_upper_case = 0x22241804;

// A base name that cannot name the program (nothing after the last '/', or
// only dots) gives way to the program's own name.
bool usable_base_name(std::string_view name) {
    // An empty name, "." or ".." is unusable; any other text, even one of only three or more dots,
    // is kept.
    return !name.empty() && name != "." && name != "..";
}

} // namespace

void print_utility_banner(global_context* ctx, const char* title) {
    // With no context there is nowhere to print, so the fault goes to null_context_error and
    // nothing is printed.
    if (ctx == nullptr) {
        null_context_error("show_banner");
        return;
    }
    fwk_printf(ctx, "\n\n%s\n  %s\n", title, "Version 1.0");
    fwk_printf(ctx, "  %s\n\n", utility_notice);
}

// Always returns 1 so that a caller can return the result directly as its exit code, as
// utility_teardown does.
int utility_fail(const utility_run& run, const char* message) {
    fwk_errorf(run.ctx.get(), "%s%s", run.prefix.c_str(), message);
    return 1;
}

int utility_main_guarded(utility_run& run, const utility_description& desc,
                         const std::function<int()>& body) {
    // Before utility_start sets the prefix, it is empty, so the handler builds one from the
    // program name, such as "tamro_csum(): ".
    return run_main_guarded(body, [&](const char* text) {
        const std::string prefix =
            run.prefix.empty() ? strprintf("%s(): ", desc.program) : run.prefix;
        fwk_errorf(run.ctx.get(), "%s%s", prefix.c_str(), text);
    });
}

u8 utility_start(utility_run* run, const utility_description& desc, banner_fn banner, int argc,
                 const char* const* argv) {
    run->desc = &desc;
    // The title serves as the prefix until the base name is known, so failures in the steps below
    // are reported under it.
    run->prefix = strprintf("%s(): ", desc.title);
    // Before anything can hold a secret or write to a pipe.
    if (secure_process_start(nullptr, run->prefix.c_str()) == 0) {
        return 0;
    }
    if (start_crypto_library(nullptr, run->prefix.c_str()) == 0) {
        return 0;
    }
    show_date_and_time(nullptr);
    if (get_global_context(&run->ctx) == 0) {
        utility_fail(*run, "Failed to allocate global context");
        return 0;
    }
    global_context* ctx = run->ctx.get();
    if (register_subcontext(ctx, fwk_slot, get_fwk_context) == 0) {
        utility_fail(*run, "Failed to register framework context with global context");
        return 0;
    }
    // Each optional subcontext is registered only when its field in the description is nonzero;
    // the framework subcontext is always registered.
    if (desc.crypt_subcontext != 0 &&
        register_subcontext(ctx, crypt_slot, get_crypt_context) == 0) {
        utility_fail(*run, "Failed to register encryption context with global context");
        return 0;
    }
    if (desc.settings_subcontext != 0 &&
        register_subcontext(ctx, tamro_slot, get_tamro_context) == 0) {
        utility_fail(*run, "Failed to register tamro context with global context");
        return 0;
    }
    // The current directory comes from the directory name of ".", and later serves as the
    // LogDirectory default.
    if (dirname(ctx, ".", &run->cwd) == 0) {
        utility_fail(*run, "Failed getting current working directory");
        return 0;
    }

    // argv0 is null when there is no argument vector or no entries in it; an empty argv0 is not
    // passed to basename, so base_name stays empty.
    const char* argv0 = argc >= 1 && argv != nullptr ? argv[0] : nullptr;
    run->base_name.clear();
    if (argv0 != nullptr && *argv0 != '\0' && basename(ctx, argv0, &run->base_name, 0) == 0) {
        utility_fail(*run, "Failed getting program base name");
        return 0;
    }
    // An empty base name, "." or ".." is replaced by desc.program. The prefix below is then
    // rebuilt from whichever name results.
    const bool argv0_usable = usable_base_name(run->base_name);
    if (!argv0_usable) {
        run->base_name = desc.program;
    }
    run->prefix = strprintf("%s(): ", shown_text(run->base_name).c_str());

    // The usage text names the program after argv[0], so it must name one.
    run->words.clear();
    // Null entries in argv become empty strings, and argv[0] falls back to the program name when
    // its base name is unusable.
    run->words.emplace_back(argv0_usable ? argv0 : desc.program);
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        run->words.emplace_back(argv[i] != nullptr ? argv[i] : "");
    }
    // The pointers are collected only after words is complete, since any later growth of words
    // could move the strings they point to.
    run->argv.clear();
    for (const std::string& w : run->words) {
        run->argv.push_back(w.c_str());
    }

    run->help = program_help_info{};
    run->help.banner = banner;
    run->help.description1 = desc.description1;
    run->help.description2 = desc.description2;
    run->help.usage_flags = 0;

    // The argument context is reset whole, so nothing from an earlier use survives. help_info
    // points at run->help, which therefore must outlive the command-line handling.
    run->args = arg_proc_context{};
    run->args.processing_flags = utility_processing_flags;
    run->args.help_info = &run->help;
    run->args.init_fn = desc.init_fn;
    run->args.cleanup_fn = desc.cleanup_fn;
    run->args.trace_level = 0;
    run->args.config_module = desc.module;
    return 1;
}

cmdline_arg config_directory_arg(const char* module) {
    cmdline_arg arg =
        make_arg("ConfigurationDirectory", "directory", optional_string_not_in_properties, "");
    // The help names the default directory as "config_" joined to the module, for example
    // config_tamro_indir.
    arg.help = strprintf("Sets the configuration directory.\n\nDefaults to "
                         "<current_working_directory>/%s%s.",
                         "config_", module);
    arg.validator = validate_ro_directory_A;
    arg.defaulting = handle_config_dir_arg;
    arg.external_setup = set_config_directory_A;
    return arg;
}

cmdline_arg log_directory_arg(const std::string& cwd) {
    cmdline_arg arg = make_arg("LogDirectory", "directory", optional_string,
                               "Directory where the log file will be written.");
    // The current directory; one whose path is longer than the setting takes
    // is named by ".", the same directory (it never changes during a run).
    arg.default_text = cwd.size() <= max_dir_length ? cwd : std::string(".");
    // The longest value the setting keeps: a longer one is refused, not cut.
    arg.max_value_length = static_cast<u32>(max_dir_length);
    arg.validator = validate_directory_A;
    arg.external_setup = set_log_directory_A;
    return arg;
}

cmdline_arg log_file_arg(const std::string& base_name, u8 setup_byte) {
    cmdline_arg arg =
        make_arg("LogFile", "file_name", optional_string, "Log file name without path.");
    // The default log name is the base name plus ".log", for example tamro_csum.log. setup_byte is
    // stored unchanged; callers pass 1 when the log should open as soon as the name is applied.
    arg.default_text = strprintf("%s.log", base_name.c_str());
    arg.max_value_length = static_cast<u32>(max_fname_length);
    arg.setup_byte = setup_byte;
    arg.external_setup = set_log_file_fname_A;
    return arg;
}

cmdline_arg interactive_arg() {
    cmdline_arg arg = make_arg("Interactive", "boolean", optional_boolean,
                               "Prompt for authorization / authentication passphrase if "
                               "TRUE.\nGet authorization / authentication passphrase on standard "
                               "input if FALSE.");
    arg.default_text = "True";
    arg.validator = standard_boolean_validator;
    return arg;
}

// The validator may be nullptr, as in the auth and key-indirection tables; the sysq table passes
// parse_debug_context_A.
cmdline_arg debug_context_arg(arg_callback_fn validator) {
    cmdline_arg arg = make_arg(
        "DebugContext", "list_of_debug_contexts", optional_string_no_default,
        "This is a comma-separated list of <level>:<name>:<value> tripples.\nIt is used to enable "
        "debugging.\n\nValid levels are:\n  A -> all (name must also be \"all\")\n  M -> "
        "module\n  F -> file (without path or extension)\n  R -> routine (no trailing "
        "parenthesis)\n  S -> section of a routine (use <routine>.<string>)\nFor context values: "
        "0    means set debug level zero (off)\n                    1    means set debug level "
        "to value from global level\n                    L<x> means set debug level to <x>\n  "
        "Exception: for the global context \"A\", 1 means set global debug level to "
        "1.\n\nExample:\nA:all:1,M:tamro:0,F:tamro_main:L3,R:tamro_main_routine:l1,S:tamro_"
        "main_routine.Test1:1");
    arg.validator = validator;
    arg.external_setup = set_debug_context_A;
    return arg;
}

cmdline_arg system_query_program_arg() {
    // A bare name is looked up beside the running program, then on PATH.
    cmdline_arg arg = make_arg("SystemQueryProgram", "program_path", optional_string,
                               "Specifies the full pathname of the System Info Query Utility "
                               "executable.\n\nNormally defaults to tamro_sysq.");
    arg.default_text = "tamro_sysq";
    arg.external_setup = set_sys_query_prog_path_A;
    return arg;
}

// The order is AuthFileDirectory, AuthFileName, JustValidate, then the six shared settings, which
// are built here one by one rather than through a shared helper.
void build_tamro_auth_table(utility_run* run) {
    std::vector<cmdline_arg>& table = run->args.args;
    table.clear();
    cmdline_arg dir =
        make_arg("AuthFileDirectory", "directory", mandatory_string,
                 "Directory in which to create the authorization / authentication data file.");
    dir.validator = validate_directory_A;
    table.push_back(dir);
    // Checked by the program once joined to the directory: on its own it would
    // be taken relative to the current directory.
    cmdline_arg name = make_arg("AuthFileName", "file_name", mandatory_string,
                                "The authorization / authentication data file name without path.");
    table.push_back(name);
    cmdline_arg just_validate =
        make_arg("JustValidate", "boolean", optional_boolean,
                 "Validate an existing Auth file if TRUE.\nGenerate a new Auth file (and "
                 "validate it) if FALSE.");
    just_validate.default_text = "False";
    just_validate.validator = standard_boolean_validator;
    table.push_back(just_validate);
    table.push_back(config_directory_arg(run->desc->module));
    table.push_back(log_directory_arg(run->cwd));
    // The main opens the log itself once the command line is done.
    table.push_back(log_file_arg(run->base_name, 0));
    table.push_back(interactive_arg());
    table.push_back(debug_context_arg(nullptr));
    table.push_back(system_query_program_arg());
    // processing_order is sized after the last push, and property_values gets
    // utility_property_slots empty strings, as in the key-indirection tables.
    run->args.processing_order.assign(table.size(), 0);
    run->args.property_values.assign(utility_property_slots, std::string());
}

void build_tamro_sysq_table(utility_run* run) {
    std::vector<cmdline_arg>& table = run->args.args;
    table.clear();
    cmdline_arg queries =
        make_arg("QueryIDlist", "", mandatory_string_list, "All listed query IDs are run.");
    // The query list accepts only these three IDs; string_list_list_validator lets the value name
    // several of them.
    queries.list = {"System_ID_Info_Long", "System_State_Info", "System_ID_Info_Short"};
    queries.list_count = static_cast<u32>(queries.list.size());
    queries.validator = string_list_list_validator;
    table.push_back(queries);
    cmdline_arg out = make_arg("OutputDirectory", "directory", mandatory_string,
                               "Write output files to this directory.");
    out.validator = validate_directory_A;
    table.push_back(out);
    table.push_back(log_directory_arg(run->cwd));
    // The log opens, for overwrite, as soon as its name is applied.
    table.push_back(log_file_arg(run->base_name, 1));
    table.push_back(debug_context_arg(parse_debug_context_A));
    cmdline_arg checksums =
        make_arg("ComputeChecksums", "boolean_string", optional_boolean_upper_case,
                 "Toggles reading checksum guard info (hex digits, two for each byte)\nbefore "
                 "the queries run. The guard info is checked and not used further:\nno "
                 "checksum files are written.");
    checksums.default_text = "False";
    checksums.validator = standard_boolean_validator;
    table.push_back(checksums);
    cmdline_arg interactive =
        make_arg("Interactive", "boolean", optional_boolean,
                 "Prompt for checksum guard info if TRUE.\nGet checksum guard info on standard "
                 "input if FALSE.");
    interactive.default_text = "True";
    interactive.validator = standard_boolean_validator;
    // Of the Interactive descriptors, only this one has an external setup, so the mode is set
    // while the command line is handled; the key-indirection driver calls set_interactive_mode
    // itself.
    interactive.external_setup = set_interactive_mode_A;
    table.push_back(interactive);
    run->args.processing_order.assign(table.size(), 0);
    // property_values is emptied, as in the csum table.
    run->args.property_values.clear();
}

u8 utility_command_line(utility_run* run, u8* usage_shown) {
    *usage_shown = 0;
    if (handle_command_line(run->ctx.get(), &run->args, static_cast<u32>(run->argv.size()),
                            run->argv.data()) == 0) {
        utility_fail(*run, "Failed when reading and validating command line arguments");
        return 0;
    }
    *usage_shown = run->args.help_version_handled;
    return 1;
}

int utility_usage_exit(const utility_run& run) {
    // The exit code is 0 only if console output was written without trouble, and 1 otherwise.
    return check_console_output(run.ctx.get(), run.prefix.c_str()) != 0 ? 0 : 1;
}

u8 utility_open_log(const utility_run& run) {
    // nullptr is passed for the file, and the log name and directory are those already applied
    // from LogFile and LogDirectory.
    if (open_log_file(run.ctx.get(), nullptr) == 0) {
        utility_fail(run, "Failed to open log file [main]");
        return 0;
    }
    return 1;
}

u8 utility_apply_debug_context(const utility_run& run) {
    global_context* ctx = run.ctx.get();
    // When no debug context is enabled, there is nothing to apply, and the step succeeds without
    // touching the settings.
    if (is_debug_context_enabled(ctx) == 0) {
        return 1;
    }
    std::string list;
    if (get_debug_context(ctx, &list) == 0) {
        utility_fail(run, "Failed getting debug context");
        return 0;
    }
    // The list is read back from the context and set again with both flags 1, which applies what
    // the command line stored.
    if (set_debug_context(ctx, list.c_str(), 1, 1) == 0) {
        utility_fail(run, "Failed setting debug context");
        return 0;
    }
    return 1;
}

void utility_show_start(const utility_run& run) {
    show_date_and_time(run.ctx.get());
    // The banner is optional, and it is printed after the time stamp, once the log is open.
    if (run.help.banner != nullptr) {
        run.help.banner(run.ctx.get(), 0);
    }
}

int utility_teardown(utility_run* run) {
    global_context* ctx = run->ctx.get();
    // Memory blocks are freed before the final time stamp, and the console check comes before the
    // log closes, so both reports reach the log.
    free_mem_blocks(ctx);
    show_date_and_time(ctx);
    // Checked while the log is still open, so that the report reaches it.
    const bool console_ok = check_console_output(ctx, run->prefix.c_str()) != 0;
    // Each failure returns 1 through utility_fail. A failed close leaves the global context
    // allocated.
    if (close_log_file(ctx) == 0) {
        return utility_fail(*run, "Failed to close log file [main]");
    }
    if (free_global_context(&run->ctx) == 0) {
        return utility_fail(*run, "Failed to free global context");
    }
    // After a clean teardown, the exit code depends only on whether console output succeeded.
    return console_ok ? 0 : 1;
}
