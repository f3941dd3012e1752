// crypt_file against its independent model (tests/data/crypt_file_model.py,
// vectors in crypt_file_model.vec): every vector is run through crypt_file in
// a working directory that holds the vector's files, with the passphrase and
// keyfile entries fed through the input stream and the really-random slot
// seeded from the vector's text. The destination must equal the model's byte
// for byte (size, SHA-256 and, for small files, the bytes), the main
// generator must give the model's next number, decrypting the output again
// must give the model's plaintext, and a failing vector must fail with the
// model's message and leave no destination behind.
#include "crypt/crypt_file.h"
#include "crypt/crypt_file_loops.h"
#include "support/crypt_file_support.h"
#include "support/test_util.h"
#include "support/test_vectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace tamro_test;

namespace {

// One vector: its lines in order (File and FilePattern repeat).
using vec_block = std::vector<std::pair<std::string, std::string>>;

std::vector<vec_block> read_blocks(const std::string& name) {
    std::ifstream in(std::string(TAMRO_TEST_DATA_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    std::vector<vec_block> blocks;
    vec_block cur;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            if (!cur.empty()) {
                blocks.push_back(std::move(cur));
                cur.clear();
            }
            continue;
        }
        const auto eq = line.find(" = ");
        cur.emplace_back(line.substr(0, eq), eq == std::string::npos ? "" : line.substr(eq + 3));
    }
    if (!cur.empty()) {
        blocks.push_back(std::move(cur));
    }
    return blocks;
}

std::string field(const vec_block& b, const std::string& key) {
    for (const auto& [k, v] : b) {
        if (k == key) {
            return v;
        }
    }
    return {};
}

std::vector<std::string> fields(const vec_block& b, const std::string& key) {
    std::vector<std::string> out;
    for (const auto& [k, v] : b) {
        if (k == key) {
            out.push_back(v);
        }
    }
    return out;
}

std::string as_string(const std::vector<u8>& v) {
    return std::string(v.begin(), v.end());
}

// Entries: "-" or hex texts joined by commas.
std::vector<std::string> entry_lines(const std::string& f) {
    std::vector<std::string> out;
    if (f.empty() || f == "-") {
        return out;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = f.find(',', start);
        out.push_back(as_string(hex_bytes(f.substr(start, comma - start))));
        if (comma == std::string::npos) {
            break;
        }
        start = comma + 1;
    }
    return out;
}

void make_parents(const std::string& root, const std::string& rel) {
    std::size_t at = 0;
    while ((at = rel.find('/', at)) != std::string::npos) {
        ::mkdir((root + "/" + rel.substr(0, at)).c_str(), 0755);
        ++at;
    }
}

void put_file(const std::string& root, const std::string& rel, const std::string& bytes) {
    make_parents(root, rel);
    const std::string path = root + "/" + rel;
    write_file(path, bytes);
    ::chmod(path.c_str(), 0644);
}

void run_every_vector() {
    const auto blocks = read_blocks("crypt_file_model.vec");
    std::map<std::string, std::string> outputs; // by vector name, for InputFrom
    std::size_t runs = 0;
    for (const auto& b : blocks) {
        const std::string name = field(b, "Name");
        if (name.empty()) {
            continue; // the constants and the read-count table
        }
        SCOPED_TRACE(
            "vector " + name +
            (field(b, "Reading").empty() ? "" : " (reading: " + field(b, "Reading") + ")"));
        temp_dir dir;
        for (const auto& f : fields(b, "File")) {
            const auto sp = f.find(' ');
            put_file(dir.path(), f.substr(0, sp), as_string(hex_bytes(f.substr(sp + 1))));
        }
        for (const auto& f : fields(b, "FilePattern")) {
            std::istringstream s(f);
            std::string rel;
            std::size_t size = 0;
            u32 tag = 0;
            s >> rel >> size >> tag;
            put_file(dir.path(), rel, as_string(pattern_bytes(size, tag)));
        }
        std::string source;
        if (!field(b, "InputPattern").empty()) {
            std::istringstream s(field(b, "InputPattern"));
            std::size_t size = 0;
            u32 tag = 0;
            s >> size >> tag;
            source = as_string(pattern_bytes(size, tag));
        } else if (!field(b, "InputFrom").empty()) {
            ASSERT_EQ(outputs.count(field(b, "InputFrom")), 1u);
            source = outputs[field(b, "InputFrom")];
        } else {
            const std::string hex = field(b, "Input");
            source = hex == "-" ? std::string() : as_string(hex_bytes(hex));
        }
        if (!field(b, "InputSHA256").empty()) {
            ASSERT_EQ(sha256_hex(source), field(b, "InputSHA256"));
        }
        const std::string src = dir.file("source.bin");
        const std::string dst = dir.file("dest.bin");
        write_file(src, source);

        crypt_file_case c;
        c.flags = field(b, "Direction") == "encrypt" ? 1 : 2;
        c.word = static_cast<u32>(std::stoul(field(b, "Word"), nullptr, 16));
        c.save_params = static_cast<u8>(std::stoul(field(b, "SaveParams")));
        c.passphrase = as_string(hex_bytes(field(b, "Passphrase")));
        c.entries = entry_lines(field(b, "Entries"));
        const std::string rr = field(b, "ReallyRandomSeed");
        c.really_random_seed = rr == "-" ? std::string() : as_string(hex_bytes(rr));
        c.test_limits = field(b, "TestLimits") == "1" ? 1 : 0;
        c.keyfiles_base_dir = field(b, "KeyfilesBaseDir");

        in_directory in_dir(dir.path());
        const crypt_file_outcome r = run_crypt_file(c, src, dst);
        ++runs;
        if (!field(b, "Fail").empty()) {
            EXPECT_EQ(r.rc, 0);
            EXPECT_NE(r.output.find(field(b, "Fail")), std::string::npos) << r.output;
            EXPECT_EQ(file_bytes(dst), "<missing>");
            EXPECT_EQ(dir_names(dir.path()).size(),
                      fields(b, "File").size() + fields(b, "FilePattern").size() + 1);
            continue;
        }
        EXPECT_EQ(r.rc, 1) << r.output;
        if (r.rc != 1) {
            continue;
        }
        const std::string out = file_bytes(dst);
        outputs[name] = out;
        EXPECT_EQ(std::to_string(out.size()), field(b, "OutputSize"));
        EXPECT_EQ(sha256_hex(out), field(b, "OutputSHA256"));
        if (!field(b, "Output").empty()) {
            const std::string hex = field(b, "Output");
            EXPECT_EQ(to_hex(reinterpret_cast<const u8*>(out.data()), out.size()),
                      hex == "-" ? std::string() : hex);
        }
        if (!field(b, "NextMain").empty()) {
            EXPECT_EQ(std::to_string(r.next_main), field(b, "NextMain"));
        }
        if (!field(b, "DecryptedSize").empty()) {
            crypt_file_case d = c;
            d.flags = 2;
            d.really_random_seed.clear();
            const std::string back = dir.file("back.bin");
            const crypt_file_outcome rd = run_crypt_file(d, dst, back);
            EXPECT_EQ(rd.rc, 1) << rd.output;
            const std::string plain = file_bytes(back);
            EXPECT_EQ(std::to_string(plain.size()), field(b, "DecryptedSize"));
            EXPECT_EQ(sha256_hex(plain), field(b, "DecryptedSHA256"));
        }
    }
    EXPECT_GE(runs, 70u);
}

} // namespace

TEST(crypt_file_model, every_vector_gives_the_models_file) {
    run_every_vector();
}

// The same files when every big chunk has its generator rounds computed on a
// second core: the vectors with the test/debug limits cross several big
// chunks, each starting and stopping the second core.
TEST(crypt_file_model, every_vector_gives_the_models_file_with_the_generator_on_a_second_core) {
    crypt_file_pipeline_threshold(0);
    run_every_vector();
    crypt_file_pipeline_threshold(pipeline_default_min_bytes);
}
