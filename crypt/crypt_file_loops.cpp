#include "crypt/crypt_file_loops.h"

#include "crypt/crypt_admin.h"
#include "crypt/crypt_feed.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_shuffle.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>

namespace {

// Smallest big chunk whose generator rounds are computed on a second core.
std::atomic<u64> g_pipeline_min_bytes{pipeline_default_min_bytes};

// Gives the generator back its own state when a big chunk ends, however it ends.
struct feed_detach {
    generator_feed& feed;
    explicit feed_detach(generator_feed& f) : feed(f) {}
    feed_detach(const feed_detach&) = delete;
    feed_detach& operator=(const feed_detach&) = delete;
    ~feed_detach() { feed.detach(); }
};

// The cipher of each small chunk, fixed for the run.
struct chunk_cipher {
    u32 flags;
    u32 gen;
    u32 pad_alg;
    u32 method;
    u8 rekey;
    void* key;
};

// The plain-text transform of the run and the key it works on.
bool select_transform(crypt_loop_work& w, u32 plain, u32* method, void** key) {
    switch (plain) {
    case ab_plain_null:
        *method = plaintext_method_null;
        *key = w.bls_key; // never read by the null transform
        return true;
    case ab_plain_bls:
        *method = plaintext_method_bls;
        *key = w.bls_key;
        return true;
    case ab_plain_pvs:
        *method = plaintext_method_pvs;
        *key = &w.pvs_key;
        return true;
    case ab_plain_aes128:
        *method = plaintext_method_aes128;
        *key = &w.aes_key;
        return true;
    default:
        return false;
    }
}

class loop_runner {
public:
    loop_runner(global_context* ctx, const crypt_source& src, u64 src_start, const char* dst,
                const crypt_loop_params& p, crypt_loop_work& w, replacing_writer& out)
        : ctx_(ctx), src_(src), dst_(dst), p_(p), w_(w), in_pos_(src_start), writer_(out),
          out_(out.stream()), encrypt_((p.flags & crypt_flag_encrypt) != 0),
          normal_((p.word & ab_mode_mask) == ab_mode_normal), rekey_freq_(p.word & ab_rekey_mask) {}

    bool run(u64 data_len, const chunk_cipher& c);
    bool block_written() const { return block_done_; }
    // Bytes of the source read so far: the read goes from its start (or the
    // end of its header) to its end without a gap.
    u64 source_bytes_read() const { return in_pos_; }

private:
    bool renew_key(const chunk_cipher& c, const char* where);
    u8* chunk_at(u64 position, u32 len, u64 data_len);
    bool fill_io(u64 position, u64 data_len);
    u32 read_stream(u8* to, u32 len);
    void report_missing_bytes(u32 len, u32 got);
    bool read_random_block(const char* where);
    bool flush_io();
    bool write_bytes(const u8* from, u32 len);
    bool key_modifier(const chunk_cipher& c, u32 round, u32* km);
    bool crypt_chunk(const chunk_cipher& c, u8* chunk, u32 n, u32 km);

    global_context* ctx_;
    const crypt_source& src_;
    const char* dst_;
    const crypt_loop_params& p_;
    crypt_loop_work& w_;
    u64 in_pos_; // the source's offset of the next read
    replacing_writer& writer_;
    std::FILE* out_;
    bool encrypt_;
    bool normal_;
    u32 rekey_freq_;
    u32 since_reset_ = 0;
    bool block_done_ = false;
    // The data stream passes through w_.io in stretches of its size, read
    // and written whole; the small chunks are encrypted or decrypted where
    // they lie in it. It holds the data offsets [io_base_, io_base_ +
    // io_read_) as read, and io_out_ bytes of output from its start.
    u64 io_base_ = 0;
    u32 io_read_ = 0;
    u32 io_out_ = 0;
    bool io_open_ = false;
    int read_error_ = 0; // errno of a failed read, reported by the chunk that needs the bytes
    bool read_failed_ = false;
};

bool loop_runner::renew_key(const chunk_cipher& c, const char* where) {
    switch (c.method) {
    case plaintext_method_pvs:
        if (pvs_setup(ctx_, c.gen, &w_.pvs_key, c.flags) == 0) {
            fwk_errorf(ctx_, "crypt_file(): Failed to initialize PVS key data [%s]", where);
            return false;
        }
        since_reset_ = 0;
        return true;
    case plaintext_method_aes128:
        if (aes_setup(ctx_, c.gen, &w_.aes_key) == 0) {
            fwk_errorf(ctx_, "crypt_file(): Failed to initialize AES128 key data [%s]", where);
            return false;
        }
        since_reset_ = 0;
        return true;
    case plaintext_method_bls:
        if (fill_random_array(ctx_, c.gen, w_.bls_key, bls_key_words) == 0) {
            fwk_errorf(ctx_, "crypt_file(): Failed to fill array with random numbers [%s]", where);
            return false;
        }
        return true;
    default:
        fwk_error(ctx_, where[0] == 'o' ? "crypt_file(): Logic error in outer loop rekey logic"
                                        : "crypt_file(): Logic error in middle loop rekey logic");
        return false;
    }
}

// Reads up to len bytes of the source, straight into `to`; stops early only
// at its end or at a read error, which is kept for the chunk that needs the
// bytes.
u32 loop_runner::read_stream(u8* to, u32 len) {
    u32 done = 0;
    while (done < len && !read_failed_) {
        std::size_t got = 0;
        const int err = read_at(src_.fd, in_pos_, to + done, len - done, &got);
        if (err != 0) {
            read_error_ = err;
            read_failed_ = true;
            break;
        }
        if (got == 0) {
            break;
        }
        in_pos_ += got;
        done += static_cast<u32>(got);
    }
    return done;
}

// A read that gave `got` of the `len` bytes needed: a read error, or a source
// that ends before the length it had when it was opened (changed while it was
// read), or else one shorter than the length the run was given.
void loop_runner::report_missing_bytes(u32 len, u32 got) {
    if (read_failed_) {
        fwk_errorf(ctx_, "crypt_file(): Error calling pread() for file \"%s\"",
                   shown_text(src_.path).c_str());
        fwk_print_system_error(ctx_, read_error_);
        return;
    }
    if (check_file_unchanged(ctx_, "crypt_file", src_.path, src_.fd, src_.status, in_pos_) == 0) {
        return;
    }
    fwk_errorf(ctx_, "crypt_file(): Expected to read %" PRIu32 " bytes, got %" PRIu32 " instead",
               len, got);
    fwk_printf(ctx_, "\nfile is \"%s\"\n\n", shown_text(src_.path).c_str());
}

// Decrypting, the random block is read from where it stands in the stream.
bool loop_runner::read_random_block(const char* where) {
    const u32 got = read_stream(w_.random_block, random_block_size);
    if (got != random_block_size) {
        report_missing_bytes(random_block_size, got);
        fwk_errorf(ctx_, "crypt_file(): Failed trying to read random block from input file %s",
                   where);
        return false;
    }
    block_done_ = true;
    return true;
}

// The stretch of the data stream from `position` on, as long as w_.io holds
// or what remains. Decrypting in Normal mode, the random block is stepped
// over where it lies: positions count the stream without the header and
// without the block.
bool loop_runner::fill_io(u64 position, u64 data_len) {
    const u32 want = static_cast<u32>(std::min<u64>(sizeof w_.io, data_len - position));
    io_base_ = position;
    io_read_ = 0;
    io_out_ = 0;
    io_open_ = true;
    if (!encrypt_ && normal_ && !block_done_ && p_.block_address >= position &&
        p_.block_address < position + want) {
        const u32 before = static_cast<u32>(p_.block_address - position);
        io_read_ = read_stream(w_.io, before);
        if (io_read_ < before) {
            return true; // reported by the chunk that needs the missing bytes
        }
        if (!read_random_block("[read]")) {
            return false;
        }
    }
    io_read_ += read_stream(w_.io + io_read_, want - io_read_);
    return true;
}

// The small chunk at `position`, read; its bytes lie in w_.io, which has room
// after them up to a whole small chunk (chunks start at multiples of the
// small chunk size, and w_.io holds a whole number of them).
u8* loop_runner::chunk_at(u64 position, u32 len, u64 data_len) {
    if (!io_open_ || position - io_base_ >= sizeof w_.io) {
        if (!flush_io() || !fill_io(position, data_len)) {
            return nullptr;
        }
    }
    const u32 at = static_cast<u32>(position - io_base_);
    if (at + len <= io_read_) {
        return w_.io + at;
    }
    report_missing_bytes(len, io_read_ > at ? io_read_ - at : 0);
    return nullptr;
}

// A failed write is reported in small chunks, the unit the loops work in:
// the one that was cut and how much of it went out.
bool loop_runner::write_bytes(const u8* from, u32 len) {
    if (len == 0) {
        return true;
    }
    errno = 0;
    const std::size_t wrote = std::fwrite(from, 1, len, out_);
    if (wrote == len) {
        return true;
    }
    const int err = errno;
    const u32 cut = static_cast<u32>(wrote) / small_chunk_size * small_chunk_size;
    fwk_errorf(ctx_, "crypt_file(): Expected to write %" PRIu32 " bytes, wrote %zu instead",
               std::min(len - cut, small_chunk_size), wrote - cut);
    fwk_print_system_error(ctx_, err);
    fwk_printf(ctx_, "\nfile is \"%s\"\n\n", shown_text(dst_).c_str());
    return false;
}

// Writes the output that w_.io holds. Encrypting in Normal mode, the random
// block goes in before the byte at its address.
bool loop_runner::flush_io() {
    const u32 len = io_out_;
    io_out_ = 0;
    bool ok = true;
    if (encrypt_ && normal_ && !block_done_ && p_.block_address >= io_base_ &&
        p_.block_address < io_base_ + len) {
        const u32 before = static_cast<u32>(p_.block_address - io_base_);
        if (!write_bytes(w_.io, before)) {
            return false;
        }
        if (write_random_block(ctx_, dst_, out_, w_.random_block) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed trying to write random block to output file");
            return false;
        }
        block_done_ = true;
        ok = write_bytes(w_.io + before, len - before);
    } else {
        ok = write_bytes(w_.io, len);
    }
    if (ok) {
        writer_.start_writeback();
    }
    return ok;
}

bool loop_runner::key_modifier(const chunk_cipher& c, u32 round, u32* km) {
    switch (rekey_freq_) {
    case ab_rekey_outer:
        switch (c.method) {
        case plaintext_method_null:
            *km = 0;
            return true;
        case plaintext_method_bls:
            *km = round * 8;
            return true;
        case plaintext_method_pvs:
        case plaintext_method_aes128:
            *km = since_reset_;
            return true;
        default:
            fwk_error(ctx_, "crypt_file(): Logic error setting up extra key info [nested switch "
                            "for rekey-outer]");
            return false;
        }
    case ab_rekey_middle:
        switch (c.method) {
        case plaintext_method_null:
            *km = 0;
            return true;
        case plaintext_method_bls:
            *km = (round % 32) * 1024;
            return true;
        case plaintext_method_pvs:
        case plaintext_method_aes128:
            *km = since_reset_;
            return true;
        default:
            fwk_error(ctx_, "crypt_file(): Logic error setting up extra key info [nested switch "
                            "for rekey-middle]");
            return false;
        }
    case ab_rekey_inner:
        if (c.method < plaintext_method_null || c.method > plaintext_method_aes128) {
            fwk_error(ctx_, "crypt_file(): Logic error setting up extra key info [nested switch "
                            "for rekey-inner]");
            return false;
        }
        *km = 0;
        return true;
    default:
        fwk_error(ctx_, "crypt_file(): Logic error setting up extra key info");
        return false;
    }
}

// The chunk is encrypted or decrypted where it lies.
bool loop_runner::crypt_chunk(const chunk_cipher& c, u8* chunk, u32 n, u32 km) {
    crypt_loop_work& w = w_;
    switch (c.pad_alg) {
    case ab_pad_none:
        if (null_crypt_array(ctx_, c.flags, c.gen, chunk, n, c.key, c.rekey, km, chunk, c.method) ==
            0) {
            fwk_error(ctx_, "crypt_file(): Failed Encrypting or Decrypting array "
                            "[null-crypt-array()]");
            return false;
        }
        return true;
    case ab_pad_simple_direct:
        if (simple_crypt_array(ctx_, c.flags, c.gen, chunk, n, w.pad, w.scratch, c.key, c.rekey, km,
                               chunk, c.method, 1) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed Encrypting or Decrypting array "
                            "[simple-direct-crypt-array()]");
            return false;
        }
        return true;
    case ab_pad_simple_scrambled:
        if (simple_crypt_array(ctx_, c.flags, c.gen, chunk, n, w.pad, w.scratch, c.key, c.rekey, km,
                               chunk, c.method, 0) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed Encrypting or Decrypting array "
                            "[simple-scrambled-crypt-array()]");
            return false;
        }
        return true;
    case ab_pad_uniform:
        if (uniform_crypt_array(ctx_, c.flags, c.gen, chunk, n, w.scratch, small_chunk_size, w.pad,
                                c.key, c.rekey, km, w.pad_rnd, chunk, c.method) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed Encrypting or Decrypting array "
                            "[uniform-crypt-array()]");
            return false;
        }
        return true;
    case ab_pad_keyspace:
        // Copy flag 0: a BLS transform scrambles the chunk where it lies.
        if (crypt_w_keyspace(ctx_, c.flags, w.pad, chunk, chunk, n, 0, c.gen, w.keyspace, w.scratch,
                             c.key, c.rekey, km, c.method) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed Encrypting or Decrypting array "
                            "[crypt-with-keyspace()]");
            return false;
        }
        return true;
    default:
        fwk_error(ctx_, "crypt_file(): Logic error in switch for Encrypting or Decrypting array "
                        "[select-pad-algorithm]");
        return false;
    }
}

bool loop_runner::run(u64 data_len, const chunk_cipher& c) {
    const u64 big_size = p_.test_limits != 0 ? test_big_chunk_size : big_chunk_size;
    const u64 medium_size = p_.test_limits != 0 ? test_medium_chunk_size : medium_chunk_size;
    const bool renews = c.method != plaintext_method_null;
    u64 offset = 0;
    u64 k = 0;
    bool line_open = false;
    // One feed for the run: its memory and its wiping are paid once.
    generator_feed feed;
    const bool two_cores = usable_cpu_count() >= 2;
    const u64 min_fed = g_pipeline_min_bytes.load(std::memory_order_relaxed);
    while (offset < data_len) {
        const u64 big = std::min(data_len - offset, big_size);
        if (p_.feedback != 0 && k >= 1) {
            if (k == 1) {
                fwk_print_console_only(ctx_, "\n.");
                line_open = true;
            } else {
                fwk_print_console_only(ctx_, ".");
            }
            std::fflush(stdout);
            if (k >= 2 && k % 64 == 0) {
                fwk_print_console_only(ctx_, "\n");
            }
        }
        // A fresh KeySpace and generator for every big chunk; the scramble's
        // numbers also land in the BLS key array.
        if (bit_level_scramble(ctx_, c.gen, w_.keyspace, keyspace_size, w_.bls_key, 1, 0) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed scrambling keyspace array [main loop top]");
            return false;
        }
        if (init_rnd_gen_from_keyspace(ctx_, c.gen, w_.keyspace) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed re-initializing random generator from keyspace "
                            "[main loop top]");
            return false;
        }
        // The rest of the big chunk draws on rounds computed by a second core.
        isaac_ctx* generator = &get_crypt(ctx_)->rnd_gen[c.gen].generator;
        const bool fed = two_cores && big >= min_fed && feed.attach(generator);
        const feed_detach detach_at_end{feed};
        // Otherwise the BLS scramble of each small chunk computes the rounds
        // the next one draws, on this core.
        isaac_ahead same_core;
        if (!fed && c.method == plaintext_method_bls) {
            same_core.attach(generator, &w_.ahead_ring);
        }
        if (rekey_freq_ == ab_rekey_outer && renews && !renew_key(c, "outer")) {
            return false;
        }
        u32 round = 0;
        for (u64 done_b = 0; done_b < big;) {
            const u64 medium = std::min(big - done_b, medium_size);
            if (rekey_freq_ == ab_rekey_middle && renews && !renew_key(c, "middle")) {
                return false;
            }
            for (u64 done_m = 0; done_m < medium;) {
                const u32 small =
                    static_cast<u32>(std::min<u64>(medium - done_m, small_chunk_size));
                const u64 position = offset + done_b + done_m;
                u8* chunk = chunk_at(position, small, data_len);
                if (chunk == nullptr) {
                    return false;
                }
                u32 n = small;
                if (encrypt_ && small < small_chunk_size) {
                    if (normal_ && p_.pad_len > 0) {
                        std::memcpy(chunk + small, w_.padding, p_.pad_len);
                        n = small + p_.pad_len;
                    } else if (!normal_ && c.method == plaintext_method_aes128) {
                        n = (small + aes_block_size - 1) / aes_block_size * aes_block_size;
                        std::memset(chunk + small, 0, n - small);
                    }
                }
                u32 km = 0;
                if (!key_modifier(c, round, &km) || !crypt_chunk(c, chunk, n, km)) {
                    return false;
                }
                if (!encrypt_ && normal_ && position + small == data_len && p_.pad_len > 0) {
                    n -= p_.pad_len; // the tail padding is dropped
                }
                io_out_ = static_cast<u32>(position - io_base_) + n;
                ++round;
                since_reset_ += small;
                done_m += small;
            }
            done_b += medium;
        }
        offset += big;
        ++k;
    }
    if (!flush_io()) {
        return false;
    }
    // Decrypting, a block whose address is the end of the stream follows the
    // last chunk: it is read too, so that the source is read to its end.
    if (!encrypt_ && normal_ && !block_done_ && !read_random_block("[end]")) {
        return false;
    }
    if (p_.feedback != 0 && line_open && k % 64 != 0) {
        fwk_print_console_only(ctx_, "\n");
    }
    return true;
}

// Closes the destination after a failure and removes its temporary file; the
// old destination stays as it was.
void close_output_after_failure(global_context* ctx, replacing_writer& out, const char* path) {
    if (int err = out.discard(); err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error closing output file [err]:\n\n%s\n",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
    }
}

} // namespace

u8 crypt_file_stream(global_context* ctx, const crypt_source& src, const char* dst,
                     const crypt_loop_params& p, crypt_loop_work& w) {
    if (ctx == nullptr) {
        return null_context_error("crypt_file");
    }
    const bool encrypt = (p.flags & crypt_flag_encrypt) != 0;
    const bool normal = (p.word & ab_mode_mask) == ab_mode_normal;

    // The loops read the source by its descriptor straight into w.io, whole
    // stretches at a time: no stream buffer, no copy (and no other place
    // where plaintext lies).
    replacing_writer out;
    int err = out.open(dst);
    if (err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error opening output file:\n\n%s\n",
                   shown_text(dst).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // Interrupted from the keyboard or terminated, the run takes its partial
    // output with it: the writer guards its temporary file.
    std::setvbuf(out.stream(), nullptr, _IONBF, 0);

    // Every failure from here on: the temporary file closed and gone.
    auto fail = [&]() -> u8 {
        close_output_after_failure(ctx, out, dst);
        return 0;
    };

    chunk_cipher c{};
    c.flags = p.flags;
    c.gen = p.gen;
    c.pad_alg = p.word & ab_pad_mask;
    c.rekey = (p.word & ab_rekey_mask) == ab_rekey_inner ? 1 : 0;
    if (c.pad_alg == ab_pad_none) {
        std::memset(w.pad, 0, sizeof w.pad);
    }
    if (!select_transform(w, p.word & ab_plain_mask, &c.method, &c.key)) {
        fwk_error(ctx, "crypt_file(): Logic error setting plain text encryption variables");
        return fail();
    }

    u64 data_len = p.source_length;
    u64 src_start = 0;
    if (p.save_params != 0) {
        if (encrypt) {
            if (write_admin_bytes(ctx, dst, out.stream(), p.flags_xor, p.word) == 0) {
                fwk_error(ctx, "crypt_file(): Failed trying to write admin bytes to output file");
                return fail();
            }
        } else {
            // The run took its parameter word from the header, through the
            // same descriptor: the loops step over it.
            if (data_len < admin_header_size) {
                fwk_errorf(ctx,
                           "crypt_file(): Input file length %" PRIu64
                           " is shorter than its %" PRIu32 "-byte header",
                           data_len, admin_header_size);
                return fail();
            }
            src_start = admin_header_size;
            data_len -= admin_header_size;
        }
    }
    if (!encrypt && normal) {
        if (data_len < random_block_size) {
            fwk_errorf(ctx,
                       "crypt_file(): no random block in the input file: %" PRIu64
                       " bytes after the header, at least %" PRIu32 " needed",
                       data_len, random_block_size);
            return fail();
        }
        data_len -= random_block_size;
    }

    fwk_print(ctx, encrypt ? "\nEncrypting file" : "\nDecrypting file");
    const u64 big_size = p.test_limits != 0 ? test_big_chunk_size : big_chunk_size;
    if (p.feedback != 0 && data_len > big_size) {
        const std::string line =
            strprintf("   (16 Meg per . ; 64 . per line (1 Gig); expect %01.2f lines)",
                      static_cast<double>(data_len) / static_cast<double>(u64{1} << 30));
        fwk_print_console_only(ctx, line);
    }
    fwk_print(ctx, "\n");

    loop_runner runner(ctx, src, src_start, dst, p, w, out);
    if (!runner.run(data_len, c)) {
        return fail();
    }
    // A block whose address is the end of the stream follows the last chunk.
    if (encrypt && normal && !runner.block_written()) {
        if (p.block_address != p.source_length + p.pad_len ||
            write_random_block(ctx, dst, out.stream(), w.random_block) == 0) {
            fwk_error(ctx, "crypt_file(): Failed trying to write random block to output file "
                           "[end]");
            return fail();
        }
    }

    // The output takes its name only while the source is still the file as it
    // was opened and read whole: one changed in place meanwhile gave bytes of
    // no one version of it.
    bool checked = true;
    err = out.commit([&] {
        return checked = check_file_unchanged(ctx, "crypt_file", src.path, src.fd, src.status,
                                              runner.source_bytes_read()) != 0 &&
                         (!p.last_check || p.last_check());
    });
    if (!checked) {
        fwk_errorf(ctx, "crypt_file(): The output file was not written: \"%s\" stays as it was",
                   dst);
        return 0;
    }
    if (err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error closing output file:\n\n%s\n",
                   shown_text(dst).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    return 1;
}

void crypt_file_pipeline_threshold(u64 min_bytes) {
    g_pipeline_min_bytes.store(min_bytes, std::memory_order_relaxed);
}

u8 crypt_file_empty_output(global_context* ctx, const char* dst) {
    if (ctx == nullptr) {
        return null_context_error("crypt_file");
    }
    replacing_writer out;
    int err = out.open(dst);
    if (err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error opening output file:\n\n%s [zero bytes]\n",
                   shown_text(dst).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    err = out.commit();
    if (err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error closing output file:\n\n%s [zero bytes]\n",
                   shown_text(dst).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    return 1;
}
