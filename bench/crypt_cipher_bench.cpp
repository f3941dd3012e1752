// Speed of the array ciphers on one 4096-byte chunk: every pad algorithm with
// every plain-text transform, encrypting, with and without re-keying. The
// default cipher (PadKeyspace, PlainBLS, re-keyed every chunk) is also measured
// against drawing its 4096 + 32767 numbers alone, in the same loop, encrypting
// and decrypting: the counter "ratio_to_draws" is (cipher) / (draws only).
#include "bench/bench_util.h"
#include "crypt/crypt_cipher.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_shuffle.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr u32 chunk = 4096;

std::unique_ptr<global_context> seeded_context() {
    return tamro_bench::seeded_context(7);
}

// The buffers a caller keeps between chunks.
struct rig {
    std::vector<u8> in = std::vector<u8>(chunk, 0x3C);
    std::vector<u8> out = std::vector<u8>(chunk);
    std::vector<u8> pad = std::vector<u8>(chunk);
    std::vector<u8> scratch = std::vector<u8>(chunk);
    std::vector<u32> pad_rnd = std::vector<u32>(8 * chunk);
    std::vector<u32> bls_key = std::vector<u32>(8 * chunk);
    std::unique_ptr<pvs_key_structure> pvs = std::make_unique<pvs_key_structure>();
    aes_key_structure aes{};
    std::vector<u8> keyspace = std::vector<u8>(keyspace_size);

    rig() {
        for (u32 i = 0; i < keyspace_size; ++i) {
            keyspace[i] = static_cast<u8>(i * 151 + 3);
        }
    }

    void* key(u32 method) {
        return method == plaintext_method_pvs      ? static_cast<void*>(pvs.get())
               : method == plaintext_method_aes128 ? static_cast<void*>(&aes)
                                                   : static_cast<void*>(bls_key.data());
    }

    u8 run(global_context* ctx, int pad_alg, u32 method, u8 rekey) {
        void* k = key(method);
        switch (pad_alg) {
        case 0:
            return null_crypt_array(ctx, crypt_flag_encrypt, 0, in.data(), chunk, k, rekey, 0,
                                    out.data(), method);
        case 1:
        case 2:
            return simple_crypt_array(ctx, crypt_flag_encrypt, 0, in.data(), chunk, pad.data(),
                                      scratch.data(), k, rekey, 0, out.data(), method,
                                      pad_alg == 1 ? 1 : 0);
        case 3:
            return uniform_crypt_array(ctx, crypt_flag_encrypt, 0, in.data(), chunk, scratch.data(),
                                       chunk, pad.data(), k, rekey, 0, pad_rnd.data(), out.data(),
                                       method);
        default:
            return crypt_w_keyspace(ctx, crypt_flag_encrypt, pad.data(), in.data(), out.data(),
                                    chunk, 0, 0, keyspace.data(), scratch.data(), k, rekey, 0,
                                    method);
        }
    }
};

const char* pad_names[] = {"PadNone", "PadSimpleDirect", "PadSimpleScrambled", "PadUniform",
                           "PadKeyspace"};
const char* method_names[] = {"", "PlainNull", "PlainBLS", "PlainPVS", "PlainAES128"};

// Args: pad algorithm 0..4, plain-text method 1..4, rekey 0/1.
void array_cipher_4096(benchmark::State& state) {
    const int pad_alg = static_cast<int>(state.range(0));
    const u32 method = static_cast<u32>(state.range(1));
    const u8 rekey = static_cast<u8>(state.range(2));
    state.SetLabel(std::string(pad_names[pad_alg]) + "/" + method_names[method] +
                   (rekey != 0 ? "/rekey" : "/keep"));
    auto ctx = seeded_context();
    rig r;
    for (auto _ : state) {
        if (r.run(ctx.get(), pad_alg, method, rekey) == 0) {
            state.SkipWithError("cipher failed");
            break;
        }
        benchmark::DoNotOptimize(r.out.data());
    }
    state.SetBytesProcessed(state.iterations() * chunk);
}
BENCHMARK(array_cipher_4096)->ArgsProduct({{0, 1, 2, 3, 4}, {1, 2, 3, 4}, {0, 1}});

// The default cipher (the keyspace pad with the BLS key, re-keyed) against its
// draws alone, alternating in one loop so that clock and cache conditions are
// shared; decrypting is the XOR, then the scramble undone.
void default_cipher_vs_draws(benchmark::State& state, u32 direction) {
    auto ctx = seeded_context();
    rig r;
    constexpr u32 numbers = chunk + (8 * chunk - 1); // pad, then the BLS key
    std::vector<u32> rnd(numbers);
    tamro_bench::time_against_draws(
        state, "cipher_ns",
        [&] {
            fill_random_array(ctx.get(), 0, rnd.data(), numbers);
            benchmark::DoNotOptimize(rnd.data());
        },
        [&] {
            crypt_w_keyspace(ctx.get(), direction, r.pad.data(), r.in.data(), r.out.data(), chunk,
                             0, 0, r.keyspace.data(), r.scratch.data(), r.bls_key.data(), 1, 0,
                             plaintext_method_bls);
            benchmark::DoNotOptimize(r.out.data());
        });
}
BENCHMARK_CAPTURE(default_cipher_vs_draws, encrypt, crypt_flag_encrypt);
BENCHMARK_CAPTURE(default_cipher_vs_draws, decrypt, crypt_flag_decrypt);

// The bit scramble of one chunk (its 32767 numbers drawn inside) against the
// draws alone: the scramble's own cost is the difference.
void bit_scramble_vs_draws(benchmark::State& state) {
    auto ctx = seeded_context();
    const bool forward = state.range(0) != 0;
    std::vector<u8> data(chunk, 0x5A);
    std::vector<u32> rnd(8 * chunk);
    tamro_bench::time_against_draws(
        state, "scramble_ns",
        [&] {
            fill_random_array(ctx.get(), 0, rnd.data(), 8 * chunk - 1);
            benchmark::DoNotOptimize(rnd.data());
        },
        [&] {
            if (forward) {
                bit_level_scramble(ctx.get(), 0, data.data(), chunk, rnd.data(), 1, 0);
            } else {
                bit_level_unscramble(ctx.get(), 0, data.data(), chunk, rnd.data(), 1, 0);
            }
            benchmark::DoNotOptimize(data.data());
        });
}
BENCHMARK(bit_scramble_vs_draws)->Arg(1)->Arg(0);

// The same with the generator's rounds computed ahead between the scramble's
// steps, as the file loops do on one core: the draws of the next chunk then
// mostly come from rounds already computed.
void bit_scramble_with_rounds_ahead(benchmark::State& state) {
    auto ctx = seeded_context();
    std::vector<u8> data(chunk, 0x5A);
    std::vector<u32> rnd(8 * chunk);
    auto ring = std::make_unique<isaac_ahead::ring>();
    isaac_ahead ahead;
    ahead.attach(&get_crypt(ctx.get())->rnd_gen[0].generator, ring.get());
    tamro_bench::time_against_draws(
        state, "scramble_ns",
        [&] {
            fill_random_array(ctx.get(), 0, rnd.data(), chunk);
            benchmark::DoNotOptimize(rnd.data());
        },
        [&] {
            bit_level_scramble(ctx.get(), 0, data.data(), chunk, rnd.data(), 1, 0);
            benchmark::DoNotOptimize(data.data());
        });
}
BENCHMARK(bit_scramble_with_rounds_ahead);

} // namespace
