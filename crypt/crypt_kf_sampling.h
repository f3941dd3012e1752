// Keyfile selection and sampling: the candidate list becomes key material. One
// pass selects at most 128 candidates as keyfiles, gives each a random ID, lays
// them end to end in random order as one virtual file, draws as many positions
// in it as the KeySpace still lacks, and stores the bytes read there in the
// byte source of each keyfile's ID. The other candidates are read at random
// positions too, and those bytes are dropped. Every draw comes from one
// generator in a fixed order, so the same generator state, passphrase and
// candidate files replay the pass exactly.
#pragma once

#include "crypt/crypt_keyfile.h"
#include "crypt/crypt_keyspace.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_secure.h"

#include <vector>

// Most candidates a pass takes, and most keyfiles it selects among them.
inline constexpr u32 max_keyfile_candidates = 1024;
inline constexpr u32 max_selected_keyfiles = 128;
// Most reads of one candidate in a pass (one per KeySpace position).
inline constexpr u32 max_keyfile_reads = 4096;
// Progress: one dot per 10 MiB of candidate files, 64 dots a line.
inline constexpr u64 keyfile_progress_step = 10485760;
inline constexpr u32 keyfile_progress_dots_per_line = 64;

// One range of a virtual file: the candidate whose bytes lie at virtual
// offsets lower..upper (inclusive).
struct physical_address_rec {
    u64 lower;
    u64 upper;
    keyfile_elem* elem;
};

// One pass over the list: select, map, load, reset. The keyfiles' sources get
// as many bytes in all as the 133 sources lack of 4096. An empty list succeeds
// at once. Afterwards the list is in path order and every candidate is a plain
// candidate again (flag 0x01, no positions, ID 0).
u8 process_keyfile_list(global_context* ctx, keyfile_list* list, byte_source* sources,
                        u32 generator);

// Sorts the list by full path, re-links it, and marks min(N, 128) candidates
// as keyfiles (flag 0x02): all of them up to 128; above, generator-chosen ones.
u8 select_keyfiles(global_context* ctx, keyfile_list* list, u32 generator);

// Shuffles the keyfiles and the other candidates, gives every keyfile its ID,
// draws the keyfile positions of nbytes (at most 4096) KeySpace positions into
// `physical` (4096 entries: the file offset of each position) and the
// keyfiles' bitmaps, and counts the reads of every other candidate.
u8 get_keyfile_maps(global_context* ctx, keyfile_list* list, u64* physical, u32 generator,
                    u32 nbytes);

// Binary search of the record of map[0..count-1] (contiguous ranges in
// ascending order) that holds `value`; fails when none does.
u8 find_physical_address_rec(global_context* ctx, const physical_address_rec* map, u32 count,
                             u64 value, u32* index);

// Reads every candidate once, each distinct offset once in ascending order,
// and fills the keyfiles' byte sources in the order of their positions.
u8 load_keyfile_sources(global_context* ctx, byte_source* sources, keyfile_list* list,
                        const u64* physical, u32 generator);

// Empties sources #3..#66 and #68..#131 (bytes, size and used count).
u8 clear_keyfile_sources(global_context* ctx, byte_source* sources);

// The number of reads of the candidates that are not keyfiles:
// floor((VN / VK) * nbytes + 1/2), with VN and VK taken to double and the
// quotient, the product and the sum each rounded to the 80-bit extended
// format. The count is key material: every draw after it depends on it, so its
// precision never changes. False when VK is 0 or the count does not fit in 64
// bits.
bool nonkeyfile_read_count(u64 vn, u64 vk, u32 nbytes, u64* count);

// The candidates of a run as discovery recorded them, watched after the
// passes that read them: when the output is about to take its name, every one
// must still be the file it was, or the key the run used is one the keyfiles on
// disk no longer give. The watch holds a descriptor of each file, not its path
// (key material that must not stay in memory while the output is written);
// only when no more descriptors may be open is a path kept instead, in
// self-wiping memory.
class keyfile_identities {
public:
    // Takes hold of every candidate of `list` that discovery recorded, and
    // checks that each is still the file it found. Fails, naming the keyfile
    // entry, on a change.
    bool record(global_context* ctx, const keyfile_list& list);
    // Fails, naming the keyfile entry, when a candidate is gone or is no
    // longer the file it was (its size, its modification or change time, or
    // another file in its place).
    bool unchanged(global_context* ctx) const;
    std::size_t size() const { return ids_.size(); }
    // How many candidates are watched by their paths.
    std::size_t by_path() const;

private:
    struct identity {
        u64 dev = 0;
        u64 ino = 0;
        u64 size = 0;
        s64 mtime_ns = 0;
        s64 ctime_ns = 0;
        u16 entry = 0;
        unique_fd fd;         // empty: watched by its path
        std::size_t path = 0; // offset of its path in paths_
    };
    bool still_there(const identity& id) const;

    std::vector<identity> ids_;
    secure_vector<char> paths_;
    bool hidden_ = false;
};

// Offered to callers that want a whole keyfile pass from typed entries: reads
// the entry list, discovers the candidates, runs one pass and frees the list.
u8 load_keyfile_info(global_context* ctx, byte_source* sources, u32 generator);

// Writes a new keyfile of `size` (at least 128) bytes from the really-random
// generator (slot 3).
u8 create_a_keyfile(global_context* ctx, const char* path, u64 size);

// In an existing directory, creates the subdirectories "set01".."set04", each
// with 128 keyfiles "keyfileS<set>K<nnn>.dat" of `size` (at least 128) bytes.
u8 create_sample_keyfiles(global_context* ctx, const char* top_dir, u64 size);
