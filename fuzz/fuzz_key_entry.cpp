// Key entry from a piped stream: every prompt of a run reads the same stream
// through the shared byte reader. The input after its first byte is the
// stream; the first byte picks the sequence of reads (byte and wide entries,
// passphrases checked against the password rules, double entry, short line
// buffers, the unit-test path markers) and their lengths. Each input is read
// as a stdio stream and again as standard input.
#include "fuzz_support.h"

#include "crypt/crypt_keyentry.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform_tty.h"
#include "fwk/fwk_secure.h"

#include <array>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Each step reads one entry; the mode byte rotates the first step.
enum step : u8 { bytes_entry, wide_entry, wide_as_bytes, verified, short_lines, wide_short_lines };
constexpr u8 step_count = 6;

void run_step(global_context* ctx, u8 s, u32 max, u8 validate, u8 expand) {
    u32 len = 0;
    u8 eof = 0;
    u8 pw_failed = 0;
    std::array<u8, 8> scratch{};
    switch (s) {
    case bytes_entry: {
        secure_bytes bytes(max + 1);
        get_key_input(ctx, key_format_bytes, key_format_bytes, bytes.data(), nullptr, max, &len,
                      &eof, "Enter Keyfile Name: ", 1, 0, &pw_failed, expand, scratch.data(),
                      scratch.data(), scratch.data());
        if (len > max) {
            std::abort();
        }
        break;
    }
    case wide_entry: {
        secure_vector<u16> wide(max + 1);
        if (get_key_input(ctx, key_format_wide, key_format_wide, nullptr, wide.data(), max, &len,
                          &eof, "Enter Passphrase: ", 0, validate, &pw_failed, 0, nullptr, nullptr,
                          nullptr) == 1 &&
            len > max) {
            std::abort();
        }
        break;
    }
    case wide_as_bytes: {
        secure_vector<u16> wide(max + 1);
        secure_bytes bytes(2 * max + 1);
        if (get_key_input(ctx, key_format_wide, key_format_bytes, bytes.data(), wide.data(), max,
                          &len, &eof, "Enter Passphrase: ", 0, validate, &pw_failed, expand,
                          scratch.data(), scratch.data(), scratch.data()) == 1 &&
            len > 2 * max) {
            std::abort();
        }
        break;
    }
    case verified: {
        secure_vector<u16> wide(max + 1);
        secure_bytes out(2 * max + 1);
        secure_bytes first(2 * max + 1);
        u8 aborted = 0;
        get_verified_input(ctx, wide.data(), max, out.data(), &len, first.data(), &eof, &aborted,
                           "Enter Passphrase: ", "Enter it again: ", 0, validate, expand,
                           scratch.data(), scratch.data(), scratch.data());
        break;
    }
    case short_lines: {
        std::array<char, 5> line{};
        get_key_entry_stdin(ctx, line.data(), static_cast<u32>(line.size()), &eof);
        break;
    }
    default: {
        std::array<u16, 3> line{};
        get_key_entry_stdin_wide(ctx, line.data(), static_cast<u32>(line.size()), &eof);
        break;
    }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) {
        return 0;
    }
    const u8 mode = data[0];
    auto ctx = tamro_fuzz::fresh_context(true, true);
    const u8 expand = (mode >> 7) & 1;
    if (expand != 0) {
        fwk_context* fwk = get_fwk(ctx.get());
        fwk->running_unit_perf_tests = 1;
        fwk->current_unit_test_base_dir = "/base";
    }
    set_pw_chr_complex_flag(ctx.get(), (mode >> 6) & 1);
    const std::string path = tamro_fuzz::input_file("fuzz.keys", data + 1, size - 1);
    unique_file in(std::fopen(path.c_str(), "rb"));
    if (!in || set_input_file_pointer(ctx.get(), in.get()) != 1) {
        std::abort();
    }
    static constexpr std::array<u32, 4> maxima{1, 8, 64, 4095};
    const u32 max = maxima[(mode >> 3) & 3];
    const u8 validate = (mode >> 5) & 1;
    // Enough steps to drain a stream of many short lines.
    auto run_steps = [&] {
        for (u32 i = 0; i < 24; ++i) {
            run_step(ctx.get(), static_cast<u8>((mode + i) % step_count), max, validate, expand);
        }
    };
    run_steps();
    in.reset();

    // The same stream once more as standard input, which the reader takes
    // with read(2) instead of stdio.
    const int saved = ::dup(STDIN_FILENO);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (saved < 0 || fd < 0 || ::dup2(fd, STDIN_FILENO) < 0 ||
        set_input_file_pointer(ctx.get(), stdin) != 1) {
        std::abort();
    }
    ::close(fd);
    run_steps();
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    stream_reader_reset(stdin);
    tamro_fuzz::finish(ctx);
    return 0;
}
