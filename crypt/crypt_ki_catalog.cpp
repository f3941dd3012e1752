/*
 * Catalogues the key-indirection data sets of a directory. Entries whose names parse as a file of
 * a data set of the wanted type are kept, with one element per data-set name through the list's
 * string-keyed hash table; the elements are sorted by name and each one's array index is written
 * into its hash node's type. get_ki_ds_list_w_attributes then judges every set twice: first
 * without the password, walking each file's blocks against its kind's layout and recording the
 * status of each file it opened; then with the password, testing the auth blocks only on files
 * that are still the ones recorded. A set is skipped when either look fails on one of its files,
 * and the whole listing fails only when the damaged set is the one the password opens. The other
 * routines count the sets, find the next free sequence number and name for a base name, refuse a
 * log file that sits among these files, and print a hash node.
 */
#include "crypt/crypt_ki_catalog.h"

#include "crypt/crypt_authfile.h"
#include "crypt/crypt_checks.h"
#include "crypt/crypt_ki_datasets.h"
#include "crypt/crypt_ki_records.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_platform_proc.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_sort.h"
#include "fwk/fwk_validate.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The one prefix of a master data set's files; prefixes_of returns this list for the master type
// and the derived list for any other type.
constexpr std::string_view master_prefixes[] = {"BP"};
// The derived files in the order their auth blocks are tested.
constexpr std::string_view derived_prefixes[] = {"SR", "TD", "LP"};
// parse_ds_file_name compares the rest of an entry to this exactly, so a name with any other
// ending is no data-set file.
constexpr std::string_view file_extension = ".txt";
// "BP_" + 10 characters + ".txt", and the same with "_" and four digits.
constexpr std::size_t bare_file_name_length = 3 + ki_ds_base_name_length + 4;
// Five more characters: the "_" and the four digits of a sequence number.
constexpr std::size_t numbered_file_name_length = bare_file_name_length + 5;

// Only the two data-set types pass; every public routine runs this before prefixes_of, which would
// treat any other value as derived.
bool type_ok(global_context* ctx, const char* routine, u32 type) {
    if (type != ki_ds_type_master && type != ki_ds_type_derived) {
        fwk_errorf(ctx,
                   "%s(): Data set type 0x%08" PRIx32 " is invalid.\n"
                   "  Valid values are 0x%08" PRIx32 " and 0x%08" PRIx32,
                   routine, type, ki_ds_type_master, ki_ds_type_derived);
        return false;
    }
    return true;
}

// Every data-set file path must fit the suite's path limit.
bool directory_length_ok(global_context* ctx, const char* routine, const char* directory) {
    // Only the length is tested here; the directory itself is tested afterwards in directory_ok.
    const std::size_t n = std::strlen(directory);
    if (n > ki_ds_directory_max_length) {
        fwk_errorf(ctx,
                   "%s(): Key indirection directory name is too long (%zu characters).\n"
                   "  Max is %" PRIu32 ", so that its data set file paths fit in %zu characters",
                   routine, n, ki_ds_directory_max_length, max_path_length);
        return false;
    }
    return true;
}

// The directory test that closes every routine's argument checks.
bool directory_ok(global_context* ctx, const char* routine, const char* directory) {
    if (!directory_length_ok(ctx, routine, directory)) {
        return false;
    }
    // Run after the length test, so an overlong name is reported as too long before the directory
    // is examined.
    if (validate_directory(ctx, directory) == 0) {
        fwk_errorf(ctx, "%s(): Invalid key indirection data set directory", routine);
        return false;
    }
    return true;
}

// Checks the password pointer, its length against the inclusive range min..max, and the generator
// ID, which may be at most max_generator_id.
bool password_ok(global_context* ctx, const char* routine, const u8* password, u32 length,
                 u32 generator) {
    if (password == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null KI DS candidate password bytes pointer", routine);
        return false;
    }
    if (length < ki_ds_password_min_length || length > ki_ds_password_max_length) {
        fwk_errorf(ctx,
                   "%s(): Invalid candidate password length %" PRIu32 ".\n"
                   "  Valid password length range is [%d, %d]",
                   routine, length, static_cast<int>(ki_ds_password_min_length),
                   static_cast<int>(ki_ds_password_max_length));
        return false;
    }
    if (generator > max_generator_id) {
        fwk_errorf(ctx,
                   "%s(): Pseudo-random generator ID too high.\n  Max is %d (input is %" PRIu32 ")",
                   routine, static_cast<int>(max_generator_id), generator);
        return false;
    }
    return true;
}

// The checks get_ki_ds_list and get_ki_ds_list_w_attributes share, before the
// directory test.
bool list_args_ok(global_context* ctx, const char* routine, const char* directory, u32 type,
                  const ki_ds_list* list) {
    if (directory == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null key indirection directory name pointer", routine);
        return false;
    }
    if (*directory == '\0') {
        fwk_errorf(ctx, "%s(): Key indirection directory name may not be a null string", routine);
        return false;
    }
    if (!type_ok(ctx, routine, type)) {
        return false;
    }
    if (list == nullptr) {
        fwk_errorf(ctx, "%s(): Key indirection data set list structure pointer may not be null",
                   routine);
        return false;
    }
    // The table deduplicates the names as entries are parsed, so it must exist and take string
    // keys.
    if (list->names == nullptr) {
        fwk_errorf(ctx, "%s(): Key indirection data set hash table pointer may not be null",
                   routine);
        return false;
    }
    if (list->names->key_kind != HASH_KEY_STRING) {
        fwk_errorf(
            ctx, "%s(): Hash key type %" PRIu32 " is invalid.\n  The only valid value is %" PRIu32,
            routine, list->names->key_kind, HASH_KEY_STRING);
        return false;
    }
    // The list is filled from index 0, not appended to, so a list that already holds elements is
    // refused.
    if (list->count != 0) {
        fwk_errorf(ctx, "%s(): existing data set count for ki data set list must be zero", routine);
        return false;
    }
    return true;
}

// The prefixes of the type's files, in the order their auth blocks are tested.
std::span<const std::string_view> prefixes_of(u32 type) {
    if (type == ki_ds_type_master) {
        return master_prefixes;
    }
    return derived_prefixes;
}

// Printable ASCII, space through tilde; a base name with any other byte is no data-set name.
bool is_printable(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7E;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Whether a directory entry is a file of a data set of `type`; if so its
// data-set name (NUL-terminated) and sequence number.
bool parse_ds_file_name(std::string_view entry, u32 type, char* name, u32* seq_no) {
    // Only the two exact lengths qualify, e.g. "BP_ABCDEFGHIJ.txt" (17 characters) or
    // "BP_ABCDEFGHIJ_0007.txt" (22 characters).
    if (entry.size() != bare_file_name_length && entry.size() != numbered_file_name_length) {
        return false;
    }
    bool known_prefix = false;
    // For the derived type any of SR, TD or LP is accepted, so the three files of one derived set
    // all yield the same name.
    for (std::string_view p : prefixes_of(type)) {
        known_prefix = known_prefix || entry.substr(0, 2) == p;
    }
    if (!known_prefix || entry[2] != '_') {
        return false;
    }
    const std::string_view base = entry.substr(3, ki_ds_base_name_length);
    for (char c : base) {
        if (!is_printable(c)) {
            return false;
        }
    }
    std::string_view rest = entry.substr(3 + ki_ds_base_name_length);
    u32 seq = 0;
    std::size_t name_length = ki_ds_base_name_length;
    // Nine characters left means "_", four digits and ".txt"; any other remainder must be ".txt"
    // alone, which the test below enforces.
    if (rest.size() == numbered_file_name_length - bare_file_name_length + 4) {
        if (rest[0] != '_') {
            return false;
        }
        for (std::size_t i = 1; i <= 4; ++i) {
            if (!is_digit(rest[i])) {
                return false;
            }
            // Decimal digits by value: a leading zero never makes them octal.
            seq = seq * 10 + static_cast<u32>(rest[i] - '0');
        }
        rest.remove_prefix(5);
        // The kept name then includes the suffix: "BP_ABCDEFGHIJ_0007.txt" yields the name
        // "ABCDEFGHIJ_0007" and seq_no 7, while a bare name yields seq_no 0.
        name_length = ki_ds_name_max_length;
    }
    if (rest != file_extension) {
        return false;
    }
    // name must hold name_length plus one bytes; the callers shown pass buffers of
    // ki_ds_name_size.
    std::memcpy(name, entry.data() + 3, name_length);
    name[name_length] = '\0';
    *seq_no = seq;
    return true;
}

// Builds "<prefix>_<name>.txt" inside directory; name may carry its sequence suffix, so the path
// is that of the entry the listing parsed.
std::string ds_file_path(const char* directory, std::string_view prefix, const char* name) {
    std::string file_name(prefix);
    file_name += '_';
    file_name += name;
    file_name += file_extension;
    return path_join(directory, file_name);
}

// Adapter from the sort's untyped comparison to compare_ki_ds_elements.
u8 compare_ds_pointers(global_context* ctx, const void* left, const void* right, int* result) {
    return compare_ki_ds_elements(ctx, static_cast<const ki_ds_element*>(left),
                                  static_cast<const ki_ds_element*>(right), result);
}

// Outcome of testing one data-set file against the password.
enum class block_test { opens, does_not_open, failed };

// Opens the file, checks through its stream that it is the file recorded in listed (when given),
// lets work validate the auth block with the password, then checks that the rest of the file is
// unchanged against the listed status, or against the opened one when nothing was listed. Any
// failure is reported and yields failed; otherwise the validation's flag picks opens or
// does_not_open.
block_test test_ds_file(global_context* ctx, const std::string& path, const char* file_name,
                        const u8* password, u32 password_length, u32 generator, ki_auth_work& work,
                        const char* check_failed, const file_status* listed) {
    // A link in the place of a data-set file is not followed.
    unique_file in;
    if (int err = open_private_stream(path.c_str(), open_how::read, in); err != 0) {
        fwk_errorf(ctx, "get_ki_ds_attributes(): Error opening file:\n%s\n",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return block_test::failed;
    }
    // The password is tried on the file the listing examined, as it was then:
    // a file put in its place since, or changed, is judged by neither look.
    file_status opened;
    // The status comes from the open stream, so it describes the file actually read, not whatever
    // the path names by now.
    if (int err = stream_status(in.get(), opened); err != 0) {
        fwk_errorf(ctx, "get_ki_ds_attributes(): Error calling fstat() for file \"%s\"",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return block_test::failed;
    }
    // listed is null when the caller recorded nothing; only the checks against the opened status
    // then apply.
    if (listed != nullptr && !same_file(*listed, opened)) {
        fwk_errorf(ctx,
                   "get_ki_ds_attributes(): The file was replaced while the data sets were "
                   "read:\n\n%s\n",
                   shown_text(path).c_str());
        return block_test::failed;
    }
    u8 ok = 0;
    // A validation that fails is told apart from a password that does not open: the return value
    // carries the first, ok the second.
    if (work.validate(ctx, file_name, in.get(), password, password_length, generator, &ok) == 0) {
        fwk_error(ctx, check_failed);
        // After a failed validation the stream is closed and a close error only reported; the
        // result stays failed.
        if (close_stream(in) != 0) {
            fwk_errorf(ctx, "get_ki_ds_attributes(): Error closing file:\n%s [err]\n",
                       shown_text(path).c_str());
        }
        return block_test::failed;
    }
    if (check_rest_unchanged(ctx, "get_ki_ds_attributes", path.c_str(), in.get(),
                             listed != nullptr ? *listed : opened) == 0) {
        return block_test::failed;
    }
    if (close_stream(in) != 0) {
        fwk_errorf(ctx, "get_ki_ds_attributes(): Error closing file:\n%s\n",
                   shown_text(path).c_str());
        return block_test::failed;
    }
    return ok != 0 ? block_test::opens : block_test::does_not_open;
}

// get_ki_ds_attributes once its arguments have passed; the path of a file
// that could not be read goes to failed_file (when given).
u8 attributes_of(global_context* ctx, const char* directory, u32 type, const char* name,
                 const u8* candidate_password, u32 password_length, u32 generator, u8* is_complete,
                 u8* is_consistent, u8* is_homogenious, std::string* failed_file,
                 const ki_ds_files_seen* seen = nullptr) {
    *is_complete = 0;
    *is_consistent = 0;
    *is_homogenious = 0;
    // The three outputs are cleared first, so an incomplete set returns 1 with every flag 0.
    u8 complete = 0;
    if (check_ki_ds_complete(ctx, directory, type, name, &complete) == 0) {
        fwk_error(ctx, "get_ki_ds_attributes(): Failed trying to determine if KI DS is complete");
        return 0;
    }
    // A file the listing found missing keeps the set incomplete in this
    // listing, even if it is there by now.
    for (std::string_view prefix : prefixes_of(type)) {
        // seen holds the statuses ds_damaged recorded; a prefix whose status still has kind none
        // was never opened there, so the set counts as incomplete.
        if (seen != nullptr &&
            seen->files[ki_ds_file_index(type, prefix)].kind == file_kind::none) {
            complete = 0;
        }
    }
    if (complete == 0) {
        return 1;
    }
    *is_complete = 1;

    // One work object, sized by the password length, serves every file of the set.
    ki_auth_work work(password_length);
    // Tests one file of the set: false only when the test failed, with its path then put in
    // failed_file; *opens tells whether the password opens it.
    auto test = [&](std::string_view prefix, const char* check_failed, bool* opens) {
        const std::string path = ds_file_path(directory, prefix, name);
        const std::string file_name = std::string(prefix) + "_" + name + ".txt";
        const file_status* listed =
            seen != nullptr ? &seen->files[ki_ds_file_index(type, prefix)] : nullptr;
        block_test r = test_ds_file(ctx, path, file_name.c_str(), candidate_password,
                                    password_length, generator, work, check_failed, listed);
        *opens = r == block_test::opens;
        if (r == block_test::failed && failed_file != nullptr) {
            *failed_file = path;
        }
        return r != block_test::failed;
    };

    // A master set has only its BP file: that file opening makes the set both consistent and
    // homogeneous.
    if (type == ki_ds_type_master) {
        bool bp = false;
        if (!test("BP",
                  "get_ki_ds_attributes(): Failed trying to validate auth block in master data "
                  "file",
                  &bp)) {
            return 0;
        }
        *is_consistent = bp ? 1 : 0;
        *is_homogenious = *is_consistent;
        return 1;
    }
    bool sr = false;
    bool td = false;
    bool lp = false;
    // The files are tested in the order SR, TD, LP and the first failure stops the rest; a file
    // that merely does not open stops nothing.
    if (!test("SR",
              "get_ki_ds_attributes(): Failed trying to validate self-destruct recovery auth "
              "block",
              &sr) ||
        !test("TD",
              "get_ki_ds_attributes(): Failed trying to validate transformation data auth block",
              &td) ||
        !test("LP", "get_ki_ds_attributes(): Failed trying to validate local properties auth block",
              &lp)) {
        return 0;
    }
    *is_consistent = td && lp ? 1 : 0;
    *is_homogenious = *is_consistent != 0 && sr ? 1 : 0;
    // From the flags just set: TD and LP opening with SR not gives consistent 1 and homogeneous 0;
    // all three opening gives 1 and 1.
    return 1;
}

// What a data-set file's place holds, told without the password: nothing (the
// set is not complete, as while it is being made), a sound file, or one that
// no run can use (with the reason, for the message that names it).
enum class ds_file_state { missing, sound, damaged };

// The text blocks a data-set file holds after its header, as its readers take
// them: the two halves of its auth block, then what its kind adds (the
// encrypted self-destruct data of a recovery file; the name and value records
// of a properties file, two by two, each of any length a record is read
// with). Nothing may follow them.
struct ds_file_layout {
    // Blocks of exactly extra_block_length bytes each, right after the two auth halves.
    u32 extra_blocks = 0;       // fixed blocks after the auth block
    u32 extra_block_length = 0; // and their length
    // Records may have any length the read buffer holds, and must come in name/value pairs.
    bool records = false;       // then any number of record pairs
};

// SR adds one block of ki_key_block_length; LP and BP add record pairs; TD, like any other prefix,
// ends after its auth block.
ds_file_layout layout_of(std::string_view prefix) {
    if (prefix == "SR") {
        return {1, ki_key_block_length, false};
    }
    if (prefix == "LP" || prefix == "BP") {
        return {0, 0, true};
    }
    return {};
}

// Reads the whole file through the readers of the data-set files, quietly, and
// checks it against its layout. An empty *reason means the file is sound.
void check_ds_file_blocks(global_context* ctx, std::FILE* in, std::string_view prefix,
                          std::string* reason) {
    const ds_file_layout layout = layout_of(prefix);
    // A longer block does not fit and fails the read.
    secure_bytes block(padded_record_size(ki_record_read_max));
    // Keeps the readers quiet while the file is walked; the outcome is told only through *reason.
    output_paused quiet(ctx);
    char stamp[header_timestamp_size] = {};
    // The header's timestamp is read into stamp and not used further.
    if (read_data_file_header(ctx, in, stamp, sizeof stamp, 0) == 0) {
        *reason = "its header cannot be read";
        return;
    }
    // index numbers the blocks read: 0 and 1 are the auth halves, the next extra_blocks are fixed
    // blocks, and any later ones are records when the layout has them and unexpected otherwise.
    for (u32 index = 0;; ++index) {
        const bool auth_half = index < 2;
        const bool fixed = !auth_half && index < 2 + layout.extra_blocks;
        const bool record = !auth_half && !fixed && layout.records;
        const bool expected = auth_half || fixed || record;
        u32 length = 0;
        // A failed read of an expected block means the format is wrong; of a block past the
        // layout, that the file has trailing data.
        if (text_file_to_binary(ctx, in, text_format_mime, block.data(), &length,
                                static_cast<u32>(block.size())) == 0) {
            *reason = expected ? "its data are not in the data set file format"
                               : "it holds more than a data set file holds";
            return;
        }
        // A zero-length block ends the file. It is complete once every fixed block is read and an
        // even number of records follows: an LP file ending at index 4 (one pair) is sound, one
        // ending at index 3 ends before its data does; an SR file ending at index 3 is sound.
        if (length == 0) {
            const bool complete = index >= 2 + layout.extra_blocks &&
                                  (!layout.records || (index - 2 - layout.extra_blocks) % 2 == 0);
            if (!complete) {
                *reason = index == 0 ? "it holds no data" : "it ends before its data does";
            }
            return;
        }
        // A nonempty block past the layout, such as block 3 of an SR or TD file, is trailing data.
        if (!expected) {
            *reason = "it holds more than a data set file holds";
            return;
        }
        // Record lengths are not checked; only auth halves and fixed blocks have a required
        // length.
        if (record) {
            continue;
        }
        const u32 wanted = auth_half ? ki_auth_block_length : layout.extra_block_length;
        // A short block counts as truncation and a long one as a wrong format, e.g. a second auth
        // half shorter than ki_auth_block_length ends before its data does.
        if (length != wanted) {
            *reason = length < wanted ? "it ends before its data does"
                                      : "its data are not in the data set file format";
            return;
        }
    }
}

// The state of data-set file `path` (of kind `prefix`): missing, sound, or
// damaged with the reason in *reason.
ds_file_state examine_ds_file(global_context* ctx, const std::string& path, std::string_view prefix,
                              std::string* reason, file_status* opened) {
    file_status st;
    // lstat, so a link in the file's place is seen as a link and not followed; only a not-found
    // error counts as missing, any other error as damage.
    if (int err = plat_lstat(path.c_str(), st); err != 0) {
        if (is_not_found_error(err)) {
            return ds_file_state::missing;
        }
        *reason = sys_error_text(err);
        return ds_file_state::damaged;
    }
    if (st.kind == file_kind::directory) {
        *reason = "a directory is in its place";
        return ds_file_state::damaged;
    }
    if (st.kind != file_kind::regular) {
        // Links are not followed: a link in a file's place is no data-set file.
        *reason = "it is no regular file (a link, a FIFO or a device is in its place)";
        return ds_file_state::damaged;
    }
    unique_file in;
    // The entry may have been replaced between the lstat and this open; an open that refuses a
    // non-regular file or a link (ELOOP) gets the same reason as the lstat test.
    if (int err = open_private_stream(path.c_str(), open_how::read, in); err != 0) {
        *reason = err == not_regular_file_error || err == ELOOP
                      ? "it is no regular file (a link, a FIFO or a device is in its place)"
                      : sys_error_text(err);
        return ds_file_state::damaged;
    }
    // *opened is filled from the open stream and is what attributes_of later requires the tested
    // file to match; when the file is not opened it is left as it was.
    if (int err = stream_status(in.get(), *opened); err != 0) {
        *reason = sys_error_text(err);
        return ds_file_state::damaged;
    }
    check_ds_file_blocks(ctx, in.get(), prefix, reason);
    // Only after a sound walk is the rest read to its end and the stream checked against *opened
    // with that byte count, so a file changed during the walk counts as damaged.
    if (reason->empty()) {
        // What the blocks said is of one version of the file.
        output_paused quiet(ctx);
        u64 bytes_read = 0;
        if (int err = read_to_end(in.get(), &bytes_read); err != 0) {
            *reason = sys_error_text(err);
        } else if (check_file_unchanged(ctx, "get_ki_ds_list_w_attributes", path.c_str(), in.get(),
                                        *opened, bytes_read) == 0) {
            *reason = "it was changed while it was read";
        }
    }
    // A close error becomes the reason only when nothing else has.
    if (int err = close_stream(in); err != 0 && reason->empty()) {
        *reason = sys_error_text(err);
    }
    return reason->empty() ? ds_file_state::sound : ds_file_state::damaged;
}

// Whether every file of data set `name` is there; if so and one of them
// cannot be used, its path and why. A set with a file missing is not
// complete: that is no damage (a set being made lacks its last file).
bool ds_damaged(global_context* ctx, const char* directory, u32 type, const char* name,
                std::string* path, std::string* reason, ki_ds_files_seen* seen) {
    std::string first_path;
    std::string first_reason;
    // Only the first damaged file is reported, but the files are examined until one is missing, so
    // seen gets every status that can be recorded.
    for (std::string_view prefix : prefixes_of(type)) {
        const std::string p = ds_file_path(directory, prefix, name);
        std::string why;
        switch (
            examine_ds_file(ctx, p, prefix, &why, &seen->files[ki_ds_file_index(type, prefix)])) {
        // A missing file ends the search at once, returning false even when an earlier file was
        // damaged: the set is incomplete, not damaged.
        case ds_file_state::missing:
            return false;
        case ds_file_state::damaged:
            if (first_path.empty()) {
                first_path = p;
                first_reason = why;
            }
            break;
        case ds_file_state::sound:
            break;
        }
    }
    if (first_path.empty()) {
        return false;
    }
    *path = first_path;
    *reason = first_reason;
    return true;
}

// A list of a routine's own, around a table from the pool.
struct scoped_list {
    // The table comes from the pool and list starts zeroed, so its count is 0 as list_args_ok
    // requires; the caller sets its names pointer.
    explicit scoped_list(global_context* ctx) : table(ctx) {}
    pooled_small_table table;
    ki_ds_list list{};
};

} // namespace

// Position of prefix in its type's list, which is the index of its status in ki_ds_files_seen:
// derived TD gives 1, and a prefix not in the list gives 0.
u32 ki_ds_file_index(u32 type, std::string_view prefix) {
    const std::span<const std::string_view> prefixes = prefixes_of(type);
    for (u32 i = 0; i < prefixes.size(); ++i) {
        if (prefixes[i] == prefix) {
            return i;
        }
    }
    return 0;
}

// Returns 1 when the log file lies elsewhere or has another name; fails, after refusing the log,
// only when the log would be the self-destruct file or a data-set file of either type in that
// directory.
u8 refuse_log_among_ki_files(global_context* ctx, const char* directory) {
    if (ctx == nullptr) {
        return null_context_error("refuse_log_among_ki_files");
    }
    std::string log_name;
    if (!log_file_in_directory(ctx, directory, &log_name)) {
        return 1;
    }
    if (log_name != ki_sd_file_name && !is_ki_ds_file_name(log_name)) {
        return 1;
    }
    const std::string log = shown_log_path(ctx);
    refuse_log_file(ctx);
    fwk_errorf(ctx,
               "The log file \"%s\" is the key-indirection file \"%s\" of the data-set directory "
               "\"%s\": a file the run reads or writes is never its log, so the log was not "
               "written (give LogDirectory=<dir> or LogFile=<name> for another log file)",
               log.c_str(), shown_text(log_name).c_str(), shown_text(directory).c_str());
    return 0;
}

// A name of either type qualifies; name and seq_no are only scratch space.
bool is_ki_ds_file_name(std::string_view file_name) {
    char name[ki_ds_name_size];
    u32 seq_no = 0;
    return parse_ds_file_name(file_name, ki_ds_type_master, name, &seq_no) ||
           parse_ds_file_name(file_name, ki_ds_type_derived, name, &seq_no);
}

u8 compare_ki_ds_elements(global_context* ctx, const ki_ds_element* a, const ki_ds_element* b,
                          int* result) {
    if (ctx == nullptr) {
        return null_context_error("compare_ki_ds_elements");
    }
    if (!not_null(ctx, a, "compare_ki_ds_elements(): Invalid null first element pointer") ||
        !not_null(ctx, b, "compare_ki_ds_elements(): Invalid null second element pointer") ||
        !not_null(ctx, result,
                  "compare_ki_ds_elements(): Invalid null comparison result pointer")) {
        return 0;
    }
    // strcmp's sign normalized to -1, 0 or 1; the names end at their NUL, so "ABCDEFGHIJ" sorts
    // before "ABCDEFGHIJ_0001".
    const int c = std::strcmp(a->name, b->name);
    *result = c < 0 ? -1 : (c > 0 ? 1 : 0);
    return 1;
}

u8 get_ki_ds_list(global_context* ctx, const char* directory, u32 type, ki_ds_list* list) {
    if (ctx == nullptr) {
        return null_context_error("get_ki_ds_list");
    }
    const char* me = "get_ki_ds_list";
    // The log check comes before the listing, so the log file never sits among the files read.
    if (!list_args_ok(ctx, me, directory, type, list) || !directory_ok(ctx, me, directory) ||
        refuse_log_among_ki_files(ctx, directory) == 0) {
        return 0;
    }

    // A listing that failed says nothing of the data sets there: taken as an
    // empty directory it would report a data set that exists as missing.
    std::vector<std::string> entries;
    if (int err = list_directory(directory, entries); err != 0) {
        fwk_errorf(ctx, "get_ki_ds_list(): Error listing directory \"%s\"",
                   shown_text(directory).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    hash_table* table = list->names;
    // Entries of another type or shape are skipped; the first file of each data-set name stores
    // the name, with its sequence number in the node's other field.
    for (const std::string& entry : entries) {
        char name[ki_ds_name_size];
        u32 seq_no = 0;
        if (!parse_ds_file_name(entry, type, name, &seq_no)) {
            continue;
        }
        hash_node* node = nullptr;
        if (find_in_hash(ctx, table, name, &node) == 0) {
            fwk_error(ctx, "get_ki_ds_list(): Error looking up data set name in hash [pre-insert]");
            return 0;
        }
        if (node != nullptr) {
            continue; // the same data set, seen through another of its files
        }
        if (store_in_hash(ctx, table, name, 0, static_cast<s32>(seq_no), list->elements) == 0) {
            fwk_error(ctx, "get_ki_ds_list(): Error storing data set name in hash [insert]");
            return 0;
        }
    }

    hash_table_iterator it;
    if (get_first_hash_entry(ctx, table, &it) == 0) {
        return 0;
    }
    // The hash yields the names in its own order; the count is checked before each write, so a
    // name past ki_ds_max_count fails the listing.
    for (; it.node != nullptr;) {
        if (list->count >= ki_ds_max_count) {
            fwk_error(ctx, "get_ki_ds_list(): Too many data sets in current directory");
            return 0;
        }
        ki_ds_element& e = list->elements[list->count];
        e.type = type;
        e.seq_no = static_cast<u32>(it.node->other);
        // Every key was stored from a parsed name of at most 15 characters.
        std::memset(e.name, 0, sizeof e.name);
        std::memcpy(e.name, it.node->key_text, strnlen(it.node->key_text, ki_ds_name_max_length));
        ++list->count;
        if (get_next_hash_entry(ctx, &it) == 0) {
            return 0;
        }
    }

    // Pointers to the elements are sorted, not the elements themselves.
    const u32 n = list->count;
    std::array<void*, ki_ds_max_count> order{};
    std::array<void*, ki_ds_max_count> work{};
    for (u32 i = 0; i < n; ++i) {
        order[i] = &list->elements[i];
    }
    if (n > 0 && sort_abstract_array(ctx, compare_ds_pointers, order.data(), work.data(), n) == 0) {
        fwk_error(ctx, "get_ki_ds_list(): Abstract sort on key indirection data set names failed");
        return 0;
    }
    // The sorted order is copied out before it is written back: the pointers refer into
    // list->elements, so writing in place would overwrite entries still to be read.
    std::vector<ki_ds_element> sorted(n);
    for (u32 i = 0; i < n; ++i) {
        sorted[i] = *static_cast<const ki_ds_element*>(order[i]);
    }
    for (u32 i = 0; i < n; ++i) {
        list->elements[i] = sorted[i];
    }

    // Each name's hash node then records its element's index in type, so a lookup by name finds
    // the element's place in the sorted array.
    for (u32 i = 0; i < n; ++i) {
        hash_node* node = nullptr;
        if (find_in_hash(ctx, table, list->elements[i].name, &node) == 0) {
            fwk_errorf(ctx,
                       "get_ki_ds_list(): Error looking up data set name \"%s\" in hash [from arr]",
                       shown_text(list->elements[i].name).c_str());
            return 0;
        }
        if (node == nullptr) {
            fwk_error(ctx, "get_ki_ds_list(): Data set name from array not found in hash");
            return 0;
        }
        node->type = i;
    }
    return 1;
}

u8 get_ki_ds_list_w_attributes(global_context* ctx, const char* directory, u32 type,
                               ki_ds_list* list, const u8* candidate_password, u32 password_length,
                               u32 generator, bool tell_skipped,
                               std::vector<ki_ds_files_seen>* seen) {
    if (ctx == nullptr) {
        return null_context_error("get_ki_ds_list_w_attributes");
    }
    const char* me = "get_ki_ds_list_w_attributes";
    if (!list_args_ok(ctx, me, directory, type, list) ||
        !password_ok(ctx, me, candidate_password, password_length, generator) ||
        !directory_ok(ctx, me, directory)) {
        return 0;
    }
    if (get_ki_ds_list(ctx, directory, type, list) == 0) {
        fwk_error(ctx, "get_ki_ds_list_w_attributes(): Failed reading key indirection data set "
                       "info");
        return 0;
    }
    // seen gets one entry per listed set, in the sorted order.
    if (seen != nullptr) {
        seen->assign(list->count, ki_ds_files_seen{});
    }
    for (u32 i = 0; i < list->count; ++i) {
        ki_ds_element& e = list->elements[i];
        u8 complete = 0;
        u8 consistent = 0;
        u8 homogenious = 0;
        // A set one of whose files cannot be read, or is not what its
        // writer left (cut short, added to, something else in its place), is
        // left without attributes, so that no one uses it, and the others
        // stay usable. Its damage is told whatever the password: a set that
        // silently went missing would look like a wrong password. Only the
        // set the password opens fails the listing: its owner must not go on
        // as if there were none.
        std::string failed_file;
        std::string reason;
        ki_ds_files_seen files;
        // First look, without the password: the layout and sameness of each file, with what was
        // opened recorded in files.
        const bool damaged =
            ds_damaged(ctx, directory, type, e.name, &failed_file, &reason, &files);
        u8 got = 0;
        {
            // Second look, quiet and with the password, against the statuses just recorded; unread
            // receives the path of a file the test could not read.
            output_paused quiet(ctx);
            std::string unread;
            got = attributes_of(ctx, directory, type, e.name, candidate_password, password_length,
                                generator, &complete, &consistent, &homogenious, &unread, &files);
            // A test failure on a set the first look found sound blames that file; when the set
            // was already damaged its first reason stands.
            if (!damaged && got == 0 && !unread.empty()) {
                failed_file = unread;
                reason = "it cannot be opened, or it was replaced or changed while it was read";
            }
        }
        if (seen != nullptr) {
            (*seen)[i] = files;
        }
        // A failure with no file to blame says nothing about the data, so the listing fails.
        if (!damaged && got == 0 && failed_file.empty()) {
            fwk_error(ctx, "get_ki_ds_list_w_attributes(): Failed getting data set attributes");
            return 0;
        }
        // complete and consistent together mean the password opens this set, so its damage cannot
        // be passed over.
        if (damaged && got != 0 && complete != 0 && consistent != 0) {
            fwk_errorf(ctx,
                       "get_ki_ds_list_w_attributes(): Data set file \"%s\" cannot be read (%s), "
                       "and its data set is the one the password opens",
                       shown_text(failed_file).c_str(), reason.c_str());
            return 0;
        }
        // Any other damaged or unreadable set keeps its bare type with no attribute bits, and is
        // reported only when tell_skipped is set.
        if (damaged || got == 0) {
            if (tell_skipped) {
                fwk_errorf(ctx,
                           "get_ki_ds_list_w_attributes(): Data set file \"%s\" cannot be read "
                           "(%s); its data set is skipped",
                           shown_text(failed_file).c_str(), reason.c_str());
            }
            continue;
        }
        // Attribute bits are ORed into the element's type, which holds the data-set type.
        e.type |= (complete != 0 ? ki_ds_attr_complete : 0) |
                  (consistent != 0 ? ki_ds_attr_consistent : 0) |
                  (homogenious != 0 ? ki_ds_attr_homogenious : 0);
    }
    return 1;
}

u8 get_ki_ds_attributes(global_context* ctx, const char* directory, u32 type, const char* name,
                        const u8* candidate_password, u32 password_length, u32 generator,
                        u8* is_complete, u8* is_consistent, u8* is_homogenious) {
    if (ctx == nullptr) {
        return null_context_error("get_ki_ds_attributes");
    }
    const char* me = "get_ki_ds_attributes";
    if (!not_null(ctx, directory,
                  "get_ki_ds_attributes(): Invalid null key indirection directory name pointer") ||
        !not_empty(ctx, directory,
                   "get_ki_ds_attributes(): Key indirection directory name may not be a null "
                   "string") ||
        !type_ok(ctx, me, type) ||
        !not_null(ctx, name,
                  "get_ki_ds_attributes(): Invalid null key indirection data set name pointer") ||
        !not_empty(ctx, name,
                   "get_ki_ds_attributes(): Key indirection data set name may not be a null "
                   "string") ||
        !password_ok(ctx, me, candidate_password, password_length, generator) ||
        !not_null(ctx, is_complete,
                  "get_ki_ds_attributes(): Invalid null pointer to is-complete flag variable") ||
        !not_null(ctx, is_consistent,
                  "get_ki_ds_attributes(): Invalid null pointer to is-consistent flag variable") ||
        !not_null(ctx, is_homogenious,
                  "get_ki_ds_attributes(): Invalid null pointer to is-homogenious flag "
                  "variable") ||
        !directory_ok(ctx, me, directory)) {
        return 0;
    }
    // No recorded statuses here, so attributes_of tests whatever files are present without
    // matching them to a listing.
    return attributes_of(ctx, directory, type, name, candidate_password, password_length, generator,
                         is_complete, is_consistent, is_homogenious, nullptr);
}

u8 check_ki_ds_complete(global_context* ctx, const char* directory, u32 type, const char* name,
                        u8* is_complete) {
    if (ctx == nullptr) {
        return null_context_error("check_ki_ds_complete");
    }
    const char* me = "check_ki_ds_complete";
    if (!not_null(ctx, directory,
                  "check_ki_ds_complete(): Invalid null key indirection directory name pointer") ||
        !not_empty(ctx, directory,
                   "check_ki_ds_complete(): Key indirection directory name may not be a null "
                   "string") ||
        !type_ok(ctx, me, type) ||
        !not_null(ctx, name,
                  "check_ki_ds_complete(): Invalid null key indirection data set name pointer") ||
        !not_empty(ctx, name,
                   "check_ki_ds_complete(): Key indirection data set name may not be a null "
                   "string") ||
        !not_null(ctx, is_complete,
                  "check_ki_ds_complete(): Invalid null pointer to is-complete flag variable") ||
        !directory_ok(ctx, me, directory)) {
        return 0;
    }
    // Every prefix is tested even after one fails; the answer is 1 only when all of the type's
    // files pass.
    u8 complete = 1;
    for (std::string_view prefix : prefixes_of(type)) {
        const std::string path = ds_file_path(directory, prefix, name);
        // A missing file is an answer, not a failure: the test is silent.
        if (validate_test_ctrl_file(ctx, path.c_str()) == 0) {
            complete = 0;
        }
    }
    *is_complete = complete;
    return 1;
}

u8 get_ki_ds_nxt_seq_no(global_context* ctx, const char* directory, u32 type, const char* base_name,
                        u32* next_sequence_number) {
    if (ctx == nullptr) {
        return null_context_error("get_ki_ds_nxt_seq_no");
    }
    const char* me = "get_ki_ds_nxt_seq_no";
    if (!not_null(ctx, directory,
                  "get_ki_ds_nxt_seq_no(): Invalid null key indirection directory name pointer") ||
        !not_empty(ctx, directory,
                   "get_ki_ds_nxt_seq_no(): Key indirection directory name may not be a null "
                   "string") ||
        !type_ok(ctx, me, type) ||
        !not_null(ctx, base_name,
                  "get_ki_ds_nxt_seq_no(): Invalid null key indirection data set base name "
                  "pointer") ||
        !not_empty(ctx, base_name,
                   "get_ki_ds_nxt_seq_no(): Key indirection data set base name may not be a null "
                   "string") ||
        !not_null(ctx, next_sequence_number,
                  "get_ki_ds_nxt_seq_no(): Invalid null next sequence number variable pointer") ||
        !directory_ok(ctx, me, directory)) {
        return 0;
    }

    // A list and table of this call's own, used only for this lookup.
    scoped_list s(ctx);
    if (get_small_hash_table(ctx, s.table.out(), 1, HASH_KEY_STRING) == 0) {
        fwk_error(ctx, "get_ki_ds_nxt_seq_no(): Failed to allocate string-key hash table");
        return 0;
    }
    s.list.names = s.table.get();
    if (get_ki_ds_list(ctx, directory, type, &s.list) == 0) {
        fwk_error(ctx, "get_ki_ds_nxt_seq_no(): Failed reading key indirection data set info");
        if (!s.table.release()) {
            fwk_error(ctx, "get_ki_ds_nxt_seq_no(): Failed to free string-key hash table [err]");
        }
        return 0;
    }

    // The elements are sorted by full name, and zero-padded suffixes sort numerically after the
    // bare name, so all names of one base name lie together.
    const ki_ds_element* e = s.list.elements;
    const u32 n = s.list.count;
    auto matches = [&](u32 i) {
        return std::strncmp(e[i].name, base_name, ki_ds_base_name_length) == 0;
    };
    u32 answer = 0;
    u32 m = 0;
    // The first element that is not before the base name is its bare name or
    // its first numbered name, if the base name has any.
    while (m < n && std::strncmp(e[m].name, base_name, ki_ds_base_name_length) < 0) {
        ++m;
    }
    // Without the bare base name the bare name is free; otherwise the answer
    // follows the run of consecutive numbers that starts at it.
    if (m < n && matches(m) && e[m].seq_no == 0) {
        for (u32 i = m;; ++i) {
            // E.g. with the bare name, _0001, _0002 and _0004 present, the run stops at _0002 and
            // the answer is 3; the bare name alone gives 1, and no bare name gives 0.
            if (i + 1 == n || !matches(i + 1) || e[i + 1].seq_no > e[i].seq_no + 1) {
                answer = e[i].seq_no + 1;
                break;
            }
        }
    }
    // The answer is stored only once the table is released; a failed release returns 0 and leaves
    // it unset.
    if (!s.table.release()) {
        fwk_error(ctx, "get_ki_ds_nxt_seq_no(): Failed to free string-key hash table");
        return 0;
    }
    *next_sequence_number = answer;
    return 1;
}

u8 get_ki_ds_name(global_context* ctx, const char* directory, u32 type, const char* base_name,
                  char* new_name) {
    if (ctx == nullptr) {
        return null_context_error("get_ki_ds_name");
    }
    const char* me = "get_ki_ds_name";
    if (!not_null(ctx, directory,
                  "get_ki_ds_name(): Invalid null key indirection directory name pointer") ||
        !not_empty(ctx, directory,
                   "get_ki_ds_name(): Key indirection directory name may not be a null string") ||
        !type_ok(ctx, me, type) ||
        !not_null(ctx, base_name,
                  "get_ki_ds_name(): Invalid null key indirection data set base name pointer") ||
        !not_empty(ctx, base_name,
                   "get_ki_ds_name(): Key indirection data set base name may not be a null "
                   "string") ||
        !not_null(ctx, new_name,
                  "get_ki_ds_name(): Invalid null key indirection new data set name pointer")) {
        return 0;
    }
    // The new name must fit its 16 bytes and be one the catalogue lists again.
    const std::size_t base_length = std::strlen(base_name);
    // Printability is judged over the whole string, and a non-printable byte fails below together
    // with a wrong length.
    bool printable = true;
    for (std::size_t i = 0; i < base_length; ++i) {
        printable = printable && is_printable(base_name[i]);
    }
    if (base_length != ki_ds_base_name_length || !printable) {
        fwk_errorf(ctx,
                   "get_ki_ds_name(): Key indirection data set base name must be exactly %" PRIu32
                   " printable characters (input has %zu characters)",
                   ki_ds_base_name_length, base_length);
        return 0;
    }
    if (!directory_ok(ctx, me, directory)) {
        return 0;
    }
    u32 seq = 0;
    if (get_ki_ds_nxt_seq_no(ctx, directory, type, base_name, &seq) == 0) {
        fwk_error(ctx, "get_ki_ds_name(): Failed trying to get next data set sequence number");
        return 0;
    }
    // A run that already reaches ki_ds_max_seq_no yields one more than the maximum, and no name is
    // made.
    if (seq > ki_ds_max_seq_no) {
        fwk_errorf(
            ctx, "get_ki_ds_name(): Sequence number too high. Got %04" PRIu32 ". Max is %04" PRIu32,
            seq, ki_ds_max_seq_no);
        return 0;
    }
    if (seq == 0) {
        // The base name is copied with its NUL; a sequence number of 3 gives "ABCDEFGHIJ_0003",
        // which fits ki_ds_name_size.
        std::memcpy(new_name, base_name, ki_ds_base_name_length + 1);
    } else {
        std::snprintf(new_name, ki_ds_name_size, "%s_%04" PRIu32, base_name, seq);
    }
    return 1;
}

u8 get_ki_ds_count(global_context* ctx, const char* directory, u32 type, u32* count) {
    if (ctx == nullptr) {
        return null_context_error("get_ki_ds_count");
    }
    const char* me = "get_ki_ds_count";
    if (!not_null(ctx, directory,
                  "get_ki_ds_count(): Invalid null key indirection directory name pointer") ||
        !not_empty(ctx, directory,
                   "get_ki_ds_count(): Key indirection directory name may not be a null string") ||
        !type_ok(ctx, me, type) ||
        !not_null(ctx, count, "get_ki_ds_count(): Invalid null data set count variable pointer") ||
        !directory_ok(ctx, me, directory)) {
        return 0;
    }
    scoped_list s(ctx);
    if (get_small_hash_table(ctx, s.table.out(), 1, HASH_KEY_STRING) == 0) {
        fwk_error(ctx, "get_ki_ds_count(): Failed to allocate string-key hash table");
        return 0;
    }
    s.list.names = s.table.get();
    if (get_ki_ds_list(ctx, directory, type, &s.list) == 0) {
        fwk_error(ctx, "get_ki_ds_count(): Failed reading key indirection data set info");
        return 0;
    }
    // The count is stored only after the table is released, so a failed release returns 0 with
    // *count untouched.
    const u32 n = s.list.count;
    if (!s.table.release()) {
        fwk_error(ctx, "get_ki_ds_count(): Failed to free string-key hash table");
        return 0;
    }
    *count = n;
    return 1;
}

u8 dump_ki_nv_hash_node(global_context* ctx, hash_table* table, hash_node* node,
                        const char* prefix) {
    (void)table;
    if (ctx == nullptr) {
        return null_context_error("dump_ki_nv_hash_node");
    }
    // The prefix is cut to 63 characters; a null prefix prints nothing.
    std::string p = prefix != nullptr ? std::string(prefix).substr(0, 63) : std::string();
    if (node == nullptr) {
        return fwk_printf(ctx, "%sThe hash node pointer is null.\n", p.c_str());
    }
    // A null key or payload prints as an empty string; the payload is shown as text.
    const char* key = node->external_key != nullptr ? node->external_key : "";
    const char* payload = node->payload != nullptr ? static_cast<const char*>(node->payload) : "";
    // Both addresses are printed between ignore_value_begin and ignore_value_end.
    const std::string node_addr = fmt_ptr(node);
    const std::string payload_addr = fmt_ptr(node->payload);
    return fwk_printf(ctx,
                      "%sHash Node %s %s %s is\n%s         (Key=%s,\n%s          Type=%" PRIx32
                      ", Other=%" PRId32 ", Payload=%s %s %s\n%s          \"%s\")\n",
                      p.c_str(), ignore_value_begin, node_addr.c_str(), ignore_value_end, p.c_str(),
                      shown_text(key).c_str(), p.c_str(), node->type, node->other,
                      ignore_value_begin, payload_addr.c_str(), ignore_value_end, p.c_str(),
                      shown_text(payload).c_str());
}
