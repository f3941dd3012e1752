/*
 * Tests the path validators on a temporary tree with a directory, a regular file, a read-only
 * file, a directory with no permissions and a read-only directory. A table gives each path, its
 * validator, the expected result and a piece of the printed text. Permission refusals run in a
 * child that drops to an unprivileged user, because root passes every permission check. Later
 * tests cover recursive directory creation, the silent control-file check, 64-bit file lengths and
 * the forms that read a path from an argument table.
 */
#include "fwk/fwk_args.h"
#include "fwk/fwk_validate.h"
#include "support/test_util.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tamro_test;

namespace {

// A small tree: a directory, a file, a read-only file and a locked directory.
struct tree {
    // Members are initialized in declaration order, so dir exists before the path names are built
    // from it.
    temp_dir dir;
    std::string sub = dir.file("sub");
    std::string file = dir.file("file.txt");
    std::string ro_file = dir.file("ro.txt");
    std::string locked = dir.file("locked");
    std::string ro_dir = dir.file("rodir");
    // Each mkdir is followed by chmod because the process umask can clear mode bits at creation,
    // while chmod sets the exact modes the permission test needs.
    tree() {
        ::chmod(dir.path().c_str(), 0755);
        ::mkdir(sub.c_str(), 0777);
        ::chmod(sub.c_str(), 0777);
        write_file(file, "x");
        ::chmod(file.c_str(), 0666);
        write_file(ro_file, "x");
        ::chmod(ro_file.c_str(), 0444);
        ::mkdir(locked.c_str(), 0);
        ::chmod(locked.c_str(), 0);
        ::mkdir(ro_dir.c_str(), 0555);
        ::chmod(ro_dir.c_str(), 0555);
    }
};

using validator = u8 (*)(global_context*, const char*);

// One table entry. An empty message means the call must print nothing at all.
struct row {
    const char* name;
    validator fn;
    std::string path;
    u8 expected;
    std::string message; // a piece of what is printed; empty when accepted
};

// An output file is checked through its directory part. That is why "none/out.bin" reports stat on
// "none" and then names both paths. It is also why a name at the root leaves an empty directory
// part for validate_directory. In the escape rows, control bytes and non-UTF-8 bytes print as
// backslash-x with two upper-case hex digits, while printable bytes such as "[2J" stay as they
// are.
std::vector<row> rows(const tree& t) {
    return {
        {"dir accepted", validate_directory, t.sub, 1, ""},
        {"dir missing", validate_directory, t.dir.file("none"), 0,
         "\nError calling stat() for directory \"" + t.dir.file("none") +
             "\"\n\nThe system error message is:\n\nNo such file or directory\n\n"},
        {"dir is a file", validate_directory, t.file, 0,
         "\nInput value \"" + t.file + "\" is not a directory.\n"},
        {"dir empty", validate_directory, "", 0,
         "\nNull or empty directory name passed to validate_directory()\n"},
        {"ro dir accepted", validate_ro_directory, t.sub, 1, ""},
        {"ro dir empty", validate_ro_directory, "", 0,
         "\nNull or empty directory name passed to validate_ro_directory()\n"},
        {"input accepted", validate_input_file, t.file, 1, ""},
        {"input is a dir", validate_input_file, t.sub, 0,
         "\nInput value \"" + t.sub + "\" is not a normal file.\n"},
        {"input missing", validate_input_file, t.dir.file("none"), 0,
         "\nError calling stat() for file \"" + t.dir.file("none") + "\"\n"},
        {"input empty", validate_input_file, "", 0,
         "\nNull or empty file name passed to validate_input_file()\n"},
        {"output existing", validate_output_file, t.file, 1, ""},
        {"output new in dir", validate_output_file, t.sub + "/new.bin", 1, ""},
        {"output is a dir", validate_output_file, t.sub, 0,
         "\nOutput value \"" + t.sub + "\" is not a normal file.\n"},
        {"output in missing dir", validate_output_file, t.dir.file("none/out.bin"), 0,
         "\nError calling stat() for directory \"" + t.dir.file("none") + "\""},
        {"output in missing dir names both", validate_output_file, t.dir.file("none/out.bin"), 0,
         "\nDirectory validataion failed for directory:\n\n" + t.dir.file("none") +
             "\n\nTo contain output file:\n\n" + t.dir.file("none/out.bin") + "\n\n"},
        {"output under a file", validate_output_file, t.file + "/out.bin", 0,
         "\nInput value \"" + t.file + "\" is not a directory.\n"},
        {"output at root has empty directory", validate_output_file, "/tamro_no_such_file.bin", 0,
         "\nNull or empty directory name passed to validate_directory()\n"},
        {"output empty", validate_output_file, "", 0,
         "\nNull or empty file name passed to validate_output_file()\n"},
        // A path from a properties file is file text: its control bytes and
        // bytes that are not UTF-8 reach the terminal escaped, never raw.
        {"dir with control bytes shown escaped", validate_directory, t.dir.file("\x1b[2J\xff"), 0,
         "\nError calling stat() for directory \"" + t.dir.file("\\x1B[2J\\xFF") + "\"\n"},
        {"output dir with control bytes shown escaped", validate_output_file,
         t.dir.file("\x07/out\x9b.bin"), 0,
         "\nDirectory validataion failed for directory:\n\n" + t.dir.file("\\x07") +
             "\n\nTo contain output file:\n\n" + t.dir.file("\\x07/out\\x9B.bin") + "\n\n"},
    };
}

} // namespace

// got starts at 2, so a validator that never sets its result fails both expectations.
TEST(path_validation, table_of_paths) {
    tree t;
    auto ctx = make_context();
    for (const row& r : rows(t)) {
        SCOPED_TRACE(r.name);
        u8 got = 2;
        std::string out = capture_stdout([&] { got = r.fn(ctx.get(), r.path.c_str()); });
        EXPECT_EQ(got, r.expected);
        if (r.message.empty()) {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        }
    }
}

// A bare file name with no slash is checked against the current directory. The test moves into sub
// and back. The restore runs even if the EXPECT fails, because EXPECT does not return.
TEST(path_validation, relative_output_file_checks_the_current_directory) {
    tree t;
    auto ctx = make_context();
    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(t.sub);
    EXPECT_EQ(validate_output_file(ctx.get(), "out.bin"), 1);
    std::filesystem::current_path(cwd);
}

// CI runs as root, which passes every permission check: the refusals are
// checked in a child that has dropped to an unprivileged user.
TEST(path_validation, refusals_for_missing_permissions) {
    tree t;
    struct perm_row {
        validator fn;
        std::string path;
        std::string message;
    };
    std::vector<perm_row> cases{
        {validate_directory, t.ro_dir,
         "Directory \"" + t.ro_dir +
             "\" does not have required privileges\n\n\nReqired privileges are RWX for user\n\n"},
        {validate_ro_directory, t.locked,
         "\n\nReqired privileges are Read and Execute for user\n\n"},
        {validate_input_file, t.dir.file("secret"), "\n\nReqired privileges are R for user\n\n"},
        {validate_output_file, t.ro_file, "\n\nReqired privileges are W for user\n\n"},
        {validate_output_file, t.ro_dir + "/new.bin",
         "\nDirectory validataion failed for directory:\n\n" + t.ro_dir},
    };
    // The file is created after the case list, which stores only its name.
    write_file(t.dir.file("secret"), "s");
    ::chmod(t.dir.file("secret").c_str(), 0200);
    for (const perm_row& c : cases) {
        SCOPED_TRACE(c.path);
        int rc = run_unprivileged([&] {
            auto ctx = make_context();
            std::string out;
            u8 got = 1;
            out = capture_stdout([&] { got = c.fn(ctx.get(), c.path.c_str()); });
            if (got != 0) {
                return 1;
            }
            return out.find(c.message) != std::string::npos ? 0 : 2;
        });
        EXPECT_EQ(rc, 0);
    }
}

// The parent "a" exists, so "b" and "c" are created under it, and a second call on the existing
// path also returns 1. A bare relative "newdir" is refused as a root directory and not created. A
// path under a plain file fails and names that file as the base directory.
TEST(path_validation, recursive_creation_of_missing_directories) {
    temp_dir t;
    auto ctx = make_context();
    std::string a = t.file("a");
    ASSERT_EQ(::mkdir(a.c_str(), 0700), 0);
    std::string abc = a + "/b/c";
    ASSERT_EQ(validate_dir_recursive(ctx.get(), abc.c_str()), 1);
    EXPECT_TRUE(std::filesystem::is_directory(abc));
    EXPECT_EQ(validate_dir_recursive(ctx.get(), abc.c_str()), 1);

    std::string cwd = std::filesystem::current_path();
    std::filesystem::current_path(t.path());
    std::string out =
        capture_stdout([&] { EXPECT_EQ(validate_dir_recursive(ctx.get(), "newdir"), 0); });
    std::filesystem::current_path(cwd);
    EXPECT_EQ(out, "\nDirectory \"newdir\" does not exist and is a root directory.\n");
    EXPECT_FALSE(std::filesystem::exists(t.file("newdir")));

    write_file(t.file("plain"), "x");
    std::string under_file = t.file("plain/x");
    out = capture_stdout(
        [&] { EXPECT_EQ(validate_dir_recursive(ctx.get(), under_file.c_str()), 0); });
    EXPECT_NE(out.find("is not a directory.\n"), std::string::npos);
    EXPECT_NE(out.find("Validation failed for base directory " + t.file("plain")),
              std::string::npos);
}

// Only a regular file passes. The directory, missing and empty refusals all print nothing.
TEST(path_validation, control_file_test_is_silent) {
    tree t;
    auto ctx = make_context();
    std::string out = capture_stdout([&] {
        EXPECT_EQ(validate_test_ctrl_file(ctx.get(), t.file.c_str()), 1);
        EXPECT_EQ(validate_test_ctrl_file(ctx.get(), t.sub.c_str()), 0);
        EXPECT_EQ(validate_test_ctrl_file(ctx.get(), t.dir.file("none").c_str()), 0);
        EXPECT_EQ(validate_test_ctrl_file(ctx.get(), ""), 0);
    });
    EXPECT_EQ(out, "");
}

// The sparse file is 2^32 + 5 bytes, so a length kept in 32 bits would read as 5. Each bad
// argument prints its own line, in call order.
TEST(path_validation, file_length_is_64_bit_and_reports_bad_arguments) {
    temp_dir t;
    auto ctx = make_context();
    std::string big = t.file("sparse");
    write_file(big, "");
    ASSERT_EQ(::truncate(big.c_str(), (1LL << 32) + 5), 0);
    u64 len = 0;
    ASSERT_EQ(get_file_length(ctx.get(), big.c_str(), &len), 1);
    EXPECT_EQ(len, (1ULL << 32) + 5);
    std::string out = capture_stdout([&] {
        EXPECT_EQ(get_file_length(ctx.get(), "", &len), 0);
        EXPECT_EQ(get_file_length(ctx.get(), big.c_str(), nullptr), 0);
    });
    EXPECT_EQ(out, "\nget_file_length(): File name must not be null or empty\n"
                   "\nget_file_length(): File length must not be null\n");
}

// The _A forms validate args.args[index].value. For index 0 that is the regular file, so input and
// output accept it and the directory form refuses it. A null table gives 0 without printing, since
// out holds only the directory message.
TEST(path_validation, argument_forms_read_the_value_and_refuse_a_missing_table) {
    tree t;
    auto ctx = make_context();
    arg_proc_context args;
    cmdline_arg arg;
    arg.value = t.file;
    args.args.push_back(arg);
    EXPECT_EQ(validate_input_file_A(ctx.get(), &args, 0), 1);
    EXPECT_EQ(validate_output_file_A(ctx.get(), &args, 0), 1);
    std::string out = capture_stdout([&] {
        EXPECT_EQ(validate_directory_A(ctx.get(), &args, 0), 0);
        EXPECT_EQ(validate_ro_directory_A(ctx.get(), nullptr, 0), 0);
    });
    EXPECT_EQ(out, "\nInput value \"" + t.file + "\" is not a directory.\n");
}
