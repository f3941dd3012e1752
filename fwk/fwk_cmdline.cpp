/*
 * Processes argument tables from the command line and the properties file. handle_command_line
 * checks the processing flags and the table, then reads each argv word once: a name (or a
 * boolean's "no" form) stores a value, the built-ins Help, Version and ShowArgValues switch usage
 * or value display, and an unmatched word in a mandatory argument's position becomes its value. A
 * second pass runs in processing_order, configuration directory first, so handle_config_dir_arg
 * fills arguments from the properties file before defaults, defaulting functions, mandatory checks
 * and conversion. Every failure ends in hcl_run::fail.
 */
#include "fwk/fwk_cmdline.h"

#include "fwk/fwk_config.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_sort.h"
#include "fwk/fwk_usage.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The longest text a boolean word may have; both bool_string_to_bool_value and
// standard_boolean_validator refuse anything longer outright.
constexpr u32 max_bool_text_length = 512;
// The most comma-separated items string_list_list_validator splits out; list_to_array is handed a
// table of this many slots.
constexpr u32 max_list_list_items = 256;
// The upper bound, terminating zero included, on the text an "all" value expands to.
// string_list_expand_all lowers it further to the argument's own max_value_length + 1.
constexpr u32 expand_all_max_size = 1290;

// Character work in the "C" locale, whatever the process locale is.
char lower_char(char c) {
    // Only ASCII A-Z change. Every other byte, those above 0x7f included, is kept as it is, so
    // multibyte UTF-8 sequences are never altered.
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'A' && u <= 'Z') ? static_cast<char>(u - 'A' + 'a') : c;
}

char upper_char(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') ? static_cast<char>(u - 'a' + 'A') : c;
}

std::string lower_copy(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lower_char(c);
    }
    return out;
}

// Lower case is applied before upper case, so an argument with both flags ends upper-cased. With
// neither flag the value stays as it was stored.
void apply_case(cmdline_arg& arg) {
    if ((arg.flags & ARG_LOWER_CASE) != 0) {
        for (char& c : arg.value) {
            c = lower_char(c);
        }
    }
    if ((arg.flags & ARG_UPPER_CASE) != 0) {
        for (char& c : arg.value) {
            c = upper_char(c);
        }
    }
}

// Whether a value of `len` characters is longer than the argument takes.
bool value_too_long(const cmdline_arg& arg, std::size_t len) {
    // Both bounds must hold: the argument's own max_value_length, and the global 4095 even when
    // the argument's max is larger (check_table reports such a table before any word is read).
    return len > max_value_length_limit || len > arg.max_value_length;
}

// The lengths line that follows a "value is too long" error.
void print_value_lengths(global_context* ctx, const cmdline_arg& arg, std::size_t len) {
    // Printed after a too-long report from the first pass, from a positional store and from the
    // properties pass alike, so each of them shows the same three numbers.
    fwk_printf(ctx, "\n\nLen is: %lu, Global max: %lu, Arg-level max: %lu\n\n",
               static_cast<unsigned long>(len), static_cast<unsigned long>(max_value_length_limit),
               static_cast<unsigned long>(arg.max_value_length));
}

// The setting a duplicate argument collides with.
void print_existing_setting(global_context* ctx, const cmdline_arg& arg) {
    fwk_print(ctx, "Existing setting is: \"");
    fwk_print(ctx, arg.name);
    fwk_print(ctx, "=");
    fwk_print(ctx, shown_text(arg.value));
    fwk_print(ctx, "\"\n\n");
}

// A list is usable only when list_count is nonzero and the vector holds at least that many
// entries, so a count larger than the vector never indexes past its end.
bool has_value_list(const cmdline_arg& arg) {
    return arg.list_count > 0 && arg.list.size() >= arg.list_count;
}

// strtol with base 0 into a 32-bit value: 0 on success, else the error number
// (ERANGE outside the 32-bit range, EINVAL when characters are left over).
int convert_integer(const std::string& text, s32* out) {
    // errno is cleared first because strtoll sets it only on failure; a value left over from an
    // earlier call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    // Base 0 reads a 0x prefix as hex and a leading 0 as octal: "010" gives 8, "0x10" gives 16,
    // and "08" stops at the '8', so it fails with EINVAL.
    long long value = std::strtoll(text.c_str(), &end, 0);
    int err = errno;
    // A value that fits a long long but not 32 bits becomes ERANGE: "2147483648" fails, while
    // "-2147483648" passes.
    if (err == 0 && (value < INT32_MIN || value > INT32_MAX)) {
        err = ERANGE;
    }
    // Trailing text after the number, as in "12abc" or "12 ", is refused.
    if (err == 0 && end != nullptr && *end != '\0') {
        err = EINVAL;
    }
    // out is written only on success, so a failed conversion leaves the caller's earlier value in
    // place.
    if (err == 0) {
        *out = static_cast<s32>(value);
    }
    return err;
}

struct syntax_names {
    // The syntax prefix is also put in front of every name when the first pass builds its match
    // forms.
    const char* prefix; // "", "-" or "--"
    bool named;
};

// Single dash wins over double dash, and either of them over named; check_processing_flags has
// already made sure exactly one is set. Named syntax reads name=value from one word, the dashed
// ones take the value from the next word.
syntax_names syntax_of(u32 flags) {
    if ((flags & PROC_SINGLE_DASH) != 0) {
        return {"-", false};
    }
    if ((flags & PROC_DOUBLE_DASH) != 0) {
        return {"--", false};
    }
    return {"", true};
}

// How a file named `word` is given where the argument `name` would take it:
// by name, or by position behind "./" so that it is no setting's word. A word
// holding '=' is given by name only, as no position takes it.
std::string file_name_hint(const syntax_names& syntax, const char* name, std::string_view word) {
    // Example: with named syntax, argument "InFile" and the word "Help", the hint is "InFile=Help
    // or ./Help"; with double-dash syntax it is "--InFile Help or ./Help".
    const std::string shown = shown_text(word);
    const std::string by_name =
        strprintf("%s%s%s%s", syntax.prefix, name, syntax.named ? "=" : " ", shown.c_str());
    if (word.find('=') != std::string_view::npos) {
        return "  A file of that name is given by name: " + by_name;
    }
    return "  A file of that name is given as " + by_name + " or ./" + shown;
}

// A setting's or built-in's word standing where it would otherwise be the value
// of a mandatory argument given by position: most likely a file of that name.
struct word_in_place {
    // argv_index is the word's place in argv. arg_index is always argv_index - 1, the mandatory
    // argument whose position the word takes.
    u32 argv_index;
    u32 arg_index;
    bool shows_usage; // Help or Version (not their negative forms)
};

// The run of handle_command_line: its phase prefix and the bits of state the
// failure path needs.
struct hcl_run {
    // Holds references only: ctx and args belong to the caller of handle_command_line and must
    // outlive the run.
    global_context* ctx;
    arg_proc_context* args;
    const char* program = nullptr;
    // The prefix printed with conversion errors and with the cleanup success line;
    // handle_command_line moves it along as it enters each stage.
    const char* phase = "HCL(ValidArgs)> ";
    // False under PROC_NO_USAGE; then neither fail nor the Help/Version path prints any usage.
    bool usage_allowed = true;
    const char* const* argv = nullptr;
    syntax_names syntax{"", true};
    // Filled during the first pass; only print_file_hints and refuse_usage_with_job read it.
    std::vector<word_in_place> words_in_place{};

    // After a refused command line: how each file named like a setting, that
    // the line holds in a mandatory argument's place, is given instead.
    void print_file_hints() const {
        // Called only after a refusal, so every word noted in a mandatory argument's place is
        // reported, whether or not that word caused the failure.
        for (const word_in_place& w : words_in_place) {
            // A null argv entry is shown as an empty word, as the first pass reads it.
            const std::string_view word = argv[w.argv_index] != nullptr ? argv[w.argv_index] : "";
            const char* name = args->args[w.arg_index].name.c_str();
            fwk_errorf(ctx,
                       "handle_command_line(): argv[%lu]; \"%s\" in the place of argument "
                       "\"%s\" is read as a setting's word, not as that argument's value.\n%s",
                       static_cast<unsigned long>(w.argv_index), shown_text(word).c_str(), name,
                       file_name_hint(syntax, name, word).c_str());
        }
    }

    // Prints the argument text shown after a failure of one command-line word.
    void print_arg_text(std::string_view word, const char* dash_value, bool short_end) const {
        // dash_value is the separate value word of the dashed syntaxes, shown after the argument's
        // own word. short_end ends the line with one newline instead of two.
        fwk_print(ctx, "\nArgument text is: \"");
        fwk_print(ctx, shown_text(word));
        if (dash_value != nullptr) {
            fwk_print(ctx, " ");
            fwk_print(ctx, shown_text(dash_value));
        }
        fwk_print(ctx, short_end ? "\"\n" : "\"\n\n");
    }

    u8 print_usage_with(u32 flags, const char* failure) const {
        // help_info can still be null here when fail runs for a failure found before
        // handle_command_line reached its help_info check.
        program_help_info* help = args->help_info;
        if (help == nullptr) {
            if (print_program_usage(ctx, args, program) == 0) {
                fwk_error(ctx, failure);
            }
            return 1;
        }
        // The flags are swapped in for this one call and put back afterwards, so the Help and
        // Version bits the first pass set survive. The method returns 1 whether or not printing
        // worked; a printing failure is only reported.
        u32 saved = help->usage_flags;
        help->usage_flags = flags;
        if (print_program_usage(ctx, args, program) == 0) {
            fwk_error(ctx, failure);
        }
        help->usage_flags = saved;
        return 1;
    }

    // Every failure after the first checks ends here: the cleanup function runs,
    // then the brief usage is shown.
    u8 fail() const {
        // The cleanup function runs on every path through here, those that fail before init_fn was
        // called (such as bad processing flags) included.
        if (args->cleanup_fn != nullptr) {
            if (args->cleanup_fn(ctx, args, 0) != 0) {
                fwk_printf(ctx,
                           "\n%sCommand-line argument processing cleanup function succeeded "
                           "[err]\n",
                           phase);
            } else {
                fwk_error(ctx, "handle_command_line(): Command-line argument processing cleanup "
                               "function failed [err]");
            }
        }
        if (usage_allowed) {
            print_usage_with(USAGE_BRIEF, "handle_command_line(): Program usage info routine "
                                          "failed [err]");
        }
        // Always 0, so callers can write return run.fail().
        return 0;
    }
};

u8 check_processing_flags(global_context* ctx, u32 flags) {
    // PROC_VALID_BITS is 0x17333: the four groups checked below (0x3, 0x30, 0x300, 0x7000) plus
    // PROC_NO_USAGE (0x10000). Any other bit is refused before the groups are looked at.
    if ((flags & ~PROC_VALID_BITS) != 0) {
        fwk_errorf(ctx,
                   "handle_command_line(): Flags has extra bits set (Input bits: 0x%08lx, Valid "
                   "bits: 0x%08lx)",
                   static_cast<unsigned long>(flags), static_cast<unsigned long>(PROC_VALID_BITS));
        return 0;
    }
    struct pair_check {
        u32 bits;
        const char* none;
        const char* both;
    };
    static const pair_check checks[] = {
        {PROC_CTX_OPTIONAL | PROC_CTX_REQUIRED,
         "handle_command_line(): Must specify an option to handle global memory context pointer",
         "handle_command_line(): Must specify exactly one option to handle global memory context "
         "pointer"},
        {PROC_UNKNOWN_FAILS | PROC_UNKNOWN_TOLERATED,
         "handle_command_line(): Must specify an option to handle unknown arguments",
         "handle_command_line(): Must specify exactly one option to handle unknown arguments"},
        {PROC_VALUES_HIDDEN | PROC_VALUES_SHOWN,
         "handle_command_line(): Must specify whether to display arguments",
         "handle_command_line(): Must specify exactly one option for displaying arguments"},
        {PROC_SINGLE_DASH | PROC_DOUBLE_DASH | PROC_NAMED,
         "handle_command_line(): Must specify a command-line argument format (syntax)",
         "handle_command_line(): Must specify exactly one command-line argument format (syntax)"},
    };
    // Each group needs exactly one bit. Setting 0x3 for the context group gives popcount 2 and the
    // "exactly one" message, 0 gives the "must specify" message. Checking stops at the first bad
    // group.
    for (const pair_check& check : checks) {
        u32 set = flags & check.bits;
        if (set == 0) {
            fwk_error(ctx, check.none);
            return 0;
        }
        if (std::popcount(set) != 1) {
            fwk_error(ctx, check.both);
            return 0;
        }
    }
    return 1;
}

// Checks the table before any word is read; every fault is reported.
u8 check_table(global_context* ctx, arg_proc_context* args) {
    // Unlike check_processing_flags it goes on after a fault, so one call reports every badly set
    // up argument before the summary.
    bool faults = false;
    bool order_fault = false;
    u32 last_mandatory = 0;
    u32 first_optional = 0;
    bool seen_optional = false;
    u32 config_args = 0;
    const std::string* first_config_name = nullptr;
    auto print_name = [&](const cmdline_arg& arg) {
        fwk_print(ctx, "\nArgument Name is: \"");
        fwk_print(ctx, arg.name);
        fwk_print(ctx, "\"\n\n");
    };
    for (u32 i = 0; i < args->args.size(); ++i) {
        const cmdline_arg& arg = args->args[i];
        // All mandatory arguments must come before the first other one, since the first pass maps
        // argv[i] to args[i - 1] by position. For the layout mandatory, mandatory, optional,
        // mandatory the message names argument 03 after argument 02.
        if ((arg.flags & ARG_REQUIRED_CMDLINE) != 0) {
            if (seen_optional) {
                order_fault = true;
            }
            last_mandatory = i;
        } else if (!seen_optional) {
            seen_optional = true;
            first_optional = i;
        }
        if (arg.max_name_length > max_name_length_limit) {
            fwk_errorf(ctx,
                       "handle_command_line(): Max name length %lu is longer than global max %lu",
                       static_cast<unsigned long>(arg.max_name_length),
                       static_cast<unsigned long>(max_name_length_limit));
            print_name(arg);
            faults = true;
        }
        if (arg.max_value_length > max_value_length_limit) {
            fwk_errorf(ctx,
                       "handle_command_line(): Max value length %lu is longer than global max %lu",
                       static_cast<unsigned long>(arg.max_value_length),
                       static_cast<unsigned long>(max_value_length_limit));
            print_name(arg);
            faults = true;
        }
        // The configuration argument is recognized by its defaulting function alone. Only one is
        // allowed, because it loads the single properties file; the second and every later one is
        // reported with the first one's name.
        if (arg.defaulting == handle_config_dir_arg) {
            ++config_args;
            if (config_args == 1) {
                first_config_name = &arg.name;
            } else {
                fwk_errorf(ctx,
                           "handle_command_line(): %lu arguments set up for the configuration "
                           "directory",
                           static_cast<unsigned long>(config_args));
                fwk_print(ctx, "\nFirst   config dir argument name is: \"");
                fwk_print(ctx, *first_config_name);
                fwk_print(ctx, "\"\n");
                fwk_print(ctx, "Current config dir argument name is: \"");
                fwk_print(ctx, arg.name);
                fwk_print(ctx, "\"\n");
                faults = true;
            }
        }
        // Every table carries a default text; an empty one stands for none.
        if ((arg.flags & ARG_DEFAULT_FROM_TEXT) != 0 && arg.default_text.empty()) {
            fwk_error(ctx, "handle_command_line(): Default-from-string specified, but "
                           "default-value string is null pointer");
            print_name(arg);
            faults = true;
        }
    }
    // An order fault returns before the general summary, so that line is not printed even when
    // other faults were reported as well.
    if (order_fault) {
        fwk_errorf(ctx,
                   "handle_command_line(): Mandatory argument %02lu specified after "
                   "non-mandatory argument %02lu",
                   static_cast<unsigned long>(last_mandatory),
                   static_cast<unsigned long>(first_optional));
        return 0;
    }
    if (faults) {
        fwk_error(ctx, "handle_command_line(): At least one command line argument structure "
                       "element is set up incorrectly");
        return 0;
    }
    return 1;
}

// Marks a value just stored from the command line, applies case rules, "all"
// and the validator. Returns 0 after reporting a failure.
u8 after_cmdline_store(const hcl_run& run, u32 index, u32 argv_index, std::string_view word,
                       const char* dash_value) {
    global_context* ctx = run.ctx;
    cmdline_arg& arg = run.args->args[index];
    // Clearing ARG_NO_VALUE here is what repeat handling, the properties pass and the mandatory
    // check later read as the command line having set this argument.
    arg.flags &= ~ARG_NO_VALUE;
    arg.flags |= ARG_FROM_CMDLINE;
    // Case rules run first, so the "all" test and the validator see the folded text.
    apply_case(arg);
    // For a string list the text "all", in any case, is replaced by every list entry joined with
    // commas, before the validator looks at the value.
    if ((arg.flags & ARG_TYPE_STRING_LIST) != 0 &&
        string_list_expand_all(ctx, run.args->args, index) == 0) {
        fwk_errorf(ctx,
                   "handle_command_line(): argv[%lu]; Failed trying to handle possible \"all\" "
                   "value\n\n",
                   static_cast<unsigned long>(argv_index));
        run.print_arg_text(word, dash_value, true);
        return 0;
    }
    if (arg.validator != nullptr && arg.validator(ctx, run.args, index) == 0) {
        fwk_errorf(ctx,
                   "handle_command_line(): argv[%lu]; Argument value on command line failed "
                   "validation",
                   static_cast<unsigned long>(argv_index));
        run.print_arg_text(word, dash_value, false);
        return 0;
    }
    return 1;
}

// The name part of a command-line word: the text before its first '=' (the
// whole word without one), cut to the longest name and lower-cased.
std::string name_part_of(std::string_view word) {
    // npos passes through min as the name limit, so a word without '=' is also cut at 511
    // characters. Example: "--InFile=a=b" gives "--infile".
    const std::size_t eq = word.find('=');
    return lower_copy(word.substr(0, std::min<std::size_t>(eq, max_name_length_limit)));
}

// Stores a word given in the position of the mandatory argument `index`. A
// word holding '=' or longer than the argument takes is refused: cut at either
// place it would name another file than the one typed. Returns 0 after
// reporting a failure.
u8 store_positional(const hcl_run& run, const syntax_names& syntax, u32 index, u32 argv_index,
                    std::string_view word) {
    global_context* ctx = run.ctx;
    cmdline_arg& arg = run.args->args[index];
    const char* name = arg.name.c_str();
    // Example: with named syntax, "x=y" in the place of InFile is refused with the hint
    // "InFile=x=y".
    if (word.find('=') != std::string_view::npos) {
        fwk_errorf(ctx,
                   "handle_command_line(): argv[%lu]; Value of argument \"%s\" holds '=' and "
                   "cannot be given by position.\n  Give it by name: %s%s%s%s",
                   static_cast<unsigned long>(argv_index), name, syntax.prefix, name,
                   syntax.named ? "=" : " ", shown_text(word).c_str());
        return 0;
    }
    // Checked before anything is stored, so a refused word leaves the argument's value and flags
    // untouched.
    if (value_too_long(arg, word.size())) {
        fwk_errorf(ctx,
                   "handle_command_line(): argv[%lu]; Value of argument \"%s\" given by "
                   "position is too long\n\n",
                   static_cast<unsigned long>(argv_index), name);
        run.print_arg_text(word, nullptr, false);
        print_value_lengths(ctx, arg, word.size());
        return 0;
    }
    // Nothing is stored for a word in this place unless it matched no setting or built-in; a word
    // that names a setting there is read as that setting and only noted for a hint.
    arg.value = std::string(word);
    return after_cmdline_store(run, index, argv_index, word, nullptr);
}

// The line of the properties file whose value `slot` holds (0 when unknown).
unsigned long line_of(const std::vector<std::string>& slots,
                      const std::vector<unsigned long>& lines, const std::string* slot) {
    // Matches by address, not by text, so two settings with equal values still get their own line
    // numbers; a pointer to a copy gives 0.
    for (std::size_t i = 0; i < slots.size() && i < lines.size(); ++i) {
        if (&slots[i] == slot) {
            return lines[i];
        }
    }
    return 0;
}

void print_value_line(global_context* ctx, const std::string& value) {
    fwk_print(ctx, "\nArgument value is: \"");
    fwk_print(ctx, shown_text(value));
    fwk_print(ctx, "\"\n");
}

// Second pass over one argument: default, defaulting function, external setup,
// mandatory check, conversion. Returns 0 after reporting a failure.
u8 second_pass_argument(const hcl_run& run, u32 index) {
    global_context* ctx = run.ctx;
    arg_proc_context* args = run.args;
    cmdline_arg& arg = args->args[index];
    const char* name = arg.name.c_str();

    // The default text applies only when neither the command line nor the properties file gave a
    // value. It is cut to max_value_length and validated like any given value.
    if ((arg.flags & ARG_DEFAULT_FROM_TEXT) != 0 && (arg.flags & ARG_NO_VALUE) != 0) {
        arg.value = arg.default_text.substr(0, arg.max_value_length);
        arg.flags &= ~ARG_NO_VALUE;
        arg.flags |= ARG_FROM_DEFAULT;
        if (arg.validator != nullptr && arg.validator(ctx, args, index) == 0) {
            fwk_errorf(ctx,
                       "handle_command_line(): Default value for argument \"%s\" failed "
                       "validation.",
                       name);
            print_value_line(ctx, arg.value);
            return 0;
        }
    }
    if (arg.defaulting != nullptr) {
        // The copy holds at most 4095 characters; the validator runs again only when the value
        // after the defaulting function differs from it.
        std::string before = arg.value.substr(0, max_value_length_limit);
        if (arg.defaulting(ctx, args, index) == 0) {
            fwk_errorf(ctx,
                       "handle_command_line(): Argument value defaulting function for "
                       "argument \"%s\" failed",
                       name);
            print_value_line(ctx, arg.value);
            return 0;
        }
        if (arg.value != before && arg.validator != nullptr &&
            arg.validator(ctx, args, index) == 0) {
            fwk_errorf(ctx,
                       "handle_command_line(): Argument \"%s\" value set up by function call "
                       "failed validation.",
                       name);
            print_value_line(ctx, arg.value);
            return 0;
        }
    }
    // External setup runs for arguments with and without a value; the sample one returns 1 at once
    // when there is none.
    if (arg.external_setup != nullptr && arg.external_setup(ctx, args, index) == 0) {
        fwk_errorf(ctx,
                   "handle_command_line(): External value setup function for argument \"%s\" "
                   "failed",
                   name);
        print_value_line(ctx, arg.value);
        return 0;
    }
    // The mandatory check comes after defaulting, so a mandatory argument may get its value from
    // its default text, the properties file or its defaulting function instead of the command
    // line.
    if ((arg.flags & ARG_REQUIRED_CMDLINE) != 0 && (arg.flags & ARG_NO_VALUE) != 0) {
        fwk_errorf(ctx, "handle_command_line(): Mandatory argument \"%s\" has no value", name);
        return 0;
    }
    // Integer wins over boolean when both type bits are set. converted_value is written only after
    // a successful conversion.
    if ((arg.flags & ARG_TYPE_INTEGER) != 0) {
        s32 converted = 0;
        int err = convert_integer(arg.value, &converted);
        if (err != 0) {
            fwk_errorf(ctx, "handle_command_line(): Error calling strtol() for argument \"%s\"",
                       name);
            fwk_printf(ctx, "%sArgument value is: \"", run.phase);
            fwk_print(ctx, shown_text(arg.value));
            fwk_print(ctx, "\"\n");
            fwk_print_system_error(ctx, err);
            return 0;
        }
        arg.converted_value = converted;
    } else if ((arg.flags & ARG_TYPE_BOOLEAN) != 0) {
        u8 converted = 0;
        // Stores 1 or 0 in converted_value. bool_string_to_bool_value refuses empty text, so a
        // boolean that reaches this point with no value fails here.
        if (bool_string_to_bool_value(ctx, arg.value.c_str(), &converted) == 0) {
            fwk_errorf(ctx,
                       "handle_command_line(): Error converting boolean string to boolean "
                       "value for argument \"%s\"",
                       name);
            fwk_printf(ctx, "%sArgument value is: \"", run.phase);
            fwk_print(ctx, shown_text(arg.value));
            fwk_print(ctx, "\"\n");
            return 0;
        }
        arg.converted_value = converted;
    }
    return 1;
}

// The one message of a line that gives Help or Version with a job: it names
// the word (the one in a mandatory argument's place when there is one, else
// `usage_word`, the Help or Version in force) and how a file of that name is
// given.
void refuse_usage_with_job(const hcl_run& run, u32 usage_word, const std::string& help_name_part) {
    // The first noted word that is the positive Help or Version wins, so the refusal names that
    // word rather than the last Help or Version in force.
    const word_in_place* placed = nullptr;
    for (const word_in_place& w : run.words_in_place) {
        if (w.shows_usage) {
            placed = &w;
            break;
        }
    }
    const u32 at = placed != nullptr ? placed->argv_index : usage_word;
    const std::string_view word = run.argv[at] != nullptr ? run.argv[at] : "";
    // Only two built-ins reach here: any word whose name part is not Help's is reported as
    // Version.
    const char* builtin_name = name_part_of(word) == help_name_part ? "Help" : "Version";
    if (placed != nullptr) {
        const char* name = run.args->args[placed->arg_index].name.c_str();
        fwk_errorf(run.ctx,
                   "handle_command_line(): argv[%lu]; \"%s\" in the place of argument \"%s\" "
                   "is the built-in word %s, which is given alone or with settings: no job is "
                   "done.\n%s",
                   static_cast<unsigned long>(at), shown_text(word).c_str(), name, builtin_name,
                   file_name_hint(run.syntax, name, word).c_str());
        return;
    }
    // With no such word in a mandatory place, the hint uses the placeholder "<argument>", as no
    // one argument is known to be meant.
    fwk_errorf(run.ctx,
               "handle_command_line(): argv[%lu]; The built-in word \"%s\" is given alone or "
               "with settings, not with an action or a file: no job is done.\n%s",
               static_cast<unsigned long>(at), shown_text(word).c_str(),
               file_name_hint(run.syntax, "<argument>", word).c_str());
}

// Value display after the second pass; 0 when a print function failed.
u8 show_values(global_context* ctx, arg_proc_context* args) {
    // A failing print function does not stop the listing: every argument is shown, and one summary
    // error follows.
    bool failed = false;
    fwk_print(ctx, "\n\nArgument Values are:\n\n");
    for (u32 i = 0; i < args->args.size(); ++i) {
        cmdline_arg& arg = args->args[i];
        // An argument with its own print function is shown only by that function, without the
        // source marks below.
        if (arg.value_print != nullptr) {
            if (arg.value_print(ctx, args, i) == 0) {
                fwk_errorf(ctx,
                           "handle_command_line(): Custom print function for argument \"%s\" "
                           "failed",
                           arg.name.c_str());
                fwk_print(ctx, "Argument value is: \"");
                fwk_print(ctx, shown_text(arg.value));
                fwk_print(ctx, "\"\n\n");
                failed = true;
            }
            continue;
        }
        bool has_value = (arg.flags & ARG_NO_VALUE) == 0;
        // Four y/n marks in the order has value, from default, from properties, from command line.
        // A value read from the file and never defaulted shows [VyDnFyLn].
        std::string code = strprintf("V%cD%cF%cL%c", has_value ? 'y' : 'n',
                                     (arg.flags & ARG_FROM_DEFAULT) != 0 ? 'y' : 'n',
                                     (arg.flags & ARG_FROM_PROPERTIES) != 0 ? 'y' : 'n',
                                     (arg.flags & ARG_FROM_CMDLINE) != 0 ? 'y' : 'n');
        if (!has_value) {
            fwk_printf(ctx, "[%s] Argument \"%s\" has no value\n", code.c_str(), arg.name.c_str());
            continue;
        }
        fwk_printf(ctx, "[%s] Argument \"%s\"=\"", code.c_str(), arg.name.c_str());
        fwk_print(ctx, shown_text(arg.value));
        fwk_print(ctx, "\"");
        if ((arg.flags & ARG_TYPE_INTEGER) != 0) {
            fwk_printf(ctx, " (signed_intger: %ld)\n", static_cast<long>(arg.converted_value));
        } else if ((arg.flags & ARG_TYPE_BOOLEAN) != 0) {
            fwk_printf(ctx, " (boolean: %s)\n", arg.converted_value != 0 ? "TRUE" : "FALSE");
        } else {
            fwk_print(ctx, "\n");
        }
    }
    fwk_print(ctx, "\n");
    if (failed) {
        fwk_error(ctx, "handle_command_line(): At least one error occurred trying to print command "
                       "line arguments");
        return 0;
    }
    return 1;
}

} // namespace

// Returns 1 after a good line or after Help/Version were handled (help_version_handled tells the
// two apart) and 0 after any reported failure. The table's values, flags and processing_order are
// changed in place.
u8 handle_command_line(global_context* ctx, arg_proc_context* args, u32 argc,
                       const char* const* argv) {
    if (args == nullptr) {
        fwk_error(ctx, "handle_command_line(): Invalid null argument processing context pointer");
        return 0;
    }
    hcl_run run{ctx, args};
    const u32 flags = args->processing_flags;
    run.usage_allowed = (flags & PROC_NO_USAGE) == 0;
    // program stays null for argc 0 or a null argv; both of those are refused below, after the
    // flag check.
    if (argv != nullptr && argc >= 1) {
        run.program = argv[0];
    }
    run.argv = argv;

    // Flags are checked before the null context test, so bad flags are reported whatever ctx is.
    if (check_processing_flags(ctx, flags) == 0) {
        return run.fail();
    }
    // A null ctx is refused only under PROC_CTX_REQUIRED; under PROC_CTX_OPTIONAL the run goes on
    // with it.
    if (ctx == nullptr && (flags & PROC_CTX_REQUIRED) != 0) {
        return null_context_error("handle_command_line");
    }
    if (argc < 1) {
        fwk_error(ctx, "handle_command_line(): argc must be set to at least one (for program name "
                       "in argv[0])");
        return run.fail();
    }
    if (argv == nullptr) {
        fwk_error(ctx, "handle_command_line(): argv[] may not be a null pointer");
        return run.fail();
    }
    if (args->help_info == nullptr) {
        fwk_error(ctx, "handle_command_line(): Pointer to program help info structure may not be "
                       "null");
        return run.fail();
    }
    program_help_info* help = args->help_info;
    // Reset at the start, so a run that fails never reports Help or Version as handled by an
    // earlier call.
    args->help_version_handled = 0;

    run.phase = "HCL(IniFctn)> ";
    // The usage flags start as the processing flags plus USAGE_BRIEF; Help and Version words later
    // add or swap bits in them.
    help->usage_flags = flags | USAGE_BRIEF;
    if (args->init_fn != nullptr && args->init_fn(ctx, args, 0) == 0) {
        fwk_error(ctx, "handle_command_line(): Command-line argument processing initialization "
                       "function failed");
        return run.fail();
    }

    run.phase = "HCL(Integ)> ";
    // The table is checked only after init_fn has run, so init_fn may add or change entries first.
    if (check_table(ctx, args) == 0) {
        return run.fail();
    }

    // Both spellings of every name, lower-cased once.
    const syntax_names syntax = syntax_of(flags);
    // Example: under PROC_DOUBLE_DASH the name "LogFile" gives "--logfile" and "--nologfile". Both
    // forms and every word's name part are lower-cased, so matching ignores letter case.
    run.syntax = syntax;
    const u32 count = static_cast<u32>(args->args.size());
    std::vector<std::string> positive(count);
    std::vector<std::string> negative(count);
    for (u32 i = 0; i < count; ++i) {
        positive[i] = lower_copy(std::string(syntax.prefix) + args->args[i].name);
        negative[i] = lower_copy(std::string(syntax.prefix) + "no" + args->args[i].name);
    }
    struct builtin {
        std::string positive;
        std::string negative;
    };
    auto builtin_forms = [&](const char* name) {
        // The built-ins get the same prefix and "no" forms as the table names, so "--nohelp" turns
        // Help off under double-dash syntax.
        return builtin{lower_copy(std::string(syntax.prefix) + name),
                       lower_copy(std::string(syntax.prefix) + "no" + name)};
    };
    const builtin help_forms = builtin_forms("Help");
    const builtin version_forms = builtin_forms("Version");
    const builtin show_forms = builtin_forms("ShowArgValues");
    // Tests both forms of the three built-ins. It only decides whether a bare word in a positional
    // place is noted for a file hint.
    auto is_builtin = [&](const std::string& name_part) {
        for (const builtin* b : {&help_forms, &version_forms, &show_forms}) {
            if (name_part == b->positive || name_part == b->negative) {
                return true;
            }
        }
        return false;
    };

    bool help_on = false;
    bool version_on = false;
    // PROC_VALUES_SHOWN only sets the starting state; ShowArgValues and its "no" form on the line
    // override it, the last one winning.
    bool show_values_on = (flags & PROC_VALUES_SHOWN) != 0;
    bool errors = false;
    bool unrecognized = false;

    run.phase = "HCL(argv[])> ";
    // Index 0 stays empty so that name_parts[i] lines up with argv[i]; argv[0] is never matched.
    std::vector<std::string> name_parts(argc);
    for (u32 i = 1; i < argc; ++i) {
        name_parts[i] = name_part_of(argv[i] != nullptr ? argv[i] : "");
    }
    // Whether a word names the argument `index` (a setting by name).
    auto named_on_command_line = [&](u32 index) {
        // True when any word after argv[0] has the argument's positive name part.
        return std::find(name_parts.begin() + 1, name_parts.end(), positive[index]) !=
               name_parts.end();
    };
    // Whether argv[i] stands where a word would be the value of a mandatory
    // argument by position. One holding '=' while that argument is named
    // elsewhere on the line cannot be its value.
    auto in_positional_place = [&](u32 i, bool holds_eq) {
        // i - 1 < count keeps places beyond the table out. When args[0] and args[1] are mandatory
        // and args[2] is not, argv[1] and argv[2] are positional places and argv[3] is not.
        return i - 1 < count && (args->args[i - 1].flags & ARG_REQUIRED_CMDLINE) != 0 &&
               (!holds_eq || !named_on_command_line(i - 1));
    };
    // The last word that turned Help, and Version, on.
    u32 help_word = 0;
    // Both stay 0 unless a positive Help or Version word is seen; refuse_usage_with_job reads the
    // one in force.
    u32 version_word = 0;
    for (u32 i = 1; i < argc; ++i) {
        const std::string_view word = argv[i] != nullptr ? argv[i] : "";
        const std::size_t eq = word.find('=');
        const std::string& name_part = name_parts[i];
        const unsigned long argv_index = i;

        // count stands for no match. Each argument is tried positive form first, then negative, in
        // table order, so the first table entry that matches either way wins.
        u32 match = count;
        bool is_negative = false;
        // An empty word or one starting with '=' has an empty name part and matches nothing, so it
        // reaches the built-ins and the positional test.
        if (!name_part.empty()) {
            for (u32 j = 0; j < count; ++j) {
                if (name_part == positive[j]) {
                    match = j;
                    break;
                }
                if (name_part == negative[j]) {
                    match = j;
                    is_negative = true;
                    break;
                }
            }
        }

        // A setting's or built-in's bare word where a file of that name could
        // be meant (a word holding '=' is no file by position in any case).
        const bool positional_place = in_positional_place(i, eq != std::string_view::npos);
        // Noted only when the word is bare, matches a setting or built-in, and the mandatory
        // argument of that place is not named elsewhere on the line.
        if (positional_place && eq == std::string_view::npos &&
            (match < count || is_builtin(name_part)) && !named_on_command_line(i - 1)) {
            run.words_in_place.push_back(
                {i, i - 1,
                 name_part == help_forms.positive || name_part == version_forms.positive});
        }

        // Recognized but not allowed on the command line: an error, and the word is not tried as a
        // positional value either.
        if (match < count && (args->args[match].flags & ARG_NOT_ON_CMDLINE) != 0) {
            fwk_errorf(ctx,
                       "handle_command_line(): argv[%lu]; recognized argument, but not valiid on "
                       "command line",
                       argv_index);
            errors = true;
            continue;
        }
        // The negative form of a non-boolean is no name at all; it falls through
        // to the "not recognized" report below, past the built-ins and positions.
        if (match < count && !(is_negative && (args->args[match].flags & ARG_TYPE_BOOLEAN) == 0)) {
            cmdline_arg& arg = args->args[match];
            const char* table_name = arg.name.c_str();
            std::string value;
            const char* dash_value = nullptr;
            if ((arg.flags & ARG_TYPE_BOOLEAN) != 0) {
                // A boolean takes "Name" or "Name=" with nothing after it; any text after '=' is
                // an error. The stored value is the word True or False, which the second pass
                // converts.
                if (eq != std::string_view::npos && eq + 1 < word.size()) {
                    fwk_errorf(ctx,
                               "handle_command_line(): argv[%lu]; explicit value not allowed for "
                               "boolean argument",
                               argv_index);
                    fwk_printf(ctx, "\nExpected %s%s or %sno%s, but found (no)%s=<value>\n",
                               syntax.prefix, table_name, syntax.prefix, table_name, table_name);
                    errors = true;
                    continue;
                }
                value = is_negative ? "False" : "True";
            } else if (syntax.named) {
                // Named syntax needs nonempty text after the first '='; "Name=a=b" stores "a=b".
                if (eq == std::string_view::npos || eq + 1 == word.size()) {
                    fwk_errorf(ctx, "handle_command_line(): argv[%lu]; Argument has no value",
                               argv_index);
                    if (eq == std::string_view::npos) {
                        fwk_printf(ctx, "\nExpected %s=<value>, but got %s\n", table_name,
                                   table_name);
                    } else {
                        fwk_printf(ctx, "\nExpected %s=<value>, but got %s=\n", table_name,
                                   table_name);
                    }
                    errors = true;
                    continue;
                }
                value = std::string(word.substr(eq + 1));
            } else {
                // Dashed syntaxes take the next word as the value. An empty or null next word is
                // consumed along with the error so it is not read as another argument; a name at
                // the end of the line is reported alone.
                if (i + 1 >= argc || argv[i + 1] == nullptr || argv[i + 1][0] == '\0') {
                    if (i + 1 < argc) {
                        ++i; // the empty value word is consumed
                    }
                    fwk_errorf(ctx, "handle_command_line(): argv[%lu]; Argument has no value",
                               argv_index);
                    errors = true;
                    continue;
                }
                ++i;
                dash_value = argv[i];
                value = dash_value;
            }

            // Repeat rules apply only when an earlier word already gave this argument a value.
            // With neither REPEAT_ERROR nor REPEAT_KEEP_FIRST the later word replaces it.
            if ((arg.flags & ARG_NO_VALUE) == 0) {
                if ((arg.flags & ARG_REPEAT_ERROR) != 0) {
                    fwk_errorf(ctx,
                               "handle_command_line(): argv[%lu]; Argument is already set, and no "
                               "duplicates allowed",
                               argv_index);
                    fwk_print(ctx, "\nArgument text    is: \"");
                    fwk_print(ctx, shown_text(word));
                    fwk_print(ctx, "\"\n");
                    print_existing_setting(ctx, arg);
                    errors = true;
                    continue;
                }
                // Keep-first drops the later word silently, without length or validation checks.
                if ((arg.flags & ARG_REPEAT_KEEP_FIRST) != 0) {
                    continue;
                }
            }
            // The length check comes after the repeat rules, so a too-long repeat under keep-first
            // is never reported.
            if (value_too_long(arg, value.size())) {
                fwk_errorf(ctx, "handle_command_line(): argv[%lu]; Argument value is too long\n\n",
                           argv_index);
                run.print_arg_text(word, dash_value, false);
                print_value_lengths(ctx, arg, value.size());
                errors = true;
                continue;
            }
            arg.value = std::move(value);
            // Messages name the argument's own word, not the value word a dash
            // syntax took after it.
            if (after_cmdline_store(run, match, static_cast<u32>(argv_index), word, dash_value) ==
                0) {
                errors = true;
            }
            continue;
        }

        // Only words that matched no table entry reach the built-ins, so a table argument named
        // like a built-in shadows it.
        if (match == count) {
            // Text after a '=' is ignored for the built-ins.
            if (name_part == help_forms.positive) {
                // The last Help or Version word decides; a later "noHelp" turns an earlier "Help"
                // off again.
                help_word = i;
                help_on = true;
                help->usage_flags |= USAGE_FULL;
                continue;
            }
            if (name_part == help_forms.negative) {
                help_on = false;
                help->usage_flags &= ~USAGE_FULL;
                continue;
            }
            if (name_part == version_forms.positive) {
                version_word = i;
                version_on = true;
                // Version drops USAGE_BRIEF and sets USAGE_VERSION; noVersion swaps them back.
                help->usage_flags = (help->usage_flags & ~USAGE_BRIEF) | USAGE_VERSION;
                continue;
            }
            if (name_part == version_forms.negative) {
                version_on = false;
                help->usage_flags = (help->usage_flags & ~USAGE_VERSION) | USAGE_BRIEF;
                continue;
            }
            if (name_part == show_forms.positive) {
                show_values_on = true;
                continue;
            }
            if (name_part == show_forms.negative) {
                show_values_on = false;
                continue;
            }
            // A word in the position of a mandatory argument is its value; any
            // other word is an unknown setting.
            if (positional_place) {
                // positional_place already accounts for '=': a word holding one comes here only
                // when its argument is not named elsewhere, and store_positional then refuses it
                // with a hint to give it by name.
                if (store_positional(run, syntax, i - 1, i, word) == 0) {
                    errors = true;
                }
                continue;
            }
        }
        // Unrecognized words are kept apart from errors: under PROC_UNKNOWN_TOLERATED they are
        // reported but the line can still succeed.
        fwk_errorf(ctx, "handle_command_line(): argv[%lu]; Argument not recognized", argv_index);
        run.print_arg_text(word, nullptr, false);
        unrecognized = true;
    }

    // First-pass errors end the run before Help or Version is honored and before any default or
    // properties value is read.
    if (errors) {
        fwk_error(ctx, "handle_command_line(): At least one error occurred processing command line "
                       "arguments");
        run.print_file_hints();
        return run.fail();
    }
    if (unrecognized && (flags & PROC_UNKNOWN_FAILS) != 0) {
        fwk_error(ctx, "handle_command_line(): At least one unrecognized command line argument was "
                       "specified");
        run.print_file_hints();
        return run.fail();
    }

    // Help and Version stand alone or with settings. With an action or a file
    // on the line (any mandatory argument the line gives, by position or by
    // name) the word is most likely a file of that name: showing the usage
    // and ending with success would pass for the job nobody did.
    if ((help_on || version_on) &&
        std::any_of(args->args.begin(), args->args.end(), [](const cmdline_arg& arg) {
            // Example: with a mandatory first argument, "prog in.txt Help" stores in.txt by
            // position, so Help is refused with a hint, while "prog Help" alone shows the usage.
            return (arg.flags & ARG_REQUIRED_CMDLINE) != 0 && (arg.flags & ARG_FROM_CMDLINE) != 0;
        })) {
        refuse_usage_with_job(run, help_on ? help_word : version_word, help_forms.positive);
        return run.fail();
    }

    if (help_on || version_on) {
        run.phase = "HCL(ClnFctn)> ";
        // On this path a successful cleanup is not announced, unlike in fail.
        if (args->cleanup_fn != nullptr && args->cleanup_fn(ctx, args, 0) == 0) {
            fwk_error(ctx, "handle_command_line(): Command-line argument processing cleanup "
                           "function failed");
            return run.fail();
        }
        if (run.usage_allowed) {
            // The usage is printed under the flags the words set; for Help the brief usage follows
            // as well. Printing failures are reported, but the call still succeeds.
            if (print_program_usage(ctx, args, run.program) == 0) {
                fwk_error(ctx, "handle_command_line(): Program usage info routine failed "
                               "[help/version]");
            }
            if (help_on) {
                run.print_usage_with(USAGE_BRIEF,
                                     "handle_command_line(): Program usage info routine failed "
                                     "[help]");
            }
        }
        // help_version_handled tells the caller that no job should follow; the second pass did not
        // run, so the values are not complete.
        args->help_version_handled = 1;
        return 1;
    }

    // The configuration directory goes first: it fills the other arguments from
    // the properties file before their defaults are considered.
    run.phase = "HCL(Args[])> ";
    // Rebuilt on every call: the configuration argument first (check_table allows at most one),
    // then all the others in table order.
    args->processing_order.clear();
    for (u32 i = 0; i < count; ++i) {
        if (args->args[i].defaulting == handle_config_dir_arg) {
            args->processing_order.push_back(i);
        }
    }
    for (u32 i = 0; i < count; ++i) {
        if (args->args[i].defaulting != handle_config_dir_arg) {
            args->processing_order.push_back(i);
        }
    }
    bool second_pass_failed = false;
    for (u32 index : args->processing_order) {
        // Other failures let the pass go on, so every failing argument is reported in one run.
        if (second_pass_argument(run, index) == 0) {
            second_pass_failed = true;
            // A refused properties file leaves the other arguments with values
            // nobody checked: none of them is applied (the log is not opened).
            if (args->args[index].defaulting == handle_config_dir_arg) {
                break;
            }
        }
    }
    if (second_pass_failed) {
        fwk_error(ctx, "handle_command_line(): At least one error occurred in second pass through "
                       "command line arguments");
        run.print_file_hints();
        return run.fail();
    }

    // Values are shown only after a fully successful second pass.
    if (show_values_on) {
        run.phase = "HCL(Show)> ";
        if (show_values(ctx, args) == 0) {
            return run.fail();
        }
    }

    run.phase = "HCL(ClnFctn)> ";
    // The cleanup function runs exactly once on each path: here on success, in fail otherwise.
    if (args->cleanup_fn != nullptr && args->cleanup_fn(ctx, args, 0) == 0) {
        fwk_error(ctx, "handle_command_line(): Command-line argument processing cleanup function "
                       "failed");
        return run.fail();
    }
    args->help_version_handled = 0;
    return 1;
}

// Defaulting function of the configuration-directory argument. Without a command-line value it
// uses the module's default directory and succeeds quietly when no file is there; a directory the
// user gave must hold the file. It then loads the file into args->properties and fills every other
// argument found in it.
u8 handle_config_dir_arg(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("handle_config_dir_arg");
    }
    cmdline_arg* cfg = get_cmdline_arg(args, index);
    if (cfg == nullptr) {
        return 0;
    }
    if (args->config_module.empty()) {
        fwk_error(ctx, "handle_config_dir_arg(): Configuration module may not be a null string");
        return 0;
    }
    if (args->properties == nullptr) {
        fwk_error(ctx, "handle_config_dir_arg(): Configuration properties hash table may not be a "
                       "null pointer");
        return 0;
    }
    const u32 count = static_cast<u32>(args->args.size());
    // property_values needs one slot more than there are arguments; size - 1 of them are handed to
    // load_properties_hash.
    if (args->property_values.size() < static_cast<std::size_t>(count) + 1) {
        fwk_error(ctx, "handle_config_dir_arg(): Configuration values array may not be a null "
                       "pointer");
        return 0;
    }

    const bool from_user = (cfg->flags & ARG_NO_VALUE) == 0;
    std::string directory;
    if (!from_user) {
        if (get_default_config_directory(ctx, args->config_module.c_str(), &directory) == 0) {
            fwk_errorf(ctx,
                       "handle_config_dir_arg(): Failed getting default config directory for "
                       "module \"%s\"",
                       args->config_module.c_str());
            return 0;
        }
    } else {
        if (cfg->value.size() > max_dir_length) {
            // A cut directory could name another, existing directory.
            fwk_errorf(ctx,
                       "handle_config_dir_arg(): Config directory name too long (max= %lu, "
                       "actual= %lu)",
                       static_cast<unsigned long>(max_dir_length),
                       static_cast<unsigned long>(cfg->value.size()));
            return 0;
        }
        directory = cfg->value;
    }

    const std::string path = path_join(directory, properties_file_name(args->config_module));
    file_status st;
    int err = plat_stat(path.c_str(), st);
    // Only a not-found error counts as absence; any other stat failure goes on to the load, which
    // reports it.
    if (err != 0 && is_not_found_error(err)) {
        if (!from_user) {
            return 1;
        }
        fwk_error(ctx, "handle_config_dir_arg(): Config file does not exist.");
        fwk_print(ctx, "\nFile name is:\n\n");
        fwk_print(ctx, shown_text(path));
        fwk_print(ctx, "\n\n");
        return 0;
    }
    // The default directory is stored only when its file exists, so an absent default file leaves
    // the argument without a value.
    if (!from_user) {
        cfg->value = directory;
        cfg->flags &= ~ARG_NO_VALUE;
        cfg->flags |= ARG_FROM_DEFAULT;
    }

    hash_table* hash = args->properties;
    // The file may hold more settings than this table has: programs that share
    // a module share its file. Every slot the caller gave but the scratch one
    // takes a setting, so none of this table's settings is crowded out.
    const u32 entries = static_cast<u32>(args->property_values.size() - 1);
    // A line whose key misses one of this table's arguments only by letter
    // case, blanks or a byte-order mark is pointed out.
    std::vector<std::string_view> names;
    // The views point into args->args, which is not resized for the rest of this call.
    for (const cmdline_arg& arg : args->args) {
        names.emplace_back(arg.name);
    }
    // Values are read whole, so that one longer than its argument takes is
    // refused (naming its line) rather than cut into another value.
    std::vector<unsigned long> lines(args->property_values.size(), 0);
    // lines gets, for each value slot, the file line its value came from; line_of reads it back
    // for the messages below.
    if (load_properties_hash(ctx, path.c_str(), hash, args->property_values, entries,
                             max_property_line_read, property_keys{names}, lines) == 0) {
        fwk_error(ctx, "handle_config_dir_arg(): Failed loading properties hash from config file");
        return 0;
    }

    hash_node* node = nullptr;
    // The configuration argument itself may not appear in the file: a key with its name found
    // after loading is refused.
    if (find_in_hash(ctx, hash, cfg->name.c_str(), &node) == 0) {
        fwk_errorf(ctx,
                   "handle_config_dir_arg(): Error searching for argument \"%s\" in config "
                   "properties hash table\n",
                   cfg->name.c_str());
        return 0;
    }
    if (node != nullptr) {
        fwk_errorf(ctx, "handle_config_dir_arg(): Argument \"%s\" not allowed in config file.",
                   cfg->name.c_str());
        return 0;
    }
    // "{{{name}}}" in other values expands to the configuration directory.
    if (store_in_hash(ctx, hash, cfg->name.c_str(), 0, 0, &cfg->value) == 0) {
        fwk_errorf(ctx,
                   "handle_config_dir_arg(): Error saving token \"%s\" to properties hash "
                   "table\n",
                   cfg->name.c_str());
        return 0;
    }

    bool failed = false;
    // Failures are collected across all arguments, so one run reports each bad entry; only a
    // failed hash search returns at once.
    for (u32 i = 0; i < count; ++i) {
        if (i == index) {
            continue;
        }
        cmdline_arg& arg = args->args[i];
        const char* name = arg.name.c_str();
        node = nullptr;
        if (find_in_hash(ctx, hash, name, &node) == 0) {
            fwk_errorf(ctx,
                       "handle_config_dir_arg(): Error searching for argument \"%s\" in config "
                       "properties hash table\n",
                       name);
            return 0;
        }
        // Keys missing from the file are skipped unless the argument needs
        // ARG_REQUIRED_PROPERTIES.
        if (node == nullptr) {
            if ((arg.flags & ARG_REQUIRED_PROPERTIES) != 0) {
                fwk_errorf(ctx,
                           "handle_config_dir_arg(): Required argument \"%s\" not found in "
                           "config file.",
                           name);
                failed = true;
            }
            continue;
        }
        if ((arg.flags & ARG_NOT_IN_PROPERTIES) != 0) {
            fwk_errorf(ctx, "handle_config_dir_arg(): Argument \"%s\" not allowed in config file.",
                       name);
            failed = true;
            continue;
        }
        // A file value after a command-line value: PROPS_AFTER_CMDLINE_ERROR refuses it,
        // PROPS_AFTER_CMDLINE_IGNORED keeps the command line, and with neither flag the file value
        // replaces it.
        if ((arg.flags & ARG_FROM_CMDLINE) != 0) {
            if ((arg.flags & ARG_PROPS_AFTER_CMDLINE_ERROR) != 0) {
                fwk_errorf(ctx,
                           "handle_config_dir_arg(): Argument \"%s\" is already set, and no "
                           "duplicates allowed.",
                           name);
                print_existing_setting(ctx, arg);
                failed = true;
                continue;
            }
            if ((arg.flags & ARG_PROPS_AFTER_CMDLINE_IGNORED) != 0) {
                continue;
            }
        }
        const std::string& file_value = *static_cast<const std::string*>(node->payload);
        const unsigned long line = line_of(args->property_values, lines, &file_value);
        auto refuse_too_long = [&](std::size_t length) {
            fwk_errorf(ctx,
                       "handle_config_dir_arg(): Line %lu of the properties file; Argument \"%s\" "
                       "value is too long:\n\n%s\n",
                       line, name, shown_text(path).c_str());
            print_value_lengths(ctx, arg, length);
        };
        // Checked twice, on the raw file value and on the value after token expansion, since
        // expansion can lengthen it.
        if (value_too_long(arg, file_value.size())) {
            refuse_too_long(file_value.size());
            failed = true;
            continue;
        }
        std::string work = file_value;
        const std::string_view macro = config_path_macro;
        // A value starting with config_path_macro has that macro replaced by a token that names
        // the configuration argument, which expansion then turns into the directory; the rest of
        // the value follows unchanged.
        if (work.starts_with(macro)) {
            work = std::string(property_token_start) + cfg->name + property_token_end +
                   work.substr(macro.size());
            if (work.size() > max_property_value_length) {
                fwk_errorf(ctx,
                           "handle_config_dir_arg(): Expanded path for argument \"%s\" would be "
                           "too long.\n  Max= %lu, Actual= %lu",
                           name, static_cast<unsigned long>(max_property_value_length),
                           static_cast<unsigned long>(work.size()));
                failed = true;
                continue;
            }
        }
        std::string expanded;
        // Expansion runs on every value, with or without the macro, so any token of a name stored
        // in the hash is replaced.
        if (expand_property_tokens(ctx, work, &expanded, hash, property_token_start,
                                   property_token_end, args->trace_level) == 0) {
            fwk_errorf(ctx,
                       "handle_config_dir_arg(): Failed trying to expand property tokens in "
                       "value for argument \"%s\".",
                       name);
            failed = true;
            continue;
        }
        // Expansion can outgrow the argument's buffer; such a value is refused.
        if (value_too_long(arg, expanded.size())) {
            refuse_too_long(expanded.size());
            failed = true;
            continue;
        }
        arg.value = std::move(expanded);
        arg.flags &= ~ARG_NO_VALUE;
        arg.flags |= ARG_FROM_PROPERTIES;
        // From here a file value is handled as after a command-line store: case rules, "all"
        // expansion, then the validator.
        apply_case(arg);
        if ((arg.flags & ARG_TYPE_STRING_LIST) != 0 &&
            string_list_expand_all(ctx, args->args, i) == 0) {
            fwk_errorf(ctx,
                       "handle_config_dir_arg(): Argument \"%s\"; Failed trying to handle "
                       "possible \"all\" value",
                       name);
            failed = true;
            continue;
        }
        if (arg.validator != nullptr && arg.validator(ctx, args, i) == 0) {
            fwk_errorf(ctx,
                       "handle_config_dir_arg(): Argument \"%s\"; Argument value from config "
                       "file failed validation",
                       name);
            fwk_printf(ctx, "\nLine %lu of the properties file:\n\n%s\n", line,
                       shown_text(path).c_str());
            print_value_line(ctx, arg.value);
            failed = true;
            continue;
        }
    }
    // One summary error follows the individual reports, and the argument's second pass then fails.
    if (failed) {
        fwk_error(ctx, "handle_config_dir_arg(): An error occurred when cross-checking arguments "
                       "with config file entries.");
        return 0;
    }
    return 1;
}

// Case-blind match against the compare table: "YES" gives 1, "f" gives 0, "on" is refused. Null
// text, empty text, a null out pointer and text over 512 characters are each refused with their
// own message.
u8 bool_string_to_bool_value(global_context* ctx, const char* text, u8* out) {
    if (text == nullptr) {
        fwk_error(ctx, "bool_string_to_bool_value(): boolean value string may not be a null "
                       "pointer");
        return 0;
    }
    if (text[0] == '\0') {
        fwk_error(ctx, "bool_string_to_bool_value(): boolean value string may not be a null "
                       "string");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "bool_string_to_bool_value(): pointer to output boolean value may not be a "
                       "null pointer");
        return 0;
    }
    std::string_view view(text);
    if (view.size() > max_bool_text_length) {
        fwk_errorf(ctx,
                   "bool_string_to_bool_value(): Input boolean value string too long.  Current: "
                   "%lu, Max: %lu",
                   static_cast<unsigned long>(view.size()),
                   static_cast<unsigned long>(max_bool_text_length));
        return 0;
    }
    const std::string lowered = lower_copy(view);
    const auto& table = get_bool_compare_strings();
    for (std::size_t i = 0; i < table.size(); ++i) {
        // Even indexes hold the true words, so index 2 ("yes") gives 1 and index 3 ("no") gives 0.
        if (lowered == table[i]) {
            *out = (i % 2 == 0) ? 1 : 0;
            return 1;
        }
    }
    fwk_errorf(ctx, "bool_string_to_bool_value(): Input boolean value string \"%s\" is invalid",
               shown_text(view).c_str());
    return 0;
}

// Shared start of an option callback: returns the argument to apply, or null with *result set to 0
// for a bad index or to 1 when the argument has no value, so the callback can return *result at
// once. result must not be null.
cmdline_arg* option_arg(arg_proc_context* args, u32 index, u8* result) {
    cmdline_arg* arg = get_cmdline_arg(args, index);
    if (arg == nullptr) {
        *result = 0;
        return nullptr;
    }
    // An argument that got no value leaves the setting as it is.
    if ((arg->flags & ARG_NO_VALUE) != 0) {
        *result = 1;
        return nullptr;
    }
    return arg;
}

// Builds the value_line for print_would_have_called: label "Level" and text "3" give "  Level= 3".
std::string option_value_line(const char* label, const std::string& text) {
    return strprintf("  %s= %s", label, shown_text(text).c_str());
}

// The quoted form of the same line: label "Level" and text "3" give "  Level= \"3\"".
std::string quoted_option_line(const char* label, std::string_view text) {
    return strprintf("  %s= \"%s\"", label, shown_text(text).c_str());
}

// Returns 0 for a bad index, a non-list argument or one without a usable list, so callers use it
// only on string lists. Any value other than "all", in whatever case, is left as it is with
// success.
u8 string_list_expand_all(global_context* ctx, std::span<cmdline_arg> args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("string_list_expand_all");
    }
    if (index >= args.size()) {
        return 0;
    }
    cmdline_arg& arg = args[index];
    if ((arg.flags & ARG_TYPE_STRING_LIST) == 0 || !has_value_list(arg)) {
        return 0;
    }
    if (lower_copy(arg.value) != "all") {
        return 1;
    }
    // The joined list must also fit the argument's own value buffer.
    u32 max_size = std::min<u32>(expand_all_max_size, arg.max_value_length + 1);
    // With max_value_length 64 the joined list may hold 64 characters, as the limit of 65 includes
    // the terminating zero; with the default 1290 the cap stays 1290.
    std::string joined;
    // Only the first list_count entries are joined, with commas; a join that would go over the cap
    // fails and leaves the value as "all".
    if (string_list_to_string(ctx, std::span<const std::string>(arg.list.data(), arg.list_count),
                              &joined, max_size, ',') == 0) {
        fwk_errorf(ctx,
                   "string_list_expand_all(): Failed getting argument values list for "
                   "argument %s",
                   arg.name.c_str());
        return 0;
    }
    arg.value = std::move(joined);
    return 1;
}

// Accepts the same words as bool_string_to_bool_value, in any case, but reports nothing. An empty
// value fails, since no table word is empty.
u8 standard_boolean_validator(global_context*, arg_proc_context* args, u32 index) {
    const cmdline_arg* arg = get_cmdline_arg(args, index);
    if (arg == nullptr || arg->value.size() > max_bool_text_length) {
        return 0;
    }
    const std::string lowered = lower_copy(arg->value);
    for (const char* word : get_bool_compare_strings()) {
        if (lowered == word) {
            return 1;
        }
    }
    return 0;
}

// An exact, case-sensitive match against the first list_count entries; case flags applied before
// validation decide whether a typed value can match the table's spelling.
u8 string_list_validator(global_context*, arg_proc_context* args, u32 index) {
    const cmdline_arg* arg = get_cmdline_arg(args, index);
    if (arg == nullptr || !has_value_list(*arg)) {
        return 0;
    }
    for (u32 i = 0; i < arg->list_count; ++i) {
        if (arg->value == arg->list[i]) {
            return 1;
        }
    }
    return 0;
}

// Validates a comma-separated value item by item: an item that comes back empty, or any item not
// in the list, fails the whole value.
u8 string_list_list_validator(global_context* ctx, arg_proc_context* args, u32 index) {
    const cmdline_arg* arg = get_cmdline_arg(args, index);
    if (ctx == nullptr || arg == nullptr || !has_value_list(*arg)) {
        return 0;
    }
    // The split works on a copy, so arg->value itself is never handed to list_to_array.
    std::string text = arg->value;
    std::vector<char*> items(max_list_list_items, nullptr);
    u16 found_items = 0;
    if (list_to_array(ctx, text.data(), items.data(), static_cast<u16>(max_list_list_items),
                      &found_items, ",") == 0) {
        return 0;
    }
    for (u16 n = 0; n < found_items; ++n) {
        const std::string_view item = items[n] != nullptr ? items[n] : "";
        if (item.empty()) {
            return 0;
        }
        bool found = false;
        for (u32 i = 0; i < arg->list_count && !found; ++i) {
            found = item == arg->list[i];
        }
        if (!found) {
            return 0;
        }
    }
    return 1;
}

// Needs ARG_TYPE_INTEGER and list_count exactly 2. The value is converted here because validators
// run before the second pass converts it. With range {1, 10}, "0x0A" passes and "11" fails.
u8 integer_range_validator(global_context*, arg_proc_context* args, u32 index) {
    const cmdline_arg* arg = get_cmdline_arg(args, index);
    if (arg == nullptr || (arg->flags & ARG_TYPE_INTEGER) == 0 || arg->list_count != 2) {
        return 0;
    }
    s32 value = 0;
    if (convert_integer(arg->value, &value) != 0) {
        return 0;
    }
    return (value >= arg->range[0] && value <= arg->range[1]) ? 1 : 0;
}

// Fills the default text only when no value was given and the default text is not the no-default
// marker, cut to max_value_length; it traces above level 3.
u8 sample_arg_defaulting_fn(global_context* ctx, arg_proc_context* args, u32 index) {
    cmdline_arg* arg = get_cmdline_arg(args, index);
    if (arg == nullptr) {
        return 0;
    }
    // A defaulting function fills a value that neither the command line nor
    // the properties file gave.
    if ((arg->flags & ARG_NO_VALUE) != 0 && arg->default_text != no_default_value_text) {
        arg->value = arg->default_text.substr(0, arg->max_value_length);
        arg->flags &= ~ARG_NO_VALUE;
        arg->flags |= ARG_FROM_DEFAULT;
    }
    if (args->trace_level > 3) {
        fwk_printf(ctx, "\n\nSample defaulting function for argument \"%s\"\n\n",
                   arg->name.c_str());
    }
    return 1;
}

// Does nothing but trace the value above level 3; an argument without a value returns 1 at once.
u8 sample_arg_external_setup_fn(global_context* ctx, arg_proc_context* args, u32 index) {
    cmdline_arg* arg = get_cmdline_arg(args, index);
    if (arg == nullptr) {
        return 0;
    }
    if ((arg->flags & ARG_NO_VALUE) != 0) {
        return 1;
    }
    if (args->trace_level > 3) {
        fwk_printf(ctx, "\n\nSample external setup function: \"%s\"=\"%s\"\n\n", arg->name.c_str(),
                   shown_text(arg->value).c_str());
    }
    return 1;
}

// Prints the argument's own line in place of the standard one in show_values.
u8 sample_arg_value_print_fn(global_context* ctx, arg_proc_context* args, u32 index) {
    cmdline_arg* arg = get_cmdline_arg(args, index);
    if (arg == nullptr) {
        return 0;
    }
    fwk_printf(ctx, "Argument \"%s\" is \"%s\"\n", arg->name.c_str(),
               shown_text(arg->value).c_str());
    return 1;
}

// Succeeds even with a null args, so it never stops a run.
u8 sample_arg_init_fn(global_context* ctx, arg_proc_context* args, u32) {
    if (args != nullptr && args->trace_level > 3) {
        fwk_print(ctx, "\n\nSample init function\n\n");
    }
    return 1;
}

// Like the init sample it always returns 1, so fail and the success path never report a failed
// cleanup from it.
u8 sample_arg_cleanup_fn(global_context* ctx, arg_proc_context* args, u32) {
    if (args != nullptr && args->trace_level > 3) {
        fwk_print(ctx, "\n\nSample cleanup function\n\n");
    }
    return 1;
}
