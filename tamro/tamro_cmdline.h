// The main program's command-line unit: its argument table of twenty settings
// with groups and usage texts, the value print function, the conditional
// requirement checks (three that the table uses and four for arguments it does
// not have), the banner, and the global init and cleanup functions of argument
// processing, which the passphrase-file and key-indirection utilities use for
// their own tables as well.
#pragma once

#include "fwk/fwk_args.h"

// Positions of the main program's arguments in its table. The first three are
// mandatory and may be given by position.
enum tamro_arg : u32 {
    tamro_arg_action,
    tamro_arg_input_file,
    tamro_arg_output_file,
    tamro_arg_one_time_pad_algorithm,
    tamro_arg_plain_text_algorithm,
    tamro_arg_plain_text_rekey_frequency,
    tamro_arg_interactive,
    tamro_arg_keyfiles_base_directory,
    tamro_arg_mandatory_pw_char_complexity,
    tamro_arg_configuration_directory,
    tamro_arg_key_indirection_mode,
    tamro_arg_key_indirection_base_directory,
    tamro_arg_log_directory,
    tamro_arg_log_file,
    tamro_arg_gpg_program_full_pathname,
    tamro_arg_gpg_home_dir_full_pathname,
    tamro_arg_pipe_util_program,
    tamro_arg_system_query_program,
    tamro_arg_encryption_mode_flag,
    tamro_arg_save_admin_bytes,
    tamro_arg_count
};

// Processing flags of the table: named syntax, values not shown, an
// unrecognized argument fails, global context required.
inline constexpr u32 tamro_processing_flags =
    PROC_NAMED | PROC_VALUES_HIDDEN | PROC_UNKNOWN_FAILS | PROC_CTX_REQUIRED;
// Property value slots for the properties file of the module "tamro".
inline constexpr u32 tamro_property_slots = 65;
inline constexpr s8 tamro_max_trace_level = 10;

// Product title and version in the banner.
inline constexpr const char* tamro_product_title = "Ostrel";
inline constexpr const char* tamro_product_version = "1.0";

// Fills `help` and `args` with the main program's table (groups, help texts
// and the twenty descriptors); the LogDirectory default is read from the
// user's temporary directory. 0 after reporting a failure.
u8 build_tamro_table(global_context* ctx, arg_proc_context* args, program_help_info* help,
                     s8 trace_level, u8 no_usage);

// Builds the table and processes the command line and the properties file;
// *usage_shown is 1 when Help or Version was shown and the program is to end.
u8 command_line_for_tamro(global_context* ctx, s32 argc, const char* const* argv, u8* usage_shown,
                          s8 trace_level, u8 no_usage);

// Global init function: takes a cleared copied-string-key hash table from the
// pool as the processing context's properties hash.
u8 tamro_cmd_init_A(global_context* ctx, arg_proc_context* args, u32 index);

// Global cleanup function: gives the properties hash and its nodes back to the
// pools and clears the pointer (kept when the pool refuses them).
u8 tamro_cmd_clean_A(global_context* ctx, arg_proc_context* args, u32 index);

// Value print function of every argument: the value as the command line left
// it, then the setting as its owner holds it.
u8 tamro_value_print_function(global_context* ctx, arg_proc_context* args, u32 index);

// Conditional requirements (defaulting slot): under the actions "Encrypt" and
// "Decrypt" the argument must have a value.
u8 tamro_condreq_infile_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 tamro_condreq_outfile_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 tamro_condreq_interactive_A(global_context* ctx, arg_proc_context* args, u32 index);

// Further checks of the same form, for arguments this table does not have
// (no table uses them yet); the action is the table's first argument:
// EncryptionAlgorithm under "Encrypt" and "Decrypt", TestsToRun under "Test"
// and "perfTest", TestingRootDirectory and UnitTestSubdirName under "Test".
u8 tamro_condreq_enc_algorithm_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 tamro_condreq_tests_to_run_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 tamro_condreq_testing_root_dir_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 tamro_condreq_unit_test_subdir_A(global_context* ctx, arg_proc_context* args, u32 index);

// Banner of the usage text: the encryption parameters with the full usage,
// the title line with the brief usage and the version.
void show_tamro_banner(global_context* ctx, u32 usage_flags);
