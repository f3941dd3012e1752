/*
 * Turns a list of candidate keyfiles into keyfile byte sources, one pass at a time.
 * process_keyfile_list runs the steps in a fixed order. select_keyfiles sorts the list and marks
 * the keyfiles. get_keyfile_maps draws keyspace positions over the marked files, laid end to end,
 * and records per file which positions it owns and how many bytes to read. load_keyfile_sources
 * reads those bytes and copies them into the source of each keyfile's id. The per-pass marks live
 * in the list's elements, and candidate_reset clears them on every way out. keyfile_identities
 * rechecks the found files later in the run, and the last routines write new random keyfiles.
 */
#include "crypt/crypt_kf_sampling.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_kf_discovery.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "crypt/crypt_shuffle.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_sort.h"
#include "fwk/fwk_validate.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

// Generator numbers are drawn in batches of this many; the sequence is the
// one single draws give.
constexpr u32 draw_batch = 512;

// 2^64 in the extended format, the first count that does not fit a u64.
constexpr long double two_to_64 = 18446744073709551616.0L;

// ---- output that keeps keyfile names out of the log ------------------------------------------

// Keyfile names are key material: text that shows one reaches the console
// only, and is wiped once printed.
const char* path_of(const keyfile_elem* e) {
    // An element without a name element yields an empty path, so messages about it show an empty
    // string rather than dereferencing null.
    return e->name_elem != nullptr ? e->name_elem->name : "";
}

// Says which file a failure is about: its path (`path_format`, on the console
// only), or, where paths are hidden, the keyfile entry that led to it.
void name_keyfile(global_context* ctx, bool hidden, const keyfile_elem* e,
                  const char* path_format) {
    // Hidden paths go through the ordinary output, since the entry number is not key material;
    // only the path branch is kept to the console and wiped.
    if (hidden) {
        fwk_printf(ctx, "\nKey file of keyfile entry %u\n\n", static_cast<unsigned>(e->entry));
        return;
    }
    fwk_print_console_only_wiped(ctx, strprintf(path_format, path_of(e)));
}

// Whether a file's status still shows the file discovery recorded: the same
// file (device and inode), size, modification and change time.
bool as_recorded(const file_status& st, u64 dev, u64 ino, u64 size, s64 mtime_ns, s64 ctime_ns) {
    // The kind test comes first: a directory or other non-regular file fails even when device,
    // inode and times match.
    return st.kind == file_kind::regular && st.dev == dev && st.ino == ino && st.size == size &&
           st.mtime_ns == mtime_ns && st.ctime_ns == ctime_ns;
}

// The recorded size is signed; the split checks guarantee it is at least 1 before any caller
// reaches here, so the cast keeps its value.
bool as_recorded(const file_status& st, const keyfile_elem* e) {
    return as_recorded(st, e->dev, e->ino, static_cast<u64>(e->size), e->mtime_ns, e->ctime_ns);
}

// ---- the candidate list split into keyfiles and the others -----------------------------------

struct split_list {
    // Both arrays are sized for the full candidate limit up front, so the split can index them by
    // k and h without growing them.
    std::vector<keyfile_elem*> keyfiles = std::vector<keyfile_elem*>(max_keyfile_candidates);
    std::vector<keyfile_elem*> others = std::vector<keyfile_elem*>(max_keyfile_candidates);
    u32 k = 0;     // keyfiles
    u32 h = 0;     // other candidates
    u64 vk = 0;    // total size of the keyfiles
    u64 vn = 0;    // total size of the others
    u64 total = 0; // total size of all candidates
};

// Tests before adding, so on overflow the sum is left unchanged and false is returned. Example:
// sum = max - 5 and size 6 fails; size 5 gives exactly max.
bool add_size(u64& sum, u64 size) {
    if (sum > std::numeric_limits<u64>::max() - size) {
        return false;
    }
    sum += size;
    return true;
}

// Walks the list in order into keyfiles and others, with the consistency
// checks both the mapping and the loading make before they trust the list.
bool split_candidates(global_context* ctx, const char* routine, const keyfile_list* list,
                      split_list& out) {
    // The limit test runs before the count is raised, so the error fires on the first element past
    // the limit and reports walked + 1 as the number found.
    u32 walked = 0;
    for (keyfile_elem* e = list->first; e != nullptr; e = e->next) {
        if (walked == max_keyfile_candidates) {
            fwk_printf(ctx,
                       "\n%s(): Max keyfiles candidates exceeded. Found %" PRIu32
                       ". Max is %" PRIu32 "\n",
                       routine, walked + 1, max_keyfile_candidates);
            return false;
        }
        ++walked;
        // Every range of a virtual file needs at least one byte, and the
        // totals must not wrap.
        if (e->size < 1) {
            fwk_errorf(ctx, "%s(): Invalid keyfile candidate size %" PRId64 " (min is 1)", routine,
                       e->size);
            return false;
        }
        const u64 size = static_cast<u64>(e->size);
        if (!add_size(out.total, size)) {
            fwk_errorf(ctx, "%s(): Total size of keyfile candidates exceeds %" PRIu64 " bytes",
                       routine, std::numeric_limits<u64>::max());
            return false;
        }
        if ((e->flags & keyfile_flag_keyfile) != 0) {
            // k keeps counting past the array's capacity so that the max_selected_keyfiles test
            // below still sees the true number of marked candidates.
            if (out.k < max_keyfile_candidates) {
                out.keyfiles[out.k] = e;
            }
            ++out.k;
            // The result can be ignored: vk and vn are parts of total, which has already been
            // shown to fit a u64.
            add_size(out.vk, size);
        } else {
            // h never exceeds walked, which the check above keeps within max_keyfile_candidates,
            // so this index stays inside the array.
            out.others[out.h++] = e;
            add_size(out.vn, size);
        }
    }
    // A chain longer or shorter than the header's count means the list was altered outside the
    // list routines, and neither the mapping nor the loading proceeds.
    if (walked != list->count) {
        fwk_printf(ctx,
                   "\n%s(): Corrupt keyfile candidate count.  Computed: %" PRIu32
                   "; Found: %" PRIu32 "\n",
                   routine, walked, list->count);
        return false;
    }
    if (out.k > max_selected_keyfiles) {
        fwk_printf(ctx, "\n%s(): Max keyfiles exceeded. Found %" PRIu32 ". Max is %" PRIu32 "\n",
                   routine, out.k, max_selected_keyfiles);
        return false;
    }
    return true;
}

// ---- the virtual files -----------------------------------------------------------------------

// The ranges of the candidates laid end to end in array order.
void build_map(keyfile_elem* const* elems, u32 count, physical_address_rec* map) {
    // Sizes are at least 1 and their total fits a u64, so every upper >= lower and no bound wraps.
    // Example: sizes 200 and 300 give [0,199] and [200,499].
    u64 at = 0;
    for (u32 i = 0; i < count; ++i) {
        const u64 size = static_cast<u64>(elems[i]->size);
        map[i].lower = at;
        map[i].upper = at + size - 1;
        map[i].elem = elems[i];
        at += size;
    }
}

// The binary search of the maps. It never looks at a record past the last:
// a value above every range ends the search as a failure.
bool search_map(const physical_address_rec* map, u32 count, u64 value, u32* index) {
    // bottom and top bound the records still possible, and each step moves guess halfway towards
    // the bound on the value's side. The search fails when the next guess would not move or would
    // pass the last record. Example with [0,199] and [200,499]: 350 hits record 1 at once; 100
    // goes from guess 1 to guess 0 and hits; 600 moves to guess 2, which is >= count, and fails.
    u32 bottom = 0;
    u32 top = count;
    u32 guess = count / 2;
    if (count == 0) {
        return false;
    }
    for (;;) {
        u32 next;
        if (value < map[guess].lower) {
            top = guess;
            next = bottom + (guess - bottom) / 2;
        } else if (value <= map[guess].upper) {
            *index = guess;
            return true;
        } else {
            bottom = guess;
            next = guess + (top - guess + 1) / 2;
        }
        if (next == guess || next >= count) {
            return false;
        }
        guess = next;
    }
}

// A draw of a 64-bit virtual offset: the first number is the high word.
inline u64 offset_of(u32 r1, u32 r2, u64 modulus) {
    // Two 32-bit numbers make one 64-bit value before the reduction. Example: r1 = 0, r2 = 700 and
    // modulus 500 give offset 200.
    return ((u64{r1} << 32) | r2) % modulus;
}

// Draws `pairs` pairs of numbers, batch by batch, and hands each 64-bit
// offset (mod `modulus`) to `take`. `draw_failed` reports a failed batch.
template <class Take, class Failed>
bool draw_offsets(global_context* ctx, u32 generator, u64 pairs, u64 modulus, Take take,
                  Failed draw_failed) {
    // Each batch asks for exactly twice the pairs it still needs, so the generator advances by 2 *
    // pairs numbers in all. Example: 600 pairs are drawn as batches of 256, 256 and 88.
    secure_array<u32, draw_batch> numbers;
    while (pairs > 0) {
        const u32 n = static_cast<u32>(std::min<u64>(pairs, draw_batch / 2));
        if (fill_random_array(ctx, generator, numbers.data(), 2 * n) == 0) {
            draw_failed();
            return false;
        }
        for (u32 i = 0; i < n; ++i) {
            // A false from take ends the draw at once without calling draw_failed; take has
            // already reported its own failure.
            if (!take(offset_of(numbers[2 * i], numbers[2 * i + 1], modulus))) {
                return false;
            }
        }
        pairs -= n;
    }
    return true;
}

// ---- reading one candidate -------------------------------------------------------------------

struct position_ref {
    // offset is the position's byte offset within this candidate's file.
    u64 offset;
    u32 index; // the position's place in draw order
};

// Reads the byte at every position of positions[0..count-1] from the
// candidate's file into values[0..count-1]: each distinct offset once, in
// ascending order. The file must still be a regular file at least as large as
// when it was found, so a byte never comes from another state of the file.
class candidate_reader {
public:
    // Constructing opens nothing: callers must call open(), then read(), then close(), in that
    // order. The destructor closes the descriptor when a step fails midway.
    candidate_reader(global_context* ctx, const keyfile_elem* e, bool hidden)
        : ctx_(ctx), e_(e), hidden_(hidden) {}
    ~candidate_reader() {
        if (fd_) {
            close_fd(fd_);
        }
    }
    candidate_reader(const candidate_reader&) = delete;
    candidate_reader& operator=(const candidate_reader&) = delete;

    bool open() {
        const int err = open_read_fd(path_of(e_), fd_);
        if (err != 0) {
            // A recorded file that is gone, or that may no longer be read, is
            // a file that changed, like any other.
            file_status st;
            // A plain open error is told apart from a change only for files discovery recorded:
            // stat failing, or showing another file or state, is reported as a change instead of
            // as an open error.
            if (e_->found != 0 && (plat_stat(path_of(e_), st) != 0 || !as_recorded(st, e_))) {
                fail(changed_text(), true);
                return false;
            }
            if (hidden_) {
                fwk_errorf(ctx_,
                           "load_keyfile_sources(): Error opening a key file of keyfile entry %u",
                           static_cast<unsigned>(e_->entry));
            } else {
                fwk_error_console_only_wiped(
                    ctx_, strprintf("\nload_keyfile_sources(): Error opening key file:\n%s\n",
                                    path_of(e_)));
            }
            fwk_print_system_error(ctx_, err);
            return false;
        }
        file_status st;
        // The status comes from the opened descriptor, so it describes the file actually being
        // read, even if the name has been reused since.
        if (fd_status(fd_.get(), st) != 0 || st.kind != file_kind::regular) {
            fail("load_keyfile_sources(): Key file is no longer a regular file");
            return false;
        }
        // as_found has already reported and closed on failure.
        if (!as_found(st)) {
            return false;
        }
        // This test also covers files without a recorded state. Every position was drawn below the
        // found size, so a smaller file could leave a position past its end.
        if (st.size < static_cast<u64>(e_->size)) {
            fail(strprintf("load_keyfile_sources(): Key file shrank since it was found "
                           "(%" PRIu64 " bytes, was %" PRId64 ")",
                           st.size, e_->size));
            return false;
        }
        return true;
    }

    // refs is sorted by offset, then by draw index, so equal offsets sit together and each
    // distinct offset is read once. Each value goes back to its draw index, which keeps values[]
    // in draw order. Example: positions {40, 5, 40} sort to (5,1),(40,0),(40,2); byte 5 goes to
    // values[1], and byte 40 goes to values[0] and values[2].
    bool read(const u64* positions, u32 count, position_ref* refs, u8* values) {
        for (u32 j = 0; j < count; ++j) {
            refs[j] = position_ref{positions[j], j};
        }
        std::sort(refs, refs + count, [](const position_ref& a, const position_ref& b) {
            return a.offset != b.offset ? a.offset < b.offset : a.index < b.index;
        });
        u8 value = 0;
        for (u32 j = 0; j < count; ++j) {
            if (j == 0 || refs[j].offset != refs[j - 1].offset) {
                if (!read_one(refs[j].offset, &value)) {
                    return false;
                }
            }
            values[refs[j].index] = value;
        }
        // The last byte read would otherwise stay on the stack.
        secure_wipe(&value, sizeof value);
        file_status st;
        // Checking again after the reads catches a file rewritten while its bytes were being
        // taken.
        if (fd_status(fd_.get(), st) != 0) {
            fail("load_keyfile_sources(): Error calling fstat() for key file");
            return false;
        }
        return as_found(st);
    }

    // Failure is reported here, with no suffix, and returned to the loading loop.
    bool close() {
        if (close_fd(fd_) != 0) {
            report_close_error("");
            return false;
        }
        return true;
    }

private:
    // Names only the entry number, never the path, so it can be printed even when paths are
    // hidden.
    std::string changed_text() const {
        return strprintf("load_keyfile_sources(): A keyfile of keyfile entry %u changed during "
                         "the run",
                         static_cast<unsigned>(e_->entry));
    }

    // A file that discovery recorded must still be the file it found, as it
    // was, when it is opened and once its bytes have been read: a keyfile
    // rewritten during the run would give a key that neither its old nor its
    // new bytes give again.
    bool as_found(const file_status& st) {
        // Candidates that discovery did not record have nothing to compare against and pass.
        if (e_->found == 0 || as_recorded(st, e_)) {
            return true;
        }
        fail(changed_text(), true);
        return false;
    }

    bool read_one(u64 offset, u8* value) {
        // An offset above the signed 64-bit range cannot be a file position. The message prints it
        // cast to signed, so it reads as negative.
        if (offset > static_cast<u64>(std::numeric_limits<s64>::max())) {
            fwk_errorf(ctx_,
                       "load_keyfile_sources(): Failed to seek to location %" PRId64 " in key file",
                       static_cast<s64>(offset));
            name_keyfile(ctx_, hidden_, e_, "\nFile is:\n%s\n");
            close_after_failure();
            return false;
        }
        std::size_t got = 0;
        // A positional one-byte read: a short read at end of file (got 0) counts as a failure just
        // like an error, and an error is reported as -1.
        const int err = read_at(fd_.get(), offset, value, 1, &got);
        if (err != 0 || got != 1) {
            fwk_errorf(ctx_, "load_keyfile_sources(): Expected to read one byte, got %ld instead",
                       err != 0 ? -1L : static_cast<long>(got));
            name_keyfile(ctx_, hidden_, e_, "\nKey file is \"%s\"\n\n");
            close_after_failure();
            return false;
        }
        return true;
    }

    // The failure's message, the file it is about (unless the message names
    // its entry and paths are hidden), and the file closed.
    void fail(const std::string& text, bool names_entry = false) {
        // When paths are hidden and the message already names the entry, naming the file again is
        // skipped to avoid saying the same thing twice.
        fwk_error(ctx_, text);
        if (!(hidden_ && names_entry)) {
            name_keyfile(ctx_, hidden_, e_, "\nKey file is \"%s\"\n\n");
        }
        close_after_failure();
    }

    // Only closes a descriptor that is still held; a close error here is reported with the "
    // [err]" suffix, and the original failure stays the one returned.
    void close_after_failure() {
        if (fd_ && close_fd(fd_) != 0) {
            report_close_error(" [err]");
        }
    }

    // Hidden mode names the entry number; otherwise the path goes to the console only and is
    // wiped.
    void report_close_error(const char* suffix) {
        if (hidden_) {
            fwk_errorf(ctx_,
                       "load_keyfile_sources(): Error closing a key file of keyfile entry %u%s",
                       static_cast<unsigned>(e_->entry), suffix);
        } else {
            fwk_error_console_only_wiped(
                ctx_, strprintf("\nload_keyfile_sources(): Error closing key file%s:\n%s\n", suffix,
                                path_of(e_)));
        }
    }

    global_context* ctx_;
    const keyfile_elem* e_;
    bool hidden_;
    // Holds the candidate's descriptor between open() and close(); the destructor closes it only
    // if it is still held.
    unique_fd fd_;
};

// ---- progress --------------------------------------------------------------------------------

// One dot per full 10 MiB of candidate files loaded, on the console only.
class progress_dots {
public:
    // With on false, add and finish print nothing, so callers need no checks of their own.
    progress_dots(global_context* ctx, bool on) : ctx_(ctx), on_(on) {}

    void add(u64 size) {
        if (!on_) {
            return;
        }
        // The carry lets sizes accumulate across files, and one large file can print several dots.
        // Example: with a step S, a file of 2.5 S prints two dots and carries 0.5 S to the next
        // file.
        carry_ += size;
        while (carry_ >= keyfile_progress_step) {
            carry_ -= keyfile_progress_step;
            // The first dot starts a new line under the loading header.
            std::string text = dots_ == 0 ? "\n." : ".";
            ++dots_;
            // Breaks the line after every keyfile_progress_dots_per_line dots.
            if (dots_ % keyfile_progress_dots_per_line == 0) {
                text += "\n";
            }
            fwk_print_console_only_wiped(ctx_, text);
            std::fflush(stdout);
        }
    }

    // Ends a partly filled line only; a full line already ended with its own newline.
    void finish() {
        if (dots_ > 0 && dots_ % keyfile_progress_dots_per_line != 0) {
            fwk_print_console_only_wiped(ctx_, "\n");
        }
    }

private:
    global_context* ctx_;
    bool on_;
    u64 carry_ = 0;
    u64 dots_ = 0;
};

// Puts every candidate back to a plain candidate, on every way out of a pass.
class candidate_reset {
public:
    // The destructor clears every candidate's read count, position bitmap and id, and keeps only
    // the candidate flag. After any pass, successful or not, the list holds no keyfile marks; the
    // loaded bytes live only in the byte sources.
    explicit candidate_reset(keyfile_list* list) : list_(list) {}
    ~candidate_reset() {
        for (keyfile_elem* e = list_->first; e != nullptr; e = e->next) {
            e->bytes_to_read = 0;
            secure_wipe(e->position_bitmap, sizeof e->position_bitmap);
            e->kf_id = 0;
            e->flags &= keyfile_flag_candidate;
        }
    }
    candidate_reset(const candidate_reset&) = delete;
    candidate_reset& operator=(const candidate_reset&) = delete;

private:
    keyfile_list* list_;
};

} // namespace

// ---- the read count --------------------------------------------------------------------------

bool nonkeyfile_read_count(u64 vn, u64 vk, u32 nbytes, u64* count) {
    *count = 0;
    // vk == 0 gives false with the count left at 0, which also keeps the division below from
    // dividing by zero.
    if (vk == 0) {
        return false;
    }
    // Each step rounds to the 64-bit significand of the extended format; the
    // sizes enter as doubles.
    const long double quotient = static_cast<long double>(static_cast<double>(vn)) /
                                 static_cast<long double>(static_cast<double>(vk));
    // The count is vn / vk * nbytes, rounded half up by the + 0.5 and the truncating cast.
    // Example: vn = 1000, vk = 3000, nbytes = 100 give 33.33 + 0.5, so 33.
    const long double product = quotient * static_cast<long double>(nbytes);
    const long double sum = product + 0.5L;
    // Written as a negated less-than, so any sum at or above 2^64 is refused before the cast to
    // u64, which could not hold it.
    if (!(sum < two_to_64)) {
        return false;
    }
    *count = static_cast<u64>(sum);
    return true;
}

// ---- one pass --------------------------------------------------------------------------------

u8 process_keyfile_list(global_context* ctx, keyfile_list* list, byte_source* sources,
                        u32 generator) {
    if (ctx == nullptr) {
        return null_context_error("process_keyfile_list");
    }
    if (list == nullptr) {
        fwk_error(ctx, "process_keyfile_list(): Invalid null keyfile list header pointer");
        return 0;
    }
    if (sources == nullptr) {
        fwk_error(ctx, "process_keyfile_list(): Invalid null byte sources array pointer");
        return 0;
    }
    if (!generator_id_ok(ctx, "process_keyfile_list", generator)) {
        return 0;
    }
    // An empty list succeeds before any state is touched, leaving the sources as they are.
    if (list->first == nullptr) {
        return 1;
    }
    // Declared before selection, so the marks it sets are cleared on every return below, including
    // success.
    candidate_reset reset(list);
    if (select_keyfiles(ctx, list, generator) == 0) {
        fwk_error(ctx, "process_keyfile_list(): Failed trying to select keyfiles");
        return 0;
    }
    // The keyfiles fill what the sources leave of the keyspace. Example: with 100 bytes already
    // held, nbytes is keyspace_size - 100; once the sources fill the keyspace, nbytes is 0.
    u64 filled = 0;
    for (u32 s = 0; s < byte_source_count; ++s) {
        filled += sources[s].size;
    }
    const u32 nbytes = filled >= keyspace_size ? 0 : keyspace_size - static_cast<u32>(filled);
    // physical[m] will hold the in-file offset of draw m, which is read back by
    // load_keyfile_sources through each keyfile's bitmap.
    auto physical = std::make_unique<secure_array<u64, keyspace_size>>();
    // The maps must come first: loading reads the bitmaps, read counts, ids and physical offsets
    // they set.
    if (get_keyfile_maps(ctx, list, physical->data(), generator, nbytes) == 0) {
        fwk_error(ctx, "process_keyfile_list(): Failed trying to set up keyfile mapping arrays");
        return 0;
    }
    if (load_keyfile_sources(ctx, sources, list, physical->data(), generator) == 0) {
        fwk_error(ctx, "process_keyfile_list(): Failed trying to set up keyfile byte sources");
        return 0;
    }
    return 1;
}

// ---- selection -------------------------------------------------------------------------------

u8 select_keyfiles(global_context* ctx, keyfile_list* list, u32 generator) {
    if (ctx == nullptr) {
        return null_context_error("select_keyfiles");
    }
    if (list == nullptr) {
        fwk_error(ctx, "select_keyfiles(): Invalid null keyfile list header pointer");
        return 0;
    }
    if (!generator_id_ok(ctx, "select_keyfiles", generator)) {
        return 0;
    }
    // Both arrays hold untyped pointers because sort_abstract_array sorts void pointers; work is
    // its scratch space.
    std::vector<void*> order(max_keyfile_candidates);
    std::vector<void*> work(max_keyfile_candidates);
    u32 n = 0;
    for (keyfile_elem* e = list->first; e != nullptr; e = e->next) {
        // The limit is tested before storing, so a chain longer than max_keyfile_candidates is
        // refused before it can overrun order.
        if (n == max_keyfile_candidates) {
            fwk_errorf(ctx,
                       "select_keyfiles(): Hit hard limit on kf entries (%" PRIu32
                       ") - setting up sorting array",
                       max_keyfile_candidates);
            return 0;
        }
        order[n++] = e;
    }
    if (n > 0) {
        // The chain is relinked in sorted order, so the selection and every later walk of the list
        // follow compare_keyfile_elements rather than discovery order.
        if (sort_abstract_array(ctx, compare_keyfile_elements, order.data(), work.data(), n) == 0) {
            fwk_error(ctx, "Abstract sort on keyfile pointers array failed");
            return 0;
        }
        for (u32 i = 0; i + 1 < n; ++i) {
            static_cast<keyfile_elem*>(order[i])->next = static_cast<keyfile_elem*>(order[i + 1]);
        }
        static_cast<keyfile_elem*>(order[n - 1])->next = nullptr;
        list->first = static_cast<keyfile_elem*>(order[0]);
        list->last = static_cast<keyfile_elem*>(order[n - 1]);
    } else {
        // With no elements first is already null; the tail is cleared to match.
        list->last = nullptr;
    }
    u32 walked = 0;
    // The walk after relinking checks that the sorted chain still holds exactly count elements.
    for (keyfile_elem* e = list->first; e != nullptr; e = e->next) {
        ++walked;
    }
    if (walked != list->count) {
        fwk_errorf(ctx, "select_keyfiles(): Expected list of %" PRIu32 " entries, but got %" PRIu32,
                   list->count, walked);
        return 0;
    }
    auto at = [&](u32 i) { return static_cast<keyfile_elem*>(order[i]); };
    auto marked = [&](u32 i) { return (at(i)->flags & keyfile_flag_keyfile) != 0; };

    // With at most max_selected_keyfiles candidates, all are marked and the unmark loop runs zero
    // times. Below 256, all are marked and n - max_selected_keyfiles are then unmarked. Example:
    // with 200 candidates and 128 selected, 72 rounds each unmark one.
    if (n <= max_selected_keyfiles || n < 256) {
        for (u32 i = 0; i < n; ++i) {
            at(i)->flags |= keyfile_flag_keyfile;
        }
        // Above 128, unmark N - 128 generator-chosen candidates.
        for (u32 round = max_selected_keyfiles; round < n; ++round) {
            u32 r = 0;
            if (get_random_number(ctx, generator, &r) == 0) {
                fwk_error(ctx, "select_keyfiles(): Failed to get a random number [<256]");
                return 0;
            }
            // Each round starts at a generator-chosen index and moves forward, wrapping, to the
            // first marked candidate. A full circle with none found is reported as a logic error.
            const u32 start = r % n;
            u32 i = start;
            while (!marked(i)) {
                i = (i + 1) % n;
                if (i == start) {
                    fwk_error(ctx,
                              "select_keyfiles(): Logic Error - search wrapped completely around "
                              "[<256]");
                    return 0;
                }
            }
            at(i)->flags &= static_cast<u8>(~keyfile_flag_keyfile);
        }
        return 1;
    }
    // 256 and more: mark 128 generator-chosen candidates.
    for (u32 i = 0; i < n; ++i) {
        at(i)->flags &= static_cast<u8>(~keyfile_flag_keyfile);
    }
    for (u32 round = 0; round < max_selected_keyfiles; ++round) {
        u32 r = 0;
        if (get_random_number(ctx, generator, &r) == 0) {
            return 0;
        }
        const u32 start = r % n;
        u32 i = start;
        while (marked(i)) {
            i = (i + 1) % n;
            if (i == start) {
                fwk_error(ctx, "select_keyfiles(): Logic Error - search wrapped completely around "
                               "[>=256]");
                return 0;
            }
        }
        at(i)->flags |= keyfile_flag_keyfile;
    }
    return 1;
}

// ---- maps ------------------------------------------------------------------------------------

u8 find_physical_address_rec(global_context* ctx, const physical_address_rec* map, u32 count,
                             u64 value, u32* index) {
    if (ctx == nullptr) {
        return null_context_error("find_physical_address_rec");
    }
    if (map == nullptr) {
        fwk_error(ctx,
                  "find_physical_address_rec(): Invalid null virtual-to-physical array pointer");
        return 0;
    }
    if (index == nullptr) {
        fwk_error(ctx,
                  "find_physical_address_rec(): Invalid null pointer to index of matching record");
        return 0;
    }
    // Any miss is reported as a logic error, because valid values always lie within the map's
    // ranges.
    if (!search_map(map, count, value, index)) {
        fwk_error(ctx, "find_physical_address_rec(): logic error in binary search");
        return 0;
    }
    return 1;
}

u8 get_keyfile_maps(global_context* ctx, keyfile_list* list, u64* physical, u32 generator,
                    u32 nbytes) {
    if (ctx == nullptr) {
        return null_context_error("get_keyfile_maps");
    }
    if (list == nullptr) {
        fwk_error(ctx, "get_keyfile_maps(): Invalid null keyfile list header pointer");
        return 0;
    }
    if (physical == nullptr) {
        fwk_error(ctx, "get_keyfile_maps(): Invalid null pointer to array of physical addresses");
        return 0;
    }
    if (!generator_id_ok(ctx, "get_keyfile_maps", generator)) {
        return 0;
    }
    // Every draw gets a slot of physical[] and a bit of each bitmap, so more than keyspace_size
    // draws cannot be recorded.
    if (nbytes > keyspace_size) {
        fwk_errorf(ctx,
                   "get_keyfile_maps(): Desired Keyfile Byte Count too high!  Max is %d (input is "
                   "%" PRIu32 ")",
                   static_cast<int>(keyspace_size), nbytes);
        return 0;
    }
    split_list split;
    if (!split_candidates(ctx, "get_keyfile_maps", list, split)) {
        return 0;
    }
    // Positions are drawn modulo the keyfiles' total size: without a keyfile
    // there is nothing to draw them from.
    if (split.k == 0) {
        fwk_errorf(ctx,
                   "get_keyfile_maps(): No keyfile selected among %" PRIu32
                   " candidates: cannot map %" PRIu32 " keyspace positions",
                   split.h, nbytes);
        return 0;
    }

    // Both shuffles use the same scratch buffer. The keyfiles' shuffled order fixes both their ids
    // and their place in the map.
    secure_vector<u32> shuffle_numbers(max_keyfile_candidates);
    if (scramble_void_array(ctx, generator, reinterpret_cast<void**>(split.keyfiles.data()),
                            split.k, shuffle_numbers.data()) == 0) {
        fwk_print(ctx, "\nget_keyfile_maps(): Failed to scramble list of keyfiles\n");
        return 0;
    }
    if (split.h > 0 &&
        scramble_void_array(ctx, generator, reinterpret_cast<void**>(split.others.data()), split.h,
                            shuffle_numbers.data()) == 0) {
        fwk_print(ctx, "\nget_keyfile_maps(): Failed to scramble list of non-keyfiles\n");
        return 0;
    }
    for (u32 i = 0; i < split.k; ++i) {
        // Ids are the shuffled positions 0..k-1; k is at most max_selected_keyfiles, and loading
        // refuses any id >= keyfile_ids.
        split.keyfiles[i]->kf_id = static_cast<u8>(i);
    }

    // Slots at or past nbytes stay 0 and are never looked up, since no bitmap bit points at them.
    std::fill(physical, physical + keyspace_size, u64{0});
    std::vector<physical_address_rec> map(max_keyfile_candidates);
    build_map(split.keyfiles.data(), split.k, map.data());
    u32 m = 0;
    // Draw m picks a virtual offset in [0, vk) and looks up its keyfile. Example with ranges
    // [0,199] and [200,499]: v = 350 lands in the second file, physical[m] = 150, and that file's
    // bit m and read count go up.
    const bool drew = draw_offsets(
        ctx, generator, nbytes, split.vk,
        [&](u64 v) {
            u32 rec = 0;
            if (!search_map(map.data(), split.k, v, &rec)) {
                fwk_error(ctx, "find_physical_address_rec(): logic error in binary search");
                fwk_error(ctx, "get_keyfile_maps(): Binary Search failed [V to P]");
                return false;
            }
            keyfile_elem* e = map[rec].elem;
            physical[m] = v - map[rec].lower;
            // Bits run from the most significant: m = 10 sets mask 0x20 in byte 1. Loading scans
            // them in the same order.
            e->position_bitmap[m / 8] |= static_cast<u8>(0x80u >> (m % 8));
            ++e->bytes_to_read;
            ++m;
            return true;
        },
        [&] { fwk_error(ctx, "get_keyfile_maps(): Failed to get a random number [V to P; a]"); });
    if (!drew) {
        return 0;
    }
    if (split.h == 0) {
        return 1;
    }

    // The map is cleared and rebuilt over the others alone, so offsets now run over [0, vn).
    std::fill(map.begin(), map.end(), physical_address_rec{});
    build_map(split.others.data(), split.h, map.data());
    u64 reads = 0;
    // The other candidates get draws in proportion to their share of size against the keyfiles.
    // These draws only count reads per file; the positions themselves are drawn at load time.
    if (!nonkeyfile_read_count(split.vn, split.vk, nbytes, &reads)) {
        fwk_errorf(ctx,
                   "get_keyfile_maps(): Non-keyfile read count out of range (%" PRIu64
                   " bytes of non-keyfiles, %" PRIu64 " bytes of keyfiles)",
                   split.vn, split.vk);
        return 0;
    }
    return draw_offsets(
               ctx, generator, reads, split.vn,
               [&](u64 w) {
                   u32 rec = 0;
                   if (!search_map(map.data(), split.h, w, &rec)) {
                       fwk_error(ctx, "find_physical_address_rec(): logic error in binary search");
                       fwk_error(ctx, "get_keyfile_maps(): Binary Search failed [V to P; nkf]");
                       return false;
                   }
                   keyfile_elem* e = map[rec].elem;
                   // A file's count stops at max_keyfile_reads, so no count exceeds the limit that
                   // loading enforces.
                   if (e->bytes_to_read < max_keyfile_reads) {
                       ++e->bytes_to_read;
                   }
                   return true;
               },
               [&] {
                   fwk_error(ctx,
                             "get_keyfile_maps(): Failed to get a random number [V to P; a; nkf]");
               })
               ? 1
               : 0;
}

// ---- loading ---------------------------------------------------------------------------------

u8 load_keyfile_sources(global_context* ctx, byte_source* sources, keyfile_list* list,
                        const u64* physical, u32 generator) {
    if (ctx == nullptr) {
        return null_context_error("load_keyfile_sources");
    }
    if (sources == nullptr) {
        fwk_error(ctx, "load_keyfile_sources(): Invalid null byte sources array pointer");
        return 0;
    }
    if (list == nullptr) {
        fwk_error(ctx, "load_keyfile_sources(): Invalid null keyfile list header pointer");
        return 0;
    }
    if (physical == nullptr) {
        fwk_error(ctx,
                  "load_keyfile_sources(): Invalid null pointer to array of physical addresses");
        return 0;
    }
    if (!generator_id_ok(ctx, "load_keyfile_sources", generator)) {
        return 0;
    }
    split_list split;
    if (!split_candidates(ctx, "load_keyfile_sources", list, split)) {
        return 0;
    }
    // Without a keyfile there is nothing to load, and the sources are left untouched.
    if (split.k == 0) {
        return 1;
    }

    fwk_print(ctx, "\nLoading Keyfile Data");
    const crypt_context* crypt = get_crypt(ctx);
    // With no crypt context, progress feedback is on by default.
    const bool feedback = crypt == nullptr || crypt->give_feedback != 0;
    if (feedback && split.total >= keyfile_progress_step) {
        fwk_print_console_only_wiped(
            ctx,
            strprintf("   (%" PRIu64 " Meg per . ; %" PRIu32 " . per line; expect %01.2f lines)",
                      keyfile_progress_step >> 20, keyfile_progress_dots_per_line,
                      static_cast<double>(split.total) / 671088640.0));
    }
    fwk_print(ctx, "\n");

    const bool hidden = keyfile_paths_hidden(ctx);
    // The three buffers are sized for the largest read count and reused for each candidate in
    // turn.
    secure_vector<u64> positions(max_keyfile_reads);
    secure_vector<position_ref> refs(max_keyfile_reads);
    secure_vector<u8> values(max_keyfile_reads);
    progress_dots progress(ctx, feedback);
    // Every candidate is opened and read in list order, keyfiles and others alike; only a
    // keyfile's bytes are kept.
    for (keyfile_elem* e = list->first; e != nullptr; e = e->next) {
        const bool keyfile = (e->flags & keyfile_flag_keyfile) != 0;
        u32 count = 0;
        if (keyfile) {
            if (e->kf_id >= keyfile_ids) {
                fwk_errorf(ctx,
                           "load_keyfile_sources(): Invalid keyfile ID %u (max is %" PRIu32 ")",
                           static_cast<unsigned>(e->kf_id), keyfile_ids - 1);
                return 0;
            }
            // The bitmap is scanned in ascending m, so positions, and therefore the source's
            // bytes, follow draw order.
            for (u32 m = 0; m < keyspace_size; ++m) {
                if ((e->position_bitmap[m / 8] & (0x80u >> (m % 8))) != 0) {
                    positions[count++] = physical[m];
                }
            }
            // A mismatch means the bitmap and the count set by get_keyfile_maps no longer agree.
            if (count != e->bytes_to_read) {
                fwk_errorf(
                    ctx, "load_keyfile_sources(): Keyfile has %" PRIu32 " positions but %u to read",
                    count, static_cast<unsigned>(e->bytes_to_read));
                return 0;
            }
        } else {
            count = e->bytes_to_read;
            if (count > max_keyfile_reads) {
                fwk_errorf(ctx,
                           "load_keyfile_sources(): Too many reads for a non-keyfile: %" PRIu32
                           " (max is %" PRIu32 ")",
                           count, max_keyfile_reads);
                return 0;
            }
            const u64 size = static_cast<u64>(e->size);
            u32 j = 0;
            // Positions for other candidates are drawn here, modulo the file's own size. They
            // continue the generator stream in list order, so the list order decides which numbers
            // each file gets.
            const bool drew = draw_offsets(
                ctx, generator, count, size,
                [&](u64 p) {
                    positions[j++] = p;
                    return true;
                },
                [&] { fwk_error(ctx, "load_keyfile_sources(): Failed to get random number A"); });
            if (!drew) {
                return 0;
            }
        }
        candidate_reader reader(ctx, e, hidden);
        // The three steps run in order and stop at the first failure; the failing step has already
        // reported, and the reader's destructor closes any descriptor left open.
        if (!reader.open() || !reader.read(positions.data(), count, refs.data(), values.data()) ||
            !reader.close()) {
            return 0;
        }
        if (keyfile) {
            // The source's earlier contents are replaced by this file's bytes in draw order, with
            // its read position reset.
            byte_source& src = sources[keyfile_source(e->kf_id)];
            std::memcpy(src.bytes, values.data(), count);
            src.size = count;
            src.used = 0;
        }
        // Progress counts the whole file size of every candidate, kept or not.
        progress.add(static_cast<u64>(e->size));
    }
    progress.finish();
    fwk_print(ctx, "\nDone Loading Keyfile Data\n\n");
    return 1;
}

// Wipes the whole byte_source record of every keyfile id: its bytes, size and read position.
u8 clear_keyfile_sources(global_context* ctx, byte_source* sources) {
    if (ctx == nullptr) {
        return null_context_error("clear_keyfile_sources");
    }
    if (sources == nullptr) {
        fwk_error(ctx, "clear_keyfile_sources(): Invalid null byte sources array pointer");
        return 0;
    }
    for (u32 id = 0; id < keyfile_ids; ++id) {
        secure_wipe(&sources[keyfile_source(id)], sizeof(byte_source));
    }
    return 1;
}

// ---- the candidates once more, before the output takes its name ------------------------------

namespace {
// Descriptors the watch leaves free: the run still opens its input, its
// output's temporary file and what the system needs along the way.
constexpr u32 watch_keep_free = 32;
} // namespace

// Each recorded candidate is held by a watch descriptor, leaving watch_keep_free descriptors
// unused. When descriptors run out, the path is kept instead. Any other open error counts as a
// change. Each identity is checked at once, so what is watched is what the passes read.
bool keyfile_identities::record(global_context* ctx, const keyfile_list& list) {
    hidden_ = keyfile_paths_hidden(ctx);
    ids_.clear();
    paths_.clear();
    for (const keyfile_elem* e = list.first; e != nullptr; e = e->next) {
        if (e->found == 0) {
            continue;
        }
        identity id;
        id.dev = e->dev;
        id.ino = e->ino;
        id.size = static_cast<u64>(e->size);
        id.mtime_ns = e->mtime_ns;
        id.ctime_ns = e->ctime_ns;
        id.entry = e->entry;
        const char* path = path_of(e);
        const int err = open_watch_fd(path, id.fd, watch_keep_free);
        if (err != 0 && !is_descriptor_limit_error(err)) {
            // Gone, or no longer reachable: changed like any other.
            fwk_errorf(ctx, "crypt_file(): A keyfile of keyfile entry %u changed during the run",
                       static_cast<unsigned>(id.entry));
            if (!hidden_) {
                fwk_print_console_only_wiped(ctx, strprintf("\nKey file is \"%s\"\n\n", path));
            }
            return false;
        }
        if (err != 0) {
            // An offset into paths_, not a pointer, because later insertions may reallocate the
            // buffer; each path is stored with its terminating NUL.
            id.path = paths_.size();
            paths_.insert(paths_.end(), path, path + std::strlen(path) + 1);
        }
        ids_.push_back(std::move(id));
        // What is held now must be the file the passes read.
        if (!still_there(ids_.back())) {
            fwk_errorf(ctx, "crypt_file(): A keyfile of keyfile entry %u changed during the run",
                       static_cast<unsigned>(e->entry));
            if (!hidden_) {
                fwk_print_console_only_wiped(ctx, strprintf("\nKey file is \"%s\"\n\n", path));
            }
            return false;
        }
    }
    return true;
}

// Counts the identities watched by path because no descriptor could be held for them.
std::size_t keyfile_identities::by_path() const {
    return static_cast<std::size_t>(
        std::count_if(ids_.begin(), ids_.end(), [](const identity& id) { return !id.fd; }));
}

// A held descriptor keeps following the same file, so a link count of 0 reveals removal. A path
// identity can only be checked by looking up its name again.
bool keyfile_identities::still_there(const identity& id) const {
    file_status st;
    if (id.fd) {
        // A file removed, or replaced by another under its name, has lost a
        // name: its change time moved, and it may have none left.
        return fd_status(id.fd.get(), st) == 0 && st.links > 0 &&
               as_recorded(st, id.dev, id.ino, id.size, id.mtime_ns, id.ctime_ns);
    }
    return plat_stat(&paths_[id.path], st) == 0 &&
           as_recorded(st, id.dev, id.ino, id.size, id.mtime_ns, id.ctime_ns);
}

// Stops at the first changed file. Only path identities print a path, since those are the only
// ones with a stored path.
bool keyfile_identities::unchanged(global_context* ctx) const {
    for (const identity& id : ids_) {
        if (still_there(id)) {
            continue;
        }
        fwk_errorf(ctx, "crypt_file(): A keyfile of keyfile entry %u changed during the run",
                   static_cast<unsigned>(id.entry));
        if (!id.fd && !hidden_) {
            fwk_print_console_only_wiped(ctx,
                                         strprintf("\nKey file is \"%s\"\n\n", &paths_[id.path]));
        }
        return false;
    }
    return true;
}

// ---- routines offered to other callers ------------------------------------------------------

u8 load_keyfile_info(global_context* ctx, byte_source* sources, u32 generator) {
    if (ctx == nullptr) {
        return null_context_error("load_keyfile_info");
    }
    if (sources == nullptr) {
        fwk_error(ctx, "load_keyfile_info(): Invalid null byte sources array pointer");
        return 0;
    }
    if (!generator_id_ok(ctx, "load_keyfile_info", generator)) {
        return 0;
    }
    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    if (get_keyfile_entries(ctx, &first, &last) == 0) {
        fwk_error(ctx, "load_keyfile_info(): Failed trying to get list of keyfile entries");
        return 0;
    }
    keyfile_list list;
    if (create_keyfile_list(ctx, first, last, &list) == 0) {
        fwk_error(ctx, "load_keyfile_info(): Failed trying to create list of candidate keyfiles");
        return 0;
    }
    if (process_keyfile_list(ctx, &list, sources, generator) == 0) {
        fwk_error(ctx, "load_keyfile_info(): Failed trying to process list of keyfiles");
        if (free_keyfile_list(ctx, &list) == 0) {
            fwk_error(ctx, "load_keyfile_info(): Failed trying to free list of keyfiles [err]");
        }
        return 0;
    }
    if (free_keyfile_list(ctx, &list) == 0) {
        fwk_error(ctx, "load_keyfile_info(): Failed trying to free list of keyfiles");
        return 0;
    }
    return 1;
}

// The size is checked against the same minimum discovery uses, so every file written here can be
// found as a candidate.
u8 create_a_keyfile(global_context* ctx, const char* path, u64 size) {
    if (ctx == nullptr) {
        return null_context_error("create_a_keyfile");
    }
    if (path == nullptr) {
        fwk_error(ctx, "create_a_keyfile(): Invalid null keyfile name pointer");
        return 0;
    }
    if (size < min_keyfile_size) {
        fwk_errorf(ctx,
                   "create_a_keyfile(): Keyfile size must be at least %" PRIu64
                   " bytes (input is %" PRIu64 ")",
                   min_keyfile_size, size);
        return 0;
    }
    if (validate_output_file(ctx, path) == 0) {
        fwk_error(ctx, "create_a_keyfile(): Invalid keyfile name");
        return 0;
    }
    if (initialize_really_random_generator(ctx, gen_really_random) == 0) {
        fwk_error(ctx, "create_a_keyfile(): Call to initialize_really_random_generator() failed");
        return 0;
    }
    // A new keyfile appears whole or not at all.
    replacing_writer out;
    if (out.open(path) != 0) {
        fwk_error_console_only_wiped(
            ctx, strprintf("\ncreate_a_keyfile(): Error opening key file:\n%s\n", path));
        return 0;
    }
    constexpr u32 piece = 1024;
    secure_array<u8, piece> bytes;
    // Written in pieces of up to 1024 bytes. Example: 2500 bytes are written as 1024, 1024 and
    // 452.
    for (u64 done = 0; done < size;) {
        const u32 n = static_cast<u32>(std::min<u64>(piece, size - done));
        if (get_random_bytes(ctx, gen_really_random, bytes.data(), n, 0) == 0) {
            fwk_error(ctx, "create_a_keyfile(): Call to get_random_bytes() failed");
            return 0;
        }
        if (std::fwrite(bytes.data(), 1, n, out.stream()) != n) {
            fwk_error_console_only_wiped(
                ctx, strprintf("\ncreate_a_keyfile(): Error writing key file:\n%s\n", path));
            return 0;
        }
        done += n;
    }
    // A return before commit leaves the replacing writer uncommitted.
    if (out.commit() != 0) {
        fwk_error_console_only_wiped(
            ctx, strprintf("\ncreate_a_keyfile(): Error closing key file:\n%s\n", path));
        return 0;
    }
    return 1;
}

// Writes four sets, each in its own subdirectory named "set" plus a two-digit set number, holding
// max_selected_keyfiles files of the given size. It stops at the first failure, and files already
// written stay in place.
u8 create_sample_keyfiles(global_context* ctx, const char* top_dir, u64 size) {
    if (ctx == nullptr) {
        return null_context_error("create_sample_keyfiles");
    }
    if (top_dir == nullptr) {
        fwk_error(ctx, "create_sample_keyfiles(): Invalid null directory name pointer");
        return 0;
    }
    if (size < min_keyfile_size) {
        fwk_errorf(ctx,
                   "create_sample_keyfiles(): Keyfile size must be at least %" PRIu64
                   " bytes (input is %" PRIu64 ")",
                   min_keyfile_size, size);
        return 0;
    }
    if (validate_directory(ctx, top_dir) == 0) {
        fwk_error(ctx, "create_sample_keyfiles(): Invalid top directory");
        return 0;
    }
    constexpr u32 sets = 4;
    for (u32 set = 1; set <= sets; ++set) {
        const std::string dir = path_join(top_dir, strprintf("%s%02" PRIu32, "set", set));
        if (validate_dir_recursive(ctx, dir.c_str()) == 0) {
            fwk_errorf(ctx, "create_sample_keyfiles(): Failed creating directory for set %" PRIu32,
                       set);
            return 0;
        }
        for (u32 file = 1; file <= max_selected_keyfiles; ++file) {
            const std::string name =
                strprintf("%sS%02" PRIu32 "K%03" PRIu32 ".%s", "keyfile", set, file, "dat");
            const std::string path = path_join(dir, name);
            if (create_a_keyfile(ctx, path.c_str(), size) == 0) {
                fwk_errorf(ctx,
                           "create_sample_keyfiles(): Failed creating keyfile %" PRIu32
                           " of set %" PRIu32,
                           file, set);
                return 0;
            }
        }
    }
    return 1;
}
