#include "crypt/crypt_csumfile.h"

#include "crypt/crypt_checksum.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_config.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_sort.h"
#include "fwk/fwk_validate.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

const std::array<csum_name, 14> csum_names = {{
    {"MD5", "MD5"},
    {"SHA1", "SHA-1"},
    {"SHA2_224", "SHA-224"},
    {"SHA2_256", "SHA-256"},
    {"SHA2_384", "SHA-384"},
    {"SHA2_512", "SHA-512"},
    {"SHA3_224", "SHA3-224"},
    {"SHA3_256", "SHA3-256"},
    {"SHA3_384", "SHA3-384"},
    {"SHA3_512", "SHA3-512"},
    {"TBH", "TBH"},
    {"TBHX", "TBHX"},
    {"SHAKE128", "SHAKE128"},
    {"SHAKE256", "SHAKE256"},
}};

static_assert(multihash_types[csum_tbh_index] == TBH, "csum_tbh_index names the Table Hash");

namespace {

static_assert(csum_names.size() == multihash_count);

// Indexes 10 to 13 (TBH, TBHX, SHAKE128, SHAKE256) have a requested length.
constexpr u32 first_variable_index = 10;
bool is_variable(u32 index) {
    return index >= first_variable_index;
}

constexpr u32 list_max_names = 256;
constexpr u32 properties_value_slots = 64;

// A stored TBH, TBHX or SHAKE value holds at most this many hex digits.
constexpr std::size_t max_variable_digits = 2 * std::size_t{csum_max_variable_length};

// The input file is read in blocks of up to this size (a multiple of the
// 4096-byte pieces in which the engine hashes), through a ring of this many
// blocks, so that reading and hashing overlap.
constexpr std::size_t read_block_max = std::size_t{1} << 20;
constexpr std::size_t read_block_min = 4096;
constexpr std::size_t ring_blocks = 4;

// Relative cost per byte of each digest (index order), measured on x86-64:
// it spreads the digests over the workers so that their loads are even.
constexpr std::array<u32, multihash_count> digest_cost = {15, 6,  9,  9,   14,  14, 20,
                                                          21, 28, 40, 460, 460, 17, 21};

const char init_data[] = "Init";

// Every digest in progress with its output area, requested length and actual
// length, indexed as the engine's arrays.
struct digest_set {
    std::array<unified_checksum_context, multihash_count> contexts;
    std::array<std::array<u8, csum_max_variable_length>, multihash_count> out{};
    std::array<u8*, multihash_count> out_ptrs{};
    std::array<u32, multihash_count> requested{};
    std::array<u32, multihash_count> actual{};
    digest_set() {
        for (u32 i = 0; i < multihash_count; ++i) {
            out_ptrs[i] = out[i].data();
        }
    }
};

// A worker's own context. The engine reports a failure into its private log
// (never to the console), and the caller's context replays that text once all
// workers have stopped, so no two threads write the console or the log at once.
class worker_context {
public:
    worker_context() {
        if (get_global_context(&ctx_) == 0 ||
            register_subcontext(ctx_.get(), fwk_slot, get_fwk_context) == 0) {
            ctx_.reset();
            return;
        }
        fwk_context* fwk = get_fwk(ctx_.get());
        fwk->write_console = 0;
        fwk->log_file = std::tmpfile();
        fwk->log_file_open = fwk->log_file != nullptr ? 1 : 0;
    }
    global_context* get() const { return ctx_.get(); }
    // Everything reported so far.
    std::string messages() const {
        std::string text;
        fwk_context* fwk = get_fwk(ctx_.get());
        if (fwk == nullptr || fwk->log_file == nullptr) {
            return text;
        }
        std::FILE* f = fwk->log_file;
        std::fflush(f);
        std::rewind(f);
        char buf[1024];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            text.append(buf, n);
        }
        return text;
    }

private:
    std::unique_ptr<global_context> ctx_;
};

// Which digests each of `workers` workers takes: the costliest first, each to
// the worker with the least load so far. `*makespan` receives the largest load.
std::vector<u32> spread_over(u32 which, u32 workers, u64* makespan) {
    std::vector<u32> order;
    for (u32 i = 0; i < multihash_count; ++i) {
        if ((which & multihash_bits[i]) != 0) {
            order.push_back(i);
        }
    }
    std::stable_sort(order.begin(), order.end(),
                     [](u32 a, u32 b) { return digest_cost[a] > digest_cost[b]; });
    std::vector<u32> bits(workers, 0);
    std::vector<u64> load(workers, 0);
    for (u32 i : order) {
        const auto least = std::min_element(load.begin(), load.end()) - load.begin();
        bits[static_cast<std::size_t>(least)] |= multihash_bits[i];
        load[static_cast<std::size_t>(least)] += digest_cost[i];
    }
    *makespan = *std::max_element(load.begin(), load.end());
    return bits;
}

// The fewest workers (at most `max_workers`) that finish nearly as soon as
// `max_workers` would: a digest that costs more than the others together
// keeps its thread busy anyway, so the cheap ones share a thread instead of
// crowding the cores.
std::vector<u32> spread_digests(u32 which, u32 max_workers) {
    u64 best = 0;
    std::vector<u32> widest = spread_over(which, max_workers, &best);
    for (u32 w = 1; w < max_workers; ++w) {
        u64 makespan = 0;
        std::vector<u32> bits = spread_over(which, w, &makespan);
        if (makespan * 10 <= best * 11) {
            return bits;
        }
    }
    return widest;
}

// What feeding the file to the digests ended with.
struct feed_result {
    bool ok = true;
    int read_error = 0;   // errno of a failed read
    u64 bytes = 0;        // bytes read from the file
    std::string messages; // what failed workers reported, in worker order
};

// Blocks of the input file, used in turn.
class block_ring {
public:
    block_ring(std::size_t block_size, std::size_t count) : size_(block_size), blocks_(count) {
        for (auto& b : blocks_) {
            b.data.resize(block_size);
        }
    }
    std::size_t block_size() const { return size_; }
    struct block {
        secure_bytes data; // file contents: wiped when released
        std::size_t length = 0;
        bool last = false;
    };
    block& at(u64 k) { return blocks_[k % blocks_.size()]; }

private:
    std::size_t size_;
    std::vector<block> blocks_;
};

// Reads the next block and counts its bytes into `r`; false on a read error
// (errno in r.read_error). The block is the last one when it is shorter than
// a full block (possibly empty).
bool read_block(std::FILE* f, block_ring::block& b, std::size_t size, feed_result& r) {
    errno = 0;
    b.length = std::fread(b.data.data(), 1, size, f);
    b.last = b.length < size;
    r.bytes += b.length;
    if (b.last && std::ferror(f) != 0) {
        r.read_error = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

// One thread: each block goes to every selected digest in index order.
feed_result feed_serial(global_context* ctx, std::FILE* f, u32 which, digest_set& d,
                        std::size_t block_size) {
    feed_result r;
    block_ring ring(block_size, 1);
    for (;;) {
        block_ring::block& b = ring.at(0);
        if (!read_block(f, b, block_size, r)) {
            r.ok = false;
            return r;
        }
        if (multipart_multihash(ctx, d.contexts.data(), checksum_input, b.data.data(),
                                static_cast<int>(b.length), which, d.out_ptrs.data(),
                                d.requested.data(), d.actual.data()) == 0) {
            r.ok = false;
            return r;
        }
        if (b.last) {
            return r;
        }
    }
}

// Several threads: this thread reads the file into a ring of blocks, and each
// worker feeds every block, in file order, to its own share of the digests.
// The digests are independent, so the results equal those of one thread.
class parallel_feed {
public:
    parallel_feed(u32 which, u32 workers, digest_set& d, std::size_t block_size)
        : d_(d), ring_(block_size, ring_blocks), bits_(spread_digests(which, workers)),
          consumed_(bits_.size(), 0), failed_(bits_.size(), false), thrown_(bits_.size(), nullptr),
          contexts_(bits_.size()) {}

    // Returns false when the threads could not be started (nothing was fed).
    // `who` names the routine in the messages.
    bool run(const char* who, std::FILE* f, feed_result& r) {
        std::vector<std::thread> threads;
        try {
            // The workers hold the clean-up signals back for good: they reach
            // the thread that makes the guards.
            const cleanup_signals_held held;
            for (std::size_t w = 0; w < bits_.size(); ++w) {
                threads.emplace_back([this, w] { work(w); });
            }
        } catch (const std::system_error&) {
            stop_all();
            for (auto& t : threads) {
                t.join();
            }
            return false;
        }
        read_all(f, r);
        for (auto& t : threads) {
            t.join();
        }
        for (std::size_t w = 0; w < bits_.size(); ++w) {
            if (failed_[w]) {
                r.ok = false;
                r.messages += contexts_[w].messages();
                if (thrown_[w] != nullptr) {
                    r.messages += strprintf("\n%s(): %s in a checksum thread\n", who, thrown_[w]);
                }
            }
        }
        return true;
    }

private:
    void stop_all() {
        std::lock_guard lock(m_);
        stop_ = true;
        produced_cv_.notify_all();
        consumed_cv_.notify_all();
    }

    void read_all(std::FILE* f, feed_result& r) {
        for (u64 k = 0;; ++k) {
            {
                // The slot is free once every worker is done with the block
                // that held it before.
                std::unique_lock lock(m_);
                consumed_cv_.wait(lock, [&] {
                    return stop_ ||
                           *std::min_element(consumed_.begin(), consumed_.end()) + ring_blocks > k;
                });
                if (stop_) {
                    return;
                }
            }
            block_ring::block& b = ring_.at(k);
            if (!read_block(f, b, ring_.block_size(), r)) {
                r.ok = false;
                stop_all();
                return;
            }
            {
                std::lock_guard lock(m_);
                produced_ = k + 1;
                produced_cv_.notify_all();
            }
            if (b.last) {
                return;
            }
        }
    }

    // What a worker throws would end the process (std::terminate): it fails
    // the run instead, as a failed digest does.
    void work(std::size_t w) noexcept {
        const char* thrown = nullptr;
        try {
            feed_share(w);
            return;
        } catch (const std::bad_alloc&) {
            thrown = "Out of memory";
        } catch (...) {
            thrown = "Unexpected failure";
        }
        std::lock_guard lock(m_);
        failed_[w] = true;
        thrown_[w] = thrown;
        stop_ = true;
        produced_cv_.notify_all();
        consumed_cv_.notify_all();
    }

    void feed_share(std::size_t w) {
        global_context* wctx = contexts_[w].get();
        for (u64 k = 0;; ++k) {
            {
                std::unique_lock lock(m_);
                produced_cv_.wait(lock, [&] { return stop_ || produced_ > k; });
                if (stop_) {
                    return;
                }
            }
            const block_ring::block& b = ring_.at(k);
            const bool ok =
                wctx != nullptr &&
                multipart_multihash(wctx, d_.contexts.data(), checksum_input, b.data.data(),
                                    static_cast<int>(b.length), bits_[w], d_.out_ptrs.data(),
                                    d_.requested.data(), d_.actual.data()) != 0;
            std::lock_guard lock(m_);
            consumed_[w] = k + 1;
            if (!ok) {
                failed_[w] = true;
                stop_ = true;
                produced_cv_.notify_all();
            }
            consumed_cv_.notify_all();
            if (!ok || b.last) {
                return;
            }
        }
    }

    digest_set& d_;
    block_ring ring_;
    std::vector<u32> bits_;
    std::mutex m_;
    std::condition_variable produced_cv_;
    std::condition_variable consumed_cv_;
    u64 produced_ = 0;
    bool stop_ = false;
    std::vector<u64> consumed_;
    std::vector<bool> failed_;
    std::vector<const char*> thrown_; // what a worker threw, in words
    std::vector<worker_context> contexts_;
};

u32 selected_count(u32 which) {
    u32 n = 0;
    for (u32 bit : multihash_bits) {
        n += (which & bit) != 0 ? 1 : 0;
    }
    return n;
}

// Closes the input file on a way out after a failure.
void close_after_failure(global_context* ctx, const char* who, unique_file& file,
                         const char* path) {
    if (close_stream(file) != 0) {
        fwk_errorf(ctx, "%s(): Error closing file [err]:\n\n%s\n", who, path);
    }
}

std::function<void()>& after_open_hook() {
    static std::function<void()> hook;
    return hook;
}

std::function<void()>& properties_open_hook() {
    static std::function<void()> hook;
    return hook;
}

// Initialises the selected digests, feeds them the whole input file and
// finalises them; `who` names the routine in the messages.
u8 hash_input_file(global_context* ctx, const char* who, const char* path, u32 which,
                   digest_set& d) {
    unique_file file;
    if (int err = open_read_stream(path, file); err != 0) {
        fwk_errorf(ctx, "%s(): Error opening file for read:\n\n%s\n", who, path);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    file_status before;
    if (int err = stream_status(file.get(), before); err != 0) {
        fwk_errorf(ctx, "%s(): Error calling fstat() for file \"%s\"", who, path);
        fwk_print_system_error(ctx, err);
        close_after_failure(ctx, who, file, path);
        return 0;
    }
    if (after_open_hook()) {
        after_open_hook()();
    }
    if (multipart_multihash(ctx, d.contexts.data(), checksum_init, init_data, 4, which,
                            d.out_ptrs.data(), d.requested.data(), d.actual.data()) == 0) {
        fwk_errorf(ctx, "%s(): Failed computing hashes [init]", who);
        close_after_failure(ctx, who, file, path);
        return 0;
    }

    // A small file gets a block just large enough, so that it is read at once
    // without a large buffer to clear.
    std::size_t block_size = read_block_max;
    if (before.size < read_block_max) {
        block_size =
            std::max(read_block_min, static_cast<std::size_t>((before.size / 4096 + 1) * 4096));
    }
    const u32 count = selected_count(which);
    const u32 cores = usable_cpu_count();
    feed_result r;
    bool fed = false;
    if (count > 1 && cores > 1) {
        parallel_feed feed(which, std::min(count, cores), d, block_size);
        fed = feed.run(who, file.get(), r);
    }
    if (!fed) {
        r = feed_serial(ctx, file.get(), which, d, block_size);
    }
    if (r.read_error != 0) {
        fwk_errorf(ctx, "%s(): Error calling fread() for file \"%s\"", who, path);
        fwk_print_system_error(ctx, r.read_error);
        close_after_failure(ctx, who, file, path);
        return 0;
    }
    if (!r.ok) {
        fwk_print(ctx, r.messages);
        fwk_errorf(ctx, "%s(): Failed computing hashes [input]", who);
        close_after_failure(ctx, who, file, path);
        return 0;
    }
    if (check_file_unchanged(ctx, who, path, file.get(), before, r.bytes) == 0) {
        close_after_failure(ctx, who, file, path);
        return 0;
    }
    if (int err = close_stream(file); err != 0) {
        fwk_errorf(ctx, "%s(): Error closing file:\n\n%s\n", who, path);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    if (multipart_multihash(ctx, d.contexts.data(), checksum_final, init_data, 4, which,
                            d.out_ptrs.data(), d.requested.data(), d.actual.data()) == 0) {
        fwk_errorf(ctx, "%s(): Failed computing hashes [finalize]", who);
        return 0;
    }
    return 1;
}

std::string to_hex(global_context* ctx, const u8* data, u32 length, bool* ok) {
    std::string hex(hex_text_size(length), '\0');
    *ok = byte_array_to_hex(ctx, data, static_cast<s32>(length), hex.data(),
                            static_cast<u32>(hex.size())) != 0;
    hex.resize(2 * static_cast<std::size_t>(length));
    return hex;
}

// Refuses a properties file that is the input file under another name.
u8 refuse_same_file(global_context* ctx, const char* who, const char* input_path,
                    const char* properties_path) {
    if (!same_file(input_path, properties_path)) {
        return 1;
    }
    fwk_errorf(ctx, "%s(): properties file may not be the input file", who);
    fwk_printf(ctx, "\nBoth names lead to the same file:\n\n%s\n%s\n\n", input_path,
               properties_path);
    return 0;
}

// A checksums properties file is short text. A file that is not (a binary file
// named by mistake, or one far larger than Generate ever writes) is refused
// before the properties reader echoes any of its lines to the terminal. The
// file is read once, never past one byte over the limit, and the text read is
// what the reader parses: a file that grows while it is read (one being
// appended to) stops at the limit as a larger file does.
u8 read_properties_text(global_context* ctx, const char* path, std::string& text, file_status& st) {
    unique_file file;
    if (int err = open_read_stream_with_status(path, file, st); err != 0) {
        fwk_errorf(ctx, "verify_file_checksums(): Error opening file for read:\n\n%s\n", path);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    if (properties_open_hook()) {
        properties_open_hook()();
    }
    // One byte more than the limit tells a file at the limit from a larger
    // one, also one whose size reads as 0 (as under /proc) or that grew.
    text.assign(std::size_t{csum_properties_max_size} + 1, '\0');
    errno = 0;
    const std::size_t n = std::fread(text.data(), 1, text.size(), file.get());
    const int read_error = std::ferror(file.get()) != 0 ? (errno != 0 ? errno : EIO) : 0;
    // A file within the limit was read to its end: what was read must be
    // one version of it, not a file changed in place as it was read.
    const bool changed =
        read_error == 0 && n <= csum_properties_max_size &&
        check_file_unchanged(ctx, "verify_file_checksums", path, file.get(), st, n) == 0;
    close_stream(file);
    if (changed) {
        return 0;
    }
    text.resize(n);
    if (read_error != 0) {
        fwk_errorf(ctx, "verify_file_checksums(): Error calling fread() for file \"%s\"", path);
        fwk_print_system_error(ctx, read_error);
        return 0;
    }
    // A byte past the limit only tells that the file is too large.
    if (const std::size_t nul =
            std::string_view(text).substr(0, csum_properties_max_size).find('\0');
        nul != std::string::npos) {
        fwk_errorf(ctx,
                   "verify_file_checksums(): The properties file is not a text file (it holds a "
                   "NUL byte at offset %" PRIu64 ")",
                   static_cast<u64>(nul));
        fwk_printf(ctx, "\nProperties file is:\n\n%s\n\n", path);
        return 0;
    }
    if (n > csum_properties_max_size) {
        if (st.size > csum_properties_max_size) {
            fwk_errorf(ctx,
                       "verify_file_checksums(): The properties file is too large to be a "
                       "checksums properties file (%" PRIu64 " bytes; at most %" PRIu32 ")",
                       st.size, csum_properties_max_size);
        } else {
            fwk_errorf(ctx,
                       "verify_file_checksums(): The properties file is too large to be a "
                       "checksums properties file (more than %" PRIu32 " bytes)",
                       csum_properties_max_size);
        }
        fwk_printf(ctx, "\nProperties file is:\n\n%s\n\n", path);
        return 0;
    }
    return 1;
}

// The checksums hash table, given back on every way out of
// verify_file_checksums.
class checksums_table {
public:
    explicit checksums_table(global_context* ctx) : ctx_(ctx) {
        if (get_small_hash_table(ctx, &table_, 1, HASH_KEY_STRING) == 0) {
            table_ = nullptr;
        }
    }
    checksums_table(const checksums_table&) = delete;
    checksums_table& operator=(const checksums_table&) = delete;
    ~checksums_table() {
        if (table_ != nullptr && free_small_hash_table(ctx_, table_, table_, 1) == 0) {
            fwk_error(ctx_, "verify_file_checksums(): Failed to free checksums hash table [err]");
        }
    }
    hash_table* get() const { return table_; }
    // The normal return: a failure to free is the call's failure.
    u8 release() {
        hash_table* t = table_;
        table_ = nullptr;
        if (free_small_hash_table(ctx_, t, t, 1) == 0) {
            fwk_error(ctx_, "verify_file_checksums(): Failed to free checksums hash table");
            return 0;
        }
        return 1;
    }

private:
    global_context* ctx_;
    hash_table* table_ = nullptr;
};

} // namespace

void csum_after_open_for_test(std::function<void()> hook) {
    after_open_hook() = std::move(hook);
}

void csum_properties_after_open_for_test(std::function<void()> hook) {
    properties_open_hook() = std::move(hook);
}

u8 csum_list_to_flags(global_context* ctx, const char* list, u32* flags) {
    if (ctx == nullptr) {
        return null_context_error("csum_list_to_flags");
    }
    if (list == nullptr) {
        fwk_error(ctx, "csum_list_to_flags(): Invalid null pointer to list of checksum name "
                       "strings");
        return 0;
    }
    if (list[0] == '\0') {
        fwk_error(ctx, "csum_list_to_flags(): List of checksum name strings may not be a null "
                       "string");
        return 0;
    }
    if (flags == nullptr) {
        fwk_error(ctx, "csum_list_to_flags(): Invalid null pointer to variable to hold checksum "
                       "bit flags");
        return 0;
    }
    std::string copy(list);
    std::array<char*, list_max_names> names{};
    u16 count = 0;
    if (list_to_array(ctx, copy.data(), names.data(), static_cast<u16>(names.size()), &count,
                      ",") == 0) {
        fwk_error(ctx, "csum_list_to_flags(): Failed parsing the list of checksum names");
        return 0;
    }
    u32 result = 0;
    for (u16 n = 0; n < count; ++n) {
        const std::string_view name(names[n]);
        u32 i = 0;
        while (i < multihash_count && name != csum_names[i].display) {
            ++i;
        }
        if (i == multihash_count) {
            fwk_errorf(ctx,
                       "csum_list_to_flags(): Unrecognized hash algorithm name %s at index %lu",
                       names[n], static_cast<unsigned long>(n));
            return 0;
        }
        result |= multihash_bits[i];
    }
    *flags = result;
    return 1;
}

u8 compute_file_checksums(global_context* ctx, u32 which, const char* input_path,
                          const char* properties_path, u32 variable_length, s8 debug_level) {
    if (ctx == nullptr) {
        return null_context_error("compute_file_checksums");
    }
    if (which > multihash_all_bits) {
        fwk_errorf(ctx,
                   "compute_file_checksums(): Only the lowest-order %" PRIu32
                   " bits of the hashes-to-compute bit flags may be set",
                   u32{14});
        return 0;
    }
    if (input_path == nullptr) {
        fwk_error(ctx, "compute_file_checksums(): input file full pathname pointer may not be "
                       "null");
        return 0;
    }
    if (input_path[0] == '\0') {
        fwk_error(ctx, "compute_file_checksums(): input file full pathname may not be a null "
                       "string");
        return 0;
    }
    if (properties_path == nullptr) {
        fwk_error(ctx, "compute_file_checksums(): properties file full pathname pointer may not "
                       "be null");
        return 0;
    }
    if (properties_path[0] == '\0') {
        fwk_error(ctx, "compute_file_checksums(): properties file full pathname may not be a null "
                       "string");
        return 0;
    }
    if (variable_length > csum_max_variable_length) {
        fwk_errorf(ctx,
                   "compute_file_checksums(): Maximum bytes for each shake is %" PRIu32
                   " (input value is %" PRIu32 ")",
                   csum_max_variable_length, variable_length);
        return 0;
    }
    if (variable_length == 0) {
        variable_length = csum_default_variable_length;
    }
    if (validate_input_file(ctx, input_path) == 0) {
        fwk_error(ctx, "compute_file_checksums(): failed trying to validate input file");
        return 0;
    }
    if (validate_output_file(ctx, properties_path) == 0) {
        fwk_error(ctx, "compute_file_checksums(): failed trying to validate properties file");
        return 0;
    }
    // Replacing the properties file would replace the input file itself when
    // both names lead to one file.
    if (refuse_same_file(ctx, "compute_file_checksums", input_path, properties_path) == 0) {
        return 0;
    }
    // The name goes into a comment line of the file, shown as echoed text is;
    // a line end cannot be shown there as part of the name.
    std::string name;
    if (basename(ctx, input_path, &name, 1) == 0) {
        fwk_error(ctx, "compute_file_checksums(): Failed trying to get input file filename");
        return 0;
    }
    if (name.find_first_of("\r\n") != std::string::npos) {
        fwk_errorf(ctx,
                   "compute_file_checksums(): The input file name holds a line end, which the "
                   "comment line that names it in the properties file cannot hold:\n\n%s\n",
                   shown_text(name).c_str());
        return 0;
    }

    auto d = std::make_unique<digest_set>();
    for (u32 i = first_variable_index; i < multihash_count; ++i) {
        d->requested[i] = variable_length;
    }
    if (hash_input_file(ctx, "compute_file_checksums", input_path, which, *d) == 0) {
        return 0;
    }

    std::vector<std::string> keys;
    std::vector<std::string> values;
    for (u32 i = 0; i < multihash_count; ++i) {
        if (d->actual[i] == 0) {
            continue;
        }
        bool ok = false;
        std::string hex = to_hex(ctx, d->out[i].data(), d->actual[i], &ok);
        if (!ok) {
            fwk_error(ctx, "compute_file_checksums(): Failed trying to convert checksum data to a "
                           "hex string");
            return 0;
        }
        if (debug_level > 3) {
            fwk_printf(ctx, "\n\n%s\n\n", csum_names[i].display);
            dump_data_as_hex(ctx, d->out[i].data(), static_cast<s32>(d->actual[i]));
            fwk_print(ctx, "\n\n");
            fwk_printf(ctx, "%s=%s\n\n", csum_names[i].key, hex.c_str());
        }
        keys.emplace_back(csum_names[i].key);
        values.push_back(std::move(hex));
    }
    const std::vector<std::string> comments = {
        "", "This properties file lists checksums for an input file", "",
        "The checksums here correspond to the input file: " + shown_text(name), ""};
    if (create_properties_file(ctx, properties_path, keys, values, comments, debug_level) == 0) {
        fwk_error(ctx, "compute_file_checksums(): Failed trying to write input file hashes to "
                       "properties file");
        return 0;
    }
    return 1;
}

u8 verify_file_checksums(global_context* ctx, const char* input_path, const char* properties_path,
                         u8 verbose, u8* all_matched, s8 debug_level) {
    if (ctx == nullptr) {
        return null_context_error("verify_file_checksums");
    }
    if (input_path == nullptr) {
        fwk_error(ctx, "verify_file_checksums(): input file full pathname pointer may not be null");
        return 0;
    }
    if (input_path[0] == '\0') {
        fwk_error(ctx, "verify_file_checksums(): input file full pathname may not be a null "
                       "string");
        return 0;
    }
    if (properties_path == nullptr) {
        fwk_error(ctx, "verify_file_checksums(): properties file full pathname pointer may not be "
                       "null");
        return 0;
    }
    if (properties_path[0] == '\0') {
        fwk_error(ctx, "verify_file_checksums(): properties file full pathname may not be a null "
                       "string");
        return 0;
    }
    if (all_matched == nullptr) {
        fwk_error(ctx, "verify_file_checksums(): pointer to all-matched variable may not be null");
        return 0;
    }
    if (validate_input_file(ctx, input_path) == 0) {
        fwk_error(ctx, "verify_file_checksums(): failed trying to validate input file");
        return 0;
    }
    if (validate_input_file(ctx, properties_path) == 0) {
        fwk_error(ctx, "verify_file_checksums(): failed trying to validate properties file");
        return 0;
    }

    // A file holding its own digests changes as they are written into it, so
    // it can never match.
    if (refuse_same_file(ctx, "verify_file_checksums", input_path, properties_path) == 0) {
        return 0;
    }
    std::string text;
    file_status text_status;
    if (read_properties_text(ctx, properties_path, text, text_status) == 0) {
        return 0;
    }

    checksums_table table(ctx);
    if (table.get() == nullptr) {
        fwk_error(ctx, "verify_file_checksums(): Failed to allocate checksums hash table");
        return 0;
    }
    // Values are read whole: cut to the reader's usual 1290 characters, an
    // over-long stored value would be taken for a valid one (the first 645
    // bytes of a longer SHAKE are the shorter SHAKE) and hide a malformed file.
    // A stored digest is never passed over unread: blanks around its key and
    // value are dropped, and a key that names a digest in another letter case,
    // or a digest given twice with different values, is a malformed file.
    std::array<std::string_view, multihash_count> keys;
    for (u32 i = 0; i < multihash_count; ++i) {
        keys[i] = csum_names[i].key;
    }
    std::vector<std::string> slots(properties_value_slots + 1);
    if (load_properties_hash(ctx, properties_path, text_status, text, table.get(), slots,
                             properties_value_slots, max_property_line_read,
                             property_keys{keys, true}) == 0) {
        fwk_error(ctx, "verify_file_checksums(): Failed trying to load checksums hash table");
        return 0;
    }

    auto d = std::make_unique<digest_set>();
    u32 which = 0;
    for (u32 i = 0; i < multihash_count; ++i) {
        if (is_variable(i)) {
            d->requested[i] = csum_default_variable_length;
        }
        hash_node* node = nullptr;
        if (find_in_hash(ctx, table.get(), csum_names[i].key, &node) == 0) {
            fwk_errorf(ctx,
                       "verify_file_checksums(): Error searching for token \"%s\" in checksums "
                       "hash table\n",
                       csum_names[i].key);
            return 0;
        }
        if (node == nullptr) {
            if (debug_level > 3) {
                fwk_printf(ctx, "Property NOT in hash table: \"%s\"\n", csum_names[i].key);
            }
            continue;
        }
        which |= multihash_bits[i];
        if (debug_level > 3) {
            fwk_printf(ctx, "Property is  in hash table: \"%s\"\n", csum_names[i].key);
        }
        if (is_variable(i)) {
            const auto* value = static_cast<const std::string*>(node->payload);
            const u32 length = static_cast<u32>(value->size() / 2);
            // More than 1290 digits is a malformed file, an odd count
            // included; the message counts a last half byte as a byte.
            if (value->size() > max_variable_digits) {
                fwk_errorf(ctx,
                           "verify_file_checksums(): Maximum bytes for %s is %" PRIu32
                           " (properties file value is %" PRIu32 ")",
                           csum_names[i].display, csum_max_variable_length,
                           static_cast<u32>((value->size() + 1) / 2));
                return 0;
            }
            d->requested[i] = length;
            if (debug_level > 3) {
                fwk_printf(ctx, "  Set %s length to %" PRIu32 "\n", csum_names[i].display, length);
            }
        }
    }
    // With none of the checksum keys present nothing would be verified; a
    // file that proves nothing must not pass as a match.
    if (which == 0) {
        fwk_error(ctx, "verify_file_checksums(): The properties file holds none of the checksum "
                       "properties, so nothing can be verified");
        fwk_printf(ctx, "\nProperties file is:\n\n%s\n\n", properties_path);
        return 0;
    }

    if (hash_input_file(ctx, "verify_file_checksums", input_path, which, *d) == 0) {
        return 0;
    }

    u32 count = 0;
    u32 matches = 0;
    std::array<u8, csum_max_variable_length> stored{};
    for (u32 i = 0; i < multihash_count; ++i) {
        if (d->actual[i] == 0) {
            continue;
        }
        ++count;
        const char* key = csum_names[i].key;
        hash_node* node = nullptr;
        if (find_in_hash(ctx, table.get(), key, &node) == 0) {
            fwk_errorf(ctx,
                       "verify_file_checksums(): Error searching for token \"%s\" in checksums "
                       "hash table [2]\n",
                       key);
            return 0;
        }
        if (node == nullptr) {
            fwk_errorf(ctx,
                       "verify_file_checksums(): Property \"%s\" not found in properties hash (but "
                       "it was there before)",
                       key);
            return 0;
        }
        const auto* value = static_cast<const std::string*>(node->payload);
        u32 stored_length = 0;
        if (hex_to_byte_array(ctx, stored.data(), static_cast<u32>(stored.size()), &stored_length,
                              value->c_str()) == 0) {
            fwk_errorf(ctx,
                       "verify_file_checksums(): Failed converting value for property \"%s\" from "
                       "hex to binary",
                       key);
            return 0;
        }
        if (stored_length != d->actual[i]) {
            fwk_errorf(ctx,
                       "verify_file_checksums():\n  Hash \"%s\" has length %" PRIu32
                       " in props file, but length %" PRIu32 " when computed",
                       csum_names[i].display, stored_length, d->actual[i]);
            return 0;
        }
        const bool match = std::memcmp(stored.data(), d->out[i].data(), stored_length) == 0;
        matches += match ? 1 : 0;
        if (verbose != 0) {
            fwk_printf(ctx, match ? "\n\n%s matches exactly.\n\n" : "\n\n%s does not  match.\n\n",
                       csum_names[i].display);
            fwk_print(ctx, "Prop => Properties File; File => Input File\n\n");
            parallel_hex_dump(ctx, "Prop", stored.data(), "File", d->out[i].data(),
                              static_cast<s32>(stored_length), 1);
        }
    }

    if (matches == count) {
        *all_matched = 1;
        fwk_printf(ctx, "\n\nAll hashes match (%" PRIu32 " of %" PRIu32 " match).\n\n", count,
                   count);
    } else {
        *all_matched = 0;
        fwk_printf(ctx,
                   "\n\nAt least one hash does not match (%" PRIu32 " of %" PRIu32 " match).\n\n",
                   matches, count);
    }
    return table.release();
}
