/*
 * Checks the framework context's output routing, log file handling, subcontext registry and
 * argument helpers through Google Test. Most cases build a context whose log sits in a temporary
 * directory, run writes inside capture helpers, then compare standard output, standard error and
 * the log's bytes. A log opened by open_log_file is held: its file keeps its earlier bytes until
 * commit_log_file, close_log_file or the context's destruction commits it, so readers commit
 * first. Later groups check that the log refuses to be any file the run reads or writes, whatever
 * name reaches it.
 */
#include "fwk/fwk_args.h"
#include "fwk/fwk_context.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_validate.h"
#include "support/test_util.h"

#include <cerrno>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

// A context whose log is open in a private directory.
struct logged_context {
    // Each logged_context owns its own temp_dir, so every row of a table case gets a fresh
    // directory and log file.
    temp_dir dir;
    // Declared after dir, ctx is destroyed before dir, so the context finishes with its log while
    // the directory still exists.
    std::unique_ptr<global_context> ctx = make_context();
    std::string log_path;
    logged_context() {
        EXPECT_EQ(set_log_directory(ctx.get(), dir.path().c_str()), 1);
        EXPECT_EQ(set_log_file_fname(ctx.get(), "run.log"), 1);
        // A null mode is passed; the reopen case below shows a null mode starts the file over
        // while "a" appends.
        EXPECT_EQ(open_log_file(ctx.get(), nullptr), 1);
        log_path = dir.file("run.log");
    }
    // What the log holds once committed (the file is written from then on).
    std::string log() {
        // Committing first matters: until then the log is held and its file keeps earlier bytes,
        // so reading would miss this run's text.
        EXPECT_EQ(commit_log_file(ctx.get()), 1);
        // fflush pushes text still buffered by stdio into the file so read_file sees all of it.
        std::fflush(get_fwk(ctx.get())->log_file);
        return read_file(log_path);
    }
};

// inner_step and outer_step form a two-level failure chain: the inner report is written before the
// outer one, so output reads innermost first.
u8 inner_step(global_context* ctx) {
    fwk_error(ctx, "inner_step(): Input array must be at least one byte long");
    return 0;
}

u8 outer_step(global_context* ctx) {
    if (inner_step(ctx) == 0) {
        fwk_error(ctx, "outer_step(): Call to inner_step() failed");
        return 0;
    }
    return 1;
}

} // namespace

// capture_stdout also collects what fwk_error writes, as the expected string shows: "hello"
// followed by the framed "\nbad\n", with no log involved.
TEST(fwk_output, null_context_reaches_the_console_only) {
    std::string out = capture_stdout([] {
        fwk_print(nullptr, "hello");
        fwk_error(nullptr, "bad");
    });
    EXPECT_EQ(out, "hello\nbad\n");
}

// get_global_context alone registers no framework slot, so the print falls back to standard
// output; make_context, used elsewhere, gives a context where get_fwk returns a framework context.
TEST(fwk_output, context_without_framework_slot_prints_to_standard_output) {
    std::unique_ptr<global_context> ctx;
    ASSERT_EQ(get_global_context(&ctx), 1);
    EXPECT_EQ(capture_stdout([&] { fwk_print(ctx.get(), "x"); }), "x");
}

// capture_streams keeps the two streams apart; with a null context each routine reports on
// standard error under its own name, returns 0 and writes nothing to standard output.
TEST(fwk_output, null_context_convention_names_the_routine) {
    console_streams s = capture_streams([] {
        EXPECT_EQ(set_log_directory(nullptr, "/tmp"), 0);
        EXPECT_EQ(validate_input_file_A(nullptr, nullptr, 0), 0);
    });
    EXPECT_EQ(s.err, "\nset_log_directory: Invalid null global context pointer\n"
                     "\nvalidate_input_file_A: Invalid null global context pointer\n");
    EXPECT_EQ(s.out, "");
}

// Error reports, with the system's reason for a failure, go to standard error
// and all other text to standard output; the log gets both.
TEST(fwk_output, errors_go_to_standard_error_and_other_text_to_standard_output) {
    // Each row names a write, runs it on a fresh logged context, and gives the exact bytes
    // expected on standard output, on standard error and in the log.
    struct row {
        const char* what;
        std::function<void(global_context*)> write;
        std::string out, err, log;
    };
    // The system reason wraps sys_error_text in fixed text and blank lines and counts as an error,
    // so it goes to standard error and the log.
    const std::string reason =
        "\nThe system error message is:\n\n" + sys_error_text(ENOENT) + "\n\n";
    // Console-only rows reach the console but never the open log, and null-context rows never
    // touch lc's log. In the control-byte row, for example, the tab becomes "\x09", the carriage
    // return "\x0D" and the lone 0xFF "\xFF", while "\xC3\xA9" and the line feed pass through; the
    // expected text also escapes both bytes of "\xC2\x9B". The log receives the same escaped text
    // as the console.
    const std::vector<row> rows = {
        {"print", [](global_context* c) { fwk_print(c, "text"); }, "text", "", "text"},
        {"printf", [](global_context* c) { fwk_printf(c, "%d", 7); }, "7", "", "7"},
        {"error", [](global_context* c) { fwk_error(c, "bad"); }, "", "\nbad\n", "\nbad\n"},
        {"errorf", [](global_context* c) { fwk_errorf(c, "bad %d", 7); }, "", "\nbad 7\n",
         "\nbad 7\n"},
        {"system reason", [](global_context* c) { fwk_print_system_error(c, ENOENT); }, "", reason,
         reason},
        {"console-only print", [](global_context* c) { fwk_print_console_only(c, "s"); }, "s", "",
         ""},
        {"console-only error", [](global_context* c) { fwk_error_console_only(c, "h"); }, "",
         "\nh\n", ""},
        {"console-only print wiped",
         [](global_context* c) { fwk_print_console_only_wiped(c, "key"); }, "key", "", ""},
        {"console-only error wiped",
         [](global_context* c) { fwk_error_console_only_wiped(c, "key"); }, "", "\nkey\n", ""},
        {"null context error", [](global_context*) { fwk_error(nullptr, "n"); }, "", "\nn\n", ""},
        {"null context print", [](global_context*) { fwk_print(nullptr, "p"); }, "p", "", ""},
        // A name that reached a message as it was given still drives no
        // terminal: control bytes but the line feed, and bytes outside valid
        // UTF-8, are shown as "\xNN"; valid UTF-8 and the line feeds stay.
        {"print of control bytes",
         [](global_context* c) { fwk_print(c, "a\x1b[31m\tb\r\x7f\n\xc3\xa9\xff\xc2\x9b"); },
         "a\\x1B[31m\\x09b\\x0D\\x7F\n\xc3\xa9\\xFF\\xC2\\x9B", "",
         "a\\x1B[31m\\x09b\\x0D\\x7F\n\xc3\xa9\\xFF\\xC2\\x9B"},
        {"error naming a file with OSC and BEL",
         [](global_context* c) { fwk_errorf(c, "Error opening:\n\n%s", "p\x1b]0;X\x07q"); }, "",
         "\nError opening:\n\np\\x1B]0;X\\x07q\n", "\nError opening:\n\np\\x1B]0;X\\x07q\n"},
        {"console-only wiped key path with ESC",
         [](global_context* c) { fwk_print_console_only_wiped(c, "k\x1b[2Jey"); }, "k\\x1B[2Jey",
         "", ""},
        {"bad log file name", [](global_context* c) { EXPECT_EQ(set_log_file_fname(c, "a/b"), 0); },
         "", "\nLog file name must not contain any path characters\nBad log file name is: a/b\n\n",
         "\nLog file name must not contain any path characters\nBad log file name is: a/b\n\n"},
    };
    // A fresh logged_context per row keeps one row's log text out of the next row's comparison.
    for (const row& r : rows) {
        // SCOPED_TRACE adds the row name to any failure reported inside this iteration.
        SCOPED_TRACE(r.what);
        logged_context lc;
        console_streams s = capture_streams([&] { r.write(lc.ctx.get()); });
        EXPECT_EQ(s.out, r.out);
        EXPECT_EQ(s.err, r.err);
        // lc.log() commits before reading, so the comparison sees what the held log collected
        // during the write.
        EXPECT_EQ(lc.log(), r.log);
    }
}

// Both messages reach console and log in call order, each framed by a leading and a trailing line
// feed.
TEST(fwk_output, error_chain_prints_innermost_first_on_console_and_log) {
    logged_context lc;
    std::string out = capture_stdout([&] { EXPECT_EQ(outer_step(lc.ctx.get()), 0); });
    const std::string expected = "\ninner_step(): Input array must be at least one byte long\n"
                                 "\nouter_step(): Call to inner_step() failed\n";
    EXPECT_EQ(out, expected);
    EXPECT_EQ(lc.log(), expected);
}

// Each row sets the two switches and checks both outputs; both-off is left to its own case because
// set_output_flags refuses it.
TEST(fwk_output, switches_send_text_to_exactly_the_enabled_outputs) {
    struct row {
        u8 write_log, write_console;
        bool on_console, in_log;
    };
    for (row r : {row{1, 1, true, true}, row{1, 0, false, true}, row{0, 1, true, false}}) {
        logged_context lc;
        ASSERT_EQ(set_output_flags(lc.ctx.get(), r.write_log, r.write_console), 1);
        std::string out = capture_stdout([&] {
            fwk_print(lc.ctx.get(), "#I#value#i#");
            fwk_error(lc.ctx.get(), "oops");
        });
        // The error text lands on the captured console too, since capture_stdout gathers error
        // output as well.
        EXPECT_EQ(out, r.on_console ? "#I#value#i#\noops\n" : "");
        EXPECT_EQ(lc.log(), r.in_log ? "#I#value#i#\noops\n" : "");
    }
}

// An empty print adds nothing, but an empty error still writes its framing line feeds, so the log
// holds exactly two.
TEST(fwk_output, empty_text_writes_nothing_but_empty_error_frames_lines) {
    logged_context lc;
    capture_stdout([&] {
        fwk_print(lc.ctx.get(), "");
        fwk_error(lc.ctx.get(), "");
    });
    EXPECT_EQ(lc.log(), "\n\n");
}

// Console-only text, print or error, is kept out of the log without turning write_log off.
TEST(fwk_output, console_only_text_reaches_the_console_and_not_the_log) {
    logged_context lc;
    std::string out = capture_stdout([&] {
        fwk_print(lc.ctx.get(), "a");
        fwk_print_console_only(lc.ctx.get(), "secret");
        fwk_error_console_only(lc.ctx.get(), "hidden");
        fwk_print(lc.ctx.get(), "b");
    });
    // Console order is "a", "secret", the framed "\nhidden\n", then "b"; the log holds only "ab".
    EXPECT_EQ(out, "asecret\nhidden\nb");
    EXPECT_EQ(lc.log(), "ab");
    EXPECT_EQ(get_fwk(lc.ctx.get())->write_log, 1);
}

// log_paused switches the log off for its lifetime and, when it ends, puts back the write_log
// value it found when created.
TEST(fwk_output, paused_log_is_restored_to_the_setting_each_guard_found) {
    logged_context lc;
    fwk_context* fwk = get_fwk(lc.ctx.get());
    std::string out = capture_stdout([&] {
        log_paused outer(lc.ctx.get());
        {
            log_paused inner(lc.ctx.get());
            fwk_print(lc.ctx.get(), "x");
        }
        // inner found write_log already 0, set by outer, so its end restores 0 and the log stays
        // off until outer ends.
        EXPECT_EQ(fwk->write_log, 0);
        fwk_print(lc.ctx.get(), "y");
    });
    EXPECT_EQ(out, "xy");
    // When outer ends, the value it found, 1, is back.
    EXPECT_EQ(fwk->write_log, 1);
    capture_stdout([&] { fwk_print(lc.ctx.get(), "z"); });
    // Neither "x" nor "y" reached the log; only "z", written after both guards ended, did.
    EXPECT_EQ(lc.log(), "z");
}

// Console-only output has the same fallback as fwk_print: standard output when the context lacks a
// framework slot or is null.
TEST(fwk_output, console_only_text_without_framework_slot_reaches_standard_output) {
    std::unique_ptr<global_context> ctx;
    ASSERT_EQ(get_global_context(&ctx), 1);
    EXPECT_EQ(capture_stdout([&] { fwk_print_console_only(ctx.get(), "x"); }), "x");
    EXPECT_EQ(capture_stdout([&] { fwk_print_console_only(nullptr, "y"); }), "y");
}

// A refused setting reports its reason and leaves both switches at their default of 1.
TEST(fwk_output, both_switches_off_is_refused_and_changes_nothing) {
    auto ctx = make_context();
    std::string out = capture_stdout([&] { EXPECT_EQ(set_output_flags(ctx.get(), 0, 0), 0); });
    EXPECT_EQ(out, "\nWrite-log and write-console cannot both be FALSE\n");
    EXPECT_EQ(get_fwk(ctx.get())->write_log, 1);
    EXPECT_EQ(get_fwk(ctx.get())->write_console, 1);
}

// A null name takes the default log name, which is kept in its own field, so a later null restores
// it after another name was used.
TEST(fwk_log, null_name_on_fresh_context_becomes_default_and_stays_default) {
    auto ctx = make_context();
    ASSERT_EQ(set_log_file_fname(ctx.get(), nullptr), 1);
    fwk_context* fwk = get_fwk(ctx.get());
    EXPECT_EQ(fwk->log_file_fname, "tamro.txt");
    ASSERT_EQ(set_log_file_fname(ctx.get(), "other.log"), 1);
    EXPECT_EQ(fwk->log_file_fname, "other.log");
    EXPECT_EQ(fwk->default_log_file_fname, "tamro.txt");
    ASSERT_EQ(set_log_file_fname(ctx.get(), nullptr), 1);
    EXPECT_EQ(fwk->log_file_fname, "tamro.txt");
}

// Any name containing a slash, and the names "." and "..", is refused with a message quoting it,
// returning 0.
TEST(fwk_log, refuses_names_that_leave_the_log_directory) {
    auto ctx = make_context();
    for (const char* bad : {"a/b.log", "/etc/passwd", ".", ".."}) {
        std::string out = capture_stdout([&] { EXPECT_EQ(set_log_file_fname(ctx.get(), bad), 0); });
        EXPECT_EQ(out, std::string("\nLog file name must not contain any path characters\n"
                                   "Bad log file name is: ") +
                           bad + "\n\n");
    }
    // A backslash is an ordinary file-name character here.
    EXPECT_EQ(set_log_file_fname(ctx.get(), "a\\b.log"), 1);
}

// A fresh context has no saved directory, so a null directory has nothing to fall back on and is
// refused.
TEST(fwk_log, null_directory_needs_a_saved_default) {
    auto ctx = make_context();
    std::string out = capture_stdout([&] { EXPECT_EQ(set_log_directory(ctx.get(), nullptr), 0); });
    EXPECT_EQ(out, "\nset_log_directory(): Can only pass null log directory if there is already a "
                   "saved value\n");
}

// A 2000-character absolute path is cut to its first 1024 characters: the validation error quotes
// exactly those 1024, and the first 1025 never appear.
TEST(fwk_log, long_directory_is_cut_to_1024_characters_before_validation) {
    auto ctx = make_context();
    std::string dir(2000, 'd');
    dir[0] = '/';
    std::string out =
        capture_stdout([&] { EXPECT_EQ(set_log_directory(ctx.get(), dir.c_str()), 0); });
    EXPECT_NE(out.find("Error validating directory \"" + dir.substr(0, 1024) + "\""),
              std::string::npos);
    EXPECT_EQ(out.find(dir.substr(0, 1025)), std::string::npos);
}

TEST(fwk_log, reopen_appends_or_overwrites_and_moves_with_the_directory) {
    logged_context lc;
    temp_dir other;
    // This print is not captured; it reaches the log as the first text after the constructor's
    // open.
    fwk_print(lc.ctx.get(), "first");
    // Reopening with "a" keeps what the log already has, so it reads "first+second".
    ASSERT_EQ(open_log_file(lc.ctx.get(), "a"), 1);
    capture_stdout([&] { fwk_print(lc.ctx.get(), "+second"); });
    EXPECT_EQ(lc.log(), "first+second");
    // A null mode starts the file over, leaving only "third".
    ASSERT_EQ(open_log_file(lc.ctx.get(), nullptr), 1);
    capture_stdout([&] { fwk_print(lc.ctx.get(), "third"); });
    EXPECT_EQ(lc.log(), "third");

    // After the directory changes, the next open writes run.log in the new directory, and the old
    // file keeps "third".
    ASSERT_EQ(set_log_directory(lc.ctx.get(), other.path().c_str()), 1);
    ASSERT_EQ(open_log_file(lc.ctx.get(), "a"), 1);
    capture_stdout([&] { fwk_print(lc.ctx.get(), "elsewhere"); });
    ASSERT_EQ(close_log_file(lc.ctx.get()), 1);
    EXPECT_EQ(read_file(other.file("run.log")), "elsewhere");
    EXPECT_EQ(read_file(lc.log_path), "third");
    // Closing clears the recorded log path.
    EXPECT_TRUE(get_fwk(lc.ctx.get())->log_file_path.empty());
}

TEST(fwk_log, log_file_is_private_and_never_follows_a_planted_link) {
    temp_dir dir;
    auto ctx = make_context();
    ASSERT_EQ(set_log_directory(ctx.get(), dir.path().c_str()), 1);
    ASSERT_EQ(set_log_file_fname(ctx.get(), "run.log"), 1);
    ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("run.log").c_str(), &st), 0);
    // The log is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(close_log_file(ctx.get()), 1);

    write_file(dir.file("target"), "keep");
    // A symlink planted at the log's name must make the open fail rather than write through to
    // target.
    ASSERT_EQ(::symlink(dir.file("target").c_str(), dir.file("link.log").c_str()), 0);
    ASSERT_EQ(set_log_file_fname(ctx.get(), "link.log"), 1);
    std::string out = capture_stdout([&] { EXPECT_EQ(open_log_file(ctx.get(), nullptr), 0); });
    EXPECT_NE(out.find("\nError opening log file:\n"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("target")), "keep");
    // After the refused open the context records no open log.
    EXPECT_EQ(get_fwk(ctx.get())->log_file_open, 0);
}

// open_log_file checks both settings first; a fresh context has neither, so even mode "w" is
// refused.
TEST(fwk_log, opening_without_directory_and_name_is_refused) {
    auto ctx = make_context();
    std::string out = capture_stdout([&] { EXPECT_EQ(open_log_file(ctx.get(), "w"), 0); });
    EXPECT_EQ(out, "\n\nMust set log directory and log file name before opening log file\n\n");
}

// ASSERT_EXIT runs the block in a child process; std::exit skips destructors of locals such as
// ctx, so the held text must reach the file through what exit itself runs.
TEST(fwk_log, log_text_reaches_disk_when_the_program_exits_without_closing) {
    temp_dir dir;
    std::string path = dir.file("exit.log");
    ASSERT_EXIT(
        {
            auto ctx = make_context();
            set_log_directory(ctx.get(), dir.path().c_str());
            set_log_file_fname(ctx.get(), "exit.log");
            open_log_file(ctx.get(), nullptr);
            fwk_print(ctx.get(), "no newline at the end");
            std::exit(1);
        },
        testing::ExitedWithCode(1), "");
    // The parent reads the file only after the child has exited.
    EXPECT_EQ(read_file(path), "no newline at the end");
}

namespace {

// A context with its log directory set to `dir` and its log named `name`.
std::unique_ptr<global_context> context_logging_to(const temp_dir& dir, const char* name) {
    // Only the directory and name are set; the caller decides when and how the log opens.
    auto ctx = make_context();
    EXPECT_EQ(set_log_directory(ctx.get(), dir.path().c_str()), 1);
    EXPECT_EQ(set_log_file_fname(ctx.get(), name), 1);
    return ctx;
}

} // namespace

TEST(fwk_held_log, the_file_keeps_its_bytes_until_the_log_is_committed_at_its_close) {
    temp_dir dir;
    write_file(dir.file("run.log"), "the log of an earlier run");
    auto ctx = context_logging_to(dir, "run.log");
    ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
    // Right after opening, the log is held: nothing written yet goes to the file.
    EXPECT_TRUE(log_file_held(ctx.get()));
    capture_stdout([&] {
        fwk_print(ctx.get(), "dropped");
        // A new log in the same file starts over, as an emptied file would.
        ASSERT_EQ(open_log_file(ctx.get(), "w"), 1);
        fwk_print(ctx.get(), "first ");
        fwk_error(ctx.get(), "second");
    });
    // While held, the file still has the earlier run's bytes.
    EXPECT_EQ(read_file(dir.file("run.log")), "the log of an earlier run");
    ASSERT_EQ(close_log_file(ctx.get()), 1);
    // Closing commits: the file holds only the text since the "w" reopen, including fwk_error's
    // framing.
    EXPECT_EQ(read_file(dir.file("run.log")), "first \nsecond\n");

    // Committed early, the log is written as the run goes.
    ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
    capture_stdout([&] { fwk_print(ctx.get(), "before "); });
    // Committing mid-run writes the held "before " and sends later text straight to the file.
    ASSERT_EQ(commit_log_file(ctx.get()), 1);
    EXPECT_FALSE(log_file_held(ctx.get()));
    capture_stdout([&] { fwk_print(ctx.get(), "after\n"); });
    EXPECT_EQ(read_file(dir.file("run.log")), "before after\n");
    ASSERT_EQ(close_log_file(ctx.get()), 1);
}

// Leaving the scope destroys the context with its log open and uncommitted; the file then holds
// this run's text in place of "old".
TEST(fwk_held_log, a_context_that_goes_without_closing_its_log_commits_it) {
    temp_dir dir;
    write_file(dir.file("run.log"), "old");
    {
        auto ctx = context_logging_to(dir, "run.log");
        ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
        capture_stdout([&] { fwk_print(ctx.get(), "a failed run"); });
    }
    EXPECT_EQ(read_file(dir.file("run.log")), "a failed run");
}

TEST(fwk_held_log, a_log_that_is_a_file_of_the_run_is_refused_naming_both_and_never_emptied) {
    struct case_t {
        const char* what;
        bool exists;    // the file is there before the log opens
        bool by_status; // checked by its status rather than its path
    };
    for (const case_t& c :
         {case_t{"an existing file", true, false}, case_t{"an existing file by status", true, true},
          case_t{"a file not written yet", false, false}}) {
        SCOPED_TRACE(c.what);
        temp_dir dir;
        const std::string path = dir.file("victim.bin");
        if (c.exists) {
            write_file(path, "the user's bytes");
        }
        // The log is pointed at the very file the run treats as its input.
        auto ctx = context_logging_to(dir, "victim.bin");
        ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
        std::string out = capture_stdout([&] {
            fwk_print(ctx.get(), "held text");
            if (c.by_status) {
                file_status st;
                ASSERT_EQ(plat_stat(path.c_str(), st), 0);
                EXPECT_EQ(refuse_log_as_run_file(ctx.get(), "input file", path.c_str(), st), 0);
            } else {
                EXPECT_EQ(refuse_log_as_run_file(ctx.get(), "input file", path.c_str()), 0);
            }
        });
        // The message quotes the log path and then the run file's path, here the same string.
        EXPECT_NE(out.find("The log file \"" + path + "\" is the input file \"" + path + "\""),
                  std::string::npos)
            << out;
        // The run fails; nothing it logs reaches the file, and the close fails too.
        capture_stdout([&] {
            fwk_print(ctx.get(), "more text");
            EXPECT_EQ(close_log_file(ctx.get()), 0);
        });
        // An existing file keeps its bytes; a file the log would have created is not left behind.
        if (c.exists) {
            EXPECT_EQ(read_file(path), "the user's bytes");
        } else {
            file_status st;
            EXPECT_NE(plat_stat(path.c_str(), st), 0) << "the log's new file was left";
        }
        // Not even added to afterwards.
        capture_stdout([&] { EXPECT_EQ(open_log_file(ctx.get(), "a"), 0); });
        if (c.exists) {
            EXPECT_EQ(read_file(path), "the user's bytes");
        }
    }
}

// Before the log opens, refuse_log_as_run_file returns 1, yet the later open is refused, naming
// the properties file, and the file is untouched.
TEST(fwk_held_log, a_file_of_the_run_checked_before_the_log_opens_stops_the_open) {
    temp_dir dir;
    const std::string path = dir.file("settings.properties");
    write_file(path, "Key=value\n");
    auto ctx = context_logging_to(dir, "settings.properties");
    file_status st;
    ASSERT_EQ(plat_stat(path.c_str(), st), 0);
    EXPECT_EQ(refuse_log_as_run_file(ctx.get(), "properties file", path.c_str(), st), 1);
    std::string out = capture_stdout([&] { EXPECT_EQ(open_log_file(ctx.get(), nullptr), 0); });
    EXPECT_NE(out.find("is the properties file \"" + path + "\""), std::string::npos) << out;
    EXPECT_EQ(read_file(path), "Key=value\n");
    EXPECT_EQ(get_fwk(ctx.get())->log_file_open, 0);
}

TEST(fwk_held_log, a_log_file_with_a_second_name_is_refused_and_left_as_it_was) {
    temp_dir dir;
    write_file(dir.file("auth.dat"), "secret file");
    // The hard link gives auth.dat's data a second name, run.log, so writing the log would change
    // auth.dat.
    ASSERT_EQ(::link(dir.file("auth.dat").c_str(), dir.file("run.log").c_str()), 0);
    auto ctx = context_logging_to(dir, "run.log");
    std::string out = capture_stdout([&] { EXPECT_EQ(open_log_file(ctx.get(), nullptr), 0); });
    EXPECT_NE(out.find("The log file \"" + dir.file("run.log") +
                       "\" has more than one name (hard links)"),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(dir.file("auth.dat")), "secret file");

    // A second name made while the log is held is found before the file is emptied.
    auto later = context_logging_to(dir, "later.log");
    write_file(dir.file("later.log"), "kept");
    ASSERT_EQ(open_log_file(later.get(), nullptr), 1);
    // This second name appears after the log opened; close finds it before emptying the file,
    // fails and leaves "kept".
    ASSERT_EQ(::link(dir.file("later.log").c_str(), dir.file("other.name").c_str()), 0);
    out = capture_stdout([&] { EXPECT_EQ(close_log_file(later.get()), 0); });
    EXPECT_NE(out.find("has more than one name"), std::string::npos) << out;
    EXPECT_EQ(read_file(dir.file("other.name")), "kept");
}

TEST(fwk_held_log, every_opening_function_of_the_platform_layer_refuses_the_log_under_any_name) {
    temp_dir dir;
    const std::string log = dir.file("run.log");
    write_file(log, "old log");
    ASSERT_EQ(::symlink(log.c_str(), dir.file("alias").c_str()), 0);
    write_file(dir.file("staged"), "new");
    auto ctx = context_logging_to(dir, "run.log");
    ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
    // Each opener is tried with the log's own path and with a symlink to it.
    for (const std::string& name : {log, dir.file("alias")}) {
        SCOPED_TRACE(name);
        unique_file f;
        EXPECT_EQ(open_read_stream(name.c_str(), f), run_log_file_error);
        EXPECT_EQ(open_private_stream(name.c_str(), open_how::read, f),
                  name == log ? run_log_file_error : ELOOP);
        EXPECT_EQ(open_rewrite_stream(name.c_str(), f), name == log ? run_log_file_error : ELOOP);
        unique_fd fd;
        EXPECT_EQ(open_read_fd(name.c_str(), fd), run_log_file_error);
        replacing_writer w;
        EXPECT_EQ(w.open(name.c_str()), run_log_file_error);
        // Renaming a file onto the log's name is refused too, so staged keeps its bytes.
        EXPECT_EQ(plat_rename(dir.file("staged").c_str(), name.c_str()), run_log_file_error);
    }
    file_wiper wiper;
    file_wiper::found what = file_wiper::found::none;
    EXPECT_EQ(wiper.open(log.c_str(), &what), run_log_file_error);
    // The error code has its own text naming the log's path.
    EXPECT_NE(sys_error_text(run_log_file_error).find("log file of this run, \"" + log + "\""),
              std::string::npos);
    // Met below the framework, the log is given up at its close, which fails.
    std::string out = capture_stdout([&] {
        fwk_print(ctx.get(), "held");
        EXPECT_EQ(close_log_file(ctx.get()), 0);
    });
    EXPECT_NE(out.find("The log file \"" + log + "\" was met as a file the run reads or writes"),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(log), "old log");
    EXPECT_EQ(read_file(dir.file("staged")), "new");

    // Once the log is closed, the file is an ordinary file again.
    unique_file f;
    // After close the same path opens normally, returning 0.
    EXPECT_EQ(open_read_stream(log.c_str(), f), 0);
}

TEST(fwk_held_log, the_log_is_found_in_its_directory_by_name) {
    temp_dir dir;
    auto ctx = context_logging_to(dir, "LP_x.txt");
    std::string name;
    // Before opening, no log exists, so no directory holds it.
    EXPECT_FALSE(log_file_in_directory(ctx.get(), dir.path().c_str(), &name));
    ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
    // The directory matches even when written with a trailing "/.", and the log's file name is
    // returned.
    EXPECT_TRUE(log_file_in_directory(ctx.get(), (dir.path() + "/.").c_str(), &name));
    EXPECT_EQ(name, "LP_x.txt");
    temp_dir other;
    EXPECT_FALSE(log_file_in_directory(ctx.get(), other.path().c_str(), &name));
    // A file of the same name in another directory is not the log, so it is allowed.
    EXPECT_EQ(refuse_log_as_run_file(ctx.get(), "output file", other.file("LP_x.txt").c_str()), 1);
    // A path that names nothing is the log's when it is where the log is.
    ASSERT_EQ(::unlink(dir.file("LP_x.txt").c_str()), 0);
    std::string out = capture_stdout([&] {
        EXPECT_EQ(
            refuse_log_as_run_file(ctx.get(), "output file", (dir.path() + "/./LP_x.txt").c_str()),
            0);
        // Close fails after the refusal, as in the earlier run-file cases.
        EXPECT_EQ(close_log_file(ctx.get()), 0);
    });
    EXPECT_NE(out.find("is the output file"), std::string::npos) << out;
}

TEST(fwk_registry, refuses_bad_index_empty_function_and_occupied_slot) {
    std::unique_ptr<global_context> ctx;
    ASSERT_EQ(get_global_context(&ctx), 1);
    // Index 7 is refused; the message gives 6 as the highest index.
    std::string out =
        capture_stdout([&] { EXPECT_EQ(register_subcontext(ctx.get(), 7, get_fwk_context), 0); });
    EXPECT_EQ(out, "\nregister_subcontext: Invalid context index 7.  Maximum value is 6\n");
    out = capture_stdout([&] { EXPECT_EQ(register_subcontext(ctx.get(), 0, nullptr), 0); });
    EXPECT_EQ(out, "\nregister_subcontext(): Invalid null subcontext get() function pointer\n");
    ASSERT_EQ(register_subcontext(ctx.get(), 0, get_fwk_context), 1);
    // The first registration's object is kept so the refused duplicate can be shown to leave it in
    // place.
    subcontext* first = ctx->slots[0].get();
    out = capture_stdout([&] { EXPECT_EQ(register_subcontext(ctx.get(), 0, get_fwk_context), 0); });
    EXPECT_EQ(out, "\nregister_subcontext(): Global context already has an entry at index 0\n");
    EXPECT_EQ(ctx->slots[0].get(), first);
    // Freeing resets the caller's pointer to null.
    ASSERT_EQ(free_global_context(&ctx), 1);
    EXPECT_EQ(ctx, nullptr);
}

TEST(fwk_registry, framework_defaults) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    ASSERT_NE(fwk, nullptr);
    EXPECT_EQ(fwk->write_log, 1);
    EXPECT_EQ(fwk->write_console, 1);
    EXPECT_EQ(fwk->rule_cache_size, 10);
    EXPECT_EQ(fwk->input_file, stdin);
    EXPECT_EQ(fwk->log_file_open, 0);
    std::string dump = capture_stdout([&] { dump_fkw_context(ctx.get(), fwk); });
    // rfind at position 0 checks that the dump starts with its header line, whose address follows
    // "#I#0x".
    EXPECT_EQ(dump.rfind("\ndump_fkw_context(): displaying framework context #I#0x", 0), 0u);
    // input_file defaults to stdin, which the dump shows as "(Standard Input)".
    EXPECT_NE(dump.find("(Standard Input)"), std::string::npos);
}

namespace {

// Builds an argument table holding one entry named LogFile; setup_byte 1 makes
// set_log_file_fname_A open the log as well, as the next case shows.
arg_proc_context one_arg(const std::string& value, u32 flags, u8 setup_byte) {
    arg_proc_context args;
    cmdline_arg arg;
    arg.name = "LogFile";
    arg.value = value;
    arg.flags = flags;
    arg.setup_byte = setup_byte;
    args.args.push_back(arg);
    return args;
}

} // namespace

TEST(fwk_log_options, log_file_option_opens_the_log_only_with_setup_byte) {
    temp_dir dir;
    auto ctx = make_context();
    ASSERT_EQ(set_log_directory(ctx.get(), dir.path().c_str()), 1);
    auto args = one_arg("a.log", ARG_FROM_CMDLINE, 0);
    ASSERT_EQ(set_log_file_fname_A(ctx.get(), &args, 0), 1);
    // With setup byte 0 the name is taken but the log stays closed.
    EXPECT_EQ(get_fwk(ctx.get())->log_file_open, 0);
    args = one_arg("b.log", ARG_FROM_CMDLINE, 1);
    ASSERT_EQ(set_log_file_fname_A(ctx.get(), &args, 0), 1);
    EXPECT_EQ(get_fwk(ctx.get())->log_file_open, 1);
    // With setup byte 1 the log opens at the saved directory joined with the new name.
    EXPECT_EQ(get_fwk(ctx.get())->log_file_path, dir.file("b.log"));
}

// An ARG_NO_VALUE entry makes both setters return 1 and change nothing; a null table returns 0
// without a message.
TEST(fwk_log_options, option_without_value_does_nothing_and_null_table_fails_silently) {
    auto ctx = make_context();
    auto args = one_arg("ignored", ARG_NO_VALUE, 1);
    std::string out = capture_stdout([&] {
        EXPECT_EQ(set_log_file_fname_A(ctx.get(), &args, 0), 1);
        EXPECT_EQ(set_log_directory_A(ctx.get(), &args, 0), 1);
        EXPECT_EQ(set_log_directory_A(ctx.get(), nullptr, 0), 0);
    });
    EXPECT_EQ(out, "");
    EXPECT_TRUE(get_fwk(ctx.get())->log_file_fname.empty());
}

// In test mode the setter prints what it would apply between the ignore markers and applies
// nothing, so the name stays empty.
TEST(fwk_log_options, test_mode_prints_what_would_be_applied_in_an_ignore_block) {
    auto ctx = make_context();
    get_fwk(ctx.get())->cmdline_test_mode = 1;
    auto args = one_arg("x.log", ARG_FROM_CMDLINE, 1);
    std::string out =
        capture_stdout([&] { EXPECT_EQ(set_log_file_fname_A(ctx.get(), &args, 0), 1); });
    EXPECT_NE(out.find("#Begin_Ignore_Lines#"), std::string::npos);
    EXPECT_NE(out.find("#End_Ignore_Lines#"), std::string::npos);
    EXPECT_TRUE(get_fwk(ctx.get())->log_file_fname.empty());
}

TEST(fwk_args, string_list_to_string_joins_and_checks_its_room) {
    auto ctx = make_context();
    std::vector<std::string> list{"A", "B", "C"};
    std::string out;
    // "A|B|C" is 5 characters and the size check counts one more, 6, which fits a limit of 6.
    ASSERT_EQ(string_list_to_string(ctx.get(), list, &out, 6, '|'), 1);
    EXPECT_EQ(out, "A|B|C");
    std::string msg =
        capture_stdout([&] { EXPECT_EQ(string_list_to_string(ctx.get(), list, &out, 5, '|'), 0); });
    EXPECT_EQ(msg, "\nstring_list_to_string(): Output string too small for output (max= 5, "
                   "current= 6)\n");
    msg = capture_stdout(
        [&] { EXPECT_EQ(string_list_to_string(ctx.get(), list, &out, 10, '\n'), 0); });
    EXPECT_EQ(msg, "\nstring_list_to_string(): Separator character (0x0a) is not a graphic "
                   "character, space, or tab\n");
    // An empty list counts 1, so a limit of 1 succeeds and yields an empty string.
    ASSERT_EQ(string_list_to_string(ctx.get(), {}, &out, 1, ','), 1);
    EXPECT_EQ(out, "");
}
