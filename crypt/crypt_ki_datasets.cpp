/*
 * Builds and checks key indirection data sets. A master set is one BP file of encrypted name/value
 * records, named from the master password. A derived set is an SR recovery file, a TD file and an
 * LP file that holds the master's records under other keys, and write_sd_data_file makes the SD
 * file from the recovery file. Each public routine checks its arguments, asks for passwords, locks
 * the directory and looks for a set the password already opens before it writes. New files go
 * through ds_file_writer and are listed in created_files, which removes them unless the routine
 * succeeds; generators are seeded from a file's key block before its records are read or written.
 */
#include "crypt/crypt_ki_datasets.h"

#include "crypt/crypt_authfile.h"
#include "crypt/crypt_checks.h"
#include "crypt/crypt_cipher.h"
#include "crypt/crypt_keyentry.h"
#include "crypt/crypt_ki_catalog.h"
#include "crypt/crypt_ki_records.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_validate.h"
#include "tamro/tamro_context.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The comment text each auth block carries, one per kind of file, matching the prefixes given to
// ds_file_name below: BP for master records, SR for recovery, TD, LP and the SD file.
constexpr const char* bp_comment = "Key Indirection base properties data file";
constexpr const char* sr_comment = "Key Indirection Self-Destruct Recovery data file";
constexpr const char* td_comment = "Key Indirection Transformations data file";
constexpr const char* lp_comment = "Key Indirection Local Properties file";
constexpr const char* sd_comment = "Key Indirection Self-Destruct data file";

// Given as a string_view so that remap_bytes_confusingly gets the alphabet's pointer and its size
// from the same value.
std::string_view name_alphabet() {
    return ki_ds_name_alphabet;
}

// Both bounds are inclusive: a length equal to the minimum or the maximum passes, and one outside
// either is reported under `routine` with `which` naming the password.
bool password_length_ok(global_context* ctx, const char* routine, const char* which, u32 length) {
    if (length < ki_ds_password_min_length || length > ki_ds_password_max_length) {
        fwk_errorf(ctx,
                   "%s():\n  Invalid %s length %" PRIu32 ".\n"
                   "  Valid password length range is [%d, %d]",
                   routine, which, length, static_cast<int>(ki_ds_password_min_length),
                   static_cast<int>(ki_ds_password_max_length));
        return false;
    }
    return true;
}

// Example: prefix "LP" and name "abc" give "LP_abc.txt"; the same name with "SR" and "TD" gives
// the other files of one derived set.
std::string ds_file_name(const char* prefix, const char* name) {
    return std::string(prefix) + "_" + name + ".txt";
}

// Data-set keys are whole auth blocks.
static_assert(ki_key_block_length == ki_auth_block_length);

// The work arrays of the records of a data-set file: written with padded
// length 4091, read with maximum 4095.
struct record_work {
    // Every buffer is sized for the longest record read, not the shorter padded length that writes
    // use, so one work set serves both reading and writing.
    secure_bytes data = secure_bytes(ki_record_read_max + 1);
    secure_bytes padding = secure_bytes(ki_record_padded_length);
    secure_bytes record = secure_bytes(padded_record_size(ki_record_read_max));
    secure_bytes encrypted = secure_bytes(padded_record_size(ki_record_read_max));
    secure_bytes cipher_pad = secure_bytes(padded_record_size(ki_record_read_max));
    secure_bytes cipher_scratch = secure_bytes(padded_record_size(ki_record_read_max));
    // One random word per unit that padded_record_randoms counts for the longest record read.
    secure_vector<u32> randoms = secure_vector<u32>(padded_record_randoms(ki_record_read_max));

    // Every record is padded to ki_record_padded_length. `keyed` is the generator that
    // init_rnd_gen_from_array seeded from the file's key block, and really_random supplies the
    // padding. Records are read back in the order they were written, under the same generator
    // keyed the same way.
    u8 write(global_context* ctx, const std::string& file_name, std::FILE* out, const u8* bytes,
             u32 length, u32 keyed, u32 really_random) {
        return write_padded_data(ctx, file_name.c_str(), out, length, bytes,
                                 ki_record_padded_length, padding.data(), 1, record.data(),
                                 encrypted.data(), cipher_pad.data(), cipher_scratch.data(),
                                 randoms.data(), 0, nullptr, keyed, really_random);
    }

    // The record lands in `data` (length in *length). With `wrong_length`, a
    // record of a length no writer makes (as a wrong key gives) sets it and is
    // not reported.
    u8 read(global_context* ctx, const std::string& file_name, std::FILE* in, u32* length,
            u8* no_data, u32 keyed, u8* wrong_length = nullptr) {
        // Stands in when the caller passes no `wrong_length`, so read_padded_data always gets a
        // flag to write; the 0/1 argument beside it tells it whether an impossible length is
        // tolerated.
        u8 wrong = 0;
        return read_padded_data(ctx, file_name.c_str(), in, length, data.data(), ki_record_read_max,
                                encrypted.data(), record.data(), cipher_pad.data(),
                                cipher_scratch.data(), randoms.data(), 0, no_data,
                                wrong_length != nullptr ? 1 : 0,
                                wrong_length != nullptr ? wrong_length : &wrong, keyed);
    }
};

// A data-set file open for reading. A file still open when the object goes
// is closed with the failure-path message.
class ki_stream {
public:
    // `routine` is kept as a pointer and only printed; every caller passes a string literal.
    ki_stream(global_context* ctx, const char* routine) : ctx_(ctx), routine_(routine) {}
    ki_stream(const ki_stream&) = delete;
    ki_stream& operator=(const ki_stream&) = delete;
    // Runs on the early-return paths, where the file is still open; the "[err]" tag tells this
    // message apart from the one close() prints.
    ~ki_stream() {
        if (file_ && close_stream(file_) != 0) {
            fwk_errorf(ctx_, "%s(): Error closing file:\n%s [err]\n", routine_,
                       shown_text(path_).c_str());
        }
    }

    // Does not follow a symbolic link. Returns 0 or the error number.
    int open(const std::string& path) {
        // Kept before the open, so a failed open can still show the path in its message.
        path_ = path;
        return open_private_stream(path.c_str(), open_how::read, file_);
    }
    std::FILE* get() const { return file_.get(); }
    const std::string& path() const { return path_; }
    // Success paths call this so that a failed close fails the call; on every other path the
    // destructor closes the file.
    bool close() {
        if (close_stream(file_) != 0) {
            fwk_errorf(ctx_, "%s(): Error closing file:\n%s\n", routine_,
                       shown_text(path_).c_str());
            return false;
        }
        return true;
    }

private:
    global_context* ctx_;
    const char* routine_;
    std::string path_;
    unique_file file_;
};

// Files a call has created: unless the call keeps them, they are removed when
// the object goes, or by a signal that ends the process before then, so that
// no later run finds part of a data set. Only files this call created are
// listed, so a failure never removes a file that was there before.
class created_files {
public:
    // `routine` names the caller in removal messages and is only printed.
    created_files(global_context* ctx, const char* routine) : ctx_(ctx), routine_(routine) {}
    created_files(const created_files&) = delete;
    created_files& operator=(const created_files&) = delete;
    // The files go before their guard (a member) is released.
    ~created_files() {
        // Set by keep() once the call has committed all it writes; the files then stay.
        if (keep_) {
            return;
        }
        // Each file is wiped before removal. ENOENT is passed over, as a listed file that is
        // already gone leaves nothing to remove.
        for (const std::string& path : paths_) {
            bool not_regular = false;
            const int err = wipe_and_remove_file(path.c_str(), &not_regular);
            if (err != 0 && err != ENOENT) {
                fwk_errorf(ctx_, "%s():\n  Error removing file \"%s\"", routine_,
                           shown_text(path).c_str());
                fwk_print_system_error(ctx_, err);
            }
        }
    }
    // Listed twice: once for the destructor, and once with the guard that removes it if a signal
    // ends the process first.
    void add(const std::string& path) {
        paths_.push_back(path);
        guard_.add_file(path);
    }
    // The guard lets go before the flag is set, so after a successful call neither the destructor
    // nor a later signal removes the kept files.
    void keep() {
        guard_.release();
        keep_ = true;
    }

private:
    global_context* ctx_;
    const char* routine_;
    std::vector<std::string> paths_;
    unlink_on_signal guard_;
    bool keep_ = false;
};

// A new data-set file, written under a private temporary name and given its
// own name only when it is complete: no run ever finds a part of it, and an
// interrupted run leaves nothing of it. A file of its name that is there
// already (a link included) is never replaced.
class ds_file_writer {
public:
    // `routine` names the caller in every message the writer prints.
    ds_file_writer(global_context* ctx, const char* routine) : ctx_(ctx), routine_(routine) {}
    ds_file_writer(const ds_file_writer&) = delete;
    ds_file_writer& operator=(const ds_file_writer&) = delete;

    // Reports its own failure.
    bool open(const std::string& path) {
        // Stored before the check, so report_taken can show the path when the name is taken.
        path_ = path;
        // Refuses a taken name before any content is written; commit() catches a file that appears
        // under the name in the meantime.
        if (!name_free()) {
            return false;
        }
        // The writer's own temporary file takes the content; the file's real name is given only by
        // commit().
        if (int err = writer_.open(path.c_str()); err != 0) {
            fwk_errorf(ctx_, "%s(): Error opening file:\n%s\n", routine_, shown_text(path).c_str());
            fwk_print_system_error(ctx_, err);
            return false;
        }
        return true;
    }
    // The stream auth.write, records.write and binary_to_text_file append to, in that order of
    // calls.
    std::FILE* get() const { return writer_.stream(); }

    // Gives the complete file its name and lists it with the files the call
    // removes unless it keeps them. Reports its own failure.
    bool commit(created_files& created) {
        // Set inside the block so that the signals are held only across the rename and the
        // listing.
        int err = 0;
        {
            // Listed as soon as it has its name: a signal in between would
            // leave it.
            const cleanup_signals_held held;
            // Fails with EEXIST when a file has the name by now, and the file is then neither
            // named nor listed.
            err = writer_.commit_new();
            if (err == 0) {
                created.add(path_);
            }
        }
        // EEXIST is reported as a taken name, not as a close failure, so the user learns that an
        // existing file was left alone.
        if (err == EEXIST) {
            // Another run has given a file this name since open().
            report_taken(0);
            return false;
        }
        if (err != 0) {
            fwk_errorf(ctx_, "%s(): Error closing file:\n%s\n", routine_,
                       shown_text(path_).c_str());
            fwk_print_system_error(ctx_, err);
            return false;
        }
        return true;
    }

private:
    // lstat, not stat: a symbolic link of this name counts as taken even when its target does not
    // exist.
    bool name_free() {
        file_status st;
        const int err = plat_lstat(path_.c_str(), st);
        // Only a not-found error means free; any other lstat failure (permission denied, say) is
        // reported and refuses the name.
        if (err != 0 && is_not_found_error(err)) {
            return true;
        }
        report_taken(err);
        return false;
    }

    // The name is not free: `err` is why lstat failed, or 0 when a file of
    // that name is there.
    void report_taken(int err) {
        // Example: err 0 (a file of the name exists) prints EEXIST and then the note that no data
        // set was written; err EACCES prints only that error.
        fwk_errorf(ctx_, "%s(): Error opening file:\n%s\n", routine_, shown_text(path_).c_str());
        fwk_print_system_error(ctx_, err != 0 ? err : EEXIST);
        if (err == 0) {
            fwk_errorf(ctx_,
                       "%s(): A file of that name is there already; it was left as it is and "
                       "no data set was written",
                       routine_);
        }
    }

    global_context* ctx_;
    const char* routine_;
    std::string path_;
    // Guards its temporary file against signals from the moment it exists.
    replacing_writer writer_;
};

// The data sets of `type` in `directory` with their attributes for the
// password: the name of the first one that has all `wanted` bits and the
// number of data sets there. The messages are the caller's.
struct scan_result {
    // True only when some listed set had all the wanted bits; name and type then describe the
    // first such set.
    bool found = false;
    // Copied whole with memcpy from a list element of the same size, so it keeps the element's
    // terminator.
    char name[ki_ds_name_size] = {};
    u32 type = 0; // the found one's type and attributes
    // Counts every set of the type that was listed, matching or not; room_for_one_more weighs it
    // against the limit.
    u32 count = 0;
};

// Fills *out from one listing. Example: with wanted = complete|consistent, a set whose type is
// complete|consistent|homogenious matches, as the AND gives back wanted, while a set that is only
// complete does not. Each failure prints the caller's own message, and false means no result.
bool scan_data_sets(global_context* ctx, const char* directory, u32 type, const u8* password,
                    u32 length, u32 generator, u32 wanted, scan_result* out,
                    const char* alloc_failed, const char* list_failed, const char* free_failed,
                    const char* free_failed_err, bool tell_skipped = true) {
    // The table is freed through this object on every path; a failed free on an early return
    // prints free_failed_err.
    pooled_small_table table(ctx);
    table.on_error_report(free_failed_err);
    if (get_small_hash_table(ctx, table.out(), 1, HASH_KEY_STRING) == 0) {
        fwk_error(ctx, alloc_failed);
        return false;
    }
    // The listing keeps its names in the table created just above, so the table has to exist
    // before the call.
    ki_ds_list list{};
    list.names = table.get();
    if (get_ki_ds_list_w_attributes(ctx, directory, type, &list, password, length, generator,
                                    tell_skipped) == 0) {
        fwk_error(ctx, list_failed);
        return false;
    }
    // The `!out->found` test stops the loop at the first match, so later matching sets are never
    // taken.
    for (u32 i = 0; i < list.count && !out->found; ++i) {
        if ((list.elements[i].type & wanted) == wanted) {
            out->found = true;
            std::memcpy(out->name, list.elements[i].name, ki_ds_name_size);
            out->type = list.elements[i].type;
        }
    }
    // Set whether or not a match was found, as the callers creating a new set need it in the
    // not-found case.
    out->count = list.count;
    // A failed free is reported and fails the scan, even after a match was found.
    if (!table.release()) {
        fwk_error(ctx, free_failed);
        return false;
    }
    return true;
}

// A new data set would make the directory hold more data sets than a listing
// accepts, and from then on every listing of it would fail.
bool room_for_one_more(global_context* ctx, const char* routine, const char* directory, u32 count) {
    // Example: with a limit of N, a directory holding N-1 sets takes one more, and one holding N
    // is refused.
    if (count >= ki_ds_max_count) {
        fwk_errorf(ctx,
                   "%s(): The key indirection directory already holds %" PRIu32
                   " data sets, the most it may hold; no data set was created.\n"
                   "  Directory is \"%s\"",
                   routine, count, shown_text(directory).c_str());
        return false;
    }
    return true;
}

// The self-destruct data of derived set `name`, from its recovery file under
// `password`; *opens is false (and nothing reported) when the password does
// not open the file. Reports its failures under `routine`'s name.
bool read_sr_payload(global_context* ctx, const char* routine, const char* base_directory,
                     const char* name, const u8* password, u32 length, u32 generator,
                     ki_auth_work& auth, secure_bytes& sd_data, bool* opens) {
    *opens = false;
    // Both the file name and the messages use the derived set's name, not its path.
    const std::string sr_name = ds_file_name("SR", name);
    ki_stream sr(ctx, routine);
    if (int err = sr.open(path_join(base_directory, sr_name)); err != 0) {
        fwk_errorf(ctx, "%s(): Error opening SDR file:\n%s\n", routine,
                   shown_text(sr.path()).c_str());
        fwk_print_system_error(ctx, err);
        return false;
    }
    // Two separate outcomes: validate returning 0 is an error, while `ok` left 0 only means the
    // password does not open the file.
    u8 ok = 0;
    if (auth.validate(ctx, sr_name.c_str(), sr.get(), password, length, generator, &ok) == 0) {
        fwk_errorf(ctx, "%s(): Failed trying to validate self-destruct recovery auth block",
                   routine);
        return false;
    }
    // A password that does not open the file is no error: the file is closed and true comes back
    // with *opens still false, unless the close fails.
    if (ok == 0) {
        return sr.close();
    }
    // The encrypted block follows the auth block as MIME text, as the derived-set writer put it
    // there.
    secure_bytes encrypted(ki_key_block_length);
    u32 size = 0;
    if (text_file_to_binary(ctx, sr.get(), text_format_mime, encrypted.data(), &size,
                            ki_key_block_length) == 0) {
        fwk_errorf(ctx, "%s(): error reading encrypted self-destruct data block from SDR file",
                   routine);
        return false;
    }
    // A short block is refused rather than decrypted, as sd_data needs a full key block.
    if (size != ki_key_block_length) {
        fwk_errorf(ctx, "%s(): \nEncrypted SD Data size is %" PRIu32 ".  Expected %" PRIu32,
                   routine, size, ki_key_block_length);
        return false;
    }
    // auth.base_a holds the key block of the SR auth block just validated; seeding the generator
    // with it mirrors the writer, which seeded it from sr_key before encrypting.
    if (init_rnd_gen_from_array(ctx, generator, auth.base_a.data(), ki_key_block_length) == 0) {
        fwk_errorf(ctx, "%s(): Failed initializing CSPRNG with SDR payload key", routine);
        return false;
    }
    // Decrypts straight into sd_data, which must hold ki_key_block_length bytes.
    if (simple_crypt_array(ctx, crypt_flag_decrypt, generator, encrypted.data(),
                           ki_key_block_length, auth.pad.data(), auth.scratch.data(),
                           auth.key_words.data(), 1, 0, sd_data.data(), plaintext_method_bls,
                           0) == 0) {
        fwk_errorf(ctx, "%s(): Failed trying to decrypt self-destruct data block", routine);
        return false;
    }
    // Closed before *opens is set, so a failed close never reports a payload as read.
    if (!sr.close()) {
        return false;
    }
    *opens = true;
    return true;
}

// Opens master file `bp_name` in `bp`, validates it with the master password
// and keys `primary` from its key block, so that its records read next.
// Reports its failures under create_ki_derived_data_set's name, with the
// given messages for a failed validation, a password that does not open the
// file and a failed re-keying.
bool open_master_records(global_context* ctx, const char* master_directory,
                         const std::string& bp_name, const u8* master_password,
                         u32 master_password_length, u32 primary, ki_auth_work& auth, ki_stream& bp,
                         const char* validate_failed, const char* mismatch,
                         const char* reseed_failed) {
    // Every failure here uses create_ki_derived_data_set's name in its message, whichever routine
    // calls.
    if (int err = bp.open(path_join(master_directory, bp_name)); err != 0) {
        fwk_errorf(ctx, "create_ki_derived_data_set(): Error opening file:\n%s\n",
                   shown_text(bp.path()).c_str());
        fwk_print_system_error(ctx, err);
        return false;
    }
    // Left 0 by validate when the master password does not open the file; that case is reported
    // with `mismatch`.
    u8 opens = 0;
    if (auth.validate(ctx, bp_name.c_str(), bp.get(), master_password, master_password_length,
                      primary, &opens) == 0) {
        fwk_error(ctx, validate_failed);
        return false;
    }
    if (opens == 0) {
        fwk_error(ctx, mismatch);
        return false;
    }
    // After this, records from `bp` decrypt only under `primary` and only in file order; no other
    // use of primary may come in between.
    if (init_rnd_gen_from_array(ctx, primary, auth.base_a.data(), ki_key_block_length) == 0) {
        fwk_error(ctx, reseed_failed);
        return false;
    }
    return true;
}

// Whether the local properties file of derived set `name` holds the records
// of master set `master_name`, the same and in the same order, its records
// being keyed with `sd_data`. Records that do not open count as different.
// Reports its failures under create_ki_derived_data_set's name.
enum class pairs_check { same, different, failed };

// Returns same only when both files end at the same record and every record pair has equal length
// and bytes. Example: a master with 3 pairs against a local file with 2 reaches the local end
// while the master still has a record, which gives different.
pairs_check holds_master_pairs(global_context* ctx, const char* master_directory,
                               const char* master_name, const u8* master_password,
                               u32 master_password_length, const char* base_directory,
                               const char* name, const u8* data_password, u32 data_password_length,
                               const secure_bytes& sd_data, u32 primary, u32 secondary) {
    // The messages carry create_ki_derived_data_set's name, as that routine is the only caller.
    const char* me = "create_ki_derived_data_set";
    const std::string lp_name = ds_file_name("LP", name);
    const std::string bp_name = ds_file_name("BP", master_name);
    // One auth work set serves both files: open_master_records seeds primary from base_a before
    // the LP validation below overwrites it.
    ki_auth_work auth(ki_ds_password_max_length);
    ki_stream bp(ctx, me);
    // One message serves all three failures of the master file.
    const char* master_failed = "create_ki_derived_data_set(): Failed opening the master data "
                                "file to compare it with the derived data set";
    if (!open_master_records(ctx, master_directory, bp_name, master_password,
                             master_password_length, primary, auth, bp, master_failed,
                             master_failed, master_failed)) {
        return pairs_check::failed;
    }
    ki_stream lp(ctx, me);
    if (int err = lp.open(path_join(base_directory, lp_name)); err != 0) {
        fwk_errorf(ctx, "create_ki_derived_data_set(): Error opening file:\n%s\n",
                   shown_text(lp.path()).c_str());
        fwk_print_system_error(ctx, err);
        return pairs_check::failed;
    }
    // A validation error and a data password that does not open the file both give failed, not
    // different.
    u8 opens = 0;
    // Validated on the generator its records use, which leaves the master's
    // records keyed.
    if (auth.validate(ctx, lp_name.c_str(), lp.get(), data_password, data_password_length,
                      secondary, &opens) == 0 ||
        opens == 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): Failed trying to validate auth block in "
                       "local properties file");
        return pairs_check::failed;
    }
    // Recovers the LP record key as the writer built it: key block XOR self-destruct data. A wrong
    // sd_data gives a wrong key, and its records come out as different.
    for (u32 i = 0; i < ki_key_block_length; ++i) {
        auth.base_a[i] ^= sd_data[i];
    }
    if (init_rnd_gen_from_array(ctx, secondary, auth.base_a.data(), ki_key_block_length) == 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): Failed re-initializing secondary CSPRNG "
                       "from merged key");
        return pairs_check::failed;
    }
    // Two work sets, as each record pair is compared with both records held.
    record_work master_record;
    record_work local_record;
    for (;;) {
        u32 master_length = 0;
        u8 master_end = 0;
        // A read failure is failed, while the end of the master file shows in master_end.
        if (master_record.read(ctx, bp_name, bp.get(), &master_length, &master_end, primary) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed reading a block from base "
                           "properties file");
            return pairs_check::failed;
        }
        u32 local_length = 0;
        u8 local_end = 0;
        u8 wrong_length = 0;
        // Passes wrong_length, so a record of impossible length, as a wrong key gives, is flagged
        // and counted as different instead of failing.
        if (local_record.read(ctx, lp_name, lp.get(), &local_length, &local_end, secondary,
                              &wrong_length) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed reading a block from local "
                           "properties file");
            return pairs_check::failed;
        }
        // Ending together is the only way to same; one file ending first, or a wrongly keyed local
        // record, gives different.
        if (master_end != 0 || local_end != 0 || wrong_length != 0) {
            return master_end != 0 && local_end != 0 ? pairs_check::same : pairs_check::different;
        }
        // Lengths are compared before bytes, so memcmp never runs past the shorter record.
        if (master_length != local_length ||
            std::memcmp(master_record.data.data(), local_record.data.data(), master_length) != 0) {
            return pairs_check::different;
        }
    }
}

// One password typed twice, hidden, under the password rules: up to 255
// characters, up to 510 bytes.
struct password_entry {
    // One more than the largest character count ask() passes.
    secure_array<u16, ki_password_max_chars + 1> wide;
    // Holds the entered password; `length` counts its bytes.
    secure_array<u8, ki_password_buffer_size> bytes;
    secure_array<u8, ki_password_buffer_size> first;
    u32 length = 0;
    // Set when no password came, either by an empty entry or by the end of input.
    u8 aborted = 0;
    // With `aborted`: the input ended (else the user gave an empty entry).
    u8 input_ended = 0;

    // Fills bytes and length only when both entries match; callers check aborted and input_ended
    // before using them.
    u8 ask(global_context* ctx, const char* prompt1, const char* prompt2) {
        return get_verified_input(ctx, wide.data(), ki_password_max_chars, bytes.data(), &length,
                                  first.data(), &input_ended, &aborted, prompt1, prompt2, 0, 1, 0,
                                  nullptr, nullptr, nullptr);
    }
};

// The self-destruct data that "SD.txt" in the base directory holds, when it is
// a regular file there and opens with the data password; false else. Nothing
// is reported but the fault of an "SD.txt" that is no well-formed auth file.
bool sd_data_for(global_context* ctx, const char* base_directory, const password_entry& data_pw,
                 u32 generator, ki_auth_work& auth, secure_bytes& sd_data) {
    // Silent on purpose: a missing or unopenable SD file only means the caller falls back to the
    // recovery password.
    const std::string sd_path = path_join(base_directory, ki_sd_file_name);
    unique_file in;
    // A failed open, whatever its cause, gives false with nothing reported.
    if (open_private_stream(sd_path.c_str(), open_how::read, in) != 0) {
        return false;
    }
    u8 opens = 0;
    // A validation error and a data password that does not open the file give the same false.
    if (auth.validate(ctx, ki_sd_file_name, in.get(), data_pw.bytes.data(), data_pw.length,
                      generator, &opens) == 0 ||
        opens == 0) {
        return false;
    }
    // The SD file's key block is the self-destruct data itself, as write_sd_data_file writes it
    // with sd_data as the key.
    std::memcpy(sd_data.data(), auth.base_a.data(), ki_key_block_length);
    return true;
}

// A name or a value typed twice, echoed, with the unit-test path expansion.
// It is kept as the bytes typed, read as keyfile entries are read, so that the
// runtime's whole-entry match sees the same bytes for the same text: a name
// matches the keyfile entry typed the same way, and a value is a path exactly
// as typed. (Turned into UTF-16 and back by the column rule, "clé" typed in
// UTF-8 would be stored as Latin-1 and never match.) An ASCII entry gives the
// same bytes either way.
struct pair_entry {
    // One byte beyond the longest entry that ask() accepts.
    static constexpr u32 byte_size = ki_entry_max_bytes + 1;
    // The entry's bytes as typed; `length` counts them and the whole buffer is not compared.
    secure_bytes bytes = secure_bytes(byte_size);
    secure_bytes first = secure_bytes(byte_size);
    secure_bytes scratch1 = secure_bytes(byte_size);
    secure_bytes scratch2 = secure_bytes(byte_size);
    secure_bytes scratch3 = secure_bytes(byte_size);
    u32 length = 0;
    u8 aborted = 0;

    u8 ask(global_context* ctx, const char* prompt1, const char* prompt2) {
        // Not kept: an input that ends shows only as `aborted`, which ends the caller's pair loop.
        u8 got_eof = 0;
        return get_verified_bytes_input(ctx, ki_entry_max_bytes, bytes.data(), &length,
                                        first.data(), &got_eof, &aborted, prompt1, prompt2, 1, 1,
                                        scratch1.data(), scratch2.data(), scratch3.data());
    }
};

} // namespace

// ---- ki_directory_lock ----------------------------------------------------------------------

bool ki_directory_lock::take(global_context* ctx, const char* routine, const char* kind,
                             const char* directory) {
    // Built once, as both the waiting message and the failure messages show the directory.
    const std::string shown = shown_text(directory);
    // The callback prints only while another run holds the lock, so an uncontended take prints
    // nothing.
    const int err = lock_.take(directory, [&] {
        fwk_printf(ctx,
                   "\nWaiting for another run on key indirection %s directory \"%s\" to end...\n",
                   kind, shown.c_str());
    });
    if (err == 0) {
        return true;
    }
    // Only a file system that cannot lock passes without the lock; any other error is reported and
    // fails the take.
    if (lock_not_supported_error(err)) {
        // Refusing here would leave key indirection unusable on such a file
        // system; the user is told that overlapping runs are not kept apart.
        fwk_printf(ctx,
                   "\nKey indirection %s directory \"%s\" cannot be locked on its file system: "
                   "this run goes on, but another run on it at the same time is not kept "
                   "apart.\n",
                   kind, shown.c_str());
        return true;
    }
    fwk_errorf(ctx, "%s(): Error locking key indirection %s directory:\n%s\n", routine, kind,
               shown.c_str());
    fwk_print_system_error(ctx, err);
    return false;
}

// ---- create_ki_data_files -----------------------------------------------------------------

u8 create_ki_data_files(global_context* ctx, const char* master_directory, char* master_name,
                        const char* base_directory, u8 make_derived, char* derived_name,
                        u32 primary, u32 secondary, u32 really_random) {
    // No context means nowhere to report into, so null_context_error reports the routine's name
    // alone.
    if (ctx == nullptr) {
        return null_context_error("create_ki_data_files");
    }
    const char* me = "create_ki_data_files";
    // The checks short-circuit: the first one that fails reports its message and the rest are
    // skipped. master_name and derived_name are only checked for null, as they are outputs.
    if (!not_null(ctx, master_directory,
                  "create_ki_data_files(): Invalid null key indirection master directory name "
                  "pointer") ||
        !not_empty(ctx, master_directory,
                   "create_ki_data_files(): Key indirection master directory name may not be a "
                   "null string") ||
        !not_null(ctx, master_name,
                  "create_ki_data_files(): Invalid null key indirection master data set name "
                  "pointer") ||
        !not_null(ctx, base_directory,
                  "create_ki_data_files(): Invalid null key indirection base directory name "
                  "pointer") ||
        !not_empty(ctx, base_directory,
                   "create_ki_data_files(): Key indirection base directory name may not be a "
                   "null string") ||
        !not_null(ctx, derived_name,
                  "create_ki_data_files(): Invalid null key indirection derived data set name "
                  "pointer") ||
        !named_generator_id_ok(ctx, me, "Primary Pseudo-Random", primary) ||
        !named_generator_id_ok(ctx, me, "Secondary Pseudo-Random", secondary) ||
        !named_generator_id_ok(ctx, me, "Really-Random", really_random)) {
        return 0;
    }
    // Both directories are checked before any password is asked for.
    if (validate_directory(ctx, master_directory) == 0) {
        fwk_error(ctx, "create_ki_data_files(): Invalid key indirection master directory");
        return 0;
    }
    if (validate_directory(ctx, base_directory) == 0) {
        fwk_error(ctx, "create_ki_data_files(): Invalid key indirection base directory");
        return 0;
    }

    fwk_print(ctx, "\n\nCreating / Validating Master Data Set...\n\n");
    // Filled by the master routine and handed on, so the derived set is made with the same
    // password without asking again.
    secure_array<u8, ki_password_buffer_size> master_password;
    u32 master_password_length = 0;
    // Either finds a set the password opens or creates one; master_name receives that set's name
    // in both cases.
    if (create_ki_master_data_set(ctx, master_directory, master_password.data(),
                                  &master_password_length, master_name, primary,
                                  really_random) == 0) {
        fwk_error(ctx, "create_ki_data_files(): Failed creating master data set");
        return 0;
    }
    fwk_print(ctx, "\n\nDone creating / validating Master Data Set.\n\n");

    // A request without a derived set still succeeds; derived_name then holds ki_not_a_ds_name
    // with its terminator.
    if (make_derived == 0) {
        fwk_print(ctx, "\n\nNot creating or validating a Derived Data Set.\n\n");
        std::memcpy(derived_name, ki_not_a_ds_name, std::strlen(ki_not_a_ds_name) + 1);
        return 1;
    }
    fwk_print(ctx, "\n\nCreating / Validating Derived Data Set...\n\n");
    // The master's name and password from above let the derived routine check that set again
    // before reading it.
    if (create_ki_derived_data_set(ctx, master_directory, master_name, master_password.data(),
                                   master_password_length, base_directory, derived_name, primary,
                                   secondary, really_random) == 0) {
        fwk_error(ctx, "create_ki_data_files(): Failed creating derived data set");
        return 0;
    }
    fwk_print(ctx, "\n\nDone creating / validating Derived Data Set.\n\n");
    return 1;
}

// ---- create_ki_master_data_set ---------------------------------------------------------------

u8 create_ki_master_data_set(global_context* ctx, const char* master_directory, u8* master_password,
                             u32* master_password_length, char* master_name, u32 primary,
                             u32 really_random) {
    // No context means nowhere to report into, so only the routine's name is reported.
    if (ctx == nullptr) {
        return null_context_error("create_ki_master_data_set");
    }
    const char* me = "create_ki_master_data_set";
    if (!not_null(ctx, master_directory,
                  "create_ki_master_data_set(): Invalid null key indirection master directory "
                  "name pointer") ||
        !not_empty(ctx, master_directory,
                   "create_ki_master_data_set(): Key indirection master directory name may not "
                   "be a null string") ||
        !not_null(ctx, master_password,
                  "create_ki_master_data_set(): Invalid null master password bytes array "
                  "pointer") ||
        !not_null(ctx, master_password_length,
                  "create_ki_master_data_set(): Invalid null pointer to master password length "
                  "variable") ||
        !not_null(ctx, master_name,
                  "create_ki_master_data_set(): Invalid null key indirection master data set name "
                  "variable")) {
        return 0;
    }
    // Both generator IDs are checked against the same maximum; the tags in brackets tell the two
    // messages apart.
    if (primary > max_generator_id) {
        fwk_errorf(ctx,
                   "create_ki_master_data_set(): Generator ID too high.  Max is %d (input is "
                   "%" PRIu32 ") [pseudo]",
                   static_cast<int>(max_generator_id), primary);
        return 0;
    }
    if (really_random > max_generator_id) {
        fwk_errorf(ctx,
                   "create_ki_master_data_set(): Generator ID too high.  Max is %d (input is "
                   "%" PRIu32 ") [really]",
                   static_cast<int>(max_generator_id), really_random);
        return 0;
    }
    // The directory is checked before the user is asked for anything.
    if (validate_directory(ctx, master_directory) == 0) {
        fwk_error(ctx, "create_ki_master_data_set(): Invalid key indirection master directory");
        return 0;
    }

    // Kept for the whole call, as its bytes name the set, open an existing set and key the new
    // file's auth block.
    password_entry pw;
    if (pw.ask(ctx, "Enter Key Indirection Master Password\n\n",
               "Enter same Key Indirection Master Password again\n\n") == 0) {
        fwk_error(ctx, "create_ki_master_data_set(): Failed getting Key Indirection master "
                       "password from user");
        return 0;
    }
    // Checked before the plain abort, so the end of input gets its own message.
    if (pw.aborted != 0 && pw.input_ended != 0) {
        fwk_error(ctx, "create_ki_master_data_set(): No Key Indirection master password was given "
                       "(the input ended before a master password line)");
        return 0;
    }
    if (pw.aborted != 0) {
        fwk_error(ctx, "create_ki_master_data_set(): User aborted entry of Key Indirection "
                       "master password");
        return 0;
    }
    // The caller's buffer must hold pw.length bytes plus the terminator written next;
    // create_ki_data_files passes ki_password_buffer_size bytes.
    std::memcpy(master_password, pw.bytes.data(), pw.length);
    master_password[pw.length] = 0;
    *master_password_length = pw.length;

    // The master password alone names the master data set.
    char name[ki_ds_name_size] = {};
    {
        // Scratch space sized to the password for remap_bytes_confusingly; it is freed at the end
        // of the block.
        secure_bytes temp(pw.length);
        if (remap_bytes_confusingly(
                ctx, pw.bytes.data(), pw.length, temp.data(), name_alphabet().data(),
                static_cast<u32>(name_alphabet().size()), name, ki_ds_base_name_length) == 0) {
            fwk_error(ctx, "create_ki_master_data_set(): Failed computing Key Indirection master "
                           "data set base name");
            return 0;
        }
    }
    // The set's one file: "BP_" before the name and ".txt" after it.
    const std::string file_name = ds_file_name("BP", name);
    const std::string path = path_join(master_directory, file_name);

    // Held from the look for this password's set until the new set has its
    // name: an overlapping run for the same password then finds that set.
    ki_directory_lock lock;
    // The lock is held until the call returns, over both the look for an existing set and the
    // writing of a new one.
    if (!lock.take(ctx, me, "master", master_directory)) {
        return 0;
    }
    u8 complete = 0;
    u8 consistent = 0;
    u8 homogenious = 0;
    // Looks first at the name the password gives; a set found there with all three attributes is
    // used as it is.
    if (get_ki_ds_attributes(ctx, master_directory, ki_ds_type_master, name, pw.bytes.data(),
                             pw.length, primary, &complete, &consistent, &homogenious) == 0) {
        fwk_error(ctx, "create_ki_master_data_set(): Failed getting attributes for initial master "
                       "data set name");
        return 0;
    }
    // All three attributes are needed; a file of this name that lacks any of them is not reused,
    // and out.open below then refuses its name.
    if (complete != 0 && consistent != 0 && homogenious != 0) {
        std::memcpy(master_name, name, ki_ds_name_size);
        return 1;
    }

    // A master set whose file carries another name (a numbered one, say) is
    // still found by its password.
    scan_result scan;
    if (!scan_data_sets(
            ctx, master_directory, ki_ds_type_master, pw.bytes.data(), pw.length, primary,
            ki_ds_attr_complete | ki_ds_attr_consistent | ki_ds_attr_homogenious, &scan,
            "create_ki_master_data_set(): Failed to allocate string-key hash table",
            "create_ki_master_data_set(): Failed getting data set list with attributes [master]",
            "create_ki_master_data_set(): Failed to free string-key hash table",
            "create_ki_master_data_set(): Failed to free string-key hash table [err]")) {
        return 0;
    }
    // The scan's first match is handed back whatever its file is called.
    if (scan.found) {
        std::memcpy(master_name, scan.name, ki_ds_name_size);
        return 1;
    }
    // The count covers every listed master set, complete or not.
    if (!room_for_one_more(ctx, me, master_directory, scan.count)) {
        return 0;
    }

    // Tells the user before the first prompt that an empty first name ends the entry with nothing
    // written.
    fwk_print(ctx, "\n\nThe master data file must contain at least one <name>=<value> pair.\n\n");
    // Declared before `out`, so it outlives the writer that commits into it.
    created_files created(ctx, me);
    ds_file_writer out(ctx, me);
    if (!out.open(path)) {
        return 0;
    }
    // Sized for the longest password allowed.
    ki_auth_work auth(ki_ds_password_max_length);
    // Given to auth.write with 0 where the derived files pass 1 and a key drawn beforehand;
    // primary is then seeded from the block as auth.write leaves it.
    secure_bytes key_block(ki_key_block_length);
    if (auth.write(ctx, file_name.c_str(), out.get(), key_block.data(), 0, pw.bytes.data(),
                   pw.length, bp_comment, primary, really_random) == 0) {
        fwk_error(ctx, "create_ki_master_data_set(): Failed writing Auth block to master data "
                       "file");
        return 0;
    }
    // From here each record written under primary depends on this seeding; reading the file back
    // repeats it after validation.
    if (init_rnd_gen_from_array(ctx, primary, key_block.data(), ki_key_block_length) == 0) {
        fwk_error(ctx, "create_ki_master_data_set(): Failed initializing CSPRNG from block of "
                       "random bytes");
        return 0;
    }

    // One work set, reused for every record of the file.
    record_work records;
    pair_entry pair_name;
    pair_entry pair_value;
    // The names given so far: the runtime keeps one value per name, so a name
    // given twice would lose its first value without a word.
    std::vector<secure_bytes> names;
    // Decides below whether a repeated name is asked for again or fails the call.
    const bool interactive = get_interactive_mode(ctx) == 1;
    u32 pairs = 0;
    // Each turn takes one name, then one value, and writes both; an aborted name or value ends the
    // loop.
    for (;;) {
        if (pair_name.ask(ctx, "Enter <name> (from a <name>=<value> pair)\n\n",
                          "Enter same <name> again\n\n") == 0) {
            fwk_error(ctx, "create_ki_master_data_set(): Failed getting <name> from user");
            return 0;
        }
        // An empty name or the end of input ends the entry.
        if (pair_name.aborted != 0) {
            break;
        }
        // Byte for byte with the length: "abc" and "abc " differ, as do two spellings that differ
        // in case.
        const bool given = std::any_of(names.begin(), names.end(), [&](const secure_bytes& n) {
            return n.size() == pair_name.length &&
                   std::memcmp(n.data(), pair_name.bytes.data(), pair_name.length) == 0;
        });
        // Interactive input asks for another name without losing the pairs written so far.
        if (given && interactive) {
            fwk_print(ctx, "\n\nThis <name> was given already in this data set; each <name> may "
                           "be given once.\n\nPlease enter another <name> (twice)\n\n");
            continue;
        }
        if (given) {
            // Prepared input cannot be asked again; the set is not written.
            fwk_error(ctx, "create_ki_master_data_set(): This <name> was given already in this "
                           "data set; each <name> may be given once");
            return 0;
        }
        if (pair_value.ask(ctx, "Enter <value> (from a <name>=<value> pair)\n\n",
                           "Enter same <value> again\n\n") == 0) {
            fwk_error(ctx, "create_ki_master_data_set(): Failed getting <value> from user");
            return 0;
        }
        // An aborted value ends the loop before anything of the pair is written, so the file holds
        // no name without its value.
        if (pair_value.aborted != 0) {
            break;
        }
        // Name before value: the derived routine reads the records back in that order, as pairs.
        if (records.write(ctx, file_name, out.get(), pair_name.bytes.data(), pair_name.length,
                          primary, really_random) == 0) {
            fwk_error(ctx, "create_ki_master_data_set(): Failed writing <name> to output file");
            return 0;
        }
        if (records.write(ctx, file_name, out.get(), pair_value.bytes.data(), pair_value.length,
                          primary, really_random) == 0) {
            fwk_error(ctx, "create_ki_master_data_set(): Failed writing <value> to output file");
            return 0;
        }
        // Kept only after both records are written, so a name whose value was aborted does not
        // count as given.
        names.emplace_back(pair_name.bytes.begin(), pair_name.bytes.begin() + pair_name.length);
        ++pairs;
    }
    // With no pairs the file is not committed, and its temporary file is left unnamed.
    if (pairs == 0) {
        fwk_error(ctx,
                  "create_ki_master_data_set(): At least one <name>=<value> pair must be entered");
        return 0;
    }
    // On EEXIST or a close failure the new file does not get the name and nothing is kept.
    if (!out.commit(created)) {
        return 0;
    }
    // Kept only after the commit succeeded, so the signal guard never removes the finished file.
    created.keep();
    // The name goes out only on success; the early returns leave master_name as it was.
    std::memcpy(master_name, name, ki_ds_name_size);
    return 1;
}

// ---- create_ki_derived_data_set -------------------------------------------------------------

u8 create_ki_derived_data_set(global_context* ctx, const char* master_directory,
                              const char* master_name, const u8* master_password,
                              u32 master_password_length, const char* base_directory,
                              char* derived_name, u32 primary, u32 secondary, u32 really_random) {
    // No context means nowhere to report into, so only the routine's name is reported.
    if (ctx == nullptr) {
        return null_context_error("create_ki_derived_data_set");
    }
    const char* me = "create_ki_derived_data_set";
    if (!not_null(ctx, master_directory,
                  "create_ki_derived_data_set():\nInvalid null key indirection master directory "
                  "name pointer") ||
        !not_empty(ctx, master_directory,
                   "create_ki_derived_data_set():\nKey indirection master directory name may not "
                   "be a null string") ||
        !not_null(ctx, master_name,
                  "create_ki_derived_data_set():\nInvalid null key indirection master data set "
                  "name") ||
        !not_empty(ctx, master_name,
                   "create_ki_derived_data_set():\nKey indirection master data set name may not "
                   "be a null string") ||
        !not_null(ctx, master_password,
                  "create_ki_derived_data_set():\nInvalid null master password bytes array "
                  "pointer") ||
        !password_length_ok(ctx, me, "master password", master_password_length) ||
        !not_null(ctx, base_directory,
                  "create_ki_derived_data_set():\nInvalid null key indirection base directory "
                  "name pointer") ||
        !not_empty(ctx, base_directory,
                   "create_ki_derived_data_set():\nKey indirection base directory name may not "
                   "be a null string") ||
        !not_null(ctx, derived_name,
                  "create_ki_derived_data_set():\nInvalid null pointer to array to contain new "
                  "base DS name") ||
        !named_generator_id_ok(ctx, me, "Primary Pseudo-Random", primary) ||
        !named_generator_id_ok(ctx, me, "Secondary Pseudo-Random", secondary) ||
        !named_generator_id_ok(ctx, me, "Really-Random", really_random)) {
        return 0;
    }
    if (validate_directory(ctx, master_directory) == 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): Invalid key indirection master directory");
        return 0;
    }
    if (validate_directory(ctx, base_directory) == 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): Invalid key indirection base directory");
        return 0;
    }

    // The master set must open with this password and have all three attributes before any prompt.
    u8 complete = 0;
    u8 consistent = 0;
    u8 homogenious = 0;
    if (get_ki_ds_attributes(ctx, master_directory, ki_ds_type_master, master_name, master_password,
                             master_password_length, primary, &complete, &consistent,
                             &homogenious) == 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): Failed getting attributes for master data "
                       "set");
        return 0;
    }
    if (complete == 0 || consistent == 0 || homogenious == 0) {
        fwk_error(ctx,
                  "create_ki_derived_data_set(): KI Master Data Set does not exist or does not "
                  "match");
        return 0;
    }

    // The same password opens an existing set and keys the auth blocks of the new TD and LP files.
    password_entry data_pw;
    if (data_pw.ask(ctx, "Enter Data Encryption Password (future tamro password)\n\n",
                    "Enter same Data Encryption Password again\n\n") == 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): Failed getting Data Encryption password from "
                       "user");
        return 0;
    }
    // Checked before the plain abort, so the end of input gets its own message.
    if (data_pw.aborted != 0 && data_pw.input_ended != 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): No Data Encryption password was given (the "
                       "input ended before a Data Encryption password line)");
        return 0;
    }
    if (data_pw.aborted != 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): User aborted entry of Data Encryption "
                       "password");
        return 0;
    }

    // Held from the look for a set the data password opens until the new set
    // has all its names: an overlapping run with the same data password then
    // finds that set, as a later run does.
    ki_directory_lock lock;
    // Only the base directory is locked; the master directory is read without a lock here.
    if (!lock.take(ctx, me, "base", base_directory)) {
        return 0;
    }
    scan_result reuse;
    // homogenious is not required here: it is read from reuse.type below to choose how the
    // self-destruct data is found.
    if (!scan_data_sets(
            ctx, base_directory, ki_ds_type_derived, data_pw.bytes.data(), data_pw.length, primary,
            ki_ds_attr_complete | ki_ds_attr_consistent, &reuse,
            "create_ki_derived_data_set(): Failed to allocate string-key hash table",
            "create_ki_derived_data_set(): Failed getting data set list with attributes "
            "[derived]",
            "create_ki_derived_data_set(): Failed to free string-key hash table",
            "create_ki_derived_data_set(): Failed to free string-key hash table [err]")) {
        return 0;
    }
    // Set up before both branches, before the first random draw of the new-set path.
    if (initialize_really_random_generator(ctx, really_random) == 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): failed trying to initialize really-random "
                       "number generator");
        return 0;
    }
    if (reuse.found) {
        // A set the data password opens is used again only when it holds this
        // master set's pairs: else tamro would redirect through another
        // master's values. Its records open only with its self-destruct data.
        secure_bytes sd_data(ki_key_block_length);
        // Becomes true only once sd_data holds self-destruct data that opens the set's records, or
        // whose check did not come out as different.
        bool have_sd_data = false;
        // Captures sd_data by reference, so each call compares with whatever sd_data holds by
        // then.
        auto compare = [&]() {
            return holds_master_pairs(ctx, master_directory, master_name, master_password,
                                      master_password_length, base_directory, reuse.name,
                                      data_pw.bytes.data(), data_pw.length, sd_data, primary,
                                      secondary);
        };
        // One work set, reused by each recovery file read below.
        ki_auth_work auth(ki_ds_password_max_length);
        if ((reuse.type & ki_ds_attr_homogenious) != 0) {
            // Its recovery file opens with the data password.
            bool opens = false;
            // A read or close failure ends the call; a password that does not open the file only
            // leaves opens false.
            if (!read_sr_payload(ctx, me, base_directory, reuse.name, data_pw.bytes.data(),
                                 data_pw.length, primary, auth, sd_data, &opens)) {
                return 0;
            }
            have_sd_data = opens;
        }
        // Stays different when neither the recovery file nor the SD file gave self-destruct data,
        // which leads to the recovery prompt.
        pairs_check verdict = pairs_check::different;
        if (have_sd_data) {
            verdict = compare();
        } else if (sd_data_for(ctx, base_directory, data_pw, primary, auth, sd_data)) {
            // "SD.txt" may belong to another set the data password opens: only a
            // match tells.
            verdict = compare();
            // A failed check counts as having the data, so the failure is returned below instead
            // of asking for the recovery password.
            have_sd_data = verdict != pairs_check::different;
        }
        // Reached with no self-destruct data, or when the SD file's data gave a different set; the
        // recovery password decides.
        if (!have_sd_data) {
            fwk_printf(ctx,
                       "\n\nThe Data Encryption Password opens derived data set \"%s\".  Its "
                       "Self-Destruct Recovery Password shows whether it holds this master data "
                       "set's pairs; without it the set is not used.\n\n",
                       reuse.name);
            // Only the recovery password can open the SR file here, since the data password did
            // not give the self-destruct data.
            password_entry recovery_pw;
            if (recovery_pw.ask(ctx, "Enter Key Indirection Self-Destruct Recovery Password\n\n",
                                "Enter same Key Indirection Self-Destruct Recovery Password "
                                "again\n\n") == 0) {
                fwk_error(ctx, "create_ki_derived_data_set(): Failed getting KI Self-Destruct "
                               "Recovery password from user");
                return 0;
            }
            // A set that was not checked against this master is never
            // handed back: tamro would redirect its names to another
            // master's values.
            if (recovery_pw.aborted != 0 && recovery_pw.input_ended != 0) {
                fwk_errorf(ctx,
                           "create_ki_derived_data_set(): No Self-Destruct Recovery Password was "
                           "given (the input ended before a recovery password line): derived "
                           "data set \"%s\", which the Data Encryption Password opens, is used "
                           "only once its recovery password shows that it holds this master data "
                           "set's pairs",
                           reuse.name);
                return 0;
            }
            if (recovery_pw.aborted != 0) {
                fwk_errorf(ctx,
                           "create_ki_derived_data_set(): No Self-Destruct Recovery Password was "
                           "given: derived data set \"%s\", which the Data Encryption Password "
                           "opens, is used only once its recovery password shows that it holds "
                           "this master data set's pairs",
                           reuse.name);
                return 0;
            }
            bool opens = false;
            // The recovery password and the primary generator open the SR file, as the writer made
            // it.
            if (!read_sr_payload(ctx, me, base_directory, reuse.name, recovery_pw.bytes.data(),
                                 recovery_pw.length, primary, auth, sd_data, &opens)) {
                return 0;
            }
            // A wrong recovery password fails the call, and the user is told to pick another data
            // password.
            if (!opens) {
                fwk_errorf(ctx,
                           "create_ki_derived_data_set(): The Data Encryption Password already "
                           "opens derived data set \"%s\", and the Self-Destruct Recovery "
                           "Password given does not open its recovery file: choose another Data "
                           "Encryption Password",
                           reuse.name);
                return 0;
            }
            // sd_data now holds the payload the recovery password opened.
            verdict = compare();
        }
        // failed was already reported by the check, so nothing more is printed.
        if (verdict == pairs_check::failed) {
            return 0;
        }
        if (verdict == pairs_check::different) {
            fwk_errorf(ctx,
                       "create_ki_derived_data_set(): The Data Encryption Password already opens "
                       "derived data set \"%s\", made from another master data set: choose "
                       "another Data Encryption Password",
                       reuse.name);
            return 0;
        }
        // The existing set is handed back and no file is written.
        std::memcpy(derived_name, reuse.name, ki_ds_name_size);
        return 1;
    }
    // The count is the number of derived sets the scan listed, complete or not.
    if (!room_for_one_more(ctx, me, base_directory, reuse.count)) {
        return 0;
    }

    char name[ki_ds_name_size] = {};
    {
        // Drawn from the really-random generator, so the name does not come from any password.
        secure_bytes drawn(ki_derived_name_random_bytes);
        secure_bytes temp(ki_derived_name_random_bytes);
        if (get_random_bytes(ctx, really_random, drawn.data(), ki_derived_name_random_bytes, 0) ==
            0) {
            fwk_error(ctx, "create_ki_derived_data_set():Failed getting random bytes for derived "
                           "DS base name");
            return 0;
        }
        char base_name[ki_ds_name_size] = {};
        // remap_bytes_confusingly gives a base name from the random bytes, and get_ki_ds_name
        // turns it into this directory's name; a failure of either gets the same message.
        if (remap_bytes_confusingly(ctx, drawn.data(), ki_derived_name_random_bytes, temp.data(),
                                    name_alphabet().data(),
                                    static_cast<u32>(name_alphabet().size()), base_name,
                                    ki_ds_base_name_length) == 0 ||
            get_ki_ds_name(ctx, base_directory, ki_ds_type_derived, base_name, name) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed computing Key Indirection "
                           "derived data set base name");
            return 0;
        }
    }
    // Written before any file exists, so derived_name holds the new name even when a later step
    // fails.
    std::memcpy(derived_name, name, ki_ds_name_size);

    // Asked only for a new set, after its name is chosen; it keys the SR file alone.
    password_entry recovery_pw;
    if (recovery_pw.ask(ctx, "Enter Key Indirection Self-Destruct Recovery Password\n\n",
                        "Enter same Key Indirection Self-Destruct Recovery Password again\n\n") ==
        0) {
        fwk_error(ctx, "create_ki_derived_data_set(): Failed getting KI Self-Destruct Recovery "
                       "password from user");
        return 0;
    }
    if (recovery_pw.aborted != 0 && recovery_pw.input_ended != 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): No KI Self-Destruct Recovery password was "
                       "given (the input ended before a recovery password line)");
        return 0;
    }
    if (recovery_pw.aborted != 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): User aborted entry of KI Self-Destruct "
                       "Recovery password");
        return 0;
    }

    // The self-destruct data: never written in the clear here, only encrypted into the SR file and
    // XORed into the LP key.
    secure_bytes sd_data(ki_key_block_length);
    // The key that encrypts sd_data in the SR file; the SR auth block carries it under the
    // recovery password.
    secure_bytes sr_key(ki_key_block_length);
    if (get_random_bytes(ctx, really_random, sd_data.data(), ki_key_block_length, 0) == 0) {
        fwk_error(ctx, "create_ki_derived_data_set():Failed getting random bytes for "
                       "self-destruct data");
        return 0;
    }
    if (get_random_bytes(ctx, really_random, sr_key.data(), ki_key_block_length, 0) == 0) {
        fwk_error(ctx,
                  "create_ki_derived_data_set():Failed getting random bytes for SDR payload key");
        return 0;
    }

    // The three new files share the new name; BP_ is the master's file, read and never written.
    const std::string sr_name = ds_file_name("SR", name);
    const std::string td_name = ds_file_name("TD", name);
    const std::string lp_name = ds_file_name("LP", name);
    const std::string bp_name = ds_file_name("BP", master_name);
    // Every committed file is listed here, so a failure at TD or LP removes SR and TD again.
    created_files created(ctx, me);
    // One work set for all the auth blocks: the SR, TD and LP writes and the master validation.
    ki_auth_work auth(ki_ds_password_max_length);

    // The recovery file: the self-destruct data, encrypted under its own key.
    {
        // Scoped, so the writer is gone before the next file is written.
        ds_file_writer sr(ctx, me);
        if (!sr.open(path_join(base_directory, sr_name))) {
            return 0;
        }
        // The 1 hands auth.write the key drawn above, which read_sr_payload finds back in base_a.
        if (auth.write(ctx, sr_name.c_str(), sr.get(), sr_key.data(), 1, recovery_pw.bytes.data(),
                       recovery_pw.length, sr_comment, primary, really_random) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed writing Auth block to "
                           "self-destruct recovery data file");
            return 0;
        }
        // Seeded with the same key that read_sr_payload seeds from base_a, so the decryption
        // repeats this encryption.
        if (init_rnd_gen_from_array(ctx, primary, sr_key.data(), ki_key_block_length) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed initializing CSPRNG #1 with SDR "
                           "payload key");
            return 0;
        }
        secure_bytes encrypted(ki_key_block_length);
        // One key block of self-destruct data in, one encrypted block of the same length out.
        if (simple_crypt_array(ctx, crypt_flag_encrypt, primary, sd_data.data(),
                               ki_key_block_length, auth.pad.data(), auth.scratch.data(),
                               auth.key_words.data(), 1, 0, encrypted.data(), plaintext_method_bls,
                               0) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed trying to encrypt self-destruct "
                           "data block");
            return 0;
        }
        // Appended after the auth block as MIME text, where read_sr_payload reads it.
        if (binary_to_text_file(ctx, sr.get(), text_format_mime, encrypted.data(),
                                ki_key_block_length) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): error writing encrypted self-destruct "
                           "data block to output file");
            return 0;
        }
        // The SR file is listed from here on and is removed if a later step fails.
        if (!sr.commit(created)) {
            return 0;
        }
    }

    // The transformations data file: an auth block alone.
    {
        // The only key of the TD file; nothing but its auth block follows.
        secure_bytes td_key(ki_key_block_length);
        if (get_random_bytes(ctx, really_random, td_key.data(), ki_key_block_length, 0) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set():Failed getting random bytes for "
                           "transformations data file");
            return 0;
        }
        ds_file_writer td(ctx, me);
        if (!td.open(path_join(base_directory, td_name))) {
            return 0;
        }
        // Under the data password, like the LP file and unlike the SR file.
        if (auth.write(ctx, td_name.c_str(), td.get(), td_key.data(), 1, data_pw.bytes.data(),
                       data_pw.length, td_comment, primary, really_random) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed writing Auth block to "
                           "transformations data file");
            return 0;
        }
        if (!td.commit(created)) {
            return 0;
        }
    }

    // The master's records are read under the primary generator, re-keyed from
    // the master file's key block.
    ki_stream bp(ctx, me);
    // Done after the SR step, whose seeding of primary from sr_key is replaced here by the
    // master's key block.
    if (!open_master_records(
            ctx, master_directory, bp_name, master_password, master_password_length, primary, auth,
            bp,
            "create_ki_derived_data_set(): Failed trying to validate auth block in master data "
            "file",
            "create_ki_derived_data_set(): Input master password and master data file don't "
            "match",
            "create_ki_derived_data_set(): Failed re-initializing primary CSPRNG from master "
            "Auth block")) {
        return 0;
    }

    // The local properties file: its records are keyed by its key block XOR
    // the self-destruct data, so they open only while "SD.txt" is there.
    secure_bytes lp_key(ki_key_block_length);
    // Drawn before the writer opens, so a failed draw leaves no temporary file.
    if (get_random_bytes(ctx, really_random, lp_key.data(), ki_key_block_length, 0) == 0) {
        fwk_error(ctx, "create_ki_derived_data_set():Failed getting random bytes for local "
                       "properties file");
        return 0;
    }
    // Committed last: a derived set is found only once all three files are
    // there, so it is found only when complete.
    ds_file_writer lp(ctx, me);
    if (!lp.open(path_join(base_directory, lp_name))) {
        return 0;
    }
    // LP's auth block is keyed on secondary, while SR and TD use primary; holds_master_pairs
    // validates it on secondary too.
    if (auth.write(ctx, lp_name.c_str(), lp.get(), lp_key.data(), 1, data_pw.bytes.data(),
                   data_pw.length, lp_comment, secondary, really_random) == 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): Failed writing Auth block to local "
                       "properties file");
        return 0;
    }
    // Example: a key byte 0x0F and an sd byte 0xF0 give 0xFF, and holds_master_pairs rebuilds the
    // same byte from base_a and sd_data.
    for (u32 i = 0; i < ki_key_block_length; ++i) {
        lp_key[i] ^= sd_data[i];
    }
    // Every LP record below is written under secondary keyed with this merged block.
    if (init_rnd_gen_from_array(ctx, secondary, lp_key.data(), ki_key_block_length) == 0) {
        fwk_error(ctx, "create_ki_derived_data_set(): Failed re-initializing secondary CSPRNG "
                       "from merged key");
        return 0;
    }

    // One work set reads master records and writes local ones.
    record_work records;
    // The next read overwrites records.data, so the name is copied out before the value is read.
    secure_bytes name_copy(ki_record_read_max);
    for (;;) {
        u32 name_length = 0;
        u8 no_data = 0;
        // Master records are read in the order written: name, value, name, value.
        if (records.read(ctx, bp_name, bp.get(), &name_length, &no_data, primary) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed reading <name> block from base "
                           "properties file");
            return 0;
        }
        // The end of the file before a name is the normal end of the pairs.
        if (no_data != 0) {
            break;
        }
        std::memcpy(name_copy.data(), records.data.data(), name_length);
        u32 value_length = 0;
        if (records.read(ctx, bp_name, bp.get(), &value_length, &no_data, primary) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed reading <value> block from base "
                           "properties file");
            return 0;
        }
        // The end of the file between a name and its value is a malformed master file and fails
        // the call.
        if (no_data != 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Base properties file contains <name> "
                           "without <value>");
            return 0;
        }
        // Writing leaves records.data alone: the value stays there while the
        // name goes out from its copy.
        if (records.write(ctx, lp_name, lp.get(), name_copy.data(), name_length, secondary,
                          really_random) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed writing <name> to local "
                           "properties file");
            return 0;
        }
        // The value goes straight from records.data; its length comes from the second read.
        if (records.write(ctx, lp_name, lp.get(), records.data.data(), value_length, secondary,
                          really_random) == 0) {
            fwk_error(ctx, "create_ki_derived_data_set(): Failed writing <value> to local "
                           "properties file");
            return 0;
        }
    }
    // The master file is closed first; a failed close leaves LP uncommitted, and created then
    // removes SR and TD.
    if (!bp.close() || !lp.commit(created)) {
        return 0;
    }
    // Only now are all three files kept.
    created.keep();
    return 1;
}

// ---- write_sd_data_file ---------------------------------------------------------------------

u8 write_sd_data_file(global_context* ctx, const char* base_directory, const u8* data_password,
                      u32 data_password_length, const u8* recovery_password,
                      u32 recovery_password_length, u32 generator, bool tell_skipped_sets) {
    // No context means nowhere to report into, so only the routine's name is reported.
    if (ctx == nullptr) {
        return null_context_error("write_sd_data_file");
    }
    const char* me = "write_sd_data_file";
    // Both passwords arrive as bytes and are checked against the same length range as an entered
    // password.
    if (!not_null(ctx, base_directory,
                  "write_sd_data_file():\nInvalid null key indirection base directory name "
                  "pointer") ||
        !not_empty(ctx, base_directory,
                   "write_sd_data_file():\nKey indirection base directory name may not be a null "
                   "string") ||
        !not_null(ctx, data_password,
                  "write_sd_data_file():\nInvalid null data encryption password pointer") ||
        !password_length_ok(ctx, me, "data encryption password", data_password_length) ||
        !not_null(ctx, recovery_password,
                  "write_sd_data_file():\nInvalid null self-destruct recovery password pointer") ||
        !password_length_ok(ctx, me, "self-destruct recovery password", recovery_password_length) ||
        !named_generator_id_ok(ctx, me, "Pseudo-Random", generator)) {
        return 0;
    }
    if (validate_directory(ctx, base_directory) == 0) {
        fwk_error(ctx, "write_sd_data_file(): Invalid key indirection base directory");
        return 0;
    }

    // The first complete and consistent derived set the data password opens is the one the SD file
    // is written for.
    scan_result set;
    if (!scan_data_sets(ctx, base_directory, ki_ds_type_derived, data_password,
                        data_password_length, generator,
                        ki_ds_attr_complete | ki_ds_attr_consistent, &set,
                        "write_sd_data_file(): Failed to allocate string-key hash table",
                        "write_sd_data_file(): Failed getting data set list with attributes "
                        "[derived]",
                        "write_sd_data_file(): Failed to free string-key hash table",
                        "write_sd_data_file(): Failed to free string-key hash table [err]",
                        tell_skipped_sets)) {
        return 0;
    }
    // No set opens with the data password, so nothing is written.
    if (!set.found) {
        fwk_error(ctx, "write_sd_data_file(): No derived DS found for the specified data "
                       "encryption password");
        return 0;
    }

    ki_auth_work auth(ki_ds_password_max_length);
    secure_bytes sd_data(ki_key_block_length);
    bool opens = false;
    // The recovery password opens the SR file, whose payload becomes the SD file's key block.
    if (!read_sr_payload(ctx, me, base_directory, set.name, recovery_password,
                         recovery_password_length, generator, auth, sd_data, &opens)) {
        return 0;
    }
    // A wrong recovery password leaves the current SD file as it is.
    if (!opens) {
        fwk_error(ctx, "write_sd_data_file(): The specified self-destruct recovery password is "
                       "incorrect");
        return 0;
    }

    // "SD.txt" belongs to whichever data set it was last written for. The new
    // one is written beside it and takes its place only when complete; the old
    // one's bytes are then overwritten.
    const std::string sd_path = path_join(base_directory, ki_sd_file_name);
    // The writer's temporary file takes the new content; the SD name is given only by commit().
    replacing_writer writer;
    if (int err = writer.open(sd_path.c_str()); err != 0) {
        fwk_errorf(ctx, "write_sd_data_file(): Error opening file:\n%s\n",
                   shown_text(sd_path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // sd_data is the key block, and the data password keys the auth block, so sd_data_for gets
    // sd_data back as base_a. The one generator serves both generator arguments.
    if (auth.write(ctx, ki_sd_file_name, writer.stream(), sd_data.data(), 1, data_password,
                   data_password_length, sd_comment, generator, generator) == 0) {
        fwk_error(ctx, "write_sd_data_file(): Failed writing Auth block to self-destruct data "
                       "file");
        return 0;
    }
    // Opened before the commit, so it still reaches the old file's bytes once the name points at
    // the new file.
    file_wiper old_file;
    file_wiper::found old_kind = file_wiper::found::none;
    // A failed open, a missing SD file included, does not fail the call; it only skips the wipe.
    const int old_err = old_file.open(sd_path.c_str(), &old_kind);
    if (int err = writer.commit(); err != 0) {
        fwk_errorf(ctx, "write_sd_data_file(): Error closing file:\n%s\n",
                   shown_text(sd_path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // Only a regular file that was there before is wiped.
    if (old_err == 0 && old_kind == file_wiper::found::regular) {
        // Best effort: the old file is no longer reachable by its name.
        old_file.wipe();
    }
    return 1;
}

// ---- restore_sd_data_file -------------------------------------------------------------------

u8 restore_sd_data_file(global_context* ctx, const char* base_directory, u32 generator) {
    // No context means nowhere to report into, so only the routine's name is reported.
    if (ctx == nullptr) {
        return null_context_error("restore_sd_data_file");
    }
    const char* me = "restore_sd_data_file";
    if (!not_null(ctx, base_directory,
                  "restore_sd_data_file():\nInvalid null key indirection base directory name "
                  "pointer") ||
        !not_empty(ctx, base_directory,
                   "restore_sd_data_file():\nKey indirection base directory name may not be a "
                   "null string") ||
        !named_generator_id_ok(ctx, me, "Pseudo-Random", generator)) {
        return 0;
    }
    if (validate_directory(ctx, base_directory) == 0) {
        fwk_error(ctx, "restore_sd_data_file(): Invalid key indirection base directory");
        return 0;
    }
    // The data password picks the derived set; the recovery password below opens its SR file.
    password_entry data_pw;
    if (data_pw.ask(ctx, "Enter Data Encryption Password (future tamro password)\n\n",
                    "Enter same Data Encryption Password again\n\n") == 0) {
        fwk_error(ctx, "restore_sd_data_file(): Failed getting Data Encryption password from user");
        return 0;
    }
    // Checked before the plain abort, so the end of input gets its own message.
    if (data_pw.aborted != 0 && data_pw.input_ended != 0) {
        fwk_error(ctx, "restore_sd_data_file(): No Data Encryption password was given (the input "
                       "ended before a Data Encryption password line)");
        return 0;
    }
    if (data_pw.aborted != 0) {
        fwk_error(ctx, "restore_sd_data_file(): User aborted entry of Data Encryption password");
        return 0;
    }
    password_entry recovery_pw;
    if (recovery_pw.ask(ctx, "Enter Key Indirection Self-Destruct Recovery Password\n\n",
                        "Enter same Key Indirection Self-Destruct Recovery Password again\n\n") ==
        0) {
        fwk_error(ctx, "restore_sd_data_file(): Failed getting KI Self-Destruct Recovery "
                       "password from user");
        return 0;
    }
    // Checked before the plain abort, so the end of input gets its own message.
    if (recovery_pw.aborted != 0 && recovery_pw.input_ended != 0) {
        fwk_error(ctx, "restore_sd_data_file(): No KI Self-Destruct Recovery password was given "
                       "(the input ended before a recovery password line)");
        return 0;
    }
    if (recovery_pw.aborted != 0) {
        fwk_error(ctx, "restore_sd_data_file(): User aborted entry of KI Self-Destruct Recovery "
                       "password");
        return 0;
    }
    // Taken after both prompts, so the lock is not held while the user types.
    ki_directory_lock lock;
    if (!lock.take(ctx, me, "base", base_directory)) {
        return 0;
    }
    // write_sd_data_file checks the passwords' lengths again and reports its own failures; this
    // message adds that of the restore.
    if (write_sd_data_file(ctx, base_directory, data_pw.bytes.data(), data_pw.length,
                           recovery_pw.bytes.data(), recovery_pw.length, generator) == 0) {
        fwk_error(ctx, "restore_sd_data_file(): Failed creating self-destruct file from SDR file");
        return 0;
    }
    return 1;
}
