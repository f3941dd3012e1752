// Shared pieces of the crypt benchmarks: a context with a seeded main
// generator, and timing an operation against the generator draws it needs.
#pragma once

#include "crypt/crypt_random.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace tamro_bench {

// A context whose main generator (ID 0) is seeded with word i = i * golden + salt.
inline std::unique_ptr<global_context> seeded_context(u32 salt) {
    std::unique_ptr<global_context> ctx;
    get_global_context(&ctx);
    register_subcontext(ctx.get(), fwk_slot, get_fwk_context);
    ctx->slots[crypt_slot] = std::make_unique<crypt_context>();
    std::vector<u32> seed(256);
    for (u32 i = 0; i < 256; ++i) {
        seed[i] = i * 0x9E3779B9u + salt;
    }
    initialize_random_generator(ctx.get(), 0, seed.data(), 256);
    return ctx;
}

// Alternates `draws` and `work` in one loop, so that clock and cache
// conditions are shared, and reports the mean time of each ("draws_ns" and
// `work_counter`) and "ratio_to_draws" = work / draws.
template <class Draws, class Work>
void time_against_draws(benchmark::State& state, const char* work_counter, Draws draws, Work work) {
    using clock = std::chrono::steady_clock;
    clock::duration draw_time{};
    clock::duration work_time{};
    for (auto _ : state) {
        const auto t0 = clock::now();
        draws();
        const auto t1 = clock::now();
        work();
        const auto t2 = clock::now();
        draw_time += t1 - t0;
        work_time += t2 - t1;
    }
    const double n = static_cast<double>(state.iterations());
    const double draws_ns = std::chrono::duration<double, std::nano>(draw_time).count() / n;
    const double work_ns = std::chrono::duration<double, std::nano>(work_time).count() / n;
    state.counters["draws_ns"] = draws_ns;
    state.counters[work_counter] = work_ns;
    state.counters["ratio_to_draws"] = work_ns / draws_ns;
}

} // namespace tamro_bench
