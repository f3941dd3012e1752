// The main program's command line through its argument table, with the
// properties file of its configuration module behind it. Command-line test
// mode is always on: the option callbacks only show the calls they would make,
// so no input can start a program (the GnuPG check) or open a file for writing.
//
// Input: one mode byte, then NUL-separated parts: the text of the properties
// file, then the words of the command line (argv[0] included).
//   bit 0: a properties file in the default configuration directory
//   bit 1: through command_line_for_tamro, with the trace level taken from
//          bits 4-7 (levels above 10 are refused); else straight through the
//          table and the framework, checking what a good command line leaves
#include "crypt/crypt_context.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_context.h"
#include "fwk/fwk_debug.h"
#include "fwk/fwk_mem.h"
#include "tamro/tamro_cmdline.h"
#include "tamro/tamro_context.h"
#include "utf/utf_registry.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// A private current directory for the whole run, removed when the run ends;
// it is TEMP as well, so that the table's log default points into it.
class scratch {
public:
    scratch() {
        const char* show = std::getenv("TAMRO_FUZZ_SHOW_OUTPUT");
        if ((show == nullptr || *show == '\0' || *show == '0') &&
            std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::abort();
        }
        path_ = std::filesystem::temp_directory_path() /
                ("tamro_fuzz_main_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path_ / "config_tamro");
        std::filesystem::current_path(path_);
        ::setenv("TEMP", path_.c_str(), 1);
    }
    ~scratch() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

const std::filesystem::path& scratch_directory() {
    static const scratch dir;
    return dir.path();
}

void write_properties(const std::string& text, bool present) {
    const std::filesystem::path path = scratch_directory() / "config_tamro" / "tamro.properties";
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (!present) {
        return;
    }
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::abort();
    }
    const bool written = text.empty() || std::fwrite(text.data(), 1, text.size(), f) == text.size();
    if (std::fclose(f) != 0 || !written) {
        std::abort();
    }
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
}

std::unique_ptr<global_context> main_context() {
    std::unique_ptr<global_context> ctx;
    if (get_global_context(&ctx) == 0 ||
        register_subcontext(ctx.get(), fwk_slot, get_fwk_context) == 0 ||
        register_subcontext(ctx.get(), tamro_slot, get_tamro_context) == 0 ||
        register_subcontext(ctx.get(), utf_slot, get_utf_context) == 0 ||
        register_subcontext(ctx.get(), crypt_slot, get_crypt_context) == 0) {
        std::abort();
    }
    get_fwk(ctx.get())->cmdline_test_mode = 1;
    return ctx;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) {
        return 0;
    }
    scratch_directory();
    const u8 mode = data[0];
    std::vector<std::string> parts(1);
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (parts.size() > 64) {
        return 0;
    }
    write_properties(parts[0], (mode & 1) != 0);
    std::vector<const char*> argv;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        argv.push_back(parts[i].c_str());
    }
    if (argv.empty()) {
        argv.push_back("tamro");
    }

    std::unique_ptr<global_context> ctx = main_context();
    if ((mode & 2) != 0) {
        u8 usage_shown = 0;
        const u8 rc = command_line_for_tamro(ctx.get(), static_cast<s32>(argv.size()), argv.data(),
                                             &usage_shown, static_cast<s8>(mode >> 4), 0);
        if (rc == 1 && (mode >> 4) > 10) {
            std::abort();
        }
    } else {
        arg_proc_context args;
        program_help_info help;
        if (build_tamro_table(ctx.get(), &args, &help, 0, 0) == 0) {
            std::abort();
        }
        if (handle_command_line(ctx.get(), &args, static_cast<u32>(argv.size()), argv.data()) ==
                1 &&
            args.help_version_handled == 0) {
            // A good command line leaves the three mandatory settings with values.
            for (const cmdline_arg& arg : args.args) {
                if ((arg.flags & ARG_REQUIRED_CMDLINE) != 0 && (arg.flags & ARG_NO_VALUE) != 0) {
                    std::abort();
                }
            }
        }
        // A run that succeeded or failed gives the properties table back.
        if (args.properties != nullptr) {
            std::abort();
        }
    }
    clean_debug_context_hash(ctx.get());
    free_mem_blocks(ctx.get());
    free_global_context(&ctx);
    return 0;
}
