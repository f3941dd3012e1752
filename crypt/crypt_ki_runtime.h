// Key indirection as the main program uses it: the two settings (mode and base
// directory) with their option callbacks, the flags word that holds the
// requested and the actual mode, and the runtime of one encryption or
// decryption run.
//
// One run: ki_runtime_init takes the typed passphrase, decides whether key
// indirection is on, loads the derived data set the passphrase opens, seeds the
// two key-indirection generators and removes the self-destruct file;
// ki_modify_password_bytes replaces the passphrase by a generated one;
// ki_modify_keyfile_entries rewrites the keyfile entries through the data
// set's name and value pairs; ki_runtime_cleanup switches key indirection off
// again and releases everything.
#pragma once

#include "crypt/crypt_context.h"
#include "crypt/crypt_ki_datasets.h"
#include "crypt/crypt_ki_records.h"

struct arg_proc_context;
struct keyfile_name_elem;

// ---- the flags word ---------------------------------------------------------------------
//
// High half: the requested mode (exactly one of three values). Low half: the
// actual mode of the run. Key indirection is on exactly when the actual mode
// is ON; callers test the word's bit ki_actual_on.

inline constexpr u32 ki_requested_mask = 0xFFFF0000u;
inline constexpr u32 ki_actual_mask = 0x0000FFFFu;
inline constexpr u32 ki_requested_disabled = 0x00010000u;
inline constexpr u32 ki_requested_enabled = 0x00020000u;
inline constexpr u32 ki_requested_required = 0x00040000u;
inline constexpr u32 ki_actual_off = 0x1u;
inline constexpr u32 ki_actual_on = 0x2u;
inline constexpr u32 ki_flags_default = ki_requested_disabled | ki_actual_off;

// ---- sizes ------------------------------------------------------------------------------

// The base directory setting holds at most 1024 characters (get_ki_base_dir's
// output holds 1025 bytes).
inline constexpr u32 ki_base_dir_max_length = 1024;
inline constexpr u32 ki_base_dir_size = ki_base_dir_max_length + 1;

// Buffers of ki_modify_password_bytes for an input of up to 510 bytes (the
// longest passphrase): the generated password (with its NUL), the scratch and
// the randoms array.
inline constexpr u32 ki_generated_password_size = 511;
inline constexpr u32 ki_generation_scratch_size = 510;
inline constexpr u32 ki_generation_randoms_count =
    generated_password_randoms(ki_generation_scratch_size);

// ---- settings ---------------------------------------------------------------------------

// Sets the base directory (a leading "<CFG>" is expanded); an empty path clears
// it. A path that is not a usable directory, or longer than 1024 characters
// after expansion, is refused and the setting stays as it was.
u8 set_ki_base_dir(global_context* ctx, const char* path);
// Copies the base directory into out (ki_base_dir_size bytes).
u8 get_ki_base_dir(global_context* ctx, char* out);

// Updates the flags word: a zero half keeps the current half; a non-zero
// requested half must be one of the three modes, a non-zero actual half OFF
// or ON.
u8 set_ki_flags(global_context* ctx, u32 value);
u8 get_ki_flags(global_context* ctx, u32* out);

// Option callbacks of KeyIndirectionBaseDirectory and KeyIndirectionMode
// ("Disabled", "Enabled" or "Required").
u8 set_ki_base_dir_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 set_ki_flags_A(global_context* ctx, arg_proc_context* args, u32 index);

// ---- runtime ----------------------------------------------------------------------------

// Decides whether key indirection is on for this run and, when it is, loads the
// active data set and seeds the primary and secondary generators. With a mode
// other than Disabled the self-destruct file of the base directory is removed
// on every way out once the base directory has passed its checks. Returns 1
// when the run may go on (key indirection on, or off while not required).
u8 ki_runtime_init(global_context* ctx, const u8* passphrase, u32 passphrase_length, u32 primary,
                   u32 secondary, u32 really_random);

// The generated password that replaces `input`, under `generator`: NUL-terminated
// in `generated` (room for the larger of 256 and input_length + 1 bytes), its
// length in *generated_length. `scratch` holds the larger of 255 and
// input_length bytes, `randoms` generated_password_randoms of that many numbers.
u8 ki_modify_password_bytes(global_context* ctx, const u8* input, u32 input_length, char* generated,
                            u32* generated_length, u8* scratch, u32* randoms, u32 generator);

// Rewrites every entry of the list in place: a plain entry equal to a <name> of
// the active data set becomes its <value>, a base-directory entry ("B::" or
// "b::") has the text after its prefix replaced the same way, and any other
// special entry gets a generated password after its prefix. An empty list
// succeeds.
u8 ki_modify_keyfile_entries(global_context* ctx, keyfile_name_elem* first, u32 generator);

// Switches key indirection off (the request is kept), releases the name-value
// table and the zeroed names-and-values list, and clears both generators. It
// reports its failures and goes on.
void ki_runtime_cleanup(global_context* ctx, u32 primary, u32 secondary);
