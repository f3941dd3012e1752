// Properties files and the expansion of their values: the reader takes the
// input as a properties file, then every value it kept is expanded against the
// table ("{{{token}}}" and the "<CFG>" macro), and so is the input's first line
// with delimiters of its own. The input is also read as a program's own file
// and as a file of fixed keys, keeping the line each value came from.
#include "fuzz_support.h"

#include "fwk/fwk_config.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr u32 entries = 16;

void expand_all(global_context* ctx, hash_table* hash, std::string_view text) {
    std::string out;
    expand_property_tokens(ctx, text, &out, hash, property_token_start, property_token_end, 8);
    std::string path(text);
    expand_path_macros(ctx, &path, max_property_value_length, 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto ctx = tamro_fuzz::fresh_context();
    get_fwk(ctx.get())->configuration_directory = "/etc/tamro/config_fuzz";
    const std::string path = tamro_fuzz::input_file("fuzz.properties", data, size);

    hash_table* hash = nullptr;
    if (get_small_hash_table(ctx.get(), &hash, 1, HASH_KEY_STRING) == 0) {
        std::abort();
    }
    std::vector<std::string> slots(entries + 1);
    if (load_properties_hash(ctx.get(), path.c_str(), hash, slots, entries) == 1) {
        dump_hash(ctx.get(), hash, dump_config_hash_node, "  ");
        hash_table_iterator it;
        get_first_hash_entry(ctx.get(), hash, &it);
        while (it.node != nullptr) {
            expand_all(ctx.get(), hash, *static_cast<const std::string*>(it.node->payload));
            get_next_hash_entry(ctx.get(), &it);
        }
    }

    // Read again as a program's own file (keys that miss a setting are
    // pointed out) and as a file of fixed keys (blanks around keys dropped).
    const std::vector<std::string_view> names = {"InputFile", "Verbose", "LogDirectory"};
    for (bool fixed : {false, true}) {
        hash_table* keyed = nullptr;
        if (get_small_hash_table(ctx.get(), &keyed, 1, HASH_KEY_STRING) == 0) {
            std::abort();
        }
        std::vector<std::string> keyed_slots(entries + 1);
        std::vector<unsigned long> lines(keyed_slots.size(), 0);
        if (load_properties_hash(ctx.get(), path.c_str(), keyed, keyed_slots, entries,
                                 max_property_line_read, property_keys{names, fixed}, lines) == 1) {
            // Every slot's line is one of the input's lines.
            const auto line_count =
                static_cast<unsigned long>(std::count(data, data + size, '\n')) + 1;
            for (unsigned long line : lines) {
                if (line > line_count) {
                    std::abort();
                }
            }
        }
        free_small_hash_table(ctx.get(), keyed, keyed, 1);
    }

    // The first line of the input with delimiters taken from its first bytes:
    // equal, overlapping and one-character delimiters all reach the scanner.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string_view line = text.substr(0, text.find('\n'));
    if (line.size() >= 2) {
        const std::string start(line.substr(0, 1 + (line[0] & 1)));
        const std::string end(line.substr(line.size() - 1));
        std::string out;
        expand_property_tokens(ctx.get(), line, &out, hash, start.c_str(), end.c_str(), 8);
    }
    expand_all(ctx.get(), hash, line);

    free_small_hash_table(ctx.get(), hash, hash, 1);
    tamro_fuzz::finish(ctx);
    return 0;
}
