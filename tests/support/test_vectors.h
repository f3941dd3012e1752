// Reading the test vector files under tests/data and the hex texts in them.
#pragma once

#include "fwk/fwk_types.h"

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tamro_test {

// Blocks of "Name = value" lines separated by blank lines; '#' starts a comment.
// `name` is a file in the test data directory.
std::vector<std::map<std::string, std::string>> read_vectors(const std::string& name);

// The same blocks with every field in file order, repeated names kept (for
// files where a name may stand several times in one block).
using vector_fields = std::vector<std::pair<std::string, std::string>>;
std::vector<vector_fields> read_vector_fields(const std::string& name);

// Hex text (two digits a byte) as bytes; an odd last digit is ignored.
std::vector<u8> hex_bytes(const std::string& hex);

// Hex text (eight digits a word, big-endian) as 32-bit words.
std::vector<u32> hex_words(const std::string& hex);

// Bytes as lower-case hex text.
std::string to_hex(const u8* p, std::size_t n);

} // namespace tamro_test
