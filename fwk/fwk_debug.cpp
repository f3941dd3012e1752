/*
 * Parses, checks and applies the debug context list, a comma-separated list of code:name:value
 * items, and keeps a bounded call-stack trace in the framework context. parse_debug_context splits
 * and checks the items, then either only sets the global level from "A" items or rebuilds the
 * context hash and the per-kind rule caches. set_debug_context runs it once as a check and then,
 * when asked, again to fill the hash. clean_debug_context_hash clears the hash, caches, list
 * string and global level together. The call-stack routines share two memory blocks of fixed text
 * slots and the depth and tracked counters; pushes and pops must pair, and a depth of -1 marks an
 * overflow that persists.
 */
#include "fwk/fwk_debug.h"

#include "fwk/fwk_args.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_sort.h"

#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Room for the colon split of one item, so that items with more than three parts can still be
// split and then reported by the validation pass.
constexpr u16 max_item_parts = 10;
// Size of one call-stack text slot, terminator included; store_stack_text shortens longer texts to
// fit.
constexpr std::size_t stack_text_size = 32;

// One item of a list, split into its three parts.
struct debug_item {
    std::string text; // the item, cut to 511 characters
    // Owned copies of the colon-separated parts, taken because the buffer they were split from is
    // local to each loop step.
    std::vector<std::string> parts;
};

// Maps an item's context code letter to its rule bit; 0 means the letter is no valid code, which
// the validation pass relies on.
u32 kind_bit(char code) {
    switch (code) {
    case 'A':
        return DEBUG_RULE_ALL;
    case 'M':
        return DEBUG_RULE_MODULE;
    case 'F':
        return DEBUG_RULE_FILE;
    case 'R':
        return DEBUG_RULE_ROUTINE;
    case 'S':
        return DEBUG_RULE_SECTION;
    default:
        return 0;
    }
}

// Reads a value: "0" -> 0, "1" -> 1, "L<n>" or "l<n>" -> n + 100 with n 0 to 10.
// The digits follow base-0 rules, so a leading 0 makes them octal. Faults are
// reported only with `report` (a second reading of a checked list stays quiet).
enum class value_result { ok, invalid, conversion_failed };

// The stored form keeps "0"/"1" apart from "L0"/"L1": "1" stores 1 but "L1" stores 101, and
// level_of_stored maps both back to level 1. Example: "L3" passes the digit loop, strtol gives 3,
// and 103 is stored.
value_result read_value(global_context* ctx, const std::string& value, s32* stored, bool report) {
    if (value == "0" || value == "1") {
        *stored = value == "0" ? 0 : 1;
        return value_result::ok;
    }
    if (value.empty() || (value[0] != 'L' && value[0] != 'l')) {
        return value_result::invalid;
    }
    const char* digits = value.c_str() + 1;
    if (*digits == '\0') {
        if (report) {
            fwk_errorf(ctx, "parse_debug_context(): No digits found in string \"%s\"",
                       shown_text(digits).c_str());
        }
        return value_result::invalid;
    }
    // Only decimal digit characters pass, so a sign or an "0x" prefix never reaches strtol; octal
    // still applies after a leading 0, so "L010" reads 8 and stores 108.
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') {
            if (report) {
                fwk_errorf(ctx,
                           "parse_debug_context(): Non-digit character '%s' found in string "
                           "\"%s\"",
                           shown_text(std::string_view(p, 1)).c_str(), shown_text(digits).c_str());
            }
            return value_result::invalid;
        }
    }
    // errno is cleared first because strtol reports overflow only by setting it.
    errno = 0;
    char* end = nullptr;
    long n = std::strtol(digits, &end, 0);
    // The level is a 32-bit quantity: anything beyond that range is a range error.
    if (errno == 0 && (n > INT32_MAX || n < INT32_MIN)) {
        errno = ERANGE;
    }
    if (errno != 0) {
        // errno is saved before any message is printed, since printing may change it.
        int err = errno;
        if (report) {
            fwk_errorf(ctx, "parse_debug_context(): Error calling strtol() for string \"%s\"",
                       shown_text(digits).c_str());
            fwk_print_system_error(ctx, err);
        }
        return value_result::conversion_failed;
    }
    if (n < 0 || n > max_debug_level) {
        if (report) {
            fwk_errorf(ctx,
                       "parse_debug_context(): Invalid debug level %ld.  Debug level must be "
                       "between %d and %d\n",
                       n, 0, static_cast<int>(max_debug_level));
            fwk_printf(ctx, "  Invalid debug level found when parsing string \"%s\"\n",
                       shown_text(digits).c_str());
        }
        return value_result::invalid;
    }
    *stored = static_cast<s32>(n) + 100;
    return value_result::ok;
}

// Reverses read_value's encoding: 103 gives 3, while a plain 0 or 1 stays as it is.
s8 level_of_stored(s32 stored) {
    return static_cast<s8>(stored >= 100 ? stored - 100 : stored);
}

// Returns the rule cache of one kind and, through the out pointers, its use flag, fill count and
// any-rules flag. Any bit other than module, file or routine selects the section set, so callers
// must not pass DEBUG_RULE_ALL.
std::array<debug_rule, debug_rule_cache_entries>* cache_of(fwk_context* fwk, u32 bit, u8** use,
                                                           u8** count, u8** any) {
    switch (bit) {
    case DEBUG_RULE_MODULE:
        *use = &fwk->use_module_rules_cache;
        *count = &fwk->module_rules_count;
        *any = &fwk->any_module_rules;
        return &fwk->module_rules;
    case DEBUG_RULE_FILE:
        *use = &fwk->use_file_rules_cache;
        *count = &fwk->file_rules_count;
        *any = &fwk->any_file_rules;
        return &fwk->file_rules;
    case DEBUG_RULE_ROUTINE:
        *use = &fwk->use_routine_rules_cache;
        *count = &fwk->routine_rules_count;
        *any = &fwk->any_routine_rules;
        return &fwk->routine_rules;
    default:
        *use = &fwk->use_section_rules_cache;
        *count = &fwk->section_rules_count;
        *any = &fwk->any_section_rules;
        return &fwk->section_rules;
    }
}

// A text of 32 characters or more keeps its first 5 and last 25 characters
// around a "!", so that it fits a 32-byte slot with its terminator.
void store_stack_text(std::array<char, stack_text_size>& slot, const char* text) {
    // The slot is cleared first, so the text is always terminated and no earlier, longer text
    // remains behind it.
    std::size_t len = std::strlen(text);
    slot.fill('\0');
    if (len < stack_text_size) {
        std::memcpy(slot.data(), text, len);
        return;
    }
    // Example: a 40-character text keeps characters 0 to 4, a "!" at index 5 and characters 15 to
    // 39 at indexes 6 to 30; index 31 stays NUL from the fill.
    std::memcpy(slot.data(), text, 5);
    slot[5] = '!';
    std::memcpy(slot.data() + 6, text + len - 25, 25);
}

// Callback of the two call-stack blocks: once the blocks are gone nothing may
// point into them, and the stack is empty.
u8 release_call_stack(global_context* ctx) {
    // Leaves the other stack state alone when there is no framework context and returns 0.
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    fwk->stack_routine_names = nullptr;
    fwk->stack_other_info = nullptr;
    // Tracked count and depth both go to 0, which also clears an overflow marked by a depth of -1.
    fwk->stack_lines.fill(0);
    fwk->routines_tracked = 0;
    fwk->stack_depth = 0;
    return 1;
}

// Takes one memory block, tags it with `type`, and builds an empty call_stack_texts in its data;
// release_call_stack is registered so that freeing the block clears the framework's pointers into
// it.
u8 get_stack_block(global_context* ctx, u8 type, call_stack_texts** out) {
    memory_block* block = nullptr;
    if (get_mem_block(ctx, &block) == 0) {
        return 0;
    }
    block->type = type;
    block->count = 1;
    block->callback = release_call_stack;
    *out = new (block->data) call_stack_texts{};
    return 1;
}

} // namespace

// The four text arguments are ignored; only a null context gives a result other than 0.
u8 query_debug_level(global_context* ctx, const char*, const char*, const char*, const char*) {
    if (ctx == nullptr) {
        return null_context_error("query_debug_level");
    }
    // The rules are kept and validated, but no trace is switched on by them.
    return 0;
}

u8 is_debug_context_enabled(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("is_debug_context_enabled");
    }
    fwk_context* fwk = get_fwk(ctx);
    return fwk != nullptr ? fwk->debug_context_enabled : 0;
}

u8 parse_debug_context(global_context* ctx, const char* list, u8* valid, u8 init_hash,
                       u8 set_global) {
    if (ctx == nullptr) {
        return null_context_error("parse_debug_context");
    }
    fwk_context* fwk = get_fwk(ctx);
    // *valid is left untouched on these early failures, so callers must not read it when 0 is
    // returned here.
    if (list == nullptr || valid == nullptr || fwk == nullptr) {
        fwk_error(ctx, "parse_debug_context(): Invalid null arguments");
        return 0;
    }
    *valid = 1;
    std::size_t length = std::strlen(list);
    if (length > max_debug_list_length) {
        // The working copy holds 1290 characters; a longer list is refused
        // rather than cut, so that no rule is silently lost.
        *valid = 0;
        fwk_errorf(ctx,
                   "parse_debug_context(): Debug context list is %zu characters long; at most "
                   "%zu are allowed",
                   length, max_debug_list_length);
        return 0;
    }
    // list_to_array takes writable text, so the split runs on a NUL-terminated copy rather than on
    // the caller's list.
    std::vector<char> work(list, list + length + 1);
    std::vector<char*> raw_items(max_debug_items);
    u16 item_count = 0;
    if (list_to_array(ctx, work.data(), raw_items.data(), static_cast<u16>(max_debug_items),
                      &item_count, ",") == 0) {
        fwk_error(ctx, "parse_debug_context(): Failed trying to parse list of debug contexts");
        return 0;
    }

    std::vector<debug_item> items(item_count);
    for (u16 i = 0; i < item_count; ++i) {
        debug_item& item = items[i];
        // Each item is cut to max_debug_item_length before its own split.
        item.text = std::string(std::string_view(raw_items[i]).substr(0, max_debug_item_length));
        std::vector<char> part_text(item.text.begin(), item.text.end());
        part_text.push_back('\0');
        char* parts[max_item_parts];
        u16 part_count = 0;
        // A failed split of any item ends the whole parse before validation, with *valid still 1.
        if (list_to_array(ctx, part_text.data(), parts, max_item_parts, &part_count, ":") == 0) {
            fwk_error(
                ctx, "parse_debug_context(): Failed trying to split debug context into components");
            return 0;
        }
        item.parts.assign(parts, parts + part_count);
    }

    // Validation: every bad item is reported, and the pass goes on.
    for (const debug_item& item : items) {
        // Messages show the item through shown_text, so control bytes or invalid UTF-8 in the list
        // cannot reach the terminal raw.
        const std::string shown = shown_text(item.text);
        const char* text = shown.c_str();
        if (item.parts.size() != 3) {
            fwk_errorf(ctx,
                       "parse_debug_context(): Context \"%s\" does not have exactly three "
                       "parts.\n",
                       text);
            *valid = 0;
            continue;
        }
        const std::string& code = item.parts[0];
        // This check comes before the code-letter check, so "A:foo:1" is reported for its name,
        // not its code.
        if (code == "A" && item.parts[1] != "all") {
            fwk_errorf(ctx,
                       "parse_debug_context(): Context \"%s\" must have name \"all\" for context "
                       "code \"A\".\n",
                       text);
            *valid = 0;
            continue;
        }
        if (code.size() != 1 || kind_bit(code[0]) == 0) {
            fwk_errorf(ctx,
                       "parse_debug_context(): Context \"%s\" has invalid context code \"%s\".\n",
                       text, shown_text(code).c_str());
            *valid = 0;
            continue;
        }
        s32 stored = 0;
        // The value is read with reporting on, so a bad value gives read_value's own message
        // followed by the general one below.
        value_result r = read_value(ctx, item.parts[2], &stored, true);
        if (r == value_result::conversion_failed) {
            *valid = 0;
        }
        if (r != value_result::ok) {
            fwk_printf(ctx,
                       "parse_debug_context(): Context \"%s\" must have third argument of zero, "
                       "one, or L<debug_level>.\n\n",
                       text);
            *valid = 0;
        }
    }

    // The hash is rebuilt only from a list where every item passed, so the fill loop below can
    // index parts[2] and parts[0][0] without checks.
    if (init_hash != 0 && *valid == 0) {
        fwk_error(ctx, "Context list failed validation.  Cannot set hash.");
        return 0;
    }
    // With neither flag set the call is a pure check; the result is carried in *valid.
    if (init_hash == 0 && set_global == 0) {
        return 1;
    }
    if (init_hash == 0) {
        // Runs even when some items were bad.
        for (const debug_item& item : items) {
            s32 stored = 0;
            if (item.parts.size() == 3 && item.parts[0] == "A" &&
                read_value(ctx, item.parts[2], &stored, false) == value_result::ok) {
                fwk->global_debug_level = level_of_stored(stored);
            }
        }
        return 1;
    }

    // The old hash, caches, list string and global level are cleared before the new table is made,
    // so a failure part way through leaves no mix of old and new rules.
    clean_debug_context_hash(ctx);
    hash_table* table = nullptr;
    if (get_small_hash_table(ctx, &table, 1, HASH_KEY_STRING) == 0) {
        fwk_error(ctx, "parse_debug_context(): Failed to allocate debug context hash table");
        return 0;
    }
    fwk->debug_context_hash = table;
    for (const debug_item& item : items) {
        s32 stored = 0;
        // Read again without reporting; after the validation pass this is expected to succeed, and
        // a failure ends the fill with EINVAL shown.
        if (read_value(ctx, item.parts[2], &stored, false) != value_result::ok) {
            fwk_errorf(ctx, "parse_debug_context(): Error calling strtol() for string \"%s\"",
                       shown_text(item.parts[2]).c_str());
            fwk_print_system_error(ctx, EINVAL);
            return 0;
        }
        const u32 bit = kind_bit(item.parts[0][0]);
        const std::string& name = item.parts[1];
        // The hash key is the item's name, the type is its rule bit and the other value is the
        // stored encoding, e.g. 103 for "L3".
        if (store_in_hash(ctx, table, name.c_str(), bit, stored, nullptr) == 0) {
            fwk_errorf(ctx, "parse_debug_context(): Failed adding context %s to hash",
                       shown_text(item.text).c_str());
            return 0;
        }
        // An "A" rule has no cache; it sets the all-rules flag and value and the global level, so
        // a later "A" item overrides an earlier one.
        if (bit == DEBUG_RULE_ALL) {
            fwk->any_all_rules = 1;
            fwk->all_level_value = static_cast<u32>(stored);
            fwk->global_debug_level = level_of_stored(stored);
            continue;
        }
        u8* use = nullptr;
        u8* count = nullptr;
        u8* any = nullptr;
        auto* cache = cache_of(fwk, bit, &use, &count, &any);
        *any = 1;
        // A rule is cached only while the count is below both the configured cache size and the
        // array size. Example: with a size of 2 and three module rules, the first two are cached
        // and the third clears the use flag.
        if (*count < fwk->rule_cache_size && *count < cache->size()) {
            (*cache)[*count] = debug_rule{name, stored};
            ++*count;
            *use = 1;
        } else {
            // The cache no longer holds every rule of its kind.
            *use = 0;
        }
    }
    return 1;
}

u8 set_debug_context(global_context* ctx, const char* list, u8 init_hash, u8 set_global) {
    if (ctx == nullptr) {
        return null_context_error("set_debug_context");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (list == nullptr || fwk == nullptr) {
        fwk_error(ctx, "set_debug_context(): Invalid null argument");
        return 0;
    }
    u8 valid = 0;
    // The first pass only validates, though with set_global on it already sets the global level
    // from the "A" items.
    if (parse_debug_context(ctx, list, &valid, 0, set_global) == 0) {
        fwk_error(ctx, "set_debug_context(): Failed to parse debug context");
        return 0;
    }
    if (valid == 0) {
        fwk_errorf(ctx, "set_debug_context(): Context \"%s\" failed validation.",
                   shown_text(list).c_str());
        return 0;
    }
    // The second pass calls clean_debug_context_hash, which clears the enabled flag and list
    // string; they are therefore set only after it.
    if (init_hash != 0) {
        if (parse_debug_context(ctx, list, &valid, 1, set_global) == 0) {
            fwk_error(ctx, "set_debug_context(): Failed to fill in debug context hash [1]");
            return 0;
        }
        if (valid == 0) {
            fwk_error(ctx, "set_debug_context(): Failed to fill in debug context hash [2]");
            return 0;
        }
    }
    // The list is kept, cut to max_debug_list_length, even when init_hash is 0 and the hash was
    // not rebuilt.
    fwk->debug_context_enabled = 1;
    fwk->debug_context_string =
        std::string(std::string_view(list).substr(0, max_debug_list_length));
    return 1;
}

u8 parse_debug_context_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("parse_debug_context_A");
    }
    u8 result = 0;
    // When the option has no argument, option_arg returns null and the result it sets is passed
    // back.
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    u8 valid = 0;
    // Validation only: neither the hash nor the global level changes, and the option's result is
    // whether the list passed.
    if (parse_debug_context(ctx, arg->value.c_str(), &valid, 0, 0) == 0) {
        return 0;
    }
    return valid;
}

u8 set_debug_context_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_debug_context_A");
    }
    // Without a framework context the option fails even when it has no value.
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    u8 result = 0;
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    // The argument's setup byte chooses whether the hash is rebuilt; the global level is always
    // set.
    u8 init_hash = arg->setup_byte != 0 ? 1 : 0;
    // In command-line test mode the call that would be made is printed between ignore markers and
    // nothing is changed.
    if (fwk->cmdline_test_mode != 0) {
        fwk_printf(ctx, "\n%s\nWould call set_debug_context(\"%s\", %u, 1)\n%s\n",
                   ignore_lines_begin, shown_text(arg->value).c_str(),
                   static_cast<unsigned>(init_hash), ignore_lines_end);
        return 1;
    }
    return set_debug_context(ctx, arg->value.c_str(), init_hash, 1);
}

u8 get_debug_context(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_debug_context");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (out == nullptr || fwk == nullptr) {
        fwk_error(ctx, "get_debug_context(): Invalid null argument");
        return 0;
    }
    *out = fwk->debug_context_string;
    return 1;
}

u8 save_debug_context(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("save_debug_context");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    // Only the list text is saved; restore_debug_context rebuilds the hash and caches from it.
    fwk->debug_context_backup = fwk->debug_context_string;
    return 1;
}

u8 restore_debug_context(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("restore_debug_context");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    // The restore rebuilds the hash and sets the global level from the saved list, through the
    // same check-then-fill passes as any other list.
    std::string backup = fwk->debug_context_backup;
    return set_debug_context(ctx, backup.c_str(), 1, 1);
}

u8 clean_debug_context_hash(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("clean_debug_context_hash");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    if (fwk->debug_context_hash == nullptr) {
        return 1;
    }
    u8 ok = 1;
    // Even when the free fails, the pointer and all rule state are reset below, and only the
    // returned result shows the failure.
    if (free_small_hash_table(ctx, fwk->debug_context_hash, fwk->debug_context_hash, 1) == 0) {
        fwk_error(ctx, "clean_debug_context_hash(): Failed adding debug context hash to free list "
                       "[cleanup]");
        ok = 0;
    }
    fwk->debug_context_hash = nullptr;
    fwk->any_all_rules = 0;
    fwk->any_module_rules = 0;
    fwk->any_file_rules = 0;
    fwk->any_routine_rules = 0;
    fwk->any_section_rules = 0;
    fwk->all_level_value = 0;
    fwk->use_module_rules_cache = 0;
    fwk->module_rules_count = 0;
    fwk->use_file_rules_cache = 0;
    fwk->file_rules_count = 0;
    fwk->use_routine_rules_cache = 0;
    fwk->routine_rules_count = 0;
    fwk->use_section_rules_cache = 0;
    fwk->section_rules_count = 0;
    for (auto* cache :
         {&fwk->module_rules, &fwk->file_rules, &fwk->routine_rules, &fwk->section_rules}) {
        cache->fill(debug_rule{});
    }
    fwk->debug_context_enabled = 0;
    fwk->debug_context_string.clear();
    // The cache size returns to its maximum with the rest of the rule state.
    fwk->rule_cache_size = max_rule_cache_size;
    // Level 0 is the minimum, so this is expected to succeed; a failure is still reported through
    // the result.
    if (set_debug_level(ctx, 0) == 0) {
        fwk_error(ctx,
                  "clean_debug_context_hash(): Failed setting global debug level to minimum value");
        ok = 0;
    }
    return ok;
}

s8 get_debug_level(global_context* ctx) {
    if (ctx == nullptr) {
        // With a null context the error code from null_context_error is returned, cast to a level.
        return static_cast<s8>(null_context_error("get_debug_level"));
    }
    fwk_context* fwk = get_fwk(ctx);
    return fwk != nullptr ? fwk->global_debug_level : 0;
}

u8 set_debug_level(global_context* ctx, s8 level) {
    if (ctx == nullptr) {
        return null_context_error("set_debug_level");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    // The comparison is unsigned, so a negative level becomes 128 or more and is refused along
    // with levels above the maximum.
    if (static_cast<u8>(level) > static_cast<u8>(max_debug_level)) {
        fwk_errorf(ctx,
                   "set_debug_level(): Invalid debug level %d.  Debug level must be between %d "
                   "and %d\n",
                   static_cast<int>(level), 0, static_cast<int>(max_debug_level));
        return 0;
    }
    fwk->global_debug_level = level;
    return 1;
}

u8 set_dbg_rule_cache_size(global_context* ctx, u8 size) {
    if (ctx == nullptr) {
        return null_context_error("set_dbg_rule_cache_size");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    // The size must lie from 1 to max_rule_cache_size; parse_debug_context caps each kind's cache
    // at this value when it fills them.
    if (size == 0) {
        fwk_error(ctx, "set_dbg_rule_cache_size(): Requested size cannot be less than one");
        return 0;
    }
    if (size > max_rule_cache_size) {
        fwk_errorf(ctx, "set_dbg_rule_cache_size(): Requested size %hu larger than maximum %hu",
                   static_cast<unsigned short>(size),
                   static_cast<unsigned short>(max_rule_cache_size));
        return 0;
    }
    fwk->rule_cache_size = size;
    return 1;
}

u8 get_dbg_rule_cache_size(global_context* ctx, u8* out) {
    if (ctx == nullptr) {
        return null_context_error("get_dbg_rule_cache_size");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (out == nullptr || fwk == nullptr) {
        fwk_error(ctx, "get_dbg_rule_cache_size(): Invalid null current size pointer");
        return 0;
    }
    *out = fwk->rule_cache_size;
    return 1;
}

u8 dump_dbg_context_hash(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("dump_dbg_context_hash");
    }
    fwk_context* fwk = get_fwk(ctx);
    // A missing framework context and a failed dump give the same message and result.
    if (fwk == nullptr ||
        dump_hash(ctx, fwk->debug_context_hash, dump_dbg_ctx_hash_node, " DCH ") == 0) {
        fwk_error(ctx, "dump_dbg_context_hash(): Error dumping debug context info from hash table");
        return 0;
    }
    return 1;
}

u8 dump_dbg_ctx_hash_node(global_context* ctx, hash_table*, hash_node* node, const char* prefix) {
    if (ctx == nullptr) {
        return null_context_error("dump_dbg_ctx_hash_node");
    }
    // The prefix is cut to 63 characters; a null prefix prints as empty.
    std::string p = prefix != nullptr ? std::string(std::string_view(prefix).substr(0, 63)) : "";
    if (node == nullptr) {
        fwk_printf(ctx, "%sThe hash node pointer is null.\n", p.c_str());
        return 1;
    }
    // The node and payload addresses sit between ignore markers so that output comparisons skip
    // values that change from run to run.
    fwk_printf(
        ctx,
        "%sHash Node %s 0x%016" PRIxPTR " %s is\n%s         (Key=%s,\n%s          Type=%" PRIx32
        ", Other=%" PRId32 ", Payload=%s 0x%016" PRIxPTR " %s)\n",
        p.c_str(), ignore_value_begin, reinterpret_cast<std::uintptr_t>(node), ignore_value_end,
        p.c_str(), shown_text(node->key_text).c_str(), p.c_str(), node->type, node->other,
        ignore_value_begin, reinterpret_cast<std::uintptr_t>(node->payload), ignore_value_end);
    const char* kind = nullptr;
    const char* code = nullptr;
    switch (node->type) {
    case DEBUG_RULE_ALL:
        kind = "All";
        code = "A";
        break;
    case DEBUG_RULE_MODULE:
        kind = "Module";
        code = "M";
        break;
    case DEBUG_RULE_FILE:
        kind = "File";
        code = "F";
        break;
    case DEBUG_RULE_ROUTINE:
        kind = "Routine";
        code = "R";
        break;
    case DEBUG_RULE_SECTION:
        kind = "Section";
        code = "S";
        break;
    default:
        fwk_printf(ctx, "%s  Unknown hash data.  Payload type not recognized.\n", p.c_str());
        return 1;
    }
    // The value shown is the stored encoding, so "L3" appears as 103 and "1" as 1.
    fwk_printf(ctx, "%s  %s Context is: %s:%s:%" PRIu32 ".\n", p.c_str(), kind, code,
               shown_text(node->key_text).c_str(), static_cast<u32>(node->other));
    return 1;
}

// ---- call stack ---------------------------------------------------------------------------

u8 push_call_stack(global_context* ctx, const char* routine, u16 line, const char* other) {
    // stack_depth counts every active push, while routines_tracked counts only the entries kept in
    // the slots, which are at most call_stack_entries.
    if (ctx == nullptr) {
        return null_context_error("push_call_stack");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    // With tracing off, push, pop, update and print all succeed without doing anything.
    if (fwk->stack_trace_enabled == 0) {
        return 1;
    }
    if (routine == nullptr || routine[0] == '\0') {
        fwk_error(ctx, "push_call_stack(): Input routine name must be non-empty string");
        return 0;
    }
    if (other == nullptr) {
        fwk_error(ctx, "push_call_stack(): Other Info string pointer must be non-null");
        return 0;
    }
    // Reaching INT16_MAX turns the depth into -1, an overflow state that pop and update also
    // refuse; only release_call_stack sets it back.
    if (fwk->stack_depth == INT16_MAX) {
        fwk->stack_depth = -1;
    }
    if (fwk->stack_depth == -1) {
        fwk_error(ctx, "push_call_stack(): Stack Overflow.  No operations possible");
        fwk_printf(ctx, "\nInputs were: routine=\"%s\", line=%d, Other=\"%s\"\n\n", routine,
                   static_cast<int>(line), other);
        return 0;
    }
    // Both text blocks are taken on the first push that needs them and reused until they are
    // released.
    if (fwk->stack_routine_names == nullptr) {
        if (get_stack_block(ctx, MEM_BLOCK_STACK_NAMES, &fwk->stack_routine_names) == 0) {
            fwk_error(ctx,
                      "push_call_stack(): Failed getting memory block for routine names array");
            return 0;
        }
    }
    if (fwk->stack_other_info == nullptr) {
        if (get_stack_block(ctx, MEM_BLOCK_STACK_OTHER_INFO, &fwk->stack_other_info) == 0) {
            fwk_error(ctx, "push_call_stack(): Failed getting memory block for other info array");
            return 0;
        }
    }
    call_stack_texts& names = *fwk->stack_routine_names;
    call_stack_texts& texts = *fwk->stack_other_info;
    // When all slots are full, every entry moves down one slot, the oldest is lost and the top
    // slot is cleared, so the new entry always goes at index routines_tracked.
    if (fwk->routines_tracked >= call_stack_entries) {
        // Drop the oldest entry.
        for (std::size_t i = 1; i < call_stack_entries; ++i) {
            names[i - 1] = names[i];
            texts[i - 1] = texts[i];
            fwk->stack_lines[i - 1] = fwk->stack_lines[i];
        }
        names[call_stack_entries - 1].fill('\0');
        texts[call_stack_entries - 1].fill('\0');
        fwk->stack_lines[call_stack_entries - 1] = 0;
        --fwk->routines_tracked;
    }
    const std::size_t slot = fwk->routines_tracked;
    store_stack_text(names[slot], routine);
    store_stack_text(texts[slot], other);
    fwk->stack_lines[slot] = line;
    ++fwk->routines_tracked;
    // The depth grows even when an old entry was dropped, so it can exceed routines_tracked.
    ++fwk->stack_depth;
    return 1;
}

u8 pop_call_stack(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("pop_call_stack");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    if (fwk->stack_trace_enabled == 0) {
        return 1;
    }
    if (fwk->stack_depth == 0) {
        fwk_error(ctx, "pop_call_stack(): Call tracking stack is empty.  Nothing to pop.");
        return 0;
    }
    if (fwk->stack_depth == -1) {
        fwk_error(ctx, "pop_call_stack(): Stack Overflow.  No operations possible");
        return 0;
    }
    // When the depth exceeds the tracked entries because old ones were dropped, a pop with no
    // entry left only lowers the depth.
    if (fwk->routines_tracked > 0 && fwk->stack_routine_names != nullptr &&
        fwk->stack_other_info != nullptr) {
        const std::size_t top = fwk->routines_tracked - 1u;
        (*fwk->stack_routine_names)[top].fill('\0');
        (*fwk->stack_other_info)[top].fill('\0');
        fwk->stack_lines[top] = 0;
        --fwk->routines_tracked;
    }
    --fwk->stack_depth;
    return 1;
}

u8 update_current_routine_info(global_context* ctx, u16 line, const char* other) {
    if (ctx == nullptr) {
        return null_context_error("update_current_routine_info");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    if (fwk->stack_trace_enabled == 0) {
        return 1;
    }
    if (other == nullptr) {
        fwk_error(ctx, "update_current_routine_info(): Other Info string pointer must be non-null");
        return 0;
    }
    if (fwk->stack_depth == 0) {
        fwk_error(
            ctx,
            "update_current_routine_info(): Call tracking stack is empty.  Nothing to update.");
        return 0;
    }
    if (fwk->stack_depth == -1) {
        fwk_error(ctx, "update_current_routine_info(): Stack Overflow.  No operations possible");
        fwk_printf(ctx, "\nInputs were: line=%d, Other=\"%s\"\n\n", static_cast<int>(line), other);
        return 0;
    }
    // Only the top entry's line and other text change; its routine name stays.
    if (fwk->routines_tracked > 0 && fwk->stack_other_info != nullptr) {
        const std::size_t top = fwk->routines_tracked - 1u;
        fwk->stack_lines[top] = line;
        store_stack_text((*fwk->stack_other_info)[top], other);
    }
    return 1;
}

u8 print_call_stack(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("print_call_stack");
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    if (fwk->stack_trace_enabled == 0) {
        return 1;
    }
    fwk_printf(ctx, "\n\n%s\n\n", ignore_lines_begin);
    fwk_print(ctx, "Stack Trace Info:\n\n");
    fwk_printf(ctx, "Actual Stack Depth: %d; Num Routines Tracked: %hu\n\n",
               static_cast<int>(fwk->stack_depth),
               static_cast<unsigned short>(fwk->routines_tracked));
    if (fwk->stack_routine_names != nullptr && fwk->stack_other_info != nullptr) {
        // Entries print from the newest down to index 0, and the whole block sits between ignore
        // markers.
        for (std::size_t i = fwk->routines_tracked; i > 0; --i) {
            fwk_printf(ctx, "Entry %03lu: %s %u \"%s\"\n", static_cast<unsigned long>(i - 1),
                       (*fwk->stack_routine_names)[i - 1].data(),
                       static_cast<unsigned>(fwk->stack_lines[i - 1]),
                       (*fwk->stack_other_info)[i - 1].data());
        }
    }
    fwk_printf(ctx, "\n\n%s\n\n", ignore_lines_end);
    return 1;
}
