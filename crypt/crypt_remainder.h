// Remainders of 32-bit numbers without a division, for the shuffles that reduce
// a drawn number by a divisor that changes at every step.
//
// With M = floor((2^64 - 1) / d) + 1 (taken modulo 2^64, so 0 for d = 1), the
// remainder of any 32-bit r by d is the high half of (M * r mod 2^64) * d. This
// is exact for every 32-bit r and every divisor 1 <= d < 2^32 (64 fraction bits
// are twice the width of the operands), so a permutation built with it is the
// same as one built with the % operator.
#pragma once

#include "fwk/fwk_types.h"

constexpr u64 remainder_reciprocal(u32 d) {
    return ~u64{0} / d + 1;
}

// r mod d, given m = remainder_reciprocal(d).
inline u32 remainder_by(u32 r, u64 m, u32 d) {
    const u64 low = m * r;
    return static_cast<u32>((static_cast<unsigned __int128>(low) * d) >> 64);
}

// The largest divisor remainder_block takes.
inline constexpr u32 remainder_block_max = 32768;

// out[t] = first + t + r[t] mod (d0 - t) for t < count, many at a time: the
// shuffles take one remainder per step with a divisor one smaller each time,
// and with `first` the place of the first step, out[t] is the place of the
// step's partner. Needs d0 <= remainder_block_max and every divisor at least 2
// (d0 - count >= 1).
void remainder_block(const u32* r, u32 d0, u32 count, u32* out, u32 first = 0);
