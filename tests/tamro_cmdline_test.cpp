/*
 * Tests the main program's command-line layer: the argument table and help groups from
 * build_tamro_table, parsing by command_line_for_tamro, precedence among the command line,
 * properties file and defaults, refusals, help and version output, the value-print function, the
 * conditional-requirement callbacks and the banner. The main_cmdline fixture runs each command
 * line on a freshly registered context, capturing stdout and the return code. Settings are then
 * read back through the owners' getter functions. Fixture tests work in a temporary directory that
 * is also the current directory, so relative file names land there.
 */
#include "crypt/crypt_admin.h"
#include "crypt/crypt_context.h"
#include "crypt/crypt_gpg.h"
#include "crypt/crypt_keyentry.h"
#include "crypt/crypt_kf_discovery.h"
#include "crypt/crypt_ki_runtime.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_sysinfo.h"
#include "fwk/fwk_validate.h"
#include "support/test_util.h"
#include "tamro/tamro_cmdline.h"
#include "tamro/tamro_context.h"
#include "utf/utf_registry.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

// Registers the three subcontexts, and each registration is expected to return 1. The getters used
// by the tests read state held in these subcontexts; the bare context in the value-print test
// registers none, which makes its read-back fail.
std::unique_ptr<global_context> main_context() {
    auto ctx = make_context();
    EXPECT_EQ(register_subcontext(ctx.get(), tamro_slot, get_tamro_context), 1);
    EXPECT_EQ(register_subcontext(ctx.get(), utf_slot, get_utf_context), 1);
    EXPECT_EQ(register_subcontext(ctx.get(), crypt_slot, get_crypt_context), 1);
    return ctx;
}

// Every test runs in a fresh current directory, which is also the TEMP
// directory (the log's default home), with a GnuPG stand-in first on PATH that
// passes the version check.
class main_cmdline : public ::testing::Test {
protected:
    // dir is declared before here_, temp_ and path_, so it is constructed first and its path is
    // ready for them; reordering the members would hand them an unbuilt directory.
    main_cmdline()
        : here_(dir.path()), temp_("TEMP", dir.path()),
          path_("PATH", dir.path() + "/bin:" + std::string(std::getenv("PATH"))) {
        fs::create_directories(dir.file("bin"));
        write_file(dir.file("bin/gpg"), "#!/bin/sh\nexit 0\n");
        // Without execute permission the script could not be run, and the version check would fail
        // for every test.
        fs::permissions(dir.file("bin/gpg"), fs::perms::owner_all);
        // Gives validate_input_file_A an existing file; the refusal case for "nothing.txt" depends
        // on that name being absent.
        write_file(dir.file("in.txt"), "plain text\n");
    }

    // Runs the command line (words after argv[0]) on a fresh context.
    u8 run(std::vector<std::string> words, s8 trace_level = 0) {
        // Replacing ctx destroys the previous context, so settings from an earlier run in the same
        // test cannot leak into this one.
        ctx = main_context();
        std::vector<const char*> argv{"tamro"};
        for (const std::string& w : words) {
            // The c_str pointers stay valid because words is neither changed nor destroyed until
            // run returns.
            argv.push_back(w.c_str());
        }
        // Preset to a value the call never writes, so a test can tell whether
        // command_line_for_tamro set 0 or 1.
        usage_shown = 7;
        u8 rc = 0;
        // Everything the call prints goes to out, and its return value goes to rc.
        out = run_with_stdout(
            [&] {
                return command_line_for_tamro(ctx.get(), static_cast<s32>(argv.size()), argv.data(),
                                              &usage_shown, trace_level, 0);
            },
            &rc);
        return rc;
    }

    // The getter returns 1 on success and writes the value. A failed expectation is recorded, but
    // v is still returned, possibly empty.
    std::string setting(u8 (*getter)(global_context*, std::string*)) {
        std::string v;
        EXPECT_EQ(getter(ctx.get(), &v), 1);
        return v;
    }
    u32 admin_word() {
        u32 w = 0;
        EXPECT_EQ(get_admin_bytes_context(ctx.get(), &w), 1);
        return w;
    }

    temp_dir dir;
    in_directory here_;
    scoped_env temp_;
    scoped_env path_;
    std::unique_ptr<global_context> ctx;
    u8 usage_shown = 0;
    std::string out;
};

// Returns an empty string when part is found, so EXPECT_EQ(has(...), "") prints the whole searched
// text on failure.
std::string has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos ? "" : "missing \"" + part + "\" in:\n" + text;
}

} // namespace

// Rows are compared by position, because the tamro_arg_* constants index args.args directly;
// inserting or reordering an argument changes every later index.
TEST(tamro_table, describes_each_argument_as_the_program_reads_it) {
    struct expected_arg {
        const char* name;
        u32 flags;
        u32 group;
        const char* type_name;
        const char* default_text;
        arg_callback_fn validator;
        arg_callback_fn defaulting;
        arg_callback_fn setup;
        std::vector<std::string> list;
    };
    const std::string temp = "/some/temp";
    // TEMP is set before the table is built so that LogDirectory's default text can be checked as
    // "/some/temp"; that default is taken from the environment when the table is built.
    scoped_env env("TEMP", temp);
    const std::vector<expected_arg> expected = {
        {"Action",
         0x11841101,
         0,
         "",
         "No Default Value",
         string_list_validator,
         nullptr,
         set_action_value_A,
         {"Encrypt", "Decrypt"}},
        {"InputFile",
         0x11241101,
         1,
         "input_file_name",
         "No Default Value",
         validate_input_file_A,
         tamro_condreq_infile_A,
         set_input_file_A,
         {}},
        {"OutputFile",
         0x11241101,
         1,
         "output_file_name",
         "No Default Value",
         validate_output_file_A,
         tamro_condreq_outfile_A,
         set_output_file_A,
         {}},
        {"OneTimePadAlgorithm",
         0x21241401,
         4,
         "",
         "PadKeyspace",
         string_list_validator,
         nullptr,
         set_pad_algorithm_A,
         {"PadNone", "PadSimpleDirect", "PadSimpleScrambled", "PadUniform", "PadKeyspace"}},
        {"PlainTextAlgorithm",
         0x21241401,
         4,
         "",
         "PlainBLS",
         string_list_validator,
         nullptr,
         set_plaintext_algorithm_A,
         {"PlainNull", "PlainBLS", "PlainPVS", "PlainAES128"}},
        {"PlainTextReKeyFrequency",
         0x21241401,
         4,
         "",
         "ReKeyInner",
         string_list_validator,
         nullptr,
         set_pt_rekey_frequency_A,
         {"ReKeyOuter", "ReKeyMiddle", "ReKeyInner"}},
        {"Interactive",
         0x21241404,
         2,
         "boolean_string",
         "True",
         standard_boolean_validator,
         tamro_condreq_interactive_A,
         set_interactive_mode_A,
         {}},
        {"KeyfilesBaseDirectory",
         0x11241801,
         4,
         "directory",
         "No Default Value",
         validate_ro_directory_A,
         nullptr,
         set_keyfiles_base_dir_A,
         {}},
        {"MandatoryPwCharComplexity",
         0x21241804,
         4,
         "boolean_value_string",
         "True",
         standard_boolean_validator,
         nullptr,
         set_pw_chr_complex_flag_A,
         {}},
        {"ConfigurationDirectory",
         0x11841801,
         4,
         "directory",
         "No Default Value",
         validate_ro_directory_A,
         handle_config_dir_arg,
         set_config_directory_A,
         {}},
        {"KeyIndirectionMode",
         0x21241801,
         4,
         "",
         "Disabled",
         string_list_validator,
         nullptr,
         set_ki_flags_A,
         {"Disabled", "Enabled", "Required"}},
        {"KeyIndirectionBaseDirectory",
         0x11241801,
         4,
         "directory",
         "No Default Value",
         validate_directory_A,
         nullptr,
         set_ki_base_dir_A,
         {}},
        {"LogDirectory",
         0x21241801,
         4,
         "directory",
         "/some/temp",
         validate_directory_A,
         nullptr,
         set_log_directory_A,
         {}},
        {"LogFile",
         0x21241801,
         4,
         "filename",
         "tamro.txt",
         nullptr,
         nullptr,
         set_log_file_fname_A,
         {}},
        {"GpgProgramFullPathname",
         0x21241801,
         4,
         "file",
         "gpg",
         nullptr,
         nullptr,
         set_gpg_prog_A,
         {}},
        {"GpgHomeDirFullPathname",
         0x11241801,
         4,
         "directory",
         "No Default Value",
         nullptr,
         nullptr,
         set_gpg_home_A,
         {}},
        {"PipeUtilProgram",
         0x21241801,
         4,
         "program_path",
         "pipe_util",
         nullptr,
         nullptr,
         set_pipe_util_path_A,
         {}},
        {"SystemQueryProgram",
         0x21241801,
         4,
         "program_path",
         "tamro_sysq",
         nullptr,
         nullptr,
         set_sys_query_prog_path_A,
         {}},
        {"EncryptionModeFlag",
         0x21241401,
         4,
         "",
         "Normal",
         string_list_validator,
         nullptr,
         set_mode_flag_A,
         {"Simple", "Normal"}},
        {"SaveAdminBytes",
         0x21241804,
         4,
         "boolean_value_string",
         "True",
         standard_boolean_validator,
         nullptr,
         set_save_ab_flag_A,
         {}},
    };
    auto ctx = main_context();
    arg_proc_context args;
    program_help_info help;
    // The trace level 3 passed here is checked later through args.trace_level; the final 0 is
    // contrasted with the rebuild below.
    ASSERT_EQ(build_tamro_table(ctx.get(), &args, &help, 3, 0), 1);
    ASSERT_EQ(args.args.size(), expected.size());
    ASSERT_EQ(expected.size(), tamro_arg_count);
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const cmdline_arg& a = args.args[i];
        const expected_arg& e = expected[i];
        SCOPED_TRACE(e.name);
        EXPECT_EQ(a.name, e.name);
        EXPECT_EQ(a.flags, e.flags);
        EXPECT_EQ(a.group, e.group);
        EXPECT_EQ(a.type_name, e.type_name);
        EXPECT_EQ(a.default_text, e.default_text);
        EXPECT_EQ(a.validator, e.validator);
        EXPECT_EQ(a.defaulting, e.defaulting);
        EXPECT_EQ(a.external_setup, e.setup);
        // Every row shares the same value-print function, whatever its type.
        EXPECT_EQ(a.value_print, tamro_value_print_function);
        EXPECT_EQ(a.list, e.list);
        EXPECT_EQ(a.list_count, e.list.size());
        // value_help holds one help line per list entry, and is empty for arguments without a
        // list.
        EXPECT_EQ(a.value_help.size(), e.list.size());
        EXPECT_EQ(a.max_name_length, 64u);
        // The log's settings take no longer a value than their setters keep.
        EXPECT_EQ(a.max_value_length, a.name == "LogDirectory" ? 1024u
                                      : a.name == "LogFile"    ? 256u
                                                               : 1290u);
        // LogFile is the only row whose setup byte is 1.
        EXPECT_EQ(a.setup_byte, std::string(e.name) == "LogFile" ? 1 : 0);
    }
    EXPECT_EQ(args.processing_flags, 0x4112u);
    EXPECT_EQ(args.init_fn, tamro_cmd_init_A);
    EXPECT_EQ(args.cleanup_fn, tamro_cmd_clean_A);
    EXPECT_EQ(args.trace_level, 3);
    EXPECT_EQ(args.config_module, "tamro");
    EXPECT_EQ(args.property_values.size(), 65u);
    EXPECT_EQ(args.help_info, &help);
    EXPECT_EQ(help.banner, show_tamro_banner);
    // The five help groups come in this fixed order; each row's group number indexes them.
    ASSERT_EQ(help.groups.size(), 5u);
    const char* group_names[] = {"action", "file_info", "key_info", "test_info", "other_info"};
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(help.groups[i].name, group_names[i]);
    }
    EXPECT_EQ(help.groups[1].text2, "The input and output files must not be the same.");
    EXPECT_EQ(args.args[tamro_arg_interactive].help,
              "If this argument is True, the program prompts for key information.\n\nIf this "
              "argument is False, the program reads key information from standard input.");
    EXPECT_EQ(args.args[tamro_arg_configuration_directory].help,
              "Sets the configuration directory.\n\nDefaults to "
              "<current_working_directory>/config_tamro.");
    // Index 2 of the pad list is "PadSimpleScrambled", so its value help is checked against the
    // list order.
    EXPECT_EQ(args.args[tamro_arg_one_time_pad_algorithm].value_help[2],
              "Pad with scrambled CSPRING output");

    // Rebuilding with the last argument 1 changes processing_flags from 0x4112 to 0x14112, adding
    // bit 0x10000.
    ASSERT_EQ(build_tamro_table(ctx.get(), &args, &help, 0, 1), 1);
    EXPECT_EQ(args.processing_flags, 0x14112u);
}

TEST_F(main_cmdline, takes_action_and_files_by_position_or_by_name_in_any_order_and_case) {
    // The first three bare words bind by position to Action, InputFile and OutputFile.
    ASSERT_EQ(run({"Encrypt", "in.txt", "out.bin"}), 1) << out;
    EXPECT_EQ(usage_shown, 0);
    EXPECT_EQ(setting(get_action_value), "Encrypt");
    EXPECT_EQ(setting(get_input_file), "in.txt");
    EXPECT_EQ(setting(get_output_file), "out.bin");

    // Names match in any letter case and any order, while the values are stored as written.
    ASSERT_EQ(run({"OUTPUTFILE=out2.bin", "action=Decrypt", "inputfile=in.txt"}), 1) << out;
    EXPECT_EQ(setting(get_action_value), "Decrypt");
    EXPECT_EQ(setting(get_input_file), "in.txt");
    EXPECT_EQ(setting(get_output_file), "out2.bin");
}

TEST_F(main_cmdline, defaults_reach_their_owners) {
    ASSERT_EQ(run({"Encrypt", "in.txt", "out.bin"}), 1) << out;
    // The mask drops the top nibble and the low byte. 0x06040100 is 0x04000000 (Normal) +
    // 0x02000000 (ReKeyInner) + 0x00040000 (PadKeyspace), as the ShowArgValues test prints them,
    // plus 0x00000100 in the plain-text field that the 0x0000ff00 mask covers.
    EXPECT_EQ(admin_word() & 0x0FFFFF00u, 0x06040100u);
    EXPECT_EQ(get_interactive_mode(ctx.get()), 1);
    EXPECT_EQ(get_save_ab_flag(ctx.get()), 1);
    u8 complexity = 0;
    ASSERT_EQ(get_pw_chr_complex_flag(ctx.get(), &complexity), 1);
    EXPECT_EQ(complexity, 1);
    u32 ki = 0;
    ASSERT_EQ(get_ki_flags(ctx.get(), &ki), 1);
    EXPECT_EQ(ki & ki_requested_mask, ki_requested_disabled);
    // The log directory defaults to TEMP, which the fixture pointed at dir.
    EXPECT_EQ(setting(get_log_directory), dir.path());
    EXPECT_EQ(setting(get_log_file_fname), "tamro.txt");
    EXPECT_EQ(setting(get_gpg_prog), "gpg");
    EXPECT_EQ(setting(get_pipe_util_path), "pipe_util");
    EXPECT_EQ(setting(get_sys_query_prog_path), "tamro_sysq");
    // The log setting opened the log in the TEMP directory.
    EXPECT_TRUE(fs::exists(dir.file("tamro.txt")));
    // No properties file in the default configuration directory: none is stored.
    EXPECT_EQ(setting(get_config_directory), "");
}

// Each field is checked against the source that should win: the command line, the file, or the
// default.
TEST_F(main_cmdline, command_line_wins_over_the_properties_file_which_wins_over_defaults) {
    fs::create_directories("config_tamro");
    fs::create_directories("logs");
    // "<CFG>" in a file value is replaced by the configuration directory, as the log directory
    // check below shows. Interactive=False is accepted here, though the same form is refused on
    // the command line.
    write_private("config_tamro/tamro.properties",
                  "PlainTextAlgorithm=PlainPVS\nOneTimePadAlgorithm=PadUniform\n"
                  "Interactive=False\nLogDirectory=<CFG>/../logs\nLogFile=file.log\n"
                  "SaveAdminBytes=False\n");
    // A bare boolean name on the command line sets it True and overrides the file's False.
    ASSERT_EQ(
        run({"Encrypt", "in.txt", "out.bin", "PlainTextAlgorithm=PlainAES128", "SaveAdminBytes"}),
        1)
        << out;
    const u32 word = admin_word();
    EXPECT_EQ(word & ab_plain_mask, ab_plain_aes128); // command line
    EXPECT_EQ(word & ab_pad_mask, ab_pad_uniform);    // file
    EXPECT_EQ(word & ab_mode_mask, ab_mode_normal);   // default
    EXPECT_EQ(get_interactive_mode(ctx.get()), 0);    // file, a boolean with a value there
    EXPECT_EQ(get_save_ab_flag(ctx.get()), 1);        // command line over the file's False
    // The stored configuration directory is absolute, though it was found relative to the current
    // directory.
    const std::string cfg = fs::absolute("config_tamro").string();
    EXPECT_EQ(setting(get_config_directory), cfg);
    EXPECT_EQ(setting(get_log_directory), cfg + "/../logs");
    // The log opens in the directory and file named by the properties file.
    EXPECT_TRUE(fs::exists("logs/file.log"));
}

TEST_F(main_cmdline, refuses_what_the_table_forbids) {
    struct refusal {
        const char* what;
        std::string properties; // empty: no file
        std::vector<std::string> words;
        const char* message;
    };
    const std::vector<refusal> cases = {
        {"action in the properties file",
         "Action=Encrypt\n",
         {"Encrypt", "in.txt", "o.bin"},
         "handle_config_dir_arg(): Argument \"Action\" not allowed in config file."},
        {"configuration directory in the properties file",
         "ConfigurationDirectory=/tmp\n",
         {"Encrypt", "in.txt", "o.bin"},
         "handle_config_dir_arg(): Argument \"ConfigurationDirectory\" not allowed in config "
         "file."},
        {"list value in another letter case",
         "",
         {"Encrypt", "in.txt", "o.bin", "PlainTextAlgorithm=plainaes128"},
         "Argument value on command line failed validation"},
        {"boolean with a value on the command line",
         "",
         {"Encrypt", "in.txt", "o.bin", "Interactive=False"},
         "explicit value not allowed for boolean argument"},
        {"unknown argument",
         "",
         {"Encrypt", "in.txt", "o.bin", "Bogus=1"},
         "Argument not recognized"},
        {"unknown action",
         "",
         {"Shred", "in.txt", "o.bin"},
         "Argument value on command line failed validation"},
        {"missing input file",
         "",
         {"Action=Encrypt", "OutputFile=o.bin"},
         "tamro_condreq_infile_A(): InputFile must be specified when encrypting or decrypting"},
        {"missing output file",
         "",
         {"Action=Decrypt", "InputFile=in.txt"},
         "tamro_condreq_outfile_A(): OutputFile must be specified when encrypting or "
         "decrypting"},
        {"input file that does not exist",
         "",
         {"Encrypt", "nothing.txt", "o.bin"},
         "Argument value on command line failed validation"},
    };
    // Each case first removes the configuration directory, so a properties file written for one
    // case cannot affect the next.
    for (const refusal& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all("config_tamro");
        if (!c.properties.empty()) {
            fs::create_directories("config_tamro");
            write_private("config_tamro/tamro.properties", c.properties);
        }
        // Every refusal returns 0 and prints its own message, then the general failure line, then
        // the brief usage.
        EXPECT_EQ(run(c.words), 0);
        EXPECT_EQ(has(out, c.message), "");
        EXPECT_EQ(has(out, "command_line_for_tamro(): Failed when reading and validating command "
                           "line arguments"),
                  "");
        // The brief usage follows every refusal.
        EXPECT_EQ(has(out, "\nOstrel, Version 1.0\n"), "");
        EXPECT_EQ(has(out, "tamro usage is:"), "");
    }
}

// A "no" prefix on a boolean name sets it False; this is how a boolean becomes False on the
// command line.
TEST_F(main_cmdline, no_interactive_makes_key_entry_read_standard_input) {
    ASSERT_EQ(run({"Encrypt", "in.txt", "o.bin", "noInteractive"}), 1) << out;
    EXPECT_EQ(get_interactive_mode(ctx.get()), 0);
}

TEST_F(main_cmdline, help_and_version_apply_no_setting) {
    // Help stops processing before settings are applied: Action stays empty, and the named log
    // file is never created, although it appears in the same command.
    ASSERT_EQ(run({"LogFile=never.log", "PlainTextAlgorithm=PlainAES128", "Help"}), 1) << out;
    EXPECT_EQ(usage_shown, 1);
    EXPECT_EQ(setting(get_action_value), "");
    EXPECT_FALSE(fs::exists(dir.file("never.log")));
    // Help: encryption parameters, full usage, title line, brief usage.
    EXPECT_EQ(has(out, "Write an encrypted version of the plain text input file"), "");
    EXPECT_EQ(has(out, "\nOstrel, Version 1.0\n"), "");
    // The encryption parameters are printed before the last usage heading.
    EXPECT_LT(out.find("Pad with Keyspace and CSPRNG"), out.rfind("tamro usage is:"));

    ASSERT_EQ(run({"Version"}), 1) << out;
    EXPECT_EQ(usage_shown, 1);
    // Version prints only the title, and it too sets usage_shown to 1.
    EXPECT_EQ(out, "\nOstrel, Version 1.0\n");
}

TEST_F(main_cmdline, show_arg_values_prints_each_value_and_what_its_owner_holds) {
    ASSERT_EQ(run({"Encrypt", "in.txt", "o.bin", "ShowArgValues", "PlainTextAlgorithm=PlainAES128",
                   "noInteractive"}),
              1)
        << out;
    // Each argument is printed twice: once as the table holds it, and once as read back from its
    // owner on the "[CTX]" line. Given values, defaulted values and unset arguments carry
    // different bracketed tags.
    for (const char* line : {
             "[VyDnFnLy] Argument \"PlainTextAlgorithm\"=\"PlainAES128\"\n"
             "     [CTX] Argument \"PlainTextAlgorithm\"=\"PlainAES128 (0x00000400)\"\n",
             "[VyDnFnLy] Argument \"Interactive\"=\"False\" (boolean: FALSE)\n"
             "     [CTX] Argument \"Interactive\"=\"False\"\n",
             "[VyDyFnLn] Argument \"OneTimePadAlgorithm\"=\"PadKeyspace\"\n"
             "     [CTX] Argument \"OneTimePadAlgorithm\"=\"PadKeyspace (0x00040000)\"\n",
             "[VyDyFnLn] Argument \"PlainTextReKeyFrequency\"=\"ReKeyInner\"\n"
             "     [CTX] Argument \"PlainTextReKeyFrequency\"=\"ReKeyInner (0x02000000)\"\n",
             "[VyDyFnLn] Argument \"EncryptionModeFlag\"=\"Normal\"\n"
             "     [CTX] Argument \"EncryptionModeFlag\"=\"Normal (0x04000000)\"\n",
             "[VyDyFnLn] Argument \"KeyIndirectionMode\"=\"Disabled\"\n"
             "     [CTX] Argument \"KeyIndirectionMode\"=\"Disabled (0x00010000)\"\n",
             "[VnDnFnLn] Argument \"KeyfilesBaseDirectory\" has no value\n"
             "     [CTX] Argument \"KeyfilesBaseDirectory\"=\"\"\n",
             "[VyDyFnLn] Argument \"SaveAdminBytes\"=\"True\" (boolean: TRUE)\n"
             "     [CTX] Argument \"SaveAdminBytes\"=\"True\"\n",
         }) {
        EXPECT_EQ(has(out, line), "");
    }
    // Outside unit or performance test runs, no ignore-lines markers are printed.
    EXPECT_EQ(out.find(ignore_lines_begin), std::string::npos);
}

TEST_F(main_cmdline, value_print_names_values_outside_their_lists_and_unknown_arguments) {
    ctx = main_context();
    arg_proc_context args;
    program_help_info help;
    ASSERT_EQ(build_tamro_table(ctx.get(), &args, &help, 0, 0), 1);
    // 0x0F3FFF00 masked per field gives 0x03000000, 0x003f0000, 0x0000ff00 and 0x0c000000, none of
    // which a list entry uses, so each is printed as unknown.
    get_crypt(ctx.get())->admin_bytes = 0x0F3FFF00; // every field outside its list
    // The printed 0x00080000 shows that the low bit of 0x00080001 lies outside the
    // KeyIndirectionMode field.
    get_crypt(ctx.get())->ki_flags = 0x00080001;
    // The action row is renamed so that the function no longer recognizes it.
    args.args[tamro_arg_action].name = "Bogus";
    // With this flag set, each printed value is wrapped in ignore-lines markers.
    get_fwk(ctx.get())->running_unit_perf_tests = 1;
    std::string printed;
    for (u32 i : {tamro_arg_action, tamro_arg_plain_text_rekey_frequency,
                  tamro_arg_one_time_pad_algorithm, tamro_arg_plain_text_algorithm,
                  tamro_arg_key_indirection_mode, tamro_arg_encryption_mode_flag}) {
        u8 rc = 0;
        printed +=
            run_with_stdout([&] { return tamro_value_print_function(ctx.get(), &args, i); }, &rc);
        EXPECT_EQ(rc, 1);
    }
    EXPECT_EQ(printed,
              "#Begin_Ignore_Lines#\n[VnDnFnLn] Argument \"Bogus\" has no value\n"
              "     [CTX] Argument \"Bogus\"=\"Unrecognized argument!\"\n#End_Ignore_Lines#\n"
              "#Begin_Ignore_Lines#\n[VnDnFnLn] Argument \"PlainTextReKeyFrequency\" has no value\n"
              "     [CTX] Argument \"PlainTextReKeyFrequency\"=\"Unknown plain text re-key "
              "frequency 0x03000000\"\n#End_Ignore_Lines#\n"
              "#Begin_Ignore_Lines#\n[VnDnFnLn] Argument \"OneTimePadAlgorithm\" has no value\n"
              "     [CTX] Argument \"OneTimePadAlgorithm\"=\"Unknown one-time pad generation "
              "algorithm 0x003f0000\"\n#End_Ignore_Lines#\n"
              "#Begin_Ignore_Lines#\n[VnDnFnLn] Argument \"PlainTextAlgorithm\" has no value\n"
              "     [CTX] Argument \"PlainTextAlgorithm\"=\"Unknown plain text algorithm "
              "0x0000ff00\"\n#End_Ignore_Lines#\n"
              "#Begin_Ignore_Lines#\n[VnDnFnLn] Argument \"KeyIndirectionMode\" has no value\n"
              "     [CTX] Argument \"KeyIndirectionMode\"=\"Unknown Key Indirection mode "
              "0x00080000\"\n#End_Ignore_Lines#\n"
              "#Begin_Ignore_Lines#\n[VnDnFnLn] Argument \"EncryptionModeFlag\" has no value\n"
              "     [CTX] Argument \"EncryptionModeFlag\"=\"Unknown encryption mode flag "
              "0x0c000000\"\n#End_Ignore_Lines#\n");

    // A setting whose owner is missing fails its read-back.
    auto bare = make_context();
    // rc is preset to 1, so a 0 proves the failing read-back was reported.
    u8 rc = 1;
    std::string failed = run_with_stdout(
        [&] { return tamro_value_print_function(bare.get(), &args, tamro_arg_input_file); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(has(failed, "tamro_value_print_function(): Failed getting input file value"), "");
    // A null table and an index past the last argument both return 0.
    EXPECT_EQ(tamro_value_print_function(ctx.get(), nullptr, 0), 0);
    EXPECT_EQ(tamro_value_print_function(ctx.get(), &args, tamro_arg_count), 0);
}

TEST(tamro_condreq, an_argument_without_value_fails_only_under_encrypt_or_decrypt) {
    struct condreq_case {
        const char* action; // null: no value
        bool file_has_value;
        u8 expected;
    };
    // Only the exact words "Encrypt" and "Decrypt" demand the files and Interactive. "encrypt"
    // differs only in letter case, yet it passes just like "Test" and a missing action.
    const std::vector<condreq_case> cases = {
        {nullptr, false, 1},   {"Test", false, 1},    {"encrypt", false, 1},
        {"Encrypt", false, 0}, {"Decrypt", false, 0}, {"Encrypt", true, 1},
    };
    struct check {
        u32 index;
        arg_callback_fn fn;
        const char* message;
    };
    auto ctx = main_context();
    for (const condreq_case& c : cases) {
        SCOPED_TRACE(c.action != nullptr ? c.action : "(none)");
        arg_proc_context args;
        program_help_info help;
        // The table is rebuilt for each case, because the inner loop changes values in place.
        ASSERT_EQ(build_tamro_table(ctx.get(), &args, &help, 0, 0), 1);
        if (c.action != nullptr) {
            args.args[tamro_arg_action].value = c.action;
            // Clearing ARG_NO_VALUE makes the action count as given; setting the value alone would
            // not.
            args.args[tamro_arg_action].flags &= ~ARG_NO_VALUE;
        }
        for (auto [index, fn, message] :
             {check{tamro_arg_input_file, tamro_condreq_infile_A,
                    "tamro_condreq_infile_A(): InputFile must be specified when encrypting "
                    "or decrypting"},
              check{tamro_arg_output_file, tamro_condreq_outfile_A,
                    "tamro_condreq_outfile_A(): OutputFile must be specified when "
                    "encrypting or decrypting"},
              check{tamro_arg_interactive, tamro_condreq_interactive_A,
                    "tamro_condreq_interactive_A(): Interactive must be specified when "
                    "encrypting or decrypting"}}) {
            if (c.file_has_value) {
                args.args[index].value = "x";
                args.args[index].flags &= ~ARG_NO_VALUE;
            }
            u8 rc = 9;
            std::string printed = run_with_stdout([&] { return fn(ctx.get(), &args, index); }, &rc);
            EXPECT_EQ(rc, c.expected);
            // The message is printed only when the check fails.
            EXPECT_EQ(printed.find(message) != std::string::npos, c.expected == 0) << printed;
        }
    }
    // A null table fails, whatever the action.
    EXPECT_EQ(tamro_condreq_infile_A(ctx.get(), nullptr, tamro_arg_input_file), 0);
}

// The checks for arguments that the main program's table does not have: each
// fails without a value only under its own actions, read from the table's first
// argument exactly as written, and the main program's table calls none of them.
TEST(tamro_condreq, further_checks_require_their_argument_only_under_their_actions) {
    struct further_check {
        const char* argument;
        arg_callback_fn fn;
        std::vector<std::string> requiring;
        const char* message;
    };
    const std::vector<further_check> checks = {
        {"EncryptionAlgorithm",
         tamro_condreq_enc_algorithm_A,
         {"Encrypt", "Decrypt"},
         "tamro_condreq_enc_algorithm_A(): EncryptionAlgorithm must be specified when encrypting "
         "or decrypting"},
        {"TestsToRun",
         tamro_condreq_tests_to_run_A,
         {"Test", "perfTest"},
         "tamro_condreq_tests_to_run_A(): TestsToRun must be specified when running unit or "
         "performance tests"},
        {"TestingRootDirectory",
         tamro_condreq_testing_root_dir_A,
         {"Test"},
         "tamro_condreq_testing_root_dir_A(): TestingRootDirectory must be specified when "
         "running unit tests"},
        {"UnitTestSubdirName",
         tamro_condreq_unit_test_subdir_A,
         {"Test"},
         "tamro_condreq_unit_test_subdir_A(): UnitTestSubdirName must be specified when running "
         "unit tests"},
    };
    // null: the action has no value
    const std::vector<const char*> actions = {nullptr,    "Encrypt", "Decrypt", "Test",
                                              "perfTest", "test",    "PerfTest"};
    auto ctx = main_context();
    for (const further_check& c : checks) {
        for (const char* action : actions) {
            for (bool has_value : {false, true}) {
                SCOPED_TRACE(std::string(c.argument) + " under " +
                             (action != nullptr ? action : "(none)") +
                             (has_value ? " with a value" : " without a value"));
                arg_proc_context args;
                // A two-row table built by hand: row 0 is read as the action and row 1 is the
                // argument being checked.
                args.args.resize(2);
                args.args[0].name = "Action";
                args.args[0].flags = ARG_NO_VALUE;
                if (action != nullptr) {
                    args.args[0].value = action;
                    // The flags are replaced rather than combined, so a given action no longer
                    // carries ARG_NO_VALUE.
                    args.args[0].flags = ARG_FROM_CMDLINE;
                }
                args.args[1].name = c.argument;
                args.args[1].flags = has_value ? ARG_FROM_CMDLINE : ARG_NO_VALUE;
                if (has_value) {
                    args.args[1].value = "x";
                }
                // The match is exact, so "test" and "PerfTest" require nothing, although they
                // differ from a requiring action only in letter case.
                const bool required =
                    action != nullptr &&
                    std::find(c.requiring.begin(), c.requiring.end(), action) != c.requiring.end();
                const u8 expected = required && !has_value ? 0 : 1;
                u8 rc = 9;
                const std::string printed =
                    run_with_stdout([&] { return c.fn(ctx.get(), &args, 1); }, &rc);
                EXPECT_EQ(rc, expected);
                // A failure prints the message between two newlines; a pass prints nothing.
                EXPECT_EQ(printed, expected == 0 ? "\n" + std::string(c.message) + "\n" : "");
            }
        }
        EXPECT_EQ(c.fn(ctx.get(), nullptr, 1), 0);
        arg_proc_context empty;
        // An empty table also fails, even at index 0.
        EXPECT_EQ(c.fn(ctx.get(), &empty, 0), 0);
    }

    arg_proc_context table;
    program_help_info help;
    ASSERT_EQ(build_tamro_table(ctx.get(), &table, &help, 0, 0), 1);
    // None of the four checks is attached to any row or slot of the main table, and none of their
    // arguments is named in it.
    for (const cmdline_arg& a : table.args) {
        for (const further_check& c : checks) {
            EXPECT_NE(a.validator, c.fn) << a.name;
            EXPECT_NE(a.defaulting, c.fn) << a.name;
            EXPECT_NE(a.external_setup, c.fn) << a.name;
            EXPECT_NE(a.value_print, c.fn) << a.name;
            EXPECT_NE(a.name, c.argument);
        }
    }
}

TEST(tamro_banner, shows_parameters_with_full_usage_and_the_title_with_brief_usage_or_version) {
    auto ctx = main_context();
    std::string params = capture_stdout([&] { show_encryption_parameters(ctx.get()); });
    // Full usage together with brief usage prints only the encryption parameters, without the
    // title.
    EXPECT_EQ(capture_stdout([&] { show_tamro_banner(ctx.get(), USAGE_FULL | USAGE_BRIEF); }),
              params);
    EXPECT_EQ(capture_stdout([&] { show_tamro_banner(ctx.get(), USAGE_BRIEF); }),
              "\nOstrel, Version 1.0\n");
    EXPECT_EQ(capture_stdout([&] { show_tamro_banner(ctx.get(), USAGE_VERSION); }),
              "\nOstrel, Version 1.0\n");
    // With no usage bits set, nothing is printed.
    EXPECT_EQ(capture_stdout([&] { show_tamro_banner(ctx.get(), 0); }), "");
    get_fwk(ctx.get())->running_unit_perf_tests = 1;
    // With the unit or performance test flag set, the title is wrapped in ignore-lines markers and
    // extra blank lines.
    EXPECT_EQ(capture_stdout([&] { show_tamro_banner(ctx.get(), USAGE_VERSION); }),
              "\n\n#Begin_Ignore_Lines#\n\nOstrel, Version 1.0\n\n#End_Ignore_Lines#\n");
}

TEST_F(main_cmdline, checks_its_own_arguments_first) {
    ctx = main_context();
    const char* argv[] = {"tamro", "Version"};
    u8 shown = 0;
    struct bad_call {
        std::function<u8()> call;
        const char* message;
    };
    // Each case breaks one precondition that is checked before any word is read: context, argc,
    // argv, the usage-shown pointer, or a trace level outside 0 to 10.
    const std::vector<bad_call> cases = {
        {[&] { return command_line_for_tamro(nullptr, 2, argv, &shown, 0, 0); },
         "\ncommand_line_for_tamro: Invalid null global context pointer\n"},
        {[&] { return command_line_for_tamro(ctx.get(), 0, argv, &shown, 0, 0); },
         "command_line_for_tamro(): Must specify at least one argument"},
        {[&] { return command_line_for_tamro(ctx.get(), 2, nullptr, &shown, 0, 0); },
         "command_line_for_tamro(): The argv may not be a null pointer"},
        {[&] { return command_line_for_tamro(ctx.get(), 2, argv, nullptr, 0, 0); },
         "command_line_for_tamro(): The pointer to the Only Displayed Help variable may not be "
         "null"},
        {[&] { return command_line_for_tamro(ctx.get(), 2, argv, &shown, 11, 0); },
         "command_line_for_tamro(): Invalid debug level 11.  Valid range is 0 to 10."},
        {[&] { return command_line_for_tamro(ctx.get(), 2, argv, &shown, -1, 0); },
         "command_line_for_tamro(): Invalid debug level -1.  Valid range is 0 to 10."},
    };
    for (const bad_call& c : cases) {
        // rc is preset to 1, so each case must actively return 0.
        u8 rc = 1;
        std::string printed = run_with_stdout(c.call, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(has(printed, c.message), "");
    }
}

TEST_F(main_cmdline, a_trace_level_lists_the_words_of_the_command_line) {
    ASSERT_EQ(run({"Version"}, 2), 1) << out;
    // 37 is the length of the expected text: 17 characters for the tamro line, 19 for the Version
    // line, and a final newline.
    EXPECT_EQ(out.substr(0, 37), "argv[00]=\"tamro\"\nargv[01]=\"Version\"\n\n");
}

TEST_F(main_cmdline, a_temporary_directory_name_too_long_fails_before_any_argument_is_read) {
    // A TEMP value of 1101 characters makes reading the temporary directory fail; the missing
    // title shows this happens before "Version" is handled.
    scoped_env long_temp("TEMP", "/" + std::string(1100, 't'));
    EXPECT_EQ(run({"Version"}), 0);
    EXPECT_EQ(has(out, "command_line_for_tamro(): Failed getting user-level temporary directory "
                       "value"),
              "");
    EXPECT_EQ(out.find("Ostrel"), std::string::npos);
}

TEST_F(main_cmdline, a_gpg_program_that_fails_its_version_check_fails_the_command_line) {
    // The script exits with 3, which the version check rejects.
    write_file(dir.file("bin/notgpg"), "#!/bin/sh\nexit 3\n");
    fs::permissions(dir.file("bin/notgpg"), fs::perms::owner_all);
    EXPECT_EQ(run({"Encrypt", "in.txt", "o.bin", "GpgProgramFullPathname=notgpg"}), 0);
    EXPECT_EQ(has(out, "verify_gpg(): The specified program does not appear to be GNU Privacy "
                       "Guard"),
              "");
    // The rejection is reported at each level: the version check, the setter, and the setup call
    // for the argument.
    EXPECT_EQ(has(out, "set_gpg_prog(): The specfied GPG program is invalid"), "");
    EXPECT_EQ(has(out, "External value setup function for argument \"GpgProgramFullPathname\" "
                       "failed"),
              "");
}
