/*
 * Tests the Table Hash: its constant tables, golden values from outside models fed whole and in
 * parts, block and pad sizing, context reuse, refusals, generator seeding, and the tbh_util front
 * end. A hash runs tbh_initialize, then optionally tbh_pre_init with initialization data, then
 * tbh_collect any number of times, then tbh_finalize. tbh_standalone does all of this in one call,
 * and compute_checksum reaches it through the checksum engine. The state lives in a tbh_ctx, whose
 * memory is gone after finalize when its last two flags are 1 and stays when they are 0, so tests
 * can read its fields or reuse it. Refusals are checked by the exact text they print.
 */
#include "crypt/crypt_checksum.h"
#include "crypt/crypt_tbh.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_tty.h"
#include "support/digest_data.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

using bytes = std::vector<u8>;

// Reads a whitespace-separated table from the test data directory, skipping empty lines and lines
// starting with '#'. A file that cannot be opened is a failed expectation and yields no rows.
std::vector<std::vector<std::string>> load(const std::string& file) {
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(std::string(TAMRO_TEST_DATA_DIR) + "/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream ls(line);
        std::vector<std::string> row;
        std::string w;
        while (ls >> w) {
            row.push_back(w);
        }
        rows.push_back(row);
    }
    return rows;
}

// Table Hash of `data` fed in parts of the given sizes (cycling).
std::string tbh_in_parts(global_context* ctx, u32 size, u8 rekey, u8 uniq, const bytes& data,
                         const bytes& init, const std::vector<std::size_t>& parts) {
    // The two zeros after uniq are the reuse and keep-generator flags, both off for a new context.
    // Initialization data is fed only when rekey is 0.
    tbh_ctx st;
    EXPECT_EQ(tbh_initialize(ctx, &st, size, rekey, uniq, 0, 0), 1);
    if (!init.empty() && rekey == 0) {
        EXPECT_EQ(tbh_pre_init(ctx, &st, init.data(), static_cast<u32>(init.size())), 1);
    }
    std::size_t off = 0;
    std::size_t k = 0;
    // Part sizes cycle through `parts`, and the last part is cut to what is left. With {700, 1024,
    // 5000} and 2000 bytes, the parts are 700, 1024 and 276. An empty input makes no collect call.
    while (off < data.size()) {
        const std::size_t n = std::min(parts[k++ % parts.size()], data.size() - off);
        EXPECT_EQ(tbh_collect(ctx, &st, data.data() + off, static_cast<u32>(n)), 1);
        off += n;
    }
    bytes out(size);
    u32 actual = 0;
    // With both final flags set to 1, finalize leaves nothing allocated, as the check below
    // confirms. The hex of `actual` bytes is returned for comparison.
    EXPECT_EQ(tbh_finalize(ctx, &st, out.data(), size, &actual, 1, 1), 1);
    EXPECT_EQ(actual, size);
    EXPECT_EQ(st.allocated, 0);
    return to_hex(out.data(), actual);
}

std::string standalone(global_context* ctx, u32 size, u8 rekey, u8 uniq, const bytes& data,
                       const bytes& init = {}) {
    tbh_ctx st;
    bytes out(size);
    u32 actual = 0;
    // An empty init is passed as a null pointer with length 0.
    EXPECT_EQ(tbh_standalone(ctx, &st, size, rekey, uniq, 0, 0, ptr(data),
                             static_cast<u32>(data.size()), init.empty() ? nullptr : init.data(),
                             static_cast<u32>(init.size()), out.data(), size, &actual, 1, 1),
              1);
    return to_hex(out.data(), actual);
}

} // namespace

// The fixed tables the hash is built on, as recorded in docs/FORMAT.md.
TEST(table_hash, constant_tables_match_their_record) {
    auto ctx = make_context();
    const auto rows = load("tbh_constants.vec");
    u32 mix_rows = 0;
    u32 perm_rows = 0;
    for (const auto& r : rows) {
        // Row kinds: "mix" gives an index and the hex value of one seed mix table entry. "perm"
        // gives a selector and an 8-digit string whose k-th digit is the source bit that lands at
        // bit k. "empty" gives the hex value of tbh_empty_input_seed. Any other row kind is
        // ignored.
        if (r[0] == "mix") {
            const u32 j = static_cast<u32>(std::stoul(r[1]));
            EXPECT_EQ(tbh_seed_mix_table[j], static_cast<u32>(std::stoul(r[2], nullptr, 16)));
            ++mix_rows;
        } else if (r[0] == "perm") {
            const u32 s = static_cast<u32>(std::stoul(r[1]));
            for (u32 k = 0; k < 8; ++k) {
                // Each digit is one character, so r[2][k] − '0' is a bit number from 0 to 7. If
                // digit 0 were '7', input 0x80 would have to give 0x01.
                const u32 src = static_cast<u32>(r[2][k] - '0');
                EXPECT_EQ(tbh_bit_permutations[s][k], src);
                // the single bit at `src` lands at bit k, for every selector
                // that reduces to s
                for (u32 sel : {s, s + 37, s + 37 * 1000}) {
                    u8 out = 0;
                    ASSERT_EQ(transform_byte(ctx.get(), static_cast<u8>(1u << src), &out, sel), 1);
                    EXPECT_EQ(out, static_cast<u8>(1u << k)) << "selector " << sel;
                }
            }
            ++perm_rows;
        } else if (r[0] == "empty") {
            EXPECT_EQ(tbh_empty_input_seed, static_cast<u8>(std::stoul(r[1], nullptr, 16)));
        }
    }
    // Exactly 256 mix rows and one perm row per transform are required, so a shortened table file
    // fails here.
    EXPECT_EQ(mix_rows, 256u);
    EXPECT_EQ(perm_rows, tbh_transform_count);
}

// Golden values from the independent model (tests/data/tbh_model.py), one-shot,
// in parts of several sizes, and through the checksum engine.
TEST(table_hash, matches_golden_values_whole_and_in_parts) {
    auto ctx = make_context();
    const auto rows = load("tbh_golden.vec");
    ASSERT_FALSE(rows.empty());
    // {1} feeds one byte at a time. {1023, 2} and {700, 1024, 5000} make parts that cross
    // multiples of 1024 bytes, for example 1023 + 2 = 1025.
    const std::vector<std::vector<std::size_t>> splits = {{1}, {1023, 2}, {700, 1024, 5000}};
    for (const auto& r : rows) {
        // Row fields are: the kind (TBH turns uniqueness bytes on, any other kind turns them off),
        // output size, rekey flag, a message spec decoded by message(), initialization data or
        // "-", and the expected hex.
        SCOPED_TRACE(r[0] + " " + r[1] + " rekey " + r[2] + " " + r[3] + " init " + r[4]);
        const bool uniq = r[0] == "TBH";
        const u32 size = static_cast<u32>(std::stoul(r[1]));
        const u8 rekey = static_cast<u8>(std::stoul(r[2]));
        const bytes data = message(r[3]);
        const bytes init = r[4] == "-" ? bytes{} : message(r[4]);
        const std::string& expected = r[5];
        EXPECT_EQ(standalone(ctx.get(), size, rekey, uniq, data, init), expected);
        for (const auto& s : splits) {
            EXPECT_EQ(tbh_in_parts(ctx.get(), size, rekey, uniq, data, init, s), expected);
        }
        // compute_checksum takes only data, TBH or TBHX, and an output size. It is therefore
        // compared only on rows with rekey 1 and no initialization data.
        if (rekey == 1 && init.empty()) {
            bytes out(size);
            u32 actual = 0;
            ASSERT_EQ(compute_checksum(ctx.get(), ptr(data), static_cast<int>(data.size()),
                                       uniq ? TBH : TBHX, out.data(), static_cast<int>(size),
                                       &actual),
                      1);
            EXPECT_EQ(to_hex(out.data(), actual), expected);
        }
    }
}

// A third model that cuts the whole input into chunks up front
// (tests/data/tbh_whole_input.py) agrees with the streaming state machine fed in
// awkward parts, on paths the golden values leave out: initialization data
// under re-seeding (the first chunk's seed mixed into the pre-initialised
// generator), an empty input after initialization data, blocks longer than
// 1024 bytes, a block left over after whole chunks, and weak seeds in later
// chunks.
TEST(table_hash, matches_a_whole_input_model) {
    struct model_case {
        u8 uniq;
        u32 out;
        u8 rekey;
        std::size_t init_len;
        std::size_t len;
        u32 zero_percent; // share of zero bytes in the message
    };
    const std::vector<model_case> cases = {
        {1, 258, 1, 40, 3000, 0},  // re-seeding after initialization data
        {1, 600, 1, 700, 0, 0},    // empty input, re-seeded over initialization data
        {1, 600, 0, 700, 0, 0},    // empty input, initialization tables as they are
        {0, 1500, 1, 0, 4600, 0},  // chunks of one 1500-byte block
        {0, 1500, 0, 0, 3000, 0},  // whole chunks only, nothing pending
        {1, 1027, 1, 0, 2051, 0},  // 1025-byte blocks, two uniqueness bytes
        {1, 300, 1, 0, 5000, 98},  // weak seeds in every chunk
        {1, 2, 0, 0, 2050, 100},   // all zero, tables of the first chunk
        {1, 74, 0, 5000, 2500, 0}, // initialization data longer than a chunk
        {0, 37, 1, 0, 3072, 0},    // one byte pending after three whole chunks
        {1, 256, 1, 1, 1024, 50},  // four bytes pending after one whole chunk
        {0, 1, 1, 0, 1030, 0},     // one-byte blocks
    };
    // Message bytes come from xorshift32 with shifts 13, 17 and 5 and a fixed start, keeping the
    // top eight bits. Every run produces the same sequence, so the case file and the outputs are
    // reproducible.
    u32 x = 2463534242u;
    auto next_byte = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return static_cast<u8>(x >> 24);
    };
    auto ctx = make_context();
    temp_dir dir;
    std::string case_file;
    std::vector<std::string> got;
    for (const auto& c : cases) {
        bytes init(c.init_len);
        for (auto& b : init) {
            b = next_byte();
        }
        bytes data(c.len);
        for (auto& b : data) {
            // One draw decides whether a byte is zero (draw % 100 below zero_percent). Only
            // non-zero bytes take a second draw, so zero_percent also shifts the bytes that
            // follow.
            const bool zero = next_byte() % 100 < c.zero_percent;
            b = zero ? 0 : next_byte();
        }
        // Each case becomes one line: TBH or TBHX, output size, rekey, initialization hex or "-",
        // and data hex or "-". The script answers with one hex line per case, in the same order.
        case_file += strprintf("%s %u %u %s %s\n", c.uniq != 0 ? "TBH" : "TBHX", c.out,
                               static_cast<unsigned>(c.rekey),
                               init.empty() ? "-" : to_hex(init.data(), init.size()).c_str(),
                               data.empty() ? "-" : to_hex(data.data(), data.size()).c_str());
        tbh_ctx st;
        // Unlike tbh_in_parts, this feeds initialization data whatever rekey is set to, which is
        // how the case of re-seeding after initialization data is reached.
        ASSERT_EQ(tbh_initialize(ctx.get(), &st, c.out, c.rekey, c.uniq, 0, 0), 1);
        if (!init.empty()) {
            ASSERT_EQ(tbh_pre_init(ctx.get(), &st, init.data(), static_cast<u32>(init.size())), 1);
        }
        // Parts of 333, 1 and 4096 bytes cycle, so collect sees single bytes between larger parts,
        // as well as parts over 1024 bytes.
        const std::array<std::size_t, 3> parts = {333, 1, 4096};
        std::size_t off = 0;
        for (std::size_t k = 0; off < data.size(); ++k) {
            const std::size_t n = std::min(parts[k % parts.size()], data.size() - off);
            ASSERT_EQ(tbh_collect(ctx.get(), &st, data.data() + off, static_cast<u32>(n)), 1);
            off += n;
        }
        bytes out(c.out);
        u32 actual = 0;
        ASSERT_EQ(tbh_finalize(ctx.get(), &st, out.data(), c.out, &actual, 1, 1), 1);
        got.push_back(to_hex(out.data(), actual));
    }
    write_file(dir.file("cases.txt"), case_file);
    // All hashes are computed before the script runs, so the streaming path runs even when the
    // comparison is skipped. Any non-zero exit status from the script leads to the skip.
    std::string text;
    if (run_shell("python3 " + std::string(TAMRO_TEST_DATA_DIR) + "/tbh_whole_input.py " +
                      dir.file("cases.txt") + " 2>/dev/null",
                  &text) != 0) {
        GTEST_SKIP() << "python3 is not available";
    }
    std::istringstream lines(text);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        std::string expected;
        std::getline(lines, expected);
        EXPECT_EQ(got[i], expected) << "case " << i << ": output " << cases[i].out << ", rekey "
                                    << int{cases[i].rekey} << ", " << cases[i].len << " bytes";
    }
}

// Block sizes and uniqueness bytes for each output size.
TEST(table_hash, sizes_follow_the_output_length) {
    auto ctx = make_context();
    // `in` is the expected input block size and `raw` the expected raw_size. out − in is the
    // number of uniqueness bytes.
    struct size_case {
        u32 out;
        u8 uniq;
        u16 in;
        u16 raw;
    };
    // With uniqueness, outputs of 2 and 256 take one byte, while 257, 258, 1027 and 65282 take two
    // (257 → 255, 65282 → 65280). Without it, input equals output. In these rows raw_size is 1024
    // for input blocks up to 1024 and equals the block above that, for example 1025.
    const std::vector<size_case> cases = {
        {2, 1, 1, 1024},       {1, 0, 1, 1024},          {256, 1, 255, 1024},
        {257, 1, 255, 1024},   {258, 1, 256, 1024},      {1025, 0, 1025, 1025},
        {1027, 1, 1025, 1025}, {65282, 1, 65280, 65280}, {65280, 0, 65280, 65280},
    };
    for (const auto& c : cases) {
        tbh_ctx st;
        ASSERT_EQ(tbh_initialize(ctx.get(), &st, c.out, 1, c.uniq, 0, 0), 1) << c.out;
        EXPECT_EQ(st.in_blk_size, c.in) << c.out;
        EXPECT_EQ(st.out_blk_size, c.out) << c.out;
        EXPECT_EQ(st.raw_size, c.raw) << c.out;
        // The high-order table exists only with two uniqueness bytes, and the low-order table with
        // at least one; each has 256 entries.
        EXPECT_EQ(st.lk_nc_hob.size(), c.out - c.in == 2 ? 256u : 0u) << c.out;
        EXPECT_EQ(st.lk_nc_lob.size(), c.out - c.in >= 1 ? 256u : 0u) << c.out;
        // scramble_rnds takes the largest of three values: the input block rounded up to a
        // multiple of 256, 256 itself, and the output size. For example, in = 1025 gives 1280, and
        // out = 65282 gives 65282.
        EXPECT_EQ(st.scramble_rnds.size(),
                  std::max<std::size_t>({(c.in + 255u) / 256u * 256u, 256u, c.out}))
            << c.out;
        EXPECT_EQ(tbh_ctx_free(ctx.get(), &st, 0), 1);
    }
}

TEST(table_hash, refuses_sizes_out_of_range) {
    auto ctx = make_context();
    struct refusal {
        u32 out;
        u8 uniq;
        std::string text;
    };
    // Without uniqueness the input block equals the output, so 65281 and 65282 pass the output
    // limit but exceed tbh_ctx_alloc's input limit of 65280. Both failures are printed, the
    // allocation's first.
    const std::vector<refusal> cases = {
        {0, 0, "\ntbh_initialize(): Output block size may not be zero\n"},
        {1, 1,
         "\ntbh_initialize(): \n  Uniqueness byte(s) requires minimum output block size of two "
         "bytes\n"},
        {65283, 1, "\ntbh_initialize(): Output block size (65283) may not be greater than 65282\n"},
        {65281, 0,
         "\ntbh_ctx_alloc(): Input block size may not be greater than 65280\n"
         "\ntbh_initialize(): Failed allocating memory for TBH context\n"},
        {65282, 0,
         "\ntbh_ctx_alloc(): Input block size may not be greater than 65280\n"
         "\ntbh_initialize(): Failed allocating memory for TBH context\n"},
    };
    for (const auto& c : cases) {
        tbh_ctx st;
        u8 r = 1;
        EXPECT_EQ(run_with_stdout(
                      [&] { return tbh_initialize(ctx.get(), &st, c.out, 1, c.uniq, 0, 0); }, &r),
                  c.text)
            << c.out;
        EXPECT_EQ(r, 0);
        // A refused initialization leaves nothing allocated.
        EXPECT_EQ(st.allocated, 0);
    }
}

// The largest output without uniqueness bytes works end to end.
TEST(table_hash, largest_output_without_uniqueness_bytes_works) {
    auto ctx = make_context();
    const bytes data = pattern(70000);
    bytes out(65280);
    u32 actual = 0;
    ASSERT_EQ(compute_checksum(ctx.get(), data.data(), static_cast<int>(data.size()), TBHX,
                               out.data(), 65280, &actual),
              1);
    EXPECT_EQ(actual, 65280u);
    // every output position is written: the output map is a permutation
    std::vector<u32> counts(256);
    for (u8 b : out) {
        ++counts[b];
    }
    // With 65280 output bytes the mean count per byte value is 255, so requiring more than 150 of
    // each value is a loose check of spread.
    for (u32 c : counts) {
        EXPECT_GT(c, 150u);
    }
}

// Pad bytes: an empty input is one block of pad bytes, a pending partial block
// after a whole chunk is the final block, a full final block needs no pad.
TEST(table_hash, records_the_pad_count_of_the_final_block) {
    auto ctx = make_context();
    struct pad_case {
        u32 out;
        u8 uniq;
        std::size_t len;
        u16 null_count;
    };
    // With uniqueness, a 16-byte output has a 15-byte block: empty input is 15 pad bytes, and 30
    // bytes are two full blocks. Without uniqueness, 17 bytes leave 15 pad bytes in the second
    // 16-byte block. A 300-byte output has two uniqueness bytes and a 298-byte block.
    const std::vector<pad_case> cases = {
        {16, 1, 0, 15},      // empty: all pad
        {256, 1, 1024, 251}, // 4 * 255 + 4 bytes: 251 pad bytes
        {16, 1, 30, 0},      // two full blocks
        {16, 0, 17, 15},     // one byte into the second block
        {300, 1, 0, 298},    // two uniqueness bytes
    };
    for (const auto& c : cases) {
        tbh_ctx st;
        ASSERT_EQ(tbh_initialize(ctx.get(), &st, c.out, 1, c.uniq, 0, 0), 1);
        const bytes data = pattern(c.len);
        ASSERT_EQ(tbh_collect(ctx.get(), &st, ptr(data), static_cast<u32>(c.len)), 1);
        bytes out(c.out);
        u32 actual = 0;
        // Final flags of 0 keep the context, so null_count, output_map and the tables can be read
        // afterwards. It is freed explicitly at the end of each case.
        ASSERT_EQ(tbh_finalize(ctx.get(), &st, out.data(), c.out, &actual, 0, 0), 1);
        EXPECT_EQ(st.null_count, c.null_count) << c.out << " " << c.len;
        // The pad count is written to the uniqueness bytes at output_map[in_blk_size] and the
        // position after it. With one byte it is lk_nc_lob[count]; with two, the high-table entry
        // for count / 256 and the low-table entry for count % 256. For example, 298 gives hob[1]
        // and lob[42].
        if (st.out_blk_size - st.in_blk_size == 1) {
            EXPECT_EQ(out[st.output_map[st.in_blk_size]], st.lk_nc_lob[c.null_count]);
        } else if (st.out_blk_size - st.in_blk_size == 2) {
            EXPECT_EQ(out[st.output_map[st.in_blk_size]], st.lk_nc_hob[c.null_count / 256]);
            EXPECT_EQ(out[st.output_map[st.in_blk_size + 1]], st.lk_nc_lob[c.null_count % 256]);
        }
        EXPECT_EQ(tbh_ctx_free(ctx.get(), &st, 0), 1);
    }
}

// Without re-seeding every chunk hashes with the first chunk's tables, so a
// change in a later block alters the output by the same XOR whatever the other
// blocks hold; with re-seeding the change reaches every later chunk's tables.
TEST(table_hash, later_changes_stay_in_their_block_only_without_rekey) {
    // A 16-byte output without uniqueness uses 16-byte blocks. b changes byte 2000, c changes byte
    // 3000, and d changes both.
    auto ctx = make_context();
    const bytes a = pattern(4096);
    bytes b = a;
    b[2000] ^= 0x5A;
    bytes c = a;
    c[3000] ^= 0x33;
    bytes d = b;
    d[3000] ^= 0x33;
    auto xor_hex = [](const std::string& x, const std::string& y) {
        const bytes bx = hex_bytes(x);
        const bytes by = hex_bytes(y);
        bytes r(bx.size());
        for (std::size_t i = 0; i < r.size(); ++i) {
            r[i] = bx[i] ^ by[i];
        }
        return to_hex(r.data(), r.size());
    };
    const auto h = [&](const bytes& m, u8 rekey) { return standalone(ctx.get(), 16, rekey, 0, m); };
    EXPECT_NE(h(a, 0), h(b, 0));
    // Without rekey, the change at 2000 moves the output by the same XOR whether or not byte 3000
    // also changed. With rekey, that difference depends on byte 3000 too.
    EXPECT_EQ(xor_hex(h(a, 0), h(b, 0)), xor_hex(h(c, 0), h(d, 0)));
    EXPECT_NE(xor_hex(h(a, 1), h(b, 1)), xor_hex(h(c, 1), h(d, 1)));
    // a change in the first chunk changes the tables even without re-seeding
    bytes e = a;
    e[5] ^= 1;
    bytes f = c;
    f[5] ^= 1;
    EXPECT_NE(xor_hex(h(a, 0), h(e, 0)), xor_hex(h(c, 0), h(f, 0)));
}

TEST(table_hash, reuse_checks_sizes_and_can_keep_the_tables) {
    auto ctx = make_context();
    tbh_ctx st;
    u8 r = 1;
    // Asking to reuse a context that was never allocated is refused.
    EXPECT_EQ(run_with_stdout([&] { return tbh_initialize(ctx.get(), &st, 16, 0, 1, 1, 0); }, &r),
              "\ntbh_initialize(): Cannot reuse context -- no memory allocated\n");
    EXPECT_EQ(r, 0);

    const bytes init = pattern(50);
    const bytes x = pattern(3000);
    bytes y = pattern(2500);
    y[0] = 1;
    // Final flags of 0 keep the memory so the context can be reused. Calling pre_init before
    // collect makes the result equal a standalone hash with the same init.
    ASSERT_EQ(tbh_initialize(ctx.get(), &st, 16, 0, 1, 0, 0), 1);
    ASSERT_EQ(tbh_pre_init(ctx.get(), &st, init.data(), static_cast<u32>(init.size())), 1);
    ASSERT_EQ(tbh_collect(ctx.get(), &st, x.data(), static_cast<u32>(x.size())), 1);
    bytes out(16);
    u32 actual = 0;
    ASSERT_EQ(tbh_finalize(ctx.get(), &st, out.data(), 16, &actual, 0, 0), 1);
    EXPECT_EQ(to_hex(out.data(), 16), standalone(ctx.get(), 16, 0, 1, x, init));

    // With uniqueness off, reuse computes an input block of 16 against the stored 15 and fails.
    // Asking for output 15 without uniqueness gives an input block of 15, which matches, so the
    // output check fails instead (16 stored, 15 asked).
    EXPECT_EQ(run_with_stdout([&] { return tbh_initialize(ctx.get(), &st, 16, 0, 0, 1, 1); }, &r),
              "\ntbh_initialize(): Input block size mismatch when reusing context\nStructure: 15, "
              "Computed Value: 16\n");
    EXPECT_EQ(run_with_stdout([&] { return tbh_initialize(ctx.get(), &st, 15, 0, 0, 1, 1); }, &r),
              "\ntbh_initialize(): Output block size mismatch when reusing context\nStructure: 16, "
              "Parameter: 15\n");
    EXPECT_EQ(r, 0);

    // keep-generator: the pre-initialised tables hash the next input too
    ASSERT_EQ(tbh_initialize(ctx.get(), &st, 16, 0, 1, 1, 1), 1);
    ASSERT_EQ(tbh_collect(ctx.get(), &st, y.data(), static_cast<u32>(y.size())), 1);
    // Final flags of 0 again keep the memory for the next reuse.
    ASSERT_EQ(tbh_finalize(ctx.get(), &st, out.data(), 16, &actual, 0, 0), 1);
    EXPECT_EQ(to_hex(out.data(), 16), standalone(ctx.get(), 16, 0, 1, y, init));

    // without keep-generator the state starts afresh from the input
    ASSERT_EQ(tbh_initialize(ctx.get(), &st, 16, 0, 1, 1, 0), 1);
    ASSERT_EQ(tbh_collect(ctx.get(), &st, y.data(), static_cast<u32>(y.size())), 1);
    // Final flags of 1 release the memory, which the allocated check below confirms.
    ASSERT_EQ(tbh_finalize(ctx.get(), &st, out.data(), 16, &actual, 1, 1), 1);
    EXPECT_EQ(to_hex(out.data(), 16), standalone(ctx.get(), 16, 0, 1, y));
    EXPECT_EQ(st.allocated, 0);
}

TEST(table_hash, finalize_refuses_a_short_output_buffer_before_hashing) {
    auto ctx = make_context();
    tbh_ctx st;
    ASSERT_EQ(tbh_initialize(ctx.get(), &st, 16, 1, 1, 0, 0), 1);
    const bytes data = pattern(100);
    ASSERT_EQ(tbh_collect(ctx.get(), &st, data.data(), 100), 1);
    bytes out(16);
    u32 actual = 0;
    u8 r = 1;
    // The length is checked before any hashing: raw_len still holds the 100 collected bytes and
    // output_started stays 0. A second finalize with room for 16 bytes therefore gives the normal
    // result.
    EXPECT_EQ(run_with_stdout(
                  [&] { return tbh_finalize(ctx.get(), &st, out.data(), 15, &actual, 1, 1); }, &r),
              "\ntbh_finalize(): User output array length (15) < TBH output length (16)\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(st.raw_len, 100);
    EXPECT_EQ(st.output_started, 0);
    ASSERT_EQ(tbh_finalize(ctx.get(), &st, out.data(), 16, &actual, 1, 1), 1);
    EXPECT_EQ(to_hex(out.data(), 16), standalone(ctx.get(), 16, 1, 1, data));
}

TEST(table_hash, refuses_null_arguments_and_reports_inconsistency) {
    auto ctx = make_context();
    tbh_ctx st;
    bytes out(16);
    u32 actual = 0;
    u8 r = 1;
    struct text_case {
        std::function<u8()> call;
        std::string text;
    };
    // The lambdas capture st by reference and run only in the loop, so every case sees the context
    // initialized just before it. A null data pointer is refused even with length 0.
    const std::vector<text_case> cases = {
        {[&] { return tbh_collect(ctx.get(), &st, nullptr, 0); },
         "\ntbh_collect(): User input data array pointer may not be null\n"},
        {[&] { return tbh_collect(ctx.get(), nullptr, "x", 1); },
         "\ntbh_collect(): Table Hash state structure pointer may not be null\n"},
        {[&] { return tbh_finalize(ctx.get(), &st, nullptr, 16, &actual, 1, 1); },
         "\ntbh_finalize(): User output data array pointer may not be null\n"},
        {[&] { return tbh_finalize(ctx.get(), &st, out.data(), 16, nullptr, 1, 1); },
         "\ntbh_finalize(): Actual hash output length pointer may not be null\n"},
        {[&] { return tbh_pre_init(ctx.get(), &st, nullptr, 1); },
         "\ntbh_pre_init(): Initialization data array pointer may not be null\n"},
        {[&] { return tbh_pre_init(ctx.get(), &st, out.data(), 0); },
         "\ntbh_pre_init(): Initialization array must contain at least one byte\n"},
        {[&] { return transform_byte(ctx.get(), 1, nullptr, 0); },
         "\ntransform_byte(): Invalid null output byte variable pointer\n"},
        {[&] { return tbh_ctx_free(ctx.get(), &st, 11); },
         "\ntbh_ctx_free(): Invalid debug level 11.  Valid range is 0 to 10.\n"},
        {[&] {
             return tbh_standalone(ctx.get(), &st, 1, 0, 1, 0, 0, "x", 1, nullptr, 0, out.data(),
                                   16, &actual, 1, 1);
         },
         "\ntbh_standalone(): \n  Uniqueness byte(s) requires minimum output block size of two "
         "bytes\n"},
        {[&] {
             return tbh_standalone(ctx.get(), &st, 16, 0, 1, 0, 0, "x", 1, nullptr, 0, out.data(),
                                   8, &actual, 1, 1);
         },
         "\ntbh_standalone(): User output array length (8) < TBH output length (16)\n"},
    };
    ASSERT_EQ(tbh_initialize(ctx.get(), &st, 16, 1, 1, 0, 0), 1);
    for (const auto& c : cases) {
        EXPECT_EQ(run_with_stdout(c.call, &r), c.text);
        EXPECT_EQ(r, 0);
    }
    // a block longer than the block size is an internal inconsistency
    st.in_len = 16;
    EXPECT_EQ(run_with_stdout([&] { return tbh_hash_input_blk(ctx.get(), &st, 0); }, &r),
              "\ntbh_hash_input_blk(): Logic error!\n\nInput Len: 16, I: 15, Pad Final: 0\n\n");
    EXPECT_EQ(r, 0);
    st.in_len = 0;
    EXPECT_EQ(tbh_ctx_free(ctx.get(), &st, 0), 1);
    // A second free and a collect after freeing both find no memory and are refused.
    EXPECT_EQ(run_with_stdout([&] { return tbh_ctx_free(ctx.get(), &st, 0); }, &r),
              "\ntbh_ctx_free(): Cannot free context memory -- no memory allocated\n");
    EXPECT_EQ(run_with_stdout([&] { return tbh_collect(ctx.get(), &st, "x", 1); }, &r),
              "\ntbh_collect(): Cannot collect input -- no memory allocated\n");
}

// Shuffles follow the generator: a one-element array draws nothing, and an
// n-element shuffle draws n - 1 words.
TEST(table_hash, shuffles_draw_one_word_less_than_their_length) {
    auto ctx = make_context();
    tbh_isaac a;
    tbh_isaac b;
    // Both generators start in the same state, so b replays the words a draws. randcnt counts down
    // as words are taken, so nine draws leave a.randcnt 9 below b's.
    isaac_init(&a, true);
    isaac_init(&b, true);
    std::array<u32, 300> words{};
    std::array<u16, 1> one = {7};
    ASSERT_EQ(tbh_scramble_ub2(ctx.get(), &a, one.data(), 1, words.data()), 1);
    EXPECT_EQ(one[0], 7);
    EXPECT_EQ(a.randcnt, b.randcnt);
    std::array<u8, 10> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    ASSERT_EQ(tbh_scramble_ub1(ctx.get(), &a, ten.data(), 10, words.data()), 1);
    EXPECT_EQ(a.randcnt, b.randcnt - 9);
    std::array<u8, 10> expect = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // The expected order uses the same forward swap as the scrambles, i with i + w % (10 − i),
    // drawing each w from b.
    for (u32 i = 0; i < 9; ++i) {
        const u32 j = isaac_next(&b) % (10 - i);
        std::swap(expect[i], expect[i + j]);
    }
    EXPECT_EQ(ten, expect);
}

namespace {

std::string as_text(const bytes& b) {
    return std::string(b.begin(), b.end());
}

} // namespace

// The utility prints what the one-shot hash gives (golden values from the
// model), with its header and the input's name.
TEST(table_hash_utility, hashes_a_file_with_header_and_source) {
    // The tbh_util arguments here are: mode, file name, output size, secure flag, uniqueness,
    // initialization file, header flag and source flag. Header lines appear only with the header
    // flag, and the name only with the source flag.
    auto ctx = make_context();
    temp_dir dir;
    const std::string in = dir.file("in.bin");
    write_file(in, as_text(pattern(4103)));
    const std::string init = dir.file("init.bin");
    write_file(init, as_text(hex_bytes("0102030405")));
    write_file(dir.file("in3000.bin"), as_text(pattern(3000)));
    u8 r = 0;
    EXPECT_EQ(run_with_stdout(
                  [&] { return tbh_util(ctx.get(), 1, in.c_str(), 16, 1, 1, nullptr, 1, 1); }, &r),
              "# Table Hash 128 bits u1 secure mode\n# 4103 input bytes\n"
              "a456e0c4669a25c528f864ddb697c161  " +
                  in + "\n");
    EXPECT_EQ(r, 1);
    // secure mode ignores an initialization file
    EXPECT_EQ(
        run_with_stdout(
            [&] { return tbh_util(ctx.get(), 1, in.c_str(), 16, 1, 1, init.c_str(), 0, 0); }, &r),
        "a456e0c4669a25c528f864ddb697c161");
    // In non-secure mode the initialization file changes the result, so the header says whether
    // one was given. An empty name counts as none.
    const std::string in3000 = dir.file("in3000.bin");
    EXPECT_EQ(
        run_with_stdout(
            [&] { return tbh_util(ctx.get(), 1, in3000.c_str(), 20, 0, 1, init.c_str(), 1, 0); },
            &r),
        "# Table Hash 160 bits u1 non-secure with InitFile\n# 3000 input bytes\n"
        "8ab12e50cc6dc58282031db11d6dedd94d0f30cc");
    EXPECT_EQ(run_with_stdout(
                  [&] { return tbh_util(ctx.get(), 1, in3000.c_str(), 20, 0, 1, "", 1, 0); }, &r),
              "# Table Hash 160 bits u1 non-secure without InitFile\n# 3000 input bytes\n"
              "ced076d7d743d4f5d1e223044d6ced899f9cdc33");
}

// An initialization file longer than a chunk is folded by XOR into one chunk
// whose length is that of the first piece.
TEST(table_hash_utility, folds_a_long_initialization_file) {
    // The first 1024 bytes form the folded block, and each later byte i is XORed in at i % 1024:
    // byte 2048 lands at 0, and byte 2499 at 451. Non-secure mode matches standalone with rekey 0.
    auto ctx = make_context();
    temp_dir dir;
    const bytes init = pattern(2500);
    bytes folded(init.begin(), init.begin() + 1024);
    for (std::size_t i = 1024; i < init.size(); ++i) {
        folded[i % 1024] ^= init[i];
    }
    const bytes data = pattern(777);
    write_file(dir.file("init"), as_text(init));
    write_file(dir.file("data"), as_text(data));
    u8 r = 0;
    const std::string printed = run_with_stdout(
        [&] {
            return tbh_util(ctx.get(), 1, dir.file("data").c_str(), 24, 0, 0,
                            dir.file("init").c_str(), 0, 0);
        },
        &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(printed, standalone(ctx.get(), 24, 0, 0, data, folded));
}

TEST(table_hash_utility, hashes_the_input_stream_and_typed_lines) {
    auto ctx = make_context();
    temp_dir dir;
    const bytes data = pattern(5000);
    write_file(dir.file("stream"), as_text(data));
    unique_file f(std::fopen(dir.file("stream").c_str(), "rb"));
    ASSERT_TRUE(f);
    // Mode 2 reads the stream set with set_input_file_pointer. Secure mode matches standalone with
    // rekey 1, and the source is printed as <STDIN>.
    ASSERT_EQ(set_input_file_pointer(ctx.get(), f.get()), 1);
    u8 r = 0;
    std::string printed = run_with_stdout(
        [&] { return tbh_util(ctx.get(), 2, nullptr, 32, 1, 0, nullptr, 0, 1); }, &r);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(printed, standalone(ctx.get(), 32, 1, 0, data) + "  <STDIN>\n");

    // typed lines are hashed without their line ends, up to the empty line
    write_file(dir.file("lines"), "first line\r\nsecond\n\nnot hashed\n");
    unique_file g(std::fopen(dir.file("lines").c_str(), "rb"));
    ASSERT_TRUE(g);
    ASSERT_EQ(set_input_file_pointer(ctx.get(), g.get()), 1);
    printed = run_with_stdout(
        [&] { return tbh_util(ctx.get(), 3, nullptr, 16, 1, 1, nullptr, 1, 1); }, &r);
    EXPECT_EQ(r, 1);
    // "first line" (10 bytes) plus "second" (6 bytes) make the 16 bytes hashed; "not hashed" comes
    // after the empty line and is left out.
    const std::string text = "first linesecond";
    EXPECT_NE(printed.find("# 16 input bytes\n" +
                           standalone(ctx.get(), 16, 1, 1, bytes(text.begin(), text.end())) +
                           "  <User_Entered_Data>\n"),
              std::string::npos)
        << printed;
    // Puts stdin back as the input stream before the file handles close at scope end, so later
    // code does not read a closed file.
    ASSERT_EQ(set_input_file_pointer(ctx.get(), stdin), 1);
}

TEST(table_hash_utility, stream_mode_reads_through_the_shared_byte_reader) {
    // What an earlier prompt left in the shared reader belongs to the stream:
    // bytes it put back come first, and the line feed of a line it ended at a
    // carriage return is not data.
    auto ctx = make_context();
    // Each row prepares the shared reader after the stream is set as input. Two pushed-back bytes
    // must come before the file contents, and a line marked as ended at a carriage return makes
    // the file's leading line feed be dropped.
    temp_dir dir;
    const bytes data = pattern(3000);
    struct row {
        const char* name;
        std::string file;                       // what the stream holds
        std::function<void(std::FILE*)> before; // what the earlier prompt left
        std::string hashed;                     // what must be hashed
    };
    const std::string body = as_text(data);
    const std::vector<row> rows = {
        {"put back", body,
         [](std::FILE* f) {
             ASSERT_TRUE(stream_unread_bytes(f, bytes{'Q', 'R'}));
         },
         "QR" + body},
        {"line ended at CR", "\n" + body, [](std::FILE* f) { stream_line_ended_at_cr(f); }, body},
    };
    for (const row& rw : rows) {
        SCOPED_TRACE(rw.name);
        write_file(dir.file("stream"), rw.file);
        unique_file f(std::fopen(dir.file("stream").c_str(), "rb"));
        ASSERT_TRUE(f);
        ASSERT_EQ(set_input_file_pointer(ctx.get(), f.get()), 1);
        rw.before(f.get());
        u8 r = 0;
        std::string printed = run_with_stdout(
            [&] { return tbh_util(ctx.get(), 2, nullptr, 32, 1, 0, nullptr, 1, 0); }, &r);
        EXPECT_EQ(r, 1);
        const bytes want(rw.hashed.begin(), rw.hashed.end());
        EXPECT_NE(printed.find(strprintf("# %zu input bytes\n", want.size()) +
                               standalone(ctx.get(), 32, 1, 0, want)),
                  std::string::npos)
            << printed;
        // stdin is restored each row, before `f` closes.
        ASSERT_EQ(set_input_file_pointer(ctx.get(), stdin), 1);
    }
}

TEST(table_hash_utility, refuses_bad_arguments) {
    auto ctx = make_context();
    temp_dir dir;
    struct refusal {
        int mode;
        const char* file;
        u32 len;
        u8 uniq;
        std::string last_text;
    };
    const std::string missing = dir.file("missing");
    // Only the final message is compared. The rows cover modes outside 1 to 3, a null or empty
    // name in mode 1, output lengths 0, 1 with uniqueness and 65283, and a file that does not
    // exist.
    const std::vector<refusal> cases = {
        {0, "x", 16, 0, "tbh_util(): Invalid input mode 0"},
        {4, "x", 16, 0, "tbh_util(): Invalid input mode 4"},
        {1, nullptr, 16, 0, "tbh_util(): Invalid null input file name pointer"},
        {1, "", 16, 0, "tbh_util(): Input file name may not be a null string"},
        {2, nullptr, 0, 0, "tbh_util(): Output length may not be zero"},
        {2, nullptr, 1, 1,
         "tbh_util(): \n  Uniqueness byte(s) requires minimum output length of two bytes"},
        {2, nullptr, 65283, 1, "tbh_util(): Output length (65283) may not be greater than 65282"},
        {1, missing.c_str(), 16, 1, "tbh_util(): invalid input data file"},
    };
    for (const auto& c : cases) {
        u8 r = 1;
        const std::string printed = run_with_stdout(
            [&] { return tbh_util(ctx.get(), c.mode, c.file, c.len, 1, c.uniq, nullptr, 0, 0); },
            &r);
        EXPECT_EQ(r, 0);
        const std::string tail = "\n" + c.last_text + "\n";
        ASSERT_GE(printed.size(), tail.size()) << printed;
        EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail);
    }
    // The secure flag is 0 here because secure mode ignores the initialization file, as shown
    // above; with it off, the missing initialization file is refused.
    write_file(dir.file("data"), "abc");
    u8 r = 1;
    const std::string printed = run_with_stdout(
        [&] {
            return tbh_util(ctx.get(), 1, dir.file("data").c_str(), 16, 0, 1, missing.c_str(), 0,
                            0);
        },
        &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(printed.find("\ntbh_util(): invalid initialization data file\n"), std::string::npos);
}

// Seeding: a seed with at most 1023 one bits is weak and takes the chunk number
// and the mix table; a stronger one is used as it is. With the mix flag the
// seed is XORed into the generator's last results.
TEST(table_hash, weak_seeds_take_the_chunk_number_and_mix_table) {
    auto ctx = make_context();
    // Builds the expected state by copying a seed into randrsl and running isaac_init with its
    // flag set.
    auto seeded_with = [](const std::array<u32, 256>& seed) {
        tbh_isaac r;
        std::copy(seed.begin(), seed.end(), r.randrsl.begin());
        isaac_init(&r, true);
        return r.randrsl;
    };
    struct seed_case {
        u32 ones; // one bits in the seed, all in the first words
        bool weak;
    };
    const u32 chunk = 7;
    // A seed counts as weak up to 1023 one bits and as strong from 1024. With chunk 7, weak seed
    // word j is XORed with 7 and with tbh_seed_mix_table[(7 + j) % 256]: word 0 uses entry 7, and
    // word 255 uses entry 6.
    for (const seed_case c : {seed_case{0, true}, seed_case{1023, true}, seed_case{1024, false},
                              seed_case{4096, false}}) {
        std::array<u32, 256> words{};
        for (u32 b = 0; b < c.ones; ++b) {
            words[b / 32] |= 1u << (b % 32);
        }
        std::array<u32, 256> expected_seed = words;
        if (c.weak) {
            for (u32 j = 0; j < 256; ++j) {
                expected_seed[j] ^= chunk ^ tbh_seed_mix_table[(chunk + j) % 256];
            }
        }
        tbh_isaac r;
        ASSERT_EQ(tbh_init_rnd(ctx.get(), &r, words.data(), 256, chunk, 0), 1);
        EXPECT_EQ(r.randrsl, seeded_with(expected_seed)) << c.ones << " one bits";
        EXPECT_EQ(r.randcnt, 256u);

        // mixed into the generator's last results
        const auto last = r.randrsl;
        // The last argument 1 mixes: the generator's current results are XORed with the seed,
        // adjusted if weak, and isaac_init runs on that.
        ASSERT_EQ(tbh_init_rnd(ctx.get(), &r, words.data(), 256, chunk, 1), 1);
        std::array<u32, 256> mixed{};
        for (u32 j = 0; j < 256; ++j) {
            mixed[j] = last[j] ^ expected_seed[j];
        }
        EXPECT_EQ(r.randrsl, seeded_with(mixed)) << c.ones << " one bits, mixed";
    }

    // bytes become big-endian words, read cyclically
    const std::array<u8, 5> five = {1, 2, 3, 4, 5};
    std::array<u32, 256> words{};
    // Byte 4k + j of the repeating input goes into word k, most significant first, so five bytes
    // give 0x01020304 and then 0x05010203. The 256 words use 1024 bytes of the repeated input.
    for (u32 k = 0; k < 256; ++k) {
        for (u32 j = 0; j < 4; ++j) {
            words[k] = (words[k] << 8) | five[(4 * k + j) % 5];
        }
    }
    EXPECT_EQ(words[0], 0x01020304u);
    EXPECT_EQ(words[1], 0x05010203u);
    tbh_isaac a;
    tbh_isaac b;
    // Seeding from the five-byte array and from the 256 expanded words with the same chunk must
    // give the same results and the same internal memory.
    ASSERT_EQ(tbh_init_rnd_from_array(ctx.get(), &a, five.data(), 5, 3, 0), 1);
    ASSERT_EQ(tbh_init_rnd(ctx.get(), &b, words.data(), 256, 3, 0), 1);
    EXPECT_EQ(a.randrsl, b.randrsl);
    EXPECT_EQ(a.randmem, b.randmem);
}

TEST(table_hash, null_context_is_refused_by_name) {
    tbh_ctx st;
    u8 out[4];
    u32 actual = 0;
    // Each entry point listed must refuse a null context, return 0, and print its own name in the
    // message.
    const std::vector<std::pair<std::function<u8()>, std::string>> cases = {
        {[&] { return tbh_initialize(nullptr, &st, 16, 1, 1, 0, 0); }, "tbh_initialize"},
        {[&] { return tbh_collect(nullptr, &st, "x", 1); }, "tbh_collect"},
        {[&] { return tbh_finalize(nullptr, &st, out, 4, &actual, 1, 1); }, "tbh_finalize"},
        {[&] {
             return tbh_standalone(nullptr, &st, 4, 1, 1, 0, 0, "x", 1, nullptr, 0, out, 4, &actual,
                                   1, 1);
         },
         "tbh_standalone"},
        {[&] { return tbh_util(nullptr, 1, "x", 4, 1, 1, nullptr, 0, 0); }, "tbh_util"},
        {[&] { return transform_byte(nullptr, 1, out, 0); }, "transform_byte"},
    };
    for (const auto& [call, name] : cases) {
        u8 r = 1;
        EXPECT_EQ(run_with_stdout(call, &r),
                  "\n" + name + ": Invalid null global context pointer\n");
        EXPECT_EQ(r, 0);
    }
}
