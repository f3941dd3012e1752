// The catalogue of key-indirection data sets: which data sets lie in a
// directory, which name a new one takes, and, for a candidate password, which
// of them are complete, consistent and homogenious.
//
// A master data set is one file "BP_<name>.txt"; a derived data set is three,
// "LP_<name>.txt", "TD_<name>.txt" and "SR_<name>.txt". A data-set name is 10
// printable characters (0x20 to 0x7E), optionally followed by "_" and a
// four-digit sequence number; names compare byte-wise, letter case included.
#pragma once

#include "crypt/crypt_context.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"

#include <string_view>
#include <vector>

// Data-set types.
inline constexpr u32 ki_ds_type_master = 1;
inline constexpr u32 ki_ds_type_derived = 2;
// Attribute bits ORed into an element's type word.
inline constexpr u32 ki_ds_attr_complete = 0x10;
inline constexpr u32 ki_ds_attr_consistent = 0x20;
inline constexpr u32 ki_ds_attr_homogenious = 0x40;
inline constexpr u32 ki_ds_attr_activated = 0x80;
inline constexpr u32 ki_ds_type_mask = 0x0F;

// Data sets of one type a directory may hold. A listing that finds more fails,
// so whoever creates a data set must refuse to once a listing counts this many.
inline constexpr u32 ki_ds_max_count = 256;
// Highest sequence number of one base name.
inline constexpr u32 ki_ds_max_seq_no = 256;
inline constexpr u32 ki_ds_base_name_length = 10;
inline constexpr u32 ki_ds_name_max_length = 15; // base name, "_", four digits
inline constexpr u32 ki_ds_name_size = 16;
// Candidate passwords, in bytes.
inline constexpr u32 ki_ds_password_min_length = 8;
inline constexpr u32 ki_ds_password_max_length = 510;
// Longest data-set file name ("LP_", a 15-character name, ".txt") and the
// longest directory that still leaves room for it within the path limit.
inline constexpr u32 ki_ds_file_name_max_length = 22;
inline constexpr u32 ki_ds_directory_max_length =
    static_cast<u32>(max_path_length) - 1 - ki_ds_file_name_max_length;

struct ki_ds_element {
    u32 type;   // data-set type ORed with attribute bits
    u32 seq_no; // 0 for a bare base name
    char name[ki_ds_name_size];
};

// The caller owns the list: it zeroes it, takes a string-key table (key kind
// HASH_KEY_STRING) from the pool for `names`, and afterwards gives the table
// back with its nodes. Each node: key = data-set name, type = the element's
// index in `elements`, other = its sequence number, payload = `elements`.
struct ki_ds_list {
    hash_table* names;
    ki_ds_element elements[ki_ds_max_count];
    u32 count; // must be 0 when the list is filled
};

// The data sets of `type` in `directory`, sorted by name (possibly none).

u8 get_ki_ds_list(global_context* ctx, const char* directory, u32 type, ki_ds_list* list);

// Fails, naming both, when the run's log is in `directory` under the name of a
// data set's file or of the self-destruct file: the set would be read from the
// log's file, and emptied with it at the end of the run. Every listing of a
// data-set directory asks first.
u8 refuse_log_among_ki_files(global_context* ctx, const char* directory);

// The status each file of a listed data set had when the listing read it
// (its kinds in the order ki_ds_file_index gives), so that a reader that opens
// a file of the set again can tell whether it is still the file the listing
// judged, as it was then.
struct ki_ds_files_seen {
    file_status files[3];
};
// The place of a data-set file's kind ("BP"; "SR", "TD" or "LP") in
// ki_ds_files_seen.
u32 ki_ds_file_index(u32 type, std::string_view prefix);

// The same, with every element's attribute bits set for the password. A set
// one of whose files cannot be read or is damaged (cut short, added to, a
// link, a directory or a FIFO in a file's place), whatever the password, gets
// no attributes, so no one uses it; it is reported by that file, unless
// `tell_skipped` is false (a second listing of a directory in one run).
u8 get_ki_ds_list_w_attributes(global_context* ctx, const char* directory, u32 type,
                               ki_ds_list* list, const u8* candidate_password, u32 password_length,
                               u32 generator, bool tell_skipped = true,
                               std::vector<ki_ds_files_seen>* seen = nullptr);

// Whether data set `name` is complete, and whether the password opens its
// password-protected files (consistent) and also its recovery file
// (homogenious). A password that opens nothing is an answer, not a failure.
u8 get_ki_ds_attributes(global_context* ctx, const char* directory, u32 type, const char* name,
                        const u8* candidate_password, u32 password_length, u32 generator,
                        u8* is_complete, u8* is_consistent, u8* is_homogenious);

// Whether every file of data set `name` is a readable regular file.
u8 check_ki_ds_complete(global_context* ctx, const char* directory, u32 type, const char* name,
                        u8* is_complete);

// The sequence number a new data set of `base_name` takes: 0 (the bare base
// name) while that is free, else the first free number after the run from 0.
u8 get_ki_ds_nxt_seq_no(global_context* ctx, const char* directory, u32 type, const char* base_name,
                        u32* next_sequence_number);

// The free data-set name for a new data set of `base_name` (10 printable
// characters) into new_name (ki_ds_name_size bytes).
u8 get_ki_ds_name(global_context* ctx, const char* directory, u32 type, const char* base_name,
                  char* new_name);

// Number of data sets of `type` in `directory` (what a creator compares with
// ki_ds_max_count before it adds one).
u8 get_ki_ds_count(global_context* ctx, const char* directory, u32 type, u32* count);

// Whether a file name is one a listing takes as a file of a data set of
// either type ("BP_<name>.txt", "LP_", "TD_" or "SR_").
bool is_ki_ds_file_name(std::string_view file_name);

// -1, 0 or 1 as the names compare byte-wise.
u8 compare_ki_ds_elements(global_context* ctx, const ki_ds_element* a, const ki_ds_element* b,
                          int* result);

// Hash-node printer for the name-to-value table of the key-indirection runtime.
u8 dump_ki_nv_hash_node(global_context* ctx, hash_table* table, hash_node* node,
                        const char* prefix);
