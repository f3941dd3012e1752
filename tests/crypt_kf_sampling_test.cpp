// Keyfile selection and sampling: the binary search over a map, the selection
// draws, the maps, the reads (checked byte by byte against the files), the
// 80-bit read count, the draw accounting of a whole pass, files that change
// between discovery and sampling or between the passes, and the console-only
// progress.
#include "crypt/crypt_kf_discovery.h"
#include "crypt/crypt_kf_sampling.h"
#include "crypt/crypt_ki_runtime.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_mem.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"
#include "tamro/tamro_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

// Returns n deterministic bytes from a linear congruential sequence seeded by tag, taking bits 16
// to 23 of each new state, so that different tags give different file contents and a test can
// rebuild the exact bytes it expects.
std::string pattern(std::size_t n, u32 tag) {
    std::string out(n, '\0');
    u32 x = tag;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<char>((x >> 16) & 255);
    }
    return out;
}

// Candidates built directly in the pools, with their files in a private
// directory.
class kf_fixture {
public:
    // Each fixture gets a fresh context with a non-interactive tamro context and a crypt context,
    // and the main generator is always seeded with 17. Two fixtures given the same candidates
    // therefore make the same draws, which the probe fixtures below depend on.
    kf_fixture() : ctx_(make_context()) {
        auto t = std::make_unique<tamro_context>();
        t->interactive_mode = 0;
        ctx_->slots[tamro_slot] = std::move(t);
        ctx_->slots[crypt_slot] = std::make_unique<crypt_context>();
        seed(ctx(), gen_main, 17);
    }
    // Copying is deleted so that exactly one fixture frees its list in this destructor.
    ~kf_fixture() { free_keyfile_list(ctx(), &list); }
    kf_fixture(const kf_fixture&) = delete;
    kf_fixture& operator=(const kf_fixture&) = delete;

    global_context* ctx() { return ctx_.get(); }
    // Every file lives in the fixture's own temporary directory, so the full paths differ between
    // fixtures while the bare names stay the same.
    std::string path(const std::string& name) const { return dir_.file(name); }

    // A candidate whose file holds `bytes`.
    keyfile_elem* add_file(const std::string& name, const std::string& bytes) {
        // The bytes are kept under the full path, which is also the candidate's name, so that
        // content() can find a file's expected bytes from its element alone.
        write_file(path(name), bytes);
        files_[path(name)] = bytes;
        return add(path(name), static_cast<s64>(bytes.size()));
    }

    // A candidate of `size` bytes (no file behind it unless the test makes one).
    keyfile_elem* add(const std::string& full_path, s64 size) {
        // One element is taken from each pool. The count of one is asserted so that a pool failure
        // shows at the call that caused it.
        keyfile_elem* e = nullptr;
        keyfile_name_elem* n = nullptr;
        EXPECT_EQ(get_keyfile_elem(ctx(), &e, 1), 1);
        EXPECT_EQ(get_keyfile_name_elem(ctx(), &n, 1), 1);
        // snprintf truncates a path to the name buffer and always terminates it.
        std::snprintf(n->name, sizeof n->name, "%s", full_path.c_str());
        e->name_elem = n;
        e->size = size;
        e->flags = keyfile_flag_candidate;
        // Appends at the tail and keeps first, last and count in step, the three values that
        // selection and the maps check against each other.
        if (list.first == nullptr) {
            list.first = e;
        } else {
            list.last->next = e;
        }
        list.last = e;
        ++list.count;
        return e;
    }

    // at() throws for a candidate made with add() and no file, so this is only meant for
    // add_file() candidates.
    const std::string& content(const keyfile_elem* e) const {
        return files_.at(e->name_elem->name);
    }

    // Starts empty. add() relies on first being null until the first append.
    keyfile_list list;

private:
    temp_dir dir_;
    std::unique_ptr<global_context> ctx_;
    std::map<std::string, std::string> files_;
};

// Takes a snapshot in link order, so a test can index the list after selection has re-linked it.
std::vector<keyfile_elem*> elements(const keyfile_list& list) {
    std::vector<keyfile_elem*> out;
    for (keyfile_elem* e = list.first; e != nullptr; e = e->next) {
        out.push_back(e);
    }
    return out;
}

// Bit m of the bitmap, with the most significant bit first in each byte: m = 10 reads byte 1 under
// mask 0x80 >> 2 = 0x20.
bool has_position(const keyfile_elem* e, u32 m) {
    return (e->position_bitmap[m / 8] & (0x80u >> (m % 8))) != 0;
}

// Reads the Linux per-process count of read-type system calls from /proc/self/io and returns 0 if
// the field is absent. Opening and reading that file costs reads too, so callers subtract that
// cost.
u64 syscalls_read() {
    std::ifstream io("/proc/self/io");
    std::string key;
    u64 value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") {
            return value;
        }
    }
    return 0;
}

// Serialises each source as its raw size field followed by its first size bytes. Two arrays
// compare equal only if every size and every used byte match, and the used counters and bytes past
// size are left out.
std::string sources_text(const byte_source_array& s) {
    std::string out;
    for (const auto& src : s) {
        out.append(reinterpret_cast<const char*>(&src.size), sizeof src.size);
        out.append(reinterpret_cast<const char*>(src.bytes), src.size);
    }
    return out;
}

} // namespace

// ---- binary search --------------------------------------------------------------------------

TEST(address_search, finds_every_record_and_never_reads_past_the_last) {
    // Counts 0 to 70 cover empty, single and uneven trees. Each map is compared against a linear
    // scan over record bounds, midpoints and values past the end.
    auto ctx = crypt_ctx();
    std::mt19937 rng(5);
    for (u32 count = 0; count <= 70; ++count) {
        SCOPED_TRACE(count);
        // Exactly `count` records: a read past the last is caught by the sanitizer.
        std::vector<physical_address_rec> map(count);
        physical_address_rec none{};
        // With no records a real one-record buffer is still passed, so the call reaches the search
        // itself and not the null-pointer check tested below.
        const physical_address_rec* records = count == 0 ? &none : map.data();
        u64 at = 0;
        for (auto& r : map) {
            const u64 size = 1 + rng() % 300;
            // Records are contiguous and inclusive: sizes 3 then 5 give {0,2} and {3,7} and leave
            // at = 8, the first value no record covers.
            r = physical_address_rec{at, at + size - 1, nullptr};
            at += size;
        }
        auto linear = [&](u64 v) -> s64 {
            for (u32 i = 0; i < count; ++i) {
                if (v >= map[i].lower && v <= map[i].upper) {
                    return i;
                }
            }
            return -1;
        };
        // at, at + 1 and the largest u64 all lie beyond the last record, so each must fail with
        // the logic-error message and never succeed.
        std::vector<u64> values = {at, at + 1, std::numeric_limits<u64>::max()};
        for (const auto& r : map) {
            values.insert(values.end(), {r.lower, r.upper, (r.lower + r.upper) / 2});
        }
        for (u64 v : values) {
            // The index is only checked on success, and a leftover 12345 would show as a mismatch.
            // rc starts at 1 so that a failure has to be reported.
            u32 index = 12345;
            u8 rc = 1;
            const std::string out = run_with_stdout(
                [&] { return find_physical_address_rec(ctx.get(), records, count, v, &index); },
                &rc);
            const s64 want = linear(v);
            if (want < 0) {
                EXPECT_EQ(rc, 0) << v;
                EXPECT_NE(out.find("find_physical_address_rec(): logic error in binary search"),
                          std::string::npos);
            } else {
                ASSERT_EQ(rc, 1) << v;
                EXPECT_EQ(index, static_cast<u32>(want)) << v;
            }
        }
    }
}

TEST(address_search, fails_below_the_first_record_and_on_null_pointers) {
    auto ctx = crypt_ctx();
    // 99 lies just below the first record. The second record holds a single value (lower equals
    // upper), and 200 must still land on index 1.
    const physical_address_rec map[] = {{100, 199, nullptr}, {200, 200, nullptr}};
    u32 index = 0;
    u8 rc = 1;
    run_with_stdout([&] { return find_physical_address_rec(ctx.get(), map, 2, 99, &index); }, &rc);
    EXPECT_EQ(rc, 0);
    ASSERT_EQ(find_physical_address_rec(ctx.get(), map, 2, 200, &index), 1);
    EXPECT_EQ(index, 1u);
    std::string out = run_with_stdout(
        [&] { return find_physical_address_rec(ctx.get(), nullptr, 2, 5, &index); }, &rc);
    EXPECT_NE(out.find("find_physical_address_rec(): Invalid null virtual-to-physical array "
                       "pointer"),
              std::string::npos);
    out = run_with_stdout([&] { return find_physical_address_rec(ctx.get(), map, 2, 5, nullptr); },
                          &rc);
    EXPECT_NE(out.find("find_physical_address_rec(): Invalid null pointer to index of matching "
                       "record"),
              std::string::npos);
}

// ---- selection ------------------------------------------------------------------------------

TEST(selection, marks_min_n_128_with_the_stated_number_of_draws_and_sorts_the_list) {
    // The draw counts follow min(n − 128, 128) for n above 128 and zero otherwise: 129 gives 1,
    // 255 gives 127, and 256 and 1024 both give 128.
    const struct {
        u32 n;
        u64 draws;
    } cases[] = {{1, 0}, {128, 0}, {129, 1}, {255, 127}, {256, 128}, {1024, 128}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        kf_fixture f;
        // Added in reverse path order; stale keyfile flags must not matter.
        for (u32 k = c.n; k-- > 0;) {
            f.add("/kf/" + std::to_string(100000 + k), 200)->flags |= keyfile_flag_keyfile;
        }
        // The draw counter is read before and after, so only selection's own draws are counted.
        const u64 before = draws(f.ctx(), gen_main);
        ASSERT_EQ(select_keyfiles(f.ctx(), &f.list, gen_main), 1);
        EXPECT_EQ(draws(f.ctx(), gen_main) - before, c.draws);
        const auto e = elements(f.list);
        ASSERT_EQ(e.size(), c.n);
        EXPECT_EQ(f.list.first, e.front());
        EXPECT_EQ(f.list.last, e.back());
        u32 marked = 0;
        for (u32 i = 0; i < e.size(); ++i) {
            if (i > 0) {
                ASSERT_LT(std::strcmp(e[i - 1]->name_elem->name, e[i]->name_elem->name), 0);
            }
            marked += (e[i]->flags & keyfile_flag_keyfile) != 0 ? 1 : 0;
            EXPECT_NE(e[i]->flags & keyfile_flag_candidate, 0);
        }
        // Exactly min(n, max_selected_keyfiles) stay marked. The stale keyfile flags set at
        // insertion count for nothing, and every element keeps its candidate flag.
        EXPECT_EQ(marked, std::min(c.n, max_selected_keyfiles));
    }
}

TEST(selection, refuses_more_than_1024_candidates_and_a_wrong_count) {
    {
        // 1025 is one above the limit named in the message. The refusal comes while setting up the
        // sorting array, before any draw.
        kf_fixture f;
        for (u32 k = 0; k < 1025; ++k) {
            f.add("/kf/" + std::to_string(k), 200);
        }
        u8 rc = 1;
        const std::string out =
            run_with_stdout([&] { return select_keyfiles(f.ctx(), &f.list, gen_main); }, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find("select_keyfiles(): Hit hard limit on kf entries (1024) - setting up "
                           "sorting array"),
                  std::string::npos);
    }
    kf_fixture f;
    for (u32 k = 0; k < 4; ++k) {
        f.add("/kf/" + std::to_string(k), 200);
    }
    // The count claims five while only four are linked, so the mismatch message reports both
    // numbers.
    f.list.count = 5;
    u8 rc = 1;
    const std::string out =
        run_with_stdout([&] { return select_keyfiles(f.ctx(), &f.list, gen_main); }, &rc);
    // The true count is restored so that the fixture's destructor frees exactly the four linked
    // elements.
    f.list.count = 4;
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("select_keyfiles(): Expected list of 5 entries, but got 4"),
              std::string::npos);
}

// ---- maps -----------------------------------------------------------------------------------

TEST(keyfile_maps, one_candidate_takes_every_position_and_nothing_else_is_drawn) {
    kf_fixture f;
    keyfile_elem* only = f.add("/kf/only", 1000);
    only->flags |= keyfile_flag_keyfile;
    // Every entry is preset to 77, so the check below shows that positions past nbytes are
    // overwritten with 0.
    std::vector<u64> physical(keyspace_size, 77);
    const u64 before = draws(f.ctx(), gen_main);
    ASSERT_EQ(get_keyfile_maps(f.ctx(), &f.list, physical.data(), gen_main, 3000), 1);
    // Two draws per mapped position: 3000 positions cost 6000 draws, and a single keyfile needs no
    // shuffle or choice.
    EXPECT_EQ(draws(f.ctx(), gen_main) - before, 6000u);
    EXPECT_EQ(only->kf_id, 0);
    EXPECT_EQ(only->bytes_to_read, 3000);
    for (u32 m = 0; m < keyspace_size; ++m) {
        ASSERT_EQ(has_position(only, m), m < 3000) << m;
        // Mapped positions hold offsets inside the 1000-byte file. The rest must be exactly 0.
        ASSERT_LT(physical[m], m < 3000 ? 1000u : 1u) << m;
    }
}

// Neither candidate is marked as a keyfile. Both nbytes 1 and 0 must fail with the message, and
// the check comes before any draw.
TEST(keyfile_maps, a_map_without_keyfiles_fails_instead_of_dividing_by_zero) {
    for (u32 nbytes : {1u, 0u}) {
        SCOPED_TRACE(nbytes);
        kf_fixture f;
        f.add("/kf/a", 500);
        f.add("/kf/b", 700);
        std::vector<u64> physical(keyspace_size);
        const u64 before = draws(f.ctx(), gen_main);
        u8 rc = 1;
        const std::string out = run_with_stdout(
            [&] { return get_keyfile_maps(f.ctx(), &f.list, physical.data(), gen_main, nbytes); },
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find("get_keyfile_maps(): No keyfile selected among 2 candidates"),
                  std::string::npos)
            << out;
        EXPECT_EQ(draws(f.ctx(), gen_main), before);
    }
}

// All 129 candidates are marked, one more than the maximum. The cases run in order, so an
// over-large byte count is refused before the keyfile count is looked at, and the last case makes
// list.count disagree with the 129 linked entries.
TEST(keyfile_maps, refuses_bad_counts_with_the_stated_messages) {
    kf_fixture f;
    for (u32 k = 0; k < 129; ++k) {
        f.add("/kf/" + std::to_string(k), 200)->flags |= keyfile_flag_keyfile;
    }
    std::vector<u64> physical(keyspace_size);
    const struct {
        u32 nbytes;
        u32 count;
        const char* message;
    } cases[] = {
        {4097, 129,
         "get_keyfile_maps(): Desired Keyfile Byte Count too high!  Max is 4096 (input is 4097)"},
        {10, 129, "get_keyfile_maps(): Max keyfiles exceeded. Found 129. Max is 128"},
        {10, 130,
         "get_keyfile_maps(): Corrupt keyfile candidate count.  Computed: 129; Found: 130"},
    };
    for (const auto& c : cases) {
        f.list.count = c.count;
        u8 rc = 1;
        const std::string out = run_with_stdout(
            [&] { return get_keyfile_maps(f.ctx(), &f.list, physical.data(), gen_main, c.nbytes); },
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
    }
    // The true count is restored so that the destructor frees all 129 elements.
    f.list.count = 129;
}

// ---- the read count -------------------------------------------------------------------------

TEST(read_count, is_computed_in_80_bit_extended_precision) {
    // (VN, VK, nbytes, count): rows where 64-bit double rounds to another
    // count, found and checked with exact rational arithmetic by the model.
    const struct {
        // count is the exact result rounded half up. in_double is what the double formula gives,
        // and 0 skips that check. Several rows are exact ties: 24054 × 1226 / 19660136 is exactly
        // 1.5 and must give 2, and 765 × 4076 / 24456 is exactly 127.5 and must give 128.
        u64 vn;
        u64 vk;
        u32 nbytes;
        u64 count;
        u64 in_double;
    } rows[] = {
        {24054, 19660136, 1226, 2, 1},
        {444, 26936, 1729, 28, 29},
        {490, 219324, 3357, 7, 8},
        {417, 40866, 2891, 30, 29},
        {765, 24456, 4076, 128, 127},
        {128, 16256, 4096, 32, 32},
        {1, 2, 1, 1, 1},
        {1000000000000ull, 7, 4096, 585142857142857ull, 0},
        {(1ull << 30), (1ull << 14), 4096, (1ull << 28), (1ull << 28)},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.vn) + " " + std::to_string(r.vk));
        u64 got = 0;
        // The row 10^12 / 7 × 4096 = 585142857142857.14 still fits in 64 bits and rounds down. The
        // double check is skipped for it.
        ASSERT_TRUE(nonkeyfile_read_count(r.vn, r.vk, r.nbytes, &got));
        EXPECT_EQ(got, r.count);
        if (r.in_double != 0) {
            // Mirrors the formula in double, dividing before multiplying and adding 0.5 before
            // truncating, to show that these rows really differ from the extended-precision
            // result.
            const double d = static_cast<double>(r.vn) / static_cast<double>(r.vk) * r.nbytes + 0.5;
            EXPECT_EQ(static_cast<u64>(d), r.in_double);
        }
    }
}

// No keyfile bytes (vk = 0) fail and set the output to 0. The largest u64 times 4096 does not fit
// in 64 bits and fails. With nbytes 0 even that vn gives 0 and succeeds.
TEST(read_count, refuses_no_keyfile_bytes_and_counts_past_64_bits) {
    u64 got = 1;
    EXPECT_FALSE(nonkeyfile_read_count(1000, 0, 4096, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(nonkeyfile_read_count(std::numeric_limits<u64>::max(), 1, 4096, &got));
    EXPECT_TRUE(nonkeyfile_read_count(std::numeric_limits<u64>::max(), 1, 0, &got));
    EXPECT_EQ(got, 0u);
}

// ---- loading --------------------------------------------------------------------------------

// Small, exact-size and large keyfiles and two non-keyfiles, mapped by hand
// (no selection) so that the non-keyfiles get reads.
class sampling_fixture : public ::testing::Test {
protected:
    // Selection is skipped and the keyfile flags are set by hand, so the two non-keyfiles are
    // certain to exist and receive reads. Tags 1 to 5 give each file different bytes.
    void SetUp() override {
        const struct {
            const char* name;
            std::size_t size;
            bool keyfile;
        } files[] = {{"small.dat", 128, true},
                     {"exact.dat", 4096, true},
                     {"large.dat", 100000, true},
                     {"other1.dat", 3000, false},
                     {"other2.dat", 50000, false}};
        u32 tag = 1;
        for (const auto& file : files) {
            keyfile_elem* e = f.add_file(file.name, pattern(file.size, tag++));
            if (file.keyfile) {
                e->flags |= keyfile_flag_keyfile;
            }
        }
    }

    kf_fixture f;
};

TEST_F(sampling_fixture, every_keyfile_byte_is_the_file_byte_at_its_position) {
    // 4000 positions over 128 + 4096 + 100000 bytes of keyfiles give the non-keyfiles a non-zero
    // read count.
    std::vector<u64> physical(keyspace_size);
    ASSERT_EQ(get_keyfile_maps(f.ctx(), &f.list, physical.data(), gen_main, 4000), 1);
    auto sources = std::make_unique<byte_source_array>();
    u64 distinct = 0;
    // For keyfiles, positions that map to the same offset are read once, so the distinct offsets
    // are counted and not the positions.
    for (keyfile_elem* e : elements(f.list)) {
        std::set<u64> offsets;
        if ((e->flags & keyfile_flag_keyfile) != 0) {
            for (u32 m = 0; m < keyspace_size; ++m) {
                if (has_position(e, m)) {
                    offsets.insert(physical[m]);
                }
            }
        }
        distinct += offsets.size();
    }
    // The non-keyfile reads, replayed on a copy of the generator.
    auto replay = crypt_ctx();
    // The generator state after the maps is copied, so the replay predicts the offsets
    // load_keyfile_sources draws for each non-keyfile.
    get_crypt(replay.get())->rnd_gen[gen_main] = get_crypt(f.ctx())->rnd_gen[gen_main];
    u32 nonkeyfile_reads = 0;
    for (keyfile_elem* e : elements(f.list)) {
        if ((e->flags & keyfile_flag_keyfile) == 0) {
            std::set<u64> offsets;
            for (u32 j = 0; j < e->bytes_to_read; ++j) {
                u32 r1 = 0;
                u32 r2 = 0;
                get_random_number(replay.get(), gen_main, &r1);
                get_random_number(replay.get(), gen_main, &r2);
                // Each non-keyfile read takes two 32-bit draws, joined high then low into 64 bits
                // and reduced modulo the file size. Repeated offsets are counted once, like
                // keyfile offsets.
                offsets.insert(((u64{r1} << 32) | r2) % static_cast<u64>(e->size));
            }
            nonkeyfile_reads += e->bytes_to_read;
            distinct += offsets.size();
        }
    }
    EXPECT_GT(nonkeyfile_reads, 0u);
    u8 rc = 0;
    u64 reads = 0;
    capture_stdout([&] {
        // Reading the counter itself costs reads: measured once without work.
        const u64 idle = syscalls_read();
        const u64 before = syscalls_read();
        rc = load_keyfile_sources(f.ctx(), sources->data(), &f.list, physical.data(), gen_main);
        reads = syscalls_read() - before - (before - idle);
    });
    ASSERT_EQ(rc, 1);
    // One read per distinct offset, non-keyfiles included.
    EXPECT_EQ(reads, distinct);
    u32 total = 0;
    for (keyfile_elem* e : elements(f.list)) {
        if ((e->flags & keyfile_flag_keyfile) == 0) {
            continue;
        }
        // A keyfile's bytes sit in the source keyfile_source(kf_id), in ascending position order,
        // each equal to the file byte at that position's physical offset. used stays 0.
        const byte_source& src = (*sources)[keyfile_source(e->kf_id)];
        ASSERT_EQ(src.size, e->bytes_to_read);
        EXPECT_EQ(src.used, 0u);
        const std::string& bytes = f.content(e);
        u32 j = 0;
        for (u32 m = 0; m < keyspace_size; ++m) {
            if (has_position(e, m)) {
                ASSERT_EQ(src.bytes[j++], static_cast<u8>(bytes.at(physical[m]))) << m;
            }
        }
        total += src.size;
    }
    // The keyfile sources together hold exactly the 4000 requested bytes. Non-keyfile reads add
    // nothing to any source.
    EXPECT_EQ(total, 4000u);
    // Equal generator counters show that the load made exactly the replayed draws and no others.
    EXPECT_EQ(get_crypt(f.ctx())->rnd_gen[gen_main].generator.randcnt,
              get_crypt(replay.get())->rnd_gen[gen_main].generator.randcnt);
}

// Each case changes one file after the candidates are built and before the pass. A shrunken file
// reports both sizes, a missing file fails to open, and a FIFO in its place is refused as not a
// regular file.
TEST(sampling, a_keyfile_that_shrinks_vanishes_or_is_replaced_is_a_clear_error) {
    const struct {
        const char* name;
        void (*change)(const std::string& path);
        const char* message;
    } cases[] = {
        {"large.dat", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 99999), 0); },
         "load_keyfile_sources(): Key file shrank since it was found (99999 bytes, was 100000)"},
        {"other1.dat", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 10), 0); },
         "load_keyfile_sources(): Key file shrank since it was found (10 bytes, was 3000)"},
        {"small.dat", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); },
         "\nload_keyfile_sources(): Error opening key file:\n"},
        {"exact.dat",
         [](const std::string& p) {
             ASSERT_EQ(::unlink(p.c_str()), 0);
             ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         },
         "load_keyfile_sources(): Key file is no longer a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kf_fixture g;
        u32 tag = 1;
        for (const char* name : {"small.dat", "exact.dat", "large.dat", "other1.dat"}) {
            // Only four candidates, all selected, so other1.dat is a keyfile here and its
            // shrinking is caught during keyfile loading.
            const std::size_t size = std::string(name) == "small.dat"   ? 128
                                     : std::string(name) == "exact.dat" ? 4096
                                     : std::string(name) == "large.dat" ? 100000
                                                                        : 3000;
            g.add_file(name, pattern(size, tag++));
        }
        // 4 candidates: all keyfiles; other1 gets reads only as a keyfile here.
        c.change(g.path(c.name));
        // The log goes into the same temporary directory, so the test can check that the log never
        // names the changed file.
        ASSERT_EQ(set_log_directory(g.ctx(), g.path("").c_str()), 1);
        ASSERT_EQ(set_log_file_fname(g.ctx(), "run.log"), 1);
        ASSERT_EQ(open_log_file(g.ctx(), nullptr), 1);
        auto sources = std::make_unique<byte_source_array>();
        u8 rc = 1;
        const std::string out = run_with_stdout(
            [&] { return process_keyfile_list(g.ctx(), &g.list, sources->data(), gen_main); }, &rc);
        ASSERT_EQ(close_log_file(g.ctx()), 1);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        // The console shows the file's path together with the pass-level failure message.
        EXPECT_NE(out.find(g.path(c.name)), std::string::npos) << "the console names the file";
        EXPECT_NE(out.find("process_keyfile_list(): Failed trying to set up keyfile byte sources"),
                  std::string::npos);
        const std::string log = read_file(g.path("run.log"));
        EXPECT_EQ(log.find(g.path(c.name)), std::string::npos) << "the log names no keyfile";
        // The candidates are plain candidates again.
        for (keyfile_elem* e : elements(g.list)) {
            EXPECT_EQ(e->flags, keyfile_flag_candidate);
            EXPECT_EQ(e->bytes_to_read, 0);
        }
    }
}

TEST(sampling, a_keyfile_changed_after_discovery_fails_the_pass_naming_its_entry) {
    // Each change is certain to show: other bytes behind a modification time
    // set to a fixed value, more bytes, another file with the same bytes and
    // times, or no file at all. With key indirection requested the path,
    // which may run through a pair's value, is shown nowhere.
    auto set_mtime = [](const std::string& p) {
        // UTIME_OMIT keeps the access time. The modification time is set to a fixed value with a 5
        // ns part, so it differs from whatever the file had.
        const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    const struct {
        const char* what;
        std::function<void(const std::string&)> change; // empty: nothing changes
    } changes[] = {
        {"nothing changes", nullptr},
        {"rewritten in place",
         [&](const std::string& p) {
             std::string bytes = read_file(p);
             std::reverse(bytes.begin(), bytes.end());
             std::FILE* f = std::fopen(p.c_str(), "r+b");
             ASSERT_NE(f, nullptr);
             ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
             std::fclose(f);
             set_mtime(p);
         }},
        {"only its modification time moved", set_mtime},
        {"grown", [](const std::string& p) { write_file(p, read_file(p) + "more"); }},
        {"replaced by a copy",
         [](const std::string& p) {
             struct stat st {};
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             write_file(p + ".new", read_file(p));
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (p + ".new").c_str(), times, 0), 0);
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         }},
        {"deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
    };
    // Every change is tried before the only pass and between two passes, each with and without key
    // indirection requested: six changes times four variants.
    for (const auto& c : changes) {
        for (const auto& [between_passes, hidden] :
             {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
              std::pair{true, true}}) {
            SCOPED_TRACE(std::string(c.what) + (between_passes ? ", between the passes" : "") +
                         (hidden ? ", key indirection requested" : ""));
            temp_dir t;
            write_file(t.file("one.dat"), pattern(3000, 1));
            ::mkdir(t.file("keys").c_str(), 0700);
            for (u32 i = 0; i < 3; ++i) {
                write_file(t.file("keys/k" + std::to_string(i)), pattern(2000 + i, 2 + i));
            }
            // keys/k1 is found through the third entry, the keys directory, so the failure names
            // keyfile entry 3.
            const std::string victim = t.file("keys/k1");
            auto ctx = crypt_ctx();
            auto tamro = std::make_unique<tamro_context>();
            tamro->interactive_mode = 0;
            ctx->slots[tamro_slot] = std::move(tamro);
            seed(ctx.get(), gen_main, 17);
            // Requested-enabled with actual-off: the pass must still hide the path on both console
            // and log.
            if (hidden) {
                get_crypt(ctx.get())->ki_flags = ki_requested_enabled | ki_actual_off;
            }
            ASSERT_EQ(set_log_directory(ctx.get(), t.path().c_str()), 1);
            ASSERT_EQ(set_log_file_fname(ctx.get(), "run.log"), 1);
            ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
            keyfile_name_elem* first = nullptr;
            keyfile_name_elem* last = nullptr;
            // The three entries are linked as discovery input. The middle string is passed as it
            // stands.
            for (const std::string& entry :
                 {t.file("one.dat"), std::string("x::note"), t.file("keys")}) {
                keyfile_name_elem* e = nullptr;
                ASSERT_EQ(get_keyfile_name_elem(ctx.get(), &e, 1), 1);
                std::snprintf(e->name, sizeof e->name, "%s", entry.c_str());
                if (first == nullptr) {
                    first = e;
                } else {
                    last->next = e;
                }
                last = e;
            }
            keyfile_list list;
            ASSERT_EQ(create_keyfile_list(ctx.get(), first, last, &list), 1);
            auto sources = std::make_unique<byte_source_array>();
            // Runs one whole pass on the same list and sources, returning its result and console
            // text.
            auto pass = [&] {
                u8 rc = 0;
                const std::string out = run_with_stdout(
                    [&] {
                        return process_keyfile_list(ctx.get(), &list, sources->data(), gen_main);
                    },
                    &rc);
                return std::make_pair(rc, out);
            };
            // Before the passes the change comes ahead of the only pass. Between the passes it
            // comes after a first pass that must succeed.
            if (c.change && !between_passes) {
                c.change(victim);
            }
            auto [rc, out] = pass();
            if (between_passes) {
                ASSERT_EQ(rc, 1) << out;
                if (c.change) {
                    c.change(victim);
                }
                std::tie(rc, out) = pass();
            }
            ASSERT_EQ(close_log_file(ctx.get()), 1);
            if (!c.change) {
                EXPECT_EQ(rc, 1) << out;
            } else if (hidden) {
                EXPECT_EQ(rc, 0);
                EXPECT_NE(out.find("\nload_keyfile_sources(): A keyfile of keyfile entry 3 "
                                   "changed during the run\n"),
                          std::string::npos)
                    << out;
                // With indirection requested nothing under the temporary directory appears on the
                // console, and the log does not name the keys directory.
                EXPECT_EQ(out.find(t.path()), std::string::npos) << out;
                const std::string log = read_file(t.file("run.log"));
                EXPECT_EQ(log.find(t.file("keys")), std::string::npos) << log;
            } else {
                EXPECT_EQ(rc, 0);
                EXPECT_NE(out.find("\nload_keyfile_sources(): A keyfile of keyfile entry 3 "
                                   "changed during the run\n"
                                   "\nKey file is \"" +
                                   victim + "\"\n"),
                          std::string::npos)
                    << out;
                // Without indirection the log carries the entry number but still not the path,
                // which only the console shows.
                const std::string log = read_file(t.file("run.log"));
                EXPECT_NE(log.find("A keyfile of keyfile entry 3 changed during the run"),
                          std::string::npos);
                EXPECT_EQ(log.find(victim), std::string::npos) << "the log names no keyfile";
            }
            // This context was not made by kf_fixture, so the list and the memory blocks are freed
            // here.
            EXPECT_EQ(free_keyfile_list(ctx.get(), &list), 1);
            free_mem_blocks(ctx.get());
        }
    }
}

// A candidate as discovery records it: the file as it is now, and its entry.
keyfile_elem* add_recorded(kf_fixture& f, const std::string& name, std::size_t size, u16 entry) {
    // Contents use tag entry + 7, so candidates with different entries get different bytes.
    keyfile_elem* e = f.add_file(name, pattern(size, entry + 7));
    // Times well in the past, so that a change made now always shows.
    const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, f.path(name).c_str(), times, 0), 0);
    struct stat st {};
    EXPECT_EQ(::stat(f.path(name).c_str(), &st), 0);
    e->found = 1;
    e->entry = entry;
    e->dev = st.st_dev;
    e->ino = st.st_ino;
    // Both times are stored as whole nanoseconds, seconds times 10^9 plus the nanosecond part,
    // alongside device and inode.
    e->mtime_ns = s64{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
    e->ctime_ns = s64{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec;
    return e;
}

// The lowest descriptor number that is free now.
int lowest_free_descriptor() {
    // dup returns the lowest free descriptor number, which is closed again at once and returned.
    const int fd = ::dup(0);
    ::close(fd);
    return fd;
}

TEST(keyfile_identities,
     a_candidate_changed_after_the_passes_is_caught_before_the_output_is_named) {
    const struct {
        const char* what;
        std::function<void(const std::string&)> change; // empty: nothing changes
    } changes[] = {
        {"nothing changes", nullptr},
        {"truncated", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }},
        {"deleted", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
        {"appended to", [](const std::string& p) { write_file(p, read_file(p) + "more"); }},
        {"rewritten, same size",
         [](const std::string& p) {
             std::string bytes = read_file(p);
             std::reverse(bytes.begin(), bytes.end());
             write_file(p, bytes);
         }},
        {"replaced by a copy with its times",
         [](const std::string& p) {
             struct stat st {};
             ASSERT_EQ(::stat(p.c_str(), &st), 0);
             write_file(p + ".new", read_file(p));
             const timespec times[2] = {st.st_atim, st.st_mtim};
             ASSERT_EQ(::utimensat(AT_FDCWD, (p + ".new").c_str(), times, 0), 0);
             ASSERT_EQ(::rename((p + ".new").c_str(), p.c_str()), 0);
         }},
    };
    // Watched by descriptors, and (no descriptor left) by paths; with key
    // indirection requested no path is shown.
    for (const auto& c : changes) {
        // The watch is recorded by descriptors, or by paths when no descriptor can be opened, each
        // with and without indirection requested.
        for (const auto& [by_path, hidden] : {std::pair{false, false}, std::pair{true, false},
                                              std::pair{false, true}, std::pair{true, true}}) {
            SCOPED_TRACE(std::string(c.what) + (by_path ? ", by path" : ", by descriptor") +
                         (hidden ? ", key indirection requested" : ""));
            kf_fixture f;
            if (hidden) {
                get_crypt(f.ctx())->ki_flags = ki_requested_enabled | ki_actual_off;
            }
            // b and c share entry 2, and only b is changed. The failure names entry 2.
            add_recorded(f, "a", 300, 1);
            add_recorded(f, "b", 400, 2);
            add_recorded(f, "c", 500, 2);
            keyfile_identities ids;
            {
                rlimit old{};
                ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
                bool recorded = false;
                const std::string out = capture_stdout([&] {
                    // No descriptor left for the watch (the capture has its
                    // own already).
                    rlimit low = old;
                    // Lowering the soft limit to the lowest free descriptor number leaves no
                    // descriptor to open, which forces the path fallback. The limit is restored
                    // inside the capture, before the capture closes its own descriptor.
                    low.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor());
                    if (by_path) {
                        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
                    }
                    recorded = ids.record(f.ctx(), f.list);
                    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
                });
                ASSERT_TRUE(recorded) << out;
                // A successful record prints nothing.
                EXPECT_EQ(out, "");
            }
            EXPECT_EQ(ids.size(), 3u);
            // by_path() counts the candidates watched by path: all three when descriptors ran out,
            // none otherwise.
            EXPECT_EQ(ids.by_path(), by_path ? 3u : 0u);
            // The paths no longer matter to the watch: the list is gone.
            ASSERT_EQ(free_keyfile_list(f.ctx(), &f.list), 1);
            if (c.change) {
                c.change(f.path("b"));
            }
            bool same = false;
            const std::string out = capture_stdout([&] { same = ids.unchanged(f.ctx()); });
            if (!c.change) {
                EXPECT_TRUE(same) << out;
                EXPECT_EQ(out, "");
                continue;
            }
            EXPECT_FALSE(same);
            EXPECT_NE(out.find("crypt_file(): A keyfile of keyfile entry 2 changed during the run"),
                      std::string::npos)
                << out;
            // A descriptor watch never shows the path. A path watch shows it unless indirection
            // was requested.
            const bool path_shown = out.find(f.path("b")) != std::string::npos;
            EXPECT_EQ(path_shown, by_path && !hidden) << out;
        }
    }
}

TEST(keyfile_identities, a_candidate_gone_before_it_is_watched_fails_the_record) {
    for (const bool hidden : {false, true}) {
        SCOPED_TRACE(hidden ? "key indirection requested" : "no key indirection");
        kf_fixture f;
        if (hidden) {
            // Here indirection is requested as required rather than enabled, and the path must
            // still be hidden.
            get_crypt(f.ctx())->ki_flags = ki_requested_required | ki_actual_off;
        }
        add_recorded(f, "a", 300, 1);
        add_recorded(f, "b", 400, 4);
        // b is gone before the watch, so record() itself fails and names entry 4.
        ASSERT_EQ(::unlink(f.path("b").c_str()), 0);
        keyfile_identities ids;
        bool recorded = true;
        const std::string out = capture_stdout([&] { recorded = ids.record(f.ctx(), f.list); });
        EXPECT_FALSE(recorded);
        EXPECT_NE(out.find("crypt_file(): A keyfile of keyfile entry 4 changed during the run"),
                  std::string::npos)
            << out;
        EXPECT_EQ(out.find(f.path("b")) != std::string::npos, !hidden) << out;
    }
}

TEST(sampling, a_keyfile_that_grew_gives_the_bytes_it_had) {
    // Runs one pass in the given fixture and returns its sources as text for comparison.
    auto run = [&](kf_fixture& g) {
        auto sources = std::make_unique<byte_source_array>();
        u8 rc = 0;
        capture_stdout(
            [&] { rc = process_keyfile_list(g.ctx(), &g.list, sources->data(), gen_main); });
        EXPECT_EQ(rc, 1);
        return sources_text(*sources);
    };
    kf_fixture a;
    kf_fixture b;
    a.add_file("k.dat", pattern(5000, 3));
    b.add_file("k.dat", pattern(5000, 3));
    // b's candidate keeps the recorded 5000 bytes while its file grows by 700. Both fixtures are
    // seeded alike, so equal sources show that only the recorded size is sampled.
    write_file(b.path("k.dat"), pattern(5000, 3) + pattern(700, 4));
    EXPECT_TRUE(run(a) == run(b));
}

TEST(sampling, progress_dots_reach_the_console_only) {
    kf_fixture f;
    // A sparse 25 MiB keyfile: two dots, a newline before them and one after.
    const std::string big = f.path("big.dat");
    {
        // Creating an empty file and extending it with truncate gives 25 MiB without writing the
        // data.
        std::FILE* out = std::fopen(big.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fclose(out);
        ASSERT_EQ(::truncate(big.c_str(), 25 * 1048576), 0);
    }
    f.add(big, 25 * 1048576);
    ASSERT_EQ(set_log_directory(f.ctx(), f.path("").c_str()), 1);
    ASSERT_EQ(set_log_file_fname(f.ctx(), "run.log"), 1);
    ASSERT_EQ(open_log_file(f.ctx(), nullptr), 1);
    auto sources = std::make_unique<byte_source_array>();
    u8 rc = 0;
    const std::string out = run_with_stdout(
        [&] { return process_keyfile_list(f.ctx(), &f.list, sources->data(), gen_main); }, &rc);
    ASSERT_EQ(close_log_file(f.ctx()), 1);
    ASSERT_EQ(rc, 1);
    // 25 MiB at one dot per 10 MiB gives two dots, and 2.5 dots over 64 per line gives the stated
    // 0.04 lines.
    EXPECT_EQ(out, "\nLoading Keyfile Data   (10 Meg per . ; 64 . per line; expect 0.04 lines)\n"
                   "\n..\n"
                   "\nDone Loading Keyfile Data\n\n");
    // The log gets the headings with no dots, and the dot legend appears only on the console.
    const std::string log = read_file(f.path("run.log"));
    EXPECT_NE(log.find("\nLoading Keyfile Data\n\nDone Loading Keyfile Data\n\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Meg per"), std::string::npos);
    // With no passphrase bytes, the single keyfile fills the whole keyspace in the first keyfile
    // source.
    EXPECT_EQ((*sources)[first_keyfile_source].size, keyspace_size);
}

// ---- whole passes ---------------------------------------------------------------------------

TEST(keyfile_pass, an_empty_list_succeeds_without_drawing) {
    // No candidates: the pass succeeds and draws nothing.
    kf_fixture f;
    auto sources = std::make_unique<byte_source_array>();
    const u64 before = draws(f.ctx(), gen_main);
    ASSERT_EQ(process_keyfile_list(f.ctx(), &f.list, sources->data(), gen_main), 1);
    EXPECT_EQ(draws(f.ctx(), gen_main), before);
}

TEST(keyfile_pass, draws_in_the_stated_order_and_count) {
    // 129 candidates: one is unmarked by one draw and becomes the only
    // non-keyfile, which receives every one of its D reads, capped at 4096.
    for (std::size_t other_size : {200u, 20000u, 400000u}) {
        SCOPED_TRACE(other_size);
        // All 129 files are written at 200 bytes. Only the one that selection leaves out is later
        // resized to other_size.
        kf_fixture f;
        for (u32 k = 0; k < 129; ++k) {
            f.add_file("k" + std::to_string(1000 + k), pattern(200, k));
        }
        // Find out which one selection leaves out, then give it its size.
        {
            // The probe has the same seed and the same name order (same prefix, same numbers), so
            // it leaves out the same candidate as the real pass.
            kf_fixture probe;
            for (u32 k = 0; k < 129; ++k) {
                probe.add("/p/k" + std::to_string(1000 + k), 200);
            }
            ASSERT_EQ(select_keyfiles(probe.ctx(), &probe.list, gen_main), 1);
            for (keyfile_elem* e : elements(probe.list)) {
                if ((e->flags & keyfile_flag_keyfile) == 0) {
                    // The bare file name after the last slash maps the probe's entry to the
                    // fixture's file.
                    const std::string name = std::strrchr(e->name_elem->name, '/') + 1;
                    write_file(f.path(name), pattern(other_size, 9));
                    for (keyfile_elem* g : elements(f.list)) {
                        if (std::string(g->name_elem->name) == f.path(name)) {
                            g->size = static_cast<s64>(other_size);
                        }
                    }
                }
            }
        }
        auto sources = std::make_unique<byte_source_array>();
        (*sources)[password_source].size = 16;
        // A 16-byte passphrase source leaves the keyfiles the rest of the keyspace.
        const u32 nbytes = keyspace_size - 16;
        u64 d = 0;
        // The non-keyfile's read count uses the 128 selected keyfiles of 200 bytes each, 25600
        // keyfile bytes in all.
        ASSERT_TRUE(nonkeyfile_read_count(other_size, 128 * 200, nbytes, &d));
        const u64 before = draws(f.ctx(), gen_main);
        u8 rc = 0;
        capture_stdout(
            [&] { rc = process_keyfile_list(f.ctx(), &f.list, sources->data(), gen_main); });
        // The draws in order: 1 to unmark the extra candidate, 127 to shuffle 128 keyfiles, 2 per
        // position, 2 per counted read, and 2 per performed read, which stops at 4096.
        ASSERT_EQ(rc, 1);
        // select 1, shuffle 127 + 0, positions 2 * nbytes, counts 2 * D, reads.
        EXPECT_EQ(draws(f.ctx(), gen_main) - before,
                  1 + 127 + 2 * u64{nbytes} + 2 * d + 2 * std::min<u64>(d, 4096));
        u32 total = 0;
        for (u32 id = 0; id < keyfile_ids; ++id) {
            total += (*sources)[keyfile_source(id)].size;
        }
        EXPECT_EQ(total, nbytes);
        // Source 67 lies between the two ranges of keyfile sources and is never filled.
        EXPECT_EQ((*sources)[67].size, 0u);
        // Every candidate is a plain candidate again, the list in path order.
        for (keyfile_elem* e : elements(f.list)) {
            // After a successful pass every candidate is reset: flags, read count, id and bitmap
            // all cleared.
            EXPECT_EQ(e->flags, keyfile_flag_candidate);
            EXPECT_EQ(e->bytes_to_read, 0);
            EXPECT_EQ(e->kf_id, 0);
            EXPECT_TRUE(std::all_of(std::begin(e->position_bitmap), std::end(e->position_bitmap),
                                    [](u8 b) { return b == 0; }));
        }
    }
}

TEST(keyfile_pass, ids_63_and_64_use_sources_66_and_68) {
    // Ids 0 to 63 map to sources 3 to 66 and ids 64 to 127 to sources 68 to 131, skipping 67.
    EXPECT_EQ(keyfile_source(0), 3u);
    EXPECT_EQ(keyfile_source(63), 66u);
    EXPECT_EQ(keyfile_source(64), 68u);
    EXPECT_EQ(keyfile_source(127), 131u);
    kf_fixture f;
    for (u32 k = 0; k < 128; ++k) {
        f.add_file("k" + std::to_string(k), pattern(300, k));
    }
    auto sources = std::make_unique<byte_source_array>();
    // A 255-byte passphrase source leaves 3841 positions for the keyfiles.
    (*sources)[password_source].size = 255;
    u8 rc = 0;
    capture_stdout([&] { rc = process_keyfile_list(f.ctx(), &f.list, sources->data(), gen_main); });
    ASSERT_EQ(rc, 1);
    // Everything outside the passphrase source adds up to the bytes left to the keyfiles.
    u32 total = 0;
    for (u32 s = 0; s < byte_source_count; ++s) {
        if (s != password_source) {
            total += (*sources)[s].size;
        }
    }
    EXPECT_EQ(total, 3841u);
    EXPECT_GT((*sources)[66].size, 0u);
    EXPECT_GT((*sources)[68].size, 0u);
    // 67 and 132 sit just outside the keyfile ranges and stay empty.
    EXPECT_EQ((*sources)[67].size, 0u);
    EXPECT_EQ((*sources)[132].size, 0u);
}

TEST(keyfile_pass, full_sources_leave_the_keyfiles_nothing_to_give) {
    kf_fixture f;
    f.add_file("a", pattern(300, 1));
    f.add_file("b", pattern(300, 2));
    // Sources 0 and 1 already hold 4200 bytes between them, leaving the keyfiles no positions.
    auto sources = std::make_unique<byte_source_array>();
    (*sources)[0].size = 4000;
    (*sources)[1].size = 200;
    const u64 before = draws(f.ctx(), gen_main);
    u8 rc = 0;
    capture_stdout([&] { rc = process_keyfile_list(f.ctx(), &f.list, sources->data(), gen_main); });
    ASSERT_EQ(rc, 1);
    // Only the shuffle draw remains. Without positions there are no position or read draws.
    EXPECT_EQ(draws(f.ctx(), gen_main) - before, 1u); // the shuffle of two keyfiles
    EXPECT_EQ((*sources)[3].size, 0u);
    EXPECT_EQ((*sources)[4].size, 0u);
}

TEST(keyfile_pass, same_files_same_sources_and_only_sampled_bytes_matter) {
    // Builds a fresh fixture with the given names in the given order and returns the resulting
    // sources as text.
    auto run = [](const std::vector<std::string>& names,
                  const std::map<std::string, std::string>& files) {
        kf_fixture f;
        for (const auto& n : names) {
            f.add_file(n, files.at(n));
        }
        auto sources = std::make_unique<byte_source_array>();
        u8 rc = 0;
        capture_stdout(
            [&] { rc = process_keyfile_list(f.ctx(), &f.list, sources->data(), gen_main); });
        EXPECT_EQ(rc, 1);
        return sources_text(*sources);
    };
    std::map<std::string, std::string> files = {
        {"a.dat", pattern(128, 1)}, {"b.dat", pattern(700, 2)}, {"c.dat", pattern(90000, 3)}};
    // The same files in the same order must give identical sources.
    const std::string base = run({"a.dat", "b.dat", "c.dat"}, files);
    EXPECT_TRUE(run({"a.dat", "b.dat", "c.dat"}, files) == base);
    // Selection sorts by path: the candidates' order does not matter.
    EXPECT_TRUE(run({"c.dat", "a.dat", "b.dat"}, files) == base);
    // The positions depend on the names and sizes only, so a probe with the
    // same generator finds the offsets each file is sampled at.
    kf_fixture probe;
    // The probe uses the same names and sizes under its own directory. Since the prefix is shared,
    // its path order and draws match the real runs.
    for (const auto& [name, bytes] : files) {
        probe.add(probe.path(name), static_cast<s64>(bytes.size()));
    }
    ASSERT_EQ(select_keyfiles(probe.ctx(), &probe.list, gen_main), 1);
    std::vector<u64> physical(keyspace_size);
    ASSERT_EQ(get_keyfile_maps(probe.ctx(), &probe.list, physical.data(), gen_main, 4096), 1);
    std::map<std::string, std::set<u64>> sampled;
    for (keyfile_elem* e : elements(probe.list)) {
        // Collects each file's sampled offsets under its bare name.
        const std::string name = std::strrchr(e->name_elem->name, '/') + 1;
        for (u32 m = 0; m < keyspace_size; ++m) {
            if (has_position(e, m)) {
                sampled[name].insert(physical[m]);
            }
        }
    }
    for (const auto& [name, bytes] : files) {
        SCOPED_TRACE(name);
        ASSERT_FALSE(sampled[name].empty());
        // A changed byte that no position lands on changes nothing.
        u64 unsampled = 0;
        // Finds the smallest offset never sampled. If every offset below the size is sampled, the
        // unsampled-byte check is skipped.
        while (sampled[name].count(unsampled) != 0) {
            ++unsampled;
        }
        if (unsampled < bytes.size()) {
            auto changed = files;
            changed[name][unsampled] = static_cast<char>(changed[name][unsampled] ^ 1);
            EXPECT_TRUE(run({"a.dat", "b.dat", "c.dat"}, changed) == base);
        }
        // One changed byte at a sampled offset changes the sources.
        auto changed = files;
        // The largest sampled offset. Flipping one bit there must change the sources.
        const u64 at = *sampled[name].rbegin();
        changed[name][at] = static_cast<char>(changed[name][at] ^ 1);
        EXPECT_TRUE(run({"a.dat", "b.dat", "c.dat"}, changed) != base);
    }
}

// ---- clearing -------------------------------------------------------------------------------

TEST(keyfile_sources, clearing_empties_only_the_keyfile_sources) {
    auto ctx = crypt_ctx();
    auto sources = std::make_unique<byte_source_array>();
    // Every source is given a distinct size, used set to 1 and its first 16 bytes filled, so
    // clearing can be checked one source at a time.
    for (u32 s = 0; s < byte_source_count; ++s) {
        (*sources)[s].size = s + 1;
        (*sources)[s].used = 1;
        std::memset((*sources)[s].bytes, 0x5A, 16);
    }
    ASSERT_EQ(clear_keyfile_sources(ctx.get(), sources->data()), 1);
    for (u32 s = 0; s < byte_source_count; ++s) {
        // Sources 0, 1, 2, 67 and 132 are outside the keyfile sources and keep everything. All
        // others lose their size, used count and bytes.
        const bool kept = s == 0 || s == 1 || s == 2 || s == 67 || s == 132;
        EXPECT_EQ((*sources)[s].size, kept ? s + 1 : 0u) << s;
        EXPECT_EQ((*sources)[s].used, kept ? 1u : 0u) << s;
        EXPECT_EQ((*sources)[s].bytes[15], kept ? 0x5A : 0) << s;
    }
    u8 rc = 1;
    const std::string out =
        run_with_stdout([&] { return clear_keyfile_sources(ctx.get(), nullptr); }, &rc);
    // A null array fails with rc 0 and prints the stated message.
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("clear_keyfile_sources(): Invalid null byte sources array pointer"),
              std::string::npos);
}

// ---- keyfiles made by the suite -------------------------------------------------------------

TEST(keyfile_creation, sample_sets_hold_128_private_keyfiles_each) {
    kf_fixture f;
    // The really-random generator counts as seeded, so no system query runs.
    seed(f.ctx(), gen_really_random, 3);
    // Asking for 128 makes four sets of 128 files each, named by set and index.
    ASSERT_EQ(create_sample_keyfiles(f.ctx(), f.path("").c_str(), 128), 1);
    for (u32 set = 1; set <= 4; ++set) {
        for (u32 k : {1u, 128u}) {
            char name[64];
            std::snprintf(name, sizeof name, "set%02u/keyfileS%02uK%03u.dat", set, set, k);
            struct stat st {};
            ASSERT_EQ(::stat(f.path(name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_size, 128);
            // The files are 128 bytes each and readable and writable by the owner only. The first
            // and last file of every set are checked.
            EXPECT_EQ(st.st_mode & 0777, 0600u);
        }
    }
    u8 rc = 1;
    // 127 bytes is one below the minimum and is refused with the stated message.
    const std::string out = run_with_stdout(
        [&] { return create_a_keyfile(f.ctx(), f.path("x.dat").c_str(), 127); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(
        out.find("create_a_keyfile(): Keyfile size must be at least 128 bytes (input is 127)"),
        std::string::npos);
}
