/*
 * Tests the bit-level scramble and the array shuffles against plain versions written here. Each
 * step i swaps element i with element i + r % (n − i). In fresh mode r is drawn from generator
 * `id` and stored in the caller's array; otherwise r is read from that array at (start + i) % n.
 * Fresh-mode tests check the result and the exact number of draws, using a twin generator seeded
 * the same way, and check that reseeding lets the unscramble undo the permutation. Given-number
 * tests check that the array is left unchanged and that unscrambling with the same numbers and
 * start restores the input.
 */
#include "crypt/crypt_random.h"
#include "crypt/crypt_shuffle.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <vector>

using namespace tamro_test;

namespace {

// Returns a crypt context with generator `id` seeded from the 256-word test seed for `tag`. Two
// calls with the same arguments give generators that draw the same words, which every twin
// comparison below relies on.
std::unique_ptr<global_context> seeded_ctx(u32 id, u32 tag) {
    auto ctx = crypt_ctx();
    auto seed = test_seed(tag);
    EXPECT_EQ(initialize_random_generator(ctx.get(), id, seed.data(), 256), 1);
    return ctx;
}

// Builds deterministic bytes from a Mersenne Twister seeded with `tag`, so calling it again
// rebuilds the original data after an in-place scramble.
std::vector<u8> pattern(std::size_t n, u32 tag) {
    std::vector<u8> out(n);
    std::mt19937 gen(tag);
    for (auto& b : out) {
        b = static_cast<u8>(gen());
    }
    return out;
}

// The scramble written out plainly, bit by bit with the % operator.
std::vector<u8> reference_bls(const std::vector<u8>& data, const std::vector<u32>& rnd, bool fresh,
                              u32 start) {
    // Bits are numbered most significant first within each byte: bit 0 is 0x80 of data[0], and bit
    // 9 is 0x40 of data[1].
    const u32 n = static_cast<u32>(data.size() * 8);
    std::vector<int> bits(n);
    for (u32 i = 0; i < n; ++i) {
        bits[i] = (data[i / 8] >> (7 - i % 8)) & 1;
    }
    // There are n − 1 steps, because the last bit has a divisor of one and cannot move. The index
    // is summed in u32, so start 0xFFFFFFFF with i = 1 wraps to 0 and reads rnd[0].
    for (u32 i = 0; i + 1 < n; ++i) {
        const u32 r = fresh ? rnd[i] : rnd[static_cast<u32>(start + i) % n];
        std::swap(bits[i], bits[i + r % (n - i)]);
    }
    std::vector<u8> out(data.size(), 0);
    for (u32 i = 0; i < n; ++i) {
        out[i / 8] = static_cast<u8>(out[i / 8] | (bits[i] << (7 - i % 8)));
    }
    return out;
}

// Numbers that probe the edges of each remainder: multiples of the divisor,
// one below and above them, and the largest 32-bit values.
std::vector<u32> edge_numbers(u32 n, u32 tag) {
    // The divisor for step i is n − i, and k % 6 picks the kind of number: all ones, just below
    // all ones, the largest multiple of d, one below it, a value built from k, or k itself. For
    // example, with d = 3, case 2 gives 0xFFFFFFFF / 3 * 3 = 4294967295 (remainder 0), and case 3
    // gives 4294967294 (remainder 2).
    std::mt19937 gen(tag);
    std::vector<u32> rnd(n);
    for (u32 i = 0; i < n; ++i) {
        const u32 d = n - i == 0 ? 1 : n - i;
        const u32 k = static_cast<u32>(gen());
        switch (k % 6) {
        case 0:
            rnd[i] = 0xFFFFFFFFu;
            break;
        case 1:
            rnd[i] = 0xFFFFFFFFu - (k % 7);
            break;
        case 2:
            rnd[i] = (0xFFFFFFFFu / d) * d;
            break;
        case 3:
            rnd[i] = (0xFFFFFFFFu / d) * d - 1;
            break;
        case 4:
            rnd[i] = (k / d) * d + (d - 1);
            break;
        default:
            rnd[i] = k;
            break;
        }
    }
    return rnd;
}

// Draws one word from generator `id`; a failed draw is recorded as a failed expectation, and the
// word is still returned.
u32 next_number(global_context* ctx, u32 id) {
    u32 w = 0;
    EXPECT_EQ(get_random_number(ctx, id, &w), 1);
    return w;
}

} // namespace

// The 4096-byte case is the keyspace scramble: every divisor from 32768 down.
TEST(bit_scramble, matches_the_reference_output_with_fresh_numbers) {
    // Each vector gives a 256-word seed, input bytes and the expected output. Fresh mode with
    // start 0 makes the result depend only on the seed and the data. rnd has one word per bit,
    // which is room for the numbers fresh mode writes into it.
    for (const auto& b : read_vectors("isaac_bls.vec")) {
        auto seed = hex_words(b.at("Seed"));
        auto data = hex_bytes(b.at("Data"));
        auto expected = hex_bytes(b.at("Out"));
        auto ctx = crypt_ctx();
        ASSERT_EQ(initialize_random_generator(ctx.get(), 0, seed.data(), 256), 1);
        std::vector<u32> rnd(data.size() * 8);
        ASSERT_EQ(bit_level_scramble(ctx.get(), 0, data.data(), static_cast<u32>(data.size()),
                                     rnd.data(), 1, 0),
                  1);
        EXPECT_EQ(data, expected) << "length " << data.size();
    }
}

TEST(bit_scramble, given_numbers_and_start_match_the_plain_algorithm) {
    struct row {
        u32 len, start;
    };
    // The rows mix single bytes, starts near the top of u32 so that start + i wraps, starts at or
    // above the bit count, and lengths one below and above 4096 bytes.
    const row rows[] = {{1, 0},
                        {1, 3},
                        {2, 15},
                        {3, 0xFFFFFFFFu},
                        {7, 0xFFFFFFF0u},
                        {64, 511},
                        {4096, 0},
                        {4096, 1},
                        {4096, 32768},
                        {4096, 0xFFFFFFFFu},
                        {5000, 7},
                        {5000, 0x80000000u},
                        // Around the 64-bit words the steps walk by.
                        {8, 0},
                        {9, 5},
                        {15, 1},
                        {16, 0},
                        {17, 99},
                        {4095, 3},
                        {4097, 0}};
    auto ctx = crypt_ctx();
    for (const auto& r : rows) {
        const u32 n = r.len * 8;
        // Both the numbers and the data are seeded from the row, so each row is reproducible. The
        // expected output is computed first because the scramble overwrites `data` in place.
        auto rnd = edge_numbers(n, r.len + r.start);
        auto data = pattern(r.len, r.start);
        auto expected = reference_bls(data, rnd, false, r.start);
        auto before = rnd;
        ASSERT_EQ(bit_level_scramble(ctx.get(), 0, data.data(), r.len, rnd.data(), 0, r.start), 1);
        EXPECT_EQ(data, expected) << "len " << r.len << " start " << r.start;
        // In given-number mode the numbers are only read. Unscrambling with the same numbers and
        // start must undo the permutation and give back the pattern.
        EXPECT_EQ(rnd, before);
        ASSERT_EQ(bit_level_unscramble(ctx.get(), 0, data.data(), r.len, rnd.data(), 0, r.start),
                  1);
        EXPECT_EQ(data, pattern(r.len, r.start)) << "len " << r.len << " start " << r.start;
    }
}

TEST(bit_scramble, fresh_numbers_restore_when_the_generator_is_reseeded) {
    // Lengths run from one byte (seven steps) to 4097 bytes. rnd has one spare word beyond the
    // 8·len words, and every word starts as a marker.
    for (u32 len : {1u, 2u, 9u, 256u, 4096u, 4097u}) {
        auto data = pattern(len, len);
        auto original = data;
        std::vector<u32> rnd(len * 8 + 1, 0xA5A5A5A5u);
        auto ctx = seeded_ctx(2, len);
        // Start 77 is passed in fresh mode, yet the reference ignores the start and the unscramble
        // below passes 5. The matching results show that the start has no effect in fresh mode.
        ASSERT_EQ(bit_level_scramble(ctx.get(), 2, data.data(), len, rnd.data(), 1, 77), 1);
        EXPECT_EQ(data, reference_bls(original, rnd, true, 0));
        // Exactly 8·len − 1 numbers were drawn; rnd[8·len − 1] is untouched.
        EXPECT_EQ(rnd[len * 8 - 1], 0xA5A5A5A5u);
        // The twin is seeded identically and skips 8·len − 1 words. If its next word equals the
        // scrambled context's next word, the scramble drew exactly that many words.
        auto twin = seeded_ctx(2, len);
        std::vector<u32> skip(len * 8 - 1);
        ASSERT_EQ(fill_random_array(twin.get(), 2, skip.data(), len * 8 - 1), 1);
        EXPECT_EQ(next_number(ctx.get(), 2), next_number(twin.get(), 2));

        std::vector<u32> rnd2(len * 8, 0);
        // A third context, freshly seeded, redraws the same words, so the unscramble undoes the
        // permutation without being handed the numbers.
        auto again = seeded_ctx(2, len);
        ASSERT_EQ(bit_level_unscramble(again.get(), 2, data.data(), len, rnd2.data(), 1, 5), 1);
        EXPECT_EQ(data, original) << "len " << len;
    }
}

TEST(bit_scramble, start_of_the_bit_count_gives_the_same_permutation_as_zero) {
    for (u32 len : {1u, 5u, 4096u}) {
        auto rnd = edge_numbers(len * 8, len);
        auto a = pattern(len, 1);
        auto b = a;
        auto ctx = crypt_ctx();
        ASSERT_EQ(bit_level_scramble(ctx.get(), 0, a.data(), len, rnd.data(), 0, 0), 1);
        // Start = 8·len makes (start + i) % n equal i, the same word that start 0 reads, so a and
        // b must end up identical.
        ASSERT_EQ(bit_level_scramble(ctx.get(), 0, b.data(), len, rnd.data(), 0, len * 8), 1);
        EXPECT_EQ(a, b);
    }
}

TEST(bit_scramble, numbers_that_divide_evenly_change_nothing) {
    // One byte: seven decisions, at step i the divisor is 8 − i.
    std::vector<u32> rnd = {8 * 3, 7 * 100, 0, 5 * 0x3333333u, 4 * 9, 3 * 1431655765u, 2 * 7, 0};
    // Every byte value must come back unchanged, because each number is divisible by its step's
    // divisor and every swap is with itself. For example, step 5 has divisor 3, and 3 × 1431655765
    // = 0xFFFFFFFF leaves remainder 0. rnd[7] is never read.
    auto ctx = crypt_ctx();
    for (u32 value = 0; value < 256; ++value) {
        u8 byte = static_cast<u8>(value);
        ASSERT_EQ(bit_level_scramble(ctx.get(), 0, &byte, 1, rnd.data(), 0, 0), 1);
        EXPECT_EQ(byte, value);
    }
    // Numbers one above a multiple move every bit one place: a rotation by one.
    std::vector<u32> ones = {1, 1, 1, 1, 1, 1, 1, 0};
    // With remainder 1 at every step, bits i and i + 1 swap. The set bit 0 (0x80) moves to bit 1,
    // then bit 2, and after step 6 it sits at bit 7, which is 0x01.
    u8 byte = 0x80;
    ASSERT_EQ(bit_level_scramble(ctx.get(), 0, &byte, 1, ones.data(), 0, 0), 1);
    EXPECT_EQ(byte, 0x01);
}

TEST(shuffles, scramble_bytes_gives_a_permutation_by_the_plain_algorithm) {
    // n = 1 draws nothing and leaves its single element alone. 40000 is more than the 256 byte
    // values, so the sorted check deals with repeated values.
    for (u32 n : {1u, 2u, 3u, 256u, 40000u}) {
        std::vector<u8> a(n);
        for (u32 i = 0; i < n; ++i) {
            a[i] = static_cast<u8>(i);
        }
        auto original = a;
        auto ctx = seeded_ctx(0, n);
        // The marker shows that scramble_bytes stores only n − 1 drawn numbers. The expected order
        // replays the same swaps from those stored numbers.
        std::vector<u32> rnd(n, 0x5A5A5A5Au);
        ASSERT_EQ(scramble_bytes(ctx.get(), 0, a.data(), n, rnd.data()), 1);
        EXPECT_EQ(rnd[n - 1], 0x5A5A5A5Au) << "n " << n;
        auto expected = original;
        for (u32 i = 0; i + 1 < n; ++i) {
            std::swap(expected[i], expected[i + rnd[i] % (n - i)]);
        }
        EXPECT_EQ(a, expected) << "n " << n;
        // Sorting both sides proves the result is a rearrangement of the input, independent of the
        // swap replay.
        auto sorted = a;
        std::sort(sorted.begin(), sorted.end());
        auto sorted_original = original;
        std::sort(sorted_original.begin(), sorted_original.end());
        EXPECT_EQ(sorted, sorted_original);
    }
}

TEST(shuffles, every_element_width_moves_the_same_way) {
    const u32 n = 1000;
    std::vector<u8> bytes(n);
    std::vector<u16> words(n);
    std::vector<int> things(n);
    std::vector<void*> pointers(n);
    for (u32 i = 0; i < n; ++i) {
        bytes[i] = static_cast<u8>(i);
        words[i] = static_cast<u16>(i);
        pointers[i] = &things[i];
    }
    std::vector<u32> rnd(n);
    // Three contexts with the same id and tag draw the same words, so bytes, 16-bit words and
    // pointers must end in the same order. Each call overwrites the shared rnd with those same
    // words.
    auto c1 = seeded_ctx(1, 99);
    auto c2 = seeded_ctx(1, 99);
    auto c3 = seeded_ctx(1, 99);
    ASSERT_EQ(scramble_bytes(c1.get(), 1, bytes.data(), n, rnd.data()), 1);
    ASSERT_EQ(scramble_array(c2.get(), 1, words.data(), n, rnd.data()), 1);
    ASSERT_EQ(scramble_void_array(c3.get(), 1, pointers.data(), n, rnd.data()), 1);
    for (u32 i = 0; i < n; ++i) {
        // A pointer's offset into `things` recovers its original index. That index must match the
        // word at the same position, and, truncated to eight bits, the byte there.
        const auto index = static_cast<u32>(static_cast<int*>(pointers[i]) - things.data());
        EXPECT_EQ(words[i], index);
        EXPECT_EQ(bytes[i], static_cast<u8>(index));
    }
    // One element: nothing drawn, nothing moved.
    auto c4 = seeded_ctx(1, 99);
    u16 one = 7;
    ASSERT_EQ(scramble_array(c4.get(), 1, &one, 1, rnd.data()), 1);
    EXPECT_EQ(one, 7);
    // randcnt still equals 256, its value after seeding, so the one-element shuffle took no word
    // from generator 1.
    EXPECT_EQ(get_crypt(c4.get())->rnd_gen[1].generator.randcnt, 256u);
}

TEST(shuffles, mix_into_array_xors_generator_chosen_source_bytes) {
    const std::vector<u8> src = pattern(37, 4);
    // With srclen 1 any number modulo 1 is 0, so every target byte is XORed with src[0]. With 37
    // the picks spread over the whole source.
    for (u32 srclen : {1u, 37u}) {
        auto target = pattern(300, 5);
        auto expected = target;
        // The twin replays the generator: the t-th target byte is XORed with src[w % srclen],
        // where w is the t-th word drawn.
        auto ctx = seeded_ctx(3, 6);
        auto twin = seeded_ctx(3, 6);
        ASSERT_EQ(mix_into_array(ctx.get(), 3, src.data(), srclen, target.data(), 300), 1);
        for (auto& t : expected) {
            t ^= src[next_number(twin.get(), 3) % srclen];
        }
        EXPECT_EQ(target, expected) << "srclen " << srclen;
        // One number per target byte.
        EXPECT_EQ(next_number(ctx.get(), 3), next_number(twin.get(), 3));
    }
}

TEST(shuffles, refuse_bad_arguments_with_their_message) {
    auto ctx = crypt_ctx();
    u8 byte = 0;
    u16 word = 0;
    void* ptr = nullptr;
    u32 rnd[8] = {};
    // Each row pairs a call with the exact message it must print. The rows cover generator ids
    // above 3, null arrays, empty arrays, and a bit count past u32.
    struct row {
        std::function<u8(global_context*)> call;
        std::string message;
    };
    // The 0x20000000-byte row gives 0x20000000 × 8 = 4294967296 bits, one past the largest u32,
    // and that count is refused.
    const std::vector<row> rows = {
        {[&](global_context* c) { return bit_level_scramble(c, 4, nullptr, 0, nullptr, 1, 0); },
         "bit_level_scramble(): Generator ID too high.  Max is 3 (input is 4)"},
        {[&](global_context* c) { return bit_level_scramble(c, 0, nullptr, 1, rnd, 1, 0); },
         "bit_level_scramble(): Invalid null data array pointer"},
        {[&](global_context* c) { return bit_level_scramble(c, 0, &byte, 0, rnd, 1, 0); },
         "bit_level_scramble(): Data array must contain at least one byte"},
        {[&](global_context* c) { return bit_level_scramble(c, 0, &byte, 1, nullptr, 1, 0); },
         "bit_level_scramble(): Invalid null random array pointer"},
        {[&](global_context* c) { return bit_level_scramble(c, 0, &byte, 0x20000000, rnd, 0, 0); },
         "bit_level_scramble(): Too many bits in data array.\n  4294967296 specified, but only "
         "4294967295 allowed."},
        {[&](global_context* c) { return bit_level_unscramble(c, 7, &byte, 1, rnd, 1, 0); },
         "bit_level_unscramble(): Generator ID too high.  Max is 3 (input is 7)"},
        {[&](global_context* c) { return bit_level_unscramble(c, 0, &byte, 1, nullptr, 1, 0); },
         "bit_level_unscramble(): Invalid null random array pointer"},
        {[&](global_context* c) { return scramble_bytes(c, 0, nullptr, 1, rnd); },
         "scramble_bytes(): Invalid null bytes array pointer"},
        {[&](global_context* c) { return scramble_bytes(c, 0, &byte, 0, rnd); },
         "scramble_bytes(): Bytes array must contain at least one element"},
        {[&](global_context* c) { return scramble_bytes(c, 0, &byte, 1, nullptr); },
         "scramble_bytes(): Invalid null random array pointer"},
        {[&](global_context* c) { return scramble_array(c, 0, nullptr, 1, rnd); },
         "scramble_array(): Invalid null data array pointer"},
        {[&](global_context* c) { return scramble_array(c, 0, &word, 0, rnd); },
         "scramble_array(): Data array must contain at least one element"},
        {[&](global_context* c) { return scramble_void_array(c, 4, &ptr, 1, rnd); },
         "scramble_void_array(): Generator ID too high.  Max is 3 (input is 4)"},
        {[&](global_context* c) { return scramble_void_array(c, 0, &ptr, 0, rnd); },
         "scramble_void_array(): Data array must contain at least one element"},
        {[&](global_context* c) { return mix_into_array(c, 0, nullptr, 1, &byte, 1); },
         "mix_into_array(): Invalid null source array pointer"},
        {[&](global_context* c) { return mix_into_array(c, 0, &byte, 0, &byte, 1); },
         "mix_into_array(): Source array must contain at least one byte"},
        {[&](global_context* c) { return mix_into_array(c, 0, &byte, 1, nullptr, 1); },
         "mix_into_array(): Invalid null target array pointer"},
        {[&](global_context* c) { return mix_into_array(c, 0, &byte, 1, &byte, 0); },
         "mix_into_array(): Target array must contain at least one byte"},
    };
    // Each call runs twice. With the real context it must return 0 and print its message between
    // line feeds. With a null context it must return 0 and print the null global context message.
    for (const auto& r : rows) {
        u8 result = 1;
        std::string out = capture_stdout([&] { result = r.call(ctx.get()); });
        EXPECT_EQ(result, 0) << r.message;
        EXPECT_EQ(out, "\n" + r.message + "\n");
        out = capture_stdout([&] { result = r.call(nullptr); });
        EXPECT_EQ(result, 0);
        EXPECT_NE(out.find(": Invalid null global context pointer\n"), std::string::npos);
    }
    // A fill that cannot draw is reported by the scramble too.
    auto bare = make_context();
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(bit_level_scramble(bare.get(), 0, &byte, 1, rnd, 1, 0), 0); });
    EXPECT_NE(out.find("bit_level_scramble(): Failed to fill array with random bits"),
              std::string::npos);
}
