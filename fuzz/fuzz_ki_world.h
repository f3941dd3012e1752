// What the fuzz targets of the key-indirection file readers share: one valid
// master and derived data set with its self-destruct file, made once per
// process from generator slots seeded with fixed texts (the same passwords and
// seeds as tests/data/ki_datasets_golden, whose files are the seeds), and a
// fresh master and base directory holding them for every input, one file of
// which the target replaces by the input.
#pragma once

#include "crypt/crypt_ki_datasets.h"
#include "crypt/crypt_ki_runtime.h"
#include "crypt/crypt_mem.h"
#include "crypt/crypt_seed.h"
#include "fuzz_support.h"
#include "fwk/fwk_files.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace tamro_fuzz {

inline constexpr const char* ki_master_password = "Master#Pass1";
inline constexpr const char* ki_data_password = "Data#Pass22";

// Seeds slots 1, 2 and 3 from texts, so that the really-random slot counts as
// seeded and never runs the system-information utility.
inline void ki_seed_slots(global_context* ctx, const std::string& tag) {
    const char* roles[] = {"", " primary", " secondary", " really random"};
    for (u32 id = 1; id <= 3; ++id) {
        const std::string text = tag + roles[id];
        std::vector<u8> temp(text.size() + 1), sums(4096);
        u32 offset = 0;
        if (init_rnd_gen_from_string(ctx, id, reinterpret_cast<const u8*>(text.data()),
                                     static_cast<u32>(text.size()), temp.data(), sums.data(), 4096,
                                     &offset) == 0) {
            std::abort();
        }
    }
}

// Key entry reads `text` while the object lives.
class ki_typed_input {
public:
    ki_typed_input(global_context* ctx, const std::string& text) : ctx_(ctx) {
        f_ = std::tmpfile();
        if (f_ == nullptr) {
            std::abort();
        }
        std::fwrite(text.data(), 1, text.size(), f_);
        std::rewind(f_);
        set_input_file_pointer(ctx_, f_);
    }
    ~ki_typed_input() {
        set_input_file_pointer(ctx_, stdin);
        std::fclose(f_);
    }
    ki_typed_input(const ki_typed_input&) = delete;
    ki_typed_input& operator=(const ki_typed_input&) = delete;

private:
    global_context* ctx_;
    std::FILE* f_;
};

struct ki_world {
    std::string master_dir;
    std::string base_dir;
    std::string master_name;
    std::string derived_name;
    std::map<std::string, std::string> master_files;
    std::map<std::string, std::string> base_files; // SD.txt included
};

inline std::map<std::string, std::string> ki_read_dir(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        std::FILE* f = std::fopen(e.path().c_str(), "rb");
        if (f == nullptr) {
            std::abort();
        }
        std::string bytes;
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
            bytes.append(buf, n);
        }
        std::fclose(f);
        files[e.path().filename().string()] = bytes;
    }
    return files;
}

// Empties `dir` and writes `files` into it.
inline void ki_reset_dir(const std::string& dir, const std::map<std::string, std::string>& files) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        std::filesystem::remove_all(e.path(), ec);
    }
    for (const auto& [name, bytes] : files) {
        write_whole_file(path_join(dir, name), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                         bytes.size());
    }
}

inline const ki_world& the_ki_world() {
    static const ki_world world = [] {
        ki_world w;
        w.master_dir = scratch_path("master");
        w.base_dir = scratch_path("base");
        std::filesystem::create_directories(w.master_dir);
        std::filesystem::create_directories(w.base_dir);
        ::chmod(w.master_dir.c_str(), 0700);
        ::chmod(w.base_dir.c_str(), 0700);
        auto ctx = fresh_context(true);
        ki_seed_slots(ctx.get(), "golden");
        const std::string master = ki_master_password;
        const std::string data = ki_data_password;
        char master_name[16] = {};
        char derived_name[16] = {};
        {
            ki_typed_input typed(ctx.get(), master + "\n" + master +
                                                "\nalpha\nalpha\n"
                                                "/keys/alpha.bin\n/keys/alpha.bin\nbeta\nbeta\n"
                                                "B-value\nB-value\n\n" +
                                                data + "\n" + data + "\n" + data + "\n" + data +
                                                "\n");
            if (create_ki_data_files(ctx.get(), w.master_dir.c_str(), master_name,
                                     w.base_dir.c_str(), 1, derived_name, 1, 2, 3) == 0) {
                std::abort();
            }
        }
        if (write_sd_data_file(
                ctx.get(), w.base_dir.c_str(), reinterpret_cast<const u8*>(data.data()),
                static_cast<u32>(data.size()), reinterpret_cast<const u8*>(data.data()),
                static_cast<u32>(data.size()), 1) == 0) {
            std::abort();
        }
        finish(ctx);
        w.master_name = master_name;
        w.derived_name = derived_name;
        w.master_files = ki_read_dir(w.master_dir);
        w.base_files = ki_read_dir(w.base_dir);
        return w;
    }();
    return world;
}

// The world's files, with the file `name` of the base directory (or of the
// master directory when `in_master`) replaced by the input.
inline void ki_lay_out(const ki_world& w, const std::string& name, bool in_master,
                       const std::uint8_t* data, std::size_t size) {
    std::map<std::string, std::string> master = w.master_files;
    std::map<std::string, std::string> base = w.base_files;
    (in_master ? master : base)[name] = std::string(reinterpret_cast<const char*>(data), size);
    ki_reset_dir(w.master_dir, master);
    ki_reset_dir(w.base_dir, base);
}

// One run of the main program's key-indirection steps over the base directory:
// the runtime with the data password, and when key indirection comes out on,
// the passphrase and a keyfile entry list rewritten.
inline void ki_run_runtime(const ki_world& w) {
    auto ctx = fresh_context(true);
    if (set_ki_base_dir(ctx.get(), w.base_dir.c_str()) == 0 ||
        set_ki_flags(ctx.get(), ki_requested_enabled) == 0) {
        std::abort();
    }
    const std::string data = ki_data_password;
    const u8 rc = ki_runtime_init(ctx.get(), reinterpret_cast<const u8*>(data.data()),
                                  static_cast<u32>(data.size()), 1, 2, 3);
    u32 flags = 0;
    get_ki_flags(ctx.get(), &flags);
    if (rc == 1 && (flags & ki_actual_on) != 0) {
        std::vector<char> generated(ki_generated_password_size);
        std::vector<u8> scratch(ki_generation_scratch_size);
        std::vector<u32> randoms(ki_generation_randoms_count);
        u32 length = 0;
        if (ki_modify_password_bytes(ctx.get(), reinterpret_cast<const u8*>(data.data()),
                                     static_cast<u32>(data.size()), generated.data(), &length,
                                     scratch.data(), randoms.data(), 1) == 0) {
            std::abort(); // a loaded set always yields a password
        }
        keyfile_name_elem* first = nullptr;
        keyfile_name_elem* last = nullptr;
        for (const char* text : {"alpha", "b::beta", "X::abc", "other"}) {
            keyfile_name_elem* e = nullptr;
            if (get_keyfile_name_elem(ctx.get(), &e, 1) == 0) {
                std::abort();
            }
            std::snprintf(e->name, sizeof e->name, "%s", text);
            e->next = nullptr;
            (last == nullptr ? first : last->next) = e;
            last = e;
        }
        ki_modify_keyfile_entries(ctx.get(), first, 1);
        free_keyfile_name_elem(ctx.get(), first, last);
    }
    ki_runtime_cleanup(ctx.get(), 1, 2);
    // Every way out of the runtime consumes the self-destruct file.
    if (std::filesystem::exists(path_join(w.base_dir, ki_sd_file_name))) {
        std::abort();
    }
    finish(ctx);
}

} // namespace tamro_fuzz
