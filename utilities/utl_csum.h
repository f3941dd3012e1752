// The checksum utility tamro_csum: its start-up description, argument table
// and work. Generate writes the digests of an input file to a checksums
// properties file; Compare recomputes the digests such a file lists and tells
// whether all still match, a mismatch ending the program with its own exit code.
#pragma once

#include "utilities/utl_startup.h"

inline constexpr utility_description tamro_csum_utility{
    "tamro_csum",
    "Checksum Utility",
    1,
    0,
    "",
    nullptr,
    nullptr,
    "This program computes or verifies checksums on an inputfile.\nThe checksums are stored in a "
    "properties file.",
    "The default set of checksums to compute is: the four SHA-2 checksums, \nthe four SHA-3 "
    "checksums, two Table Hash checksums, and two SHA-3\nshakes.  The Table Hash checksums TBH "
    "and TBHX and the SHA-3 shakes\nare computed with the same number of output bytes.\nMD5 and "
    "SHA-1 are also supported.\nSee argument-level help below for more information."};

enum tamro_csum_arg : u32 {
    csum_arg_action,
    csum_arg_input_file,
    csum_arg_properties_file,
    csum_arg_checksum_algorithms,
    csum_arg_log_directory,
    csum_arg_log_file,
    csum_arg_shake_length,
    csum_arg_debug_level,
    csum_arg_exit_code_for_mismatch,
    csum_arg_verbose,
    csum_arg_count
};
void build_tamro_csum_table(utility_run* run);

// A process hands its parent only the low eight bits of its exit code, so a
// mismatch code outside 0 to 255 would read as another code (256 as success).
inline constexpr s32 csum_max_exit_code = 255;

// How the work ended.
enum class csum_outcome {
    done,     // the action succeeded: tear down and exit 0
    mismatch, // Compare found a digest that differs: exit with ExitCodeForMismatch
    failed    // reported: exit 1
};

// The checks of the settings that the argument table cannot make, run once
// the command line was handled and before the log opens, so that a run they
// refuse leaves the log as any refused argument does: a mismatch exit code
// that cannot be returned, and for Generate a ShakeLength below what TBH gives
// when TBH is in the list. 0 after reporting a refused setting.
u8 tamro_csum_check_settings(const utility_run& run);

// Runs the action of a run whose settings passed tamro_csum_check_settings and
// whose log is open: Generate or Compare.
csum_outcome tamro_csum_work(const utility_run& run);

// The exit code of an outcome other than `done`.
int csum_exit_code(const utility_run& run, csum_outcome outcome);
