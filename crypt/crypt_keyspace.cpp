/*
 * Gathers a run's key material into fixed-role byte sources and folds them into the KeySpace.
 * process_wide_password reads the passphrase, starts key indirection (which may replace the
 * passphrase), seeds the main generator from the passphrase and builds byte source #1 through
 * prepare_password_source from the same checksum stream and offset. prepare_random_sources appends
 * random-block bytes to the four random sources. create_keyspace_array then runs
 * load_keyspace_array, pad_keyspace_array and the bit-level scramble in that order. The sources'
 * `size` and `used` fields are the state these steps share.
 */
#include "crypt/crypt_keyspace.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_keyentry.h"
#include "crypt/crypt_ki_runtime.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "crypt/crypt_shuffle.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>

namespace {

// Numbers of the bit-level scramble key (one per bit of the KeySpace).
constexpr u32 bls_key_numbers = 8 * keyspace_size;

// Room of the passphrase stage: the typed line and its bytes. Key indirection
// generates its replacement in buffers sized for the longest passphrase.
constexpr u32 passphrase_units = max_passphrase_chars + 1;
constexpr u32 passphrase_buffer = max_passphrase_bytes + 1;
// With the check at 174 this keeps the memcpy at 181 inside `passphrase` and leaves a zero byte
// after the generated text.
static_assert(ki_generated_password_size >= passphrase_buffer &&
              ki_generation_scratch_size >= max_passphrase_bytes);

const char* const passphrase_prompt = "Enter Passphrase: ";

// Checks each generator ID before anything is read, so a bad ID fails before the passphrase prompt
// appears; the message text names which ID was too high.
bool id_ok(global_context* ctx, const char* text, u32 id) {
    if (id > max_generator_id) {
        fwk_errorf(ctx, "process_wide_password(): %s.\n  Max is %d (input is %" PRIu32 ")", text,
                   static_cast<int>(max_generator_id), id);
        return false;
    }
    return true;
}

// Closes key indirection on every way out of the passphrase stage but success.
class ki_closer {
public:
    // Armed from construction: any return before dismiss() runs ki_runtime_cleanup with the same
    // primary and secondary IDs that init used.
    ki_closer(global_context* ctx, u32 primary, u32 secondary)
        : ctx_(ctx), primary_(primary), secondary_(secondary) {}
    ~ki_closer() {
        if (armed_) {
            ki_runtime_cleanup(ctx_, primary_, secondary_);
        }
    }
    ki_closer(const ki_closer&) = delete;
    ki_closer& operator=(const ki_closer&) = delete;
    void dismiss() { armed_ = false; }

private:
    global_context* ctx_;
    u32 primary_;
    u32 secondary_;
    bool armed_ = true;
};

// Tests the actual-on flag that ki_runtime_init leaves, not whether indirection was requested; a
// missing crypt subcontext counts as off.
bool key_indirection_active(global_context* ctx) {
    const crypt_context* crypt = get_crypt(ctx);
    return crypt != nullptr && (crypt->ki_flags & ki_actual_on) != 0;
}

} // namespace

// ---- passphrase stage -----------------------------------------------------------------------

u8 process_wide_password(global_context* ctx, byte_source* sources, u32 main_id, u32 primary_id,
                         u32 secondary_id, u32 really_random_id) {
    if (ctx == nullptr) {
        return null_context_error("process_wide_password");
    }
    // Created only after the context check, because the destructor needs ctx.
    ki_closer closer(ctx, primary_id, secondary_id);
    if (sources == nullptr) {
        fwk_error(ctx, "process_wide_password(): Invalid null byte source array pointer");
        return 0;
    }
    if (!id_ok(ctx, "Main pseudo-random generator ID too high", main_id) ||
        !id_ok(ctx, "Primary Key Indirection pseudo-random generator ID too high", primary_id) ||
        !id_ok(ctx, "Secondary Key Indirection pseudo-random generator ID too high",
               secondary_id) ||
        !id_ok(ctx, "Really-random generator ID too high", really_random_id)) {
        return 0;
    }

    secure_array<u16, passphrase_units> wide;
    secure_array<u8, passphrase_buffer> passphrase;
    u32 length = 0;
    u8 got_eof = 0;
    u8 pw_failed = 0;
    // `length` receives the byte count stored in `passphrase`; the wide buffer only stages the
    // typed UTF-16 units.
    if (get_key_input(ctx, key_format_wide, key_format_bytes, passphrase.data(), wide.data(),
                      max_passphrase_chars, &length, &got_eof, passphrase_prompt, 0, 1, &pw_failed,
                      0, nullptr, nullptr, nullptr) == 0) {
        fwk_error(ctx, "process_wide_password(): Failed getting passphrase");
        return 0;
    }
    // From here on only the byte form is used, so the wide copy is wiped at once.
    wide.wipe();
    // End of input before any line is the only way to an empty passphrase.
    if (length == 0) {
        fwk_error(ctx, "process_wide_password(): No passphrase was given (the input ended before "
                       "a passphrase line)");
        return 0;
    }

    // Key indirection starts from the typed passphrase, before any generator is seeded from it.
    if (ki_runtime_init(ctx, passphrase.data(), length, primary_id, secondary_id,
                        really_random_id) == 0) {
        fwk_error(ctx, "process_wide_password(): Failed to initialize Key Indirection feature");
        return 0;
    }
    if (key_indirection_active(ctx)) {
        secure_array<char, ki_generated_password_size> generated;
        secure_array<u8, ki_generation_scratch_size> scratch;
        // 16 KiB: on the heap.
        secure_vector<u32> randoms(ki_generation_randoms_count);
        u32 generated_length = 0;
        if (ki_modify_password_bytes(ctx, passphrase.data(), length, generated.data(),
                                     &generated_length, scratch.data(), randoms.data(),
                                     primary_id) == 0 ||
            generated_length >= passphrase_buffer) {
            fwk_error(ctx, "process_wide_password(): Failed to generate new password using Key "
                           "Indirection");
            return 0;
        }
        // The generated password replaces the typed one from here on.
        passphrase.wipe();
        std::memcpy(passphrase.data(), generated.data(), generated_length);
        length = generated_length;
    }

    secure_array<u8, passphrase_buffer> temp;
    secure_bytes checksums(keyspace_size);
    u32 offset = 0;
    // The offset and length come from key material, so both are wiped when the function returns.
    wipe_on_exit<u32> wipe_offset(offset);
    wipe_on_exit<u32> wipe_length(length);
    if (init_rnd_gen_from_string(ctx, main_id, passphrase.data(), length, temp.data(),
                                 checksums.data(), keyspace_size, &offset) == 0) {
        fwk_error(ctx, "process_wide_password(): Failed to initialize random number generator");
        return 0;
    }
    // Source #1 comes from the checksum stream and offset that seeded the main generator, not from
    // the passphrase bytes.
    if (prepare_password_source(ctx, passphrase.data(), length, checksums.data(), offset,
                                &sources[password_source]) == 0) {
        fwk_error(ctx, "process_wide_password(): Failed setting up password byte source");
        return 0;
    }
    // Reached only after every step succeeds, so key indirection stays initialised for the caller.
    closer.dismiss();
    return 1;
}

u8 prepare_password_source(global_context* ctx, const u8* password, u32 length, const u8* checksums,
                           u32 offset, byte_source* out) {
    if (ctx == nullptr) {
        return null_context_error("prepare_password_source");
    }
    if (password == nullptr) {
        fwk_error(ctx, "prepare_password_source(): Invalid null original password pointer");
        return 0;
    }
    // Also ensures the copy loop stays within out->bytes.
    if (length > byte_source_size) {
        fwk_errorf(ctx,
                   "prepare_password_source(): Maximum password bytes is %" PRIu32
                   " (input is %" PRIu32 ")",
                   byte_source_size, length);
        return 0;
    }
    if (checksums == nullptr) {
        fwk_error(ctx, "prepare_password_source(): Invalid null password checksums pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "prepare_password_source(): Invalid null password byte source pointer");
        return 0;
    }
    // The start index is the bitwise NOT of offset, reduced by the mask, which needs keyspace_size
    // to be a power of two. With a 4096-byte stream and offset 5, ~5 masked gives 4090, so bytes
    // 4090..4095 come first and j = 6 wraps to index 0.
    const u32 start = ~offset;
    for (u32 j = 0; j < length; ++j) {
        out->bytes[j] = checksums[(start + j) & (keyspace_size - 1)];
    }
    out->size = length;
    // A new source starts unread; load_keyspace_array also resets `used` before it loads.
    out->used = 0;
    return 1;
}

// ---- random-block sources -------------------------------------------------------------------

u8 prepare_random_sources(global_context* ctx, byte_source* sources, const u8* random, u32 count) {
    if (ctx == nullptr) {
        return null_context_error("prepare_random_sources");
    }
    if (sources == nullptr) {
        fwk_error(ctx, "prepare_random_sources(): Invalid null byte sources array pointer");
        return 0;
    }
    if (random == nullptr) {
        fwk_error(ctx, "prepare_random_sources(): Invalid null pointer to array of random bytes");
        return 0;
    }
    // A count of zero is refused rather than treated as doing nothing.
    if (count < 1 || count > max_random_source_bytes) {
        fwk_errorf(ctx,
                   "prepare_random_sources(): Random byte count must be between 1 and %d (input "
                   "is %" PRIu32 ")",
                   static_cast<int>(max_random_source_bytes), count);
        return 0;
    }
    // Every source must take its share whole, so that a refused call leaves
    // the array as it was.
    for (u32 k = 0; k < random_sources.size(); ++k) {
        // Source k's share is count divided among the four sources, rounded up for the first ones.
        // For count 5 the shares are 2, 1, 1, 1, which matches the i % 4 dealing at 273, where
        // bytes 0 and 4 go to source #0.
        const u32 share = (count + static_cast<u32>(random_sources.size()) - 1 - k) /
                          static_cast<u32>(random_sources.size());
        const byte_source& s = sources[random_sources[k]];
        // The size test comes first so that the subtraction cannot wrap when a source already
        // claims too much.
        if (s.size > byte_source_size || byte_source_size - s.size < share) {
            fwk_errorf(ctx,
                       "prepare_random_sources(): Byte source #%" PRIu32 " holds %" PRIu32
                       " bytes and cannot take %" PRIu32 " more (max is %" PRIu32 ")",
                       random_sources[k], s.size, share, byte_source_size);
            return 0;
        }
    }
    // Bytes are appended after what each source already holds, so repeated calls accumulate.
    for (u32 i = 0; i < count; ++i) {
        byte_source& s = sources[random_sources[i % random_sources.size()]];
        s.bytes[s.size++] = random[i];
    }
    return 1;
}

// ---- the KeySpace ---------------------------------------------------------------------------

u8 create_keyspace_array(global_context* ctx, byte_source* sources, u8* keyspace, u32 id) {
    if (ctx == nullptr) {
        return null_context_error("create_keyspace_array");
    }
    if (sources == nullptr) {
        fwk_error(ctx, "create_keyspace_array(): Invalid null byte source array pointer");
        return 0;
    }
    if (keyspace == nullptr) {
        fwk_error(ctx, "create_keyspace_array(): Invalid null keyspace array pointer");
        return 0;
    }
    if (!generator_id_ok(ctx, "create_keyspace_array", id)) {
        return 0;
    }
    u32 count = 0;
    // `count` may be below keyspace_size when all sources together hold fewer bytes; padding fills
    // the rest.
    if (load_keyspace_array(ctx, sources, keyspace, &count) == 0) {
        fwk_error(ctx, "create_keyspace_array(): Failed loading keyspace array from byte sources");
        return 0;
    }
    // Each step writes into `keyspace`, so a failure here or at the scramble leaves it partly
    // built.
    if (pad_keyspace_array(ctx, keyspace, count, id) == 0) {
        fwk_error(ctx, "create_keyspace_array(): Failed padding keyspace array");
        return 0;
    }
    // A fresh key array on this frame (128 KiB; nothing here takes heap
    // memory, so nothing can fail for lack of it, and the program's own stack
    // has room for it whatever the stack limit): the scramble draws its 32767
    // numbers into it, and it is wiped on every way out.
    secure_array<u32, bls_key_numbers> key;
    if (bit_level_scramble(ctx, id, keyspace, keyspace_size, key.data(), 1, 0) == 0) {
        fwk_error(ctx, "create_keyspace_array(): Failed scrambling keyspace array");
        return 0;
    }
    return 1;
}

u8 load_keyspace_array(global_context* ctx, byte_source* sources, u8* keyspace, u32* count) {
    if (ctx == nullptr) {
        return null_context_error("load_keyspace_array");
    }
    if (sources == nullptr) {
        fwk_error(ctx, "load_keyspace_array(): Invalid null byte sources array pointer");
        return 0;
    }
    if (keyspace == nullptr) {
        fwk_error(ctx, "load_keyspace_array(): Invalid null keyspace array pointer");
        return 0;
    }
    if (count == nullptr) {
        fwk_error(ctx, "load_keyspace_array(): Invalid null keyspace size pointer");
        return 0;
    }
    // A size past the source's buffer would read beyond it.
    for (u32 s = 0; s < byte_source_count; ++s) {
        if (sources[s].size > byte_source_size) {
            fwk_errorf(ctx,
                       "load_keyspace_array(): Byte source #%" PRIu32 " claims %" PRIu32
                       " bytes (max is %" PRIu32 ")",
                       s, sources[s].size, byte_source_size);
            return 0;
        }
    }
    // Resetting `used` lets a repeated load start again from each source's first byte.
    for (u32 s = 0; s < byte_source_count; ++s) {
        sources[s].used = 0;
    }
    u32 loaded = 0;
    bool gave = true;
    // Round-robin passes: if #0 holds 2 bytes, #1 holds 1 and the rest hold none, pass one takes
    // #0[0] and #1[0], pass two takes #0[1], and pass three takes nothing, which ends the load
    // with count 3.
    while (loaded < keyspace_size && gave) {
        gave = false;
        for (u32 s = 0; s < byte_source_count && loaded < keyspace_size; ++s) {
            byte_source& src = sources[s];
            if (src.used < src.size) {
                keyspace[loaded++] = src.bytes[src.used++];
                gave = true;
            }
        }
    }
    *count = loaded;
    return 1;
}

u8 pad_keyspace_array(global_context* ctx, u8* keyspace, u32 count, u32 id) {
    if (ctx == nullptr) {
        return null_context_error("pad_keyspace_array");
    }
    if (keyspace == nullptr) {
        fwk_error(ctx, "pad_keyspace_array(): Invalid null keyspace array pointer");
        return 0;
    }
    if (count > keyspace_size) {
        fwk_errorf(ctx, "pad_keyspace_array(): Max keyspace size is %d (you entered %" PRIu32 ")",
                   static_cast<int>(keyspace_size), count);
        return 0;
    }
    if (!generator_id_ok(ctx, "pad_keyspace_array", id)) {
        return 0;
    }
    // A full KeySpace returns before a number is drawn, so generator `id` is not advanced.
    if (count == keyspace_size) {
        return 1;
    }
    u32 r = 0;
    wipe_on_exit<u32> wipe_r(r);
    if (get_random_number(ctx, id, &r) == 0) {
        fwk_error(ctx, "pad_keyspace_array(): Failed to get a random number");
        return 0;
    }
    // Scratch for the rotated copy and the checksum work; all three are secure arrays, wiped when
    // the scope ends.
    secure_array<u8, keyspace_size> temp;
    secure_array<u8, keyspace_size> work;
    secure_array<u8, keyspace_size> stream;
    // The rotation start wraps at 32 bits before it is reduced.
    for (u32 k = 0; k < count; ++k) {
        // With count 3 and r 7 the copy starts at 7 % 3 = 1, so temp holds keyspace[1], [2], [0].
        // With count 0 the loop never runs, so no modulo by zero is done.
        temp[k] = keyspace[static_cast<u32>(r + k) % count];
    }
    u32 offset = 0;
    wipe_on_exit<u32> wipe_offset(offset);
    if (get_array_checksums(ctx, temp.data(), count, work.data(), stream.data(), keyspace_size,
                            &offset) == 0) {
        fwk_error(ctx, "pad_keyspace_array(): Call to get_array_checksums() failed");
        return 0;
    }
    // Only the tail past the loaded bytes is written; loaded bytes stay in place, and the stream
    // index wraps through the same mask as at 230.
    for (u32 j = count; j < keyspace_size; ++j) {
        keyspace[j] = stream[(j + offset) & (keyspace_size - 1)];
    }
    return 1;
}
