/*
 * Tests for the AES-128 CBC and pvs transforms, each run on a fresh context from crypt_ctx. Tests
 * that need a random key first seed generator 0, then compare results against vector files, the
 * openssl command line, or properties such as inverse tables. The `draws` counter shows how many
 * numbers a call took from the generator, which tells whether a re-key ran. The argument tests
 * capture stdout so each refusal can be matched to its printed message. `key_from` and `pattern`
 * build keys and reproducible inputs for all of them.
 */
#include "crypt/crypt_random.h"
#include "crypt/crypt_transform.h"
#include "fwk/fwk_platform.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

// Copies exactly 16 bytes from each vector into a zeroed key structure, so both vectors must hold
// at least 16 bytes; memcpy does not check.
aes_key_structure key_from(const std::vector<u8>& key, const std::vector<u8>& iv) {
    aes_key_structure k{};
    std::memcpy(k.key.data(), key.data(), 16);
    std::memcpy(k.iv.data(), iv.data(), 16);
    return k;
}

// Reproducible filler bytes; salt shifts the sequence so rows differ. Example with salt 3: i=0
// gives 21 and i=1 gives 152. The i >> 8 term adds one per 256 bytes, so the pattern does not
// repeat every 256 bytes as i*131 alone would.
std::vector<u8> pattern(std::size_t n, u32 salt) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<u8>((i * 131 + salt * 7 + (i >> 8)) & 0xFF);
    }
    return v;
}

} // namespace

// ECB rows go through the single-block routines with the raw key; every other row goes through
// aes_crypt with the last two arguments as re-key and reset flags.
TEST(aes128, matches_published_vectors_in_both_directions) {
    auto ctx = crypt_ctx();
    for (const auto& v : read_vectors("aes_128.vec")) {
        const auto key = hex_bytes(v.at("Key"));
        auto pt = hex_bytes(v.at("Plaintext"));
        auto ct = hex_bytes(v.at("Ciphertext"));
        std::vector<u8> out(pt.size());
        if (v.at("Mode") == "ECB") {
            ASSERT_EQ(aes_encrypt_block(ctx.get(), key.data(), pt.data(), out.data()), 1);
            EXPECT_EQ(out, ct);
            ASSERT_EQ(aes_decrypt_block(ctx.get(), key.data(), ct.data(), out.data()), 1);
            EXPECT_EQ(out, pt);
            continue;
        }
        // The IV field is read only for non-ECB rows.
        aes_key_structure k = key_from(key, hex_bytes(v.at("IV")));
        const u32 len = static_cast<u32>(pt.size());
        u32 out_len = 0;
        // One call.
        ASSERT_EQ(aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), out.data(), len, len,
                            &out_len, &k, 0, 1),
                  1);
        // out_len reports how many bytes were written; for these vectors it equals the input
        // length.
        EXPECT_EQ(out_len, len);
        EXPECT_EQ(out, ct);
        ASSERT_EQ(aes_crypt(ctx.get(), 0, crypt_flag_decrypt, ct.data(), out.data(), len, len,
                            &out_len, &k, 0, 1),
                  1);
        EXPECT_EQ(out, pt);
        // The chain carries across calls: a reset call on the first block, then
        // the rest continuing the chain, in both directions.
        for (u32 flags : {crypt_flag_encrypt, crypt_flag_decrypt}) {
            auto& in = flags == crypt_flag_encrypt ? pt : ct;
            const auto& want = flags == crypt_flag_encrypt ? ct : pt;
            // Zeroing out first means a call that wrote nothing cannot pass on the previous
            // result.
            std::fill(out.begin(), out.end(), 0);
            ASSERT_EQ(
                aes_crypt(ctx.get(), 0, flags, in.data(), out.data(), 16, 16, &out_len, &k, 0, 1),
                1);
            // Reset 0 makes this call continue from the chain the first block left. It assumes
            // each CBC vector holds more than one block, since len - 16 is the remainder.
            ASSERT_EQ(aes_crypt(ctx.get(), 0, flags, in.data() + 16, out.data() + 16, len - 16,
                                len - 16, &out_len, &k, 0, 0),
                      1);
            EXPECT_EQ(out, want) << flags;
        }
        // In place.
        std::vector<u8> buf = ct;
        // Input and output are the same buffer, so aes_crypt must tolerate in-place work in both
        // directions.
        ASSERT_EQ(aes_crypt(ctx.get(), 0, crypt_flag_decrypt, buf.data(), buf.data(), len, len,
                            &out_len, &k, 0, 1),
                  1);
        EXPECT_EQ(buf, pt);
        ASSERT_EQ(aes_crypt(ctx.get(), 0, crypt_flag_encrypt, buf.data(), buf.data(), len, len,
                            &out_len, &k, 0, 1),
                  1);
        EXPECT_EQ(buf, ct);
    }
}

TEST(aes128, setup_takes_each_pair_second_number_first_little_endian) {
    auto ctx = crypt_ctx();
    seed(ctx.get(), 0, 1);
    // Make the next eight draws 1, 2, ..., 8 (draws go from the top index down).
    isaac_ctx& g = get_crypt(ctx.get())->rnd_gen[0].generator;
    // A remaining count of 8 with results read from randrsl[randcnt-1] downward means the first
    // draw comes from randrsl[7].
    g.randcnt = 8;
    for (u32 i = 0; i < 8; ++i) {
        // i=0 sets randrsl[7]=1 and i=7 sets randrsl[0]=8, so the draws come out 1 to 8 in order.
        g.randrsl[7 - i] = i + 1;
    }
    aes_key_structure k{};
    ASSERT_EQ(aes_setup(ctx.get(), 0, &k), 1);
    // Draws 1,2 and 3,4 form the key. Each pair is written second number first as little-endian
    // words, so the key reads 02000000 01000000 04000000 03000000. Draws 5 to 8 form the IV the
    // same way.
    EXPECT_EQ(to_hex(k.key.data(), 16), "02000000010000000400000003000000");
    EXPECT_EQ(to_hex(k.iv.data(), 16), "06000000050000000800000007000000");
}

// The test needs an openssl binary reachable through run_shell.
TEST(aes128, chunks_match_openssl_command_line_with_the_derived_key) {
    auto ctx = crypt_ctx();
    temp_dir dir;
    seed(ctx.get(), 0, 42);
    aes_key_structure k{};
    std::vector<u8> pt = pattern(8192, 3);
    std::vector<u8> ct(8192);
    u32 out_len = 0;
    // First 4 KiB chunk re-keys and restarts the chain, the second continues it.
    ASSERT_EQ(aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), ct.data(), 4096, 4096,
                        &out_len, &k, 1, 1),
              1);
    // A re-key takes eight draws, four words for the key and four for the IV.
    EXPECT_EQ(draws(ctx.get(), 0), 8u);
    // Re-key 0 and reset 0: the second chunk uses the same key and continues the chain from the
    // first chunk's last block.
    ASSERT_EQ(aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data() + 4096, ct.data() + 4096, 4096,
                        4096, &out_len, &k, 0, 0),
              1);
    write_file(dir.file("pt"), std::string(pt.begin(), pt.end()));
    // openssl encrypts all 8192 bytes in one run with the key and IV left in k. A match proves the
    // chain carried across the chunk boundary, and -nopad keeps the output the same length.
    const std::string cmd = "openssl enc -aes-128-cbc -nopad -K " + to_hex(k.key.data(), 16) +
                            " -iv " + to_hex(k.iv.data(), 16) + " -in '" + dir.file("pt") +
                            "' -out '" + dir.file("ct") + "'";
    ASSERT_EQ(run_shell(cmd), 0) << cmd;
    const std::string want = read_file(dir.file("ct"));
    ASSERT_EQ(want.size(), 8192u);
    EXPECT_EQ(std::memcmp(want.data(), ct.data(), 8192), 0);
}

TEST(aes128, a_partial_block_is_padded_with_zeros_in_place_when_the_arrays_have_room) {
    struct row {
        u32 len;
        u32 capacity;
        bool padded; // accepted, padding with zeros; else refused untouched
    };
    // A row is accepted when capacity reaches len rounded up to 16, e.g. 37 needs 48 and is
    // refused at 47. Length 0 with capacity 0 is accepted. In the last row, rounding 0xFFFFFFF1 up
    // to 16 gives 2^32, which no u32 capacity can hold.
    const row rows[] = {{37, 48, true},
                        {37, 64, true},
                        {1, 16, true},
                        {15, 16, true},
                        {4095, 4096, true},
                        {32, 32, true},
                        {0, 0, true},
                        {37, 47, false},
                        {37, 37, false},
                        {15, 15, false},
                        {4095, 4095, false},
                        {32, 31, false},
                        {0xFFFFFFF1u, 0xFFFFFFFFu, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(strprintf("len %u capacity %u", r.len, r.capacity));
        auto ctx = crypt_ctx();
        seed(ctx.get(), 0, 5);
        aes_key_structure k{};
        // Arrays are only as large as the test needs; the huge row is refused
        // before anything is read or written.
        const std::size_t room = std::min<u32>(r.capacity, 4096) + 16;
        std::vector<u8> in = pattern(room, r.len);
        const std::vector<u8> in_before = in;
        std::vector<u8> out(room, 0xEE);
        // The sentinel values for out_len, rc and the 0xEE output fill show whether a refused call
        // touched anything or returned at all.
        u32 out_len = 0xABCD;
        u8 rc = 2;
        std::string msg = capture_stdout([&] {
            rc = aes_crypt(ctx.get(), 0, crypt_flag_encrypt, in.data(), out.data(), r.len,
                           r.capacity, &out_len, &k, 1, 1);
        });
        // A refusal returns 0, prints its message, leaves input, output and out_len unchanged, and
        // draws nothing, so the check runs before the re-key.
        if (!r.padded) {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(msg.find("aes_crypt(): No room to pad"), std::string::npos) << msg;
            EXPECT_EQ(in, in_before);
            EXPECT_EQ(out, std::vector<u8>(room, 0xEE));
            EXPECT_EQ(out_len, 0xABCDu);
            EXPECT_EQ(draws(ctx.get(), 0), 0u);
            continue;
        }
        ASSERT_EQ(rc, 1) << msg;
        // Rounds up to whole blocks, e.g. len 37 gives 52 / 16 = 3 blocks, or 48 bytes.
        const u32 padded = (r.len + 15) / 16 * 16;
        EXPECT_EQ(out_len, padded);
        // The input now holds its bytes and then zeros up to the block boundary;
        // nothing after that changed.
        std::vector<u8> want_in = in_before;
        // The zero padding is written into the caller's input array itself, from len up to the
        // block boundary.
        std::fill(want_in.begin() + r.len, want_in.begin() + padded, u8{0});
        EXPECT_EQ(in, want_in);
        // Output past the padded length, including the guard bytes, must still hold 0xEE.
        EXPECT_TRUE(std::all_of(out.begin() + padded, out.end(), [](u8 b) { return b == 0xEE; }));
        // Length 0 leaves no blocks to compare with openssl or decrypt.
        if (padded == 0) {
            continue;
        }
        // The blocks are CBC of the zero-padded input, as openssl makes them.
        temp_dir dir;
        write_file(dir.file("pt"), std::string(want_in.begin(), want_in.begin() + padded));
        const std::string cmd = "openssl enc -aes-128-cbc -nopad -K " + to_hex(k.key.data(), 16) +
                                " -iv " + to_hex(k.iv.data(), 16) + " -in '" + dir.file("pt") +
                                "' -out '" + dir.file("ct") + "'";
        ASSERT_EQ(run_shell(cmd), 0) << cmd;
        const std::string want = read_file(dir.file("ct"));
        ASSERT_EQ(want.size(), padded);
        EXPECT_EQ(std::memcmp(want.data(), out.data(), padded), 0);
        // Decrypting the padded blocks gives the zero-padded input back.
        std::vector<u8> back(padded);
        std::vector<u8> ct(out.begin(), out.begin() + padded);
        // Reset 1 without re-key restarts decryption from the key and IV that the encrypting
        // re-key left in k.
        ASSERT_EQ(aes_crypt(ctx.get(), 0, crypt_flag_decrypt, ct.data(), back.data(), padded,
                            padded, &out_len, &k, 0, 1),
                  1);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), want_in.begin()));
    }
}

TEST(aes128, reset_without_rekey_restarts_the_chain_from_the_structure) {
    auto ctx = crypt_ctx();
    seed(ctx.get(), 0, 9);
    aes_key_structure k{};
    std::vector<u8> pt = pattern(64, 1);
    std::vector<u8> a(64), b(64), c(64);
    u32 n = 0;
    ASSERT_EQ(
        aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), a.data(), 64, 64, &n, &k, 1, 1), 1);
    ASSERT_EQ(
        aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), b.data(), 64, 64, &n, &k, 0, 1), 1);
    // Both calls start from the same key and IV in k, so they give identical blocks.
    EXPECT_EQ(a, b);
    ASSERT_EQ(
        aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), c.data(), 64, 64, &n, &k, 0, 0), 1);
    // Reset 0 continues from the last block of b, so the same plaintext encrypts differently.
    EXPECT_NE(a, c); // continuing the chain gives other blocks
    // A length-0 reset call only loads key and IV.
    ASSERT_EQ(aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), c.data(), 0, 0, &n, &k, 0, 1),
              1);
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(
        aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), c.data(), 64, 64, &n, &k, 0, 0), 1);
    // Continuing after that reload matches a fresh reset, so the reload alone restored the chain.
    EXPECT_EQ(a, c);
    // Wiping the working state leaves an all-zero key and chain.
    aes_wipe_state();
    aes_key_structure zero{};
    ASSERT_EQ(
        aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), a.data(), 64, 64, &n, &k, 0, 0), 1);
    ASSERT_EQ(
        aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), b.data(), 64, 64, &n, &zero, 0, 1),
        1);
    EXPECT_EQ(a, b);
}

TEST(aes128, chain_is_shared_by_both_directions) {
    auto ctx = crypt_ctx();
    // Vector 1 is expected to be a CBC row with at least three blocks.
    const auto v = read_vectors("aes_128.vec")[1];
    aes_key_structure k = key_from(hex_bytes(v.at("Key")), hex_bytes(v.at("IV")));
    auto pt = hex_bytes(v.at("Plaintext"));
    auto ct = hex_bytes(v.at("Ciphertext"));
    std::vector<u8> out(16);
    u32 n = 0;
    // An encryption leaves its last ciphertext block as the chain; a decryption
    // without reset continues from it.
    ASSERT_EQ(
        aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), out.data(), 16, 16, &n, &k, 0, 1),
        1);
    // The encryption of plaintext block 1 left ciphertext block 1 as the chain. Decrypting
    // ciphertext block 2 without reset therefore yields plaintext block 2.
    ASSERT_EQ(aes_crypt(ctx.get(), 0, crypt_flag_decrypt, ct.data() + 16, out.data(), 16, 16, &n,
                        &k, 0, 0),
              1);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), pt.begin() + 16));
    // And a decryption leaves its last input block for the next encryption.
    ASSERT_EQ(aes_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data() + 32, out.data(), 16, 16, &n,
                        &k, 0, 0),
              1);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), ct.begin() + 32));
}

TEST(aes128, routines_check_their_arguments_in_order) {
    auto ctx = crypt_ctx();
    aes_key_structure k{};
    u8 buf[16] = {};
    u32 n = 0;
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    global_context* c = ctx.get();
    // Each row breaks exactly one argument, and rc starts at 2, so the 0 it must return comes from
    // the call. Generator IDs run 0 to 3. Flag values 3 and 4 trigger the both and neither checks.
    // The null-context message has surrounding newlines and no parentheses.
    const std::vector<row> rows{
        {[&] { return aes_crypt(c, 4, 1, buf, buf, 16, 16, &n, &k, 0, 1); },
         "aes_crypt(): Generator ID too high.  Max is 3 (input is 4)"},
        {[&] { return aes_crypt(c, 0, 1, nullptr, buf, 16, 16, &n, &k, 0, 1); },
         "aes_crypt(): Invalid null input data array pointer"},
        {[&] { return aes_crypt(c, 0, 1, buf, nullptr, 16, 16, &n, &k, 0, 1); },
         "aes_crypt(): Invalid null output data array pointer"},
        {[&] { return aes_crypt(c, 0, 1, buf, buf, 16, 16, nullptr, &k, 0, 1); },
         "aes_crypt(): Invalid null output data size pointer"},
        {[&] { return aes_crypt(c, 0, 1, buf, buf, 16, 16, &n, nullptr, 0, 1); },
         "aes_crypt(): Invalid null AES key structure pointer"},
        {[&] { return aes_crypt(c, 0, 3, buf, buf, 16, 16, &n, &k, 0, 1); },
         "aes_crypt(): Must specify either encrypt or decrypt -- not both"},
        {[&] { return aes_crypt(c, 0, 4, buf, buf, 16, 16, &n, &k, 0, 1); },
         "aes_crypt(): Must specify either encrypt or decrypt -- both missing"},
        {[&] { return aes_setup(c, 0, nullptr); },
         "aes_setup(): Invalid null aes key structure pointer"},
        {[&] { return aes_crypt(nullptr, 0, 1, buf, buf, 16, 16, &n, &k, 0, 1); },
         "\naes_crypt: Invalid null global context pointer\n"},
    };
    for (const row& r : rows) {
        u8 rc = 2;
        std::string out = capture_stdout([&] { rc = r.call(); });
        EXPECT_EQ(rc, 0) << r.message;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.message << "\n" << out;
    }
}

namespace {

// Builds a key structure in storage the test owns, lets `fill` key it, ends
// its life and reports whether any byte of the storage is still non-zero.
template <class Key>
bool storage_keeps_key_after_destruction(const std::function<void(Key&)>& fill) {
    // make_unique value-initializes the array, so the storage starts all zero. Any non-zero byte
    // left after destruction came from the key and was not wiped.
    auto storage = std::make_unique<std::array<unsigned char, sizeof(Key)>>();
    Key* key = new (storage->data()) Key();
    fill(*key);
    // The destructor is called explicitly so the storage outlives the object and its bytes can
    // still be inspected.
    key->~Key();
    return std::any_of(storage->begin(), storage->end(), [](unsigned char b) { return b != 0; });
}

} // namespace

TEST(transform_keys, key_structures_wipe_themselves_when_they_go) {
    auto ctx = crypt_ctx();
    seed(ctx.get(), 0, 17);
    EXPECT_FALSE(storage_keeps_key_after_destruction<pvs_key_structure>([&](pvs_key_structure& k) {
        ASSERT_EQ(pvs_setup(ctx.get(), 0, &k, crypt_flag_encrypt), 1);
    }));
    EXPECT_FALSE(storage_keeps_key_after_destruction<aes_key_structure>([&](aes_key_structure& k) {
        ASSERT_EQ(aes_setup(ctx.get(), 0, &k), 1);
        // A non-zero key proves setup wrote something, so the wipe check has something to detect.
        ASSERT_NE(to_hex(k.key.data(), 16), std::string(32, '0'));
    }));
}

TEST(pvs, setup_fills_768_permutations_with_inverse_lookups_for_decryption) {
    auto ctx = crypt_ctx();
    auto enc = std::make_unique<pvs_key_structure>();
    auto dec = std::make_unique<pvs_key_structure>();
    seed(ctx.get(), 0, 7);
    ASSERT_EQ(pvs_setup(ctx.get(), 0, enc.get(), crypt_flag_encrypt), 1);
    // Setup fills 256 rows of three tables, 768 permutations at 255 draws each, for 195840 draws
    // in all.
    EXPECT_EQ(draws(ctx.get(), 0), 768u * 255u);
    // Reseeding gives the decryption setup the same draws, so its tables come from the same
    // permutations.
    seed(ctx.get(), 0, 7);
    ASSERT_EQ(pvs_setup(ctx.get(), 0, dec.get(), crypt_flag_decrypt), 1);
    for (u32 r = 0; r < 256; ++r) {
        for (const auto* table : {&enc->lookups, &enc->scrambles, &enc->offsets}) {
            // Each value 0 to 255 must occur exactly once, so every row of every table is a
            // permutation.
            std::vector<int> seen(256, 0);
            for (u32 i = 0; i < 256; ++i) {
                ++seen[(*table)[r][i]];
            }
            EXPECT_EQ(seen, std::vector<int>(256, 1)) << r;
        }
        for (u32 i = 0; i < 256; ++i) {
            // Decryption lookups invert the encryption lookups, while scrambles and offsets stay
            // identical.
            EXPECT_EQ(dec->lookups[r][enc->lookups[r][i]], i);
        }
        EXPECT_EQ(dec->scrambles[r], enc->scrambles[r]);
        EXPECT_EQ(dec->offsets[r], enc->offsets[r]);
    }
    // The rows differ from each other (the generator advances row by row).
    EXPECT_NE(enc->lookups[0], enc->lookups[1]);
}

TEST(pvs, decrypting_with_a_rekeyed_replay_restores_the_plain_bytes) {
    struct row {
        u32 start;
        u32 len;
    };
    // Rows cover a single byte, one page, a start just below 2^32 that wraps, a length over 65536,
    // and length 0.
    const std::vector<row> rows{{0, 1}, {0, 4096}, {0xFFFFFF00u, 512}, {12345, 70000}, {7, 0}};
    for (const row& r : rows) {
        auto ctx = crypt_ctx();
        auto key = std::make_unique<pvs_key_structure>();
        // At least one element, so that a zero length still passes real arrays.
        const std::vector<u8> pt = pattern(std::max<u32>(r.len, 1), r.start);
        std::vector<u8> ct(pt.size()), back(pt.size());
        seed(ctx.get(), 0, 11);
        ASSERT_EQ(pvs_crypt(ctx.get(), 0, crypt_flag_encrypt, pt.data(), ct.data(), r.len,
                            key.get(), 1, r.start),
                  1);
        // Only longer inputs are required to change, so a short output that happens to equal its
        // input does not fail.
        if (r.len >= 64) {
            EXPECT_NE(ct, pt);
        }
        if (r.len == 0) {
            // Even with nothing to transform, a re-key request still runs the full setup.
            EXPECT_EQ(draws(ctx.get(), 0), 768u * 255u); // the re-key still runs
        }
        // The decryption re-keys from the same seed, so its tables invert those used for
        // encryption.
        seed(ctx.get(), 0, 11);
        back = ct; // in place
        ASSERT_EQ(pvs_crypt(ctx.get(), 0, crypt_flag_decrypt, back.data(), back.data(), r.len,
                            key.get(), 1, r.start),
                  1);
        // Only the first len bytes are compared; for length 0 the single padding element is
        // ignored.
        EXPECT_TRUE(std::equal(pt.begin(), pt.begin() + r.len, back.begin()))
            << r.start << " " << r.len;
    }
}

TEST(pvs, positions_wrap_at_2_to_32_and_repeat_every_2_to_24) {
    auto ctx = crypt_ctx();
    auto key = std::make_unique<pvs_key_structure>();
    seed(ctx.get(), 0, 3);
    ASSERT_EQ(pvs_setup(ctx.get(), 0, key.get(), crypt_flag_encrypt), 1);
    const std::vector<u8> pt = pattern(512, 9);
    std::vector<u8> whole(512), first(256), second(256), shifted(512);
    // Starting at 0xFFFFFF00, 256 bytes reach 2^32, where the position wraps to 0.
    ASSERT_EQ(pvs_crypt(ctx.get(), 0, 1, pt.data(), whole.data(), 512, key.get(), 0, 0xFFFFFF00u),
              1);
    ASSERT_EQ(pvs_crypt(ctx.get(), 0, 1, pt.data(), first.data(), 256, key.get(), 0, 0xFFFFFF00u),
              1);
    // The second half starts at position 0 and must match the tail of the single 512-byte call.
    ASSERT_EQ(pvs_crypt(ctx.get(), 0, 1, pt.data() + 256, second.data(), 256, key.get(), 0, 0), 1);
    EXPECT_TRUE(std::equal(first.begin(), first.end(), whole.begin()));
    EXPECT_TRUE(std::equal(second.begin(), second.end(), whole.begin() + 256));
    // Starting 2^24 lower gives identical output, so only the position modulo 2^24 affects the
    // transform.
    ASSERT_EQ(pvs_crypt(ctx.get(), 0, 1, pt.data(), shifted.data(), 512, key.get(), 0,
                        0xFFFFFF00u - (1u << 24)),
              1);
    EXPECT_EQ(shifted, whole);
    // Without re-keying no numbers are drawn.
    EXPECT_EQ(draws(ctx.get(), 0), 768u * 255u);
}

TEST(pvs, routines_check_their_arguments_in_order) {
    auto ctx = crypt_ctx();
    auto key = std::make_unique<pvs_key_structure>();
    u8 buf[4] = {};
    global_context* c = ctx.get();
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    // As for AES, each row breaks one argument and must return 0 with its message. Setup checks
    // the generator ID, key pointer and flags; crypt checks both arrays, the key pointer and a
    // zero flag.
    const std::vector<row> rows{
        {[&] { return pvs_setup(c, 9, key.get(), 1); },
         "pvs_setup(): Generator ID too high.  Max is 3 (input is 9)"},
        {[&] { return pvs_setup(c, 0, nullptr, 1); },
         "pvs_setup(): Invalid null pvs key structure pointer"},
        {[&] { return pvs_setup(c, 0, key.get(), 3); },
         "pvs_setup(): Must specify either encrypt or decrypt -- not both"},
        {[&] { return pvs_setup(c, 0, key.get(), 0); },
         "pvs_setup(): Must specify either encrypt or decrypt -- both missing"},
        {[&] { return pvs_crypt(c, 0, 1, nullptr, buf, 4, key.get(), 0, 0); },
         "pvs_crypt(): Invalid null input data array pointer"},
        {[&] { return pvs_crypt(c, 0, 1, buf, nullptr, 4, key.get(), 0, 0); },
         "pvs_crypt(): Invalid null output data array pointer"},
        {[&] { return pvs_crypt(c, 0, 1, buf, buf, 4, nullptr, 0, 0); },
         "pvs_crypt(): Invalid null pvs key structure pointer"},
        {[&] { return pvs_crypt(c, 0, 0, buf, buf, 4, key.get(), 0, 0); },
         "pvs_crypt(): Must specify either encrypt or decrypt -- both missing"},
    };
    for (const row& r : rows) {
        u8 rc = 2;
        std::string out = capture_stdout([&] { rc = r.call(); });
        EXPECT_EQ(rc, 0) << r.message;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.message << "\n" << out;
    }
}
