/*
 * Keeps the run's 32-bit parameter word in the registered crypt context: it checks each field of
 * the word against its allowed values, prints the fields, copies the word to and from a 4-byte
 * file header, and sets or reads single fields. Entry points reject a null context first, and
 * those that touch the stored word look it up through registered_crypt and return 0 when none is
 * registered. A field setter replaces only its own masked bits, so the other fields keep their
 * values. Reading a header rebuilds the word from its first three bytes and validates it before
 * anything stores it. The option callbacks map a keyword to a field value and store it through
 * call_option_setter.
 */
#include "crypt/crypt_admin.h"

#include "crypt/crypt_checks.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"

#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string_view>

namespace {

// Compares the masked field in place: 0 and 0x04000000 pass, while 0x08000000 and 0x0C000000, the
// other patterns of the two mode bits, fail.
bool is_mode_value(u32 v) {
    return v == ab_mode_simple || v == ab_mode_normal;
}
// Within mask 0x03000000 the only pattern that is rejected is 0x03000000.
bool is_rekey_value(u32 v) {
    return v == ab_rekey_outer || v == ab_rekey_middle || v == ab_rekey_inner;
}
// The pad field spans eight bits, but only 0 to 4 in bits 23-16 pass; for example 0x00050000
// fails.
bool is_pad_value(u32 v) {
    return v == ab_pad_none || v == ab_pad_simple_direct || v == ab_pad_simple_scrambled ||
           v == ab_pad_uniform || v == ab_pad_keyspace;
}
// The accepted values are 0, 0x100, 0x200 and 0x400, so 0x300, although it lies inside the field,
// fails.
bool is_plain_value(u32 v) {
    return v == ab_plain_null || v == ab_plain_bls || v == ab_plain_pvs || v == ab_plain_aes128;
}

// One option keyword and the field value it selects.
struct keyword {
    const char* text;
    u32 value;
};

// find_keyword scans these tables in order and returns the first match, so each keyword appears
// once.
constexpr std::array<keyword, 2> mode_keywords{
    {{"Simple", ab_mode_simple}, {"Normal", ab_mode_normal}}};
constexpr std::array<keyword, 3> rekey_keywords{{{"ReKeyOuter", ab_rekey_outer},
                                                 {"ReKeyMiddle", ab_rekey_middle},
                                                 {"ReKeyInner", ab_rekey_inner}}};
constexpr std::array<keyword, 5> pad_keywords{{{"PadNone", ab_pad_none},
                                               {"PadSimpleDirect", ab_pad_simple_direct},
                                               {"PadSimpleScrambled", ab_pad_simple_scrambled},
                                               {"PadUniform", ab_pad_uniform},
                                               {"PadKeyspace", ab_pad_keyspace}}};
// The plain-text keywords carry the byte that goes into bits 15-8.
constexpr std::array<keyword, 4> plain_keywords{
    {{"PlainNull", 0}, {"PlainBLS", 1}, {"PlainPVS", 2}, {"PlainAES128", 4}}};

// Exact, case-sensitive match of the whole value.
template <std::size_t N>
bool find_keyword(const std::array<keyword, N>& table, const std::string& text, u32* value) {
    for (const keyword& k : table) {
        if (text == k.text) {
            *value = k.value;
            return true;
        }
    }
    // On a miss *value is left untouched and nothing is reported here; the _A callbacks then
    // return 0.
    return false;
}

// Always ten characters, zero-padded: 0x40000 prints as "0x00040000".
std::string hex_word(u32 v) {
    return strprintf("0x%08" PRIx32, v);
}

// value must lie within mask, because it is ORed in unmasked. Example: admin_bytes 0x06040100,
// mask 0x00FF0000 and value 0x00010000 give 0x06010100.
void replace_field(crypt_context* crypt, u32 mask, u32 value) {
    crypt->admin_bytes = (crypt->admin_bytes & ~mask) | value;
}

// Shared body of the callbacks that replace one field themselves.
u8 apply_field_keyword(global_context* ctx, const char* setter, const char* label, u32 mask,
                       u32 value) {
    // The lambda looks the crypt context up under the setter's name and writes the field directly,
    // with no is_*_value check. It therefore relies on the keyword tables holding only valid
    // values.
    return call_option_setter(ctx, setter, option_value_line(label, hex_word(value)), [&]() -> u8 {
        crypt_context* crypt = registered_crypt(ctx, setter);
        if (crypt == nullptr) {
            return 0;
        }
        replace_field(crypt, mask, value);
        return 1;
    });
}

} // namespace

// Each of the five fields is checked and each bad one reported before the verdict, so one call
// lists every fault. For example, 0x3C000000 reports format 0x30000000 and mode 0x0C000000. Bits
// 7-0 are never examined.
u8 validate_admin_bytes(global_context* ctx, u32 word) {
    if (ctx == nullptr) {
        return null_context_error("validate_admin_bytes");
    }
    bool ok = true;
    // True when any of bits 31-28 is set; the message prints only those bits.
    if (word > 0x0FFFFFFF) {
        fwk_errorf(ctx, "validate_admin_bytes(): Invalid admin bytes format value 0x%08" PRIx32,
                   word & ab_format_mask);
        ok = false;
    }
    if (!is_mode_value(word & ab_mode_mask)) {
        fwk_errorf(ctx, "validate_admin_bytes(): Invalid admin bytes mode   value 0x%08" PRIx32,
                   word & ab_mode_mask);
        ok = false;
    }
    if (!is_rekey_value(word & ab_rekey_mask)) {
        fwk_errorf(ctx, "validate_admin_bytes(): Invalid admin bytes rekey  value 0x%08" PRIx32,
                   word & ab_rekey_mask);
        ok = false;
    }
    if (!is_pad_value(word & ab_pad_mask)) {
        fwk_errorf(ctx, "validate_admin_bytes(): Invalid admin bytes pad    value 0x%08" PRIx32,
                   word & ab_pad_mask);
        ok = false;
    }
    if (!is_plain_value(word & ab_plain_mask)) {
        fwk_errorf(ctx, "validate_admin_bytes(): Invalid admin bytes plain  value 0x%08" PRIx32,
                   word & ab_plain_mask);
        ok = false;
    }
    return ok ? 1 : 0;
}

// The context is looked up before validation, so a missing context is reported before the word is
// examined. On a failed check the old word stays in place.
u8 set_admin_bytes_context(global_context* ctx, u32 word) {
    if (ctx == nullptr) {
        return null_context_error("set_admin_bytes_context");
    }
    crypt_context* crypt = registered_crypt(ctx, "set_admin_bytes_context");
    if (crypt == nullptr) {
        return 0;
    }
    if (validate_admin_bytes(ctx, word) == 0) {
        fwk_error(ctx, "set_admin_bytes_context(): admin bytes value failed validation");
        return 0;
    }
    crypt->admin_bytes = word;
    return 1;
}

// Returns the stored word as it is, without validating it.
u8 get_admin_bytes_context(global_context* ctx, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("get_admin_bytes_context");
    }
    if (out == nullptr) {
        fwk_error(ctx,
                  "get_admin_bytes_context(): invalid null pointer to admin bytes output variable");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_admin_bytes_context");
    if (crypt == nullptr) {
        return 0;
    }
    *out = crypt->admin_bytes;
    return 1;
}

namespace {

// On a logic error it returns 0 after the lines printed so far, so the output can end part-way.
u8 show_parameters_body(global_context* ctx) {
    crypt_context* crypt = registered_crypt(ctx, "show_encryption_parameters");
    if (crypt == nullptr) {
        return 0;
    }
    const u32 word = crypt->admin_bytes;
    // The banner and the raw word are printed before any field is checked.
    fwk_printf(ctx, "%s\n  %s\n  %s\n", "Ostrel", "One-time pad file encryption", "Version 1.0");
    fwk_printf(ctx, "\nEncryption Parameters (0x%08" PRIx32 "):\n", word);

    const char* mode = nullptr;
    // Only the masked values 0x08000000 and 0x0C000000 reach the default.
    switch (word & ab_mode_mask) {
    case ab_mode_simple:
        mode = "Simple Mode";
        break;
    case ab_mode_normal:
        mode = "Normal Mode";
        break;
    default:
        fwk_error(ctx, "show_encryption_parameters(): Logic error for mode section");
        return 0;
    }
    fwk_printf(ctx, "  %s\n", mode);

    static constexpr std::array<const char*, 5> pads{
        "Omit one-time Pad", "Pad with direct CSPRNG output", "Pad with scrambled CSPRING output",
        "Pad with Uniformly-distributed bytes", "Pad with Keyspace and CSPRNG"};
    // The pad values are 0 to 4 shifted up by 16, so shifting back gives the table index:
    // 0x00040000 gives 4, the last string. Values 5 to 255 fail here.
    const u32 pad = (word & ab_pad_mask) >> 16;
    if (pad >= pads.size()) {
        fwk_error(ctx, "show_encryption_parameters(): Logic error for Pad section");
        return 0;
    }
    fwk_printf(ctx, "  %s\n", pads[pad]);

    static constexpr std::array<const char*, 3> rekeys{"Reset Plain Text Key in outer loop",
                                                       "Reset Plain Text Key in middle loop",
                                                       "Reset Plain Text Key in inner loop"};
    // 0x02000000 >> 24 is 2, the inner-loop line; the pattern 0x03000000 gives 3 and fails.
    const u32 rekey = (word & ab_rekey_mask) >> 24;
    if (rekey >= rekeys.size()) {
        fwk_error(ctx, "show_encryption_parameters(): Logic error for Re-Key section");
        return 0;
    }
    fwk_printf(ctx, "  %s\n", rekeys[rekey]);

    const char* plain = nullptr;
    // Any field byte other than 0x00, 0x01, 0x02 or 0x04 falls to the default.
    switch (word & ab_plain_mask) {
    case ab_plain_null:
        plain = "No Plain-Text Transformation";
        break;
    case ab_plain_bls:
        plain = "Transform Plain Text with BLS";
        break;
    case ab_plain_pvs:
        plain = "Transform Plain Text with PVS";
        break;
    case ab_plain_aes128:
        plain = "Transform Plain Text with AES128";
        break;
    default:
        fwk_error(ctx, "show_encryption_parameters(): Logic error for Plain Text section");
        return 0;
    }
    fwk_printf(ctx, "  %s\n", plain);
    return 1;
}

} // namespace

u8 show_encryption_parameters(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("show_encryption_parameters");
    }
    fwk_context* fwk = get_fwk(ctx);
    // Output is wrapped in the ignore_lines_begin and ignore_lines_end markers only when a
    // framework context exists and its running_unit_perf_tests is nonzero.
    const bool framed = fwk != nullptr && fwk->running_unit_perf_tests != 0;
    if (framed) {
        fwk_printf(ctx, "\n\n%s\n\n", ignore_lines_begin);
    }
    u8 rc = show_parameters_body(ctx);
    // The end marker is printed even when the body failed, so the markers always come in pairs.
    if (framed) {
        fwk_printf(ctx, "\n%s\n", ignore_lines_end);
    }
    return rc;
}

// The word is written without validation, and ctx is used only for messages.
u8 write_admin_bytes(global_context* ctx, const char* path, std::FILE* out, u8 flags_xor,
                     u32 word) {
    if (ctx == nullptr) {
        return null_context_error("write_admin_bytes");
    }
    if (path == nullptr) {
        fwk_error(ctx, "write_admin_bytes(): Invalid null output file name pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "write_admin_bytes(): Invalid null output file pointer");
        return 0;
    }
    // Bits 7-0 of the word are never stored: their place carries the masked flags byte.
    const std::array<u8, admin_header_size> header{
        static_cast<u8>(word >> 24), static_cast<u8>(word >> 16), static_cast<u8>(word >> 8),
        static_cast<u8>(flags_xor ^ admin_header_xor_mask)};
    // Cleared so that the errno read after a short write comes from fwrite and not from an earlier
    // call.
    errno = 0;
    // For word 0x06040100 and flags_xor 0 the stored bytes are 06 04 01 A7.
    const std::size_t wrote = std::fwrite(header.data(), 1, header.size(), out);
    if (wrote != header.size()) {
        // Saved at once, before the message calls below can change errno.
        const int err = errno;
        fwk_errorf(ctx, "write_admin_bytes(): Expected to write %d bytes, wrote %zu instead",
                   static_cast<int>(admin_header_size), wrote);
        fwk_print_system_error(ctx, err);
        fwk_printf(ctx, "\nfile is \"%s\"\n\n", shown_text(path).c_str());
        return 0;
    }
    return 1;
}

namespace {

// The parameter word of a header read as `got` bytes; `read_err` is the error
// number of a read that failed (0: it ended early or was whole), `call` the
// read it came from.
u8 header_word(global_context* ctx, const char* path, const u8* header, std::size_t got,
               int read_err, const char* call, u32* out) {
    // A short header is an I/O error when read_err is set; otherwise the file is shorter than 4
    // bytes, and a 2-byte file reports "got 2".
    if (got != admin_header_size) {
        if (read_err != 0) {
            fwk_errorf(ctx, "read_admin_bytes(): Error calling %s for file \"%s\"", call,
                       shown_text(path).c_str());
            fwk_print_system_error(ctx, read_err);
            return 0;
        }
        fwk_errorf(ctx, "read_admin_bytes(): Expected to read %d bytes, got %zu instead",
                   static_cast<int>(admin_header_size), got);
        fwk_printf(ctx, "\nfile is \"%s\"\n\n", shown_text(path).c_str());
        return 0;
    }
    // The fourth byte is the masked flags byte; nothing reads it back.
    const u32 word = (u32{header[0]} << 24) | (u32{header[1]} << 16) | (u32{header[2]} << 8);
    // Validating here makes both read overloads reject a bad word; the low byte of the rebuilt
    // word is always 0.
    if (validate_admin_bytes(ctx, word) == 0) {
        fwk_error(ctx, "read_admin_bytes(): admin bytes value from file failed validation");
        return 0;
    }
    *out = word;
    return 1;
}

// has_input stands for "the FILE* is non-null" or "fd >= 0", so both overloads share the same
// messages.
bool read_admin_arguments_ok(global_context* ctx, const char* path, bool has_input,
                             const u32* out) {
    if (path == nullptr) {
        fwk_error(ctx, "read_admin_bytes(): Invalid null input file name pointer");
        return false;
    }
    if (!has_input) {
        fwk_error(ctx, "read_admin_bytes(): Invalid null input file pointer");
        return false;
    }
    if (out == nullptr) {
        fwk_error(ctx, "read_admin_bytes(): Invalid null admin bytes value pointer");
        return false;
    }
    return true;
}

} // namespace

// Reads from the stream's current position, unlike the descriptor overload, which reads at offset
// 0.
u8 read_admin_bytes(global_context* ctx, const char* path, std::FILE* in, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("read_admin_bytes");
    }
    if (!read_admin_arguments_ok(ctx, path, in != nullptr, out)) {
        return 0;
    }
    std::array<u8, admin_header_size> header{};
    errno = 0;
    const std::size_t got = std::fread(header.data(), 1, header.size(), in);
    // errno is kept only when the read was short and the stream's error flag is set. A short read
    // at end of file passes 0 and is reported as a size mismatch.
    const int err = got != header.size() && std::ferror(in) != 0 ? errno : 0;
    return header_word(ctx, path, header.data(), got, err, "fread()", out);
}

u8 read_admin_bytes(global_context* ctx, const char* path, int fd, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("read_admin_bytes");
    }
    if (!read_admin_arguments_ok(ctx, path, fd >= 0, out)) {
        return 0;
    }
    std::array<u8, admin_header_size> header{};
    std::size_t got = 0;
    // Reads at offset 0, whatever the descriptor's position, and returns the error number itself.
    const int err = read_at(fd, 0, header.data(), header.size(), &got);
    return header_word(ctx, path, header.data(), got, err, "pread()", out);
}

// The crypt context is checked before the file is opened, so nothing is opened when no context is
// registered. The file is opened as a regular file and read through the descriptor overload.
u8 get_admin_bytes(global_context* ctx, const char* path) {
    if (ctx == nullptr) {
        return null_context_error("get_admin_bytes");
    }
    if (path == nullptr) {
        fwk_error(ctx, "get_admin_bytes(): Invalid null input file name pointer");
        return 0;
    }
    if (path[0] == '\0') {
        fwk_error(ctx, "get_admin_bytes(): Input file name may not be empty");
        return 0;
    }
    if (registered_crypt(ctx, "get_admin_bytes") == nullptr) {
        return 0;
    }
    unique_fd in;
    file_status st;
    if (open_read_regular_fd(path, in, st) != 0) {
        fwk_errorf(ctx, "\nget_admin_bytes(): Error opening input file:\n\n%s\n",
                   shown_text(path).c_str());
        return 0;
    }
    // With an int third argument this call resolves to the descriptor overload.
    const u8 rc = get_admin_bytes(ctx, path, in.get());
    // A close failure makes the result 0 even after a good read; " [err]" marks that the read had
    // also failed.
    if (close_fd(in) != 0) {
        fwk_errorf(ctx, "\nget_admin_bytes(): Error closing input file%s:\n\n%s\n",
                   rc != 0 ? "" : " [err]", shown_text(path).c_str());
        return 0;
    }
    return rc;
}

u8 get_admin_bytes(global_context* ctx, const char* path, int fd) {
    if (ctx == nullptr) {
        return null_context_error("get_admin_bytes");
    }
    if (path == nullptr) {
        fwk_error(ctx, "get_admin_bytes(): Invalid null input file name pointer");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_admin_bytes");
    if (crypt == nullptr) {
        return 0;
    }
    // The word is stored in the context only after both the read and the validation below succeed.
    u32 word = 0;
    if (read_admin_bytes(ctx, path, fd, &word) == 0) {
        fwk_error(ctx, "get_admin_bytes(): Failed trying to read admin bytes");
        return 0;
    }
    if (validate_admin_bytes(ctx, word) == 0) {
        fwk_error(ctx, "set_admin_bytes_context(): admin bytes value failed validation");
        fwk_error(ctx, "get_admin_bytes(): Failed trying to set admin bytes value in context");
        return 0;
    }
    crypt->admin_bytes = word;
    return 1;
}

// value is the field in place, 0x04000000 for Normal; a plain 1 is rejected.
u8 set_mode_flag(global_context* ctx, u32 value) {
    if (ctx == nullptr) {
        return null_context_error("set_mode_flag");
    }
    crypt_context* crypt = registered_crypt(ctx, "set_mode_flag");
    if (crypt == nullptr) {
        return 0;
    }
    if (!is_mode_value(value)) {
        fwk_errorf(ctx, "set_mode_flag(): Invalid mode flag 0x%08" PRIx32, value);
        return 0;
    }
    replace_field(crypt, ab_mode_mask, value);
    return 1;
}

// value is in place: 0x01000000 selects the middle loop, not 1.
u8 set_pt_rekey_frequency(global_context* ctx, u32 value) {
    if (ctx == nullptr) {
        return null_context_error("set_pt_rekey_frequency");
    }
    crypt_context* crypt = registered_crypt(ctx, "set_pt_rekey_frequency");
    if (crypt == nullptr) {
        return 0;
    }
    if (!is_rekey_value(value)) {
        fwk_errorf(ctx,
                   "set_pt_rekey_frequency(): Invalid plain text re-key frequency 0x%08" PRIx32,
                   value);
        return 0;
    }
    replace_field(crypt, ab_rekey_mask, value);
    return 1;
}

// value is in place: 0x00030000 selects the uniform pad, not 3.
u8 set_pad_algorithm(global_context* ctx, u32 value) {
    if (ctx == nullptr) {
        return null_context_error("set_pad_algorithm");
    }
    crypt_context* crypt = registered_crypt(ctx, "set_pad_algorithm");
    if (crypt == nullptr) {
        return 0;
    }
    if (!is_pad_value(value)) {
        fwk_errorf(ctx, "set_pad_algorithm(): Invalid one-time pad algorithm 0x%08" PRIx32, value);
        return 0;
    }
    replace_field(crypt, ab_pad_mask, value);
    return 1;
}

// value is in place: AES128 is 0x0400, not the 4 of the keyword table.
u8 set_plaintext_algorithm(global_context* ctx, u32 value) {
    if (ctx == nullptr) {
        return null_context_error("set_plaintext_algorithm");
    }
    crypt_context* crypt = registered_crypt(ctx, "set_plaintext_algorithm");
    if (crypt == nullptr) {
        return 0;
    }
    if (!is_plain_value(value)) {
        fwk_errorf(ctx, "set_plaintext_algorithm(): Invalid plain text algorithm 0x%08" PRIx32,
                   value);
        return 0;
    }
    replace_field(crypt, ab_plain_mask, value);
    return 1;
}

// The field is returned still in place, for example 0x04000000 for Normal, not 1.
u8 get_mode_flag(global_context* ctx, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("get_mode_flag");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_mode_flag(): invalid null pointer to mode flag output variable");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_mode_flag");
    if (crypt == nullptr) {
        return 0;
    }
    *out = crypt->admin_bytes & ab_mode_mask;
    return 1;
}

u8 get_pt_rekey_frequency(global_context* ctx, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("get_pt_rekey_frequency");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_pt_rekey_frequency(): invalid null pointer to plain text rekey "
                       "frequency output variable");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_pt_rekey_frequency");
    if (crypt == nullptr) {
        return 0;
    }
    *out = crypt->admin_bytes & ab_rekey_mask;
    return 1;
}

u8 get_pad_algorithm(global_context* ctx, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("get_pad_algorithm");
    }
    if (out == nullptr) {
        fwk_error(
            ctx,
            "get_pad_algorithm(): invalid null pointer to one-time pad algorithm output variable");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_pad_algorithm");
    if (crypt == nullptr) {
        return 0;
    }
    *out = crypt->admin_bytes & ab_pad_mask;
    return 1;
}

u8 get_plaintext_algorithm(global_context* ctx, u32* out) {
    if (ctx == nullptr) {
        return null_context_error("get_plaintext_algorithm");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_plaintext_algorithm(): invalid null pointer to plain text algorithm "
                       "output variable");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_plaintext_algorithm");
    if (crypt == nullptr) {
        return 0;
    }
    *out = crypt->admin_bytes & ab_plain_mask;
    return 1;
}

// Returns nothing, and value is stored as given with no range check.
void set_save_ab_flag(global_context* ctx, u8 value) {
    if (ctx == nullptr) {
        null_context_error("set_save_ab_flag");
        return;
    }
    crypt_context* crypt = registered_crypt(ctx, "set_save_ab_flag");
    if (crypt != nullptr) {
        crypt->save_admin_bytes = value;
    }
}

// A missing crypt context also returns 0, which looks the same as a cleared flag.
u8 get_save_ab_flag(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("get_save_ab_flag");
    }
    crypt_context* crypt = registered_crypt(ctx, "get_save_ab_flag");
    return crypt == nullptr ? 0 : crypt->save_admin_bytes;
}

u8 set_mode_flag_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_mode_flag_A");
    }
    u8 result = 0;
    // When option_arg returns null, its own result is passed on unchanged.
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    u32 value = 0;
    // An unknown or wrongly cased keyword returns 0 with no message from this function.
    if (!find_keyword(mode_keywords, arg->value, &value)) {
        return 0;
    }
    return apply_field_keyword(ctx, "set_mode_flag", "Mode Flag", ab_mode_mask, value);
}

u8 set_pt_rekey_frequency_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_pt_rekey_frequency_A");
    }
    u8 result = 0;
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    u32 value = 0;
    if (!find_keyword(rekey_keywords, arg->value, &value)) {
        return 0;
    }
    return apply_field_keyword(ctx, "set_pt_rekey_frequency", "Plain Text Re-Key Frequency",
                               ab_rekey_mask, value);
}

u8 set_pad_algorithm_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_pad_algorithm_A");
    }
    u8 result = 0;
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    u32 value = 0;
    if (!find_keyword(pad_keywords, arg->value, &value)) {
        return 0;
    }
    // Unlike the other callbacks, the pad goes through set_pad_algorithm, which re-checks the
    // value and looks the context up under its own name.
    return call_option_setter(ctx, "set_pad_algorithm",
                              option_value_line("One-Time Pad Algorithm", hex_word(value)),
                              [&] { return set_pad_algorithm(ctx, value); });
}

u8 set_plaintext_algorithm_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_plaintext_algorithm_A");
    }
    u8 result = 0;
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    u32 code = 0;
    if (!find_keyword(plain_keywords, arg->value, &code)) {
        return 0;
    }
    // Shifting by 8 moves the table byte into bits 15-8: PlainPVS 2 becomes 0x0200, which is
    // ab_plain_pvs.
    return apply_field_keyword(ctx, "set_plaintext_algorithm", "Plain Text Algorithm",
                               ab_plain_mask, code << 8);
}

u8 set_save_ab_flag_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_save_ab_flag_A");
    }
    // The lambda receives the parsed flag value and stores it as given.
    return boolean_option_callback(
        ctx, args, index, "set_save_ab_flag", "Save Admin Bytes", [&](u8 value) -> u8 {
            crypt_context* crypt = registered_crypt(ctx, "set_save_ab_flag_A");
            if (crypt == nullptr) {
                return 0;
            }
            crypt->save_admin_bytes = value;
            return 1;
        });
}
