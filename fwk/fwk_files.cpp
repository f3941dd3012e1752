/*
 * Provides file utilities over stdio streams: splitting paths, comparing files byte by byte,
 * appending and copying, loading a file into a caller's array, writing and reading byte blocks as
 * lines of MIME or hex text under a commented header, and storing a string XORed with a pad in
 * such a block. The loops share read_chunk, which reads fixed 4096-byte chunks where a short count
 * marks the end, and read_line, which strips line endings. Each opened stream is held in a
 * unique_file and closed through close_stream, with close errors reported. Every public function
 * returns 1 on success, or 0 after printing an error on ctx. check_file_unchanged compares a
 * file_status taken before reading with one taken after.
 */
#include "fwk/fwk_files.h"

#include "fwk/fwk_convert.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_platform_tty.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_validate.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// Every loop below reads this many bytes at a time and treats a shorter count as the end of the
// file, so a file of exactly 8192 bytes takes three reads, the last returning 0.
constexpr std::size_t chunk_size = 4096;
// Lines are read 255 characters at a time; anything longer than the 240
// characters a data or header line may hold is refused.
constexpr int line_buffer_size = 256;

using chunk_buffer = secure_array<u8, chunk_size>;
using line_buffer = secure_array<char, line_buffer_size>;

// A null pointer and "" both count as empty, so callers can refuse both with one test.
bool empty(const char* s) {
    return s == nullptr || *s == '\0';
}

// Matches the %lu conversions used in the messages below.
unsigned long ul(u64 v) {
    return static_cast<unsigned long>(v);
}

// Reads up to one chunk. A count below chunk_size means the file has ended,
// or that the read failed when `err` is set.
std::size_t read_chunk(std::FILE* f, u8* buf, int& err) {
    // errno is cleared so that a value found after a failed read belongs to this fread; EIO is
    // used when the library sets none.
    errno = 0;
    std::size_t n = std::fread(buf, 1, chunk_size, f);
    err = 0;
    // The error indicator is only looked at on a short count: a short count without it is the end
    // of the file.
    if (n < chunk_size && std::ferror(f) != 0) {
        err = errno != 0 ? errno : EIO;
    }
    return n;
}

// Reports a failed write on a stream: the message, then the system's reason
// (from errno, cleared before the write).
void report_write_failure(global_context* ctx, const char* message) {
    // errno is taken before anything is printed, so the reason shown is the one the failed write
    // left.
    const int err = errno != 0 ? errno : EIO;
    fwk_error(ctx, message);
    fwk_print_system_error(ctx, err);
}

// Tells the caller of copy_stream which side failed, so the message can name the right file.
enum class copy_result { ok, read_failed, write_failed };

// err holds the system reason for either failure; expected and written are only set for a failed
// write.
struct copy_status {
    copy_result result = copy_result::ok;
    int err = 0;
    std::size_t expected = 0;
    std::size_t written = 0;
};

// Copies the rest of `src` to `dst` chunk by chunk.
copy_status copy_stream(std::FILE* src, std::FILE* dst) {
    chunk_buffer buf;
    copy_status st;
    for (;;) {
        int err = 0;
        // On a read error the function returns at once, so bytes of that last short read are not
        // written.
        std::size_t n = read_chunk(src, buf.data(), err);
        if (err != 0) {
            st.result = copy_result::read_failed;
            st.err = err;
            return st;
        }
        if (n > 0) {
            errno = 0;
            std::size_t w = std::fwrite(buf.data(), 1, n, dst);
            if (w != n) {
                st.result = copy_result::write_failed;
                st.err = errno != 0 ? errno : EIO;
                st.expected = n;
                st.written = w;
                return st;
            }
        }
        // A short chunk ends the copy after its bytes are written: a 5000-byte source is copied as
        // 4096 bytes and then 904. An empty source takes one read of 0 bytes and writes nothing.
        if (n < chunk_size) {
            return st;
        }
    }
}

// end means nothing more could be read; failed means the stream's error indicator was set.
enum class line_result { ok, end, failed };

// Reads one line (at most 255 characters) and removes the carriage returns and
// line feeds at its end; files written elsewhere may end lines with "\r\n".
line_result read_line(std::FILE* in, line_buffer& buf, std::size_t& len, int& err) {
    errno = 0;
    // fgets stores at most 255 characters and the NUL; a longer line comes back in pieces, and a
    // piece of 255 characters is above the line limit the callers check, so it is refused there.
    if (std::fgets(buf.data(), line_buffer_size, in) == nullptr) {
        // A null return with no error indicator is the end of the file; a last line without a line
        // feed still comes back as ok.
        if (std::ferror(in) != 0) {
            err = errno != 0 ? errno : EIO;
            return line_result::failed;
        }
        return line_result::end;
    }
    len = std::strlen(buf.data());
    // "ab\r\n" has len 4 and leaves the loop with len 2; a line holding only "\r\n" ends with len
    // 0 and counts as blank.
    while (len > 0 && (buf[len - 1] == '\n' || buf[len - 1] == '\r')) {
        buf[--len] = '\0';
    }
    return line_result::ok;
}

// A header value as written: up to its first line break and cut so that the
// whole line stays within what the reader accepts.
std::string_view header_value(const char* s, std::size_t room) {
    // With room 2, "abc\r\ndef" gives "ab". When there is no line break, find_first_of yields npos
    // and the first substr keeps the whole string.
    std::string_view v(s);
    v = v.substr(0, v.find_first_of("\r\n"));
    return v.substr(0, room);
}

// The writer puts this label before the timestamp and the reader looks for it as a line prefix, so
// both must use this one constant.
constexpr std::string_view timestamp_label = "# Generation Timestamp:";

// Whether `path` no longer names the file `before` describes: it was removed,
// or another file took its name by rename. Taking a file out of its name
// moves its change time, but not its bytes.
bool left_its_name(const char* path, const file_status& before) {
    // A stat that fails with "not found" means the name is gone; any other stat error counts as
    // the name still being there, so a moved change time is then reported as a change.
    file_status now;
    const int err = plat_stat(path, now);
    return err != 0 ? is_not_found_error(err) : !same_file(now, before);
}

// Whether a regular file was read whole as it was when it was opened: a read
// that ends before the size known then, or a size, content or change time
// that moved since, means what was read is of no one version of the file. A
// change time that moved alone is a change in place only while the file still
// has its name: a file replaced by rename was read whole as it was opened.
u8 check_file_unchanged(global_context* ctx, const char* who, const char* path, int err,
                        const file_status& before, const file_status& after, u64 bytes_read) {
    // Pipes, devices and other non-regular files have no stable size to compare, so they pass
    // without any check.
    if (before.kind != file_kind::regular) {
        return 1;
    }
    // The short read is checked before the status error, so a file that shrank while it was read
    // is reported even when the second status could not be taken. Example: before.size 1000 and
    // bytes_read 600 fail here.
    if (bytes_read < before.size) {
        fwk_errorf(ctx,
                   "%s(): The file ended after %" PRIu64 " of its %" PRIu64
                   " bytes: it was changed while it was read:\n\n%s\n",
                   who, bytes_read, before.size, shown_text(path).c_str());
        return 0;
    }
    // err is the result of taking the status after reading, from stream_status or fd_status.
    if (err != 0) {
        fwk_errorf(ctx, "%s(): Error calling fstat() for file \"%s\"", who,
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // More bytes than the size with the status unmoved is a file whose size
    // reads as 0 but which holds data (as under /proc), read whole.
    if (after.size != before.size || after.mtime_ns != before.mtime_ns ||
        (after.ctime_ns != before.ctime_ns && !left_its_name(path, before))) {
        // Reached when size or modification time differ, or when only the change time moved and
        // left_its_name found the path still naming the same file; left_its_name is only called in
        // that last case because of the short-circuit.
        fwk_errorf(ctx,
                   "%s(): The file was changed while it was read (its size or change time "
                   "moved):\n\n%s\n",
                   who, shown_text(path).c_str());
        return 0;
    }
    return 1;
}

} // namespace

// The status after reading is only taken for a regular file; for any other kind err stays 0 and
// the inner check returns 1 without looking at after.
u8 check_file_unchanged(global_context* ctx, const char* who, const char* path, std::FILE* f,
                        const file_status& before, u64 bytes_read) {
    file_status after;
    const int err = before.kind == file_kind::regular ? stream_status(f, after) : 0;
    return check_file_unchanged(ctx, who, path, err, before, after, bytes_read);
}

// Same as the stream form, with the status taken from a file descriptor.
u8 check_file_unchanged(global_context* ctx, const char* who, const char* path, int fd,
                        const file_status& before, u64 bytes_read) {
    file_status after;
    const int err = before.kind == file_kind::regular ? fd_status(fd, after) : 0;
    return check_file_unchanged(ctx, who, path, err, before, after, bytes_read);
}

// Reads the stream to its end before the check; a read error is reported here and the file status
// is then not compared.
u8 check_rest_unchanged(global_context* ctx, const char* who, const char* path, std::FILE* f,
                        const file_status& before) {
    u64 bytes_read = 0;
    if (const int err = read_to_end(f, &bytes_read); err != 0) {
        fwk_errorf(ctx, "%s(): Error calling fread() for file \"%s\"", who,
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    return check_file_unchanged(ctx, who, path, f, before, bytes_read);
}

// Without keep_extension the name is cut at the last dot of its final component only:
// "/a.b/c.tar.gz" gives "c.tar", "/a.b/c" gives "c", and ".profile" gives "". A path that ends in
// a separator gives "".
u8 basename(global_context* ctx, const char* path, std::string* out, u8 keep_extension) {
    if (ctx == nullptr) {
        return null_context_error("basename");
    }
    if (empty(path) || out == nullptr) {
        fwk_error(ctx, "Invalid null/empty arguments in basename()");
        return 0;
    }
    std::string_view p(path);
    // npos when the path holds no separator, in which case the whole path is the name.
    std::size_t sep = path_last_separator(p);
    std::string_view name = sep == std::string_view::npos ? p : p.substr(sep + 1);
    if (keep_extension == 0) {
        std::size_t dot = name.rfind('.');
        if (dot != std::string_view::npos) {
            name = name.substr(0, dot);
        }
    }
    out->assign(name);
    return 1;
}

// "/etc/x" gives "/etc", "/x" gives "/", "a/" gives "a", and a bare "x" gives the full current
// working directory instead of ".".
u8 dirname(global_context* ctx, const char* path, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("dirname");
    }
    if (empty(path) || out == nullptr) {
        fwk_error(ctx, "Invalid null/empty arguments in dirname()");
        return 0;
    }
    std::string_view p(path);
    std::size_t sep = path_last_separator(p);
    if (sep == 0) {
        // A name right under the root lives in "/", not in "".
        out->assign(1, path_separator);
        return 1;
    }
    if (sep != std::string_view::npos) {
        out->assign(p.substr(0, sep));
        return 1;
    }
    // Whatever its length: a setting that takes it checks its own limit.
    std::string cwd;
    int err = plat_getcwd(cwd);
    if (err != 0) {
        fwk_error(ctx, "dirname(): Error calling getcwd()");
        fwk_print_system_error(ctx, err);
        return 0;
    }
    *out = cwd;
    return 1;
}

// Hands back the stream last stored by set_input_file_pointer. When get_fwk yields null the
// function returns 0 without a message of its own.
u8 get_input_file_pointer(global_context* ctx, std::FILE** out) {
    if (ctx == nullptr) {
        return null_context_error("get_input_file_pointer");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_input_file_pointer(): Invalid null FILE pointer pointer");
        return 0;
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    *out = fwk->input_file;
    return 1;
}

// A null stream is refused, so the stored input stream can only be replaced by another open stream
// through this call.
u8 set_input_file_pointer(global_context* ctx, std::FILE* stream) {
    if (ctx == nullptr) {
        return null_context_error("set_input_file_pointer");
    }
    if (stream == nullptr) {
        fwk_error(ctx, "set_input_file_pointer(): Invalid null FILE pointer");
        return 0;
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    // A stream handed in starts clean, even at the address of one closed before.
    stream_reader_reset(nullptr);
    fwk->input_file = stream;
    return 1;
}

// The verdict is -1, 0 or 1, from the first differing byte compared as unsigned, and otherwise
// from length, where a file that is a prefix of the other is the smaller. *result is only written
// on success.
u8 binary_file_compare(global_context* ctx, const char* first, const char* second, s32* result) {
    if (ctx == nullptr) {
        return null_context_error("binary_file_compare");
    }
    if (first == nullptr) {
        fwk_error(ctx, "binary_file_compare(): First file name cannot be null");
        return 0;
    }
    if (*first == '\0') {
        fwk_error(ctx, "binary_file_compare(): First file name cannot be empty string");
        return 0;
    }
    if (second == nullptr) {
        fwk_error(ctx, "binary_file_compare(): Second file name cannot be null");
        return 0;
    }
    if (*second == '\0') {
        fwk_error(ctx, "binary_file_compare(): Second file name cannot be empty string");
        return 0;
    }
    if (result == nullptr) {
        fwk_error(ctx, "binary_file_compare(): Comparison result pointer cannot be null");
        return 0;
    }
    unique_file fa;
    int err = open_read_stream(first, fa);
    if (err != 0) {
        fwk_errorf(ctx, "\nbinary_file_compare(): Error opening first file:\n\n%s\n",
                   shown_text(first).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    unique_file fb;
    err = open_read_stream(second, fb);
    if (err != 0) {
        fwk_errorf(ctx, "\nbinary_file_compare(): Error opening second file:\n\n%s\n",
                   shown_text(second).c_str());
        fwk_print_system_error(ctx, err);
        return 0; // the first file is closed by its holder
    }

    chunk_buffer a;
    chunk_buffer b;
    s32 verdict = 0;
    u8 ok = 1;
    for (;;) {
        int err_a = 0;
        int err_b = 0;
        std::size_t na = read_chunk(fa.get(), a.data(), err_a);
        // The second file is only read when the first read succeeded, so the error message can
        // name the file whose read failed.
        std::size_t nb = err_a == 0 ? read_chunk(fb.get(), b.data(), err_b) : 0;
        if (err_a != 0 || err_b != 0) {
            fwk_errorf(ctx, "binary_file_compare(): Error calling fread() for file \"%s\"",
                       shown_text(err_a != 0 ? first : second).c_str());
            fwk_print_system_error(ctx, err_a != 0 ? err_a : err_b);
            ok = 0;
            break;
        }
        // Both files are read in full chunks until one ends, so chunk k of one always lines up
        // with chunk k of the other and only their common prefix needs a byte loop.
        std::size_t common = na < nb ? na : nb;
        std::size_t i = 0;
        while (i < common && a[i] == b[i]) {
            ++i;
        }
        if (i < common) {
            // Bytes are compared as u8, so 0x80 ranks above 0x7F.
            verdict = a[i] < b[i] ? -1 : 1;
            break;
        }
        bool ended_a = na < chunk_size;
        bool ended_b = nb < chunk_size;
        // Both ended with equal common bytes: the longer one is larger; 10 bytes against 12 gives
        // -1.
        if (ended_a && ended_b) {
            verdict = nb > na ? -1 : na > nb ? 1 : 0;
            break;
        }
        // Only the first ended, after bytes equal to the second's, so the first is a prefix of the
        // longer second file.
        if (ended_a) {
            verdict = -1;
            break;
        }
        if (ended_b) {
            verdict = 1;
            break;
        }
    }
    // Both streams are closed here even after a verdict or a read error, so that a close failure
    // is reported and turns the result into 0.
    if (close_stream(fa) != 0) {
        fwk_errorf(ctx, "\nbinary_file_compare(): Error closing first file:\n\n%s\n",
                   shown_text(first).c_str());
        ok = 0;
    }
    if (close_stream(fb) != 0) {
        fwk_errorf(ctx, "\nbinary_file_compare(): Error closing second file:\n\n%s\n",
                   shown_text(second).c_str());
        ok = 0;
    }
    if (ok == 0) {
        return 0;
    }
    *result = verdict;
    return 1;
}

// Appends the bytes of second to the end of first. The name check catches the same path written
// twice; append_stream_to_file checks for two names of one file.
u8 append_file(global_context* ctx, const char* first, const char* second) {
    if (ctx == nullptr) {
        return null_context_error("append_file");
    }
    if (first == nullptr) {
        fwk_error(ctx, "append_file(): First file name cannot be null");
        return 0;
    }
    if (*first == '\0') {
        fwk_error(ctx, "append_file(): First file name cannot be empty string");
        return 0;
    }
    if (second == nullptr) {
        fwk_error(ctx, "append_file(): Second file name cannot be null");
        return 0;
    }
    if (*second == '\0') {
        fwk_error(ctx, "append_file(): Second file name cannot be empty string");
        return 0;
    }
    if (std::strcmp(first, second) == 0) {
        fwk_error(ctx, "append_file(): First and second files must not be the same");
        return 0;
    }
    // The source is opened first, so that a missing source leaves no empty
    // target behind.
    unique_file src;
    // The source is opened for reading before any target exists, as the existing comment explains.
    int err = open_read_stream(second, src);
    if (err != 0) {
        fwk_errorf(ctx, "\nappend_file(): Error opening second file:\n\n%s\n",
                   shown_text(second).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // The source is closed after the append whatever its outcome, and a close failure turns a
    // success into 0.
    u8 ok = append_stream_to_file(ctx, first, src.get(), second);
    if ((err = close_stream(src)) != 0) {
        fwk_errorf(ctx, "\nappend_file(): Error closing second file:\n\n%s\n",
                   shown_text(second).c_str());
        fwk_print_system_error(ctx, err);
        ok = 0;
    }
    return ok;
}

// Appends the rest of an already open stream to the file at first; second is only used to name the
// source in messages, and the messages carry the name append_file.
u8 append_stream_to_file(global_context* ctx, const char* first, std::FILE* src,
                         const char* second) {
    if (ctx == nullptr) {
        return null_context_error("append_file");
    }
    if (first == nullptr || *first == '\0' || src == nullptr || second == nullptr) {
        fwk_error(ctx, "append_file(): Invalid null or empty file argument");
        return 0;
    }
    unique_file dst;
    // The target is opened in append mode, so every write lands after its existing bytes.
    int err = open_private_stream(first, open_how::append, dst);
    if (err != 0) {
        fwk_errorf(ctx, "\nappend_file(): Error opening first file:\n\n%s\n",
                   shown_text(first).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // One file under two names would grow for as long as it is read.
    file_status st_src;
    file_status st_dst;
    u8 ok = 1;
    // The same-file test is only made when the status of both streams could be taken; otherwise
    // the copy goes ahead.
    if (stream_status(src, st_src) == 0 && stream_status(dst.get(), st_dst) == 0 &&
        same_file(st_src, st_dst)) {
        fwk_error(ctx, "append_file(): First and second files must not be the same");
        ok = 0;
    }
    if (ok != 0) {
        copy_status cs = copy_stream(src, dst.get());
        if (cs.result == copy_result::read_failed) {
            fwk_errorf(ctx, "append_file(): Error calling fread() for file \"%s\"",
                       shown_text(second).c_str());
            fwk_print_system_error(ctx, cs.err);
            ok = 0;
        } else if (cs.result == copy_result::write_failed) {
            // Chunks written before the failing one stay appended to the target.
            fwk_errorf(ctx, "append_file(): Expected to write %lu bytes, wrote %lu instead",
                       ul(cs.expected), ul(cs.written));
            fwk_print_system_error(ctx, cs.err);
            fwk_printf(ctx, "\nfile is \"%s\"\n\n", shown_text(first).c_str());
            ok = 0;
        }
    }
    // The target is closed even after a failure, and a close error also turns the result into 0.
    if ((err = close_stream(dst)) != 0) {
        fwk_errorf(ctx, "\nappend_file(): Error closing first file:\n\n%s\n",
                   shown_text(first).c_str());
        fwk_print_system_error(ctx, err);
        ok = 0;
    }
    return ok;
}

// Copies first into second: here first is the source, unlike append_file, where first is the
// target.
u8 copy_file(global_context* ctx, const char* first, const char* second) {
    if (ctx == nullptr) {
        return null_context_error("copy_file");
    }
    if (first == nullptr) {
        fwk_error(ctx, "copy_file(): First file name cannot be null");
        return 0;
    }
    if (*first == '\0') {
        fwk_error(ctx, "copy_file(): First file name cannot be empty string");
        return 0;
    }
    if (second == nullptr) {
        fwk_error(ctx, "copy_file(): Second file name cannot be null");
        return 0;
    }
    if (*second == '\0') {
        fwk_error(ctx, "copy_file(): Second file name cannot be empty string");
        return 0;
    }
    if (std::strcmp(first, second) == 0) {
        fwk_error(ctx, "copy_file(): First and second files must not be the same");
        return 0;
    }
    unique_file src;
    int err = open_read_stream(first, src);
    if (err != 0) {
        fwk_errorf(ctx, "\ncopy_file(): Error opening first file:\n\n%s\n",
                   shown_text(first).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // The destination is opened once and emptied in place, never removed and
    // created anew: nobody can slip another file in between, and a target that
    // cannot be written fails here instead of being added to.
    unique_file dst;
    err = open_rewrite_stream(second, dst);
    if (err != 0) {
        fwk_errorf(ctx, "\ncopy_file(): Error opening second file:\n\n%s\n",
                   shown_text(second).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    file_status st_src;
    file_status st_dst;
    u8 ok = 1;
    // The status of both streams is needed for the same-file and kind checks that must come before
    // the target is emptied.
    err = stream_status(src.get(), st_src);
    if (err == 0) {
        err = stream_status(dst.get(), st_dst);
    }
    if (err != 0) {
        fwk_errorf(ctx, "copy_file(): Error calling fstat() for file \"%s\"",
                   shown_text(second).c_str());
        fwk_print_system_error(ctx, err);
        ok = 0;
    } else if (same_file(st_src, st_dst)) {
        // Emptying the target would destroy the source.
        fwk_error(ctx, "copy_file(): First and second files must not be the same");
        ok = 0;
    } else if (st_dst.kind != file_kind::regular) {
        fwk_errorf(ctx, "copy_file(): Second file \"%s\" is not a regular file",
                   shown_text(second).c_str());
        ok = 0;
    } else if ((err = truncate_stream(dst.get())) != 0) {
        fwk_errorf(ctx, "copy_file(): Error emptying file \"%s\"", shown_text(second).c_str());
        fwk_print_system_error(ctx, err);
        ok = 0;
    }
    if (ok != 0) {
        // The source is read from its current position, which after open_read_stream is the start
        // of the file.
        copy_status cs = copy_stream(src.get(), dst.get());
        if (cs.result == copy_result::read_failed) {
            fwk_errorf(ctx, "copy_file(): Error calling fread() for file \"%s\"",
                       shown_text(first).c_str());
            fwk_print_system_error(ctx, cs.err);
            ok = 0;
        } else if (cs.result == copy_result::write_failed) {
            fwk_errorf(ctx, "copy_file(): Expected to write %lu bytes, wrote %lu instead",
                       ul(cs.expected), ul(cs.written));
            fwk_print_system_error(ctx, cs.err);
            fwk_printf(ctx, "\nfile is \"%s\"\n\n", shown_text(second).c_str());
            ok = 0;
        }
    }
    // The target is closed before the source, and each close error is reported separately.
    if ((err = close_stream(dst)) != 0) {
        fwk_errorf(ctx, "\ncopy_file(): Error closing second file:\n\n%s\n",
                   shown_text(second).c_str());
        fwk_print_system_error(ctx, err);
        ok = 0;
    }
    if ((err = close_stream(src)) != 0) {
        fwk_errorf(ctx, "\ncopy_file(): Error closing first file:\n\n%s\n",
                   shown_text(first).c_str());
        fwk_print_system_error(ctx, err);
        ok = 0;
    }
    return ok;
}

// Reads a whole file into array, which holds max bytes; *count is only set on success. On failure
// the array may already hold the chunks copied before the one that did not fit.
u8 load_file_to_array(global_context* ctx, const char* path, u8* array, u32 max, u32* count) {
    if (ctx == nullptr) {
        return null_context_error("load_file_to_array");
    }
    if (path == nullptr) {
        fwk_error(ctx, "load_file_to_array(): input file name cannot be null");
        return 0;
    }
    if (*path == '\0') {
        fwk_error(ctx, "load_file_to_array(): input file name cannot be empty string");
        return 0;
    }
    if (array == nullptr) {
        fwk_error(ctx, "load_file_to_array(): invalid null pointer to data array");
        return 0;
    }
    if (max == 0) {
        fwk_error(ctx, "load_file_to_array(): Data array must be able to store at least one byte");
        return 0;
    }
    if (count == nullptr) {
        fwk_error(ctx, "load_file_to_array(): invalid null pointer to actual array size read "
                       "variable");
        return 0;
    }
    unique_file f;
    int err = open_read_stream(path, f);
    if (err != 0) {
        fwk_errorf(ctx, "\nload_file_to_array(): Error opening input file:\n\n%s\n",
                   shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // Each chunk lands in a buffer of its own first, so that a chunk that does
    // not fit is never written past the end of the caller's array.
    chunk_buffer buf;
    u64 total = 0;
    u8 ok = 1;
    for (;;) {
        std::size_t n = read_chunk(f.get(), buf.data(), err);
        if (err != 0) {
            fwk_errorf(ctx, "load_file_to_array(): Error calling fread() for file \"%s\"",
                       shown_text(path).c_str());
            fwk_print_system_error(ctx, err);
            ok = 0;
            break;
        }
        // total is a u64, so adding a chunk to it cannot wrap. Example: max 5000 and a 6000-byte
        // file: 4096 bytes are copied, then 4096 + 1904 exceeds 5000 and the load fails.
        if (total + n > max) {
            fwk_error(ctx, "load_file_to_array(): File contains more data than array can hold");
            fwk_printf(ctx, "  Array max: %lu, File bytes so far: %lu\n\n", ul(max), ul(total + n));
            ok = 0;
            break;
        }
        if (n > 0) {
            std::memcpy(array + total, buf.data(), n);
        }
        total += n;
        if (n < chunk_size) {
            break;
        }
    }
    if ((err = close_stream(f)) != 0) {
        // After an earlier error the close message is marked [err], so the two reports can be told
        // apart.
        if (ok != 0) {
            fwk_errorf(ctx, "\nload_file_to_array(): Error closing input file:\n\n%s\n",
                       shown_text(path).c_str());
        } else {
            fwk_errorf(ctx, "\nload_file_to_array(): Error closing input file:\n\n%s [err]\n",
                       shown_text(path).c_str());
        }
        fwk_print_system_error(ctx, err);
        ok = 0;
    }
    // total never exceeds max, which is a u32, so the cast keeps its value.
    if (ok != 0) {
        *count = static_cast<u32>(total);
    }
    return ok;
}

// Writes a blank line, then one encoded line per chunk of input bytes, then a blank line, and
// flushes. With length 0 only the two blank lines are written. The blank line after the data is
// what makes text_file_to_binary stop reading.
u8 binary_to_text_file(global_context* ctx, std::FILE* out, u32 format, const u8* data,
                       u32 length) {
    if (ctx == nullptr) {
        return null_context_error("binary_to_text_file");
    }
    if (out == nullptr) {
        fwk_error(ctx, "binary_to_text_file(): Invalid null output file pointer");
        return 0;
    }
    if (format != text_format_mime && format != text_format_hex) {
        fwk_error(ctx, "binary_to_text_file(): Output format must be either MIME or Hexadecimal");
        return 0;
    }
    if (data == nullptr) {
        fwk_error(ctx, "binary_to_text_file(): Invalid null input array pointer");
        return 0;
    }
    errno = 0;
    if (std::fputc('\n', out) == EOF) {
        report_write_failure(ctx, "binary_to_text_file(): Error writing leading newline");
        return 0;
    }
    // Each output line encodes at most this many input bytes; the last line takes whatever
    // remains, so it may be shorter.
    const u32 chunk = format == text_format_mime ? mime_chunk_bytes : hex_chunk_bytes;
    // 76 base64 or 64 hex characters and the NUL.
    secure_array<char, 80> text;
    for (u32 done = 0; done < length;) {
        // The remainder is taken when it is smaller than a full chunk, so no conversion ever reads
        // past data + length.
        u32 n = length - done < chunk ? length - done : chunk;
        if (format == text_format_mime) {
            if (byte_array_to_mime(ctx, data + done, n, text.data(), text.size()) == 0) {
                fwk_error(ctx, "binary_to_text_file(): Failed converting input chunk to MIME "
                               "format");
                return 0;
            }
        } else if (byte_array_to_hex(ctx, data + done, static_cast<s32>(n), text.data(),
                                     text.size()) == 0) {
            fwk_error(ctx, "binary_to_text_file(): Failed converting input chunk to Hexadecimal "
                           "format");
            return 0;
        }
        // The encoded data is not echoed: it may be key material.
        errno = 0;
        if (std::fputs(text.data(), out) == EOF) {
            report_write_failure(ctx, "binary_to_text_file(): Error writing data string");
            return 0;
        }
        if (std::fputc('\n', out) == EOF) {
            report_write_failure(
                ctx, "binary_to_text_file(): Error writing newline after a data string");
            return 0;
        }
        done += n;
    }
    errno = 0;
    // The flush pushes out what stdio still holds, so a write error left in the buffer is reported
    // here and not lost.
    if (std::fputc('\n', out) == EOF || std::fflush(out) != 0) {
        report_write_failure(ctx, "binary_to_text_file(): Error writing trailing newline");
        return 0;
    }
    return 1;
}

// Skips blank lines before the data, decodes each following line, and stops at the first blank
// line after data or at end of file. Every non-blank line is decoded, so a header written before
// the block must be read first with read_data_file_header.
u8 text_file_to_binary(global_context* ctx, std::FILE* in, u32 format, u8* data, u32* length,
                       u32 max) {
    if (ctx == nullptr) {
        return null_context_error("text_file_to_binary");
    }
    if (in == nullptr) {
        fwk_error(ctx, "text_file_to_binary(): Invalid null input file pointer");
        return 0;
    }
    if (format != text_format_mime && format != text_format_hex) {
        fwk_error(ctx, "text_file_to_binary(): Input format must be either MIME or Hexadecimal");
        return 0;
    }
    if (data == nullptr) {
        fwk_error(ctx, "text_file_to_binary(): Invalid null input array pointer");
        return 0;
    }
    if (length == nullptr) {
        fwk_error(ctx, "text_file_to_binary(): Invalid null array length read value pointer");
        return 0;
    }
    if (max == 0) {
        fwk_error(ctx, "text_file_to_binary(): Output array must be able to hold at least one "
                       "byte");
        return 0;
    }
    *length = 0;
    line_buffer line;
    // A line of at most 240 characters decodes to fewer bytes than it has characters (hex to half,
    // base64 to three quarters), so this buffer always has room.
    secure_array<u8, line_buffer_size> decoded;
    u64 total = 0;
    bool in_data = false;
    for (;;) {
        std::size_t len = 0;
        int err = 0;
        line_result r = read_line(in, line, len, err);
        if (r == line_result::failed) {
            // A block cut short by a read error must not pass as a whole one.
            fwk_error(ctx, "text_file_to_binary(): Error reading input line");
            fwk_print_system_error(ctx, err);
            return 0;
        }
        // End of file before any data returns 1 with *length 0, so an empty file is a valid empty
        // block.
        if (r == line_result::end) {
            return 1;
        }
        // A blank line before the data is skipped; a blank line after data ends the block and
        // leaves the rest of the stream unread.
        if (len == 0) {
            if (in_data) {
                return 1;
            }
            continue;
        }
        if (len > max_data_line_length) {
            fwk_errorf(ctx, "text_file_to_binary(): Input line too long (%lu).  Max is %lu.",
                       ul(len), ul(max_data_line_length));
            return 0;
        }
        u32 n = 0;
        if (format == text_format_mime) {
            if (mime_to_byte_array(ctx, decoded.data(), decoded.size(), &n, line.data()) == 0) {
                fwk_error(ctx, "text_file_to_binary(): Failed converting input line from MIME "
                               "format");
                return 0;
            }
        } else if (hex_to_byte_array(ctx, decoded.data(), decoded.size(), &n, line.data()) == 0) {
            fwk_error(ctx, "text_file_to_binary(): Failed converting input line from "
                           "Hexadecimal format");
            return 0;
        }
        // The bound is checked before copying, so data is never written past max; the bytes of
        // earlier lines stay in data.
        if (total + n > max) {
            fwk_errorf(ctx,
                       "text_file_to_binary(): Buffer overflow would occur.  Max is %lu, "
                       "Requested is %lu",
                       ul(max), ul(total + n));
            return 0;
        }
        if (n > 0) {
            std::memcpy(data + total, decoded.data(), n);
        }
        total += n;
        *length = static_cast<u32>(total);
        in_data = true;
    }
}

// Writes the lines "#", "# name", "#", "# description", "#", the timestamp label with its value,
// "#", "# Do not change this file." and "#". Each value is cut at its first line break, so a value
// cannot add an uncommented line that would end the header early.
u8 write_data_file_header(global_context* ctx, const char* name, std::FILE* out,
                          const char* description, const char* timestamp) {
    if (ctx == nullptr) {
        return null_context_error("write_data_file_header");
    }
    if (name == nullptr) {
        fwk_error(ctx, "write_data_file_header(): data file name pointer may not be null");
        return 0;
    }
    if (*name == '\0') {
        fwk_error(ctx, "write_data_file_header(): data file name may not be a null string");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "write_data_file_header(): data file FILE pointer may not be null");
        return 0;
    }
    if (description == nullptr) {
        fwk_error(ctx, "write_data_file_header(): data file description pointer may not be null");
        return 0;
    }
    if (*description == '\0') {
        fwk_error(ctx, "write_data_file_header(): data file description may not be a null string");
        return 0;
    }
    if (timestamp == nullptr) {
        fwk_error(ctx, "write_data_file_header(): data file timestamp string pointer may not be "
                       "null");
        return 0;
    }
    if (*timestamp == '\0') {
        fwk_error(ctx, "write_data_file_header(): data file timestamp string may not be a null "
                       "string");
        return 0;
    }
    // Every line is cut to what read_data_file_header accepts, so that a file
    // this writes can always be read back.
    const std::size_t text_room = max_data_line_length - 2; // after "# "
    // text_room leaves space for "# " before a value; stamp_room leaves space for the label and
    // the blank after it, so every written line fits the line limit.
    const std::size_t stamp_room = max_data_line_length - timestamp_label.size() - 1;
    std::string_view name_v = header_value(name, text_room);
    std::string_view desc_v = header_value(description, text_room);
    std::string_view stamp_v = header_value(timestamp, stamp_room);
    // The pieces are built whole first, so each one reaches fputs in one call.
    const std::string pieces[4] = {
        "#\n# " + std::string(name_v) + "\n",
        "#\n# " + std::string(desc_v) + "\n",
        "#\n" + std::string(timestamp_label) + " " + std::string(stamp_v) + "\n",
        "#\n# Do not change this file.\n#\n",
    };
    for (const std::string& piece : pieces) {
        errno = 0;
        if (std::fputs(piece.c_str(), out) == EOF) {
            report_write_failure(ctx,
                                 "write_data_file_header(): Error writing string to output file");
            // The failing piece is shown with its line breaks made visible; earlier pieces, and
            // part of this one, may already be in the file.
            fwk_print(ctx, "\nString is:\n\n\"");
            fwk_print(ctx, shown_lines(piece));
            fwk_print(ctx, "\"\n\n");
            return 0;
        }
    }
    return 1;
}

// Reads comment lines until the first line that does not start with '#', which is read and
// dropped, or until end of file; both return 1. When this follows write_data_file_header, the line
// dropped is the blank line binary_to_text_file writes first, so text_file_to_binary then starts
// at the data. If several timestamp lines appear the last one wins; with none, timestamp is left
// untouched.
u8 read_data_file_header(global_context* ctx, std::FILE* in, char* timestamp, u32 timestamp_cap,
                         u8 trace) {
    if (ctx == nullptr) {
        return null_context_error("read_data_file_header");
    }
    if (in == nullptr) {
        fwk_error(ctx, "read_data_file_header(): Invalid null input file pointer");
        return 0;
    }
    if (timestamp == nullptr) {
        fwk_error(ctx, "read_data_file_header(): Invalid null timestamp string pointer");
        return 0;
    }
    if (timestamp_cap == 0) {
        fwk_error(ctx, "read_data_file_header(): Timestamp string array must hold at least one "
                       "byte");
        return 0;
    }
    line_buffer line;
    for (;;) {
        std::size_t len = 0;
        int err = 0;
        line_result r = read_line(in, line, len, err);
        if (r == line_result::failed) {
            fwk_error(ctx, "read_data_file_header(): Error reading input line");
            fwk_print_system_error(ctx, err);
            return 0;
        }
        if (r == line_result::end) {
            return 1;
        }
        if (len > max_data_line_length) {
            fwk_errorf(ctx, "read_data_file_header(): Input line too long (%lu).  Max is %lu.",
                       ul(len), ul(max_data_line_length));
            return 0;
        }
        if (trace != 0) {
            fwk_printf(ctx, "%sInput line is: \"%s\"\n", "RDFH ",
                       shown_text(std::string_view(line.data(), len)).c_str());
        }
        // A blank line has '\0' at index 0, so it ends the header as well.
        if (line[0] != '#') {
            return 1;
        }
        std::string_view v(line.data(), len);
        if (v.substr(0, timestamp_label.size()) != timestamp_label) {
            continue;
        }
        // The label itself holds a colon, so find lands on it; for "# Generation Timestamp: Mon
        // ..." v becomes ": Mon ...", and the loop then leaves "Mon ...".
        v.remove_prefix(v.find(':'));
        while (!v.empty() && (v.front() == ':' || v.front() == ' ')) {
            v.remove_prefix(1);
        }
        // The copy stops at the end of the line even when it holds fewer than
        // 24 characters.
        std::size_t n = v.size() < header_timestamp_length ? v.size() : header_timestamp_length;
        // One byte stays for the NUL, so a cap of 1 gives "".
        if (n > timestamp_cap - 1) {
            n = timestamp_cap - 1;
        }
        std::memcpy(timestamp, v.data(), n);
        timestamp[n] = '\0';
    }
}

// XORs each character of text with the pad byte at the same index into temp, then writes temp as a
// MIME block, with no header, to a new file at path. Both pad and temp must hold at least
// strlen(text) bytes; an empty text gives a file of two blank lines.
u8 make_pipe_infile(global_context* ctx, const char* text, const u8* pad, u32 pad_len, u8* temp,
                    u32 temp_cap, const char* path, u8 verbose, unlink_on_signal* guard) {
    if (ctx == nullptr) {
        return null_context_error("make_pipe_infile");
    }
    if (text == nullptr) {
        fwk_error(ctx, "make_pipe_infile(): Input string pointer may not be null");
        return 0;
    }
    if (pad == nullptr) {
        fwk_error(ctx, "make_pipe_infile(): Padding array pointer may not be null");
        return 0;
    }
    if (temp == nullptr) {
        fwk_error(ctx, "make_pipe_infile(): Temporary array pointer may not be null");
        return 0;
    }
    if (path == nullptr) {
        fwk_error(ctx, "make_pipe_infile(): Output file path pointer may not be null");
        return 0;
    }
    if (*path == '\0') {
        fwk_error(ctx, "make_pipe_infile(): Output file path may not be a null string");
        return 0;
    }
    const std::size_t n = std::strlen(text);
    if (n > pad_len) {
        fwk_errorf(ctx, "make_pipe_infile(): Padding array too short (%lu bytes for %lu)",
                   ul(pad_len), ul(n));
        return 0;
    }
    if (n > temp_cap) {
        fwk_errorf(ctx, "make_pipe_infile(): Temporary array too short (%lu bytes for %lu)",
                   ul(temp_cap), ul(n));
        return 0;
    }
    // The path is validated before temp or any file is touched.
    if (validate_output_file(ctx, path) == 0) {
        fwk_error(ctx, "make_pipe_infile(): Output file failed validation");
        return 0;
    }
    // Character 'A' (0x41) with pad byte 0x03 gives 0x42.
    for (std::size_t i = 0; i < n; ++i) {
        temp[i] = static_cast<u8>(static_cast<u8>(text[i]) ^ pad[i]);
    }
    // A new private file: an existing file or a planted link at the path makes
    // the open fail instead of being written through.
    unique_file f;
    int err = open_private_stream(path, open_how::create_new, f, guard);
    if (err != 0) {
        fwk_error(ctx, "make_pipe_infile(): error opening output file for write");
        fwk_print_system_error(ctx, err);
        return 0;
    }
    u8 ok = 1;
    if (binary_to_text_file(ctx, f.get(), text_format_mime, temp, static_cast<u32>(n)) == 0) {
        fwk_error(ctx, "make_pipe_infile(): error writing encrypted data to output file");
        ok = 0;
    }
    if ((err = close_stream(f)) != 0) {
        fwk_error(ctx, ok != 0 ? "make_pipe_infile(): error closing output file"
                               : "make_pipe_infile(): error closing output file [err]");
        fwk_printf(ctx, "\nOutput file name is:\n\n%s\n\n", shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        ok = 0;
    }
    // The success message is only printed when verbose is set and both the write and the close
    // succeeded.
    if (ok != 0 && verbose != 0) {
        fwk_printf(ctx, "\n\nSuccessfully generated output file \"%s\".\n\n",
                   shown_text(path).c_str());
    }
    return ok;
}

// Reverses make_pipe_infile: decodes the MIME block at path into temp, at most max bytes, XORs
// each byte with the pad byte at the same index, and NUL-terminates, so out is written at indices
// 0 to n with n no greater than max. Only the pad used when writing gives back the original text.
u8 read_pipe_infile(global_context* ctx, char* out, const u8* pad, u32 pad_len, u8* temp,
                    const char* path, u32 max) {
    if (ctx == nullptr) {
        return null_context_error("read_pipe_infile");
    }
    if (out == nullptr) {
        fwk_error(ctx, "read_pipe_infile(): Output string pointer may not be null");
        return 0;
    }
    if (pad == nullptr) {
        fwk_error(ctx, "read_pipe_infile(): Padding array pointer may not be null");
        return 0;
    }
    if (temp == nullptr) {
        fwk_error(ctx, "read_pipe_infile(): Temporary array pointer may not be null");
        return 0;
    }
    if (path == nullptr) {
        fwk_error(ctx, "read_pipe_infile(): Input file path pointer may not be null");
        return 0;
    }
    if (*path == '\0') {
        fwk_error(ctx, "read_pipe_infile(): Input file path may not be a null string");
        return 0;
    }
    if (max == 0) {
        fwk_error(ctx, "read_pipe_infile(): Maximum output string length must be at least one "
                       "byte");
        return 0;
    }
    if (validate_input_file(ctx, path) == 0) {
        fwk_error(ctx, "read_pipe_infile(): Input file failed validation");
        return 0;
    }
    unique_file f;
    int err = open_read_stream(path, f);
    if (err != 0) {
        fwk_error(ctx, "read_pipe_infile(): error opening input file for read");
        fwk_print_system_error(ctx, err);
        return 0;
    }
    u32 n = 0;
    u8 ok = 1;
    // The file holds no header, so the block is read from the start of the file.
    if (text_file_to_binary(ctx, f.get(), text_format_mime, temp, &n, max) == 0) {
        fwk_error(ctx, "read_pipe_infile(): error reading encrypted data from input file");
        ok = 0;
    }
    if ((err = close_stream(f)) != 0) {
        fwk_error(ctx, ok != 0 ? "read_pipe_infile(): error closing input file"
                               : "read_pipe_infile(): error closing input file [err]");
        fwk_printf(ctx, "\nInput file name is:\n\n%s\n\n", shown_text(path).c_str());
        fwk_print_system_error(ctx, err);
        ok = 0;
    }
    if (ok == 0) {
        return 0;
    }
    // The pad length is only known to be enough once the decoded size n is known, so it is checked
    // after reading.
    if (n > pad_len) {
        fwk_errorf(ctx, "read_pipe_infile(): Padding array too short (%lu bytes for %lu)",
                   ul(pad_len), ul(n));
        return 0;
    }
    // XOR undoes itself: 0x42 with pad byte 0x03 gives back 0x41, 'A'.
    for (u32 i = 0; i < n; ++i) {
        out[i] = static_cast<char>(temp[i] ^ pad[i]);
    }
    out[n] = '\0';
    return 1;
}
