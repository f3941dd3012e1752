/*
 * Pools memory for the framework and builds chained hash tables on top of it. get_mem_block pairs
 * a zeroed data block of mem_block_capacity bytes with a bookkeeping record and appends it to the
 * context's block list; the records themselves come from pages carved one at a time onto a free
 * list. Hash nodes and small hash tables are carved from such blocks when their free lists run
 * dry, then recycled through those lists. free_mem_blocks runs each block's callback, so every
 * pool forgets its free list, before release_blocks frees the storage under them. All state except
 * the allocation-failure counter lives in the fwk_context.
 */
#include "fwk/fwk_mem.h"

#include "fwk/fwk_convert.h"
#include "fwk/fwk_debug.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_pool.h"

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif

// The pools cut these many elements out of one block's capacity, so a record that grows past it
// stops the build instead of overrunning a block.
static_assert(sizeof(hash_node) * hash_nodes_per_block <= mem_block_capacity,
              "eight hash nodes must fit one block");
static_assert(sizeof(hash_table) * hash_tables_per_block <= mem_block_capacity,
              "four hash tables must fit one block");
static_assert(sizeof(call_stack_texts) <= mem_block_capacity,
              "a call-stack array must fit one block");

namespace {

// One calloc holds a whole page of records; only its first record (page_head) is ever passed to
// free, which gives back the entire page.
constexpr std::size_t record_page_bytes = sizeof(memory_block) * mem_block_records_per_page;
// key_text keeps room for its terminating NUL, so copied string keys are cut to one byte less than
// its size.
constexpr std::size_t max_hash_key_length = hash_key_text_size - 1;

// Blocks and record pages are plain storage released only at teardown; the
// objects carved from them are trivial records.
s32 allocations_until_failure = -1;

// Failure injection: -1 never fails; a positive count lets that many more allocations succeed and
// then each one returns null. Example: set 2, the third call returns nullptr. The counter is
// file-wide, so it is shared by every context, and calloc means every page and block starts
// zeroed.
void* raw_alloc(std::size_t bytes) {
    if (allocations_until_failure == 0) {
        return nullptr;
    }
    if (allocations_until_failure > 0) {
        --allocations_until_failure;
    }
    return std::calloc(1, bytes);
}

void raw_free(void* p) {
    std::free(p);
}

// A block may still hold poisoned pool elements: it is made whole again before
// it goes back to the allocator.
void free_block_data(void* p) {
    // Null skips the unpoisoning and goes straight to free, which accepts it.
    if (p != nullptr) {
        pool_element_taken(p, mem_block_capacity);
    }
    raw_free(p);
}

// Every label ends so that get_mem_block_info can print the block's count right after it.
const char* block_type_text(u8 type) {
    switch (type) {
    case MEM_BLOCK_UNTYPED:
        return "Uninitialized type with count=";
    case MEM_BLOCK_HASH_NODES:
        return "A hash node elements block; count=";
    case MEM_BLOCK_UNIT_TEST_FILES:
        return "A unit test file elements block; count=";
    case MEM_BLOCK_ROUTINES_TO_TEST:
        return "A routine-to-test elements block; count=";
    case MEM_BLOCK_UNIT_TESTS:
        return "A unit test elements block; count=";
    case MEM_BLOCK_SMALL_HASH_TABLES:
        return "A small hash table elements block; count=";
    case MEM_BLOCK_STACK_NAMES:
        return "An array of routine names for stack trace; count=";
    case MEM_BLOCK_STACK_OTHER_INFO:
        return "An array of other info for stack trace; count=";
    default:
        return "Unknown type with count=";
    }
}

// Blocks counts the records on the in-use list. Bytes adds mem_block_size per in-use block plus
// mem_block_size for each page head found on either list. Example: three blocks from one page
// whose head is still free gives 3 blocks and 4 * mem_block_size bytes.
void block_stats(const fwk_context* fwk, u32* blocks, u32* bytes) {
    u32 n = 0;
    u32 held = 0;
    for (const memory_block* b = fwk->block_list_first; b != nullptr; b = b->next) {
        ++n;
        held += mem_block_size;
        if (b->page_head != 0) {
            held += mem_block_size;
        }
    }
    for (const memory_block* b = fwk->block_free_first; b != nullptr; b = b->next) {
        if (b->page_head != 0) {
            held += mem_block_size;
        }
    }
    *blocks = n;
    *bytes = held;
}

// A dump function set on the context replaces this summary entirely.
void memory_report(global_context* ctx, fwk_context* fwk) {
    if (fwk->mem_dump_function != nullptr) {
        fwk->mem_dump_function(ctx);
        return;
    }
    u32 blocks = 0;
    u32 bytes = 0;
    block_stats(fwk, &blocks, &bytes);
    fwk_printf(ctx, "Blocks: %" PRIu32 ", Bytes: %" PRIu32 "\n\n", blocks, bytes);
}

// Frees every block and record page and empties the bookkeeping. Used by the
// teardown after the callbacks have run, and when a context is destroyed
// without a teardown (then no callback can run: the context is going away).
void release_blocks(fwk_context* fwk) {
    memory_block* b = fwk->block_list_first;
    while (b != nullptr) {
        // Read before any free: when b is a page head, raw_free(b) frees the page that b itself
        // lives in.
        memory_block* next = b->next;
        free_block_data(b->data);
        b->data = nullptr;
        // A page's head record is handed out last, so every other record of
        // its page is behind us by now.
        if (b->page_head != 0) {
            raw_free(b);
        }
        b = next;
    }
    // At most one page is partly handed out; its head is still on the free list.
    for (memory_block* f = fwk->block_free_first; f != nullptr; f = f->next) {
        if (f->page_head != 0) {
            raw_free(f);
            break;
        }
    }
    // With the lists and counters empty, the next get_mem_blk_struct carves a fresh page.
    fwk->block_list_first = nullptr;
    fwk->block_list_last = nullptr;
    fwk->block_records_carved = 0;
    fwk->block_free_first = nullptr;
    fwk->block_free_last = nullptr;
    fwk->block_free_count = 0;
}

void release_pools_on_destroy(fwk_context* fwk) {
    // Besides the blocks, every pool list, counter and stack-trace pointer is reset, so nothing is
    // left pointing into the freed blocks; no callback runs on this path.
    release_blocks(fwk);
    fwk->node_free_first = nullptr;
    fwk->node_free_last = nullptr;
    fwk->nodes_carved = 0;
    fwk->table_free_first = nullptr;
    fwk->table_free_last = nullptr;
    fwk->tables_carved = 0;
    fwk->debug_context_hash = nullptr;
    fwk->stack_routine_names = nullptr;
    fwk->stack_other_info = nullptr;
    fwk->routines_tracked = 0;
    fwk->stack_depth = 0;
}

// Zeroes a node except its chain link.
void zero_node_keep_link(hash_node* n) {
    // The link survives because free_hash_node walks the chain through next while it zeroes each
    // node.
    hash_node* next = n->next;
    *n = hash_node{};
    n->next = next;
}

bool valid_key_kind(u32 kind) {
    // Accepts only the closed range from HASH_KEY_STRING to HASH_KEY_EXTERNAL, so the kinds must
    // stay contiguous.
    return kind >= HASH_KEY_STRING && kind <= HASH_KEY_EXTERNAL;
}

u32 string_hash(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    // djb2-style: h = h * 33 + byte, wrapping modulo 2^32. Example "a" (97): 5381*33+97 = 177670,
    // then 177670*33+97 = 5863207. An empty string yields 177573.
    u32 h = 5381;
    // The first byte enters twice: stored tables and names depend on it.
    h = h * 33u + p[0];
    for (; *p != 0; ++p) {
        h = h * 33u + *p;
    }
    return h;
}

u32 bucket_of_string(const hash_table* t, const char* key) {
    return string_hash(key) % t->size;
}

u32 bucket_of_number(const hash_table* t, u64 number) {
    // Only the low 32 bits pick the bucket, so u64 keys that differ only above bit 31 share a
    // chain.
    return static_cast<u32>(number & 0xffffffffu) % t->size;
}

std::string cut_prefix(const char* prefix, std::size_t max) {
    // Null gives an empty prefix; otherwise at most max bytes are kept.
    if (prefix == nullptr) {
        return {};
    }
    return std::string(std::string_view(prefix).substr(0, max));
}

// Key of a node for comparison with another node of the same table.
bool same_key(const hash_table* t, const hash_node* a, const hash_node* b) {
    // Uses the table's key kind: both string kinds compare text, both numeric kinds compare the
    // widened number.
    switch (t->key_kind) {
    case HASH_KEY_STRING:
        return std::strcmp(a->key_text, b->key_text) == 0;
    case HASH_KEY_EXTERNAL:
        return std::strcmp(a->external_key, b->external_key) == 0;
    default:
        return a->number == b->number;
    }
}

} // namespace

// ---- pool elements under AddressSanitizer ----------------------------------------------

void pool_element_released(void* element, std::size_t size, const void* link,
                           std::size_t link_size) {
#if defined(ASAN_POISON_MEMORY_REGION)
    // Everything but the link bytes is poisoned, so the free list can still be walked while any
    // other touch of a released element is reported. Example: a 48-byte element with an 8-byte
    // link at offset 0 poisons 0 bytes and then bytes 8 to 47.
    auto* begin = static_cast<char*>(element);
    const auto* link_at = static_cast<const char*>(link);
    const std::size_t before = static_cast<std::size_t>(link_at - begin);
    ASAN_POISON_MEMORY_REGION(begin, before);
    ASAN_POISON_MEMORY_REGION(begin + before + link_size, size - before - link_size);
#else
    (void)element;
    (void)size;
    (void)link;
    (void)link_size;
#endif
}

void pool_element_taken(void* element, std::size_t size) {
#if defined(ASAN_UNPOISON_MEMORY_REGION)
    // The whole element becomes addressable again when it leaves the pool; without the sanitizer
    // macros both functions do nothing.
    ASAN_UNPOISON_MEMORY_REGION(element, size);
#else
    (void)element;
    (void)size;
#endif
}

// ---- memory blocks ---------------------------------------------------------------------

void set_mem_alloc_failure_after(s32 successes) {
    // Any negative count means never fail; 0 makes the very next allocation fail.
    allocations_until_failure = successes < 0 ? -1 : successes;
}

u8 get_mem_blk_struct(global_context* ctx, memory_block** out, u8 clear) {
    if (ctx == nullptr) {
        return null_context_error("get_mem_blk_struct");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (out == nullptr || fwk == nullptr) {
        fwk_error(ctx, "Invalid arguments passed to get_mem_blk_struct()");
        return 0;
    }
    // A page is carved only when no record is free: the records are built in place, chained in
    // order, and only the first is marked as the page head.
    if (fwk->block_free_first == nullptr) {
        void* page = raw_alloc(record_page_bytes);
        if (page == nullptr) {
            fwk_error(ctx, "Could not allocate memory page in get_mem_blk_struct()");
            return 0;
        }
        auto* recs = static_cast<memory_block*>(page);
        for (u32 i = 0; i < mem_block_records_per_page; ++i) {
            memory_block* r = new (&recs[i]) memory_block{};
            r->page_head = i == 0 ? 1 : 0;
            r->next = i + 1 < mem_block_records_per_page ? &recs[i + 1] : nullptr;
        }
        append_chain(fwk->block_free_first, fwk->block_free_last, &recs[0],
                     &recs[mem_block_records_per_page - 1]);
        fwk->block_records_carved += mem_block_records_per_page;
        // Assigned rather than added because this path runs only when the free list was empty.
        fwk->block_free_count = mem_block_records_per_page;
        // A context destroyed without the teardown still gives its memory back.
        fwk->release_pools = release_pools_on_destroy;
    }
    if (fwk->block_free_first == nullptr) {
        fwk_error(ctx, "Null free list in get_mem_blk_struct()");
        return 0;
    }
    // Taken from the tail, so a page's head record, first in the chain, is handed out last, which
    // release_blocks relies on when freeing pages.
    memory_block* rec = take_last(fwk->block_free_first, fwk->block_free_last);
    --fwk->block_free_count;
    // Without clear the record keeps its old data, callback, count and type; next is never reset
    // here, so get_mem_block sets it itself.
    if (clear != 0) {
        rec->data = nullptr;
        rec->callback = nullptr;
        rec->count = 0;
        rec->type = MEM_BLOCK_UNTYPED;
    }
    *out = rec;
    return 1;
}

u32 get_mem_blk_struct_free_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_mem_blk_struct_free_count");
    }
    fwk_context* fwk = get_fwk(ctx);
    return fwk != nullptr ? fwk->block_free_count : 0;
}

u8 get_mem_block(global_context* ctx, memory_block** out) {
    if (ctx == nullptr) {
        return null_context_error("get_mem_block");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (out == nullptr || fwk == nullptr) {
        fwk_error(ctx, "Invalid null argument to get_mem_block()");
        return 0;
    }
    // The data comes first: if it fails nothing else is held, and if the record then fails the
    // data is freed before returning.
    void* data = raw_alloc(mem_block_capacity);
    if (data == nullptr) {
        fwk_errorf(ctx, "Unable to allocate block of size %lu in get_mem_block()",
                   static_cast<unsigned long>(mem_block_size));
        memory_report(ctx, fwk);
        return 0;
    }
    memory_block* rec = nullptr;
    if (get_mem_blk_struct(ctx, &rec, 1) == 0) {
        raw_free(data);
        fwk_error(ctx, "Unable to allocate memory_block structure in get_mem_block()");
        memory_report(ctx, fwk);
        return 0;
    }
    rec->data = data;
    rec->callback = nullptr;
    rec->next = nullptr;
    // Appended at the tail, so release_blocks meets the blocks in the order they were taken.
    append_chain(fwk->block_list_first, fwk->block_list_last, rec, rec);
    *out = rec;
    return 1;
}

u8 get_mem_block_stats(global_context* ctx, u32* blocks, u32* bytes) {
    if (ctx == nullptr) {
        return null_context_error("get_mem_block_stats");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    u32 n = 0;
    u32 held = 0;
    block_stats(fwk, &n, &held);
    // Either output may be null; only the given ones are filled.
    if (blocks != nullptr) {
        *blocks = n;
    }
    if (bytes != nullptr) {
        *bytes = held;
    }
    return 1;
}

u8 get_mem_block_info(global_context* ctx, std::string* out, const memory_block* block) {
    if (ctx == nullptr) {
        return null_context_error("get_mem_block_info");
    }
    if (out == nullptr || block == nullptr) {
        fwk_error(ctx, "get_mem_block_info(): Invalid null argument");
        return 0;
    }
    *out = strprintf("  Purpose: %s %u\n", block_type_text(block->type),
                     static_cast<unsigned>(block->count));
    return 1;
}

void free_mem_blocks(global_context* ctx) {
    if (ctx == nullptr) {
        null_context_error("free_mem_blocks");
        return;
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return;
    }
    // The debug level is forced to 0 for the teardown and restored afterwards, and the restore is
    // attempted even when the override failed.
    s8 level = fwk->global_debug_level;
    // The debug context hash is cleaned before the callbacks reset the pools it draws on.
    clean_debug_context_hash(ctx);
    if (set_debug_level(ctx, 0) == 0) {
        fwk_error(ctx, "Failed to override global debug level in free_mem_blocks()");
    }
    // Every pool resets its free list and counters in its blocks' callbacks
    // before the blocks go.
    for (memory_block* b = fwk->block_list_first; b != nullptr; b = b->next) {
        if (b->callback != nullptr) {
            // Callbacks run before release_blocks so each pool drops its free list while the
            // blocks still exist.
            b->callback(ctx);
        }
    }
    release_blocks(fwk);
    if (set_debug_level(ctx, level) == 0) {
        fwk_error(ctx, "Failed to restore global debug level in free_mem_blocks()");
    }
}

// ---- hash-node pool ----------------------------------------------------------------------

u8 get_hash_node(global_context* ctx, hash_node** out, u8 clear) {
    if (ctx == nullptr) {
        return null_context_error("get_hash_node");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (out == nullptr || fwk == nullptr) {
        fwk_error(ctx, "Invalid arguments passed to get_hash_node()");
        return 0;
    }
    if (fwk->node_free_first == nullptr) {
        // When the free list is empty, a whole block of nodes is carved; clean_hash_nodes is
        // passed along as the routine that resets this pool.
        hash_node* nodes = carve_pool_block<hash_node>(ctx, MEM_BLOCK_HASH_NODES,
                                                       hash_nodes_per_block, clean_hash_nodes);
        if (nodes == nullptr) {
            fwk_error(ctx, "Could not allocate hash_node chunk in get_hash_node()");
            return 0;
        }
        return_to_pool(fwk->node_free_first, fwk->node_free_last, &nodes[0],
                       &nodes[hash_nodes_per_block - 1]);
        fwk->nodes_carved += hash_nodes_per_block;
    }
    if (fwk->node_free_first == nullptr) {
        fwk_error(ctx, "Null free list in get_hash_node()");
        return 0;
    }
    hash_node* node = take_from_pool(fwk->node_free_first, fwk->node_free_last);
    // Without clear the node is as free_hash_node left it: zeroed except for its stale link.
    if (clear != 0) {
        *node = hash_node{};
    }
    *out = node;
    return 1;
}

u8 free_hash_node(global_context* ctx, hash_node* first, hash_node* last) {
    if (ctx == nullptr) {
        return null_context_error("free_hash_node");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    const chain_state chain = check_returned_chain(ctx, first, last, "free_hash_node");
    // An empty chain counts as success with nothing done; a chain the check rejects fails without
    // touching the pool.
    if (chain != chain_state::valid) {
        return chain == chain_state::empty ? 1 : 0;
    }
    for (hash_node* n = first; n != nullptr; n = n->next) {
        zero_node_keep_link(n);
        // Stops at last even when last->next is set, so nodes beyond the returned range are left
        // alone.
        if (n == last) {
            break;
        }
    }
    return_to_pool(fwk->node_free_first, fwk->node_free_last, first, last);
    return 1;
}

u32 get_hash_node_free_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_hash_node_free_count");
    }
    fwk_context* fwk = get_fwk(ctx);
    // Walks the whole free list on each call, so the cost grows with the pool.
    return fwk != nullptr ? chain_length(fwk->node_free_first) : 0;
}

u32 get_hash_node_alloc_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_hash_node_alloc_count");
    }
    fwk_context* fwk = get_fwk(ctx);
    return fwk != nullptr ? fwk->nodes_carved : 0;
}

u8 clean_hash_nodes(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("clean_hash_nodes");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    // Only forgets the free list and count: the nodes live inside blocks that release_blocks frees
    // afterwards.
    fwk->node_free_first = nullptr;
    fwk->node_free_last = nullptr;
    fwk->nodes_carved = 0;
    return 1;
}

// ---- hash-table pool -----------------------------------------------------------------------

u8 get_small_hash_table(global_context* ctx, hash_table** out, u8 clear, u32 key_kind) {
    if (ctx == nullptr) {
        return null_context_error("get_small_hash_table");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (out == nullptr || fwk == nullptr) {
        fwk_error(ctx, "get_small_hash_table(): Invalid null hash table pointer pointer");
        return 0;
    }
    if (!valid_key_kind(key_kind)) {
        fwk_errorf(ctx, "get_small_hash_table(): invalid flags value %" PRIu32, key_kind);
        return 0;
    }
    if (fwk->table_free_first == nullptr) {
        hash_table* tables = carve_pool_block<hash_table>(
            ctx, MEM_BLOCK_SMALL_HASH_TABLES, hash_tables_per_block, clean_small_hash_tables);
        if (tables == nullptr) {
            fwk_error(ctx, "Could not allocate hash_table chunk in get_small_hash_table()");
            return 0;
        }
        for (u32 i = 0; i < hash_tables_per_block; ++i) {
            // Each carved table points its buckets at its own inline heads array.
            tables[i].size = small_hash_size;
            tables[i].buckets = tables[i].heads;
        }
        return_to_pool(fwk->table_free_first, fwk->table_free_last, &tables[0],
                       &tables[hash_tables_per_block - 1]);
        fwk->tables_carved += hash_tables_per_block;
    }
    if (fwk->table_free_first == nullptr) {
        fwk_error(ctx, "Null free list in get_small_hash_table()");
        return 0;
    }
    hash_table* t = take_from_pool(fwk->table_free_first, fwk->table_free_last);
    // Without clear, heads keep whatever chains were left, which happens when a table was freed
    // with free_nodes at 0.
    if (clear != 0) {
        for (hash_node*& head : t->heads) {
            head = nullptr;
        }
    }
    // Size and buckets are set on every take, clear or not, so a table always uses its inline
    // heads with small_hash_size buckets.
    t->size = small_hash_size;
    t->buckets = t->heads;
    t->key_kind = key_kind;
    *out = t;
    return 1;
}

u8 free_small_hash_table(global_context* ctx, hash_table* first, hash_table* last, u8 free_nodes) {
    if (ctx == nullptr) {
        return null_context_error("free_small_hash_table");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    const chain_state chain = check_returned_chain(ctx, first, last, "free_small_hash_table");
    if (chain != chain_state::valid) {
        return chain == chain_state::empty ? 1 : 0;
    }
    // Each non-empty bucket returns its whole chain, found by walking to its tail. If a return
    // fails, the call gives 0 with earlier buckets already freed and no table returned.
    if (free_nodes != 0) {
        for (hash_table* t = first; t != nullptr; t = t->next) {
            for (hash_node*& head : t->heads) {
                if (head == nullptr) {
                    continue;
                }
                hash_node* tail = head;
                while (tail->next != nullptr) {
                    tail = tail->next;
                }
                if (free_hash_node(ctx, head, tail) == 0) {
                    return 0;
                }
                // The nodes now belong to the pool: a table taken again
                // without clearing must not reach them.
                head = nullptr;
            }
            // Stops at last so tables beyond the returned range keep their nodes.
            if (t == last) {
                break;
            }
        }
    }
    return_to_pool(fwk->table_free_first, fwk->table_free_last, first, last);
    return 1;
}

pooled_small_table::~pooled_small_table() {
    // The table and all its nodes go back to the pools; a failure is reported only when an error
    // message was given.
    if (table_ != nullptr && free_small_hash_table(ctx_, table_, table_, 1) == 0 &&
        err_message_ != nullptr) {
        fwk_error(ctx_, err_message_);
    }
}

bool pooled_small_table::release() {
    // table_ is cleared first so the destructor cannot return the same table a second time.
    hash_table* t = table_;
    table_ = nullptr;
    return free_small_hash_table(ctx_, t, t, 1) != 0;
}

u32 get_small_hash_table_free_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_small_hash_table_free_count");
    }
    fwk_context* fwk = get_fwk(ctx);
    return fwk != nullptr ? chain_length(fwk->table_free_first) : 0;
}

u32 get_small_hash_table_alloc_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_small_hash_table_alloc_count");
    }
    fwk_context* fwk = get_fwk(ctx);
    return fwk != nullptr ? fwk->tables_carved : 0;
}

u8 clean_small_hash_tables(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("clean_small_hash_tables");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    fwk->table_free_first = nullptr;
    fwk->table_free_last = nullptr;
    fwk->tables_carved = 0;
    return 1;
}

// ---- hash tables --------------------------------------------------------------------------

u8 djb2_hash(global_context* ctx, const char* text, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("djb2_hash");
    }
    // Unlike string_hash, an empty or null text is refused here.
    if (text == nullptr || text[0] == '\0' || out == nullptr) {
        fwk_error(ctx, "Invalid null/empty values passed to djb2_hash()");
        return 0;
    }
    *out = string_hash(text);
    return 1;
}

u8 store_in_hash(global_context* ctx, hash_table* table, const void* key, u32 type, s32 other,
                 void* payload) {
    if (ctx == nullptr) {
        return null_context_error("store_in_hash");
    }
    if (table == nullptr) {
        fwk_error(ctx, "store_in_hash(): Invalid null hash table argument");
        return 0;
    }
    if (key == nullptr) {
        fwk_error(ctx, "store_in_hash(): Invalid null hash key argument");
        return 0;
    }
    // The key kind comes from the table; type, other and payload are only stored with the node.
    const u32 kind = table->key_kind;
    if (!valid_key_kind(kind)) {
        fwk_errorf(ctx, "store_in_hash(): invalid flags value %" PRIu32, kind);
        return 0;
    }
    const char* text = static_cast<const char*>(key);
    // Empty keys are refused for both string kinds; numeric keys are read as raw bytes instead.
    if ((kind == HASH_KEY_STRING || kind == HASH_KEY_EXTERNAL) && text[0] == '\0') {
        fwk_error(ctx, "store_in_hash(): Hash Key string may not be empty string");
        return 0;
    }
    hash_node* node = nullptr;
    if (get_hash_node(ctx, &node, 1) == 0) {
        fwk_error(ctx, "Failed to allocate a hash node");
        return 0;
    }
    node->payload = payload;
    node->type = type;
    node->other = other;
    node->next = nullptr;
    u32 bucket = 0;
    switch (kind) {
    case HASH_KEY_STRING: {
        // The key is copied and cut at max_hash_key_length, and the bucket is hashed from that
        // stored copy.
        std::size_t n = strnlen(text, max_hash_key_length);
        std::memcpy(node->key_text, text, n);
        node->key_text[n] = '\0';
        bucket = bucket_of_string(table, node->key_text);
        break;
    }
    case HASH_KEY_U32: {
        u32 v = 0;
        // memcpy reads the key's bytes whatever its alignment; key must point to a full u32 here,
        // or to a u64 below.
        std::memcpy(&v, key, sizeof v);
        node->number = v;
        std::snprintf(node->key_text, sizeof node->key_text, "Numeric Key (4-byte) %" PRIu32, v);
        bucket = bucket_of_number(table, node->number);
        break;
    }
    case HASH_KEY_U64: {
        u64 v = 0;
        std::memcpy(&v, key, sizeof v);
        node->number = v;
        std::snprintf(node->key_text, sizeof node->key_text, "Numeric Key (8-byte) %" PRIu64, v);
        bucket = bucket_of_number(table, node->number);
        break;
    }
    default: {
        // Only the pointer is kept, so the caller's string must outlive the entry; key_text is
        // just a label for dumps. Example: a 30-character key shows its first 10 characters, then
        // "...", then characters 19 to 29.
        node->external_key = text;
        std::size_t len = std::strlen(text);
        if (len < 24) {
            std::snprintf(node->key_text, sizeof node->key_text, "External String Key: %s", text);
        } else {
            std::snprintf(node->key_text, sizeof node->key_text, "External String Key: %.10s...%s",
                          text, text + len - 11);
        }
        bucket = bucket_of_string(table, text);
        break;
    }
    }

    hash_node*& head = table->buckets[bucket];
    // An empty bucket simply takes the node as its head.
    if (head == nullptr) {
        head = node;
        return 1;
    }
    hash_node* prev = nullptr;
    hash_node* cur = head;
    // Walks the chain for the same key, with prev tracking the node before cur.
    while (cur != nullptr && !same_key(table, cur, node)) {
        prev = cur;
        cur = cur->next;
    }
    if (cur == nullptr) {
        // A new key is appended at the chain's tail.
        prev->next = node;
        return 1;
    }
    // An entry equal in key, type, other and payload leaves the table unchanged: the new node goes
    // straight back and the call succeeds.
    if (cur->type == type && cur->other == other && cur->payload == payload) {
        if (free_hash_node(ctx, node, node) == 0) {
            fwk_error(ctx, "Failed trying to free duplicate hash node");
            return 0;
        }
        return 1;
    }
    // The new entry takes the old one's place; the old node is unlinked fully
    // before it goes back, wherever it stood in the chain.
    node->next = cur->next;
    if (prev == nullptr) {
        head = node;
    } else {
        prev->next = node;
    }
    // Cut loose so free_hash_node sees a chain of exactly this one node.
    cur->next = nullptr;
    if (free_hash_node(ctx, cur, cur) == 0) {
        fwk_error(ctx, "Failed trying to free conflicting hash node");
        return 0;
    }
    return 1;
}

u8 find_in_hash(global_context* ctx, hash_table* table, const void* key, hash_node** out) {
    if (ctx == nullptr) {
        return null_context_error("find_in_hash");
    }
    if (table == nullptr) {
        fwk_error(ctx, "find_in_hash(): Invalid null hash table argument");
        return 0;
    }
    if (key == nullptr) {
        fwk_error(ctx, "find_in_hash(): Invalid null hash key argument");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "find_in_hash(): Invalid null hash node pointer pointer argument");
        return 0;
    }
    const u32 kind = table->key_kind;
    if (!valid_key_kind(kind)) {
        fwk_errorf(ctx, "find_in_hash(): invalid flags value %" PRIu32, kind);
        return 0;
    }
    const char* text = static_cast<const char*>(key);
    if ((kind == HASH_KEY_STRING || kind == HASH_KEY_EXTERNAL) && text[0] == '\0') {
        fwk_error(ctx, "find_in_hash(): Hash Key string may not be empty string");
        return 0;
    }
    *out = nullptr;
    u64 number = 0;
    u32 bucket = 0;
    // The key is widened and bucketed exactly as store_in_hash did.
    if (kind == HASH_KEY_U32) {
        u32 v = 0;
        std::memcpy(&v, key, sizeof v);
        number = v;
        bucket = bucket_of_number(table, number);
    } else if (kind == HASH_KEY_U64) {
        std::memcpy(&number, key, sizeof number);
        bucket = bucket_of_number(table, number);
    } else {
        bucket = bucket_of_string(table, text);
    }
    // Success with *out still null means the key is absent.
    for (hash_node* n = table->buckets[bucket]; n != nullptr; n = n->next) {
        bool equal = false;
        switch (kind) {
        case HASH_KEY_STRING:
            equal = std::strcmp(n->key_text, text) == 0;
            break;
        case HASH_KEY_EXTERNAL:
            // A node without an external pointer never matches.
            equal = n->external_key != nullptr && std::strcmp(n->external_key, text) == 0;
            break;
        default:
            equal = n->number == number;
            break;
        }
        if (equal) {
            *out = n;
            break;
        }
    }
    return 1;
}

u8 dump_hash(global_context* ctx, hash_table* table, hash_node_dump_fn fn, const char* prefix) {
    if (ctx == nullptr) {
        return null_context_error("dump_hash");
    }
    if (table == nullptr) {
        fwk_error(ctx, "dump_hash(): Invalid null hash table pointer");
        return 0;
    }
    if (!valid_key_kind(table->key_kind)) {
        fwk_errorf(ctx, "dump_hash(): invalid flags value %" PRIu32, table->key_kind);
        return 0;
    }
    if (fn == nullptr) {
        fn = dump_generic_hash_node;
    }
    // The prefix is cut to 63 bytes for every line printed.
    std::string p = cut_prefix(prefix, 63);
    fwk_printf(ctx, "%s\n%sDumping hash data:\n", p.c_str(), p.c_str());
    for (u32 i = 0; i < table->size; ++i) {
        hash_node* n = table->buckets[i];
        if (n == nullptr) {
            continue;
        }
        fwk_printf(ctx, "%s\n%sHash table entry %ld:\n", p.c_str(), p.c_str(),
                   static_cast<long>(i));
        for (; n != nullptr; n = n->next) {
            // The callback sees each node in chain order, bucket by bucket.
            fn(ctx, table, n, p.c_str());
        }
    }
    fwk_printf(ctx, "%s\n%sDone dumping hash data.\n", p.c_str(), p.c_str());
    return 1;
}

u8 dump_generic_hash_node(global_context* ctx, hash_table* table, hash_node* node,
                          const char* prefix) {
    if (ctx == nullptr) {
        return null_context_error("dump_generic_hash_node");
    }
    // Here the prefix is cut to 64 bytes.
    std::string ps = cut_prefix(prefix, 64);
    const char* p = ps.c_str();
    u32 kind = HASH_KEY_STRING;
    if (table != nullptr) {
        // A table with an invalid kind is reported and then dumped as if string-keyed; a null
        // table is also dumped as string-keyed.
        if (valid_key_kind(table->key_kind)) {
            kind = table->key_kind;
        } else {
            fwk_printf(ctx,
                       "\n\ndump_generic_hash_node():\n  Invalid flags value %" PRIu32
                       ".  Treating as string-key hash\n\n",
                       table->key_kind);
        }
    }
    if (node == nullptr) {
        fwk_printf(ctx, "%sThe hash node pointer is null.\n", p);
        return 1;
    }
    auto addr = [](const void* ptr) {
        return static_cast<u64>(reinterpret_cast<std::uintptr_t>(ptr));
    };
    // Node and payload addresses are printed between ignore_value_begin and ignore_value_end.
    fwk_printf(ctx, "%sHash Node %s 0x%016" PRIx64 " %s is\n%s         (Key=", p,
               ignore_value_begin, addr(node), ignore_value_end, p);
    switch (kind) {
    case HASH_KEY_U32:
        fwk_printf(ctx, "%" PRIu32, static_cast<u32>(node->number));
        break;
    case HASH_KEY_U64:
        fwk_printf(ctx, "%" PRIu64, node->number);
        break;
    case HASH_KEY_EXTERNAL:
        // Printed by itself: an external key has no length limit.
        fwk_print(ctx, shown_text(node->external_key != nullptr ? node->external_key : ""));
        break;
    default:
        fwk_print(ctx, shown_text(node->key_text));
        break;
    }
    fwk_printf(
        ctx,
        ",\n%s          Type=%" PRIx32 ", Other=%" PRId32 ", Payload=%s 0x%016" PRIx64 " %s)\n", p,
        node->type, node->other, ignore_value_begin, addr(node->payload), ignore_value_end);
    return 1;
}

u8 get_first_hash_entry(global_context* ctx, hash_table* table, hash_table_iterator* it) {
    if (ctx == nullptr) {
        return null_context_error("get_first_hash_entry");
    }
    if (table == nullptr) {
        fwk_error(ctx, "get_first_hash_entry(): Invalid null hash table pointer");
        return 0;
    }
    if (it == nullptr) {
        fwk_error(ctx, "get_first_hash_entry(): Invalid null hash table iterator pointer");
        return 0;
    }
    // On an empty table node stays null and bucket 0, which the caller reads as no entries.
    it->table = table;
    it->node = nullptr;
    it->bucket = 0;
    for (u32 i = 0; i < table->size; ++i) {
        if (table->buckets[i] != nullptr) {
            it->bucket = i;
            it->node = table->buckets[i];
            break;
        }
    }
    return 1;
}

u8 get_next_hash_entry(global_context* ctx, hash_table_iterator* it) {
    if (ctx == nullptr) {
        return null_context_error("get_next_hash_entry");
    }
    if (it == nullptr) {
        fwk_error(ctx, "get_next_hash_entry(): Invalid null hash table iterator pointer");
        return 0;
    }
    // Moves along the current chain before it scans later buckets.
    if (it->node != nullptr && it->node->next != nullptr) {
        it->node = it->node->next;
        return 1;
    }
    it->node = nullptr;
    // An iterator without a table is already at its end.
    if (it->table == nullptr) {
        return 1;
    }
    for (u32 i = it->bucket + 1; i < it->table->size; ++i) {
        if (it->table->buckets[i] != nullptr) {
            it->bucket = i;
            it->node = it->table->buckets[i];
            return 1;
        }
    }
    // bucket equals size at the end; further calls start past it, find nothing and stay at the end
    // with node null.
    it->bucket = it->table->size;
    return 1;
}

// ---- string utilities ---------------------------------------------------------------------

u8 str_to_lower(global_context* ctx, char* s) {
    if (ctx == nullptr) {
        return null_context_error("str_to_lower");
    }
    // Only ASCII letters change; a null string is accepted and returns 1.
    for (; s != nullptr && *s != '\0'; ++s) {
        if (*s >= 'A' && *s <= 'Z') {
            *s = static_cast<char>(*s - 'A' + 'a');
        }
    }
    return 1;
}

u8 str_to_upper(global_context* ctx, char* s) {
    if (ctx == nullptr) {
        return null_context_error("str_to_upper");
    }
    for (; s != nullptr && *s != '\0'; ++s) {
        if (*s >= 'a' && *s <= 'z') {
            *s = static_cast<char>(*s - 'a' + 'A');
        }
    }
    return 1;
}

u8 full_fname_to_fname_base(global_context* ctx, char* s) {
    if (ctx == nullptr) {
        return null_context_error("full_fname_to_fname_base");
    }
    // Every '.' is replaced, not only the last: "a.b.c" becomes "a_b_c".
    for (; s != nullptr && *s != '\0'; ++s) {
        if (*s == '.') {
            *s = '_';
        }
    }
    return 1;
}
