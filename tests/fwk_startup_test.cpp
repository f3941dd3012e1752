// The last resort of every program's main: an exception that escapes the body
// is reported and ends the program with exit code 1. The body runs on a stack
// of its own, of a size the program chooses.
#include "fwk/fwk_platform_startup.h"
#include "fwk/fwk_startup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstddef>
#include <functional>
#include <new>
#include <pthread.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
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

namespace {

// The size of the calling thread's stack.
std::size_t own_stack_size() {
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) {
        return 0;
    }
    void* base = nullptr;
    std::size_t size = 0;
    ::pthread_attr_getstack(&attr, &base, &size);
    ::pthread_attr_destroy(&attr);
    return size;
}

// Writes every page of a frame of `bytes`: a stack too small for it ends the
// process by SIGSEGV.
[[gnu::noinline]] int touch_frame_of(std::size_t bytes) {
    volatile char* frame = static_cast<volatile char*>(__builtin_alloca(bytes));
    for (std::size_t off = 0; off < bytes; off += 4096) {
        frame[off] = 1;
    }
    return frame[0];
}

std::atomic<pthread_t> handled_on{};

void note_thread(int) {
    handled_on.store(::pthread_self());
}

} // namespace

TEST(run_on_own_stack, the_body_and_its_threads_get_the_stacks_asked_for) {
    constexpr std::size_t stack = 3 * 1024 * 1024;
    constexpr std::size_t threads = 192 * 1024;
    std::size_t body_stack = 0;
    std::size_t thread_stack = 0;
    int result = 0;
    const int err = run_on_own_stack(
        stack, threads,
        [&] {
            body_stack = own_stack_size();
            std::thread t([&] { thread_stack = own_stack_size(); });
            t.join();
            // Far deeper than the first thread's stack limit allows in a
            // program started under ulimit -s 16.
            return touch_frame_of(2 * 1024 * 1024) + 6;
        },
        result);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(result, 7);
    EXPECT_GE(body_stack, stack);
    EXPECT_GE(thread_stack, threads);
    EXPECT_LT(thread_stack, 2 * threads);
}

TEST(run_on_own_stack, signals_reach_the_body_with_the_callers_mask_in_force) {
    struct sigaction ours {};
    struct sigaction old {};
    ours.sa_handler = note_thread;
    sigemptyset(&ours.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &ours, &old), 0);
    sigset_t held;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR2);
    sigset_t before;
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &held, &before), 0);
    handled_on.store(pthread_t{});
    pthread_t body_thread{};
    bool usr2_blocked = false;
    bool usr1_blocked = true;
    int result = 1;
    const int err = run_on_own_stack(
        1024 * 1024, 256 * 1024,
        [&] {
            body_thread = ::pthread_self();
            sigset_t now;
            ::pthread_sigmask(SIG_BLOCK, nullptr, &now);
            usr2_blocked = sigismember(&now, SIGUSR2) == 1;
            usr1_blocked = sigismember(&now, SIGUSR1) == 1;
            // To the process: the waiting caller has every signal blocked, so
            // only the body's thread can take it, at once.
            ::kill(::getpid(), SIGUSR1);
            return 0;
        },
        result);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(usr2_blocked);
    EXPECT_FALSE(usr1_blocked);
    EXPECT_TRUE(::pthread_equal(handled_on.load(), body_thread));
}
