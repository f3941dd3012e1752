/*
 * Brings key indirection up at run time, holds its settings and takes it down again.
 * ki_runtime_init checks its inputs and the requested mode, takes the base-directory lock and
 * hands the work to load_runtime: it tests the self-destruct file, lists the data sets, activates
 * at most one, and reads every complete set through load_data_set, whose auth blocks and encrypted
 * records give a merged key and the name-to-value table. After the lock is asked for, every way
 * out tries to consume the self-destruct file. On success the table and its list move into the
 * crypt context and the primary generator is reseeded from the merged key; ki_runtime_cleanup
 * takes them back and clears both generators. ki_modify_keyfile_entries then rewrites key-file
 * entries through that table, or turns special entries into generated passwords.
 */
#include "crypt/crypt_ki_runtime.h"

#include "crypt/crypt_authfile.h"
#include "crypt/crypt_checks.h"
#include "crypt/crypt_keyfile.h"
#include "crypt/crypt_ki_catalog.h"
#include "crypt/crypt_mem.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_args.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_validate.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// Only an exact match with one of the three requested modes passes; any other value of the
// requested field fails.
bool valid_requested(u32 requested) {
    return requested == ki_requested_disabled || requested == ki_requested_enabled ||
           requested == ki_requested_required;
}

// Called only once the mode is known not to be disabled, so every value but Required reads as
// "Enabled".
const char* requested_text(u32 requested) {
    return requested == ki_requested_required ? "Required" : "Enabled";
}

// An open key-indirection file of the runtime; one still open when the object
// goes is closed with the failure-path message.
class runtime_stream {
public:
    // Holds no file until open() succeeds; the destructor then has nothing to close.
    explicit runtime_stream(global_context* ctx) : ctx_(ctx) {}
    runtime_stream(const runtime_stream&) = delete;
    runtime_stream& operator=(const runtime_stream&) = delete;
    // Closes only a file still held, so a stream closed through close() or never opened is not
    // touched. The "[err]" tag marks a close on a way out rather than a planned close.
    ~runtime_stream() {
        if (file_ && close_stream(file_) != 0) {
            fwk_errorf(ctx_, "ki_runtime_init(): Error closing file:\n%s [err]\n",
                       shown_text(path_).c_str());
        }
    }
    // Reports its own failure.
    bool open(const std::string& path) {
        // Stored before the open so that every later message, read_unchanged and the destructor
        // name this path even when the open fails.
        path_ = path;
        if (int err = open_private_stream(path.c_str(), open_how::read, file_); err != 0) {
            fwk_errorf(ctx_, "ki_runtime_init(): Error opening file:\n%s\n",
                       shown_text(path).c_str());
            fwk_print_system_error(ctx_, err);
            return false;
        }
        // The status of the file as opened becomes the reference that read_unchanged compares
        // against at the end.
        if (int err = stream_status(file_.get(), opened_); err != 0) {
            fwk_errorf(ctx_, "ki_runtime_init(): Error calling fstat() for file \"%s\"",
                       shown_text(path).c_str());
            fwk_print_system_error(ctx_, err);
            return false;
        }
        return true;
    }
    // The same for a file of a data set that the listing read: it must still
    // be the file the listing judged (`listed`), as it was then. Reports its
    // own failure.
    bool open_listed(const std::string& path, const file_status& listed) {
        if (!open(path)) {
            return false;
        }
        // Compares the listing's status with the status just taken, so a file swapped or rewritten
        // between the listing and this open fails the run.
        if (!same_file(listed, opened_)) {
            fwk_errorf(ctx_,
                       "ki_runtime_init(): The file was replaced after the data sets were "
                       "listed:\n\n%s\n",
                       shown_text(path).c_str());
            return false;
        }
        // From here on the listing's status is the reference, so the final check proves the read
        // bytes belong to the very version the listing judged.
        opened_ = listed;
        return true;
    }
    // Whether what was read is of one version of the file, the one opened (or
    // listed): reads what is left and checks the file's status. Reports its
    // own failure.
    bool read_unchanged() {
        // A nonzero result from check_rest_unchanged means the file did not change while it was
        // read; on zero it has already reported why.
        return check_rest_unchanged(ctx_, "ki_runtime_init", path_.c_str(), file_.get(), opened_) !=
               0;
    }
    std::FILE* get() const { return file_.get(); }
    // Used on the success paths so that a close error fails the step; files left open on other
    // paths are closed by the destructor.
    bool close() {
        if (close_stream(file_) != 0) {
            fwk_errorf(ctx_, "ki_runtime_init(): Error closing file:\n%s\n",
                       shown_text(path_).c_str());
            return false;
        }
        return true;
    }

private:
    // Only borrowed for messages; the stream never owns the context.
    global_context* ctx_;
    std::string path_;
    unique_file file_;
    file_status opened_;
};

// Everything one ki_runtime_init holds between its steps.
struct runtime_load {
    // Lives for one ki_runtime_init; the tables and list it holds are either moved into the crypt
    // context or returned by release_on_failure or the closing releases.
    explicit runtime_load(global_context* c) : ctx(c) {}
    global_context* ctx;
    // Names of the data sets, filled by the listing and released before the self-destruct file is
    // consumed.
    hash_table* catalogue = nullptr;
    hash_table* name_value = nullptr;    // N=V: name text -> value text
    hash_table* known_strings = nullptr; // N+V: every text already in the list
    // Owns every text of the active set; both hash tables only point into its elements, so it must
    // outlive them.
    keyfile_name_elem* first = nullptr;  // the names and values list
    keyfile_name_elem* last = nullptr;
    // Both flags must be true for key indirection to turn on: names_good when the active set's
    // local properties had no unusable record, transforms_good when its transformation data auth
    // block opened.
    bool names_good = false;
    bool transforms_good = false;
    // One work area for every auth block read, sized for the longest accepted passphrase; base_a
    // keeps the key block of the last validation.
    ki_auth_work auth{ki_ds_password_max_length};
    // What the listing saw of each data set's files, by the list's order.
    std::vector<ki_ds_files_seen> seen;
    // The self-destruct file's key block, XORed into the local properties and transformation data
    // keys of every set.
    secure_bytes sd_data = secure_bytes(ki_key_block_length);
    secure_bytes merged_key = secure_bytes(ki_key_block_length);
    secure_bytes scratch_key = secure_bytes(ki_key_block_length);
    // One record read with maximum 4095, and room for its NUL.
    secure_bytes data = secure_bytes(ki_record_read_max + 1);
    secure_bytes name_text = secure_bytes(ki_record_read_max + 1);
    secure_bytes encrypted = secure_bytes(padded_record_size(ki_record_read_max));
    secure_bytes decrypted = secure_bytes(padded_record_size(ki_record_read_max));
    secure_bytes cipher_pad = secure_bytes(padded_record_size(ki_record_read_max));
    secure_bytes cipher_scratch = secure_bytes(padded_record_size(ki_record_read_max));
    secure_vector<u32> randoms = secure_vector<u32>(padded_record_randoms(ki_record_read_max));
};

// What the self-destruct file says about a passphrase.
enum class sd_state { absent, opens, does_not_open, failed };

// Looks at the path without opening it first: a path that is not found is absent, and any other
// error of that look is treated as a file that does not open rather than as a failure. Only an
// open, validation, final check or close that fails gives failed.
sd_state test_sd_file(global_context* ctx, runtime_load& load, const std::string& sd_path,
                      const u8* passphrase, u32 length, u32 primary) {
    file_status st;
    if (int err = plat_lstat(sd_path.c_str(), st); err != 0) {
        return is_not_found_error(err) ? sd_state::absent : sd_state::does_not_open;
    }
    runtime_stream in(ctx);
    if (!in.open(sd_path)) {
        return sd_state::failed;
    }
    u8 ok = 0;
    // A zero return means validation could not be carried out; whether the passphrase fits is told
    // separately through ok.
    if (load.auth.validate(ctx, ki_sd_file_name, in.get(), passphrase, length, primary, &ok) == 0) {
        fwk_error(ctx, "ki_runtime_init(): Failed trying to validate self-destruct file auth "
                       "block");
        return sd_state::failed;
    }
    // The rest of the file is read and checked whatever the passphrase result, so a changed file
    // fails even when the passphrase does not fit.
    if (!in.read_unchanged() || !in.close()) {
        return sd_state::failed;
    }
    // The data are taken from this read: the file is not read again.
    if (ok != 0) {
        // Copies the full key block of the validation into sd_data before the next validation
        // overwrites base_a.
        std::memcpy(load.sd_data.data(), load.auth.base_a.data(), ki_key_block_length);
    }
    return ok != 0 ? sd_state::opens : sd_state::does_not_open;
}

// Adds one text of the active set to the list (once) and gives back the
// list's copy of it.
bool list_text(global_context* ctx, runtime_load& load, const char* text, const char** kept,
               const char* lookup_failed, const char* elem_failed, const char* store_failed) {
    // Deduplicates through known_strings: a text already listed gives back the list's copy, so
    // equal names or values share one element.
    hash_node* node = nullptr;
    if (find_in_hash(ctx, load.known_strings, text, &node) == 0) {
        fwk_error(ctx, lookup_failed);
        return false;
    }
    if (node != nullptr) {
        *kept = node->external_key;
        return true;
    }
    // A new element is linked at the tail before it is stored in the table, so an element whose
    // store fails is still freed with the list.
    keyfile_name_elem* e = nullptr;
    if (get_keyfile_name_elem(ctx, &e, 1) == 0 || e == nullptr) {
        fwk_error(ctx, elem_failed);
        return false;
    }
    e->next = nullptr;
    // Relies on the caller: only usable records reach here, and those hold at most
    // keyfile_name_max_length characters before their NUL.
    std::memcpy(e->name, text, std::strlen(text) + 1);
    if (load.last == nullptr) {
        load.first = e;
    } else {
        load.last->next = e;
    }
    load.last = e;
    // The key is the element's own text, not a copy, so the table stays valid only while the list
    // does.
    if (store_in_hash(ctx, load.known_strings, e->name, 0, 0, nullptr) == 0) {
        fwk_error(ctx, store_failed);
        return false;
    }
    *kept = e->name;
    return true;
}

// Reads one record of a local properties file into load.data as a C string.
// *usable is false for a record of a length no writer makes.
bool read_lp_record(global_context* ctx, runtime_load& load, const std::string& file_name,
                    std::FILE* in, u32 secondary, u8* no_data, bool* usable) {
    // Reads with the secondary generator as keyed generator, so records must be read in file order
    // right after that generator is seeded.
    u32 length = 0;
    u8 wrong_length = 0;
    // No header is read, and hex substitution is on, so a record of impossible length still leaves
    // a text in load.data and only marks the record unusable.
    if (read_padded_data(ctx, file_name.c_str(), in, &length, load.data.data(), ki_record_read_max,
                         load.encrypted.data(), load.decrypted.data(), load.cipher_pad.data(),
                         load.cipher_scratch.data(), load.randoms.data(), 0, no_data, 1,
                         &wrong_length, secondary) == 0) {
        return false;
    }
    // The list's texts hold at most 4091 characters: a longer record cannot
    // have been written and counts as tampered with.
    *usable = wrong_length == 0 && length <= keyfile_name_max_length;
    // Keeps the terminator inside the buffer of ki_record_read_max + 1 bytes whatever length the
    // record claims; a claimed 5000 puts the NUL at 4095.
    load.data[std::min<u32>(length, ki_record_read_max)] = 0;
    return true;
}

// Reads the local properties file and the transformations data file of one
// complete data set; for the activated one, builds the names and values.
// The path of the file being read goes to *reading.
bool load_data_set(global_context* ctx, runtime_load& load, const char* base_directory,
                   const ki_ds_element& element, const ki_ds_files_seen& seen, const u8* passphrase,
                   u32 length, u32 primary, u32 secondary, std::string* reading) {
    // Only the activated set's pairs reach the lists; the other sets are read through the same
    // steps and their texts dropped.
    const bool active = (element.type & ki_ds_attr_activated) != 0;
    const std::string lp_name = std::string("LP_") + element.name + ".txt";
    const std::string td_name = std::string("TD_") + element.name + ".txt";

    runtime_stream lp(ctx);
    *reading = path_join(base_directory, lp_name);
    // The reference status for this file comes from what the listing saw of the same set, by the
    // set's place in the list.
    if (!lp.open_listed(*reading, seen.files[ki_ds_file_index(ki_ds_type_derived, "LP")])) {
        return false;
    }
    u8 opens = 0;
    if (load.auth.validate(ctx, lp_name.c_str(), lp.get(), passphrase, length, primary, &opens) ==
        0) {
        fwk_error(ctx, "ki_runtime_init(): Failed trying to validate local properties file auth "
                       "block");
        return false;
    }
    // Merges in place: base_a becomes the local properties key block XOR the self-destruct key
    // block, so the secondary generator's state below depends on both files.
    for (u32 i = 0; i < ki_key_block_length; ++i) {
        load.auth.base_a[i] ^= load.sd_data[i];
    }
    if (init_rnd_gen_from_array(ctx, secondary, load.auth.base_a.data(), ki_key_block_length) ==
        0) {
        fwk_error(ctx, "ki_runtime_init(): Failed re-initializing secondary CSPRNG from merged "
                       "key");
        return false;
    }

    bool tampered = false;
    // Records come in pairs, name then value; running out of data at a name is the normal end, at
    // a value it is a failure.
    for (;;) {
        u8 no_data = 0;
        bool usable = false;
        if (!read_lp_record(ctx, load, lp_name, lp.get(), secondary, &no_data, &usable)) {
            fwk_error(ctx, "ki_runtime_init(): Failed reading <name> block from local properties "
                           "file");
            return false;
        }
        if (no_data != 0) {
            break;
        }
        // Once set, tampered stays set for the rest of the file: no later pair is listed and
        // names_good ends false.
        tampered = tampered || !usable;
        if (active) {
            // The name is saved because reading the value overwrites load.data; only the active
            // set needs it.
            std::memcpy(load.name_text.data(), load.data.data(), ki_record_read_max + 1);
        }
        if (!read_lp_record(ctx, load, lp_name, lp.get(), secondary, &no_data, &usable)) {
            fwk_error(ctx, "ki_runtime_init(): Failed reading <value> block from local properties "
                           "file");
            return false;
        }
        if (no_data != 0) {
            fwk_error(ctx,
                      "ki_runtime_init(): Local properties file contains <name> without <value>");
            return false;
        }
        tampered = tampered || !usable;
        if (!active || tampered) {
            continue; // a tampered set is dropped below; its texts need no list
        }
        const char* name = nullptr;
        const char* value = nullptr;
        // Both texts go through the list, so the N=V table's key and value both point at list
        // elements rather than at the reusable read buffers.
        if (!list_text(ctx, load, reinterpret_cast<const char*>(load.name_text.data()), &name,
                       "ki_runtime_init(): hash table lookup failed [N; N+V]",
                       "ki_runtime_init(): Failed to get keyfile name element [name]",
                       "ki_runtime_init(): Error storing <name> in hash [N+V]") ||
            !list_text(ctx, load, reinterpret_cast<const char*>(load.data.data()), &value,
                       "ki_runtime_init(): hash table lookup failed [V; N+V]",
                       "ki_runtime_init(): Failed to get keyfile name element [value]",
                       "ki_runtime_init(): Error storing <value> in hash [N+V]")) {
            return false;
        }
        // A later pair with the same name replaces the earlier value.
        if (store_in_hash(ctx, load.name_value, name, 0, 0, const_cast<char*>(value)) == 0) {
            fwk_error(ctx, "ki_runtime_init(): Error storing <name>=<value> in hash [N=V]");
            return false;
        }
    }
    // The N+V table is needed only while the active set's pairs are listed; only one set is
    // activated, so no later set needs it.
    if (active) {
        hash_table* t = load.known_strings;
        // Cleared before the free so that release_on_failure cannot free the same table a second
        // time.
        load.known_strings = nullptr;
        // The table's keys are external, so freeing it leaves the texts in the list.
        if (free_small_hash_table(ctx, t, t, 1) == 0) {
            fwk_error(ctx, "ki_runtime_init(): Failed to free external-string-key hash table "
                           "[N+V]");
            return false;
        }
        load.names_good = !tampered;
    }
    // Runs after the last record, so the whole file, records included, is proved to be the listed
    // version before the transformation data file is opened.
    if (!lp.read_unchanged() || !lp.close()) {
        return false;
    }

    runtime_stream td(ctx);
    *reading = path_join(base_directory, td_name);
    if (!td.open_listed(*reading, seen.files[ki_ds_file_index(ki_ds_type_derived, "TD")])) {
        return false;
    }
    // Reset so that a value left by the local properties validation cannot count for this file.
    opens = 0;
    if (load.auth.validate(ctx, td_name.c_str(), td.get(), passphrase, length, primary, &opens) ==
        0) {
        fwk_error(ctx, "ki_runtime_init(): Failed trying to validate transformation data file "
                       "auth block");
        return false;
    }
    if (!td.read_unchanged()) {
        return false;
    }
    // The other sets go through the same merge, into a key that is never used.
    secure_bytes& key = active && opens != 0 ? load.merged_key : load.scratch_key;
    // The key block is base_a of the transformation data auth block XOR the self-destruct key
    // block.
    for (u32 i = 0; i < ki_key_block_length; ++i) {
        key[i] = load.auth.base_a[i] ^ load.sd_data[i];
    }
    // An activated set whose transformation data block does not open leaves transforms_good false,
    // and key indirection then stays off.
    if (active && opens != 0) {
        load.transforms_good = true;
    }
    return td.close();
}

// Steps of ki_runtime_init between the base-directory check and the release
// of the catalogue: the self-destruct state, the catalogue, the activation and
// the load of every complete data set.
bool load_runtime(global_context* ctx, runtime_load& load, const char* base_directory,
                  const std::string& sd_path, const u8* passphrase, u32 length, u32 primary,
                  u32 secondary) {
    // An absent file or one the passphrase does not open is no failure here; it only leaves ready
    // false.
    sd_state sd = test_sd_file(ctx, load, sd_path, passphrase, length, primary);
    if (sd == sd_state::failed) {
        return false;
    }
    bool ready = sd == sd_state::opens;

    if (get_small_hash_table(ctx, &load.catalogue, 1, HASH_KEY_STRING) == 0) {
        fwk_error(ctx, "ki_runtime_init(): Failed to allocate string-key hash table");
        return false;
    }
    ki_ds_list list{};
    list.names = load.catalogue;
    // Fills load.seen with one entry per listed set, in the list's order, which load_data_set
    // later uses as the reference status of each file.
    if (get_ki_ds_list_w_attributes(ctx, base_directory, ki_ds_type_derived, &list, passphrase,
                                    length, primary, true, &load.seen) == 0) {
        fwk_error(ctx, "ki_runtime_init(): Failed getting data set list with attributes");
        return false;
    }

    // At most one set is activated: with a self-destruct file that opens, the
    // first complete and consistent one; without, the first homogenious one,
    // whose self-destruct file is then written again from its recovery file.
    const u32 wanted = ready
                           ? (ki_ds_attr_complete | ki_ds_attr_consistent)
                           : (ki_ds_attr_complete | ki_ds_attr_consistent | ki_ds_attr_homogenious);
    // Only the first set with every wanted bit is marked; with ready false a set also needs the
    // homogenious bit. No match leaves key indirection off.
    bool activated = false;
    for (u32 i = 0; i < list.count; ++i) {
        if ((list.elements[i].type & wanted) == wanted) {
            list.elements[i].type |= ki_ds_attr_activated;
            activated = true;
            break;
        }
    }
    if (!ready && activated) {
        // The directory was listed a moment ago, and its skipped sets told.
        if (write_sd_data_file(ctx, base_directory, passphrase, length, passphrase, length, primary,
                               false) == 0) {
            fwk_error(ctx, "ki_runtime_init(): Failed generating self-destruct data file");
            return false;
        }
        ready = true;
    }
    // Returning true with names_good and transforms_good both false lets ki_runtime_init turn key
    // indirection off, and fail the run only when it is required.
    if (!ready || !activated) {
        return true; // nothing to load: key indirection stays off
    }

    // A file that opened at the first look gave its data then; only the
    // file this run has just written is read now.
    sd = sd == sd_state::opens ? sd : test_sd_file(ctx, load, sd_path, passphrase, length, primary);
    if (sd == sd_state::failed) {
        return false;
    }
    if (sd == sd_state::absent) {
        fwk_error(ctx, "ki_runtime_init(): Self-Destruct data file does not exist, but was there "
                       "earlier");
        return false;
    }
    if (sd == sd_state::does_not_open) {
        fwk_error(ctx, "ki_runtime_init(): Self-Destruct data file password does not match, but "
                       "it matched earlier");
        return false;
    }
    // The two pair tables are made only when there is an activated set to load.
    if (get_small_hash_table(ctx, &load.known_strings, 1, HASH_KEY_EXTERNAL) == 0) {
        fwk_error(ctx,
                  "ki_runtime_init(): Failed to allocate external-string-key hash table [N+V]");
        return false;
    }
    if (get_small_hash_table(ctx, &load.name_value, 1, HASH_KEY_EXTERNAL) == 0) {
        fwk_error(ctx,
                  "ki_runtime_init(): Failed to allocate external-string-key hash table [N=V]");
        return false;
    }
    // Every complete set is read in full, active or not. Another set that
    // cannot be read is skipped with one message: its damage is no failure of
    // this run's set.
    for (u32 i = 0; i < list.count; ++i) {
        const ki_ds_element& element = list.elements[i];
        if ((element.type & ki_ds_attr_complete) == 0) {
            continue;
        }
        std::string reading;
        // A failure of the activated set fails the whole run.
        if ((element.type & ki_ds_attr_activated) != 0) {
            if (!load_data_set(ctx, load, base_directory, element, load.seen[i], passphrase, length,
                               primary, secondary, &reading)) {
                return false;
            }
            continue;
        }
        bool read = false;
        {
            // Messages of a non-active set's load are held back while it runs, so its failure
            // shows only as the one message below.
            output_paused quiet(ctx);
            read = load_data_set(ctx, load, base_directory, element, load.seen[i], passphrase,
                                 length, primary, secondary, &reading);
        }
        // reading holds the path of whichever file of the set failed, local properties or
        // transformation data.
        if (!read) {
            fwk_errorf(ctx,
                       "ki_runtime_init(): Data set file \"%s\" cannot be read; its data set is "
                       "skipped",
                       shown_text(reading).c_str());
        }
    }
    return true;
}

// Clears the caller's pointers before freeing, so a second release of the same list finds it empty
// and returns true.
bool release_list(global_context* ctx, keyfile_name_elem*& first, keyfile_name_elem*& last) {
    keyfile_name_elem* f = first;
    keyfile_name_elem* l = last;
    first = nullptr;
    last = nullptr;
    if (f == nullptr) {
        return true;
    }
    // The pool wipes every text it takes back.
    return free_keyfile_name_elem(ctx, f, l) != 0;
}

// Same pattern for a table: the pointer is cleared first and a null table counts as released.
bool release_table(global_context* ctx, hash_table*& table) {
    hash_table* t = table;
    table = nullptr;
    return t == nullptr || free_small_hash_table(ctx, t, t, 1) != 0;
}

// Returns everything of a failed load to the pools.
void release_on_failure(global_context* ctx, runtime_load& load) {
    // Each release is tried even when an earlier one failed, so one failing pool does not keep the
    // others' blocks.
    if (!release_table(ctx, load.name_value)) {
        fwk_error(ctx, "ki_runtime_init(): Failed to free external-string-key hash table [N=V; "
                       "err]");
    }
    if (!release_table(ctx, load.known_strings)) {
        fwk_error(ctx, "ki_runtime_init(): Failed to free external-string-key hash table [N+V; "
                       "err]");
    }
    if (!release_table(ctx, load.catalogue)) {
        fwk_error(ctx, "ki_runtime_init(): Failed to free string-key hash table [err]");
    }
    if (!release_list(ctx, load.first, load.last)) {
        fwk_error(ctx, "ki_runtime_init(): Failed to free list of <name>s and <value>s [err]");
    }
}

// Consumes the self-destruct file: overwritten, synced and removed. A path that
// is not a regular file is left alone and fails the run.
bool remove_sd_file(global_context* ctx, const std::string& sd_path) {
    // A file that no longer exists counts as consumed.
    bool not_regular = false;
    const int err = wipe_and_remove_file(sd_path.c_str(), &not_regular);
    if (err == 0 || err == ENOENT) {
        return true;
    }
    fwk_errorf(ctx, "ki_runtime_init():\n  Error removing file \"%s\"",
               shown_text(sd_path).c_str());
    // The not-regular flag picks the message: a path that is not a regular file gets an
    // explanation instead of a system error.
    if (not_regular) {
        fwk_print(ctx, "\nIt is not a regular file; it was left in place.\n\n");
    } else {
        fwk_print_system_error(ctx, err);
    }
    return false;
}

} // namespace

// ---- settings ----------------------------------------------------------------------------------

u8 set_ki_base_dir(global_context* ctx, const char* path) {
    // A null context cannot carry a message, so null_context_error reports it and gives the
    // result.
    if (ctx == nullptr) {
        return null_context_error("set_ki_base_dir");
    }
    if (path == nullptr) {
        fwk_error(ctx, "set_ki_base_dir(): Key Indirection base directory full pathname pointer "
                       "may not be null");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "set_ki_base_dir");
    if (crypt == nullptr) {
        return 0;
    }
    // The given text is cut at max_path_length characters before its macros are expanded.
    std::string value(path, strnlen(path, max_path_length));
    if (expand_path_macros(ctx, &value, static_cast<u32>(max_path_length), 0) == 0) {
        fwk_error(ctx, "set_ki_base_dir(): failed trying to expand path macros");
        return 0;
    }
    // An empty result clears the setting and succeeds; ki_runtime_init then fails unless key
    // indirection is disabled.
    if (value.empty()) {
        crypt->ki_base_directory.clear();
        return 1;
    }
    // The directory is stored only when both its length and the directory check pass; on failure
    // the old setting stays.
    if (!directory_length_ok(ctx, "set_ki_base_dir", "Key Indirection base directory", value,
                             ki_base_dir_max_length) ||
        !directory_accepted(
            ctx, validate_directory, value,
            "set_ki_base_dir(): Invalid key indirection base directory specified")) {
        return 0;
    }
    crypt->ki_base_directory = value;
    return 1;
}

u8 get_ki_base_dir(global_context* ctx, char* out) {
    if (ctx == nullptr) {
        return null_context_error("get_ki_base_dir");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_ki_base_dir(): Key Indirection base directory full pathname pointer "
                       "may not be null");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_ki_base_dir");
    if (crypt == nullptr) {
        return 0;
    }
    const std::string& dir = crypt->ki_base_directory;
    // out must hold ki_base_dir_max_length + 1 bytes; a longer stored value is cut at that length.
    const std::size_t n = std::min<std::size_t>(dir.size(), ki_base_dir_max_length);
    std::memcpy(out, dir.data(), n);
    out[n] = '\0';
    return 1;
}

u8 set_ki_flags(global_context* ctx, u32 value) {
    if (ctx == nullptr) {
        return null_context_error("set_ki_flags");
    }
    crypt_context* crypt = registered_crypt(ctx, "set_ki_flags");
    if (crypt == nullptr) {
        return 0;
    }
    // Each field of value is taken on its own, and a zero field keeps the current one: passing
    // only ki_actual_off keeps the requested mode and switches actual off.
    u32 requested = value & ki_requested_mask;
    if (requested == 0) {
        requested = crypt->ki_flags & ki_requested_mask;
    }
    if (!valid_requested(requested)) {
        fwk_errorf(ctx, "set_ki_flags(): Invalid Key Indirection Requested flags 0x%08" PRIx32,
                   requested);
        return 0;
    }
    u32 actual = value & ki_actual_mask;
    if (actual == 0) {
        actual = crypt->ki_flags & ki_actual_mask;
    }
    if (actual != ki_actual_off && actual != ki_actual_on) {
        fwk_errorf(ctx, "set_ki_flags(): Invalid Key Indirection Actual flags 0x%08" PRIx32,
                   actual);
        return 0;
    }
    // Both fields are written together and only after both checks, so a rejected value changes
    // nothing.
    crypt->ki_flags = requested | actual;
    return 1;
}

u8 get_ki_flags(global_context* ctx, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("get_ki_flags");
    }
    if (out == nullptr) {
        fwk_error(ctx,
                  "get_ki_flags(): invalid null pointer to Key Indirection output flags variable");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_ki_flags");
    if (crypt == nullptr) {
        return 0;
    }
    *out = crypt->ki_flags;
    return 1;
}

u8 set_ki_base_dir_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_ki_base_dir_A");
    }
    // The option's text is handed to set_ki_base_dir, which does the expansion and checks.
    return text_option_callback(
        ctx, args, index, "set_ki_base_dir", "KI Base Dir", std::string::npos,
        [&](const std::string& v) { return set_ki_base_dir(ctx, v.c_str()); });
}

u8 set_ki_flags_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_ki_flags_A");
    }
    u8 result = 0;
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    u32 requested = 0;
    // The argument text must match a mode name exactly, case included.
    if (arg->value == "Disabled") {
        requested = ki_requested_disabled;
    } else if (arg->value == "Enabled") {
        requested = ki_requested_enabled;
    } else if (arg->value == "Required") {
        requested = ki_requested_required;
    } else {
        return 0; // the argument's value list admits only the three modes
    }
    // The chosen mode is shown as the hex of its flag value before set_ki_flags is called.
    return call_option_setter(ctx, "set_ki_flags",
                              option_value_line("KI Flags", strprintf("0x%08" PRIx32, requested)),
                              [&]() -> u8 { return set_ki_flags(ctx, requested); });
}

// ---- runtime -----------------------------------------------------------------------------------

u8 ki_runtime_init(global_context* ctx, const u8* passphrase, u32 passphrase_length, u32 primary,
                   u32 secondary, u32 really_random) {
    if (ctx == nullptr) {
        return null_context_error("ki_runtime_init");
    }
    const char* me = "ki_runtime_init";
    if (!not_null(ctx, passphrase,
                  "ki_runtime_init():\nInvalid null data encryption password bytes array "
                  "pointer")) {
        return 0;
    }
    // The passphrase length is checked against the data set limits before anything is read.
    if (passphrase_length < ki_ds_password_min_length ||
        passphrase_length > ki_ds_password_max_length) {
        fwk_errorf(ctx,
                   "ki_runtime_init():\n  Invalid data encryption password length %" PRIu32 ".\n"
                   "  Valid password length range is [%d, %d]",
                   passphrase_length, static_cast<int>(ki_ds_password_min_length),
                   static_cast<int>(ki_ds_password_max_length));
        return 0;
    }
    // All three generator ids are checked before any file is touched.
    if (!named_generator_id_ok(ctx, me, "Primary Pseudo-Random", primary) ||
        !named_generator_id_ok(ctx, me, "Secondary Pseudo-Random", secondary) ||
        !named_generator_id_ok(ctx, me, "Really-Random", really_random)) {
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, me);
    if (crypt == nullptr) {
        return 0;
    }
    const u32 requested = crypt->ki_flags & ki_requested_mask;
    if (!valid_requested(requested)) {
        fwk_errorf(ctx, "ki_runtime_init(): Invalid Key Indirection Requested flags 0x%08" PRIx32,
                   requested);
        return 0;
    }

    // A disabled mode touches no directory and leaves any self-destruct file in place.
    if (requested == ki_requested_disabled) {
        if (set_ki_flags(ctx, ki_actual_off) == 0) {
            fwk_error(ctx, "ki_runtime_init():\nFailed setting KI actual mode to OFF [ki "
                           "requested disabled]");
            return 0;
        }
        fwk_print(ctx, "\n\nKey Indirection feature set to \"OFF\"\n\n(Requested setting was "
                       "\"Disabled\")\n\n");
        return 1;
    }

    // An empty or invalid directory fails before the lock and the self-destruct path exist, so no
    // file is consumed on these paths.
    if (crypt->ki_base_directory.empty()) {
        fwk_error(ctx, "ki_runtime_init():\nKey indirection base directory may not be a null "
                       "string");
        return 0;
    }
    // A copy is taken, so the whole run works on one directory whatever later changes the setting.
    const std::string base_directory = crypt->ki_base_directory;
    if (validate_directory(ctx, base_directory.c_str()) == 0) {
        fwk_error(ctx, "ki_runtime_init(): Invalid key indirection base directory");
        return 0;
    }
    // From here on every way out consumes the self-destruct file, whether the
    // passphrase fits or not.
    const std::string sd_path = path_join(base_directory, ki_sd_file_name);
    // Held until the self-destruct file is consumed: no other run writes or
    // consumes it, or makes a data set here, in between.
    ki_directory_lock lock;
    // The self-destruct file is consumed even when the lock cannot be taken.
    if (!lock.take(ctx, me, "base", base_directory.c_str())) {
        remove_sd_file(ctx, sd_path);
        return 0;
    }
    runtime_load load(ctx);
    if (!load_runtime(ctx, load, base_directory.c_str(), sd_path, passphrase, passphrase_length,
                      primary, secondary)) {
        release_on_failure(ctx, load);
        remove_sd_file(ctx, sd_path);
        return 0;
    }
    // The catalogue is freed before the self-destruct file is consumed; a failure here still
    // consumes it.
    if (!release_table(ctx, load.catalogue)) {
        fwk_error(ctx, "ki_runtime_init(): Failed to free string-key hash table");
        release_on_failure(ctx, load);
        remove_sd_file(ctx, sd_path);
        return 0;
    }
    // The file is consumed before anything is handed over, so a failing removal leaves key
    // indirection off and frees the load.
    if (!remove_sd_file(ctx, sd_path)) {
        release_on_failure(ctx, load);
        return 0;
    }

    // Ownership of the table and list moves into the crypt context; clearing the load's pointers
    // keeps the releases below from freeing them.
    if (load.names_good && load.transforms_good) {
        crypt->name_key_hash = load.name_value;
        crypt->names_values_first = load.first;
        load.name_value = nullptr;
        load.first = nullptr;
        load.last = nullptr;
        // If this reseed fails, the table and list already belong to the crypt context, where
        // ki_runtime_cleanup releases them.
        if (init_rnd_gen_from_array(ctx, primary, load.merged_key.data(), ki_key_block_length) ==
            0) {
            fwk_error(ctx, "ki_runtime_init(): Failed re-initializing primary CSPRNG from merged "
                           "key");
            return 0;
        }
        if (set_ki_flags(ctx, ki_actual_on) == 0) {
            fwk_error(ctx, "ki_runtime_init(): Failed marking Key Indirection feature as enabled");
            return 0;
        }
        fwk_printf(ctx,
                   "\n\nKey Indirection feature set to \"ON\"\n\n(Requested setting was "
                   "\"%s\")\n\n",
                   requested_text(requested));
        return 1;
    }

    // Not both good: the pairs are dropped and key indirection set off, which fails the run only
    // when it is required.
    if (!release_table(ctx, load.name_value)) {
        fwk_error(ctx, "ki_runtime_init(): Failed to free external-string-key hash table [N=V]");
        return 0;
    }
    if (!release_list(ctx, load.first, load.last)) {
        fwk_error(ctx, "ki_runtime_init(): Failed to free list of <name>s and <value>s");
        return 0;
    }
    if (set_ki_flags(ctx, ki_actual_off) == 0) {
        if (requested == ki_requested_required) {
            fwk_error(ctx, "ki_runtime_init():\nFailed setting KI actual mode to OFF [ki "
                           "requested required]");
        } else {
            fwk_error(ctx, "ki_runtime_init():\nFailed setting KI actual mode to OFF [ki "
                           "requested enabled]");
        }
        return 0;
    }
    fwk_printf(ctx,
               "\n\nKey Indirection feature set to \"OFF\"\n\n(Requested setting was "
               "\"%s\")\n\n",
               requested_text(requested));
    if (requested == ki_requested_required) {
        fwk_error(ctx, "ki_runtime_init():\nKI setup was not successful, but Key Indirection is "
                       "required");
        return 0;
    }
    return 1;
}

u8 ki_modify_password_bytes(global_context* ctx, const u8* input, u32 input_length, char* generated,
                            u32* generated_length, u8* scratch, u32* randoms, u32 generator) {
    if (ctx == nullptr) {
        return null_context_error("ki_modify_password_bytes");
    }
    // Every buffer and the generator are checked before any random number is drawn.
    if (!not_null(ctx, input,
                  "ki_modify_password_bytes():\nInvalid null original password array pointer") ||
        !not_null(ctx, generated,
                  "ki_modify_password_bytes():\nInvalid null generated password array pointer") ||
        !not_null(ctx, generated_length,
                  "ki_modify_password_bytes():\nInvalid null generated password length variable "
                  "pointer") ||
        !not_null(ctx, scratch,
                  "ki_modify_password_bytes():\nInvalid null password generation scratch array "
                  "pointer") ||
        !not_null(ctx, randoms,
                  "ki_modify_password_bytes():\nInvalid null password generation randoms array "
                  "pointer") ||
        !named_generator_id_ok(ctx, "ki_modify_password_bytes", "Pseudo-Random", generator)) {
        return 0;
    }
    u32 target = 0;
    // The target follows the header's rule: an input of 20 bytes with r = 300 gives 149 + 300 mod
    // 107 = 235, larger than 20, so 235 characters; an input of 255 bytes or more keeps its own
    // length.
    if (compute_new_pw_len(ctx, input_length, &target, generator) == 0) {
        fwk_error(ctx, "ki_modify_password_bytes():\nFailed trying to compute target length for "
                       "new password");
        return 0;
    }
    // generated must hold target + 1 bytes, scratch target bytes and randoms
    // generated_password_randoms(target) numbers; the caller sizes them for the largest target it
    // can meet.
    if (generate_ascii_password(ctx, input, input_length, target, generated, scratch, randoms,
                                generator) == 0) {
        fwk_error(ctx, "ki_modify_password_bytes():\nFailed trying to generate new password");
        return 0;
    }
    *generated_length = target;
    return 1;
}

u8 ki_modify_keyfile_entries(global_context* ctx, keyfile_name_elem* first, u32 generator) {
    if (ctx == nullptr) {
        return null_context_error("ki_modify_keyfile_entries");
    }
    if (!named_generator_id_ok(ctx, "ki_modify_keyfile_entries", "Pseudo-Random", generator)) {
        return 0;
    }
    // An empty list succeeds without looking at the crypt context.
    if (first == nullptr) {
        return 1;
    }
    crypt_context* crypt = registered_crypt(ctx, "ki_modify_keyfile_entries");
    if (crypt == nullptr) {
        return 0;
    }
    hash_table* lookup = crypt->name_key_hash;
    // Room for a generated password from the longest text a special entry can
    // carry after its prefix (the generation itself refuses more than 255).
    constexpr u32 prefix_length = 3;
    constexpr u32 special_text_max = keyfile_name_max_length - prefix_length;
    secure_vector<char> generated;
    secure_bytes scratch;
    secure_vector<u32> randoms;

    // Entries are rewritten in place: a normal entry through the table as a whole, a special entry
    // only after its three prefix characters.
    for (keyfile_name_elem* e = first; e != nullptr; e = e->next) {
        u8 special = 0;
        if (is_special_entry(ctx, e->name, &special) == 0) {
            fwk_error(ctx, "ki_modify_keyfile_entries(): Failed checking to see if keyfile entry "
                           "is special");
            return 0;
        }
        if (special == 0) {
            if (replace_whole_string(ctx, lookup, e->name, keyfile_name_max_length, 0) == 0) {
                fwk_error(ctx, "ki_modify_keyfile_entries(): Failed substituting input and "
                               "redirected path [normal]");
                return 0;
            }
            continue;
        }
        char* text = e->name + prefix_length;
        // A special entry starting with B or b is substituted through the table like a normal one;
        // every other special entry gets a generated password.
        if (e->name[0] == 'B' || e->name[0] == 'b') {
            if (replace_whole_string(ctx, lookup, text, special_text_max, 0) == 0) {
                fwk_error(ctx, "ki_modify_keyfile_entries(): Failed substituting input and "
                               "redirected path [kf base dir]");
                return 0;
            }
            continue;
        }
        // Stops one past the limit, so a text longer than special_text_max shows as
        // special_text_max + 1 characters.
        const u32 length = static_cast<u32>(strnlen(text, special_text_max + 1));
        // The buffers are made once, on the first entry that needs a password, and reused for the
        // rest of the list.
        if (generated.empty()) {
            const u32 most = std::max<u32>(special_text_max, ki_generation_scratch_size);
            generated.resize(most + 1);
            scratch.resize(most);
            randoms.resize(generated_password_randoms(most));
        }
        u32 generated_length = 0;
        if (ki_modify_password_bytes(ctx, reinterpret_cast<const u8*>(text), length,
                                     generated.data(), &generated_length, scratch.data(),
                                     randoms.data(), generator) == 0) {
            fwk_error(ctx, "ki_modify_keyfile_entries(): Failed generating modified special "
                           "keyfile entry");
            return 0;
        }
        // The generated text fits after the prefix: 149 to 255 characters for a short text, the
        // text's own length otherwise, both within special_text_max.
        std::memcpy(text, generated.data(), generated_length);
        text[generated_length] = '\0';
        // The generated copy is wiped after each entry, so only the entry itself keeps the
        // password.
        generated.wipe();
    }
    return 1;
}

void ki_runtime_cleanup(global_context* ctx, u32 primary, u32 secondary) {
    if (ctx == nullptr) {
        null_context_error("ki_runtime_cleanup");
        return;
    }
    const char* me = "ki_runtime_cleanup";
    // Both checks are made first, and cleanup goes on even when one fails; only a generator with a
    // valid id is cleared.
    const bool primary_ok = named_generator_id_ok(ctx, me, "Primary Pseudo-Random", primary);
    const bool secondary_ok = named_generator_id_ok(ctx, me, "Secondary Pseudo-Random", secondary);
    crypt_context* crypt = registered_crypt(ctx, me);
    if (crypt == nullptr) {
        return;
    }
    // Key indirection is marked off before its data are released.
    if (set_ki_flags(ctx, ki_actual_off) == 0) {
        fwk_error(ctx, "ki_runtime_cleanup():\nFailed setting KI actual mode to OFF [ki requested "
                       "disabled]");
    }
    if (!release_table(ctx, crypt->name_key_hash)) {
        fwk_error(ctx, "ki_runtime_cleanup(): Failed to free external-string-key hash table [N=V]");
    }
    // The context keeps only the list's head, so the tail the pool needs is found by walking the
    // list.
    keyfile_name_elem* first = crypt->names_values_first;
    keyfile_name_elem* last = first;
    while (last != nullptr && last->next != nullptr) {
        last = last->next;
    }
    // Cleared before the release, so a second cleanup finds no list.
    crypt->names_values_first = nullptr;
    if (!release_list(ctx, first, last)) {
        fwk_error(ctx, "ki_runtime_cleanup(): Failed to free list of <name>s and <value>s");
    }
    // Each generator is cleared after the table and list are gone.
    if (primary_ok && clear_random_generator(ctx, primary, 1) == 0) {
        fwk_error(ctx, "ki_runtime_cleanup(): Failed to clear primary random number generator");
    }
    if (secondary_ok && clear_random_generator(ctx, secondary, 1) == 0) {
        fwk_error(ctx, "ki_runtime_cleanup(): Failed to clear secondary random number generator");
    }
}
