// The cipher layer against a second, independent model of it written in Python
// (tests/data/cipher_model.py): the parameter header, PVS, the AES-128 key, IV
// and chaining, every pad cipher with every plain-text transform, and the random
// block with its placement. Both sides seed their generators from the same seed
// words and compare outputs and the number the generator gives next, so a
// difference in any draw count shows up as well. The AES block itself comes
// from the openssl command-line tool on the model's side.
#include "crypt/crypt_admin.h"
#include "crypt/crypt_cipher.h"
#include "crypt/crypt_randblock.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_transform.h"
#include "fwk/fwk_platform.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

using model_result = std::map<std::string, std::string>;

// Runs `command -v` through the shell with all output thrown away, so the result rests only on the
// exit status: true only when it is 0.
bool have_tool(const char* name) {
    return run_shell(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

// GTEST_SKIP() returns from the function it expands in, so this macro only skips the test when it
// is used directly in a TEST body. The do/while(0) makes it a single statement.
#define REQUIRE_MODEL()                                                                            \
    do {                                                                                           \
        if (!have_tool("python3")) {                                                               \
            GTEST_SKIP() << "python3 is not available: the cipher model cannot run";               \
        }                                                                                          \
    } while (0)

// Needed only by tests whose expected AES bytes come from the model. It skips the same way as
// REQUIRE_MODEL and has the same placement rule.
#define REQUIRE_OPENSSL()                                                                          \
    do {                                                                                           \
        if (!have_tool("openssl")) {                                                               \
            GTEST_SKIP() << "the openssl tool is not available: the model has no AES block";       \
        }                                                                                          \
    } while (0)

// Writes each byte as two lowercase hex digits. It never returns an empty string: an empty array
// becomes "-", so a space-separated model command still has a field in that position.
std::string hex(const u8* p, std::size_t n) {
    if (n == 0) {
        return "-";
    }
    std::string s;
    // Room for two digits and the terminator. snprintf is bounded by sizeof buf.
    char buf[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", p[i]);
        s += buf;
    }
    return s;
}

std::string hex(const std::vector<u8>& v) {
    return hex(v.data(), v.size());
}

// Runs the model once over a list of commands and returns, for each command,
// its name=value lines.
std::vector<model_result> run_model(const std::vector<std::string>& commands) {
    // Writes every command on its own newline-terminated line and feeds the file to the model's
    // batch mode on standard input. Its output is then split into results. A line starting with
    // '#' opens a new result. A name=value line goes into the newest result, split at the first
    // '=' so a value may itself contain '='. A repeated name keeps its last value. Lines before
    // the first '#' are dropped, and so are lines with no '='.
    temp_dir dir;
    const std::string in_path = dir.file("commands.txt");
    std::string text;
    for (const std::string& c : commands) {
        text += c + "\n";
    }
    write_file(in_path, text);
    std::string out;
    const std::string cmd = std::string("python3 '") + TAMRO_TEST_DATA_DIR +
                            "/cipher_model.py' batch < '" + in_path + "'";
    // A non-zero exit is only an EXPECT, so whatever the model did print is still parsed.
    EXPECT_EQ(run_shell(cmd, &out), 0) << cmd;
    std::vector<model_result> results;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] == '#') {
            results.emplace_back();
            continue;
        }
        const auto eq = line.find('=');
        if (eq != std::string::npos && !results.empty()) {
            results.back()[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    // If the model printed too few results, resize pads the list with empty maps. Any m.at() on
    // those rows then throws std::out_of_range instead of reading past the end.
    EXPECT_EQ(results.size(), commands.size()) << "the model stopped early";
    results.resize(commands.size());
    return results;
}

// Runs the model over one command per row, then `check` on each row with its result.
template <class Row, class Command, class Check>
void against_model(const std::vector<Row>& rows, Command command, Check check) {
    // All rows go through one model run. Results are matched to rows purely by position, so result
    // i must belong to command i.
    std::vector<std::string> commands;
    for (const Row& r : rows) {
        commands.push_back(command(r));
    }
    const std::vector<model_result> results = run_model(commands);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        check(rows[i], results[i]);
    }
}

// The model's seed: 256 words of a 32-bit linear congruential generator.
std::vector<u32> seed_words(u32 tag) {
    // A 32-bit LCG whose starting state is the tag; the tag itself is not the first word. Unsigned
    // wrap gives arithmetic mod 2^32. Example: tag 0 gives a first word of 0*1664525+1013904223 =
    // 1013904223.
    std::vector<u32> w(256);
    u32 x = tag;
    for (auto& v : w) {
        x = x * 1664525u + 1013904223u;
        v = x;
    }
    return w;
}

// The model's test bytes (also its KeySpace).
std::vector<u8> pattern(std::size_t n, u32 tag) {
    // Each byte is bits 16..23 of the state after one step. Example: tag 0 steps to 12345, which
    // is below 65536, so the first byte is 0. Callers add offsets such as +100 or +400 to the row
    // tag so that data, keyspace and filler each start from their own state.
    std::vector<u8> out(n);
    u32 x = tag;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<u8>((x >> 16) & 255);
    }
    return out;
}

// The ASSERT inside a void helper only leaves the helper. A failed seeding is recorded, but the
// calling test keeps running.
void seed_slot(global_context* ctx, u32 id, u32 tag) {
    const std::vector<u32> w = seed_words(tag);
    ASSERT_EQ(initialize_random_generator(ctx, id, w.data(), 256), 1);
}

// Takes one more draw from the slot. Both sides seeded their generators alike, so equal numbers
// here mean both consumed the same count of draws before this point. Call it only after all cipher
// work is done.
std::string next_number(global_context* ctx, u32 id) {
    u32 v = 0;
    EXPECT_EQ(get_random_number(ctx, id, &v), 1);
    return std::to_string(v);
}

// ----------------------------------------------------------------- header

TEST(cipher_model, header_bytes_and_validation_agree_with_the_model) {
    REQUIRE_MODEL();
    struct row {
        u32 word;
        u8 flags_xor;
    };
    const std::vector<row> rows = {{0x06040100, 0x00}, {0x060401FF, 0x5C}, {0x00000000, 0xA7},
                                   {0x04030400, 0xFF}, {0x07000000, 0x12}, {0x00050300, 0x00},
                                   {0x10040100, 0x01}, {0x08000000, 0x33}, {0x02010200, 0x80}};
    // One temporary directory for all rows, so h.bin is overwritten by each row in turn.
    temp_dir dir;
    // The word is sent as 0x plus eight hex digits, and flags_xor as a decimal number.
    auto command = [](const row& r) {
        return strprintf("header 0x%08" PRIx32 " %u", r.word, static_cast<unsigned>(r.flags_xor));
    };
    against_model(rows, command, [&](const row& r, const model_result& m) {
        SCOPED_TRACE(strprintf("word 0x%08" PRIx32, r.word));
        auto ctx = crypt_ctx();
        u8 valid = 0;
        // capture_stdout keeps the messages printed for invalid words out of the test log.
        // Validity is compared as a decimal string.
        capture_stdout([&] { valid = validate_admin_bytes(ctx.get(), r.word); });
        EXPECT_EQ(std::to_string(valid), m.at("valid"));

        const std::string path = dir.file("h.bin");
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(write_admin_bytes(ctx.get(), path.c_str(), f, r.flags_xor, r.word), 1);
        ASSERT_EQ(std::fclose(f), 0);
        const std::string bytes = read_file(path);
        // The whole file written by write_admin_bytes is compared, so extra or missing bytes fail
        // as well as wrong ones.
        EXPECT_EQ(hex(reinterpret_cast<const u8*>(bytes.data()), bytes.size()), m.at("header"));

        // Reading back: the word made from the first three bytes, when it is valid.
        const u32 back = static_cast<u32>(std::stoul(m.at("word_back"), nullptr, 16));
        f = std::fopen(path.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        u32 read = 0;
        u8 ok = 0;
        capture_stdout([&] { ok = read_admin_bytes(ctx.get(), path.c_str(), f, &read); });
        std::fclose(f);
        u8 back_valid = 0;
        capture_stdout([&] { back_valid = validate_admin_bytes(ctx.get(), back); });
        // read_admin_bytes has to succeed exactly when the model's read-back word validates. The
        // value read is compared only on success.
        EXPECT_EQ(ok, back_valid);
        if (ok != 0) {
            EXPECT_EQ(read, back);
        }
    });
}

// ----------------------------------------------------------------- PVS

TEST(cipher_model, pvs_substitution_matches_the_model_in_both_directions) {
    REQUIRE_MODEL();
    struct row {
        u32 tag;
        u32 flags;
        u32 start;
        u32 len;
    };
    // The start values put start+len across bit boundaries. For example 0xFFFFFF00+512 =
    // 0x100000100 passes 2^32, 0x00FFFF80+256 = 0x01000080 passes 2^24, and 0x0001FFF0+64 =
    // 0x00020030 passes 0x20000.
    const std::vector<row> rows = {{11, crypt_flag_encrypt, 0, 300},
                                   {12, crypt_flag_encrypt, 0xFFFFFF00u, 512},
                                   {13, crypt_flag_decrypt, 0x00FFFF80u, 256},
                                   {14, crypt_flag_decrypt, 0x12345678u, 97},
                                   {15, crypt_flag_encrypt, 0x0001FFF0u, 64}};
    // The input is pattern(len, tag+100). The check lambda rebuilds the same bytes, because
    // pattern is deterministic.
    auto command = [](const row& r) {
        return strprintf("pvs %" PRIu32 " %" PRIu32 " %" PRIu32 " %s", r.tag, r.flags, r.start,
                         hex(pattern(r.len, r.tag + 100)).c_str());
    };
    against_model(rows, command, [](const row& r, const model_result& m) {
        SCOPED_TRACE(strprintf("tag %" PRIu32 " flags %" PRIu32 " start 0x%08" PRIx32, r.tag,
                               r.flags, r.start));
        const std::vector<u8> in = pattern(r.len, r.tag + 100);
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), 0, r.tag);
        auto key = std::make_unique<pvs_key_structure>();
        std::vector<u8> out(r.len);
        ASSERT_EQ(
            pvs_crypt(ctx.get(), 0, r.flags, in.data(), out.data(), r.len, key.get(), 1, r.start),
            1);
        EXPECT_EQ(hex(out), m.at("out"));
        // Confirms that the pvs_crypt call with the 1 argument drew exactly as many numbers as the
        // model's matching step.
        EXPECT_EQ(next_number(ctx.get(), 0), m.at("next"));
    });
}

// ----------------------------------------------------------------- AES-128

TEST(cipher_model, aes_key_and_iv_derive_from_eight_draws_as_the_model_says) {
    REQUIRE_MODEL();
    // Each tag seeds slot 0. aes_setup then fills the 16-byte key and IV, and both are compared as
    // hex.
    const std::vector<u32> tags = {21u, 22u, 0xDEADBEEFu};
    auto command = [](u32 tag) { return strprintf("aes_key %" PRIu32, tag); };
    against_model(tags, command, [](u32 tag, const model_result& m) {
        SCOPED_TRACE(tag);
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), 0, tag);
        aes_key_structure key{};
        ASSERT_EQ(aes_setup(ctx.get(), 0, &key), 1);
        EXPECT_EQ(hex(key.key.data(), 16), m.at("key"));
        EXPECT_EQ(hex(key.iv.data(), 16), m.at("iv"));
    });
}

// The input is split at `first`. The first call passes 1,1 and the second 0,0 on the rest. Rows
// include an empty first piece (first 0) and an empty second piece (first == len), which checks
// that the chain survives a call with no data.
TEST(cipher_model, aes_cbc_chain_across_two_calls_matches_openssl) {
    REQUIRE_MODEL();
    REQUIRE_OPENSSL();
    struct row {
        u32 tag;
        u32 flags;
        u32 first; // bytes of the re-keying reset call; the rest continue the chain
        u32 len;
    };
    const std::vector<row> rows = {{31, crypt_flag_encrypt, 16, 48},
                                   {32, crypt_flag_encrypt, 0, 64},
                                   {33, crypt_flag_encrypt, 4096, 4096},
                                   {34, crypt_flag_decrypt, 32, 80},
                                   {35, crypt_flag_decrypt, 16, 16},
                                   // Partial blocks, padded with zeros call by call.
                                   {36, crypt_flag_encrypt, 37, 37},
                                   {37, crypt_flag_encrypt, 21, 50},
                                   {38, crypt_flag_decrypt, 5, 40}};
    auto command = [](const row& r) {
        return strprintf("aes %" PRIu32 " %" PRIu32 " %" PRIu32 " %s", r.tag, r.flags, r.first,
                         hex(pattern(r.len, r.tag + 200)).c_str());
    };
    against_model(rows, command, [](const row& r, const model_result& m) {
        SCOPED_TRACE(strprintf("tag %" PRIu32 " flags %" PRIu32, r.tag, r.flags));
        const std::vector<u8> in = pattern(r.len, r.tag + 200);
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), 0, r.tag);
        aes_key_structure key{};
        // Each call pads its own piece, so each gets arrays with room for it.
        auto room = [](u32 n) { return (n + 15) / 16 * 16; };
        const u32 second = r.len - r.first;
        std::vector<u8> in1(in.begin(), in.begin() + r.first);
        std::vector<u8> in2(in.begin() + r.first, in.end());
        // (At least one byte each, so that an empty piece still has an array.)
        in1.resize(std::max(room(r.first), 1u));
        in2.resize(std::max(room(second), 1u));
        // One spare byte keeps the array non-empty, so out.data()+n1 is always valid. pop_back
        // drops it before comparing. Example: the row with first 21 and len 50 has rooms 32 and
        // 32, so out holds 65 bytes and 64 are compared.
        std::vector<u8> out(room(r.first) + room(second) + 1);
        u32 n1 = 0;
        u32 n2 = 0;
        ASSERT_EQ(aes_crypt(ctx.get(), 0, r.flags, in1.data(), out.data(), r.first, room(r.first),
                            &n1, &key, 1, 1),
                  1);
        // The second piece is written at the byte count the first call reported, so output from
        // the two calls sits back to back.
        ASSERT_EQ(aes_crypt(ctx.get(), 0, r.flags, in2.data(), out.data() + n1, second,
                            room(second), &n2, &key, 0, 0),
                  1);
        out.pop_back();
        EXPECT_EQ(hex(out), m.at("out"));
        // The combined length reported by the two calls must equal the model's length after its
        // own per-call padding.
        EXPECT_EQ(std::to_string(n1 + n2), m.at("out_len"));
        EXPECT_EQ(next_number(ctx.get(), 0), m.at("next"));
    });
}

// ----------------------------------------------------------------- array ciphers

enum class pad_kind { none, direct, scrambled, uniform, keyspace };

// Returns the pad name exactly as it goes into the model's cipher command. The default branch
// covers keyspace.
const char* pad_name(pad_kind p) {
    switch (p) {
    case pad_kind::none:
        return "none";
    case pad_kind::direct:
        return "direct";
    case pad_kind::scrambled:
        return "scrambled";
    case pad_kind::uniform:
        return "uniform";
    default:
        return "keyspace";
    }
}

// The caller's side of a run of cipher calls: transform keys, pad and scratch
// arrays sized as the file encryption driver sizes them.
struct cipher_caller {
    std::vector<u32> bls_key = std::vector<u32>(32768, 0);
    std::unique_ptr<pvs_key_structure> pvs = std::make_unique<pvs_key_structure>();
    aes_key_structure aes{};
    std::vector<u8> pad = std::vector<u8>(4096, 0);
    std::vector<u8> scratch = std::vector<u8>(4096, 0);
    std::vector<u32> pad_rnd = std::vector<u32>(32768, 0);

    // PVS and AES get their structures. Every other method, including the null transform, gets the
    // BLS key array as its key pointer.
    void* key_for(u32 method) {
        if (method == plaintext_method_pvs) {
            return pvs.get();
        }
        if (method == plaintext_method_aes128) {
            return &aes;
        }
        return bls_key.data();
    }

    // Sends one call to the cipher selected by the pad kind and passes rekey and km straight
    // through. copy_flag only reaches the keyspace cipher.
    u8 call(global_context* ctx, pad_kind p, u32 method, u32 flags, const std::vector<u8>& in,
            std::vector<u8>* out, const std::vector<u8>& keyspace, u8 rekey, u32 km, u8 copy_flag) {
        const u32 len = static_cast<u32>(in.size());
        void* key = key_for(method);
        switch (p) {
        case pad_kind::none:
            return null_crypt_array(ctx, flags, 0, in.data(), len, key, rekey, km, out->data(),
                                    method);
        case pad_kind::direct:
        case pad_kind::scrambled:
            return simple_crypt_array(ctx, flags, 0, in.data(), len, pad.data(), scratch.data(),
                                      key, rekey, km, out->data(), method,
                                      p == pad_kind::direct ? 1 : 0);
        case pad_kind::uniform:
            return uniform_crypt_array(ctx, flags, 0, in.data(), len, scratch.data(),
                                       static_cast<u32>(scratch.size()), pad.data(), key, rekey, km,
                                       pad_rnd.data(), out->data(), method);
        default: {
            // Every call of a row is given the same shared `in`. The copy keeps it intact for the
            // calls that follow, whatever the copy flag lets the cipher do to its source.
            std::vector<u8> src = in; // copy flag 0 may consume the source
            return crypt_w_keyspace(ctx, flags, pad.data(), src.data(), out->data(), len, copy_flag,
                                    0, keyspace.data(), scratch.data(), key, rekey, km, method);
        }
        }
    }
};

struct cipher_row {
    pad_kind pad;
    u32 method;
    u32 flags;
    u32 tag;
    u32 len;
    const char* calls; // rekey:keymodifier per call, each on the same input
};

// Sends pad, method, flags, seed tag, keyspace tag (tag+400), input and the call list exactly as
// given. The copy flag is not part of the command, so the model's expected output does not depend
// on it.
void check_cipher_rows(const std::vector<cipher_row>& rows, u8 copy_flag) {
    auto command = [](const cipher_row& r) {
        return strprintf("cipher %s %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu32 " %s %s",
                         pad_name(r.pad), r.method, r.flags, r.tag, r.tag + 400,
                         hex(pattern(r.len, r.tag + 300)).c_str(), r.calls);
    };
    against_model(rows, command, [&](const cipher_row& r, const model_result& m) {
        SCOPED_TRACE(strprintf("pad %s method %" PRIu32 " flags %" PRIu32 " tag %" PRIu32
                               " len %" PRIu32 " calls %s",
                               pad_name(r.pad), r.method, r.flags, r.tag, r.len, r.calls));
        const std::vector<u8> in = pattern(r.len, r.tag + 300);
        // The 4096-byte keyspace uses tag+400, the same tag the command sends to the model.
        const std::vector<u8> keyspace = pattern(4096, r.tag + 400);

        // One context, seeded once, serves every call of the row, so generator draws and key state
        // both advance from call to call.
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), 0, r.tag);
        cipher_caller caller;
        std::istringstream calls(r.calls);
        std::string call;
        // The calls string is split at commas. An empty string runs no call at all, and then only
        // the final next number is compared.
        for (int k = 0; std::getline(calls, call, ','); ++k) {
            const auto colon = call.find(':');
            const u8 rekey = static_cast<u8>(std::stoul(call.substr(0, colon)));
            // Base 0 lets the key modifier be written either in decimal or with a 0x prefix, as in
            // "0:0xFFFFFF80".
            const u32 km = static_cast<u32>(std::stoul(call.substr(colon + 1), nullptr, 0));
            // The 0xEE fill makes any output byte that a cipher leaves unwritten show up in the
            // comparison.
            std::vector<u8> out(r.len, 0xEE);
            ASSERT_EQ(caller.call(ctx.get(), r.pad, r.method, r.flags, in, &out, keyspace, rekey,
                                  km, copy_flag),
                      1)
                << "call " << k;
            EXPECT_EQ(hex(out), m.at("out" + std::to_string(k))) << "call " << k;
            // The pad array is compared up to the input length after each call, except for
            // PadNone, which has no pad.
            if (r.pad != pad_kind::none) {
                EXPECT_EQ(hex(caller.pad.data(), r.len), m.at("pad" + std::to_string(k)))
                    << "call " << k;
            }
        }
        EXPECT_EQ(next_number(ctx.get(), 0), m.at("next"));
    });
}

constexpr u32 enc = crypt_flag_encrypt;
constexpr u32 dec = crypt_flag_decrypt;

TEST(cipher_model, pad_ciphers_with_null_bls_and_pvs_match_the_model) {
    REQUIRE_MODEL();
    const std::vector<cipher_row> rows = {
        // Null transform: the pad alone (and none at all for PadNone).
        {pad_kind::none, 1, enc, 41, 37, "1:0"},
        {pad_kind::direct, 1, enc, 42, 37, "1:0"},
        {pad_kind::scrambled, 1, dec, 43, 37, "1:0"},
        {pad_kind::uniform, 1, enc, 44, 300, "1:0"},
        {pad_kind::uniform, 1, dec, 45, 256, "1:0"},
        {pad_kind::keyspace, 1, enc, 46, 129, "1:0"},
        {pad_kind::keyspace, 1, dec, 47, 4096, "1:0"},
        // BLS: re-keyed, then continued with the key array at other start indices.
        {pad_kind::none, 2, enc, 51, 24, "1:0,0:5,0:200"},
        {pad_kind::none, 2, dec, 52, 24, "1:0,0:7"},
        {pad_kind::direct, 2, enc, 53, 33, "1:0,0:3"},
        {pad_kind::scrambled, 2, dec, 54, 33, "1:9,0:264"},
        {pad_kind::uniform, 2, enc, 55, 100, "1:0,0:1"},
        {pad_kind::uniform, 2, dec, 56, 513, "1:0"},
        {pad_kind::keyspace, 2, enc, 57, 256, "1:0,0:11"},
        {pad_kind::keyspace, 2, dec, 58, 256, "1:0,1:0"},
        // PVS: re-keyed, then continued at other stream positions.
        {pad_kind::none, 3, enc, 61, 300, "1:0,0:0xFFFFFF80"},
        {pad_kind::none, 3, dec, 62, 300, "1:65536"},
        {pad_kind::direct, 3, dec, 63, 50, "1:0,0:4096"},
        {pad_kind::scrambled, 3, enc, 64, 50, "1:0"},
        {pad_kind::uniform, 3, enc, 65, 257, "1:0x01000000"},
        {pad_kind::keyspace, 3, dec, 66, 1000, "1:0,0:1000"},
    };
    // Copy flag 1. The next test runs keyspace rows with copy flag 0 against the same kind of
    // model output.
    check_cipher_rows(rows, 1);
}

// The model's command does not include the copy flag. So this passes only if the consuming mode
// produces exactly the output, pad and draw count of the copying mode.
TEST(cipher_model, keyspace_cipher_gives_the_same_output_when_it_may_consume_its_source) {
    REQUIRE_MODEL();
    const std::vector<cipher_row> rows = {
        {pad_kind::keyspace, 2, enc, 71, 4096, "1:0,0:3"},
        {pad_kind::keyspace, 2, dec, 72, 300, "1:0"},
        {pad_kind::keyspace, 3, enc, 73, 77, "1:0"},
    };
    check_cipher_rows(rows, 0);
}

TEST(cipher_model, pad_ciphers_with_aes128_match_the_model_and_openssl) {
    REQUIRE_MODEL();
    REQUIRE_OPENSSL();
    // Every length here is a multiple of 16. The calls list mixes key-modifier 0 and non-zero
    // calls, so both restarting and continuing the chain are compared.
    const std::vector<cipher_row> rows = {
        // Key modifier 0 restarts the chain from the structure; any other continues it.
        {pad_kind::none, 4, enc, 81, 48, "1:0,0:1,0:0"},
        {pad_kind::none, 4, dec, 82, 32, "1:0,0:1"},
        {pad_kind::direct, 4, enc, 83, 64, "1:0,0:2"},
        {pad_kind::scrambled, 4, dec, 84, 64, "1:0,0:2,1:0"},
        {pad_kind::uniform, 4, enc, 85, 272, "1:0"},
        {pad_kind::uniform, 4, dec, 86, 16, "1:0,0:5"},
        {pad_kind::keyspace, 4, enc, 87, 4096, "1:0,0:1"},
        {pad_kind::keyspace, 4, dec, 88, 144, "1:0,0:1"},
        // Re-keying without a restart renews the structure but keeps the running chain.
        {pad_kind::none, 4, enc, 89, 32, "1:0,1:7,0:0"},
        {pad_kind::keyspace, 4, enc, 90, 4096, "1:0,0:0"},
    };
    check_cipher_rows(rows, 1);
}

// ----------------------------------------------------------------- random block

TEST(cipher_model, random_block_content_placement_and_recovery_match_the_model) {
    REQUIRE_MODEL();
    struct row {
        u32 pseudo;
        u32 really;
        u64 plain_len;
        u8 header;
    };
    // Fields: the pseudo seed goes to slot 0, the really seed to slot 3, the keyspace uses tag
    // pseudo+500, then the plaintext length and a header flag. Lengths run from 0 through 65536,
    // around the 256-byte mark, and beyond.
    const std::vector<row> rows = {{91, 92, 0, 1},
                                   {93, 94, 1, 1},
                                   {95, 96, 256, 0},
                                   {97, 98, 257, 1},
                                   {99, 100, 1000, 0},
                                   {101, 102, 5000, 1},
                                   {103, 104, 12345, 0},
                                   {105, 106, 65536, 1},
                                   // Seeds whose first two draws share their low byte: the pad
                                   // index moves one past the XOR index (0x5E, and 0xFF to 0x00).
                                   {167, 168, 700, 1},
                                   {7401, 7402, 300, 0}};
    temp_dir dir;
    auto command = [](const row& r) {
        return strprintf("randblock %" PRIu32 " %" PRIu32 " %" PRIu32 " %" PRIu64 " %u", r.pseudo,
                         r.really, r.pseudo + 500, r.plain_len, static_cast<unsigned>(r.header));
    };
    against_model(rows, command, [&](const row& r, const model_result& m) {
        SCOPED_TRACE(strprintf("pseudo %" PRIu32 " plaintext %" PRIu64 " header %u", r.pseudo,
                               r.plain_len, static_cast<unsigned>(r.header)));
        const std::vector<u8> keyspace = pattern(4096, r.pseudo + 500);
        const std::string path = dir.file("enc.bin");

        // Encrypting.
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), 0, r.pseudo);
        // Encryption seeds both slot 0 and slot 3. The decrypting context below seeds only slot 0.
        seed_slot(ctx.get(), 3, r.really);
        std::vector<u8> block(256);
        std::vector<u8> rnd(255);
        u8 flags_xor = 0;
        u32 pad_len = 0;
        u64 address = 0;
        ASSERT_EQ(process_random_block(ctx.get(), path.c_str(), r.plain_len, crypt_flag_encrypt,
                                       block.data(), &flags_xor, &pad_len, rnd.data(), r.header,
                                       &address, 0, 3, keyspace.data()),
                  1);
        EXPECT_EQ(hex(block), m.at("block"));
        EXPECT_EQ(std::to_string(flags_xor), m.at("flags_xor"));
        EXPECT_EQ(std::to_string(pad_len), m.at("pad_len"));
        EXPECT_EQ(hex(rnd), m.at("random"));
        EXPECT_EQ(std::to_string(address), m.at("address"));
        // The model's two indices must differ for every row, including the seeds picked because
        // their first two draws share a low byte.
        EXPECT_NE(m.at("xor_index"), m.at("pad_index"));
        EXPECT_EQ(next_number(ctx.get(), 0), m.at("next"));

        // The encrypted file: header, filler data blocks and the block at its address.
        const u64 file_len = std::stoull(m.at("file_len"));
        // When the header flag is set, four header bytes come before the data. The block goes at
        // address past them, so with header 1 and address 0 it fills bytes 4..259.
        const u64 hdr = r.header != 0 ? 4 : 0;
        // Filler from tag pseudo+600 stands in for data blocks around the random block, so
        // decryption must find the block by its address and not by its content.
        std::vector<u8> file = pattern(static_cast<std::size_t>(file_len), r.pseudo + 600);
        std::copy(block.begin(), block.end(), file.begin() + static_cast<long>(hdr + address));
        write_file(path, std::string(file.begin(), file.end()));

        // Decrypting from the file finds the block where the model says and
        // recovers the pad length and the 255 random bytes.
        auto ctx2 = crypt_ctx();
        seed_slot(ctx2.get(), 0, r.pseudo);
        std::vector<u8> clear(256);
        std::vector<u8> rnd2(255);
        u32 pad_len2 = 0;
        u64 address2 = 0;
        u8 unused = 0;
        // Decryption is given the whole file length, header included, instead of the plaintext
        // length. flags_xor is not checked on this side.
        ASSERT_EQ(process_random_block(ctx2.get(), path.c_str(), file_len, crypt_flag_decrypt,
                                       clear.data(), &unused, &pad_len2, rnd2.data(), r.header,
                                       &address2, 0, 3, keyspace.data()),
                  1);
        EXPECT_EQ(std::to_string(address2), m.at("dec_address"));
        // The address found when decrypting must equal both the model's decrypt address and the
        // address reported during encryption.
        EXPECT_EQ(address2, address);
        EXPECT_EQ(hex(clear), m.at("clear"));
        EXPECT_EQ(pad_len2, pad_len);
        // The 255 random bytes recovered from the file must equal the ones encryption produced.
        EXPECT_EQ(hex(rnd2), m.at("random"));
        EXPECT_EQ(next_number(ctx2.get(), 0), m.at("next"));
    });
}

TEST(cipher_model, random_block_address_of_a_large_plaintext_matches_the_model) {
    REQUIRE_MODEL();
    // 0x10000000001 is 2^40+1, 0x7FFFFFFFFFFFFF00 lies just below 2^63, and 0xFFFFFFFF is 2^32-1.
    // Together they test the address arithmetic well beyond 32 bits.
    const std::vector<u64> lengths = {0x10000000001ull, 0x7FFFFFFFFFFFFF00ull, 0xFFFFFFFFull};
    auto command = [](u64 len) { return strprintf("randblock 111 112 7 %" PRIu64 " 1", len); };
    against_model(lengths, command, [](u64 len, const model_result& m) {
        SCOPED_TRACE(len);
        const std::vector<u8> keyspace = pattern(4096, 7);
        auto ctx = crypt_ctx();
        seed_slot(ctx.get(), 0, 111);
        seed_slot(ctx.get(), 3, 112);
        std::vector<u8> block(256);
        std::vector<u8> rnd(255);
        u8 flags_xor = 0;
        u32 pad_len = 0;
        u64 address = 0;
        // Encryption here gets a path that names no file and still has to return 1. Only the
        // address, the pad length and the block are compared.
        ASSERT_EQ(process_random_block(ctx.get(), "unused", len, crypt_flag_encrypt, block.data(),
                                       &flags_xor, &pad_len, rnd.data(), 1, &address, 0, 3,
                                       keyspace.data()),
                  1);
        EXPECT_EQ(std::to_string(address), m.at("address"));
        EXPECT_EQ(std::to_string(pad_len), m.at("pad_len"));
        EXPECT_EQ(hex(block), m.at("block"));
    });
}

} // namespace
