/*
 * Tests the two key-indirection utilities, tamro_indir and tamro_sdgen, through their shared
 * start-up, their argument tables, the command line and the work. ki_command_line starts one of
 * them in the current directory, builds the table that belongs to its description (is_indir tells
 * the two apart), parses argv with stdout captured, and closes the log file on destruction; its
 * getters read applied settings back from the context. ki_work_run adds noInteractive, seeds the
 * key-indirection generators from fixed texts, and feeds typed input to tamro_indir_work or
 * tamro_sdgen_work. The work tests create master and derived data sets in temporary directories,
 * then check the printed names, the files left behind, and the order of the failure messages.
 */
#include "crypt/crypt_context.h"
#include "crypt/crypt_ki_datasets.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_debug.h"
#include "fwk/fwk_sysinfo.h"
#include "fwk/fwk_validate.h"
#include "support/ki_fixture.h"
#include "support/test_util.h"
#include "tamro/tamro_cmdline.h"
#include "tamro/tamro_context.h"
#include "utilities/utl_indir.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

// The banner callback for utility_start; the title is fixed, and the utilities' own titles are
// checked from their descriptions instead.
void test_banner(global_context* ctx, u32) {
    print_utility_banner(ctx, "Test Utility");
}

// Compares addresses, so only the tamro_indir_utility object itself counts.
bool is_indir(const utility_description& desc) {
    return &desc == &tamro_indir_utility;
}

// Start-up, table and command line of one of the two utilities, run from the
// current directory (argv[0] included in `argv`).
struct ki_command_line {
    utility_run run;
    // The result of utility_start. When it is 0 no table is built and rc stays 0.
    u8 started = 0;
    u8 rc = 0;
    u8 usage_shown = 0;
    std::string out;

    // argv is taken by value and must include argv[0]; the strings it points to must stay valid
    // while the constructor runs.
    ki_command_line(const utility_description& desc, std::vector<const char*> argv) {
        capture_stdout([&] {
            started =
                utility_start(&run, desc, test_banner, static_cast<int>(argv.size()), argv.data());
        });
        if (started == 0) {
            ADD_FAILURE() << "start-up failed";
            return;
        }
        // Each utility has its own table, and the indir_arg_* and sdgen_arg_* indices used by the
        // tests refer to the matching one.
        if (is_indir(desc)) {
            build_tamro_indir_table(&run);
        } else {
            build_tamro_sdgen_table(&run);
        }
        out = run_with_stdout([&] { return utility_command_line(&run, &usage_shown); }, &rc);
    }
    // Closes the log that the command line opened when its name was applied, so no log stays open
    // once the run is gone.
    ~ki_command_line() {
        if (run.ctx != nullptr) {
            close_log_file(run.ctx.get());
        }
    }
    // Not copyable, since each object closes its run's log once, on destruction.
    ki_command_line(const ki_command_line&) = delete;
    ki_command_line& operator=(const ki_command_line&) = delete;

    // Each getter reads the value that the setup callbacks stored in the context, not the table's
    // text, so it shows what was actually applied. After Help nothing is applied, and the
    // directory reads empty.
    std::string log_directory() {
        std::string v;
        get_log_directory(run.ctx.get(), &v);
        return v;
    }
    std::string log_file() {
        std::string v;
        get_log_file_fname(run.ctx.get(), &v);
        return v;
    }
    std::string query_program() {
        std::string v;
        get_sys_query_prog_path(run.ctx.get(), &v);
        return v;
    }
    const cmdline_arg& arg(u32 index) const { return run.args.args[index]; }
};

} // namespace

// Both programs start with all three subcontexts and the tamro_indir configuration module;
// tamro_sdgen shares that module too.
TEST(ki_utility_start, registers_framework_crypt_and_settings_subcontexts_with_the_indir_module) {
    temp_dir dir;
    in_directory here(dir.path());
    for (const utility_description* desc : {&tamro_indir_utility, &tamro_sdgen_utility}) {
        SCOPED_TRACE(desc->program);
        utility_run run;
        const char* argv[] = {desc->program};
        u8 rc = 0;
        capture_stdout([&] { rc = utility_start(&run, *desc, test_banner, 1, argv); });
        ASSERT_EQ(rc, 1);
        EXPECT_NE(run.ctx->slots[fwk_slot], nullptr);
        EXPECT_NE(run.ctx->slots[crypt_slot], nullptr);
        EXPECT_NE(run.ctx->slots[tamro_slot], nullptr);
        EXPECT_EQ(run.args.config_module, "tamro_indir");
        EXPECT_EQ(run.args.processing_flags, 0x4122u);
        EXPECT_EQ(run.args.init_fn, tamro_cmd_init_A);
        EXPECT_EQ(run.args.cleanup_fn, tamro_cmd_clean_A);
        EXPECT_EQ(run.help.description2, "");
        // Messages carry the program name followed by "(): ", as in the failure chains checked
        // further down.
        EXPECT_EQ(run.prefix, std::string(desc->program) + "(): ");
    }
    EXPECT_STREQ(tamro_indir_utility.title, "Key Indirection Data Set Utility");
    EXPECT_STREQ(tamro_sdgen_utility.title,
                 "Key Indirection Self-Destruct File Generation Utility");
    EXPECT_STREQ(tamro_indir_utility.description1,
                 "This program generates Key Indirection master and derived Data Sets");
    EXPECT_STREQ(tamro_sdgen_utility.description1,
                 "This program regenerates the Self-Destruct file of a Key Indirection derived "
                 "Data Set from its Self-Destruct Recovery file.");
}

TEST(ki_utility_tables, describe_each_argument_as_the_utility_reads_it) {
    struct row {
        const char* name;
        const char* type_name;
        u32 flags;
        std::string default_text;
        arg_callback_fn validator;
        arg_callback_fn defaulting;
        arg_callback_fn setup;
        u8 setup_byte;
    };
    temp_dir dir;
    in_directory here(dir.path());
    const std::string cwd = fs::current_path().string();
    const char* none = "No Default Value";
    // Rows only one table has: tamro_indir starts with the master and derived directories and
    // GenerateDerivedDS, while tamro_sdgen has only the derived directory.
    const row master = {"KiMasterDirectory",  "directory", 0x11241101, none,
                        validate_directory_A, nullptr,     nullptr,    0};
    const row derived = {"KiDerivedDirectory", "directory", 0x11241101, none,
                         validate_directory_A, nullptr,     nullptr,    0};
    const row generate = {"GenerateDerivedDS",        "boolean", 0x21241804, "True",
                          standard_boolean_validator, nullptr,   nullptr,    0};
    // The six arguments both tables end with. LogFile defaults to the program name plus ".log", so
    // each program has its own log, and LogFile alone has setup_byte 1.
    const auto shared = [&](const char* base) {
        return std::vector<row>{
            {"ConfigurationDirectory", "directory", 0x11841801, none, validate_ro_directory_A,
             handle_config_dir_arg, set_config_directory_A, 0},
            {"LogDirectory", "directory", 0x21241801, cwd, validate_directory_A, nullptr,
             set_log_directory_A, 0},
            {"LogFile", "file_name", 0x21241801, std::string(base) + ".log", nullptr, nullptr,
             set_log_file_fname_A, 1},
            {"Interactive", "boolean", 0x21241804, "True", standard_boolean_validator, nullptr,
             nullptr, 0},
            {"DebugContext", "list_of_debug_contexts", 0x11241801, none, nullptr, nullptr,
             set_debug_context_A, 0},
            {"SystemQueryProgram", "program_path", 0x21241801, "tamro_sysq", nullptr, nullptr,
             set_sys_query_prog_path_A, 0},
        };
    };

    for (const utility_description* desc : {&tamro_indir_utility, &tamro_sdgen_utility}) {
        SCOPED_TRACE(desc->program);
        std::vector<row> rows;
        if (is_indir(*desc)) {
            rows = {master, derived, generate};
        } else {
            rows = {derived};
        }
        for (const row& r : shared(desc->program)) {
            rows.push_back(r);
        }
        utility_run run;
        // argv[0] carries a directory, yet the LogFile default built from desc->program has no
        // path in it.
        const std::string argv0 = std::string("/usr/bin/") + desc->program;
        const char* argv[] = {argv0.c_str()};
        // ASSERT_EQ inside the lambda returns only from the lambda, so a failed start records a
        // failure while the test goes on.
        capture_stdout([&] { ASSERT_EQ(utility_start(&run, *desc, test_banner, 1, argv), 1); });
        if (is_indir(*desc)) {
            build_tamro_indir_table(&run);
            EXPECT_EQ(run.args.args.size(), static_cast<std::size_t>(indir_arg_count));
        } else {
            build_tamro_sdgen_table(&run);
            EXPECT_EQ(run.args.args.size(), static_cast<std::size_t>(sdgen_arg_count));
        }
        const std::vector<cmdline_arg>& table = run.args.args;
        ASSERT_EQ(table.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const row& r = rows[i];
            const cmdline_arg& a = table[i];
            SCOPED_TRACE(r.name);
            EXPECT_EQ(a.name, r.name);
            EXPECT_EQ(a.type_name, r.type_name);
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
        EXPECT_EQ(run.args.processing_order.size(), table.size());
        EXPECT_GE(run.args.property_values.size(), table.size() + 1);
        const u32 config = is_indir(*desc) ? u32{indir_arg_configuration_directory}
                                           : u32{sdgen_arg_configuration_directory};
        // Both tables share the help texts for the configuration and derived directories, and the
        // default named there lies under the current directory.
        EXPECT_EQ(table[config].help, "Sets the configuration directory.\n\nDefaults to "
                                      "<current_working_directory>/config_tamro_indir.");
        const u32 derived_index =
            is_indir(*desc) ? u32{indir_arg_derived_directory} : u32{sdgen_arg_derived_directory};
        EXPECT_EQ(table[derived_index].help,
                  "Directory to hold Key Indirection Derived Data Sets.");
    }

    utility_run run;
    const char* argv[] = {"tamro_indir"};
    capture_stdout(
        [&] { ASSERT_EQ(utility_start(&run, tamro_indir_utility, test_banner, 1, argv), 1); });
    build_tamro_indir_table(&run);
    EXPECT_EQ(run.args.args[indir_arg_master_directory].help,
              "Directory to hold the Key Indirection Master Data Set(s).");
    EXPECT_EQ(run.args.args[indir_arg_generate_derived].help,
              "Generate a new Key Indirection derived data set if TRUE.\nSkip generating a new "
              "KI derived data set; just create / verify master DS if FALSE.");
}

TEST(ki_utility_command_line, takes_the_directories_by_position_or_name_and_the_no_prefix) {
    temp_dir dir;
    in_directory here(dir.path());
    fs::create_directories("m");
    fs::create_directories("d");
    {
        // Positional words fill KiMasterDirectory and then KiDerivedDirectory. noInteractive turns
        // that boolean off, while GenerateDerivedDS keeps its True default.
        ki_command_line cl(tamro_indir_utility, {"tamro_indir", "m", "d", "noInteractive"});
        ASSERT_EQ(cl.rc, 1) << cl.out;
        EXPECT_EQ(cl.usage_shown, 0);
        EXPECT_EQ(cl.arg(indir_arg_master_directory).value, "m");
        EXPECT_EQ(cl.arg(indir_arg_derived_directory).value, "d");
        EXPECT_EQ(cl.arg(indir_arg_generate_derived).converted_value, 1); // default
        EXPECT_EQ(cl.arg(indir_arg_interactive).converted_value, 0);
        EXPECT_EQ(cl.query_program(), "tamro_sysq");
    }
    {
        // Named words may come in any order, and their names match without regard to letter case.
        // The no prefix is how a boolean is turned off, since an explicit value is refused.
        ki_command_line cl(tamro_indir_utility, {"tamro_indir", "KiDerivedDirectory=d",
                                                 "kimasterdirectory=m", "noGenerateDerivedDS"});
        ASSERT_EQ(cl.rc, 1) << cl.out;
        EXPECT_EQ(cl.arg(indir_arg_master_directory).value, "m");
        EXPECT_EQ(cl.arg(indir_arg_derived_directory).value, "d");
        EXPECT_EQ(cl.arg(indir_arg_generate_derived).converted_value, 0);
        EXPECT_EQ(cl.arg(indir_arg_interactive).converted_value, 1);
    }
    {
        // A SystemQueryProgram given as a plain path is stored unchanged.
        ki_command_line cl(tamro_sdgen_utility, {"tamro_sdgen", "d", "SystemQueryProgram=/q/s"});
        ASSERT_EQ(cl.rc, 1) << cl.out;
        EXPECT_EQ(cl.arg(sdgen_arg_derived_directory).value, "d");
        // Stored like in every utility that has it.
        EXPECT_EQ(cl.query_program(), "/q/s");
    }
}

// The two programs share the properties file of the "tamro_indir" module.
TEST(ki_utility_command_line, both_read_the_properties_file_of_the_indir_module) {
    temp_dir dir;
    in_directory here(dir.path());
    fs::create_directories("config_tamro_indir");
    fs::create_directories("logs");
    fs::create_directories("d");
    const std::string logs = fs::absolute("logs").string();
    // The file sets values for both programs plus a key neither table has. <CFG> in a value is
    // replaced by the absolute configuration directory, as the query program check below shows.
    write_private("config_tamro_indir/tamro_indir.properties",
                  "LogDirectory=" + logs +
                      "\nInteractive=False\nGenerateDerivedDS=False\n"
                      "SystemQueryProgram=<CFG>/sysq\nKeyIndirectionMode=Required\n");
    const std::string cfg = fs::absolute("config_tamro_indir").string();
    {
        // "." is accepted as the master directory. The configuration directory defaults to
        // config_tamro_indir under the current directory and is stored as an absolute path.
        ki_command_line cl(tamro_indir_utility, {"tamro_indir", ".", "d"});
        ASSERT_EQ(cl.rc, 1) << cl.out;
        EXPECT_EQ(cl.log_directory(), logs);
        EXPECT_EQ(cl.arg(indir_arg_interactive).converted_value, 0);
        EXPECT_EQ(cl.arg(indir_arg_generate_derived).converted_value, 0);
        EXPECT_EQ(cl.query_program(), cfg + "/sysq");
        EXPECT_EQ(cl.arg(indir_arg_configuration_directory).value, cfg);
    }
    {
        // The command line wins over the file.
        ki_command_line cl(tamro_sdgen_utility, {"tamro_sdgen", "d", "Interactive"});
        ASSERT_EQ(cl.rc, 1) << cl.out;
        EXPECT_EQ(cl.log_directory(), logs);
        EXPECT_EQ(cl.arg(sdgen_arg_interactive).converted_value, 1);
        EXPECT_EQ(cl.query_program(), cfg + "/sysq");
        // A setting of the other program in the shared file is no failure.
        EXPECT_EQ(cl.out.find("GenerateDerivedDS"), std::string::npos) << cl.out;
    }
    // The log opened, for overwrite, while its name was applied.
    EXPECT_TRUE(fs::exists("logs/tamro_indir.log"));
    EXPECT_TRUE(fs::exists("logs/tamro_sdgen.log"));
    EXPECT_FALSE(fs::exists("tamro_indir.log"));
}

TEST(ki_utility_command_line, refuses_missing_or_unusable_directories_before_any_work) {
    struct refusal {
        const utility_description* desc;
        std::vector<const char*> argv;
        const char* message;
    };
    temp_dir dir;
    in_directory here(dir.path());
    fs::create_directories("d");
    write_file("plain.txt", "not a directory");
    // Missing mandatory directories are named in the message. A directory that does not exist, or
    // that is a plain file, is refused with its argument named, and a boolean given an explicit
    // value is refused as well.
    const std::vector<refusal> cases = {
        {&tamro_indir_utility,
         {"tamro_indir"},
         "Mandatory argument \"KiMasterDirectory\" has no value"},
        {&tamro_indir_utility,
         {"tamro_indir", "d"},
         "Mandatory argument \"KiDerivedDirectory\" has no value"},
        {&tamro_sdgen_utility,
         {"tamro_sdgen"},
         "Mandatory argument \"KiDerivedDirectory\" has no value"},
        {&tamro_sdgen_utility, {"tamro_sdgen", "missing"}, "KiDerivedDirectory"},
        {&tamro_sdgen_utility, {"tamro_sdgen", "plain.txt"}, "KiDerivedDirectory"},
        {&tamro_indir_utility, {"tamro_indir", "plain.txt", "d"}, "KiMasterDirectory"},
        {&tamro_indir_utility,
         {"tamro_indir", "d", "d", "GenerateDerivedDS=True"},
         "explicit value not allowed for boolean argument"},
    };
    for (const refusal& c : cases) {
        SCOPED_TRACE(std::string(c.desc->program) + " " + (c.argv.size() > 1 ? c.argv[1] : ""));
        ki_command_line cl(*c.desc, c.argv);
        EXPECT_EQ(cl.rc, 0);
        EXPECT_NE(cl.out.find(c.message), std::string::npos) << cl.out;
        EXPECT_NE(cl.out.find(std::string(c.desc->program) + " usage is:"), std::string::npos)
            << cl.out;
        EXPECT_NE(cl.out.find(std::string(c.desc->program) +
                              "(): Failed when reading and validating command line arguments"),
                  std::string::npos)
            << cl.out;
        // A refused command line leaves no properties loaded.
        EXPECT_EQ(cl.run.args.properties, nullptr);
    }
}

// The report gives the word's argv position, counting argv[0], and the command line is still
// accepted.
TEST(ki_utility_command_line, reports_an_unrecognized_argument_and_goes_on) {
    temp_dir dir;
    in_directory here(dir.path());
    fs::create_directories("d");
    ki_command_line cl(tamro_sdgen_utility, {"tamro_sdgen", "d", "Foo=1"});
    ASSERT_EQ(cl.rc, 1) << cl.out;
    EXPECT_NE(cl.out.find("argv[2]; Argument not recognized"), std::string::npos) << cl.out;
}

// Help prints the description and usage but applies no setting: no log directory is set, and
// nothing, not even a log file, is created in the directory.
TEST(ki_utility_command_line, help_shows_the_table_and_applies_no_setting) {
    temp_dir dir;
    in_directory here(dir.path());
    ki_command_line cl(tamro_sdgen_utility, {"tamro_sdgen", "Help"});
    ASSERT_EQ(cl.rc, 1) << cl.out;
    EXPECT_EQ(cl.usage_shown, 1);
    EXPECT_EQ(cl.log_directory(), "");
    EXPECT_NE(cl.out.find("This program regenerates the Self-Destruct file"), std::string::npos);
    EXPECT_NE(cl.out.find("Argument \"KiDerivedDirectory\" ; Required on command line"),
              std::string::npos)
        << cl.out;
    // tamro_sdgen's usage never mentions the master directory, which only tamro_indir has.
    EXPECT_EQ(cl.out.find("KiMasterDirectory"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

namespace {

// A started run of one of the two utilities in `dir`, noInteractive, with its
// key-indirection slots seeded from texts (so the really-random seeding starts
// no program) and `input` as what the user types.
struct ki_work_run {
    // Declared before cl, so the directory is current when cl parses argv and opens its log, and
    // it stays current until cl is destroyed.
    in_directory here;
    ki_command_line cl;
    std::string out;
    u8 rc = 0;

    // argv is moved into with_no_interactive, so noInteractive is always the last word.
    ki_work_run(const temp_dir& dir, const utility_description& desc, std::vector<const char*> argv)
        : here(dir.path()), cl(desc, with_no_interactive(std::move(argv))) {
        EXPECT_EQ(cl.rc, 1) << cl.out;
        global_context* ctx = cl.run.ctx.get();
        // Interactive mode is also switched off directly on the context after parsing.
        set_interactive_mode(ctx, 0);
        // Seeding happens after the command line, because the context exists only once the run has
        // started.
        seed_text(ctx, gen_ki_primary, "utility primary");
        seed_text(ctx, gen_ki_secondary, "utility secondary");
        seed_text(ctx, gen_really_random, "utility really-random");
    }

    u8 work(const std::string& input) {
        // Lives only for this call, so each call can feed a different script of typed lines.
        typed_input typed(cl.run.ctx.get(), input);
        out = run_with_stdout(
            [&] {
                // The description stored in the run selects which work function runs.
                return is_indir(*cl.run.desc) ? tamro_indir_work(&cl.run)
                                              : tamro_sdgen_work(&cl.run);
            },
            &rc);
        return rc;
    }

    static std::vector<const char*> with_no_interactive(std::vector<const char*> argv) {
        argv.push_back("noInteractive");
        return argv;
    }
};

// The summary tamro_indir prints last; the two spaces after "Master" line its colon up with the
// one after "Derived".
std::string names_text(const std::string& master, const std::string& derived) {
    return "\n\nKey Indirection Master  Data Set: \"" + master +
           "\"\nKey Indirection Derived Data Set: \"" + derived + "\"\n\n";
}

// The name of the only file with `prefix` in `dir`, between the prefix and ".txt".
std::string only_set_name(const std::string& dir, const std::string& prefix) {
    const std::vector<std::string> files = files_with_prefix(dir, prefix);
    // More or fewer than one matching file records a failure and returns an empty name.
    if (files.size() != 1) {
        ADD_FAILURE() << files.size() << " files " << prefix << " in " << dir;
        return "";
    }
    // Drops the prefix and the four characters of ".txt", so "BP_ABCDEFGHIJ.txt" with prefix "BP_"
    // gives "ABCDEFGHIJ".
    return files[0].substr(prefix.size(), files[0].size() - prefix.size() - 4);
}

// Passwords fed as typed input; the tests check that none of them is printed.
const std::string master_pw = "Master#Pass1";
const std::string data_pw = "Data#Pass22";
const std::string recovery_pw = "Recov#Pass33";

} // namespace

TEST(tamro_indir_work, creates_a_master_and_a_derived_set_and_prints_both_names) {
    temp_dir dir;
    fs::create_directories(dir.file("m"));
    fs::create_directories(dir.file("d"));
    ki_work_run r(dir, tamro_indir_utility, {"tamro_indir", "m", "d"});
    // The script answers the creation's questions: master password, one name=value pair, the data
    // encryption password and the recovery password.
    ASSERT_EQ(r.work(creation_input(master_pw, {{"kf", "/keys/real"}}, data_pw, recovery_pw)), 1)
        << r.out;
    const std::string master = only_set_name(dir.file("m"), "BP_");
    const std::string derived = only_set_name(dir.file("d"), "LP_");
    // Both set names, taken from the BP_ and LP_ files, are ten characters long.
    ASSERT_EQ(master.size(), 10u);
    ASSERT_EQ(derived.size(), 10u);
    // rfind at position 0 checks that the output starts with the heading.
    EXPECT_EQ(r.out.rfind("\nGenerating Key Indirection Data Sets...\n", 0), 0u) << r.out;
    const std::string tail = names_text(master, derived);
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
    // The derived directory also gets exactly one SR_ file and one TD_ file.
    EXPECT_EQ(files_with_prefix(dir.file("d"), "SR_").size(), 1u);
    EXPECT_EQ(files_with_prefix(dir.file("d"), "TD_").size(), 1u);
    // No self-destruct file: tamro_sdgen writes it.
    EXPECT_FALSE(fs::exists(dir.file("d/SD.txt")));
    for (const std::string* secret : {&master_pw, &data_pw, &recovery_pw}) {
        EXPECT_EQ(r.out.find(*secret), std::string::npos);
    }
}

// The callee names the missing derived set "Not a DS name", and that is what
// the utility prints.
TEST(tamro_indir_work, without_a_derived_set_creates_or_finds_only_the_master) {
    temp_dir dir;
    fs::create_directories(dir.file("m"));
    fs::create_directories(dir.file("d"));
    std::string master;
    {
        // The first run creates only the master set.
        ki_work_run r(dir, tamro_indir_utility, {"tamro_indir", "m", "d", "noGenerateDerivedDS"});
        ASSERT_EQ(r.work(creation_input(master_pw, {{"n", "v"}})), 1) << r.out;
        master = only_set_name(dir.file("m"), "BP_");
        EXPECT_NE(r.out.find(names_text(master, "Not a DS name")), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("Not creating or validating a Derived Data Set."), std::string::npos);
    }
    // A snapshot of the master directory, used to show that the second run changes nothing in it.
    const std::map<std::string, std::string> before = snapshot(dir.file("m"));
    {
        // The same master password finds the set again: no pairs are asked for.
        ki_work_run r(dir, tamro_indir_utility, {"tamro_indir", "m", "d", "noGenerateDerivedDS"});
        ASSERT_EQ(r.work(twice(master_pw)), 1) << r.out;
        EXPECT_NE(r.out.find(names_text(master, "Not a DS name")), std::string::npos) << r.out;
    }
    EXPECT_EQ(snapshot(dir.file("m")), before);
    // No derived set was written in either run.
    EXPECT_TRUE(fs::is_empty(dir.file("d")));
}

TEST(tamro_indir_work, a_failed_creation_ends_with_the_utilitys_message_and_leaves_no_file) {
    temp_dir dir;
    fs::create_directories(dir.file("m"));
    fs::create_directories(dir.file("d"));
    ki_work_run r(dir, tamro_indir_utility, {"tamro_indir", "m", "d"});
    // No pair: the master set cannot be made.
    EXPECT_EQ(r.work(twice(master_pw) + "\n"), 0);
    const std::vector<std::string> chain = {
        "create_ki_master_data_set(): At least one <name>=<value> pair must be entered",
        "create_ki_data_files(): Failed creating master data set",
        "tamro_indir(): Failed generating Key Indirection data set(s)"};
    // Each message is searched for from where the previous one was found, so the chain must appear
    // in this order, innermost caller first.
    std::size_t at = 0;
    for (const std::string& message : chain) {
        at = r.out.find(message, at);
        ASSERT_NE(at, std::string::npos) << message << "\n" << r.out;
    }
    EXPECT_EQ(r.out.find("Key Indirection Master  Data Set:"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(dir.file("m")));
    EXPECT_TRUE(fs::is_empty(dir.file("d")));
}

TEST(tamro_sdgen_work, writes_the_self_destruct_file_from_the_recovery_file) {
    temp_dir dir;
    fs::create_directories(dir.file("m"));
    fs::create_directories(dir.file("d"));
    {
        ki_work_run r(dir, tamro_indir_utility, {"tamro_indir", "m", "d"});
        ASSERT_EQ(r.work(creation_input(master_pw, {{"n", "v"}}, data_pw, recovery_pw)), 1)
            << r.out;
    }
    // The second run needs only the derived directory and the two passwords.
    ki_work_run r(dir, tamro_sdgen_utility, {"tamro_sdgen", "d"});
    ASSERT_EQ(r.work(twice(data_pw) + twice(recovery_pw)), 1) << r.out;
    // The whole output is exactly the heading and Done, so no password is printed.
    EXPECT_EQ(r.out, "\nGenerating Self-Destruct file from Self-Destruct Recovery file...\n"
                     "\n\nDone\n\n");
    ASSERT_TRUE(fs::exists(dir.file("d/SD.txt")));
    // It opens with the data encryption password, and its base block is the
    // self-destruct data kept in the recovery file.
    const std::string derived = only_set_name(dir.file("d"), "LP_");
    const std::vector<u8> sd =
        open_base_block(r.cl.run.ctx.get(), dir.file("d/SD.txt"), data_pw, gen_ki_primary);
    // The self-destruct payload is 1024 bytes long.
    ASSERT_EQ(sd.size(), 1024u);
    // It must equal the payload read, with the recovery password, from the SR_ file of the same
    // derived set.
    EXPECT_EQ(sd, sr_payload(r.cl.run.ctx.get(), dir.file("d/SR_" + derived + ".txt"), recovery_pw,
                             gen_ki_primary));
}

TEST(tamro_sdgen_work, fails_with_the_callees_messages_and_its_own) {
    struct failure {
        const char* what;
        bool with_set;
        std::string input;
        std::vector<std::string> chain;
    };
    // Each case gives the failure, whether a set is created first, the typed input, and the
    // messages expected in order. With empty input the chain has only two messages.
    const std::vector<failure> cases = {
        {"no derived set in the directory",
         false,
         twice(data_pw) + twice(recovery_pw),
         {"write_sd_data_file(): No derived DS found for the specified data encryption password",
          "restore_sd_data_file(): Failed creating self-destruct file from SDR file",
          "tamro_sdgen(): Failed generating Self-Destruct file"}},
        {"wrong recovery password",
         true,
         twice(data_pw) + twice("Wrong#Pass44"),
         {"write_sd_data_file(): The specified self-destruct recovery password is incorrect",
          "restore_sd_data_file(): Failed creating self-destruct file from SDR file",
          "tamro_sdgen(): Failed generating Self-Destruct file"}},
        {"input ends before the data encryption password",
         true,
         "",
         {"restore_sd_data_file(): No Data Encryption password was given (the input ended "
          "before a Data Encryption password line)",
          "tamro_sdgen(): Failed generating Self-Destruct file"}},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own directory, so the first case really has no derived set.
        temp_dir dir;
        fs::create_directories(dir.file("m"));
        fs::create_directories(dir.file("d"));
        if (c.with_set) {
            ki_work_run r(dir, tamro_indir_utility, {"tamro_indir", "m", "d"});
            ASSERT_EQ(r.work(creation_input(master_pw, {{"n", "v"}}, data_pw, recovery_pw)), 1)
                << r.out;
        }
        ki_work_run r(dir, tamro_sdgen_utility, {"tamro_sdgen", "d"});
        EXPECT_EQ(r.work(c.input), 0);
        std::size_t at = 0;
        for (const std::string& message : c.chain) {
            at = r.out.find(message, at);
            ASSERT_NE(at, std::string::npos) << message << "\n" << r.out;
        }
        // After any failure there is no Done line and no SD.txt.
        EXPECT_EQ(r.out.find("Done"), std::string::npos);
        EXPECT_FALSE(fs::exists(dir.file("d/SD.txt")));
    }
}
