/*
 * Parses test data files into blocks of name/value fields, and converts between hex text and byte
 * or word vectors. Both readers open the named file under TAMRO_TEST_DATA_DIR and read it line by
 * line. A blank line or a '#' line closes the current block, so a comment line also splits blocks.
 * The hex helpers decode values taken from those blocks and encode results for comparison.
 */
#include "support/test_vectors.h"

#include <fstream>
#include <gtest/gtest.h>

namespace tamro_test {

// A missing file only records a test failure: the loop then reads nothing and returns no blocks. A
// name repeated within one block keeps its last value in the map.
std::vector<std::map<std::string, std::string>> read_vectors(const std::string& name) {
    std::ifstream in(std::string(TAMRO_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<std::map<std::string, std::string>> blocks;
    std::map<std::string, std::string> cur;
    std::string line;
    while (std::getline(in, line)) {
        // Several separator lines in a row create no empty blocks, because only a non-empty block
        // is pushed.
        if (line.empty() || line[0] == '#') {
            if (!cur.empty()) {
                blocks.push_back(cur);
                cur.clear();
            }
            continue;
        }
        auto eq = line.find(" = ");
        cur[line.substr(0, eq)] = line.substr(eq + 3);
    }
    // The last block needs no trailing blank line to be kept.
    if (!cur.empty()) {
        blocks.push_back(cur);
    }
    return blocks;
}

std::vector<vector_fields> read_vector_fields(const std::string& name) {
    std::ifstream in(std::string(TAMRO_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<vector_fields> blocks;
    vector_fields cur;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            if (!cur.empty()) {
                blocks.push_back(cur);
                cur.clear();
            }
            continue;
        }
        auto eq = line.find(" = ");
        cur.emplace_back(line.substr(0, eq), line.substr(eq + 3));
    }
    if (!cur.empty()) {
        blocks.push_back(cur);
    }
    return blocks;
}

std::vector<u8> hex_bytes(const std::string& hex) {
    std::vector<u8> out;
    // Example: "0a1" yields {0x0a}, because the loop stops when fewer than two digits remain.
    // std::stoul throws on text that is not hex.
    for (std::size_t i = 0; i + 2 <= hex.size(); i += 2) {
        out.push_back(static_cast<u8>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

std::vector<u32> hex_words(const std::string& hex) {
    std::vector<u32> out;
    // Any tail shorter than eight digits is dropped, the same way hex_bytes drops an odd last
    // digit.
    for (std::size_t i = 0; i + 8 <= hex.size(); i += 8) {
        out.push_back(static_cast<u32>(std::stoul(hex.substr(i, 8), nullptr, 16)));
    }
    return out;
}

std::string to_hex(const u8* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // The high nibble is written first, so 0xAB becomes "ab"; n of zero returns an empty
        // string.
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

} // namespace tamro_test
