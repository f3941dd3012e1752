// The two key-indirection utilities: tamro_indir creates (or finds) a master
// data set and, unless told not to, a derived data set from it; tamro_sdgen
// writes a derived data set's self-destruct file again from its recovery
// file. Both read the properties file of the "tamro_indir" module.
#pragma once

#include "utilities/utl_startup.h"

inline constexpr utility_description tamro_indir_utility{
    "tamro_indir",
    "Key Indirection Data Set Utility",
    1,
    1,
    "tamro_indir",
    tamro_cmd_init_A,
    tamro_cmd_clean_A,
    "This program generates Key Indirection master and derived Data Sets",
    ""};

inline constexpr utility_description tamro_sdgen_utility{
    "tamro_sdgen",
    "Key Indirection Self-Destruct File Generation Utility",
    1,
    1,
    "tamro_indir",
    tamro_cmd_init_A,
    tamro_cmd_clean_A,
    "This program regenerates the Self-Destruct file of a Key Indirection derived Data Set "
    "from its Self-Destruct Recovery file.",
    ""};

enum tamro_indir_arg : u32 {
    indir_arg_master_directory,
    indir_arg_derived_directory,
    indir_arg_generate_derived,
    indir_arg_configuration_directory,
    indir_arg_log_directory,
    indir_arg_log_file,
    indir_arg_interactive,
    indir_arg_debug_context,
    indir_arg_system_query_program,
    indir_arg_count
};
void build_tamro_indir_table(utility_run* run);

enum tamro_sdgen_arg : u32 {
    sdgen_arg_derived_directory,
    sdgen_arg_configuration_directory,
    sdgen_arg_log_directory,
    sdgen_arg_log_file,
    sdgen_arg_interactive,
    sdgen_arg_debug_context,
    sdgen_arg_system_query_program,
    sdgen_arg_count
};
void build_tamro_sdgen_table(utility_run* run);

// The work of tamro_indir once the run has started: creates or finds the
// master data set and, unless GenerateDerivedDS is off, a derived data set,
// then prints both names. 0 after reporting a failure.
u8 tamro_indir_work(utility_run* run);

// The work of tamro_sdgen once the run has started: writes the self-destruct
// file of the derived data set that the passwords asked for open. 0 after
// reporting a failure.
u8 tamro_sdgen_work(utility_run* run);

// Runs tamro_indir or tamro_sdgen, as `desc` says, from start-up to teardown
// and returns the exit code.
int run_ki_utility(const utility_description& desc, banner_fn banner, int argc,
                   const char* const* argv);
