// Speed of whole-file encryption and decryption, 256 MiB by default
// (TAMRO_BENCH_FILE_MIB sets another size), with the default settings (Normal,
// ReKeyInner, PadKeyspace, PlainBLS) and with the cheapest ones (Simple,
// ReKeyOuter, PadSimpleDirect, PlainNull), as the programs run them: on a
// second core as well where the affinity mask allows (run it under
// `taskset -c 0` for one core). Each run is reported beside, in the same
// process:
//   run_s, cpu_s  the run's wall time and its CPU time (user + system, every
//              thread);
//   draws_s    the time the same count of generator draws takes alone (one
//              core), and ratio_to_draws = draws_s / run_s, the run's draw
//              rate as a fraction of the draw-only rate;
//   openssl_s  `openssl enc -aes-128-ctr` over the same file, and
//              ratio_to_openssl = openssl_s / run_s (at least 1: as fast);
//   openssl_synced_s  the same followed by `sync` of its output, as a run
//              of ours syncs its output before renaming it into place, and
//              ratio_to_openssl_synced = openssl_synced_s / run_s;
//   peak_rss_mib  the process's peak resident memory after the run.
// scripts/bench.sh runs this on one core and on all and prints the ratios.
#include "crypt/crypt_admin.h"
#include "crypt/crypt_file.h"
#include "crypt/crypt_file_loops.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "crypt/crypt_transform.h"
#include "fwk/fwk_files.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_dir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

using seconds = std::chrono::duration<double>;
using clock_type = std::chrono::steady_clock;

constexpr u32 default_word = 0x06040100;
constexpr u32 cheapest_word = 0x00010000; // Simple, ReKeyOuter, PadSimpleDirect, PlainNull
constexpr u64 small_chunk = 4096;
constexpr u64 big_chunk = 0x1000000;

u64 file_bytes() {
    const char* v = std::getenv("TAMRO_BENCH_FILE_MIB");
    const u64 mib = v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : 256;
    return (mib == 0 ? 256 : mib) << 20;
}

// The plaintext and the scratch files, made once per process.
struct bench_files {
    std::string dir;
    std::string plain;
    std::string enc;
    std::string back;
    std::string openssl_out;
    u64 size = 0;

    bench_files() {
        std::string tmp;
        if (!get_temp_env(tmp) || make_private_dir(tmp, "tamro_bench_", dir) != 0) {
            std::abort();
        }
        plain = path_join(dir, "plain.bin");
        enc = path_join(dir, "plain.enc");
        back = path_join(dir, "plain.back");
        openssl_out = path_join(dir, "plain.ossl");
        size = file_bytes();
        unique_file f;
        if (open_private_stream(plain.c_str(), open_how::create_new, f) != 0) {
            std::abort();
        }
        std::vector<u8> block(1 << 20);
        u32 x = 1;
        for (u64 done = 0; done < size; done += block.size()) {
            for (auto& b : block) {
                x = x * 1103515245u + 12345u;
                b = static_cast<u8>(x >> 16);
            }
            std::fwrite(block.data(), 1, block.size(), f.get());
        }
    }
    ~bench_files() { remove_tree(dir); }
};

bench_files& files() {
    static bench_files f;
    return f;
}

// Generator draws of a run over L plaintext bytes, by the format: per big
// chunk the KeySpace scramble (32767) and the re-seed (1024); per small chunk
// of n bytes the pad and the transform key. The key chain's own draws (a few
// hundred thousand) are left out, which only flatters the draw-only side.
u64 draws_of_run(u32 word, u64 length) {
    u64 draws = ((length + big_chunk - 1) / big_chunk) * (32767 + 1024);
    for (u64 at = 0; at < length; at += small_chunk) {
        const u64 n = std::min(small_chunk, length - at);
        if (word == default_word) {
            draws += (n + 127) / 128 * 128 + 8 * n - 1; // KeySpace pad, BLS key
        } else {
            draws += (n + 3) / 4; // direct pad: four bytes a number
        }
    }
    return draws;
}

std::unique_ptr<global_context> run_context(u32 word, const char* really_random_seed) {
    std::unique_ptr<global_context> ctx;
    get_global_context(&ctx);
    register_subcontext(ctx.get(), fwk_slot, get_fwk_context);
    register_subcontext(ctx.get(), crypt_slot, get_crypt_context);
    crypt_context* crypt = get_crypt(ctx.get());
    crypt->admin_bytes = word;
    crypt->give_feedback = 0;
    get_fwk(ctx.get())->write_log = 0;
    if (really_random_seed != nullptr) {
        // Seeded beforehand, the really-random slot is left alone: no system
        // queries inside the timed run.
        std::vector<u8> text(really_random_seed,
                             really_random_seed + std::strlen(really_random_seed));
        std::vector<u8> temp(text.size() + 1);
        std::vector<u8> sums(4096);
        u32 offset = 0;
        init_rnd_gen_from_string(ctx.get(), gen_really_random, text.data(),
                                 static_cast<u32>(text.size()), temp.data(), sums.data(), 4096,
                                 &offset);
    }
    return ctx;
}

// Every timed run writes a new file, as a first run would, with nothing of
// earlier runs left to write out: the destination is removed and the disk
// synced first, outside the measure.
void fresh_destination(const std::string& dst) {
    std::remove(dst.c_str());
    ::sync();
}

double cpu_seconds() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    const auto secs = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
    };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

struct run_times {
    double wall = 0;
    double cpu = 0;
};

run_times timed_crypt_file(u32 flags, u32 word, const std::string& src, const std::string& dst) {
    fresh_destination(dst);
    auto ctx = run_context(word, flags == crypt_flag_encrypt ? "benchmark seam" : nullptr);
    std::FILE* in = std::tmpfile();
    std::fputs("Correct-Horse-07\n\n", in);
    std::rewind(in);
    set_input_file_pointer(ctx.get(), in);
    std::FILE* saved = stdout;
    // The parameter display and prompts are not part of the measure.
    stdout = std::fopen("/dev/null", "w");
    const double c0 = cpu_seconds();
    const auto t0 = clock_type::now();
    const u8 rc = crypt_file(ctx.get(), flags, src.c_str(), dst.c_str(), gen_main, gen_ki_primary,
                             gen_ki_secondary, gen_really_random);
    const auto t1 = clock_type::now();
    const double c1 = cpu_seconds();
    std::fclose(stdout);
    stdout = saved;
    std::fclose(in);
    free_mem_blocks(ctx.get());
    if (rc != 1) {
        std::abort();
    }
    return {seconds(t1 - t0).count(), c1 - c0};
}

double timed_draws(u64 count) {
    std::unique_ptr<global_context> ctx;
    get_global_context(&ctx);
    register_subcontext(ctx.get(), fwk_slot, get_fwk_context);
    register_subcontext(ctx.get(), crypt_slot, get_crypt_context);
    std::vector<u32> seed(256, 0x9E3779B9u);
    initialize_random_generator(ctx.get(), gen_main, seed.data(), 256);
    std::vector<u32> out(32768);
    const auto t0 = clock_type::now();
    for (u64 done = 0; done < count;) {
        const u32 n = static_cast<u32>(std::min<u64>(out.size(), count - done));
        fill_random_array(ctx.get(), gen_main, out.data(), n);
        benchmark::DoNotOptimize(out.data());
        done += n;
    }
    return seconds(clock_type::now() - t0).count();
}

// The peer over the same file; with `durable`, followed by a sync of its
// output, which a run of ours does before it renames its output into place.
double timed_openssl(const std::string& src, const std::string& dst, bool durable) {
    std::string cmd = "openssl enc -aes-128-ctr -K 000102030405060708090a0b0c0d0e0f -iv "
                      "00000000000000000000000000000000 -in '" +
                      src + "' -out '" + dst + "' 2>/dev/null";
    if (durable) {
        cmd += " && sync '" + dst + "'";
    }
    fresh_destination(dst);
    const auto t0 = clock_type::now();
    const int rc = std::system(cmd.c_str());
    const double t = seconds(clock_type::now() - t0).count();
    return rc == 0 ? t : 0.0;
}

double peak_rss_mib() {
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void file_run(benchmark::State& state, u32 flags, u32 word) {
    bench_files& f = files();
    if (flags == crypt_flag_decrypt) {
        // The encrypted file of the same settings, made outside the measure.
        timed_crypt_file(crypt_flag_encrypt, word, f.plain, f.enc);
    }
    run_times run;
    for (auto _ : state) {
        run = flags == crypt_flag_encrypt ? timed_crypt_file(flags, word, f.plain, f.enc)
                                          : timed_crypt_file(flags, word, f.enc, f.back);
        state.SetIterationTime(run.wall);
    }
    const u64 draws = draws_of_run(word, f.size);
    const double draw_time = timed_draws(draws);
    const double openssl = timed_openssl(f.plain, f.openssl_out, false);
    const double openssl_synced = timed_openssl(f.plain, f.openssl_out, true);
    state.counters["file_mib"] = static_cast<double>(f.size >> 20);
    state.counters["cpus"] = static_cast<double>(usable_cpu_count());
    state.counters["run_s"] = run.wall;
    state.counters["cpu_s"] = run.cpu;
    state.counters["mib_per_s"] = static_cast<double>(f.size >> 20) / run.wall;
    state.counters["draws"] = static_cast<double>(draws);
    state.counters["draws_s"] = draw_time;
    state.counters["ratio_to_draws"] = draw_time / run.wall;
    state.counters["openssl_s"] = openssl;
    state.counters["ratio_to_openssl"] = openssl / run.wall;
    state.counters["openssl_synced_s"] = openssl_synced;
    state.counters["ratio_to_openssl_synced"] = openssl_synced / run.wall;
    state.counters["peak_rss_mib"] = peak_rss_mib();
}

void encrypt_default(benchmark::State& state) {
    file_run(state, crypt_flag_encrypt, default_word);
}
void decrypt_default(benchmark::State& state) {
    file_run(state, crypt_flag_decrypt, default_word);
}
void encrypt_cheapest(benchmark::State& state) {
    file_run(state, crypt_flag_encrypt, cheapest_word);
}
void decrypt_cheapest(benchmark::State& state) {
    file_run(state, crypt_flag_decrypt, cheapest_word);
}

#define FILE_BENCH(name) BENCHMARK(name)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond)
FILE_BENCH(encrypt_default);
FILE_BENCH(decrypt_default);
FILE_BENCH(encrypt_cheapest);
FILE_BENCH(decrypt_cheapest);

} // namespace
