/*
 * Renders a program's argument table as usage text. print_program_usage checks the table's
 * processing flags and help info, calls the banner and, unless in version mode, prints a synopsis
 * of the argument groups, then each argument through print_argument: grouped and verbose in full
 * mode, one line each in table order in brief mode. print_argument reads the same flag bits to
 * pick the required label, the default and one of several syntax layouts. The list of accepted
 * boolean spellings is built once per usage call and shared by every argument.
 */
#include "fwk/fwk_usage.h"

#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform.h"

#include <bit>
#include <vector>

namespace {

// Capacity, terminating zero included, given to list_valid_bool_strings for the '|'-joined boolean
// spellings shown in the syntax of mandatory booleans.
constexpr u32 bool_list_size = 512;
// Capacity given to string_list_to_string when an argument's value list is joined with '|'; a
// longer joined list fails and stops the usage output at that argument.
constexpr u32 value_list_size = 1291; // 1290 characters and the terminating zero

// Keyword printed as the choice that selects every element of a string-list argument.
const char* const all_keyword = "all";

// A value list counts only when list_count is nonzero and the list really holds that many entries;
// entries past list_count are ignored throughout this code.
bool has_value_list(const cmdline_arg& arg) {
    return arg.list_count > 0 && arg.list.size() >= arg.list_count;
}

// Value help is per list element, so it needs a value list and at least list_count help texts.
bool has_value_help(const cmdline_arg& arg) {
    return has_value_list(arg) && arg.value_help.size() >= arg.list_count;
}

// How the syntax writes a name: prefix before it, and what stands between the
// name and its value.
struct syntax_form {
    const char* prefix;
    const char* separator;
};

// For an argument "out" with type "path": single dash gives "-out <path>", double dash "--out
// <path>", and named syntax (no dash bit) "out=<path>". check_flags has already ensured exactly
// one syntax bit, so the order of the tests does not matter.
syntax_form form_of(u32 processing_flags) {
    if ((processing_flags & PROC_SINGLE_DASH) != 0) {
        return {"-", " "};
    }
    if ((processing_flags & PROC_DOUBLE_DASH) != 0) {
        return {"--", " "};
    }
    return {"", "="};
}

// Returns 1 only if no bit lies outside PROC_VALID_BITS, exactly one context-handling bit is set
// and exactly one syntax bit is set; popcount rejects, for example, PROC_SINGLE_DASH together with
// PROC_NAMED. ctx may still be null here, since print_program_usage checks it afterwards.
u8 check_flags(global_context* ctx, u32 flags) {
    if ((flags & ~PROC_VALID_BITS) != 0) {
        fwk_errorf(ctx,
                   "print_program_usage(): Flags has extra bits set (Input bits: 0x%08lx, Valid "
                   "bits: 0x%08lx)",
                   static_cast<unsigned long>(flags), static_cast<unsigned long>(PROC_VALID_BITS));
        return 0;
    }
    u32 ctx_bits = flags & (PROC_CTX_OPTIONAL | PROC_CTX_REQUIRED);
    if (ctx_bits == 0) {
        fwk_error(ctx, "print_program_usage(): Must specify an option to handle global memory "
                       "context pointer");
        return 0;
    }
    if (std::popcount(ctx_bits) != 1) {
        fwk_error(ctx, "print_program_usage(): Must specify exactly one option to handle global "
                       "memory context pointer");
        return 0;
    }
    u32 syntax_bits = flags & (PROC_SINGLE_DASH | PROC_DOUBLE_DASH | PROC_NAMED);
    if (syntax_bits == 0) {
        fwk_error(ctx,
                  "print_program_usage(): Must specify a command-line argument format (syntax)");
        return 0;
    }
    if (std::popcount(syntax_bits) != 1) {
        fwk_error(ctx, "print_program_usage(): Must specify exactly one command-line argument "
                       "format (syntax)");
        return 0;
    }
    return 1;
}

// One argument: its heading (full mode), syntax line and help texts.
u8 print_argument(global_context* ctx, const arg_proc_context& args, u32 index, bool full,
                  const std::string& bools) {
    // The value list and the required label are built before anything is printed, so a failure in
    // either returns 0 without a partial entry; output order is heading (full only), syntax line,
    // help, then per-value help.
    const cmdline_arg& arg = args.args[index];
    const char* name = arg.name.c_str();

    std::string values;
    // The value placeholder is the '|'-joined list, e.g. "tcp|udp", else the type name, else
    // "value".
    if (has_value_list(arg)) {
        std::span<const std::string> list(arg.list.data(), arg.list_count);
        if (string_list_to_string(ctx, list, &values, value_list_size, '|') == 0) {
            fwk_errorf(ctx,
                       "print_program_usage(): Failed getting argument values list for "
                       "argument %s",
                       name);
            return 0;
        }
    } else {
        values = arg.type_name.empty() ? "value" : arg.type_name;
    }
    const char* v = values.c_str();

    // The label follows the first matching flag in this order, so an argument with both
    // ARG_REQUIRED_CMDLINE and ARG_OPTIONAL shows as required on the command line; an argument
    // with none of the four bits is refused.
    const char* required = nullptr;
    if ((arg.flags & ARG_REQUIRED_CMDLINE) != 0) {
        required = "Required on command line";
    } else if ((arg.flags & ARG_REQUIRED_PROPERTIES) != 0) {
        required = "Required in config file";
    } else if ((arg.flags & ARG_CONDITIONALLY_REQUIRED) != 0) {
        required = "Conditionally Required";
    } else if ((arg.flags & ARG_OPTIONAL) != 0) {
        required = "Optional";
    } else {
        fwk_errorf(ctx, "print_program_usage(): Argument %s mandatory flags section is incorrect",
                   name);
        return 0;
    }

    syntax_form form = form_of(args.processing_flags);
    const char* p = form.prefix;
    const char* sep = form.separator;
    const bool is_boolean = (arg.flags & ARG_TYPE_BOOLEAN) != 0;

    // A default is shown only with ARG_DEFAULT_FROM_TEXT. A boolean default is converted and shown
    // as the spelling that sets it, e.g. "-verbose" for true or "-noverbose" for false under
    // single dash; text that does not convert yields a failure note instead of stopping the usage.
    std::string dflt;
    if ((arg.flags & ARG_DEFAULT_FROM_TEXT) != 0) {
        if (is_boolean) {
            u8 value = 0;
            if (bool_string_to_bool_value(ctx, arg.default_text.c_str(), &value) == 0) {
                fwk_print(ctx, "\n");
                dflt = strprintf(" ; Default: %s",
                                 strprintf("** Failed converting string \"%s\" to a boolean "
                                           "value **",
                                           shown_text(arg.default_text).c_str())
                                     .c_str());
            } else if (value != 0) {
                dflt = strprintf(" ; Default: %s%s", p, name);
            } else {
                dflt = strprintf(" ; Default: %sno%s", p, name);
            }
        } else {
            // A default may come from the environment (the temporary directory).
            dflt = strprintf(" ; Default: \"%s\"", shown_text(arg.default_text).c_str());
        }
    }
    const char* d = dflt.c_str();

    if (full) {
        fwk_printf(ctx, "\n\nArgument \"%s\" ; %s%s\n\n", name, required, d);
    }

    // Only ARG_REQUIRED_CMDLINE arguments get the bare "<value>" alternative, matching the
    // positional syntax the general text allows for mandatory arguments; string lists offer "all"
    // or a comma-separated subset of the listed elements.
    const bool mandatory = (arg.flags & ARG_REQUIRED_CMDLINE) != 0;
    const bool list = has_value_list(arg);
    const bool string_list = list && (arg.flags & ARG_TYPE_STRING_LIST) != 0;
    if (full) {
        if (is_boolean && mandatory) {
            fwk_printf(ctx, "Syntax: %s%s or %sno%s or <%s>\n", p, name, p, name, bools.c_str());
        } else if (string_list && mandatory) {
            fwk_printf(ctx,
                       "Syntax: %s%s%s\"%s\"|<comma-separated list of elements in the set\n"
                       "          {%s}>\nor      \"%s\"|<comma-separated list of elements in the "
                       "set\n          {%s}>\n",
                       p, name, sep, all_keyword, v, all_keyword, v);
        } else if (list && mandatory) {
            fwk_printf(ctx, "Syntax: %s%s%s<%s>\n     or <%s>\n", p, name, sep, v, v);
        } else if (mandatory) {
            fwk_printf(ctx, "Syntax: %s%s%s<%s> or <%s>\n", p, name, sep, v, v);
        } else if (is_boolean) {
            fwk_printf(ctx, "Syntax: %s%s or %sno%s\n", p, name, p, name);
        } else if (string_list) {
            fwk_printf(ctx,
                       "Syntax: %s%s%s\"%s\"|<comma-separated list of elements in the set\n"
                       "          {%s}>\n",
                       p, name, sep, all_keyword, v);
        } else {
            fwk_printf(ctx, "Syntax: %s%s%s<%s>\n", p, name, sep, v);
        }
    } else {
        // Brief mode puts syntax, required label and default on one line; a mandatory plain
        // value-list argument uses the general mandatory layout here, with the joined list inside
        // the angle brackets.
        if (is_boolean && mandatory) {
            fwk_printf(ctx, "%s%s or %sno%s or <%s> ; %s%s\n", p, name, p, name, bools.c_str(),
                       required, d);
        } else if (string_list && mandatory) {
            fwk_printf(ctx, "%s%s%s\"%s\"|<list from {%s}>\n  or \"%s\"|<list from {%s}> ; %s%s\n",
                       p, name, sep, all_keyword, v, all_keyword, v, required, d);
        } else if (mandatory) {
            fwk_printf(ctx, "%s%s%s<%s> or <%s> ; %s%s\n", p, name, sep, v, v, required, d);
        } else if (is_boolean) {
            fwk_printf(ctx, "%s%s or %sno%s ; %s%s\n", p, name, p, name, required, d);
        } else if (string_list) {
            fwk_printf(ctx, "%s%s%s\"%s\"|<list from {%s}> ; %s%s\n", p, name, sep, all_keyword, v,
                       required, d);
        } else {
            fwk_printf(ctx, "%s%s%s<%s> ; %s%s\n", p, name, sep, v, required, d);
        }
    }

    // Per-value help is tested with has_value_help first because print_arg_value_help also returns
    // 0 when there is simply nothing to show.
    if (full) {
        if (!arg.help.empty()) {
            fwk_print(ctx, "\n");
            fwk_print(ctx, arg.help);
            fwk_print(ctx, "\n");
        }
        if (has_value_help(arg) &&
            print_arg_value_help(ctx, std::span<const cmdline_arg>(args.args), index) == 0) {
            fwk_errorf(ctx,
                       "print_program_usage(): Failed displaying argument-value-specific help for "
                       "argument %s",
                       name);
            return 0;
        }
    }
    return 1;
}

} // namespace

// The separator must be printable ASCII (0x21 to 0x7e), a space or a tab; joining and the length
// limit are left to join_texts.
u8 list_valid_bool_strings(global_context* ctx, std::string* out, u32 max_size, char separator) {
    if (ctx == nullptr) {
        return null_context_error("list_valid_bool_strings");
    }
    if (out == nullptr) {
        fwk_error(ctx, "list_valid_bool_strings(): Output string pointer may not be null");
        return 0;
    }
    if (max_size == 0) {
        fwk_error(ctx, "list_valid_bool_strings(): Output string length must be greater than zero");
        return 0;
    }
    unsigned char sep = static_cast<unsigned char>(separator);
    bool graphic = sep > 0x20 && sep < 0x7f;
    if (!graphic && sep != ' ' && sep != '\t') {
        fwk_errorf(ctx,
                   "list_valid_bool_strings(): Separator character (0x%02x) is not a graphic "
                   "character, space, or tab",
                   sep);
        return 0;
    }
    return join_texts(ctx, "list_valid_bool_strings", get_bool_display_strings(), out, max_size,
                      separator);
}

// Returns 0 with no report for an index past the table or an argument without value help, which is
// why print_argument tests has_value_help first. For a list {"tcp","udp"} it prints one "When ...
// is set to ..." block per element, in list order.
u8 print_arg_value_help(global_context* ctx, std::span<const cmdline_arg> args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("print_arg_value_help");
    }
    if (index >= args.size()) {
        return 0;
    }
    const cmdline_arg& arg = args[index];
    if (!has_value_help(arg)) {
        return 0;
    }
    for (u32 i = 0; i < arg.list_count; ++i) {
        fwk_printf(ctx, "\nWhen \"%s\" is set to \"%s\":\n", arg.name.c_str(), arg.list[i].c_str());
        fwk_print(ctx, "\n");
        fwk_print(ctx, arg.value_help[i]);
        fwk_print(ctx, "\n");
    }
    return 1;
}

// The table pointer and flags are checked first because the flags decide whether a null ctx is
// allowed; the program path and help info follow.
u8 print_program_usage(global_context* ctx, arg_proc_context* args, const char* program_path) {
    if (args == nullptr) {
        fwk_error(ctx, "print_program_usage(): Invalid null argument processing context pointer");
        return 0;
    }
    if (check_flags(ctx, args->processing_flags) == 0) {
        return 0;
    }
    if (ctx == nullptr && (args->processing_flags & PROC_CTX_REQUIRED) != 0) {
        return null_context_error("print_program_usage");
    }
    if (program_path == nullptr) {
        fwk_error(ctx, "print_program_usage(): Pointer to program name may not be null");
        return 0;
    }
    program_help_info* help = args->help_info;
    if (help == nullptr) {
        fwk_error(ctx, "print_program_usage(): Pointer to program help info structure may not be "
                       "null");
        return 0;
    }

    // USAGE_FULL wins over USAGE_BRIEF, which wins over USAGE_VERSION; with none set a warning is
    // printed and full mode is used.
    bool full = true;
    bool version = false;
    if ((help->usage_flags & USAGE_FULL) != 0) {
        full = true;
    } else if ((help->usage_flags & USAGE_BRIEF) != 0) {
        full = false;
    } else if ((help->usage_flags & USAGE_VERSION) != 0) {
        version = true;
    } else {
        fwk_print(ctx, "\nprint_program_usage(): WARNING: Usage flags not set properly.  "
                       "Defaulting to full mode.\n");
    }

    // The basename is taken before the banner, so a bad program path stops the output before
    // anything is printed.
    std::string base;
    if (basename(ctx, program_path, &base, 0) == 0) {
        fwk_error(ctx, "print_program_usage(): Failed getting basename of program");
        return 0;
    }
    base = shown_text(base); // the name the program was started by

    // The banner is called in every mode with the usage flags; version mode prints nothing else.
    if (help->banner != nullptr) {
        help->banner(ctx, help->usage_flags);
    }
    if (version) {
        return 1;
    }

    // A table without groups is shown as one implicit group "arguments"; since arguments are
    // matched to groups by index, only arguments whose group is 0 then appear in full mode.
    std::vector<arg_group> implicit;
    const std::vector<arg_group>* groups = &help->groups;
    if (groups->empty()) {
        implicit.push_back({"arguments", "", ""});
        groups = &implicit;
    }
    std::string synopsis;
    // The synopsis lists group names as "<input> <output>"; an empty name stops the usage before
    // the general text is printed.
    for (std::size_t i = 0; i < groups->size(); ++i) {
        const std::string& name = (*groups)[i].name;
        if (name.empty()) {
            fwk_errorf(ctx,
                       "print_program_usage(): Argument group name at index %lu is null pointer "
                       "/ null string",
                       static_cast<unsigned long>(i));
            return 0;
        }
        synopsis += strprintf(i == 0 ? "<%s>" : " <%s>", name.c_str());
    }
    // Built once and passed to every print_argument call instead of per boolean argument.
    std::string bools;
    if (list_valid_bool_strings(ctx, &bools, bool_list_size, '|') == 0) {
        fwk_error(ctx, "print_program_usage(): Failed getting list of valid boolean input strings");
        return 0;
    }

    const char* b = base.c_str();
    if (full) {
        if (!help->description1.empty()) {
            fwk_print(ctx, "\n");
            fwk_print(ctx, help->description1);
            fwk_print(ctx, "\n");
        }
        if (!help->description2.empty()) {
            fwk_print(ctx, "\n");
            fwk_print(ctx, help->description2);
            fwk_print(ctx, "\n");
        }
        fwk_printf(ctx, "\n\n%s usage is:\n\n%s %s\n\n", b, b, synopsis.c_str());
        fwk_print(ctx, "All arguments are listed under exactly one argument group.\n\n");
        fwk_print(ctx, "All arguments may be specified using named syntax.\n");
        fwk_print(ctx, "Mandatory arguments may also be specified using positional syntax.\n\n");
        fwk_print(ctx, "Arguments specified using named syntax can occur in any order.\n");
        fwk_print(ctx, "Arguments specified using positional syntax must occur in exact\n  "
                       "positional order.\n\n");
        fwk_print(ctx, "Argument names are not case-sensitive.\n");
        fwk_print(ctx, "Argument values are case-sensitive in general.\n");
        fwk_print(ctx, "The argument value for a specific argument may be coerced\n  to "
                       "upper-case or lower-case.\n\n");
        fwk_printf(ctx, "Built-in boolean arguments are: %s, %s, and %s.\n\n", "Help", "Version",
                   "ShowArgValues");
        fwk_printf(ctx, "%s          displays this message and skips processing other arguments.\n",
                   "Help");
        fwk_printf(ctx, "%s       displays the version, then skips processing other arguments.\n",
                   "Version");
        fwk_printf(ctx,
                   "%s displays all argument values after successfully handling\n"
                   "                all arguments.\n",
                   "ShowArgValues");

        // An argument is printed under the group whose index equals its group field, so it appears
        // at most once, and one whose group matches no index is left out of full mode.
        for (std::size_t g = 0; g < groups->size(); ++g) {
            const arg_group& group = (*groups)[g];
            fwk_printf(ctx, "\n\n\nArgument group <%s>:\n", group.name.c_str());
            for (const std::string* text : {&group.text1, &group.text2}) {
                if (!text->empty()) {
                    fwk_print(ctx, "\n");
                    fwk_print(ctx, *text);
                    fwk_print(ctx, "\n");
                }
            }
            for (u32 i = 0; i < args->args.size(); ++i) {
                if (args->args[i].group == g && print_argument(ctx, *args, i, true, bools) == 0) {
                    return 0;
                }
            }
        }
    } else {
        // Brief mode ignores groups and prints every argument in table order.
        fwk_printf(ctx, "\n%s usage is:\n\n", b);
        for (u32 i = 0; i < args->args.size(); ++i) {
            if (print_argument(ctx, *args, i, false, bools) == 0) {
                return 0;
            }
        }
    }

    fwk_print(ctx, "\n");
    // In brief mode the built-in arguments line comes last; full mode described them before the
    // groups.
    if (!full) {
        fwk_printf(ctx, "Built-in boolean arguments are: %s, %s, and %s.\n", "Help", "Version",
                   "ShowArgValues");
    }
    return 1;
}
