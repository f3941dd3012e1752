// System-information queries: a record of the machine and of its current state,
// gathered in-process from the kernel's files and calls, written as "<Query>.txt"
// result files ("==Category" lines followed by "Name=Value" lines) and read back
// as condensed text by the really-random seeding. Also keeps the path of the
// system-query program that the seeding starts.
#pragma once

#include "fwk/fwk_context.h"
#include "fwk/fwk_platform_proc.h"

#include <functional>
#include <span>
#include <string>
#include <vector>

// Query IDs; a set of queries is the OR of their IDs.
inline constexpr u32 QRY_SYSTEM_ID_INFO_LONG = 1;
inline constexpr u32 QRY_SYSTEM_STATE_INFO = 2;
inline constexpr u32 QRY_SYSTEM_ID_INFO_SHORT = 4;
inline constexpr u32 QRY_VALID_BITS = 7;

// The query's name ("System_ID_Info_Long", ...), or null for anything but 1, 2 and 4.
const char* qry_id_name(u32 id);
// The name of its result file, "<Query>.txt" (empty for anything but 1, 2 and 4).
std::string qry_result_file_name(u32 id);

// Bytes of the kernel's random source that the state query adds as one property.
inline constexpr std::size_t sysinfo_random_bytes = 64;

// Where the collectors read from. `root` is prefixed to every file path, so that
// a test can hand over a fake /proc, /sys and /etc; the calls that have no file
// are hooks. live_sysinfo_sources() gives the running machine.
struct sysinfo_sources {
    std::string root = "/";
    std::function<std::string()> cpu_signature;
    std::function<int(uname_info&)> uname;
    std::function<int(std::vector<iface_address>&)> interfaces;
    std::function<int(std::span<unsigned char>)> random_bytes;
    std::function<s32()> utc_offset_minutes;
    std::function<std::string()> local_date_time;
    u64 clock_ticks = 100;
};
sysinfo_sources live_sysinfo_sources(global_context* ctx);

struct sysinfo_property {
    std::string name;
    std::string value;
};
using sysinfo_instance = std::vector<sysinfo_property>;
struct sysinfo_category {
    std::string name;
    std::vector<sysinfo_instance> instances; // one per device, process, ...
};

// Gathers one query (ID 1, 2 or 4). A missing or unreadable source gives empty
// values; only a failure of the kernel's random source fails the state query.
u8 collect_sys_query(global_context* ctx, u32 id, const sysinfo_sources& src,
                     std::vector<sysinfo_category>* out);

// The result-file text of a query: per category "==Name", then per instance an
// empty line and its "Name=Value" lines.
std::string format_sys_query(std::span<const sysinfo_category> categories);

// Comma-separated query names to ID bits (names exact and case-sensitive).
u8 qry_id_list_to_flags(global_context* ctx, const char* list, u32* flags);

// Runs every query whose bit is set, in the order 1, 2, 4, writing
// "<output_dir>/<Query>.txt" (mode 0600) for each.
u8 irrg_run_sys_query(global_context* ctx, u32 flags, const char* output_dir);
u8 irrg_run_sys_query(global_context* ctx, u32 flags, const char* output_dir,
                      const sysinfo_sources& src);

// Reads "<dir>/<Query>.txt" of one query (the log directory when `dir` is
// null), condenses it and deletes it.
// String mode (short_data null): the values, one blank between them, into
// `info`, at most max_length - 1 characters (a buffer of max_length bytes with
// its terminating zero). Category mode: short_data, long_data and names become
// max_categories elements each; per category the values (short), the whole
// "Name=Value" lines (long), each at most max_length characters (below 4096),
// and the category name (at most 63 characters); *count is the number used.
// A file without any non-empty value fails.
u8 irrg_get_sys_info(global_context* ctx, u32 id, std::string* info,
                     std::vector<std::string>* short_data, std::vector<std::string>* long_data,
                     std::vector<std::string>* names, u32 max_length, u32 max_categories,
                     u32* count, const char* dir = nullptr);

// The system-query program's full path (at most 1290 characters).
u8 set_sys_query_prog_path(global_context* ctx, const char* path);
u8 set_sys_query_prog_path_A(global_context* ctx, arg_proc_context* args, u32 index);
u8 get_sys_query_prog_path(global_context* ctx, std::string* out);
