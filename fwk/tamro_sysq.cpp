// tamro_sysq: runs the system-information queries named on its command line
// and leaves one result file per query in the output directory. The
// really-random seeding of the other programs starts it.
#include "crypt/crypt_keyentry.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_startup.h"
#include "fwk/fwk_sysinfo.h"
#include "utilities/utl_startup.h"

#include <array>
#include <vector>

namespace {

// Guard data is read as text of at most this many bytes.
constexpr u32 max_guard_length = 2048;

bool is_hex_digit(u8 c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Guard data are hex digits, two for each byte. A wrong character is named by
// its place only: the guard is kept off the console and the log.
u8 check_guard(const utility_run& run, const u8* guard, u32 length, u8 got_eof) {
    global_context* ctx = run.ctx.get();
    const char* prefix = run.prefix.c_str();
    if (length == 0) {
        fwk_errorf(ctx,
                   got_eof != 0 ? "%sThe input ended before the checksum file guard data: they "
                                  "must be given as hex digits"
                                : "%sThe checksum file guard data are empty: they must be given "
                                  "as hex digits",
                   prefix);
        return 0;
    }
    for (u32 i = 0; i < length; ++i) {
        if (!is_hex_digit(guard[i])) {
            fwk_errorf(ctx,
                       "%sThe checksum file guard data must be hex digits (0-9, A-F): character "
                       "%lu of %lu is not one",
                       prefix, static_cast<unsigned long>(i) + 1,
                       static_cast<unsigned long>(length));
            return 0;
        }
    }
    if (length % 2 != 0) {
        fwk_errorf(ctx,
                   "%sThe checksum file guard data hold an odd number of hex digits (%lu): two "
                   "digits give each byte",
                   prefix, static_cast<unsigned long>(length));
        return 0;
    }
    return 1;
}

} // namespace

void show_banner(global_context* ctx, u32) {
    print_utility_banner(ctx, tamro_sysq_utility.title);
}

namespace {

int tamro_sysq_main(utility_run& run, int argc, char** argv) {
    if (utility_start(&run, tamro_sysq_utility, show_banner, argc, argv) == 0) {
        return 1;
    }
    build_tamro_sysq_table(&run);
    u8 usage_shown = 0;
    if (utility_command_line(&run, &usage_shown) == 0) {
        return 1;
    }
    if (usage_shown != 0) {
        return utility_usage_exit(run);
    }
    if (utility_apply_debug_context(run) == 0) {
        return 1;
    }
    utility_show_start(run);
    global_context* ctx = run.ctx.get();
    const std::vector<cmdline_arg>& args = run.args.args;

    if (args[sysq_arg_compute_checksums].converted_value != 0) {
        // The guard protects the checksum files: hidden at the console, wiped
        // on every way out.
        secure_array<u8, max_guard_length + 1> guard;
        u32 length = 0;
        u8 got_eof = 0;
        u8 pw_failed = 0;
        if (get_key_input(ctx, key_format_bytes, key_format_bytes, guard.data(), nullptr,
                          max_guard_length, &length, &got_eof,
                          "Enter Checksum file guard data as hex digits: ", 0, 0, &pw_failed, 0,
                          nullptr, nullptr, nullptr) == 0) {
            return utility_fail(run, "Failed trying to get checksum files guard data from user");
        }
        guard[length] = 0;
        if (check_guard(run, guard.data(), length, got_eof) == 0) {
            return 1;
        }
    }

    u32 flags = 0;
    if (qry_id_list_to_flags(ctx, args[sysq_arg_query_id_list].value.c_str(), &flags) == 0) {
        return utility_fail(run, "Failed converting system info query list to bit flags");
    }
    std::vector<const char*> names;
    for (u32 id : {QRY_SYSTEM_ID_INFO_LONG, QRY_SYSTEM_STATE_INFO, QRY_SYSTEM_ID_INFO_SHORT}) {
        if ((flags & id) != 0) {
            names.push_back(qry_id_name(id));
        }
    }
    if (irrg_run_sys_query(ctx, flags, args[sysq_arg_output_directory].value.c_str()) == 0) {
        return utility_fail(run, "Failed writing requested system info to file");
    }
    for (const char* name : names) {
        fwk_printf(ctx, "\nWrote system info [%s] to file \"%s.txt\".\n", name, name);
    }
    return utility_teardown(&run);
}

} // namespace

int main(int argc, char** argv) {
    end_runs_on_terminate();
    utility_run run;
    return utility_main_guarded(run, tamro_sysq_utility,
                                [&] { return tamro_sysq_main(run, argc, argv); });
}
