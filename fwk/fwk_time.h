// Time stamps (the long, digits and 20-digit forms of the local time with
// microseconds) and the process's CPU times in 100-nanosecond units.
#pragma once

#include "fwk/fwk_context.h"

#include <string>

// Buffers that receive a time text hold at least this many bytes.
inline constexpr std::size_t time_string_size = 64;
// Length of the digits form "YYYYMMDD-HH:MM:SS.uuuuuu".
inline constexpr std::size_t timestamp_digits_form_length = 24;
// Length of the 20-digit form "YYYYMMDDHHMMSSuuuuuu".
inline constexpr std::size_t timestamp_digits_length = 20;

// The local time now, in the digits form (digits_form 1) or the long form (0).
// A null `out` only computes it. Works with a null context (console only).
u8 get_time_string(global_context* ctx, std::string* out, u8 digits_form);

// "\nDate and Time are: #I# <long form> #i#\n". Works with a null context.
u8 show_date_and_time(global_context* ctx);

// "\nTimestamp: #I# <digits form> #i#\n". Works with a null context.
u8 show_timestamp(global_context* ctx);

// The 20-digit form of the local time now (used to name capture files).
u8 get_timestamp_digits_string(global_context* ctx, std::string* out);

// Parses a digits-form stamp into the 14 date and time digits followed by five
// digits of the fraction (the tenths of a millisecond would not fit in 64 bits).
u8 get_timestamp_number(global_context* ctx, const char* text, u64* out);

// The process's creation and exit times (since 1601-01-01 UTC) and its kernel
// and user CPU times, all in 100-nanosecond units. A failed query gives four
// zeros and still succeeds.
u8 get_clock_info(global_context* ctx, u64* create, u64* exit, u64* kernel, u64* user);

// Stores the current user CPU time in process_user_cpu_time.
u8 snapshot_user_clock_time(global_context* ctx);

// Stores `time` in process_user_cpu_time.
u8 save_process_user_time(global_context* ctx, u64 time);

// `now` minus process_user_cpu_time, modulo 2^64.
u8 get_user_time_diff(global_context* ctx, u64 now, u64* diff);

// Prints the digits form with the user CPU time used since the last snapshot,
// then takes a new snapshot.
u8 show_timestamp_with_clock_diff(global_context* ctx);
