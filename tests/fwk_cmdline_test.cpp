/*
 * Tests of the command-line framework: each test builds an argument table (cmd_table for plain
 * runs, props_table when a configuration directory and its properties file are involved), runs
 * handle_command_line on a made-up argv through run, and checks the returned code, each argument's
 * value, conversion and source bits, and the text printed to stdout. Most tests are tables of
 * rows, and every row gets a fresh global context and a fresh table, so nothing one row stores can
 * reach the next. The properties tests switch the current directory into a temporary directory for
 * their length, so a config_mod directory appears only where a test creates it. g_calls is a log
 * shared by the recording callbacks and the tests that check call order; it is cleared before each
 * run that is compared against it.
 */
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_usage.h"
#include "support/test_util.h"

#include <climits>
#include <filesystem>
#include <gtest/gtest.h>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

// The processing flags most tables use: named syntax, a required global context, unknown words
// fail, values hidden and no usage printed. Other sets are made by clearing one bit of a group and
// setting its alternative, because the flag-refusal test shows that each group must hold exactly
// one choice.
constexpr u32 named_flags =
    PROC_NAMED | PROC_CTX_REQUIRED | PROC_UNKNOWN_FAILS | PROC_VALUES_HIDDEN | PROC_NO_USAGE;

// Every argument starts with ARG_NO_VALUE set, so a check that finds this bit still set after a
// run proves that nothing stored a value, not even a default.
cmdline_arg make_arg(const char* name, u32 flags) {
    cmdline_arg arg;
    arg.name = name;
    // ARG_NO_VALUE is added to the caller's flags, so a type or option bit given here never clears
    // it.
    arg.flags = flags | ARG_NO_VALUE;
    return arg;
}

// The banner of the help info; the Version test expects this line to be the entire output of a
// Version run. The u32 argument is ignored.
void banner(global_context* ctx, u32) {
    fwk_print(ctx, "Banner 2.0\n");
}

// Positions in cmd_table's argument vector. They must follow the order of the push_back calls in
// the constructor, since the tests index t.args.args with them directly.
enum idx : u32 {
    i_input,
    i_output,
    i_verbose,
    i_count,
    i_level,
    i_tags,
    i_once,
    i_first,
    i_hidden,
    i_big,
    i_upper,
};

// The table every command-line case runs against.
struct cmd_table {
    // args.help_info points at this member, which is why copying is deleted: a copy would keep
    // pointing at the original's help.
    program_help_info help;
    arg_proc_context args;

    cmd_table(const cmd_table&) = delete; // args.help_info points into the object
    cmd_table& operator=(const cmd_table&) = delete;
    // Input and Output come first as the only mandatory arguments, so they take the first two
    // positional words. The optional arguments that follow each carry one option the cases check:
    // a default, a range, a word list, a case change, a repeat rule or a ban from the command
    // line.
    explicit cmd_table(u32 flags = named_flags) {
        help.banner = banner;
        args.processing_flags = flags;
        args.help_info = &help;
        // Input sets no max_value_length of its own, so only the global maximum bounds it.
        args.args.push_back(make_arg("Input", ARG_TYPE_STRING | ARG_REQUIRED_CMDLINE));
        cmdline_arg output = make_arg("Output", ARG_TYPE_STRING | ARG_REQUIRED_CMDLINE);
        // Output takes at most 8 characters: the 9-character long_value is refused both by
        // position and by name, and "12345678" is kept whole.
        output.max_value_length = 8;
        args.args.push_back(output);
        cmdline_arg verbose =
            make_arg("Verbose", ARG_TYPE_BOOLEAN | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT);
        // With no Verbose word, the run still leaves Verbose at "False" with converted value 0 and
        // the ARG_FROM_DEFAULT bit, as the first case checks.
        verbose.default_text = "False";
        args.args.push_back(verbose);
        cmdline_arg count =
            make_arg("Count", ARG_TYPE_INTEGER | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT);
        // A run without Count gets "5", converted to 5; the Help case shows that this default is
        // applied only when the second pass runs.
        count.default_text = "5";
        count.list_count = 2;
        // Both ends are inclusive: the validator rows accept -10, 100 and "0x64" (which is 100)
        // and refuse -11 and 101.
        count.range = {-10, 100};
        // integer_range_validator checks the value against the argument's range; it refuses Big,
        // which sets none.
        count.validator = integer_range_validator;
        args.args.push_back(count);
        // ARG_LOWER_CASE folds "HIGH" to "high" before string_list_validator sees it, while the
        // validator called directly refuses "LOW", so the validator itself does not fold case.
        cmdline_arg level = make_arg("Level", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_LOWER_CASE);
        level.list = {"low", "high"};
        level.list_count = 2;
        level.validator = string_list_validator;
        args.args.push_back(level);
        // A comma-separated subset of a, b and c; "ALL" in any letter case expands to "a,b,c", and
        // an empty or unknown item fails validation.
        cmdline_arg tags = make_arg("Tags", ARG_TYPE_STRING_LIST | ARG_OPTIONAL);
        tags.list = {"a", "b", "c"};
        tags.list_count = 3;
        tags.validator = string_list_list_validator;
        args.args.push_back(tags);
        // A second Once word is refused, and the message shows both the new word and the one
        // already stored.
        args.args.push_back(make_arg("Once", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_REPEAT_ERROR));
        // A second First word is ignored: "First=x first=y" leaves "x".
        args.args.push_back(
            make_arg("First", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_REPEAT_KEEP_FIRST));
        // Known to the table but refused on the command line with its own message, not as an
        // unknown word.
        args.args.push_back(
            make_arg("Hidden", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_NOT_ON_CMDLINE));
        // An integer without a range or validator, used for the strtol cases: hexadecimal, octal,
        // the 32-bit limits and trailing letters.
        args.args.push_back(make_arg("Big", ARG_TYPE_INTEGER | ARG_OPTIONAL));
        // ARG_UPPER_CASE turns "abc" into "ABC".
        args.args.push_back(make_arg("Upper", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_UPPER_CASE));
    }
};

// rc starts at 2, a code these tests never expect, so a run that never stores its result cannot
// pass as 0 or 1.
struct run_result {
    // The default of 2 stays only if the callback passed to capture_stdout never runs.
    u8 rc = 2;
    std::string output;
};

// argv[0] is a fixed program path, so words[0] is argv[1] and a message naming "argv[3]" refers to
// words[2]. The c_str pointers stay valid because words outlives the call.
run_result run(global_context* ctx, arg_proc_context& args, const std::vector<std::string>& words) {
    std::vector<const char*> argv{"/usr/bin/prog"};
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
    }
    run_result r;
    // Everything printed during the call, errors included, goes into r.output for the texts the
    // cases look for.
    r.output = capture_stdout([&] {
        r.rc = handle_command_line(ctx, &args, static_cast<u32>(argv.size()), argv.data());
    });
    return r;
}

// The converted value that means "do not compare"; any other value of converted is checked against
// converted_value.
constexpr s32 skip = INT_MIN;
// Compared by pointer in the loop below, so only this very pointer means "the argument keeps no
// value"; a different array holding the same text would be compared as an expected value.
const char* const no_value = "<no value>";

// What one argument must hold after a run; index selects the argument by its idx position.
struct value_check {
    u32 index;
    // Any pointer other than no_value is compared with the stored value and also requires
    // ARG_NO_VALUE to be cleared.
    const char* value; // no_value: the argument keeps no value
    s32 converted = skip;
    // Compared with the three source bits together, so a value that came from both the command
    // line and the file must list both.
    u32 source = 0; // value-source bits expected, 0 to skip
};

// One run: its words, the code it returns, the per-argument checks and texts that must appear in
// the output.
struct cmd_case {
    const char* label;
    std::vector<std::string> words;
    u8 rc;
    std::vector<value_check> values;
    // Each text only has to occur somewhere in the output; other text around it is allowed.
    std::vector<std::string> output; // texts the run must print
    // Tables built with these flags; a case replaces them to test another unknown-word or
    // value-display option.
    u32 flags = named_flags;
    // Compared with help_version_handled: 1 when Help or Version ended the run early, 0 otherwise.
    u8 stops = 0; // Help or Version shown
};

} // namespace

// The main table of command-line cases: positional and named forms, booleans, unknown words,
// length limits, repeats, integers, case folding, string lists, mandatory arguments, Help, Version
// and value display.
TEST(command_line, handles_words_as_the_table_says) {
    // Nine characters, one more than Output's limit of 8.
    const std::string long_value = "123456789";
    const std::vector<cmd_case> cases = {
        {"positional mandatory arguments",
         {"in.txt", "out.txt"},
         1,
         {{i_input, "in.txt", skip, ARG_FROM_CMDLINE},
          {i_output, "out.txt", skip, ARG_FROM_CMDLINE},
          {i_verbose, "False", 0, ARG_FROM_DEFAULT},
          {i_count, "5", 5, ARG_FROM_DEFAULT},
          {i_big, no_value, 0},
          {i_level, no_value}},
         {}},
        {"named in any order and letter case",
         {"OUTPUT=o", "inPut=i=j", "VERBOSE"},
         1,
         {{i_input, "i=j"}, {i_output, "o"}, {i_verbose, "True", 1, ARG_FROM_CMDLINE}},
         {}},
        {"boolean with a bare equals sign",
         {"i", "o", "verbose="},
         1,
         {{i_verbose, "True", 1}},
         {}},
        {"boolean with the no prefix", {"i", "o", "NoVerbose"}, 1, {{i_verbose, "False", 0}}, {}},
        {"boolean with a value",
         {"i", "o", "Verbose=yes"},
         0,
         {},
         {"handle_command_line(): argv[3]; explicit value not allowed for boolean argument\n",
          "\nExpected Verbose or noVerbose, but found (no)Verbose=<value>\n",
          "handle_command_line(): At least one error occurred processing command line "
          "arguments\n"}},
        {"named argument with an empty value",
         {"i", "o", "count="},
         0,
         {},
         {"handle_command_line(): argv[3]; Argument has no value\n",
          "\nExpected Count=<value>, but got Count=\n"}},
        {"named argument without equals sign",
         {"i", "o", "Count"},
         0,
         {},
         {"\nExpected Count=<value>, but got Count\n"}},
        {"unknown argument fails",
         {"i", "o", "Bogus=1"},
         0,
         {},
         {"handle_command_line(): argv[3]; Argument not recognized\n\nArgument text is: "
          "\"Bogus=1\"\n\n",
          "handle_command_line(): At least one unrecognized command line argument was "
          "specified\n"}},
        {"unknown argument tolerated",
         {"i", "o", "Bogus=1"},
         1,
         {{i_input, "i"}},
         {"handle_command_line(): argv[3]; Argument not recognized\n"},
         (named_flags & ~PROC_UNKNOWN_FAILS) | PROC_UNKNOWN_TOLERATED},
        {"bare word beyond the mandatory arguments",
         {"i", "o", "extra"},
         0,
         {},
         {"handle_command_line(): argv[3]; Argument not recognized\n"}},
        {"negative form of a non-boolean",
         {"i", "o", "noCount=3"},
         0,
         {},
         {"handle_command_line(): argv[3]; Argument not recognized\n"}},
        {"positional value holding an equals sign is refused",
         {"a=b", "o"},
         0,
         {{i_input, no_value}},
         {"handle_command_line(): argv[1]; Value of argument \"Input\" holds '=' and cannot be "
          "given by position.\n  Give it by name: Input=a=b\n",
          "handle_command_line(): At least one error occurred processing command line "
          "arguments\n"}},
        {"positional value too long is refused",
         {"i", long_value},
         0,
         {{i_output, no_value}},
         {"handle_command_line(): argv[2]; Value of argument \"Output\" given by position is too "
          "long\n\n",
          "\nArgument text is: \"123456789\"\n\n",
          "\n\nLen is: 9, Global max: 4095, Arg-level max: 8\n\n"}},
        {"positional value of the longest length is kept",
         {"i", "12345678"},
         1,
         {{i_output, "12345678"}},
         {}},
        {"word holding an equals sign in the place of an argument named elsewhere is unknown",
         {"Input=i", "a=b", "Output=o"},
         0,
         {},
         {"handle_command_line(): argv[2]; Argument not recognized\n\nArgument text is: "
          "\"a=b\"\n\n"}},
        {"the same word is ignored where unknown words are tolerated",
         {"Input=i", "a=b", "Output=o"},
         1,
         {{i_input, "i"}, {i_output, "o"}},
         {"handle_command_line(): argv[2]; Argument not recognized\n"},
         (named_flags & ~PROC_UNKNOWN_FAILS) | PROC_UNKNOWN_TOLERATED},
        {"positional value holding an equals sign is refused where unknown words are tolerated",
         {"i", "o=1"},
         0,
         {{i_output, no_value}},
         {"Give it by name: Output=o=1\n"},
         (named_flags & ~PROC_UNKNOWN_FAILS) | PROC_UNKNOWN_TOLERATED},
        {"named value too long",
         {"i", "Output=" + long_value},
         0,
         {},
         {"handle_command_line(): argv[2]; Argument value is too long\n\n",
          "\nArgument text is: \"Output=123456789\"\n\n",
          "\n\nLen is: 9, Global max: 4095, Arg-level max: 8\n\n"}},
        {"repeat replaces by default", {"Input=a", "o", "Input=b"}, 1, {{i_input, "b"}}, {}},
        {"positional then named replaces", {"a", "o", "input=c"}, 1, {{i_input, "c"}}, {}},
        {"repeat keeps the first", {"i", "o", "First=x", "first=y"}, 1, {{i_first, "x"}}, {}},
        {"repeat refused",
         {"i", "o", "Once=x", "once=y"},
         0,
         {},
         {"handle_command_line(): argv[4]; Argument is already set, and no duplicates allowed\n",
          "\nArgument text    is: \"once=y\"\nExisting setting is: \"Once=x\"\n\n"}},
        {"argument not allowed on the command line",
         {"i", "o", "Hidden=x"},
         0,
         {},
         {"handle_command_line(): argv[3]; recognized argument, but not valiid on command line\n"}},
        {"hexadecimal and octal integers",
         {"i", "o", "Count=0x10", "Big=010"},
         1,
         {{i_count, "0x10", 16}, {i_big, "010", 8}},
         {}},
        {"32-bit integer limits",
         {"i", "o", "Big=-2147483648", "Count=-10"},
         1,
         {{i_big, "-2147483648", INT32_MIN}, {i_count, "-10", -10}},
         {}},
        {"integer out of the 32-bit range",
         {"i", "o", "Big=2147483648"},
         0,
         {},
         {"handle_command_line(): Error calling strtol() for argument \"Big\"\n",
          "HCL(Args[])> Argument value is: \"2147483648\"\n",
          "\nThe system error message is:\n\nNumerical result out of range\n\n",
          "handle_command_line(): At least one error occurred in second pass through command line "
          "arguments\n"}},
        {"integer with letters after the digits",
         {"i", "o", "Big=12abc"},
         0,
         {},
         {"handle_command_line(): Error calling strtol() for argument \"Big\"\n"}},
        {"integer outside its range",
         {"i", "o", "Count=101"},
         0,
         {},
         {"handle_command_line(): argv[3]; Argument value on command line failed validation\n"
          "\nArgument text is: \"Count=101\"\n\n"}},
        {"value coerced to lower case before validation",
         {"i", "o", "Level=HIGH"},
         1,
         {{i_level, "high"}},
         {}},
        {"value coerced to upper case", {"i", "o", "Upper=abc"}, 1, {{i_upper, "ABC"}}, {}},
        {"enumeration refuses other words",
         {"i", "o", "Level=medium"},
         0,
         {},
         {"argv[3]; Argument value on command line failed validation"}},
        {"string list all", {"i", "o", "Tags=ALL"}, 1, {{i_tags, "a,b,c"}}, {}},
        {"string list subset", {"i", "o", "Tags=c,a"}, 1, {{i_tags, "c,a"}}, {}},
        {"string list with an empty item", {"i", "o", "Tags=a,,c"}, 0, {}, {"failed validation"}},
        {"string list with an unknown item", {"i", "o", "Tags=a,d"}, 0, {}, {"failed validation"}},
        {"mandatory argument missing",
         {"i"},
         0,
         {},
         {"handle_command_line(): Mandatory argument \"Output\" has no value\n",
          "handle_command_line(): At least one error occurred in second pass through command line "
          "arguments\n"}},
        {"help stops before the second pass",
         {"Help"},
         1,
         {{i_input, no_value}, {i_count, no_value}, {i_verbose, no_value}},
         {},
         named_flags,
         1},
        {"help with a value still shows help",
         {"help=whatever"},
         1,
         {{i_count, no_value}},
         {},
         named_flags,
         1},
        {"help then its negative form", {"i", "o", "Help", "noHelp"}, 1, {{i_count, "5", 5}}, {}},
        {"version stops", {"VERSION"}, 1, {{i_output, no_value}}, {}, named_flags, 1},
        {"show values",
         {"i", "o", "ShowArgValues", "Big=7"},
         1,
         {},
         {"\n\nArgument Values are:\n\n[VyDnFnLy] Argument \"Input\"=\"i\"\n",
          "[VyDyFnLn] Argument \"Verbose\"=\"False\" (boolean: FALSE)\n",
          "[VyDyFnLn] Argument \"Count\"=\"5\" (signed_intger: 5)\n",
          "[VnDnFnLn] Argument \"Level\" has no value\n",
          "[VyDnFnLy] Argument \"Big\"=\"7\" (signed_intger: 7)\n"}},
        {"show values switched off again",
         {"i", "o", "noShowArgValues"},
         1,
         {},
         {},
         (named_flags & ~PROC_VALUES_HIDDEN) | PROC_VALUES_SHOWN},
    };
    // Each case runs on its own context and table, and SCOPED_TRACE names the case in any failure.
    for (const cmd_case& c : cases) {
        SCOPED_TRACE(c.label);
        auto ctx = make_context();
        // The table takes the case's flags; most cases keep named_flags.
        cmd_table t(c.flags);
        run_result r = run(ctx.get(), t.args, c.words);
        EXPECT_EQ(r.rc, c.rc) << r.output;
        // Help and Version cases must set this to 1; every other case expects 0.
        EXPECT_EQ(t.args.help_version_handled, c.stops);
        for (const value_check& v : c.values) {
            const cmdline_arg& arg = t.args.args[v.index];
            // Pointer comparison with the no_value marker, not a text comparison.
            if (v.value == no_value) {
                EXPECT_NE(arg.flags & ARG_NO_VALUE, 0u) << arg.name << "=" << arg.value;
            } else {
                EXPECT_EQ(arg.flags & ARG_NO_VALUE, 0u) << arg.name;
                // The stored text after any case folding, list expansion or default.
                EXPECT_EQ(arg.value, v.value) << arg.name;
            }
            // With converted left at skip this check is skipped, so text-only checks need no
            // number.
            if (v.converted != skip) {
                EXPECT_EQ(arg.converted_value, v.converted) << arg.name;
            }
            // A source of 0 means the case does not check where the value came from.
            if (v.source != 0) {
                EXPECT_EQ(arg.flags & (ARG_FROM_CMDLINE | ARG_FROM_DEFAULT | ARG_FROM_PROPERTIES),
                          v.source)
                    << arg.name;
            }
        }
        for (const std::string& text : c.output) {
            EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n---\n" << r.output;
        }
        // The value display is expected exactly when the words hold the word "ShowArgValues" as
        // typed. So "noShowArgValues", even with PROC_VALUES_SHOWN set, must print no display, as
        // the last case requires.
        const bool show =
            std::find(c.words.begin(), c.words.end(), "ShowArgValues") != c.words.end();
        // The converse matters too: any other case that printed "Argument Values are:" fails here.
        EXPECT_EQ(r.output.find("Argument Values are:") != std::string::npos, show) << r.output;
    }
}

// Help and Version stop the run with success only when the line asks for no
// job: with a mandatory argument given (a file by position or by name) the
// word is most likely a file of that name, and the line is refused before any
// value is applied, with one message naming the word and how that file is
// given. A setting's word in a file's place gets the same hint when the line
// fails.
TEST(command_line, builtin_or_setting_word_in_a_file_place_is_never_a_silent_success) {
    // The same table with the dash syntax in place of the named one, for the row that checks the
    // hint in that syntax.
    const u32 dash_flags = (named_flags & ~PROC_NAMED) | PROC_SINGLE_DASH;
    // One row: the words, the expected code and early stop, and the one error message that must
    // appear.
    struct row {
        const char* label;
        std::vector<std::string> words;
        u8 rc;
        u8 stops;
        // An empty message requires that no "A file of that name" hint is printed at all.
        std::string message; // the one error message, "" for none
        u32 flags = named_flags;
    };
    // Part of the message printed for Help or Version in a file's place; with "The built-in word"
    // it selects the rows whose message must be the only one.
    const std::string no_job = " is the built-in word ";
    // Help and Version succeed only when given alone or with settings; a positional file beside
    // them, or the word in a file's place, fails with one hint. Giving the file by name, behind
    // ./, or cancelling Help with noHelp avoids the hint.
    const row rows[] = {
        {"Help alone", {"help"}, 1, 1, ""},
        {"Version alone", {"VERSION"}, 1, 1, ""},
        {"Help with settings", {"Help", "Verbose", "Count=7", "ShowArgValues"}, 1, 1, ""},
        {"Version with Help", {"version", "Help"}, 1, 1, ""},
        {"Version in the output's place",
         {"i", "VERSION"},
         0,
         0,
         "handle_command_line(): argv[2]; \"VERSION\" in the place of argument \"Output\" is the "
         "built-in word Version, which is given alone or with settings: no job is done.\n"
         "  A file of that name is given as Output=VERSION or ./VERSION\n"},
        {"Help in the input's place",
         {"help", "o"},
         0,
         0,
         "handle_command_line(): argv[1]; \"help\" in the place of argument \"Input\" is the "
         "built-in word Help, which is given alone or with settings: no job is done.\n"
         "  A file of that name is given as Input=help or ./help\n"},
        {"Help in the output's place, the input given by name",
         {"Input=i", "HELP"},
         0,
         0,
         "\"HELP\" in the place of argument \"Output\" is the built-in word Help, which is "
         "given alone or with settings: no job is done.\n"
         "  A file of that name is given as Output=HELP or ./HELP\n"},
        {"Version after both files",
         {"i", "o", "Version"},
         0,
         0,
         "handle_command_line(): argv[3]; The built-in word \"Version\" is given alone or with "
         "settings, not with an action or a file: no job is done.\n"
         "  A file of that name is given as <argument>=Version or ./Version\n"},
        {"Help with both files given by name",
         {"Output=o", "Input=i", "Count=3", "Help"},
         0,
         0,
         "argv[4]; The built-in word \"Help\" is given alone or with settings"},
        {"Version holding '=', given by name only",
         {"i", "version=1"},
         0,
         0,
         "handle_command_line(): argv[2]; The built-in word \"version=1\" is given alone or "
         "with settings, not with an action or a file: no job is done.\n"
         "  A file of that name is given by name: <argument>=version=1\n"},
        {"dash syntax",
         {"i", "-Version"},
         0,
         0,
         "\"-Version\" in the place of argument \"Output\" is the built-in word Version, which "
         "is given alone or with settings: no job is done.\n"
         "  A file of that name is given as -Output -Version or ./-Version\n",
         dash_flags},
        {"Help turned off again", {"i", "o", "Help", "noHelp"}, 1, 0, ""},
        {"the file given behind ./", {"./help", "o"}, 1, 0, ""},
        {"the file given by name", {"i", "Output=VERSION"}, 1, 0, ""},
        {"a setting in the input's place",
         {"Verbose", "o"},
         0,
         0,
         "handle_command_line(): argv[1]; \"Verbose\" in the place of argument \"Input\" is "
         "read as a setting's word, not as that argument's value.\n"
         "  A file of that name is given as Input=Verbose or ./Verbose\n"},
        {"ShowArgValues in the output's place",
         {"i", "showargvalues"},
         0,
         0,
         "\"showargvalues\" in the place of argument \"Output\" is read as a setting's word, not "
         "as that argument's value.\n"
         "  A file of that name is given as Output=showargvalues or ./showargvalues\n"},
        {"noHelp in the output's place",
         {"i", "noHelp"},
         0,
         0,
         "  A file of that name is given as Output=noHelp or ./noHelp\n"},
        {"a setting that takes a value, in the input's place",
         {"Count", "o"},
         0,
         0,
         "  A file of that name is given as Input=Count or ./Count\n"},
        {"a setting in a file's place, the argument given by name",
         {"Verbose", "o", "Input=i"},
         1,
         0,
         ""},
        {"Help in the place of an argument given by name",
         {"Help", "Input=i", "Output=o"},
         0,
         0,
         "argv[1]; The built-in word \"Help\" is given alone or with settings"},
        {"a setting in the place of an argument given by name, the line refused",
         {"Verbose", "Input=i", "Bogus"},
         0,
         0,
         ""},
        {"a setting with a value in a file's place, the line refused",
         {"i", "Count=1", "Bogus"},
         0,
         0,
         ""},
    };
    // Each row gets a fresh context and a table with the row's syntax flags.
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        auto ctx = make_context();
        cmd_table t(r.flags);
        run_result res = run(ctx.get(), t.args, r.words);
        EXPECT_EQ(res.rc, r.rc) << res.output;
        EXPECT_EQ(t.args.help_version_handled, r.stops);
        // Rows without a message must print no file hint; their code and stop flag were already
        // checked.
        if (r.message.empty()) {
            EXPECT_EQ(res.output.find("A file of that name"), std::string::npos) << res.output;
            continue;
        }
        // The message has to appear whole, including its second line that says how to give a file
        // of that name.
        EXPECT_NE(res.output.find(r.message), std::string::npos) << r.message << "\n---\n"
                                                                 << res.output;
        // For Help or Version found beside a job, the line is refused in the first pass: exactly
        // one message and no defaults applied.
        if (r.message.find(no_job) != std::string::npos ||
            r.message.find("The built-in word") != std::string::npos) {
            // One message, and no value applied: the second pass never ran.
            std::size_t messages = 0;
            // Counts each occurrence of the "handle_command_line():" prefix, starting each search
            // one character after the last match.
            for (std::size_t at = res.output.find("handle_command_line():");
                 at != std::string::npos; at = res.output.find("handle_command_line():", at + 1)) {
                ++messages;
            }
            // One message only: no second-pass errors and no closing summary about errors in the
            // second pass.
            EXPECT_EQ(messages, 1u) << res.output;
            // Verbose has a default from its text, so if the second pass had run it would hold
            // "False"; the bit still set shows it never did.
            EXPECT_NE(t.args.args[i_verbose].flags & ARG_NO_VALUE, 0u);
        }
    }
}

// Help output must match print_program_usage called directly: the full usage followed by the brief
// one. Version prints only the banner, a failing line ends with the brief usage, and PROC_NO_USAGE
// prints nothing.
TEST(command_line, help_prints_full_then_brief_usage_and_version_only_the_banner) {
    auto ctx = make_context();
    // Usage printing is on for this test; the last part turns it off again.
    const u32 flags = named_flags & ~PROC_NO_USAGE;
    // The oracle: the usage routine called directly in the two modes.
    std::string expected_help;
    std::string expected_brief;
    {
        cmd_table t(flags);
        // Full and brief usage, as the Help run is expected to request.
        t.help.usage_flags = flags | USAGE_BRIEF | USAGE_FULL;
        expected_help = capture_stdout([&] { print_program_usage(ctx.get(), &t.args, "prog"); });
        // Brief usage only; this text follows the full usage in the Help output.
        t.help.usage_flags = USAGE_BRIEF;
        expected_help += capture_stdout([&] { print_program_usage(ctx.get(), &t.args, "prog"); });
        // Same settings as the previous call, so expected_brief equals the second part of
        // expected_help.
        expected_brief = capture_stdout([&] { print_program_usage(ctx.get(), &t.args, "prog"); });
    }
    // Guards the oracle itself: if the direct call printed no usage, the comparisons below would
    // prove nothing.
    ASSERT_NE(expected_help.find("prog usage is:"), std::string::npos);

    cmd_table help(flags);
    run_result r = run(ctx.get(), help.args, {"Help"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.output, expected_help);
    // The Help run leaves usage_flags at the full-and-brief value, the same value the oracle used.
    EXPECT_EQ(help.help.usage_flags, flags | USAGE_BRIEF | USAGE_FULL);

    cmd_table version(flags);
    r = run(ctx.get(), version.args, {"Version"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(version.args.help_version_handled, 1);
    // The whole output is the banner line: no usage and no other messages.
    EXPECT_EQ(r.output, "Banner 2.0\n");

    // After an error the brief usage follows the messages.
    cmd_table bad(flags);
    r = run(ctx.get(), bad.args, {"i", "o", "Bogus"});
    EXPECT_EQ(r.rc, 0);
    ASSERT_GE(r.output.size(), expected_brief.size());
    // The brief usage is the tail of the output, after all the error messages.
    EXPECT_EQ(r.output.substr(r.output.size() - expected_brief.size()), expected_brief);

    // No usage at all under PROC_NO_USAGE.
    cmd_table quiet(flags | PROC_NO_USAGE);
    // Help still stops the run with success even when nothing is printed.
    r = run(ctx.get(), quiet.args, {"Help"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.output, "");
}

namespace {

// The order of callback calls as "what:name" entries, filled by the recording callbacks and
// compared whole by the tests.
std::vector<std::string> g_calls;

// Logs the event with the argument's name, or with an empty name when the table holds no
// arguments, and reports success so the run goes on.
u8 record_call(global_context*, arg_proc_context* args, u32 index, const char* what) {
    // The name is read through the index, so index must be inside args whenever args is not empty.
    g_calls.push_back(std::string(what) + ":" + (args->args.empty() ? "" : args->args[index].name));
    return 1;
}
u8 rec_validator(global_context* c, arg_proc_context* a, u32 i) {
    return record_call(c, a, i, "validate");
}
u8 rec_setup(global_context* c, arg_proc_context* a, u32 i) {
    return record_call(c, a, i, "setup");
}
// Logs only "cleanup": the cleanup callback is called for the run as a whole, not for one
// argument.
u8 rec_cleanup(global_context*, arg_proc_context*, u32) {
    g_calls.push_back("cleanup");
    return 1;
}
// Logs like rec_setup but returns 0, to make one argument's external setup fail.
u8 fail_setup(global_context* c, arg_proc_context* a, u32 i) {
    record_call(c, a, i, "setup");
    return 0;
}

} // namespace

// Each row breaks one rule of the processing flags or the table and expects the run to return 0
// with the matching message. The cleanup callback must then be the only callback run, exactly
// once.
TEST(command_line, refuses_bad_processing_flags_and_tables) {
    struct row {
        const char* label;
        u32 flags;
        int change;
        const char* message;
    };
    // The change column selects the edit made to the table in the switch below; 0 leaves the table
    // as built and tests the flags alone.
    const row rows[] = {
        {"extra bits", named_flags | 0x8, 0,
         "handle_command_line(): Flags has extra bits set (Input bits: 0x0001411a, Valid bits: "
         "0x00017333)"},
        {"no context option", named_flags & ~PROC_CTX_REQUIRED, 0,
         "handle_command_line(): Must specify an option to handle global memory context pointer"},
        {"two unknown options", named_flags | PROC_UNKNOWN_TOLERATED, 0,
         "handle_command_line(): Must specify exactly one option to handle unknown arguments"},
        {"no display option", named_flags & ~PROC_VALUES_HIDDEN, 0,
         "handle_command_line(): Must specify whether to display arguments"},
        {"two syntaxes", named_flags | PROC_SINGLE_DASH, 0,
         "handle_command_line(): Must specify exactly one command-line argument format (syntax)"},
        {"mandatory after optional", named_flags, 1,
         "handle_command_line(): Mandatory argument 03 specified after non-mandatory argument 02"},
        {"name length limit", named_flags, 2,
         "handle_command_line(): Max name length 512 is longer than global max 511\n\nArgument "
         "Name "
         "is: \"Input\"\n\n"},
        {"value length limit", named_flags, 3,
         "handle_command_line(): Max value length 4096 is longer than global max 4095"},
        {"two configuration-directory arguments", named_flags, 4,
         "handle_command_line(): 2 arguments set up for the configuration directory\n\nFirst   "
         "config dir argument name is: \"Once\"\nCurrent config dir argument name is: \"First\"\n"},
        {"default from an empty text", named_flags, 5,
         "handle_command_line(): Default-from-string specified, but default-value string is null "
         "pointer"},
        {"no help info", named_flags, 6,
         "handle_command_line(): Pointer to program help info structure may not be null"},
    };
    // Each row starts from a freshly built table, so one edit never carries into the next row.
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        auto ctx = make_context();
        cmd_table t(r.flags);
        // With cleanup recorded, the check at the end shows that a refused table still gets
        // exactly one cleanup call and no other recorded callback.
        t.args.cleanup_fn = rec_cleanup;
        // Each case breaks one rule of the table while the flags stay valid.
        switch (r.change) {
        case 1:
            // Count at index 3 becomes mandatory while Verbose at index 2 stays optional, which
            // the message reports as argument 03 after non-mandatory argument 02.
            t.args.args[3].flags |= ARG_REQUIRED_CMDLINE;
            break;
        case 2:
            // One above the global name limit of 511 given in the message.
            t.args.args[0].max_name_length = 512;
            break;
        case 3:
            // One above the global value limit of 4095 given in the message.
            t.args.args[0].max_value_length = 4096;
            break;
        case 4:
            // Two arguments use the configuration-directory handler; the message names Once (index
            // 6) as the first and First (index 7) as the current one.
            t.args.args[i_once].defaulting = handle_config_dir_arg;
            t.args.args[i_first].defaulting = handle_config_dir_arg;
            break;
        case 5:
            // Verbose keeps ARG_DEFAULT_FROM_TEXT but loses the text that flag depends on.
            t.args.args[i_verbose].default_text.clear();
            break;
        case 6:
            // No help info at all, which the run refuses before it reads any word.
            t.args.help_info = nullptr;
            break;
        default:
            break;
        }
        // Cleared right before the run so that only this row's calls are compared.
        g_calls.clear();
        run_result res = run(ctx.get(), t.args, {"i", "o"});
        EXPECT_EQ(res.rc, 0);
        EXPECT_NE(res.output.find(r.message), std::string::npos) << res.output;
        // Only the per-argument table errors (changes 2 to 5) are also expected to end with the
        // summary about a badly set-up argument structure.
        if (r.change >= 2 && r.change <= 5) {
            EXPECT_NE(res.output.find("handle_command_line(): At least one command line argument "
                                      "structure element is set up incorrectly"),
                      std::string::npos);
        }
        // Exactly one entry: cleanup ran once, and no validator or setup ran.
        EXPECT_EQ(g_calls, std::vector<std::string>{"cleanup"});
    }
    // Null processing context and, when required, a null global context return at once.
    std::string out = capture_stdout([] {
        const char* argv[] = {"p"};
        // A null processing context returns 0 at once, with the first expected message.
        EXPECT_EQ(handle_command_line(nullptr, nullptr, 1, argv), 0);
        cmd_table t;
        t.args.cleanup_fn = rec_cleanup;
        g_calls.clear();
        // A null global context under PROC_CTX_REQUIRED also returns 0, and returns before
        // cleanup, so g_calls stays empty.
        EXPECT_EQ(handle_command_line(nullptr, &t.args, 1, argv), 0);
        EXPECT_TRUE(g_calls.empty());
    });
    // Both messages come from the single captured block above.
    EXPECT_NE(out.find("handle_command_line(): Invalid null argument processing context pointer"),
              std::string::npos);
    EXPECT_NE(out.find("\nhandle_command_line: Invalid null global context pointer\n"),
              std::string::npos);
}

// In the single- and double-dash syntaxes a named argument takes its value from the next word. A
// word with a space stays one value, and a missing value or a bad one fails naming the argument's
// word.
TEST(command_line, dash_syntaxes_take_the_value_from_the_next_word) {
    struct row {
        u32 syntax;
        std::vector<std::string> words;
        u8 rc;
        const char* input;
        s32 verbose;
        const char* message = ""; // printed by the run
    };
    // The value check at the end uses find, and an empty message is found at position 0 of any
    // output, so rows without a message check only the code and the values.
    const row rows[] = {
        {PROC_SINGLE_DASH, {"-input", "a b", "-Output", "o", "-noverbose"}, 1, "a b", 0},
        {PROC_DOUBLE_DASH, {"--INPUT", "x", "--output", "o", "--verbose"}, 1, "x", 1},
        {PROC_SINGLE_DASH,
         {"i", "o", "-Count"},
         0,
         "i",
         skip,
         "handle_command_line(): argv[3]; Argument has no value\n"},
        {PROC_DOUBLE_DASH, {"i", "o", "-verbose"}, 0, "i", skip},
        // A failure after the value was stored names the argument's word, as
        // every other failure of that word does.
        {PROC_SINGLE_DASH,
         {"i", "o", "-Count", "200"},
         0,
         "i",
         skip,
         "handle_command_line(): argv[3]; Argument value on command line failed validation\n"
         "\nArgument text is: \"-Count 200\"\n\n"},
        {PROC_DOUBLE_DASH,
         {"i", "o", "--Tags", "a,x"},
         0,
         "i",
         skip,
         "handle_command_line(): argv[3]; Argument value on command line failed validation\n"
         "\nArgument text is: \"--Tags a,x\"\n\n"},
    };
    for (const row& r : rows) {
        auto ctx = make_context();
        // The named syntax is replaced by the row's dash syntax; the other flags stay as
        // named_flags.
        cmd_table t((named_flags & ~PROC_NAMED) | r.syntax);
        run_result res = run(ctx.get(), t.args, r.words);
        EXPECT_EQ(res.rc, r.rc) << res.output;
        // Failing rows still expect Input to hold "i": the positional word is stored before the
        // later word fails.
        EXPECT_EQ(t.args.args[i_input].value, r.input);
        // Only the first two rows give Verbose; the others use skip to leave it unchecked.
        if (r.verbose != skip) {
            EXPECT_EQ(t.args.args[i_verbose].converted_value, r.verbose);
        }
        // Prints the expected text and the whole output when it is missing.
        EXPECT_NE(res.output.find(r.message), std::string::npos) << r.message << "\n---\n"
                                                                 << res.output;
    }
}

// Accepts true, yes, t, y, false, no, f and n in any letter case. Anything else, including "1", a
// longer word, a leading space or an empty text, returns 0, prints a message and leaves the output
// untouched.
TEST(boolean_text, converts_the_eight_words_in_any_case) {
    auto ctx = make_context();
    struct row {
        const char* text;
        u8 rc;
        u8 value;
    };
    // An output value of 9 after a failure shows that a refused text never writes the output.
    const row rows[] = {
        {"true", 1, 1},  {"TRUE", 1, 1}, {"Yes", 1, 1}, {"t", 1, 1}, {"Y", 1, 1},
        {"false", 1, 0}, {"No", 1, 0},   {"F", 1, 0},   {"n", 1, 0}, {"nO", 1, 0},
        {"1", 0, 9},     {"yess", 0, 9}, {" y", 0, 9},  {"", 0, 9},
    };
    for (const row& r : rows) {
        // Reset for each row, so a row that writes nothing is seen as still 9.
        u8 value = 9;
        std::string out = capture_stdout([&] {
            EXPECT_EQ(bool_string_to_bool_value(ctx.get(), r.text, &value), r.rc) << r.text;
        });
        EXPECT_EQ(value, r.value) << r.text;
        // Success prints nothing and every failure prints something.
        EXPECT_EQ(out.empty(), r.rc == 1) << out;
    }
    std::string out = capture_stdout([&] {
        u8 v = 0;
        bool_string_to_bool_value(ctx.get(), "x", &v);
        // 513 characters, one over the 512 limit the expected message gives.
        bool_string_to_bool_value(ctx.get(), std::string(513, 'y').c_str(), &v);
        bool_string_to_bool_value(ctx.get(), "", &v);
        // A null text gets its own message, distinct from the empty text of the call before.
        bool_string_to_bool_value(ctx.get(), nullptr, &v);
        // A null output pointer is refused even for a valid word.
        bool_string_to_bool_value(ctx.get(), "y", nullptr);
    });
    EXPECT_EQ(out,
              "\nbool_string_to_bool_value(): Input boolean value string \"x\" is invalid\n"
              "\nbool_string_to_bool_value(): Input boolean value string too long.  Current: 513, "
              "Max: 512\n"
              "\nbool_string_to_bool_value(): boolean value string may not be a null string\n"
              "\nbool_string_to_bool_value(): boolean value string may not be a null pointer\n"
              "\nbool_string_to_bool_value(): pointer to output boolean value may not be a null "
              "pointer\n");
}

namespace {

// A table of one argument holding `value` with `flags`.
arg_proc_context option_table(const char* value, u32 flags) {
    // The table holds only index 0, so the option rows that pass index 1 use an index outside the
    // table; they expect 0, no setter call and no output.
    arg_proc_context args;
    // The argument's other fields keep their defaults; only its value and flags are set.
    args.args.resize(1);
    args.args[0].value = value;
    args.args[0].flags = flags;
    return args;
}

// What test mode prints for a setter call with `value_line`.
std::string shown_call(global_context* ctx, const char* setter, const std::string& value_line) {
    // The expected test-mode text: the whole block between the ignore-lines markers, and the
    // context pointer between the ignore-value markers, followed by the given value line.
    return strprintf("\n\n%s\n\nWould have called %s() with arguments:\n\n  CTX= %s %s %s\n%s\n\n"
                     "%s\n\n",
                     ignore_lines_begin, setter, ignore_value_begin, fmt_ptr(ctx).c_str(),
                     ignore_value_end, value_line.c_str(), ignore_lines_end);
}

} // namespace

// In test mode the text option prints the value cut to the given length ("abcdefgh" with length 4
// shows "abcd") and never calls the setter. Otherwise it passes the whole value to the setter and
// returns the setter's result. An argument with no value returns 1 and does nothing.
TEST(option_callbacks, text_option_shows_the_cut_value_in_test_mode_and_applies_it_otherwise) {
    struct row {
        const char* value;
        u32 flags;
        u32 index;
        u8 test_mode;
        u8 rc;
        const char* applied; // null: the setter is not called
        const char* shown;   // null: nothing is printed
    };
    // Rows with index 1 address an argument outside the one-element table, in and out of test
    // mode.
    const row rows[] = {
        {"abcdefgh", ARG_FROM_CMDLINE, 0, 1, 1, nullptr, "  Path= \"abcd\""},
        {"ab", ARG_FROM_CMDLINE, 0, 1, 1, nullptr, "  Path= \"ab\""},
        {"abcdefgh", ARG_FROM_CMDLINE, 0, 0, 1, "abcdefgh", nullptr},
        {"refuse", ARG_FROM_CMDLINE, 0, 0, 0, "refuse", nullptr},
        {"abc", ARG_NO_VALUE, 0, 1, 1, nullptr, nullptr},
        {"abc", ARG_NO_VALUE, 0, 0, 1, nullptr, nullptr},
        {"abc", ARG_FROM_CMDLINE, 1, 0, 0, nullptr, nullptr},
        {"abc", ARG_FROM_CMDLINE, 1, 1, 0, nullptr, nullptr},
    };
    for (const row& r : rows) {
        auto ctx = make_context();
        get_fwk(ctx.get())->cmdline_test_mode = r.test_mode;
        // A fresh one-argument table each row, holding the row's value and flags.
        arg_proc_context args = option_table(r.value, r.flags);
        std::string applied;
        bool called = false;
        u8 rc = 9;
        std::string out = capture_stdout([&] {
            // "set_path" is the setter name shown in test mode, "Path" the label of the value
            // line, and 4 the length the shown value is cut to.
            rc = text_option_callback(ctx.get(), &args, r.index, "set_path", "Path", 4,
                                      [&](const std::string& value) -> u8 {
                                          called = true;
                                          applied = value;
                                          // The setter refuses only the value "refuse", so that
                                          // row checks that a failing setter's 0 becomes the
                                          // callback's result.
                                          return value == "refuse" ? 0 : 1;
                                      });
        });
        EXPECT_EQ(rc, r.rc) << r.value;
        EXPECT_EQ(called, r.applied != nullptr) << r.value;
        EXPECT_EQ(applied, r.applied != nullptr ? r.applied : "") << r.value;
        // Outside test mode, and whenever nothing is shown, the whole output must be empty.
        EXPECT_EQ(out, r.shown != nullptr ? shown_call(ctx.get(), "set_path", r.shown) : "")
            << r.value;
    }
}

// The boolean option converts the word before it checks test mode, so a bad word fails with the
// conversion message even in test mode. A good word is shown as 1 or 0 in test mode and passed to
// the setter otherwise.
TEST(option_callbacks, boolean_option_converts_before_test_mode_and_a_bad_word_fails) {
    struct row {
        const char* value;
        u32 flags;
        u8 test_mode;
        u8 rc;
        int applied; // -1: the setter is not called
        const char* shown;
        const char* error;
    };
    // The last row has an invalid word but no value, so nothing is converted and the call succeeds
    // silently.
    const row rows[] = {
        {"Yes", ARG_FROM_CMDLINE, 1, 1, -1, "  Flag= 1", nullptr},
        {"f", ARG_FROM_CMDLINE, 1, 1, -1, "  Flag= 0", nullptr},
        {"TRUE", ARG_FROM_CMDLINE, 0, 1, 1, nullptr, nullptr},
        {"no", ARG_FROM_CMDLINE, 0, 1, 0, nullptr, nullptr},
        {"maybe", ARG_FROM_CMDLINE, 1, 0, -1, nullptr,
         "\nbool_string_to_bool_value(): Input boolean value string \"maybe\" is invalid\n"},
        {"maybe", ARG_NO_VALUE, 1, 1, -1, nullptr, nullptr},
    };
    for (const row& r : rows) {
        auto ctx = make_context();
        get_fwk(ctx.get())->cmdline_test_mode = r.test_mode;
        arg_proc_context args = option_table(r.value, r.flags);
        int applied = -1;
        u8 rc = 9;
        std::string out = capture_stdout([&] {
            // The setter records the converted 0 or 1 and always succeeds, so only conversion or
            // test mode can change the result.
            rc = boolean_option_callback(ctx.get(), &args, 0, "set_flag", "Flag",
                                         [&](u8 value) -> u8 {
                                             applied = value;
                                             return 1;
                                         });
        });
        EXPECT_EQ(rc, r.rc) << r.value;
        EXPECT_EQ(applied, r.applied) << r.value;
        std::string expected = r.shown != nullptr ? shown_call(ctx.get(), "set_flag", r.shown) : "";
        // A conversion error is expected instead of the test-mode text, never in addition to it.
        if (r.error != nullptr) {
            expected = r.error;
        }
        EXPECT_EQ(out, expected) << r.value;
    }
}

// Each validator called directly returns 1 or 0 and prints nothing, whatever the value. The last
// part shows that a string list of 256 items is accepted and one of 257 is refused.
TEST(validators, accept_and_refuse_silently) {
    auto ctx = make_context();
    struct row {
        arg_callback_fn fn;
        u32 index;
        std::string value;
        u8 expected;
    };
    // A string list may repeat items ("c,b,a,a" passes) but not end with an empty item or use
    // another separator. An integer beyond 32 bits ("4294967301") or with trailing letters fails
    // the range check.
    const std::vector<row> rows = {
        {standard_boolean_validator, i_verbose, "YES", 1},
        {standard_boolean_validator, i_verbose, "maybe", 0},
        {standard_boolean_validator, i_verbose, "", 0},
        {string_list_validator, i_level, "low", 1},
        {string_list_validator, i_level, "LOW", 0},
        {string_list_list_validator, i_tags, "a", 1},
        {string_list_list_validator, i_tags, "c,b,a,a", 1},
        {string_list_list_validator, i_tags, "a,", 0},
        {string_list_list_validator, i_tags, "", 0},
        {string_list_list_validator, i_tags, "a;b", 0},
        {integer_range_validator, i_count, "-10", 1},
        {integer_range_validator, i_count, "100", 1},
        {integer_range_validator, i_count, "0x64", 1},
        {integer_range_validator, i_count, "101", 0},
        {integer_range_validator, i_count, "-11", 0},
        {integer_range_validator, i_count, "5x", 0},
        {integer_range_validator, i_count, "4294967301", 0},
        {integer_range_validator, i_big, "5", 0}, // no range
    };
    for (const row& r : rows) {
        // A fresh table for each row, so the value set below is the only change from the
        // constructor.
        cmd_table t;
        t.args.args[r.index].value = r.value;
        std::string out;
        u8 rc = 2;
        out = capture_stdout([&] { rc = r.fn(ctx.get(), &t.args, r.index); });
        EXPECT_EQ(rc, r.expected) << t.args.args[r.index].name << "=" << r.value;
        // Validators stay silent even when they refuse.
        EXPECT_EQ(out, "");
    }
    cmd_table t;
    t.args.args[i_tags].value = "a";
    // Starting from "a", 255 more ",a" pieces make 256 items.
    for (int i = 1; i < 256; ++i) {
        t.args.args[i_tags].value += ",a"; // 256 items
    }
    EXPECT_EQ(string_list_list_validator(ctx.get(), &t.args, i_tags), 1);
    // One more item, 257 in all, is one past the limit.
    t.args.args[i_tags].value += ",a"; // 257 items
    // The output of the failing call is captured and dropped; only its result is checked.
    capture_stdout([&] { EXPECT_EQ(string_list_list_validator(ctx.get(), &t.args, i_tags), 0); });
}

// string_list_expand_all replaces a whole value of "all", in any letter case, with every element
// joined by commas. A value that only contains "all" is left as it is. A string argument that is
// not a string list returns 0 unchanged.
TEST(string_lists, all_expands_to_every_element) {
    auto ctx = make_context();
    cmd_table t;
    struct row {
        u32 index;
        const char* value;
        u8 rc;
        const char* expected;
    };
    // The rows share one table and each overwrites the value it checks, so the order of rows does
    // not matter.
    const row rows[] = {
        {i_tags, "all", 1, "a,b,c"},   {i_tags, "aLL", 1, "a,b,c"}, {i_tags, "a,b", 1, "a,b"},
        {i_tags, "all,a", 1, "all,a"}, {i_level, "all", 0, "all"}, // not a string list
    };
    for (const row& r : rows) {
        t.args.args[r.index].value = r.value;
        // The vector of arguments is passed, not the whole processing context.
        EXPECT_EQ(string_list_expand_all(ctx.get(), t.args.args, r.index), r.rc) << r.value;
        EXPECT_EQ(t.args.args[r.index].value, r.expected);
    }
    // The joined list must fit the argument's own buffer.
    t.args.args[i_tags].max_value_length = 4;
    t.args.args[i_tags].value = "all";
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(string_list_expand_all(ctx.get(), t.args.args, i_tags), 0); });
    EXPECT_NE(out.find("string_list_expand_all(): Failed getting argument values list for argument "
                       "Tags"),
              std::string::npos);
}

// ---- the properties file of the configuration directory ------------------------------

namespace {

// Sets one empty text per argument plus one more, then creates the hash table that holds the
// file's entries; the result of creating the table is the result of init.
u8 props_init(global_context* ctx, arg_proc_context* args, u32) {
    args->property_values.assign(args->args.size() + 1, std::string());
    return get_small_hash_table(ctx, &args->properties, 1, HASH_KEY_STRING);
}

// Safe to call when init never created the table. It clears the pointer afterwards, which lets the
// tests check properties == nullptr to show cleanup ran.
u8 props_cleanup(global_context* ctx, arg_proc_context* args, u32) {
    if (args->properties == nullptr) {
        return 1;
    }
    // The table is passed in both pointer positions.
    u8 rc = free_small_hash_table(ctx, args->properties, args->properties, 1);
    args->properties = nullptr;
    return rc;
}

// Positions in props_table's argument vector, in the order of its push_back calls.
enum pidx : u32 { p_cfg, p_name, p_path, p_keep, p_strict, p_secret, p_level, p_flag };

// A table whose first argument is the configuration directory, handled by handle_config_dir_arg,
// which reads mod.properties from that directory. The arguments after it cover the properties
// rules: replaced by the file, kept from the command line, an error when repeated, banned from the
// file, plus a plain and a boolean argument.
struct props_table {
    program_help_info help;
    arg_proc_context args;
    props_table(const props_table&) = delete; // args.help_info points into the object
    props_table& operator=(const props_table&) = delete;
    // The init and cleanup callbacks create and free the properties hash table around each run.
    props_table() {
        args.processing_flags = named_flags;
        args.help_info = &help;
        args.init_fn = props_init;
        args.cleanup_fn = props_cleanup;
        // The module name behind both the file name "mod.properties" and the default directory
        // "config_mod" that the tests create in the current directory.
        args.config_module = "mod";
        cmdline_arg cfg = make_arg("ConfigDir", ARG_TYPE_STRING | ARG_OPTIONAL);
        // The defaulting handler finds the directory (given, or config_mod when present), reads
        // the file and checks its entries against the table.
        cfg.defaulting = handle_config_dir_arg;
        // Stores the directory, which the tests read back with get_config_directory or as
        // configuration_directory.
        cfg.external_setup = set_config_directory_A;
        args.args.push_back(cfg);
        cmdline_arg name = make_arg("Name", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT);
        name.default_text = "default-name";
        args.args.push_back(name);
        cmdline_arg path = make_arg("Path", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT);
        path.default_text = "default-path";
        args.args.push_back(path);
        // A file value does not replace a value already given on the command line.
        args.args.push_back(
            make_arg("Keep", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_PROPS_AFTER_CMDLINE_IGNORED));
        // A file value for an argument already given on the command line is an error.
        args.args.push_back(
            make_arg("Strict", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_PROPS_AFTER_CMDLINE_ERROR));
        // Allowed on the command line, refused when it appears in the file.
        args.args.push_back(
            make_arg("Secret", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_NOT_IN_PROPERTIES));
        args.args.push_back(make_arg("Level", ARG_TYPE_STRING | ARG_OPTIONAL));
        cmdline_arg flag =
            make_arg("Flag", ARG_TYPE_BOOLEAN | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT);
        // "no" converts to 0; a file value that does not convert fails the run in its second pass.
        flag.default_text = "no";
        args.args.push_back(flag);
    }
};

// The file is left readable and writable by its owner only, since a file that group or others can
// write is refused.
void write_props(const std::string& path, std::string_view text) {
    write_file(path, text);
    // Applied after writing, so the permissions are set whatever the process's umask gave.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Runs with the current directory inside a fresh temporary directory.
struct in_temp_cwd {
    // Declared before old, so the directory exists before the current path is saved and changed.
    temp_dir dir;
    // Read when the object is made, before the constructor body switches to the temporary
    // directory.
    fs::path old = fs::current_path();
    in_temp_cwd() { fs::current_path(dir.path()); }
    // Returns to the old directory before the temporary directory member is destroyed, so the
    // process never sits in a removed directory.
    ~in_temp_cwd() { fs::current_path(old); }
};

} // namespace

// A file value beats a default and, unless the argument forbids it, also replaces a command-line
// value, while Keep keeps the command-line value. The directory must be stored and the properties
// table freed after every run.
TEST(properties_file, precedence_is_command_line_file_then_default) {
    in_temp_cwd cwd;
    const std::string cfg = cwd.dir.file("cfgdir");
    fs::create_directory(cfg);
    // The "\r\n" line must still give "from-file". {{{level}}} refers to the key "level", which
    // names no argument and so serves only as a token. <CFG> and {{{ConfigDir}}} both become the
    // directory, and the unknown key "Unused" must not fail the run.
    const std::string file_text = "# settings\n"
                                  "Name=from-file\r\n"
                                  "Path=<CFG>/keys/{{{level}}}.txt\n"
                                  "Keep=file-keep\n"
                                  "level=lower-token\n"
                                  "Level=L-{{{ConfigDir}}}\n"
                                  "Unused=1\n";
    // mod.properties inside the directory the first word names.
    write_props(cfg + "/mod.properties", file_text);
    struct row {
        const char* label;
        std::vector<std::string> words;
        std::vector<std::pair<u32, std::string>> values;
        std::vector<std::pair<u32, u32>> sources;
    };
    // The argument name is given in lower case, which the named syntax accepts.
    const std::string cfg_arg = "configdir=" + cfg;
    // The first row shows file over default; the second shows the file replacing command-line
    // values except for Keep.
    const std::vector<row> rows = {
        {"file over default",
         {cfg_arg},
         {{p_name, "from-file"},
          {p_path, cfg + "/keys/lower-token.txt"},
          {p_keep, "file-keep"},
          {p_level, "L-" + cfg},
          {p_flag, "no"}},
         {{p_name, ARG_FROM_PROPERTIES}, {p_flag, ARG_FROM_DEFAULT}, {p_cfg, ARG_FROM_CMDLINE}}},
        {"file replaces the command line unless the argument says otherwise",
         {cfg_arg, "name=cmd", "KEEP=cmd-keep", "path=cmd-path"},
         {{p_name, "from-file"}, {p_keep, "cmd-keep"}, {p_path, cfg + "/keys/lower-token.txt"}},
         {{p_name, ARG_FROM_PROPERTIES | ARG_FROM_CMDLINE}, {p_keep, ARG_FROM_CMDLINE}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        auto ctx = make_context();
        props_table t;
        run_result res = run(ctx.get(), t.args, r.words);
        // A failing run stops the row, since its values would mean nothing.
        ASSERT_EQ(res.rc, 1) << res.output;
        for (const auto& [index, value] : r.values) {
            EXPECT_EQ(t.args.args[index].value, value) << t.args.args[index].name;
        }
        for (const auto& [index, bits] : r.sources) {
            // Checks the three source bits together: Name given on the command line and then in
            // the file shows both bits.
            EXPECT_EQ(t.args.args[index].flags &
                          (ARG_FROM_CMDLINE | ARG_FROM_PROPERTIES | ARG_FROM_DEFAULT),
                      bits)
                << t.args.args[index].name;
        }
        std::string stored;
        // The directory set_config_directory_A stored must equal the one named on the command
        // line.
        get_config_directory(ctx.get(), &stored);
        EXPECT_EQ(stored, cfg);
        // properties_table freed by props_cleanup, which also clears the pointer.
        EXPECT_EQ(t.args.properties, nullptr); // the cleanup ran
    }
}

// Without a config_mod directory in the current directory, ConfigDir stays without a value,
// defaults stand, and <CFG> expands to nothing. Once config_mod exists, it becomes ConfigDir's
// default and its file is read.
TEST(properties_file, default_directory_is_read_when_present_and_skipped_when_absent) {
    in_temp_cwd cwd;
    {
        auto ctx = make_context();
        props_table t;
        // No words at all: neither file is mandatory in props_table.
        run_result res = run(ctx.get(), t.args, {});
        ASSERT_EQ(res.rc, 1) << res.output;
        // No directory was found, so ConfigDir keeps no value.
        EXPECT_NE(t.args.args[p_cfg].flags & ARG_NO_VALUE, 0u);
        EXPECT_EQ(t.args.args[p_name].value, "default-name");
        EXPECT_EQ(get_fwk(ctx.get())->configuration_directory, "");
        // With no configuration directory the macro keeps only its rest.
        std::string path = "<CFG>/x";
        // "<CFG>/x" gives "/x" while no configuration directory is stored.
        ASSERT_EQ(expand_path_macros(ctx.get(), &path, 1290, 0), 1);
        EXPECT_EQ(path, "/x");
    }
    // The absolute path of config_mod in the temporary current directory, the form the stored
    // value is compared against.
    const std::string dflt = fs::current_path().string() + "/config_mod";
    fs::create_directory(dflt);
    // Path=<CFG> alone checks that the macro becomes the directory itself.
    write_props(dflt + "/mod.properties", "Name=dflt-file\nPath=<CFG>\n");
    {
        auto ctx = make_context();
        props_table t;
        run_result res = run(ctx.get(), t.args, {});
        ASSERT_EQ(res.rc, 1) << res.output;
        EXPECT_EQ(t.args.args[p_cfg].value, dflt);
        // Of the two bits only ARG_FROM_DEFAULT is set: the directory was found, not given.
        EXPECT_EQ(t.args.args[p_cfg].flags & (ARG_NO_VALUE | ARG_FROM_DEFAULT), ARG_FROM_DEFAULT);
        EXPECT_EQ(t.args.args[p_name].value, "dflt-file");
        // The lone macro expands to the default directory's path.
        EXPECT_EQ(t.args.args[p_path].value, dflt);
        EXPECT_EQ(get_fwk(ctx.get())->configuration_directory, dflt);
    }
}

// Each row sets up one forbidden file or command line and expects the run to return 0 with its
// messages. The directory is stored only in the row that fails after the file was accepted, and
// the properties table is freed in every row.
TEST(properties_file, refuses_what_the_table_forbids) {
    in_temp_cwd cwd;
    const std::string cfg = cwd.dir.file("c");
    fs::create_directory(cfg);
    struct row {
        const char* label;
        // An empty file text means that the row runs with no file in the directory.
        std::string file; // empty: no file
        std::vector<std::string> words;
        std::vector<std::string> messages;
        fs::perms perms = fs::perms::owner_read | fs::perms::owner_write;
        // Only the boolean row expects the directory stored; every other row fails before the
        // directory is kept.
        bool directory_stored = false;
    };
    // The rows cover a missing file, keys the file may not hold, a repeat Strict forbids, values
    // too long after expansion, a directory name too long, a file others can write, and a boolean
    // that does not convert.
    const std::vector<row> rows = {
        {"file missing from a given directory",
         "",
         {},
         {"handle_config_dir_arg(): Config file does not exist.\n\nFile name is:\n\n" + cfg +
          "/mod.properties\n\n"}},
        {"file sets the configuration directory",
         "ConfigDir=/tmp\n",
         {},
         {"handle_config_dir_arg(): Argument \"ConfigDir\" not allowed in config file.\n"}},
        {"argument not allowed in the file",
         "Secret=x\n",
         {},
         {"handle_config_dir_arg(): Argument \"Secret\" not allowed in config file.\n",
          "handle_config_dir_arg(): An error occurred when cross-checking arguments with config "
          "file entries.\n",
          "handle_command_line(): Argument value defaulting function for argument \"ConfigDir\" "
          "failed\n"}},
        {"file repeats a command-line argument that forbids it",
         "Strict=f\n",
         {"Strict=c"},
         {"handle_config_dir_arg(): Argument \"Strict\" is already set, and no duplicates "
          "allowed.\nExisting setting is: \"Strict=c\"\n\n"}},
        {"expanded value too long",
         "Path=<CFG>" + std::string(1291 - 15, 'x') + "\n",
         {},
         {"handle_config_dir_arg(): Expanded path for argument \"Path\" would be too long.\n  "
          "Max= 1290, Actual= 1291\n"}},
        {"file value too long after expansion",
         "Level={{{ConfigDir}}}" + std::string(1275, 'v') + "\n",
         {},
         {"expand_property_tokens(): Expanded text would be too long.",
          "handle_config_dir_arg(): Failed trying to expand property tokens in value for argument "
          "\"Level\".\n"}},
        {"configuration directory longer than its field",
         "",
         {"ConfigDir=" + std::string(1100, 'd')},
         {"handle_config_dir_arg(): Config directory name too long (max= 1024, actual= 1100)"}},
        {"file others can write",
         "Name=x\n",
         {},
         {"writable by group or others", cfg + "/mod.properties"},
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write},
        {"boolean from the file must convert",
         "Flag=perhaps\n",
         {},
         {"handle_command_line(): Error converting boolean string to boolean value for argument "
          "\"Flag\"\n",
          "HCL(Args[])> Argument value is: \"perhaps\"\n"},
         fs::perms::owner_read | fs::perms::owner_write,
         true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        // Removes the last row's file, so a row without a file text really has none.
        fs::remove(cfg + "/mod.properties");
        if (!r.file.empty()) {
            write_props(cfg + "/mod.properties", r.file);
            fs::permissions(cfg + "/mod.properties", r.perms);
        }
        auto ctx = make_context();
        props_table t;
        // ConfigDir is always the first word; a row's own words follow it.
        std::vector<std::string> words = {"ConfigDir=" + cfg};
        words.insert(words.end(), r.words.begin(), r.words.end());
        run_result res = run(ctx.get(), t.args, words);
        // Every row must fail.
        EXPECT_EQ(res.rc, 0);
        for (const std::string& m : r.messages) {
            EXPECT_NE(res.output.find(m), std::string::npos) << m << "\n---\n" << res.output;
        }
        // The directory is expected only where directory_stored says so; elsewhere it stays empty.
        EXPECT_EQ(get_fwk(ctx.get())->configuration_directory,
                  r.directory_stored ? cfg : std::string());
        EXPECT_EQ(t.args.properties, nullptr);
    }
}

// Keys in the file match argument names exactly: "name" sets no argument, so Name keeps its
// default. It still serves as the token {{{name}}}, while {{{NAME}}} matches nothing and stays as
// written.
TEST(properties_file, tokens_in_another_letter_case_do_not_set_arguments) {
    in_temp_cwd cwd;
    const std::string cfg = cwd.dir.file("c");
    fs::create_directory(cfg);
    // Level refers to the same key in two letter cases.
    write_props(cfg + "/mod.properties", "name=lower\nLevel={{{name}}}-{{{NAME}}}\n");
    auto ctx = make_context();
    props_table t;
    run_result res = run(ctx.get(), t.args, {"ConfigDir=" + cfg});
    ASSERT_EQ(res.rc, 1) << res.output;
    // The lower-case key did not reach the Name argument.
    EXPECT_EQ(t.args.args[p_name].value, "default-name");
    // Only the exact-case token was replaced; the other is kept unchanged.
    EXPECT_EQ(t.args.args[p_level].value, "lower-{{{NAME}}}");
}

namespace {

// Logs "init" and then does props_init's work, so the order test sees init and cleanup around the
// other calls.
u8 rec_props_init(global_context* ctx, arg_proc_context* args, u32 index) {
    g_calls.push_back("init");
    return props_init(ctx, args, index);
}

u8 rec_props_cleanup(global_context* ctx, arg_proc_context* args, u32 index) {
    g_calls.push_back("cleanup");
    return props_cleanup(ctx, args, index);
}

} // namespace

// The order test: init comes first, the configuration-directory argument's setup comes first
// although it sits last, each argument's validator comes before its setup, and cleanup ends every
// run. A failing setup and a Help run also end with cleanup.
TEST(command_line, calls_callbacks_in_fixed_order_and_cleans_up_on_every_way_out) {
    in_temp_cwd cwd; // no default configuration directory here
    auto ctx = make_context();
    // Shapes a cmd_table into three arguments (Input, Output and Cfg) with recording callbacks;
    // second_setup becomes Output's setup.
    auto table = [](cmd_table& t, arg_callback_fn second_setup) {
        t.args.init_fn = rec_props_init;
        t.args.cleanup_fn = rec_props_cleanup;
        t.args.config_module = "mod";
        // Shrinking to three keeps Input and Output as built, with their names, and drops the
        // rest.
        t.args.args.resize(3);
        for (cmdline_arg& a : t.args.args) {
            a.validator = rec_validator;
            a.external_setup = rec_setup;
        }
        // Output loses ARG_REQUIRED_CMDLINE and becomes optional with the default "d", so the
        // single word "x" is enough and Output's setup still gets a value.
        t.args.args[1].flags =
            ARG_TYPE_STRING | ARG_OPTIONAL | ARG_NO_VALUE | ARG_DEFAULT_FROM_TEXT;
        t.args.args[1].default_text = "d";
        t.args.args[1].external_setup = second_setup;
        // The configuration-directory argument sits last but goes first.
        t.args.args[2] = make_arg("Cfg", ARG_TYPE_STRING | ARG_OPTIONAL);
        t.args.args[2].defaulting = handle_config_dir_arg;
        // Cfg's setup runs even though no directory is found in the temporary directory.
        t.args.args[2].external_setup = rec_setup;
    };

    g_calls.clear();
    cmd_table ok;
    table(ok, rec_setup);
    // Only "x", which becomes Input by position.
    run_result r = run(ctx.get(), ok.args, {"x"});
    EXPECT_EQ(r.rc, 1) << r.output;
    // Init, then Cfg's setup, then Input and Output each validated before its setup, then cleanup.
    const std::vector<std::string> expected = {"init",        "validate:Input",  "setup:Cfg",
                                               "setup:Input", "validate:Output", "setup:Output",
                                               "cleanup"};
    EXPECT_EQ(g_calls, expected);
    // The order the run used: Cfg (index 2), then Input, then Output.
    EXPECT_EQ(ok.args.processing_order, (std::vector<u32>{2, 0, 1}));

    g_calls.clear();
    cmd_table failing;
    // Output's setup now fails after logging its call.
    table(failing, fail_setup);
    r = run(ctx.get(), failing.args, {"x"});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(g_calls.back(), "cleanup");
    // The failure names the argument and the default value it was given.
    EXPECT_NE(r.output.find("handle_command_line(): External value setup function for argument "
                            "\"Output\" failed\n\nArgument value is: \"d\"\n"),
              std::string::npos)
        << r.output;
    // Cleanup still runs after the failure and reports success, with the error mark.
    EXPECT_NE(r.output.find("\nHCL(Args[])> Command-line argument processing cleanup function "
                            "succeeded [err]\n"),
              std::string::npos)
        << r.output;

    g_calls.clear();
    cmd_table help;
    table(help, rec_setup);
    // Help ends the run before any validator or setup: only init and cleanup are logged.
    r = run(ctx.get(), help.args, {"Help"});
    EXPECT_EQ(g_calls, (std::vector<std::string>{"init", "cleanup"}));
}

// An argument that must appear in the properties file is checked only when a file was read. With
// no file the run succeeds and the argument keeps no value; a file without it fails; a file with
// it supplies the value.
TEST(properties_file, arguments_required_there_are_checked_only_when_a_file_was_read) {
    in_temp_cwd cwd;
    auto with_required = [] {
        // Built on the heap because props_table cannot be copied or moved, and its help_info
        // pointer must stay valid.
        auto t = std::make_unique<props_table>();
        // Appended last, so args.back() is this argument.
        t->args.args.push_back(make_arg("Req", ARG_TYPE_STRING | ARG_REQUIRED_PROPERTIES));
        return t;
    };
    {
        auto ctx = make_context();
        auto t = with_required();
        run_result res = run(ctx.get(), t->args, {});
        EXPECT_EQ(res.rc, 1) << res.output;
        // Nothing was read, so the requirement is not applied.
        EXPECT_NE(t->args.args.back().flags & ARG_NO_VALUE, 0u);
    }
    const std::string dflt = fs::current_path().string() + "/config_mod";
    fs::create_directory(dflt);
    write_props(dflt + "/mod.properties", "Name=x\n");
    {
        auto ctx = make_context();
        auto t = with_required();
        run_result res = run(ctx.get(), t->args, {});
        // The file exists but lacks Req, so the run must fail with the message below.
        EXPECT_EQ(res.rc, 0);
        EXPECT_NE(res.output.find("handle_config_dir_arg(): Required argument \"Req\" not found in "
                                  "config file.\n"),
                  std::string::npos)
            << res.output;
    }
    write_props(dflt + "/mod.properties", "Req=here\n");
    {
        auto ctx = make_context();
        auto t = with_required();
        run_result res = run(ctx.get(), t->args, {});
        EXPECT_EQ(res.rc, 1) << res.output;
        // The value comes from the file.
        EXPECT_EQ(t->args.args.back().value, "here");
    }
}

namespace {

// A custom print function used in place of the standard line; it prints "custom " and the value,
// and succeeds.
u8 print_ok(global_context* ctx, arg_proc_context* args, u32 index) {
    fwk_printf(ctx, "custom %s\n", args->args[index].value.c_str());
    return 1;
}

// A print function that fails without printing anything.
u8 print_fails(global_context*, arg_proc_context*, u32) {
    return 0;
}

} // namespace

// With PROC_VALUES_SHOWN the values are listed without the ShowArgValues word. A custom print is
// used where set. A failing print adds a message with the value and the list goes on, and the run
// returns 0 with a closing summary after the last argument, Upper.
TEST(command_line, value_display_uses_print_functions_and_reports_their_failures) {
    auto ctx = make_context();
    // The display option is switched from hidden to shown; the other flags stay.
    cmd_table t((named_flags & ~PROC_VALUES_HIDDEN) | PROC_VALUES_SHOWN);
    t.args.args[i_input].value_print = print_ok;
    t.args.args[i_output].value_print = print_fails;
    run_result r = run(ctx.get(), t.args, {"in", "out"});
    EXPECT_EQ(r.rc, 0);
    // The custom line for Input, then the failure message for Output, then the standard line for
    // Verbose, in that order.
    EXPECT_NE(
        r.output.find("\n\nArgument Values are:\n\ncustom in\n\nhandle_command_line(): Custom "
                      "print function for argument \"Output\" failed\nArgument value is: "
                      "\"out\"\n\n[VyDyFnLn] Argument \"Verbose\"=\"False\" (boolean: "
                      "FALSE)\n"),
        std::string::npos)
        << r.output;
    // The summary follows the line of Upper, the table's last argument.
    EXPECT_NE(
        r.output.find("[VnDnFnLn] Argument \"Upper\" has no value\n\n\nhandle_command_line(): "
                      "At least one error occurred trying to print command line arguments\n"),
        std::string::npos)
        << r.output;
}

// Every echo of a word or value a user gave shows its control characters and
// the bytes that are not UTF-8 as "\xNN": nothing the user typed drives the
// terminal, and each message stays on its lines.
TEST(command_line, echoed_words_and_values_show_control_bytes_and_broken_utf8_escaped) {
    // A row: the words, the echo as it must appear escaped, and the flags to build the table with.
    struct row {
        const char* label;
        std::vector<std::string> words;
        std::string shown; // the echo, escaped
        u32 flags = named_flags;
    };
    // Every path that echoes user text is covered: unknown words, positional hints, long values,
    // validation failures, repeats, strtol failures, the dash syntax, built-in words and the value
    // display.
    const std::vector<row> rows = {
        {"unknown word",
         {"i", "o", "Bogus=\x1B[31mred"},
         "Argument text is: \"Bogus=\\x1B[31mred\""},
        {"positional word with an equals sign",
         {"\x1B[31m=x", "o"},
         "  Give it by name: Input=\\x1B[31m=x\n"},
        {"positional word with a line feed and an equals sign",
         {"a\n=b", "o"},
         "  Give it by name: Input=a\\x0A=b\n"},
        {"positional word too long",
         {"i", "\x01\x02\xFF\xFE\x01\x02\xFF\xFE\x01"},
         "Argument text is: \"\\x01\\x02\\xFF\\xFE\\x01\\x02\\xFF\\xFE\\x01\""},
        {"named value too long",
         {"i", "Output=\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"},
         "Argument text is: \"Output=\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\\xFF\""},
        {"value failing validation",
         {"i", "o", "Level=\x9B\xC2\x9B"},
         "Argument text is: \"Level=\\x9B\\xC2\\x9B\""},
        {"repeated value",
         {"i", "o", "Once=a\x07", "once=\x1B"},
         "Argument text    is: \"once=\\x1B\"\nExisting setting is: \"Once=a\\x07\""},
        {"integer that does not convert", {"i", "o", "Big=1\x1B"}, "Argument value is: \"1\\x1B\""},
        {"dash syntax value",
         {"i", "o", "-Count", "\r200"},
         "Argument text is: \"-Count \\x0D200\"",
         (named_flags & ~PROC_NAMED) | PROC_SINGLE_DASH},
        {"built-in word with a job",
         {"i", "Help=\x1B[2J"},
         "The built-in word \"Help=\\x1B[2J\" is given alone or with settings, not with an "
         "action or a file: no job is done.\n"
         "  A file of that name is given by name: <argument>=Help=\\x1B[2J\n"},
        {"shown values",
         {"\x1B]0;X\x07", "o", "ShowArgValues"},
         "[VyDnFnLy] Argument \"Input\"=\"\\x1B]0;X\\x07\"\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        auto ctx = make_context();
        cmd_table t(r.flags);
        run_result res = run(ctx.get(), t.args, r.words);
        EXPECT_NE(res.output.find(r.shown), std::string::npos) << r.shown << "\n---\n"
                                                               << res.output;
        // Beyond the one echo, the whole output must hold nothing terminal_unsafe reports.
        EXPECT_EQ(terminal_unsafe(res.output), "") << res.output;
    }
}

// A properties file value longer than its argument takes is refused, naming
// the line, like the same value on the command line; the arguments after the
// configuration directory are then left alone: none of them is applied.
TEST(properties_file, a_value_longer_than_its_argument_takes_is_refused_naming_its_line) {
    // Name's limit is set per row. A value over it, anywhere in the file, is refused with its line
    // number and length, and the arguments after ConfigDir are left alone. A value of exactly the
    // limit is taken whole and the run goes on.
    in_temp_cwd cwd;
    const std::string cfg = cwd.dir.file("c");
    fs::create_directory(cfg);
    struct row {
        const char* label;
        std::string file;
        u32 max_length;
        std::string message; // empty: the value is taken whole
    };
    // v1100 exceeds the limit of 1024 and v1299 the limit of 1290; their prefixes build values
    // just below, at or just above a limit.
    const std::string v1100(1100, 'v');
    const std::string v1299(1299, 'w');
    const std::vector<row> rows = {
        {"1100 characters for a directory of 1024", "# settings\n\nName=" + v1100 + "\n", 1024,
         "handle_config_dir_arg(): Line 3 of the properties file; Argument \"Name\" value is too "
         "long:\n\n" +
             cfg + "/mod.properties\n\n\n\nLen is: 1100, Global max: 4095, Arg-level max: 1024\n"},
        {"1299 characters for a value of 1290", "Name=x\nName=" + v1299 + "\n", 1290,
         "handle_config_dir_arg(): Line 2 of the properties file; Argument \"Name\" value is too "
         "long:\n\n" +
             cfg + "/mod.properties\n\n\n\nLen is: 1299, Global max: 4095, Arg-level max: 1290\n"},
        {"one character over after a repeat",
         "Name=" + v1299 + "\n\nName=" + v1100.substr(0, 1025) + "\n", 1024,
         "handle_config_dir_arg(): Line 3 of the properties file; Argument \"Name\" value is too "
         "long:"},
        {"the longest value is taken whole", "Name=" + v1100.substr(0, 1024) + "\n", 1024, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        write_props(cfg + "/mod.properties", r.file);
        auto ctx = make_context();
        props_table t;
        // Only Name's limit changes; the others keep the table's settings.
        t.args.args[p_name].max_value_length = r.max_length;
        // A setter that must not run once the file is refused.
        static bool applied;
        applied = false;
        // A lambda without captures, so that it converts to the callback pointer type; that is why
        // it sets a static flag instead of a captured one. It is reset before each row.
        t.args.args[p_path].external_setup = [](global_context*, arg_proc_context*, u32) -> u8 {
            applied = true;
            return 1;
        };
        run_result res = run(ctx.get(), t.args, {"ConfigDir=" + cfg});
        // An empty message marks the row whose value must be accepted.
        if (r.message.empty()) {
            EXPECT_EQ(res.rc, 1) << res.output;
            // The whole value, 1024 characters, is kept with no cut.
            EXPECT_EQ(t.args.args[p_name].value, v1100.substr(0, r.max_length));
            EXPECT_TRUE(applied);
            continue;
        }
        EXPECT_EQ(res.rc, 0);
        EXPECT_NE(res.output.find(r.message), std::string::npos) << r.message << "\n---\n"
                                                                 << res.output;
        // The long value is refused, not cut to fit.
        EXPECT_EQ(res.output.find("will be truncated"), std::string::npos) << res.output;
        // Path's setup did not run, so nothing after the configuration directory was applied.
        EXPECT_FALSE(applied) << "an argument was applied after the file was refused";
        EXPECT_EQ(t.args.properties, nullptr);
    }
}

// A value from the file that fails its checks is shown escaped, with its line.
TEST(properties_file, a_refused_value_is_shown_escaped_with_its_line) {
    // A bad file value is echoed escaped: with its line and the file path when a validator refuses
    // it, or with the standard conversion message when the boolean does not convert.
    in_temp_cwd cwd;
    const std::string cfg = cwd.dir.file("c");
    fs::create_directory(cfg);
    struct row {
        const char* label;
        std::string file;
        bool validated; // the argument has a validator
        std::string shown;
    };
    const std::vector<row> rows = {
        {"validator refuses", "# x\nFlag=\x1B[31mno\n", true,
         "\nLine 2 of the properties file:\n\n" + cfg +
             "/mod.properties\n\nArgument value is: "
             "\"\\x1B[31mno\"\n"},
        {"boolean does not convert", "Strict=1\nFlag=\x01\x02\xFF\xFE\n", false,
         "\nHCL(Args[])> Argument value is: \"\\x01\\x02\\xFF\\xFE\"\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        write_props(cfg + "/mod.properties", r.file);
        auto ctx = make_context();
        props_table t;
        // Only the first row adds the validator; the second row fails in the boolean conversion.
        if (r.validated) {
            t.args.args[p_flag].validator = standard_boolean_validator;
        }
        run_result res = run(ctx.get(), t.args, {"ConfigDir=" + cfg});
        EXPECT_EQ(res.rc, 0);
        EXPECT_NE(res.output.find(r.shown), std::string::npos) << r.shown << "\n---\n"
                                                               << res.output;
        // Nothing from the file's bytes reaches the output unescaped.
        EXPECT_EQ(terminal_unsafe(res.output), "") << res.output;
    }
}
