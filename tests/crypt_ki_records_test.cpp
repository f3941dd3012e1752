/*
 * Exercises the key-indirection record routines: password validation, repair and generation,
 * random printable characters, new password lengths, padded encrypted records carried through text
 * files, whole-string replacement through a hash table, and byte remapping, then replays a file of
 * golden vectors. Helpers seed a generator slot from a fixed word list, so reseeding with the same
 * tag replays the same numbers. The record tests depend on that: the keyed slot is reseeded to the
 * writer's tag before each read, because the reader must draw the same keyed words the writer
 * drew. Every routine's printed text is captured by run_with_stdout and checked by substring, so
 * message wording is part of what these tests pin.
 */
#include "crypt/crypt_ki_records.h"

#include "crypt/crypt_cipher.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "crypt/crypt_transform.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

// The two generator slots the tests seed. Both are passed to write_padded_data, but
// read_padded_data takes only the keyed slot, so readers never need the really-random slot
// reseeded.
constexpr u32 keyed = gen_ki_primary;
constexpr u32 rrng = gen_really_random;
// 4091 data bytes plus the 4-byte length word give 4095 bytes per record, which is the value of
// name_max.
constexpr u32 name_padded = 4091; // padded length of every data-set record
constexpr u32 name_max = 4095;    // maximum the data-set readers read with

// The seed words of the Python models: a 32-bit linear congruential generator.
std::vector<u32> seed_words(u32 tag) {
    // A 256-word seed built by a 32-bit linear congruential step, with wraparound from unsigned
    // arithmetic. For tag 1 the first word is 1 * 1664525 + 1013904223 = 1015568748, and each
    // later word steps from the one before. Any tag, including 0, gives a full, repeatable list.
    std::vector<u32> w(256);
    u32 x = tag;
    for (auto& v : w) {
        x = x * 1664525u + 1013904223u;
        v = x;
    }
    return w;
}

// The test bytes of the Python models.
std::vector<u8> model_pattern(std::size_t n, u32 tag) {
    // A different congruential step; each byte is bits 16 to 23 of the state. For tag 1 the state
    // becomes 1103527590, which shifted right by 16 is 16838, and 16838 & 255 = 198.
    std::vector<u8> out(n);
    u32 x = tag;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<u8>((x >> 16) & 255);
    }
    return out;
}

// Seeding restarts the slot, so seeding the same slot with the same tag again replays its numbers
// from the start. Because this is a void helper, a failed ASSERT ends only this helper, not the
// calling test.
void seed_slot(global_context* ctx, u32 id, u32 tag) {
    const std::vector<u32> w = seed_words(tag);
    ASSERT_EQ(initialize_random_generator(ctx, id, w.data(), 256), 1);
}

// Returns the slot's next number so tests can check how far an operation moved the generator. It
// uses EXPECT because it must return a value, and it yields 0 if the draw fails.
u32 next_number(global_context* ctx, u32 id) {
    u32 v = 0;
    EXPECT_EQ(get_random_number(ctx, id, &v), 1);
    return v;
}

// The bytes of the string without any terminating NUL, so the length passed on is the text length.
std::vector<u8> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

// An empty field is written as "-" in the vector file; from_hex_or_dash below reads that back as
// an empty vector.
std::string hex_or_dash(const u8* p, std::size_t n) {
    return n == 0 ? "-" : to_hex(p, n);
}

std::vector<u8> from_hex_or_dash(const std::string& s) {
    return s == "-" ? std::vector<u8>{} : hex_bytes(s);
}

// ---- files and record arrays ------------------------------------------------------------

struct file_closer {
    // Lets file_ptr close the stdio stream when it goes out of scope.
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<std::FILE, file_closer>;

// An anonymous temporary file that is removed on close. EXPECT rather than ASSERT is used, so a
// failure still returns a null file_ptr to the caller.
file_ptr scratch_file() {
    file_ptr f(std::tmpfile());
    EXPECT_NE(f, nullptr);
    return f;
}

// Flushing first makes buffered writes visible to the reads that follow. Rewinding before reading
// and again after leaves the stream at its start, so a caller can read records straight after this
// call without its own rewind; check_record relies on that.
std::string file_text(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
        s.push_back(static_cast<char>(c));
    }
    std::rewind(f);
    return s;
}

// The caller's arrays for records of padded length (or read maximum) `max`,
// each exactly the size the routines are documented to need.
struct record_arrays {
    std::vector<u8> padding;
    std::vector<u8> record;
    std::vector<u8> encrypted;
    std::vector<u8> pad;
    std::vector<u8> scratch;
    std::vector<u32> randoms;
    explicit record_arrays(u32 max)
        : padding(max + 1), record(padded_record_size(max)), encrypted(padded_record_size(max)),
          pad(padded_record_size(max)), scratch(padded_record_size(max)),
          randoms(padded_record_randoms(max)) {}
};

// Writes one record under the file name "names.dat" and the comment that the header test later
// finds in the text. It uses both generator slots, and printable padding is the default.
u8 write_record(global_context* ctx, std::FILE* f, const std::vector<u8>& data, u32 padded,
                u8 printable = 1, u8 header = 0) {
    record_arrays a(padded);
    // Static, so the pointer stays valid for the whole call even when the data vector is empty.
    static const u8 none = 0; // empty data still needs a pointer
    return write_padded_data(
        ctx, "names.dat", f, static_cast<u32>(data.size()), data.empty() ? &none : data.data(),
        padded, a.padding.data(), printable, a.record.data(), a.encrypted.data(), a.pad.data(),
        a.scratch.data(), a.randoms.data(), header, "Key-indirection names", keyed, rrng);
}

// The defaults 0xDEAD and 9 are values the routine never sets on success, so a field the call
// failed to write still shows as this sentinel.
struct read_result {
    u8 rc = 0;
    u32 length = 0xDEAD;
    u8 no_data = 9;
    u8 wrong_length = 9;
    std::vector<u8> data;      // the first `length` bytes of the data array
    std::vector<u8> decrypted; // the caller's decrypted-record array afterwards
    std::string output;        // what the call printed
};

// Reads one record into a data array of `data_size` bytes (max_length by
// default), exactly that large so that a write past it shows under ASan.
read_result read_record(global_context* ctx, std::FILE* f, u32 max, u8 substitute, u8 header = 0,
                        std::size_t data_size = 0) {
    // The arrays are sized for max, which is the same sizing the writer uses for its padded
    // length.
    record_arrays a(max);
    // Exactly data_size bytes, or max bytes with a floor of 1 so the pointer is never to an empty
    // buffer. A smaller data_size lets a test make a write past the taken length land outside the
    // allocation.
    std::vector<u8> data(data_size != 0 ? data_size : std::max<u32>(max, 1));
    read_result r;
    // run_with_stdout stores the lambda's return code in r.rc and returns everything the call
    // printed.
    r.output = run_with_stdout(
        [&] {
            return read_padded_data(ctx, "names.dat", f, &r.length, data.data(), max,
                                    a.encrypted.data(), a.record.data(), a.pad.data(),
                                    a.scratch.data(), a.randoms.data(), header, &r.no_data,
                                    substitute, &r.wrong_length, keyed);
        },
        &r.rc);
    // Data is copied only on success and only when the reported length fits the array, so a failed
    // or oversized read leaves r.data empty rather than reading out of bounds.
    if (r.rc == 1 && r.length <= data.size()) {
        r.data.assign(data.begin(), data.begin() + r.length);
    }
    // The decrypted record array holds the 4-byte length word, then the data, then the padding.
    // Tests read padding and substitute source bytes from this copy.
    r.decrypted = a.record;
    return r;
}

// Writes a record as the writer does, but with a chosen decrypted length word
// in front of `body`, so that the reader meets lengths no writer produces.
void write_crafted_record(global_context* ctx, std::FILE* f, u32 length_word,
                          const std::vector<u8>& body) {
    // The record is the body plus one 4-byte length word.
    const u32 n = static_cast<u32>(body.size()) + 4;
    u32 r = 0;
    // The length word is masked by XOR with the next keyed number. A reader reseeded to the same
    // tag draws the same number and recovers length_word exactly, even for values no writer emits.
    ASSERT_EQ(get_random_number(ctx, keyed, &r), 1);
    const u32 w = length_word ^ r;
    // The masked word is stored most significant byte first, ahead of the body.
    std::vector<u8> rec{static_cast<u8>(w >> 24), static_cast<u8>(w >> 16), static_cast<u8>(w >> 8),
                        static_cast<u8>(w)};
    rec.insert(rec.end(), body.begin(), body.end());
    std::vector<u8> enc(n), pad(n), scratch(n);
    // For the 4095-byte data-set record these arrays are 4095 bytes each, and the randoms hold 8 *
    // 4095 - 1 = 32759 words.
    std::vector<u32> randoms(8 * n - 1);
    // The whole record is encrypted with the keyed slot, after the length draw, so the reader's
    // keyed words line up with it.
    ASSERT_EQ(simple_crypt_array(ctx, crypt_flag_encrypt, keyed, rec.data(), n, pad.data(),
                                 scratch.data(), randoms.data(), 1, 0, enc.data(),
                                 plaintext_method_bls, 0),
              1);
    // Writes the encrypted bytes as a single MIME text block, which is the form read_padded_data
    // parses.
    ASSERT_EQ(binary_to_text_file(ctx, f, text_format_mime, enc.data(), n), 1);
}

// Upper-case hex, because the reader's substitute text uses only 0-9 and A-F, as is_hex_text
// checks.
std::string upper_hex(const u8* p, std::size_t n) {
    std::string s = to_hex(p, n);
    std::transform(s.begin(), s.end(), s.begin(), [](char c) { return std::toupper(c); });
    return s;
}

// Lower-case a-f counts as not hex here, so this check also pins the substitute's letter case.
bool is_hex_text(const std::vector<u8>& v) {
    return std::all_of(v.begin(), v.end(),
                       [](u8 c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

// ---- passwords ------------------------------------------------------------------------

struct generated {
    // The return code, the password when the call succeeded, and anything the call printed.
    u8 rc = 0;
    std::string password;
    std::string output;
};

// The output array is target + 1 bytes pre-filled with 0x7f, so a missing terminator at
// out[target] shows. Scratch gets target bytes and the randoms get
// generated_password_randoms(target) words.
generated generate(global_context* ctx, const std::vector<u8>& input, u32 target) {
    std::vector<u8> scratch(target);
    std::vector<u32> randoms(generated_password_randoms(target));
    std::vector<char> out(target + 1, '\x7f');
    generated g;
    g.output = run_with_stdout(
        [&] {
            // An empty input still needs a pointer.
            static const u8 none = 0;
            return generate_ascii_password(ctx, input.empty() ? &none : input.data(),
                                           static_cast<u32>(input.size()), target, out.data(),
                                           scratch.data(), randoms.data(), keyed);
        },
        &g.rc);
    // On failure the password stays empty. On success it is taken as exactly target bytes, after
    // checking that the NUL sits just past them.
    if (g.rc == 1) {
        EXPECT_EQ(out[target], '\0');
        g.password.assign(out.data(), target);
    }
    return g;
}

// True if at least one character is in a to z.
bool has_lower(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}
// True if at least one character is in A to Z.
bool has_upper(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}
// Any printable non-letter counts here, digits included, which matches the single
// numeric-or-special class the validator counts. Space (0x20) is below the range and does not
// count.
bool has_other(const std::string& s) {
    return std::any_of(s.begin(), s.end(), [](char c) {
        return c >= 0x21 && c <= 0x7E && !std::isalpha(static_cast<unsigned char>(c));
    });
}

} // namespace

// ---- character lists ----------------------------------------------------------------------

TEST(ki_character_lists, initial_orders_are_fixed) {
    // Rebuilt from the byte ranges the format notes give.
    std::string punct;
    // 94 printable characters minus 62 letters and digits leaves 32 punctuation marks, kept in
    // ascending byte order.
    for (int c = 0x21; c <= 0x7E; ++c) {
        if (!std::isalnum(c)) {
            punct.push_back(static_cast<char>(c));
        }
    }
    ASSERT_EQ(punct.size(), 32u);
    std::string upper, lower, digits;
    for (char c = 'A'; c <= 'Z'; ++c) {
        upper.push_back(c);
        lower.push_back(static_cast<char>(c - 'A' + 'a'));
    }
    for (char c = '0'; c <= '9'; ++c) {
        digits.push_back(c);
    }
    // 26 upper + 26 lower + 10 digits + 32 punctuation + tab and space gives 96 characters. Tab
    // and space are last, so a prefix of 94 is exactly the printable set without white space;
    // later tests use substr(0, 94) for that reason.
    EXPECT_EQ(ki_password_characters, upper + lower + digits + punct + "\t ");
    EXPECT_EQ(ki_lower_case_characters, lower);
    EXPECT_EQ(ki_upper_case_characters, upper);
    // In this list the punctuation comes before the digits, the reverse of their order in the full
    // list.
    EXPECT_EQ(ki_numeric_special_characters, punct + digits);
    EXPECT_EQ(punct, "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~");
}

// ---- validate_ascii_password -------------------------------------------------------------

TEST(ki_password_rules, verdicts_and_reasons) {
    // Each row gives a password, the complexity-mandatory flag, the maximum effective length, the
    // expected verdict, and the texts verbose mode must print in that order.
    struct row {
        std::string password;
        u8 complexity;
        u32 max;
        u8 ok;
        std::vector<std::string> said; // verbose texts, in order
    };
    // Rows cover several rules. With a limit of 20, 20 characters pass and 21 fail. Tab and space
    // are accepted, while CR, LF, VT and FF are each reported with their position and then once
    // more overall. With complexity off, a weak password passes but the missing classes and a
    // notice are still printed. Bytes above 0x7F count toward the length but toward no class.
    const std::vector<row> rows{
        {"aB3defgh", 1, 255, 1, {}},
        {"aB3defg",
         1,
         255,
         0,
         {"validate_ascii_password(): password length 7 is too short.  Minimum length is 8."}},
        {"", 1, 255, 0, {"password length 0 is too short"}},
        {"aB3" + std::string(17, 'x'), 1, 20, 1, {}},
        {"aB3" + std::string(18, 'x'),
         1,
         20,
         0,
         {"validate_ascii_password(): Password can contain at most 20 characters (has at least "
          "21)"}},
        // The white-space test still applies to the character past the limit.
        {"aB3" + std::string(17, 'x') + "\r", 1, 20, 0, {"Invalid whitespace characters found"}},
        {"aB3def\rgh",
         1,
         255,
         0,
         {"validate_ascii_password(): Invalid whitespace character (hex 0x0d) at position 6",
          "validate_ascii_password(): Invalid whitespace characters found in password (see "
          "above)"}},
        {"aB3\ndef\vgh\f",
         1,
         255,
         0,
         {"(hex 0x0a) at position 3", "(hex 0x0b) at position 7", "(hex 0x0c) at position 10",
          "Invalid whitespace characters found"}},
        {"\taB 3 def\tgh ", 1, 255, 1, {}},
        {"abcdefgh",
         1,
         255,
         0,
         {"validate_ascii_password():\n  Password needs at least 1 upper-case character(s) (has "
          "0)",
          "\nPassword must contain at least:\n  One upper-case character,\n  One lower-case "
          "character, and\n  One numeric or special character.\n"}},
        {"ABCDEFG1", 1, 255, 0, {"at least 1 lower-case character(s) (has 0)"}},
        {"ABCdefgh", 1, 255, 0, {"at least 1 numeric or special character(s) (has 0)"}},
        {"ABCdefg_", 1, 255, 1, {}},
        {"abcdefgh",
         0,
         255,
         1,
         {"\n\nvalidate_ascii_password():\n  Password needs at least 1 upper-case character(s) "
          "(has 0)\n\nNot failing because mandatory character complexity checking is turned "
          "off.\n\n",
          "numeric or special character(s) (has 0)\n\nNot failing"}},
        // Bytes above 0x7F count toward the length and belong to no class.
        {"aB3\xff\xfe\xfd\xfc\xfb", 1, 255, 1, {}},
        {"aB\xe9\xe9\xe9\xe9\xe9\xe9", 1, 255, 0, {"numeric or special"}},
        {"a\xe9\xe9\xe9\xe9\xe9\xe9", 1, 255, 0, {"too short"}},
    };
    // Each row gets a fresh context, so settings from one row never carry into the next.
    for (const row& r : rows) {
        SCOPED_TRACE(r.password);
        auto ctx = crypt_ctx();
        get_crypt(ctx.get())->pw_char_complexity_mandatory = r.complexity;
        get_crypt(ctx.get())->max_effective_password_length = r.max;
        u8 rc = 9;
        // With the verbose flag 0 nothing may be printed, even when the password is refused.
        const std::string quiet = run_with_stdout(
            [&] { return validate_ascii_password(ctx.get(), r.password.c_str(), 0); }, &rc);
        EXPECT_EQ(rc, r.ok);
        EXPECT_EQ(quiet, "");
        const std::string loud = run_with_stdout(
            [&] { return validate_ascii_password(ctx.get(), r.password.c_str(), 1); }, &rc);
        EXPECT_EQ(rc, r.ok);
        // Each text is searched from just past the start of the previous match, which enforces the
        // order while still letting neighbouring texts overlap. A missing text is reported and the
        // search start is left where it was.
        std::size_t at = 0;
        for (const std::string& s : r.said) {
            const std::size_t found = loud.find(s, at);
            EXPECT_NE(found, std::string::npos) << s << "\nin:\n" << loud;
            at = found == std::string::npos ? at : found + 1;
        }
        // A row that lists no texts must be entirely silent even in verbose mode.
        if (r.said.empty()) {
            EXPECT_EQ(loud, "");
        }
    }
}

// Unlike every other refusal, a null pointer is reported with the verbose flag 0.
TEST(ki_password_rules, null_password_is_reported_even_in_quiet_mode) {
    auto ctx = crypt_ctx();
    u8 rc = 9;
    const std::string out =
        run_with_stdout([&] { return validate_ascii_password(ctx.get(), nullptr, 0); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("validate_ascii_password(): Invalid null password array pointer"),
              std::string::npos);
}

// ---- fix_ascii_password -------------------------------------------------------------------

TEST(ki_password_repair, overwrites_three_distinct_positions_with_one_character_of_each_class) {
    // 40 seeds times lengths 8, 9 and 30. The filler 0x01 is in none of the character lists, so
    // each changed position is visible.
    for (u32 tag = 1; tag <= 40; ++tag) {
        for (u32 length : {8u, 9u, 30u}) {
            SCOPED_TRACE(testing::Message() << "tag " << tag << " length " << length);
            auto ctx = crypt_ctx();
            seed_slot(ctx.get(), keyed, tag);
            // No character of any list, so every overwritten position shows.
            const std::string before(length, '\x01');
            std::string pw = before;
            // The base data has the password's length, so each base byte lines up with a password
            // position.
            const std::vector<u8> base = model_pattern(length, tag);
            ASSERT_EQ(fix_ascii_password(ctx.get(), pw.data(), length, base.data(), keyed), 1);
            u32 changed = 0;
            for (u32 i = 0; i < length; ++i) {
                changed += pw[i] != before[i] ? 1 : 0;
            }
            // Exactly three positions change, so the three overwrites never fall on the same spot,
            // and between them they add lower, upper and other characters.
            EXPECT_EQ(changed, 3u);
            EXPECT_TRUE(has_lower(pw) && has_upper(pw) && has_other(pw)) << pw;
            // Sets the limit to 255 so that a 30-character result is judged only on its classes.
            get_crypt(ctx.get())->max_effective_password_length = 255;
            if (length >= 8) {
                std::string printable = pw;
                // The untouched 0x01 filler is replaced by 'x' first, so validation judges only
                // the repaired classes.
                std::replace(printable.begin(), printable.end(), '\x01', 'x');
                EXPECT_EQ(validate_ascii_password(ctx.get(), printable.c_str(), 0), 1) << pw;
            }
        }
    }
}

// Two fresh contexts with the same seed and the same base bytes must give the same repaired
// password, so the repair depends only on the generator state and the base data.
TEST(ki_password_repair, same_state_gives_the_same_repair) {
    std::string results[2];
    for (std::string& out : results) {
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), keyed, 99);
        out = "abcdefghijkl";
        const std::vector<u8> base = model_pattern(out.size(), 7);
        ASSERT_EQ(fix_ascii_password(ctx.get(), out.data(), 12, base.data(), keyed), 1);
    }
    EXPECT_EQ(results[0], results[1]);
}

// Each row breaks one argument. The ID 4 is one past the maximum of 3 that the message states.
TEST(ki_password_repair, refuses_bad_arguments) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, 1);
    char pw[] = "abcdefgh";
    const u8 base[8] = {};
    struct row {
        std::function<u8()> call;
        std::string message;
    };
    const std::vector<row> rows{
        {[&] { return fix_ascii_password(ctx.get(), nullptr, 8, base, keyed); },
         "fix_ascii_password(): Invalid null input password array pointer"},
        {[&] { return fix_ascii_password(ctx.get(), pw, 7, base, keyed); },
         "fix_ascii_password():\nInput password length 7 is too short.  Minimum length is 8."},
        {[&] { return fix_ascii_password(ctx.get(), pw, 8, nullptr, keyed); },
         "fix_ascii_password(): Invalid null base data array pointer"},
        {[&] { return fix_ascii_password(ctx.get(), pw, 8, base, 4); },
         "fix_ascii_password():\nPseudo-random generator ID too high.  Max is 3 (input is 4)"},
    };
    for (const row& r : rows) {
        u8 rc = 9;
        const std::string out = run_with_stdout(r.call, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        // Checked after every row, so no refused call may touch the password.
        EXPECT_STREQ(pw, "abcdefgh");
    }
}

// ---- generate_ascii_password -------------------------------------------------------------

TEST(ki_generated_password, same_state_and_input_give_the_same_valid_password) {
    // The inputs run from empty to 255 bytes, and the targets from the minimum of 8 to 255, the
    // default limit.
    const std::vector<std::pair<std::string, u32>> rows{
        {"", 8}, {"a", 8}, {"kf", 8}, {"correct horse", 149}, {std::string(255, 'Q'), 255}};
    for (const auto& [input, target] : rows) {
        for (u32 tag = 1; tag <= 25; ++tag) {
            SCOPED_TRACE(testing::Message() << input.size() << "/" << target << "/" << tag);
            generated g[2];
            // Each generation uses a fresh context seeded alike, so the two passwords can match
            // only if generation is deterministic.
            for (generated& one : g) {
                auto ctx = crypt_ctx();
                seed_slot(ctx.get(), keyed, tag);
                one = generate(ctx.get(), bytes_of(input), target);
                // Validated with the context's default settings, so a target of 255 must pass the
                // default maximum length.
                EXPECT_EQ(validate_ascii_password(ctx.get(), one.password.c_str(), 0), 1);
            }
            ASSERT_EQ(g[0].rc, 1) << g[0].output;
            EXPECT_EQ(g[0].password, g[1].password);
            EXPECT_EQ(g[0].password.size(), target);
            EXPECT_EQ(g[0].output, "");
            // Members of the full 96-character list, so tab and space may appear in a generated
            // password.
            EXPECT_TRUE(std::all_of(g[0].password.begin(), g[0].password.end(), [](char c) {
                return ki_password_characters.find(c) != std::string_view::npos;
            }));
        }
    }
}

// Same seed, different inputs: the five 40-character passwords must all differ, so both the bytes
// and their order ("ab" versus "ba") affect the result.
TEST(ki_generated_password, input_bytes_change_the_password) {
    std::set<std::string> seen;
    for (const char* input : {"", "a", "b", "ab", "ba"}) {
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), keyed, 5);
        generated g = generate(ctx.get(), bytes_of(input), 40);
        ASSERT_EQ(g.rc, 1);
        seen.insert(g.password);
    }
    EXPECT_EQ(seen.size(), 5u);
}

// A target of 256 is one past the default limit of 255, so validation refuses each candidate. The
// output then holds both the validator's reason and generate's own failure.
TEST(ki_generated_password, longer_than_the_maximum_effective_length_always_fails) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, 3);
    generated g = generate(ctx.get(), bytes_of("passphrase"), 256);
    EXPECT_EQ(g.rc, 0);
    EXPECT_NE(g.output.find("Password can contain at most 255 characters (has at least 256)"),
              std::string::npos)
        << g.output;
    EXPECT_NE(g.output.find("generate_ascii_password(): Unable to generate a valid password"),
              std::string::npos)
        << g.output;
}

// Each row breaks one argument while all the others stay valid for a target of 8.
TEST(ki_generated_password, refuses_bad_arguments) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, 1);
    const u8 in[1] = {'x'};
    char out[16];
    u8 scratch[16];
    u32 randoms[127];
    struct row {
        std::function<u8()> call;
        std::string message;
    };
    const std::vector<row> rows{
        {[&] {
             return generate_ascii_password(ctx.get(), nullptr, 0, 8, out, scratch, randoms, keyed);
         },
         "generate_ascii_password(): Invalid null input password array pointer"},
        {[&] { return generate_ascii_password(ctx.get(), in, 1, 7, out, scratch, randoms, keyed); },
         "generate_ascii_password():\nTarget password length 7 is too short.  Minimum length is "
         "8."},
        {[&] {
             return generate_ascii_password(ctx.get(), in, 1, 8, nullptr, scratch, randoms, keyed);
         },
         "generate_ascii_password(): Invalid null output password array pointer"},
        {[&] { return generate_ascii_password(ctx.get(), in, 1, 8, out, nullptr, randoms, keyed); },
         "generate_ascii_password(): Invalid null scratch array pointer"},
        {[&] { return generate_ascii_password(ctx.get(), in, 1, 8, out, scratch, nullptr, keyed); },
         "generate_ascii_password(): Invalid null scratch scramble randoms array pointer"},
        {[&] { return generate_ascii_password(ctx.get(), in, 1, 8, out, scratch, randoms, 9); },
         "generate_ascii_password():\nPseudo-random generator ID too high.  Max is 3 (input is "
         "9)"},
    };
    for (const row& r : rows) {
        u8 rc = 9;
        const std::string text = run_with_stdout(r.call, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(text.find(r.message), std::string::npos) << text;
    }
}

// ---- get_random_ascii ---------------------------------------------------------------------

TEST(ki_random_ascii, draws_only_from_the_printable_list_and_white_space_only_when_asked) {
    // 20000 draws from seed 8 must hit every character of the allowed list and nothing else. The
    // list is the first 94 characters when white space is off, and all 96, with tab and space,
    // when it is on.
    for (u8 ws : {0, 1}) {
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), rrng, 8);
        std::string buf(20000, '\0');
        ASSERT_EQ(get_random_ascii(ctx.get(), buf.data(), 20000, rrng, ws), 1);
        const std::set<char> used(buf.begin(), buf.end());
        const std::string_view list = ki_password_characters.substr(0, ws != 0 ? 96 : 94);
        EXPECT_EQ(used.size(), list.size());
        for (char c : used) {
            EXPECT_NE(list.find(c), std::string_view::npos) << int(c);
        }
    }
}

// A count of zero succeeds and leaves the buffer unchanged. The generator ID is still checked on
// the next call, so ID 4 is refused even for a single character.
TEST(ki_random_ascii, count_zero_writes_nothing_and_succeeds) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), rrng, 8);
    char buf[2] = {'#', '#'};
    EXPECT_EQ(get_random_ascii(ctx.get(), buf, 0, rrng, 0), 1);
    EXPECT_EQ(buf[0], '#');
    u8 rc = 9;
    const std::string out =
        run_with_stdout([&] { return get_random_ascii(ctx.get(), buf, 1, 4, 0); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("get_random_ascii():\nRandom generator ID too high.  Max is 3 (input is 4)"),
              std::string::npos);
}

// ---- compute_new_pw_len ------------------------------------------------------------------

TEST(ki_new_password_length, lies_in_its_range_and_draws_only_below_255) {
    // Each row gives the current length, the range the new length must fall in, and how many keyed
    // numbers the call draws.
    struct row {
        u32 current;
        u32 low;
        u32 high;
        u64 drawn;
    };
    // Below 149 the result lies in 149..255. From 149 to 254 it lies in current..255 and costs one
    // draw. At 255 and above, even at 0xFFFFFFFF, the current length comes back unchanged and
    // nothing is drawn.
    const std::vector<row> rows{{0, 149, 255, 1},   {10, 149, 255, 1},
                                {148, 149, 255, 1}, {200, 200, 255, 1},
                                {254, 254, 255, 1}, {255, 255, 255, 0},
                                {300, 300, 300, 0}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0}};
    for (const row& r : rows) {
        std::set<u32> seen;
        for (u32 tag = 1; tag <= 300; ++tag) {
            auto ctx = crypt_ctx();
            // A fresh context for each of the 300 tags, so each call starts from a known keyed
            // state.
            seed(ctx.get(), keyed, tag);
            const u64 before = draws(ctx.get(), keyed);
            u32 out = 0;
            ASSERT_EQ(compute_new_pw_len(ctx.get(), r.current, &out, keyed), 1);
            EXPECT_GE(out, r.low);
            EXPECT_LE(out, r.high);
            // The difference in the slot's draw counter is how many keyed numbers this one call
            // took.
            EXPECT_EQ(draws(ctx.get(), keyed) - before, r.drawn) << r.current;
            seen.insert(out);
        }
        // From current length 10 the 300 tags must give more than 90 of the 107 values in
        // 149..255, so the spread is not narrow.
        if (r.current == 10) {
            EXPECT_GT(seen.size(), 90u); // the candidates spread over 149..255
        }
    }
}

// The null output pointer and the ID one past the maximum are each refused with their own message.
TEST(ki_new_password_length, refuses_bad_arguments) {
    auto ctx = crypt_ctx();
    u32 out = 0;
    u8 rc = 9;
    std::string text =
        run_with_stdout([&] { return compute_new_pw_len(ctx.get(), 10, nullptr, keyed); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(text.find("compute_new_pw_len(): New password length pointer may not be null"),
              std::string::npos);
    text = run_with_stdout([&] { return compute_new_pw_len(ctx.get(), 10, &out, 4); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(
        text.find(
            "compute_new_pw_len(): Pseudo-random generator ID too high.\n  Max is 3 (input is 4)"),
        std::string::npos);
}

// ---- padded data blocks ------------------------------------------------------------------

TEST(ki_padded_record, round_trips_through_a_file) {
    // Each row gives the data length, the padded length, the printable-padding flag, and whether a
    // file header is written.
    struct row {
        u32 data_length;
        u32 padded;
        u8 printable;
        u8 header;
    };
    // The rows cover empty data, data filling the padding exactly (53/53 and 4091/4091), a padded
    // length of zero, and records written with a header.
    const std::vector<row> rows{{0, 4091, 1, 0},    {1, 4091, 1, 0}, {100, 4091, 0, 0},
                                {4091, 4091, 1, 0}, {57, 200, 1, 1}, {53, 53, 1, 0},
                                {0, 0, 1, 1},       {10, 11, 0, 1},  {3000, 4091, 0, 1}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.data_length << "/" << r.padded << "/"
                                        << int(r.printable) << "/" << int(r.header));
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), keyed, 17);
        seed_slot(ctx.get(), rrng, 18);
        // The pattern tag depends on the length, so rows of different lengths carry different
        // bytes.
        const std::vector<u8> data = model_pattern(r.data_length, r.data_length + 3);
        file_ptr f = scratch_file();
        ASSERT_EQ(write_record(ctx.get(), f.get(), data, r.padded, r.printable, r.header), 1);
        // The next keyed number after writing marks how far the writer moved the slot.
        const u32 after_write = next_number(ctx.get(), keyed);

        // A padded length of 0 is read with a maximum of 1, because the read helper always gives
        // the data array at least one byte.
        const u32 max = std::max(r.padded, 1u);
        // The keyed slot is reseeded to the writer's tag; the really-random slot is not, because
        // the reader does not use it.
        seed_slot(ctx.get(), keyed, 17);
        std::rewind(f.get());
        // The header flag is passed to the reader too, so it expects the header text the writer
        // put ahead of the block.
        read_result got = read_record(ctx.get(), f.get(), max, 0, r.header);
        ASSERT_EQ(got.rc, 1) << got.output;
        EXPECT_EQ(got.no_data, 0);
        EXPECT_EQ(got.wrong_length, 0);
        EXPECT_EQ(got.length, r.data_length);
        EXPECT_EQ(got.data, data);
        EXPECT_EQ(got.output, "");
        // Reader and writer consumed the same keyed words.
        EXPECT_EQ(next_number(ctx.get(), keyed), after_write);
        if (r.printable != 0) {
            // Padding occupies decrypted bytes 4 + data length up to 4 + padded length. When
            // printable, every one of those bytes is from the 94 characters without white space.
            for (u32 i = 4 + r.data_length; i < 4 + r.padded; ++i) {
                const char c = static_cast<char>(got.decrypted[i]);
                EXPECT_NE(ki_password_characters.substr(0, 94).find(c), std::string_view::npos);
            }
        }
    }
}

// Five data lengths, all padded to 4091, must produce text files of one size, so the file size
// does not reveal the data length.
TEST(ki_padded_record, every_record_of_one_padded_length_has_the_same_size_on_disk) {
    std::set<std::size_t> sizes;
    for (u32 len : {0u, 1u, 57u, 4000u, 4091u}) {
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), keyed, len);
        seed_slot(ctx.get(), rrng, len + 1);
        file_ptr f = scratch_file();
        ASSERT_EQ(write_record(ctx.get(), f.get(), std::vector<u8>(len, 'n'), name_padded), 1);
        const std::string text = file_text(f.get());
        sizes.insert(text.size());
        // One base64 block of the 4095 encrypted bytes between blank lines:
        // 71 lines of 57 bytes (76 characters) and one of 48 bytes (64).
        EXPECT_EQ(text.size(), 1u + 71u * 77u + 65u + 1u);
    }
    EXPECT_EQ(sizes.size(), 1u);
}

// Four records in one file, including an empty one and a full 4091-byte one, are read back in
// order under the writer's keyed seed.
TEST(ki_padded_record, records_read_back_in_order_and_the_end_of_file_sets_no_data) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, 30);
    seed_slot(ctx.get(), rrng, 31);
    const std::vector<std::string> texts{"Name1", "", "/a/b/c.key", std::string(4091, 'v')};
    file_ptr f = scratch_file();
    for (const std::string& t : texts) {
        ASSERT_EQ(write_record(ctx.get(), f.get(), bytes_of(t), name_padded), 1);
    }
    seed_slot(ctx.get(), keyed, 30);
    std::rewind(f.get());
    for (const std::string& t : texts) {
        // Substitution is on, yet no record is mistaken for a wrong length.
        read_result got = read_record(ctx.get(), f.get(), name_max, 1);
        ASSERT_EQ(got.rc, 1) << got.output;
        EXPECT_EQ(got.no_data, 0);
        EXPECT_EQ(got.wrong_length, 0);
        EXPECT_EQ(got.data, bytes_of(t));
    }
    // The end of the file draws nothing from the keyed generator.
    const u64 before = draws(ctx.get(), keyed);
    // Two reads past the end both succeed with no_data set and length 0, so reading again at the
    // end is harmless.
    for (int k = 0; k < 2; ++k) {
        read_result end = read_record(ctx.get(), f.get(), name_max, 1);
        EXPECT_EQ(end.rc, 1);
        EXPECT_EQ(end.no_data, 1);
        EXPECT_EQ(end.length, 0u);
        EXPECT_EQ(end.wrong_length, 0);
    }
    EXPECT_EQ(draws(ctx.get(), keyed), before);
}

// The reader is seeded with 42 instead of the writer's 40, so the length word it decrypts differs
// from the one written.
TEST(ki_padded_record, a_differently_seeded_reader_gets_a_wrong_length) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, 40);
    seed_slot(ctx.get(), rrng, 41);
    file_ptr f = scratch_file();
    ASSERT_EQ(write_record(ctx.get(), f.get(), bytes_of("secret-name"), name_padded), 1);

    seed_slot(ctx.get(), keyed, 42);
    std::rewind(f.get());
    read_result plain = read_record(ctx.get(), f.get(), name_max, 0);
    EXPECT_EQ(plain.rc, 0);
    EXPECT_EQ(plain.wrong_length, 1);
    // The stated maximum is 4091, the bytes that follow the length word in a 4095-byte record,
    // even though the call passed 4095.
    EXPECT_NE(plain.output.find("read_padded_data(): actual data length too long!\n  Max is 4091 ; "
                                "actual is "),
              std::string::npos)
        << plain.output;

    // Reseeded and rewound so the second read meets the same wrong length, this time with
    // substitution on.
    seed_slot(ctx.get(), keyed, 42);
    std::rewind(f.get());
    read_result sub = read_record(ctx.get(), f.get(), name_max, 1);
    ASSERT_EQ(sub.rc, 1) << sub.output;
    EXPECT_EQ(sub.wrong_length, 1);
    EXPECT_EQ(sub.no_data, 0);
    // The substitute is 256 characters: the hex text of 128 bytes.
    ASSERT_EQ(sub.length, 256u);
    EXPECT_TRUE(is_hex_text(sub.data));
    // The hex text of the 128 decrypted bytes after the length word.
    EXPECT_EQ(std::string(sub.data.begin(), sub.data.end()),
              upper_hex(sub.decrypted.data() + 4, 128));
    EXPECT_EQ(sub.output, "");
}

// Length words no writer produces, in a record of the size every data-set
// record has (4095 bytes), read with the data-set maximum into a 4092-byte
// name: only lengths that fit the bytes read are taken.
TEST(ki_padded_record, crafted_length_words_never_overrun_a_4092_byte_name) {
    // Each row gives a crafted length word and whether the reader should take it as the data
    // length.
    struct row {
        u32 word;
        bool taken;
    };
    const std::vector<row> rows{
        {0, true}, {4091, true}, {4092, false}, {4095, false}, {0xFFFFFFFFu, false}};
    // 4091 body bytes make a 4095-byte record, the size of a data-set record.
    const std::vector<u8> body = model_pattern(name_padded, 5);
    for (u8 substitute : {0, 1}) {
        for (const row& r : rows) {
            SCOPED_TRACE(testing::Message() << r.word << " substitute " << int(substitute));
            auto ctx = crypt_ctx();
            seed_slot(ctx.get(), keyed, 50);
            file_ptr f = scratch_file();
            write_crafted_record(ctx.get(), f.get(), r.word, body);
            seed_slot(ctx.get(), keyed, 50);
            std::rewind(f.get());
            // The data array is 4092 bytes while max is 4095, so taking a refused length could
            // write past the array.
            read_result got = read_record(ctx.get(), f.get(), name_max, substitute, 0, 4092);
            EXPECT_EQ(got.no_data, 0);
            if (r.taken) {
                ASSERT_EQ(got.rc, 1) << got.output;
                EXPECT_EQ(got.wrong_length, 0);
                EXPECT_EQ(got.length, r.word);
                // A taken length yields exactly the first `word` bytes of the body, so a length
                // word of 0 yields empty data.
                EXPECT_EQ(got.data, std::vector<u8>(body.begin(), body.begin() + r.word));
            } else if (substitute != 0) {
                ASSERT_EQ(got.rc, 1) << got.output;
                EXPECT_EQ(got.wrong_length, 1);
                EXPECT_EQ(got.length, 256u);
                // The substitute is built from the first 128 body bytes, the decrypted bytes that
                // follow the length word.
                EXPECT_EQ(std::string(got.data.begin(), got.data.end()),
                          upper_hex(body.data(), 128));
            } else {
                EXPECT_EQ(got.rc, 0);
                EXPECT_EQ(got.wrong_length, 1);
                EXPECT_NE(got.output.find("Max is 4091 ; actual is " + std::to_string(r.word)),
                          std::string::npos)
                    << got.output;
            }
        }
    }
}

// A block as large as the maximum allows: its length is held to max_length.
TEST(ki_padded_record, crafted_oversized_block_is_held_to_the_maximum) {
    // A 4095-byte body makes a 4099-byte record, so the bytes after the length word equal the
    // maximum, and the maximum is what limits the length.
    const std::vector<u8> body = model_pattern(name_max, 6);
    for (u32 word : {4095u, 4096u, 4099u}) {
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), keyed, 51);
        file_ptr f = scratch_file();
        write_crafted_record(ctx.get(), f.get(), word, body);
        seed_slot(ctx.get(), keyed, 51);
        std::rewind(f.get());
        read_result got = read_record(ctx.get(), f.get(), name_max, 0);
        // 4095 fills the data array exactly. 4096 and 4099 exceed it and are refused, with the
        // maximum stated as 4095.
        if (word == 4095) {
            ASSERT_EQ(got.rc, 1) << got.output;
            EXPECT_EQ(got.data, body);
        } else {
            EXPECT_EQ(got.rc, 0);
            EXPECT_EQ(got.wrong_length, 1);
            EXPECT_NE(got.output.find("Max is 4095 ; actual is " + std::to_string(word)),
                      std::string::npos);
        }
    }
}

// A 4096-byte body makes a 4100-byte record, larger than the reader accepts for a maximum of 4095,
// so the block itself is refused before any length is checked. The length word of 0 never comes
// into play.
TEST(ki_padded_record, block_larger_than_the_maximum_is_refused) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, 52);
    file_ptr f = scratch_file();
    write_crafted_record(ctx.get(), f.get(), 0, std::vector<u8>(name_max + 1, 1));
    seed_slot(ctx.get(), keyed, 52);
    std::rewind(f.get());
    read_result got = read_record(ctx.get(), f.get(), name_max, 1);
    EXPECT_EQ(got.rc, 0);
    EXPECT_NE(
        got.output.find("read_padded_data(): Failed trying to get data block from input file"),
        std::string::npos)
        << got.output;
}

// The stubs of 1 and 3 bytes are shorter than the 4-byte length word. They are written as raw text
// with no encryption, so only their size matters.
TEST(ki_padded_record, block_shorter_than_its_length_word_is_a_wrong_length) {
    for (u32 n : {1u, 3u}) {
        for (u8 substitute : {0, 1}) {
            auto ctx = crypt_ctx();
            seed_slot(ctx.get(), keyed, 53);
            file_ptr f = scratch_file();
            const std::vector<u8> stub(n, 0xAB);
            ASSERT_EQ(binary_to_text_file(ctx.get(), f.get(), text_format_mime, stub.data(), n), 1);
            std::rewind(f.get());
            read_result got = read_record(ctx.get(), f.get(), name_max, substitute);
            EXPECT_EQ(got.wrong_length, 1);
            EXPECT_EQ(got.no_data, 0);
            if (substitute != 0) {
                ASSERT_EQ(got.rc, 1) << got.output;
                // Nothing follows the length word: the substitute is all zeros.
                EXPECT_EQ(std::string(got.data.begin(), got.data.end()), std::string(256, '0'));
            } else {
                EXPECT_EQ(got.rc, 0);
                EXPECT_NE(got.output.find("too short to hold a data length"), std::string::npos)
                    << got.output;
            }
        }
    }
}

// Each row gives the maximum, the reported substitute length, and how many hex digits it holds.
TEST(ki_padded_record, short_substitute_keeps_its_documented_length) {
    struct row {
        u32 max;
        u32 length;
        u32 hex_digits; // digits of the hex text; the rest is its NUL
    };
    for (const row& r :
         std::vector<row>{{100, 100, 100}, {101, 101, 100}, {1, 1, 0}, {256, 256, 256}}) {
        SCOPED_TRACE(r.max);
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), keyed, 54);
        seed_slot(ctx.get(), rrng, 55);
        file_ptr f = scratch_file();
        ASSERT_EQ(write_record(ctx.get(), f.get(), bytes_of("x"), r.max), 1);
        // Read with seed 56 after writing with 54, so the decrypted length word is wrong.
        seed_slot(ctx.get(), keyed, 56);
        std::rewind(f.get());
        // The data array holds exactly 256 bytes, as the substitute needs.
        read_result got = read_record(ctx.get(), f.get(), r.max, 1, 0, 256);
        ASSERT_EQ(got.rc, 1) << got.output;
        ASSERT_EQ(got.wrong_length, 1);
        ASSERT_EQ(got.length, r.length);
        // The expected digits come from the decrypted bytes that follow the length word, half as
        // many bytes as digits.
        const std::string expect = upper_hex(got.decrypted.data() + 4, r.hex_digits / 2);
        EXPECT_EQ(std::string(got.data.begin(), got.data.begin() + r.hex_digits), expect);
        if (r.length > r.hex_digits) {
            EXPECT_EQ(got.data[r.hex_digits], 0);
        }
    }
}

// The data length equals the padded length, so there is no room for padding. The printable call
// succeeds, but the same call with binary padding fails.
TEST(ki_padded_record, binary_padding_needs_room_and_printable_padding_does_not) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, 57);
    seed_slot(ctx.get(), rrng, 58);
    file_ptr f = scratch_file();
    EXPECT_EQ(write_record(ctx.get(), f.get(), bytes_of("exact"), 5, 1), 1);
    u8 rc = 9;
    const std::string out = run_with_stdout(
        [&] { return write_record(ctx.get(), f.get(), bytes_of("exact"), 5, 0); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("write_padded_data(): Failed trying to generate binary padding bytes"),
              std::string::npos);
}

// A full disk while a data-set file is written: the failure gives the
// system's reason, whether it shows in the middle of a record or at its end.
TEST(ki_padded_record, a_full_disk_is_reported_with_the_systems_reason) {
    // Each row gives the padded length, the header flag, and the step the failure is expected to
    // show at.
    struct row {
        u32 padded;
        u8 header;
        const char* message;
    };
    // A 64-byte record's failure shows at the trailing newline, with or without a header, while a
    // 4091-byte record fails already at its data string.
    const std::vector<row> rows = {
        {64, 0, "binary_to_text_file(): Error writing trailing newline"},
        {64, 1, "binary_to_text_file(): Error writing trailing newline"},
        {4091, 0, "binary_to_text_file(): Error writing data string"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.padded);
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), keyed, 61);
        seed_slot(ctx.get(), rrng, 62);
        // Writes to /dev/full fail with "No space left on device", so the test needs that device
        // to exist.
        file_ptr full(std::fopen("/dev/full", "wb"));
        ASSERT_NE(full, nullptr);
        u8 rc = 9;
        const std::string out = run_with_stdout(
            [&] {
                return write_record(ctx.get(), full.get(), bytes_of("n"), r.padded, 1, r.header);
            },
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
        // The system's reason follows the routine's own message, in this exact layout.
        EXPECT_NE(out.find("\nThe system error message is:\n\nNo space left on device\n"),
                  std::string::npos)
            << out;
    }
}

// rfind with position 0 is a prefix test. The timestamp after the prefix changes from run to run
// and is not compared.
TEST(ki_padded_record, header_is_written_with_the_name_and_comment) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, 59);
    seed_slot(ctx.get(), rrng, 60);
    file_ptr f = scratch_file();
    ASSERT_EQ(write_record(ctx.get(), f.get(), bytes_of("n"), 64, 1, 1), 1);
    const std::string text = file_text(f.get());
    EXPECT_EQ(
        text.rfind("#\n# names.dat\n#\n# Key-indirection names\n#\n# Generation Timestamp: ", 0),
        0u)
        << text;
}

// Each row breaks one argument of a call that is otherwise valid, and every refusal must leave the
// file empty.
TEST(ki_padded_record, writer_refuses_bad_arguments) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, 1);
    seed_slot(ctx.get(), rrng, 2);
    file_ptr f = scratch_file();
    record_arrays a(16);
    const u8 data[4] = {1, 2, 3, 4};
    // The defaults here fill header, comment and the two generator IDs, which good leaves unset.
    struct args {
        const char* name = "f";
        std::FILE* file;
        u32 len = 4;
        const void* data;
        u32 padded = 16;
        u8* padding;
        u8* record;
        u8* encrypted;
        u8* pad;
        u8* scratch;
        u32* randoms;
        u8 header = 0;
        const char* comment = "c";
        u32 keyed_id = keyed;
        u32 really = rrng;
    };
    const args good{"f",
                    f.get(),
                    4,
                    data,
                    16,
                    a.padding.data(),
                    a.record.data(),
                    a.encrypted.data(),
                    a.pad.data(),
                    a.scratch.data(),
                    a.randoms.data()};
    struct row {
        std::function<void(args&)> change;
        std::string message;
    };
    // The two large-length rows pass the padded-versus-data check on purpose: 3 is below the data
    // length of 4, and 0xFFFFFFFE equals it, so only the size limit can refuse that row.
    const std::vector<row> rows{
        {[](args& x) { x.name = nullptr; }, "Output file name pointer may not be null"},
        {[](args& x) { x.name = ""; }, "Output file name may not be a null string"},
        {[](args& x) { x.file = nullptr; }, "Output file pointer may not be null"},
        {[](args& x) { x.data = nullptr; }, "Original data array pointer may not be null"},
        {[](args& x) { x.padded = 3; },
         "Padded data length must be >= original data length\n  Original: 4, Padded: 3"},
        {[](args& x) { x.len = x.padded = 0xFFFFFFFEu; }, "Padded data length too large"},
        {[](args& x) { x.padding = nullptr; }, "Padding bytes array pointer may not be null"},
        {[](args& x) { x.record = nullptr; }, "Padded data array pointer may not be null"},
        {[](args& x) { x.encrypted = nullptr; },
         "Encrypted padded data array pointer may not be null"},
        {[](args& x) { x.pad = nullptr; }, "Padded data array pad pointer may not be null"},
        {[](args& x) { x.scratch = nullptr; }, "scratch array pointer may not be null"},
        {[](args& x) { x.randoms = nullptr; }, "Random numbers array pointer may not be null"},
        {[](args& x) {
             x.header = 1;
             x.comment = nullptr;
         },
         "File header comment pointer may not be null"},
        {[](args& x) {
             x.header = 1;
             x.comment = "";
         },
         "File header comment may not be a null string"},
        {[](args& x) { x.keyed_id = 4; },
         "Pseudo-random generator ID too high. Max is 3 (input is 4)"},
        {[](args& x) { x.really = 5; },
         "Really-random generator ID too high. Max is 3 (input is 5)"},
    };
    for (const row& r : rows) {
        args x = good;
        r.change(x);
        u8 rc = 9;
        const std::string out = run_with_stdout(
            [&] {
                return write_padded_data(ctx.get(), x.name, x.file, x.len, x.data, x.padded,
                                         x.padding, 1, x.record, x.encrypted, x.pad, x.scratch,
                                         x.randoms, x.header, x.comment, x.keyed_id, x.really);
            },
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find("write_padded_data(): " + r.message), std::string::npos) << out;
    }
    // The file is read only after all rows, so no refused call may have written even a header.
    EXPECT_EQ(file_text(f.get()), "");
}

// Same pattern for the reader: one broken argument per row, with the header flag 0 and
// substitution on.
TEST(ki_padded_record, reader_refuses_bad_arguments) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, 1);
    file_ptr f = scratch_file();
    record_arrays a(16);
    std::vector<u8> data(256);
    u32 len = 0;
    u8 no_data = 0;
    u8 wrong = 0;
    struct args {
        const char* name;
        std::FILE* file;
        u32* len;
        void* data;
        u32 max;
        u8* encrypted;
        u8* decrypted;
        u8* pad;
        u8* scratch;
        u32* randoms;
        u8* no_data;
        u8* wrong;
        u32 id;
    };
    const args good{"f",
                    f.get(),
                    &len,
                    data.data(),
                    16,
                    a.encrypted.data(),
                    a.record.data(),
                    a.pad.data(),
                    a.scratch.data(),
                    a.randoms.data(),
                    &no_data,
                    &wrong,
                    keyed};
    struct row {
        std::function<void(args&)> change;
        std::string message;
    };
    const std::vector<row> rows{
        {[](args& x) { x.name = nullptr; }, "Input file name pointer may not be null"},
        {[](args& x) { x.name = ""; }, "Input file name may not be a null string"},
        {[](args& x) { x.file = nullptr; }, "Input file pointer may not be null"},
        {[](args& x) { x.len = nullptr; }, "Input data length pointer may not be null"},
        {[](args& x) { x.data = nullptr; }, "Original data array pointer may not be null"},
        {[](args& x) { x.encrypted = nullptr; },
         "Encrypted padded data array pointer may not be null"},
        {[](args& x) { x.decrypted = nullptr; },
         "Decrypted padded data array pointer may not be null"},
        {[](args& x) { x.pad = nullptr; }, "Padded data array pad pointer may not be null"},
        {[](args& x) { x.scratch = nullptr; }, "scratch array pointer may not be null"},
        {[](args& x) { x.randoms = nullptr; }, "Random numbers array pointer may not be null"},
        {[](args& x) { x.no_data = nullptr; }, "no-data-read flag pointer may not be null"},
        {[](args& x) { x.wrong = nullptr; }, "got-wrong-length flag pointer may not be null"},
        {[](args& x) { x.id = 4; }, "Pseudo-random generator ID too high. Max is 3 (input is 4)"},
        {[](args& x) { x.max = 0xFFFFFFFDu; }, "Max data length too large"},
    };
    for (const row& r : rows) {
        args x = good;
        r.change(x);
        u8 rc = 9;
        const std::string out = run_with_stdout(
            [&] {
                return read_padded_data(ctx.get(), x.name, x.file, x.len, x.data, x.max,
                                        x.encrypted, x.decrypted, x.pad, x.scratch, x.randoms, 0,
                                        x.no_data, 1, x.wrong, x.id);
            },
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find("read_padded_data(): " + r.message), std::string::npos) << out;
    }
}

// ---- replace_whole_string ----------------------------------------------------------------

namespace {

// Members initialise in declaration order, so the context exists before the constructor body
// creates and fills the table. The three keys map to the values at the same index; the third value
// is 40 characters long, to test the length limit.
struct lookup_table {
    std::unique_ptr<global_context> ctx = crypt_ctx();
    hash_table* table = nullptr;
    std::vector<std::string> keys{"name1", "C:/keys/one", "long"};
    std::vector<std::string> values{"value1", "/home/u/k.key", std::string(40, 'L')};
    explicit lookup_table(u32 kind = HASH_KEY_EXTERNAL) {
        EXPECT_EQ(get_small_hash_table(ctx.get(), &table, 1, kind), 1);
        for (std::size_t i = 0; i < keys.size(); ++i) {
            EXPECT_EQ(store_in_hash(ctx.get(), table, keys[i].c_str(), 0, 0, values[i].data()), 1);
        }
    }
};

} // namespace

// Each row gives the input, the maximum string length, the expected verdict, the resulting text,
// and any message expected.
TEST(ki_replace_whole_string, replaces_only_a_whole_key) {
    struct row {
        std::string in;
        u32 max;
        u8 ok;
        std::string out;
        std::string message;
    };
    // Only an exact key is replaced. A prefix, an extension, an empty string or an unknown word
    // passes through unchanged and still succeeds. Too long an input, or too long a replacement,
    // is refused; the 40-character value fits when the limit is 40 but not 39.
    const std::vector<row> rows{
        {"name1", 30, 1, "value1", ""},
        {"C:/keys/one", 30, 1, "/home/u/k.key", ""},
        {"name", 30, 1, "name", ""}, // a prefix of a key
        {"name12", 30, 1, "name12", ""},
        {"", 30, 1, "", ""},
        {"other", 30, 1, "other", ""},
        {"name1", 4, 0, "name1", "input string length 5 may not be > max string length 4"},
        {"long", 39, 0, "long", "replacement string length 40 may not be > max string length 39"},
        {"long", 40, 1, std::string(40, 'L'), ""},
    };
    // Both supported key kinds must behave alike.
    for (u32 kind : {HASH_KEY_EXTERNAL, HASH_KEY_STRING}) {
        lookup_table t(kind);
        for (const row& r : rows) {
            SCOPED_TRACE(r.in);
            // The buffer is zero-filled and sized to hold the larger of the maximum and the input,
            // plus a NUL.
            std::vector<char> buf(std::max<std::size_t>(r.max, r.in.size()) + 1, '\0');
            std::copy(r.in.begin(), r.in.end(), buf.begin());
            u8 rc = 9;
            const std::string out = run_with_stdout(
                [&] { return replace_whole_string(t.ctx.get(), t.table, buf.data(), r.max, 0); },
                &rc);
            EXPECT_EQ(rc, r.ok);
            EXPECT_EQ(std::string(buf.data()), r.out);
            if (r.message.empty()) {
                EXPECT_EQ(out, "");
            } else {
                EXPECT_NE(out.find("replace_whole_string(): " + r.message), std::string::npos)
                    << out;
            }
        }
    }
}

TEST(ki_replace_whole_string, refuses_other_tables_and_null_values) {
    lookup_table t;
    char buf[32] = "name1";
    u8 rc = 9;
    std::string out = run_with_stdout(
        [&] { return replace_whole_string(t.ctx.get(), nullptr, buf, 31, 0); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("replace_whole_string(): Invalid null lookup hash table pointer"),
              std::string::npos);
    out = run_with_stdout(
        [&] { return replace_whole_string(t.ctx.get(), t.table, nullptr, 31, 0); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("replace_whole_string(): Invalid null input string pointer"),
              std::string::npos);

    // A table keyed by u32 values is refused by its type before any lookup.
    hash_table* numbers = nullptr;
    ASSERT_EQ(get_small_hash_table(t.ctx.get(), &numbers, 1, HASH_KEY_U32), 1);
    out = run_with_stdout([&] { return replace_whole_string(t.ctx.get(), numbers, buf, 31, 0); },
                          &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("replace_whole_string(): invalid input hash type 2 (only 1 and 4 are "
                       "supported)"),
              std::string::npos);

    // A key stored with a null value is refused at replacement time, and the buffer keeps the
    // original text.
    ASSERT_EQ(store_in_hash(t.ctx.get(), t.table, "empty", 0, 0, nullptr), 1);
    std::strcpy(buf, "empty");
    out = run_with_stdout([&] { return replace_whole_string(t.ctx.get(), t.table, buf, 31, 0); },
                          &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("replace_whole_string(): Unexpected null value in hash entry"),
              std::string::npos);
    EXPECT_STREQ(buf, "empty");
}

// Verbose output goes to both the console and a log file, so both are checked.
TEST(ki_replace_whole_string, verbose_mode_never_shows_names_or_values) {
    temp_dir dir;
    lookup_table t;
    ASSERT_EQ(set_log_directory(t.ctx.get(), dir.path().c_str()), 1);
    ASSERT_EQ(set_log_file_fname(t.ctx.get(), "rws.log"), 1);
    ASSERT_EQ(open_log_file(t.ctx.get(), nullptr), 1);
    char buf[64] = "C:/keys/one";
    u8 rc = 9;
    const std::string console = run_with_stdout(
        [&] { return replace_whole_string(t.ctx.get(), t.table, buf, 63, 1); }, &rc);
    ASSERT_EQ(close_log_file(t.ctx.get()), 1);
    EXPECT_EQ(rc, 1);
    EXPECT_STREQ(buf, "/home/u/k.key");
    const std::string log = read_file(dir.file("rws.log"));
    // Verbose mode prints these markers but must not print the path fragments of the key or the
    // value.
    EXPECT_NE(console.find("RWS Original"), std::string::npos) << console;
    EXPECT_NE(console.find("RWS Replaced"), std::string::npos) << console;
    for (const std::string& text : {console, log}) {
        for (const char* secret : {"keys", "one", "home", "k.key"}) {
            EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
        }
    }
}

// ---- remap_bytes_confusingly -------------------------------------------------------------

namespace {

// temp gets input length + 1 bytes. The output is pre-filled with '?' and has one extra byte, so a
// missing NUL at out[length] shows. Exactly length characters are returned.
std::string remap(global_context* ctx, const std::string& input, const std::string& alphabet,
                  u32 length) {
    std::vector<u8> temp(input.size() + 1);
    std::vector<char> out(length + 1, '?');
    EXPECT_EQ(remap_bytes_confusingly(ctx, reinterpret_cast<const u8*>(input.data()),
                                      static_cast<u32>(input.size()), temp.data(), alphabet.data(),
                                      static_cast<u32>(alphabet.size()), out.data(), length),
              1);
    EXPECT_EQ(out[length], '\0');
    return std::string(out.data(), length);
}

// Every byte value once, in order, so an alphabet index maps to the byte of the same value.
std::string all_bytes() {
    std::string s;
    for (int i = 0; i < 256; ++i) {
        s.push_back(static_cast<char>(i));
    }
    return s;
}

// The checksum stream of the input and its offset.
std::vector<u8> stream_of(global_context* ctx, const std::string& input, u32* offset) {
    std::vector<u8> temp(input.size() + 1), cs(4096);
    EXPECT_EQ(get_array_checksums(ctx, reinterpret_cast<const u8*>(input.data()),
                                  static_cast<u32>(input.size()), temp.data(), cs.data(), 4096,
                                  offset),
              1);
    return cs;
}

// 36 characters, so a position's sum selects alphabet[sum % 36].
const std::string name_alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

} // namespace

// Changing only the last input character changes the name. A one-character output works, and a
// one-letter alphabet gives that letter in every position, even for empty input.
TEST(ki_remap, same_input_gives_the_same_name_and_inputs_differ) {
    auto ctx = crypt_ctx();
    const std::string a = remap(ctx.get(), "MyMasterPassword!1", name_alphabet, 10);
    EXPECT_EQ(remap(ctx.get(), "MyMasterPassword!1", name_alphabet, 10), a);
    EXPECT_NE(remap(ctx.get(), "MyMasterPassword!2", name_alphabet, 10), a);
    EXPECT_TRUE(std::all_of(a.begin(), a.end(),
                            [](char c) { return name_alphabet.find(c) != std::string::npos; }));
    const std::string one = remap(ctx.get(), "MyMasterPassword!1", name_alphabet, 1);
    EXPECT_EQ(one.size(), 1u);
    EXPECT_NE(name_alphabet.find(one[0]), std::string::npos);
    EXPECT_EQ(remap(ctx.get(), "", "Z", 5), "ZZZZZ");
}

// With 4096 outputs and the 256-byte identity alphabet, output position (offset + k) % 4096 holds
// stream byte k itself. Each position receives exactly one byte, and a single byte modulo 256 is
// unchanged.
TEST(ki_remap, output_of_4096_takes_every_stream_byte_once) {
    auto ctx = crypt_ctx();
    for (const std::string input : {"abc", "wrap78531"}) {
        u32 offset = 0;
        const std::vector<u8> cs = stream_of(ctx.get(), input, &offset);
        const std::string out = remap(ctx.get(), input, all_bytes(), 4096);
        for (u32 k = 0; k < 4096; ++k) {
            ASSERT_EQ(static_cast<u8>(out[(offset + k) % 4096]), cs[k]) << input << " " << k;
        }
    }
}

// The input "wrap78531" has the stream offset 0xfffffd3b, so offset + k passes
// 2^32 within the stream; the positions wrap at 32 bits before the remainder.
TEST(ki_remap, positions_wrap_at_32_bits) {
    auto ctx = crypt_ctx();
    u32 offset = 0;
    const std::vector<u8> cs = stream_of(ctx.get(), "wrap78531", &offset);
    ASSERT_EQ(offset, 0xfffffd3bu);
    const u32 length = 3000;
    std::vector<u32> wrapped(length), wide(length);
    // Models the mapping: stream byte k adds to output position (offset + k) % length, and each
    // position becomes alphabet[sum % 36].
    for (u32 k = 0; k < 4096; ++k) {
        // 2^32 - 0xfffffd3b = 709, so stream bytes from k = 709 on wrap past 2^32 before the
        // remainder is taken.
        wrapped[static_cast<u32>(offset + k) % length] += cs[k];
        // The unwrapped model differs because 2^32 mod 3000 = 2296, not 0. Positions after the
        // wrap shift, which the ASSERT_NE below confirms.
        wide[(u64{offset} + k) % length] += cs[k];
    }
    std::string expect, not_expect;
    for (u32 j = 0; j < length; ++j) {
        expect.push_back(name_alphabet[wrapped[j] % 36]);
        not_expect.push_back(name_alphabet[wide[j] % 36]);
    }
    ASSERT_NE(expect, not_expect);
    EXPECT_EQ(remap(ctx.get(), "wrap78531", name_alphabet, length), expect);
}

// Each row breaks one argument. The limits tested are an alphabet of 1 to 256 bytes and an output
// of 1 to 4096 bytes, each probed just outside both ends.
TEST(ki_remap, refuses_bad_arguments) {
    auto ctx = crypt_ctx();
    const u8 in[1] = {'a'};
    u8 temp[1];
    char out[8];
    struct row {
        std::function<u8()> call;
        std::string message;
    };
    const std::vector<row> rows{
        {[&] { return remap_bytes_confusingly(ctx.get(), nullptr, 1, temp, "AB", 2, out, 4); },
         "Invalid null input data pointer"},
        {[&] { return remap_bytes_confusingly(ctx.get(), in, 1, nullptr, "AB", 2, out, 4); },
         "Invalid null temporary array pointer"},
        {[&] { return remap_bytes_confusingly(ctx.get(), in, 1, temp, nullptr, 2, out, 4); },
         "Invalid null remapping data pointer"},
        {[&] { return remap_bytes_confusingly(ctx.get(), in, 1, temp, "AB", 0, out, 4); },
         "remapping array length 0 is invalid\n  Valid range is [1, 256]"},
        {[&] { return remap_bytes_confusingly(ctx.get(), in, 1, temp, "AB", 257, out, 4); },
         "remapping array length 257 is invalid"},
        {[&] { return remap_bytes_confusingly(ctx.get(), in, 1, temp, "AB", 2, nullptr, 4); },
         "Invalid null output data pointer"},
        {[&] { return remap_bytes_confusingly(ctx.get(), in, 1, temp, "AB", 2, out, 0); },
         "requested output data length 0 is invalid\n  Valid range is [1, 4096]"},
        {[&] { return remap_bytes_confusingly(ctx.get(), in, 1, temp, "AB", 2, out, 4097); },
         "requested output data length 4097 is invalid"},
    };
    for (const row& r : rows) {
        u8 rc = 9;
        const std::string text = run_with_stdout(r.call, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(text.find("remap_bytes_confusingly(): " + r.message), std::string::npos) << text;
    }
}

// ---- golden vectors ----------------------------------------------------------------------

namespace {

// getline drops a trailing empty item, so "a," yields one item and an empty string yields none.
// That is why empty records are written as "-".
std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        out.push_back(item);
    }
    return out;
}

// A missing key throws std::out_of_range from at, and a non-numeric value throws from stoul;
// either ends the test with an error.
u32 num(const std::map<std::string, std::string>& v, const char* key) {
    return static_cast<u32>(std::stoul(v.at(key)));
}

// Fields are Seed, Input (hex or "-"), Target, Out (the password in hex), and Next, the keyed
// number that follows generation.
void check_password(const std::map<std::string, std::string>& v) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, num(v, "Seed"));
    generated g = generate(ctx.get(), from_hex_or_dash(v.at("Input")), num(v, "Target"));
    ASSERT_EQ(g.rc, 1) << g.output;
    EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(g.password.data()), g.password.size()),
              v.at("Out"));
    EXPECT_EQ(next_number(ctx.get(), keyed), num(v, "Next"));
}

void check_fix(const std::map<std::string, std::string>& v) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, num(v, "Seed"));
    std::vector<u8> pw = hex_bytes(v.at("Password"));
    const std::vector<u8> base = hex_bytes(v.at("Base"));
    // The base bytes in the file must equal model_pattern under the vector's own seed, so the file
    // and this model agree on base data.
    ASSERT_EQ(base, model_pattern(pw.size(), num(v, "Seed")));
    ASSERT_EQ(fix_ascii_password(ctx.get(), reinterpret_cast<char*>(pw.data()),
                                 static_cast<u32>(pw.size()), base.data(), keyed),
              1);
    EXPECT_EQ(to_hex(pw.data(), pw.size()), v.at("Out"));
    EXPECT_EQ(next_number(ctx.get(), keyed), num(v, "Next"));
}

// The buffer has one spare byte, but only count bytes are compared; a count of 0 compares as "-".
void check_ascii(const std::map<std::string, std::string>& v) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), rrng, num(v, "Seed"));
    const u32 count = num(v, "Count");
    std::vector<u8> buf(count + 1);
    ASSERT_EQ(get_random_ascii(ctx.get(), reinterpret_cast<char*>(buf.data()), count, rrng,
                               static_cast<u8>(num(v, "WhiteSpace"))),
              1);
    EXPECT_EQ(hex_or_dash(buf.data(), count), v.at("Out"));
    EXPECT_EQ(next_number(ctx.get(), rrng), num(v, "Next"));
}

// Out is the new length, and Next shows whether a draw was taken.
void check_newlen(const std::map<std::string, std::string>& v) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, num(v, "Seed"));
    u32 out = 0;
    ASSERT_EQ(compute_new_pw_len(ctx.get(), num(v, "Current"), &out, keyed), 1);
    EXPECT_EQ(out, num(v, "Out"));
    EXPECT_EQ(next_number(ctx.get(), keyed), num(v, "Next"));
}

// All listed records go into one file, which must match byte for byte. Both slots' next numbers
// are then checked, pinning how many words each slot gave the writer.
void check_record(const std::map<std::string, std::string>& v) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, num(v, "KeyedSeed"));
    seed_slot(ctx.get(), rrng, num(v, "RandomSeed"));
    const u32 padded = num(v, "Padded");
    std::vector<std::vector<u8>> records;
    for (const std::string& d : split_list(v.at("Data"))) {
        records.push_back(from_hex_or_dash(d));
    }
    file_ptr f = scratch_file();
    for (const auto& d : records) {
        ASSERT_EQ(write_record(ctx.get(), f.get(), d, padded, static_cast<u8>(num(v, "Printable"))),
                  1);
    }
    const std::string text = file_text(f.get());
    EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(text.data()), text.size()), v.at("File"));
    EXPECT_EQ(next_number(ctx.get(), keyed), num(v, "KeyedNext"));
    EXPECT_EQ(next_number(ctx.get(), rrng), num(v, "RandomNext"));

    // The golden file reads back under the same keyed seed.
    seed_slot(ctx.get(), keyed, num(v, "KeyedSeed"));
    for (const auto& d : records) {
        read_result got = read_record(ctx.get(), f.get(), std::max(padded, 1u), 0);
        ASSERT_EQ(got.rc, 1) << got.output;
        EXPECT_EQ(got.data, d);
    }
    // One read past the last record must report no data.
    EXPECT_EQ(read_record(ctx.get(), f.get(), std::max(padded, 1u), 0).no_data, 1);
}

// The record is written under WriteSeed and read under ReadSeed, which yields a wrong length and
// so a substitute. The data array has at least the 256 bytes a substitute takes.
void check_substitute(const std::map<std::string, std::string>& v) {
    auto ctx = crypt_ctx();
    seed_slot(ctx.get(), keyed, num(v, "WriteSeed"));
    seed_slot(ctx.get(), rrng, num(v, "RandomSeed"));
    file_ptr f = scratch_file();
    ASSERT_EQ(write_record(ctx.get(), f.get(), hex_bytes(v.at("Data")), num(v, "Padded")), 1);
    seed_slot(ctx.get(), keyed, num(v, "ReadSeed"));
    std::rewind(f.get());
    const u32 max = num(v, "Max");
    read_result got = read_record(ctx.get(), f.get(), max, 1, 0, std::max(max, 256u));
    ASSERT_EQ(got.rc, 1) << got.output;
    EXPECT_EQ(got.wrong_length, 1);
    EXPECT_EQ(std::string(got.data.begin(), got.data.end()), v.at("Out"));
    EXPECT_EQ(next_number(ctx.get(), keyed), num(v, "Next"));
}

// Input may be "-" for empty; the alphabet is given in hex, so it can hold any byte values.
void check_remap(const std::map<std::string, std::string>& v) {
    auto ctx = crypt_ctx();
    const std::vector<u8> in = from_hex_or_dash(v.at("Input"));
    const std::vector<u8> alpha = hex_bytes(v.at("Alphabet"));
    const std::string out = remap(ctx.get(), std::string(in.begin(), in.end()),
                                  std::string(alpha.begin(), alpha.end()), num(v, "Length"));
    EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(out.data()), out.size()), v.at("Out"));
}

} // namespace

// Dispatches each vector on its Kind. A per-kind counter numbers vectors in failure traces, and an
// unknown kind stops the test.
TEST(ki_records_golden, every_vector_matches) {
    const std::map<std::string, void (*)(const std::map<std::string, std::string>&)> checks{
        {"password", check_password}, {"fix", check_fix},       {"ascii", check_ascii},
        {"newlen", check_newlen},     {"record", check_record}, {"substitute", check_substitute},
        {"remap", check_remap}};
    std::map<std::string, int> counted;
    for (const auto& v : read_vectors("ki_records.vec")) {
        const std::string kind = v.at("Kind");
        SCOPED_TRACE(kind + " #" + std::to_string(counted[kind]));
        ++counted[kind];
        ASSERT_TRUE(checks.count(kind) != 0) << kind;
        checks.at(kind)(v);
    }
    // Since an unknown kind stops the test at the ASSERT above, equal counts mean every kind
    // appears in the file at least once.
    EXPECT_EQ(counted.size(), checks.size());
}
