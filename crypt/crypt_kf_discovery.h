// Keyfile candidate discovery: an entry list becomes the list of candidate
// keyfiles. Plain entries resolve to full paths; a readable file of at least
// 128 bytes is a candidate, a readable directory is walked (its files first,
// then its subdirectories, depth-first). Base-directory entries ("B::dir")
// re-point the entries after them. Also the keyfiles base directory setting.
#pragma once

#include "crypt/crypt_keyfile.h"
#include "fwk/fwk_args.h"

#include <string>

// Smallest file that can be a keyfile, in bytes.
inline constexpr u64 min_keyfile_size = 128;
// The keyfiles base directory holds at most this many characters.
inline constexpr u32 keyfiles_base_dir_max_length = 1024;
// A base-directory entry's text (after "B::") is resolved in a buffer of this
// size: at most 1290 characters.
inline constexpr u32 kf_base_dir_entry_size = 1291;

// The files of one run that discovery must never meet. A keyfile that is one
// of them would be destroyed by the run, or would give a key that the other
// direction of the round trip cannot give. Nor may the output's directory be
// searched, whether the output exists yet or not: the output (and its
// temporary file) would lie among the keyfiles.
struct kf_run_files {
    const char* input = nullptr;  // null: none to look out for
    const char* output = nullptr; // null: none to look out for
    // The input as the run holds it open (null: the file `input` names now):
    // the file the run reads, whatever has taken its name since.
    const file_status* input_status = nullptr;
};

// Level 0: empties `list`, then fills it with the candidates of the entry list
// first..last, which it consumes (every element becomes a candidate's name or
// goes back to the pool). The base directory setting is the same afterwards.
// Every candidate records the entry that led to it and the file as it was
// found. With `run`, meeting one of the run's files fails discovery.
u8 create_keyfile_list(global_context* ctx, keyfile_name_elem* first, keyfile_name_elem* last,
                       keyfile_list* list, const kf_run_files* run = nullptr);

// One directory level (depth >= 1): the chain holds the names listed in
// `parent_dir`; appends that directory's candidates to `list` and walks its
// subdirectories. Consumes the chain.
u8 get_keyfile_list(global_context* ctx, keyfile_name_elem* first, keyfile_name_elem* last,
                    keyfile_list* list, u32 depth, const char* parent_dir);

// Replaces `path` (a buffer of `size` bytes) by its full path: the "<CFG>"
// macro, then the keyfiles base directory for a relative path, then the current
// directory. `temp` is scratch of `size` bytes.
u8 expand_pathname(global_context* ctx, char* path, char* temp, s32 size);

// Puts the keyfiles base directory and a '/' in front of a non-empty path that
// does not start with '/'; the result must fit `max` bytes. `temp` is scratch
// of `max` bytes. `trace` shows the path before and after (console only).
u8 kf_base_dir_expand(global_context* ctx, char* path, char* temp, u32 max, u8 trace);

// Validates and stores the keyfiles base directory; an empty value clears it.
u8 set_keyfiles_base_dir(global_context* ctx, const char* dir);
u8 get_keyfiles_base_dir(global_context* ctx, std::string* out);
// Option callback of KeyfilesBaseDirectory.
u8 set_keyfiles_base_dir_A(global_context* ctx, arg_proc_context* args, u32 index);
