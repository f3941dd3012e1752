/*
 * Builds tamro's command-line argument table, checks that arguments needed by the chosen action
 * were given, and prints each argument's value beside the setting its owner holds.
 * build_tamro_table resets the processing context, fills the help text and pushes the descriptors
 * in a fixed order, then hooks in tamro_cmd_init_A and tamro_cmd_clean_A, which create and free
 * the properties hash table. command_line_for_tamro checks its inputs, builds the table in its own
 * stack frame and hands it to handle_command_line. The conditional checks share one rule keyed on
 * the action argument's value. tamro_value_print_function, attached to every descriptor by
 * make_arg, reads each setting back through owner_text by argument name.
 */
#include "tamro/tamro_cmdline.h"

#include "crypt/crypt_admin.h"
#include "crypt/crypt_gpg.h"
#include "crypt/crypt_keyentry.h"
#include "crypt/crypt_kf_discovery.h"
#include "crypt/crypt_ki_runtime.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_oscmd.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_sysinfo.h"
#include "fwk/fwk_validate.h"
#include "tamro/tamro_context.h"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Flag words of the table's descriptors, by what they say (all keep the
// letter case of their values and take the last of repeated values).
constexpr u32 mandatory_not_in_properties = 0x11841101; // Action
// Each of the eight words below is used by at least one descriptor in fill_table, and make_arg
// adds ARG_NO_VALUE to whichever word it is given.
constexpr u32 mandatory_positional = 0x11241101;        // the two files
constexpr u32 conditional_with_default = 0x21241401;    // the parameter-word lists
constexpr u32 conditional_boolean = 0x21241404;         // Interactive
constexpr u32 optional_no_default = 0x11241801;
constexpr u32 optional_boolean = 0x21241804;
constexpr u32 optional_not_in_properties = 0x11841801; // ConfigurationDirectory
constexpr u32 optional_with_default = 0x21241801;

// The five groups are listed in the same order as the five help groups set in fill_help, from
// action to other_info.
enum tamro_group : u32 {
    group_action,
    group_file_info,
    group_key_info,
    group_test_info,
    group_other_info
};

// Sets the fields common to every descriptor. Callers then add their own validator, defaulting
// hook, external_setup and default text. The help string is taken by value and moved into the
// descriptor.
cmdline_arg make_arg(const char* name, u32 flags, u32 group, const char* type_name,
                     std::string help) {
    cmdline_arg arg;
    arg.name = name;
    // Every argument starts without a value; the flag words say where one may come from.
    arg.flags = flags | ARG_NO_VALUE;
    arg.group = group;
    arg.type_name = type_name;
    arg.help = std::move(help);
    // Every descriptor prints through tamro_value_print_function, which looks the setting up by
    // arg.name. A new argument therefore also needs a branch in owner_text, or its owner value
    // prints as "Unrecognized argument!".
    arg.value_print = tamro_value_print_function;
    return arg;
}

// An argument whose value is one of a list, each element with its own help.
cmdline_arg make_list_arg(const char* name, u32 flags, u32 group,
                          std::initializer_list<std::pair<const char*, const char*>> elements) {
    // List arguments keep an empty type name and help. Their help comes per element instead.
    cmdline_arg arg = make_arg(name, flags, group, "", "");
    // list and value_help grow in step, so the help for element i sits at index i in both.
    for (const auto& [value, help] : elements) {
        arg.list.emplace_back(value);
        arg.value_help.emplace_back(help);
    }
    // Set after the loop, so it equals the number of elements given. An empty initializer list
    // leaves it at 0.
    arg.list_count = static_cast<u32>(arg.list.size());
    // Every list argument gets string_list_validator. Non-list descriptors set their own validator
    // or none.
    arg.validator = string_list_validator;
    return arg;
}

void fill_help(program_help_info* help) {
    *help = program_help_info{};
    help->banner = show_tamro_banner;
    help->description1 = "This program encrypts and decrypts files using one-time pad encryption.";
    help->description2 =
        "The pad is generated based on user input.  The input plain text\nmay also be encrypted "
        "before it is XORed with the one-time pad.\n\nSee the user's manual for more details.";
    // Each group is a name, a short description and extra notes. Three of the five groups have an
    // empty third entry.
    help->groups = {
        {"action", "These arguments determine what high-level action the program will perform.",
         ""},
        {"file_info",
         "These arguments specify the input/output files required for encryption/decryption.",
         "The input and output files must not be the same."},
        {"key_info", "These arguments determine how the program gets key information.",
         "Key information includes the password and an optional list of keyfiles.\n\nKey "
         "information is always entered as separate lines.\nFor example, the password must be "
         "entered on a line by itself.\n\nThe password may contain multibyte characters.\nThe "
         "list of keyfiles may contain multibyte characters.\nKeyfile contents are always "
         "treated as binary data."},
        {"test_info", "These arguments determine what tests to run in testing mode.", ""},
        {"other_info", "This group includes all other program arguments.", ""},
    };
}

// The order of the push_back calls gives each argument its index. Action is pushed first, and
// conditional_requirement reads it back by the index tamro_arg_action, so moving it would make the
// checks read another argument. temp_dir becomes the LogDirectory default.
void fill_table(std::vector<cmdline_arg>& table, const std::string& temp_dir) {
    // Clearing first makes a second call rebuild the table instead of appending to it. The reserve
    // uses tamro_arg_count, the same count build_tamro_table gives processing_order.
    table.clear();
    table.reserve(tamro_arg_count);

    cmdline_arg action = make_list_arg(
        "Action", mandatory_not_in_properties, group_action,
        {{"Encrypt", "Write an encrypted version of the plain text input file to the output file."},
         {"Decrypt",
          "Write a plain text version of the encrypted input file to the output file."}});
    // external_setup hands the value to the action's owner, and owner_text reads it back with
    // get_action_value for printing.
    action.external_setup = set_action_value_A;
    table.push_back(std::move(action));

    cmdline_arg input =
        make_arg("InputFile", mandatory_positional, group_file_info, "input_file_name",
                 "This is the file to read  for encryption/decryption.");
    input.validator = validate_input_file_A;
    // InputFile's defaulting hook fails only when the argument has no value and the action is
    // Encrypt or Decrypt.
    input.defaulting = tamro_condreq_infile_A;
    input.external_setup = set_input_file_A;
    table.push_back(std::move(input));

    cmdline_arg output =
        make_arg("OutputFile", mandatory_positional, group_file_info, "output_file_name",
                 "This is the file to write for encryption/decryption.");
    output.validator = validate_output_file_A;
    output.defaulting = tamro_condreq_outfile_A;
    output.external_setup = set_output_file_A;
    table.push_back(std::move(output));

    cmdline_arg pad =
        make_list_arg("OneTimePadAlgorithm", conditional_with_default, group_other_info,
                      {{"PadNone", "Omit one-time Pad"},
                       {"PadSimpleDirect", "Pad with direct CSPRNG output"},
                       {"PadSimpleScrambled", "Pad with scrambled CSPRING output"},
                       {"PadUniform", "Pad with Uniformly-distributed bytes"},
                       {"PadKeyspace", "Pad with Keyspace and CSPRNG"}});
    pad.default_text = "PadKeyspace";
    pad.external_setup = set_pad_algorithm_A;
    table.push_back(std::move(pad));

    cmdline_arg plain =
        make_list_arg("PlainTextAlgorithm", conditional_with_default, group_other_info,
                      {{"PlainNull", "No Plain-Text Transformation"},
                       {"PlainBLS", "Transform Plain Text with BLS"},
                       {"PlainPVS", "Transform Plain Text with PVS"},
                       {"PlainAES128", "Transform Plain Text with AES128"}});
    plain.default_text = "PlainBLS";
    plain.external_setup = set_plaintext_algorithm_A;
    table.push_back(std::move(plain));

    cmdline_arg rekey =
        make_list_arg("PlainTextReKeyFrequency", conditional_with_default, group_other_info,
                      {{"ReKeyOuter", "Reset Plain Text Key in outer loop"},
                       {"ReKeyMiddle", "Reset Plain Text Key in middle loop"},
                       {"ReKeyInner", "Reset Plain Text Key in inner loop"}});
    rekey.default_text = "ReKeyInner";
    rekey.external_setup = set_pt_rekey_frequency_A;
    table.push_back(std::move(rekey));

    cmdline_arg interactive =
        make_arg("Interactive", conditional_boolean, group_key_info, "boolean_string",
                 strprintf("If this argument is %s, the program prompts for key information.\n\n"
                           "If this argument is %s, the program reads key information from "
                           "standard input.",
                           "True", "False"));
    interactive.default_text = "True";
    interactive.validator = standard_boolean_validator;
    // A missing Interactive is rejected only under Encrypt or Decrypt. For any other action, no
    // value passes.
    interactive.defaulting = tamro_condreq_interactive_A;
    interactive.external_setup = set_interactive_mode_A;
    table.push_back(std::move(interactive));

    cmdline_arg keyfiles_base =
        make_arg("KeyfilesBaseDirectory", optional_no_default, group_other_info, "directory",
                 "Specifies the full pathname of the keyfiles base directory.\n\nNormally "
                 "specified in the configuration file and/or the keyfile entries list.");
    // KeyfilesBaseDirectory and ConfigurationDirectory use the read-only directory check. The key
    // indirection and log directories use validate_directory_A.
    keyfiles_base.validator = validate_ro_directory_A;
    keyfiles_base.external_setup = set_keyfiles_base_dir_A;
    table.push_back(std::move(keyfiles_base));

    cmdline_arg complexity = make_arg(
        "MandatoryPwCharComplexity", optional_boolean, group_other_info, "boolean_value_string",
        strprintf("By default, the password complexity checking rules require a specific "
                  "minimum\nnumber of upper-case, lower-case, and special characters.  This "
                  "argument\nprovides a way to disable these checks.  Normally they should be "
                  "enabled.\nIf you are using a multi-byte character set that does not have the "
                  "concept\nof upper-case, lower-case, or special characters, you may need to set "
                  "this\nto %s.  The default value is %s.",
                  "False", "True"));
    // The help text above prints True as the default, so the two must change together.
    complexity.default_text = "True";
    complexity.validator = standard_boolean_validator;
    complexity.external_setup = set_pw_chr_complex_flag_A;
    table.push_back(std::move(complexity));

    cmdline_arg config = make_arg("ConfigurationDirectory", optional_not_in_properties,
                                  group_other_info, "directory",
                                  strprintf("Sets the configuration directory.\n\nDefaults to "
                                            "<current_working_directory>/%s%s.",
                                            "config_", "tamro"));
    config.validator = validate_ro_directory_A;
    // The configuration directory has its own defaulting hook, handle_config_dir_arg, instead of a
    // conditional check. The help names <current_working_directory>/config_tamro as its default.
    config.defaulting = handle_config_dir_arg;
    config.external_setup = set_config_directory_A;
    table.push_back(std::move(config));

    cmdline_arg ki_mode = make_list_arg(
        "KeyIndirectionMode", optional_with_default, group_other_info,
        {{"Disabled", "The Key Indirection feature will not be used."},
         {"Enabled",
          "The Key Indirection feature will be used if there is a valid KI data set\nin the KI "
          "base directory corresponding to the current passphrase.\n\nIf not, the Key "
          "Indirection feature will not be used."},
         {"Required",
          "The Key Indirection feature will be used if there is a valid KI data set\nin the KI "
          "base directory corresponding to the current passphrase.\n\nIf not, this program "
          "will fail."}});
    // Disabled by default, so key indirection is off unless asked for. owner_text reads this
    // setting back from the KI flags, not the admin bytes.
    ki_mode.default_text = "Disabled";
    ki_mode.external_setup = set_ki_flags_A;
    table.push_back(std::move(ki_mode));

    cmdline_arg ki_base =
        make_arg("KeyIndirectionBaseDirectory", optional_no_default, group_other_info, "directory",
                 "Specifies the full pathname of the Key Indirection base directory.");
    ki_base.validator = validate_directory_A;
    ki_base.external_setup = set_ki_base_dir_A;
    table.push_back(std::move(ki_base));

    cmdline_arg log_dir =
        make_arg("LogDirectory", optional_with_default, group_other_info, "directory",
                 "Sets the log directory.\n\nIt must be specified on the "
                 "commmand line or in the configuration file.");
    // Without LogDirectory the log goes to the user temporary directory fetched in
    // build_tamro_table. The TEMP hint in command_line_for_tamro matches this default.
    log_dir.default_text = temp_dir;
    // The longest value the setting keeps: a longer one is refused, not cut.
    log_dir.max_value_length = static_cast<u32>(max_dir_length);
    log_dir.validator = validate_directory_A;
    log_dir.external_setup = set_log_directory_A;
    table.push_back(std::move(log_dir));

    cmdline_arg log_file = make_arg("LogFile", optional_with_default, group_other_info, "filename",
                                    "Sets the log file name.\n\nIt has an internal default "
                                    "value.\nIt can also be specified in the configuration file.");
    log_file.default_text = "tamro.txt";
    // Bounded by max_fname_length in the same way as LogDirectory is bounded by max_dir_length.
    log_file.max_value_length = static_cast<u32>(max_fname_length);
    // The log opens as soon as its name is applied, in the directory set just before.
    log_file.setup_byte = 1;
    log_file.external_setup = set_log_file_fname_A;
    table.push_back(std::move(log_file));

    // Program defaults are bare names: they are looked up beside the running
    // program, then on PATH.
    cmdline_arg gpg_prog =
        make_arg("GpgProgramFullPathname", optional_with_default, group_other_info, "file",
                 "Specifies the full pathname of the GPG executable.\n\n"
                 "Normally only listed in the configuration file.");
    gpg_prog.default_text = gpg_default_program;
    gpg_prog.external_setup = set_gpg_prog_A;
    table.push_back(std::move(gpg_prog));

    cmdline_arg gpg_home =
        make_arg("GpgHomeDirFullPathname", optional_no_default, group_other_info, "directory",
                 "Specifies the full pathname of the GPG home directory.\n\n"
                 "Normally only listed in the configuration file.");
    // No default and no validator are set here, so any text given goes to set_gpg_home_A as it
    // stands.
    gpg_home.external_setup = set_gpg_home_A;
    table.push_back(std::move(gpg_home));

    cmdline_arg pipe_util =
        make_arg("PipeUtilProgram", optional_with_default, group_other_info, "program_path",
                 "Specifies the full pathname of the Pipe Utility "
                 "executable.\n\nNormally defaults to pipe_util.");
    pipe_util.default_text = "pipe_util";
    pipe_util.external_setup = set_pipe_util_path_A;
    table.push_back(std::move(pipe_util));

    cmdline_arg sys_query =
        make_arg("SystemQueryProgram", optional_with_default, group_other_info, "program_path",
                 "Specifies the full pathname of the System Info Query "
                 "Utility executable.\n\nNormally defaults to tamro_sysq.");
    sys_query.default_text = "tamro_sysq";
    sys_query.external_setup = set_sys_query_prog_path_A;
    table.push_back(std::move(sys_query));

    cmdline_arg mode =
        make_list_arg("EncryptionModeFlag", conditional_with_default, group_other_info,
                      {{"Simple", "Simple Mode"}, {"Normal", "Normal Mode"}});
    // Normal is the default mode. owner_text reports it from the mode bits of the admin bytes.
    mode.default_text = "Normal";
    mode.external_setup = set_mode_flag_A;
    table.push_back(std::move(mode));

    cmdline_arg save_ab = make_arg(
        "SaveAdminBytes", optional_boolean, group_other_info, "boolean_value_string",
        strprintf("Toggles writing the admin bytes at the start of each encrypted file\nduring "
                  "encryption, and reading them from the start of each encrypted\nfile during "
                  "decryption.  The default is %s.",
                  "True"));
    save_ab.default_text = "True";
    save_ab.validator = standard_boolean_validator;
    save_ab.external_setup = set_save_ab_flag_A;
    table.push_back(std::move(save_ab));
}

// The shared rule of the conditional requirements: an argument with a value
// passes; one without fails only when the table's first argument, the action,
// holds one of `actions` (exactly as written).
u8 conditional_requirement(global_context* ctx, arg_proc_context* args, u32 index,
                           std::span<const std::string_view> actions, const char* message) {
    // The hook's own index selects the argument being checked. A null result or an empty table
    // fails without a message.
    cmdline_arg* arg = get_cmdline_arg(args, index);
    if (arg == nullptr || args->args.empty()) {
        return 0;
    }
    // Once ARG_NO_VALUE is cleared the argument holds a value, and it passes whatever the action.
    if ((arg->flags & ARG_NO_VALUE) == 0) {
        return 1;
    }
    // Example: with OutputFile missing and Action=Encrypt, the check reaches the message and
    // fails. With no action value at all, it passes at the next test, because an action without a
    // value never triggers the requirement.
    const cmdline_arg& action = args->args[tamro_arg_action];
    if ((action.flags & ARG_NO_VALUE) != 0 ||
        std::find(actions.begin(), actions.end(), action.value) == actions.end()) {
        return 1;
    }
    // Only this path reports. The early return 0 for a missing argument or an empty table is
    // silent.
    fwk_error(ctx, message);
    return 0;
}

// The actions under which the checks want their argument.
constexpr std::array<std::string_view, 2> file_actions{"Encrypt", "Decrypt"};
constexpr std::array<std::string_view, 2> test_actions{"Test", "perfTest"};
// test_actions covers both test actions, while unit_test_actions holds only Test. So the
// testing-root and unit-test-subdirectory checks do not apply under perfTest.
constexpr std::array<std::string_view, 1> unit_test_actions{"Test"};

// Pairs a masked setting value with the list name printed for it.
struct enum_name {
    u32 value;
    const char* name;
};

// "<name> (0x%08lx)" for a known masked value, else the unknown text with it.
std::string enum_text(u32 masked, std::initializer_list<enum_name> names, const char* unknown) {
    // Linear search in which the first match wins. Example: an entry whose value is 0x10 gives
    // "Name (0x00000010)".
    for (const enum_name& n : names) {
        if (n.value == masked) {
            return strprintf("%s (0x%08lx)", n.name, static_cast<unsigned long>(masked));
        }
    }
    // With no match the number still shows, after the unknown text and without parentheses, as in
    // "Unknown ... 0x00000010".
    return strprintf("%s 0x%08lx", unknown, static_cast<unsigned long>(masked));
}

// Any non-zero byte reads as True.
const char* true_false(u8 value) {
    return value != 0 ? "True" : "False";
}

// The setting behind one argument as its owner holds it; 0 after reporting a
// failed read-back.
u8 owner_text(global_context* ctx, const std::string& name, std::string* text) {
    // Reports the message and yields 0, so each branch can return it directly.
    auto fail = [ctx](const char* message) {
        fwk_error(ctx, message);
        return u8{0};
    };
    // Four branches read this same admin bytes word, and each masks out a different setting.
    auto admin_word = [ctx](u32* word) { return get_admin_bytes_context(ctx, word); };
    // Only one branch runs per call, so the word is read fresh each time it is used.
    u32 word = 0;

    // Names are compared in full and by case, so they must match the names pushed in fill_table
    // exactly.
    if (name == "Action") {
        return get_action_value(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting action value");
    }
    if (name == "ConfigurationDirectory") {
        return get_config_directory(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting configuration directory");
    }
    if (name == "InputFile") {
        return get_input_file(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting input file value");
    }
    if (name == "OutputFile") {
        return get_output_file(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting output file value");
    }
    if (name == "Interactive") {
        *text = true_false(get_interactive_mode(ctx));
        return 1;
    }
    if (name == "PlainTextReKeyFrequency") {
        if (admin_word(&word) == 0) {
            return fail("tamro_value_print_function(): Failed getting admin bytes value [rekey]");
        }
        *text = enum_text(word & ab_rekey_mask,
                          {{ab_rekey_outer, "ReKeyOuter"},
                           {ab_rekey_middle, "ReKeyMiddle"},
                           {ab_rekey_inner, "ReKeyInner"}},
                          "Unknown plain text re-key frequency");
        return 1;
    }
    if (name == "OneTimePadAlgorithm") {
        if (admin_word(&word) == 0) {
            return fail("tamro_value_print_function(): Failed getting admin bytes value [pad]");
        }
        *text = enum_text(word & ab_pad_mask,
                          {{ab_pad_none, "PadNone"},
                           {ab_pad_simple_direct, "PadSimpleDirect"},
                           {ab_pad_simple_scrambled, "PadSimpleScrambled"},
                           {ab_pad_uniform, "PadUniform"},
                           {ab_pad_keyspace, "PadKeyspace"}},
                          "Unknown one-time pad generation algorithm");
        return 1;
    }
    if (name == "PlainTextAlgorithm") {
        if (admin_word(&word) == 0) {
            return fail("tamro_value_print_function(): Failed getting admin bytes value [plain]");
        }
        *text = enum_text(word & ab_plain_mask,
                          {{ab_plain_null, "PlainNull"},
                           {ab_plain_bls, "PlainBLS"},
                           {ab_plain_pvs, "PlainPVS"},
                           {ab_plain_aes128, "PlainAES128"}},
                          "Unknown plain text algorithm");
        return 1;
    }
    if (name == "KeyIndirectionMode") {
        u32 flags = 0;
        if (get_ki_flags(ctx, &flags) == 0) {
            return fail("tamro_value_print_function(): Failed getting Key Indirection flags "
                        "value [KI mode]");
        }
        *text = enum_text(flags & ki_requested_mask,
                          {{ki_requested_disabled, "Disabled"},
                           {ki_requested_enabled, "Enabled"},
                           {ki_requested_required, "Required"}},
                          "Unknown Key Indirection mode");
        return 1;
    }
    if (name == "EncryptionModeFlag") {
        if (admin_word(&word) == 0) {
            return fail("tamro_value_print_function(): Failed getting admin bytes value [mode]");
        }
        *text =
            enum_text(word & ab_mode_mask, {{ab_mode_simple, "Simple"}, {ab_mode_normal, "Normal"}},
                      "Unknown encryption mode flag");
        return 1;
    }
    if (name == "LogDirectory") {
        return get_log_directory(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting log directory");
    }
    if (name == "LogFile") {
        return get_log_file_fname(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting log file name");
    }
    if (name == "MandatoryPwCharComplexity") {
        u8 flag = 0;
        if (get_pw_chr_complex_flag(ctx, &flag) == 0) {
            return fail("tamro_value_print_function(): Failed getting Mandatory Password Char "
                        "Complexity value");
        }
        *text = true_false(flag);
        return 1;
    }
    if (name == "GpgProgramFullPathname") {
        return get_gpg_prog(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting GPG executable full "
                          "pathname");
    }
    if (name == "GpgHomeDirFullPathname") {
        return get_gpg_home(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting GPG home directory full "
                          "pathname");
    }
    if (name == "KeyfilesBaseDirectory") {
        return get_keyfiles_base_dir(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting keyfiles base directory "
                          "full pathname");
    }
    if (name == "KeyIndirectionBaseDirectory") {
        // This getter fills a caller buffer. The array starts zeroed, and its contents are copied
        // into text up to the first NUL.
        std::array<char, ki_base_dir_size> dir{};
        if (get_ki_base_dir(ctx, dir.data()) == 0) {
            return fail("tamro_value_print_function(): Failed getting key indirection base "
                        "directory full pathname");
        }
        *text = dir.data();
        return 1;
    }
    if (name == "PipeUtilProgram") {
        return get_pipe_util_path(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting pipe utility program "
                          "full pathname");
    }
    if (name == "SystemQueryProgram") {
        return get_sys_query_prog_path(ctx, text) != 0
                   ? 1
                   : fail("tamro_value_print_function(): Failed getting system info query "
                          "program full pathname");
    }
    if (name == "SaveAdminBytes") {
        *text = true_false(get_save_ab_flag(ctx));
        return 1;
    }
    *text = "Unrecognized argument!";
    return 1;
}

} // namespace

u8 build_tamro_table(global_context* ctx, arg_proc_context* args, program_help_info* help,
                     s8 trace_level, u8 no_usage) {
    // Nothing is written when either pointer is null.
    if (args == nullptr || help == nullptr) {
        return 0;
    }
    *args = arg_proc_context{};
    fill_help(help);
    std::string temp_dir;
    if (get_user_temp_dir(ctx, &temp_dir) == 0) {
        fwk_error(ctx, "command_line_for_tamro(): Failed getting user-level temporary directory "
                       "value");
        return 0;
    }
    fill_table(args->args, temp_dir);
    // One zero entry per argument, sized by the same count as the reserve in fill_table.
    args->processing_order.assign(tamro_arg_count, 0);
    // no_usage adds PROC_NO_USAGE to the fixed processing flags.
    args->processing_flags = tamro_processing_flags | (no_usage != 0 ? PROC_NO_USAGE : 0);
    args->help_info = help;
    // The init and cleanup hooks work as a pair: init creates args->properties and cleanup frees
    // it.
    args->init_fn = tamro_cmd_init_A;
    args->cleanup_fn = tamro_cmd_clean_A;
    args->trace_level = trace_level;
    args->config_module = "tamro";
    // One empty string for each of the tamro_property_slots property value slots.
    args->property_values.assign(tamro_property_slots, std::string());
    return 1;
}

// Checks its inputs in order and returns 0 with a message on the first bad one. A null ctx goes to
// null_context_error, which also supplies the return value.
u8 command_line_for_tamro(global_context* ctx, s32 argc, const char* const* argv, u8* usage_shown,
                          s8 trace_level, u8 no_usage) {
    if (ctx == nullptr) {
        return null_context_error("command_line_for_tamro");
    }
    if (argc <= 0) {
        fwk_error(ctx, "command_line_for_tamro(): Must specify at least one argument");
        return 0;
    }
    if (argv == nullptr) {
        fwk_error(ctx, "command_line_for_tamro(): The argv may not be a null pointer");
        return 0;
    }
    if (usage_shown == nullptr) {
        fwk_error(ctx, "command_line_for_tamro(): The pointer to the Only Displayed Help "
                       "variable may not be null");
        return 0;
    }
    // A negative level read as a byte is above the limit as well.
    if (static_cast<u8>(trace_level) > static_cast<u8>(tamro_max_trace_level)) {
        fwk_errorf(ctx,
                   "command_line_for_tamro(): Invalid debug level %d.  Valid range is %d to %d.",
                   static_cast<int>(trace_level), 0, static_cast<int>(tamro_max_trace_level));
        return 0;
    }

    // Both objects live in this stack frame, and args->help_info points at help. They outlive
    // handle_command_line because that call ends within this function.
    program_help_info help;
    arg_proc_context args;
    if (build_tamro_table(ctx, &args, &help, trace_level, no_usage) == 0) {
        return 0;
    }
    // With tracing on, each argv entry is echoed through shown_text, and a null entry prints as
    // empty.
    if (trace_level != 0) {
        for (s32 i = 0; i < argc; ++i) {
            fwk_printf(ctx, "argv[%02lu]=\"%s\"\n", static_cast<unsigned long>(i),
                       shown_text(argv[i] != nullptr ? argv[i] : "").c_str());
        }
        fwk_print(ctx, "\n");
    }
    if (handle_command_line(ctx, &args, static_cast<u32>(argc), argv) == 0) {
        // The hint names TEMP and LogDirectory because the LogDirectory default is the user
        // temporary directory. It comes before the general failure message.
        if (log_file_failed(ctx)) {
            fwk_error(ctx, "command_line_for_tamro(): The log file could not be opened; set TEMP, "
                           "or give LogDirectory=<directory>, to write it in another directory");
        }
        fwk_error(ctx, "command_line_for_tamro(): Failed when reading and validating command "
                       "line arguments");
        return 0;
    }
    *usage_shown = args.help_version_handled;
    return 1;
}

// Runs as args->init_fn. It allocates a small string-keyed hash table for configuration properties
// and stores it in args->properties only when the allocation succeeds and yields a table.
u8 tamro_cmd_init_A(global_context* ctx, arg_proc_context* args, u32) {
    if (ctx == nullptr) {
        return null_context_error("tamro_cmd_init_A");
    }
    if (args == nullptr) {
        return 0;
    }
    hash_table* table = nullptr;
    if (get_small_hash_table(ctx, &table, 1, HASH_KEY_STRING) == 0 || table == nullptr) {
        fwk_error(ctx, "tamro_cmd_init_A(): Failed to allocate config properties hash table");
        return 0;
    }
    args->properties = table;
    return 1;
}

// Runs as args->cleanup_fn. It frees the table made by tamro_cmd_init_A and then clears the
// pointer, so a repeat call passes null.
u8 tamro_cmd_clean_A(global_context* ctx, arg_proc_context* args, u32) {
    if (ctx == nullptr) {
        return null_context_error("tamro_cmd_clean_A");
    }
    if (args == nullptr) {
        return 0;
    }
    // Processing that failed before the init function ran has no table to give
    // back; the pool takes an empty chain as done.
    if (free_small_hash_table(ctx, args->properties, args->properties, 1) == 0) {
        fwk_error(ctx, "tamro_cmd_clean_A(): Failed to free config properties hash table");
        return 0;
    }
    args->properties = nullptr;
    return 1;
}

// Prints two lines per argument: its command-line state with a four-letter code, then the value
// its owner holds. Example: a value given only on the command line, with the framework flags set
// to match, gives the code VyDnFnLy.
u8 tamro_value_print_function(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("tamro_value_print_function");
    }
    cmdline_arg* arg = get_cmdline_arg(args, index);
    if (arg == nullptr) {
        return 0;
    }
    const fwk_context* fwk = get_fwk(ctx);
    // When running_unit_perf_tests is set, the output is framed by ignore_lines_begin and
    // ignore_lines_end.
    const bool framed = fwk != nullptr && fwk->running_unit_perf_tests != 0;
    const bool has_value = (arg->flags & ARG_NO_VALUE) == 0;
    const std::string code = strprintf("V%cD%cF%cL%c", has_value ? 'y' : 'n',
                                       (arg->flags & ARG_FROM_DEFAULT) != 0 ? 'y' : 'n',
                                       (arg->flags & ARG_FROM_PROPERTIES) != 0 ? 'y' : 'n',
                                       (arg->flags & ARG_FROM_CMDLINE) != 0 ? 'y' : 'n');
    if (framed) {
        fwk_printf(ctx, "%s\n", ignore_lines_begin);
    }
    if (!has_value) {
        fwk_printf(ctx, "[%s] Argument \"%s\" has no value\n", code.c_str(), arg->name.c_str());
    } else {
        fwk_printf(ctx, "[%s] Argument \"%s\"=\"", code.c_str(), arg->name.c_str());
        fwk_print(ctx, shown_text(arg->value));
        fwk_print(ctx, "\"");
        // INTEGER is tested before BOOLEAN, so a descriptor carrying both flags prints as an
        // integer.
        if ((arg->flags & ARG_TYPE_INTEGER) != 0) {
            fwk_printf(ctx, " (signed_intger: %ld)\n", static_cast<long>(arg->converted_value));
        } else if ((arg->flags & ARG_TYPE_BOOLEAN) != 0) {
            fwk_printf(ctx, " (boolean: %s)\n", arg->converted_value != 0 ? "TRUE" : "FALSE");
        } else {
            fwk_print(ctx, "\n");
        }
    }
    std::string text;
    // A failed read-back returns 0 after the first line is printed. owner_text has already
    // reported the error.
    if (owner_text(ctx, arg->name, &text) == 0) {
        return 0;
    }
    fwk_printf(ctx, "     [CTX] Argument \"%s\"=\"", arg->name.c_str());
    fwk_print(ctx, shown_text(text));
    fwk_print(ctx, "\"\n");
    if (framed) {
        fwk_printf(ctx, "%s\n", ignore_lines_end);
    }
    return 1;
}

// Each conditional check only binds its action set and message to the shared rule in
// conditional_requirement.
u8 tamro_condreq_infile_A(global_context* ctx, arg_proc_context* args, u32 index) {
    return conditional_requirement(
        ctx, args, index, file_actions,
        "tamro_condreq_infile_A(): InputFile must be specified when encrypting or decrypting");
}

u8 tamro_condreq_outfile_A(global_context* ctx, arg_proc_context* args, u32 index) {
    return conditional_requirement(
        ctx, args, index, file_actions,
        "tamro_condreq_outfile_A(): OutputFile must be specified when encrypting or decrypting");
}

u8 tamro_condreq_interactive_A(global_context* ctx, arg_proc_context* args, u32 index) {
    return conditional_requirement(ctx, args, index, file_actions,
                                   "tamro_condreq_interactive_A(): Interactive must be specified "
                                   "when encrypting or decrypting");
}

u8 tamro_condreq_enc_algorithm_A(global_context* ctx, arg_proc_context* args, u32 index) {
    return conditional_requirement(ctx, args, index, file_actions,
                                   "tamro_condreq_enc_algorithm_A(): EncryptionAlgorithm must be "
                                   "specified when encrypting or decrypting");
}

// Requires a value under either Test or perfTest.
u8 tamro_condreq_tests_to_run_A(global_context* ctx, arg_proc_context* args, u32 index) {
    return conditional_requirement(ctx, args, index, test_actions,
                                   "tamro_condreq_tests_to_run_A(): TestsToRun must be specified "
                                   "when running unit or performance tests");
}

// Only the unit-test action Test makes this argument required.
u8 tamro_condreq_testing_root_dir_A(global_context* ctx, arg_proc_context* args, u32 index) {
    return conditional_requirement(ctx, args, index, unit_test_actions,
                                   "tamro_condreq_testing_root_dir_A(): TestingRootDirectory must "
                                   "be specified when running unit tests");
}

u8 tamro_condreq_unit_test_subdir_A(global_context* ctx, arg_proc_context* args, u32 index) {
    return conditional_requirement(ctx, args, index, unit_test_actions,
                                   "tamro_condreq_unit_test_subdir_A(): UnitTestSubdirName must be "
                                   "specified when running unit tests");
}

// Full usage shows the encryption parameters and nothing else. Brief or version usage prints the
// title and version, framed under tests. Any other flags print nothing.
void show_tamro_banner(global_context* ctx, u32 usage_flags) {
    if ((usage_flags & USAGE_FULL) != 0) {
        show_encryption_parameters(ctx);
        return;
    }
    if ((usage_flags & (USAGE_BRIEF | USAGE_VERSION)) == 0) {
        return;
    }
    const fwk_context* fwk = get_fwk(ctx);
    const bool framed = fwk != nullptr && fwk->running_unit_perf_tests != 0;
    if (framed) {
        fwk_printf(ctx, "\n\n%s\n", ignore_lines_begin);
    }
    fwk_printf(ctx, "\n%s, Version %s\n", tamro_product_title, tamro_product_version);
    if (framed) {
        fwk_printf(ctx, "\n%s\n", ignore_lines_end);
    }
}
