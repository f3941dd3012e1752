/*
 * Runs the main program from start-up to exit code. tamro_main_routine first secures the process
 * and starts the crypto library. It then builds the global context with its four subcontexts and
 * hands the argument processor an argv whose first word names a program, then opens the log and
 * reads the debug levels. tamro_dispatch picks an encrypt or decrypt run, or a unit or performance
 * test set, from the action and test subdirectory. Only successful paths end in tamro_teardown,
 * which frees the memory blocks, checks console output, closes the log and frees the context.
 * show_mem_info prints per-pool element counts and byte totals for the memory report.
 */
#include "tamro/tamro_driver.h"

#include "crypt/crypt_checksum.h"
#include "crypt/crypt_context.h"
#include "crypt/crypt_file.h"
#include "crypt/crypt_mem.h"
#include "crypt/crypt_transform.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_debug.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_startup.h"
#include "fwk/fwk_time.h"
#include "tamro/tamro_cmdline.h"
#include "tamro/tamro_context.h"
#include "utf/utf_registry.h"
#include "utf/utf_runner.h"

#include <string>
#include <string_view>
#include <vector>

namespace {

// The memory report counts elements in the sizes its block arithmetic is
// expressed in (4096-byte blocks carved into a fixed number of records),
// whatever the records take here with 8-byte pointers.
constexpr u32 report_size_memory_block = mem_block_size / mem_block_records_per_page; // 16
constexpr u32 report_size_utf_element = utf_element_report_size;                      // 128
// A 16-byte header plus 4 bytes per slot, so this value follows small_hash_size.
constexpr u32 report_size_hash_table = 16 + small_hash_size * 4;                      // 1020
constexpr u32 report_size_hash_node = mem_block_size / hash_nodes_per_block;          // 512
constexpr u32 report_size_keyfile_name = mem_block_size;                              // 4096
constexpr u32 report_size_keyfile_elem = 536;

// Lookup keys for query_debug_level: the routine's own entry gives the memory report level, and
// the named section gives the unit-test memory level separately.
constexpr const char* debug_module = "tamro";
constexpr const char* debug_source = "tamro/tamro_main";
constexpr const char* debug_routine = "tamro_main_routine";
constexpr const char* unit_test_mem_section = "tamro_main_routine.unit_test_mem_debug";

// The program's name where argv[0] names nothing usable.
constexpr const char* own_name = "tamro";

// Every failure path reports and ends with exit code 1; before the global context exists it
// reports with a null context.
int fail(global_context* ctx, const char* message) {
    fwk_error(ctx, message);
    return 1;
}

// Silent unless the level is positive, so a disabled debug context never prints the report.
void mem_report(global_context* ctx, s8 level, const char* title) {
    if (level > 0) {
        fwk_print(ctx, title);
        show_mem_info(ctx);
    }
}

// Whether the last path component of argv[0] can name the program.
bool names_a_program(const char* argv0) {
    // A null or empty argv[0] cannot name the program.
    if (argv0 == nullptr || *argv0 == '\0') {
        return false;
    }
    std::string_view path(argv0);
    const std::size_t sep = path_last_separator(path);
    // With no separator found (npos) the whole text is the base; "/usr/bin/" yields an empty base
    // and "./tamro" yields "tamro".
    const std::string_view base = sep == std::string_view::npos ? path : path.substr(sep + 1);
    // "." and ".." are rejected because they name directories, not a program.
    return !base.empty() && base != "." && base != "..";
}

// The Test branch: one registered test set run through the harness, then
// given back to the pools.
struct test_set {
    // Registers the set's tests, which the two getters then read back from the registry.
    u8 (*register_all)(global_context*);
    hash_table* (*get_hash)(global_context*);
    unit_test_file* (*get_list)(global_context*);
    const char* register_failed;
    const char* run_failed;
    const char* memory_after_run;
    const char* hash_free_failed;
    const char* files_free_failed;
};

constexpr test_set unit_tests{register_all_unit_tests,
                              get_ut_hash,
                              get_ut_list,
                              "Failed to register unit tests.",
                              "Failed running unit tests [main]",
                              "\nState of memory after running unit tests.\n\n",
                              "Failed adding unit tests hash to free list [main]",
                              "Failed freeing list of files with unit tests [main]"};

constexpr test_set perf_tests{register_all_perf_tests,
                              get_pt_hash,
                              get_pt_list,
                              "Failed to register performance tests.",
                              "Failed running performance tests [main]",
                              "\nState of memory after running performance tests.\n\n",
                              "Failed adding performance tests hash to free list [main]",
                              "Failed freeing list of files with performance tests [main]"};

// 0 on success, else the exit code.
int run_test_set(global_context* ctx, const test_set& set, s8 ut_mem_level) {
    // Steps run in a fixed order (register, run, report, free the hash, free the file list, clear
    // the registry), and the first failure returns 1 without undoing the earlier steps.
    if (set.register_all(ctx) == 0) {
        return fail(ctx, set.register_failed);
    }
    hash_table* hash = set.get_hash(ctx);
    if (hash != nullptr) {
        // The table is given back alone, as a chain of one.
        hash->next = nullptr;
    }
    // The first test file; the list is followed through next to find its end before it is freed.
    unit_test_file* first = set.get_list(ctx);
    if (run_tests(ctx, hash, first) == 0) {
        return fail(ctx, set.run_failed);
    }
    if (ut_mem_level > 0) {
        fwk_print(ctx, set.memory_after_run);
        show_mem_info(ctx);
        fwk_print(ctx, "\nReturning memory to free lists.\n\n");
    }
    // The hash is passed as both first and last of the chain, which the next = nullptr above makes
    // a chain of one.
    if (free_small_hash_table(ctx, hash, hash, 1) == 0) {
        return fail(ctx, set.hash_free_failed);
    }
    unit_test_file* last = first;
    // An empty list leaves last null; otherwise it ends on the element whose next is null, e.g.
    // the third of three files.
    while (last != nullptr && last->next != nullptr) {
        last = last->next;
    }
    if (free_unit_test_file(ctx, first, last, 1) == 0) {
        return fail(ctx, set.files_free_failed);
    }
    // The registry must not point into elements that are back in their pools.
    if (utf_context* utf = get_utf(ctx); utf != nullptr) {
        // The getter's address tells which set this is, so the unit-test or the performance-test
        // registry fields are cleared, never both.
        if (set.get_list == get_ut_list) {
            utf->ut_files_first = utf->ut_files_last = nullptr;
            utf->ut_hash = nullptr;
        } else {
            utf->pt_files_first = utf->pt_files_last = nullptr;
            utf->pt_hash = nullptr;
        }
    }
    mem_report(ctx, ut_mem_level, "\nState of memory after adding to free lists.\n\n");
    return 0;
}

// One file action; 0 on success, else the exit code.
struct file_action {
    u32 flag;
    const char* input_failed;
    const char* output_failed;
    const char* verb;
    const char* failed;
    const char* done;
};

constexpr file_action encrypt_action{crypt_flag_encrypt,
                                     "Failed getting input file name [encrypt]",
                                     "Failed getting output file name [encrypt]",
                                     "Encrypting",
                                     "Failed to encrypt input file",
                                     "\nDone encrypting file.\n\n"};

constexpr file_action decrypt_action{crypt_flag_decrypt,
                                     "Failed getting input file name [decrypt]",
                                     "Failed getting output file name [decrypt]",
                                     "Decrypting",
                                     "Failed to decrypt input file",
                                     "\nDone decrypting file.\n\n"};

int run_file_action(global_context* ctx, const file_action& action) {
    std::string input;
    std::string output;
    // Both names are read before anything is printed, so a missing name fails before the banner
    // line appears.
    if (get_input_file(ctx, &input) == 0) {
        return fail(ctx, action.input_failed);
    }
    if (get_output_file(ctx, &output) == 0) {
        return fail(ctx, action.output_failed);
    }
    fwk_printf(ctx, "\n\n%s file:\n\n  %s\n\n", action.verb, shown_text(input).c_str());
    // Encryption and decryption share one call and differ only in the flag taken from the action
    // record.
    if (crypt_file(ctx, action.flag, input.c_str(), output.c_str(), gen_main, gen_ki_primary,
                   gen_ki_secondary, gen_really_random) == 0) {
        return fail(ctx, action.failed);
    }
    fwk_print(ctx, action.done);
    return 0;
}

} // namespace

int tamro_main_routine(int argc, const char* const* argv) {
    // Before anything can hold a secret or write to a pipe.
    if (secure_process_start(nullptr, "") == 0) {
        return fail(nullptr, "Failed to secure the process at start-up [main]");
    }
    if (start_crypto_library(nullptr, "") == 0) {
        return fail(nullptr, "Failed to start the crypto library [main]");
    }
    show_date_and_time(nullptr);

    std::unique_ptr<global_context> ctx_owner;
    if (get_global_context(&ctx_owner) == 0) {
        return fail(nullptr, "Failed to allocate global context");
    }
    // ctx_owner keeps ownership; the raw pointer is what every framework call takes.
    global_context* ctx = ctx_owner.get();
    if (register_subcontext(ctx, fwk_slot, get_fwk_context) == 0) {
        return fail(ctx, "Failed to register framework context with global context");
    }
    if (register_subcontext(ctx, tamro_slot, get_tamro_context) == 0) {
        return fail(ctx, "Failed to register tamro context with global context");
    }
    if (register_subcontext(ctx, utf_slot, get_utf_context) == 0) {
        return fail(ctx, "Failed to register utf context with global context");
    }
    if (register_subcontext(ctx, crypt_slot, get_crypt_context) == 0) {
        return fail(ctx, "Failed to register encryption context with global context");
    }
    // The report function registered here is show_mem_info, which is also used directly below.
    if (register_mem_dump_function(ctx, show_mem_info) == 0) {
        return fail(ctx, "Failed to register memory report function [main]");
    }

    // The usage text names the program after argv[0], so it must name one,
    // even when the program was started with an empty or no argv[0].
    std::vector<const char*> words;
    // With argc 0 or a null argv there is no argv[0]; the words then hold just own_name, and the
    // size passed on is 1.
    const char* argv0 = argc >= 1 && argv != nullptr ? argv[0] : nullptr;
    words.push_back(names_a_program(argv0) ? argv0 : own_name);
    for (int i = 1; argv != nullptr && i < argc; ++i) {
        // Null entries become empty strings, so the argument processor never receives a null word.
        words.push_back(argv[i] != nullptr ? argv[i] : "");
    }
    u8 usage_shown = 0;
    // Trace level 0 and no_usage 0: no tracing, and usage may be shown.
    if (command_line_for_tamro(ctx, static_cast<s32>(words.size()), words.data(), &usage_shown, 0,
                               0) == 0) {
        return fail(ctx, "Failed processing command line [main]");
    }
    if (usage_shown != 0) {
        // Help or Version ends the run before the log is opened, tearing down with memory
        // reporting off.
        return tamro_teardown(&ctx_owner, 0);
    }

    // The log of a run holds only what follows the command line.
    if (open_log_file(ctx, nullptr) == 0) {
        return fail(ctx, "Failed to open log file [main]");
    }
    // The time is printed again after the log is opened, so the log holds it as well.
    show_date_and_time(ctx);
    if (is_debug_context_enabled(ctx) != 0) {
        std::string list;
        // When enabled, the debug list is read back and set again with both flags 1, before any
        // level is queried.
        if (get_debug_context(ctx, &list) == 0) {
            return fail(ctx, "Failed getting debug context [main]");
        }
        if (set_debug_context(ctx, list.c_str(), 1, 1) == 0) {
            return fail(ctx, "Failed setting debug context [main]");
        }
    }
    tamro_debug_levels levels;
    if (is_debug_context_enabled(ctx) != 0) {
        // Both levels keep their defaults when the debug context is disabled; the empty section
        // asks for the routine's own level.
        levels.memory =
            static_cast<s8>(query_debug_level(ctx, debug_module, debug_source, debug_routine, ""));
        levels.unit_test_memory = static_cast<s8>(query_debug_level(
            ctx, debug_module, debug_source, debug_routine, unit_test_mem_section));
    }
    if (levels.unit_test_memory > 0) {
        fwk_printf(ctx, "\nDebug level is %d\n", static_cast<int>(levels.unit_test_memory));
        fwk_print(ctx, "\nInitial state of memory.\n\n");
        show_mem_info(ctx);
    }
    return tamro_dispatch(&ctx_owner, levels);
}

// Accepts only "Encrypt", "Decrypt" and "Test" with subdirectory "UnitTests" or "PerfTests"; the
// comparisons are exact and case-sensitive.
int tamro_dispatch(std::unique_ptr<global_context>* ctx_owner, const tamro_debug_levels& levels) {
    global_context* ctx = ctx_owner != nullptr ? ctx_owner->get() : nullptr;
    if (ctx == nullptr) {
        null_context_error("tamro_dispatch");
        return 1;
    }
    std::string action;
    if (get_action_value(ctx, &action) == 0) {
        return fail(ctx, "Failed to get action string [main]");
    }
    std::string test_subdir;
    // The subdirectory is read only for "Test", so encrypt and decrypt runs never depend on it.
    if (action == "Test" && get_test_subdir_name(ctx, &test_subdir) == 0) {
        return fail(ctx, "Failed trying to get unit testing subdirectory name [main]");
    }

    int rc = 0;
    if (action == "Encrypt") {
        rc = run_file_action(ctx, encrypt_action);
    } else if (action == "Decrypt") {
        rc = run_file_action(ctx, decrypt_action);
    } else if (action == "Test" && test_subdir == "UnitTests") {
        rc = run_test_set(ctx, unit_tests, levels.unit_test_memory);
    } else if (action == "Test" && test_subdir == "PerfTests") {
        rc = run_test_set(ctx, perf_tests, levels.unit_test_memory);
    } else {
        // An unknown action, or "Test" with any other subdirectory, prints this and returns 1
        // without teardown.
        fwk_printf(ctx, "\n\nInvalid action \"%s\" [main].\n\n", shown_text(action).c_str());
        return 1;
    }
    // A failed branch returns its code at once; teardown runs only after success.
    if (rc != 0) {
        return rc;
    }
    return tamro_teardown(ctx_owner, levels.memory);
}

// Returns 0 only when console output checks out, the log closes and the context is freed; the
// memory level only controls the two reports around free_mem_blocks.
int tamro_teardown(std::unique_ptr<global_context>* ctx_owner, s8 memory_level) {
    global_context* ctx = ctx_owner != nullptr ? ctx_owner->get() : nullptr;
    if (ctx == nullptr) {
        null_context_error("tamro_teardown");
        return 1;
    }
    mem_report(ctx, memory_level, "\nState of memory before freeing heap memory blocks.\n\n");
    free_mem_blocks(ctx);
    mem_report(ctx, memory_level, "\nState of memory after freeing heap memory blocks.\n\n");
    show_date_and_time(ctx);
    // Checked while the log is still open, so that the report reaches it: a
    // closed output pipe must not pass for success.
    const bool console_ok = check_console_output(ctx, "") != 0;
    // The log is closed before the context is freed, since closing takes the context.
    if (close_log_file(ctx) == 0) {
        return fail(ctx, "Failed to close log file [main]");
    }
    if (free_global_context(ctx_owner) == 0) {
        return fail(nullptr, "Failed to free global context");
    }
    // A console failure still lets the log close and the context be freed, and only then turns the
    // exit code into 1.
    return console_ok ? 0 : 1;
}

void show_mem_info(global_context* ctx) {
    if (ctx == nullptr) {
        null_context_error("show_mem_info");
        return;
    }
    u32 blocks = 0;
    u32 bytes = 0;
    // Totals for the heap blocks: the block count is used below as the memory-block pool's used
    // count, and the byte total is printed first.
    get_mem_block_stats(ctx, &blocks, &bytes);

    struct pool_counts {
        const char* title;
        u32 size;
        u32 allocated;
        u32 used;
        u32 free;
    };
    // Used is derived as allocated minus free; with 10 allocated and 3 free, used is 7 and, at 128
    // bytes each, the sizes line reads 1280, 896 and 384.
    auto counted = [](const char* title, u32 size, u32 allocated, u32 free) {
        return pool_counts{title, size, allocated, allocated - free, free};
    };
    // Every count is read before the first line is printed.
    const u32 block_records_free = get_mem_blk_struct_free_count(ctx);
    const pool_counts pools[] = {
        {"Memory Block elements", report_size_memory_block, blocks + block_records_free, blocks,
         block_records_free},
        counted("Unit Test File elements", report_size_utf_element, get_ut_file_alloc_count(ctx),
                get_ut_file_free_count(ctx)),
        counted("Routine-To-Test elements", report_size_utf_element, get_rtt_alloc_count(ctx),
                get_rtt_free_count(ctx)),
        counted("Unit Test elements", report_size_utf_element, get_unit_test_alloc_count(ctx),
                get_unit_test_free_count(ctx)),
        counted(nullptr, report_size_hash_table, get_small_hash_table_alloc_count(ctx),
                get_small_hash_table_free_count(ctx)),
        counted("Hash Node elements", report_size_hash_node, get_hash_node_alloc_count(ctx),
                get_hash_node_free_count(ctx)),
        counted("Keyfile Name elements", report_size_keyfile_name,
                get_keyfile_name_elem_alloc_count(ctx), get_keyfile_name_elem_free_count(ctx)),
        counted("Key File elements", report_size_keyfile_elem, get_keyfile_elem_alloc_count(ctx),
                get_keyfile_elem_free_count(ctx)),
    };

    // Shifting by 20 gives whole megabytes rounded down; 3,500,000 bytes prints as 3 Meg.
    fwk_printf(ctx, "\nTotal heap memory used %lu bytes [%lu Meg].\n\n",
               static_cast<unsigned long>(bytes), static_cast<unsigned long>(bytes >> 20));
    for (const pool_counts& pool : pools) {
        if (pool.title == nullptr) {
            fwk_printf(ctx, "\nSmall Hash Tables: (%lu bytes each for small size [%d elements])\n",
                       static_cast<unsigned long>(pool.size), static_cast<int>(small_hash_size));
        } else {
            fwk_printf(ctx, "\n%s: (%lu bytes each)\n", pool.title,
                       static_cast<unsigned long>(pool.size));
        }
        fwk_printf(ctx, "  Counts - Allocated: %11lu, Used: %11lu, Free: %11lu\n",
                   static_cast<unsigned long>(pool.allocated),
                   static_cast<unsigned long>(pool.used), static_cast<unsigned long>(pool.free));
        // Sizes are the counts times the pool's report size, not bytes measured from the pools
        // themselves.
        fwk_printf(ctx, "  Sizes  - Allocated: %11lu, Used: %11lu, Free: %11lu\n",
                   static_cast<unsigned long>(pool.allocated * pool.size),
                   static_cast<unsigned long>(pool.used * pool.size),
                   static_cast<unsigned long>(pool.free * pool.size));
    }
}
