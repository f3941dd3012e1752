// Keyfile entry lists as typed or piped: the lines are read into the name pool,
// hashed both ways, and every plain entry is resolved to a full path (which
// touches no file).
#include "crypt/crypt_context.h"
#include "crypt/crypt_keyfile.h"
#include "crypt/crypt_kf_discovery.h"
#include "fwk/fwk_context.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform_tty.h"
#include "tamro/tamro_context.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The shared stream reader keeps its state per stream; a new stream at the
// address of the last one must not inherit it, so the state is moved to
// another stream first.
void reset_stream_reader() {
    static char byte = '\n';
    static std::FILE* other = fmemopen(&byte, 1, "r");
    stream_unread_bytes(other, {});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    std::unique_ptr<global_context> ctx;
    if (get_global_context(&ctx) == 0 ||
        register_subcontext(ctx.get(), fwk_slot, get_fwk_context) == 0 ||
        register_subcontext(ctx.get(), tamro_slot, get_tamro_context) == 0 ||
        register_subcontext(ctx.get(), crypt_slot, get_crypt_context) == 0) {
        return 0;
    }
    // Messages go nowhere: no log is open and the console is off.
    set_output_flags(ctx.get(), 1, 0);

    std::vector<char> text(data, data + size);
    std::FILE* in = fmemopen(text.data(), text.size(), "r");
    if (in == nullptr) {
        return 0;
    }
    reset_stream_reader();
    set_input_file_pointer(ctx.get(), in);

    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    if (get_keyfile_entries(ctx.get(), &first, &last) == 1) {
        std::array<uint8_t, keyfile_hashes_size> a{};
        std::array<uint8_t, keyfile_hashes_size> b{};
        get_kf_list_hashes(ctx.get(), first, 1, 7, a.data());
        get_kf_list_hashes(ctx.get(), first, 0, 13, b.data());
        std::vector<char> path(keyfile_name_size);
        std::vector<char> temp(keyfile_name_size);
        for (const keyfile_name_elem* e = first; e != nullptr; e = e->next) {
            uint8_t special = 0;
            if (is_special_entry(ctx.get(), e->name, &special) == 1 && special == 0) {
                std::memcpy(path.data(), e->name, keyfile_name_size);
                expand_pathname(ctx.get(), path.data(), temp.data(), keyfile_name_size);
            }
        }
        free_keyfile_name_elem(ctx.get(), first, last);
    }

    set_input_file_pointer(ctx.get(), stdin);
    std::fclose(in);
    free_mem_blocks(ctx.get());
    free_global_context(&ctx);
    return 0;
}
