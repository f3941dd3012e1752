// What every fuzz target shares: a fresh context per input, a private scratch
// directory per process, and the console sent to /dev/null so that the readers'
// messages go through their whole printing path without flooding the run
// (TAMRO_FUZZ_SHOW_OUTPUT=1 keeps them, for looking at a reproducer).
#pragma once

#include "crypt/crypt_context.h"
#include "fwk/fwk_context.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "tamro/tamro_context.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tamro_fuzz {

// Removes the scratch directory when the process ends normally.
class scratch_directory {
public:
    scratch_directory() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl =
            std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tamro_fuzz_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = tmpl;
    }
    ~scratch_directory() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

inline const std::string& scratch_dir() {
    static scratch_directory dir;
    return dir.path();
}

inline std::string scratch_path(std::string_view name) {
    return path_join(scratch_dir(), name);
}

// Writes `size` bytes into `path` (mode 0600, replaced each time); false when
// the file cannot be written.
inline bool try_write_whole_file(const std::string& path, const std::uint8_t* data,
                                 std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        return false;
    }
    const bool written = size == 0 || std::fwrite(data, 1, size, f) == size;
    const bool closed = std::fclose(f) == 0;
    return written && closed && ::chmod(path.c_str(), 0600) == 0;
}

// The same for a file the harness itself needs: a failure ends the run.
inline void write_whole_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    if (!try_write_whole_file(path, data, size)) {
        std::perror(path.c_str());
        std::abort();
    }
}

// A command-line input: the bytes after the first (the mode byte) cut at each
// zero byte, so that part 0 is whatever the target makes of it and the rest
// are the arguments. Empty when there are more than `max_parts` parts.
inline std::vector<std::string> split_at_zeros(const std::uint8_t* data, std::size_t size,
                                               std::size_t max_parts) {
    std::vector<std::string> parts(1);
    for (std::size_t i = 1; i < size; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back().push_back(static_cast<char>(data[i]));
        }
    }
    if (parts.size() > max_parts) {
        parts.clear();
    }
    return parts;
}

// The input as a file in the scratch directory, reused by every run of the process.
inline std::string input_file(std::string_view name, const std::uint8_t* data, std::size_t size) {
    std::string path = scratch_path(name);
    write_whole_file(path, data, size);
    return path;
}

inline void quiet_console() {
    static const bool done = [] {
        const char* show = std::getenv("TAMRO_FUZZ_SHOW_OUTPUT");
        if (show == nullptr || *show == '\0' || *show == '0') {
            if (std::freopen("/dev/null", "w", stdout) == nullptr) {
                std::abort();
            }
        }
        return true;
    }();
    (void)done;
}

// A fresh global context for one input: the framework subcontext always, the
// crypt and program-settings subcontexts on request. Dropping it releases
// every pool, so no state carries over from one input to the next.
inline std::unique_ptr<global_context> fresh_context(bool crypt = false, bool settings = false) {
    quiet_console();
    std::unique_ptr<global_context> ctx;
    if (get_global_context(&ctx) == 0 ||
        register_subcontext(ctx.get(), fwk_slot, get_fwk_context) == 0) {
        std::abort();
    }
    if (crypt && register_subcontext(ctx.get(), crypt_slot, get_crypt_context) == 0) {
        std::abort();
    }
    if (settings && register_subcontext(ctx.get(), tamro_slot, get_tamro_context) == 0) {
        std::abort();
    }
    return ctx;
}

// Tears the context down as a program does at its end.
inline void finish(std::unique_ptr<global_context>& ctx) {
    free_mem_blocks(ctx.get());
    free_global_context(&ctx);
}

} // namespace tamro_fuzz
