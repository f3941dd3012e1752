/*
 * Reads keyfile entries from the user, one line each, into a chain of name elements that the
 * caller then owns, and folds the text of such a chain into one keyfile_hashes_size-byte value.
 * get_keyfile_entries builds the chain through get_key_input, stopping at an empty line or at the
 * entry limits from get_keyfile_limits; is_special_entry decides which entries count against the
 * soft limit. get_kf_list_hashes walks the chain and feeds each name, read in rotated order, byte
 * by byte to block_folder, which turns each block into a checksum stream and XORs the streams
 * together. The comparison functions give a three-valued byte order of names, and
 * free_keyfile_list empties a list header.
 */
#include "crypt/crypt_keyfile.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_keyentry.h"
#include "crypt/crypt_ki_runtime.h"
#include "crypt/crypt_seed.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_secure.h"
#include "tamro/tamro_context.h"

#include <cctype>
#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// Length of a name element's text, never past its buffer.
u32 name_length(const keyfile_name_elem* e) {
    // strnlen stops at the buffer size, so a name with no terminator gives sizeof name instead of
    // a read past the element.
    return static_cast<u32>(strnlen(e->name, sizeof e->name));
}

// strcmp compares bytes as unsigned char, so a byte above 0x7F sorts after every ASCII byte; the
// result is normalized to exactly -1, 0 or 1.
int byte_order(const char* left, const char* right) {
    int c = std::strcmp(left, right);
    return c < 0 ? -1 : (c == 0 ? 0 : 1);
}

// Folds entry data into 1024-byte blocks: each full block, and at the end the
// partial one, becomes a 1024-byte checksum stream, and the result is the XOR
// of all streams.
class block_folder {
public:
    explicit block_folder(global_context* ctx) : ctx_(ctx) {}

    // used_ is reset before the fold, so the byte after a full block always lands at index 0. With
    // 1024-byte blocks, the 1024th byte triggers the fold and the 1025th byte starts the next
    // block.
    bool add(u8 byte) {
        block_[used_++] = byte;
        if (used_ < keyfile_hashes_size) {
            return true;
        }
        used_ = 0;
        if (!fold(keyfile_hashes_size)) {
            fwk_error(ctx_, "get_kf_list_hashes(): Call to get_array_checksums() failed [in loop]");
            return false;
        }
        return true;
    }

    // Nothing is folded when no bytes are pending. For example, exactly 2048 bytes give two folds
    // in add and none here.
    bool finish() {
        if (used_ == 0) {
            return true;
        }
        if (!fold(used_)) {
            fwk_error(ctx_,
                      "get_kf_list_hashes(): Call to get_array_checksums() failed [after loop]");
            return false;
        }
        used_ = 0;
        return true;
    }

    const u8* result() const { return acc_.data(); }

private:
    // Only the first len bytes of block_ are hashed, so leftover bytes from an earlier full block
    // do not affect a short last block. The offset that get_array_checksums reports is not used.
    bool fold(u32 len) {
        u32 unused_offset = 0;
        if (get_array_checksums(ctx_, block_.data(), len, temp_.data(), stream_.data(),
                                keyfile_hashes_size, &unused_offset) == 0) {
            return false;
        }
        if (!folded_) {
            acc_ = stream_;
            folded_ = true;
        } else {
            for (u32 i = 0; i < keyfile_hashes_size; ++i) {
                acc_[i] ^= stream_[i];
            }
        }
        return true;
    }

    global_context* ctx_;
    secure_array<u8, keyfile_hashes_size> block_;
    secure_array<u8, keyfile_hashes_size> temp_;
    secure_array<u8, keyfile_hashes_size> stream_;
    secure_array<u8, keyfile_hashes_size> acc_;
    // Number of bytes waiting in block_. Between calls it is always below keyfile_hashes_size.
    u32 used_ = 0;
    bool folded_ = false;
};

// Appends `e` to the chain first..last.
void append_entry(keyfile_name_elem*& first, keyfile_name_elem*& last, keyfile_name_elem* e) {
    // next is cleared so that an element which still holds an old link cannot pull a foreign chain
    // into this one. last must be set whenever first is.
    e->next = nullptr;
    if (first == nullptr) {
        first = e;
    } else {
        last->next = e;
    }
    last = e;
}

} // namespace

// crypt may be null. The test limits are used only when the context exists and enables them;
// otherwise the defaults are used.
void get_keyfile_limits(const crypt_context* crypt, u32* soft_max, u32* hard_max) {
    const bool test_limits = crypt != nullptr && crypt->use_test_limits != 0;
    *soft_max = test_limits ? crypt->keyfile_soft_max : keyfile_soft_max_default;
    *hard_max = test_limits ? crypt->keyfile_hard_max : keyfile_hard_max_default;
}

// An entry is special when it is a letter followed by "::", e.g. "C::data". "1::x" is not special,
// and neither is "C:" because the && stops at its terminator.
u8 is_special_entry(global_context* ctx, const char* entry, u8* is_special) {
    if (ctx == nullptr) {
        return null_context_error("is_special_entry");
    }
    if (entry == nullptr) {
        fwk_error(ctx, "is_special_entry(): Invalid null keyfile name pointer");
        return 0;
    }
    if (entry[0] == '\0') {
        fwk_error(ctx, "is_special_entry(): Keyfile name may not be a null string");
        return 0;
    }
    if (is_special == nullptr) {
        fwk_error(ctx, "is_special_entry(): Invalid null pointer to special-or-not flag");
        return 0;
    }
    // The programs never switch the locale, so this is the "C" classification.
    const bool letter = std::isalpha(static_cast<unsigned char>(entry[0])) != 0;
    *is_special = letter && entry[1] == ':' && entry[2] == ':' ? 1 : 0;
    return 1;
}

// The element pointers are void so the function fits a generic sort. It returns 1 on success and
// puts -1, 0 or 1 into *result by name byte order.
u8 compare_keyfile_name_elements(global_context* ctx, const void* left, const void* right,
                                 int* result) {
    if (ctx == nullptr) {
        return null_context_error("compare_keyfile_name_elements");
    }
    if (left == nullptr) {
        fwk_error(ctx, "compare_keyfile_name_elements(): Invalid null first element pointer");
        return 0;
    }
    if (right == nullptr) {
        fwk_error(ctx, "compare_keyfile_name_elements(): Invalid null second element pointer");
        return 0;
    }
    if (result == nullptr) {
        fwk_error(ctx, "compare_keyfile_name_elements(): Invalid null comparison result pointer");
        return 0;
    }
    *result = byte_order(static_cast<const keyfile_name_elem*>(left)->name,
                         static_cast<const keyfile_name_elem*>(right)->name);
    return 1;
}

// Each element's name_elem is dereferenced without a check, so both elements must already have
// one.
u8 compare_keyfile_elements(global_context* ctx, const void* left, const void* right, int* result) {
    if (ctx == nullptr) {
        return null_context_error("compare_keyfile_elements");
    }
    if (left == nullptr) {
        fwk_error(ctx, "compare_keyfile_elements(): Invalid null first element pointer");
        return 0;
    }
    if (right == nullptr) {
        fwk_error(ctx, "compare_keyfile_elements(): Invalid null second element pointer");
        return 0;
    }
    if (result == nullptr) {
        fwk_error(ctx, "compare_keyfile_elements(): Invalid null comparison result pointer");
        return 0;
    }
    *result = byte_order(static_cast<const keyfile_elem*>(left)->name_elem->name,
                         static_cast<const keyfile_elem*>(right)->name_elem->name);
    return 1;
}

// On success the chain first..last belongs to the caller and may be empty. On failure both outputs
// stay null and any entries already read are freed.
u8 get_keyfile_entries(global_context* ctx, keyfile_name_elem** first, keyfile_name_elem** last) {
    if (ctx == nullptr) {
        return null_context_error("get_keyfile_entries");
    }
    if (first == nullptr) {
        fwk_error(ctx,
                  "get_keyfile_entries(): Invalid null first keyfile entry list pointer pointer");
        return 0;
    }
    if (last == nullptr) {
        fwk_error(ctx,
                  "get_keyfile_entries(): Invalid null last keyfile entry list pointer pointer");
        return 0;
    }
    *first = nullptr;
    *last = nullptr;
    crypt_context* crypt = registered_crypt(ctx, "get_keyfile_entries");
    if (crypt == nullptr) {
        return 0;
    }
    u32 soft_max = 0;
    u32 hard_max = 0;
    get_keyfile_limits(crypt, &soft_max, &hard_max);

    // In stream mode the lines are read without this banner.
    if (get_interactive_mode(ctx) == 1) {
        fwk_print(ctx, "\n\nEnter Keyfile names, one per line.\n");
        fwk_print(ctx, "Enter an empty line after last keyfile name.\n\n");
    }

    // 16 KiB in all: on the heap.
    secure_bytes line(keyfile_name_size);
    secure_bytes scratch1(keyfile_name_size);
    secure_bytes scratch2(keyfile_name_size);
    secure_bytes scratch3(keyfile_name_size);
    keyfile_name_elem* head = nullptr;
    keyfile_name_elem* tail = nullptr;
    // Entries already read are key material: a failure wipes them at once.
    auto fail = [&](const char* message) -> u8 {
        fwk_error(ctx, message);
        free_keyfile_name_elem(ctx, head, tail);
        return 0;
    };
    // entries counts every entry and is checked against hard_max. plain counts only non-special
    // entries and is checked against soft_max. For example, with soft_max 2, the entries "a",
    // "C::b", "c" stop the loop at the third entry, leaving three in the list.
    u32 entries = 0;
    u32 plain = 0;
    for (;;) {
        u32 len = 0;
        u8 got_eof = 0;
        u8 pw_failed = 0;
        key_input_extra extra;
        // Byte input and byte output, echo on, password rules off (validate 0), expand on. A line
        // longer than keyfile_name_max_length is refused, which keeps len within bounds for the
        // copy and its terminator.
        if (get_key_input(ctx, key_format_bytes, key_format_bytes, line.data(), nullptr,
                          keyfile_name_max_length, &len, &got_eof, "Enter Keyfile Name: ", 1, 0,
                          &pw_failed, 1, scratch1.data(), scratch2.data(), scratch3.data(),
                          &extra) == 0) {
            // The entry is named by its number only: its text is key material.
            const std::string message =
                extra.too_long
                    ? strprintf("get_keyfile_entries(): Keyfile entry %" PRIu32
                                " is longer than %" PRIu32
                                " bytes, the most a keyfile entry may hold",
                                entries + 1, keyfile_name_max_length)
                    : strprintf("get_keyfile_entries(): Failed getting keyfile entry %" PRIu32,
                                entries + 1);
            return fail(message.c_str());
        }
        // An empty line ends the list. It is never stored as an entry.
        if (len == 0) {
            break;
        }
        keyfile_name_elem* e = nullptr;
        if (get_keyfile_name_elem(ctx, &e, 1) == 0) {
            return fail("get_keyfile_entries(): Failed to get keyfile name element");
        }
        std::memcpy(e->name, line.data(), len);
        e->name[len] = '\0';
        // The buffers are wiped after each copy, so an entry's text stays only in its element.
        line.wipe();
        scratch1.wipe();
        scratch2.wipe();
        scratch3.wipe();
        // The element is linked before the special check, so fail() frees it together with the
        // rest.
        append_entry(head, tail, e);

        ++entries;
        u8 special = 0;
        if (is_special_entry(ctx, e->name, &special) == 0) {
            return fail("get_keyfile_entries(): Failed trying to determine if entry is special");
        }
        if (special == 0) {
            ++plain;
        }
        // The entry that reaches a limit still belongs to the list.
        if (plain >= soft_max || entries >= hard_max) {
            break;
        }
    }
    *first = head;
    *last = tail;
    return 1;
}

u8 get_kf_list_hashes(global_context* ctx, const keyfile_name_elem* first, u8 forward, u32 offset,
                      u8* hashes) {
    if (ctx == nullptr) {
        return null_context_error("get_kf_list_hashes");
    }
    if (hashes == nullptr) {
        fwk_error(ctx, "get_kf_list_hashes(): Invalid null hashes array pointer");
        return 0;
    }
    // An empty list succeeds and leaves the caller's hashes untouched.
    if (first == nullptr) {
        return 1;
    }
    block_folder folder(ctx);
    for (const keyfile_name_elem* e = first; e != nullptr; e = e->next) {
        const u32 len = name_length(e);
        // Index arithmetic is 32-bit and wraps: the arrays of every stored key
        // were made that way.
        for (u32 i = 0; i < len; ++i) {
            // With len 5 and offset 2, the forward order reads indices 2,3,4,0,1 and the backward
            // order reads 1,0,4,3,2, which is the same sequence reversed. An offset at or past len
            // wraps. A name of length 0 skips this loop, so the modulo never divides by zero.
            const u32 at = forward != 0 ? (offset + i) % len : (len + offset - 1u - i) % len;
            if (!folder.add(static_cast<u8>(e->name[at]))) {
                return 0;
            }
        }
    }
    if (!folder.finish()) {
        return 0;
    }
    // Only an empty list keeps the caller's fill: a list whose entries are all
    // empty hashes no block and gives the accumulator's start, all zeros.
    std::memcpy(hashes, folder.result(), keyfile_hashes_size);
    return 1;
}

// The header is reset to empty even when it had no elements. If freeing fails, the header is left
// as it was.
u8 free_keyfile_list(global_context* ctx, keyfile_list* list) {
    if (ctx == nullptr) {
        return null_context_error("free_keyfile_list");
    }
    if (list == nullptr) {
        fwk_error(ctx, "free_keyfile_list(): Invalid null keyfile list header pointer");
        return 0;
    }
    if (list->first != nullptr) {
        if (free_keyfile_elem(ctx, list->first, list->last) == 0) {
            fwk_error(ctx, "free_keyfile_list(): Failed trying to free keyfile list");
            return 0;
        }
    }
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    return 1;
}

// False without a context or crypt context. Otherwise true when the key-index request bits hold
// anything other than disabled.
bool keyfile_paths_hidden(global_context* ctx) {
    const crypt_context* crypt = ctx != nullptr ? get_crypt(ctx) : nullptr;
    return crypt != nullptr && (crypt->ki_flags & ki_requested_mask) != ki_requested_disabled;
}
