// The byte sources, the KeySpace and keyfile sampling against the independent
// model of the encrypted-file road (tests/data/crypt_file_model.py, vectors in
// crypt_file_model.vec). Every encryption vector is replayed through the key
// chain up to the final KeySpace: the passphrase stage reads the vector's
// passphrase line, the entry-list hashes and candidate discovery run on the
// vector's files, and the two keyfile passes, the random-block sources and the
// three KeySpace builds run through this module's routines. The traced values
// (passphrase bytes, array hashes, per pass the positions asked for, the read
// count and its inputs, the keyfiles and non-keyfiles, per KeySpace the bytes
// loaded and its SHA-256) must be the model's. The ReadCount rows pin the 80-bit
// read count on its own.
#include "crypt/crypt_keyfile.h"
#include "crypt/crypt_keyspace.h"
#include "crypt/crypt_kf_discovery.h"
#include "crypt/crypt_kf_sampling.h"
#include "crypt/crypt_randblock.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "crypt/crypt_shuffle.h"
#include "crypt/crypt_transform.h"
#include "support/crypt_fixture.h"
#include "support/model_test_util.h"
#include "support/test_util.h"
#include "support/test_vectors.h"
#include "tamro/tamro_context.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

using namespace tamro_test;

namespace {

// One vector block: fields in file order, repeated names kept.
struct vec_block {
    // The name/value pairs of one block in file order, as read_vector_fields returns them; names
    // may repeat, as the File and FilePattern lines do, so the block is a list and not a map.
    vector_fields fields;

    // True when any field carries the name, even one whose value is empty, because it counts
    // matches instead of testing what get returns.
    bool has(const std::string& name) const { return !all(name).empty(); }
    // Returns the first matching value only, and an empty string when the name is absent; callers
    // that must tell the two apart use has.
    std::string get(const std::string& name) const {
        for (const auto& [k, v] : fields) {
            if (k == name) {
                return v;
            }
        }
        return {};
    }
    // Every value under the name, in file order; write_vector_files relies on this to create each
    // listed file.
    std::vector<std::string> all(const std::string& name) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : fields) {
            if (k == name) {
                out.push_back(v);
            }
        }
        return out;
    }
};

// Wraps each field list from read_vector_fields in a vec_block, keeping the file's block order.
std::vector<vec_block> read_blocks(const std::string& name) {
    std::vector<vec_block> blocks;
    for (auto& f : read_vector_fields(name)) {
        blocks.push_back(vec_block{std::move(f)});
    }
    return blocks;
}

// The vectors' byte pattern: x = tag; per byte x = x * 1103515245 + 12345 mod
// 2^32, byte = (x >> 16) & 255.
std::string pattern(std::size_t n, u32 tag) {
    // Worked step: with tag 0 the first x is 12345, whose bits 16 to 23 are all zero, so the first
    // byte is 0; each later byte comes from the updated x, so a given size and tag give the same
    // bytes on every call.
    std::string out(n, '\0');
    u32 x = tag;
    for (std::size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>((x >> 16) & 255);
    }
    return out;
}

// Hex of the SHA-256 of n bytes at p, the form in which the trace compares arrays and KeySpaces.
std::string sha256_hex(const u8* p, std::size_t n) {
    u8 md[SHA256_DIGEST_LENGTH];
    SHA256(p, n, md);
    return to_hex(md, sizeof md);
}

// The text after the last '/', or the whole path when there is none: "keys/a.bin" gives "a.bin",
// so traced names do not depend on the directory the vector was replayed in.
std::string base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Installs a tamro context with interactive_mode 0 and a fresh crypt context in their slots, where
// get_crypt and the passphrase stage find them; a second call gives a fully separate set of
// generators for recomputation.
std::unique_ptr<global_context> chain_context() {
    auto ctx = make_context();
    auto t = std::make_unique<tamro_context>();
    t->interactive_mode = 0;
    ctx->slots[tamro_slot] = std::move(t);
    ctx->slots[crypt_slot] = std::make_unique<crypt_context>();
    return ctx;
}

// The key chain's observable values, named as the model's trace names them.
using trace_map = std::map<std::string, std::string>;

// One keyfile pass, run twice from the same state: once whole through
// process_keyfile_list, whose sources and generator state carry the chain on,
// and once step by step from the same starting point to read the trace. Both
// must end in the same sources and generator state.
void keyfile_pass(global_context* ctx, keyfile_list* list, byte_source* sources,
                  const std::string& label, trace_map& trace) {
    // Saves the main generator slot and a heap copy of all byte sources, so the stepwise run can
    // start from the state the whole pass started from.
    crypt_context* crypt = get_crypt(ctx);
    const rnd_gen_slot before = crypt->rnd_gen[gen_main];
    auto start = std::make_unique<byte_source_array>();
    std::memcpy(start->data(), sources, sizeof(byte_source) * byte_source_count);

    // The whole pass. The stepwise run below works on a copy of the sources and rewinds the
    // generator, so when both runs agree the chain carries on from the same state either way.
    ASSERT_EQ(process_keyfile_list(ctx, list, sources, gen_main), 1);
    const rnd_gen_slot after = crypt->rnd_gen[gen_main];

    // Rewinds the main generator so select_keyfiles draws the numbers the whole pass drew.
    crypt->rnd_gen[gen_main] = before;
    ASSERT_EQ(select_keyfiles(ctx, list, gen_main), 1);
    // filled counts the bytes the sources held before the pass; nbytes is the KeySpace room left,
    // 0 once they could fill it: 10 passphrase bytes and nothing else give 4096 - 10 = 4086.
    u32 filled = 0;
    for (u32 s = 0; s < byte_source_count; ++s) {
        filled += (*start)[s].size;
    }
    const u32 nbytes = filled >= keyspace_size ? 0 : keyspace_size - filled;
    // One physical position per KeySpace byte, written by get_keyfile_maps and read by
    // load_keyfile_sources.
    std::vector<u64> physical(keyspace_size);
    ASSERT_EQ(get_keyfile_maps(ctx, list, physical.data(), gen_main, nbytes), 1);
    u64 vk = 0;
    u64 vn = 0;
    std::string keyfiles;
    std::string others;
    u32 candidates = 0;
    // Splits the candidates by the keyfile flag: vk and vn sum their sizes, and the strings list
    // keyfiles as name:kf_id:bytes_to_read and the others as name:bytes_to_read, comma separated
    // in list order.
    for (keyfile_elem* e = list->first; e != nullptr; e = e->next) {
        ++candidates;
        const std::string name = base_name(e->name_elem->name);
        if ((e->flags & keyfile_flag_keyfile) != 0) {
            vk += static_cast<u64>(e->size);
            keyfiles += (keyfiles.empty() ? "" : ",") + name + ":" + std::to_string(e->kf_id) +
                        ":" + std::to_string(e->bytes_to_read);
        } else {
            vn += static_cast<u64>(e->size);
            others += (others.empty() ? "" : ",") + name + ":" + std::to_string(e->bytes_to_read);
        }
    }
    trace[label + "Nbytes"] = std::to_string(nbytes);
    // The read count and its three inputs are traced only when non-keyfiles hold bytes; with vn 0
    // the trace records 0 without calling nonkeyfile_read_count.
    if (vn > 0) {
        u64 reads = 0;
        ASSERT_TRUE(nonkeyfile_read_count(vn, vk, nbytes, &reads));
        trace[label + "ReadCountInputs"] =
            std::to_string(vn) + " " + std::to_string(vk) + " " + std::to_string(nbytes);
        trace[label + "ReadCount"] = std::to_string(reads);
    } else {
        trace[label + "ReadCount"] = "0";
    }
    // Keyfiles is traced only for lists of at most 16 candidates and NonKeyfiles only for 1 to 16
    // non-keyfiles; the test fails on any traced name the vector lacks, so these limits must match
    // the vectors.
    if (candidates <= 16) {
        trace[label + "Keyfiles"] = keyfiles;
    }
    // h counts the elements without the keyfile flag, the same elements whose names went into
    // others.
    u32 h = 0;
    for (keyfile_elem* e = list->first; e != nullptr; e = e->next) {
        h += (e->flags & keyfile_flag_keyfile) == 0 ? 1 : 0;
    }
    if (h > 0 && h <= 16) {
        trace[label + "NonKeyfiles"] = others;
    }
    // Fills a copy of the starting sources from the map just made; comparing it with the whole
    // pass's sources shows that both routes place the same bytes.
    auto stepwise = std::make_unique<byte_source_array>(*start);
    ASSERT_EQ(load_keyfile_sources(ctx, stepwise->data(), list, physical.data(), gen_main), 1);
    // Clears the counts, bitmaps, ids and every flag but the candidate flag that selection wrote,
    // so Pass2 selects from elements holding nothing from Pass1.
    for (keyfile_elem* e = list->first; e != nullptr; e = e->next) {
        e->bytes_to_read = 0;
        std::memset(e->position_bitmap, 0, sizeof e->position_bitmap);
        e->kf_id = 0;
        e->flags &= keyfile_flag_candidate;
    }
    // Byte-for-byte comparison of the whole array, sizes and used counts included.
    EXPECT_EQ(std::memcmp(stepwise->data(), sources, sizeof(byte_source) * byte_source_count), 0)
        << label << ": the whole pass and its steps fill other sources";
    // Only the ISAAC state is compared, not the rest of the slot; the slot now holds the stepwise
    // run's state, which this check shows equal to the whole pass's.
    const rnd_gen_slot& mine = crypt->rnd_gen[gen_main];
    EXPECT_EQ(std::memcmp(&mine.generator, &after.generator, sizeof(isaac_ctx)), 0)
        << label << ": the whole pass and its steps draw differently";
}

// The load into scratch only yields the loaded count; the keyspace_load test shows a load starts
// each source from its first byte whatever its used count, so it does not change what
// create_keyspace_array then builds.
void keyspace_build(global_context* ctx, byte_source* sources, u8* keyspace,
                    const std::string& label, trace_map& trace) {
    u32 loaded = 0;
    auto scratch = std::make_unique<keyspace_array>();
    ASSERT_EQ(load_keyspace_array(ctx, sources, scratch->data(), &loaded), 1);
    ASSERT_EQ(create_keyspace_array(ctx, sources, keyspace, gen_main), 1);
    trace[label + "Loaded"] = std::to_string(loaded);
    // The digest covers all 4096 bytes, loaded and padded alike.
    trace[label + "SHA256"] = sha256_hex(keyspace, keyspace_size);
}

// Replays one encryption vector's key chain in `dir` and returns its trace.
trace_map replay(const vec_block& v, const std::string& dir) {
    trace_map trace;
    in_directory here(dir);
    auto ctx = chain_context();
    global_context* c = ctx.get();

    // The typed lines: the passphrase, the entries, the empty line.
    std::string typed = as_text(hex_bytes(v.get("Passphrase"))) + "\n";
    // "-" stands for no entries; otherwise the field holds comma-separated hex, one typed line per
    // item.
    if (v.get("Entries") != "-") {
        std::stringstream list(v.get("Entries"));
        std::string hex;
        while (std::getline(list, hex, ',')) {
            typed += as_text(hex_bytes(hex)) + "\n";
        }
    }
    typed += "\n";
    // The whole input as one stream; setting input_file makes the context read it instead of
    // stdin.
    std::FILE* in = stream_of(std::vector<u8>(typed.begin(), typed.end()));
    EXPECT_NE(in, nullptr);
    get_fwk(c)->input_file = in;
    // The destructor puts stdin back and closes the stream on every return from replay, the early
    // one after a failed passphrase stage included.
    struct restore {
        global_context* c;
        std::FILE* f;
        ~restore() {
            get_fwk(c)->input_file = stdin;
            std::fclose(f);
        }
    } restore_input{c, in};

    if (v.has("KeyfilesBaseDir")) {
        EXPECT_EQ(set_keyfiles_base_dir(c, v.get("KeyfilesBaseDir").c_str()), 1);
    }
    // "-" leaves the really-random generator unseeded; otherwise it is seeded from the hex bytes.
    const std::string seed_hex = v.get("ReallyRandomSeed");
    if (seed_hex != "-") {
        seed_from_text(c, gen_really_random, hex_bytes(seed_hex));
    }
    // Word is hex; normal holds when bits 27 and 26 read 0 and 1: 0x04000000 is normal, while
    // 0x0C000000 and 0x08000000 are not.
    const u32 word = static_cast<u32>(std::stoul(v.get("Word"), nullptr, 16));
    const bool normal = (word & 0x0C000000u) == 0x04000000u;
    const u8 save = static_cast<u8>(std::stoul(v.get("SaveParams")));
    // Only the first number of InputPattern, the input's length, is used here.
    std::stringstream input_pattern(v.get("InputPattern"));
    u64 length = 0;
    input_pattern >> length;

    auto sources = std::make_unique<byte_source_array>();
    auto keyspace = std::make_unique<keyspace_array>();
    EXPECT_EQ(process_wide_password(c, sources->data(), gen_main, gen_ki_primary, gen_ki_secondary,
                                    gen_really_random),
              1);
    // HasFailure reports any failure of the running test so far, so a failed stage ends the replay
    // with whatever has been traced.
    if (testing::Test::HasFailure()) {
        return trace;
    }
    {
        // The passphrase bytes are those whose checksum stream seeded the main
        // generator and filled source #1.
        const std::vector<u8> want = hex_bytes(v.get("PassphraseBytes"));
        // Recomputes in a separate context what the vector's bytes give: the main generator seeded
        // from their checksums and source #1 taken from the same stream at offset.
        auto other = chain_context();
        std::vector<u8> temp(want.size() + 1);
        std::vector<u8> sums(keyspace_size);
        u32 offset = 0;
        EXPECT_EQ(init_rnd_gen_from_string(other.get(), gen_main, want.data(),
                                           static_cast<u32>(want.size()), temp.data(), sums.data(),
                                           keyspace_size, &offset),
                  1);
        byte_source expect{};
        EXPECT_EQ(prepare_password_source(other.get(), want.data(), static_cast<u32>(want.size()),
                                          sums.data(), offset, &expect),
                  1);
        const byte_source& got = (*sources)[password_source];
        // A match copies the vector's own value into the trace, so the later comparison passes;
        // any difference traces a description that cannot equal the vector's hex.
        if (got.size == expect.size && std::memcmp(got.bytes, expect.bytes, got.size) == 0 &&
            std::memcmp(&get_crypt(c)->rnd_gen[gen_main].generator,
                        &get_crypt(other.get())->rnd_gen[gen_main].generator,
                        sizeof(isaac_ctx)) == 0) {
            trace["PassphraseBytes"] = v.get("PassphraseBytes");
        } else {
            trace["PassphraseBytes"] =
                "(source #1 of " + std::to_string(got.size) + " bytes from other passphrase bytes)";
        }
    }

    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    // The typed entries become a linked list of names from first to last.
    EXPECT_EQ(get_keyfile_entries(c, &first, &last), 1);
    // The two arrays start from different fill bytes and are hashed with different arguments, so
    // they differ before any mixing.
    std::vector<u8> array_a(keyfile_hashes_size, static_cast<u8>(0x3c));
    std::vector<u8> array_b(keyfile_hashes_size, static_cast<u8>(0xc3));
    EXPECT_EQ(get_kf_list_hashes(c, first, 1, 7, array_a.data()), 1);
    EXPECT_EQ(get_kf_list_hashes(c, first, 0, 13, array_b.data()), 1);
    keyfile_list list;
    // Candidates is the count create_keyfile_list kept in the list.
    EXPECT_EQ(create_keyfile_list(c, first, last, &list), 1);
    trace["Candidates"] = std::to_string(list.count);

    const byte_source& pw = (*sources)[password_source];
    // Array A takes the passphrase source's bytes and then seeds the main generator, so Pass1's
    // draws depend on both the entries and the passphrase.
    EXPECT_EQ(mix_into_array(c, gen_main, pw.bytes, pw.size, array_a.data(), keyfile_hashes_size),
              1);
    trace["ArrayASHA256"] = sha256_hex(array_a.data(), array_a.size());
    EXPECT_EQ(init_rnd_gen_from_array(c, gen_main, array_a.data(), keyfile_hashes_size), 1);
    // With no candidates there is no pass and no Pass1 field.
    if (list.first != nullptr) {
        keyfile_pass(c, &list, sources->data(), "Pass1", trace);
    }
    // Each KeySpace build reseeds the main generator from its result before the next stage draws.
    keyspace_build(c, sources->data(), keyspace->data(), "KeySpace1", trace);
    EXPECT_EQ(init_rnd_gen_from_keyspace(c, gen_main, keyspace->data()), 1);

    // Only normal vectors run the random block: its random bytes go onto sources 0, 2, 67 and 132,
    // as the random_sources test shows, and build KeySpace2; otherwise KeySpace2, PadLength and
    // BlockAddress are not traced.
    if (normal) {
        std::vector<u8> block(random_block_size);
        std::vector<u8> random(random_bytes_size);
        u8 flags_xor = 0;
        u32 pad_len = 0;
        u64 address = 0;
        EXPECT_EQ(process_random_block(c, "input.dat", length, crypt_flag_encrypt, block.data(),
                                       &flags_xor, &pad_len, random.data(), save, &address,
                                       gen_main, gen_really_random, keyspace->data()),
                  1);
        EXPECT_EQ(prepare_random_sources(c, sources->data(), random.data(), random_bytes_size), 1);
        keyspace_build(c, sources->data(), keyspace->data(), "KeySpace2", trace);
        EXPECT_EQ(init_rnd_gen_from_keyspace(c, gen_main, keyspace->data()), 1);
        trace["PadLength"] = std::to_string(pad_len);
        trace["BlockAddress"] = std::to_string(address);
    }

    // Array B mixes the latest KeySpace, the second for normal vectors and the first otherwise,
    // and seeds Pass2.
    EXPECT_EQ(mix_into_array(c, gen_main, keyspace->data(), keyspace_size, array_b.data(),
                             keyfile_hashes_size),
              1);
    trace["ArrayBSHA256"] = sha256_hex(array_b.data(), array_b.size());
    EXPECT_EQ(init_rnd_gen_from_array(c, gen_main, array_b.data(), keyfile_hashes_size), 1);
    // Pass2 fills the sources as clear_keyfile_sources leaves them, not as Pass1 left them.
    EXPECT_EQ(clear_keyfile_sources(c, sources->data()), 1);
    if (list.first != nullptr) {
        keyfile_pass(c, &list, sources->data(), "Pass2", trace);
    }
    // The list is freed before KeySpace3, which reads only the sources.
    EXPECT_EQ(free_keyfile_list(c, &list), 1);
    keyspace_build(c, sources->data(), keyspace->data(), "KeySpace3", trace);
    return trace;
}

// Creates every file a vector lists under root, with its parent directories and mode 0644.
void write_vector_files(const vec_block& v, const std::string& root) {
    auto put = [&](const std::string& rel, const std::string& bytes) {
        const std::filesystem::path p = std::filesystem::path(root) / rel;
        std::filesystem::create_directories(p.parent_path());
        write_file(p.string(), bytes);
        std::filesystem::permissions(p, std::filesystem::perms(0644));
    };
    for (const auto& f : v.all("File")) {
        // A File line is a relative path, one space, then the contents in hex; the split is at the
        // first space.
        const auto sp = f.find(' ');
        put(f.substr(0, sp), as_text(hex_bytes(f.substr(sp + 1))));
    }
    for (const auto& f : v.all("FilePattern")) {
        std::stringstream s(f);
        std::string rel;
        std::size_t size = 0;
        u32 tag = 0;
        // A FilePattern line is "path size tag", expanded by pattern.
        s >> rel >> size >> tag;
        put(rel, pattern(size, tag));
    }
}

// The traced fields this module's routines produce.
bool is_checked_field(const std::string& name) {
    // Exact trace names, plus any name starting with Pass1, Pass2 or KeySpace; rfind(prefix, 0) ==
    // 0 is a starts-with test. Fields outside this set, such as Name or Word, are inputs and are
    // not compared.
    static const char* exact[] = {"PassphraseBytes", "Candidates", "ArrayASHA256",
                                  "ArrayBSHA256",    "PadLength",  "BlockAddress"};
    for (const char* e : exact) {
        if (name == e) {
            return true;
        }
    }
    return name.rfind("Pass1", 0) == 0 || name.rfind("Pass2", 0) == 0 ||
           name.rfind("KeySpace", 0) == 0;
}

} // namespace

TEST(keyspace_model, every_encryption_vector_gives_the_models_key_chain) {
    const auto blocks = read_blocks("crypt_file_model.vec");
    ASSERT_FALSE(blocks.empty());
    std::size_t replayed = 0;
    for (const auto& v : blocks) {
        // Only encryption vectors that list PassphraseBytes are replayed; the others do not carry
        // the chain this trace follows.
        if (v.get("Direction") != "encrypt" || !v.has("PassphraseBytes")) {
            continue;
        }
        SCOPED_TRACE("vector " + v.get("Name"));
        temp_dir dir;
        write_vector_files(v, dir.path());
        trace_map got;
        capture_stdout([&] { got = replay(v, dir.path()); });
        for (const auto& [name, want] : v.fields) {
            if (!is_checked_field(name)) {
                continue;
            }
            // count comes before operator[] so a missing name fails by name instead of being
            // inserted and compared as empty.
            ASSERT_TRUE(got.count(name) != 0) << name << " not traced";
            EXPECT_EQ(got[name], want) << name;
        }
        // Nothing traced that the model does not have.
        for (const auto& [name, value] : got) {
            EXPECT_TRUE(v.has(name)) << name << " = " << value << " is not in the model's trace";
        }
        ++replayed;
    }
    // Fails a vector file in which no block qualifies, which would otherwise pass with nothing
    // checked.
    EXPECT_GT(replayed, 0u);
}

TEST(keyspace_model, passphrase_rule_failures_fail_the_passphrase_stage) {
    const auto blocks = read_blocks("crypt_file_model.vec");
    std::size_t checked = 0;
    for (const auto& v : blocks) {
        const std::string fail = v.get("Fail");
        // Picks the vectors whose Fail value starts with validate_wide_password; only the
        // passphrase line is typed, since the stage stops there.
        if (fail.rfind("validate_wide_password", 0) != 0) {
            continue;
        }
        SCOPED_TRACE("vector " + v.get("Name"));
        auto ctx = chain_context();
        const std::string typed = as_text(hex_bytes(v.get("Passphrase"))) + "\n";
        std::FILE* in = stream_of(std::vector<u8>(typed.begin(), typed.end()));
        get_fwk(ctx.get())->input_file = in;
        auto sources = std::make_unique<byte_source_array>();
        u8 rc = 1;
        const std::string out = run_with_stdout(
            [&] {
                return process_wide_password(ctx.get(), sources->data(), gen_main, gen_ki_primary,
                                             gen_ki_secondary, gen_really_random);
            },
            &rc);
        // stdin goes back before the stream closes, so the context never points at a closed FILE.
        get_fwk(ctx.get())->input_file = stdin;
        std::fclose(in);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find(fail), std::string::npos) << out;
        EXPECT_NE(out.find("process_wide_password(): Failed getting passphrase"),
                  std::string::npos);
        // A refused passphrase leaves source #1 empty.
        EXPECT_EQ((*sources)[password_source].size, 0u);
        ++checked;
    }
    EXPECT_GT(checked, 0u);
}

TEST(keyspace_model, read_count_rows_agree_in_extended_precision) {
    std::ifstream in(std::string(TAMRO_TEST_DATA_DIR) + "/crypt_file_model.vec");
    std::string line;
    std::size_t rows = 0;
    while (std::getline(in, line)) {
        // Reads the vector file as raw lines: only lines beginning with "ReadCount = " are rows,
        // so traced fields such as Pass1ReadCount are skipped.
        if (line.rfind("ReadCount = ", 0) != 0) {
            continue;
        }
        // substr(12) drops the 12-character "ReadCount = " prefix; the rest is vn, vk, nbytes and
        // the expected count.
        std::stringstream s(line.substr(12));
        u64 vn = 0;
        u64 vk = 0;
        u32 nbytes = 0;
        u64 want = 0;
        s >> vn >> vk >> nbytes >> want;
        u64 got = 0;
        ASSERT_TRUE(nonkeyfile_read_count(vn, vk, nbytes, &got)) << line;
        EXPECT_EQ(got, want) << line;
        ++rows;
    }
    // More than 20 rows must be read, so a short or missing file fails.
    EXPECT_GT(rows, 20u);
}
