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
#include "fuzz_support.h"

#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_debug.h"
#include "tamro/tamro_cmdline.h"
#include "utf/utf_registry.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// The run's scratch directory becomes the current directory and TEMP once:
// the configuration directory and the log directory default to it.
void enter_scratch_directory() {
    static const bool done = [] {
        tamro_fuzz::quiet_console();
        std::filesystem::create_directories(tamro_fuzz::scratch_path("config_tamro"));
        std::filesystem::current_path(tamro_fuzz::scratch_dir());
        ::setenv("TEMP", tamro_fuzz::scratch_dir().c_str(), 1);
        return true;
    }();
    (void)done;
}

// The properties file of the default configuration directory, or none.
void place_properties(const std::string& text, bool present) {
    const std::string path = tamro_fuzz::scratch_path("config_tamro/tamro.properties");
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (present) {
        tamro_fuzz::write_whole_file(path, reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size());
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) {
        return 0;
    }
    enter_scratch_directory();
    const u8 mode = data[0];
    const std::vector<std::string> parts = tamro_fuzz::split_at_zeros(data, size, 64);
    if (parts.empty()) {
        return 0;
    }
    place_properties(parts[0], (mode & 1) != 0);
    std::vector<const char*> argv;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        argv.push_back(parts[i].c_str());
    }
    if (argv.empty()) {
        argv.push_back("tamro");
    }

    std::unique_ptr<global_context> ctx = tamro_fuzz::fresh_context(true, true);
    if (register_subcontext(ctx.get(), utf_slot, get_utf_context) == 0) {
        std::abort();
    }
    get_fwk(ctx.get())->cmdline_test_mode = 1;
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
    tamro_fuzz::finish(ctx);
    return 0;
}
