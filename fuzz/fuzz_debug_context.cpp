// Debug-context lists as the command line and the properties file hand them
// over: validated alone, with the global level, and into the rule table and
// caches; then saved, dumped, queried and restored.
#include "fuzz_support.h"

#include "fwk/fwk_debug.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto ctx = tamro_fuzz::fresh_context();
    const std::string list(reinterpret_cast<const char*>(data), size);
    const char* text = list.c_str();
    // A small rule cache now and then, so that the caches overflow.
    if (size > 0) {
        set_dbg_rule_cache_size(ctx.get(),
                                static_cast<u8>(data[size - 1] % (max_rule_cache_size + 2)));
    }
    u8 valid = 0;
    parse_debug_context(ctx.get(), text, &valid, 0, 0);
    parse_debug_context(ctx.get(), text, &valid, 0, 1);
    if (set_debug_context(ctx.get(), text, 1, 1) == 1) {
        save_debug_context(ctx.get());
        dump_dbg_context_hash(ctx.get());
        std::string back;
        get_debug_context(ctx.get(), &back);
        // What was stored reads back as a valid list.
        if (parse_debug_context(ctx.get(), back.c_str(), &valid, 0, 0) != 1 || valid != 1) {
            std::abort();
        }
        query_debug_level(ctx.get(), "fwk", "fwk/fwk_debug.cpp", "parse_debug_context", "all");
        set_debug_context(ctx.get(), "A:all:0", 1, 1);
        // The saved list was valid, so it sets again.
        if (restore_debug_context(ctx.get()) != 1) {
            std::abort();
        }
    }
    clean_debug_context_hash(ctx.get());
    tamro_fuzz::finish(ctx);
    return 0;
}
