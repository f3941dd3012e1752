#include "crypt/crypt_remainder.h"

// Built with -O3 (CMakeLists.txt) so that the loop below is vectorised.

namespace {

// v[x] = 1 / (remainder_block_max - x), rounded to the nearest double: for
// descending divisors the reciprocals are read in ascending order.
struct inverse_table {
    double v[remainder_block_max];
    inverse_table() {
        for (u32 x = 0; x < remainder_block_max; ++x) {
            v[x] = 1.0 / static_cast<double>(remainder_block_max - x);
        }
    }
};

const double* inverses() {
    static const inverse_table table;
    return table.v;
}

// The loop is built for several vector units and the loader picks the best
// one the processor has. It does so through a resolver that runs before
// anything else in the program; under ThreadSanitizer that resolver would be
// instrumented and call into the sanitizer before its runtime is set up, so
// there the default version serves alone (its results are the same).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && defined(__has_attribute) && \
    !defined(__SANITIZE_THREAD__)
#if __has_attribute(target_clones)
#define TAMRO_VECTOR_CLONES                                                                        \
    __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#endif
#endif
#ifndef TAMRO_VECTOR_CLONES
#define TAMRO_VECTOR_CLONES
#endif

// Why a rounded reciprocal gives exact remainders here: for r < 2^32 and
// 2 <= d <= 2^15, r * inv[d] in doubles is within r/d * 2^-52 < 2^-21 of the
// true quotient r/d, while a quotient that is not a whole number is at least
// 1/d >= 2^-15 away from the next one. Truncating therefore gives floor(r/d),
// except when r/d is a whole number q and the product fell just below it: then
// q - 1, and r - (q - 1) * d = d, which the last step turns into 0. The
// quotient stays below 2^31, so the conversions cannot overflow.
TAMRO_VECTOR_CLONES
void remainders(const u32* __restrict r, u32 d0, u32 count, const double* __restrict inv,
                u32* __restrict out, u32 first) {
    for (u32 t = 0; t < count; ++t) {
        const u32 d = d0 - t;
        // r as a double through a signed conversion, which every vector unit has.
        const double rd = static_cast<double>(static_cast<s32>(r[t] ^ 0x80000000u)) + 2147483648.0;
        const u32 q = static_cast<u32>(static_cast<s32>(rd * inv[t]));
        const u32 rem = r[t] - q * d;
        out[t] = first + t + (rem >= d ? rem - d : rem);
    }
}

} // namespace

void remainder_block(const u32* r, u32 d0, u32 count, u32* out, u32 first) {
    remainders(r, d0, count, inverses() + (remainder_block_max - d0), out, first);
}
