// The key-indirection records and password routines against their independent
// model (tests/data/ki_records_model.py, vectors in ki_records_model.vec): the
// password rules with everything they print, the generated password length,
// the remapping onto an alphabet, random printable characters, the password
// fix-up and generator, and the padded data block written (record, encrypted
// bytes, text with the time stamp masked) and read back in sequence. Every
// vector also compares the number each slot gives next, so a changed draw count
// shows up.

#include "crypt/crypt_ki_records.h"
#include "support/crypt_fixture.h"
#include "support/model_test_util.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

using vec = std::map<std::string, std::string>;

// Reads the whole vector file on every call and keeps, in file order, the vectors whose Routine
// equals `routine`; a vector with no Routine field makes at() throw std::out_of_range, which fails
// the calling test.
std::vector<vec> vectors_of(const std::string& routine, bool may_be_missing = false) {
    std::vector<vec> out;
    for (const auto& v : read_vectors("ki_records_model.vec")) {
        if (v.at("Routine") == routine) {
            out.push_back(v);
        }
    }
    // An empty result is recorded as a failure but still returned, so the caller then loops over
    // nothing; may_be_missing turns this check off for routines that require_list_vectors handles.
    if (!may_be_missing) {
        EXPECT_FALSE(out.empty()) << routine;
    }
    return out;
}

u32 num(const std::string& s) {
    // stoul throws std::invalid_argument on text that is not a number; the cast keeps the low 32
    // bits, so where unsigned long has 64 bits "4294967297" becomes 1.
    return static_cast<u32>(std::stoul(s));
}

// Takes a non-const map because operator[] may insert; with no Reading field the trace gets
// nothing extra.
std::string reading(vec& v) {
    return v.count("Reading") ? " (reading: " + v["Reading"] + ")" : "";
}

const u8* bytes_of(const char* p) {
    return reinterpret_cast<const u8*>(p);
}

// Vectors that need the recorded character-list orders are missing until the
// model has them; say so rather than pass silently.
void require_list_vectors(const std::vector<vec>& vs, const char* routine) {
    if (vs.empty()) {
        // GTEST_SKIP returns only from this helper but marks the test skipped; the caller's loop
        // then runs over the empty list.
        GTEST_SKIP() << routine
                     << ": ki_records_model.vec has no vectors yet (the character "
                        "lists' orders were not recorded when it was made)";
    }
}

} // namespace

TEST(ki_records_model, validate_ascii_password_verdicts_and_output) {
    // Each vector is copied because operator[] is used on it, and each gets a fresh context, so
    // one vector's length and complexity settings never reach the next.
    for (auto v : vectors_of("validate_ascii_password")) {
        auto ctx = crypt_ctx();
        crypt_context* crypt = get_crypt(ctx.get());
        crypt->max_effective_password_length = num(v["Max"]);
        crypt->pw_char_complexity_mandatory = static_cast<u8>(num(v["Complexity"]));
        // The password is passed through c_str(), so a zero byte inside the vector's hex would end
        // it at that point.
        const std::string pw = as_text(hex_bytes(v["Password"]));
        u8 rc = 9;
        const std::string out = run_with_stdout(
            [&] {
                return validate_ascii_password(ctx.get(), pw.c_str(),
                                               static_cast<u8>(num(v["Verbose"])));
            },
            &rc);
        SCOPED_TRACE("password " + v["Password"] + " max " + v["Max"] + " complexity " +
                     v["Complexity"] + " verbose " + v["Verbose"]);
        EXPECT_EQ(std::to_string(rc), v["Result"]);
        // Printed is hex, so the expected console text, newlines included, is compared byte for
        // byte.
        EXPECT_EQ(out, as_text(hex_bytes(v["Printed"])));
    }
}

TEST(ki_records_model, compute_new_pw_len_gives_the_models_length_and_draws) {
    for (auto v : vectors_of("compute_new_pw_len")) {
        auto ctx = crypt_ctx();
        const u32 gen = num(v["Gen"]);
        // The slot number comes from the vector, and the slot is seeded from the vector's Seed
        // bytes before the call, so its draws repeat.
        seed_from_text(ctx.get(), gen, hex_bytes(v["Seed"]));
        u32 out = 0;
        ASSERT_EQ(
            compute_new_pw_len(ctx.get(), static_cast<u32>(std::stoul(v["Current"])), &out, gen),
            1);
        EXPECT_EQ(std::to_string(out), v["New"]) << "current " << v["Current"];
        // The slot's next number must equal the model's; one draw more or fewer changes it even
        // when the new length agrees.
        EXPECT_EQ(next_number(ctx.get(), gen), v["Next"]) << "current " << v["Current"];
    }
}

TEST(ki_records_model, remap_bytes_confusingly_gives_the_models_text) {
    // Unlike the other tests, one context serves every vector here and no slot is seeded; Offset
    // appears only in the trace.
    auto ctx = crypt_ctx();
    for (auto v : vectors_of("remap_bytes_confusingly")) {
        const auto input = hex_bytes(v["Input"]);
        const auto alphabet = hex_bytes(v["Alphabet"]);
        const u32 n = num(v["OutLen"]);
        // An empty input passes the address of a zero byte with length 0, so the routine never
        // gets a null pointer.
        const u8 none = 0;
        std::vector<u8> temp(input.size() + 1);
        // Two bytes beyond the n requested are prefilled with 0x5a, so finding out[n] zero shows
        // the routine wrote its terminator; for n = 3 that is out[3].
        std::vector<char> out(n + 2, '\x5a');
        ASSERT_EQ(remap_bytes_confusingly(ctx.get(), input.empty() ? &none : input.data(),
                                          static_cast<u32>(input.size()), temp.data(),
                                          reinterpret_cast<const char*>(alphabet.data()),
                                          static_cast<u32>(alphabet.size()), out.data(), n),
                  1);
        SCOPED_TRACE("input " + v["Input"].substr(0, 40) + " output length " + v["OutLen"] +
                     " stream offset " + v["Offset"]);
        EXPECT_EQ(to_hex(bytes_of(out.data()), n), v["Out"]);
        EXPECT_EQ(out[n], '\0');
    }
}

TEST(ki_records_model, get_random_ascii_gives_the_models_characters) {
    for (auto v : vectors_of("get_random_ascii")) {
        auto ctx = crypt_ctx();
        const u32 gen = num(v["Gen"]);
        seed_from_text(ctx.get(), gen, hex_bytes(v["Seed"]));
        const u32 count = num(v["Count"]);
        // One byte past count is prefilled with 0x5a; if it still holds 0x5a, nothing was written
        // beyond the characters.
        std::vector<char> out(count + 1, '\x5a');
        ASSERT_EQ(get_random_ascii(ctx.get(), out.data(), count, gen,
                                   static_cast<u8>(num(v["WhiteSpace"]))),
                  1);
        SCOPED_TRACE("count " + v["Count"] + " white space " + v["WhiteSpace"]);
        EXPECT_EQ(to_hex(bytes_of(out.data()), count), v["Out"] == "-" ? "" : v["Out"]);
        EXPECT_EQ(out[count], '\x5a') << "no terminator is written";
        EXPECT_EQ(next_number(ctx.get(), gen), v["Next"]);
    }
}

TEST(ki_records_model, fix_ascii_password_gives_the_models_password) {
    // true lets the list be empty without a failure; require_list_vectors then marks the test
    // skipped.
    const auto vs = vectors_of("fix_ascii_password", true);
    require_list_vectors(vs, "fix_ascii_password");
    for (auto v : vs) {
        auto ctx = crypt_ctx();
        const u32 gen = num(v["Gen"]);
        seed_from_text(ctx.get(), gen, hex_bytes(v["Seed"]));
        // The password is changed in place in a string of fixed size, and every byte is compared,
        // so a change at any position shows.
        std::string pw = as_text(hex_bytes(v["Password"]));
        const auto base = hex_bytes(v["Base"]);
        ASSERT_EQ(
            fix_ascii_password(ctx.get(), pw.data(), static_cast<u32>(pw.size()), base.data(), gen),
            1);
        EXPECT_EQ(to_hex(bytes_of(pw.data()), pw.size()), v["Out"]) << v["Password"];
        EXPECT_EQ(next_number(ctx.get(), gen), v["Next"]) << v["Password"];
    }
}

TEST(ki_records_model, generate_ascii_password_gives_the_models_password) {
    const auto vs = vectors_of("generate_ascii_password", true);
    require_list_vectors(vs, "generate_ascii_password");
    for (auto v : vs) {
        auto ctx = crypt_ctx();
        get_crypt(ctx.get())->pw_char_complexity_mandatory = static_cast<u8>(num(v["Complexity"]));
        const u32 gen = num(v["Gen"]);
        seed_from_text(ctx.get(), gen, hex_bytes(v["Seed"]));
        const auto input = hex_bytes(v["Input"]);
        const u32 target = num(v["Target"]);
        const u8 none = 0;
        // The output has one byte past target for the terminator checked below; the scratch and
        // random-word buffers are sized from target, eight words per character.
        std::vector<char> out(target + 1);
        std::vector<u8> scratch(target);
        std::vector<u32> randoms(8 * target);
        u8 rc = 9;
        const std::string printed = run_with_stdout(
            [&] {
                return generate_ascii_password(ctx.get(), input.empty() ? &none : input.data(),
                                               static_cast<u32>(input.size()), target, out.data(),
                                               scratch.data(), randoms.data(), gen);
            },
            &rc);
        SCOPED_TRACE("input " + v["Input"] + " target " + v["Target"] + " fixed " + v["Fixed"]);
        EXPECT_EQ(std::to_string(rc), v["Result"]) << printed;
        // On success the target characters and the terminator are compared; otherwise the printed
        // text must contain the routine's failure message.
        if (rc == 1) {
            EXPECT_EQ(to_hex(bytes_of(out.data()), target), v["Out"]);
            EXPECT_EQ(out[target], '\0');
        } else {
            EXPECT_NE(
                printed.find("generate_ascii_password(): Unable to generate a valid password"),
                std::string::npos)
                << printed;
        }
        // Checked in both branches, so a failed generation must still have made the model's number
        // of draws.
        EXPECT_EQ(next_number(ctx.get(), gen), v["Next"]);
    }
}

TEST(ki_records_model, write_padded_data_writes_the_models_record) {
    for (auto v : vectors_of("write_padded_data")) {
        auto ctx = crypt_ctx();
        const u32 gen = num(v["Gen"]);
        // Two slots are seeded from their own texts, and both next numbers are compared at the
        // end.
        const u32 really = num(v["ReallyGen"]);
        seed_from_text(ctx.get(), gen, hex_bytes(v["Seed"]));
        seed_from_text(ctx.get(), really, hex_bytes(v["ReallySeed"]));
        const auto data = hex_bytes(v["Data"]);
        const u32 padded = num(v["Padded"]);
        // The buffers hold the larger of the padded size and the data length, plus 4: padded 64
        // with 10 data bytes gives 68, padded 64 with 100 bytes gives 104.
        const u32 size = std::max<u32>(padded, static_cast<u32>(data.size())) + 4;
        std::vector<u8> padding(size), record(size), encrypted(size), pad(size), scratch(size);
        std::vector<u32> randoms(8 * size);
        const u8 header = static_cast<u8>(num(v["Header"]));
        // Without a header the comment is empty and null is passed for it, and the file name is
        // "record.dat".
        const std::string comment = header ? v["Comment"] : "";
        const std::string name = header ? v["Name"] : "record.dat";
        const u8 none = 0;
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        u8 rc = 9;
        const std::string printed = run_with_stdout(
            [&] {
                return write_padded_data(
                    ctx.get(), name.c_str(), out, static_cast<u32>(data.size()),
                    data.empty() ? &none : data.data(), padded, padding.data(),
                    static_cast<u8>(num(v["Printable"])), record.data(), encrypted.data(),
                    pad.data(), scratch.data(), randoms.data(), header,
                    header ? comment.c_str() : nullptr, gen, really);
            },
            &rc);
        SCOPED_TRACE("data " + std::to_string(data.size()) + " bytes, padded " + v["Padded"] +
                     ", printable " + v["Printable"] + reading(v));
        EXPECT_EQ(std::to_string(rc), v["Result"]) << printed;
        // Record and Encrypted are compared over padded + 4 bytes, and only when both the routine
        // and the model report 1.
        if (rc == 1 && v["Result"] == "1") {
            EXPECT_EQ(to_hex(record.data(), padded + 4), v["Record"]);
            EXPECT_EQ(to_hex(encrypted.data(), padded + 4), v["Encrypted"]);
            EXPECT_EQ(mask_timestamp(stream_text(out)), as_text(hex_bytes(v["Text"])));
        }
        // The file is closed before the draw checks, which count every number the write took from
        // either slot.
        std::fclose(out);
        EXPECT_EQ(next_number(ctx.get(), gen), v["Next"]);
        EXPECT_EQ(next_number(ctx.get(), really), v["NextReally"]);
    }
}

TEST(ki_records_model, read_padded_data_reads_the_models_records_in_order) {
    for (auto v : vectors_of("read_padded_data")) {
        auto ctx = crypt_ctx();
        const u32 gen = num(v["Gen"]);
        seed_from_text(ctx.get(), gen, hex_bytes(v["Seed"]));
        std::FILE* in = stream_of(hex_bytes(v["Text"]));
        ASSERT_NE(in, nullptr);
        // Read k takes its fields with k appended, such as Max0, Result0 and Header0 for the first
        // read, and each read goes on from where the last one stopped in the stream.
        const int reads = static_cast<int>(num(v["Reads"]));
        for (int k = 0; k < reads; ++k) {
            const std::string K = std::to_string(k);
            SCOPED_TRACE("read " + K + reading(v));
            const u32 max = num(v["Max" + K]);
            std::vector<u8> enc(max + 4), dec(max + 4), pad(max + 4), scratch(max + 4);
            std::vector<u32> randoms(8 * (max + 4));
            // Data holds at least 257 bytes prefilled with 0x5a; length starts at 0x5a5a5a5a and
            // the flags at 9, so a value left untouched is compared as that.
            std::vector<u8> data(std::max<u32>(max, 256) + 1, 0x5a);
            u32 length = 0x5a5a5a5a;
            u8 no_data = 9;
            u8 wrong_length = 9;
            u8 rc = 9;
            const std::string printed = run_with_stdout(
                [&] {
                    return read_padded_data(ctx.get(), "record.dat", in, &length, data.data(), max,
                                            enc.data(), dec.data(), pad.data(), scratch.data(),
                                            randoms.data(), static_cast<u8>(num(v["Header" + K])),
                                            &no_data, static_cast<u8>(num(v["Substitute" + K])),
                                            &wrong_length, gen);
                },
                &rc);
            EXPECT_EQ(std::to_string(rc), v["Result" + K]) << printed;
            EXPECT_EQ(std::to_string(wrong_length), v["WrongLength" + K]);
            // NoData and DataLength are compared only when the vector records them; WrongLength is
            // compared for every read.
            if (v.count("NoData" + K)) {
                EXPECT_EQ(std::to_string(no_data), v["NoData" + K]);
            }
            if (v.count("DataLength" + K)) {
                EXPECT_EQ(std::to_string(length), v["DataLength" + K]);
                // "-" means no data; the hex has two digits per byte, so "0a0b" compares the first
                // 2 bytes of data.
                const std::string want = v["Data" + K] == "-" ? "" : v["Data" + K];
                EXPECT_EQ(to_hex(data.data(), want.size() / 2), want);
            }
            // The message is required only when the model expects this read to fail with a wrong
            // length.
            if (v["Result" + K] == "0" && v["WrongLength" + K] == "1") {
                EXPECT_NE(printed.find("read_padded_data(): actual data length too long!"),
                          std::string::npos)
                    << printed;
            }
        }
        std::fclose(in);
        // Checked once after all the reads, so the total draws of the whole sequence must match.
        EXPECT_EQ(next_number(ctx.get(), gen), v["Next"]);
    }
}
