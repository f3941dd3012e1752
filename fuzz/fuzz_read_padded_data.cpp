// Key-indirection records: read one after the other, as the data-set readers
// do, from a file that holds the input after its first byte, under a keyed
// generator seeded with fixed words (seed_words(1) of the test models, so that
// records written under that seed decrypt). The first byte picks the hex
// substitute, whether a data-file header comes first, and the read maximum.
// Every array has exactly the size the reader is documented to need, so that
// any write past it shows.
#include "crypt/crypt_context.h"
#include "crypt/crypt_ki_records.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_context.h"
#include "fwk/fwk_mem.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr u32 keyed_id = gen_ki_primary;

void quiet_console() {
    static const bool done = [] {
        const char* show = std::getenv("TAMRO_FUZZ_SHOW_OUTPUT");
        if ((show == nullptr || *show == '\0' || *show == '0') &&
            std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::abort();
        }
        return true;
    }();
    (void)done;
}

std::array<u32, 256> seed_words() {
    std::array<u32, 256> w{};
    u32 x = 1;
    for (auto& v : w) {
        x = x * 1664525u + 1013904223u;
        v = x;
    }
    return w;
}

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    quiet_console();
    const u8 mode = data[0];
    const u8 substitute = mode & 1;
    const u8 header = (mode >> 1) & 1;
    // The data-set maximum and the lengths around the 256-character substitute.
    static constexpr std::array<u32, 8> maxima{4095, 4091, 4092, 256, 255, 100, 1, 0};
    const u32 max = maxima[(mode >> 2) & 7];

    std::unique_ptr<global_context> ctx;
    if (get_global_context(&ctx) == 0 ||
        register_subcontext(ctx.get(), fwk_slot, get_fwk_context) == 0 ||
        register_subcontext(ctx.get(), crypt_slot, get_crypt_context) == 0) {
        std::abort();
    }
    const std::array<u32, 256> seed = seed_words();
    if (initialize_random_generator(ctx.get(), keyed_id, seed.data(), 256) == 0) {
        std::abort();
    }

    std::unique_ptr<std::FILE, file_closer> in(std::tmpfile());
    if (!in || (size > 1 && std::fwrite(data + 1, 1, size - 1, in.get()) != size - 1)) {
        std::abort();
    }
    std::rewind(in.get());

    const u32 record = padded_record_size(max);
    std::vector<u8> encrypted(record), decrypted(record), pad(record), scratch(record);
    std::vector<u32> randoms(padded_record_randoms(max));
    const u32 room =
        substitute != 0 && max < padded_hex_substitute_length ? padded_hex_substitute_length : max;
    std::vector<u8> out(room == 0 ? 1 : room);
    for (int k = 0; k < 64; ++k) {
        u32 length = 0;
        u8 no_data = 0;
        u8 wrong = 0;
        const u8 rc = read_padded_data(ctx.get(), "fuzz.dat", in.get(), &length, out.data(), max,
                                       encrypted.data(), decrypted.data(), pad.data(),
                                       scratch.data(), randoms.data(), k == 0 ? header : 0,
                                       &no_data, substitute, &wrong, keyed_id);
        if (rc == 0 || no_data != 0) {
            break;
        }
        // A length the caller's array cannot hold is a fault, whatever the input.
        if (length > room || (wrong == 0 && length > max)) {
            std::abort();
        }
    }
    in.reset();
    free_mem_blocks(ctx.get());
    free_global_context(&ctx);
    return 0;
}
