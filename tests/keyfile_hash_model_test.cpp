// The keyfile entry-list hash against its independent model
// (tests/data/keyfile_hash_model.py, vectors in keyfile_hash_model.vec): every
// vector builds the entry chain, fills the array with the vector's byte, calls
// get_kf_list_hashes and compares the whole 1024-byte array.
#include "crypt/crypt_keyfile.h"
#include "support/crypt_fixture.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

constexpr u32 hashes_size = 1024;

// "-" = an empty list; otherwise hex texts joined by commas (an empty field is
// an entry of length 0).
std::vector<std::vector<u8>> entry_texts(const std::string& field) {
    std::vector<std::vector<u8>> out;
    if (field == "-") {
        return out;
    }
    std::size_t start = 0;
    while (true) {
        std::size_t comma = field.find(',', start);
        out.push_back(hex_bytes(field.substr(start, comma - start)));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

} // namespace

TEST(keyfile_hash_model, every_vector_gives_the_models_array) {
    auto ctx = crypt_ctx();
    const auto vectors = read_vectors("keyfile_hash_model.vec");
    ASSERT_FALSE(vectors.empty());
    std::size_t index = 0;
    for (auto v : vectors) {
        SCOPED_TRACE("vector " + std::to_string(index++) + " forward " + v["Forward"] + " offset " +
                     v["Offset"] + (v.count("Reading") ? " (reading: " + v["Reading"] + ")" : ""));
        const auto texts = entry_texts(v["Entries"]);
        std::unique_ptr<keyfile_name_elem[]> elems(new keyfile_name_elem[texts.size() + 1]());
        for (std::size_t i = 0; i < texts.size(); ++i) {
            ASSERT_LT(texts[i].size(), sizeof elems[i].name);
            // An empty entry's text has no storage to copy from.
            if (!texts[i].empty()) {
                std::memcpy(elems[i].name, texts[i].data(), texts[i].size());
            }
            elems[i].name[texts[i].size()] = '\0';
            elems[i].next = i + 1 < texts.size() ? &elems[i + 1] : nullptr;
        }
        const keyfile_name_elem* first = texts.empty() ? nullptr : &elems[0];

        const u8 fill = hex_bytes(v["Fill"]).at(0);
        std::vector<u8> hashes(hashes_size, fill);
        ASSERT_EQ(get_kf_list_hashes(ctx.get(), first, static_cast<u8>(std::stoul(v["Forward"])),
                                     static_cast<u32>(std::stoul(v["Offset"])), hashes.data()),
                  1);
        EXPECT_EQ(to_hex(hashes.data(), hashes.size()), v["Hashes"]);
        // The chain is only read.
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(
                to_hex(reinterpret_cast<const u8*>(elems[i].name), std::strlen(elems[i].name)),
                to_hex(texts[i].data(), texts[i].size()));
        }
    }
}
