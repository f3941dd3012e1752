/*
 * Makes message bytes for digest tests from short descriptions: an arithmetic pattern, xorshift32
 * output from a fixed start, zeros or hex, plus a data pointer that is never null.
 */
#include "support/digest_data.h"

#include "support/test_vectors.h"

namespace tamro_test {

std::vector<u8> pattern(std::size_t n) {
    std::vector<u8> b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // i = 0 gives 17, i = 1 gives 148.
        b[i] = static_cast<u8>((i * 131 + 17) % 256);
    }
    return b;
}

std::vector<u8> noise(std::size_t n) {
    std::vector<u8> b(n);
    u32 x = 2463534242u;
    for (auto& v : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v = static_cast<u8>(x >> 24);
    }
    return b;
}

std::vector<u8> message(const std::string& desc) {
    if (desc.rfind("rnd:", 0) == 0) {
        return noise(std::stoul(desc.substr(4)));
    }
    if (desc.rfind("pat:", 0) == 0) {
        return pattern(std::stoul(desc.substr(4)));
    }
    if (desc.rfind("zero:", 0) == 0) {
        return std::vector<u8>(std::stoul(desc.substr(5)), 0);
    }
    // Any other description is read as hex after a four-character prefix, so "hex:0a0b" gives 0a
    // 0b.
    return hex_bytes(desc.substr(4));
}

const u8* ptr(const std::vector<u8>& b) {
    static const u8 none = 0;
    return b.empty() ? &none : b.data();
}

} // namespace tamro_test
