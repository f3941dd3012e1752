// tamro_auth: creates an authorization / authentication passphrase file and
// validates it, or validates an existing one.
#include "crypt/crypt_authfile.h"
#include "crypt/crypt_context.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_dir.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_startup.h"
#include "fwk/fwk_validate.h"
#include "tamro/tamro_context.h"
#include "utilities/utl_startup.h"

#include <memory>

namespace {

constexpr u32 block_length = auth_file_block_length;

// Work arrays of generation and validation; they hold the passphrase file's
// base block and the pads that open it, so they are wiped however the run ends.
struct auth_work {
    secure_array<u8, block_length> base_a;
    secure_array<u8, block_length> base_b;
    secure_array<u8, block_length> encrypted_a;
    secure_array<u8, block_length> encrypted_b;
    secure_array<u8, block_length> pad;
    secure_array<u8, block_length> scratch;
    secure_array<u32, auth_block_key_words(block_length)> key_data;
};

// After a new file failed its validation: it was thrown away, and the file it
// was to replace, if there was one, is as it was.
void report_new_file_discarded(global_context* ctx, bool generated, const std::string& target) {
    if (!generated) {
        return;
    }
    file_status st;
    if (plat_stat(target.c_str(), st) == 0) {
        fwk_printf(ctx,
                   "\nThe new authorization / authentication file was discarded; the existing "
                   "file \"%s\" was left unchanged.\n",
                   shown_text(target).c_str());
    } else {
        fwk_printf(ctx,
                   "\nThe new authorization / authentication file was discarded; no file \"%s\" "
                   "was written.\n",
                   shown_text(target).c_str());
    }
}

} // namespace

void show_banner(global_context* ctx, u32) {
    print_utility_banner(ctx, tamro_auth_utility.title);
}

namespace {

int tamro_auth_main(utility_run& run, int argc, char** argv) {
    if (utility_start(&run, tamro_auth_utility, show_banner, argc, argv) == 0) {
        return 1;
    }
    build_tamro_auth_table(&run);
    u8 usage_shown = 0;
    if (utility_command_line(&run, &usage_shown) == 0) {
        return 1;
    }
    if (usage_shown != 0) {
        return utility_usage_exit(run);
    }
    if (utility_open_log(run) == 0 || utility_apply_debug_context(run) == 0) {
        return 1;
    }
    utility_show_start(run);
    global_context* ctx = run.ctx.get();
    const std::vector<cmdline_arg>& args = run.args.args;
    set_interactive_mode(ctx, static_cast<u8>(args[auth_arg_interactive].converted_value));

    const char* name = args[auth_arg_file_name].value.c_str();
    const char* directory = args[auth_arg_file_directory].value.c_str();
    const bool generate = args[auth_arg_just_validate].converted_value == 0;
    const std::string target = path_join(directory, name);
    if (refuse_log_as_run_file(ctx, "authorization / authentication file", target.c_str()) == 0) {
        return 1;
    }
    // A new file is made and validated in a private directory beside the old
    // one and takes the old one's place only when the passphrase entered for
    // validation opens it: a mistyped passphrase, a failure or an abort leaves
    // every file as it was. "Beside" is the directory part of the joined path
    // (the name may hold directories of its own, ".." among them), taken as the
    // system resolves it, symbolic links and all, so that the new file never
    // lands anywhere else and the final rename stays within one directory.
    //
    // Interrupted, the run takes the private directory and the new file in it
    // with it (guarded from the moment the directory exists). The name is
    // checked as the file written, joined to the directory, never on its own
    // against the current directory.
    private_dir staging;
    std::string staged;
    if (generate) {
        if (validate_output_file(ctx, target.c_str()) == 0) {
            return utility_fail(run, "Failed validating the auth data file to be written");
        }
        const std::size_t cut = path_last_separator(target);
        const std::string parent =
            cut == 0 ? std::string(1, path_separator) : target.substr(0, cut);
        const std::string base = target.substr(cut + 1);
        if (int err = staging.make(parent, ".tamro_auth_"); err != 0) {
            fwk_print_system_error(ctx, err);
            return utility_fail(run, "Failed creating a private directory for the new auth data "
                                     "file");
        }
        staged = path_join(staging.path(), base);
    }
    const char* staged_file = generate ? staged.c_str() : nullptr;
    // 10 KiB: on the heap.
    const auto work = std::make_unique<auth_work>();
    if (generate) {
        fwk_print(ctx, "\nGenerating Authentication / Authorization File...\n");
        if (generate_auth_file(ctx, name, directory, block_length, work->base_a.data(),
                               work->encrypted_a.data(), work->pad.data(), work->scratch.data(),
                               work->key_data.data(), transform_password_02, gen_main,
                               gen_really_random, staged_file) == 0) {
            return utility_fail(run, "Failed generating auth data file");
        }
    }
    fwk_print(ctx, "\nValidating Authentication / Authorization File...\n");
    u8 ok = 0;
    if (validate_auth_file(ctx, name, directory, block_length, work->base_a.data(),
                           work->base_b.data(), work->encrypted_a.data(), work->encrypted_b.data(),
                           work->pad.data(), work->scratch.data(), work->key_data.data(),
                           transform_password_02, gen_main, &ok, staged_file) == 0) {
        const int rc = utility_fail(run, "Failed validating auth data file");
        report_new_file_discarded(ctx, generate, target);
        return rc;
    }
    if (ok == 0) {
        const int rc =
            utility_fail(run, "Authentication / Authorization data file failed validation");
        report_new_file_discarded(ctx, generate, target);
        return rc;
    }
    if (generate) {
        if (int err = plat_rename(staged.c_str(), target.c_str()); err != 0) {
            fwk_print_system_error(ctx, err);
            return utility_fail(run, "Failed putting the new auth data file in place");
        }
    }
    fwk_print(ctx, "\nValidation succeeded.\n");
    return utility_teardown(&run);
}

} // namespace

int main(int argc, char** argv) {
    end_runs_on_terminate();
    utility_run run;
    return utility_main_guarded(run, tamro_auth_utility,
                                [&] { return tamro_auth_main(run, argc, argv); });
}
