/*
 * Runs crypt_file in a fresh context built from a crypt_file_case: the case's word and settings go
 * into the crypt subcontext, a keyfiles base directory and a really-random seed text are applied
 * when given, and the passphrase and entry lines reach the run through a temporary input file. The
 * outcome holds the return code, the printed text and, when the main slot's state is 1 afterwards,
 * its next number. The other helpers make reproducible bytes, hash text with SHA-256, read whole
 * files and list names.
 */
#include "support/crypt_file_support.h"

#include "crypt/crypt_file.h"
#include "crypt/crypt_kf_discovery.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform_dir.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace tamro_test {

crypt_file_outcome run_crypt_file(const crypt_file_case& c, const std::string& src,
                                  const std::string& dst) {
    crypt_file_outcome result;
    auto ctx = crypt_ctx();
    crypt_context* crypt = get_crypt(ctx.get());
    crypt->admin_bytes = c.word;
    crypt->save_admin_bytes = c.save_params;
    crypt->use_test_limits = c.test_limits;
    crypt->give_feedback = c.feedback;
    if (!c.keyfiles_base_dir.empty()) {
        EXPECT_EQ(set_keyfiles_base_dir(ctx.get(), c.keyfiles_base_dir.c_str()), 1);
    }
    if (!c.really_random_seed.empty()) {
        std::vector<u8> text(c.really_random_seed.begin(), c.really_random_seed.end());
        std::vector<u8> temp(text.size() + 1);
        std::vector<u8> sums(4096);
        u32 offset = 0;
        EXPECT_EQ(init_rnd_gen_from_string(ctx.get(), gen_really_random, text.data(),
                                           static_cast<u32>(text.size()), temp.data(), sums.data(),
                                           4096, &offset),
                  1);
    }
    // Example: passphrase "P" with entries {"a", "b"} gives "P\na\nb\n\n"; the final empty line
    // ends the entries.
    std::string lines = c.passphrase + "\n";
    for (const auto& e : c.entries) {
        lines += e + "\n";
    }
    lines += "\n";
    std::FILE* in = std::tmpfile();
    EXPECT_NE(in, nullptr);
    std::fwrite(lines.data(), 1, lines.size(), in);
    // Rewound so the run starts reading at the passphrase line.
    std::rewind(in);
    set_input_file_pointer(ctx.get(), in);
    get_fwk(ctx.get())->write_log = 0;

    result.output = run_with_stdout(
        [&] {
            return crypt_file(ctx.get(), c.flags, src.c_str(), dst.c_str(), gen_main,
                              gen_ki_primary, gen_ki_secondary, gen_really_random);
        },
        &result.rc);
    // next_main stays 0 unless the main slot's state is 1 after the run.
    if (get_crypt(ctx.get())->rnd_gen[gen_main].state == 1) {
        get_random_number(ctx.get(), gen_main, &result.next_main);
    }
    std::fclose(in);
    free_mem_blocks(ctx.get());
    return result;
}

std::vector<u8> pattern_bytes(std::size_t n, u32 tag) {
    std::vector<u8> out(n);
    u32 x = tag;
    for (auto& b : out) {
        // Unsigned arithmetic wraps mod 2^32; tag 1 gives x = 0x41C67EA6 and a first byte of 0xC6.
        x = x * 1103515245u + 12345u;
        b = static_cast<u8>((x >> 16) & 255);
    }
    return out;
}

std::string sha256_hex(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (unsigned int i = 0; i < len; ++i) {
        // High nibble first, so byte 0xAB becomes "ab".
        s.push_back(digits[md[i] >> 4]);
        s.push_back(digits[md[i] & 15]);
    }
    return s;
}

std::string file_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        return "<missing>";
    }
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

} // namespace tamro_test

namespace tamro_test {

std::vector<std::string> dir_names(const std::string& dir) {
    secure_vector<char> names;
    std::vector<std::size_t> offsets;
    std::vector<std::string> out;
    // A non-zero result gives an empty list, as an empty directory would.
    if (read_directory_names(dir.c_str(), names, offsets) != 0) {
        return out;
    }
    for (std::size_t at : offsets) {
        // Each offset is where a zero-terminated name begins in the buffer; the order is the one
        // read_directory_names gives.
        out.emplace_back(names.data() + at);
    }
    return out;
}

} // namespace tamro_test
