// The system clock, local time and the process's CPU times. Tests replace the
// clock and the process-times query through plat_set_time_hooks.
#pragma once

#include "fwk/fwk_types.h"

#include <ctime>
#include <string>

// Seconds since 1970-01-01 UTC and the microseconds below one million.
struct plat_clock_reading {
    s64 seconds = 0;
    s32 microseconds = 0;
};

// Process times in 100-nanosecond units: creation and exit time since
// 1601-01-01 UTC (exit is 0 while the process runs), kernel and user CPU time.
struct plat_process_times {
    u64 create = 0;
    u64 exit = 0;
    u64 kernel = 0;
    u64 user = 0;
};

// Offset from 1601-01-01 to 1970-01-01 in 100-nanosecond units.
inline constexpr u64 plat_epoch_1601_offset = 116444736000000000ULL;

// Reads the clock; returns 0 or the error number.
int plat_read_clock(plat_clock_reading& out);
// The current time in whole seconds (the fallback when the clock read fails).
s64 plat_time_seconds();
// Local time of `seconds` (localtime_r); returns 0 or the error number.
int plat_local_time(s64 seconds, std::tm& out);
// strftime in the "C" locale; empty when the result is empty or does not fit.
std::string plat_format_time(const std::tm& tm, const char* pattern);
// User and kernel time from getrusage, creation time from the process's start
// time and the boot time; returns 0 or the error number.
int plat_get_process_times(plat_process_times& out);

// Replacement sources for tests; a null member keeps the system's source.
struct plat_time_hooks {
    int (*read_clock)(plat_clock_reading& out) = nullptr;
    s64 (*time_seconds)() = nullptr;
    int (*process_times)(plat_process_times& out) = nullptr;
};
// Installs `hooks` (copied); null restores the system's sources.
void plat_set_time_hooks(const plat_time_hooks* hooks);
