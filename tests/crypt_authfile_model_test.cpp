// The auth block and the passphrase file against their independent model
// (tests/data/authfile_model.py, vectors in authfile_model.vec): both password
// transforms, the blocks and the text write_auth_block writes (time stamp
// masked), the generator state it leaves, and generate_auth_file's file for a
// typed passphrase. Every written text is also checked back: the right password
// opens it, another password or the other transform does not.
#include "crypt/crypt_authfile.h"
#include "support/crypt_fixture.h"
#include "support/model_test_util.h"
#include "support/test_util.h"
#include "support/test_vectors.h"
#include "tamro/tamro_context.h"

#include <gtest/gtest.h>

#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tamro_test;

namespace {

using vec = std::map<std::string, std::string>;

// Adds a tamro_context with interactive_mode cleared in tamro_slot of a crypt test context; the
// auth-file routines are run with this context here.
std::unique_ptr<global_context> auth_ctx() {
    auto ctx = crypt_ctx();
    auto t = std::make_unique<tamro_context>();
    t->interactive_mode = 0;
    ctx->slots[tamro_slot] = std::move(t);
    return ctx;
}

std::vector<vec> vectors_of(const std::string& routine) {
    std::vector<vec> out;
    for (const auto& v : read_vectors("authfile_model.vec")) {
        if (v.at("Routine") == routine) {
            out.push_back(v);
        }
    }
    // An empty selection fails the test, so a misspelled routine name or a missing section cannot
    // pass with zero cases.
    EXPECT_FALSE(out.empty()) << routine;
    return out;
}

password_transform_fn transform_named(const std::string& name) {
    // Any name other than "01" selects transform 02.
    return name == "01" ? transform_password_01 : transform_password_02;
}

password_transform_fn other_transform(const std::string& name) {
    return name == "01" ? transform_password_02 : transform_password_01;
}

// The work arrays of one auth block of L bytes.
struct block_buffers {
    explicit block_buffers(u32 l)
        : base_a(l), base_b(l), enc_a(l), enc_b(l), pad(l), scratch(l), key(8 * l) {}
    std::vector<u8> base_a, base_b, enc_a, enc_b, pad, scratch;
    std::vector<u32> key;
};

// validate_auth_block over `text`: its result and verdict, and base block A.
struct verdict {
    u8 result = 0;
    // 9 is neither verdict, so a call that never sets ok is caught.
    u8 ok = 9;
    std::vector<u8> base;
};

// result says whether validate_auth_block itself completed; ok says whether the text opened with
// the given password and transform. The tests below expect result 1 even when ok is 0.
verdict check_block(global_context* ctx, const std::vector<u8>& text, u32 l,
                    const std::vector<u8>& password, password_transform_fn transform,
                    u8 read_header, u32 id) {
    verdict v;
    block_buffers b(l);
    // The altered and scratch password copies get one byte beyond the password's length.
    std::vector<char> altered(password.size() + 1), temp(password.size() + 1);
    std::FILE* in = stream_of(text);
    v.result = validate_auth_block(ctx, "auth.dat", in, l, b.base_a.data(), b.base_b.data(),
                                   b.enc_a.data(), b.enc_b.data(), b.pad.data(), b.scratch.data(),
                                   b.key.data(), reinterpret_cast<const char*>(password.data()),
                                   static_cast<u32>(password.size()), altered.data(), temp.data(),
                                   transform, read_header, id, &v.ok);
    std::fclose(in);
    // Base block A is copied out before the buffers are destroyed at return.
    v.base = b.base_a;
    return v;
}

} // namespace

TEST(authfile_model, transforms_give_the_models_bytes) {
    auto ctx = auth_ctx();
    for (const std::string name : {"01", "02"}) {
        for (auto v : vectors_of("transform_password_" + name)) {
            const auto pw = hex_bytes(v["Password"]);
            std::vector<char> out(pw.size() + 1, '\x5a');
            ASSERT_EQ(transform_named(name)(ctx.get(), reinterpret_cast<const char*>(pw.data()),
                                            static_cast<s32>(pw.size()), out.data()),
                      1);
            EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(out.data()), pw.size()), v["Out"])
                << name << " " << v["Password"];
            EXPECT_EQ(out[pw.size()], '\x5a') << "wrote past the password's length";
        }
    }
}

TEST(authfile_model, write_auth_block_writes_the_models_text) {
    for (auto v : vectors_of("write_auth_block")) {
        SCOPED_TRACE(v["Name"] + " L=" + v["Length"] + " transform " + v["Transform"]);
        auto ctx = auth_ctx();
        const u32 l = static_cast<u32>(std::stoul(v["Length"]));
        const u32 gen = static_cast<u32>(std::stoul(v["Gen"]));
        const u32 really = static_cast<u32>(std::stoul(v["ReallyGen"]));
        // Both generators are seeded from the model's seed text under the ids it names, so draws
        // during the write follow the model.
        seed_from_text(ctx.get(), gen, hex_bytes(v["GenSeed"]));
        seed_from_text(ctx.get(), really, hex_bytes(v["ReallySeed"]));
        const u8 have_base = static_cast<u8>(std::stoul(v["HaveBase"]));
        const u8 header = static_cast<u8>(std::stoul(v["Header"]));
        const auto password = hex_bytes(v["Password"]);
        block_buffers b(l);
        if (have_base) {
            b.base_a = hex_bytes(v["Base"]);
        }
        // Here the copies are exactly the password's length, one byte shorter than in check_block.
        std::vector<char> altered(password.size()), temp(password.size());
        const std::string comment = header ? v["Comment"] : "";
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(write_auth_block(ctx.get(), v["Name"].c_str(), out, l, b.base_a.data(), have_base,
                                   b.enc_a.data(), b.pad.data(), b.scratch.data(), b.key.data(),
                                   reinterpret_cast<const char*>(password.data()),
                                   static_cast<u32>(password.size()), altered.data(), temp.data(),
                                   transform_named(v["Transform"]), header,
                                   header ? comment.c_str() : nullptr, gen, really),
                  1);
        // The written text is compared after its time stamp is masked.
        EXPECT_EQ(mask_timestamp(stream_text(out)), as_text(hex_bytes(v["Text"])));
        std::fclose(out);
        EXPECT_EQ(to_hex(b.base_a.data(), l), v["Base"]);
        // Both blocks go through the one output array, block B last.
        EXPECT_EQ(to_hex(b.enc_a.data(), l), v["BlockB"]);
        // Equal next numbers show that each generator consumed exactly as many draws as the model
        // did.
        EXPECT_EQ(next_number(ctx.get(), gen), v["NextGen"]);
        EXPECT_EQ(next_number(ctx.get(), really), v["NextReally"]);

        // The model's text opens with the password and the transform, and with nothing else.
        const auto text = hex_bytes(v["Text"]);
        const password_transform_fn t = transform_named(v["Transform"]);
        // The check uses the same L, header flag and generator id the block was written with.
        verdict right = check_block(ctx.get(), text, l, password, t, header, gen);
        EXPECT_EQ(right.result, 1);
        EXPECT_EQ(right.ok, 1);
        EXPECT_EQ(to_hex(right.base.data(), l), v["Base"]);
        auto wrong = password;
        // Flipping the low bit of the last byte changes the password by one bit; the call must
        // still complete (result 1) while rejecting the text (ok 0).
        wrong.back() ^= 0x01;
        verdict bad_pw = check_block(ctx.get(), text, l, wrong, t, header, gen);
        EXPECT_EQ(bad_pw.result, 1);
        EXPECT_EQ(bad_pw.ok, 0);
        verdict bad_t =
            check_block(ctx.get(), text, l, password, other_transform(v["Transform"]), header, gen);
        EXPECT_EQ(bad_t.result, 1);
        EXPECT_EQ(bad_t.ok, 0);
        if (l > 256) {
            // A block of L bytes checked as a block of 256 has the wrong size.
            verdict short_l = check_block(ctx.get(), text, 256, password, t, header, gen);
            EXPECT_EQ(short_l.result, 1);
            EXPECT_EQ(short_l.ok, 0);
        }
    }
}

TEST(authfile_model, generate_auth_file_writes_the_models_file) {
    for (auto v : vectors_of("generate_auth_file")) {
        SCOPED_TRACE("typed " + v["Typed"]);
        auto ctx = auth_ctx();
        temp_dir dir;
        // Generator ids 0 and 3 match the last two arguments given to generate_auth_file below.
        seed_from_text(ctx.get(), 0, hex_bytes(v["GenSeed"]));
        seed_from_text(ctx.get(), 3, hex_bytes(v["ReallySeed"]));
        auto typed = hex_bytes(v["Typed"]);
        // The newline ends the typed line that generate_auth_file reads from input_file.
        typed.push_back('\n');
        std::FILE* in = stream_of(typed);
        get_fwk(ctx.get())->input_file = in;
        block_buffers b(256);
        std::string printed;
        u8 rc = 9;
        printed = run_with_stdout(
            [&] {
                return generate_auth_file(ctx.get(), v["Name"].c_str(), dir.path().c_str(), 256,
                                          b.base_a.data(), b.enc_a.data(), b.pad.data(),
                                          b.scratch.data(), b.key.data(), transform_password_02, 0,
                                          3);
            },
            &rc);
        // stdin is restored before the stream is closed, so the context never holds a closed FILE.
        get_fwk(ctx.get())->input_file = stdin;
        std::fclose(in);
        // The vector stores the result as text, so rc is compared in decimal form.
        EXPECT_EQ(std::to_string(rc), v["Result"]) << printed;
        const std::string path = dir.file(v["Name"]);
        if (rc == 1) {
            EXPECT_EQ(mask_timestamp(read_file(path)), as_text(hex_bytes(v["Text"])));
            EXPECT_EQ(to_hex(b.base_a.data(), 256), v["Base"]);
            EXPECT_NE(printed.find("\n\nSuccessfully generated authorization / authentication "
                                   "file \"" +
                                   v["Name"] + "\".\n\n"),
                      std::string::npos)
                << printed;
        } else {
            // A refused passphrase leaves no file behind (written files are renamed
            // into place only when complete).
            struct stat st;
            EXPECT_NE(::stat(path.c_str(), &st), 0);
        }
        // Generator states are compared whether or not the passphrase was accepted.
        EXPECT_EQ(next_number(ctx.get(), 0), v["NextGen"]);
        EXPECT_EQ(next_number(ctx.get(), 3), v["NextReally"]);
        if (rc != 1) {
            continue;
        }

        // The file validates with the same passphrase and not with another one.
        for (const bool same : {true, false}) {
            auto line = hex_bytes(v["Typed"]);
            if (!same) {
                // The last character switches between 'x' and 'y', so the altered line always
                // differs from the typed one.
                line.back() = line.back() == 'x' ? 'y' : 'x';
            }
            line.push_back('\n');
            std::FILE* again = stream_of(line);
            get_fwk(ctx.get())->input_file = again;
            u8 ok = 9;
            u8 vrc = 9;
            const std::string out = run_with_stdout(
                [&] {
                    return validate_auth_file(ctx.get(), v["Name"].c_str(), dir.path().c_str(), 256,
                                              b.base_a.data(), b.base_b.data(), b.enc_a.data(),
                                              b.enc_b.data(), b.pad.data(), b.scratch.data(),
                                              b.key.data(), transform_password_02, 0, &ok);
                },
                &vrc);
            get_fwk(ctx.get())->input_file = stdin;
            std::fclose(again);
            EXPECT_EQ(vrc, 1) << out;
            // A wrong passphrase still lets validate_auth_file complete (vrc 1) but gives ok 0 and
            // prints the mismatch report.
            EXPECT_EQ(ok, same ? 1 : 0) << out;
            if (same) {
                EXPECT_EQ(to_hex(b.base_a.data(), 256), v["Base"]);
            } else {
                EXPECT_NE(out.find("validate_auth_file(): Decrypted data blocks do not match.\n"
                                   "  Authorization / Authentication file \"" +
                                   v["Name"] + "\" failed validation."),
                          std::string::npos)
                    << out;
            }
        }
    }
}
