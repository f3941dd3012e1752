#include "tamro/tamro_cmdline.h"

#include "fwk/fwk_mem.h"

u8 tamro_cmd_init_A(global_context* ctx, arg_proc_context* args, u32) {
    if (ctx == nullptr) {
        return null_context_error("tamro_cmd_init_A");
    }
    if (args == nullptr) {
        return 0;
    }
    hash_table* table = nullptr;
    if (get_small_hash_table(ctx, &table, 1, HASH_KEY_STRING) == 0 || table == nullptr) {
        fwk_error(ctx, "tamro_cmd_init_A(): Failed to allocate config properties hash table");
        return 0;
    }
    args->properties = table;
    return 1;
}

u8 tamro_cmd_clean_A(global_context* ctx, arg_proc_context* args, u32) {
    if (ctx == nullptr) {
        return null_context_error("tamro_cmd_clean_A");
    }
    if (args == nullptr) {
        return 0;
    }
    // Processing that failed before the init function ran has no table to give
    // back; the pool takes an empty chain as done.
    if (free_small_hash_table(ctx, args->properties, args->properties, 1) == 0) {
        fwk_error(ctx, "tamro_cmd_clean_A(): Failed to free config properties hash table");
        return 0;
    }
    args->properties = nullptr;
    return 1;
}
