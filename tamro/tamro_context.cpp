/*
 * Keeps the main program's settings (action, input and output paths, interactive flag) in the
 * subcontext at tamro_slot, and the pipe utility path in the framework subcontext. Each setting
 * has three entry points. The plain setter cuts the text to its field's limit, and for the two
 * file paths it also runs a validator before storing. The _A option callback hands the framework's
 * option handler a label, the same limit and a lambda that calls the plain setter. The getter
 * copies the stored value out. All of them report and return early on a null context, null pointer
 * or unregistered subcontext, except get_interactive_mode, which answers 0 for a missing
 * subcontext.
 */
#include "tamro/tamro_context.h"

#include "fwk/fwk_args.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_validate.h"

#include <new>

namespace {

// substr clamps to the text's length, so shorter text comes back whole; a 70-character action with
// max_action_length 64 keeps its first 64 characters, and no error is raised.
std::string cut(std::string_view text, std::size_t max) {
    return std::string(text.substr(0, max));
}

// The program settings of a context; reports under the routine's name when
// the program did not register them.
tamro_context* settings_of(global_context* ctx, const char* routine) {
    // The lookup returns null for a null ctx as well as an empty slot, so callers already past
    // their own null check only ever see the unregistered case reported here.
    tamro_context* tamro = get_tamro(ctx);
    if (tamro == nullptr) {
        fwk_errorf(ctx, "%s(): The program settings context is not registered", routine);
    }
    return tamro;
}

// Same pattern as settings_of, for the framework slot: null after the report when nothing is
// registered there.
fwk_context* framework_of(global_context* ctx, const char* routine) {
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        fwk_errorf(ctx, "%s(): The framework context is not registered", routine);
    }
    return fwk;
}

// Stores a validated path; `field` keeps its value when validation fails.
u8 store_path(global_context* ctx, std::string& field, std::string_view path,
              u8 (*validate)(global_context*, const char*), const char* failure) {
    // The text is cut before validation, so the validator judges exactly what would be stored.
    std::string value = cut(path, max_path_length);
    if (validate(ctx, value.c_str()) == 0) {
        fwk_error(ctx, failure);
        return 0;
    }
    // The field is assigned only after validation passes, so a rejected path leaves the earlier
    // value in place.
    field = std::move(value);
    return 1;
}

} // namespace

tamro_context* get_tamro(global_context* ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    // The static_cast is correct only while tamro_slot is filled through get_tamro_context, which
    // always creates a tamro_context.
    return static_cast<tamro_context*>(ctx->slots[tamro_slot].get());
}

// Factory for register_subcontext: it creates a default tamro_context (empty strings,
// interactive_mode 0) and hands its ownership to *out.
u8 get_tamro_context(global_context* ctx, std::unique_ptr<subcontext>* out) {
    if (ctx == nullptr) {
        return null_context_error("get_tamro_context");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_tamro_context(): Invalid null tamro context pointer pointer");
        return 0;
    }
    try {
        *out = std::make_unique<tamro_context>();
    } catch (const std::bad_alloc&) {
        fwk_error(ctx, "get_tamro_context(): Failed to allocate memory for tamro context");
        return 0;
    }
    return 1;
}

// The title line with the pointer and size goes out before the null check, so it appears even when
// the function then reports nulls and returns 0.
u8 dump_tamro_context(global_context* ctx, const tamro_context* tamro) {
    fwk_printf(ctx,
               "\ndump_tamro_context(): displaying tamro context %s%s (size %010lu bytes)%s\n\n",
               ignore_value_begin, fmt_ptr(tamro).c_str(),
               static_cast<unsigned long>(sizeof(tamro_context)), ignore_value_end);
    if (ctx == nullptr || tamro == nullptr) {
        fwk_print(ctx, "The global context pointer or the tamro subcontext pointer is null\n\n");
        return 0;
    }
    fwk_printf(ctx, "Action Value is    : \"%s\"\n", shown_text(tamro->action_value).c_str());
    fwk_printf(ctx, "Input File Path    : \"%s\"\n", shown_text(tamro->input_file_path).c_str());
    fwk_printf(ctx, "Output File Path is: \"%s\"\n", shown_text(tamro->output_file_path).c_str());
    fwk_printf(ctx, "Interactive Mode is: %hu\n",
               static_cast<unsigned short>(tamro->interactive_mode));
    fwk_print(ctx, "\n");
    fwk_print(ctx, "\n");
    return 1;
}

// ---- Action ----------------------------------------------------------------------

u8 set_action_value(global_context* ctx, const char* text) {
    if (ctx == nullptr) {
        return null_context_error("set_action_value");
    }
    if (text == nullptr) {
        fwk_error(ctx, "Null action value in set_action_value()");
        return 0;
    }
    tamro_context* tamro = settings_of(ctx, "set_action_value");
    if (tamro == nullptr) {
        return 0;
    }
    // Unlike the paths, the action gets no validation here; any text up to 64 characters is
    // accepted, including one no dispatcher branch handles.
    tamro->action_value = cut(text, max_action_length);
    return 1;
}

u8 set_action_value_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_action_value_A");
    }
    // The lambda captures ctx by reference and reaches the plain setter, so the command line and
    // direct callers share the same cutting; the limit passed here matches the one the setter
    // applies.
    return text_option_callback(
        ctx, args, index, "set_action_value", "Action Value", max_action_length,
        [&](const std::string& value) { return set_action_value(ctx, value.c_str()); });
}

u8 get_action_value(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_action_value");
    }
    if (out == nullptr) {
        fwk_error(ctx, "Null action value in get_action_value()");
        return 0;
    }
    // The output is assigned only after the subcontext is found, so *out stays untouched on every
    // failure path.
    const tamro_context* tamro = settings_of(ctx, "get_action_value");
    if (tamro == nullptr) {
        return 0;
    }
    *out = tamro->action_value;
    return 1;
}

// ---- InputFile / OutputFile ------------------------------------------------------

u8 set_input_file(global_context* ctx, const char* path) {
    if (ctx == nullptr) {
        return null_context_error("set_input_file");
    }
    if (path == nullptr) {
        fwk_error(ctx, "Null input file in set_input_file()");
        return 0;
    }
    tamro_context* tamro = settings_of(ctx, "set_input_file");
    if (tamro == nullptr) {
        return 0;
    }
    // The setter's result is store_path's: 0 after a failed validation, with the previous path
    // kept.
    return store_path(ctx, tamro->input_file_path, path, validate_input_file,
                      "Failed to validate input file in set_input_file()");
}

u8 set_input_file_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_input_file_A");
    }
    return text_option_callback(
        ctx, args, index, "set_input_file", "Input File", max_path_length,
        [&](const std::string& value) { return set_input_file(ctx, value.c_str()); });
}

u8 get_input_file(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_input_file");
    }
    if (out == nullptr) {
        fwk_error(ctx, "Null input file value in get_input_file()");
        return 0;
    }
    const tamro_context* tamro = settings_of(ctx, "get_input_file");
    if (tamro == nullptr) {
        return 0;
    }
    *out = tamro->input_file_path;
    return 1;
}

u8 set_output_file(global_context* ctx, const char* path) {
    if (ctx == nullptr) {
        return null_context_error("set_output_file");
    }
    if (path == nullptr) {
        fwk_error(ctx, "Null output file in set_output_file()");
        return 0;
    }
    tamro_context* tamro = settings_of(ctx, "set_output_file");
    if (tamro == nullptr) {
        return 0;
    }
    // Output paths go through validate_output_file, a different check from the input path's.
    return store_path(ctx, tamro->output_file_path, path, validate_output_file,
                      "Failed to validate output file in set_output_file()");
}

u8 set_output_file_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_output_file_A");
    }
    return text_option_callback(
        ctx, args, index, "set_output_file", "Output File", max_path_length,
        [&](const std::string& value) { return set_output_file(ctx, value.c_str()); });
}

u8 get_output_file(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_output_file");
    }
    if (out == nullptr) {
        fwk_error(ctx, "Null output file value in get_output_file()");
        return 0;
    }
    const tamro_context* tamro = settings_of(ctx, "get_output_file");
    if (tamro == nullptr) {
        return 0;
    }
    *out = tamro->output_file_path;
    return 1;
}

// ---- PipeUtilProgram -------------------------------------------------------------

u8 set_pipe_util_path(global_context* ctx, const char* path) {
    if (ctx == nullptr) {
        return null_context_error("set_pipe_util_path");
    }
    if (path == nullptr) {
        fwk_error(ctx,
                  "set_pipe_util_path(): Pipe Utility full pathname may not be a null pointer");
        return 0;
    }
    fwk_context* fwk = framework_of(ctx, "set_pipe_util_path");
    if (fwk == nullptr) {
        return 0;
    }
    // This path is only cut, not validated, and it lands in the framework subcontext, so any code
    // reading fwk->pipe_utility_full_pathname sees the value set here.
    fwk->pipe_utility_full_pathname = cut(path, max_path_length);
    return 1;
}

u8 set_pipe_util_path_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_pipe_util_path_A");
    }
    return text_option_callback(
        ctx, args, index, "set_pipe_util_path", "Pipe Util Pathname", max_path_length,
        [&](const std::string& value) { return set_pipe_util_path(ctx, value.c_str()); });
}

u8 get_pipe_util_path(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_pipe_util_path");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_pipe_util_path(): Null Pipe Utility full pathname pointer");
        return 0;
    }
    const fwk_context* fwk = framework_of(ctx, "get_pipe_util_path");
    if (fwk == nullptr) {
        return 0;
    }
    *out = fwk->pipe_utility_full_pathname;
    return 1;
}

// ---- Interactive -----------------------------------------------------------------

void set_interactive_mode(global_context* ctx, u8 value) {
    // Returns nothing, so a missing subcontext is visible to callers only through the report or a
    // later get_tamro check.
    if (ctx == nullptr) {
        null_context_error("set_interactive_mode");
        return;
    }
    tamro_context* tamro = settings_of(ctx, "set_interactive_mode");
    if (tamro != nullptr) {
        tamro->interactive_mode = value;
    }
}

u8 set_interactive_mode_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_interactive_mode_A");
    }
    // "SetModeOn" is the label handed to the boolean option handler; the lambda's return value is
    // what that handler sees as the setter's success.
    return boolean_option_callback(ctx, args, index, "set_interactive_mode", "SetModeOn",
                                   [&](u8 value) -> u8 {
                                       // The setter reports a missing settings context itself but
                                       // returns nothing.
                                       set_interactive_mode(ctx, value);
                                       return get_tamro(ctx) != nullptr ? 1 : 0;
                                   });
}

u8 get_interactive_mode(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_interactive_mode");
    }
    // Programs that never read keys need not register their settings.
    const tamro_context* tamro = get_tamro(ctx);
    // A null subcontext reads as 0, the same as a registered context whose flag is off.
    return tamro == nullptr ? 0 : tamro->interactive_mode;
}
