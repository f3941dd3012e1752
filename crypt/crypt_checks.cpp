/*
 * Argument checks shared by the crypt routines. Each one reports through fwk_error or fwk_errorf
 * on ctx and returns false, or nullptr for registered_crypt, so a caller can chain them with ||
 * and return 0 at the first failure. Messages carry the routine name that the caller passes in.
 */
#include "crypt/crypt_checks.h"

#include "crypt/crypt_transform.h"
#include "fwk/fwk_convert.h"

#include <cinttypes>

bool not_null(global_context* ctx, const void* p, const char* message) {
    if (p == nullptr) {
        fwk_error(ctx, message);
        return false;
    }
    return true;
}

// Only the first character is read, so s must point at readable memory.
bool not_empty(global_context* ctx, const char* s, const char* message) {
    if (*s == '\0') {
        fwk_error(ctx, message);
        return false;
    }
    return true;
}

bool generator_id_ok(global_context* ctx, const char* routine, u32 id, const char* suffix) {
    // The bound is inclusive: an id equal to max_generator_id passes.
    if (id > max_generator_id) {
        fwk_errorf(ctx, "%s(): Generator ID too high.  Max is %d (input is %" PRIu32 ")%s", routine,
                   static_cast<int>(max_generator_id), id, suffix);
        return false;
    }
    return true;
}

bool direction_ok(global_context* ctx, const char* routine, u32 flags) {
    const bool enc = (flags & crypt_flag_encrypt) != 0;
    const bool dec = (flags & crypt_flag_decrypt) != 0;
    // Both bits set gets its own message, separate from neither bit set, so the caller learns
    // which mistake was made.
    if (enc && dec) {
        fwk_errorf(ctx, "%s(): Must specify either encrypt or decrypt -- not both", routine);
        return false;
    }
    if (!enc && !dec) {
        fwk_errorf(ctx, "%s(): Must specify either encrypt or decrypt -- both missing", routine);
        return false;
    }
    return true;
}

crypt_context* registered_crypt(global_context* ctx, const char* routine) {
    crypt_context* crypt = get_crypt(ctx);
    // The pointer is returned even when null, so the caller must test it after the error has been
    // reported.
    if (crypt == nullptr) {
        fwk_errorf(ctx, "%s(): The encryption context is not registered", routine);
    }
    return crypt;
}

bool directory_length_ok(global_context* ctx, const char* routine, const char* what,
                         std::string_view dir, u32 max_length) {
    // A size exactly equal to max_length is accepted.
    if (dir.size() > max_length) {
        fwk_errorf(ctx, "%s(): %s too long.  Max is %" PRIu32 " characters, the directory has %zu",
                   routine, what, max_length, dir.size());
        return false;
    }
    return true;
}

bool directory_accepted(global_context* ctx, directory_check check, const std::string& dir,
                        const char* message) {
    // Any nonzero result from check counts as accepted, not only 1.
    if (check(ctx, dir.c_str()) == 0) {
        fwk_error(ctx, message);
        // The refused directory is printed after the message and wrapped in quotes, so leading or
        // trailing blanks stay visible.
        fwk_print(ctx, "\nInvalid directory is\n\n\"");
        fwk_print(ctx, shown_text(dir));
        fwk_print(ctx, "\"\n\n");
        return false;
    }
    return true;
}

bool named_generator_id_ok(global_context* ctx, const char* routine, const char* which, u32 id) {
    if (id > max_generator_id) {
        fwk_errorf(ctx, "%s():\n  %s Generator ID too high.\n  Max is %d (input is %" PRIu32 ")",
                   routine, which, static_cast<int>(max_generator_id), id);
        return false;
    }
    return true;
}
