// Runs the vectors of the independent model of key-indirection data sets and
// runtime (tests/data/ki_dataset_model.vec, made by ki_dataset_model.py) through
// the code: each case's steps in one fresh working directory, every file after
// every step compared by size and SHA-256 (and byte for byte where the vector
// gives the bytes), the names, results, first messages and generator states.
//
// TAMRO_KI_MODEL_VEC names another vector file (vectors regenerated elsewhere).
#include "crypt/crypt_ki_datasets.h"
#include "crypt/crypt_ki_runtime.h"
#include "crypt/crypt_mem.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_mem.h"
#include "support/crypt_fixture.h"
#include "support/ki_fixture.h"
#include "support/model_test_util.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <openssl/evp.h>
#include <string>
#include <utility>
#include <vector>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

// The test feeds each block of the vector file through one shared case_runner. read_blocks turns
// the file into blocks of key/value pairs, and the first block (the head) checks the name alphabet
// and gives the timestamp. Each later block that has a Case key replaces the temporary directory
// and the working directory, and case_runner::root follows them. Every block with a Step key goes
// to case_runner::step, which either edits files or calls the code, then compares results,
// generator states and files against that block. When the head's Timestamp equals this
// placeholder, file text is passed through mask_timestamp before comparing; otherwise a fixed
// clock supplies the recorded stamp.
const std::string placeholder_stamp = "YYYYMMDD-HH:MM:SS.uuuuuu";

// One block of "Key = value" lines, in file order (keys repeat: File, Entry).
using block = std::vector<std::pair<std::string, std::string>>;

// An unset or empty TAMRO_KI_MODEL_VEC falls back to the vector file in the test data directory.
std::string vec_path() {
    const char* over = std::getenv("TAMRO_KI_MODEL_VEC");
    if (over != nullptr && *over != '\0') {
        return over;
    }
    return std::string(TAMRO_TEST_DATA_DIR) + "/ki_dataset_model.vec";
}

// Blank lines and '#' lines both end the current block, so a comment line also separates blocks. A
// file that cannot be opened yields no blocks, which the test then rejects.
std::vector<block> read_blocks(const std::string& path) {
    std::ifstream in(path);
    std::vector<block> blocks;
    block cur;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            if (!cur.empty()) {
                blocks.push_back(cur);
                cur.clear();
            }
            continue;
        }
        // The key is everything before " =" and the value starts after " = "; for example "File =
        // a.txt 12 ff" gives key "File" and value "a.txt 12 ff", while "Key =" at the end of the
        // line gives an empty value.
        std::size_t eq = line.find(" =");
        std::string value = eq + 2 < line.size() ? line.substr(eq + 3) : std::string();
        cur.emplace_back(line.substr(0, eq), value);
    }
    if (!cur.empty()) {
        blocks.push_back(cur);
    }
    return blocks;
}

// Returns the first value for the key, as a pointer into the block that stays valid while the
// block lives; repeated keys need all().
const std::string* find(const block& b, const std::string& key) {
    for (const auto& [k, v] : b) {
        if (k == key) {
            return &v;
        }
    }
    return nullptr;
}

// A missing key records a non-fatal failure and yields an empty string, so the step carries on and
// reports every other mismatch.
std::string get(const block& b, const std::string& key) {
    const std::string* v = find(b, key);
    EXPECT_NE(v, nullptr) << "missing " << key;
    return v != nullptr ? *v : std::string();
}

// Values of every occurrence of the key, kept in file order.
std::vector<std::string> all(const block& b, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& [k, v] : b) {
        if (k == key) {
            out.push_back(v);
        }
    }
    return out;
}

// "-" in the vectors stands for empty data; any other value is hex that is decoded to raw bytes.
std::string bytes_text(const std::string& hex) {
    if (hex == "-") {
        return {};
    }
    return as_text(hex_bytes(hex));
}

// Hex of the 32-byte SHA-256 digest, in the same form as the hashes written in File and SdWritten
// values.
std::string sha256(const std::string& data) {
    unsigned char md[32];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
    return to_hex(md, n);
}

// The first message the code reported: "\n<message>\n" as fwk_error prints it.
bool reported(const std::string& output, const std::string& message) {
    // The vector writes a line break inside a message as backslash followed by n; only that pair
    // is turned into a newline, for example "a\nb" written literally becomes two lines, and any
    // other backslash is kept.
    std::string text;
    for (std::size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\\' && i + 1 < message.size() && message[i + 1] == 'n') {
            text += '\n';
            ++i;
        } else {
            text += message[i];
        }
    }
    // Key entry never shows the length of a hidden password (it is part of
    // the secret), where the model's message names it.
    const std::string too_short = "validate_wide_password(): password length ";
    // For example "validate_wide_password(): password length 3 is too short." becomes
    // "validate_wide_password(): password length is too short." before matching.
    if (text.starts_with(too_short)) {
        const std::size_t rest = text.find(" is too short.");
        if (rest != std::string::npos) {
            text = "validate_wide_password(): password length" + text.substr(rest);
        }
    }
    // The newlines on both sides make the message match a whole printed line, not part of a longer
    // one.
    return output.find("\n" + text + "\n") != std::string::npos;
}

// Holds the current case's directory in root. masked decides whether file contents have their
// timestamps masked before they are compared.
struct case_runner {
    std::string stamp;
    bool masked = true;
    std::string root;

    // Masking here keeps sizes and hashes comparable with vectors that were made with the
    // placeholder stamp.
    std::string read_case_file(const std::string& rel) const {
        std::string text = read_file(root + "/" + rel);
        return masked ? mask_timestamp(text) : text;
    }

    // Every file of the case, relative path -> bytes.
    std::map<std::string, std::string> files() const {
        std::map<std::string, std::string> out;
        // The walk recurses into subdirectories, so keys can hold directory parts. Only regular
        // files are collected, which means empty directories are never counted.
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.is_regular_file()) {
                const std::string rel = fs::relative(e.path(), root).string();
                out[rel] = read_case_file(rel);
            }
        }
        return out;
    }

    // When Files is given it must equal the exact number of regular files, so a stray extra file
    // also fails the check.
    void check_files(const block& b) {
        const auto now = files();
        const std::string* count = find(b, "Files");
        if (count != nullptr) {
            EXPECT_EQ(now.size(), std::stoul(*count));
        }
        for (const std::string& f : all(b, "File")) {
            // A File value is "path size sha256", split at its first two spaces, so a path in the
            // vectors cannot contain a space.
            const std::size_t s1 = f.find(' ');
            const std::size_t s2 = f.find(' ', s1 + 1);
            const std::string path = f.substr(0, s1);
            const auto it = now.find(path);
            if (it == now.end()) {
                ADD_FAILURE() << "missing file " << path;
                continue;
            }
            // The size is compared as a decimal string against the middle field.
            EXPECT_EQ(std::to_string(it->second.size()), f.substr(s1 + 1, s2 - s1 - 1)) << path;
            EXPECT_EQ(sha256(it->second), f.substr(s2 + 1)) << path;
        }
        // Bytes values are "path hex" and are compared byte for byte. An absent file is skipped
        // here because the File checks report it.
        for (const std::string& bytes : all(b, "Bytes")) {
            const std::size_t s = bytes.find(' ');
            const std::string path = bytes.substr(0, s);
            const auto it = now.find(path);
            if (it != now.end()) {
                EXPECT_EQ(it->second, bytes_text(bytes.substr(s + 1))) << path;
            }
        }
        // Removed paths must no longer exist, whether as a file or as a directory.
        for (const std::string& path : all(b, "Removed")) {
            EXPECT_FALSE(fs::exists(root + "/" + path)) << path;
        }
    }

    // The generator's state is compared only when the vector names it under this key.
    void check_next(global_context* ctx, const block& b, const char* key, u32 id) {
        if (const std::string* next = find(b, key)) {
            EXPECT_EQ(next_number(ctx, id), *next) << key;
        }
    }

    // Result is required in every calling step; Error is optional and is looked for in the
    // captured output.
    void check_result(const block& b, u8 rc, const std::string& output) {
        EXPECT_EQ(std::to_string(rc), get(b, "Result")) << output;
        if (const std::string* error = find(b, "Error")) {
            EXPECT_TRUE(reported(output, *error)) << *error << "\n--- output:\n" << output;
        }
    }

    // Seeds generator id with the decoded bytes, only when the key is present.
    void seed_from(global_context* ctx, const block& b, const char* key, u32 id) {
        if (const std::string* text = find(b, key)) {
            seed_from_text(ctx, id, hex_bytes(*text));
        }
    }

    // Generators 1, 2 and 3 are seeded from SeedPrimary, SeedSecondary and SeedReally and are
    // passed to create_ki_data_files in that order. master and derived start zeroed, so a name the
    // code leaves unwritten compares as an empty string.
    void create(const block& b) {
        auto ctx = crypt_ctx();
        seed_from(ctx.get(), b, "SeedPrimary", 1);
        seed_from(ctx.get(), b, "SeedSecondary", 2);
        seed_from(ctx.get(), b, "SeedReally", 3);
        char master[16] = {};
        char derived[16] = {};
        const std::string master_dir = get(b, "MasterDir");
        const std::string base_dir = get(b, "BaseDir");
        const u8 make_derived = static_cast<u8>(std::stoi(get(b, "MakeDerived")));
        u8 rc = 0;
        std::string output;
        {
            typed_input typed(ctx.get(), bytes_text(get(b, "Input")));
            output = run_with_stdout(
                [&] {
                    return create_ki_data_files(ctx.get(), master_dir.c_str(), master,
                                                base_dir.c_str(), make_derived, derived, 1, 2, 3);
                },
                &rc);
        }
        check_result(b, rc, output);
        if (const std::string* name = find(b, "MasterName")) {
            EXPECT_EQ(std::string(master), *name);
        }
        if (const std::string* name = find(b, "DerivedName")) {
            EXPECT_EQ(std::string(derived), *name);
        }
        check_next(ctx.get(), b, "NextPrimary", 1);
        check_next(ctx.get(), b, "NextSecondary", 2);
        check_next(ctx.get(), b, "NextReally", 3);
        check_files(b);
    }

    // Only generator 1 takes part in restoring the self-destruct file.
    void sdgen(const block& b) {
        auto ctx = crypt_ctx();
        seed_from(ctx.get(), b, "SeedPrimary", 1);
        const std::string base_dir = get(b, "BaseDir");
        u8 rc = 0;
        std::string output;
        {
            typed_input typed(ctx.get(), bytes_text(get(b, "Input")));
            output = run_with_stdout(
                [&] { return restore_sd_data_file(ctx.get(), base_dir.c_str(), 1); }, &rc);
        }
        check_result(b, rc, output);
        check_next(ctx.get(), b, "NextPrimary", 1);
        check_files(b);
    }

    // The self-destruct file the runtime writes for a homogenious set (and
    // removes again) is the writer's, made from a copy of the base directory.
    void check_sd_written(const block& b, const std::string& base_dir,
                          const std::string& passphrase) {
        const std::string* written = find(b, "SdWritten");
        // Nothing is checked when the vector gives no SdWritten value or when the set already
        // holds SD.txt.
        if (written == nullptr || fs::is_regular_file(base_dir + "/SD.txt")) {
            return;
        }
        // Writing into a copy leaves the case's own files untouched for the later checks. Only the
        // top level of the base directory is copied.
        temp_dir copy;
        for (const auto& e : fs::directory_iterator(base_dir)) {
            fs::copy_file(e.path(), copy.file(e.path().filename().string()));
        }
        auto ctx = crypt_ctx();
        u8 rc = 0;
        const std::string out = run_with_stdout(
            [&] {
                // The passphrase is given as both of the function's byte arguments.
                return write_sd_data_file(ctx.get(), copy.path().c_str(),
                                          reinterpret_cast<const u8*>(passphrase.data()),
                                          static_cast<u32>(passphrase.size()),
                                          reinterpret_cast<const u8*>(passphrase.data()),
                                          static_cast<u32>(passphrase.size()), 1);
            },
            &rc);
        ASSERT_EQ(rc, 1) << out;
        std::string sd = read_file(copy.file("SD.txt"));
        if (masked) {
            sd = mask_timestamp(sd);
        }
        // The expected value has the form "size sha256" and is computed over the masked text when
        // masking is on.
        EXPECT_EQ(std::to_string(sd.size()) + " " + sha256(sd), *written);
    }

    // Mode "Disabled" and "Required" map to their flags, and any other value requests enabled.
    void run(const block& b) {
        auto ctx = crypt_ctx();
        const std::string base_dir = get(b, "BaseDir");
        const std::string mode = get(b, "Mode");
        const std::string passphrase = bytes_text(get(b, "Passphrase"));
        // The setting as the main program holds it; a path that has become
        // unusable since is the runtime's to refuse.
        get_crypt(ctx.get())->ki_base_directory = base_dir;
        ASSERT_EQ(set_ki_flags(ctx.get(), mode == "Disabled"   ? ki_requested_disabled
                                          : mode == "Required" ? ki_requested_required
                                                               : ki_requested_enabled),
                  1);
        // The reference self-destruct file is checked against the set as it stands before
        // ki_runtime_init runs.
        check_sd_written(b, base_dir, passphrase);

        u8 rc = 0;
        std::string output = run_with_stdout(
            [&] {
                return ki_runtime_init(ctx.get(), reinterpret_cast<const u8*>(passphrase.data()),
                                       static_cast<u32>(passphrase.size()), 1, 2, 3);
            },
            &rc);
        // KI counts as ON only when init succeeded and the actual-on flag is set.
        const bool on = rc == 1 && (get_crypt(ctx.get())->ki_flags & ki_actual_on) != 0;
        if (const std::string* ki = find(b, "Ki")) {
            EXPECT_EQ(on ? "ON" : "OFF", *ki);
        }
        if (const std::string* printed = find(b, "Printed")) {
            EXPECT_NE(output.find(bytes_text(*printed)), std::string::npos) << output;
        }
        // Pairs is the number of entries in name_key_hash, counted by walking the table from its
        // first entry.
        if (const std::string* pairs = find(b, "Pairs")) {
            u32 n = 0;
            hash_table_iterator it;
            ASSERT_EQ(get_first_hash_entry(ctx.get(), get_crypt(ctx.get())->name_key_hash, &it), 1);
            for (; it.node != nullptr; get_next_hash_entry(ctx.get(), &it)) {
                ++n;
            }
            EXPECT_EQ(std::to_string(n), *pairs);
        }
        check_next(ctx.get(), b, "NextSecondary", 2);

        std::vector<std::string> entries;
        // Entries are read as Entry0, Entry1, and so on, and reading stops at the first missing
        // index.
        for (u32 k = 0; find(b, "Entry" + std::to_string(k)) != nullptr; ++k) {
            entries.push_back(bytes_text(get(b, "Entry" + std::to_string(k))));
        }
        // When KI is off, or a later call fails, the expected outputs are the unchanged inputs.
        std::string out_passphrase = passphrase;
        std::vector<std::string> out_entries = entries;
        std::string failed_at;
        if (on) {
            std::vector<char> generated(ki_generated_password_size);
            std::vector<u8> scratch(ki_generation_scratch_size);
            std::vector<u32> randoms(ki_generation_randoms_count);
            u32 length = 0;
            u8 ok = 0;
            output += run_with_stdout(
                [&] {
                    return ki_modify_password_bytes(
                        ctx.get(), reinterpret_cast<const u8*>(passphrase.data()),
                        static_cast<u32>(passphrase.size()), generated.data(), &length,
                        scratch.data(), randoms.data(), 1);
                },
                &ok);
            // A failure here forces rc to 0 so that Result describes the whole run, and FailedAt
            // records which stage failed.
            if (ok == 0) {
                failed_at = "password";
                rc = 0;
            } else {
                // The generated password is exactly length bytes long; the buffer is not relied on
                // to be terminated.
                out_passphrase.assign(generated.data(), length);
                keyfile_name_elem* first = nullptr;
                keyfile_name_elem* last = nullptr;
                for (const std::string& e : entries) {
                    keyfile_name_elem* n = nullptr;
                    ASSERT_EQ(get_keyfile_name_elem(ctx.get(), &n, 1), 1);
                    std::memcpy(n->name, e.data(), e.size());
                    n->name[e.size()] = '\0';
                    n->next = nullptr;
                    (last == nullptr ? first : last->next) = n;
                    last = n;
                }
                // ok is reused, so only this call's result decides whether the entries stage
                // failed.
                output += run_with_stdout(
                    [&] { return ki_modify_keyfile_entries(ctx.get(), first, 1); }, &ok);
                if (ok == 0) {
                    failed_at = "entries";
                    rc = 0;
                } else {
                    out_entries.clear();
                    for (keyfile_name_elem* n = first; n != nullptr; n = n->next) {
                        out_entries.emplace_back(n->name);
                    }
                }
                // The list is freed from its head to its tail whether or not the modification
                // succeeded.
                if (first != nullptr) {
                    free_keyfile_name_elem(ctx.get(), first, last);
                }
                // NextPrimary is checked only when the password stage succeeded.
                check_next(ctx.get(), b, "NextPrimary", 1);
            }
        }
        // Cleanup output is discarded and does not count towards the Error match; cleanup runs
        // before the result and the files are checked.
        capture_stdout([&] { ki_runtime_cleanup(ctx.get(), 1, 2); });
        check_result(b, rc, output);
        if (const std::string* at = find(b, "FailedAt")) {
            EXPECT_EQ(failed_at, *at);
        }
        // "-" stands for an empty expected passphrase.
        if (const std::string* p = find(b, "OutPassphrase")) {
            EXPECT_EQ(
                to_hex(reinterpret_cast<const u8*>(out_passphrase.data()), out_passphrase.size()),
                *p == "-" ? "" : *p);
        }
        if (const std::string* n = find(b, "OutPassphraseLength")) {
            EXPECT_EQ(std::to_string(out_passphrase.size()), *n);
        }
        // Output entries are compared only when neither stage failed. Each OutEntry index is
        // optional.
        if (failed_at.empty()) {
            for (std::size_t k = 0; k < out_entries.size(); ++k) {
                if (const std::string* e = find(b, "OutEntry" + std::to_string(k))) {
                    EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(out_entries[k].data()),
                                     out_entries[k].size()),
                              *e == "-" ? "" : *e)
                        << "entry " << k;
                }
            }
        }
        check_files(b);
    }

    // File-editing steps change the case directory directly, while create, sdgen and run call the
    // code under test.
    void step(const block& b) {
        const std::string kind = get(b, "Step");
        if (kind == "mkdir") {
            fs::create_directories(root + "/" + get(b, "Dir"));
            // New directories get owner read, write and execute only.
            fs::permissions(root + "/" + get(b, "Dir"), fs::perms::owner_all);
        } else if (kind == "put") {
            write_file(root + "/" + get(b, "Path"), bytes_text(get(b, "Data")));
        } else if (kind == "copy") {
            // Copies the three files LP_, TD_ and SR_ of the named data set from one directory to
            // another.
            for (const char* prefix : {"LP", "TD", "SR"}) {
                const std::string name = std::string(prefix) + "_" + get(b, "DataSet") + ".txt";
                fs::copy_file(root + "/" + get(b, "From") + "/" + name,
                              root + "/" + get(b, "To") + "/" + name);
            }
        } else if (kind == "swap") {
            // Exchanges two spans of equal Length; for example Length 2, First 0, Second 4 turns
            // "abcdef" into "efcdab". The lengths are equal, so the second offset still points at
            // the same bytes after the first replacement.
            const std::string path = root + "/" + get(b, "Path");
            std::string text = read_file(path);
            const std::size_t length = std::stoul(get(b, "Length"));
            const std::size_t first = std::stoul(get(b, "First"));
            const std::size_t second = std::stoul(get(b, "Second"));
            std::string a = text.substr(first, length);
            std::string c = text.substr(second, length);
            text.replace(first, length, c);
            text.replace(second, length, a);
            write_file(path, text);
        } else if (kind == "append") {
            const std::string path = root + "/" + get(b, "Path");
            write_file(path, read_file(path) + bytes_text(get(b, "Data")));
        } else if (kind == "cut") {
            // Truncates the file to Length, or pads it with zero bytes if Length is larger.
            fs::resize_file(root + "/" + get(b, "Path"), std::stoul(get(b, "Length")));
        } else if (kind == "create") {
            create(b);
        } else if (kind == "sdgen") {
            sdgen(b);
        } else if (kind == "run") {
            run(b);
        } else {
            // An unknown step runs no file checks.
            ADD_FAILURE() << "unknown step " << kind;
            return;
        }
        // The calling steps run their own file checks, so only the editing steps check files here.
        if (kind == "mkdir" || kind == "put" || kind == "copy" || kind == "swap" ||
            kind == "append" || kind == "cut") {
            check_files(b);
        }
    }
};

} // namespace

TEST(ki_dataset_model, every_vector_agrees_with_the_code) {
    const std::string path = vec_path();
    // A missing vector file skips the test instead of failing it.
    if (!fs::exists(path)) {
        GTEST_SKIP() << "no vectors of the data-set model at " << path;
    }
    const std::vector<block> blocks = read_blocks(path);
    ASSERT_FALSE(blocks.empty());
    const block& head = blocks.front();
    // The vectors were made over the recorded order of the name alphabet.
    ASSERT_EQ(get(head, "Alphabet"), std::string(ki_ds_name_alphabet));
    const std::string stamp = get(head, "Timestamp");

    case_runner runner;
    // With a real recorded stamp, the fixed clock stays alive for the whole test, so every step
    // writes that same time.
    runner.masked = stamp == placeholder_stamp;
    std::unique_ptr<fixed_clock> clock;
    if (!runner.masked) {
        clock = std::make_unique<fixed_clock>(stamp);
    }
    std::unique_ptr<temp_dir> dir;
    std::unique_ptr<in_directory> cwd;
    std::string case_name;
    int steps = 0;
    // Index 0 is the head, so the cases start at 1.
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const block& b = blocks[i];
        if (const std::string* c = find(b, "Case")) {
            // The working directory is restored before the previous temp_dir is replaced.
            cwd.reset();
            dir = std::make_unique<temp_dir>();
            // The vectors' paths are relative to the case's directory.
            cwd = std::make_unique<in_directory>(dir->path());
            runner.root = dir->path();
            case_name = *c;
            // A Case block can also carry a step; when it does not, it only opens the case.
            if (find(b, "Step") == nullptr) {
                continue;
            }
        }
        ASSERT_NE(dir, nullptr) << "a step before the first case";
        // The number in the trace is the block's index in the file, not the step's position within
        // its case.
        SCOPED_TRACE(case_name + ", step " + std::to_string(i) + " (" + get(b, "Step") + ")");
        runner.step(b);
        ++steps;
    }
    // Leaves the case directory before the last temp_dir is destroyed.
    cwd.reset();
    // Guards against a vector file that holds cases but no steps.
    EXPECT_GT(steps, 0);
}
