// The crypt subcontext (slot 4): the state of all encryption work.
#pragma once

#include "crypt/crypt_isaac.h"
#include "fwk/fwk_context.h"

#include <array>
#include <string>

struct keyfile_name_elem;
struct keyfile_elem;

inline constexpr u32 generator_count = 4;
inline constexpr u32 max_generator_id = 3;
// Generator roles.
inline constexpr u32 gen_main = 0;
inline constexpr u32 gen_ki_primary = 1;
inline constexpr u32 gen_ki_secondary = 2;
inline constexpr u32 gen_really_random = 3;

struct rnd_gen_slot {
    u64 requested_since_init = 0; // reset by every seeding and by a full clear
    u64 total_requested = 0;      // reset by a full clear only
    u32 state = 0;                // 1 = seeded
    u32 ini_count = 0;            // seedings since the last full clear
    u32 cached_number = 0;        // bit cache: its low available_bits bits are unused
    u32 available_bits = 0;       // 0..32
    isaac_ctx generator;
};

struct crypt_context : subcontext {
    ~crypt_context() override;

    std::array<rnd_gen_slot, generator_count> rnd_gen{};

    keyfile_name_elem* keyfile_name_free_first = nullptr;
    keyfile_name_elem* keyfile_name_free_last = nullptr;
    u32 keyfile_name_free_count = 0;
    keyfile_elem* keyfile_free_first = nullptr;
    keyfile_elem* keyfile_free_last = nullptr;
    u32 keyfile_free_count = 0;

    u32 admin_bytes = 0x06040100;
    u8 save_admin_bytes = 1;

    u32 max_effective_password_length = 255;
    u8 pw_char_complexity_mandatory = 1;

    std::string keyfiles_base_dir;
    u8 use_test_limits = 0;
    u32 keyfile_soft_max = 512;
    u32 keyfile_hard_max = 1024;
    u64 max_virtual_file_size = ~u64{0};
    u8 write_padding_file = 0;

    std::string gpg_executable_path = "gpg"; // looked up on PATH
    std::string gpg_home_directory;

    u8 give_feedback = 1;

    std::string ki_base_directory;
    u32 ki_flags = 0x00010001;
    keyfile_name_elem* names_values_first = nullptr; // names and values of the active data set
    hash_table* name_key_hash = nullptr;
};

// The crypt subcontext of a context, or null when slot 4 is empty.
crypt_context* get_crypt(global_context* ctx);

// Constructor of slot 4 (for register_subcontext) and its report.
u8 get_crypt_context(global_context* ctx, std::unique_ptr<subcontext>* out);
u8 dump_crypt_context(global_context* ctx, const crypt_context* crypt);
