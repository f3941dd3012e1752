/*
 * Keeps the configuration directory in the framework context, and reads and writes properties
 * files: "key=value" lines loaded into a string-keyed hash table whose payloads point at
 * caller-owned string slots. Loading goes through properties_lines, which reads from an open
 * stream or from text the caller already read; load_properties_lines then checks each line, splits
 * it, truncates it, checks its key and stores or updates the entry. The stream form also checks
 * the file's owner and mode, checks that the file did not change while it was read, and closes it.
 * create_properties_file checks every input before it writes anything, and writes through a
 * replacing writer that puts the new file in place only on commit. expand_path_macros puts the
 * stored directory in place of the path macro, and expand_property_tokens puts property values in
 * place of delimited names; write_expanded_file loads a properties file and uses it to write an
 * expanded copy of a template.
 */
#include "fwk/fwk_config.h"

#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_config.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_time.h"
#include "fwk/fwk_validate.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace {

// The most properties write_expanded_file loads; its slot vector gets one more than this, because
// check_load_arguments requires entries + 1 slots.
constexpr u32 write_expanded_entries = 128;
// dump_config_hash_node cuts its prefix to this many bytes: a 100-character prefix prints as its
// first 63.
constexpr std::size_t dump_prefix_max = 63;

// The six whitespace characters of the "C" locale, tested directly so that neither the locale nor
// the signedness of char changes the result.
bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Returns a view into the caller's buffer, so that buffer must outlive it; for example " \tkey \r"
// gives "key", and an all-blank string gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) {
        s.remove_prefix(1);
    }
    while (!s.empty() && is_space(s.back())) {
        s.remove_suffix(1);
    }
    return s;
}

// A null prefix gives an empty string; otherwise at most `max` bytes of it are kept.
std::string cut_prefix(const char* prefix, std::size_t max) {
    if (prefix == nullptr) {
        return {};
    }
    return std::string(std::string_view(prefix).substr(0, max));
}

// Only the opening quote is printed here; `end` supplies the closing quote and the line ends,
// which is why callers pass "\"\n" or "\"\n\n".
void print_working_line(global_context* ctx, std::string_view line, const char* end) {
    fwk_print(ctx, "  Working input line is: \"");
    fwk_print(ctx, shown_text(line));
    fwk_print(ctx, end);
}

// The three bytes of the UTF-8 byte-order mark, which an editor may put before the first key.
constexpr std::string_view utf8_byte_order_mark = "\xEF\xBB\xBF";

// The lines of a properties file: read from the open file, or taken from the
// whole text of the file that the caller read itself.
class properties_lines {
public:
    explicit properties_lines(std::FILE* f) : file_(f) {}
    explicit properties_lines(std::string_view text) : text_(text) {}

    // Reads one line without its line feed into `line`; false at the end of
    // the file. Only the first max_property_line_read + 2 bytes are kept (room
    // for a "\r" to be dropped); `*longer` tells whether the line had more.
    // The rest of such a line is not read: it fails the load, and a file that
    // grows without end (being appended to) must not be read without end.
    bool next(std::string& line, bool* longer) {
        // With a limit N, a line of N characters plus "\r" (N + 1 bytes) is kept whole and passes
        // once the "\r" is dropped, while N + 1 characters, with or without "\r", still exceed N
        // after that step and fail. Only a line with more than N + 2 bytes is cut here.
        constexpr std::size_t keep = std::size_t{max_property_line_read} + 2;
        line.clear();
        *longer = false;
        if (file_ == nullptr) {
            if (text_.empty()) {
                return false;
            }
            // When there is no '\n', find gives npos and min turns it into the text size, so the
            // last line without a line feed is still returned.
            const std::size_t end = std::min(text_.find('\n'), text_.size());
            line.assign(text_.substr(0, std::min(end, keep)));
            *longer = end > keep;
            // Drops the line and its '\n'. Text ending in "\n" is empty after its last line, so no
            // extra empty line follows; "a\n\nb" gives the lines "a", "" and "b".
            text_.remove_prefix(std::min(end + 1, text_.size()));
            return true;
        }
        // EOF before any byte ends the file; a last line without '\n' is still returned by the
        // loop below.
        int c = std::getc(file_);
        if (c == EOF) {
            return false;
        }
        while (c != EOF && c != '\n') {
            // Every byte read counts, including the one that finds the line already full; after
            // that line the load fails, so that count is never used.
            ++bytes_;
            if (line.size() == keep) {
                *longer = true;
                return true;
            }
            line.push_back(static_cast<char>(c));
            c = std::getc(file_);
        }
        // The line feed counts too, so that after a full read bytes() equals every byte taken from
        // the stream, which the stream form of load_properties_hash passes to
        // check_file_unchanged.
        bytes_ += c == '\n' ? 1 : 0;
        return true;
    }
    // Whether reading the file failed (a text never fails).
    bool failed() const { return file_ != nullptr && std::ferror(file_) != 0; }
    // The bytes read from the file so far.
    u64 bytes() const { return bytes_; }

private:
    // Null in the text form; next() branches on this.
    std::FILE* file_ = nullptr;
    // The part of the text not yet returned; each next() call shrinks it from the front.
    std::string_view text_;
    // Kept only in the stream form.
    u64 bytes_ = 0;
};

// In a program's own properties file, a key that is none of the program's
// settings but one of them once a byte-order mark and the blanks around it
// are dropped and letter case is ignored gets a warning: the user meant that
// setting, and the line sets nothing. Other keys pass without a word: the file
// is shared with the other programs of the module, whose settings it holds too.
void check_key(global_context* ctx, const property_keys& keys, std::string_view token,
               unsigned long line_number) {
    // Fixed files are left to check_fixed_key, an empty list of names turns the check off, and an
    // exact, case-sensitive match is a real setting.
    if (keys.fixed || keys.names.empty() ||
        std::find(keys.names.begin(), keys.names.end(), token) != keys.names.end()) {
        return;
    }
    std::string_view bare = token;
    if (bare.starts_with(utf8_byte_order_mark)) {
        bare.remove_prefix(utf8_byte_order_mark.size());
    }
    std::string lower(trim(bare));
    // Both sides are lowered on copies, so the token that goes on to be stored keeps its case.
    str_to_lower(ctx, lower.data());
    for (std::string_view name : keys.names) {
        std::string lower_name(name);
        str_to_lower(ctx, lower_name.data());
        if (lower_name == lower) {
            fwk_printf(ctx,
                       "\nload_properties_hash(): Warning: the key \"%s\" on line %lu matches no "
                       "setting of this program (the setting is \"%.*s\"); the line sets "
                       "nothing\n",
                       shown_text(token).c_str(), line_number, static_cast<int>(name.size()),
                       name.data());
            // One warning per line, for the first name that matches.
            return;
        }
    }
}

// Exact, case-sensitive membership in the program's key names.
bool is_key_name(const property_keys& keys, std::string_view token) {
    return std::find(keys.names.begin(), keys.names.end(), token) != keys.names.end();
}

// In a file of fixed keys (a checksums file) each key has one meaning: a key
// that is one of them but for letter case is a malformed line, not another key
// to pass over, since the reader would then check nothing of what the line
// says. Returns 0 after reporting such a line.
u8 check_fixed_key(global_context* ctx, const property_keys& keys, std::string_view token,
                   unsigned long line_number, const char* path) {
    // A non-fixed file or an exact name passes; so does a key that matches no name in any case,
    // which is then stored under the room rule of load_properties_lines.
    if (!keys.fixed || is_key_name(keys, token)) {
        return 1;
    }
    std::string lower(token);
    str_to_lower(ctx, lower.data());
    for (std::string_view name : keys.names) {
        std::string lower_name(name);
        str_to_lower(ctx, lower_name.data());
        // Only a case-insensitive match of a known name fails the load, since such a line would
        // leave the real key unchecked.
        if (lower_name == lower) {
            fwk_errorf(ctx,
                       "load_properties_hash(): Line %lu of the properties file holds the key "
                       "\"%s\", which is the key \"%.*s\" but for letter case:\n\n%s\n",
                       line_number, shown_text(token).c_str(), static_cast<int>(name.size()),
                       name.data(), shown_text(path).c_str());
            return 0;
        }
    }
    return 1;
}

// The step both forms of set_config_directory share: both names are checked
// whole (a cut directory could name another, existing directory), validated,
// and only then stored.
u8 config_directory_common(global_context* ctx, std::string_view directory,
                           std::string_view fname) {
    // Lengths are checked before any file-system validation, and a name that is too long is
    // refused rather than cut.
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return null_context_error("set_config_directory");
    }
    if (directory.size() > max_dir_length) {
        fwk_errorf(ctx,
                   "set_config_directory(): Config directory name too long (max= %lu, actual= "
                   "%lu)",
                   static_cast<unsigned long>(max_dir_length),
                   static_cast<unsigned long>(directory.size()));
        return 0;
    }
    if (fname.size() > max_fname_length) {
        fwk_errorf(ctx, "set_config_directory(): Config file name too long (max= %lu, actual= %lu)",
                   static_cast<unsigned long>(max_fname_length),
                   static_cast<unsigned long>(fname.size()));
        return 0;
    }
    const std::string dir(directory);
    // The directory is validated as a read-only directory before the file inside it is checked.
    if (validate_ro_directory(ctx, dir.c_str()) == 0) {
        fwk_errorf(ctx, "set_config_directory(): Error validating configuration directory \"%s\"",
                   shown_text(dir).c_str());
        return 0;
    }
    // The file checked is the directory joined with `fname`, and it must validate as an input file
    // as well.
    const std::string path = path_join(dir, fname);
    if (validate_input_file(ctx, path.c_str()) == 0) {
        fwk_errorf(ctx, "set_config_directory(): Error validating configuration file \"%s\"",
                   shown_text(path).c_str());
        return 0;
    }
    // Stored only after both checks pass, so a failing call leaves the previously stored directory
    // in place.
    fwk->configuration_directory = dir;
    return 1;
}

// A properties file can name programs that the suite runs, so only a file
// that nobody but its owner (the caller or root) can change is read.
u8 check_properties_file_owner(global_context* ctx, const char* path, const file_status& st) {
    // Directories, devices and other non-regular kinds are refused before the mode is looked at.
    if (st.kind != file_kind::regular) {
        fwk_errorf(ctx, "load_properties_hash(): Properties file is not a regular file:\n\n%s\n",
                   shown_text(path).c_str());
        return 0;
    }
    // 022 are the group-write and other-write bits: mode 0644 passes, while 0664 or 0646 fails.
    if ((st.mode & 022) != 0) {
        fwk_errorf(ctx,
                   "load_properties_hash(): Properties file may be changed by other users "
                   "(writable by group or others; mode %04o):\n\n%s\n",
                   static_cast<unsigned>(st.mode), shown_text(path).c_str());
        return 0;
    }
    // Root's files are accepted as well as the caller's own; any other owner fails.
    if (st.uid != 0 && st.uid != plat_getuid()) {
        fwk_errorf(ctx,
                   "load_properties_hash(): Properties file is owned by another user (uid "
                   "%lu):\n\n%s\n",
                   static_cast<unsigned long>(st.uid), shown_text(path).c_str());
        return 0;
    }
    return 1;
}

// Writes the whole text; false on a short write.
bool put(std::FILE* f, std::string_view text) {
    // With an element size of 1, fwrite returns the bytes written, so any shortfall is a failure.
    return std::fwrite(text.data(), 1, text.size(), f) == text.size();
}

} // namespace

// Module "abc" gives "abc.properties".
std::string properties_file_name(std::string_view module) {
    return strprintf("%s.%s", std::string(module).c_str(), "properties");
}

// Gives the directory "config_<module>" under the current directory, or only that relative name
// when the full path would not fit in a directory setting.
u8 get_default_config_directory(global_context* ctx, const char* module, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_default_config_directory");
    }
    if (out == nullptr) {
        fwk_error(ctx,
                  "get_default_config_directory(): Invalid null config directory name pointer");
        return 0;
    }
    if (module == nullptr) {
        fwk_error(ctx, "get_default_config_directory(): registration module pointer may not be "
                       "null");
        return 0;
    }
    if (module[0] == '\0') {
        fwk_error(ctx, "get_default_config_directory(): registration module may not be a null "
                       "string");
        return 0;
    }
    std::string cwd;
    // A nonzero value is the system error number, which is printed after the message.
    const int err = plat_getcwd(cwd);
    if (err != 0) {
        fwk_error(ctx, "get_default_config_directory(): Error calling getcwd()");
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // For module "abc" the leaf is "config_abc"; a leaf that alone is over the limit fails,
    // because no shorter form exists.
    const std::string leaf = std::string("config_") + module;
    if (leaf.size() > max_dir_length) {
        fwk_errorf(ctx,
                   "get_default_config_directory(): Directory name \"config_\" and the module "
                   "name is %zu characters long: a directory setting takes at most %zu",
                   leaf.size(), static_cast<std::size_t>(max_dir_length));
        return 0;
    }
    // Under a current directory whose path leaves the whole default no room in
    // a directory setting, the name relative to it names the same directory
    // (the programs never change their current directory).
    std::string full = path_join(cwd, leaf);
    *out = full.size() <= max_dir_length ? std::move(full) : leaf;
    return 1;
}

// Null and empty names are refused with their own messages before config_directory_common does the
// length checks and validation.
u8 set_config_directory(global_context* ctx, const char* directory, const char* fname) {
    if (ctx == nullptr) {
        return null_context_error("set_config_directory");
    }
    if (directory == nullptr) {
        fwk_error(ctx, "set_config_directory(): Invalid null config directory name pointer");
        return 0;
    }
    if (directory[0] == '\0') {
        fwk_error(ctx, "set_config_directory(): Config directory name cannot be a null string");
        return 0;
    }
    if (fname == nullptr) {
        fwk_error(ctx, "set_config_directory(): Invalid null config file name pointer");
        return 0;
    }
    if (fname[0] == '\0') {
        fwk_error(ctx, "set_config_directory(): Config file name cannot be a null string");
        return 0;
    }
    return config_directory_common(ctx, directory, fname);
}

// The option-callback form: the directory comes from the argument's value and the file name from
// args->config_module.
u8 set_config_directory_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_config_directory_A");
    }
    u8 result = 0;
    // Null means nothing to apply; `result` then holds 0 for a bad table or index, and 1 for an
    // argument without a value.
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    // Without a module there is no file name to check, so the call fails, and it prints no message
    // here.
    if (args->config_module.empty()) {
        return 0;
    }
    if (arg->value.empty()) {
        fwk_error(ctx, "set_config_directory(): Config directory name cannot be a null string");
        return 0;
    }
    // For module "abc" the file checked is "<value>/abc.properties", joined by path_join.
    return config_directory_common(ctx, arg->value, properties_file_name(args->config_module));
}

// Copies the directory stored by the last successful set_config_directory call into `*out`.
u8 get_config_directory(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_config_directory");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_config_directory(): Invalid null config directory name pointer");
        return 0;
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return null_context_error("get_config_directory");
    }
    *out = fwk->configuration_directory;
    return 1;
}

namespace {

// The checks of the arguments that both forms of load_properties_hash share.
u8 check_load_arguments(global_context* ctx, const char* path, hash_table* hash,
                        std::span<std::string> slots, u32 entries) {
    // Shared by both load forms, so the text form refuses the same bad arguments as the stream
    // form.
    if (path == nullptr) {
        fwk_error(ctx, "load_properties_hash(): Invalid null properties file path pointer");
        return 0;
    }
    if (path[0] == '\0') {
        fwk_error(ctx, "load_properties_hash(): Properties file path may not be an empty string");
        return 0;
    }
    if (hash == nullptr) {
        fwk_error(ctx, "load_properties_hash(): Invalid null properties hash table pointer");
        return 0;
    }
    // Payloads are found by string keys, so a table with any other key kind is refused.
    if (hash->key_kind != HASH_KEY_STRING) {
        fwk_error(ctx, "load_properties_hash(): Properties hash table must be a string-keyed hash");
        return 0;
    }
    if (slots.empty()) {
        fwk_error(ctx, "load_properties_hash(): Invalid null property values array pointer");
        return 0;
    }
    if (entries == 0) {
        fwk_error(ctx, "load_properties_hash(): There must be at least one hash entry (plus one "
                       "extra entry)");
        return 0;
    }
    // The extra slot is scratch: load_properties_lines copies each value into slots[stored] before
    // it knows whether the key is new, and once the table is full stored equals entries. For 128
    // entries, 129 slots are needed.
    if (slots.size() < static_cast<std::size_t>(entries) + 1) {
        fwk_errorf(ctx,
                   "load_properties_hash(): Property values array holds %lu entries, but %lu are "
                   "needed",
                   static_cast<unsigned long>(slots.size()),
                   static_cast<unsigned long>(entries) + 1);
        return 0;
    }
    return 1;
}

// Reads the properties of `lines` into `hash` (as load_properties_hash says);
// `path` names the file in the messages.
u8 load_properties_lines(global_context* ctx, const char* path, properties_lines& lines,
                         hash_table* hash, std::span<std::string> slots, u32 entries,
                         u32 max_value_length, const property_keys& keys,
                         std::span<unsigned long> line_numbers) {
    // An empty span means the caller keeps no line numbers; otherwise it needs one entry per slot.
    if (!line_numbers.empty() && line_numbers.size() < slots.size()) {
        fwk_errorf(ctx,
                   "load_properties_hash(): Line numbers array holds %lu entries, but %lu are "
                   "needed",
                   static_cast<unsigned long>(line_numbers.size()),
                   static_cast<unsigned long>(slots.size()));
        return 0;
    }
    // The line a slot's value came from, when the caller keeps them.
    auto note_line = [&](const std::string& slot, unsigned long number) {
        for (std::size_t i = 0; i < slots.size() && !line_numbers.empty(); ++i) {
            if (&slots[i] == &slot) {
                line_numbers[i] = number;
                return;
            }
        }
    };
    // Counts the entries put in the hash, and is also the index of the next free slot: slots below
    // it are payloads.
    u32 stored = 0;
    // Keeps the "hash is full" message to one per load.
    bool full_told = false;
    unsigned long line_number = 0;
    std::string text;
    bool longer = false;
    while (lines.next(text, &longer)) {
        ++line_number;
        std::string_view raw(text);
        // All trailing carriage returns go, so "key=v\r\r" reads as "key=v".
        while (!raw.empty() && raw.back() == '\r') {
            raw.remove_suffix(1);
        }
        // A byte-order mark is no part of the first key.
        if (line_number == 1 && raw.starts_with(utf8_byte_order_mark)) {
            raw.remove_prefix(utf8_byte_order_mark.size());
        }
        // A longer line read in pieces would turn the tail of a comment or of
        // a value into a setting of its own.
        if (longer || raw.size() > max_property_line_read) {
            fwk_errorf(ctx,
                       "load_properties_hash(): Line %lu of the properties file is longer than "
                       "%lu characters:\n\n%s\n",
                       line_number, static_cast<unsigned long>(max_property_line_read),
                       shown_text(path).c_str());
            return 0;
        }
        // After trimming, blank lines and lines whose first non-blank character is '#' are
        // skipped, so a comment may be indented.
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#') {
            continue;
        }
        // The line is split at the first '=', so values may contain '=': "a=b=c" gives the token
        // "a" and the value "b=c".
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            fwk_print(ctx, "\nload_properties_hash(): Skipping input line with no equals sign\n");
            print_working_line(ctx, line, "\"\n");
            continue;
        }
        std::string_view token = line.substr(0, eq);
        std::string_view value = line.substr(eq + 1);
        // Only fixed files trim around the '='; elsewhere "key = v" gives the token "key " and the
        // value " v", because only the line's ends were trimmed.
        if (keys.fixed) {
            token = trim(token);
            value = trim(value);
        }
        // An over-long token is cut to the limit and kept, not refused; two long keys that share
        // the first characters up to the limit then become the same key.
        if (token.size() > max_property_token_length) {
            fwk_printf(ctx,
                       "\nload_properties_hash(): Input token too long.  Max: %lu, Actual: %lu  "
                       "Token will be truncated to %lu characters/bytes\n",
                       static_cast<unsigned long>(max_property_token_length),
                       static_cast<unsigned long>(token.size()),
                       static_cast<unsigned long>(max_property_token_length));
            print_working_line(ctx, line, "\"\n");
            token = token.substr(0, max_property_token_length);
        }
        // The value limit is the caller's max_value_length, so different callers can keep
        // different lengths.
        if (value.size() > max_value_length) {
            fwk_printf(ctx,
                       "\nload_properties_hash(): Input value too long.  Max: %lu, Actual: %lu  "
                       "Value will be truncated to %lu characters/bytes\n",
                       static_cast<unsigned long>(max_value_length),
                       static_cast<unsigned long>(value.size()),
                       static_cast<unsigned long>(max_value_length));
            print_working_line(ctx, line, "\"\n");
            value = value.substr(0, max_value_length);
        }
        // A line such as "=x" has an empty token and is skipped with a message.
        if (token.empty()) {
            fwk_print(ctx, "\nload_properties_hash(): No token specified.  Will skip this line.\n");
            print_working_line(ctx, line, "\"\n");
            continue;
        }
        // check_key may warn about a near miss; check_fixed_key may end the load.
        check_key(ctx, keys, token, line_number);
        if (check_fixed_key(ctx, keys, token, line_number, path) == 0) {
            return 0;
        }

        const std::string key(token);
        // The value goes into the first free slot before the lookup. A new key makes that slot its
        // payload; for an existing key the slot serves only for the comparison or the copy, and
        // the next line overwrites it.
        std::string& scratch = slots[stored];
        scratch.assign(value);
        hash_node* node = nullptr;
        if (find_in_hash(ctx, hash, key.c_str(), &node) == 0) {
            fwk_errorf(ctx,
                       "load_properties_hash(): Error searching for token \"%s\" in properties "
                       "hash table\n",
                       shown_text(key).c_str());
            return 0;
        }
        if (node != nullptr) {
            // The payload is one of the caller's slots, set by store_in_hash below.
            std::string& old = *static_cast<std::string*>(node->payload);
            // A fixed key given twice says one thing or nothing: the same
            // value again changes nothing, another one makes the file
            // malformed (which of the two would be meant?).
            if (keys.fixed && is_key_name(keys, token)) {
                if (scratch == old) {
                    continue;
                }
                fwk_errorf(ctx,
                           "load_properties_hash(): Line %lu of the properties file gives the "
                           "key \"%s\" a value other than the one an earlier line gave it:\n\n%s\n",
                           line_number, shown_text(key).c_str(), shown_text(path).c_str());
                return 0;
            }
            // In other files the later line wins, and the change is shown with the old and new
            // values.
            fwk_printf(ctx, "\nload_properties_hash(): Updating value for Token \"%s\" in hash.\n",
                       shown_text(key).c_str());
            fwk_print(ctx, "  Old Value: \"");
            fwk_print(ctx, shown_text(old));
            fwk_print(ctx, "\"\n");
            fwk_print(ctx, "  New Value: \"");
            fwk_print(ctx, shown_text(scratch));
            fwk_print(ctx, "\"\n\n");
            // The existing slot is overwritten in place, so the hash payload stays valid and no
            // new slot is used.
            old = scratch;
            note_line(old, line_number);
            continue;
        }
        // A file of fixed keys keeps a slot for each of them: other keys never
        // fill the table and crowd out a key that must be read.
        const bool other_key = keys.fixed && std::find(keys.names.begin(), keys.names.end(),
                                                       token) == keys.names.end();
        const std::size_t room =
            other_key ? entries - std::min<std::size_t>(entries, keys.names.size()) : entries;
        // New keys that do not fit are skipped but do not fail the load; keys already in the hash
        // still update above, because that branch comes first.
        if (stored >= room) {
            // Said once: every entry after it is ignored as well.
            if (!full_told) {
                fwk_printf(ctx,
                           "\nload_properties_hash(): Configuration hash is already full (%lu "
                           "entries)\n  Ignoring the current configuration parameter entry.\n\n",
                           static_cast<unsigned long>(entries));
                print_working_line(ctx, line, "\"\n\n");
                full_told = true;
            }
            continue;
        }
        // The payload is the slot's address, so the slots must stay alive and must not move while
        // the hash is in use.
        if (store_in_hash(ctx, hash, key.c_str(), 0, 0, &scratch) == 0) {
            fwk_errorf(ctx,
                       "load_properties_hash(): Error saving token \"%s\" to properties hash "
                       "table\n",
                       shown_text(key).c_str());
            return 0;
        }
        // Only a stored entry uses up a slot; `stored` advances so the next line writes to a fresh
        // one.
        note_line(scratch, line_number);
        ++stored;
    }
    return 1;
}

} // namespace

// Returns 0 on any failure; entries stored before the failing line stay in the hash.
u8 load_properties_hash(global_context* ctx, const char* path, hash_table* hash,
                        std::span<std::string> slots, u32 entries, u32 max_value_length,
                        const property_keys& keys, std::span<unsigned long> line_numbers) {
    if (ctx == nullptr) {
        return null_context_error("load_properties_hash");
    }
    if (check_load_arguments(ctx, path, hash, slots, entries) == 0) {
        return 0;
    }
    unique_file file;
    file_status st;
    // The status comes from the stream that was opened, so the checks below judge the same file
    // that is read.
    int err = open_read_stream_with_status(path, file, st);
    if (err != 0) {
        fwk_errorf(ctx, "load_properties_hash(): Error opening properties file:\n\n%s\n",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    if (check_properties_file_owner(ctx, path, st) == 0) {
        return 0;
    }
    // A further check on the opened file's status; a refusal fails the load before any line is
    // read.
    if (refuse_log_as_run_file(ctx, "properties file", path, st) == 0) {
        return 0;
    }

    properties_lines lines(file.get());
    if (load_properties_lines(ctx, path, lines, hash, slots, entries, max_value_length, keys,
                              line_numbers) == 0) {
        return 0;
    }
    // Noted before the close, because the stream and its error state are gone after fclose.
    const bool read_failed = lines.failed();
    // The settings are of one version of the file: one changed in place while
    // it was read fails the load (one put in its place by rename is not the
    // file this stream reads).
    if (!read_failed && check_file_unchanged(ctx, "load_properties_hash", path, file.get(), st,
                                             lines.bytes()) == 0) {
        return 0;
    }
    // Released from unique_file so it is closed exactly once, here, and the result of fclose can
    // be checked.
    std::FILE* raw_file = file.release();
    // A read error is reported as a closing error only after the file has been closed.
    if (std::fclose(raw_file) != 0 || read_failed) {
        fwk_errorf(ctx, "load_properties_hash(): Error closing properties file:\n\n%s\n",
                   shown_text(path).c_str());
        return 0;
    }
    return 1;
}

// The text form: the caller supplies the status and the text of a file it read itself, so no
// stream is opened, compared or closed here.
u8 load_properties_hash(global_context* ctx, const char* path, const file_status& st,
                        std::string_view text, hash_table* hash, std::span<std::string> slots,
                        u32 entries, u32 max_value_length, const property_keys& keys,
                        std::span<unsigned long> line_numbers) {
    if (ctx == nullptr) {
        return null_context_error("load_properties_hash");
    }
    if (check_load_arguments(ctx, path, hash, slots, entries) == 0) {
        return 0;
    }
    // The same owner, mode and kind checks apply as in the stream form, using the caller's status.
    if (check_properties_file_owner(ctx, path, st) == 0) {
        return 0;
    }
    if (refuse_log_as_run_file(ctx, "properties file", path, st) == 0) {
        return 0;
    }
    properties_lines lines(text);
    return load_properties_lines(ctx, path, lines, hash, slots, entries, max_value_length, keys,
                                 line_numbers);
}

u8 create_properties_file(global_context* ctx, const char* path, std::span<const std::string> names,
                          std::span<const std::string> values,
                          std::span<const std::string> comments, s8 trace_level) {
    if (ctx == nullptr) {
        return null_context_error("create_properties_file");
    }
    if (path == nullptr) {
        fwk_error(ctx, "create_properties_file(): properties file full pathname pointer may not "
                       "be null");
        return 0;
    }
    if (path[0] == '\0') {
        fwk_error(ctx, "create_properties_file(): properties file full pathname may not be a null "
                       "string");
        return 0;
    }
    // Extra values beyond the names are ignored; fewer values than names fails before anything is
    // written.
    if (values.size() < names.size()) {
        fwk_errorf(ctx,
                   "create_properties_file(): Array of property values holds %lu entries, but "
                   "%lu property names were given",
                   static_cast<unsigned long>(values.size()),
                   static_cast<unsigned long>(names.size()));
        return 0;
    }
    // Every name and value is checked before the file is touched, so that a
    // bad call never leaves a half-written file behind; a name or value that
    // would not read back as written (empty name, '=', a line end, too long)
    // is refused.
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // A name with '=' would read back with a shorter key.
        if (name.find('=') != std::string::npos) {
            fwk_error(ctx, "create_properties_file(): Property name may not contain an equals sign "
                           "('=')");
            fwk_printf(ctx, "\nInvalid property name is: \"%s\"\n\n", shown_text(name).c_str());
            return 0;
        }
        if (name.empty() || name.size() > max_property_token_length ||
            name.find_first_of("\r\n") != std::string::npos) {
            fwk_errorf(ctx,
                       "create_properties_file(): Property name must have 1 to %lu characters "
                       "and no line end",
                       static_cast<unsigned long>(max_property_token_length));
            fwk_printf(ctx, "\nInvalid property name is: \"%s\"\n\n", shown_text(name).c_str());
            return 0;
        }
        // The value limit is max_property_value_length, and a line end would split the value into
        // separate lines when the file is read back.
        if (values[i].size() > max_property_value_length ||
            values[i].find_first_of("\r\n") != std::string::npos) {
            fwk_errorf(ctx,
                       "create_properties_file(): Property value may have at most %lu characters "
                       "and no line end",
                       static_cast<unsigned long>(max_property_value_length));
            fwk_printf(ctx, "\nInvalid value of property \"%s\"\n\n", shown_text(name).c_str());
            return 0;
        }
    }
    // Comments have the same limits as values, because each one is written as a single "# ..."
    // line.
    for (const std::string& comment : comments) {
        if (comment.size() > max_property_value_length ||
            comment.find_first_of("\r\n") != std::string::npos) {
            fwk_errorf(ctx,
                       "create_properties_file(): Comment may have at most %lu characters and no "
                       "line end",
                       static_cast<unsigned long>(max_property_value_length));
            return 0;
        }
    }
    if (validate_output_file(ctx, path) == 0) {
        fwk_error(ctx, "create_properties_file(): failed trying to validate properties file");
        return 0;
    }

    std::string stamp;
    // The time string fills the header's "generated on" line.
    get_time_string(ctx, &stamp, 1);
    const std::string header =
        strprintf("#\n# Properties file generated on: %s\n#\n\n", stamp.c_str());

    // The old file stays in place until the new one is complete.
    replacing_writer writer;
    // The writer puts the new file in place only on commit; abandon leaves the old file as it was.
    int err = writer.open(path);
    if (err != 0) {
        fwk_errorf(ctx, "create_properties_file(): Error opening file for write:\n\n%s\n",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    std::FILE* f = writer.stream();
    // Every write failure shows the text that failed, abandons the writer and returns 0, so no
    // partial file replaces the old one.
    auto write_failed = [&](const char* message, const char* label, const std::string& text) {
        fwk_error(ctx, message);
        fwk_print(ctx, label);
        fwk_print(ctx, shown_lines(text));
        fwk_print(ctx, "\"\n\n");
        writer.abandon();
        return static_cast<u8>(0);
    };

    if (!put(f, header)) {
        return write_failed("create_properties_file(): Error writing header comments to "
                            "properties file",
                            "\nComment string is:\n\n\"", header);
    }
    // Above trace level 3 the written text is echoed, the header between ignore markers.
    if (trace_level > 3) {
        fwk_print(ctx, "\n#Begin_Ignore_Lines#\n\n");
        fwk_print(ctx, header);
        fwk_print(ctx, "\n#End_Ignore_Lines#\n\n");
    }
    for (const std::string& comment : comments) {
        // An empty comment becomes a bare "#" line; any other becomes "# " plus the text.
        const std::string line =
            comment.empty() ? std::string("#\n") : strprintf("# %s\n", comment.c_str());
        if (!put(f, line)) {
            return write_failed("create_properties_file(): Error writing user-defined comment line "
                                "to properties file",
                                "\nComment is:\n\n\"", line);
        }
        if (trace_level > 3) {
            fwk_print(ctx, shown_lines(line));
        }
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Each property is preceded by a blank line; the loader skips blank lines when the file is
        // read back.
        const std::string block = "\n" + names[i] + "=" + values[i] + "\n";
        if (!put(f, block)) {
            return write_failed("create_properties_file(): Error writing a property to the "
                                "properties file",
                                "\nProperty <name>=<value> line is:\n\n\"", block);
        }
        if (trace_level > 3) {
            fwk_print(ctx, shown_lines(block));
        }
    }
    const std::string footer = "\n#\n# End of properties file\n#\n";
    if (!put(f, footer)) {
        return write_failed("create_properties_file(): Error writing footer comments to "
                            "properties file",
                            "\nComment string is:\n\n\"", footer);
    }
    if (trace_level > 3) {
        fwk_print(ctx, footer);
        fwk_print(ctx, "\n");
    }
    // Errors from putting the new file in place are reported as a failure to close the file.
    err = writer.commit();
    if (err != 0) {
        fwk_errorf(ctx, "create_properties_file(): Error closing file:\n\n%s\n",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    return 1;
}

// Only a path that begins with config_path_macro changes: the macro is replaced by the stored
// directory. Any other path returns 1 unchanged.
u8 expand_path_macros(global_context* ctx, std::string* path, u32 max_length, u8 trace) {
    if (ctx == nullptr) {
        return null_context_error("expand_path_macros");
    }
    if (path == nullptr) {
        fwk_error(ctx, "expand_path_macros(): Invalid null input pathname pointer");
        return 0;
    }
    if (max_length == 0) {
        fwk_error(ctx, "expand_path_macros(): Maximum string length must be non-zero");
        return 0;
    }
    const std::string_view macro = config_path_macro;
    if (!path->starts_with(macro)) {
        return 1;
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return null_context_error("expand_path_macros");
    }
    const std::string rest = path->substr(macro.size());
    // The check counts the result's length: a 20-character directory plus a 10-character rest
    // gives 30, which must not exceed max_length.
    const std::size_t total = rest.size() + fwk->configuration_directory.size();
    if (total > max_length) {
        fwk_errorf(ctx,
                   "expand_path_macros(): Expanded path would be too long. Max= %lu, Actual= "
                   "%lu",
                   static_cast<unsigned long>(max_length), static_cast<unsigned long>(total));
        return 0;
    }
    if (trace != 0) {
        fwk_printf(ctx, "  EPM Original: \"%s\"\n", shown_text(*path).c_str());
    }
    *path = fwk->configuration_directory + rest;
    if (trace != 0) {
        fwk_printf(ctx, "  EPM Expanded: \"%s\"\n", shown_text(*path).c_str());
    }
    return 1;
}

// Replaces each start-delimited, end-delimited property name by its value from `hash`; unknown
// names stay as written, and a result that grows too long fails the call.
u8 expand_property_tokens(global_context* ctx, std::string_view input, std::string* output,
                          hash_table* hash, const char* start, const char* end, s8 trace_level) {
    if (ctx == nullptr) {
        return null_context_error("expand_property_tokens");
    }
    if (output == nullptr) {
        fwk_error(ctx, "expand_property_tokens(): output array pointer may not be null");
        return 0;
    }
    if (hash == nullptr) {
        fwk_error(ctx, "expand_property_tokens(): properties hash table pointer may not be null");
        return 0;
    }
    if (start == nullptr) {
        fwk_error(ctx, "expand_property_tokens(): start token string pointer may not be null");
        return 0;
    }
    if (start[0] == '\0') {
        fwk_error(ctx, "expand_property_tokens(): start token string may not be a null string");
        return 0;
    }
    if (end == nullptr) {
        fwk_error(ctx, "expand_property_tokens(): end token string pointer may not be null");
        return 0;
    }
    if (end[0] == '\0') {
        fwk_error(ctx, "expand_property_tokens(): end token string may not be a null string");
        return 0;
    }
    // Every caller keeps the result in a field of 1290 characters.
    auto too_long = [&](std::size_t length) {
        if (length <= max_property_value_length) {
            return false;
        }
        fwk_errorf(ctx,
                   "expand_property_tokens(): Expanded text would be too long.  Max= %lu, "
                   "Actual= %lu",
                   static_cast<unsigned long>(max_property_value_length),
                   static_cast<unsigned long>(length));
        return true;
    };
    // Empty input gives empty output, even though `hash` holds no values to use.
    if (input.empty()) {
        output->clear();
        return 1;
    }
    if (too_long(input.size())) {
        return 0;
    }
    const std::string_view sd(start);
    const std::string_view ed(end);
    std::string working(input);
    std::size_t scan = 0;
    const bool narrate = trace_level > 7;
    // `scan` is where the next search begins; text before it is never changed again.
    while (scan < working.size()) {
        const std::size_t s = working.find(sd, scan);
        const std::size_t e = working.find(ed, scan);
        // Without both delimiters ahead, the rest of the text is copied unchanged.
        if (s == std::string::npos || e == std::string::npos) {
            break;
        }
        if (e < s) {
            // An end delimiter ahead of the start one: that start is not expanded.
            if (narrate) {
                fwk_printf(ctx, "EPT=> End delimiter at %lu before start delimiter at %lu\n",
                           static_cast<unsigned long>(e), static_cast<unsigned long>(s));
            }
            // With "${" and "}", the text "a}b${x}" finds "}" at 1 before "${" at 3, so scanning
            // resumes at 5; no start delimiter follows, so "${x}" stays as written.
            scan = s + sd.size();
            continue;
        }
        const std::size_t token_at = s + sd.size();
        // With equal or overlapping delimiters the end one found may lie inside
        // the start one; the token then ends at the next end delimiter.
        const std::size_t end_at = e >= token_at ? e : working.find(ed, token_at);
        if (end_at == std::string::npos) {
            break;
        }
        const std::string token = working.substr(token_at, end_at - token_at);
        // A name longer than the token limit fails the whole expansion rather than being left in
        // place.
        if (token.size() > max_property_token_length) {
            fwk_errorf(ctx, "expand_property_tokens(): Token too long at position %lu",
                       static_cast<unsigned long>(token_at));
            return 0;
        }
        hash_node* node = nullptr;
        if (find_in_hash(ctx, hash, token.c_str(), &node) == 0) {
            fwk_errorf(ctx,
                       "expand_property_tokens(): Error searching for token \"%s\" in properties "
                       "hash table\n",
                       shown_text(token).c_str());
            return 0;
        }
        // The first position after the end delimiter.
        const std::size_t after = end_at + ed.size();
        // An unknown name keeps its delimiters and scanning goes past them, so a later name on the
        // line can still be expanded.
        if (node == nullptr || node->payload == nullptr) {
            if (narrate) {
                fwk_printf(ctx, "EPT=> Token \"%s\" not in the hash; left in place\n",
                           shown_text(token).c_str());
            }
            scan = after;
            continue;
        }
        const std::string& value = *static_cast<const std::string*>(node->payload);
        // Working text of 20 characters with a 4-character "${X}" replaced by a 10-character value
        // gives 20 - 4 + 10 = 26.
        const std::size_t new_length = working.size() - (after - s) + value.size();
        if (too_long(new_length)) {
            return 0;
        }
        if (narrate) {
            fwk_printf(ctx, "EPT=> Token \"%s\" replaced by \"%s\"\n", shown_text(token).c_str(),
                       shown_text(value).c_str());
        }
        // The new text is the part before the start delimiter, the value, and everything after the
        // end delimiter.
        std::string next;
        next.reserve(new_length);
        next.append(working, 0, s);
        next.append(value);
        next.append(working, after, std::string::npos);
        working.swap(next);
        // Inserted text is never expanded again.
        scan = s + value.size();
    }
    *output = std::move(working);
    return 1;
}

// A node callback for dump_hash: prints the prefix on its own line, then prefix, key, '=' and
// value. A null node prints a message, and a null payload prints an empty value.
u8 dump_config_hash_node(global_context* ctx, hash_table*, hash_node* node, const char* prefix) {
    if (ctx == nullptr) {
        return null_context_error("dump_config_hash_node");
    }
    const std::string p = cut_prefix(prefix, dump_prefix_max);
    if (node == nullptr) {
        fwk_printf(ctx, "%sThe hash node pointer is null.\n", p.c_str());
        return 1;
    }
    const std::string* value = static_cast<const std::string*>(node->payload);
    fwk_printf(ctx, "%s\n%s%s=%s\n", p.c_str(), p.c_str(), shown_text(node->key_text).c_str(),
               value != nullptr ? shown_text(*value).c_str() : "");
    return 1;
}

// Loads the properties file, reads the output path and both delimiters from three mandatory keys,
// and writes each template line with its names expanded, replacing the output file only after the
// whole template was read unchanged.
u8 write_expanded_file(global_context* ctx, const char* template_path, const char* properties_path,
                       s8 trace_level) {
    if (ctx == nullptr) {
        return null_context_error("write_expanded_file");
    }
    if (template_path == nullptr || validate_input_file(ctx, template_path) == 0) {
        fwk_error(ctx, "write_expanded_file(): failed trying to validate input template file");
        return 0;
    }
    if (properties_path == nullptr || validate_input_file(ctx, properties_path) == 0) {
        fwk_error(ctx, "write_expanded_file(): failed trying to validate properties file");
        return 0;
    }
    hash_table* hash = nullptr;
    // The table comes from a pool of small tables and must be given back, which table_return does.
    if (get_small_hash_table(ctx, &hash, 1, HASH_KEY_STRING) == 0 || hash == nullptr) {
        fwk_error(ctx, "write_expanded_file(): Failed to allocate properties hash table");
        return 0;
    }
    // The table goes back to the pool on every way out.
    bool failed = false;
    // Its destructor runs on every return below, success included; `failed` only chooses the
    // message text if giving back fails.
    struct table_return {
        global_context* ctx;
        hash_table* hash;
        bool* failed;
        ~table_return() {
            if (free_small_hash_table(ctx, hash, hash, 1) == 0) {
                fwk_error(ctx, *failed ? "write_expanded_file(): Failed to free properties hash "
                                         "table [err]"
                                       : "write_expanded_file(): Failed to free properties hash "
                                         "table");
            }
        }
    } give_back{ctx, hash, &failed};

    // One slot more than the entries, as check_load_arguments requires; the hash payloads point
    // into this vector.
    std::vector<std::string> slots(write_expanded_entries + 1);
    if (load_properties_hash(ctx, properties_path, hash, slots, write_expanded_entries) == 0) {
        fwk_error(ctx, "write_expanded_file(): Failed trying to load properties hash table");
        failed = true;
        return 0;
    }
    // Above trace level 6 the loaded table is dumped with dump_config_hash_node, and a failed dump
    // ends the call.
    if (trace_level > 6 && dump_hash(ctx, hash, dump_config_hash_node, " WEF ") == 0) {
        fwk_error(ctx, "write_expanded_file(): Error dumping properties hash contents");
        failed = true;
        return 0;
    }
    std::array<std::string, 3> mandatory;
    // In order: the output file, then the start and stop delimiters that expand_property_tokens
    // takes.
    const std::array<const char*, 3> names{"WEFoutputFile", "WEFpropertyNameStart",
                                           "WEFpropertyNameStop"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        hash_node* node = nullptr;
        if (find_in_hash(ctx, hash, names[i], &node) == 0) {
            fwk_errorf(ctx,
                       "write_expanded_file(): Error searching for token \"%s\" in properties "
                       "hash table\n",
                       names[i]);
            failed = true;
            return 0;
        }
        if (node == nullptr) {
            fwk_errorf(ctx,
                       "write_expanded_file(): Mandatory property \"%s\" not found in properties "
                       "hash table",
                       names[i]);
            failed = true;
            return 0;
        }
        // Copied out of the slots so the values can be used while the hash is consulted during
        // expansion.
        mandatory[i] = *static_cast<const std::string*>(node->payload);
        if (trace_level >= 6) {
            fwk_printf(ctx, "Mandatory property \"%s\" is set to \"%s\"\n", names[i],
                       shown_text(mandatory[i]).c_str());
        }
    }
    const std::string& output_path = mandatory[0];
    // An empty delimiter is refused here, with the same wording expand_property_tokens would use,
    // before any file is opened.
    if (mandatory[1].empty() || mandatory[2].empty()) {
        fwk_error(ctx, mandatory[1].empty()
                           ? "expand_property_tokens(): start token string may not be a null "
                             "string"
                           : "expand_property_tokens(): end token string may not be a null string");
        failed = true;
        return 0;
    }
    if (validate_output_file(ctx, output_path.c_str()) == 0) {
        fwk_error(ctx, "write_expanded_file(): failed trying to validate output file");
        fwk_printf(ctx, "Invalid output file is:\n\n%s\n\n", shown_text(output_path).c_str());
        failed = true;
        return 0;
    }

    unique_file in;
    file_status st;
    // The status is kept so that check_file_unchanged can compare the template after it has been
    // read.
    if (open_read_stream_with_status(template_path, in, st) != 0) {
        fwk_errorf(ctx, "write_expanded_file(): Error opening file for read:\n\n%s\n",
                   shown_text(template_path).c_str());
        failed = true;
        return 0;
    }
    replacing_writer out;
    // Like create_properties_file, the output is written through a replacing writer, so the old
    // output stays until commit.
    if (out.open(output_path.c_str()) != 0) {
        fwk_errorf(ctx, "write_expanded_file(): Error opening file for write:\n\n%s\n",
                   shown_text(output_path).c_str());
        failed = true;
        return 0;
    }

    // fgets reads at most max_property_line_read bytes per call, so a longer line arrives in
    // pieces that are expanded separately; a delimited name cut across two pieces is copied
    // unexpanded.
    std::array<char, max_property_line_read + 1> buffer{};
    unsigned long line_number = 0;
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), in.get()) != nullptr) {
        ++line_number;
        std::string_view line(buffer.data());
        // A line read with "\n" or "\r\n" is written with "\n"; a piece without
        // a line feed (the last line, or part of one longer than a read) gets none.
        std::size_t body = line.size();
        while (body > 0 && (line[body - 1] == '\n' || line[body - 1] == '\r')) {
            --body;
        }
        const std::string_view text = line.substr(0, body);
        // "ab\r\n" gives the text "ab" with line_ended true and is written as "ab\n"; a piece
        // without '\n' is written without one.
        const bool line_ended = line.substr(body).find('\n') != std::string_view::npos;
        std::string expanded;
        // Each line is expanded on its own, so a name never spans two lines.
        if (expand_property_tokens(ctx, text, &expanded, hash, mandatory[1].c_str(),
                                   mandatory[2].c_str(), trace_level) == 0) {
            fwk_error(ctx, "write_expanded_file(): Failed expanding property tokens for input "
                           "line");
            fwk_printf(ctx, "\nFailed when processing line %03lu, which is:\n\n\"", line_number);
            fwk_print(ctx, shown_text(text));
            fwk_print(ctx, "\"\n\n");
            failed = true;
            return 0;
        }
        if (trace_level > 6) {
            fwk_printf(ctx, "Original Line %03lu: \"", line_number);
            fwk_print(ctx, shown_text(text));
            fwk_print(ctx, "\"\n");
            fwk_printf(ctx, "Modified Line %03lu: \"", line_number);
            fwk_print(ctx, shown_text(expanded));
            fwk_print(ctx, "\"\n");
        }
        // The line feed is added after expansion, so it does not count toward
        // expand_property_tokens's length limit.
        if (line_ended) {
            expanded.push_back('\n');
        }
        if (!put(out.stream(), expanded)) {
            fwk_error(ctx, "write_expanded_file(): Error writing modified line to output file");
            fwk_print(ctx, "\nModified line is:\n\n\"");
            fwk_print(ctx, shown_text(expanded));
            fwk_print(ctx, "\"\n\n");
            failed = true;
            return 0;
        }
    }
    // A read error ends the loop like the end of the file: it must not put a
    // cut-short output in place of the old one.
    u64 template_bytes = 0;
    // Any failure in the read checks ends the call before commit, so the old output file remains.
    if (std::ferror(in.get()) != 0 || read_to_end(in.get(), &template_bytes) != 0) {
        fwk_errorf(ctx, "write_expanded_file(): Error reading template file:\n\n%s\n",
                   shown_text(template_path).c_str());
        failed = true;
        return 0;
    }
    // Nor may it put in place an output made of a template changed meanwhile.
    if (check_file_unchanged(ctx, "write_expanded_file", template_path, in.get(), st,
                             template_bytes) == 0) {
        failed = true;
        return 0;
    }
    // Released so the stream is closed once, here, with the result checked.
    std::FILE* raw_in = in.release();
    if (std::fclose(raw_in) != 0) {
        fwk_errorf(ctx, "write_expanded_file(): Error closing input file:\n\n%s\n",
                   shown_text(template_path).c_str());
        failed = true;
        return 0;
    }
    // Commit comes last, after the template has been fully read, checked unchanged and closed.
    if (out.commit() != 0) {
        fwk_errorf(ctx, "write_expanded_file(): Error closing output file:\n\n%s\n",
                   shown_text(output_path).c_str());
        failed = true;
        return 0;
    }
    return 1;
}
