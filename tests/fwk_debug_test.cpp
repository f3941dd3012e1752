/*
 * Exercises the framework's debug-context parser, rule hash and call-tracking stack through gtest,
 * with every test on a fresh context from make_context(). A debug list holds comma-separated items
 * of the form code:name:value, and validate() wraps parse_debug_context() so a row can check both
 * the validity flag and the captured stdout. set_debug_context() parses the list, builds the hash
 * and the per-kind rule caches, and sets the global level from an A:all item. The tests then read
 * the resulting fwk_context fields directly. The call-stack tests turn stack_trace_enabled on
 * themselves, because while it is off every stack call returns 1 and allocates nothing.
 */
#include "fwk/fwk_args.h"
#include "fwk/fwk_debug.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "support/test_util.h"

#include <cerrno>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

// Builds the exact message printed when an item does not split into three colon-separated parts,
// including its leading and trailing newlines.
std::string bad_parts(const std::string& item) {
    return "\nparse_debug_context(): Context \"" + item +
           "\" does not have exactly three parts.\n\n";
}

// Builds the message for a bad third part. It has no leading newline, because in the L<level> rows
// it directly follows a level-parsing error that already ends in a newline.
std::string bad_value(const std::string& item) {
    return "parse_debug_context(): Context \"" + item +
           "\" must have third argument of zero, one, or L<debug_level>.\n\n";
}

u8 validate(global_context* ctx, const std::string& list, std::string* out) {
    // Seeded with 7, which is neither 0 nor 1, so a row only passes if the parser actually wrote
    // the flag.
    u8 valid = 7;
    u8 rc = 0;
    *out = capture_stdout([&] { rc = parse_debug_context(ctx, list.c_str(), &valid, 0, 0); });
    // The return code reports whether parsing ran, not whether the list is valid. Invalid lists
    // still return 1 and report their problems through valid instead.
    EXPECT_EQ(rc, 1) << list;
    return valid;
}

} // namespace

// Each row pairs a list with the validity flag and the exact stdout it must produce. Valid lists
// print nothing, and uppercase or lowercase L followed by leading zeros is accepted.
TEST(debug_context, validates_lists_item_by_item) {
    auto ctx = make_context();
    struct row {
        std::string list;
        u8 valid;
        std::string output;
    };
    const std::vector<row> rows = {
        {"A:all:1,M:fwk:L5,R:open_log_file:0", 1, ""},
        {"F:fwk_logging:l10,S:crypt_file.loop:L0", 1, ""},
        {"M:fwk:L010,M:crypt:L08", 1, ""},
        {"", 0, bad_parts("")},
        {"M:fwk", 0, bad_parts("M:fwk")},
        {"M:fwk:1:2", 0, bad_parts("M:fwk:1:2")},
        {"A:every:1", 0,
         "\nparse_debug_context(): Context \"A:every:1\" must have name \"all\" for context code "
         "\"A\".\n\n"},
        {"X:foo:1", 0,
         "\nparse_debug_context(): Context \"X:foo:1\" has invalid context code \"X\".\n\n"},
        {"m:foo:1", 0,
         "\nparse_debug_context(): Context \"m:foo:1\" has invalid context code \"m\".\n\n"},
        {"MM:foo:1", 0,
         "\nparse_debug_context(): Context \"MM:foo:1\" has invalid context code \"MM\".\n\n"},
        {"M:fwk:2", 0, bad_value("M:fwk:2")},
        {"M:fwk:", 0, bad_value("M:fwk:")},
        {"M:fwk:L", 0,
         "\nparse_debug_context(): No digits found in string \"\"\n" + bad_value("M:fwk:L")},
        {"M:fwk:L1x", 0,
         "\nparse_debug_context(): Non-digit character 'x' found in string \"1x\"\n" +
             bad_value("M:fwk:L1x")},
        {"M:fwk:L11", 0,
         "\nparse_debug_context(): Invalid debug level 11.  Debug level must be between 0 and "
         "10\n\n  Invalid debug level found when parsing string \"11\"\n" +
             bad_value("M:fwk:L11")},
        {"M:fwk:L99999999999", 0,
         "\nparse_debug_context(): Error calling strtol() for string \"99999999999\"\n"
         "\nThe system error message is:\n\n" +
             sys_error_text(ERANGE) + "\n\n" + bad_value("M:fwk:L99999999999")},
    };
    // A fresh out string per row keeps one row's output from leaking into the next comparison.
    for (const row& r : rows) {
        std::string out;
        EXPECT_EQ(validate(ctx.get(), r.list, &out), r.valid) << r.list;
        EXPECT_EQ(out, r.output) << r.list;
    }
}

// An invalid list is not abandoned at its first bad item. Every bad item is reported, and the
// expected fragments are listed in the order their items appear.
TEST(debug_context, one_run_reports_every_bad_item) {
    auto ctx = make_context();
    std::string out;
    EXPECT_EQ(validate(ctx.get(), "A:every:1,X:foo:1,M:fwk:1,M:fwk,M:fwk:L11,M:fwk:L", &out), 0);
    std::vector<std::string> expect = {"must have name \"all\" for context code \"A\"",
                                       "has invalid context code \"X\"",
                                       "Context \"M:fwk\" does not have exactly three parts",
                                       "Invalid debug level 11", "No digits found in string"};
    // Each search starts where the previous fragment was found, so the fragments must appear in
    // order. A missing fragment leaves pos unchanged, so one miss does not also fail every later
    // fragment.
    std::size_t pos = 0;
    for (const std::string& e : expect) {
        std::size_t at = out.find(e, pos);
        EXPECT_NE(at, std::string::npos) << e << "\n" << out;
        pos = at == std::string::npos ? pos : at;
    }
}

// Level values are stored as given for 0 and 1, and as 100 plus the level for L<level>. For
// example, L5 becomes 105 and A:all:1 leaves both the debug level and all_level_value at 1.
TEST(debug_context, builds_the_rule_hash_and_caches) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    ASSERT_EQ(set_debug_context(ctx.get(), "A:all:1,M:fwk:L5,R:open_log_file:0", 1, 1), 1);
    EXPECT_EQ(fwk->debug_context_enabled, 1);
    EXPECT_EQ(is_debug_context_enabled(ctx.get()), 1);
    EXPECT_EQ(fwk->debug_context_string, "A:all:1,M:fwk:L5,R:open_log_file:0");
    ASSERT_NE(fwk->debug_context_hash, nullptr);
    // Walks the hash with the first/next iterator until the node is null, and expects one node per
    // item in the three-item list.
    u32 nodes = 0;
    hash_table_iterator it;
    get_first_hash_entry(ctx.get(), fwk->debug_context_hash, &it);
    for (; it.node != nullptr; get_next_hash_entry(ctx.get(), &it)) {
        ++nodes;
    }
    EXPECT_EQ(nodes, 3u);
    EXPECT_EQ(get_debug_level(ctx.get()), 1);
    EXPECT_EQ(fwk->all_level_value, 1u);
    EXPECT_EQ(fwk->any_all_rules, 1);
    EXPECT_EQ(fwk->any_module_rules, 1);
    EXPECT_EQ(fwk->any_routine_rules, 1);
    // No F item is in the list, so the file flag stays 0 while the other three kinds are set.
    EXPECT_EQ(fwk->any_file_rules, 0);
    ASSERT_EQ(fwk->module_rules_count, 1);
    EXPECT_EQ(fwk->module_rules[0].name, "fwk");
    EXPECT_EQ(fwk->module_rules[0].value, 105);
    EXPECT_EQ(fwk->use_module_rules_cache, 1);
    ASSERT_EQ(fwk->routine_rules_count, 1);
    EXPECT_EQ(fwk->routine_rules[0].name, "open_log_file");
    EXPECT_EQ(fwk->routine_rules[0].value, 0);
    hash_node* n = nullptr;
    ASSERT_EQ(find_in_hash(ctx.get(), fwk->debug_context_hash, "fwk", &n), 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, DEBUG_RULE_MODULE);
    EXPECT_EQ(n->other, 105);

    // Octal digits and a later item with the same name replacing the earlier.
    ASSERT_EQ(set_debug_context(ctx.get(), "M:fwk:L010,F:fwk:L08,A:all:L7", 1, 1), 1);
    ASSERT_EQ(find_in_hash(ctx.get(), fwk->debug_context_hash, "fwk", &n), 1);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->type, DEBUG_RULE_FILE);
    EXPECT_EQ(n->other, 100);
    EXPECT_EQ(fwk->module_rules[0].value, 108);
    // L7 on the all item sets both the global level (7) and all_level_value (107).
    EXPECT_EQ(get_debug_level(ctx.get()), 7);
    EXPECT_EQ(fwk->all_level_value, 107u);

    // Each of these module names, queried with the same file and routine, must yield level 0.
    for (const char* m : {"fwk", "crypt", "utf", "tamro"}) {
        EXPECT_EQ(query_debug_level(ctx.get(), m, "fwk/fwk_logging", "open_log_file", ""), 0);
    }
}

// With a cache of two entries, a third routine rule leaves two cached and switches the routine
// cache off. The single file rule still fits, so the file cache stays on.
TEST(debug_context, a_full_cache_stops_being_used) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    ASSERT_EQ(set_dbg_rule_cache_size(ctx.get(), 2), 1);
    ASSERT_EQ(set_debug_context(ctx.get(), "R:r1:1,R:r2:1,R:r3:L2,F:f1:0", 1, 1), 1);
    EXPECT_EQ(fwk->routine_rules_count, 2);
    EXPECT_EQ(fwk->use_routine_rules_cache, 0);
    EXPECT_EQ(fwk->file_rules_count, 1);
    EXPECT_EQ(fwk->use_file_rules_cache, 1);
    // A new build drops the rules first, which puts the cache size back to 10.
    ASSERT_EQ(set_debug_context(ctx.get(), "R:r1:1,R:r2:1,R:r3:L2", 1, 1), 1);
    // Seeded with 0 so the check proves the getter wrote the size back.
    u8 size = 0;
    ASSERT_EQ(get_dbg_rule_cache_size(ctx.get(), &size), 1);
    EXPECT_EQ(size, 10);
    // Under the restored size of 10, all three routine rules fit and the routine cache is used
    // again.
    EXPECT_EQ(fwk->routine_rules_count, 3);
    EXPECT_EQ(fwk->use_routine_rules_cache, 1);

    // Every out-of-range request below is refused with a return of 0 and one printed message. The
    // accepted range is 1 to 10 for the cache size and 0 to 10 for the debug level.
    std::string out = capture_stdout([&] {
        EXPECT_EQ(set_dbg_rule_cache_size(ctx.get(), 0), 0);
        EXPECT_EQ(set_dbg_rule_cache_size(ctx.get(), 11), 0);
        EXPECT_EQ(get_dbg_rule_cache_size(ctx.get(), nullptr), 0);
        EXPECT_EQ(set_debug_level(ctx.get(), 11), 0);
        EXPECT_EQ(set_debug_level(ctx.get(), -1), 0);
    });
    EXPECT_EQ(out, "\nset_dbg_rule_cache_size(): Requested size cannot be less than one\n"
                   "\nset_dbg_rule_cache_size(): Requested size 11 larger than maximum 10\n"
                   "\nget_dbg_rule_cache_size(): Invalid null current size pointer\n"
                   "\nset_debug_level(): Invalid debug level 11.  Debug level must be between 0 "
                   "and 10\n\n"
                   "\nset_debug_level(): Invalid debug level -1.  Debug level must be between 0 "
                   "and 10\n\n");
}

// The A:all:L3 item still sets the global level to 3 even though X fails validation. Nothing else
// is installed: the context stays disabled, with no hash and an empty string.
TEST(debug_context, invalid_list_changes_only_the_global_level) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    std::string out =
        capture_stdout([&] { EXPECT_EQ(set_debug_context(ctx.get(), "A:all:L3,X:y:1", 1, 1), 0); });
    EXPECT_NE(out.find("set_debug_context(): Context \"A:all:L3,X:y:1\" failed validation."),
              std::string::npos)
        << out;
    EXPECT_EQ(get_debug_level(ctx.get()), 3);
    EXPECT_EQ(fwk->debug_context_enabled, 0);
    EXPECT_EQ(fwk->debug_context_hash, nullptr);
    EXPECT_EQ(fwk->debug_context_string, "");

    // Seeded with 1 so the check proves an invalid list writes 0. With the fourth argument at 1
    // the parse is asked to build the hash, and an invalid list makes it return 0 instead of 1.
    u8 valid = 1;
    out = capture_stdout(
        [&] { EXPECT_EQ(parse_debug_context(ctx.get(), "X:y:1", &valid, 1, 0), 0); });
    EXPECT_NE(out.find("\nContext list failed validation.  Cannot set hash.\n"), std::string::npos);
    EXPECT_EQ(valid, 0);
}

// Both limits abort the parse itself, so the return code is 0 rather than a validity flag of 0,
// and the item-level messages never print.
TEST(debug_context, too_many_items_or_parts_stop_the_parse) {
    auto ctx = make_context();
    // 216 empty items in 215 characters.
    const std::string many(215, ',');
    struct row {
        std::string list;
        std::string output;
    };
    // The second row has eleven colon-separated parts, which overflows the splitter rather than
    // producing the three-parts message that M:fwk:1:2 gets.
    const row rows[] = {
        {many, "\nMax number of elements exceeded\n"
               "\nparse_debug_context(): Failed trying to parse list of debug contexts\n"},
        {"M:a:1:2:3:4:5:6:7:8:9", "\nMax number of elements exceeded\n"
                                  "\nparse_debug_context(): Failed trying to split debug context "
                                  "into components\n"},
    };
    // rc starts at 1 so a return of 0 must come from the parser.
    for (const row& r : rows) {
        u8 valid = 0;
        u8 rc = 1;
        std::string out = capture_stdout(
            [&] { rc = parse_debug_context(ctx.get(), r.list.c_str(), &valid, 0, 0); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, r.output);
    }
    // 215 items are accepted (1289 characters).
    std::string most;
    for (int i = 0; i < 215; ++i) {
        most += "M:a:1,";
    }
    // Drops the final comma so the list does not end with an empty item.
    most.pop_back();
    std::string out;
    EXPECT_EQ(validate(ctx.get(), most, &out), 1) << out;
}

// 1290 characters is the largest accepted list, and set_debug_context() stores it in full. One
// character more is refused before any item is examined.
TEST(debug_context, refuses_a_list_longer_than_its_buffer) {
    auto ctx = make_context();
    // 129 items "M:m0000:1," of ten characters, the last one with a longer
    // name instead of the comma: exactly 1290 characters.
    std::string exact;
    for (int i = 0; i < 128; ++i) {
        exact += strprintf("M:m%04d:1,", i);
    }
    exact += "M:mm0128:1";
    ASSERT_EQ(exact.size(), 1290u);
    std::string out;
    EXPECT_EQ(validate(ctx.get(), exact, &out), 1) << out;
    ASSERT_EQ(set_debug_context(ctx.get(), exact.c_str(), 1, 1), 1);
    EXPECT_EQ(get_fwk(ctx.get())->debug_context_string, exact);

    // The extra comma makes 1291 characters, one past the limit.
    std::string too_long = exact + ",";
    u8 valid = 1;
    u8 rc = 1;
    out = capture_stdout(
        [&] { rc = parse_debug_context(ctx.get(), too_long.c_str(), &valid, 0, 0); });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(valid, 0);
    EXPECT_EQ(out, "\nparse_debug_context(): Debug context list is 1291 characters long; at most "
                   "1290 are allowed\n");
    // A refused list makes set_debug_context() return 0 and leaves the previously installed string
    // untouched.
    out =
        capture_stdout([&] { EXPECT_EQ(set_debug_context(ctx.get(), too_long.c_str(), 1, 1), 0); });
    EXPECT_NE(out.find("\nset_debug_context(): Failed to parse debug context\n"),
              std::string::npos);
    EXPECT_EQ(get_fwk(ctx.get())->debug_context_string, exact);
}

// Covers the lifecycle: saving copies the current string into debug_context_backup, cleaning drops
// everything, and restoring rebuilds from the backup.
TEST(debug_context, save_restore_clean_and_teardown) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    u32 free_nodes = 0;
    ASSERT_EQ(set_debug_context(ctx.get(), "A:all:L4,M:fwk:1", 1, 1), 1);
    ASSERT_EQ(save_debug_context(ctx.get()), 1);
    EXPECT_EQ(fwk->debug_context_backup, "A:all:L4,M:fwk:1");
    std::string text;
    ASSERT_EQ(get_debug_context(ctx.get(), &text), 1);
    EXPECT_EQ(text, "A:all:L4,M:fwk:1");

    // Cleaning also resets the global level to 0, and returns every allocated hash node and four
    // small hash tables to their free lists.
    ASSERT_EQ(clean_debug_context_hash(ctx.get()), 1);
    EXPECT_EQ(fwk->debug_context_hash, nullptr);
    EXPECT_EQ(fwk->debug_context_enabled, 0);
    EXPECT_EQ(fwk->module_rules_count, 0);
    EXPECT_EQ(fwk->any_all_rules, 0);
    EXPECT_EQ(get_debug_level(ctx.get()), 0);
    free_nodes = get_hash_node_free_count(ctx.get());
    EXPECT_EQ(free_nodes, get_hash_node_alloc_count(ctx.get()));
    EXPECT_EQ(get_small_hash_table_free_count(ctx.get()), 4u);

    // Restore re-parses the backup, so the level 4 from A:all:L4 and a new hash come back.
    ASSERT_EQ(restore_debug_context(ctx.get()), 1);
    EXPECT_EQ(fwk->debug_context_string, "A:all:L4,M:fwk:1");
    EXPECT_EQ(get_debug_level(ctx.get()), 4);
    EXPECT_NE(fwk->debug_context_hash, nullptr);

    std::string out = capture_stdout([&] { dump_dbg_context_hash(ctx.get()); });
    EXPECT_NE(out.find(" DCH \n DCH Dumping hash data:\n"), std::string::npos) << out;
    // The dump shows stored values, so L4 appears as 104 while the plain 1 on the module item is
    // shown as 1.
    EXPECT_NE(out.find(" DCH   All Context is: A:all:104.\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" DCH   Module Context is: M:fwk:1.\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" DCH \n DCH Done dumping hash data.\n"), std::string::npos) << out;

    // The teardown drops the rules and keeps the level it found.
    free_mem_blocks(ctx.get());
    EXPECT_EQ(fwk->debug_context_hash, nullptr);
    EXPECT_EQ(fwk->debug_context_enabled, 0);
    EXPECT_EQ(get_debug_level(ctx.get()), 4);
    // Seeded with 9 so the check proves the stats call wrote a block count of 0 after the
    // teardown.
    u32 blocks = 9;
    get_mem_block_stats(ctx.get(), &blocks, nullptr);
    EXPECT_EQ(blocks, 0u);
}

// The argument's flags decide what the callbacks do. With ARG_NO_VALUE both return 1 and change
// nothing, even for the invalid X list.
TEST(debug_context, option_callbacks_follow_the_descriptor) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    arg_proc_context args;
    args.args.resize(1);
    cmdline_arg& arg = args.args[0];
    arg.name = "DebugContext";
    arg.flags = ARG_TYPE_STRING | ARG_NO_VALUE;
    arg.value = "X:bad:1";
    EXPECT_EQ(parse_debug_context_A(ctx.get(), &args, 0), 1);
    EXPECT_EQ(set_debug_context_A(ctx.get(), &args, 0), 1);
    EXPECT_EQ(fwk->debug_context_enabled, 0);

    // Once the value is marked as coming from the command line, the parse callback validates it
    // and returns 0 for the bad code.
    arg.flags = ARG_TYPE_STRING | ARG_FROM_CMDLINE;
    std::string out =
        capture_stdout([&] { EXPECT_EQ(parse_debug_context_A(ctx.get(), &args, 0), 0); });
    EXPECT_NE(out.find("invalid context code \"X\""), std::string::npos);
    arg.value = "M:fwk:L2";
    EXPECT_EQ(parse_debug_context_A(ctx.get(), &args, 0), 1);

    // Test mode with setup_byte 1 only prints the call it would make, wrapped in ignore markers,
    // and installs nothing.
    fwk->cmdline_test_mode = 1;
    arg.setup_byte = 1;
    out = capture_stdout([&] { EXPECT_EQ(set_debug_context_A(ctx.get(), &args, 0), 1); });
    EXPECT_EQ(out, "\n#Begin_Ignore_Lines#\nWould call set_debug_context(\"M:fwk:L2\", 1, 1)\n"
                   "#End_Ignore_Lines#\n");
    EXPECT_EQ(fwk->debug_context_enabled, 0);

    fwk->cmdline_test_mode = 0;
    arg.setup_byte = 0;
    // With setup_byte 0 the context is enabled but no hash is built; a second call with setup_byte
    // 1 builds the hash.
    ASSERT_EQ(set_debug_context_A(ctx.get(), &args, 0), 1);
    EXPECT_EQ(fwk->debug_context_enabled, 1);
    EXPECT_EQ(fwk->debug_context_hash, nullptr);
    arg.setup_byte = 1;
    ASSERT_EQ(set_debug_context_A(ctx.get(), &args, 0), 1);
    EXPECT_NE(fwk->debug_context_hash, nullptr);
    // A third argument of 5 makes the parse callback return 0.
    EXPECT_EQ(parse_debug_context_A(ctx.get(), &args, 5), 0);
}

// While tracing is off, every call succeeds, including popping an empty stack, and prints and
// allocates nothing.
TEST(call_stack, does_nothing_while_disabled) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    EXPECT_EQ(push_call_stack(ctx.get(), "r", 1, "x"), 1);
    EXPECT_EQ(update_current_routine_info(ctx.get(), 2, "y"), 1);
    EXPECT_EQ(pop_call_stack(ctx.get()), 1);
    EXPECT_EQ(pop_call_stack(ctx.get()), 1);
    std::string out = capture_stdout([&] { EXPECT_EQ(print_call_stack(ctx.get()), 1); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(fwk->stack_depth, 0);
    EXPECT_EQ(fwk->stack_routine_names, nullptr);
}

// Entries are kept for the 128 most recent pushes, while stack_depth counts all 130. The two
// oldest, routine0 and routine1, are dropped, so slot 0 holds routine2 and slot 127 holds the
// newest.
TEST(call_stack, keeps_the_last_128_entries) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    fwk->stack_trace_enabled = 1;
    for (int i = 0; i < 130; ++i) {
        std::string name = "routine" + std::to_string(i);
        ASSERT_EQ(push_call_stack(ctx.get(), name.c_str(), static_cast<u16>(i), "info"), 1);
    }
    EXPECT_EQ(fwk->stack_depth, 130);
    EXPECT_EQ(fwk->routines_tracked, 128);
    ASSERT_NE(fwk->stack_routine_names, nullptr);
    EXPECT_STREQ((*fwk->stack_routine_names)[0].data(), "routine2");
    EXPECT_STREQ((*fwk->stack_routine_names)[127].data(), "routine129");
    EXPECT_EQ(fwk->stack_lines[127], 129);
    // Exactly two memory blocks are in use at this point.
    u32 blocks = 0;
    get_mem_block_stats(ctx.get(), &blocks, nullptr);
    EXPECT_EQ(blocks, 2u);

    // All 130 pops succeed, including those whose entries were dropped, and the tracked count
    // falls to 0 along with the depth.
    for (int i = 0; i < 130; ++i) {
        ASSERT_EQ(pop_call_stack(ctx.get()), 1) << i;
    }
    EXPECT_EQ(fwk->stack_depth, 0);
    EXPECT_EQ(fwk->routines_tracked, 0);
    // Once tracing is on, popping or updating an empty stack fails with a message instead of
    // succeeding quietly.
    std::string out = capture_stdout([&] { EXPECT_EQ(pop_call_stack(ctx.get()), 0); });
    EXPECT_EQ(out, "\npop_call_stack(): Call tracking stack is empty.  Nothing to pop.\n");
    out = capture_stdout([&] { EXPECT_EQ(update_current_routine_info(ctx.get(), 1, "x"), 0); });
    EXPECT_EQ(
        out,
        "\nupdate_current_routine_info(): Call tracking stack is empty.  Nothing to update.\n");
}

// Texts longer than 31 characters are cut to 31: the first five characters, a "!", then the last
// 25. A 31-character text is stored unchanged.
TEST(call_stack, shortens_long_texts_and_prints_from_the_top) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    fwk->stack_trace_enabled = 1;
    const std::string name40 = "abcdefghijklmnopqrstuvwxyz0123456789ABCD";
    const std::string text31(31, 't');
    ASSERT_EQ(push_call_stack(ctx.get(), name40.c_str(), 10, text31.c_str()), 1);
    ASSERT_EQ(push_call_stack(ctx.get(), "inner", 20, "start"), 1);
    // The update replaces the line and the text of the top entry; its 32 characters are cut to
    // "uuuuu!" followed by 25 more.
    ASSERT_EQ(update_current_routine_info(ctx.get(), 25, std::string(32, 'u').c_str()), 1);
    // 40 characters keep their first five and last 25 around a "!".
    EXPECT_STREQ((*fwk->stack_routine_names)[0].data(), "abcde!pqrstuvwxyz0123456789ABCD");
    EXPECT_STREQ((*fwk->stack_other_info)[0].data(), text31.c_str());
    std::string out = capture_stdout([&] { print_call_stack(ctx.get()); });
    // Printing starts from the newest entry, numbered with three digits and followed by the line
    // and the quoted text, inside ignore markers.
    EXPECT_EQ(out, "\n\n#Begin_Ignore_Lines#\n\nStack Trace Info:\n\n"
                   "Actual Stack Depth: 2; Num Routines Tracked: 2\n\n"
                   "Entry 001: inner 25 \"uuuuu!uuuuuuuuuuuuuuuuuuuuuuuuu\"\n"
                   "Entry 000: abcde!pqrstuvwxyz0123456789ABCD 10 \"" +
                       text31 + "\"\n\n\n#End_Ignore_Lines#\n\n");

    // Each rejected input returns 0 with a one-line message, and the stack is left unchanged.
    std::string msg = capture_stdout([&] {
        EXPECT_EQ(push_call_stack(ctx.get(), "", 1, "x"), 0);
        EXPECT_EQ(push_call_stack(ctx.get(), "r", 1, nullptr), 0);
        EXPECT_EQ(update_current_routine_info(ctx.get(), 1, nullptr), 0);
    });
    EXPECT_EQ(msg, "\npush_call_stack(): Input routine name must be non-empty string\n"
                   "\npush_call_stack(): Other Info string pointer must be non-null\n"
                   "\nupdate_current_routine_info(): Other Info string pointer must be non-null\n");
}

// Pushing at depth 32767 fails and leaves stack_depth at -1. From then on, pop and update also
// fail with the overflow message.
TEST(call_stack, overflow_blocks_every_operation) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    fwk->stack_trace_enabled = 1;
    fwk->stack_depth = 32767;
    std::string out = capture_stdout([&] {
        EXPECT_EQ(push_call_stack(ctx.get(), "r", 7, "o"), 0);
        EXPECT_EQ(pop_call_stack(ctx.get()), 0);
        EXPECT_EQ(update_current_routine_info(ctx.get(), 8, "p"), 0);
    });
    EXPECT_EQ(out, "\npush_call_stack(): Stack Overflow.  No operations possible\n"
                   "\nInputs were: routine=\"r\", line=7, Other=\"o\"\n\n"
                   "\npop_call_stack(): Stack Overflow.  No operations possible\n"
                   "\nupdate_current_routine_info(): Stack Overflow.  No operations possible\n"
                   "\nInputs were: line=8, Other=\"p\"\n\n");
    EXPECT_EQ(fwk->stack_depth, -1);
}

// The teardown clears the stack pointers and counts along with the blocks, so printing afterwards
// shows an empty stack rather than reading freed memory.
TEST(call_stack, nothing_points_into_released_blocks) {
    auto ctx = make_context();
    fwk_context* fwk = get_fwk(ctx.get());
    fwk->stack_trace_enabled = 1;
    ASSERT_EQ(push_call_stack(ctx.get(), "outer", 1, "a"), 1);
    ASSERT_EQ(push_call_stack(ctx.get(), "inner", 2, "b"), 1);
    free_mem_blocks(ctx.get());
    EXPECT_EQ(fwk->stack_routine_names, nullptr);
    EXPECT_EQ(fwk->stack_other_info, nullptr);
    EXPECT_EQ(fwk->routines_tracked, 0);
    EXPECT_EQ(fwk->stack_depth, 0);
    std::string out = capture_stdout([&] { EXPECT_EQ(print_call_stack(ctx.get()), 1); });
    EXPECT_NE(out.find("Actual Stack Depth: 0; Num Routines Tracked: 0"), std::string::npos);
    // A push after the teardown takes fresh blocks.
    ASSERT_EQ(push_call_stack(ctx.get(), "again", 3, "c"), 1);
    ASSERT_NE(fwk->stack_routine_names, nullptr);
    EXPECT_STREQ((*fwk->stack_routine_names)[0].data(), "again");
}
