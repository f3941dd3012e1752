/*
 * Creates, finds and reports the crypt subcontext kept in the global context's crypt slot.
 * get_crypt_context allocates a fresh record into the caller's owning pointer. get_crypt casts the
 * slot back to that record, and dump_crypt_context prints its counters and settings but never
 * generator output. The destructor wipes secret buffers before the members release them.
 */
#include "crypt/crypt_context.h"

#include "fwk/fwk_convert.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_secure.h"

#include <cinttypes>
#include <new>

// The body runs before the members are destroyed, so both buffers are still allocated while they
// are wiped. Using capacity() instead of size() also clears bytes past the current text that may
// hold an earlier, longer value.
crypt_context::~crypt_context() {
    // Generator states are key material.
    secure_wipe(rnd_gen.data(), sizeof rnd_gen);
    // A base-directory keyfile entry is key material.
    secure_wipe(keyfiles_base_dir.data(), keyfiles_base_dir.capacity());
}

// The static_cast is unchecked, so the crypt slot must only ever hold a crypt_context; any other
// subcontext type there would be misread.
crypt_context* get_crypt(global_context* ctx) {
    if (ctx == nullptr) {
        return nullptr;
    }
    return static_cast<crypt_context*>(ctx->slots[crypt_slot].get());
}

// Returns 1 on success and 0 on any failure. When make_unique throws, the assignment never
// happens, so *out keeps whatever it held before.
u8 get_crypt_context(global_context* ctx, std::unique_ptr<subcontext>* out) {
    if (ctx == nullptr) {
        return null_context_error("get_crypt_context");
    }
    // ctx is known to be non-null here, so this failure can be reported through it.
    if (out == nullptr) {
        fwk_error(ctx, "get_crypt_context(): Invalid null encryption context pointer pointer");
        return 0;
    }
    // The record's member initialisers hold every default; the generator
    // slots start as all zeros.
    try {
        *out = std::make_unique<crypt_context>();
    } catch (const std::bad_alloc&) {
        fwk_error(ctx, "get_crypt_context(): Failed to allocate memory for encryption context");
        return 0;
    }
    return 1;
}

u8 dump_crypt_context(global_context* ctx, const crypt_context* crypt) {
    // The heading is printed before the null checks. A null crypt therefore still gets a heading
    // showing its pointer before the refusal message.
    fwk_printf(
        ctx, "\ndump_crypt_context(): displaying encryption context %s%s (size %010lu bytes)%s\n\n",
        ignore_value_begin, fmt_ptr(crypt).c_str(),
        static_cast<unsigned long>(sizeof(crypt_context)), ignore_value_end);
    if (ctx == nullptr || crypt == nullptr) {
        fwk_print(ctx,
                  "The global context pointer or the encryption subcontext pointer is null\n\n");
        return 0;
    }
    // Each lambda fixes one format per kind of value: pointers between ignore_value_begin and
    // ignore_value_end, u32 counts in decimal, u8 flags as short integers, words as eight
    // zero-padded hex digits, and strings through shown_text inside quotes.
    auto ptr = [&](const char* label, const void* p) {
        fwk_printf(ctx, "%s%s%s%s\n", label, ignore_value_begin, fmt_ptr(p).c_str(),
                   ignore_value_end);
    };
    auto num = [&](const char* label, u32 v) {
        fwk_printf(ctx, "%s%lu\n", label, static_cast<unsigned long>(v));
    };
    auto flag = [&](const char* label, u8 v) {
        fwk_printf(ctx, "%s%hu\n", label, static_cast<unsigned short>(v));
    };
    auto word = [&](const char* label, u32 v) {
        fwk_printf(ctx, "%s0x%08lx\n", label, static_cast<unsigned long>(v));
    };
    auto text = [&](const char* label, const std::string& v) {
        fwk_printf(ctx, "%s\"%s\"\n", label, shown_text(v).c_str());
    };

    // Result words and cached bits are generator output, that is key material:
    // the report shows the counters only.
    for (u32 id = 0; id < generator_count; ++id) {
        const rnd_gen_slot& s = crypt->rnd_gen[id];
        fwk_printf(ctx, "For Random Number Generator %lu:\n", static_cast<unsigned long>(id));
        fwk_printf(ctx, "  randrsl is: %s, randcnt is: %lu\n", "(not shown)",
                   static_cast<unsigned long>(s.generator.randcnt));
        fwk_printf(ctx, "  State: %lu, Ini count: %lu, Total Requested: %" PRIu64 "\n",
                   static_cast<unsigned long>(s.state), static_cast<unsigned long>(s.ini_count),
                   s.total_requested);
        fwk_printf(ctx, "  Requested since last init: %" PRIu64 "\n", s.requested_since_init);
        fwk_printf(ctx, "  Cached number: %s, Available Bits: %lu\n", "(not shown)",
                   static_cast<unsigned long>(s.available_bits));
    }
    fwk_print(ctx, "\n");

    ptr("First Entry on Keyfile Name Free List is: ", crypt->keyfile_name_free_first);
    ptr("Last  Entry on Keyfile Name Free List is: ", crypt->keyfile_name_free_last);
    num("Keyfile Name Free List Length is        : ", crypt->keyfile_name_free_count);
    ptr("First Entry on Keyfile Free List is: ", crypt->keyfile_free_first);
    ptr("Last  Entry on Keyfile Free List is: ", crypt->keyfile_free_last);
    num("Keyfile Free List Length is        : ", crypt->keyfile_free_count);
    fwk_print(ctx, "\n");
    word("Admin Bytes      : ", crypt->admin_bytes);
    flag("Save Admin Bytes?: ", crypt->save_admin_bytes);
    fwk_print(ctx, "\n");
    num("Max Effective Password Length: ", crypt->max_effective_password_length);
    fwk_print(ctx, "\n");
    flag("Is Password Character Complexity Mandatory?: ", crypt->pw_char_complexity_mandatory);
    fwk_print(ctx, "\n");
    text("Keyfiles Base Dir: ", crypt->keyfiles_base_dir);
    fwk_print(ctx, "\n");
    flag("Use test/debug limits: ", crypt->use_test_limits);
    fwk_print(ctx, "\n");
    num("Keyfile Soft Max: ", crypt->keyfile_soft_max);
    num("Keyfile Hard Max: ", crypt->keyfile_hard_max);
    fwk_print(ctx, "\n");
    // The u64 limit uses PRIu64 because unsigned long may be only 32 bits wide.
    fwk_printf(ctx, "Max Virtual File Size: %" PRIu64 "\n", crypt->max_virtual_file_size);
    fwk_print(ctx, "\n");
    // Printed as a signed short, unlike the values passed through the flag lambda.
    fwk_printf(ctx, "Write Padding File: %hd\n", static_cast<short>(crypt->write_padding_file));
    fwk_print(ctx, "\n");
    text("GPG Executable Path: ", crypt->gpg_executable_path);
    text("GPG Home Directory : ", crypt->gpg_home_directory);
    fwk_print(ctx, "\n");
    flag("Give feedback when processing large files: ", crypt->give_feedback);
    fwk_print(ctx, "\n");
    text("Key Indirection Base Directory : ", crypt->ki_base_directory);
    word("Key Indirection Flags          : ", crypt->ki_flags);
    ptr("Names and Values List first-val: ", crypt->names_values_first);
    ptr("Name-key hash pointer          : ", crypt->name_key_hash);
    fwk_print(ctx, "\n");
    fwk_print(ctx, "\n");
    // Returns 1 once the whole report is printed. The only 0 return is for a null context or
    // record.
    return 1;
}
