/*
 * Tests the byte conversion helpers: base64 ("mime") and hex encoders and decoders, the
 * binary-string formatter, the process id getter and the byte and hex dump printers. Encoders are
 * checked against RFC 4648 vectors read from a data file and against the output of the base64, xxd
 * and basenc tools run through a shell. Refusals are checked by capturing standard output and
 * searching it for the expected message. Each test builds its own context with make_context and
 * passes it to every call.
 */
#include "fwk/fwk_convert.h"
#include "support/test_util.h"

#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <random>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

using vec_case = std::map<std::string, std::string>;

// Reads "Key = value" blocks separated by blank lines; "#" lines are comments.
std::vector<vec_case> read_vectors(const std::string& name) {
    // The path comes from TAMRO_TEST_DATA_DIR. This is EXPECT rather than ASSERT, so a missing
    // file yields no cases and the caller's size check is what stops the test.
    std::ifstream in(std::string(TAMRO_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<vec_case> cases;
    vec_case current;
    std::string line;
    // Only a non-empty block is kept, so runs of blank lines never produce empty cases.
    auto flush = [&] {
        if (!current.empty()) {
            cases.push_back(current);
            current.clear();
        }
    };
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        // A line counts as a comment only when '#' is its very first character.
        if (line[0] == '#') {
            continue;
        }
        // The key loses its trailing blanks and the value loses one leading blank, so "Text = foo"
        // gives key "Text" and value "foo". Any further blanks are kept.
        std::size_t eq = line.find('=');
        std::string key = line.substr(0, eq);
        while (!key.empty() && key.back() == ' ') {
            key.pop_back();
        }
        // "Key =" with nothing after the sign gives an empty value, because eq + 1 equals the line
        // size.
        std::string value = eq + 1 < line.size() ? line.substr(eq + 1) : "";
        if (!value.empty() && value[0] == ' ') {
            value.erase(0, 1);
        }
        // A key repeated within one block keeps its last value.
        current[key] = value;
    }
    flush();
    return cases;
}

// Only the two-character sequence backslash-n becomes a line feed; every other backslash,
// including a trailing one, is copied as it is.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'n') {
            out.push_back('\n');
            ++i;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

std::vector<u8> bytes_of(const std::string& s) {
    return std::vector<u8>(s.begin(), s.end());
}

// Reads two digits per byte, so "0aFF" gives {0x0A, 0xFF}. A final odd digit is dropped, and
// std::stoi throws on a pair that is not hex.
std::vector<u8> from_hex(const std::string& h) {
    std::vector<u8> out;
    for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoi(h.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// A fixed seed makes the data repeatable from run to run. Each byte keeps the low 8 bits of one
// 32-bit draw.
std::vector<u8> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<u8> v(n);
    for (auto& b : v) {
        b = static_cast<u8>(gen());
    }
    return v;
}

// A non-null pointer for the bytes, also when there are none.
const u8* bytes_ptr(const std::vector<u8>& data) {
    // An empty vector's data() may be null, so a static byte stands in to keep the encoders off
    // their null-pointer refusal path.
    static const u8 none = 0;
    return data.empty() ? &none : data.data();
}

// The buffer is sized by mime_text_size and then cut at the first NUL, so the string holds only
// the encoded text and compares directly with tool output.
std::string encode_mime(global_context* ctx, const std::vector<u8>& data) {
    std::string out(mime_text_size(data.size()), '\0');
    EXPECT_EQ(byte_array_to_mime(ctx, bytes_ptr(data), static_cast<u32>(data.size()), out.data(),
                                 static_cast<u32>(out.size())),
              1);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Same as encode_mime, except that byte_array_to_hex takes its input length as s32.
std::string encode_hex(global_context* ctx, const std::vector<u8>& data) {
    std::string out(hex_text_size(data.size()), '\0');
    EXPECT_EQ(byte_array_to_hex(ctx, bytes_ptr(data), static_cast<s32>(data.size()), out.data(),
                                static_cast<u32>(out.size())),
              1);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Runs a command with the bytes as its standard input and returns its output.
std::string tool_output(const std::string& command, const std::vector<u8>& input) {
    // The input goes through a temporary file so that binary bytes reach the command unchanged.
    // With a pipeline command, the redirect feeds the first stage.
    temp_dir dir;
    std::string in = dir.file("in");
    write_file(in, std::string(input.begin(), input.end()));
    std::string out;
    EXPECT_EQ(run_shell("< " + in + " " + command, &out), 0) << command;
    return out;
}

// Sizes 0 to 4 cover every base64 remainder. 57 bytes encode to exactly 76 characters (19 groups
// of 4), so 56, 57 and 58 sit on the 76-character line boundary. The larger sizes cover many lines
// and uneven tails.
const std::vector<std::size_t> oracle_sizes = {0, 1, 2, 3, 4, 56, 57, 58, 100, 255, 4096, 4099};

} // namespace

TEST(fwk_convert, base64_and_base16_match_the_rfc_4648_vectors) {
    auto ctx = make_context();
    auto cases = read_vectors("convert_rfc4648.vec");
    ASSERT_EQ(cases.size(), 7u);
    for (const auto& c : cases) {
        std::vector<u8> text = bytes_of(c.at("Text"));
        EXPECT_EQ(encode_mime(ctx.get(), text), c.at("Base64"));
        EXPECT_EQ(encode_hex(ctx.get(), text), c.at("Base16"));

        // The buffer has one guard byte past the capacity passed to the decoder. len starts at 99,
        // so a length that is never set cannot pass as correct.
        std::vector<u8> back(text.size() + 1, 0xEE);
        u32 len = 99;
        ASSERT_EQ(mime_to_byte_array(ctx.get(), back.data(), static_cast<u32>(text.size()), &len,
                                     c.at("Base64").c_str()),
                  1);
        EXPECT_EQ(len, text.size());
        EXPECT_TRUE(std::equal(text.begin(), text.end(), back.begin()));
        EXPECT_EQ(back[text.size()], 0xEE) << "wrote past the decoded bytes";

        len = 99;
        std::fill(back.begin(), back.end(), 0xEE);
        ASSERT_EQ(hex_to_byte_array(ctx.get(), back.data(), static_cast<u32>(text.size()), &len,
                                    c.at("Base16").c_str()),
                  1);
        EXPECT_EQ(len, text.size());
        EXPECT_TRUE(std::equal(text.begin(), text.end(), back.begin()));
    }
}

TEST(fwk_convert, encoders_agree_with_base64_and_xxd) {
    auto ctx = make_context();
    for (std::size_t n : oracle_sizes) {
        // The seed differs per size, so each size gets its own repeatable data.
        std::vector<u8> data = random_bytes(n, static_cast<unsigned>(n) + 7);
        std::string b64 = tool_output("base64 -w 0", data);
        EXPECT_EQ(encode_mime(ctx.get(), data), b64) << n;
        // -u gives upper case and -c 0 keeps the digits on one line. The trailing line feed is
        // stripped before comparing.
        std::string hex = tool_output("xxd -p -u -c 0", data);
        while (!hex.empty() && hex.back() == '\n') {
            hex.pop_back();
        }
        EXPECT_EQ(encode_hex(ctx.get(), data), hex) << n;
        // basenc's base16 is a second, independent source for the same upper-case text.
        std::string b16 = tool_output("basenc --base16 -w 0", data);
        EXPECT_EQ(encode_hex(ctx.get(), data), b16) << n;
    }
}

TEST(fwk_convert, decoders_read_tool_output_with_line_breaks_and_either_case) {
    auto ctx = make_context();
    for (std::size_t n : oracle_sizes) {
        std::vector<u8> data = random_bytes(n, static_cast<unsigned>(n) + 11);
        // Broken into 76-character lines with line feeds, plus stray blanks and CRs.
        std::string b64 = tool_output("base64 -w 76 | sed 's/$/\\r/; s/^/ /'", data);
        std::vector<u8> back(n + 3);
        u32 len = 0;
        ASSERT_EQ(mime_to_byte_array(ctx.get(), back.data(), static_cast<u32>(back.size()), &len,
                                     b64.c_str()),
                  1)
            << n;
        ASSERT_EQ(len, n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << n;

        // Without -u, xxd writes lower case, so the hex decoder must accept both cases. This time
        // the capacity is exactly n.
        std::string lc = tool_output("xxd -p -c 0", data); // lower case
        while (!lc.empty() && lc.back() == '\n') {
            lc.pop_back();
        }
        len = 0;
        ASSERT_EQ(hex_to_byte_array(ctx.get(), back.data(), static_cast<u32>(n), &len, lc.c_str()),
                  1);
        ASSERT_EQ(len, n);
        EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin())) << n;
    }
}

// "Zg==" decodes to "f" and "Zm8=" to "fo", so getting 3 bytes proves that decoding continues
// after a padded group.
TEST(fwk_convert, mime_decoder_goes_on_after_a_padded_group) {
    auto ctx = make_context();
    std::vector<u8> out(16);
    u32 len = 0;
    ASSERT_EQ(mime_to_byte_array(ctx.get(), out.data(), 16, &len, "Zg==Zm8="), 1);
    ASSERT_EQ(len, 3u);
    EXPECT_EQ(std::string(out.begin(), out.begin() + 3), "ffo");
}

// Each refusal must report positions and counts, but never the nearby text, which is listed in
// never_shown.
TEST(fwk_convert, mime_decoder_refuses_malformed_text_naming_positions_only) {
    struct refusal {
        const char* text;
        std::vector<const char*> expected;
        const char* never_shown; // text around the fault, which may be key material
    };
    // Positions are offsets in the raw text, ignored characters included. In "Zm9v \n Zm=v" the
    // bad group starts at index 7, after Z m 9 v, a blank, LF and a blank. The report gives that
    // group start, not the '=' at 9. Likewise "Zm9vZ=9v" reports 4, not 5.
    const std::vector<refusal> cases = {
        {"Zm9vYmF",
         {"mime_to_byte_array(): Number of mime characters must be a multiple of four",
          "  Number of extra characters is 3.  They start at position 4\n"},
         "YmF"},
        {"Zm9v\nY", {"Number of extra characters is 1.  They start at position 5\n"}, "Y\""},
        {"=Zm9", {"mime_to_byte_array(): Invalid mime character sequence at position 0\n"}, "=Zm"},
        {"Zm9vZ=9v", {"Invalid mime character sequence at position 4\n"}, "Z=9v"},
        {"Zm9v \n Zm=v", {"Invalid mime character sequence at position 7\n"}, "Zm=v"},
    };
    auto ctx = make_context();
    for (const auto& c : cases) {
        std::vector<u8> out(32);
        u32 len = 77;
        // rc starts at 1, so the check only passes if the call really ran and returned 0.
        u8 rc = 1;
        std::string printed = capture_stdout(
            [&] { rc = mime_to_byte_array(ctx.get(), out.data(), 32, &len, c.text); });
        EXPECT_EQ(rc, 0) << c.text;
        for (const char* e : c.expected) {
            EXPECT_NE(printed.find(e), std::string::npos) << c.text << "\n" << printed;
        }
        EXPECT_EQ(printed.find(c.never_shown), std::string::npos) << c.text << "\n" << printed;
        EXPECT_EQ(printed.find("Original text"), std::string::npos) << printed;
    }
}

TEST(fwk_convert, mime_text_with_only_ignored_characters_decodes_to_nothing) {
    auto ctx = make_context();
    u8 out[1] = {0xEE};
    u32 len = 5;
    EXPECT_EQ(mime_to_byte_array(ctx.get(), out, 1, &len, ""), 1);
    EXPECT_EQ(len, 0u);
    // Blanks, CR, LF, '*' and '!' are all skipped rather than refused, so this text decodes to
    // zero bytes and writes nothing.
    EXPECT_EQ(mime_to_byte_array(ctx.get(), out, 1, &len, " \r\n*!"), 1);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(fwk_convert, decoders_refuse_text_that_would_overflow_the_output) {
    auto ctx = make_context();
    // Guard bytes after the capacity must stay untouched.
    std::vector<u8> out(8, 0xEE);
    u32 len = 0;
    std::string printed = capture_stdout(
        [&] { EXPECT_EQ(mime_to_byte_array(ctx.get(), out.data(), 5, &len, "Zm9vYmFy"), 0); });
    EXPECT_NE(printed.find("mime_to_byte_array(): Output array too small"), std::string::npos);
    EXPECT_EQ(out[5], 0xEE);
    EXPECT_EQ(out[6], 0xEE);
    // One group ending in "==" needs one byte of room, not three.
    std::fill(out.begin(), out.end(), 0xEE);
    EXPECT_EQ(mime_to_byte_array(ctx.get(), out.data(), 1, &len, "Zg=="), 1);
    EXPECT_EQ(len, 1u);
    EXPECT_EQ(out[0], 'f');
    EXPECT_EQ(out[1], 0xEE);

    std::fill(out.begin(), out.end(), 0xEE);
    printed = capture_stdout(
        [&] { EXPECT_EQ(hex_to_byte_array(ctx.get(), out.data(), 2, &len, "666F6F"), 0); });
    EXPECT_NE(printed.find("hex_to_byte_array(): Output array too small"), std::string::npos);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(fwk_convert, encoders_refuse_too_small_output_arrays) {
    auto ctx = make_context();
    const u8 data[4] = {1, 2, 3, 4};
    char out[16];
    // The refusal messages are captured only so they do not clutter the test log.
    capture_stdout([&] {
        // Four bytes make "AQIDBA==" or "01020304", 8 characters plus a NUL, so 9 is the smallest
        // size accepted.
        EXPECT_EQ(byte_array_to_mime(ctx.get(), data, 4, out, 8), 0); // needs 9
        EXPECT_EQ(byte_array_to_hex(ctx.get(), data, 4, out, 8), 0);  // needs 9
    });
    EXPECT_EQ(byte_array_to_mime(ctx.get(), data, 4, out, 9), 1);
    EXPECT_STREQ(out, "AQIDBA==");
    EXPECT_EQ(byte_array_to_hex(ctx.get(), data, 4, out, 9), 1);
    EXPECT_STREQ(out, "01020304");
}

TEST(fwk_convert, hex_decoder_refusals_name_the_fault) {
    struct refusal {
        const char* hex;
        const char* message;
    };
    // Positions count characters from 0 in the hex string, so in "0A1x" the 'x' is at 3. An odd
    // digit count gets its own message.
    const std::vector<refusal> cases = {
        {"0g", "hex_to_byte_array(): Invalid hex digit \"g\" at position 1 in hex string"},
        {"abc", "hex_to_byte_array(): Input hex string has an odd number of hex digits"},
        {"0A1x", "hex_to_byte_array(): Invalid hex digit \"x\" at position 3 in hex string"},
        {"z0", "hex_to_byte_array(): Invalid hex digit \"z\" at position 0 in hex string"},
        // A control character or a byte of a multibyte character is shown as
        // "\xNN", never raw.
        {"\x1B[2J", "hex_to_byte_array(): Invalid hex digit \"\\x1B\" at position 0 in hex string"},
        {"00\xC3\xA9",
         "hex_to_byte_array(): Invalid hex digit \"\\xC3\" at position 2 in hex string"},
        {"0\x7F", "hex_to_byte_array(): Invalid hex digit \"\\x7F\" at position 1 in hex string"},
    };
    auto ctx = make_context();
    for (const auto& c : cases) {
        u8 out[8];
        u32 len = 0;
        std::string printed = capture_stdout(
            [&] { EXPECT_EQ(hex_to_byte_array(ctx.get(), out, 8, &len, c.hex), 0) << c.hex; });
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    }
}

// Text as it may be shown: control characters (C0, DEL, C1) and every byte of
// a sequence that is not valid UTF-8 as "\xNN"; valid UTF-8 as it is.
TEST(fwk_convert, shown_text_escapes_control_characters_and_broken_utf8) {
    // The C1 character U+009B, encoded as C2 9B, is escaped byte by byte, while U+00A0 no-break
    // space passes as it is. Tab, CR and LF are escaped like any other C0 control.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text = 1", "plain text = 1"},
        {"\x1B[2J\t\r\n\x7F", "\\x1B[2J\\x09\\x0D\\x0A\\x7F"},
        {"na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80",
         "na\xC3\xAFve \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"\xC2\x9B\xC2\xA0", "\\xC2\\x9B\xC2\xA0"},            // C1 CSI; no-break space
        {"\xFF\xFE\x80", "\\xFF\\xFE\\x80"},                   // never UTF-8
        {"\xC0\xAF\xE0\x80\xAF", "\\xC0\\xAF\\xE0\\x80\\xAF"}, // overlong
        {"\xED\xA0\x80", "\\xED\\xA0\\x80"},                   // surrogate
        {"\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},          // above U+10FFFF
        {"a\xE2\x82", "a\\xE2\\x82"},                          // cut at the end
        {"\xE2\x82"
         "a",
         "\\xE2\\x82a"}, // cut in the middle
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(shown_text(text), shown) << shown;
    }
}

TEST(fwk_convert, hex_encoder_writes_upper_case_with_leading_zero) {
    auto ctx = make_context();
    // 0x0A must come out as "0A", two digits with a leading zero.
    const u8 data[2] = {0x0A, 0xFF};
    char out[5];
    ASSERT_EQ(byte_array_to_hex(ctx.get(), data, 2, out, 5), 1);
    EXPECT_STREQ(out, "0AFF");
}

TEST(fwk_convert, null_arguments_are_refused_with_their_messages) {
    auto ctx = make_context();
    u8 b[4];
    char s[16];
    u32 len;
    struct refusal {
        std::function<u8()> call;
        const char* message;
    };
    global_context* g = ctx.get();
    // Each lambda passes exactly one null argument. A null context gives a message of the form
    // "name:", without the "()" used by the other refusals.
    const std::vector<refusal> cases = {
        {[&] { return byte_array_to_mime(g, nullptr, 1, s, 16); },
         "byte_array_to_mime(): Invalid null byte array pointer"},
        {[&] { return byte_array_to_mime(g, b, 1, nullptr, 16); },
         "byte_array_to_mime(): Invalid null mime string pointer"},
        {[&] { return mime_to_byte_array(g, nullptr, 4, &len, "Zg=="); },
         "mime_to_byte_array(): Invalid null byte array pointer"},
        {[&] { return mime_to_byte_array(g, b, 4, nullptr, "Zg=="); },
         "mime_to_byte_array(): Invalid null byte array length pointer"},
        {[&] { return mime_to_byte_array(g, b, 4, &len, nullptr); },
         "mime_to_byte_array(): Invalid null mime string pointer"},
        {[&] { return byte_array_to_hex(g, nullptr, 1, s, 16); },
         "byte_array_to_hex(): Invalid null byte array pointer"},
        {[&] { return byte_array_to_hex(g, b, 1, nullptr, 16); },
         "byte_array_to_hex(): Invalid null hex string pointer"},
        {[&] { return hex_to_byte_array(g, nullptr, 4, &len, "00"); },
         "hex_to_byte_array(): Invalid null byte array pointer"},
        {[&] { return hex_to_byte_array(g, b, 4, nullptr, "00"); },
         "hex_to_byte_array(): Invalid null byte array length variable pointer"},
        {[&] { return hex_to_byte_array(g, b, 4, &len, nullptr); },
         "hex_to_byte_array(): Invalid null hex string pointer"},
        {[&] { return get_process_id(g, nullptr); },
         "get_process_id(): Invalid null Process ID return pointer"},
        {[&] { return byte_array_to_mime(nullptr, b, 1, s, 16); },
         "byte_array_to_mime: Invalid null global context pointer"},
        {[&] { return hex_to_byte_array(nullptr, b, 4, &len, "00"); },
         "hex_to_byte_array: Invalid null global context pointer"},
    };
    for (const auto& c : cases) {
        u8 rc = 1;
        std::string printed = capture_stdout([&] { rc = c.call(); });
        EXPECT_EQ(rc, 0) << c.message;
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
    }
}

TEST(fwk_convert, binary_string_groups_digits_by_four_from_bit_zero) {
    struct row {
        u32 value;
        u32 bits;
        const char* expected;
    };
    // Digits are grouped by four counting from bit 0, so the leftmost group may be short, as 5
    // bits give "1 1111". A bit count of 0 prints 8 digits, a count above 32 is capped at 32, and
    // a value of 2 with 1 bit shows only bit 0, giving "0".
    const std::vector<row> rows = {
        {5, 3, "101"},
        {5, 0, "0000 0101"},
        {0xA5, 8, "1010 0101"},
        {0xF, 4, "1111"},
        {0x1F, 5, "1 1111"},
        {0x80000001u, 32, "1000 0000 0000 0000 0000 0000 0000 0001"},
        {0xFFFFFFFFu, 40, "1111 1111 1111 1111 1111 1111 1111 1111"},
        {2, 1, "0"},
    };
    auto ctx = make_context();
    for (const auto& r : rows) {
        char out[binary_string_size];
        EXPECT_STREQ(value_to_binary_string(ctx.get(), r.value, r.bits, out, sizeof out),
                     r.expected);
    }
    // A null context, a null buffer or a buffer that is too small each give an empty string and
    // print nothing. Eight bits make "0000 0101", 9 characters plus a NUL, which is 10.
    char out[binary_string_size] = "junk";
    std::string printed = capture_stdout([&] {
        EXPECT_STREQ(value_to_binary_string(nullptr, 5, 3, out, sizeof out), "");
        EXPECT_STREQ(value_to_binary_string(ctx.get(), 5, 3, nullptr, 0), "");
        EXPECT_STREQ(value_to_binary_string(ctx.get(), 5, 8, out, 9), ""); // needs 10
    });
    EXPECT_EQ(printed, "");
}

TEST(fwk_convert, process_id_is_the_pid_cut_to_16_bits) {
    auto ctx = make_context();
    s16 id = 0;
    ASSERT_EQ(get_process_id(ctx.get(), &id), 1);
    // The pid keeps its low 16 bits, read as signed. For example, pid 70000 (0x11170) gives
    // 0x1170, which is 4464.
    EXPECT_EQ(id, static_cast<s16>(static_cast<u16>(::getpid() & 0xffff)));
}

TEST(fwk_convert, row_dumps_print_the_expected_text) {
    auto ctx = make_context();
    // Each case holds hex Bytes, a Prefix, an Expect text with "\n" escapes and, for subset dumps
    // only, a numeric Code.
    for (const auto& c : read_vectors("convert_dumps.vec")) {
        std::vector<u8> data = from_hex(c.at("Bytes"));
        std::string printed = capture_stdout([&] {
            if (c.count("Code") != 0) {
                show_byte_data_subset(ctx.get(), c.at("Prefix").c_str(), data.data(),
                                      static_cast<s32>(data.size()),
                                      static_cast<u32>(std::stoul(c.at("Code"))));
            } else {
                show_byte_data(ctx.get(), c.at("Prefix").c_str(), data.data(),
                               static_cast<s32>(data.size()));
            }
        });
        EXPECT_EQ(printed, unescape(c.at("Expect"))) << c.at("Bytes");
    }
}

// Each row holds 16 bytes. For 40 bytes the rows start at 0, 16 and 32, and code 1 keeps the first
// and the last. For 600 bytes, code 2 keeps every 16th row (every 256 bytes) plus the last row at
// 592. Code 25 keeps all rows. With a single row, first and last are the same and it is printed
// once.
TEST(fwk_convert, subset_dumps_choose_first_last_and_every_16th_rows) {
    struct row {
        s32 len;
        u32 code;
        std::vector<std::string> offsets;
        const char* header;
    };
    const std::vector<row> rows = {
        {40, 1, {"0000", "0032"}, "\nPrinting only first and last data rows:\n"},
        {600,
         2,
         {"0000", "0256", "0512", "0592"},
         "\nPrinting every 16th data row, plus last row:\n"},
        {48, 25, {"0000", "0016", "0032"}, "\nPrinting all data rows:\n"},
        {16, 1, {"0000"}, "\nPrinting only first and last data rows:\n"},
    };
    auto ctx = make_context();
    std::vector<u8> data(600, 'x');
    for (const auto& r : rows) {
        std::string printed = capture_stdout(
            [&] { show_byte_data_subset(ctx.get(), "", data.data(), r.len, r.code); });
        // rfind with position 0 only matches at the start, so this checks that the output begins
        // with the header.
        ASSERT_EQ(printed.rfind(r.header, 0), 0u) << printed;
        std::vector<std::string> seen;
        for (std::size_t pos = printed.find("\n"); pos != std::string::npos;
             pos = printed.find("\n", pos + 1)) {
            // A row is recognised as a line starting with four characters followed by ": ". The
            // four characters are taken as the offset.
            std::string rest = printed.substr(pos + 1, 6);
            if (rest.size() == 6 && rest[4] == ':' && rest[5] == ' ') {
                seen.push_back(rest.substr(0, 4));
            }
        }
        // Each selected row has a character line and a hex line.
        std::vector<std::string> expected;
        for (const auto& o : r.offsets) {
            expected.push_back(o);
            expected.push_back(o);
        }
        EXPECT_EQ(seen, expected) << r.len << "/" << r.code;
    }
}

TEST(fwk_convert, two_byte_dump_prints_values_and_hex_eight_per_row) {
    auto ctx = make_context();
    std::vector<u16> values(9);
    // i * 4097 is i * 0x1001, so each hex column shows a repeated digit; for example, i = 8 gives
    // 32776, which is 0x8008. Offsets count values, not bytes, so the ninth value sits on row
    // 0008.
    for (u16 i = 0; i < 9; ++i) {
        values[i] = static_cast<u16>(i * 4097);
    }
    std::string printed =
        capture_stdout([&] { show_2byte_data_subset(ctx.get(), "p ", values.data(), 9, 1); });
    EXPECT_EQ(printed, "\nPrinting only first and last data rows:\n"
                       "\np 0000:  00000 04097 08194 12291 16388 20485 24582 28679"
                       "\np 0000:   0000  1001  2002  3003  4004  5005  6006  7007\n"
                       "\np 0008:  32776\np 0008:   8008\n");
    // With 8 values per row, every 8th row is every 64 values, giving rows 0, 64 and 128 plus the
    // last row at 192. Row 0008 must not appear.
    std::vector<u16> many(200, 1);
    printed = capture_stdout([&] { show_2byte_data_subset(ctx.get(), "", many.data(), 200, 2); });
    EXPECT_EQ(printed.rfind("\nPrinting every 8th data row, plus last row:\n", 0), 0u);
    for (const char* o : {"\n0000: ", "\n0064: ", "\n0128: ", "\n0192: "}) {
        EXPECT_NE(printed.find(o), std::string::npos) << o;
    }
    EXPECT_EQ(printed.find("\n0008: "), std::string::npos);
}

TEST(fwk_convert, dumps_of_null_and_empty_arrays_say_so) {
    auto ctx = make_context();
    u8 one = 1;
    // The whole capture is compared at once, so any extra or missing output from any of the five
    // calls fails the test.
    std::string printed = capture_stdout([&] {
        EXPECT_EQ(show_byte_data(ctx.get(), nullptr, nullptr, 4), 0);
        EXPECT_EQ(show_byte_data_subset(ctx.get(), "P:", &one, 0, 25), 1);
        EXPECT_EQ(dump_data_as_hex(ctx.get(), nullptr, 4), 1);
        EXPECT_EQ(dump_data_as_lc_hex(ctx.get(), &one, 0), 1);
        EXPECT_EQ(parallel_hex_dump(ctx.get(), "a", nullptr, "b", &one, 1, 1), 1);
    });
    EXPECT_EQ(printed, "\n x The array is null\n\n\nP:The array is empty\n\n");
}

TEST(fwk_convert, hex_dumps_break_after_every_32_bytes_but_the_last) {
    auto ctx = make_context();
    // The bytes run from 0xA0 to 0xDF, giving two full rows of 32 bytes, or 64 hex digits each.
    std::vector<u8> data(64);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<u8>(0xA0 + i);
    }
    std::string upper = capture_stdout([&] { dump_data_as_hex(ctx.get(), data.data(), 64); });
    std::string lower = capture_stdout([&] { dump_data_as_lc_hex(ctx.get(), data.data(), 64); });
    std::string oracle = tool_output("xxd -p -u -c 32", data);
    // xxd ends with a line feed but the dump does not, so the oracle loses its last character.
    oracle.pop_back(); // no line feed ends the dump
    EXPECT_EQ(upper, oracle);
    std::string lc_oracle = tool_output("xxd -p -c 32", data);
    lc_oracle.pop_back();
    EXPECT_EQ(lower, lc_oracle);
    std::string short_dump = capture_stdout([&] { dump_data_as_hex(ctx.get(), data.data(), 33); });
    // For 33 bytes, the first 64 digits are followed by a break and then the last byte's two
    // digits, taken from the oracle past its line feed at index 64.
    EXPECT_EQ(short_dump, oracle.substr(0, 64) + "\n" + oracle.substr(65, 2));
}

TEST(fwk_convert, parallel_dump_pairs_lines_and_defaults_labels) {
    auto ctx = make_context();
    std::vector<u8> a(40, 0x11);
    std::vector<u8> b(40, 0xEF);
    // An empty label and a null label become "A" and "B". The 40 bytes are split into 32 per line
    // and then 8, and the final argument of 1 adds the blank lines and the "(40 bytes)" trailer
    // that are missing from the second call.
    std::string printed = capture_stdout(
        [&] { parallel_hex_dump(ctx.get(), "", a.data(), nullptr, b.data(), 40, 1); });
    std::string expected = "A: " + std::string(64, '1') + "\nB: ";
    for (int i = 0; i < 32; ++i) {
        expected += "EF";
    }
    expected += "\nA: " + std::string(16, '1') + "\nB: EFEFEFEFEFEFEFEF\n\n(40 bytes)\n\n";
    EXPECT_EQ(printed, expected);
    printed =
        capture_stdout([&] { parallel_hex_dump(ctx.get(), "x", a.data(), "y", b.data(), 2, 0); });
    EXPECT_EQ(printed, "x: 1111\ny: EFEF\n");
}
