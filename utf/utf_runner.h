// The unit-test runner: runs registered tests with the log redirected to each
// test's actual log, judges each against its control log and writes one line
// per test and five counters to "TestingReport.log"; and the harness settings.
#pragma once

#include "fwk/fwk_args.h"
#include "fwk/fwk_context.h"

#include <string>

struct hash_table;
struct unit_test_file;
struct routine_to_test;
struct unit_test;

// Most names a run list may hold.
inline constexpr u16 max_test_names = 215;
inline constexpr const char* testing_report_name = "TestingReport.log";

// Runs the tests named by the test list ("all": the whole tree from `first`)
// under the testing root and the test subdirectory. 1 when every test named
// was run and classified, whatever the outcomes.
u8 run_tests(global_context* ctx, hash_table* index, unit_test_file* first);

// Runs one test and classifies it: the report line goes to `report_line` and
// the matching counter rises by 1. 0 only on a fatal error.
u8 run_a_unit_test(global_context* ctx, unit_test_file* file, routine_to_test* routine,
                   unit_test* test, std::string* report_line, s32* succeeded, s32* compare_failed,
                   s32* control_missing, s32* comp_prog_failed, s32* routine_failed);

// Wrap one test call: the log moves to `log_dir`/`log_fname` with console
// output off, and back to the default log (appending) with it on.
u8 testing_init(global_context* ctx, const char* log_dir, const char* log_fname,
                const char* base_routine, const char* test_name);
u8 testing_cleanup(global_context* ctx, const char* test_name);

// Forms "<root>/<subdir>/<module>_<component>/<routine>" in the framework's
// current_unit_test_base_dir and hands back a pointer to it.
u8 set_this_test_dir(global_context* ctx, const char** out, const char* module,
                     const char* component, const char* routine);

// ---- settings -----------------------------------------------------------------------

u8 set_test_list_value(global_context* ctx, const char* value);
u8 set_test_list_value_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_test_list_value(global_context* ctx, std::string* out);

u8 set_testing_root_dir(global_context* ctx, const char* value);
u8 set_testing_root_dir_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_testing_root_dir(global_context* ctx, std::string* out);

u8 set_crtl_gen_root_dir(global_context* ctx, const char* value);
u8 set_crtl_gen_root_dir_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_crtl_gen_root_dir(global_context* ctx, std::string* out);

u8 set_test_subdir_name(global_context* ctx, const char* value);
u8 set_test_subdir_name_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_test_subdir_name(global_context* ctx, std::string* out);

u8 set_rebaseline_flag(global_context* ctx, u8 value);
u8 set_rebaseline_flag_A(global_context* ctx, arg_proc_context* args, u32 index);
// The flag; 0 when the context or the unit-test subcontext is missing.
u8 get_rebaseline_flag(global_context* ctx);
