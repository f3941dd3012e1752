#include "crypt/crypt_remainder.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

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
