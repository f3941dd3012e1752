// The checksum engine: one interface for the standard message digests, the
// SHAKE extendable-output functions and the Table Hash, in initialise, input and
// finalise steps so that large inputs are hashed piece by piece.
#pragma once

#include "crypt/crypt_tbh.h"
#include "fwk/fwk_context.h"

#include <array>
#include <memory>
#include <openssl/types.h>

// Digest codes. TBH and TBHX are the two Table Hash variants (with and without
// uniqueness bytes); TBH, TBHX and the SHAKEs produce the requested length.
enum hash_shake_type : u32 {
    hst_md5 = 1,
    hst_sha1 = 2,
    hst_sha224 = 3,
    hst_sha256 = 4,
    hst_sha384 = 5,
    hst_sha512 = 6,
    hst_sha3_224 = 7,
    hst_sha3_256 = 8,
    hst_sha3_384 = 9,
    hst_sha3_512 = 10,
    TBH = 11,
    TBHX = 12,
    hst_shake128 = 40,
    hst_shake256 = 41,
};

// Steps of advanced_checksum and multipart_multihash; only these four values
// (each step alone, or all three in order) are accepted.
inline constexpr u32 checksum_init = 1;
inline constexpr u32 checksum_input = 2;
inline constexpr u32 checksum_final = 4;
inline constexpr u32 checksum_all = 7;

// multipart_multihash handles up to 14 digests, always in this index order.
inline constexpr u32 multihash_count = 14;
// Digest code of each index.
inline constexpr std::array<u32, multihash_count> multihash_types = {
    hst_md5,      hst_sha1,     hst_sha224,   hst_sha256, hst_sha384, hst_sha512,   hst_sha3_224,
    hst_sha3_256, hst_sha3_384, hst_sha3_512, TBH,        TBHX,       hst_shake128, hst_shake256};
// Which-hashes bit of each index: the SHAKEs have bits 0x400 and 0x800 although
// their indexes follow the Table Hash's.
inline constexpr std::array<u32, multihash_count> multihash_bits = {
    0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0x40, 0x80, 0x100, 0x200, 0x1000, 0x2000, 0x400, 0x800};
inline constexpr u32 multihash_all_bits = 0x3fff;

// Starts the crypto library and loads every digest the suite uses, before a
// program needs any of them, so that a library that cannot start (memory
// short) fails here with a clear message instead of inside the first digest.
// Each message starts with `prefix` ("<program>(): "); works with a null
// context. Returns 1, or 0 after reporting the failure.
u8 start_crypto_library(global_context* ctx, const char* prefix);

// Output size of a fixed-size digest, 0 for the ones of requested length and
// for unknown codes.
u32 hash_shake_output_size(u32 type);

struct evp_md_ctx_free_fn {
    void operator()(EVP_MD_CTX* p) const;
};

// The state of one digest in progress: a libcrypto digest context for the
// standard digests (released, and wiped by the library, with the object), the
// Table Hash state for TBH and TBHX.
struct unified_checksum_context {
    std::unique_ptr<EVP_MD_CTX, evp_md_ctx_free_fn> md;
    tbh_ctx tbh;
};

// One step (or all three) of one digest on a caller-held context.
u8 advanced_checksum(global_context* ctx, unified_checksum_context* uc, u32 action,
                     const void* data, int length, u32 type, u8* out, int requested, u32* actual);

// One digest of one buffer on a context of its own.
u8 compute_checksum(global_context* ctx, const void* data, int length, u32 type, u8* out,
                    int requested, u32* actual);

// One step of each selected digest over the same data; arrays indexed as
// multihash_types.
u8 multipart_multihash(global_context* ctx, unified_checksum_context* contexts, u32 action,
                       const void* data, int length, u32 which, u8* const* out,
                       const u32* requested, u32* actual);
