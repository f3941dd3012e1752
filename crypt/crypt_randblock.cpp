/*
 * Builds, stores and recovers the 256-byte random block. process_random_block draws four numbers
 * from the main generator to fix the XOR position, the pad position and a 64-bit value that picks
 * the block's 256-aligned address. When encrypting, create_random_block fills a fresh block from
 * the really-random generator and hides the pad length in it, and crypt_random_block encrypts it.
 * When decrypting, get_random_block reads the stored block at that address, crypt_random_block
 * decrypts it and load_random_block recovers the pad length and the 255 random bytes.
 * write_random_block and read_random_block move one block through stdio streams, and
 * block_read_whole does the short-read and error reporting for both read paths.
 */
#include "crypt/crypt_randblock.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_cipher.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstring>

namespace {

// The two positions must differ: at one position the stored pad length would
// always read back as 0.
bool indices_ok(global_context* ctx, const char* routine, u32 xor_index, u32 pad_index) {
    // Both indices address bytes of the 256-byte block, so each must lie in 0..255.
    if (xor_index > 255) {
        fwk_errorf(ctx, "%s(): XOR Index too high. Max is %d, Current is %" PRIu32, routine, 255,
                   xor_index);
        return false;
    }
    if (pad_index > 255) {
        fwk_errorf(ctx, "%s(): Pad Index too high. Max is %d, Current is %" PRIu32, routine, 255,
                   pad_index);
        return false;
    }
    if (xor_index == pad_index) {
        fwk_errorf(ctx, "%s(): XOR Index and Pad Index must differ (both are %" PRIu32 ")", routine,
                   xor_index);
        return false;
    }
    return true;
}

// The clear block without its pad-index byte, in block order.
void extract_random_bytes(const u8* block, u32 pad_index, u8* rnd_bytes) {
    // Exactly one byte is skipped, so k ends at 255 (random_bytes_size) and rnd_bytes must hold
    // 255 bytes. Both directions extract from the clear block with the same pad index, so they get
    // the same bytes.
    u32 k = 0;
    for (u32 j = 0; j < random_block_size; ++j) {
        if (j != pad_index) {
            rnd_bytes[k++] = block[j];
        }
    }
}

} // namespace

// Every argument check comes before the first draw, so a call that fails validation leaves the
// main generator where it was. `*address` is written only on success.
u8 process_random_block(global_context* ctx, const char* in_path, u64 file_len, u32 flags,
                        u8* block, u8* flags_xor, u32* pad_len, u8* rnd_bytes, u8 header_flag,
                        u64* address, u32 prng_id, u32 rrng_id, const u8* keyspace, int in_fd) {
    if (ctx == nullptr) {
        return null_context_error("process_random_block");
    }
    if (in_path == nullptr) {
        fwk_error(ctx, "process_random_block(): Invalid null input file name pointer");
        return 0;
    }
    if (in_path[0] == '\0') {
        fwk_error(ctx, "process_random_block(): Input file name may not be empty");
        return 0;
    }
    if (!direction_ok(ctx, "process_random_block", flags)) {
        return 0;
    }
    if (block == nullptr) {
        fwk_error(ctx, "process_random_block(): Invalid null random block pointer");
        return 0;
    }
    if (flags_xor == nullptr) {
        fwk_error(ctx, "process_random_block(): Invalid null flags XOR byte pointer");
        return 0;
    }
    if (pad_len == nullptr) {
        fwk_error(ctx, "process_random_block(): Invalid null pad length pointer");
        return 0;
    }
    if (rnd_bytes == nullptr) {
        fwk_error(ctx, "process_random_block(): Invalid null random bytes array pointer");
        return 0;
    }
    if (address == nullptr) {
        fwk_error(ctx, "process_random_block(): Invalid null random block address pointer");
        return 0;
    }
    if (!generator_id_ok(ctx, "process_random_block", prng_id, " [pseudo]") ||
        !generator_id_ok(ctx, "process_random_block", rrng_id, " [really]")) {
        return 0;
    }
    if (keyspace == nullptr) {
        fwk_error(ctx, "process_random_block(): Invalid null keyspace array pointer");
        return 0;
    }

    // Both directions draw these four at the same point of the main stream.
    secure_array<u32, 4> r;
    for (u32 k = 0; k < 4; ++k) {
        if (get_random_number(ctx, prng_id, &r[k]) == 0) {
            fwk_errorf(ctx, "process_random_block(): Failed to get a (pseudo) random number [%u]",
                       static_cast<unsigned>(k + 1));
            return 0;
        }
    }
    // Only the low byte of each draw is used. Example: r[0]=0x1234AB and r[1]=0x77AB give xor 0xAB
    // and pad 0xAB, so pad moves to 0xAC. xor 0xFF with a colliding pad wraps pad to 0x00. This
    // keeps the two positions distinct, as indices_ok requires.
    const u32 xor_index = r[0] & 0xFF;
    u32 pad_index = r[1] & 0xFF;
    if (pad_index == xor_index) {
        pad_index = (xor_index + 1) & 0xFF;
    }
    // r[2] supplies the high 32 bits and r[3] the low 32 bits of the value reduced to a block
    // slot.
    const u64 big_r = (u64{r[2]} << 32) | r[3];

    u64 addr = 0;
    // The block is created before the address is computed because the slot count depends on
    // `*pad_len`, which create_random_block sets.
    if ((flags & crypt_flag_encrypt) != 0) {
        secure_array<u8, random_block_size> clear;
        if (create_random_block(ctx, file_len, xor_index, pad_index, clear.data(), flags_xor,
                                pad_len, rnd_bytes, rrng_id) == 0) {
            fwk_error(ctx, "process_random_block(): Failed trying to get a random block");
            return 0;
        }
        if (crypt_random_block(ctx, crypt_flag_encrypt, clear.data(), block, prng_id, keyspace) ==
            0) {
            fwk_error(ctx, "process_random_block(): Failed trying to encrypt a random block");
            return 0;
        }
        // Data blocks of the padded plaintext, plus one for the random block.
        const u64 n = ((file_len + *pad_len) >> 8) + 1;
        addr = (big_r % n) * random_block_size;
    } else {
        // An encrypted Normal-mode file holds at least one 256-byte block after
        // its header; with less there is nowhere the block could be.
        const u64 data_len = header_flag != 0 ? (file_len >= 4 ? file_len - 4 : 0) : file_len;
        const u64 n = data_len >> 8;
        if (n == 0) {
            fwk_errorf(ctx,
                       "process_random_block(): Input file too short to hold a random block "
                       "(%" PRIu64 " bytes of data, need at least %" PRIu32 ")",
                       data_len, random_block_size);
            return 0;
        }
        addr = (big_r % n) * random_block_size;
        secure_array<u8, random_block_size> stored;
        // A descriptor of 0 or more is read without being reopened. Otherwise the path overload
        // opens the file itself.
        const u8 got = in_fd >= 0
                           ? get_random_block(ctx, in_path, in_fd, stored.data(), header_flag, addr)
                           : get_random_block(ctx, in_path, stored.data(), header_flag, addr);
        if (got == 0) {
            fwk_error(ctx,
                      "process_random_block(): Failed trying to get random block from input file");
            return 0;
        }
        if (crypt_random_block(ctx, crypt_flag_decrypt, stored.data(), block, prng_id, keyspace) ==
            0) {
            fwk_error(ctx, "process_random_block(): Failed trying to decrypt a random block");
            return 0;
        }
        // The clear block is decoded with the same two indices drawn above, so the pad length and
        // random bytes match those the encrypting side produced.
        if (load_random_block(ctx, xor_index, pad_index, block, pad_len, rnd_bytes) == 0) {
            fwk_error(ctx,
                      "process_random_block(): Failed trying to load data from a random block");
            return 0;
        }
    }
    // Both branches are checked after the fact. The limit is the largest signed 64-bit value, so
    // the address can later be used as a file offset.
    if (addr > random_block_address_limit) {
        fwk_errorf(ctx,
                   "process_random_block(): random block address too high. Current: %" PRIu64
                   ", Max: %" PRIu64,
                   addr, random_block_address_limit);
        return 0;
    }
    *address = addr;
    return 1;
}

// Fills all 256 bytes from generator `rrng_id`, then overwrites the byte at pad_index with the
// hidden pad length. The random bytes are taken afterwards, from every position but that one.
u8 create_random_block(global_context* ctx, u64 file_len, u32 xor_index, u32 pad_index, u8* block,
                       u8* flags_xor, u32* pad_len, u8* rnd_bytes, u32 rrng_id) {
    if (ctx == nullptr) {
        return null_context_error("create_random_block");
    }
    if (!indices_ok(ctx, "create_random_block", xor_index, pad_index)) {
        return 0;
    }
    if (block == nullptr) {
        fwk_error(ctx, "create_random_block(): Invalid null random block pointer");
        return 0;
    }
    if (flags_xor == nullptr) {
        fwk_error(ctx, "create_random_block(): Invalid null flags XOR byte pointer");
        return 0;
    }
    if (pad_len == nullptr) {
        fwk_error(ctx, "create_random_block(): Invalid null pad length pointer");
        return 0;
    }
    if (rnd_bytes == nullptr) {
        fwk_error(ctx, "create_random_block(): Invalid null random array pointer");
        return 0;
    }
    if (!generator_id_ok(ctx, "create_random_block", rrng_id)) {
        return 0;
    }
    // The final argument 0 asks get_random_bytes for mixed, not plain, byte order.
    if (get_random_bytes(ctx, rrng_id, block, random_block_size, 0) == 0) {
        fwk_error(ctx, "create_random_block(): Call to get_random_bytes() failed");
        return 0;
    }
    // Tail padding that brings the plaintext to a multiple of 256: (-L) mod 256.
    const u32 pad = (0u - static_cast<u32>(file_len)) & 0xFF;
    *pad_len = pad;
    *flags_xor = block[pad_index];
    // Because the two indices differ, XOR of the two stored bytes gives the pad back. Example: pad
    // 24 (0x18) with block[xor_index] 0x5A stores 0x42, and 0x5A^0x42 = 0x18.
    block[pad_index] = static_cast<u8>(pad ^ block[xor_index]);
    extract_random_bytes(block, pad_index, rnd_bytes);
    return 1;
}

// Inverse of create_random_block on a clear block. The pad length always comes out in 0..255, and
// no flags byte is produced.
u8 load_random_block(global_context* ctx, u32 xor_index, u32 pad_index, const u8* block,
                     u32* pad_len, u8* rnd_bytes) {
    if (ctx == nullptr) {
        return null_context_error("load_random_block");
    }
    if (!indices_ok(ctx, "load_random_block", xor_index, pad_index)) {
        return 0;
    }
    if (block == nullptr) {
        fwk_error(ctx, "load_random_block(): Invalid null random block pointer");
        return 0;
    }
    if (pad_len == nullptr) {
        fwk_error(ctx, "load_random_block(): Invalid null pad length pointer");
        return 0;
    }
    if (rnd_bytes == nullptr) {
        fwk_error(ctx, "load_random_block(): Invalid null random array pointer");
        return 0;
    }
    *pad_len = u32{static_cast<u8>(block[xor_index] ^ block[pad_index])};
    extract_random_bytes(block, pad_index, rnd_bytes);
    return 1;
}

// Runs one 256-byte block through crypt_w_keyspace with generator `id` and the keyspace.
// Encryption or decryption is chosen by `flags`, which direction_ok has accepted.
u8 crypt_random_block(global_context* ctx, u32 flags, const u8* in, u8* out, u32 id,
                      const u8* keyspace) {
    if (ctx == nullptr) {
        return null_context_error("crypt_random_block");
    }
    if (!direction_ok(ctx, "crypt_random_block", flags)) {
        return 0;
    }
    if (in == nullptr) {
        fwk_error(ctx, "crypt_random_block(): Invalid null input block pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "crypt_random_block(): Invalid null output block pointer");
        return 0;
    }
    if (!generator_id_ok(ctx, "crypt_random_block", id)) {
        return 0;
    }
    if (keyspace == nullptr) {
        fwk_error(ctx, "crypt_random_block(): Invalid null keyspace array pointer");
        return 0;
    }
    // Working copies: the cipher never sees the caller's block, which stays as it was.
    secure_array<u8, random_block_size> src;
    secure_array<u8, random_block_size> pad;
    secure_array<u8, random_block_size> scratch;
    // The key buffer and all three arrays are secure containers, so the key material they hold is
    // wiped when the function returns.
    secure_vector<u32> bls_key(8 * random_block_size); // 8 KiB: on the heap
    std::memcpy(src.data(), in, random_block_size);
    if (crypt_w_keyspace(ctx, flags, pad.data(), src.data(), out, random_block_size, 1, id,
                         keyspace, scratch.data(), bls_key.data(), 1, 0,
                         plaintext_method_bls) == 0) {
        fwk_error(ctx, "crypt_random_block(): Failed Encrypting or Decrypting array");
        return 0;
    }
    return 1;
}

u8 write_random_block(global_context* ctx, const char* path, std::FILE* out, const u8* block) {
    if (ctx == nullptr) {
        return null_context_error("write_random_block");
    }
    if (path == nullptr) {
        fwk_error(ctx, "write_random_block(): Invalid null output file name pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "write_random_block(): Invalid null output file pointer");
        return 0;
    }
    if (block == nullptr) {
        fwk_error(ctx, "write_random_block(): Invalid null random block pointer");
        return 0;
    }
    // errno is zeroed first so that a value seen after a short write comes from this fwrite.
    errno = 0;
    const std::size_t wrote = std::fwrite(block, 1, random_block_size, out);
    if (wrote != random_block_size) {
        // Captured at once, because the reporting calls that follow may change errno.
        const int err = errno;
        fwk_errorf(ctx, "write_random_block(): Expected to write %d bytes, wrote %zu instead",
                   static_cast<int>(random_block_size), wrote);
        fwk_print_system_error(ctx, err);
        fwk_printf(ctx, "\nfile is \"%s\"\n\n", shown_text(path).c_str());
        return 0;
    }
    return 1;
}

namespace {

// Whether a stored block came whole from the file `path`: `got` bytes, with
// `read_err` the error number of a read that failed (0: it ended early or was
// whole) and `call` the read it came from. Reports what went wrong.
bool block_read_whole(global_context* ctx, const char* path, std::size_t got, int read_err,
                      const char* call) {
    // A failed read is reported through its error number before any byte count is compared.
    if (read_err != 0) {
        fwk_errorf(ctx, "read_random_block(): Error calling %s for file \"%s\"", call,
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, read_err);
        return false;
    }
    if (got != random_block_size) {
        fwk_errorf(ctx, "read_random_block(): Expected to read %d bytes, got %zu instead",
                   static_cast<int>(random_block_size), got);
        fwk_printf(ctx, "\nfile is \"%s\"\n\n", shown_text(path).c_str());
        return false;
    }
    return true;
}

} // namespace

u8 read_random_block(global_context* ctx, const char* path, std::FILE* in, u8* block) {
    if (ctx == nullptr) {
        return null_context_error("read_random_block");
    }
    if (path == nullptr) {
        fwk_error(ctx, "read_random_block(): Invalid null input file name pointer");
        return 0;
    }
    if (in == nullptr) {
        fwk_error(ctx, "read_random_block(): Invalid null input file pointer");
        return 0;
    }
    if (block == nullptr) {
        fwk_error(ctx, "read_random_block(): Invalid null random block pointer");
        return 0;
    }
    errno = 0;
    const std::size_t got = std::fread(block, 1, random_block_size, in);
    // errno is taken only when the stream's error flag is set. At end of file the flag is clear,
    // so a file with only 100 bytes left reports "got 100" with no system error.
    const int err = got != random_block_size && std::ferror(in) != 0 ? errno : 0;
    return block_read_whole(ctx, path, got, err, "fread()") ? 1 : 0;
}

// Opens the file, delegates to the descriptor overload and closes the file again. A failed close
// turns even a good read into failure, and " [err]" in that message marks a read that had already
// failed.
u8 get_random_block(global_context* ctx, const char* path, u8* block, u8 header_flag, u64 address) {
    if (ctx == nullptr) {
        return null_context_error("get_random_block");
    }
    if (path == nullptr) {
        fwk_error(ctx, "get_random_block(): Invalid null input file name pointer");
        return 0;
    }
    if (path[0] == '\0') {
        fwk_error(ctx, "get_random_block(): Input file name may not be empty");
        return 0;
    }
    if (block == nullptr) {
        fwk_error(ctx, "get_random_block(): Invalid null random block pointer");
        return 0;
    }
    unique_fd in;
    file_status st;
    if (open_read_regular_fd(path, in, st) != 0) {
        fwk_errorf(ctx, "\nget_random_block(): Error opening input file:\n\n%s\n",
                   shown_text(path).c_str());
        return 0;
    }
    const u8 rc = get_random_block(ctx, path, in.get(), block, header_flag, address);
    if (close_fd(in) != 0) {
        fwk_errorf(ctx, "\nget_random_block(): Error closing input file%s:\n\n%s\n",
                   rc != 0 ? "" : " [err]", shown_text(path).c_str());
        return 0;
    }
    return rc;
}

// `path` is used here only in messages, so unlike the other overload an empty path is not refused.
u8 get_random_block(global_context* ctx, const char* path, int fd, u8* block, u8 header_flag,
                    u64 address) {
    if (ctx == nullptr) {
        return null_context_error("get_random_block");
    }
    if (path == nullptr) {
        fwk_error(ctx, "get_random_block(): Invalid null input file name pointer");
        return 0;
    }
    if (block == nullptr) {
        fwk_error(ctx, "get_random_block(): Invalid null random block pointer");
        return 0;
    }
    // Example: address 512 with the header flag set reads from file offset 516.
    const u64 skip = header_flag != 0 ? 4 : 0;
    const u64 offset = address + skip;
    // The first test stops address+skip from wrapping, for example UINT64_MAX-2 with the header
    // flag. The second keeps the offset representable as a signed file offset.
    if (address > UINT64_MAX - skip || offset > static_cast<u64>(INT64_MAX)) {
        fwk_errorf(ctx, "get_random_block(): Failed to seek to location %" PRId64 " in input file",
                   static_cast<s64>(offset));
        fwk_printf(ctx, "\nFile is:\n%s\n", shown_text(path).c_str());
        return 0;
    }
    std::size_t got = 0;
    // read_at's result is taken as the error number and `got` as the number of bytes read. Both go
    // to the shared completeness check.
    const int err = read_at(fd, offset, block, random_block_size, &got);
    if (!block_read_whole(ctx, path, got, err, "pread()")) {
        fwk_error(ctx, "get_random_block(): Failed trying to read random block");
        return 0;
    }
    return 1;
}
