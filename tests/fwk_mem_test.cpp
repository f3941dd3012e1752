/*
 * Exercises the framework's pooled memory layer and the small hash tables built on it, with tests
 * building their own contexts through make_context. Hash nodes, small tables and block records are
 * carved from fixed-size blocks into free lists, and the tests check the carved and free counts,
 * the block stats and the exact text that failures print to stdout, taken with capture_stdout.
 * Hash tests store, find, replace, walk and dump string, 4-byte, 8-byte and external keys. A
 * process-wide switch, set_mem_alloc_failure_after, forces allocations to fail and must be set
 * back to -1 afterwards, and the poisoning tests run only in an AddressSanitizer build.
 */
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "support/test_util.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

// Returns the number of blocks in use and, when bytes is non-null, the bytes they hold; a failed
// stats call is flagged as a test failure but still returns the zero counts.
u32 blocks_in_use(global_context* ctx, u32* bytes = nullptr) {
    u32 blocks = 0;
    u32 held = 0;
    EXPECT_EQ(get_mem_block_stats(ctx, &blocks, &held), 1);
    if (bytes != nullptr) {
        *bytes = held;
    }
    return blocks;
}

// Collects keys in the order the iterator yields them: buckets from low to high, then down each
// chain, stopping when the iterator's node is null, so an empty table gives an empty vector.
std::vector<std::string> iterate_keys(global_context* ctx, hash_table* t) {
    std::vector<std::string> keys;
    hash_table_iterator it;
    get_first_hash_entry(ctx, t, &it);
    while (it.node != nullptr) {
        keys.emplace_back(it.node->key_text);
        get_next_hash_entry(ctx, &it);
    }
    return keys;
}

// Makes a table keyed by copied strings; on failure the test is marked failed and a null table
// comes back.
hash_table* string_table(global_context* ctx) {
    hash_table* t = nullptr;
    EXPECT_EQ(get_small_hash_table(ctx, &t, 1, HASH_KEY_STRING), 1);
    return t;
}

// Only the addresses of these two are used, as distinct payload values that a test can recognise.
int payload_a = 1;
int payload_b = 2;

} // namespace

// The seven rows land in seven different buckets, so each stored key must sit at the head of its
// own bucket. Worked for "a" (97): 5381*33+97 = 177670, then 177670*33+97 = 5863207, and 5863207
// mod 251 = 98.
TEST(string_hash, first_byte_enters_twice) {
    auto ctx = make_context();
    // Reference values worked out with python3 (h = h * 33 + b mod 2^32 from
    // 5381 over the first byte, then every byte).
    struct row {
        const char* text;
        u32 hash;
        u32 bucket;
    };
    const row rows[] = {
        {"a", 5863207u, 98},         {"ab", 193485929u, 69},   {"abc", 2090068460u, 245},
        {"fwk", 2090254291u, 85},    {"all", 2090068799u, 82}, {"open_log_file", 699601158u, 153},
        {"Zz\xff", 2089810226u, 39},
    };
    hash_table* t = string_table(ctx.get());
    for (const row& r : rows) {
        u32 h = 0;
        ASSERT_EQ(djb2_hash(ctx.get(), r.text, &h), 1);
        EXPECT_EQ(h, r.hash) << r.text;
        EXPECT_EQ(h % small_hash_size, r.bucket) << r.text;
        // One shared table for every row; this works only because no two rows share a bucket.
        ASSERT_EQ(store_in_hash(ctx.get(), t, r.text, 0, 0, nullptr), 1);
        ASSERT_NE(t->heads[r.bucket], nullptr) << r.text;
        EXPECT_STREQ(t->heads[r.bucket]->key_text, r.text);
    }
    u32 h = 0;
    // A null pointer and an empty string are refused alike, with the same message and a zero
    // result.
    for (const char* bad : {static_cast<const char*>(nullptr), ""}) {
        std::string out = capture_stdout([&] { EXPECT_EQ(djb2_hash(ctx.get(), bad, &h), 0); });
        EXPECT_EQ(out, "\nInvalid null/empty values passed to djb2_hash()\n");
    }
}

// Within a chain, keys come out in the order they were stored: k111 was stored before k51, so it
// leads bucket 0.
TEST(hash_table_order, iterates_by_bucket_then_chain) {
    auto ctx = make_context();
    hash_table* t = string_table(ctx.get());
    // k111 and k51 share bucket 0; the others lie in buckets 69, 98 and 245.
    for (const char* k : {"abc", "a", "k111", "ab", "k51"}) {
        ASSERT_EQ(store_in_hash(ctx.get(), t, k, 0, 0, nullptr), 1);
    }
    EXPECT_EQ(iterate_keys(ctx.get(), t),
              (std::vector<std::string>{"k111", "k51", "ab", "a", "abc"}));
    hash_table* empty = string_table(ctx.get());
    EXPECT_TRUE(iterate_keys(ctx.get(), empty).empty());
}

// Walks the life of the three pools: the first request carves a whole block, frees return elements
// to their lists, and free_mem_blocks drops every count to zero.
TEST(pools, carving_taking_and_freeing_keep_the_counts) {
    auto ctx = make_context();
    EXPECT_EQ(get_hash_node_alloc_count(ctx.get()), 0u);
    hash_node* n = nullptr;
    // The first node request carves a block of eight nodes, hands one out and leaves seven on the
    // free list.
    ASSERT_EQ(get_hash_node(ctx.get(), &n, 1), 1);
    EXPECT_EQ(get_hash_node_alloc_count(ctx.get()), 8u);
    EXPECT_EQ(get_hash_node_free_count(ctx.get()), 7u);
    // The node handed out is the highest-addressed of the eight.
    for (hash_node* f = get_fwk(ctx.get())->node_free_first; f != nullptr; f = f->next) {
        EXPECT_LT(f, n);
    }
    u32 bytes = 0;
    // One block holds the nodes, and a second block-sized page holds the block records, which is
    // why the bytes are twice the block size while the block count is one.
    EXPECT_EQ(blocks_in_use(ctx.get(), &bytes), 1u);
    EXPECT_EQ(bytes, 2 * mem_block_size); // the block and the record page
    // The record page is cut into 256 records; one describes the node block, leaving 255.
    EXPECT_EQ(get_mem_blk_struct_free_count(ctx.get()), 255u);
    EXPECT_EQ(get_fwk(ctx.get())->block_records_carved, 256u);

    hash_table* t = nullptr;
    // Tables come four to a block; this one uses the second block and leaves three free.
    ASSERT_EQ(get_small_hash_table(ctx.get(), &t, 1, HASH_KEY_U32), 1);
    EXPECT_EQ(get_small_hash_table_alloc_count(ctx.get()), 4u);
    EXPECT_EQ(get_small_hash_table_free_count(ctx.get()), 3u);
    EXPECT_EQ(t->size, 251u);
    // The bucket pointer refers to the table's own heads array, and its 251 slots set the modulus
    // used for buckets in the other tests.
    EXPECT_EQ(t->buckets, t->heads);
    EXPECT_EQ(blocks_in_use(ctx.get()), 2u);

    // A one-node chain passes the same pointer as first and last.
    ASSERT_EQ(free_hash_node(ctx.get(), n, n), 1);
    EXPECT_EQ(get_hash_node_free_count(ctx.get()), 8u);
    ASSERT_EQ(free_small_hash_table(ctx.get(), t, t, 0), 1);
    EXPECT_EQ(get_small_hash_table_free_count(ctx.get()), 4u);

    std::string info;
    const memory_block* first = get_fwk(ctx.get())->block_list_first;
    ASSERT_EQ(get_mem_block_info(ctx.get(), &info, first), 1);
    EXPECT_EQ(info, "  Purpose: A hash node elements block; count= 8\n");
    ASSERT_EQ(get_mem_block_info(ctx.get(), &info, first->next), 1);
    EXPECT_EQ(info, "  Purpose: A small hash table elements block; count= 4\n");

    // Tears down every block and record page; the pool can still carve afresh afterwards.
    free_mem_blocks(ctx.get());
    EXPECT_EQ(get_hash_node_alloc_count(ctx.get()), 0u);
    EXPECT_EQ(get_small_hash_table_alloc_count(ctx.get()), 0u);
    EXPECT_EQ(get_hash_node_free_count(ctx.get()), 0u);
    EXPECT_EQ(get_small_hash_table_free_count(ctx.get()), 0u);
    EXPECT_EQ(blocks_in_use(ctx.get(), &bytes), 0u);
    EXPECT_EQ(bytes, 0u);
    EXPECT_EQ(get_mem_blk_struct_free_count(ctx.get()), 0u);
    // New objects can be carved again after the teardown.
    ASSERT_EQ(get_hash_node(ctx.get(), &n, 1), 1);
    EXPECT_EQ(get_hash_node_alloc_count(ctx.get()), 8u);
    free_mem_blocks(ctx.get());
}

TEST(pools, block_records_span_pages_and_are_all_released) {
    auto ctx = make_context();
    memory_block* b = nullptr;
    // 257 blocks need 257 records, one more than a page holds, so a second record page is carved.
    for (int i = 0; i < 257; ++i) {
        ASSERT_EQ(get_mem_block(ctx.get(), &b), 1);
    }
    u32 bytes = 0;
    EXPECT_EQ(blocks_in_use(ctx.get(), &bytes), 257u);
    // 257 blocks, the first page (its head handed out last) and the second
    // page, whose head is still free.
    EXPECT_EQ(bytes, 259 * mem_block_size);
    EXPECT_EQ(get_mem_blk_struct_free_count(ctx.get()), 255u);
    // Two record pages of 256 each have been carved; 512 - 257 = 255 records stay free.
    EXPECT_EQ(get_fwk(ctx.get())->block_records_carved, 512u);
    free_mem_blocks(ctx.get());
    EXPECT_EQ(blocks_in_use(ctx.get(), &bytes), 0u);
    EXPECT_EQ(bytes, 0u);
}

// The context's own destruction has to release the table, the three node blocks these 40 keys need
// and the record page.
TEST(pools, context_dropped_without_teardown_gives_its_memory_back) {
    // Run under the leak checker: nothing may stay behind.
    auto ctx = make_context();
    hash_table* t = string_table(ctx.get());
    for (int i = 0; i < 40; ++i) {
        std::string k = "key" + std::to_string(i);
        ASSERT_EQ(store_in_hash(ctx.get(), t, k.c_str(), 0, 0, nullptr), 1);
    }
    ctx.reset();
}

// Counts calls to the report function registered in the allocation-failure test.
int dump_calls = 0;
void count_dump(global_context*) {
    ++dump_calls;
}

// Switches simulated allocation failures off however the test ends.
struct alloc_failure_guard {
    // Runs even when an ASSERT leaves the test early, so a forced failure cannot leak into later
    // tests.
    ~alloc_failure_guard() { set_mem_alloc_failure_after(-1); }
};

TEST(pools, allocation_failures_report_the_memory_in_use) {
    alloc_failure_guard guard;
    auto ctx = make_context();
    hash_table* t = string_table(ctx.get());
    hash_node* n = nullptr;
    // Taking this node carves a block of eight, so the next seven stores need no new block.
    ASSERT_EQ(get_hash_node(ctx.get(), &n, 1), 1); // seven nodes stay free

    // From here the very next allocation fails, yet the seven stores below succeed because they
    // are served from the free list.
    set_mem_alloc_failure_after(0);
    for (int i = 0; i < 7; ++i) {
        std::string key = "n" + std::to_string(i);
        ASSERT_EQ(store_in_hash(ctx.get(), t, key.c_str(), 0, 0, nullptr), 1);
    }
    // The eighth store needs a new node block, so the forced failure comes through, and each
    // layer, from the block allocator up to the store, prints its own message.
    std::string out =
        capture_stdout([&] { EXPECT_EQ(store_in_hash(ctx.get(), t, "n7", 0, 0, nullptr), 0); });
    set_mem_alloc_failure_after(-1);
    // 12288 is three times 4096: the table block, the node block and the record page. The block
    // count of 2 leaves out the record page, as in the first pools test.
    EXPECT_EQ(out, "\nUnable to allocate block of size 4096 in get_mem_block()\n"
                   "Blocks: 2, Bytes: 12288\n\n"
                   "\nCould not allocate hash_node chunk in get_hash_node()\n"
                   "\nFailed to allocate a hash node\n");
    EXPECT_EQ(get_hash_node_alloc_count(ctx.get()), 8u);

    // With a report function registered it is called instead of the summary.
    ASSERT_EQ(register_mem_dump_function(ctx.get(), count_dump), 1);
    dump_calls = 0;
    set_mem_alloc_failure_after(0);
    memory_block* b = nullptr;
    out = capture_stdout([&] { EXPECT_EQ(get_mem_block(ctx.get(), &b), 0); });
    set_mem_alloc_failure_after(-1);
    EXPECT_EQ(out, "\nUnable to allocate block of size 4096 in get_mem_block()\n");
    EXPECT_EQ(dump_calls, 1);

    // A record page that cannot be had: the block itself goes back.
    auto fresh = make_context();
    // With one allocation allowed, the block itself succeeds and the record page that must
    // describe it fails.
    set_mem_alloc_failure_after(1);
    out = capture_stdout([&] { EXPECT_EQ(get_mem_block(fresh.get(), &b), 0); });
    set_mem_alloc_failure_after(-1);
    EXPECT_EQ(out, "\nCould not allocate memory page in get_mem_blk_struct()\n"
                   "\nUnable to allocate memory_block structure in get_mem_block()\n"
                   "Blocks: 0, Bytes: 0\n\n");
    // Starts at a nonzero value so the check proves the stats call wrote zero, while the null
    // bytes pointer is skipped.
    u32 blocks = 9;
    get_mem_block_stats(fresh.get(), &blocks, nullptr);
    EXPECT_EQ(blocks, 0u);
}

// Builds bare block headers on the stack and checks only the purpose line that each type value
// produces; values with no name fall back to the unknown text, and type 0 has its own text.
TEST(pools, mem_block_info_names_every_type) {
    auto ctx = make_context();
    struct row {
        u8 type;
        u16 count;
        const char* text;
    };
    const row rows[] = {
        {0, 0, "  Purpose: Uninitialized type with count= 0\n"},
        {5, 32, "  Purpose: A unit test file elements block; count= 32\n"},
        {6, 32, "  Purpose: A routine-to-test elements block; count= 32\n"},
        {7, 32, "  Purpose: A unit test elements block; count= 32\n"},
        {12, 1, "  Purpose: Unknown type with count= 1\n"},
        {13, 7, "  Purpose: Unknown type with count= 7\n"},
        {30, 1, "  Purpose: An array of routine names for stack trace; count= 1\n"},
        {31, 1, "  Purpose: An array of other info for stack trace; count= 1\n"},
        {99, 3, "  Purpose: Unknown type with count= 3\n"},
    };
    for (const row& r : rows) {
        memory_block b{};
        b.type = r.type;
        b.count = r.count;
        std::string info;
        ASSERT_EQ(get_mem_block_info(ctx.get(), &info, &b), 1);
        EXPECT_EQ(info, r.text);
    }
}

// The chain a->b is set up by hand so that the chain checks can be tried on first/last pairs that
// do or do not match it.
TEST(pools, free_refuses_broken_chain_ends) {
    auto ctx = make_context();
    hash_node* a = nullptr;
    hash_node* b = nullptr;
    ASSERT_EQ(get_hash_node(ctx.get(), &a, 1), 1);
    ASSERT_EQ(get_hash_node(ctx.get(), &b, 1), 1);
    a->next = b;
    struct row {
        hash_node* first;
        hash_node* last;
        const char* message;
    };
    // Rows: only one end null, then a last whose next is not null, because a points on to b.
    const row rows[] = {
        {a, nullptr, "\nLast and first must both be null or not null in free_hash_node()\n"},
        {nullptr, b, "\nLast and first must both be null or not null in free_hash_node()\n"},
        {b, a, "\nNext pointer of last block must be null in free_hash_node()\n"},
    };
    for (const row& r : rows) {
        std::string out =
            capture_stdout([&] { EXPECT_EQ(free_hash_node(ctx.get(), r.first, r.last), 0); });
        EXPECT_EQ(out, r.message);
    }
    // Two nulls are an empty chain and succeed without change; six of the eight nodes stay free
    // because a and b are still out.
    EXPECT_EQ(free_hash_node(ctx.get(), nullptr, nullptr), 1);
    EXPECT_EQ(get_hash_node_free_count(ctx.get()), 6u);
    // A payload is set so the reuse below can show that freeing cleared it.
    a->payload = &payload_a;
    ASSERT_EQ(free_hash_node(ctx.get(), a, b), 1);
    EXPECT_EQ(get_hash_node_free_count(ctx.get()), 8u);
    // Taken back without clearing, in the reverse order: the nodes went back zeroed.
    hash_node* again = nullptr;
    // Passing 0 asks for no clearing, so any zeros seen come from the free itself; b comes out
    // first, then a.
    ASSERT_EQ(get_hash_node(ctx.get(), &again, 0), 1);
    EXPECT_EQ(again, b);
    ASSERT_EQ(get_hash_node(ctx.get(), &again, 0), 1);
    EXPECT_EQ(again, a);
    EXPECT_EQ(again->payload, nullptr);

    hash_table* t = string_table(ctx.get());
    hash_table* u = string_table(ctx.get());
    // Linking t to u makes t a bad last end for a chain and makes t..u a valid two-table chain.
    t->next = u;
    std::string out =
        capture_stdout([&] { EXPECT_EQ(free_small_hash_table(ctx.get(), nullptr, t, 1), 0); });
    EXPECT_EQ(out, "\nLast and first must both be null or not null in free_small_hash_table()\n");
    out = capture_stdout([&] { EXPECT_EQ(free_small_hash_table(ctx.get(), t, t, 1), 0); });
    EXPECT_EQ(out, "\nNext pointer of last block must be null in free_small_hash_table()\n");
    // Both tables go back, so all four tables of the one table block are free again.
    ASSERT_EQ(free_small_hash_table(ctx.get(), t, u, 1), 1);
    EXPECT_EQ(get_small_hash_table_free_count(ctx.get()), 4u);

    out = capture_stdout([&] {
        hash_table* x = nullptr;
        // Flags value 5 is not a key kind and is refused, as are the null out-pointers for the
        // table and the node.
        EXPECT_EQ(get_small_hash_table(ctx.get(), &x, 1, 5), 0);
        EXPECT_EQ(get_small_hash_table(ctx.get(), nullptr, 1, 1), 0);
        EXPECT_EQ(get_hash_node(ctx.get(), nullptr, 1), 0);
    });
    EXPECT_EQ(out, "\nget_small_hash_table(): invalid flags value 5\n"
                   "\nget_small_hash_table(): Invalid null hash table pointer pointer\n"
                   "\nInvalid arguments passed to get_hash_node()\n");
}

// A store that matches the key, type, other and payload already present changes nothing and takes
// no node; any difference replaces the entry, with the key still appearing once and the free count
// unchanged.
TEST(hash_store, duplicates_are_dropped_and_conflicts_replace) {
    auto ctx = make_context();
    hash_table* t = string_table(ctx.get());
    ASSERT_EQ(store_in_hash(ctx.get(), t, "alpha", 3, -7, &payload_a), 1);
    u32 free_after_first = get_hash_node_free_count(ctx.get());
    // The repeat is identical in every field, so no node is taken from the pool.
    ASSERT_EQ(store_in_hash(ctx.get(), t, "alpha", 3, -7, &payload_a), 1);
    EXPECT_EQ(get_hash_node_free_count(ctx.get()), free_after_first);
    EXPECT_EQ(iterate_keys(ctx.get(), t).size(), 1u);

    struct change {
        u32 type;
        s32 other;
        int* payload;
    };
    // Payload first, then type, then other are changed, one step at a time.
    for (const change& c :
         {change{3, -7, &payload_b}, change{4, -7, &payload_b}, change{4, 9, &payload_b}}) {
        ASSERT_EQ(store_in_hash(ctx.get(), t, "alpha", c.type, c.other, c.payload), 1);
        hash_node* found = nullptr;
        ASSERT_EQ(find_in_hash(ctx.get(), t, "alpha", &found), 1);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->payload, c.payload);
        EXPECT_EQ(found->type, c.type);
        EXPECT_EQ(found->other, c.other);
        EXPECT_EQ(get_hash_node_free_count(ctx.get()), free_after_first);
        EXPECT_EQ(iterate_keys(ctx.get(), t).size(), 1u);
    }
}

// A fresh context per position makes sure the replacement happens against the same starting chain
// at head, middle and tail.
TEST(hash_store, replacement_works_at_every_position_of_a_chain) {
    // k51, k111, k262 and k938 all hash to bucket 0.
    const char* chain[] = {"k51", "k111", "k262", "k938"};
    for (int pos = 0; pos < 4; ++pos) {
        auto ctx = make_context();
        hash_table* t = string_table(ctx.get());
        for (const char* k : chain) {
            ASSERT_EQ(store_in_hash(ctx.get(), t, k, 1, 0, nullptr), 1);
        }
        u32 free_before = get_hash_node_free_count(ctx.get());
        // The new node takes the old one's place in the chain, so the order of keys stays as
        // stored, and the old node goes back, leaving the free count unchanged.
        ASSERT_EQ(store_in_hash(ctx.get(), t, chain[pos], 2, 5, &payload_b), 1) << pos;
        EXPECT_EQ(get_hash_node_free_count(ctx.get()), free_before) << pos;
        EXPECT_EQ(iterate_keys(ctx.get(), t),
                  (std::vector<std::string>{"k51", "k111", "k262", "k938"}))
            << pos;
        for (int i = 0; i < 4; ++i) {
            hash_node* found = nullptr;
            ASSERT_EQ(find_in_hash(ctx.get(), t, chain[i], &found), 1);
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->payload, i == pos ? &payload_b : nullptr) << pos << " " << i;
        }
        // The replaced node went back alone and zeroed: the free list ends where
        // it should, and taking it again without clearing shows no old key.
        hash_node* last = get_fwk(ctx.get())->node_free_last;
        ASSERT_NE(last, nullptr);
        EXPECT_EQ(last->next, nullptr);
        hash_node* again = nullptr;
        ASSERT_EQ(get_hash_node(ctx.get(), &again, 0), 1);
        EXPECT_EQ(again, last);
        EXPECT_EQ(again->key_text[0], '\0');
        // Puts the node back so the context ends with the pool as the replacement left it.
        ASSERT_EQ(free_hash_node(ctx.get(), again, again), 1);
    }
}

TEST(hash_store, key_kinds_and_their_buckets) {
    auto ctx = make_context();
    hash_table* t32 = nullptr;
    hash_table* t64 = nullptr;
    hash_table* text = string_table(ctx.get());
    hash_table* ext = nullptr;
    ASSERT_EQ(get_small_hash_table(ctx.get(), &t32, 1, HASH_KEY_U32), 1);
    ASSERT_EQ(get_small_hash_table(ctx.get(), &t64, 1, HASH_KEY_U64), 1);
    ASSERT_EQ(get_small_hash_table(ctx.get(), &ext, 1, HASH_KEY_EXTERNAL), 1);

    // 251 mod 251 = 0, so the 4-byte key lands in bucket 0. The 8-byte key has 251 in its low half
    // and also lands in head 0.
    u32 k32 = 251;
    u64 k64 = (u64{1} << 32) + 251;
    ASSERT_EQ(store_in_hash(ctx.get(), t32, &k32, 0, 0, nullptr), 1);
    ASSERT_EQ(store_in_hash(ctx.get(), t64, &k64, 0, 0, nullptr), 1);
    ASSERT_NE(t32->heads[0], nullptr);
    ASSERT_NE(t64->heads[0], nullptr);
    // Numeric keys are stored as a description text with the byte width and the decimal value;
    // 2^32 + 251 = 4294967547.
    EXPECT_STREQ(t32->heads[0]->key_text, "Numeric Key (4-byte) 251");
    EXPECT_STREQ(t64->heads[0]->key_text, "Numeric Key (8-byte) 4294967547");

    hash_node* found = nullptr;
    u64 low_only = 251;
    // The lookup reaches the right bucket but matches on the whole 8-byte value, so a key that
    // differs only in its high half is not found.
    ASSERT_EQ(find_in_hash(ctx.get(), t64, &low_only, &found), 1);
    EXPECT_EQ(found, nullptr); // same bucket, other high half
    ASSERT_EQ(find_in_hash(ctx.get(), t64, &k64, &found), 1);
    EXPECT_EQ(found, t64->heads[0]);
    ASSERT_EQ(find_in_hash(ctx.get(), t32, &k32, &found), 1);
    EXPECT_EQ(found, t32->heads[0]);

    // A long string key is cut to 483 characters.
    std::string long_key(600, 'q');
    ASSERT_EQ(store_in_hash(ctx.get(), text, long_key.c_str(), 0, 0, nullptr), 1);
    ASSERT_EQ(find_in_hash(ctx.get(), text, long_key.c_str(), &found), 1);
    EXPECT_EQ(found, nullptr);
    ASSERT_EQ(find_in_hash(ctx.get(), text, long_key.substr(0, 483).c_str(), &found), 1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::string(found->key_text).size(), 483u);

    // External keys are not copied; their description is shortened.
    std::string short_ext = "short external";
    std::string long_ext = "0123456789abcdefghijklmnopqrstuvwxyz";
    ASSERT_EQ(store_in_hash(ctx.get(), ext, short_ext.c_str(), 0, 0, nullptr), 1);
    ASSERT_EQ(store_in_hash(ctx.get(), ext, long_ext.c_str(), 0, 0, nullptr), 1);
    ASSERT_EQ(find_in_hash(ctx.get(), ext, "short external", &found), 1);
    ASSERT_NE(found, nullptr);
    // The node keeps the caller's pointer, so the string must stay alive as long as the entry
    // does.
    EXPECT_EQ(found->external_key, short_ext.c_str());
    EXPECT_STREQ(found->key_text, "External String Key: short external");
    ASSERT_EQ(find_in_hash(ctx.get(), ext, long_ext.c_str(), &found), 1);
    ASSERT_NE(found, nullptr);
    // The 36-character key is described by its first ten and last eleven characters joined by
    // three dots; the 14-character one is shown whole.
    EXPECT_STREQ(found->key_text, "External String Key: 0123456789...pqrstuvwxyz");
}

// Each bad call must return 0, print exactly its message between newlines, and take or return no
// node.
TEST(hash_store, refuses_bad_arguments_and_leaves_the_pool_alone) {
    auto ctx = make_context();
    hash_table* t = string_table(ctx.get());
    hash_table* ext = nullptr;
    ASSERT_EQ(get_small_hash_table(ctx.get(), &ext, 1, HASH_KEY_EXTERNAL), 1);
    hash_node* found = nullptr;
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    const row rows[] = {
        {[&] { return store_in_hash(ctx.get(), nullptr, "k", 0, 0, nullptr); },
         "store_in_hash(): Invalid null hash table argument"},
        {[&] { return store_in_hash(ctx.get(), t, nullptr, 0, 0, nullptr); },
         "store_in_hash(): Invalid null hash key argument"},
        {[&] { return store_in_hash(ctx.get(), t, "", 0, 0, nullptr); },
         "store_in_hash(): Hash Key string may not be empty string"},
        {[&] { return store_in_hash(ctx.get(), ext, "", 0, 0, nullptr); },
         "store_in_hash(): Hash Key string may not be empty string"},
        {[&] { return find_in_hash(ctx.get(), nullptr, "k", &found); },
         "find_in_hash(): Invalid null hash table argument"},
        {[&] { return find_in_hash(ctx.get(), t, nullptr, &found); },
         "find_in_hash(): Invalid null hash key argument"},
        {[&] { return find_in_hash(ctx.get(), t, "k", nullptr); },
         "find_in_hash(): Invalid null hash node pointer pointer argument"},
        {[&] { return find_in_hash(ctx.get(), t, "", &found); },
         "find_in_hash(): Hash Key string may not be empty string"},
        {[&] { return dump_hash(ctx.get(), nullptr, nullptr, ""); },
         "dump_hash(): Invalid null hash table pointer"},
        {[&] { return get_first_hash_entry(ctx.get(), nullptr, nullptr); },
         "get_first_hash_entry(): Invalid null hash table pointer"},
        {[&] { return get_first_hash_entry(ctx.get(), t, nullptr); },
         "get_first_hash_entry(): Invalid null hash table iterator pointer"},
        {[&] { return get_next_hash_entry(ctx.get(), nullptr); },
         "get_next_hash_entry(): Invalid null hash table iterator pointer"},
    };
    // Counts taken before the bad calls; the loop must leave both unchanged.
    u32 carved = get_hash_node_alloc_count(ctx.get());
    u32 free_nodes = get_hash_node_free_count(ctx.get());
    for (const row& r : rows) {
        u8 rc = 1;
        std::string out = capture_stdout([&] { rc = r.call(); });
        EXPECT_EQ(rc, 0) << r.message;
        EXPECT_EQ(out, std::string("\n") + r.message + "\n");
    }
    EXPECT_EQ(get_hash_node_alloc_count(ctx.get()), carved);
    EXPECT_EQ(get_hash_node_free_count(ctx.get()), free_nodes);

    // Corrupting the key kind directly shows that store, find and dump each check it before doing
    // any work.
    t->key_kind = 7;
    std::string out = capture_stdout([&] {
        EXPECT_EQ(store_in_hash(ctx.get(), t, "k", 0, 0, nullptr), 0);
        EXPECT_EQ(find_in_hash(ctx.get(), t, "k", &found), 0);
        EXPECT_EQ(dump_hash(ctx.get(), t, nullptr, ""), 0);
    });
    EXPECT_EQ(out, "\nstore_in_hash(): invalid flags value 7\n"
                   "\nfind_in_hash(): invalid flags value 7\n"
                   "\ndump_hash(): invalid flags value 7\n");
}

// Twenty keys need three blocks of eight, so 24 nodes are carved and 4 stay free. Freeing the
// table with flag 1 returns every node as well.
TEST(hash_store, freeing_a_table_returns_every_node) {
    auto ctx = make_context();
    hash_table* t = string_table(ctx.get());
    for (int i = 0; i < 20; ++i) {
        std::string k = "k" + std::to_string(i);
        ASSERT_EQ(store_in_hash(ctx.get(), t, k.c_str(), 0, 0, nullptr), 1);
    }
    EXPECT_EQ(get_hash_node_alloc_count(ctx.get()), 24u);
    EXPECT_EQ(get_hash_node_free_count(ctx.get()), 4u);
    ASSERT_EQ(free_small_hash_table(ctx.get(), t, t, 1), 1);
    EXPECT_EQ(get_hash_node_free_count(ctx.get()), 24u);
    // The table just freed is the next one handed out, and it comes back with no entries.
    hash_table* again = string_table(ctx.get());
    EXPECT_EQ(again, t);
    EXPECT_TRUE(iterate_keys(ctx.get(), again).empty());
}

// Pool elements sit inside blocks that stay allocated, so only the pool's own
// poisoning lets AddressSanitizer see a use after an element went back.
class pool_poisoning_test : public ::testing::Test {
protected:
    // The threadsafe death-test style runs the statement in a freshly started child process, which
    // is why each statement builds its own context.
    void SetUp() override {
        if (!pool_poisoning) {
            GTEST_SKIP() << "pool elements are poisoned only in a build with AddressSanitizer";
        }
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
};

// The node stays inside an allocated block, so the write is reported only because free_hash_node
// poisoned it.
TEST_F(pool_poisoning_test, a_node_written_after_it_went_back_is_reported) {
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            hash_node* n = nullptr;
            ASSERT_EQ(get_hash_node(ctx.get(), &n, 1), 1);
            ASSERT_EQ(free_hash_node(ctx.get(), n, n), 1);
            volatile char* key = n->key_text;
            key[0] = 'x';
        },
        "use-after-poison");
}

// Reading one head slot of a freed table must be reported as poisoned memory.
TEST_F(pool_poisoning_test, a_table_read_after_it_went_back_is_reported) {
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            hash_table* t = nullptr;
            ASSERT_EQ(get_small_hash_table(ctx.get(), &t, 1, HASH_KEY_U32), 1);
            ASSERT_EQ(free_small_hash_table(ctx.get(), t, t, 1), 1);
            volatile hash_node* const* heads = t->heads;
            std::printf("%p\n", static_cast<const volatile void*>(heads[7]));
        },
        "use-after-poison");
}

// The second free has to touch the node to link it in, and that touch hits the poisoning left by
// the first free.
TEST_F(pool_poisoning_test, a_node_given_back_twice_is_reported) {
    EXPECT_DEATH(
        {
            auto ctx = make_context();
            hash_node* n = nullptr;
            ASSERT_EQ(get_hash_node(ctx.get(), &n, 1), 1);
            ASSERT_EQ(free_hash_node(ctx.get(), n, n), 1);
            free_hash_node(ctx.get(), n, n);
        },
        "use-after-poison");
}

// Two rounds make sure that blocks carved again after free_mem_blocks come back unpoisoned.
TEST(pool_poisoning, taken_elements_and_released_blocks_are_usable_again) {
    // Every element of a block goes round the pool, is written whole, and the
    // blocks are released and carved afresh: nothing here may be reported.
    auto ctx = make_context();
    for (int round = 0; round < 2; ++round) {
        // Two blocks' worth of nodes, so more than one carved block goes through the pool.
        std::vector<hash_node*> nodes(hash_nodes_per_block * 2);
        for (hash_node*& n : nodes) {
            ASSERT_EQ(get_hash_node(ctx.get(), &n, 0), 1);
            std::memset(n->key_text, 'k', sizeof n->key_text);
            n->payload = &payload_a;
        }
        for (hash_node* n : nodes) {
            // Taken without clearing, a node may still hold a free-list link, and free_hash_node
            // refuses a chain whose last next is not null.
            n->next = nullptr;
            ASSERT_EQ(free_hash_node(ctx.get(), n, n), 1);
        }
        hash_table* t = string_table(ctx.get());
        // The stored key takes one of the freed nodes, and freeing the table with flag 1 returns
        // it, so all 16 nodes are free again.
        ASSERT_EQ(store_in_hash(ctx.get(), t, "kept", 0, 0, nullptr), 1);
        ASSERT_EQ(free_small_hash_table(ctx.get(), t, t, 1), 1);
        EXPECT_EQ(get_hash_node_free_count(ctx.get()), 2 * hash_nodes_per_block);
        free_mem_blocks(ctx.get());
        EXPECT_EQ(get_hash_node_alloc_count(ctx.get()), 0u);
    }
}

TEST(hash_dump, prints_buckets_and_nodes_between_markers) {
    auto ctx = make_context();
    hash_table* t = string_table(ctx.get());
    // Bucket numbers come from the hash test: "ab" goes to 69 and "a" to 98, and each is alone in
    // its bucket.
    ASSERT_EQ(store_in_hash(ctx.get(), t, "ab", 0x1f, -3, &payload_a), 1);
    ASSERT_EQ(store_in_hash(ctx.get(), t, "a", 2, 7, nullptr), 1);
    hash_node* ab = t->heads[69];
    hash_node* a = t->heads[98];
    std::string out = capture_stdout([&] { dump_hash(ctx.get(), t, nullptr, "> "); });
    // Every line, including the blank ones, starts with the prefix. Type is printed in hex (0x1f
    // as 1f), Other in signed decimal, and pointers between the #I# and #i# markers.
    std::string expect =
        "> \n> Dumping hash data:\n"
        "> \n> Hash table entry 69:\n" +
        strprintf("> Hash Node #I# %s #i# is\n>          (Key=ab,\n>           Type=1f, Other=-3, "
                  "Payload=#I# %s #i#)\n",
                  fmt_ptr(ab).c_str(), fmt_ptr(&payload_a).c_str()) +
        "> \n> Hash table entry 98:\n" +
        strprintf("> Hash Node #I# %s #i# is\n>          (Key=a,\n>           Type=2, Other=7, "
                  "Payload=#I# %s #i#)\n",
                  fmt_ptr(a).c_str(), fmt_ptr(nullptr).c_str()) +
        "> \n> Done dumping hash data.\n";
    EXPECT_EQ(out, expect);

    hash_table* t32 = nullptr;
    ASSERT_EQ(get_small_hash_table(ctx.get(), &t32, 1, HASH_KEY_U32), 1);
    // The value is above the s32 range, so the dump must print the key as unsigned.
    u32 k = 4000000000u;
    ASSERT_EQ(store_in_hash(ctx.get(), t32, &k, 0, 0, nullptr), 1);
    hash_node* found = nullptr;
    ASSERT_EQ(find_in_hash(ctx.get(), t32, &k, &found), 1);
    out = capture_stdout([&] { dump_generic_hash_node(ctx.get(), t32, found, ""); });
    EXPECT_NE(out.find("(Key=4000000000,\n"), std::string::npos) << out;
    // A null node prints only a single notice line after the prefix.
    out = capture_stdout([&] { dump_generic_hash_node(ctx.get(), t32, nullptr, "p "); });
    EXPECT_EQ(out, "p The hash node pointer is null.\n");
}

TEST(string_utilities, convert_in_place) {
    auto ctx = make_context();
    // The trailing byte is outside ASCII and must come through both case conversions unchanged.
    char a[] = "MiXeD Case_1.txt\xc9";
    char b[] = "MiXeD Case_1.txt\xc9";
    char c[] = "archive.tar.gz";
    ASSERT_EQ(str_to_lower(ctx.get(), a), 1);
    ASSERT_EQ(str_to_upper(ctx.get(), b), 1);
    // Every dot in the name becomes an underscore, not only the last.
    ASSERT_EQ(full_fname_to_fname_base(ctx.get(), c), 1);
    EXPECT_STREQ(a, "mixed case_1.txt\xc9");
    EXPECT_STREQ(b, "MIXED CASE_1.TXT\xc9");
    EXPECT_STREQ(c, "archive_tar_gz");
    // A null string is accepted as a no-op that still succeeds.
    EXPECT_EQ(str_to_lower(ctx.get(), nullptr), 1);
}
