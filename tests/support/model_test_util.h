// Helpers shared by the pending model drivers: seeding a slot the way the .vec
// files ask, the number a slot gives next, streams over text, and masking the
// time stamp of a data file header.
//
// Pending with the drivers that use it; when they join the build this belongs
// in tests/support.
#pragma once

#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace tamro_test {

// Seeds slot `id` with init_rnd_gen_from_string over `text` with a 4096-byte
// checksum buffer (the .vec files' "Seed" fields).
inline void seed_from_text(global_context* ctx, u32 id, const std::vector<u8>& text) {
    std::vector<u8> temp(text.size() + 1);
    std::vector<u8> sums(4096);
    u32 offset = 0;
    ASSERT_EQ(init_rnd_gen_from_string(ctx, id, text.data(), static_cast<u32>(text.size()),
                                       temp.data(), sums.data(), 4096, &offset),
              1);
}

// The number slot `id` gives next, as eight lower-case hex digits.
inline std::string next_number(global_context* ctx, u32 id) {
    u32 w = 0;
    EXPECT_EQ(get_random_number(ctx, id, &w), 1);
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(w));
    return buf;
}

// A temporary stream holding `bytes`, positioned at its start.
inline std::FILE* stream_of(const std::vector<u8>& bytes) {
    std::FILE* f = std::tmpfile();
    if (f != nullptr && !bytes.empty()) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    }
    if (f != nullptr) {
        std::rewind(f);
    }
    return f;
}

// Everything in a stream from its start.
inline std::string stream_text(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string s;
    int ch;
    while ((ch = std::fgetc(f)) != EOF) {
        s += static_cast<char>(ch);
    }
    return s;
}

inline std::string as_text(const std::vector<u8>& v) {
    return std::string(v.begin(), v.end());
}

// Replaces the 24-character time stamp after "# Generation Timestamp: " by the
// models' placeholder, after checking that it has the digits form.
inline std::string mask_timestamp(std::string text) {
    static const std::string label = "# Generation Timestamp: ";
    static const std::string placeholder = "YYYYMMDD-HH:MM:SS.uuuuuu";
    std::size_t at = text.find(label);
    if (at == std::string::npos) {
        return text;
    }
    at += label.size();
    const std::string stamp = text.substr(at, placeholder.size());
    EXPECT_EQ(stamp.size(), placeholder.size());
    for (std::size_t i = 0; i < stamp.size(); ++i) {
        const char p = placeholder[i];
        if (p == '-' || p == ':' || p == '.') {
            EXPECT_EQ(stamp[i], p) << stamp;
        } else {
            EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << stamp;
        }
    }
    text.replace(at, placeholder.size(), placeholder);
    return text;
}

} // namespace tamro_test
