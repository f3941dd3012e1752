// The command line against a table with every kind of argument (strings,
// enumerations, string lists, booleans, integer ranges, repeat and case
// policies, the configuration directory with its properties file and token
// expansion, the debug context), in each syntax.
//
// Input: one mode byte, then NUL-separated parts: the text of the properties
// file, then the words of the command line.
//   mode bits 0-1: 0 named, 1 single dash, 2 double dash (3 counts as named)
//   bit 2: unknown arguments tolerated    bit 3: values shown
//   bit 4: the properties file is given through ConfigDir
//   bit 5: usage text after errors         bit 6: command-line test mode
#include "fuzz_support.h"

#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_debug.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Every argument gets ARG_NO_VALUE on top of the type and policy bits it is given; the callers
// then set defaults, lists, ranges and validators on the returned copy.
cmdline_arg make_arg(const char* name, u32 flags) {
    cmdline_arg arg;
    arg.name = name;
    arg.flags = flags | ARG_NO_VALUE;
    return arg;
}

void banner(global_context* ctx, u32) {
    fwk_print(ctx, "Fuzz banner 1.0\n");
}

// property_values gets one empty string per argument plus one more, sized from args.size() when
// this runs, so the table must be complete by then. Then a string-keyed hash table is made for the
// properties, and its return code is passed on.
u8 props_init(global_context* ctx, arg_proc_context* args, u32) {
    args->property_values.assign(args->args.size() + 1, std::string());
    return get_small_hash_table(ctx, &args->properties, 1, HASH_KEY_STRING);
}

// With no table there is nothing to free and the answer is 1. The pointer is cleared after
// freeing, so a second call, like the one after handle_command_line, does nothing.
u8 props_cleanup(global_context* ctx, arg_proc_context* args, u32) {
    if (args->properties == nullptr) {
        return 1;
    }
    const u8 rc = free_small_hash_table(ctx, args->properties, args->properties, 1);
    args->properties = nullptr;
    return rc;
}

// Seventeen arguments, each with one policy: repeats (error, keep first), where a value may come
// from (not on the command line, not in properties, properties after the command line ignored or
// refused), case folding, length limits and validators.
void build_table(program_help_info& help, arg_proc_context& args, u32 flags) {
    help.banner = banner;
    help.description1 = "Reads a command line.";
    help.groups = {{"Files", "The files", ""}, {"Settings", "The settings", "More"}};
    args.processing_flags = flags;
    args.help_info = &help;
    args.init_fn = props_init;
    args.cleanup_fn = props_cleanup;
    args.config_module = "mod";

    cmdline_arg cfg = make_arg("ConfigDir", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_NOT_IN_PROPERTIES);
    cfg.defaulting = handle_config_dir_arg;
    cfg.external_setup = set_config_directory_A;
    args.args.push_back(cfg);
    args.args.push_back(make_arg("Input", ARG_TYPE_STRING | ARG_REQUIRED_CMDLINE));
    cmdline_arg output = make_arg("Output", ARG_TYPE_STRING | ARG_REQUIRED_CMDLINE);
    // An eight-character limit, so longer Output values meet the length check.
    output.max_value_length = 8;
    args.args.push_back(output);
    cmdline_arg verbose =
        make_arg("Verbose", ARG_TYPE_BOOLEAN | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT);
    verbose.default_text = "False";
    // Group 1 is "Settings" in help.groups; index 0 is "Files".
    verbose.group = 1;
    args.args.push_back(verbose);
    cmdline_arg count = make_arg("Count", ARG_TYPE_INTEGER | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT);
    count.default_text = "5";
    count.list_count = 2;
    // The default "5" lies inside -10..100, so only values from the input can fail
    // integer_range_validator.
    count.range = {-10, 100};
    count.validator = integer_range_validator;
    args.args.push_back(count);
    cmdline_arg level = make_arg("Level", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_LOWER_CASE);
    level.list = {"low", "high"};
    level.list_count = 2;
    level.validator = string_list_validator;
    args.args.push_back(level);
    cmdline_arg tags = make_arg("Tags", ARG_TYPE_STRING_LIST | ARG_OPTIONAL);
    tags.list = {"a", "b", "c"};
    tags.list_count = 3;
    tags.validator = string_list_list_validator;
    args.args.push_back(tags);
    args.args.push_back(make_arg("Once", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_REPEAT_ERROR));
    args.args.push_back(make_arg("First", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_REPEAT_KEEP_FIRST));
    args.args.push_back(make_arg("Hidden", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_NOT_ON_CMDLINE));
    args.args.push_back(make_arg("Big", ARG_TYPE_INTEGER | ARG_OPTIONAL));
    args.args.push_back(make_arg("Upper", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_UPPER_CASE));
    cmdline_arg path = make_arg("Path", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_DEFAULT_FROM_TEXT);
    // The default text holds the <CFG> token, so token expansion runs even when no Path word is
    // given.
    path.default_text = "<CFG>/default-path";
    args.args.push_back(path);
    args.args.push_back(
        make_arg("Keep", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_PROPS_AFTER_CMDLINE_IGNORED));
    args.args.push_back(
        make_arg("Strict", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_PROPS_AFTER_CMDLINE_ERROR));
    args.args.push_back(make_arg("Secret", ARG_TYPE_STRING | ARG_OPTIONAL | ARG_NOT_IN_PROPERTIES));
    cmdline_arg debug = make_arg("DebugContext", ARG_TYPE_STRING | ARG_OPTIONAL);
    debug.max_value_length = 1290;
    debug.validator = parse_debug_context_A;
    debug.external_setup = set_debug_context_A;
    args.args.push_back(debug);
    args.processing_order.clear();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 16384) {
        return 0;
    }
    const u8 mode = data[0];
    const std::vector<std::string> parts = tamro_fuzz::split_at_zeros(data, size, 64);
    if (parts.empty()) {
        return 0;
    }

    // Example: mode 45 (32 + 8 + 4 + 1) gives single dash, unknown arguments tolerated, values
    // shown and usage after errors. Bit 4 is clear, so no properties file is written.
    u32 flags = PROC_CTX_REQUIRED;
    switch (mode & 3) {
    case 1:
        flags |= PROC_SINGLE_DASH;
        break;
    case 2:
        flags |= PROC_DOUBLE_DASH;
        break;
    default:
        flags |= PROC_NAMED;
        break;
    }
    flags |= (mode & 4) != 0 ? PROC_UNKNOWN_TOLERATED : PROC_UNKNOWN_FAILS;
    flags |= (mode & 8) != 0 ? PROC_VALUES_SHOWN : PROC_VALUES_HIDDEN;
    // Usage text is turned off unless bit 5 asks for it.
    if ((mode & 32) == 0) {
        flags |= PROC_NO_USAGE;
    }

    auto ctx = tamro_fuzz::fresh_context();
    get_fwk(ctx.get())->cmdline_test_mode = (mode & 64) != 0 ? 1 : 0;

    std::vector<std::string> words;
    // The file is named after config_module "mod", and the ConfigDir word is put first, in the
    // syntax of the mode. Mode 3 falls back to the named form, like the flags above. Without bit
    // 4, parts[0] is dropped, because the words start at parts[1].
    if ((mode & 16) != 0) {
        const std::string dir = tamro_fuzz::scratch_path("cfg");
        std::filesystem::create_directories(dir);
        tamro_fuzz::write_whole_file(dir + "/mod.properties",
                                     reinterpret_cast<const uint8_t*>(parts[0].data()),
                                     parts[0].size());
        if ((mode & 3) == 1 || (mode & 3) == 2) {
            words.push_back(((mode & 3) == 1 ? "-" : "--") + std::string("ConfigDir"));
            words.push_back(dir);
        } else {
            words.push_back("ConfigDir=" + dir);
        }
    }
    words.insert(words.end(), parts.begin() + 1, parts.end());
    // The argv pointers point into words, which stays unchanged until the call returns.
    std::vector<const char*> argv{"/usr/bin/fuzzprog"};
    for (const std::string& w : words) {
        argv.push_back(w.c_str());
    }

    {
        program_help_info help;
        arg_proc_context args;
        build_table(help, args, flags);
        handle_command_line(ctx.get(), &args, static_cast<u32>(argv.size()), argv.data());
        // The properties table is freed whichever way handle_command_line ended. help and args go
        // out of scope before the context is finished.
        props_cleanup(ctx.get(), &args, 0);
    }
    // DebugContext's external setup can fill the debug rule table, so the table is cleared before
    // the context is finished.
    clean_debug_context_hash(ctx.get());
    tamro_fuzz::finish(ctx);
    return 0;
}
