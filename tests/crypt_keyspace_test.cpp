// Byte sources and the KeySpace: the passphrase source, the random-block
// sources, the round-robin load, the padding and the whole build against the
// golden vectors that the independent model made (tests/data/crypt_keyspace.vec
// from crypt_keyspace_golden.py), and the passphrase stage read from the input
// stream.
#include "crypt/crypt_keyspace.h"
#include "crypt/crypt_ki_datasets.h"
#include "crypt/crypt_ki_runtime.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "fwk/fwk_platform_tty.h"
#include "support/crypt_fixture.h"
#include "support/ki_fixture.h"
#include "support/model_test_util.h"
#include "support/test_util.h"
#include "support/test_vectors.h"
#include "tamro/tamro_context.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

using namespace tamro_test;

// Every heap allocation of this test program is counted, so that a test can
// show that a routine takes none.
namespace {
// Raised by each call of the replaced operator new below; a test reads it before and after the
// calls it measures.
std::size_t g_heap_allocations = 0;
} // namespace

// Not inlined, so that the compiler does not pair a caller's new with the
// free() below.
__attribute__((noinline)) void* operator new(std::size_t size) {
    // operator new[] defaults to calling this function, so array allocations are counted too.
    ++g_heap_allocations;
    // A zero-size request still gets a distinct non-null block, as operator new must return, by
    // asking malloc for one byte; a failed malloc throws bad_alloc instead of returning null.
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}

// Both deletes release with free because every block came from malloc above; the sized form
// ignores the size.
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}

__attribute__((noinline)) void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// The same generator as the vectors' pattern, byte for byte, so the golden file's Source lines
// rebuild its sources.
std::vector<u8> pattern(std::size_t n, u32 tag) {
    std::vector<u8> out(n);
    u32 x = tag;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<u8>((x >> 16) & 255);
    }
    return out;
}

std::unique_ptr<byte_source_array> fresh_sources() {
    // make_unique value-initialises the array, so every source starts with size and used 0.
    return std::make_unique<byte_source_array>();
}

void fill(byte_source& s, const std::vector<u8>& bytes) {
    // A fatal assertion here returns only from fill; the calling test goes on with the source
    // unfilled but is already marked failed.
    ASSERT_LE(bytes.size(), byte_source_size);
    std::memcpy(s.bytes, bytes.data(), bytes.size());
    s.size = static_cast<u32>(bytes.size());
    // used goes back to 0 so the source is read from its first byte.
    s.used = 0;
}

std::vector<u8> contents(const byte_source& s) {
    return std::vector<u8>(s.bytes, s.bytes + s.size);
}

// The checksum stream of `text` and its offset, as the passphrase stage makes it.
void stream_of_text(global_context* ctx, const std::vector<u8>& text, std::vector<u8>& sums,
                    u32* offset) {
    // temp is one byte longer than text, and sums holds a full KeySpace of zeros before
    // get_array_checksums writes it; offset is the stream position the passphrase and padding
    // steps read from.
    std::vector<u8> temp(text.size() + 1);
    sums.assign(keyspace_size, 0);
    ASSERT_EQ(get_array_checksums(ctx, text.data(), static_cast<u32>(text.size()), temp.data(),
                                  sums.data(), keyspace_size, offset),
              1);
}

// Sets the next number slot `id` hands out, as if the generator had drawn it.
void next_number_is(global_context* ctx, u32 id, u32 value) {
    // In ISAAC's usual layout randcnt counts the results not yet handed out and they are read from
    // randrsl downward, so a count of 1 leaves randrsl[0] as the one remaining number.
    isaac_ctx& g = get_crypt(ctx)->rnd_gen[id].generator;
    g.randrsl[0] = value;
    g.randcnt = 1;
}

// The shared stream reader keeps its state per stream; a new stream at the
// address of the last one must not inherit it.
void reset_stream_reader() {
    // The one-byte stream is opened on the first call and kept for the program's life;
    // stream_input runs this both before its stream opens and after it closes.
    static char byte = '\n';
    static std::FILE* other = fmemopen(&byte, 1, "r");
    stream_unread_bytes(other, {});
}

// A context whose key entry reads `typed` from a stream, not interactive.
struct stream_input {
    std::unique_ptr<global_context> ctx;
    std::FILE* in = nullptr;

    // Builds the same context as a non-interactive run and points its input at a stream holding
    // typed.
    explicit stream_input(const std::string& typed) : ctx(make_context()) {
        auto t = std::make_unique<tamro_context>();
        t->interactive_mode = 0;
        ctx->slots[tamro_slot] = std::move(t);
        ctx->slots[crypt_slot] = std::make_unique<crypt_context>();
        reset_stream_reader();
        in = stream_of(std::vector<u8>(typed.begin(), typed.end()));
        get_fwk(ctx.get())->input_file = in;
    }
    // stdin goes back before the stream closes, so the context never refers to a closed FILE.
    ~stream_input() {
        get_fwk(ctx.get())->input_file = stdin;
        std::fclose(in);
        reset_stream_reader();
    }
    // Copying is deleted because the destructor closes in: two copies would close the same stream
    // twice.
    stream_input(const stream_input&) = delete;
    stream_input& operator=(const stream_input&) = delete;
};

// The return code and printed output of one passphrase stage, its sources, and the main
// generator's next number, which lets two stages' generator states be compared by one draw.
struct stage_result {
    u8 rc = 0;
    std::string out;
    std::unique_ptr<byte_source_array> sources = fresh_sources();
    u32 next = 0; // the main generator's next number after the stage
};

stage_result passphrase_stage(const std::string& typed, u32 main_id = gen_main,
                              u32 primary = gen_ki_primary) {
    stream_input input(typed);
    stage_result r;
    r.out = run_with_stdout(
        [&] {
            return process_wide_password(input.ctx.get(), r.sources->data(), main_id, primary,
                                         gen_ki_secondary, gen_really_random);
        },
        &r.rc);
    // The number is drawn only on success; after a failure next stays 0.
    if (r.rc == 1) {
        get_random_number(input.ctx.get(), gen_main, &r.next);
    }
    return r;
}

} // namespace

// ---- the passphrase source ------------------------------------------------------------------

TEST(password_source, takes_its_bytes_from_the_stream_at_not_offset) {
    auto ctx = crypt_ctx();
    std::vector<u8> stream = pattern(keyspace_size, 5);
    // (offset, length): starts inside, at the end and wrapping past index 4095.
    const struct {
        u32 offset;
        u32 length;
    } cases[] = {{0x12345678u, 10}, {0u, 3}, {0xFFFFF000u, 4096}, {0x00000003u, 255}, {5u, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        byte_source out{};
        // used is set to 7 so the test shows the routine resets it.
        out.used = 7;
        // The password is one byte longer than length, so even a length of 0 passes a non-empty
        // buffer; the source's bytes come from the stream, not from it.
        const std::vector<u8> password(c.length + 1, 'p');
        ASSERT_EQ(prepare_password_source(ctx.get(), password.data(), c.length, stream.data(),
                                          c.offset, &out),
                  1);
        EXPECT_EQ(out.size, c.length);
        EXPECT_EQ(out.used, 0u);
        // Worked starts: offset 0x12345678 gives 0x987 (2439); 0 gives 4095, so 3 bytes read
        // indices 4095, 0 and 1; 0xFFFFF000 also gives 4095 and its 4096 bytes read the stream
        // once round; 3 gives 4092, so 255 bytes wrap after 4.
        const u32 start = ~c.offset & 0xFFFu;
        for (u32 j = 0; j < c.length; ++j) {
            ASSERT_EQ(out.bytes[j], stream[(start + j) % keyspace_size]) << j;
        }
    }
}

TEST(password_source, refuses_bad_arguments) {
    auto ctx = crypt_ctx();
    std::vector<u8> stream(keyspace_size);
    // 5000 bytes, so the 4097-byte length stays inside the buffer and only the length rule can
    // refuse it.
    std::vector<u8> password(5000);
    byte_source out{};
    const struct {
        const u8* password;
        u32 length;
        const u8* stream;
        byte_source* out;
        const char* message;
    } cases[] = {
        {nullptr, 4, stream.data(), &out,
         "prepare_password_source(): Invalid null original password pointer"},
        {password.data(), 4097, stream.data(), &out,
         "prepare_password_source(): Maximum password bytes is 4096 (input is 4097)"},
        {password.data(), 4, nullptr, &out,
         "prepare_password_source(): Invalid null password checksums pointer"},
        {password.data(), 4, stream.data(), nullptr,
         "prepare_password_source(): Invalid null password byte source pointer"},
    };
    for (const auto& c : cases) {
        u8 rc = 1;
        const std::string text = run_with_stdout(
            [&] {
                return prepare_password_source(ctx.get(), c.password, c.length, c.stream, 0, c.out);
            },
            &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// ---- the random-block sources ---------------------------------------------------------------

TEST(random_sources, deal_the_bytes_onto_0_2_67_132_in_turn) {
    auto ctx = crypt_ctx();
    auto sources = fresh_sources();
    // Five bytes go round sources 0, 2, 67 and 132 in that order, so the fifth, 'E', comes back to
    // source 0.
    const std::vector<u8> five = {'A', 'B', 'C', 'D', 'E'};
    ASSERT_EQ(prepare_random_sources(ctx.get(), sources->data(), five.data(), 5), 1);
    EXPECT_EQ(contents((*sources)[0]), (std::vector<u8>{'A', 'E'}));
    EXPECT_EQ(contents((*sources)[2]), (std::vector<u8>{'B'}));
    EXPECT_EQ(contents((*sources)[67]), (std::vector<u8>{'C'}));
    EXPECT_EQ(contents((*sources)[132]), (std::vector<u8>{'D'}));

    auto full = fresh_sources();
    // 255 = 4 × 63 + 3, so the first three sources get 64 bytes and #132 gets 63; byte i goes to
    // the (i mod 4)-th source at position i / 4, so block[254] is #67's byte 63 and block[251] is
    // #132's byte 62.
    const std::vector<u8> block = pattern(255, 1);
    ASSERT_EQ(prepare_random_sources(ctx.get(), full->data(), block.data(), 255), 1);
    EXPECT_EQ((*full)[0].size, 64u);
    EXPECT_EQ((*full)[2].size, 64u);
    EXPECT_EQ((*full)[67].size, 64u);
    EXPECT_EQ((*full)[132].size, 63u);
    EXPECT_EQ((*full)[67].bytes[63], block[254]);
    EXPECT_EQ((*full)[132].bytes[62], block[251]);
    // No other source receives anything.
    for (u32 s = 0; s < byte_source_count; ++s) {
        if (s != 0 && s != 2 && s != 67 && s != 132) {
            ASSERT_EQ((*full)[s].size, 0u) << s;
        }
    }
}

TEST(random_sources, never_grow_a_source_past_4096_bytes) {
    auto ctx = crypt_ctx();
    const std::vector<u8> block = pattern(255, 2);
    // #2 takes 64 of 255 bytes: it has room for exactly that many, then for none.
    auto sources = fresh_sources();
    // #2 starts 64 bytes short of 4096, exactly its share of 255 bytes.
    fill((*sources)[2], pattern(byte_source_size - 64, 3));
    ASSERT_EQ(prepare_random_sources(ctx.get(), sources->data(), block.data(), 255), 1);
    EXPECT_EQ((*sources)[2].size, byte_source_size);

    // before records the sources after the first call, so the check below counts only later
    // growth.
    const auto before = std::make_unique<byte_source_array>(*sources);
    u8 rc = 1;
    // A single byte goes only to #0, which still has room.
    const std::string text = run_with_stdout(
        [&] { return prepare_random_sources(ctx.get(), sources->data(), block.data(), 1); }, &rc);
    EXPECT_EQ(rc, 1) << "#0 still has room for one byte";
    rc = 1;
    // Two bytes would put the second on #2, now full, and the whole call is refused.
    const std::string refused = run_with_stdout(
        [&] { return prepare_random_sources(ctx.get(), sources->data(), block.data(), 2); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(refused.find("prepare_random_sources(): Byte source #2 holds 4096 bytes"),
              std::string::npos)
        << refused;
    // The refused call changed nothing, not even #0's share.
    EXPECT_EQ((*sources)[0].size, (*before)[0].size + 1);
}

TEST(random_sources, refuse_counts_outside_1_to_255_and_null_arrays) {
    auto ctx = crypt_ctx();
    auto sources = fresh_sources();
    // 256 bytes, so a count of 256 stays inside the array and only the range rule refuses it.
    const std::vector<u8> block(256);
    const struct {
        byte_source* sources;
        const u8* random;
        u32 count;
        const char* message;
    } cases[] = {
        {nullptr, block.data(), 4,
         "prepare_random_sources(): Invalid null byte sources array pointer"},
        {sources->data(), nullptr, 4,
         "prepare_random_sources(): Invalid null pointer to array of random bytes"},
        {sources->data(), block.data(), 0,
         "prepare_random_sources(): Random byte count must be between 1 and 255 (input is 0)"},
        {sources->data(), block.data(), 256,
         "prepare_random_sources(): Random byte count must be between 1 and 255 (input is 256)"},
    };
    for (const auto& c : cases) {
        u8 rc = 1;
        const std::string text = run_with_stdout(
            [&] { return prepare_random_sources(ctx.get(), c.sources, c.random, c.count); }, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// ---- loading and padding --------------------------------------------------------------------

TEST(keyspace_load, takes_one_byte_from_each_source_per_pass) {
    auto ctx = crypt_ctx();
    auto sources = fresh_sources();
    // Only #1 and #3 hold bytes; each pass takes the next byte of every source that still has one,
    // in index order, giving a, x, b, y, c, with #3 out after its second byte.
    fill((*sources)[1], {'a', 'b', 'c'});
    fill((*sources)[3], {'x', 'y'});
    (*sources)[1].used = 2; // a stale count from an earlier load
    keyspace_array ks;
    // count starts at 99 so the test shows it is overwritten, not added to.
    u32 count = 99;
    ASSERT_EQ(load_keyspace_array(ctx.get(), sources->data(), ks.data(), &count), 1);
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(std::string(ks.begin(), ks.begin() + 5), "axbyc");
    // used ends equal to size despite the stale 2, and loading leaves size unchanged.
    EXPECT_EQ((*sources)[1].used, 3u);
    EXPECT_EQ((*sources)[3].used, 2u);
    EXPECT_EQ((*sources)[1].size, 3u);

    auto empty = fresh_sources();
    // With every source empty the count is 0.
    ASSERT_EQ(load_keyspace_array(ctx.get(), empty->data(), ks.data(), &count), 1);
    EXPECT_EQ(count, 0u);
}

TEST(keyspace_load, stops_at_4096_in_the_middle_of_a_pass) {
    auto ctx = crypt_ctx();
    auto sources = fresh_sources();
    // 133 sources of 40 bytes each: after 3990 bytes, 4096 - 3990 = 106 more come from sources 0
    // to 105, so #105 is the last to give its 31st byte, and no source runs out first.
    for (u32 s = 0; s < byte_source_count; ++s) {
        fill((*sources)[s], pattern(40, 100 + s));
    }
    keyspace_array ks;
    u32 count = 0;
    ASSERT_EQ(load_keyspace_array(ctx.get(), sources->data(), ks.data(), &count), 1);
    EXPECT_EQ(count, keyspace_size);
    // 30 full passes give 3990 bytes; the 31st stops after source #105.
    EXPECT_EQ((*sources)[105].used, 31u);
    EXPECT_EQ((*sources)[106].used, 30u);
    EXPECT_EQ(ks[4095], (*sources)[105].bytes[30]);
    // ks[3990] is the first byte of the 31st pass, #0's byte at index 30.
    EXPECT_EQ(ks[30 * 133], (*sources)[0].bytes[30]);
}

TEST(keyspace_load, refuses_a_source_that_claims_more_than_its_buffer) {
    auto ctx = crypt_ctx();
    auto sources = fresh_sources();
    (*sources)[7].size = byte_source_size + 1;
    keyspace_array ks;
    u32 count = 0;
    u8 rc = 1;
    const std::string text = run_with_stdout(
        [&] { return load_keyspace_array(ctx.get(), sources->data(), ks.data(), &count); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(text.find("load_keyspace_array(): Byte source #7 claims 4097 bytes"),
              std::string::npos)
        << text;
}

TEST(keyspace_pad, copies_from_keyspace_r_mod_count_and_fills_from_its_stream) {
    auto ctx = crypt_ctx();
    // (r, expected copy): r mod 5 = 2 starts the copy at 'b'; r = 2^32 - 1
    // wraps at 32 bits before the remainder: (r + 1) mod 2^32 = 0 gives 'a'
    // again where the exact sum would give 'x'.
    const struct {
        u32 r;
        const char* copy;
    } cases[] = {{7, "byc"
                     "ax"},
                 {0xFFFFFFFFu, "aaxby"},
                 {0, "axbyc"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.r);
        // seed sets the generator up before next_number_is overwrites its next result.
        seed(ctx.get(), gen_main, 1);
        next_number_is(ctx.get(), gen_main, c.r);
        keyspace_array ks;
        std::memcpy(ks.data(), "axbyc", 5);
        ASSERT_EQ(pad_keyspace_array(ctx.get(), ks.data(), 5, gen_main), 1);
        const std::vector<u8> copy(c.copy, c.copy + 5);
        std::vector<u8> sums;
        u32 offset = 0;
        // The bytes after index 5 come from the checksum stream of the 5-byte copy, read from
        // offset on: byte j is sums[(j + offset) & 0xFFF], while the loaded bytes stay as they
        // were.
        stream_of_text(ctx.get(), copy, sums, &offset);
        EXPECT_EQ(std::string(ks.begin(), ks.begin() + 5), "axbyc");
        for (u32 j = 5; j < keyspace_size; ++j) {
            ASSERT_EQ(ks[j], sums[(j + offset) & 0xFFF]) << j;
        }
    }
}

TEST(keyspace_pad, draws_once_unless_the_keyspace_is_full) {
    auto ctx = crypt_ctx();
    keyspace_array ks;
    // Counts 0, 1 and 4095 leave room and take exactly one draw; 4096 is full and takes none.
    for (u32 count : {0u, 1u, 4095u, 4096u}) {
        SCOPED_TRACE(count);
        seed(ctx.get(), gen_main, 2);
        const u64 before = draws(ctx.get(), gen_main);
        ASSERT_EQ(pad_keyspace_array(ctx.get(), ks.data(), count, gen_main), 1);
        EXPECT_EQ(draws(ctx.get(), gen_main) - before, count == keyspace_size ? 0u : 1u);
    }
    u8 rc = 1;
    const std::string text = run_with_stdout(
        [&] { return pad_keyspace_array(ctx.get(), ks.data(), 4097, gen_main); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(text.find("pad_keyspace_array(): Max keyspace size is 4096 (you entered 4097)"),
              std::string::npos);
}

// ---- the whole build ------------------------------------------------------------------------

TEST(keyspace_build, golden_vectors_of_the_independent_model) {
    const auto blocks = read_vector_fields("crypt_keyspace.vec");
    // At least 6 blocks must be present.
    ASSERT_GE(blocks.size(), 6u);
    for (const auto& block : blocks) {
        std::string name;
        std::string seed_hex;
        std::string want;
        std::string next;
        u32 loaded = 0;
        auto sources = fresh_sources();
        // Seed is hex for the generator; Source is "index size tag" for pattern bytes; SourceBytes
        // is "index hex"; Loaded is the loaded count; KeySpace is the expected 4096 bytes in hex
        // and Next the number drawn after the build.
        for (const auto& [k, v] : block) {
            std::stringstream s(v);
            if (k == "Name") {
                name = v;
            } else if (k == "Seed") {
                seed_hex = v;
            } else if (k == "Source") {
                u32 idx = 0;
                std::size_t size = 0;
                u32 tag = 0;
                s >> idx >> size >> tag;
                fill((*sources)[idx], pattern(size, tag));
            } else if (k == "SourceBytes") {
                u32 idx = 0;
                std::string hex;
                s >> idx >> hex;
                fill((*sources)[idx], hex_bytes(hex));
            } else if (k == "Loaded") {
                loaded = static_cast<u32>(std::stoul(v));
            } else if (k == "KeySpace") {
                want = v;
            } else if (k == "Next") {
                next = v;
            }
        }
        SCOPED_TRACE(name);
        auto ctx = crypt_ctx();
        // Seeding comes after the sources are filled and before draws is read, so the count below
        // measures only the build and next_number.
        seed_from_text(ctx.get(), gen_main, hex_bytes(seed_hex));
        const u64 before = draws(ctx.get(), gen_main);
        keyspace_array ks;
        ASSERT_EQ(create_keyspace_array(ctx.get(), sources->data(), ks.data(), gen_main), 1);
        EXPECT_EQ(to_hex(ks.data(), ks.size()), want);
        // With the draw for next_number included, Loaded 4096 expects 32768 draws in all and any
        // other count 32769.
        EXPECT_EQ(next_number(ctx.get(), gen_main), next);
        // One padding draw unless the sources filled the KeySpace, then the
        // scramble's 32767 numbers (the next number above is one more).
        EXPECT_EQ(draws(ctx.get(), gen_main) - before,
                  (loaded == keyspace_size ? 0u : 1u) + 32767u + 1u);
    }
}

// The KeySpace routines work on the caller's arrays and their own frames only:
// nothing they do can fail for want of heap memory.
TEST(keyspace_build, takes_no_heap_memory) {
    // A row names its case and lists (index, size) pairs to fill with pattern bytes.
    struct row {
        const char* name;
        std::vector<std::pair<u32, std::size_t>> sources; // index, size
    };
    // 10 + 700 + 64 = 774 bytes leave padding; two full sources give 8192 bytes, more than the
    // KeySpace takes, so none.
    const row rows[] = {
        {"no source: all padding", {}},
        {"a few sources: padding after the load", {{1, 10}, {3, 700}, {132, 64}}},
        {"full sources: no padding", {{5, 4096}, {70, 4096}}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        auto ctx = crypt_ctx();
        seed_from_text(ctx.get(), gen_main, pattern(32, 7));
        auto sources = fresh_sources();
        for (const auto& [index, size] : r.sources) {
            fill((*sources)[index], pattern(size, index));
        }
        keyspace_array ks;
        u32 count = 0;
        // The context, sources and trace text are all made before the count is read; only the
        // three calls fall inside the window, and the EXPECTs come after it.
        const std::size_t before = g_heap_allocations;
        const u8 built = create_keyspace_array(ctx.get(), sources->data(), ks.data(), gen_main);
        // Load and pad are also run alone, the loaded count feeding the pad, so each is measured
        // directly and not only through create_keyspace_array.
        const u8 loaded = load_keyspace_array(ctx.get(), sources->data(), ks.data(), &count);
        const u8 padded = pad_keyspace_array(ctx.get(), ks.data(), count, gen_main);
        const std::size_t taken = g_heap_allocations - before;
        EXPECT_EQ(built, 1);
        EXPECT_EQ(loaded, 1);
        EXPECT_EQ(padded, 1);
        EXPECT_EQ(taken, 0u);
    }
}

TEST(keyspace_build, refuses_null_arrays_and_bad_generators) {
    auto ctx = crypt_ctx();
    auto sources = fresh_sources();
    keyspace_array ks;
    const struct {
        byte_source* sources;
        u8* keyspace;
        u32 id;
        const char* message;
    } cases[] = {
        {nullptr, ks.data(), 0, "create_keyspace_array(): Invalid null byte source array pointer"},
        {sources->data(), nullptr, 0,
         "create_keyspace_array(): Invalid null keyspace array pointer"},
        {sources->data(), ks.data(), 4,
         "create_keyspace_array(): Generator ID too high.  Max is 3 (input is 4)"},
    };
    for (const auto& c : cases) {
        u8 rc = 1;
        const std::string text = run_with_stdout(
            [&] { return create_keyspace_array(ctx.get(), c.sources, c.keyspace, c.id); }, &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_NE(text.find(c.message), std::string::npos) << text;
    }
}

// ---- the passphrase stage -------------------------------------------------------------------

TEST(passphrase_stage, seeds_the_main_generator_and_fills_source_1_from_one_stream) {
    const std::string pw = "Ten-Char-1";
    const stage_result r = passphrase_stage(pw + "\n");
    ASSERT_EQ(r.rc, 1) << r.out;
    // No prompt when not interactive; key indirection off as requested.
    EXPECT_EQ(r.out.find("Enter Passphrase"), std::string::npos);
    EXPECT_NE(r.out.find("Key Indirection feature set to \"OFF\""), std::string::npos);

    // Rebuilds the expected state in a separate context from the 10 typed bytes: one byte per
    // character, since no character is above U+00FF.
    auto ctx = crypt_ctx();
    const std::vector<u8> bytes(pw.begin(), pw.end());
    std::vector<u8> sums(keyspace_size);
    std::vector<u8> temp(bytes.size());
    u32 offset = 0;
    ASSERT_EQ(init_rnd_gen_from_string(ctx.get(), gen_main, bytes.data(), 10, temp.data(),
                                       sums.data(), keyspace_size, &offset),
              1);
    const byte_source& got = (*r.sources)[password_source];
    ASSERT_EQ(got.size, 10u);
    EXPECT_EQ(got.used, 0u);
    for (u32 j = 0; j < 10; ++j) {
        // Source byte j is sums[(~offset + j) & 0xFFF], the same start rule
        // prepare_password_source follows.
        EXPECT_EQ(got.bytes[j], sums[(~offset + j) & 0xFFF]) << j;
    }
    u32 next = 0;
    get_random_number(ctx.get(), gen_main, &next);
    // Equal next numbers show the stage seeded the main generator from this same text.
    EXPECT_EQ(r.next, next);
    // The stage fills only source #1.
    for (u32 s = 0; s < byte_source_count; ++s) {
        if (s != password_source) {
            ASSERT_EQ((*r.sources)[s].size, 0u) << s;
        }
    }
}

TEST(passphrase_stage, same_passphrase_same_source_one_changed_character_another) {
    const stage_result a = passphrase_stage("Correct-Horse-07\n");
    const stage_result b = passphrase_stage("Correct-Horse-07\n");
    const stage_result c = passphrase_stage("Correct-Horse-08\n");
    ASSERT_EQ(a.rc, 1);
    ASSERT_EQ(b.rc, 1);
    ASSERT_EQ(c.rc, 1);
    EXPECT_EQ(contents((*a.sources)[1]), contents((*b.sources)[1]));
    EXPECT_EQ(a.next, b.next);
    // Sixteen ASCII characters give 16 bytes; changing the last character changes both the source
    // and the generator's next number.
    EXPECT_EQ((*c.sources)[1].size, 16u);
    EXPECT_NE(contents((*a.sources)[1]), contents((*c.sources)[1]));
    EXPECT_NE(a.next, c.next);
}

TEST(passphrase_stage, a_character_above_u00ff_gives_two_bytes_each) {
    // 12 characters, one of them the euro sign: 24 key bytes.
    const stage_result r = passphrase_stage("Gr\xc3\xbc\xc3\x9f"
                                            "e-\xe2\x82\xac"
                                            "ur-9x\n");
    ASSERT_EQ(r.rc, 1) << r.out;
    // The line is 16 bytes of UTF-8 but 12 characters; 24 = 12 × 2 shows that once one character
    // is above U+00FF every character takes two bytes, while the ASCII passphrases above take one
    // each (10 for Ten-Char-1).
    EXPECT_EQ((*r.sources)[1].size, 24u);
}

TEST(passphrase_stage, failures_report_their_step_and_close_key_indirection) {
    // Each case names a message that must appear and a second that must appear at or after it; an
    // empty second message is found at the first one's position. Ids 4 and 5 exceed 3, "Short-7"
    // fails validation, and empty input ends before any line.
    const struct {
        std::string typed;
        u32 main_id;
        u32 primary;
        const char* first;
        const char* then;
    } cases[] = {
        {"Correct-Horse-07\n", 4, 1,
         "process_wide_password(): Main pseudo-random generator ID too high.\n  Max is 3 (input "
         "is 4)",
         ""},
        {"Correct-Horse-07\n", 0, 5,
         "process_wide_password(): Primary Key Indirection pseudo-random generator ID too "
         "high.\n  Max is 3 (input is 5)",
         ""},
        {"Short-7\n", 0, 1, "validate_wide_password(): password length",
         "process_wide_password(): Failed getting passphrase"},
        {"", 0, 1,
         "process_wide_password(): No passphrase was given (the input ended before a passphrase "
         "line)",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        stream_input input(c.typed);
        // Key indirection looks on, so that closing it shows.
        get_crypt(input.ctx.get())->ki_flags = 0x00010002u;
        auto sources = fresh_sources();
        u8 rc = 1;
        const std::string out = run_with_stdout(
            [&] {
                return process_wide_password(input.ctx.get(), sources->data(), c.main_id, c.primary,
                                             gen_ki_secondary, gen_really_random);
            },
            &rc);
        EXPECT_EQ(rc, 0);
        const auto at = out.find(c.first);
        EXPECT_NE(at, std::string::npos) << out;
        EXPECT_NE(out.find(c.then, at), std::string::npos) << out;
        // Whatever step failed, the low 16 bits of ki_flags end as 1; the upper half is not
        // checked.
        EXPECT_EQ(get_crypt(input.ctx.get())->ki_flags & 0xFFFFu, 1u) << "key indirection left on";
        // No case leaves bytes in source #1.
        EXPECT_EQ((*sources)[password_source].size, 0u);
    }

    // A null sources array is refused even with valid ids 0 to 3.
    stream_input input("Correct-Horse-07\n");
    u8 rc = 1;
    const std::string out = run_with_stdout(
        [&] { return process_wide_password(input.ctx.get(), nullptr, 0, 1, 2, 3); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("process_wide_password(): Invalid null byte source array pointer"),
              std::string::npos);
}

// ---- the passphrase stage with key indirection on -------------------------------------------

namespace {

// Passed to create_sets with the data passphrase; the recovery one also rewrites the self-destruct
// file in restore_sd.
const std::string ki_master = "Master#Pass1";
const std::string ki_recovery = "Recover#Pass3";

// A derived data set that `data_pw` (as typed) opens, with its self-destruct
// file, and key indirection requested. `key` is the typed text's key bytes.
struct ki_on_world : ki_world {
    ki_on_world(const std::string& data_pw, const std::string& key_bytes)
        : ki_world("keyspace"), data(data_pw), key(key_bytes) {
        // One name, "alpha", mapped to "/keys/a.bin"; then the base directory and the requested
        // flag are set and the self-destruct file written.
        const creation made = create_sets(
            *this, creation_input(ki_master, {{"alpha", "/keys/a.bin"}}, data_pw, ki_recovery));
        EXPECT_EQ(made.rc, 1) << made.output;
        EXPECT_EQ(set_ki_base_dir(get(), base_dir.path().c_str()), 1);
        EXPECT_EQ(set_ki_flags(get(), ki_requested_enabled), 1);
        restore_sd();
    }

    // The self-destruct file again from the recovery file, as after each run.
    void restore_sd() {
        u8 rc = 0;
        const std::string out = run_with_stdout(
            [&] {
                // The file is written from the key bytes, not the typed text, with the recovery
                // passphrase and the primary key-indirection generator.
                return write_sd_data_file(
                    get(), base_dir.path().c_str(), reinterpret_cast<const u8*>(key.data()),
                    static_cast<u32>(key.size()), reinterpret_cast<const u8*>(ki_recovery.data()),
                    static_cast<u32>(ki_recovery.size()), gen_ki_primary);
            },
            &rc);
        EXPECT_EQ(rc, 1) << out;
    }

    // data is the text typed at the prompt, key its key bytes; they differ when a character above
    // U+00FF makes every character two bytes.
    std::string data;
    std::string key;
};

} // namespace

TEST(passphrase_stage, with_key_indirection_on_the_generated_password_is_the_key) {
    fixed_clock clock;
    // Data#Pass22 is all ASCII, so its typed text and key bytes are the same 11 bytes.
    ki_on_world w("Data#Pass22", "Data#Pass22");
    auto sources = fresh_sources();
    u8 rc = 0;
    std::string out;
    {
        tamro_test::typed_input typed(w.get(), w.data + "\n");
        out = run_with_stdout(
            [&] {
                return process_wide_password(w.get(), sources->data(), gen_main, gen_ki_primary,
                                             gen_ki_secondary, gen_really_random);
            },
            &rc);
    }
    ASSERT_EQ(rc, 1) << out;
    EXPECT_NE(out.find("Key Indirection feature set to \"ON\""), std::string::npos) << out;
    // Key indirection stays on for the keyfile entries; the driver closes it.
    EXPECT_EQ(get_crypt(w.get())->ki_flags & 0xFFFFu, ki_actual_on);
    // The next number is drawn and key indirection cleaned up before the same steps are repeated
    // by hand.
    u32 next = 0;
    get_random_number(w.get(), gen_main, &next);
    ki_runtime_cleanup(w.get(), gen_ki_primary, gen_ki_secondary);

    // The same run by hand: the runtime's generated password, then the main
    // generator and source #1 from it.
    w.restore_sd();
    std::string init_out;
    ASSERT_EQ(ki_runtime_init(w.get(), reinterpret_cast<const u8*>(w.data.data()),
                              static_cast<u32>(w.data.size()), 1, 2, 3),
              1);
    std::vector<char> generated(ki_generated_password_size);
    std::vector<u8> scratch(ki_generation_scratch_size);
    std::vector<u32> randoms(ki_generation_randoms_count);
    u32 length = 0;
    ASSERT_EQ(ki_modify_password_bytes(w.get(), reinterpret_cast<const u8*>(w.data.data()),
                                       static_cast<u32>(w.data.size()), generated.data(), &length,
                                       scratch.data(), randoms.data(), gen_ki_primary),
              1);
    ki_runtime_cleanup(w.get(), gen_ki_primary, gen_ki_secondary);
    // The generated password must be 149 to 255 bytes.
    ASSERT_GE(length, 149u);
    ASSERT_LE(length, 255u);

    auto ctx = crypt_ctx();
    const std::vector<u8> key(generated.begin(), generated.begin() + length);
    std::vector<u8> sums;
    u32 offset = 0;
    // Source #1 must hold the generated password's checksum stream from ~offset, and a main
    // generator seeded from that password must give the stage's next number: the generated
    // password, not the typed one, is the key.
    stream_of_text(ctx.get(), key, sums, &offset);
    const byte_source& got = (*sources)[password_source];
    ASSERT_EQ(got.size, length);
    for (u32 j = 0; j < length; ++j) {
        ASSERT_EQ(got.bytes[j], sums[(~offset + j) & 0xFFF]) << j;
    }
    std::vector<u8> temp(length);
    ASSERT_EQ(init_rnd_gen_from_string(ctx.get(), gen_main, key.data(), length, temp.data(),
                                       sums.data(), keyspace_size, &offset),
              1);
    u32 want_next = 0;
    get_random_number(ctx.get(), gen_main, &want_next);
    EXPECT_EQ(next, want_next);

    // Without key indirection the typed passphrase itself is the key.
    const stage_result off = passphrase_stage(w.data + "\n");
    ASSERT_EQ(off.rc, 1);
    EXPECT_EQ((*off.sources)[password_source].size, w.data.size());
}

TEST(passphrase_stage, a_failure_after_key_indirection_started_closes_it) {
    fixed_clock clock;
    // 128 characters, most of them above U+00FF: 256 key bytes, more than a
    // generated password may replace.
    std::string data;
    std::string key;
    // 120 euro signs and 8 ASCII characters, every one two bytes: the euro as 0x20 0xAC, ASCII as
    // a zero byte then the character, 128 × 2 = 256.
    for (int i = 0; i < 120; ++i) {
        data += "\xe2\x82\xac";
        key += "\x20\xac";
    }
    for (char c : std::string("Aa1-pass")) {
        data += c;
        key += std::string(1, '\0') + c;
    }
    ki_on_world w(data, key);
    auto sources = fresh_sources();
    u8 rc = 1;
    std::string out;
    {
        tamro_test::typed_input typed(w.get(), data + "\n");
        out = run_with_stdout(
            [&] {
                return process_wide_password(w.get(), sources->data(), gen_main, gen_ki_primary,
                                             gen_ki_secondary, gen_really_random);
            },
            &rc);
    }
    // The stage turns key indirection on, then fails to generate a password.
    EXPECT_EQ(rc, 0);
    EXPECT_NE(out.find("Key Indirection feature set to \"ON\""), std::string::npos) << out;
    EXPECT_NE(out.find("process_wide_password(): Failed to generate new password using Key "
                       "Indirection"),
              std::string::npos)
        << out;
    const crypt_context* crypt = get_crypt(w.get());
    // After the failure the flags read requested and actually off, the name/value list is gone,
    // both key-indirection generators have state 0 and source #1 is empty.
    EXPECT_EQ(crypt->ki_flags, ki_requested_enabled | ki_actual_off);
    EXPECT_EQ(crypt->names_values_first, nullptr);
    EXPECT_EQ(crypt->rnd_gen[gen_ki_primary].state, 0u);
    EXPECT_EQ(crypt->rnd_gen[gen_ki_secondary].state, 0u);
    EXPECT_EQ((*sources)[password_source].size, 0u);
}
