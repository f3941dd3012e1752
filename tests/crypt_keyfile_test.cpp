/*
 * Tests the keyfile element pools, the check for special entries, the name comparators, the
 * reading of keyfile entries from the input stream, the list hashes and the freeing of candidate
 * lists. Each test builds a context with keyfile_context, takes records from the pools, and checks
 * the pool counts or the messages captured through run. Each test that takes pool records ends
 * with free_mem_blocks, which returns the blocks so the next test's counts start from zero. The
 * hash tests check get_kf_list_hashes in three ways: against a golden vector file, against an
 * independent Python model, and against combinations of plain checksum streams built with
 * stream_of and xor_of.
 */
#include "crypt/crypt_context.h"
#include "crypt/crypt_keyentry.h"
#include "crypt/crypt_keyfile.h"
#include "crypt/crypt_mem.h"
#include "crypt/crypt_seed.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_secure.h"
#include "support/test_util.h"
#include "support/test_vectors.h"
#include "tamro/tamro_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

// Gives each test a fresh context whose tamro slot carries the interactive flag and whose crypt
// slot is a new crypt_context. With interactive set to 1, get_keyfile_entries prints its prompt
// before it reads.
std::unique_ptr<global_context> keyfile_context(u8 interactive = 0) {
    auto ctx = make_context();
    auto t = std::make_unique<tamro_context>();
    t->interactive_mode = interactive;
    ctx->slots[tamro_slot] = std::move(t);
    ctx->slots[crypt_slot] = std::make_unique<crypt_context>();
    return ctx;
}

// The framework input stream set to a stream holding `data`, for one test.
class input_text {
public:
    // Writes the text, then rewinds so the first read starts at byte 0, and only then installs the
    // stream. If tmpfile fails, the test is marked failed and the input stays as it was, with f_
    // left null.
    input_text(global_context* ctx, const std::string& data) : ctx_(ctx) {
        f_ = std::tmpfile();
        if (f_ == nullptr) {
            ADD_FAILURE() << "tmpfile failed";
            return;
        }
        std::fwrite(data.data(), 1, data.size(), f_);
        std::rewind(f_);
        set_input_file_pointer(ctx_, f_);
    }
    // stdin is put back before the file is closed, so the context never keeps a pointer to a
    // closed stream.
    ~input_text() {
        set_input_file_pointer(ctx_, stdin);
        if (f_ != nullptr) {
            std::fclose(f_);
        }
    }
    // Copying is deleted because two copies would close the same FILE twice.
    input_text(const input_text&) = delete;
    input_text& operator=(const input_text&) = delete;
    std::FILE* get() const { return f_; }

private:
    global_context* ctx_;
    std::FILE* f_ = nullptr;
};

// Follows next until null and copies each name, so a null first gives an empty vector.
std::vector<std::string> texts(const keyfile_name_elem* first) {
    std::vector<std::string> out;
    for (const keyfile_name_elem* e = first; e != nullptr; e = e->next) {
        out.emplace_back(e->name);
    }
    return out;
}

// Builds an entry chain from texts.
struct entry_chain {
    // Both fields are null for an empty chain, and last->next is null once the chain is built.
    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
};

// Each element is taken with flag 1; the pool test passes 0 for a take without clearing. The copy
// is capped at keyfile_name_max_length, and the bytes after the text are expected to be zero,
// which keeps the name terminated. The first element sets first, and each later one is linked
// through last->next.
entry_chain make_chain(global_context* ctx, const std::vector<std::string>& entries) {
    entry_chain c;
    for (const std::string& s : entries) {
        keyfile_name_elem* e = nullptr;
        EXPECT_EQ(get_keyfile_name_elem(ctx, &e, 1), 1);
        std::memcpy(e->name, s.data(), std::min<std::size_t>(s.size(), keyfile_name_max_length));
        e->next = nullptr;
        if (c.first == nullptr) {
            c.first = e;
        } else {
            c.last->next = e;
        }
        c.last = e;
    }
    return c;
}

using hash_array = std::array<u8, keyfile_hashes_size>;

// Fills the array with 0x5A first, so a result that leaves bytes unwritten shows up; the
// empty-list test relies on this. The chain is built from the pool and handed back in one call
// once the hashes are taken.
hash_array hashes_of(global_context* ctx, const std::vector<std::string>& entries, u8 forward,
                     u32 offset) {
    entry_chain c = make_chain(ctx, entries);
    hash_array a{};
    a.fill(0x5A);
    EXPECT_EQ(get_kf_list_hashes(ctx, c.first, forward, offset, a.data()), 1);
    EXPECT_EQ(free_keyfile_name_elem(ctx, c.first, c.last), 1);
    return a;
}

// The checksum stream of `data`, 1024 bytes.
hash_array stream_of(global_context* ctx, std::string_view data) {
    // temp is a scratch buffer one byte longer than the data, and the offset starts at 0. The
    // result is the 1024-byte checksum stream that get_kf_list_hashes is compared against.
    std::vector<u8> temp(data.size() + 1);
    hash_array out{};
    u32 offset = 0;
    EXPECT_EQ(get_array_checksums(ctx, reinterpret_cast<const u8*>(data.data()),
                                  static_cast<u32>(data.size()), temp.data(), out.data(),
                                  keyfile_hashes_size, &offset),
              1);
    return out;
}

// Byte-by-byte XOR of two 1024-byte arrays; it models how a full block and the partial block that
// follows it combine.
hash_array xor_of(const hash_array& a, const hash_array& b) {
    hash_array r{};
    for (std::size_t i = 0; i < r.size(); ++i) {
        r[i] = a[i] ^ b[i];
    }
    return r;
}

// Returns what fn printed to stdout and stores fn's return value in *rc.
std::string run(const std::function<u8()>& fn, u8* rc) {
    return run_with_stdout(fn, rc);
}

} // namespace

// ---- pools ----------------------------------------------------------------------------------

TEST(keyfile_pools, first_candidate_carves_a_block_of_seven) {
    // A pool of candidate records that starts empty carves a block of 7 on its first take, so
    // after one take the alloc count is 7 and the free count is 6.
    auto ctx = keyfile_context();
    keyfile_elem* k = nullptr;
    ASSERT_EQ(get_keyfile_elem(ctx.get(), &k, 1), 1);
    EXPECT_EQ(get_keyfile_elem_alloc_count(ctx.get()), 7u);
    EXPECT_EQ(get_keyfile_elem_free_count(ctx.get()), 6u);
    // Taking removes the last element: the block's seventh record.
    crypt_context* crypt = get_crypt(ctx.get());
    // The take returns the seventh record of the block (first + 6), so the block's records are
    // contiguous and a take pops the tail of the free list.
    EXPECT_EQ(k, crypt->keyfile_free_first + 6);
    EXPECT_EQ(k->next, nullptr);

    // The name pool carves one element per block: after one take it shows 1 allocated and 0 free.
    keyfile_name_elem* n = nullptr;
    ASSERT_EQ(get_keyfile_name_elem(ctx.get(), &n, 1), 1);
    EXPECT_EQ(get_keyfile_name_elem_alloc_count(ctx.get()), 1u);
    EXPECT_EQ(get_keyfile_name_elem_free_count(ctx.get()), 0u);

    // A candidate given back takes its name with it, wiped.
    std::strcpy(n->name, "/secret/keyfile.dat");
    // Each field is set to a nonzero value so the checks after the free can show that every one
    // was wiped.
    k->name_elem = n;
    k->size = 4096;
    k->flags = keyfile_flag_candidate | keyfile_flag_keyfile;
    k->position_bitmap[3] = 0xFF;
    // Giving back the candidate also gives back its name element, which raises the name free count
    // from 0 to 1.
    ASSERT_EQ(free_keyfile_elem(ctx.get(), k, k), 1);
    EXPECT_EQ(get_keyfile_elem_free_count(ctx.get()), 7u);
    EXPECT_EQ(get_keyfile_name_elem_free_count(ctx.get()), 1u);
    // Freed elements go to the end of the list: the next takes, without
    // clearing, return k and n again, wiped.
    keyfile_elem* again = nullptr;
    ASSERT_EQ(get_keyfile_elem(ctx.get(), &again, 0), 1);
    EXPECT_EQ(again, k);
    EXPECT_EQ(again->name_elem, nullptr);
    EXPECT_EQ(again->size, 0);
    EXPECT_EQ(again->flags, 0);
    EXPECT_EQ(again->position_bitmap[3], 0);
    keyfile_name_elem* name_again = nullptr;
    ASSERT_EQ(get_keyfile_name_elem(ctx.get(), &name_again, 0), 1);
    EXPECT_EQ(name_again, n);
    // The whole name buffer is zero, all keyfile_name_size bytes of it, not just the first byte.
    EXPECT_EQ(name_again->name[0], '\0');
    EXPECT_EQ(std::count(name_again->name, name_again->name + keyfile_name_size, 0),
              keyfile_name_size);
    free_mem_blocks(ctx.get());
}

// At this point two of the 7 records are taken, so the free count is 5 until the chain goes back.
TEST(keyfile_pools, uneven_or_open_chains_are_refused_and_change_nothing) {
    auto ctx = keyfile_context();
    keyfile_elem* a = nullptr;
    keyfile_elem* b = nullptr;
    ASSERT_EQ(get_keyfile_elem(ctx.get(), &a, 1), 1);
    ASSERT_EQ(get_keyfile_elem(ctx.get(), &b, 1), 1);
    a->next = b;
    u8 rc = 1;
    // A non-null first with a null last is refused with rc 0, and the free count stays at 5.
    std::string out = run([&] { return free_keyfile_elem(ctx.get(), a, nullptr); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\nLast and first must both be null or not null in free_keyfile_elem()\n");
    EXPECT_EQ(get_keyfile_elem_free_count(ctx.get()), 5u);
    // a to a is refused because a->next still points to b, and the last element of a chain must
    // end it.
    out = run([&] { return free_keyfile_elem(ctx.get(), a, a); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\nNext pointer of last block must be null in free_keyfile_elem()\n");
    // Both pointers null is an empty chain: it succeeds and changes nothing.
    EXPECT_EQ(free_keyfile_elem(ctx.get(), nullptr, nullptr), 1);
    EXPECT_EQ(get_keyfile_elem_free_count(ctx.get()), 5u);
    // The proper chain a to b returns both records: 5 + 2 = 7.
    EXPECT_EQ(free_keyfile_elem(ctx.get(), a, b), 1);
    EXPECT_EQ(get_keyfile_elem_free_count(ctx.get()), 7u);

    keyfile_name_elem* n = nullptr;
    ASSERT_EQ(get_keyfile_name_elem(ctx.get(), &n, 1), 1);
    // The name pool checks the same null pairing as the candidate pool and prints its own function
    // name.
    out = run([&] { return free_keyfile_name_elem(ctx.get(), nullptr, n); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\nLast and first must both be null or not null in free_keyfile_name_elem()\n");
    out = run([&] { return get_keyfile_name_elem(ctx.get(), nullptr, 1); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\nInvalid arguments passed to get_keyfile_name_elem()\n");
    // A null out-pointer is refused by both getters, each with a message naming its function.
    out = run([&] { return get_keyfile_elem(ctx.get(), nullptr, 1); }, &rc);
    EXPECT_EQ(out, "\nInvalid arguments passed to get_keyfile_elem()\n");
    free_mem_blocks(ctx.get());
}

TEST(keyfile_pools, a_failed_block_allocation_is_reported) {
    auto ctx = keyfile_context();
    // The next allocation is made to fail. The setting is reset to -1 right after the call so that
    // later allocations succeed again.
    set_mem_alloc_failure_after(0);
    u8 rc = 1;
    keyfile_name_elem* n = nullptr;
    std::string out = run([&] { return get_keyfile_name_elem(ctx.get(), &n, 1); }, &rc);
    set_mem_alloc_failure_after(-1);
    // The failure gives rc 0, leaves n null and prints the chunk message.
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(n, nullptr);
    EXPECT_NE(out.find("Could not allocate keyfile_name_elem chunk in get_keyfile_name_elem()"),
              std::string::npos);
}

// These elements are still in use and were never freed, so this shows that the clean callbacks
// wipe live data as well.
TEST(keyfile_pools, name_elements_in_use_are_wiped_when_the_pool_is_cleaned) {
    auto ctx = keyfile_context();
    keyfile_name_elem* n = nullptr;
    keyfile_elem* k = nullptr;
    ASSERT_EQ(get_keyfile_name_elem(ctx.get(), &n, 1), 1);
    ASSERT_EQ(get_keyfile_elem(ctx.get(), &k, 1), 1);
    std::strcpy(n->name, "/home/user/private/keyfile");
    k->name_elem = n;
    k->size = 999;
    // The teardown runs these callbacks just before the blocks are freed.
    EXPECT_EQ(clean_keyfile_name_elems(ctx.get()), 1);
    EXPECT_EQ(clean_keyfile_elems(ctx.get()), 1);
    // Every byte of the name is zero afterwards, and the candidate's link and size are cleared.
    EXPECT_EQ(std::count(n->name, n->name + keyfile_name_size, 0), keyfile_name_size);
    EXPECT_EQ(k->name_elem, nullptr);
    EXPECT_EQ(k->size, 0);
    // The cleaners also reset the pool counts to zero, as the teardown does.
    EXPECT_EQ(get_keyfile_name_elem_alloc_count(ctx.get()), 0u);
    EXPECT_EQ(get_keyfile_elem_alloc_count(ctx.get()), 0u);
    EXPECT_EQ(get_keyfile_elem_free_count(ctx.get()), 0u);
    free_mem_blocks(ctx.get());
}

// After free_mem_blocks both pools report zero, and the next take carves a new block of 7 from
// scratch.
TEST(keyfile_pools, teardown_empties_both_pools_and_they_start_again) {
    auto ctx = keyfile_context();
    keyfile_elem* k = nullptr;
    keyfile_name_elem* n = nullptr;
    ASSERT_EQ(get_keyfile_elem(ctx.get(), &k, 1), 1);
    ASSERT_EQ(get_keyfile_name_elem(ctx.get(), &n, 1), 1);
    ASSERT_EQ(get_keyfile_name_elem(ctx.get(), &n, 1), 1);
    free_mem_blocks(ctx.get());
    EXPECT_EQ(get_keyfile_elem_alloc_count(ctx.get()), 0u);
    EXPECT_EQ(get_keyfile_name_elem_alloc_count(ctx.get()), 0u);
    EXPECT_EQ(get_keyfile_name_elem_free_count(ctx.get()), 0u);
    ASSERT_EQ(get_keyfile_elem(ctx.get(), &k, 1), 1);
    EXPECT_EQ(get_keyfile_elem_alloc_count(ctx.get()), 7u);
    free_mem_blocks(ctx.get());
}

// With a null context the count is 0 and a message naming the function is printed.
TEST(keyfile_pools, null_context_is_reported_by_name) {
    std::string out = capture_stdout([] { EXPECT_EQ(get_keyfile_elem_free_count(nullptr), 0u); });
    EXPECT_EQ(out, "\nget_keyfile_elem_free_count: Invalid null global context pointer\n");
}

// ---- special entries and comparators -----------------------------------------------------------

TEST(keyfile_entries, special_entries_are_a_letter_and_two_colons) {
    auto ctx = keyfile_context();
    struct row {
        const char* entry;
        u8 special;
    };
    // An entry is special when its first byte is an ASCII letter of either case and "::" follows;
    // anything after that is allowed, even nothing, as "C::" shows. Digits, an underscore, a
    // leading slash, a single colon and a two-byte UTF-8 letter are not special.
    const row rows[] = {
        {"b::x", 1}, {"B::x", 1},        {"C::", 1},   {"z::any text", 1}, {"1::x", 0},
        {"::x", 0},  {"B:x", 0},         {"B", 0},     {"B:", 0},          {"/B::x", 0},
        {"_::x", 0}, {"\xc3\xa9::x", 0}, {"a.dat", 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.entry);
        // The flag starts at 7 so that the test sees the call set it to exactly 0 or 1.
        u8 special = 7;
        ASSERT_EQ(is_special_entry(ctx.get(), r.entry, &special), 1);
        EXPECT_EQ(special, r.special);
    }
}

// The checks run in a fixed order: the null name first, then the empty name, then the null flag
// pointer. Each prints its own message and returns 0, and rc holds the last call's result.
TEST(keyfile_entries, special_entry_test_checks_pointer_then_emptiness_then_flag) {
    auto ctx = keyfile_context();
    u8 rc = 1;
    u8 flag = 0;
    EXPECT_EQ(run([&] { return is_special_entry(ctx.get(), nullptr, nullptr); }, &rc),
              "\nis_special_entry(): Invalid null keyfile name pointer\n");
    EXPECT_EQ(run([&] { return is_special_entry(ctx.get(), "", nullptr); }, &rc),
              "\nis_special_entry(): Keyfile name may not be a null string\n");
    EXPECT_EQ(run([&] { return is_special_entry(ctx.get(), "x", nullptr); }, &rc),
              "\nis_special_entry(): Invalid null pointer to special-or-not flag\n");
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(is_special_entry(ctx.get(), "x", &flag), 1);
}

TEST(keyfile_entries, comparators_order_by_unsigned_bytes) {
    auto ctx = keyfile_context();
    // Builds the chain "B", "a", "a", "\xff", "z" so that the comparisons can cover case, equal
    // names and the high byte.
    entry_chain c = make_chain(ctx.get(), {"B", "a", "a", "\xff", "z"});
    keyfile_name_elem* B = c.first;
    keyfile_name_elem* a1 = B->next;
    keyfile_name_elem* a2 = a1->next;
    keyfile_name_elem* ff = a2->next;
    keyfile_name_elem* z = ff->next;
    int r = 9;
    // 'B' is 0x42 and 'a' is 0x61, so "B" sorts first (-1). The compare uses the byte values and
    // does not fold case.
    ASSERT_EQ(compare_keyfile_name_elements(ctx.get(), B, a1, &r), 1);
    EXPECT_EQ(r, -1);
    ASSERT_EQ(compare_keyfile_name_elements(ctx.get(), a1, a2, &r), 1);
    EXPECT_EQ(r, 0);
    // 0xFF is above 'z' (0x7A), so the result is 1. The bytes are compared as unsigned; a signed
    // char would have made 0xFF negative. Results are exactly -1, 0 or 1.
    ASSERT_EQ(compare_keyfile_name_elements(ctx.get(), ff, z, &r), 1);
    EXPECT_EQ(r, 1);

    // Stack records initialized to zero are enough here, because the candidate compare looks only
    // at each record's name_elem.
    keyfile_elem ka{};
    keyfile_elem kb{};
    ka.name_elem = z;
    kb.name_elem = ff;
    ASSERT_EQ(compare_keyfile_elements(ctx.get(), &ka, &kb, &r), 1);
    EXPECT_EQ(r, -1);
    ASSERT_EQ(compare_keyfile_elements(ctx.get(), &kb, &ka, &r), 1);
    EXPECT_EQ(r, 1);

    u8 rc = 1;
    // Null pointers are checked in this order: first element, then second element, then the result
    // pointer.
    EXPECT_EQ(
        run([&] { return compare_keyfile_elements(ctx.get(), nullptr, nullptr, nullptr); }, &rc),
        "\ncompare_keyfile_elements(): Invalid null first element pointer\n");
    EXPECT_EQ(run([&] { return compare_keyfile_elements(ctx.get(), &ka, nullptr, nullptr); }, &rc),
              "\ncompare_keyfile_elements(): Invalid null second element pointer\n");
    EXPECT_EQ(run([&] { return compare_keyfile_name_elements(ctx.get(), B, z, nullptr); }, &rc),
              "\ncompare_keyfile_name_elements(): Invalid null comparison result pointer\n");
    EXPECT_EQ(rc, 0);
    free_mem_blocks(ctx.get());
}

// ---- reading the entry list
// ------------------------------------------------------------------------

TEST(keyfile_entries, piped_lines_with_lf_or_crlf_give_the_same_list) {
    const std::vector<std::string> expected{"/keys/one.dat", "B::/srv/keys", "two words.bin",
                                            "x::note"};
    // The same four entries must come back whether lines end in LF, CRLF or a lone CR. The blank
    // line ends the list, so "not read" must never be added.
    for (const char* end : {"\n", "\r\n", "\r"}) {
        // For "\r\n", end[1] is '\n'; for "\n", end[1] is the terminator and end[0] is '\n'; only
        // "\r" falls through to "cr".
        SCOPED_TRACE(end[1] == '\n' ? "crlf" : (end[0] == '\n' ? "lf" : "cr"));
        auto ctx = keyfile_context();
        std::string text;
        for (const std::string& e : expected) {
            text += e + end;
        }
        text += end;
        text += std::string("not read") + end;
        // in is declared after ctx, so it is destroyed first and puts stdin back while the context
        // still exists.
        input_text in(ctx.get(), text);
        keyfile_name_elem* first = nullptr;
        keyfile_name_elem* last = nullptr;
        ASSERT_EQ(get_keyfile_entries(ctx.get(), &first, &last), 1);
        EXPECT_EQ(texts(first), expected);
        EXPECT_STREQ(last->name, "x::note");
        EXPECT_EQ(last->next, nullptr);
        free_mem_blocks(ctx.get());
    }
}

TEST(keyfile_entries, input_from_a_real_pipe_reads_the_same) {
    auto ctx = keyfile_context();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // A real pipe with a CRLF line, an LF line and a blank line, so the stream cannot seek.
    const std::string text = "/a/b.dat\r\nc.bin\n\n";
    // All data is written and the write end is closed before reading, so the reader sees end of
    // input instead of blocking.
    ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    std::FILE* f = ::fdopen(fds[0], "r");
    set_input_file_pointer(ctx.get(), f);
    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    ASSERT_EQ(get_keyfile_entries(ctx.get(), &first, &last), 1);
    set_input_file_pointer(ctx.get(), stdin);
    // fclose also closes the read descriptor that fdopen wrapped.
    std::fclose(f);
    EXPECT_EQ(texts(first), (std::vector<std::string>{"/a/b.dat", "c.bin"}));
    free_mem_blocks(ctx.get());
}

TEST(keyfile_entries, an_empty_first_line_or_no_input_gives_an_empty_list) {
    for (const char* text : {"\n", "\r\n", ""}) {
        auto ctx = keyfile_context();
        input_text in(ctx.get(), text);
        // The outputs hold a value before the call, so the test shows that get_keyfile_entries
        // itself writes null to both.
        keyfile_name_elem* first = get_crypt(ctx.get())->keyfile_name_free_first;
        keyfile_name_elem* last = first;
        ASSERT_EQ(get_keyfile_entries(ctx.get(), &first, &last), 1);
        EXPECT_EQ(first, nullptr);
        EXPECT_EQ(last, nullptr);
        // No name block is carved for an empty list: the name pool's alloc count stays 0.
        EXPECT_EQ(get_keyfile_name_elem_alloc_count(ctx.get()), 0u);
    }
}

TEST(keyfile_entries, the_last_line_may_end_at_end_of_input) {
    auto ctx = keyfile_context();
    // The last line "b.dat" has no newline and ends at end of input, yet it is still taken.
    input_text in(ctx.get(), "a.dat\nb.dat");
    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    ASSERT_EQ(get_keyfile_entries(ctx.get(), &first, &last), 1);
    EXPECT_EQ(texts(first), (std::vector<std::string>{"a.dat", "b.dat"}));
    free_mem_blocks(ctx.get());
}

TEST(keyfile_entries, the_512th_plain_entry_ends_the_list) {
    auto ctx = keyfile_context();
    std::string text;
    // Every 100th plain line is followed by a special one. The limit of 512 counts plain entries
    // only, so the list holds p1..p512 plus the 5 specials that follow p100 to p500.
    for (int i = 1; i <= 520; ++i) {
        text += "p" + std::to_string(i) + "\n";
        if (i % 100 == 0) {
            text += "s::special " + std::to_string(i) + "\n";
        }
    }
    input_text in(ctx.get(), text);
    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    ASSERT_EQ(get_keyfile_entries(ctx.get(), &first, &last), 1);
    std::vector<std::string> got = texts(first);
    EXPECT_EQ(got.size(), 517u); // 512 plain and the 5 special ones among them
    EXPECT_STREQ(last->name, "p512");
    // Nothing beyond the limit was read: the next line is still waiting.
    char next[16] = {};
    u8 eof = 0;
    // p513 is the next line read from the stream, which shows the reader stopped right after p512.
    ASSERT_EQ(get_key_entry_stdin(ctx.get(), next, sizeof next, &eof), 1);
    EXPECT_STREQ(next, "p513");
    free_mem_blocks(ctx.get());
}

TEST(keyfile_entries, the_1024th_entry_ends_a_list_of_mostly_special_entries) {
    auto ctx = keyfile_context();
    std::string text;
    for (int i = 1; i <= 1100; ++i) {
        text += (i % 4 == 1 ? "p" : "s::") + std::to_string(i) + "\n";
    }
    input_text in(ctx.get(), text);
    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    ASSERT_EQ(get_keyfile_entries(ctx.get(), &first, &last), 1);
    EXPECT_EQ(texts(first).size(), 1024u);
    EXPECT_STREQ(last->name, "s::1024");
    free_mem_blocks(ctx.get());
}

TEST(keyfile_entries, test_limits_replace_the_fixed_ones_when_switched_on) {
    auto ctx = keyfile_context();
    crypt_context* crypt = get_crypt(ctx.get());
    // These limits of 2 plain and 3 in total apply only while use_test_limits is set. None of the
    // lists here are freed; free_mem_blocks at the end takes them back.
    crypt->keyfile_soft_max = 2;
    crypt->keyfile_hard_max = 3;
    {
        input_text in(ctx.get(), "a\nb\nc\n\n");
        keyfile_name_elem* first = nullptr;
        keyfile_name_elem* last = nullptr;
        ASSERT_EQ(get_keyfile_entries(ctx.get(), &first, &last), 1);
        EXPECT_EQ(texts(first).size(), 3u); // the fields are ignored while the flag is off
    }
    crypt->use_test_limits = 1;
    {
        input_text in(ctx.get(), "a\nb\nc\n\n");
        keyfile_name_elem* first = nullptr;
        keyfile_name_elem* last = nullptr;
        ASSERT_EQ(get_keyfile_entries(ctx.get(), &first, &last), 1);
        // The plain limit of 2 stops the list after "b", and "c" is never read into it.
        EXPECT_EQ(texts(first), (std::vector<std::string>{"a", "b"}));
    }
    {
        input_text in(ctx.get(), "x::1\nx::2\nx::3\nx::4\n\n");
        keyfile_name_elem* first = nullptr;
        keyfile_name_elem* last = nullptr;
        ASSERT_EQ(get_keyfile_entries(ctx.get(), &first, &last), 1);
        // Four special lines hit the total limit of 3, while the plain limit does not apply to
        // them.
        EXPECT_EQ(texts(first).size(), 3u);
    }
    free_mem_blocks(ctx.get());
}

TEST(keyfile_entries, lines_up_to_4091_characters_are_taken_and_longer_ones_refused) {
    auto ctx = keyfile_context();
    // 4091 characters is the longest line that is accepted.
    const std::string longest(4091, 'k');
    {
        input_text in(ctx.get(), longest + "\n\n");
        keyfile_name_elem* first = nullptr;
        keyfile_name_elem* last = nullptr;
        ASSERT_EQ(get_keyfile_entries(ctx.get(), &first, &last), 1);
        EXPECT_EQ(texts(first), std::vector<std::string>{longest});
    }
    // Counts the name elements still held by the first list, which is kept, so that the failure
    // below can be shown to give back only its own elements.
    const u32 taken =
        get_keyfile_name_elem_alloc_count(ctx.get()) - get_keyfile_name_elem_free_count(ctx.get());
    // Entry 2 is one character too long. The whole read fails, and the "first.dat" element read
    // before it is returned to the pool.
    input_text in(ctx.get(), "first.dat\n" + longest + "x\n\n");
    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    u8 rc = 1;
    std::string out = run([&] { return get_keyfile_entries(ctx.get(), &first, &last); }, &rc);
    EXPECT_EQ(rc, 0);
    // On failure both out-pointers are null, not a partial list.
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(last, nullptr);
    EXPECT_NE(out.find("longer than the maximum of 4091"), std::string::npos);
    // The message names the entry by its number and the limit it broke.
    EXPECT_NE(out.find("\nget_keyfile_entries(): Keyfile entry 2 is longer than 4091 bytes, the "
                       "most a keyfile entry may hold\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("[interactive]"), std::string::npos) << out;
    // The entry read before the failure went back to the pool, wiped.
    EXPECT_EQ(get_keyfile_name_elem_alloc_count(ctx.get()) -
                  get_keyfile_name_elem_free_count(ctx.get()),
              taken);
    free_mem_blocks(ctx.get());
}

// In interactive mode the exact prompt is printed before reading. rc starts at 0 so the test sees
// the call set it to 1.
TEST(keyfile_entries, interactive_mode_shows_how_to_end_the_list) {
    auto ctx = keyfile_context(1);
    input_text in(ctx.get(), "k.dat\n\n");
    keyfile_name_elem* first = nullptr;
    keyfile_name_elem* last = nullptr;
    u8 rc = 0;
    std::string out = run([&] { return get_keyfile_entries(ctx.get(), &first, &last); }, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(out, "\n\nEnter Keyfile names, one per line.\nEnter an empty line after last "
                   "keyfile name.\n\n");
    EXPECT_EQ(texts(first), std::vector<std::string>{"k.dat"});
    free_mem_blocks(ctx.get());
}

TEST(keyfile_entries, bad_out_pointers_are_named) {
    auto ctx = keyfile_context();
    keyfile_name_elem* p = nullptr;
    u8 rc = 1;
    // A null out-pointer for first or last is refused, and the message names which one.
    EXPECT_EQ(run([&] { return get_keyfile_entries(ctx.get(), nullptr, &p); }, &rc),
              "\nget_keyfile_entries(): Invalid null first keyfile entry list pointer pointer\n");
    EXPECT_EQ(run([&] { return get_keyfile_entries(ctx.get(), &p, nullptr); }, &rc),
              "\nget_keyfile_entries(): Invalid null last keyfile entry list pointer pointer\n");
    EXPECT_EQ(rc, 0);
}

// ---- entry-list hashes
// -------------------------------------------------------------------------------

namespace {

// One vector case: its entries, and the expected hex of the forward hashes at offset 7 (a) and the
// backward hashes at offset 13 (b).
struct hash_case {
    std::string name;
    std::vector<std::string> entries;
    std::string a;
    std::string b;
};

const char* vector_file = "keyfile_list_hashes.vec";

// Leading blank and '#' lines are kept verbatim in *header so that a regeneration can write them
// back. After the first other line, such lines are skipped. A "Case = " line starts a case, and
// the Entry, A and B lines that follow fill it. "A =" with no value gives an empty string, because
// the space after '=' is optional. Any other line fails the test, and only its first 40 characters
// are shown.
std::vector<hash_case> read_hash_cases(std::string* header) {
    std::ifstream in(std::string(TAMRO_TEST_DATA_DIR) + "/" + vector_file, std::ios::binary);
    EXPECT_TRUE(in.good()) << vector_file;
    std::vector<hash_case> cases;
    std::string line;
    bool in_header = true;
    while (std::getline(in, line)) {
        if (in_header && (line.empty() || line[0] == '#')) {
            *header += line + "\n";
            continue;
        }
        in_header = false;
        if (line.empty() || line[0] == '#') {
            continue;
        }
        // Returns the text after the key when the line starts with it, and null otherwise.
        auto value = [&](const char* key) -> const char* {
            const std::size_t n = std::strlen(key);
            return line.compare(0, n, key) == 0 ? line.c_str() + n : nullptr;
        };
        if (const char* v = value("Case = ")) {
            cases.push_back({v, {}, {}, {}});
        } else if (const char* v = value("Entry = ")) {
            cases.back().entries.emplace_back(v);
        } else if (const char* v = value("A =")) {
            cases.back().a = std::string(v + (*v == ' ' ? 1 : 0));
        } else if (const char* v = value("B =")) {
            cases.back().b = std::string(v + (*v == ' ' ? 1 : 0));
        } else {
            ADD_FAILURE() << "unexpected line: " << line.substr(0, 40);
        }
    }
    return cases;
}

} // namespace

// Pins the key derivation: the arrays of stored keys depend on every byte.
TEST(keyfile_hashes, golden_vectors) {
    auto ctx = keyfile_context();
    std::string header;
    std::vector<hash_case> cases = read_hash_cases(&header);
    ASSERT_GE(cases.size(), 10u);
    // When TAMRO_REGENERATE_VECTORS is set, the computed hex replaces each expected value, the
    // checks are skipped, and the file is rewritten with its original header.
    const bool regenerate = std::getenv("TAMRO_REGENERATE_VECTORS") != nullptr;
    for (hash_case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.entries.empty());
        // One context is used for every case; hashes_of returns each chain to the pool, so the
        // pool does not grow from case to case.
        hash_array a = hashes_of(ctx.get(), c.entries, 1, 7);
        hash_array b = hashes_of(ctx.get(), c.entries, 0, 13);
        if (regenerate) {
            c.a = to_hex(a.data(), a.size());
            c.b = to_hex(b.data(), b.size());
            continue;
        }
        EXPECT_EQ(to_hex(a.data(), a.size()), c.a);
        EXPECT_EQ(to_hex(b.data(), b.size()), c.b);
    }
    if (regenerate) {
        std::ofstream out(std::string(TAMRO_TEST_DATA_DIR) + "/" + vector_file, std::ios::binary);
        out << header;
        for (const hash_case& c : cases) {
            out << "Case = " << c.name << "\n";
            for (const std::string& e : c.entries) {
                out << "Entry = " << e << "\n";
            }
            out << "A = " << c.a << "\nB = " << c.b << "\n\n";
        }
    }
    free_mem_blocks(ctx.get());
}

TEST(keyfile_hashes, golden_vectors_agree_with_the_independent_model) {
    temp_dir dir;
    // The script reads the same vector file, recomputes both arrays with the Python model from the
    // data directory, and prints one "ok" or "differs" line per array.
    const std::string script = dir.file("check.py");
    write_file(script, R"(import sys
sys.path.insert(0, sys.argv[1])
from keyfile_hash_model import get_kf_list_hashes
cases, cur = [], None
for line in open(sys.argv[1] + "/keyfile_list_hashes.vec", "rb"):
    line = line.rstrip(b"\n")
    if line.startswith(b"Case = "):
        cur = {"name": line[7:], "entries": []}
        cases.append(cur)
    elif line.startswith(b"Entry = "):
        cur["entries"].append(line[8:])
    elif line.startswith(b"A = "):
        cur["A"] = line[4:].decode()
    elif line.startswith(b"B = "):
        cur["B"] = line[4:].decode()
for c in cases:
    a = get_kf_list_hashes(c["entries"], 1, 7, bytes(1024)).hex()
    b = get_kf_list_hashes(c["entries"], 0, 13, bytes(1024)).hex()
    print(c["name"].decode(), "A", "ok" if a == c["A"] else "differs")
    print(c["name"].decode(), "B", "ok" if b == c["B"] else "differs")
)");
    std::string out;
    // If the script fails, the test is skipped when python3 lacks hashlib.sha3_256. Otherwise it
    // fails and shows the script's output.
    if (run_shell("python3 '" + script + "' '" + TAMRO_TEST_DATA_DIR + "' 2>&1", &out) != 0) {
        if (run_shell("python3 -c 'import hashlib; hashlib.sha3_256' 2>/dev/null") != 0) {
            GTEST_SKIP() << "python3 with SHA-3 is not available";
        }
        FAIL() << out;
    }
    std::string header;
    const std::size_t cases = read_hash_cases(&header).size();
    // Each case prints two lines, so the line count shows that every case in the file was checked.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(2 * cases)) << out;
    EXPECT_EQ(out.find("differs"), std::string::npos) << out;
}

TEST(keyfile_hashes, an_empty_list_keeps_the_fill_bytes_and_empty_entries_give_zeros) {
    auto ctx = keyfile_context();
    hash_array a{};
    a.fill(0xA5);
    // A null list is an empty list: the call succeeds and all 1024 fill bytes stay 0xA5.
    ASSERT_EQ(get_kf_list_hashes(ctx.get(), nullptr, 1, 7, a.data()), 1);
    EXPECT_EQ(std::count(a.begin(), a.end(), 0xA5), 1024);
    // A list of empty entries is not an empty list: no block is hashed and the
    // array takes the accumulator's start.
    EXPECT_EQ(hashes_of(ctx.get(), {"", ""}, 1, 7), hash_array{});
    // An empty entry in the middle adds nothing, because entries are joined without a separator.
    EXPECT_EQ(hashes_of(ctx.get(), {"abc", "", "defg"}, 0, 13),
              hashes_of(ctx.get(), {"abc", "defg"}, 0, 13));
    free_mem_blocks(ctx.get());
}

TEST(keyfile_hashes, each_entry_is_rotated_forward_or_read_backwards) {
    auto ctx = keyfile_context();
    // Forward with offset 7 is the text rotated left by 7; backward with offset
    // 13 starts at position 12 mod 10 = 2 and runs backwards.
    EXPECT_EQ(hashes_of(ctx.get(), {"abcdefghij"}, 1, 7),
              hashes_of(ctx.get(), {"hijabcdefg"}, 1, 0));
    EXPECT_EQ(hashes_of(ctx.get(), {"abcdefghij"}, 0, 13),
              hashes_of(ctx.get(), {"cbajihgfed"}, 1, 0));
    // At offset 0 going forward, the result is just the plain checksum stream of the text.
    EXPECT_EQ(hashes_of(ctx.get(), {"abcdefghij"}, 1, 0), stream_of(ctx.get(), "abcdefghij"));
    // Entries run together without a separator.
    EXPECT_EQ(hashes_of(ctx.get(), {"abc", "defg"}, 1, 0), stream_of(ctx.get(), "abcdefg"));
    // The index sums are 32-bit and wrap before the remainder is taken: with
    // offset 2^32 - 1 on a text of 10, forward reads position 5 and then 0, 1,
    // ...; backward reads 8 down to 0 and then (2^32 - 1) mod 10 = 5.
    EXPECT_EQ(hashes_of(ctx.get(), {"abcdefghij"}, 1, 0xFFFFFFFFu),
              hashes_of(ctx.get(), {"fabcdefghi"}, 1, 0));
    EXPECT_EQ(hashes_of(ctx.get(), {"abcdefghij"}, 0, 0xFFFFFFFFu),
              hashes_of(ctx.get(), {"ihgfedcbaf"}, 1, 0));
    free_mem_blocks(ctx.get());
}

TEST(keyfile_hashes, full_blocks_and_the_partial_one_are_xored) {
    auto ctx = keyfile_context();
    std::string text(1500, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) {
        // 1500 printable bytes: (i * 7) % 90 keeps each one between '!' and 'z'. The first 1024
        // bytes form one full block and the last 476 the partial one.
        text[i] = static_cast<char>('!' + (i * 7) % 90);
    }
    EXPECT_EQ(hashes_of(ctx.get(), {text}, 1, 0),
              xor_of(stream_of(ctx.get(), std::string_view(text).substr(0, 1024)),
                     stream_of(ctx.get(), std::string_view(text).substr(1024))));
    // Exactly 1024 bytes make one stream and no partial block.
    const std::string quarter(256, 'q');
    // Four entries of 256 bytes make exactly 1024 bytes, so there is a single stream with nothing
    // XORed into it.
    EXPECT_EQ(hashes_of(ctx.get(), {quarter, quarter, quarter, quarter}, 1, 0),
              stream_of(ctx.get(), quarter + quarter + quarter + quarter));
    free_mem_blocks(ctx.get());
}

TEST(keyfile_hashes, one_changed_character_or_a_new_order_changes_both_arrays) {
    auto ctx = keyfile_context();
    const std::vector<std::string> base{"/keys/alpha.dat", "B::/srv", "relative/beta.bin"};
    // The variants are: the last character changed, the special entry's letter in the other case,
    // the first two entries swapped, and the last entry dropped.
    std::vector<std::vector<std::string>> variants{
        {"/keys/alpha.dat", "B::/srv", "relative/beta.bim"},
        {"/keys/alpha.dat", "b::/srv", "relative/beta.bin"},
        {"B::/srv", "/keys/alpha.dat", "relative/beta.bin"},
        {"/keys/alpha.dat", "B::/srv"},
    };
    const hash_array a = hashes_of(ctx.get(), base, 1, 7);
    const hash_array b = hashes_of(ctx.get(), base, 0, 13);
    // The forward and backward arrays of the same list differ.
    EXPECT_NE(a, b);
    // Running again with the same inputs gives the same arrays, so no state is carried in the
    // context from one call to the next.
    EXPECT_EQ(hashes_of(ctx.get(), base, 1, 7), a);
    EXPECT_EQ(hashes_of(ctx.get(), base, 0, 13), b);
    for (const auto& v : variants) {
        EXPECT_NE(hashes_of(ctx.get(), v, 1, 7), a);
        EXPECT_NE(hashes_of(ctx.get(), v, 0, 13), b);
    }
    free_mem_blocks(ctx.get());
}

TEST(keyfile_hashes, a_null_array_is_refused) {
    auto ctx = keyfile_context();
    u8 rc = 1;
    // A null output array is refused even though the list itself is empty.
    EXPECT_EQ(run([&] { return get_kf_list_hashes(ctx.get(), nullptr, 1, 7, nullptr); }, &rc),
              "\nget_kf_list_hashes(): Invalid null hashes array pointer\n");
    EXPECT_EQ(rc, 0);
}

// ---- candidate lists
// ---------------------------------------------------------------------------------

TEST(keyfile_lists, freeing_a_list_returns_every_candidate_and_name) {
    auto ctx = keyfile_context();
    keyfile_list list;
    // Nine candidates, each with its own name. first, last and count are kept by hand, as
    // free_keyfile_list expects.
    for (int i = 0; i < 9; ++i) {
        keyfile_elem* k = nullptr;
        keyfile_name_elem* n = nullptr;
        ASSERT_EQ(get_keyfile_elem(ctx.get(), &k, 1), 1);
        ASSERT_EQ(get_keyfile_name_elem(ctx.get(), &n, 1), 1);
        std::snprintf(n->name, sizeof n->name, "/k/%d", i);
        k->name_elem = n;
        if (list.first == nullptr) {
            list.first = k;
        } else {
            list.last->next = k;
        }
        list.last = k;
        ++list.count;
    }
    ASSERT_EQ(free_keyfile_list(ctx.get(), &list), 1);
    EXPECT_EQ(list.first, nullptr);
    EXPECT_EQ(list.last, nullptr);
    EXPECT_EQ(list.count, 0u);
    // Nine takes carve two blocks of 7, so 14 records are allocated, and after the free all 14 are
    // free again.
    EXPECT_EQ(get_keyfile_elem_free_count(ctx.get()), get_keyfile_elem_alloc_count(ctx.get()));
    // Each candidate's name goes back with it, which gives 9 free name elements.
    EXPECT_EQ(get_keyfile_name_elem_free_count(ctx.get()), 9u);
    // Freeing the list again, now emptied, succeeds and does nothing.
    EXPECT_EQ(free_keyfile_list(ctx.get(), &list), 1);

    u8 rc = 1;
    EXPECT_EQ(run([&] { return free_keyfile_list(ctx.get(), nullptr); }, &rc),
              "\nfree_keyfile_list(): Invalid null keyfile list header pointer\n");
    keyfile_elem* k = nullptr;
    ASSERT_EQ(get_keyfile_elem(ctx.get(), &k, 1), 1);
    list.first = k;
    // With first set and last still null, free_keyfile_elem prints its pairing error, and
    // free_keyfile_list then adds its own failure line.
    EXPECT_EQ(run([&] { return free_keyfile_list(ctx.get(), &list); }, &rc),
              "\nLast and first must both be null or not null in free_keyfile_elem()\n"
              "\nfree_keyfile_list(): Failed trying to free keyfile list\n");
    EXPECT_EQ(rc, 0);
    free_mem_blocks(ctx.get());
}
