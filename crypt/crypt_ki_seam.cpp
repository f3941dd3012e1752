// SEAM: see crypt_ki_seam.h. Delete this file when the key-indirection runtime
// module joins the tree.
#include "crypt/crypt_ki_seam.h"

#include <cinttypes>

namespace {

// Same values as ki_requested_mask, ki_requested_disabled and ki_actual_off in crypt_ki_runtime.h,
// so the flags word keeps one layout whichever of the two sets of functions is linked.
constexpr u32 requested_mask = 0xFFFF0000u;
constexpr u32 requested_disabled = 0x00010000u;
constexpr u32 actual_off = 0x1u;

// Keeps the requested (high) half and sets the whole low half to OFF, so a test of ki_actual_on
// (0x2) is false afterwards; for example 0x00010002 becomes 0x00010001.
void switch_off(crypt_context* crypt) {
    crypt->ki_flags = (crypt->ki_flags & requested_mask) | actual_off;
}

} // namespace

u8 ki_runtime_init(global_context* ctx, const u8* passphrase, u32 passphrase_length, u32 primary,
                   u32 secondary, u32 really_random) {
    if (ctx == nullptr) {
        return null_context_error("ki_runtime_init");
    }
    if (passphrase == nullptr) {
        fwk_error(ctx, "ki_runtime_init():\nInvalid null data encryption password bytes array "
                       "pointer");
        return 0;
    }
    // Accepted lengths are 8 to 510 inclusive; 7 or 511 fails here, before the flags word is read.
    if (passphrase_length < 8 || passphrase_length > 510) {
        fwk_errorf(ctx,
                   "ki_runtime_init():\n  Invalid data encryption password length %" PRIu32
                   ".\n  Valid password length range is [%d, %d]",
                   passphrase_length, 8, 510);
        return 0;
    }
    // The three IDs are checked in this order, and only the first one above max_generator_id is
    // reported, by its name.
    const u32 ids[] = {primary, secondary, really_random};
    const char* names[] = {"Primary", "Secondary", "Really-Random"};
    for (int i = 0; i < 3; ++i) {
        if (ids[i] > max_generator_id) {
            fwk_errorf(ctx,
                       "ki_runtime_init():\n  %s Pseudo-Random Generator ID too high.\n  Max is %d "
                       "(input is %" PRIu32 ")",
                       names[i], static_cast<int>(max_generator_id), ids[i]);
            return 0;
        }
    }
    crypt_context* crypt = get_crypt(ctx);
    if (crypt == nullptr) {
        fwk_error(ctx, "ki_runtime_init(): The encryption context is not registered");
        return 0;
    }
    // Any high half but Disabled fails with the flags unchanged: Enabled, Required, and also a
    // zero high half, since 0 differs from 0x00010000.
    if ((crypt->ki_flags & requested_mask) != requested_disabled) {
        fwk_error(ctx, "ki_runtime_init(): Key indirection is not available in this build");
        return 0;
    }
    // Only a Disabled request gets here; the actual mode becomes OFF and the 1 lets the run go on
    // without key indirection.
    switch_off(crypt);
    fwk_print(ctx, "\n\nKey Indirection feature set to \"OFF\"\n\n(Requested setting was "
                   "\"Disabled\")\n\n");
    return 1;
}

// With a context it reports an error and returns 0 without writing generated or *generated_length,
// so callers must act on the 0 and not on the buffers.
u8 ki_modify_password_bytes(global_context* ctx, const u8*, u32, char*, u32*, u8*, u32*, u32) {
    if (ctx == nullptr) {
        return null_context_error("ki_modify_password_bytes");
    }
    fwk_error(ctx, "ki_modify_password_bytes(): Key indirection is not available in this build");
    return 0;
}

// Only the actual half is reset; the generator IDs go unused, and a missing crypt subcontext is
// passed over without an error.
void ki_runtime_cleanup(global_context* ctx, u32, u32) {
    if (ctx == nullptr) {
        null_context_error("ki_runtime_cleanup");
        return;
    }
    crypt_context* crypt = get_crypt(ctx);
    if (crypt != nullptr) {
        switch_off(crypt);
    }
}
