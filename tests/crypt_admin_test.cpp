/*
 * Checks the four-byte admin word that the crypt context holds: how it is validated, the header
 * bytes written to and read from a file, the printed parameter summary, the setters and getters
 * for each field, and the option callbacks that set a field from a keyword. Each test builds a
 * fresh context with crypt_ctx, whose word starts at admin_bytes_default. Most tests run table
 * rows through one routine while capture_stdout collects its messages. Written headers are read
 * back with od, so the byte check does not depend on the reader under test.
 */
#include "crypt/crypt_admin.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

// Reads the stored word directly instead of calling get_admin_bytes_context, so the tests see the
// context's value even where a getter refuses its arguments.
u32 word_of(global_context* ctx) {
    return get_crypt(ctx)->admin_bytes;
}

// Writes a header with write_admin_bytes into a new file.
void write_header(global_context* ctx, const std::string& path, u8 flags_xor, u32 word) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // An ASSERT inside a void helper returns only from the helper; the calling test keeps running,
    // but the failure is still recorded.
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(write_admin_bytes(ctx, path.c_str(), f, flags_xor, word), 1);
    // The close is checked because a buffered stdio write can report its error only when the
    // stream is flushed at fclose.
    ASSERT_EQ(std::fclose(f), 0);
}

// The file's bytes as `od` prints them: an independent view of what was written.
std::string od_bytes(const std::string& path) {
    std::string out;
    // -An drops od's address column, -tx1 prints one hex byte per item and -v stops repeated lines
    // being folded. tr then squeezes spaces and newlines into single spaces, so a four-byte file
    // reads as " 06 04 01 a7 ", with a leading space from od and a trailing one from the final
    // newline.
    EXPECT_EQ(run_shell("od -An -tx1 -v '" + path + "' | tr -s ' \\n' ' '", &out), 0);
    return out;
}

} // namespace

namespace {

// Builds an argument list holding one "Setting" argument at index 0, which is the index the
// callback tests pass.
arg_proc_context one_arg(const std::string& value, bool has_value = true) {
    arg_proc_context args;
    cmdline_arg a;
    a.name = "Setting";
    a.value = value;
    // When has_value is false the flags are ARG_NO_VALUE alone, with no string type and no
    // command-line origin.
    a.flags = has_value ? ARG_TYPE_STRING | ARG_FROM_CMDLINE : ARG_NO_VALUE;
    args.args.push_back(a);
    return args;
}

} // namespace

TEST(admin_bytes, default_word_is_normal_inner_keyspace_bls) {
    auto ctx = crypt_ctx();
    // The fresh context's word must equal the default, the default must pass validation, and the
    // save flag must start at 1.
    EXPECT_EQ(word_of(ctx.get()), admin_bytes_default);
    EXPECT_EQ(validate_admin_bytes(ctx.get(), admin_bytes_default), 1);
    EXPECT_EQ(get_save_ab_flag(ctx.get()), 1);
}

TEST(admin_bytes, validation_reports_each_bad_field_in_order) {
    struct row {
        u32 word;
        u8 ok;
        std::vector<std::string> messages;
    };
    // The messages show the field masks: format 0xF0000000, mode 0x0C000000, rekey 0x03000000, pad
    // 0x00FF0000 and plain 0x0000FF00. 0x07040100 fails only on rekey value 3. 0xFFFFFF00 fails
    // all five fields, reported in this order. The low byte lies outside every field, so
    // 0x060401FF is valid.
    const std::vector<row> rows{
        {0x06040100, 1, {}},
        {0x060401FF, 1, {}}, // bits 7-0 are never validated
        {0x00000000, 1, {}},
        {0x07040100, 0, {"validate_admin_bytes(): Invalid admin bytes rekey  value 0x03000000"}},
        {0x00050300,
         0,
         {"validate_admin_bytes(): Invalid admin bytes pad    value 0x00050000",
          "validate_admin_bytes(): Invalid admin bytes plain  value 0x00000300"}},
        {0x16040100, 0, {"validate_admin_bytes(): Invalid admin bytes format value 0x10000000"}},
        {0x08040100, 0, {"validate_admin_bytes(): Invalid admin bytes mode   value 0x08000000"}},
        {0xFFFFFF00,
         0,
         {"format value 0xf0000000", "mode   value 0x0c000000", "rekey  value 0x03000000",
          "pad    value 0x00ff0000", "plain  value 0x0000ff00"}},
    };
    for (const row& r : rows) {
        auto ctx = crypt_ctx();
        // 2 is neither result, so a call that never assigned rc is caught.
        u8 rc = 2;
        std::string out = capture_stdout([&] { rc = validate_admin_bytes(ctx.get(), r.word); });
        EXPECT_EQ(rc, r.ok) << std::hex << r.word;
        std::size_t pos = 0;
        for (const std::string& m : r.messages) {
            // The search starts after the previous match, so the messages must appear in the
            // listed order and not merely somewhere in the output.
            std::size_t at = out.find(m, pos);
            EXPECT_NE(at, std::string::npos) << m << "\n" << out;
            pos = at == std::string::npos ? pos : at + m.size();
        }
        // A valid word must print nothing at all.
        if (r.messages.empty()) {
            EXPECT_EQ(out, "");
        }
    }
}

TEST(admin_bytes, default_header_bytes_are_06_04_01_and_masked_flags_byte) {
    auto ctx = crypt_ctx();
    temp_dir dir;
    // The mask is part of the file format: 0xA7 is pinned here.
    struct row {
        u32 word;
        u8 flags_xor;
        const char* od;
    };
    // The fourth byte is 0xA7 XOR flags_xor: 0xA7^0x5C = 0xFB, 0xA7^0xA7 = 0x00 and 0xA7^0xFF =
    // 0x58. The first three bytes are the word's bits 31-8, high byte first.
    const std::vector<row> rows{
        {0x06040100, 0x00, " 06 04 01 a7 "},
        {0x06040100, 0x5C, " 06 04 01 fb "},
        {0x060401FF, 0xA7, " 06 04 01 00 "}, // bits 7-0 never reach the file
        {0x00000000, 0xFF, " 00 00 00 58 "},
    };
    for (const row& r : rows) {
        // Every row reuses one path; write_header opens it with "wb", which truncates the previous
        // row's file.
        const std::string path = dir.file("hdr");
        write_header(ctx.get(), path, r.flags_xor, r.word);
        EXPECT_EQ(od_bytes(path), r.od);
    }
}

// Every combination of the four keyword settings, applied through their option
// callbacks, written as a header and read back into a context.
TEST(admin_bytes, every_valid_combination_round_trips_through_the_header) {
    struct kw {
        const char* text;
        u32 value;
    };
    // Each keyword's value occupies its own field, so OR-ing one value from each list gives the
    // expected word, checked at 204.
    const std::vector<kw> mode_kw{{"Simple", ab_mode_simple}, {"Normal", ab_mode_normal}};
    const std::vector<kw> rekey_kw{{"ReKeyOuter", ab_rekey_outer},
                                   {"ReKeyMiddle", ab_rekey_middle},
                                   {"ReKeyInner", ab_rekey_inner}};
    const std::vector<kw> pad_kw{{"PadNone", ab_pad_none},
                                 {"PadSimpleDirect", ab_pad_simple_direct},
                                 {"PadSimpleScrambled", ab_pad_simple_scrambled},
                                 {"PadUniform", ab_pad_uniform},
                                 {"PadKeyspace", ab_pad_keyspace}};
    const std::vector<kw> plain_kw{{"PlainNull", ab_plain_null},
                                   {"PlainBLS", ab_plain_bls},
                                   {"PlainPVS", ab_plain_pvs},
                                   {"PlainAES128", ab_plain_aes128}};
    auto apply = [](global_context* ctx, arg_callback_fn fn, const char* text) {
        arg_proc_context args = one_arg(text);
        // A callback must accept its own keyword; the later ASSERT on the word then shows that it
        // set the right field.
        EXPECT_EQ(fn(ctx, &args, 0), 1) << text;
    };
    temp_dir dir;
    const std::string path = dir.file("hdr");
    // Only the fourth header byte depends on flags, and the reader ignores it, so any starting
    // value works.
    u8 flags = 0;
    for (const kw& m : mode_kw) {
        for (const kw& k : rekey_kw) {
            for (const kw& p : pad_kw) {
                for (const kw& t : plain_kw) {
                    auto ctx = crypt_ctx();
                    apply(ctx.get(), set_mode_flag_A, m.text);
                    apply(ctx.get(), set_pt_rekey_frequency_A, k.text);
                    apply(ctx.get(), set_pad_algorithm_A, p.text);
                    apply(ctx.get(), set_plaintext_algorithm_A, t.text);
                    // 2 × 3 × 5 × 4 = 120 combinations, each written and read back separately.
                    const u32 word = m.value | k.value | p.value | t.value;
                    ASSERT_EQ(word_of(ctx.get()), word);
                    write_header(ctx.get(), path, flags, word_of(ctx.get()));
                    // The u8 addition wraps at 256, so the masked fourth byte differs from file to
                    // file; the round trip must not depend on it.
                    flags = static_cast<u8>(flags + 37);
                    // The word is cleared before the read, so the value compared afterwards has to
                    // come from the file.
                    get_crypt(ctx.get())->admin_bytes = 0x0;
                    ASSERT_EQ(get_admin_bytes(ctx.get(), path.c_str()), 1) << std::hex << word;
                    EXPECT_EQ(word_of(ctx.get()), word);
                }
            }
        }
    }
}

TEST(admin_bytes, fourth_header_byte_never_changes_the_word) {
    auto ctx = crypt_ctx();
    temp_dir dir;
    const std::string path = dir.file("hdr");
    for (int b = 0; b < 256; ++b) {
        // Bytes 02 03 04 decode to 0x02030400, which by the keyword table is inner rekey, uniform
        // pad and AES128 plain: a valid word. Every one of the 256 fourth bytes must therefore
        // read back successfully with the same word.
        const std::string bytes{'\x02', '\x03', '\x04', static_cast<char>(b)};
        write_file(path, bytes);
        std::FILE* f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        u32 word = 0;
        EXPECT_EQ(read_admin_bytes(ctx.get(), path.c_str(), f, &word), 1);
        std::fclose(f);
        EXPECT_EQ(word, 0x02030400u);
    }
}

TEST(admin_bytes, short_or_invalid_header_fails_and_keeps_the_context_word) {
    auto ctx = crypt_ctx();
    temp_dir dir;
    const std::string path = dir.file("short");
    struct row {
        std::string content;
        std::vector<std::string> messages;
    };
    // The empty and three-byte files fail the four-byte length check. 07 04 01 00 fails validation
    // on rekey value 3. 00 05 03 00 fails on both pad 5 and plain 3.
    const std::vector<row> rows{
        {"", {"read_admin_bytes(): Expected to read 4 bytes, got 0 instead"}},
        {"\x06\x04\x01", {"read_admin_bytes(): Expected to read 4 bytes, got 3 instead"}},
        {std::string("\x07\x04\x01\x00", 4),
         {"Invalid admin bytes rekey  value 0x03000000",
          "read_admin_bytes(): admin bytes value from file failed validation"}},
        {std::string("\x00\x05\x03\x00", 4),
         {"pad    value 0x00050000", "plain  value 0x00000300"}},
    };
    for (const row& r : rows) {
        write_file(path, r.content);
        // 0x04030400 is a valid word that differs from the default, and it is reset on every row,
        // so a failed read that wrote anything would show up at 255.
        get_crypt(ctx.get())->admin_bytes = 0x04030400;
        u8 rc = 2;
        std::string out = capture_stdout([&] { rc = get_admin_bytes(ctx.get(), path.c_str()); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(word_of(ctx.get()), 0x04030400u);
        for (const std::string& m : r.messages) {
            EXPECT_NE(out.find(m), std::string::npos) << m << "\n" << out;
        }
        // Whatever the cause, every failure also ends with get_admin_bytes's own summary line.
        EXPECT_NE(out.find("get_admin_bytes(): Failed trying to read admin bytes"),
                  std::string::npos);
    }
}

TEST(admin_bytes, header_routines_refuse_bad_arguments) {
    auto ctx = crypt_ctx();
    u32 word = 0;
    std::string out = capture_stdout([&] {
        EXPECT_EQ(get_admin_bytes(ctx.get(), ""), 0);
        EXPECT_EQ(get_admin_bytes(ctx.get(), nullptr), 0);
        // The directory does not exist, so the open fails and the path is echoed between blank
        // lines.
        EXPECT_EQ(get_admin_bytes(ctx.get(), "/nonexistent/dir/file"), 0);
        EXPECT_EQ(write_admin_bytes(ctx.get(), "x", nullptr, 0, 0), 0);
        EXPECT_EQ(read_admin_bytes(ctx.get(), "x", stdin, nullptr), 0);
        EXPECT_EQ(read_admin_bytes(ctx.get(), nullptr, stdin, &word), 0);
        EXPECT_EQ(get_admin_bytes(nullptr, "x"), 0);
    });
    for (const char* m :
         {"get_admin_bytes(): Input file name may not be empty",
          "get_admin_bytes(): Invalid null input file name pointer",
          "\nget_admin_bytes(): Error opening input file:\n\n/nonexistent/dir/file\n",
          "write_admin_bytes(): Invalid null output file pointer",
          "read_admin_bytes(): Invalid null admin bytes value pointer",
          "read_admin_bytes(): Invalid null input file name pointer",
          "\nget_admin_bytes: Invalid null global context pointer\n"}) {
        EXPECT_NE(out.find(m), std::string::npos) << m << "\n" << out;
    }
}

TEST(admin_bytes, write_to_a_failing_stream_reports_the_short_write) {
    auto ctx = crypt_ctx();
    // Writes to /dev/full fail with a no-space error; the test is skipped where that device cannot
    // be opened.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) {
        GTEST_SKIP() << "/dev/full is not available";
    }
    // With buffering off, fwrite itself fails and reports 0 bytes written. With a buffer, the four
    // bytes would be accepted into it and the error would surface only at fclose.
    std::setvbuf(full, nullptr, _IONBF, 0);
    u8 rc = 2;
    std::string out = capture_stdout(
        [&] { rc = write_admin_bytes(ctx.get(), "/dev/full", full, 0, admin_bytes_default); });
    std::fclose(full);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("write_admin_bytes(): Expected to write 4 bytes, wrote 0 instead"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nThe system error message is:\n\n"), std::string::npos);
    // The report must include the system error text and the file name in quotes.
    EXPECT_NE(out.find("\nfile is \"/dev/full\"\n\n"), std::string::npos);
}

TEST(admin_bytes, show_encryption_parameters_prints_the_four_settings) {
    struct row {
        u32 word;
        u8 ok;
        std::vector<std::string> lines;
    };
    // 0x05020400 decodes to mode 0x04000000 (Normal), rekey 0x01000000 (middle), pad 0x00020000
    // (scrambled) and plain 0x0400 (AES128). Each failing row has exactly one bad field, so the
    // expected message names that section, and the result is 0.
    const std::vector<row> rows{
        {0x06040100,
         1,
         {"\nEncryption Parameters (0x06040100):\n", "  Normal Mode\n",
          "  Pad with Keyspace and CSPRNG\n", "  Reset Plain Text Key in inner loop\n",
          "  Transform Plain Text with BLS\n"}},
        {0x00000000,
         1,
         {"  Simple Mode\n", "  Omit one-time Pad\n", "  Reset Plain Text Key in outer loop\n",
          "  No Plain-Text Transformation\n"}},
        {0x05020400,
         1,
         {"  Normal Mode\n", "  Pad with scrambled CSPRING output\n",
          "  Reset Plain Text Key in middle loop\n", "  Transform Plain Text with AES128\n"}},
        {0x00030200, 1, {"  Pad with Uniformly-distributed bytes\n", "with PVS\n"}},
        {0x00010000, 1, {"  Pad with direct CSPRNG output\n"}},
        {0x08000000, 0, {"show_encryption_parameters(): Logic error for mode section"}},
        {0x00050000, 0, {"show_encryption_parameters(): Logic error for Pad section"}},
        {0x03000000, 0, {"show_encryption_parameters(): Logic error for Re-Key section"}},
        {0x00000300, 0, {"show_encryption_parameters(): Logic error for Plain Text section"}},
    };
    for (const row& r : rows) {
        auto ctx = crypt_ctx();
        get_crypt(ctx.get())->admin_bytes = r.word;
        u8 rc = 2;
        std::string out = capture_stdout([&] { rc = show_encryption_parameters(ctx.get()); });
        EXPECT_EQ(rc, r.ok) << std::hex << r.word;
        // rfind with position 0 is a starts-with test: the banner must open the output, even for
        // words that fail.
        EXPECT_EQ(out.rfind("Ostrel\n  ", 0), 0u) << out;
        EXPECT_NE(out.find("\n  Version 1.0\n"), std::string::npos);
        std::size_t pos = 0;
        // The lines are matched in order, each search starting after the previous match, so the
        // sections must print in the listed sequence.
        for (const std::string& l : r.lines) {
            std::size_t at = out.find(l, pos);
            EXPECT_NE(at, std::string::npos) << l << "\n" << out;
            pos = at == std::string::npos ? pos : at + l.size();
        }
    }
}

TEST(admin_bytes, show_encryption_parameters_is_framed_by_ignore_lines_in_unit_tests) {
    // One valid word and one with an invalid pad, to show that the frame is written whether the
    // routine succeeds or fails.
    for (u32 word : {0x06040100u, 0x00050000u}) {
        auto ctx = crypt_ctx();
        // With this flag set, the summary is wrapped in ignore-line markers.
        get_fwk(ctx.get())->running_unit_perf_tests = 1;
        get_crypt(ctx.get())->admin_bytes = word;
        std::string out = capture_stdout([&] { show_encryption_parameters(ctx.get()); });
        // The begin marker must come before the banner, and the output must end with the end
        // marker.
        EXPECT_EQ(out.rfind("\n\n#Begin_Ignore_Lines#\n\nOstrel\n", 0), 0u) << out;
        const std::string end = "\n#End_Ignore_Lines#\n";
        ASSERT_GE(out.size(), end.size());
        EXPECT_EQ(out.substr(out.size() - end.size()), end) << out;
    }
}

TEST(admin_bytes, setters_replace_one_field_and_refuse_values_outside_its_list) {
    using setter = u8 (*)(global_context*, u32);
    using getter = u8 (*)(global_context*, u32*);
    struct row {
        setter set;
        getter get;
        u32 value;
        u8 ok;
        u32 word_after;
        const char* message;
    };
    // A successful set replaces only its own field: set_mode_flag(0) turns 0x06040100 into
    // 0x02040100. A rejected value leaves the default word unchanged, including values that would
    // be valid for another field, such as 1 for mode or 3 for pad.
    const std::vector<row> rows{
        {set_mode_flag, get_mode_flag, 0, 1, 0x02040100, nullptr},
        {set_mode_flag, get_mode_flag, 0x08000000, 0, 0x06040100,
         "set_mode_flag(): Invalid mode flag 0x08000000"},
        {set_mode_flag, get_mode_flag, 1, 0, 0x06040100,
         "set_mode_flag(): Invalid mode flag 0x00000001"},
        {set_pt_rekey_frequency, get_pt_rekey_frequency, 0x01000000, 1, 0x05040100, nullptr},
        {set_pt_rekey_frequency, get_pt_rekey_frequency, 0x03000000, 0, 0x06040100,
         "set_pt_rekey_frequency(): Invalid plain text re-key frequency 0x03000000"},
        {set_pad_algorithm, get_pad_algorithm, 0x00030000, 1, 0x06030100, nullptr},
        {set_pad_algorithm, get_pad_algorithm, 3, 0, 0x06040100,
         "set_pad_algorithm(): Invalid one-time pad algorithm 0x00000003"},
        {set_pad_algorithm, get_pad_algorithm, 0x00050000, 0, 0x06040100,
         "set_pad_algorithm(): Invalid one-time pad algorithm 0x00050000"},
        {set_plaintext_algorithm, get_plaintext_algorithm, 0x0400, 1, 0x06040400, nullptr},
        {set_plaintext_algorithm, get_plaintext_algorithm, 0x0300, 0, 0x06040100,
         "set_plaintext_algorithm(): Invalid plain text algorithm 0x00000300"},
    };
    for (const row& r : rows) {
        auto ctx = crypt_ctx();
        u8 rc = 2;
        std::string out = capture_stdout([&] { rc = r.set(ctx.get(), r.value); });
        EXPECT_EQ(rc, r.ok) << r.value;
        EXPECT_EQ(word_of(ctx.get()), r.word_after);
        if (r.message != nullptr) {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        }
        // The sentinel has bits in the format field, which lies outside all four masks, so a
        // getter that never writes fails the mask check below.
        u32 got = 0xDEADBEEF;
        EXPECT_EQ(r.get(ctx.get(), &got), 1);
        // A getter returns only its field's bits. After a rejected set it returns the default's
        // field, so its value is compared with r.value only when the set succeeded.
        EXPECT_EQ(got & ~(ab_mode_mask | ab_rekey_mask | ab_pad_mask | ab_plain_mask), 0u);
        if (r.ok) {
            EXPECT_EQ(got, r.value);
        }
    }
}

TEST(admin_bytes, getters_and_whole_word_setter_check_their_arguments) {
    auto ctx = crypt_ctx();
    std::string out = capture_stdout([&] {
        EXPECT_EQ(get_admin_bytes_context(ctx.get(), nullptr), 0);
        EXPECT_EQ(get_mode_flag(ctx.get(), nullptr), 0);
        EXPECT_EQ(get_pt_rekey_frequency(ctx.get(), nullptr), 0);
        EXPECT_EQ(get_pad_algorithm(ctx.get(), nullptr), 0);
        EXPECT_EQ(get_plaintext_algorithm(ctx.get(), nullptr), 0);
        // The whole-word setter validates first: 0x07000000 has rekey value 3 and is refused, so
        // the default must still be in place at 432.
        EXPECT_EQ(set_admin_bytes_context(ctx.get(), 0x07000000), 0);
        EXPECT_EQ(get_save_ab_flag(nullptr), 0);
    });
    for (const char* m :
         {"get_admin_bytes_context(): invalid null pointer to admin bytes output variable",
          "get_mode_flag(): invalid null pointer to mode flag output variable",
          "get_pt_rekey_frequency(): invalid null pointer to plain text rekey frequency output "
          "variable",
          "get_pad_algorithm(): invalid null pointer to one-time pad algorithm output variable",
          "get_plaintext_algorithm(): invalid null pointer to plain text algorithm output variable",
          "set_admin_bytes_context(): admin bytes value failed validation"}) {
        EXPECT_NE(out.find(m), std::string::npos) << m;
    }
    EXPECT_EQ(word_of(ctx.get()), admin_bytes_default);
    // 0x01020400 decodes to Simple mode, middle rekey, scrambled pad and AES128 plain, so it
    // passes validation and is stored unchanged.
    EXPECT_EQ(set_admin_bytes_context(ctx.get(), 0x01020400), 1);
    u32 w = 0;
    EXPECT_EQ(get_admin_bytes_context(ctx.get(), &w), 1);
    EXPECT_EQ(w, 0x01020400u);
    // The plain setter takes 0 directly, unlike the callback, which parses words.
    set_save_ab_flag(ctx.get(), 0);
    EXPECT_EQ(get_save_ab_flag(ctx.get()), 0);
}

TEST(admin_bytes, option_callbacks_apply_their_exact_keywords) {
    struct row {
        arg_callback_fn fn;
        const char* value;
        u8 ok;
        u32 word_after;
    };
    // Keywords match exactly: "normal" with lowercase n, "Normal " with a trailing space and the
    // partial "ReKey" and "PlainAES" are all refused and leave the default. Each accepted row
    // shows its field value, for example ReKeyOuter clears the rekey field and gives 0x04040100.
    const std::vector<row> rows{
        {set_mode_flag_A, "Simple", 1, 0x02040100},
        {set_mode_flag_A, "Normal", 1, 0x06040100},
        {set_mode_flag_A, "normal", 0, 0x06040100},
        {set_mode_flag_A, "Normal ", 0, 0x06040100},
        {set_pt_rekey_frequency_A, "ReKeyOuter", 1, 0x04040100},
        {set_pt_rekey_frequency_A, "ReKeyMiddle", 1, 0x05040100},
        {set_pt_rekey_frequency_A, "ReKeyInner", 1, 0x06040100},
        {set_pt_rekey_frequency_A, "ReKey", 0, 0x06040100},
        {set_pad_algorithm_A, "PadNone", 1, 0x06000100},
        {set_pad_algorithm_A, "PadSimpleDirect", 1, 0x06010100},
        {set_pad_algorithm_A, "PadSimpleScrambled", 1, 0x06020100},
        {set_pad_algorithm_A, "PadUniform", 1, 0x06030100},
        {set_pad_algorithm_A, "PadKeyspace", 1, 0x06040100},
        {set_pad_algorithm_A, "padkeyspace", 0, 0x06040100},
        {set_plaintext_algorithm_A, "PlainNull", 1, 0x06040000},
        {set_plaintext_algorithm_A, "PlainBLS", 1, 0x06040100},
        {set_plaintext_algorithm_A, "PlainPVS", 1, 0x06040200},
        {set_plaintext_algorithm_A, "PlainAES128", 1, 0x06040400},
        {set_plaintext_algorithm_A, "PlainAES", 0, 0x06040100},
    };
    for (const row& r : rows) {
        auto ctx = crypt_ctx();
        auto args = one_arg(r.value);
        EXPECT_EQ(r.fn(ctx.get(), &args, 0), r.ok) << r.value;
        EXPECT_EQ(word_of(ctx.get()), r.word_after) << r.value;
    }
}

TEST(admin_bytes, option_callbacks_skip_missing_values_and_bad_indices) {
    for (arg_callback_fn fn : {set_mode_flag_A, set_pt_rekey_frequency_A, set_pad_algorithm_A,
                               set_plaintext_algorithm_A, set_save_ab_flag_A}) {
        auto ctx = crypt_ctx();
        // The argument carries ARG_NO_VALUE, so the callback returns 1 and applies nothing.
        auto args = one_arg("PadNone", false);
        EXPECT_EQ(fn(ctx.get(), &args, 0), 1);
        // Index 5 is past the only argument at index 0, so the callback fails, as it does with a
        // null list. Afterwards neither the word nor the save flag has changed.
        EXPECT_EQ(fn(ctx.get(), &args, 5), 0);
        EXPECT_EQ(fn(ctx.get(), nullptr, 0), 0);
        EXPECT_EQ(word_of(ctx.get()), admin_bytes_default);
        EXPECT_EQ(get_save_ab_flag(ctx.get()), 1);
    }
}

TEST(admin_bytes, save_flag_callback_converts_boolean_words) {
    struct row {
        const char* value;
        u8 ok;
        u8 flag_after;
    };
    // Yes and no words are accepted in any case and as single letters. "maybe" and "1" are refused
    // with an "is invalid" message and leave the flag as it was.
    const std::vector<row> rows{{"no", 1, 0},    {"FALSE", 1, 0}, {"f", 1, 0}, {"N", 1, 0},
                                {"yes", 1, 1},   {"True", 1, 1},  {"T", 1, 1}, {"y", 1, 1},
                                {"maybe", 0, 1}, {"1", 0, 1}};
    for (const row& r : rows) {
        auto ctx = crypt_ctx();
        // Presetting 1 makes the "no" rows show a change and the refused rows show none.
        get_crypt(ctx.get())->save_admin_bytes = 1;
        auto args = one_arg(r.value);
        u8 rc = 2;
        std::string out = capture_stdout([&] { rc = set_save_ab_flag_A(ctx.get(), &args, 0); });
        EXPECT_EQ(rc, r.ok) << r.value;
        EXPECT_EQ(get_save_ab_flag(ctx.get()), r.flag_after) << r.value;
        if (r.ok == 0) {
            EXPECT_NE(out.find("is invalid"), std::string::npos) << out;
        }
    }
}

TEST(admin_bytes, option_callbacks_in_test_mode_only_describe_the_call) {
    struct row {
        arg_callback_fn fn;
        const char* value;
        const char* setter;
    };
    const std::vector<row> rows{{set_mode_flag_A, "Simple", "set_mode_flag"},
                                {set_pt_rekey_frequency_A, "ReKeyOuter", "set_pt_rekey_frequency"},
                                {set_pad_algorithm_A, "PadNone", "set_pad_algorithm"},
                                {set_plaintext_algorithm_A, "PlainNull", "set_plaintext_algorithm"},
                                {set_save_ab_flag_A, "no", "set_save_ab_flag"}};
    for (const row& r : rows) {
        auto ctx = crypt_ctx();
        // In test mode each callback only prints the setter call it would have made, inside
        // ignore-line markers, and returns 1 without changing the word or the save flag.
        get_fwk(ctx.get())->cmdline_test_mode = 1;
        auto args = one_arg(r.value);
        u8 rc = 2;
        std::string out = capture_stdout([&] { rc = r.fn(ctx.get(), &args, 0); });
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(word_of(ctx.get()), admin_bytes_default);
        EXPECT_EQ(get_save_ab_flag(ctx.get()), 1);
        EXPECT_EQ(out.rfind("\n\n#Begin_Ignore_Lines#", 0), 0u) << out;
        EXPECT_NE(out.find(std::string("Would have called ") + r.setter + "() with arguments:"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("#End_Ignore_Lines#\n\n"), std::string::npos);
    }
}
