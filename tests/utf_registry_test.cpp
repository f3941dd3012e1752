/*
 * Tests the utf subcontext of a global context: three element pools (unit tests, routines to test,
 * unit test files), the registration of the sample unit and performance test sets, and the text
 * dumps of the context and of its hash nodes. The pools are carved from framework memory blocks of
 * 32 elements each, hand elements out from a free list and take back null-terminated chains. The
 * pool_ops table puts the three pools behind one set of function pointers, so each pool test loops
 * over all of them. Every test builds its own context through utf_ctx. Tests that inject
 * allocation failures with set_mem_alloc_failure_after reset it to -1 right after the call under
 * test, so later allocations succeed.
 */
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "support/pointer_text.h"
#include "support/test_util.h"
#include "utf/utf_registry.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace tamro_test;

namespace {

// Builds a new global context and registers the utf subcontext in utf_slot; the registration must
// return 1. Giving each test its own context keeps pool counts and lists from leaking from one
// test into another.
std::unique_ptr<global_context> utf_ctx() {
    auto ctx = make_context();
    EXPECT_EQ(register_subcontext(ctx.get(), utf_slot, get_utf_context), 1);
    return ctx;
}

// The three pools behind one interface, so that each behaviour is checked
// once for all of them.
struct pool_ops {
    // Label shown by SCOPED_TRACE, so a failure names the pool it came from.
    const char* name;
    // Gets one element into the void** slot; the u8 argument asks for the element to be cleared.
    u8 (*get)(global_context*, void**, u8);
    // Returns the chain from the first element to the last one to the pool.
    u8 (*free)(global_context*, void*, void*);
    u32 (*free_count)(global_context*);
    u32 (*alloc_count)(global_context*);
    // Reads the element's next link.
    void* (*next_of)(void*);
    // Sets the element's next link; the tests use it to build chains or to break the rule that the
    // last element ends the chain.
    void (*set_next)(void*, void*);
    // Memory block type used to find this pool's blocks on the framework block list.
    u8 block_type;
    // Suffix that the pool's error messages put after get_ and free_.
    const char* routine; // for the messages
};

// Adapts a typed get routine to the void** signature of pool_ops. A null out pointer is passed
// straight through, so the routine's own null-argument check can be reached. Otherwise the typed
// result is copied out even when the get fails, which lets a caller see the null left by a failed
// block allocation.
template <class T>
u8 get_as(u8 (*get)(global_context*, T**, u8), global_context* ctx, void** out, u8 clear) {
    if (out == nullptr) {
        return get(ctx, nullptr, clear);
    }
    T* e = nullptr;
    u8 r = get(ctx, &e, clear);
    *out = e;
    return r;
}

// Built once on first use as a function-local static. The free wrappers for routine_to_test and
// unit_test_file pass 0 as the cascade flag, so only the listed elements go back and their
// children stay out.
const std::vector<pool_ops>& pools() {
    static const std::vector<pool_ops> table = {
        {"unit_test",
         [](global_context* c, void** o, u8 cl) { return get_as(get_unit_test, c, o, cl); },
         [](global_context* c, void* f, void* l) {
             return free_unit_test(c, static_cast<unit_test*>(f), static_cast<unit_test*>(l));
         },
         get_unit_test_free_count, get_unit_test_alloc_count,
         [](void* e) -> void* { return static_cast<unit_test*>(e)->next; },
         [](void* e, void* n) { static_cast<unit_test*>(e)->next = static_cast<unit_test*>(n); },
         MEM_BLOCK_UNIT_TESTS, "unit_test"},
        {"routine_to_test",
         [](global_context* c, void** o, u8 cl) { return get_as(get_routine_to_test, c, o, cl); },
         [](global_context* c, void* f, void* l) {
             return free_routine_to_test(c, static_cast<routine_to_test*>(f),
                                         static_cast<routine_to_test*>(l), 0);
         },
         get_rtt_free_count, get_rtt_alloc_count,
         [](void* e) -> void* { return static_cast<routine_to_test*>(e)->next; },
         [](void* e, void* n) {
             static_cast<routine_to_test*>(e)->next = static_cast<routine_to_test*>(n);
         },
         MEM_BLOCK_ROUTINES_TO_TEST, "routine_to_test"},
        {"unit_test_file",
         [](global_context* c, void** o, u8 cl) { return get_as(get_unit_test_file, c, o, cl); },
         [](global_context* c, void* f, void* l) {
             return free_unit_test_file(c, static_cast<unit_test_file*>(f),
                                        static_cast<unit_test_file*>(l), 0);
         },
         get_ut_file_free_count, get_ut_file_alloc_count,
         [](void* e) -> void* { return static_cast<unit_test_file*>(e)->next; },
         [](void* e, void* n) {
             static_cast<unit_test_file*>(e)->next = static_cast<unit_test_file*>(n);
         },
         MEM_BLOCK_UNIT_TEST_FILES, "unit_test_file"},
    };
    return table;
}

// Puts PTR in place of the pointer values in captured output, so expected dump text can be written
// without the addresses of a particular run.
std::string without_pointers(const std::string& text) {
    return replace_pointers(text, "PTR", "PTR");
}

} // namespace

// A new subcontext has empty free lists, no carved elements, no file lists or hash tables, empty
// directory strings and rebaseline 0.
TEST(utf_subcontext, fresh_record_is_empty) {
    auto ctx = utf_ctx();
    const utf_context* u = get_utf(ctx.get());
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->ut_free_first, nullptr);
    EXPECT_EQ(u->ut_carved, 0u);
    EXPECT_EQ(u->rtt_carved, 0u);
    EXPECT_EQ(u->file_carved, 0u);
    EXPECT_EQ(u->ut_files_first, nullptr);
    EXPECT_EQ(u->pt_files_first, nullptr);
    EXPECT_EQ(get_ut_hash(ctx.get()), nullptr);
    EXPECT_EQ(get_pt_hash(ctx.get()), nullptr);
    EXPECT_TRUE(u->test_list.empty());
    EXPECT_TRUE(u->testing_root_dir.empty());
    EXPECT_TRUE(u->ctrl_gen_root_dir.empty());
    EXPECT_TRUE(u->test_subdir.empty());
    EXPECT_EQ(u->rebaseline, 0);
    // A null global context gives a null list and a null hash table instead of failing.
    EXPECT_EQ(get_ut_list(nullptr), nullptr);
    EXPECT_EQ(get_pt_hash(nullptr), nullptr);

    u8 r = 1;
    // run_with_stdout captures what the call prints and stores its return value in r. A null out
    // pointer makes get_utf_context return 0 and print its error.
    std::string out = run_with_stdout([&] { return get_utf_context(ctx.get(), nullptr); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("get_utf_context(): Invalid null utf context pointer pointer"),
              std::string::npos);
}

// The first get carves a block of 32: the alloc count jumps to 32 and 31 elements are left free.
TEST(utf_pools, first_get_carves_a_block_of_32_handed_out_from_its_end) {
    for (const pool_ops& p : pools()) {
        SCOPED_TRACE(p.name);
        auto ctx = utf_ctx();
        EXPECT_EQ(p.alloc_count(ctx.get()), 0u);
        std::vector<void*> got;
        for (int i = 0; i < 32; ++i) {
            void* e = nullptr;
            // Clear flag 1, so each element comes out cleared.
            ASSERT_EQ(p.get(ctx.get(), &e, 1), 1);
            got.push_back(e);
            if (i == 0) {
                EXPECT_EQ(p.alloc_count(ctx.get()), 32u);
                EXPECT_EQ(p.free_count(ctx.get()), 31u);
            }
        }
        // The last element of the fresh block comes first, then backwards.
        for (std::size_t i = 1; i < got.size(); ++i) {
            EXPECT_LT(got[i], got[i - 1]);
        }
        // All 32 are in use, so the 33rd get has to carve a second block: alloc 64, free 31.
        EXPECT_EQ(p.free_count(ctx.get()), 0u);
        void* e33 = nullptr;
        ASSERT_EQ(p.get(ctx.get(), &e33, 1), 1);
        EXPECT_EQ(p.alloc_count(ctx.get()), 64u);
        EXPECT_EQ(p.free_count(ctx.get()), 31u);

        // Both blocks carry the pool's type and count.
        u32 blocks = 0;
        // Walks the framework block list and counts only the blocks of this pool's type; the pool
        // has carved two, each of count 32.
        for (memory_block* b = get_fwk(ctx.get())->block_list_first; b != nullptr; b = b->next) {
            if (b->type == p.block_type) {
                EXPECT_EQ(b->count, 32);
                ++blocks;
            }
        }
        EXPECT_EQ(blocks, 2u);
    }
}

// Two elements taken with clear flag 0 are linked a -> b and freed as one chain. The free count
// goes back to 32, and b, the chain's last element, is the first one handed out again. Its next
// link is null, and a follows it.
TEST(utf_pools, a_freed_chain_is_appended_and_its_last_element_comes_back_first) {
    for (const pool_ops& p : pools()) {
        SCOPED_TRACE(p.name);
        auto ctx = utf_ctx();
        void* a = nullptr;
        void* b = nullptr;
        ASSERT_EQ(p.get(ctx.get(), &a, 0), 1);
        ASSERT_EQ(p.get(ctx.get(), &b, 0), 1);
        p.set_next(a, b);
        EXPECT_EQ(p.free(ctx.get(), a, b), 1);
        EXPECT_EQ(p.free_count(ctx.get()), 32u);
        void* again = nullptr;
        ASSERT_EQ(p.get(ctx.get(), &again, 0), 1);
        EXPECT_EQ(again, b);
        EXPECT_EQ(p.next_of(again), nullptr);
        ASSERT_EQ(p.get(ctx.get(), &again, 0), 1);
        EXPECT_EQ(again, a);
    }
}

// Each bad free must return 0 and leave the pool as it was.
TEST(utf_pools, returned_chains_are_checked) {
    for (const pool_ops& p : pools()) {
        SCOPED_TRACE(p.name);
        auto ctx = utf_ctx();
        void* a = nullptr;
        void* b = nullptr;
        ASSERT_EQ(p.get(ctx.get(), &a, 1), 1);
        ASSERT_EQ(p.get(ctx.get(), &b, 1), 1);
        // A null first and null last is taken as an empty chain and succeeds.
        EXPECT_EQ(p.free(ctx.get(), nullptr, nullptr), 1);
        u8 r = 1;
        // Only one end given: rejected with the both-or-neither message, in either order.
        std::string out = run_with_stdout([&] { return p.free(ctx.get(), a, nullptr); }, &r);
        EXPECT_EQ(r, 0);
        EXPECT_NE(out.find(strprintf("Last and first must both be null or not null in free_%s()",
                                     p.routine)),
                  std::string::npos);
        out = run_with_stdout([&] { return p.free(ctx.get(), nullptr, a); }, &r);
        EXPECT_EQ(r, 0);
        // Here a -> b makes the chain b..a end in an element whose next link is not null, so the
        // free is rejected.
        p.set_next(a, b);
        out = run_with_stdout([&] { return p.free(ctx.get(), b, a); }, &r);
        EXPECT_EQ(r, 0);
        EXPECT_NE(
            out.find(strprintf("Next pointer of last block must be null in free_%s()", p.routine)),
            std::string::npos);
        // 32 less the two elements still out is 30, which shows that none of the rejected frees
        // put anything back.
        EXPECT_EQ(p.free_count(ctx.get()), 30u);

        // A get with a null out pointer fails with the invalid-arguments message.
        out = run_with_stdout([&] { return p.get(ctx.get(), nullptr, 1); }, &r);
        EXPECT_EQ(r, 0);
        EXPECT_NE(out.find(strprintf("Invalid arguments passed to get_%s()", p.routine)),
                  std::string::npos);
    }
}

TEST(utf_pools, a_failed_block_allocation_is_reported) {
    for (const pool_ops& p : pools()) {
        SCOPED_TRACE(p.name);
        auto ctx = utf_ctx();
        // With the failure count at 0 the very first allocation fails, so the block carve fails.
        set_mem_alloc_failure_after(0);
        // Starts the out value as non-null so the check below shows the failed get writes null
        // into it.
        void* e = reinterpret_cast<void*>(1);
        u8 r = 1;
        std::string out = run_with_stdout([&] { return p.get(ctx.get(), &e, 1); }, &r);
        set_mem_alloc_failure_after(-1);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(e, nullptr);
        EXPECT_NE(
            out.find(strprintf("Could not allocate %s chunk in get_%s()", p.routine, p.routine)),
            std::string::npos);
    }
}

// unit_test is set up with a test function, an owner (its own address, only as a non-null marker)
// and a name, then freed as a one-element chain.
TEST(utf_pools, clear_empties_the_name_and_the_pointers_before_next) {
    auto ctx = utf_ctx();
    unit_test* t = nullptr;
    ASSERT_EQ(get_unit_test(ctx.get(), &t, 1), 1);
    t->test_fn = t_testing_dummy_001;
    t->owner = reinterpret_cast<routine_to_test*>(t);
    std::snprintf(t->name, sizeof t->name, "name");
    ASSERT_EQ(free_unit_test(ctx.get(), t, t), 1);
    unit_test* kept = nullptr;
    // A get with clear flag 0 hands back the same element with its old contents.
    ASSERT_EQ(get_unit_test(ctx.get(), &kept, 0), 1);
    ASSERT_EQ(kept, t);
    EXPECT_STREQ(kept->name, "name"); // freeing does not clear
    ASSERT_EQ(free_unit_test(ctx.get(), kept, kept), 1);
    unit_test* cleared = nullptr;
    // A get with clear flag 1 empties the name and nulls test_fn and owner. The other two pools
    // are checked the same way on their first-child link, owner and name.
    ASSERT_EQ(get_unit_test(ctx.get(), &cleared, 1), 1);
    EXPECT_EQ(cleared->test_fn, nullptr);
    EXPECT_EQ(cleared->owner, nullptr);
    EXPECT_STREQ(cleared->name, "");

    routine_to_test* r = nullptr;
    ASSERT_EQ(get_routine_to_test(ctx.get(), &r, 1), 1);
    EXPECT_EQ(r->first_test, nullptr);
    EXPECT_EQ(r->owner, nullptr);
    unit_test_file* f = nullptr;
    ASSERT_EQ(get_unit_test_file(ctx.get(), &f, 1), 1);
    EXPECT_EQ(f->first_routine, nullptr);
    EXPECT_STREQ(f->name, "");
}

// Registering both sample sets uses 2 files (32 to 30), 3 routines (32 to 29) and 8 tests (32 to
// 24). The unit set holds one file with 2 routines and 6 tests; the perf set holds one file with 1
// routine and 2 tests.
TEST(utf_pools, cascade_free_returns_the_whole_tree) {
    auto ctx = utf_ctx();
    ASSERT_EQ(register_all_unit_tests(ctx.get()), 1);
    ASSERT_EQ(register_all_perf_tests(ctx.get()), 1);
    EXPECT_EQ(get_ut_file_free_count(ctx.get()), 30u);
    EXPECT_EQ(get_rtt_free_count(ctx.get()), 29u);
    EXPECT_EQ(get_unit_test_free_count(ctx.get()), 24u);
    unit_test_file* first = get_ut_list(ctx.get());
    // Cascade flag 1: freeing the unit file also returns its 2 routines and 6 tests, so the counts
    // become 31, 31 and 30.
    ASSERT_EQ(free_unit_test_file(ctx.get(), first, first, 1), 1);
    EXPECT_EQ(get_ut_file_free_count(ctx.get()), 31u);
    EXPECT_EQ(get_rtt_free_count(ctx.get()), 31u);
    EXPECT_EQ(get_unit_test_free_count(ctx.get()), 30u);
    unit_test_file* perf = get_pt_list(ctx.get());
    // Freeing the perf file with cascade brings every pool back to 32. The alloc count stays 32,
    // so no block was carved or released.
    ASSERT_EQ(free_unit_test_file(ctx.get(), perf, perf, 1), 1);
    EXPECT_EQ(get_ut_file_free_count(ctx.get()), 32u);
    EXPECT_EQ(get_rtt_free_count(ctx.get()), 32u);
    EXPECT_EQ(get_unit_test_free_count(ctx.get()), 32u);
    EXPECT_EQ(get_ut_file_alloc_count(ctx.get()), 32u);
}

// The sample register routine builds one file with exactly two routines; first and last span the
// whole routine chain.
TEST(utf_pools, cascade_free_of_routines_returns_their_tests) {
    auto ctx = utf_ctx();
    unit_test_file* file = nullptr;
    ASSERT_EQ(utf_sample_tests_register(ctx.get(), &file), 1);
    routine_to_test* first = file->first_routine;
    routine_to_test* last = first->next;
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(last->next, nullptr);
    // With cascade the 2 routines and their 6 tests all go back, to 32 and 32.
    ASSERT_EQ(free_routine_to_test(ctx.get(), first, last, 1), 1);
    EXPECT_EQ(get_rtt_free_count(ctx.get()), 32u);
    EXPECT_EQ(get_unit_test_free_count(ctx.get()), 32u);
    // Without cascade only the routines go back.
    ASSERT_EQ(utf_sample_tests_register(ctx.get(), &file), 1);
    first = file->first_routine;
    last = first->next;
    // Without cascade the routines return to 32 but the 6 tests stay out: 32 - 6 = 26.
    ASSERT_EQ(free_routine_to_test(ctx.get(), first, last, 0), 1);
    EXPECT_EQ(get_rtt_free_count(ctx.get()), 32u);
    EXPECT_EQ(get_unit_test_free_count(ctx.get()), 26u);
}

TEST(utf_pools, teardown_resets_the_pools_and_a_new_registration_starts_afresh) {
    auto ctx = utf_ctx();
    ASSERT_EQ(register_all_unit_tests(ctx.get()), 1);
    // Tearing down the memory blocks resets the pools' alloc and free counts and drops the file
    // list and the hash table.
    free_mem_blocks(ctx.get());
    EXPECT_EQ(get_unit_test_alloc_count(ctx.get()), 0u);
    EXPECT_EQ(get_rtt_alloc_count(ctx.get()), 0u);
    EXPECT_EQ(get_ut_file_alloc_count(ctx.get()), 0u);
    EXPECT_EQ(get_unit_test_free_count(ctx.get()), 0u);
    EXPECT_EQ(get_ut_list(ctx.get()), nullptr);
    EXPECT_EQ(get_ut_hash(ctx.get()), nullptr);
    // A second registration after teardown starts a new list with a single file, not one chained
    // after the old one.
    ASSERT_EQ(register_all_unit_tests(ctx.get()), 1);
    ASSERT_NE(get_ut_list(ctx.get()), nullptr);
    EXPECT_EQ(get_ut_list(ctx.get())->next, nullptr);
}

TEST(utf_registry, sample_sets_keep_their_order) {
    auto ctx = utf_ctx();
    ASSERT_EQ(register_all_unit_tests(ctx.get()), 1);
    ASSERT_EQ(register_all_perf_tests(ctx.get()), 1);
    // Writes the file -> routine -> test tree out as text in list order. On the way it checks that
    // every routine points back to its file, every test points back to its routine and has a
    // function.
    auto shape = [](const unit_test_file* f) {
        std::string s;
        for (; f != nullptr; f = f->next) {
            s += std::string(f->name) + ":";
            for (const routine_to_test* r = f->first_routine; r != nullptr; r = r->next) {
                EXPECT_EQ(r->owner, f);
                s += std::string(" ") + r->name + "(";
                for (const unit_test* t = r->first_test; t != nullptr; t = t->next) {
                    EXPECT_EQ(t->owner, r);
                    EXPECT_NE(t->test_fn, nullptr);
                    s += std::string(" ") + t->name;
                }
                s += " )";
            }
        }
        return s;
    };
    EXPECT_EQ(shape(get_ut_list(ctx.get())),
              "utf_sample: testing_dummy( t_testing_dummy_001 t_testing_dummy_002 "
              "t_testing_dummy_003 t_testing_dummy_004 ) testing_dummy2( t_testing_dummy2_001 "
              "t_testing_dummy2_002 )");
    EXPECT_EQ(shape(get_pt_list(ctx.get())),
              "utf_sample: testing_dummy( pt_testing_dummy_001 pt_testing_dummy_002 )");

    // Both sample register routines reject a null out argument with their own message and return
    // 0.
    u8 r = 1;
    std::string out =
        run_with_stdout([&] { return utf_sample_tests_register(ctx.get(), nullptr); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("Invalid null argument to unit test register routine"), std::string::npos);
    out = run_with_stdout([&] { return utf_sample_perf_tests_register(ctx.get(), nullptr); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("Invalid null argument to perf test register routine"), std::string::npos);
}

TEST(utf_registry, name_indexes_hold_every_file_routine_and_test) {
    auto ctx = utf_ctx();
    ASSERT_EQ(register_all_unit_tests(ctx.get()), 1);
    ASSERT_EQ(register_all_perf_tests(ctx.get()), 1);
    // Reads a table's entries into a key-to-type map. Every node has other 0. Types here are 1 for
    // a file, 2 for a routine and 4 for a test.
    auto entries = [&](hash_table* t) {
        std::map<std::string, u32> m;
        hash_table_iterator it;
        EXPECT_EQ(get_first_hash_entry(ctx.get(), t, &it), 1);
        for (; it.node != nullptr; get_next_hash_entry(ctx.get(), &it)) {
            EXPECT_EQ(it.node->other, 0);
            m[it.node->key_text] = it.node->type;
        }
        return m;
    };
    const std::map<std::string, u32> unit = {
        {"utf_sample", 1},          {"testing_dummy", 2},        {"testing_dummy2", 2},
        {"t_testing_dummy_001", 4}, {"t_testing_dummy_002", 4},  {"t_testing_dummy_003", 4},
        {"t_testing_dummy_004", 4}, {"t_testing_dummy2_001", 4}, {"t_testing_dummy2_002", 4},
    };
    EXPECT_EQ(entries(get_ut_hash(ctx.get())), unit);
    // The perf table has its own entry for utf_sample even though the unit table has one too: the
    // two tables are separate indexes.
    const std::map<std::string, u32> perf = {
        {"utf_sample", 1},
        {"testing_dummy", 2},
        {"pt_testing_dummy_001", 4},
        {"pt_testing_dummy_002", 4},
    };
    EXPECT_EQ(entries(get_pt_hash(ctx.get())), perf);

    hash_node* node = nullptr;
    // A lookup by name finds a node whose payload is the unit_test element with that name.
    ASSERT_EQ(find_in_hash(ctx.get(), get_ut_hash(ctx.get()), "t_testing_dummy_003", &node), 1);
    ASSERT_NE(node, nullptr);
    EXPECT_STREQ(static_cast<unit_test*>(node->payload)->name, "t_testing_dummy_003");
}

TEST(utf_registry, a_failed_registration_is_reported_with_its_step) {
    auto ctx = utf_ctx();
    // With no allocation allowed, registration fails at its first step, the hash table.
    set_mem_alloc_failure_after(0);
    u8 r = 1;
    std::string out = run_with_stdout([&] { return register_all_unit_tests(ctx.get()); }, &r);
    set_mem_alloc_failure_after(-1);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("Failed to allocate unit tests hash table"), std::string::npos);

    auto ctx2 = utf_ctx();
    // The table block comes first; the file block fails.
    set_mem_alloc_failure_after(2);
    // The output names both the failing step and the register routine it failed in.
    out = run_with_stdout([&] { return register_all_perf_tests(ctx2.get()); }, &r);
    set_mem_alloc_failure_after(-1);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("Failed allocating unit test file element in unit test register routine"),
              std::string::npos);
    EXPECT_NE(out.find("Error in utf_sample_perf_tests_register()"), std::string::npos);
}

TEST(utf_registry, dump_of_the_context_lists_every_field) {
    auto ctx = utf_ctx();
    utf_context* u = get_utf(ctx.get());
    // Sets every string and flag field so that each one shows up in the dump.
    u->testing_root_dir = "/root";
    u->ctrl_gen_root_dir = "/gen";
    u->test_subdir = "UnitTests";
    u->rebaseline = 1;
    unit_test* t = nullptr;
    ASSERT_EQ(get_unit_test(ctx.get(), &t, 1), 1);
    u8 r = 0;
    std::string out = run_with_stdout([&] { return dump_utf_context(ctx.get(), u); }, &r);
    EXPECT_EQ(r, 1);
    // The routine-to-test and file lists read length 0 because those pools were never touched. The
    // header prints the struct size as ten zero-padded digits.
    EXPECT_EQ(without_pointers(out),
              strprintf("\ndump_utf_context(): displaying utf context #I#PTR (size %010lu "
                        "bytes)#i#\n\n",
                        static_cast<unsigned long>(sizeof(utf_context))) +
                  "First Entry on Unit Test elem Free List is: PTR\n"
                  "Last  Entry on Unit Test elem Free List is: PTR\n"
                  "Unit Test Element Free List Length is     : 32\n"
                  "\n"
                  "First Entry on Routine-to-Test elem Free List is: PTR\n"
                  "Last  Entry on Routine-to-Test elem Free List is: PTR\n"
                  "Routine-to-Test Element Free List Length is     : 0\n"
                  "\n"
                  "First Entry on Unit Test File elem Free List is: PTR\n"
                  "Last  Entry on Unit Test File elem Free List is: PTR\n"
                  "Unit Test File Element Free List Length is     : 0\n"
                  "\n"
                  "First Entry on Registered Unit Test Files List is: PTR\n"
                  "Last  Entry on Registered Unit Test Files List is: PTR\n"
                  "Registered Unit Tests hash table is              : PTR\n"
                  "\n"
                  "First Entry on Registered Performance Test Files List is: PTR\n"
                  "Last  Entry on Registered Performance Test Files List is: PTR\n"
                  "Registered Performance Tests hash table is              : PTR\n"
                  "\n"
                  "Current Testing Root Directory is : \"/root\"\n"
                  "Control Gen Test Root Directory is: \"/gen\"\n"
                  "Current Unit Test Subdirectory is : \"UnitTests\"\n"
                  "Re-baseline successfull tests flag: 1\n"
                  "\n\n");
    // A null utf context still prints the header, with a zero pointer, then a fixed message, and
    // returns 0. This output is compared unmasked.
    out = run_with_stdout([&] { return dump_utf_context(ctx.get(), nullptr); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(out, "\ndump_utf_context(): displaying utf context #I#0x0000000000000000 (size " +
                       strprintf("%010lu", static_cast<unsigned long>(sizeof(utf_context))) +
                       " bytes)#i#\n\nThe global context pointer or the utf subcontext pointer "
                       "is null\n\n");
}

TEST(utf_registry, hash_node_dump_names_the_element_kind) {
    auto ctx = utf_ctx();
    ASSERT_EQ(register_all_unit_tests(ctx.get()), 1);
    hash_table* t = get_ut_hash(ctx.get());
    // Looks up a key in the unit table and returns the dump of its node with pointers masked.
    auto dump = [&](const char* key, const char* prefix) {
        hash_node* n = nullptr;
        EXPECT_EQ(find_in_hash(ctx.get(), t, key, &n), 1);
        u8 r = 0;
        return without_pointers(
            run_with_stdout([&] { return dump_utf_hash_node(ctx.get(), t, n, prefix); }, &r));
    };
    // Layout of a node dump: every line starts with the prefix, then the key, type and other on
    // indented lines, then the payload line naming the element kind and its key.
    auto expected = [](const std::string& p, const std::string& key, int type,
                       const std::string& kind) {
        return p + "  Hash Node #I# PTR #i# is\n" + p + std::string(11, ' ') + "(Key=" + key +
               ",\n" + p + std::string(12, ' ') + "Type=" + std::to_string(type) +
               ", Other=0, Payload=#I# PTR #i#)\n" + p + "    Payload #I# PTR #i# is\n" + p +
               "      " + kind + " \"" + key + "\".\n";
    };
    EXPECT_EQ(dump("utf_sample", "> "), expected("> ", "utf_sample", 1, "source file"));
    // A null prefix prints the same as an empty one.
    EXPECT_EQ(dump("testing_dummy2", nullptr), expected("", "testing_dummy2", 2, "base routine"));
    const std::string test_dump = dump("t_testing_dummy_001", "");
    EXPECT_NE(test_dump.find("Type=4, Other=0"), std::string::npos);
    EXPECT_NE(test_dump.find("      unit test routine \"t_testing_dummy_001\".\n"),
              std::string::npos);

    // A node with type 9, which matches none of the element kinds, makes the payload line say the
    // type is not recognized.
    hash_node odd{};
    odd.type = 9;
    std::snprintf(odd.key_text, sizeof odd.key_text, "odd");
    u8 r = 0;
    std::string out =
        run_with_stdout([&] { return dump_utf_hash_node(ctx.get(), t, &odd, ""); }, &r);
    EXPECT_NE(without_pointers(out).find(
                  "    Payload #I# PTR #i# is\n      unknown.  Payload type not recognized.\n"),
              std::string::npos);
    // A null node prints only the prefix and a null-node message.
    out = run_with_stdout([&] { return dump_utf_hash_node(ctx.get(), t, nullptr, "p"); }, &r);
    EXPECT_EQ(out, "\npThe hash node pointer is null.\n");
    // The prefix is cut to 63 characters.
    const std::string long_prefix(80, '-');
    // The 80-character prefix comes out as its first 63 characters.
    out = run_with_stdout(
        [&] { return dump_utf_hash_node(ctx.get(), t, nullptr, long_prefix.c_str()); }, &r);
    EXPECT_EQ(out, "\n" + std::string(63, '-') + "The hash node pointer is null.\n");
}

TEST(utf_registry, sample_routines_print_what_they_were_given) {
    auto ctx = utf_ctx();
    u8 r = 0;
    // The sample routines echo their other_info argument and return 1. A null argument makes them
    // print an error and return 0.
    EXPECT_EQ(run_with_stdout([&] { return testing_dummy(ctx.get(), "info"); }, &r),
              "\nThis is the dummy function testing_dummy()\n  Other Info: \"info\"\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(run_with_stdout([&] { return testing_dummy2(ctx.get(), "x"); }, &r),
              "\nThis is the dummy function testing_dummy2()\n  Other Info: \"x\"\n");
    std::string out = run_with_stdout([&] { return testing_dummy(ctx.get(), nullptr); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("other_info is null in testing_dummy()"), std::string::npos);
    out = run_with_stdout([&] { return testing_dummy2(ctx.get(), nullptr); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_NE(out.find("other_info is null in testing_dummy2()"), std::string::npos);

    // The sample unit tests call testing_dummy with their own other_info text.
    EXPECT_EQ(run_with_stdout([&] { return t_testing_dummy_001(ctx.get()); }, &r),
              "\nThis is the dummy function testing_dummy()\n  Other Info: \"Calling "
              "testing_dummy from t_testing_dummy_001\"\n");
    EXPECT_EQ(run_with_stdout([&] { return t_testing_dummy_003(ctx.get()); }, &r),
              "\nThis is the dummy function testing_dummy()\n  Other Info: \"Called from "
              "t_testing_dummy_003\"\n");
    EXPECT_EQ(run_with_stdout([&] { return pt_testing_dummy_001(ctx.get()); }, &r),
              "\n\nDummy Performance Test :-) \n\n");
    out = run_with_stdout([&] { return pt_testing_dummy_002(ctx.get()); }, &r);
    EXPECT_EQ(r, 1);
    // An rfind from position 0 that gives 0 means the output starts with this text. The dump of
    // the in-use context is wrapped in ignore-lines markers.
    EXPECT_EQ(out.rfind("Contents of the utf context (in use):\n\n#Begin_Ignore_Lines#\n\n"
                        "dump_utf_context(): ",
                        0),
              0u);
    EXPECT_TRUE(out.ends_with("\n\n#End_Ignore_Lines#\n"));
}
