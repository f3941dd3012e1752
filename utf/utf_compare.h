// Baseline comparison of a test's actual log with its control log: values
// between "#I#" and "#i#" are masked, blocks between the ignore lines are
// skipped in each log independently, and the testing root written in the
// actual log may stand for the control-generation root of the control log.
#pragma once

#include "fwk/fwk_context.h"

#include <cstdio>

// Logs are compared in pieces of at most this many characters: a longer line
// is read, numbered and compared as several pieces.
inline constexpr std::size_t compare_piece_length = 2580;

// Compares the two logs; 1 when the comparison ran, the verdict in `*equal`.
// At the first difference the difference file is written (created 0600, a
// link in its place refused); equal logs leave it alone.
u8 compare_files(global_context* ctx, const char* actual_path, const char* control_path,
                 const char* diffs_path, u8* equal);
// The same with the actual log read from `actual` (from its position on), a
// stream the caller keeps open; `actual_path` names it.
u8 compare_files(global_context* ctx, std::FILE* actual, const char* actual_path,
                 const char* control_path, const char* diffs_path, u8* equal);

// Overwrites every "#I#" ... "#i#" region of `line` with 'X' characters, in place.
u8 process_ignore_region(global_context* ctx, char* line);
