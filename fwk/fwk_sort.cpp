/*
 * Splits delimited text in place and sorts arrays with stable top-down merge sorts: one for typed
 * elements (s32, s64 or 256-byte string slots) and one for pointers ordered by a caller's
 * comparison function. Each routine checks its context and arguments, reports a failure through
 * fwk_error or fwk_errorf and returns 0; every caller adds a message of its own, so one failure
 * leaves a chain of reports. The split step halves [begin, end) recursively, merges the two sorted
 * halves into the same positions of the work array and copies that range back. So `work` must be
 * as long as the array, and it is indexed with the same positions. On ties the left element is
 * taken, which is what makes both sorts stable.
 */
#include "fwk/fwk_sort.h"

#include <cinttypes>
#include <cstring>

namespace {

// The byte width of one element of a sort type. Unknown types give 0, and check_sort_args rejects
// a type on exactly that value.
std::size_t element_size(u32 type) {
    switch (type) {
    case SORT_TYPE_S32:
        return sizeof(s32);
    case SORT_TYPE_S64:
        return sizeof(s64);
    case SORT_TYPE_STRING:
        return sort_string_slot_size;
    default:
        return 0;
    }
}

// Widening the index to size_t before the multiply keeps index * 256 from wrapping in 32 bits on
// large string arrays.
const unsigned char* element_at(const void* array, u32 type, u32 index) {
    return static_cast<const unsigned char*>(array) + std::size_t{index} * element_size(type);
}

unsigned char* element_at(void* array, u32 type, u32 index) {
    return static_cast<unsigned char*>(array) + std::size_t{index} * element_size(type);
}

// Length of the text in a string slot; a slot without a terminator counts whole.
std::size_t slot_length(const unsigned char* slot) {
    // The search is bounded by the slot size, so a slot with no terminator is never read past its
    // 256 bytes.
    const void* end = std::memchr(slot, '\0', sort_string_slot_size);
    return end != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char*>(end) - slot)
                          : sort_string_slot_size;
}

// True when `left` may stay before `right` (left <= right).
bool left_first(u32 type, const unsigned char* left, const unsigned char* right) {
    switch (type) {
    case SORT_TYPE_S32: {
        // Elements are copied out with memcpy, so no alignment of the untyped array is assumed.
        s32 a = 0;
        s32 b = 0;
        std::memcpy(&a, left, sizeof a);
        std::memcpy(&b, right, sizeof b);
        // Using <= rather than < makes equal values return true. top_down_merge then takes the
        // left one, so equal keys keep their input order.
        return a <= b;
    }
    case SORT_TYPE_S64: {
        s64 a = 0;
        s64 b = 0;
        std::memcpy(&a, left, sizeof a);
        std::memcpy(&b, right, sizeof b);
        return a <= b;
    }
    default: {
        // Byte order of unsigned characters, as the runtime's string comparison.
        std::size_t la = slot_length(left);
        std::size_t lb = slot_length(right);
        // The common prefix decides first. When it ties, the shorter text goes first, so "ab"
        // sorts before "abc". Equal texts return true, which keeps the left one first.
        int c = std::memcmp(left, right, la < lb ? la : lb);
        return c < 0 || (c == 0 && la <= lb);
    }
    }
}

// The three argument checks that every building block of sort_array makes,
// reported under its own name.
u8 check_sort_args(global_context* ctx, const char* routine, u32 type, const void* array,
                   const void* work) {
    if (array == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null pointer to array to sort", routine);
        return 0;
    }
    if (work == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null pointer to temporary array", routine);
        return 0;
    }
    if (element_size(type) == 0) {
        fwk_errorf(ctx, "%s(): Invalid array element type %" PRIu32, routine, type);
        return 0;
    }
    return 1;
}

u8 check_abs_sort_args(global_context* ctx, const char* routine, sort_compare_fn cmp,
                       const void* array, const void* work) {
    if (cmp == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null comparison function pointer", routine);
        return 0;
    }
    if (array == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null pointer to array to sort", routine);
        return 0;
    }
    if (work == nullptr) {
        fwk_errorf(ctx, "%s(): Invalid null pointer to temporary array", routine);
        return 0;
    }
    return 1;
}

// The split point: the integer half of begin + end (no 32-bit overflow).
u32 middle_of(u32 begin, u32 end) {
    // For example, begin 4000000000 and end 4000000002 would wrap as a u32 sum; in 64 bits the
    // middle is 4000000001. For [0, 5) the middle is 2, giving a left half of 2 and a right half
    // of 3.
    return static_cast<u32>((u64{begin} + u64{end}) / 2);
}

} // namespace

u8 list_to_array(global_context* ctx, char* text, char** items, u16 max, u16* count,
                 const char* delimiters) {
    if (ctx == nullptr) {
        return null_context_error("list_to_array");
    }
    if (text == nullptr || items == nullptr || max == 0 || count == nullptr ||
        delimiters == nullptr || delimiters[0] == '\0') {
        fwk_error(ctx, "Invalid null/empty arguments to list_to_array()");
        return 0;
    }
    // Trace: "a,,b" with delimiters "," and max 3 yields "a", "" and "b", with count 3. With max 2
    // the final check fails. On a failure the delimiters already passed have been overwritten with
    // NULs and *count is left as it was.
    u16 stored = 0;
    char* start = text;
    for (char* p = text; *p != '\0'; ++p) {
        if (std::strchr(delimiters, *p) == nullptr) {
            continue;
        }
        // The check runs before the store, so text with max or more delimiters fails before
        // anything is written at items[max].
        if (stored >= max) {
            fwk_error(ctx, "Max number of elements exceeded");
            return 0;
        }
        *p = '\0';
        items[stored++] = start;
        start = p + 1;
    }
    // The last item, possibly empty (an empty text is one empty item).
    if (stored >= max) {
        fwk_error(ctx, "Max number of elements exceeded");
        return 0;
    }
    items[stored++] = start;
    *count = stored;
    return 1;
}

u8 copy_array_for_sort(global_context* ctx, u32 type, const void* from, u32 begin, u32 end,
                       void* to) {
    if (ctx == nullptr) {
        return null_context_error("copy_array_for_sort");
    }
    if (check_sort_args(ctx, "copy_array_for_sort", type, from, to) == 0) {
        return 0;
    }
    // Numeric elements have no terminator to respect, so the whole range moves in one block. When
    // end <= begin nothing is copied.
    if (type != SORT_TYPE_STRING) {
        if (end > begin) {
            std::memcpy(element_at(to, type, begin), element_at(from, type, begin),
                        std::size_t{end - begin} * element_size(type));
        }
        return 1;
    }
    // Only the text and its terminator are copied, so bytes after the terminator in the
    // destination keep their old contents. left_first reads only up to the terminator, so those
    // bytes never affect the order. A slot with no terminator is copied whole, and no terminator
    // is added.
    for (u32 i = begin; i < end; ++i) {
        const unsigned char* src = element_at(from, type, i);
        std::size_t n = slot_length(src);
        // The terminator is copied with the text; bytes after it are not.
        std::memcpy(element_at(to, type, i), src, n < sort_string_slot_size ? n + 1 : n);
    }
    return 1;
}

u8 top_down_merge(global_context* ctx, u32 type, void* array, u32 begin, u32 middle, u32 end,
                  void* work) {
    if (ctx == nullptr) {
        return null_context_error("top_down_merge");
    }
    if (check_sort_args(ctx, "top_down_merge", type, array, work) == 0) {
        return 0;
    }
    u32 left = begin;
    u32 right = middle;
    // Reads from `array` and writes to `work` at the same positions. The left element is taken
    // while the left half has some left and either the right half is used up or left <= right. For
    // example, [1,3] merged with [2,3] gives 1, 2, then the left 3, then the right 3.
    for (u32 j = begin; j < end; ++j) {
        u32 take = 0;
        if (left < middle && (right >= end || left_first(type, element_at(array, type, left),
                                                         element_at(array, type, right)))) {
            take = left++;
        } else {
            take = right++;
        }
        std::memcpy(element_at(work, type, j), element_at(array, type, take), element_size(type));
    }
    return 1;
}

u8 top_down_split_merge(global_context* ctx, u32 type, void* array, u32 begin, u32 end,
                        void* work) {
    if (ctx == nullptr) {
        return null_context_error("top_down_split_merge");
    }
    if (check_sort_args(ctx, "top_down_split_merge", type, array, work) == 0) {
        return 0;
    }
    // Ranges of 0 or 1 elements are already sorted. Testing end <= begin first stops end - begin
    // from wrapping to a huge count when the range is reversed.
    if (end <= begin || end - begin < 2) {
        return 1;
    }
    u32 middle = middle_of(begin, end);
    if (top_down_split_merge(ctx, type, array, begin, middle, work) == 0) {
        fwk_error(ctx, "top_down_split_merge(): Recursive call to top_down_split_merge() failed "
                       "[left half]");
        return 0;
    }
    if (top_down_split_merge(ctx, type, array, middle, end, work) == 0) {
        fwk_error(ctx, "top_down_split_merge(): Recursive call to top_down_split_merge() failed "
                       "[right half]");
        return 0;
    }
    // Both halves are now sorted in `array`. Merging into `work` and copying back leaves [begin,
    // end) sorted in `array`, which the level above expects. Positions of `work` outside the range
    // are untouched, so a single work array serves every level of the recursion.
    if (top_down_merge(ctx, type, array, begin, middle, end, work) == 0) {
        fwk_error(ctx, "top_down_split_merge(): Recursive call to top_down_merge() failed");
        return 0;
    }
    if (copy_array_for_sort(ctx, type, work, begin, end, array) == 0) {
        fwk_error(ctx, "top_down_split_merge(): Recursive call to copy_array_for_sort() failed");
        return 0;
    }
    return 1;
}

u8 top_down_merge_sort(global_context* ctx, u32 type, void* array, void* work, u32 count) {
    if (ctx == nullptr) {
        return null_context_error("top_down_merge_sort");
    }
    if (check_sort_args(ctx, "top_down_merge_sort", type, array, work) == 0) {
        return 0;
    }
    // A count of 0 or 1 returns at once from the split step.
    if (top_down_split_merge(ctx, type, array, 0, count, work) == 0) {
        fwk_error(ctx, "top_down_merge_sort(): Call to top_down_split_merge() failed");
        return 0;
    }
    return 1;
}

u8 sort_array(global_context* ctx, u32 type, void* array, void* work, u32 count) {
    if (ctx == nullptr) {
        return null_context_error("sort_array");
    }
    if (check_sort_args(ctx, "sort_array", type, array, work) == 0) {
        return 0;
    }
    if (top_down_merge_sort(ctx, type, array, work, count) == 0) {
        fwk_error(ctx, "sort_array(): Call to top_down_merge_sort() failed");
        return 0;
    }
    return 1;
}

u8 copy_array_for_abs_sort(global_context* ctx, void* const* from, u32 begin, u32 end, void** to) {
    if (ctx == nullptr) {
        return null_context_error("copy_array_for_abs_sort");
    }
    if (from == nullptr) {
        fwk_error(ctx, "copy_array_for_abs_sort(): Invalid null pointer to array to sort");
        return 0;
    }
    if (to == nullptr) {
        fwk_error(ctx, "copy_array_for_abs_sort(): Invalid null pointer to temporary array");
        return 0;
    }
    // Only the pointers are copied, never the objects they point to.
    for (u32 i = begin; i < end; ++i) {
        to[i] = from[i];
    }
    return 1;
}

u8 abs_td_merge(global_context* ctx, sort_compare_fn cmp, void** array, u32 begin, u32 middle,
                u32 end, void** work) {
    if (ctx == nullptr) {
        return null_context_error("abs_td_merge");
    }
    if (check_abs_sort_args(ctx, "abs_td_merge", cmp, array, work) == 0) {
        return 0;
    }
    u32 left = begin;
    u32 right = middle;
    for (u32 j = begin; j < end; ++j) {
        bool take_left = false;
        // The comparison is called only while both halves still have elements. Once one half is
        // used up, the rest come from the other half with no further calls. A result of 1 or -2
        // takes the right element.
        if (left < middle && right < end) {
            int result = 0;
            // A failed comparison stops the merge at once. Because the merge writes only to
            // `work`, `array` still holds all of its pointers, although sub-ranges already
            // finished may have been reordered.
            if (cmp(ctx, array[left], array[right], &result) == 0) {
                fwk_error(ctx, "abs_td_merge(): Comparison function failed!");
                return 0;
            }
            // Only -1 and 0 keep the left element first; -2 and below do not.
            take_left = result == -1 || result == 0;
        } else {
            take_left = left < middle;
        }
        work[j] = take_left ? array[left++] : array[right++];
    }
    return 1;
}

u8 abs_td_split_merge(global_context* ctx, sort_compare_fn cmp, void** array, u32 begin, u32 end,
                      void** work) {
    if (ctx == nullptr) {
        return null_context_error("abs_td_split_merge");
    }
    if (check_abs_sort_args(ctx, "abs_td_split_merge", cmp, array, work) == 0) {
        return 0;
    }
    if (end <= begin || end - begin < 2) {
        return 1;
    }
    u32 middle = middle_of(begin, end);
    if (abs_td_split_merge(ctx, cmp, array, begin, middle, work) == 0) {
        fwk_error(ctx, "abs_td_split_merge(): Recursive call to abs_td_split_merge() failed "
                       "[left half]");
        return 0;
    }
    if (abs_td_split_merge(ctx, cmp, array, middle, end, work) == 0) {
        fwk_error(ctx, "abs_td_split_merge(): Recursive call to abs_td_split_merge() failed "
                       "[right half]");
        return 0;
    }
    if (abs_td_merge(ctx, cmp, array, begin, middle, end, work) == 0) {
        fwk_error(ctx, "abs_td_split_merge(): Call to abs_td_merge() failed");
        return 0;
    }
    // The result of the copy is returned as it stands, without a report of this routine's own.
    return copy_array_for_abs_sort(ctx, work, begin, end, array);
}

u8 abs_td_merge_sort(global_context* ctx, sort_compare_fn cmp, void** array, void** work,
                     u32 count) {
    if (ctx == nullptr) {
        return null_context_error("abs_td_merge_sort");
    }
    if (check_abs_sort_args(ctx, "abs_td_merge_sort", cmp, array, work) == 0) {
        return 0;
    }
    if (abs_td_split_merge(ctx, cmp, array, 0, count, work) == 0) {
        fwk_error(ctx, "abs_td_merge_sort(): Call to abs_td_split_merge() failed");
        return 0;
    }
    return 1;
}

u8 sort_abstract_array(global_context* ctx, sort_compare_fn cmp, void** array, void** work,
                       u32 count) {
    if (ctx == nullptr) {
        return null_context_error("sort_abstract_array");
    }
    if (cmp == nullptr) {
        fwk_error(ctx, "sort_abstract_array(): Invalid null comparison function pointer");
        return 0;
    }
    if (array == nullptr) {
        fwk_error(ctx, "sort_abstract_array(): Invalid null pointer to array to sort");
        return 0;
    }
    if (work == nullptr) {
        fwk_error(ctx, "sort_abstract_array(): Invalid null pointer to temporary array");
        return 0;
    }
    // With fewer than two pointers, the function returns before the comparison function is ever
    // called.
    if (count < 2) {
        return 1;
    }
    if (abs_td_merge_sort(ctx, cmp, array, work, count) == 0) {
        fwk_error(ctx, "sort_abstract_array(): Call to abs_td_merge_sort() failed");
        return 0;
    }
    return 1;
}
