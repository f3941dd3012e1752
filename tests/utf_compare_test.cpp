/*
 * Tests compare_files and process_ignore_region, which compare an actual log with a control log
 * line by line. Before lines are compared, #I#...#i# regions are masked and lines between ignore
 * markers are skipped, with nesting. The testing root in actual lines is also replaced by the
 * control root, CRLF is read as LF, and lines over 2580 characters are split into numbered pieces.
 * A table pins each rule and the exact difference file. Other tests cover argument and file
 * failures, file permissions and links. A random test checks agreement with a Python model run
 * over generated logs.
 */
#include "fwk/fwk_platform.h"
#include "support/pointer_text.h"
#include "support/test_util.h"
#include "utf/utf_compare.h"
#include "utf/utf_registry.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

// B and E are the block markers with their line ends, so cases can be built by concatenation.
const std::string B = "#Begin_Ignore_Lines#\n";
const std::string E = "#End_Ignore_Lines#\n";

class compare_fixture : public ::testing::Test {
protected:
    // Only the utf subcontext is registered; compare_files reads its two root directories from it.
    void SetUp() override {
        ctx = make_context();
        ASSERT_EQ(register_subcontext(ctx.get(), utf_slot, get_utf_context), 1);
    }

    // Both roots are set before each comparison, so no case inherits the roots of the one before
    // it.
    void roots(const std::string& testing, const std::string& control) {
        get_utf(ctx.get())->testing_root_dir = testing;
        get_utf(ctx.get())->ctrl_gen_root_dir = control;
    }

    // Compares two logs given as text; `*diffs` receives the difference file
    // with its pointers shown as "ptr" or "null" and the two paths as ACTUAL
    // and CONTROL ("" when none was written).
    u8 run(const std::string& actual, const std::string& control, u8* equal, std::string* diffs,
           std::string* out = nullptr) {
        // The old difference file is removed first, so its presence afterwards shows that this
        // call wrote it. The return value is whether the call succeeded; the verdict comes back
        // through equal.
        write_file(actual_path, actual);
        write_file(control_path, control);
        std::remove(diffs_path.c_str());
        u8 result = 0;
        std::string printed = run_with_stdout(
            [&] {
                return compare_files(ctx.get(), actual_path.c_str(), control_path.c_str(),
                                     diffs_path.c_str(), equal);
            },
            &result);
        if (out != nullptr) {
            *out = printed;
        }
        *diffs = std::filesystem::exists(diffs_path) ? normalised(read_file(diffs_path)) : "";
        return result;
    }

    // Pointer values printed in the header become "ptr" or "null", so the expected text does not
    // depend on addresses. Then every occurrence of each log path is replaced by its name. The
    // loop ends because neither ACTUAL nor CONTROL contains a path.
    std::string normalised(std::string text) const {
        text = replace_pointers(std::move(text), "null", "ptr");
        for (auto [path, name] : {std::pair{actual_path, "ACTUAL"}, {control_path, "CONTROL"}}) {
            for (std::size_t p; (p = text.find(path)) != std::string::npos;) {
                text.replace(p, path.size(), name);
            }
        }
        return text;
    }

    std::unique_ptr<global_context> ctx;
    temp_dir dir;
    // These paths are built from dir, which is declared above them and so is constructed first.
    std::string actual_path = dir.file("actual.log");
    std::string control_path = dir.file("control.log");
    std::string diffs_path = dir.file("diffs.log");
};

// Builds the first line of a difference file. f1p and f2p show whether each log still had a line,
// and EOF is 1 once one log has ended.
std::string header(int f1, int f2, const char* p1, const char* p2, int eof) {
    return strprintf("Difference found at F1 line %d (F2 line %d)  [f1p=%s, f2p=%s, EOF=%d]\n\n",
                     f1, f2, p1, p2, eof);
}

std::string diff_text(int f1, int f2, const char* p1, const char* p2, int eof,
                      const std::string& a_orig, const std::string& a_changed,
                      const std::string& c_orig, const std::string& c_changed) {
    return header(f1, f2, p1, p2, eof) + strprintf("Line %d from file\n  ACTUAL\nis:\n\n", f1) +
           "Original: \"" + a_orig + "\"\n" + "Changed : \"" + a_changed + "\"\n" +
           strprintf("\n\nLine %d from file\n  CONTROL\nis:\n\n", f2) + "Original: \"" + c_orig +
           "\"\n" + "Changed : \"" + c_changed + "\"\n\n";
}

// Covers two lines that differ in content at the same line number in both logs: both pointers are
// set and EOF is 0.
std::string content_diff(int line, const std::string& a, const std::string& a_changed,
                         const std::string& c, const std::string& c_changed) {
    return diff_text(line, line, "ptr", "ptr", 0, a, a_changed, c, c_changed);
}

struct compare_case {
    const char* name;
    std::string actual;
    std::string control;
    std::string testing_root;
    std::string control_root;
    bool equal;
    std::string diffs; // expected difference file when not equal
};

} // namespace

TEST_F(compare_fixture, table_of_log_pairs) {
    // long_a and long_b are 3000 characters long and differ only at index 2700, which lies in the
    // second 2580-character piece. The first pieces therefore match, and the difference is
    // reported on the piece after it, showing only the last 420 characters.
    const std::string long_a(3000, 'a');
    std::string long_b = long_a;
    long_b[2700] = 'b';
    const std::string piece(2580, 'p');
    // Expected line numbers count every line read, including skipped block lines and each piece of
    // a long line. For a log that has ended, the number is one past its last line and its text is
    // "**Found End of File**". A masked region becomes one X per character, markers included:
    // "#I#12#i#" gives 8 and "#I#123#i#" gives 9, so only regions of equal length match.
    const std::vector<compare_case> cases = {
        {"identical logs", "one\ntwo\n\nthree\n", "one\ntwo\n\nthree\n", "", "", true, ""},
        {"two empty logs", "", "", "", "", true, ""},
        {"inline regions of equal length", "Time #I# 10:00:01 #i# and #I#0x01#i#\n",
         "Time #I# 23:59:59 #i# and #I#0xff#i#\n", "", "", true, ""},
        {"inline regions of different lengths", "a\nvalue #I#12#i# end\n",
         "a\nvalue #I#123#i# end\n", "", "", false,
         content_diff(2, "value #I#12#i# end", "value XXXXXXXX end", "value #I#123#i# end",
                      "value XXXXXXXXX end")},
        {"a closing marker before an opening one is text", "x #i# y #I#1#i#\n", "x #i# z #I#2#i#\n",
         "", "", false,
         content_diff(1, "x #i# y #I#1#i#", "x #i# y XXXXXXX", "x #i# z #I#2#i#",
                      "x #i# z XXXXXXX")},
        {"an unclosed opening marker stays", "x #I# 1\n", "x #I# 2\n", "", "", false,
         content_diff(1, "x #I# 1", "x #I# 1", "x #I# 2", "x #I# 2")},
        {"ignore blocks of different lengths", "a\n" + B + "1\n2\n3\n" + E + "z\n",
         "a\n" + B + "other\n" + E + "z\n", "", "", true, ""},
        {"nested ignore blocks", "a\n" + B + "1\n" + B + "2\n" + E + "3\n" + E + "z\n",
         "a\n" + B + "x\n" + E + "z\n", "", "", true, ""},
        {"the line after a block is compared", "a\n" + B + "1\n" + E + "y\n",
         "a\n" + B + "2\n" + E + "z\n", "", "", false, content_diff(5, "y", "y", "z", "z")},
        {"a begin marker in one log only", "a\n" + B + "x\n" + E + "z\n", "a\nx\nz\n", "", "",
         false, content_diff(2, "#Begin_Ignore_Lines#", "#Begin_Ignore_Lines#", "x", "x")},
        {"an end marker outside a block is an ordinary line", "a\n" + E + "z\n", "a\n" + E + "z\n",
         "", "", true, ""},
        {"an end marker outside a block against another line", "a\n" + E + "z\n", "a\nq\nz\n", "",
         "", false, content_diff(2, "#End_Ignore_Lines#", "#End_Ignore_Lines#", "q", "q")},
        {"the actual log is longer", "a\nb\nextra\n", "a\nb\n", "", "", false,
         diff_text(3, 3, "ptr", "null", 1, "extra", "", "**Found End of File**", "")},
        {"the control log is longer", "a\nb\n", "a\nb\nextra\n", "", "", false,
         diff_text(3, 3, "null", "ptr", 1, "**Found End of File**", "", "extra", "")},
        {"an empty actual log", "", "a\n", "", "", false,
         diff_text(1, 1, "null", "ptr", 1, "**Found End of File**", "", "a", "")},
        {"roots without trailing '/'", "file /t/root/x.log\n", "file /c/gen/x.log\n", "/t/root",
         "/c/gen", true, ""},
        {"testing root with '/', control root without", "file /t/root/x.log\n",
         "file /c/gen/x.log\n", "/t/root/", "/c/gen", true, ""},
        {"control root with '/', testing root without", "file /t/root/x.log\n",
         "file /c/gen/x.log\n", "/t/root", "/c/gen/", true, ""},
        {"both roots with '/'", "in /t/root/ and /t/root/\n", "in /c/gen/ and /c/gen/\n",
         "/t/root/", "/c/gen/", true, ""},
        {"root substitution that does not help", "file /t/root/x.log\n", "file /c/gen/y.log\n",
         "/t/root", "/c/gen", false,
         content_diff(1, "file /t/root/x.log", "file /c/gen/x.log", "file /c/gen/y.log",
                      "file /c/gen/y.log")},
        {"equal roots make the lines differ", "file /t/root/x.log\n", "file /c/gen/x.log\n",
         "/t/root", "/t/root", false,
         content_diff(1, "file /t/root/x.log", "file /t/root/x.log", "file /c/gen/x.log",
                      "file /c/gen/x.log")},
        {"no control root, no substitution", "file /t/root/x.log\n", "file /c/gen/x.log\n",
         "/t/root", "", false,
         content_diff(1, "file /t/root/x.log", "file /t/root/x.log", "file /c/gen/x.log",
                      "file /c/gen/x.log")},
        {"a control log ending inside an ignore block", "a\n" + B + "1\n2\n", "a\n" + B + "other\n",
         "", "", true, ""},
        {"a control log ending inside a block, actual log going on", "a\n" + B + "1\n" + E + "z\n",
         "a\n" + B + "other\n", "", "", false,
         diff_text(5, 4, "ptr", "null", 1, "z", "", "**Found End of File**", "")},
        {"a line longer than one piece counts as several", "x\n" + long_a + "\ny\n",
         "x\n" + long_b + "\ny\n", "", "", false,
         content_diff(3, long_a.substr(2580), long_a.substr(2580), long_b.substr(2580),
                      long_b.substr(2580))},
        {"the line after a long line is numbered after its pieces", long_a + "\nq\n",
         long_a + "\nr\n", "", "", false, content_diff(3, "q", "q", "r", "r")},
        {"a line of exactly one piece is one piece", piece + "\nq\n", piece + "\nr\n", "", "",
         false, content_diff(2, "q", "q", "r", "r")},
        {"a CRLF control log matches an LF actual log", "a\n" + B + "1\n" + E + "b #I#1#i#\n",
         "a\r\n#Begin_Ignore_Lines#\r\n2\r\n#End_Ignore_Lines#\r\nb #I#2#i#\r\n", "", "", true, ""},
        {"CRLF keeps the pieces of a line just under the limit", std::string(2579, 'c') + "\nq\n",
         std::string(2579, 'c') + "\r\nr\r\n", "", "", false, content_diff(2, "q", "q", "r", "r")},
        {"a lone CR is text", "a\rb\n", "a\rc\n", "", "", false,
         content_diff(1, "a\rb", "a\rb", "a\rc", "a\rc")},
        {"a last line without a line end", "a\nb", "a\nb\n", "", "", true, ""},
    };
    for (const compare_case& c : cases) {
        SCOPED_TRACE(c.name);
        roots(c.testing_root, c.control_root);
        // equal starts at 9, neither 0 nor 1, so a call that leaves it unset fails the check.
        u8 equal = 9;
        std::string diffs;
        ASSERT_EQ(run(c.actual, c.control, &equal, &diffs), 1);
        EXPECT_EQ(equal, c.equal ? 1 : 0);
        EXPECT_EQ(diffs, c.diffs);
    }
}

// Three failures: an empty testing root, a control root of "/" that becomes empty, and a
// substituted line longer than one piece. In the last, "/t/" plus 2570 x is 2573 characters, and
// replacing "/t" with 1000 characters gives 1000 + 1 + 2570 = 3571, which is over 2580. Each must
// return 0, set equal to 0 and write no difference file.
TEST_F(compare_fixture, root_substitution_failures_fail_the_call) {
    struct failure {
        const char* name;
        std::string testing_root;
        std::string control_root;
        std::string line;
        const char* message;
    };
    const std::vector<failure> cases = {
        {"an empty testing root", "", "/c/gen", "file /x\n",
         "compare_files(): Input string expansion failed"},
        {"a control root that becomes empty", "/t/root", "/", "file /t/root/x\n",
         "compare_files(): Input string expansion failed"},
        {"a substituted line over one piece", "/t", std::string(1000, 'c'),
         "/t/" + std::string(2570, 'x') + "\n",
         "compare_files(): Expanded input line too long.  Max: 2580, Actual: 3571"},
    };
    for (const failure& f : cases) {
        SCOPED_TRACE(f.name);
        roots(f.testing_root, f.control_root);
        u8 equal = 9;
        std::string diffs;
        std::string out;
        EXPECT_EQ(run(f.line, "other\n", &equal, &diffs, &out), 0);
        EXPECT_EQ(equal, 0);
        EXPECT_NE(out.find(f.message), std::string::npos) << out;
        EXPECT_EQ(diffs, "");
    }
}

// An equal verdict leaves an existing difference file as it was, neither deleted nor truncated.
TEST_F(compare_fixture, equal_logs_leave_an_old_difference_file_alone) {
    write_file(diffs_path, "old");
    write_file(actual_path, "same\n");
    write_file(control_path, "same\n");
    u8 equal = 0;
    EXPECT_EQ(compare_files(ctx.get(), actual_path.c_str(), control_path.c_str(),
                            diffs_path.c_str(), &equal),
              1);
    EXPECT_EQ(equal, 1);
    EXPECT_EQ(read_file(diffs_path), "old");
}

// A written difference file has mode 0600. When the diffs path is a symbolic link, opening it
// fails with "Error opening diffs file:", the call returns 0, and the link's target keeps its
// content.
TEST_F(compare_fixture, difference_file_is_private_and_never_written_through_a_link) {
    u8 equal = 9;
    std::string diffs;
    ASSERT_EQ(run("a\n", "b\n", &equal, &diffs), 1);
    struct stat st {};
    ASSERT_EQ(::stat(diffs_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    const std::string target = dir.file("target");
    write_file(target, "keep");
    std::remove(diffs_path.c_str());
    ASSERT_EQ(::symlink(target.c_str(), diffs_path.c_str()), 0);
    write_file(actual_path, "a\n");
    write_file(control_path, "b\n");
    u8 result = 1;
    std::string out = run_with_stdout(
        [&] {
            return compare_files(ctx.get(), actual_path.c_str(), control_path.c_str(),
                                 diffs_path.c_str(), &equal);
        },
        &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("Error opening diffs file:"), std::string::npos);
    EXPECT_EQ(read_file(target), "keep");
}

TEST_F(compare_fixture, a_difference_file_that_cannot_be_written_fails_the_call) {
    // Pieces larger than the stream buffer, so that the write itself fails.
    const std::string a(2580, 'a');
    const std::string b(2580, 'b');
    write_file(actual_path, a + "\n");
    write_file(control_path, b + "\n");
    // The comparison runs in a child whose file-size limit is 0 (SIGXFSZ
    // ignored), so that every write to the diffs file fails as on a full
    // disk; its console output goes into a pipe, which is not limited.
    int out_pipe[2];
    ASSERT_EQ(::pipe(out_pipe), 0);
    // Standard output is flushed before fork so text already buffered in the parent is not written
    // twice, once by each process.
    std::fflush(stdout);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child keeps the hard limit read by getrlimit and lowers only the soft limit. It leaves
    // through _Exit, which runs no atexit handlers or destructors, so the fixture's temporary
    // directory is left to the parent. Output is flushed by hand because _Exit does not flush
    // stdio.
    if (pid == 0) {
        ::close(out_pipe[0]);
        ::dup2(out_pipe[1], STDOUT_FILENO);
        ::dup2(out_pipe[1], STDERR_FILENO);
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit none {};
        ::getrlimit(RLIMIT_FSIZE, &none);
        none.rlim_cur = 0;
        if (::setrlimit(RLIMIT_FSIZE, &none) != 0) {
            std::_Exit(9);
        }
        u8 equal = 9;
        const u8 result = compare_files(ctx.get(), actual_path.c_str(), control_path.c_str(),
                                        diffs_path.c_str(), &equal);
        std::fflush(stdout);
        std::fflush(stderr);
        // The exit status packs both results as result * 10 + equal: 0 means the call failed with
        // no match, while 10 or 11 would mean it succeeded.
        std::_Exit(result * 10 + equal);
    }
    ::close(out_pipe[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) {
            continue;
        }
        ASSERT_GT(n, 0);
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "result 0 and no match expected; " << out;
    EXPECT_NE(out.find("Error writing string to diffs file."), std::string::npos) << out;
    EXPECT_NE(out.find("The string was:\n\""), std::string::npos);
}

TEST_F(compare_fixture, refuses_bad_arguments_and_missing_logs) {
    u8 equal = 9;
    const char* p = actual_path.c_str();
    struct bad {
        const char* a;
        const char* c;
        const char* d;
        u8* eq;
    };
    // Each of the seven sets has one null or empty path, or a null result pointer, and must give
    // the same message with result 0.
    for (const bad& b :
         {bad{nullptr, p, p, &equal}, bad{"", p, p, &equal}, bad{p, nullptr, p, &equal},
          bad{p, "", p, &equal}, bad{p, p, nullptr, &equal}, bad{p, p, "", &equal},
          bad{p, p, p, nullptr}}) {
        u8 result = 1;
        std::string out =
            run_with_stdout([&] { return compare_files(ctx.get(), b.a, b.c, b.d, b.eq); }, &result);
        EXPECT_EQ(result, 0);
        EXPECT_NE(out.find("Invalid null/empty arguments passed to compare_files()"),
                  std::string::npos);
    }
    // A missing actual log and a missing control log are each reported with their path under
    // "file1" or "file2".
    write_file(control_path, "x\n");
    u8 result = 1;
    std::string out = run_with_stdout(
        [&] {
            return compare_files(ctx.get(), dir.file("none").c_str(), control_path.c_str(),
                                 diffs_path.c_str(), &equal);
        },
        &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("\nError opening file1:\n" + dir.file("none") + "\n"), std::string::npos);
    write_file(actual_path, "x\n");
    out = run_with_stdout(
        [&] {
            return compare_files(ctx.get(), actual_path.c_str(), dir.file("none").c_str(),
                                 diffs_path.c_str(), &equal);
        },
        &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("\nError opening file2:\n" + dir.file("none") + "\n"), std::string::npos);
    // A directory is no log: a failure, not an empty log.
    out = run_with_stdout(
        [&] {
            return compare_files(ctx.get(), actual_path.c_str(), dir.path().c_str(),
                                 diffs_path.c_str(), &equal);
        },
        &result);
    EXPECT_EQ(result, 0);
    EXPECT_NE(out.find("\nError opening file2:\n" + dir.path() + "\n"), std::string::npos);
    EXPECT_NE(out.find("Not a regular file"), std::string::npos);
}

// Masking works in place on a NUL-terminated line and keeps its length. A region runs from an
// opening marker to the next closing one, and the closing marker may share the opener's final '#',
// so "#I#i#" is masked whole. A second opener inside a region is masked along with it. A closing
// marker with no opener before it stays text, and a null line returns 0.
TEST(process_ignore_region, masks_every_closed_region_in_place) {
    auto ctx = make_context();
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"no markers", "no markers"},
        {"#I#abc#i#", "XXXXXXXXX"},
        {"a #I#1#i# b #I#22#i# c", "a XXXXXXX b XXXXXXXX c"},
        {"#i# then #I#x#i#", "#i# then XXXXXXX"},
        {"open #I# only", "open #I# only"},
        {"#I##i#", "XXXXXX"},
        {"#I#i#", "XXXXX"},
        {"#I# a #I# b #i#", "XXXXXXXXXXXXXXX"},
    };
    for (const auto& [in, want] : cases) {
        std::vector<char> line(in.begin(), in.end());
        line.push_back('\0');
        EXPECT_EQ(process_ignore_region(ctx.get(), line.data()), 1);
        EXPECT_EQ(std::string(line.data()), want) << in;
    }
    u8 result = 1;
    std::string out =
        run_with_stdout([&] { return process_ignore_region(ctx.get(), nullptr); }, &result);
    EXPECT_EQ(result, 0);
}

// The comparison against an independent model: random logs built from the
// markers, roots and piece boundaries that matter, many of them near-copies
// so that both verdicts occur.
TEST_F(compare_fixture, agrees_with_an_independent_model_on_random_logs) {
    temp_dir cases;
    // The fixed seed gives the same cases on every run. All picks draw from one stream, so adding
    // or moving a call changes every later case.
    std::mt19937 rng(20240519);
    auto pick = [&](u32 n) { return static_cast<u32>(rng() % n); };
    // {"/t/root", ""} disables substitution and {"/same", "/same"} changes nothing. The last two
    // pairs, an empty testing root and a control root of "/", make the call fail.
    const std::vector<std::pair<std::string, std::string>> root_pairs = {
        {"/t/root", "/c/gen"},   {"/t/root/", "/c/gen"}, {"/t/root", "/c/gen/"},
        {"/t/root/", "/c/gen/"}, {"/t/root", ""},        {"/same", "/same"},
        {"", "/c/gen"},          {"/t/root", "/"},
    };
    // Each line is one of twelve choices, five of which give plain "text n". Case 4 gives 2577 to
    // 2583 'L's, straddling the 2580-character piece limit, and case 5 puts a closing marker
    // before an unclosed opener.
    auto random_line = [&](const std::string& root) -> std::string {
        switch (pick(12)) {
        case 0:
            return "#Begin_Ignore_Lines#";
        case 1:
            return "#End_Ignore_Lines#";
        case 2:
            return "value #I#" + std::string(pick(4), '0' + static_cast<char>(pick(10))) + "#i# x";
        case 3:
            return "path " + root + "/f" + std::to_string(pick(3));
        case 4:
            return std::string(2577 + pick(7), 'L');
        case 5:
            return "#i# #I#" + std::to_string(pick(100));
        case 6:
            return "";
        default:
            return "text " + std::to_string(pick(4));
        }
    };
    const int count = 400;
    for (int i = 0; i < count; ++i) {
        const auto& [troot, croot] = root_pairs[pick(static_cast<u32>(root_pairs.size()))];
        std::vector<std::string> control;
        const u32 lines = pick(12);
        for (u32 j = 0; j < lines; ++j) {
            control.push_back(random_line(croot));
        }
        std::vector<std::string> actual = control;
        for (std::string& l : actual) {
            // Mostly the run-to-run changes the comparison must discount.
            if (l.starts_with("path ") && !croot.empty() && pick(2) == 0) {
                l = "path " + troot + l.substr(5 + croot.size());
            } else if (l.starts_with("value ") && pick(2) == 0) {
                // "value #I#" is 9 characters, so index 9 is the first digit inside the masked
                // region and the line still matches. With no digits, index 9 is the '#' of "#i#",
                // and the region is left unclosed.
                l[9] = 'Z';
            } else if (pick(25) == 0) {
                l = random_line(troot);
            }
        }
        // In one case in six a line is removed, and in one in six a line is inserted at any
        // position, including the end.
        if (pick(6) == 0 && !actual.empty()) {
            actual.erase(actual.begin() + pick(static_cast<u32>(actual.size())));
        }
        if (pick(6) == 0) {
            actual.insert(actual.begin() + pick(static_cast<u32>(actual.size()) + 1),
                          random_line(troot));
        }
        auto join = [&](const std::vector<std::string>& v, bool crlf) {
            std::string s;
            for (const std::string& l : v) {
                s += l + (crlf ? "\r\n" : "\n");
            }
            // Only the final character is dropped, so a CRLF log then ends in a lone CR.
            if (!s.empty() && pick(8) == 0) {
                s.pop_back(); // no line end after the last line
            }
            return s;
        };
        const std::string c = cases.path() + strprintf("/case%04d", i);
        std::filesystem::create_directory(c);
        write_file(c + "/actual.log", join(actual, false));
        // Only the control log may use CRLF, one time in three. roots.txt holds the testing root,
        // a newline, then the control root, which may be empty.
        write_file(c + "/control.log", join(control, pick(3) == 0));
        write_file(c + "/roots.txt", troot + "\n" + croot);
    }
    // The model runs once over all case directories and must exit 0; the loop below reads the
    // expected.txt it leaves in each.
    ASSERT_EQ(run_shell("python3 " TAMRO_TEST_DATA_DIR "/utf_compare_model.py " + cases.path()), 0);

    int equal_seen = 0;
    int differ_seen = 0;
    for (int i = 0; i < count; ++i) {
        const std::string c = cases.path() + strprintf("/case%04d", i);
        SCOPED_TRACE(c);
        std::string root_text = read_file(c + "/roots.txt");
        // Splitting at the first newline recovers both roots, including an empty control root.
        const std::size_t nl = root_text.find('\n');
        roots(root_text.substr(0, nl), root_text.substr(nl + 1));
        u8 equal = 9;
        std::string diffs;
        const u8 result =
            run(read_file(c + "/actual.log"), read_file(c + "/control.log"), &equal, &diffs);
        // The outcome is written in the model's format: FAIL when the call fails, EQUAL, or DIFF
        // followed by the normalised difference file.
        std::string got;
        if (result == 0) {
            got = "FAIL\n";
        } else if (equal == 1) {
            got = "EQUAL\n";
            ++equal_seen;
        } else {
            got = "DIFF\n" + diffs;
            ++differ_seen;
        }
        EXPECT_EQ(got, read_file(c + "/expected.txt"));
    }
    // Each verdict must occur in more than 40 of the 400 cases, so neither side of the comparison
    // goes untested.
    EXPECT_GT(equal_seen, count / 10);
    EXPECT_GT(differ_seen, count / 10);
}
