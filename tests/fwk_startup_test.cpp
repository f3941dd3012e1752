// The last resort of every program's main: an exception that escapes the body
// is reported and ends the program with exit code 1.
#include "fwk/fwk_startup.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

struct guarded_row {
    const char* what;
    std::function<int()> body;
    int exit_code;
    std::vector<std::string> reports;
};

} // namespace

TEST(run_main_guarded, an_escaping_exception_is_reported_and_exits_with_1) {
    const guarded_row rows[] = {
        {"success", [] { return 0; }, 0, {}},
        {"a failure of its own", [] { return 7; }, 7, {}},
        {"memory exhausted", []() -> int { throw std::bad_alloc(); }, 1, {"Out of memory"}},
        {"a standard exception",
         []() -> int { throw std::runtime_error("disk on fire"); },
         1,
         {"Unexpected failure: disk on fire"}},
        {"not an exception class",
         []() -> int { throw 42; },
         1,
         {"Unexpected failure of an unknown kind"}},
    };
    for (const guarded_row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<std::string> reports;
        const int rc =
            run_main_guarded(r.body, [&](const char* text) { reports.emplace_back(text); });
        EXPECT_EQ(rc, r.exit_code);
        EXPECT_EQ(reports, r.reports);
    }
}

TEST(run_main_guarded, a_report_that_fails_too_leaves_the_text_on_standard_error) {
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const int rc = run_main_guarded([]() -> int { throw std::bad_alloc(); },
                                    [](const char*) { throw std::bad_alloc(); });
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(err, "\nOut of memory\n");
    EXPECT_EQ(out, "");
}
