/*
 * Tests the checksum stream that turns input bytes into an output stream and a 32-bit offset, the
 * seeding of a generator from text through that stream, and the seeding of generator 3 from a
 * system-query program. Checksum results are compared with a Python model and with openssl digests
 * run through the shell. Generator seeds are checked by rebuilding the seed by hand into slot 1
 * and comparing 300 draws with slot 0. The query tests point a fresh context at a log directory
 * and a shell script standing in for the query program, then check what was printed, how often the
 * script ran and which files remain.
 */
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_sysinfo.h"
#include "support/stack_residue.h"
#include "support/test_util.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace tamro_test;

namespace {

// Each test calls this, directly or through seeded_setup, so generators and settings are never
// shared between tests.
std::unique_ptr<global_context> crypt_ctx() {
    auto ctx = make_context();
    EXPECT_EQ(register_subcontext(ctx.get(), crypt_slot, get_crypt_context), 1);
    return ctx;
}

// Uppercase hex, high nibble first: {0x0A, 0xF3} gives "0AF3", the form the model prints and the
// openssl lines produce after tr a-f A-F.
std::string to_hex(const u8* p, std::size_t n) {
    static const char* digits = "0123456789ABCDEF";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s.push_back(digits[p[i] >> 4]);
        s.push_back(digits[p[i] & 15]);
    }
    return s;
}

// Runs the independent model and returns "<stream hex>\n<offset hex>\n".
std::string model(const std::vector<u8>& in, u32 outlen) {
    std::string out;
    // The input travels as hex inside single quotes, so it holds only 0-9 and A-F and needs no
    // shell escaping; an empty input becomes an empty argument. The start offset is passed so the
    // model starts from the same constant.
    std::string cmd = "python3 " + std::string(TAMRO_TEST_DATA_DIR) + "/checksum_stream.py '" +
                      to_hex(in.data(), in.size()) + "' " + std::to_string(outlen) + " " +
                      strprintf("%08X", checksum_stream_offset_start);
    // On a nonzero exit the test fails here, and the output that is still returned fails the
    // comparison as well.
    EXPECT_EQ(run_shell(cmd, &out), 0);
    return out;
}

// Builds the same "<stream hex>\n<offset hex>\n" text as model, so the two compare directly.
std::string stream(global_context* ctx, const std::vector<u8>& in, u32 outlen) {
    // temp is one byte longer than the input so it has a non-null data pointer even for empty
    // input; that pointer then stands in for the input, which get_array_checksums refuses when
    // null.
    std::vector<u8> temp(in.size() + 1);
    std::vector<u8> out(outlen);
    u32 offset = 0;
    EXPECT_EQ(get_array_checksums(ctx, in.empty() ? temp.data() : in.data(),
                                  static_cast<u32>(in.size()), temp.data(), out.data(), outlen,
                                  &offset),
              1);
    return to_hex(out.data(), out.size()) + "\n" + strprintf("%08X", offset) + "\n";
}

// Byte i is seed + 7i + i/8, cut to 8 bits: seed 3 gives 3, 10, 17, and at i = 8 gives 3 + 56 + 1
// = 60.
std::vector<u8> pattern(std::size_t n, u8 seed) {
    std::vector<u8> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<u8>(seed + 7 * i + (i >> 3));
    }
    return v;
}

} // namespace

TEST(checksum_stream, start_constant_is_fixed) {
    // Every stored seed and data-set name depends on it.
    EXPECT_EQ(checksum_stream_offset_start, 0x5A3C96E1u);
}

// The rows cover empty input, a one-byte output, outputs shorter and longer than the input, an
// input longer than the 4096-byte output maximum, and the maximum itself.
TEST(checksum_stream, matches_an_independent_model) {
    auto ctx = crypt_ctx();
    struct row {
        std::size_t len;
        u32 outlen;
    };
    for (row r : {row{0, 4096}, row{1, 1}, row{7, 1}, row{129, 128}, row{5, 4096}, row{300, 1024},
                  row{4096, 4096}, row{5000, 4096}, row{64, 129}}) {
        SCOPED_TRACE(testing::Message() << r.len << " bytes into " << r.outlen);
        // The pattern seed is the length cut to 8 bits, so 300 bytes use seed 44.
        std::vector<u8> in = pattern(r.len, static_cast<u8>(r.len));
        EXPECT_EQ(stream(ctx.get(), in, r.outlen), model(in, r.outlen));
    }
}

TEST(checksum_stream, one_byte_output_is_first_sha3_512_byte_xor_all_input_bytes) {
    auto ctx = crypt_ctx();
    std::vector<u8> in = pattern(100, 3);
    u8 x = 0;
    for (u8 b : in) {
        x ^= b;
    }
    std::vector<u8> temp(100);
    u8 out = 0;
    u32 offset = 0;
    // temp is read afterwards as the bytes the single round hashed; the output byte must be that
    // round's first byte XOR all 100 input bytes, and the offset the start constant XOR the
    // round's offset.
    ASSERT_EQ(get_array_checksums(ctx.get(), in.data(), 100, temp.data(), &out, 1, &offset), 1);
    u8 round[128];
    u32 round_offset = 0;
    ASSERT_EQ(get_concatenated_checksums(ctx.get(), temp.data(), 100, round, &round_offset), 1);
    EXPECT_EQ(out, static_cast<u8>(round[0] ^ x));
    EXPECT_EQ(offset, checksum_stream_offset_start ^ round_offset);
}

// The 128 bytes are the SHA3-512 digest followed by the SHA-512 digest of "abc". The offset must
// equal hex characters 25 to 32 of the SHA3-224 digest, that is digest bytes 12 to 15 read
// big-endian. The "\n" appended on the left matches the newline the shell output keeps.
TEST(checksum_stream, concatenated_checksums_match_openssl) {
    auto ctx = crypt_ctx();
    const char* text = "abc";
    u8 out[128];
    u32 offset = 0;
    ASSERT_EQ(
        get_concatenated_checksums(ctx.get(), reinterpret_cast<const u8*>(text), 3, out, &offset),
        1);
    std::string sha3, sha512, sha3_224;
    run_shell("printf abc | openssl dgst -sha3-512 -r | cut -d' ' -f1 | tr a-f A-F", &sha3);
    run_shell("printf abc | openssl dgst -sha512 -r | cut -d' ' -f1 | tr a-f A-F", &sha512);
    run_shell("printf abc | openssl dgst -sha3-224 -r | cut -c25-32 | tr a-f A-F", &sha3_224);
    EXPECT_EQ(to_hex(out, 64) + "\n", sha3);
    EXPECT_EQ(to_hex(out + 64, 64) + "\n", sha512);
    EXPECT_EQ(strprintf("%08X\n", offset), sha3_224);
}

TEST(checksum_stream, refuses_bad_arguments_with_messages) {
    auto ctx = crypt_ctx();
    u8 in[4] = {1, 2, 3, 4};
    u8 temp[4];
    u8 out[8];
    u32 offset = 0;
    struct row {
        const u8* in;
        u8* temp;
        u8* out;
        u32 outlen;
        u32* offset;
        const char* message;
    };
    // Each row breaks one argument: a null pointer, an output length of 0 below the minimum, or
    // 4097, one past the 4096 maximum.
    const row rows[] = {
        {nullptr, temp, out, 8, &offset, "get_array_checksums(): Invalid null input array pointer"},
        {in, nullptr, out, 8, &offset,
         "get_array_checksums(): Invalid null temporary array #1 pointer"},
        {in, temp, nullptr, 8, &offset,
         "get_array_checksums(): Invalid null checksums array pointer"},
        {in, temp, out, 0, &offset,
         "get_array_checksums(): Output length must be at least one byte"},
        {in, temp, out, 4097, &offset,
         "get_array_checksums(): Output length must be no longer than 4096"},
        {in, temp, out, 8, nullptr, "get_array_checksums(): Invalid null offset pointer"},
    };
    for (const row& r : rows) {
        std::string printed = capture_stdout([&] {
            EXPECT_EQ(get_array_checksums(ctx.get(), r.in, 4, r.temp, r.out, r.outlen, r.offset),
                      0);
        });
        // The message must be the only output, framed by one newline before and one after.
        EXPECT_EQ(printed, "\n" + std::string(r.message) + "\n");
    }
}

TEST(seed_from_text, seeds_from_the_stream_read_cyclically_from_the_offset) {
    auto ctx = crypt_ctx();
    const std::vector<u8> text = pattern(20, 9);
    std::vector<u8> temp(20);
    u8 sums[3];
    u32 offset = 0;
    // Slot 0 is seeded from the text; sums receives the 3-byte stream and offset its start
    // position.
    ASSERT_EQ(
        init_rnd_gen_from_string(ctx.get(), 0, text.data(), 20, temp.data(), sums, 3, &offset), 1);
    // The same seed built by hand, into slot 1.
    std::vector<u32> seed(256);
    // Seed word w takes stream positions offset+4w to offset+4w+3, each reduced modulo the stream
    // length 3.
    for (u32 w = 0; w < 256; ++w) {
        u32 v = 0;
        for (u32 j = 0; j < 4; ++j) {
            // Bytes are packed big-endian: with offset 0, word 0 reads positions 0, 1, 2, 0,
            // giving sums[0]<<24 | sums[1]<<16 | sums[2]<<8 | sums[0].
            v = (v << 8) | sums[(offset + 4 * w + j) % 3];
        }
        seed[w] = v;
    }
    ASSERT_EQ(initialize_random_generator(ctx.get(), 1, seed.data(), 256), 1);
    // Identical draws over 300 calls show slot 0 holds exactly the seed built above.
    for (int i = 0; i < 300; ++i) {
        u32 a = 0, b = 0;
        ASSERT_EQ(get_random_number(ctx.get(), 0, &a), 1);
        ASSERT_EQ(get_random_number(ctx.get(), 1, &b), 1);
        ASSERT_EQ(a, b) << "draw " << i;
    }
    // One successful seeding leaves state 1 and ini_count 1 in the generator's record.
    crypt_context* crypt = get_crypt(ctx.get());
    EXPECT_EQ(crypt->rnd_gen[0].state, 1u);
    EXPECT_EQ(crypt->rnd_gen[0].ini_count, 1u);
    // The stream the caller gets back is the text's checksum stream.
    std::string expected = model(text, 3);
    EXPECT_EQ(to_hex(sums, 3) + "\n" + strprintf("%08X", offset) + "\n", expected);
}

TEST(seed_from_text, leaves_no_copy_of_the_stream_bytes_behind) {
    auto ctx = crypt_ctx();
    const std::vector<u8> text = pattern(64, 5);
    std::vector<u8> temp(64);
    std::vector<u8> sums(1024);
    u32 offset = 0;
    // The words captured from this call are checked against every seed word, so the seed must not
    // survive anywhere in them.
    const auto words = stack_words_left_by([&] {
        ASSERT_EQ(init_rnd_gen_from_string(ctx.get(), 0, text.data(), 64, temp.data(), sums.data(),
                                           1024, &offset),
                  1);
    });
    // Every 4-byte group the seed is read from, in either byte order.
    std::vector<u32> secrets;
    // With a 1024-byte stream and 256 four-byte words, each stream byte is read once, starting
    // from the offset.
    for (u32 w = 0; w < 256; ++w) {
        u8 b[4];
        for (u32 j = 0; j < 4; ++j) {
            b[j] = sums[(offset + 4 * w + j) % 1024];
        }
        secrets.push_back(u32{b[0]} << 24 | u32{b[1]} << 16 | u32{b[2]} << 8 | b[3]);
        secrets.push_back(u32{b[3]} << 24 | u32{b[2]} << 16 | u32{b[1]} << 8 | b[0]);
    }
    // Zero means no captured word equals a seed word in either byte order.
    EXPECT_EQ(count_secret_words(words, secrets), 0u);
}

// The stream position offset + 4w + j wraps at 2^32 before it is reduced by the
// stream length. The text was picked because its offset lies 898 below 2^32, so
// the last 32 seed words read from wrapped positions; with a stream length of 3
// a wider sum would read other bytes.
TEST(seed_from_text, stream_position_wraps_at_32_bits_before_the_cyclic_read) {
    auto ctx = crypt_ctx();
    const std::string text = "offset wraps 1785367";
    const std::vector<u8> in(text.begin(), text.end());
    std::vector<u8> temp(in.size());
    u8 sums[3];
    u32 offset = 0;
    ASSERT_EQ(init_rnd_gen_from_string(ctx.get(), 0, in.data(), static_cast<u32>(in.size()),
                                       temp.data(), sums, 3, &offset),
              1);
    EXPECT_EQ(to_hex(sums, 3) + "\n" + strprintf("%08X", offset) + "\n", model(in, 3));
    // The offset is pinned so the chosen text still gives the wrapping case.
    ASSERT_EQ(offset, 0xFFFFFC7Eu);

    std::vector<u32> wrapped(256);
    std::vector<u32> unwrapped(256);
    for (u32 w = 0; w < 256; ++w) {
        for (u32 j = 0; j < 4; ++j) {
            // Because 2^32 mod 3 is 1, once pos32 has wrapped, pos64 % 3 is pos32 % 3 plus one,
            // modulo 3, so the two readings take different bytes.
            const u32 pos32 = offset + 4 * w + j;
            const u64 pos64 = u64{offset} + 4 * w + j;
            wrapped[w] = (wrapped[w] << 8) | sums[pos32 % 3];
            unwrapped[w] = (unwrapped[w] << 8) | sums[pos64 % 3];
        }
    }
    ASSERT_NE(wrapped, unwrapped); // the case tells the two readings apart
    // Slot 1 gets the wrapped reading; equal draws show the seeding reads positions wrapped at 32
    // bits.
    ASSERT_EQ(initialize_random_generator(ctx.get(), 1, wrapped.data(), 256), 1);
    for (int i = 0; i < 300; ++i) {
        u32 a = 0, b = 0;
        ASSERT_EQ(get_random_number(ctx.get(), 0, &a), 1);
        ASSERT_EQ(get_random_number(ctx.get(), 1, &b), 1);
        ASSERT_EQ(a, b) << "draw " << i;
    }
}

TEST(seed_from_text, refuses_bad_arguments) {
    auto ctx = crypt_ctx();
    u8 text[2] = {'a', 'b'};
    u8 temp[2];
    u8 sums[16];
    u32 offset = 0;
    std::string out = capture_stdout([&] {
        // Generator id 4 is one above the highest slot, 3.
        EXPECT_EQ(init_rnd_gen_from_string(ctx.get(), 4, text, 2, temp, sums, 16, &offset), 0);
        EXPECT_EQ(init_rnd_gen_from_string(ctx.get(), 0, text, 0, temp, sums, 16, &offset), 0);
        EXPECT_EQ(init_rnd_gen_from_string(ctx.get(), 0, text, 2, temp, sums, 4097, &offset), 0);
    });
    EXPECT_EQ(out, "\ninit_rnd_gen_from_string(): Generator ID too high.  Max is 3 (input is 4)\n"
                   "\ninit_rnd_gen_from_string(): Input string must be at least one byte long\n"
                   "\ninit_rnd_gen_from_string(): Checksums array length must be no longer than "
                   "4096\n");
    // Slot 0 is still unseeded, so neither of the two calls that named it seeded it.
    EXPECT_EQ(get_crypt(ctx.get())->rnd_gen[0].state, 0u);
}

namespace {

// A stand-in for the system-query program: takes the query list and the
// output directory in their named form only, the output directory being its
// own current directory, the seeding's private directory; writes the two
// result files into it, counts its runs, and exits with the code in its name.
std::string fake_query_program(const temp_dir& t, int exit_code) {
    // The exit code is part of the file name, so a failure message that echoes the command can be
    // matched by name. The script appends one line to runs on each execution and exits with 9 when
    // its arguments or its working directory are not the expected ones.
    std::string path = t.file("fake_sysq_" + std::to_string(exit_code));
    write_file(
        path,
        "#!/bin/sh\n"
        "echo run >> \"" +
            t.file("runs") +
            "\"\n"
            "[ $# = 2 ] || exit 9\n"
            "[ \"$1\" = QueryIDlist=System_ID_Info_Long,System_State_Info ] || exit 9\n"
            "[ \"$2\" = OutputDirectory=. ] || exit 9\n"
            "case $(pwd -P) in */sysq*) ;; *) exit 9 ;; esac\n"
            "out=${2#OutputDirectory=}\n"
            "printf '==Board\\n\\nSerialNumber=ABC123\\n' > \"$out/System_ID_Info_Long.txt\"\n"
            "printf '==CPUinfo\\n\\nKernelRandom=%s\\n' \"$$\" > "
            "\"$out/System_State_Info.txt\"\n"
            "exit " +
            std::to_string(exit_code) + "\n");
    ::chmod(path.c_str(), 0700);
    return path;
}

// Members initialize in declaration order, so t exists before log_dir is taken from it and before
// the constructor body writes the script into it.
struct seeded_setup {
    temp_dir t;
    std::unique_ptr<global_context> ctx = crypt_ctx();
    std::string log_dir = t.file("log");
    explicit seeded_setup(int exit_code) {
        std::filesystem::create_directory(log_dir);
        EXPECT_EQ(set_log_directory(ctx.get(), log_dir.c_str()), 1);
        EXPECT_EQ(set_log_file_fname(ctx.get(), "run.log"), 1);
        EXPECT_EQ(set_sys_query_prog_path(ctx.get(), fake_query_program(t, exit_code).c_str()), 1);
    }
    // One newline is appended per execution of the script, so the line count is the number of
    // runs.
    int runs() const {
        std::string s = read_file(t.file("runs"));
        return static_cast<int>(std::count(s.begin(), s.end(), '\n'));
    }
    // Lists file names only, so a test can check that nothing but the log file is left behind.
    std::vector<std::string> log_dir_entries() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(log_dir)) {
            names.push_back(e.path().filename());
        }
        return names;
    }
};

} // namespace

TEST(really_random_seeding, seeds_once_and_leaves_nothing_behind) {
    seeded_setup s(0);
    std::string out;
    out = capture_stdout(
        [&] { ASSERT_EQ(initialize_really_random_generator(s.ctx.get(), gen_really_random), 1); });
    crypt_context* crypt = get_crypt(s.ctx.get());
    // Generator 3 is the one this seeding fills.
    EXPECT_EQ(crypt->rnd_gen[3].state, 1u);
    EXPECT_EQ(crypt->rnd_gen[3].ini_count, 1u);
    EXPECT_EQ(s.runs(), 1);
    u32 first = 0;
    ASSERT_EQ(get_random_number(s.ctx.get(), 3, &first), 1);

    // A second call returns at once without running the program again.
    ASSERT_EQ(initialize_really_random_generator(s.ctx.get(), gen_really_random), 1);
    // The runs count and ini_count both stay at 1, so the second call neither ran the program nor
    // seeded again.
    EXPECT_EQ(s.runs(), 1);
    EXPECT_EQ(crypt->rnd_gen[3].ini_count, 1u);

    // Only the log file remains in the log directory.
    ASSERT_EQ(close_log_file(s.ctx.get()), 1);
    EXPECT_EQ(s.log_dir_entries(), std::vector<std::string>{"run.log"});
}

TEST(really_random_seeding, runs_the_query_program_by_its_default_name_without_a_setting) {
    temp_dir bin;
    const std::string fake = fake_query_program(bin, 0);
    // The script is renamed to tamro_sysq and its directory placed first in PATH, so the default
    // name resolves to it; no program path is set on this context.
    ASSERT_EQ(::rename(fake.c_str(), bin.file("tamro_sysq").c_str()), 0);
    const char* old_path = std::getenv("PATH");
    const std::string saved = old_path != nullptr ? old_path : "";
    ::setenv("PATH", (bin.path() + ":" + saved).c_str(), 1);

    temp_dir t;
    auto ctx = crypt_ctx();
    ASSERT_EQ(set_log_directory(ctx.get(), t.path().c_str()), 1);
    ASSERT_EQ(set_log_file_fname(ctx.get(), "run.log"), 1);
    u8 rc = 0;
    std::string out = capture_stdout(
        [&] { rc = initialize_really_random_generator(ctx.get(), gen_really_random); });
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(rc, 1) << out;
    EXPECT_EQ(get_crypt(ctx.get())->rnd_gen[3].state, 1u);
    // The runs file lies in bin, beside the renamed script, and shows exactly one execution.
    EXPECT_EQ(read_file(bin.file("runs")), "run\n");
    close_log_file(ctx.get());
}

// Each script run writes its own process ID into the state file, so the two seedings take
// different input and their first draws must differ.
TEST(really_random_seeding, two_runs_give_different_streams) {
    seeded_setup a(0), b(0);
    capture_stdout([&] {
        ASSERT_EQ(initialize_really_random_generator(a.ctx.get(), 3), 1);
        ASSERT_EQ(initialize_really_random_generator(b.ctx.get(), 3), 1);
    });
    u32 x = 0, y = 0;
    ASSERT_EQ(get_random_number(a.ctx.get(), 3, &x), 1);
    ASSERT_EQ(get_random_number(b.ctx.get(), 3, &y), 1);
    EXPECT_NE(x, y);
}

TEST(really_random_seeding, program_failure_is_reported_with_its_code_and_command) {
    // Exit code 2 makes the seeding fail.
    seeded_setup s(2);
    std::string out =
        capture_stdout([&] { EXPECT_EQ(initialize_really_random_generator(s.ctx.get(), 3), 0); });
    EXPECT_NE(out.find("\ninitialize_really_random_generator(): Got unsuccessfull error code when "
                       "running the system info query program\n"
                       "\nGot error code 2 when running OS command\n\n"),
              std::string::npos)
        << out;
    // The failure output must include the full command line, program name and both arguments.
    EXPECT_NE(out.find("fake_sysq_2 QueryIDlist=System_ID_Info_Long,System_State_Info "
                       "OutputDirectory=.\n"),
              std::string::npos)
        << out;
    // A failed run leaves generator 3 unseeded.
    EXPECT_EQ(get_crypt(s.ctx.get())->rnd_gen[3].state, 0u);
    close_log_file(s.ctx.get());
    EXPECT_EQ(s.log_dir_entries(), std::vector<std::string>{"run.log"});
}

// A query program that fails shows its cause on the error stream: what it
// reported there (its control bytes as text, its blank lines dropped), or why
// it could not be started. The log keeps what the program wrote as it came.
TEST(really_random_seeding, the_cause_of_a_failed_query_program_reaches_the_error_stream) {
    struct row {
        const char* name;
        // An empty script means the file is written without execute permission (mode 0600), so
        // starting it fails with "Permission denied".
        std::string script; // empty: a program that cannot be executed
        std::vector<std::string> shown;
    };
    const std::vector<row> rows = {
        {"reported",
         "#!/bin/sh\necho 'System Info Query Utility'\n"
         "printf 'irrg_run_sys_query(): Error writing\\n\\nThe system error message is:\\n\\n"
         "File too large\\033[31m\\n' >&2\nexit 1\n",
         {"\ninitialize_really_random_generator(): The system info query program reported:\n"
          "  irrg_run_sys_query(): Error writing\n"
          "  The system error message is:\n"
          "  File too large\\x1B[31m\n"}},
        {"not executable",
         "",
         {"\ninitialize_really_random_generator(): The system info query program could not be "
          "started\n",
          "\nThe system error message is:\n\nPermission denied\n"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir t;
        const std::string log_dir = t.file("log");
        std::filesystem::create_directory(log_dir);
        auto ctx = crypt_ctx();
        ASSERT_EQ(set_log_directory(ctx.get(), log_dir.c_str()), 1);
        ASSERT_EQ(set_log_file_fname(ctx.get(), "run.log"), 1);
        const std::string program = t.file("query");
        write_file(program, r.script.empty() ? "echo never\n" : r.script);
        ::chmod(program.c_str(), r.script.empty() ? 0600 : 0700);
        ASSERT_EQ(set_sys_query_prog_path(ctx.get(), program.c_str()), 1);
        // stdout and stderr are captured apart, so the test can require the program's report on
        // the error stream and its absence from standard output.
        console_streams got = capture_streams(
            [&] { EXPECT_EQ(initialize_really_random_generator(ctx.get(), 3), 0); });
        for (const std::string& text : r.shown) {
            EXPECT_NE(got.err.find(text), std::string::npos) << got.err;
        }
        EXPECT_EQ(got.out.find("File too large"), std::string::npos) << got.out;
        close_log_file(ctx.get());
        const std::string log = read_file(log_dir + "/run.log");
        // The log keeps the program's raw output, not the indented "reported:" form shown on the
        // error stream.
        EXPECT_EQ(log.find("reported:"), std::string::npos) << log;
        if (!r.script.empty()) {
            EXPECT_NE(log.find("System Info Query Utility\nirrg_run_sys_query(): Error writing\n"),
                      std::string::npos)
                << log;
            // The escape byte appears unchanged in the log, while the error stream shows it as the
            // text \x1B.
            EXPECT_NE(log.find("File too large\033[31m\n"), std::string::npos) << log;
        }
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(log_dir)) {
            names.push_back(e.path().filename());
        }
        EXPECT_EQ(names, std::vector<std::string>{"run.log"});
    }
}

TEST(really_random_seeding, refuses_an_id_above_3) {
    auto ctx = crypt_ctx();
    std::string out =
        capture_stdout([&] { EXPECT_EQ(initialize_really_random_generator(ctx.get(), 4), 0); });
    // The 38 spaces are the width of "initialize_really_random_generator(): ", which is 36
    // characters plus ": ", so the second line starts under the first line's text.
    EXPECT_EQ(out, "\ninitialize_really_random_generator(): ID for generator to initialize is too "
                   "high.\n" +
                       std::string(38, ' ') + "Max is 3 (input is 4)\n");
}
