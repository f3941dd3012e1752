// Fuzz target of the checksums properties file reader: the input is taken as a
// checksums properties file and verified against a small fixed input file.
#include "crypt/crypt_csumfile.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_proc.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

// Built once per process: a context that does not write to the console, and a private directory
// named after the process id. The directory holds a fixed input file and the path of the
// properties file, which each run overwrites. The directory is removed when the state is
// destroyed.
struct fuzz_state {
    std::unique_ptr<global_context> ctx;
    std::string dir;
    std::string input;
    std::string properties;

    fuzz_state() {
        get_global_context(&ctx);
        register_subcontext(ctx.get(), fwk_slot, get_fwk_context);
        get_fwk(ctx.get())->write_console = 0;
        namespace fs = std::filesystem;
        dir = (fs::temp_directory_path() / ("tamro_fuzz_csumfile_" + std::to_string(plat_getpid())))
                  .string();
        fs::create_directories(dir);
        // Only the owner may read, write or enter the directory.
        fs::permissions(dir, fs::perms::owner_all);
        input = path_join(dir, "input.bin");
        properties = path_join(dir, "input.properties");
        write(input, "The quick brown fox jumps over the lazy dog");
    }
    ~fuzz_state() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    // Aborts when the file cannot be opened or fully written, so the run never reads a stale or
    // partial file.
    static void write(const std::string& path, std::string_view data) {
        unique_fd fd;
        if (open_private(path.c_str(), open_how::truncate, fd) != 0 ||
            write_fd_all(fd.get(), data) != 0) {
            std::abort();
        }
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Static, so setup happens on the first input only; each input then rewrites just the
    // properties file before the check.
    static fuzz_state state;
    fuzz_state::write(state.properties,
                      std::string_view(reinterpret_cast<const char*>(data), size));
    u8 matched = 0;
    verify_file_checksums(state.ctx.get(), state.input.c_str(), state.properties.c_str(), 1,
                          &matched, 4);
    return 0;
}
