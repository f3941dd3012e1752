// crypt_file end to end: round trips over every parameter word and the sizes
// around the chunk and piece boundaries, the size of the encrypted file by
// formula, pinned golden files (Simple mode, and Normal mode through the
// really-random seam), the header deciding the settings when decrypting, the
// checks that refuse before anything is written, and the promise about the
// destination: it changes only when a run succeeds, also when the process is
// killed in the middle of a run.
#include "crypt/crypt_admin.h"
#include "crypt/crypt_feed.h"
#include "crypt/crypt_file.h"
#include "crypt/crypt_file_loops.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"
#include "support/crypt_file_support.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool under_sanitizer = true;
#else
constexpr bool under_sanitizer = false;
#endif

constexpr const char* seam_seed = "really random seam for the tests";

std::string as_string(const std::vector<u8>& v) {
    return std::string(v.begin(), v.end());
}

u32 word_of(u32 mode, u32 rekey, u32 pad, u32 plain) {
    return mode | rekey | pad | plain;
}

// The size of the encrypted file of a plaintext of L bytes.
u64 encrypted_size(u32 word, u8 header, u64 length) {
    if (length == 0) {
        return 0;
    }
    u64 size = length;
    if ((word & ab_mode_mask) == ab_mode_normal) {
        size = length + ((0 - length) & 0xFF) + 256;
    } else if ((word & ab_plain_mask) == ab_plain_aes128 && length % 4096 != 0) {
        size = (length + 15) / 16 * 16;
    }
    return size + (header != 0 ? 4 : 0);
}

// What decryption gives back: the plaintext, with the zero bytes that Simple
// mode with PlainAES128 added to a last partial AES block.
std::string expected_plain(u32 word, const std::string& plain) {
    if ((word & ab_mode_mask) == ab_mode_simple && (word & ab_plain_mask) == ab_plain_aes128) {
        return plain + std::string((16 - plain.size() % 16) % 16, '\0');
    }
    return plain;
}

struct word_case {
    u32 mode;
    u32 rekey;
    u32 pad;
    u32 plain;
    u8 header;
};

std::string case_name(const ::testing::TestParamInfo<word_case>& info) {
    const word_case& c = info.param;
    static const char* pads[] = {"PadNone", "PadSimpleDirect", "PadSimpleScrambled", "PadUniform",
                                 "PadKeyspace"};
    const char* plain = c.plain == ab_plain_null  ? "PlainNull"
                        : c.plain == ab_plain_bls ? "PlainBLS"
                        : c.plain == ab_plain_pvs ? "PlainPVS"
                                                  : "PlainAES128";
    const char* rekey = c.rekey == ab_rekey_outer    ? "ReKeyOuter"
                        : c.rekey == ab_rekey_middle ? "ReKeyMiddle"
                                                     : "ReKeyInner";
    return std::string(c.mode == ab_mode_normal ? "Normal" : "Simple") + "_" + rekey + "_" +
           pads[c.pad >> 16] + "_" + plain + (c.header != 0 ? "_header" : "_noheader");
}

std::vector<word_case> all_words() {
    std::vector<word_case> out;
    for (u32 mode : {ab_mode_simple, ab_mode_normal}) {
        for (u32 rekey : {ab_rekey_outer, ab_rekey_middle, ab_rekey_inner}) {
            for (u32 pad : {ab_pad_none, ab_pad_simple_direct, ab_pad_simple_scrambled,
                            ab_pad_uniform, ab_pad_keyspace}) {
                for (u32 plain : {ab_plain_null, ab_plain_bls, ab_plain_pvs, ab_plain_aes128}) {
                    for (u8 header : {u8{1}, u8{0}}) {
                        out.push_back({mode, rekey, pad, plain, header});
                    }
                }
            }
        }
    }
    return out;
}

class round_trip : public ::testing::TestWithParam<word_case> {};

// Comma-separated fields of a vector ("" gives none).
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t comma = text.find(',', start);
        out.push_back(text.substr(start, comma - start));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

} // namespace

// Every parameter word, with and without the header, over the sizes around the
// piece (256), small-chunk (4096) and medium-chunk (128 KiB) boundaries: the
// file has the size the format gives, the source is untouched, no temporary
// file is left, and decryption gives the plaintext back.
TEST_P(round_trip, decrypts_to_the_plaintext_at_every_boundary_size) {
    const word_case& w = GetParam();
    const u32 word = word_of(w.mode, w.rekey, w.pad, w.plain);
    std::vector<std::size_t> sizes{0, 1, 255, 256, 257, 4095, 4096, 4097};
    if (!under_sanitizer) {
        sizes.push_back(128 * 1024 - 1);
        sizes.push_back(128 * 1024 + 1);
    }
    temp_dir dir;
    const std::string src = dir.file("plain.bin");
    const std::string enc = dir.file("plain.enc");
    const std::string back = dir.file("plain.back");
    for (std::size_t size : sizes) {
        SCOPED_TRACE("size " + std::to_string(size));
        const std::string plain = as_string(pattern_bytes(size, static_cast<u32>(size) + word));
        write_file(src, plain);
        crypt_file_case c;
        c.word = word;
        c.save_params = w.header;
        c.really_random_seed = seam_seed + std::to_string(size);
        crypt_file_outcome r = run_crypt_file(c, src, enc);
        ASSERT_EQ(r.rc, 1) << r.output;
        const std::string encrypted = file_bytes(enc);
        EXPECT_EQ(encrypted.size(), encrypted_size(word, w.header, size));
        EXPECT_TRUE(file_bytes(src) == plain);
        if (w.pad != ab_pad_none || w.plain != ab_plain_null) {
            // Some transform or pad is at work: the data are not in the clear.
            EXPECT_TRUE(size < 16 || encrypted.find(plain.substr(0, 16)) == std::string::npos);
        }

        c.flags = crypt_flag_decrypt;
        c.really_random_seed.clear();
        r = run_crypt_file(c, enc, back);
        ASSERT_EQ(r.rc, 1) << r.output;
        EXPECT_TRUE(file_bytes(back) == expected_plain(word, plain));
        EXPECT_TRUE(file_bytes(enc) == encrypted);
        EXPECT_EQ(dir_names(dir.path()),
                  (std::vector<std::string>{"plain.back", "plain.bin", "plain.enc"}));
    }
}

INSTANTIATE_TEST_SUITE_P(every_word, round_trip, ::testing::ValuesIn(all_words()), case_name);

// Files over one big chunk (16 MiB + 1) with the default settings and the
// cheapest ones, Normal and Simple: a second big chunk re-scrambles the
// KeySpace and re-seeds the generator on both sides alike. Progress shows the
// expected line count and a dot for the second big chunk.
TEST(crypt_file, round_trip_over_two_big_chunks_with_progress) {
    if (under_sanitizer) {
        GTEST_SKIP() << "16 MiB runs are left to the plain build";
    }
    temp_dir dir;
    const std::string src = dir.file("big.bin");
    const std::string enc = dir.file("big.enc");
    const std::string back = dir.file("big.back");
    const std::string plain = as_string(pattern_bytes(0x1000000 + 1, 99));
    write_file(src, plain);
    for (u32 word : {admin_bytes_default, word_of(ab_mode_simple, ab_rekey_outer,
                                                  ab_pad_simple_direct, ab_plain_null)}) {
        SCOPED_TRACE(word);
        crypt_file_case c;
        c.word = word;
        c.feedback = 1;
        c.really_random_seed = seam_seed;
        crypt_file_outcome r = run_crypt_file(c, src, enc);
        ASSERT_EQ(r.rc, 1) << r.output;
        EXPECT_NE(r.output.find("\nEncrypting file   (16 Meg per . ; 64 . per line (1 Gig); "
                                "expect 0.02 lines)\n\n.\n"),
                  std::string::npos)
            << r.output;
        EXPECT_EQ(file_bytes(enc).size(), encrypted_size(word, 1, plain.size()));
        c.flags = crypt_flag_decrypt;
        c.really_random_seed.clear();
        r = run_crypt_file(c, enc, back);
        ASSERT_EQ(r.rc, 1) << r.output;
        EXPECT_TRUE(file_bytes(back) == plain);
    }
}

TEST(crypt_file, no_progress_line_for_exactly_one_big_chunk) {
    if (under_sanitizer) {
        GTEST_SKIP() << "16 MiB runs are left to the plain build";
    }
    temp_dir dir;
    write_file(dir.file("a"), as_string(pattern_bytes(0x1000000, 5)));
    crypt_file_case c;
    c.word = word_of(ab_mode_simple, ab_rekey_outer, ab_pad_simple_direct, ab_plain_null);
    c.feedback = 1;
    const crypt_file_outcome r = run_crypt_file(c, dir.file("a"), dir.file("b"));
    ASSERT_EQ(r.rc, 1) << r.output;
    EXPECT_EQ(r.output.find("16 Meg per"), std::string::npos);
    EXPECT_NE(r.output.find("\nEncrypting file\n"), std::string::npos);
    EXPECT_EQ(r.output.find("\n."), std::string::npos);
}

namespace {

// Encrypts a pattern file of `size` bytes with the generator on one core and
// on two: the files must be the same, and decrypt to the plaintext.
void expect_one_core_and_two_agree(temp_dir& dir, u32 word, std::size_t size, u8 limits,
                                   u32 pattern) {
    const std::string plain = as_string(pattern_bytes(size, pattern));
    write_file(dir.file("p"), plain);
    crypt_file_case c;
    c.word = word;
    c.test_limits = limits;
    c.really_random_seed = seam_seed;
    crypt_file_pipeline_threshold(~u64{0});
    ASSERT_EQ(run_crypt_file(c, dir.file("p"), dir.file("one")).rc, 1);
    crypt_file_pipeline_threshold(0);
    ASSERT_EQ(run_crypt_file(c, dir.file("p"), dir.file("two")).rc, 1);
    EXPECT_TRUE(file_bytes(dir.file("one")) == file_bytes(dir.file("two")));
    c.flags = crypt_flag_decrypt;
    c.really_random_seed.clear();
    ASSERT_EQ(run_crypt_file(c, dir.file("two"), dir.file("back")).rc, 1);
    EXPECT_TRUE(file_bytes(dir.file("back")) == expected_plain(word, plain));
    crypt_file_pipeline_threshold(pipeline_default_min_bytes);
}

} // namespace

// The generator's rounds computed on a second core give the same files as on
// one core: many big chunks (the test/debug limits make them 16 KiB), each
// starting and stopping the second core, and long ones with hundreds of
// thousands of rounds handed over.
TEST(crypt_file, the_generator_on_a_second_core_gives_the_same_files) {
    temp_dir dir;
    struct feed_case {
        u32 word;
        std::size_t size;
        u8 limits;
    };
    std::vector<feed_case> cases{
        {admin_bytes_default, 200000, 1},
        {word_of(ab_mode_simple, ab_rekey_outer, ab_pad_simple_direct, ab_plain_null), 3000000, 1},
        {word_of(ab_mode_normal, ab_rekey_middle, ab_pad_uniform, ab_plain_pvs), 100000, 1},
        {word_of(ab_mode_simple, ab_rekey_inner, ab_pad_keyspace, ab_plain_aes128), 100001, 1}};
    if (!under_sanitizer) {
        cases.push_back({admin_bytes_default, 3000000, 0});
    }
    for (const auto& k : cases) {
        SCOPED_TRACE(std::to_string(k.word) + " " + std::to_string(k.size));
        expect_one_core_and_two_agree(dir, k.word, k.size, k.limits, 77);
    }
}

// The hand-over between the two cores at its edges: files that end in the
// middle of a round or of a batch, after exactly a batch of the drawing side,
// exactly the whole ring, one number past it, and tiny files whose big chunk
// draws a few numbers only, and big chunks of exactly 16 rounds, each ending
// in a detach whose state the next big chunk draws on. With the cheapest
// settings the chunk loops draw one number per four bytes, so a size names a
// count of rounds exactly.
TEST(crypt_file, the_second_core_hands_over_alike_at_every_edge) {
    temp_dir dir;
    const u32 cheapest =
        word_of(ab_mode_simple, ab_rekey_outer, ab_pad_simple_direct, ab_plain_null);
    const std::size_t round_bytes = 4 * isaac_words;
    const std::size_t batch = generator_feed::drawer_batch * round_bytes;
    const std::size_t ring = generator_feed::ring_rounds * round_bytes;
    struct edge {
        u32 word;
        std::size_t size;
        u8 limits = 0; // 16 KiB big chunks: 16 rounds each, then a detach
    };
    std::vector<edge> edges{{cheapest, 1},
                            {cheapest, round_bytes - 1},
                            {cheapest, round_bytes},
                            {cheapest, batch - 4},
                            {cheapest, batch},
                            {cheapest, batch + 4},
                            {cheapest, batch + 3 * round_bytes + 100},
                            {cheapest, ring},
                            {cheapest, ring + 4},
                            {admin_bytes_default, 1},
                            {admin_bytes_default, 4096},
                            {admin_bytes_default, 70000},
                            {cheapest, 5 * 16384, 1},
                            {cheapest, 5 * 16384 + 1000, 1}};
    if (!under_sanitizer) {
        edges.push_back({cheapest, 3 * ring + 1});
    }
    for (const auto& e : edges) {
        SCOPED_TRACE(std::to_string(e.word) + " " + std::to_string(e.size));
        expect_one_core_and_two_agree(dir, e.word, e.size, e.limits, 21);
    }
}

// ---- the header and the options ---------------------------------------------------

TEST(crypt_file, decrypting_with_the_header_takes_the_settings_from_the_file) {
    temp_dir dir;
    const std::string plain = as_string(pattern_bytes(5000, 1));
    write_file(dir.file("p"), plain);
    crypt_file_case c;
    c.word = word_of(ab_mode_simple, ab_rekey_middle, ab_pad_uniform, ab_plain_pvs);
    ASSERT_EQ(run_crypt_file(c, dir.file("p"), dir.file("e")).rc, 1);
    // Options that differ in every field.
    c.flags = crypt_flag_decrypt;
    c.word = admin_bytes_default;
    const crypt_file_outcome r = run_crypt_file(c, dir.file("e"), dir.file("d"));
    ASSERT_EQ(r.rc, 1) << r.output;
    EXPECT_TRUE(file_bytes(dir.file("d")) == plain);
    EXPECT_NE(r.output.find("Encryption Parameters (0x01030200)"), std::string::npos) << r.output;
}

TEST(crypt_file, without_the_header_the_options_must_match) {
    temp_dir dir;
    const std::string plain = as_string(pattern_bytes(5000, 2));
    write_file(dir.file("p"), plain);
    crypt_file_case c;
    c.word = word_of(ab_mode_simple, ab_rekey_middle, ab_pad_uniform, ab_plain_pvs);
    c.save_params = 0;
    ASSERT_EQ(run_crypt_file(c, dir.file("p"), dir.file("e")).rc, 1);
    EXPECT_EQ(file_bytes(dir.file("e")).size(), plain.size());
    c.flags = crypt_flag_decrypt;
    ASSERT_EQ(run_crypt_file(c, dir.file("e"), dir.file("d")).rc, 1);
    EXPECT_TRUE(file_bytes(dir.file("d")) == plain);
    // One field off: the run goes through and gives something else.
    for (u32 other : {word_of(ab_mode_simple, ab_rekey_inner, ab_pad_uniform, ab_plain_pvs),
                      word_of(ab_mode_simple, ab_rekey_middle, ab_pad_keyspace, ab_plain_pvs),
                      word_of(ab_mode_simple, ab_rekey_middle, ab_pad_uniform, ab_plain_bls)}) {
        c.word = other;
        ASSERT_EQ(run_crypt_file(c, dir.file("e"), dir.file("d")).rc, 1);
        EXPECT_FALSE(file_bytes(dir.file("d")) == plain);
    }
}

// No integrity check exists: another passphrase decrypts to garbage and the
// run succeeds.
TEST(crypt_file, a_wrong_passphrase_decrypts_to_garbage_and_succeeds) {
    temp_dir dir;
    const std::string plain = as_string(pattern_bytes(3000, 3));
    write_file(dir.file("p"), plain);
    crypt_file_case c;
    c.really_random_seed = seam_seed;
    ASSERT_EQ(run_crypt_file(c, dir.file("p"), dir.file("e")).rc, 1);
    c.flags = crypt_flag_decrypt;
    c.really_random_seed.clear();
    c.passphrase = "Correct-Horse-08";
    const crypt_file_outcome r = run_crypt_file(c, dir.file("e"), dir.file("d"));
    ASSERT_EQ(r.rc, 1) << r.output;
    const std::string got = file_bytes(dir.file("d"));
    EXPECT_FALSE(got == plain);
    // The length is the stream's less whatever pad length the wrong block gave.
    EXPECT_LE(got.size(), 3072u);
    EXPECT_GT(got.size(), 3072u - 256u);
}

// ---- golden files ------------------------------------------------------------------

// Files written by this build and pinned: encrypting gives them byte for
// byte, and decrypting them gives the plaintext, so a change to the key chain,
// the loops or any constant of the format (the fill bytes of arrays A and B,
// the Simple-mode flags byte, the header mask) fails here.
TEST(crypt_file, golden_files_are_reproduced_and_decrypt) {
    const auto vectors = read_vectors("crypt_file_golden.vec");
    ASSERT_GE(vectors.size(), 9u);
    for (auto v : vectors) {
        SCOPED_TRACE(v["Name"]);
        temp_dir dir;
        for (const std::string& kf : split(v["Keyfiles"])) {
            const auto a = kf.find(':');
            const auto b = kf.rfind(':');
            const std::string rel = kf.substr(0, a);
            for (std::size_t at = rel.find('/'); at != std::string::npos;
                 at = rel.find('/', at + 1)) {
                ::mkdir(dir.file(rel.substr(0, at)).c_str(), 0755);
            }
            write_file(dir.file(rel),
                       as_string(pattern_bytes(std::stoul(kf.substr(a + 1, b - a - 1)),
                                               static_cast<u32>(std::stoul(kf.substr(b + 1))))));
        }
        const std::size_t size = std::stoul(v["Size"]);
        const std::string plain =
            as_string(pattern_bytes(size, static_cast<u32>(std::stoul(v["Tag"]))));
        write_file(dir.file("p"), plain);
        crypt_file_case c;
        c.word = static_cast<u32>(std::stoul(v["Word"], nullptr, 16));
        c.save_params = static_cast<u8>(std::stoul(v["SaveParams"]));
        c.passphrase = v["Passphrase"];
        c.entries = split(v["Entries"]);
        c.really_random_seed = v["ReallyRandomSeed"] == "-" ? "" : v["ReallyRandomSeed"];
        // The entries are typed relative to the directory that holds the keyfiles.
        const in_directory in_dir(dir.path());
        const crypt_file_outcome r = run_crypt_file(c, dir.file("p"), dir.file("e"));
        ASSERT_EQ(r.rc, 1) << r.output;
        const std::string enc = file_bytes(dir.file("e"));
        EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(enc.data()), enc.size()), v["Encrypted"]);

        write_file(dir.file("g"), as_string(hex_bytes(v["Encrypted"])));
        c.flags = crypt_flag_decrypt;
        c.really_random_seed.clear();
        ASSERT_EQ(run_crypt_file(c, dir.file("g"), dir.file("d")).rc, 1);
        EXPECT_TRUE(file_bytes(dir.file("d")) == expected_plain(c.word, plain));
    }
}

// ---- refusals before anything is written ------------------------------------------------

TEST(crypt_file, refuses_output_that_is_the_input_under_any_name) {
    temp_dir dir;
    const std::string plain = as_string(pattern_bytes(1000, 4));
    const std::string src = dir.file("in.bin");
    write_file(src, plain);
    ASSERT_EQ(::link(src.c_str(), dir.file("hard").c_str()), 0);
    ASSERT_EQ(::symlink(src.c_str(), dir.file("soft").c_str()), 0);
    for (const std::string& dst : {src, dir.path() + "/./in.bin", dir.path() + "//in.bin",
                                   dir.file("hard"), dir.file("soft")}) {
        SCOPED_TRACE(dst);
        for (u32 flags : {crypt_flag_encrypt, crypt_flag_decrypt}) {
            crypt_file_case c;
            c.flags = flags;
            c.really_random_seed = seam_seed;
            const crypt_file_outcome r = run_crypt_file(c, src, dst);
            EXPECT_EQ(r.rc, 0);
            EXPECT_NE(r.output.find("crypt_file(): Source and Destination files must not be the "
                                    "same\n"),
                      std::string::npos)
                << r.output;
            // Refused before the prompt: no parameters shown.
            EXPECT_EQ(r.output.find("Encryption Parameters"), std::string::npos);
            EXPECT_TRUE(file_bytes(src) == plain);
        }
    }
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"hard", "in.bin", "soft"}));
}

TEST(crypt_file, refuses_encrypted_files_too_short_for_their_mode_before_writing) {
    struct short_case {
        const char* what;
        u32 word;
        u8 header;
        std::size_t length;
        const char* message;
    };
    const short_case cases[] = {
        {"Normal, header only", admin_bytes_default, 1, 4, "crypt_file(): no random block"},
        {"Normal, 255 bytes of data", admin_bytes_default, 1, 4 + 255,
         "crypt_file(): Effective Input File length 255 is not an even multiple of 256"},
        {"Normal, no header, 300 bytes", admin_bytes_default, 0, 300,
         "crypt_file(): Input File length 300 is not an even multiple of 256"},
        {"Simple AES, 17 bytes of data", 0x00040400, 1, 4 + 17,
         "crypt_file(): Effective Input File length 17 is not an even multiple of 16"},
        {"Simple AES, no header, 4097 bytes", 0x00040400, 0, 4097,
         "crypt_file(): Input File length 4097 is not an even multiple of 16"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        temp_dir dir;
        std::string data = as_string(pattern_bytes(k.length, 6));
        if (k.header != 0) {
            data[0] = static_cast<char>(k.word >> 24);
            data[1] = static_cast<char>(k.word >> 16);
            data[2] = static_cast<char>(k.word >> 8);
        }
        write_file(dir.file("e"), data);
        write_file(dir.file("d"), "existing");
        crypt_file_case c;
        c.flags = crypt_flag_decrypt;
        c.word = k.word;
        c.save_params = k.header;
        c.passphrase = ""; // a prompt would fail on it
        const crypt_file_outcome r = run_crypt_file(c, dir.file("e"), dir.file("d"));
        EXPECT_EQ(r.rc, 0);
        EXPECT_NE(r.output.find(k.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("Passphrase"), std::string::npos);
        EXPECT_EQ(file_bytes(dir.file("d")), "existing");
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"d", "e"}));
    }
}

TEST(crypt_file, an_empty_source_gives_an_empty_destination_without_a_prompt) {
    for (u32 flags : {crypt_flag_encrypt, crypt_flag_decrypt}) {
        temp_dir dir;
        write_file(dir.file("empty"), "");
        write_file(dir.file("d"), "old contents");
        crypt_file_case c;
        c.flags = flags;
        c.passphrase = "";
        const crypt_file_outcome r = run_crypt_file(c, dir.file("empty"), dir.file("d"));
        ASSERT_EQ(r.rc, 1) << r.output;
        EXPECT_EQ(file_bytes(dir.file("d")), "");
        EXPECT_EQ(r.output.find("Encryption Parameters"), std::string::npos);
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"d", "empty"}));
    }
}

TEST(crypt_file, warns_that_pad_none_with_plain_null_does_not_encrypt) {
    temp_dir dir;
    const std::string plain = as_string(pattern_bytes(300, 7));
    write_file(dir.file("p"), plain);
    crypt_file_case c;
    c.word = word_of(ab_mode_simple, ab_rekey_inner, ab_pad_none, ab_plain_null);
    c.save_params = 0;
    crypt_file_outcome r = run_crypt_file(c, dir.file("p"), dir.file("e"));
    ASSERT_EQ(r.rc, 1);
    EXPECT_NE(r.output.find("WARNING: PadNone with PlainNull does not encrypt"), std::string::npos);
    EXPECT_TRUE(file_bytes(dir.file("e")) == plain);
    c.word = word_of(ab_mode_simple, ab_rekey_inner, ab_pad_none, ab_plain_bls);
    r = run_crypt_file(c, dir.file("p"), dir.file("e"));
    ASSERT_EQ(r.rc, 1);
    EXPECT_EQ(r.output.find("WARNING"), std::string::npos);
}

// ---- the destination changes only on success ------------------------------------------

TEST(crypt_file, a_new_destination_is_private_and_an_old_one_is_replaced_whole) {
    temp_dir dir;
    const std::string plain = as_string(pattern_bytes(2000, 8));
    write_file(dir.file("p"), plain);
    crypt_file_case c;
    c.really_random_seed = seam_seed;
    ASSERT_EQ(run_crypt_file(c, dir.file("p"), dir.file("new")).rc, 1);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // A longer old file is not left with a tail.
    write_file(dir.file("old"), std::string(100000, 'x'));
    ASSERT_EQ(run_crypt_file(c, dir.file("p"), dir.file("old")).rc, 1);
    EXPECT_TRUE(file_bytes(dir.file("old")) == file_bytes(dir.file("new")));
}

TEST(crypt_file, a_failing_run_leaves_the_destination_as_it_was) {
    temp_dir dir;
    write_file(dir.file("p"), as_string(pattern_bytes(2000, 9)));
    write_file(dir.file("d"), "keep me");
    crypt_file_case c;
    c.really_random_seed = seam_seed;
    c.passphrase = "short"; // refused by the password rules
    const crypt_file_outcome r = run_crypt_file(c, dir.file("p"), dir.file("d"));
    EXPECT_EQ(r.rc, 0);
    EXPECT_NE(r.output.find("crypt_file(): Failed getting and processing main passphrase"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(file_bytes(dir.file("d")), "keep me");
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"d", "p"}));
}

namespace {

// A source held open as a run holds it: one descriptor, its status as opened.
struct held_source {
    explicit held_source(const std::string& path) : path_(path) {
        EXPECT_EQ(open_read_regular_fd(path_.c_str(), fd_, source.status), 0) << path_;
        source.path = path_.c_str();
        source.fd = fd_.get();
    }
    std::string path_;
    unique_fd fd_;
    crypt_source source;
};

} // namespace

// A source that ends before the loops expect it to (it shrank during the
// run): the read fails halfway, the temporary file goes, the destination stays.
TEST(crypt_file_stream, a_failure_in_the_loops_removes_the_temporary_file) {
    auto ctx = crypt_ctx();
    get_fwk(ctx.get())->write_log = 0;
    seed(ctx.get(), gen_main, 3);
    temp_dir dir;
    write_file(dir.file("src"), as_string(pattern_bytes(10000, 10)));
    write_file(dir.file("dst"), "keep me");
    secure_locked<crypt_loop_work> w;
    ASSERT_EQ(w.allocate(), 0);
    crypt_loop_params p;
    p.flags = crypt_flag_encrypt;
    p.word = word_of(ab_mode_simple, ab_rekey_inner, ab_pad_keyspace, ab_plain_bls);
    p.source_length = 20000;
    p.feedback = 0;
    const held_source src(dir.file("src"));
    u8 rc = 1;
    const std::string out = run_with_stdout(
        [&] { return crypt_file_stream(ctx.get(), src.source, dir.file("dst").c_str(), p, *w); },
        &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("crypt_file(): Expected to read 4096 bytes, got 1808 instead"),
              std::string::npos)
        << out;
    EXPECT_EQ(file_bytes(dir.file("dst")), "keep me");
    EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"dst", "src"}));
}

// The destination's close (its flush, sync and close) can fail like any write:
// a full disk shows there. The run then fails with the close's message and
// the system's text, the temporary file goes and the old destination stays.
// After an earlier failure the close is still reported, marked "[err]".
TEST(crypt_file_stream, a_failed_close_of_the_destination_is_reported_and_keeps_it) {
    struct close_failure_guard {
        explicit close_failure_guard(int err) { replacing_writer::fail_closes_for_test(err); }
        ~close_failure_guard() { replacing_writer::fail_closes_for_test(0); }
        close_failure_guard(const close_failure_guard&) = delete;
        close_failure_guard& operator=(const close_failure_guard&) = delete;
    };
    struct row {
        const char* what;
        u64 source_length; // more than the file holds: the loops fail
        int close_error;
        std::vector<std::string> messages; // each must appear
        std::vector<std::string> absent;
    };
    const std::string dst_line = "\n\n{dst}\n\n";
    const std::string enospc =
        std::string("\nThe system error message is:\n\n") + std::strerror(ENOSPC) + "\n\n";
    const std::string eio =
        std::string("\nThe system error message is:\n\n") + std::strerror(EIO) + "\n\n";
    const row rows[] = {
        {"the run worked, its close failed",
         10000,
         ENOSPC,
         {"\ncrypt_file(): Error closing output file:" + dst_line + enospc},
         {"[err]"}},
        {"the loops failed, the close failed too",
         20000,
         EIO,
         {"crypt_file(): Expected to read 4096 bytes, got 1808 instead",
          "\ncrypt_file(): Error closing output file [err]:" + dst_line + eio},
         {"Error closing output file:"}},
        {"the loops failed, the close worked",
         20000,
         0,
         {"crypt_file(): Expected to read 4096 bytes, got 1808 instead"},
         {"Error closing output file"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        auto ctx = crypt_ctx();
        get_fwk(ctx.get())->write_log = 0;
        seed(ctx.get(), gen_main, 3);
        temp_dir dir;
        const std::string src = dir.file("src");
        const std::string dst = dir.file("dst");
        write_file(src, as_string(pattern_bytes(10000, 10)));
        write_file(dst, "keep me");
        secure_locked<crypt_loop_work> w;
        ASSERT_EQ(w.allocate(), 0);
        crypt_loop_params p;
        p.flags = crypt_flag_encrypt;
        p.word = word_of(ab_mode_simple, ab_rekey_inner, ab_pad_keyspace, ab_plain_bls);
        p.source_length = r.source_length;
        p.feedback = 0;
        const held_source held(src);
        u8 rc = 1;
        std::string out;
        {
            const close_failure_guard failing(r.close_error);
            out = run_with_stdout(
                [&] { return crypt_file_stream(ctx.get(), held.source, dst.c_str(), p, *w); }, &rc);
        }
        EXPECT_EQ(rc, 0);
        for (std::string m : r.messages) {
            if (const auto at = m.find("{dst}"); at != std::string::npos) {
                m.replace(at, 5, dst);
            }
            EXPECT_NE(out.find(m), std::string::npos) << m << "\n---\n" << out;
        }
        for (const std::string& m : r.absent) {
            EXPECT_EQ(out.find(m), std::string::npos) << m << "\n---\n" << out;
        }
        EXPECT_EQ(file_bytes(dst), "keep me");
        EXPECT_EQ(dir_names(dir.path()), (std::vector<std::string>{"dst", "src"}));
    }
}

// A signal in the middle of a 64 MiB encryption: the old destination is intact
// byte for byte. SIGKILL can leave only the temporary file behind, which the
// next run ignores; SIGTERM and SIGINT take the temporary file with them.
TEST(crypt_file, killing_the_process_mid_run_leaves_the_destination_unchanged) {
    if (under_sanitizer) {
        GTEST_SKIP() << "64 MiB runs are left to the plain build";
    }
    temp_dir dir;
    const std::string src = dir.file("big.bin");
    const std::string dst = dir.file("dest.bin");
    write_file(src, as_string(pattern_bytes(64u << 20, 11)));
    const std::string old = as_string(pattern_bytes(12345, 12));
    for (int sig : {SIGKILL, SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        write_file(dst, old);
        const std::vector<std::string> before = dir_names(dir.path());
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            crypt_file_case c;
            c.really_random_seed = seam_seed;
            const crypt_file_outcome r = run_crypt_file(c, src, dst);
            ::_exit(r.rc == 1 ? 0 : 1);
        }
        // Wait until the temporary file holds a few MiB, then send the signal.
        std::string temp;
        for (int i = 0; i < 3000 && temp.empty(); ++i) {
            for (const auto& n : dir_names(dir.path())) {
                struct stat st {};
                if (n.rfind("dest.bin.tmp", 0) == 0 &&
                    std::find(before.begin(), before.end(), n) == before.end() &&
                    ::stat(dir.file(n).c_str(), &st) == 0 && st.st_size > (4 << 20)) {
                    temp = n;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(child, sig);
        int status = 0;
        ::waitpid(child, &status, 0);
        ASSERT_FALSE(temp.empty()) << "the run ended before the signal";
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        EXPECT_TRUE(file_bytes(dst) == old);
        std::vector<std::string> expected = before;
        if (sig == SIGKILL) {
            expected.push_back(temp);
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(dir_names(dir.path()), expected);
    }
    crypt_file_case c;
    c.word = word_of(ab_mode_simple, ab_rekey_outer, ab_pad_simple_direct, ab_plain_null);
    ASSERT_EQ(run_crypt_file(c, src, dst).rc, 1);
    EXPECT_EQ(file_bytes(dst).size(), (64u << 20) + 4);
}
