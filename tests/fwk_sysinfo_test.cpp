/*
 * Tests for the system-info query code, which collects named categories of name=value properties,
 * writes them to one result file per query, and reads those files back. Most tests use a fake tree
 * whose hooks are all fixed, so the output can be compared with files under sysinfo_expected. Each
 * test gets its own context from make_context. Every read-back call deletes the result file it
 * reads, so a test that reads the same file twice has to write it again before the second read.
 * Query names map to bits: System_ID_Info_Long is 1, System_State_Info is 2 and
 * System_ID_Info_Short is 4.
 */
#include "fwk/fwk_args.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_context.h"
#include "fwk/fwk_sysinfo.h"
#include "support/test_util.h"

#include <cerrno>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace tamro_test;

namespace {

// Root of the checked-in test data; both the sysinfo_tree input and the sysinfo_expected outputs
// live under it.
const std::string data_dir = TAMRO_TEST_DATA_DIR;

// The fake tree with every hook fixed, so that each value is known.
sysinfo_sources fake_sources() {
    // Starts from a default-built source set, then replaces each hook so that nothing depends on
    // the machine that runs the test.
    sysinfo_sources src;
    src.root = data_dir + "/sysinfo_tree";
    src.cpu_signature = [] { return std::string("BFEBFBFF000906EA"); };
    src.uname = [](uname_info& u) {
        u = {"Linux", "testhost", "6.1.0-test", "#1 SMP", "x86_64"};
        return 0;
    };
    src.interfaces = [](std::vector<iface_address>& out) {
        out = {{"eth0", "192.0.2.10"}, {"lo", "127.0.0.1"}, {"eth0", "fe80::1"}};
        return 0;
    };
    // The random hook writes the byte sequence 0, 1, 2, … in place of real entropy. That is why
    // the expected state output starts with the hex digits 000102030405 after its first value.
    src.random_bytes = [](std::span<unsigned char> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<unsigned char>(i);
        }
        return 0;
    };
    src.utc_offset_minutes = [] { return s32{60}; };
    src.local_date_time = [] { return std::string("20260101-12:00:00.000001"); };
    src.clock_ticks = 100;
    return src;
}

// Collects the category names in their collected order, so a test can compare them as a whole
// against the expected lists below.
std::vector<std::string> category_names(const std::vector<sysinfo_category>& cats) {
    std::vector<std::string> out;
    for (const auto& c : cats) {
        out.push_back(c.name);
    }
    return out;
}

// The category order each query must produce. The counts 8, 3 and 4 are checked again by the
// read-back agreement test.
const std::vector<std::string> long_categories = {
    "Motherboard", "BIOS", "CPUs", "Memory", "DiskDrives", "NetworkInfo", "TheComputer", "OSinfo"};
const std::vector<std::string> state_categories = {"CPUinfo", "OSinfo", "ProcessInfo"};
const std::vector<std::string> short_categories = {"Motherboard", "BIOS", "CPUs", "Memory"};

// Gives each test its own temporary log directory, set on a fresh context. irrg_get_sys_info looks
// for "<query name>.txt" in that directory, and result_path builds the same path so a test can
// plant the file there first.
struct log_dir_fixture {
    temp_dir dir;
    std::unique_ptr<global_context> ctx = make_context();
    log_dir_fixture() { EXPECT_EQ(set_log_directory(ctx.get(), dir.path().c_str()), 1); }
    std::string result_path(u32 id) const {
        return dir.file(std::string(qry_id_name(id)) + ".txt");
    }
};

} // namespace

// For each of the three queries, collection from the fake tree must succeed, and the formatted
// text must match the stored expected file byte for byte.
TEST(sysinfo_collectors, fake_tree_gives_the_expected_result_files) {
    auto ctx = make_context();
    for (u32 id : {QRY_SYSTEM_ID_INFO_LONG, QRY_SYSTEM_STATE_INFO, QRY_SYSTEM_ID_INFO_SHORT}) {
        SCOPED_TRACE(qry_id_name(id));
        std::vector<sysinfo_category> cats;
        ASSERT_EQ(collect_sys_query(ctx.get(), id, fake_sources(), &cats), 1);
        std::string expected =
            read_file(data_dir + "/sysinfo_expected/" + qry_id_name(id) + ".txt");
        // Guards against an empty or missing expected file: without it, a formatter that returned
        // empty text would match.
        ASSERT_FALSE(expected.empty());
        EXPECT_EQ(format_sys_query(cats), expected);
    }
}

// With a root that holds nothing, collection still succeeds and still lists every category in its
// order. Every property value is empty except KernelRandom, which is filled from the random hook
// and is 128 characters long.
TEST(sysinfo_collectors, missing_sources_give_every_category_with_empty_values) {
    temp_dir empty;
    sysinfo_sources src;
    src.root = empty.path();
    // Only the random hook is taken from the fake set; the other hooks stay as a default-built
    // sysinfo_sources leaves them.
    src.random_bytes = fake_sources().random_bytes;
    auto ctx = make_context();
    struct row {
        u32 id;
        const std::vector<std::string>* categories;
    };
    for (const row& r : {row{QRY_SYSTEM_ID_INFO_LONG, &long_categories},
                         row{QRY_SYSTEM_STATE_INFO, &state_categories},
                         row{QRY_SYSTEM_ID_INFO_SHORT, &short_categories}}) {
        SCOPED_TRACE(qry_id_name(r.id));
        std::vector<sysinfo_category> cats;
        ASSERT_EQ(collect_sys_query(ctx.get(), r.id, src, &cats), 1);
        EXPECT_EQ(category_names(cats), *r.categories);
        for (const auto& c : cats) {
            for (const auto& inst : c.instances) {
                for (const auto& p : inst) {
                    if (p.name == "KernelRandom") {
                        EXPECT_EQ(p.value.size(), 128u);
                    } else {
                        EXPECT_EQ(p.value, "") << c.name << "/" << p.name;
                    }
                }
            }
        }
    }
}

// The state query needs random bytes. A random hook that fails with EIO makes the collection
// return 0 and print its reason on standard output.
TEST(sysinfo_collectors, state_query_fails_without_the_kernel_random_source) {
    auto ctx = make_context();
    sysinfo_sources src = fake_sources();
    src.random_bytes = [](std::span<unsigned char>) { return EIO; };
    std::vector<sysinfo_category> cats;
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(collect_sys_query(ctx.get(), QRY_SYSTEM_STATE_INFO, src, &cats), 0); });
    EXPECT_NE(out.find("collect_sys_query(): Failed reading the kernel random source"),
              std::string::npos);
}

// The live machine against the kernel's own files: this process is listed with
// the name in /proc/self/comm, and the random property is fresh in every run.
TEST(sysinfo_collectors, live_state_query_lists_this_process_and_fresh_random_bytes) {
    // Runs against the real machine through live_sysinfo_sources, so only properties that /proc
    // itself can confirm are checked.
    auto ctx = make_context();
    std::string comm = read_file("/proc/self/comm");
    // /proc/self/comm ends with a newline; the stored process name does not, so the newline is
    // stripped before comparing.
    while (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    std::string pid = std::to_string(::getpid());
    std::string first_random;
    // Two runs in one process: the second KernelRandom value must differ from the first, which
    // shows it is read again on each run.
    for (int run = 0; run < 2; ++run) {
        std::vector<sysinfo_category> cats;
        ASSERT_EQ(collect_sys_query(ctx.get(), QRY_SYSTEM_STATE_INFO,
                                    live_sysinfo_sources(ctx.get()), &cats),
                  1);
        ASSERT_EQ(category_names(cats), state_categories);
        // cats[0] is CPUinfo, in the order of state_categories. Property 1 of its first instance
        // is KernelRandom: 128 characters, all uppercase hex digits.
        const auto& cpu = cats[0].instances.at(0);
        ASSERT_EQ(cpu.at(1).name, "KernelRandom");
        EXPECT_EQ(cpu.at(1).value.size(), 128u);
        EXPECT_EQ(cpu.at(1).value.find_first_not_of("0123456789ABCDEF"), std::string::npos);
        if (run == 0) {
            first_random = cpu.at(1).value;
        } else {
            EXPECT_NE(cpu.at(1).value, first_random);
        }
        bool found = false;
        // cats[2] is ProcessInfo, with one instance per process. In each instance, property 0 is
        // the pid, 1 is the name and 3 is the user time.
        for (const auto& inst : cats[2].instances) {
            if (inst.at(0).value == pid) {
                found = true;
                EXPECT_EQ(inst.at(1).value, comm);
                EXPECT_FALSE(inst.at(3).value.empty()); // user time
            }
        }
        EXPECT_TRUE(found);
    }
}

// Turns a comma-separated list of query names into an OR of their bits. Order does not matter, and
// a repeated name sets its bit once. Names are matched exactly: a lowercase name, a trailing blank
// or an empty item between commas is rejected, and the message gives the item's index.
TEST(sysinfo_query_list, names_become_id_bits) {
    auto ctx = make_context();
    struct row {
        const char* list;
        u8 ok;
        u32 flags;
        const char* message;
    };
    // One name followed by 256 more, so 257 in all. The last row expects a list this long to fail
    // in the parser, even though each item is a valid name.
    std::string many_names = "System_State_Info";
    for (int i = 0; i < 256; ++i) {
        many_names += ",System_State_Info";
    }
    const row rows[] = {
        {"System_ID_Info_Long,System_State_Info", 1, 3, nullptr},
        {"System_State_Info,System_ID_Info_Long", 1, 3, nullptr},
        {"System_ID_Info_Short", 1, 4, nullptr},
        {"System_ID_Info_Long,System_ID_Info_Long", 1, 1, nullptr},
        {"System_ID_Info_Short,System_State_Info,System_ID_Info_Long", 1, 7, nullptr},
        {"system_state_info", 0, 99,
         "qry_id_list_to_flags(): Unrecognized Query ID name \"system_state_info\" at index 0"},
        {"System_State_Info,", 0, 99,
         "qry_id_list_to_flags(): Unrecognized Query ID name \"\" at index 1"},
        {"System_State_Info,,System_ID_Info_Long", 0, 99,
         "qry_id_list_to_flags(): Unrecognized Query ID name \"\" at index 1"},
        {"System_State_Info ", 0, 99,
         "qry_id_list_to_flags(): Unrecognized Query ID name \"System_State_Info \" at index 0"},
        {"", 0, 99, "qry_id_list_to_flags(): List of Query ID strings may not be a null string"},
        {many_names.c_str(), 0, 99,
         "qry_id_list_to_flags(): Failed parsing the list of Query ID names"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.list);
        // 99 is a value no list can produce. Every failing row expects flags to still be 99
        // afterwards, which shows a failed parse leaves the output untouched.
        u32 flags = 99;
        std::string out = capture_stdout(
            [&] { EXPECT_EQ(qry_id_list_to_flags(ctx.get(), r.list, &flags), r.ok); });
        EXPECT_EQ(flags, r.flags);
        if (r.message != nullptr) {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        }
    }
    // A null list and a null output pointer are each refused with a message of their own.
    std::string out = capture_stdout([&] {
        u32 flags = 0;
        EXPECT_EQ(qry_id_list_to_flags(ctx.get(), nullptr, &flags), 0);
        EXPECT_EQ(qry_id_list_to_flags(ctx.get(), "System_State_Info", nullptr), 0);
    });
    EXPECT_NE(out.find("Invalid null pointer to list of Query ID strings"), std::string::npos);
    EXPECT_NE(out.find("Invalid null pointer to variable to hold Query ID bit flags"),
              std::string::npos);
}

// Flags 7 run all three queries into one directory. Afterwards the directory holds exactly the
// three result files, each with mode 0600 and each equal to its expected file.
TEST(sysinfo_run_query, writes_private_result_files_and_nothing_else) {
    temp_dir out_dir;
    auto ctx = make_context();
    // A stale result written in advance shows that an existing file is replaced, not appended to
    // or kept.
    write_file(out_dir.file("System_State_Info.txt"), "old result\n");
    ASSERT_EQ(irrg_run_sys_query(ctx.get(), 7, out_dir.path().c_str(), fake_sources()), 1);
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(out_dir.path())) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"System_ID_Info_Long.txt", "System_ID_Info_Short.txt",
                                        "System_State_Info.txt"}));
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        struct stat st {};
        ASSERT_EQ(::stat(out_dir.file(n).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(read_file(out_dir.file(n)), read_file(data_dir + "/sysinfo_expected/" + n));
    }
}

// The overload without sources reads the live machine. Only the category headers are checked,
// since the values vary from machine to machine.
TEST(sysinfo_run_query, live_queries_write_every_category_in_order) {
    temp_dir out_dir;
    auto ctx = make_context();
    ASSERT_EQ(irrg_run_sys_query(ctx.get(), 7, out_dir.path().c_str()), 1);
    struct row {
        u32 id;
        const std::vector<std::string>* categories;
    };
    for (const row& r : {row{QRY_SYSTEM_ID_INFO_LONG, &long_categories},
                         row{QRY_SYSTEM_STATE_INFO, &state_categories},
                         row{QRY_SYSTEM_ID_INFO_SHORT, &short_categories}}) {
        std::string text = read_file(out_dir.file(std::string(qry_id_name(r.id)) + ".txt"));
        std::vector<std::string> seen;
        std::size_t pos = 0;
        // Takes a header to be "==" at the start of the text or just after a newline; the name is
        // the rest of that line. For example, "x\n==CPUs\nA=1" yields "CPUs".
        while ((pos = text.find("==", pos)) != std::string::npos) {
            if (pos == 0 || text[pos - 1] == '\n') {
                std::size_t end = text.find('\n', pos);
                seen.push_back(text.substr(pos + 2, end - pos - 2));
            }
            // Skips past this "==" even when it was not a header, so that "a==b" inside a line is
            // not found a second time.
            pos += 2;
        }
        EXPECT_EQ(seen, *r.categories) << qry_id_name(r.id);
    }
}

TEST(sysinfo_run_query, refuses_bad_arguments_and_blocked_result_paths) {
    temp_dir out_dir;
    auto ctx = make_context();
    // Puts a directory where the state result file would go, so writing that result fails with "is
    // not a normal file".
    ASSERT_EQ(::mkdir(out_dir.file("System_State_Info.txt").c_str(), 0700), 0);
    struct row {
        u32 flags;
        const char* dir;
        const char* message;
    };
    std::string missing = out_dir.file("missing");
    // The first row has both a bad bit and a null directory, yet expects the bits message. This
    // shows the flags are checked before the directory.
    const row rows[] = {
        {8, nullptr, "irrg_run_sys_query(): Unrecognized bits set in batch script IDs list"},
        {0, out_dir.path().c_str(),
         "irrg_run_sys_query(): Batch script IDs list must include at least one batch script ID"},
        {1, nullptr, "irrg_run_sys_query(): Output directory may not be a null pointer"},
        {1, "", "irrg_run_sys_query(): Output directory may not be a null string"},
        {1, missing.c_str(), "irrg_run_sys_query(): Output directory failed validation"},
        {3, out_dir.path().c_str(), "is not a normal file. [1]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        std::string out = capture_stdout(
            [&] { EXPECT_EQ(irrg_run_sys_query(ctx.get(), r.flags, r.dir, fake_sources()), 0); });
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }
    // The query before the blocked one has left its result in place.
    EXPECT_FALSE(read_file(out_dir.file("System_ID_Info_Long.txt")).empty());
}

// Without the random hook, or any data in the tree, the short query finds nothing. That counts as
// an error, and no result file is left behind.
TEST(sysinfo_run_query, a_query_that_yields_nothing_is_an_error) {
    temp_dir empty;
    temp_dir out_dir;
    sysinfo_sources src;
    src.root = empty.path();
    auto ctx = make_context();
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(irrg_run_sys_query(ctx.get(), 4, out_dir.path().c_str(), src), 0); });
    EXPECT_NE(
        out.find("irrg_run_sys_query(): System info query \"System_ID_Info_Short\" yielded no "
                 "information"),
        std::string::npos)
        << out;
    EXPECT_TRUE(std::filesystem::is_empty(out_dir.path()));
}

TEST(sysinfo_run_query, a_failing_query_takes_the_state_file_of_the_call_with_it) {
    // The state query succeeds (it has the random bytes), the short query
    // finds nothing in an empty tree and fails.
    temp_dir empty;
    temp_dir out_dir;
    sysinfo_sources src;
    src.root = empty.path();
    src.random_bytes = fake_sources().random_bytes;
    auto ctx = make_context();
    std::string out = capture_stdout([&] {
        EXPECT_EQ(irrg_run_sys_query(ctx.get(), QRY_SYSTEM_STATE_INFO | QRY_SYSTEM_ID_INFO_SHORT,
                                     out_dir.path().c_str(), src),
                  0);
    });
    EXPECT_NE(out.find("\"System_ID_Info_Short\" yielded no information"), std::string::npos)
        << out;
    // The state file had been written successfully, yet the directory ends up empty: a failure
    // removes every result the call wrote.
    EXPECT_TRUE(std::filesystem::is_empty(out_dir.path()));
}

// String mode joins the values of all value lines with one blank between them. It keeps the result
// shorter than max_length, leaving a byte for the terminating zero, and deletes the file after
// reading it. For example, "abcd efgh" is 9 characters plus the zero, which fits in 10; " efghi"
// would need 11, so that value and every later one are dropped.
TEST(sysinfo_read_back, string_mode_condenses_values_within_the_buffer) {
    struct row {
        const char* name;
        std::string file;
        u32 max_length;
        std::string expected;
    };
    const row rows[] = {
        {"third value dropped and every later one", "a=abcd\nb=efgh\nc=ij\nd=k\n", 10, "abcd efgh"},
        {"the terminating zero needs its byte", "a=abcd\nb=efghi\n", 10, "abcd"},
        {"exactly fits with its zero", "a=abcd\nb=efgh\n", 10, "abcd efgh"},
        {"category lines skipped", "==Cat\n\nA=1\n==Other\nB=2\n", 100, "1 2"},
        {"value ending in equals adds a blank", "A=1\nB=\nC=3\n", 100, "1  3"},
        {"empty first value adds nothing", "A=\nB=2\n", 100, "2"},
        {"two equals signs are a value line", "==\nA=x\n", 100, "= x"},
        {"equals and one character", "=y\n", 100, "y"},
        {"value keeps later equals signs", "A=b=c\n", 100, "b=c"},
        {"lines without equals ignored", "junk line\nA=1\n", 100, "1"},
        {"blanks and line ends trimmed", "  A=1  \r\n\tB=2\r\n", 100, "1 2"},
        {"long line read in 512-character pieces", "A=" + std::string(510, 'x') + "=tail\n", 2000,
         std::string(510, 'x') + " tail"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_dir_fixture f;
        write_file(f.result_path(2), r.file);
        // The text placed in the output beforehand must be replaced completely, not added to.
        std::string info = "stale";
        ASSERT_EQ(irrg_get_sys_info(f.ctx.get(), 2, &info, nullptr, nullptr, nullptr, r.max_length,
                                    0, nullptr),
                  1);
        EXPECT_EQ(info, r.expected);
        EXPECT_LT(info.size(), r.max_length);
        EXPECT_FALSE(std::filesystem::exists(f.result_path(2)));
    }
}

// Category mode fills three arrays with max_categories elements each: the header names, the values
// joined by blanks, and the whole name=value lines joined by blanks. Elements past count stay
// empty. Values that come before the first header are merged into element 0, which then takes the
// first header's name.
TEST(sysinfo_read_back, category_mode_fills_parallel_arrays) {
    struct row {
        const char* name;
        std::string file;
        u32 max_length;
        u32 max_categories;
        u32 count;
        std::vector<std::string> names;
        std::vector<std::string> shorts;
        std::vector<std::string> longs;
    };
    // In the limit row, max_length 9 is exactly the length of "A=1 BB=22". The row expects C=3 in
    // neither text, D=4 only in the short text, and category Two to start again with the full
    // limit.
    const row rows[] = {
        {"two categories",
         "==One\n\nA=1\nB=2\n\n==Two\nC=3\n",
         100,
         3,
         2,
         {"One", "Two", ""},
         {"1 2", "3", ""},
         {"A=1 B=2", "C=3", ""}},
        {"values before the first category belong to element 0",
         "A=1\n==First\nB=2\n==Second\nC=3\n",
         100,
         2,
         2,
         {"First", "Second"},
         {"1 2", "3"},
         {"A=1 B=2", "C=3"}},
        {"no category lines", "A=1\n", 100, 2, 1, {"", ""}, {"1", ""}, {"A=1", ""}},
        {"long limit skips the rest of that line, limits cleared per category",
         "==One\nA=1\nBB=22\nC=3\nD=4\n==Two\nDD=44\n",
         9,
         2,
         2,
         {"One", "Two"},
         {"1 22 4", "44"},
         {"A=1 BB=22", "DD=44"}},
        {"name cut to 63 characters",
         "==" + std::string(70, 'n') + "\nA=1\n",
         100,
         1,
         1,
         {std::string(63, 'n')},
         {"1"},
         {"A=1"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        log_dir_fixture f;
        write_file(f.result_path(1), r.file);
        std::vector<std::string> shorts, longs, names;
        u32 count = 0;
        ASSERT_EQ(irrg_get_sys_info(f.ctx.get(), 1, nullptr, &shorts, &longs, &names, r.max_length,
                                    r.max_categories, &count),
                  1);
        EXPECT_EQ(count, r.count);
        EXPECT_EQ(names, r.names);
        EXPECT_EQ(shorts, r.shorts);
        EXPECT_EQ(longs, r.longs);
        EXPECT_FALSE(std::filesystem::exists(f.result_path(1)));
    }
}

// Both modes read the same result file: the string is the category texts in
// order, one blank between them.
TEST(sysinfo_read_back, category_mode_agrees_with_string_mode_on_the_same_file) {
    struct row {
        u32 id;
        u32 categories;
        const char* start;
    };
    for (const row& r : {row{QRY_SYSTEM_ID_INFO_LONG, 8, "Example Boards Inc. XB-100 MB-0001 1.0 "},
                         row{QRY_SYSTEM_STATE_INFO, 3, "15 000102030405"},
                         row{QRY_SYSTEM_ID_INFO_SHORT, 4, "Example Boards Inc. XB-100 "}}) {
        const u32 id = r.id;
        SCOPED_TRACE(qry_id_name(id));
        // Reads the same stored file in both modes. Each read deletes the file, so it is written
        // again before the second read.
        std::string text = read_file(data_dir + "/sysinfo_expected/" + qry_id_name(id) + ".txt");
        log_dir_fixture f;
        write_file(f.result_path(id), text);
        std::string info;
        ASSERT_EQ(
            irrg_get_sys_info(f.ctx.get(), id, &info, nullptr, nullptr, nullptr, 16384, 0, nullptr),
            1);
        write_file(f.result_path(id), text);
        std::vector<std::string> shorts, longs, names;
        u32 count = 0;
        // 4095 is the largest length category mode accepts, as the refusal test below shows; 16
        // categories leave room for all 8 of the long query.
        ASSERT_EQ(
            irrg_get_sys_info(f.ctx.get(), id, nullptr, &shorts, &longs, &names, 4095, 16, &count),
            1);
        std::string joined;
        for (u32 i = 0; i < count; ++i) {
            // Joins the non-empty per-category texts with one blank. This must equal the
            // string-mode result, and rfind(start, 0) == 0 checks that the result begins with the
            // expected values.
            if (!shorts[i].empty()) {
                joined.append(joined.empty() ? "" : " ").append(shorts[i]);
            }
        }
        EXPECT_EQ(count, r.categories);
        EXPECT_EQ(info, joined);
        EXPECT_EQ(info.rfind(r.start, 0), 0u) << info;
    }
}

// Each row makes a call that must return 0 and print its message. ID 3 sets two bits and is
// refused. ID 4 has no result file in the fixture's directory, so that call reports "not found.".
TEST(sysinfo_read_back, refusals_and_failures) {
    log_dir_fixture f;
    global_context* ctx = f.ctx.get();
    std::vector<std::string> a, b, c;
    u32 count = 0;
    std::string info;
    struct row {
        const char* message;
        std::function<u8()> call;
    };
    const row rows[] = {
        {"irrg_get_sys_info(): Invalid batch script ID: 3",
         [&] {
             return irrg_get_sys_info(ctx, 3, &info, nullptr, nullptr, nullptr, 10, 0, nullptr);
         }},
        {"Must specify long categories data array if specify short data array",
         [&] { return irrg_get_sys_info(ctx, 1, nullptr, &a, nullptr, &c, 10, 1, &count); }},
        {"Must specify category names array if specify short data array",
         [&] { return irrg_get_sys_info(ctx, 1, nullptr, &a, &b, nullptr, 10, 1, &count); }},
        {"Max string size for categories array is 4095 (input was 4096)",
         [&] { return irrg_get_sys_info(ctx, 1, nullptr, &a, &b, &c, 4096, 1, &count); }},
        {"Categories array must contain at least one element",
         [&] { return irrg_get_sys_info(ctx, 1, nullptr, &a, &b, &c, 10, 0, &count); }},
        {"Invalid null pointer to category strings count variable",
         [&] { return irrg_get_sys_info(ctx, 1, nullptr, &a, &b, &c, 10, 1, nullptr); }},
        {"Must specify either system info string or categories array",
         [&] {
             return irrg_get_sys_info(ctx, 1, nullptr, nullptr, nullptr, nullptr, 10, 0, nullptr);
         }},
        {"not found.",
         [&] {
             return irrg_get_sys_info(ctx, 4, &info, nullptr, nullptr, nullptr, 10, 0, nullptr);
         }},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        std::string out = capture_stdout([&] { EXPECT_EQ(r.call(), 0); });
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }

    // Too many categories: a failed read removes the file all the same, as it
    // may hold random bytes that nothing reads later.
    write_file(f.result_path(1), "==A\nx=1\n==B\ny=2\n==C\nz=3\n");
    // The file holds three categories but only 2 array elements are allowed. The message is
    // printed when the third header is about to be stored.
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(irrg_get_sys_info(ctx, 1, nullptr, &a, &b, &c, 10, 2, &count), 0); });
    EXPECT_NE(out.find("About to exceed max allowed category entries (max= 2, current= 1)"),
              std::string::npos)
        << out;
    EXPECT_FALSE(std::filesystem::exists(f.result_path(1)));

    // A file without a single value is read, deleted and reported.
    for (const char* text : {"", "==A\n==B\nx=\n\n"}) {
        write_file(f.result_path(2), text);
        out = capture_stdout([&] {
            EXPECT_EQ(irrg_get_sys_info(ctx, 2, &info, nullptr, nullptr, nullptr, 100, 0, nullptr),
                      0);
        });
        EXPECT_NE(out.find("holds no system info values"), std::string::npos) << out;
        EXPECT_FALSE(std::filesystem::exists(f.result_path(2)));
    }
}

// A stored program path is cut to 1290 characters, and null pointers are refused. The option
// callback leaves the path unchanged when the argument has ARG_NO_VALUE, or when command-line test
// mode only prints the call it would have made. It sets the path once test mode is off, and
// returns 0 for index 5, which is outside the one-element argument list.
TEST(sysinfo_program_path, setter_getter_and_option_callback) {
    auto ctx = make_context();
    std::string path;
    EXPECT_EQ(get_sys_query_prog_path(ctx.get(), &path), 1);
    EXPECT_EQ(path, "tamro_sysq"); // the default, found beside the program or on PATH

    EXPECT_EQ(set_sys_query_prog_path(ctx.get(), std::string(1300, 'p').c_str()), 1);
    get_sys_query_prog_path(ctx.get(), &path);
    EXPECT_EQ(path, std::string(1290, 'p'));

    std::string out = capture_stdout([&] {
        EXPECT_EQ(set_sys_query_prog_path(ctx.get(), nullptr), 0);
        EXPECT_EQ(get_sys_query_prog_path(ctx.get(), nullptr), 0);
    });
    EXPECT_NE(out.find("set_sys_query_prog_path(): System Info Query Utility full pathname may not "
                       "be a null pointer"),
              std::string::npos);
    EXPECT_NE(out.find("get_sys_query_prog_path(): Null System Info Query full pathname pointer"),
              std::string::npos);

    arg_proc_context args;
    args.args.resize(1);
    args.args[0].value = "/opt/tamro/tamro_sysq";
    args.args[0].flags = ARG_TYPE_STRING | ARG_NO_VALUE;
    EXPECT_EQ(set_sys_query_prog_path_A(ctx.get(), &args, 0), 1);
    get_sys_query_prog_path(ctx.get(), &path);
    EXPECT_EQ(path, std::string(1290, 'p'));

    args.args[0].flags = ARG_TYPE_STRING | ARG_FROM_CMDLINE;
    get_fwk(ctx.get())->cmdline_test_mode = 1;
    out = capture_stdout([&] { EXPECT_EQ(set_sys_query_prog_path_A(ctx.get(), &args, 0), 1); });
    EXPECT_NE(out.find("\n\n#Begin_Ignore_Lines#\n\nWould have called set_sys_query_prog_path() "
                       "with arguments:\n\n  CTX= #I# 0x"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("#i#\n  Sys Info Query Prog Pathname= \"/opt/tamro/tamro_sysq\"\n\n"
                       "#End_Ignore_Lines#\n\n"),
              std::string::npos)
        << out;
    get_sys_query_prog_path(ctx.get(), &path);
    EXPECT_EQ(path, std::string(1290, 'p'));

    get_fwk(ctx.get())->cmdline_test_mode = 0;
    EXPECT_EQ(set_sys_query_prog_path_A(ctx.get(), &args, 0), 1);
    get_sys_query_prog_path(ctx.get(), &path);
    EXPECT_EQ(path, "/opt/tamro/tamro_sysq");
    // Index 5 refers to no argument in a one-element list, so the call returns 0.
    EXPECT_EQ(set_sys_query_prog_path_A(ctx.get(), &args, 5), 0);
}

// The option as a program's table carries it: applied by the command-line
// engine, from the command line or from its default text.
TEST(sysinfo_program_path, command_line_engine_applies_the_option) {
    // Each row gives an argv whose element 0 is the program path. A named SystemQueryProgram
    // option on the command line sets the path; without one, the option's default text
    // "tamro_sysq" is applied.
    struct row {
        std::vector<const char*> argv;
        const char* expected;
    };
    for (const row& r :
         {row{{"/usr/bin/prog", "SystemQueryProgram=/opt/x/tamro_sysq"}, "/opt/x/tamro_sysq"},
          row{{"/usr/bin/prog"}, "tamro_sysq"}}) {
        SCOPED_TRACE(r.expected);
        auto ctx = make_context();
        program_help_info help;
        arg_proc_context args;
        args.processing_flags = PROC_NAMED | PROC_CTX_REQUIRED | PROC_UNKNOWN_FAILS |
                                PROC_VALUES_HIDDEN | PROC_NO_USAGE;
        args.help_info = &help;
        cmdline_arg arg;
        arg.name = "SystemQueryProgram";
        arg.flags = 0x21241801;
        arg.type_name = "program_path";
        arg.default_text = "tamro_sysq";
        // Ties the option to the same callback tested above, so the command-line engine stores the
        // value through set_sys_query_prog_path_A.
        arg.external_setup = set_sys_query_prog_path_A;
        args.args.push_back(arg);
        std::string out = capture_stdout([&] {
            EXPECT_EQ(handle_command_line(ctx.get(), &args, static_cast<u32>(r.argv.size()),
                                          r.argv.data()),
                      1);
        });
        std::string path;
        ASSERT_EQ(get_sys_query_prog_path(ctx.get(), &path), 1);
        EXPECT_EQ(path, r.expected) << out;
    }
}
