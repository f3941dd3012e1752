// The front of an encrypted file: the 4-byte parameter header, and the random
// block found at a key-chosen 256-aligned position of the data and decrypted
// with the KeySpace cipher. Input: one byte that picks the key (generator seed
// and keyspace) and whether the file carries a header, then the file itself.
#include "fuzz_support.h"

#include "crypt/crypt_admin.h"
#include "crypt/crypt_cipher.h"
#include "crypt/crypt_randblock.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_secure.h"

#include <array>

namespace {

constexpr u32 main_id = 0;
constexpr u32 really_id = 3;

void seed(global_context* ctx, u32 id, u32 base) {
    std::array<u32, 256> words{};
    for (u32 i = 0; i < words.size(); ++i) {
        words[i] = base * 0x9E3779B9u + i * 0x01000193u;
    }
    if (initialize_random_generator(ctx, id, words.data(), 256) != 1) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const u8 key = data[0];
    const u8 header_flag = key & 1;
    auto ctx = tamro_fuzz::fresh_context(true);
    const std::string path = tamro_fuzz::input_file("fuzz.enc", data + 1, size - 1);

    if (get_admin_bytes(ctx.get(), path.c_str()) == 1) {
        show_encryption_parameters(ctx.get());
    }

    seed(ctx.get(), main_id, key);
    seed(ctx.get(), really_id, key + 1u);
    secure_array<u8, keyspace_size> keyspace;
    for (u32 i = 0; i < keyspace_size; ++i) {
        keyspace[i] = static_cast<u8>(i * 7u + key);
    }
    secure_array<u8, random_block_size> block;
    secure_array<u8, random_bytes_size> rnd_bytes;
    u8 flags_xor = 0;
    u32 pad_len = 0;
    u64 address = 0;
    if (process_random_block(ctx.get(), path.c_str(), size - 1, crypt_flag_decrypt, block.data(),
                             &flags_xor, &pad_len, rnd_bytes.data(), header_flag, &address, main_id,
                             really_id, keyspace.data()) == 1) {
        // The block lies inside the data and hides a pad length below 256.
        const u64 data_len = size - 1 - (header_flag != 0 ? 4 : 0);
        if (address % random_block_size != 0 || address + random_block_size > data_len ||
            pad_len > 255) {
            std::abort();
        }
    }
    // The clear-block reader on raw bytes, at indices the input picks.
    if (size >= 1 + random_block_size) {
        load_random_block(ctx.get(), data[1], data[2], data + 1, &pad_len, rnd_bytes.data());
    }
    tamro_fuzz::finish(ctx);
    return 0;
}
