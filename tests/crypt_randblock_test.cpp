/*
 * Tests the routines that hide a file's tail-padding length inside one 256-byte random block,
 * encrypt that block with a keyspace-driven generator, and place it at a 256-byte-aligned address
 * in the data stream. create_random_block draws the block and folds the pad length into two chosen
 * bytes, and load_random_block reads it back. crypt_random_block encrypts or decrypts the block,
 * and process_random_block links these steps to the file through get_random_block,
 * read_random_block and write_random_block. Each test builds a fresh context and reseeds its
 * generators, so a second slot seeded the same way can replay the exact numbers the routine under
 * test used.
 */
#include "crypt/crypt_randblock.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_transform.h"
#include "fwk/fwk_platform.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

// Generator slot IDs for the main and really-random generators; several tests seed slot 1 with the
// same seed as one of these so it can replay that generator's numbers.
constexpr u32 prng = gen_main;
constexpr u32 rrng = gen_really_random;

// Fixed 4096-byte keyspace in which byte i is the low byte of (i * 40503) >> 5, so byte 1 is 1265
// & 0xFF = 241. The largest product, 4095 * 40503, is far below 2^32, so nothing wraps before the
// shift.
std::vector<u8> keyspace_pattern() {
    std::vector<u8> ks(4096);
    for (u32 i = 0; i < 4096; ++i) {
        ks[i] = static_cast<u8>((i * 40503u) >> 5);
    }
    return ks;
}

// What one encryption produced.
struct encrypted {
    // The encrypted 256-byte block as it goes into, or comes out of, the file.
    std::array<u8, 256> block{};
    // Reported through create_random_block's flags_xor output; the first test shows it is the
    // random byte that stood at the pad index before the pad length replaced it.
    u8 flags_xor = 0;
    // Tail padding that brings the plaintext length up to a multiple of 256, from 0 to 255.
    u32 pad_len = 0;
    // The block's random bytes without the pad-index byte, which is why there are 255 of them.
    std::array<u8, 255> rnd{};
    // Offset of the block in the data stream, counted from the end of any header; the tests expect
    // a multiple of 256.
    u64 address = 0;
};

// Lays out the data stream of a Normal-mode file: optional 4-byte header, the
// padded plaintext (filler here) with the encrypted block at its address.
void write_stream(global_context* ctx, const std::string& path, u64 plain_len, const encrypted& e,
                  u8 header) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (header != 0) {
        ASSERT_EQ(std::fwrite("\x06\x04\x01\x00", 1, 4, f), 4u);
    }
    // Whole 256-byte blocks in the padded plaintext; the loop writes one more so the random block
    // has room. For plain_len 257 and pad_len 255 this is 2, so three blocks (768 bytes) follow
    // the header.
    const u64 data_blocks = (plain_len + e.pad_len) / 256;
    std::vector<u8> filler(256, 0x5A);
    for (u64 b = 0; b <= data_blocks; ++b) {
        // The header is written first, so with a header the random block lands at file offset 4 +
        // address.
        if (b * 256 == e.address) {
            ASSERT_EQ(write_random_block(ctx, path.c_str(), f, e.block.data()), 1);
        } else {
            ASSERT_EQ(std::fwrite(filler.data(), 1, 256, f), 256u);
        }
    }
    // Closing flushes the stream, so the later stat and decrypt see every byte.
    ASSERT_EQ(std::fclose(f), 0);
}

} // namespace

// Each row pairs a plaintext length with the padding that rounds it up to 256. 257 needs 255, and
// 0x100000001 also needs 255 because only its low byte, 1, counts.
TEST(random_block, pad_length_hides_the_tail_padding_and_load_recovers_it) {
    struct row {
        u64 len;
        u32 pad;
    };
    const std::vector<row> rows{
        {0, 0}, {1, 255}, {255, 1}, {256, 0}, {257, 255}, {4097, 255}, {0x100000001ull, 255}};
    for (const row& r : rows) {
        auto ctx = crypt_ctx();
        // Slot 1 gets the same seed as the really-random slot so that it can reproduce the 256
        // bytes the block was drawn from.
        seed(ctx.get(), rrng, 5);
        seed(ctx.get(), 1, 5);
        std::array<u8, 256> block{}, raw{};
        std::array<u8, 255> rnd{}, rnd2{};
        u8 fx = 0;
        // 999 is not a valid pad length, so an output the routine failed to write cannot pass.
        u32 pad = 999, pad2 = 999;
        ASSERT_EQ(create_random_block(ctx.get(), r.len, 0x17, 0x18, block.data(), &fx, &pad,
                                      rnd.data(), rrng),
                  1);
        EXPECT_EQ(pad, r.pad) << r.len;
        // The 256 block bytes are drawn as 64 four-byte numbers.
        EXPECT_EQ(draws(ctx.get(), rrng), 64u);
        // The same bytes from a twin generator: only the pad-index byte differs.
        ASSERT_EQ(get_random_bytes(ctx.get(), 1, raw.data(), 256, 0), 1);
        EXPECT_EQ(fx, raw[0x18]);
        // The pad-index byte becomes the xor-index byte XOR pad. For len 1, block[0x18] is
        // raw[0x17] ^ 0xFF.
        EXPECT_EQ(block[0x18], static_cast<u8>(raw[0x17] ^ r.pad));
        for (u32 j = 0; j < 256; ++j) {
            if (j != 0x18) {
                EXPECT_EQ(block[j], raw[j]);
            }
        }
        // XORing the two chosen bytes gives the pad length back, which is the rule
        // load_random_block applies.
        EXPECT_EQ(static_cast<u32>(block[0x17] ^ block[0x18]), r.pad);
        // Loading uses only the block and the two indices; no generator is involved.
        ASSERT_EQ(load_random_block(ctx.get(), 0x17, 0x18, block.data(), &pad2, rnd2.data()), 1);
        EXPECT_EQ(pad2, r.pad);
        EXPECT_EQ(rnd2, rnd);
        // Bytes before the pad index keep their place in rnd, and bytes after it move down one.
        EXPECT_EQ(rnd[0x17], raw[0x17]);
        EXPECT_EQ(rnd[0x18], raw[0x19]); // the pad-index byte is left out
    }
}

// Encrypting with the seeded main generator, then decrypting after reseeding it, must return the
// clear block, so both directions consume the same 256 + 2047 numbers.
TEST(random_block, crypt_leaves_its_input_and_round_trips_with_a_replayed_generator) {
    auto ctx = crypt_ctx();
    const std::vector<u8> ks = keyspace_pattern();
    std::array<u8, 256> clear{}, enc{}, back{};
    for (u32 i = 0; i < 256; ++i) {
        clear[i] = static_cast<u8>(i * 7);
    }
    // Copy used to prove that the input buffer is only read.
    const auto before = clear;
    seed(ctx.get(), prng, 12);
    ASSERT_EQ(crypt_random_block(ctx.get(), crypt_flag_encrypt, clear.data(), enc.data(), prng,
                                 ks.data()),
              1);
    EXPECT_EQ(clear, before);
    EXPECT_NE(enc, clear);
    EXPECT_EQ(draws(ctx.get(), prng), 256u + 2047u);
    // Reseeding replays the number stream the encryption used; without it, decryption would run on
    // later numbers.
    seed(ctx.get(), prng, 12);
    ASSERT_EQ(
        crypt_random_block(ctx.get(), crypt_flag_decrypt, enc.data(), back.data(), prng, ks.data()),
        1);
    EXPECT_EQ(back, clear);
    EXPECT_EQ(draws(ctx.get(), prng), 256u + 2047u);
}

// Encrypt, lay the block into a file at its address, decrypt from the file.
TEST(random_block, is_placed_at_its_address_and_found_there_when_decrypting) {
    temp_dir dir;
    const std::vector<u8> ks = keyspace_pattern();
    // Lengths cover empty input, a partial block, exact and just-over block sizes, and a stream
    // over 3 MiB long.
    const std::vector<u64> lengths{0, 1, 255, 256, 257, 3u * 1024 * 1024 + 77};
    // Header 1 puts a 4-byte header before the data stream, which moves every block's file offset
    // by 4.
    for (u8 header : {1, 0}) {
        for (u64 len : lengths) {
            SCOPED_TRACE("len " + std::to_string(len) + " header " + std::to_string(header));
            auto ctx = crypt_ctx();
            const std::string path = dir.file("enc");
            write_file(path, "x");
            // The seed depends on the length, so each length gets its own placement.
            seed(ctx.get(), prng, 21 + static_cast<u32>(len));
            seed(ctx.get(), rrng, 99);
            seed(ctx.get(), 1, 21 + static_cast<u32>(len)); // twin of the main generator
            encrypted e;
            ASSERT_EQ(process_random_block(ctx.get(), path.c_str(), len, crypt_flag_encrypt,
                                           e.block.data(), &e.flags_xor, &e.pad_len, e.rnd.data(),
                                           header, &e.address, prng, rrng, ks.data()),
                      1);
            // The 64-bit subtraction wraps, so the low byte is (256 - len % 256) % 256: 0 for len
            // 256 and 255 for len 257.
            EXPECT_EQ(e.pad_len, static_cast<u32>((0 - len) & 0xFF));
            // The placement rule from the twin's first four numbers.
            u32 r[4];
            ASSERT_EQ(fill_random_array(ctx.get(), 1, r, 4), 1);
            // Number of 256-byte positions the block may take: each padded plaintext block plus
            // one. For len 257 and pad 255, n = 512 / 256 + 1 = 3, so the address is 0, 256 or
            // 512.
            const u64 n = ((len + e.pad_len) >> 8) + 1;
            // The twin's third and fourth numbers form a 64-bit value, high word first; the
            // pad-index test shows that the first two numbers choose the xor and pad indices.
            const u64 big_r = (u64{r[2]} << 32) | r[3];
            EXPECT_EQ(e.address, (big_r % n) * 256);
            EXPECT_EQ(e.address % 256, 0u);
            EXPECT_LT(e.address / 256, n);

            write_stream(ctx.get(), path, len, e, header);
            file_status st;
            ASSERT_EQ(plat_stat(path.c_str(), st), 0);
            // Header, padded plaintext and one random block; header 1 with len 1 gives 4 + 1 + 255
            // + 256 = 516.
            EXPECT_EQ(st.size, header * 4u + len + e.pad_len + 256);

            // Decryption replays the main generator from the same seed so it arrives at the same
            // address and keystream.
            seed(ctx.get(), prng, 21 + static_cast<u32>(len));
            encrypted d;
            // Decryption gets the whole file size, header and random block included, and must find
            // the block from it; the really-random slot is not reseeded because decryption reads
            // the block rather than drawing it.
            ASSERT_EQ(process_random_block(ctx.get(), path.c_str(), st.size, crypt_flag_decrypt,
                                           d.block.data(), &d.flags_xor, &d.pad_len, d.rnd.data(),
                                           header, &d.address, prng, rrng, ks.data()),
                      1);
            EXPECT_EQ(d.address, e.address);
            EXPECT_EQ(d.pad_len, e.pad_len);
            EXPECT_EQ(d.rnd, e.rnd);
            // Both directions leave the main generator at the same point.
            EXPECT_EQ(draws(ctx.get(), prng), 4u + 256u + 2047u);
        }
    }
}

// When the low bytes of the first two draws are equal, the pad index is that byte plus one, and
// 0xFF wraps to 0x00. Distinct bytes such as 3 and 9 are used unchanged.
TEST(random_block, equal_low_bytes_move_the_pad_index_one_up) {
    struct row {
        u32 r1, r2;
        u32 xor_index, pad_index;
    };
    const std::vector<row> rows{{0xAB000017u, 0x12345617u, 0x17, 0x18},
                                {0x000000FFu, 0xFFFFFFFFu, 0xFF, 0x00},
                                {0x00000003u, 0x00000009u, 0x03, 0x09}};
    const std::vector<u8> ks = keyspace_pattern();
    temp_dir dir;
    const std::string path = dir.file("in");
    write_file(path, "x");
    for (const row& x : rows) {
        auto ctx = crypt_ctx();
        seed(ctx.get(), prng, 31);
        seed(ctx.get(), rrng, 32);
        seed(ctx.get(), 1, 31);
        // The next two draws of both the main generator and its twin are r1, r2.
        for (u32 id : {prng, 1u}) {
            // Draws take randrsl from the top index downward, so after seeding, indices 255 and
            // 254 come out first.
            isaac_ctx& g = get_crypt(ctx.get())->rnd_gen[id].generator;
            g.randrsl[255] = x.r1;
            g.randrsl[254] = x.r2;
        }
        encrypted e;
        // Length 1000 with a header; only the block's contents are checked here, not its position.
        ASSERT_EQ(process_random_block(ctx.get(), path.c_str(), 1000, crypt_flag_encrypt,
                                       e.block.data(), &e.flags_xor, &e.pad_len, e.rnd.data(), 1,
                                       &e.address, prng, rrng, ks.data()),
                  1);
        // Decrypt the block with the twin (after its own four draws) and read the indices.
        u32 skip[4];
        ASSERT_EQ(fill_random_array(ctx.get(), 1, skip, 4), 1);
        std::array<u8, 256> clear{};
        ASSERT_EQ(crypt_random_block(ctx.get(), crypt_flag_decrypt, e.block.data(), clear.data(), 1,
                                     ks.data()),
                  1);
        // Decrypting with the twin reveals the clear block, in which the xor-index and pad-index
        // bytes must XOR to the pad length.
        EXPECT_EQ(static_cast<u32>(clear[x.xor_index] ^ clear[x.pad_index]), e.pad_len);
        EXPECT_EQ(e.pad_len, 24u); // 1000 + 24 = 1024
    }
}

TEST(random_block, decrypting_a_file_without_room_for_the_block_is_refused) {
    temp_dir dir;
    const std::vector<u8> ks = keyspace_pattern();
    struct row {
        u64 size;
        u8 header;
    };
    // No row leaves a complete 256-byte block after the header: 4 or 0 bytes with a header, 259
    // bytes (only 255 after the header), and 255 or 0 bytes without one.
    const std::vector<row> rows{{4, 1}, {0, 1}, {259, 1}, {255, 0}, {0, 0}};
    for (const row& r : rows) {
        auto ctx = crypt_ctx();
        const std::string path = dir.file("short");
        write_file(path, std::string(r.size, 'z'));
        seed(ctx.get(), prng, 1);
        encrypted d;
        // 2 is neither success nor failure, so the check proves the routine returned a result.
        u8 rc = 2;
        // The routines report on stdout, so the output is captured and searched.
        std::string out = capture_stdout([&] {
            rc = process_random_block(ctx.get(), path.c_str(), r.size, crypt_flag_decrypt,
                                      d.block.data(), &d.flags_xor, &d.pad_len, d.rnd.data(),
                                      r.header, &d.address, prng, rrng, ks.data());
        });
        EXPECT_EQ(rc, 0) << r.size;
        EXPECT_NE(out.find("process_random_block(): Input file too short to hold a random block"),
                  std::string::npos)
            << out;
    }
}

TEST(random_block, reading_past_the_end_of_the_file_is_an_error) {
    auto ctx = crypt_ctx();
    temp_dir dir;
    const std::string path = dir.file("f");
    // A 4-byte header followed by two 256-byte blocks; only the second block is filled with the
    // known bytes 0 to 255.
    std::string content(4 + 512, '\0');
    for (u32 i = 0; i < 256; ++i) {
        content[4 + 256 + i] = static_cast<char>(i);
    }
    write_file(path, content);
    std::array<u8, 256> block{};
    // With the header flag the block at address 256 starts at file offset 260.
    ASSERT_EQ(get_random_block(ctx.get(), path.c_str(), block.data(), 1, 256), 1);
    for (u32 i = 0; i < 256; ++i) {
        EXPECT_EQ(block[i], i);
    }
    struct row {
        u8 header;
        u64 address;
        const char* message;
    };
    // With a header, address 512 starts at offset 516, the end of the file, so nothing is read.
    // Without one it starts at offset 512, where only 4 bytes remain. An address near 2^64 cannot
    // be reached by seeking.
    const std::vector<row> rows{
        {1, 512, "read_random_block(): Expected to read 256 bytes, got 0 instead"},
        {0, 512, "read_random_block(): Expected to read 256 bytes, got 4 instead"},
        {1, 0xFFFFFFFFFFFFFF00ull, "get_random_block(): Failed to seek to location"},
    };
    for (const row& r : rows) {
        u8 rc = 2;
        std::string out = capture_stdout([&] {
            rc = get_random_block(ctx.get(), path.c_str(), block.data(), r.header, r.address);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find(r.message), std::string::npos) << out;
    }
    // A failed read also reports the file name and get_random_block's own message, after
    // read_random_block's.
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(get_random_block(ctx.get(), path.c_str(), block.data(), 0, 512), 0); });
    EXPECT_NE(out.find("\nfile is \"" + path + "\"\n\n"), std::string::npos);
    EXPECT_NE(out.find("get_random_block(): Failed trying to read random block"),
              std::string::npos);
}

TEST(random_block, write_to_a_failing_stream_reports_the_short_write) {
    auto ctx = crypt_ctx();
    // /dev/full opens normally but fails every write with no space left, which gives a short write
    // without filling a disk.
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (full == nullptr) {
        GTEST_SKIP() << "/dev/full is not available";
    }
    // With no buffer, the failure happens inside fwrite, so write_random_block sees 0 bytes
    // written instead of a later flush failing.
    std::setvbuf(full, nullptr, _IONBF, 0);
    std::array<u8, 256> block{};
    u8 rc = 2;
    std::string out = capture_stdout(
        [&] { rc = write_random_block(ctx.get(), "/dev/full", full, block.data()); });
    std::fclose(full);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("write_random_block(): Expected to write 256 bytes, wrote 0 instead"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\nThe system error message is:\n\n"), std::string::npos);
    EXPECT_NE(out.find("\nfile is \"/dev/full\"\n\n"), std::string::npos);
}

TEST(random_block, routines_check_their_arguments_in_order) {
    auto ctx = crypt_ctx();
    global_context* c = ctx.get();
    const std::vector<u8> ks = keyspace_pattern();
    encrypted e;
    u8* b = e.block.data();
    u8* fx = &e.flags_xor;
    u32* pl = &e.pad_len;
    u8* rb = e.rnd.data();
    u64* ad = &e.address;
    const u8* k = ks.data();
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    // Each row breaks one argument while every earlier argument is valid, so the message names the
    // first check reached. Flag 3 is refused as both directions and flag 0 as neither. Generator
    // IDs above 3 are refused separately for the pseudo and really-random slots. A null context
    // gives a message with no parentheses after the routine name.
    const std::vector<row> rows{
        {[&] { return process_random_block(c, nullptr, 0, 1, b, fx, pl, rb, 1, ad, 0, 3, k); },
         "process_random_block(): Invalid null input file name pointer"},
        {[&] { return process_random_block(c, "", 0, 1, b, fx, pl, rb, 1, ad, 0, 3, k); },
         "process_random_block(): Input file name may not be empty"},
        {[&] { return process_random_block(c, "f", 0, 3, b, fx, pl, rb, 1, ad, 0, 3, k); },
         "process_random_block(): Must specify either encrypt or decrypt -- not both"},
        {[&] { return process_random_block(c, "f", 0, 0, b, fx, pl, rb, 1, ad, 0, 3, k); },
         "process_random_block(): Must specify either encrypt or decrypt -- both missing"},
        {[&] { return process_random_block(c, "f", 0, 1, b, fx, pl, rb, 1, nullptr, 0, 3, k); },
         "process_random_block(): Invalid null random block address pointer"},
        {[&] { return process_random_block(c, "f", 0, 1, b, fx, pl, rb, 1, ad, 4, 3, k); },
         "process_random_block(): Generator ID too high.  Max is 3 (input is 4) [pseudo]"},
        {[&] { return process_random_block(c, "f", 0, 1, b, fx, pl, rb, 1, ad, 0, 5, k); },
         "process_random_block(): Generator ID too high.  Max is 3 (input is 5) [really]"},
        {[&] { return process_random_block(c, "f", 0, 1, b, fx, pl, rb, 1, ad, 0, 3, nullptr); },
         "process_random_block(): Invalid null keyspace array pointer"},
        {[&] { return create_random_block(c, 0, 256, 1, b, fx, pl, rb, 3); },
         "create_random_block(): XOR Index too high. Max is 255, Current is 256"},
        {[&] { return create_random_block(c, 0, 1, 300, b, fx, pl, rb, 3); },
         "create_random_block(): Pad Index too high. Max is 255, Current is 300"},
        {[&] { return create_random_block(c, 0, 9, 9, b, fx, pl, rb, 3); },
         "create_random_block(): XOR Index and Pad Index must differ (both are 9)"},
        {[&] { return create_random_block(c, 0, 1, 2, b, fx, pl, nullptr, 3); },
         "create_random_block(): Invalid null random array pointer"},
        {[&] { return create_random_block(c, 0, 1, 2, b, fx, pl, rb, 4); },
         "create_random_block(): Generator ID too high.  Max is 3 (input is 4)"},
        {[&] { return load_random_block(c, 1, 2, nullptr, pl, rb); },
         "load_random_block(): Invalid null random block pointer"},
        {[&] { return crypt_random_block(c, 1, nullptr, b, 0, k); },
         "crypt_random_block(): Invalid null input block pointer"},
        {[&] { return crypt_random_block(c, 2, b, b, 0, nullptr); },
         "crypt_random_block(): Invalid null keyspace array pointer"},
        {[&] { return write_random_block(c, "f", stdout, nullptr); },
         "write_random_block(): Invalid null random block pointer"},
        {[&] { return read_random_block(c, "f", nullptr, b); },
         "read_random_block(): Invalid null input file pointer"},
        {[&] { return get_random_block(c, "/nonexistent/x", b, 1, 0); },
         "\nget_random_block(): Error opening input file:\n\n/nonexistent/x\n"},
        {[&] { return process_random_block(nullptr, "f", 0, 1, b, fx, pl, rb, 1, ad, 0, 3, k); },
         "\nprocess_random_block: Invalid null global context pointer\n"},
    };
    for (const row& r : rows) {
        u8 rc = 2;
        std::string out = capture_stdout([&] { rc = r.call(); });
        EXPECT_EQ(rc, 0) << r.message;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.message << "\n" << out;
    }
}
