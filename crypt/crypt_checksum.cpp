/*
 * Computes message digests, SHAKE output and Table Hash through one stepwise interface.
 * advanced_checksum and compute_checksum first check their arguments in check_arguments, then hand
 * off to run_steps. run_steps sends TBH and TBHX to the tbh_* routines and every other code to a
 * libcrypto EVP context kept in the caller's unified_checksum_context. The EVP_MD implementations
 * are fetched once into a process-wide digest_table, which start_crypto_library fills early so
 * that a failed fetch is reported at start-up. multipart_multihash drives one advanced_checksum
 * step for each selected digest over the same data, and interleaves them span by span when the
 * input is large.
 */
#include "crypt/crypt_checksum.h"

#include <algorithm>
#include <cinttypes>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

// Deleter for the unique_ptr in unified_checksum_context, so a digest context is freed whenever
// its owner is destroyed or reset.
void evp_md_ctx_free_fn::operator()(EVP_MD_CTX* p) const {
    EVP_MD_CTX_free(p);
}

// Sizes in bytes of the fixed-length digests. TBH, TBHX and the SHAKEs fall to the default and
// return 0, because their length is whatever the caller requests.
u32 hash_shake_output_size(u32 type) {
    switch (type) {
    case hst_md5:
        return 16;
    case hst_sha1:
        return 20;
    case hst_sha224:
    case hst_sha3_224:
        return 28;
    case hst_sha256:
    case hst_sha3_256:
        return 32;
    case hst_sha384:
    case hst_sha3_384:
        return 48;
    case hst_sha512:
    case hst_sha3_512:
        return 64;
    default:
        return 0;
    }
}

namespace {

// Data reaches the digests in parts of this size, as files are read.
constexpr int input_part = 4096;
// multipart_multihash hands each digest this much of the data in turn (still
// fed in parts of input_part), so that one pass reads it from the cache.
constexpr int pass_span = 16384;

struct evp_md_free_fn {
    void operator()(EVP_MD* p) const { EVP_MD_free(p); }
};

// The library's names of the digests it implements, by digest code.
constexpr std::array<std::pair<u32, const char*>, 12> digest_names = {{
    {hst_md5, "MD5"},
    {hst_sha1, "SHA1"},
    {hst_sha224, "SHA2-224"},
    {hst_sha256, "SHA2-256"},
    {hst_sha384, "SHA2-384"},
    {hst_sha512, "SHA2-512"},
    {hst_sha3_224, "SHA3-224"},
    {hst_sha3_256, "SHA3-256"},
    {hst_sha3_384, "SHA3-384"},
    {hst_sha3_512, "SHA3-512"},
    {hst_shake128, "SHAKE128"},
    {hst_shake256, "SHAKE256"},
}};

// The digest implementations, fetched once: an implicit fetch on every
// initialisation costs more than hashing a short input.
class digest_table {
public:
    // Each named digest is fetched from the default library context. A failed fetch leaves a null
    // slot; only the first failure's error code is kept, and later fetches are still attempted.
    digest_table() {
        for (const auto& [type, name] : digest_names) {
            mds_[type].reset(EVP_MD_fetch(nullptr, name, nullptr));
            if (!mds_[type] && first_error_ == 0) {
                first_error_ = ERR_peek_last_error();
            }
        }
        // The error queue is emptied so that a fetch failure is not later mistaken for an error
        // from a digest call; first_error_ keeps what is needed to report it.
        ERR_clear_error();
    }
    // Codes outside the array, and codes in range with no fetched digest (TBH, TBHX, unused
    // numbers), all give nullptr.
    const EVP_MD* get(u32 type) const { return type < mds_.size() ? mds_[type].get() : nullptr; }
    // The library's first error of a fetch that failed, 0 when there was none.
    unsigned long first_error() const { return first_error_; }

private:
    // Indexed directly by digest code, so the array must be longer than the highest code,
    // hst_shake256 = 41; hence 42 slots.
    std::array<std::unique_ptr<EVP_MD, evp_md_free_fn>, 42> mds_;
    unsigned long first_error_ = 0;
};

// A function-local static, so the table is built on first call, exactly once, even when threads
// race to call it.
const digest_table& digests() {
    static const digest_table table;
    return table;
}

const EVP_MD* digest_for(u32 type) {
    return digests().get(type);
}

// What the library says of an error it queued, on a line of its own; nothing
// when it queued none (its own start-up may have failed before it could).
void print_library_error(global_context* ctx, unsigned long e) {
    // ERR_reason_error_string can return null for a code it has no text for, and then nothing is
    // printed.
    const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
    if (reason != nullptr) {
        fwk_printf(ctx, "\nThe crypto library error message is:\n\n%s\n", reason);
    }
}

bool valid_type(u32 type) {
    // Accepts codes 1 to 12, which are the fixed digests plus TBH and TBHX, and also 40 and 41.
    // Codes 13 to 39 are rejected.
    return (type >= hst_md5 && type <= TBHX) || type == hst_shake128 || type == hst_shake256;
}
bool is_shake(u32 type) {
    return type == hst_shake128 || type == hst_shake256;
}
bool is_tbh(u32 type) {
    return type == TBH || type == TBHX;
}
bool is_keccak(u32 type) {
    return (type >= hst_sha3_224 && type <= hst_sha3_512) || is_shake(type);
}

// The library's reason code for the last failure; the queue is emptied so that
// a later failure does not report a stale code.
int library_error_code() {
    // ERR_GET_REASON of an empty queue (e = 0) yields 0, so "Error code 0" means the library
    // queued nothing.
    const unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    return static_cast<int>(ERR_GET_REASON(e));
}

// advanced_checksum and compute_checksum report the same conditions, each
// under its own name.
enum class who { advanced, compute };

// The three steps of one digest; the argument checks are done by the caller.
u8 run_steps(global_context* ctx, who w, unified_checksum_context* uc, u32 action, const u8* data,
             int length, u32 type, u8* out, int requested, u32* actual) {
    const bool adv = w == who::advanced;
    // Table Hash needs no EVP digest. Each requested step goes to the matching tbh_* call on
    // uc->tbh, and the output length is exactly `requested`.
    if (is_tbh(type)) {
        if ((action & checksum_init) != 0) {
            // Always secure (re-seeded from every chunk) and on a fresh state.
            if (tbh_initialize(ctx, &uc->tbh, static_cast<u32>(requested), 1, type == TBH ? 1 : 0,
                               0, 0) == 0) {
                fwk_error(ctx, adv ? "advanced_checksum(): Failed trying to initialize Table Hash "
                                     "context structure"
                                   : "compute_checksum(): Failed trying to initialize Table Hash "
                                     "context structure");
                return 0;
            }
        }
        if ((action & checksum_input) != 0) {
            if (tbh_collect(ctx, &uc->tbh, data, static_cast<u32>(length)) == 0) {
                fwk_error(ctx, adv ? "advanced_checksum(): Failed loading data into Table Hash "
                                     "context structure"
                                   : "compute_checksum(): Failed loading data into Table Hash "
                                     "context structure");
                return 0;
            }
        }
        if ((action & checksum_final) != 0) {
            // After a successful finalise, *actual is set to `requested`, whatever tbh_finalize
            // stored there.
            if (tbh_finalize(ctx, &uc->tbh, out, static_cast<u32>(requested), actual, 1, 1) == 0) {
                fwk_error(ctx,
                          adv ? "advanced_checksum(): Failed computing final Table Hash output "
                                "value"
                              : "compute_checksum(): Failed computing final Table Hash output "
                                "value");
                return 0;
            }
            *actual = static_cast<u32>(requested);
        }
        return 1;
    }

    const bool keccak = is_keccak(type);
    if ((action & checksum_init) != 0) {
        // The digest is looked up only on init. Input and final steps reuse whatever digest the
        // EVP context was initialised with.
        const EVP_MD* md = digest_for(type);
        if (md == nullptr) {
            // The programs load every digest at start-up; only a caller that
            // did not can get here.
            fwk_error(ctx, adv ? "advanced_checksum(): The digest could not be loaded from the "
                                 "crypto library"
                               : "compute_checksum(): The digest could not be loaded from the "
                                 "crypto library");
            return 0;
        }
        // The EVP context is created on the first init and reused by later inits on the same uc;
        // EVP_DigestInit_ex2 resets it for the new digest.
        if (!uc->md) {
            uc->md.reset(EVP_MD_CTX_new());
        }
        if (!uc->md) {
            ERR_clear_error();
            fwk_error(ctx, adv ? "advanced_checksum(): Out of memory allocating a digest context"
                               : "compute_checksum(): Out of memory allocating a digest context");
            return 0;
        }
        // SHA-3 and SHAKE failures clear the queue and report a fixed text. The other digests
        // report the library's reason code via library_error_code.
        if (EVP_DigestInit_ex2(uc->md.get(), md, nullptr) != 1) {
            if (keccak) {
                ERR_clear_error();
                fwk_error(ctx, adv ? "advanced_checksum(): Call to Keccak_HashInitialize_XXX() "
                                     "failed"
                                   : "compute_checksum(): Call to Keccak_HashInitialize_XXX() "
                                     "failed");
            } else {
                const int code = library_error_code();
                fwk_errorf(ctx,
                           adv ? "advanced_checksum(): Error code %d in USHAReset()"
                               : "compute_checksum(): Error code %d in USHAReset()",
                           code);
            }
            return 0;
        }
    }
    if ((action & checksum_input) != 0) {
        // An input step on a context that was never initialised fails here, because uc->md is
        // still empty. A zero length feeds nothing and succeeds.
        bool ok = static_cast<bool>(uc->md);
        // Offsets in 64 bits: a length near INT_MAX would take an int past it.
        const std::size_t total = static_cast<std::size_t>(length);
        // Example: length 10000 is fed as 4096, 4096 and 1808 bytes. The loop stops at the first
        // failed update.
        for (std::size_t off = 0; ok && off < total; off += input_part) {
            const std::size_t part = std::min<std::size_t>(input_part, total - off);
            ok = EVP_DigestUpdate(uc->md.get(), data + off, part) == 1;
        }
        if (!ok) {
            if (keccak) {
                ERR_clear_error();
                fwk_error(ctx, adv ? "advanced_checksum(): Call to Keccak_HashUpdate() failed"
                                   : "compute_checksum(): Call to Keccak_HashUpdate() failed");
            } else {
                const int code = library_error_code();
                fwk_errorf(ctx,
                           adv ? "advanced_checksum(): Error code %d in USHAInput()"
                               : "compute_checksum(): Error code %d in USHAInput()",
                           code);
            }
            return 0;
        }
    }
    if ((action & checksum_final) != 0) {
        // A SHAKE squeezes exactly `requested` bytes (at least one, per check_arguments) and sets
        // *actual to that count.
        if (is_shake(type)) {
            // The squeeze: exactly the requested number of bytes.
            if (!uc->md ||
                EVP_DigestFinalXOF(uc->md.get(), out, static_cast<std::size_t>(requested)) != 1) {
                ERR_clear_error();
                fwk_error(ctx, adv ? "advanced_checksum(): Call to Keccak_HashSqueeze() failed"
                                   : "compute_checksum(): Call to Keccak_HashSqueeze() failed");
                return 0;
            }
            *actual = static_cast<u32>(requested);
        } else {
            // For fixed digests `requested` is ignored. EVP_DigestFinal_ex writes the digest's
            // whole size to out, and *actual receives that size, e.g. 32 for SHA-256.
            unsigned int len = 0;
            if (!uc->md || EVP_DigestFinal_ex(uc->md.get(), out, &len) != 1) {
                if (keccak) {
                    ERR_clear_error();
                    fwk_error(ctx, adv ? "advanced_checksum(): Call to Keccak_HashFinal() failed"
                                       : "compute_checksum(): Call to Keccak_HashFinal() failed");
                } else {
                    const int code = library_error_code();
                    fwk_errorf(ctx,
                               adv ? "advanced_checksum(): Error code %d in USHAResult()"
                                   : "compute_checksum(): Error code %d in USHAResult()",
                               code);
                }
                return 0;
            }
            *actual = len;
        }
    }
    return 1;
}

// The argument checks shared by both entry points, after the context and
// action checks of advanced_checksum.
u8 check_arguments(global_context* ctx, who w, const void* data, int length, u32 type,
                   const u8* out, int requested, const u32* actual) {
    // The checks run in a fixed order and the first failure is the only one reported. They apply
    // to every action, so data and out must be non-null even for an init-only or final-only step.
    const bool adv = w == who::advanced;
    if (data == nullptr) {
        fwk_error(ctx, adv ? "advanced_checksum(): Invalid null data array pointer"
                           : "compute_checksum(): Invalid null data array pointer");
        return 0;
    }
    // A negative length would be read as a huge size.
    if (length < 0) {
        fwk_errorf(ctx,
                   adv ? "advanced_checksum(): Invalid negative data length %d"
                       : "compute_checksum(): Invalid negative data length %d",
                   length);
        return 0;
    }
    if (!valid_type(type)) {
        fwk_errorf(ctx,
                   adv ? "advanced_checksum(): Invalid hash / shake type %" PRIu32
                       : "compute_checksum(): Invalid hash / shake type %" PRIu32,
                   type);
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, adv ? "advanced_checksum(): Invalid null hash array pointer"
                           : "compute_checksum(): Invalid null hash array pointer");
        return 0;
    }
    // Only output of requested length needs a positive request. Fixed digests accept any value,
    // including 0 or a negative one.
    if (is_shake(type) && requested < 1) {
        fwk_error(ctx, adv ? "advanced_checksum(): Must specify at least one byte of output for "
                             "shakes"
                           : "compute_checksum(): Must specify at least one byte of output for "
                             "shakes");
        return 0;
    }
    if (is_tbh(type) && requested < 1) {
        fwk_error(ctx, adv ? "advanced_checksum(): Must specify at least one byte of output for "
                             "Table Hash"
                           : "compute_checksum(): Must specify at least one byte of output for "
                             "Table Hash");
        return 0;
    }
    if (actual == nullptr) {
        fwk_error(ctx, adv ? "advanced_checksum(): Invalid null actual output length pointer"
                           : "compute_checksum(): Invalid null actual output length pointer");
        return 0;
    }
    return 1;
}

} // namespace

// Runs one step, or all three, of one digest on a context the caller keeps between calls. The
// order init, then input (any number of times), then final is the caller's duty; out and actual
// are written only by the final step.
u8 advanced_checksum(global_context* ctx, unified_checksum_context* uc, u32 action,
                     const void* data, int length, u32 type, u8* out, int requested, u32* actual) {
    if (ctx == nullptr) {
        return null_context_error("advanced_checksum");
    }
    if (uc == nullptr) {
        fwk_error(ctx, "advanced_checksum(): Invalid null unified checksum context pointer");
        return 0;
    }
    // Rejects any bit above the low three, e.g. 8. Then the next check rejects combinations within
    // them, e.g. 3 (init and input together): only 1, 2, 4 and 7 pass.
    if (action > checksum_all) {
        fwk_errorf(ctx,
                   "advanced_checksum(): Only the lowest-order %" PRIu32
                   " bits of action flags may be set",
                   u32{3});
        return 0;
    }
    if (action != checksum_init && action != checksum_input && action != checksum_final &&
        action != checksum_all) {
        fwk_errorf(ctx, "advanced_checksum(): action flags value 0x%08" PRIx32 " is not supported",
                   action);
        return 0;
    }
    if (check_arguments(ctx, who::advanced, data, length, type, out, requested, actual) == 0) {
        return 0;
    }
    return run_steps(ctx, who::advanced, uc, action, static_cast<const u8*>(data), length, type,
                     out, requested, actual);
}

// A one-shot digest: all three steps on a local context, which frees its EVP context on return.
u8 compute_checksum(global_context* ctx, const void* data, int length, u32 type, u8* out,
                    int requested, u32* actual) {
    if (ctx == nullptr) {
        return null_context_error("compute_checksum");
    }
    if (check_arguments(ctx, who::compute, data, length, type, out, requested, actual) == 0) {
        return 0;
    }
    unified_checksum_context uc;
    return run_steps(ctx, who::compute, &uc, checksum_all, static_cast<const u8*>(data), length,
                     type, out, requested, actual);
}

namespace {

// Failure texts indexed like multihash_types, so entry 12 is SHAKE-128 even though its which-bit
// is 0x400.
constexpr std::array<const char*, multihash_count> multihash_failed_texts = {
    "multipart_multihash(): Call to advanced_checksum() failed [MD5]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHA1]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHA-224]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHA-256]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHA-384]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHA-512]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHA3-224]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHA3-256]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHA3-384]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHA3-512]",
    "multipart_multihash(): Call to advanced_checksum() failed [TBH]",
    "multipart_multihash(): Call to advanced_checksum() failed [TBHX]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHAKE-128]",
    "multipart_multihash(): Call to advanced_checksum() failed [SHAKE-256]",
};

} // namespace

// Applies the same action to every digest selected by `which`. contexts, out, requested and actual
// are arrays indexed as multihash_types, and only the selected slots are read or written.
u8 multipart_multihash(global_context* ctx, unified_checksum_context* contexts, u32 action,
                       const void* data, int length, u32 which, u8* const* out,
                       const u32* requested, u32* actual) {
    if (ctx == nullptr) {
        return null_context_error("multipart_multihash");
    }
    if (contexts == nullptr) {
        fwk_error(ctx, "multipart_multihash(): Invalid null pointer to array of checksum contexts");
        return 0;
    }
    // Any bit at 0x4000 or above is refused. A which of 0 passes every check and returns 1 without
    // touching any digest.
    if (which > multihash_all_bits) {
        fwk_errorf(ctx,
                   "multipart_multihash(): Only the lowest-order %" PRIu32
                   " bits of which-hashes flags may be set",
                   u32{14});
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "multipart_multihash(): Invalid null hash array list pointer");
        return 0;
    }
    if (requested == nullptr) {
        fwk_error(ctx, "multipart_multihash(): Invalid null requested output sizes array pointer");
        return 0;
    }
    if (actual == nullptr) {
        fwk_error(ctx, "multipart_multihash(): Invalid null actual output lengths array pointer");
        return 0;
    }
    // Every missing output length is reported before the call fails.
    bool lengths_ok = true;
    // These checks read requested[] at the index for each bit: 0x1000 is index 10 (TBH), 0x2000 is
    // 11 (TBHX), 0x400 is 12 (shake128) and 0x800 is 13 (shake256).
    if ((which & 0x1000) != 0 && requested[10] == 0) {
        fwk_error(ctx, "multipart_multihash(): Must specify at least one byte of output for TBH");
        lengths_ok = false;
    }
    if ((which & 0x2000) != 0 && requested[11] == 0) {
        fwk_error(ctx, "multipart_multihash(): Must specify at least one byte of output for TBHX");
        lengths_ok = false;
    }
    if ((which & 0x400) != 0 && requested[12] == 0) {
        fwk_error(ctx,
                  "multipart_multihash(): Must specify at least one byte of output for shake128");
        lengths_ok = false;
    }
    if ((which & 0x800) != 0 && requested[13] == 0) {
        fwk_error(ctx,
                  "multipart_multihash(): Must specify at least one byte of output for shake256");
        lengths_ok = false;
    }
    if (!lengths_ok) {
        return 0;
    }

    // The selected indexes, in ascending index order. For example, which = 0x1408 gives indexes 3,
    // 10 and 12, so SHA-256, then TBH, then SHAKE-128.
    std::array<u32, multihash_count> selected{};
    u32 count = 0;
    for (u32 i = 0; i < multihash_count; ++i) {
        if ((which & multihash_bits[i]) != 0) {
            selected[count++] = i;
        }
    }
    // A failing step shows advanced_checksum's own message followed by the text naming which
    // digest failed.
    auto step = [&](u32 i, u32 act, const u8* d, int len) {
        if (advanced_checksum(ctx, &contexts[i], act, d, len, multihash_types[i], out[i],
                              static_cast<int>(requested[i]), &actual[i]) == 0) {
            fwk_error(ctx, multihash_failed_texts[i]);
            return false;
        }
        return true;
    };

    const u8* bytes = static_cast<const u8*>(data);
    const bool has_input = action == checksum_input || action == checksum_all;
    // The interleaved path is taken only for input steps with at least two digests, non-null data
    // and more than pass_span bytes. Every other case runs the action digest after digest over the
    // whole buffer.
    if (has_input && count > 1 && bytes != nullptr && length > pass_span) {
        // One pass over the data: every digest takes each span while it is
        // still in the cache. The results equal those of digest after digest.
        if (action == checksum_all) {
            // For checksum_all every selected digest is initialised before any input, because the
            // input spans are interleaved across digests.
            for (u32 s = 0; s < count; ++s) {
                if (!step(selected[s], checksum_init, bytes, length)) {
                    return 0;
                }
            }
        }
        // Offsets in 64 bits: a length near INT_MAX would take an int past it.
        const std::size_t total = static_cast<std::size_t>(length);
        // Example: with 40000 bytes the spans are 16384, 16384 and 7232. Each span goes to every
        // selected digest before the next span starts.
        for (std::size_t off = 0; off < total; off += pass_span) {
            // A span is at most pass_span bytes, so the narrowing back to int cannot overflow.
            const int part = static_cast<int>(std::min<std::size_t>(pass_span, total - off));
            for (u32 s = 0; s < count; ++s) {
                if (!step(selected[s], checksum_input, bytes + off, part)) {
                    return 0;
                }
            }
        }
        // Finalising last gives the same outputs as digest after digest, because each digest
        // receives the same bytes in the same order.
        if (action == checksum_all) {
            for (u32 s = 0; s < count; ++s) {
                if (!step(selected[s], checksum_final, bytes, length)) {
                    return 0;
                }
            }
        }
        return 1;
    }
    for (u32 s = 0; s < count; ++s) {
        if (!step(selected[s], action, bytes, length)) {
            return 0;
        }
    }
    return 1;
}

// A null prefix is treated as the empty string, so messages then start straight with the text.
u8 start_crypto_library(global_context* ctx, const char* prefix) {
    const char* p = prefix != nullptr ? prefix : "";
    // The library would start itself on first use, but a start that fails
    // there (memory short) goes unreported, and the first digest then fails
    // or crashes far from the cause.
    if (OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_LOAD_CONFIG, nullptr) !=
        1) {
        fwk_errorf(ctx, "%sFailed to initialize the crypto library", p);
        print_library_error(ctx, ERR_peek_last_error());
        ERR_clear_error();
        return 0;
    }
    // The first call to digests() builds the table here, so a program that calls this first pays
    // the fetch cost once, at start-up.
    const digest_table& table = digests();
    // Checks all twelve named digests and reports only the first missing one. The library reason
    // shown is the table's first recorded error, which may belong to an earlier fetch than the
    // digest named.
    for (const auto& [type, name] : digest_names) {
        if (table.get(type) == nullptr) {
            fwk_errorf(ctx, "%sFailed to load the %s digest from the crypto library", p, name);
            print_library_error(ctx, table.first_error());
            return 0;
        }
    }
    return 1;
}
