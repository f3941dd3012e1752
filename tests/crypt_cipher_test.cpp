/*
 * Checks the array ciphers by round trip and by their draw counts. Every pad kind with every
 * plain-text transform encrypts two chunks, the first re-keying and the second continuing. The
 * test then reseeds slot 0 with the same seed, decrypts, and requires the plaintext back and the
 * same number of draws. That number must equal pad_draws plus rekey_draws. Other tests pin down
 * pad content: direct pad bytes and the keyspace pad are checked against numbers drawn from a
 * second slot seeded alike, and the keyspace pad also against worked examples and an independent
 * Python formula. Still other tests cover uniform pad byte counts, keyspace segment draws, the
 * refusal of partial AES blocks, and the messages printed for each bad argument.
 */
#include "crypt/crypt_cipher.h"
#include "crypt/crypt_random.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

// Byte i is (i*167 + salt*13 + (i>>7)) mod 256. For example salt 1 gives 13 at index 0 and 180 at
// index 1. Salts 1 and 2 differ by 13 at every index, so the two chunks of a case never share a
// byte position's value.
std::vector<u8> pattern(std::size_t n, u32 salt) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<u8>((i * 167 + salt * 13 + (i >> 7)) & 0xFF);
    }
    return v;
}

// Each byte is the low 8 bits of (i*2654435761 mod 2^32) >> 13. Example: ks[0] = 0, and ks[1] =
// 324027 mod 256 = 187.
std::vector<u8> keyspace_pattern() {
    std::vector<u8> ks(keyspace_size);
    for (u32 i = 0; i < keyspace_size; ++i) {
        ks[i] = static_cast<u8>((i * 2654435761u) >> 13);
    }
    return ks;
}

enum class pad_kind { none, simple_direct, simple_scrambled, uniform, keyspace };

const char* pad_name(pad_kind p) {
    switch (p) {
    case pad_kind::none:
        return "PadNone";
    case pad_kind::simple_direct:
        return "PadSimpleDirect";
    case pad_kind::simple_scrambled:
        return "PadSimpleScrambled";
    case pad_kind::uniform:
        return "PadUniform";
    default:
        return "PadKeyspace";
    }
}

// Everything a caller owns between calls: buffers and the three transform keys.
struct cipher_rig {
    std::vector<u8> pad = std::vector<u8>(8192);
    std::vector<u8> scratch = std::vector<u8>(8192);
    std::vector<u32> pad_rnd = std::vector<u32>(8192);
    std::vector<u32> bls_key = std::vector<u32>(32768);
    std::unique_ptr<pvs_key_structure> pvs = std::make_unique<pvs_key_structure>();
    aes_key_structure aes{};
    std::vector<u8> keyspace = keyspace_pattern();

    // The null transform, like any method not listed, gets the BLS array as its key pointer.
    void* key_for(u32 method) {
        switch (method) {
        case plaintext_method_bls:
            return bls_key.data();
        case plaintext_method_pvs:
            return pvs.get();
        case plaintext_method_aes128:
            return &aes;
        default:
            return bls_key.data();
        }
    }

    // One call of the cipher that `p` selects. `in` may be consumed (keyspace, BLS).
    u8 run(global_context* ctx, pad_kind p, u32 flags, u8* in, u32 len, u8* out, u32 method,
           u8 rekey, u32 km) {
        void* key = key_for(method);
        switch (p) {
        case pad_kind::none:
            return null_crypt_array(ctx, flags, 0, in, len, key, rekey, km, out, method);
        case pad_kind::simple_direct:
        case pad_kind::simple_scrambled:
            return simple_crypt_array(ctx, flags, 0, in, len, pad.data(), scratch.data(), key,
                                      rekey, km, out, method, p == pad_kind::simple_direct ? 1 : 0);
        case pad_kind::uniform:
            return uniform_crypt_array(ctx, flags, 0, in, len, scratch.data(),
                                       static_cast<u32>(scratch.size()), pad.data(), key, rekey, km,
                                       pad_rnd.data(), out, method);
        default:
            // Copy flag 0, so the keyspace cipher may overwrite `in`. Callers pass copies of their
            // plaintext.
            return crypt_w_keyspace(ctx, flags, pad.data(), in, out, len, 0, 0, keyspace.data(),
                                    scratch.data(), key, rekey, km, method);
        }
    }
};

// The draws one call of pad kind p takes on slot 0. Simple pads take one number per four bytes, so
// 15 bytes take 4. Uniform pads take the length rounded up to 256, minus one, so 300 takes 511 and
// 256 takes 255. Keyspace pads take whole 128-number segments, so 1 takes 128 and 4095 takes 4096.
u64 pad_draws(pad_kind p, u32 len) {
    switch (p) {
    case pad_kind::none:
        return 0;
    case pad_kind::simple_direct:
    case pad_kind::simple_scrambled:
        return (len + 3) / 4;
    case pad_kind::uniform:
        return (u64{len} + 255) / 256 * 256 - 1;
    default:
        return (u64{len} + 127) / 128 * 128;
    }
}

// The extra draws of a re-keying call. BLS takes 8*len-1, so 16 bytes take 127. PVS takes a fixed
// 768*255 = 195840 at any length. AES takes 8, and the null transform none.
u64 rekey_draws(u32 method, u32 len) {
    switch (method) {
    case plaintext_method_bls:
        return 8 * u64{len} - 1;
    case plaintext_method_pvs:
        return 768 * 255;
    case plaintext_method_aes128:
        return 8;
    default:
        return 0;
    }
}

constexpr pad_kind all_pads[] = {pad_kind::none, pad_kind::simple_direct,
                                 pad_kind::simple_scrambled, pad_kind::uniform, pad_kind::keyspace};
constexpr u32 all_methods[] = {plaintext_method_null, plaintext_method_bls, plaintext_method_pvs,
                               plaintext_method_aes128};

} // namespace

// Two chunks per case: the first re-keys (key modifier 0), the second continues
// with the same key and a non-zero modifier (BLS start, PVS position, AES chain).
TEST(array_ciphers, every_pad_with_every_transform_decrypts_what_it_encrypted) {
    const u32 lengths[] = {1, 15, 16, 255, 256, 4095, 4096};
    for (pad_kind p : all_pads) {
        for (u32 method : all_methods) {
            for (u32 len : lengths) {
                // AES lengths that are not whole blocks are skipped here; a later test checks that
                // they are refused.
                if (method == plaintext_method_aes128 && len % 16 != 0) {
                    continue;
                }
                SCOPED_TRACE(std::string(pad_name(p)) + " method " + std::to_string(method) +
                             " len " + std::to_string(len));
                auto ctx = crypt_ctx();
                cipher_rig rig;
                const std::vector<u8> pt1 = pattern(len, 1), pt2 = pattern(len, 2);
                // Copies go to the ciphers, because keyspace and BLS may consume their input. pt1
                // and pt2 stay as the reference.
                std::vector<u8> in1 = pt1, in2 = pt2;
                std::vector<u8> ct1(len), ct2(len);
                seed(ctx.get(), 0, 77);
                ASSERT_EQ(rig.run(ctx.get(), p, crypt_flag_encrypt, in1.data(), len, ct1.data(),
                                  method, 1, 0),
                          1);
                // After the first call: the draws of one pad plus one re-keying.
                EXPECT_EQ(draws(ctx.get(), 0), pad_draws(p, len) + rekey_draws(method, len));
                ASSERT_EQ(rig.run(ctx.get(), p, crypt_flag_encrypt, in2.data(), len, ct2.data(),
                                  method, 0, 16),
                          1);
                const u64 enc_draws = draws(ctx.get(), 0);
                // The second call passes rekey 0, so it adds only a second pad's draws.
                EXPECT_EQ(enc_draws, 2 * pad_draws(p, len) + rekey_draws(method, len));
                // Checked only where a pad or a transform actually applies, since PadNone with the
                // null transform copies its input.
                if (len >= 16 && (p != pad_kind::none || method != plaintext_method_null)) {
                    EXPECT_NE(ct1, pt1);
                }

                std::vector<u8> back1(len), back2(len);
                // Reseeding to the same value replays the numbers drawn during encryption in the
                // same order. That is what lets each pad and key be rebuilt for decryption.
                seed(ctx.get(), 0, 77);
                ASSERT_EQ(rig.run(ctx.get(), p, crypt_flag_decrypt, ct1.data(), len, back1.data(),
                                  method, 1, 0),
                          1);
                ASSERT_EQ(rig.run(ctx.get(), p, crypt_flag_decrypt, ct2.data(), len, back2.data(),
                                  method, 0, 16),
                          1);
                // Decryption has to consume exactly as many draws as encryption did.
                EXPECT_EQ(draws(ctx.get(), 0), enc_draws);
                EXPECT_EQ(back1, pt1);
                EXPECT_EQ(back2, pt2);
            }
        }
    }
}

TEST(array_ciphers, null_pad_with_null_transform_copies_in_both_directions) {
    auto ctx = crypt_ctx();
    cipher_rig rig;
    seed(ctx.get(), 0, 1);
    std::vector<u8> in = pattern(100, 5), out(100);
    // Both directions copy the input unchanged. The re-key request draws nothing for the null
    // method, so the count stays 0.
    for (u32 flags : {crypt_flag_encrypt, crypt_flag_decrypt}) {
        ASSERT_EQ(null_crypt_array(ctx.get(), flags, 0, in.data(), 100, rig.bls_key.data(), 1, 0,
                                   out.data(), plaintext_method_null),
                  1);
        EXPECT_EQ(out, in);
    }
    EXPECT_EQ(draws(ctx.get(), 0), 0u);
}

// Slot 1 is seeded like slot 0, so its first three numbers are the ones the pad took. Ten bytes
// need ceil(10/4) = 3 numbers. The input is zero and the method null, so the output is the pad
// itself. Byte i is byte i%4 of r[i/4], counted from the most significant end; for example out[5]
// = r[1] >> 16.
TEST(array_ciphers, direct_simple_pad_is_the_numbers_big_endian) {
    auto ctx = crypt_ctx();
    cipher_rig rig;
    seed(ctx.get(), 0, 4);
    seed(ctx.get(), 1, 4);
    std::vector<u8> in(10, 0), out(10);
    ASSERT_EQ(simple_crypt_array(ctx.get(), crypt_flag_encrypt, 0, in.data(), 10, rig.pad.data(),
                                 rig.scratch.data(), rig.bls_key.data(), 0, 0, out.data(),
                                 plaintext_method_null, 1),
              1);
    u32 r[3];
    ASSERT_EQ(fill_random_array(ctx.get(), 1, r, 3), 1);
    for (u32 i = 0; i < 10; ++i) {
        EXPECT_EQ(out[i], static_cast<u8>(r[i / 4] >> (24 - 8 * (i % 4)))) << i;
    }
}

TEST(array_ciphers, uniform_pad_holds_every_byte_value_equally_often) {
    for (u32 len : {256u, 300u, 4096u}) {
        auto ctx = crypt_ctx();
        cipher_rig rig;
        seed(ctx.get(), 0, len);
        std::vector<u8> pad(len);
        ASSERT_EQ(generate_uniform_pad(ctx.get(), 0, rig.pad_rnd.data(), pad.data(), len,
                                       rig.scratch.data(), static_cast<u32>(rig.scratch.size())),
                  1);
        // The length rounded up to 256: 300 gives 512, so 511 draws.
        const u32 n = (len + 255) / 256 * 256;
        EXPECT_EQ(draws(ctx.get(), 0), n - 1u);
        // Only whole multiples of 256 are checked for counts; each value then appears len/256
        // times, which is 16 for 4096. With 300 the pad is only the head of a 512-byte run.
        if (len % 256 == 0) {
            std::vector<u32> count(256, 0);
            for (u8 b : pad) {
                ++count[b];
            }
            EXPECT_EQ(count, std::vector<u32>(256, len / 256));
        }
        // The working array is the full shuffled run; the pad is its head.
        EXPECT_EQ(std::memcmp(pad.data(), rig.scratch.data(), len), 0);
    }
    // Slot 0 is never seeded for this call. A 300-byte input asks for a working size of 512, so
    // scratch size 511 gives 0 and the printed message.
    auto ctx = crypt_ctx();
    cipher_rig rig;
    std::vector<u8> in(300), out(300);
    std::string msg = capture_stdout([&] {
        EXPECT_EQ(uniform_crypt_array(ctx.get(), 1, 0, in.data(), 300, rig.scratch.data(), 511,
                                      rig.pad.data(), rig.bls_key.data(), 1, 0, rig.pad_rnd.data(),
                                      out.data(), plaintext_method_null),
                  0);
    });
    EXPECT_NE(
        msg.find(
            "uniform_crypt_array(): Scratch array size too small (got 511, need at least 512)"),
        std::string::npos)
        << msg;
}

TEST(array_ciphers, keyspace_pad_bytes_match_worked_examples) {
    struct row {
        u32 r;
        u32 ks_index;
    };
    const std::vector<row> rows{{0x12345678u, 0x456}, {0x12B45678u, 0x8AC}};
    for (const row& x : rows) {
        auto ctx = crypt_ctx();
        seed(ctx.get(), 0, 2);
        std::vector<u8> ks = keyspace_pattern();
        isaac_ctx& g = get_crypt(ctx.get())->rnd_gen[0].generator;
        // Points the generator at one chosen value, so the first keyspace byte depends only on
        // x.r.
        g.randcnt = 255;
        g.randrsl[254] = x.r; // the next number drawn
        std::vector<u8> pad(128);
        ASSERT_EQ(generate_rnd_pad_seg(ctx.get(), pad.data(), 1, ks.data(), 0), 1);
        // Following the formula in the Python test: for 0x12345678, c = 0x78^0x12 = 0x6A, and
        // rotating left by (r>>20)&7 = 3 gives 0x53. The offset is (r>>8)&0xFFF = 0x456, and bit
        // 23 is clear. For 0x12B45678 bit 23 is set, so the offset is rotated left one place
        // within 12 bits, giving 0x8AC.
        EXPECT_EQ(pad[0], static_cast<u8>(0x53 ^ ks[x.ks_index])) << std::hex << x.r;
    }
}

TEST(array_ciphers, keyspace_pad_matches_an_independent_python_computation) {
    auto ctx = crypt_ctx();
    temp_dir dir;
    seed(ctx.get(), 0, 19);
    // Slot 1 is seeded like slot 0, so the 384 numbers drawn from it below are the ones the pad
    // used.
    seed(ctx.get(), 1, 19);
    std::vector<u8> ks = keyspace_pattern();
    std::vector<u8> pad(512);
    // 300 bytes need three 128-number segments, so 384 draws. All 384 pad bytes are compared,
    // including those past the requested length, which is why the pad array is 512 bytes.
    ASSERT_EQ(generate_rnd_pad_seg(ctx.get(), pad.data(), 300, ks.data(), 0), 1);
    EXPECT_EQ(draws(ctx.get(), 0), 384u);
    std::vector<u32> r(384);
    ASSERT_EQ(fill_random_array(ctx.get(), 1, r.data(), 384), 1);
    std::ostringstream nums;
    for (u32 v : r) {
        nums << v << "\n";
    }
    write_file(dir.file("nums"), nums.str());
    write_file(dir.file("ks"), std::string(ks.begin(), ks.end()));
    const std::string script = dir.file("pad.py");
    // Per number: XOR the low and top bytes, rotate left by bits 20..22, and take bits 8..19 as
    // the keyspace offset, rotated left one place within 12 bits when bit 23 is set. The pad byte
    // is that value XOR ks[offset].
    write_file(script, "import sys\n"
                       "ks = open(sys.argv[2], 'rb').read()\n"
                       "out = []\n"
                       "for line in open(sys.argv[1]):\n"
                       "    r = int(line)\n"
                       "    c = (r ^ (r >> 24)) & 0xFF\n"
                       "    s = (r >> 20) & 7\n"
                       "    c = ((c << s) | (c >> (8 - s))) & 0xFF\n"
                       "    o = (r >> 8) & 0xFFF\n"
                       "    if r & (1 << 23):\n"
                       "        o = ((o & 0x7FF) << 1) | (o >> 11)\n"
                       "    out.append('%02x' % (c ^ ks[o]))\n"
                       "print(''.join(out))\n");
    std::string want;
    ASSERT_EQ(
        run_shell("python3 '" + script + "' '" + dir.file("nums") + "' '" + dir.file("ks") + "'",
                  &want),
        0);
    std::string got;
    for (u32 i = 0; i < 384; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", pad[i]);
        got += b;
    }
    // print adds a newline, so one is appended to the C++ side before comparing.
    EXPECT_EQ(got + "\n", want);
}

TEST(array_ciphers, keyspace_pad_draws_whole_segments_of_128) {
    struct row {
        u32 len;
        u64 draws;
    };
    // Every length rounds up to whole 128-draw segments. Length 0 still draws one segment when the
    // pad function is called directly.
    const std::vector<row> rows{{1, 128}, {128, 128}, {129, 256}, {4096, 4096}, {0, 128}};
    for (const row& x : rows) {
        auto ctx = crypt_ctx();
        seed(ctx.get(), 0, 6);
        std::vector<u8> ks = keyspace_pattern(), pad(4096);
        ASSERT_EQ(generate_rnd_pad_seg(ctx.get(), pad.data(), x.len, ks.data(), 0), 1);
        EXPECT_EQ(draws(ctx.get(), 0), x.draws) << x.len;
    }
    // The cipher itself draws nothing for an empty array.
    auto ctx = crypt_ctx();
    cipher_rig rig;
    seed(ctx.get(), 0, 6);
    u8 one = 0x55;
    // A zero-length cipher call draws nothing and leaves the byte alone, even with re-keying asked
    // for.
    EXPECT_EQ(rig.run(ctx.get(), pad_kind::keyspace, crypt_flag_encrypt, &one, 0, &one,
                      plaintext_method_bls, 1, 0),
              1);
    EXPECT_EQ(draws(ctx.get(), 0), 0u);
    EXPECT_EQ(one, 0x55);
}

TEST(array_ciphers, keyspace_cipher_with_bls_consumes_the_input_unless_copying) {
    for (u8 copy : {0, 1}) {
        auto ctx = crypt_ctx();
        cipher_rig rig;
        seed(ctx.get(), 0, 8);
        const std::vector<u8> pt = pattern(256, 3);
        std::vector<u8> in = pt, out(256);
        ASSERT_EQ(crypt_w_keyspace(ctx.get(), crypt_flag_encrypt, rig.pad.data(), in.data(),
                                   out.data(), 256, copy, 0, rig.keyspace.data(),
                                   rig.scratch.data(), rig.bls_key.data(), 1, 0,
                                   plaintext_method_bls),
                  1);
        // With copy flag 0 the source is overwritten, and each output byte is the overwritten
        // source byte XOR the pad byte. With copy flag 1 the source is left as it was.
        if (copy == 0) {
            EXPECT_NE(in, pt);
            for (u32 i = 0; i < 256; ++i) {
                EXPECT_EQ(out[i], static_cast<u8>(in[i] ^ rig.pad[i]));
            }
        } else {
            EXPECT_EQ(in, pt);
        }
    }
}

TEST(array_ciphers, aes_with_a_partial_block_is_refused_before_the_pad_is_drawn) {
    for (pad_kind p : all_pads) {
        auto ctx = crypt_ctx();
        cipher_rig rig;
        seed(ctx.get(), 0, 3);
        std::fill(rig.pad.begin(), rig.pad.end(), 0xEE);
        // 40 bytes is two blocks and a half. The 0xEE fills in out and pad show that a refused
        // call writes to neither.
        std::vector<u8> in = pattern(40, 1), out(48, 0xEE);
        u8 rc = 2;
        std::string msg = capture_stdout([&] {
            rc = rig.run(ctx.get(), p, crypt_flag_encrypt, in.data(), 40, out.data(),
                         plaintext_method_aes128, 1, 0);
        });
        EXPECT_EQ(rc, 0) << pad_name(p);
        // The message is matched from "(): " on, so the same text is accepted from whichever
        // cipher function printed it.
        EXPECT_NE(msg.find("(): Length must be a multiple of 16 bytes with AES128 (input is 40)"),
                  std::string::npos)
            << msg;
        // Every pad kind refuses before drawing anything.
        EXPECT_EQ(draws(ctx.get(), 0), 0u);
        EXPECT_EQ(out, std::vector<u8>(48, 0xEE));
        EXPECT_EQ(rig.pad[0], 0xEE);
    }
}

TEST(array_ciphers, ciphers_check_their_arguments_in_order) {
    auto ctx = crypt_ctx();
    cipher_rig rig;
    global_context* c = ctx.get();
    u8 buf[16] = {};
    u8* pad = rig.pad.data();
    u8* scr = rig.scratch.data();
    u32* rnd = rig.pad_rnd.data();
    void* key = rig.bls_key.data();
    const u8* ks = rig.keyspace.data();
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    // Each row breaks exactly one argument and expects its own message. Flags 3 gives the both-set
    // message, and flags 0 the none-set one. Generator IDs above 3 are rejected, and so are
    // methods 0, 5 and 9. A zero-length simple call fails through get_random_bytes(). The keyspace
    // cipher caps data at 4096 bytes. A 257-byte uniform pad needs a 512-byte working array. A
    // null context prints a message wrapped in newlines and without "()".
    const std::vector<row> rows{
        {[&] { return null_crypt_array(c, 3, 0, buf, 16, key, 0, 0, buf, 1); },
         "null_crypt_array(): Must specify either encrypt or decrypt -- not both"},
        {[&] { return null_crypt_array(c, 0, 0, buf, 16, key, 0, 0, buf, 1); },
         "null_crypt_array(): Must specify either encrypt or decrypt -- both missing"},
        {[&] { return null_crypt_array(c, 1, 4, buf, 16, key, 0, 0, buf, 1); },
         "null_crypt_array(): Generator ID too high.  Max is 3 (input is 4)"},
        {[&] { return null_crypt_array(c, 1, 0, nullptr, 16, key, 0, 0, buf, 1); },
         "null_crypt_array(): Invalid null input array pointer"},
        {[&] { return null_crypt_array(c, 1, 0, buf, 16, nullptr, 0, 0, buf, 1); },
         "null_crypt_array(): Invalid null plain text key data pointer"},
        {[&] { return null_crypt_array(c, 1, 0, buf, 16, key, 0, 0, nullptr, 1); },
         "null_crypt_array(): Invalid null output array pointer"},
        {[&] { return null_crypt_array(c, 1, 0, buf, 16, key, 0, 0, buf, 5); },
         "null_crypt_array(): Invalid plain-text encryption method 5"},
        {[&] { return null_crypt_array(c, 1, 0, buf, 16, key, 0, 0, buf, 0); },
         "null_crypt_array(): Invalid plain-text encryption method 0"},
        {[&] { return simple_crypt_array(c, 1, 7, buf, 16, pad, scr, key, 0, 0, buf, 1, 0); },
         "simple_crypt_array(): Generator ID too high.  Max is 3 (input is 7)"},
        {[&] { return simple_crypt_array(c, 1, 0, buf, 16, nullptr, scr, key, 0, 0, buf, 1, 0); },
         "simple_crypt_array(): Invalid null padding array pointer"},
        {[&] { return simple_crypt_array(c, 1, 0, buf, 16, pad, nullptr, key, 0, 0, buf, 1, 0); },
         "simple_crypt_array(): Invalid null scratch array pointer"},
        {[&] { return simple_crypt_array(c, 1, 0, buf, 0, pad, scr, key, 0, 0, buf, 1, 0); },
         "simple_crypt_array(): Call to get_random_bytes() failed"},
        {[&] {
             return uniform_crypt_array(c, 1, 0, buf, 0, scr, 4096, pad, key, 0, 0, rnd, buf, 1);
         },
         "uniform_crypt_array(): Input array must contain at least one byte"},
        {[&] {
             return uniform_crypt_array(c, 1, 0, buf, 16, nullptr, 4096, pad, key, 0, 0, rnd, buf,
                                        1);
         },
         "uniform_crypt_array(): Invalid null scratch array pointer"},
        {[&] {
             return uniform_crypt_array(c, 1, 0, buf, 16, scr, 4096, pad, key, 0, 0, nullptr, buf,
                                        1);
         },
         "uniform_crypt_array(): Invalid null pad-generation random array pointer"},
        {[&] { return crypt_w_keyspace(c, 1, nullptr, buf, buf, 16, 0, 0, ks, scr, key, 0, 0, 1); },
         "crypt_w_keyspace(): Invalid null pad array pointer"},
        {[&] { return crypt_w_keyspace(c, 1, pad, nullptr, buf, 16, 0, 0, ks, scr, key, 0, 0, 1); },
         "crypt_w_keyspace(): Invalid null source array pointer"},
        {[&] { return crypt_w_keyspace(c, 1, pad, buf, nullptr, 16, 0, 0, ks, scr, key, 0, 0, 1); },
         "crypt_w_keyspace(): Invalid null destination array pointer"},
        {[&] { return crypt_w_keyspace(c, 1, pad, buf, buf, 4097, 0, 0, ks, scr, key, 0, 0, 1); },
         "crypt_w_keyspace(): Data Size limit is 4096 (input value is 4097)"},
        {[&] {
             return crypt_w_keyspace(c, 1, pad, buf, buf, 16, 0, 0, nullptr, scr, key, 0, 0, 1);
         },
         "crypt_w_keyspace(): Invalid null keyspace array pointer"},
        {[&] { return crypt_w_keyspace(c, 1, pad, buf, buf, 16, 0, 0, ks, scr, key, 0, 0, 9); },
         "crypt_w_keyspace(): Invalid plain-text encryption method 9"},
        {[&] { return generate_rnd_pad_seg(c, pad, 4097, ks, 0); },
         "generate_rnd_pad_seg(): Pad Length must be between 0 and 4096 (input is 4097)"},
        {[&] { return generate_rnd_pad_seg(c, pad, 16, ks, 4); },
         "generate_rnd_pad_seg(): Generator ID too high.  Max is 3 (input is 4)"},
        {[&] { return generate_uniform_pad(c, 0, rnd, pad, 0, scr, 4096); },
         "generate_uniform_pad(): Must request at least one byte"},
        {[&] { return generate_uniform_pad(c, 0, rnd, pad, 257, scr, 256); },
         "generate_uniform_pad(): Working array size too small (got 256, need at least 512)"},
        {[&] { return null_crypt_array(nullptr, 1, 0, buf, 16, key, 0, 0, buf, 1); },
         "\nnull_crypt_array: Invalid null global context pointer\n"},
    };
    for (const row& r : rows) {
        // rc starts at 2, so a row only passes if the call actually ran and returned 0.
        u8 rc = 2;
        std::string out = capture_stdout([&] { rc = r.call(); });
        EXPECT_EQ(rc, 0) << r.message;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.message << "\n" << out;
    }
}
