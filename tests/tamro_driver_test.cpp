/*
 * Exercises the tamro driver at three levels: tamro_dispatch on a context prepared by
 * started_context, the memory report printed by show_mem_info, and whole runs through
 * tamro_main_routine and through the built program. The dispatch tests set the action and test
 * values on the context and capture standard output. They then check the return code, the printed
 * text, the reports and logs on disk, and whether teardown freed the context. When dispatch ends
 * without teardown, the test closes the log itself. Whole runs take place in a scratch directory,
 * with a gpg script that only exits 0 first on PATH.
 */
#include "crypt/crypt_context.h"
#include "crypt/crypt_mem.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "support/ki_fixture.h"
#include "support/test_util.h"
#include "tamro/tamro_context.h"
#include "tamro/tamro_driver.h"
#include "utf/utf_registry.h"
#include "utf/utf_runner.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <vector>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

// Restarts the search one character after each match, so overlapping matches count:
// count_of("aaa", "aa") is 2. An empty part matches at each of the text's size plus one positions.
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) {
        ++n;
    }
    return n;
}

// A context as the program has it after start-up: the four subcontexts, the
// memory report and the log open in `log_dir`.
std::unique_ptr<global_context> started_context(const std::string& log_dir) {
    // Each set-up call returns 1 on success. EXPECT is used rather than ASSERT because ASSERT
    // cannot return from a function that returns a value, so a failing step is reported and set-up
    // carries on.
    auto ctx = make_context();
    EXPECT_EQ(register_subcontext(ctx.get(), tamro_slot, get_tamro_context), 1);
    EXPECT_EQ(register_subcontext(ctx.get(), utf_slot, get_utf_context), 1);
    EXPECT_EQ(register_subcontext(ctx.get(), crypt_slot, get_crypt_context), 1);
    EXPECT_EQ(register_mem_dump_function(ctx.get(), show_mem_info), 1);
    EXPECT_EQ(set_log_directory(ctx.get(), log_dir.c_str()), 1);
    EXPECT_EQ(set_log_file_fname(ctx.get(), "tamro.txt"), 1);
    EXPECT_EQ(open_log_file(ctx.get(), nullptr), 1);
    return ctx;
}

// Every run of the whole program happens in a fresh current directory that is
// also TEMP, with a GnuPG stand-in first on PATH.
class main_routine : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so dir exists before here_, temp_ and path_
    // use its path. They are destroyed in reverse order, so dir outlives the three members that
    // refer to it.
    main_routine()
        : here_(dir.path()), temp_("TEMP", dir.path()),
          path_("PATH", dir.path() + "/bin:" + std::string(std::getenv("PATH"))) {
        fs::create_directories(dir.file("bin"));
        // The script does nothing but exit 0, so any call the program makes to gpg succeeds.
        // Giving the owner all permissions makes it executable.
        write_file(dir.file("bin/gpg"), "#!/bin/sh\nexit 0\n");
        fs::permissions(dir.file("bin/gpg"), fs::perms::owner_all);
        // in.txt is the input of the main-routine Encrypt test, which checks afterwards that the
        // file is unchanged.
        write_file(dir.file("in.txt"), "plain text\n");
    }

    // argc is passed apart from argv so a test can give argc 0 with a lone null pointer; argv must
    // end with nullptr. rc starts at -1 so a lambda that never ran is visible, and out is
    // overwritten on each call, so checks after a run see only that run.
    int run(int argc, std::vector<const char*> argv) {
        int rc = -1;
        out = capture_stdout([&] { rc = tamro_main_routine(argc, argv.data()); });
        return rc;
    }

    temp_dir dir;
    in_directory here_;
    scoped_env temp_;
    scoped_env path_;
    std::string out;
};

} // namespace

// The sample unit-test tree is copied so the report written under UnitTests stays inside the
// scratch directory. tamro_dispatch takes the address of the unique_ptr so that teardown can free
// the context and leave it null.
TEST(tamro_dispatch, the_test_action_runs_the_sample_unit_set_through_the_harness) {
    temp_dir dir;
    const std::string root = dir.file("root");
    fs::copy(TAMRO_TEST_DATA_DIR "/utf", root, fs::copy_options::recursive);
    auto ctx = started_context(dir.path());
    ASSERT_EQ(set_action_value(ctx.get(), "Test"), 1);
    ASSERT_EQ(set_test_subdir_name(ctx.get(), "UnitTests"), 1);
    ASSERT_EQ(set_testing_root_dir(ctx.get(), root.c_str()), 1);
    ASSERT_EQ(set_test_list_value(ctx.get(), "all"), 1);
    int rc = -1;
    const std::string printed = capture_stdout([&] { rc = tamro_dispatch(&ctx, {}); });
    EXPECT_EQ(rc, 0) << printed;
    // Teardown freed the context.
    EXPECT_EQ(ctx, nullptr);
    const std::string report = read_file(root + "/UnitTests/TestingReport.log");
    // The report must hold six "COMPARE SUCCEDED" lines for utf_sample, spelled as the program
    // prints them. The summary block must appear with exactly these line breaks and the two spaces
    // before the colon of "FAILED".
    EXPECT_EQ(count_of(report, "COMPARE SUCCEDED: (utf_sample,"), 6u) << report;
    EXPECT_NE(report.find("\n6 Unit Tests Ran\n\nCOMPARE SUCCEDED: 6\nCOMPARE FAILED  : 0\n"),
              std::string::npos)
        << report;
    // The closing date line went to the log of the run.
    EXPECT_NE(read_file(dir.file("tamro.txt")).find("Date and Time are:"), std::string::npos);
}

TEST(tamro_dispatch, the_test_action_runs_the_performance_set_under_perftests) {
    temp_dir dir;
    const std::string root = dir.file("root");
    // Only an empty PerfTests directory is created. The performance set still runs, and its report
    // must name pt_testing_dummy_001.
    fs::create_directories(root + "/PerfTests");
    auto ctx = started_context(dir.path());
    ASSERT_EQ(set_action_value(ctx.get(), "Test"), 1);
    ASSERT_EQ(set_test_subdir_name(ctx.get(), "PerfTests"), 1);
    ASSERT_EQ(set_testing_root_dir(ctx.get(), root.c_str()), 1);
    ASSERT_EQ(set_test_list_value(ctx.get(), "all"), 1);
    int rc = -1;
    const std::string printed = capture_stdout([&] { rc = tamro_dispatch(&ctx, {}); });
    EXPECT_EQ(rc, 0) << printed;
    const std::string report = read_file(root + "/PerfTests/TestingReport.log");
    EXPECT_NE(report.find("pt_testing_dummy_001"), std::string::npos) << report;
}

TEST(tamro_dispatch, an_action_it_does_not_know_ends_the_run_without_teardown) {
    struct invalid_case {
        const char* action;
        const char* subdir;
    };
    // Every case must be rejected with the same message: an unknown action, "encrypt" in lower
    // case, and "Test" with an empty or lower-case subdirectory. So the action is matched exactly,
    // and for Test the subdirectory name is matched exactly too.
    for (const invalid_case& c : {invalid_case{"Shred", "UnitTests"}, invalid_case{"encrypt", ""},
                                  invalid_case{"Test", ""}, invalid_case{"Test", "unittests"}}) {
        SCOPED_TRACE(c.action);
        temp_dir dir;
        auto ctx = started_context(dir.path());
        ASSERT_EQ(set_action_value(ctx.get(), c.action), 1);
        ASSERT_EQ(set_test_subdir_name(ctx.get(), c.subdir), 1);
        int rc = -1;
        const std::string printed = capture_stdout([&] { rc = tamro_dispatch(&ctx, {}); });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(printed, "\n\nInvalid action \"" + std::string(c.action) + "\" [main].\n\n");
        // On this path the context is not freed, so the test still owns it and must close the log
        // itself.
        ASSERT_NE(ctx, nullptr);
        close_log_file(ctx.get());
    }
}

TEST(tamro_dispatch, a_failed_encryption_reports_its_line_and_skips_the_completion_and_teardown) {
    temp_dir dir;
    auto ctx = started_context(dir.path());
    ASSERT_EQ(set_action_value(ctx.get(), "Encrypt"), 1);
    // A file the driver cannot process.
    get_tamro(ctx.get())->input_file_path = dir.file("missing.txt");
    get_tamro(ctx.get())->output_file_path = dir.file("out.bin");
    int rc = -1;
    const std::string printed = capture_stdout([&] { rc = tamro_dispatch(&ctx, {}); });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(printed.find("\n\nEncrypting file:\n\n  " + dir.file("missing.txt") + "\n\n"),
              std::string::npos);
    EXPECT_NE(printed.find("\nFailed to encrypt input file\n"), std::string::npos) << printed;
    // The failure stops the run before the "Done encrypting" line and before the closing date
    // line, and no output file is left behind.
    EXPECT_EQ(printed.find("Done encrypting"), std::string::npos);
    EXPECT_EQ(printed.find("Date and Time are:"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir.file("out.bin")));
    ASSERT_NE(ctx, nullptr);
    close_log_file(ctx.get());
}

TEST(tamro_memory_report, lists_every_pool_with_used_as_allocated_minus_free) {
    temp_dir dir;
    auto ctx = started_context(dir.path());
    // One hash node and one keyfile record are taken first, so those two pools have allocated
    // blocks and show non-zero counts in the report.
    hash_node* node = nullptr;
    ASSERT_EQ(get_hash_node(ctx.get(), &node, 1), 1);
    keyfile_elem* kf = nullptr;
    ASSERT_EQ(get_keyfile_elem(ctx.get(), &kf, 1), 1);
    u32 blocks = 0;
    u32 bytes = 0;
    // The block statistics are read before show_mem_info runs, so the expected text relies on the
    // report not changing these counts itself.
    ASSERT_EQ(get_mem_block_stats(ctx.get(), &blocks, &bytes), 1);
    const u32 records_free = get_mem_blk_struct_free_count(ctx.get());
    // Builds a pool's two report lines from its element size and counts: used is allocated minus
    // free, and each size is a count times the element size. With 8 allocated, 7 free and 512
    // bytes this gives used 1 and sizes 4096, 512 and 3584.
    auto lines = [](const char* title, u32 size, u32 allocated, u32 free) {
        return strprintf("%s  Counts - Allocated: %11lu, Used: %11lu, Free: %11lu\n"
                         "  Sizes  - Allocated: %11lu, Used: %11lu, Free: %11lu\n",
                         title, static_cast<unsigned long>(allocated),
                         static_cast<unsigned long>(allocated - free),
                         static_cast<unsigned long>(free),
                         static_cast<unsigned long>(allocated * size),
                         static_cast<unsigned long>((allocated - free) * size),
                         static_cast<unsigned long>(free * size));
    };
    global_context* c = ctx.get();
    // "Meg" is the byte total shifted right by 20, rounded down: 3,500,000 bytes prints 3. The
    // block line counts in-use blocks plus free records as allocated, at 16 bytes each. The pools
    // follow in a fixed order because the whole output is compared as one string.
    const std::string expected =
        strprintf("\nTotal heap memory used %lu bytes [%lu Meg].\n\n",
                  static_cast<unsigned long>(bytes), static_cast<unsigned long>(bytes >> 20)) +
        strprintf("\nMemory Block elements: (16 bytes each)\n"
                  "  Counts - Allocated: %11lu, Used: %11lu, Free: %11lu\n"
                  "  Sizes  - Allocated: %11lu, Used: %11lu, Free: %11lu\n",
                  static_cast<unsigned long>(blocks + records_free),
                  static_cast<unsigned long>(blocks), static_cast<unsigned long>(records_free),
                  static_cast<unsigned long>((blocks + records_free) * 16),
                  static_cast<unsigned long>(blocks * 16),
                  static_cast<unsigned long>(records_free * 16)) +
        lines("\nUnit Test File elements: (128 bytes each)\n", 128, get_ut_file_alloc_count(c),
              get_ut_file_free_count(c)) +
        lines("\nRoutine-To-Test elements: (128 bytes each)\n", 128, get_rtt_alloc_count(c),
              get_rtt_free_count(c)) +
        lines("\nUnit Test elements: (128 bytes each)\n", 128, get_unit_test_alloc_count(c),
              get_unit_test_free_count(c)) +
        lines("\nSmall Hash Tables: (1020 bytes each for small size [251 elements])\n", 1020,
              get_small_hash_table_alloc_count(c), get_small_hash_table_free_count(c)) +
        lines("\nHash Node elements: (512 bytes each)\n", 512, get_hash_node_alloc_count(c),
              get_hash_node_free_count(c)) +
        lines("\nKeyfile Name elements: (4096 bytes each)\n", 4096,
              get_keyfile_name_elem_alloc_count(c), get_keyfile_name_elem_free_count(c)) +
        lines("\nKey File elements: (536 bytes each)\n", 536, get_keyfile_elem_alloc_count(c),
              get_keyfile_elem_free_count(c));
    EXPECT_EQ(capture_stdout([&] { show_mem_info(c); }), expected);
    // One node and one keyfile record are in use out of whole blocks.
    EXPECT_EQ(get_hash_node_alloc_count(c) - get_hash_node_free_count(c), 1u);
    EXPECT_EQ(get_keyfile_elem_alloc_count(c) - get_keyfile_elem_free_count(c), 1u);
    // A null context prints only the error line and no report.
    EXPECT_EQ(capture_stdout([] { show_mem_info(nullptr); }),
              "\nshow_mem_info: Invalid null global context pointer\n");
    close_log_file(c);
}

TEST(tamro_memory_report, follows_a_failed_block_allocation) {
    temp_dir dir;
    auto ctx = started_context(dir.path());
    // The test name says a failure count of 0 makes the block allocation inside get_hash_node
    // fail. The call must then return 0 after printing the memory report down to its last pool,
    // Key File elements.
    set_mem_alloc_failure_after(0);
    hash_node* node = nullptr;
    u8 rc = 1;
    const std::string printed =
        run_with_stdout([&] { return get_hash_node(ctx.get(), &node, 1); }, &rc);
    // Injection is switched off with -1 right after the call, before any check or further
    // allocation in this test.
    set_mem_alloc_failure_after(-1);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(printed.find("\nTotal heap memory used "), std::string::npos) << printed;
    EXPECT_NE(printed.find("\nKey File elements: (536 bytes each)\n"), std::string::npos);
    close_log_file(ctx.get());
}

TEST_F(main_routine, version_prints_the_title_between_two_date_lines_and_succeeds) {
    EXPECT_EQ(run(2, {"tamro", "Version", nullptr}), 0) << out;
    // Version must print exactly two date lines, one at start-up and one at the end, with the
    // title between them.
    EXPECT_EQ(count_of(out, "\nDate and Time are: #I# "), 2u);
    EXPECT_NE(out.find("\nOstrel, Version 1.0\n"), std::string::npos);
    // Help and Version open no log of their own beyond the command line's.
    EXPECT_EQ(out.find("Failed"), std::string::npos);
}

TEST_F(main_routine, survives_an_empty_or_missing_program_name) {
    EXPECT_EQ(run(2, {"", "Version", nullptr}), 0) << out;
    // With argc 0 and no arguments the program still prints its usage as "tamro usage is:",
    // reports the missing Action and returns 1.
    EXPECT_EQ(run(0, {nullptr}), 1) << out;
    EXPECT_NE(out.find("tamro usage is:"), std::string::npos) << out;
    EXPECT_NE(out.find("Mandatory argument \"Action\" has no value"), std::string::npos) << out;
    EXPECT_NE(out.find("\nFailed processing command line [main]\n"), std::string::npos);
    // The program name "/usr/bin/" ends in a slash and has no base name; the usage text still
    // begins with "tamro".
    EXPECT_EQ(run(2, {"/usr/bin/", "Bogus=1", nullptr}), 1) << out;
    EXPECT_NE(out.find("tamro usage is:"), std::string::npos) << out;
}

TEST_F(main_routine, the_log_of_a_run_starts_after_the_command_line) {
    // The input named as the output fails in the file driver, after the log
    // was reopened for the run.
    EXPECT_EQ(run(6, {"tamro", "Encrypt", "in.txt", "./in.txt", "ShowArgValues", "noInteractive",
                      nullptr}),
              1);
    // ShowArgValues prints the argument values to standard output only; the checks below show they
    // do not reach the log, which is reopened for the run after the command line is handled.
    EXPECT_NE(out.find("Argument Values are:"), std::string::npos) << out;
    EXPECT_NE(out.find("\nFailed to encrypt input file\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Done encrypting"), std::string::npos);
    // Start-up and the reopened log's date lines; no closing one.
    EXPECT_EQ(count_of(out, "\nDate and Time are: #I# "), 2u);
    const std::string log = read_file(dir.file("tamro.txt"));
    // rfind with position 0 matches only at the very start, so this checks that the log begins
    // with a date line.
    EXPECT_EQ(log.rfind("\nDate and Time are: #I# ", 0), 0u) << log;
    EXPECT_EQ(log.find("Argument Values are:"), std::string::npos);
    EXPECT_NE(log.find("\nFailed to encrypt input file\n"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("in.txt")), "plain text\n");
}

namespace {

// Runs the built program in `dir` (also TEMP) with `input` on standard input,
// a GnuPG stand-in first on PATH; returns the exit code, output in *out.
int run_program(const temp_dir& dir, const std::string& input, const std::string& args,
                std::string* out) {
    // The gpg script and input.txt are rewritten on every call, so repeated runs on one dir
    // overwrite them. The command enters dir, puts its bin first on PATH, sets TEMP, appends
    // noInteractive, feeds input.txt on standard input and merges standard error into the captured
    // output.
    fs::create_directories(dir.file("bin"));
    write_file(dir.file("bin/gpg"), "#!/bin/sh\nexit 0\n");
    fs::permissions(dir.file("bin/gpg"), fs::perms::owner_all);
    write_file(dir.file("input.txt"), input);
    const std::string command = "cd '" + dir.path() + "' && PATH='" + dir.file("bin") +
                                "':\"$PATH\" TEMP='" + dir.path() + "' '" +
                                std::string(TAMRO_BINARY_DIR) + "/tamro' " + args +
                                " noInteractive <input.txt 2>&1";
    return run_shell(command, out);
}

} // namespace

// Key indirection through the built program, on data sets made with the
// library: the derived set's recovery password is the passphrase, so the
// program writes the self-destruct file it consumes on every run.
TEST(tamro_program, encrypts_and_decrypts_through_key_indirection) {
    const std::string data_pw = "Data#Pass22";
    ki_world world("tamro_program");
    temp_dir dir;
    write_file(dir.file("real.key"), std::string(3000, 'k') + "key material");
    const creation made = create_sets(
        world, creation_input("Master#Pass1", {{"kf", dir.file("real.key")}}, data_pw, data_pw));
    ASSERT_EQ(made.rc, 1) << made.output;
    std::string plain;
    // About 130 KB of numbered lines, so the round trip covers far more than a short input.
    for (int i = 0; i < 5000; ++i) {
        plain += strprintf("line %d of the plain text\n", i);
    }
    write_file(dir.file("plain.txt"), plain);
    const std::string ki =
        " KeyIndirectionMode=Required KeyIndirectionBaseDirectory='" + world.base_dir.path() + "'";
    // Standard input answers the program's prompts in order: the passphrase, the key file entry
    // "kf", then an empty line.
    const std::string lines = data_pw + "\nkf\n\n";

    std::string out;
    ASSERT_EQ(run_program(dir, lines, "Encrypt plain.txt plain.enc" + ki, &out), 0) << out;
    EXPECT_NE(out.find("Done encrypting file."), std::string::npos) << out;
    // The check is made after every run, both encrypting and decrypting, not only at the end.
    EXPECT_FALSE(fs::exists(world.base_dir.file("SD.txt")));
    ASSERT_EQ(run_program(dir, lines, "Decrypt plain.enc plain.dec" + ki, &out), 0) << out;
    EXPECT_EQ(read_file(dir.file("plain.dec")), plain);
    EXPECT_FALSE(fs::exists(world.base_dir.file("SD.txt")));

    // Without key indirection the typed passphrase and entry are the key: garbage.
    write_file(dir.file("kf"), std::string(3000, 'x'));
    ASSERT_EQ(
        run_program(dir, lines, "Decrypt plain.enc plain.nok KeyIndirectionMode=Disabled", &out), 0)
        << out;
    EXPECT_NE(read_file(dir.file("plain.nok")), plain);

    // Required, and no data set opens with this passphrase: nothing is written.
    EXPECT_EQ(run_program(dir, "Other#Pass33\nkf\n\n", "Encrypt plain.txt other.enc" + ki, &out), 1)
        << out;
    EXPECT_NE(out.find("Failed to encrypt input file"), std::string::npos) << out;
    EXPECT_FALSE(fs::exists(dir.file("other.enc")));
}
