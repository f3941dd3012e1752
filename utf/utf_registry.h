// The unit-test subcontext (slot 2): the pools of test elements, the two
// registered test trees (unit tests and performance tests) with their name
// indexes, the harness settings, and the sample tests that make up the sets.
#pragma once

#include "fwk/fwk_context.h"
#include "fwk/fwk_mem.h"

#include <string>

struct unit_test_file;
struct routine_to_test;

// A test: 1 when the routine under test behaved, 0 when it failed. What the
// test prints goes to its actual log and is compared with its control log.
using unit_test_fn = u8 (*)(global_context*);

// Elements carved from one memory block; reports count them in 128-byte units,
// whatever the records take with 8-byte pointers.
inline constexpr u32 utf_elements_per_block = 32;
inline constexpr u32 utf_element_report_size = 128;
inline constexpr std::size_t utf_file_name_size = 120;
inline constexpr std::size_t utf_routine_name_size = 116;
inline constexpr std::size_t utf_test_name_size = 116;

// Node types of the name index.
inline constexpr u32 UTF_NODE_SOURCE_FILE = 1;
inline constexpr u32 UTF_NODE_BASE_ROUTINE = 2;
inline constexpr u32 UTF_NODE_UNIT_TEST = 4;

struct unit_test {
    unit_test_fn test_fn;
    routine_to_test* owner;
    unit_test* next;
    char name[utf_test_name_size];
};

struct routine_to_test {
    unit_test* first_test;
    unit_test_file* owner;
    routine_to_test* next;
    char name[utf_routine_name_size];
};

struct unit_test_file {
    routine_to_test* first_routine;
    unit_test_file* next;
    char name[utf_file_name_size];
};

// Limits of the harness settings (characters).
inline constexpr std::size_t max_test_list_length = 1290;
inline constexpr std::size_t max_test_dir_length = 1024;

struct utf_context : subcontext {
    unit_test* ut_free_first = nullptr;
    unit_test* ut_free_last = nullptr;
    u32 ut_carved = 0;
    routine_to_test* rtt_free_first = nullptr;
    routine_to_test* rtt_free_last = nullptr;
    u32 rtt_carved = 0;
    unit_test_file* file_free_first = nullptr;
    unit_test_file* file_free_last = nullptr;
    u32 file_carved = 0;

    unit_test_file* ut_files_first = nullptr;
    unit_test_file* ut_files_last = nullptr;
    hash_table* ut_hash = nullptr;
    unit_test_file* pt_files_first = nullptr;
    unit_test_file* pt_files_last = nullptr;
    hash_table* pt_hash = nullptr;

    std::string test_list;         // comma list of names to run
    std::string testing_root_dir;  // root of the test output tree
    std::string ctrl_gen_root_dir; // root the control logs were produced under
    std::string test_subdir;       // "UnitTests" or "PerfTests"
    u8 rebaseline = 0;             // copy a matching actual log over its control log
};

// The unit-test subcontext of a context, or null when slot 2 is empty.
utf_context* get_utf(global_context* ctx);

// Constructor of slot 2 (for register_subcontext) and its report.
u8 get_utf_context(global_context* ctx, std::unique_ptr<subcontext>* out);
u8 dump_utf_context(global_context* ctx, const utf_context* utf);

// ---- element pools ---------------------------------------------------------------

u8 get_unit_test(global_context* ctx, unit_test** out, u8 clear);
u8 free_unit_test(global_context* ctx, unit_test* first, unit_test* last);
u32 get_unit_test_free_count(global_context* ctx);
u32 get_unit_test_alloc_count(global_context* ctx);
u8 clean_unit_tests(global_context* ctx);

u8 get_routine_to_test(global_context* ctx, routine_to_test** out, u8 clear);
// With `cascade` every routine's tests go back to their pool first.
u8 free_routine_to_test(global_context* ctx, routine_to_test* first, routine_to_test* last,
                        u8 cascade);
u32 get_rtt_free_count(global_context* ctx);
u32 get_rtt_alloc_count(global_context* ctx);
u8 clean_routines_to_test(global_context* ctx);

u8 get_unit_test_file(global_context* ctx, unit_test_file** out, u8 clear);
// With `cascade` every file's routines and their tests go back to their pools first.
u8 free_unit_test_file(global_context* ctx, unit_test_file* first, unit_test_file* last,
                       u8 cascade);
u32 get_ut_file_free_count(global_context* ctx);
u32 get_ut_file_alloc_count(global_context* ctx);
u8 clean_unit_test_files(global_context* ctx);

// ---- registered trees --------------------------------------------------------------

unit_test_file* get_ut_list(global_context* ctx);
unit_test_file* get_pt_list(global_context* ctx);
hash_table* get_ut_hash(global_context* ctx);
hash_table* get_pt_hash(global_context* ctx);

// Build a test set, append it to its registered tree and index it by name.
u8 register_all_unit_tests(global_context* ctx);
u8 register_all_perf_tests(global_context* ctx);

// Build the sample sets: one file "utf_sample" each.
u8 utf_sample_tests_register(global_context* ctx, unit_test_file** out);
u8 utf_sample_perf_tests_register(global_context* ctx, unit_test_file** out);

// Stores every file (type 1), routine (type 2) and test (type 4) of the chain
// under its name, the element as payload.
u8 add_tests_to_hash(global_context* ctx, hash_table* table, unit_test_file* first);
// Lists a tree when the debug level asks for it.
u8 list_unit_tests(global_context* ctx, unit_test_file* first);
// hash_node_dump_fn of the name index.
u8 dump_utf_hash_node(global_context* ctx, hash_table* table, hash_node* node, const char* prefix);

// ---- the sample routines under test and their tests ---------------------------------

u8 testing_dummy(global_context* ctx, const char* other_info);
u8 testing_dummy2(global_context* ctx, const char* other_info);

u8 t_testing_dummy_001(global_context* ctx);
u8 t_testing_dummy_002(global_context* ctx);
u8 t_testing_dummy_003(global_context* ctx);
u8 t_testing_dummy_004(global_context* ctx);
u8 t_testing_dummy2_001(global_context* ctx);
u8 t_testing_dummy2_002(global_context* ctx);
u8 pt_testing_dummy_001(global_context* ctx);
u8 pt_testing_dummy_002(global_context* ctx);
