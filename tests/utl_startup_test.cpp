/*
 * Tests the start-up layer shared by the tamro companion utilities. It covers the banner, how
 * `utility_start` derives a base name and message prefix from `argv[0]`, and the argument tables
 * built for the auth and sysq utilities. It also covers how the command line, the properties file
 * and the defaults take precedence, the refusals and help, the debug context, the properties-table
 * init and cleanup callbacks, and the exception guard around a utility's body. Every command-line
 * test needs the same call order: `utility_start`, then the utility's table builder, then
 * `utility_command_line`; `auth_command_line` wraps that sequence for the auth utility. Most tests
 * first make a fresh temporary directory current, so that the working-directory defaults and the
 * `config_tamro` lookup are predictable. Console output is captured so that messages can be
 * matched as text.
 */
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_debug.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform_startup.h"
#include "fwk/fwk_sysinfo.h"
#include "fwk/fwk_validate.h"
#include "support/test_util.h"
#include "tamro/tamro_cmdline.h"
#include "tamro/tamro_context.h"
#include "utilities/utl_startup.h"

#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <new>
#include <stdexcept>
#include <vector>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

// Banner callback handed to `utility_start`. The `u32` argument is ignored, and the fixed title
// lets the help test find "Test Utility" in the captured output.
void test_banner(global_context* ctx, u32) {
    print_utility_banner(ctx, "Test Utility");
}

// Start-up of one utility with the given command line (argv[0] included).
u8 start(utility_run* run, const utility_description& desc, std::vector<const char*> argv) {
    u8 rc = 0;
    // `argv` is held by value here, so `argv.data()` stays valid for the whole call; stdout is
    // captured so that the banner and any errors stay out of the test log, and the result is 1 on
    // success.
    capture_stdout([&] {
        rc = utility_start(run, desc, test_banner, static_cast<int>(argv.size()), argv.data());
    });
    return rc;
}

// The auth table's command line, run from the current directory.
struct auth_command_line {
    // Owns the context, the argument table and the help text that the start-up and command-line
    // calls fill in; the getters below read back from its context.
    utility_run run;
    u8 rc = 0;
    // Set by `utility_command_line`; the help test expects 1 after "Help" and the other tests
    // expect 0.
    u8 usage_shown = 0;
    std::string out;

    // If start-up fails the table is never built and the command line never runs, so `rc` stays 0
    // and `out` stays empty.
    explicit auth_command_line(std::vector<const char*> argv) {
        if (start(&run, tamro_auth_utility, std::move(argv)) == 0) {
            ADD_FAILURE() << "start-up failed";
            return;
        }
        build_tamro_auth_table(&run);
        // `run_with_stdout` returns the captured console text and stores the callable's own result
        // in `rc`.
        out = run_with_stdout([&] { return utility_command_line(&run, &usage_shown); }, &rc);
    }
    // Reads back what the `LogDirectory` setter installed; the help test expects an empty string
    // because no setting is applied there.
    std::string log_directory() {
        std::string v;
        get_log_directory(run.ctx.get(), &v);
        return v;
    }
    // Reads back the log file name installed by the `LogFile` setter, or by the default when
    // neither the command line nor the file names one.
    std::string log_file() {
        std::string v;
        get_log_file_fname(run.ctx.get(), &v);
        return v;
    }
    // Reads back the `SystemQueryProgram` path, which is "tamro_sysq" by default.
    std::string query_program() {
        std::string v;
        get_sys_query_prog_path(run.ctx.get(), &v);
        return v;
    }
    // Indexed with the `auth_arg_*` constants, which follow the table's order; there is no bounds
    // check.
    const cmdline_arg& arg(u32 index) const { return run.args.args[index]; }
};

} // namespace

// The banner text is compared byte for byte, including the blank lines before and after it.
TEST(utility_banner, prints_title_version_and_notice) {
    auto ctx = make_context();
    EXPECT_EQ(capture_stdout([&] { print_utility_banner(ctx.get(), "System Info Query Utility"); }),
              "\n\nSystem Info Query Utility\n  Version 1.0\n"
              "  Companion program of the tamro one-time-pad file encryption suite.\n\n");
    // A null context produces an error line under the name `show_banner` instead of a banner.
    EXPECT_EQ(capture_stdout([&] { print_utility_banner(nullptr, "x"); }),
              "\nshow_banner: Invalid null global context pointer\n");
}

// The base name drops the directory and only the last extension, so "query.v2.bin" gives
// "query.v2". When `argv[0]` is empty, absent, null, a path ending in a slash or "..", the
// utility's own name "tamro_sysq" is used, both as the base name and as the `argv[0]` the engine
// sees.
TEST(utility_start, takes_the_base_name_from_argv0_or_the_programs_own_name) {
    struct base_case {
        std::vector<const char*> argv;
        const char* base;
        const char* usage_name; // argv[0] as the command line engine sees it
    };
    const std::vector<base_case> cases = {
        {{"/usr/local/bin/tamro_sysq"}, "tamro_sysq", "/usr/local/bin/tamro_sysq"},
        {{"./renamed.bin", "Help"}, "renamed", "./renamed.bin"},
        {{"query.v2.bin"}, "query.v2", "query.v2.bin"},
        {{""}, "tamro_sysq", "tamro_sysq"},
        {{}, "tamro_sysq", "tamro_sysq"},
        {{nullptr}, "tamro_sysq", "tamro_sysq"},
        {{"/opt/tools/"}, "tamro_sysq", "tamro_sysq"},
        {{".."}, "tamro_sysq", "tamro_sysq"},
    };
    for (const base_case& c : cases) {
        SCOPED_TRACE(c.base);
        utility_run run;
        std::vector<const char*> argv = c.argv;
        u8 rc = 0;
        capture_stdout([&] {
            // An empty vector is passed as argc 0 with a null `argv` to reach the path where no
            // program name exists at all.
            rc = utility_start(&run, tamro_sysq_utility, test_banner,
                               argv.empty() ? 0 : static_cast<int>(argv.size()),
                               argv.empty() ? nullptr : argv.data());
        });
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(run.base_name, c.base);
        EXPECT_EQ(run.prefix, std::string(c.base) + "(): ");
        ASSERT_FALSE(run.argv.empty());
        EXPECT_STREQ(run.argv[0], c.usage_name);
        // `run.argv` always has at least one entry, so the empty case gets a single substituted
        // name.
        EXPECT_EQ(run.argv.size(), std::max<std::size_t>(argv.size(), 1));
    }
}

// Auth start-up is expected to fill the fwk, crypt and tamro slots, while sysq leaves the crypt
// slot empty and has no config module or init callback.
TEST(utility_start, switches_core_files_off_and_registers_the_utilitys_subcontexts) {
    temp_dir dir;
    in_directory here(dir.path());
    utility_run auth;
    ASSERT_EQ(start(&auth, tamro_auth_utility, {"tamro_auth"}), 1);
    EXPECT_TRUE(core_dumps_are_off());
    EXPECT_NE(auth.ctx->slots[fwk_slot], nullptr);
    EXPECT_NE(auth.ctx->slots[crypt_slot], nullptr);
    EXPECT_NE(auth.ctx->slots[tamro_slot], nullptr);
    // The working directory is recorded at start-up; the `LogDirectory` default in the tables
    // below is this same path.
    EXPECT_EQ(auth.cwd, fs::current_path().string());
    EXPECT_EQ(auth.args.config_module, "tamro");
    EXPECT_EQ(auth.args.processing_flags, 0x4122u);
    EXPECT_EQ(auth.args.init_fn, tamro_cmd_init_A);
    EXPECT_EQ(auth.args.cleanup_fn, tamro_cmd_clean_A);
    EXPECT_EQ(auth.help.description1,
              "This program generates an authorization / authentication data file.");

    utility_run sysq;
    ASSERT_EQ(start(&sysq, tamro_sysq_utility, {"tamro_sysq"}), 1);
    EXPECT_NE(sysq.ctx->slots[fwk_slot], nullptr);
    EXPECT_EQ(sysq.ctx->slots[crypt_slot], nullptr);
    EXPECT_NE(sysq.ctx->slots[tamro_slot], nullptr);
    EXPECT_EQ(sysq.args.config_module, "");
    EXPECT_EQ(sysq.args.init_fn, nullptr);
}

// Checks every argument of both tables, field by field, in table order.
TEST(utility_tables, describe_each_argument_as_the_utility_reads_it) {
    struct row {
        const char* name;
        const char* type_name;
        u32 flags;
        const char* default_text;
        arg_callback_fn validator;
        arg_callback_fn defaulting;
        arg_callback_fn setup;
        u8 setup_byte;
    };
    temp_dir dir;
    in_directory here(dir.path());
    const std::string cwd = fs::current_path().string();
    // Default text shown for arguments that have no default.
    const char* none = "No Default Value";

    utility_run auth;
    ASSERT_EQ(start(&auth, tamro_auth_utility, {"/bin/tamro_auth"}), 1);
    build_tamro_auth_table(&auth);
    // Rows are matched to the table by index, so their order must follow the table's order
    // exactly.
    const std::vector<row> auth_rows = {
        {"AuthFileDirectory", "directory", 0x11241101, none, validate_directory_A, nullptr, nullptr,
         0},
        {"AuthFileName", "file_name", 0x11241101, none, nullptr, nullptr, nullptr, 0},
        {"JustValidate", "boolean", 0x21241804, "False", standard_boolean_validator, nullptr,
         nullptr, 0},
        {"ConfigurationDirectory", "directory", 0x11841801, none, validate_ro_directory_A,
         handle_config_dir_arg, set_config_directory_A, 0},
        {"LogDirectory", "directory", 0x21241801, cwd.c_str(), validate_directory_A, nullptr,
         set_log_directory_A, 0},
        {"LogFile", "file_name", 0x21241801, "tamro_auth.log", nullptr, nullptr,
         set_log_file_fname_A, 0},
        {"Interactive", "boolean", 0x21241804, "True", standard_boolean_validator, nullptr, nullptr,
         0},
        {"DebugContext", "list_of_debug_contexts", 0x11241801, none, nullptr, nullptr,
         set_debug_context_A, 0},
        {"SystemQueryProgram", "program_path", 0x21241801, "tamro_sysq", nullptr, nullptr,
         set_sys_query_prog_path_A, 0},
    };

    utility_run sysq;
    ASSERT_EQ(start(&sysq, tamro_sysq_utility, {"tamro_sysq"}), 1);
    build_tamro_sysq_table(&sysq);
    const std::vector<row> sysq_rows = {
        {"QueryIDlist", "", 0x11241102, none, string_list_list_validator, nullptr, nullptr, 0},
        {"OutputDirectory", "directory", 0x11241101, none, validate_directory_A, nullptr, nullptr,
         0},
        {"LogDirectory", "directory", 0x21241801, cwd.c_str(), validate_directory_A, nullptr,
         set_log_directory_A, 0},
        {"LogFile", "file_name", 0x21241801, "tamro_sysq.log", nullptr, nullptr,
         set_log_file_fname_A, 1},
        {"DebugContext", "list_of_debug_contexts", 0x11241801, none, parse_debug_context_A, nullptr,
         set_debug_context_A, 0},
        {"ComputeChecksums", "boolean_string", 0x22241804, "False", standard_boolean_validator,
         nullptr, nullptr, 0},
        {"Interactive", "boolean", 0x21241804, "True", standard_boolean_validator, nullptr,
         set_interactive_mode_A, 0},
    };

    // Each run's table must have exactly as many entries as its expected rows before they are
    // compared one by one.
    for (auto [run, rows] : {std::pair{&auth, &auth_rows}, std::pair{&sysq, &sysq_rows}}) {
        const std::vector<cmdline_arg>& table = run->args.args;
        ASSERT_EQ(table.size(), rows->size());
        for (std::size_t i = 0; i < rows->size(); ++i) {
            const row& r = (*rows)[i];
            const cmdline_arg& a = table[i];
            SCOPED_TRACE(r.name);
            EXPECT_EQ(a.name, r.name);
            EXPECT_EQ(a.type_name, r.type_name);
            // No value has been read yet, so every argument is expected to carry `ARG_NO_VALUE` on
            // top of its declared flags.
            EXPECT_EQ(a.flags, r.flags | ARG_NO_VALUE);
            EXPECT_EQ(a.default_text, r.default_text);
            EXPECT_EQ(a.validator, r.validator);
            EXPECT_EQ(a.defaulting, r.defaulting);
            EXPECT_EQ(a.external_setup, r.setup);
            EXPECT_EQ(a.setup_byte, r.setup_byte);
            EXPECT_EQ(a.max_name_length, 64u);
            // The log's settings take no longer a value than their setters keep.
            EXPECT_EQ(a.max_value_length, a.name == "LogDirectory" ? 1024u
                                          : a.name == "LogFile"    ? 256u
                                                                   : 1290u);
            EXPECT_EQ(a.group, 0u);
            EXPECT_EQ(a.value_print, nullptr);
            EXPECT_FALSE(a.help.empty());
        }
    }
    // The help text names the default that the precedence test relies on: `<cwd>/config_tamro`.
    EXPECT_EQ(auth.args.args[auth_arg_configuration_directory].help,
              "Sets the configuration directory.\n\nDefaults to "
              "<current_working_directory>/config_tamro.");
    // `QueryIDlist` carries its own list of three accepted query names.
    EXPECT_EQ(sysq.args.args[sysq_arg_query_id_list].list,
              (std::vector<std::string>{"System_ID_Info_Long", "System_State_Info",
                                        "System_ID_Info_Short"}));
    // The property value store is expected to hold at least one more slot than there are
    // arguments.
    EXPECT_GE(auth.args.property_values.size(), auth.args.args.size() + 1);
}

// In this setup, the command line's `LogDirectory` beats the file's value, and the file's
// `LogFile`, `SystemQueryProgram` and `JustValidate` beat the defaults. `Interactive` keeps its
// default of True.
TEST(utility_command_line, command_line_wins_over_the_properties_file_which_wins_over_defaults) {
    temp_dir dir;
    in_directory here(dir.path());
    fs::create_directories("config_tamro");
    fs::create_directories("from_file");
    fs::create_directories("from_cmdline");
    const std::string file_dir = fs::absolute("from_file").string();
    const std::string cmd_dir = fs::absolute("from_cmdline").string();
    write_private("config_tamro/tamro.properties", "LogDirectory=" + file_dir +
                                                       "\nLogFile=from_file.log\n"
                                                       "SystemQueryProgram=/opt/q/sysq\n"
                                                       "JustValidate=True\n");
    // The temporary string behind `c_str()` lives until the end of this full expression, which
    // covers the constructor's entire run.
    auth_command_line cl({"tamro_auth", ".", "pass.dat", ("LogDirectory=" + cmd_dir).c_str()});
    ASSERT_EQ(cl.rc, 1) << cl.out;
    EXPECT_EQ(cl.usage_shown, 0);
    EXPECT_EQ(cl.log_directory(), cmd_dir);
    EXPECT_EQ(cl.log_file(), "from_file.log");
    EXPECT_EQ(cl.query_program(), "/opt/q/sysq");
    EXPECT_EQ(cl.arg(auth_arg_just_validate).converted_value, 1);
    EXPECT_EQ(cl.arg(auth_arg_interactive).converted_value, 1); // default
    // No `ConfigurationDirectory` was given, so the default `<cwd>/config_tamro` is stored as an
    // absolute path and also installed in the context.
    EXPECT_EQ(cl.arg(auth_arg_configuration_directory).value,
              fs::absolute("config_tamro").string());
    std::string config;
    get_config_directory(cl.run.ctx.get(), &config);
    EXPECT_EQ(config, fs::absolute("config_tamro").string());
    // The properties table went back to its pool.
    EXPECT_EQ(cl.run.args.properties, nullptr);
}

// With no `config_tamro` directory at all, start-up still succeeds and the defaults apply.
TEST(utility_command_line, without_a_properties_file_the_defaults_apply) {
    temp_dir dir;
    in_directory here(dir.path());
    // The "no" prefix on a boolean's name sets it to False without an explicit value.
    auth_command_line cl({"tamro_auth", ".", "pass.dat", "noInteractive"});
    ASSERT_EQ(cl.rc, 1) << cl.out;
    EXPECT_EQ(cl.log_directory(), fs::current_path().string());
    EXPECT_EQ(cl.log_file(), "tamro_auth.log");
    EXPECT_EQ(cl.query_program(), "tamro_sysq");
    EXPECT_EQ(cl.arg(auth_arg_just_validate).converted_value, 0);
    EXPECT_EQ(cl.arg(auth_arg_interactive).converted_value, 0);
    // `ConfigurationDirectory` is left without a value when no properties file exists.
    EXPECT_EQ(cl.arg(auth_arg_configuration_directory).flags & ARG_NO_VALUE, ARG_NO_VALUE);
}

// The properties file of the "tamro" module is the main program's as well and
// may hold all of its settings; the utility's own must not be crowded out.
TEST(utility_command_line, reads_its_settings_from_a_properties_file_full_of_other_settings) {
    // Fourteen settings that belong to the main program are written ahead of the utility's two
    // settings.
    temp_dir dir;
    in_directory here(dir.path());
    fs::create_directories("cfg");
    fs::create_directories("logs");
    std::string text;
    for (const char* other :
         {"OneTimePadAlgorithm=PadKeyspace", "PlainTextAlgorithm=PlainBLS",
          "PlainTextReKeyFrequency=ReKeyInner", "KeyfilesBaseDirectory=/tmp",
          "MandatoryPwCharComplexity=True", "KeyIndirectionMode=Disabled",
          "KeyIndirectionBaseDirectory=/tmp", "GpgProgramFullPathname=gpg",
          "GpgHomeDirFullPathname=/tmp", "PipeUtilProgram=pipe_util", "EncryptionModeFlag=Normal",
          "SaveAdminBytes=True", "InputFile=a", "OutputFile=b"}) {
        text += std::string(other) + "\n";
    }
    // `<CFG>` is expected to be replaced by the configuration directory, with "../" kept literally
    // rather than normalised.
    text += "LogDirectory=<CFG>/../logs\nSystemQueryProgram=<CFG>/sysq\n";
    write_private("cfg/tamro.properties", text);
    const std::string cfg = fs::absolute("cfg").string();
    auth_command_line cl(
        {"tamro_auth", ".", "pass.dat", ("ConfigurationDirectory=" + cfg).c_str()});
    ASSERT_EQ(cl.rc, 1) << cl.out;
    // An "already full" message would mean the properties table ran out of room before reaching
    // the utility's settings.
    EXPECT_EQ(cl.out.find("already full"), std::string::npos) << cl.out;
    EXPECT_EQ(cl.log_directory(), cfg + "/../logs");
    EXPECT_EQ(cl.query_program(), cfg + "/sysq");
}

// Each refusal must fail with its own message and also print the usage and the prefixed failure
// line.
TEST(utility_command_line, refuses_what_the_table_forbids) {
    struct refusal {
        const char* what;
        // An empty properties string means that no `config_tamro` directory is created for the
        // case.
        std::string properties; // empty: no file
        std::vector<std::string> words;
        const char* message;
    };
    temp_dir dir;
    in_directory here(dir.path());
    fs::create_directories("empty_cfg");
    const std::vector<refusal> cases = {
        {"no arguments", "", {}, "Mandatory argument \"AuthFileDirectory\" has no value"},
        {"named configuration directory without the file",
         "",
         {".", "pass.dat", "ConfigurationDirectory=empty_cfg"},
         "handle_config_dir_arg(): Config file does not exist."},
        {"configuration directory in the properties file",
         "ConfigurationDirectory=/tmp\n",
         {".", "pass.dat"},
         "handle_config_dir_arg(): Argument \"ConfigurationDirectory\" not allowed in config "
         "file."},
        {"boolean with a value",
         "",
         {".", "pass.dat", "JustValidate=True"},
         "explicit value not allowed for boolean argument"},
        {"bad boolean in the properties file",
         "Interactive=perhaps\n",
         {".", "pass.dat"},
         "Argument \"Interactive\"; Argument value from config file failed validation"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        // The directory is removed on every pass, so a file from one case never leaks into the
        // next.
        fs::remove_all("config_tamro");
        if (!c.properties.empty()) {
            fs::create_directories("config_tamro");
            write_private("config_tamro/tamro.properties", c.properties);
        }
        std::vector<const char*> argv{"tamro_auth"};
        for (const std::string& w : c.words) {
            // The pointers refer to strings in `c.words`, which outlives `argv` and the
            // command-line run.
            argv.push_back(w.c_str());
        }
        auth_command_line cl(argv);
        // Beyond the failure itself, the properties table must be given back, so cleanup runs on
        // the failure path too.
        EXPECT_EQ(cl.rc, 0);
        EXPECT_NE(cl.out.find(c.message), std::string::npos) << cl.out;
        EXPECT_NE(cl.out.find("tamro_auth usage is:"), std::string::npos) << cl.out;
        EXPECT_NE(cl.out.find("tamro_auth(): Failed when reading and validating command line "
                              "arguments"),
                  std::string::npos)
            << cl.out;
        EXPECT_EQ(cl.run.args.properties, nullptr);
    }
}

// "Help" shows the usage and returns 1, yet the `LogDirectory=/tmp` on the same line is never
// applied.
TEST(utility_command_line, help_applies_no_setting) {
    temp_dir dir;
    in_directory here(dir.path());
    auth_command_line cl({"tamro_auth", "Help", "LogDirectory=/tmp"});
    ASSERT_EQ(cl.rc, 1) << cl.out;
    EXPECT_EQ(cl.usage_shown, 1);
    EXPECT_EQ(cl.log_directory(), "");
    EXPECT_NE(cl.out.find("Test Utility"), std::string::npos);
    EXPECT_NE(cl.out.find("Prompt for authorization / authentication passphrase if TRUE."),
              std::string::npos);
    EXPECT_NE(cl.out.find("Defaults to <current_working_directory>/config_tamro."),
              std::string::npos);
}

// The debug context is parsed during the command line but applied only by
// `utility_apply_debug_context`; afterwards the list can be read back unchanged.
TEST(utility_debug_context, is_applied_with_its_rule_hash_when_one_is_set) {
    temp_dir dir;
    in_directory here(dir.path());
    auth_command_line cl({"tamro_auth", ".", "pass.dat", "DebugContext=M:tamro:1,R:main:L2"});
    ASSERT_EQ(cl.rc, 1) << cl.out;
    ASSERT_EQ(is_debug_context_enabled(cl.run.ctx.get()), 1);
    u8 rc = 0;
    run_with_stdout([&] { return utility_apply_debug_context(cl.run); }, &rc);
    EXPECT_EQ(rc, 1);
    std::string list;
    get_debug_context(cl.run.ctx.get(), &list);
    EXPECT_EQ(list, "M:tamro:1,R:main:L2");
    // Frees the rule hash built while applying, so that nothing stays allocated after the test.
    clean_debug_context_hash(cl.run.ctx.get());
}

// Init creates a string-keyed properties table, and cleanup returns it and its nodes to their
// pools.
TEST(cmdline_callbacks, init_takes_a_string_keyed_table_that_cleanup_gives_back) {
    auto ctx = make_context();
    arg_proc_context args;
    ASSERT_EQ(tamro_cmd_init_A(ctx.get(), &args, 0), 1);
    ASSERT_NE(args.properties, nullptr);
    EXPECT_EQ(args.properties->key_kind, HASH_KEY_STRING);
    std::string value = "v";
    ASSERT_EQ(store_in_hash(ctx.get(), args.properties, "Token", 0, 0, &value), 1);
    // The free counts are taken after storing one entry, so each count should grow by exactly one
    // during cleanup: one table and one node.
    const u32 tables_free = get_small_hash_table_free_count(ctx.get());
    const u32 nodes_free = get_hash_node_free_count(ctx.get());
    ASSERT_EQ(tamro_cmd_clean_A(ctx.get(), &args, 0), 1);
    EXPECT_EQ(args.properties, nullptr);
    EXPECT_EQ(get_small_hash_table_free_count(ctx.get()), tables_free + 1);
    EXPECT_EQ(get_hash_node_free_count(ctx.get()), nodes_free + 1);
    // Taken again, the table is empty.
    ASSERT_EQ(tamro_cmd_init_A(ctx.get(), &args, 0), 1);
    hash_node* found = nullptr;
    ASSERT_EQ(find_in_hash(ctx.get(), args.properties, "Token", &found), 1);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(tamro_cmd_clean_A(ctx.get(), &args, 0), 1);
    // Nothing to give back is no failure: processing that failed early calls
    // the cleanup before any init.
    EXPECT_EQ(tamro_cmd_clean_A(ctx.get(), &args, 0), 1);
}

// A null context prints an error under the function's name, while a null argument context fails
// without printing anything.
TEST(cmdline_callbacks, report_bad_arguments_and_pool_failures) {
    arg_proc_context args;
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(tamro_cmd_init_A(nullptr, &args, 0), 0); }),
              "\ntamro_cmd_init_A: Invalid null global context pointer\n");
    EXPECT_EQ(capture_stdout([&] { EXPECT_EQ(tamro_cmd_clean_A(nullptr, &args, 0), 0); }),
              "\ntamro_cmd_clean_A: Invalid null global context pointer\n");
    auto ctx = make_context();
    EXPECT_EQ(capture_stdout([&] {
                  EXPECT_EQ(tamro_cmd_init_A(ctx.get(), nullptr, 0), 0);
                  EXPECT_EQ(tamro_cmd_clean_A(ctx.get(), nullptr, 0), 0);
              }),
              "");
    // Makes the allocation fail. The setting goes back to -1 right after the call, so later
    // allocations in the test are not affected.
    set_mem_alloc_failure_after(0);
    u8 rc = 0;
    const std::string out =
        run_with_stdout([&] { return tamro_cmd_init_A(ctx.get(), &args, 0); }, &rc);
    set_mem_alloc_failure_after(-1);
    EXPECT_EQ(rc, 0);
    // On failure the `properties` pointer stays null, so a later cleanup has nothing to give back.
    EXPECT_EQ(args.properties, nullptr);
    EXPECT_NE(out.find("tamro_cmd_init_A(): Failed to allocate config properties hash table"),
              std::string::npos)
        << out;
}

// An exception that escapes a utility's body ends it as a failure does: the
// message with the program's prefix (its base name once started, else its own
// name) on the console and in the log, exit 1.
TEST(utility_main_guarded, reports_an_escaping_exception_with_the_prefix_and_exits_with_1) {
    // Each row throws a different kind of exception from the body and expects exit code 1 with a
    // matching message.
    temp_dir dir;
    struct row {
        const char* what;
        bool started; // the body ran utility_start (context and log) first
        std::function<void()> fail;
        std::string message;
    };
    const row rows[] = {
        {"memory exhausted after start-up", true, [] { throw std::bad_alloc(); },
         "\nrenamed_sysq(): Out of memory\n"},
        {"a standard exception after start-up", true,
         [] { throw std::runtime_error("unexpected state"); },
         "\nrenamed_sysq(): Unexpected failure: unexpected state\n"},
        {"before start-up", false, [] { throw 3; },
         "\ntamro_sysq(): Unexpected failure of an unknown kind\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The log is removed at the start of each pass, so that one row's message cannot satisfy
        // the next row's check.
        const std::string log = dir.file("renamed_sysq.log");
        fs::remove(log);
        utility_run run;
        const std::vector<const char*> argv = {"/opt/bin/renamed_sysq.exe", "Compare"};
        // Both streams are flushed before capture, so that only the guard's output is captured,
        // whichever stream it writes to.
        std::fflush(stdout);
        std::fflush(stderr);
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        const int rc = utility_main_guarded(run, tamro_sysq_utility, [&]() -> int {
            if (r.started) {
                if (utility_start(&run, tamro_sysq_utility, test_banner,
                                  static_cast<int>(argv.size()), argv.data()) == 0 ||
                    set_log_directory(run.ctx.get(), dir.path().c_str()) == 0 ||
                    set_log_file_fname(run.ctx.get(), "renamed_sysq.log") == 0 ||
                    open_log_file(run.ctx.get(), nullptr) == 0) {
                    // 99 marks a set-up failure, which the `rc == 1` check then exposes instead of
                    // hiding it behind a thrown exception.
                    return 99;
                }
            }
            // Throws, so the `return 0` below is never reached.
            r.fail();
            return 0;
        });
        std::fflush(stdout);
        std::fflush(stderr);
        const std::string console =
            testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 1);
        EXPECT_NE(console.find(r.message), std::string::npos) << console;
        if (r.started) {
            // The log is committed and flushed before reading, so the message written by the guard
            // is on disk.
            ASSERT_EQ(commit_log_file(run.ctx.get()), 1);
            std::fflush(get_fwk(run.ctx.get())->log_file);
            EXPECT_NE(read_file(log).find(r.message), std::string::npos) << read_file(log);
        } else {
            EXPECT_FALSE(fs::exists(log));
        }
    }
}
