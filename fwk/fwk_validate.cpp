/*
 * Checks paths before a program uses them: a directory must be readable, executable and, unless
 * read-only use is asked, writable; an input file must be a readable regular file; an output file
 * must be a writable regular file or creatable in a directory that passes the writable directory
 * test. Each public check refuses a null context and an empty path before using the shared
 * helpers, and the _A forms run the same checks on the value of one argument of a table. Failures
 * are reported through ctx and give 0.
 */
#include "fwk/fwk_validate.h"

#include "fwk/fwk_args.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_platform.h"

#include <string>

namespace {

// Treats a null pointer and "" alike, so every public check refuses both before touching the file
// system.
bool empty(const char* s) {
    return s == nullptr || *s == '\0';
}

// Directory test under validate_directory (read, write, execute) and
// validate_ro_directory (read, execute).
u8 check_directory(global_context* ctx, const char* dir, bool need_write) {
    // stat comes first so a missing path is reported with its system error, and the kind test
    // precedes the access test so a non-directory is never reported as lacking privileges.
    file_status st;
    int err = plat_stat(dir, st);
    if (err != 0) {
        fwk_errorf(ctx, "Error calling stat() for directory \"%s\"", shown_text(dir).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    if (st.kind != file_kind::directory) {
        fwk_errorf(ctx, "Input value \"%s\" is not a directory.", shown_text(dir).c_str());
        return 0;
    }
    // Read and execute are always asked; write only with need_write, as for validate_directory,
    // validate_dir_recursive and an output file's directory.
    unsigned bits = access_read | access_exec | (need_write ? access_write : 0u);
    if (!plat_access(dir, bits)) {
        fwk_errorf(ctx, "Directory \"%s\" does not have required privileges",
                   shown_text(dir).c_str());
        fwk_print(ctx, need_write ? "\n\nReqired privileges are RWX for user\n\n"
                                  : "\n\nReqired privileges are Read and Execute for user\n\n");
        return 0;
    }
    return 1;
}

// Only read access is needed, but anything that is not a regular file, such as a directory, is
// refused even if readable.
u8 check_input_file(global_context* ctx, const char* path) {
    file_status st;
    int err = plat_stat(path, st);
    if (err != 0) {
        fwk_errorf(ctx, "Error calling stat() for file \"%s\"", shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    if (st.kind != file_kind::regular) {
        fwk_errorf(ctx, "Input value \"%s\" is not a normal file.", shown_text(path).c_str());
        return 0;
    }
    if (!plat_access(path, access_read)) {
        fwk_errorf(ctx, "File \"%s\" does not have required privileges", shown_text(path).c_str());
        fwk_print(ctx, "\n\nReqired privileges are R for user\n\n");
        return 0;
    }
    return 1;
}

// An existing path must be a regular file with write access; only a not-found stat error moves the
// check on to the containing directory, and any other error stops it.
u8 check_output_file(global_context* ctx, const char* path) {
    file_status st;
    int err = plat_stat(path, st);
    if (err == 0) {
        if (st.kind != file_kind::regular) {
            fwk_errorf(ctx, "Output value \"%s\" is not a normal file.", shown_text(path).c_str());
            return 0;
        }
        if (!plat_access(path, access_write)) {
            fwk_errorf(ctx, "File \"%s\" does not have required privileges",
                       shown_text(path).c_str());
            fwk_print(ctx, "\n\nReqired privileges are W for user\n\n");
            return 0;
        }
        return 1;
    }
    if (!is_not_found_error(err)) {
        fwk_errorf(ctx, "Error calling stat() for file \"%s\"", shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // The containing directory is the text before the last separator, e.g. "logs/run.txt" gives
    // "logs"; a bare name such as "run.txt" uses the current directory.
    std::string p(path);
    std::string dir;
    std::size_t sep = path_last_separator(p);
    const bool in_cwd = sep == std::string::npos;
    if (in_cwd) {
        int cwd_err = plat_getcwd(dir);
        if (cwd_err != 0) {
            fwk_error(ctx, "validate_output_file(): Error calling getcwd()");
            fwk_print_system_error(ctx, cwd_err);
            return 0;
        }
    } else {
        dir = p.substr(0, sep);
    }
    u8 ok;
    // An empty directory text is refused with validate_directory's own message, so the report
    // reads as a direct check would.
    if (dir.empty()) {
        fwk_error(ctx, "Null or empty directory name passed to validate_directory()");
        ok = 0;
    } else {
        // The current directory is tested as ".", which reaches it however
        // long its full path is (the full path names it in the report).
        ok = check_directory(ctx, in_cwd ? "." : dir.c_str(), true);
    }
    // Any directory failure adds the directory and the intended file to the report.
    if (ok == 0) {
        fwk_printf(ctx, "\nDirectory validataion failed for directory:\n\n%s",
                   shown_text(dir).c_str());
        fwk_printf(ctx, "\n\nTo contain output file:\n\n%s\n\n", shown_text(path).c_str());
        return 0;
    }
    return 1;
}

// Runs a validator on the value of one argument of a table.
u8 on_arg(global_context* ctx, arg_proc_context* args, u32 index,
          u8 (*plain)(global_context*, const char*)) {
    // Returns 0 when the index names no argument; otherwise the value text, possibly empty, goes
    // to the plain validator, which refuses an empty value.
    cmdline_arg* arg = get_cmdline_arg(args, index);
    if (arg == nullptr) {
        return 0;
    }
    return plain(ctx, arg->value.c_str());
}

} // namespace

u8 validate_directory(global_context* ctx, const char* dir) {
    if (ctx == nullptr) {
        return null_context_error("validate_directory");
    }
    if (empty(dir)) {
        fwk_error(ctx, "Null or empty directory name passed to validate_directory()");
        return 0;
    }
    return check_directory(ctx, dir, true);
}

u8 validate_ro_directory(global_context* ctx, const char* dir) {
    if (ctx == nullptr) {
        return null_context_error("validate_ro_directory");
    }
    if (empty(dir)) {
        fwk_error(ctx, "Null or empty directory name passed to validate_ro_directory()");
        return 0;
    }
    return check_directory(ctx, dir, false);
}

u8 validate_input_file(global_context* ctx, const char* path) {
    if (ctx == nullptr) {
        return null_context_error("validate_input_file");
    }
    if (empty(path)) {
        fwk_error(ctx, "Null or empty file name passed to validate_input_file()");
        return 0;
    }
    return check_input_file(ctx, path);
}

u8 validate_output_file(global_context* ctx, const char* path) {
    if (ctx == nullptr) {
        return null_context_error("validate_output_file");
    }
    if (empty(path)) {
        fwk_error(ctx, "Null or empty file name passed to validate_output_file()");
        return 0;
    }
    return check_output_file(ctx, path);
}

u8 validate_directory_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("validate_directory_A");
    }
    return on_arg(ctx, args, index, validate_directory);
}

u8 validate_ro_directory_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("validate_ro_directory_A");
    }
    return on_arg(ctx, args, index, validate_ro_directory);
}

u8 validate_input_file_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("validate_input_file_A");
    }
    return on_arg(ctx, args, index, validate_input_file);
}

u8 validate_output_file_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("validate_output_file_A");
    }
    return on_arg(ctx, args, index, validate_output_file);
}

u8 validate_dir_recursive(global_context* ctx, const char* dir) {
    if (ctx == nullptr) {
        return null_context_error("validate_dir_recursive");
    }
    if (empty(dir)) {
        fwk_error(ctx, "Null or empty directory name passed to validate_dir_recursive()");
        return 0;
    }
    // A path that already exists skips creation and goes straight to the read, write and execute
    // test.
    file_status st;
    int err = plat_stat(dir, st);
    if (err != 0) {
        if (!is_not_found_error(err)) {
            fwk_errorf(ctx, "Error calling stat() for directory \"%s\"", shown_text(dir).c_str());
            fwk_print_system_error(ctx, err);
            return 0;
        }
        // Missing levels are made from the top down: for "a/b/c" where only "a" exists, the call
        // for "a/b" checks "a", creates "a/b" and checks it, then "a/b/c" is created and checked.
        // A missing name without a separator, such as "tmp", is refused.
        std::string d(dir);
        std::size_t sep = path_last_separator(d);
        if (sep == std::string::npos) {
            fwk_errorf(ctx, "Directory \"%s\" does not exist and is a root directory.",
                       shown_text(dir).c_str());
            return 0;
        }
        std::string parent = d.substr(0, sep);
        // "/x" has the root as its parent.
        if (parent.empty()) {
            parent.assign(1, path_separator);
        }
        if (validate_dir_recursive(ctx, parent.c_str()) == 0) {
            fwk_printf(ctx, "Validation failed for base directory %s\n",
                       shown_text(parent).c_str());
            return 0;
        }
        err = plat_mkdir(dir);
        if (err != 0) {
            fwk_errorf(ctx, "Error calling mkdir() for directory \"%s\"", shown_text(dir).c_str());
            fwk_print_system_error(ctx, err);
            return 0;
        }
        // A stat failure right after creation gets its own report, separate from the final test,
        // which stats again.
        err = plat_stat(dir, st);
        if (err != 0) {
            fwk_errorf(ctx, "Error calling stat() after creating directory \"%s\"",
                       shown_text(dir).c_str());
            fwk_print_system_error(ctx, err);
            return 0;
        }
    }
    return check_directory(ctx, dir, true);
}

// Gives 0 for every failure without printing anything, so an absent or unreadable control file
// leaves no message.
u8 validate_test_ctrl_file(global_context* ctx, const char* path) {
    if (ctx == nullptr) {
        return null_context_error("validate_test_ctrl_file");
    }
    if (empty(path)) {
        return 0;
    }
    file_status st;
    if (plat_stat(path, st) != 0 || st.kind != file_kind::regular) {
        return 0;
    }
    return plat_access(path, access_read) ? 1 : 0;
}

// Gives the size stat reports without checking the path's kind; *length is left unchanged on any
// failure.
u8 get_file_length(global_context* ctx, const char* path, u64* length) {
    if (ctx == nullptr) {
        return null_context_error("get_file_length");
    }
    if (empty(path)) {
        fwk_error(ctx, "get_file_length(): File name must not be null or empty");
        return 0;
    }
    if (length == nullptr) {
        fwk_error(ctx, "get_file_length(): File length must not be null");
        return 0;
    }
    file_status st;
    int err = plat_stat(path, st);
    if (err != 0) {
        fwk_errorf(ctx, "get_file_length(): Error calling stat() for file \"%s\"",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    *length = st.size;
    return 1;
}
