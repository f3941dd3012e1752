/*
 * Runs the checksum utility from inside a temporary working directory, the same way the program
 * runs it: start-up with a test banner, the argument table, then the command line with stdout
 * captured. When the command line is accepted, the tests go on to the settings check and then the
 * work. csum_command_line holds one such run and its output. The csum_files fixture adds a
 * 9000-byte noise input file, a properties file name, and hex_of, which computes an expected
 * digest with compute_checksum so that generated lines can be compared against it. property_lines
 * and keys_of read a checksums file back while skipping empty and '#' lines, and the tests cover
 * the table, value parsing, generate and compare outcomes, exit codes, and the refusals that must
 * come before any file is written.
 */
#include "crypt/crypt_checksum.h"
#include "crypt/crypt_csumfile.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_validate.h"
#include "support/digest_data.h"
#include "support/test_util.h"
#include "utilities/utl_csum.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

// The banner callback given to utility_start; it prints the utility's own title, which the Help
// test later finds in the output as "Checksum Utility".
void test_banner(global_context* ctx, u32) {
    print_utility_banner(ctx, tamro_csum_utility.title);
}

// The checksum utility's command line (after argv[0]), handled in the current
// directory.
struct csum_command_line {
    // Holds the started run, that is its context and argument table, which tests inspect after the
    // constructor returns.
    utility_run run;
    // 1 when utility_command_line accepted the command line and 0 when it refused it; tests check
    // it before relying on any argument value.
    u8 rc = 0;
    // Set by utility_command_line when it printed usage, as it does for Help.
    u8 usage_shown = 0;
    // Stdout of the command line step, replaced by the work's output once work() runs.
    std::string out;

    // argv gets the program name first because the utility parses from argv[1] on. The pointers
    // refer into `words`, so `words` must outlive the start-up and command-line calls made here.
    explicit csum_command_line(const std::vector<std::string>& words) {
        std::vector<const char*> argv{"tamro_csum"};
        for (const std::string& w : words) {
            argv.push_back(w.c_str());
        }
        u8 started = 0;
        // Start-up output is captured and dropped, so it does not mix with what the command line
        // step prints into `out`.
        capture_stdout([&] {
            started = utility_start(&run, tamro_csum_utility, test_banner,
                                    static_cast<int>(argv.size()), argv.data());
        });
        // A failed start leaves no run to build a table for, so the constructor stops with rc
        // still 0 and callers see a refused command line.
        if (started == 0) {
            ADD_FAILURE() << "start-up failed";
            return;
        }
        // The table must exist before utility_command_line, which matches each word against it by
        // position or by name.
        build_tamro_csum_table(&run);
        // rc receives the command line step's return value, and usage_shown is written through the
        // pointer.
        out = run_with_stdout([&] { return utility_command_line(&run, &usage_shown); }, &rc);
    }
    // Index with the csum_arg_* constants; they follow the table order checked in
    // table_describes_each_argument_as_the_utility_reads_it.
    const cmdline_arg& arg(u32 index) const { return run.args.args[index]; }

    // What the program does after a good command line, the settings' checks
    // and then the work: its outcome, its output in `out`.
    csum_outcome work() {
        // Stays failed when the settings check refuses, so a bad ExitCodeForMismatch or
        // ShakeLength reports failed without any work being done.
        csum_outcome outcome = csum_outcome::failed;
        out = capture_stdout([&] {
            // The settings check runs first, so the values refused only here (an exit code outside
            // 0 to 255, or ShakeLength 1 with TBH) stop the run before any file is touched.
            if (tamro_csum_check_settings(run) != 0) {
                outcome = tamro_csum_work(run);
            }
        });
        return outcome;
    }
};

// The directory and file a test works on, the directory being the current one.
struct csum_files : testing::Test {
    // A fresh directory for each test.
    temp_dir dir;
    // Declared after `dir`, so by member order the directory exists before it becomes current, and
    // it stops being current before `dir` is destroyed.
    in_directory here{dir.path()};
    std::string input = "input.bin";
    std::string props = "input.properties";
    // 9000 bytes of noise. hex_of always digests this vector, not the file, so a test that flips a
    // bit must also rewrite the file to keep the two in step.
    std::vector<u8> data = noise(9000);

    // Runs before each test body, so every test starts with input.bin holding `data` and with no
    // properties file.
    void SetUp() override { write_file(input, std::string(data.begin(), data.end())); }

    // Runs the command line and, when it was accepted, the work.
    csum_outcome run(const std::vector<std::string>& words, std::string* out = nullptr,
                     int* exit_code = nullptr) {
        // Each call builds a fresh run, so settings from one call never carry into the next.
        csum_command_line cl(words);
        // Every caller here expects the command line itself to be accepted; refusals of values are
        // checked through the returned outcome instead.
        EXPECT_EQ(cl.rc, 1) << cl.out;
        // A refused command line is reported as failed without calling work(), and `out` and
        // `exit_code` are left untouched.
        if (cl.rc == 0) {
            return csum_outcome::failed;
        }
        const csum_outcome outcome = cl.work();
        if (out != nullptr) {
            *out = cl.out;
        }
        // csum_exit_code takes the outcome together with the run's settings; the tests below
        // expect 1 for failed and the configured ExitCodeForMismatch for mismatch.
        if (exit_code != nullptr) {
            *exit_code = csum_exit_code(cl.run, outcome);
        }
        return outcome;
    }

    // Computes the expected digest of `data` directly, asking for `length` output bytes, and
    // renders the `actual` bytes written as upper-case hex, two digits per byte. For fixed digests
    // the length is their size (32 for SHA-256); for TBH and the shakes it is the output length,
    // so hex_of(TBH, 50) yields 100 hex digits.
    std::string hex_of(u32 type, u32 length) {
        auto ctx = make_context();
        // Sized to the largest variable output, so any requested length fits.
        std::vector<u8> out(csum_max_variable_length);
        u32 actual = 0;
        EXPECT_EQ(compute_checksum(ctx.get(), data.data(), static_cast<int>(data.size()), type,
                                   out.data(), static_cast<int>(length), &actual),
                  1);
        static const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (u32 i = 0; i < actual; ++i) {
            // The high nibble comes first, so byte 0x3A becomes "3A".
            hex.push_back(digits[out[i] >> 4]);
            hex.push_back(digits[out[i] & 15]);
        }
        return hex;
    }
};

// The property lines "<key>=<value>" of a checksums file, in file order.
std::vector<std::string> property_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::string text = read_file(path);
    std::size_t start = 0;
    // Splits on '\n', and a last line without a newline ends at the end of the text. Empty lines
    // and lines starting with '#' are dropped, so comment lines are not counted as properties.
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(start, end - start);
        if (!line.empty() && line[0] != '#') {
            lines.push_back(line);
        }
        // Skips the newline. When `end` was set to text.size(), this moves past the end and the
        // loop stops.
        start = end + 1;
    }
    return lines;
}

// Keeps each line up to its first '='. A line without '=' is kept whole, because find returns npos
// and substr then takes the whole line.
std::vector<std::string> keys_of(const std::vector<std::string>& lines) {
    std::vector<std::string> keys;
    for (const std::string& l : lines) {
        keys.push_back(l.substr(0, l.find('=')));
    }
    return keys;
}

} // namespace

// Help alone is accepted and prints usage. The run shows that the checksum utility registers the
// framework and crypt subcontexts but no tamro one, and that it has no configuration module, no
// init or cleanup function, and no property values.
TEST(csum_utility, starts_with_the_framework_and_crypt_subcontexts_and_no_configuration) {
    temp_dir dir;
    in_directory here(dir.path());
    csum_command_line cl({"Help"});
    ASSERT_EQ(cl.rc, 1) << cl.out;
    const utility_run& run = cl.run;
    EXPECT_NE(run.ctx->slots[fwk_slot], nullptr);
    EXPECT_NE(run.ctx->slots[crypt_slot], nullptr);
    EXPECT_EQ(run.ctx->slots[tamro_slot], nullptr);
    EXPECT_EQ(run.args.config_module, "");
    EXPECT_EQ(run.args.init_fn, nullptr);
    EXPECT_EQ(run.args.cleanup_fn, nullptr);
    // The flags word is compared as a whole; the key-indirection utilities are checked for the
    // same value.
    EXPECT_EQ(run.args.processing_flags, 0x4122u);
    EXPECT_TRUE(run.args.property_values.empty());
    EXPECT_EQ(run.help.description1, "This program computes or verifies checksums on an "
                                     "inputfile.\nThe checksums are stored in a properties file.");
    EXPECT_EQ(run.help.description2,
              "The default set of checksums to compute is: the four SHA-2 checksums, \nthe four "
              "SHA-3 checksums, two Table Hash checksums, and two SHA-3\nshakes.  The Table Hash "
              "checksums TBH and TBHX and the SHA-3 shakes\nare computed with the same number of "
              "output bytes.\nMD5 and SHA-1 are also supported.\nSee argument-level help below for "
              "more information.");
    EXPECT_EQ(cl.usage_shown, 1);
    // The banner follows two newlines and carries the title and the version line.
    EXPECT_NE(cl.out.find("\n\nChecksum Utility\n  Version 1.0\n"), std::string::npos);
}

// Each row holds one argument's expected name, type name, flags, default text, validator, setup
// callback and help, in table order.
TEST(csum_utility, table_describes_each_argument_as_the_utility_reads_it) {
    struct row {
        const char* name;
        const char* type_name;
        u32 flags;
        const char* default_text;
        arg_callback_fn validator;
        arg_callback_fn setup;
        const char* help;
    };
    temp_dir dir;
    in_directory here(dir.path());
    // The LogDirectory default is the directory current at start-up, so the path is read after
    // entering the temporary one.
    const std::string cwd = fs::current_path().string();
    const char* none = "No Default Value";
    // Version is enough to get the table built; no work follows.
    csum_command_line cl({"Version"});
    const std::vector<row> rows = {
        {"Action", "", 0x11241101, none, string_list_validator, nullptr, ""},
        {"InputFile", "filename", 0x11241101, none, validate_input_file_A, nullptr,
         "Compute and compare checksums on this file."},
        {"PropertiesFile", "filename", 0x11241101, none, validate_output_file_A, nullptr,
         "This file holds the input file checksums in <name>=<value> format."},
        {"ChecksumAlgorithms", "", 0x22241802,
         "SHA-224,SHA-256,SHA-384,SHA-512,SHA3-224,SHA3-256,SHA3-384,SHA3-512,TBH,TBHX,SHAKE128,"
         "SHAKE256",
         string_list_list_validator, nullptr,
         "All listed checksums are computed in generate mode.\nThis argument is ignored in "
         "compare mode."},
        {"LogDirectory", "directory", 0x21241801, cwd.c_str(), validate_directory_A,
         set_log_directory_A, "Directory where the log file will be written."},
        {"LogFile", "file_name", 0x21241801, "tamro_csum.log", nullptr, set_log_file_fname_A,
         "Log file name without path."},
        {"ShakeLength", "non-negative_integer", 0x21241808, "256", integer_range_validator, nullptr,
         "Length of Table Hash and SHA-3 shake output, in bytes.\nValid values are from zero to "
         "645\nZero translates internally to 256.\nWith TBH computed the least is 2: the Table "
         "Hash needs at least 2 bytes."},
        {"DebugLevel", "integer", 0x21241808, "0", integer_range_validator, nullptr,
         "Debug level.  An integer between 0 and 10."},
        {"ExitCodeForMismatch", "integer", 0x21241808, "1", nullptr, nullptr,
         "Exit code in compare mode if not all checksum values match."},
        {"Verbose", "boolean_string", 0x22241804, "False", standard_boolean_validator, nullptr,
         "Toggles running in verbose mode."},
    };
    const std::vector<cmdline_arg>& table = cl.run.args.args;
    ASSERT_EQ(table.size(), rows.size());
    ASSERT_EQ(table.size(), std::size_t{csum_arg_count});
    EXPECT_EQ(cl.run.args.processing_order.size(), table.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const row& r = rows[i];
        const cmdline_arg& a = table[i];
        SCOPED_TRACE(r.name);
        EXPECT_EQ(a.name, r.name);
        EXPECT_EQ(a.type_name, r.type_name);
        // Every entry carries ARG_NO_VALUE on top of its row's flags.
        EXPECT_EQ(a.flags, r.flags | ARG_NO_VALUE);
        EXPECT_EQ(a.default_text, r.default_text);
        EXPECT_EQ(a.validator, r.validator);
        EXPECT_EQ(a.defaulting, nullptr);
        EXPECT_EQ(a.external_setup, r.setup);
        EXPECT_EQ(a.value_print, nullptr);
        EXPECT_EQ(a.setup_byte, 0);
        EXPECT_EQ(a.help, r.help);
        EXPECT_EQ(a.max_name_length, 64u);
        // The log's settings take no longer a value than their setters keep.
        EXPECT_EQ(a.max_value_length, a.name == "LogDirectory" ? 1024u
                                      : a.name == "LogFile"    ? 256u
                                                               : 1290u);
        EXPECT_EQ(a.group, 0u);
    }
    // Action's list is exactly its two accepted words, with one help text for each word.
    EXPECT_EQ(table[csum_arg_action].list, (std::vector<std::string>{"Generate", "Compare"}));
    EXPECT_EQ(table[csum_arg_action].list_count, 2u);
    EXPECT_EQ(table[csum_arg_action].value_help,
              (std::vector<std::string>{
                  "Compute specified checksums on the input file and\nstore them in the checksums "
                  "properties file.",
                  "Compute checksums listed in the checksums properties file on the \ninput file "
                  "and verify that each checksum matches."}));
    EXPECT_EQ(table[csum_arg_checksum_algorithms].list,
              (std::vector<std::string>{"MD5", "SHA-1", "SHA-224", "SHA-256", "SHA-384", "SHA-512",
                                        "SHA3-224", "SHA3-256", "SHA3-384", "SHA3-512", "TBH",
                                        "TBHX", "SHAKE128", "SHAKE256"}));
    EXPECT_EQ(table[csum_arg_checksum_algorithms].list_count, 14u);
    // ChecksumAlgorithms has its list of names but no help for each value.
    EXPECT_TRUE(table[csum_arg_checksum_algorithms].value_help.empty());
    // For the integer arguments list_count is 2, the length of their {low, high} range.
    // ExitCodeForMismatch has 0, which is why the command line accepts any integer for it.
    EXPECT_EQ(table[csum_arg_shake_length].list_count, 2u);
    EXPECT_EQ(table[csum_arg_shake_length].range, (std::array<s32, 2>{0, 645}));
    EXPECT_EQ(table[csum_arg_debug_level].list_count, 2u);
    EXPECT_EQ(table[csum_arg_debug_level].range, (std::array<s32, 2>{0, 10}));
    EXPECT_EQ(table[csum_arg_exit_code_for_mismatch].list_count, 0u);
}

// The list is upper-cased before it is validated, "all" in any case names all
// fourteen, and an empty or unknown item fails the command line.
TEST(csum_utility, checksum_lists_on_the_command_line) {
    struct list_case {
        const char* value; // nullptr: not given
        const char* stored;
        u32 flags; // 0: the command line is refused
    };
    const char* all14 = "MD5,SHA-1,SHA-224,SHA-256,SHA-384,SHA-512,SHA3-224,SHA3-256,SHA3-384,"
                        "SHA3-512,TBH,TBHX,SHAKE128,SHAKE256";
    // Each case gives the ChecksumAlgorithms value, the text stored after parsing, and the flag
    // word csum_list_to_flags gives for that text. Lower or mixed case is upper-cased before it is
    // stored, and a repeated name such as MD5 is stored as written. "all" expands to the fourteen
    // names only when it stands alone, so "all,MD5" is refused, as are empty items, unknown names
    // and "SHA256" without its dash.
    const std::vector<list_case> cases = {
        {"sha3-256,tbh", "SHA3-256,TBH", 0x1080},
        {"SHA-256,TBH", "SHA-256,TBH", 0x1008},
        {"Md5,sha-1,md5", "MD5,SHA-1,MD5", 0x3},
        {"all", all14, 0x3fff},
        {"ALL", all14, 0x3fff},
        {"aLl", all14, 0x3fff},
        {nullptr,
         "SHA-224,SHA-256,SHA-384,SHA-512,SHA3-224,SHA3-256,SHA3-384,SHA3-512,TBH,TBHX,SHAKE128,"
         "SHAKE256",
         0x3ffc},
        {"SHA-256,,TBH", nullptr, 0},
        {"SHA-256,", nullptr, 0},
        {",SHA-256", nullptr, 0},
        {"", nullptr, 0},
        {"SHA-256,BLAKE2", nullptr, 0},
        {"SHA256", nullptr, 0},
        {"all,MD5", nullptr, 0},
    };
    temp_dir dir;
    in_directory here(dir.path());
    write_file("in.bin", "abc");
    for (const list_case& c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "(default)");
        // InputFile and PropertiesFile are given by position, and in.properties need not exist for
        // the command line to be accepted.
        std::vector<std::string> words = {"Generate", "in.bin", "in.properties"};
        if (c.value != nullptr) {
            words.push_back(std::string("ChecksumAlgorithms=") + c.value);
        }
        csum_command_line cl(words);
        if (c.flags == 0) {
            EXPECT_EQ(cl.rc, 0);
            // An empty value is reported as having no value; every other refused value is reported
            // as having failed validation.
            const char* message = c.value[0] == '\0'
                                      ? "Argument has no value"
                                      : "Argument value on command line failed validation";
            EXPECT_NE(cl.out.find(message), std::string::npos) << cl.out;
            EXPECT_NE(cl.out.find("tamro_csum(): Failed when reading and validating command "
                                  "line arguments"),
                      std::string::npos);
            continue;
        }
        ASSERT_EQ(cl.rc, 1) << cl.out;
        // The flags are derived from the stored, upper-cased text that the work also reads, not
        // from the word as it was typed.
        EXPECT_EQ(cl.arg(csum_arg_checksum_algorithms).value, c.stored);
        u32 flags = 0;
        auto ctx = make_context();
        ASSERT_EQ(csum_list_to_flags(ctx.get(), cl.arg(csum_arg_checksum_algorithms).value.c_str(),
                                     &flags),
                  1);
        EXPECT_EQ(flags, c.flags);
    }
}

TEST(csum_utility, integer_and_action_values_on_the_command_line) {
    struct value_case {
        const char* word;
        u32 index;
        s32 converted; // when accepted
        bool accepted;
    };
    // Each case gives one word, the argument it sets, the value it should convert to, and whether
    // the command line accepts it. ShakeLength and DebugLevel are checked against their ranges at
    // this stage. ExitCodeForMismatch has no range here, and -1 or 256 are refused later by the
    // settings check. Verbose is a boolean set by its bare name or by noVerbose, and an explicit
    // value for it is refused.
    const std::vector<value_case> cases = {
        {"ShakeLength=0", csum_arg_shake_length, 0, true},
        {"ShakeLength=645", csum_arg_shake_length, 645, true},
        {"ShakeLength=646", csum_arg_shake_length, 0, false},
        {"ShakeLength=-1", csum_arg_shake_length, 0, false},
        {"ShakeLength=ten", csum_arg_shake_length, 0, false},
        {"DebugLevel=10", csum_arg_debug_level, 10, true},
        {"DebugLevel=11", csum_arg_debug_level, 0, false},
        {"ExitCodeForMismatch=0", csum_arg_exit_code_for_mismatch, 0, true},
        {"ExitCodeForMismatch=255", csum_arg_exit_code_for_mismatch, 255, true},
        // Taken by the command line; the work refuses them.
        {"ExitCodeForMismatch=-1", csum_arg_exit_code_for_mismatch, -1, true},
        {"ExitCodeForMismatch=256", csum_arg_exit_code_for_mismatch, 256, true},
        {"Verbose", csum_arg_verbose, 1, true},
        {"noVerbose", csum_arg_verbose, 0, true},
        {"Verbose=True", csum_arg_verbose, 0, false},
    };
    temp_dir dir;
    in_directory here(dir.path());
    write_file("in.bin", "abc");
    for (const value_case& c : cases) {
        SCOPED_TRACE(c.word);
        // Compare with a properties file that does not exist still passes the command line; the
        // absence only matters once the work runs.
        csum_command_line cl({"Compare", "in.bin", "in.properties", c.word});
        ASSERT_EQ(cl.rc, c.accepted ? 1 : 0) << cl.out;
        if (c.accepted) {
            EXPECT_EQ(cl.arg(c.index).converted_value, c.converted);
        }
    }
    // Defaults.
    csum_command_line cl({"Compare", "in.bin", "in.properties"});
    ASSERT_EQ(cl.rc, 1) << cl.out;
    // When no word sets them, the defaults appear as converted values: ShakeLength 256, DebugLevel
    // 0, ExitCodeForMismatch 1 and Verbose off.
    EXPECT_EQ(cl.arg(csum_arg_shake_length).converted_value, 256);
    EXPECT_EQ(cl.arg(csum_arg_debug_level).converted_value, 0);
    EXPECT_EQ(cl.arg(csum_arg_exit_code_for_mismatch).converted_value, 1);
    EXPECT_EQ(cl.arg(csum_arg_verbose).converted_value, 0);

    // Action values are case-sensitive.
    for (const char* action : {"generate", "COMPARE", "Verify"}) {
        SCOPED_TRACE(action);
        // Only the exact words Generate and Compare pass; a change of case or another verb is
        // refused.
        csum_command_line refused({action, "in.bin", "in.properties"});
        EXPECT_EQ(refused.rc, 0);
    }
    for (const char* action : {"Generate", "Compare"}) {
        // The named form Action=, InputFile= and PropertiesFile= is accepted just like the
        // positional one.
        csum_command_line accepted(
            {std::string("Action=") + action, "InputFile=in.bin", "PropertiesFile=in.properties"});
        EXPECT_EQ(accepted.rc, 1) << accepted.out;
    }
}

// An unknown name=value word is reported but leaves rc at 1, and the work still writes the
// properties file.
TEST(csum_utility, an_unrecognized_argument_is_reported_and_the_run_goes_on) {
    temp_dir dir;
    in_directory here(dir.path());
    write_file("in.bin", "abc");
    csum_command_line cl({"Generate", "in.bin", "in.properties", "Foo=1"});
    ASSERT_EQ(cl.rc, 1) << cl.out;
    EXPECT_NE(cl.out.find("Argument not recognized"), std::string::npos) << cl.out;
    EXPECT_EQ(cl.work(), csum_outcome::done) << cl.out;
    EXPECT_TRUE(fs::exists("in.properties"));
}

// With the default list, twelve checksums are written in list order, under keys spelled
// differently from the algorithm names (SHA-256 is stored as SHA2_256).
TEST_F(csum_files, generate_then_compare_matches) {
    std::string out;
    ASSERT_EQ(run({"Generate", input, props}), csum_outcome::done);
    const std::vector<std::string> lines = property_lines(props);
    EXPECT_EQ(keys_of(lines),
              (std::vector<std::string>{"SHA2_224", "SHA2_256", "SHA2_384", "SHA2_512", "SHA3_224",
                                        "SHA3_256", "SHA3_384", "SHA3_512", "TBH", "TBHX",
                                        "SHAKE128", "SHAKE256"}));
    EXPECT_EQ(lines[1], "SHA2_256=" + hex_of(hst_sha256, 32));
    EXPECT_EQ(lines[8], "TBH=" + hex_of(TBH, 256));
    ASSERT_EQ(run({"Compare", input, props}, &out), csum_outcome::done);
    // Compare reads back what Generate wrote and reports how many matched out of how many were
    // stored.
    EXPECT_NE(out.find("\n\nAll hashes match (12 of 12 match).\n\n"), std::string::npos) << out;
}

TEST_F(csum_files, generate_uses_the_list_and_the_shake_length) {
    ASSERT_EQ(run({"Generate", input, props, "ChecksumAlgorithms=sha3-256,tbh", "ShakeLength=50"}),
              csum_outcome::done);
    // SHA3-256 stays at 32 bytes whatever ShakeLength is; only TBH takes the 50.
    EXPECT_EQ(property_lines(props),
              (std::vector<std::string>{"SHA3_256=" + hex_of(hst_sha3_256, 32),
                                        "TBH=" + hex_of(TBH, 50)}));
    // Generating again replaces the file: it then holds only SHAKE256, and ShakeLength=0 gives 256
    // bytes of output.
    ASSERT_EQ(run({"Generate", input, props, "ChecksumAlgorithms=SHAKE256", "ShakeLength=0"}),
              csum_outcome::done);
    EXPECT_EQ(property_lines(props),
              (std::vector<std::string>{"SHAKE256=" + hex_of(hst_shake256, 256)}));
}

TEST_F(csum_files, a_mismatch_ends_with_the_configured_code) {
    ASSERT_EQ(run({"Generate", input, props}), csum_outcome::done);
    // Flipping one bit of the input changes every stored digest, which is why each case below
    // reports 0 of 12 matching.
    data[4321] ^= 0x80;
    write_file(input, std::string(data.begin(), data.end()));
    struct code_case {
        std::vector<std::string> extra;
        int exit_code;
    };
    // With no ExitCodeForMismatch the default 1 applies. 0 and 255 are the ends of the allowed
    // range, so a mismatch can even be configured to exit as success.
    const std::vector<code_case> cases = {{{}, 1},
                                          {{"ExitCodeForMismatch=3"}, 3},
                                          {{"ExitCodeForMismatch=0"}, 0},
                                          {{"ExitCodeForMismatch=255"}, 255}};
    for (const code_case& c : cases) {
        std::vector<std::string> words = {"Compare", input, props};
        words.insert(words.end(), c.extra.begin(), c.extra.end());
        // words.back() names the case: the extra word, or the properties file name when there is
        // none.
        SCOPED_TRACE(words.back());
        std::string out;
        int code = -1;
        EXPECT_EQ(run(words, &out, &code), csum_outcome::mismatch);
        EXPECT_EQ(code, c.exit_code);
        EXPECT_NE(out.find("\n\nAt least one hash does not match (0 of 12 match).\n\n"),
                  std::string::npos)
            << out;
    }
}

// An exit code is eight bits on Linux: 256 would read as success, -1 as 255.
TEST_F(csum_files, a_mismatch_code_outside_0_to_255_is_refused_before_any_work) {
    struct code_case {
        const char* word;
        const char* message;
    };
    // The s32 extremes show that the value is printed as converted. Both actions refuse these
    // values, so Generate writes no properties file either.
    const std::vector<code_case> cases = {
        {"ExitCodeForMismatch=256", "tamro_csum(): ExitCodeForMismatch must be from 0 to 255 "
                                    "(value is 256): the calling program would read it as exit "
                                    "code 0"},
        {"ExitCodeForMismatch=-1", "tamro_csum(): ExitCodeForMismatch must be from 0 to 255 "
                                   "(value is -1): the calling program would read it as exit "
                                   "code 255"},
        {"ExitCodeForMismatch=2147483647", "(value is 2147483647)"},
        {"ExitCodeForMismatch=-2147483648", "(value is -2147483648)"},
    };
    for (const char* action : {"Generate", "Compare"}) {
        for (const code_case& c : cases) {
            SCOPED_TRACE(std::string(action) + " " + c.word);
            std::string out;
            int code = -1;
            EXPECT_EQ(run({action, input, props, c.word}, &out, &code), csum_outcome::failed);
            EXPECT_EQ(code, 1);
            EXPECT_NE(out.find(c.message), std::string::npos) << out;
            // The fixture wrote no properties file, and a refusal before the work must not create
            // one.
            EXPECT_FALSE(fs::exists(props));
        }
    }
}

TEST_F(csum_files, malformed_stored_values_fail_with_exit_code_1_not_the_mismatch_code) {
    const std::string sha = hex_of(hst_sha256, 32);
    // Three malformed SHA2_256 values: two hex digits short, two digits too many, and a non-hex
    // first digit. Each one fails the comparison step with exit code 1, not the mismatch code 7,
    // and no match count is printed.
    for (const std::string& value : {sha.substr(2), sha + "00", "G" + sha.substr(1)}) {
        SCOPED_TRACE(value);
        write_file(props, "\nSHA2_256=" + value + "\n");
        std::string out;
        int code = -1;
        EXPECT_EQ(run({"Compare", input, props, "ExitCodeForMismatch=7"}, &out, &code),
                  csum_outcome::failed);
        EXPECT_EQ(code, 1);
        EXPECT_NE(out.find("\ntamro_csum(): Failed verifying file checksums match values in "
                           "checksums properties file\n"),
                  std::string::npos)
            << out;
        // "match (" is part of both summary lines, so its absence shows that no summary was
        // printed.
        EXPECT_EQ(out.find("match ("), std::string::npos) << out;
    }
}

// The length of a stored TBH is taken from its value: 100 hex digits make 50 bytes. DebugLevel=4
// makes the utility report setting the TBH length to 50 before it compares.
TEST_F(csum_files, a_stored_tbh_of_100_hex_digits_verifies_a_50_byte_tbh) {
    write_file(props, "\nTBH=" + hex_of(TBH, 50) + "\n");
    std::string out;
    ASSERT_EQ(run({"Compare", input, props, "DebugLevel=4"}, &out), csum_outcome::done) << out;
    EXPECT_NE(out.find("  Set TBH length to 50\n"), std::string::npos) << out;
    EXPECT_NE(out.find("All hashes match (1 of 1 match)."), std::string::npos);
}

// A checksums file that names a checksum in another letter case, or gives one
// two values, is malformed: exit code 1, whatever the mismatch code, never a
// comparison of the lines the reader would have passed over.
TEST_F(csum_files, keys_in_another_case_or_given_twice_fail_with_exit_code_1) {
    const std::string sha = hex_of(hst_sha256, 32);
    const std::string md5 = hex_of(hst_md5, 16);
    struct row {
        std::string text;
        std::string message;
    };
    // The first row puts a key in the wrong case before a correct line, so the failure cannot come
    // from reading only the correct line. The third row gives MD5 two different values, the first
    // one all zeros.
    const std::vector<row> rows = {
        {"\nsha2_256=00\n\nSHA2_256=" + sha + "\n",
         "Line 2 of the properties file holds the key \"sha2_256\", which is the key \"SHA2_256\" "
         "but for letter case:"},
        {"\nsha2_256=" + sha + "\n",
         "Line 2 of the properties file holds the key \"sha2_256\", which is the key \"SHA2_256\" "
         "but for letter case:"},
        {"MD5=" + std::string(32, '0') + "\nMD5=" + md5 + "\n",
         "Line 2 of the properties file gives the key \"MD5\" a value other than the one an "
         "earlier line gave it:"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        write_file(props, r.text);
        std::string out;
        int code = -1;
        // ExitCodeForMismatch=0 shows that the failure is not treated as a mismatch, since a
        // mismatch would exit 0. Verbose shows that no line for a single digest is printed either.
        EXPECT_EQ(run({"Compare", input, props, "ExitCodeForMismatch=0", "Verbose"}, &out, &code),
                  csum_outcome::failed);
        EXPECT_EQ(code, 1);
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        EXPECT_NE(out.find("\ntamro_csum(): Failed verifying file checksums match values in "
                           "checksums properties file\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("match ("), std::string::npos) << out;
        EXPECT_EQ(out.find("matches exactly"), std::string::npos) << out;
    }
    // The same value twice passes.
    write_file(props, "MD5=" + md5 + "\nMD5=" + md5 + "\n");
    std::string out;
    // The doubled key counts as one checksum, so the summary reads 1 of 1.
    EXPECT_EQ(run({"Compare", input, props}, &out), csum_outcome::done) << out;
    EXPECT_NE(out.find("All hashes match (1 of 1 match)."), std::string::npos) << out;
}

// Verbose adds a line for each checksum, under the algorithm's name rather than its key, and a
// legend for the Prop and File labels.
TEST_F(csum_files, verbose_compare_shows_each_digest) {
    write_file(props, "\nSHA2_256=" + hex_of(hst_sha256, 32) + "\n");
    std::string out;
    ASSERT_EQ(run({"Compare", input, props, "Verbose"}, &out), csum_outcome::done);
    EXPECT_NE(out.find("\n\nSHA-256 matches exactly.\n\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Prop => Properties File; File => Input File\n\n"), std::string::npos);
}

// A missing properties file passes the command line but fails in the work, and the exit code is 1,
// not the configured 9.
TEST_F(csum_files, compare_without_the_properties_file_fails_after_the_command_line) {
    std::string out;
    int code = -1;
    EXPECT_EQ(run({"Compare", input, "absent.properties", "ExitCodeForMismatch=9"}, &out, &code),
              csum_outcome::failed);
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("verify_file_checksums(): failed trying to validate properties file"),
              std::string::npos)
        << out;
}

TEST_F(csum_files, generate_refuses_its_own_input_as_the_properties_file) {
    // A symlink to the input is a third way of naming the same file. The check catches it just as
    // it catches the plain name and the ./ form.
    fs::create_symlink(input, "link.properties");
    for (const char* target : {"input.bin", "./input.bin", "link.properties"}) {
        SCOPED_TRACE(target);
        std::string out;
        int code = -1;
        EXPECT_EQ(run({"Generate", input, target}, &out, &code), csum_outcome::failed);
        EXPECT_EQ(code, 1);
        EXPECT_NE(out.find("compute_file_checksums(): properties file may not be the input file"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("tamro_csum(): Failed generating properties file containing file "
                           "checksums"),
                  std::string::npos);
        // The input must come through unchanged, which shows the properties file was never written
        // over it.
        EXPECT_EQ(read_file(input), std::string(data.begin(), data.end()));
    }
}

TEST_F(csum_files, a_failed_generate_keeps_the_existing_properties_file) {
    // A name that cannot be written into the comment line.
    const std::string odd = "two\nlines.bin";
    write_file(odd, "abc");
    write_file(props, "old contents\n");
    std::string out;
    // Generation fails because of the odd name, and the old properties file must then still hold
    // its old contents.
    EXPECT_EQ(run({"Generate", odd, props}, &out), csum_outcome::failed);
    EXPECT_EQ(read_file(props), "old contents\n");
    std::vector<std::string> names;
    // Listing the directory shows that no other file was left next to the three expected ones.
    for (const auto& e : fs::directory_iterator(".")) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"input.bin", "input.properties", odd}));
}

// The Table Hash gives no 1-byte output: ShakeLength=1 with TBH in the list is
// refused before any work, saying why; without TBH, or from 2 on, it is taken.
TEST_F(csum_files, a_shake_length_too_short_for_the_table_hash_is_refused_before_any_work) {
    struct row {
        std::vector<std::string> extra;
        bool refused;
    };
    // ShakeLength=1 is refused whenever TBH is in the list, including the default list and "all".
    // TBHX and the shakes accept 1, and 0, which stands for 256, passes with TBH.
    const std::vector<row> rows = {
        {{"ShakeLength=1"}, true},
        {{"ShakeLength=1", "ChecksumAlgorithms=SHA-256,TBH"}, true},
        {{"ShakeLength=1", "ChecksumAlgorithms=all"}, true},
        {{"ShakeLength=1", "ChecksumAlgorithms=TBHX,SHAKE128,SHAKE256"}, false},
        {{"ShakeLength=2", "ChecksumAlgorithms=TBH"}, false},
        {{"ShakeLength=0", "ChecksumAlgorithms=TBH"}, false},
    };
    for (const row& r : rows) {
        std::vector<std::string> words = {"Generate", input, props};
        words.insert(words.end(), r.extra.begin(), r.extra.end());
        SCOPED_TRACE(words.back());
        // Each row starts without a properties file, so fs::exists below tells whether that row
        // wrote one.
        fs::remove(props);
        std::string out;
        int code = -1;
        if (!r.refused) {
            EXPECT_EQ(run(words, &out, &code), csum_outcome::done) << out;
            EXPECT_TRUE(fs::exists(props));
            continue;
        }
        EXPECT_EQ(run(words, &out, &code), csum_outcome::failed);
        EXPECT_EQ(code, 1);
        EXPECT_NE(out.find("tamro_csum(): ShakeLength must be at least 2 when TBH is computed "
                           "(value is 1): the Table Hash needs at least 2 bytes of output"),
                  std::string::npos)
            << out;
        // No output naming tbh_initialize appears, which shows the refusal came before the table
        // hash was set up.
        EXPECT_EQ(out.find("tbh_initialize"), std::string::npos) << out;
        EXPECT_FALSE(fs::exists(props));
    }
}
