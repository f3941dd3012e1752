/*
 * Tests for `run_os_command`, `direct_text_substitution` and `get_user_temp_dir`, each driven
 * through a fresh context. `log_fixture` gives each case a log opened in its own temporary
 * directory. `log_text` commits the log before reading its file, so a test snapshots the log, runs
 * a command, and compares only what was appended. Exit statuses and output are checked against
 * what `sh` itself does with the same command line, via `shell_oracle`. Most cases also require
 * that no capture file is left beside the log.
 */
#include "fwk/fwk_context.h"
#include "fwk/fwk_oscmd.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_proc.h"
#include "support/test_util.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

// A context whose log is open in a private directory.
struct log_fixture {
    // Private directory holding the log; it is removed together with the fixture.
    temp_dir dir;
    // Either `dir` itself or a subdirectory of it named by `sub`.
    std::string log_dir;
    std::unique_ptr<global_context> ctx = make_context();

    // A non-empty `sub` puts the log in a subdirectory with that exact name, created with mode
    // 0700, so a test can put arbitrary text into the log directory path. EXPECT rather than
    // ASSERT lets a constructor failure still leave a usable object.
    explicit log_fixture(const std::string& sub = "") {
        log_dir = sub.empty() ? dir.path() : dir.file(sub);
        if (!sub.empty()) {
            EXPECT_EQ(::mkdir(log_dir.c_str(), 0700), 0);
        }
        // Order matters: directory, then file name, then open; each call returns 1 on success.
        EXPECT_EQ(set_log_directory(ctx.get(), log_dir.c_str()), 1);
        EXPECT_EQ(set_log_file_fname(ctx.get(), "tamro.txt"), 1);
        EXPECT_EQ(open_log_file(ctx.get(), nullptr), 1);
    }
    // Must match the file name given to `set_log_file_fname` above.
    std::string log_path() const { return log_dir + "/tamro.txt"; }
    // What the log holds, committed (written to its file) first.
    std::string log_text() const {
        // Committing writes held log text to the file, and the flush pushes stdio's buffer out, so
        // `read_file` sees every byte written so far.
        EXPECT_EQ(commit_log_file(ctx.get()), 1);
        fwk_context* fwk = get_fwk(ctx.get());
        if (fwk->log_file != nullptr) {
            std::fflush(fwk->log_file);
        }
        return read_file(log_path());
    }
    // Names in the log directory other than the log itself.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        // Not recursive. A capture file left behind by a run would show up here, so an empty
        // result means the run cleaned up after itself.
        for (const auto& e : fs::directory_iterator(log_dir)) {
            if (e.path().filename() != "tamro.txt") {
                out.push_back(e.path().filename().string());
            }
        }
        return out;
    }
};

// Runs a command line the way the shell's own redirection would:
// sh -c 'CMD' >f 2>&1; echo $?
int shell_oracle(const std::string& cmd, const std::string& out_file, const std::string& cwd) {
    ::setenv("TAMRO_TEST_CMD", cmd.c_str(), 1);
    ::setenv("TAMRO_TEST_OUT", out_file.c_str(), 1);
    ::setenv("TAMRO_TEST_CWD", cwd.c_str(), 1);
    // The command, output file and directory reach the outer shell only as environment variables,
    // so their text is never parsed as outer shell syntax. The trailing `echo $?` prints the inner
    // shell's status. For example "3\n" gives 3 through `atoi`, and a shell killed by SIGTERM
    // gives 143 (128 + 15).
    std::string status;
    run_shell("cd \"$TAMRO_TEST_CWD\" && { sh -c \"$TAMRO_TEST_CMD\" >\"$TAMRO_TEST_OUT\" 2>&1; "
              "echo $?; }",
              &status);
    return std::atoi(status.c_str());
}

// Recursive search, used to find whether a stray "pwned" file was made anywhere under a directory.
bool any_file_named(const std::string& root, const std::string& name) {
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.path().filename() == name) {
            return true;
        }
    }
    return false;
}

} // namespace

// Each command gives the same exit status and the same interleaved stdout and stderr as the
// oracle. The cases cover ordinary exits, 126, 127, a missing program, a non-executable file and a
// shell killed by its own signal.
TEST(os_command, exit_status_and_output_match_the_shell) {
    const char* commands[] = {
        "echo hello; echo to-stderr >&2",
        "printf 'a\\nb\\n'; exit 3",
        "echo x; exit 126",
        "exit 127",
        "no_such_program_tamro_xyz",
        "/etc/passwd",
        "echo before; kill -TERM $$",
        "kill -KILL $$",
    };
    for (const char* cmd : commands) {
        SCOPED_TRACE(cmd);
        // A fresh fixture per command, so the log and the leftovers check start empty.
        log_fixture f;
        // The oracle's file sits beside the fixture's directory, not in it, so it never counts as
        // a leftover; it is removed at the end of each iteration.
        std::string oracle_out = f.dir.path() + "-oracle.txt";
        int expected = shell_oracle(cmd, oracle_out, f.dir.path());
        std::string before = f.log_text();
        // Sentinel that no real status takes, proving `rc` was written.
        s32 rc = -12345;
        // The runner returns 1 even when the command fails or is killed; the command's own outcome
        // is only in `rc`.
        ASSERT_EQ(run_os_command(f.ctx.get(), {"sh", "-c", cmd}, &rc, 0, 0), 1);
        EXPECT_EQ(rc, expected);
        // Matching the oracle file means stdout and stderr reach the log in the order `>f 2>&1`
        // would give.
        EXPECT_EQ(f.log_text(), before + read_file(oracle_out));
        EXPECT_TRUE(f.leftovers().empty());
        // The log stays open after a run.
        EXPECT_EQ(get_fwk(f.ctx.get())->log_file_open, 1);
        fs::remove(oracle_out);
    }
}

TEST(os_command, programs_that_cannot_start_report_as_the_shell_does) {
    log_fixture f;
    temp_dir other;
    // The file sits in a directory apart from the log and has mode 0644. Running it fails with
    // "Permission denied", which the shell reports as 126.
    std::string plain = other.file("not_executable");
    write_file(plain, "echo never\n");
    ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
    struct row {
        std::string program;
        const char* reason;
    };
    // A name not found on PATH is reported with the reason the lookup met: "No
    // such file or directory" (the shell: "not found"), or "Permission denied"
    // where PATH holds a directory the user may not search (the shell says the
    // same, and both give 127 as nothing was found).
    for (const row& r :
         {row{"/nonexistent/tamro_prog", "No such file or directory"},
          row{"no_such_program_tamro_xyz", nullptr}, row{plain, "Permission denied"}}) {
        SCOPED_TRACE(r.program);
        // The name is quoted so the shell treats it as one word. The output file "o" is
        // overwritten by each row.
        int expected = shell_oracle("\"" + r.program + "\"", other.file("o"), other.path());
        // For the PATH-lookup row the reason is taken from the shell's own message. Trailing
        // newlines are stripped and the text after the last ": " is kept, so a line ending in ":
        // not found" yields "not found", which is then mapped to the errno wording.
        std::string reason = r.reason != nullptr ? r.reason : "";
        if (reason.empty()) {
            std::string said = read_file(other.file("o"));
            while (!said.empty() && said.back() == '\n') {
                said.pop_back();
            }
            reason = said.substr(said.rfind(": ") + 2);
            // The shell's words for ENOENT.
            if (reason == "not found") {
                reason = "No such file or directory";
            }
        }
        std::string before = f.log_text();
        s32 rc = 0;
        // The extra argument shows that arguments do not change the message.
        ASSERT_EQ(run_os_command(f.ctx.get(), {r.program, "arg"}, &rc, 0, 0), 1);
        EXPECT_EQ(rc, expected);
        // A program that cannot start adds exactly one line to the log: "program: reason".
        EXPECT_EQ(f.log_text(), before + r.program + ": " + reason + "\n");
        EXPECT_TRUE(f.leftovers().empty());
    }
}

// A caller that asks for the command's errors gets them (up to its cap) and
// why it could not start; the log gets the output, then the errors, whole.
TEST(os_command, errors_kept_apart_reach_the_caller_and_the_log_after_the_output) {
    temp_dir other;
    const std::string plain = other.file("not_executable");
    write_file(plain, "echo never\n");
    ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
    struct row {
        std::vector<std::string> command;
        s32 rc;
        int start_error;
        std::string errors; // what the caller gets
        std::string logged; // what the log gets
    };
    // Each row gives the expected status, the errno from the failed start (0 when the program
    // started), the text the caller gets, and the text the log gets.
    const std::vector<row> rows = {
        {{"sh", "-c", "echo out1; echo err1 >&2; echo out2; echo err2 >&2; exit 3"},
         3,
         0,
         "err1\nerr2\n",
         "out1\nout2\nerr1\nerr2\n"},
        {{"sh", "-c", "echo quiet"}, 0, 0, "", "quiet\n"},
        {{"sh", "-c", "printf 0123456789ABCDEF >&2; exit 1"},
         1,
         0,
         "0123456789ABCDEF",
         "0123456789ABCDEF"},
        {{"sh", "-c", "echo before; kill -TERM $$"},
         143,
         0,
         "Terminated\n",
         "before\nTerminated\n"},
        {{plain}, 126, EACCES, plain + ": Permission denied\n", plain + ": Permission denied\n"},
        {{other.file("missing")},
         127,
         ENOENT,
         other.file("missing") + ": No such file or directory\n",
         other.file("missing") + ": No such file or directory\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.command.back());
        log_fixture f;
        const std::string before = f.log_text();
        // "stale" must be replaced, which matters for the row that expects empty errors.
        std::string errors = "stale";
        int start_error = -1;
        os_command_extras extras;
        extras.errors = &errors;
        // With a cap of 12, "err1\nerr2\n" (10 characters) fits whole, while "0123456789ABCDEF"
        // reaches the caller as "0123456789AB". The log still gets all 16 characters.
        extras.errors_max = 12;
        extras.start_error = &start_error;
        s32 rc = 0;
        ASSERT_EQ(run_os_command(f.ctx.get(), r.command, &rc, 0, 0, nullptr, nullptr, 0, &extras),
                  1);
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(start_error, r.start_error);
        // A text longer than the cap is cut to it.
        EXPECT_EQ(errors, r.errors.substr(0, 12));
        // The log holds all stdout first and then all stderr, not the two interleaved as in the
        // first test.
        EXPECT_EQ(f.log_text(), before + r.logged);
        EXPECT_TRUE(f.leftovers().empty());
    }
}

TEST(os_command, bare_names_are_found_beside_the_running_program) {
    log_fixture f;
    // The process id keeps the probe's name unique to this process; the file lives in the test
    // executable's own directory.
    std::string probe = self_exe_dir() + "/tamro_beside_probe_" + std::to_string(::getpid());
    write_file(probe, "#!/bin/sh\necho \"beside: $0 $1\"\n");
    ASSERT_EQ(::chmod(probe.c_str(), 0700), 0);
    std::string name = fs::path(probe).filename();
    s32 rc = -1;
    // EXPECT, not ASSERT, so the probe is still removed on failure.
    EXPECT_EQ(run_os_command(f.ctx.get(), {name, "arg"}, &rc, 0, 0), 1);
    fs::remove(probe);
    EXPECT_EQ(rc, 0);
    // `$0` is the probe's full path, showing the bare name was resolved to the file beside the
    // running program.
    EXPECT_EQ(f.log_text(), "beside: " + probe + " arg\n");
}

TEST(os_command, child_gets_null_input_private_capture_and_no_other_descriptors) {
    struct row {
        const char* cmd;
        const char* expected;
    };
    // stdin is /dev/null. The capture `/dev/stdout` leads to has mode 600 (`-L` follows the link).
    // Only 0, 1 and 2 are inherited; 3 is the descriptor `ls` opens to read the listing. `cat`
    // reads an empty input and prints nothing.
    for (const row& r :
         {row{"readlink /proc/self/fd/0", "/dev/null\n"}, row{"stat -L -c %a /dev/stdout", "600\n"},
          row{"ls /proc/self/fd", "0\n1\n2\n3\n"}, row{"cat", ""}}) {
        SCOPED_TRACE(r.cmd);
        log_fixture f;
        std::string before = f.log_text();
        s32 rc = -1;
        ASSERT_EQ(run_os_command(f.ctx.get(), {"sh", "-c", r.cmd}, &rc, 0, 0), 1);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(f.log_text(), before + r.expected);
    }
}

TEST(os_command, capture_is_appended_or_discarded_and_always_deleted) {
    temp_dir listed;
    write_file(listed.file("b.txt"), "b");
    write_file(listed.file("a.txt"), "a");
    // 0 appends the command's output to the log; 1 discards it. The capture is deleted in both
    // cases.
    for (u8 no_append : {u8{0}, u8{1}}) {
        SCOPED_TRACE(static_cast<int>(no_append));
        log_fixture f;
        // Lines printed before and after the run show where the command's output is placed.
        fwk_print(f.ctx.get(), "own line\n");
        s32 rc = -1;
        ASSERT_EQ(run_os_command(f.ctx.get(), {"ls", "-1", listed.path()}, &rc, 0, no_append), 1);
        EXPECT_EQ(rc, 0);
        fwk_print(f.ctx.get(), "after\n");
        // `ls -1` sorts, so a.txt comes first even though b.txt was written first.
        EXPECT_EQ(f.log_text(),
                  no_append ? "own line\nafter\n" : "own line\na.txt\nb.txt\nafter\n");
        EXPECT_TRUE(f.leftovers().empty());
    }
}

TEST(os_command, a_held_log_takes_the_output_and_leaves_its_file_as_it_was_until_committed) {
    log_fixture f;
    // What the file held when the log opened, written through another name.
    write_file(f.log_path(), "an earlier run's log\n");
    // Console echo is captured only to keep it out of the test output.
    capture_stdout([&] { fwk_print(f.ctx.get(), "own line\n"); });
    s32 rc = -1;
    ASSERT_EQ(run_os_command(f.ctx.get(), {"sh", "-c", "echo out; echo err >&2"}, &rc, 0, 0), 1);
    EXPECT_EQ(rc, 0);
    // The run's output went into the held log, so the file is untouched until commit.
    EXPECT_TRUE(log_file_held(f.ctx.get()));
    EXPECT_EQ(read_file(f.log_path()), "an earlier run's log\n");
    EXPECT_TRUE(f.leftovers().empty());
    capture_stdout([&] { fwk_print(f.ctx.get(), "after\n"); });
    // The expected text lacks the earlier run's line, so committing replaces what the file held.
    EXPECT_EQ(f.log_text(), "own line\nout\nerr\nafter\n");
}

TEST(os_command, a_closed_log_is_reopened_for_appending_and_left_open) {
    log_fixture f;
    fwk_print(f.ctx.get(), "old content\n");
    // A failing command leaves the log closed; the run's text so far must survive.
    ASSERT_EQ(close_log_file(f.ctx.get()), 1);
    s32 rc = -1;
    // Run with the log closed; the runner must reopen it for appending.
    ASSERT_EQ(run_os_command(f.ctx.get(), {"echo", "fresh"}, &rc, 0, 0), 1);
    EXPECT_EQ(get_fwk(f.ctx.get())->log_file_open, 1);
    fwk_print(f.ctx.get(), "appended\n");
    // "old content" survives, so the reopen appended rather than truncated.
    EXPECT_EQ(f.log_text(), "old content\nfresh\nappended\n");
}

TEST(os_command, capture_is_read_through_its_own_descriptor_not_its_name) {
    log_fixture f;
    temp_dir other;
    // The target lives outside the log directory.
    const std::string secret = other.file("secret");
    write_file(secret, "SECRET CONTENT\n");
    // The command writes its output, then swaps the capture's name for a link
    // to another file.
    const std::string script = "echo own output; for c in \"$0\"/oscmd*.log; do rm -f \"$c\"; "
                               "ln -s \"$1\" \"$c\"; done";
    s32 rc = -1;
    ASSERT_EQ(run_os_command(f.ctx.get(), {"sh", "-c", script, f.log_dir, secret}, &rc, 0, 0), 1);
    EXPECT_EQ(rc, 0);
    const std::string log = f.log_text();
    EXPECT_NE(log.find("own output\n"), std::string::npos) << log;
    // The log has the command's own output but nothing of the linked file, so the runner reads
    // from the descriptor it already holds, not by reopening the name.
    EXPECT_EQ(log.find("SECRET"), std::string::npos) << log;
    // The run removes only what it made: the link that took the capture's
    // name is not the capture, and stays with what it leads to.
    const std::vector<std::string> left = f.leftovers();
    // Exactly one entry is left, the symlink, because the runner does not remove a name that no
    // longer refers to its capture.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(fs::is_symlink(fs::path(f.log_dir) / left[0])) << left[0];
    // The link's target was neither written nor deleted.
    EXPECT_EQ(read_file(secret), "SECRET CONTENT\n");
}

TEST(os_command, a_note_that_cannot_be_written_to_the_capture_is_a_failure) {
    // Every file write of the child process fails with EFBIG, so the runner
    // cannot record why the program did not start. The child's console goes
    // through a pipe, which the limit does not touch.
    int console[2];
    // The child's stdout and stderr go to this pipe so the parent can search them for the error
    // message.
    ASSERT_EQ(::pipe(console), 0);
    // Flushing before fork keeps buffered parent output from being printed twice.
    std::fflush(stdout);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(console[0]);
        ::dup2(console[1], STDOUT_FILENO);
        ::dup2(console[1], STDERR_FILENO);
        ::signal(SIGXFSZ, SIG_IGN);
        // 3 marks a failed `setrlimit`. 0 means `run_os_command` returned 0 as required, and 1
        // means it wrongly returned success.
        int code = 3;
        {
            // The fixture goes before the child ends, and its directory with it.
            log_fixture f;
            // Zero-initialised: both soft and hard file-size limits are 0 bytes.
            struct rlimit none {};
            if (::setrlimit(RLIMIT_FSIZE, &none) == 0) {
                s32 rc = 0;
                // A missing program forces the runner to write a "cannot start" note into the
                // capture, which the limit makes fail.
                const u8 ok = run_os_command(f.ctx.get(), {"/nonexistent/tamro_prog"}, &rc, 0, 0);
                code = ok == 0 ? 0 : 1;
            }
        }
        std::fflush(stdout);
        // `_Exit` flushes no stdio buffers (hence the flush above) and runs no atexit handlers or
        // static destructors inherited from the test process.
        std::_Exit(code);
    }
    ::close(console[1]);
    std::string out;
    char buf[4096];
    // Reads until EOF. EOF arrives only because the parent closed its own write end first.
    for (ssize_t n; (n = ::read(console[0], buf, sizeof buf)) > 0;) {
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(console[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    // A child status other than 0 prints the collected console text to aid diagnosis.
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_NE(out.find("run_os_command(): Error writing to temporary output file"),
              std::string::npos)
        << out;
}

TEST(os_command, display_frames_the_output_in_ignore_lines) {
    log_fixture f;
    s32 rc = -1;
    std::string console = capture_stdout([&] {
        // The fourth argument 1 turns on the display of the command and its framing.
        ASSERT_EQ(run_os_command(f.ctx.get(), {"sh", "-c", "echo hi; exit 2"}, &rc, 1, 0), 1);
    });
    EXPECT_EQ(rc, 2);
    // The command line is shown with shell quoting, so the script appears inside single quotes.
    const std::string head =
        "\n\n#Begin_Ignore_Lines#\n\nRunOsCmd \nRunOsCmd  Running OS command:\n"
        "RunOsCmd \n\"sh -c 'echo hi; exit 2'\"\nRunOsCmd \n"
        "RunOsCmd  <command output below here>\n";
    const std::string tail = "RunOsCmd  <command output above here>\nRunOsCmd \n"
                             "RunOsCmd Return code was 2\nRunOsCmd \n\n#End_Ignore_Lines#\n\n";
    EXPECT_EQ(f.log_text(), head + "hi\n" + tail);
    // The console gets the same frame but not the command's output, which goes only to the log.
    EXPECT_EQ(console, head + tail);
}

// Outside text in a path or an argument is data, never shell syntax.
TEST(os_command, hostile_log_directory_names_run_nothing) {
    for (const char* name :
         {"x;touch pwned", "$(touch pwned)", "`touch pwned`", "a'b\"c|touch pwned"}) {
        SCOPED_TRACE(name);
        // The log directory path now contains the hostile text.
        log_fixture f(name);
        std::string cwd = fs::current_path();
        // Working in the temporary directory means a stray `touch pwned` would land where
        // `any_file_named` looks; the original directory is checked and restored as well.
        fs::current_path(f.dir.path());
        s32 rc = -1;
        std::string console = capture_stdout([&] {
            // Argument-vector form with display on, so the path is shown and echoed; the second
            // call uses the single-string form.
            EXPECT_EQ(run_os_command(f.ctx.get(), {"echo", f.log_dir}, &rc, 1, 0), 1);
            EXPECT_EQ(run_os_command(f.ctx.get(), "echo plain", &rc, 0, 0), 1);
        });
        fs::current_path(cwd);
        // This is the status of the second call, "echo plain".
        EXPECT_EQ(rc, 0);
        // `echo` printed the path unchanged as one line.
        EXPECT_NE(f.log_text().find("\n" + f.log_dir + "\n"), std::string::npos);
        EXPECT_FALSE(any_file_named(f.dir.path(), "pwned"));
        EXPECT_FALSE(fs::exists(cwd + "/pwned"));
        EXPECT_TRUE(f.leftovers().empty());
    }
}

// The shell itself is the oracle of the quoting shown in the log: it must give
// back every word unchanged and run nothing.
TEST(os_command, shown_command_line_quotes_words_for_the_shell) {
    temp_dir dir;
    // The words include an empty one, quotes, a command substitution, shell metacharacters, a
    // glob, a tab, a backslash, a tilde and a newline.
    const std::vector<std::string> words = {"plain", "two words", "it's",     "$(touch pwned)",
                                            "",      "x;y",       "*",        "tab\there",
                                            "a\\b",  "~user",     "new\nline"};
    std::string cwd = fs::current_path();
    fs::current_path(dir.path());
    std::string out;
    // `printf` repeats its format once per argument, so each word comes back bracketed; an empty
    // word gives "[]" only if it survives as its own argument.
    int status = run_shell("printf '[%s]' " + shell_quote_argv(words), &out);
    fs::current_path(cwd);
    EXPECT_EQ(status, 0);
    std::string expected;
    for (const auto& w : words) {
        expected += "[" + w + "]";
    }
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(fs::exists(dir.file("pwned")));
    // Words with no special characters are left unquoted.
    EXPECT_EQ(shell_quote_argv(std::vector<std::string>{"ls", "-l", "/tmp/a.b"}), "ls -l /tmp/a.b");
}

TEST(os_command, whole_command_lines_redirecting_for_themselves_are_not_captured) {
    log_fixture f;
    std::string target = f.dir.file("own.txt");
    struct row {
        std::string cmd;
        s32 rc;
        std::string logged;
    };
    // Lines containing ">" run without capture, so their output is not logged; a quoted ">" counts
    // too. A blank or empty line gives status 0 and logs nothing. Only the last row is captured.
    const row rows[] = {
        {"echo kept > '" + target + "'", 0, ""},
        {"echo 'a > b' 2>/dev/null", 0, ""},
        {"   ", 0, ""},
        {"", 0, ""},
        {"echo captured; exit 4", 4, "captured\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.cmd);
        std::string before = f.log_text();
        s32 rc = -1;
        std::string console = capture_stdout(
            [&] { ASSERT_EQ(run_os_command(f.ctx.get(), r.cmd.c_str(), &rc, 0, 0), 1); });
        EXPECT_EQ(rc, r.rc);
        EXPECT_EQ(f.log_text(), before + r.logged);
        // The only file allowed beside the log is the one the first row's own redirection wrote.
        for (const auto& name : f.leftovers()) {
            EXPECT_EQ(name, "own.txt");
        }
    }
    EXPECT_EQ(read_file(target), "kept\n");
}

TEST(os_command, refuses_bad_arguments) {
    log_fixture f;
    s32 rc = 0;
    // Four bytes, shorter than the six characters of "longer".
    u8 pad[4] = {1, 2, 3, 4};
    struct row {
        const char* message;
        std::function<u8()> call;
    };
    const row rows[] = {
        {"run_os_command(): Invalid null OS command string pointer",
         [&] { return run_os_command(f.ctx.get(), static_cast<const char*>(nullptr), &rc, 0, 0); }},
        {"run_os_command(): Invalid null pointer to return code variable",
         [&] { return run_os_command(f.ctx.get(), "echo", nullptr, 0, 0); }},
        {"run_os_command(): Invalid null pointer to return code variable",
         [&] {
             return run_os_command(f.ctx.get(), std::vector<std::string>{"echo"}, nullptr, 0, 0);
         }},
        {"run_os_command(): OS command may not be empty",
         [&] { return run_os_command(f.ctx.get(), std::vector<std::string>{}, &rc, 0, 0); }},
        {"run_os_command(): Pad bytes may not be a null pointer when piping input to OS command",
         [&] { return run_os_command(f.ctx.get(), {"cat"}, &rc, 0, 0, "text", nullptr, 0); }},
        {"run_os_command(): Pad is shorter than the text piped to the OS command",
         [&] { return run_os_command(f.ctx.get(), {"cat"}, &rc, 0, 0, "longer", pad, 4); }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        // Each bad call returns 0 and prints its reason.
        std::string out = capture_stdout([&] { EXPECT_EQ(r.call(), 0); });
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }
    // This context never had a log directory or file set, so the runner cannot open a log and
    // refuses to run.
    auto no_log = make_context();
    std::string out = capture_stdout([&] {
        EXPECT_EQ(run_os_command(no_log.get(), std::vector<std::string>{"true"}, &rc, 0, 0), 0);
    });
    EXPECT_NE(out.find("run_os_command(): Log file was closed; could not open it"),
              std::string::npos);
}

// The pipe utility here does what the real one does: it reads the pad as hex on
// its standard input and the XORed text from the pipe input file, deletes the
// file and writes the text. It also records its own command line.
TEST(os_command, pipe_form_passes_the_pad_through_a_pipe_only) {
    log_fixture f;
    // Placed beside the fixture's directory so it is not counted as a leftover.
    std::string util = f.dir.path() + "-pipe_util";
    std::string argv_log = f.dir.path() + "-argv";
    write_file(util, "#!/usr/bin/env python3\n"
                     "import base64, os, sys\n"
                     "open('" +
                         argv_log +
                         "', 'w').write('\\n'.join(sys.argv))\n"
                         "pad = bytes.fromhex(sys.stdin.readline().strip())\n"
                         "lines = [l.strip() for l in open(sys.argv[2]) if l.strip()]\n"
                         "data = base64.b64decode(''.join(lines))\n"
                         "if 'DeleteAfterReading' in sys.argv: os.remove(sys.argv[2])\n"
                         "sys.stdout.write(bytes(a ^ b for a, b in zip(data, pad)).decode())\n");
    ASSERT_EQ(::chmod(util.c_str(), 0700), 0);
    // Points the runner at the script above instead of the usual utility.
    get_fwk(f.ctx.get())->pipe_utility_full_pathname = util;

    const char* text = "the secret text";
    u8 pad[32];
    for (std::size_t i = 0; i < sizeof pad; ++i) {
        // Pad byte i is 0xA5 XOR (i*37), truncated to 8 bits; for example byte 0 is 0xA5 and byte
        // 1 is 0xA5 ^ 0x25 = 0x80.
        pad[i] = static_cast<u8>(0xA5 ^ (i * 37));
    }
    std::string pad_hex;
    // Only the first 15 bytes (the text's length) are put in hex, giving 30 uppercase digits to
    // search for below.
    for (std::size_t i = 0; i < std::strlen(text); ++i) {
        pad_hex += strprintf("%02X", pad[i]);
    }
    s32 rc = -1;
    std::string console = capture_stdout([&] {
        // `sed` prefixes each line, showing the decoded text reached the command's standard input.
        ASSERT_EQ(
            run_os_command(f.ctx.get(), {"sed", "s/^/got: /"}, &rc, 1, 0, text, pad, sizeof pad),
            1);
    });
    EXPECT_EQ(rc, 0);
    std::string log = f.log_text();
    EXPECT_NE(log.find("\ngot: the secret text"), std::string::npos) << log;
    std::string argv = read_file(argv_log);
    // The utility was called with "Read", a pipe_temp file, then "noInteractive" and
    // "DeleteAfterReading".
    EXPECT_NE(argv.find("\nRead\n"), std::string::npos);
    EXPECT_NE(argv.find("pipe_temp"), std::string::npos);
    EXPECT_NE(argv.find("\nnoInteractive\nDeleteAfterReading"), std::string::npos);
    // The pad's hex appears in none of the utility's arguments, the log or the console, so it
    // travelled only through the pipe.
    EXPECT_EQ(argv.find(pad_hex), std::string::npos);
    EXPECT_EQ(log.find(pad_hex), std::string::npos);
    EXPECT_EQ(console.find(pad_hex), std::string::npos);
    // The utility deleted the pipe input file, and the runner left nothing else.
    EXPECT_TRUE(f.leftovers().empty());
    fs::remove(util);
    fs::remove(argv_log);
}

namespace {
// Counts deliveries of SIGPIPE; it must be a global because a signal handler receives no context.
int sigpipe_calls = 0;
void count_sigpipe(int) {
    ++sigpipe_calls;
}
} // namespace

TEST(os_command, a_pad_that_cannot_be_sent_is_a_failure_and_sigpipe_is_left_alone) {
    log_fixture f;
    // A pipe utility that ends without reading: the pad (longer than a pipe
    // holds) cannot all be written.
    get_fwk(f.ctx.get())->pipe_utility_full_pathname = "/bin/true";
    const std::string text(40000, 'x');
    std::vector<u8> pad(text.size(), 0x5A);
    // A counting handler shows whether the runner lets SIGPIPE reach the process or changes its
    // disposition.
    struct sigaction mine {};
    mine.sa_handler = count_sigpipe;
    sigemptyset(&mine.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGPIPE, &mine, &before), 0);
    sigpipe_calls = 0;
    s32 rc = -1;
    u8 ok = 2;
    std::string out = capture_stdout([&] {
        ok = run_os_command(f.ctx.get(), {"cat"}, &rc, 0, 0, text.c_str(), pad.data(),
                            static_cast<u32>(pad.size()));
    });
    struct sigaction after {};
    // The swap restores the earlier action and returns the one in place, which must still be the
    // counting handler.
    ASSERT_EQ(::sigaction(SIGPIPE, &before, &after), 0);
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("run_os_command(): Failed sending the pad to the pipe utility"),
              std::string::npos)
        << out;
    EXPECT_EQ(after.sa_handler, &count_sigpipe);
    // No SIGPIPE reached the handler during the run.
    EXPECT_EQ(sigpipe_calls, 0);
    EXPECT_TRUE(f.leftovers().empty());
    // The log is still open after the failure.
    EXPECT_EQ(get_fwk(f.ctx.get())->log_file_open, 1);
}

TEST(text_substitution, replaces_left_to_right_like_python) {
    auto ctx = make_context();
    struct row {
        std::string input, find, replacement;
    };
    // The rows cover overlapping matches ("aaaa" with "aa" gives "bb"), replacements that contain
    // the searched text, empty input, a find longer than the input, and a longer replacement.
    const row rows[] = {
        {"aXa", "a", "aa"},
        {"XXX", "X", "Y"},
        {"", "X", "Y"},
        {"abc", "zz", "Y"},
        {"ab", "abc", "Y"},
        {"aaaa", "aa", "b"},
        {"<T>/x/<T>", "<T>", "/base dir"},
        {"abab", "ab", "abab"},
        {"x", "x", "longer text"},
    };
    // One interpreter run answers every row: rows in, results out, NUL-separated.
    temp_dir dir;
    std::string rows_text;
    for (const row& r : rows) {
        // Each row becomes three NUL-terminated fields.
        rows_text += r.input + '\0' + r.find + '\0' + r.replacement + '\0';
    }
    write_file(dir.file("rows"), rows_text);
    ::setenv("TAMRO_ROWS", dir.file("rows").c_str(), 1);
    std::string answers;
    // Splitting on NUL leaves one empty field after the last, so with 9 rows (27 fields plus 1)
    // the loop stops at len-1 and runs at 0, 3, ..., 24.
    ASSERT_EQ(run_shell("python3 -c 'import os,sys; f=open(os.environ[\"TAMRO_ROWS\"]).read()"
                        ".split(\"\\0\"); "
                        "sys.stdout.write(\"\".join(f[i].replace(f[i+1], f[i+2]) + \"\\0\" "
                        "for i in range(0, len(f) - 1, 3)))'",
                        &answers),
              0);
    std::size_t at = 0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.input + " | " + r.find + " | " + r.replacement);
        // The answers come back NUL-separated, in row order.
        std::size_t nul = answers.find('\0', at);
        ASSERT_NE(nul, std::string::npos);
        std::string expected = answers.substr(at, nul - at);
        at = nul + 1;
        std::string out = "stale";
        // A capacity of exactly the expected length succeeds; one less must fail.
        ASSERT_EQ(direct_text_substitution(ctx.get(), r.input.c_str(), &out, expected.size(),
                                           r.find.c_str(), r.replacement.c_str(), 0),
                  1);
        EXPECT_EQ(out, expected);
        if (!expected.empty()) {
            std::string kept = "kept";
            std::string msg = capture_stdout([&] {
                EXPECT_EQ(direct_text_substitution(ctx.get(), r.input.c_str(), &kept,
                                                   expected.size() - 1, r.find.c_str(),
                                                   r.replacement.c_str(), 0),
                          0);
            });
            // On failure the output is left as it was.
            EXPECT_EQ(kept, "kept");
            EXPECT_NE(msg.find("direct_text_substitution(): Output would exceed its capacity of " +
                               std::to_string(expected.size() - 1) + " characters"),
                      std::string::npos);
        }
    }
}

TEST(text_substitution, refuses_missing_and_empty_arguments_and_traces_steps) {
    auto ctx = make_context();
    std::string out;
    struct row {
        const char* input;
        std::string* output;
        const char* find;
        const char* replacement;
        const char* message;
    };
    const row rows[] = {
        {nullptr, &out, "a", "b", "input array pointer may not be null"},
        {"x", nullptr, "a", "b", "output array pointer may not be null"},
        {"x", &out, nullptr, "b", "string-to-replace pointer may not be null"},
        {"x", &out, "", "b", "string-to-replace may not be a null string"},
        {"x", &out, "a", nullptr, "replacement string pointer may not be null"},
        {"x", &out, "a", "", "replacement string may not be a null string"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        std::string msg = capture_stdout([&] {
            // Capacity 100 is ample; the final 0 turns tracing off.
            EXPECT_EQ(direct_text_substitution(ctx.get(), r.input, r.output, 100, r.find,
                                               r.replacement, 0),
                      0);
        });
        EXPECT_NE(msg.find(std::string("direct_text_substitution(): ") + r.message),
                  std::string::npos);
    }
    std::string trace = capture_stdout(
        [&] { EXPECT_EQ(direct_text_substitution(ctx.get(), "aXa", &out, 100, "a", "aa", 8), 1); });
    EXPECT_EQ(out, "aaXaa");
    // After the replacement at index 0, the scan resumes at 2 (0 plus the length of "aa"), so
    // inserted text is never rescanned. The next match is index 3 of "aaXa", and the scan resumes
    // at 5, the end.
    EXPECT_EQ(trace, "\nDTS=>Input String:\nDTS=>\"aXa\"\n"
                     "\nDTS=>Scanning for string to replace starting at position 0\n"
                     "\nDTS=>String to Replace Index: 0\n"
                     "DTS=>Intermediate String: \"aaXa\"\n"
                     "\nDTS=>Scanning for string to replace starting at position 2\n"
                     "\nDTS=>String to Replace Index: 3\n"
                     "DTS=>Intermediate String: \"aaXaa\"\n"
                     "\nDTS=>Scanning for string to replace starting at position 5\n"
                     "\nDTS=>String to Replace Index: Not Found\n"
                     "DTS=>No more instances of string to replace.  Exiting loop.\n"
                     "\nDTS=>Output String:\nDTS=>\"aaXaa\"\n");
}

TEST(user_temp_dir, comes_from_the_environment_within_1024_characters) {
    scoped_env temp("TEMP");
    scoped_env tmpdir("TMPDIR");
    auto ctx = make_context();
    struct row {
        const char* temp;
        const char* tmpdir;
        std::string expected;
    };
    // Exactly 1024 characters is accepted.
    const std::string exact(1024, 't');
    // TEMP is used first; an empty or unset TEMP falls through to TMPDIR, and with both unset the
    // result is "/tmp".
    const row rows[] = {
        {"/var/tmp/a", "/ignored", "/var/tmp/a"},  {"", "/from/tmpdir", "/from/tmpdir"},
        {nullptr, "/from/tmpdir", "/from/tmpdir"}, {nullptr, nullptr, "/tmp"},
        {exact.c_str(), nullptr, exact},
    };
    for (const row& r : rows) {
        // The conditional is used only for its side effect of setting or unsetting the variable.
        r.temp ? ::setenv("TEMP", r.temp, 1) : ::unsetenv("TEMP");
        r.tmpdir ? ::setenv("TMPDIR", r.tmpdir, 1) : ::unsetenv("TMPDIR");
        std::string out;
        ASSERT_EQ(get_user_temp_dir(ctx.get(), &out), 1);
        EXPECT_EQ(out, r.expected);
    }
    ::setenv("TEMP", std::string(1025, 't').c_str(), 1);
    std::string out;
    std::string msg = capture_stdout([&] { EXPECT_EQ(get_user_temp_dir(ctx.get(), &out), 0); });
    EXPECT_NE(msg.find("get_user_temp_dir(): Value of TEMP environment variable too long.  Actual: "
                       "1025, Max 1024"),
              std::string::npos);
    // A null output pointer is refused with its own message.
    msg = capture_stdout([&] { EXPECT_EQ(get_user_temp_dir(ctx.get(), nullptr), 0); });
    EXPECT_NE(msg.find("get_user_temp_dir(): Invalid null pointer to temporary directory array"),
              std::string::npos);
}
