// Keyfile entry lists: reading them from the user, telling special entries from
// paths, ordering names, hashing a list into the two entry-list arrays, and
// releasing a list of candidate keyfiles.
#pragma once

#include "crypt/crypt_mem.h"

// Size of each entry-list hash array.
inline constexpr u32 keyfile_hashes_size = 1024;

// The list limits when the test/debug limits are off.
inline constexpr u32 keyfile_soft_max_default = 512;  // plain entries, candidates
inline constexpr u32 keyfile_hard_max_default = 1024; // entries, candidates

// The candidate keyfiles of one run, in discovery order.
struct keyfile_list {
    keyfile_elem* first = nullptr;
    keyfile_elem* last = nullptr;
    u32 count = 0;
};

// The limits in force: the crypt subcontext's own fields when its test/debug
// limits are on, else the fixed values.
void get_keyfile_limits(const crypt_context* crypt, u32* soft_max, u32* hard_max);

// *is_special = 1 for an entry made of a letter and two colons followed by any
// text, else 0. An empty entry is an error.
u8 is_special_entry(global_context* ctx, const char* entry, u8* is_special);

// Sort comparators for sort_abstract_array: `left` and `right` point to
// keyfile_name_elem records (by their names) or to keyfile_elem records (by
// their candidates' full paths). *result is -1, 0 or 1 in byte order.
u8 compare_keyfile_name_elements(global_context* ctx, const void* left, const void* right,
                                 int* result);
u8 compare_keyfile_elements(global_context* ctx, const void* left, const void* right, int* result);

// Reads the entry list, one echoed line per entry, up to an empty line or a
// limit. Both out pointers are null for an empty list.
u8 get_keyfile_entries(global_context* ctx, keyfile_name_elem** first, keyfile_name_elem** last);

// Replaces hashes[0..1023] by the hash of the entry texts: each text rotated by
// `offset` (forward) or read backwards from `offset` - 1, all of them run
// together in 1024-byte blocks whose checksum streams are XORed. An empty list
// leaves the array as it is; entries that are all empty make it all zeros.
u8 get_kf_list_hashes(global_context* ctx, const keyfile_name_elem* first, u8 forward, u32 offset,
                      u8* hashes);

// Gives every candidate and its name back to the pools and empties the header.
u8 free_keyfile_list(global_context* ctx, keyfile_list* list);

// With key indirection requested, a keyfile's path may run through a pair's
// value, key material that the pair's name stands for: messages then name the
// keyfile entry by its number and show no path, on the console or elsewhere.
bool keyfile_paths_hidden(global_context* ctx);
