// Splitting delimited lists in place, and the stable top-down merge sorts whose
// exact order keyfile selections and catalogues (and so keys) depend on.
#pragma once

#include "fwk/fwk_context.h"

// Element types of sort_array.
inline constexpr u32 SORT_TYPE_S32 = 1;    // s32, 4 bytes
inline constexpr u32 SORT_TYPE_S64 = 2;    // s64, 8 bytes
inline constexpr u32 SORT_TYPE_STRING = 3; // 256-byte slot holding a NUL-terminated text
inline constexpr std::size_t sort_string_slot_size = 256;

// Compares two elements of an abstract array. Returns 1 when it could compare.
// *result -1 or 0 keeps `left` before `right`; any other value (-2 included)
// puts `right` first.
using sort_compare_fn = u8 (*)(global_context*, const void* left, const void* right, int* result);

// Splits `text` in place at every character of `delimiters`: n delimiters give
// n + 1 items (possibly empty), stored in items[0..*count).
u8 list_to_array(global_context* ctx, char* text, char** items, u16 max, u16* count,
                 const char* delimiters);

// Stable ascending sort of `count` elements of `type`; `work` holds as many.
u8 sort_array(global_context* ctx, u32 type, void* array, void* work, u32 count);

// Stable sort of `count` pointers by `cmp`; `work` holds as many pointers.
u8 sort_abstract_array(global_context* ctx, sort_compare_fn cmp, void** array, void** work,
                       u32 count);

// Building blocks of sort_array (ranges are [begin, end)).
u8 top_down_merge_sort(global_context* ctx, u32 type, void* array, void* work, u32 count);
u8 top_down_split_merge(global_context* ctx, u32 type, void* array, u32 begin, u32 end, void* work);
u8 top_down_merge(global_context* ctx, u32 type, void* array, u32 begin, u32 middle, u32 end,
                  void* work);
u8 copy_array_for_sort(global_context* ctx, u32 type, const void* from, u32 begin, u32 end,
                       void* to);

// Building blocks of sort_abstract_array.
u8 abs_td_merge_sort(global_context* ctx, sort_compare_fn cmp, void** array, void** work,
                     u32 count);
u8 abs_td_split_merge(global_context* ctx, sort_compare_fn cmp, void** array, u32 begin, u32 end,
                      void** work);
u8 abs_td_merge(global_context* ctx, sort_compare_fn cmp, void** array, u32 begin, u32 middle,
                u32 end, void** work);
u8 copy_array_for_abs_sort(global_context* ctx, void* const* from, u32 begin, u32 end, void** to);
