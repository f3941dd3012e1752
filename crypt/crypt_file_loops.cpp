#include "crypt/crypt_file_loops.h"

#include "crypt/crypt_admin.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_shuffle.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <optional>
#include <thread>

namespace {

// Smallest big chunk whose generator rounds are computed on a second core.
// Smaller runs are over too soon for a thread to pay.
std::atomic<u64> g_pipeline_min_bytes{big_chunk_size};

// Rounds computed ahead: more than a small chunk's BLS key (128 rounds) takes
// at once, so that the generator keeps going while the scramble that follows
// runs without drawing.
inline constexpr u32 feed_rounds = 256;
// The generator's state is kept after every this many rounds only; the state
// after any other round is recomputed from the one before it, once, at detach.
inline constexpr u32 feed_snapshot_every = 16;
// Enough snapshots that the one detach needs is never overwritten: the
// producer is at most feed_rounds ahead of the consumer.
inline constexpr u32 feed_snapshots = feed_rounds / feed_snapshot_every + 16;

// Generator output computed ahead: key material, so in locked, wiped memory.
struct feed_ring {
    std::array<u32, isaac_words> results[feed_rounds]; // round p in results[p % feed_rounds]
    isaac_ctx snapshots[feed_snapshots]; // the state after round k * every, k % feed_snapshots
    isaac_ctx ahead;                     // the producer's generator
    isaac_ctx replay;                    // the state for detach, recomputed
};

// While it lives, the rounds of one generator slot are computed on another
// core, ahead of the one that uses them. Within a big chunk nothing draws
// from the main generator depending on the data and nothing re-seeds it, so
// the rounds can be computed before they are asked for. Only their results
// cross to this core; at detach the slot gets the state after the last round
// it took, so it is left exactly as if it had computed them itself and the
// output is the same byte for byte.
class generator_feed : public isaac_round_source {
public:
    generator_feed() {
        next = &take;
        borrow = &lend;
        give_back = &returned;
    }
    generator_feed(const generator_feed&) = delete;
    generator_feed& operator=(const generator_feed&) = delete;
    ~generator_feed() { detach(); }

    // False when the memory or the thread could not be had: the slot then
    // computes its own rounds as always.
    bool attach(isaac_ctx* g) {
        if (ring_.allocate() != 0) {
            return false;
        }
        isaac_copy_state(*g, ring_->ahead);
        try {
            producer_ = std::thread([this] { produce(); });
        } catch (...) {
            return false;
        }
        g_ = g;
        g->source = this;
        return true;
    }

    void detach() {
        if (producer_.joinable()) {
            stop_.store(true, std::memory_order_release);
            producer_.join();
        }
        if (g_ != nullptr) {
            if (taken_ > 0) {
                // From the last snapshot at or before the round taken last,
                // the remaining rounds once more.
                const u32 base = taken_ / feed_snapshot_every * feed_snapshot_every;
                isaac_ctx& replay = ring_->replay;
                isaac_copy_state(ring_->snapshots[(base / feed_snapshot_every) % feed_snapshots],
                                 replay);
                for (u32 k = base; k < taken_; ++k) {
                    isaac_refill(&replay);
                }
                isaac_copy_state(replay, *g_);
            }
            g_->source = nullptr;
            g_ = nullptr;
        }
        ring_.wipe();
    }

private:
    static void take(isaac_round_source* self, isaac_ctx* r) {
        static_cast<generator_feed*>(self)->take_round(r);
    }

    static const u32* lend(isaac_round_source* self) {
        return static_cast<generator_feed*>(self)->next_results().data();
    }
    static void returned(isaac_round_source* self) {
        static_cast<generator_feed*>(self)->round_taken();
    }

    void take_round(isaac_ctx* r) {
        r->randrsl = next_results();
        round_taken();
    }

    // The results of the next round, once the other core has them.
    const std::array<u32, isaac_words>& next_results() {
        const u32 c = taken_;
        const u32 p = await(produced_, [c](u32 v) { return v != c; });
        // The ones after were written on the other core too: have them on
        // their way here while these are drawn.
        if (p - c >= 2) {
            prefetch(ring_->results[(c + 1) % feed_rounds], 0);
        }
        return ring_->results[c % feed_rounds];
    }

    // Its slot may be written again.
    void round_taken() {
        ++taken_;
        consumed_.value.store(taken_, std::memory_order_release);
    }

    void produce() {
        isaac_ctx& ahead = ring_->ahead;
        for (u32 p = 0;; ++p) {
            // A slot is free once its results are copied out.
            await(consumed_, [this, p](u32 c) {
                return p - c < feed_rounds || stop_.load(std::memory_order_acquire);
            });
            if (stop_.load(std::memory_order_acquire)) {
                return;
            }
            if (p % feed_snapshot_every == 0) {
                isaac_copy_state(ahead,
                                 ring_->snapshots[(p / feed_snapshot_every) % feed_snapshots]);
            }
            // The next slot was last read on the other core: ask for it now.
            prefetch(ring_->results[(p + 1) % feed_rounds], 1);
            isaac_refill_to(&ahead, ring_->results[p % feed_rounds].data());
            produced_.value.store(p + 1, std::memory_order_release);
        }
    }

    static void prefetch(const std::array<u32, isaac_words>& lines, int for_write) {
        const auto* at = reinterpret_cast<const char*>(lines.data());
        for (std::size_t k = 0; k < sizeof lines; k += 64) {
            if (for_write != 0) {
                __builtin_prefetch(at + k, 1, 3);
            } else {
                __builtin_prefetch(at + k, 0, 3);
            }
        }
    }

    // A counter on a cache line of its own, so that the two cores do not
    // fight over one line.
    struct alignas(64) counter {
        std::atomic<u32> value{0};
    };

    // Waits until `ready` holds for the counter. Both sides work without
    // pause while a big chunk lasts, so a wait is short: spin a little, then
    // give the core away between looks. Sleeping in the kernel would cost a
    // wake-up, on a virtual machine a slow one, for every few rounds.
    template <class Ready>
    static u32 await(const counter& cnt, Ready ready) {
        u32 v = cnt.value.load(std::memory_order_acquire);
        for (int spin = 0; !ready(v); ++spin) {
            if (spin < 64) {
#if defined(__x86_64__) || defined(__i386__)
                __builtin_ia32_pause();
#endif
            } else {
                std::this_thread::yield();
            }
            v = cnt.value.load(std::memory_order_acquire);
        }
        return v;
    }

    secure_locked<feed_ring> ring_;
    std::thread producer_;
    counter produced_;
    counter consumed_;
    std::atomic<bool> stop_{false};
    isaac_ctx* g_ = nullptr;
    u32 taken_ = 0;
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
    loop_runner(global_context* ctx, const char* src, const char* dst, const crypt_loop_params& p,
                crypt_loop_work& w, std::FILE* in, replacing_writer& out)
        : ctx_(ctx), src_(src), dst_(dst), p_(p), w_(w), in_(in), writer_(out), out_(out.stream()),
          encrypt_((p.flags & crypt_flag_encrypt) != 0),
          normal_((p.word & ab_mode_mask) == ab_mode_normal), rekey_freq_(p.word & ab_rekey_mask) {}

    bool run(u64 data_len, const chunk_cipher& c);
    bool block_written() const { return block_done_; }

private:
    bool renew_key(const chunk_cipher& c, const char* where);
    bool read_chunk(u64 position, u32 len);
    bool read_bytes(u8* to, u32 len);
    bool write_chunk(u64 position, u32 len);
    bool write_bytes(const u8* from, u32 len);
    bool key_modifier(const chunk_cipher& c, u32 round, u32* km);
    bool crypt_chunk(const chunk_cipher& c, u32 n, u32 km);

    global_context* ctx_;
    const char* src_;
    const char* dst_;
    const crypt_loop_params& p_;
    crypt_loop_work& w_;
    std::FILE* in_;
    replacing_writer& writer_;
    std::FILE* out_;
    bool encrypt_;
    bool normal_;
    u32 rekey_freq_;
    u32 since_reset_ = 0;
    bool block_done_ = false;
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

bool loop_runner::read_bytes(u8* to, u32 len) {
    if (len == 0) {
        return true;
    }
    errno = 0;
    const std::size_t got = std::fread(to, 1, len, in_);
    if (got == len) {
        return true;
    }
    if (std::ferror(in_) != 0) {
        const int err = errno;
        fwk_errorf(ctx_, "crypt_file(): Error calling fread() for file \"%s\"", src_);
        fwk_print_system_error(ctx_, err);
        return false;
    }
    fwk_errorf(ctx_, "crypt_file(): Expected to read %" PRIu32 " bytes, got %zu instead", len, got);
    fwk_printf(ctx_, "\nfile is \"%s\"\n\n", src_);
    return false;
}

// Decrypting in Normal mode, the random block is stepped over where it lies:
// positions count the stream without the header and without the block.
bool loop_runner::read_chunk(u64 position, u32 len) {
    if (!encrypt_ && normal_ && !block_done_ && p_.block_address >= position &&
        p_.block_address < position + len) {
        const u32 before = static_cast<u32>(p_.block_address - position);
        if (!read_bytes(w_.in_chunk, before)) {
            return false;
        }
        if (read_random_block(ctx_, src_, in_, w_.random_block) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed trying to read random block from input file "
                            "[read]");
            return false;
        }
        block_done_ = true;
        return read_bytes(w_.in_chunk + before, len - before);
    }
    return read_bytes(w_.in_chunk, len);
}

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
    fwk_errorf(ctx_, "crypt_file(): Expected to write %" PRIu32 " bytes, wrote %zu instead", len,
               wrote);
    fwk_print_system_error(ctx_, err);
    fwk_printf(ctx_, "\nfile is \"%s\"\n\n", dst_);
    return false;
}

// Encrypting in Normal mode, the random block goes in before the byte at its
// address.
bool loop_runner::write_chunk(u64 position, u32 len) {
    if (encrypt_ && normal_ && !block_done_ && p_.block_address >= position &&
        p_.block_address < position + len) {
        const u32 before = static_cast<u32>(p_.block_address - position);
        if (!write_bytes(w_.out_chunk, before)) {
            return false;
        }
        if (write_random_block(ctx_, dst_, out_, w_.random_block) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed trying to write random block to output file");
            return false;
        }
        block_done_ = true;
        return write_bytes(w_.out_chunk + before, len - before);
    }
    return write_bytes(w_.out_chunk, len);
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

bool loop_runner::crypt_chunk(const chunk_cipher& c, u32 n, u32 km) {
    crypt_loop_work& w = w_;
    switch (c.pad_alg) {
    case ab_pad_none:
        if (null_crypt_array(ctx_, c.flags, c.gen, w.in_chunk, n, c.key, c.rekey, km, w.out_chunk,
                             c.method) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed Encrypting or Decrypting array "
                            "[null-crypt-array()]");
            return false;
        }
        return true;
    case ab_pad_simple_direct:
        if (simple_crypt_array(ctx_, c.flags, c.gen, w.in_chunk, n, w.pad, w.scratch, c.key,
                               c.rekey, km, w.out_chunk, c.method, 1) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed Encrypting or Decrypting array "
                            "[simple-direct-crypt-array()]");
            return false;
        }
        return true;
    case ab_pad_simple_scrambled:
        if (simple_crypt_array(ctx_, c.flags, c.gen, w.in_chunk, n, w.pad, w.scratch, c.key,
                               c.rekey, km, w.out_chunk, c.method, 0) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed Encrypting or Decrypting array "
                            "[simple-scrambled-crypt-array()]");
            return false;
        }
        return true;
    case ab_pad_uniform:
        if (uniform_crypt_array(ctx_, c.flags, c.gen, w.in_chunk, n, w.scratch, small_chunk_size,
                                w.pad, c.key, c.rekey, km, w.pad_rnd, w.out_chunk, c.method) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed Encrypting or Decrypting array "
                            "[uniform-crypt-array()]");
            return false;
        }
        return true;
    case ab_pad_keyspace:
        // Copy flag 0: a BLS transform scrambles the input chunk where it lies.
        if (crypt_w_keyspace(ctx_, c.flags, w.pad, w.in_chunk, w.out_chunk, n, 0, c.gen, w.keyspace,
                             w.scratch, c.key, c.rekey, km, c.method) == 0) {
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
        std::optional<generator_feed> feed;
        isaac_ctx* generator = &get_crypt(ctx_)->rnd_gen[c.gen].generator;
        if (big >= g_pipeline_min_bytes.load(std::memory_order_relaxed) &&
            usable_cpu_count() >= 2) {
            feed.emplace();
            if (!feed->attach(generator)) {
                feed.reset();
            }
        }
        // Otherwise the BLS scramble of each small chunk computes the rounds
        // the next one draws, on this core.
        isaac_ahead same_core;
        if (!feed && c.method == plaintext_method_bls) {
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
                if (!read_chunk(position, small)) {
                    return false;
                }
                u32 n = small;
                if (encrypt_ && small < small_chunk_size) {
                    if (normal_ && p_.pad_len > 0) {
                        std::memcpy(w_.in_chunk + small, w_.padding, p_.pad_len);
                        n = small + p_.pad_len;
                    } else if (!normal_ && c.method == plaintext_method_aes128) {
                        n = (small + aes_block_size - 1) / aes_block_size * aes_block_size;
                        std::memset(w_.in_chunk + small, 0, n - small);
                    }
                }
                u32 km = 0;
                if (!key_modifier(c, round, &km) || !crypt_chunk(c, n, km)) {
                    return false;
                }
                if (!encrypt_ && normal_ && position + small == data_len && p_.pad_len > 0) {
                    n -= p_.pad_len; // the tail padding is dropped
                }
                if (!write_chunk(position, n)) {
                    return false;
                }
                ++round;
                since_reset_ += small;
                done_m += small;
            }
            done_b += medium;
            writer_.start_writeback();
        }
        offset += big;
        ++k;
    }
    if (p_.feedback != 0 && line_open && k % 64 != 0) {
        fwk_print_console_only(ctx_, "\n");
    }
    return true;
}

// Closes the source after a failure, if it is still open.
void close_input_after_failure(global_context* ctx, unique_file& f, const char* path) {
    if (f && close_stream(f) != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error closing input file [err]:\n\n%s\n", path);
    }
}

// Closes the destination after a failure and removes its temporary file; the
// old destination stays as it was.
void close_output_after_failure(global_context* ctx, replacing_writer& out, const char* path) {
    if (int err = out.discard(); err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error closing output file [err]:\n\n%s\n", path);
        fwk_print_system_error(ctx, err);
    }
}

} // namespace

u8 crypt_file_stream(global_context* ctx, const char* src, const char* dst,
                     const crypt_loop_params& p, crypt_loop_work& w) {
    if (ctx == nullptr) {
        return null_context_error("crypt_file");
    }
    const bool encrypt = (p.flags & crypt_flag_encrypt) != 0;
    const bool normal = (p.word & ab_mode_mask) == ab_mode_normal;

    unique_file in;
    int err = open_read_stream(src, in);
    if (err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error opening input file:\n\n%s\n", src);
        return 0;
    }
    std::setvbuf(in.get(), w.in_buffer, _IOFBF, sizeof w.in_buffer);
    replacing_writer out;
    err = out.open(dst);
    if (err != 0) {
        close_input_after_failure(ctx, in, src);
        fwk_errorf(ctx, "\ncrypt_file(): Error opening output file:\n\n%s\n", dst);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    std::setvbuf(out.stream(), w.out_buffer, _IOFBF, sizeof w.out_buffer);
    // Interrupted from the keyboard or terminated, the run takes its partial
    // output with it.
    const unlink_on_signal remove_if_interrupted(out.temp_path());

    // Every failure from here on: both files closed, the temporary file gone.
    auto fail = [&]() -> u8 {
        close_input_after_failure(ctx, in, src);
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
    if (p.save_params != 0) {
        if (encrypt) {
            if (write_admin_bytes(ctx, dst, out.stream(), p.flags_xor, p.word) == 0) {
                fwk_error(ctx, "crypt_file(): Failed trying to write admin bytes to output file");
                return fail();
            }
        } else {
            u32 ignored = 0;
            if (read_admin_bytes(ctx, src, in.get(), &ignored) == 0) {
                fwk_error(ctx, "crypt_file(): Failed trying to read admin bytes from input file "
                               "[read]");
                return fail();
            }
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

    loop_runner runner(ctx, src, dst, p, w, in.get(), out);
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

    err = close_stream(in);
    if (err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error closing input file:\n\n%s\n", src);
        close_output_after_failure(ctx, out, dst);
        return 0;
    }
    err = out.commit();
    if (err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error closing output file:\n\n%s\n", dst);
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
        fwk_errorf(ctx, "\ncrypt_file(): Error opening output file:\n\n%s [zero bytes]\n", dst);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    err = out.commit();
    if (err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error closing output file:\n\n%s [zero bytes]\n", dst);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    return 1;
}
