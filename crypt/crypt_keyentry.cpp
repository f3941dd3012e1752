/*
 * Reads one line of key or password input and turns it into the form the caller asked for. Each
 * read fills a line_request and goes through read_line, which picks a line_source: the framework
 * input stream, or the console itself for a hidden prompted entry. read_from then reads bytes as
 * they are, or decodes UTF-8 into UTF-16 code units. get_key_input adds argument checks, refusal
 * of over-long lines, password rules, narrowing of wide text to bytes and test-marker expansion.
 * verified_input asks for an entry twice and compares the two, and validate_wide_password and the
 * complexity flag apply the password rules kept in the registered crypt context.
 */
#include "crypt/crypt_keyentry.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_context.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_oscmd.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_tty.h"
#include "fwk/fwk_secure.h"
#include "tamro/tamro_context.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

namespace {

// The framework input stream, or null when there is none.
std::FILE* input_stream(global_context* ctx) {
    std::FILE* f = nullptr;
    // A zero result from get_input_file_pointer is taken as having no stream, and the caller
    // reports it.
    if (get_input_file_pointer(ctx, &f) == 0) {
        return nullptr;
    }
    return f;
}

// ---- where a line comes from --------------------------------------------------------

class line_source {
public:
    virtual ~line_source() = default;
    // The next byte, or -1 at end of input or once a read has failed.
    virtual int get() = 0;
    // The error number of a failed read, 0 while none failed.
    virtual int read_error() const { return 0; }
    // Bytes to be read again, in order, before anything else.
    virtual void unget(std::span<const u8> bytes) = 0;
    // Told when a line ended at a carriage return. Only the stream source acts on it, by passing
    // it to stream_line_ended_at_cr.
    virtual void line_ended_at_cr() {}
    // One key of a hidden entry has been taken.
    virtual void key_taken() {}
};

// Reads bytes from the input stream through stream_read_byte and keeps the first error number.
// After a failed read, get returns -1 without touching the stream again.
class stream_source final : public line_source {
public:
    explicit stream_source(std::FILE* f) : f_(f) {}
    // A failed read ends the line like the end of input would, but the line is
    // then refused: the bytes before the failure are not the whole entry.
    int get() override { return err_ != 0 ? -1 : stream_read_byte(f_, &err_); }
    // Checked by read_stream_line after the read, so a failure turns even a complete-looking line
    // into a failed read.
    int read_error() const override { return err_; }
    void unget(std::span<const u8> bytes) override { stream_unread_bytes(f_, bytes); }
    void line_ended_at_cr() override { stream_line_ended_at_cr(f_); }

private:
    std::FILE* f_;
    int err_ = 0;
};

// Reads keys from the console and echoes a "*" for each one. Bytes given back through unget sit in
// a small wiped stack of eight and are returned before any new key is read.
class console_source final : public line_source {
public:
    explicit console_source(console_keys& keys) : keys_(keys) {}
    int get() override {
        if (pushed_ > 0) {
            --pushed_;
            // Clearing the slot after it is popped keeps key bytes from lingering in the pushback
            // buffer.
            int c = pushback_[pushed_];
            pushback_[pushed_] = 0;
            return c;
        }
        return err_ != 0 ? -1 : keys_.read_byte(&err_);
    }
    int read_error() const override { return err_; }
    void unget(std::span<const u8> bytes) override {
        // Bytes are pushed from last to first, so popping returns them in their first order. For
        // example, unget of {A, B} stores B, then A, so get yields A and then B. read_wide_line
        // ungets at most four bytes at a time.
        for (std::size_t i = bytes.size(); i > 0 && pushed_ < pushback_.size(); --i) {
            pushback_[pushed_++] = bytes[i - 1];
        }
    }
    // Called once per key, never for a continuation byte, so a multibyte character shows a single
    // star.
    void key_taken() override { keys_.write("*"); }

private:
    console_keys& keys_;
    secure_array<u8, 8> pushback_;
    std::size_t pushed_ = 0;
    int err_ = 0;
};

// ---- reading one line ------------------------------------------------------------------

enum class line_end { newline, eof, full };

bool is_line_end(int c) {
    // A carriage return and a newline each end a line on their own. A following newline is left to
    // whatever line_ended_at_cr does.
    return c == '\n' || c == '\r';
}

// A UTF-8 continuation byte belongs to the key before it.
bool is_continuation(int c) {
    return c >= 0x80 && c <= 0xBF;
}

// The key that ends a line is no character of the entry and shows no "*".
void take_line_end(line_source& src, int c) {
    if (c == '\r') {
        src.line_ended_at_cr();
    }
}

// Stores at most size - 1 bytes and then a terminator. It returns full when the buffer filled
// before any line end came. For example, with size 4 and input "abcd\n" it stores "abc" and leaves
// 'd' unread. Callers keep size at 1 or more.
line_end read_byte_line(line_source& src, char* buf, u32 size, u32* count) {
    u32 n = 0;
    line_end end = line_end::full;
    while (n + 1 < size) {
        int c = src.get();
        if (c < 0) {
            end = line_end::eof;
            break;
        }
        if (is_line_end(c)) {
            take_line_end(src, c);
            end = line_end::newline;
            break;
        }
        buf[n++] = static_cast<char>(c);
        if (!is_continuation(c)) {
            src.key_taken();
        }
    }
    buf[n] = '\0';
    *count = n;
    return end;
}

// Lowest valid second byte and highest valid second byte of a UTF-8 sequence,
// and the number of bytes that follow its lead; 0 for a byte that cannot lead.
struct utf8_lead {
    // Bytes of continuation after the lead: 1 to 3, or 0 when the byte cannot lead.
    u32 follow;
    int lo;
    int hi;
};

// Follows the well-formed UTF-8 ranges. 0xC0, 0xC1 and 0xF5 and above never lead. The narrowed
// second-byte ranges after 0xE0 and 0xF0 reject overlong forms, and the one after 0xF4 stops at
// U+10FFFF.
utf8_lead lead_info(int c) {
    if (c >= 0xC2 && c <= 0xDF) {
        return {1, 0x80, 0xBF};
    }
    if (c == 0xE0) {
        return {2, 0xA0, 0xBF};
    }
    if (c == 0xED) { // no encoded surrogates
        return {2, 0x80, 0x9F};
    }
    if (c >= 0xE1 && c <= 0xEF) {
        return {2, 0x80, 0xBF};
    }
    if (c == 0xF0) {
        return {3, 0x90, 0xBF};
    }
    if (c >= 0xF1 && c <= 0xF3) {
        return {3, 0x80, 0xBF};
    }
    if (c == 0xF4) {
        return {3, 0x80, 0x8F};
    }
    return {0, 0, 0};
}

// Reads UTF-8 and stores UTF-16 code units: a character above U+FFFF becomes a
// surrogate pair; a byte that does not start a valid sequence stands for the
// code unit of its own value, and what followed it is read again.
line_end read_wide_line(line_source& src, u16* buf, u32 size, u32* count) {
    u32 n = 0;
    line_end end = line_end::full;
    secure_array<u8, 4> seq;
    while (n + 1 < size) {
        int c = src.get();
        if (c < 0) {
            end = line_end::eof;
            break;
        }
        if (is_line_end(c)) {
            take_line_end(src, c);
            end = line_end::newline;
            break;
        }
        utf8_lead lead = lead_info(c);
        seq[0] = static_cast<u8>(c);
        u32 got = 1;
        // The lead byte's own value is used when it starts no sequence or its sequence breaks. For
        // example, 0xC3 followed by 'A' stores code unit 0x00C3 and reads 'A' again.
        u32 code_point = static_cast<u32>(c);
        if (lead.follow != 0) {
            // The mask keeps the lead's payload bits: 0x1F for one follow byte, 0x0F for two, 0x07
            // for three. For example, E2 82 AC gives 0x02, then 0x82, then 0x20AC.
            u32 cp = static_cast<u32>(c) & (0x3Fu >> lead.follow);
            bool broken = false;
            for (u32 k = 1; k <= lead.follow; ++k) {
                int b = src.get();
                // Only the first continuation byte has a narrowed range; the later ones accept
                // 0x80 to 0xBF.
                int lo = k == 1 ? lead.lo : 0x80;
                int hi = k == 1 ? lead.hi : 0xBF;
                if (b < lo || b > hi) {
                    // Broken sequence: the lead stands alone; the bytes after it
                    // (the one that broke it included) are read again.
                    if (b >= 0) {
                        // A -1 from the end of input or a failure is not stored, so only real
                        // bytes are given back.
                        seq[got++] = static_cast<u8>(b);
                    }
                    src.unget(std::span<const u8>(seq.data() + 1, got - 1));
                    broken = true;
                    break;
                }
                seq[got++] = static_cast<u8>(b);
                cp = (cp << 6) | (static_cast<u32>(b) & 0x3F);
            }
            if (!broken) {
                code_point = cp;
            }
            // Cleared because the value is derived from key bytes.
            cp = 0;
        }
        if (code_point >= 0x10000) {
            // A pair needs two slots plus the terminator. For example, with size 5 and n = 3, 3 +
            // 2 >= 5, so all bytes of the character are given back and the read returns full.
            if (n + 2 >= size) {
                // No room for both halves: the whole character waits for the next read.
                src.unget(std::span<const u8>(seq.data(), got));
                break;
            }
            code_point -= 0x10000;
            // For example, U+1F600 less 0x10000 is 0xF600, which gives the high unit 0xD800 + 0x3D
            // = 0xD83D and the low unit 0xDC00 + 0x200 = 0xDE00.
            buf[n++] = static_cast<u16>(0xD800 + (code_point >> 10));
            buf[n++] = static_cast<u16>(0xDC00 + (code_point & 0x3FF));
        } else {
            buf[n++] = static_cast<u16>(code_point);
        }
        code_point = 0;
        // Called once per character, even for one stored as a surrogate pair.
        src.key_taken();
    }
    seq.wipe();
    buf[n] = 0;
    *count = n;
    return end;
}

// Reads and drops the rest of a line; returns true when it ended at end of input.
bool drop_rest_of_line(line_source& src) {
    // Keys are still shown as "*" here, so the stars on screen match every key typed, including
    // those beyond the limit.
    for (;;) {
        int c = src.get();
        if (c < 0) {
            return true;
        }
        if (is_line_end(c)) {
            take_line_end(src, c);
            return false;
        }
        if (!is_continuation(c)) {
            src.key_taken();
        }
    }
}

enum class read_status { ok, too_long, failed };

struct line_request {
    bool wide = false;
    void* buffer = nullptr;
    u32 size = 0;
    // Only a prompted request reading standard input gets a prompt or a console read. Every other
    // request reads the stream silently.
    bool prompted = false; // a prompt reader (else a stream reader)
    const char* prompt = "";
    bool echo = true;
    bool hide_on_terminal = false; // echo off while a terminal stream is read
    // Without this, a line that fills the buffer is cut short and its tail stays in the input for
    // the next read.
    bool refuse_long = false;      // read a line that does not fit to its end and refuse it
};

read_status read_from(line_source& src, const line_request& req, u8* got_eof, u32* count) {
    line_end end = req.wide ? read_wide_line(src, static_cast<u16*>(req.buffer), req.size, count)
                            : read_byte_line(src, static_cast<char*>(req.buffer), req.size, count);
    *got_eof = end == line_end::eof ? 1 : 0;
    // Any line that ended, and any full buffer that is not to be refused, is accepted as it
    // stands.
    if (end != line_end::full || !req.refuse_long) {
        return read_status::ok;
    }
    // A full buffer: the line fits when its end comes next. Otherwise the tail
    // is read away, so that no part of a hidden entry becomes the next entry.
    int c = src.get();
    // A full buffer followed at once by the end of input still fits. For example, with max 8 (size
    // 9), eight characters followed by either "\n" or the end of input are accepted.
    if (c < 0) {
        *got_eof = 1;
        return read_status::ok;
    }
    if (is_line_end(c)) {
        take_line_end(src, c);
        return read_status::ok;
    }
    if (!is_continuation(c)) {
        src.key_taken();
    }
    *got_eof = drop_rest_of_line(src) ? 1 : 0;
    // The whole tail has been consumed, so the next read starts at a fresh line.
    return read_status::too_long;
}

read_status read_stream_line(global_context* ctx, const char* routine, std::FILE* f,
                             const line_request& req, u8* got_eof, u32* count) {
    terminal_mode_guard guard;
    // Echo is only switched off when hiding is requested and the stream is a terminal. A file or
    // pipe is read as it is.
    if (req.hide_on_terminal && stream_is_terminal(f)) {
        int err = guard.apply_to_stream(f, tty_mode::echo_off);
        if (err != 0) {
            fwk_errorf(ctx, "%s(): Failed to switch echo off on the input terminal", routine);
            fwk_print_system_error(ctx, err);
            return read_status::failed;
        }
    }
    stream_source src(f);
    read_status st = read_from(src, req, got_eof, count);
    // A read error overrides the status, even when a line was already read.
    if (int err = src.read_error(); err != 0) {
        fwk_errorf(ctx, "%s(): Failed reading the input stream", routine);
        fwk_print_system_error(ctx, err);
        return read_status::failed;
    }
    return st;
}

read_status read_line(global_context* ctx, const char* routine, const line_request& req,
                      u8* got_eof, u32* count) {
    *count = 0;
    std::FILE* f = input_stream(ctx);
    if (f == nullptr) {
        fwk_errorf(ctx, "%s(): Failed to get pointer to input stream", routine);
        return read_status::failed;
    }
    // Prompts and console input apply only when the stream is standard input. Redirected input
    // from elsewhere is read silently.
    if (!req.prompted || !stream_is_stdin(f)) {
        return read_stream_line(ctx, routine, f, req, got_eof, count);
    }
    // Echoed entry: the prompt comes first, then the line is read from the stream with whatever
    // echo the terminal has.
    if (req.echo) {
        fwk_print(ctx, "\n\n");
        fwk_print(ctx, req.prompt);
        read_status st = read_stream_line(ctx, routine, f, req, got_eof, count);
        fwk_print(ctx, "\n");
        return st;
    }
    // Hidden entry: keys come from the terminal itself, whatever standard input
    // is, and are shown as "*" there only. The mode is switched before the
    // prompt appears, so keys typed after the prompt are never echoed.
    console_keys keys;
    int err = keys.open();
    if (err != 0) {
        fwk_errorf(ctx, "%s(): Failed to open the console for hidden entry", routine);
        fwk_print_system_error(ctx, err);
        return read_status::failed;
    }
    fwk_print(ctx, "\n\n");
    fwk_print(ctx, req.prompt);
    console_source src(keys);
    read_status st = read_from(src, req, got_eof, count);
    // The console is closed before the newline is printed and before the read error is checked, so
    // it is released on every path after a successful open.
    keys.close();
    fwk_print(ctx, "\n");
    if (int err = src.read_error(); err != 0) {
        fwk_errorf(ctx, "%s(): Failed reading the console", routine);
        fwk_print_system_error(ctx, err);
        return read_status::failed;
    }
    return st;
}

// Shared by the four plain line readers. Wide mode is chosen by the element size. Over-long lines
// are neither hidden nor refused, so a line that does not fit is cut and its rest waits in the
// input.
template <class T>
u8 line_reader(global_context* ctx, const char* routine, T* buffer, u32 size, u8* got_eof,
               bool prompted, const char* prompt, u8 echo) {
    if (ctx == nullptr) {
        return null_context_error(routine);
    }
    if (buffer == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null key entry pointer", routine);
        return 0;
    }
    if (size < 1) {
        fwk_errorf(ctx, "%s(): Key entry buffer must contain at least one character", routine);
        return 0;
    }
    if (got_eof == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null pointer to GotEOF? flag", routine);
        return 0;
    }
    if (prompted && prompt == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null pointer for prompt string", routine);
        return 0;
    }
    line_request req;
    req.wide = sizeof(T) == 2;
    req.buffer = buffer;
    req.size = size;
    req.prompted = prompted;
    req.prompt = prompted ? prompt : "";
    req.echo = echo != 0;
    u32 count = 0;
    // The count is dropped; callers find the length from the terminator.
    return read_line(ctx, routine, req, got_eof, &count) == read_status::ok ? 1 : 0;
}

// ---- after the line is read ----------------------------------------------------------------

// Replaces every occurrence of `find` in the text. Wide entries turned into
// bytes can hold zero bytes, so each zero-terminated piece is substituted on its
// own and the zero bytes stay where they were.
bool substitute_all(global_context* ctx, secure_bytes& text, const char* find,
                    const std::string& replacement) {
    // The largest size_t is passed as the length limit; get_key_input checks the length itself
    // afterwards.
    constexpr std::size_t no_limit = ~std::size_t{0};
    // The extra zero makes the last piece terminated. For example, "a\0b" becomes "a\0b\0",
    // yielding the pieces "a" and "b" and the result "a\0b".
    text.push_back(0);
    secure_bytes result;
    std::size_t start = 0;
    bool ok = true;
    while (ok && start < text.size()) {
        const char* piece = reinterpret_cast<const char*>(text.data() + start);
        std::string out;
        ok =
            direct_text_substitution(ctx, piece, &out, no_limit, find, replacement.c_str(), 0) != 0;
        result.insert(result.end(), out.begin(), out.end());
        // The substituted piece holds key text, so its buffer is wiped before the string is freed.
        secure_wipe(out.data(), out.capacity());
        start += std::strlen(piece) + 1;
        if (start < text.size()) {
            result.push_back(0);
        }
    }
    text.swap(result);
    return ok;
}

// Test expansion of the unit-test path markers, byte output only.
u8 expand_test_markers(global_context* ctx, u8* bytes, u32 max, u32* len) {
    // Outside unit or performance tests the bytes are left as they are and the call succeeds.
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr || fwk->running_unit_perf_tests == 0) {
        return 1;
    }
    secure_bytes text(bytes, bytes + *len);
    const std::string& base = fwk->current_unit_test_base_dir;
    if (!substitute_all(ctx, text, "<TST_BASE>", base)) {
        fwk_error(ctx, "get_key_input(): Input string expansion failed [base]");
        return 0;
    }
    // Checked after each substitution, so a line that grows past max is refused rather than
    // written. The final copy also writes a terminator at bytes[size], which needs max + 1 bytes.
    if (text.size() > max) {
        fwk_errorf(ctx,
                   "get_key_input(): Expanded input line too long [base].  Max: %lu, Actual: %lu",
                   static_cast<unsigned long>(max), static_cast<unsigned long>(text.size()));
        return 0;
    }
    if (!substitute_all(ctx, text, "<TST_FILES>", path_join(base, "FilesForTesting"))) {
        fwk_error(ctx, "get_key_input(): Input string expansion failed [files]");
        return 0;
    }
    if (text.size() > max) {
        fwk_errorf(ctx,
                   "get_key_input(): Expanded input line too long [files].  Max: %lu, Actual: %lu",
                   static_cast<unsigned long>(max), static_cast<unsigned long>(text.size()));
        return 0;
    }
    std::copy(text.begin(), text.end(), bytes);
    bytes[text.size()] = 0;
    *len = static_cast<u32>(text.size());
    return 1;
}

// Wide characters to bytes: one byte per character when every high byte is
// zero, the high bytes when every low byte is zero, else both, high first.
u32 wide_to_bytes(const u16* wide, u32 count, u8* bytes) {
    // For example, 0x0041 0x0042 gives "AB", 0x4100 gives 0x41, and 0x0041 0x20AC gives 00 41 20
    // AC (four bytes). With count 0 only the terminator is written, and bytes must hold up to 2 *
    // count + 1.
    bool high_zero = true;
    bool low_zero = true;
    for (u32 i = 0; i < count; ++i) {
        high_zero = high_zero && (wide[i] >> 8) == 0;
        low_zero = low_zero && (wide[i] & 0xFF) == 0;
    }
    u32 n = 0;
    for (u32 i = 0; i < count; ++i) {
        u8 high = static_cast<u8>(wide[i] >> 8);
        u8 low = static_cast<u8>(wide[i] & 0xFF);
        if (high_zero) {
            bytes[n++] = low;
        } else if (low_zero) {
            bytes[n++] = high;
        } else {
            bytes[n++] = high;
            bytes[n++] = low;
        }
    }
    bytes[n] = 0;
    return n;
}

// Reports one missing character class, with the needed count fixed at 1 and the found count at 0.
// When the check is mandatory this is an error; otherwise it is a printed notice.
void class_notice(global_context* ctx, bool mandatory, const char* which) {
    if (mandatory) {
        fwk_errorf(
            ctx,
            "validate_wide_password():\n  Password needs at least %d %s character(s) (has %lu)", 1,
            which, 0UL);
        fwk_print(ctx, "\nPassword must contain at least:\n  One upper-case character,\n  One "
                       "lower-case character, and\n  One numeric or special character.\n");
    } else {
        fwk_printf(ctx,
                   "\n\nvalidate_wide_password():\n  Password needs at least %d %s character(s) "
                   "(has %lu)\n\nNot failing because mandatory character complexity checking is "
                   "turned off.\n\n",
                   1, which, 0UL);
    }
}

} // namespace

// ---- line readers ------------------------------------------------------------------------------

u8 get_key_entry_stdin(global_context* ctx, char* buffer, u32 size, u8* got_eof) {
    // Unprompted readers of the input stream, with echo left on.
    return line_reader(ctx, "get_key_entry_stdin", buffer, size, got_eof, false, nullptr, 1);
}

u8 get_key_entry_stdin_wide(global_context* ctx, u16* buffer, u32 size, u8* got_eof) {
    return line_reader(ctx, "get_key_entry_stdin_wide", buffer, size, got_eof, false, nullptr, 1);
}

// Prompted readers: a prompt and hidden entry apply only when the input stream is standard input.
u8 get_key_entry_prompt(global_context* ctx, char* buffer, u32 size, u8* got_eof,
                        const char* prompt, u8 echo) {
    return line_reader(ctx, "get_key_entry_prompt", buffer, size, got_eof, true, prompt, echo);
}

u8 get_key_entry_prompt_wide(global_context* ctx, u16* buffer, u32 size, u8* got_eof,
                             const char* prompt, u8 echo) {
    return line_reader(ctx, "get_key_entry_prompt_wide", buffer, size, got_eof, true, prompt, echo);
}

// ---- get_key_input ------------------------------------------------------------------------------

u8 get_key_input(global_context* ctx, u32 in_format, u32 out_format, u8* bytes, u16* wide, u32 max,
                 u32* len, u8* got_eof, const char* prompt, u8 echo, u8 validate, u8* pw_failed,
                 u8 expand, u8* scratch1, u8* scratch2, u8* scratch3, key_input_extra* extra) {
    if (ctx == nullptr) {
        return null_context_error("get_key_input");
    }
    // Three pairs are accepted: bytes to bytes, wide to wide, and wide to bytes.
    if (in_format != key_format_bytes && in_format != key_format_wide) {
        fwk_error(ctx, "get_key_input(): User input format must be either byte or wide character");
        return 0;
    }
    if (out_format != key_format_bytes && out_format != key_format_wide) {
        fwk_error(ctx,
                  "get_key_input(): Routine output format must be either byte or wide character");
        return 0;
    }
    if (in_format == key_format_bytes && out_format == key_format_wide) {
        fwk_error(ctx, "get_key_input(): Conversion of bytes to wide characters is not supported");
        return 0;
    }
    if (in_format == key_format_bytes) {
        if (bytes == nullptr) {
            fwk_error(ctx, "get_key_input(): Bytes array may not be null pointer when getting user "
                           "input in byte format");
            return 0;
        }
        if (wide != nullptr) {
            fwk_error(ctx, "get_key_input(): Wide characters array must be null pointer when "
                           "getting user input in byte format");
            return 0;
        }
    } else {
        if (wide == nullptr) {
            fwk_error(ctx, "get_key_input(): Wide characters array may not be null pointer when "
                           "getting user input in wide character format");
            return 0;
        }
        // Wide input narrowed to bytes needs both arrays; wide-to-wide output needs `bytes` to
        // stay null.
        if (out_format == key_format_bytes && bytes == nullptr) {
            fwk_error(ctx, "get_key_input(): Bytes array may not be null pointer when converting "
                           "wide character input to byte output");
            return 0;
        }
        if (out_format == key_format_wide && bytes != nullptr) {
            fwk_error(ctx, "get_key_input(): Bytes array must be null pointer when input and "
                           "output are set to wide character format");
            return 0;
        }
    }
    if (max < 1) {
        fwk_error(ctx,
                  "get_key_input(): Maximum input length cannot be less than one byte / character");
        return 0;
    }
    if (len == nullptr) {
        fwk_error(ctx, "get_key_input(): Actual input length variable pointer may not be null");
        return 0;
    }
    if (got_eof == nullptr) {
        fwk_error(ctx, "get_key_input(): End-of-file-flag variable pointer may not be null");
        return 0;
    }
    if (prompt == nullptr) {
        fwk_error(ctx, "get_key_input(): Prompt string may not be a null pointer");
        return 0;
    }
    if (pw_failed == nullptr) {
        fwk_error(ctx, "get_key_input(): pw-validation-failed flag pointer may not be null");
        return 0;
    }
    if (expand != 0) {
        if (scratch1 == nullptr) {
            fwk_error(ctx, "get_key_input(): Post-processing temporary array #1 may not be a null "
                           "pointer");
            return 0;
        }
        if (scratch2 == nullptr) {
            fwk_error(ctx, "get_key_input(): Post-processing temporary array #2 may not be a null "
                           "pointer");
            return 0;
        }
        if (scratch3 == nullptr) {
            fwk_error(ctx, "get_key_input(): Post-processing temporary array #3 may not be a null "
                           "pointer");
            return 0;
        }
    }
    *len = 0;
    *pw_failed = 0;
    *got_eof = 0;
    // A buffer of max + 1 must be expressible.
    if (max == ~u32{0}) {
        fwk_error(ctx,
                  "get_key_input(): Maximum input length cannot be less than one byte / character");
        return 0;
    }

    // Only interactive mode prompts. Otherwise lines come silently from the input stream, with
    // echo still switched off on a terminal when `echo` is 0.
    const bool interactive = get_interactive_mode(ctx) == 1;
    const bool wide_in = in_format == key_format_wide;
    line_request req;
    req.wide = wide_in;
    req.buffer = wide_in ? static_cast<void*>(wide) : static_cast<void*>(bytes);
    req.size = max + 1;
    req.prompted = interactive;
    req.prompt = prompt;
    req.echo = echo != 0;
    req.hide_on_terminal = echo == 0;
    req.refuse_long = true;
    // The reader's name is used in its error messages.
    const char* routine = interactive
                              ? (wide_in ? "get_key_entry_prompt_wide" : "get_key_entry_prompt")
                              : (wide_in ? "get_key_entry_stdin_wide" : "get_key_entry_stdin");
    u32 count = 0;
    read_status st = read_line(ctx, routine, req, got_eof, &count);
    if (st == read_status::failed) {
        if (wide_in) {
            fwk_error(ctx, interactive ? "get_key_input(): Failed getting user input as wide "
                                         "characters [interactive]"
                                       : "get_key_input(): Failed getting user input as wide "
                                         "characters [standard input]");
        } else {
            fwk_error(ctx, interactive
                               ? "get_key_input(): Failed getting user input as bytes [interactive]"
                               : "get_key_input(): Failed getting user input as bytes [standard "
                                 "input]");
        }
        return 0;
    }
    if (st == read_status::too_long) {
        // `extra` is optional. When given, it lets the caller tell a refused long line from other
        // failures.
        if (extra != nullptr) {
            extra->too_long = true;
        }
        fwk_errorf(ctx,
                   "get_key_input(): Input line is longer than the maximum of %lu bytes / "
                   "characters and was refused",
                   static_cast<unsigned long>(max));
        return 0;
    }
    *len = count;

    if (wide_in) {
        // An empty line at the end of input, or one the caller asked to leave unchecked, skips the
        // password rules.
        const bool unchecked_empty =
            count == 0 && (*got_eof == 1 || (extra != nullptr && extra->empty_unchecked));
        if (validate != 0 && !unchecked_empty) {
            // validate_wide_password reads up to the terminator that read_wide_line always writes.
            if (validate_wide_password(ctx, wide) == 0) {
                fwk_error(ctx, "get_key_input(): Failed validating password");
                *pw_failed = 1;
                return 0;
            }
        }
        // Wide output returns here, so test markers are only expanded in byte output.
        if (out_format == key_format_wide) {
            return 1;
        }
        *len = wide_to_bytes(wide, count, bytes);
    }
    if (expand != 0 && expand_test_markers(ctx, bytes, max, len) == 0) {
        return 0;
    }
    return 1;
}

// ---- get_verified_input
// ---------------------------------------------------------------------------

namespace {

// The double entry shared by wide entries (`in_format` key_format_wide, read
// into `wide`) and byte entries (key_format_bytes, `wide` unused), with the
// same checks and messages.
u8 verified_input(global_context* ctx, u32 in_format, u16* wide, u32 max, u8* out, u32* len,
                  u8* first, u8* got_eof, u8* aborted, const char* prompt1, const char* prompt2,
                  u8 echo, u8 validate, u8 expand, u8* scratch1, u8* scratch2, u8* scratch3) {
    if (ctx == nullptr) {
        return null_context_error("get_verified_input");
    }
    // A byte entry ignores `wide` entirely, so any pointer passed for it is replaced by null.
    const bool wide_entry = in_format == key_format_wide;
    if (!wide_entry) {
        wide = nullptr;
    } else if (wide == nullptr) {
        fwk_error(ctx, "get_verified_input(): Wide characters input array may not be null");
        return 0;
    }
    if (max == 0) {
        fwk_error(ctx, "get_verified_input(): Max input characters must be greater than zero");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_verified_input(): Input bytes array may not be null");
        return 0;
    }
    if (len == nullptr) {
        fwk_error(ctx, "get_verified_input(): Pointer to entry length in bytes may not be null");
        return 0;
    }
    if (first == nullptr) {
        fwk_error(ctx, "get_verified_input(): Scratch input bytes array may not be null");
        return 0;
    }
    if (got_eof == nullptr) {
        fwk_error(ctx, "get_verified_input(): Pointer to end-of-file flag may not be null");
        return 0;
    }
    if (aborted == nullptr) {
        fwk_error(ctx, "get_verified_input(): Pointer to input-was-aborted flag may not be null");
        return 0;
    }
    if (prompt1 == nullptr) {
        fwk_error(ctx, "get_verified_input(): Interactive prompt #1 may not be a null pointer");
        return 0;
    }
    if (*prompt1 == '\0') {
        fwk_error(ctx, "get_verified_input(): Interactive prompt #1 may not be a null string");
        return 0;
    }
    if (prompt2 == nullptr) {
        fwk_error(ctx, "get_verified_input(): Interactive prompt #2 may not be a null pointer");
        return 0;
    }
    if (*prompt2 == '\0') {
        fwk_error(ctx, "get_verified_input(): Interactive prompt #2 may not be a null string");
        return 0;
    }
    if (expand != 0) {
        if (scratch1 == nullptr) {
            fwk_error(ctx,
                      "get_verified_input(): Post-processing scratch array #1 may not be null");
            return 0;
        }
        if (scratch2 == nullptr) {
            fwk_error(ctx,
                      "get_verified_input(): Post-processing scratch array #2 may not be null");
            return 0;
        }
        if (scratch3 == nullptr) {
            fwk_error(ctx,
                      "get_verified_input(): Post-processing scratch array #3 may not be null");
            return 0;
        }
    }
    *aborted = 0;
    const bool interactive = get_interactive_mode(ctx) == 1;
    if (interactive) {
        fwk_print(ctx, "\n\nEnter input value twice.  Abort using a blank line.\n\n");
    }

    enum class entry { given, failed, aborted };
    u8 pw_failed = 0;
    // An empty entry is how the user gives up, at the console as in prepared
    // input: it is no password to be checked, and the rules' complaints about
    // it would only hide why the entry ended.
    key_input_extra extra;
    // Only an empty entry skips the password rules; any non-empty entry is still checked.
    extra.empty_unchecked = true;
    // One entry; a rejected password is asked for again when a user is there.
    // An empty entry or the end of input aborts.
    auto read_entry = [&](u8* dest, u32* n, const char* prompt, const char* failed_text,
                          const char* invalid_text, const char* again_text) {
        // The first entry goes into `first` and the second into `out`. A rejected second entry is
        // asked for again by itself, while the first stays as entered.
        for (;;) {
            if (get_key_input(ctx, in_format, key_format_bytes, dest, wide, max, n, got_eof, prompt,
                              echo, validate, &pw_failed, expand, scratch1, scratch2, scratch3,
                              &extra) != 0) {
                // A line ended by the end of input also aborts, even when it holds text.
                return *got_eof != 0 || *n == 0 ? entry::aborted : entry::given;
            }
            // Only a password rejection with a user present is asked for again. Any other failure,
            // or a rejection from prepared input, fails the whole call.
            if (validate == 0 || pw_failed == 0 || !interactive) {
                fwk_error(ctx, failed_text);
                return entry::failed;
            }
            if (*got_eof != 0 || *n == 0) {
                return entry::aborted;
            }
            fwk_print(ctx, invalid_text);
            fwk_print(ctx, again_text);
        }
    };

    for (;;) {
        u32 len1 = 0;
        // Cleared each round so an earlier rejection cannot mark a later failure as one.
        pw_failed = 0;
        entry got = read_entry(first, &len1, prompt1,
                               "get_verified_input(): Failed getting user input [first time]",
                               "\n\nInvalid password entered [first try].",
                               "\n\nPlease re-enter password (twice)\n\n");
        if (got == entry::failed) {
            return 0;
        }
        if (got == entry::aborted) {
            *aborted = 1;
            return 1;
        }

        u32 len2 = 0;
        got = read_entry(out, &len2, prompt2,
                         "get_verified_input(): Failed getting user input [second time]",
                         "\n\nInvalid password entered [second try].",
                         "\n\nPlease re-enter password (once)\n\n");
        if (got == entry::failed) {
            return 0;
        }
        if (got == entry::aborted) {
            *aborted = 1;
            return 1;
        }

        // `out` already holds the second entry, so only the length needs to be set when the two
        // match.
        if (len1 == len2 && std::memcmp(first, out, len1) == 0) {
            *len = len2;
            return 1;
        }
        // The lengths of a hidden entry are part of the secret: they are shown
        // only for entries that were echoed anyway.
        std::string message;
        if (len1 == len2 || echo == 0) {
            message = "The first and second entries are not identical";
        } else {
            message = strprintf("The first and second entries have different lengths:\n  First= "
                                "%lu, Second= %lu",
                                static_cast<unsigned long>(len1), static_cast<unsigned long>(len2));
        }
        // Prepared input cannot be asked again, so a mismatch there is a failure.
        if (!interactive) {
            fwk_error(ctx, message);
            return 0;
        }
        fwk_print(ctx, "\n\n");
        fwk_print(ctx, message);
        // The loop starts over with the first entry.
        fwk_print(ctx, "\n\nPlease re-enter value (twice)\n\n");
    }
}

} // namespace

u8 get_verified_input(global_context* ctx, u16* wide, u32 max, u8* out, u32* len, u8* first,
                      u8* got_eof, u8* aborted, const char* prompt1, const char* prompt2, u8 echo,
                      u8 validate, u8 expand, u8* scratch1, u8* scratch2, u8* scratch3) {
    return verified_input(ctx, key_format_wide, wide, max, out, len, first, got_eof, aborted,
                          prompt1, prompt2, echo, validate, expand, scratch1, scratch2, scratch3);
}

u8 get_verified_bytes_input(global_context* ctx, u32 max, u8* out, u32* len, u8* first, u8* got_eof,
                            u8* aborted, const char* prompt1, const char* prompt2, u8 echo,
                            u8 expand, u8* scratch1, u8* scratch2, u8* scratch3) {
    // Byte entries are never checked against the password rules.
    return verified_input(ctx, key_format_bytes, nullptr, max, out, len, first, got_eof, aborted,
                          prompt1, prompt2, echo, 0, expand, scratch1, scratch2, scratch3);
}

// ---- password rules
// -------------------------------------------------------------------------------

u8 validate_wide_password(global_context* ctx, const u16* password) {
    if (ctx == nullptr) {
        return null_context_error("validate_wide_password");
    }
    if (password == nullptr) {
        fwk_error(ctx, "validate_wide_password(): Invalid null password array pointer");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "validate_wide_password");
    if (crypt == nullptr) {
        return 0;
    }
    // The limit counts UTF-16 units, so a character above U+FFFF uses two of it.
    const u32 limit = crypt->max_effective_password_length;
    bool bad_space = false;
    u32 n = 0;
    u32 lower = 0;
    u32 upper = 0;
    u32 other = 0;
    for (const u16* p = password; *p != 0;) {
        u32 code_point = *p;
        u32 units = 1;
        // Only a high surrogate directly followed by a low one is joined into one code point; a
        // lone surrogate counts as itself.
        if (code_point >= 0xD800 && code_point <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
            code_point = 0x10000 + ((code_point - 0xD800) << 10) + (p[1] - 0xDC00u);
            units = 2;
        }
        // Checked before the character is classified, so scanning stops at the first unit past the
        // limit. For example, with limit 4, "abcde" fails at 'e' with "at most 4 (has at least
        // 5)". A whitespace error found earlier takes precedence over the length message.
        if (n + units > limit) {
            if (bad_space) {
                fwk_error(ctx, "validate_wide_password(): Invalid whitespace characters found in "
                               "password (see above)");
            } else {
                fwk_errorf(ctx,
                           "validate_wide_password(): Password can contain at most %lu characters "
                           "(has at least %lu)",
                           static_cast<unsigned long>(limit),
                           static_cast<unsigned long>(limit) + 1);
            }
            return 0;
        }
        unsigned cls = wide_char_classes(code_point);
        // Space and tab are allowed; any other whitespace is refused. It is reported once, without
        // naming the character or where it was.
        if ((cls & wide_space) != 0 && code_point != 0x20 && code_point != 0x09) {
            // Which character and where would tell part of the password.
            if (!bad_space) {
                fwk_error(ctx,
                          "validate_wide_password(): Invalid whitespace character in password");
            }
            bad_space = true;
        }
        // Each character counts in at most one class, with lower case taking precedence.
        // Characters in no class add only to the length.
        if ((cls & wide_lower) != 0) {
            ++lower;
        } else if ((cls & wide_upper) != 0) {
            ++upper;
        } else if ((cls & (wide_punct | wide_digit)) != 0) {
            ++other;
        }
        n += units;
        p += units;
        code_point = 0;
    }
    if (bad_space) {
        fwk_error(ctx,
                  "validate_wide_password(): Invalid whitespace characters found in password (see "
                  "above)");
        return 0;
    }
    // The minimum is compared with UTF-16 units, like the maximum.
    if (n < min_password_length) {
        fwk_errorf(ctx,
                   "validate_wide_password(): password length is too short.  Minimum length is %d.",
                   static_cast<int>(min_password_length));
        return 0;
    }
    const bool mandatory = crypt->pw_char_complexity_mandatory != 0;
    const std::array<std::pair<u32, const char*>, 3> classes{
        {{lower, "lower-case"}, {upper, "upper-case"}, {other, "numeric or special"}}};
    // When mandatory, the first missing class fails the check and later ones go unreported.
    // Otherwise every missing class is noted and the password passes.
    for (const auto& [have, which] : classes) {
        if (have == 0) {
            class_notice(ctx, mandatory, which);
            if (mandatory) {
                return 0;
            }
        }
    }
    return 1;
}

// ---- the complexity flag
// ----------------------------------------------------------------------------

u8 get_pw_chr_complex_flag(global_context* ctx, u8* out) {
    if (ctx == nullptr) {
        return null_context_error("get_pw_chr_complex_flag");
    }
    if (out == nullptr) {
        fwk_error(ctx,
                  "get_pw_chr_complex_flag(): Invalid null pointer to pw char complexity value "
                  "variable");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_pw_chr_complex_flag");
    if (crypt == nullptr) {
        return 0;
    }
    *out = crypt->pw_char_complexity_mandatory;
    return 1;
}

u8 set_pw_chr_complex_flag(global_context* ctx, u8 value) {
    if (ctx == nullptr) {
        return null_context_error("set_pw_chr_complex_flag");
    }
    // Only 0 and 1 are stored.
    if (value > 1) {
        fwk_errorf(ctx,
                   "set_pw_chr_complex_flag(): pw char complexity value must be TRUE or FALSE "
                   "(invalid input was %hu)",
                   static_cast<unsigned short>(value));
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "set_pw_chr_complex_flag");
    if (crypt == nullptr) {
        return 0;
    }
    crypt->pw_char_complexity_mandatory = value;
    return 1;
}

u8 set_pw_chr_complex_flag_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_pw_chr_complex_flag_A");
    }
    // boolean_option_callback turns the argument into a value and passes it to the lambda, which
    // stores it directly in the registered crypt context.
    return boolean_option_callback(
        ctx, args, index, "set_pw_chr_complex_flag",
        "Password Compliance Character-Level Checking On", [&](u8 value) -> u8 {
            crypt_context* crypt = registered_crypt(ctx, "set_pw_chr_complex_flag_A");
            if (crypt == nullptr) {
                return 0;
            }
            crypt->pw_char_complexity_mandatory = value;
            return 1;
        });
}
