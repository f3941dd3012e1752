/*
 * Wraps the GnuPG command-line program for the crypt subcontext. Setters and getters keep the
 * program path and home directory in the registered crypt context, and three key operations (key
 * setup, signature check, public key export) run GnuPG as a child process with argument vectors
 * built by gpg_command. Each key operation first checks its arguments with the shared helpers, so
 * that no value reaching GnuPG can read as an option and every fingerprint is a full one. It may
 * then call setup_signature_verification, which imports the key and trust data from the
 * registration directory only when GnuPG does not already list the key. A signature check passes
 * only when a VALIDSIG status line names the expected key, not on exit status alone, and every
 * command's words are wiped when it goes out of scope.
 */
#include "crypt/crypt_gpg.h"

#include "crypt/crypt_checks.h"
#include "fwk/fwk_cmdline.h"
#include "fwk/fwk_config.h"
#include "fwk/fwk_convert.h"
#include "fwk/fwk_oscmd.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_files.h"
#include "fwk/fwk_platform_proc.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_validate.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>
#include <vector>

namespace {

// True for a null pointer as well as for "", so one call tests an optional path; gpg_command
// relies on this to leave out the home option in either case.
bool empty(const char* s) {
    return s == nullptr || s[0] == '\0';
}

// GnuPG reads a value that begins with '-' as an option.
bool looks_like_option(const char* s) {
    // A null pointer gives false, so null passes this test; null values are caught by the separate
    // pointer checks that run before it.
    return s != nullptr && s[0] == '-';
}

// Hex digits of a full key fingerprint: version 4 keys (SHA-1) and later
// versions (SHA-256).
constexpr std::size_t fingerprint_v4_digits = 40;
constexpr std::size_t fingerprint_v5_digits = 64;

// "0A1b" gives true, "0x1F" gives false at 'x', and "" gives false because the loop never runs and
// the final empty test decides. The cast to unsigned char keeps bytes above 127 from reaching
// isxdigit as negative values.
bool is_hex(std::string_view s) {
    for (char c : s) {
        if (std::isxdigit(static_cast<unsigned char>(c)) == 0) {
            return false;
        }
    }
    return !s.empty();
}

// One GnuPG command: the program, the home option when a home is given, then
// the command's own words. Its words are wiped when it goes.
struct gpg_command {
    // The whole argument vector handed to the process runner: the program first, then "--homedir"
    // and the home when there is one, then the words from add in the order they were added.
    std::vector<std::string> argv;

    // The home option comes right after the program, so it precedes every command word; a null or
    // empty home leaves it out and GnuPG falls back on its own default home.
    gpg_command(const char* program, const char* home) {
        argv.emplace_back(program);
        if (!empty(home)) {
            argv.emplace_back("--homedir");
            argv.emplace_back(home);
        }
    }
    // Copying is deleted so the words are never duplicated into a second object whose strings
    // would outlive this one's wipe.
    gpg_command(const gpg_command&) = delete;
    gpg_command& operator=(const gpg_command&) = delete;
    // Each string's characters are overwritten in place before the vector releases them.
    ~gpg_command() {
        for (std::string& word : argv) {
            secure_wipe(word.data(), word.size());
        }
    }
    // Each call appends exactly one argument entry, whatever spaces or quotes the word holds.
    void add(std::string_view word) { argv.emplace_back(word); }

    // Captured output goes to the log only when the caller shows output.
    bool run(global_context* ctx, u8 show_output, s32* rc) const {
        // The return value only says whether the runner itself succeeded; GnuPG's exit status
        // comes back separately through rc, so every caller tests both.
        return run_os_command(ctx, argv, rc, 0, show_output != 0 ? 0 : 1) != 0;
    }
    // Shows the command as shell-quoted text so that a failed call can be rerun by hand; the
    // quoted and displayed copies hold the same words as argv, so both are wiped after use.
    void print(global_context* ctx) const {
        std::string quoted = shell_quote_argv(argv);
        std::string shown = shown_text(quoted);
        secure_wipe(quoted.data(), quoted.size());
        fwk_print(ctx, "\n\n");
        fwk_print(ctx, shown);
        fwk_print(ctx, "\n\n");
        secure_wipe(shown.data(), shown.size());
    }
};

// The shared report for a command that ran but exited with a nonzero status.
void print_error_code(global_context* ctx, s32 rc) {
    fwk_printf(ctx, "\nGot error code %d when running OS command", static_cast<int>(rc));
}

// The argument checks the three key operations share, in the order they make
// them, each reported under the routine's own name.
u8 check_key_arguments(global_context* ctx, const char* routine, const char* program,
                       const char* home, const char* fingerprint, const char* module) {
    if (program == nullptr) {
        fwk_errorf(ctx, "%s(): GPG program full pathname pointer may not be null", routine);
        return 0;
    }
    if (program[0] == '\0') {
        fwk_errorf(ctx, "%s(): GPG program full pathname may not be a null string", routine);
        return 0;
    }
    // The home is only checked for null here: an empty home is allowed and means no --homedir
    // option.
    if (home == nullptr) {
        fwk_errorf(ctx, "%s(): GPG home full pathname pointer may not be null", routine);
        return 0;
    }
    if (fingerprint == nullptr) {
        fwk_errorf(ctx, "%s(): public key fingerprint pointer may not be null", routine);
        return 0;
    }
    if (fingerprint[0] == '\0') {
        fwk_errorf(ctx, "%s(): public key fingerprint may not be a null string", routine);
        return 0;
    }
    if (module == nullptr) {
        fwk_errorf(ctx, "%s(): registration module pointer may not be null", routine);
        return 0;
    }
    if (module[0] == '\0') {
        fwk_errorf(ctx, "%s(): registration module may not be a null string", routine);
        return 0;
    }
    return 1;
}

// No value that reaches GnuPG's command line may read as an option: a
// fingerprint is hex digits only, and a home directory may not begin with '-'.
// The fingerprint must be whole: GnuPG takes a shorter string of hex digits
// as a key ID, and any key whose fingerprint ends in those digits answers to
// it, so a short ID names a key that anyone can make.
u8 check_key_values(global_context* ctx, const char* routine, const char* home,
                    const char* fingerprint) {
    // A null fingerprint cannot reach is_hex, because the argument checks reject it earlier in
    // every caller.
    if (!is_hex(fingerprint)) {
        fwk_errorf(ctx, "%s(): public key fingerprint must consist of hexadecimal digits only",
                   routine);
        fwk_printf(ctx, "\nFingerprint is:\n\n\"%s\"\n\n", shown_text(fingerprint).c_str());
        return 0;
    }
    // Example: a 16-digit long key ID passes the hex test but fails here and is reported as "it
    // has 16"; only exactly 40 or 64 digits are accepted.
    const std::size_t length = std::strlen(fingerprint);
    if (length != fingerprint_v4_digits && length != fingerprint_v5_digits) {
        fwk_errorf(ctx,
                   "%s(): public key fingerprint must be a full fingerprint of %zu or %zu "
                   "hexadecimal digits (it has %zu)",
                   routine, fingerprint_v4_digits, fingerprint_v5_digits, length);
        fwk_printf(ctx, "\nFingerprint is:\n\n\"%s\"\n\n", shown_text(fingerprint).c_str());
        return 0;
    }
    // A null or empty home passes, since it never reaches GnuPG's command line.
    if (looks_like_option(home)) {
        fwk_errorf(ctx, "%s(): GPG home full pathname may not begin with '-'", routine);
        fwk_printf(ctx, "\nHome is:\n\n\"%s\"\n\n", shown_text(home).c_str());
        return 0;
    }
    return 1;
}

// A file name that goes on GnuPG's command line.
u8 check_file_argument(global_context* ctx, const char* routine, const char* what,
                       const char* path) {
    // Only the leading '-' is tested here; whether the file exists or can be written is left to
    // validate_input_file or validate_output_file, which the callers run separately.
    if (looks_like_option(path)) {
        fwk_errorf(ctx, "%s(): %s may not begin with '-'", routine, what);
        fwk_printf(ctx, "\nFile is:\n\n\"%s\"\n\n", shown_text(path).c_str());
        return 0;
    }
    return 1;
}

// Whether a "VALIDSIG" status line names `fingerprint` (a full one, any
// letter case) as the signing key or as its primary key.
bool signed_by(const std::string& status, std::string_view fingerprint) {
    // The comparison ignores letter case, so a fingerprint given in lowercase matches GnuPG's
    // uppercase output; strings of different lengths never match, so a 40-digit fingerprint never
    // matches a 64-digit one.
    auto same = [&](std::string_view fpr) {
        return fpr.size() == fingerprint.size() &&
               std::equal(fpr.begin(), fpr.end(), fingerprint.begin(), [](char a, char b) {
                   return std::toupper(static_cast<unsigned char>(a)) ==
                          std::toupper(static_cast<unsigned char>(b));
               });
    };
    // Every line is split into words; lines whose first two words are not "[GNUPG:]" and
    // "VALIDSIG" are skipped, including blank lines, which leave both strings empty.
    std::istringstream lines(status);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string tag;
        std::string keyword;
        words >> tag >> keyword;
        if (tag != "[GNUPG:]" || keyword != "VALIDSIG") {
            continue;
        }
        // Collects the remaining words in order; a line with at least ten of them is also tested
        // on index 9, a shorter line on index 0 only, and a line with none is skipped.
        std::vector<std::string> fields;
        for (std::string w; words >> w;) {
            fields.push_back(w);
        }
        // Field 0 is the signing key's fingerprint, field 9 its primary key's.
        if ((!fields.empty() && same(fields[0])) || (fields.size() > 9 && same(fields[9]))) {
            // One matching VALIDSIG line is enough; when no line matches, including for empty
            // status text, the result is false.
            return true;
        }
    }
    return false;
}

// Reads everything from a stream that a child wrote through its descriptor.
std::string read_back(std::FILE* f) {
    std::string text;
    // Rewinding makes the reads start at the first byte, whatever position the child's writes left
    // the stream at.
    std::rewind(f);
    char buf[4096];
    std::size_t n = 0;
    // Reads in 4096-byte pieces until fread returns 0, at end of file or on an error; either way
    // the text read so far is returned.
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
    }
    return text;
}

} // namespace

u8 set_gpg_prog(global_context* ctx, const char* path, u8 show_output) {
    if (ctx == nullptr) {
        return null_context_error("set_gpg_prog");
    }
    if (path == nullptr) {
        fwk_error(ctx, "set_gpg_prog(): GPG program full pathname pointer may not be null");
        return 0;
    }
    if (path[0] == '\0') {
        fwk_error(ctx, "set_gpg_prog(): GPG program full pathname may not be a null string");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "set_gpg_prog");
    if (crypt == nullptr) {
        return 0;
    }
    // The raw path is cut to max_path_length characters before its macros are expanded, and the
    // expansion is given the same limit.
    std::string program(std::string_view(path).substr(0, max_path_length));
    if (expand_path_macros(ctx, &program, max_path_length, 0) == 0) {
        fwk_error(ctx, "set_gpg_prog(): failed trying to expand path macros");
        return 0;
    }
    // The expanded path, not the raw argument, is run with --version; only a program that passes
    // is stored, so a failed call leaves the previously set program in place.
    if (verify_gpg(ctx, program.c_str(), show_output) == 0) {
        fwk_error(ctx, "set_gpg_prog(): The specfied GPG program is invalid");
        fwk_print(ctx, "\nSpecified GPG Program is:\n\n\"");
        fwk_print(ctx, shown_text(program));
        fwk_print(ctx, "\"\n\n");
        return 0;
    }
    crypt->gpg_executable_path = program;
    return 1;
}

u8 set_gpg_prog_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_gpg_prog_A");
    }
    u8 result = 0;
    // A null argument means there is no value to act on; result then already holds the status to
    // hand back.
    cmdline_arg* arg = option_arg(args, index, &result);
    if (arg == nullptr) {
        return result;
    }
    // The version check writes its output to the log. A log that could not be
    // opened has been reported and fails the run; the check would only add a
    // report that blames the program.
    if (log_file_failed(ctx)) {
        return 1;
    }
    // The version check's output is shown only when tracing is on for this argument run.
    const u8 show_output = args->trace_level != 0 ? 1 : 0;
    return call_option_setter(
        ctx, "set_gpg_prog",
        quoted_option_line("Program", arg->value) + "\n" +
            option_value_line("ShowOutput", show_output != 0 ? "1" : "0"),
        [&]() -> u8 { return set_gpg_prog(ctx, arg->value.c_str(), show_output); });
}

u8 get_gpg_prog(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_gpg_prog");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_gpg_prog(): GPG program full pathname pointer may not be null");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_gpg_prog");
    if (crypt == nullptr) {
        return 0;
    }
    *out = crypt->gpg_executable_path;
    return 1;
}

u8 set_gpg_home(global_context* ctx, const char* dir) {
    if (ctx == nullptr) {
        return null_context_error("set_gpg_home");
    }
    if (dir == nullptr) {
        fwk_error(ctx, "set_gpg_home(): GPG home directory full pathname pointer may not be null");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "set_gpg_home");
    if (crypt == nullptr) {
        return 0;
    }
    // Unlike the program, an empty home is accepted and stored; gpg_command then leaves out
    // --homedir.
    std::string home(std::string_view(dir).substr(0, max_path_length));
    if (expand_path_macros(ctx, &home, max_path_length, 0) == 0) {
        fwk_error(ctx, "set_gpg_home(): failed trying to expand path macros");
        return 0;
    }
    // Only a non-empty home is validated as a directory, after macro expansion, so the stored
    // value is the checked one.
    if (!home.empty() &&
        !directory_accepted(ctx, validate_directory, home,
                            "set_gpg_home(): Invalid GPG home directory specified")) {
        return 0;
    }
    // Reached only after expansion and validation both succeeded; any earlier failure keeps the
    // previous home.
    crypt->gpg_home_directory = home;
    return 1;
}

u8 set_gpg_home_A(global_context* ctx, arg_proc_context* args, u32 index) {
    if (ctx == nullptr) {
        return null_context_error("set_gpg_home_A");
    }
    return text_option_callback(ctx, args, index, "set_gpg_home", "Home", std::string::npos,
                                [&](const std::string& v) { return set_gpg_home(ctx, v.c_str()); });
}

u8 get_gpg_home(global_context* ctx, std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_gpg_home");
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_gpg_home(): GPG home directory full pathname pointer may not be null");
        return 0;
    }
    crypt_context* crypt = registered_crypt(ctx, "get_gpg_home");
    if (crypt == nullptr) {
        return 0;
    }
    *out = crypt->gpg_home_directory;
    return 1;
}

u8 verify_gpg(global_context* ctx, const char* program, u8 show_output) {
    if (ctx == nullptr) {
        return null_context_error("verify_gpg");
    }
    if (program == nullptr) {
        fwk_error(ctx, "verify_gpg(): GPG program full pathname pointer may not be null");
        return 0;
    }
    if (program[0] == '\0') {
        fwk_error(ctx, "verify_gpg(): GPG program full pathname may not be a null string");
        return 0;
    }
    // The version check never carries the home option.
    gpg_command command(program, "");
    command.add("--version");
    s32 rc = 0;
    // Why the program could not start, when that is known.
    int start_error = 0;
    bool ran = false;
    // With output shown, the logging runner reports only whether it ran; start_error stays 0, so a
    // program that could not be found is recognised only by exit status 126 or 127 below.
    if (show_output != 0) {
        fwk_printf(ctx, "\n\n%s\n\n", ignore_lines_begin);
        ran = command.run(ctx, show_output, &rc);
        fwk_printf(ctx, "\n%s\n\n", ignore_lines_end);
    } else {
        // Nothing of the check is kept, so it runs without the log; that
        // tells a program that could not start (and why) from one that ran.
        proc_outcome outcome;
        // start_error takes the runner's own failure or, when the runner returned 0 but the child
        // never started, the reason the start failed; ran is set in both cases because both are
        // reported below.
        start_error = proc_run_quiet(command.argv, outcome);
        if (start_error == 0 && !outcome.started) {
            start_error = outcome.start_error;
        }
        rc = outcome.exit_code;
        ran = true;
    }
    if (!ran) {
        fwk_error(ctx, "verify_gpg(): Fatal error occured while checking for GNU Privacy Guard");
        command.print(ctx);
        return 0;
    }
    // 126 and 127 are the statuses of a program that could not be executed or
    // found, also when its loader gave up after the start (memory short).
    if (start_error != 0 || rc == 126 || rc == 127) {
        fwk_error(ctx, "verify_gpg(): Could not start the GPG program");
        if (start_error != 0) {
            fwk_print_system_error(ctx, start_error);
        } else {
            print_error_code(ctx, rc);
        }
        command.print(ctx);
        return 0;
    }
    // Any other nonzero status from --version is read as a program that started but is not GnuPG.
    if (rc != 0) {
        fwk_error(ctx, "verify_gpg(): The specified program does not appear to be GNU Privacy "
                       "Guard");
        print_error_code(ctx, rc);
        command.print(ctx);
        return 0;
    }
    return 1;
}

u8 setup_signature_verification(global_context* ctx, const char* program, const char* home,
                                const char* fingerprint, const char* registration_module,
                                u8 show_output) {
    constexpr const char* routine = "setup_signature_verification";
    if (ctx == nullptr) {
        return null_context_error(routine);
    }
    // The pointer and emptiness checks run first, so the value checks never see a null
    // fingerprint.
    if (check_key_arguments(ctx, routine, program, home, fingerprint, registration_module) == 0 ||
        check_key_values(ctx, routine, home, fingerprint) == 0) {
        return 0;
    }
    // The program is verified before any key command runs with it.
    if (verify_gpg(ctx, program, show_output) == 0) {
        fwk_error(ctx, "setup_signature_verification(): Failed trying to verify GPG executable");
        return 0;
    }

    s32 rc = 0;
    {
        // A zero exit status from --fingerprint means GnuPG already knows the key in this home,
        // and setup ends at once without reading the registration files; a nonzero status is not
        // an error here but the cue to import.
        gpg_command present(program, home);
        present.add("--fingerprint");
        present.add(fingerprint);
        if (!present.run(ctx, show_output, &rc)) {
            fwk_error(ctx, "setup_signature_verification(): Fatal error trying to list public key "
                           "by fingerprint");
            present.print(ctx);
            return 0;
        }
        if (rc == 0) {
            return 1;
        }
    }

    std::string directory;
    // The key and trust files are looked up in the configuration directory joined with the
    // registration module's name.
    if (get_registration_directory(ctx, registration_module, &directory) == 0) {
        fwk_error(ctx, "setup_signature_verification(): Failed trying to get registration "
                       "directory");
        return 0;
    }
    const std::string key_file = path_join(directory, gpg_public_key_file);
    if (check_file_argument(ctx, routine, "public key file full pathname", key_file.c_str()) == 0) {
        return 0;
    }
    // The key file must pass input validation before GnuPG is asked to import it.
    if (validate_input_file(ctx, key_file.c_str()) == 0) {
        fwk_error(ctx, "setup_signature_verification(): failed trying to validate file containing "
                       "public key");
        return 0;
    }
    {
        // The key is imported before its trust data; a runner failure or a nonzero exit status at
        // either step ends the setup with 0.
        gpg_command import(program, home);
        import.add("--import");
        import.add(key_file);
        if (!import.run(ctx, show_output, &rc)) {
            fwk_error(ctx, "setup_signature_verification(): Fatal error trying to import public "
                           "key");
            import.print(ctx);
            return 0;
        }
        if (rc != 0) {
            fwk_error(ctx, "setup_signature_verification(): An error occurred when importing the "
                           "public key");
            print_error_code(ctx, rc);
            import.print(ctx);
            return 0;
        }
    }

    const std::string trust_file = path_join(directory, gpg_public_key_trust_file);
    if (validate_input_file(ctx, trust_file.c_str()) == 0) {
        fwk_error(ctx, "setup_signature_verification(): failed trying to validate file containing "
                       "public key trust data");
        return 0;
    }
    {
        gpg_command trust(program, home);
        trust.add("--import-ownertrust");
        trust.add(trust_file);
        if (!trust.run(ctx, show_output, &rc)) {
            fwk_error(ctx, "setup_signature_verification(): Fatal error trying to import public "
                           "key trust data");
            trust.print(ctx);
            return 0;
        }
        if (rc != 0) {
            fwk_error(ctx, "setup_signature_verification(): An error occurred when importing the "
                           "public key trust data");
            print_error_code(ctx, rc);
            trust.print(ctx);
            return 0;
        }
    }

    // Listing the key again after both imports confirms that they left it in this home; a nonzero
    // status here is reported as a key not set up correctly.
    gpg_command again(program, home);
    again.add("--fingerprint");
    again.add(fingerprint);
    if (!again.run(ctx, show_output, &rc)) {
        fwk_error(ctx, "setup_signature_verification(): Fatal error trying to list public key by "
                       "fingerprint");
        again.print(ctx);
        return 0;
    }
    if (rc != 0) {
        fwk_error(ctx, "setup_signature_verification(): Public Key is not set up correctly");
        print_error_code(ctx, rc);
        again.print(ctx);
        return 0;
    }
    return 1;
}

u8 verify_signature(global_context* ctx, const char* program, const char* home,
                    const char* fingerprint, const char* registration_module,
                    const char* signature_file, const char* signed_file, u8 do_setup,
                    u8 show_output) {
    constexpr const char* routine = "verify_signature";
    if (ctx == nullptr) {
        return null_context_error(routine);
    }
    if (check_key_arguments(ctx, routine, program, home, fingerprint, registration_module) == 0) {
        return 0;
    }
    if (signature_file == nullptr) {
        fwk_error(ctx, "verify_signature(): signature file full pathname pointer may not be null");
        return 0;
    }
    if (signature_file[0] == '\0') {
        fwk_error(ctx, "verify_signature(): signature file full pathname may not be a null string");
        return 0;
    }
    if (signed_file == nullptr) {
        fwk_error(ctx, "verify_signature(): full pathname of signed file pointer may not be null");
        return 0;
    }
    if (signed_file[0] == '\0') {
        fwk_error(ctx, "verify_signature(): full pathname of signed file may not be a null string");
        return 0;
    }
    if (check_key_values(ctx, routine, home, fingerprint) == 0 ||
        check_file_argument(ctx, routine, "signature file full pathname", signature_file) == 0 ||
        check_file_argument(ctx, routine, "full pathname of signed file", signed_file) == 0) {
        return 0;
    }
    // Setup runs only after every argument check has passed, so a bad file name fails before any
    // GnuPG command is started.
    if (do_setup != 0 && setup_signature_verification(ctx, program, home, fingerprint,
                                                      registration_module, show_output) == 0) {
        fwk_error(ctx, "verify_signature(): Failed making sure GPG is set up to verify a "
                       "signature");
        return 0;
    }
    // Both files are validated after setup, just before GnuPG reads them.
    if (validate_input_file(ctx, signature_file) == 0) {
        fwk_error(ctx, "verify_signature(): failed trying to validate signature file");
        return 0;
    }
    if (validate_input_file(ctx, signed_file) == 0) {
        fwk_error(ctx, "verify_signature(): failed trying to validate signed file");
        return 0;
    }

    // GnuPG accepts a good signature by any key it knows; its status lines
    // (on standard output, into a file without a name) tell which key signed.
    unique_file status(std::tmpfile());
    if (!status) {
        fwk_error(ctx, "verify_signature(): Failed trying to create a file for GnuPG status "
                       "output");
        return 0;
    }
    gpg_command verify(program, home);
    // "--status-fd 1" sends GnuPG's status lines to standard output, which the runner writes into
    // the temporary file that signed_by reads back below.
    verify.add("--status-fd");
    verify.add("1");
    verify.add("--verify");
    verify.add(signature_file);
    verify.add(signed_file);
    s32 rc = 0;
    if (run_os_command_to_file(ctx, verify.argv, status.get(), &rc, 0, show_output != 0 ? 0 : 1) ==
        0) {
        fwk_error(ctx, "verify_signature(): Fatal error trying to verify the signature of a file");
        verify.print(ctx);
        return 0;
    }
    // A zero exit status only says that some key GnuPG knows made a good signature; the
    // fingerprint test below decides whether it was the expected key.
    if (rc != 0) {
        fwk_error(ctx, "verify_signature(): An error occurred when verifying the signature of a "
                       "file");
        print_error_code(ctx, rc);
        verify.print(ctx);
        return 0;
    }
    // Example: a fingerprint given in lowercase matches a VALIDSIG line whose field 0 holds the
    // same digits in uppercase; a signature made by a subkey still passes when field 9 holds the
    // given primary fingerprint.
    if (!signed_by(read_back(status.get()), fingerprint)) {
        fwk_error(ctx, "verify_signature(): The signature was not made by the key with the given "
                       "fingerprint");
        fwk_printf(ctx, "\nExpected fingerprint is:\n\n%s\n", shown_text(fingerprint).c_str());
        verify.print(ctx);
        return 0;
    }
    return 1;
}

u8 export_public_key(global_context* ctx, const char* program, const char* home,
                     const char* fingerprint, const char* registration_module,
                     const char* output_file, u8 do_setup, u8 show_output) {
    constexpr const char* routine = "export_public_key";
    if (ctx == nullptr) {
        return null_context_error(routine);
    }
    if (check_key_arguments(ctx, routine, program, home, fingerprint, registration_module) == 0) {
        return 0;
    }
    if (output_file == nullptr) {
        fwk_error(ctx, "export_public_key(): public key file full pathname pointer may not be "
                       "null");
        return 0;
    }
    if (output_file[0] == '\0') {
        fwk_error(ctx, "export_public_key(): public key file full pathname may not be a null "
                       "string");
        return 0;
    }
    if (check_key_values(ctx, routine, home, fingerprint) == 0) {
        return 0;
    }
    // With do_setup set, the key is imported when missing before anything is exported.
    if (do_setup != 0 && setup_signature_verification(ctx, program, home, fingerprint,
                                                      registration_module, show_output) == 0) {
        fwk_error(ctx, "export_public_key(): Failed making sure public key is loaded into GPG");
        return 0;
    }
    // The target path is checked before the writer creates anything.
    if (validate_output_file(ctx, output_file) == 0) {
        fwk_error(ctx, "export_public_key(): failed trying to validate public key file full "
                       "pathname");
        return 0;
    }

    // The key reaches the file through a descriptor this program opened (a
    // private temporary file renamed over the target once the export worked),
    // never through redirection text.
    replacing_writer writer;
    // Until commit renames the temporary file over output_file, the target is not written, so each
    // return before commit leaves any existing file as it was.
    if (int err = writer.open(output_file); err != 0) {
        fwk_errorf(ctx, "export_public_key(): Error opening file for write:\n\n%s\n",
                   shown_text(output_file).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    gpg_command exporter(program, home);
    // --armor makes the exported key ASCII-armored text rather than binary.
    exporter.add("--armor");
    exporter.add("--export");
    exporter.add(fingerprint);
    s32 rc = 0;
    if (run_os_command_to_file(ctx, exporter.argv, writer.stream(), &rc, 0,
                               show_output != 0 ? 0 : 1) == 0) {
        fwk_error(ctx, "export_public_key(): Fatal error trying to export a public key");
        exporter.print(ctx);
        return 0;
    }
    if (rc != 0) {
        fwk_error(ctx, "export_public_key(): An error occurred when exporting a public key");
        print_error_code(ctx, rc);
        exporter.print(ctx);
        return 0;
    }
    // GnuPG reports success when it knows no such key and exports nothing.
    file_status st;
    // An empty temporary file, or one whose status cannot be read, fails the export before commit,
    // so no empty key file replaces the target.
    if (stream_status(writer.stream(), st) != 0 || st.size == 0) {
        fwk_error(ctx, "export_public_key(): An error occurred when exporting a public key");
        fwk_printf(ctx, "\nNothing was exported for fingerprint %s",
                   shown_text(fingerprint).c_str());
        exporter.print(ctx);
        return 0;
    }
    // Commit is the step that replaces the target; its failure is reported with the system error.
    if (int err = writer.commit(); err != 0) {
        fwk_errorf(ctx, "export_public_key(): Error closing file:\n\n%s\n",
                   shown_text(output_file).c_str());
        fwk_print_system_error(ctx, err);
        return 0;
    }
    return 1;
}

u8 get_registration_directory(global_context* ctx, const char* registration_module,
                              std::string* out) {
    if (ctx == nullptr) {
        return null_context_error("get_registration_directory");
    }
    if (registration_module == nullptr) {
        fwk_error(ctx, "get_registration_directory(): registration module pointer may not be null");
        return 0;
    }
    if (registration_module[0] == '\0') {
        fwk_error(ctx, "get_registration_directory(): registration module may not be a null "
                       "string");
        return 0;
    }
    if (out == nullptr) {
        fwk_error(ctx, "get_registration_directory(): registration directory pointer may not be "
                       "null");
        return 0;
    }
    // The registration directory is the configuration directory joined with the module name;
    // nothing here checks that it exists, and callers validate the files inside it.
    std::string config;
    if (get_config_directory(ctx, &config) == 0) {
        fwk_error(ctx, "get_registration_directory(): failed trying to get configuration "
                       "directory");
        return 0;
    }
    *out = path_join(config, registration_module);
    return 1;
}
