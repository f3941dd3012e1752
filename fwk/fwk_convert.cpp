/*
 * Converts byte arrays to and from base64 ("mime") text and hex text, escapes unprintable bytes in
 * text for messages, and prints byte and 16-bit arrays as dumps through fwk_print and fwk_printf.
 * The u8 routines answer 1 on success and 0 on failure and report their own errors; a null context
 * goes to null_context_error before anything else. The row dumps share one path: begin_dump
 * settles the prefix and null or empty arrays, effective_code turns an unknown subset code into
 * all rows, subset_header prints the banner, and row_selected picks the rows. When the base64
 * decoder refuses, *out_len still holds the bytes already written.
 */
#include "fwk/fwk_convert.h"

#include "fwk/fwk_platform.h"
#include "fwk/fwk_secure.h"

#include <array>
#include <cinttypes>
#include <cstring>
#include <string>

namespace {

// The 64 base64 digits in value order: the character at index i stands for the 6-bit value i.
constexpr char mime_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char upper_hex[] = "0123456789ABCDEF";
constexpr char lower_hex[] = "0123456789abcdef";

constexpr u8 mime_pad = 64;   // "=" in a group
constexpr u8 mime_skip = 255; // a character outside the alphabet

// Builds the decode table at compile time. Every byte first maps to mime_skip, then each alphabet
// character maps to its 6-bit value and '=' to mime_pad, so decoding takes one lookup per
// character.
constexpr std::array<u8, 256> make_mime_index() {
    std::array<u8, 256> t{};
    for (auto& v : t) {
        v = mime_skip;
    }
    for (u8 i = 0; i < 64; ++i) {
        t[static_cast<u8>(mime_alphabet[i])] = i;
    }
    t[static_cast<u8>('=')] = mime_pad;
    return t;
}
constexpr std::array<u8, 256> mime_index = make_mime_index();

// Value of one hex digit in either case, or -1 for any other character; hex_to_byte_array uses the
// -1 to locate the bad digit.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

// Converts a value to unsigned long to match the %lu conversions used in every message here.
unsigned long ul(u64 v) {
    return static_cast<unsigned long>(v);
}

// "Letter, digit or punctuation" in the C locale: the printable characters
// other than the blank.
bool shown_as_character(u8 c) {
    return c > 0x20 && c < 0x7f;
}

// Length of the valid UTF-8 sequence of a character that is not a control
// character at the start of `text`, or 0.
std::size_t shown_sequence_length(std::string_view text) {
    // Callers pass a non-empty view: byte(0) is read before any size check.
    const auto byte = [&](std::size_t i) { return static_cast<u8>(text[i]); };
    const u8 lead = byte(0);
    // ASCII takes one byte, unless it is a C0 control (below 0x20) or DEL.
    if (lead < 0x80) {
        return lead >= 0x20 && lead != 0x7f ? 1 : 0;
    }
    std::size_t length = 0;
    u32 code = 0;
    u32 least = 0;
    // The lead byte fixes the length and the bits it contributes. 0xC0, 0xC1, 0xF5 to 0xFF and
    // stray continuation bytes fall to the else branch. `least` is the smallest code point that
    // length may encode, which rejects overlong forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
        least = 0xa0; // U+0080 to U+009F are the C1 control characters
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
        least = 0x800;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
        least = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this check keeps byte(i) inside
    // the view.
    if (text.size() < length) {
        return 0;
    }
    // Each continuation byte must be 10xxxxxx and adds six bits. Example: C3 A9 gives (0x03 << 6)
    // | 0x29 = 0xE9, which is at least 0xA0, so 2 is returned.
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0u) != 0x80) {
            return 0;
        }
        code = (code << 6) | (byte(i) & 0x3fu);
    }
    // Surrogates and values above U+10FFFF are not characters, so their encodings count as
    // invalid.
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    return code >= least && code <= 0x10ffff && !surrogate ? length : 0;
}

// Banner printed before the rows. The two-byte dump says 8th because its rows hold 8 values, and a
// stride of 64 elements is every 8th such row.
const char* subset_header(u32 code, bool two_byte) {
    switch (code) {
    case subset_first_last:
        return "\nPrinting only first and last data rows:\n";
    case subset_every_16th:
        return two_byte ? "\nPrinting every 8th data row, plus last row:\n"
                        : "\nPrinting every 16th data row, plus last row:\n";
    case subset_none:
        return "\nSkipping all data rows:\n";
    default:
        return "\nPrinting all data rows:\n";
    }
}

// Whether the row starting at element `start` is shown. `last` is the start of
// the last row; `stride` the number of elements between rows under code 2.
bool row_selected(u32 code, u64 start, u64 last, u64 stride) {
    // Example: 40 bytes under code 2 have rows at 0, 16 and 32. With last 32 and stride 256, rows
    // 0 and 32 are shown.
    switch (code) {
    case subset_first_last:
        return start == 0 || start == last;
    case subset_every_16th:
        return start % stride == 0 || start == last;
    case subset_none:
        return false;
    default:
        return true;
    }
}

// The common frame of the row dumps: null and empty arrays, the header and the
// prefix. Returns false when the dump ends there; `result` then holds its value.
bool begin_dump(global_context* ctx, const char*& prefix, const void* data, s32 len,
                const char* header, u8& result) {
    // prefix is passed by reference, so the default " x " also reaches the caller's row lines.
    if (prefix == nullptr) {
        prefix = " x ";
    }
    // A null array is a failure (result 0). An empty or negative length is not (result 1).
    if (data == nullptr) {
        fwk_printf(ctx, "\n%sThe array is null\n\n", prefix);
        result = 0;
        return false;
    }
    if (len <= 0) {
        fwk_printf(ctx, "\n%sThe array is empty\n\n", prefix);
        result = 1;
        return false;
    }
    if (header != nullptr) {
        fwk_print(ctx, header);
    }
    return true;
}

// A code outside the four known ones is reported and treated as subset_all, so the dump still
// runs.
u32 effective_code(global_context* ctx, u32 code) {
    if (code != subset_first_last && code != subset_every_16th && code != subset_all &&
        code != subset_none) {
        fwk_printf(ctx, "\nUnrecognized subset code %lu. Displaying all rows.\n", ul(code));
        return subset_all;
    }
    return code;
}

// Byte rows: 16 per row, a character line and a hex line.
u8 byte_rows(global_context* ctx, const char* prefix, const u8* data, s32 len, u32 code,
             const char* partial_end) {
    // last is the start of the final row, full or partial: 40 bytes give (39 / 16) * 16 = 32.
    const u64 n = static_cast<u64>(len);
    const u64 last = ((n - 1) / 16) * 16;
    std::string chars;
    std::string hex;
    for (u64 start = 0; start < n; start += 16) {
        // A stride of 256 elements with 16 bytes per row selects every 16th row under
        // subset_every_16th.
        if (!row_selected(code, start, last, 256)) {
            continue;
        }
        // Both lines carry the same prefix and four-digit offset, and each byte takes three
        // columns in each, so the character line sits directly over the hex line.
        chars = strprintf("\n%s%04lu: ", prefix, ul(start));
        hex = chars;
        u64 end = start + 16 < n ? start + 16 : n;
        for (u64 i = start; i < end; ++i) {
            u8 c = data[i];
            if (shown_as_character(c)) {
                chars.append("  ").push_back(static_cast<char>(c));
            } else {
                chars.append(" ??");
            }
            hex.push_back(' ');
            hex.push_back(lower_hex[c >> 4]);
            hex.push_back(lower_hex[c & 15]);
        }
        fwk_print(ctx, chars);
        fwk_print(ctx, hex);
        // A full row ends with one newline and a short final row with partial_end, which lets
        // show_byte_data add a blank line after a partial last row.
        fwk_print(ctx, end - start == 16 ? "\n" : partial_end);
    }
    return 1;
}

// Null or empty input prints nothing. The digits are gathered into one string, so a single
// fwk_print call carries the whole dump.
void hex_dump(global_context* ctx, const u8* data, s32 len, const char* digits) {
    if (data == nullptr || len <= 0) {
        return;
    }
    const u64 n = static_cast<u64>(len);
    std::string out;
    out.reserve(2 * n + n / 32);
    for (u64 i = 0; i < n; ++i) {
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
        // A newline follows each 32 bytes (64 digits) except after the last byte, so the output
        // has no trailing newline.
        if ((i + 1) % 32 == 0 && i + 1 < n) {
            out.push_back('\n');
        }
    }
    fwk_print(ctx, out);
}

} // namespace

// Copies valid non-control UTF-8 characters unchanged and writes every other byte as \xHH in
// upper-case hex. It works one byte at a time, so a bad sequence does not swallow the bytes after
// it. Example: "a\tb" becomes "a\x09b". Newlines are escaped too; shown_lines keeps them.
std::string shown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = shown_sequence_length(text);
        if (n == 0) {
            const auto b = static_cast<u8>(text.front());
            out += "\\x";
            out.push_back(upper_hex[b >> 4]);
            out.push_back(upper_hex[b & 0xf]);
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

// True when shown_text would change some part of the text. Newlines are passed over, since
// shown_lines keeps them, so plain lines with line breaks answer false.
bool needs_showing(std::string_view text) {
    while (!text.empty()) {
        if (text.front() == '\n') {
            text.remove_prefix(1);
            continue;
        }
        const std::size_t n = shown_sequence_length(text);
        if (n == 0) {
            return true;
        }
        text.remove_prefix(n);
    }
    return false;
}

// Escapes each line with shown_text and keeps the '\n' between lines. The segment after the last
// newline, possibly empty, is escaped and appended before returning.
std::string shown_lines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        const std::size_t end = text.find('\n');
        out += shown_text(text.substr(0, end));
        if (end == std::string_view::npos) {
            return out;
        }
        out.push_back('\n');
        text.remove_prefix(end + 1);
    }
}

// Encodes each three bytes as four characters; a final one or two bytes give a group padded with
// '='. Example: the single byte 0x41 gives values 16 and 16, so the text is "QQ==". out_cap is
// checked against mime_text_size before any write, and the text ends with a NUL.
u8 byte_array_to_mime(global_context* ctx, const u8* data, u32 size, char* out, u32 out_cap) {
    if (ctx == nullptr) {
        return null_context_error("byte_array_to_mime");
    }
    if (data == nullptr) {
        fwk_error(ctx, "byte_array_to_mime(): Invalid null byte array pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "byte_array_to_mime(): Invalid null mime string pointer");
        return 0;
    }
    if (static_cast<u64>(out_cap) < mime_text_size(size)) {
        fwk_errorf(ctx, "byte_array_to_mime(): Mime string array too small.  Need %lu, have %lu",
                   ul(mime_text_size(size)), ul(out_cap));
        return 0;
    }
    char* p = out;
    u32 i = 0;
    // The test is written as size - i, which cannot wrap because i never passes size, so sizes
    // near the u32 limit need no i + 3 that could overflow.
    for (; size - i >= 3; i += 3) {
        u8 b0 = data[i];
        u8 b1 = data[i + 1];
        u8 b2 = data[i + 2];
        *p++ = mime_alphabet[b0 >> 2];
        *p++ = mime_alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = mime_alphabet[((b1 & 15) << 2) | (b2 >> 6)];
        *p++ = mime_alphabet[b2 & 63];
    }
    if (size - i == 1) {
        u8 b0 = data[i];
        *p++ = mime_alphabet[b0 >> 2];
        *p++ = mime_alphabet[(b0 & 3) << 4];
        *p++ = '=';
        *p++ = '=';
    } else if (size - i == 2) {
        u8 b0 = data[i];
        u8 b1 = data[i + 1];
        *p++ = mime_alphabet[b0 >> 2];
        *p++ = mime_alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        *p++ = mime_alphabet[(b1 & 15) << 2];
        *p++ = '=';
    }
    *p = '\0';
    return 1;
}

u8 mime_to_byte_array(global_context* ctx, u8* out, u32 out_cap, u32* out_len, const char* text) {
    if (ctx == nullptr) {
        return null_context_error("mime_to_byte_array");
    }
    if (out == nullptr) {
        fwk_error(ctx, "mime_to_byte_array(): Invalid null byte array pointer");
        return 0;
    }
    if (out_len == nullptr) {
        fwk_error(ctx, "mime_to_byte_array(): Invalid null byte array length pointer");
        return 0;
    }
    if (text == nullptr) {
        fwk_error(ctx, "mime_to_byte_array(): Invalid null mime string pointer");
        return 0;
    }
    *out_len = 0;
    // The text may carry key material: a refusal names positions only, never
    // characters. The group's values are wiped on every way out.
    secure_array<u8, 4> value;
    // have counts the values of the current group, written counts the bytes stored so far, and
    // group_from gives the offset shown in error messages.
    u32 have = 0;
    u32 written = 0;
    const char* group_from = text; // first character of the group being read
    const char* p = text;
    for (; *p != '\0'; ++p) {
        // Characters outside the alphabet and '=' are skipped anywhere in the text, so line breaks
        // and blanks may appear inside the base64 text.
        u8 v = mime_index[static_cast<u8>(*p)];
        if (v == mime_skip) {
            continue;
        }
        if (have == 0) {
            group_from = p;
        }
        value[have] = v;
        if (++have < 4) {
            continue;
        }
        have = 0;
        // The encoder never produces a pad in either of the first two places, or a pad in the
        // third place without one in the fourth.
        if (value[0] == mime_pad || value[1] == mime_pad ||
            (value[2] == mime_pad && value[3] != mime_pad)) {
            *out_len = written;
            fwk_errorf(ctx, "mime_to_byte_array(): Invalid mime character sequence at position %lu",
                       ul(static_cast<u64>(group_from - text)));
            return 0;
        }
        // A pad in the third place means one real byte, a pad only in the fourth means two.
        // Example: "QQ==" gives 16, 16, pad, pad, so real is 1 and the byte is (16 << 2) | (16 >>
        // 4) = 65.
        u32 real = value[2] == mime_pad ? 1 : value[3] == mime_pad ? 2 : 3;
        // Only the real bytes are stored, and only when they fit: the caller's
        // array may be exactly as long as the data.
        if (out_cap - written < real) {
            *out_len = written;
            fwk_errorf(ctx,
                       "mime_to_byte_array(): Output array too small.  Max is %lu bytes, "
                       "mime text holds more",
                       ul(out_cap));
            return 0;
        }
        u8 v2 = value[2] == mime_pad ? 0 : value[2];
        u8 v3 = value[3] == mime_pad ? 0 : value[3];
        out[written] = static_cast<u8>((value[0] << 2) | (value[1] >> 4));
        if (real > 1) {
            out[written + 1] = static_cast<u8>(((value[1] & 15) << 4) | (v2 >> 2));
        }
        if (real > 2) {
            out[written + 2] = static_cast<u8>(((v2 & 3) << 6) | v3);
        }
        written += real;
    }
    *out_len = written;
    // One to three leftover values mean the counted characters were not a multiple of four. The
    // bytes of complete groups stay in out and in *out_len.
    if (have != 0) {
        fwk_error(ctx,
                  "mime_to_byte_array(): Number of mime characters must be a multiple of four");
        fwk_printf(ctx, "  Number of extra characters is %lu.  They start at position %lu\n",
                   ul(have), ul(static_cast<u64>(group_from - text)));
        return 0;
    }
    return 1;
}

// A negative size counts as zero and gives just the NUL. Each byte becomes two upper-case digits.
u8 byte_array_to_hex(global_context* ctx, const u8* data, s32 size, char* out, u32 out_cap) {
    if (ctx == nullptr) {
        return null_context_error("byte_array_to_hex");
    }
    if (data == nullptr) {
        fwk_error(ctx, "byte_array_to_hex(): Invalid null byte array pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "byte_array_to_hex(): Invalid null hex string pointer");
        return 0;
    }
    const u64 n = size > 0 ? static_cast<u64>(size) : 0;
    if (static_cast<u64>(out_cap) < hex_text_size(n)) {
        fwk_errorf(ctx, "byte_array_to_hex(): Hex string array too small.  Need %lu, have %lu",
                   ul(hex_text_size(n)), ul(out_cap));
        return 0;
    }
    for (u64 i = 0; i < n; ++i) {
        out[2 * i] = upper_hex[data[i] >> 4];
        out[2 * i + 1] = upper_hex[data[i] & 15];
    }
    out[2 * n] = '\0';
    return 1;
}

u8 hex_to_byte_array(global_context* ctx, u8* out, u32 out_cap, u32* out_len, const char* hex) {
    if (ctx == nullptr) {
        return null_context_error("hex_to_byte_array");
    }
    if (out == nullptr) {
        fwk_error(ctx, "hex_to_byte_array(): Invalid null byte array pointer");
        return 0;
    }
    if (out_len == nullptr) {
        fwk_error(ctx, "hex_to_byte_array(): Invalid null byte array length variable pointer");
        return 0;
    }
    if (hex == nullptr) {
        fwk_error(ctx, "hex_to_byte_array(): Invalid null hex string pointer");
        return 0;
    }
    // Evenness and capacity are checked on the whole string before any byte is written.
    const std::size_t len = std::strlen(hex);
    if (len % 2 != 0) {
        fwk_error(ctx, "hex_to_byte_array(): Input hex string has an odd number of hex digits");
        return 0;
    }
    if (len / 2 > out_cap) {
        fwk_errorf(ctx,
                   "hex_to_byte_array(): Output array too small.  Max is %lu bytes, hex string "
                   "holds %lu",
                   ul(out_cap), ul(len / 2));
        return 0;
    }
    *out_len = static_cast<u32>(len / 2);
    // Digits are paired from the start. The error gives the index of the first bad digit in the
    // pair, printed through shown_text so a control byte shows as \xHH.
    for (std::size_t i = 0; i < len; i += 2) {
        const int hi = hex_value(hex[i]);
        const int lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0) {
            const std::size_t at = hi < 0 ? i : i + 1;
            fwk_errorf(ctx,
                       "hex_to_byte_array(): Invalid hex digit \"%s\" at position %lu in hex "
                       "string",
                       shown_text(std::string_view(hex + at, 1)).c_str(), ul(at));
            return 0;
        }
        out[i / 2] = static_cast<u8>((hi << 4) | lo);
    }
    return 1;
}

// Writes the low `bits` bits of value, most significant first, with a blank between groups of four
// counted from the right. A null out gives a static empty string. A null context or too small a
// buffer leaves out empty, when out_cap allows writing its first byte.
char* value_to_binary_string(global_context* ctx, u32 value, u32 bits, char* out, u32 out_cap) {
    static char empty_text[1];
    if (out == nullptr) {
        empty_text[0] = '\0';
        return empty_text;
    }
    if (out_cap > 0) {
        out[0] = '\0';
    }
    if (ctx == nullptr) {
        return out;
    }
    // 0 means 8 bits, and anything above 32 is cut to 32.
    if (bits == 0) {
        bits = 8;
    } else if (bits > 32) {
        bits = 32;
    }
    // Room for the digits, one blank per full group of four below the top group, and the NUL.
    // Example: 8 bits need 8 + 1 + 1 = 10 for "0000 0000".
    const u32 needed = bits + (bits - 1) / 4 + 1;
    if (out_cap < needed) {
        return out;
    }
    char* p = out;
    for (u32 i = bits; i-- > 0;) {
        *p++ = ((value >> i) & 1u) != 0 ? '1' : '0';
        if (i != 0 && i % 4 == 0) {
            *p++ = ' ';
        }
    }
    *p = '\0';
    return out;
}

// Keeps the low 16 bits of the process id and reinterprets them as s16, so an id whose low 16 bits
// exceed 32767 comes out negative.
u8 get_process_id(global_context* ctx, s16* out) {
    if (ctx == nullptr) {
        return null_context_error("get_process_id");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_process_id(): Invalid null Process ID return pointer");
        return 0;
    }
    *out = static_cast<s16>(static_cast<u16>(plat_getpid() & 0xffffu));
    return 1;
}

u8 show_byte_data(global_context* ctx, const char* prefix, const u8* data, s32 len) {
    if (ctx == nullptr) {
        return null_context_error("show_byte_data");
    }
    u8 result = 1;
    if (!begin_dump(ctx, prefix, data, len, nullptr, result)) {
        return result;
    }
    // Every row of 16 bytes is shown, with no subset banner, and a short last row is followed by a
    // blank line.
    return byte_rows(ctx, prefix, data, len, subset_all, "\n\n");
}

u8 show_byte_data_subset(global_context* ctx, const char* prefix, const u8* data, s32 len,
                         u32 code) {
    if (ctx == nullptr) {
        return null_context_error("show_byte_data_subset");
    }
    u8 result = 1;
    if (!begin_dump(ctx, prefix, data, len, nullptr, result)) {
        return result;
    }
    code = effective_code(ctx, code);
    fwk_print(ctx, subset_header(code, false));
    return byte_rows(ctx, prefix, data, len, code, "\n");
}

// Eight values per row: a decimal line with five digits per value and a hex line with four. last
// is the start of the final row; 20 values give (19 / 8) * 8 = 16.
u8 show_2byte_data_subset(global_context* ctx, const char* prefix, const u16* values, s32 count,
                          u32 code) {
    if (ctx == nullptr) {
        return null_context_error("show_2byte_data_subset");
    }
    u8 result = 1;
    if (!begin_dump(ctx, prefix, values, count, nullptr, result)) {
        return result;
    }
    code = effective_code(ctx, code);
    fwk_print(ctx, subset_header(code, true));
    const u64 n = static_cast<u64>(count);
    const u64 last = ((n - 1) / 8) * 8;
    for (u64 start = 0; start < n; start += 8) {
        // A stride of 64 elements with 8 values per row selects every 8th row.
        if (!row_selected(code, start, last, 64)) {
            continue;
        }
        std::string line = strprintf("\n%s%04lu: ", prefix, ul(start));
        std::string hex = line;
        u64 end = start + 8 < n ? start + 8 : n;
        for (u64 i = start; i < end; ++i) {
            line += strprintf(" %05u", static_cast<unsigned>(values[i]));
            hex += strprintf("  %04x", static_cast<unsigned>(values[i]));
        }
        fwk_print(ctx, line);
        fwk_print(ctx, hex);
        fwk_print(ctx, "\n");
    }
    return 1;
}

u8 dump_data_as_hex(global_context* ctx, const u8* data, s32 len) {
    if (ctx == nullptr) {
        return null_context_error("dump_data_as_hex");
    }
    hex_dump(ctx, data, len, upper_hex);
    return 1;
}

u8 dump_data_as_lc_hex(global_context* ctx, const u8* data, s32 len) {
    if (ctx == nullptr) {
        return null_context_error("dump_data_as_lc_hex");
    }
    hex_dump(ctx, data, len, lower_hex);
    return 1;
}

// Prints two arrays of the same size, 32 bytes per line, with a line of A then a line of B for
// each slice, so labels of equal length put matching bytes in the same columns. Missing data or a
// non-positive size prints nothing and still answers 1, and a null or empty label becomes "A" or
// "B". Example: 40 bytes give A 0-31, B 0-31, A 32-39, B 32-39.
u8 parallel_hex_dump(global_context* ctx, const char* label_a, const u8* data_a,
                     const char* label_b, const u8* data_b, s32 size, u8 show_size) {
    if (ctx == nullptr) {
        return null_context_error("parallel_hex_dump");
    }
    if (data_a == nullptr || data_b == nullptr || size <= 0) {
        return 1;
    }
    if (label_a == nullptr || *label_a == '\0') {
        label_a = "A";
    }
    if (label_b == nullptr || *label_b == '\0') {
        label_b = "B";
    }
    const u64 n = static_cast<u64>(size);
    std::string out;
    auto line = [&](const char* label, const u8* data, u64 from, u64 to) {
        out.append(label).append(": ");
        for (u64 i = from; i < to; ++i) {
            out.push_back(upper_hex[data[i] >> 4]);
            out.push_back(upper_hex[data[i] & 15]);
        }
        out.push_back('\n');
    };
    for (u64 from = 0; from < n; from += 32) {
        u64 to = from + 32 < n ? from + 32 : n;
        line(label_a, data_a, from, to);
        line(label_b, data_b, from, to);
    }
    fwk_print(ctx, out);
    if (show_size != 0) {
        fwk_printf(ctx, "\n(%lu bytes)\n\n", ul(n));
    }
    return 1;
}
