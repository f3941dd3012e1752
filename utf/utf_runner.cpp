/*
 * Runs the registered test sets and holds the harness settings that steer them. run_tests splits
 * the comma list of names, looks each name up in the name index (or walks the whole chain for
 * "all"), and passes every selected test to run_a_unit_test. For each test, testing_init moves the
 * log into the test's actual directory, the test function runs, testing_cleanup brings the default
 * log back, and the actual log is compared with the control log. The verdict line goes into the
 * testing report, which closes with a summary. The settings are read from the unit-test
 * subcontext, so they must be set before a run.
 */
#include "utf/utf_runner.h"

#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_debug.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_sort.h"
#include "fwk/fwk_time.h"
#include "fwk/fwk_validate.h"
#include "utf/utf_compare.h"
#include "utf/utf_registry.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <vector>

namespace {

// Longest path the harness forms: the tree's directories and files, and the
// this-test directory. A longer one is refused rather than cut, since a cut
// path would name another file.
constexpr std::size_t max_formed_path = 1024;

// A null pointer and a zero-length string both count as empty.
bool empty(const char* s) {
    return s == nullptr || *s == '\0';
}

// Keeps at most `max` characters and cuts silently: a 1300-character list kept with max 1290 loses
// its last 10 characters, while shorter text is kept whole.
std::string cut(std::string_view text, std::size_t max) {
    return std::string(text.substr(0, max));
}

// Reports the missing subcontext under the caller's name, but the caller must still check for null
// and stop.
utf_context* harness_of(global_context* ctx, const char* routine) {
    utf_context* utf = get_utf(ctx);
    if (utf == nullptr) {
        fwk_errorf(ctx, "%s(): The unit-test context is not registered", routine);
    }
    return utf;
}

// Works like harness_of, but for the framework subcontext that holds the log state.
fwk_context* framework_of(global_context* ctx, const char* routine) {
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        fwk_errorf(ctx, "%s(): The framework context is not registered", routine);
    }
    return fwk;
}

// A path of exactly 1024 characters is accepted and one of 1025 is refused, with its length and
// the limit in the message.
bool path_fits(global_context* ctx, const char* routine, const std::string& path) {
    if (path.size() <= max_formed_path) {
        return true;
    }
    fwk_errorf(ctx, "%s(): Path of %lu characters refused (at most %lu):\n  \"%s\"", routine,
               static_cast<unsigned long>(path.size()), static_cast<unsigned long>(max_formed_path),
               path.c_str());
    return false;
}

// The set's directory: the testing root and the test subdirectory.
std::string base_directory(const utf_context* utf) {
    // Every path the harness forms begins here, so changing either setting moves all logs and the
    // report together.
    return path_join(utf->testing_root_dir, utf->test_subdir);
}

// A failure while a test's log is redirected must still be seen: the
// console comes back on before it is reported.
void console_on_for_errors(global_context* ctx) {
    // Only switches console output back on. With no framework subcontext it does nothing, since
    // the caller reports the error anyway.
    fwk_context* fwk = get_fwk(ctx);
    if (fwk != nullptr) {
        fwk->write_console = 1;
    }
}

// Makes the control log a copy of the actual log, read again from its start
// through `in`, the stream it was compared through: a file put in its place
// meanwhile is never copied. The copy is written beside the control log and
// renamed over it only when complete, so a failed re-baseline leaves the old
// control log as it was.
u8 replace_control_log(global_context* ctx, std::FILE* in, const std::string& actual,
                       const std::string& control) {
    // The stream is left wherever the compare stopped, so it is rewound before the copy starts.
    int err = seek_stream(in, 0);
    if (err != 0) {
        fwk_errorf(ctx, "run_a_unit_test(): Error reading \"%s\"", actual.c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    replacing_writer out;
    err = out.open(control.c_str());
    if (err != 0) {
        fwk_errorf(ctx, "run_a_unit_test(): Error creating a copy beside \"%s\"", control.c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // Copies in 64 KiB chunks, so a log of any size needs only this one buffer.
    std::vector<char> buf(64 * 1024);
    while (true) {
        const std::size_t n = std::fread(buf.data(), 1, buf.size(), in);
        // A final read of zero bytes writes nothing; a short write is reported with the errno that
        // fwrite left.
        if (n > 0 && std::fwrite(buf.data(), 1, n, out.stream()) != n) {
            fwk_errorf(ctx, "run_a_unit_test(): Error writing a copy of \"%s\"", actual.c_str());
            fwk_print_system_error(ctx, errno);
            return 0;
        }
        // A short read means either end of file or an error, and ferror tells them apart. A 100
        // KiB log reads 65536 and then 36864 bytes and stops. A 128 KiB log takes two full reads,
        // then a read of 0 ends the loop.
        if (n < buf.size()) {
            if (std::ferror(in) != 0) {
                fwk_errorf(ctx, "run_a_unit_test(): Error reading \"%s\"", actual.c_str());
                fwk_print_system_error(ctx, errno);
                return 0;
            }
            break;
        }
    }
    // Only this step puts the copy in place of the control log; every earlier return leaves the
    // control log as it was.
    err = out.commit();
    if (err != 0) {
        fwk_errorf(ctx, "run_a_unit_test(): Error replacing \"%s\"", control.c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    return 1;
}

// The testing report: a write that fails shows its text on the console and
// in the log instead and marks the run.
class report_file {
public:
    // open must succeed before put, finish or close_after_error is called on the same object.
    report_file(global_context* ctx, std::string path) : ctx_(ctx), path_(std::move(path)) {}

    u8 open() {
        // Truncates, so each run's report holds only that run.
        const int err = open_private_stream(path_.c_str(), open_how::truncate, file_);
        if (err != 0) {
            fwk_errorf(ctx_, "\nError opening testing report file:\n%s\n", path_.c_str());
            fwk_print_system_error(ctx_, err);
            return 0;
        }
        return 1;
    }

    // A failed write does not stop the run: the text goes to the console and log instead, and the
    // mark makes finish return false.
    void put(const std::string& text) {
        if (std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size()) {
            fwk_print(ctx_, text);
            marked_ = true;
        }
    }

    // After a fatal error: closes without the summary.
    void close_after_error() {
        // Used only on a path that already returns 0, so a failed close is reported but not
        // marked.
        const int err = close_stream(file_);
        if (err != 0) {
            fwk_errorf(ctx_, "\nError closing testing report file [err]:\n%s\n", path_.c_str());
            fwk_print_system_error(ctx_, err);
        }
    }

    // Flushes and closes; false when any write, the flush or the close failed.
    bool finish() {
        // Flushes before closing so that a buffered write that fails is reported as a flush error
        // rather than being lost.
        if (std::fflush(file_.get()) != 0) {
            const int err = errno;
            fwk_errorf(ctx_, "\nError flushing testing report file:\n%s\n", path_.c_str());
            fwk_print_system_error(ctx_, err);
            marked_ = true;
        }
        const int err = close_stream(file_);
        if (err != 0) {
            fwk_errorf(ctx_, "\nError closing testing report file:\n%s\n", path_.c_str());
            fwk_print_system_error(ctx_, err);
            marked_ = true;
        }
        // False when an earlier put failed, even if the flush and the close succeeded.
        return !marked_;
    }

private:
    global_context* ctx_;
    std::string path_;
    unique_file file_;
    bool marked_ = false;
};

// Removes the debug context run_tests set, on every way out.
class debug_context_guard {
public:
    // Cleans up only when mark_set was called, that is, only when run_tests installed the debug
    // context itself. A debug context that was already enabled is left in place.
    explicit debug_context_guard(global_context* ctx) : ctx_(ctx) {}
    ~debug_context_guard() {
        if (set_) {
            clean_debug_context_hash(ctx_);
        }
    }
    debug_context_guard(const debug_context_guard&) = delete;
    debug_context_guard& operator=(const debug_context_guard&) = delete;
    void mark_set() { set_ = true; }

private:
    global_context* ctx_;
    bool set_ = false;
};

// Each test adds one to exactly one counter, so their sum is the number of tests that reached a
// verdict.
struct outcome_counters {
    s32 succeeded = 0;
    s32 compare_failed = 0;
    s32 control_missing = 0;
    s32 comp_prog_failed = 0;
    s32 routine_failed = 0;
};

// `field` picks the setting to copy, so the four getters share one null check and one subcontext
// check. A null `out` is reported with the caller's own message.
u8 get_text(global_context* ctx, std::string* out, const char* null_out, const char* routine,
            std::string utf_context::*field) {
    if (out == nullptr) {
        fwk_error(ctx, null_out);
        return 0;
    }
    const utf_context* utf = harness_of(ctx, routine);
    if (utf == nullptr) {
        return 0;
    }
    *out = utf->*field;
    return 1;
}

} // namespace

// ---- one test -------------------------------------------------------------------------

u8 testing_init(global_context* ctx, const char* log_dir, const char* log_fname,
                const char* base_routine, const char* test_name) {
    // Redirects the log for one test in a fixed order: close the default log, validate the
    // directory, set the directory and the name, open the new log, then set the output flags. A
    // failure stops at that step and leaves the earlier steps in effect; run_a_unit_test treats it
    // as fatal.
    if (ctx == nullptr) {
        return null_context_error("testing_init");
    }
    if (empty(log_dir) || empty(log_fname) || empty(base_routine) || empty(test_name)) {
        fwk_error(ctx, "Output Dir, Output file, base_routine, ut_routine cannot be null/empty");
        return 0;
    }
    fwk_context* fwk = framework_of(ctx, "testing_init");
    if (fwk == nullptr) {
        return 0;
    }
    // The running flag is set first and cleared only by a successful testing_cleanup. The base
    // directory is cleared so the last test's directory is not seen by this one.
    fwk->running_unit_perf_tests = 1;
    fwk->current_unit_test_base_dir.clear();
    if (close_log_file(ctx) == 0) {
        fwk_errorf(ctx, "Failed to close default log file for %s\n", test_name);
        return 0;
    }
    if (validate_directory(ctx, log_dir) == 0) {
        fwk_errorf(ctx, "Failed to validate log/output directory for %s\n", test_name);
        return 0;
    }
    if (set_log_directory(ctx, log_dir) == 0) {
        fwk_errorf(ctx, "Failed to reset log directory name for %s\n", test_name);
        return 0;
    }
    if (set_log_file_fname(ctx, log_fname) == 0) {
        fwk_errorf(ctx, "Failed to reset log file name for %s\n", test_name);
        return 0;
    }
    if (open_log_file(ctx, nullptr) == 0) {
        fwk_errorf(ctx, "Failed to open new log file for %s\n", test_name);
        return 0;
    }
    // testing_cleanup restores these flags with (1, 1).
    if (set_output_flags(ctx, 1, 0) == 0) {
        fwk_errorf(ctx, "Failed to alter output flags for %s\n", test_name);
        return 0;
    }
    // Written after the new log is open, so the entry banner and the time stamp are part of the
    // actual log.
    fwk_printf(ctx, "\nEntering %s\n", test_name);
    show_date_and_time(ctx);
    fwk_print(ctx, "\n");
    return 1;
}

// Undoes testing_init in reverse: the exit banner goes into the test's log, which is then closed.
// The default directory and name are restored by passing null, and the default log is reopened
// with "a", so its earlier content is kept.
u8 testing_cleanup(global_context* ctx, const char* test_name) {
    if (ctx == nullptr) {
        return null_context_error("testing_cleanup");
    }
    if (empty(test_name)) {
        // Each error path turns the console back on first, because output may still be going to
        // the test's log.
        console_on_for_errors(ctx);
        fwk_error(ctx, "ut_routine cannot be null/empty");
        return 0;
    }
    fwk_context* fwk = framework_of(ctx, "testing_cleanup");
    if (fwk == nullptr) {
        return 0;
    }
    show_date_and_time(ctx);
    fwk_printf(ctx, "\nExiting  %s\n", test_name);
    if (close_log_file(ctx) == 0) {
        console_on_for_errors(ctx);
        fwk_error(ctx, "Failed to close new log file");
        fwk_errorf(ctx, "Failed to close new log file for %s\n", test_name);
        return 0;
    }
    if (set_log_directory(ctx, nullptr) == 0) {
        console_on_for_errors(ctx);
        fwk_errorf(ctx, "Failed to restore log directory name for %s\n", test_name);
        return 0;
    }
    if (set_log_file_fname(ctx, nullptr) == 0) {
        console_on_for_errors(ctx);
        fwk_errorf(ctx, "Failed to restore log file name for %s\n", test_name);
        return 0;
    }
    if (open_log_file(ctx, "a") == 0) {
        console_on_for_errors(ctx);
        fwk_errorf(ctx, "Failed to re-open default log file for %s\n", test_name);
        return 0;
    }
    if (set_output_flags(ctx, 1, 1) == 0) {
        console_on_for_errors(ctx);
        fwk_errorf(ctx, "Failed to restore output flags for %s\n", test_name);
        return 0;
    }
    // Clears what set_this_test_dir stored during the test, so pointers it returned now read an
    // empty string.
    fwk->current_unit_test_base_dir.clear();
    fwk->running_unit_perf_tests = 0;
    return 1;
}

// Returns 0 only for a fatal error, which stops the whole run. Returns 1 once the test has a
// verdict in `report_line` and one counter has been raised. Example: file "utf_sample", routine
// "testing_dummy" and test "t_testing_dummy_001" log to
// <base>/utf_sample/testing_dummy/tests/actual/t_testing_dummy_001.log, and their control log has
// the same name under tests/control.
u8 run_a_unit_test(global_context* ctx, unit_test_file* file, routine_to_test* routine,
                   unit_test* test, std::string* report_line, s32* succeeded, s32* compare_failed,
                   s32* control_missing, s32* comp_prog_failed, s32* routine_failed) {
    if (ctx == nullptr) {
        return null_context_error("run_a_unit_test");
    }
    if (file == nullptr || routine == nullptr || test == nullptr || report_line == nullptr ||
        succeeded == nullptr || compare_failed == nullptr || control_missing == nullptr ||
        comp_prog_failed == nullptr || routine_failed == nullptr) {
        fwk_error(ctx, "Invalid null arguments to run_a_unit_test()");
        return 0;
    }
    const utf_context* utf = harness_of(ctx, "run_a_unit_test");
    if (utf == nullptr) {
        return 0;
    }
    const std::string tests_dir =
        path_join(path_join(path_join(base_directory(utf), file->name), routine->name), "tests");
    const std::string actual_dir = path_join(tests_dir, "actual");
    const std::string control_dir = path_join(tests_dir, "control");
    const std::string log_name = std::string(test->name) + ".log";
    const std::string actual_log = path_join(actual_dir, log_name);
    const std::string control_log = path_join(control_dir, log_name);
    const std::string diffs = path_join(actual_dir, std::string(test->name) + "_diff.log");
    // Only the three file paths are checked; the directories are prefixes of them and so are
    // shorter.
    for (const std::string* p : {&actual_log, &control_log, &diffs}) {
        if (!path_fits(ctx, "run_a_unit_test", *p)) {
            return 0;
        }
    }

    // Both directories must pass validation before the log is moved, so a failure here leaves the
    // default log untouched.
    if (validate_dir_recursive(ctx, actual_dir.c_str()) == 0) {
        fwk_printf(ctx, "Actual  output directory %s  failed validation!\n", actual_dir.c_str());
        return 0;
    }
    if (validate_dir_recursive(ctx, control_dir.c_str()) == 0) {
        fwk_printf(ctx, "Control output directory %s failed validation!\n", control_dir.c_str());
        return 0;
    }
    if (testing_init(ctx, actual_dir.c_str(), log_name.c_str(), routine->name, test->name) == 0) {
        fwk_error(ctx, "Failed in testing_init() prior to running unit test");
        return 0;
    }
    // A test with no function counts as a routine failure instead of being called.
    const u8 passed = test->test_fn != nullptr ? test->test_fn(ctx) : 0;
    // Cleanup runs whether or not the test passed; only a failed cleanup is fatal.
    if (testing_cleanup(ctx, test->name) == 0) {
        fwk_error(ctx, "Failed in testing_cleanup() after running unit test");
        return 0;
    }

    // Every verdict line is the verdict, then the test's three names.
    auto classify = [&](std::string_view verdict, s32* counter) {
        *report_line = strprintf("%.*s: (%s,%s,%s)\n", static_cast<int>(verdict.size()),
                                 verdict.data(), file->name, routine->name, test->name);
        // Verdicts are padded to 16 characters so that report lines line up, e.g. "COMPARE FAILED
        // : (utf_sample,testing_dummy,t_testing_dummy_002)".
        ++*counter;
    };
    // Verdicts are checked in this order: routine failure, missing control log, unreadable actual
    // log, compare error, differences, match. The first one that applies classifies the test and
    // returns 1.
    if (passed == 0) {
        classify("ROUTINE FAILED  ", routine_failed);
        return 1;
    }
    // A missing control log is only reported: the reviewer makes it from the
    // actual log, never the harness.
    if (validate_test_ctrl_file(ctx, control_log.c_str()) == 0) {
        classify("CONTROL MISSING ", control_missing);
        return 1;
    }
    // The actual log is opened once: a re-baseline copies the log that was
    // compared.
    unique_file actual;
    // An actual log that cannot be opened counts against the comparison, not as a fatal error.
    if (const int err = open_read_stream(actual_log.c_str(), actual); err != 0) {
        fwk_errorf(ctx, "\nError opening file1:\n%s\n", actual_log.c_str());
        fwk_print_system_error(ctx, err);
        classify("COMP PROG FAILED", comp_prog_failed);
        return 1;
    }
    u8 equal = 0;
    // The differences are written to the `_diff.log` beside the actual log. A failed comparison
    // keeps that file for inspection.
    if (compare_files(ctx, actual.get(), actual_log.c_str(), control_log.c_str(), diffs.c_str(),
                      &equal) == 0) {
        classify("COMP PROG FAILED", comp_prog_failed);
        return 1;
    }
    if (equal == 0) {
        classify("COMPARE FAILED  ", compare_failed);
        return 1;
    }
    classify("COMPARE SUCCEDED", succeeded);
    // A match removes the diff file; "not found" is accepted, since a match may leave none. Any
    // other failure is fatal after the counter has already been raised, and run_one then writes no
    // report line for the test.
    const int err = plat_unlink(diffs.c_str());
    if (err != 0 && !is_not_found_error(err)) {
        fwk_errorf(ctx, "run_a_unit_test():\n  Error removing file \"%s\"", diffs.c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // Reached only after the logs compared equal, so a re-baseline never overwrites a control log
    // that differed.
    if (utf->rebaseline != 0 &&
        replace_control_log(ctx, actual.get(), actual_log, control_log) == 0) {
        fwk_error(ctx, "run_a_unit_test(): Failed copying actual output file to control output "
                       "file [re-baseline]");
        return 0;
    }
    return 1;
}

// ---- a run ----------------------------------------------------------------------------

u8 run_tests(global_context* ctx, hash_table* index, unit_test_file* first) {
    if (ctx == nullptr) {
        return null_context_error("run_tests");
    }
    const utf_context* utf = harness_of(ctx, "run_tests");
    if (utf == nullptr) {
        return 0;
    }
    // Declared before the debug context is set, so every later return removes a context that
    // run_tests installed.
    debug_context_guard debug(ctx);
    if (is_debug_context_enabled(ctx) == 0) {
        if (set_debug_context(ctx, "A:all:0", 1, 1) == 0) {
            fwk_error(ctx, "run_tests(): Failed setting debug context");
            // The guard is not yet marked here, so this path cleans up directly.
            clean_debug_context_hash(ctx);
            return 0;
        }
        debug.mark_set();
    }
    fwk_print(ctx, "\nEntering run_tests()\n");

    const std::string report_path = path_join(base_directory(utf), testing_report_name);
    if (!path_fits(ctx, "run_tests", report_path)) {
        return 0;
    }
    // list_to_array gets a writable, NUL-terminated copy, so the stored setting is not altered. At
    // most max_test_names entries are taken.
    std::vector<char> list(utf->test_list.begin(), utf->test_list.end());
    list.push_back('\0');
    std::array<char*, max_test_names> names{};
    u16 count = 0;
    if (list_to_array(ctx, list.data(), names.data(), max_test_names, &count, ",") == 0) {
        fwk_error(ctx, "Failed trying to parse list of unit tests to run");
        return 0;
    }

    report_file report(ctx, report_path);
    if (report.open() == 0) {
        return 0;
    }
    report.put(strprintf("\nWill run the following unit tests:\n\n%s\n", utf->test_list.c_str()));
    report.put("\nRunning Unit Tests:\n\n");

    outcome_counters n;
    // A test's line reaches the report only when run_a_unit_test returned 1. A false result passes
    // up through run_routine and run_file, so the first fatal test stops the run.
    auto run_one = [&](unit_test_file* f, routine_to_test* r, unit_test* t) {
        std::string line;
        if (run_a_unit_test(ctx, f, r, t, &line, &n.succeeded, &n.compare_failed,
                            &n.control_missing, &n.comp_prog_failed, &n.routine_failed) == 0) {
            return false;
        }
        report.put(line);
        return true;
    };
    auto run_routine = [&](unit_test_file* f, routine_to_test* r) {
        for (unit_test* t = r->first_test; t != nullptr; t = t->next) {
            if (!run_one(f, r, t)) {
                return false;
            }
        }
        return true;
    };
    auto run_file = [&](unit_test_file* f) {
        for (routine_to_test* r = f->first_routine; r != nullptr; r = r->next) {
            if (!run_routine(f, r)) {
                return false;
            }
        }
        return true;
    };
    // Closes the report without the summary and returns 0 for the caller to pass on.
    auto fatal = [&](const char* text) -> u8 {
        fwk_error(ctx, text);
        report.close_after_error();
        return 0;
    };

    // Only a list whose sole entry is "all" walks the whole chain from `first`. "all,x" is two
    // names, each looked up in the index.
    if (count == 1 && std::strcmp(names[0], "all") == 0) {
        for (unit_test_file* f = first; f != nullptr; f = f->next) {
            if (!run_file(f)) {
                return fatal("Fatal error running a unit test [all]");
            }
        }
    } else {
        for (u16 i = 0; i < count; ++i) {
            const char* name = names[i];
            report.put(strprintf("\nRunning unit tests for entry [%d]: \"%s\"\n",
                                 static_cast<int>(i), name));
            hash_node* node = nullptr;
            // An empty name (an empty list is one) names nothing.
            if (*name != '\0' && find_in_hash(ctx, index, name, &node) == 0) {
                return fatal("Hash table lookup failed");
            }
            if (node == nullptr) {
                report.put(strprintf("No data in unit test hash for list entry [%d]: \"%s\"\n",
                                     static_cast<int>(i), name));
                continue;
            }
            // The node type decides how the payload is cast; the types are the ones
            // add_tests_to_hash stored.
            switch (node->type) {
            case UTF_NODE_SOURCE_FILE: {
                report.put(strprintf("Unit test hash entry \"%s\" is a source file.\n", name));
                if (!run_file(static_cast<unit_test_file*>(node->payload))) {
                    return fatal("Fatal error running a unit test [source file]");
                }
                break;
            }
            case UTF_NODE_BASE_ROUTINE: {
                report.put(strprintf("Unit test hash entry \"%s\" is a base routine.\n", name));
                auto* r = static_cast<routine_to_test*>(node->payload);
                // The file passed is the routine's owner, so its report lines name the right file.
                if (!run_routine(r->owner, r)) {
                    return fatal("Fatal error running a unit test [base routine]");
                }
                break;
            }
            case UTF_NODE_UNIT_TEST: {
                report.put(strprintf("Unit test hash entry \"%s\" is a unit test.\n", name));
                auto* t = static_cast<unit_test*>(node->payload);
                routine_to_test* r = t->owner;
                // A test with no owner routine passes nulls, which run_a_unit_test rejects as
                // fatal.
                if (!run_one(r != nullptr ? r->owner : nullptr, r, t)) {
                    return fatal("Fatal error running a unit test [individual]");
                }
                break;
            }
            default:
                report.put(
                    strprintf("Unknown payload type for unit test hash entry \"%s\".\n", name));
                break;
            }
        }
    }

    // Example: 4 matches, 1 differing compare and 1 missing control log give "6 Unit Tests Ran".
    const s32 total =
        n.succeeded + n.compare_failed + n.comp_prog_failed + n.control_missing + n.routine_failed;
    // The summary goes to both the report and the log or console.
    for (const std::string& line : {
             strprintf("\n%" PRId32 " Unit Tests Ran\n\n", total),
             strprintf("COMPARE SUCCEDED: %" PRId32 "\n", n.succeeded),
             strprintf("COMPARE FAILED  : %" PRId32 "\n", n.compare_failed),
             strprintf("COMP PROG FAILED: %" PRId32 "\n", n.comp_prog_failed),
             strprintf("CONTROL MISSING : %" PRId32 "\n", n.control_missing),
             strprintf("ROUTINE FAILED  : %" PRId32 "\n", n.routine_failed),
         }) {
        report.put(line);
        fwk_print(ctx, line);
    }
    // The run fails even after every test ran when any report write, the flush or the close
    // failed.
    if (!report.finish()) {
        fwk_error(ctx, "There were errors writing, flushing, or closing the report file");
        return 0;
    }
    fwk_printf(ctx, "\nSee %s for more information.\n", testing_report_name);
    fwk_print(ctx, "\nExiting  run_tests()\n");
    return 1;
}

// ---- this-test directory ------------------------------------------------------------------

u8 set_this_test_dir(global_context* ctx, const char** out, const char* module,
                     const char* component, const char* routine) {
    // Builds <base>/<module>_<component>/<routine>; e.g. "utf", "sample" and "testing_dummy" give
    // <base>/utf_sample/testing_dummy. `out` points into the framework's stored string, so it
    // stays valid only until that string changes: the next call, testing_init or testing_cleanup.
    if (ctx == nullptr) {
        return null_context_error("set_this_test_dir");
    }
    if (out == nullptr) {
        fwk_error(ctx, "set_this_test_dir(): Invalid null test-specific directory pointer pointer");
        return 0;
    }
    if (module == nullptr) {
        fwk_error(ctx, "set_this_test_dir(): Invalid null module name pointer");
        return 0;
    }
    if (*module == '\0') {
        fwk_error(ctx, "set_this_test_dir(): Module name may not be an empty string");
        return 0;
    }
    if (component == nullptr) {
        fwk_error(ctx, "set_this_test_dir(): Invalid null component name pointer");
        return 0;
    }
    if (*component == '\0') {
        fwk_error(ctx, "set_this_test_dir(): Component name may not be an empty string");
        return 0;
    }
    if (routine == nullptr) {
        fwk_error(ctx, "set_this_test_dir(): Invalid null routine name pointer");
        return 0;
    }
    if (*routine == '\0') {
        fwk_error(ctx, "set_this_test_dir(): Routine name may not be an empty string");
        return 0;
    }
    const utf_context* utf = harness_of(ctx, "set_this_test_dir");
    fwk_context* fwk = framework_of(ctx, "set_this_test_dir");
    if (utf == nullptr || fwk == nullptr) {
        return 0;
    }
    std::string dir =
        path_join(path_join(base_directory(utf), std::string(module) + "_" + component), routine);
    if (!path_fits(ctx, "set_this_test_dir", dir)) {
        return 0;
    }
    fwk->current_unit_test_base_dir = std::move(dir);
    *out = fwk->current_unit_test_base_dir.c_str();
    return 1;
}

// ---- settings -------------------------------------------------------------------------

u8 set_test_list_value(global_context* ctx, const char* value) {
    if (ctx == nullptr) {
        return null_context_error("set_test_list_value");
    }
    if (value == nullptr) {
        fwk_error(ctx, "Null list of tests value in set_test_list_value()");
        return 0;
    }
    utf_context* utf = harness_of(ctx, "set_test_list_value");
    if (utf == nullptr) {
        return 0;
    }
    // Longer lists are cut to 1290 characters without an error.
    utf->test_list = cut(value, max_test_list_length);
    return 1;
}

// Command-line callback: text_option_callback applies the length limit and passes the option's
// value to set_test_list_value.
u8 set_test_list_value_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_test_list_value_A");
    }
    return text_option_callback(
        ctx, args, index, "set_test_list_value", "Test List", max_test_list_length,
        [&](const std::string& value) { return set_test_list_value(ctx, value.c_str()); });
}

u8 get_test_list_value(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_test_list_value");
    }
    return get_text(ctx, out, "Null list of tests value in get_test_list_value()",
                    "get_test_list_value", &utf_context::test_list);
}

u8 set_testing_root_dir(global_context* ctx, const char* value) {
    if (ctx == nullptr) {
        return null_context_error("set_testing_root_dir");
    }
    if (value == nullptr) {
        fwk_error(ctx, "Null testing root directory in set_testing_root_dir()");
        return 0;
    }
    utf_context* utf = harness_of(ctx, "set_testing_root_dir");
    if (utf == nullptr) {
        return 0;
    }
    // The directory is validated before it is stored, so a rejected value keeps the previous root.
    std::string dir = cut(value, max_test_dir_length);
    if (validate_directory(ctx, dir.c_str()) == 0) {
        fwk_error(ctx, "Failed to validate testing root directory in set_testing_root_dir()");
        return 0;
    }
    utf->testing_root_dir = std::move(dir);
    return 1;
}

u8 set_testing_root_dir_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_testing_root_dir_A");
    }
    return text_option_callback(
        ctx, args, index, "set_testing_root_dir", "Testing Root Directory", max_test_dir_length,
        [&](const std::string& value) { return set_testing_root_dir(ctx, value.c_str()); });
}

u8 get_testing_root_dir(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_testing_root_dir");
    }
    return get_text(ctx, out, "Null testing root directory value in get_testing_root_dir()",
                    "get_testing_root_dir", &utf_context::testing_root_dir);
}

u8 set_crtl_gen_root_dir(global_context* ctx, const char* value) {
    if (ctx == nullptr) {
        return null_context_error("set_crtl_gen_root_dir");
    }
    if (value == nullptr) {
        fwk_error(ctx, "Null control generation testing root directory in set_crtl_gen_root_dir()");
        return 0;
    }
    utf_context* utf = harness_of(ctx, "set_crtl_gen_root_dir");
    if (utf == nullptr) {
        return 0;
    }
    // Unlike the testing root, this directory is stored without validation.
    utf->ctrl_gen_root_dir = cut(value, max_test_dir_length);
    return 1;
}

u8 set_crtl_gen_root_dir_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_crtl_gen_root_dir_A");
    }
    return text_option_callback(
        ctx, args, index, "set_crtl_gen_root_dir", "Control Gen Root Directory",
        max_test_dir_length,
        [&](const std::string& value) { return set_crtl_gen_root_dir(ctx, value.c_str()); });
}

u8 get_crtl_gen_root_dir(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_crtl_gen_root_dir");
    }
    return get_text(ctx, out,
                    "Null control generation testing root directory value in "
                    "get_crtl_gen_root_dir()",
                    "get_crtl_gen_root_dir", &utf_context::ctrl_gen_root_dir);
}

u8 set_test_subdir_name(global_context* ctx, const char* value) {
    if (ctx == nullptr) {
        return null_context_error("set_test_subdir_name");
    }
    if (value == nullptr) {
        fwk_error(ctx, "Null unit testing subdirectory name in set_test_subdir_name()");
        return 0;
    }
    utf_context* utf = harness_of(ctx, "set_test_subdir_name");
    if (utf == nullptr) {
        return 0;
    }
    // Read by base_directory, so it decides which subtree the next run uses.
    utf->test_subdir = cut(value, max_test_dir_length);
    return 1;
}

u8 set_test_subdir_name_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_test_subdir_name_A");
    }
    return text_option_callback(
        ctx, args, index, "set_test_subdir_name", "Test Subdirectory", max_test_dir_length,
        [&](const std::string& value) { return set_test_subdir_name(ctx, value.c_str()); });
}

u8 get_test_subdir_name(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_test_subdir_name");
    }
    return get_text(ctx, out, "Null testing subdirecotry name pointer in get_test_subdir_name()",
                    "get_test_subdir_name", &utf_context::test_subdir);
}

u8 set_rebaseline_flag(global_context* ctx, u8 value) {
    if (ctx == nullptr) {
        return null_context_error("set_rebaseline_flag");
    }
    utf_context* utf = harness_of(ctx, "set_rebaseline_flag");
    if (utf == nullptr) {
        return 0;
    }
    // Any nonzero value turns re-baselining on.
    utf->rebaseline = value;
    return 1;
}

u8 set_rebaseline_flag_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_rebaseline_flag_A");
    }
    return boolean_option_callback(ctx, args, index, "set_rebaseline_flag", "Rebaseline",
                                   [&](u8 value) { return set_rebaseline_flag(ctx, value); });
}

u8 get_rebaseline_flag(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_rebaseline_flag");
    }
    // With no subcontext it returns 0 and reports nothing, so that case looks the same as the flag
    // being off.
    const utf_context* utf = get_utf(ctx);
    return utf != nullptr ? utf->rebaseline : 0;
}
