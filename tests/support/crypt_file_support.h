// Running crypt_file as the main program would, in a fresh context: the
// parameter word and settings of the run, the passphrase and the keyfile
// entries fed through the input stream, and the really-random slot seeded
// from a text (the test seam: a seeded slot is left alone by the
// really-random seeding, so Normal-mode encryptions are reproducible).
#pragma once

#include "fwk/fwk_types.h"

#include <string>
#include <vector>

namespace tamro_test {

struct crypt_file_case {
    u32 flags = 1; // 1 encrypt, 2 decrypt
    u32 word = 0x06040100;
    u8 save_params = 1;
    std::string passphrase = "Correct-Horse-07";
    std::vector<std::string> entries; // keyfile entry lines; an empty line ends them
    std::string really_random_seed;   // empty: slot 3 is left unseeded
    u8 test_limits = 0;
    u8 feedback = 0;
    std::string keyfiles_base_dir;
};

struct crypt_file_outcome {
    u8 rc = 0;
    std::string output; // everything printed (console text)
    u32 next_main = 0;  // the number the main generator gives after the run
};

crypt_file_outcome run_crypt_file(const crypt_file_case& c, const std::string& src,
                                  const std::string& dst);

// The models' data pattern: x = tag; per byte x = x * 1103515245 + 12345 mod
// 2^32, byte = (x >> 16) & 255.
std::vector<u8> pattern_bytes(std::size_t n, u32 tag);

std::string sha256_hex(const std::string& data);

// Text of a file as bytes, or "<missing>" when it cannot be read.
std::string file_bytes(const std::string& path);

// Names in a directory, sorted (".", ".." left out).
std::vector<std::string> dir_names(const std::string& dir);

} // namespace tamro_test
