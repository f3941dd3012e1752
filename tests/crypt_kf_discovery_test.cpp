/*
 * Tests keyfile discovery. The functions under test expand keyfile entry names to full paths, keep
 * the keyfiles base directory setting, and walk a chain of keyfile name elements into a list of
 * candidate keyfiles. Each test builds its own context with tamro and crypt state and lays out
 * files, directories and links in a temporary directory. Most tests then run the walk through the
 * discover helper, which captures console output and checks the list's links, count and pool
 * balance. Exact console text, log contents, path order and counts are compared, so any change to
 * ordering, limits or notice wording shows up here.
 */
#include "crypt/crypt_context.h"
#include "crypt/crypt_kf_discovery.h"
#include "fwk/fwk_args.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "support/test_util.h"
#include "tamro/tamro_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

// Returns a context with fresh tamro and crypt state in their slots. Each test makes its own, so
// settings such as the base directory, the log file or the test limits do not carry over from one
// test to the next.
std::unique_ptr<global_context> discovery_context() {
    auto ctx = make_context();
    ctx->slots[tamro_slot] = std::make_unique<tamro_context>();
    ctx->slots[crypt_slot] = std::make_unique<crypt_context>();
    return ctx;
}

// The content is size copies of 'k', so only the byte count matters. Sizes near 128 decide whether
// a file becomes a candidate: 127 is dropped and 128 is kept.
void make_file(const std::string& path, std::size_t size) {
    write_file(path, std::string(size, 'k'));
}

void make_dir(const std::string& path) {
    // A failed ASSERT inside a void helper only returns from the helper. The path is streamed into
    // the failure text so the failed directory is named.
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path;
}

void make_link(const std::string& target, const std::string& path) {
    // Arguments follow symlink(): target first, then the link's own path. The target is stored as
    // given, so a relative target resolves from the link's directory and may point at nothing.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
}

// Result of one discover run: the return code, the captured console text, and the candidate paths
// and sizes in list order.
struct discovery {
    u8 rc = 0;
    std::string out;
    std::vector<std::string> paths;
    std::vector<s64> sizes;
    // Starts true, so an empty list counts as flagged. Each candidate ANDs in whether its flags
    // equal keyfile_flag_candidate and its kf_id and bytes_to_read are still zero.
    bool all_flagged = true;
};

// Builds an entry chain from texts and runs discovery on it.
discovery discover(global_context* ctx, const std::vector<std::string>& entries,
                   const kf_run_files* run = nullptr) {
    // The chain is built in entry order from elements taken from the context's pool. The pool
    // check at the end depends on every element coming from there.
    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    for (const std::string& s : entries) {
        keyfile_name_elem* e = nullptr;
        EXPECT_EQ(get_keyfile_name_elem(ctx, &e, 1), 1);
        // Entries longer than keyfile_name_max_length are cut to that many bytes. The
        // overlong-path tests therefore keep their relative entries below it.
        std::memcpy(e->name, s.data(), std::min<std::size_t>(s.size(), keyfile_name_max_length));
        if (first == nullptr) {
            first = e;
        } else {
            last->next = e;
        }
        last = e;
    }
    discovery d;
    keyfile_list list;
    // run_with_stdout captures everything printed while create_keyfile_list runs and stores its
    // return code in d.rc. run stays null unless a test supplies input and output files of the
    // run.
    d.out =
        run_with_stdout([&] { return create_keyfile_list(ctx, first, last, &list, run); }, &d.rc);
    // Counts the candidates while copying them out. The count must equal list.count, and a
    // non-empty list must end with a null next pointer.
    u32 n = 0;
    for (const keyfile_elem* k = list.first; k != nullptr; k = k->next) {
        d.paths.emplace_back(k->name_elem->name);
        d.sizes.push_back(k->size);
        d.all_flagged = d.all_flagged && k->flags == keyfile_flag_candidate && k->kf_id == 0 &&
                        k->bytes_to_read == 0;
        ++n;
    }
    EXPECT_EQ(n, list.count);
    if (list.first != nullptr) {
        EXPECT_EQ(list.last->next, nullptr);
    }
    // Every element that did not become a candidate is back in the pool.
    EXPECT_EQ(get_keyfile_name_elem_alloc_count(ctx) - get_keyfile_name_elem_free_count(ctx), n);
    // The list is freed only after the pool check, so that check still counts the candidates'
    // elements as taken. A later discover on the same context then starts again from a balanced
    // pool.
    EXPECT_EQ(free_keyfile_list(ctx, &list), 1);
    return d;
}

// Sorts bytewise with std::string's operator<, the same order as the LC_ALL=C sort used in the
// find comparison.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// Splits on newlines and drops empty lines, so the trailing newline of shell output adds no empty
// entry.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) {
            out.push_back(line);
        }
    }
    return out;
}

// Reads the current base directory setting. A failed read is recorded as a test failure, but
// whatever out holds is still returned.
std::string base_dir(global_context* ctx) {
    std::string out;
    EXPECT_EQ(get_keyfiles_base_dir(ctx, &out), 1);
    return out;
}

// A fixture tree whose files are created in the order given, so that two
// trees with the same content can differ in their directory order.
//
//   f_big (200), f_small (127), f_edge (128), unreadable (300, mode 0)
//   d1/g1 (300)  d1/d2/h1 (500)  d1/d2/loop -> ../..  d1/self -> .
//   d1/d2/d3/d4/deep (129)  empty/  alias -> d1  link_f -> f_big  dangling -> nowhere
void build_tree(const std::string& root, bool reversed) {
    // One creation step. size is used only for files and target only for links.
    struct step {
        char kind; // f file, d directory, l link
        const char* path;
        std::size_t size;
        const char* target;
    };
    // Files and links are mixed in one list, so reversing it changes the creation order of both.
    // Link targets need not exist: dangling points at nothing, while loop and self point back up
    // the tree.
    std::vector<step> files{
        {'f', "f_big", 200, nullptr},
        {'f', "f_small", 127, nullptr},
        {'f', "f_edge", 128, nullptr},
        {'f', "unreadable", 300, nullptr},
        {'l', "link_f", 0, "f_big"},
        {'l', "dangling", 0, "nowhere"},
        {'l', "alias", 0, "d1"},
        {'f', "d1/g1", 300, nullptr},
        {'l', "d1/self", 0, "."},
        {'f', "d1/d2/h1", 500, nullptr},
        {'l', "d1/d2/loop", 0, "../.."},
        {'f', "d1/d2/d3/d4/deep", 129, nullptr},
        {'f', "d1/d2/zz", 128, nullptr},
        {'f', "d1/A_upper", 1000, nullptr},
        {'f', "d1/\xc3\xa9t\xc3\xa9", 256, nullptr},
    };
    // Directories are made first and are never reversed, because every file and link below them
    // needs its parent in place whatever the order that follows.
    std::vector<const char*> dirs{"d1", "d1/d2", "d1/d2/d3", "d1/d2/d3/d4", "empty"};
    for (const char* d : dirs) {
        make_dir(root + "/" + d);
    }
    // Only the creation order changes. A walk that relied on the order in which the system lists a
    // directory would give different results for the two trees.
    if (reversed) {
        std::reverse(files.begin(), files.end());
    }
    for (const step& s : files) {
        const std::string p = root + "/" + s.path;
        if (s.kind == 'f') {
            make_file(p, s.size);
        } else {
            make_link(s.target, p);
        }
    }
    ::chmod((root + "/unreadable").c_str(), 0);
}

} // namespace

// ---- full paths
// ------------------------------------------------------------------------------------

TEST(full_paths, relative_paths_join_the_current_directory_and_normalise_lexically) {
    // The current directory is the expected prefix for relative inputs. A return of 0 means
    // success, matching the errno-style EINVAL checked at the end.
    std::string cwd;
    ASSERT_EQ(plat_getcwd(cwd), 0);
    struct row {
        std::string in;
        std::string out;
    };
    // These rows pin the lexical rules. Repeated slashes collapse and '.' is dropped. '..' removes
    // the previous component but never climbs above root, so "/a/b/../../.." gives "/".
    // Backslashes and colons are ordinary characters. A relative input is joined to the current
    // directory before it is normalised.
    const std::vector<row> rows{
        {"/", "/"},
        {"/a/b", "/a/b"},
        {"//a///b//", "/a/b"},
        {"/a/./b/.", "/a/b"},
        {"/a/b/../c", "/a/c"},
        {"/../..", "/"},
        {"/a/b/../../..", "/"},
        {"/a\\b/c:d", "/a\\b/c:d"},
        {"x.dat", cwd + "/x.dat"},
        {"./x/../y", cwd + "/y"},
        {".", cwd},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.in);
        char out[4096];
        std::size_t len = 0;
        ASSERT_EQ(plat_full_path(r.in, out, sizeof out, &len), 0);
        EXPECT_EQ(std::string(out), r.out);
        EXPECT_EQ(len, r.out.size());
    }
    // A 5-byte buffer holds at most 4 characters plus the zero. "/abcd" (5 characters) still
    // returns 0 with len set to 5, so a caller must compare len against the buffer size. "/abc"
    // fits exactly.
    char small[5];
    std::size_t len = 0;
    ASSERT_EQ(plat_full_path("/abcd", small, sizeof small, &len), 0);
    EXPECT_EQ(len, 5u); // does not fit with its zero: the caller sees the length
    ASSERT_EQ(plat_full_path("/abc", small, sizeof small, &len), 0);
    EXPECT_STREQ(small, "/abc");
    // An empty string is the only input here that is refused, with EINVAL and no path.
    EXPECT_EQ(plat_full_path("", small, sizeof small, &len), EINVAL);
}

TEST(full_paths, expand_pathname_applies_macro_then_base_directory_then_current_directory) {
    temp_dir t;
    auto ctx = discovery_context();
    std::string cwd;
    ASSERT_EQ(plat_getcwd(cwd), 0);
    char path[keyfile_name_size];
    char temp[keyfile_name_size];
    // path is both input and output, and temp is scratch space of the same size. A return of 1
    // means the expansion succeeded.
    auto expand = [&](const std::string& in) {
        std::strcpy(path, in.c_str());
        EXPECT_EQ(expand_pathname(ctx.get(), path, temp, keyfile_name_size), 1) << in;
        return std::string(path);
    };
    EXPECT_EQ(expand("k/../key.dat"), cwd + "/key.dat");
    EXPECT_EQ(expand("/abs//key.dat"), "/abs/key.dat");

    // Sets the configuration directory straight on the framework state, which is what "<CFG>" is
    // replaced by in the next expansion.
    get_fwk(ctx.get())->configuration_directory = t.path();
    EXPECT_EQ(expand("<CFG>/keys/a.dat"), t.path() + "/keys/a.dat");

    // Once a base directory is set, relative names are joined to it instead of the current
    // directory. Absolute names are left as they were.
    ASSERT_EQ(set_keyfiles_base_dir(ctx.get(), t.path().c_str()), 1);
    EXPECT_EQ(expand("x.dat"), t.path() + "/x.dat");
    EXPECT_EQ(expand("/y.dat"), "/y.dat");
    // Backslashes and drive-like prefixes are ordinary name characters.
    EXPECT_EQ(expand("\\z.dat"), t.path() + "/\\z.dat");
    EXPECT_EQ(expand("C:z.dat"), t.path() + "/C:z.dat");
    // '..' is resolved after the base directory is prepended, so "../up.dat" climbs out of the
    // base to its parent.
    EXPECT_EQ(expand("../up.dat"),
              std::filesystem::path(t.path()).parent_path().string() + "/up.dat");
    // Releases the context's memory blocks before ctx goes out of scope. Every test below ends the
    // same way.
    free_mem_blocks(ctx.get());
}

TEST(full_paths, expand_pathname_refuses_what_does_not_fit) {
    auto ctx = discovery_context();
    char path[64];
    char temp[64];
    u8 rc = 1;
    std::strcpy(path, "/a/b");
    // Size 4 cannot hold "/a/b" (4 characters plus the zero need 5). The call therefore returns 0,
    // names 005 as the size needed, and leaves path unchanged, as checked next.
    std::string out =
        run_with_stdout([&] { return expand_pathname(ctx.get(), path, temp, 4); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\nexpand_pathname(): array size too small.  Need at least #I# 005 #i#\n");
    EXPECT_STREQ(path, "/a/b");
    // A size of 0 is refused with its own message before the name is looked at.
    out = run_with_stdout([&] { return expand_pathname(ctx.get(), path, temp, 0); }, &rc);
    EXPECT_EQ(out, "\nexpand_pathname(): Input array too small.  Min is 1, input is 0\n");
    // Null name and null scratch pointers are each named in their own message.
    out = run_with_stdout([&] { return expand_pathname(ctx.get(), nullptr, temp, 9); }, &rc);
    EXPECT_EQ(out, "\nexpand_pathname(): Invalid null file name string pointer\n");
    out = run_with_stdout([&] { return expand_pathname(ctx.get(), path, nullptr, 9); }, &rc);
    EXPECT_EQ(out, "\nexpand_pathname(): Invalid null temporary array pointer\n");
    // An empty name reaches the full-path step. That step's EINVAL, the same code plat_full_path
    // returns for "", is carried into the message.
    path[0] = '\0';
    out = run_with_stdout([&] { return expand_pathname(ctx.get(), path, temp, 64); }, &rc);
    EXPECT_EQ(out, "\nexpand_pathname(): Call to GetFullPathname() failed with error code " +
                       std::to_string(EINVAL) + "\n");
    EXPECT_EQ(rc, 0);
}

TEST(full_paths, base_directory_prefix_must_fit_the_buffer) {
    temp_dir t;
    auto ctx = discovery_context();
    ASSERT_EQ(set_keyfiles_base_dir(ctx.get(), t.path().c_str()), 1);
    // max is counted exactly for "abc": base length, one '/', three characters and the zero, with
    // no byte to spare. For a 20-character base, max is 25.
    const u32 max = static_cast<u32>(t.path().size() + 1 + 3 + 1); // base, '/', "abc", zero
    std::vector<char> path(max);
    std::vector<char> temp(max);
    std::strcpy(path.data(), "abc");
    ASSERT_EQ(kf_base_dir_expand(ctx.get(), path.data(), temp.data(), max, 0), 1);
    EXPECT_EQ(std::string(path.data()), t.path() + "/abc");
    // "abcd" is one character longer. With a 20-character base the expanded text has 25 characters
    // and needs 26 bytes with its zero, so the message reports Actual 25 against Max 25 and path
    // stays "abcd".
    std::strcpy(path.data(), "abcd");
    u8 rc = 1;
    std::string out = run_with_stdout(
        [&] { return kf_base_dir_expand(ctx.get(), path.data(), temp.data(), max, 0); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\nkf_base_dir_expand(): \n  Expanded path would be too long. Max= " +
                       std::to_string(max) + ", Actual= #I# " + std::to_string(max) + " #i#\n");
    EXPECT_STREQ(path.data(), "abcd");
    // Empty and absolute paths, and every path without a base directory, stay.
    path[0] = '\0';
    // An empty path is accepted and stays empty even with a base directory set.
    ASSERT_EQ(kf_base_dir_expand(ctx.get(), path.data(), temp.data(), max, 0), 1);
    EXPECT_STREQ(path.data(), "");
    // Clearing the base with "" makes relative names pass through untouched, even ones that would
    // not have fitted with the base.
    ASSERT_EQ(set_keyfiles_base_dir(ctx.get(), ""), 1);
    std::strcpy(path.data(), "abcd");
    ASSERT_EQ(kf_base_dir_expand(ctx.get(), path.data(), temp.data(), max, 0), 1);
    EXPECT_STREQ(path.data(), "abcd");
    // A maximum of 0 is refused even when there is no base directory to add.
    out = run_with_stdout(
        [&] { return kf_base_dir_expand(ctx.get(), path.data(), temp.data(), 0, 0); }, &rc);
    EXPECT_EQ(out, "\nkf_base_dir_expand(): Maximum string length must be non-zero\n");
}

// ---- the base directory setting
// -----------------------------------------------------------------------

TEST(base_directory, a_readable_directory_is_stored_and_an_empty_value_clears_it) {
    temp_dir t;
    auto ctx = discovery_context();
    // A new context starts with no base directory.
    EXPECT_EQ(base_dir(ctx.get()), "");
    ASSERT_EQ(set_keyfiles_base_dir(ctx.get(), t.path().c_str()), 1);
    EXPECT_EQ(base_dir(ctx.get()), t.path());
    get_fwk(ctx.get())->configuration_directory = t.path();
    make_dir(t.file("keys"));
    // The "<CFG>" macro also applies to the setting. The keys directory had to exist first, since
    // a missing directory is refused.
    ASSERT_EQ(set_keyfiles_base_dir(ctx.get(), "<CFG>/keys"), 1);
    EXPECT_EQ(base_dir(ctx.get()), t.path() + "/keys");
    // An empty value clears the setting rather than being refused as a missing directory.
    ASSERT_EQ(set_keyfiles_base_dir(ctx.get(), ""), 1);
    EXPECT_EQ(base_dir(ctx.get()), "");
}

TEST(base_directory, a_missing_or_overlong_directory_is_refused_and_the_old_value_stays) {
    temp_dir t;
    auto ctx = discovery_context();
    ASSERT_EQ(set_keyfiles_base_dir(ctx.get(), t.path().c_str()), 1);
    const std::string missing = t.file("missing");
    u8 rc = 1;
    // A missing directory is refused with rc 0. The message quotes the path, and the earlier value
    // is kept.
    std::string out =
        run_with_stdout([&] { return set_keyfiles_base_dir(ctx.get(), missing.c_str()); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("\nset_keyfiles_base_dir(): Invalid keyfiles base directory specified\n"
                       "\nInvalid directory is\n\n\"" +
                       missing + "\"\n\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(base_dir(ctx.get()), t.path());

    // 1025 characters that name a real directory (through "." components).
    std::string longer = t.path();
    // Appends "/." while two more characters fit in 1025, then pads with '/' up to exactly 1025.
    // Trailing slashes and '.' components still name the same directory, so only the length causes
    // the refusal.
    while (longer.size() + 2 <= 1025) {
        longer += "/.";
    }
    longer.resize(1025, '/');
    ASSERT_TRUE(std::filesystem::is_directory(longer));
    out = run_with_stdout([&] { return set_keyfiles_base_dir(ctx.get(), longer.c_str()); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\nset_keyfiles_base_dir(): Keyfiles base directory too long.  Max is 1024 "
                   "characters, the directory has 1025\n");
    EXPECT_EQ(base_dir(ctx.get()), t.path());
    // The first 1024 characters still name the directory and are accepted, so 1024 is an inclusive
    // limit.
    const std::string at_limit = longer.substr(0, 1024);
    EXPECT_EQ(set_keyfiles_base_dir(ctx.get(), at_limit.c_str()), 1);

    // Null pointers are refused by both the setter and the getter, each with its own message.
    out = run_with_stdout([&] { return set_keyfiles_base_dir(ctx.get(), nullptr); }, &rc);
    EXPECT_EQ(out, "\nset_keyfiles_base_dir(): Keyfiles base directory full pathname pointer may "
                   "not be null\n");
    out = run_with_stdout([&] { return get_keyfiles_base_dir(ctx.get(), nullptr); }, &rc);
    EXPECT_EQ(out, "\nget_keyfiles_base_dir(): Keyfiles base directory full pathname pointer may "
                   "not be null\n");
}

TEST(base_directory, option_callback_applies_the_value_or_only_shows_it_in_test_mode) {
    temp_dir t;
    auto ctx = discovery_context();
    arg_proc_context args;
    // The callback is called with index 1, so the vector needs two slots.
    args.args.resize(2);
    args.args[1].name = "KeyfilesBaseDirectory";
    // With no argument table the callback returns 0. An argument with no value returns 1 and
    // leaves the setting empty.
    EXPECT_EQ(set_keyfiles_base_dir_A(ctx.get(), nullptr, 1), 0);
    EXPECT_EQ(set_keyfiles_base_dir_A(ctx.get(), &args, 1), 1); // no value
    EXPECT_EQ(base_dir(ctx.get()), "");
    args.args[1].value = t.path();
    args.args[1].flags = ARG_TYPE_STRING | ARG_FROM_CMDLINE;
    // In command-line test mode the callback only prints the call it would make. The context
    // address sits between the #I# and #i# markers, the output ends with #End_Ignore_Lines#, and
    // the setting stays unchanged.
    get_fwk(ctx.get())->cmdline_test_mode = 1;
    u8 rc = 0;
    std::string out =
        run_with_stdout([&] { return set_keyfiles_base_dir_A(ctx.get(), &args, 1); }, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("\n\nWould have called set_keyfiles_base_dir() with arguments:\n\n  CTX= "
                       "#I# 0x"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" #i#\n  KF Base Dir= \"" + t.path() + "\"\n\n#End_Ignore_Lines#"),
              std::string::npos)
        << out;
    EXPECT_EQ(base_dir(ctx.get()), "");
    // With test mode off the same argument is applied and the directory is stored.
    get_fwk(ctx.get())->cmdline_test_mode = 0;
    EXPECT_EQ(set_keyfiles_base_dir_A(ctx.get(), &args, 1), 1);
    EXPECT_EQ(base_dir(ctx.get()), t.path());
    // A missing directory passed through the callback gives 0, just as the setter does.
    args.args[1].value = t.file("missing");
    out = run_with_stdout([&] { return set_keyfiles_base_dir_A(ctx.get(), &args, 1); }, &rc);
    EXPECT_EQ(rc, 0);
}

// ---- discovery
// ---------------------------------------------------------------------------------------------

TEST(discovery, files_of_a_level_come_before_its_subdirectories) {
    temp_dir t;
    auto ctx = discovery_context();
    const std::string k = t.file("k");
    make_dir(k);
    make_dir(k + "/sub");
    // Created out of order: the walk sorts every listing.
    for (const char* f : {"z.dat", "b.dat", "sub/c.dat", "a.dat"}) {
        make_file(k + "/" + f, 128);
    }
    // The typed file b.dat comes first, then k's files in sorted order, then its subdirectory.
    // b.dat appears twice, because duplicates found through different entries are all kept.
    discovery d = discover(ctx.get(), {k + "/b.dat", k});
    ASSERT_EQ(d.rc, 1) << d.out;
    EXPECT_EQ(d.paths, (std::vector<std::string>{k + "/b.dat", k + "/a.dat", k + "/b.dat",
                                                 k + "/z.dat", k + "/sub/c.dat"}));
    // Every candidate carries only the candidate flag, and a run with nothing to report prints
    // nothing.
    EXPECT_TRUE(d.all_flagged);
    EXPECT_EQ(d.out, "");
    free_mem_blocks(ctx.get());
}

TEST(discovery, files_under_128_bytes_are_dropped_and_the_user_is_told) {
    temp_dir t;
    auto ctx = discovery_context();
    make_file(t.file("small"), 127);
    make_file(t.file("edge"), 128);
    make_dir(t.file("dir"));
    make_dir(t.file("dir/sub"));
    make_file(t.file("dir/sub/tiny"), 127);
    make_dir(t.file("empty"));
    ::mkfifo(t.file("fifo").c_str(), 0600);
    // A log file is opened so the test can show, further down, that the notices reach the console
    // only.
    ASSERT_EQ(set_log_directory(ctx.get(), t.path().c_str()), 1);
    ASSERT_EQ(set_log_file_fname(ctx.get(), "run.log"), 1);
    ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
    // Entry positions: 1 small (127 bytes), 2 a special "x::" entry, 3 edge (128), 4 missing, 5 a
    // directory holding only a 127-byte file two levels down, 6 a FIFO, 7 an empty directory. The
    // special entry gets no notice.
    discovery d =
        discover(ctx.get(), {t.file("small"), "x::note", t.file("edge"), t.file("no such file"),
                             t.file("dir"), t.file("fifo"), t.file("empty")});
    ASSERT_EQ(close_log_file(ctx.get()), 1);
    ASSERT_EQ(d.rc, 1) << d.out;
    // Only edge survives, so 128 bytes is the inclusive lower bound.
    EXPECT_EQ(d.paths, std::vector<std::string>{t.file("edge")});
    EXPECT_EQ(d.sizes, std::vector<s64>{128});
    // The notices name entries by position, in sorted-path order, on the
    // console only; the typed directories that gave no keyfile follow, once
    // walked. Neither is an error.
    EXPECT_EQ(d.out, "\nKeyfile entry 6 is not used: it is neither a file nor a directory.\n"
                     "\nKeyfile entry 4 is not used: nothing of that name exists.\n"
                     "\nKeyfile entry 1 is not used: the file is smaller than 128 bytes.\n"
                     "\nKeyfile entry 5 is not used: the directory holds no readable file of at "
                     "least 128 bytes.\n"
                     "\nKeyfile entry 7 is not used: the directory holds no readable file of at "
                     "least 128 bytes.\n");
    // The log holds neither the notice text nor any path under the temporary directory.
    const std::string log = read_file(t.file("run.log"));
    EXPECT_EQ(log.find("Keyfile entry"), std::string::npos) << log;
    EXPECT_EQ(log.find(t.path()), std::string::npos) << log;
    free_mem_blocks(ctx.get());
}

TEST(discovery, unreadable_files_and_closed_directories_are_dropped) {
    temp_dir t;
    ::chmod(t.path().c_str(), 0755);
    make_file(t.file("secret"), 400);
    make_file(t.file("open"), 400);
    make_dir(t.file("closed"));
    make_file(t.file("closed/inside"), 400);
    ::chmod(t.file("secret").c_str(), 0200);
    ::chmod(t.file("closed").c_str(), 0300);
    // The lambda returns 0 on success, 1 for a wrong list and 2 for wrong console text, and
    // run_unprivileged hands that code back.
    int rc = run_unprivileged([&] {
        auto ctx = discovery_context();
        discovery d = discover(ctx.get(), {t.file("secret"), t.file("open"), t.path()});
        // "open" comes once from its typed entry and once from walking the directory. Typed
        // "secret" (mode 0200, no read bit) is dropped with a notice for entry 1. The closed
        // directory (mode 0300) and the secret file found by the walk are dropped without one.
        const std::vector<std::string> want{t.file("open"), t.file("open")};
        if (d.rc != 1 || d.paths != want) {
            return 1;
        }
        return d.out == "\nKeyfile entry 1 is not used: the file may not be read.\n" ? 0 : 2;
    });
    EXPECT_EQ(rc, 0);
}

TEST(discovery, special_entries_name_no_file_and_base_directory_entries_repoint_the_rest) {
    temp_dir t;
    auto ctx = discovery_context();
    const std::string keys = t.file("keys");
    make_dir(keys);
    make_dir(keys + "/sub");
    make_file(keys + "/a.dat", 300);
    make_file(keys + "/sub/s.dat", 300);
    make_file(t.file("b.dat"), 300);
    make_file(t.file("a.dat"), 300);
    const std::string saved = t.file("saved");
    make_dir(saved);
    // A saved base directory is set so the test can show that the entries' changes do not outlive
    // the run.
    ASSERT_EQ(set_keyfiles_base_dir(ctx.get(), saved.c_str()), 1);
    // Runs the discovery with the temporary directory as the current directory, which the plain
    // names below resolve against when no base applies.
    in_directory here(t.path());
    // "B::sub" is relative: it resolves against the base directory in force.
    discovery d = discover(ctx.get(), {"x::just text", "B::" + keys, "a.dat", "B::sub", "s.dat",
                                       "b::", "b.dat", "C::"});
    ASSERT_EQ(d.rc, 1) << d.out;
    EXPECT_EQ(d.paths,
              (std::vector<std::string>{t.file("b.dat"), keys + "/a.dat", keys + "/sub/s.dat"}));
    // The base directory in force before the run is back afterwards.
    EXPECT_EQ(base_dir(ctx.get()), saved);
    free_mem_blocks(ctx.get());
}

TEST(discovery, a_missing_base_directory_fails_off_the_log_and_restores_the_setting) {
    temp_dir t;
    auto ctx = discovery_context();
    ASSERT_EQ(set_keyfiles_base_dir(ctx.get(), t.path().c_str()), 1);
    make_file(t.file("k.dat"), 300);
    ASSERT_EQ(set_log_directory(ctx.get(), t.path().c_str()), 1);
    ASSERT_EQ(set_log_file_fname(ctx.get(), "run.log"), 1);
    ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
    const std::string missing = t.file("hidden-keys");
    // One missing "B::" directory fails the whole discovery: rc 0 and no candidates, even though
    // k.dat exists on both sides of it.
    discovery d = discover(ctx.get(), {"k.dat", "B::" + missing, "k.dat"});
    ASSERT_EQ(close_log_file(ctx.get()), 1);
    EXPECT_EQ(d.rc, 0);
    EXPECT_TRUE(d.paths.empty());
    EXPECT_NE(d.out.find("\nset_keyfiles_base_dir(): Invalid keyfiles base directory specified\n"
                         "\nInvalid directory is\n\n\"" +
                         missing +
                         "\"\n\n"
                         "\nget_keyfile_list(): Failed trying to change keyfiles base "
                         "directory value [B::]\n"
                         "\ncreate_keyfile_list(): Failed trying to expand initial "
                         "list of keyfile entries\n"),
              std::string::npos)
        << d.out;
    // The setting in force before the run is restored after the failure.
    EXPECT_EQ(base_dir(ctx.get()), t.path());
    const std::string log = read_file(t.file("run.log"));
    // The log names the entry kind "[B::]" but never the directory.
    EXPECT_NE(log.find("[B::]"), std::string::npos) << log;
    EXPECT_EQ(log.find("hidden-keys"), std::string::npos) << log;
    free_mem_blocks(ctx.get());
}

TEST(discovery, an_overlong_base_directory_entry_fails_discovery) {
    auto ctx = discovery_context();
    // After "B::" the text is '/' plus 1290 characters, 1291 in all, one over the entry limit of
    // 1290. The second run uses 1289 characters, giving exactly 1290, which is accepted as an
    // entry.
    const std::string entry = "B::/" + std::string(1290, 'd');
    discovery d = discover(ctx.get(), {entry});
    EXPECT_EQ(d.rc, 0);
    EXPECT_NE(d.out.find("\nget_keyfile_list(): Keyfiles base directory entry too long.  Max is "
                         "1290 characters, entry has 1291 [B::]\n"),
              std::string::npos)
        << d.out;
    // 1290 characters are resolved, then refused by the setting's own limit.
    d = discover(ctx.get(), {"B::/" + std::string(1289, 'd')});
    EXPECT_EQ(d.rc, 0);
    EXPECT_NE(d.out.find("Keyfiles base directory too long.  Max is 1024 characters, the "
                         "directory has 1290"),
              std::string::npos)
        << d.out;
    // Neither refusal changes the empty setting.
    EXPECT_EQ(base_dir(ctx.get()), "");
    free_mem_blocks(ctx.get());
}

TEST(discovery, an_empty_list_gives_an_empty_candidate_list) {
    auto ctx = discovery_context();
    keyfile_list list;
    // A stale count is planted to show that the call resets it to 0.
    list.count = 9;
    // With no entries the result is an empty list and success. Only a null list header is refused.
    ASSERT_EQ(create_keyfile_list(ctx.get(), nullptr, nullptr, &list), 1);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.count, 0u);
    u8 rc = 1;
    EXPECT_EQ(run_with_stdout(
                  [&] { return create_keyfile_list(ctx.get(), nullptr, nullptr, nullptr); }, &rc),
              "\ncreate_keyfile_list(): Invalid null keyfile list header pointer\n");
    // A chain of special entries only yields success with no candidates.
    discovery d = discover(ctx.get(), {"x::only special", "B::"});
    EXPECT_EQ(d.rc, 1);
    EXPECT_TRUE(d.paths.empty());
    free_mem_blocks(ctx.get());
}

TEST(discovery, a_listing_over_the_hard_max_keeps_its_bytewise_first_1024_names) {
    temp_dir t;
    auto ctx = discovery_context();
    const std::string big = t.file("big");
    make_dir(big);
    std::vector<std::string> want;
    // Created from the highest name down, so that no listing order helps.
    for (int i = 1100; i >= 1; --i) {
        char name[32];
        // Zero padding makes bytewise order match numeric order, so the expected names are f0001
        // through f1024. f1025 to f1100 are left out.
        std::snprintf(name, sizeof name, "f%04d", i);
        make_file(big + "/" + name, 128);
    }
    for (int i = 1; i <= 1024; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/f%04d", i);
        want.push_back(big + name);
    }
    discovery d = discover(ctx.get(), {big});
    ASSERT_EQ(d.rc, 1) << d.out;
    EXPECT_EQ(d.paths, want);
    free_mem_blocks(ctx.get());
}

TEST(discovery, no_directory_is_entered_once_more_than_the_soft_max_are_found) {
    temp_dir t;
    auto ctx = discovery_context();
    crypt_context* crypt = get_crypt(ctx.get());
    // use_test_limits turns on the small limits set here in place of the normal ones.
    crypt->use_test_limits = 1;
    crypt->keyfile_soft_max = 5;
    crypt->keyfile_hard_max = 10;
    auto fill = [&](const std::string& dir, int n) {
        make_dir(dir);
        for (int i = 0; i < n; ++i) {
            make_file(dir + "/f" + std::to_string(i), 128);
        }
    };
    // a holds 6 files and its subdirectory 3 more, b holds 2, and c holds 12.
    fill(t.file("a"), 6);
    fill(t.file("a/sub"), 3);
    fill(t.file("b"), 2);
    fill(t.file("c"), 12);
    // a gives 6 (more than 5): neither a/sub nor b is entered.
    discovery d = discover(ctx.get(), {t.file("a"), t.file("b")});
    ASSERT_EQ(d.rc, 1) << d.out;
    EXPECT_EQ(d.paths.size(), 6u);
    EXPECT_EQ(d.out, "\nKeyfile entry 2 is not used: the keyfile limit was passed before its "
                     "directory was searched.\n");
    // Exactly the soft max still lets the next directory in; after it, with
    // 9 found, b stays closed.
    crypt->keyfile_soft_max = 6;
    d = discover(ctx.get(), {t.file("a"), t.file("b")});
    ASSERT_EQ(d.rc, 1) << d.out;
    ASSERT_EQ(d.paths.size(), 9u);
    // Index 6 is the first path after a's own six files, which shows a/sub was entered after them
    // and before b was considered.
    EXPECT_EQ(d.paths[6], t.file("a/sub/f0"));
    // The files of the directory being examined are taken up to the hard max.
    d = discover(ctx.get(), {t.file("c")});
    // c's 12 files are cut to the hard max of 10.
    EXPECT_EQ(d.paths.size(), 10u);
    free_mem_blocks(ctx.get());
}

TEST(discovery, matches_find_on_a_tree_with_loops_links_and_small_files) {
    temp_dir t;
    auto ctx = discovery_context();
    const std::string root = t.file("tree");
    make_dir(root);
    build_tree(root, false);
    discovery d = discover(ctx.get(), {root});
    ASSERT_EQ(d.rc, 1) << d.out;
    // find -L follows links as the walk does, and skips a directory that is
    // one of its own ancestors, as the walk does.
    std::string found;
    // find -L follows links, -readable drops files the user cannot read, and -size +127c keeps
    // files of at least 128 bytes. sed turns the leading '.' into the root path, and LC_ALL=C sort
    // gives bytewise order to compare with sorted().
    ASSERT_EQ(run_shell("cd '" + root +
                            "' && find -L . -type f -readable -size +127c 2>/dev/null | sed "
                            "'s|^\\.|" +
                            root + "|' | LC_ALL=C sort",
                        &found),
              0);
    EXPECT_EQ(sorted(d.paths), lines_of(found));
    // Discovery order: each level's files, then its subdirectories in order.
    std::vector<std::string> want{"alias/A_upper", "alias/g1",    "alias/\xc3\xa9t\xc3\xa9",
                                  "alias/d2/h1",   "alias/d2/zz", "alias/d2/d3/d4/deep",
                                  "d1/A_upper",    "d1/g1",       "d1/\xc3\xa9t\xc3\xa9",
                                  "d1/d2/h1",      "d1/d2/zz",    "d1/d2/d3/d4/deep"};
    // The root user can read the mode-0 file, so "unreadable" becomes a candidate only then; it
    // sorts after link_f.
    const bool root_user = ::geteuid() == 0;
    // f_small is under 128 bytes and dangling has no target, so only these three files are
    // candidates at the top level.
    std::vector<std::string> top{"f_big", "f_edge", "link_f"};
    if (root_user) {
        top.push_back("unreadable");
    }
    want.insert(want.begin(), top.begin(), top.end());
    for (std::string& w : want) {
        w = root + "/" + w;
    }
    EXPECT_EQ(d.paths, want);
    free_mem_blocks(ctx.get());
}

TEST(discovery, the_result_does_not_depend_on_the_order_entries_were_created) {
    temp_dir t;
    auto ctx = discovery_context();
    const std::string one = t.file("one");
    const std::string two = t.file("two");
    make_dir(one);
    make_dir(two);
    build_tree(one, false);
    build_tree(two, true);
    discovery a = discover(ctx.get(), {one});
    discovery b = discover(ctx.get(), {two});
    ASSERT_EQ(a.rc, 1);
    ASSERT_EQ(b.rc, 1);
    // The root prefixes are stripped so the two trees compare by relative path. Order and sizes
    // must both match.
    for (std::string& p : a.paths) {
        p = p.substr(one.size());
    }
    for (std::string& p : b.paths) {
        p = p.substr(two.size());
    }
    EXPECT_EQ(a.paths, b.paths);
    EXPECT_EQ(a.sizes, b.sizes);
    free_mem_blocks(ctx.get());
}

namespace {

// Makes `depth` nested directories named `name` under `root` (without ever
// using a path longer than one component, so depth is not limited by the
// system's path length) and a 128-byte file "key" in the deepest one.
void make_deep_tree(const std::string& root, const std::string& name, int depth) {
    // Holds the current level open. Each step creates and opens the next level relative to it and
    // then closes the parent, so only one directory is open at a time.
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < depth; ++i) {
        ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << i;
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int f = ::openat(fd, "key", O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(f, 0);
    const std::string data(128, 'k');
    // Writes exactly 128 bytes, the smallest size that is still a candidate.
    ASSERT_EQ(::write(f, data.data(), data.size()), 128);
    ::close(f);
    ::close(fd);
}

} // namespace

TEST(discovery, a_deep_tree_is_walked_to_its_bottom) {
    temp_dir t;
    auto ctx = discovery_context();
    // Some 1900 levels of "/d": a full path of nearly 3900 characters.
    const int depth =
        (static_cast<int>(keyfile_name_max_length) - 200 - static_cast<int>(t.path().size())) / 2;
    make_deep_tree(t.path(), "d", depth);
    discovery d = discover(ctx.get(), {t.path()});
    ASSERT_EQ(d.rc, 1) << d.out.substr(0, 400);
    // The walk reaches the bottom and finds the single key there.
    ASSERT_EQ(d.paths.size(), 1u);
    std::string want = t.path();
    for (int i = 0; i < depth; ++i) {
        want += "/d";
    }
    EXPECT_EQ(d.paths[0], want + "/key");
    free_mem_blocks(ctx.get());
}

TEST(discovery, a_path_past_4091_characters_is_left_out_and_its_entry_reported) {
    temp_dir t;
    const std::string name(200, 'n');
    make_deep_tree(t.path(), name, 25); // about 5000 characters
    make_dir(t.file("top"));
    make_file(t.file("top/key"), 128);
    // The link puts the deep tree below top, so walking top meets paths far past the limit through
    // the link.
    ASSERT_EQ(run_shell("ln -s '" + t.file(name) + "' '" + t.file("top/deep") + "'"), 0);
    // A relative entry that names nothing yet fits the typed limit: its full
    // path does not fit a name.
    auto relative = [&](std::size_t length) {
        // Repeats "r/" and cuts to length. No directory named r exists, so the entry names
        // nothing.
        std::string e;
        while (e.size() < length) {
            e += "r/";
        }
        e.resize(length);
        return e;
    };
    // The ending shared by the three relative-entry cases, whose full paths pass 4091 characters
    // once joined to the current or base directory.
    const std::string too_long =
        "is not used: the path is too long (its full path has more than 4091 characters).\n";
    // Cases 1 to 3 are relative entries whose joined paths are too long. Case 4 is a deep tree
    // whose only key lies past the limit. Case 5 is a directory that gives its own key and also
    // reaches the deep tree through a link; it gets a different notice, because the entry is still
    // used.
    const struct {
        const char* what;
        std::vector<std::string> entries;
        std::vector<std::string> paths;
        std::string out;
    } cases[] = {
        {"relative entry of 4082 characters",
         {relative(4082), t.file("top/key")},
         {t.file("top/key")},
         "\nKeyfile entry 1 " + too_long},
        {"relative entry of 4091 characters",
         {t.file("top/key"), relative(4091)},
         {t.file("top/key")},
         "\nKeyfile entry 2 " + too_long},
        {"relative entry under a base directory",
         {"B::" + t.path(), relative(4080), t.file("top/key")},
         {t.file("top/key")},
         "\nKeyfile entry 2 " + too_long},
        {"a tree deeper than the path limit",
         {t.file(name), t.file("top/key")},
         {t.file("top/key")},
         "\nKeyfile entry 1 is not used: the path is too long (the directory holds no readable "
         "file of at least 128 bytes within 4091 characters of path).\n"},
        {"a deep tree below a directory that gives a keyfile",
         {t.file("top")},
         {t.file("top/key")},
         "\nKeyfile entry 1: paths longer than 4091 characters are not used.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh context per case, with its own log file, so each case's notices and base setting
        // start empty.
        auto ctx = discovery_context();
        ASSERT_EQ(set_log_directory(ctx.get(), t.path().c_str()), 1);
        ASSERT_EQ(set_log_file_fname(ctx.get(), "run.log"), 1);
        ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
        discovery d;
        {
            // The current directory is changed only for the discovery, so it is back before the
            // log is closed and read.
            in_directory here(t.path());
            d = discover(ctx.get(), c.entries);
        }
        ASSERT_EQ(close_log_file(ctx.get()), 1);
        // The run goes on with what the other entries give, and says once
        // which entry was left out, on the console only.
        EXPECT_EQ(d.rc, 1);
        EXPECT_EQ(d.paths, c.paths);
        EXPECT_EQ(d.out, c.out);
        const std::string log = read_file(t.file("run.log"));
        EXPECT_EQ(log.find("Keyfile entry"), std::string::npos) << log;
        EXPECT_EQ(log.find(name), std::string::npos);
        // Case 3's "B::" entry does not outlive the run, so the setting is empty again.
        EXPECT_EQ(base_dir(ctx.get()), "");
        free_mem_blocks(ctx.get());
    }
    run_shell("rm -rf '" + t.path() + "/" + name + "'");
}

TEST(discovery, a_directory_of_more_than_1024_names_is_said_to_be_read_in_part) {
    temp_dir t;
    // 1100 one-byte files, then a good keyfile whose name sorts after them;
    // and 1100 good files.
    make_dir(t.file("small"));
    make_dir(t.file("good"));
    for (int i = 0; i < 1100; ++i) {
        char name[32];
        // Names f0000 to f1099 fill the first 1024 listed names of small with one-byte files, and
        // z_key sorts after all of them.
        std::snprintf(name, sizeof name, "/f%04d", i);
        make_file(t.file("small") + name, 1);
        make_file(t.file("good") + name, 128);
    }
    make_file(t.file("small/z_key"), 128);
    make_dir(t.file("top"));
    // top/sub leads to good, so walking top meets a directory of more than 1024 names. top/key is
    // a candidate as well, yet the count checked stays 1024.
    ASSERT_EQ(run_shell("ln -s '" + t.file("good") + "' '" + t.file("top/sub") + "'"), 0);
    make_file(t.file("top/key"), 128);
    const struct {
        const char* what;
        std::string entry;
        std::size_t found;
        std::string out;
    } cases[] = {
        {"the only keyfile lies past the names read", t.file("small"), 0,
         "\nKeyfile entry 1 is not used: no readable file of at least 128 bytes is among the "
         "names read (only the first 1024 names of a directory are read).\n"},
        {"more good files than names read", t.file("good"), 1024,
         "\nKeyfile entry 1: only the first 1024 names of a directory are read; the names after "
         "them are not used.\n"},
        {"a subdirectory of more names", t.file("top"), 1024,
         "\nKeyfile entry 1: only the first 1024 names of a directory are read; the names after "
         "them are not used.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = discovery_context();
        discovery d = discover(ctx.get(), {c.entry});
        EXPECT_EQ(d.rc, 1);
        EXPECT_EQ(d.paths.size(), c.found);
        EXPECT_EQ(d.out, c.out);
        free_mem_blocks(ctx.get());
    }
}

TEST(discovery, meeting_a_file_of_the_run_fails_naming_the_entry_and_the_file) {
    temp_dir t;
    make_dir(t.file("kf"));
    make_file(t.file("kf/k1"), 300);
    make_dir(t.file("od"));
    make_file(t.file("od/k1"), 300);
    make_dir(t.file("od/sub"));
    make_file(t.file("plain"), 500);
    make_file(t.file("od/sub/plain"), 500);
    make_file(t.file("w_out"), 400);
    // kf/hard is a hard link to w_out, so the output named by its own path is still found inside
    // kf.
    ASSERT_EQ(::link(t.file("w_out").c_str(), t.file("kf/hard").c_str()), 0);
    make_dir(t.file("tiny"));
    // tiny/in is only 10 bytes, too small to be a candidate, yet still counts when it is the input
    // of the run.
    make_file(t.file("tiny/in"), 10);
    // Links that lead to where the output is to be written, before it exists.
    make_dir(t.file("dl"));
    make_dir(t.file("dl_abs"));
    make_dir(t.file("dl_chain"));
    // dl/to_out resolves to t/w_new.enc. dl_chain/a leads to b, b to c, and c to t/w_chain.enc.
    // typed_link leads to t/w_typed.enc and typed_chain to dl_chain/a. "here" is the temporary
    // directory itself, so t/here/w_chain.enc names the same place as t/w_chain.enc.
    ASSERT_EQ(::symlink("../w_new.enc", t.file("dl/to_out").c_str()), 0);
    ASSERT_EQ(::symlink(t.file("w_abs.enc").c_str(), t.file("dl_abs/to_out").c_str()), 0);
    ASSERT_EQ(::symlink("../w_chain.enc", t.file("dl_chain/c").c_str()), 0);
    ASSERT_EQ(::symlink("c", t.file("dl_chain/b").c_str()), 0);
    ASSERT_EQ(::symlink("b", t.file("dl_chain/a").c_str()), 0);
    ASSERT_EQ(::symlink("w_typed.enc", t.file("typed_link").c_str()), 0);
    ASSERT_EQ(::symlink("dl_chain/a", t.file("typed_chain").c_str()), 0);
    ASSERT_EQ(::symlink(t.path().c_str(), t.file("here").c_str()), 0);
    // These three phrases tell the message kinds apart: input met, output met, and the output's
    // directory searched.
    const std::string in_msg = "leads to the input file of this run, \"";
    const std::string out_msg = "leads to the output file of this run, \"";
    const std::string dir_msg = "searches the directory of the output file of this run, \"";
    const struct {
        const char* what;
        std::vector<std::string> entries;
        std::string input;
        std::string output;
        std::string message; // empty: no file of the run is met
    } cases[] = {
        {"the output is a typed keyfile",
         {t.file("kf"), t.file("w_out")},
         t.file("plain"),
         t.file("w_out"),
         "Keyfile entry 2 " + out_msg + t.file("w_out") + "\""},
        {"the output under another name",
         {t.file("kf")},
         t.file("plain"),
         t.file("w_out"),
         "Keyfile entry 1 " + out_msg + t.file("w_out") + "\""},
        {"the output, not written yet, is a typed entry",
         {t.file("kf/k1"), t.file("new.enc")},
         t.file("plain"),
         "new.enc",
         "Keyfile entry 2 " + out_msg + "new.enc\""},
        {"the output's directory is searched",
         {t.file("kf"), t.file("od")},
         t.file("plain"),
         t.file("od/out.enc"),
         "Keyfile entry 2 " + dir_msg + t.file("od/out.enc") + "\""},
        {"the output's directory lies below a searched one",
         {t.file("od")},
         t.file("plain"),
         t.file("od/sub/out.enc"),
         "Keyfile entry 1 " + dir_msg + t.file("od/sub/out.enc") + "\""},
        {"the input lies among the keyfiles",
         {t.file("kf"), t.file("od")},
         t.file("od/sub/plain"),
         t.file("out.enc"),
         "Keyfile entry 2 " + in_msg + t.file("od/sub/plain") + "\""},
        {"the input is a typed keyfile",
         {t.file("plain")},
         t.file("plain"),
         t.file("out.enc"),
         "Keyfile entry 1 " + in_msg + t.file("plain") + "\""},
        {"the input, too small to be a keyfile, lies among them",
         {t.file("tiny"), t.file("kf")},
         t.file("tiny/in"),
         t.file("out.enc"),
         "Keyfile entry 1 " + in_msg + t.file("tiny/in") + "\""},
        {"a dangling link in a searched directory leads to the output",
         {t.file("kf"), t.file("dl")},
         t.file("plain"),
         t.file("w_new.enc"),
         "Keyfile entry 2 " + out_msg + t.file("w_new.enc") + "\""},
        {"a dangling link with an absolute target leads to the output",
         {t.file("dl_abs")},
         t.file("plain"),
         "w_abs.enc",
         "Keyfile entry 1 " + out_msg + "w_abs.enc\""},
        {"a chain of dangling links leads to the output",
         {t.file("kf"), t.file("dl_chain")},
         t.file("plain"),
         t.file("here/w_chain.enc"),
         "Keyfile entry 2 " + out_msg + t.file("here/w_chain.enc") + "\""},
        {"a dangling link typed as an entry leads to the output",
         {t.file("kf"), t.file("typed_link")},
         t.file("plain"),
         t.file("w_typed.enc"),
         "Keyfile entry 2 " + out_msg + t.file("w_typed.enc") + "\""},
        {"a typed link leads to a chain that leads to the output",
         {t.file("typed_chain")},
         t.file("plain"),
         t.file("w_chain.enc"),
         "Keyfile entry 1 " + out_msg + t.file("w_chain.enc") + "\""},
        {"no file of the run is met",
         {t.file("kf"), t.file("od")},
         t.file("plain"),
         t.file("out.enc"),
         ""},
        {"dangling links that lead elsewhere are no file of the run",
         {t.file("kf"), t.file("od"), t.file("dl"), t.file("typed_link")},
         t.file("plain"),
         t.file("out.enc"),
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ctx = discovery_context();
        ASSERT_EQ(set_log_directory(ctx.get(), t.path().c_str()), 1);
        ASSERT_EQ(set_log_file_fname(ctx.get(), "run.log"), 1);
        ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
        // The run structure borrows the case's strings, which stay alive for the whole iteration.
        kf_run_files run;
        run.input = c.input.c_str();
        run.output = c.output.c_str();
        discovery d;
        {
            in_directory here(t.path());
            d = discover(ctx.get(), c.entries, &run);
        }
        ASSERT_EQ(close_log_file(ctx.get()), 1);
        const std::string log = read_file(t.file("run.log"));
        ::unlink(t.file("run.log").c_str());
        if (c.message.empty()) {
            EXPECT_EQ(d.rc, 1) << d.out;
            // With no file of the run met, kf gives k1 and hard and od gives k1 and sub/plain: 4
            // candidates. Dangling links add none.
            EXPECT_EQ(d.paths.size(), 4u);
        } else {
            // One error, said once, also in the log; nothing became a
            // candidate.
            EXPECT_EQ(d.rc, 0);
            EXPECT_TRUE(d.paths.empty());
            // The message's ending is chosen by its kind: input met, output met, or else the
            // output's directory searched.
            EXPECT_EQ(d.out, "\nget_keyfile_list(): " + c.message + ": " +
                                 (c.message.find(in_msg) != std::string::npos
                                      ? "a file of the run cannot be a keyfile (move the file or "
                                        "change the entry)"
                                  : c.message.find(out_msg) != std::string::npos
                                      ? "writing it would destroy a keyfile (choose another "
                                        "output file or change the entry)"
                                      : "the output would become a keyfile (write the output "
                                        "elsewhere or change the entry)") +
                                 "\n\ncreate_keyfile_list(): Failed trying to expand initial "
                                 "list of keyfile entries\n");
            EXPECT_NE(log.find(c.message), std::string::npos) << log;
            // The log holds the error but not the path of the kf directory.
            EXPECT_EQ(log.find(t.file("kf")), std::string::npos) << log;
        }
        free_mem_blocks(ctx.get());
    }
}

TEST(discovery, one_directory_level_can_be_walked_from_a_listed_chain) {
    temp_dir t;
    auto ctx = discovery_context();
    make_file(t.file("b"), 200);
    make_file(t.file("a"), 200);
    make_dir(t.file("c"));
    make_file(t.file("c/x"), 200);
    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    for (const char* n : {"c", "b", "a", "nothing"}) {
        keyfile_name_elem* e = nullptr;
        ASSERT_EQ(get_keyfile_name_elem(ctx.get(), &e, 1), 1);
        std::strcpy(e->name, n);
        if (first == nullptr) {
            first = e;
        } else {
            last->next = e;
        }
        last = e;
    }
    keyfile_list list;
    // Called directly with 1 and t.path() as the parent directory, so the names are taken relative
    // to it. "nothing" is dropped without failing. c is walked after the files a and b, which come
    // first in sorted order.
    ASSERT_EQ(get_keyfile_list(ctx.get(), first, last, &list, 1, t.path().c_str()), 1);
    std::vector<std::string> got;
    for (const keyfile_elem* k = list.first; k != nullptr; k = k->next) {
        got.emplace_back(k->name_elem->name);
    }
    EXPECT_EQ(got, (std::vector<std::string>{t.file("a"), t.file("b"), t.file("c/x")}));
    // Three elements stay out for the three candidates, and the rest have gone back to the pool.
    EXPECT_EQ(get_keyfile_name_elem_alloc_count(ctx.get()) -
                  get_keyfile_name_elem_free_count(ctx.get()),
              3u);
    ASSERT_EQ(free_keyfile_list(ctx.get(), &list), 1);
    u8 rc = 1;
    // In this mode an empty parent directory is refused with its own message.
    EXPECT_EQ(run_with_stdout(
                  [&] { return get_keyfile_list(ctx.get(), first, last, &list, 1, ""); }, &rc),
              "\nget_keyfile_list(): Parent directory many not be null string in recursive call\n");
    free_mem_blocks(ctx.get());
}
