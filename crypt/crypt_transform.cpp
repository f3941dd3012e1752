/*
 * Provides two ciphers driven by the generator named by id. The first is a byte-table cipher:
 * pvs_setup draws 768 shuffled rows and pvs_crypt indexes them by each byte's stream position. The
 * second is AES-128: aes_setup draws its key and IV from the generator, and aes_crypt runs them in
 * CBC mode. aes_crypt keeps its key and chaining value in one process-wide state, so consecutive
 * calls continue a single CBC stream until a call passes reset. aes_wipe_state clears that state.
 * All AES work goes through evp_run, including the single-block ECB helpers.
 */
#include "crypt/crypt_transform.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_shuffle.h"
#include "fwk/fwk_secure.h"

#include <cinttypes>
#include <cstring>
#include <memory>
#include <openssl/evp.h>

namespace {

// The AES working state shared by every caller and both directions: the key
// the schedule is expanded from and the chaining value. Wiped when the
// process ends and whenever a run calls aes_wipe_state.
struct aes_working_state {
    // Loaded from a key structure only when aes_crypt is called with reset, so calls without reset
    // keep the last loaded key.
    secure_array<u8, 16> key;
    // Set to the IV on reset, then replaced after every successful call by the last ciphertext
    // block, so the next call's first block chains onto it.
    secure_array<u8, 16> chain;
};

// One instance for the whole process, created on the first call.
aes_working_state& aes_state() {
    static aes_working_state state;
    return state;
}

struct evp_ctx_free {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using evp_ctx_ptr = std::unique_ptr<EVP_CIPHER_CTX, evp_ctx_free>;

enum class evp_result { ok, no_context, failed };

// Runs one cipher over whole blocks with padding off; the context (and the key
// schedule inside it) is cleansed by EVP_CIPHER_CTX_free. A context that could
// not be allocated (memory short) is told apart from a failed operation.
evp_result evp_run(const EVP_CIPHER* cipher, const u8* key, const u8* iv, int enc, const u8* in,
                   u8* out, u32 len) {
    evp_ctx_ptr c(EVP_CIPHER_CTX_new());
    if (!c) {
        return evp_result::no_context;
    }
    if (EVP_CipherInit_ex(c.get(), cipher, nullptr, key, iv, enc) != 1 ||
        EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1) {
        return evp_result::failed;
    }
    // EVP counts in int: feed large inputs in pieces, the chain carries over.
    constexpr u32 piece = 1u << 30;
    u32 done = 0;
    while (done < len) {
        // For len = 2^31 + 16 this feeds 2^30, 2^30, then 16 bytes; every piece is a multiple of
        // 16, so with padding off each update must return exactly its input size.
        const u32 n = len - done < piece ? len - done : piece;
        int outl = 0;
        if (EVP_CipherUpdate(c.get(), out + done, &outl, in + done, static_cast<int>(n)) != 1 ||
            static_cast<u32>(outl) != n) {
            return evp_result::failed;
        }
        done += n;
    }
    int tail = 0;
    // Inputs are whole blocks, so a successful final step emits nothing; any tail counts as
    // failure.
    return EVP_CipherFinal_ex(c.get(), out + done, &tail) == 1 && tail == 0 ? evp_result::ok
                                                                            : evp_result::failed;
}

} // namespace

u8 pvs_setup(global_context* ctx, u32 id, pvs_key_structure* key, u32 flags) {
    if (ctx == nullptr) {
        return null_context_error("pvs_setup");
    }
    if (!generator_id_ok(ctx, "pvs_setup", id)) {
        return 0;
    }
    if (key == nullptr) {
        fwk_error(ctx, "pvs_setup(): Invalid null pvs key structure pointer");
        return 0;
    }
    if (!direction_ok(ctx, "pvs_setup", flags)) {
        return 0;
    }
    const bool decrypt = (flags & crypt_flag_decrypt) != 0;
    secure_array<u32, 255> rnd;
    secure_array<u8, 256> row;
    // Each row restarts from the identity 0..255, so every row is a permutation of all byte
    // values.
    auto shuffled_row = [&]() {
        for (u32 i = 0; i < 256; ++i) {
            row[i] = static_cast<u8>(i);
        }
        return scramble_bytes(ctx, id, row.data(), 256, rnd.data());
    };
    // Rows are drawn in a fixed order (lookups, scrambles, offsets) so that
    // both directions consume the generator identically.
    for (u32 r = 0; r < 256; ++r) {
        if (shuffled_row() == 0) {
            fwk_errorf(ctx, "pvs_setup(): Failed trying to scramble a lookups array %" PRIu32, r);
            return 0;
        }
        // Decryption stores the inverse row: if row[7] = 42, then lookups[r][42] = 7, which undoes
        // the encrypt lookup for the same s.
        if (decrypt) {
            for (u32 i = 0; i < 256; ++i) {
                key->lookups[r][row[i]] = static_cast<u8>(i);
            }
        } else {
            std::memcpy(key->lookups[r].data(), row.data(), 256);
        }
    }
    for (u32 r = 0; r < 256; ++r) {
        if (shuffled_row() == 0) {
            fwk_errorf(ctx, "pvs_setup(): Failed trying to scramble a scrambles array %" PRIu32, r);
            return 0;
        }
        std::memcpy(key->scrambles[r].data(), row.data(), 256);
    }
    for (u32 r = 0; r < 256; ++r) {
        if (shuffled_row() == 0) {
            fwk_errorf(ctx, "pvs_setup(): Failed trying to scramble an offsets array %" PRIu32, r);
            return 0;
        }
        std::memcpy(key->offsets[r].data(), row.data(), 256);
    }
    return 1;
}

u8 pvs_crypt(global_context* ctx, u32 id, u32 flags, const u8* in, u8* out, u32 len,
             pvs_key_structure* key, u8 rekey, u32 start) {
    if (ctx == nullptr) {
        return null_context_error("pvs_crypt");
    }
    if (!generator_id_ok(ctx, "pvs_crypt", id)) {
        return 0;
    }
    if (in == nullptr) {
        fwk_error(ctx, "pvs_crypt(): Invalid null input data array pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "pvs_crypt(): Invalid null output data array pointer");
        return 0;
    }
    if (key == nullptr) {
        fwk_error(ctx, "pvs_crypt(): Invalid null pvs key structure pointer");
        return 0;
    }
    if (!direction_ok(ctx, "pvs_crypt", flags)) {
        return 0;
    }
    // With rekey unset, the tables already in key are used unchanged.
    if (rekey != 0 && pvs_setup(ctx, id, key, flags) == 0) {
        fwk_error(ctx, "pvs_crypt(): Failed setting up PVS key");
        return 0;
    }
    for (u32 k = 0; k < len; ++k) {
        // Because the tables are chosen by absolute position, splitting a stream across calls
        // gives the same bytes as one call, provided start carries on from the previous call.
        const u32 i = start + k; // wraps at 2^32 by design
        // Example: i = 0x00012345 gives r = 0x23, o = offsets[0x23][0x01], s =
        // scrambles[0x23][(0x45 + o) & 0xFF], and out = lookups[s][in]. The top byte of i is not
        // used.
        const u32 r = (i >> 8) & 0xFF;
        const u8 o = key->offsets[r][(i >> 16) & 0xFF];
        const u8 s = key->scrambles[r][(i + o) & 0xFF];
        out[k] = key->lookups[s][in[k]];
    }
    return 1;
}

u8 aes_setup(global_context* ctx, u32 id, aes_key_structure* key) {
    if (ctx == nullptr) {
        return null_context_error("aes_setup");
    }
    if (!generator_id_ok(ctx, "aes_setup", id)) {
        return 0;
    }
    if (key == nullptr) {
        fwk_error(ctx, "aes_setup(): Invalid null aes key structure pointer");
        return 0;
    }
    // Pairs 0 and 1 fill the two key halves, pairs 2 and 3 the two IV halves.
    static constexpr const char* labels[4] = {"key", "key", "IV", "IV"};
    secure_array<u32, 2> drawn; // key material: wiped on every way out
    u32& first = drawn[0];
    u32& second = drawn[1];
    for (u32 pair = 0; pair < 4; ++pair) {
        if (get_random_number(ctx, id, &first) == 0) {
            fwk_errorf(ctx, "aes_setup(): Failed trying to get a random number [%s;1]",
                       labels[pair]);
            return 0;
        }
        if (get_random_number(ctx, id, &second) == 0) {
            fwk_errorf(ctx, "aes_setup(): Failed trying to get a random number [%s;2]",
                       labels[pair]);
            return 0;
        }
        // Within a pair the second number comes first; each is little-endian.
        u8* dst = pair < 2 ? key->key.data() + 8 * pair : key->iv.data() + 8 * (pair - 2);
        for (u32 b = 0; b < 4; ++b) {
            dst[b] = static_cast<u8>(second >> (8 * b));
            dst[4 + b] = static_cast<u8>(first >> (8 * b));
        }
    }
    return 1;
}

u8 aes_crypt(global_context* ctx, u32 id, u32 flags, u8* in, u8* out, u32 len, u32 capacity,
             u32* out_len, aes_key_structure* key, u8 rekey, u8 reset) {
    if (ctx == nullptr) {
        return null_context_error("aes_crypt");
    }
    if (!generator_id_ok(ctx, "aes_crypt", id)) {
        return 0;
    }
    if (in == nullptr) {
        fwk_error(ctx, "aes_crypt(): Invalid null input data array pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "aes_crypt(): Invalid null output data array pointer");
        return 0;
    }
    if (out_len == nullptr) {
        fwk_error(ctx, "aes_crypt(): Invalid null output data size pointer");
        return 0;
    }
    if (key == nullptr) {
        fwk_error(ctx, "aes_crypt(): Invalid null AES key structure pointer");
        return 0;
    }
    if (!direction_ok(ctx, "aes_crypt", flags)) {
        return 0;
    }
    // The padded length is worked out in 64 bits (len may be near 2^32) and
    // refused, before the generator, the chain or any array is touched, when
    // the caller's arrays cannot hold it.
    const u64 padded = (u64{len} + aes_block_size - 1) / aes_block_size * aes_block_size;
    // The zero padding is written into in, so both arrays must hold the padded length. Example:
    // len 20 pads to 32, so a capacity of 30 is refused, while a len of 32 needs no padding.
    if (capacity < len || padded > capacity) {
        fwk_errorf(ctx,
                   "aes_crypt(): No room to pad %" PRIu32 " bytes to a multiple of %" PRIu32
                   " (the arrays hold %" PRIu32 ")",
                   len, aes_block_size, capacity);
        return 0;
    }
    std::memset(in + len, 0, static_cast<std::size_t>(padded - len));
    len = static_cast<u32>(padded);
    *out_len = len;
    // Fresh key material lands only in the key structure; the shared working state picks it up
    // only when reset is also set.
    if (rekey != 0 && aes_setup(ctx, id, key) == 0) {
        fwk_error(ctx, "aes_crypt(): Failed setting up AES key");
        return 0;
    }
    aes_working_state& st = aes_state();
    if (reset != 0) {
        std::memcpy(st.key.data(), key->key.data(), 16);
        std::memcpy(st.chain.data(), key->iv.data(), 16);
    }
    // An empty input still loads the state on reset, but leaves the chain unchanged.
    if (len == 0) {
        return 1;
    }
    const bool encrypt = (flags & crypt_flag_encrypt) != 0;
    // The next chaining value is the last ciphertext block: taken from the
    // input before an in-place decryption overwrites it.
    secure_array<u8, 16> next_chain;
    if (!encrypt) {
        std::memcpy(next_chain.data(), in + len - 16, 16);
    }
    const evp_result r =
        evp_run(EVP_aes_128_cbc(), st.key.data(), st.chain.data(), encrypt ? 1 : 0, in, out, len);
    if (r == evp_result::no_context) {
        fwk_error(ctx, "aes_crypt(): Out of memory allocating an AES-128 CBC context");
        return 0;
    }
    if (r != evp_result::ok) {
        fwk_error(ctx, "aes_crypt(): AES-128 CBC operation failed");
        return 0;
    }
    // After encryption, the new chain is the last output block.
    if (encrypt) {
        std::memcpy(next_chain.data(), out + len - 16, 16);
    }
    // Reached only on success, so a failed call leaves the chain as it was.
    std::memcpy(st.chain.data(), next_chain.data(), 16);
    return 1;
}

// Clears what aes_crypt left in the shared state; only a later call with reset loads a key and IV
// into it again.
void aes_wipe_state() {
    aes_working_state& st = aes_state();
    st.key.wipe();
    st.chain.wipe();
}

namespace {

// Runs AES-128 ECB on exactly one 16-byte block with no IV; routine names the public caller in
// every error message.
u8 aes_block(global_context* ctx, const char* routine, int enc, const u8* key, const u8* in,
             u8* out) {
    if (ctx == nullptr) {
        return null_context_error(routine);
    }
    if (key == nullptr || in == nullptr || out == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null key, input or output block pointer", routine);
        return 0;
    }
    // A single block, so evp_run's piece loop runs once.
    const evp_result r = evp_run(EVP_aes_128_ecb(), key, nullptr, enc, in, out, aes_block_size);
    if (r == evp_result::no_context) {
        fwk_errorf(ctx, "%s(): Out of memory allocating an AES-128 context", routine);
        return 0;
    }
    if (r != evp_result::ok) {
        fwk_errorf(ctx, "%s(): AES-128 block operation failed", routine);
        return 0;
    }
    return 1;
}

} // namespace

u8 aes_encrypt_block(global_context* ctx, const u8* key, const u8* in, u8* out) {
    return aes_block(ctx, "aes_encrypt_block", 1, key, in, out);
}

u8 aes_decrypt_block(global_context* ctx, const u8* key, const u8* in, u8* out) {
    return aes_block(ctx, "aes_decrypt_block", 0, key, in, out);
}
