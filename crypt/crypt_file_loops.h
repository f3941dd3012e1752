// The second half of a file encryption run: the encrypted file and the chunk
// loops that write it. Once the key chain has left the final KeySpace and the
// main generator's state, the data stream is cut into big chunks (the KeySpace
// is bit-scrambled and the generator re-seeded at each), medium chunks and
// small chunks of at most 4096 bytes, each small chunk going through the array
// cipher of the run's pad algorithm. In Normal mode the plaintext is padded to
// a multiple of 256 bytes with hidden tail padding and the encrypted random
// block sits at a 256-aligned position of the stream.
//
// The encrypted file: [4-byte header when parameter saving was on] then the
// data stream. Simple mode: the ciphertext, L bytes (PlainAES128 rounds the
// last partial small chunk up to a multiple of 16 with zero bytes). Normal
// mode: ciphertext [0, A), the 256-byte block, ciphertext [A, L + pad length),
// where pad length = (-L) mod 256 and A is the block address.
#pragma once

#include "crypt/crypt_cipher.h"
#include "crypt/crypt_randblock.h"
#include "crypt/crypt_transform.h"
#include "fwk/fwk_platform.h"

#include <functional>

inline constexpr u64 big_chunk_size = 0x1000000;
inline constexpr u64 medium_chunk_size = 0x20000;
// With the crypt subcontext's test/debug limits flag, so that small files
// cross several big chunks.
inline constexpr u64 test_big_chunk_size = 0x4000;
inline constexpr u64 test_medium_chunk_size = 0x2000;
inline constexpr u32 small_chunk_size = 4096;
// The framing of the stream: the random block and the tail padding move in
// units of this size.
inline constexpr u32 io_piece_size = 256;
inline constexpr u32 bls_key_words = 32768;
// The loops read and write the data stream in stretches of this size (a whole
// number of small chunks), whatever the chunk sizes.
inline constexpr u32 crypt_file_io_buffer_size = 256 * 1024;
static_assert(crypt_file_io_buffer_size % small_chunk_size == 0);

// Working state of the loops: key material and plaintext only. Lives in the
// run's locked, self-wiping record (crypt_file), never on the stack.
struct crypt_loop_work {
    u8 keyspace[keyspace_size];
    u32 bls_key[bls_key_words];
    u32 pad_rnd[small_chunk_size]; // pad generation of PadUniform
    pvs_key_structure pvs_key;
    aes_key_structure aes_key;
    u8 pad[small_chunk_size];
    u8 scratch[small_chunk_size];
    u8 padding[io_piece_size];          // tail padding (Normal mode, encrypting)
    u8 random_block[random_block_size]; // the encrypted block (Normal mode, encrypting)
    isaac_ahead::ring ahead_ring;       // generator rounds computed during the scramble
    u8 io[crypt_file_io_buffer_size];   // the stretch of the data stream being worked on
};

// What the key chain hands to the loops.
struct crypt_loop_params {
    u32 flags = 0;         // crypt_flag_encrypt or crypt_flag_decrypt
    u32 word = 0;          // the parameter word of the run
    u8 save_params = 0;    // header written (encrypting) or expected (decrypting)
    u8 flags_xor = 0;      // fourth header byte before its mask
    u32 pad_len = 0;       // Normal mode
    u64 block_address = 0; // Normal mode: data-stream offset of the random block
    u64 source_length = 0; // L, the source file's length
    u32 gen = gen_main;
    u8 feedback = 1;    // progress dots for files above one big chunk
    u8 test_limits = 0; // small big and medium chunks
    // Asked once the output is on disk, just before it takes the
    // destination's name: false (having said why) fails the run, and the old
    // destination stays.
    std::function<bool()> last_check;
};

// The source of a run as the run opened it: every read of it, from its length
// to its last byte, goes through this one descriptor, so that a file put in
// its place by rename during the run is never read.
struct crypt_source {
    const char* path = nullptr; // names it in messages
    int fd = -1;
    file_status status; // as it was opened: the source's length is its size
};

// Opens a temporary file beside the destination, writes or steps over the
// header, runs the chunk loops on the source and renames the temporary file
// over the destination only when everything succeeded and the source is still
// as it was opened (its size and times unmoved, read to its end). On failure
// the temporary file is gone and an existing destination is unchanged. Both
// `work.keyspace` and the generator slot `p.gen` are consumed; so are
// `work.padding` and `work.random_block` in Normal mode.
u8 crypt_file_stream(global_context* ctx, const crypt_source& src, const char* dst,
                     const crypt_loop_params& p, crypt_loop_work& work);

// Big chunks of at least this many bytes have their generator rounds computed
// on a second core while the cipher runs on this one; the output is the same
// byte for byte either way. By default big chunks of 1 MiB and more (every
// file of at least 1 MiB) do, where the machine has a second core; ~0 keeps
// every run on one core.
void crypt_file_pipeline_threshold(u64 min_bytes);
// From 1 MiB on the second core shortens the run with any settings (with the
// cheapest ones, which draw least, it only just does); smaller runs are over
// too soon for a thread to pay.
inline constexpr u64 pipeline_default_min_bytes = u64{1} << 20;

// The destination of an empty source: an empty file, written the same way.
u8 crypt_file_empty_output(global_context* ctx, const char* dst);
