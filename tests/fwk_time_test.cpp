/*
 * Tests the time formatting and process-time functions against clock and process-time readings
 * that the test supplies. SetUp installs three hooks into the platform layer. Each hook returns
 * the matching injected_* global, or that global's error code when it is nonzero. Each test sets
 * those globals before calling the function under test. Text forms are checked against date(1) run
 * in UTC, and printed diagnostics are captured from stdout. The last test removes the hooks and
 * compares the real figures with /proc.
 */
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_time.h"
#include "fwk/fwk_time.h"
#include "support/test_util.h"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <gtest/gtest.h>

using namespace tamro_test;

namespace {

// The hooks hand back these readings. SetUp resets only the two error codes, so a reading left by
// an earlier test stays until a test overwrites it.
plat_clock_reading injected_clock;
int injected_clock_error = 0;
s64 injected_fallback_seconds = 0;
plat_process_times injected_times;
int injected_times_error = 0;

// On an injected error it returns without writing out, so the caller's struct keeps what it held.
// Otherwise it copies the injected reading and returns 0.
int fake_clock(plat_clock_reading& out) {
    if (injected_clock_error != 0) {
        return injected_clock_error;
    }
    out = injected_clock;
    return 0;
}

// The whole-second reading that the failed-clock test relies on once the clock hook reports an
// error.
s64 fake_seconds() {
    return injected_fallback_seconds;
}

// Same shape as fake_clock: an injected error leaves out untouched, otherwise the injected times
// are copied.
int fake_process_times(plat_process_times& out) {
    if (injected_times_error != 0) {
        return injected_times_error;
    }
    out = injected_times;
    return 0;
}

// Runs date(1) in the C locale and UTC as the oracle for one instant.
std::string date_oracle(s64 seconds, const char* format) {
    // EXPECT rather than ASSERT, so a failing shell still returns its text and the caller's
    // comparison reports the mismatch. The loop strips the newline that date ends its output with;
    // for example, seconds 0 with "%Y%m%d" gives "19700101".
    std::string out;
    std::string cmd =
        strprintf("LC_ALL=C TZ=UTC date -d @%lld '+%s'", static_cast<long long>(seconds), format);
    EXPECT_EQ(run_shell(cmd, &out), 0) << cmd;
    while (!out.empty() && out.back() == '\n') {
        out.pop_back();
    }
    return out;
}

// TZ is set to UTC and tzset() is called, so local time in the code under test agrees with the
// oracle, which also runs with TZ=UTC. The hooks are installed before make_context, so the context
// never sees the real clock.
class time_forms : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        injected_clock_error = 0;
        injected_times_error = 0;
        plat_time_hooks hooks;
        hooks.read_clock = fake_clock;
        hooks.time_seconds = fake_seconds;
        hooks.process_times = fake_process_times;
        plat_set_time_hooks(&hooks);
        ctx = make_context();
    }
    // Passing null, as the process_times test also does before reading real values, takes the
    // fakes out again.
    void TearDown() override { plat_set_time_hooks(nullptr); }
    std::unique_ptr<global_context> ctx;
};

// One clock reading: whole seconds plus the microseconds written as the six-digit tail of every
// form.
struct instant {
    s64 seconds;
    s32 micros;
};

// Midnight, noon, a leap day, a one-digit day and hour, the last second of a
// year and a date past 2038.
const instant instants[] = {
    {0, 0},          {43200, 42},          {951782400, 999999}, {1234567890, 123456},
    {1704067199, 7}, {1709177405, 500000}, {4102444799, 1},     {2000000000, 654321},
};

} // namespace

// Every instant is read three ways and checked against date. For {1234567890, 42} the digits form
// is "20090213-23:31:30.000042" (8+1+2+1+2+1+2+1+6 = 24 characters), and the twenty-digit form is
// 14 date digits plus 6 micro digits. The size checks tie these lengths to the two length
// constants.
TEST_F(time_forms, long_digits_and_twenty_digit_forms_match_date) {
    for (const instant& t : instants) {
        injected_clock = {t.seconds, t.micros};
        std::string long_form;
        std::string digits_form;
        std::string twenty;
        ASSERT_EQ(get_time_string(ctx.get(), &long_form, 0), 1);
        ASSERT_EQ(get_time_string(ctx.get(), &digits_form, 1), 1);
        ASSERT_EQ(get_timestamp_digits_string(ctx.get(), &twenty), 1);
        // Zero-padding matches the code's format: 42 becomes "000042" and 999999 stays as it is.
        std::string micros = strprintf("%06d", t.micros);
        EXPECT_EQ(long_form,
                  date_oracle(t.seconds, "%a, %b %d, %Y  %I:%M:%S %p") + "  (" + micros + ")");
        EXPECT_EQ(digits_form, date_oracle(t.seconds, "%Y%m%d-%H:%M:%S") + "." + micros);
        EXPECT_EQ(twenty, date_oracle(t.seconds, "%Y%m%d%H%M%S") + micros);
        EXPECT_EQ(digits_form.size(), timestamp_digits_form_length);
        EXPECT_EQ(twenty.size(), timestamp_digits_length);
    }
}

// Both show functions wrap the time in #I# and #i# and put a newline before it. With a null
// context the date line still prints. With a null context and a null output, get_time_string
// returns 1 and prints nothing.
TEST_F(time_forms, time_lines_carry_the_markers_with_or_without_a_context) {
    injected_clock = {1234567890, 42};
    std::string with_ctx = capture_stdout([&] {
        show_date_and_time(ctx.get());
        show_timestamp(ctx.get());
    });
    EXPECT_EQ(with_ctx, "\nDate and Time are: #I# Fri, Feb 13, 2009  11:31:30 PM  (000042) #i#\n"
                        "\nTimestamp: #I# 20090213-23:31:30.000042 #i#\n");
    std::string without_ctx = capture_stdout([] { show_date_and_time(nullptr); });
    EXPECT_EQ(without_ctx,
              "\nDate and Time are: #I# Fri, Feb 13, 2009  11:31:30 PM  (000042) #i#\n");
    std::string null_out =
        capture_stdout([] { EXPECT_EQ(get_time_string(nullptr, nullptr, 1), 1); });
    EXPECT_EQ(null_out, "");
}

// When the clock fails with EIO, the text takes the fallback seconds with zero microseconds. The
// output also names gettimeofday() and ends with the system's text for EIO.
TEST_F(time_forms, failed_clock_falls_back_to_whole_seconds) {
    injected_clock_error = EIO;
    injected_fallback_seconds = 1234567890;
    std::string text;
    std::string out = capture_stdout([&] { get_time_string(ctx.get(), &text, 1); });
    EXPECT_EQ(text, "20090213-23:31:30.000000");
    EXPECT_NE(out.find("\nCall to gettimeofday() failed\n"), std::string::npos) << out;
    EXPECT_NE(out.find("The system error message is:\n\n" + sys_error_text(EIO)), std::string::npos)
        << out;
}

// 2^60 seconds is 1152921504606846976. Local time fails for it, so the text falls back to plain
// seconds, a period and the six micro digits. The digits variant then returns 0, and the
// "unchanged" sentinel shows that its output was never written.
TEST_F(time_forms, failed_local_time_gives_seconds_text_and_digits_form_refuses_it) {
    // Far beyond any year localtime can represent.
    injected_clock = {s64{1} << 60, 42};
    std::string text;
    std::string out = capture_stdout([&] { get_time_string(ctx.get(), &text, 0); });
    EXPECT_EQ(text, "1152921504606846976.000042");
    EXPECT_NE(out.find("\nCall to localtime() failed\n"), std::string::npos) << out;

    std::string digits = "unchanged";
    out = capture_stdout([&] { EXPECT_EQ(get_timestamp_digits_string(ctx.get(), &digits), 0); });
    EXPECT_NE(out.find("get_timestamp_digits_string(): expected 8 date/time digits, but found 9"),
              std::string::npos)
        << out;
    EXPECT_EQ(digits, "unchanged");
}

// The null output is refused before any time is read, so the captured output is that single error
// line.
TEST_F(time_forms, digits_string_refuses_null_output_without_printing_a_time) {
    injected_clock = {1234567890, 42};
    std::string out =
        capture_stdout([&] { EXPECT_EQ(get_timestamp_digits_string(ctx.get(), nullptr), 0); });
    EXPECT_EQ(out,
              "\nget_timestamp_digits_string(): invalid null timestamp digits string pointer\n");
}

// Each failing row spoils one position, and the first bad position is the one reported. An
// accepted string's number is its digits in order without the last micro digit:
// "20090213-23:31:30.123456" gives 2009021323313012345. Keeping all 20 digits of the second row
// would exceed the u64 maximum of about 1.8e19.
TEST_F(time_forms, timestamp_number_checks_every_position) {
    struct row {
        const char* text;
        u64 number;
        const char* message; // null when accepted
    };
    const row rows[] = {
        {"20090213-23:31:30.123456", 2009021323313012345ULL, nullptr},
        {"99991231-23:59:59.999999", 9999123123595999999ULL, nullptr},
        {"x0090213-23:31:30.123456", 0, "timestamp string does not start with a digit"},
        {"2009021-23:31:30.123456", 0, "expected 8 date/time digits, but found 7"},
        {"200902131-23:31:30.123456", 0, "expected 8 date/time digits, but found 9"},
        {"20090213 23:31:30.123456", 0,
         "timestamp string missing dash character after date portion"},
        {"20090213-:31:30.123456", 0, "expected 2 hours digits, but found 0"},
        {"20090213-233:31:30.123456", 0, "expected 2 hours digits, but found 3"},
        {"20090213-23.31:30.123456", 0,
         "timestamp string missing colon character after hours portion"},
        {"20090213-23:3:30.123456", 0, "expected 2 minutes digits, but found 1"},
        {"20090213-23:31-30.123456", 0,
         "timestamp string missing colon character after minutes portion"},
        {"20090213-23:31:301.123456", 0, "expected 2 seconds digits, but found 3"},
        {"20090213-23:31:30,123456", 0,
         "timestamp string missing period character after seconds portion"},
        {"20090213-23:31:30.12345", 0, "expected 6 miliseconds digits, but found 5"},
        {"20090213-23:31:30.1234567", 0, "expected 6 miliseconds digits, but found 7"},
        {"20090213-23:31:30.123456Z", 0,
         "timestamp string has extra characters after miliseconds portion"},
        {"", 0, "timestamp string may not be a null string"},
    };
    for (const row& r : rows) {
        u64 n = 0;
        // rc starts at 1, so a failing row passes only if the function really returns 0.
        u8 rc = 1;
        std::string out = capture_stdout([&] { rc = get_timestamp_number(ctx.get(), r.text, &n); });
        if (r.message == nullptr) {
            EXPECT_EQ(rc, 1) << r.text;
            EXPECT_EQ(n, r.number) << r.text;
            EXPECT_EQ(out, "");
        } else {
            EXPECT_EQ(rc, 0) << r.text;
            EXPECT_EQ(out, std::string("\nget_timestamp_number(): ") + r.message + "\n") << r.text;
        }
    }
}

// Only the first null pointer in argument order is reported. The third row leaves user non-null to
// show that kernel is checked on its own. A null context gives a message with no parentheses after
// the name.
TEST_F(time_forms, clock_info_refuses_null_pointers_in_argument_order) {
    u64 a = 0, b = 0, c = 0, d = 0;
    struct row {
        u64 *create, *exit, *kernel, *user;
        const char* message;
    };
    const row rows[] = {
        {nullptr, nullptr, nullptr, nullptr, "Invalid null process create time pointer"},
        {&a, nullptr, nullptr, nullptr, "Invalid null process exit time pointer"},
        {&a, &b, nullptr, &d, "Invalid null process kernel time pointer"},
        {&a, &b, &c, nullptr, "Invalid null process user time pointer"},
    };
    for (const row& r : rows) {
        std::string out = capture_stdout(
            [&] { EXPECT_EQ(get_clock_info(ctx.get(), r.create, r.exit, r.kernel, r.user), 0); });
        EXPECT_EQ(out, std::string("\nget_clock_info(): ") + r.message + "\n");
    }
    std::string out =
        capture_stdout([&] { EXPECT_EQ(get_clock_info(nullptr, &a, &b, &c, &d), 0); });
    EXPECT_EQ(out, "\nget_clock_info: Invalid null global context pointer\n");
}

// The process query fails with EPERM even though times are injected. get_clock_info still returns
// 1, and every output slot, preset to 1, ends up zero. The snapshot also succeeds and stores zero.
TEST_F(time_forms, failed_process_query_gives_zeros_and_a_zero_snapshot) {
    injected_times = {11, 22, 33, 44};
    injected_times_error = EPERM;
    ASSERT_EQ(save_process_user_time(ctx.get(), 777), 1);
    u64 t[4] = {1, 1, 1, 1};
    EXPECT_EQ(get_clock_info(ctx.get(), &t[0], &t[1], &t[2], &t[3]), 1);
    EXPECT_EQ(t[0] | t[1] | t[2] | t[3], 0u);
    EXPECT_EQ(snapshot_user_clock_time(ctx.get()), 1);
    EXPECT_EQ(get_fwk(ctx.get())->process_user_cpu_time, 0u);
}

// The fourth injected value, 25000000, is the user time that the snapshot stores. Minus the saved
// 5000000 it gives 20000000 hundred-nanosecond units, printed as 20 zero-padded digits and as
// 2.0000000000 sec. Saving 100 and diffing from 50 wraps: 50 - 100 mod 2^64 = 2^64 - 50. A null
// context makes the snapshot print get_clock_info's error before its own.
TEST_F(time_forms, snapshot_and_difference_in_hundred_nanosecond_units) {
    injected_clock = {1234567890, 42};
    injected_times = {1, 0, 3, 25000000};
    ASSERT_EQ(save_process_user_time(ctx.get(), 5000000), 1);
    std::string out = capture_stdout([&] { show_timestamp_with_clock_diff(ctx.get()); });
    EXPECT_EQ(out, "\nTimestamp: #I# 20090213-23:31:30.000042 Diff=00000000000020000000 "
                   "(2.0000000000 sec) #i#\n");
    EXPECT_EQ(get_fwk(ctx.get())->process_user_cpu_time, 25000000u);

    u64 diff = 0;
    ASSERT_EQ(save_process_user_time(ctx.get(), 100), 1);
    EXPECT_EQ(get_user_time_diff(ctx.get(), 50, &diff), 1);
    EXPECT_EQ(diff, ~u64{0} - 49); // wraps modulo 2^64
    out = capture_stdout([&] { EXPECT_EQ(get_user_time_diff(ctx.get(), 50, nullptr), 0); });
    EXPECT_EQ(out, "\nget_user_time_diff(): Invalid null time difference pointer\n");

    out = capture_stdout([] { EXPECT_EQ(snapshot_user_clock_time(nullptr), 0); });
    EXPECT_EQ(out, "\nget_clock_info: Invalid null global context pointer\n"
                   "\nsnapshot_user_clock_time(): Failed getting CPU time info from OS\n");
}

// Real system values: the hooks are removed and the loop burns CPU through a volatile sink so that
// it is not optimized away. A running process reports an exit time of 0. The python script takes
// fields from /proc/<pid>/stat after the last ')', so a command name with spaces or parentheses
// cannot shift them. Index 19 is the start time in ticks and index 11 is the user time in ticks.
TEST(process_times, system_values_agree_with_proc) {
    plat_set_time_hooks(nullptr);
    auto ctx = make_context();
    // Burn a little CPU so that the user time is not zero.
    volatile u64 sink = 0;
    for (u64 i = 0; i < 50000000ULL; ++i) {
        sink = sink + i;
    }
    u64 create = 0, exit = 0, kernel = 0, user = 0;
    ASSERT_EQ(get_clock_info(ctx.get(), &create, &exit, &kernel, &user), 1);
    EXPECT_GT(user, 0u);
    EXPECT_EQ(exit, 0u);

    // The creation time computed independently from /proc.
    std::string out;
    std::string cmd = strprintf(
        "python3 -c \"import os\n"
        "hz=os.sysconf('SC_CLK_TCK')\n"
        "st=open('/proc/%u/stat').read()\n"
        "start=int(st[st.rindex(')')+2:].split()[19])\n"
        "bt=[int(l.split()[1]) for l in open('/proc/stat') if l.startswith('btime ')][0]\n"
        "print(116444736000000000 + bt*10**7 + start*10**7//hz)\"",
        static_cast<unsigned>(plat_getpid()));
    ASSERT_EQ(run_shell(cmd, &out), 0);
    EXPECT_EQ(std::to_string(create) + "\n", out);

    // User time agrees with the clock-tick figure of /proc within two ticks.
    cmd = strprintf("python3 -c \"import os\n"
                    "hz=os.sysconf('SC_CLK_TCK')\n"
                    "st=open('/proc/%u/stat').read()\n"
                    "print(int(st[st.rindex(')')+2:].split()[11])*10**7//hz)\"",
                    static_cast<unsigned>(plat_getpid()));
    ASSERT_EQ(run_shell(cmd, &out), 0);
    double proc_user = std::strtod(out.c_str(), nullptr);
    // The bound is 2e7/100 + 1e6 = 1.2e6 hundred-nanosecond units, 0.12 s, which allows for the
    // tick granularity of /proc.
    EXPECT_NEAR(static_cast<double>(user), proc_user, 2.0 * 10000000.0 / 100.0 + 1e6);
}
