#include "crypt/crypt_checksum.h"
#include "crypt/crypt_csumfile.h"
#include "fwk/fwk_convert.h"
#include "support/digest_data.h"
#include "support/test_util.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

using props = std::map<std::string, std::string>;

std::string as_text(const std::vector<u8>& b) {
    return std::string(b.begin(), b.end());
}

std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'f') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'F') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return s;
}

// Bytes this process has read so far, from its I/O counters.
u64 bytes_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    u64 value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") {
            return value;
        }
    }
    ADD_FAILURE() << "no rchar in /proc/self/io";
    return 0;
}

// The properties of a checksums file (comment and empty lines skipped).
props read_props(const std::string& path) {
    props out;
    std::istringstream in(read_file(path));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            continue;
        }
        const auto eq = line.find('=');
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// Digests of a file from independent tools: coreutils for MD5, SHA-1 and
// SHA-2, openssl dgst for SHA-3, Python's hashlib for the SHAKEs (256 bytes),
// in upper-case hex under the property keys.
props oracle_digests(const std::string& path) {
    ::setenv("TAMRO_TEST_FILE", path.c_str(), 1);
    const std::string script = "f=\"$TAMRO_TEST_FILE\"; "
                               "echo MD5 $(md5sum <\"$f\"); echo SHA1 $(sha1sum <\"$f\"); "
                               "for n in 224 256 384 512; do echo SHA2_$n $(sha${n}sum <\"$f\"); "
                               "echo SHA3_$n $(openssl dgst -sha3-$n -r <\"$f\"); done; "
                               "python3 -c 'import hashlib,sys; d=open(sys.argv[1],\"rb\").read(); "
                               "print(\"SHAKE128\", hashlib.shake_128(d).hexdigest(256)); "
                               "print(\"SHAKE256\", hashlib.shake_256(d).hexdigest(256))' \"$f\"";
    std::string text;
    EXPECT_EQ(run_shell(script, &text), 0);
    props out;
    std::istringstream in(text);
    std::string key;
    std::string value;
    while (in >> key >> value) {
        std::string rest;
        std::getline(in, rest); // the "-" or "*stdin" the tools add
        out[key] = upper(value);
    }
    return out;
}

// TBH or TBHX of a file from the independent Table Hash model.
std::string model_tbh(const std::string& variant, u32 length, const std::string& path) {
    std::string text;
    EXPECT_EQ(run_shell("python3 '" + std::string(TAMRO_TEST_DATA_DIR) + "/tbh_model.py' " +
                            variant + " " + std::to_string(length) + " 1 '" + path + "'",
                        &text),
              0);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
        text.pop_back();
    }
    return upper(text);
}

// The engine's digest of a buffer held in memory, in upper-case hex.
std::string engine_hex(global_context* ctx, u32 type, const std::vector<u8>& data, u32 length) {
    std::vector<u8> out(csum_max_variable_length);
    u32 actual = 0;
    const u8 none = 0;
    EXPECT_EQ(compute_checksum(ctx, data.empty() ? &none : data.data(),
                               static_cast<int>(data.size()), type, out.data(),
                               static_cast<int>(length), &actual),
              1);
    std::string hex(2 * actual + 1, '\0');
    byte_array_to_hex(ctx, out.data(), static_cast<s32>(actual), hex.data(),
                      static_cast<u32>(hex.size()));
    hex.resize(2 * actual);
    return hex;
}

struct csum_fixture : testing::Test {
    std::unique_ptr<global_context> ctx = make_context();
    temp_dir dir;
    std::string input = dir.file("input.bin");
    std::string props_path = dir.file("input.properties");

    u8 generate(u32 which, u32 length, std::string* out = nullptr) {
        u8 r = 0;
        std::string text = run_with_stdout(
            [&] {
                return compute_file_checksums(ctx.get(), which, input.c_str(), props_path.c_str(),
                                              length, 0);
            },
            &r);
        if (out != nullptr) {
            *out = text;
        }
        return r;
    }
    u8 verify(u8* matched, std::string* out = nullptr, u8 verbose = 0, s8 level = 0) {
        u8 r = 0;
        std::string text = run_with_stdout(
            [&] {
                return verify_file_checksums(ctx.get(), input.c_str(), props_path.c_str(), verbose,
                                             matched, level);
            },
            &r);
        if (out != nullptr) {
            *out = text;
        }
        return r;
    }
    // A checksums file written by hand.
    void write_props(const std::string& body) {
        write_file(props_path, "#\n# hand-made\n#\n" + body);
        ::chmod(props_path.c_str(), 0600);
    }
};

} // namespace

// ---- list parsing -----------------------------------------------------------------

TEST(csum_list, names_become_which_hashes_flags) {
    struct row {
        const char* list;
        u32 flags;
    };
    const row rows[] = {
        {"SHA3-256,TBH", 0x1080},
        {"SHA-256,TBH", 0x1008},
        {"MD5,SHA-1,MD5", 0x3},
        {"SHAKE128", 0x400},
        {"SHAKE256,TBHX", 0x2800},
        {"MD5,SHA-1,SHA-224,SHA-256,SHA-384,SHA-512,SHA3-224,SHA3-256,SHA3-384,SHA3-512,TBH,TBHX,"
         "SHAKE128,SHAKE256",
         0x3fff},
        {"SHA-224,SHA-256,SHA-384,SHA-512,SHA3-224,SHA3-256,SHA3-384,SHA3-512,TBH,TBHX,SHAKE128,"
         "SHAKE256",
         0x3ffc},
    };
    auto ctx = make_context();
    for (const row& r : rows) {
        SCOPED_TRACE(r.list);
        u32 flags = 0xdeadbeef;
        u8 ok = 0;
        run_with_stdout([&] { return csum_list_to_flags(ctx.get(), r.list, &flags); }, &ok);
        EXPECT_EQ(ok, 1);
        EXPECT_EQ(flags, r.flags);
    }
}

TEST(csum_list, refuses_unknown_and_empty_names_with_their_position) {
    struct row {
        const char* list;
        const char* message;
    };
    const row rows[] = {
        {"ALL", "csum_list_to_flags(): Unrecognized hash algorithm name ALL at index 0"},
        {"sha-256,TBH",
         "csum_list_to_flags(): Unrecognized hash algorithm name sha-256 at index 0"},
        {"SHA-256,,TBH", "csum_list_to_flags(): Unrecognized hash algorithm name  at index 1"},
        {"SHA-256,TBH,", "csum_list_to_flags(): Unrecognized hash algorithm name  at index 2"},
        {"SHA-256,SHA2_256", "csum_list_to_flags(): Unrecognized hash algorithm name SHA2_256 at "
                             "index 1"},
        {"SHA-256, TBH", "csum_list_to_flags(): Unrecognized hash algorithm name  TBH at index 1"},
        {"", "csum_list_to_flags(): List of checksum name strings may not be a null string"},
    };
    auto ctx = make_context();
    for (const row& r : rows) {
        SCOPED_TRACE(r.list);
        u32 flags = 0x1234;
        u8 ok = 1;
        std::string out =
            run_with_stdout([&] { return csum_list_to_flags(ctx.get(), r.list, &flags); }, &ok);
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(out, std::string("\n") + r.message + "\n");
        EXPECT_EQ(flags, 0x1234u);
    }
    u8 ok = 1;
    EXPECT_NE(run_with_stdout([&] { return csum_list_to_flags(ctx.get(), nullptr, nullptr); }, &ok)
                  .find("Invalid null pointer to list of checksum name strings"),
              std::string::npos);
    EXPECT_NE(run_with_stdout([&] { return csum_list_to_flags(ctx.get(), "MD5", nullptr); }, &ok)
                  .find("Invalid null pointer to variable to hold checksum bit flags"),
              std::string::npos);
    EXPECT_EQ(ok, 0);
}

TEST(csum_list, a_list_of_more_than_256_names_fails_to_parse) {
    auto ctx = make_context();
    std::string list = "MD5";
    for (int i = 0; i < 256; ++i) {
        list += ",MD5";
    }
    u32 flags = 0;
    u8 ok = 1;
    std::string out =
        run_with_stdout([&] { return csum_list_to_flags(ctx.get(), list.c_str(), &flags); }, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("csum_list_to_flags(): Failed parsing the list of checksum names"),
              std::string::npos);
}

// ---- generate ---------------------------------------------------------------------

// Every stored digest equals the independent tools' for sizes around the
// 4096-byte pieces and for a file of several read blocks.
TEST_F(csum_fixture, stored_digests_match_independent_tools) {
    const std::size_t sizes[] = {0, 4095, 4096, 4097, (5u << 20) + 17};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::vector<u8> data = noise(size);
        write_file(input, as_text(data));
        ASSERT_EQ(generate(0x3fff, 0), 1);
        const props got = read_props(props_path);
        const props want = oracle_digests(input);
        ASSERT_EQ(want.size(), 12u);
        EXPECT_EQ(got.size(), 14u);
        for (const auto& [key, value] : want) {
            EXPECT_EQ(got.count(key) != 0 ? got.at(key) : "", value) << key;
        }
        if (size <= 4097) {
            EXPECT_EQ(got.at("TBH"), model_tbh("TBH", 256, input));
            EXPECT_EQ(got.at("TBHX"), model_tbh("TBHX", 256, input));
        } else {
            // The model is too slow for megabytes: the engine's in-memory
            // Table Hash (tested against the model elsewhere) stands in.
            EXPECT_EQ(got.at("TBH"), engine_hex(ctx.get(), TBH, data, 256));
            EXPECT_EQ(got.at("TBHX"), engine_hex(ctx.get(), TBHX, data, 256));
        }
        EXPECT_EQ(got.at("TBH").size(), 512u);
        // One digest alone takes the single-thread path.
        ASSERT_EQ(generate(0x80, 0), 1);
        EXPECT_EQ(read_props(props_path), (props{{"SHA3_256", want.at("SHA3_256")}}));
    }
}

TEST_F(csum_fixture, writes_the_file_byte_for_byte) {
    input = dir.file("golden_input.bin");
    write_file(input, as_text(pattern(5000)));
    ASSERT_EQ(generate(0x3fff, 20), 1);
    const std::string got = read_file(props_path);
    const std::string golden = read_file(TAMRO_TEST_DATA_DIR "/csumfile_golden.properties");
    const std::string lead = "#\n# Properties file generated on: ";
    ASSERT_GT(got.size(), lead.size() + 24);
    ASSERT_EQ(got.substr(0, lead.size()), lead);
    const std::string stamp = got.substr(lead.size(), 24);
    const std::string shape = "99999999-99:99:99.999999";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        EXPECT_TRUE(shape[i] == '9' ? (stamp[i] >= '0' && stamp[i] <= '9') : stamp[i] == shape[i])
            << stamp;
    }
    EXPECT_EQ(lead + "<TIMESTAMP>" + got.substr(lead.size() + 24), golden);
    EXPECT_EQ(fs::status(props_path).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
}

TEST_F(csum_fixture, no_flags_write_only_the_comments) {
    write_file(input, "abc");
    ASSERT_EQ(generate(0, 0), 1);
    const std::string got = read_file(props_path);
    const std::string tail = "#\n# This properties file lists checksums for an input file\n#\n"
                             "# The checksums here correspond to the input file: input.bin\n#\n"
                             "\n#\n# End of properties file\n#\n";
    ASSERT_GT(got.size(), tail.size());
    EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
    EXPECT_TRUE(read_props(props_path).empty());
}

TEST_F(csum_fixture, variable_length_limits) {
    write_file(input, "abc");
    ASSERT_EQ(generate(0x3c00, 645), 1);
    for (const char* key : {"TBH", "TBHX", "SHAKE128", "SHAKE256"}) {
        EXPECT_EQ(read_props(props_path).at(key).size(), 1290u) << key;
    }
    ASSERT_EQ(generate(0x400, 1), 1);
    EXPECT_EQ(read_props(props_path).at("SHAKE128"), "58");
    std::string out;
    EXPECT_EQ(generate(0x400, 646, &out), 0);
    EXPECT_EQ(out, "\ncompute_file_checksums(): Maximum bytes for each shake is 645 (input value "
                   "is 646)\n");
}

TEST_F(csum_fixture, refuses_bad_arguments_with_their_messages) {
    write_file(input, "abc");
    auto ctx2 = ctx.get();
    struct row {
        u32 which;
        const char* in;
        const char* prop;
        const char* message;
    };
    const std::string in = input;
    const std::string pr = props_path;
    const row rows[] = {
        {0x4000, in.c_str(), pr.c_str(),
         "compute_file_checksums(): Only the lowest-order 14 bits of the hashes-to-compute bit "
         "flags may be set"},
        {1, nullptr, pr.c_str(),
         "compute_file_checksums(): input file full pathname pointer may not be null"},
        {1, "", pr.c_str(),
         "compute_file_checksums(): input file full pathname may not be a null string"},
        {1, in.c_str(), nullptr,
         "compute_file_checksums(): properties file full pathname pointer may not be null"},
        {1, in.c_str(), "",
         "compute_file_checksums(): properties file full pathname may not be a null string"},
        {1, "/nonexistent/x", pr.c_str(),
         "compute_file_checksums(): failed trying to validate input file"},
        {1, in.c_str(), "/nonexistent/dir/x.properties",
         "compute_file_checksums(): failed trying to validate properties file"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        u8 ok = 1;
        std::string out = run_with_stdout(
            [&] { return compute_file_checksums(ctx2, r.which, r.in, r.prop, 0, 0); }, &ok);
        EXPECT_EQ(ok, 0);
        EXPECT_NE(out.find(std::string("\n") + r.message + "\n"), std::string::npos) << out;
    }
    EXPECT_FALSE(fs::exists(props_path));
}

// The properties file is replaced through a rename, so naming the input file
// (or a link to it) as the properties file would destroy the input.
TEST_F(csum_fixture, refuses_to_write_over_its_own_input) {
    const std::string data = as_text(noise(9000));
    write_file(input, data);
    const std::string link = dir.file("link.properties");
    const std::string hard = dir.file("hard.properties");
    ASSERT_EQ(::symlink(input.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(input.c_str(), hard.c_str()), 0);
    for (const std::string& target : {input, link, hard}) {
        SCOPED_TRACE(target);
        props_path = target;
        std::string out;
        EXPECT_EQ(generate(0x3ffc, 0, &out), 0);
        EXPECT_NE(out.find("\ncompute_file_checksums(): properties file may not be the input "
                           "file\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(read_file(input), data);
        EXPECT_TRUE(fs::is_symlink(link));
    }
    std::size_t names = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++names;
    }
    EXPECT_EQ(names, 3u);
}

// A failed run leaves an existing properties file as it was and no temporary
// file behind.
TEST_F(csum_fixture, a_failed_run_keeps_the_existing_properties_file) {
    // A name that cannot be written into the comment line.
    input = dir.file("two\nlines.bin");
    write_file(input, "abc");
    write_props("old contents\n");
    const std::string before = read_file(props_path);
    std::string out;
    EXPECT_EQ(generate(0x8, 0, &out), 0);
    EXPECT_NE(out.find("compute_file_checksums(): The input file name holds a line end, which the "
                       "comment line that names it in the properties file cannot hold:\n\n"
                       "two\\x0Alines.bin\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(read_file(props_path), before);
    std::size_t names = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++names;
    }
    EXPECT_EQ(names, 2u);
}

TEST_F(csum_fixture, an_unwritable_directory_keeps_the_existing_properties_file) {
    write_file(input, "abc");
    write_file(props_path, "old contents\n");
    ASSERT_EQ(::chmod(input.c_str(), 0644), 0);
    ASSERT_EQ(::chmod(props_path.c_str(), 0666), 0);
    // Not writable by its owner either, so an ordinary user running the tests is refused too.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    const int rc = run_unprivileged([&] {
        auto c = make_context();
        u8 r = compute_file_checksums(c.get(), 0x8, input.c_str(), props_path.c_str(), 0, 0);
        return r == 0 ? 0 : 1;
    });
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(read_file(props_path), "old contents\n");
}

// ---- compare ----------------------------------------------------------------------

TEST_F(csum_fixture, compare_reports_all_matching) {
    write_file(input, as_text(noise(20000)));
    ASSERT_EQ(generate(0x3fff, 0), 1);
    u8 matched = 7;
    std::string out;
    ASSERT_EQ(verify(&matched, &out), 1);
    EXPECT_EQ(matched, 1);
    EXPECT_EQ(out, "\n\nAll hashes match (14 of 14 match).\n\n");
}

TEST_F(csum_fixture, compare_reports_a_changed_byte_as_a_mismatch) {
    std::vector<u8> data = noise(20000);
    write_file(input, as_text(data));
    ASSERT_EQ(generate(0x3ffc, 0), 1);
    data[12345] ^= 0x01;
    write_file(input, as_text(data));
    u8 matched = 7;
    std::string out;
    ASSERT_EQ(verify(&matched, &out, 1), 1);
    EXPECT_EQ(matched, 0);
    EXPECT_NE(out.find("\n\nSHA-256 does not  match.\n\n"), std::string::npos);
    EXPECT_NE(out.find("Prop => Properties File; File => Input File\n\n"), std::string::npos);
    EXPECT_EQ(out.find("matches exactly"), std::string::npos);
    EXPECT_NE(out.find("\n\nAt least one hash does not match (0 of 12 match).\n\n"),
              std::string::npos);
}

TEST_F(csum_fixture, compare_counts_each_listed_digest) {
    const std::vector<u8> data = noise(777);
    write_file(input, as_text(data));
    const std::string good = engine_hex(ctx.get(), hst_sha256, data, 32);
    std::string bad = engine_hex(ctx.get(), hst_md5, data, 16);
    bad[0] = bad[0] == 'A' ? 'B' : 'A';
    write_props("\nSHA2_256=" + good + "\n\nMD5=" + bad + "\n\nOther=1\n");
    u8 matched = 7;
    std::string out;
    ASSERT_EQ(verify(&matched, &out, 1), 1);
    EXPECT_EQ(matched, 0);
    EXPECT_NE(out.find("\n\nSHA-256 matches exactly.\n\n"), std::string::npos);
    EXPECT_NE(out.find("\n\nMD5 does not  match.\n\n"), std::string::npos);
    EXPECT_NE(out.find("(1 of 2 match)"), std::string::npos);
}

// A stored value of the wrong length or not hex is a failure, not a mismatch.
TEST_F(csum_fixture, compare_fails_on_malformed_stored_values) {
    const std::vector<u8> data = noise(5000);
    write_file(input, as_text(data));
    const std::string sha = engine_hex(ctx.get(), hst_sha256, data, 32);
    struct row {
        std::string body;
        std::string message;
    };
    const row rows[] = {
        {"SHA2_256=" + sha.substr(2),
         "verify_file_checksums():\n  Hash \"SHA-256\" has length 31 in props file, but length 32 "
         "when computed"},
        {"SHA2_256=" + sha + "00",
         "verify_file_checksums():\n  Hash \"SHA-256\" has length 33 in props file, but length 32 "
         "when computed"},
        {"SHA2_256=" + sha.substr(1),
         "verify_file_checksums(): Failed converting value for property \"SHA2_256\" from hex to "
         "binary"},
        {"SHA2_256=" + std::string("G") + sha.substr(1),
         "verify_file_checksums(): Failed converting value for property \"SHA2_256\" from hex to "
         "binary"},
        {"MD5=", "verify_file_checksums():\n  Hash \"MD5\" has length 0 in props file, but length "
                 "16 when computed"},
        {"SHAKE128=ABC", "verify_file_checksums(): Failed converting value for property "
                         "\"SHAKE128\" from hex to binary"},
        {"TBH=XYZW",
         "verify_file_checksums(): Failed converting value for property \"TBH\" from hex "
         "to binary"},
        {"TBHX=", "verify_file_checksums(): Failed computing hashes [init]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.body);
        write_props("\n" + r.body + "\n");
        u8 matched = 7;
        std::string out;
        EXPECT_EQ(verify(&matched, &out), 0);
        EXPECT_NE(out.find("\n" + r.message + "\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("match ("), std::string::npos) << out;
        EXPECT_EQ(matched, 7);
    }
}

// A stored TBH, TBHX or SHAKE value holds at most 1290 hex digits (645 bytes).
// A longer one is a malformed file: the comparison fails (exit code 1 in the
// utility), never cut to 1290 digits and compared. Cut, the first 645 bytes of
// a longer SHAKE are the 645-byte SHAKE, so a malformed file would pass.
TEST_F(csum_fixture, an_over_long_stored_variable_value_is_a_malformed_file) {
    const std::vector<u8> data = noise(5000);
    write_file(input, as_text(data));
    ::setenv("TAMRO_TEST_FILE", input.c_str(), 1);
    std::string shake_646;
    ASSERT_EQ(run_shell("python3 -c 'import hashlib,sys; print(hashlib.shake_128(open(sys.argv[1],"
                        "\"rb\").read()).hexdigest(646))' \"$TAMRO_TEST_FILE\"",
                        &shake_646),
              0);
    shake_646 = upper(shake_646.substr(0, 1292));
    const std::string shake_645 = engine_hex(ctx.get(), hst_shake128, data, 645);
    ASSERT_EQ(shake_646.substr(0, 1290), shake_645);
    const std::string tbh_645 = engine_hex(ctx.get(), TBH, data, 645);
    auto too_long = [](const char* name, u32 bytes) {
        return "verify_file_checksums(): Maximum bytes for " + std::string(name) +
               " is 645 (properties file value is " + std::to_string(bytes) + ")";
    };
    struct row {
        const char* what;
        std::string body;
        std::string message; // empty: the comparison runs and all match
    };
    const row rows[] = {
        {"exactly 1290 digits", "SHAKE128=" + shake_645, ""},
        {"one digit over", "SHAKE128=" + shake_645 + "0", too_long("SHAKE128", 646)},
        {"the 646-byte SHAKE, whose first 645 bytes match", "SHAKE128=" + shake_646,
         too_long("SHAKE128", 646)},
        {"two digits over", "TBH=" + tbh_645 + "00", too_long("TBH", 646)},
        {"far over, within one read of the line", "SHAKE256=" + std::string(2000, 'A'),
         too_long("SHAKE256", 1000)},
        // A line longer than the reader takes is refused whole, naming it.
        {"far over, longer than a line may be", "TBHX=" + std::string(5000, '0'),
         "load_properties_hash(): Line 5 of the properties file is longer than 2580 characters:"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_props("\n" + r.body + "\n");
        u8 matched = 7;
        std::string out;
        const u8 rc = verify(&matched, &out);
        EXPECT_EQ(out.find("truncated"), std::string::npos) << out;
        if (r.message.empty()) {
            EXPECT_EQ(rc, 1) << out;
            EXPECT_EQ(matched, 1);
            EXPECT_NE(out.find("All hashes match (1 of 1 match)."), std::string::npos) << out;
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(matched, 7);
            EXPECT_NE(out.find("\n" + r.message + "\n"), std::string::npos) << out;
            EXPECT_EQ(out.find("match ("), std::string::npos) << out;
        }
    }
}

// A checksums properties file is short text. A binary file or one far larger
// than any checksums file is refused with one error before any of it is shown;
// lines the reader does show have their control characters escaped, so no byte
// of the file reaches the terminal as a control character.
TEST_F(csum_fixture, a_properties_file_that_is_not_text_is_refused_before_any_of_it_is_shown) {
    const std::vector<u8> data = noise(3000);
    write_file(input, as_text(data));
    const std::string good = "SHA2_256=" + engine_hex(ctx.get(), hst_sha256, data, 32) + "\n";
    // Hand-made text of exactly `size` bytes around the good line.
    auto text_of_size = [&](std::size_t size) {
        std::string head = "#\n# hand-made\n#\n" + good;
        std::string filler;
        while (head.size() + filler.size() + 40 < size) {
            filler += "# a comment line added by hand, 40 bytes\n";
        }
        filler.resize(size - head.size() - 1, '#');
        return head + filler + "\n";
    };
    std::string binary = good + "\x1b[2J\x1b]0;title\x07 no equals sign\n";
    binary += std::string(1, '\0');
    binary += as_text(noise(100000));
    struct row {
        const char* what;
        std::string file;
        std::string message; // empty: the comparison runs and all match
        std::string shown;   // a piece of what must be shown
    };
    const row rows[] = {
        {"binary, with escape sequences and a NUL byte", binary,
         "verify_file_checksums(): The properties file is not a text file (it holds a NUL byte "
         "at offset " +
             std::to_string(binary.find('\0')) + ")",
         ""},
        {"text one byte over the limit", text_of_size(csum_properties_max_size + 1),
         "verify_file_checksums(): The properties file is too large to be a checksums properties "
         "file (65537 bytes; at most 65536)",
         ""},
        {"text of 4 MiB", std::string(4 << 20, 'x'),
         "verify_file_checksums(): The properties file is too large to be a checksums properties "
         "file (4194304 bytes; at most 65536)",
         ""},
        {"text of exactly the limit", text_of_size(csum_properties_max_size), "", ""},
        {"text with an escape sequence", good + "\x1b[31mred\x1b[0m\n", "",
         "  Working input line is: \"\\x1B[31mred\\x1B[0m\"\n"},
        {"a value replaced, with DEL and BEL in the first one", "Note=\x7f\x07\nNote=x\n" + good,
         "", "  Old Value: \"\\x7F\\x07\"\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_file(props_path, r.file);
        ::chmod(props_path.c_str(), 0600);
        u8 matched = 7;
        std::string out;
        const u8 rc = verify(&matched, &out);
        if (r.message.empty()) {
            EXPECT_EQ(rc, 1) << out;
            EXPECT_EQ(matched, 1);
            EXPECT_NE(out.find("All hashes match (1 of 1 match)."), std::string::npos) << out;
        } else {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(matched, 7);
            EXPECT_NE(out.find("\n" + r.message + "\n"), std::string::npos) << out;
            // One error and the file's name, nothing of its contents.
            EXPECT_EQ(out, "\n" + r.message + "\n\nProperties file is:\n\n" + props_path + "\n\n");
        }
        EXPECT_NE(out.find(r.shown), std::string::npos) << out;
        for (char c : out) {
            const auto b = static_cast<unsigned char>(c);
            EXPECT_FALSE((b < 0x20 && c != '\n') || b == 0x7f) << "control byte " << int{b};
        }
    }
}

// The size limit of a checksums file holds while it is read, not only for the
// size it had when opened: a file that grows past the limit once open (one
// being appended to) is refused as a larger file is, and no more of it is
// read than the limit and one byte; a file that grows to the limit passes.
TEST_F(csum_fixture, a_checksums_file_that_grows_past_the_limit_while_read_is_refused) {
    struct hook_reset {
        ~hook_reset() { csum_properties_after_open_for_test(nullptr); }
    } reset;
    const std::vector<u8> data = noise(3000);
    write_file(input, as_text(data));
    const std::string good = "SHA2_256=" + engine_hex(ctx.get(), hst_sha256, data, 32) + "\n";
    const std::string over = "verify_file_checksums(): The properties file is too large to be a "
                             "checksums properties file (more than 65536 bytes)";
    // Grown within the limit, the file read is of no one version of it.
    const std::string moved = "verify_file_checksums(): The file was changed while it was read "
                              "(its size or change time moved):\n\n" +
                              props_path + "\n";
    struct row {
        const char* what;
        u64 grown_to;        // the file's size once the hook has run
        std::string message; // what the run says
    };
    const std::vector<row> rows = {
        {"to exactly the limit", csum_properties_max_size, moved},
        {"one byte past the limit", csum_properties_max_size + 1, over},
        // Sparse: the file takes no room on the disk, and a reader that went
        // on to its end would read a gigabyte.
        {"by a gigabyte", u64{1} << 30, over},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_props(good);
        csum_properties_after_open_for_test([&] {
            // Comment lines up to the limit, then the growth (NUL bytes).
            std::string filler;
            for (std::size_t size = read_file(props_path).size(); size < csum_properties_max_size;
                 size += 64) {
                filler += "# a comment line of 64 bytes, as a program appending it writes.\n";
            }
            filler.resize(csum_properties_max_size - read_file(props_path).size() - 1);
            std::ofstream(props_path, std::ios::binary | std::ios::app) << filler << "\n";
            fs::resize_file(props_path, r.grown_to);
        });
        u8 matched = 7;
        std::string out;
        u64 read_by_verify = 0;
        u8 rc = 7;
        out = run_with_stdout(
            [&] {
                const u64 before = bytes_read();
                const u8 result = verify_file_checksums(ctx.get(), input.c_str(),
                                                        props_path.c_str(), 0, &matched, 0);
                read_by_verify = bytes_read() - before;
                return result;
            },
            &rc);
        csum_properties_after_open_for_test(nullptr);
        EXPECT_LT(read_by_verify, u64{1} << 20);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(matched, 7);
        if (r.message == moved) {
            EXPECT_EQ(out, "\n" + r.message + "\n");
            continue;
        }
        EXPECT_EQ(out, "\n" + r.message + "\n\nProperties file is:\n\n" + props_path + "\n\n");
    }
}

TEST_F(csum_fixture, a_stored_tbh_of_100_hex_digits_verifies_a_50_byte_tbh) {
    const std::vector<u8> data = noise(6000);
    write_file(input, as_text(data));
    ASSERT_EQ(generate(0x1000, 50), 1);
    const std::string stored = read_props(props_path).at("TBH");
    EXPECT_EQ(stored.size(), 100u);
    EXPECT_EQ(stored, engine_hex(ctx.get(), TBH, data, 50));
    u8 matched = 0;
    std::string out;
    ASSERT_EQ(verify(&matched, &out, 0, 4), 1);
    EXPECT_EQ(matched, 1);
    EXPECT_NE(out.find("  Set TBH length to 50\n"), std::string::npos);
    EXPECT_NE(out.find("Property is  in hash table: \"TBH\"\n"), std::string::npos);
    EXPECT_NE(out.find("Property NOT in hash table: \"TBHX\"\n"), std::string::npos);
    EXPECT_NE(out.find("All hashes match (1 of 1 match)."), std::string::npos);

    // An odd digit count is rounded down for the length and then fails to decode.
    write_props("\nTBH=" + stored + "0\n");
    EXPECT_EQ(verify(&matched, &out, 0, 4), 0);
    EXPECT_NE(out.find("  Set TBH length to 50\n"), std::string::npos);
}

// A key that names a checksum but for letter case is a malformed file, never
// another key to pass over: beside a right digest, a wrong one so named would
// let the file pass as "All hashes match".
TEST_F(csum_fixture, a_key_that_names_a_checksum_but_for_letter_case_is_a_malformed_file) {
    const std::vector<u8> data = noise(3000);
    write_file(input, as_text(data));
    const std::string sha = engine_hex(ctx.get(), hst_sha256, data, 32);
    const std::string md5 = engine_hex(ctx.get(), hst_md5, data, 16);
    struct row {
        std::string text; // the whole file
        const char* key;  // the key named in the error
        const char* name; // the checksum it names
        int line;
    };
    const std::vector<row> rows = {
        {"md5=" + std::string(32, '0') + "\nSHA2_256=" + sha + "\n", "md5", "MD5", 1},
        {"md5=" + md5 + "\nSHA2_256=" + sha + "\n", "md5", "MD5", 1},
        {"SHA2_256=" + sha + "\n\nSha2_256=" + sha + "\n", "Sha2_256", "SHA2_256", 3},
        {"# a comment\n  sha3_512 = 00\nSHA2_256=" + sha + "\n", "sha3_512", "SHA3_512", 2},
        {"\xEF\xBB\xBFtbh=00\nSHA2_256=" + sha + "\n", "tbh", "TBH", 1},
        {"SHA2_256=" + sha + "\nShake128=00\n", "Shake128", "SHAKE128", 2},
        {"sha2_256=" + sha + "\n", "sha2_256", "SHA2_256", 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        write_file(props_path, r.text);
        ::chmod(props_path.c_str(), 0600);
        u8 matched = 7;
        std::string out;
        EXPECT_EQ(verify(&matched, &out, 1), 0);
        EXPECT_NE(out.find("\nload_properties_hash(): Line " + std::to_string(r.line) +
                           " of the properties file holds the key \"" + r.key +
                           "\", which is the key \"" + r.name + "\" but for letter case:\n\n" +
                           props_path + "\n"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find("\nverify_file_checksums(): Failed trying to load checksums hash "
                           "table\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("match ("), std::string::npos) << out;
        EXPECT_EQ(out.find("matches exactly"), std::string::npos) << out;
        EXPECT_EQ(matched, 7);
    }
}

// A checksum given twice says one thing: with two different values the file
// is malformed, whichever comes first; the same value twice passes. Any other
// key may still be given again.
TEST_F(csum_fixture, a_checksum_given_twice_must_give_one_value) {
    const std::vector<u8> data = noise(3000);
    write_file(input, as_text(data));
    const std::string sha = engine_hex(ctx.get(), hst_sha256, data, 32);
    const std::string md5 = engine_hex(ctx.get(), hst_md5, data, 16);
    const std::string wrong(32, '0');
    struct row {
        const char* label;
        std::string text; // the whole file
        int line;         // the line named in the error; 0: all match
        const char* key;
    };
    const std::vector<row> rows = {
        {"wrong, then right", "MD5=" + wrong + "\nMD5=" + md5 + "\nSHA2_256=" + sha + "\n", 2,
         "MD5"},
        {"right, then wrong", "MD5=" + md5 + "\nSHA2_256=" + sha + "\n\n MD5 = " + wrong + "\n", 4,
         "MD5"},
        // Compared as written: the same digest in other letters is another
        // text, which no file Generate wrote holds.
        {"right, then the same digest in lower-case hex",
         "SHA2_256=" + sha + "\nMD5=" + md5 + "\nSHA2_256=" + lower(sha) + "\n", 3, "SHA2_256"},
        {"the same value twice", "MD5=" + md5 + "\nSHA2_256=" + sha + "\nMD5=" + md5 + "\n", 0, ""},
        {"the same value twice, blanks around the second",
         "MD5=" + md5 + "\nSHA2_256=" + sha + "\n\tMD5 = " + md5 + " \n", 0, ""},
        {"another key twice, with two values",
         "Note=a\nMD5=" + md5 + "\nSHA2_256=" + sha + "\nNote=b\n", 0, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        write_file(props_path, r.text);
        ::chmod(props_path.c_str(), 0600);
        u8 matched = 7;
        std::string out;
        const u8 rc = verify(&matched, &out);
        if (r.line == 0) {
            EXPECT_EQ(rc, 1) << out;
            EXPECT_EQ(matched, 1);
            EXPECT_NE(out.find("All hashes match (2 of 2 match)."), std::string::npos) << out;
            EXPECT_EQ(out.find("Updating value for Token \"MD5\""), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(matched, 7);
        EXPECT_NE(out.find("\nload_properties_hash(): Line " + std::to_string(r.line) +
                           " of the properties file gives the key \"" + r.key +
                           "\" a value other than the one an earlier line gave it:\n\n" +
                           props_path + "\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("match ("), std::string::npos) << out;
        EXPECT_EQ(out.find("matches exactly"), std::string::npos) << out;
    }
}

// A file without any checksum key has verified nothing: a failure, never
// "All hashes match (0 of 0 match)".
TEST_F(csum_fixture, compare_fails_when_no_checksum_is_listed) {
    write_file(input, "abc");
    for (const std::string& body :
         {std::string(""), std::string("\nMD5_=00\n\nSHA-1=11\n"), std::string("\nOther=1\n")}) {
        SCOPED_TRACE(body);
        write_props(body);
        u8 matched = 7;
        std::string out;
        EXPECT_EQ(verify(&matched, &out), 0);
        EXPECT_NE(out.find("\nverify_file_checksums(): The properties file holds none of the "
                           "checksum properties, so nothing can be verified\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("match ("), std::string::npos);
        EXPECT_EQ(matched, 7);
    }
}

TEST_F(csum_fixture, compare_refuses_missing_files_and_bad_arguments) {
    write_file(input, "abc");
    u8 matched = 0;
    std::string out;
    EXPECT_EQ(verify(&matched, &out), 0);
    EXPECT_NE(out.find("verify_file_checksums(): failed trying to validate properties file"),
              std::string::npos);
    struct row {
        const char* in;
        const char* prop;
        u8* matched;
        const char* message;
    };
    const row rows[] = {
        {nullptr, "p", &matched,
         "verify_file_checksums(): input file full pathname pointer may not be null"},
        {"", "p", &matched,
         "verify_file_checksums(): input file full pathname may not be a null string"},
        {"i", nullptr, &matched,
         "verify_file_checksums(): properties file full pathname pointer may not be null"},
        {"i", "", &matched,
         "verify_file_checksums(): properties file full pathname may not be a null string"},
        {"i", "p", nullptr,
         "verify_file_checksums(): pointer to all-matched variable may not be null"},
        {"/nonexistent/i", "p", &matched,
         "verify_file_checksums(): failed trying to validate input file"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        u8 ok = 1;
        out = run_with_stdout(
            [&] { return verify_file_checksums(ctx.get(), r.in, r.prop, 0, r.matched, 0); }, &ok);
        EXPECT_EQ(ok, 0);
        EXPECT_NE(out.find(std::string("\n") + r.message + "\n"), std::string::npos) << out;
    }
}

TEST_F(csum_fixture, debug_output_shows_each_digest) {
    write_file(input, "abc");
    u8 r = 0;
    std::string out = run_with_stdout(
        [&] {
            return compute_file_checksums(ctx.get(), 0x8, input.c_str(), props_path.c_str(), 0, 4);
        },
        &r);
    ASSERT_EQ(r, 1);
    const std::string sha = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
    EXPECT_NE(out.find("\n\nSHA-256\n\n" + sha + "\n\nSHA2_256=" + sha + "\n\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("\nSHA2_256=" + sha + "\n"), std::string::npos);
}

// A file that changes while it is read gives digests of no one version of
// it: the run fails, an existing properties file stays as it was, and Compare
// reports no result. The file is changed once it is open, before any of it
// is read.
TEST_F(csum_fixture, a_file_changed_while_it_is_read_fails_the_run) {
    struct hook_reset {
        ~hook_reset() { csum_after_open_for_test(nullptr); }
    } reset;
    const std::string data = as_text(noise(9000));
    const std::string ended = "The file ended after 4000 of its 9000 bytes: it was changed while "
                              "it was read:\n\n" +
                              input + "\n";
    const std::string moved =
        "The file was changed while it was read (its size or change time moved):\n\n" + input +
        "\n";
    struct change {
        const char* label;
        std::function<void()> apply;
        std::string message; // after "<routine>(): "
    };
    const std::vector<change> changes = {
        {"shrinks", [&] { fs::resize_file(input, 4000); }, ended},
        {"grows", [&] { write_file(input, data + "more"); }, moved},
        {"rewritten at its size", [&] { write_file(input, as_text(pattern(9000))); }, moved},
    };
    for (u32 which : {0x8u, 0x3ffcu}) {
        for (const change& c : changes) {
            SCOPED_TRACE(std::string(c.label) + (which == 0x8 ? ", one digest" : ", all"));
            write_file(input, data);
            // An old content time, so that a rewrite moves it whatever the
            // clock's resolution.
            fs::last_write_time(input, fs::last_write_time(input) - std::chrono::hours(24));
            write_props("SHA2_256=" + engine_hex(ctx.get(), hst_sha256, noise(9000), 32) + "\n");
            const std::string before = read_file(props_path);

            csum_after_open_for_test(c.apply);
            std::string out;
            EXPECT_EQ(generate(which, 0, &out), 0);
            EXPECT_NE(out.find("\ncompute_file_checksums(): " + c.message), std::string::npos)
                << out;
            EXPECT_EQ(read_file(props_path), before);

            write_file(input, data);
            fs::last_write_time(input, fs::last_write_time(input) - std::chrono::hours(24));
            u8 matched = 7;
            EXPECT_EQ(verify(&matched, &out), 0);
            EXPECT_NE(out.find("\nverify_file_checksums(): " + c.message), std::string::npos)
                << out;
            EXPECT_EQ(out.find("match ("), std::string::npos) << out;
            EXPECT_EQ(matched, 7);
            csum_after_open_for_test(nullptr);
        }
    }
    // Unchanged, the same file verifies.
    write_file(input, data);
    u8 matched = 0;
    EXPECT_EQ(verify(&matched), 1);
    EXPECT_EQ(matched, 1);
}

// The checksums file of Compare is read through the one stream opened for
// it. One put in its place by rename once it is open is not read: the file
// opened is read whole as it was. One changed in place is refused naming it;
// never is the other file's content taken for the one opened, nor a mix of
// both.
TEST_F(csum_fixture, a_checksums_file_replaced_or_changed_while_it_is_read) {
    struct hook_reset {
        ~hook_reset() { csum_properties_after_open_for_test(nullptr); }
    } reset;
    const std::vector<u8> data = noise(3000);
    write_file(input, as_text(data));
    const std::string good = "SHA2_256=" + engine_hex(ctx.get(), hst_sha256, data, 32) + "\n";
    // Digests of another file: they would pass for a mismatch, or match a
    // replaced input.
    const std::string other =
        "SHA2_256=" + engine_hex(ctx.get(), hst_sha256, noise(3001), 32) + "\n";
    const std::string moved =
        "The file was changed while it was read (its size or change time moved):\n\n" + props_path +
        "\n";
    struct change {
        const char* label;
        std::function<void()> apply;
        bool cut;      // the file ends before the size it had when opened
        bool read_old; // the file opened is read whole and verifies
    };
    const std::string fresh = props_path + ".new";
    const std::vector<change> changes = {
        {"replaced by rename",
         [&] {
             write_file(fresh, "#\n# hand-made\n#\n" + other);
             ::chmod(fresh.c_str(), 0600);
             fs::rename(fresh, props_path);
         },
         false, true},
        {"shrinks", [&] { fs::resize_file(props_path, 40); }, true, false},
        {"grows", [&] { write_props(good + "# more\n"); }, false, false},
        {"rewritten at its size", [&] { write_props(other); }, false, false},
    };
    for (const change& c : changes) {
        SCOPED_TRACE(c.label);
        write_props(good);
        // An old content time, so that a rewrite moves it whatever the clock's
        // resolution.
        fs::last_write_time(props_path, fs::last_write_time(props_path) - std::chrono::hours(24));
        const std::string size = std::to_string(fs::file_size(props_path));
        csum_properties_after_open_for_test(c.apply);
        u8 matched = 7;
        std::string out;
        const u8 rc = verify(&matched, &out);
        csum_properties_after_open_for_test(nullptr);
        if (c.read_old) {
            EXPECT_EQ(rc, 1) << out;
            EXPECT_EQ(matched, 1) << out;
            EXPECT_EQ(out.find("changed while it was read"), std::string::npos) << out;
            continue;
        }
        const std::string message = c.cut ? "The file ended after 40 of its " + size +
                                                " bytes: it was changed while it was read:\n\n" +
                                                props_path + "\n"
                                          : moved;
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find("\nverify_file_checksums(): " + message), std::string::npos) << out;
        EXPECT_EQ(out.find("match ("), std::string::npos) << out;
        EXPECT_EQ(matched, 7);
    }
    // Unchanged, the same file verifies.
    write_props(good);
    u8 matched = 0;
    EXPECT_EQ(verify(&matched), 1);
    EXPECT_EQ(matched, 1);
}

// A properties file that is its input file under any name is refused by
// Compare as by Generate, and the file stays as it was.
TEST_F(csum_fixture, compare_refuses_its_own_input_as_the_properties_file) {
    const std::string data = "SHA2_256=" + std::string(64, '0') + "\n";
    write_file(input, data);
    ::chmod(input.c_str(), 0600);
    const std::string link = dir.file("link.properties");
    const std::string hard = dir.file("hard.properties");
    ASSERT_EQ(::symlink(input.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(input.c_str(), hard.c_str()), 0);
    for (const std::string& target : {input, link, hard}) {
        SCOPED_TRACE(target);
        props_path = target;
        std::string out;
        u8 matched = 7;
        EXPECT_EQ(verify(&matched, &out), 0);
        EXPECT_NE(out.find("\nverify_file_checksums(): properties file may not be the input "
                           "file\n"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find("match ("), std::string::npos) << out;
        EXPECT_EQ(matched, 7);
        EXPECT_EQ(read_file(input), data);
    }
}

// A stored digest is read whatever blanks surround its key and value and
// after a byte-order mark, so that a wrong one is never passed over; a line
// longer than the reader takes refuses the file instead of being read as two.
TEST_F(csum_fixture, no_line_naming_a_checksum_is_passed_over) {
    const std::vector<u8> data = noise(3000);
    write_file(input, as_text(data));
    const std::string md5 = engine_hex(ctx.get(), hst_md5, data, 16);
    const std::string sha = engine_hex(ctx.get(), hst_sha256, data, 32);
    const std::string wrong_md5(32, '0');
    const std::string bom = "\xEF\xBB\xBF";
    struct row {
        const char* label;
        std::string text; // the whole file
        int matches;      // of 2; -1: refused with `message`
        std::string message;
    };
    std::string foreign_keys;
    for (int k = 1; k <= 80; ++k) {
        foreign_keys += "k" + std::to_string(k) + "=x\n";
    }
    const std::vector<row> rows = {
        {"byte-order mark, wrong digest", bom + "MD5=" + wrong_md5 + "\nSHA2_256=" + sha + "\n", 1,
         ""},
        {"many other keys before a wrong digest",
         "SHA2_256=" + sha + "\n" + foreign_keys + "MD5=" + wrong_md5 + "\n", 1, ""},
        {"byte-order mark, right digest", bom + "MD5=" + md5 + "\nSHA2_256=" + sha + "\n", 2, ""},
        {"blank before the equals sign, wrong digest",
         "MD5 =" + wrong_md5 + "\nSHA2_256=" + sha + "\n", 1, ""},
        {"blanks and tabs around, right digest",
         "MD5\t = \t" + md5 + " \n  SHA2_256  =  " + sha + "\t\n", 2, ""},
        {"comment past 2580 characters ending in a setting",
         "SHA2_256=" + sha + "\nMD5=" + md5 + "\n#" + std::string(2579, 'c') +
             "SHA2_256=" + std::string(64, '0') + "\n",
         -1,
         "\nload_properties_hash(): Line 3 of the properties file is longer than 2580 "
         "characters:\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.label);
        write_file(props_path, r.text);
        ::chmod(props_path.c_str(), 0600);
        u8 matched = 7;
        std::string out;
        const u8 rc = verify(&matched, &out);
        if (r.matches < 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
            EXPECT_EQ(out.find("match ("), std::string::npos) << out;
            continue;
        }
        EXPECT_EQ(rc, 1) << out;
        EXPECT_EQ(matched, r.matches == 2 ? 1 : 0);
        EXPECT_NE(out.find("(" + std::to_string(r.matches) + " of 2 match)"), std::string::npos)
            << out;
    }
}

// The input file's name is written into a comment line as echoed text is
// shown: a control character or a byte that is not UTF-8 as "\xNN", other
// names as they are.
TEST_F(csum_fixture, the_comment_line_shows_the_name_as_echoed_text) {
    struct row {
        std::string name;
        std::string shown;
    };
    const std::vector<row> rows = {
        {"a\x1B[2Jb.bin", "a\\x1B[2Jb.bin"},
        {"tab\tand\xFF.bin", "tab\\x09and\\xFF.bin"},
        {"plain na\xC3\xAFve.bin", "plain na\xC3\xAFve.bin"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.shown);
        input = dir.file(r.name);
        write_file(input, "abc");
        ASSERT_EQ(generate(0x8, 0), 1);
        const std::string text = read_file(props_path);
        EXPECT_NE(
            text.find("\n# The checksums here correspond to the input file: " + r.shown + "\n#\n"),
            std::string::npos)
            << text;
        EXPECT_EQ(text.find('\x1B'), std::string::npos);
    }
}
