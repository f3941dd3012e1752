/*
 * Checks how the key-indirection catalogue reads a directory. BP_ files name master data sets and
 * LP_, TD_ and SR_ files name derived ones. The tests cover which file names count, the listing's
 * byte-wise order, the limit of 256 sets, the next free sequence number, password attributes,
 * reports of damaged sets, argument checks, element comparison and the node dump. The helpers in
 * the anonymous namespace wrap the library calls: `listing` owns a list and its pooled hash table,
 * `list_dir` and `attributes_of` capture stdout with the return code, and `write_ds_file` builds
 * real auth-block files. Every test makes its own temp_dir and context, so each catalogue starts
 * from an empty directory.
 */
#include "crypt/crypt_authfile.h"
#include "crypt/crypt_ki_catalog.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "support/crypt_fixture.h"
#include "support/digest_data.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tamro_test;

namespace {

// Three distinct passwords, so a file written under one of them does not open with another; the
// attribute flags in the tests below depend on that.
const std::string data_password = "Data Password 1";
const std::string recovery_password = "Recovery Password 2";
const std::string other_password = "Other Password 3";

// One listing: a list owned by the test around a table from the pool.
struct listing {
    // Any failure to get the table is recorded as a test failure rather than aborting, because the
    // constructor cannot return early from the test body; `names` is then left null and later
    // calls on the list report it.
    explicit listing(global_context* c) : ctx(c), list(std::make_unique<ki_ds_list>()) {
        *list = ki_ds_list{};
        EXPECT_EQ(get_small_hash_table(ctx, &list->names, 1, HASH_KEY_STRING), 1);
    }
    // Returns the single table to the pool; copying is deleted below so that each table is freed
    // exactly once.
    ~listing() { free_small_hash_table(ctx, list->names, list->names, 1); }
    listing(const listing&) = delete;
    listing& operator=(const listing&) = delete;

    // Gives the element names in the order the listing stored them, elements[0] through
    // elements[count - 1]; an empty listing gives an empty vector.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (u32 i = 0; i < list->count; ++i) {
            out.emplace_back(list->elements[i].name);
        }
        return out;
    }

    global_context* ctx;
    std::unique_ptr<ki_ds_list> list;
};

// The return code of a captured call and everything it printed to stdout, so a test can check that
// a call succeeds silently or fails with one exact message.
struct outcome {
    u8 rc = 0;
    std::string out;
};

// Lists `dir` for one data-set type into the caller's listing, which keeps the table and elements
// alive after the call for later checks.
outcome list_dir(global_context* ctx, const std::string& dir, u32 type, listing& l) {
    outcome o;
    o.out = run_with_stdout([&] { return get_ki_ds_list(ctx, dir.c_str(), type, l.list.get()); },
                            &o.rc);
    return o;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Counts non-overlapping occurrences: each search resumes after the end of the last match, so "aa"
// occurs once in "aaa".
std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++n;
    }
    return n;
}

// Rewrites the whole file as its old text followed by `text`.
void append_file(const std::string& path, const std::string& text) {
    write_file(path, read_file(path) + text);
}

// Only the name matters to the listing; the content "x\n" is never read by the name-only calls.
void touch(const temp_dir& dir, const std::string& name) {
    write_file(dir.file(name), "x\n");
}

// A key-indirection file: an auth block of 1024 bytes with header, for
// `password`; a recovery file ("SR_") also holds the 1024 bytes of its
// payload, as a data-set file of its kind does.
void write_ds_file(global_context* ctx, const temp_dir& dir, const std::string& name,
                   const std::string& password) {
    unique_file f;
    ASSERT_EQ(open_private_stream(dir.file(name).c_str(), open_how::truncate, f), 0);
    // The block's plain content is a fixed test pattern; the attribute tests only need the
    // password to open it, not any particular bytes.
    std::vector<u8> base = pattern(ki_auth_block_length);
    std::vector<u8> enc(ki_auth_block_length), pad(ki_auth_block_length),
        scratch(ki_auth_block_length);
    // The key buffer is sized in words by the library for a block of this length.
    std::vector<u32> key(auth_block_key_words(ki_auth_block_length));
    // The two password work buffers have the password's own length.
    std::vector<char> altered(password.size()), temp(password.size());
    // The block is written under the given name to the freshly truncated file, and a return of 1
    // is required before anything else is added.
    ASSERT_EQ(write_auth_block(ctx, name.c_str(), f.get(), ki_auth_block_length, base.data(), 1,
                               enc.data(), pad.data(), scratch.data(), key.data(), password.data(),
                               static_cast<u32>(password.size()), altered.data(), temp.data(),
                               transform_password_02, 1, "Key indirection test file", 0, 3),
              1);
    // Only recovery files get a MIME-text payload after the auth block. The damage rows below cut
    // or extend this payload to trigger "ends before its data does".
    if (name.starts_with("SR_")) {
        const std::vector<u8> payload = pattern(ki_auth_block_length);
        ASSERT_EQ(binary_to_text_file(ctx, f.get(), text_format_mime, payload.data(),
                                      ki_auth_block_length),
                  1);
    }
}

// The flags start at 9, which is neither 0 nor 1, so a routine that never writes a flag fails the
// comparison with the expected value.
struct attributes {
    u8 rc = 0;
    u8 complete = 9;
    u8 consistent = 9;
    u8 homogenious = 9;
    std::string out;
};

// Passes the password as raw bytes with its length and generator 1, and captures the return code
// and any message together with the three flags.
attributes attributes_of(global_context* ctx, const std::string& dir, u32 type,
                         const std::string& name, const std::string& password) {
    attributes a;
    a.out = run_with_stdout(
        [&] {
            return get_ki_ds_attributes(
                ctx, dir.c_str(), type, name.c_str(), reinterpret_cast<const u8*>(password.data()),
                static_cast<u32>(password.size()), 1, &a.complete, &a.consistent, &a.homogenious);
        },
        &a.rc);
    return a;
}

// Starts from 99999, so an output that the routine never writes shows up as a mismatch instead of
// matching by chance.
u32 next_seq(global_context* ctx, const std::string& dir, u32 type, const char* base) {
    u32 n = 99999;
    EXPECT_EQ(get_ki_ds_nxt_seq_no(ctx, dir.c_str(), type, base, &n), 1);
    return n;
}

// Appends "_" and four zero-padded digits, so numbered("BASENAME00", 7) gives "BASENAME00_0007".
// The buffer holds exactly six characters and a terminator, enough for any n up to 9999.
std::string numbered(const std::string& base, u32 n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "_%04u", n);
    return base + buf;
}

} // namespace

// Every file name below is created in one directory, and each type's listing must contain exactly
// the names the table expects for it, with their sequence numbers.
TEST(ki_catalog, file_names_are_taken_by_the_data_set_syntax) {
    struct name_case {
        const char* file;
        const char* master; // the master data set it gives, or null
        u32 seq;
        const char* derived; // the derived data set it gives, or null
    };
    // A master name comes from BP_ and a derived name from LP_, TD_ or SR_; a name with a suffix
    // keeps the suffix, so "BP_ABCDEFGHIJ_0002.txt" lists as "ABCDEFGHIJ_0002" with sequence 2.
    const name_case cases[] = {
        {"BP_ABCDEFGHIJ.txt", "ABCDEFGHIJ", 0, nullptr},
        {"BP_ABCDEFGHIJ_0002.txt", "ABCDEFGHIJ_0002", 2, nullptr},
        // Leading zeros are decimal, never octal.
        {"BP_ABCDEFGHIJ_0009.txt", "ABCDEFGHIJ_0009", 9, nullptr},
        {"BP_ABCDEFGHIJ_0010.txt", "ABCDEFGHIJ_0010", 10, nullptr},
        {"BP_ABCDEFGHIJ_9999.txt", "ABCDEFGHIJ_9999", 9999, nullptr},
        // Any ten printable characters, blank and punctuation included.
        {"BP_ spaced ~!.txt", " spaced ~!", 0, nullptr},
        {"BP_a_b.c-d_e..txt", "a_b.c-d_e.", 0, nullptr},
        {"BP_a_b.c-d_e.txt", nullptr, 0, nullptr},
        {"LP_KLMNOPQRST.txt", nullptr, 0, "KLMNOPQRST"},
        {"TD_KLMNOPQRST.txt", nullptr, 0, "KLMNOPQRST"},
        {"SR_KLMNOPQRST.txt", nullptr, 0, "KLMNOPQRST"},
        {"SR_klmnopqrst_0001.txt", nullptr, 1, "klmnopqrst_0001"},
        // Wrong prefix or letter case.
        {"bp_ABCDEFGHIJ.txt", nullptr, 0, nullptr},
        {"Bp_ABCDEFGHIK.txt", nullptr, 0, nullptr},
        {"XP_ABCDEFGHIJ.txt", nullptr, 0, nullptr},
        {"lp_KLMNOPQRSU.txt", nullptr, 0, nullptr},
        {"BP-ABCDEFGHIL.txt", nullptr, 0, nullptr},
        // Wrong length of the base name.
        {"BP_ABCDEFGHI.txt", nullptr, 0, nullptr},
        {"BP_ABCDEFGHIJK.txt", nullptr, 0, nullptr},
        // Unprintable bytes.
        {"BP_ABC\x01"
         "EFGHIM.txt",
         nullptr, 0, nullptr},
        {"BP_ABC\x7f"
         "EFGHIN.txt",
         nullptr, 0, nullptr},
        {"BP_ABCDEFGHI\xe9.txt", nullptr, 0, nullptr},
        {"BP_\t23456789A.txt", nullptr, 0, nullptr},
        // Bad sequence digits or separator.
        {"BP_ABCDEFGHIJ_12.txt", nullptr, 0, nullptr},
        {"BP_ABCDEFGHIJ_00a1.txt", nullptr, 0, nullptr},
        {"BP_ABCDEFGHIJ_+001.txt", nullptr, 0, nullptr},
        {"BP_ABCDEFGHIJ_ 001.txt", nullptr, 0, nullptr},
        {"BP_ABCDEFGHIJ-0001.txt", nullptr, 0, nullptr},
        {"BP_ABCDEFGHIJ_00001.txt", nullptr, 0, nullptr},
        // Wrong extension.
        {"BP_ABCDEFGHIJ.TXT", nullptr, 0, nullptr},
        {"BP_ABCDEFGHIO.txt.bak", nullptr, 0, nullptr},
        {"BP_ABCDEFGHIJ_0003.txtx", nullptr, 0, nullptr},
        {"BP_ABCDEFGHIP_txt", nullptr, 0, nullptr},
    };
    temp_dir dir;
    auto ctx = crypt_ctx();
    // All files are created before either listing, so each type's listing must ignore the other
    // type's files as well as every invalid name.
    for (const auto& c : cases) {
        touch(dir, c.file);
        // The one question asked of a name alone (is an output about to be
        // written over a data-set file?) has the listing's answer.
        EXPECT_EQ(is_ki_ds_file_name(c.file), c.master != nullptr || c.derived != nullptr)
            << c.file;
    }
    // Names without a prefix and the empty name are never data-set names.
    EXPECT_FALSE(is_ki_ds_file_name("SD.txt"));
    EXPECT_FALSE(is_ki_ds_file_name(""));
    for (u32 type : {ki_ds_type_master, ki_ds_type_derived}) {
        SCOPED_TRACE(type);
        // Built from the table for this type alone; a name given by several files, such as
        // KLMNOPQRST from LP_, TD_ and SR_, appears once.
        std::map<std::string, u32> expected;
        for (const auto& c : cases) {
            const char* name = type == ki_ds_type_master ? c.master : c.derived;
            if (name != nullptr) {
                expected[name] = c.seq;
            }
        }
        listing l(ctx.get());
        outcome o = list_dir(ctx.get(), dir.path(), type, l);
        // A successful listing prints nothing; any message would mean a name was treated as
        // damaged.
        ASSERT_EQ(o.rc, 1) << o.out;
        EXPECT_EQ(o.out, "");
        std::vector<std::string> want;
        for (const auto& kv : expected) {
            want.push_back(kv.first);
        }
        ASSERT_EQ(l.names(), want);
        // Index into the listing, advanced in step with the map's byte-wise order.
        u32 i = 0;
        // std::map iterates in byte-wise order, the order the list must have.
        for (const auto& [name, seq] : expected) {
            const ki_ds_element& e = l.list->elements[i];
            EXPECT_EQ(std::string(e.name), name);
            EXPECT_EQ(e.seq_no, seq) << name;
            EXPECT_EQ(e.type, type) << name;
            // The table entry for each name records the element's index in `type`, its sequence
            // number in `other`, and the element array as `payload`.
            hash_node* node = nullptr;
            ASSERT_EQ(find_in_hash(ctx.get(), l.list->names, name.c_str(), &node), 1);
            ASSERT_NE(node, nullptr) << name;
            EXPECT_EQ(node->type, i);
            EXPECT_EQ(node->other, static_cast<s32>(seq));
            EXPECT_EQ(node->payload, static_cast<void*>(l.list->elements));
            ++i;
        }
    }
}

TEST(ki_catalog, listing_order_equals_c_locale_sort) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    // A fixed seed keeps the 120 random names the same on every run.
    std::mt19937 gen(1234);
    std::uniform_int_distribution<int> printable(0x20, 0x7E);
    std::set<std::string> made;
    while (made.size() < 120) {
        std::string name;
        for (u32 i = 0; i < ki_ds_base_name_length; ++i) {
            char c = static_cast<char>(printable(gen));
            // '/' cannot appear in a file name, so it is replaced; every other printable byte,
            // blank included, stays.
            name += c == '/' ? 'x' : c;
        }
        // Whenever the set's size is a multiple of three a sequence suffix is added; a duplicate
        // insert leaves the size unchanged and the loop draws again.
        if (made.size() % 3 == 0) {
            name = numbered(name, static_cast<u32>(gen() % 10000));
        }
        made.insert(name);
        touch(dir, "BP_" + name + ".txt");
    }
    listing l(ctx.get());
    ASSERT_EQ(list_dir(ctx.get(), dir.path(), ki_ds_type_master, l).rc, 1);

    std::string sorted;
    // The shell strips the BP_ prefix and the .txt extension and sorts with LC_ALL=C, which is
    // byte-wise order; the listing must come out in the same order.
    ASSERT_EQ(run_shell("cd '" + dir.path() +
                            "' && find . -maxdepth 1 -name 'BP_*' -printf '%f\\n' | "
                            "sed -e 's/^BP_//' -e 's/\\.txt$//' | LC_ALL=C sort",
                        &sorted),
              0);
    std::string listed;
    for (const auto& n : l.names()) {
        listed += n + "\n";
    }
    EXPECT_EQ(listed, sorted);
    // The count must equal the number of distinct names made, so no file was dropped or listed
    // twice.
    EXPECT_EQ(l.list->count, made.size());
}

TEST(ki_catalog, a_directory_with_256_data_sets_lists_and_a_257th_fails_every_listing) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    // Each set through all three of its files: only distinct names count.
    for (u32 i = 0; i < ki_ds_max_count; ++i) {
        // i == 0 keeps only the ten-character base "BASENAME00"; every other i gives the full
        // fifteen characters, such as "BASENAME00_0001" through "BASENAME00_0255".
        const std::string name = numbered("BASENAME00", i).substr(0, i == 0 ? 10 : 15);
        // Three files per set make 768 files, yet only 256 distinct derived names, exactly the
        // maximum.
        for (const char* p : {"LP_", "TD_", "SR_"}) {
            touch(dir, p + name + ".txt");
        }
    }
    {
        listing l(ctx.get());
        outcome o = list_dir(ctx.get(), dir.path(), ki_ds_type_derived, l);
        ASSERT_EQ(o.rc, 1) << o.out;
        // The first element is the bare base and the last is _0255, because the bare name sorts
        // before any suffixed one.
        EXPECT_EQ(l.list->count, 256u);
        EXPECT_EQ(std::string(l.list->elements[0].name), "BASENAME00");
        EXPECT_EQ(std::string(l.list->elements[255].name), "BASENAME00_0255");
    }
    u32 count = 0;
    // The count routine agrees with the listing when the directory is exactly full.
    ASSERT_EQ(get_ki_ds_count(ctx.get(), dir.path().c_str(), ki_ds_type_derived, &count), 1);
    EXPECT_EQ(count, ki_ds_max_count);
    // The free name exists, but a creator must refuse it: a count of 256 is full.
    char name[ki_ds_name_size];
    // The next name follows the numbering even when the directory is full, since refusing a full
    // catalogue is left to the creator.
    ASSERT_EQ(get_ki_ds_name(ctx.get(), dir.path().c_str(), ki_ds_type_derived, "BASENAME00", name),
              1);
    EXPECT_EQ(std::string(name), "BASENAME00_0256");

    // One more LP_ file adds a 257th distinct derived name, so every derived listing of this
    // directory now fails.
    touch(dir, "LP_OTHERNAME0.txt");
    listing l(ctx.get());
    outcome o = list_dir(ctx.get(), dir.path(), ki_ds_type_derived, l);
    EXPECT_EQ(o.rc, 0);
    EXPECT_EQ(o.out, "\nget_ki_ds_list(): Too many data sets in current directory\n");
    o.out = run_with_stdout(
        [&] { return get_ki_ds_count(ctx.get(), dir.path().c_str(), ki_ds_type_derived, &count); },
        &o.rc);
    // The count fails too; its message names the count routine, and the listing's own message may
    // come before it.
    EXPECT_EQ(o.rc, 0);
    EXPECT_NE(o.out.find("get_ki_ds_count(): Failed reading key indirection data set info"),
              std::string::npos);
    // The master sets of the same directory are another catalogue.
    listing m(ctx.get());
    // No BP_ file exists, so the master listing succeeds with no elements despite the derived
    // overflow.
    EXPECT_EQ(list_dir(ctx.get(), dir.path(), ki_ds_type_master, m).rc, 1);
    EXPECT_EQ(m.list->count, 0u);
}

// Sequence 0 stands for the bare base name, so it is taken first; after that the answer is the
// lowest number from 1 up that no existing name uses.
TEST(ki_catalog, next_sequence_number_is_the_bare_name_then_the_first_gap_after_it) {
    struct seq_case {
        std::vector<std::string> present; // data-set names in the directory
        u32 next;
        const char* new_name;
    };
    // Each case lists the master names present and the expected next number and new name for base
    // ABCDEFGHIJ; names with other bases or another letter case are ignored.
    const seq_case cases[] = {
        {{}, 0, "ABCDEFGHIJ"},
        {{"ABCDEFGHIJ_0001"}, 0, "ABCDEFGHIJ"},
        {{"ABCDEFGHIJ"}, 1, "ABCDEFGHIJ_0001"},
        {{"ABCDEFGHIJ", "ABCDEFGHIJ_0001"}, 2, "ABCDEFGHIJ_0002"},
        {{"ABCDEFGHIJ", "ABCDEFGHIJ_0001", "ABCDEFGHIJ_0003"}, 2, "ABCDEFGHIJ_0002"},
        {{"ABCDEFGHIJ", "ABCDEFGHIJ_0002"}, 1, "ABCDEFGHIJ_0001"},
        // Neighbouring base names do not count.
        {{"ABCDEFGHII", "ABCDEFGHII_0001", "ABCDEFGHIK"}, 0, "ABCDEFGHIJ"},
        {{"ABCDEFGHII", "ABCDEFGHIJ", "ABCDEFGHIK", "ABCDEFGHIK_0001"}, 1, "ABCDEFGHIJ_0001"},
        {{"abcdefghij", "abcdefghij_0001"}, 0, "ABCDEFGHIJ"},
    };
    // A fresh directory and context per case, so no file from an earlier case is counted.
    for (const auto& c : cases) {
        temp_dir dir;
        auto ctx = crypt_ctx();
        for (const auto& n : c.present) {
            touch(dir, "BP_" + n + ".txt");
        }
        SCOPED_TRACE(c.new_name);
        // The number and the name must agree: 0 gives the bare base, and n gives the base with "_"
        // and n in four digits.
        EXPECT_EQ(next_seq(ctx.get(), dir.path(), ki_ds_type_master, "ABCDEFGHIJ"), c.next);
        char name[ki_ds_name_size];
        ASSERT_EQ(
            get_ki_ds_name(ctx.get(), dir.path().c_str(), ki_ds_type_master, "ABCDEFGHIJ", name),
            1);
        EXPECT_EQ(std::string(name), c.new_name);
        // The derived catalogue of the same directory is empty.
        EXPECT_EQ(next_seq(ctx.get(), dir.path(), ki_ds_type_derived, "ABCDEFGHIJ"), 0u);
    }
    // Each call returns its table to the pool.
    auto ctx = crypt_ctx();
    // The first call happens before the free count is read, so the comparison covers only whether
    // a later call returns its table to the pool.
    temp_dir dir;
    next_seq(ctx.get(), dir.path(), ki_ds_type_master, "ABCDEFGHIJ");
    const u32 free_tables = get_small_hash_table_free_count(ctx.get());
    next_seq(ctx.get(), dir.path(), ki_ds_type_master, "ABCDEFGHIJ");
    EXPECT_EQ(get_small_hash_table_free_count(ctx.get()), free_tables);
}

// Each base fails the same check: too short, too long, already carrying a sequence suffix, or
// containing an unprintable byte.
TEST(ki_catalog, a_new_name_needs_a_base_name_of_ten_printable_characters) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    for (const char* base : {"ABCDEFGHI", "ABCDEFGHIJK", "ABCDEFGHIJ_0001", "ABCDE\x01GHIJ"}) {
        // Zeroed so that a refused call leaves a defined buffer behind.
        char name[ki_ds_name_size] = {};
        u8 rc = 9;
        std::string out = run_with_stdout(
            [&] {
                return get_ki_ds_name(ctx.get(), dir.path().c_str(), ki_ds_type_master, base, name);
            },
            &rc);
        EXPECT_EQ(rc, 0) << base;
        EXPECT_NE(out.find("get_ki_ds_name(): Key indirection data set base name must be exactly "
                           "10 printable characters"),
                  std::string::npos)
            << out;
    }
}

TEST(ki_catalog, attributes_follow_the_files_and_the_passwords_that_open_them) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    // Master set MASTER0001 under the data password.
    write_ds_file(ctx.get(), dir, "BP_MASTER0001.txt", data_password);
    // Derived set HOMOGENOUS: all three under the data password.
    for (const char* p : {"LP_", "TD_", "SR_"}) {
        // Every file of this set is under the data password, so that password opens all three and
        // every flag should be 1.
        write_ds_file(ctx.get(), dir, std::string(p) + "HOMOGENOUS.txt", data_password);
    }
    // Derived set RECOVERY01: its recovery file under another password.
    write_ds_file(ctx.get(), dir, "LP_RECOVERY01.txt", data_password);
    // LP and TD open with the data password while SR does not, which separates the consistent flag
    // from the homogeneous one.
    write_ds_file(ctx.get(), dir, "TD_RECOVERY01.txt", data_password);
    write_ds_file(ctx.get(), dir, "SR_RECOVERY01.txt", recovery_password);
    // Derived set MIXED00001: TD under another password.
    write_ds_file(ctx.get(), dir, "LP_MIXED00001.txt", data_password);
    // Only TD differs, so the data password opens LP and SR but not TD.
    write_ds_file(ctx.get(), dir, "TD_MIXED00001.txt", other_password);
    write_ds_file(ctx.get(), dir, "SR_MIXED00001.txt", data_password);
    // Derived set PARTIAL001: no recovery file.
    write_ds_file(ctx.get(), dir, "LP_PARTIAL001.txt", data_password);
    // With no SR file the set is not complete, and the other flags are then 0 as well.
    write_ds_file(ctx.get(), dir, "TD_PARTIAL001.txt", data_password);
    // Derived set DAMAGED001: a local properties file that holds no auth block.
    write_ds_file(ctx.get(), dir, "TD_DAMAGED001.txt", data_password);
    write_ds_file(ctx.get(), dir, "SR_DAMAGED001.txt", data_password);
    // This file has text but no auth block, so the listing below finds it unreadable, while the
    // attribute call alone still counts the set as complete.
    write_file(dir.file("LP_DAMAGED001.txt"), "#\n# not a key file\n#\n\nAAAA\n\n");

    struct attr_case {
        u32 type;
        const char* name;
        const std::string* password;
        u8 complete, consistent, homogenious;
    };
    // In this table, consistent is 1 only where the password opens both LP and TD, and homogeneous
    // only where it opens all three. A missing set, or a name looked up as the wrong type, gives
    // all zeros with a return of 1.
    const attr_case cases[] = {
        {ki_ds_type_master, "MASTER0001", &data_password, 1, 1, 1},
        {ki_ds_type_master, "MASTER0001", &other_password, 1, 0, 0},
        {ki_ds_type_master, "MASTER0002", &data_password, 0, 0, 0},
        {ki_ds_type_derived, "HOMOGENOUS", &data_password, 1, 1, 1},
        {ki_ds_type_derived, "HOMOGENOUS", &recovery_password, 1, 0, 0},
        {ki_ds_type_derived, "RECOVERY01", &data_password, 1, 1, 0},
        {ki_ds_type_derived, "RECOVERY01", &recovery_password, 1, 0, 0},
        {ki_ds_type_derived, "MIXED00001", &data_password, 1, 0, 0},
        {ki_ds_type_derived, "PARTIAL001", &data_password, 0, 0, 0},
        // Taken alone the attributes look at the auth blocks only.
        {ki_ds_type_derived, "DAMAGED001", &data_password, 1, 0, 0},
        // A master file is no derived set and the other way round.
        {ki_ds_type_derived, "MASTER0001", &data_password, 0, 0, 0},
        {ki_ds_type_master, "HOMOGENOUS", &data_password, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + *c.password);
        attributes a = attributes_of(ctx.get(), dir.path(), c.type, c.name, *c.password);
        EXPECT_EQ(a.rc, 1) << a.out;
        EXPECT_EQ(a.complete, c.complete);
        EXPECT_EQ(a.consistent, c.consistent);
        EXPECT_EQ(a.homogenious, c.homogenious);
        // The password-free completeness check must agree with the complete flag for every case,
        // the wrong-type ones included.
        u8 complete = 9;
        ASSERT_EQ(check_ki_ds_complete(ctx.get(), dir.path().c_str(), c.type, c.name, &complete),
                  1);
        EXPECT_EQ(complete, c.complete);
    }

    // Lists every derived set with its attributes under the data password and generator 2, with
    // the flags folded into each element's type.
    listing l(ctx.get());
    u8 rc = 0;
    std::string out = run_with_stdout(
        [&] {
            return get_ki_ds_list_w_attributes(ctx.get(), dir.path().c_str(), ki_ds_type_derived,
                                               l.list.get(),
                                               reinterpret_cast<const u8*>(data_password.data()),
                                               static_cast<u32>(data_password.size()), 2);
        },
        &rc);
    ASSERT_EQ(rc, 1) << out;
    // The damaged set is still listed by name; only its attributes are withheld.
    ASSERT_EQ(l.names(), (std::vector<std::string>{"DAMAGED001", "HOMOGENOUS", "MIXED00001",
                                                   "PARTIAL001", "RECOVERY01"}));
    // The listing also looks at the whole of each file: the damaged set is
    // skipped, without attributes, and told by its file.
    EXPECT_EQ(out, "\nget_ki_ds_list_w_attributes(): Data set file \"" +
                       dir.file("LP_DAMAGED001.txt") +
                       "\" cannot be read (it ends before its data does); its data set is "
                       "skipped\n");
    // The expected types follow the name order. DAMAGED001 has no flags because it is skipped,
    // HOMOGENOUS has all three, MIXED00001 and PARTIAL001 lack consistency, and RECOVERY01 lacks
    // homogeneity.
    const u32 d = ki_ds_type_derived;
    const u32 all = ki_ds_attr_complete | ki_ds_attr_consistent | ki_ds_attr_homogenious;
    const std::vector<u32> expected = {d, d | all, d | ki_ds_attr_complete, d,
                                       d | ki_ds_attr_complete | ki_ds_attr_consistent};
    for (u32 i = 0; i < l.list->count; ++i) {
        EXPECT_EQ(l.list->elements[i].type, expected[i]) << l.list->elements[i].name;
    }
}

// A damaged data set, whatever the password, is skipped with one message
// naming its file and why; the other sets keep their attributes. Only where
// the damage leaves the auth blocks showing that the password opens the set
// does the listing fail instead: its owner must not go on as if there were
// none. A set with a file missing is no damage: it is not complete yet.
TEST(ki_catalog, a_damaged_set_is_skipped_with_one_message_naming_its_file) {
    // Two derived sets that differ only in their LP and TD passwords; each row damages one file of
    // `other` and then lists the directory under both passwords.
    const std::string own = "OWNEDSET01";
    const std::string other = "OTHERSET01";
    // One way to damage a file, with the text the message must give and whether the damaged set's
    // own password still opens its auth blocks.
    struct damage {
        const char* what;
        const char* prefix; // of the other set's file
        std::function<void(const std::string&)> apply;
        const char* reason; // "" when it depends on where the cut falls
        bool opens;         // the other set's password still opens its auth blocks
    };
    // The first six rows damage the file's content or put a directory in its place, and the last
    // three replace the file with something that is not a regular file.
    const std::vector<damage> rows = {
        {"emptied", "SR", [](const std::string& f) { write_file(f, ""); }, "it holds no data",
         true},
        {"cut to 1000 bytes", "LP",
         [](const std::string& f) { std::filesystem::resize_file(f, 1000); }, "", false},
        {"its payload's last line dropped", "SR",
         [](const std::string& f) {
             // Finds the last newline at or before the third-last byte, cuts everything after it
             // to drop the payload's final line, then adds a newline so the text still ends in
             // one.
             std::string t = read_file(f);
             t.erase(t.rfind('\n', t.size() - 3) + 1);
             write_file(f, t + "\n");
         },
         "it ends before its data does", true},
        {"a value record dropped", "LP",
         [](const std::string& f) {
             // Cuts everything after the last blank line that lies before the end, which drops the
             // second of the two records appended below.
             std::string t = read_file(f);
             t.erase(t.rfind("\n\n", t.size() - 3) + 2);
             write_file(f, t);
         },
         "it ends before its data does", true},
        {"a line appended", "TD", [](const std::string& f) { append_file(f, "extra\n"); },
         "it holds more than a data set file holds", true},
        {"a directory in its place", "TD",
         [](const std::string& f) {
             // The name stays, so the set still lists, but a directory now sits in place of its
             // file.
             std::filesystem::remove(f);
             std::filesystem::create_directory(f);
         },
         "a directory is in its place", false},
        {"a FIFO in its place", "LP",
         [](const std::string& f) {
             // A FIFO stands in for the file; the reason expected below is that it is no regular
             // file.
             std::filesystem::remove(f);
             ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
         },
         "it is no regular file", false},
        {"a link to a copy in its place", "SR",
         [](const std::string& f) {
             // Even a link to an intact copy counts as no regular file, so the listing must not
             // follow links.
             std::filesystem::rename(f, f + ".copy");
             std::filesystem::create_symlink(f + ".copy", f);
         },
         "it is no regular file", false},
        {"a dangling link in its place", "SR",
         [](const std::string& f) {
             // The target never exists, so only the link itself is left in place of the file.
             std::filesystem::remove(f);
             std::filesystem::create_symlink(f + ".nowhere", f);
         },
         "it is no regular file", false},
    };
    // Each row gets a fresh directory and context, so a message told in an earlier row cannot
    // silence this one.
    for (const damage& d : rows) {
        SCOPED_TRACE(d.what);
        temp_dir dir;
        auto ctx = crypt_ctx();
        // Each set's LP and TD files are written under that set's own password, and both SR files
        // under the recovery password.
        for (const char* p : {"LP_", "TD_"}) {
            write_ds_file(ctx.get(), dir, p + own + ".txt", data_password);
            write_ds_file(ctx.get(), dir, p + other + ".txt", other_password);
        }
        write_ds_file(ctx.get(), dir, "SR_" + own + ".txt", recovery_password);
        write_ds_file(ctx.get(), dir, "SR_" + other + ".txt", recovery_password);
        // Two records in each local properties file, as a name and its value.
        for (const std::string& name : {own, other}) {
            // Two 4095-byte records are appended to each local properties file after its auth
            // block; the record-dropping and cut-length rows rely on this content.
            unique_file f;
            ASSERT_EQ(
                open_private_stream(dir.file("LP_" + name + ".txt").c_str(), open_how::append, f),
                0);
            const std::vector<u8> record = pattern(4095);
            for (int i = 0; i < 2; ++i) {
                ASSERT_EQ(
                    binary_to_text_file(ctx.get(), f.get(), text_format_mime, record.data(), 4095),
                    1);
            }
        }
        // The one file damaged in this row, chosen by its prefix, always belongs to `other`.
        const std::string damaged = dir.file(std::string(d.prefix) + "_" + other + ".txt");
        d.apply(damaged);
        // Every report must start this way, naming the full path of the damaged file.
        const std::string named = "Data set file \"" + damaged + "\" cannot be read (";

        // `tell` decides whether the listing may print its report; the test calls it with true and
        // false to check both.
        auto list_with = [&](const std::string& password, bool tell, listing& l) {
            outcome o;
            o.out = run_with_stdout(
                [&] {
                    return get_ki_ds_list_w_attributes(ctx.get(), dir.path().c_str(),
                                                       ki_ds_type_derived, l.list.get(),
                                                       reinterpret_cast<const u8*>(password.data()),
                                                       static_cast<u32>(password.size()), 2, tell);
                },
                &o.rc);
            return o;
        };
        // Another password: the damaged set is skipped, told once.
        listing l(ctx.get());
        // Under the data password the damaged set opens neither way, so it is skipped, while `own`
        // is complete and consistent but not homogeneous, because its SR is under the recovery
        // password.
        outcome o = list_with(data_password, true, l);
        ASSERT_EQ(o.rc, 1) << o.out;
        ASSERT_EQ(l.names(), (std::vector<std::string>{other, own}));
        EXPECT_EQ(l.list->elements[0].type, ki_ds_type_derived);
        EXPECT_EQ(l.list->elements[1].type,
                  ki_ds_type_derived | ki_ds_attr_complete | ki_ds_attr_consistent);
        // Exactly one report per listing, even when the damage would also show in the set's other
        // files.
        EXPECT_EQ(count_of(o.out, "cannot be read"), 1u) << o.out;
        // Rows whose reason depends on where the cut falls have an empty reason, so only the start
        // of their message is checked.
        EXPECT_TRUE(contains(o.out, "get_ki_ds_list_w_attributes(): " + named + d.reason)) << o.out;
        EXPECT_TRUE(contains(o.out, "; its data set is skipped\n")) << o.out;
        // A second listing in one run says nothing more.
        listing quiet(ctx.get());
        // With `tell` false the same damaged set is skipped again, and nothing is printed.
        o = list_with(data_password, false, quiet);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(quiet.list->elements[0].type, ki_ds_type_derived);

        // The set's own password.
        listing mine(ctx.get());
        // Under the set's own password the report names the same file either way; what follows
        // depends on whether the auth blocks still open.
        o = list_with(other_password, true, mine);
        EXPECT_EQ(count_of(o.out, "cannot be read"), 1u) << o.out;
        EXPECT_TRUE(contains(o.out, named)) << o.out;
        if (d.opens) {
            // The auth blocks prove this is the set the password opens, so the listing fails
            // rather than hiding that set from its owner.
            EXPECT_EQ(o.rc, 0);
            EXPECT_TRUE(contains(o.out, "), and its data set is the one the password opens\n"))
                << o.out;
        } else {
            // The file holds no readable auth block, so nothing shows that the password opens this
            // set, and it is skipped like any other damaged set.
            EXPECT_EQ(o.rc, 1);
            EXPECT_TRUE(contains(o.out, "; its data set is skipped\n")) << o.out;
            EXPECT_EQ(mine.list->elements[0].type, ki_ds_type_derived);
        }
    }
    // A file missing: the set is not complete, and nothing is said.
    temp_dir dir;
    // Only LP and SR exist; the TD file is present only under a temporary name with an extra
    // suffix, which is not a data-set file name.
    auto ctx = crypt_ctx();
    write_ds_file(ctx.get(), dir, "LP_" + other + ".txt", other_password);
    write_ds_file(ctx.get(), dir, "SR_" + other + ".txt", recovery_password);
    write_file(dir.file("TD_" + other + ".txt.tmpAbC123"), "");
    listing l(ctx.get());
    u8 rc = 0;
    std::string out = run_with_stdout(
        [&] {
            return get_ki_ds_list_w_attributes(ctx.get(), dir.path().c_str(), ki_ds_type_derived,
                                               l.list.get(),
                                               reinterpret_cast<const u8*>(other_password.data()),
                                               static_cast<u32>(other_password.size()), 2);
        },
        &rc);
    // A set with a missing file is incomplete, not damaged, so the listing succeeds silently and
    // lists the set with no flags.
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "");
    ASSERT_EQ(l.list->count, 1u);
    EXPECT_EQ(l.list->elements[0].type, ki_ds_type_derived);
}

// The attribute call and the listing with attributes must give the same messages for an
// out-of-range password length or generator ID.
TEST(ki_catalog, candidate_passwords_and_generators_are_checked) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    struct pw_case {
        u32 length;
        u32 generator;
        const char* message;
    };
    const pw_case cases[] = {
        {7, 0, "Invalid candidate password length 7.\n  Valid password length range is [8, 510]"},
        {511, 0,
         "Invalid candidate password length 511.\n  Valid password length range is [8, 510]"},
        {8, 4, "Pseudo-random generator ID too high.\n  Max is 3 (input is 4)"},
    };
    // 600 bytes, so every length tried stays inside the buffer.
    const std::string pw(600, 'p');
    const u8* p = reinterpret_cast<const u8*>(pw.data());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        u8 f1 = 0, f2 = 0, f3 = 0;
        u8 rc = 9;
        std::string out = run_with_stdout(
            [&] {
                return get_ki_ds_attributes(ctx.get(), dir.path().c_str(), ki_ds_type_master,
                                            "ABCDEFGHIJ", p, c.length, c.generator, &f1, &f2, &f3);
            },
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, std::string("\nget_ki_ds_attributes(): ") + c.message + "\n");
        listing l(ctx.get());
        out = run_with_stdout(
            [&] {
                return get_ki_ds_list_w_attributes(ctx.get(), dir.path().c_str(), ki_ds_type_master,
                                                   l.list.get(), p, c.length, c.generator);
            },
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, std::string("\nget_ki_ds_list_w_attributes(): ") + c.message + "\n");
    }
    // 8 and 510 bytes are accepted.
    for (u32 n : {8u, 510u}) {
        // At either end of the accepted range, with generator 3, the call succeeds. The set does
        // not exist, so all three flags come back 0.
        u8 f1 = 9, f2 = 9, f3 = 9;
        EXPECT_EQ(get_ki_ds_attributes(ctx.get(), dir.path().c_str(), ki_ds_type_master,
                                       "ABCDEFGHIJ", p, n, 3, &f1, &f2, &f3),
                  1);
        EXPECT_EQ(f1 + f2 + f3, 0);
    }
}

TEST(ki_catalog, list_checks_its_arguments_in_order) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    // A table keyed by u32 rather than by string, used to trigger the key-type error.
    hash_table* numbers = nullptr;
    ASSERT_EQ(get_small_hash_table(ctx.get(), &numbers, 1, HASH_KEY_U32), 1);
    listing good(ctx.get());
    // One character over the maximum, so 1268 characters, as the expected message shows.
    const std::string long_dir(ki_ds_directory_max_length + 1, 'd');
    struct list_case {
        const char* dir;
        u32 type;
        std::function<void(ki_ds_list*&, ki_ds_list&)> setup;
        const char* message;
    };
    // One copy shared by the cases; each setup overwrites it completely from the good list before
    // changing one field.
    ki_ds_list copy{};
    // The cases follow the order in which the arguments are checked: directory pointer, empty
    // directory name, type, list pointer, table pointer, key type, existing count, directory
    // length, and whether the directory exists.
    const list_case cases[] = {
        {nullptr, 1, nullptr, "Invalid null key indirection directory name pointer"},
        {"", 1, nullptr, "Key indirection directory name may not be a null string"},
        {"/tmp", 0, nullptr,
         "Data set type 0x00000000 is invalid.\n  Valid values are 0x00000001 and 0x00000002"},
        {"/tmp", 0x12, nullptr,
         "Data set type 0x00000012 is invalid.\n  Valid values are 0x00000001 and 0x00000002"},
        {"/tmp", 1, [](ki_ds_list*& l, ki_ds_list&) { l = nullptr; },
         "Key indirection data set list structure pointer may not be null"},
        {"/tmp", 2,
         [](ki_ds_list*& l, ki_ds_list& c) {
             c = *l;
             c.names = nullptr;
             l = &c;
         },
         "Key indirection data set hash table pointer may not be null"},
        {"/tmp", 2,
         [&](ki_ds_list*& l, ki_ds_list& c) {
             c = *l;
             c.names = numbers;
             l = &c;
         },
         "Hash key type 2 is invalid.\n  The only valid value is 1"},
        {"/tmp", 2,
         [](ki_ds_list*& l, ki_ds_list& c) {
             c = *l;
             c.count = 1;
             l = &c;
         },
         "existing data set count for ki data set list must be zero"},
        {long_dir.c_str(), 2, nullptr,
         "Key indirection directory name is too long (1268 characters).\n"
         "  Max is 1267, so that its data set file paths fit in 1290 characters"},
        {"/nonexistent_tamro_dir", 2, nullptr, "Invalid key indirection data set directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Every case starts from the valid list and breaks only the one argument it is about.
        ki_ds_list* l = good.list.get();
        if (c.setup) {
            c.setup(l, copy);
        }
        u8 rc = 9;
        std::string out =
            run_with_stdout([&] { return get_ki_ds_list(ctx.get(), c.dir, c.type, l); }, &rc);
        EXPECT_EQ(rc, 0);
        const std::string expected = std::string("get_ki_ds_list(): ") + c.message + "\n";
        ASSERT_GE(out.size(), expected.size());
        // Only the end of the output is compared, because the message may be preceded by other
        // printed text.
        EXPECT_EQ(out.substr(out.size() - expected.size()), expected);
    }
    // This table is not owned by a listing, so it is returned to the pool by hand.
    free_small_hash_table(ctx.get(), numbers, numbers, 1);

    // Every routine refuses an overlong directory before it looks at it.
    u8 flag = 0;
    // Output variables shared by the four calls; none of them is expected to be written.
    u32 n = 0;
    char name[ki_ds_name_size];
    const std::vector<std::pair<const char*, std::function<u8()>>> routines = {
        {"check_ki_ds_complete",
         [&] { return check_ki_ds_complete(ctx.get(), long_dir.c_str(), 1, "ABCDEFGHIJ", &flag); }},
        {"get_ki_ds_nxt_seq_no",
         [&] { return get_ki_ds_nxt_seq_no(ctx.get(), long_dir.c_str(), 1, "ABCDEFGHIJ", &n); }},
        {"get_ki_ds_name",
         [&] { return get_ki_ds_name(ctx.get(), long_dir.c_str(), 1, "ABCDEFGHIJ", name); }},
        {"get_ki_ds_count", [&] { return get_ki_ds_count(ctx.get(), long_dir.c_str(), 1, &n); }},
    };
    for (const auto& [routine, call] : routines) {
        u8 rc = 9;
        std::string out = run_with_stdout(call, &rc);
        EXPECT_EQ(rc, 0);
        // The overlong name must be refused first, so the message starts at offset 0 of the
        // output, directly after the opening newline.
        EXPECT_EQ(out.find(std::string("\n") + routine +
                           "(): Key indirection directory name is too long (1268 characters)."),
                  0u)
            << out;
    }
}

TEST(ki_catalog, elements_compare_by_name_bytewise) {
    auto ctx = crypt_ctx();
    // `a` and `d` share a name but differ in type and sequence, so comparing them shows that only
    // the name counts.
    ki_ds_element a{1, 0, "ABCDEFGHIJ"};
    ki_ds_element b{1, 1, "ABCDEFGHIJ_0001"};
    ki_ds_element c{1, 0, "abcdefghij"};
    ki_ds_element d{2, 7, "ABCDEFGHIJ"};
    int r = 9;
    // "ABCDEFGHIJ" is a prefix of "ABCDEFGHIJ_0001", so the shorter name sorts first and the
    // result is -1.
    ASSERT_EQ(compare_ki_ds_elements(ctx.get(), &a, &b, &r), 1);
    EXPECT_EQ(r, -1);
    // Byte-wise, 'a' is above 'A', so the lowercase name sorts after the uppercase one.
    ASSERT_EQ(compare_ki_ds_elements(ctx.get(), &c, &a, &r), 1);
    EXPECT_EQ(r, 1);
    ASSERT_EQ(compare_ki_ds_elements(ctx.get(), &a, &d, &r), 1);
    EXPECT_EQ(r, 0);
    // Each null pointer is refused with its own message and a return of 0.
    const std::pair<std::function<u8()>, const char*> nulls[] = {
        {[&] { return compare_ki_ds_elements(ctx.get(), nullptr, &b, &r); },
         "compare_ki_ds_elements(): Invalid null first element pointer"},
        {[&] { return compare_ki_ds_elements(ctx.get(), &a, nullptr, &r); },
         "compare_ki_ds_elements(): Invalid null second element pointer"},
        {[&] { return compare_ki_ds_elements(ctx.get(), &a, &b, nullptr); },
         "compare_ki_ds_elements(): Invalid null comparison result pointer"},
    };
    for (const auto& [call, message] : nulls) {
        u8 rc = 9;
        EXPECT_EQ(run_with_stdout(call, &rc), std::string("\n") + message + "\n");
        EXPECT_EQ(rc, 0);
    }
    u8 rc = 9;
    // The null-context message has no "()" after the routine's name, unlike the other messages.
    EXPECT_EQ(run_with_stdout([&] { return compare_ki_ds_elements(nullptr, &a, &b, &r); }, &rc),
              "\ncompare_ki_ds_elements: Invalid null global context pointer\n");
    EXPECT_EQ(rc, 0);
}

TEST(ki_catalog, name_value_node_dump_has_fixed_width_addresses) {
    auto ctx = crypt_ctx();
    hash_table* t = nullptr;
    // An external-key table, so the stored key is the caller's string rather than a copy.
    ASSERT_EQ(get_small_hash_table(ctx.get(), &t, 1, HASH_KEY_EXTERNAL), 1);
    // Static so that the payload address stays valid while the dump prints it.
    static char value[] = "The Value";
    ASSERT_EQ(store_in_hash(ctx.get(), t, "TheName", 0x1a, -3, value), 1);
    hash_node* node = nullptr;
    ASSERT_EQ(find_in_hash(ctx.get(), t, "TheName", &node), 1);
    ASSERT_NE(node, nullptr);
    // The prefix given is 70 characters, but the dump uses only its first 63.
    const std::string prefix = std::string(70, '>');
    const std::string p(63, '>');
    u8 rc = 0;
    std::string out = run_with_stdout(
        [&] { return dump_ki_nv_hash_node(ctx.get(), t, node, prefix.c_str()); }, &rc);
    EXPECT_EQ(rc, 1);
    // Each line starts with the shortened prefix, and both addresses appear between "#I#" and
    // "#i#" markers.
    const std::string expected = p + "Hash Node #I# " + fmt_ptr(node) + " #i# is\n" + p +
                                 "         (Key=TheName,\n" + p +
                                 "          Type=1a, Other=-3, Payload=#I# " + fmt_ptr(value) +
                                 " #i#\n" + p + "          \"The Value\")\n";
    EXPECT_EQ(out, expected);
    // A pointer is always printed as "0x" and sixteen hex digits, 18 characters in all.
    EXPECT_EQ(fmt_ptr(node).size(), 18u);

    // With a null payload the address prints as sixteen zeros and the value as an empty string.
    node->payload = nullptr;
    out = run_with_stdout([&] { return dump_ki_nv_hash_node(ctx.get(), t, node, "P "); }, &rc);
    EXPECT_NE(out.find("Payload=#I# 0x0000000000000000 #i#\nP           \"\")\n"),
              std::string::npos)
        << out;
    // A null node prints one line with the prefix, and the routine does not dereference the node.
    out = run_with_stdout([&] { return dump_ki_nv_hash_node(ctx.get(), t, nullptr, "P "); }, &rc);
    EXPECT_EQ(out, "P The hash node pointer is null.\n");
    free_small_hash_table(ctx.get(), t, t, 1);
}
