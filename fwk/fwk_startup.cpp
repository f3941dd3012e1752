#include "fwk/fwk_startup.h"

#include "fwk/fwk_platform_startup.h"

#include <cstdio>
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

int run_main_guarded(const std::function<int()>& body,
                     const std::function<void(const char* text)>& report) noexcept {
    // The text is made without the heap: memory may be exhausted.
    char text[512];
    try {
        return body();
    } catch (const std::bad_alloc&) {
        std::snprintf(text, sizeof text, "%s", "Out of memory");
    } catch (const std::exception& e) {
        std::snprintf(text, sizeof text, "Unexpected failure: %s", e.what());
    } catch (...) {
        std::snprintf(text, sizeof text, "%s", "Unexpected failure of an unknown kind");
    }
    try {
        report(text);
    } catch (...) {
        std::fprintf(stderr, "\n%s\n", text);
    }
    return 1;
}
