/*
 * Makes local-time text in a long form and a digits form, checks the digits form, and keeps a user
 * CPU-time reference for the process. make_time_string is the common source: it reads the clock,
 * turns it into local time, formats it with one of two patterns and appends the microseconds.
 * check_digits_form checks a digits-form stamp and collects its 20 digits for
 * get_timestamp_digits_string and get_timestamp_number. fwk->process_user_cpu_time is shared
 * state: snapshot_user_clock_time and save_process_user_time set it, get_user_time_diff reads it,
 * and show_timestamp_with_clock_diff both reads and replaces it.
 */
#include "fwk/fwk_time.h"

#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_time.h"

#include <cinttypes>
#include <string_view>

namespace {

constexpr const char* long_form_pattern = "%a, %b %d, %Y  %I:%M:%S %p";
// Gives eight date digits, a dash, and hours, minutes and seconds split by colons;
// make_time_string then appends ".uuuuuu". That is 8+2+2+2+6 = 20 digits, the layout
// check_digits_form expects.
constexpr const char* digits_form_pattern = "%Y%m%d-%H:%M:%S";

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The current local time in the chosen form. Clock and local-time failures are
// reported and replaced by fallbacks, so there is always a text.
std::string make_time_string(global_context* ctx, u8 digits_form) {
    plat_clock_reading now;
    int err = plat_read_clock(now);
    if (err != 0) {
        fwk_error(ctx, "Call to gettimeofday() failed");
        fwk_print_system_error(ctx, err);
        // When the clock read fails, the stamp falls back to whole seconds with zero microseconds.
        now.seconds = plat_time_seconds();
        now.microseconds = 0;
    }
    long micros = static_cast<long>(now.microseconds);
    std::tm tm{};
    err = plat_local_time(now.seconds, tm);
    if (err != 0) {
        fwk_error(ctx, "Call to localtime() failed");
        fwk_print_system_error(ctx, err);
        // This text has no dash after an eight-digit date group, so check_digits_form rejects it
        // whatever its length. get_timestamp_digits_string therefore fails after a local-time
        // failure.
        return strprintf("%" PRId64 ".%06ld", now.seconds, micros);
    }
    std::string text =
        plat_format_time(tm, digits_form != 0 ? digits_form_pattern : long_form_pattern);
    // An empty formatted text falls back to the seconds count, and the microsecond suffix is still
    // appended below.
    if (text.empty()) {
        text = strprintf("%" PRId64, now.seconds);
    }
    // In the long form the microseconds follow two blanks in parentheses, which no digits-form
    // check accepts.
    text += digits_form != 0 ? strprintf(".%06ld", micros) : strprintf("  (%06ld)", micros);
    return text;
}

// Checks a digits-form stamp position by position and collects its 20 digits;
// the first deviation is reported under `prefix`.
u8 check_digits_form(global_context* ctx, const char* prefix, std::string_view s,
                     std::string* digits) {
    struct group {
        unsigned long count;
        const char* name;
        char separator;
        const char* missing;
    };
    // The groups are checked in order, and their counts add up to the 20 collected digits. Each
    // separator must come directly after its group.
    static constexpr group groups[] = {
        {8, "date/time", '-', "timestamp string missing dash character after date portion"},
        {2, "hours", ':', "timestamp string missing colon character after hours portion"},
        {2, "minutes", ':', "timestamp string missing colon character after minutes portion"},
        {2, "seconds", '.', "timestamp string missing period character after seconds portion"},
        {6, "miliseconds", '\0', nullptr},
    };
    digits->clear();
    if (s.empty() || !is_digit(s[0])) {
        fwk_errorf(ctx, "%s(): timestamp string does not start with a digit", prefix);
        return 0;
    }
    std::size_t pos = 0;
    for (const group& g : groups) {
        unsigned long found = 0;
        // One digit more than expected is enough to tell a bad count.
        while (pos < s.size() && is_digit(s[pos]) && found <= g.count) {
            digits->push_back(s[pos]);
            ++pos;
            ++found;
        }
        if (found != g.count) {
            fwk_errorf(ctx, "%s(): expected %lu %s digits, but found %lu", prefix, g.count, g.name,
                       found);
            return 0;
        }
        // The last group has no separator, so its end is checked by the extra-characters test
        // after the loop.
        if (g.separator != '\0') {
            if (pos >= s.size() || s[pos] != g.separator) {
                fwk_errorf(ctx, "%s(): %s", prefix, g.missing);
                return 0;
            }
            ++pos;
        }
    }
    if (pos != s.size()) {
        fwk_errorf(ctx, "%s(): timestamp string has extra characters after miliseconds portion",
                   prefix);
        return 0;
    }
    return 1;
}

} // namespace

// With a null out the text is made and then discarded, yet the call still returns 1.
u8 get_time_string(global_context* ctx, std::string* out, u8 digits_form) {
    std::string text = make_time_string(ctx, digits_form);
    if (out != nullptr) {
        *out = std::move(text);
    }
    return 1;
}

u8 show_date_and_time(global_context* ctx) {
    std::string text = make_time_string(ctx, 0);
    fwk_printf(ctx, "\nDate and Time are: %s %s %s\n", ignore_value_begin, text.c_str(),
               ignore_value_end);
    return 1;
}

u8 show_timestamp(global_context* ctx) {
    std::string text = make_time_string(ctx, 1);
    fwk_printf(ctx, "\nTimestamp: %s %s %s\n", ignore_value_begin, text.c_str(), ignore_value_end);
    return 1;
}

u8 get_timestamp_digits_string(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_timestamp_digits_string");
    }
    if (out == nullptr) {
        fwk_error(ctx,
                  "get_timestamp_digits_string(): invalid null timestamp digits string pointer");
        return 0;
    }
    std::string text = make_time_string(ctx, 1);
    std::string digits;
    // The check runs on freshly made text, so it fails only when make_time_string had to fall
    // back.
    if (check_digits_form(ctx, "get_timestamp_digits_string", text, &digits) == 0) {
        return 0;
    }
    *out = std::move(digits);
    return 1;
}

u8 get_timestamp_number(global_context* ctx, const char* text, u64* out) {
    if (ctx == nullptr) {
        return null_context_error("get_timestamp_number");
    }
    if (text == nullptr || text[0] == '\0') {
        fwk_error(ctx, "get_timestamp_number(): timestamp string may not be a null string");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_timestamp_number(): invalid null pointer to variable holding "
                       "timestamp number");
        return 0;
    }
    std::string digits;
    if (check_digits_form(ctx, "get_timestamp_number", text, &digits) == 0) {
        return 0;
    }
    // 14 date and time digits and the first five fraction digits (the sixth is
    // dropped): 19 digits always fit in 64 bits, 20 would not.
    u64 value = 0;
    for (std::size_t i = 0; i < 19; ++i) {
        value = value * 10 + static_cast<u64>(digits[i] - '0');
    }
    *out = value;
    return 1;
}

u8 get_clock_info(global_context* ctx, u64* create, u64* exit, u64* kernel, u64* user) {
    if (ctx == nullptr) {
        return null_context_error("get_clock_info");
    }
    if (create == nullptr) {
        fwk_error(ctx, "get_clock_info(): Invalid null process create time pointer");
        return 0;
    }
    if (exit == nullptr) {
        fwk_error(ctx, "get_clock_info(): Invalid null process exit time pointer");
        return 0;
    }
    if (kernel == nullptr) {
        fwk_error(ctx, "get_clock_info(): Invalid null process kernel time pointer");
        return 0;
    }
    if (user == nullptr) {
        fwk_error(ctx, "get_clock_info(): Invalid null process user time pointer");
        return 0;
    }
    plat_process_times times;
    if (plat_get_process_times(times) != 0) {
        // When the OS query fails, all four outputs are set to zero and 1 is still returned.
        // Callers see a failure only for null arguments.
        times = plat_process_times{};
    }
    *create = times.create;
    *exit = times.exit;
    *kernel = times.kernel;
    *user = times.user;
    return 1;
}

u8 snapshot_user_clock_time(global_context* ctx) {
    u64 create = 0;
    u64 exit = 0;
    u64 kernel = 0;
    u64 user = 0;
    fwk_context* fwk = nullptr;
    // A null context or framework state also ends up in this branch, and the saved value stays
    // unchanged.
    if (get_clock_info(ctx, &create, &exit, &kernel, &user) == 0 ||
        (fwk = get_fwk(ctx)) == nullptr) {
        fwk_error(ctx, "snapshot_user_clock_time(): Failed getting CPU time info from OS");
        return 0;
    }
    fwk->process_user_cpu_time = user;
    return 1;
}

u8 save_process_user_time(global_context* ctx, u64 time) {
    if (ctx == nullptr) {
        return null_context_error("save_process_user_time");
    }
    fwk_context* fwk = get_fwk(ctx);
    // A missing framework state fails without a message of its own.
    if (fwk == nullptr) {
        return 0;
    }
    fwk->process_user_cpu_time = time;
    return 1;
}

u8 get_user_time_diff(global_context* ctx, u64 now, u64* diff) {
    if (ctx == nullptr) {
        return null_context_error("get_user_time_diff");
    }
    if (diff == nullptr) {
        fwk_error(ctx, "get_user_time_diff(): Invalid null time difference pointer");
        return 0;
    }
    fwk_context* fwk = get_fwk(ctx);
    if (fwk == nullptr) {
        return 0;
    }
    *diff = now - fwk->process_user_cpu_time; // wraps modulo 2^64
    return 1;
}

u8 show_timestamp_with_clock_diff(global_context* ctx) {
    if (ctx == nullptr) {
        return null_context_error("show_timestamp_with_clock_diff");
    }
    std::string text = make_time_string(ctx, 1);
    u64 create = 0;
    u64 exit = 0;
    u64 kernel = 0;
    u64 user = 0;
    u64 diff = 0;
    fwk_context* fwk = get_fwk(ctx);
    if (get_clock_info(ctx, &create, &exit, &kernel, &user) == 0 || fwk == nullptr) {
        fwk_error(ctx, "show_timestamp_with_clock_diff(): Failed getting CPU time info from OS");
    } else {
        // The difference wraps modulo 2^64 like get_user_time_diff. It is printed in seconds by
        // dividing by 10,000,000, which treats one user-time unit as 100 nanoseconds. When the
        // query fails, diff stays 0 and the reference is left alone.
        diff = user - fwk->process_user_cpu_time;
        fwk->process_user_cpu_time = user;
    }
    // %020 pads the raw difference to 20 digits. The function returns 1 even after the CPU-time
    // failure above.
    fwk_printf(ctx, "\nTimestamp: %s %s Diff=%020" PRIu64 " (%01.10f sec) %s\n", ignore_value_begin,
               text.c_str(), diff, static_cast<double>(diff) / 10000000.0, ignore_value_end);
    return 1;
}
