/*
 * Tests the auth-block and passphrase-file routines against known-answer vectors, a golden file,
 * tampered copies and bad arguments. The anonymous-namespace helpers wrap each library call:
 * typed_input points the framework's key-entry stream at a temp file holding the typed text,
 * block_work allocates the work arrays, and run_with_stdout captures the printed messages and the
 * u8 result into an outcome. Generation is compared byte for byte with the golden file under a
 * really-random slot seeded by golden_ctx. Several tests rebuild edited copies of the golden file
 * line by line, so the indices they use follow its layout: nine header lines, then an empty line,
 * block A at 10, two empty lines and block B at 17.
 */
#include "crypt/crypt_authfile.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_secure.h"
#include "support/crypt_fixture.h"
#include "support/digest_data.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tamro_test;

namespace {

// Seed of the really-random slot in the golden passphrase file.
constexpr u32 golden_rr_seed = 0x41555448;

// The work arrays of one auth block of L bytes.
struct block_work {
    // Each byte array gets exactly length bytes. The word count for key_words comes from
    // auth_block_key_words(length), so the key array grows with the block.
    explicit block_work(u32 length)
        : base_a(length), base_b(length), encrypted_a(length), encrypted_b(length), pad(length),
          scratch(length), key_words(auth_block_key_words(length)) {}
    // Only the validators take the _b arrays, since they read two blocks back. generate and
    // write_block pass just the _a arrays.
    std::vector<u8> base_a, base_b, encrypted_a, encrypted_b, pad, scratch;
    // u32 words, passed to the library as the random-numbers array.
    std::vector<u32> key_words;
};

// Feeds key entry from a stream holding `text`, for as long as it lives.
class typed_input {
public:
    // Writes the whole text to an anonymous temp file and installs it as the context's input_file.
    // Every later key-entry read in this context then takes its lines from that text instead of
    // stdin.
    typed_input(global_context* ctx, const std::string& text) : ctx_(ctx) {
        f_ = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), f_);
        // fwrite leaves the position at the end of the file. Without the rewind the first read
        // would hit end of file and look like empty input.
        std::rewind(f_);
        // The stream stays installed until the destructor runs, so the object must outlive the
        // library call that reads from it.
        get_fwk(ctx_)->input_file = f_;
    }
    // Restores stdin before closing, so the context never holds a pointer to a closed stream.
    ~typed_input() {
        get_fwk(ctx_)->input_file = stdin;
        std::fclose(f_);
    }
    // A copy would close the same FILE twice and restore stdin while the original is still in use,
    // so copying is removed.
    typed_input(const typed_input&) = delete;
    typed_input& operator=(const typed_input&) = delete;

private:
    global_context* ctx_;
    std::FILE* f_;
};

// rc is the routine's own result: the tests expect 0 for refused arguments or input, and 1
// otherwise, even when validation fails. ok is the validator's verdict. out is everything printed
// to stdout during the call.
struct outcome {
    // Zero-initialised, so a generate outcome, which never writes ok, reads as 0.
    u8 rc = 0;
    u8 ok = 0;
    std::string out;
};

// Callers type the passphrase twice, each copy ending in a newline. Pseudo-random generator 0 and
// really-random generator 3 are passed, the same IDs write_block uses.
outcome generate(global_context* ctx, const std::string& dir, const std::string& name,
                 const std::string& typed, u32 length = auth_file_block_length) {
    // Declared first so it is destroyed last, after the call has finished reading input.
    typed_input input(ctx, typed);
    block_work w(length);
    outcome o;
    o.out = run_with_stdout(
        [&] {
            return generate_auth_file(ctx, name.c_str(), dir.c_str(), length, w.base_a.data(),
                                      w.encrypted_a.data(), w.pad.data(), w.scratch.data(),
                                      w.key_words.data(), transform_password_02, 0, 3);
        },
        &o.rc);
    return o;
}

// Always uses auth_file_block_length and generator ID 0. The verdict lands in o.ok.
outcome validate(global_context* ctx, const std::string& dir, const std::string& name,
                 const std::string& typed) {
    typed_input input(ctx, typed);
    block_work w(auth_file_block_length);
    outcome o;
    o.out = run_with_stdout(
        [&] {
            return validate_auth_file(ctx, name.c_str(), dir.c_str(), auth_file_block_length,
                                      w.base_a.data(), w.base_b.data(), w.encrypted_a.data(),
                                      w.encrypted_b.data(), w.pad.data(), w.scratch.data(),
                                      w.key_words.data(), transform_password_02, 0, &o.ok);
        },
        &o.rc);
    return o;
}

// Checks one auth block held in a file, positioned at its start.
outcome check_block(global_context* ctx, const std::string& path, const std::string& password,
                    u8 read_header, u32 length = auth_file_block_length,
                    std::vector<u8>* base = nullptr) {
    // open_private_stream returns 0 on success. EXPECT rather than ASSERT is used because this
    // helper returns a value, where ASSERT cannot.
    unique_file f;
    EXPECT_EQ(open_private_stream(path.c_str(), open_how::read, f), 0) << path;
    block_work w(length);
    // Both password buffers get one byte more than the password.
    std::vector<char> altered(password.size() + 1), temp(password.size() + 1);
    outcome o;
    o.out = run_with_stdout(
        [&] {
            // With read_header 1 the header lines in front of the blocks are read past.
            // The_header_is_read_past_and_not_examined shows they are not checked.
            return validate_auth_block(
                ctx, "block.txt", f.get(), length, w.base_a.data(), w.base_b.data(),
                w.encrypted_a.data(), w.encrypted_b.data(), w.pad.data(), w.scratch.data(),
                w.key_words.data(), password.data(), static_cast<u32>(password.size()),
                altered.data(), temp.data(), transform_password_02, read_header, 0, &o.ok);
        },
        &o.rc);
    // base_a holds whatever the validator left there. It is copied out even when the verdict is 0.
    if (base != nullptr) {
        *base = w.base_a;
    }
    return o;
}

// Writes one auth block for `password` over `base` into `path` (no header).
void write_block(global_context* ctx, const std::string& path, const std::vector<u8>& password,
                 std::vector<u8> base, u8 header = 0) {
    // Truncate mode empties any earlier content, so the file holds just this one block.
    unique_file f;
    ASSERT_EQ(open_private_stream(path.c_str(), open_how::truncate, f), 0);
    // The block length is taken from the base's size, so a vector of L bytes writes an L-byte
    // block. base is taken by value, so the caller's vector is never touched by the writer.
    const u32 length = static_cast<u32>(base.size());
    block_work w(length);
    std::vector<char> altered(password.size()), temp(password.size());
    // With the default header 0, no header is written and "A comment" goes unused (see the end of
    // writer_checks_its_arguments_in_order). The writer must return 1, otherwise the caller's test
    // stops here.
    ASSERT_EQ(write_auth_block(ctx, "block.txt", f.get(), length, base.data(), 1,
                               w.encrypted_a.data(), w.pad.data(), w.scratch.data(),
                               w.key_words.data(), reinterpret_cast<const char*>(password.data()),
                               static_cast<u32>(password.size()), altered.data(), temp.data(),
                               transform_password_02, header, "A comment", 0, 3),
              1);
}

// getline drops each newline, and a final newline adds no empty element. For example, "a\n\nb\n"
// gives {"a", "", "b"}. A '\r' before a newline is kept in the line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::string line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// Every line, the last one included, gets a "\n". So join_lines(lines_of(t)) equals t whenever t
// ends in a newline, which is what the whole-file comparisons rely on.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) {
        s += l + "\n";
    }
    return s;
}

// The bytes `base64 -d` makes of some lines, as hex.
std::string base64_tool_hex(const temp_dir& dir, const std::vector<std::string>& lines) {
    const std::string in = dir.file("b64.txt");
    write_file(in, join_lines(lines));
    std::string out;
    // run_shell returns 0 when the pipeline succeeds. The path is single-quoted for the shell.
    EXPECT_EQ(run_shell("base64 -d '" + in + "' | od -An -v -tx1 | tr -d ' \\n'", &out), 0);
    return out;
}

std::string golden_path() {
    return std::string(TAMRO_TEST_DATA_DIR) + "/authfile_golden.txt";
}

// Returns the first vector record that has an "AuthFile" key. If there is none, it adds a failure
// and returns an empty map; the callers then index it with operator[].
std::map<std::string, std::string> golden_file_case() {
    for (const auto& v : read_vectors("authfile_golden.vec")) {
        if (v.count("AuthFile") != 0) {
            return v;
        }
    }
    ADD_FAILURE() << "no passphrase file case";
    return {};
}

std::string golden_passphrase() {
    // The passphrase is stored in the vector file as hex. Its bytes become the string unchanged.
    std::vector<u8> p = hex_bytes(golden_file_case()["Passphrase"]);
    return std::string(p.begin(), p.end());
}

// The golden file's setting: the really-random slot seeded with fixed words.
std::unique_ptr<global_context> golden_ctx() {
    // Seeding only the really-random slot makes the generator's output repeatable, which is what
    // lets a fresh generation equal the golden file.
    auto ctx = crypt_ctx();
    seed(ctx.get(), gen_really_random, golden_rr_seed);
    return ctx;
}

// "# Generation Timestamp: " and the digits form YYYYMMDD-HH:MM:SS.uuuuuu.
bool is_timestamp_line(const std::string& line) {
    const std::string label = "# Generation Timestamp: ";
    const std::string form = "dddddddd-dd:dd:dd.dddddd";
    if (line.size() != label.size() + form.size() || line.compare(0, label.size(), label) != 0) {
        return false;
    }
    for (std::size_t i = 0; i < form.size(); ++i) {
        const char c = line[label.size() + i];
        if (form[i] == 'd' ? (c < '0' || c > '9') : c != form[i]) {
            return false;
        }
    }
    return true;
}

// Gives file names only, in directory-iteration order, which is unspecified. Callers sort the
// list, or compare it only when it is empty or has one entry.
std::vector<std::string> dir_entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

} // namespace

// Each vector record is one of three kinds. A record with Transform01In checks only
// transform_password_01. A record without BlockA is skipped. Every other record checks
// transform_password_02, the written layout, both encoded blocks and the read-back.
TEST(auth_block, known_answer_blocks_and_transforms) {
    temp_dir dir;
    int blocks = 0;
    for (const auto& v : read_vectors("authfile_golden.vec")) {
        // A fresh context per record, so no generator state carries over between records.
        auto ctx = crypt_ctx();
        if (v.count("Transform01In") != 0) {
            std::vector<u8> in = hex_bytes(v.at("Transform01In"));
            std::vector<char> out(in.size());
            ASSERT_EQ(transform_password_01(ctx.get(), reinterpret_cast<const char*>(in.data()),
                                            static_cast<s32>(in.size()), out.data()),
                      1);
            EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(out.data()), out.size()),
                      v.at("Transform01"));
            continue;
        }
        if (v.count("BlockA") == 0) {
            continue;
        }
        // Counted so that the final check fails if the vector file stops yielding block records,
        // instead of passing with nothing tested.
        ++blocks;
        SCOPED_TRACE(v.at("Password"));
        const std::vector<u8> password = hex_bytes(v.at("Password"));
        const u32 length = static_cast<u32>(std::stoul(v.at("Length")));
        const std::vector<u8> base = message(v.at("Base"));
        ASSERT_EQ(base.size(), length);

        std::vector<char> altered(password.size());
        // The altered password has the input's length. The check runs before the block is written,
        // so a transform mismatch is reported apart from any block mismatch.
        ASSERT_EQ(transform_password_02(ctx.get(), reinterpret_cast<const char*>(password.data()),
                                        static_cast<s32>(password.size()), altered.data()),
                  1);
        EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(altered.data()), altered.size()),
                  v.at("Transform02"));

        // Layout: an empty line, the base64 lines, an empty line, twice.
        const std::string path = dir.file("block.txt");
        write_block(ctx.get(), path, password, base);
        const std::vector<std::string> lines = lines_of(read_file(path));
        // A line of 76 base64 characters carries 57 bytes, so this is the line count rounded up.
        // For example, 256 bytes give (256 + 56) / 57 = 5 lines: four full lines of 228 bytes,
        // plus 28 bytes in a 40-character line.
        const std::size_t per_block = (length + 56) / 57;
        // Each block is an empty line, per_block base64 lines, then another empty line. For a
        // 256-byte block that is 2 * 7 = 14 lines.
        ASSERT_EQ(lines.size(), 2 * (per_block + 2));
        EXPECT_EQ(lines[0], "");
        EXPECT_EQ(lines[per_block + 1], "");
        EXPECT_EQ(lines[per_block + 2], "");
        EXPECT_EQ(lines.back(), "");
        // Block A's lines run from index 1 up to per_block inclusive. Block B's start after the
        // three lines at per_block + 1 and per_block + 2 and end before the final empty line.
        const std::vector<std::string> a(lines.begin() + 1, lines.begin() + 1 + per_block);
        const std::vector<std::string> b(lines.begin() + per_block + 3, lines.end() - 1);
        EXPECT_EQ(base64_tool_hex(dir, a), v.at("BlockA"));
        EXPECT_EQ(base64_tool_hex(dir, b), v.at("BlockB"));

        // The password opens it and gives the base back.
        std::vector<u8> got;
        // read_header is 0 because write_block wrote no header. The password bytes are passed as a
        // string of the same bytes.
        outcome o = check_block(ctx.get(), path, std::string(password.begin(), password.end()), 0,
                                length, &got);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.ok, 1) << o.out;
        EXPECT_EQ(got, base);
    }
    EXPECT_GE(blocks, 4);
}

// The ki_auth_block_length block must fill exactly 18 lines. The first and last lines of both
// blocks (indices 1 and 18, 21 and 38) are checked to be a full 76 characters.
TEST(auth_block, key_indirection_length_gives_18_full_lines_per_block) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    const std::string path = dir.file("ki.txt");
    write_block(ctx.get(), path, {'P', 'a', 's', 's', 'w', 'o', 'r', 'd'},
                pattern(ki_auth_block_length));
    const std::vector<std::string> lines = lines_of(read_file(path));
    ASSERT_EQ(lines.size(), 2u * (18 + 2));
    for (std::size_t i : {std::size_t{1}, std::size_t{18}, std::size_t{21}, std::size_t{38}}) {
        EXPECT_EQ(lines[i].size(), 76u) << i;
    }
    // A line ending in "==" means its last four-character group holds one byte. So the last line
    // carries 18 * 3 + 1 = 55 bytes, which the decoded length below confirms, and the block is 17
    // * 57 + 55 bytes.
    EXPECT_EQ(lines[18].substr(74), "==");
    const std::vector<std::string> last(lines.begin() + 18, lines.begin() + 19);
    EXPECT_EQ(base64_tool_hex(dir, last).size(), 2u * 55);
}

TEST(passphrase_file, matches_the_golden_file_apart_from_its_time_stamp) {
    temp_dir dir;
    auto ctx = golden_ctx();
    const std::string pass = golden_passphrase();
    // Generated under the golden file's own name, so that nothing derived from the name can differ
    // from the golden copy.
    outcome o = generate(ctx.get(), dir.path(), "authfile_golden.txt", pass + "\n" + pass + "\n");
    ASSERT_EQ(o.rc, 1) << o.out;
    EXPECT_NE(o.out.find("\n\nSuccessfully generated authorization / authentication file "
                         "\"authfile_golden.txt\".\n\n"),
              std::string::npos);

    std::vector<std::string> lines = lines_of(read_file(dir.file("authfile_golden.txt")));
    ASSERT_GE(lines.size(), 6u);
    EXPECT_TRUE(is_timestamp_line(lines[5])) << lines[5];
    lines[5] = "# Generation Timestamp: " + golden_file_case()["Timestamp"];
    EXPECT_EQ(join_lines(lines), read_file(golden_path()));

    // The base block is the first 256 mixed bytes of the seeded slot.
    std::vector<u8> base;
    // read_header 1, because the golden file starts with its header lines.
    o = check_block(ctx.get(), golden_path(), pass, 1, auth_file_block_length, &base);
    EXPECT_EQ(o.ok, 1) << o.out;
    EXPECT_EQ(to_hex(base.data(), base.size()), golden_file_case()["BaseBlock"]);

    // Only the permission bits are compared: the file must be readable and writable by its owner
    // and closed to group and others.
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("authfile_golden.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Checks the golden file's layout directly, independent of the library's reader.
TEST(passphrase_file, each_block_decodes_with_base64_to_256_bytes) {
    temp_dir dir;
    const std::vector<std::string> lines = lines_of(read_file(golden_path()));
    // Nine header lines, an empty line, block A, two empty lines, block B, an empty line.
    ASSERT_EQ(lines.size(), 9u + 1 + 5 + 2 + 5 + 1);
    // Every header line starts with '#'.
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(lines[i][0], '#');
    }
    // Index 9 separates the header from block A, 15 and 16 separate the blocks, and 22 ends the
    // file.
    for (std::size_t i : {9, 15, 16, 22}) {
        EXPECT_EQ(lines[i], "") << i;
    }
    // Each 256-byte block is four full 76-character lines (4 * 57 = 228 bytes) plus a 40-character
    // line for the last 28 bytes.
    for (std::size_t first : {10, 17}) {
        for (std::size_t i = first; i < first + 4; ++i) {
            EXPECT_EQ(lines[i].size(), 76u) << i;
        }
        EXPECT_EQ(lines[first + 4].size(), 40u);
        const std::vector<std::string> block(lines.begin() + static_cast<long>(first),
                                             lines.begin() + static_cast<long>(first) + 5);
        EXPECT_EQ(base64_tool_hex(dir, block).size(), 2u * 256);
    }
}

TEST(passphrase_file, validates_with_its_passphrase_and_fails_with_another) {
    temp_dir dir;
    auto ctx = golden_ctx();
    // A new file with a new passphrase, so validation here does not depend on the golden file.
    ASSERT_EQ(
        generate(ctx.get(), dir.path(), "auth.txt", "Right Passphrase\nRight Passphrase\n").rc, 1);
    outcome o = validate(ctx.get(), dir.path(), "auth.txt", "Right Passphrase\n");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.ok, 1) << o.out;
    EXPECT_NE(o.out.find("\n\nAuthorization / Authentication file \"auth.txt\" validated "
                         "successfully!\n\n"),
              std::string::npos);

    // A wrong passphrase is a verdict, not a refusal: rc stays 1 and only ok drops to 0.
    o = validate(ctx.get(), dir.path(), "auth.txt", "Wrong Passphrase\n");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.ok, 0);
    EXPECT_NE(o.out.find("validate_auth_file(): Decrypted data blocks do not match.\n"
                         "  Authorization / Authentication file \"auth.txt\" failed validation."),
              std::string::npos)
        << o.out;
}

TEST(passphrase_file, a_copy_with_crlf_line_ends_validates) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    // Every "\n" of the golden file becomes "\r\n".
    std::string crlf;
    for (char c : read_file(golden_path())) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    write_file(dir.file("crlf.txt"), crlf);
    // The typed passphrase also ends in "\r\n". The check passes only if the '\r' is set aside
    // both in the file's lines and in the typed line.
    outcome o = validate(ctx.get(), dir.path(), "crlf.txt", golden_passphrase() + "\r\n");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.ok, 1) << o.out;
}

TEST(passphrase_file, a_refused_passphrase_leaves_the_old_file_byte_for_byte) {
    struct refusal {
        const char* typed;
        const char* message;
    };
    // Covers a 7-byte passphrase, an empty line, and input that ends at once. Each must print its
    // message and return 0.
    const refusal cases[] = {
        {"1234567\n1234567\n",
         "write_auth_block(): Input password must be at least 8 bytes long (input was 7)"},
        {"\n", "write_auth_block(): Input password must be at least 8 bytes long (input was 0)"},
        // Input that ends before the passphrase is named as such.
        {"", "generate_auth_file(): No passphrase was given (the input ended before a passphrase "
             "line)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        temp_dir dir;
        auto ctx = golden_ctx();
        const std::string old = read_file(golden_path());
        // Each case starts from a copy of the golden file under the target name, so any write,
        // truncation or rename would show in the comparisons below.
        write_file(dir.file("auth.txt"), old);
        outcome o = generate(ctx.get(), dir.path(), "auth.txt", c.typed);
        EXPECT_EQ(o.rc, 0);
        EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
        EXPECT_EQ(read_file(dir.file("auth.txt")), old);
        // The directory must hold nothing but the old file, so no temporary or partial file may be
        // left behind after a refusal.
        EXPECT_EQ(dir_entries(dir.path()), std::vector<std::string>{"auth.txt"});
    }
}

TEST(passphrase_file, replaces_an_existing_file_and_a_link_without_writing_through_it) {
    temp_dir dir;
    auto ctx = golden_ctx();
    write_file(dir.file("elsewhere.txt"), "not to be touched\n");
    // auth.txt is a symbolic link to another file in the same directory.
    std::filesystem::create_symlink(dir.file("elsewhere.txt"), dir.file("auth.txt"));
    ASSERT_EQ(generate(ctx.get(), dir.path(), "auth.txt", "New Passphrase\nNew Passphrase\n").rc,
              1);
    // After generating, auth.txt must be a regular file of its own, and the file the link pointed
    // to must be unchanged.
    EXPECT_FALSE(std::filesystem::is_symlink(dir.file("auth.txt")));
    EXPECT_EQ(read_file(dir.file("elsewhere.txt")), "not to be touched\n");
    EXPECT_EQ(validate(ctx.get(), dir.path(), "auth.txt", "New Passphrase\n").ok, 1);

    // A second generation replaces the first file; only it is left.
    ASSERT_EQ(
        generate(ctx.get(), dir.path(), "auth.txt", "Other Passphrase\nOther Passphrase\n").rc, 1);
    EXPECT_EQ(validate(ctx.get(), dir.path(), "auth.txt", "Other Passphrase\n").ok, 1);
    EXPECT_EQ(validate(ctx.get(), dir.path(), "auth.txt", "New Passphrase\n").ok, 0);
    // Only the two names may remain, so replacing the file leaves no extra files behind.
    auto names = dir_entries(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"auth.txt", "elsewhere.txt"}));
}

TEST(passphrase_file, generating_leaves_the_generator_as_the_block_writer_does) {
    // The read-back check after writing must not change what the generator gives next.
    temp_dir dir;
    // Generates with the golden setting, then takes the next number from generator 0.
    auto ctx = golden_ctx();
    const std::string pass = golden_passphrase();
    ASSERT_EQ(generate(ctx.get(), dir.path(), "a.txt", pass + "\n" + pass + "\n").rc, 1);
    u32 after_generate = 0;
    ASSERT_EQ(get_random_number(ctx.get(), 0, &after_generate), 1);

    // The reference context is a fresh crypt_ctx. golden_ctx seeds only the really-random slot, so
    // generator 0 should start out the same in both contexts.
    auto ref = crypt_ctx();
    std::vector<u8> base;
    // The base is read back from the golden file, so the reference draws nothing from generator 0
    // for it. Its only draws are the ones write_block makes.
    check_block(ref.get(), golden_path(), pass, 1, auth_file_block_length, &base);
    write_block(ref.get(), dir.file("b.txt"), std::vector<u8>(pass.begin(), pass.end()), base);
    u32 after_write = 0;
    ASSERT_EQ(get_random_number(ref.get(), 0, &after_write), 1);
    // Equal next numbers mean generate drew from generator 0 exactly what one block write draws.
    // Any read-back or extra draw would shift the sequence.
    EXPECT_EQ(after_generate, after_write);
}

TEST(auth_block, the_header_is_read_past_and_not_examined) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    const std::string pass = golden_passphrase();
    std::vector<std::string> lines = lines_of(read_file(golden_path()));

    std::vector<std::string> edited = lines;
    edited[1] = "# some_other_name.txt";
    edited[3] = "# Another description";
    write_file(dir.file("edited.txt"), join_lines(edited));
    EXPECT_EQ(check_block(ctx.get(), dir.file("edited.txt"), pass, 1).ok, 1);

    // Starting at index 9 drops the header entirely, leaving the file to begin with the empty line
    // before block A. It still opens with read_header 1.
    const std::vector<std::string> bare(lines.begin() + 9, lines.end());
    write_file(dir.file("bare.txt"), join_lines(bare));
    EXPECT_EQ(check_block(ctx.get(), dir.file("bare.txt"), pass, 1).ok, 1);
}

TEST(auth_block, exchanged_or_altered_blocks_do_not_open) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    const std::string pass = golden_passphrase();
    const std::vector<std::string> lines = lines_of(read_file(golden_path()));

    // Rebuilt as the header and separator, B's five lines, the two middle empty lines, A's five
    // lines and a final empty line. Each block is intact but in the other's place.
    std::vector<std::string> swapped(lines.begin(), lines.begin() + 10);
    swapped.insert(swapped.end(), lines.begin() + 17, lines.begin() + 22);
    swapped.insert(swapped.end(), lines.begin() + 15, lines.begin() + 17);
    swapped.insert(swapped.end(), lines.begin() + 10, lines.begin() + 15);
    swapped.push_back("");
    write_file(dir.file("swapped.txt"), join_lines(swapped));
    outcome o = check_block(ctx.get(), dir.file("swapped.txt"), pass, 1);
    // Swapped or altered blocks are verdicts, not refusals: rc is 1 and ok is 0.
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.ok, 0);

    std::vector<std::string> altered = lines;
    altered[12][7] = altered[12][7] == 'A' ? 'B' : 'A';
    write_file(dir.file("altered.txt"), join_lines(altered));
    o = check_block(ctx.get(), dir.file("altered.txt"), pass, 1);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.ok, 0);
}

TEST(auth_block, blocks_of_the_wrong_size_fail_with_their_message) {
    struct size_case {
        u32 a;
        u32 b;
        const char* message;
    };
    // Block sizes are written around the expected 256. Equal 255-byte blocks give the wrong-size
    // message, and 256 against 255 gives the different-sizes message. A 257-byte block fails to be
    // read at all, as A or B, and an empty file reports a size of 0.
    const size_case cases[] = {
        {255, 255,
         "validate_auth_block(): Data blocks have the wrong size (actual: 255; "
         "expected: 256)"},
        {256, 255, "validate_auth_block(): Data blocks have different sizes: A= 256, B= 255"},
        {257, 257, "validate_auth_block(): Failed trying to get data block A from input file"},
        {256, 257, "validate_auth_block(): Failed trying to get data block B from input file"},
        {0, 0,
         "validate_auth_block(): Data blocks have the wrong size (actual: 0; expected: "
         "256)"},
    };
    temp_dir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto ctx = crypt_ctx();
        {
            unique_file f;
            ASSERT_EQ(open_private_stream(dir.file("sized.txt").c_str(), open_how::truncate, f), 0);
            // Each array has one byte more than is written, so a size of 0 still gives a non-empty
            // vector. A size of 0 writes no block at all.
            std::vector<u8> a = pattern(c.a + 1);
            std::vector<u8> b = noise(c.b + 1);
            if (c.a > 0) {
                ASSERT_EQ(binary_to_text_file(ctx.get(), f.get(), text_format_mime, a.data(), c.a),
                          1);
            }
            if (c.b > 0) {
                ASSERT_EQ(binary_to_text_file(ctx.get(), f.get(), text_format_mime, b.data(), c.b),
                          1);
            }
        }
        // read_header 0, because the file holds only the blocks.
        outcome o = check_block(ctx.get(), dir.file("sized.txt"), "Password", 0);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.ok, 0);
        EXPECT_NE(o.out.find(c.message), std::string::npos) << o.out;
    }
}

TEST(passphrase_file, validating_with_a_passphrase_under_8_bytes_is_refused_by_the_block_check) {
    auto ctx = crypt_ctx();
    std::string dir = std::string(TAMRO_TEST_DATA_DIR);
    // The golden file is read where it lies; validation only reads it.
    outcome o = validate(ctx.get(), dir, "authfile_golden.txt", "1234567\n");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.ok, 0);
    EXPECT_NE(o.out.find("validate_auth_block(): Input password must be at least 8 bytes long "
                         "(input was 7)"),
              std::string::npos);
    // The block check refuses the 7-byte passphrase, the file routine adds its own error line, and
    // no mismatch is ever reported. The refusal still leaves rc 1 and ok 0.
    EXPECT_NE(o.out.find("validate_auth_file(): error validating auth file"), std::string::npos);
    EXPECT_EQ(o.out.find("do not match"), std::string::npos);
}

TEST(passphrase_file, validating_without_input_says_the_input_ended) {
    auto ctx = crypt_ctx();
    std::string dir = std::string(TAMRO_TEST_DATA_DIR);
    // Empty input must be reported as missing, not as a zero-length passphrase.
    outcome o = validate(ctx.get(), dir, "authfile_golden.txt", "");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.ok, 0);
    EXPECT_NE(o.out.find("\nvalidate_auth_file(): No passphrase was given (the input ended before "
                         "a passphrase line)\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("must be at least 8 bytes"), std::string::npos) << o.out;
}

TEST(passphrase_file, missing_file_and_overlong_paths_are_refused) {
    temp_dir dir;
    auto ctx = crypt_ctx();
    // A missing file is a failed validation (rc 1, ok 0), not a refused argument.
    outcome o = validate(ctx.get(), dir.path(), "missing.txt", "Passphrase\n");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.ok, 0);
    EXPECT_NE(o.out.find("validate_auth_file(): failed trying to validate auth file"),
              std::string::npos);

    // Directory, separator and name together longer than 1290 characters.
    const std::string name(1290 - dir.path().size(), 'n');
    o = validate(ctx.get(), dir.path(), name, "Passphrase\n");
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.ok, 0);
    EXPECT_NE(o.out.find("validate_auth_file(): Auth file path is too long (1291 characters).  "
                         "Max is 1290."),
              std::string::npos)
        << o.out;
    // Generation refuses the same path with rc 0, and no file is created.
    o = generate(ctx.get(), dir.path(), name, "Passphrase\nPassphrase\n");
    EXPECT_EQ(o.rc, 0);
    EXPECT_NE(o.out.find("generate_auth_file(): Auth file path is too long (1291 characters)."),
              std::string::npos);
    EXPECT_TRUE(dir_entries(dir.path()).empty());

    // This name brings the total to exactly 1290, so no length message may appear. The call's
    // result is not checked.
    const std::string fits(1289 - dir.path().size(), 'n');
    o = generate(ctx.get(), dir.path(), fits, "Passphrase\nPassphrase\n");
    // Names over 255 bytes are the file system's limit, not the suite's.
    EXPECT_EQ(o.out.find("too long (1"), std::string::npos);
}

TEST(auth_block, writer_checks_its_arguments_in_order) {
    auto ctx = crypt_ctx();
    block_work w(256);
    std::vector<char> alt(16), tmp(16);
    unique_file f(std::tmpfile());
    // Holds one value per write_auth_block argument, in call order, so each check can spoil a
    // single field.
    struct args {
        const char* name = "auth.txt";
        std::FILE* out = nullptr;
        u32 length = 256;
        u8* base = nullptr;
        u8* enc = nullptr;
        u8* pad = nullptr;
        u8* scratch = nullptr;
        void* key = nullptr;
        const char* pw = "Password";
        u32 pw_len = 8;
        char* alt = nullptr;
        char* tmp = nullptr;
        password_transform_fn t = transform_password_02;
        u8 header = 1;
        const char* comment = "Comment";
        u32 prng = 0;
        u32 rrng = 3;
    };
    // A complete set of valid arguments: a 256-byte block, an 8-byte password, header 1 with a
    // comment, and generators 0 and 3.
    const args good{"auth.txt",
                    f.get(),
                    256,
                    w.base_a.data(),
                    w.encrypted_a.data(),
                    w.pad.data(),
                    w.scratch.data(),
                    w.key_words.data(),
                    "Password",
                    8,
                    alt.data(),
                    tmp.data(),
                    transform_password_02,
                    1,
                    "Comment",
                    0,
                    3};
    struct check {
        std::function<void(args&)> spoil;
        const char* message;
    };
    // Listed in the order the writer is expected to test its arguments. Where two checks touch one
    // field (name, comment), the null check comes before the empty-string check.
    const check checks[] = {
        {[](args& a) { a.name = nullptr; }, "Output file name pointer may not be null"},
        {[](args& a) { a.name = ""; }, "Output file name may not be a null string"},
        {[](args& a) { a.out = nullptr; }, "Output file pointer may not be null"},
        {[](args& a) { a.length = 255; },
         "Data block must be at least 256 bytes long (input was 255)"},
        {[](args& a) { a.base = nullptr; }, "Base data block pointer may not be null"},
        {[](args& a) { a.enc = nullptr; }, "Encrypted data block pointer may not be null"},
        {[](args& a) { a.pad = nullptr; }, "Data block pad pointer may not be null"},
        {[](args& a) { a.scratch = nullptr; }, "scratch array pointer may not be null"},
        {[](args& a) { a.key = nullptr; }, "Random numbers array pointer may not be null"},
        {[](args& a) { a.pw = nullptr; }, "Input password array may not be null"},
        {[](args& a) { a.pw_len = 7; },
         "Input password must be at least 8 bytes long (input was 7)"},
        {[](args& a) { a.alt = nullptr; }, "Array to hold altered password may not be null"},
        {[](args& a) { a.tmp = nullptr; }, "Temp array for encryption may not be null"},
        {[](args& a) { a.t = nullptr; },
         "Password transformation function pointer may not be null"},
        {[](args& a) { a.comment = nullptr; }, "File header comment pointer may not be null"},
        {[](args& a) { a.comment = ""; }, "File header comment may not be a null string"},
        {[](args& a) { a.prng = 4; }, "Pseudo-random generator ID too high. Max is 3 (input is 4)"},
        {[](args& a) { a.rrng = 4; }, "Really-random generator ID too high. Max is 3 (input is 4)"},
    };
    // Check i spoils its own field and every later one, so only the first failing test can be the
    // one printed. Spoils are applied from the last check back to i, so for a field spoiled twice
    // the earlier check's value is the one left, such as name = nullptr over "".
    for (std::size_t i = 0; i < std::size(checks); ++i) {
        SCOPED_TRACE(checks[i].message);
        // Every later argument is spoiled too: the first check must be the one reported.
        args a = good;
        for (std::size_t j = std::size(checks); j-- > i;) {
            checks[j].spoil(a);
        }
        // 9 is neither result, so a capture that never stored the routine's result cannot pass as
        // 0.
        u8 rc = 9;
        std::string out = run_with_stdout(
            [&] {
                return write_auth_block(ctx.get(), a.name, a.out, a.length, a.base, 0, a.enc, a.pad,
                                        a.scratch, a.key, a.pw, a.pw_len, a.alt, a.tmp, a.t,
                                        a.header, a.comment, a.prng, a.rrng);
            },
            &rc);
        EXPECT_EQ(rc, 0);
        // The output must be exactly one message line, so the writer must stop at the first bad
        // argument.
        EXPECT_EQ(out, std::string("\nwrite_auth_block(): ") + checks[i].message + "\n");
    }
    // Without a header the comment is not looked at.
    args a = good;
    a.header = 0;
    a.comment = nullptr;
    std::vector<u8> base = pattern(256);
    a.base = base.data();
    EXPECT_EQ(write_auth_block(ctx.get(), a.name, a.out, a.length, a.base, 1, a.enc, a.pad,
                               a.scratch, a.key, a.pw, a.pw_len, a.alt, a.tmp, a.t, a.header,
                               a.comment, a.prng, a.rrng),
              1);
}

TEST(auth_block, checker_checks_its_arguments_in_order_and_only_they_return_0) {
    auto ctx = crypt_ctx();
    block_work w(256);
    std::vector<char> alt(16), tmp(16);
    // An empty temp file: valid as an argument, but it holds no blocks.
    unique_file f(std::tmpfile());
    // Starts at 7, so a written 0 can be told apart from an untouched flag.
    u8 ok = 7;
    struct args {
        const char* name;
        std::FILE* in;
        u32 length;
        u8* base_a;
        u8* base_b;
        u8* enc_a;
        u8* enc_b;
        u8* pad;
        u8* scratch;
        void* key;
        const char* pw;
        u32 pw_len;
        char* alt;
        char* tmp;
        password_transform_fn t;
        u32 gen;
        u8* ok;
    };
    const args good{"auth.txt",
                    f.get(),
                    256,
                    w.base_a.data(),
                    w.base_b.data(),
                    w.encrypted_a.data(),
                    w.encrypted_b.data(),
                    w.pad.data(),
                    w.scratch.data(),
                    w.key_words.data(),
                    "Password",
                    8,
                    alt.data(),
                    tmp.data(),
                    transform_password_02,
                    0,
                    &ok};
    struct check {
        std::function<void(args&)> spoil;
        const char* message;
    };
    // The validator's order: name, stream, length, the two base and two encrypted arrays, the work
    // arrays, password, transform, generator ID, and last the verdict pointer.
    const check checks[] = {
        {[](args& a) { a.name = nullptr; }, "Input file name pointer may not be null"},
        {[](args& a) { a.name = ""; }, "Input file name may not be a null string"},
        {[](args& a) { a.in = nullptr; }, "Input file pointer may not be null"},
        {[](args& a) { a.length = 100; },
         "Data block must be at least 256 bytes long (input was 100)"},
        {[](args& a) { a.base_a = nullptr; }, "Base data block A pointer may not be null"},
        {[](args& a) { a.base_b = nullptr; }, "Base data block B pointer may not be null"},
        {[](args& a) { a.enc_a = nullptr; }, "Encrypted data block A pointer may not be null"},
        {[](args& a) { a.enc_b = nullptr; }, "Encrypted data block B pointer may not be null"},
        {[](args& a) { a.pad = nullptr; }, "Data block pad pointer may not be null"},
        {[](args& a) { a.scratch = nullptr; }, "scratch array pointer may not be null"},
        {[](args& a) { a.key = nullptr; }, "Random numbers array pointer may not be null"},
        {[](args& a) { a.pw = nullptr; }, "Input password array may not be null"},
        {[](args& a) { a.pw_len = 0; },
         "Input password must be at least 8 bytes long (input was 0)"},
        {[](args& a) { a.alt = nullptr; }, "Array to hold altered password may not be null"},
        {[](args& a) { a.tmp = nullptr; }, "Temp array for encryption may not be null"},
        {[](args& a) { a.t = nullptr; },
         "Password transformation function pointer may not be null"},
        {[](args& a) { a.gen = 9; }, "Generator ID too high. Max is 3 (input is 9)"},
        {[](args& a) { a.ok = nullptr; }, "Auth verification flag pointer may not be null"},
    };
    for (std::size_t i = 0; i < std::size(checks); ++i) {
        SCOPED_TRACE(checks[i].message);
        args a = good;
        // Same cumulative spoiling as in the writer test: check i and all later checks are
        // applied, last to first.
        for (std::size_t j = std::size(checks); j-- > i;) {
            checks[j].spoil(a);
        }
        u8 rc = 9;
        std::string out = run_with_stdout(
            [&] {
                return validate_auth_block(ctx.get(), a.name, a.in, a.length, a.base_a, a.base_b,
                                           a.enc_a, a.enc_b, a.pad, a.scratch, a.key, a.pw,
                                           a.pw_len, a.alt, a.tmp, a.t, 1, a.gen, a.ok);
            },
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, std::string("\nvalidate_auth_block(): ") + checks[i].message + "\n");
    }
    // An empty stream is no bad argument: result 1, verdict 0.
    ok = 7;
    u8 rc = 0;
    run_with_stdout(
        [&] {
            args a = good;
            return validate_auth_block(ctx.get(), a.name, a.in, a.length, a.base_a, a.base_b,
                                       a.enc_a, a.enc_b, a.pad, a.scratch, a.key, a.pw, a.pw_len,
                                       a.alt, a.tmp, a.t, 1, a.gen, a.ok);
        },
        &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(ok, 0);
}

TEST(passphrase_file, file_routines_check_their_arguments_in_order) {
    auto ctx = crypt_ctx();
    block_work w(256);
    u8 ok = 0;
    struct check {
        std::function<u8()> call;
        const char* message;
    };
    // One byte array serves every array argument; each call fails before any of them is used.
    u8* b = w.base_a.data();
    void* k = w.key_words.data();
    // Each call has one bad argument with every earlier argument valid, so its own message must be
    // the only line printed and the result must be 0.
    const check checks[] = {
        {[&] {
             return generate_auth_file(ctx.get(), nullptr, "/tmp", 256, b, b, b, b, k,
                                       transform_password_02, 0, 3);
         },
         "generate_auth_file(): Auth file name pointer may not be null"},
        {[&] {
             return generate_auth_file(ctx.get(), "", "/tmp", 256, b, b, b, b, k,
                                       transform_password_02, 0, 3);
         },
         "generate_auth_file(): Auth file name may not be a null string"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", nullptr, 256, b, b, b, b, k,
                                       transform_password_02, 0, 3);
         },
         "generate_auth_file(): Auth file directory pointer may not be null"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", "", 256, b, b, b, b, k,
                                       transform_password_02, 0, 3);
         },
         "generate_auth_file(): Auth file directory may not be a null string"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", "/tmp", 8, b, b, b, b, k,
                                       transform_password_02, 0, 3);
         },
         "generate_auth_file(): Data block must be at least 256 bytes long (input was 8)"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", "/tmp", 256, nullptr, b, b, b, k,
                                       transform_password_02, 0, 3);
         },
         "generate_auth_file(): Base data block pointer may not be null"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", "/tmp", 256, b, nullptr, b, b, k,
                                       transform_password_02, 0, 3);
         },
         "generate_auth_file(): Encrypted data block pointer may not be null"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", "/tmp", 256, b, b, nullptr, b, k,
                                       transform_password_02, 0, 3);
         },
         "generate_auth_file(): Data block pad pointer may not be null"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", "/tmp", 256, b, b, b, nullptr, k,
                                       transform_password_02, 0, 3);
         },
         "generate_auth_file(): scratch array pointer may not be null"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", "/tmp", 256, b, b, b, b, nullptr,
                                       transform_password_02, 0, 3);
         },
         "generate_auth_file(): Random numbers array pointer may not be null"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", "/tmp", 256, b, b, b, b, k, nullptr, 0, 3);
         },
         "generate_auth_file(): Password transformation function pointer may not be null"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", "/tmp", 256, b, b, b, b, k,
                                       transform_password_02, 4, 3);
         },
         "generate_auth_file(): Pseudo-random generator ID too high. Max is 3 (input is 4)"},
        {[&] {
             return generate_auth_file(ctx.get(), "a", "/tmp", 256, b, b, b, b, k,
                                       transform_password_02, 0, 5);
         },
         "generate_auth_file(): Really-random generator ID too high. Max is 3 (input is 5)"},
        {[&] {
             return validate_auth_file(ctx.get(), nullptr, "/tmp", 256, b, b, b, b, b, b, k,
                                       transform_password_02, 0, &ok);
         },
         "validate_auth_file(): Auth file name pointer may not be null"},
        {[&] {
             return validate_auth_file(ctx.get(), "a", "", 256, b, b, b, b, b, b, k,
                                       transform_password_02, 0, &ok);
         },
         "validate_auth_file(): Auth file directory may not be a null string"},
        {[&] {
             return validate_auth_file(ctx.get(), "a", "/tmp", 256, b, nullptr, b, b, b, b, k,
                                       transform_password_02, 0, &ok);
         },
         "validate_auth_file(): Base data block B pointer may not be null"},
        {[&] {
             return validate_auth_file(ctx.get(), "a", "/tmp", 256, b, b, b, nullptr, b, b, k,
                                       transform_password_02, 0, &ok);
         },
         "validate_auth_file(): Encrypted data block B pointer may not be null"},
        {[&] {
             return validate_auth_file(ctx.get(), "a", "/tmp", 256, b, b, b, b, b, b, k,
                                       transform_password_02, 4, &ok);
         },
         "validate_auth_file(): Generator ID too high. Max is 3 (input is 4)"},
        {[&] {
             return validate_auth_file(ctx.get(), "a", "/tmp", 256, b, b, b, b, b, b, k,
                                       transform_password_02, 0, nullptr);
         },
         "validate_auth_file(): Auth verification flag pointer may not be null"},
        {[&] { return transform_password_02(ctx.get(), nullptr, 8, reinterpret_cast<char*>(b)); },
         "transform_password_02(): Original password pointer may not be null"},
        {[&] { return transform_password_02(ctx.get(), "Password", 8, nullptr); },
         "transform_password_02(): New password pointer may not be null"},
        {[&] { return transform_password_01(ctx.get(), nullptr, 8, reinterpret_cast<char*>(b)); },
         "transform_password_01(): Original password pointer may not be null"},
        {[&] { return transform_password_01(ctx.get(), "Password", 8, nullptr); },
         "transform_password_01(): New password pointer may not be null"},
    };
    // The result and the exact output are both checked for each call.
    for (const auto& c : checks) {
        u8 rc = 9;
        std::string out = run_with_stdout(c.call, &rc);
        EXPECT_EQ(rc, 0) << c.message;
        EXPECT_EQ(out, std::string("\n") + c.message + "\n");
    }
}

TEST(password_transform, gives_the_same_bytes_of_the_same_length_every_time) {
    auto ctx = crypt_ctx();
    // Lengths from 1 byte to just over 4096.
    for (u32 n : {1u, 8u, 255u, 510u, 4097u}) {
        SCOPED_TRACE(n);
        std::vector<u8> pw = noise(n);
        // Each buffer has one spare byte past n, and the two buffers start with different fill
        // bytes. Matching first n bytes therefore mean the transform wrote them rather than
        // leaving them untouched.
        std::vector<char> first(n + 1, '\x5A'), second(n + 1, '\x3C');
        const char* p = reinterpret_cast<const char*>(pw.data());
        ASSERT_EQ(transform_password_02(ctx.get(), p, static_cast<s32>(n), first.data()), 1);
        ASSERT_EQ(transform_password_02(ctx.get(), p, static_cast<s32>(n), second.data()), 1);
        // Two calls on the same input must give the same n bytes.
        EXPECT_TRUE(std::equal(first.begin(), first.end() - 1, second.begin()));
        // Nothing past the password's length is written.
        EXPECT_EQ(first[n], '\x5A');
        EXPECT_EQ(second[n], '\x3C');
    }
}
