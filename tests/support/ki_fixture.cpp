/*
 * Supports the key-indirection tests: fixed_clock replaces the platform time hooks for its
 * lifetime, typed_input swaps the framework's input stream for a temporary file of typed answers,
 * and ki_world seeds the primary, secondary and really-random slots from a text tag. create_sets
 * runs create_ki_data_files in that world with answers built by creation_input. split_ds_file,
 * read_records, open_base_block and sr_payload then take the written files apart, opening each
 * file's auth block with a password before reading records or decrypting the payload.
 */
#include "support/ki_fixture.h"

#include "crypt/crypt_authfile.h"
#include "crypt/crypt_cipher.h"
#include "crypt/crypt_ki_datasets.h"
#include "crypt/crypt_ki_records.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform_time.h"
#include "support/crypt_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

namespace tamro_test {

namespace {

// Shared by the fixed_clock constructor and the two hook functions, which as plain function
// pointers can reach it only at namespace scope.
plat_clock_reading fixed_reading;

int read_fixed_clock(plat_clock_reading& out) {
    out = fixed_reading;
    return 0;
}

s64 fixed_seconds() {
    return fixed_reading.seconds;
}

// Base64 as the text data blocks write it (standard alphabet, "=" padding).
std::vector<u8> decode_base64(const std::string& text) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<u8> out;
    u32 acc = 0;
    int bits = 0;
    // Six bits per character, one byte out each time eight have gathered: "TWE=" gives 'M', then
    // 'a', then stops at '='. The u8 cast keeps only the low 8 bits, so older bits left in acc do
    // not matter.
    for (char c : text) {
        if (c == '=') {
            break;
        }
        const std::size_t v = alphabet.find(c);
        // Any character outside the alphabet, a newline included, adds a failure and yields no
        // bytes at all.
        if (v == std::string::npos) {
            ADD_FAILURE() << "not base64: " << c;
            return {};
        }
        acc = (acc << 6) | static_cast<u32>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<u8>(acc >> bits));
        }
    }
    return out;
}

// Buffers for one 1024-byte auth block; after a successful open, base_a holds the base the callers
// use.
struct block_arrays {
    std::vector<u8> base_a = std::vector<u8>(1024), base_b = std::vector<u8>(1024),
                    enc_a = std::vector<u8>(1024), enc_b = std::vector<u8>(1024),
                    pad = std::vector<u8>(1024), scratch = std::vector<u8>(1024);
    std::vector<u32> key = std::vector<u32>(auth_block_key_words(1024));
};

// Opens `path` and its auth block; leaves the stream after the block.
std::FILE* open_block(global_context* ctx, const std::string& path, const std::string& password,
                      u32 generator, block_arrays& a, bool* opened) {
    *opened = false;
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        ADD_FAILURE() << "cannot open " << path;
        return nullptr;
    }
    std::vector<char> altered(password.size()), temp(password.size());
    u8 ok = 0;
    // The call must return 1 even for a wrong password; whether the block opened comes from ok
    // alone.
    EXPECT_EQ(validate_auth_block(ctx, "file.txt", in, 1024, a.base_a.data(), a.base_b.data(),
                                  a.enc_a.data(), a.enc_b.data(), a.pad.data(), a.scratch.data(),
                                  a.key.data(), password.data(), static_cast<u32>(password.size()),
                                  altered.data(), temp.data(), transform_password_02, 1, generator,
                                  &ok),
              1);
    *opened = ok == 1;
    // The stream is returned open even when the block did not open, and the caller closes it.
    return in;
}

} // namespace

void seed_text(global_context* ctx, u32 id, const std::string& text) {
    std::vector<u8> temp(text.size() + 1);
    std::vector<u8> sums(4096);
    u32 offset = 0;
    ASSERT_EQ(init_rnd_gen_from_string(ctx, id, reinterpret_cast<const u8*>(text.data()),
                                       static_cast<u32>(text.size()), temp.data(), sums.data(),
                                       4096, &offset),
              1);
}

// The stamp is read at fixed positions: year 0-3, month 4-5, day 6-7, hour 9-10, minute 12-13,
// second 15-16, microseconds 18-23. TZ is set to UTC so local-time conversions of the fixed
// seconds agree with the stamp; the destructor leaves TZ as it is.
fixed_clock::fixed_clock(const std::string& stamp) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::tm tm{};
    tm.tm_year = std::stoi(stamp.substr(0, 4)) - 1900;
    tm.tm_mon = std::stoi(stamp.substr(4, 2)) - 1;
    tm.tm_mday = std::stoi(stamp.substr(6, 2));
    tm.tm_hour = std::stoi(stamp.substr(9, 2));
    tm.tm_min = std::stoi(stamp.substr(12, 2));
    tm.tm_sec = std::stoi(stamp.substr(15, 2));
    fixed_reading.seconds = static_cast<s64>(::timegm(&tm));
    fixed_reading.microseconds = std::stoi(stamp.substr(18, 6));
    plat_time_hooks hooks;
    hooks.read_clock = read_fixed_clock;
    hooks.time_seconds = fixed_seconds;
    plat_set_time_hooks(&hooks);
}

fixed_clock::~fixed_clock() {
    plat_set_time_hooks(nullptr);
}

// The text is written, then rewound so the framework reads it from the start.
typed_input::typed_input(global_context* ctx, const std::string& text) : ctx_(ctx) {
    f_ = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), f_);
    std::rewind(f_);
    get_fwk(ctx_)->input_file = f_;
}

typed_input::~typed_input() {
    // stdin is put back before the file is closed, so the context never holds a closed stream.
    get_fwk(ctx_)->input_file = stdin;
    std::fclose(f_);
}

std::string twice(const std::string& line) {
    return line + "\n" + line + "\n";
}

// Each answer is typed twice: master "m", pair ("n", "v") and no data give "m\nm\nn\nn\nv\nv\n\n".
// The recovery text is added only when data is not empty.
std::string creation_input(const std::string& master,
                           const std::vector<std::pair<std::string, std::string>>& pairs,
                           const std::string& data, const std::string& recovery) {
    std::string in = twice(master);
    for (const auto& [name, value] : pairs) {
        in += twice(name) + twice(value);
    }
    in += "\n";
    if (!data.empty()) {
        in += twice(data) + twice(recovery);
    }
    return in;
}

ki_world::ki_world(const std::string& tag) : ctx(crypt_ctx()), seed_tag(tag) {
    reseed(tag);
}

void ki_world::reseed(const std::string& tag) {
    // Each slot gets the tag with its own suffix, so tag "t" seeds the primary slot from "t
    // primary" and the three streams differ.
    seed_text(ctx.get(), gen_ki_primary, tag + " primary");
    seed_text(ctx.get(), gen_ki_secondary, tag + " secondary");
    seed_text(ctx.get(), gen_really_random, tag + " really random");
}

creation create_sets(ki_world& w, const std::string& input, u8 make_derived) {
    creation c;
    // Zeroed buffers that the routine may fill with names; if they are left untouched, the names
    // come back empty.
    char master[16] = {};
    char derived[16] = {};
    typed_input typed(w.get(), input);
    c.output = run_with_stdout(
        [&] {
            return create_ki_data_files(w.get(), w.master_dir.path().c_str(), master,
                                        w.base_dir.path().c_str(), make_derived, derived,
                                        gen_ki_primary, gen_ki_secondary, gen_really_random);
        },
        &c.rc);
    c.master_name = master;
    c.derived_name = derived;
    return c;
}

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        // A std::map keyed by file name makes snapshots compare the same whatever the directory
        // order; entries that are not regular files get a marker text.
        files[e.path().filename().string()] =
            e.is_regular_file() ? read_file(e.path().string()) : std::string("<not a file>");
    }
    return files;
}

ds_file_parts split_ds_file(const std::string& text) {
    ds_file_parts parts;
    std::vector<std::string> lines;
    std::size_t at = 0;
    // Splits at '\n'; a final newline adds no empty line, so "a\n\nb\n" gives "a", "", "b".
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) {
            end = text.size();
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::size_t i = 0;
    while (i < lines.size() && !lines[i].empty() && lines[i][0] == '#') {
        parts.header.push_back(lines[i++]);
    }
    // Blocks: an empty line, data lines, an empty line.
    while (i < lines.size()) {
        if (!lines[i].empty()) {
            ADD_FAILURE() << "expected an empty line before a block, got " << lines[i];
            return parts;
        }
        ++i;
        std::string data;
        while (i < lines.size() && !lines[i].empty()) {
            data += lines[i++];
        }
        // On a malformed layout a failure is added and the parts found so far are returned.
        if (i >= lines.size()) {
            ADD_FAILURE() << "block without its closing empty line";
            return parts;
        }
        ++i;
        parts.blocks.push_back(decode_base64(data));
    }
    return parts;
}

std::vector<std::string> read_records(global_context* ctx, const std::string& path,
                                      const std::string& password, u32 auth_generator,
                                      u32 keyed_generator, const std::vector<u8>& merge,
                                      bool* opened) {
    block_arrays a;
    std::vector<std::string> records;
    std::FILE* in = open_block(ctx, path, password, auth_generator, a, opened);
    if (in == nullptr) {
        return records;
    }
    if (*opened) {
        std::vector<u8> key = a.base_a;
        // The key is the opened base with merge XORed over its start; merge bytes beyond 1024 are
        // ignored, and merge {0x01} flips only the low bit of key[0].
        for (std::size_t i = 0; i < merge.size() && i < key.size(); ++i) {
            key[i] ^= merge[i];
        }
        EXPECT_EQ(init_rnd_gen_from_array(ctx, keyed_generator, key.data(), 1024), 1);
        const u32 max = 4095;
        std::vector<u8> data(max), enc(max + 4), dec(max + 4), pad(max + 4), scratch(max + 4);
        std::vector<u32> randoms(padded_record_randoms(max));
        // Records are read until a read sets no_data; a read that does not return 1 adds a failure
        // and ends the list early.
        for (;;) {
            u32 length = 0;
            u8 no_data = 0;
            u8 wrong = 0;
            if (read_padded_data(ctx, "file.txt", in, &length, data.data(), max, enc.data(),
                                 dec.data(), pad.data(), scratch.data(), randoms.data(), 0,
                                 &no_data, 0, &wrong, keyed_generator) != 1) {
                ADD_FAILURE() << "record not read from " << path;
                break;
            }
            if (no_data != 0) {
                break;
            }
            // A record is the first length bytes of data, so at most 4095.
            records.emplace_back(data.begin(), data.begin() + length);
        }
    }
    std::fclose(in);
    return records;
}

std::vector<u8> open_base_block(global_context* ctx, const std::string& path,
                                const std::string& password, u32 generator) {
    block_arrays a;
    bool opened = false;
    std::FILE* in = open_block(ctx, path, password, generator, a, &opened);
    if (in == nullptr) {
        return {};
    }
    std::fclose(in);
    // The stream is closed at once; a block that did not open yields an empty base.
    return opened ? a.base_a : std::vector<u8>{};
}

std::vector<u8> sr_payload(global_context* ctx, const std::string& path,
                           const std::string& recovery, u32 generator) {
    block_arrays a;
    bool opened = false;
    std::FILE* in = open_block(ctx, path, recovery, generator, a, &opened);
    if (in == nullptr) {
        return {};
    }
    std::vector<u8> enc(1024), sd(1024);
    u32 size = 0;
    const bool read =
        opened && text_file_to_binary(ctx, in, text_format_mime, enc.data(), &size, 1024) == 1 &&
        size == 1024;
    std::fclose(in);
    if (!read) {
        return {};
    }
    // The slot is seeded again from the opened base, so decryption starts from a state set by the
    // base alone, whatever validation drew from it.
    EXPECT_EQ(init_rnd_gen_from_array(ctx, generator, a.base_a.data(), 1024), 1);
    EXPECT_EQ(simple_crypt_array(ctx, crypt_flag_decrypt, generator, enc.data(), 1024, a.pad.data(),
                                 a.scratch.data(), a.key.data(), 1, 0, sd.data(),
                                 plaintext_method_bls, 0),
              1);
    return sd;
}

std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        // compare is non-zero for names shorter than the prefix, so those are left out; an empty
        // prefix keeps every name.
        if (n.compare(0, prefix.size(), prefix) == 0) {
            names.push_back(n);
        }
    }
    // Sorted because directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace tamro_test
