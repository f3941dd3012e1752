/*
 * Holds the argument tables, the work and a shared driver for tamro_indir and tamro_sdgen. The
 * driver, ki_utility_main, picks the utility by the address of its description and then runs the
 * following steps in order: start-up, table build, command line, debug context, banner,
 * interactive mode, work and teardown. Both tables end with the same six settings appended by
 * push_shared_args, so each utility's enum lists its own settings first and then the shared ones.
 * The log opens while its name is applied on the command line, so the work functions can check
 * their directories against it before anything is written.
 */
#include "utilities/utl_indir.h"

#include "crypt/crypt_context.h"
#include "crypt/crypt_ki_catalog.h"
#include "crypt/crypt_ki_datasets.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_validate.h"
#include "tamro/tamro_context.h"

#include <array>

namespace {

// Flag words of the descriptors, by what they say.
constexpr u32 mandatory_string = 0x11241101;
constexpr u32 optional_boolean = 0x21241804;

// Same as the csum helper except that help is a C string copied into the descriptor.
cmdline_arg make_arg(const char* name, const char* type_name, u32 flags, const char* help) {
    cmdline_arg arg;
    arg.name = name;
    arg.type_name = type_name;
    arg.flags = flags | ARG_NO_VALUE;
    arg.help = help;
    return arg;
}

cmdline_arg master_directory_arg() {
    cmdline_arg arg = make_arg("KiMasterDirectory", "directory", mandatory_string,
                               "Directory to hold the Key Indirection Master Data Set(s).");
    arg.validator = validate_directory_A;
    return arg;
}

cmdline_arg derived_directory_arg() {
    cmdline_arg arg = make_arg("KiDerivedDirectory", "directory", mandatory_string,
                               "Directory to hold Key Indirection Derived Data Sets.");
    arg.validator = validate_directory_A;
    return arg;
}

cmdline_arg generate_derived_arg() {
    cmdline_arg arg = make_arg("GenerateDerivedDS", "boolean", optional_boolean,
                               "Generate a new Key Indirection derived data set if TRUE.\nSkip "
                               "generating a new KI derived data set; just create / verify "
                               "master DS if FALSE.");
    // With the default True, a derived data set is generated unless the setting is turned off
    // explicitly.
    arg.default_text = "True";
    arg.validator = standard_boolean_validator;
    return arg;
}

// The settings both utilities share, in their table order. The log opens, for
// overwrite, as soon as its name is applied.
void push_shared_args(utility_run* run) {
    // The shared settings are appended after the utility's own settings, so they always occupy the
    // last six indexes. In tamro_indir they are 3 to 8 and in tamro_sdgen 1 to 6, matching both
    // enums.
    std::vector<cmdline_arg>& table = run->args.args;
    table.push_back(config_directory_arg(run->desc->module));
    table.push_back(log_directory_arg(run->cwd));
    // Setup byte 1 is the setting under which the log opens as soon as its name is applied, so
    // ki_utility_main never calls utility_open_log.
    table.push_back(log_file_arg(run->base_name, 1));
    table.push_back(interactive_arg());
    table.push_back(debug_context_arg(nullptr));
    table.push_back(system_query_program_arg());
    // This runs last in both table builders, so processing_order covers every entry, including the
    // utility-specific ones pushed before.
    run->args.processing_order.assign(table.size(), 0);
    // property_values is given utility_property_slots empty strings, unlike the csum table, which
    // empties it.
    run->args.property_values.assign(utility_property_slots, std::string());
}

} // namespace

void build_tamro_indir_table(utility_run* run) {
    std::vector<cmdline_arg>& table = run->args.args;
    table.clear();
    table.push_back(master_directory_arg());
    table.push_back(derived_directory_arg());
    table.push_back(generate_derived_arg());
    push_shared_args(run);
}

void build_tamro_sdgen_table(utility_run* run) {
    std::vector<cmdline_arg>& table = run->args.args;
    table.clear();
    table.push_back(derived_directory_arg());
    // SystemQueryProgram is read and stored like everywhere else, though the
    // self-destruct file needs no really-random numbers.
    push_shared_args(run);
}

u8 tamro_indir_work(utility_run* run) {
    global_context* ctx = run->ctx.get();
    const std::vector<cmdline_arg>& args = run->args.args;
    // Before any password is asked for: no data-set file may be the log.
    if (refuse_log_among_ki_files(ctx, args[indir_arg_master_directory].value.c_str()) == 0 ||
        refuse_log_among_ki_files(ctx, args[indir_arg_derived_directory].value.c_str()) == 0) {
        return 0;
    }
    fwk_print(ctx, "\nGenerating Key Indirection Data Sets...\n");
    // The buffers start zeroed so that a name left unwritten, such as the derived name when no
    // derived set is made, prints as empty.
    std::array<char, ki_ds_name_size> master_name{};
    std::array<char, ki_ds_name_size> derived_name{};
    // GenerateDerivedDS is narrowed to u8. The two buffers receive the names of the sets found or
    // created, and each holds ki_ds_name_size bytes.
    if (create_ki_data_files(ctx, args[indir_arg_master_directory].value.c_str(),
                             master_name.data(), args[indir_arg_derived_directory].value.c_str(),
                             static_cast<u8>(args[indir_arg_generate_derived].converted_value),
                             derived_name.data(), gen_ki_primary, gen_ki_secondary,
                             gen_really_random) == 0) {
        utility_fail(*run, "Failed generating Key Indirection data set(s)");
        return 0;
    }
    // Forcing the last byte to '\0' keeps the prints below within the buffers, even if a name
    // filled every byte.
    master_name.back() = '\0';
    derived_name.back() = '\0';
    fwk_printf(ctx,
               "\n\nKey Indirection Master  Data Set: \"%s\"\nKey Indirection Derived Data Set: "
               "\"%s\"\n\n",
               master_name.data(), derived_name.data());
    return 1;
}

u8 tamro_sdgen_work(utility_run* run) {
    global_context* ctx = run->ctx.get();
    // The derived directory is checked against the log before any file is written, as in
    // tamro_indir_work.
    if (refuse_log_among_ki_files(ctx, run->args.args[sdgen_arg_derived_directory].value.c_str()) ==
        0) {
        return 0;
    }
    fwk_print(ctx, "\nGenerating Self-Destruct file from Self-Destruct Recovery file...\n");
    if (restore_sd_data_file(ctx, run->args.args[sdgen_arg_derived_directory].value.c_str(),
                             gen_ki_primary) == 0) {
        utility_fail(*run, "Failed generating Self-Destruct file");
        return 0;
    }
    fwk_print(ctx, "\n\nDone\n\n");
    return 1;
}

namespace {

// Only an object at the exact address of tamro_indir_utility selects tamro_indir; any other
// description, including a copy of it, runs as tamro_sdgen.
int ki_utility_main(utility_run& run, const utility_description& desc, banner_fn banner, int argc,
                    const char* const* argv) {
    const bool indir = &desc == &tamro_indir_utility;
    if (utility_start(&run, desc, banner, argc, argv) == 0) {
        return 1;
    }
    if (indir) {
        build_tamro_indir_table(&run);
    } else {
        build_tamro_sdgen_table(&run);
    }
    u8 usage_shown = 0;
    if (utility_command_line(&run, &usage_shown) == 0) {
        return 1;
    }
    if (usage_shown != 0) {
        return utility_usage_exit(run);
    }
    // The log opened while its name was applied.
    if (utility_apply_debug_context(run) == 0) {
        return 1;
    }
    utility_show_start(run);
    // The Interactive setting sits at index 6 in the indir table and 4 in the sdgen table, so the
    // index must follow the utility.
    const u32 interactive = indir ? u32{indir_arg_interactive} : u32{sdgen_arg_interactive};
    set_interactive_mode(run.ctx.get(),
                         static_cast<u8>(run.args.args[interactive].converted_value));
    // A failed work step exits 1 at once and skips utility_teardown, as the other early returns
    // do.
    if ((indir ? tamro_indir_work(&run) : tamro_sdgen_work(&run)) == 0) {
        return 1;
    }
    return utility_teardown(&run);
}

} // namespace

// The run is declared here, outside the guarded body, so that the guard's error handler can still
// read its prefix when the body ends abnormally.
int run_ki_utility(const utility_description& desc, banner_fn banner, int argc,
                   const char* const* argv) {
    utility_run run;
    return utility_main_guarded(run, desc,
                                [&] { return ki_utility_main(run, desc, banner, argc, argv); });
}
