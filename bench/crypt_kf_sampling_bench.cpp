// Cost of key set-up with many keyfiles.
//
// sampling_pass_1024_candidates: one whole pass (selection, maps, every file
// opened once and read once per distinct offset) over 1024 candidate files of
// 16 KiB, of which 128 become keyfiles; the 896 others get about 28 reads each.
//
// nonkeyfile_count_draws: the count of non-keyfile reads has no cap. With one
// 16 KiB keyfile beside a 1 GiB non-keyfile it is (2^30 / 2^14) * 4096 = 2^28
// reads, each two generator draws and a map search; this times the mapping
// alone (no file is opened), for 64 MiB, 256 MiB and 1 GiB non-keyfiles.
#include "bench/bench_util.h"
#include "crypt/crypt_kf_sampling.h"
#include "fwk/fwk_platform.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr u32 candidates = 1024;
constexpr std::size_t file_size = 16384;

std::string make_temp_dir() {
    std::string pattern =
        std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/kf_bench_XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (mkdtemp(name.data()) == nullptr) {
        return {};
    }
    return name.data();
}

// The candidate files, made once for the whole run and removed at its end.
struct bench_files {
    std::string dir;
    std::vector<std::string> paths;
    ~bench_files() {
        for (const auto& p : paths) {
            plat_unlink(p.c_str());
        }
        if (!dir.empty()) {
            plat_rmdir(dir.c_str());
        }
    }
};

const std::vector<std::string>& candidate_files() {
    static bench_files files;
    if (!files.paths.empty()) {
        return files.paths;
    }
    files.dir = make_temp_dir();
    std::vector<unsigned char> bytes(file_size);
    u32 x = 1;
    for (u32 k = 0; k < candidates; ++k) {
        for (auto& b : bytes) {
            x = x * 1103515245u + 12345u;
            b = static_cast<unsigned char>(x >> 16);
        }
        const std::string path = path_join(files.dir, strprintf("k%04u.dat", k));
        std::FILE* f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        files.paths.push_back(path);
    }
    return files.paths;
}

// A list of candidates in the context's pools.
void build_list(global_context* ctx, keyfile_list* list, const std::vector<std::string>& paths,
                const std::vector<s64>& sizes) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
        keyfile_elem* e = nullptr;
        keyfile_name_elem* n = nullptr;
        get_keyfile_elem(ctx, &e, 1);
        get_keyfile_name_elem(ctx, &n, 1);
        std::snprintf(n->name, sizeof n->name, "%s", paths[i].c_str());
        e->name_elem = n;
        e->size = sizes[i];
        e->flags = keyfile_flag_candidate;
        if (list->first == nullptr) {
            list->first = e;
        } else {
            list->last->next = e;
        }
        list->last = e;
        ++list->count;
    }
}

void sampling_pass_1024_candidates(benchmark::State& state) {
    const auto& files = candidate_files();
    auto ctx = tamro_bench::seeded_context(7);
    set_output_flags(ctx.get(), 0, 0);
    keyfile_list list;
    build_list(ctx.get(), &list, files, std::vector<s64>(files.size(), file_size));
    auto sources = std::make_unique<byte_source_array>();
    for (auto _ : state) {
        for (auto& s : *sources) {
            s.size = 0;
        }
        if (process_keyfile_list(ctx.get(), &list, sources->data(), 0) == 0) {
            state.SkipWithError("pass failed");
            break;
        }
        benchmark::DoNotOptimize(sources->data());
    }
    state.counters["files_per_pass"] = candidates;
    free_keyfile_list(ctx.get(), &list);
}
BENCHMARK(sampling_pass_1024_candidates)->Unit(benchmark::kMillisecond);

void nonkeyfile_count_draws(benchmark::State& state) {
    const s64 other = s64{1} << state.range(0);
    auto ctx = tamro_bench::seeded_context(8);
    keyfile_list list;
    build_list(ctx.get(), &list, {"/kf/keyfile", "/kf/other"}, {16384, other});
    list.first->flags |= keyfile_flag_keyfile;
    std::vector<u64> physical(keyspace_size);
    u64 reads = 0;
    nonkeyfile_read_count(static_cast<u64>(other), 16384, keyspace_size, &reads);
    for (auto _ : state) {
        list.first->bytes_to_read = 0;
        list.last->bytes_to_read = 0;
        std::memset(list.first->position_bitmap, 0, sizeof list.first->position_bitmap);
        if (get_keyfile_maps(ctx.get(), &list, physical.data(), 0, keyspace_size) == 0) {
            state.SkipWithError("maps failed");
            break;
        }
    }
    state.counters["nonkeyfile_reads"] = static_cast<double>(reads);
    free_keyfile_list(ctx.get(), &list);
}
BENCHMARK(nonkeyfile_count_draws)
    ->Arg(26)
    ->Arg(28)
    ->Arg(30)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

} // namespace
