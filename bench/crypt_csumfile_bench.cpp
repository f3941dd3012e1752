// Speed of the checksums properties file over a large file (TAMRO_CSUM_BENCH_MIB
// mebibytes, 64 by default): the default set of twelve digests, and the eight
// SHA-2 and SHA-3 digests beside rhash computing the same eight on the same file
// (skipped when rhash is not installed). "speedup_vs_rhash" is rhash's time
// divided by ours; the file is read from the page cache in both.
#include "crypt/crypt_csumfile.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_proc.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr u32 default_set = 0x3ffc; // SHA-2, SHA-3, TBH, TBHX, SHAKE128, SHAKE256
constexpr u32 sha2_sha3 = 0x3fc;

std::size_t file_bytes() {
    const char* v = std::getenv("TAMRO_CSUM_BENCH_MIB");
    const long mib = v != nullptr ? std::atol(v) : 64;
    return static_cast<std::size_t>(mib > 0 ? mib : 64) << 20;
}

// The input file and the properties file in a private directory, removed at exit.
struct bench_files {
    fs::path dir;
    std::string input;
    std::string properties;
    std::string rhash_output;
    bench_files() {
        dir = fs::temp_directory_path() / ("tamro_csum_bench_" + std::to_string(plat_getpid()));
        fs::create_directories(dir);
        fs::permissions(dir, fs::perms::owner_all);
        input = (dir / "input.bin").string();
        properties = (dir / "input.properties").string();
        rhash_output = (dir / "rhash.out").string();
        std::vector<char> block(1 << 20);
        u32 x = 1;
        std::ofstream out(input, std::ios::binary);
        for (std::size_t left = file_bytes(); left > 0;) {
            for (char& b : block) {
                x = x * 1664525u + 1013904223u;
                b = static_cast<char>(x >> 24);
            }
            const std::size_t n = std::min(left, block.size());
            out.write(block.data(), static_cast<std::streamsize>(n));
            left -= n;
        }
    }
    ~bench_files() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const bench_files& files() {
    static const bench_files f;
    return f;
}

global_context* context() {
    static std::unique_ptr<global_context> ctx = [] {
        std::unique_ptr<global_context> c;
        get_global_context(&c);
        register_subcontext(c.get(), fwk_slot, get_fwk_context);
        // The benchmark's own lines only: no log, no console text.
        get_fwk(c.get())->write_console = 0;
        return c;
    }();
    return ctx.get();
}

bool generate(u32 which) {
    const auto& f = files();
    return compute_file_checksums(context(), which, f.input.c_str(), f.properties.c_str(), 0, 0) !=
           0;
}

bool rhash_installed() {
    return resolve_program("rhash").find('/') != std::string::npos;
}

// rhash with the eight SHA-2 and SHA-3 digests, its output into a file.
bool run_rhash() {
    const auto& f = files();
    const std::vector<std::string> argv = {
        "rhash",      "--sha224",   "--sha256",   "--sha384",   "--sha512",
        "--sha3-224", "--sha3-256", "--sha3-384", "--sha3-512", "--output=" + f.rhash_output,
        f.input};
    proc_outcome outcome;
    return proc_run(argv, {}, -1, outcome) == 0 && outcome.started && outcome.exit_code == 0;
}

void csumfile_default_set(benchmark::State& state) {
    const std::size_t bytes = fs::file_size(files().input);
    for (auto _ : state) {
        if (!generate(default_set)) {
            state.SkipWithError("compute_file_checksums failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}

// Ours and rhash alternate in one loop, so that both see the same cache and
// clock conditions.
void csumfile_sha2_sha3_vs_rhash(benchmark::State& state) {
    if (!rhash_installed()) {
        state.SkipWithError("rhash is not installed");
        return;
    }
    using clock = std::chrono::steady_clock;
    const std::size_t bytes = fs::file_size(files().input);
    clock::duration ours{};
    clock::duration theirs{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        if (!generate(sha2_sha3)) {
            state.SkipWithError("compute_file_checksums failed");
            return;
        }
        const auto t1 = clock::now();
        if (!run_rhash()) {
            state.SkipWithError("rhash failed");
            return;
        }
        const auto t2 = clock::now();
        ours += t1 - t0;
        theirs += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    const double ours_ms = std::chrono::duration<double, std::milli>(ours).count() / n;
    const double rhash_ms = std::chrono::duration<double, std::milli>(theirs).count() / n;
    state.counters["tamro_ms"] = ours_ms;
    state.counters["rhash_ms"] = rhash_ms;
    state.counters["speedup_vs_rhash"] = rhash_ms / ours_ms;
    state.counters["MiB"] = static_cast<double>(bytes >> 20);
}

} // namespace

BENCHMARK(csumfile_default_set)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(csumfile_sha2_sha3_vs_rhash)->Unit(benchmark::kMillisecond)->UseRealTime();
