/*
 * Holds the tamro_csum argument table, the setting checks that the table cannot make, the Generate
 * and Compare work, and the mapping from outcome to exit code. build_tamro_csum_table fills
 * run->args.args in the order of the tamro_csum_arg enum, and every later function reads the table
 * by those enum values, so the push order and the enum must stay in step. The caller runs the
 * table build, then the command line, then tamro_csum_check_settings, then tamro_csum_work, and
 * hands any outcome but done to csum_exit_code. The check and the work each convert the algorithm
 * list to flags on their own.
 */
#include "utilities/utl_csum.h"

#include "crypt/crypt_checksum.h"
#include "crypt/crypt_csumfile.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_validate.h"

#include <cinttypes>

namespace {

// Each descriptor made here gets ARG_NO_VALUE ORed onto the flag word it is given; the help text
// is moved in rather than copied.
cmdline_arg make_arg(const char* name, const char* type_name, u32 flags, std::string help) {
    cmdline_arg arg;
    arg.name = name;
    arg.type_name = type_name;
    arg.flags = flags | ARG_NO_VALUE;
    arg.help = std::move(help);
    return arg;
}

// Flag words of the descriptors, by what they say.
constexpr u32 mandatory_string = 0x11241101;
constexpr u32 optional_integer = 0x21241808;
constexpr u32 optional_string_list_upper_case = 0x22241802;
constexpr u32 optional_boolean_upper_case = 0x22241804;

// One bound serves both the DebugLevel help text and its range check, so the two cannot disagree.
constexpr s32 max_debug_level = 10;

// Builds an optional integer descriptor; its default is held as text, as for every other kind of
// setting.
cmdline_arg integer_arg(const char* name, const char* type_name, std::string help,
                        std::string default_text) {
    cmdline_arg arg = make_arg(name, type_name, optional_integer, std::move(help));
    arg.default_text = std::move(default_text);
    return arg;
}

// The range is stored as a two-entry list, minimum then maximum, and integer_range_validator is
// attached to the descriptor to go with it. For example, ShakeLength gets {0,
// csum_max_variable_length}.
void set_range(cmdline_arg* arg, s32 minimum, s32 maximum) {
    arg->list_count = 2;
    arg->range = {minimum, maximum};
    arg->validator = integer_range_validator;
}

// MD5 and SHA-1 only when asked for: the default is every other digest.
constexpr u32 first_default_digest = 2;

} // namespace

// The push order below fixes each setting's index: Action 0, InputFile 1, PropertiesFile 2,
// ChecksumAlgorithms 3, LogDirectory 4, LogFile 5, ShakeLength 6, DebugLevel 7,
// ExitCodeForMismatch 8, Verbose 9. This matches tamro_csum_arg, so a new setting must go into
// both at the same place.
void build_tamro_csum_table(utility_run* run) {
    std::vector<cmdline_arg>& table = run->args.args;
    // Clearing first keeps a second build from appending a second set, which would leave the enum
    // indexes pointing at the old entries.
    table.clear();

    cmdline_arg action = make_arg("Action", "", mandatory_string, "");
    action.list = {"Generate", "Compare"};
    action.list_count = static_cast<u32>(action.list.size());
    // The help texts pair with the list entries by position: the first describes Generate, the
    // second Compare.
    action.value_help = {
        "Compute specified checksums on the input file and\nstore them in the checksums "
        "properties file.",
        "Compute checksums listed in the checksums properties file on the \ninput file and "
        "verify that each checksum matches."};
    action.validator = string_list_validator;
    table.push_back(action);

    cmdline_arg input = make_arg("InputFile", "filename", mandatory_string,
                                 "Compute and compare checksums on this file.");
    input.validator = validate_input_file_A;
    table.push_back(input);

    cmdline_arg properties =
        make_arg("PropertiesFile", "filename", mandatory_string,
                 "This file holds the input file checksums in <name>=<value> format.");
    properties.validator = validate_output_file_A;
    table.push_back(properties);

    cmdline_arg algorithms = make_arg("ChecksumAlgorithms", "", optional_string_list_upper_case,
                                      "All listed checksums are computed in generate mode.\nThis "
                                      "argument is ignored in compare mode.");
    // The accepted names come from csum_names in its own order, so adding a digest there adds it
    // here as well.
    for (const csum_name& n : csum_names) {
        algorithms.list.emplace_back(n.display);
    }
    algorithms.list_count = static_cast<u32>(algorithms.list.size());
    algorithms.default_text.clear();
    // The default joins the display names from index first_default_digest onward, separated by
    // commas. With names A, B, C and D, the default is "C,D".
    for (std::size_t i = first_default_digest; i < csum_names.size(); ++i) {
        // The comma goes in only before the second and later names, so the text never starts with
        // one.
        if (!algorithms.default_text.empty()) {
            algorithms.default_text.push_back(',');
        }
        algorithms.default_text += csum_names[i].display;
    }
    algorithms.validator = string_list_list_validator;
    table.push_back(algorithms);

    table.push_back(log_directory_arg(run->cwd));
    // The main opens the log itself once the command line is done.
    table.push_back(log_file_arg(run->base_name, 0));

    cmdline_arg shake = integer_arg(
        "ShakeLength", "non-negative_integer",
        strprintf("Length of Table Hash and SHA-3 shake output, in bytes.\nValid values are from "
                  "zero to %" PRIu32 "\nZero translates internally to %" PRIu32
                  ".\nWith TBH computed the least is %" PRIu32
                  ": the Table Hash needs at least %" PRIu32 " bytes.",
                  csum_max_variable_length, csum_default_variable_length, csum_min_tbh_length,
                  csum_min_tbh_length),
        "256");
    // The range accepts zero, which stands for csum_default_variable_length. The TBH minimum is
    // not enforced here because it depends on the algorithm list; tamro_csum_check_settings
    // applies it.
    set_range(&shake, 0, static_cast<s32>(csum_max_variable_length));
    table.push_back(shake);

    cmdline_arg debug =
        integer_arg("DebugLevel", "integer",
                    strprintf("Debug level.  An integer between %" PRId32 " and %" PRId32 ".",
                              s32{0}, max_debug_level),
                    strprintf("%" PRId32, s32{0}));
    // The range and the help text both use 0 and max_debug_level, so the cast to s8 in
    // tamro_csum_work always fits.
    set_range(&debug, 0, max_debug_level);
    table.push_back(debug);

    // No range validator is attached here; tamro_csum_check_settings bounds this value to 0
    // through csum_max_exit_code.
    table.push_back(integer_arg("ExitCodeForMismatch", "integer",
                                "Exit code in compare mode if not all checksum values match.",
                                "1"));

    cmdline_arg verbose = make_arg("Verbose", "boolean_string", optional_boolean_upper_case,
                                   "Toggles running in verbose mode.");
    verbose.default_text = "False";
    verbose.validator = standard_boolean_validator;
    table.push_back(verbose);

    // processing_order gets one zero per entry, so it must be sized after the last push.
    // property_values is emptied, whereas the key-indirection and auth tables give it
    // utility_property_slots entries.
    run->args.processing_order.assign(table.size(), 0);
    run->args.property_values.clear();
}

u8 tamro_csum_check_settings(const utility_run& run) {
    global_context* ctx = run.ctx.get();
    const std::vector<cmdline_arg>& args = run.args.args;

    // Refused in both modes: a script that gives the code for Generate will
    // give it for Compare too, and should learn before it relies on it.
    const s32 mismatch_code = args[csum_arg_exit_code_for_mismatch].converted_value;
    // The message shows the code the parent would actually see, which is the low eight bits. For
    // example, 300 is reported as 44 and 256 as 0.
    if (mismatch_code < 0 || mismatch_code > csum_max_exit_code) {
        fwk_errorf(ctx,
                   "%sExitCodeForMismatch must be from 0 to %" PRId32 " (value is %" PRId32
                   "): the calling program would read it as exit code %" PRId32,
                   run.prefix.c_str(), csum_max_exit_code, mismatch_code,
                   static_cast<s32>(static_cast<u32>(mismatch_code) & 0xffu));
        return 0;
    }
    // Any action other than Generate passes as soon as the exit code is in range, because Compare
    // uses neither the algorithm list nor ShakeLength.
    if (args[csum_arg_action].value != "Generate") {
        return 1;
    }
    u32 which = 0;
    // Converts the comma-separated list into a bit set. A name the converter does not know fails
    // the check here, before the log opens.
    if (csum_list_to_flags(ctx, args[csum_arg_checksum_algorithms].value.c_str(), &which) == 0) {
        utility_fail(run, "Failed converting list of checksum names to bit flags");
        return 0;
    }
    const auto length = static_cast<u32>(args[csum_arg_shake_length].converted_value);
    // The check fires only when the TBH bit is set and the length is nonzero but below
    // csum_min_tbh_length. Zero passes because it stands for the default length.
    if ((which & multihash_bits[csum_tbh_index]) != 0 && length != 0 &&
        length < csum_min_tbh_length) {
        fwk_errorf(ctx,
                   "%sShakeLength must be at least %" PRIu32 " when TBH is computed (value is "
                   "%" PRIu32 "): the Table Hash needs at least %" PRIu32 " bytes of output",
                   run.prefix.c_str(), csum_min_tbh_length, length, csum_min_tbh_length);
        return 0;
    }
    return 1;
}

// Both file names are refused if they name the log, and this happens before either file is read or
// written, so neither action can overwrite its own log.
csum_outcome tamro_csum_work(const utility_run& run) {
    global_context* ctx = run.ctx.get();
    const std::vector<cmdline_arg>& args = run.args.args;
    const char* input = args[csum_arg_input_file].value.c_str();
    const char* properties = args[csum_arg_properties_file].value.c_str();
    // DebugLevel was range-checked to 0 through max_debug_level, so narrowing it to s8 keeps its
    // value.
    const auto debug_level = static_cast<s8>(args[csum_arg_debug_level].converted_value);
    if (refuse_log_as_run_file(ctx, "input file", input) == 0 ||
        refuse_log_as_run_file(ctx, "checksums file", properties) == 0) {
        return csum_outcome::failed;
    }

    const std::string& action = args[csum_arg_action].value;
    if (action == "Generate") {
        u32 which = 0;
        // The list is converted again rather than carried over from tamro_csum_check_settings;
        // both conversions read the same table value, so they yield the same flags.
        if (csum_list_to_flags(ctx, args[csum_arg_checksum_algorithms].value.c_str(), &which) ==
            0) {
            utility_fail(run, "Failed converting list of checksum names to bit flags");
            return csum_outcome::failed;
        }
        const auto length = static_cast<u32>(args[csum_arg_shake_length].converted_value);
        // ShakeLength is passed as given, zero included, so the conversion of zero to the default
        // length happens inside compute_file_checksums.
        if (compute_file_checksums(ctx, which, input, properties, length, debug_level) == 0) {
            utility_fail(run, "Failed generating properties file containing file checksums");
            return csum_outcome::failed;
        }
        fwk_printf(ctx, "\nComputed checksums and wrote to properties file \"%s\".\n",
                   shown_text(properties).c_str());
        return csum_outcome::done;
    }
    if (action == "Compare") {
        // Verbose is narrowed to u8 like the other boolean settings; all_matched stays 0 unless
        // verify_file_checksums sets it.
        u8 all_matched = 0;
        const auto verbose = static_cast<u8>(args[csum_arg_verbose].converted_value);
        if (verify_file_checksums(ctx, input, properties, verbose, &all_matched, debug_level) ==
            0) {
            utility_fail(run, "Failed verifying file checksums match values in checksums "
                              "properties file");
            return csum_outcome::failed;
        }
        // A completed comparison with a differing digest is not a failure: it becomes mismatch,
        // and the caller turns that into ExitCodeForMismatch without teardown.
        return all_matched != 0 ? csum_outcome::done : csum_outcome::mismatch;
    }
    // The Action validator admits only Generate and Compare, so this point is reached only if the
    // table and these comparisons disagree.
    utility_fail(run, "Logic error determining action to perform [main]");
    return csum_outcome::failed;
}

// Maps done to 0, mismatch to the configured ExitCodeForMismatch (already checked to lie from 0 to
// 255, so 0 makes a mismatch exit 0), and failed to 1.
int csum_exit_code(const utility_run& run, csum_outcome outcome) {
    switch (outcome) {
    case csum_outcome::done:
        return 0;
    case csum_outcome::mismatch:
        return run.args.args[csum_arg_exit_code_for_mismatch].converted_value;
    case csum_outcome::failed:
        break;
    }
    return 1;
}
