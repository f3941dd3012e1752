// The two pools of keyfile work: names (one text per element) and candidate
// keyfiles (seven per block). Both hold key material: an element is wiped when
// it goes back to its pool, and the blocks are wiped when they are released.
#pragma once

#include "crypt/crypt_context.h"
#include "fwk/fwk_mem.h"

// A keyfile name holds at most 4091 characters and its terminating zero.
inline constexpr u32 keyfile_name_size = 4092;
inline constexpr u32 keyfile_name_max_length = keyfile_name_size - 1;

// Keyspace positions a candidate can be sampled at, one bit each.
inline constexpr u32 keyfile_positions = 4096;
inline constexpr u32 keyfile_bitmap_size = keyfile_positions / 8;

inline constexpr u32 keyfile_name_elems_per_block = 1;
inline constexpr u32 keyfile_elems_per_block = 7;

// Candidate flags.
inline constexpr u8 keyfile_flag_candidate = 0x01; // set by discovery
inline constexpr u8 keyfile_flag_keyfile = 0x02;   // set by selection

// One pooled text: an entry as typed, a full path, or a key-indirection name
// or value.
struct keyfile_name_elem {
    keyfile_name_elem* next;
    char name[keyfile_name_size];
};

// One candidate keyfile.
struct keyfile_elem {
    keyfile_elem* next;
    keyfile_name_elem* name_elem; // owned: the candidate's full path
    s64 size;                     // bytes, as discovery found it
    u16 bytes_to_read;            // positions to sample in the current pass
    // Position m of the keyspace is bit (7 - m mod 8) of byte m / 8.
    u8 position_bitmap[keyfile_bitmap_size];
    u8 kf_id;
    u8 flags;
    // The typed entry (1..1024) that led to the file, 0 when none did.
    u16 entry;
    // The file as discovery found it, when `found` is set: any change seen
    // when it is opened or once it has been read means the key it gave is not
    // the file's.
    u8 found;
    u64 dev;
    u64 ino;
    s64 mtime_ns;
    s64 ctime_ns;
};

// Takes one element; `clear` zeroes its text (names) or every field but the
// link (candidates).
u8 get_keyfile_name_elem(global_context* ctx, keyfile_name_elem** out, u8 clear);
// Wipes every element of the chain first..last and gives the chain back.
u8 free_keyfile_name_elem(global_context* ctx, keyfile_name_elem* first, keyfile_name_elem* last);
u32 get_keyfile_name_elem_free_count(global_context* ctx);
u32 get_keyfile_name_elem_alloc_count(global_context* ctx);

u8 get_keyfile_elem(global_context* ctx, keyfile_elem** out, u8 clear);
// Gives the chain first..last back, every candidate's name element first.
u8 free_keyfile_elem(global_context* ctx, keyfile_elem* first, keyfile_elem* last);
u32 get_keyfile_elem_free_count(global_context* ctx);
u32 get_keyfile_elem_alloc_count(global_context* ctx);

// Block callbacks run at teardown: each wipes its pool's blocks and empties the
// pool.
u8 clean_keyfile_name_elems(global_context* ctx);
u8 clean_keyfile_elems(global_context* ctx);
