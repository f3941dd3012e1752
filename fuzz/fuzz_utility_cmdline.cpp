// The command lines of the companion programs, through their own start-up and
// argument tables: tamro_auth, tamro_indir and tamro_sdgen (with the properties
// file of their configuration module behind them), tamro_sysq and tamro_csum.
//
// Input: one mode byte, then NUL-separated parts: the text of the properties
// file, then the words of the command line (argv[0] included).
//   bit 0: the tamro_sysq table instead of tamro_auth's
//   bit 1: a properties file in the default configuration directory
//   bit 2: command-line test mode (option callbacks only show their calls)
//   bit 3: the tamro_csum table (before bit 0)
//   bit 4: the tamro_indir table, or with bit 0 tamro_sdgen's (before bit 3)
#include "fuzz_support.h"

#include "crypt/crypt_csumfile.h"
#include "fwk/fwk_debug.h"
#include "utilities/utl_csum.h"
#include "utilities/utl_indir.h"
#include "utilities/utl_startup.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

void no_banner(global_context*, u32) {}

// The run's scratch directory becomes the current directory once: the
// configuration directory and the log directory default to it.
void enter_scratch_directory() {
    static const bool done = [] {
        tamro_fuzz::quiet_console();
        std::filesystem::create_directories(tamro_fuzz::scratch_path("config_tamro"));
        std::filesystem::create_directories(tamro_fuzz::scratch_path("config_tamro_indir"));
        std::filesystem::current_path(tamro_fuzz::scratch_dir());
        return true;
    }();
    (void)done;
}

// The properties file of the module's default configuration directory, or none.
void place_properties(const std::string& module, const std::string& text, bool present) {
    const std::string path =
        tamro_fuzz::scratch_path("config_" + module + "/" + module + ".properties");
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (present) {
        tamro_fuzz::write_whole_file(path, reinterpret_cast<const std::uint8_t*>(text.data()),
                                     text.size());
    }
}

// A checksum command line that passed holds an action the main knows, a
// list that names digests and lengths and levels in their ranges.
void check_csum_values(const utility_run& run) {
    const std::vector<cmdline_arg>& a = run.args.args;
    const std::string& action = a[csum_arg_action].value;
    const s32 length = a[csum_arg_shake_length].converted_value;
    const s32 level = a[csum_arg_debug_level].converted_value;
    u32 which = 0;
    if ((action != "Generate" && action != "Compare") || length < 0 ||
        static_cast<u32>(length) > csum_max_variable_length || level < 0 || level > 10 ||
        csum_list_to_flags(run.ctx.get(), a[csum_arg_checksum_algorithms].value.c_str(), &which) ==
            0 ||
        which == 0) {
        std::abort();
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
    const bool ki = (mode & 16) != 0;
    const bool indir = ki && (mode & 1) == 0;
    const bool sdgen = ki && (mode & 1) != 0;
    const bool csum = !ki && (mode & 8) != 0;
    const bool sysq = !ki && !csum && (mode & 1) != 0;
    place_properties(ki ? "tamro_indir" : "tamro", parts[0], (mode & 2) != 0);
    std::vector<const char*> argv;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        argv.push_back(parts[i].c_str());
    }

    utility_run run;
    const utility_description& desc =
        indir ? tamro_indir_utility
              : (sdgen ? tamro_sdgen_utility
                       : (csum ? tamro_csum_utility
                               : (sysq ? tamro_sysq_utility : tamro_auth_utility)));
    if (utility_start(&run, desc, no_banner, static_cast<int>(argv.size()),
                      argv.empty() ? nullptr : argv.data()) == 0) {
        std::abort();
    }
    if (indir) {
        build_tamro_indir_table(&run);
        // The log would be created wherever the input points LogDirectory.
        run.args.args[indir_arg_log_file].setup_byte = 0;
    } else if (sdgen) {
        build_tamro_sdgen_table(&run);
        run.args.args[sdgen_arg_log_file].setup_byte = 0;
    } else if (csum) {
        build_tamro_csum_table(&run);
    } else if (sysq) {
        build_tamro_sysq_table(&run);
        // The log would be created wherever the input points LogDirectory.
        run.args.args[sysq_arg_log_file].setup_byte = 0;
    } else {
        build_tamro_auth_table(&run);
    }
    get_fwk(run.ctx.get())->cmdline_test_mode = (mode & 4) != 0 ? 1 : 0;
    u8 usage_shown = 0;
    if (utility_command_line(&run, &usage_shown) == 1 && usage_shown == 0) {
        // What the mains read after a good command line must be there.
        for (const cmdline_arg& arg : run.args.args) {
            if ((arg.flags & ARG_REQUIRED_CMDLINE) != 0 && (arg.flags & ARG_NO_VALUE) != 0) {
                std::abort();
            }
        }
        if (csum) {
            check_csum_values(run);
        }
        utility_apply_debug_context(run);
    }
    // A run that succeeded or failed gives the properties table back.
    if (run.args.properties != nullptr) {
        std::abort();
    }
    clean_debug_context_hash(run.ctx.get());
    tamro_fuzz::finish(run.ctx);
    return 0;
}
