// Speed of the checksum engine: each digest alone, and sets of digests over the
// same data in one pass (multipart_multihash), beside the same set run digest
// after digest. Throughput is in bytes of input per second.
#include "crypt/crypt_checksum.h"

#include <benchmark/benchmark.h>
#include <string>
#include <vector>

namespace {

// 64 << 20 is 67,108,864 bytes, the size every run uses unless size_for or single_digest cuts it
// to 4 MiB.
constexpr int buffer_size = 64 << 20; // larger than the caches, as a big file is

const std::vector<u8>& buffer() {
    // The function-local static is filled on the first call, which each benchmark makes before its
    // timed loop. Each byte is the top 8 bits of a linear congruential step, since the low bits of
    // such a generator repeat with short periods.
    static const std::vector<u8> data = [] {
        std::vector<u8> d(buffer_size);
        u32 x = 1;
        for (auto& b : d) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<u8>(x >> 24);
        }
        return d;
    }();
    return data;
}

// Built once and shared by every benchmark here; only the framework subcontext is registered, in
// slot 0.
global_context* context() {
    static std::unique_ptr<global_context> ctx = [] {
        std::unique_ptr<global_context> c;
        get_global_context(&c);
        register_subcontext(c.get(), 0, get_fwk_context);
        return c;
    }();
    return ctx.get();
}

u32 requested_for(u32 type) {
    const u32 fixed = hash_shake_output_size(type);
    // A nonzero result is used as the output length; a zero result falls back to asking for 32
    // bytes.
    return fixed != 0 ? fixed : 32;
}

const char* name_of(u32 type) {
    switch (type) {
    case hst_md5:
        return "MD5";
    case hst_sha1:
        return "SHA1";
    case hst_sha224:
        return "SHA-224";
    case hst_sha256:
        return "SHA-256";
    case hst_sha384:
        return "SHA-384";
    case hst_sha512:
        return "SHA-512";
    case hst_sha3_224:
        return "SHA3-224";
    case hst_sha3_256:
        return "SHA3-256";
    case hst_sha3_384:
        return "SHA3-384";
    case hst_sha3_512:
        return "SHA3-512";
    case TBH:
        return "TBH";
    case TBHX:
        return "TBHX";
    case hst_shake128:
        return "SHAKE-128";
    case hst_shake256:
        return "SHAKE-256";
    default:
        // Any type not listed gets "?" as its label.
        return "?";
    }
}

std::string set_label(u32 which) {
    std::string s;
    for (u32 i = 0; i < multihash_count; ++i) {
        if ((which & multihash_bits[i]) != 0) {
            // This puts a "+" before every name but the first. For example, two set bits give
            // "A+B" in multihash_types order, and a mask with no matching bits gives "".
            s += s.empty() ? "" : "+";
            s += name_of(multihash_types[i]);
        }
    }
    return s;
}

// The Table Hash re-seeds every kilobyte; a smaller buffer keeps its runs short.
int size_for(u32 which) {
    // Either bit of 0x3000 shrinks the whole set, so every digest in it runs over 4,194,304 bytes:
    // 0x3000 gives 4 MiB and 0xfff gives 64 MiB.
    return (which & 0x3000) != 0 ? (4 << 20) : buffer_size;
}

void single_digest(benchmark::State& state) {
    const u32 type = static_cast<u32>(state.range(0));
    // This matches size_for, but tests the type itself, since there is no set mask here.
    const int size = (type == TBH || type == TBHX) ? (4 << 20) : buffer_size;
    const auto& data = buffer();
    std::vector<u8> out(64);
    u32 actual = 0;
    for (auto _ : state) {
        // A zero return counts as failure; the run is marked skipped and the loop stops.
        if (compute_checksum(context(), data.data(), size, type, out.data(),
                             static_cast<int>(requested_for(type)), &actual) == 0) {
            state.SkipWithError("compute_checksum failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    // Counting only the bytes actually hashed keeps the TBH and TBHX throughput honest despite
    // their smaller buffer.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    state.SetLabel(name_of(type));
}

// There is one slot per entry of multihash_types, whether selected or not. Index i of ucs, outs,
// req and act all belong to multihash_types[i], as multipart_multihash and advanced_checksum
// expect.
struct multi_args {
    std::array<unified_checksum_context, multihash_count> ucs;
    std::vector<std::vector<u8>> bufs = std::vector<std::vector<u8>>(multihash_count);
    std::array<u8*, multihash_count> outs{};
    std::array<u32, multihash_count> req{};
    std::array<u32, multihash_count> act{};
    multi_args() {
        for (u32 i = 0; i < multihash_count; ++i) {
            req[i] = requested_for(multihash_types[i]);
            bufs[i].assign(req[i], 0);
            // outs holds pointers into bufs, so no inner vector may be resized after this point.
            outs[i] = bufs[i].data();
        }
    }
};

// One pass: every selected digest takes each 4096-byte part in turn.
void multihash_one_pass(benchmark::State& state) {
    const u32 which = static_cast<u32>(state.range(0));
    const int size = size_for(which);
    const auto& data = buffer();
    multi_args a;
    for (auto _ : state) {
        // A single call covers every bit set in which.
        if (multipart_multihash(context(), a.ucs.data(), checksum_all, data.data(), size, which,
                                a.outs.data(), a.req.data(), a.act.data()) == 0) {
            state.SkipWithError("multipart_multihash failed");
            break;
        }
        benchmark::DoNotOptimize(a.outs.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    state.SetLabel(set_label(which));
}

// The same set, digest after digest over the whole buffer.
void multihash_digest_after_digest(benchmark::State& state) {
    const u32 which = static_cast<u32>(state.range(0));
    const int size = size_for(which);
    const auto& data = buffer();
    multi_args a;
    for (auto _ : state) {
        // Each selected digest reads the full buffer on its own, so the data is traversed once per
        // set bit rather than once in all.
        for (u32 i = 0; i < multihash_count; ++i) {
            if ((which & multihash_bits[i]) != 0 &&
                advanced_checksum(context(), &a.ucs[i], checksum_all, data.data(), size,
                                  multihash_types[i], a.outs[i], static_cast<int>(a.req[i]),
                                  &a.act[i]) == 0) {
                state.SkipWithError("advanced_checksum failed");
                break;
            }
        }
        benchmark::DoNotOptimize(a.outs.data());
    }
    // Bytes are counted once per set, as in multihash_one_pass, so the two throughputs compare
    // directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(size));
    state.SetLabel(set_label(which));
}

void all_types(benchmark::internal::Benchmark* b) {
    // The argument is the type value itself, which single_digest reads back through range(0).
    for (u32 t : multihash_types) {
        b->Arg(t);
    }
}

// Digest sets: the classic trio, every fixed-size digest, SHA-2 with SHA-3 and
// the SHAKEs, every standard digest, and the Table Hash pair.
void digest_sets(benchmark::internal::Benchmark* b) {
    b->Arg(0x1 | 0x2 | 0x8);
    // 0x3ff selects the ten low bits; 0xfff below selects the twelve low bits.
    b->Arg(0x3ff);
    b->Arg(0x8 | 0x80 | 0x400 | 0x800);
    b->Arg(0xfff);
    b->Arg(0x3000);
}

} // namespace

// Times are wall-clock and reported in milliseconds.
BENCHMARK(single_digest)->Apply(all_types)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(multihash_one_pass)->Apply(digest_sets)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(multihash_digest_after_digest)
    ->Apply(digest_sets)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
