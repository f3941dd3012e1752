/*
 * Tests for the key indirection runtime: the flags word and base directory settings, the option
 * callbacks that set them, and the run sequence of ki_runtime_init, ki_modify_password_bytes,
 * ki_modify_keyfile_entries and ki_runtime_cleanup. runtime_world builds a master set and a
 * derived set in a temporary base directory and can write the self-destruct file SD.txt on demand.
 * run() follows the order the passphrase stage and the driver use: init first, the two rewrites
 * only when the actual half of the flags came out ON, and cleanup last on every path. Because init
 * removes SD.txt, each run that needs it calls restore_sd() first. Console text is compared
 * exactly, and directory snapshots show which files a run changed.
 */
#include "crypt/crypt_ki_runtime.h"

#include "crypt/crypt_keyfile.h"
#include "crypt/crypt_ki_datasets.h"
#include "crypt/crypt_ki_records.h"
#include "crypt/crypt_mem.h"
#include "crypt/crypt_random.h"
#include "crypt/crypt_seed.h"
#include "fwk/fwk_args.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "support/crypt_fixture.h"
#include "support/ki_fixture.h"
#include "support/test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

// Passwords used when the sets are created; only data_pw opens the derived set, and any other
// string acts as a wrong passphrase.
const std::string master_pw = "Master#Pass1";
const std::string data_pw = "Data#Pass22";
const std::string recovery_pw = "Recover#Pass3";
// Name and value pairs of the derived set. The value of "gamma" is the name "alpha", which lets a
// test show that a substitution is applied once and not followed further.
const std::vector<std::pair<std::string, std::string>> pairs = {
    {"alpha", "/keys/alpha.bin"}, {"beta", "B-value"}, {"gamma", "alpha"}};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The pointer aliases the string's own storage, so it stays valid only while that string lives and
// is not changed.
const u8* bytes_of(const std::string& s) {
    return reinterpret_cast<const u8*>(s.data());
}

// A world with a master and a derived set; `recovery` equal to the data
// password makes the derived set homogenious.
struct runtime_world : ki_world {
    // The constructor reports failures with EXPECT, so a failed creation is recorded and
    // construction still finishes.
    explicit runtime_world(const std::string& recovery = recovery_pw,
                           const std::vector<std::pair<std::string, std::string>>& p = pairs)
        : ki_world("runtime") {
        // Keeps the creation result: its rc and output for the checks below, and derived_name for
        // building file names.
        made = create_sets(*this, creation_input(master_pw, p, data_pw, recovery));
        EXPECT_EQ(made.rc, 1) << made.output;
        // Stored so that restore_sd and rewrite_local_properties use the recovery password the set
        // was created with.
        recovery_password = recovery;
        // ki_runtime_init looks for the set files in this directory.
        EXPECT_EQ(set_ki_base_dir(get(), base_dir.path().c_str()), 1);
    }
    creation made;
    std::string recovery_password;

    // Builds "<prefix>_<derived name>.txt" in the base directory, for example "LP" gives the local
    // properties file; the tests also use "TD" and "SR".
    std::string file(const std::string& prefix) const {
        return base_dir.file(prefix + "_" + made.derived_name + ".txt");
    }
    // The self-destruct file has a fixed name that does not depend on the set.
    std::string sd_path() const { return base_dir.file("SD.txt"); }

    // tamro_sdgen's work: the self-destruct file from the recovery file.
    void restore_sd() {
        // rc starts at 0, so a call that never sets it counts as a failure.
        u8 rc = 0;
        std::string out = run_with_stdout(
            [&] {
                return write_sd_data_file(get(), base_dir.path().c_str(), bytes_of(data_pw),
                                          static_cast<u32>(data_pw.size()),
                                          bytes_of(recovery_password),
                                          static_cast<u32>(recovery_password.size()), 1);
            },
            &rc);
        // A fatal failure here only leaves this method, so a caller goes on with whatever SD.txt
        // state is on disk.
        ASSERT_EQ(rc, 1) << out;
    }

    // Sets only the requested half of the flags word; the actual half is left as it is.
    void mode(u32 requested) { ASSERT_EQ(set_ki_flags(get(), requested), 1); }

    // The arguments 1, 2 and 3 are the primary, secondary and really-random generator IDs; each
    // must be at most 3, as the argument checks at the end of the file show.
    u8 init(const std::string& passphrase, std::string* output) {
        u8 rc = 0;
        *output = run_with_stdout(
            [&] {
                return ki_runtime_init(get(), bytes_of(passphrase),
                                       static_cast<u32>(passphrase.size()), 1, 2, 3);
            },
            &rc);
        return rc;
    }

    // Reads the flags word directly. Its upper half holds the request (0x10000 disabled, 0x20000
    // enabled, 0x40000 required) and its lower half the actual state (1 off, 2 on).
    u32 flags() const { return get_crypt(get())->ki_flags; }
};

// What the passphrase stage and the driver get out of one run.
struct run_result {
    // Set only from init; the rewrite steps report through EXPECT.
    u8 rc = 0;
    std::string output;
    u32 flags = 0;
    std::string passphrase;           // generated, when key indirection came out ON
    std::vector<std::string> entries; // rewritten, when ON
};

// Holds a chain of keyfile_name_elem taken from the context's allocator, so
// ki_modify_keyfile_entries can rewrite each name in place. Copying is deleted so the chain is
// freed exactly once.
class entry_list {
public:
    entry_list(global_context* ctx, const std::vector<std::string>& texts) : ctx_(ctx) {
        for (const std::string& t : texts) {
            keyfile_name_elem* e = nullptr;
            // The text and its terminator must fit in e->name; the longest text used in this file
            // is 4091 characters.
            EXPECT_EQ(get_keyfile_name_elem(ctx, &e, 1), 1);
            std::memcpy(e->name, t.data(), t.size());
            e->name[t.size()] = '\0';
            e->next = nullptr;
            (last_ == nullptr ? first_ : last_->next) = e;
            last_ = e;
        }
    }
    // An empty list has nothing to free; otherwise both ends of the chain are passed to the free
    // call.
    ~entry_list() {
        if (first_ != nullptr) {
            free_keyfile_name_elem(ctx_, first_, last_);
        }
    }
    entry_list(const entry_list&) = delete;
    entry_list& operator=(const entry_list&) = delete;
    keyfile_name_elem* first() const { return first_; }
    // Reads the names back after a rewrite, in list order.
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (keyfile_name_elem* e = first_; e != nullptr; e = e->next) {
            out.emplace_back(e->name);
        }
        return out;
    }

private:
    global_context* ctx_;
    keyfile_name_elem* first_ = nullptr;
    keyfile_name_elem* last_ = nullptr;
};

// Covers a bare name, a name behind "b::" and "B::", a special "X::" entry, text that is not a
// name, a prefix of a name, and a name whose value is another name.
const std::vector<std::string> sample_entries = {"alpha",     "b::beta", "B::alpha", "X::abc",
                                                 "unrelated", "alph",    "gamma"};

// One run as the passphrase stage and the driver make it.
run_result run(runtime_world& w, const std::string& passphrase,
               const std::vector<std::string>& entries = sample_entries) {
    run_result r;
    // A failed init still goes on to cleanup below, so each run leaves the context closed.
    r.rc = w.init(passphrase, &r.output);
    r.flags = w.flags();
    // The rewrites run only when init succeeded with the actual half ON; otherwise passphrase and
    // entries stay empty, and several tests check exactly that.
    if (r.rc == 1 && (r.flags & ki_actual_on) != 0) {
        std::vector<char> generated(ki_generated_password_size);
        std::vector<u8> scratch(ki_generation_scratch_size);
        std::vector<u32> randoms(ki_generation_randoms_count);
        u32 length = 0;
        // Generator 1 derives the new passphrase from the given one; the same set and passphrase
        // give the same result on a later run.
        EXPECT_EQ(ki_modify_password_bytes(w.get(), bytes_of(passphrase),
                                           static_cast<u32>(passphrase.size()), generated.data(),
                                           &length, scratch.data(), randoms.data(), 1),
                  1);
        r.passphrase.assign(generated.data(), length);
        // The list must outlive the rewrite, and its texts are read before its destructor frees
        // it.
        entry_list list(w.get(), entries);
        u8 rc = 0;
        r.output += run_with_stdout(
            [&] { return ki_modify_keyfile_entries(w.get(), list.first(), 1); }, &rc);
        EXPECT_EQ(rc, 1) << r.output;
        r.entries = list.texts();
    }
    // Generators 1 and 2 are cleared. Flags go back to actual OFF with the request kept, for
    // example 0x00020002 becomes 0x00020001.
    ki_runtime_cleanup(w.get(), 1, 2);
    return r;
}

// Accepts 149 to 255 characters of printable ASCII or tab, with at least one lowercase letter, one
// uppercase letter and one digit or punctuation mark.
bool is_generated_password(const std::string& p) {
    if (p.size() < 149 || p.size() > 255) {
        return false;
    }
    bool lower = false, upper = false, other = false;
    for (char c : p) {
        const auto b = static_cast<unsigned char>(c);
        // Control characters other than tab are refused, as is any byte above 0x7E, so DEL and
        // non-ASCII bytes fail too.
        if (b < 0x20 && b != '\t') {
            return false;
        }
        if (b > 0x7E) {
            return false;
        }
        lower = lower || std::islower(b) != 0;
        upper = upper || std::isupper(b) != 0;
        other = other || std::isdigit(b) != 0 || std::ispunct(b) != 0;
    }
    return lower && upper && other;
}

// The local properties file of `w` with its last `records` records written
// again under the file's own keys as `texts` (name, value, ...): sets that no
// writer of this suite makes.
void rewrite_local_properties(runtime_world& w, std::size_t records,
                              const std::vector<std::string>& texts) {
    // The 1024-byte self-destruct payload, recovered from the recovery file, is XORed with the
    // local properties base block to give the key that the file's records are encrypted under.
    std::vector<u8> sd_data = sr_payload(w.get(), w.file("SR"), w.recovery_password, 1);
    std::vector<u8> key = open_base_block(w.get(), w.file("LP"), data_pw, 1);
    ASSERT_EQ(sd_data.size(), 1024u);
    ASSERT_EQ(key.size(), 1024u);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] ^= sd_data[i];
    }
    // Each record takes 5534 characters of file text, so cutting records * 5534 from the end
    // removes exactly that many trailing records.
    const std::size_t record_text = 5534;
    std::string lp = read_file(w.file("LP"));
    ASSERT_GE(lp.size(), records * record_text);
    write_file(w.file("LP"), lp.substr(0, lp.size() - records * record_text));
    // Seeds generator 2 with the derived key, so the records appended below are encrypted as the
    // set's own writer would encrypt them.
    ASSERT_EQ(init_rnd_gen_from_array(w.get(), 2, key.data(), 1024), 1);
    std::FILE* out = std::fopen(w.file("LP").c_str(), "ab");
    ASSERT_NE(out, nullptr);
    // Records are padded to 4095 bytes; the work buffers have 4 bytes more.
    const u32 padded = 4095;
    std::vector<u8> padding(padded), record(padded + 4), enc(padded + 4), pad(padded + 4),
        scratch(padded + 4);
    std::vector<u32> randoms(padded_record_randoms(padded));
    // Each text becomes one record, a name and its value alternating.
    for (const std::string& text : texts) {
        EXPECT_EQ(write_padded_data(w.get(), "LP.txt", out, static_cast<u32>(text.size()),
                                    text.data(), padded, padding.data(), 1, record.data(),
                                    enc.data(), pad.data(), scratch.data(), randoms.data(), 0,
                                    nullptr, 2, 3),
                  1);
    }
    std::fclose(out);
}

// Exact console text that init prints for each outcome and request.
const std::string on_enabled =
    "\n\nKey Indirection feature set to \"ON\"\n\n(Requested setting was \"Enabled\")\n\n";
const std::string off_enabled =
    "\n\nKey Indirection feature set to \"OFF\"\n\n(Requested setting was \"Enabled\")\n\n";
const std::string off_required =
    "\n\nKey Indirection feature set to \"OFF\"\n\n(Requested setting was \"Required\")\n\n";

} // namespace

// ---- the flags word and the settings --------------------------------------------------------

TEST(ki_flags, change_one_half_at_a_time_and_refuse_other_values) {
    struct step {
        u32 value;
        u8 rc;
        u32 after;
        std::string output;
    };
    // Each step gives the value written, the expected rc, the flags afterwards and the expected
    // output. A zero half leaves that half unchanged, so 0 keeps 0x00010001 and 2 changes only the
    // actual half. A half holding two bits, such as 0x30000 or 3, is refused and the flags stay as
    // they were.
    const std::vector<step> steps = {
        {0, 1, 0x00010001, ""},
        {0x20000, 1, 0x00020001, ""},
        {2, 1, 0x00020002, ""},
        {1, 1, 0x00020001, ""},
        {0x40002, 1, 0x00040002, ""},
        {0x30000, 0, 0x00040002,
         "\nset_ki_flags(): Invalid Key Indirection Requested flags 0x00030000\n"},
        {3, 0, 0x00040002, "\nset_ki_flags(): Invalid Key Indirection Actual flags 0x00000003\n"},
        {0x10001, 1, 0x00010001, ""},
    };
    auto ctx = crypt_ctx();
    for (const step& s : steps) {
        SCOPED_TRACE(s.value);
        // 9 is neither 0 nor 1, so a call that never sets rc fails the check.
        u8 rc = 9;
        EXPECT_EQ(run_with_stdout([&] { return set_ki_flags(ctx.get(), s.value); }, &rc), s.output);
        EXPECT_EQ(rc, s.rc);
        u32 flags = 0;
        ASSERT_EQ(get_ki_flags(ctx.get(), &flags), 1);
        EXPECT_EQ(flags, s.after);
    }
    u8 rc = 9;
    // A null output pointer is refused with a message and rc 0.
    EXPECT_EQ(run_with_stdout([&] { return get_ki_flags(ctx.get(), nullptr); }, &rc),
              "\nget_ki_flags(): invalid null pointer to Key Indirection output flags variable\n");
    EXPECT_EQ(rc, 0);
}

TEST(ki_base_dir, is_set_expanded_cleared_and_refused_when_unusable) {
    auto ctx = crypt_ctx();
    temp_dir dir;
    char out[ki_base_dir_size];
    ASSERT_EQ(set_ki_base_dir(ctx.get(), dir.path().c_str()), 1);
    ASSERT_EQ(get_ki_base_dir(ctx.get(), out), 1);
    EXPECT_EQ(std::string(out), dir.path());

    // "<CFG>" is the configuration directory.
    get_fwk(ctx.get())->configuration_directory = dir.path();
    // Created first because set_ki_base_dir refuses a directory that does not exist, as the
    // "/missing" case below shows.
    std::filesystem::create_directory(dir.file("sets"));
    ASSERT_EQ(set_ki_base_dir(ctx.get(), "<CFG>/sets"), 1);
    ASSERT_EQ(get_ki_base_dir(ctx.get(), out), 1);
    EXPECT_EQ(std::string(out), dir.file("sets"));

    u8 rc = 9;
    std::string text = run_with_stdout(
        [&] { return set_ki_base_dir(ctx.get(), (dir.path() + "/missing").c_str()); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(contains(text, "\nset_ki_base_dir(): Invalid key indirection base directory "
                               "specified\n\nInvalid directory is\n\n\"" +
                                   dir.path() + "/missing\"\n\n"))
        << text;

    // Over 1024 characters after expansion: refused, the old value stays.
    get_fwk(ctx.get())->configuration_directory = "/" + std::string(1020, 'c');
    // After expansion "/" + 1020 characters + "/sets" is 1026 characters, over the 1024 limit, so
    // the call fails and the previous directory is kept.
    text = run_with_stdout([&] { return set_ki_base_dir(ctx.get(), "<CFG>/sets"); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(text, "\nset_ki_base_dir(): Key Indirection base directory too long.  Max is 1024 "
                    "characters, the directory has 1026\n");
    ASSERT_EQ(get_ki_base_dir(ctx.get(), out), 1);
    EXPECT_EQ(std::string(out), dir.file("sets"));
    // Over the path limit the expansion itself refuses.
    get_fwk(ctx.get())->configuration_directory = "/" + std::string(1300, 'c');
    // 1306 characters after expansion: here the macro expansion itself fails, before the length
    // check.
    text = run_with_stdout([&] { return set_ki_base_dir(ctx.get(), "<CFG>/sets"); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(contains(text, "set_ki_base_dir(): failed trying to expand path macros")) << text;

    // An empty string is accepted and clears the directory.
    ASSERT_EQ(set_ki_base_dir(ctx.get(), ""), 1);
    ASSERT_EQ(get_ki_base_dir(ctx.get(), out), 1);
    EXPECT_EQ(std::string(out), "");
    text = run_with_stdout([&] { return set_ki_base_dir(ctx.get(), nullptr); }, &rc);
    EXPECT_EQ(text, "\nset_ki_base_dir(): Key Indirection base directory full pathname pointer "
                    "may not be null\n");
    text = run_with_stdout([&] { return get_ki_base_dir(ctx.get(), nullptr); }, &rc);
    EXPECT_EQ(text, "\nget_ki_base_dir(): Key Indirection base directory full pathname pointer "
                    "may not be null\n");
}

TEST(ki_option_callbacks, apply_the_mode_and_the_base_directory) {
    struct mode_case {
        const char* value;
        u32 flags;
        u8 rc;
        u32 after;
    };
    // "Enabled", "Required" and "Disabled" are applied from any source. Lowercase "enabled" is
    // refused and changes nothing. ARG_NO_VALUE returns 1 and leaves the flags as they were.
    const std::vector<mode_case> cases = {
        {"Enabled", ARG_FROM_CMDLINE, 1, 0x00020001},
        {"Required", ARG_FROM_PROPERTIES, 1, 0x00040001},
        {"Disabled", ARG_FROM_DEFAULT, 1, 0x00010001},
        {"enabled", ARG_FROM_CMDLINE, 0, 0x00010001},
        {"Enabled", ARG_NO_VALUE, 1, 0x00010001},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(c.value);
        auto ctx = crypt_ctx();
        arg_proc_context args;
        args.args.resize(2);
        args.args[1].value = c.value;
        args.args[1].flags = c.flags;
        u8 rc = 9;
        // The last argument selects args[1], which holds the value.
        EXPECT_EQ(run_with_stdout([&] { return set_ki_flags_A(ctx.get(), &args, 1); }, &rc), "");
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(get_crypt(ctx.get())->ki_flags, c.after);
    }
    auto ctx = crypt_ctx();
    temp_dir dir;
    arg_proc_context args;
    args.args.resize(1);
    args.args[0].value = dir.path();
    args.args[0].flags = ARG_FROM_CMDLINE;
    // Index 0 holds the directory; index 3 lies outside the argument list and the call returns 0.
    EXPECT_EQ(set_ki_base_dir_A(ctx.get(), &args, 0), 1);
    EXPECT_EQ(get_crypt(ctx.get())->ki_base_directory, dir.path());
    EXPECT_EQ(set_ki_base_dir_A(ctx.get(), &args, 3), 0);
    // In the command-line test mode the callbacks only tell what they would do.
    get_fwk(ctx.get())->cmdline_test_mode = 1;
    // In test mode the call returns 1 and prints what it would do, but the flags keep their
    // default.
    args.args[0].value = "Required";
    u8 rc = 9;
    std::string text = run_with_stdout([&] { return set_ki_flags_A(ctx.get(), &args, 0); }, &rc);
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(contains(text, "Would have called set_ki_flags() with arguments")) << text;
    EXPECT_EQ(get_crypt(ctx.get())->ki_flags, 0x00010001u);
}

// ---- the runtime -----------------------------------------------------------------------------

TEST(ki_runtime, the_right_passphrase_is_replaced_and_entries_redirected_and_sd_is_gone) {
    runtime_world w;
    w.restore_sd();
    w.mode(ki_requested_enabled);
    // Counts name elements still allocated, so a count of 0 after cleanup shows that the names and
    // values list was freed.
    auto names_in_use = [&] {
        return get_keyfile_name_elem_alloc_count(w.get()) -
               get_keyfile_name_elem_free_count(w.get());
    };

    std::string out;
    // The right passphrase with SD.txt present turns the feature ON and removes SD.txt.
    ASSERT_EQ(w.init(data_pw, &out), 1) << out;
    EXPECT_EQ(out, on_enabled);
    EXPECT_EQ(w.flags(), 0x00020002u);
    EXPECT_FALSE(std::filesystem::exists(w.sd_path()));
    // The names and values list: every distinct text in order of first appearance.
    std::vector<std::string> texts;
    // "alpha" is both a name and the value of "gamma", yet it appears once.
    for (keyfile_name_elem* e = get_crypt(w.get())->names_values_first; e != nullptr; e = e->next) {
        texts.emplace_back(e->name);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{"alpha", "/keys/alpha.bin", "beta", "B-value", "gamma"}));
    ASSERT_NE(get_crypt(w.get())->name_key_hash, nullptr);
    ki_runtime_cleanup(w.get(), 1, 2);
    EXPECT_EQ(names_in_use(), 0u);

    // The previous init removed SD.txt, so it is written again before every run that needs it.
    w.restore_sd();
    run_result r = run(w, data_pw);
    ASSERT_EQ(r.rc, 1) << r.output;
    EXPECT_TRUE(is_generated_password(r.passphrase)) << r.passphrase;
    EXPECT_NE(r.passphrase, data_pw);
    ASSERT_EQ(r.entries.size(), sample_entries.size());
    // Traces of the rewrite: a bare name becomes its value; "b::beta" and "B::alpha" keep their
    // prefix and have the name replaced; "X::" keeps its prefix and gets a generated password;
    // "unrelated" and the prefix "alph" match no whole name and are left alone.
    EXPECT_EQ(r.entries[0], "/keys/alpha.bin");
    EXPECT_EQ(r.entries[1], "b::B-value");
    EXPECT_EQ(r.entries[2], "B::/keys/alpha.bin");
    EXPECT_EQ(r.entries[3].substr(0, 3), "X::");
    EXPECT_TRUE(is_generated_password(r.entries[3].substr(3))) << r.entries[3];
    EXPECT_EQ(r.entries[4], "unrelated");
    EXPECT_EQ(r.entries[5], "alph");
    EXPECT_EQ(r.entries[6], "alpha"); // one replacement, not a chain
    EXPECT_FALSE(std::filesystem::exists(w.sd_path()));

    // The same data set and passphrase give the same result on the next run.
    w.restore_sd();
    // The repeat run checks that the result is deterministic.
    run_result again = run(w, data_pw);
    EXPECT_EQ(again.passphrase, r.passphrase);
    EXPECT_EQ(again.entries, r.entries);

    // Closed again: OFF with the request kept, nothing left behind.
    crypt_context* crypt = get_crypt(w.get());
    // After cleanup the request stays enabled, the actual half is OFF, both lists are gone and
    // generators 1 and 2 are cleared.
    EXPECT_EQ(crypt->ki_flags, 0x00020001u);
    EXPECT_EQ(crypt->names_values_first, nullptr);
    EXPECT_EQ(crypt->name_key_hash, nullptr);
    EXPECT_EQ(crypt->rnd_gen[1].state, 0u);
    EXPECT_EQ(crypt->rnd_gen[2].state, 0u);
    EXPECT_EQ(names_in_use(), 0u);
}

TEST(ki_runtime, a_wrong_passphrase_replaces_nothing_and_still_consumes_sd) {
    runtime_world w;
    w.restore_sd();
    w.mode(ki_requested_enabled);
    // Taken while SD.txt is present.
    const auto files_before = snapshot(w.base_dir.path());
    run_result r = run(w, "Wrong#Pass99");
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.output, off_enabled);
    EXPECT_EQ(r.flags, 0x00020001u);
    EXPECT_TRUE(r.passphrase.empty());
    EXPECT_FALSE(std::filesystem::exists(w.sd_path()));
    auto files_after = snapshot(w.base_dir.path());
    // Exactly one file fewer: SD.txt was consumed even though the passphrase was wrong.
    EXPECT_EQ(files_after.size() + 1, files_before.size());

    // Required: the same, and the run fails.
    w.restore_sd();
    w.mode(ki_requested_required);
    // With the request at required, the same outcome makes the run fail with rc 0.
    r = run(w, "Wrong#Pass99");
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.output, off_required + "\nki_runtime_init():\nKI setup was not successful, but "
                                       "Key Indirection is required\n");
    EXPECT_FALSE(std::filesystem::exists(w.sd_path()));

    // The right passphrase without the self-destruct file: off as well.
    w.mode(ki_requested_enabled);
    // No restore_sd since the previous run, so even the right passphrase leaves the feature OFF.
    r = run(w, data_pw);
    EXPECT_EQ(r.output, off_enabled);
}

TEST(ki_runtime, disabled_touches_no_file) {
    runtime_world w;
    // SD.txt is written, but with the default Disabled request it is neither read nor removed.
    w.restore_sd();
    const auto before = snapshot(w.base_dir.path());
    run_result r = run(w, data_pw);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.output, "\n\nKey Indirection feature set to \"OFF\"\n\n(Requested setting was "
                        "\"Disabled\")\n\n");
    EXPECT_EQ(snapshot(w.base_dir.path()), before);
}

TEST(ki_runtime, enabled_without_a_base_directory_fails) {
    auto ctx = crypt_ctx();
    ASSERT_EQ(set_ki_flags(ctx.get(), ki_requested_enabled), 1);
    u8 rc = 9;
    std::string out = run_with_stdout(
        [&] { return ki_runtime_init(ctx.get(), bytes_of(data_pw), 11, 1, 2, 3); }, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(out, "\nki_runtime_init():\nKey indirection base directory may not be a null "
                   "string\n");
}

TEST(ki_runtime, a_homogenious_set_writes_sd_uses_it_and_removes_it_every_run) {
    // A recovery password equal to the data password makes the set homogenious.
    runtime_world w(data_pw);
    w.mode(ki_requested_required);
    // No restore_sd: the run has to write SD.txt itself, use it and remove it.
    ASSERT_FALSE(std::filesystem::exists(w.sd_path()));
    run_result first = run(w, data_pw);
    ASSERT_EQ(first.rc, 1) << first.output;
    EXPECT_TRUE(is_generated_password(first.passphrase));
    EXPECT_FALSE(std::filesystem::exists(w.sd_path()));
    run_result second = run(w, data_pw);
    EXPECT_EQ(second.passphrase, first.passphrase);
    EXPECT_EQ(second.entries, first.entries);
    EXPECT_FALSE(std::filesystem::exists(w.sd_path()));
    // The passphrase that the self-destruct file of another set would need is
    // not required here: with an SD.txt of this set present it is used as is.
    w.restore_sd();
    // A restored SD.txt gives the same passphrase as the file this set writes itself.
    run_result third = run(w, data_pw);
    EXPECT_EQ(third.passphrase, first.passphrase);
}

// A set holding a name twice is no longer made, but one made before is still
// read: the later pair wins.
TEST(ki_runtime, a_later_pair_of_the_same_name_wins_and_texts_are_kept_once) {
    // The set is first created without duplicates: a->x, b->a, c->y.
    runtime_world w(recovery_pw, {{"a", "x"}, {"b", "a"}, {"c", "y"}});
    // The six records are replaced by the pairs (a, x), (b, a), (a, y), so "a" appears twice and
    // "c" is gone.
    ASSERT_NO_FATAL_FAILURE(rewrite_local_properties(w, 6, {"a", "x", "b", "a", "a", "y"}));
    w.restore_sd();
    w.mode(ki_requested_enabled);
    std::string out;
    ASSERT_EQ(w.init(data_pw, &out), 1) << out;
    std::vector<std::string> texts;
    for (keyfile_name_elem* e = get_crypt(w.get())->names_values_first; e != nullptr; e = e->next) {
        texts.emplace_back(e->name);
    }
    // Distinct texts in order of first appearance: "a" is already present when it comes up as b's
    // value, and "y" is added from the later pair.
    EXPECT_EQ(texts, (std::vector<std::string>{"a", "x", "b", "y"}));
    entry_list list(w.get(), {"a", "b", "x"});
    ASSERT_EQ(ki_modify_keyfile_entries(w.get(), list.first(), 1), 1);
    // "a" takes the later value "y", "b" becomes "a" without following it further, and "x" is not
    // a name so it stays.
    EXPECT_EQ(list.texts(), (std::vector<std::string>{"y", "a", "x"}));
    ki_runtime_cleanup(w.get(), 1, 2);
}

TEST(ki_runtime, records_out_of_order_make_the_load_unsuccessful) {
    runtime_world w;
    // Exchange the first two records of the local properties file: both then
    // decrypt to impossible lengths.
    std::string lp = read_file(w.file("LP"));
    const std::size_t record_text = 5534;
    // Offset of the first of the last six records, which are the three pairs.
    const std::size_t first = lp.size() - 6 * record_text;
    std::string swapped = lp.substr(0, first) + lp.substr(first + record_text, record_text) +
                          lp.substr(first, record_text) + lp.substr(first + 2 * record_text);
    // Only the order changes, not the length.
    ASSERT_EQ(swapped.size(), lp.size());
    write_file(w.file("LP"), swapped);
    // Taken before SD.txt is restored, so an equal snapshot after the run means SD.txt was removed
    // and nothing else changed.
    const auto files = snapshot(w.base_dir.path());
    w.restore_sd();
    w.mode(ki_requested_enabled);
    run_result r = run(w, data_pw);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.output, off_enabled);
    EXPECT_TRUE(r.passphrase.empty());
    EXPECT_EQ(snapshot(w.base_dir.path()), files);
    w.restore_sd();
    w.mode(ki_requested_required);
    // The same damage with the request at required fails the run.
    EXPECT_EQ(run(w, data_pw).rc, 0);
}

TEST(ki_runtime, a_record_longer_than_any_writer_makes_counts_as_tampered) {
    runtime_world w;
    // The local properties file again, under its own keys, with a value of 4093
    // bytes: within the read maximum of 4095, beyond the 4091 a name or value holds.
    ASSERT_NO_FATAL_FAILURE(
        rewrite_local_properties(w, 2 * pairs.size(), {"alpha", std::string(4093, 'v')}));
    w.restore_sd();
    w.mode(ki_requested_enabled);
    run_result r = run(w, data_pw);
    EXPECT_EQ(r.rc, 1) << r.output;
    EXPECT_EQ(r.output, off_enabled);
    EXPECT_TRUE(r.passphrase.empty());
}

TEST(ki_runtime, malformed_or_incomplete_sets_fail_clearly_and_change_nothing) {
    struct damage {
        const char* what;
        const char* prefix;
        std::function<std::string(const std::string&)> apply;
        u8 rc;
        const char* message;
    };
    // The set the passphrase opens, damaged where its auth blocks still show
    // that, fails the run naming the file.
    const char* own_damaged = "cannot be read (its data are not in the data set file format), "
                              "and its data set is the one the password opens";
    // Each case names a file, a change to it (nullptr deletes the file), the expected rc and a
    // message substring. Cutting 4000 characters ends the file inside a 5534-character record;
    // cutting 5534 removes gamma's value and leaves its name alone. Damage that auth blocks still
    // tie to this set fails the run; an empty file, a halved TD file or a missing file only turns
    // the feature OFF.
    const std::vector<damage> cases = {
        {"local properties cut inside a record", "LP",
         [](const std::string& t) { return t.substr(0, t.size() - 4000); }, 0, own_damaged},
        {"local properties with a name alone", "LP",
         [](const std::string& t) { return t.substr(0, t.size() - 5534); }, 0,
         "cannot be read (it ends before its data does), and its data set is the one the "
         "password opens"},
        {"local properties with a line appended", "LP",
         [](const std::string& t) { return t + "extra\n"; }, 0, own_damaged},
        {"transformations data with a line appended", "TD",
         [](const std::string& t) { return t + "extra\n"; }, 0,
         "cannot be read (it holds more than a data set file holds), and its data set is the one "
         "the password opens"},
        {"local properties empty", "LP", [](const std::string&) { return std::string(); }, 1,
         "Key Indirection feature set to \"OFF\""},
        {"transformations data cut short", "TD",
         [](const std::string& t) { return t.substr(0, t.size() / 2); }, 1,
         "Key Indirection feature set to \"OFF\""},
        {"transformations data missing", "TD", nullptr, 1,
         "Key Indirection feature set to \"OFF\""},
        {"local properties missing", "LP", nullptr, 1, "Key Indirection feature set to \"OFF\""},
        {"recovery file missing", "SR", nullptr, 1, "Key Indirection feature set to \"OFF\""},
    };
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        runtime_world w;
        w.restore_sd();
        if (d.apply) {
            write_file(w.file(d.prefix), d.apply(read_file(w.file(d.prefix))));
        } else {
            std::filesystem::remove(w.file(d.prefix));
        }
        // SD.txt is left out because every run removes it.
        auto files = snapshot(w.base_dir.path());
        files.erase("SD.txt");
        w.mode(ki_requested_enabled);
        run_result r = run(w, data_pw);
        EXPECT_EQ(r.rc, d.rc);
        EXPECT_TRUE(contains(r.output, d.message)) << r.output;
        EXPECT_TRUE(r.passphrase.empty());
        EXPECT_EQ(snapshot(w.base_dir.path()), files);
        EXPECT_FALSE(std::filesystem::exists(w.sd_path()));
        // Even after a failed run, cleanup leaves no names and values list.
        EXPECT_EQ(get_crypt(w.get())->names_values_first, nullptr);
    }
}

TEST(ki_runtime, sd_is_overwritten_before_it_is_removed) {
    runtime_world w;
    w.restore_sd();
    w.mode(ki_requested_enabled);
    const std::string before = read_file(w.sd_path());
    // The descriptor keeps the file's data readable after its name is removed.
    const int fd = ::open(w.sd_path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    run_result r = run(w, "Wrong#Pass99");
    EXPECT_EQ(r.rc, 1);
    EXPECT_FALSE(std::filesystem::exists(w.sd_path()));
    std::string seen(before.size(), 'x');
    ASSERT_EQ(::pread(fd, seen.data(), seen.size(), 0), static_cast<ssize_t>(seen.size()));
    ::close(fd);
    // All zero bytes through the old descriptor show that the content was overwritten before the
    // name went away.
    EXPECT_EQ(seen, std::string(before.size(), '\0'));
}

TEST(ki_runtime, sd_that_is_not_a_regular_file_fails_the_run_and_stays) {
    runtime_world w;
    w.mode(ki_requested_enabled);
    temp_dir elsewhere;
    const std::string target = elsewhere.file("target.txt");
    write_file(target, "keep me");
    // A symbolic link at the SD.txt path, pointing outside the base directory.
    ASSERT_EQ(::symlink(target.c_str(), w.sd_path().c_str()), 0);
    run_result r = run(w, data_pw);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(contains(r.output, "ki_runtime_init():\n  Error removing file \"" + w.sd_path() +
                                       "\"\n\nIt is not a regular file; it was left in place."))
        << r.output;
    // The target keeps its content, and lstat shows that the link itself is still in place.
    EXPECT_EQ(read_file(target), "keep me");
    struct stat st {};
    EXPECT_EQ(::lstat(w.sd_path().c_str(), &st), 0);
}

TEST(ki_runtime, sd_with_a_second_name_is_removed_without_touching_the_other_name) {
    runtime_world w;
    w.restore_sd();
    w.mode(ki_requested_enabled);
    temp_dir elsewhere;
    const std::string other = elsewhere.file("other.txt");
    // A hard link needs the same file system, so the test is skipped where that fails.
    if (::link(w.sd_path().c_str(), other.c_str()) != 0) {
        GTEST_SKIP() << "no hard link across these directories";
    }
    const std::string content = read_file(other);
    run_result r = run(w, "Wrong#Pass99");
    EXPECT_EQ(r.rc, 1);
    EXPECT_FALSE(std::filesystem::exists(w.sd_path()));
    // Content seen through the other name is unchanged, so the zeroing seen in the earlier test
    // does not reach this shared data.
    EXPECT_EQ(read_file(other), content);
}

TEST(ki_runtime, no_name_value_or_password_reaches_the_console_or_the_log) {
    temp_dir logs;
    ki_world w("secrets");
    // The log is opened before anything runs, so every logged line can be searched.
    ASSERT_EQ(set_log_directory(w.get(), logs.path().c_str()), 1);
    ASSERT_EQ(set_log_file_fname(w.get(), "run.log"), 1);
    ASSERT_EQ(open_log_file(w.get(), "w"), 1);
    const std::vector<std::pair<std::string, std::string>> secret_pairs = {
        {"SecretName", "SecretValue"}, {"OtherName", "OtherValue"}};
    creation c = create_sets(
        w, creation_input("Master#Secret1", secret_pairs, "Data#Secret22", "Recover#Secret3"));
    ASSERT_EQ(c.rc, 1) << c.output;
    std::string console = c.output;
    ASSERT_EQ(set_ki_base_dir(w.get(), w.base_dir.path().c_str()), 1);
    ASSERT_EQ(set_ki_flags(w.get(), ki_requested_enabled), 1);
    u8 rc = 0;
    {
        // Feeds the typed input that restore_sd_data_file reads: each password typed twice.
        typed_input typed(w.get(), twice("Data#Secret22") + twice("Recover#Secret3"));
        console += run_with_stdout(
            [&] { return restore_sd_data_file(w.get(), w.base_dir.path().c_str(), 1); }, &rc);
    }
    ASSERT_EQ(rc, 1);
    console += run_with_stdout(
        [&] {
            return ki_runtime_init(w.get(), bytes_of(std::string("Data#Secret22")), 13, 1, 2, 3);
        },
        &rc);
    ASSERT_EQ(rc, 1) << console;
    ASSERT_EQ(get_crypt(w.get())->ki_flags, 0x00020002u);
    // A name, a special "Z::" entry that gets a generated password, and a name behind a prefix.
    entry_list list(w.get(), {"SecretName", "Z::Secret", "b::OtherName"});
    console +=
        run_with_stdout([&] { return ki_modify_keyfile_entries(w.get(), list.first(), 1); }, &rc);
    const std::vector<std::string> rewritten = list.texts();
    console += capture_stdout([&] { ki_runtime_cleanup(w.get(), 1, 2); });
    ASSERT_EQ(close_log_file(w.get()), 1);
    const std::string log = read_file(logs.file("run.log"));
    EXPECT_TRUE(contains(log, "Key Indirection feature set to \"ON\""));
    // "Secret" covers both SecretName and SecretValue; the last item is the generated password
    // written after "Z::".
    for (const std::string& secret :
         {std::string("Secret"), std::string("OtherName"), std::string("OtherValue"),
          std::string("Master#"), std::string("Data#"), std::string("Recover#"),
          rewritten[1].substr(3)}) {
        EXPECT_FALSE(contains(console, secret)) << secret;
        EXPECT_FALSE(contains(log, secret)) << secret;
    }
}

// ---- password and entry rewriting -------------------------------------------------------------

TEST(ki_modify, generated_lengths_follow_the_input_length) {
    auto ctx = crypt_ctx();
    struct length_case {
        u32 input;
        u32 low, high;
        u8 rc;
    };
    // The generated length is at least the larger of 149 and the input length, and at most 255. An
    // input of 10 gives 149 to 255, 200 gives 200 to 255, 255 gives exactly 255, and 256 is
    // refused.
    for (const length_case& c : std::vector<length_case>{
             {10, 149, 255, 1}, {200, 200, 255, 1}, {255, 255, 255, 1}, {256, 0, 0, 0}}) {
        SCOPED_TRACE(c.input);
        // Generator 1 is seeded again for each case so each case starts from the same state.
        seed_text(ctx.get(), 1, "lengths");
        std::string input(c.input, 'q');
        // Sized for the larger of the input and the usual limits, so the 256-byte case reaches the
        // length check and not a buffer bound.
        std::vector<char> generated(std::max<u32>(256, c.input + 1));
        std::vector<u8> scratch(std::max<u32>(255, c.input));
        std::vector<u32> randoms(generated_password_randoms(std::max<u32>(255, c.input)));
        u32 length = 0;
        u8 rc = 9;
        std::string out = run_with_stdout(
            [&] {
                return ki_modify_password_bytes(ctx.get(), bytes_of(input), c.input,
                                                generated.data(), &length, scratch.data(),
                                                randoms.data(), 1);
            },
            &rc);
        EXPECT_EQ(rc, c.rc) << out;
        if (c.rc == 1) {
            EXPECT_GE(length, c.low);
            EXPECT_LE(length, c.high);
            EXPECT_EQ(std::strlen(generated.data()), length);
            EXPECT_TRUE(is_generated_password(std::string(generated.data(), length)));
        } else {
            EXPECT_TRUE(contains(out, "ki_modify_password_bytes():\nFailed trying to generate new "
                                      "password"))
                << out;
        }
    }
}

TEST(ki_modify, entries_too_long_for_their_rewrite_fail) {
    // The value has 4089 characters.
    runtime_world w(recovery_pw, {{"long", std::string(4089, 'v')}, {"short", "s"}});
    w.restore_sd();
    w.mode(ki_requested_enabled);
    std::string out;
    ASSERT_EQ(w.init(data_pw, &out), 1) << out;
    {
        entry_list list(w.get(), {"long"});
        // A bare name is replaced by its value, which still fits.
        ASSERT_EQ(ki_modify_keyfile_entries(w.get(), list.first(), 1), 1);
        EXPECT_EQ(list.texts()[0].size(), 4089u);
    }
    {
        // With the 3-character prefix, at most 4091 - 3 = 4088 characters remain for the value, so
        // 4089 is refused.
        entry_list list(w.get(), {"B::long"});
        u8 rc = 9;
        out = run_with_stdout([&] { return ki_modify_keyfile_entries(w.get(), list.first(), 1); },
                              &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(contains(out, "replace_whole_string(): replacement string length 4089 may not "
                                  "be > max string length 4088"))
            << out;
        EXPECT_TRUE(contains(out, "ki_modify_keyfile_entries(): Failed substituting input and "
                                  "redirected path [kf base dir]"));
    }
    {
        // The special part has 256 characters, one more than password generation accepts.
        entry_list list(w.get(), {"Q::" + std::string(256, 'k')});
        u8 rc = 9;
        out = run_with_stdout([&] { return ki_modify_keyfile_entries(w.get(), list.first(), 1); },
                              &rc);
        EXPECT_EQ(rc, 0);
        EXPECT_TRUE(contains(out, "ki_modify_keyfile_entries(): Failed generating modified special "
                                  "keyfile entry"))
            << out;
    }
    {
        // The longest special entry still fits the generation's buffers.
        entry_list list(w.get(), {"Q::" + std::string(4088, 'k')});
        u8 rc = 9;
        // The rewrite fails, and the comment above marks that the generation buffers still hold
        // the input.
        run_with_stdout([&] { return ki_modify_keyfile_entries(w.get(), list.first(), 1); }, &rc);
        EXPECT_EQ(rc, 0);
    }
    ki_runtime_cleanup(w.get(), 1, 2);
}

TEST(ki_runtime_routines, check_their_arguments) {
    auto ctx = crypt_ctx();
    const u8* pw = bytes_of(data_pw);
    char generated[256];
    u8 scratch[255];
    std::vector<u32> randoms(generated_password_randoms(255));
    u32 length = 0;
    struct check {
        std::function<u8()> call;
        std::string output;
    };
    // Each call is expected to return 0 and print exactly its message. The password length must
    // lie in [8, 510], and every generator ID must be at most 3.
    const std::vector<check> checks = {
        {[&] { return ki_runtime_init(ctx.get(), nullptr, 11, 1, 2, 3); },
         "\nki_runtime_init():\nInvalid null data encryption password bytes array pointer\n"},
        {[&] { return ki_runtime_init(ctx.get(), pw, 7, 1, 2, 3); },
         "\nki_runtime_init():\n  Invalid data encryption password length 7.\n  Valid password "
         "length range is [8, 510]\n"},
        {[&] { return ki_runtime_init(ctx.get(), pw, 511, 1, 2, 3); },
         "\nki_runtime_init():\n  Invalid data encryption password length 511.\n  Valid password "
         "length range is [8, 510]\n"},
        {[&] { return ki_runtime_init(ctx.get(), pw, 11, 4, 2, 3); },
         "\nki_runtime_init():\n  Primary Pseudo-Random Generator ID too high.\n  Max is 3 (input "
         "is 4)\n"},
        {[&] { return ki_runtime_init(ctx.get(), pw, 11, 1, 5, 3); },
         "\nki_runtime_init():\n  Secondary Pseudo-Random Generator ID too high.\n  Max is 3 "
         "(input is 5)\n"},
        {[&] { return ki_runtime_init(ctx.get(), pw, 11, 1, 2, 6); },
         "\nki_runtime_init():\n  Really-Random Generator ID too high.\n  Max is 3 (input is 6)\n"},
        {[&] {
             // Written directly because set_ki_flags refuses this value; the default is put back
             // after the call.
             get_crypt(ctx.get())->ki_flags = 0x00030001;
             const u8 rc = ki_runtime_init(ctx.get(), pw, 11, 1, 2, 3);
             get_crypt(ctx.get())->ki_flags = 0x00010001;
             return rc;
         },
         "\nki_runtime_init(): Invalid Key Indirection Requested flags 0x00030000\n"},
        {[&] {
             return ki_modify_password_bytes(ctx.get(), nullptr, 1, generated, &length, scratch,
                                             randoms.data(), 1);
         },
         "\nki_modify_password_bytes():\nInvalid null original password array pointer\n"},
        {[&] {
             return ki_modify_password_bytes(ctx.get(), pw, 1, generated, nullptr, scratch,
                                             randoms.data(), 1);
         },
         "\nki_modify_password_bytes():\nInvalid null generated password length variable "
         "pointer\n"},
        {[&] {
             return ki_modify_password_bytes(ctx.get(), pw, 1, generated, &length, scratch, nullptr,
                                             1);
         },
         "\nki_modify_password_bytes():\nInvalid null password generation randoms array "
         "pointer\n"},
        {[&] {
             return ki_modify_password_bytes(ctx.get(), pw, 1, generated, &length, scratch,
                                             randoms.data(), 4);
         },
         "\nki_modify_password_bytes():\n  Pseudo-Random Generator ID too high.\n  Max is 3 "
         "(input is 4)\n"},
        {[&] { return ki_modify_keyfile_entries(ctx.get(), nullptr, 4); },
         "\nki_modify_keyfile_entries():\n  Pseudo-Random Generator ID too high.\n  Max is 3 "
         "(input is 4)\n"},
        {[&] { return ki_modify_keyfile_entries(ctx.get(), nullptr, 1) == 1 ? u8{0} : u8{1}; }, ""},
    };
    for (const check& c : checks) {
        u8 rc = 9;
        EXPECT_EQ(run_with_stdout(c.call, &rc), c.output);
        EXPECT_EQ(rc, 0) << c.output;
    }
    // The cleanup reports a bad ID and goes on with the rest.
    ASSERT_EQ(set_ki_flags(ctx.get(), ki_requested_required | ki_actual_on), 1);
    // Generator 1 gets a state, so the check below shows that cleanup cleared it despite the bad
    // secondary ID.
    seed_text(ctx.get(), 1, "cleanup");
    std::string out = capture_stdout([&] { ki_runtime_cleanup(ctx.get(), 1, 9); });
    EXPECT_EQ(out, "\nki_runtime_cleanup():\n  Secondary Pseudo-Random Generator ID too high.\n  "
                   "Max is 3 (input is 9)\n");
    // The actual half returns to OFF and the required request stays.
    EXPECT_EQ(get_crypt(ctx.get())->ki_flags, 0x00040001u);
    EXPECT_EQ(get_crypt(ctx.get())->rnd_gen[1].state, 0u);
}
