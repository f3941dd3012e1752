// Fuzz target for the reader of auth blocks (the passphrase file and the head
// of every key-indirection file): the input is the file's content, read with
// the header and checked against a fixed passphrase at both block lengths.
#include "crypt/crypt_authfile.h"
#include "crypt/crypt_context.h"
#include "fwk/fwk_context.h"
#include "fwk/fwk_mem.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The passphrase of tests/data/authfile_golden.txt, so that seeds made from it
// reach the decryption and the comparison.
constexpr char passphrase[] = "Golden Passphrase 1";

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

void check(global_context* ctx, const std::uint8_t* data, std::size_t size, u32 length) {
    // fmemopen refuses an empty buffer; one byte more, never read, keeps it valid.
    std::vector<char> copy(data, data + size);
    copy.push_back('\0');
    std::FILE* in = fmemopen(copy.data(), size == 0 ? 1 : size, "r");
    if (in == nullptr) {
        std::abort();
    }
    std::vector<u8> base_a(length), base_b(length), enc_a(length), enc_b(length), pad(length),
        scratch(length);
    std::vector<u32> key(auth_block_key_words(length));
    char altered[sizeof passphrase];
    char temp[sizeof passphrase];
    u8 ok = 9;
    const u8 rc = validate_auth_block(ctx, "fuzz.txt", in, length, base_a.data(), base_b.data(),
                                      enc_a.data(), enc_b.data(), pad.data(), scratch.data(),
                                      key.data(), passphrase, std::strlen(passphrase), altered,
                                      temp, transform_password_02, 1, 0, &ok);
    // The arguments are good, so the reader always answers, with a verdict of 0 or 1.
    if (rc != 1 || ok > 1) {
        std::abort();
    }
    std::fclose(in);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quiet_console();
    std::unique_ptr<global_context> ctx;
    if (get_global_context(&ctx) == 0 ||
        register_subcontext(ctx.get(), fwk_slot, get_fwk_context) == 0 ||
        register_subcontext(ctx.get(), crypt_slot, get_crypt_context) == 0) {
        std::abort();
    }
    check(ctx.get(), data, size, auth_file_block_length);
    check(ctx.get(), data, size, ki_auth_block_length);
    free_mem_blocks(ctx.get());
    free_global_context(&ctx);
    return 0;
}
