#include "crypt/crypt_remainder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <vector>

namespace {

// Dividends where a remainder computed from a rounded reciprocal would first go
// wrong: around every multiple of d near both ends of the 32-bit range.
std::array<u32, 16> edge_dividends(u32 d) {
    const u32 top_multiple = (0xFFFFFFFFu / d) * d;
    return {0u,
            1u,
            d - 1u,
            d,
            d + 1u,
            2u * d - 1u,
            2u * d,
            top_multiple,
            top_multiple - 1u,
            top_multiple - d,
            top_multiple - d + 1u,
            0x7FFFFFFFu,
            0x80000000u,
            0x80000001u,
            0xFFFFFFFEu,
            0xFFFFFFFFu};
}

// Reports the first wrong remainder; the caller stops there.
bool exact(u32 r, u64 m, u32 d) {
    const u32 got = remainder_by(r, m, d);
    if (got != r % d) {
        ADD_FAILURE() << r << " mod " << d << " gave " << got << ", expected " << r % d;
        return false;
    }
    return true;
}

} // namespace

// Every divisor the shuffles and substitution tables take from their tables
// (up to the 32768 bits of the keyspace), and beyond, against the % operator.
TEST(remainder, equals_the_remainder_operator_for_every_table_divisor) {
    std::mt19937 gen(20261214);
    for (u32 d = 1; d <= 65536; ++d) {
        const u64 m = remainder_reciprocal(d);
        for (u32 r : edge_dividends(d)) {
            if (!exact(r, m, d)) {
                return;
            }
        }
        for (int k = 0; k < 32; ++k) {
            if (!exact(static_cast<u32>(gen()), m, d)) {
                return;
            }
        }
    }
}

// The largest dividends carry the largest error of the reciprocal: every
// dividend of the top and bottom 2^18 for divisors of every size.
TEST(remainder, equals_the_remainder_operator_at_both_ends_of_the_range) {
    const u32 divisors[] = {1u,          2u,          3u,          7u,          255u,
                            256u,        257u,        32767u,      32768u,      32769u,
                            40000u,      1000003u,    0x00FFFFFFu, 0x7FFFFFFFu, 0x80000000u,
                            0x80000001u, 0xAAAAAAABu, 0xFFFFFFF8u, 0xFFFFFFFEu, 0xFFFFFFFFu};
    constexpr u32 span = 1u << 18;
    for (u32 d : divisors) {
        const u64 m = remainder_reciprocal(d);
        for (u32 k = 0; k < span; ++k) {
            if (!exact(k, m, d) || !exact(0xFFFFFFFFu - k, m, d)) {
                return;
            }
        }
    }
}

// Random pairs over the whole 32-bit range, divisors spread over every width
// (array lengths and bit counts beyond the tables use the same arithmetic).
TEST(remainder, equals_the_remainder_operator_for_random_pairs_of_every_width) {
    std::mt19937_64 gen(7);
    for (int k = 0; k < 2000000; ++k) {
        const u64 x = gen();
        const u32 width = static_cast<u32>(x % 32) + 1;
        u32 d = static_cast<u32>(x >> 32) >> (32 - width);
        d = d == 0 ? 1 : d;
        const u64 m = remainder_reciprocal(d);
        if (!exact(static_cast<u32>(gen()), m, d)) {
            return;
        }
        for (u32 r : edge_dividends(d)) {
            if (!exact(r, m, d)) {
                return;
            }
        }
    }
}

// The block form, whose reciprocals are rounded doubles, against the %
// operator: every divisor it takes, at the dividends where rounding would
// first show, in blocks of every alignment and length, each remainder placed
// after the step it belongs to.
TEST(remainder, the_block_form_equals_the_remainder_operator_for_every_divisor) {
    std::mt19937 gen(7);
    std::vector<u32> r;
    std::vector<u32> out;
    for (u32 d0 = remainder_block_max; d0 >= 2;) {
        const u32 count = std::min<u32>(d0 - 1, 1 + gen() % 64);
        r.assign(count, 0);
        for (u32 t = 0; t < count; ++t) {
            const auto edges = edge_dividends(d0 - t);
            r[t] = gen() % 4 == 0 ? static_cast<u32>(gen()) : edges[gen() % edges.size()];
        }
        out.assign(count, 0xDEADBEEFu);
        const u32 first = gen() % 64;
        remainder_block(r.data(), d0, count, out.data(), first);
        for (u32 t = 0; t < count; ++t) {
            ASSERT_EQ(out[t], first + t + r[t] % (d0 - t)) << r[t] << " mod " << d0 - t;
        }
        d0 -= count;
    }
    // Every edge dividend of every divisor, one divisor per block.
    for (u32 d = 2; d <= remainder_block_max; ++d) {
        for (u32 x : edge_dividends(d)) {
            u32 k = 0;
            remainder_block(&x, d, 1, &k);
            ASSERT_EQ(k, x % d) << x << " mod " << d;
        }
    }
}
