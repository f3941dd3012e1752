/*
 * Tests the key indirection data sets: a master set (one BP file in the master directory, named
 * from the master password), a derived set (SR, TD and LP files in the base directory) and the
 * self-destruct file SD.txt. Most tests run create_sets with prepared typed input in a fresh
 * ki_world, then inspect what reached disk through the fixture readers (split_ds_file,
 * read_records, open_base_block, snapshot). Other tests call the library routines directly,
 * capturing their printed output. The helpers in the unnamed namespaces wrap those calls with the
 * world's directories and the primary generator. The clock hook reads the global
 * watched_directory, which must be set before the death test that installs the hook.
 */
#include "crypt/crypt_ki_datasets.h"

#include "crypt/crypt_ki_catalog.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_time.h"
#include "support/crypt_fixture.h"
#include "support/ki_fixture.h"
#include "support/test_util.h"
#include "tamro/tamro_context.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

// Each password is 12, 11 or 13 bytes long, inside the [8, 510] range the routines check.
// make_sets uses data_pw as the recovery password unless told otherwise, which gives a homogenious
// derived set.
const std::string master_pw = "Master#Pass1";
const std::string data_pw = "Data#Pass22";
const std::string recovery_pw = "Recover#Pass3";
// Two pairs give four entries, so a master made from them holds four 4095-byte record blocks after
// its two 1024-byte blocks, as the layout test expects.
const std::vector<std::pair<std::string, std::string>> two_pairs = {{"alpha", "/keys/alpha.bin"},
                                                                    {"beta", "B-value"}};

// The master name of master_pw (the remap model of tests/data/ki_records_model.py
// over ki_ds_name_alphabet gives it).
const std::string master_name = "QLI5GBD7H5";

// Captured output is searched for a message rather than compared whole, because other lines
// surround each message.
bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// TAMRO_TEST_DATA_DIR comes from the build; the expected files sit in a fixed subdirectory of it.
std::string golden_dir() {
    return std::string(TAMRO_TEST_DATA_DIR) + "/ki_datasets_golden";
}

// A master and a derived set (recovery password = data password unless given).
creation make_sets(ki_world& w, const std::string& recovery = data_pw,
                   const std::vector<std::pair<std::string, std::string>>& pairs = two_pairs) {
    // EXPECT rather than ASSERT: a failed creation is reported, but the caller still gets the
    // result with its output and may go on to check it.
    creation c = create_sets(w, creation_input(master_pw, pairs, data_pw, recovery));
    EXPECT_EQ(c.rc, 1) << c.output;
    return c;
}

// Calls write_sd_data_file on the world's base directory with the primary generator and captures
// what it prints. The result code is returned, and the printed text is handed back only when
// output is non-null.
u8 write_sd(ki_world& w, const std::string& data, const std::string& recovery,
            std::string* output = nullptr) {
    u8 rc = 0;
    std::string out = run_with_stdout(
        [&] {
            return write_sd_data_file(
                w.get(), w.base_dir.path().c_str(), reinterpret_cast<const u8*>(data.data()),
                static_cast<u32>(data.size()), reinterpret_cast<const u8*>(recovery.data()),
                static_cast<u32>(recovery.size()), gen_ki_primary);
        },
        &rc);
    if (output != nullptr) {
        *output = out;
    }
    return rc;
}

// Full path of a named file inside a temporary directory.
std::string path_in(const temp_dir& d, const std::string& name) {
    return d.file(name);
}

// Data-set file names have the form <prefix>_<name>.txt, for example BP_QLI5GBD7H5.txt for the
// master of master_pw.
std::string ds_file(const std::string& prefix, const std::string& name) {
    return prefix + "_" + name + ".txt";
}

// Reads the three attribute flags of a data set with the given password and the primary generator.
// ASSERT_EQ may only be used in a function returning void; a failure returns from this helper
// only, and the flags keep whatever the caller set.
void attributes(ki_world& w, const std::string& dir, u32 type, const std::string& name,
                const std::string& pw, u8* complete, u8* consistent, u8* homogenious) {
    ASSERT_EQ(get_ki_ds_attributes(
                  w.get(), dir.c_str(), type, name.c_str(), reinterpret_cast<const u8*>(pw.data()),
                  static_cast<u32>(pw.size()), gen_ki_primary, complete, consistent, homogenious),
              1);
}

// Drops the last `count` lines (and their line ends) of a text file.
void drop_last_lines(const std::string& path, int count) {
    // Expects the file to end in an empty line and to hold more than count lines. Otherwise rfind
    // finds nothing, and npos + 1 resizes the text to empty.
    std::string text = read_file(path);
    // Runs count + 1 rounds: the first removes the closing empty line and the rest remove count
    // data lines. For "A\nB\n\n" and count 1, round one leaves "A\nB\n", round two leaves "A\n",
    // and the added line end gives "A\n\n".
    for (int i = 0; i <= count; ++i) {
        // Searching from size - 2 skips the final line end, so the hit is the end of the line
        // before the last one.
        const std::size_t at = text.rfind('\n', text.size() - 2);
        text.resize(at + 1);
    }
    // The closing empty line of the last block stays.
    text += "\n";
    write_file(path, text);
}

} // namespace

// ---- names -----------------------------------------------------------------------------

TEST(ki_data_set_names, the_alphabet_and_master_names_never_change) {
    // Every master name is computed over this alphabet, so the expected names below hold only with
    // it.
    EXPECT_EQ(ki_ds_name_alphabet, "7QK2ZM9XJ4WBRT5HVN8CYF3LDG6SP0E1UAIO");
    // Master names from the remap model over that alphabet.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Master#Pass1", "QLI5GBD7H5"},
        {"Another#Master2", "W3ZJOVLWP6"},
        {"Golden#Master9", "38YTTE2S10"}};
    // Each password gets a fresh world, so no earlier master is found and exactly one BP file is
    // made.
    for (const auto& [pw, expected] : cases) {
        ki_world w;
        // The trailing 0 makes create_sets build the master only; the next test shows that no
        // derived set is made then.
        creation c = create_sets(w, creation_input(pw, {{"n", "v"}}), 0);
        ASSERT_EQ(c.rc, 1) << c.output;
        EXPECT_EQ(c.master_name, expected) << pw;
        EXPECT_EQ(files_with_prefix(w.master_dir.path(), "BP_"),
                  std::vector<std::string>{ds_file("BP", expected)});
    }
}

TEST(ki_data_set_names, without_a_derived_set_the_derived_name_is_not_a_ds_name) {
    ki_world w;
    creation c = create_sets(w, creation_input(master_pw, two_pairs), 0);
    ASSERT_EQ(c.rc, 1) << c.output;
    // When no derived set is made, the derived name holds a fixed placeholder text and the base
    // directory stays empty.
    EXPECT_EQ(c.derived_name, "Not a DS name");
    EXPECT_TRUE(contains(c.output, "\n\nNot creating or validating a Derived Data Set.\n\n"));
    EXPECT_TRUE(snapshot(w.base_dir.path()).empty());
}

// ---- the files of a data set ---------------------------------------------------------------

TEST(ki_data_set_files, match_the_golden_files_byte_for_byte) {
    // The held clock keeps the header timestamps, and so the file bytes, the same on each run; the
    // world named "golden" is built the same way each time.
    fixed_clock clock;
    ki_world w("golden");
    creation c = make_sets(w);
    ASSERT_EQ(c.rc, 1);
    ASSERT_EQ(write_sd(w, data_pw, data_pw), 1);
    // The snapshot covers the base directory (the three derived files and SD.txt). The master file
    // lives in the master directory and is added by hand, making five files.
    std::map<std::string, std::string> made = snapshot(w.base_dir.path());
    made[ds_file("BP", c.master_name)] =
        read_file(path_in(w.master_dir, ds_file("BP", c.master_name)));
    ASSERT_EQ(made.size(), 5u);
    const std::string dir = golden_dir();
    // With TAMRO_WRITE_GOLDEN set, the expected files are overwritten with this run's output
    // before the comparison, so the comparison passes by construction. With it unset, the files on
    // disk must already match.
    if (std::getenv("TAMRO_WRITE_GOLDEN") != nullptr) {
        std::filesystem::create_directories(dir);
        for (const auto& [name, bytes] : made) {
            write_file(dir + "/" + name, bytes);
        }
    }
    // Map comparison: the same file names, and the same bytes in each file.
    EXPECT_EQ(snapshot(dir), made);
}

TEST(ki_data_set_files, have_the_documented_layout_and_open_with_their_keys) {
    fixed_clock clock;
    ki_world w;
    // The recovery password differs from the data password, so below each key opens only its own
    // files.
    creation c = make_sets(w, recovery_pw);
    const std::string bp = path_in(w.master_dir, ds_file("BP", c.master_name));
    const std::string sr = path_in(w.base_dir, ds_file("SR", c.derived_name));
    const std::string td = path_in(w.base_dir, ds_file("TD", c.derived_name));
    const std::string lp = path_in(w.base_dir, ds_file("LP", c.derived_name));

    // The expected shape of one file: its name and comment as they appear in the header, and the
    // size in bytes of each decoded block, in order.
    struct layout {
        std::string path, name, comment;
        std::vector<std::size_t> blocks;
    };
    // BP and LP each hold two 1024-byte blocks and one 4095-byte record per entry, four for
    // two_pairs. SR has three 1024-byte blocks and TD has two.
    const std::vector<layout> layouts = {{bp,
                                          ds_file("BP", c.master_name),
                                          "Key Indirection base properties data file",
                                          {1024, 1024, 4095, 4095, 4095, 4095}},
                                         {sr,
                                          ds_file("SR", c.derived_name),
                                          "Key Indirection Self-Destruct Recovery data file",
                                          {1024, 1024, 1024}},
                                         {td,
                                          ds_file("TD", c.derived_name),
                                          "Key Indirection Transformations data file",
                                          {1024, 1024}},
                                         {lp,
                                          ds_file("LP", c.derived_name),
                                          "Key Indirection Local Properties file",
                                          {1024, 1024, 4095, 4095, 4095, 4095}}};
    for (const layout& l : layouts) {
        SCOPED_TRACE(l.name);
        // split_ds_file separates the comment header lines from the decoded blocks.
        ds_file_parts parts = split_ds_file(read_file(l.path));
        // Nine header lines: the file name and the comment, each framed by bare "#" lines, then
        // the held clock time and a warning line.
        const std::vector<std::string> header = {
            "#", "# " + l.name,
            "#", "# " + l.comment,
            "#", "# Generation Timestamp: 20240102-03:04:05.678901",
            "#", "# Do not change this file.",
            "#"};
        EXPECT_EQ(parts.header, header);
        std::vector<std::size_t> sizes;
        for (const auto& b : parts.blocks) {
            sizes.push_back(b.size());
        }
        EXPECT_EQ(sizes, l.blocks);
        struct stat st {};
        // Only the permission bits are compared: owner read and write, nothing for group or
        // others.
        ASSERT_EQ(::stat(l.path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }

    // The pairs come back from the master under its key block, and from the
    // local properties file only under its key block XOR the self-destruct data.
    const std::vector<std::string> pairs = {"alpha", "/keys/alpha.bin", "beta", "B-value"};
    bool opened = false;
    // The master opens with the primary generator on both sides and no self-destruct data; opened
    // reports whether the key block was opened.
    EXPECT_EQ(read_records(w.get(), bp, master_pw, gen_ki_primary, gen_ki_primary, {}, &opened),
              pairs);
    EXPECT_TRUE(opened);
    // The recovery file yields the self-destruct data under the recovery password, 1024 bytes of
    // it.
    const std::vector<u8> sd_data = sr_payload(w.get(), sr, recovery_pw, gen_ki_primary);
    ASSERT_EQ(sd_data.size(), 1024u);
    // The local properties file needs the secondary generator and that data; with both, it gives
    // back the same pairs as the master.
    EXPECT_EQ(
        read_records(w.get(), lp, data_pw, gen_ki_primary, gen_ki_secondary, sd_data, &opened),
        pairs);
    EXPECT_TRUE(opened);
    // TD opens with the data password but not with the recovery password, and SR does not open
    // with the data password because the two passwords differ here.
    EXPECT_FALSE(open_base_block(w.get(), td, data_pw, gen_ki_primary).empty());
    EXPECT_TRUE(open_base_block(w.get(), td, recovery_pw, gen_ki_primary).empty());
    EXPECT_TRUE(open_base_block(w.get(), sr, data_pw, gen_ki_primary).empty());

    // SD.txt: an auth block under the data password whose base block is the
    // self-destruct data.
    ASSERT_EQ(write_sd(w, data_pw, recovery_pw), 1);
    const std::string sd = path_in(w.base_dir, "SD.txt");
    EXPECT_EQ(open_base_block(w.get(), sd, data_pw, gen_ki_primary), sd_data);
    ds_file_parts parts = split_ds_file(read_file(sd));
    EXPECT_EQ(parts.header.at(1), "# SD.txt");
    EXPECT_EQ(parts.header.at(3), "# Key Indirection Self-Destruct data file");
    // SD.txt has two blocks, against three in SR.
    EXPECT_EQ(parts.blocks.size(), 2u);
    struct stat st {};
    ASSERT_EQ(::stat(sd.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ki_data_set_files, records_have_one_size_whatever_their_length) {
    ki_world w;
    // 4091 bytes is the longest entry accepted (ki_entry_max_bytes), yet its record block is still
    // 4095 bytes, the same as for the one-byte name.
    const std::string longest(4091, 'v');
    creation c = create_sets(w, creation_input(master_pw, {{"n", longest}}), 0);
    ASSERT_EQ(c.rc, 1) << c.output;
    const std::string bp = path_in(w.master_dir, ds_file("BP", c.master_name));
    ds_file_parts parts = split_ds_file(read_file(bp));
    // One pair gives four blocks: two of 1024 bytes, one record for the name and one for the
    // value.
    ASSERT_EQ(parts.blocks.size(), 4u);
    EXPECT_EQ(parts.blocks[2].size(), 4095u);
    EXPECT_EQ(parts.blocks[3].size(), 4095u);
    bool opened = false;
    EXPECT_EQ(read_records(w.get(), bp, master_pw, gen_ki_primary, gen_ki_primary, {}, &opened),
              (std::vector<std::string>{"n", longest}));
}

// ---- the master data set -------------------------------------------------------------------

TEST(ki_master_set, a_second_run_with_its_password_finds_it_without_asking_for_pairs) {
    ki_world w;
    // Master only (trailing 0), so the second run has no derived set to find or make.
    creation first = create_sets(w, creation_input(master_pw, two_pairs), 0);
    ASSERT_EQ(first.rc, 1) << first.output;
    // The master directory's contents, kept to show that the second run writes nothing there.
    const auto before = snapshot(w.master_dir.path());
    // Only the password is typed: asking for pairs would hit the end of input.
    creation again = create_sets(w, twice(master_pw), 0);
    ASSERT_EQ(again.rc, 1) << again.output;
    EXPECT_EQ(again.master_name, first.master_name);
    EXPECT_EQ(snapshot(w.master_dir.path()), before);
    // This text appears when no pair is given (see the empty-first-name test), so it must not show
    // here.
    EXPECT_FALSE(contains(again.output, "must contain at least one"));
}

TEST(ki_master_set, is_found_by_its_password_under_a_numbered_name) {
    ki_world w;
    creation first = create_sets(w, creation_input(master_pw, two_pairs), 0);
    ASSERT_EQ(first.rc, 1) << first.output;
    // The suffixed name shows that the master is found by opening candidate files with the
    // password, not by its computed name alone.
    std::filesystem::rename(path_in(w.master_dir, ds_file("BP", master_name)),
                            path_in(w.master_dir, ds_file("BP", master_name + "_0003")));
    creation again = create_sets(w, twice(master_pw), 0);
    ASSERT_EQ(again.rc, 1) << again.output;
    EXPECT_EQ(again.master_name, master_name + "_0003");
    // Still one BP file: nothing new was written under the computed name.
    EXPECT_EQ(files_with_prefix(w.master_dir.path(), "BP_").size(), 1u);
}

TEST(ki_master_set, an_empty_first_name_fails_and_leaves_no_file) {
    ki_world w;
    // An empty pair list leaves the first name blank, which the master routine refuses.
    creation c = create_sets(w, creation_input(master_pw, {}), 0);
    EXPECT_EQ(c.rc, 0);
    EXPECT_TRUE(contains(c.output,
                         "create_ki_master_data_set(): At least one <name>=<value> pair must be "
                         "entered"))
        << c.output;
    // The top-level routine then reports the master failure as well, and no partial BP file
    // remains.
    EXPECT_TRUE(contains(c.output, "create_ki_data_files(): Failed creating master data set"));
    EXPECT_TRUE(snapshot(w.master_dir.path()).empty());
}

TEST(ki_master_set, an_empty_value_drops_its_name_and_keeps_the_earlier_pairs) {
    ki_world w;
    // After the password come alpha/one as a full pair, then beta twice and a single empty line
    // for its value. The empty value discards beta and ends entry.
    std::string input = twice(master_pw) + twice("alpha") + twice("one") + twice("beta") + "\n";
    creation c = create_sets(w, input, 0);
    ASSERT_EQ(c.rc, 1) << c.output;
    bool opened = false;
    EXPECT_EQ(read_records(w.get(), path_in(w.master_dir, ds_file("BP", c.master_name)), master_pw,
                           gen_ki_primary, gen_ki_primary, {}, &opened),
              (std::vector<std::string>{"alpha", "one"}));
}

// A name is matched against keyfile entries, which are read as the bytes typed,
// and a value becomes a keyfile entry: both are kept as typed. Through UTF-16
// and the passwords' column rule "clé" would become Latin-1 bytes, a character
// beyond Latin-1 UTF-16BE with zero bytes in it, and a byte that is not UTF-8
// beside such a character two bytes.
TEST(ki_master_set, names_and_values_are_kept_as_the_bytes_typed) {
    // One case: a label for the trace, plus the name and value to type.
    struct typed_pair {
        const char* what;
        std::string name;
        std::string value;
    };
    const std::vector<typed_pair> cases = {
        {"ASCII", "alpha", "/keys/alpha.bin"},
        {"Latin-1 characters in UTF-8", "cl\xc3\xa9", "/keys/jos\xc3\xa9.key"},
        {"beyond Latin-1", "\xd0\xba\xd0\xbb\xd1\x8e\xd1\x87", "/keys/\xe9\x8d\xb5.key"},
        {"above U+FFFF", "\xf0\x9f\x94\x91", "/keys/\xf0\x9f\x94\x91.bin"},
        {"a byte that is not UTF-8 beside a euro sign", "\xe9t\xe9", "\xe9\xe2\x82\xac"},
        {"4091 bytes, the last two one character", "long",
         std::string(ki_entry_max_bytes - 2, 'x') + "\xc3\xa9"},
    };
    // Each case runs in its own world, so one case's master never meets another's.
    for (const typed_pair& c : cases) {
        SCOPED_TRACE(c.what);
        ki_world w;
        creation made = create_sets(w, creation_input(master_pw, {{c.name, c.value}}), 0);
        ASSERT_EQ(made.rc, 1) << made.output;
        bool opened = false;
        // The entries must come back byte for byte as typed.
        EXPECT_EQ(read_records(w.get(), path_in(w.master_dir, ds_file("BP", made.master_name)),
                               master_pw, gen_ki_primary, gen_ki_primary, {}, &opened),
                  (std::vector<std::string>{c.name, c.value}));
        EXPECT_TRUE(opened);
    }
}

// The two entries are compared as typed, and an entry of more than 4091 bytes
// is refused whole rather than cut inside a character; either way no master
// file is left.
TEST(ki_master_set, a_name_or_value_that_does_not_match_or_fit_is_refused) {
    // ki_entry_max_bytes - 1 x characters plus two bytes make 4092 bytes, one over the 4091 limit.
    // The last two bytes form one character, so a cut to 4091 would split it.
    const std::string too_long = std::string(ki_entry_max_bytes - 1, 'x') + "\xc3\xa9";
    struct refused_case {
        const char* what;
        std::string typed; // after the master password
        std::vector<std::string> messages;
    };
    // Each message is checked on its own, because each routine along the call chain adds its own
    // line.
    const std::vector<refused_case> cases = {
        {"a value of 4092 bytes",
         twice("n") + twice(too_long),
         {"get_key_input(): Input line is longer than the maximum of 4091",
          "get_verified_input(): Failed getting user input [first time]",
          "create_ki_master_data_set(): Failed getting <value> from user"}},
        {"a name of 4092 bytes",
         twice(too_long),
         {"get_key_input(): Input line is longer than the maximum of 4091",
          "create_ki_master_data_set(): Failed getting <name> from user"}},
        {"A and U+4100, one byte each by the column rule",
         "A\n\xe4\x84\x80\n",
         {"The first and second entries have different lengths:\n  First= 1, Second= 3",
          "create_ki_master_data_set(): Failed getting <name> from user"}},
        {"two values of one length that differ",
         twice("n") + "cl\xc3\xa9\ncl\xc3\xa8\n",
         {"The first and second entries are not identical",
          "create_ki_master_data_set(): Failed getting <value> from user"}},
    };
    for (const refused_case& c : cases) {
        SCOPED_TRACE(c.what);
        ki_world w;
        creation made = create_sets(w, twice(master_pw) + c.typed + "\n", 0);
        EXPECT_EQ(made.rc, 0);
        for (const std::string& m : c.messages) {
            EXPECT_TRUE(contains(made.output, m)) << made.output;
        }
        // In every case the master directory stays empty.
        EXPECT_TRUE(snapshot(w.master_dir.path()).empty());
    }
}

// With a user at the console a mismatch asks for both entries again.
TEST(ki_master_set, interactive_a_name_typed_differently_is_asked_for_again) {
    ki_world w;
    // A context with interactive_mode set goes into the world's tamro slot, so the routines act as
    // if a user is at the console.
    auto settings = std::make_unique<tamro_context>();
    settings->interactive_mode = 1;
    w.ctx->slots[tamro_slot] = std::move(settings);
    const std::string name = "cl\xc3\xa9";
    const std::string value = "/keys/jos\xc3\xa9.key";
    // The input is the name, then a mismatched entry (First= 4 and Second= 3 count bytes), then
    // the name twice and the value twice; the final blank line ends pair entry.
    creation made =
        create_sets(w, twice(master_pw) + name + "\ncle\n" + twice(name) + twice(value) + "\n", 0);
    ASSERT_EQ(made.rc, 1) << made.output;
    EXPECT_TRUE(
        contains(made.output, "\n\nEnter input value twice.  Abort using a blank line.\n\n"));
    EXPECT_TRUE(contains(made.output,
                         "\n\nThe first and second entries have different lengths:\n  First= 4, "
                         "Second= 3\n\nPlease re-enter value (twice)\n\n"))
        << made.output;
    bool opened = false;
    EXPECT_EQ(read_records(w.get(), path_in(w.master_dir, ds_file("BP", made.master_name)),
                           master_pw, gen_ki_primary, gen_ki_primary, {}, &opened),
              (std::vector<std::string>{name, value}));
}

// A name given a second time: a user at the console is asked for another
// one; prepared input cannot be asked again, so the call fails and leaves no
// file of the set.
TEST(ki_master_set, a_name_given_twice_is_refused_or_named) {
    struct row {
        u8 interactive;
        std::string input; // after the master password
        u8 rc;
        std::string message;
        std::vector<std::string> records; // empty: no file of the set
    };
    const std::vector<row> rows = {
        // The second "ka" is refused before its value is asked for, and "kb"
        // takes its place.
        {1,
         twice("ka") + twice("a.key") + twice("ka") + twice("kb") + twice("c.key") + "\n",
         1,
         "\n\nThis <name> was given already in this data set; each <name> may be given "
         "once.\n\nPlease enter another <name> (twice)\n\n",
         {"ka", "a.key", "kb", "c.key"}},
        {0,
         twice("ka") + twice("a.key") + twice("ka") + twice("c.key") + "\n",
         0,
         "\ncreate_ki_master_data_set(): This <name> was given already in this data set; each "
         "<name> may be given once\n",
         {}},
    };
    for (const row& r : rows) {
        // The mode is cast to int for the trace, since a u8 would print as a character.
        SCOPED_TRACE(static_cast<int>(r.interactive));
        ki_world w;
        auto settings = std::make_unique<tamro_context>();
        settings->interactive_mode = r.interactive;
        w.ctx->slots[tamro_slot] = std::move(settings);
        creation made = create_sets(w, twice(master_pw) + r.input, 0);
        ASSERT_EQ(made.rc, r.rc) << made.output;
        EXPECT_TRUE(contains(made.output, r.message)) << made.output;
        // An empty record list marks the failing row, where the master directory must hold
        // nothing.
        if (r.records.empty()) {
            EXPECT_TRUE(snapshot(w.master_dir.path()).empty());
            continue;
        }
        bool opened = false;
        EXPECT_EQ(read_records(w.get(), path_in(w.master_dir, ds_file("BP", made.master_name)),
                               master_pw, gen_ki_primary, gen_ki_primary, {}, &opened),
                  r.records);
    }
}

TEST(ki_master_set, a_file_of_its_name_that_the_password_does_not_open_is_left_alone) {
    ki_world w;
    // A file that is not a data set, under exactly the name that master_pw yields.
    const std::string planted = path_in(w.master_dir, ds_file("BP", master_name));
    write_file(planted, "someone else's file\n");
    creation c = create_sets(w, creation_input(master_pw, two_pairs), 0);
    // Creation fails rather than overwriting, and the planted bytes survive.
    EXPECT_EQ(c.rc, 0);
    EXPECT_TRUE(contains(c.output, "create_ki_master_data_set(): Error opening file:\n" + planted))
        << c.output;
    EXPECT_TRUE(contains(c.output, "is there already; it was left as it is"));
    EXPECT_EQ(read_file(planted), "someone else's file\n");
}

TEST(ki_master_set, a_link_in_the_place_of_its_file_is_not_followed) {
    ki_world w;
    temp_dir elsewhere;
    const std::string target = elsewhere.file("target.txt");
    write_file(target, "keep me");
    // A symbolic link takes the place of the master's file and points outside the world.
    ASSERT_EQ(::symlink(target.c_str(), path_in(w.master_dir, ds_file("BP", master_name)).c_str()),
              0);
    creation c = create_sets(w, creation_input(master_pw, two_pairs), 0);
    // Creation fails without writing through the link, and the target keeps its bytes.
    EXPECT_EQ(c.rc, 0) << c.output;
    EXPECT_EQ(read_file(target), "keep me");
}

// ---- the derived data set ------------------------------------------------------------------

TEST(ki_derived_set, a_data_password_that_opens_a_set_reuses_it_and_writes_nothing) {
    ki_world w;
    creation first = make_sets(w);
    const auto before = snapshot(w.base_dir.path());
    // After reseeding, any newly made set would differ from the first, so an unchanged snapshot
    // shows that nothing was written.
    w.reseed("another run");
    // No recovery password is typed: reusing the set does not ask for one here.
    creation again = create_sets(w, twice(master_pw) + twice(data_pw));
    ASSERT_EQ(again.rc, 1) << again.output;
    EXPECT_EQ(again.derived_name, first.derived_name);
    EXPECT_EQ(snapshot(w.base_dir.path()), before);
}

// A derived set the data password opens is used again only when it holds the
// pairs of the master set of the run. Its records open only with its
// self-destruct data: from its recovery file under the data password (a
// homogenious set), from "SD.txt", or from the recovery password, asked for
// when neither is there.
TEST(ki_derived_set, is_reused_only_with_the_pairs_of_this_master) {
    const std::string other_master = "Other#Master2";
    const std::vector<std::pair<std::string, std::string>> other_pairs = {
        {"alpha", "/keys/other.bin"}, {"beta", "B-value"}};
    // These are substrings of the prompt for a recovery password and of the refusal when the set
    // belongs to another master.
    const std::string asked = "Its Self-Destruct Recovery Password shows whether it holds";
    const std::string another_master = "made from another master data set: choose another Data "
                                       "Encryption Password";
    struct row {
        const char* what;
        std::string recovery; // of the existing set
        bool sd_file;         // "SD.txt" written for it
        bool same_master;     // the run's master made it
        std::string typed;    // a recovery password typed when asked, or none
        u8 rc;
        bool asks;
        std::string message;
    };
    const std::vector<row> rows = {
        {"homogenious, another master", data_pw, false, false, "", 0, false, another_master},
        {"homogenious, the same master", data_pw, false, true, "", 1, false, ""},
        {"SD.txt, another master, a new recovery password", recovery_pw, true, false,
         "New#Recover4", 0, true, "Self-Destruct Recovery Password given does not open"},
        {"SD.txt, the same master", recovery_pw, true, true, "", 1, false, ""},
        {"no SD.txt, another master, its recovery password", recovery_pw, false, false, recovery_pw,
         0, true, another_master},
        {"no SD.txt, the same master, its recovery password", recovery_pw, false, true, recovery_pw,
         1, true, ""},
        // A set not checked against this master is never used for it.
        {"no SD.txt, the same master, no recovery password", recovery_pw, false, true, "", 0, true,
         "create_ki_derived_data_set(): No Self-Destruct Recovery Password was given (the input "
         "ended before a recovery password line): derived data set \""},
        {"no SD.txt, another master, no recovery password", recovery_pw, false, false, "", 0, true,
         "create_ki_derived_data_set(): No Self-Destruct Recovery Password was given (the input "
         "ended before a recovery password line): derived data set \""},
        {"no SD.txt, another master, an empty recovery entry", recovery_pw, false, false, "\n", 0,
         true,
         "create_ki_derived_data_set(): No Self-Destruct Recovery Password was given: derived "
         "data set \""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        ki_world w;
        // Each row makes its own world with a master and a derived set under the row's recovery
        // password, and adds SD.txt where the row asks for it.
        creation first = make_sets(w, r.recovery);
        if (r.sd_file) {
            ASSERT_EQ(write_sd(w, data_pw, r.recovery), 1);
        }
        const auto before = snapshot(w.base_dir.path());
        w.reseed("another run");
        // For the same master, the master exists and only its password is typed. For another
        // master, creation_input first makes a new master whose alpha value differs, then the data
        // password follows.
        std::string input =
            (r.same_master ? twice(master_pw) : creation_input(other_master, other_pairs)) +
            twice(data_pw);
        // A lone line end is one empty recovery entry. Any other non-empty text is typed twice as
        // a password. An empty string types nothing, so the input ends where the prompt stands.
        if (r.typed == "\n") {
            input += r.typed;
        } else if (!r.typed.empty()) {
            input += twice(r.typed);
        }
        creation again = create_sets(w, input);
        EXPECT_EQ(again.rc, r.rc) << again.output;
        // Whether the recovery prompt appeared must match the row exactly, both ways.
        EXPECT_EQ(contains(again.output, asked), r.asks) << again.output;
        if (!r.message.empty()) {
            EXPECT_TRUE(contains(again.output, r.message)) << again.output;
        }
        if (r.rc == 1) {
            EXPECT_EQ(again.derived_name, first.derived_name);
        }
        // Nothing written or removed in the base directory either way.
        EXPECT_EQ(snapshot(w.base_dir.path()), before);
    }
}

TEST(ki_derived_set, a_second_data_password_makes_a_second_set) {
    ki_world w;
    creation first = make_sets(w);
    creation second =
        create_sets(w, twice(master_pw) + twice("Other#Data44") + twice("Other#Data44"));
    ASSERT_EQ(second.rc, 1) << second.output;
    EXPECT_NE(second.derived_name, first.derived_name);
    // Two LP files, one for each derived set.
    EXPECT_EQ(files_with_prefix(w.base_dir.path(), "LP_").size(), 2u);
}

TEST(ki_derived_set, recovery_password_other_than_data_password_is_consistent_not_homogenious) {
    ki_world w;
    creation c = make_sets(w, recovery_pw);
    // The flags start at 0, so a value of 1 can only come from the call.
    u8 complete = 0, consistent = 0, homogenious = 0;
    attributes(w, w.base_dir.path(), ki_ds_type_derived, c.derived_name, data_pw, &complete,
               &consistent, &homogenious);
    EXPECT_EQ(complete, 1);
    EXPECT_EQ(consistent, 1);
    EXPECT_EQ(homogenious, 0);
    // A separate world whose recovery password equals the data password, which sets homogenious.
    ki_world w2;
    creation h = make_sets(w2, data_pw);
    attributes(w2, w2.base_dir.path(), ki_ds_type_derived, h.derived_name, data_pw, &complete,
               &consistent, &homogenious);
    EXPECT_EQ(homogenious, 1);
}

TEST(ki_derived_set, a_master_password_that_does_not_open_the_master_is_refused) {
    ki_world w;
    creation c = create_sets(w, creation_input(master_pw, two_pairs), 0);
    ASSERT_EQ(c.rc, 1);
    const std::string wrong = "Wrong#Master1";
    // The buffer takes the ten-character derived name plus its terminator.
    char derived[16] = {};
    u8 rc = 0;
    std::string out = run_with_stdout(
        [&] {
            // Called directly, without create_sets and its typed input. The last three arguments
            // are the primary, secondary and really-random generator IDs, in the order of the
            // argument-check messages below.
            return create_ki_derived_data_set(
                w.get(), w.master_dir.path().c_str(), c.master_name.c_str(),
                reinterpret_cast<const u8*>(wrong.data()), static_cast<u32>(wrong.size()),
                w.base_dir.path().c_str(), derived, 1, 2, 3);
        },
        &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(contains(out, "create_ki_derived_data_set(): KI Master Data Set does not exist or "
                              "does not match"))
        << out;
    // Refused before anything is written in the base directory.
    EXPECT_TRUE(snapshot(w.base_dir.path()).empty());
}

TEST(ki_derived_set, a_failure_after_its_first_files_removes_them_and_nothing_else) {
    ki_world w;
    creation c = create_sets(w, creation_input(master_pw, two_pairs), 0);
    ASSERT_EQ(c.rc, 1);
    // The master loses its last record: a <name> without <value>.
    const std::string bp = path_in(w.master_dir, ds_file("BP", c.master_name));
    ds_file_parts parts = split_ds_file(read_file(bp));
    ASSERT_EQ(parts.blocks.size(), 6u);
    std::string text = read_file(bp);
    // Each record of 4095 bytes is 71 base64 lines of 76 characters and one
    // of 64 between two empty lines: 5534 characters.
    const std::size_t record_text = 5534;
    // Cuts off the last 4095-byte record, leaving a name with no value; the block count drops from
    // 6 to 5.
    text.resize(text.size() - record_text);
    write_file(bp, text);
    ASSERT_EQ(split_ds_file(read_file(bp)).blocks.size(), 5u);
    const auto master_before = snapshot(w.master_dir.path());
    // A file with the SR prefix that belongs to no set; it must survive the cleanup.
    write_file(w.base_dir.file("SR_unrelated.txt"), "a file of the user's");
    const auto base_before = snapshot(w.base_dir.path());

    // The master password, then the data password twice and the same text twice as the recovery
    // password.
    creation d = create_sets(w, twice(master_pw) + twice(data_pw) + twice(data_pw));
    EXPECT_EQ(d.rc, 0);
    EXPECT_TRUE(contains(d.output, "create_ki_derived_data_set(): Base properties file contains "
                                   "<name> without <value>"))
        << d.output;
    EXPECT_EQ(d.derived_name.size(), 10u); // handed back once it was chosen
    // The base directory is back to its prior state: the set's partial files are gone and the
    // user's file stays.
    EXPECT_EQ(snapshot(w.base_dir.path()), base_before);
    EXPECT_EQ(snapshot(w.master_dir.path()), master_before);
}

namespace {

// The directory whose state the clock hook below watches.
std::string watched_directory;

// Ends the process by SIGTERM at the first clock reading after a file of
// `prefix` has appeared in the watched directory: each data-set file reads the
// clock for its header, so the next file is then being written.
template <const char* prefix>
int terminate_once_there(plat_clock_reading& out) {
    // rfind starting at position 0 can only match at the start, so this is a prefix test on each
    // entry's name.
    for (const auto& entry : std::filesystem::directory_iterator(watched_directory)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0) {
            ::raise(SIGTERM);
        }
    }
    // Any other reading returns a constant time with no microseconds and reports success.
    out.seconds = 1700000000;
    out.microseconds = 0;
    return 0;
}
// A named constexpr array, because a template pointer argument must point to an object with
// linkage, not to a string literal.
constexpr char td_prefix[] = "TD_";

} // namespace

TEST(ki_derived_set, a_signal_while_its_files_are_written_leaves_none_of_them) {
    ki_world w;
    creation c = create_sets(w, creation_input(master_pw, two_pairs), 0);
    ASSERT_EQ(c.rc, 1) << c.output;
    // Set before the death test, so the child process started by EXPECT_EXIT has the value in its
    // copy of memory.
    watched_directory = w.base_dir.path();
    // The recovery and transformations files are complete, the local
    // properties file has no pair yet.
    EXPECT_EXIT(
        {
            plat_time_hooks hooks;
            hooks.read_clock = terminate_once_there<td_prefix>;
            plat_set_time_hooks(&hooks);
            create_sets(w, twice(master_pw) + twice(data_pw) + twice(data_pw));
            std::exit(0);
        },
        testing::KilledBySignal(SIGTERM), "");
    // The hook was installed only in the child, so this process keeps its normal clock. Here the
    // parent only inspects what the child left, and the base directory must be empty.
    EXPECT_TRUE(snapshot(w.base_dir.path()).empty());

    // The next run finds no set and makes a whole one.
    creation d = create_sets(w, twice(master_pw) + twice(data_pw) + twice(data_pw));
    ASSERT_EQ(d.rc, 1) << d.output;
    // Exactly one file of each prefix, each named with the returned derived name.
    for (const char* p : {"SR", "TD", "LP"}) {
        EXPECT_EQ(files_with_prefix(w.base_dir.path(), std::string(p) + "_"),
                  std::vector<std::string>{ds_file(p, d.derived_name)});
    }
}

// ---- malformed and incomplete sets ---------------------------------------------------------

TEST(ki_data_set_files, a_malformed_master_fails_clearly_and_changes_nothing) {
    struct damage {
        const char* what;
        // Takes the master file's text and returns the damaged text.
        std::function<std::string(const std::string&)> apply;
        const char* message;
    };
    const std::vector<damage> cases = {
        // No longer the master of its password; its name is taken all the same.
        {"cut inside the auth block", [](const std::string& t) { return t.substr(0, 900); },
         "create_ki_master_data_set(): A file of that name is there already"},
        {"cut inside a record", [](const std::string& t) { return t.substr(0, t.size() - 3000); },
         "create_ki_derived_data_set(): Failed reading <value> block from base properties file"},
        {"a record line too long",
         [](const std::string& t) {
             std::string s = t;
             // Puts 300 characters in 200 before the end, inside the last record, making one of
             // its lines too long.
             s.insert(s.size() - 200, std::string(300, 'A'));
             return s;
         },
         "create_ki_derived_data_set(): Failed reading <value> block from base properties file"},
        {"a record that is not base64",
         [](const std::string& t) {
             std::string s = t;
             // Puts a character outside the base64 alphabet 100 before the end, inside the last
             // record.
             s[s.size() - 100] = '*';
             return s;
         },
         "create_ki_derived_data_set(): Failed reading <value> block from base properties file"},
        {"two records exchanged",
         [](const std::string& t) {
             // The text size of one record, the same figure as in the failure-after-first-files
             // test.
             const std::size_t record_text = 5534;
             const std::size_t last = t.size() - record_text;
             const std::size_t before = last - record_text;
             // Keeps everything before the last two records, then the last record, then the one
             // before it, so the two records change places.
             return t.substr(0, before) + t.substr(last) + t.substr(before, record_text);
         },
         "read_padded_data(): actual data length too long!"},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        ki_world w;
        creation c = create_sets(w, creation_input(master_pw, two_pairs), 0);
        ASSERT_EQ(c.rc, 1);
        const std::string bp = path_in(w.master_dir, ds_file("BP", c.master_name));
        // The damage is written after creation, so the snapshot taken next includes the damaged
        // file and must not change after the run.
        write_file(bp, d.apply(read_file(bp)));
        const auto master_before = snapshot(w.master_dir.path());
        // A full run: the master password, then the data and recovery passwords twice each.
        creation r = create_sets(w, twice(master_pw) + twice(data_pw) + twice(data_pw));
        EXPECT_EQ(r.rc, 0);
        EXPECT_TRUE(contains(r.output, d.message)) << r.output;
        EXPECT_TRUE(snapshot(w.base_dir.path()).empty());
        EXPECT_EQ(snapshot(w.master_dir.path()), master_before);
    }
}

TEST(ki_data_set_files, a_set_with_a_member_missing_is_not_used) {
    ki_world w;
    creation c = make_sets(w);
    // Without its TD file the set is incomplete.
    std::filesystem::remove(path_in(w.base_dir, ds_file("TD", c.derived_name)));
    const auto before = snapshot(w.base_dir.path());
    std::string out;
    // write_sd_data_file does not count the incomplete set as found, and writes nothing.
    EXPECT_EQ(write_sd(w, data_pw, data_pw, &out), 0);
    EXPECT_TRUE(contains(out, "write_sd_data_file(): No derived DS found for the specified data "
                              "encryption password"))
        << out;
    EXPECT_EQ(snapshot(w.base_dir.path()), before);
}

TEST(ki_data_set_files, a_257th_data_set_is_refused_and_nothing_is_written) {
    ki_world w;
    // 256 derived sets (as the catalogue sees them) and 256 master sets.
    for (u32 i = 0; i < 256; ++i) {
        char name[16];
        // FILLER0000 to FILLER0255, ten characters each like real data-set names, fit the 16-byte
        // buffer.
        std::snprintf(name, sizeof name, "FILLER%04u", static_cast<unsigned>(i));
        // Only the names matter here; each file's content is one byte.
        write_file(w.base_dir.file(ds_file("SR", name)), "x");
        write_file(w.master_dir.file(ds_file("BP", name)), "x");
    }
    const auto master_before = snapshot(w.master_dir.path());
    // With 256 BP files present, the master cannot be added.
    creation m = create_sets(w, creation_input(master_pw, two_pairs), 0);
    EXPECT_EQ(m.rc, 0);
    EXPECT_TRUE(contains(m.output, "create_ki_master_data_set(): The key indirection directory "
                                   "already holds 256 data sets"))
        << m.output;
    EXPECT_EQ(snapshot(w.master_dir.path()), master_before);

    // With room for the master, the derived set is the one refused.
    ki_world w2;
    // The second world gets 256 SR names but no BP files, so the master can still be made.
    for (u32 i = 0; i < 256; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "FILLER%04u", static_cast<unsigned>(i));
        write_file(w2.base_dir.file(ds_file("SR", name)), "x");
    }
    const auto base_before = snapshot(w2.base_dir.path());
    // The data and recovery passwords are the same, so a homogenious derived set is attempted and
    // refused.
    creation d = create_sets(w2, creation_input(master_pw, two_pairs, data_pw, data_pw));
    EXPECT_EQ(d.rc, 0);
    EXPECT_TRUE(contains(d.output, "create_ki_derived_data_set(): The key indirection directory "
                                   "already holds 256 data sets"))
        << d.output;
    EXPECT_EQ(snapshot(w2.base_dir.path()), base_before);

    // A directory that holds more than it may fails its listing.
    write_file(w2.base_dir.file(ds_file("SR", "FILLER0256")), "x");
    // The master made in the run above is found again, so only the two passwords are typed.
    creation e = create_sets(w2, twice(master_pw) + twice(data_pw));
    EXPECT_EQ(e.rc, 0);
    EXPECT_TRUE(contains(e.output, "get_ki_ds_list(): Too many data sets in current directory"))
        << e.output;
}

// ---- the self-destruct file ----------------------------------------------------------------

TEST(ki_sd_file, is_written_for_a_homogenious_set_with_the_data_password_as_both) {
    ki_world w;
    creation c = make_sets(w);
    // The data password works as both arguments because the set is homogenious.
    ASSERT_EQ(write_sd(w, data_pw, data_pw), 1);
    // The self-destruct data read from SR must equal the base block of SD.txt.
    const std::vector<u8> sd_data = sr_payload(
        w.get(), path_in(w.base_dir, ds_file("SR", c.derived_name)), data_pw, gen_ki_primary);
    EXPECT_EQ(open_base_block(w.get(), path_in(w.base_dir, "SD.txt"), data_pw, gen_ki_primary),
              sd_data);
}

TEST(ki_sd_file, a_wrong_recovery_password_writes_nothing) {
    ki_world w;
    make_sets(w, recovery_pw);
    std::string out;
    // The data password is given as the recovery password for a set that has its own recovery
    // password.
    EXPECT_EQ(write_sd(w, data_pw, data_pw, &out), 0);
    EXPECT_TRUE(contains(out, "write_sd_data_file(): The specified self-destruct recovery password "
                              "is incorrect"))
        << out;
    EXPECT_FALSE(std::filesystem::exists(w.base_dir.file("SD.txt")));
    // The right recovery password then succeeds in the same world.
    EXPECT_EQ(write_sd(w, data_pw, recovery_pw), 1);
}

TEST(ki_sd_file, a_truncated_payload_is_refused_naming_the_recovery_file) {
    ki_world w;
    creation c = make_sets(w);
    const std::string sr = path_in(w.base_dir, ds_file("SR", c.derived_name));
    // The payload's last line holds 55 bytes: without it 969 remain.
    drop_last_lines(sr, 1);
    ASSERT_EQ(split_ds_file(read_file(sr)).blocks.back().size(), 969u);
    std::string out;
    EXPECT_EQ(write_sd(w, data_pw, data_pw, &out), 0);
    // The message names the SR file and says that its set is the one the password opens.
    EXPECT_TRUE(contains(out, "Data set file \"" + sr +
                                  "\" cannot be read (it ends before its data does), and its "
                                  "data set is the one the password opens"))
        << out;
    EXPECT_FALSE(std::filesystem::exists(w.base_dir.file("SD.txt")));
}

TEST(ki_sd_file, of_several_sets_the_data_password_opens_the_first_in_name_order_is_used) {
    // Two sets under one data password with different recovery passwords: the
    // first in name order decides which recovery password works.
    ki_world w1("one");
    // Two worlds, so the two sets get different derived names even though both use data_pw.
    creation a = make_sets(w1, "Recover#One1");
    ki_world w2("two");
    creation b = make_sets(w2, "Recover#Two2");
    ASSERT_NE(a.derived_name, b.derived_name);
    // The set from w2 is copied beside the one in w1, giving two sets under one data password with
    // different recovery passwords.
    for (const char* prefix : {"LP", "TD", "SR"}) {
        std::filesystem::copy_file(w2.base_dir.file(ds_file(prefix, b.derived_name)),
                                   w1.base_dir.file(ds_file(prefix, b.derived_name)));
    }
    // The names compare as strings; the earlier name marks the set that write_sd_data_file uses.
    const bool a_first = a.derived_name < b.derived_name;
    const std::string first_recovery = a_first ? "Recover#One1" : "Recover#Two2";
    const std::string second_recovery = a_first ? "Recover#Two2" : "Recover#One1";
    std::string out;
    // The later set's recovery password is refused, even though the data password also opens that
    // set.
    EXPECT_EQ(write_sd(w1, data_pw, second_recovery, &out), 0);
    EXPECT_TRUE(contains(out, "recovery password is incorrect")) << out;
    EXPECT_EQ(write_sd(w1, data_pw, first_recovery), 1);
}

TEST(ki_sd_file, replaces_an_old_file_only_when_the_new_one_is_complete) {
    ki_world w;
    make_sets(w, recovery_pw);
    const std::string sd = w.base_dir.file("SD.txt");
    // An old SD.txt, which must survive a failed write.
    write_file(sd, "an older self-destruct file");
    // data_pw is the wrong recovery password here, so this write fails.
    EXPECT_EQ(write_sd(w, data_pw, data_pw), 0);
    EXPECT_EQ(read_file(sd), "an older self-destruct file");
    EXPECT_EQ(write_sd(w, data_pw, recovery_pw), 1);
    EXPECT_FALSE(open_base_block(w.get(), sd, data_pw, gen_ki_primary).empty());
    // No temporary file is left behind.
    EXPECT_EQ(snapshot(w.base_dir.path()).size(), 4u);
}

TEST(ki_sd_file, a_link_named_sd_is_replaced_without_writing_through_it) {
    ki_world w;
    make_sets(w);
    temp_dir elsewhere;
    const std::string target = elsewhere.file("target.txt");
    write_file(target, "keep me");
    // A link named SD.txt that points outside the world.
    ASSERT_EQ(::symlink(target.c_str(), w.base_dir.file("SD.txt").c_str()), 0);
    EXPECT_EQ(write_sd(w, data_pw, data_pw), 1);
    EXPECT_EQ(read_file(target), "keep me");
    struct stat st {};
    // lstat looks at the link itself: after the write, SD.txt is a regular file and no longer the
    // link.
    ASSERT_EQ(::lstat(w.base_dir.file("SD.txt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(ki_sd_file, restore_asks_for_both_passwords) {
    ki_world w;
    make_sets(w, recovery_pw);
    u8 rc = 0;
    std::string out;
    {
        // typed_input supplies the given lines as typed input for as long as it is in scope, so
        // each block gets fresh input.
        typed_input typed(w.get(), twice(data_pw) + twice(recovery_pw));
        out = run_with_stdout(
            [&] { return restore_sd_data_file(w.get(), w.base_dir.path().c_str(), 1); }, &rc);
    }
    EXPECT_EQ(rc, 1) << out;
    // The 1 is the generator ID, the same one passed to restore_sd_data_file.
    EXPECT_FALSE(open_base_block(w.get(), w.base_dir.file("SD.txt"), data_pw, 1).empty());
    // Removed so that the next cases can show nothing new appears.
    std::filesystem::remove(w.base_dir.file("SD.txt"));
    {
        // The end of input ends an entry, and is named as such.
        typed_input typed(w.get(), twice(data_pw));
        out = run_with_stdout(
            [&] { return restore_sd_data_file(w.get(), w.base_dir.path().c_str(), 1); }, &rc);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(contains(out, "restore_sd_data_file(): No KI Self-Destruct Recovery password was "
                              "given (the input ended before a recovery password line)"))
        << out;
    EXPECT_FALSE(std::filesystem::exists(w.base_dir.file("SD.txt")));
    {
        // An empty entry is the user's way to give up.
        typed_input typed(w.get(), twice(data_pw) + "\n");
        out = run_with_stdout(
            [&] { return restore_sd_data_file(w.get(), w.base_dir.path().c_str(), 1); }, &rc);
    }
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(contains(out, "restore_sd_data_file(): User aborted entry of KI Self-Destruct "
                              "Recovery password"))
        << out;
    // The empty entry is not judged as a password that is too short.
    EXPECT_FALSE(contains(out, "too short")) << out;
    EXPECT_FALSE(std::filesystem::exists(w.base_dir.file("SD.txt")));
}

// ---- argument checks -----------------------------------------------------------------------

TEST(ki_data_set_routines, check_their_arguments_in_order) {
    ki_world w;
    const char* dir = w.base_dir.path().c_str();
    const char* mdir = w.master_dir.path().c_str();
    char name[16] = {};
    char derived[16] = {};
    u8 pw_bytes[511] = {};
    u32 pw_len = 0;
    // A 10-byte password, inside [8, 510], so the length checks below fire only for the lengths 7
    // and 511 given with it.
    const u8* pw = reinterpret_cast<const u8*>("Password#1");
    struct check {
        std::function<u8()> call;
        std::string message;
    };
    // Each check pairs a call with the last message it must print; most vary one argument from
    // otherwise usable ones.
    const std::vector<check> checks = {
        {[&] { return create_ki_data_files(w.get(), nullptr, name, dir, 1, derived, 1, 2, 3); },
         "create_ki_data_files(): Invalid null key indirection master directory name pointer"},
        {[&] { return create_ki_data_files(w.get(), "", name, dir, 1, derived, 1, 2, 3); },
         "create_ki_data_files(): Key indirection master directory name may not be a null string"},
        {[&] { return create_ki_data_files(w.get(), mdir, nullptr, dir, 1, derived, 1, 2, 3); },
         "create_ki_data_files(): Invalid null key indirection master data set name pointer"},
        {[&] { return create_ki_data_files(w.get(), mdir, name, nullptr, 1, derived, 1, 2, 3); },
         "create_ki_data_files(): Invalid null key indirection base directory name pointer"},
        {[&] { return create_ki_data_files(w.get(), mdir, name, "", 1, derived, 1, 2, 3); },
         "create_ki_data_files(): Key indirection base directory name may not be a null string"},
        {[&] { return create_ki_data_files(w.get(), mdir, name, dir, 0, nullptr, 1, 2, 3); },
         "create_ki_data_files(): Invalid null key indirection derived data set name pointer"},
        {[&] { return create_ki_data_files(w.get(), mdir, name, dir, 1, derived, 4, 2, 3); },
         "create_ki_data_files():\n  Primary Pseudo-Random Generator ID too high.\n  Max is 3 "
         "(input is 4)"},
        {[&] { return create_ki_data_files(w.get(), mdir, name, dir, 1, derived, 1, 7, 3); },
         "create_ki_data_files():\n  Secondary Pseudo-Random Generator ID too high.\n  Max is 3 "
         "(input is 7)"},
        {[&] { return create_ki_data_files(w.get(), mdir, name, dir, 1, derived, 1, 2, 9); },
         "create_ki_data_files():\n  Really-Random Generator ID too high.\n  Max is 3 (input is "
         "9)"},
        {[&] {
             return create_ki_data_files(w.get(), "/no/such/dir", name, dir, 1, derived, 1, 2, 3);
         },
         "create_ki_data_files(): Invalid key indirection master directory"},
        {[&] {
             return create_ki_data_files(w.get(), mdir, name, "/no/such/dir", 1, derived, 1, 2, 3);
         },
         "create_ki_data_files(): Invalid key indirection base directory"},
        {[&] { return create_ki_master_data_set(w.get(), mdir, pw_bytes, &pw_len, name, 4, 3); },
         "create_ki_master_data_set(): Generator ID too high.  Max is 3 (input is 4) [pseudo]"},
        {[&] { return create_ki_master_data_set(w.get(), mdir, pw_bytes, &pw_len, name, 1, 5); },
         "create_ki_master_data_set(): Generator ID too high.  Max is 3 (input is 5) [really]"},
        {[&] { return create_ki_master_data_set(w.get(), mdir, pw_bytes, nullptr, name, 1, 3); },
         "create_ki_master_data_set(): Invalid null pointer to master password length variable"},
        {[&] {
             // Length 7 is one under the minimum of 8.
             return create_ki_derived_data_set(w.get(), mdir, "X", pw, 7, dir, derived, 1, 2, 3);
         },
         "create_ki_derived_data_set():\n  Invalid master password length 7.\n  Valid password "
         "length range is [8, 510]"},
        {[&] {
             return create_ki_derived_data_set(w.get(), mdir, "", pw, 10, dir, derived, 1, 2, 3);
         },
         "create_ki_derived_data_set():\nKey indirection master data set name may not be a null "
         "string"},
        {[&] {
             return create_ki_derived_data_set(w.get(), mdir, "X", pw, 10, dir, nullptr, 1, 2, 3);
         },
         "create_ki_derived_data_set():\nInvalid null pointer to array to contain new base DS "
         "name"},
        {[&] {
             return create_ki_derived_data_set(w.get(), mdir, "X", pw, 10, dir, derived, 1, 2, 4);
         },
         "create_ki_derived_data_set():\n  Really-Random Generator ID too high.\n  Max is 3 (input "
         "is 4)"},
        {[&] { return write_sd_data_file(w.get(), dir, pw, 10, pw, 511, 1); },
         "write_sd_data_file():\n  Invalid self-destruct recovery password length 511.\n  Valid "
         "password length range is [8, 510]"},
        {[&] { return write_sd_data_file(w.get(), dir, nullptr, 10, pw, 10, 1); },
         "write_sd_data_file():\nInvalid null data encryption password pointer"},
        {[&] { return write_sd_data_file(w.get(), dir, pw, 10, pw, 10, 4); },
         "write_sd_data_file():\n  Pseudo-Random Generator ID too high.\n  Max is 3 (input is 4)"},
        {[&] { return write_sd_data_file(w.get(), "/no/such/dir", pw, 10, pw, 10, 1); },
         "write_sd_data_file(): Invalid key indirection base directory"},
        {[&] { return restore_sd_data_file(w.get(), "", 1); },
         "restore_sd_data_file():\nKey indirection base directory name may not be a null string"},
        {[&] { return restore_sd_data_file(w.get(), dir, 4); },
         "restore_sd_data_file():\n  Pseudo-Random Generator ID too high.\n  Max is 3 (input is "
         "4)"},
    };
    for (const check& c : checks) {
        // rc starts at 9, not 0, so the check below passes only if the call's result is stored.
        u8 rc = 9;
        const std::string out = run_with_stdout(c.call, &rc);
        EXPECT_EQ(rc, 0) << c.message;
        // The message must end the output, with a line end before and after it.
        const std::string tail = "\n" + c.message + "\n";
        EXPECT_TRUE(out.size() >= tail.size() &&
                    out.compare(out.size() - tail.size(), tail.size(), tail) == 0)
            << out;
    }
    u8 rc = 9;
    // With a null context the message has no parentheses after the routine name, and it is the
    // whole output.
    EXPECT_EQ(
        run_with_stdout(
            [] { return create_ki_data_files(nullptr, "a", nullptr, "b", 1, nullptr, 1, 2, 3); },
            &rc),
        "\ncreate_ki_data_files: Invalid null global context pointer\n");
}
