/*
 * Keeps the unit-test subcontext: three element pools (tests, routines and files), each a free
 * list that is refilled by carving a memory block of utf_elements_per_block records, with a
 * running count of what was carved. Registration takes elements from these pools to build a file,
 * routine and test tree from a sample table. It appends that tree to the unit-test or performance
 * list and indexes every file, routine and test name in a string-keyed hash table. The free
 * routines give chains back to their pool and can cascade down the tree, while the clean routines,
 * handed to the block carver as callbacks, only forget pointers. A utf_context must already sit in
 * the context's utf slot before any pool or registration call, and the sample routines print their
 * changing addresses between ignore markers so that log comparison passes over them.
 */
#include "utf/utf_registry.h"

#include "fwk/fwk_debug.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_pool.h"

#include <array>
#include <cinttypes>
#include <cstring>
#include <new>

// Each pool carves exactly one block per refill, so a full run of utf_elements_per_block records
// must fit in mem_block_capacity; these checks fail the build if a struct grows past that limit.
static_assert(sizeof(unit_test) * utf_elements_per_block <= mem_block_capacity,
              "32 unit tests must fit one block");
static_assert(sizeof(routine_to_test) * utf_elements_per_block <= mem_block_capacity,
              "32 routines must fit one block");
static_assert(sizeof(unit_test_file) * utf_elements_per_block <= mem_block_capacity,
              "32 unit-test files must fit one block");

namespace {

// Module and source names passed to query_debug_level; together with the routine name they select
// the debug level that turns on listing and hash dumps.
constexpr const char* utf_debug_module = "utf";
constexpr const char* utf_debug_source = "utf/utf_utils";

// The unit-test subcontext for a pool routine; `invalid` is reported when the
// program did not register it.
utf_context* pools_of(global_context* ctx, const char* invalid) {
    // A null context also yields null here, so callers can test one result for both an absent
    // context and an unregistered subcontext.
    utf_context* utf = get_utf(ctx);
    if (utf == nullptr) {
        fwk_error(ctx, invalid);
    }
    return utf;
}

// The overloads reset only the owner or child links and the name; name[0] = '\0' is enough because
// copy_name always writes a terminated string.
void clear_element(unit_test* e) {
    e->test_fn = nullptr;
    e->owner = nullptr;
    e->name[0] = '\0';
}

void clear_element(routine_to_test* e) {
    e->first_test = nullptr;
    e->owner = nullptr;
    e->name[0] = '\0';
}

void clear_element(unit_test_file* e) {
    e->first_routine = nullptr;
    e->name[0] = '\0';
}

// Takes the last element of a pool's free list, carving a new block of 32
// first when the list is empty.
template <class T>
u8 take_element(global_context* ctx, T*& first, T*& last, u32& carved, u8 block_type,
                mem_block_callback_fn clean, T** out, u8 clear, const char* alloc_failed,
                const char* null_list) {
    // An empty free list is the only trigger for carving, so a pool never holds more than one
    // freshly carved block beyond what was returned to it.
    if (first == nullptr) {
        T* recs = carve_pool_block<T>(ctx, block_type, utf_elements_per_block, clean);
        if (recs == nullptr) {
            fwk_error(ctx, alloc_failed);
            return 0;
        }
        // The carved records are joined to the free list as one chain from the first record to the
        // last, so the whole block becomes available in a single step.
        append_chain(first, last, &recs[0], &recs[utf_elements_per_block - 1]);
        // carved counts every element ever carved into this pool, not those now free; the
        // get_*_alloc_count routines report it, and only the clean callback sets it back to zero.
        carved += utf_elements_per_block;
    }
    // Guards the take against a list that is still empty after the refill, so take_from_pool is
    // never handed a null chain.
    if (first == nullptr) {
        fwk_error(ctx, null_list);
        return 0;
    }
    T* e = take_from_pool(first, last);
    // With clear 0 the caller gets the element with whatever name and links it held when it was
    // returned; the build routines here always pass 1.
    if (clear != 0) {
        clear_element(e);
    }
    *out = e;
    return 1;
}

// Walks to the element whose next is null; first must not be null. The cost is linear in the chain
// length, and every cascade in this file pays it once per chain returned.
template <class T>
T* chain_tail(T* first) {
    T* p = first;
    while (p->next != nullptr) {
        p = p->next;
    }
    return p;
}

// Gives a routine's whole test list back to the unit-test pool.
void return_tests(utf_context* utf, routine_to_test* r) {
    // A routine without tests is skipped, because chain_tail would dereference a null first
    // element.
    if (r->first_test != nullptr) {
        return_to_pool(utf->ut_free_first, utf->ut_free_last, r->first_test,
                       chain_tail(r->first_test));
    }
}

// Copies at most size - 1 bytes and always terminates, so a long name is cut rather than
// overflowing; size must be at least 1. Example: size 8 with "testing_dummy" gives strnlen 7 and
// stores "testing".
void copy_name(char* field, std::size_t size, const char* name) {
    std::size_t n = strnlen(name, size - 1);
    std::memcpy(field, name, n);
    field[n] = '\0';
}

// One sample test: the routine it belongs to, its name and its function.
struct sample_test {
    const char* routine;
    const char* name;
    unit_test_fn fn;
};

// build_sample_set opens a new routine whenever the routine column changes from the row above, so
// rows for one routine must stay adjacent; these six give testing_dummy four tests and
// testing_dummy2 two.
constexpr std::array<sample_test, 6> sample_unit_tests{{
    {"testing_dummy", "t_testing_dummy_001", t_testing_dummy_001},
    {"testing_dummy", "t_testing_dummy_002", t_testing_dummy_002},
    {"testing_dummy", "t_testing_dummy_003", t_testing_dummy_003},
    {"testing_dummy", "t_testing_dummy_004", t_testing_dummy_004},
    {"testing_dummy2", "t_testing_dummy2_001", t_testing_dummy2_001},
    {"testing_dummy2", "t_testing_dummy2_002", t_testing_dummy2_002},
}};

// The performance table goes through the same builder, giving one file holding one routine with
// two tests.
constexpr std::array<sample_test, 2> sample_perf_tests{{
    {"testing_dummy", "pt_testing_dummy_001", pt_testing_dummy_001},
    {"testing_dummy", "pt_testing_dummy_002", pt_testing_dummy_002},
}};

// Builds one file "utf_sample" from a table whose tests are grouped by
// routine, keeping the table's order.
template <std::size_t N>
u8 build_sample_set(global_context* ctx, const std::array<sample_test, N>& tests,
                    unit_test_file** out) {
    unit_test_file* file = nullptr;
    if (get_unit_test_file(ctx, &file, 1) == 0) {
        fwk_error(ctx, "Failed allocating unit test file element in unit test register routine");
        return 0;
    }
    copy_name(file->name, sizeof file->name, "utf_sample");
    routine_to_test* routine = nullptr;
    unit_test* last_test = nullptr;
    for (const sample_test& t : tests) {
        // Compares with the previous row only, so a routine name seen again after a different one
        // would create a second routine element with the same name.
        if (routine == nullptr || std::strcmp(routine->name, t.routine) != 0) {
            routine_to_test* r = nullptr;
            if (get_routine_to_test(ctx, &r, 1) == 0) {
                fwk_error(ctx, "Failed allocating routine element in unit test register routine");
                return 0;
            }
            copy_name(r->name, sizeof r->name, t.routine);
            r->owner = file;
            // The first routine hangs from the file and each later one from its predecessor, which
            // keeps the table's order in the tree.
            if (routine == nullptr) {
                file->first_routine = r;
            } else {
                routine->next = r;
            }
            routine = r;
            // Resetting last_test makes the next test become the first_test of the routine just
            // opened.
            last_test = nullptr;
        }
        unit_test* test = nullptr;
        if (get_unit_test(ctx, &test, 1) == 0) {
            fwk_error(ctx, "Failed allocating unit test element in unit test register routine");
            return 0;
        }
        copy_name(test->name, sizeof test->name, t.name);
        test->test_fn = t.fn;
        test->owner = routine;
        // Same pattern one level down: the routine's first test, then each later test linked after
        // the previous one.
        if (last_test == nullptr) {
            routine->first_test = test;
        } else {
            last_test->next = test;
        }
        last_test = test;
    }
    *out = file;
    return 1;
}

// The texts that tell the two registrations apart.
struct set_texts {
    const char* no_table;
    const char* build_failed;
    const char* list_failed;
    const char* index_failed;
};

// Runs the four registration steps in a fixed order: hash table, tree build, list append, then
// index. The first failure stops the sequence with that step's text from texts, and the earlier
// steps are left as they are.
u8 register_set(global_context* ctx, u8 (*build)(global_context*, unit_test_file**),
                unit_test_file*& files_first, unit_test_file*& files_last, hash_table*& index,
                const set_texts& texts) {
    // index is a reference to the context's own field, so the new table is stored in the
    // subcontext directly; on failure the field is set back to null.
    if (get_small_hash_table(ctx, &index, 1, HASH_KEY_STRING) == 0) {
        index = nullptr;
        fwk_error(ctx, texts.no_table);
        return 0;
    }
    unit_test_file* file = nullptr;
    if (build(ctx, &file) == 0) {
        fwk_error(ctx, texts.build_failed);
        return 0;
    }
    // The built file is made the sole element of its chain before append_chain, so the list's tail
    // ends at this file.
    file->next = nullptr;
    append_chain(files_first, files_last, file, file);
    // Prints the whole registered list, not just the new file, and only when the debug level is
    // above zero; otherwise the step succeeds silently.
    if (list_unit_tests(ctx, files_first) == 0) {
        fwk_error(ctx, texts.list_failed);
        return 0;
    }
    if (add_tests_to_hash(ctx, index, files_first) == 0) {
        fwk_error(ctx, texts.index_failed);
        return 0;
    }
    return 1;
}

// Both conditions are needed: no level is queried unless the debug context is enabled, and a level
// of zero counts as off.
bool debug_level_above_zero(global_context* ctx, const char* routine) {
    return is_debug_context_enabled(ctx) != 0 &&
           query_debug_level(ctx, utf_debug_module, utf_debug_source, routine, "") > 0;
}

// Turns a pointer into a u64 so it can be printed with PRIx64 at a fixed 16-digit width whatever
// the platform's pointer size.
u64 addr(const void* p) {
    return static_cast<u64>(reinterpret_cast<std::uintptr_t>(p));
}

} // namespace

utf_context* get_utf(global_context* ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    // static_cast assumes the utf slot holds a utf_context; an empty slot gives null.
    return static_cast<utf_context*>(ctx->slots[utf_slot].get());
}

// Only creates the subcontext; assigning to *out destroys whatever object *out owned before, and
// storing it in the context's slot is left to the caller.
u8 get_utf_context(global_context* ctx, std::unique_ptr<subcontext>* out) {
    if (ctx == nullptr) {
        return null_context_error("get_utf_context");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_utf_context(): Invalid null utf context pointer pointer");
        return 0;
    }
    // std::bad_alloc is turned into an error report and a 0 return, so no exception leaves this
    // routine.
    try {
        *out = std::make_unique<utf_context>();
    } catch (const std::bad_alloc&) {
        fwk_error(ctx, "get_utf_context(): Failed to allocate memory for utf context");
        return 0;
    }
    return 1;
}

u8 dump_utf_context(global_context* ctx, const utf_context* utf) {
    // The address and size sit between the inline ignore markers, so two dumps from different runs
    // still compare equal.
    fwk_printf(ctx, "\ndump_utf_context(): displaying utf context %s%s (size %010lu bytes)%s\n\n",
               ignore_value_begin, fmt_ptr(utf).c_str(),
               static_cast<unsigned long>(sizeof(utf_context)), ignore_value_end);
    // The header line is printed before this check, so even a null subcontext leaves one line of
    // output.
    if (ctx == nullptr || utf == nullptr) {
        fwk_print(ctx, "The global context pointer or the utf subcontext pointer is null\n\n");
        return 0;
    }
    auto p = [](const void* ptr) { return fmt_ptr(ptr); };
    fwk_printf(ctx, "First Entry on Unit Test elem Free List is: %s\n",
               p(utf->ut_free_first).c_str());
    fwk_printf(ctx, "Last  Entry on Unit Test elem Free List is: %s\n",
               p(utf->ut_free_last).c_str());
    fwk_printf(ctx, "Unit Test Element Free List Length is     : %" PRIu32 "\n", utf->ut_carved);
    fwk_print(ctx, "\n");
    fwk_printf(ctx, "First Entry on Routine-to-Test elem Free List is: %s\n",
               p(utf->rtt_free_first).c_str());
    fwk_printf(ctx, "Last  Entry on Routine-to-Test elem Free List is: %s\n",
               p(utf->rtt_free_last).c_str());
    fwk_printf(ctx, "Routine-to-Test Element Free List Length is     : %" PRIu32 "\n",
               utf->rtt_carved);
    fwk_print(ctx, "\n");
    fwk_printf(ctx, "First Entry on Unit Test File elem Free List is: %s\n",
               p(utf->file_free_first).c_str());
    fwk_printf(ctx, "Last  Entry on Unit Test File elem Free List is: %s\n",
               p(utf->file_free_last).c_str());
    fwk_printf(ctx, "Unit Test File Element Free List Length is     : %" PRIu32 "\n",
               utf->file_carved);
    fwk_print(ctx, "\n");
    fwk_printf(ctx, "First Entry on Registered Unit Test Files List is: %s\n",
               p(utf->ut_files_first).c_str());
    fwk_printf(ctx, "Last  Entry on Registered Unit Test Files List is: %s\n",
               p(utf->ut_files_last).c_str());
    fwk_printf(ctx, "Registered Unit Tests hash table is              : %s\n",
               p(utf->ut_hash).c_str());
    fwk_print(ctx, "\n");
    fwk_printf(ctx, "First Entry on Registered Performance Test Files List is: %s\n",
               p(utf->pt_files_first).c_str());
    fwk_printf(ctx, "Last  Entry on Registered Performance Test Files List is: %s\n",
               p(utf->pt_files_last).c_str());
    fwk_printf(ctx, "Registered Performance Tests hash table is              : %s\n",
               p(utf->pt_hash).c_str());
    fwk_print(ctx, "\n");
    fwk_printf(ctx, "Current Testing Root Directory is : \"%s\"\n", utf->testing_root_dir.c_str());
    fwk_printf(ctx, "Control Gen Test Root Directory is: \"%s\"\n", utf->ctrl_gen_root_dir.c_str());
    fwk_printf(ctx, "Current Unit Test Subdirectory is : \"%s\"\n", utf->test_subdir.c_str());
    fwk_printf(ctx, "Re-baseline successfull tests flag: %d\n", static_cast<int>(utf->rebaseline));
    fwk_print(ctx, "\n");
    fwk_print(ctx, "\n");
    return 1;
}

// ---- unit-test pool ------------------------------------------------------------------

u8 get_unit_test(global_context* ctx, unit_test** out, u8 clear) {
    // Every failure path leaves *out null, because it is cleared before the context lookup and
    // take_element writes it only on success.
    if (ctx == nullptr) {
        return null_context_error("get_unit_test");
    }
    if (out == nullptr) {
        fwk_error(ctx, "Invalid arguments passed to get_unit_test()");
        return 0;
    }
    *out = nullptr;
    // An unregistered subcontext is reported with the same text as a null out pointer.
    utf_context* utf = pools_of(ctx, "Invalid arguments passed to get_unit_test()");
    if (utf == nullptr) {
        return 0;
    }
    // clean_unit_tests is passed as the block's clean callback, so it can reset this pool's fields
    // when the block goes away.
    return take_element(ctx, utf->ut_free_first, utf->ut_free_last, utf->ut_carved,
                        MEM_BLOCK_UNIT_TESTS, clean_unit_tests, out, clear,
                        "Could not allocate unit_test chunk in get_unit_test()",
                        "Null free list in get_unit_test()");
}

u8 free_unit_test(global_context* ctx, unit_test* first, unit_test* last) {
    if (ctx == nullptr) {
        return null_context_error("free_unit_test");
    }
    // An empty chain counts as success with nothing returned, while any other state that is not
    // valid is a failure; in both cases the pool is untouched.
    const chain_state chain = check_returned_chain(ctx, first, last, "free_unit_test");
    if (chain != chain_state::valid) {
        return chain == chain_state::empty ? 1 : 0;
    }
    utf_context* utf = pools_of(ctx, "free_unit_test(): The unit-test context is not registered");
    if (utf == nullptr) {
        return 0;
    }
    return_to_pool(utf->ut_free_first, utf->ut_free_last, first, last);
    return 1;
}

u32 get_unit_test_free_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_unit_test_free_count");
    }
    const utf_context* utf = get_utf(ctx);
    // Counts by walking the free list, which is linear in its length; the alloc count next to it
    // is a stored number.
    return utf != nullptr ? chain_length(utf->ut_free_first) : 0;
}

u32 get_unit_test_alloc_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_unit_test_alloc_count");
    }
    const utf_context* utf = get_utf(ctx);
    // Reports every element carved since the last clean, whether in use or free; subtracting the
    // free count gives the number in use.
    return utf != nullptr ? utf->ut_carved : 0;
}

// Forgets the pool without freeing anything; it is meant to run when the pool's blocks are
// released, and using it while elements are still chained leaves them unreachable from the pool.
u8 clean_unit_tests(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("clean_unit_tests");
    }
    utf_context* utf = get_utf(ctx);
    if (utf == nullptr) {
        return 0;
    }
    utf->ut_free_first = nullptr;
    utf->ut_free_last = nullptr;
    utf->ut_carved = 0;
    return 1;
}

// ---- routine pool -----------------------------------------------------------------------

u8 get_routine_to_test(global_context* ctx, routine_to_test** out, u8 clear) {
    if (ctx == nullptr) {
        return null_context_error("get_routine_to_test");
    }
    if (out == nullptr) {
        fwk_error(ctx, "Invalid arguments passed to get_routine_to_test()");
        return 0;
    }
    *out = nullptr;
    utf_context* utf = pools_of(ctx, "Invalid arguments passed to get_routine_to_test()");
    if (utf == nullptr) {
        return 0;
    }
    return take_element(ctx, utf->rtt_free_first, utf->rtt_free_last, utf->rtt_carved,
                        MEM_BLOCK_ROUTINES_TO_TEST, clean_routines_to_test, out, clear,
                        "Could not allocate routine_to_test chunk in get_routine_to_test()",
                        "Null free list in get_routine_to_test()");
}

// cascade nonzero also returns every routine's test list to the unit-test pool before the routines
// go back to theirs.
u8 free_routine_to_test(global_context* ctx, routine_to_test* first, routine_to_test* last,
                        u8 cascade) {
    if (ctx == nullptr) {
        return null_context_error("free_routine_to_test");
    }
    const chain_state chain = check_returned_chain(ctx, first, last, "free_routine_to_test");
    if (chain != chain_state::valid) {
        return chain == chain_state::empty ? 1 : 0;
    }
    utf_context* utf =
        pools_of(ctx, "free_routine_to_test(): The unit-test context is not registered");
    if (utf == nullptr) {
        return 0;
    }
    if (cascade != 0) {
        // The walk follows next until null rather than stopping at last.
        for (routine_to_test* r = first; r != nullptr; r = r->next) {
            return_tests(utf, r);
        }
    }
    return_to_pool(utf->rtt_free_first, utf->rtt_free_last, first, last);
    return 1;
}

u32 get_rtt_free_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_rtt_free_count");
    }
    const utf_context* utf = get_utf(ctx);
    return utf != nullptr ? chain_length(utf->rtt_free_first) : 0;
}

u32 get_rtt_alloc_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_rtt_alloc_count");
    }
    const utf_context* utf = get_utf(ctx);
    return utf != nullptr ? utf->rtt_carved : 0;
}

u8 clean_routines_to_test(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("clean_routines_to_test");
    }
    utf_context* utf = get_utf(ctx);
    if (utf == nullptr) {
        return 0;
    }
    utf->rtt_free_first = nullptr;
    utf->rtt_free_last = nullptr;
    utf->rtt_carved = 0;
    return 1;
}

// ---- unit-test file pool ----------------------------------------------------------------

u8 get_unit_test_file(global_context* ctx, unit_test_file** out, u8 clear) {
    if (ctx == nullptr) {
        return null_context_error("get_unit_test_file");
    }
    if (out == nullptr) {
        fwk_error(ctx, "Invalid arguments passed to get_unit_test_file()");
        return 0;
    }
    *out = nullptr;
    utf_context* utf = pools_of(ctx, "Invalid arguments passed to get_unit_test_file()");
    if (utf == nullptr) {
        return 0;
    }
    return take_element(ctx, utf->file_free_first, utf->file_free_last, utf->file_carved,
                        MEM_BLOCK_UNIT_TEST_FILES, clean_unit_test_files, out, clear,
                        "Could not allocate unit_test_file chunk in get_unit_test_file()",
                        "Null free list in get_unit_test_file()");
}

// With cascade set, each file's tests, then its routine chain, then the files themselves are
// returned, from the bottom of the tree up.
u8 free_unit_test_file(global_context* ctx, unit_test_file* first, unit_test_file* last,
                       u8 cascade) {
    if (ctx == nullptr) {
        return null_context_error("free_unit_test_file");
    }
    const chain_state chain = check_returned_chain(ctx, first, last, "free_unit_test_file");
    if (chain != chain_state::valid) {
        return chain == chain_state::empty ? 1 : 0;
    }
    utf_context* utf =
        pools_of(ctx, "free_unit_test_file(): The unit-test context is not registered");
    if (utf == nullptr) {
        return 0;
    }
    if (cascade != 0) {
        for (unit_test_file* f = first; f != nullptr; f = f->next) {
            // A file without routines has nothing to cascade, and chain_tail must not be called
            // with a null first element.
            if (f->first_routine == nullptr) {
                continue;
            }
            for (routine_to_test* r = f->first_routine; r != nullptr; r = r->next) {
                return_tests(utf, r);
            }
            // The routine chain is returned as one piece from first_routine to its tail, after all
            // its tests have already gone back.
            return_to_pool(utf->rtt_free_first, utf->rtt_free_last, f->first_routine,
                           chain_tail(f->first_routine));
        }
    }
    return_to_pool(utf->file_free_first, utf->file_free_last, first, last);
    return 1;
}

u32 get_ut_file_free_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_ut_file_free_count");
    }
    const utf_context* utf = get_utf(ctx);
    return utf != nullptr ? chain_length(utf->file_free_first) : 0;
}

u32 get_ut_file_alloc_count(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_ut_file_alloc_count");
    }
    const utf_context* utf = get_utf(ctx);
    return utf != nullptr ? utf->file_carved : 0;
}

// The file pool's clean also resets both registered lists and both hash tables, unlike the
// unit-test and routine cleans, which touch only their own pool.
u8 clean_unit_test_files(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("clean_unit_test_files");
    }
    utf_context* utf = get_utf(ctx);
    if (utf == nullptr) {
        return 0;
    }
    utf->file_free_first = nullptr;
    utf->file_free_last = nullptr;
    utf->file_carved = 0;
    // The registered trees are made of these elements and indexed by tables
    // released with them: a later registration must start from empty lists
    // rather than append to released memory.
    utf->ut_files_first = nullptr;
    utf->ut_files_last = nullptr;
    utf->ut_hash = nullptr;
    utf->pt_files_first = nullptr;
    utf->pt_files_last = nullptr;
    utf->pt_hash = nullptr;
    return 1;
}

// ---- registered trees -------------------------------------------------------------------

unit_test_file* get_ut_list(global_context* ctx) {
    const utf_context* utf = get_utf(ctx);
    return utf != nullptr ? utf->ut_files_first : nullptr;
}

unit_test_file* get_pt_list(global_context* ctx) {
    const utf_context* utf = get_utf(ctx);
    return utf != nullptr ? utf->pt_files_first : nullptr;
}

hash_table* get_ut_hash(global_context* ctx) {
    const utf_context* utf = get_utf(ctx);
    return utf != nullptr ? utf->ut_hash : nullptr;
}

hash_table* get_pt_hash(global_context* ctx) {
    const utf_context* utf = get_utf(ctx);
    return utf != nullptr ? utf->pt_hash : nullptr;
}

// Fills the unit-test list and table from the sample unit tests; the performance variant below
// differs only in its builder, fields and texts.
u8 register_all_unit_tests(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("register_all_unit_tests");
    }
    utf_context* utf =
        pools_of(ctx, "register_all_unit_tests(): The unit-test context is not registered");
    if (utf == nullptr) {
        return 0;
    }
    return register_set(
        ctx, utf_sample_tests_register, utf->ut_files_first, utf->ut_files_last, utf->ut_hash,
        {"Failed to allocate unit tests hash table", "Error in utf_sample_tests_register()",
         "Failed trying to print list of unit tests",
         "Failed trying to add unit tests to hash table"});
}

u8 register_all_perf_tests(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("register_all_perf_tests");
    }
    utf_context* utf =
        pools_of(ctx, "register_all_perf_tests(): The unit-test context is not registered");
    if (utf == nullptr) {
        return 0;
    }
    return register_set(ctx, utf_sample_perf_tests_register, utf->pt_files_first,
                        utf->pt_files_last, utf->pt_hash,
                        {"Failed to allocate performance tests hash table",
                         "Error in utf_sample_perf_tests_register()",
                         "Failed trying to print list of performance tests",
                         "Failed trying to add performance tests to hash table"});
}

// Builds a fresh tree each time it is called and hands it back through *out without registering
// it; register_set does the appending.
u8 utf_sample_tests_register(global_context* ctx, unit_test_file** out) {
    if (ctx == nullptr) {
        return null_context_error("utf_sample_tests_register");
    }
    if (out == nullptr) {
        fwk_error(ctx, "Invalid null argument to unit test register routine");
        return 0;
    }
    return build_sample_set(ctx, sample_unit_tests, out);
}

u8 utf_sample_perf_tests_register(global_context* ctx, unit_test_file** out) {
    if (ctx == nullptr) {
        return null_context_error("utf_sample_perf_tests_register");
    }
    if (out == nullptr) {
        fwk_error(ctx, "Invalid null argument to perf test register routine");
        return 0;
    }
    return build_sample_set(ctx, sample_perf_tests, out);
}

// Indexes each file, routine and test under its name, with the node type telling which struct the
// payload points to; other is always 0.
u8 add_tests_to_hash(global_context* ctx, hash_table* table, unit_test_file* first) {
    if (ctx == nullptr) {
        return null_context_error("add_tests_to_hash");
    }
    for (unit_test_file* f = first; f != nullptr; f = f->next) {
        // The first failed store stops the walk, so entries added before it stay in the table.
        if (store_in_hash(ctx, table, f->name, UTF_NODE_SOURCE_FILE, 0, f) == 0) {
            fwk_errorf(ctx, "Failed adding source file %s to hash", f->name);
            return 0;
        }
        for (routine_to_test* r = f->first_routine; r != nullptr; r = r->next) {
            if (store_in_hash(ctx, table, r->name, UTF_NODE_BASE_ROUTINE, 0, r) == 0) {
                fwk_errorf(ctx, "Failed adding base routine %s to hash", r->name);
                return 0;
            }
            for (unit_test* t = r->first_test; t != nullptr; t = t->next) {
                if (store_in_hash(ctx, table, t->name, UTF_NODE_UNIT_TEST, 0, t) == 0) {
                    fwk_errorf(ctx, "Failed adding unit test %s to hash", t->name);
                    return 0;
                }
            }
        }
    }
    // The dump runs only above debug level zero; a failed dump turns an otherwise complete
    // indexing into a 0 result.
    if (debug_level_above_zero(ctx, "add_tests_to_hash")) {
        if (dump_hash(ctx, table, dump_utf_hash_node, "  ") == 0) {
            fwk_error(ctx, "Error dumping unit test info from hash table");
            return 0;
        }
    }
    return 1;
}

u8 list_unit_tests(global_context* ctx, unit_test_file* first) {
    if (ctx == nullptr) {
        return null_context_error("list_unit_tests");
    }
    // Below debug level 1 nothing is printed and the call still succeeds, so register_set's
    // listing step cannot fail in that case.
    if (!debug_level_above_zero(ctx, "list_unit_tests")) {
        return 1;
    }
    fwk_print(ctx, "\nRegistered tests:\n");
    for (const unit_test_file* f = first; f != nullptr; f = f->next) {
        fwk_printf(ctx, "\n  Source file \"%s\"\n", f->name);
        for (const routine_to_test* r = f->first_routine; r != nullptr; r = r->next) {
            fwk_printf(ctx, "    Base routine \"%s\"\n", r->name);
            for (const unit_test* t = r->first_test; t != nullptr; t = t->next) {
                fwk_printf(ctx, "      Unit test \"%s\"\n", t->name);
            }
        }
    }
    fwk_print(ctx, "\n");
    return 1;
}

// Prints one node for dump_hash, recovering the payload's name from the node type; the table
// parameter is not used.
u8 dump_utf_hash_node(global_context* ctx, hash_table* /*table*/, hash_node* node,
                      const char* prefix) {
    if (ctx == nullptr) {
        return null_context_error("dump_utf_hash_node");
    }
    // The prefix is cut to 63 characters so one long prefix cannot widen every dumped line; a null
    // prefix prints as empty.
    std::string ps = prefix != nullptr ? std::string(std::string_view(prefix).substr(0, 63)) : "";
    const char* p = ps.c_str();
    if (node == nullptr) {
        fwk_printf(ctx, "\n%sThe hash node pointer is null.\n", p);
        return 1;
    }
    // The node and payload addresses are wrapped in the inline ignore markers, so they are masked
    // when this dump lands in a compared log.
    fwk_printf(ctx,
               "%s  Hash Node %s 0x%016" PRIx64 " %s is\n%s           (Key=%s,\n%s            "
               "Type=%" PRIx32 ", Other=%" PRId32 ", Payload=%s 0x%016" PRIx64 " %s)\n",
               p, ignore_value_begin, addr(node), ignore_value_end, p, node->key_text, p,
               node->type, node->other, ignore_value_begin, addr(node->payload), ignore_value_end);
    const char* name = nullptr;
    const char* kind = nullptr;
    // The payload is cast by node type alone, so a payload stored with the wrong type would be
    // read as the wrong struct.
    switch (node->type) {
    case UTF_NODE_SOURCE_FILE:
        kind = "source file";
        name = static_cast<const unit_test_file*>(node->payload)->name;
        break;
    case UTF_NODE_BASE_ROUTINE:
        kind = "base routine";
        name = static_cast<const routine_to_test*>(node->payload)->name;
        break;
    case UTF_NODE_UNIT_TEST:
        kind = "unit test routine";
        name = static_cast<const unit_test*>(node->payload)->name;
        break;
    // An unrecognized type prints the raw payload address and still returns 1, so one odd node
    // does not end the dump.
    default:
        fwk_printf(ctx,
                   "%s    Payload %s 0x%016" PRIx64
                   " %s is\n%s      unknown.  Payload type not recognized.\n",
                   p, ignore_value_begin, addr(node->payload), ignore_value_end, p);
        return 1;
    }
    fwk_printf(ctx, "%s    Payload %s 0x%016" PRIx64 " %s is\n%s      %s \"%s\".\n", p,
               ignore_value_begin, addr(node->payload), ignore_value_end, p, kind, name);
    return 1;
}

// ---- sample routines and tests ----------------------------------------------------------

u8 testing_dummy(global_context* ctx, const char* other_info) {
    // Echoes other_info, so the text a test passes in appears in its log and is checked against
    // the control log.
    if (ctx == nullptr) {
        return null_context_error("testing_dummy");
    }
    if (other_info == nullptr) {
        fwk_error(ctx, "other_info is null in testing_dummy()");
        return 0;
    }
    fwk_printf(ctx, "\nThis is the dummy function testing_dummy()\n  Other Info: \"%s\"\n",
               other_info);
    return 1;
}

u8 testing_dummy2(global_context* ctx, const char* other_info) {
    if (ctx == nullptr) {
        return null_context_error("testing_dummy2");
    }
    if (other_info == nullptr) {
        fwk_error(ctx, "other_info is null in testing_dummy2()");
        return 0;
    }
    fwk_printf(ctx, "\nThis is the dummy function testing_dummy2()\n  Other Info: \"%s\"\n",
               other_info);
    return 1;
}

namespace {

u8 call_dummy(global_context* ctx, u8 (*routine)(global_context*, const char*),
              const std::string& info, const char* failure) {
    // Any zero return from the routine is reported with failure and passed on as this test's
    // result.
    if (routine(ctx, info.c_str()) == 0) {
        fwk_error(ctx, failure);
        return 0;
    }
    return 1;
}

// The subcontext in use, between ignore lines: its addresses change every run.
u8 show_context_in_use(global_context* ctx) {
    // ignore_lines_begin and ignore_lines_end on their own lines open and close an ignore block,
    // so compare_files skips the whole dump in each log.
    fwk_printf(ctx, "Contents of the utf context (in use):\n\n%s\n", ignore_lines_begin);
    // The dump's result is ignored, so this helper returns 1 even when the subcontext is missing.
    dump_utf_context(ctx, get_utf(ctx));
    fwk_printf(ctx, "%s\n", ignore_lines_end);
    return 1;
}

} // namespace

// Each sample test passes a different info string, giving every test its own recognizable output
// in the log.
u8 t_testing_dummy_001(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("t_testing_dummy_001");
    }
    return call_dummy(ctx, testing_dummy,
                      strprintf("Calling testing_dummy from %s", "t_testing_dummy_001"),
                      "Failed calling testing_dummy()");
}

u8 t_testing_dummy_002(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("t_testing_dummy_002");
    }
    return call_dummy(ctx, testing_dummy, strprintf("Called from %s", "t_testing_dummy_002"),
                      "Failed calling testing_dummy()");
}

u8 t_testing_dummy_003(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("t_testing_dummy_003");
    }
    return call_dummy(ctx, testing_dummy, strprintf("Called from %s", "t_testing_dummy_003"),
                      "Failed calling testing_dummy()");
}

u8 t_testing_dummy_004(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("t_testing_dummy_004");
    }
    // Dumps the live subcontext; its pointers change every run, which is why the dump sits inside
    // an ignore block.
    return show_context_in_use(ctx);
}

u8 t_testing_dummy2_001(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("t_testing_dummy2_001");
    }
    return call_dummy(ctx, testing_dummy2, strprintf("Called from %s", "t_testing_dummy2_001"),
                      "Failed calling testing_dummy2()");
}

u8 t_testing_dummy2_002(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("t_testing_dummy2_002");
    }
    if (call_dummy(ctx, testing_dummy2, strprintf("Called from %s", "t_testing_dummy2_002"),
                   "Failed calling testing_dummy2()") == 0) {
        return 0;
    }
    // A fixed hash dump: its marked values compare equal whatever they hold.
    fwk_print(ctx, "\nPDC  \n");
    fwk_print(ctx, "PDC  Dumping hash data:\n");
    fwk_print(ctx, "PDC  \n");
    fwk_print(ctx, "PDC  Hash table entry 108:\n");
    fwk_print(ctx, "PDC  Hash Node #I#00430048#i# is (Key=all,\n");
    fwk_print(ctx, "PDC                               Type=1, Other=1, Payload=#I#00000000#i#)\n");
    fwk_print(ctx, "PDC    All Context is: A:all:1.\n");
    fwk_print(ctx, "PDC  \n");
    fwk_print(ctx, "PDC  Done dumping hash data.\n");
    return 1;
}

// Prints fixed text only, so its log compares equal every run with no masking at all.
u8 pt_testing_dummy_001(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("pt_testing_dummy_001");
    }
    fwk_print(ctx, "\n\nDummy Performance Test :-) \n\n");
    return 1;
}

u8 pt_testing_dummy_002(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("pt_testing_dummy_002");
    }
    // Same dump as t_testing_dummy_004, showing that performance tests share the unit-test
    // subcontext and its ignore handling.
    return show_context_in_use(ctx);
}
