// The checksums properties file: the digests of one input file kept as
// "<key>=<upper-case hex>" properties, written by compute_file_checksums and
// checked again by verify_file_checksums; csum_list_to_flags turns a list of
// digest names into which-hashes flags.
#pragma once

#include "fwk/fwk_context.h"

#include <array>
#include <functional>

// TBH, TBHX and the SHAKEs share one output length in a generated file.
inline constexpr u32 csum_max_variable_length = 645;
inline constexpr u32 csum_default_variable_length = 256;
// The Table Hash (TBH) gives no output shorter than this.
inline constexpr u32 csum_min_tbh_length = 2;
// Index of TBH in the checksum engine's order.
inline constexpr u32 csum_tbh_index = 10;

// The largest checksums properties file that Compare reads: far above the
// longest file Generate writes (under 8 KiB, with all fourteen digests at 645
// bytes and the longest input name), so that comments added by hand fit, while
// a large file named by mistake is refused before any of it is shown. The
// limit holds while the file is read: one that grows past it is refused too.
inline constexpr u32 csum_properties_max_size = 64 * 1024;

// Property key and display name (the name in a user's list) of each digest,
// in the index order of the checksum engine.
struct csum_name {
    const char* key;
    const char* display;
};
extern const std::array<csum_name, 14> csum_names;

// Turns a comma-separated list of display names into which-hashes flags.
u8 csum_list_to_flags(global_context* ctx, const char* list, u32* flags);

// Computes the selected digests of `input_path` and writes them as the
// properties file `properties_path`. The variable-length digests get
// `variable_length` bytes (0 means 256).
u8 compute_file_checksums(global_context* ctx, u32 which, const char* input_path,
                          const char* properties_path, u32 variable_length, s8 debug_level);

// Recomputes every digest the properties file lists and compares. Returns 1
// when the comparison ran; `*all_matched` says whether every digest matched.
// A file that names a digest in another letter case, or gives one digest two
// different values, is malformed: the comparison does not run.
u8 verify_file_checksums(global_context* ctx, const char* input_path, const char* properties_path,
                         u8 verbose, u8* all_matched, s8 debug_level);

// Test seam: while set, `hook` runs each time an input file was opened for
// hashing, before any of it is read, so that a test can change the file there.
void csum_after_open_for_test(std::function<void()> hook);

// Test seam: while set, `hook` runs each time Compare opened a checksums
// properties file, before any of it is read.
void csum_properties_after_open_for_test(std::function<void()> hook);
