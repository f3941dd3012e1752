// Fuzz target of keyfile selection and sampling: the input describes up to 16
// candidate files (their sizes and bytes come from the input), the bytes
// already in the byte sources and a generator seed; one whole pass samples
// them. A control byte may shrink or remove one file after it was found, which
// must fail cleanly. The map search is also run on the files' ranges with
// values from the input, in range and beyond it.
//
// Layout: byte 0 = candidate count - 1 (low 4 bits) and a change selector
// (high 4 bits); byte 1 = bytes already in the sources / 16; bytes 2..5 =
// seed; then per candidate two bytes of size (1..65536) followed by the rest
// of the input, read cyclically as the files' contents.
#include "crypt/crypt_kf_sampling.h"
#include "crypt/crypt_random.h"
#include "fuzz_support.h"
#include "fwk/fwk_platform.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) {
        return 0;
    }
    auto ctx = tamro_fuzz::fresh_context(true, true);

    const u32 count = (data[0] & 0x0F) + 1u;
    const u32 change = data[0] >> 4;
    const u32 filled = u32{data[1]} * 16u;
    std::array<u32, 256> seed{};
    for (u32 i = 0; i < seed.size(); ++i) {
        seed[i] = (u32{data[2]} << 24 | u32{data[3]} << 16 | u32{data[4]} << 8 | data[5]) + i;
    }
    initialize_random_generator(ctx.get(), 0, seed.data(), static_cast<u32>(seed.size()));

    std::size_t at = 6;
    std::vector<u32> sizes;
    for (u32 k = 0; k < count; ++k) {
        u32 s = 1;
        if (at + 1 < size) {
            s = (u32{data[at]} << 8 | data[at + 1]) + 1u;
            at += 2;
        }
        sizes.push_back(s);
    }
    const uint8_t* body = data + at;
    const std::size_t body_len = size - at;

    keyfile_list list;
    std::vector<std::string> paths;
    std::size_t pos = 0;
    for (u32 k = 0; k < count; ++k) {
        std::vector<uint8_t> bytes(sizes[k]);
        for (auto& b : bytes) {
            b = body_len == 0 ? static_cast<uint8_t>(k) : body[pos++ % body_len];
        }
        const std::string path = tamro_fuzz::scratch_path(strprintf("c%02u", k));
        tamro_fuzz::write_whole_file(path, bytes.data(), bytes.size());
        paths.push_back(path);

        keyfile_elem* e = nullptr;
        keyfile_name_elem* n = nullptr;
        if (get_keyfile_elem(ctx.get(), &e, 1) == 0 ||
            get_keyfile_name_elem(ctx.get(), &n, 1) == 0) {
            std::abort();
        }
        std::snprintf(n->name, sizeof n->name, "%s", path.c_str());
        e->name_elem = n;
        e->size = sizes[k];
        e->flags = keyfile_flag_candidate;
        if (list.first == nullptr) {
            list.first = e;
        } else {
            list.last->next = e;
        }
        list.last = e;
        ++list.count;
    }

    // The map search over the files' ranges, with values in and past them.
    std::vector<physical_address_rec> map(count);
    u64 lower = 0;
    for (u32 k = 0; k < count; ++k) {
        map[k] = physical_address_rec{lower, lower + sizes[k] - 1, nullptr};
        lower += sizes[k];
    }
    for (std::size_t i = 0; i + 3 < body_len && i < 64; i += 4) {
        const u64 value =
            (u64{body[i]} << 24 | u64{body[i + 1]} << 16 | u64{body[i + 2]} << 8 | body[i + 3]) %
            (lower + 2);
        u32 index = 0;
        const u8 found = find_physical_address_rec(ctx.get(), map.data(), count, value, &index);
        if ((found == 1) != (value < lower) ||
            (found == 1 && (value < map[index].lower || value > map[index].upper))) {
            std::abort();
        }
    }

    // A file that changes after it was found.
    const u32 victim = change % count;
    bool changed = false;
    if (change >= 8) {
        changed = true;
        if ((change & 1) != 0) {
            plat_unlink(paths[victim].c_str());
        } else {
            std::vector<uint8_t> shorter(sizes[victim] - 1, 0x5A);
            tamro_fuzz::write_whole_file(paths[victim], shorter.data(), shorter.size());
        }
    }

    auto sources = std::make_unique<byte_source_array>();
    (*sources)[password_source].size = filled < byte_source_size ? filled : byte_source_size;
    const u8 rc = process_keyfile_list(ctx.get(), &list, sources->data(), 0);
    if (changed && rc != 0) {
        std::abort(); // a changed file must never give bytes
    }
    if (rc == 1) {
        u32 total = 0;
        for (u32 id = 0; id < keyfile_ids; ++id) {
            total += (*sources)[keyfile_source(id)].size;
        }
        const u32 wanted = filled >= keyspace_size ? 0 : keyspace_size - filled;
        if (total != wanted) {
            std::abort();
        }
    }
    free_keyfile_list(ctx.get(), &list);
    tamro_fuzz::finish(ctx);
    return 0;
}
