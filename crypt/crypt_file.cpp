#include "crypt/crypt_file.h"

#include "crypt/crypt_admin.h"
#include "crypt/crypt_checks.h"
#include "crypt/crypt_file_loops.h"
#include "crypt/crypt_keyfile.h"
#include "crypt/crypt_keyspace.h"
#include "crypt/crypt_kf_discovery.h"
#include "crypt/crypt_kf_sampling.h"
#include "crypt/crypt_ki_catalog.h"
#include "crypt/crypt_ki_datasets.h"
#include "crypt/crypt_ki_runtime.h"
#include "crypt/crypt_randblock.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "crypt/crypt_shuffle.h"
#include "crypt/crypt_transform.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_validate.h"

#include <cinttypes>
#include <cstring>

namespace {

constexpr u32 password_limit = 255;

// Everything a run holds that is key material, in one record of locked,
// self-wiping memory (about 1.5 MB): the chain's sources and arrays and the
// loops' state. Everything is held in place, so that one wipe clears it all.
struct crypt_file_work {
    crypt_loop_work loop;
    byte_source sources[byte_source_count];
    u8 array_a[keyfile_hashes_size];
    u8 array_b[keyfile_hashes_size];
    u8 rnd_bytes[random_bytes_size];
    u8 flags_xor;
    u32 pad_len;
    u64 block_address;
    u64 length;
};

// The entry chain until discovery consumes it, then the candidate list: both
// go back to their pools on every way out.
class keyfile_lists {
public:
    explicit keyfile_lists(global_context* ctx) : ctx_(ctx) {}
    keyfile_lists(const keyfile_lists&) = delete;
    keyfile_lists& operator=(const keyfile_lists&) = delete;
    ~keyfile_lists() {
        release_entries();
        if (list.first != nullptr) {
            free_keyfile_list(ctx_, &list);
        }
    }
    void release_entries() {
        if (first != nullptr) {
            free_keyfile_name_elem(ctx_, first, last);
        }
        first = nullptr;
        last = nullptr;
    }

    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    keyfile_list list;

private:
    global_context* ctx_;
};

void file_line(global_context* ctx, const char* path) {
    fwk_print(ctx, "\nfile: \"");
    fwk_print(ctx, path);
    fwk_print(ctx, "\"\n\n");
}

// role: "Main pseudo-random generator", "Really-random generator", ...
bool gen_id_ok(global_context* ctx, const char* role, u32 id) {
    if (id > max_generator_id) {
        fwk_errorf(ctx, "crypt_file(): %s ID too high.\n  Max is %d (input is %" PRIu32 ")", role,
                   static_cast<int>(max_generator_id), id);
        return false;
    }
    return true;
}

// With key indirection requested, the run reads the data sets of the
// key-indirection base directory and consumes its self-destruct file: an output
// written there under the name of one of their files would destroy the set it
// belongs to, or be taken for one, and the next tamro_sdgen run would
// overwrite an output named as the self-destruct file.
bool output_outside_ki_sets(global_context* ctx, const char* dst) {
    const crypt_context* crypt = get_crypt(ctx);
    if (crypt == nullptr || (crypt->ki_flags & ki_requested_mask) == ki_requested_disabled ||
        crypt->ki_base_directory.empty()) {
        return true;
    }
    const std::string_view out(dst);
    const std::size_t sep = path_last_separator(out);
    const std::string_view name = sep == std::string_view::npos ? out : out.substr(sep + 1);
    const bool self_destruct = name == ki_sd_file_name;
    if (!self_destruct && !is_ki_ds_file_name(name)) {
        return true;
    }
    const std::string dir = sep == std::string_view::npos ? std::string(".")
                            : sep == 0                    ? std::string(1, path_separator)
                                                          : std::string(out.substr(0, sep));
    file_status dir_st;
    file_status base_st;
    if (plat_stat(dir.c_str(), dir_st) != 0 ||
        plat_stat(crypt->ki_base_directory.c_str(), base_st) != 0 || !same_file(dir_st, base_st)) {
        return true;
    }
    if (self_destruct) {
        fwk_errorf(ctx,
                   "crypt_file(): The output file \"%s\" is the self-destruct file of the key "
                   "indirection base directory of this run: the run consumes that file and "
                   "tamro_sdgen overwrites it (choose another output file)",
                   dst);
    } else {
        fwk_errorf(ctx,
                   "crypt_file(): The output file \"%s\" is a data set file of the key "
                   "indirection base directory of this run: writing it would destroy or damage a "
                   "data set (choose another output file)",
                   dst);
    }
    return false;
}

// The argument and file checks, in their order, ending with the source's
// open: from there on the run reads it through `fd` only (its length is the
// size in `st`), so that a file put in its place by rename is never read.
bool check_arguments(global_context* ctx, u32 flags, const char* src, const char* dst, u32 main_id,
                     u32 primary_id, u32 secondary_id, u32 rr_id, unique_fd& fd, file_status& st) {
    if (!direction_ok(ctx, "crypt_file", flags)) {
        return false;
    }
    if (src == nullptr) {
        fwk_error(ctx, "crypt_file(): Invalid null source file name pointer");
        return false;
    }
    if (src[0] == '\0') {
        fwk_error(ctx, "crypt_file(): Invalid empty input file name");
        return false;
    }
    if (validate_input_file(ctx, src) == 0) {
        fwk_error(ctx, "crypt_file(): Input file does not exist or is not readable");
        file_line(ctx, src);
        return false;
    }
    if (dst == nullptr) {
        fwk_error(ctx, "crypt_file(): Invalid null destination file name pointer");
        return false;
    }
    if (dst[0] == '\0') {
        fwk_error(ctx, "crypt_file(): Invalid empty output file name");
        return false;
    }
    if (validate_output_file(ctx, dst) == 0) {
        fwk_error(ctx, "crypt_file(): Invalid output file");
        file_line(ctx, dst);
        return false;
    }
    // One file under two names (a link, "./x" and "x", a hard link) is the
    // same file too: writing it would destroy the input.
    if (std::strcmp(src, dst) == 0 || same_file(src, dst)) {
        fwk_error(ctx, "crypt_file(): Source and Destination files must not be the same\n");
        fwk_printf(ctx, "Source file: \"%s\"\n\n", shown_text(src).c_str());
        fwk_printf(ctx, "Dest   file: \"%s\"\n\n", shown_text(dst).c_str());
        return false;
    }
    // Nor may the log be either of them: it would be emptied at the end.
    if (refuse_log_as_run_file(ctx, "input file", src) == 0 ||
        refuse_log_as_run_file(ctx, "output file", dst) == 0) {
        return false;
    }
    if (!output_outside_ki_sets(ctx, dst)) {
        return false;
    }
    if (!gen_id_ok(ctx, "Main pseudo-random generator", main_id) ||
        !gen_id_ok(ctx, "Key Indirection Primary pseudo-random generator", primary_id) ||
        !gen_id_ok(ctx, "Key Indirection Secondary pseudo-random generator", secondary_id) ||
        !gen_id_ok(ctx, "Really-random generator", rr_id)) {
        return false;
    }
    if (const int err = open_read_regular_fd(src, fd, st); err != 0) {
        fwk_errorf(ctx, "\ncrypt_file(): Error opening input file:\n\n%s\n",
                   shown_text(src).c_str());
        fwk_print_system_error(ctx, err);
        return false;
    }
    return true;
}

// A source whose size reads as 0 may hold data all the same (files of the
// system such as those under /proc). The encrypted file's framing is laid out
// from the length before any data is read, so such a file is refused rather
// than written as an empty one.
bool source_really_empty(global_context* ctx, const char* src, int fd) {
    u8 byte = 0;
    std::size_t got = 0;
    const int err = read_at(fd, 0, &byte, 1, &got);
    secure_wipe(&byte, sizeof byte);
    if (err != 0) {
        fwk_errorf(ctx, "crypt_file(): Error reading input file \"%s\"", shown_text(src).c_str());
        fwk_print_system_error(ctx, err);
        return false;
    }
    if (got != 0) {
        fwk_error(ctx, "crypt_file(): Input file size reads as 0, but the file holds data: copy "
                       "it to an ordinary file first");
        file_line(ctx, src);
        return false;
    }
    return true;
}

// The data after the header must hold what the mode promises before anything
// is asked or written: whole 256-byte pieces and a random block in Normal
// mode, whole AES blocks in Simple mode with PlainAES128.
bool check_encrypted_length(global_context* ctx, u32 word, u8 save_params, u64 length) {
    const u64 data_len = save_params != 0 ? length - admin_header_size : length;
    const bool normal = (word & ab_mode_mask) == ab_mode_normal;
    u32 unit = 0;
    if (normal) {
        unit = io_piece_size;
    } else if ((word & ab_plain_mask) == ab_plain_aes128) {
        unit = aes_block_size;
    } else {
        return true;
    }
    if (data_len % unit != 0) {
        if (save_params != 0) {
            fwk_errorf(ctx,
                       "crypt_file(): Effective Input File length %" PRIu64
                       " is not an even multiple of %" PRIu32,
                       data_len, unit);
        } else {
            fwk_errorf(ctx,
                       "crypt_file(): Input File length %" PRIu64
                       " is not an even multiple of %" PRIu32,
                       data_len, unit);
        }
        return false;
    }
    if (normal && data_len < random_block_size) {
        fwk_errorf(ctx,
                   "crypt_file(): no random block in the input file: %" PRIu64
                   " bytes after the header, at least %" PRIu32 " needed",
                   data_len, random_block_size);
        return false;
    }
    return true;
}

class crypt_file_run {
public:
    crypt_file_run(global_context* ctx, crypt_context* crypt, u32 flags, const char* src,
                   const char* dst, u32 main_id, u32 primary_id, u32 secondary_id, u32 rr_id)
        : ctx_(ctx), crypt_(crypt), flags_(flags), src_(src), dst_(dst), gen_(main_id),
          primary_(primary_id), secondary_(secondary_id), rr_(rr_id),
          encrypt_((flags & crypt_flag_encrypt) != 0) {}

    bool run();

private:
    bool parameters();
    bool key_chain();

    global_context* ctx_;
    crypt_context* crypt_;
    u32 flags_;
    const char* src_;
    const char* dst_;
    u32 gen_;
    u32 primary_;
    u32 secondary_;
    u32 rr_;
    bool encrypt_;
    bool normal_ = false;
    u32 word_ = 0;
    u8 save_params_ = 0;
    secure_locked<crypt_file_work> work_;
    // The source, open from the first look at its length to its last read.
    unique_fd src_fd_;
    file_status src_status_;
    // Every candidate keyfile as discovery found it, watched from the end of
    // the second pass and checked once more just before the output takes its
    // name.
    keyfile_identities keyfiles_;
};

bool crypt_file_run::parameters() {
    save_params_ = crypt_->save_admin_bytes;
    if (!encrypt_ && save_params_ != 0 && get_admin_bytes(ctx_, src_, src_fd_.get()) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed trying to read admin bytes from input file [get]");
        return false;
    }
    if (get_admin_bytes_context(ctx_, &word_) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed trying to get admin bytes value from context");
        return false;
    }
    if (show_encryption_parameters(ctx_) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed trying to display encryption parameters");
        return false;
    }
    const u32 mode = word_ & ab_mode_mask;
    if (mode != ab_mode_normal && mode != ab_mode_simple) {
        fwk_errorf(ctx_,
                   "crypt_file(): Invalid setting in mode section in admin bytes 0x%08" PRIx32,
                   mode);
        return false;
    }
    normal_ = mode == ab_mode_normal;
    crypt_->max_effective_password_length = password_limit;
    if (encrypt_ && (word_ & ab_pad_mask) == ab_pad_none &&
        (word_ & ab_plain_mask) == ab_plain_null) {
        fwk_print(ctx_, "\nWARNING: PadNone with PlainNull does not encrypt: the data are written "
                        "to the output file as they are.\n");
    }
    if (normal_ && encrypt_ && initialize_really_random_generator(ctx_, rr_) == 0) {
        fwk_error(ctx_, "crypt_file(): Call to initialize_really_random_generator() failed");
        return false;
    }
    return encrypt_ || check_encrypted_length(ctx_, word_, save_params_, work_->length);
}

// The key chain, in an order that both directions share exactly: every number
// drawn from the main generator must come at the same place when decrypting.
bool crypt_file_run::key_chain() {
    crypt_file_work& w = *work_;
    u8* keyspace = w.loop.keyspace;

    std::memset(w.sources, 0, sizeof w.sources);
    if (process_wide_password(ctx_, w.sources, gen_, primary_, secondary_, rr_) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed getting and processing main passphrase");
        return false;
    }

    keyfile_lists lists(ctx_);
    if (get_keyfile_entries(ctx_, &lists.first, &lists.last) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed trying to get list of keyfile entries");
        return false;
    }
    if ((crypt_->ki_flags & ki_actual_on) != 0 &&
        ki_modify_keyfile_entries(ctx_, lists.first, primary_) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed modifying keyfile entries using Key Indirection");
        return false;
    }
    ki_runtime_cleanup(ctx_, primary_, secondary_);

    std::memset(w.array_a, kf_hashes_fill_a, sizeof w.array_a);
    std::memset(w.array_b, kf_hashes_fill_b, sizeof w.array_b);
    if (get_kf_list_hashes(ctx_, lists.first, 1, 7, w.array_a) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed computing hashes for keyfile entries list [A, F, 7]");
        return false;
    }
    if (get_kf_list_hashes(ctx_, lists.first, 0, 13, w.array_b) == 0) {
        fwk_error(ctx_,
                  "crypt_file(): Failed computing hashes for keyfile entries list [B, B, 13]");
        return false;
    }

    const bool had_entries = lists.first != nullptr;
    keyfile_name_elem* first = lists.first;
    keyfile_name_elem* last = lists.last;
    lists.first = nullptr; // discovery takes the chain over, also when it fails
    lists.last = nullptr;
    // No file of the run may be a keyfile: the output would destroy it, and
    // either file would give a key the other direction cannot give.
    kf_run_files run_files;
    run_files.input = src_;
    run_files.output = dst_;
    run_files.input_status = &src_status_;
    if (create_keyfile_list(ctx_, first, last, &lists.list, &run_files) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed trying to create list of candidate keyfiles");
        return false;
    }
    if (had_entries && lists.list.first == nullptr) {
        fwk_error(ctx_,
                  "crypt_file(): Keyfile entries were specified, but no candidate keyfiles were "
                  "found.");
        return false;
    }

    const byte_source& pw = w.sources[1];
    if (mix_into_array(ctx_, gen_, pw.bytes, pw.size, w.array_a, keyfile_hashes_size) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed mixing keyspace into keyfile entry hashes array A");
        return false;
    }
    if (init_rnd_gen_from_array(ctx_, gen_, w.array_a, keyfile_hashes_size) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed re-initializing CSPRNG from keyspace + kf entry "
                        "hash array A");
        return false;
    }
    if (process_keyfile_list(ctx_, &lists.list, w.sources, gen_) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed trying to process list of keyfiles [first time]");
        return false;
    }
    if (create_keyspace_array(ctx_, w.sources, keyspace, gen_) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed creating keyspace array [keyfile 1]");
        return false;
    }
    if (init_rnd_gen_from_keyspace(ctx_, gen_, keyspace) == 0) {
        fwk_error(
            ctx_,
            "crypt_file(): Failed re-initializing random generator from keyspace [keyfile 1]");
        return false;
    }

    if (normal_) {
        if (process_random_block(ctx_, src_, w.length, flags_, w.loop.random_block, &w.flags_xor,
                                 &w.pad_len, w.rnd_bytes, save_params_, &w.block_address, gen_, rr_,
                                 keyspace, src_fd_.get()) == 0) {
            // Decrypting, a block that cannot be read whole is most often one
            // of a source changed in place since it was opened: say so.
            if (!encrypt_) {
                check_file_unchanged(ctx_, "crypt_file", src_, src_fd_.get(), src_status_,
                                     src_status_.size);
            }
            fwk_error(ctx_, "crypt_file(): Failed calling process_random_block [encrypt]");
            return false;
        }
        if (prepare_random_sources(ctx_, w.sources, w.rnd_bytes, random_bytes_size) == 0) {
            fwk_error(ctx_, "crypt_file(): Call to prepare_random_sources() failed");
            return false;
        }
        if (create_keyspace_array(ctx_, w.sources, keyspace, gen_) == 0) {
            fwk_error(ctx_, "crypt_file(): Failed creating keyspace array [random]");
            return false;
        }
        if (init_rnd_gen_from_keyspace(ctx_, gen_, keyspace) == 0) {
            fwk_error(
                ctx_,
                "crypt_file(): Failed re-initializing random generator from keyspace [random]");
            return false;
        }
    } else {
        w.flags_xor = simple_mode_flags_xor;
    }
    if (normal_ && encrypt_ && get_random_bytes(ctx_, rr_, w.loop.padding, io_piece_size, 0) == 0) {
        fwk_error(ctx_, "crypt_file(): Call to get_random_bytes() failed [padding]");
        return false;
    }

    if (mix_into_array(ctx_, gen_, keyspace, keyspace_size, w.array_b, keyfile_hashes_size) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed mixing keyspace into keyfile entry hashes array B");
        return false;
    }
    if (init_rnd_gen_from_array(ctx_, gen_, w.array_b, keyfile_hashes_size) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed re-initializing CSPRNG from keyspace + kf entry "
                        "hash array B");
        return false;
    }
    if (clear_keyfile_sources(ctx_, w.sources) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed trying to clear keyfile bye sources");
        return false;
    }
    if (process_keyfile_list(ctx_, &lists.list, w.sources, gen_) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed trying to process list of keyfiles [second time]");
        return false;
    }
    // A keyfile may still change after its last read: the output gets its
    // name only while every candidate is still the file both passes read.
    if (!keyfiles_.record(ctx_, lists.list)) {
        return false;
    }
    if (free_keyfile_list(ctx_, &lists.list) == 0) {
        fwk_error(ctx_, "crypt_file(): Failed trying to free list of keyfiles");
        return false;
    }
    if (create_keyspace_array(ctx_, w.sources, keyspace, gen_) == 0) {
        fwk_error(ctx_, "crypt_file(): Call to create_keyspace_array() failed");
        return false;
    }
    // The loops re-seed the main generator from the KeySpace at their first
    // big chunk; the sources are no longer needed.
    secure_wipe(w.sources, sizeof w.sources);
    secure_wipe(w.array_a, sizeof w.array_a);
    secure_wipe(w.array_b, sizeof w.array_b);
    secure_wipe(w.rnd_bytes, sizeof w.rnd_bytes);
    return true;
}

bool crypt_file_run::run() {
    if (!check_arguments(ctx_, flags_, src_, dst_, gen_, primary_, secondary_, rr_, src_fd_,
                         src_status_)) {
        return false;
    }
    const u64 length = src_status_.size;
    // Before any key-indirection file is read or the self-destruct file is
    // consumed: none of them may be the log.
    if ((crypt_->ki_flags & ki_requested_mask) != ki_requested_disabled &&
        !crypt_->ki_base_directory.empty() &&
        refuse_log_among_ki_files(ctx_, crypt_->ki_base_directory.c_str()) == 0) {
        return false;
    }
    // An empty source (one that holds nothing, not only one whose size reads
    // as 0) gives an empty destination at once: no header, no parameters, no
    // prompt.
    if (length == 0) {
        return source_really_empty(ctx_, src_, src_fd_.get()) &&
               crypt_file_empty_output(ctx_, dst_) != 0;
    }
    const int err = work_.allocate();
    if (err != 0) {
        fwk_error(ctx_, "crypt_file(): Failed allocating working memory");
        fwk_print_system_error(ctx_, err);
        return false;
    }
    work_->length = length;
    if (!parameters() || !key_chain()) {
        return false;
    }

    crypt_loop_params p;
    p.flags = flags_;
    p.word = word_;
    p.save_params = save_params_;
    p.flags_xor = work_->flags_xor;
    p.pad_len = work_->pad_len;
    p.block_address = work_->block_address;
    p.source_length = length;
    p.gen = gen_;
    p.feedback = crypt_->give_feedback;
    p.test_limits = crypt_->use_test_limits;
    p.last_check = [this] { return keyfiles_.unchanged(ctx_); };
    crypt_source source;
    source.path = src_;
    source.fd = src_fd_.get();
    source.status = src_status_;
    return crypt_file_stream(ctx_, source, dst_, p, work_->loop) != 0;
}

} // namespace

u8 crypt_file(global_context* ctx, u32 flags, const char* src, const char* dst, u32 main_id,
              u32 primary_id, u32 secondary_id, u32 really_random_id) {
    if (ctx == nullptr) {
        return null_context_error("crypt_file");
    }
    crypt_context* crypt = registered_crypt(ctx, "crypt_file");
    if (crypt == nullptr) {
        return 0;
    }
    bool ok = false;
    {
        crypt_file_run run(ctx, crypt, flags, src, dst, main_id, primary_id, secondary_id,
                           really_random_id);
        ok = run.run();
    } // the working state is wiped here, whatever happened
    // The AES chain state is process-wide: it holds the run's key.
    aes_wipe_state();
    if (!ok) {
        // Key indirection is closed on every failure, wherever it happened.
        ki_runtime_cleanup(ctx, primary_id, secondary_id);
        return 0;
    }
    return 1;
}
