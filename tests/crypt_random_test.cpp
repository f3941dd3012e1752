/*
 * Tests the four generator slots kept in a context's crypt state, each an isaac_ctx generator plus
 * a header holding a seeded state, a seeding count, request counters and a bit cache. Slots are
 * seeded from word arrays, byte arrays or a keyspace. Numbers come out as single draws, arrays,
 * plain or mixed bytes, or bit fields cut from the cache, and the clearing routines reset the
 * generator, the header or both. Most tests seed a second context the same way and compare
 * streams, so every routine must consume exactly the numbers a plain run of draws would. Argument
 * checks, stack residue after byte seeding, a byte count near 2^32 and rounds computed ahead are
 * also covered.
 */
#include "crypt/crypt_random.h"
#include "support/crypt_fixture.h"
#include "support/stack_residue.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

// Direct reference to a slot, so tests can read header fields or plant generator state.
rnd_gen_slot& slot(global_context* ctx, u32 id) {
    return get_crypt(ctx)->rnd_gen[id];
}

// Draws n numbers one at a time; a failed draw is recorded and the loop goes on.
std::vector<u32> draw(global_context* ctx, u32 id, std::size_t n) {
    std::vector<u32> out(n);
    for (auto& w : out) {
        EXPECT_EQ(get_random_number(ctx, id, &w), 1);
    }
    return out;
}

// Makes the next draws of a slot return exactly `words`, in order.
void force_next_words(global_context* ctx, u32 id, const std::vector<u32>& words) {
    // state 1 marks the slot as seeded, so no warning is printed. Draws read randrsl[randcnt - 1]
    // and count down, so the words are stored in reverse: {A, B, C} gives randcnt 3, randrsl[2] =
    // A, randrsl[1] = B and randrsl[0] = C.
    auto& s = slot(ctx, id);
    s.state = 1;
    s.generator.randcnt = static_cast<u32>(words.size());
    for (std::size_t k = 0; k < words.size(); ++k) {
        s.generator.randrsl[words.size() - 1 - k] = words[k];
    }
}

} // namespace

// Streams of an independent implementation, including the published all-zero
// seed; 768 draws cross two refills.
TEST(generator_slots, draws_the_reference_stream_for_each_seed) {
    // One vector block per seed, three in all; each Out list is checked draw by draw.
    auto blocks = read_vectors("isaac_stream.vec");
    ASSERT_EQ(blocks.size(), 3u);
    for (const auto& b : blocks) {
        auto ctx = crypt_ctx();
        auto seed = hex_words(b.at("Seed"));
        auto expected = hex_words(b.at("Out"));
        ASSERT_EQ(initialize_random_generator(ctx.get(), 0, seed.data(), 256), 1);
        EXPECT_EQ(draw(ctx.get(), 0, expected.size()), expected);
    }
    // The published words are the second round's randrsl[0..3]: draws 508..511 backwards.
    auto zero = hex_words(blocks[0].at("Out"));
    EXPECT_EQ(zero[511], 0xf650e4c8u);
    EXPECT_EQ(zero[510], 0xe448e96du);
    EXPECT_EQ(zero[509], 0x98db2fb4u);
    EXPECT_EQ(zero[508], 0xf5fad54fu);
}

TEST(generator_slots, every_draw_routine_follows_one_stream) {
    auto seed = test_seed(7);
    auto ctx = crypt_ctx();
    ASSERT_EQ(initialize_random_generator(ctx.get(), 1, seed.data(), 256), 1);
    // Reference stream of 1000 draws, which crosses round boundaries at 256, 512 and 768.
    auto expected = draw(ctx.get(), 1, 1000);

    // fill_random_array in uneven pieces, crossing round boundaries.
    for (u32 first : {0u, 1u, 255u, 256u, 257u, 700u}) {
        // Reseeding before each split restarts the stream; a first piece of 0 checks an empty
        // fill.
        ASSERT_EQ(initialize_random_generator(ctx.get(), 1, seed.data(), 256), 1);
        std::vector<u32> got(1000, 0);
        ASSERT_EQ(fill_random_array(ctx.get(), 1, got.data(), first), 1);
        ASSERT_EQ(fill_random_array(ctx.get(), 1, got.data() + first, 1000 - first), 1);
        EXPECT_EQ(got, expected) << "first piece " << first;
    }
    // get_rnd_num is the same draw.
    ASSERT_EQ(initialize_random_generator(ctx.get(), 1, seed.data(), 256), 1);
    for (u32 k = 0; k < 300; ++k) {
        u32 w = 0;
        ASSERT_EQ(get_rnd_num(ctx.get(), 1, &w), 1);
        ASSERT_EQ(w, expected[k]);
    }
    // The request counters are never incremented by a draw.
    EXPECT_EQ(slot(ctx.get(), 1).requested_since_init, 0u);
    EXPECT_EQ(slot(ctx.get(), 1).total_requested, 0u);
    // One seeding before the reference draws, six in the split loop and one before get_rnd_num
    // make 8.
    EXPECT_EQ(slot(ctx.get(), 1).ini_count, 8u);
}

// Two slots in one context must not share state: draws alternate between them, and each must match
// a context where that slot was drawn alone.
TEST(generator_slots, slots_are_independent) {
    auto ctx = crypt_ctx();
    auto a = test_seed(1);
    auto b = test_seed(2);
    ASSERT_EQ(initialize_random_generator(ctx.get(), 0, a.data(), 256), 1);
    ASSERT_EQ(initialize_random_generator(ctx.get(), 3, b.data(), 256), 1);
    // This context draws each slot's 20 numbers in a single run, with no interleaving.
    auto ref = crypt_ctx();
    ASSERT_EQ(initialize_random_generator(ref.get(), 0, a.data(), 256), 1);
    ASSERT_EQ(initialize_random_generator(ref.get(), 3, b.data(), 256), 1);
    auto a_then = draw(ref.get(), 0, 20);
    auto b_then = draw(ref.get(), 3, 20);
    // Interleaved draws give each slot its own stream.
    for (u32 k = 0; k < 20; ++k) {
        u32 w = 0;
        ASSERT_EQ(get_random_number(ctx.get(), 3, &w), 1);
        EXPECT_EQ(w, b_then[k]);
        ASSERT_EQ(get_random_number(ctx.get(), 0, &w), 1);
        EXPECT_EQ(w, a_then[k]);
    }
}

// A two-word seed overwrites only randrsl[0] and randrsl[1]; the other 254 words keep what the
// previous seeding left, so the reference is seeded with those words plus the two new ones.
TEST(generator_slots, short_seed_keeps_the_previous_result_words) {
    auto first = test_seed(3);
    auto ctx = crypt_ctx();
    ASSERT_EQ(initialize_random_generator(ctx.get(), 0, first.data(), 256), 1);
    // Snapshot of the result words right after the first seeding, before any draw.
    std::vector<u32> leftover(slot(ctx.get(), 0).generator.randrsl.begin(),
                              slot(ctx.get(), 0).generator.randrsl.end());
    const u32 two[2] = {0x11111111u, 0x22222222u};
    ASSERT_EQ(initialize_random_generator(ctx.get(), 0, two, 2), 1);

    std::vector<u32> full = leftover;
    full[0] = two[0];
    full[1] = two[1];
    auto ref = crypt_ctx();
    ASSERT_EQ(initialize_random_generator(ref.get(), 0, full.data(), 256), 1);
    EXPECT_EQ(draw(ctx.get(), 0, 300), draw(ref.get(), 0, 300));
}

// Byte seeding packs bytes four at a time, big-endian, into 256 words and starts over at the
// beginning of the array when it runs out. For {1, 2, 3, 4, 5} the second word is 05 01 02 03
// because byte 1 follows byte 5.
TEST(generator_slots, seeding_from_an_array_reads_it_cyclically_big_endian) {
    struct row {
        std::vector<u8> data;
        std::vector<u32> first_words;
    };
    const std::vector<row> rows = {
        {{1, 2, 3, 4, 5}, {0x01020304, 0x05010203, 0x04050102, 0x03040501, 0x02030405}},
        {{0xAB}, {0xABABABAB, 0xABABABAB}},
        {{1, 2, 3, 4, 5, 6, 7, 8}, {0x01020304, 0x05060708, 0x01020304}},
    };
    for (const auto& r : rows) {
        std::vector<u32> seed(256);
        for (u32 k = 0; k < 256; ++k) {
            u32 w = 0;
            for (u32 j = 0; j < 4; ++j) {
                // Index 4k + j modulo the length gives the cyclic read, so a 1-byte array repeats
                // its byte in all four places.
                w = (w << 8) | r.data[(4 * k + j) % r.data.size()];
            }
            seed[k] = w;
        }
        for (std::size_t k = 0; k < r.first_words.size(); ++k) {
            ASSERT_EQ(seed[k], r.first_words[k]);
        }
        auto ctx = crypt_ctx();
        auto ref = crypt_ctx();
        ASSERT_EQ(
            init_rnd_gen_from_array(ctx.get(), 2, r.data.data(), static_cast<u32>(r.data.size())),
            1);
        ASSERT_EQ(initialize_random_generator(ref.get(), 2, seed.data(), 256), 1);
        EXPECT_EQ(draw(ctx.get(), 2, 300), draw(ref.get(), 2, 300));
        // Seeding from an array also marks the slot as seeded.
        EXPECT_EQ(slot(ctx.get(), 2).state, 1u);
    }
}

namespace {

// Every 4-byte group of `data`, in either byte order. Out of line: computed
// here, the last group could stay in a register that the routine under test
// saves on the stack, and the test would find its own copy.
[[gnu::noinline]] std::vector<u32> four_byte_groups(const std::vector<u8>& data) {
    std::vector<u32> secrets;
    // Groups begin at multiples of 4, where the routine starts each word; 1024 bytes give 256
    // groups and 512 words to search for.
    for (std::size_t k = 0; k + 4 <= data.size(); k += 4) {
        const u8* b = &data[k];
        secrets.push_back(u32{b[0]} << 24 | u32{b[1]} << 16 | u32{b[2]} << 8 | b[3]);
        secrets.push_back(u32{b[3]} << 24 | u32{b[2]} << 16 | u32{b[1]} << 8 | b[0]);
    }
    return secrets;
}

} // namespace

TEST(generator_slots, seeding_from_an_array_leaves_no_copy_of_its_bytes_behind) {
    std::vector<u8> data(1024);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // i * 167 + 91 repeats every 256 bytes, and adding i >> 8 shifts each run, so no group
        // appears twice and a match on the stack is hard to get by chance.
        data[i] = static_cast<u8>(i * 167 + 91 + (i >> 8));
    }
    // Every 4-byte group the routine reads, in either byte order.
    const std::vector<u32> secrets = four_byte_groups(data);
    auto ctx = crypt_ctx();
    // Runs the seeding and collects the stack words it left behind; none may equal a group of the
    // input bytes.
    const auto words = stack_words_left_by(
        [&] { ASSERT_EQ(init_rnd_gen_from_array(ctx.get(), 1, data.data(), 1024), 1); });
    EXPECT_EQ(count_secret_words(words, secrets), 0u);
}

// Keyspace seeding draws 1024 numbers from the slot's current stream and uses the low 12 bits of
// each as an index into the 4096-byte keyspace. It packs four looked-up bytes big-endian into each
// word and reseeds with the 256 words. A number 0x12345ABC picks keyspace[0xABC].
TEST(generator_slots, seeding_from_the_keyspace_uses_the_slots_own_stream) {
    std::vector<u8> keyspace(4096);
    for (u32 i = 0; i < 4096; ++i) {
        // Any fixed pattern will do; XOR with i >> 5 keeps it from repeating every 256 bytes.
        keyspace[i] = static_cast<u8>((i * 131u + 7u) ^ (i >> 5));
    }
    auto seed = test_seed(11);
    auto ctx = crypt_ctx();
    auto ref = crypt_ctx();
    ASSERT_EQ(initialize_random_generator(ctx.get(), 0, seed.data(), 256), 1);
    ASSERT_EQ(initialize_random_generator(ref.get(), 0, seed.data(), 256), 1);
    auto numbers = draw(ref.get(), 0, 1024);
    std::vector<u32> expected_seed(256);
    for (u32 k = 0; k < 256; ++k) {
        u32 w = 0;
        for (u32 j = 0; j < 4; ++j) {
            w = (w << 8) | keyspace[numbers[4 * k + j] & 0xFFF];
        }
        expected_seed[k] = w;
    }
    ASSERT_EQ(initialize_random_generator(ref.get(), 0, expected_seed.data(), 256), 1);
    ASSERT_EQ(init_rnd_gen_from_keyspace(ctx.get(), 0, keyspace.data()), 1);
    EXPECT_EQ(draw(ctx.get(), 0, 300), draw(ref.get(), 0, 300));
    // The first seeding and the keyspace reseeding each count once.
    EXPECT_EQ(slot(ctx.get(), 0).ini_count, 2u);
}

TEST(generator_slots, seeding_and_clearing_set_the_header) {
    auto ctx = crypt_ctx();
    auto seed = test_seed(5);
    auto& s = slot(ctx.get(), 1);
    // Nonzero counters are planted first, so a reset shows up.
    s.requested_since_init = 9;
    s.total_requested = 10;

    // init_rnd_gen touches only the generator.
    ASSERT_EQ(init_rnd_gen(ctx.get(), 1, seed.data(), 256), 1);
    // State stays 0, the value clear_random_generator uses for an unseeded slot.
    EXPECT_EQ(s.state, 0u);
    EXPECT_EQ(s.ini_count, 0u);
    EXPECT_EQ(s.generator.randcnt, 256u);

    // initialize_random_generator sets state 1, counts each call and resets requested_since_init,
    // but leaves total_requested at 10.
    ASSERT_EQ(initialize_random_generator(ctx.get(), 1, seed.data(), 256), 1);
    ASSERT_EQ(initialize_random_generator(ctx.get(), 1, seed.data(), 256), 1);
    u32 bits = 0;
    // A 5-bit request uses a whole 32-bit number and keeps the other 27 bits in the cache.
    ASSERT_EQ(get_random_bits(ctx.get(), 1, 5, &bits), 1);
    EXPECT_EQ(s.state, 1u);
    EXPECT_EQ(s.ini_count, 2u);
    EXPECT_EQ(s.requested_since_init, 0u);
    EXPECT_EQ(s.total_requested, 10u);
    EXPECT_EQ(s.available_bits, 27u);

    // Clearing the bit cache throws away those 27 bits without unseeding the slot.
    ASSERT_EQ(clear_rnd_bits_cache(ctx.get(), 1), 1);
    EXPECT_EQ(s.available_bits, 0u);
    EXPECT_EQ(s.cached_number, 0u);
    EXPECT_EQ(s.state, 1u);

    ASSERT_EQ(get_random_bits(ctx.get(), 1, 5, &bits), 1);
    // Flag 0 wipes the generator and the cache and marks the slot unseeded, but keeps the seeding
    // count and the total.
    ASSERT_EQ(clear_random_generator(ctx.get(), 1, 0), 1);
    EXPECT_EQ(s.state, 0u);
    EXPECT_EQ(s.ini_count, 2u);
    EXPECT_EQ(s.total_requested, 10u);
    EXPECT_EQ(s.available_bits, 0u);
    EXPECT_EQ(s.cached_number, 0u);
    // The wipe covers the whole generator: result words, memory and counter.
    const isaac_ctx zero{};
    EXPECT_EQ(s.generator.randrsl, zero.randrsl);
    EXPECT_EQ(s.generator.randmem, zero.randmem);
    EXPECT_EQ(s.generator.randcnt, 0u);

    ASSERT_EQ(initialize_random_generator(ctx.get(), 1, seed.data(), 256), 1);
    // Flag 1 also zeroes the seeding count and both request counters.
    ASSERT_EQ(clear_random_generator(ctx.get(), 1, 1), 1);
    EXPECT_EQ(s.ini_count, 0u);
    EXPECT_EQ(s.total_requested, 0u);
    EXPECT_EQ(s.requested_since_init, 0u);

    // clr_rnd_gen leaves the header alone.
    ASSERT_EQ(initialize_random_generator(ctx.get(), 1, seed.data(), 256), 1);
    ASSERT_EQ(clr_rnd_gen(ctx.get(), 1), 1);
    EXPECT_EQ(s.state, 1u);
    EXPECT_EQ(s.generator.randcnt, 0u);
}

TEST(generator_slots, unseeded_slot_warns_on_every_draw_and_still_draws) {
    auto ctx = crypt_ctx();
    const std::string warning =
        "\n\nget_random_number(): Warning - Generator with ID 2 has not been initialized.\n\n";
    std::vector<u32> got(3);
    std::string out = capture_stdout([&] {
        ASSERT_EQ(get_random_number(ctx.get(), 2, &got[0]), 1);
        ASSERT_EQ(fill_random_array(ctx.get(), 2, &got[1], 2), 1);
    });
    // One warning per number: one from get_random_number and one for each of the two numbers
    // fill_random_array draws.
    EXPECT_EQ(out, warning + warning + warning);

    // A fresh slot draws the stream of an all-zero generator that refills at once.
    isaac_ctx zero{};
    std::vector<u32> expected;
    for (int k = 0; k < 3; ++k) {
        // A zeroed isaac_ctx gives the numbers a never-seeded slot must produce.
        expected.push_back(isaac_next(&zero));
    }
    EXPECT_EQ(got, expected);

    // get_rnd_num never warns; after seeding nothing warns.
    auto seed = test_seed(1);
    out = capture_stdout([&] {
        u32 w = 0;
        // get_rnd_num stays silent even on the still-unseeded slot.
        ASSERT_EQ(get_rnd_num(ctx.get(), 2, &w), 1);
        ASSERT_EQ(initialize_random_generator(ctx.get(), 2, seed.data(), 256), 1);
        ASSERT_EQ(get_random_number(ctx.get(), 2, &w), 1);
        ASSERT_EQ(fill_random_array(ctx.get(), 2, got.data(), 3), 1);
    });
    EXPECT_EQ(out, "");
}

// Plain mode copies each number's bytes high byte first. Mixed mode gives different bytes for the
// same number, while 0 and 0xFFFFFFFF give the same four bytes in both modes.
TEST(generator_bytes, mixes_each_number_into_four_bytes) {
    struct row {
        u32 word;
        std::vector<u8> plain, mixed;
    };
    const std::vector<row> rows = {
        {0x01020304, {0x01, 0x02, 0x03, 0x04}, {0x10, 0x80, 0xC0, 0x20}},
        {0x00000000, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {0xFFFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const auto& r : rows) {
        for (u8 plain : {u8{1}, u8{0}}) {
            auto ctx = crypt_ctx();
            // A fresh context for each case, so the planted word is the only number drawn.
            force_next_words(ctx.get(), 0, {r.word});
            std::vector<u8> out(4);
            ASSERT_EQ(get_random_bytes(ctx.get(), 0, out.data(), 4, plain), 1);
            EXPECT_EQ(out, plain ? r.plain : r.mixed) << std::hex << r.word;
        }
    }
}

TEST(generator_bytes, cut_the_last_number_at_the_requested_length) {
    auto ctx = crypt_ctx();
    force_next_words(ctx.get(), 0, {0x01020304, 0xA1B2C3D4, 0x55555555});
    std::vector<u8> out(6, 0xEE);
    // Five bytes need two numbers: all four bytes of the first and the high byte of the second.
    // The sixth output byte keeps 0xEE, which shows nothing is written past the count.
    ASSERT_EQ(get_random_bytes(ctx.get(), 0, out.data(), 5, 1), 1);
    EXPECT_EQ(out, (std::vector<u8>{0x01, 0x02, 0x03, 0x04, 0xA1, 0xEE}));
    EXPECT_EQ(slot(ctx.get(), 0).generator.randcnt, 1u); // two numbers drawn
}

TEST(generator_bytes, a_count_near_2_to_the_32_draws_each_number_once_without_wrapping) {
    // 2^32 - 1 bytes go into 4 GiB of address space made of one 64 MiB shared
    // file mapped 64 times over, so little memory is used. A child runs it with
    // a time limit: a count that wraps back over the array never ends.
    std::fflush(stdout);
    // stdout is flushed before the fork so buffered output is not written by both processes.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sets a 300-second alarm; a loop that never ends is then killed by SIGALRM, and the
    // parent sees that as death by a signal.
    if (pid == 0) {
        ::alarm(300);
        // 64 pieces of 64 MiB make 4 GiB of addresses, enough for 0xFFFFFFFF bytes.
        constexpr std::size_t piece = std::size_t{64} << 20;
        constexpr std::size_t pieces = 64;
        const int fd = ::memfd_create("tamro_bytes", 0);
        // Each setup failure has its own exit code; _Exit skips the destructors and handlers that
        // belong to the parent's test run.
        if (fd < 0 || ::ftruncate(fd, piece) != 0) {
            std::_Exit(10);
        }
        // The whole range is reserved with no access first, so the MAP_FIXED mappings below fill
        // contiguous addresses that nothing else holds.
        auto* base = static_cast<u8*>(::mmap(nullptr, piece * pieces, PROT_NONE,
                                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0));
        if (base == MAP_FAILED) {
            std::_Exit(11);
        }
        for (std::size_t i = 0; i < pieces; ++i) {
            // Every piece maps the same shared file, so all 64 share 64 MiB of memory;
            // MAP_POPULATE faults the pages in up front.
            if (::mmap(base + i * piece, piece, PROT_READ | PROT_WRITE,
                       MAP_SHARED | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED) {
                std::_Exit(12);
            }
        }
        auto ctx = crypt_ctx();
        seed(ctx.get(), 0, 3);
        // 0xFFFFFFFF bytes round up to 0x40000000 numbers, and the last number supplies only three
        // bytes.
        if (get_random_bytes(ctx.get(), 0, base, 0xFFFFFFFFu, 1) != 1) {
            std::_Exit(2);
        }
        // Exactly one number per four bytes, the last one cut.
        std::_Exit(draws(ctx.get(), 0) == 0x40000000u ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A signal means the alarm or a fault ended the child, not a wrong draw count.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(generator_bytes, match_the_reference_mixed_bytes) {
    for (const auto& b : read_vectors("isaac_bytes.vec")) {
        auto seed = hex_words(b.at("Seed"));
        auto expected = hex_bytes(b.at("Out"));
        auto ctx = crypt_ctx();
        // Mixed bytes for each seed in the vector file, drawn from slot 3.
        ASSERT_EQ(initialize_random_generator(ctx.get(), 3, seed.data(), 256), 1);
        std::vector<u8> out(expected.size());
        ASSERT_EQ(get_random_bytes(ctx.get(), 3, out.data(), static_cast<u32>(out.size()), 0), 1);
        EXPECT_EQ(out, expected);
    }
}

TEST(generator_bits, required_bits_for_value_table) {
    struct row {
        u32 value, bits, top, bottom;
    };
    // bits is the width of the value, with 0 counted as one bit. top is 2^bits - 1 and bottom is
    // 2^(bits - 1), except that the 1-bit values 0 and 1 have bottom 0. For 256 this gives 9 bits,
    // top 511 and bottom 256.
    const row rows[] = {
        {0, 1, 1, 0},
        {1, 1, 1, 0},
        {2, 2, 3, 2},
        {3, 2, 3, 2},
        {4, 3, 7, 4},
        {255, 8, 255, 128},
        {256, 9, 511, 256},
        {32767, 15, 32767, 16384},
        {32768, 16, 65535, 32768},
        {0x7FFFFFFF, 31, 0x7FFFFFFF, 0x40000000},
        {0x80000000, 32, 0xFFFFFFFF, 0x80000000},
        {0xFFFFFFFF, 32, 0xFFFFFFFF, 0x80000000},
    };
    auto ctx = crypt_ctx();
    for (const auto& r : rows) {
        // No row expects 99, so each output is shown to be written.
        u32 bits = 99, top = 99, bottom = 99;
        ASSERT_EQ(required_bits_for_value(ctx.get(), r.value, &bits, &top, &bottom), 1);
        EXPECT_EQ(bits, r.bits) << r.value;
        EXPECT_EQ(top, r.top) << r.value;
        EXPECT_EQ(bottom, r.bottom) << r.value;
    }
}

TEST(generator_bits, take_bits_most_significant_first_across_numbers) {
    auto ctx = crypt_ctx();
    const u32 w1 = 0x12345678, w2 = 0x9ABCDEF0;
    force_next_words(ctx.get(), 0, {w1, w2});
    u32 a = 0, b = 0, c = 0;
    // Fields are cut from the top of each number, and a field may span two numbers. The first 20
    // bits are w1 >> 12. The next 20 are w1's low 12 bits followed by w2's top 8. The last 24 take
    // what remains of w2 and empty the cache.
    ASSERT_EQ(get_random_bits(ctx.get(), 0, 20, &a), 1);
    ASSERT_EQ(get_random_bits(ctx.get(), 0, 20, &b), 1);
    ASSERT_EQ(get_random_bits(ctx.get(), 0, 24, &c), 1);
    EXPECT_EQ(a, w1 >> 12);
    EXPECT_EQ(b, ((w1 & 0xFFF) << 8) | (w2 >> 24));
    EXPECT_EQ(c, w2 & 0xFFFFFF);
    EXPECT_EQ(slot(ctx.get(), 0).available_bits, 0u);
    EXPECT_EQ(slot(ctx.get(), 0).cached_number, 0u);
}

// Any sequence of widths, 32 included, reads the stream's bits in order.
TEST(generator_bits, concatenated_draws_equal_the_bit_stream) {
    auto seed = test_seed(21);
    const std::vector<std::vector<u32>> width_lists = {
        {32, 32, 32},           // whole numbers from an empty cache
        {1, 32, 31, 32, 7, 25}, // 32 with a partly filled cache
        {16, 16, 32, 5, 27, 32, 3, 3, 26},
    };
    // The lists add up to 96, 128 and 160 bits, all within the 512 bits of the 16 reference
    // numbers.
    for (const auto& widths : width_lists) {
        auto ctx = crypt_ctx();
        auto ref = crypt_ctx();
        ASSERT_EQ(initialize_random_generator(ctx.get(), 0, seed.data(), 256), 1);
        ASSERT_EQ(initialize_random_generator(ref.get(), 0, seed.data(), 256), 1);
        auto words = draw(ref.get(), 0, 16);
        std::vector<int> stream;
        for (u32 w : words) {
            // Expands each number into bits, highest first, which is the order get_random_bits
            // hands them out.
            for (int k = 31; k >= 0; --k) {
                stream.push_back((w >> k) & 1);
            }
        }
        std::size_t pos = 0;
        for (u32 width : widths) {
            u32 got = 0;
            ASSERT_EQ(get_random_bits(ctx.get(), 0, width, &got), 1);
            u32 expected = 0;
            for (u32 k = 0; k < width; ++k) {
                expected = (expected << 1) | static_cast<u32>(stream[pos++]);
            }
            EXPECT_EQ(got, expected) << "width " << width << " at bit " << pos - width;
        }
    }
}

TEST(generator_bits, numbers_for_scramble_take_the_width_of_each_bound) {
    auto seed = test_seed(22);
    for (u32 n : {0u, 1u, 2u, 5u, 17u, 300u}) {
        auto ctx = crypt_ctx();
        auto ref = crypt_ctx();
        ASSERT_EQ(initialize_random_generator(ctx.get(), 1, seed.data(), 256), 1);
        ASSERT_EQ(initialize_random_generator(ref.get(), 1, seed.data(), 256), 1);
        // One extra entry holds a marker that must survive, and n = 0 must write nothing.
        std::vector<u32> got(n + 1, 0xDEADBEEF);
        // Fills n entries, one for each bound from n down to 1, each a draw as wide as its bound;
        // for n = 5 the widths are 3, 3, 2, 2 and 1.
        ASSERT_EQ(get_rndnums_for_scramble(ctx.get(), 1, got.data(), n), 1);
        for (u32 v = n; v >= 1; --v) {
            u32 bits = 0, top = 0, bottom = 0, expected = 0;
            ASSERT_EQ(required_bits_for_value(ref.get(), v, &bits, &top, &bottom), 1);
            ASSERT_EQ(get_random_bits(ref.get(), 1, bits, &expected), 1);
            EXPECT_EQ(got[n - v], expected) << "n " << n << " v " << v;
        }
        EXPECT_EQ(got[n], 0xDEADBEEFu);
    }
}

TEST(generator_slots, refuses_bad_arguments_with_its_message) {
    auto ctx = crypt_ctx();
    u32 w = 0, bits = 0, top = 0;
    u8 byte = 0;
    const u32 seed[1] = {1};
    struct row {
        std::function<u8(global_context*)> call;
        std::string message;
    };
    // Each refusal prints exactly its message between newlines and returns 0; the same call with a
    // null context is refused with a null-context message instead.
    const std::vector<row> rows = {
        {[&](global_context* c) { return init_rnd_gen(c, 4, seed, 1); },
         "init_rnd_gen(): Generator ID too high.  Max is 3 (input is 4)"},
        {[&](global_context* c) { return init_rnd_gen(c, 0, nullptr, 1); },
         "init_rnd_gen(): Invalid null initialization array pointer"},
        {[&](global_context* c) { return init_rnd_gen(c, 0, seed, 0); },
         "init_rnd_gen(): There must be at least one element in the initialization array"},
        {[&](global_context* c) { return initialize_random_generator(c, 0, seed, 0); },
         "initialize_random_generator(): There must be at least one element in the "
         "initialization array"},
        {[&](global_context* c) { return init_rnd_gen_from_array(c, 9, &byte, 1); },
         "init_rnd_gen_from_array(): Generator ID too high.  Max is 3 (input is 9)"},
        {[&](global_context* c) { return init_rnd_gen_from_array(c, 0, nullptr, 1); },
         "init_rnd_gen_from_array(): Invalid null keyspace array pointer"},
        {[&](global_context* c) { return init_rnd_gen_from_array(c, 0, &byte, 0); },
         "init_rnd_gen_from_array(): Input array must be at least one byte long"},
        {[&](global_context* c) { return init_rnd_gen_from_keyspace(c, 0, nullptr); },
         "init_rnd_gen_from_keyspace(): Invalid null keyspace array pointer"},
        {[&](global_context* c) { return clear_random_generator(c, 4, 1); },
         "clear_random_generator(): Generator ID too high.  Max is 3 (input is 4)"},
        {[&](global_context* c) { return get_random_number(c, 0, nullptr); },
         "get_random_number(): Invalid null pointer to unsigned four-byte integer"},
        {[&](global_context* c) { return get_rnd_num(c, 0, nullptr); },
         "get_rnd_num(): Invalid null pointer to unsigned four-byte integer"},
        {[&](global_context* c) { return fill_random_array(c, 0, nullptr, 0); },
         "fill_random_array(): Invalid null array pointer"},
        {[&](global_context* c) { return get_random_bits(c, 0, 0, &w); },
         "get_random_bits(): Can only supply between 1 and 32 bits (0 requested)"},
        {[&](global_context* c) { return get_random_bits(c, 0, 33, &w); },
         "get_random_bits(): Can only supply between 1 and 32 bits (33 requested)"},
        {[&](global_context* c) { return get_random_bits(c, 0, 8, nullptr); },
         "get_random_bits(): Invalid null pointer to unsigned four-byte output variable"},
        {[&](global_context* c) { return required_bits_for_value(c, 1, nullptr, &top, &top); },
         "required_bits_for_value(): Invalid null num bits pointer"},
        {[&](global_context* c) { return required_bits_for_value(c, 1, &bits, nullptr, &top); },
         "required_bits_for_value(): Invalid null top value pointer"},
        {[&](global_context* c) { return required_bits_for_value(c, 1, &bits, &top, nullptr); },
         "required_bits_for_value(): Invalid null bottom value pointer"},
        {[&](global_context* c) { return get_rndnums_for_scramble(c, 0, nullptr, 3); },
         "get_rndnums_for_scramble(): Invalid null array pointer"},
        {[&](global_context* c) { return get_random_bytes(c, 0, nullptr, 3, 0); },
         "get_random_bytes(): Invalid null data array pointer"},
        {[&](global_context* c) { return get_random_bytes(c, 0, &byte, 0, 0); },
         "get_random_bytes(): Must request at least one byte"},
        {[&](global_context* c) { return get_random_bytes(c, 0xFFFFFFFF, &byte, 1, 0); },
         "get_random_bytes(): Generator ID too high.  Max is 3 (input is 4294967295)"},
    };
    for (const auto& r : rows) {
        u8 result = 1;
        std::string out = capture_stdout([&] { result = r.call(ctx.get()); });
        EXPECT_EQ(result, 0) << r.message;
        EXPECT_EQ(out, "\n" + r.message + "\n");
        result = 1;
        out = capture_stdout([&] { result = r.call(nullptr); });
        EXPECT_EQ(result, 0) << r.message;
        // Only the tail of the null-context message is matched, since its routine-name prefix
        // differs from the row's message.
        EXPECT_NE(out.find(": Invalid null global context pointer\n"), std::string::npos) << out;
    }
    // A failed seeding leaves the slot as it was.
    EXPECT_EQ(slot(ctx.get(), 0).state, 0u);
    EXPECT_EQ(slot(ctx.get(), 0).ini_count, 0u);
}

// With rounds computed ahead, whole rounds that fill_random_array reads where
// the source keeps them give the same numbers, and leave the generator in the
// same state, as a slot that computed every round itself: array fills of every
// size and alignment, mixed with single draws.
TEST(generator_slots, array_fills_from_rounds_computed_ahead_follow_the_same_stream) {
    auto seed = test_seed(5);
    auto fed = crypt_ctx();
    auto plain = crypt_ctx();
    ASSERT_EQ(initialize_random_generator(fed.get(), 0, seed.data(), 256), 1);
    ASSERT_EQ(initialize_random_generator(plain.get(), 0, seed.data(), 256), 1);
    // attach links the fed slot's generator and this ring to the ahead object, while plain goes on
    // computing every round itself.
    auto ring = std::make_unique<isaac_ahead::ring>();
    std::mt19937 gen(11);
    {
        isaac_ahead ahead;
        ahead.attach(&slot(fed.get(), 0).generator, ring.get());
        for (int run = 0; run < 200; ++run) {
            // Every fifth run fills a single number and the rest fill 0 to 2999, so fills start
            // and end at many offsets within a round and often span several rounds.
            const u32 n = run % 5 == 0 ? 1 : gen() % 3000;
            std::vector<u32> a(n + 1);
            std::vector<u32> b(n + 1);
            ASSERT_EQ(fill_random_array(fed.get(), 0, a.data(), n), 1);
            ASSERT_EQ(fill_random_array(plain.get(), 0, b.data(), n), 1);
            ASSERT_EQ(a, b) << "run " << run << ", " << n << " numbers";
            // Every third run resumes the ahead object, calls step4 a random 0 to 199 times and
            // suspends again, so the amount of work done ahead differs between fills.
            if (run % 3 == 0) {
                isaac_ahead::cursor c = ahead.resume();
                for (u32 s = gen() % 200; s > 0; --s) {
                    ahead.step4(c);
                }
                ahead.suspend(c);
            }
        }
    }
    const isaac_ctx& f = slot(fed.get(), 0).generator;
    const isaac_ctx& p = slot(plain.get(), 0).generator;
    // Once the ahead object goes out of scope the generator no longer points at a source, and its
    // internal state must equal the plain slot's.
    EXPECT_EQ(f.source, nullptr);
    EXPECT_TRUE(f.randmem == p.randmem && f.randa == p.randa && f.randb == p.randb &&
                f.randc == p.randc && f.randcnt == p.randcnt);
    // Single draws after detaching must agree as well.
    EXPECT_EQ(draw(fed.get(), 0, 700), draw(plain.get(), 0, 700));
}
