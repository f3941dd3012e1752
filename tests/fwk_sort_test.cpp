/*
 * Tests the splitting and sorting routines of fwk_sort, each against a fresh context.
 * list_to_array cuts a caller's text in place into items. sort_array orders s32 values, s64 values
 * or fixed-size string slots, using a work array the caller supplies. sort_abstract_array orders
 * an array of pointers through a comparison callback that returns 1 on success and gives the order
 * through its result pointer. cmp_recording and cmp_failing log into the globals compared and
 * calls, which each test resets before use. Refusals and failures are checked by the exact text
 * printed to stdout, with each line framed by newlines.
 */
#include "fwk/fwk_sort.h"
#include "support/test_util.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

using namespace tamro_test;

namespace {

// One table row: the text and delimiters to split, the capacity passed as max, the expected items,
// and the expected refusal message (null when the split must succeed).
struct split_case {
    std::string text;
    const char* delimiters;
    u16 max;
    std::vector<std::string> items; // empty with a message: refused
    const char* message;
};

// An element of the abstract sorts: the key decides, the sequence number shows
// whether equal keys kept their input order.
struct keyed {
    int key;
    // Input index, assigned in order by the tests, so a stable sort keeps it ascending within each
    // key.
    int seq;
};

// Ascending by key with -1, 0, 1.
u8 cmp_ascending(global_context*, const void* l, const void* r, int* result) {
    int a = static_cast<const keyed*>(l)->key;
    int b = static_cast<const keyed*>(r)->key;
    *result = a < b ? -1 : (a == b ? 0 : 1);
    // Returning 1 reports success; cmp_failing returns 0 to make the sort stop.
    return 1;
}

// Answers -2 when the left key is the smaller (the right one goes first) and -1
// when it is the greater (the left one stays first): a descending order.
u8 cmp_minus_two(global_context*, const void* l, const void* r, int* result) {
    int a = static_cast<const keyed*>(l)->key;
    int b = static_cast<const keyed*>(r)->key;
    *result = a < b ? -2 : (a == b ? 0 : -1);
    return 1;
}

// Log of (left key, right key) pairs in call order; tests clear it before each run.
std::vector<std::pair<int, int>> compared;

// Records the pair, then orders exactly as cmp_ascending does.
u8 cmp_recording(global_context* ctx, const void* l, const void* r, int* result) {
    compared.emplace_back(static_cast<const keyed*>(l)->key, static_cast<const keyed*>(r)->key);
    return cmp_ascending(ctx, l, r, result);
}

// Counts calls to cmp_failing so a test can prove the sort stopped at the first failure; reset
// before each use.
int calls = 0;
u8 cmp_failing(global_context*, const void*, const void*, int*) {
    ++calls;
    return 0;
}

// Sorts pointers into the by-value copy `in`. The keyed objects stay in place and only the pointer
// order changes.
std::vector<keyed> run_abstract(global_context* ctx, sort_compare_fn cmp, std::vector<keyed> in) {
    std::vector<void*> ptrs;
    for (keyed& k : in) {
        ptrs.push_back(&k);
    }
    u32 n = static_cast<u32>(ptrs.size());
    // Room for one pointer even when there is nothing to sort, so that the
    // arrays are never null.
    ptrs.reserve(1);
    // The work array has n + 1 entries for the same reason, so it is non-null even for n = 0.
    std::vector<void*> work(n + 1u);
    EXPECT_EQ(sort_abstract_array(ctx, cmp, ptrs.data(), work.data(), n), 1);
    std::vector<keyed> out;
    // Reading through the permuted pointers in order yields the elements in sorted order.
    for (void* p : ptrs) {
        out.push_back(*static_cast<keyed*>(p));
    }
    return out;
}

} // namespace

TEST(list_split, splits_in_place_into_items) {
    auto ctx = make_context();
    // Each delimiter character splits on its own, so "a, b" with ", " gives an empty item between
    // the comma and the space. A trailing delimiter adds an empty item, so "a:b:" needs three
    // items and exceeds a max of 2 while "a:b" fits.
    const split_case cases[] = {
        {"", ",", 4, {""}, nullptr},
        {"alpha", ",", 4, {"alpha"}, nullptr},
        {"a,,b", ",", 4, {"a", "", "b"}, nullptr},
        {"a,b,", ",", 4, {"a", "b", ""}, nullptr},
        {",,", ",", 3, {"", "", ""}, nullptr},
        {"a, b", ", ", 4, {"a", "", "b"}, nullptr},
        {" x ", ",", 4, {" x "}, nullptr},
        {"M:fwk:L5", ":", 10, {"M", "fwk", "L5"}, nullptr},
        {"a:b", ":", 2, {"a", "b"}, nullptr},
        {"a:b:c", ":", 2, {}, "Max number of elements exceeded"},
        {"a:b:", ":", 2, {}, "Max number of elements exceeded"},
        {"a", "", 2, {}, "Invalid null/empty arguments to list_to_array()"},
        {"a", ",", 0, {}, "Invalid null/empty arguments to list_to_array()"},
    };
    for (const split_case& c : cases) {
        std::vector<char> text(c.text.begin(), c.text.end());
        text.push_back('\0');
        std::vector<char*> items(c.max + 1u, nullptr);
        // Seeded with a value no case expects, so a success that left count unwritten fails the
        // size check.
        u16 count = 99;
        u8 rc = 0;
        // Refusals are printed, so stdout is captured and compared as newline, message, newline.
        std::string out = capture_stdout([&] {
            rc = list_to_array(ctx.get(), text.data(), items.data(), c.max, &count, c.delimiters);
        });
        if (c.message != nullptr) {
            EXPECT_EQ(rc, 0) << c.text;
            EXPECT_EQ(out, std::string("\n") + c.message + "\n") << c.text;
            continue;
        }
        ASSERT_EQ(rc, 1) << c.text;
        ASSERT_EQ(count, c.items.size()) << c.text;
        for (u16 i = 0; i < count; ++i) {
            EXPECT_EQ(std::string(items[i]), c.items[i]) << c.text << " item " << i;
            // The items live inside the caller's text.
            EXPECT_GE(items[i], text.data());
            EXPECT_LT(items[i], text.data() + text.size());
        }
    }
    // The table cannot hold a null text, so that refusal is checked separately.
    u16 count = 0;
    char* items[2];
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(list_to_array(ctx.get(), nullptr, items, 2, &count, ","), 0); });
    EXPECT_EQ(out, "\nInvalid null/empty arguments to list_to_array()\n");
}

TEST(sort_array_kinds, sorts_integers_and_strings_ascending) {
    auto ctx = make_context();
    std::array<s32, 4> a{3, -1, 3, 0};
    std::array<s32, 4> wa{};
    ASSERT_EQ(sort_array(ctx.get(), SORT_TYPE_S32, a.data(), wa.data(), 4), 1);
    EXPECT_EQ(a, (std::array<s32, 4>{-1, 0, 3, 3}));

    // Values on both sides of 2^32 plus both extremes, which a 32-bit or subtracting comparison
    // would misorder.
    std::array<s64, 6> b{s64{1} << 32, 0, (s64{1} << 32) - 1, -1, INT64_MAX, INT64_MIN};
    std::array<s64, 6> wb{};
    ASSERT_EQ(sort_array(ctx.get(), SORT_TYPE_S64, b.data(), wb.data(), 6), 1);
    EXPECT_EQ(b,
              (std::array<s64, 6>{INT64_MIN, -1, 0, (s64{1} << 32) - 1, s64{1} << 32, INT64_MAX}));

    // Byte order: upper case before lower case, high bytes last, a prefix first.
    const char* words[] = {"a", "B", "abc", "\xe9t\xe9", "ab", "", "B"};
    constexpr u32 n = 7;
    // Each string sits in a slot of sort_string_slot_size chars, and the sort moves whole slots;
    // every word must fit with its terminator.
    std::vector<std::array<char, sort_string_slot_size>> slots(n), work(n);
    for (u32 i = 0; i < n; ++i) {
        std::strcpy(slots[i].data(), words[i]);
    }
    ASSERT_EQ(sort_array(ctx.get(), SORT_TYPE_STRING, slots.data(), work.data(), n), 1);
    std::vector<std::string> got;
    for (auto& s : slots) {
        got.emplace_back(s.data());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"", "B", "B", "a", "ab", "abc", "\xe9t\xe9"}));
}

TEST(sort_array_kinds, agrees_with_std_sort_on_random_input) {
    auto ctx = make_context();
    // A fixed seed keeps the random inputs the same from run to run.
    std::mt19937 gen(12345);
    for (u32 n : {0u, 1u, 2u, 3u, 7u, 64u, 1000u, 4097u}) {
        // One spare element, so that the arrays are never null.
        std::vector<s32> a(n + 1);
        std::vector<s64> b(n + 1);
        for (u32 i = 0; i < n; ++i) {
            // Keys in -25..24, so larger arrays have many duplicates.
            a[i] = static_cast<s32>(gen() % 50) - 25;
            // Two 32-bit draws are joined to cover the full 64-bit range, signs included.
            b[i] = static_cast<s64>((u64{gen()} << 32) | gen());
        }
        std::vector<s32> wa(n + 1);
        std::vector<s64> wb(n + 1);
        auto ea = a;
        auto eb = b;
        // The spare last element is left out of the reference sort; comparing the whole vectors
        // then also checks that sort_array left the spare untouched.
        std::sort(ea.begin(), ea.end() - 1);
        std::sort(eb.begin(), eb.end() - 1);
        ASSERT_EQ(sort_array(ctx.get(), SORT_TYPE_S32, a.data(), wa.data(), n), 1);
        ASSERT_EQ(sort_array(ctx.get(), SORT_TYPE_S64, b.data(), wb.data(), n), 1);
        EXPECT_EQ(a, ea) << n;
        EXPECT_EQ(b, eb) << n;
    }
}

TEST(sort_array_kinds, refuses_bad_arguments_with_the_chain) {
    auto ctx = make_context();
    s32 a[2] = {2, 1};
    s32 w[2];
    struct row {
        u32 type;
        void* array;
        void* work;
        const char* message;
    };
    // Each row breaks one argument: type 1 is used where a pointer is the fault, and types 4 and 0
    // are expected to be refused.
    const row rows[] = {
        {1, nullptr, w, "\nsort_array(): Invalid null pointer to array to sort\n"},
        {1, a, nullptr, "\nsort_array(): Invalid null pointer to temporary array\n"},
        {4, a, w, "\nsort_array(): Invalid array element type 4\n"},
        {0, a, w, "\nsort_array(): Invalid array element type 0\n"},
    };
    for (const row& r : rows) {
        std::string out = capture_stdout(
            [&] { EXPECT_EQ(sort_array(ctx.get(), r.type, r.array, r.work, 2), 0); });
        EXPECT_EQ(out, r.message);
    }
    std::string out =
        capture_stdout([&] { EXPECT_EQ(top_down_merge(ctx.get(), 9, a, 0, 1, 2, w), 0); });
    EXPECT_EQ(out, "\ntop_down_merge(): Invalid array element type 9\n");
    out = capture_stdout([&] { EXPECT_EQ(sort_array(nullptr, 1, a, w, 2), 0); });
    EXPECT_EQ(out, "\nsort_array: Invalid null global context pointer\n");
}

TEST(abstract_sort, is_stable_and_matches_std_stable_sort) {
    auto ctx = make_context();
    std::mt19937 gen(777);
    for (int n : {0, 1, 2, 5, 16, 33, 500}) {
        std::vector<keyed> in;
        for (int i = 0; i < n; ++i) {
            // Keys 0..6 produce many ties, which is where stability shows.
            in.push_back({static_cast<int>(gen() % 7), i});
        }
        auto expect = in;
        std::stable_sort(expect.begin(), expect.end(),
                         [](const keyed& l, const keyed& r) { return l.key < r.key; });
        auto got = run_abstract(ctx.get(), cmp_ascending, in);
        ASSERT_EQ(got.size(), expect.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].key, expect[i].key) << n << " at " << i;
            EXPECT_EQ(got[i].seq, expect[i].seq) << n << " at " << i;
        }
    }
}

TEST(abstract_sort, minus_two_puts_the_right_element_first) {
    auto ctx = make_context();
    std::mt19937 gen(99);
    std::vector<keyed> in;
    for (int i = 0; i < 200; ++i) {
        in.push_back({static_cast<int>(gen() % 9), i});
    }
    // -2 for "left smaller" means the greater keys come first; equal keys (0)
    // keep their order.
    auto expect = in;
    std::stable_sort(expect.begin(), expect.end(),
                     [](const keyed& l, const keyed& r) { return l.key > r.key; });
    auto got = run_abstract(ctx.get(), cmp_minus_two, in);
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].key, expect[i].key) << i;
        EXPECT_EQ(got[i].seq, expect[i].seq) << i;
    }
}

TEST(abstract_sort, splits_at_the_lower_half_and_compares_in_a_fixed_order) {
    auto ctx = make_context();
    compared.clear();
    run_abstract(ctx.get(), cmp_recording, {{3, 0}, {2, 1}, {1, 2}});
    // [0,3) splits at 1: the right half [1,3) is merged first, then [0,1) with it.
    EXPECT_EQ(compared, (std::vector<std::pair<int, int>>{{2, 1}, {3, 1}, {3, 2}}));
    compared.clear();
    // Five elements split at 2. The left half {5,4} costs (5,4); the right half {3,2,1} splits at
    // 1 as in the three-element case; the final merge compares 4 against 1, 2 and 3, then copies
    // the left leftovers without comparing.
    run_abstract(ctx.get(), cmp_recording, {{5, 0}, {4, 1}, {3, 2}, {2, 3}, {1, 4}});
    EXPECT_EQ(compared, (std::vector<std::pair<int, int>>{
                            {5, 4}, {2, 1}, {3, 1}, {3, 2}, {4, 1}, {4, 2}, {4, 3}}));
}

TEST(abstract_sort, failing_comparison_stops_with_the_message_chain) {
    auto ctx = make_context();
    keyed k[4] = {{4, 0}, {3, 1}, {2, 2}, {1, 3}};
    void* ptrs[4] = {&k[0], &k[1], &k[2], &k[3]};
    // Zero-filled work pointers; any result must come from the sort itself.
    void* work[4] = {};
    calls = 0;
    std::string out = capture_stdout(
        [&] { EXPECT_EQ(sort_abstract_array(ctx.get(), cmp_failing, ptrs, work, 4), 0); });
    // The chain is printed innermost first; the first comparison happens while the left half is
    // being sorted.
    EXPECT_EQ(out, "\nabs_td_merge(): Comparison function failed!\n"
                   "\nabs_td_split_merge(): Call to abs_td_merge() failed\n"
                   "\nabs_td_split_merge(): Recursive call to abs_td_split_merge() failed [left "
                   "half]\n"
                   "\nabs_td_merge_sort(): Call to abs_td_split_merge() failed\n"
                   "\nsort_abstract_array(): Call to abs_td_merge_sort() failed\n");
    // One call shows the sort stopped at the first failed comparison.
    EXPECT_EQ(calls, 1);
    // After the failure, the caller's pointer array keeps its original order.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ptrs[i], &k[i]);
    }
    calls = 0;
    // Arrays of one or zero elements succeed without calling the comparison at all.
    EXPECT_EQ(sort_abstract_array(ctx.get(), cmp_failing, ptrs, work, 1), 1);
    EXPECT_EQ(sort_abstract_array(ctx.get(), cmp_failing, ptrs, work, 0), 1);
    EXPECT_EQ(calls, 0);

    struct row {
        sort_compare_fn cmp;
        void** array;
        void** work;
        const char* message;
    };
    // Each row passes one null argument with otherwise valid ones and expects that argument's own
    // message.
    const row rows[] = {
        {nullptr, ptrs, work,
         "\nsort_abstract_array(): Invalid null comparison function pointer\n"},
        {cmp_ascending, nullptr, work,
         "\nsort_abstract_array(): Invalid null pointer to array to sort\n"},
        {cmp_ascending, ptrs, nullptr,
         "\nsort_abstract_array(): Invalid null pointer to temporary array\n"},
    };
    for (const row& r : rows) {
        out = capture_stdout(
            [&] { EXPECT_EQ(sort_abstract_array(ctx.get(), r.cmp, r.array, r.work, 4), 0); });
        EXPECT_EQ(out, r.message);
    }
}
