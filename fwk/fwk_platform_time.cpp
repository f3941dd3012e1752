#include "fwk/fwk_platform_time.h"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

plat_time_hooks active_hooks{};

constexpr u64 ticks_per_second = 10000000ULL; // 100-nanosecond units

u64 timeval_to_ticks(const timeval& tv) {
    return static_cast<u64>(tv.tv_sec) * ticks_per_second + static_cast<u64>(tv.tv_usec) * 10ULL;
}

// The whole content of a small /proc file; empty when it cannot be read.
std::string read_proc_file(const char* path) {
    std::string out;
    std::FILE* f = std::fopen(path, "r");
    if (f == nullptr) {
        return out;
    }
    char buf[4096];
    std::size_t n = 0;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        out.append(buf, n);
    }
    std::fclose(f);
    return out;
}

// Boot time in seconds since 1970 from the "btime" line of /proc/stat, or 0.
u64 boot_time_seconds() {
    std::string text = read_proc_file("/proc/stat");
    std::size_t pos = text.find("\nbtime ");
    if (pos == std::string::npos) {
        return 0;
    }
    return std::strtoull(text.c_str() + pos + 7, nullptr, 10);
}

// Start time of this process in clock ticks after boot (field 22 of
// /proc/self/stat). The command name in field 2 may hold blanks and
// parentheses, so the fields are counted from the last ')'.
bool start_time_ticks(u64& out) {
    std::string text = read_proc_file("/proc/self/stat");
    std::size_t pos = text.rfind(')');
    if (pos == std::string::npos) {
        return false;
    }
    const char* p = text.c_str() + pos + 1;
    // Field 3 (the state) is the first after the name; field 22 is the 20th.
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') {
            ++p;
        }
        while (*p != ' ' && *p != '\0') {
            ++p;
        }
    }
    while (*p == ' ') {
        ++p;
    }
    if (*p < '0' || *p > '9') {
        return false;
    }
    out = std::strtoull(p, nullptr, 10);
    return true;
}

int system_read_clock(plat_clock_reading& out) {
    timespec ts{};
    if (::clock_gettime(CLOCK_REALTIME, &ts) != 0) {
        return errno;
    }
    out.seconds = static_cast<s64>(ts.tv_sec);
    out.microseconds = static_cast<s32>(ts.tv_nsec / 1000);
    return 0;
}

int system_process_times(plat_process_times& out) {
    rusage ru{};
    if (::getrusage(RUSAGE_SELF, &ru) != 0) {
        return errno;
    }
    out.user = timeval_to_ticks(ru.ru_utime);
    out.kernel = timeval_to_ticks(ru.ru_stime);
    out.exit = 0;
    out.create = 0;
    // Without /proc the creation time stays 0, as a failed query would give.
    u64 boot = boot_time_seconds();
    long hz = ::sysconf(_SC_CLK_TCK);
    u64 start = 0;
    if (boot != 0 && hz > 0 && start_time_ticks(start)) {
        u64 hz_u = static_cast<u64>(hz);
        out.create = plat_epoch_1601_offset + boot * ticks_per_second +
                     (start / hz_u) * ticks_per_second + (start % hz_u) * ticks_per_second / hz_u;
    }
    return 0;
}

locale_t c_locale() {
    static locale_t loc = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

} // namespace

int plat_read_clock(plat_clock_reading& out) {
    if (active_hooks.read_clock != nullptr) {
        return active_hooks.read_clock(out);
    }
    return system_read_clock(out);
}

s64 plat_time_seconds() {
    if (active_hooks.time_seconds != nullptr) {
        return active_hooks.time_seconds();
    }
    return static_cast<s64>(std::time(nullptr));
}

int plat_local_time(s64 seconds, std::tm& out) {
    std::time_t t = static_cast<std::time_t>(seconds);
    errno = 0;
    if (::localtime_r(&t, &out) == nullptr) {
        return errno != 0 ? errno : EOVERFLOW;
    }
    return 0;
}

std::string plat_format_time(const std::tm& tm, const char* pattern) {
    char buf[256];
    std::size_t n = 0;
    locale_t loc = c_locale();
    if (loc != static_cast<locale_t>(nullptr)) {
        n = ::strftime_l(buf, sizeof buf, pattern, &tm, loc);
    } else {
        n = std::strftime(buf, sizeof buf, pattern, &tm);
    }
    return std::string(buf, n);
}

int plat_get_process_times(plat_process_times& out) {
    if (active_hooks.process_times != nullptr) {
        return active_hooks.process_times(out);
    }
    return system_process_times(out);
}

void plat_set_time_hooks(const plat_time_hooks* hooks) {
    active_hooks = hooks != nullptr ? *hooks : plat_time_hooks{};
}
