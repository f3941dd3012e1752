// Text data files: the nine-line header, then one text data block, read from a
// file that holds the input after its first byte. The first byte picks the
// block format (base64 or hex), the room for the decoded bytes and whether the
// header reader traces; the block is then read once more from the start, as a
// file without a header.
#include "fuzz_support.h"

#include "fwk/fwk_files.h"

#include <array>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const u8 mode = data[0];
    const u32 format = (mode & 1) != 0 ? text_format_hex : text_format_mime;
    const u8 trace = (mode >> 1) & 1;
    // Room from one byte to a few lines' worth, so that every overflow check is met.
    static constexpr std::array<u32, 8> rooms{1, 31, 32, 57, 58, 200, 1024, 65536};
    const u32 room = rooms[(mode >> 2) & 7];

    auto ctx = tamro_fuzz::fresh_context();
    const std::string path = tamro_fuzz::input_file("fuzz.dat", data + 1, size - 1);
    unique_file in(std::fopen(path.c_str(), "rb"));
    if (!in) {
        std::abort();
    }
    std::array<char, header_timestamp_size> stamp{};
    std::vector<u8> bytes(room);
    u32 length = 0;
    if (read_data_file_header(ctx.get(), in.get(), stamp.data(), stamp.size(), trace) == 1) {
        text_file_to_binary(ctx.get(), in.get(), format, bytes.data(), &length, room);
    }
    std::rewind(in.get());
    text_file_to_binary(ctx.get(), in.get(), format, bytes.data(), &length, room);
    in.reset();
    tamro_fuzz::finish(ctx);
    return 0;
}
