// Decryption of a file a user could be handed: the input after its first byte
// is the encrypted file, decrypted by crypt_file with a fixed passphrase fed
// through the input stream. The first byte picks whether the 4-byte header is
// expected and, without it, the parameter word the options give. Whatever the
// file holds (header, random block, lengths), the run must end cleanly; when
// it succeeds, the output has the length the format allows, and when it fails
// no output is left.
#include "fuzz_support.h"

#include "crypt/crypt_admin.h"
#include "crypt/crypt_file.h"
#include "crypt/crypt_transform.h"
#include "fwk/fwk_files.h"

#include <array>

namespace {

// Words the options give when the file has no header: both modes, every pad
// and transform, each re-key level.
constexpr std::array<u32, 8> option_words{0x06040100, 0x04010000, 0x05030200, 0x02020400,
                                          0x00040400, 0x01000100, 0x00030200, 0x02000000};

u64 size_of(const std::string& path, bool* exists) {
    file_status st;
    *exists = plat_stat(path.c_str(), st) == 0;
    return *exists ? st.size : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const u8 mode = data[0];
    const u8 header = mode & 1;
    const u32 word = option_words[(mode >> 1) & 7];
    auto ctx = tamro_fuzz::fresh_context(true);
    const std::string src = tamro_fuzz::input_file("in.enc", data + 1, size - 1);
    const std::string dst = tamro_fuzz::scratch_path("out.bin");
    plat_unlink(dst.c_str());

    crypt_context* crypt = get_crypt(ctx.get());
    crypt->admin_bytes = word;
    crypt->save_admin_bytes = header;
    crypt->give_feedback = 0;
    unique_file in(std::tmpfile());
    static constexpr char lines[] = "Correct-Horse-07\n\n";
    if (!in || std::fwrite(lines, 1, sizeof lines - 1, in.get()) != sizeof lines - 1) {
        std::abort();
    }
    std::rewind(in.get());
    set_input_file_pointer(ctx.get(), in.get());

    const u8 rc = crypt_file(ctx.get(), crypt_flag_decrypt, src.c_str(), dst.c_str(), gen_main,
                             gen_ki_primary, gen_ki_secondary, gen_really_random);
    bool exists = false;
    const u64 out = size_of(dst, &exists);
    const u64 length = size - 1;
    if (rc != 1) {
        if (exists) {
            std::abort(); // a failed run leaves no destination
        }
    } else if (length == 0) {
        if (!exists || out != 0) {
            std::abort();
        }
    } else {
        // The word of the run: the header's when there is one.
        const u32 used = crypt->admin_bytes;
        const u64 data_len = length - (header != 0 ? admin_header_size : 0);
        if ((used & ab_mode_mask) == ab_mode_normal) {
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
    tamro_fuzz::finish(ctx);
    return 0;
}
