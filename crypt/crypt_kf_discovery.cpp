#include "crypt/crypt_kf_discovery.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_ki_runtime.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_dir.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_sort.h"
#include "fwk/fwk_validate.h"

#include <cinttypes>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace {

// ---- output that keeps keyfile names out of the log --------------------------------

// Keyfile names and entries are key material: text that shows one reaches the
// console only, and is wiped once printed.
// Wipes a string that held a path when the scope ends.
class wipe_string {
public:
    explicit wipe_string(std::string& s) : s_(s) {}
    ~wipe_string() { secure_wipe(s_.data(), s_.capacity()); }
    wipe_string(const wipe_string&) = delete;
    wipe_string& operator=(const wipe_string&) = delete;

private:
    std::string& s_;
};

// Stores the base directory, wiping the old text first. The buffer is sized
// once for the longest value, so no copy of an old value is left behind by a
// reallocation.
void store_base_dir(crypt_context* crypt, std::string_view value) {
    std::string& field = crypt->keyfiles_base_dir;
    secure_wipe(field.data(), field.capacity());
    field.clear();
    field.reserve(keyfiles_base_dir_max_length + 1);
    field.assign(value);
}

bool starts_with_macro(const char* path) {
    return std::strncmp(path, config_path_macro, std::strlen(config_path_macro)) == 0;
}

// Whether the keyfiles base directory goes in front of a path.
bool takes_base_dir(const std::string& base, const char* path) {
    return !base.empty() && path[0] != '\0' && path[0] != path_separator;
}

enum class expanded { ok, too_long, failed };

// The work of expand_pathname on a buffer of `cap` (at least 1) bytes. A path
// whose full form does not fit is an error only with `report_length`; without
// it the caller tells the user in its own words.
expanded expand_path(global_context* ctx, char* path, char* temp, std::size_t cap,
                     bool report_length) {
    if (starts_with_macro(path)) {
        std::string text(path, strnlen(path, cap));
        wipe_string wipe(text);
        // The expanded text must fit the buffer with its terminating zero.
        const u32 limit =
            report_length ? static_cast<u32>(cap - 1) : std::numeric_limits<u32>::max();
        if (expand_path_macros(ctx, &text, limit, 0) == 0) {
            fwk_error(ctx, "expand_pathname(): failed trying to expand path macros");
            return expanded::failed;
        }
        if (text.size() > cap - 1) {
            return expanded::too_long;
        }
        std::memcpy(path, text.c_str(), text.size() + 1);
    }
    if (!report_length) {
        const crypt_context* crypt = registered_crypt(ctx, "expand_pathname");
        if (crypt == nullptr) {
            return expanded::failed;
        }
        const std::string& base = crypt->keyfiles_base_dir;
        if (takes_base_dir(base, path) && base.size() + 1 + strnlen(path, cap) > cap - 1) {
            return expanded::too_long;
        }
    }
    if (kf_base_dir_expand(ctx, path, temp, static_cast<u32>(cap), 0) == 0) {
        fwk_error(ctx, "expand_pathname(): failed adding keyfiles base dir to relative pathnames");
        return expanded::failed;
    }
    std::size_t length = 0;
    int err = plat_full_path(std::string_view(path, strnlen(path, cap)), temp, cap, &length);
    if (err != 0) {
        fwk_errorf(ctx, "expand_pathname(): Call to GetFullPathname() failed with error code %ld",
                   static_cast<long>(err));
        return expanded::failed;
    }
    if (length >= cap) {
        if (report_length) {
            fwk_errorf(ctx, "expand_pathname(): array size too small.  Need at least %s %03ld %s",
                       ignore_value_begin, static_cast<long>(length + 1), ignore_value_end);
        }
        return expanded::too_long;
    }
    std::memcpy(path, temp, length + 1);
    secure_wipe(temp, cap);
    return expanded::ok;
}

// ---- what one name is --------------------------------------------------------------

enum class verdict {
    candidate,       // a readable regular file of at least 128 bytes
    directory,       // a directory that may be read and entered
    missing,         // status unavailable
    closed_dir,      // a directory that may not be read or entered
    unreadable_file, // a regular file that may not be read
    too_small,       // a readable regular file under 128 bytes
    size_zero,       // a readable regular file whose size reads as 0
    other,           // neither file nor directory
    empty_dir,       // a directory whose walk gave no candidate
    past_limit,      // a directory not entered: more than the Soft Max were found before it
    too_long,        // a typed path whose full path does not fit a name
    names_cut,       // no file among the names read of directories holding more
    too_long_below,  // no file within the longest path a name holds
};

verdict classify(const char* path, file_status& st, int* err) {
    *err = plat_stat(path, st);
    if (*err != 0) {
        return verdict::missing;
    }
    if (st.kind == file_kind::directory) {
        return plat_access(path, access_read | access_exec) ? verdict::directory
                                                            : verdict::closed_dir;
    }
    if (st.kind == file_kind::regular) {
        if (!plat_access(path, access_read)) {
            return verdict::unreadable_file;
        }
        if (st.size == 0) {
            // Files of the system (/proc) hold data behind a size of 0.
            return verdict::size_zero;
        }
        return st.size >= min_keyfile_size ? verdict::candidate : verdict::too_small;
    }
    return verdict::other;
}

// Tells the user (console only, never the log) that a typed entry gives no
// keyfile, so that a mistyped name does not silently weaken the key. The entry
// is named by its position, not its text.
// `names_read` is the most names of one directory that are read.
void notice_unused_entry(global_context* ctx, u32 number, verdict v, int err,
                         u32 names_read = keyfile_hard_max_default) {
    std::string reason;
    switch (v) {
    case verdict::missing:
        reason = is_not_found_error(err)
                     ? std::string("nothing of that name exists")
                     : strprintf("it cannot be examined (%s)", sys_error_text(err).c_str());
        break;
    case verdict::closed_dir:
        reason = "the directory may not be read and entered";
        break;
    case verdict::unreadable_file:
        reason = "the file may not be read";
        break;
    case verdict::too_small:
        reason = "the file is smaller than 128 bytes";
        break;
    case verdict::size_zero:
        reason = "the file's size reads as 0";
        break;
    case verdict::empty_dir:
        reason = "the directory holds no readable file of at least 128 bytes";
        break;
    case verdict::past_limit:
        reason = "the keyfile limit was passed before its directory was searched";
        break;
    case verdict::too_long:
        reason =
            strprintf("the path is too long (its full path has more than %" PRIu32 " characters)",
                      keyfile_name_max_length);
        break;
    case verdict::names_cut:
        reason = strprintf("no readable file of at least 128 bytes is among the names read (only "
                           "the first %" PRIu32 " names of a directory are read)",
                           names_read);
        break;
    case verdict::too_long_below:
        reason = strprintf("the path is too long (the directory holds no readable file of at "
                           "least 128 bytes within %" PRIu32 " characters of path)",
                           keyfile_name_max_length);
        break;
    default:
        reason = "it is neither a file nor a directory";
        break;
    }
    fwk_print_console_only_wiped(
        ctx, strprintf("\nKeyfile entry %" PRIu32 " is not used: %s.\n", number, reason.c_str()));
}

// An entry that gives keyfiles, but not every file its directories hold.
void notice_partly_used(global_context* ctx, u32 number, bool names_cut, bool too_long,
                        u32 names_read) {
    if (names_cut) {
        fwk_print_console_only_wiped(
            ctx, strprintf("\nKeyfile entry %" PRIu32 ": only the first %" PRIu32
                           " names of a directory are read; the names after them are not used.\n",
                           number, names_read));
    }
    if (too_long) {
        fwk_print_console_only_wiped(ctx, strprintf("\nKeyfile entry %" PRIu32
                                                    ": paths longer than %" PRIu32
                                                    " characters are not used.\n",
                                                    number, keyfile_name_max_length));
    }
}

// ---- the walk ---------------------------------------------------------------------------

struct file_id {
    u64 dev = 0;
    u64 ino = 0;
};

// The directory that holds `path`, whose last separator is at `sep`: "." for a
// bare name, the root for a name directly below it.
std::string parent_of(std::string_view path, std::size_t sep) {
    if (sep == std::string_view::npos) {
        return ".";
    }
    return sep == 0 ? std::string(1, path_separator) : std::string(path.substr(0, sep));
}

// The run's own files as they are before discovery starts, for telling them
// apart from keyfiles under any name (same device and inode).
class run_files_check {
public:
    run_files_check() = default;
    explicit run_files_check(const kf_run_files* run) {
        if (run == nullptr) {
            return;
        }
        input_ = run->input;
        output_ = run->output;
        file_status st;
        if (run->input_status != nullptr) {
            has_input_ = true;
            input_id_ = {run->input_status->dev, run->input_status->ino};
        } else if (input_ != nullptr && plat_stat(input_, st) == 0) {
            has_input_ = true;
            input_id_ = {st.dev, st.ino};
        }
        if (output_ == nullptr) {
            return;
        }
        if (plat_stat(output_, st) == 0) {
            has_output_ = true;
            output_id_ = {st.dev, st.ino};
        }
        const std::string_view out(output_);
        const std::size_t sep = path_last_separator(out);
        output_name_ = sep == std::string_view::npos ? out : out.substr(sep + 1);
        const std::string dir = parent_of(out, sep);
        if (plat_stat(dir.c_str(), st) == 0) {
            has_output_dir_ = true;
            output_dir_id_ = {st.dev, st.ino};
        }
    }

    // Fails (with the message) when a found file or directory is the input,
    // the output or the run's log.
    bool met(global_context* ctx, u32 entry, const file_status& st) const {
        if (log_file_met(ctx, st)) {
            fwk_errorf(ctx,
                       "get_keyfile_list(): Keyfile entry %" PRIu32
                       " leads to the log file of this run, \"%s\": a file of the run cannot be "
                       "a keyfile, so the log was not written (give LogDirectory=<dir> or "
                       "LogFile=<name> for another log file, or change the entry)",
                       entry, shown_log_path(ctx).c_str());
            return true;
        }
        if (has_input_ && st.dev == input_id_.dev && st.ino == input_id_.ino) {
            fwk_errorf(ctx,
                       "get_keyfile_list(): Keyfile entry %" PRIu32
                       " leads to the input file of this run, \"%s\": a file of the run cannot "
                       "be a keyfile (move the file or change the entry)",
                       entry, input_);
            return true;
        }
        if (has_output_ && st.dev == output_id_.dev && st.ino == output_id_.ino) {
            output_met(ctx, entry);
            return true;
        }
        return false;
    }

    // Fails when a path that names nothing is where the output is to be
    // written, or is a symbolic link that leads there, directly or through
    // other links: once the output exists, the entry would give it as a
    // keyfile.
    bool met_missing(global_context* ctx, u32 entry, const char* full_path) const {
        if (!has_output_dir_) {
            return false;
        }
        secure_array<char, 2 * keyfile_name_size> path;
        secure_array<char, keyfile_name_size> target;
        std::size_t length = strnlen(full_path, keyfile_name_size);
        if (length == keyfile_name_size) {
            return false;
        }
        std::memcpy(path.data(), full_path, length + 1);
        for (u32 hop = 0;; ++hop) {
            const std::string_view at(path.data(), length);
            if (at_output_path(at)) {
                output_met(ctx, entry);
                return true;
            }
            std::size_t got = 0;
            if (hop == max_link_hops ||
                plat_read_link(path.data(), target.data(), target.size(), &got) != 0 || got == 0) {
                return false;
            }
            // A relative target is taken from the link's own directory.
            std::size_t keep = 0;
            if (target[0] != path_separator) {
                const std::size_t sep = path_last_separator(at);
                keep = sep == std::string_view::npos ? 0 : sep + 1;
            }
            if (keep + got + 1 > path.size()) {
                return false;
            }
            std::memcpy(path.data() + keep, target.data(), got + 1);
            length = keep + got;
        }
    }
    // Fails when a directory about to be searched is the output's: the
    // output and its temporary file would lie among the keyfiles.
    bool met_directory(global_context* ctx, u32 entry, const file_id& id) const {
        if (!has_output_dir_ || id.dev != output_dir_id_.dev || id.ino != output_dir_id_.ino) {
            return false;
        }
        fwk_errorf(ctx,
                   "get_keyfile_list(): Keyfile entry %" PRIu32
                   " searches the directory of the output file of this run, \"%s\": the output "
                   "would become a keyfile (write the output elsewhere or change the entry)",
                   entry, output_);
        return true;
    }

private:
    // The system follows at most this many links in one path.
    static constexpr u32 max_link_hops = 40;

    // Whether a path names the output's place: the output's name in the
    // output's directory (the same directory under any name).
    bool at_output_path(std::string_view path) const {
        const std::size_t sep = path_last_separator(path);
        const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
        if (name != output_name_) {
            return false;
        }
        std::string dir = parent_of(path, sep);
        wipe_string wipe(dir);
        file_status st;
        return plat_stat(dir.c_str(), st) == 0 && st.dev == output_dir_id_.dev &&
               st.ino == output_dir_id_.ino;
    }

    void output_met(global_context* ctx, u32 entry) const {
        fwk_errorf(ctx,
                   "get_keyfile_list(): Keyfile entry %" PRIu32
                   " leads to the output file of this run, \"%s\": writing it would destroy a "
                   "keyfile (choose another output file or change the entry)",
                   entry, output_);
    }

    const char* input_ = nullptr;
    const char* output_ = nullptr;
    std::string_view output_name_;
    bool has_input_ = false;
    bool has_output_ = false;
    bool has_output_dir_ = false;
    file_id input_id_;
    file_id output_id_;
    file_id output_dir_id_;
};

struct queued_dir {
    std::size_t offset; // of its full path in walk_frame::paths
    file_id id;
    u32 entry_number; // its position in the typed list; 0 below the typed level
};

// One level of the walk whose subdirectories are still to be entered. The walk
// keeps its levels on the heap, so a deep tree cannot exhaust the stack.
struct walk_frame {
    u32 depth = 0;
    bool has_id = false; // level 0 lists no directory
    file_id id;          // the directory this level listed
    secure_vector<char> paths;
    std::vector<queued_dir> dirs;
    std::size_t next = 0;

    void queue(const char* path, const file_status& st, u32 entry_number = 0) {
        dirs.push_back({paths.size(), {st.dev, st.ino}, entry_number});
        paths.insert(paths.end(), path, path + std::strlen(path) + 1);
    }
};

// Gives one name element back to the pool, wiped.
void drop_name(global_context* ctx, keyfile_name_elem* e) {
    e->next = nullptr;
    free_keyfile_name_elem(ctx, e, e);
}

void drop_names(global_context* ctx, std::vector<void*>& names, std::size_t from) {
    for (std::size_t i = from; i < names.size(); ++i) {
        drop_name(ctx, static_cast<keyfile_name_elem*>(names[i]));
    }
    names.resize(from < names.size() ? from : names.size());
}

class walker {
public:
    walker(global_context* ctx, crypt_context* crypt, keyfile_list* list,
           const kf_run_files* run = nullptr)
        : ctx_(ctx), list_(list), run_(run) {
        get_keyfile_limits(crypt, &soft_max_, &hard_max_);
    }

    u32 soft_max() const { return soft_max_; }

    // Sorts names by byte order and keeps the first Hard Max of them; the rest
    // go back to the pool. Consumes `names` on failure.
    bool sort_and_cut(std::vector<void*>& names) {
        std::vector<void*> work(names.size());
        if (!names.empty() &&
            sort_abstract_array(ctx_, compare_keyfile_name_elements, names.data(), work.data(),
                                static_cast<u32>(names.size())) == 0) {
            fwk_error(ctx_, "Abstract sort on keyfile element pointers array failed");
            drop_names(ctx_, names, 0);
            return false;
        }
        if (names.size() > hard_max_) {
            drop_names(ctx_, names, hard_max_);
        }
        return true;
    }

    // Examines sorted name elements that hold full paths: files become
    // candidates (the element becomes the candidate's name), directories are
    // queued in `frame`, the rest go back to the pool. `numbers` (typed entries
    // only) gives each element's position in the typed list. Consumes `names`.
    bool examine_elements(std::vector<void*>& names, walk_frame& frame,
                          const std::unordered_map<const void*, u32>* numbers) {
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto* e = static_cast<keyfile_name_elem*>(names[i]);
            if (list_->count >= hard_max_) {
                drop_names(ctx_, names, i);
                break;
            }
            u32 number = 0;
            if (numbers != nullptr) {
                auto it = numbers->find(e);
                number = it != numbers->end() ? it->second : 0;
            }
            file_status st;
            int err = 0;
            const verdict v = classify(e->name, st, &err);
            if ((v != verdict::missing && run_.met(ctx_, number, st)) ||
                (v == verdict::missing && run_.met_missing(ctx_, number, e->name))) {
                drop_names(ctx_, names, i);
                return false;
            }
            if (v == verdict::candidate) {
                if (!add_candidate(e, st, number)) {
                    drop_names(ctx_, names, i);
                    return false;
                }
                continue;
            }
            if (v == verdict::directory) {
                frame.queue(e->name, st, number);
            } else if (number != 0) {
                notice_unused_entry(ctx_, number, v, err);
            }
            drop_name(ctx_, e);
        }
        names.clear();
        return true;
    }

    // Walks the queued directories of `top` and of every level found below,
    // depth-first, each level's files before its subdirectories. A typed
    // directory whose whole walk gave no candidate is reported like any other
    // entry that gives no keyfile.
    bool run(walk_frame top) {
        std::vector<walk_frame> path;
        path.push_back(std::move(top));
        secure_array<char, keyfile_name_size> dir;
        u32 count_before = 0;
        bool limit_passed = false;
        auto close_typed_dir = [&] {
            if (current_entry_ != 0) {
                if (list_->count != count_before) {
                    notice_partly_used(ctx_, current_entry_, names_cut_, too_long_below_,
                                       hard_max_);
                } else {
                    const verdict v = limit_passed      ? verdict::past_limit
                                      : names_cut_      ? verdict::names_cut
                                      : too_long_below_ ? verdict::too_long_below
                                                        : verdict::empty_dir;
                    notice_unused_entry(ctx_, current_entry_, v, 0, hard_max_);
                }
            }
            current_entry_ = 0;
            names_cut_ = false;
            too_long_below_ = false;
        };
        while (!path.empty()) {
            walk_frame& level = path.back();
            if (level.next == level.dirs.size()) {
                path.pop_back();
                continue;
            }
            const queued_dir q = level.dirs[level.next++];
            if (path.size() == 1) {
                close_typed_dir();
                current_entry_ = q.entry_number;
                count_before = list_->count;
                limit_passed = list_->count > soft_max_;
            }
            std::strcpy(dir.data(), &level.paths[q.offset]);
            // A directory already on the current path (a link back to an
            // ancestor) would be walked forever.
            if (on_path(path, q.id)) {
                continue;
            }
            walk_frame child;
            child.depth = level.depth + 1;
            child.has_id = true;
            child.id = q.id;
            if (!enter(dir.data(), child)) {
                // Meeting a file of the run is said once, with its entry.
                if (!met_run_file_) {
                    report_failed_levels(path);
                }
                return false;
            }
            if (!child.dirs.empty()) {
                path.push_back(std::move(child));
            }
        }
        close_typed_dir();
        return true;
    }

private:
    bool add_candidate(keyfile_name_elem* name, const file_status& st, u32 entry) {
        keyfile_elem* k = nullptr;
        if (get_keyfile_elem(ctx_, &k, 1) == 0) {
            fwk_error(ctx_, "get_keyfile_list(): Failed to get keyfile element");
            return false;
        }
        name->next = nullptr;
        k->next = nullptr;
        k->name_elem = name;
        k->size = static_cast<s64>(st.size);
        k->flags = keyfile_flag_candidate;
        k->entry = static_cast<u16>(entry);
        k->found = 1;
        k->dev = st.dev;
        k->ino = st.ino;
        k->mtime_ns = st.mtime_ns;
        k->ctime_ns = st.ctime_ns;
        if (list_->first == nullptr) {
            list_->first = k;
        } else {
            list_->last->next = k;
        }
        list_->last = k;
        ++list_->count;
        return true;
    }

    static bool on_path(const std::vector<walk_frame>& path, const file_id& id) {
        for (const walk_frame& f : path) {
            if (f.has_id && f.id.dev == id.dev && f.id.ino == id.ino) {
                return true;
            }
        }
        return false;
    }

    // One directory level: its listing, read whole and sorted bytewise before
    // the Hard Max cuts it, gives candidates and subdirectories.
    bool enter(const char* dir, walk_frame& frame) {
        // With more than the Soft Max candidates found, no further directory
        // is entered.
        if (list_->count > soft_max_) {
            return true;
        }
        if (run_.met_directory(ctx_, current_entry_, frame.id)) {
            met_run_file_ = true;
            return false;
        }
        secure_vector<char> names;
        std::vector<std::size_t> offsets;
        // A directory that cannot be listed or is empty is skipped.
        if (read_directory_names(dir, names, offsets) != 0 || offsets.empty()) {
            return true;
        }
        const std::size_t dir_len = std::strlen(dir);
        const std::size_t sep = dir_len > 0 && dir[dir_len - 1] == path_separator ? 0 : 1;
        if (offsets.size() > hard_max_) {
            offsets.resize(hard_max_);
            names_cut_ = true;
        }
        secure_array<char, keyfile_name_size> full;
        for (std::size_t off : offsets) {
            if (list_->count >= hard_max_) {
                break;
            }
            const char* name = &names[off];
            const std::size_t name_len = std::strlen(name);
            // A name whose path does not fit is left out, as one whose path
            // the system refuses is.
            if (dir_len + sep + name_len > keyfile_name_max_length) {
                too_long_below_ = true;
                continue;
            }
            std::memcpy(full.data(), dir, dir_len);
            if (sep != 0) {
                full[dir_len] = path_separator;
            }
            std::memcpy(full.data() + dir_len + sep, name, name_len + 1);
            file_status st;
            int err = 0;
            const verdict v = classify(full.data(), st, &err);
            if ((v != verdict::missing && run_.met(ctx_, current_entry_, st)) ||
                (v == verdict::missing && run_.met_missing(ctx_, current_entry_, full.data()))) {
                met_run_file_ = true;
                return false;
            }
            if (v == verdict::directory) {
                frame.queue(full.data(), st);
            } else if (v == verdict::candidate) {
                keyfile_name_elem* e = nullptr;
                if (get_keyfile_name_elem(ctx_, &e, 1) == 0) {
                    fwk_error(ctx_, "get_keyfile_list(): Failed to get keyfile name element for "
                                    "directory entry");
                    return false;
                }
                std::memcpy(e->name, full.data(), dir_len + sep + name_len + 1);
                if (!add_candidate(e, st, current_entry_)) {
                    drop_name(ctx_, e);
                    return false;
                }
            }
        }
        return true;
    }

    // A level failed: every level above it says which directory it was
    // entering (the directory on the console only; where paths are hidden,
    // the entry that led there).
    void report_failed_levels(const std::vector<walk_frame>& path) {
        const bool hidden = keyfile_paths_hidden(ctx_);
        for (std::size_t i = path.size(); i > 0; --i) {
            const walk_frame& f = path[i - 1];
            fwk_error(ctx_, "get_keyfile_list(): Recursive call to get_keyfile_list() failed");
            if (hidden) {
                fwk_printf(ctx_,
                           "\nRecursion Depth: %" PRIu32 ", a directory of keyfile entry %" PRIu32
                           "\n\n",
                           f.depth, current_entry_);
                continue;
            }
            const char* entering = &f.paths[f.dirs[f.next - 1].offset];
            fwk_print_console_only_wiped(
                ctx_,
                strprintf("\nRecursion Depth: %" PRIu32 ", Directory: %s\n\n", f.depth, entering));
        }
    }

    global_context* ctx_;
    keyfile_list* list_;
    run_files_check run_;
    // The typed entry whose directories are being walked, and what its walk
    // left out so far.
    u32 current_entry_ = 0;
    bool names_cut_ = false;
    bool too_long_below_ = false;
    bool met_run_file_ = false;
    u32 soft_max_ = keyfile_soft_max_default;
    u32 hard_max_ = keyfile_hard_max_default;
};

// Gives back every element of a chain (followed from `first` to its end).
void drop_chain(global_context* ctx, keyfile_name_elem* first) {
    while (first != nullptr) {
        keyfile_name_elem* next = first->next;
        drop_name(ctx, first);
        first = next;
    }
}

// Restores the base directory setting when level 0 ends, on every way out.
class base_dir_restorer {
public:
    base_dir_restorer(global_context* ctx, const std::string& current) : ctx_(ctx) {
        saved_.assign(current.begin(), current.end());
        saved_.push_back('\0');
    }
    ~base_dir_restorer() {
        if (!done_) {
            restore(" [err]");
        }
    }
    base_dir_restorer(const base_dir_restorer&) = delete;
    base_dir_restorer& operator=(const base_dir_restorer&) = delete;

    bool restore(const char* suffix = "") {
        done_ = true;
        if (set_keyfiles_base_dir(ctx_, saved_.data()) == 0) {
            fwk_errorf(ctx_,
                       "get_keyfile_list(): Failed trying to restore saved keyfiles base "
                       "directory value%s",
                       suffix);
            return false;
        }
        return true;
    }

private:
    global_context* ctx_;
    secure_vector<char> saved_;
    bool done_ = false;
};

// Level 0 of the walk: resolves the typed entries, applies base-directory
// entries, drops special entries and walks the rest.
bool walk_entries(global_context* ctx, crypt_context* crypt, keyfile_name_elem* first,
                  keyfile_name_elem* last, keyfile_list* list, const kf_run_files* run) {
    if (first == nullptr) {
        fwk_error(ctx, "get_keyfile_list(): Invalid null first keyfile entry list pointer");
        return false;
    }
    if (last == nullptr) {
        fwk_error(ctx, "get_keyfile_list(): Invalid null last keyfile entry list pointer");
        drop_chain(ctx, first);
        return false;
    }
    std::vector<keyfile_name_elem*> entries;
    for (keyfile_name_elem* e = first; e != nullptr; e = e->next) {
        entries.push_back(e);
    }
    for (keyfile_name_elem* e : entries) {
        e->next = nullptr;
    }
    auto drop_all = [&] {
        for (keyfile_name_elem* e : entries) {
            drop_name(ctx, e);
        }
        entries.clear();
    };

    base_dir_restorer restorer(ctx, crypt->keyfiles_base_dir);
    std::vector<u8> special(entries.size(), 0);
    std::vector<bool> too_long(entries.size(), false);
    secure_array<char, keyfile_name_size> temp;
    secure_array<char, kf_base_dir_entry_size> base;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        keyfile_name_elem* e = entries[i];
        if (is_special_entry(ctx, e->name, &special[i]) == 0) {
            fwk_error(ctx,
                      "get_keyfile_list(): Failed checking to see if keyfile entry is special");
            drop_all();
            return false;
        }
        bool ok = true;
        if (special[i] == 0) {
            const expanded x = expand_path(ctx, e->name, temp.data(), keyfile_name_size, false);
            if (x == expanded::too_long) {
                // Like any other entry that names no usable file: said, and
                // the run goes on.
                notice_unused_entry(ctx, static_cast<u32>(i + 1), verdict::too_long, 0);
                too_long[i] = true;
            } else if (x != expanded::ok) {
                fwk_error(ctx,
                          "get_keyfile_list(): Call to expand_pathname() failed [normal entry]");
                ok = false;
            }
        } else if (e->name[0] == 'B' || e->name[0] == 'b') {
            const char* text = e->name + 3;
            const std::size_t len = std::strlen(text);
            if (len > kf_base_dir_entry_size - 1) {
                fwk_errorf(ctx,
                           "get_keyfile_list(): Keyfiles base directory entry too long.  Max is "
                           "%" PRIu32 " characters, entry has %zu [B::]",
                           kf_base_dir_entry_size - 1, len);
                ok = false;
            } else if (len == 0) {
                store_base_dir(crypt, "");
            } else {
                std::memcpy(base.data(), text, len + 1);
                u8 expanded = 0;
                u8 set = 0;
                // Where key indirection may have put a pair's value in the
                // entry, the directory is key material that the pair's name
                // stands for: it stays off the console too, and the entry is
                // reported by its number.
                const bool by_number =
                    get_fwk(ctx) != nullptr &&
                    (crypt->ki_flags & ki_requested_mask) != ki_requested_disabled;
                {
                    // The directory is an entry: the messages that show it
                    // stay off the log.
                    log_paused paused(ctx);
                    std::optional<output_paused> quiet;
                    if (by_number) {
                        quiet.emplace(ctx);
                    }
                    expanded =
                        expand_pathname(ctx, base.data(), temp.data(), kf_base_dir_entry_size);
                    set = expanded != 0 ? set_keyfiles_base_dir(ctx, base.data()) : 0;
                }
                if (by_number && (expanded == 0 || set == 0)) {
                    fwk_errorf(ctx,
                               "get_keyfile_list(): Keyfile entry %zu does not name a usable "
                               "keyfiles base directory [B::]",
                               i + 1);
                }
                if (expanded == 0) {
                    fwk_error(ctx, "get_keyfile_list(): Call to expand_pathname() failed [kf base "
                                   "dir]");
                    ok = false;
                } else if (set == 0) {
                    fwk_error(ctx, "get_keyfile_list(): Failed trying to change keyfiles base "
                                   "directory value [B::]");
                    ok = false;
                }
            }
            base.wipe();
        }
        temp.wipe();
        if (!ok) {
            drop_all();
            return false;
        }
    }

    walker w(ctx, crypt, list, run);
    std::vector<void*> plain;
    std::unordered_map<const void*, u32> numbers;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (special[i] != 0 || too_long[i]) {
            drop_name(ctx, entries[i]);
        } else {
            plain.push_back(entries[i]);
            numbers.emplace(entries[i], static_cast<u32>(i + 1));
        }
    }
    entries.clear();

    walk_frame top;
    if (!w.sort_and_cut(plain) || !w.examine_elements(plain, top, &numbers) ||
        !w.run(std::move(top))) {
        return false;
    }
    return restorer.restore();
}

} // namespace

// ---- discovery --------------------------------------------------------------------------

u8 create_keyfile_list(global_context* ctx, keyfile_name_elem* first, keyfile_name_elem* last,
                       keyfile_list* list, const kf_run_files* run) {
    if (ctx == nullptr) {
        return null_context_error("create_keyfile_list");
    }
    if (list == nullptr) {
        fwk_error(ctx, "create_keyfile_list(): Invalid null keyfile list header pointer");
        return 0;
    }
    list->first = nullptr;
    list->last = nullptr;
    list->count = 0;
    if (first == nullptr) {
        return 1;
    }
    crypt_context* crypt = registered_crypt(ctx, "create_keyfile_list");
    if (crypt == nullptr) {
        return 0;
    }
    if (!walk_entries(ctx, crypt, first, last, list, run)) {
        fwk_error(ctx, "create_keyfile_list(): Failed trying to expand initial list of keyfile "
                       "entries");
        if (free_keyfile_list(ctx, list) == 0) {
            fwk_error(ctx, "create_keyfile_list(): Failed trying to free keyfile list [err]");
        }
        return 0;
    }
    return 1;
}

u8 get_keyfile_list(global_context* ctx, keyfile_name_elem* first, keyfile_name_elem* last,
                    keyfile_list* list, u32 depth, const char* parent_dir) {
    if (ctx == nullptr) {
        return null_context_error("get_keyfile_list");
    }
    if (first == nullptr) {
        fwk_error(ctx, "get_keyfile_list(): Invalid null first keyfile entry list pointer");
        return 0;
    }
    if (last == nullptr) {
        fwk_error(ctx, "get_keyfile_list(): Invalid null last keyfile entry list pointer");
        return 0;
    }
    if (list == nullptr) {
        fwk_error(ctx, "get_keyfile_list(): Invalid null keyfile list header pointer");
        return 0;
    }
    if (parent_dir == nullptr) {
        fwk_error(ctx, "get_keyfile_list(): Invalid null parent directory in recursive call");
        return 0;
    }
    if (parent_dir[0] == '\0') {
        fwk_error(ctx,
                  "get_keyfile_list(): Parent directory many not be null string in recursive call");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_keyfile_list");
    if (crypt == nullptr) {
        return 0;
    }
    walker w(ctx, crypt, list);
    if (list->count > w.soft_max()) {
        drop_chain(ctx, first);
        return 1;
    }
    std::vector<void*> names;
    for (keyfile_name_elem* e = first; e != nullptr; e = e->next) {
        names.push_back(e);
    }
    for (void* p : names) {
        static_cast<keyfile_name_elem*>(p)->next = nullptr;
    }
    // Every name becomes "<parent>/<name>" in place.
    const std::size_t parent_len = std::strlen(parent_dir);
    const std::size_t sep = parent_dir[parent_len - 1] == path_separator ? 0 : 1;
    for (void* p : names) {
        auto* e = static_cast<keyfile_name_elem*>(p);
        const std::size_t len = strnlen(e->name, sizeof e->name);
        if (parent_len + sep + len > keyfile_name_max_length) {
            fwk_error(ctx, "get_keyfile_list(): File name plus directory name too long");
            drop_names(ctx, names, 0);
            return 0;
        }
    }
    for (void* p : names) {
        auto* e = static_cast<keyfile_name_elem*>(p);
        const std::size_t len = strnlen(e->name, sizeof e->name);
        std::memmove(e->name + parent_len + sep, e->name, len + 1);
        std::memcpy(e->name, parent_dir, parent_len);
        if (sep != 0) {
            e->name[parent_len] = path_separator;
        }
    }
    walk_frame top;
    top.depth = depth;
    file_status parent_st;
    if (plat_stat(parent_dir, parent_st) == 0) {
        top.has_id = true;
        top.id = {parent_st.dev, parent_st.ino};
    }
    if (!w.sort_and_cut(names) || !w.examine_elements(names, top, nullptr) ||
        !w.run(std::move(top))) {
        return 0;
    }
    return 1;
}

// ---- paths ---------------------------------------------------------------------------------

u8 expand_pathname(global_context* ctx, char* path, char* temp, s32 size) {
    if (ctx == nullptr) {
        return null_context_error("expand_pathname");
    }
    if (path == nullptr) {
        fwk_error(ctx, "expand_pathname(): Invalid null file name string pointer");
        return 0;
    }
    if (temp == nullptr) {
        fwk_error(ctx, "expand_pathname(): Invalid null temporary array pointer");
        return 0;
    }
    if (size < 1) {
        fwk_errorf(ctx, "expand_pathname(): Input array too small.  Min is 1, input is %ld",
                   static_cast<long>(size));
        return 0;
    }
    return expand_path(ctx, path, temp, static_cast<std::size_t>(size), true) == expanded::ok ? 1
                                                                                              : 0;
}

u8 kf_base_dir_expand(global_context* ctx, char* path, char* temp, u32 max, u8 trace) {
    if (ctx == nullptr) {
        return null_context_error("kf_base_dir_expand");
    }
    if (path == nullptr) {
        fwk_error(ctx, "kf_base_dir_expand(): Invalid null input pathname pointer");
        return 0;
    }
    if (temp == nullptr) {
        fwk_error(ctx, "kf_base_dir_expand(): Invalid null temporary string pointer");
        return 0;
    }
    if (max == 0) {
        fwk_error(ctx, "kf_base_dir_expand(): Maximum string length must be non-zero");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "kf_base_dir_expand");
    if (crypt == nullptr) {
        return 0;
    }
    if (trace != 0) {
        fwk_print_console_only_wiped(ctx, strprintf("  KFBDE Original: \"%s\"\n", path));
    }
    const std::string& base = crypt->keyfiles_base_dir;
    if (takes_base_dir(base, path)) {
        const std::size_t len = strnlen(path, max);
        const std::size_t joined = base.size() + 1 + len;
        if (joined > max - 1) {
            fwk_errorf(ctx,
                       "kf_base_dir_expand(): \n  Expanded path would be too long. Max= %lu, "
                       "Actual= %s %lu %s",
                       static_cast<unsigned long>(max), ignore_value_begin,
                       static_cast<unsigned long>(joined), ignore_value_end);
            return 0;
        }
        std::memcpy(temp, base.data(), base.size());
        temp[base.size()] = path_separator;
        std::memcpy(temp + base.size() + 1, path, len);
        temp[joined] = '\0';
        std::memcpy(path, temp, joined + 1);
        secure_wipe(temp, joined + 1);
    }
    if (trace != 0) {
        fwk_print_console_only_wiped(ctx, strprintf("  KFBDE Expanded: \"%s\"\n", path));
    }
    return 1;
}

// ---- the base directory setting ------------------------------------------------------------

u8 set_keyfiles_base_dir(global_context* ctx, const char* dir) {
    if (ctx == nullptr) {
        return null_context_error("set_keyfiles_base_dir");
    }
    if (dir == nullptr) {
        fwk_error(ctx, "set_keyfiles_base_dir(): Keyfiles base directory full pathname pointer "
                       "may not be null");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "set_keyfiles_base_dir");
    if (crypt == nullptr) {
        return 0;
    }
    std::string value(dir, strnlen(dir, max_path_length));
    wipe_string wipe(value);
    if (expand_path_macros(ctx, &value, static_cast<u32>(max_path_length), 0) == 0) {
        fwk_error(ctx, "set_keyfiles_base_dir(): failed trying to expand path macros");
        return 0;
    }
    if (value.empty()) {
        store_base_dir(crypt, "");
        return 1;
    }
    if (!directory_length_ok(ctx, "set_keyfiles_base_dir", "Keyfiles base directory", value,
                             keyfiles_base_dir_max_length) ||
        !directory_accepted(ctx, validate_ro_directory, value,
                            "set_keyfiles_base_dir(): Invalid keyfiles base directory specified")) {
        return 0;
    }
    store_base_dir(crypt, value);
    return 1;
}

u8 get_keyfiles_base_dir(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_keyfiles_base_dir");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_keyfiles_base_dir(): Keyfiles base directory full pathname pointer "
                       "may not be null");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_keyfiles_base_dir");
    if (crypt == nullptr) {
        return 0;
    }
    *out = crypt->keyfiles_base_dir;
    return 1;
}

u8 set_keyfiles_base_dir_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_keyfiles_base_dir_A");
    }
    return text_option_callback(
        ctx, args, index, "set_keyfiles_base_dir", "KF Base Dir", std::string::npos,
        [&](const std::string& v) { return set_keyfiles_base_dir(ctx, v.c_str()); });
}
