// Memory blocks, the object pools carved from them, and the chained hash tables
// built from the hash-node and hash-table pools.
#pragma once

#include "fwk/fwk_context.h"

#include <cstddef>
#include <string>

// ---- memory blocks -------------------------------------------------------------

// Run by free_mem_blocks just before a block is freed; its result is ignored.
using mem_block_callback_fn = u8 (*)(global_context*);

// The block size that every count and report of the suite is expressed in.
inline constexpr u32 mem_block_size = 4096;
// Bytes actually behind each block: records grow with 8-byte pointers, and the
// number of objects carved from one block must stay what the reports say.
inline constexpr std::size_t mem_block_capacity = 8192;
// memory_block records carved from one page.
inline constexpr u32 mem_block_records_per_page = 256;

// Block type codes, set by the owner after get_mem_block.
inline constexpr u8 MEM_BLOCK_UNTYPED = 0;
inline constexpr u8 MEM_BLOCK_HASH_NODES = 2;
inline constexpr u8 MEM_BLOCK_UNIT_TEST_FILES = 5;
inline constexpr u8 MEM_BLOCK_ROUTINES_TO_TEST = 6;
inline constexpr u8 MEM_BLOCK_UNIT_TESTS = 7;
inline constexpr u8 MEM_BLOCK_SMALL_HASH_TABLES = 11;
inline constexpr u8 MEM_BLOCK_KEYFILE_NAMES = 12;
inline constexpr u8 MEM_BLOCK_KEYFILES = 13;
inline constexpr u8 MEM_BLOCK_STACK_NAMES = 30;
inline constexpr u8 MEM_BLOCK_STACK_OTHER_INFO = 31;

struct memory_block {
    void* data;                     // mem_block_capacity bytes
    mem_block_callback_fn callback; // may be null
    memory_block* next;             // in-use list or free record list
    u16 count;                      // objects the owner carved from the block
    u8 type;
    u8 page_head; // 1 for the first record of its page: it owns the page
};

// A new block with a cleared record, appended to the in-use list. The caller
// sets type, count and callback.
u8 get_mem_block(global_context* ctx, memory_block** out);
// End-of-run teardown: drops the debug rules, runs every block's callback and
// frees every block and record page.
void free_mem_blocks(global_context* ctx);
// Blocks in use and the bytes they hold (4096 per block and per record page);
// a null pointer is skipped.
u8 get_mem_block_stats(global_context* ctx, u32* blocks, u32* bytes);
// "  Purpose: <type text> <count>\n".
u8 get_mem_block_info(global_context* ctx, std::string* out, const memory_block* block);
// Takes one record from the free record list (used by get_mem_block).
u8 get_mem_blk_struct(global_context* ctx, memory_block** out, u8 clear);
u32 get_mem_blk_struct_free_count(global_context* ctx);

// Test seam: after `successes` more allocations of blocks or record pages the
// next one fails (as when memory runs out); a negative value switches it off.
void set_mem_alloc_failure_after(s32 successes);

// ---- pool elements under AddressSanitizer --------------------------------------------

// Pool elements live inside memory blocks that stay allocated until teardown, so
// AddressSanitizer cannot see a use of an element after it went back to its pool.
// In a build with AddressSanitizer an element is poisoned while it waits on a
// free list, all but its free-list link (the pool walks the list), and unpoisoned
// when it is taken again; elsewhere these do nothing.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool pool_poisoning = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool pool_poisoning = true;
#else
inline constexpr bool pool_poisoning = false;
#endif
#else
inline constexpr bool pool_poisoning = false;
#endif

// `size` bytes at `element` go onto a free list; the `link_size` bytes at `link`
// (inside the element) stay usable.
void pool_element_released(void* element, std::size_t size, const void* link,
                           std::size_t link_size);
// `size` bytes at `element` were taken from a free list.
void pool_element_taken(void* element, std::size_t size);

template <class T>
void pool_element_released(T* element) {
    pool_element_released(element, sizeof(T), &element->next, sizeof element->next);
}
template <class T>
void pool_element_taken(T* element) {
    pool_element_taken(element, sizeof(T));
}

// ---- hash nodes and tables ---------------------------------------------------------

// Key kinds of a hash table.
inline constexpr u32 HASH_KEY_STRING = 1;   // copied string, cut to 483 characters
inline constexpr u32 HASH_KEY_U32 = 2;      // u32 number
inline constexpr u32 HASH_KEY_U64 = 3;      // u64 number
inline constexpr u32 HASH_KEY_EXTERNAL = 4; // caller's string, not copied

inline constexpr std::size_t hash_key_text_size = 484;
inline constexpr u32 small_hash_size = 251;
inline constexpr u32 hash_nodes_per_block = 8;
inline constexpr u32 hash_tables_per_block = 4;

struct hash_node {
    void* payload; // caller's data, not owned
    hash_node* next;
    u32 type;
    s32 other;
    u64 number;               // key of kinds 2 and 3
    const char* external_key; // key of kind 4, not copied
    char key_text[hash_key_text_size];
};

struct hash_table {
    hash_node** buckets; // points at heads
    hash_table* next;    // free list, or the chain given to free_small_hash_table
    u32 size;            // always small_hash_size
    u32 key_kind;
    hash_node* heads[small_hash_size];
};

struct hash_table_iterator {
    hash_table* table = nullptr;
    hash_node* node = nullptr; // current entry, null at the end
    u32 bucket = 0;
};

using hash_node_dump_fn = u8 (*)(global_context*, hash_table*, hash_node*, const char* prefix);

u8 get_hash_node(global_context* ctx, hash_node** out, u8 clear);
// Gives the chain first..last back to the pool (last->next must be null).
u8 free_hash_node(global_context* ctx, hash_node* first, hash_node* last);
u32 get_hash_node_free_count(global_context* ctx);
u32 get_hash_node_alloc_count(global_context* ctx);
u8 clean_hash_nodes(global_context* ctx);

u8 get_small_hash_table(global_context* ctx, hash_table** out, u8 clear, u32 key_kind);
// Gives the table chain first..last back, with every node of every bucket when
// free_nodes is set.
u8 free_small_hash_table(global_context* ctx, hash_table* first, hash_table* last, u8 free_nodes);
u32 get_small_hash_table_free_count(global_context* ctx);

// A table taken from the pool for one call (through out()), given back with
// its nodes on every way out. release() gives it back now and tells whether
// the pool took it; a table still held at the end is given back quietly, or
// with the message set by on_error_report when the pool refuses it.
class pooled_small_table {
public:
    explicit pooled_small_table(global_context* ctx) : ctx_(ctx) {}
    pooled_small_table(const pooled_small_table&) = delete;
    pooled_small_table& operator=(const pooled_small_table&) = delete;
    ~pooled_small_table();
    void on_error_report(const char* message) { err_message_ = message; }
    hash_table** out() { return &table_; }
    hash_table* get() const { return table_; }
    bool release();

private:
    global_context* ctx_;
    hash_table* table_ = nullptr;
    const char* err_message_ = nullptr;
};
u32 get_small_hash_table_alloc_count(global_context* ctx);
u8 clean_small_hash_tables(global_context* ctx);

// The string hash of the tables: h = h * 33 + b from 5381 in 32 bits, with the
// first byte entering twice.
u8 djb2_hash(global_context* ctx, const char* text, u32* out);

// `key` points to a string (kinds 1, 4), a u32 (kind 2) or a u64 (kind 3). An
// equal key with the same type, other and payload leaves the table unchanged;
// otherwise the new entry replaces the old one.
u8 store_in_hash(global_context* ctx, hash_table* table, const void* key, u32 type, s32 other,
                 void* payload);
// *out is the entry or null; not found is success.
u8 find_in_hash(global_context* ctx, hash_table* table, const void* key, hash_node** out);
// `fn` null selects dump_generic_hash_node.
u8 dump_hash(global_context* ctx, hash_table* table, hash_node_dump_fn fn, const char* prefix);
u8 dump_generic_hash_node(global_context* ctx, hash_table* table, hash_node* node,
                          const char* prefix);

// Iteration in bucket order, then chain order; it->node is null at the end.
u8 get_first_hash_entry(global_context* ctx, hash_table* table, hash_table_iterator* it);
u8 get_next_hash_entry(global_context* ctx, hash_table_iterator* it);

// ---- in-place string utilities (a null string is left alone) ------------------------

u8 str_to_lower(global_context* ctx, char* s);
u8 str_to_upper(global_context* ctx, char* s);
// Replaces every "." with "_".
u8 full_fname_to_fname_base(global_context* ctx, char* s);
