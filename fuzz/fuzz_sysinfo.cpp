// The system-information sources under a fake root, and the result files read
// back by the seeding. The input is a small archive of files:
//
//   @@ proc/cpuinfo
//   <contents, up to the next line that starts with "@@ ">
//
// Paths are relative to the fake root; a component of "." or "..", or a path
// deeper than eight components, skips its file. Every query is gathered from
// the tree, formatted, and its result file read back in both modes; an archive
// entry "results/<Query>.txt" replaces the formatted result file.
#include "fuzz_support.h"

#include "fwk/fwk_sysinfo.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Each entry owns its path but only views its contents inside the input text, so entries are valid
// only while the input is.
struct entry {
    std::string path;
    std::string_view contents;
};

// The first entry starts at a marker at offset 0 or at the first marker that follows a newline,
// and any text before it is skipped. A body runs up to and including the newline before the next
// marker. For example, "@@ a\nxy\n@@ b\nz" gives a with "xy\n" and b with "z".
std::vector<entry> parse_archive(std::string_view text) {
    std::vector<entry> out;
    constexpr std::string_view marker = "@@ ";
    std::size_t at = text.starts_with(marker) ? 0 : text.find("\n@@ ");
    // find returned the newline's position, so step onto the marker itself.
    if (at != std::string_view::npos && at != 0) {
        ++at;
    }
    // At most 64 entries are taken, and the rest of the input is ignored.
    while (at != std::string_view::npos && out.size() < 64) {
        const std::size_t name_end = text.find('\n', at);
        // A last marker line with no newline after it has no body and is dropped.
        if (name_end == std::string_view::npos) {
            break;
        }
        std::string path(text.substr(at + marker.size(), name_end - at - marker.size()));
        std::size_t next = text.find("\n@@ ", name_end);
        const std::size_t body_end = next == std::string_view::npos ? text.size() : next + 1;
        out.push_back({path, text.substr(name_end + 1, body_end - name_end - 1)});
        at = next == std::string_view::npos ? next : next + 1;
    }
    return out;
}

// Only plain relative paths stay inside the fake root.
bool safe_path(const std::string& path) {
    // The path comes from raw input bytes, so it can hold a zero byte that would cut the name
    // short in the C calls.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) {
        return false;
    }
    int depth = 0;
    for (const auto& part : fs::path(path)) {
        const std::string p = part.string();
        // An empty element comes from a trailing slash. The ninth component fails the depth limit.
        if (p.empty() || p == "." || p == ".." || p == "/" || ++depth > 8) {
            return false;
        }
    }
    return true;
}

// Every source except the file tree gives fixed answers, including the counting random bytes, so
// only the archive changes what the collector sees.
sysinfo_sources fake_sources(const std::string& root) {
    sysinfo_sources src;
    src.root = root;
    src.cpu_signature = [] { return std::string("BFEBFBFF000906EA"); };
    src.uname = [](uname_info& u) {
        u = {"Linux", "fuzzhost", "6.1.0-fuzz", "#1 SMP", "x86_64"};
        return 0;
    };
    src.interfaces = [](std::vector<iface_address>& out) {
        out = {{"eth0", "192.0.2.10"}, {"lo", "127.0.0.1"}};
        return 0;
    };
    src.random_bytes = [](std::span<unsigned char> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<unsigned char>(i);
        }
        return 0;
    };
    src.utc_offset_minutes = [] { return s32{60}; };
    src.local_date_time = [] { return std::string("20260101-12:00:00.000001"); };
    src.clock_ticks = 100;
    return src;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string root = tamro_fuzz::scratch_path("root");
    const std::string results = tamro_fuzz::scratch_path("results");
    std::error_code ec;
    // Both trees are rebuilt for each input so that files from an earlier input never leak into
    // this one.
    fs::remove_all(root, ec);
    fs::remove_all(results, ec);
    fs::create_directories(root);
    fs::create_directories(results);
    std::vector<entry> replaced_results;
    for (const entry& e : parse_archive(text)) {
        if (!safe_path(e.path)) {
            continue;
        }
        // Result entries are not put in the fake root. They replace the formatted file of their
        // query later.
        if (e.path.starts_with("results/")) {
            replaced_results.push_back(e);
            continue;
        }
        // A file where the archive already put a directory, or a path through
        // a file, is skipped.
        const fs::path target = fs::path(root) / e.path;
        // ec is set when a parent component is already a file. A directory at the target comes
        // from an earlier entry such as "a/b" before "a".
        fs::create_directories(target.parent_path(), ec);
        if (ec || fs::is_directory(target, ec)) {
            continue;
        }
        // A write failure here only skips the entry; it does not abort the run as write_whole_file
        // would.
        tamro_fuzz::try_write_whole_file(target.string(),
                                         reinterpret_cast<const uint8_t*>(e.contents.data()),
                                         e.contents.size());
    }

    auto ctx = tamro_fuzz::fresh_context();
    const sysinfo_sources src = fake_sources(root);
    for (u32 id : {QRY_SYSTEM_ID_INFO_LONG, QRY_SYSTEM_STATE_INFO, QRY_SYSTEM_ID_INFO_SHORT}) {
        std::vector<sysinfo_category> cats;
        // A query that cannot be collected is not read back at all.
        if (collect_sys_query(ctx.get(), id, src, &cats) != 1) {
            continue;
        }
        std::string formatted = format_sys_query(cats);
        const std::string name = std::string(qry_id_name(id)) + ".txt";
        // When the archive names the same result file more than once, the last entry wins.
        for (const entry& e : replaced_results) {
            if (e.path == "results/" + name) {
                formatted.assign(e.contents);
            }
        }
        const std::string file = results + "/" + name;
        // The file is written before each round, so both reading modes see the same bytes.
        for (int round = 0; round < 2; ++round) {
            tamro_fuzz::write_whole_file(file, reinterpret_cast<const uint8_t*>(formatted.data()),
                                         formatted.size());
            if (round == 0) {
                std::string info;
                irrg_get_sys_info(ctx.get(), id, &info, nullptr, nullptr, nullptr, 2048, 0, nullptr,
                                  results.c_str());
                // Round 0 reads the whole result into one text with a limit of 2048, which the
                // text must stay under.
                if (info.size() >= 2048) {
                    std::abort();
                }
            } else {
                std::vector<std::string> shorts;
                std::vector<std::string> longs;
                std::vector<std::string> names;
                u32 count = 0;
                if (irrg_get_sys_info(ctx.get(), id, nullptr, &shorts, &longs, &names, 512, 8,
                                      &count, results.c_str()) == 1) {
                    // Round 1 gets at most 8 categories of 512-character texts, and the checks
                    // hold the reader to those limits and to 63 characters per name.
                    if (count > 8) {
                        std::abort();
                    }
                    for (u32 i = 0; i < count; ++i) {
                        if (shorts[i].size() > 512 || longs[i].size() > 512 ||
                            names[i].size() > 63) {
                            std::abort();
                        }
                    }
                }
            }
        }
    }
    // This also releases the context's pools before the next input builds a fresh one.
    tamro_fuzz::finish(ctx);
    return 0;
}
