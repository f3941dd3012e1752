// Speed of the generator draws and of the bit-level scramble of the keyspace.
// The scramble is measured against drawing its 32767 numbers alone, in the same
// run: the counter "ratio_to_draws" is (scramble with fill) / (draws only).
#include "bench/bench_util.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_shuffle.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

// Times single generator draws, a fill of 32767 numbers, and the bit-level scramble of a 4096-byte
// keyspace, each on a context made by tamro_bench::seeded_context(1), so every benchmark starts
// from the same seeding. The scramble is timed twice: in one benchmark the scramble fills rnd on
// each pass, and in the other it reuses one array filled before timing while its start position
// advances. The last benchmark hands a draw lambda and a scramble lambda, which share ctx and rnd,
// to tamro_bench::time_against_draws.
constexpr u32 keyspace_bytes = 4096;
// 4096 bytes times 8 gives 32768 bits; the fills below draw one fewer, 32767.
constexpr u32 keyspace_bits = keyspace_bytes * 8;

std::unique_ptr<global_context> seeded_context() {
    return tamro_bench::seeded_context(1);
}

void isaac_draw(benchmark::State& state) {
    auto ctx = seeded_context();
    u32 w = 0;
    for (auto _ : state) {
        get_random_number(ctx.get(), 0, &w);
        benchmark::DoNotOptimize(w);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(isaac_draw);

void fill_random_array_32767(benchmark::State& state) {
    auto ctx = seeded_context();
    std::vector<u32> rnd(keyspace_bits);
    for (auto _ : state) {
        // Draws keyspace_bits - 1 = 32767 numbers, and the items counted per iteration use the
        // same 32767.
        fill_random_array(ctx.get(), 0, rnd.data(), keyspace_bits - 1);
        benchmark::DoNotOptimize(rnd.data());
    }
    state.SetItemsProcessed(state.iterations() * (keyspace_bits - 1));
}
BENCHMARK(fill_random_array_32767);

void bls_4096_fill(benchmark::State& state) {
    auto ctx = seeded_context();
    std::vector<u32> rnd(keyspace_bits);
    std::vector<u8> data(keyspace_bytes, 0x5A);
    for (auto _ : state) {
        // Differs from bls_4096_reuse only in the last two arguments: here 1 and a fixed 0, there
        // 0 and an advancing start.
        bit_level_scramble(ctx.get(), 0, data.data(), keyspace_bytes, rnd.data(), 1, 0);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * keyspace_bytes);
}
BENCHMARK(bls_4096_fill);

void bls_4096_reuse(benchmark::State& state) {
    auto ctx = seeded_context();
    std::vector<u32> rnd(keyspace_bits);
    // Filled once with all 32768 numbers before timing, so the timed loop holds only the scramble.
    fill_random_array(ctx.get(), 0, rnd.data(), keyspace_bits);
    std::vector<u8> data(keyspace_bytes, 0x5A);
    u32 start = 0;
    for (auto _ : state) {
        // start grows by one each pass and, being u32, wraps to 0 after 2^32 iterations.
        bit_level_scramble(ctx.get(), 0, data.data(), keyspace_bytes, rnd.data(), 0, start++);
        benchmark::DoNotOptimize(data.data());
    }
    state.SetBytesProcessed(state.iterations() * keyspace_bytes);
}
BENCHMARK(bls_4096_reuse);

// Both sides timed in the same loop, alternating, so that clock and cache
// conditions are shared.
void bls_4096_fill_vs_draws(benchmark::State& state) {
    auto ctx = seeded_context();
    std::vector<u32> rnd(keyspace_bits);
    std::vector<u8> data(keyspace_bytes, 0x5A);
    // The first lambda repeats fill_random_array_32767's body and the second repeats
    // bls_4096_fill's body; the result is labelled "bls_fill_ns".
    tamro_bench::time_against_draws(
        state, "bls_fill_ns",
        [&] {
            fill_random_array(ctx.get(), 0, rnd.data(), keyspace_bits - 1);
            benchmark::DoNotOptimize(rnd.data());
        },
        [&] {
            bit_level_scramble(ctx.get(), 0, data.data(), keyspace_bytes, rnd.data(), 1, 0);
            benchmark::DoNotOptimize(data.data());
        });
}
BENCHMARK(bls_4096_fill_vs_draws);

} // namespace
