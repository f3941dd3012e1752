/*
 * Exercises the properties-file reader and writer, the path-macro and token expanders, the
 * configuration-directory setters, the hash dump and the template expander with gtest cases. Most
 * reader cases follow one pattern. They write a file that only its owner may change, load it into
 * a props_table whose string slots receive the values, and capture stdout. They then compare the
 * return code, the table contents and the exact messages. Table-driven rows run under SCOPED_TRACE
 * so a failure names its row. Each props_table is declared after the context it uses, so it gives
 * its hash back to the pool before that context goes away.
 */
#include "fwk/fwk_config.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "support/test_util.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <unistd.h>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

// A properties file only its owner can change, as the reader demands.
void write_props(const std::string& path, std::string_view text) {
    // write_file leaves the file with the default mode. The permission call then narrows it to
    // owner read and write, because the reader refuses a file that group or others can write (see
    // refuses_files_other_users_can_change).
    write_file(path, text);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// A copied-string-key table from the pool, given back at the end of the test.
struct props_table {
    // Used both to take the table and to give it back, so the context must outlive this object.
    global_context* ctx;
    // Stays null if get_small_hash_table fails, which is why the destructor checks it before
    // freeing.
    hash_table* hash = nullptr;
    // Value storage handed to the reader, one string per entry plus one spare. This matches the
    // reader's "at least one hash entry (plus one extra entry)" rule. Node payloads point into
    // this vector, so it must not be resized while the table is in use.
    std::vector<std::string> slots;
    // Example: props_table(ctx, 8) gives 9 slots, and a table of 4 gives 5, which is why
    // tells_the_line_each_value_came_from needs 5 line numbers.
    props_table(global_context* c, u32 entries) : ctx(c), slots(entries + 1) {
        // The call returns 1 on success. EXPECT is used here because gtest does not allow fatal
        // assertions inside a constructor.
        EXPECT_EQ(get_small_hash_table(ctx, &hash, 1, HASH_KEY_STRING), 1);
    }
    ~props_table() {
        if (hash != nullptr) {
            // Gives back the one string-keyed table taken in the constructor.
            free_small_hash_table(ctx, hash, hash, 1);
        }
    }
    // Every token with its value, through the table's iterator.
    std::map<std::string, std::string> contents() const {
        std::map<std::string, std::string> out;
        hash_table_iterator it;
        // The walk ends when the iterator's node is null, so an empty table yields an empty map.
        get_first_hash_entry(ctx, hash, &it);
        while (it.node != nullptr) {
            // The payload is a std::string, either a slot the reader filled or a string passed to
            // store_in_hash. It is copied, so the returned map does not depend on the table
            // staying alive.
            out[it.node->key_text] = *static_cast<std::string*>(it.node->payload);
            get_next_hash_entry(ctx, &it);
        }
        return out;
    }
};

using props = std::map<std::string, std::string>;

} // namespace

// Every row gets its own context, directory and table. The load must return 1 even when a line is
// skipped, because skipped lines are reported but do not fail the load.
TEST(properties_reader, splits_lines_as_the_format_says) {
    struct row {
        const char* label;
        std::string text;
        props expected;
        const char* message; // printed by the reader, or empty
    };
    // Worked row: "  a = b  " gives the key "a " and the value " b". Leading blanks of the line
    // and trailing blanks of the value go, but the blanks next to the equals sign stay. Only the
    // first equals sign splits a line, and a hash sign after it is part of the value.
    const std::vector<row> rows = {
        {"plain", "a=b\n", {{"a", "b"}}, ""},
        {"blanks around the equals sign stay", "  a = b  \n", {{"a ", " b"}}, ""},
        {"empty value", "a=\n", {{"a", ""}}, ""},
        {"further equals and hash belong to the value", "a=b=c#d\n", {{"a", "b=c#d"}}, ""},
        {"comment and empty lines", "# a=b\n\n   \n  #x=y\nc=d\n", {{"c", "d"}}, ""},
        {"line without equals sign",
         "abc\nx=1\n",
         {{"x", "1"}},
         "\nload_properties_hash(): Skipping input line with no equals sign\n  Working input line "
         "is: \"abc\"\n"},
        {"line starting with equals sign",
         "=v\nx=1\n",
         {{"x", "1"}},
         "\nload_properties_hash(): No token specified.  Will skip this line.\n  Working input "
         "line is: \"=v\"\n"},
        {"CRLF line ends", "a=b\r\nc=d\r\n\r\n", {{"a", "b"}, {"c", "d"}}, ""},
        {"no final line end", "a=b", {{"a", "b"}}, ""},
        {"case-sensitive tokens", "Name=1\nname=2\n", {{"Name", "1"}, {"name", "2"}}, ""},
        {"last occurrence wins",
         "a=1\na=2\n",
         {{"a", "2"}},
         "\nload_properties_hash(): Updating value for Token \"a\" in hash.\n  Old Value: \"1\"\n "
         " New Value: \"2\"\n\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        auto ctx = make_context();
        temp_dir dir;
        write_props(dir.file("p.properties"), r.text);
        props_table t(ctx.get(), 8);
        u8 rc = 0;
        // The lambda assigns rc by reference, so the return code and the printed text come from
        // the same single call.
        std::string out = capture_stdout([&] {
            rc = load_properties_hash(ctx.get(), dir.file("p.properties").c_str(), t.hash, t.slots,
                                      8);
        });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(t.contents(), r.expected);
        // An exact match also proves that the rows with an empty message print nothing at all.
        EXPECT_EQ(out, r.message);
    }
}

// With the default limits, tokens are cut to 64 bytes and values to 1290 bytes, and each cut is
// announced with its lengths.
TEST(properties_reader, cuts_long_tokens_and_values) {
    auto ctx = make_context();
    temp_dir dir;
    // 65 characters, one over the 64-byte token limit, so the stored key is 64 't' characters.
    const std::string token65(65, 't');
    // 1291 characters, one over the 1290-byte value limit.
    const std::string value1291(1291, 'v');
    // "long=" is 5 characters, so the whole line is 5 + 2575 = 2580 characters, exactly the
    // longest line the reader accepts.
    const std::string long_line = "long=" + std::string(2580 - 5, 'x');
    write_props(dir.file("p"), token65 + "=1\nk=" + value1291 + "\n" + long_line + "\n");
    props_table t(ctx.get(), 8);
    u8 rc = 0;
    std::string out = capture_stdout(
        [&] { rc = load_properties_hash(ctx.get(), dir.file("p").c_str(), t.hash, t.slots, 8); });
    ASSERT_EQ(rc, 1);
    props got = t.contents();
    EXPECT_EQ(got[std::string(64, 't')], "1");
    EXPECT_EQ(got["k"], std::string(1290, 'v'));
    // A line of 2580 characters is taken whole.
    EXPECT_EQ(got["long"], std::string(1290, 'x'));
    EXPECT_NE(out.find("Input token too long.  Max: 64, Actual: 65  Token will be truncated to 64 "
                       "characters/bytes"),
              std::string::npos);
    EXPECT_NE(out.find("Input value too long.  Max: 1290, Actual: 1291  Value will be truncated to "
                       "1290 characters/bytes"),
              std::string::npos);
}

// A line longer than the reader takes is refused with one error naming it:
// read in pieces, the tail of a comment or of a value would become a setting.
TEST(properties_reader, refuses_a_line_longer_than_2580_characters_naming_it) {
    // Each row gives a text and, unless it is read, the line number the refusal must name.
    struct row {
        const char* label;
        std::string text;
        const char* line; // number named in the error, or empty when the file is read
    };
    // If a 2580-character line were read in pieces, this text would surface as a line of its own
    // and be stored under the key "Setting".
    const std::string tail = "Setting=tail";
    const std::vector<row> rows = {
        {"comment ending in a setting", "a=1\n#" + std::string(2579, 'c') + tail + "\nb=2\n", "2"},
        {"one character over", "a=1\n#" + std::string(2580, 'c') + "\n", "2"},
        {"setting", "a=1\n\nlong=" + std::string(2576, 'v') + "\n", "3"},
        {"last line without a line end", "long=" + std::string(2600, 'v'), "1"},
        {"2580 characters and CRLF", "long=" + std::string(2575, 'v') + "\r\nb=2\r\n", ""},
        {"2580 characters and no line end", "long=" + std::string(2575, 'v'), ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        auto ctx = make_context();
        temp_dir dir;
        const std::string path = dir.file("p.properties");
        write_props(path, r.text);
        props_table t(ctx.get(), 8);
        // The value 7 is neither 0 nor 1, so a call that never assigned rc would show up in the
        // checks.
        u8 rc = 7;
        const std::string out = capture_stdout([&] {
            rc = load_properties_hash(ctx.get(), path.c_str(), t.hash, t.slots, 8,
                                      max_property_line_read);
        });
        // An empty line number marks a row whose file must load silently.
        if (r.line[0] == '\0') {
            EXPECT_EQ(rc, 1) << out;
            EXPECT_EQ(out, "");
            EXPECT_EQ(t.contents()["long"], std::string(2575, 'v'));
            continue;
        }
        // 0 means the whole load fails, not just that the long line is skipped.
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, "\nload_properties_hash(): Line " + std::string(r.line) +
                           " of the properties file is longer than 2580 characters:\n\n" + path +
                           "\n\n");
        // Whatever was loaded before the refusal, the tail never became a setting.
        EXPECT_EQ(t.contents().count("Setting"), 0u);
    }
}

// A byte-order mark opens the file, not its first key; in a program's own
// file a key that is a setting's name but for a byte-order mark, blanks or
// letter case is pointed out once, with its line, and the load goes on; in a
// file of fixed keys the blanks around key and value are dropped.
TEST(properties_reader, keys_that_miss_a_known_name) {
    // The program's own setting names. Keys near these draw a warning, or an error when fixed is
    // set.
    const std::vector<std::string_view> names = {"InputFile", "Verbose"};
    // A UTF-8 byte-order mark. It is stripped only at the very start of the file.
    const std::string bom = "\xEF\xBB\xBF";
    // Builds the exact warning for a key that equals a setting name except for blanks, letter case
    // or a byte-order mark, with the line it is on.
    auto warning = [](const char* key, int line, const char* name) {
        return "\nload_properties_hash(): Warning: the key \"" + std::string(key) + "\" on line " +
               std::to_string(line) + " matches no setting of this program (the setting is \"" +
               name + "\"); the line sets nothing\n";
    };
    struct row {
        const char* label;
        std::string text;
        // Passed as the second member of property_keys. True means a file of fixed keys, where
        // blanks are trimmed and near misses are errors.
        bool fixed;
        props expected;
        std::string message;
    };
    const std::vector<row> rows = {
        {"byte-order mark at the start", bom + "Verbose=1\n", false, {{"Verbose", "1"}}, ""},
        {"byte-order mark at the start, fixed keys",
         bom + "Verbose=1\n",
         true,
         {{"Verbose", "1"}},
         ""},
        {"blank before the equals sign",
         "Other=2\nInputFile =x\n",
         false,
         {{"Other", "2"}, {"InputFile ", "x"}},
         warning("InputFile ", 2, "InputFile")},
        {"other letter case",
         "\n\ninputfile=x\n",
         false,
         {{"inputfile", "x"}},
         warning("inputfile", 3, "InputFile")},
        {"byte-order mark on a later line",
         "a=1\n" + bom + "Verbose=1\n",
         false,
         {{"a", "1"}, {bom + "Verbose", "1"}},
         warning("\xEF\xBB\xBFVerbose", 2, "Verbose")},
        {"a key of another program passes without a word",
         "GenerateDerivedDS=False\n",
         false,
         {{"GenerateDerivedDS", "False"}},
         ""},
        {"blanks around key and value, fixed keys",
         "InputFile \t= x \nOther = 1\n",
         true,
         {{"InputFile", "x"}, {"Other", "1"}},
         ""},
    };
    // The load still returns 1 on rows that warn. Warnings never stop a load, and the near-miss
    // key is stored under its literal text.
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        auto ctx = make_context();
        temp_dir dir;
        const std::string path = dir.file("p.properties");
        write_props(path, r.text);
        props_table t(ctx.get(), 8);
        u8 rc = 7;
        const std::string out = capture_stdout([&] {
            rc = load_properties_hash(ctx.get(), path.c_str(), t.hash, t.slots, 8,
                                      max_property_value_length, property_keys{names, r.fixed});
        });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(t.contents(), r.expected);
        EXPECT_EQ(out, r.message);
    }
}

// Every echo of a line shows control characters and bytes that are not UTF-8
// as "\xNN"; valid UTF-8 stays as it is.
TEST(properties_reader, echoed_lines_show_control_bytes_and_broken_utf8_escaped) {
    auto ctx = make_context();
    temp_dir dir;
    const std::string path = dir.file("p");
    write_props(path, "\x1B[2J\x7F\xC2\x9B\xFF\xC3\xA9\xE2\x82\n"
                      "a=\x1B\xC0\xAF\xED\xA0\x80\xF4\x90\x80\x80\xF0\x9F\x98\x80\na=2\n");
    // A table of 4 entries is enough for the single token a.
    props_table t(ctx.get(), 4);
    u8 rc = 0;
    const std::string out = capture_stdout(
        [&] { rc = load_properties_hash(ctx.get(), path.c_str(), t.hash, t.slots, 4); });
    EXPECT_EQ(rc, 1);
    // In the expected echo, control bytes and the bytes of broken or truncated sequences appear as
    // backslash-x escapes, while the complete multi-byte sequence appears raw.
    EXPECT_NE(
        out.find("  Working input line is: \"\\x1B[2J\\x7F\\xC2\\x9B\\xFF\xC3\xA9\\xE2\\x82\"\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("  Old Value: "
                       "\"\\x1B\\xC0\\xAF\\xED\\xA0\\x80\\xF4\\x90\\x80\\x80\xF0\x9F\x98\x80\"\n"),
              std::string::npos)
        << out;
}

// A caller that keeps the line numbers learns, for each value, the line it
// came from (the last one for a repeated token), so that it can name the line
// of a value it refuses; read with the longest line as the limit, a value is
// taken whole, without a word.
TEST(properties_reader, tells_the_line_each_value_came_from) {
    auto ctx = make_context();
    temp_dir dir;
    const std::string path = dir.file("p");
    // A 2000-character value is over the 1290 value limit but within the 2580 line limit used
    // below.
    const std::string long_value(2000, 'v');
    write_props(path, "# settings\na=1\n\nb=" + long_value + "\r\na=3\nno equals sign\nc=\n");
    props_table t(ctx.get(), 4);
    // One line number per slot, 5 for a table of 4, indexed the same way as t.slots.
    std::vector<unsigned long> lines(t.slots.size(), 0);
    u8 rc = 0;
    const std::string out = capture_stdout([&] {
        rc = load_properties_hash(ctx.get(), path.c_str(), t.hash, t.slots, 4,
                                  max_property_line_read, {}, lines);
    });
    ASSERT_EQ(rc, 1) << out;
    EXPECT_EQ(t.contents(), (props{{"a", "3"}, {"b", long_value}, {"c", ""}}));
    // No "truncated" message appears, which shows the 2000-character value was taken whole.
    EXPECT_EQ(out.find("truncated"), std::string::npos) << out;
    std::map<std::string, unsigned long> got;
    for (const char* token : {"a", "b", "c"}) {
        hash_node* node = nullptr;
        ASSERT_EQ(find_in_hash(ctx.get(), t.hash, token, &node), 1);
        ASSERT_NE(node, nullptr);
        // Each payload points into t.slots, so subtracting slots.data() gives the slot index, and
        // that index also selects the value's entry in lines.
        const auto slot = static_cast<const std::string*>(node->payload) - t.slots.data();
        got[token] = lines[static_cast<std::size_t>(slot)];
    }
    EXPECT_EQ(got, (std::map<std::string, unsigned long>{{"a", 5}, {"b", 4}, {"c", 7}}));

    // Too few line numbers for the slots is a caller's fault, refused before reading.
    std::vector<unsigned long> short_lines(2, 0);
    // A second table, so the refused call starts from a fresh hash.
    props_table t2(ctx.get(), 4);
    const std::string refused = capture_stdout([&] {
        rc = load_properties_hash(ctx.get(), path.c_str(), t2.hash, t2.slots, 4,
                                  max_property_line_read, {}, short_lines);
    });
    // The refusal happens before the file is opened, since 2 entries are fewer than the 5 slots.
    EXPECT_EQ(rc, 0);
    EXPECT_NE(refused.find("load_properties_hash(): Line numbers array holds 2 entries, but 5 are "
                           "needed"),
              std::string::npos)
        << refused;
}

// The file's name, when a message names it, is shown escaped like its lines.
TEST(properties_reader, names_its_file_with_control_bytes_escaped) {
    auto ctx = make_context();
    temp_dir dir;
    const std::string stem = dir.file("p");
    write_props(stem + "\x1B[2J\xFF", "a=1\n#" + std::string(2600, 'c') + "\n");
    // The form in which messages must show that name, with each such byte escaped.
    const std::string shown = stem + "\\x1B[2J\\xFF";
    struct row {
        std::string path;
        std::string message;
    };
    const std::vector<row> rows = {
        {stem + "\x1B[2J\xFF",
         "load_properties_hash(): Line 2 of the properties file is longer than 2580 "
         "characters:\n\n" +
             shown + "\n"},
        {stem + "\x1B]0;\x07",
         "load_properties_hash(): Error opening properties file:\n\n" + stem + "\\x1B]0;\\x07\n"},
    };
    for (const row& r : rows) {
        props_table t(ctx.get(), 4);
        u8 rc = 1;
        const std::string out = capture_stdout(
            [&] { rc = load_properties_hash(ctx.get(), r.path.c_str(), t.hash, t.slots, 4); });
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        // terminal_unsafe must find nothing in the captured output, so no raw control byte from
        // the name reached it.
        EXPECT_EQ(terminal_unsafe(out), "") << out;
    }
}

TEST(properties_reader, full_hash_ignores_new_tokens_but_updates_known_ones) {
    auto ctx = make_context();
    temp_dir dir;
    write_props(dir.file("p"), "a=1\nb=2\nc=3\na=4\n");
    // With 2 entries, a and b fill the table. c=3 is then dropped with a message, while the later
    // a=4 still replaces a's value.
    props_table t(ctx.get(), 2);
    u8 rc = 0;
    std::string out = capture_stdout(
        [&] { rc = load_properties_hash(ctx.get(), dir.file("p").c_str(), t.hash, t.slots, 2); });
    ASSERT_EQ(rc, 1);
    EXPECT_EQ(t.contents(), (props{{"a", "4"}, {"b", "2"}}));
    EXPECT_NE(
        out.find("\nload_properties_hash(): Configuration hash is already full (2 entries)\n  "
                 "Ignoring the current configuration parameter entry.\n\n  Working input line "
                 "is: \"c=3\"\n\n"),
        std::string::npos);
}

TEST(properties_reader, refuses_files_other_users_can_change) {
    auto ctx = make_context();
    temp_dir dir;
    const std::string path = dir.file("p.properties");
    write_props(path, "Program=/bin/true\n");
    // Each write bit on its own is enough for the file to be refused.
    for (fs::perms extra : {fs::perms::group_write, fs::perms::others_write}) {
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | extra);
        props_table t(ctx.get(), 4);
        u8 rc = 1;
        std::string out = capture_stdout(
            [&] { rc = load_properties_hash(ctx.get(), path.c_str(), t.hash, t.slots, 4); });
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find("writable by group or others"), std::string::npos) << out;
        EXPECT_NE(out.find(path), std::string::npos) << out;
        // The refusal comes before any line is read, so the table stays empty.
        EXPECT_TRUE(t.contents().empty());
    }
    // Back to owner-only permissions, so the next check differs only in who owns the file.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    // Changing a file's owner requires root, so the rest of the test is skipped for other users.
    if (::geteuid() != 0) {
        GTEST_SKIP() << "handing a file to another user needs root";
    }
    // The file is handed to another user and group. The reader must then refuse it as owned by
    // someone other than the caller.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    props_table t(ctx.get(), 4);
    u8 rc = 1;
    std::string out = capture_stdout(
        [&] { rc = load_properties_hash(ctx.get(), path.c_str(), t.hash, t.slots, 4); });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("owned by another user"), std::string::npos) << out;
}

TEST(properties_reader, reports_bad_arguments) {
    auto ctx = make_context();
    temp_dir dir;
    write_props(dir.file("p"), "a=1\n");
    props_table t(ctx.get(), 4);
    hash_table* numeric = nullptr;
    // A table keyed by u32 rather than by string, used to trigger the key-type check.
    ASSERT_EQ(get_small_hash_table(ctx.get(), &numeric, 1, HASH_KEY_U32), 1);
    struct row {
        const char* path;
        hash_table* hash;
        u32 entries;
        const char* message;
    };
    const std::string p = dir.file("p");
    const std::string missing = dir.file("missing");
    // Each row breaks exactly one argument (null or empty path, null table, numeric table, zero
    // entries or a missing file), and each must make the call return 0 with its own message.
    const std::vector<row> rows = {
        {nullptr, t.hash, 4, "load_properties_hash(): Invalid null properties file path pointer"},
        {"", t.hash, 4, "load_properties_hash(): Properties file path may not be an empty string"},
        {p.c_str(), nullptr, 4,
         "load_properties_hash(): Invalid null properties hash table pointer"},
        {p.c_str(), numeric, 4,
         "load_properties_hash(): Properties hash table must be a string-keyed hash"},
        {p.c_str(), t.hash, 0,
         "load_properties_hash(): There must be at least one hash entry (plus one extra entry)"},
        {missing.c_str(), t.hash, 4, "load_properties_hash(): Error opening properties file:"},
    };
    for (const row& r : rows) {
        u8 rc = 1;
        std::string out = capture_stdout(
            [&] { rc = load_properties_hash(ctx.get(), r.path, r.hash, t.slots, r.entries); });
        EXPECT_EQ(rc, 0) << r.message;
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }
    // This table is not owned by a props_table, so it is given back explicitly.
    free_small_hash_table(ctx.get(), numeric, numeric, 1);
}

// However many entries find the table full, it is said once, with the first
// of them; the entries after it are ignored as well.
TEST(properties_reader, a_full_hash_is_reported_once) {
    auto ctx = make_context();
    temp_dir dir;
    // The file is a and b, then k1 to k300, then a=1 again: 303 lines, far more than the 4
    // entries.
    std::string text = "a=1\nb=2\n";
    for (int k = 1; k <= 300; ++k) {
        text += "k" + std::to_string(k) + "=x\n";
    }
    text += "a=1\n";
    write_props(dir.file("p"), text);
    // Builds the single "already full" message, naming the first key that did not fit.
    auto full = [](const char* first_ignored) {
        return "\nload_properties_hash(): Configuration hash is already full (4 entries)\n  "
               "Ignoring the current configuration parameter entry.\n\n  Working input line is: "
               "\"" +
               std::string(first_ignored) + "=x\"\n\n";
    };
    const std::vector<std::string_view> names = {"a", "b"};
    struct row {
        const char* label;
        bool fixed;
        std::string out;
        props kept;
    };
    const std::vector<row> rows = {
        {"a program's own file",
         false,
         full("k3") + "\nload_properties_hash(): Updating value for Token \"a\" in hash.\n  Old "
                      "Value: \"1\"\n  New Value: \"1\"\n\n",
         {{"a", "1"}, {"b", "2"}, {"k1", "x"}, {"k2", "x"}}},
        // A slot is kept for each fixed key: the other keys fill the rest.
        {"a file of fixed keys", true, full("k1"), {{"a", "1"}, {"b", "2"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        props_table t(ctx.get(), 4);
        u8 rc = 0;
        const std::string out = capture_stdout([&] {
            rc = load_properties_hash(ctx.get(), dir.file("p").c_str(), t.hash, t.slots, 4,
                                      max_property_value_length, property_keys{names, r.fixed});
        });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(out, r.out);
        EXPECT_EQ(t.contents(), r.kept);
    }
}

// In a file of fixed keys each key has one meaning: a key that is one of them
// but for letter case, or one of them given again with another value, fails
// the load, naming its line; the same value again passes without a word. Any
// other key is read as in any file.
TEST(properties_reader, fixed_keys_are_read_with_one_meaning) {
    const std::vector<std::string_view> names = {"MD5", "SHA1"};
    // Builds the error for a key that equals a fixed name except for letter case.
    auto letter_case = [](int line, const char* key, const char* name) {
        return "load_properties_hash(): Line " + std::to_string(line) +
               " of the properties file holds the key \"" + key + "\", which is the key \"" + name +
               "\" but for letter case:";
    };
    // Builds the error for a fixed key that is given a second, different value.
    auto second_value = [](int line, const char* key) {
        return "load_properties_hash(): Line " + std::to_string(line) +
               " of the properties file gives the key \"" + key +
               "\" a value other than the one an earlier line gave it:";
    };
    struct row {
        const char* label;
        std::string text;
        std::string message; // empty: read, giving `expected`
        props expected;
    };
    const std::vector<row> rows = {
        {"lower case", "MD5=1\nsha1=2\n", letter_case(2, "sha1", "SHA1"), {}},
        {"mixed case with blanks", "\n  Md5 \t= 1\n", letter_case(2, "Md5", "MD5"), {}},
        {"after a byte-order mark", "\xEF\xBB\xBFmd5=1\n", letter_case(1, "md5", "MD5"), {}},
        {"two values", "MD5=1\nX=0\nMD5=2\n", second_value(3, "MD5"), {}},
        {"two values, the second empty", "SHA1=1\nSHA1=\n", second_value(2, "SHA1"), {}},
        {"one value twice", "MD5=1\n MD5 = 1 \nSHA1=2\n", "", {{"MD5", "1"}, {"SHA1", "2"}}},
        {"not a name but for case", "MD5x=1\nmd=2\n", "", {{"MD5x", "1"}, {"md", "2"}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        auto ctx = make_context();
        temp_dir dir;
        const std::string path = dir.file("c.properties");
        write_props(path, r.text);
        props_table t(ctx.get(), 8);
        u8 rc = 7;
        const std::string out = capture_stdout([&] {
            rc = load_properties_hash(ctx.get(), path.c_str(), t.hash, t.slots, 8,
                                      max_property_line_read, property_keys{names, true});
        });
        if (r.message.empty()) {
            EXPECT_EQ(rc, 1) << out;
            EXPECT_EQ(out, "");
            EXPECT_EQ(t.contents(), r.expected);
            continue;
        }
        EXPECT_EQ(rc, 0);
        // A failure prints the message, a blank line, the file path and a blank line, with nothing
        // else.
        EXPECT_EQ(out, "\n" + r.message + "\n\n" + path + "\n\n");
    }
    // In a program's own file a key in another letter case gets its warning
    // and a second value replaces the first, as before.
    auto ctx = make_context();
    temp_dir dir;
    write_props(dir.file("p"), "md5=1\nMD5=1\nMD5=2\n");
    props_table t(ctx.get(), 8);
    u8 rc = 0;
    const std::string out = capture_stdout([&] {
        rc = load_properties_hash(ctx.get(), dir.file("p").c_str(), t.hash, t.slots, 8,
                                  max_property_line_read, property_keys{names, false});
    });
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("Warning: the key \"md5\" on line 1"), std::string::npos) << out;
    EXPECT_EQ(t.contents(), (props{{"md5", "1"}, {"MD5", "2"}}));
}

namespace {

// Bytes this process has read so far, from its I/O counters.
u64 bytes_read() {
    // Linux per-process I/O counters, given as "name: number" pairs.
    std::ifstream io("/proc/self/io");
    std::string key;
    u64 value = 0;
    // Reads pairs until one fails to parse. rchar counts the bytes this process passed through
    // read calls, whether or not they came from disk.
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    // Fails the test instead of reporting a misleading zero.
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

} // namespace

// A line longer than the reader takes fails the load at once: the reader does
// not go on to the line's end, so a file that never ends its line (one being
// appended to, or here a sparse gigabyte of NUL bytes) is not read without end.
TEST(properties_reader, stops_reading_at_a_line_longer_than_it_takes) {
    auto ctx = make_context();
    temp_dir dir;
    const std::string path = dir.file("p.properties");
    write_props(path, "a=1\n#");
    fs::resize_file(path, u64{1} << 30);
    props_table t(ctx.get(), 8);
    u8 rc = 7;
    u64 read = 0;
    const std::string out = capture_stdout([&] {
        // The two counter reads bracket only the load, so read is the number of bytes the reader
        // consumed.
        const u64 before = bytes_read();
        rc = load_properties_hash(ctx.get(), path.c_str(), t.hash, t.slots, 8);
        read = bytes_read() - before;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\nload_properties_hash(): Line 2 of the properties file is longer than 2580 "
                   "characters:\n\n" +
                       path + "\n\n");
    // Less than 1 MiB read out of a 1 GiB line shows the reader stopped soon after passing the
    // 2580-character limit.
    EXPECT_LT(read, u64{1} << 20);
}

// A text the caller read from a properties file is read as the file itself
// would be: the same properties, the same messages, the same refusals.
TEST(properties_reader, a_text_read_whole_is_read_as_its_file) {
    const std::vector<std::string_view> names = {"MD5", "Verbose"};
    // The texts repeat earlier cases: an empty file, no final line end, byte-order mark with CRLF,
    // comments and blanks, skipped and repeated lines, a line at and just over the 2580 limit, a
    // long comment with a tail, a 70-character token with a 1300-character value, letter case,
    // trailing blank lines and control bytes.
    const std::vector<std::string> texts = {
        "",
        "a=1",
        "\xEF\xBB\xBF"
        "a=1\r\nb=2\r\n\r\n# c=3\n  d = 4  \n",
        "no equals sign\n=v\na=1\na=2\n",
        "long=" + std::string(2575, 'v') + "\r\nb=2",
        "long=" + std::string(2575, 'v') + "x\nb=2\n",
        "a=1\n#" + std::string(2579, 'c') + "Setting=tail\n",
        std::string(70, 't') + "=" + std::string(1300, 'v') + "\n",
        "md5=1\nMD5=1\nMD5=2\n",
        "a=1\n\n\n",
        "a=\x1B[2J\x7F\n",
    };
    for (const std::string& text : texts) {
        // Each text is read both as a program's own file and as a file of fixed keys.
        for (bool fixed : {false, true}) {
            SCOPED_TRACE(text.substr(0, 40) + (fixed ? " (fixed keys)" : ""));
            auto ctx = make_context();
            temp_dir dir;
            const std::string path = dir.file("p.properties");
            write_props(path, text);
            file_status st;
            // plat_stat returns 0 on success. The resulting file status is what the text overload
            // checks in place of the file on disk.
            ASSERT_EQ(plat_stat(path.c_str(), st), 0);
            props_table from_file(ctx.get(), 8);
            props_table from_text(ctx.get(), 8);
            u8 file_rc = 7;
            u8 text_rc = 7;
            const property_keys keys{names, fixed};
            const std::string file_out = capture_stdout([&] {
                file_rc = load_properties_hash(ctx.get(), path.c_str(), from_file.hash,
                                               from_file.slots, 8, max_property_value_length, keys);
            });
            const std::string text_out = capture_stdout([&] {
                // This overload takes the path (used only in messages), the file status and the
                // text itself. Everything it returns and prints must match the file-based call
                // above.
                text_rc = load_properties_hash(ctx.get(), path.c_str(), st, text, from_text.hash,
                                               from_text.slots, 8, max_property_value_length, keys);
            });
            EXPECT_EQ(text_rc, file_rc);
            EXPECT_EQ(text_out, file_out);
            EXPECT_EQ(from_text.contents(), from_file.contents());
        }
    }
    // The file it came from must be one that only its owner can change.
    auto ctx = make_context();
    temp_dir dir;
    const std::string path = dir.file("p.properties");
    write_props(path, "a=1\n");
    // The permissions are changed before plat_stat, so st records the group write bit.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_write);
    file_status st;
    ASSERT_EQ(plat_stat(path.c_str(), st), 0);
    props_table t(ctx.get(), 4);
    u8 rc = 7;
    const std::string out = capture_stdout([&] {
        // The text itself is harmless, but the status it comes with shows a group-writable file,
        // so nothing is loaded.
        rc = load_properties_hash(ctx.get(), path.c_str(), st, "a=1\n", t.hash, t.slots, 4);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("writable by group or others"), std::string::npos) << out;
    EXPECT_TRUE(t.contents().empty());
}

TEST(properties_writer, writes_the_format_byte_for_byte) {
    auto ctx = make_context();
    temp_dir dir;
    const std::string path = dir.file("out.properties");
    // Three entries: a plain name, a dotted name, and one with an empty value.
    const std::vector<std::string> names = {"Alpha", "Beta.Two", "Empty"};
    // The second value contains " = " and "#". The writer must keep them as part of the value.
    const std::vector<std::string> values = {"1", "x = y #z", ""};
    const std::vector<std::string> comments = {"first comment", "", "third"};
    ASSERT_EQ(create_properties_file(ctx.get(), path.c_str(), names, values, comments, 0), 1);
    const std::string got = read_file(path);
    // The bytes expected after the header come from a reference file in the test data directory.
    const std::string expected_tail = read_file(TAMRO_TEST_DATA_DIR "/cmdline_properties_tail.txt");
    // Header: fixed text around the digits form of the time, 24 characters
    // shaped "YYYYMMDD-HH:MM:SS.uuuuuu".
    const std::string lead = "#\n# Properties file generated on: ";
    const std::string trail = "\n#\n\n";
    // The output must at least hold the lead, the 24-character stamp and the trail before they are
    // sliced.
    ASSERT_GE(got.size(), lead.size() + 24 + trail.size());
    EXPECT_EQ(got.substr(0, lead.size()), lead);
    const std::string stamp = got.substr(lead.size(), 24);
    // A mask over the stamp: each '9' must be a digit, and every other character must match
    // exactly.
    const std::string shape = "99999999-99:99:99.999999";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == '9') {
            EXPECT_TRUE(stamp[i] >= '0' && stamp[i] <= '9') << stamp;
        } else {
            EXPECT_EQ(stamp[i], shape[i]) << stamp;
        }
    }
    EXPECT_EQ(got.substr(lead.size() + 24, trail.size()), trail);
    EXPECT_EQ(got.substr(lead.size() + 24 + trail.size()), expected_tail);

    // The date in the header is today's, as date(1) tells it.
    std::string today;
    ASSERT_EQ(run_shell("date +%Y%m%d", &today), 0);
    // Offset 34 is lead.size(). The first 8 stamp characters are YYYYMMDD, compared with date's
    // output without its newline.
    EXPECT_EQ(got.substr(34, 8), today.substr(0, 8));
    // The written file gets no group or other permissions, so the reader will accept it.
    EXPECT_EQ(fs::status(path).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST(properties_writer, round_trips_through_the_reader) {
    auto ctx = make_context();
    temp_dir dir;
    const std::string path = dir.file("rt.properties");
    std::vector<std::string> names;
    std::vector<std::string> values;
    // 40 ordinary entries. Every third value (i = 0, 3, 6, …) is empty, to check that empty values
    // round-trip.
    for (int i = 0; i < 40; ++i) {
        names.push_back("Name_" + std::to_string(i));
        // The other values contain " = #x" to check that equals and hash signs inside a value
        // survive writing and reading.
        values.push_back(i % 3 == 0 ? "" : "value " + std::to_string(i * 7919) + " = #x");
    }
    // A name and a value exactly at the 64 and 1290 limits, so neither is cut on the way back.
    names.push_back(std::string(64, 'N'));
    values.push_back(std::string(1290, 'V'));
    ASSERT_EQ(create_properties_file(ctx.get(), path.c_str(), names, values, {}, 0), 1);
    // 64 entries hold the 41 names with room to spare, so no "hash full" path is taken.
    props_table t(ctx.get(), 64);
    ASSERT_EQ(load_properties_hash(ctx.get(), path.c_str(), t.hash, t.slots, 64), 1);
    props expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        expected[names[i]] = values[i];
    }
    EXPECT_EQ(t.contents(), expected);
}

TEST(properties_writer, a_refused_call_keeps_the_existing_file) {
    auto ctx = make_context();
    temp_dir dir;
    const std::string path = dir.file("keep.properties");
    write_props(path, "old=1\n");
    struct row {
        const char* label;
        std::vector<std::string> names;
        std::vector<std::string> values;
        const char* message;
    };
    // In the first row the invalid name is the second one, so every name must be checked before
    // anything is written. A value containing a line end is refused with the same message as an
    // over-long value.
    const std::vector<row> rows = {
        {"equals sign in a later name",
         {"good", "ba=d"},
         {"1", "2"},
         "create_properties_file(): Property name may not contain an equals sign ('=')\n\nInvalid "
         "property name is: \"ba=d\"\n\n"},
        {"empty name", {""}, {"1"}, "Property name must have 1 to 64 characters"},
        {"name too long", {std::string(65, 'n')}, {"1"}, "Property name must have 1 to 64"},
        {"line end in a value", {"a"}, {"x\ny=z"}, "Property value may have at most 1290"},
        {"value too long", {"a"}, {std::string(1291, 'v')}, "Property value may have at most 1290"},
        {"fewer values than names", {"a", "b"}, {"1"}, "Array of property values holds 1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        u8 rc = 1;
        std::string out = capture_stdout([&] {
            rc = create_properties_file(ctx.get(), path.c_str(), r.names, r.values, {}, 0);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        // The file keeps its old content after every refused call.
        EXPECT_EQ(read_file(path), "old=1\n");
    }
    // No temporary file is left behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(path_macros, expand_only_a_leading_exact_macro) {
    auto ctx = make_context();
    struct row {
        const char* config_dir;
        const char* input;
        u32 max;
        u8 rc;
        const char* expected;
    };
    // Rows: only an exact, upper-case "<CFG>" at the very start is replaced. An empty
    // configuration directory leaves "/rest". With max 11, "/etc/cfg/12" (11 characters) fits,
    // while "/etc/cfg/123" (12) fails and leaves the input unchanged.
    const std::vector<row> rows = {
        {"/etc/cfg", "<CFG>/keys/a", 1290, 1, "/etc/cfg/keys/a"},
        {"/etc/cfg", "<CFG>", 1290, 1, "/etc/cfg"},
        {"/etc/cfg", "<cfg>/x", 1290, 1, "<cfg>/x"},
        {"/etc/cfg", "/x/<CFG>", 1290, 1, "/x/<CFG>"},
        {"", "<CFG>/rest", 1290, 1, "/rest"},
        {"/etc/cfg", "<CFG>/12", 11, 1, "/etc/cfg/12"},
        {"/etc/cfg", "<CFG>/123", 11, 0, "<CFG>/123"},
    };
    for (const row& r : rows) {
        // The configuration directory is set directly in the framework state, so each row controls
        // what the macro expands to.
        get_fwk(ctx.get())->configuration_directory = r.config_dir;
        std::string path = r.input;
        // A value of 2 is neither result, so an unassigned rc would show.
        u8 rc = 2;
        std::string out =
            capture_stdout([&] { rc = expand_path_macros(ctx.get(), &path, r.max, 0); });
        EXPECT_EQ(rc, r.rc) << r.input;
        EXPECT_EQ(path, r.expected);
        if (r.rc == 0) {
            EXPECT_NE(out.find("expand_path_macros(): Expanded path would be too long. Max= 11, "
                               "Actual= 12"),
                      std::string::npos)
                << out;
        }
    }
}

TEST(property_tokens, expand_once_and_leave_unknown_tokens) {
    auto ctx = make_context();
    props_table t(ctx.get(), 8);
    // The value of A holds a token of its own. The row expecting "[{{{B}}}]bee" shows that
    // substituted text is not expanded again.
    std::string a = "[{{{B}}}]";
    std::string b = "bee";
    std::string big(1280, 'z');
    std::string empty;
    // Payloads point at these local strings, and the expander reads them through the table.
    store_in_hash(ctx.get(), t.hash, "A", 0, 0, &a);
    store_in_hash(ctx.get(), t.hash, "B", 0, 0, &b);
    store_in_hash(ctx.get(), t.hash, "Big", 0, 0, &big);
    store_in_hash(ctx.get(), t.hash, "E", 0, 0, &empty);
    struct row {
        std::string input;
        u8 rc;
        std::string expected;
        const char* message;
    };
    // Unknown and wrong-case tokens stay as written. A closer with no opener before it leaves the
    // rest of the text unexpanded, as do an unclosed token and an empty value (which removes its
    // token). The 65-character token is reported at position 3, just after the three-character
    // opener. 1280 + 10 = 1290 fits, while 1291 fails with or without tokens.
    const std::vector<row> rows = {
        {"", 1, "", ""},
        {"plain text", 1, "plain text", ""},
        {"x{{{B}}}y", 1, "xbeey", ""},
        {"{{{A}}}{{{B}}}", 1, "[{{{B}}}]bee", ""},
        {"{{{Missing}}}/{{{B}}}", 1, "{{{Missing}}}/bee", ""},
        {"{{{b}}}", 1, "{{{b}}}", ""},
        {"}}} {{{B}}}", 1, "}}} {{{B}}}", ""},
        {"{{{B}}} }}} {{{B}}}", 1, "bee }}} {{{B}}}", ""},
        {"{{{B}}", 1, "{{{B}}", ""},
        {"<{{{E}}}>", 1, "<>", ""},
        {"{{{" + std::string(65, 'T') + "}}}", 0, "",
         "expand_property_tokens(): Token too long at position 3"},
        {"{{{Big}}}" + std::string(10, '.'), 1, std::string(1280, 'z') + std::string(10, '.'), ""},
        {"{{{Big}}}" + std::string(11, '.'), 0, "",
         "expand_property_tokens(): Expanded text would be too long.  Max= 1290, Actual= 1291"},
        {std::string(1291, 'x'), 0, "", "Expanded text would be too long"},
    };
    for (const row& r : rows) {
        // On failure the output string must keep this text, which shows a failed call writes
        // nothing.
        std::string out_text = "unchanged";
        u8 rc = 2;
        std::string out = capture_stdout([&] {
            rc = expand_property_tokens(ctx.get(), r.input, &out_text, t.hash, "{{{", "}}}", 0);
        });
        EXPECT_EQ(rc, r.rc) << r.input;
        if (r.rc == 1) {
            EXPECT_EQ(out_text, r.expected) << r.input;
        } else {
            EXPECT_EQ(out_text, "unchanged");
        }
        // find of an empty message returns 0, so this check passes trivially on the silent rows.
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }
}

TEST(config_directory, default_is_config_and_module_in_the_current_directory) {
    auto ctx = make_context();
    std::string out;
    ASSERT_EQ(get_default_config_directory(ctx.get(), "tamro", &out), 1);
    // The default is the current directory plus "/config_" and the module name.
    EXPECT_EQ(out, fs::current_path().string() + "/config_tamro");
    EXPECT_EQ(properties_file_name("tamro_indir"), "tamro_indir.properties");
    std::string msg = capture_stdout([&] {
        EXPECT_EQ(get_default_config_directory(ctx.get(), "", &out), 0);
        // "config_" is 7 characters, plus 1100 for the module, giving 1107, which is over the 1024
        // a directory setting takes.
        EXPECT_EQ(get_default_config_directory(ctx.get(), std::string(1100, 'm').c_str(), &out), 0);
    });
    EXPECT_NE(msg.find("get_default_config_directory(): registration module may not be a null "
                       "string"),
              std::string::npos);
    EXPECT_NE(msg.find("get_default_config_directory(): Directory name \"config_\" and the "
                       "module name is 1107 characters long: a directory setting takes at most "
                       "1024"),
              std::string::npos);
}

TEST(config_directory, is_stored_only_after_directory_and_file_validate) {
    auto ctx = make_context();
    temp_dir dir;
    write_props(dir.file("mod.properties"), "a=1\n");
    fs::create_directory(dir.file("empty"));
    // A directory name longer than the setter's limit.
    std::string too_long = dir.path() + "/" + std::string(1100, 'd');
    struct row {
        std::string directory;
        const char* fname;
        u8 rc;
        const char* message;
    };
    // The setter checks that the directory exists, that the file is inside it, and that neither
    // name is empty or too long. Only the last row passes every check.
    const std::vector<row> rows = {
        {dir.file("empty"), "mod.properties", 0,
         "set_config_directory(): Error validating configuration file"},
        {dir.file("none"), "mod.properties", 0,
         "set_config_directory(): Error validating configuration directory"},
        {too_long, "mod.properties", 0, "set_config_directory(): Config directory name too long"},
        {"", "mod.properties", 0,
         "set_config_directory(): Config directory name cannot be a null string"},
        {dir.path(), "", 0, "set_config_directory(): Config file name cannot be a null string"},
        {dir.path(), "mod.properties", 1, ""},
    };
    for (const row& r : rows) {
        // Resetting to "before" makes any change by a failed call visible.
        get_fwk(ctx.get())->configuration_directory = "before";
        u8 rc = 2;
        std::string out = capture_stdout(
            [&] { rc = set_config_directory(ctx.get(), r.directory.c_str(), r.fname); });
        EXPECT_EQ(rc, r.rc) << r.message;
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        std::string stored;
        ASSERT_EQ(get_config_directory(ctx.get(), &stored), 1);
        // The stored directory changes only when the call returns 1.
        EXPECT_EQ(stored, r.rc == 1 ? dir.path() : "before");
    }
}

TEST(config_directory, argument_form_applies_only_a_value_and_checks_it) {
    auto ctx = make_context();
    temp_dir dir;
    write_props(dir.file("mod.properties"), "a=1\n");
    fs::create_directory(dir.file("bare"));
    struct row {
        const char* label;
        const char* module;
        const char* value; // null: the argument has no value
        u8 rc;
        const char* message; // printed, or empty for a silent call
        bool stored;
    };
    const std::string dir_path = dir.path();
    const std::string bare = dir.file("bare");
    const std::vector<row> rows = {
        // An option callback returns 1 at once when its argument has no value.
        {"no value", "mod", nullptr, 1, "", false},
        {"no value and no module", "", nullptr, 1, "", false},
        {"value without a module", "", dir_path.c_str(), 0, "", false},
        {"directory without the module's file", "mod", bare.c_str(), 0,
         "set_config_directory(): Error validating configuration file", false},
        {"directory holding the module's file", "mod", dir_path.c_str(), 1, "", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        get_fwk(ctx.get())->configuration_directory = "before";
        arg_proc_context args;
        args.config_module = r.module;
        cmdline_arg arg;
        arg.name = "ConfigDir";
        // Starts as an optional string argument with no value. That is the state the first two
        // rows test.
        arg.flags = ARG_TYPE_STRING | ARG_OPTIONAL | ARG_NO_VALUE;
        if (r.value != nullptr) {
            arg.value = r.value;
            // Giving a value clears the no-value flag and marks the argument as coming from the
            // command line.
            arg.flags = (arg.flags & ~ARG_NO_VALUE) | ARG_FROM_CMDLINE;
        }
        args.args.push_back(arg);
        u8 rc = 2;
        // The properties file checked is the module name plus ".properties", which exists only in
        // dir, not in bare.
        std::string out = capture_stdout([&] { rc = set_config_directory_A(ctx.get(), &args, 0); });
        EXPECT_EQ(rc, r.rc);
        if (r.message[0] == '\0') {
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        }
        // Only the last row both passes the checks and stores the directory.
        EXPECT_EQ(get_fwk(ctx.get())->configuration_directory, r.stored ? dir_path : "before");
    }
}

TEST(config_dump, prints_token_and_value_with_prefix) {
    auto ctx = make_context();
    props_table t(ctx.get(), 4);
    std::string value = "v1";
    // The payload points at the local value, which dump_config_hash_node prints after the token.
    store_in_hash(ctx.get(), t.hash, "Key", 0, 0, &value);
    hash_node* node = nullptr;
    ASSERT_EQ(find_in_hash(ctx.get(), t.hash, "Key", &node), 1);
    std::string out = capture_stdout([&] {
        dump_config_hash_node(ctx.get(), t.hash, node, ">> ");
        dump_config_hash_node(ctx.get(), t.hash, nullptr, ">> ");
    });
    // The first call prints a prefixed blank line and then "Key=v1". A null node prints its own
    // message after the same prefix.
    EXPECT_EQ(out, ">> \n>> Key=v1\n>> The hash node pointer is null.\n");
}

TEST(template_expander, writes_each_line_with_its_tokens_expanded) {
    auto ctx = make_context();
    temp_dir dir;
    const std::string out_path = dir.file("out.txt");
    // The properties give the output file, the token start and stop delimiters, and two values to
    // substitute.
    write_props(dir.file("t.properties"), "WEFoutputFile=" + out_path +
                                              "\nWEFpropertyNameStart=@<\nWEFpropertyNameStop=>@\n"
                                              "Host=example\nPort=8080\n");
    // The template has a CRLF line end, an unknown token and a last line without a line end.
    write_file(dir.file("template.txt"), "url=@<Host>@:@<Port>@\r\nkeep @<Other>@\nlast");
    ASSERT_EQ(write_expanded_file(ctx.get(), dir.file("template.txt").c_str(),
                                  dir.file("t.properties").c_str(), 0),
              1);
    // Every line end is written as "\n", whatever the template used.
    EXPECT_EQ(read_file(out_path), "url=example:8080\nkeep @<Other>@\nlast");

    // This file gives only the output path, so the mandatory start delimiter is missing.
    write_props(dir.file("bad.properties"), "WEFoutputFile=" + out_path + "\n");
    std::string msg = capture_stdout([&] {
        EXPECT_EQ(write_expanded_file(ctx.get(), dir.file("template.txt").c_str(),
                                      dir.file("bad.properties").c_str(), 0),
                  0);
    });
    EXPECT_NE(msg.find("write_expanded_file(): Mandatory property \"WEFpropertyNameStart\" not "
                       "found in properties hash table"),
              std::string::npos);
    // The table went back to the pool on the failure path too.
    EXPECT_EQ(get_small_hash_table_free_count(ctx.get()),
              get_small_hash_table_alloc_count(ctx.get()));
}

TEST(template_expander, a_template_read_error_keeps_the_old_output) {
    auto ctx = make_context();
    temp_dir dir;
    const std::string out_path = dir.file("out.txt");
    // Existing output that a failed run must not replace.
    write_file(out_path, "previous output\n");
    write_props(dir.file("t.properties"),
                "WEFoutputFile=" + out_path +
                    "\nWEFpropertyNameStart=@<\nWEFpropertyNameStop=>@\n");
    // A regular file whose first read fails (EIO): the process's own memory
    // file read at offset 0.
    u8 rc = 2;
    std::string msg = capture_stdout([&] {
        // The template read fails, as described above.
        rc = write_expanded_file(ctx.get(), "/proc/self/mem", dir.file("t.properties").c_str(), 0);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_NE(msg.find("write_expanded_file(): Error reading template file"), std::string::npos)
        << msg;
    // The output file still holds its earlier content.
    EXPECT_EQ(read_file(out_path), "previous output\n");
    // No temporary file is left beside it.
    std::size_t names = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++names;
    }
    // Only out.txt and t.properties are present, so no other file remains in the directory.
    EXPECT_EQ(names, 2u);
}
