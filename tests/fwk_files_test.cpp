/*
 * Tests for the fwk_files routines: path splitting, the input stream setting, binary compare,
 * append and copy, loading a file into an array, the MIME and hex text blocks, data file headers
 * and the pipe input file. Each test builds its own context with make_context, and most work in a
 * fresh temp_dir. Results are checked against independent answers where one exists: cmp, cat,
 * base64, xxd and a python3 one-liner run through run_shell, and golden files from the test data
 * directory. The routines report success as 1 and refusal as 0 with a printed message, so refusals
 * are run through run_quiet and the captured text is searched for the expected message.
 */
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "support/test_util.h"

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <random>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

// Prefixes the name with the directory given at build time by TAMRO_TEST_DATA_DIR, where the
// golden files live.
std::string data_file(const std::string& name) {
    return std::string(TAMRO_TEST_DATA_DIR) + "/" + name;
}

// Fills n bytes from a Mersenne Twister seeded with seed, keeping the low byte of each draw, so
// the same seed always gives the same text. The bytes span the full range, NUL included, so the
// result is binary data rather than printable text.
std::string random_text(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(gen());
    }
    return s;
}

std::vector<u8> bytes_of(const std::string& s) {
    return std::vector<u8>(s.begin(), s.end());
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
// void. A failed plat_getcwd is recorded and the test goes on with whatever out holds.
std::string cwd() {
    std::string out;
    EXPECT_EQ(plat_getcwd(out), 0);
    return out;
}

// Wraps a path in single quotes so a temp path with spaces reaches the shell as one word in the
// run_shell command lines.
std::string q(const std::string& path) {
    return "'" + path + "'";
}

// Deleter for file_ptr that skips a null pointer, so a failed fopen held in a file_ptr is never
// handed to fclose.
struct stream_closer {
    void operator()(std::FILE* f) const {
        if (f != nullptr) {
            std::fclose(f);
        }
    }
};
using file_ptr = std::unique_ptr<std::FILE, stream_closer>;

// A failed open is recorded with the path but still returns the empty pointer. A caller that goes
// on then passes a null stream to the routine under test.
file_ptr open_stream(const std::string& path, const char* mode) {
    file_ptr f(std::fopen(path.c_str(), mode));
    EXPECT_TRUE(f) << path;
    return f;
}

// Runs `fn` with output captured; returns what it printed and stores its result.
std::string run_quiet(const std::function<u8()>& fn, u8& rc) {
    return capture_stdout([&] { rc = fn(); });
}

// Inode number of the path, used to tell a file rewritten in place from one removed and created
// again.
ino_t inode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

// Masks st_mode with 07777 to keep only the permission, setuid, setgid and sticky bits, so the
// result compares directly with values such as 0600.
unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

} // namespace

// Only the text after the last '/' is kept, and with keep 0 only the last extension is cut. So
// "file.tar.gz" gives "file.tar", and ".profile" gives "" because its only dot is at the start. A
// trailing slash leaves an empty last component either way.
TEST(fwk_files, basename_takes_the_last_component_and_cuts_the_extension) {
    struct row {
        const char* path;
        u8 keep;
        const char* expected;
    };
    const std::vector<row> rows = {
        {"/dir/file.tar.gz", 0, "file.tar"},
        {"/dir/file.tar.gz", 1, "file.tar.gz"},
        {"a/b/.profile", 0, ""},
        {"a/b/.profile", 1, ".profile"},
        {"file", 0, "file"},
        {"/dir/", 0, ""},
        {"/dir/", 1, ""},
        {"dir\\name.txt", 0, "dir\\name"}, // a backslash is an ordinary character
        {"/", 0, ""},
        {"x.", 0, "x"},
    };
    auto ctx = make_context();
    for (const auto& r : rows) {
        // out starts as "junk", so rows expecting "" show that basename replaces the output rather
        // than appending to it or leaving it alone.
        std::string out = "junk";
        ASSERT_EQ(basename(ctx.get(), r.path, &out, r.keep), 1) << r.path;
        EXPECT_EQ(out, r.expected) << r.path << " keep=" << int(r.keep);
    }
}

TEST(fwk_files, dirname_splits_at_the_last_slash_or_gives_the_current_directory) {
    struct row {
        const char* path;
        std::string expected;
    };
    // Only the last '/' splits the path, so "a//b" keeps "a/" and "/file" keeps the root "/". A
    // path with no '/' at all, including "." and one with only a backslash, gives the current
    // directory as read by cwd().
    const std::vector<row> rows = {
        {"/dir/file", "/dir"}, {"/file", "/"},       {"a/b/", "a/b"}, {"file", cwd()},
        {".", cwd()},          {"dir\\file", cwd()}, {"a//b", "a/"},  {"/a/b/c", "/a/b"},
    };
    auto ctx = make_context();
    for (const auto& r : rows) {
        std::string out;
        ASSERT_EQ(dirname(ctx.get(), r.path, &out), 1) << r.path;
        EXPECT_EQ(out, r.expected) << r.path;
    }
}

TEST(fwk_files, path_splitters_refuse_null_and_empty_arguments) {
    auto ctx = make_context();
    std::string out;
    struct refusal {
        std::function<u8()> call;
        const char* message;
    };
    // One raw context pointer is shared by every lambda. The last case passes nullptr in its place
    // to reach dirname's own null-context check.
    global_context* g = ctx.get();
    const std::vector<refusal> cases = {
        {[&] { return basename(g, nullptr, &out, 0); },
         "Invalid null/empty arguments in basename()"},
        {[&] { return basename(g, "", &out, 0); }, "Invalid null/empty arguments in basename()"},
        {[&] { return basename(g, "a", nullptr, 0); },
         "Invalid null/empty arguments in basename()"},
        {[&] { return dirname(g, nullptr, &out); }, "Invalid null/empty arguments in dirname()"},
        {[&] { return dirname(g, "", &out); }, "Invalid null/empty arguments in dirname()"},
        {[&] { return dirname(g, "a", nullptr); }, "Invalid null/empty arguments in dirname()"},
        {[&] { return dirname(nullptr, "a", &out); },
         "dirname: Invalid null global context pointer"},
    };
    for (const auto& c : cases) {
        // rc starts at 1, so each case only passes if the call itself returns 0.
        u8 rc = 1;
        std::string printed = run_quiet(c.call, rc);
        EXPECT_EQ(rc, 0) << c.message;
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    }
}

// A fresh context reads from stdin until another stream is set. A null stream is refused, and the
// last accepted stream stays in place.
TEST(fwk_files, input_stream_starts_as_standard_input_and_can_be_replaced) {
    auto ctx = make_context();
    std::FILE* f = nullptr;
    ASSERT_EQ(get_input_file_pointer(ctx.get(), &f), 1);
    EXPECT_EQ(f, stdin);
    file_ptr other(std::tmpfile());
    ASSERT_EQ(set_input_file_pointer(ctx.get(), other.get()), 1);
    ASSERT_EQ(get_input_file_pointer(ctx.get(), &f), 1);
    EXPECT_EQ(f, other.get());
    u8 rc = 1;
    std::string printed = run_quiet([&] { return set_input_file_pointer(ctx.get(), nullptr); }, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(printed.find("set_input_file_pointer(): Invalid null FILE pointer"),
              std::string::npos);
    ASSERT_EQ(get_input_file_pointer(ctx.get(), &f), 1);
    EXPECT_EQ(f, other.get()) << "a refused stream must not replace the current one";
}

TEST(fwk_files, binary_compare_agrees_with_cmp_and_byte_order) {
    struct row {
        std::string a;
        std::string b;
    };
    // Sizes are chosen around 4096: exactly 4096, exactly 8192, and 5000, which ends partway into
    // a second 4096-byte piece.
    std::string k4 = random_text(4096, 1);
    std::string k8 = random_text(8192, 2);
    std::string k5 = random_text(5000, 3);
    std::string k5_changed = k5;
    // XOR with 1 flips the low bit of the final byte only. The two 5000-byte files then differ in
    // their last byte alone, past the first 4096 bytes.
    k5_changed[4999] = static_cast<char>(k5_changed[4999] ^ 1);
    const std::vector<row> rows = {
        {k4, k4},
        {k8, k8},
        {"", ""},
        {k8.substr(0, 4096), k8}, // a prefix of exactly one chunk
        {k8, k8.substr(0, 4096)},
        {k5.substr(0, 10), k5},
        {k5, ""},
        {std::string("\x80", 1), std::string("\x7f", 1)}, // bytes compare unsigned
        {k5, k5_changed},
        {k5_changed, k5},
        {std::string(4096, 'a') + "b", std::string(4096, 'a') + "a"},
    };
    auto ctx = make_context();
    temp_dir dir;
    // File pairs a<i> and b<i> are written once, so the python script, cmp and binary_file_compare
    // all read the same bytes.
    for (std::size_t i = 0; i < rows.size(); ++i) {
        write_file(dir.file("a" + std::to_string(i)), rows[i].a);
        write_file(dir.file("b" + std::to_string(i)), rows[i].b);
    }
    // Lexicographic order of the byte strings is the independent answer.
    std::string signs;
    // The script prints one sign per pair, in row order, as (x>y)-(x<y) over the raw bytes: -1, 0
    // or 1. For example, the row pairing "\x80" with "\x7f" gives 1 because Python compares bytes
    // unsigned. The exact comparison below therefore requires binary_file_compare to produce those
    // three values, not just any number of the right sign.
    ASSERT_EQ(run_shell("python3 -c \"import sys;d=sys.argv[1];print(' '.join(str("
                        "(x>y)-(x<y)) for x,y in ((open(d+'/a%d'%i,'rb').read(),"
                        "open(d+'/b%d'%i,'rb').read()) for i in range(int(sys.argv[2])))))\" " +
                            q(dir.path()) + " " + std::to_string(rows.size()),
                        &signs),
              0);
    std::istringstream sign_stream(signs);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::string a = dir.file("a" + std::to_string(i));
        std::string b = dir.file("b" + std::to_string(i));
        // 99 is outside -1..1, so a result that was never written cannot pass.
        s32 result = 99;
        ASSERT_EQ(binary_file_compare(ctx.get(), a.c_str(), b.c_str(), &result), 1) << i;
        // cmp -s exits 0 only for identical files, giving a second check of equality alone.
        int cmp_rc = run_shell("cmp -s " + q(a) + " " + q(b));
        EXPECT_EQ(result == 0, cmp_rc == 0) << i;
        int sign = 99;
        sign_stream >> sign;
        EXPECT_EQ(result, sign) << i;
    }
}

// A file read whole through its descriptor while another file took its name
// (by rename, as editors and sync tools save files) or after it lost it was
// read as it was: only its change time moved, and that is the file leaving
// its name, not a change of its bytes. The same change time moved on a file
// that still has its name is a change in place (here bytes rewritten with
// their old time put back) and fails.
TEST(fwk_files, a_file_taken_out_of_its_name_was_still_read_whole) {
    // Each row opens a 9000-byte file, changes what is at its name in one way, and states whether
    // check_file_unchanged must still accept the read.
    struct row {
        const char* what;
        std::function<void(const std::string&)> change;
        bool passes;
    };
    const row rows[] = {
        {"replaced by rename",
         [](const std::string& p) {
             // The new file is written under a side name and renamed over p, so p names another
             // inode while fd still holds the original.
             write_file(p + ".new", "another file of another size");
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         },
         true},
        {"moved away, another file in its place",
         [](const std::string& p) {
             // The original inode keeps its bytes under ".old", and a different, shorter file
             // appears at the original name.
             ASSERT_EQ(::rename(p.c_str(), (p + ".old").c_str()), 0);
             write_file(p, "another file");
         },
         true},
        {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, true},
        {"rewritten in place, its old time put back",
         [](const std::string& p) {
             struct stat old {};
             ASSERT_EQ(::stat(p.c_str(), &old), 0);
             // Keeps the access and modification times so they can be written back after each
             // rewrite. Only the change time is then left to show the rewrite.
             const timespec times[2] = {old.st_atim, old.st_mtim};
             // Until the change time shows it (its clock may tick coarsely).
             struct stat now = old;
             // The rewrite repeats until the change time differs from the recorded one. On a
             // filesystem with a coarse clock, a single rewrite could land in the same tick and
             // leave nothing to detect. Each rewrite is also 9000 bytes, so the size does not move
             // either.
             while (now.st_ctim.tv_sec == old.st_ctim.tv_sec &&
                    now.st_ctim.tv_nsec == old.st_ctim.tv_nsec) {
                 write_file(p, random_text(9000, 2));
                 ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
                 ASSERT_EQ(::stat(p.c_str(), &now), 0);
             }
         },
         false},
    };
    // The name is the one the file was opened by, whatever bytes it holds: it
    // is looked up as it is and only shown escaped.
    for (const row& r : rows) {
        // The second name holds non-printable bytes. It must be looked up byte for byte, while the
        // message shows it through shown_text.
        for (const char* name : {"f", "f\x01\xff"}) {
            SCOPED_TRACE(std::string(r.what) + ", " + shown_text(name));
            auto ctx = make_context();
            temp_dir dir;
            const std::string path = dir.file(name);
            write_file(path, random_text(9000, 1));
            unique_fd fd;
            file_status before;
            // Returns 0 on success here, filling fd and the status taken before the change that
            // check_file_unchanged compares against.
            ASSERT_EQ(open_read_regular_fd(path.c_str(), fd, before), 0);
            r.change(path);
            // rc starts at 2, so neither the pass value 1 nor the fail value 0 can be met without
            // the call returning it.
            u8 rc = 2;
            const std::string printed = run_quiet(
                [&] {
                    // 9000 is the byte count the reader claims to have read, equal to the size
                    // written above.
                    return check_file_unchanged(ctx.get(), "reader", path.c_str(), fd.get(), before,
                                                9000);
                },
                rc);
            EXPECT_EQ(rc, r.passes ? 1 : 0) << printed;
            if (!r.passes) {
                EXPECT_NE(
                    printed.find("reader(): The file was changed while it was read (its size or "
                                 "change time moved):\n\n" +
                                 shown_text(path) + "\n"),
                    std::string::npos)
                    << printed;
            }
        }
    }
}

TEST(fwk_files, binary_compare_reports_files_it_cannot_open) {
    auto ctx = make_context();
    temp_dir dir;
    std::string a = dir.file("a");
    write_file(a, "x");
    std::string missing = dir.file("missing");
    // result starts at 7, and on each failed open it must stay 7: nothing is written through the
    // pointer when the call fails.
    s32 result = 7;
    u8 rc = 1;
    std::string printed = run_quiet(
        [&] { return binary_file_compare(ctx.get(), a.c_str(), missing.c_str(), &result); }, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(result, 7);
    // The message names which of the two files failed, gives its path after a blank line, and then
    // a system error text.
    EXPECT_NE(printed.find("binary_file_compare(): Error opening second file:\n\n" + missing),
              std::string::npos);
    EXPECT_NE(printed.find("The system error message is:"), std::string::npos);
    printed = run_quiet(
        [&] { return binary_file_compare(ctx.get(), missing.c_str(), a.c_str(), &result); }, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(printed.find("binary_file_compare(): Error opening first file:"), std::string::npos);
    printed = run_quiet([&] { return binary_file_compare(ctx.get(), a.c_str(), "", &result); }, rc);
    EXPECT_NE(printed.find("binary_file_compare(): Second file name cannot be empty string"),
              std::string::npos);
    printed = run_quiet(
        [&] { return binary_file_compare(ctx.get(), a.c_str(), a.c_str(), nullptr); }, rc);
    EXPECT_NE(printed.find("binary_file_compare(): Comparison result pointer cannot be null"),
              std::string::npos);
}

TEST(fwk_files, append_and_copy_give_what_cat_gives) {
    // Pairs of first and second file sizes cover empty files and sizes just under, at and over
    // multiples of 4096.
    const std::vector<std::pair<std::size_t, std::size_t>> sizes = {
        {0, 0}, {0, 1}, {5, 0}, {1, 4096}, {100, 4097}, {4096, 8192}, {3, 10000}};
    auto ctx = make_context();
    temp_dir dir;
    std::string first = dir.file("first");
    std::string second = dir.file("second");
    std::string expected = dir.file("expected");
    // first is rewritten each round, so every append starts from n1 fresh bytes. expected is built
    // by cat before append_file changes first.
    for (const auto& [n1, n2] : sizes) {
        write_file(first, random_text(n1, static_cast<unsigned>(n1)));
        write_file(second, random_text(n2, static_cast<unsigned>(n2) + 1));
        ASSERT_EQ(run_shell("cat " + q(first) + " " + q(second) + " > " + q(expected)), 0);
        ASSERT_EQ(append_file(ctx.get(), first.c_str(), second.c_str()), 1);
        EXPECT_EQ(run_shell("cmp -s " + q(first) + " " + q(expected)), 0) << n1 << "+" << n2;

        // The copy replaces whatever the destination held, longer or shorter.
        std::string copy = dir.file("copy");
        // The copy target is prefilled with n2/2+50 bytes. For n2 = 0 that is 50 bytes that must
        // shrink to nothing, and for n2 = 10000 it is 5050 bytes that must grow, so both
        // truncation and extension are checked.
        write_file(copy, random_text(n2 / 2 + 50, 9));
        ASSERT_EQ(copy_file(ctx.get(), second.c_str(), copy.c_str()), 1);
        EXPECT_EQ(run_shell("cmp -s " + q(second) + " " + q(copy)), 0) << n2;
    }
}

TEST(fwk_files, append_creates_a_missing_target_privately) {
    auto ctx = make_context();
    temp_dir dir;
    std::string src = dir.file("src");
    std::string dst = dir.file("dst");
    write_file(src, "secret text");
    // dst does not exist yet, so append_file must create it and leave it with mode 0600, as
    // checked below.
    ASSERT_EQ(append_file(ctx.get(), dst.c_str(), src.c_str()), 1);
    EXPECT_EQ(read_file(dst), "secret text");
    EXPECT_EQ(mode_of(dst), 0600u);
    // A missing source leaves no target behind.
    std::string none = dir.file("none");
    std::string dst2 = dir.file("dst2");
    u8 rc = 1;
    std::string printed =
        run_quiet([&] { return append_file(ctx.get(), dst2.c_str(), none.c_str()); }, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(printed.find("append_file(): Error opening second file:"), std::string::npos);
    // access returning nonzero means dst2 was never created: the failed source open must leave no
    // empty target behind.
    EXPECT_NE(::access(dst2.c_str(), F_OK), 0);
}

TEST(fwk_files, copy_replaces_the_destination_in_place) {
    auto ctx = make_context();
    temp_dir dir;
    std::string src = dir.file("src");
    std::string dst = dir.file("dst");
    write_file(src, "new contents");
    write_file(dst, "old contents that are longer than the new ones");
    ::chmod(dst.c_str(), 0640);
    // The inode is recorded before the copy. An unchanged inode afterwards shows the destination
    // was truncated and rewritten rather than unlinked and created again, and its 0640 mode
    // survives.
    ino_t before = inode_of(dst);
    ASSERT_EQ(copy_file(ctx.get(), src.c_str(), dst.c_str()), 1);
    EXPECT_EQ(read_file(dst), "new contents");
    EXPECT_EQ(inode_of(dst), before) << "the destination must not be removed and re-created";
    EXPECT_EQ(mode_of(dst), 0640u);

    std::string fresh = dir.file("fresh");
    // A destination that does not exist is created with mode 0600, unlike the existing one, which
    // keeps its own mode.
    ASSERT_EQ(copy_file(ctx.get(), src.c_str(), fresh.c_str()), 1);
    EXPECT_EQ(mode_of(fresh), 0600u);
}

TEST(fwk_files, one_file_under_two_names_is_never_appended_or_copied_onto_itself) {
    auto ctx = make_context();
    temp_dir dir;
    std::string src = dir.file("src");
    std::string link = dir.file("hardlink");
    // The contents are random and 5000 bytes long, so any partial append or copy onto itself would
    // show as a difference.
    const std::string contents = random_text(5000, 5);
    write_file(src, contents);
    ASSERT_EQ(::link(src.c_str(), link.c_str()), 0);
    // The same file is reached by the same path, by a hard link, and by a path through "."
    // segments. The refusal must hold for every spelling, not only for equal strings.
    std::string via_dots = dir.path() + "/./src";
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    global_context* g = ctx.get();
    const std::vector<row> rows = {
        {[&] { return append_file(g, src.c_str(), src.c_str()); },
         "append_file(): First and second files must not be the same"},
        {[&] { return append_file(g, link.c_str(), src.c_str()); },
         "append_file(): First and second files must not be the same"},
        {[&] { return append_file(g, via_dots.c_str(), src.c_str()); },
         "append_file(): First and second files must not be the same"},
        {[&] { return copy_file(g, src.c_str(), src.c_str()); },
         "copy_file(): First and second files must not be the same"},
        {[&] { return copy_file(g, src.c_str(), link.c_str()); },
         "copy_file(): First and second files must not be the same"},
        {[&] { return copy_file(g, via_dots.c_str(), src.c_str()); },
         "copy_file(): First and second files must not be the same"},
    };
    // After each refusal src must still hold its original bytes, so a routine that truncated or
    // wrote before noticing the match would fail here.
    for (const auto& r : rows) {
        u8 rc = 1;
        std::string printed = run_quiet(r.call, rc);
        EXPECT_EQ(rc, 0) << r.message;
        EXPECT_NE(printed.find(r.message), std::string::npos) << printed;
        EXPECT_EQ(read_file(src), contents) << "the file was changed";
    }
}

TEST(fwk_files, copy_fails_on_a_destination_it_cannot_replace) {
    auto ctx = make_context();
    temp_dir dir;
    std::string src = dir.file("src");
    write_file(src, "data");
    std::string target = dir.file("target");
    write_file(target, "keep me");
    std::string link = dir.file("link");
    // The symlink, the directory and the FIFO are each used as a destination that copy_file must
    // fail to open for writing.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::string subdir = dir.file("sub");
    ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
    std::string fifo = dir.file("fifo"); // no reader: must fail, not hang
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    // Each of the three destinations must be refused at the open of the second file, with rc 0.
    for (const std::string& dst : {link, subdir, fifo}) {
        u8 rc = 1;
        std::string printed =
            run_quiet([&] { return copy_file(ctx.get(), src.c_str(), dst.c_str()); }, rc);
        EXPECT_EQ(rc, 0) << dst;
        EXPECT_NE(printed.find("copy_file(): Error opening second file:"), std::string::npos)
            << printed;
    }
    // target is what the symlink points to. Its unchanged text shows the copy did not follow the
    // link.
    EXPECT_EQ(read_file(target), "keep me") << "a link at the destination must not be followed";

    // A read-only destination: the copy fails and leaves it as it was.
    std::string ro = dir.file("readonly");
    write_file(ro, "old");
    // The destination is made read-only, while the directory and the source are opened up. That
    // way the child's copy can only fail on the destination itself, not on reaching the directory
    // or reading the source.
    ASSERT_EQ(::chmod(ro.c_str(), 0444), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(src.c_str(), 0644), 0);
    // The child returns 0 only when copy_file returned 0. The parent then checks that the
    // read-only file still holds its old text.
    int child = run_unprivileged([&] {
        auto c = make_context();
        u8 rc = 1;
        capture_stdout([&] { rc = copy_file(c.get(), src.c_str(), ro.c_str()); });
        return rc == 0 ? 0 : 1;
    });
    EXPECT_EQ(child, 0);
    EXPECT_EQ(read_file(ro), "old");
}

// Null and empty names get distinct messages, and each argument is checked on its own.
TEST(fwk_files, append_and_copy_refuse_missing_names) {
    auto ctx = make_context();
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    global_context* g = ctx.get();
    const std::vector<row> rows = {
        {[&] { return append_file(g, nullptr, "b"); },
         "append_file(): First file name cannot be null"},
        {[&] { return append_file(g, "", "b"); },
         "append_file(): First file name cannot be empty string"},
        {[&] { return append_file(g, "a", nullptr); },
         "append_file(): Second file name cannot be null"},
        {[&] { return append_file(g, "a", ""); },
         "append_file(): Second file name cannot be empty string"},
        {[&] { return copy_file(g, nullptr, "b"); }, "copy_file(): First file name cannot be null"},
        {[&] { return copy_file(g, "", "b"); },
         "copy_file(): First file name cannot be empty string"},
        {[&] { return copy_file(g, "a", nullptr); },
         "copy_file(): Second file name cannot be null"},
        {[&] { return copy_file(g, "a", ""); },
         "copy_file(): Second file name cannot be empty string"},
    };
    for (const auto& r : rows) {
        u8 rc = 1;
        std::string printed = run_quiet(r.call, rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(printed.find(r.message), std::string::npos) << printed;
    }
}

TEST(fwk_files, load_file_fills_the_array_and_never_writes_past_it) {
    struct row {
        std::size_t file_size;
        u32 max;
        bool ok;
        const char* detail;
    };
    // Each row gives the file size, the array size passed as max, and whether the load must fit.
    // The detail is the byte count printed when it does not: for max 4100 and an 8192-byte file it
    // reports 8192, the bytes counted when the overflow was found, not max+1.
    const std::vector<row> rows = {
        {5000, 4096, false, "  Array max: 4096, File bytes so far: 5000\n\n"},
        {5000, 5000, true, nullptr},
        {4096, 4096, true, nullptr},
        {0, 1, true, nullptr},
        {8192, 4100, false, "  Array max: 4100, File bytes so far: 8192\n\n"},
        {4097, 4096, false, "  Array max: 4096, File bytes so far: 4097\n\n"},
    };
    auto ctx = make_context();
    temp_dir dir;
    std::string path = dir.file("in");
    for (const auto& r : rows) {
        std::string contents = random_text(r.file_size, static_cast<unsigned>(r.file_size));
        write_file(path, contents);
        // Guard bytes after the array must keep their value.
        std::vector<u8> array(r.max + 4096, 0xEE);
        // count starts at 12345, so a failed load must leave it untouched, while a good one must
        // set it to the file size.
        u32 count = 12345;
        u8 rc = 9;
        std::string printed = run_quiet(
            [&] {
                return load_file_to_array(ctx.get(), path.c_str(), array.data(), r.max, &count);
            },
            rc);
        EXPECT_EQ(rc, r.ok ? 1 : 0) << r.file_size << "/" << r.max;
        // Every guard byte from index max onward is checked, whether the load succeeded or not.
        for (std::size_t i = r.max; i < array.size(); ++i) {
            ASSERT_EQ(array[i], 0xEE) << "wrote past the array at " << i;
        }
        if (r.ok) {
            EXPECT_EQ(count, r.file_size);
            EXPECT_EQ(std::string(array.begin(), array.begin() + count), contents);
        } else {
            EXPECT_EQ(count, 12345u);
            EXPECT_NE(printed.find("load_file_to_array(): File contains more data than array can "
                                   "hold"),
                      std::string::npos);
            EXPECT_NE(printed.find(r.detail), std::string::npos) << printed;
        }
    }
}

TEST(fwk_files, load_file_refuses_bad_arguments) {
    auto ctx = make_context();
    // a and n are only handed over, and every row is refused before either is used.
    u8 a[4];
    u32 n;
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    global_context* g = ctx.get();
    const std::vector<row> rows = {
        {[&] { return load_file_to_array(g, nullptr, a, 4, &n); },
         "load_file_to_array(): input file name cannot be null"},
        {[&] { return load_file_to_array(g, "", a, 4, &n); },
         "load_file_to_array(): input file name cannot be empty string"},
        {[&] { return load_file_to_array(g, "x", nullptr, 4, &n); },
         "load_file_to_array(): invalid null pointer to data array"},
        {[&] { return load_file_to_array(g, "x", a, 0, &n); },
         "load_file_to_array(): Data array must be able to store at least one byte"},
        {[&] { return load_file_to_array(g, "x", a, 4, nullptr); },
         "load_file_to_array(): invalid null pointer to actual array size read variable"},
        {[&] { return load_file_to_array(g, "/nonexistent/x", a, 4, &n); },
         "load_file_to_array(): Error opening input file:\n\n/nonexistent/x\n"},
    };
    for (const auto& r : rows) {
        u8 rc = 1;
        std::string printed = run_quiet(r.call, rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(printed.find(r.message), std::string::npos) << printed;
    }
}

TEST(fwk_files, mime_data_block_is_base64_w76_between_empty_lines) {
    // Sizes are chosen around the 76-character line: 57 bytes encode to exactly one full line, 58
    // spill into a second, and 114 fill exactly two. 0 gives no data lines.
    const std::vector<std::size_t> sizes = {0, 1, 56, 57, 58, 114, 1000, 4096};
    auto ctx = make_context();
    temp_dir dir;
    std::string path = dir.file("block");
    std::string raw = dir.file("raw");
    for (std::size_t n : sizes) {
        std::string data = random_text(n, static_cast<unsigned>(n) + 3);
        std::vector<u8> bytes = bytes_of(data);
        {
            file_ptr f = open_stream(path, "wb");
            ASSERT_EQ(binary_to_text_file(ctx.get(), f.get(), text_format_mime,
                                          reinterpret_cast<const u8*>(data.data()),
                                          static_cast<u32>(n)),
                      1);
        }
        write_file(raw, data);
        std::string b64;
        ASSERT_EQ(run_shell("base64 -w 76 " + q(raw), &b64), 0);
        // The expected block is an empty line, base64 lines of at most 76 characters, then an
        // empty line. For n = 0 base64 prints nothing, so the file must be just "\n\n".
        EXPECT_EQ(read_file(path), "\n" + b64 + "\n") << n;
        // The data lines decode with the standard tool.
        std::string decoded;
        // The whole file, blank lines included, must also decode with base64 -d back to the raw
        // bytes.
        ASSERT_EQ(
            run_shell("base64 -d " + q(path) + " | cmp -s - " + q(raw) + " && echo same", &decoded),
            0);
        EXPECT_EQ(decoded, "same\n") << n;

        // The buffer and max are one byte larger than the data, so len must come out as n from the
        // block itself, not from the space offered.
        std::vector<u8> back(n + 1, 0xEE);
        u32 len = 99;
        file_ptr f = open_stream(path, "rb");
        ASSERT_EQ(text_file_to_binary(ctx.get(), f.get(), text_format_mime, back.data(), &len,
                                      static_cast<u32>(n + 1)),
                  1);
        ASSERT_EQ(len, n);
        EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), back.begin())) << n;
    }
}

TEST(fwk_files, hex_data_block_is_xxd_output_32_bytes_per_line) {
    // Sizes are chosen around 32 bytes, which is one 64-character hex line: 32 fills it, and 31
    // and 33 fall short of it and spill over.
    const std::vector<std::size_t> sizes = {1, 31, 32, 33, 100};
    auto ctx = make_context();
    temp_dir dir;
    std::string path = dir.file("block");
    std::string raw = dir.file("raw");
    for (std::size_t n : sizes) {
        std::string data = random_text(n, static_cast<unsigned>(n) + 4);
        {
            file_ptr f = open_stream(path, "wb");
            ASSERT_EQ(binary_to_text_file(ctx.get(), f.get(), text_format_hex,
                                          reinterpret_cast<const u8*>(data.data()),
                                          static_cast<u32>(n)),
                      1);
        }
        write_file(raw, data);
        std::string hex;
        // -p prints plain hex with no offsets, -u prints uppercase, and -c 32 puts 32 bytes on
        // each line, which is the layout the writer must match.
        ASSERT_EQ(run_shell("xxd -p -u -c 32 " + q(raw), &hex), 0);
        EXPECT_EQ(read_file(path), "\n" + hex + "\n") << n;

        std::vector<u8> back(n);
        u32 len = 0;
        file_ptr f = open_stream(path, "rb");
        ASSERT_EQ(text_file_to_binary(ctx.get(), f.get(), text_format_hex, back.data(), &len,
                                      static_cast<u32>(n)),
                  1);
        EXPECT_EQ(std::string(back.begin(), back.begin() + len), data) << n;
    }
}

// The header, a MIME block of the bytes 0..99 and a hex block of the first 40 of them are written
// in that order. The fixed timestamp makes the output repeatable, so cmp can compare it byte for
// byte with the stored golden file.
TEST(fwk_files, data_file_writer_reproduces_the_golden_file) {
    auto ctx = make_context();
    temp_dir dir;
    std::string path = dir.file("out.dat");
    std::vector<u8> data(100);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<u8>(i);
    }
    {
        file_ptr f = open_stream(path, "wb");
        ASSERT_EQ(write_data_file_header(ctx.get(), "files_golden.dat", f.get(),
                                         "Data block test file", "20261214-05:55:38.123456"),
                  1);
        ASSERT_EQ(binary_to_text_file(ctx.get(), f.get(), text_format_mime, data.data(), 100), 1);
        ASSERT_EQ(binary_to_text_file(ctx.get(), f.get(), text_format_hex, data.data(), 40), 1);
    }
    EXPECT_EQ(run_shell("cmp " + q(path) + " " + q(data_file("files_golden.dat"))), 0);
}

TEST(fwk_files, data_files_read_back_with_either_line_end) {
    auto ctx = make_context();
    // The same content is read from the LF golden file and from its CRLF copy, and both must give
    // identical results.
    for (const char* name : {"files_golden.dat", "files_golden_crlf.dat"}) {
        file_ptr f = open_stream(data_file(name), "rb");
        // stamp starts as "unchanged" so the check below shows the reader really wrote the
        // timestamp.
        char stamp[header_timestamp_size] = "unchanged";
        ASSERT_EQ(read_data_file_header(ctx.get(), f.get(), stamp, sizeof stamp, 0), 1) << name;
        EXPECT_STREQ(stamp, "20261214-05:55:38.123456") << name;
        std::vector<u8> block(200, 0xEE);
        u32 len = 0;
        ASSERT_EQ(
            text_file_to_binary(ctx.get(), f.get(), text_format_mime, block.data(), &len, 100), 1)
            << name;
        ASSERT_EQ(len, 100u) << name;
        for (u32 i = 0; i < len; ++i) {
            ASSERT_EQ(block[i], i) << name;
        }
        // max was 100, so index 100 must keep its 0xEE fill.
        EXPECT_EQ(block[100], 0xEE);
        ASSERT_EQ(text_file_to_binary(ctx.get(), f.get(), text_format_hex, block.data(), &len, 200),
                  1);
        ASSERT_EQ(len, 40u) << name;
        for (u32 i = 0; i < len; ++i) {
            ASSERT_EQ(block[i], i) << name;
        }
        // Nothing follows: end of file gives an empty block.
        ASSERT_EQ(text_file_to_binary(ctx.get(), f.get(), text_format_hex, block.data(), &len, 200),
                  1);
        EXPECT_EQ(len, 0u);
    }
}

TEST(fwk_files, empty_block_reads_through_to_the_next_block) {
    auto ctx = make_context();
    temp_dir dir;
    std::string path = dir.file("blocks");
    const u8 data[3] = {1, 2, 3};
    {
        file_ptr f = open_stream(path, "wb");
        // An empty block comes first. It is written as two newlines, and the three-byte block
        // follows it.
        ASSERT_EQ(binary_to_text_file(ctx.get(), f.get(), text_format_mime, data, 0), 1);
        ASSERT_EQ(binary_to_text_file(ctx.get(), f.get(), text_format_mime, data, 3), 1);
    }
    EXPECT_EQ(read_file(path), "\n\n\nAQID\n\n");
    file_ptr f = open_stream(path, "rb");
    u8 out[8];
    u32 len = 0;
    // The first call skips the empty block and returns the three bytes of the next one, rather
    // than stopping with len 0.
    ASSERT_EQ(text_file_to_binary(ctx.get(), f.get(), text_format_mime, out, &len, 8), 1);
    EXPECT_EQ(len, 3u);
    EXPECT_EQ(out[2], 3);
}

TEST(fwk_files, block_reader_refusals) {
    struct row {
        std::string file;
        u32 format;
        u32 max;
        const char* message;
    };
    // The first row has a 241-character line, one over the 240 limit. In the second, the two lines
    // decode to 6 and 3 bytes, 9 in all, one past max 8. The third has a 5-character line, not a
    // whole number of base64 groups. The fourth holds 'G', which is not a hex digit.
    const std::vector<row> rows = {
        {"\n" + std::string(241, 'A') + "\n\n", text_format_mime, 1000,
         "text_file_to_binary(): Input line too long (241).  Max is 240."},
        {"\nZm9vYmFy\nZm9v\n\n", text_format_mime, 8,
         "text_file_to_binary(): Buffer overflow would occur.  Max is 8, Requested is 9"},
        {"\nZm9vY\n\n", text_format_mime, 8,
         "text_file_to_binary(): Failed converting input line from MIME format"},
        {"\n0G\n\n", text_format_hex, 8,
         "text_file_to_binary(): Failed converting input line from Hexadecimal format"},
    };
    auto ctx = make_context();
    temp_dir dir;
    std::string path = dir.file("bad");
    for (const auto& r : rows) {
        write_file(path, r.file);
        file_ptr f = open_stream(path, "rb");
        std::vector<u8> out(r.max + 16, 0xEE);
        u32 len = 0;
        u8 rc = 1;
        std::string printed = run_quiet(
            [&] {
                return text_file_to_binary(ctx.get(), f.get(), r.format, out.data(), &len, r.max);
            },
            rc);
        EXPECT_EQ(rc, 0) << r.message;
        EXPECT_NE(printed.find(r.message), std::string::npos) << printed;
        // out[r.max] must keep its fill, so even a refused block may not write past max.
        EXPECT_EQ(out[r.max], 0xEE);
    }
    // 240 characters, trailing blanks included, are accepted.
    std::string line = std::string(232, 'A') + "        ";
    write_file(path, "\n" + line + "\n\n");
    file_ptr f = open_stream(path, "rb");
    std::vector<u8> out(200);
    u32 len = 0;
    ASSERT_EQ(text_file_to_binary(ctx.get(), f.get(), text_format_mime, out.data(), &len, 200), 1);
    EXPECT_EQ(len, 174u);
}

TEST(fwk_files, read_errors_fail_instead_of_ending_the_block_early) {
    auto ctx = make_context();
    temp_dir dir;
    // Reading a directory stream fails with an error, not an end of file.
    file_ptr f(std::fopen(dir.path().c_str(), "r"));
    ASSERT_TRUE(f);
    u8 out[8];
    u32 len = 0;
    char stamp[header_timestamp_size] = "";
    u8 rc = 1;
    std::string printed = run_quiet(
        [&] { return text_file_to_binary(ctx.get(), f.get(), text_format_mime, out, &len, 8); },
        rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(printed.find("text_file_to_binary(): Error reading input line"), std::string::npos);
    // Clears the error flag left by the first call, so the header reader meets its own read error
    // rather than a stale flag.
    std::clearerr(f.get());
    printed = run_quiet(
        [&] { return read_data_file_header(ctx.get(), f.get(), stamp, sizeof stamp, 0); }, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(printed.find("read_data_file_header(): Error reading input line"), std::string::npos);
}

TEST(fwk_files, header_lines_always_fit_what_the_reader_accepts) {
    struct row {
        std::string name;
        std::string description;
        std::string stamp;
        std::string expected_stamp;
        std::string expected_name_line;
    };
    // The rows cover a 300-character name, a name with a newline, a 500-character description, and
    // timestamps that are longer than, shorter than or far past the stamp field. The expected
    // values give what the reader returns and how the name line is cut.
    const std::string long_name(300, 'n');
    const std::vector<row> rows = {
        {long_name, "d", "20261214-05:55:38.123456", "20261214-05:55:38.123456",
         "# " + std::string(238, 'n')},
        {"a\nb", "d", "20261214-05:55:38.123456", "20261214-05:55:38.123456", "# a"},
        {"n", std::string(500, 'd'), "20261214-05:55:38.123456789", "20261214-05:55:38.123456",
         "# n"},
        {"n", "d", "short", "short", "# n"}, // the copy stops at the end of the line
        {"n", "d", std::string(400, '7'), std::string(24, '7'), "# n"},
    };
    auto ctx = make_context();
    temp_dir dir;
    std::string path = dir.file("hdr");
    for (const auto& r : rows) {
        {
            file_ptr f = open_stream(path, "wb");
            ASSERT_EQ(write_data_file_header(ctx.get(), r.name.c_str(), f.get(),
                                             r.description.c_str(), r.stamp.c_str()),
                      1);
        }
        std::string text = read_file(path);
        std::size_t start = 0;
        int lines = 0;
        // Walks the written text one newline-ended line at a time. Every line must start with '#'
        // and be no longer than max_data_line_length, which is what the header reader accepts.
        for (std::size_t nl = text.find('\n'); nl != std::string::npos;
             start = nl + 1, nl = text.find('\n', start)) {
            EXPECT_LE(nl - start, max_data_line_length);
            EXPECT_EQ(text[start], '#');
            ++lines;
        }
        // The header is exactly 9 lines whatever the inputs, so long values are cut, not wrapped.
        EXPECT_EQ(lines, 9);
        // The name line starts at offset 2, right after a first line of a lone '#'. A
        // 300-character name is cut to 238 so "# " plus the name is 240 characters, and "a\nb"
        // stops at the newline.
        EXPECT_EQ(text.substr(2, r.expected_name_line.size() + 1), r.expected_name_line + "\n");
        file_ptr f = open_stream(path, "rb");
        char stamp[header_timestamp_size] = "";
        ASSERT_EQ(read_data_file_header(ctx.get(), f.get(), stamp, sizeof stamp, 0), 1);
        EXPECT_EQ(std::string(stamp), r.expected_stamp);
    }
}

TEST(fwk_files, header_reader_handles_data_first_long_lines_and_trace) {
    auto ctx = make_context();
    temp_dir dir;
    std::string path = dir.file("hdr");
    // The first line is data, not a comment line. The reader must stop there, leave stamp as it
    // was, and consume only that one line.
    write_file(path, "AQID\n# Generation Timestamp: 20261214-05:55:38.123456\n");
    char stamp[header_timestamp_size] = "before";
    {
        file_ptr f = open_stream(path, "rb");
        ASSERT_EQ(read_data_file_header(ctx.get(), f.get(), stamp, sizeof stamp, 0), 1);
        EXPECT_STREQ(stamp, "before");
        char rest[64] = "";
        ASSERT_NE(std::fgets(rest, sizeof rest, f.get()), nullptr);
        EXPECT_EQ(std::strncmp(rest, "# Generation", 12), 0) << "only the first line is consumed";
    }
    // The second line is '#' plus 240 characters, 241 in all, one over the limit, and it is
    // refused.
    write_file(path, "#\n#" + std::string(240, 'x') + "\n");
    {
        file_ptr f = open_stream(path, "rb");
        u8 rc = 1;
        std::string printed = run_quiet(
            [&] { return read_data_file_header(ctx.get(), f.get(), stamp, sizeof stamp, 0); }, rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(printed.find("read_data_file_header(): Input line too long (241).  Max is 240."),
                  std::string::npos);
    }
    // CRLF endings and a doubled colon after the label. With the last argument 1, each line is
    // printed without its CR up to the empty line that ends the header, and the timestamp is still
    // taken.
    write_file(path, "# one\r\n# Generation Timestamp:: 20261214-05:55:38.000001\r\n\r\nAQID\r\n");
    {
        file_ptr f = open_stream(path, "rb");
        u8 rc = 0;
        std::string printed = run_quiet(
            [&] { return read_data_file_header(ctx.get(), f.get(), stamp, sizeof stamp, 1); }, rc);
        EXPECT_EQ(rc, 1);
        EXPECT_STREQ(stamp, "20261214-05:55:38.000001");
        EXPECT_EQ(printed, "RDFH Input line is: \"# one\"\n"
                           "RDFH Input line is: \"# Generation Timestamp:: "
                           "20261214-05:55:38.000001\"\n"
                           "RDFH Input line is: \"\"\n");
        // A small caller array receives what fits.
        char small[9] = "";
        file_ptr g = open_stream(path, "rb");
        ASSERT_EQ(read_data_file_header(ctx.get(), g.get(), small, sizeof small, 0), 1);
        EXPECT_STREQ(small, "20261214");
    }
}

TEST(fwk_files, header_writer_refuses_missing_values_in_order) {
    auto ctx = make_context();
    file_ptr f(std::tmpfile());
    struct row {
        const char* name;
        std::FILE* out;
        const char* description;
        const char* stamp;
        const char* message;
    };
    const char* ts = "20261214-05:55:38.123456";
    // Each row leaves exactly one argument missing, null or empty, in argument order, and expects
    // that argument's own message.
    const std::vector<row> rows = {
        {nullptr, f.get(), "d", ts,
         "write_data_file_header(): data file name pointer may not be null"},
        {"", f.get(), "d", ts, "write_data_file_header(): data file name may not be a null string"},
        {"n", nullptr, "d", ts, "write_data_file_header(): data file FILE pointer may not be null"},
        {"n", f.get(), nullptr, ts,
         "write_data_file_header(): data file description pointer may not be null"},
        {"n", f.get(), "", ts,
         "write_data_file_header(): data file description may not be a null string"},
        {"n", f.get(), "d", nullptr,
         "write_data_file_header(): data file timestamp string pointer may not be null"},
        {"n", f.get(), "d", "",
         "write_data_file_header(): data file timestamp string may not be a null string"},
    };
    for (const auto& r : rows) {
        u8 rc = 1;
        std::string printed = run_quiet(
            [&] {
                return write_data_file_header(ctx.get(), r.name, r.out, r.description, r.stamp);
            },
            rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(printed.find(r.message), std::string::npos) << printed;
    }
    // ftell 0 shows that no refused call wrote anything to the stream.
    EXPECT_EQ(std::ftell(f.get()), 0L);
}

TEST(fwk_files, pipe_input_file_round_trips_and_is_private) {
    auto ctx = make_context();
    temp_dir dir;
    // The file name is just a name in the temp directory. The pipe routines take any path they are
    // given.
    std::string path = dir.file("pipe_temp00000000000000000001.txt");
    const std::string text =
        "the quick brown fox jumps over the lazy dog, twice over: " + std::string(100, 'z');
    // The pad is random and exactly as long as the text, which is the least make_pipe_infile
    // accepts.
    std::vector<u8> pad = bytes_of(random_text(text.size(), 42));
    std::vector<u8> temp(text.size());
    u8 rc = 0;
    std::string printed = run_quiet(
        [&] {
            // With the last argument 1, the call prints the success line checked below. Failing
            // calls in the other tests pass 0.
            return make_pipe_infile(ctx.get(), text.c_str(), pad.data(),
                                    static_cast<u32>(pad.size()), temp.data(),
                                    static_cast<u32>(temp.size()), path.c_str(), 1);
        },
        rc);
    ASSERT_EQ(rc, 1) << printed;
    EXPECT_EQ(printed, "\n\nSuccessfully generated output file \"" + path + "\".\n\n");
    EXPECT_EQ(mode_of(path), 0600u);

    // The file is one base64 block of text XOR pad.
    std::string raw = dir.file("raw");
    // The file must decode with base64 -d to exactly the text XOR the pad, byte by byte, with
    // nothing encrypted or stored in any other way.
    ASSERT_EQ(run_shell("base64 -d " + q(path) + " > " + q(raw)), 0);
    std::string stored = read_file(raw);
    ASSERT_EQ(stored.size(), text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        ASSERT_EQ(static_cast<u8>(stored[i]), static_cast<u8>(text[i] ^ pad[i])) << i;
    }
    EXPECT_EQ(read_file(path).front(), '\n');

    // The output has room for the text plus a terminator and is filled with 'x', so the string
    // compare only passes if read_pipe_infile writes the terminating NUL.
    std::vector<char> out(text.size() + 1, 'x');
    std::vector<u8> temp2(text.size());
    ASSERT_EQ(read_pipe_infile(ctx.get(), out.data(), pad.data(), static_cast<u32>(pad.size()),
                               temp2.data(), path.c_str(), static_cast<u32>(text.size())),
              1);
    EXPECT_EQ(std::string(out.data()), text);

    // Too little room for the text read back is refused, not overrun.
    std::vector<u8> small(10, 0xEE);
    std::vector<char> small_out(11);
    printed = run_quiet(
        [&] {
            return read_pipe_infile(ctx.get(), small_out.data(), pad.data(),
                                    static_cast<u32>(pad.size()), small.data(), path.c_str(), 8);
        },
        rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(printed.find("read_pipe_infile(): error reading encrypted data from input file"),
              std::string::npos);
    EXPECT_EQ(small[8], 0xEE);
}

TEST(fwk_files, pipe_input_file_is_never_written_through_an_existing_path) {
    auto ctx = make_context();
    temp_dir dir;
    std::string victim = dir.file("victim");
    write_file(victim, "untouched");
    std::string link = dir.file("pipe_link.txt");
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    std::string existing = dir.file("existing.txt");
    write_file(existing, "old");
    const char* text = "abc";
    const u8 pad[3] = {1, 2, 3};
    u8 temp[3];
    // Both a symlink and an ordinary existing file are refused. The unchanged contents afterwards
    // show that neither the link target nor the existing file was opened for writing.
    for (const std::string& path : {link, existing}) {
        u8 rc = 1;
        std::string printed = run_quiet(
            [&] { return make_pipe_infile(ctx.get(), text, pad, 3, temp, 3, path.c_str(), 0); },
            rc);
        EXPECT_EQ(rc, 0) << path;
        EXPECT_NE(printed.find("make_pipe_infile(): error opening output file for write"),
                  std::string::npos)
            << printed;
    }
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_EQ(read_file(existing), "old");
}

TEST(fwk_files, pipe_input_file_refuses_bad_arguments) {
    auto ctx = make_context();
    temp_dir dir;
    std::string path = dir.file("p.txt");
    const u8 pad[4] = {1, 2, 3, 4};
    u8 temp[4];
    char out[5];
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    global_context* g = ctx.get();
    const char* p = path.c_str();
    // In the length rows, 5 characters need 5 pad bytes and 3 need 3 temp bytes, and the messages
    // print both numbers. The final read row fails validation because p.txt has not been created
    // at that point.
    const std::vector<row> rows = {
        {[&] { return make_pipe_infile(g, nullptr, pad, 4, temp, 4, p, 0); },
         "make_pipe_infile(): Input string pointer may not be null"},
        {[&] { return make_pipe_infile(g, "ab", nullptr, 4, temp, 4, p, 0); },
         "make_pipe_infile(): Padding array pointer may not be null"},
        {[&] { return make_pipe_infile(g, "ab", pad, 4, nullptr, 4, p, 0); },
         "make_pipe_infile(): Temporary array pointer may not be null"},
        {[&] { return make_pipe_infile(g, "ab", pad, 4, temp, 4, nullptr, 0); },
         "make_pipe_infile(): Output file path pointer may not be null"},
        {[&] { return make_pipe_infile(g, "ab", pad, 4, temp, 4, "", 0); },
         "make_pipe_infile(): Output file path may not be a null string"},
        {[&] { return make_pipe_infile(g, "abcde", pad, 4, temp, 8, p, 0); },
         "make_pipe_infile(): Padding array too short (4 bytes for 5)"},
        {[&] { return make_pipe_infile(g, "abc", pad, 4, temp, 2, p, 0); },
         "make_pipe_infile(): Temporary array too short (2 bytes for 3)"},
        {[&] { return make_pipe_infile(g, "ab", pad, 4, temp, 4, "/nonexistent/dir/p.txt", 0); },
         "make_pipe_infile(): Output file failed validation"},
        {[&] { return read_pipe_infile(g, nullptr, pad, 4, temp, p, 4); },
         "read_pipe_infile(): Output string pointer may not be null"},
        {[&] { return read_pipe_infile(g, out, nullptr, 4, temp, p, 4); },
         "read_pipe_infile(): Padding array pointer may not be null"},
        {[&] { return read_pipe_infile(g, out, pad, 4, nullptr, p, 4); },
         "read_pipe_infile(): Temporary array pointer may not be null"},
        {[&] { return read_pipe_infile(g, out, pad, 4, temp, nullptr, 4); },
         "read_pipe_infile(): Input file path pointer may not be null"},
        {[&] { return read_pipe_infile(g, out, pad, 4, temp, "", 4); },
         "read_pipe_infile(): Input file path may not be a null string"},
        {[&] { return read_pipe_infile(g, out, pad, 4, temp, p, 0); },
         "read_pipe_infile(): Maximum output string length must be at least one byte"},
        {[&] { return read_pipe_infile(g, out, pad, 4, temp, p, 4); },
         "read_pipe_infile(): Input file failed validation"},
    };
    for (const auto& r : rows) {
        u8 rc = 1;
        std::string printed = run_quiet(r.call, rc);
        EXPECT_EQ(rc, 0) << r.message;
        EXPECT_NE(printed.find(r.message), std::string::npos) << printed;
    }
    // A pad shorter than the stored data is refused on reading too.
    ASSERT_EQ(make_pipe_infile(g, "abcd", pad, 4, temp, 4, p, 0), 1);
    u8 rc = 1;
    std::string printed =
        run_quiet([&] { return read_pipe_infile(g, out, pad, 3, temp, p, 4); }, rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(printed.find("read_pipe_infile(): Padding array too short (3 bytes for 4)"),
              std::string::npos);
}
