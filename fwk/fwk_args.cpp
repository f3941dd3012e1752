/*
 * Looks up table entries, reads the command-line test switch, prints the setter call that test
 * mode stands in for, holds the two boolean word tables and joins string lists under checks. Every
 * routine reports its failure and returns a value instead of throwing.
 */
#include "fwk/fwk_args.h"

#include "fwk/fwk_platform.h"

cmdline_arg* get_cmdline_arg(arg_proc_context* args, u32 index) {
    // A null context, or an index at or past args.size(), gives null. The pointer lasts only while
    // the vector is not resized.
    if (args == nullptr || index >= args->args.size()) {
        return nullptr;
    }
    return &args->args[index];
}

bool in_cmdline_test_mode(global_context* ctx) {
    const fwk_context* fwk = get_fwk(ctx);
    return fwk != nullptr && fwk->cmdline_test_mode != 0;
}

void print_would_have_called(global_context* ctx, const char* setter,
                             const std::string& value_line) {
    // Three calls: the opening marker, then the setter line with the context pointer between value
    // markers followed by value_line, then the closing marker.
    fwk_printf(ctx, "\n\n%s", ignore_lines_begin);
    fwk_printf(ctx, "\n\nWould have called %s() with arguments:\n\n  CTX= %s %s %s\n%s\n\n", setter,
               ignore_value_begin, fmt_ptr(ctx).c_str(), ignore_value_end, value_line.c_str());
    fwk_printf(ctx, "%s\n\n", ignore_lines_end);
}

// Same order as the compare table: even indexes hold the true words.
const std::array<const char*, 8>& get_bool_display_strings() {
    static const std::array<const char*, 8> table{"True", "False", "Yes", "No", "T", "F", "Y", "N"};
    return table;
}

const std::array<const char*, 8>& get_bool_compare_strings() {
    static const std::array<const char*, 8> table{"true", "false", "yes", "no", "t", "f", "y", "n"};
    return table;
}

u8 string_list_to_string(global_context* ctx, std::span<const std::string> list, std::string* out,
                         u32 max_size, char separator) {
    if (ctx == nullptr) {
        return null_context_error("string_list_to_string");
    }
    // The value goes through unsigned char, so bytes above 0x7f count as non-graphic and are
    // refused.
    unsigned char sep = static_cast<unsigned char>(separator);
    bool graphic = sep > 0x20 && sep < 0x7f;
    if (!graphic && sep != ' ' && sep != '\t') {
        fwk_errorf(ctx,
                   "string_list_to_string(): Separator character (0x%02x) is not a graphic "
                   "character, space, or tab",
                   sep);
        return 0;
    }
    if (max_size == 0) {
        fwk_error(ctx, "string_list_to_string(): Output string length must be greater than zero");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "string_list_to_string(): Output string pointer may not be null");
        return 0;
    }
    return join_texts(ctx, "string_list_to_string", list, out, max_size, separator);
}
