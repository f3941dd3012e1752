// Debug contexts (rule lists naming modules, files, routines and sections with
// a level) and the call stack of the last 128 routines entered.
#pragma once

#include "fwk/fwk_context.h"

#include <string>

struct hash_table;
struct hash_node;

inline constexpr u32 max_debug_items = 215;
inline constexpr std::size_t max_debug_item_length = 511;
inline constexpr s8 max_debug_level = 10;
inline constexpr u8 max_rule_cache_size = 10;

// Type bits of the rule kinds.
inline constexpr u32 DEBUG_RULE_ALL = 1;
inline constexpr u32 DEBUG_RULE_MODULE = 2;
inline constexpr u32 DEBUG_RULE_FILE = 4;
inline constexpr u32 DEBUG_RULE_ROUTINE = 8;
inline constexpr u32 DEBUG_RULE_SECTION = 16;

// The level a traced routine should print at; always 0.
u8 query_debug_level(global_context* ctx, const char* module, const char* source_path,
                     const char* routine, const char* section);
u8 is_debug_context_enabled(global_context* ctx);

// Validates a list (the verdict in *valid); with set_global the "A" items set the
// global level; with init_hash the rule hash and caches are built.
u8 parse_debug_context(global_context* ctx, const char* list, u8* valid, u8 init_hash,
                       u8 set_global);
u8 set_debug_context(global_context* ctx, const char* list, u8 init_hash, u8 set_global);
u8 parse_debug_context_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 set_debug_context_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_debug_context(global_context* ctx, std::string* out);
u8 save_debug_context(global_context* ctx);
u8 restore_debug_context(global_context* ctx);
u8 clean_debug_context_hash(global_context* ctx);

s8 get_debug_level(global_context* ctx);
u8 set_debug_level(global_context* ctx, s8 level);
u8 set_dbg_rule_cache_size(global_context* ctx, u8 size);
u8 get_dbg_rule_cache_size(global_context* ctx, u8* out);
u8 dump_dbg_context_hash(global_context* ctx);
u8 dump_dbg_ctx_hash_node(global_context* ctx, hash_table* table, hash_node* node,
                          const char* prefix);

u8 push_call_stack(global_context* ctx, const char* routine, u16 line, const char* other);
u8 pop_call_stack(global_context* ctx);
u8 update_current_routine_info(global_context* ctx, u16 line, const char* other);
u8 print_call_stack(global_context* ctx);
