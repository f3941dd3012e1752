// Fixtures for the key-indirection data-set and runtime tests: a context whose
// generator slots are seeded from texts (so the really-random slot never runs
// the system-information utility), a fixed clock for the data-file headers,
// typed input from a text, and readers that open a data-set file the way a
// later build would.
#pragma once

#include "crypt/crypt_context.h"
#include "support/test_util.h"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tamro_test {

// Seeds slot `id` with init_rnd_gen_from_string over `text` (4096-byte stream).
void seed_text(global_context* ctx, u32 id, const std::string& text);

// While alive, the clock reads `stamp` ("YYYYMMDD-HH:MM:SS.uuuuuu", UTC, with
// TZ set to UTC), so data-file headers carry it.
class fixed_clock {
public:
    explicit fixed_clock(const std::string& stamp = "20240102-03:04:05.678901");
    ~fixed_clock();
    fixed_clock(const fixed_clock&) = delete;
    fixed_clock& operator=(const fixed_clock&) = delete;
};

// While alive, key entry reads `text` (non-interactive input stream).
class typed_input {
public:
    typed_input(global_context* ctx, const std::string& text);
    ~typed_input();
    typed_input(const typed_input&) = delete;
    typed_input& operator=(const typed_input&) = delete;

private:
    global_context* ctx_;
    std::FILE* f_;
};

// A line typed twice, as get_verified_input asks for it.
std::string twice(const std::string& line);

// The typed input of create_ki_data_files: master password, pairs, the empty
// line that ends them and, unless empty, the data and recovery passwords.
std::string creation_input(const std::string& master,
                           const std::vector<std::pair<std::string, std::string>>& pairs,
                           const std::string& data = "", const std::string& recovery = "");

// A crypt context with slots 1, 2 and 3 seeded from texts, a master directory
// and a base directory.
struct ki_world {
    explicit ki_world(const std::string& seed_tag = "world");
    std::unique_ptr<global_context> ctx;
    temp_dir master_dir;
    temp_dir base_dir;
    std::string seed_tag;
    void reseed(const std::string& tag);
    global_context* get() const { return ctx.get(); }
};

struct creation {
    u8 rc = 0;
    std::string output;
    std::string master_name;
    std::string derived_name;
};

// create_ki_data_files with slots 1, 2 and 3 and `input` typed.
creation create_sets(ki_world& w, const std::string& input, u8 make_derived = 1);

// Every file of a directory (name -> bytes).
std::map<std::string, std::string> snapshot(const std::string& dir);

// The parts of a data-set file: its header lines and each base64 block decoded.
struct ds_file_parts {
    std::vector<std::string> header;
    std::vector<std::vector<u8>> blocks;
};
ds_file_parts split_ds_file(const std::string& text);

// The records of a BP or LP file: the auth block opened with `password` (on
// `generator`), the keyed generator seeded from its base block XOR `merge`
// (when given, 1024 bytes), the records read in order. Empty with *opened
// false when the password does not open the file.
std::vector<std::string> read_records(global_context* ctx, const std::string& path,
                                      const std::string& password, u32 auth_generator,
                                      u32 keyed_generator, const std::vector<u8>& merge,
                                      bool* opened);

// The base block of a key-indirection file opened with `password` (empty when
// it does not open).
std::vector<u8> open_base_block(global_context* ctx, const std::string& path,
                                const std::string& password, u32 generator);

// The self-destruct data of an SR file, decrypted with its recovery password.
std::vector<u8> sr_payload(global_context* ctx, const std::string& path,
                           const std::string& recovery, u32 generator);

// Names in a directory that match a prefix.
std::vector<std::string> files_with_prefix(const std::string& dir, const std::string& prefix);

} // namespace tamro_test
