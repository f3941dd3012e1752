/*
 * Tests for the crypt and tamro subcontexts that hang off a global context. They cover the
 * records' default values, how the constructors refuse null pointers, the exact text the two dump
 * functions print, and how the tamro setters, getters and command-line option callbacks behave.
 * Most tests build a context with settings_ctx and then read the records back through get_crypt,
 * get_tamro and get_fwk. Console output is captured with capture_stdout and compared exactly, by
 * suffix or by substring, so message wording and the order of output lines are part of what these
 * tests pin down.
 */
#include "crypt/crypt_context.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_args.h"
#include "fwk/fwk_platform.h"
#include "support/test_util.h"
#include "tamro/tamro_context.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace tamro_test;

namespace {

// Registers the tamro subcontext and then the crypt subcontext, and expects 1 from each. EXPECT_EQ
// is used rather than ASSERT, so a failed registration is reported but the context is still
// returned to the caller.
std::unique_ptr<global_context> settings_ctx() {
    auto ctx = make_context();
    EXPECT_EQ(register_subcontext(ctx.get(), tamro_slot, get_tamro_context), 1);
    EXPECT_EQ(register_subcontext(ctx.get(), crypt_slot, get_crypt_context), 1);
    return ctx;
}

// Builds an argument list holding one argument named "Arg". Callbacks pick it with index 0. The
// callback test passes index 1 on purpose, to go past this single entry.
arg_proc_context one_arg(const std::string& value, u32 flags = ARG_FROM_CMDLINE) {
    arg_proc_context args;
    cmdline_arg arg;
    arg.name = "Arg";
    arg.value = value;
    arg.flags = flags;
    args.args.push_back(arg);
    return args;
}

// This is how the dump prints a null pointer: "0x" followed by sixteen zero digits. The expected
// dump text uses it for every empty list and every unset pointer.
const std::string null_ptr = "0x0000000000000000";

} // namespace

TEST(crypt_subcontext, fresh_record_holds_the_defaults) {
    auto ctx = settings_ctx();
    const crypt_context* c = get_crypt(ctx.get());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->admin_bytes, 0x06040100u);
    EXPECT_EQ(c->save_admin_bytes, 1);
    EXPECT_EQ(c->max_effective_password_length, 255u);
    EXPECT_EQ(c->pw_char_complexity_mandatory, 1);
    EXPECT_EQ(c->keyfile_soft_max, 512u);
    EXPECT_EQ(c->keyfile_hard_max, 1024u);
    // The default is the largest u64 value, which the dump later prints in decimal as
    // 18446744073709551615.
    EXPECT_EQ(c->max_virtual_file_size, 0xFFFFFFFFFFFFFFFFull);
    EXPECT_EQ(c->ki_flags, 0x00010001u);
    EXPECT_EQ(c->give_feedback, 1);
    EXPECT_EQ(c->use_test_limits, 0);
    EXPECT_EQ(c->write_padding_file, 0);
    EXPECT_EQ(c->keyfile_name_free_first, nullptr);
    EXPECT_EQ(c->keyfile_name_free_last, nullptr);
    EXPECT_EQ(c->keyfile_name_free_count, 0u);
    EXPECT_EQ(c->keyfile_free_first, nullptr);
    EXPECT_EQ(c->keyfile_free_last, nullptr);
    EXPECT_EQ(c->keyfile_free_count, 0u);
    EXPECT_EQ(c->names_values_first, nullptr);
    EXPECT_EQ(c->name_key_hash, nullptr);
    for (const std::string* s :
         {&c->keyfiles_base_dir, &c->gpg_home_directory, &c->ki_base_directory}) {
        EXPECT_TRUE(s->empty());
    }
    // The GnuPG program is found by its plain name unless a setting names another.
    EXPECT_EQ(c->gpg_executable_path, "gpg");
    // Every generator slot is all zeros.
    for (const auto& slot : c->rnd_gen) {
        // Each slot is checked byte by byte, so every member of the slot must be zero before any
        // seeding, generator state included.
        const auto* bytes = reinterpret_cast<const unsigned char*>(&slot);
        EXPECT_TRUE(
            std::all_of(bytes, bytes + sizeof slot, [](unsigned char b) { return b == 0; }));
    }

    // The tamro record starts with three empty strings and interactive mode off.
    const tamro_context* t = get_tamro(ctx.get());
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(t->action_value.empty());
    EXPECT_TRUE(t->input_file_path.empty());
    EXPECT_TRUE(t->output_file_path.empty());
    EXPECT_EQ(t->interactive_mode, 0);
}

// A constructor given a null record pointer returns 0 and prints a message naming itself. Neither
// constructor is given a record in this test.
TEST(crypt_subcontext, constructors_refuse_a_null_record_pointer) {
    auto ctx = make_context();
    std::string out = capture_stdout([&] {
        EXPECT_EQ(get_crypt_context(ctx.get(), nullptr), 0);
        EXPECT_EQ(get_tamro_context(ctx.get(), nullptr), 0);
    });
    // The two messages are matched exactly and in call order, crypt first.
    EXPECT_EQ(out, "\nget_crypt_context(): Invalid null encryption context pointer pointer\n"
                   "\nget_tamro_context(): Invalid null tamro context pointer pointer\n");
    // Here the record pointer is valid but the global context is null. That reaches a separate
    // check with its own message, and only the crypt constructor is tested for it.
    std::unique_ptr<subcontext> rec;
    out = capture_stdout([&] { EXPECT_EQ(get_crypt_context(nullptr, &rec), 0); });
    EXPECT_EQ(out, "\nget_crypt_context: Invalid null global context pointer\n");
}

TEST(crypt_subcontext, dump_shows_every_field_and_no_generator_output) {
    auto ctx = settings_ctx();
    crypt_context* c = get_crypt(ctx.get());
    c->gpg_home_directory = "/home/u/.gnupg";
    std::vector<u32> seed(256, 0x01020304);
    // Seeds generator 2 from 256 words. The other generator slots stay unseeded, which gives the
    // dump below both seeded and unseeded rows.
    ASSERT_EQ(initialize_random_generator(ctx.get(), 2, seed.data(), 256), 1);
    u32 bits = 0;
    // Draws 4 bits from generator 2, which changes that slot's counters and its cached number.
    ASSERT_EQ(get_random_bits(ctx.get(), 2, 4, &bits), 1);
    // Keeps the first result word and the cached number so the test can later confirm that neither
    // appears anywhere in the dump.
    const u32 first_result = c->rnd_gen[2].generator.randrsl[0];
    const u32 cached = c->rnd_gen[2].cached_number;

    std::string out = capture_stdout([&] { EXPECT_EQ(dump_crypt_context(ctx.get(), c), 1); });
    std::string expected = strprintf(
        "\ndump_crypt_context(): displaying encryption context #I#%s (size %010lu bytes)#i#\n\n",
        fmt_ptr(c).c_str(), static_cast<unsigned long>(sizeof(crypt_context)));
    // The dump lists four generators, ids 0 to 3. Only id 2 shows the seeded state: randcnt 255,
    // state 1, init count 1 and 28 available bits. The 28 is the 32 bits of the u32 cached number
    // minus the 4 bits drawn.
    for (int id = 0; id < 4; ++id) {
        const bool seeded = id == 2;
        expected +=
            strprintf("For Random Number Generator %d:\n"
                      "  randrsl is: (not shown), randcnt is: %d\n"
                      "  State: %d, Ini count: %d, Total Requested: 0\n"
                      "  Requested since last init: 0\n"
                      "  Cached number: (not shown), Available Bits: %d\n",
                      id, seeded ? 255 : 0, seeded ? 1 : 0, seeded ? 1 : 0, seeded ? 28 : 0);
    }
    // After the generators the dump prints the two free lists, then each setting in a fixed order.
    // Strings appear in double quotes and pointers between the #I# and #i# markers.
    expected += "\n"
                "First Entry on Keyfile Name Free List is: #I#" +
                null_ptr +
                "#i#\n"
                "Last  Entry on Keyfile Name Free List is: #I#" +
                null_ptr +
                "#i#\n"
                "Keyfile Name Free List Length is        : 0\n"
                "First Entry on Keyfile Free List is: #I#" +
                null_ptr +
                "#i#\n"
                "Last  Entry on Keyfile Free List is: #I#" +
                null_ptr +
                "#i#\n"
                "Keyfile Free List Length is        : 0\n"
                "\n"
                "Admin Bytes      : 0x06040100\n"
                "Save Admin Bytes?: 1\n"
                "\n"
                "Max Effective Password Length: 255\n"
                "\n"
                "Is Password Character Complexity Mandatory?: 1\n"
                "\n"
                "Keyfiles Base Dir: \"\"\n"
                "\n"
                "Use test/debug limits: 0\n"
                "\n"
                "Keyfile Soft Max: 512\n"
                "Keyfile Hard Max: 1024\n"
                "\n"
                "Max Virtual File Size: 18446744073709551615\n"
                "\n"
                "Write Padding File: 0\n"
                "\n"
                "GPG Executable Path: \"gpg\"\n"
                "GPG Home Directory : \"/home/u/.gnupg\"\n"
                "\n"
                "Give feedback when processing large files: 1\n"
                "\n"
                "Key Indirection Base Directory : \"\"\n"
                "Key Indirection Flags          : 0x00010001\n"
                "Names and Values List first-val: #I#" +
                null_ptr +
                "#i#\n"
                "Name-key hash pointer          : #I#" +
                null_ptr +
                "#i#\n"
                "\n"
                "\n";
    // The comparison is exact, so any change to wording, order, spacing or field set in the dump
    // breaks this test.
    EXPECT_EQ(out, expected);
    // Checks both secret values in decimal and as eight-digit hex, so the dump must hide them in
    // either form.
    for (u32 secret : {first_result, cached}) {
        EXPECT_EQ(out.find(std::to_string(secret)), std::string::npos);
        EXPECT_EQ(out.find(strprintf("%08x", secret)), std::string::npos);
    }

    // With a null subcontext pointer the dump returns 0. The test checks only that the message
    // appears somewhere in the output.
    out = capture_stdout([&] { EXPECT_EQ(dump_crypt_context(ctx.get(), nullptr), 0); });
    EXPECT_NE(
        out.find("The global context pointer or the encryption subcontext pointer is null\n\n"),
        std::string::npos);
}

TEST(tamro_subcontext, dump_shows_the_settings) {
    auto ctx = settings_ctx();
    tamro_context* t = get_tamro(ctx.get());
    // The action value is set through its setter. The return value of set_interactive_mode is not
    // checked here.
    ASSERT_EQ(set_action_value(ctx.get(), "Encrypt"), 1);
    set_interactive_mode(ctx.get(), 1);
    std::string out = capture_stdout([&] { EXPECT_EQ(dump_tamro_context(ctx.get(), t), 1); });
    EXPECT_EQ(out,
              strprintf("\ndump_tamro_context(): displaying tamro context #I#%s (size "
                        "%010lu bytes)#i#\n\n",
                        fmt_ptr(t).c_str(), static_cast<unsigned long>(sizeof(tamro_context))) +
                  "Action Value is    : \"Encrypt\"\n"
                  "Input File Path    : \"\"\n"
                  "Output File Path is: \"\"\n"
                  "Interactive Mode is: 1\n\n\n");
    // A null global context with a valid record also makes the dump return 0 and print its
    // message.
    out = capture_stdout([&] { EXPECT_EQ(dump_tamro_context(nullptr, t), 0); });
    EXPECT_NE(out.find("The global context pointer or the tamro subcontext pointer is null\n\n"),
              std::string::npos);
}

TEST(tamro_subcontext, texts_are_cut_silently_at_their_limit) {
    auto ctx = settings_ctx();
    // 70 characters is longer than the action value limit. The 65-character value set next through
    // the callback overwrites it, so only that second value is read back.
    const std::string action(70, 'a');
    std::string out = capture_stdout([&] {
        EXPECT_EQ(set_action_value(ctx.get(), action.c_str()), 1);
        auto args = one_arg(std::string(65, 'b'));
        EXPECT_EQ(set_action_value_A(ctx.get(), &args, 0), 1);
        EXPECT_EQ(set_pipe_util_path(ctx.get(), std::string(1300, 'p').c_str()), 1);
    });
    // Texts that are too long are cut without any message being printed.
    EXPECT_EQ(out, "");
    std::string got;
    ASSERT_EQ(get_action_value(ctx.get(), &got), 1);
    // 65 'b' characters come back as 64, so the action value limit is 64 characters.
    EXPECT_EQ(got, std::string(64, 'b'));
    ASSERT_EQ(get_pipe_util_path(ctx.get(), &got), 1);
    // 1300 characters come back as 1290, so the pipe utility path limit is 1290 characters.
    EXPECT_EQ(got, std::string(1290, 'p'));
    // The pipe utility path lives in the framework record, and the getter returns that same value.
    EXPECT_EQ(get_fwk(ctx.get())->pipe_utility_full_pathname, got);
}

TEST(tamro_subcontext, paths_are_stored_only_after_validation) {
    temp_dir dir;
    const std::string input = dir.file("in.txt");
    write_file(input, "data");
    const std::string output = dir.file("out.txt");
    auto ctx = settings_ctx();

    ASSERT_EQ(set_input_file(ctx.get(), input.c_str()), 1);
    ASSERT_EQ(set_output_file(ctx.get(), output.c_str()), 1);
    std::string got;
    ASSERT_EQ(get_input_file(ctx.get(), &got), 1);
    EXPECT_EQ(got, input);
    ASSERT_EQ(get_output_file(ctx.get(), &got), 1);
    EXPECT_EQ(got, output);

    // A path that is cut to 1290 characters and then fails keeps the old value.
    const std::string long_path = dir.path() + "/" + std::string(1300, 'x');
    struct row {
        std::function<u8()> call;
        std::string message;
    };
    // Each row must fail with result 0 and leave its own message last in the output. The rows
    // cover: a long path that fails once cut to 1290 characters, a directory given as input, an
    // output file in a directory that does not exist, the same input failure reached through the
    // callback, and null pointers.
    const std::vector<row> rows = {
        {[&] { return set_input_file(ctx.get(), long_path.c_str()); },
         "Failed to validate input file in set_input_file()"},
        {[&] { return set_input_file(ctx.get(), dir.path().c_str()); },
         "Failed to validate input file in set_input_file()"},
        {[&] { return set_output_file(ctx.get(), (dir.path() + "/no/such/dir/f").c_str()); },
         "Failed to validate output file in set_output_file()"},
        {[&] {
             auto args = one_arg(dir.path());
             return set_input_file_A(ctx.get(), &args, 0);
         },
         "Failed to validate input file in set_input_file()"},
        {[&] { return set_input_file(ctx.get(), nullptr); }, "Null input file in set_input_file()"},
        {[&] { return set_output_file(ctx.get(), nullptr); },
         "Null output file in set_output_file()"},
    };
    for (const auto& r : rows) {
        // The result is preset to 1, so a call that never assigns it fails the check.
        u8 result = 1;
        std::string out = capture_stdout([&] { result = r.call(); });
        EXPECT_EQ(result, 0) << r.message;
        // The validator's own message comes first, this one last.
        ASSERT_GE(out.size(), r.message.size() + 2) << out;
        // Only the tail of the output is compared, because any message the validator prints first
        // is not pinned down.
        EXPECT_EQ(out.substr(out.size() - r.message.size() - 2), "\n" + r.message + "\n");
    }
    // After every failed call, the first pair of valid paths is still stored.
    ASSERT_EQ(get_input_file(ctx.get(), &got), 1);
    EXPECT_EQ(got, input);
    ASSERT_EQ(get_output_file(ctx.get(), &got), 1);
    EXPECT_EQ(got, output);

    // An existing file is accepted as an output path through the callback, so the output file does
    // not have to be new.
    auto args = one_arg(input);
    ASSERT_EQ(set_output_file_A(ctx.get(), &args, 0), 1);
    ASSERT_EQ(get_output_file(ctx.get(), &got), 1);
    EXPECT_EQ(got, input);
}

// Each null target pointer makes the call return 0 and print exactly one message, wrapped in
// newlines.
TEST(tamro_subcontext, getters_and_setters_refuse_null_pointers) {
    auto ctx = settings_ctx();
    struct row {
        std::function<u8()> call;
        std::string message;
    };
    const std::vector<row> rows = {
        {[&] { return set_action_value(ctx.get(), nullptr); },
         "Null action value in set_action_value()"},
        {[&] { return get_action_value(ctx.get(), nullptr); },
         "Null action value in get_action_value()"},
        {[&] { return get_input_file(ctx.get(), nullptr); },
         "Null input file value in get_input_file()"},
        {[&] { return get_output_file(ctx.get(), nullptr); },
         "Null output file value in get_output_file()"},
        {[&] { return set_pipe_util_path(ctx.get(), nullptr); },
         "set_pipe_util_path(): Pipe Utility full pathname may not be a null pointer"},
        {[&] { return get_pipe_util_path(ctx.get(), nullptr); },
         "get_pipe_util_path(): Null Pipe Utility full pathname pointer"},
    };
    for (const auto& r : rows) {
        u8 result = 1;
        std::string out = capture_stdout([&] { result = r.call(); });
        EXPECT_EQ(result, 0);
        EXPECT_EQ(out, "\n" + r.message + "\n");
    }
}

// Every option callback: no table, an argument without a value, test mode.
TEST(tamro_subcontext, option_callbacks_follow_the_common_rules) {
    // Each row gives a callback, the setter name that test mode prints, the argument value, and
    // the line test mode prints for that value.
    struct row {
        arg_callback_fn fn;
        const char* setter;
        std::string value;
        std::string value_line;
    };
    temp_dir dir;
    const std::string file = dir.file("f");
    write_file(file, "x");
    const std::vector<row> rows = {
        {set_action_value_A, "set_action_value", "Decrypt", "  Action Value= \"Decrypt\""},
        {set_input_file_A, "set_input_file", file, "  Input File= \"" + file + "\""},
        {set_output_file_A, "set_output_file", file, "  Output File= \"" + file + "\""},
        {set_pipe_util_path_A, "set_pipe_util_path", "/bin/pu",
         "  Pipe Util Pathname= \"/bin/pu\""},
        {set_interactive_mode_A, "set_interactive_mode", "Yes", "  SetModeOn= 1"},
    };
    for (const auto& r : rows) {
        // Each row gets a fresh context, so one row's stored value cannot hide another row's
        // failure.
        auto ctx = settings_ctx();
        const tamro_context* t = get_tamro(ctx.get());
        const fwk_context* fwk = get_fwk(ctx.get());
        // All five settings are checked together, so any callback writing to any of them counts as
        // a change.
        auto unchanged = [&] {
            return t->action_value.empty() && t->input_file_path.empty() &&
                   t->output_file_path.empty() && t->interactive_mode == 0 &&
                   fwk->pipe_utility_full_pathname.empty();
        };
        std::string out = capture_stdout([&] {
            // A null argument table and index 1, which is past the single argument, both return 0.
            // An argument flagged ARG_NO_VALUE returns 1 but stores nothing. None of the three
            // prints anything.
            EXPECT_EQ(r.fn(ctx.get(), nullptr, 0), 0);
            auto args = one_arg(r.value);
            EXPECT_EQ(r.fn(ctx.get(), &args, 1), 0);
            auto no_value = one_arg(r.value, ARG_NO_VALUE);
            EXPECT_EQ(r.fn(ctx.get(), &no_value, 0), 1);
        });
        EXPECT_EQ(out, "") << r.setter;
        EXPECT_TRUE(unchanged()) << r.setter;

        // In command-line test mode the callback prints what it would have called, including the
        // context pointer and the value line, returns 1, and stores nothing.
        get_fwk(ctx.get())->cmdline_test_mode = 1;
        out = capture_stdout([&] {
            auto args = one_arg(r.value);
            EXPECT_EQ(r.fn(ctx.get(), &args, 0), 1);
        });
        EXPECT_EQ(out, "\n\n#Begin_Ignore_Lines#\n\nWould have called " + std::string(r.setter) +
                           "() with arguments:\n\n  CTX= #I# " + fmt_ptr(ctx.get()) + " #i#\n" +
                           r.value_line + "\n\n#End_Ignore_Lines#\n\n");
        EXPECT_TRUE(unchanged()) << r.setter;

        // With test mode off again, the same argument is stored.
        get_fwk(ctx.get())->cmdline_test_mode = 0;
        auto args = one_arg(r.value);
        EXPECT_EQ(r.fn(ctx.get(), &args, 0), 1);
        EXPECT_FALSE(unchanged()) << r.setter;
    }
}

TEST(tamro_subcontext, interactive_flag_takes_the_boolean_words) {
    struct row {
        std::string text;
        u8 result;
        u8 stored; // with the flag 1 before
        std::string message;
    };
    // Words are matched without regard to case. From these rows, "true", "yES" and "T" give 1,
    // while "No", "N" and "f" give 0. Each failing row keeps the earlier 1. An empty text is
    // reported as a null string, and 513 characters is over the 512 maximum.
    const std::vector<row> rows = {
        {"true", 1, 1, ""},
        {"No", 1, 0, ""},
        {"N", 1, 0, ""},
        {"yES", 1, 1, ""},
        {"f", 1, 0, ""},
        {"T", 1, 1, ""},
        {"maybe", 0, 1,
         "bool_string_to_bool_value(): Input boolean value string \"maybe\" is invalid"},
        {"", 0, 1, "bool_string_to_bool_value(): boolean value string may not be a null string"},
        {"truex", 0, 1,
         "bool_string_to_bool_value(): Input boolean value string \"truex\" is invalid"},
        {std::string(513, 'y'), 0, 1,
         "bool_string_to_bool_value(): Input boolean value string too long.  Current: 513, Max: "
         "512"},
    };
    for (const auto& r : rows) {
        auto ctx = settings_ctx();
        set_interactive_mode(ctx.get(), 1);
        auto args = one_arg(r.text);
        // The result is preset to 9, a value neither the success result 1 nor the failure result 0
        // can match.
        u8 result = 9;
        std::string out =
            capture_stdout([&] { result = set_interactive_mode_A(ctx.get(), &args, 0); });
        EXPECT_EQ(result, r.result) << r.text;
        EXPECT_EQ(get_interactive_mode(ctx.get()), r.stored) << r.text;
        // A successful parse prints nothing. A failed parse prints exactly one message, wrapped in
        // newlines.
        EXPECT_EQ(out, r.message.empty() ? "" : "\n" + r.message + "\n");
    }
}

TEST(tamro_subcontext, missing_settings_read_as_not_interactive) {
    // No subcontexts are registered on this context, so interactive mode reads as 0 without any
    // message.
    auto ctx = make_context();
    EXPECT_EQ(get_interactive_mode(ctx.get()), 0);
    // A null global context also gives 0, but it prints a message naming get_interactive_mode.
    std::string out = capture_stdout([&] { EXPECT_EQ(get_interactive_mode(nullptr), 0); });
    EXPECT_EQ(out, "\nget_interactive_mode: Invalid null global context pointer\n");
    // With no tamro record registered, the setter fails and prints a message that names
    // set_action_value().
    out = capture_stdout([&] { EXPECT_EQ(set_action_value(ctx.get(), "x"), 0); });
    EXPECT_NE(out.find("set_action_value()"), std::string::npos);
}
