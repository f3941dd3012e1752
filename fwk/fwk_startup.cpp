#include "fwk/fwk_startup.h"

#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_startup.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

u8 secure_process_start(global_context* ctx, const char* prefix) {
    const char* p = prefix != nullptr ? prefix : "";
    // First of all, before anything opens a file that would take the place of
    // a closed standard descriptor.
    if (int err = open_closed_standard_descriptors(); err != 0) {
        fwk_errorf(ctx, "%sFailed to open /dev/null on a closed standard descriptor", p);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    if (int err = switch_off_core_dumps(); err != 0) {
        fwk_errorf(ctx, "%sFailed to switch off core dumps", p);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    if (int err = ignore_broken_pipe_signal(); err != 0) {
        fwk_errorf(ctx, "%sFailed to ignore the broken-pipe signal", p);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    if (int err = ignore_file_size_signal(); err != 0) {
        fwk_errorf(ctx, "%sFailed to ignore the file-size-limit signal", p);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    if (int err = default_child_signal(); err != 0) {
        fwk_errorf(ctx, "%sFailed to take the child-ended signal at its default action", p);
        fwk_print_system_error(ctx, err);
        return 0;
    }
    return 1;
}

u8 check_console_output(global_context* ctx, const char* prefix) {
    // The console writer flushes every piece it writes, so an earlier failure
    // has left the stream's error flag set.
    const bool flushed = std::fflush(stdout) == 0;
    if (flushed && std::ferror(stdout) == 0) {
        return 1;
    }
    fwk_errorf(ctx, "%sFailed writing to standard output", prefix != nullptr ? prefix : "");
    return 0;
}

namespace {

// The stacks, mapped whole when a thread starts so that they never need room
// that the address-space limit may no longer give: 1 MiB for the thread that
// runs a program and 256 KiB for each thread it starts, far over the deepest
// call chain (about 32 KiB in a program, and the KeySpace scramble's 128 KiB
// key array, which lives on its frame so that building a KeySpace takes no heap
// memory; under 16 KiB in a worker thread): other frames hold at most a few KiB
// (larger secret arrays live on the heap). Four times that for the sanitizers'
// larger frames.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMRO_LARGER_FRAMES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAMRO_LARGER_FRAMES 1
#endif
#endif
#ifdef TAMRO_LARGER_FRAMES
constexpr std::size_t stack_scale = 4;
#else
constexpr std::size_t stack_scale = 1;
#endif
constexpr std::size_t program_stack_size = stack_scale * 1024 * 1024;
constexpr std::size_t worker_stack_size = stack_scale * 256 * 1024;

// The text for an exception that ends a run; made without the heap, as memory
// may be exhausted.
void describe_exception(const std::exception_ptr& thrown, char (&text)[512]) noexcept {
    if (!thrown) {
        // The runtime ends the process with no exception in flight when it
        // cannot allocate the exception itself: there is no memory left.
        std::snprintf(text, sizeof text, "%s", "Out of memory");
        return;
    }
    try {
        std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
        std::snprintf(text, sizeof text, "%s", "Out of memory");
    } catch (const std::exception& e) {
        std::snprintf(text, sizeof text, "Unexpected failure: %s", e.what());
    } catch (...) {
        std::snprintf(text, sizeof text, "%s", "Unexpected failure of an unknown kind");
    }
}

// What std::terminate does instead of aborting: the run ends as a failure, with
// its cause on standard error and its guarded temporary files removed.
[[noreturn]] void end_failed_run() noexcept {
    char text[512];
    describe_exception(std::current_exception(), text);
    char line[520];
    std::snprintf(line, sizeof line, "\n%s\n", text);
    remove_guarded_and_exit(line);
}

} // namespace

void end_runs_on_terminate() noexcept {
    std::set_terminate(end_failed_run);
}

int run_main_guarded(const std::function<int()>& body,
                     const std::function<void(const char* text)>& report) noexcept {
    char text[512];
    const auto report_text = [&] {
        try {
            report(text);
        } catch (...) {
            std::fprintf(stderr, "\n%s\n", text);
        }
    };
    // An exception is reported on the program's own thread, whose stack is
    // known.
    const std::function<int()> guarded = [&]() -> int {
        try {
            return body();
        } catch (...) {
            describe_exception(std::current_exception(), text);
        }
        report_text();
        return 1;
    };
    int rc = 1;
    const int err = run_on_own_stack(program_stack_size, worker_stack_size, guarded, rc);
    if (err == 0) {
        return rc;
    }
    if (err == ENOMEM) {
        std::snprintf(text, sizeof text, "%s", "Out of memory for the program's stack");
    } else {
        std::snprintf(text, sizeof text, "Could not start the program's thread: %s",
                      std::strerror(err));
    }
    report_text();
    return 1;
}
