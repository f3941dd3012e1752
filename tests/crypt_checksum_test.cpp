/*
 * Tests the checksum engine's single-digest entry points (compute_checksum, advanced_checksum) and
 * its multi-digest pass (multipart_multihash) against digests from outside tools. Known-answer
 * cases come from a vector file, and a second set is computed live by Python's hashlib. Each
 * digest is also run in parts and through the multihash path, and the results must match the
 * whole-message value. The remaining tests pin the refusal paths, checking both the 0 return and
 * the exact text printed to stdout, which run_with_stdout captures. One test hashes a 2^31 - 1
 * byte mapping to cover the top of the int length range.
 */
#include "crypt/crypt_checksum.h"
#include "support/digest_data.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <array>
#include <cctype>
#include <climits>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <vector>

using namespace tamro_test;

namespace {

using bytes = std::vector<u8>;

// Maps the first column of a vector-file line to its type code; load_vectors uses at(), so an
// unknown name throws std::out_of_range and aborts the test instead of being skipped.
const std::map<std::string, u32> type_by_name = {{"MD5", hst_md5},
                                                 {"SHA1", hst_sha1},
                                                 {"SHA-224", hst_sha224},
                                                 {"SHA-256", hst_sha256},
                                                 {"SHA-384", hst_sha384},
                                                 {"SHA-512", hst_sha512},
                                                 {"SHA3-224", hst_sha3_224},
                                                 {"SHA3-256", hst_sha3_256},
                                                 {"SHA3-384", hst_sha3_384},
                                                 {"SHA3-512", hst_sha3_512},
                                                 {"TBH", TBH},
                                                 {"TBHX", TBHX},
                                                 {"SHAKE-128", hst_shake128},
                                                 {"SHAKE-256", hst_shake256}};

// Linear search for the slot a type occupies in multihash_types; that slot also indexes the
// per-digest arrays and multihash_bits.
u32 index_of(u32 type) {
    for (u32 i = 0; i < multihash_count; ++i) {
        if (multihash_types[i] == type) {
            return i;
        }
    }
    // Not-found sentinel: callers index fixed arrays of size multihash_count with the result, so
    // only types present in multihash_types may be passed.
    return multihash_count;
}

// One line of the vector file: digest name, requested output length, message spec (expanded by
// message()) and expected hex digest, with type filled from type_by_name.
struct digest_case {
    std::string name;
    u32 type = 0;
    int outlen = 0;
    std::string msg;
    std::string expected;
};

// Reads whitespace-separated fields per line; blank lines and lines starting with '#' are skipped.
std::vector<digest_case> load_vectors(const std::string& file) {
    std::vector<digest_case> cases;
    std::ifstream in(std::string(TAMRO_TEST_DATA_DIR) + "/" + file);
    // EXPECT rather than ASSERT, so a missing file yields an empty list, which the caller then
    // rejects with ASSERT_FALSE(cases.empty()).
    EXPECT_TRUE(in.good()) << file;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        std::istringstream ls(line);
        digest_case c;
        ls >> c.name >> c.outlen >> c.msg >> c.expected;
        c.type = type_by_name.at(c.name);
        cases.push_back(c);
    }
    return cases;
}

// Feeds `data` in parts of the given sizes (cycling) through one context.
std::string hash_in_parts(global_context* ctx, u32 type, const bytes& data, int outlen,
                          const std::vector<int>& sizes) {
    // One context is reused across the init, input and final calls, so state must carry between
    // them.
    unified_checksum_context uc;
    // The buffer gets 16 guard bytes of 0xEE past the requested length so that writes beyond the
    // digest can be detected after finalising.
    bytes out(static_cast<std::size_t>(outlen) + 16, 0xEE);
    u32 actual = 0;
    // The init and final steps are given the same four-byte buffer. The result is compared only
    // with whole-message digests, so any effect those bytes had would show as a mismatch.
    const char init[] = "Init";
    EXPECT_EQ(
        advanced_checksum(ctx, &uc, checksum_init, init, 4, type, out.data(), outlen, &actual), 1);
    std::size_t off = 0;
    std::size_t k = 0;
    // Part sizes cycle through sizes and the last part is clipped to what remains. With sizes {7,
    // 4096, 1} and 10 bytes of data, the calls get 7 and then min(4096, 3) = 3 bytes.
    while (off < data.size()) {
        const std::size_t n = std::min<std::size_t>(
            static_cast<std::size_t>(sizes[k++ % sizes.size()]), data.size() - off);
        EXPECT_EQ(advanced_checksum(ctx, &uc, checksum_input, data.data() + off,
                                    static_cast<int>(n), type, out.data(), outlen, &actual),
                  1);
        off += n;
    }
    EXPECT_EQ(
        advanced_checksum(ctx, &uc, checksum_final, init, 4, type, out.data(), outlen, &actual), 1);
    // The reported length must equal the request, which holds for the fixed digests only when
    // outlen is already their natural size; the vector file and callers pass such lengths.
    EXPECT_EQ(actual, static_cast<u32>(outlen));
    // nothing written past the digest
    for (std::size_t i = actual; i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0xEE) << "byte " << i << " overwritten";
    }
    // Only the reported number of bytes is hex-encoded, so this compares exactly the digest.
    return to_hex(out.data(), actual);
}

} // namespace

// Every digest, whole and in parts, against values made by coreutils and
// openssl dgst (tests/data/digest_make.sh).
TEST(checksum_engine, matches_independent_tools_whole_and_in_parts) {
    auto ctx = make_context();
    const auto cases = load_vectors("digest_vectors.vec");
    ASSERT_FALSE(cases.empty());
    // Split patterns: one byte at a time; sizes that straddle 4096 by small amounts; and large
    // uneven parts, so each digest is fed across many internal block boundaries.
    const std::vector<std::vector<int>> splits = {{1}, {7, 4096, 1}, {4095, 2}, {1000, 3000, 4097}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + " " + c.msg + " outlen " + std::to_string(c.outlen));
        const bytes data = message(c.msg);
        const int len = static_cast<int>(data.size());
        bytes out(static_cast<std::size_t>(c.outlen));
        u32 actual = 0;
        // Each case is checked four ways: compute_checksum, advanced_checksum with checksum_all,
        // hash_in_parts under each split, and multipart_multihash with only this digest selected.
        ASSERT_EQ(
            compute_checksum(ctx.get(), ptr(data), len, c.type, out.data(), c.outlen, &actual), 1);
        EXPECT_EQ(to_hex(out.data(), actual), c.expected);

        unified_checksum_context uc;
        // Zeroing between runs keeps a stale correct digest from masking a call that wrote
        // nothing.
        std::fill(out.begin(), out.end(), 0);
        ASSERT_EQ(advanced_checksum(ctx.get(), &uc, checksum_all, ptr(data), len, c.type,
                                    out.data(), c.outlen, &actual),
                  1);
        EXPECT_EQ(to_hex(out.data(), actual), c.expected);

        for (const auto& s : splits) {
            EXPECT_EQ(hash_in_parts(ctx.get(), c.type, data, c.outlen, s), c.expected);
        }

        // the same digest alone through multipart_multihash
        std::array<unified_checksum_context, multihash_count> ucs;
        // Value-initialised: every slot but idx keeps a null output pointer and a zero requested
        // length, and only bit multihash_bits[idx] is set, so the other slots must be ignored.
        std::array<u8*, multihash_count> outs{};
        std::array<u32, multihash_count> req{};
        std::array<u32, multihash_count> act{};
        const u32 idx = index_of(c.type);
        std::fill(out.begin(), out.end(), 0);
        outs[idx] = out.data();
        req[idx] = static_cast<u32>(c.outlen);
        ASSERT_EQ(multipart_multihash(ctx.get(), ucs.data(), checksum_all, ptr(data), len,
                                      multihash_bits[idx], outs.data(), req.data(), act.data()),
                  1);
        EXPECT_EQ(to_hex(out.data(), act[idx]), c.expected);
    }
}

// A second, live oracle: Python's hashlib on a buffer that is not in the
// vector file, for every standard digest and both SHAKEs.
TEST(checksum_engine, matches_python_hashlib_on_random_data) {
    temp_dir dir;
    // 10007 bytes, so the data does not end on any power-of-two block boundary.
    bytes data(10007);
    u32 x = 12345;
    for (auto& b : data) {
        // A linear congruential step makes the bytes reproducible from run to run; the high bits
        // of the state are used as each byte.
        x = x * 1103515245u + 12345u;
        b = static_cast<u8>(x >> 16);
    }
    const std::string path = dir.file("in.bin");
    write_file(path, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    // The script prints one hex digest per line in the same order as the order table below; the
    // two SHAKE lines ask for 77 and 300 bytes.
    const std::string script =
        "import hashlib,sys\n"
        "d=open(sys.argv[1],'rb').read()\n"
        "for n in ['md5','sha1','sha224','sha256','sha384','sha512','sha3_224','sha3_256',"
        "'sha3_384','sha3_512']: print(hashlib.new(n,d).hexdigest())\n"
        "print(hashlib.shake_128(d).hexdigest(77))\n"
        "print(hashlib.shake_256(d).hexdigest(300))\n";
    write_file(dir.file("oracle.py"), script);
    std::string text;
    // A non-zero exit from the shell, such as python3 not being installed, skips the test instead
    // of failing it; stderr is discarded so only digests reach text.
    if (run_shell("python3 " + dir.file("oracle.py") + " " + path + " 2>/dev/null", &text) != 0) {
        GTEST_SKIP() << "python3 is not available";
    }
    std::istringstream lines(text);
    // Pairs of type and requested length, read in step with the script's output lines; 0 is passed
    // for the fixed-size digests.
    const std::vector<std::pair<u32, int>> order = {
        {hst_md5, 0},      {hst_sha1, 0},     {hst_sha224, 0},    {hst_sha256, 0},
        {hst_sha384, 0},   {hst_sha512, 0},   {hst_sha3_224, 0},  {hst_sha3_256, 0},
        {hst_sha3_384, 0}, {hst_sha3_512, 0}, {hst_shake128, 77}, {hst_shake256, 300}};
    auto ctx = make_context();
    for (const auto& [type, outlen] : order) {
        std::string expected;
        std::getline(lines, expected);
        // 512 bytes covers the largest request here, the 300-byte SHAKE-256 output.
        bytes out(512);
        u32 actual = 0;
        ASSERT_EQ(compute_checksum(ctx.get(), data.data(), static_cast<int>(data.size()), type,
                                   out.data(), outlen, &actual),
                  1);
        EXPECT_EQ(to_hex(out.data(), actual), expected) << "type " << type;
        // The reported length is fed back as the request, so for the fixed digests hash_in_parts
        // can check that the reported length equals the request.
        EXPECT_EQ(hash_in_parts(ctx.get(), type, data, static_cast<int>(actual), {4096, 13}),
                  expected);
    }
}

// All fourteen digests in one pass give what each gives alone, in one call and
// in separate initialise, input and finalise steps; spans longer than one
// pass step cover the interleaved path.
TEST(checksum_engine, multihash_of_every_digest_equals_each_alone) {
    auto ctx = make_context();
    // 3 * 16384 + 1234 = 50386 bytes, longer than one pass step, with a ragged tail.
    const bytes data = noise(3 * 16384 + 1234);
    const int len = static_cast<int>(data.size());
    std::array<u32, multihash_count> req{};
    for (u32 i = 0; i < multihash_count; ++i) {
        // Natural output sizes from the engine; the next four lines override the variable-length
        // slots with explicit non-zero lengths.
        req[i] = hash_shake_output_size(multihash_types[i]);
    }
    req[10] = 40;  // TBH
    req[11] = 33;  // TBHX
    req[12] = 100; // SHAKE128
    req[13] = 64;  // SHAKE256
    std::array<std::string, multihash_count> alone;
    // Reference digests, each computed alone with compute_checksum, for the multihash results to
    // be compared against.
    for (u32 i = 0; i < multihash_count; ++i) {
        bytes out(req[i]);
        u32 actual = 0;
        ASSERT_EQ(compute_checksum(ctx.get(), data.data(), len, multihash_types[i], out.data(),
                                   static_cast<int>(req[i]), &actual),
                  1);
        alone[i] = to_hex(out.data(), actual);
    }
    // Mode 0 uses a single checksum_all call. Mode 1 runs init, then input, then final as separate
    // calls over a fresh set of contexts.
    for (int mode = 0; mode < 2; ++mode) {
        SCOPED_TRACE(mode == 0 ? "one call" : "steps");
        std::array<unified_checksum_context, multihash_count> ucs;
        std::vector<bytes> bufs(multihash_count);
        std::array<u8*, multihash_count> outs{};
        for (u32 i = 0; i < multihash_count; ++i) {
            bufs[i].assign(req[i], 0);
            outs[i] = bufs[i].data();
        }
        std::array<u32, multihash_count> act{};
        if (mode == 0) {
            ASSERT_EQ(multipart_multihash(ctx.get(), ucs.data(), checksum_all, data.data(), len,
                                          multihash_all_bits, outs.data(), req.data(), act.data()),
                      1);
        } else {
            ASSERT_EQ(multipart_multihash(ctx.get(), ucs.data(), checksum_init, "Init", 4,
                                          multihash_all_bits, outs.data(), req.data(), act.data()),
                      1);
            // 20000-byte steps give parts of 20000, 20000 and 10386 bytes for the 50386-byte
            // buffer.
            for (int off = 0; off < len; off += 20000) {
                ASSERT_EQ(multipart_multihash(ctx.get(), ucs.data(), checksum_input,
                                              data.data() + off, std::min(20000, len - off),
                                              multihash_all_bits, outs.data(), req.data(),
                                              act.data()),
                          1);
            }
            ASSERT_EQ(multipart_multihash(ctx.get(), ucs.data(), checksum_final, "Init", 4,
                                          multihash_all_bits, outs.data(), req.data(), act.data()),
                      1);
        }
        for (u32 i = 0; i < multihash_count; ++i) {
            EXPECT_EQ(to_hex(outs[i], act[i]), alone[i]) << "index " << i;
        }
    }
}

TEST(checksum_engine, a_length_at_the_top_of_the_int_range_is_hashed_whole) {
    // 2^31 - 1 zero bytes, read from untouched anonymous pages (nothing is
    // allocated). Digests from `head -c 2147483647 /dev/zero | sha1sum` and
    // `| sha256sum`.
    const std::size_t len = INT_MAX;
    // MAP_NORESERVE and read-only anonymous pages let the whole range be read as zeros without
    // committing memory for it.
    void* zeros =
        ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    // RAII guard, so the mapping is released even when a later ASSERT returns from the test early.
    struct unmap {
        void* p;
        std::size_t n;
        ~unmap() { ::munmap(p, n); }
    } release{zeros, len};
    const std::string sha1 = "57785721E81952FAC3E15272FFB04BA0EB73A0FA";
    const std::string sha256 = "25BA9187E4E7B89D2A7F1A49F0155C233EA8FE0B19C881BC53D23FD7B93DEDA0";
    auto upper = [](std::string h) {
        for (char& c : h) {
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return h;
    };
    auto ctx = make_context();
    bytes out(20);
    u32 actual = 0;
    // A requested length of 0 is accepted for SHA-1 because fixed digests ignore the request.
    ASSERT_EQ(compute_checksum(ctx.get(), zeros, INT_MAX, hst_sha1, out.data(), 0, &actual), 1);
    EXPECT_EQ(upper(to_hex(out.data(), actual)), sha1);
    // Two digests in one pass over the data.
    std::array<unified_checksum_context, multihash_count> ucs;
    std::array<bytes, multihash_count> bufs;
    std::array<u8*, multihash_count> outs{};
    std::array<u32, multihash_count> req{};
    std::array<u32, multihash_count> act{};
    for (u32 i = 0; i < multihash_count; ++i) {
        req[i] = hash_shake_output_size(multihash_types[i]);
        // std::max keeps every buffer at least one byte long, so outs holds usable pointers even
        // for slots whose reported size is zero.
        bufs[i].assign(std::max<u32>(req[i], 1), 0);
        outs[i] = bufs[i].data();
    }
    // Bits 0x2 and 0x8 select slots 1 and 3, which the checks below read as SHA-1 and SHA-256.
    ASSERT_EQ(multipart_multihash(ctx.get(), ucs.data(), checksum_all, zeros, INT_MAX, 0x2 | 0x8,
                                  outs.data(), req.data(), act.data()),
              1);
    EXPECT_EQ(upper(to_hex(outs[1], act[1])), sha1);
    EXPECT_EQ(upper(to_hex(outs[3], act[3])), sha256);
}

TEST(checksum_engine, fixed_digests_ignore_the_requested_length) {
    auto ctx = make_context();
    const bytes data = pattern(100);
    // Requests below, at and far above MD5's 16 bytes must all produce exactly 16 bytes.
    for (int requested : {0, 1, 16, 1000}) {
        std::array<u8, 64> out{};
        u32 actual = 0;
        ASSERT_EQ(
            compute_checksum(ctx.get(), data.data(), 100, hst_md5, out.data(), requested, &actual),
            1);
        EXPECT_EQ(actual, 16u);
        // The output buffer starts zeroed; the bytes after the 16-byte digest must stay zero, so
        // the requested length never widens the write.
        for (std::size_t i = 16; i < out.size(); ++i) {
            EXPECT_EQ(out[i], 0);
        }
    }
}

TEST(checksum_engine, refuses_unsupported_action_flags) {
    auto ctx = make_context();
    unified_checksum_context uc;
    std::array<u8, 64> out{};
    u32 actual = 0;
    // Values 1 to 7 fit in the three action bits, yet 0, 3, 5 and 6 are rejected as combinations.
    // Any value with a higher bit set fails the separate bit-range check.
    const std::vector<std::pair<u32, std::string>> cases = {
        {0, "advanced_checksum(): action flags value 0x00000000 is not supported"},
        {3, "advanced_checksum(): action flags value 0x00000003 is not supported"},
        {5, "advanced_checksum(): action flags value 0x00000005 is not supported"},
        {6, "advanced_checksum(): action flags value 0x00000006 is not supported"},
        {8, "advanced_checksum(): Only the lowest-order 3 bits of action flags may be set"},
        {0xffffffff,
         "advanced_checksum(): Only the lowest-order 3 bits of action flags may be set"},
    };
    for (const auto& c : cases) {
        // Named copies: clang 14 does not let a lambda capture a structured binding.
        const u32 action = c.first;
        const std::string& text = c.second;
        // r starts at 1, so reading 0 afterwards proves run_with_stdout stored the routine's own
        // return value.
        u8 r = 1;
        const std::string printed = run_with_stdout(
            [&] {
                return advanced_checksum(ctx.get(), &uc, action, "x", 1, hst_sha256, out.data(), 32,
                                         &actual);
            },
            &r);
        EXPECT_EQ(r, 0) << action;
        // Each message is expected with a leading and a trailing newline.
        EXPECT_EQ(printed, "\n" + text + "\n") << action;
    }
}

TEST(checksum_engine, refuses_bad_arguments_with_its_own_texts) {
    auto ctx = make_context();
    std::array<u8, 64> out{};
    u32 actual = 0;
    struct arg_case {
        const void* data;
        int length;
        u32 type;
        u8* out;
        int requested;
        u32* actual;
        u32 action;
        std::string text; // without the routine name
    };
    const char* d = "data";
    // The data and output pointers are checked by null test, the type against the engine's
    // accepted set, and the length against being negative. The SHAKE and Table Hash cases show
    // that a requested length of zero or below is refused for variable-length outputs. These
    // refusals happen whether the action is input only (2) or all steps (7).
    const std::vector<arg_case> cases = {
        {nullptr, 0, hst_md5, out.data(), 16, &actual, 7, "Invalid null data array pointer"},
        {d, 4, 0, out.data(), 16, &actual, 7, "Invalid hash / shake type 0"},
        {d, 4, 13, out.data(), 16, &actual, 7, "Invalid hash / shake type 13"},
        {d, 4, 39, out.data(), 16, &actual, 7, "Invalid hash / shake type 39"},
        {d, 4, 42, out.data(), 16, &actual, 7, "Invalid hash / shake type 42"},
        {d, 4, hst_sha1, nullptr, 16, &actual, 7, "Invalid null hash array pointer"},
        {d, 4, hst_shake128, out.data(), 0, &actual, 2,
         "Must specify at least one byte of output for shakes"},
        {d, 4, hst_shake256, out.data(), -5, &actual, 7,
         "Must specify at least one byte of output for shakes"},
        {d, 4, TBH, out.data(), 0, &actual, 2,
         "Must specify at least one byte of output for Table Hash"},
        {d, 4, TBHX, out.data(), 0, &actual, 7,
         "Must specify at least one byte of output for Table Hash"},
        {d, 4, hst_sha512, out.data(), 64, nullptr, 7, "Invalid null actual output length pointer"},
        {d, -1, hst_sha512, out.data(), 64, &actual, 7, "Invalid negative data length -1"},
    };
    // Each case runs through advanced_checksum and compute_checksum, which must print the same
    // text under their own routine names; compute_checksum takes no action, so c.action applies
    // only to the first call.
    for (const auto& c : cases) {
        unified_checksum_context uc;
        u8 r = 1;
        std::string printed = run_with_stdout(
            [&] {
                return advanced_checksum(ctx.get(), &uc, c.action, c.data, c.length, c.type, c.out,
                                         c.requested, c.actual);
            },
            &r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(printed, "\nadvanced_checksum(): " + c.text + "\n");
        printed = run_with_stdout(
            [&] {
                return compute_checksum(ctx.get(), c.data, c.length, c.type, c.out, c.requested,
                                        c.actual);
            },
            &r);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(printed, "\ncompute_checksum(): " + c.text + "\n");
    }
    u8 r = 1;
    // A null unified context is refused with its own text.
    EXPECT_EQ(run_with_stdout(
                  [&] {
                      return advanced_checksum(ctx.get(), nullptr, 7, d, 4, hst_md5, out.data(), 16,
                                               &actual);
                  },
                  &r),
              "\nadvanced_checksum(): Invalid null unified checksum context pointer\n");
    EXPECT_EQ(r, 0);
    // With the global context null as well, only the 0 return is checked here.
    EXPECT_EQ(advanced_checksum(nullptr, nullptr, 7, d, 4, hst_md5, out.data(), 16, &actual), 0);
}

TEST(checksum_engine, reports_a_failed_step_with_the_library_text) {
    auto ctx = make_context();
    std::array<u8, 64> out{};
    u32 actual = 0;
    // input before any initialisation: the library refuses the update
    const std::vector<std::pair<u32, std::string>> cases = {
        {hst_sha256, "\nadvanced_checksum(): Error code 0 in USHAInput()\n"},
        {hst_sha3_256, "\nadvanced_checksum(): Call to Keccak_HashUpdate() failed\n"},
    };
    for (const auto& c : cases) {
        const u32 type = c.first;
        const std::string& text = c.second;
        unified_checksum_context uc;
        u8 r = 1;
        EXPECT_EQ(run_with_stdout(
                      [&] {
                          return advanced_checksum(ctx.get(), &uc, checksum_input, "ab", 2, type,
                                                   out.data(), 32, &actual);
                      },
                      &r),
                  text);
        EXPECT_EQ(r, 0);
    }
    // a Table Hash size beyond its range fails in the Table Hash's set-up
    u8 r = 1;
    // 70000 exceeds the Table Hash's limit. Two lines are expected: the set-up routine's message
    // first, then compute_checksum's message wrapping it.
    std::vector<u8> big(70000);
    const std::string printed = run_with_stdout(
        [&] { return compute_checksum(ctx.get(), "ab", 2, TBH, big.data(), 70000, &actual); }, &r);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(printed,
              "\ntbh_initialize(): Output block size (70000) may not be greater than 65282\n"
              "\ncompute_checksum(): Failed trying to initialize Table Hash context "
              "structure\n");
}

TEST(checksum_engine, multihash_checks_its_arguments) {
    auto ctx = make_context();
    std::array<unified_checksum_context, multihash_count> ucs;
    std::array<u8, 64> buf{};
    std::array<u8*, multihash_count> outs{};
    outs.fill(buf.data());
    std::array<u32, multihash_count> req{};
    std::array<u32, multihash_count> act{};
    u8 r = 1;

    // no digest selected: nothing computed, nothing printed
    EXPECT_EQ(run_with_stdout(
                  [&] {
                      return multipart_multihash(ctx.get(), ucs.data(), 7, "x", 1, 0, outs.data(),
                                                 req.data(), act.data());
                  },
                  &r),
              "");
    EXPECT_EQ(r, 1);

    EXPECT_EQ(run_with_stdout(
                  [&] {
                      // 0x4000 is bit 14, just past the 14 valid bits.
                      return multipart_multihash(ctx.get(), ucs.data(), 7, "x", 1, 0x4000,
                                                 outs.data(), req.data(), act.data());
                  },
                  &r),
              "\nmultipart_multihash(): Only the lowest-order 14 bits of which-hashes flags may "
              "be set\n");
    EXPECT_EQ(r, 0);

    // every missing length is reported before the call fails
    EXPECT_EQ(run_with_stdout(
                  [&] {
                      // Bits 0x3c00 select four variable-length slots while every requested length
                      // is zero. All four messages must appear, so validation continues past the
                      // first failure before returning 0.
                      return multipart_multihash(ctx.get(), ucs.data(), 2, "x", 1, 0x3c00,
                                                 outs.data(), req.data(), act.data());
                  },
                  &r),
              "\nmultipart_multihash(): Must specify at least one byte of output for TBH\n"
              "\nmultipart_multihash(): Must specify at least one byte of output for TBHX\n"
              "\nmultipart_multihash(): Must specify at least one byte of output for shake128\n"
              "\nmultipart_multihash(): Must specify at least one byte of output for shake256\n");
    EXPECT_EQ(r, 0);

    // Each array argument is checked for null; only the printed text is compared for these four
    // calls.
    EXPECT_EQ(run_with_stdout(
                  [&] {
                      return multipart_multihash(ctx.get(), nullptr, 7, "x", 1, 1, outs.data(),
                                                 req.data(), act.data());
                  },
                  &r),
              "\nmultipart_multihash(): Invalid null pointer to array of checksum contexts\n");
    EXPECT_EQ(run_with_stdout(
                  [&] {
                      return multipart_multihash(ctx.get(), ucs.data(), 7, "x", 1, 1, nullptr,
                                                 req.data(), act.data());
                  },
                  &r),
              "\nmultipart_multihash(): Invalid null hash array list pointer\n");
    EXPECT_EQ(run_with_stdout(
                  [&] {
                      return multipart_multihash(ctx.get(), ucs.data(), 7, "x", 1, 1, outs.data(),
                                                 nullptr, act.data());
                  },
                  &r),
              "\nmultipart_multihash(): Invalid null requested output sizes array pointer\n");
    EXPECT_EQ(run_with_stdout(
                  [&] {
                      return multipart_multihash(ctx.get(), ucs.data(), 7, "x", 1, 1, outs.data(),
                                                 req.data(), nullptr);
                  },
                  &r),
              "\nmultipart_multihash(): Invalid null actual output lengths array pointer\n");

    // a failing digest stops the walk with its tag
    std::array<u8*, multihash_count> some = outs;
    // Bits 0x1, 0x8 and 0x10 select slots 0, 3 and 4. With slot 3's output null, the failure is
    // reported after the inner advanced_checksum message, tagged with the digest name.
    some[3] = nullptr; // SHA-256
    EXPECT_EQ(run_with_stdout(
                  [&] {
                      return multipart_multihash(ctx.get(), ucs.data(), 7, "x", 1, 0x1 | 0x8 | 0x10,
                                                 some.data(), req.data(), act.data());
                  },
                  &r),
              "\nadvanced_checksum(): Invalid null hash array pointer\n"
              "\nmultipart_multihash(): Call to advanced_checksum() failed [SHA-256]\n");
    EXPECT_EQ(r, 0);
    // A non-zero length lets this slot pass the length check, so the failure comes from its null
    // output pointer instead.
    req[12] = 8;
    some = outs;
    some[12] = nullptr;
    EXPECT_EQ(run_with_stdout(
                  [&] {
                      return multipart_multihash(ctx.get(), ucs.data(), 7, "x", 1, 0x400,
                                                 some.data(), req.data(), act.data());
                  },
                  &r),
              "\nadvanced_checksum(): Invalid null hash array pointer\n"
              "\nmultipart_multihash(): Call to advanced_checksum() failed [SHAKE-128]\n");
}
