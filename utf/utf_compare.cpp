#include "utf/utf_compare.h"

#include "fwk/fwk_oscmd.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "utf/utf_registry.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view end_of_file_text = "**Found End of File**";

// Masks every inline region of text[0..length) in place. A region runs from
// the start of a "#I#" to the end of the first "#i#" after it and keeps its
// length, so a value printed at a fixed width compares equal in every run.
void mask_inline_regions(char* text, std::size_t length) {
    const std::string_view v(text, length);
    const std::string_view open(ignore_value_begin);
    const std::string_view close(ignore_value_end);
    std::size_t pos = 0;
    while (true) {
        const std::size_t b = v.find(open, pos);
        const std::size_t e = v.find(close, pos);
        if (b == std::string_view::npos || e == std::string_view::npos) {
            return;
        }
        if (e < b) {
            // A closing marker before any opening one is ordinary text.
            pos = b;
            continue;
        }
        const std::size_t end = e + close.size();
        std::memset(text + b, 'X', end - b);
        pos = end;
    }
}

// Reads a log in pieces of at most compare_piece_length characters. A line
// ends at "\n" or "\r\n", so a control log checked out with either line end
// gives the same pieces; a line end right after a full piece belongs to it.
class piece_reader {
public:
    explicit piece_reader(std::FILE* f) : file_(f), buf_(64 * 1024) {}

    // The next piece into `out` (line end removed); false at the end of the
    // file or on a read error (see failed()).
    bool next(std::string& out) {
        out.clear();
        bool any = false;
        while (true) {
            if (pos_ == end_ && !fill(1)) {
                return any;
            }
            any = true;
            const std::size_t room = compare_piece_length - out.size();
            const std::size_t span = std::min(end_ - pos_, room);
            const char* start = buf_.data() + pos_;
            const void* nl = std::memchr(start, '\n', span);
            if (nl != nullptr) {
                const auto len = static_cast<std::size_t>(static_cast<const char*>(nl) - start);
                out.append(start, len);
                pos_ += len + 1;
                drop_trailing_cr(out);
                return true;
            }
            out.append(start, span);
            pos_ += span;
            if (out.size() == compare_piece_length) {
                take_line_end_after_full_piece(out);
                return true;
            }
        }
    }

    bool failed() const { return error_ != 0; }
    int error() const { return error_; }

private:
    static void drop_trailing_cr(std::string& out) {
        if (!out.empty() && out.back() == '\r') {
            out.pop_back();
        }
    }

    void take_line_end_after_full_piece(std::string& out) {
        if (!fill(1)) {
            return;
        }
        if (buf_[pos_] == '\n') {
            ++pos_;
            drop_trailing_cr(out);
            return;
        }
        if (buf_[pos_] == '\r' && fill(2) && buf_[pos_ + 1] == '\n') {
            pos_ += 2;
        }
    }

    // Makes at least `need` bytes available unless the file ends first.
    bool fill(std::size_t need) {
        if (end_ - pos_ >= need) {
            return true;
        }
        if (eof_ || error_ != 0) {
            return false;
        }
        const std::size_t left = end_ - pos_;
        std::memmove(buf_.data(), buf_.data() + pos_, left);
        pos_ = 0;
        end_ = left;
        while (end_ < need) {
            const std::size_t n = std::fread(buf_.data() + end_, 1, buf_.size() - end_, file_);
            end_ += n;
            if (n == 0) {
                if (std::ferror(file_) != 0) {
                    error_ = errno != 0 ? errno : EIO;
                } else {
                    eof_ = true;
                }
                break;
            }
        }
        return end_ - pos_ >= need;
    }

    std::FILE* file_;
    std::vector<char> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_ = false;
    int error_ = 0;
};

// One log under comparison.
struct log_side {
    explicit log_side(std::FILE* f) : in(f) {}

    piece_reader in;
    std::string line;   // as read
    std::string masked; // as compared
    s32 number = 0;     // reads made, the one that found the end included
    u32 depth = 0;      // open ignore blocks
    bool has_line = true;

    void read() {
        has_line = in.next(line);
        ++number;
    }

    // Reads the next piece and, inside an ignore block, skips to the piece
    // after the block's closing line.
    void advance() {
        read();
        if (depth == 0 || !has_line) {
            return;
        }
        do {
            if (line == ignore_lines_begin) {
                ++depth;
            } else if (line == ignore_lines_end) {
                --depth;
            }
            read();
        } while (has_line && depth > 0);
    }
};

// not_made: the lines differ and no substitution applies.
enum class substitution { not_made, equal, differ, failed };

// Lets the testing root in the masked actual line stand for the
// control-generation root, whose trailing '/' is first made to agree with
// the testing root's.
substitution substitute_root(global_context* ctx, const utf_context* utf, const std::string& masked,
                             const std::string& control, std::string& out) {
    const std::string& test_root = utf->testing_root_dir;
    const std::string& ctrl_root = utf->ctrl_gen_root_dir;
    if (ctrl_root.empty() || ctrl_root == test_root ||
        masked.find(test_root) == std::string::npos) {
        return substitution::not_made;
    }
    std::string replacement = ctrl_root;
    const bool test_sep = !test_root.empty() && test_root.back() == path_separator;
    const bool ctrl_sep = replacement.back() == path_separator;
    if (test_sep && !ctrl_sep) {
        replacement.push_back(path_separator);
    } else if (!test_sep && ctrl_sep) {
        replacement.pop_back();
    }
    // The text routine works on C strings: a line holding NUL bytes is
    // substituted segment by segment so that nothing after a NUL is lost.
    out.clear();
    std::size_t start = 0;
    while (true) {
        const std::size_t zero = masked.find('\0', start);
        const std::string segment = masked.substr(start, zero - start);
        std::string replaced;
        if (direct_text_substitution(ctx, segment.c_str(), &replaced,
                                     std::numeric_limits<std::size_t>::max(), test_root.c_str(),
                                     replacement.c_str(), 0) == 0) {
            fwk_error(ctx, "compare_files(): Input string expansion failed");
            return substitution::failed;
        }
        out += replaced;
        if (zero == std::string::npos) {
            break;
        }
        out.push_back('\0');
        start = zero + 1;
    }
    if (out.size() > compare_piece_length) {
        fwk_errorf(ctx, "compare_files(): Expanded input line too long.  Max: %lu, Actual: %lu",
                   static_cast<unsigned long>(compare_piece_length),
                   static_cast<unsigned long>(out.size()));
        return substitution::failed;
    }
    return out == control ? substitution::equal : substitution::differ;
}

u8 report_read_error(global_context* ctx, const char* which, const char* path, int err) {
    fwk_errorf(ctx, "\nError reading %s:\n%s\n", which, path);
    fwk_print_system_error(ctx, err);
    return 0;
}

// Writes the difference file; 0 when it could not be written completely.
u8 write_difference_file(global_context* ctx, const char* diffs_path, const char* actual_path,
                         const char* control_path, const log_side& a, const log_side& c,
                         bool at_end, std::string_view a_original, std::string_view a_changed,
                         std::string_view c_original, std::string_view c_changed) {
    unique_file out;
    int err = open_private_stream(diffs_path, open_how::truncate, out);
    if (err != 0) {
        fwk_errorf(ctx, "\nError opening diffs file:\n%s\n", diffs_path);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    auto quoted = [](const char* label, std::string_view text, const char* tail) {
        std::string s(label);
        s.append(text).append(tail);
        return s;
    };
    const std::string pieces[] = {
        strprintf("Difference found at F1 line %" PRId32 " (F2 line %" PRId32
                  ")  [f1p=%s, f2p=%s, EOF=%hu]\n\n",
                  a.number, c.number, fmt_ptr(a.has_line ? a.line.data() : nullptr).c_str(),
                  fmt_ptr(c.has_line ? c.line.data() : nullptr).c_str(),
                  static_cast<unsigned short>(at_end ? 1 : 0)),
        strprintf("Line %" PRId32 " from file\n  %s\nis:\n\n", a.number, actual_path),
        quoted("Original: \"", a_original, "\"\n"),
        quoted("Changed : \"", a_changed, "\"\n"),
        strprintf("\n\nLine %" PRId32 " from file\n  %s\nis:\n\n", c.number, control_path),
        quoted("Original: \"", c_original, "\"\n"),
        quoted("Changed : \"", c_changed, "\"\n\n"),
    };
    u8 ok = 1;
    for (const std::string& piece : pieces) {
        if (std::fwrite(piece.data(), 1, piece.size(), out.get()) != piece.size()) {
            fwk_error(ctx, "\nError writing string to diffs file.");
            fwk_print(ctx, "The string was:\n\"");
            fwk_print(ctx, piece);
            fwk_print(ctx, "\"\n\n");
            // An incomplete difference file would misreport the difference.
            ok = 0;
            break;
        }
    }
    if (std::fflush(out.get()) != 0) {
        err = errno;
        fwk_errorf(ctx, "\nError flushing diffs file:\n%s\n", diffs_path);
        fwk_print_system_error(ctx, err);
        close_stream(out);
        return 0;
    }
    err = close_stream(out);
    if (err != 0) {
        fwk_errorf(ctx, "\nError closing diffs file:\n%s\n", diffs_path);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    return ok;
}

bool empty(const char* s) {
    return s == nullptr || *s == '\0';
}

} // namespace

u8 process_ignore_region(global_context* ctx, char* line) {
    if (ctx == nullptr) {
        return null_context_error("process_ignore_region");
    }
    if (line == nullptr) {
        fwk_error(ctx, "Invalid null line passed to process_ignore_region()");
        return 0;
    }
    mask_inline_regions(line, std::strlen(line));
    return 1;
}

u8 compare_files(global_context* ctx, const char* actual_path, const char* control_path,
                 const char* diffs_path, u8* equal) {
    if (ctx == nullptr) {
        return null_context_error("compare_files");
    }
    if (empty(actual_path) || empty(control_path) || empty(diffs_path) || equal == nullptr) {
        fwk_error(ctx, "Invalid null/empty arguments passed to compare_files()");
        return 0;
    }
    *equal = 0;
    if (get_utf(ctx) == nullptr) {
        fwk_error(ctx, "compare_files(): The unit-test context is not registered");
        return 0;
    }
    unique_file f1;
    int err = open_read_stream(actual_path, f1);
    if (err != 0) {
        fwk_errorf(ctx, "\nError opening file1:\n%s\n", actual_path);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    const u8 ran = compare_files(ctx, f1.get(), actual_path, control_path, diffs_path, equal);
    err = close_stream(f1);
    if (err != 0) {
        fwk_errorf(ctx, "\nError closing file1:\n%s\n", actual_path);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    return ran;
}

u8 compare_files(global_context* ctx, std::FILE* actual, const char* actual_path,
                 const char* control_path, const char* diffs_path, u8* equal) {
    if (ctx == nullptr) {
        return null_context_error("compare_files");
    }
    if (actual == nullptr || empty(actual_path) || empty(control_path) || empty(diffs_path) ||
        equal == nullptr) {
        fwk_error(ctx, "Invalid null/empty arguments passed to compare_files()");
        return 0;
    }
    *equal = 0;
    const utf_context* utf = get_utf(ctx);
    if (utf == nullptr) {
        fwk_error(ctx, "compare_files(): The unit-test context is not registered");
        return 0;
    }
    unique_file f2;
    int err = open_read_stream(control_path, f2);
    if (err != 0) {
        fwk_errorf(ctx, "\nError opening file2:\n%s\n", control_path);
        fwk_print_system_error(ctx, err);
        return 0;
    }

    log_side a(actual);
    log_side c(f2.get());
    std::string substituted;
    bool used_substitution = false;
    bool content_difference = false;
    // The first round compares two empty lines, so the first real comparison
    // is of piece 1 with piece 1.
    while (true) {
        a.masked = a.line;
        mask_inline_regions(a.masked.data(), a.masked.size());
        c.masked = c.line;
        mask_inline_regions(c.masked.data(), c.masked.size());
        used_substitution = false;
        if (a.masked != c.masked) {
            const substitution s = substitute_root(ctx, utf, a.masked, c.masked, substituted);
            if (s == substitution::failed) {
                return 0;
            }
            used_substitution = s != substitution::not_made;
            if (s != substitution::equal) {
                content_difference = true;
                break;
            }
        }
        // Each log's ignore blocks are skipped independently, so blocks of
        // different lengths compare equal when both open at the same place.
        if (a.line == ignore_lines_begin) {
            ++a.depth;
        }
        if (c.line == ignore_lines_begin) {
            ++c.depth;
        }
        a.advance();
        if (a.in.failed()) {
            return report_read_error(ctx, "file1", actual_path, a.in.error());
        }
        c.advance();
        if (c.in.failed()) {
            return report_read_error(ctx, "file2", control_path, c.in.error());
        }
        if (!a.has_line || !c.has_line) {
            break;
        }
    }

    err = close_stream(f2);
    if (err != 0) {
        fwk_errorf(ctx, "\nError closing file2:\n%s\n", control_path);
        fwk_print_system_error(ctx, err);
        return 0;
    }

    if (!content_difference) {
        if (!a.has_line && !c.has_line) {
            *equal = 1;
            return 1;
        }
        // One log ended while the other still had a piece.
        const std::string_view a_original =
            a.has_line ? std::string_view(a.line) : end_of_file_text;
        const std::string_view c_original =
            c.has_line ? std::string_view(c.line) : end_of_file_text;
        return write_difference_file(ctx, diffs_path, actual_path, control_path, a, c, true,
                                     a_original, "", c_original, "");
    }
    const std::string& a_changed = used_substitution ? substituted : a.masked;
    return write_difference_file(ctx, diffs_path, actual_path, control_path, a, c, false, a.line,
                                 a_changed, c.line, c.masked);
}
