// Decryption of a file a user could be handed: the fuzz data after its first
// byte is the encrypted file, decrypted with a fixed passphrase fed through the
// input stream. The first byte picks whether the 4-byte header is expected
// and, without it, the parameter word the options give. Whatever the file
// holds (header, random block, lengths), the run must end cleanly; when it
// succeeds, the output has the length the format allows.
#include "crypt/crypt_admin.h"
#include "crypt/crypt_context.h"
#include "crypt/crypt_file.h"
#include "crypt/crypt_transform.h"
#include "fwk/fwk_context.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_dir.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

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

const std::string& work_dir() {
    static const std::string dir = [] {
        std::string d;
        if (make_private_dir("/tmp", "fuzz_decrypt_", d) != 0) {
            std::abort();
        }
        return d;
    }();
    return dir;
}

// Words the options give when the file has no header: every mode, transform
// and pad, with each re-key level.
constexpr std::array<u32, 8> option_words{0x06040100, 0x04010000, 0x05030200, 0x02020400,
                                          0x00040400, 0x01000100, 0x00030200, 0x02000000};

std::size_t file_size(const std::string& path) {
    file_status st;
    return plat_stat(path.c_str(), st) == 0 ? static_cast<std::size_t>(st.size) : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    quiet_console();
    const u8 mode = data[0];
    const u8 header = mode & 1;
    const u32 word = option_words[(mode >> 1) & 7];

    const std::string src = path_join(work_dir(), "in.enc");
    const std::string dst = path_join(work_dir(), "out.bin");
    {
        unique_file f(std::fopen(src.c_str(), "wb"));
        if (!f || (size > 1 && std::fwrite(data + 1, 1, size - 1, f.get()) != size - 1)) {
            std::abort();
        }
    }
    plat_unlink(dst.c_str());

    std::unique_ptr<global_context> ctx;
    if (get_global_context(&ctx) == 0 ||
        register_subcontext(ctx.get(), fwk_slot, get_fwk_context) == 0 ||
        register_subcontext(ctx.get(), crypt_slot, get_crypt_context) == 0) {
        std::abort();
    }
    crypt_context* crypt = get_crypt(ctx.get());
    crypt->admin_bytes = word;
    crypt->save_admin_bytes = header;
    crypt->give_feedback = 0;
    get_fwk(ctx.get())->write_log = 0;
    unique_file in(std::tmpfile());
    static const char lines[] = "Correct-Horse-07\n\n";
    if (!in || std::fwrite(lines, 1, sizeof lines - 1, in.get()) != sizeof lines - 1) {
        std::abort();
    }
    std::rewind(in.get());
    set_input_file_pointer(ctx.get(), in.get());

    const u8 rc = crypt_file(ctx.get(), crypt_flag_decrypt, src.c_str(), dst.c_str(), gen_main,
                             gen_ki_primary, gen_ki_secondary, gen_really_random);
    if (rc == 1) {
        // The word of the run: the header's when there is one.
        const std::size_t length = size - 1;
        const u32 used = crypt->admin_bytes;
        const std::size_t data_len = length - (header != 0 ? admin_header_size : 0);
        const std::size_t out = file_size(dst);
        if (length == 0) {
            if (out != 0) {
                std::abort();
            }
        } else if ((used & ab_mode_mask) == ab_mode_normal) {
            // The stream less the block, less at most 255 bytes of padding.
            if (data_len % 256 != 0 || data_len < 256 || out > data_len - 256 ||
                out + 255 < data_len - 256) {
                std::abort();
            }
        } else if (out != data_len) {
            std::abort();
        }
    }
    in.reset();
    free_mem_blocks(ctx.get());
    free_global_context(&ctx);
    return 0;
}
