/*
 * Turns byte strings into 256-word seeds for the generator slots. get_concatenated_checksums
 * yields 128 hash bytes and a 32-bit offset, and get_array_checksums repeats it over key-masked
 * copies of an input to fill a stream of any length up to checksum_stream_max, then folds the
 * input back in. seed_from_stream reads the seed words out of such a stream, starting at the
 * offset. init_rnd_gen_from_string applies this to one caller-supplied string.
 * initialize_really_random_generator runs the system info query program, hashes its two texts and
 * a text about the current run into one stream, and seeds the slot from it only if the slot is not
 * seeded yet.
 */
#include "crypt/crypt_seed.h"

#include "crypt/crypt_checks.h"
#include "crypt/crypt_checksum.h"
#include "crypt/crypt_random.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_oscmd.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_dir.h"
#include "fwk/fwk_platform_proc.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_sysinfo.h"
#include "fwk/fwk_time.h"

#include <cinttypes>
#include <string>
#include <vector>

namespace {

// Digest sizes in bytes: sha256_size also serves for SHA3-256, which is the same length;
// concat_size is the 64 bytes of SHA3-512 followed by the 64 of SHA-512; key_size holds two
// 32-byte digests; a seed is 256 words, or 1024 stream bytes.
constexpr u32 sha256_size = 32;
constexpr u32 sha3_224_size = 28;
constexpr u32 sha512_size = 64;
constexpr u32 concat_size = 128;
constexpr u32 key_size = 64;
constexpr u32 seed_words = 256;

// The query list the really-random seeding asks for, and the room for each text.
constexpr const char* really_random_queries = "System_ID_Info_Long,System_State_Info";
// Capacities reserved for the two query texts and the room passed to the query reader; the state
// limit also sizes the temporary buffer for hashing.
constexpr u32 system_id_text_max = 4096;
constexpr u32 system_state_text_max = 16384;

// Example: bytes 0x01, 0x02, 0x03, 0x04 give 0x01020304.
u32 big_endian_word(u8 b0, u8 b1, u8 b2, u8 b3) {
    return (u32{b0} << 24) | (u32{b1} << 16) | (u32{b2} << 8) | u32{b3};
}

// Seed word w = four stream bytes read cyclically from the offset, big-endian.
// The index arithmetic wraps at 2^32 before it is reduced, so seeds stay the
// same whatever the width of the platform's integers.
void seed_from_stream(const u8* stream, u32 stream_len, u32 offset, u32* seed) {
    secure_array<u8, 4> b; // the key bytes of one word
    for (u32 w = 0; w < seed_words; ++w) {
        for (u32 j = 0; j < 4; ++j) {
            // Example: with stream_len 128 and offset 130, word 0 reads stream bytes 2, 3, 4 and
            // 5, and word 31 reads bytes 126, 127, 0 and 1.
            u32 pos = offset + 4 * w + j;
            b[j] = stream[pos % stream_len];
        }
        seed[w] = big_endian_word(b[0], b[1], b[2], b[3]);
    }
}

// Frames the seeding's output so a baseline comparison of a test log skips it.
void ignore_frame(global_context* ctx, const char* marker) {
    fwk_context* fwk = get_fwk(ctx);
    // Prints nothing outside unit performance test runs, so ordinary logs carry no markers.
    if (fwk != nullptr && fwk->running_unit_perf_tests != 0) {
        fwk_printf(ctx, "\n\n%s\n\n", marker);
    }
}

// Says why the query program failed, on the error stream with the failure
// itself: why it could not be started, the signal that ended it, and what it
// reported on its error stream (which the log holds as well, after its output).
void report_query_failure(global_context* ctx, s32 rc, int start_error, const std::string& errors) {
    // Exit codes of a shell-style launch: 127 means not found, 126 means not executable, and above
    // 128 it is 128 plus the signal number, so 137 reports signal 9.
    if (rc == 127) {
        fwk_error(ctx, "initialize_really_random_generator(): The system info query program "
                       "was not found");
    } else if (rc == 126) {
        fwk_error(ctx, "initialize_really_random_generator(): The system info query program "
                       "could not be started");
    } else if (rc > 128) {
        fwk_errorf(ctx,
                   "initialize_really_random_generator(): The system info query program was "
                   "ended by signal %d",
                   static_cast<int>(rc - 128));
    }
    // A start failure has its own system error; only when the program did start is its captured
    // error text shown, and only if it holds something other than whitespace.
    if (start_error != 0) {
        fwk_print_system_error(ctx, start_error);
    } else if (errors.find_first_not_of(" \t\r\n") != std::string::npos) {
        // Shown as text from a file: its own control bytes never reach the
        // terminal.
        std::string shown = "initialize_really_random_generator(): The system info query "
                            "program reported:";
        std::size_t from = 0;
        while (from < errors.size()) {
            // Splits the captured text into lines; from moves one past each newline, so the loop
            // also ends after a last line with no newline.
            std::size_t end = errors.find('\n', from);
            if (end == std::string::npos) {
                end = errors.size();
            }
            std::string_view line(errors.data() + from, end - from);
            // Drops the carriage return of a CRLF line ending, so a line holding only that counts
            // as blank and is skipped.
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (line.find_first_not_of(" \t") != std::string_view::npos) {
                shown += "\n  " + shown_text(line);
            }
            from = end + 1;
        }
        // Goes to the console only, since the log already holds this text.
        fwk_error_console_only(ctx, shown);
    }
    fwk_context* fwk = get_fwk(ctx);
    // The log path is named only when one is set.
    if (fwk != nullptr && !fwk->log_file_path.empty()) {
        fwk_errorf(ctx,
                   "initialize_really_random_generator(): Its messages are in the log file \"%s\"",
                   shown_text(fwk->log_file_path).c_str());
    }
}

} // namespace

// Fills out[0..63] with SHA3-512 and out[64..127] with SHA-512 of the input, so out needs
// concat_size bytes; *offset comes from a third digest. Returns 1 on success, 0 after reporting
// the first failure.
u8 get_concatenated_checksums(global_context* ctx, const u8* in, u32 len, u8* out, u32* offset) {
    if (ctx == nullptr) {
        return null_context_error("get_concatenated_checksums");
    }
    if (in == nullptr) {
        fwk_error(ctx, "get_concatenated_checksums(): Invalid null input string pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_concatenated_checksums(): Invalid null checksums array pointer");
        return 0;
    }
    if (offset == nullptr) {
        fwk_error(ctx, "get_concatenated_checksums(): Invalid null offset pointer");
        return 0;
    }
    u32 actual = 0;
    if (compute_checksum(ctx, in, static_cast<int>(len), hst_sha3_512, out, 0, &actual) == 0) {
        fwk_error(ctx,
                  "get_concatenated_checksums(): Call to compute_checksum() failed [SHA3-512]");
        return 0;
    }
    if (compute_checksum(ctx, in, static_cast<int>(len), hst_sha512, out + sha512_size, 0,
                         &actual) == 0) {
        fwk_error(ctx, "get_concatenated_checksums(): Call to compute_checksum() failed [SHA-512]");
        return 0;
    }
    // Only four bytes of the SHA3-224 digest are used: bytes 12 to 15, read big-endian, become the
    // offset.
    secure_array<u8, sha3_224_size> short_sum;
    if (compute_checksum(ctx, in, static_cast<int>(len), hst_sha3_224, short_sum.data(), 0,
                         &actual) == 0) {
        fwk_error(ctx,
                  "get_concatenated_checksums(): Call to compute_checksum() failed [SHA3-224]");
        return 0;
    }
    *offset = big_endian_word(short_sum[12], short_sum[13], short_sum[14], short_sum[15]);
    return 1;
}

// Fills out with outlen hash bytes derived from in and sets *offset. temp must hold at least len
// bytes, because each round writes a masked copy of the whole input there. A zero len passes, and
// the digests are then taken of the empty input.
u8 get_array_checksums(global_context* ctx, const u8* in, u32 len, u8* temp, u8* out, u32 outlen,
                       u32* offset) {
    if (ctx == nullptr) {
        return null_context_error("get_array_checksums");
    }
    if (in == nullptr) {
        fwk_error(ctx, "get_array_checksums(): Invalid null input array pointer");
        return 0;
    }
    if (temp == nullptr) {
        fwk_error(ctx, "get_array_checksums(): Invalid null temporary array #1 pointer");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_array_checksums(): Invalid null checksums array pointer");
        return 0;
    }
    if (outlen < 1) {
        fwk_error(ctx, "get_array_checksums(): Output length must be at least one byte");
        return 0;
    }
    // outlen must lie between 1 and checksum_stream_max.
    if (outlen > checksum_stream_max) {
        fwk_errorf(ctx, "get_array_checksums(): Output length must be no longer than %lu",
                   static_cast<unsigned long>(checksum_stream_max));
        return 0;
    }
    if (offset == nullptr) {
        fwk_error(ctx, "get_array_checksums(): Invalid null offset pointer");
        return 0;
    }

    // Key: SHA3-256 then SHA-256 of the input, each with its bytes reversed.
    secure_array<u8, key_size> key;
    secure_array<u8, sha256_size> sum;
    u32 actual = 0;
    if (compute_checksum(ctx, in, static_cast<int>(len), hst_sha256, sum.data(), 0, &actual) == 0) {
        fwk_error(ctx, "get_array_checksums(): Call to compute_checksum() failed [SHA-256] orig");
        return 0;
    }
    for (u32 i = 0; i < sha256_size; ++i) {
        // Reversed SHA-256 fills the upper half of the key, key[32..63].
        key[key_size / 2 + i] = sum[sha256_size - 1 - i];
    }
    if (compute_checksum(ctx, in, static_cast<int>(len), hst_sha3_256, sum.data(), 0, &actual) ==
        0) {
        fwk_error(ctx, "get_array_checksums(): Call to compute_checksum() failed [SHA3-256] orig");
        return 0;
    }
    for (u32 i = 0; i < sha256_size; ++i) {
        // The buffer is reused: reversed SHA3-256 fills the lower half, key[0..31].
        key[i] = sum[sha256_size - 1 - i];
    }

    // One 128-byte round per started block: outlen 300 gives (300 + 127) / 128 = 3 rounds.
    const u32 rounds = (outlen + concat_size - 1) / concat_size;
    u32 accumulator = checksum_stream_offset_start;
    secure_array<u8, concat_size> round_sums;
    for (u32 k = 0; k < rounds; ++k) {
        // Round key: the key rotated left by 2k bytes.
        for (u32 i = 0; i < len; ++i) {
            // Round 0 uses the key unrotated; round k starts reading it at byte 2k, and 64 bytes
            // in it wraps around, so input byte 63 of round 1 uses key[1].
            temp[i] = in[i] ^ key[(i + 2 * k) % key_size];
        }
        u32 round_offset = 0;
        if (get_concatenated_checksums(ctx, temp, len, round_sums.data(), &round_offset) == 0) {
            fwk_error(ctx, "get_array_checksums(): Call to get_concatenated_checksums() failed");
            return 0;
        }
        const u32 start = k * concat_size;
        // Since k < rounds, start is below outlen; the last round may be partial: for outlen 300
        // the rounds take 128, 128 and 44 bytes.
        const u32 take = std::min(concat_size, outlen - start);
        for (u32 i = 0; i < take; ++i) {
            out[start + i] = round_sums[i];
        }
        // The offset is the start value XORed with each round's offset, so every round affects
        // where seeding begins to read.
        accumulator ^= round_offset;
    }

    // Fold of the input to outlen bytes, XORed into the collected sums.
    if (len > 0 && len < outlen) {
        // A short input is repeated to cover out: len 5 and outlen 300 XOR in[0..4] into out sixty
        // times over.
        for (u32 i = 0; i < outlen; ++i) {
            out[i] ^= in[i % len];
        }
    } else if (len >= outlen) {
        // A longer input wraps around out, so every input byte is XORed in; a zero len matches
        // neither branch and leaves the sums as they are.
        for (u32 i = 0; i < len; ++i) {
            out[i % outlen] ^= in[i];
        }
    }
    *offset = accumulator;
    return 1;
}

// Seeds slot id from text. The caller supplies temp (at least len bytes) and checksums (cslen
// bytes), and on return they hold the masked copy and the hash stream; *offset receives the stream
// offset. Unlike get_array_checksums, the text must not be empty.
u8 init_rnd_gen_from_string(global_context* ctx, u32 id, const u8* text, u32 len, u8* temp,
                            u8* checksums, u32 cslen, u32* offset) {
    if (ctx == nullptr) {
        return null_context_error("init_rnd_gen_from_string");
    }
    if (!generator_id_ok(ctx, "init_rnd_gen_from_string", id)) {
        return 0;
    }
    if (text == nullptr) {
        fwk_error(ctx, "init_rnd_gen_from_string(): Invalid null pointer to input string");
        return 0;
    }
    if (len < 1) {
        fwk_error(ctx, "init_rnd_gen_from_string(): Input string must be at least one byte long");
        return 0;
    }
    if (temp == nullptr) {
        fwk_error(ctx, "init_rnd_gen_from_string(): Invalid null pointer to temporary string");
        return 0;
    }
    if (checksums == nullptr) {
        fwk_error(ctx,
                  "init_rnd_gen_from_string(): Invalid null pointer to string checksums array");
        return 0;
    }
    if (cslen < 1) {
        fwk_error(ctx,
                  "init_rnd_gen_from_string(): Checksums array length must be at least one byte");
        return 0;
    }
    if (cslen > checksum_stream_max) {
        fwk_errorf(ctx,
                   "init_rnd_gen_from_string(): Checksums array length must be no longer than %lu",
                   static_cast<unsigned long>(checksum_stream_max));
        return 0;
    }
    if (offset == nullptr) {
        fwk_error(ctx, "init_rnd_gen_from_string(): Invalid null pointer to offset");
        return 0;
    }
    // The seed starts at the offset the checksums give, not at stream byte 0, and reads the
    // cslen-byte stream cyclically.
    if (get_array_checksums(ctx, text, len, temp, checksums, cslen, offset) == 0) {
        fwk_error(ctx, "init_rnd_gen_from_string(): Failed computing checksums for input string");
        return 0;
    }
    secure_array<u32, seed_words> seed;
    seed_from_stream(checksums, cslen, *offset, seed.data());
    if (initialize_random_generator(ctx, id, seed.data(), seed_words) == 0) {
        fwk_error(ctx, "init_rnd_gen_from_string(): Failed to initialize random number generator");
        return 0;
    }
    return 1;
}

// Seeds slot id from system information gathered by the query program, plus the time, process
// times and process ID. A slot already in state 1 is left as it is and the call succeeds. Returns
// 0 after reporting any failure, leaving the slot's state unchanged.
u8 initialize_really_random_generator(global_context* ctx, u32 id) {
    if (ctx == nullptr) {
        return null_context_error("initialize_really_random_generator");
    }
    if (id > max_generator_id) {
        // The 38 padding spaces equal the length of "initialize_really_random_generator(): ", so
        // the second line lines up under the message text.
        fwk_errorf(ctx,
                   "initialize_really_random_generator(): ID for generator to initialize is too "
                   "high.\n%38sMax is %d (input is %lu)",
                   "", static_cast<int>(max_generator_id), static_cast<unsigned long>(id));
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "initialize_really_random_generator");
    if (crypt == nullptr) {
        return 0;
    }
    // Held by reference so the state fields can be set on the same slot once seeding succeeds.
    rnd_gen_slot& slot = crypt->rnd_gen[id];
    if (slot.state == 1) {
        // Both markers are printed even when nothing runs, so a test log holds the same frame
        // whether or not the program ran.
        ignore_frame(ctx, ignore_lines_begin);
        ignore_frame(ctx, ignore_lines_end);
        return 1;
    }

    std::string log_dir;
    // Both an empty result and a failed call stop here, since the private directory is made inside
    // this one.
    if (get_log_directory(ctx, &log_dir) == 0 || log_dir.empty()) {
        fwk_error(ctx, "initialize_really_random_generator(): Unable to get log/working directory");
        return 0;
    }
    std::string program;
    if (get_sys_query_prog_path(ctx, &program) == 0 || program.empty()) {
        fwk_error(ctx, "initialize_really_random_generator(): Failed trying to get value of Sys "
                       "Info Query executable full pathname");
        return 0;
    }

    // The query program runs in a private directory of its own and writes its
    // results and its log there, so no other user can read or plant its files
    // and the caller's current directory need not be writable. An interrupted
    // run removes it with everything in it (the state file holds kernel random
    // bytes); the directory is guarded from the moment it exists, and the
    // program ends with the run: a signal kills it and waits for it before
    // the directory goes, so that it never writes there afterwards.
    private_dir out_dir;
    if (int err = out_dir.make(log_dir, "sysq"); err != 0) {
        fwk_errorf(ctx,
                   "initialize_really_random_generator(): Could not create a private directory "
                   "in \"%s\"",
                   shown_text(log_dir).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    // The program starts in the directory and writes to its own current
    // directory: a full path, under a current directory deep enough, could be
    // longer than the system takes, while the name relative to the caller's
    // current directory (which never changes) always reaches it.
    const std::string& work_dir = out_dir.path();
    // Both values in the named form, as the query program takes any word with
    // a '=' for a setting.
    const std::vector<std::string> command{
        program, std::string("QueryIDlist=") + really_random_queries, "OutputDirectory=."};
    // Kept only for the failure messages below.
    const std::string command_line = shell_quote_argv(command);

    ignore_frame(ctx, ignore_lines_begin);
    s32 rc = 0;
    std::string errors;
    int start_error = 0;
    os_command_extras extras;
    extras.work_dir = work_dir.c_str();
    extras.end_with_run = true;
    extras.errors = &errors;
    extras.start_error = &start_error;
    // The program's error output is captured into errors, and a failure to start it into
    // start_error, for report_query_failure.
    u8 ran = run_os_command(ctx, command, &rc, 0, 0, nullptr, nullptr, 0, &extras);
    ignore_frame(ctx, ignore_lines_end);
    // A failed run is told apart from a run whose program exited with a nonzero code; only the
    // latter gets the detailed report.
    if (ran == 0) {
        fwk_error(ctx, "initialize_really_random_generator(): Fatal error occured while running "
                       "the system info query program");
        fwk_print(ctx, "\n\n");
        fwk_print(ctx, command_line);
        fwk_print(ctx, "\n\n");
        return 0;
    }
    if (rc != 0) {
        fwk_error(ctx, "initialize_really_random_generator(): Got unsuccessfull error code when "
                       "running the system info query program");
        fwk_printf(ctx, "\nGot error code %d when running OS command", static_cast<int>(rc));
        fwk_print(ctx, "\n\n");
        fwk_print(ctx, command_line);
        fwk_print(ctx, "\n\n");
        report_query_failure(ctx, rc, start_error, errors);
        return 0;
    }

    std::string system_id;
    std::string system_state;
    // The texts are entropy: they are wiped however this routine ends.
    struct text_wiper {
        std::string& a;
        std::string& b;
        ~text_wiper() {
            secure_wipe(a.data(), a.capacity());
            secure_wipe(b.data(), b.capacity());
        }
    } wipe_texts{system_id, system_state};
    system_id.reserve(system_id_text_max);
    system_state.reserve(system_state_text_max);
    // Reads the results the program left in the private directory; each query here matches a name
    // in really_random_queries.
    if (irrg_get_sys_info(ctx, QRY_SYSTEM_ID_INFO_LONG, &system_id, nullptr, nullptr, nullptr,
                          system_id_text_max, 0, nullptr, out_dir.path().c_str()) == 0) {
        fwk_error(ctx, "initialize_really_random_generator(): Could not get system info [1]");
        return 0;
    }
    if (irrg_get_sys_info(ctx, QRY_SYSTEM_STATE_INFO, &system_state, nullptr, nullptr, nullptr,
                          system_state_text_max, 0, nullptr, out_dir.path().c_str()) == 0) {
        fwk_error(ctx, "initialize_really_random_generator(): Could not get system info [2]");
        return 0;
    }

    // Program-run text: time, process times and process ID.
    std::string now;
    u64 create = 0, exit_time = 0, kernel = 0, user = 0;
    if (get_time_string(ctx, &now, 1) == 0 ||
        get_clock_info(ctx, &create, &exit_time, &kernel, &user) == 0) {
        fwk_error(ctx, "initialize_really_random_generator(): Could not get program timer info");
        return 0;
    }
    s16 pid = 0;
    if (get_process_id(ctx, &pid) == 0) {
        fwk_error(ctx, "initialize_really_random_generator(): Could not get Process ID");
        return 0;
    }
    secure_array<char, 256> run_text;
    int run_len =
        std::snprintf(run_text.data(), run_text.size(), "%s %" PRIu64 " %" PRIu64 " %" PRIu64 " %d",
                      now.c_str(), create, kernel, user, static_cast<int>(pid));
    // A negative result is an encoding error and a result of 256 or more means truncation; either
    // way the run text is not used.
    if (run_len < 0 || static_cast<std::size_t>(run_len) >= run_text.size()) {
        fwk_error(ctx, "initialize_really_random_generator(): Could not get program timer info");
        return 0;
    }

    // temp is sized for the longest text to hash, because get_array_checksums writes one temp byte
    // per input byte; the run text is under 256 bytes.
    secure_bytes temp(system_state_text_max, 0);
    secure_bytes merged(checksum_stream_max);
    secure_bytes stream(checksum_stream_max);
    u32 merged_offset = 0;
    u32 stream_offset = 0;
    // The run text's stream starts the merge; each query text's stream and offset are then XORed
    // into merged and merged_offset.
    if (get_array_checksums(ctx, reinterpret_cast<const u8*>(run_text.data()),
                            static_cast<u32>(run_len), temp.data(), merged.data(),
                            checksum_stream_max, &merged_offset) == 0) {
        fwk_error(ctx, "initialize_really_random_generator(): Failed to get program run checksums");
        return 0;
    }
    struct source {
        const std::string& text;
        const char* failure;
    };
    const source sources[] = {
        {system_id, "initialize_really_random_generator(): Failed to get system ID checksums"},
        {system_state,
         "initialize_really_random_generator(): Failed to get system state checksums"},
    };
    // stream is reused for each source; only the XORed result is kept.
    for (const source& s : sources) {
        if (get_array_checksums(ctx, reinterpret_cast<const u8*>(s.text.data()),
                                static_cast<u32>(s.text.size()), temp.data(), stream.data(),
                                checksum_stream_max, &stream_offset) == 0) {
            fwk_error(ctx, s.failure);
            return 0;
        }
        for (u32 i = 0; i < checksum_stream_max; ++i) {
            merged[i] ^= stream[i];
        }
        merged_offset ^= stream_offset;
    }

    secure_array<u32, seed_words> seed;
    // Reads the whole checksum_stream_max-byte stream cyclically, starting at the merged offset.
    seed_from_stream(merged.data(), checksum_stream_max, merged_offset, seed.data());
    if (init_rnd_gen(ctx, id, seed.data(), seed_words) == 0) {
        fwk_error(ctx, "initialize_really_random_generator(): Failed to initialize random number "
                       "generator");
        return 0;
    }
    // Only after a successful seeding does the slot count as seeded, so a later call returns
    // early; the seeding count goes up, and the request count, cached number and available bits
    // start again from zero.
    slot.state = 1;
    slot.ini_count += 1;
    slot.requested_since_init = 0;
    slot.cached_number = 0;
    slot.available_bits = 0;
    return 1;
}
