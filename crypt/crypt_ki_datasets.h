// The files of key indirection and the routines that write them.
//
// A master data set is one base properties file "BP_<name>.txt" in a master
// directory: an auth block under the master password, then the user's name and
// value pairs as records. A derived data set is three files in the base
// directory: the self-destruct recovery file "SR_<name>.txt" (auth block under
// the recovery password, then the self-destruct data, encrypted, as one base64
// block), the transformations data file "TD_<name>.txt" and the local
// properties file "LP_<name>.txt" (auth blocks under the data encryption
// password, the future passphrase of the main program; LP also holds a copy of
// the master's pairs). The self-destruct data file "SD.txt" in the base
// directory is an auth block under the data encryption password whose base
// block is the self-destruct data; the main program consumes it on every
// key-indirection run, so it is written again from the recovery file before
// each use.
//
// A master data set's name is derived from the master password alone: the
// same password always names the same set.
#pragma once

#include "crypt/crypt_context.h"
#include "fwk/fwk_platform_dir.h"

#include <string_view>

// The 36 characters data-set names are made of. Master names depend on their
// order: it never changes.
inline constexpr std::string_view ki_ds_name_alphabet = "7QK2ZM9XJ4WBRT5HVN8CYF3LDG6SP0E1UAIO";
static_assert(ki_ds_name_alphabet.size() == 36);

// Every key-indirection file begins with an auth block of this many bytes, and
// the self-destruct data has this size too.
inline constexpr u32 ki_key_block_length = 1024;
// Records of the data-set files hold at most this many data bytes; they are
// read with a maximum of ki_record_read_max.
inline constexpr u32 ki_record_padded_length = 4091;
inline constexpr u32 ki_record_read_max = 4095;
// Bytes drawn from the really-random generator for a derived set's base name.
inline constexpr u32 ki_derived_name_random_bytes = 256;
// Passwords typed for key indirection: at most 255 characters (510 bytes).
inline constexpr u32 ki_password_max_chars = 255;
inline constexpr u32 ki_password_buffer_size = 2 * ki_password_max_chars + 1;
// Names and values typed for a master data set: at most 4091 bytes, kept as
// typed (the bytes keyfile entries are read as), so each fits one record.
inline constexpr u32 ki_entry_max_bytes = ki_record_padded_length;

// The self-destruct data file in the base directory.
inline constexpr const char* ki_sd_file_name = "SD.txt";

// What derived_name receives when no derived data set is made.
inline constexpr const char* ki_not_a_ds_name = "Not a DS name";

// Runs that make, replace or consume the files of one key-indirection
// directory (a data set, "SD.txt") take their turns: each holds this lock from
// its look at the sets there until its own files have their names, so that
// what one run found is still so when it writes. A run that finds the lock
// held says so in one line and waits until the holder ends, however it ends.
// On a file system that keeps no such locks the run goes on unlocked, after
// saying so.
class ki_directory_lock {
public:
    ki_directory_lock() = default;
    ki_directory_lock(const ki_directory_lock&) = delete;
    ki_directory_lock& operator=(const ki_directory_lock&) = delete;
    // `kind` names the directory in messages ("base", "master"). Reports its
    // failure under `routine`'s name.
    bool take(global_context* ctx, const char* routine, const char* kind, const char* directory);

private:
    directory_lock lock_;
};

// Creates (or finds, by the master password) the master data set and, with
// make_derived, a derived data set from it. master_name and derived_name hold
// 16 bytes each.
u8 create_ki_data_files(global_context* ctx, const char* master_directory, char* master_name,
                        const char* base_directory, u8 make_derived, char* derived_name,
                        u32 primary, u32 secondary, u32 really_random);

// Asks for the master password and hands back its byte form (room for 511
// bytes) and length, with the name of the master data set it opens: an
// existing one, or a new one filled with the pairs asked for next.
u8 create_ki_master_data_set(global_context* ctx, const char* master_directory, u8* master_password,
                             u32* master_password_length, char* master_name, u32 primary,
                             u32 really_random);

// Asks for the data encryption password and hands back the name of the derived
// data set it opens: an existing complete and consistent one, or a new one
// (after asking for the recovery password) made from the master data set.
u8 create_ki_derived_data_set(global_context* ctx, const char* master_directory,
                              const char* master_name, const u8* master_password,
                              u32 master_password_length, const char* base_directory,
                              char* derived_name, u32 primary, u32 secondary, u32 really_random);

// Writes "SD.txt" in the base directory for the first derived data set, in
// name order, that the data password opens, from that set's recovery file.
// The caller holds the directory's ki_directory_lock.
// `tell_skipped_sets` as for get_ki_ds_list_w_attributes.
u8 write_sd_data_file(global_context* ctx, const char* base_directory, const u8* data_password,
                      u32 data_password_length, const u8* recovery_password,
                      u32 recovery_password_length, u32 generator, bool tell_skipped_sets = true);

// Asks for the data encryption and the recovery password and writes "SD.txt".
u8 restore_sd_data_file(global_context* ctx, const char* base_directory, u32 generator);
