// The base64 and hex decoders, on the input as one text, with room for all,
// exactly all, or one byte less than all of what the text could hold; and
// the round trip of whatever they decoded.
#include "fuzz_support.h"

#include "fwk/fwk_convert.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

void decode_into(global_context* ctx, const std::string& text, u32 room, bool hex) {
    // One guard byte past the room: the decoder may never reach it.
    std::vector<u8> out(room + 1, 0xA5);
    u32 got = 0;
    const u8 rc = hex ? hex_to_byte_array(ctx, out.data(), room, &got, text.c_str())
                      : mime_to_byte_array(ctx, out.data(), room, &got, text.c_str());
    if (out[room] != 0xA5 || (rc == 1 && got > room)) {
        std::abort();
    }
    if (rc != 1 || got == 0) {
        return;
    }
    std::vector<char> back(hex ? hex_text_size(got) : mime_text_size(got));
    const u8 again =
        hex ? byte_array_to_hex(ctx, out.data(), static_cast<s32>(got), back.data(),
                                static_cast<u32>(back.size()))
            : byte_array_to_mime(ctx, out.data(), got, back.data(), static_cast<u32>(back.size()));
    if (again != 1) {
        std::abort();
    }
    // What the encoder wrote decodes to the same bytes.
    std::vector<u8> twice(got + 1);
    u32 got_twice = 0;
    const u8 rc2 = hex ? hex_to_byte_array(ctx, twice.data(), got + 1, &got_twice, back.data())
                       : mime_to_byte_array(ctx, twice.data(), got + 1, &got_twice, back.data());
    if (rc2 != 1 || got_twice != got || std::memcmp(twice.data(), out.data(), got) != 0) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto ctx = tamro_fuzz::fresh_context();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const u32 n = static_cast<u32>(std::strlen(text.c_str()));
    const u32 most_mime = 3 * ((n + 3) / 4);
    const u32 most_hex = n / 2;
    for (u32 room : {most_mime + 1, most_mime, most_mime > 1 ? most_mime - 1 : 1u}) {
        decode_into(ctx.get(), text, room, false);
    }
    for (u32 room :
         {most_hex + 1, most_hex > 0 ? most_hex : 1u, most_hex > 1 ? most_hex - 1 : 1u}) {
        decode_into(ctx.get(), text, room, true);
    }
    tamro_fuzz::finish(ctx);
    return 0;
}
