/*
 * Exercises the unit-test runner end to end against a copy of the sample testing tree. Each
 * fixture opens a default log, copies the tree from the test data into a temporary root, registers
 * the sample unit tests, and then drives run_tests through run(), which captures stdout. Expected
 * report text is rebuilt from helpers that follow the runner's layout: a head echoing the
 * requested list, one outcome line per test, and a summary of counts. Trees built with make_tree,
 * each with its own hash index, let a test supply routines that fail, are missing or damage the
 * environment.
 */
#include "fwk/fwk_args.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "support/pointer_text.h"
#include "support/test_util.h"
#include "utf/utf_registry.h"
#include "utf/utf_runner.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <vector>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

// The six (routine, test) pairs registered for utf_sample, in the order the runner reports them.
// all_sample_lines and the per-test loops rely on this order.
const std::vector<std::pair<std::string, std::string>> sample_tests = {
    {"testing_dummy", "t_testing_dummy_001"},   {"testing_dummy", "t_testing_dummy_002"},
    {"testing_dummy", "t_testing_dummy_003"},   {"testing_dummy", "t_testing_dummy_004"},
    {"testing_dummy2", "t_testing_dummy2_001"}, {"testing_dummy2", "t_testing_dummy2_002"},
};

// Builds one report line as "OUTCOME: (file,routine,test)". Callers pad outcomes to a common
// width, e.g. "COMPARE FAILED  " with two trailing spaces, because reports are compared as exact
// text.
std::string outcome_line(const char* outcome, const std::string& routine, const std::string& test,
                         const std::string& file = "utf_sample") {
    return std::string(outcome) + ": (" + file + "," + routine + "," + test + ")\n";
}

// The total is the sum of all five counts, so summary(5, 1, 0, 0, 0) prints "6 Unit Tests Ran".
// The text is compared byte for byte with the report, so its spelling and spacing must stay as
// they are.
std::string summary(int ok, int failed, int prog, int missing, int routine) {
    return strprintf("\n%d Unit Tests Ran\n\nCOMPARE SUCCEDED: %d\nCOMPARE FAILED  : %d\nCOMP PROG "
                     "FAILED: %d\nCONTROL MISSING : %d\nROUTINE FAILED  : %d\n",
                     ok + failed + prog + missing + routine, ok, failed, prog, missing, routine);
}

// The list is echoed as given, so an empty list leaves an empty line between the two headings.
std::string report_head(const std::string& list) {
    return "\nWill run the following unit tests:\n\n" + list + "\n\nRunning Unit Tests:\n\n";
}

// With the default outcome this is the report body of an "all" run in which every sample test
// passes.
std::string all_sample_lines(const char* outcome = "COMPARE SUCCEDED") {
    std::string s;
    for (const auto& [routine, test] : sample_tests) {
        s += outcome_line(outcome, routine, test);
    }
    return s;
}

// lstat reads the mode of a link itself rather than of its target. Masking with 0777 keeps only
// the permission bits, which callers compare with 0600.
u32 mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// Rewrites a file with "\r\n" line ends.
void to_crlf(const std::string& path) {
    // Every '\n' gains a '\r' in front, so a file that already ends its lines with "\r\n" would
    // end up with two carriage returns.
    std::string text = read_file(path);
    std::string out;
    for (char ch : text) {
        if (ch == '\n') {
            out += '\r';
        }
        out += ch;
    }
    write_file(path, out);
}

// Only the first occurrence is replaced. If the text is absent, the ASSERT fails the test and
// returns from this helper before the file is written.
void replace_once(const std::string& path, const std::string& from, const std::string& to) {
    std::string text = read_file(path);
    const std::size_t p = text.find(from);
    ASSERT_NE(p, std::string::npos) << from;
    text.replace(p, from.size(), to);
    write_file(path, text);
}

// A one-file tree built from the pools: each test is a name and a function.
unit_test_file* make_tree(global_context* ctx, const char* file_name, const char* routine_name,
                          const std::vector<std::pair<const char*, unit_test_fn>>& tests) {
    // Each pool call asks for one object and is expected to hand back a count of 1. The file,
    // routine and tests are linked both ways through first_routine/owner and first_test/owner.
    unit_test_file* f = nullptr;
    routine_to_test* r = nullptr;
    EXPECT_EQ(get_unit_test_file(ctx, &f, 1), 1);
    EXPECT_EQ(get_routine_to_test(ctx, &r, 1), 1);
    std::snprintf(f->name, sizeof f->name, "%s", file_name);
    std::snprintf(r->name, sizeof r->name, "%s", routine_name);
    f->first_routine = r;
    r->owner = f;
    unit_test* prev = nullptr;
    for (const auto& [name, fn] : tests) {
        unit_test* t = nullptr;
        EXPECT_EQ(get_unit_test(ctx, &t, 1), 1);
        std::snprintf(t->name, sizeof t->name, "%s", name);
        t->test_fn = fn;
        t->owner = r;
        (prev == nullptr ? r->first_test : prev->next) = t;
        prev = t;
    }
    return f;
}

// Returning 0 from a test function is what the runner counts as ROUTINE FAILED.
u8 always_fails(global_context*) {
    return 0;
}

// Prints the directory the harness gives this test: it holds the testing
// root, which the control-generation root stands for in a control log.
u8 prints_its_dir(global_context* ctx) {
    // The harness forms root/UnitTests/utf_runner/prints_its_dir. Printing that path into the log
    // ties the log to the root in use, which the control-root substitution test relies on.
    const char* dir = nullptr;
    if (set_this_test_dir(ctx, &dir, "utf", "runner", "prints_its_dir") == 0) {
        return 0;
    }
    fwk_printf(ctx, "This test's directory is %s\n", dir);
    return 1;
}

// The default log's directory, which removes_the_default_log_directory takes away.
std::string default_log_dir;

// Removing the default log directory means testing_cleanup cannot reopen the main log after this
// test, which makes the run fail after the test itself has returned.
u8 removes_the_default_log_directory(global_context*) {
    fs::remove_all(default_log_dir);
    return 1;
}

class runner_fixture : public ::testing::Test {
protected:
    // The steps are ordered. The utf subcontext is registered before any utf setter is called. The
    // default log is opened so the runner has a log to switch away from and restore. The data tree
    // is copied before set_testing_root_dir, which refuses a directory that does not exist.
    void SetUp() override {
        ctx = make_context();
        ASSERT_EQ(register_subcontext(ctx.get(), utf_slot, get_utf_context), 1);
        fs::create_directory(log_dir);
        // The main program's default log, which every test's cleanup restores.
        ASSERT_EQ(set_log_directory(ctx.get(), log_dir.c_str()), 1);
        ASSERT_EQ(set_log_file_fname(ctx.get(), "tamro.txt"), 1);
        ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
        fs::copy(TAMRO_TEST_DATA_DIR "/utf", root, fs::copy_options::recursive);
        ASSERT_EQ(set_testing_root_dir(ctx.get(), root.c_str()), 1);
        ASSERT_EQ(set_test_subdir_name(ctx.get(), "UnitTests"), 1);
        ASSERT_EQ(register_all_unit_tests(ctx.get()), 1);
    }

    // Closes the default log that SetUp opened, even when a run left it switched.
    void TearDown() override { close_log_file(ctx.get()); }

    // Sets the list, then runs run_tests with the given tree and index, or with the registered
    // ones when they are null. It returns run_tests's result, and out, when given, receives
    // everything printed to stdout.
    u8 run(const std::string& list, std::string* out = nullptr, unit_test_file* first = nullptr,
           hash_table* index = nullptr) {
        EXPECT_EQ(set_test_list_value(ctx.get(), list.c_str()), 1);
        u8 result = 0;
        std::string printed = run_with_stdout(
            [&] {
                return run_tests(ctx.get(), index != nullptr ? index : get_ut_hash(ctx.get()),
                                 first != nullptr ? first : get_ut_list(ctx.get()));
            },
            &result);
        if (out != nullptr) {
            *out = printed;
        }
        return result;
    }

    // Every report and test log lives under root/UnitTests, the subdirectory name set in SetUp.
    std::string base() const { return root + "/UnitTests"; }
    std::string report_path() const { return base() + "/TestingReport.log"; }
    std::string report() const { return read_file(report_path()); }
    std::string tests_dir(const std::string& routine,
                          const std::string& file = "utf_sample") const {
        return base() + "/" + file + "/" + routine + "/tests";
    }
    std::string control(const std::string& routine, const std::string& test) const {
        return tests_dir(routine) + "/control/" + test + ".log";
    }
    std::string actual(const std::string& routine, const std::string& test) const {
        return tests_dir(routine) + "/actual/" + test + ".log";
    }
    std::string diffs(const std::string& routine, const std::string& test) const {
        // The difference file sits beside the actual log, named with a "_diff" suffix.
        return tests_dir(routine) + "/actual/" + test + "_diff.log";
    }

    // Members are built in declaration order, so dir must stay above log_dir and root, whose
    // initialisers call dir.file().
    std::unique_ptr<global_context> ctx;
    temp_dir dir;
    std::string log_dir = dir.file("log");
    std::string root = dir.file("root");
};

} // namespace

TEST_F(runner_fixture, all_sample_tests_match_their_reviewed_control_logs) {
    // Written before the run so the test can show that the runner appends to the default log
    // rather than replacing it.
    write_log_file(ctx.get(), "before the run\n");
    std::string out;
    ASSERT_EQ(run("all", &out), 1) << out;
    EXPECT_EQ(report(), report_head("all") + all_sample_lines() + summary(6, 0, 0, 0, 0));
    EXPECT_EQ(out, "\nEntering run_tests()\n" + summary(6, 0, 0, 0, 0) +
                       "\nSee TestingReport.log for more information.\n\nExiting  run_tests()\n");
    // The default log was appended to, never overwritten, around the tests.
    const std::string log = read_file(log_dir + "/tamro.txt");
    // rfind with position 0 succeeds only at the start, so this is a starts-with check.
    EXPECT_EQ(log.rfind("before the run\n\nEntering run_tests()\n", 0), 0u) << log;
    EXPECT_TRUE(log.ends_with("\nExiting  run_tests()\n"));
    EXPECT_EQ(mode_of(report_path()), 0600u);
    for (const auto& [routine, test] : sample_tests) {
        EXPECT_FALSE(fs::exists(diffs(routine, test))) << test;
        EXPECT_EQ(mode_of(actual(routine, test)), 0600u);
        const std::string a = read_file(actual(routine, test));
        // Each actual log opens with its Entering line and a date line and closes with its Exiting
        // line.
        EXPECT_EQ(a.rfind("\nEntering " + test + "\n\nDate and Time are: #I# ", 0), 0u) << a;
        EXPECT_TRUE(a.ends_with("\nExiting  " + test + "\n")) << a;
    }
    // The test mode is over: console output is back and no test is running.
    const fwk_context* fwk = get_fwk(ctx.get());
    // After a run, console output is back on and both test flags are cleared.
    EXPECT_EQ(fwk->write_console, 1);
    EXPECT_EQ(fwk->running_unit_perf_tests, 0);
    EXPECT_EQ(fwk->debug_context_enabled, 0);
}

TEST_F(runner_fixture, a_changed_control_line_fails_with_the_difference_file) {
    const std::string ctl = control("testing_dummy", "t_testing_dummy_002");
    replace_once(ctl, "Called from t_testing_dummy_002", "Called from somewhere else");
    ASSERT_EQ(run("all"), 1);
    std::string lines = all_sample_lines();
    const std::string ok = outcome_line("COMPARE SUCCEDED", "testing_dummy", "t_testing_dummy_002");
    // Swaps only this test's line in place, so the other five outcomes keep their positions.
    lines.replace(lines.find(ok), ok.size(),
                  outcome_line("COMPARE FAILED  ", "testing_dummy", "t_testing_dummy_002"));
    EXPECT_EQ(report(), report_head("all") + lines + summary(5, 1, 0, 0, 0));

    const std::string d = diffs("testing_dummy", "t_testing_dummy_002");
    // Pointer values in the difference text are replaced by "P" so the expected text does not
    // depend on addresses.
    const std::string text = replace_pointers(read_file(d), "P", "P");
    const std::string a_line = "  Other Info: \"Called from t_testing_dummy_002\"";
    const std::string c_line = "  Other Info: \"Called from somewhere else\"";
    // F1 is the actual log and F2 the control log. Each differing line is shown under its file
    // path as both "Original" and "Changed".
    EXPECT_EQ(text, "Difference found at F1 line 8 (F2 line 8)  [f1p=P, f2p=P, EOF=0]\n\n"
                    "Line 8 from file\n  " +
                        actual("testing_dummy", "t_testing_dummy_002") +
                        "\nis:\n\n"
                        "Original: \"" +
                        a_line + "\"\nChanged : \"" + a_line + "\"\n\n\nLine 8 from file\n  " +
                        ctl +
                        "\nis:\n\n"
                        "Original: \"" +
                        c_line + "\"\nChanged : \"" + c_line + "\"\n\n");
    EXPECT_EQ(mode_of(d), 0600u);

    // Once the control log is right again the test matches and the old
    // difference file goes.
    replace_once(ctl, "Called from somewhere else", "Called from t_testing_dummy_002");
    // A later passing run of the same test deletes the stale difference file.
    ASSERT_EQ(run("t_testing_dummy_002"), 1);
    EXPECT_TRUE(report().ends_with(summary(1, 0, 0, 0, 0)));
    EXPECT_FALSE(fs::exists(d));
}

TEST_F(runner_fixture, control_logs_with_crlf_line_ends_still_match) {
    for (const auto& [routine, test] : sample_tests) {
        // Every control log is converted, so all six comparisons must ignore the '\r' to pass.
        to_crlf(control(routine, test));
    }
    ASSERT_EQ(run("all"), 1);
    EXPECT_EQ(report(), report_head("all") + all_sample_lines() + summary(6, 0, 0, 0, 0));
}

TEST_F(runner_fixture, names_select_a_file_a_routine_or_a_single_test) {
    // Entry 0 names a file (six tests), entry 1 a routine (two), entry 2 a single test.
    // "no_such_test", the empty name between the commas and uppercase "ALL" find no data. The
    // repeated test runs again, giving 6 + 2 + 1 + 1 = 10.
    const std::string list =
        "utf_sample,testing_dummy2,t_testing_dummy_003,no_such_test,,ALL,t_testing_dummy_003";
    ASSERT_EQ(run(list), 1);
    auto entry = [](int i, const std::string& name) {
        return strprintf("\nRunning unit tests for entry [%d]: \"%s\"\n", i, name.c_str());
    };
    auto no_data = [](int i, const std::string& name) {
        return strprintf("No data in unit test hash for list entry [%d]: \"%s\"\n", i,
                         name.c_str());
    };
    const std::string t3 = outcome_line("COMPARE SUCCEDED", "testing_dummy", "t_testing_dummy_003");
    const std::string expected =
        report_head(list) + entry(0, "utf_sample") +
        "Unit test hash entry \"utf_sample\" is a source file.\n" + all_sample_lines() +
        entry(1, "testing_dummy2") +
        "Unit test hash entry \"testing_dummy2\" is a base routine.\n" +
        outcome_line("COMPARE SUCCEDED", "testing_dummy2", "t_testing_dummy2_001") +
        outcome_line("COMPARE SUCCEDED", "testing_dummy2", "t_testing_dummy2_002") +
        entry(2, "t_testing_dummy_003") +
        "Unit test hash entry \"t_testing_dummy_003\" is a unit test.\n" + t3 +
        entry(3, "no_such_test") + no_data(3, "no_such_test") + entry(4, "") + no_data(4, "") +
        entry(5, "ALL") + no_data(5, "ALL") + entry(6, "t_testing_dummy_003") +
        "Unit test hash entry \"t_testing_dummy_003\" is a unit test.\n" + t3 +
        summary(10, 0, 0, 0, 0);
    EXPECT_EQ(report(), expected);
}

TEST_F(runner_fixture, an_empty_list_is_one_empty_name) {
    // An empty list is still parsed as a single empty entry, which matches nothing and runs no
    // tests.
    ASSERT_EQ(run(""), 1);
    EXPECT_EQ(report(), report_head("") + "\nRunning unit tests for entry [0]: \"\"\n" +
                            "No data in unit test hash for list entry [0]: \"\"\n" +
                            summary(0, 0, 0, 0, 0));
}

TEST_F(runner_fixture, a_missing_control_log_is_reported_and_never_created) {
    const std::string ctl = control("testing_dummy", "t_testing_dummy_001");
    fs::remove(ctl);
    // Rebaselining is on, yet a missing control log is still reported as missing and is not
    // created, while the actual log is written.
    ASSERT_EQ(set_rebaseline_flag(ctx.get(), 1), 1);
    ASSERT_EQ(run("t_testing_dummy_001"), 1);
    EXPECT_NE(
        report().find(outcome_line("CONTROL MISSING ", "testing_dummy", "t_testing_dummy_001")),
        std::string::npos);
    EXPECT_TRUE(report().ends_with(summary(0, 0, 0, 1, 0)));
    EXPECT_FALSE(fs::exists(ctl));
    EXPECT_TRUE(fs::exists(actual("testing_dummy", "t_testing_dummy_001")));
}

TEST_F(runner_fixture, rebaseline_replaces_a_control_log_only_after_a_match) {
    ASSERT_EQ(set_rebaseline_flag(ctx.get(), 1), 1);
    const std::string matching = control("testing_dummy", "t_testing_dummy_002");
    const std::string differing = control("testing_dummy", "t_testing_dummy_003");
    // Only the 003 control log differs, so only it should survive rebaselining unchanged.
    replace_once(differing, "Called from", "Calling from");
    const std::string differing_before = read_file(differing);
    ASSERT_EQ(run("t_testing_dummy_002,t_testing_dummy_003"), 1);
    EXPECT_TRUE(report().ends_with(summary(1, 1, 0, 0, 0)));
    // The matching control log now holds this run's log, marked values and all.
    EXPECT_NE(read_file(matching),
              read_file(TAMRO_TEST_DATA_DIR "/utf/UnitTests/utf_sample/testing_dummy/tests/control/"
                                            "t_testing_dummy_002.log"));
    // After a match with rebaselining on, the control log becomes an exact copy of this run's
    // actual log.
    EXPECT_EQ(read_file(matching), read_file(actual("testing_dummy", "t_testing_dummy_002")));
    EXPECT_EQ(read_file(differing), differing_before);
    // The control directory holds no leftover copy.
    for (const auto& e : fs::directory_iterator(fs::path(matching).parent_path())) {
        // Any entry without a ".log" extension would be a temporary file left behind by the
        // replacement.
        EXPECT_EQ(e.path().extension(), ".log") << e.path();
    }
}

TEST_F(runner_fixture, more_than_215_names_fail_before_the_report_is_opened) {
    std::string names = "t_testing_dummy_001";
    // One real name plus 214 "x" gives 215 entries, indexed 0 to 214, which is the largest list
    // accepted.
    for (int i = 1; i < 215; ++i) {
        names += ",x";
    }
    ASSERT_EQ(run(names), 1);
    EXPECT_NE(report().find("No data in unit test hash for list entry [214]: \"x\"\n"),
              std::string::npos);
    // The report is deleted first, so its absence after the next run shows the 216-entry run never
    // opened it.
    fs::remove(report_path());
    std::string out;
    // A 216th entry makes parsing fail, so the run returns 0 with debug context still off.
    EXPECT_EQ(run(names + ",x", &out), 0);
    EXPECT_NE(out.find("Failed trying to parse list of unit tests to run"), std::string::npos);
    EXPECT_FALSE(fs::exists(report_path()));
    EXPECT_EQ(get_fwk(ctx.get())->debug_context_enabled, 0);
}

TEST_F(runner_fixture, a_root_with_or_without_a_trailing_slash_gives_the_same_tree) {
    // A trailing slash on the root must not produce "//" in any formed path.
    ASSERT_EQ(set_testing_root_dir(ctx.get(), (root + "/").c_str()), 1);
    ASSERT_EQ(run("all"), 1);
    EXPECT_EQ(report(), report_head("all") + all_sample_lines() + summary(6, 0, 0, 0, 0));
    const std::string first_actual = read_file(actual("testing_dummy", "t_testing_dummy_004"));
    EXPECT_EQ(first_actual.find("//"), std::string::npos);
    ASSERT_EQ(set_testing_root_dir(ctx.get(), root.c_str()), 1);
    ASSERT_EQ(run("all"), 1);
    EXPECT_EQ(report(), report_head("all") + all_sample_lines() + summary(6, 0, 0, 0, 0));
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        files.push_back(e.path().string());
    }
    // UnitTests, the report, utf_sample, four directories per routine, the logs.
    EXPECT_EQ(files.size(), 1u + 1u + 1u + 2u * 4u + 6u + 6u);
}

TEST_F(runner_fixture, failing_routines_root_substitution_and_comparison_failures_are_classified) {
    // "no_function" has a null test_fn and is counted as ROUTINE FAILED, just like "fails".
    unit_test_file* tree = make_tree(
        ctx.get(), "custom", "r",
        {{"fails", always_fails}, {"no_function", nullptr}, {"prints_its_dir", prints_its_dir}});
    hash_table* index = nullptr;
    // A separate index is built from the custom tree, so name lookups see only its three tests.
    ASSERT_EQ(get_small_hash_table(ctx.get(), &index, 1, HASH_KEY_STRING), 1);
    ASSERT_EQ(add_tests_to_hash(ctx.get(), index, tree), 1);

    // prints_its_dir has no control log yet, so it reports CONTROL MISSING while still writing its
    // actual log.
    ASSERT_EQ(run("all", nullptr, tree, index), 1);
    EXPECT_EQ(report(), report_head("all") +
                            outcome_line("ROUTINE FAILED  ", "r", "fails", "custom") +
                            outcome_line("ROUTINE FAILED  ", "r", "no_function", "custom") +
                            outcome_line("CONTROL MISSING ", "r", "prints_its_dir", "custom") +
                            summary(0, 0, 0, 1, 2));
    const std::string a = base() + "/custom/r/tests/actual/prints_its_dir.log";
    // Module "utf" and component "runner" are joined with an underscore into a single directory
    // name.
    EXPECT_NE(
        read_file(a).find("This test's directory is " + base() + "/utf_runner/prints_its_dir\n"),
        std::string::npos);

    // The reviewed control log was made under the first root; the run now
    // happens under another one.
    const std::string c = base() + "/custom/r/tests/control/prints_its_dir.log";
    // The actual log becomes the reviewed control log, so it holds paths under the first root.
    fs::copy_file(a, c);
    temp_dir other;
    const std::string root2 = other.path() + "/moved";
    // The whole tree is copied to a new root, so the directory printed by prints_its_dir changes.
    fs::copy(root, root2, fs::copy_options::recursive);
    ASSERT_EQ(set_testing_root_dir(ctx.get(), root2.c_str()), 1);
    const std::string report2 = root2 + "/UnitTests/TestingReport.log";
    struct variant {
        std::string control_root;
        const char* outcome;
    };
    // Naming the old root as the control-generation root, with or without a trailing slash, lets
    // the logs match. An empty root makes the comparison fail, and "/" gives COMP PROG FAILED.
    for (const variant& v :
         {variant{root, "COMPARE SUCCEDED"}, variant{root + "/", "COMPARE SUCCEDED"},
          variant{"", "COMPARE FAILED  "}, variant{"/", "COMP PROG FAILED"}}) {
        SCOPED_TRACE(v.control_root);
        ASSERT_EQ(set_crtl_gen_root_dir(ctx.get(), v.control_root.c_str()), 1);
        ASSERT_EQ(run("prints_its_dir", nullptr, tree, index), 1);
        EXPECT_NE(read_file(report2).find(outcome_line(v.outcome, "r", "prints_its_dir", "custom")),
                  std::string::npos)
            << read_file(report2);
    }
    // Releases the index built from the small hash-table pool.
    EXPECT_EQ(free_small_hash_table(ctx.get(), index, index, 1), 1);
}

TEST_F(runner_fixture, a_formed_path_over_1024_characters_stops_the_run) {
    // A root whose report path fits but whose test logs would not.
    std::string deep = dir.file("deep");
    fs::create_directory(deep);
    while (deep.size() < 970) {
        deep += "/" + std::string(std::min<std::size_t>(200, 975 - deep.size()), 'd');
        fs::create_directory(deep);
    }
    // The report path adds only 28 characters ("/UnitTests/TestingReport.log") and stays within
    // 1024, but the per-test log paths under utf_sample do not.
    fs::create_directories(deep + "/UnitTests");
    ASSERT_EQ(set_testing_root_dir(ctx.get(), deep.c_str()), 1);
    std::string out;
    EXPECT_EQ(run("all", &out), 0);
    EXPECT_NE(out.find("run_a_unit_test(): Path of "), std::string::npos) << out;
    EXPECT_NE(out.find("(at most 1024)"), std::string::npos);
    EXPECT_NE(out.find("Fatal error running a unit test [all]"), std::string::npos);
    // The run stops before creating any directory for the first test, leaving the report with only
    // its head.
    EXPECT_FALSE(fs::exists(deep + "/UnitTests/utf_sample"));
    EXPECT_EQ(read_file(deep + "/UnitTests/TestingReport.log"), report_head("all"));

    // A root too long for the report itself is refused before anything is made.
    get_utf(ctx.get())->testing_root_dir = std::string(1010, 'r');
    EXPECT_EQ(run("all", &out), 0);
    EXPECT_NE(out.find("run_tests(): Path of 1038 characters refused (at most 1024)"),
              std::string::npos)
        << out;
}

TEST_F(runner_fixture, a_test_runs_with_its_own_log_and_console_output_off) {
    const std::string tdir = dir.file("one");
    fs::create_directory(tdir);
    write_log_file(ctx.get(), "default log\n");
    u8 r = 0;
    std::string out = run_with_stdout(
        [&] {
            // testing_init switches logging to tdir/t.log, turns console output off and marks a
            // unit test as running; testing_cleanup reverses all three.
            if (testing_init(ctx.get(), tdir.c_str(), "t.log", "routine", "t") == 0) {
                return u8{0};
            }
            const fwk_context* fwk = get_fwk(ctx.get());
            EXPECT_EQ(fwk->running_unit_perf_tests, 1);
            EXPECT_EQ(fwk->write_console, 0);
            fwk_print(ctx.get(), "inside\n");
            return testing_cleanup(ctx.get(), "t");
        },
        &r);
    EXPECT_EQ(r, 1);
    // Nothing reaches stdout because console output was off between init and cleanup.
    EXPECT_EQ(out, "");
    const std::string log = read_file(tdir + "/t.log");
    EXPECT_EQ(log.rfind("\nEntering t\n\nDate and Time are: #I# ", 0), 0u) << log;
    EXPECT_NE(log.find(" #i#\n\ninside\n\nDate and Time are: #I# "), std::string::npos) << log;
    EXPECT_TRUE(log.ends_with(" #i#\n\nExiting  t\n")) << log;
    const fwk_context* fwk = get_fwk(ctx.get());
    EXPECT_EQ(fwk->running_unit_perf_tests, 0);
    EXPECT_EQ(fwk->write_console, 1);
    // Cleanup reopens the default log by path, and later writes append to it.
    EXPECT_EQ(fwk->log_file_path, log_dir + "/tamro.txt");
    write_log_file(ctx.get(), "after\n");
    close_log_file(ctx.get());
    // The default log holds only what was written outside the test, none of the test's output.
    EXPECT_EQ(read_file(log_dir + "/tamro.txt"), "default log\nafter\n");

    // Each case leaves one of the four arguments null or empty; all are refused with the same
    // message.
    for (auto args : std::vector<std::array<const char*, 4>>{{nullptr, "t.log", "r", "t"},
                                                             {tdir.c_str(), "", "r", "t"},
                                                             {tdir.c_str(), "t.log", nullptr, "t"},
                                                             {tdir.c_str(), "t.log", "r", ""}}) {
        out = run_with_stdout(
            [&] { return testing_init(ctx.get(), args[0], args[1], args[2], args[3]); }, &r);
        EXPECT_EQ(r, 0);
        EXPECT_NE(
            out.find("Output Dir, Output file, base_routine, ut_routine cannot be null/empty"),
            std::string::npos);
    }
    out = run_with_stdout([&] { return testing_cleanup(ctx.get(), nullptr); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("ut_routine cannot be null/empty"), std::string::npos);
    // A directory that does not exist fails validation before any log is opened.
    out = run_with_stdout(
        [&] { return testing_init(ctx.get(), dir.file("none").c_str(), "t.log", "r", "t"); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("Failed to validate log/output directory for t\n"), std::string::npos);
}

TEST_F(runner_fixture, this_test_directory_is_formed_under_the_root_and_subdirectory) {
    const char* got = nullptr;
    ASSERT_EQ(set_this_test_dir(ctx.get(), &got, "mod", "comp", "routine"), 1);
    // The path is the testing root, the subdirectory, then module_component, then the routine.
    EXPECT_STREQ(got, (root + "/UnitTests/mod_comp/routine").c_str());
    // The formed directory is also stored in the framework context.
    EXPECT_EQ(get_fwk(ctx.get())->current_unit_test_base_dir, got);
    ASSERT_EQ(set_testing_root_dir(ctx.get(), (root + "/").c_str()), 1);
    ASSERT_EQ(set_this_test_dir(ctx.get(), &got, "mod", "comp", "routine"), 1);
    EXPECT_STREQ(got, (root + "/UnitTests/mod_comp/routine").c_str());

    struct bad {
        const char** out;
        const char* module;
        const char* component;
        const char* routine;
        const char* message;
    };
    // Each case breaks exactly one argument, and each has its own message.
    for (const bad& b : {
             bad{nullptr, "m", "c", "r",
                 "set_this_test_dir(): Invalid null test-specific directory pointer pointer"},
             bad{&got, nullptr, "c", "r", "set_this_test_dir(): Invalid null module name pointer"},
             bad{&got, "", "c", "r", "set_this_test_dir(): Module name may not be an empty string"},
             bad{&got, "m", nullptr, "r",
                 "set_this_test_dir(): Invalid null component name pointer"},
             bad{&got, "m", "", "r",
                 "set_this_test_dir(): Component name may not be an empty string"},
             bad{&got, "m", "c", nullptr, "set_this_test_dir(): Invalid null routine name pointer"},
             bad{&got, "m", "c", "",
                 "set_this_test_dir(): Routine name may not be an empty string"},
         }) {
        u8 r = 1;
        std::string out = run_with_stdout(
            [&] { return set_this_test_dir(ctx.get(), b.out, b.module, b.component, b.routine); },
            &r);
        EXPECT_EQ(r, 0);
        EXPECT_NE(out.find(b.message), std::string::npos) << b.message;
    }
    // An 1100-character routine name pushes the path past 1024, so it is refused.
    const std::string long_routine(1100, 'x');
    u8 r = 1;
    std::string out = run_with_stdout(
        [&] { return set_this_test_dir(ctx.get(), &got, "m", "c", long_routine.c_str()); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("set_this_test_dir(): Path of "), std::string::npos);
    // The refused call leaves the stored directory at the last accepted value.
    EXPECT_EQ(get_fwk(ctx.get())->current_unit_test_base_dir, root + "/UnitTests/mod_comp/routine");
}

TEST_F(runner_fixture, settings_are_cut_checked_and_read_back) {
    global_context* c = ctx.get();
    std::string v;
    // The list value is cut to 1290 characters and the control-generation root to 1024, and both
    // setters still return 1.
    ASSERT_EQ(set_test_list_value(c, std::string(1400, 'l').c_str()), 1);
    ASSERT_EQ(get_test_list_value(c, &v), 1);
    EXPECT_EQ(v, std::string(1290, 'l'));
    ASSERT_EQ(set_crtl_gen_root_dir(c, std::string(1100, 'g').c_str()), 1);
    ASSERT_EQ(get_crtl_gen_root_dir(c, &v), 1);
    EXPECT_EQ(v, std::string(1024, 'g'));
    ASSERT_EQ(set_test_subdir_name(c, "PerfTests"), 1);
    ASSERT_EQ(get_test_subdir_name(c, &v), 1);
    EXPECT_EQ(v, "PerfTests");
    ASSERT_EQ(get_testing_root_dir(c, &v), 1);
    EXPECT_EQ(v, root);
    EXPECT_EQ(get_rebaseline_flag(c), 0);
    ASSERT_EQ(set_rebaseline_flag(c, 1), 1);
    EXPECT_EQ(get_rebaseline_flag(c), 1);

    u8 r = 1;
    // A failed root change keeps the previous root.
    std::string out =
        run_with_stdout([&] { return set_testing_root_dir(c, dir.file("none").c_str()); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("Failed to validate testing root directory in set_testing_root_dir()"),
              std::string::npos);
    ASSERT_EQ(get_testing_root_dir(c, &v), 1);
    EXPECT_EQ(v, root);

    struct null_case {
        std::function<u8()> call;
        const char* message;
    };
    for (const null_case& n : std::vector<null_case>{
             {[&] { return set_test_list_value(c, nullptr); },
              "Null list of tests value in set_test_list_value()"},
             {[&] { return set_testing_root_dir(c, nullptr); },
              "Null testing root directory in set_testing_root_dir()"},
             {[&] { return set_crtl_gen_root_dir(c, nullptr); },
              "Null control generation testing root directory in set_crtl_gen_root_dir()"},
             {[&] { return set_test_subdir_name(c, nullptr); },
              "Null unit testing subdirectory name in set_test_subdir_name()"},
             {[&] { return get_test_list_value(c, nullptr); },
              "Null list of tests value in get_test_list_value()"},
             {[&] { return get_testing_root_dir(c, nullptr); },
              "Null testing root directory value in get_testing_root_dir()"},
             {[&] { return get_crtl_gen_root_dir(c, nullptr); },
              "Null control generation testing root directory value in get_crtl_gen_root_dir()"},
             {[&] { return get_test_subdir_name(c, nullptr); },
              "Null testing subdirecotry name pointer in get_test_subdir_name()"},
         }) {
        out = run_with_stdout(n.call, &r);
        EXPECT_EQ(r, 0);
        EXPECT_NE(out.find(n.message), std::string::npos) << n.message;
    }
    // A null context reads back as a cleared flag.
    EXPECT_EQ(get_rebaseline_flag(nullptr), 0);
}

TEST_F(runner_fixture, option_callbacks_apply_a_value_and_only_show_it_in_test_mode) {
    global_context* c = ctx.get();
    auto args_with = [](const std::string& value, u32 flags) {
        arg_proc_context args;
        cmdline_arg arg;
        arg.name = "Arg";
        arg.value = value;
        arg.flags = flags;
        args.args.push_back(arg);
        return args;
    };
    auto with_value = args_with("t_testing_dummy_001", ARG_FROM_CMDLINE);
    auto without_value = args_with("ignored", ARG_NO_VALUE);
    std::string v;
    // An argument flagged ARG_NO_VALUE sets the list to empty, ignoring the stored text.
    EXPECT_EQ(set_test_list_value_A(c, &without_value, 0), 1);
    ASSERT_EQ(get_test_list_value(c, &v), 1);
    EXPECT_EQ(v, "");
    EXPECT_EQ(set_test_list_value_A(c, &with_value, 0), 1);
    ASSERT_EQ(get_test_list_value(c, &v), 1);
    EXPECT_EQ(v, "t_testing_dummy_001");

    auto gen = args_with("/gen", ARG_FROM_CMDLINE);
    EXPECT_EQ(set_crtl_gen_root_dir_A(c, &gen, 0), 1);
    ASSERT_EQ(get_crtl_gen_root_dir(c, &v), 1);
    EXPECT_EQ(v, "/gen");
    auto sub = args_with("PerfTests", ARG_FROM_CMDLINE);
    EXPECT_EQ(set_test_subdir_name_A(c, &sub, 0), 1);
    ASSERT_EQ(get_test_subdir_name(c, &v), 1);
    EXPECT_EQ(v, "PerfTests");
    auto bad_root = args_with(dir.file("none"), ARG_FROM_CMDLINE);
    u8 r = 1;
    run_with_stdout([&] { return set_testing_root_dir_A(c, &bad_root, 0); }, &r);
    EXPECT_EQ(r, 0);
    auto yes = args_with("yes", ARG_FROM_CMDLINE);
    EXPECT_EQ(set_rebaseline_flag_A(c, &yes, 0), 1);
    EXPECT_EQ(get_rebaseline_flag(c), 1);
    auto maybe = args_with("maybe", ARG_FROM_CMDLINE);
    // "maybe" is neither "yes" nor "no", so the call fails and the flag stays set.
    run_with_stdout([&] { return set_rebaseline_flag_A(c, &maybe, 0); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(get_rebaseline_flag(c), 1);

    // In command-line test mode each callback only prints the call it would make and changes
    // nothing.
    get_fwk(c)->cmdline_test_mode = 1;
    auto other = args_with("other", ARG_FROM_CMDLINE);
    std::string out = run_with_stdout([&] { return set_test_list_value_A(c, &other, 0); }, &r);
    EXPECT_EQ(r, 1);
    EXPECT_NE(out.find("Would have called set_test_list_value() with arguments:"),
              std::string::npos);
    EXPECT_NE(out.find("  Test List= \"other\""), std::string::npos);
    ASSERT_EQ(get_test_list_value(c, &v), 1);
    EXPECT_EQ(v, "t_testing_dummy_001");
    auto no = args_with("no", ARG_FROM_CMDLINE);
    out = run_with_stdout([&] { return set_rebaseline_flag_A(c, &no, 0); }, &r);
    EXPECT_NE(out.find("Would have called set_rebaseline_flag()"), std::string::npos);
    EXPECT_EQ(get_rebaseline_flag(c), 1);
    get_fwk(c)->cmdline_test_mode = 0;
}

TEST_F(runner_fixture, logs_and_the_report_are_never_written_through_a_link) {
    const std::string target = dir.file("target");
    write_file(target, "keep");
    const std::string log = actual("testing_dummy", "t_testing_dummy_001");
    fs::create_directories(fs::path(log).parent_path());
    // A link where the actual log should go makes the test fail as fatal without writing through
    // to the target.
    fs::create_symlink(target, log);
    std::string out;
    EXPECT_EQ(run("t_testing_dummy_001", &out), 0);
    EXPECT_NE(out.find("Fatal error running a unit test [individual]"), std::string::npos) << out;
    EXPECT_EQ(read_file(target), "keep");
    // The failed test left the console on, so its messages were seen.
    EXPECT_EQ(get_fwk(ctx.get())->write_console, 1);

    fs::remove(report_path());
    // A link at the report path is refused when the report is opened, so the target keeps its
    // contents.
    fs::create_symlink(target, report_path());
    EXPECT_EQ(run("all", &out), 0);
    EXPECT_NE(out.find("\nError opening testing report file:\n" + report_path() + "\n"),
              std::string::npos);
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(runner_fixture, the_performance_set_runs_under_its_own_subdirectory) {
    // Performance tests use their own registry, hash and list, and their own PerfTests
    // subdirectory under the same root.
    ASSERT_EQ(register_all_perf_tests(ctx.get()), 1);
    ASSERT_EQ(set_test_subdir_name(ctx.get(), "PerfTests"), 1);
    fs::create_directory(root + "/PerfTests");
    EXPECT_EQ(set_test_list_value(ctx.get(), "all"), 1);
    u8 r = 0;
    run_with_stdout(
        [&] { return run_tests(ctx.get(), get_pt_hash(ctx.get()), get_pt_list(ctx.get())); }, &r);
    ASSERT_EQ(r, 1);
    // The data tree holds no performance control logs, so both tests report CONTROL MISSING.
    EXPECT_EQ(read_file(root + "/PerfTests/TestingReport.log"),
              report_head("all") +
                  outcome_line("CONTROL MISSING ", "testing_dummy", "pt_testing_dummy_001") +
                  outcome_line("CONTROL MISSING ", "testing_dummy", "pt_testing_dummy_002") +
                  summary(0, 0, 0, 2, 0));
    const std::string log = read_file(root + "/PerfTests/utf_sample/testing_dummy/tests/actual/"
                                             "pt_testing_dummy_001.log");
    EXPECT_NE(log.find("\n\nDummy Performance Test :-) \n\n"), std::string::npos) << log;
}

TEST_F(runner_fixture, a_failure_after_a_test_is_reported_on_the_console) {
    unit_test_file* tree =
        make_tree(ctx.get(), "custom", "r", {{"vandal", removes_the_default_log_directory}});
    // Must be set before the run because removes_the_default_log_directory reads it when called.
    default_log_dir = log_dir;
    std::string out;
    // The failure comes after the test function returns, while the default log is being restored,
    // so the run stops with the console back on and only the head in the report.
    EXPECT_EQ(run("all", &out, tree), 0);
    EXPECT_NE(out.find("Failed to restore log directory name for vandal\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("Failed in testing_cleanup() after running unit test"), std::string::npos);
    EXPECT_NE(out.find("Fatal error running a unit test [all]"), std::string::npos);
    EXPECT_EQ(get_fwk(ctx.get())->write_console, 1);
    EXPECT_EQ(report(), report_head("all"));
}
