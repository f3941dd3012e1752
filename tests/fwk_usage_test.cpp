/*
 * Tests print_program_usage and its helpers on a sample argument table. usage_table builds a table
 * with arguments of every shape, spread over two named groups. render runs the printer on a fresh
 * context with the chosen usage flags and captures stdout. Whole outputs are compared with golden
 * files, and single syntax lines, boolean defaults, refusal messages, the boolean word list and
 * per-value help are checked as substrings. Setting TAMRO_WRITE_GOLDEN rewrites the golden files
 * from the current output before the comparison.
 */
#include "fwk/fwk_usage.h"
#include "support/test_util.h"

#include <cstdlib>
#include <gtest/gtest.h>

using namespace tamro_test;

namespace {

// Banner callback. It prints the usage flags it was given as five hex digits, which is why the
// fallback test can find them in the golden text.
void banner(global_context* ctx, u32 usage_flags) {
    fwk_printf(ctx, "Example 1.0 (usage flags 0x%05lx)\n", static_cast<unsigned long>(usage_flags));
}

// Every argument built here gets ARG_NO_VALUE on top of the flags passed in.
cmdline_arg make_arg(const char* name, u32 flags, u32 group) {
    cmdline_arg arg;
    arg.name = name;
    arg.flags = flags | ARG_NO_VALUE;
    arg.group = group;
    return arg;
}

// A small table with one argument of every shape.
struct usage_table {
    program_help_info help;
    arg_proc_context args;

    // A copy would keep args.help_info pointing at the original's help. Deleting the copy
    // constructor also leaves no implicit move, so tables are built in place and passed by
    // reference.
    usage_table(const usage_table&) = delete; // args.help_info points into the object
    usage_table& operator=(const usage_table&) = delete;
    usage_table() {
        help.banner = banner;
        help.description1 = "Example reads a file and reports on it.";
        help.description2 = "It is a sample table.";
        // An argument's group field indexes this list: 0 is "files" and 1 is "options". Index 1 is
        // the entry the empty-name refusal test clears.
        help.groups = {{"files", "Where data comes from and goes to.", ""},
                       {"options", "", "Tuning."}};
        args.processing_flags =
            PROC_NAMED | PROC_CTX_REQUIRED | PROC_UNKNOWN_TOLERATED | PROC_VALUES_HIDDEN;
        args.help_info = &help;

        // Group 0, required on the command line, with its type shown as <path>.
        cmdline_arg input = make_arg("InputFile", ARG_TYPE_STRING | ARG_REQUIRED_CMDLINE, 0);
        input.type_name = "path";
        input.help = "The file to read.";
        args.args.push_back(input);

        // value_help entries pair with list entries by position: "fast" gets "Quick pass.".
        cmdline_arg mode = make_arg("Mode", ARG_TYPE_STRING | ARG_REQUIRED_CMDLINE, 1);
        mode.list = {"fast", "slow"};
        mode.list_count = 2;
        mode.value_help = {"Quick pass.", "Thorough pass."};
        mode.help = "How to work.";
        args.args.push_back(mode);

        // A list argument that has a list but no value_help. The value-help test uses this to show
        // the refusal.
        cmdline_arg tags =
            make_arg("Tags", ARG_TYPE_STRING_LIST | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT, 1);
        tags.list = {"red", "green", "blue"};
        tags.list_count = 3;
        tags.default_text = "all";
        args.args.push_back(tags);

        cmdline_arg verbose =
            make_arg("Verbose", ARG_TYPE_BOOLEAN | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT, 1);
        verbose.default_text = "False";
        verbose.help = "Say more.";
        args.args.push_back(verbose);

        // Conditionally required, with a default given as text.
        cmdline_arg force = make_arg(
            "Force", ARG_TYPE_BOOLEAN | ARG_CONDITIONALLY_REQUIRED | ARG_DEFAULT_FROM_TEXT, 1);
        force.default_text = "Yes";
        args.args.push_back(force);

        cmdline_arg count =
            make_arg("Count", ARG_TYPE_INTEGER | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT, 1);
        count.default_text = "10";
        args.args.push_back(count);

        // Its requirement is ARG_REQUIRED_PROPERTIES rather than the command line.
        cmdline_arg output = make_arg("Output", ARG_TYPE_STRING | ARG_REQUIRED_PROPERTIES, 0);
        output.type_name = "path";
        args.args.push_back(output);

        // Its default text is none of the words list_valid_bool_strings gives. The golden files
        // fix how it renders.
        cmdline_arg broken =
            make_arg("Broken", ARG_TYPE_BOOLEAN | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT, 1);
        broken.default_text = "maybe";
        args.args.push_back(broken);

        // Its group index names no group: shown in brief mode only.
        args.args.push_back(make_arg("Orphan", ARG_TYPE_STRING | ARG_OPTIONAL, 5));
    }
};

// Each call makes its own context. rc must come back 1, since every test using render expects the
// text to print.
std::string render(usage_table& t, u32 usage_flags, const char* program = "/opt/bin/example.exe") {
    auto ctx = make_context();
    t.help.usage_flags = usage_flags;
    u8 rc = 0;
    std::string out =
        capture_stdout([&] { rc = print_program_usage(ctx.get(), &t.args, program); });
    EXPECT_EQ(rc, 1);
    return out;
}

std::string golden(const char* name) {
    return read_file(std::string(TAMRO_TEST_DATA_DIR) + "/" + name);
}

} // namespace

// A fresh table per row, so nothing done by one mode's render can reach the next.
TEST(usage_text, matches_golden_text_in_all_three_modes) {
    struct row {
        u32 usage_flags;
        const char* file;
    };
    const row rows[] = {
        {USAGE_FULL | USAGE_BRIEF, "cmdline_usage_full.txt"},
        {USAGE_BRIEF, "cmdline_usage_brief.txt"},
        {USAGE_VERSION, "cmdline_usage_version.txt"},
    };
    for (const row& r : rows) {
        usage_table t;
        const std::string got = render(t, r.usage_flags);
        // The file is written first, so in this mode the comparison that follows compares it with
        // itself.
        if (std::getenv("TAMRO_WRITE_GOLDEN") != nullptr) {
            write_file(std::string(TAMRO_TEST_DATA_DIR) + "/" + r.file, got);
        }
        EXPECT_EQ(got, golden(r.file)) << r.file;
    }
}

// Zero flags print the warning and then the full text. The banner still shows the flags it
// received, so the golden "0xc0000" printed for USAGE_FULL | USAGE_BRIEF is replaced by "0x00000"
// before comparing.
TEST(usage_text, unset_usage_flags_warn_and_fall_back_to_full_mode) {
    usage_table t;
    const std::string got = render(t, 0);
    const std::string warning = "\nprint_program_usage(): WARNING: Usage flags not set properly.  "
                                "Defaulting to full mode.\n";
    ASSERT_EQ(got.substr(0, warning.size()), warning);
    // The rest is the full text, with the banner told the flags it was given.
    std::string full = golden("cmdline_usage_full.txt");
    full.replace(full.find("0xc0000"), 7, "0x00000");
    EXPECT_EQ(got.substr(warning.size()), full);
}

// With no groups and no descriptions, the single remaining argument (InputFile) falls under an
// implicit group that is named "<arguments>" both in the heading and in the usage line.
TEST(usage_text, table_without_groups_shows_the_implicit_group) {
    usage_table t;
    t.help.groups.clear();
    t.help.description1.clear();
    t.help.description2.clear();
    t.args.args.resize(1);
    const std::string got = render(t, USAGE_FULL, "tool");
    const std::string expected_tail = "\n\ntool usage is:\n\ntool <arguments>\n\n";
    EXPECT_NE(got.find(expected_tail), std::string::npos) << got;
    EXPECT_NE(
        got.find("\n\n\nArgument group <arguments>:\n\n\nArgument \"InputFile\" ; Required on "
                 "command line\n\nSyntax: InputFile=<path> or <path>\n\nThe file to read.\n\n"),
        std::string::npos)
        << got;
}

// Each row is one argument in group 0 with one syntax. Across the rows: full mode prefixes
// "Syntax:", and brief mode appends the requirement. Only mandatory arguments add the bare-value
// alternative. Optional booleans in brief mode drop the list of boolean words. List values are
// given in long form when full and short when brief.
TEST(usage_text, syntax_lines_follow_the_table_syntax) {
    struct row {
        u32 syntax;
        const char* argument;
        u32 flags;
        bool list;
        bool full;
        const char* expected;
    };
    const u32 mand = ARG_REQUIRED_CMDLINE;
    const u32 opt = ARG_OPTIONAL;
    const row rows[] = {
        {PROC_NAMED, "B", ARG_TYPE_BOOLEAN | mand, false, true,
         "Syntax: B or noB or <True|False|Yes|No|T|F|Y|N>\n"},
        {PROC_NAMED, "B", ARG_TYPE_BOOLEAN | mand, false, false,
         "B or noB or <True|False|Yes|No|T|F|Y|N> ; Required on command line\n"},
        {PROC_NAMED, "B", ARG_TYPE_BOOLEAN | opt, false, false, "B or noB ; Optional\n"},
        {PROC_NAMED, "L", ARG_TYPE_STRING_LIST | mand, true, true,
         "Syntax: L=\"all\"|<comma-separated list of elements in the set\n          {x|y}>\nor     "
         " "
         "\"all\"|<comma-separated list of elements in the set\n          {x|y}>\n"},
        {PROC_NAMED, "L", ARG_TYPE_STRING_LIST | mand, true, false,
         "L=\"all\"|<list from {x|y}>\n  or \"all\"|<list from {x|y}> ; Required on command "
         "line\n"},
        {PROC_NAMED, "E", ARG_TYPE_STRING | mand, true, true, "Syntax: E=<x|y>\n     or <x|y>\n"},
        {PROC_NAMED, "E", ARG_TYPE_STRING | opt, true, true, "Syntax: E=<x|y>\n"},
        {PROC_NAMED, "P", ARG_TYPE_STRING | opt, false, true, "Syntax: P=<value>\n"},
        {PROC_SINGLE_DASH, "P", ARG_TYPE_STRING | mand, false, true,
         "Syntax: -P <value> or <value>\n"},
        {PROC_SINGLE_DASH, "B", ARG_TYPE_BOOLEAN | opt, false, true, "Syntax: -B or -noB\n"},
        {PROC_DOUBLE_DASH, "P", ARG_TYPE_STRING | opt, false, false, "--P <value> ; Optional\n"},
        {PROC_DOUBLE_DASH, "L", ARG_TYPE_STRING_LIST | opt, true, true,
         "Syntax: --L \"all\"|<comma-separated list of elements in the set\n          {x|y}>\n"},
        {PROC_SINGLE_DASH, "L", ARG_TYPE_STRING_LIST | mand, true, false,
         "-L \"all\"|<list from {x|y}>\n  or \"all\"|<list from {x|y}> ; Required on command "
         "line\n"},
    };
    for (const row& r : rows) {
        usage_table t;
        t.help.groups.clear();
        // PROC_NAMED is cleared before the row's format is added, so exactly one format bit is
        // set. The refusal test shows that two are rejected.
        t.args.processing_flags = (t.args.processing_flags & ~PROC_NAMED) | r.syntax;
        cmdline_arg arg = make_arg(r.argument, r.flags, 0);
        if (r.list) {
            arg.list = {"x", "y"};
            arg.list_count = 2;
        }
        t.args.args = {arg};
        const std::string got = render(t, r.full ? USAGE_FULL : USAGE_BRIEF, "p");
        EXPECT_NE(got.find(r.expected), std::string::npos) << r.expected << "\n---\n" << got;
    }
}

// Case and length of the default word do not matter: "True" and "yes" mean the plain name, "n" and
// "F" mean the no- name. Each name carries the syntax's dash prefix.
TEST(usage_text, boolean_defaults_show_the_name_that_means_the_default) {
    struct row {
        u32 syntax;
        const char* default_text;
        const char* expected;
    };
    const row rows[] = {
        {PROC_NAMED, "True", "Flag or noFlag ; Optional ; Default: Flag\n"},
        {PROC_NAMED, "n", "Flag or noFlag ; Optional ; Default: noFlag\n"},
        {PROC_DOUBLE_DASH, "yes", "--Flag or --noFlag ; Optional ; Default: --Flag\n"},
        {PROC_SINGLE_DASH, "F", "-Flag or -noFlag ; Optional ; Default: -noFlag\n"},
    };
    for (const row& r : rows) {
        usage_table t;
        t.args.processing_flags = (t.args.processing_flags & ~PROC_NAMED) | r.syntax;
        cmdline_arg arg =
            make_arg("Flag", ARG_TYPE_BOOLEAN | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT, 0);
        arg.default_text = r.default_text;
        t.args.args = {arg};
        const std::string got = render(t, USAGE_BRIEF, "p");
        EXPECT_NE(got.find(r.expected), std::string::npos) << got;
    }
}

// Each row spoils one thing in an otherwise valid table and looks for its message. The first row's
// message prints both the input mask and the mask of valid bits. rc starts at 2, so only a real 0
// passes.
TEST(usage_text, refuses_bad_flags_and_tables) {
    struct row {
        const char* label;
        u32 processing_flags;
        int change; // 0 none, 1 no help info, 2 empty group name, 3 no requirement flag
        const char* message;
    };
    const u32 good = PROC_NAMED | PROC_CTX_REQUIRED | PROC_UNKNOWN_TOLERATED | PROC_VALUES_HIDDEN;
    const row rows[] = {
        {"extra bits", good | 0x80, 0,
         "print_program_usage(): Flags has extra bits set (Input bits: 0x000041a2, Valid bits: "
         "0x00017333)"},
        {"no context option", good & ~PROC_CTX_REQUIRED, 0,
         "print_program_usage(): Must specify an option to handle global memory context pointer"},
        {"both context options", good | PROC_CTX_OPTIONAL, 0,
         "print_program_usage(): Must specify exactly one option to handle global memory context "
         "pointer"},
        {"no syntax", good & ~PROC_NAMED, 0,
         "print_program_usage(): Must specify a command-line argument format (syntax)"},
        {"two syntaxes", good | PROC_DOUBLE_DASH, 0,
         "print_program_usage(): Must specify exactly one command-line argument format (syntax)"},
        {"no help info", good, 1,
         "print_program_usage(): Pointer to program help info structure may not be null"},
        {"empty group name", good, 2,
         "print_program_usage(): Argument group name at index 1 is null pointer / null string"},
        {"no requirement flag", good, 3,
         "print_program_usage(): Argument InputFile mandatory flags section is incorrect"},
    };
    for (const row& r : rows) {
        usage_table t;
        t.args.processing_flags = r.processing_flags;
        if (r.change == 1) {
            t.args.help_info = nullptr;
        } else if (r.change == 2) {
            t.help.groups[1].name.clear();
        } else if (r.change == 3) {
            t.args.args[0].flags &= ~ARG_REQUIRED_CMDLINE;
        }
        auto ctx = make_context();
        t.help.usage_flags = USAGE_BRIEF;
        u8 rc = 2;
        std::string out =
            capture_stdout([&] { rc = print_program_usage(ctx.get(), &t.args, "p"); });
        EXPECT_EQ(rc, 0) << r.label;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.label << "\n" << out;
    }
}

// The joined words are 18 letters plus 7 separators, 25 characters. A size of 26 is accepted,
// while 25 is refused with "current= 26", so the size must leave room for one more byte. A newline
// separator fails the graphic, space or tab rule.
TEST(usage_text, boolean_list_joins_the_display_words) {
    auto ctx = make_context();
    std::string out;
    ASSERT_EQ(list_valid_bool_strings(ctx.get(), &out, 512, '|'), 1);
    EXPECT_EQ(out, "True|False|Yes|No|T|F|Y|N");
    ASSERT_EQ(list_valid_bool_strings(ctx.get(), &out, 26, ' '), 1);
    EXPECT_EQ(out, "True False Yes No T F Y N");
    std::string msg = capture_stdout([&] {
        EXPECT_EQ(list_valid_bool_strings(ctx.get(), &out, 25, '|'), 0);
        EXPECT_EQ(list_valid_bool_strings(ctx.get(), &out, 512, '\n'), 0);
    });
    EXPECT_NE(msg.find("list_valid_bool_strings(): Output string too small for output (max= 25, "
                       "current= 26)"),
              std::string::npos);
    EXPECT_NE(msg.find("list_valid_bool_strings(): Separator character (0x0a) is not a graphic "
                       "character, space, or tab"),
              std::string::npos);
}

// Index 1 (Mode) has both a list and texts and prints one block per value. Index 2 (Tags) has a
// list but no texts, and index 0 (InputFile) has no list. The output holds only Mode's text, so
// both refusals return 0 and print nothing.
TEST(usage_text, value_help_needs_a_list_and_its_texts) {
    auto ctx = make_context();
    usage_table t;
    std::string out = capture_stdout([&] {
        EXPECT_EQ(print_arg_value_help(ctx.get(), t.args.args, 1), 1);
        EXPECT_EQ(print_arg_value_help(ctx.get(), t.args.args, 2), 0); // list without texts
        EXPECT_EQ(print_arg_value_help(ctx.get(), t.args.args, 0), 0); // no list
    });
    EXPECT_EQ(out, "\nWhen \"Mode\" is set to \"fast\":\n\nQuick pass.\n\nWhen \"Mode\" is set to "
                   "\"slow\":\n\nThorough pass.\n");
}
