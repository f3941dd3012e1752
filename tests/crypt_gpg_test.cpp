/*
 * Tests the GPG functions of the crypt subcontext: the program and home settings, the version
 * check, the getters, the option callbacks, and the three key operations that import a module's
 * key, verify a detached signature and export a public key. The first fixture installs a shell
 * script at bin/gpg in a temporary directory. It writes each call's argument vector to a file, so
 * tests can compare the exact commands run, their order and their exit codes. The second fixture
 * uses the installed GnuPG with two keys made once for the whole suite, and skips every test when
 * gpg is not found. Each call runs with standard output captured, and its messages are compared
 * either exactly or by substring.
 */
#include "crypt/crypt_context.h"
#include "crypt/crypt_gpg.h"
#include "fwk/fwk_config.h"
#include "support/crypt_fixture.h"
#include "support/test_util.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace tamro_test;
namespace fs = std::filesystem;

namespace {

using argv_list = std::vector<std::vector<std::string>>;

// A context with the crypt subcontext and its log in a private directory, and
// a stand-in "gpg" there that records each call's argument vector (and the
// program that started it) and answers as a real one would:
//   --version: exit 0; --fingerprint: 0 once "imported" exists, else 2;
//   --import, --import-ownertrust: create "imported", exit 0;
//   --verify: a VALIDSIG status line for $STUB_SIGNER on standard output, exit 0;
//   --export: a key block on standard output, a warning on standard error.
// STUB_RC, when set, is the exit code of every call.
struct gpg_fixture : testing::Test {
    // Each test gets a new context, so settings changed by one test, such as the program path or
    // the home directory, never reach the next.
    std::unique_ptr<global_context> ctx = crypt_ctx();
    temp_dir dir;
    // Path of the recording script; every command the code under test runs in this fixture names
    // it, either directly or by way of PATH.
    std::string stub = dir.file("bin/gpg");
    // File the script appends to; recorded() turns it back into one argument vector per call.
    std::string calls = dir.file("calls");
    std::string config = dir.file("config");
    std::string home = dir.file("home");
    // The key directory of module "mod"; the registration-directory test shows
    // get_registration_directory resolves that module to this path.
    std::string reg = dir.file("config/mod");
    // These guards are held for the fixture's lifetime around STUB_RC and STUB_SIGNER, which SetUp
    // and several tests change.
    scoped_env rc_guard{"STUB_RC"};
    scoped_env signer_guard{"STUB_SIGNER"};

    // The order matters: the log must be open in dir/log before any call, so that log_text can
    // read it back. The configuration directory must point at config before "<CFG>" or a module
    // name is resolved. The key files must exist before setup_signature_verification validates
    // them.
    void SetUp() override {
        fs::create_directories(dir.file("bin"));
        fs::create_directories(reg);
        fs::create_directories(home);
        fs::create_directories(dir.file("log"));
        // ASSERT stops the test at once if the log cannot be set up, instead of letting later
        // checks fail for that reason.
        ASSERT_EQ(set_log_directory(ctx.get(), dir.file("log").c_str()), 1);
        ASSERT_EQ(set_log_file_fname(ctx.get(), "tamro.txt"), 1);
        ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
        get_fwk(ctx.get())->configuration_directory = config;
        // Module "mod" gets both the key file and the trust file that the import steps read; their
        // contents are never parsed by the script.
        write_file(reg + "/PublicKey.txt", "key\n");
        write_file(reg + "/PublicKeyTrust.txt", "trust\n");
        const std::string d = dir.path();
        // The script writes $0 and each argument, each ended by a NUL byte, then one more NUL, so
        // an empty word marks the end of a call. It appends the parent process's command name to
        // "parents". When STUB_RC is set, it exits before looking at any option.
        write_file(stub,
                   "#!/bin/sh\n"
                   "d='" +
                       d +
                       "'\n"
                       "{ printf '%s\\0' \"$0\" \"$@\"; printf '\\0'; } >>\"$d/calls\"\n"
                       "cat /proc/$PPID/comm >>\"$d/parents\"\n"
                       "[ -n \"$STUB_RC\" ] && exit \"$STUB_RC\"\n"
                       "for a in \"$@\"; do case \"$a\" in\n"
                       "--fingerprint) [ -e \"$d/imported\" ] && exit 0; exit 2;;\n"
                       "--import|--import-ownertrust) : >\"$d/imported\"; exit 0;;\n"
                       "--verify) echo \"[GNUPG:] GOODSIG 1122334455667788 Someone\";\n"
                       "  echo \"[GNUPG:] VALIDSIG $STUB_SIGNER 2024-01-01 1704067200 0 4 0 22 "
                       "10 00 $STUB_SIGNER\"; exit 0;;\n"
                       "--export) echo '-----BEGIN PGP PUBLIC KEY BLOCK-----'; echo stub;\n"
                       "  echo 'gpg: stub warning' >&2; exit 0;;\n"
                       "esac; done\nexit 0\n");
        // Without the execute bit the program could not be started, and every version check would
        // fail.
        ASSERT_EQ(::chmod(stub.c_str(), 0700), 0);
        ::setenv("STUB_SIGNER", "00112233445566778899AABBCCDDEEFF00112233", 1);
        ::unsetenv("STUB_RC");
    }

    // The recorded calls, each its argument vector.
    argv_list recorded() const {
        // Parses the NUL-separated words written by the script. An empty word closes the current
        // vector. For example, "p\0--version\0\0" gives one call, {"p", "--version"}.
        argv_list out;
        const std::string text = read_file(calls);
        std::vector<std::string> current;
        std::size_t pos = 0;
        while (pos < text.size()) {
            const std::size_t end = text.find('\0', pos);
            std::string word = text.substr(pos, end - pos);
            pos = end + 1;
            // Arguments are never empty in these tests, so an empty word can only be the extra NUL
            // that ends a call.
            if (word.empty()) {
                out.push_back(current);
                current.clear();
            } else {
                current.push_back(word);
            }
        }
        return out;
    }
    // What the log holds, committed (written to its file) first.
    std::string log_text() const {
        // EXPECT instead of ASSERT because this function returns a value, and gtest's ASSERT
        // macros only work in functions returning void. The commit and the fflush together make
        // sure the file holds everything logged so far before it is read.
        EXPECT_EQ(commit_log_file(ctx.get()), 1);
        std::fflush(get_fwk(ctx.get())->log_file);
        return read_file(dir.file("log/tamro.txt"));
    }
    // Runs `fn` with standard output captured.
    std::string run(const std::function<u8()>& fn, u8* result) {
        // Captures what fn prints to standard output and stores its return value in result; tests
        // compare the captured text against exact messages.
        return run_with_stdout(fn, result);
    }
};

// Equal to the STUB_SIGNER value set in SetUp, so by default the script's VALIDSIG line names this
// key and verification succeeds.
constexpr const char* fpr = "00112233445566778899AABBCCDDEEFF00112233";

} // namespace

// ---- settings -----------------------------------------------------------------------

TEST_F(gpg_fixture, version_check_runs_the_program_with_version_only) {
    // A home directory is set, yet the expected command below has no --homedir: the version check
    // uses only the program name.
    crypt_context* c = get_crypt(ctx.get());
    c->gpg_home_directory = home;
    // ok starts at 0 so that a result of 1 can only come from the call.
    u8 ok = 0;
    std::string out = run([&] { return set_gpg_prog(ctx.get(), stub.c_str(), 0); }, &ok);
    EXPECT_EQ(ok, 1);
    // With the show flag at 0, a successful check prints nothing.
    EXPECT_EQ(out, "");
    EXPECT_EQ(recorded(), (argv_list{{stub, "--version"}}));
    std::string stored;
    ASSERT_EQ(get_gpg_prog(ctx.get(), &stored), 1);
    EXPECT_EQ(stored, stub);
    // Started directly by this program, not by a shell.
    EXPECT_EQ(read_file(dir.file("parents")).substr(0, 6), "crypt_");
}

TEST_F(gpg_fixture, a_missing_program_fails_with_its_messages) {
    // PATH is narrowed to a directory that does not exist, so the bare name "gpg" cannot be found
    // anywhere.
    scoped_env path_guard("PATH");
    ::setenv("PATH", dir.file("empty").c_str(), 1);
    // A non-default value is preset so the final check can show that a failed set leaves the
    // stored path unchanged.
    get_crypt(ctx.get())->gpg_executable_path = "/kept/gpg";
    u8 ok = 1;
    std::string out = run([&] { return set_gpg_prog(ctx.get(), "gpg", 0); }, &ok);
    EXPECT_EQ(ok, 0);
    // The program could not be started at all, so the message holds the system error text and the
    // command line. set_gpg_prog then adds its own message quoting the program name.
    EXPECT_EQ(out, "\nverify_gpg(): Could not start the GPG program\n"
                   "\nThe system error message is:\n\nNo such file or directory\n\n"
                   "\n\ngpg --version\n\n"
                   "\nset_gpg_prog(): The specfied GPG program is invalid\n"
                   "\nSpecified GPG Program is:\n\n\"gpg\"\n\n");
    EXPECT_EQ(get_crypt(ctx.get())->gpg_executable_path, "/kept/gpg");

    // With the show flag at 1, an empty ignore-lines block is printed first. A program given by a
    // full path that does not exist is reported with an exit code, not a system error message.
    out = run([&] { return verify_gpg(ctx.get(), "/nonexistent/gpg", 1); }, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(out,
              "\n\n#Begin_Ignore_Lines#\n\n\n#End_Ignore_Lines#\n\n"
              "\nverify_gpg(): Could not start the GPG program\n"
              "\nGot error code 127 when running OS command\n\n/nonexistent/gpg --version\n\n");
}

// Every call of the script now exits with 3, including --version.
TEST_F(gpg_fixture, a_program_that_fails_the_version_check_is_not_stored) {
    ::setenv("STUB_RC", "3", 1);
    u8 ok = 1;
    std::string out = run([&] { return set_gpg_prog(ctx.get(), stub.c_str(), 0); }, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("\nGot error code 3 when running OS command\n\n" + stub + " --version\n\n"),
              std::string::npos);
    // The stored path is still "gpg", the value the context starts with, because a failed check
    // stores nothing.
    EXPECT_EQ(get_crypt(ctx.get())->gpg_executable_path, "gpg"); // the default stays
}

TEST_F(gpg_fixture, a_bare_name_is_looked_up_on_path) {
    // PATH holds only the script's directory, so a bare name can only resolve to the script.
    scoped_env path_guard("PATH");
    ::setenv("PATH", dir.file("bin").c_str(), 1);
    // A different value is preset, so the "gpg" read back below must have been stored by this
    // call.
    get_crypt(ctx.get())->gpg_executable_path = "/previous/gpg"; // so that the store shows
    u8 ok = 0;
    run([&] { return set_gpg_prog(ctx.get(), gpg_default_program, 0); }, &ok);
    EXPECT_EQ(ok, 1);
    // The script sees the path it was found at.
    EXPECT_EQ(recorded(), (argv_list{{stub, "--version"}}));
    // The name is stored as given, not as the path where it was found.
    EXPECT_EQ(get_crypt(ctx.get())->gpg_executable_path, "gpg");
}

TEST_F(gpg_fixture, program_and_home_expand_the_configuration_macro) {
    // The script is copied into the configuration directory so that "<CFG>/gpg" names a working
    // program.
    fs::copy_file(stub, config + "/gpg");
    u8 ok = 0;
    run([&] { return set_gpg_prog(ctx.get(), "<CFG>/gpg", 0); }, &ok);
    EXPECT_EQ(ok, 1);
    // "<CFG>" is replaced by the configuration directory both in the stored path and in the
    // command actually run.
    EXPECT_EQ(get_crypt(ctx.get())->gpg_executable_path, config + "/gpg");
    EXPECT_EQ(recorded(), (argv_list{{config + "/gpg", "--version"}}));

    run([&] { return set_gpg_home(ctx.get(), "<CFG>/mod"); }, &ok);
    EXPECT_EQ(ok, 1);
    std::string stored;
    ASSERT_EQ(get_gpg_home(ctx.get(), &stored), 1);
    // The home setting expands the same macro, so "<CFG>/mod" becomes the registration directory
    // of module "mod".
    EXPECT_EQ(stored, reg);
}

TEST_F(gpg_fixture, version_output_reaches_the_log_only_when_shown) {
    // This script prints a version line, which the default script does not do, so the test can
    // look for its output in the log.
    const std::string script = dir.file("bin/talky");
    write_file(script, "#!/bin/sh\necho 'gpg (GnuPG) 9.9'\n");
    ASSERT_EQ(::chmod(script.c_str(), 0700), 0);
    u8 ok = 0;
    std::string out = run([&] { return verify_gpg(ctx.get(), script.c_str(), 0); }, &ok);
    EXPECT_EQ(ok, 1);
    // With the show flag at 0, the program's output goes neither to the screen nor to the log.
    EXPECT_EQ(log_text().find("9.9"), std::string::npos);
    out = run([&] { return verify_gpg(ctx.get(), script.c_str(), 1); }, &ok);
    EXPECT_EQ(ok, 1);
    // With the show flag at 1, the screen gets only the ignore-lines markers, while the log gets
    // the program's output between them.
    EXPECT_EQ(out, "\n\n#Begin_Ignore_Lines#\n\n\n#End_Ignore_Lines#\n\n");
    EXPECT_NE(log_text().find("#Begin_Ignore_Lines#\n\ngpg (GnuPG) 9.9\n\n#End_Ignore_Lines#"),
              std::string::npos);
}

TEST_F(gpg_fixture, home_setting_accepts_empty_and_directories_only) {
    u8 ok = 0;
    // A directory is accepted and stored as given.
    run([&] { return set_gpg_home(ctx.get(), home.c_str()); }, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(get_crypt(ctx.get())->gpg_home_directory, home);
    // The empty string is also accepted; the later tests show that an empty home adds no --homedir
    // option to the commands.
    run([&] { return set_gpg_home(ctx.get(), ""); }, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(get_crypt(ctx.get())->gpg_home_directory, "");

    // A valid home is set first, so the refusal below can be shown to keep it.
    get_crypt(ctx.get())->gpg_home_directory = home;
    const std::string file = reg + "/PublicKey.txt";
    // An existing file that is not a directory is refused with its name quoted.
    std::string out = run([&] { return set_gpg_home(ctx.get(), file.c_str()); }, &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("\nset_gpg_home(): Invalid GPG home directory specified\n\nInvalid "
                       "directory is\n\n\"" +
                       file + "\"\n\n"),
              std::string::npos);
    EXPECT_EQ(get_crypt(ctx.get())->gpg_home_directory, home);
    // A null pointer gets its own message; only the text is checked here.
    out = run([&] { return set_gpg_home(ctx.get(), nullptr); }, &ok);
    EXPECT_EQ(out, "\nset_gpg_home(): GPG home directory full pathname pointer may not be null\n");
}

TEST_F(gpg_fixture, getters_and_setters_refuse_null_arguments) {
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    // Each row pairs a call with the one message line it must print. Every call must return 0.
    const row rows[] = {
        {[&] { return set_gpg_prog(ctx.get(), nullptr, 0); },
         "set_gpg_prog(): GPG program full pathname pointer may not be null"},
        {[&] { return set_gpg_prog(ctx.get(), "", 0); },
         "set_gpg_prog(): GPG program full pathname may not be a null string"},
        {[&] { return get_gpg_prog(ctx.get(), nullptr); },
         "get_gpg_prog(): GPG program full pathname pointer may not be null"},
        {[&] { return get_gpg_home(ctx.get(), nullptr); },
         "get_gpg_home(): GPG home directory full pathname pointer may not be null"},
        {[&] { return verify_gpg(ctx.get(), nullptr, 0); },
         "verify_gpg(): GPG program full pathname pointer may not be null"},
        {[&] { return verify_gpg(ctx.get(), "", 0); },
         "verify_gpg(): GPG program full pathname may not be a null string"},
        {[&] { return get_registration_directory(ctx.get(), nullptr, nullptr); },
         "get_registration_directory(): registration module pointer may not be null"},
        {[&] { return get_registration_directory(ctx.get(), "", nullptr); },
         "get_registration_directory(): registration module may not be a null string"},
        {[&] { return get_registration_directory(ctx.get(), "mod", nullptr); },
         "get_registration_directory(): registration directory pointer may not be null"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        u8 ok = 1;
        EXPECT_EQ(run(r.call, &ok), std::string("\n") + r.message + "\n");
        EXPECT_EQ(ok, 0);
    }
    // None of these calls reached the program: the calls file was never created.
    EXPECT_FALSE(fs::exists(calls));
}

TEST_F(gpg_fixture, option_callbacks_show_the_call_in_test_mode) {
    // Two string arguments marked as coming from the command line. The third argument of each
    // callback picks the entry it reads: 0 gives the program, 1 gives the home.
    arg_proc_context args;
    args.args.resize(2);
    args.args[0].value = "/x/gpg";
    args.args[0].flags = ARG_TYPE_STRING | ARG_FROM_CMDLINE;
    args.args[1].value = "/x/home";
    args.args[1].flags = ARG_TYPE_STRING | ARG_FROM_CMDLINE;
    args.trace_level = 2;
    // In test mode each callback prints the call it would make and changes nothing.
    get_fwk(ctx.get())->cmdline_test_mode = 1;
    u8 ok = 0;
    std::string out = run([&] { return set_gpg_prog_A(ctx.get(), &args, 0); }, &ok);
    EXPECT_EQ(ok, 1);
    const std::string ptr = "#I# 0x";
    ASSERT_NE(out.find(ptr), std::string::npos);
    // The context pointer differs from run to run, so its text is cut from the first output, as
    // the 26 characters starting at "#I# 0x". It is then reused to build the exact expected texts.
    const std::string pointer = out.substr(out.find(ptr), ptr.size() + 16 + 4);
    EXPECT_EQ(out, "\n\n#Begin_Ignore_Lines#\n\nWould have called set_gpg_prog() with "
                   "arguments:\n\n  CTX= " +
                       pointer +
                       "\n  Program= \"/x/gpg\"\n  ShowOutput= 1\n\n#End_Ignore_Lines#\n\n");
    out = run([&] { return set_gpg_home_A(ctx.get(), &args, 1); }, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(out, "\n\n#Begin_Ignore_Lines#\n\nWould have called set_gpg_home() with "
                   "arguments:\n\n  CTX= " +
                       pointer + "\n  Home= \"/x/home\"\n\n#End_Ignore_Lines#\n\n");
    // Test mode applied nothing: the program path is still the default.
    EXPECT_EQ(get_crypt(ctx.get())->gpg_executable_path, "gpg"); // the default stays

    // Without a value the callbacks do nothing; out of test mode they apply it.
    get_fwk(ctx.get())->cmdline_test_mode = 0;
    // An argument with no value makes the callback return 1 without printing or storing anything.
    args.args[0].flags = ARG_NO_VALUE;
    EXPECT_EQ(run([&] { return set_gpg_prog_A(ctx.get(), &args, 0); }, &ok), "");
    EXPECT_EQ(ok, 1);
    // Out of test mode, a string argument is applied: set_gpg_prog runs the version check on the
    // script and stores its path.
    args.args[0].flags = ARG_TYPE_STRING;
    args.args[0].value = stub;
    args.trace_level = 0;
    run([&] { return set_gpg_prog_A(ctx.get(), &args, 0); }, &ok);
    EXPECT_EQ(ok, 1);
    EXPECT_EQ(get_crypt(ctx.get())->gpg_executable_path, stub);
    args.args[1].value = home;
    // The home callback reads entry 1, so the home directory now becomes the stored value.
    run([&] { return set_gpg_home_A(ctx.get(), &args, 1); }, &ok);
    EXPECT_EQ(get_crypt(ctx.get())->gpg_home_directory, home);
}

TEST_F(gpg_fixture, registration_directory_is_inside_the_configuration_directory) {
    std::string out;
    // The registration directory is the configuration directory with the module name appended.
    ASSERT_EQ(get_registration_directory(ctx.get(), "mod", &out), 1);
    EXPECT_EQ(out, reg);
}

// ---- command vectors ------------------------------------------------------------------

TEST_F(gpg_fixture, setup_imports_key_and_trust_when_the_key_is_missing) {
    u8 ok = 0;
    std::string out = run(
        [&] {
            // No key is imported yet, so the script's first --fingerprint exits 2. That sends
            // setup through the import steps.
            return setup_signature_verification(ctx.get(), stub.c_str(), home.c_str(), fpr, "mod",
                                                0);
        },
        &ok);
    EXPECT_EQ(ok, 1) << out;
    // The order is: version check, fingerprint lookup, key import, ownertrust import, then a
    // second lookup. The second lookup succeeds because the imports created "imported". Every
    // command after the version check carries --homedir.
    EXPECT_EQ(recorded(),
              (argv_list{
                  {stub, "--version"},
                  {stub, "--homedir", home, "--fingerprint", fpr},
                  {stub, "--homedir", home, "--import", reg + "/PublicKey.txt"},
                  {stub, "--homedir", home, "--import-ownertrust", reg + "/PublicKeyTrust.txt"},
                  {stub, "--homedir", home, "--fingerprint", fpr},
              }));
}

TEST_F(gpg_fixture, setup_stops_when_the_key_is_present_and_an_empty_home_adds_no_option) {
    // "imported" already exists, so the first --fingerprint exits 0.
    write_file(dir.file("imported"), "");
    u8 ok = 0;
    run([&] { return setup_signature_verification(ctx.get(), stub.c_str(), "", fpr, "mod", 0); },
        &ok);
    EXPECT_EQ(ok, 1);
    // With the key present, setup stops after the lookup. The empty home leaves out --homedir.
    EXPECT_EQ(recorded(), (argv_list{{stub, "--version"}, {stub, "--fingerprint", fpr}}));
}

TEST_F(gpg_fixture, setup_reports_a_failed_import_with_its_command) {
    // Without the trust file, setup still runs version, lookup and key import, then fails when it
    // validates the trust file. That is why exactly three calls are recorded.
    fs::remove(reg + "/PublicKeyTrust.txt");
    u8 ok = 1;
    std::string out = run(
        [&] { return setup_signature_verification(ctx.get(), stub.c_str(), "", fpr, "mod", 0); },
        &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("\nsetup_signature_verification(): failed trying to validate file "
                       "containing public key trust data\n"),
              std::string::npos);
    EXPECT_EQ(recorded().size(), 3u);
}

TEST_F(gpg_fixture, verify_runs_one_vector_with_the_file_names_as_given) {
    // Names full of shell syntax stay data: nothing is run but the program.
    const std::string sig = dir.file("a b;touch PWNED;$(touch PWNED2)`touch PWNED3`'\".sig");
    const std::string data = dir.file("data > x | y.txt");
    write_file(sig, "sig");
    write_file(data, "data");
    u8 ok = 0;
    std::string out = run(
        [&] {
            return verify_signature(ctx.get(), stub.c_str(), home.c_str(), fpr, "mod", sig.c_str(),
                                    data.c_str(), 0, 0);
        },
        &ok);
    EXPECT_EQ(ok, 1) << out;
    // Each name arrives as a single argument, exactly as given. --status-fd 1 comes before
    // --verify so the status lines can be read from standard output.
    EXPECT_EQ(recorded(),
              (argv_list{{stub, "--homedir", home, "--status-fd", "1", "--verify", sig, data}}));
    for (const char* name : {"PWNED", "PWNED2", "PWNED3"}) {
        EXPECT_FALSE(fs::exists(name));
        EXPECT_FALSE(fs::exists(dir.file(name)));
    }
    // The parent process of the script is this program itself, not a shell.
    EXPECT_EQ(read_file(dir.file("parents")).substr(0, 6), "crypt_");
}

TEST_F(gpg_fixture, verify_refuses_a_signature_by_another_key) {
    write_file(dir.file("s.sig"), "sig");
    write_file(dir.file("d.txt"), "data");
    ::setenv("STUB_SIGNER", "FFEEDDCCBBAA99887766554433221100FFEEDDCC", 1);
    u8 ok = 1;
    std::string out = run(
        [&] {
            return verify_signature(ctx.get(), stub.c_str(), "", fpr, "mod",
                                    dir.file("s.sig").c_str(), dir.file("d.txt").c_str(), 0, 0);
        },
        &ok);
    // A successful gpg run is not enough: the signer named in VALIDSIG must match the fingerprint
    // that was passed.
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("\nverify_signature(): The signature was not made by the key with the "
                       "given fingerprint\n"),
              std::string::npos);
    // The signer's fingerprint in lower case is the same fingerprint.
    ::setenv("STUB_SIGNER", fpr, 1);
    // The lower-case form of the same fingerprint is accepted, so the comparison ignores case.
    std::string lower(fpr);
    for (char& c : lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    out = run(
        [&] {
            return verify_signature(ctx.get(), stub.c_str(), "", lower.c_str(), "mod",
                                    dir.file("s.sig").c_str(), dir.file("d.txt").c_str(), 0, 0);
        },
        &ok);
    EXPECT_EQ(ok, 1) << out;
}

TEST_F(gpg_fixture, verify_reports_a_bad_signature_with_its_command) {
    write_file(dir.file("s.sig"), "sig");
    write_file(dir.file("d.txt"), "data");
    ::setenv("STUB_RC", "1", 1);
    u8 ok = 1;
    std::string out = run(
        [&] {
            return verify_signature(ctx.get(), stub.c_str(), "", fpr, "mod",
                                    dir.file("s.sig").c_str(), dir.file("d.txt").c_str(), 0, 0);
        },
        &ok);
    EXPECT_EQ(ok, 0);
    // The reported command joins the arguments with spaces. The empty home leaves out --homedir.
    EXPECT_EQ(out, "\nverify_signature(): An error occurred when verifying the signature of a "
                   "file\n\nGot error code 1 when running OS command\n\n" +
                       stub + " --status-fd 1 --verify " + dir.file("s.sig") + " " +
                       dir.file("d.txt") + "\n\n");
}

TEST_F(gpg_fixture, export_writes_standard_output_into_the_file_it_opened) {
    const std::string key = dir.file("out/key.asc");
    fs::create_directories(dir.file("out"));
    // The loop runs once with the show flag at 0 and once at 1; the file must come out the same
    // both times.
    for (u8 show : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(show));
        // Clearing the calls file makes recorded() show only this iteration's command.
        fs::remove(calls);
        u8 ok = 0;
        std::string out = run(
            [&] {
                return export_public_key(ctx.get(), stub.c_str(), home.c_str(), fpr, "mod",
                                         key.c_str(), 0, show);
            },
            &ok);
        EXPECT_EQ(ok, 1) << out;
        EXPECT_EQ(recorded(), (argv_list{{stub, "--homedir", home, "--armor", "--export", fpr}}));
        // The file holds the script's standard output exactly; the warning written to standard
        // error never reaches it.
        EXPECT_EQ(read_file(key), "-----BEGIN PGP PUBLIC KEY BLOCK-----\nstub\n");
        // The exported file must have no permission bits for group or others.
        EXPECT_EQ(fs::status(key).permissions() & (fs::perms::group_all | fs::perms::others_all),
                  fs::perms::none);
        // The warning from standard error reaches the log only when the show flag is 1.
        EXPECT_EQ(log_text().find("gpg: stub warning") != std::string::npos, show == 1);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.file("out"))) {
        names.push_back(e.path().filename());
    }
    // After both runs, the output directory holds only the key file, with no other file left next
    // to it.
    EXPECT_EQ(names, std::vector<std::string>{"key.asc"});
}

TEST_F(gpg_fixture, a_failed_export_keeps_the_existing_file) {
    const std::string key = dir.file("key.asc");
    // A file with earlier contents, to show that a failed export does not overwrite it.
    write_file(key, "old key\n");
    ::setenv("STUB_RC", "2", 1);
    u8 ok = 1;
    std::string out = run(
        [&] {
            return export_public_key(ctx.get(), stub.c_str(), "", fpr, "mod", key.c_str(), 0, 0);
        },
        &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_EQ(out, "\nexport_public_key(): An error occurred when exporting a public key\n"
                   "\nGot error code 2 when running OS command\n\n" +
                       stub + " --armor --export " + fpr + "\n\n");
    // The exit code 2 from --export left the existing contents in place.
    EXPECT_EQ(read_file(key), "old key\n");
}

// Every value is checked before any command runs: nothing can become an option.
TEST_F(gpg_fixture, key_operations_refuse_bad_arguments_before_running_anything) {
    // Real signature and data files exist, so each row fails only because of the value under test.
    write_file(dir.file("s.sig"), "sig");
    write_file(dir.file("d.txt"), "data");
    const std::string s = dir.file("s.sig");
    const std::string d = dir.file("d.txt");
    const char* p = stub.c_str();
    const char* h = home.c_str();
    struct row {
        std::function<u8()> call;
        const char* message;
    };
    const row rows[] = {
        {[&] { return setup_signature_verification(ctx.get(), nullptr, h, fpr, "mod", 0); },
         "setup_signature_verification(): GPG program full pathname pointer may not be null"},
        {[&] { return setup_signature_verification(ctx.get(), "", h, fpr, "mod", 0); },
         "setup_signature_verification(): GPG program full pathname may not be a null string"},
        {[&] { return setup_signature_verification(ctx.get(), p, nullptr, fpr, "mod", 0); },
         "setup_signature_verification(): GPG home full pathname pointer may not be null"},
        {[&] { return setup_signature_verification(ctx.get(), p, h, nullptr, "mod", 0); },
         "setup_signature_verification(): public key fingerprint pointer may not be null"},
        {[&] { return setup_signature_verification(ctx.get(), p, h, "", "mod", 0); },
         "setup_signature_verification(): public key fingerprint may not be a null string"},
        {[&] { return setup_signature_verification(ctx.get(), p, h, fpr, nullptr, 0); },
         "setup_signature_verification(): registration module pointer may not be null"},
        {[&] { return setup_signature_verification(ctx.get(), p, h, fpr, "", 0); },
         "setup_signature_verification(): registration module may not be a null string"},
        {[&] {
             // An option name passed as the fingerprint is refused by the hexadecimal-digit check,
             // so it never reaches the command line.
             return setup_signature_verification(ctx.get(), p, h, "--list-secret-keys", "mod", 0);
         },
         "setup_signature_verification(): public key fingerprint must consist of hexadecimal "
         "digits only"},
        {[&] { return setup_signature_verification(ctx.get(), p, h, "0x1234", "mod", 0); },
         "setup_signature_verification(): public key fingerprint must consist of hexadecimal "
         "digits only"},
        {[&] {
             // Sixteen hexadecimal digits are refused, and the message gives the digit count. Only
             // 40 or 64 digits pass.
             return setup_signature_verification(ctx.get(), p, h, "CCDDEEFF00112233", "mod", 0);
         },
         "setup_signature_verification(): public key fingerprint must be a full fingerprint of 40 "
         "or 64 hexadecimal digits (it has 16)"},
        {[&] { return setup_signature_verification(ctx.get(), p, "--options=/x", fpr, "mod", 0); },
         "setup_signature_verification(): GPG home full pathname may not begin with '-'"},
        {[&] { return verify_signature(ctx.get(), p, h, fpr, "mod", nullptr, d.c_str(), 0, 0); },
         "verify_signature(): signature file full pathname pointer may not be null"},
        {[&] { return verify_signature(ctx.get(), p, h, fpr, "mod", "", d.c_str(), 0, 0); },
         "verify_signature(): signature file full pathname may not be a null string"},
        {[&] { return verify_signature(ctx.get(), p, h, fpr, "mod", s.c_str(), nullptr, 0, 0); },
         "verify_signature(): full pathname of signed file pointer may not be null"},
        {[&] { return verify_signature(ctx.get(), p, h, fpr, "mod", s.c_str(), "", 0, 0); },
         "verify_signature(): full pathname of signed file may not be a null string"},
        {[&] { return verify_signature(ctx.get(), p, h, fpr, "", s.c_str(), d.c_str(), 0, 0); },
         "verify_signature(): registration module may not be a null string"},
        {[&] {
             return verify_signature(ctx.get(), p, h, "xyz", "mod", s.c_str(), d.c_str(), 0, 0);
         },
         "verify_signature(): public key fingerprint must consist of hexadecimal digits only"},
        {[&] {
             return verify_signature(ctx.get(), p, h, "ccddeeff00112233", "mod", s.c_str(),
                                     d.c_str(), 0, 0);
         },
         "verify_signature(): public key fingerprint must be a full fingerprint of 40 or 64 "
         "hexadecimal digits (it has 16)"},
        {[&] { return verify_signature(ctx.get(), p, h, fpr, "mod", "-s.sig", d.c_str(), 0, 0); },
         "verify_signature(): signature file full pathname may not begin with '-'"},
        {[&] { return verify_signature(ctx.get(), p, h, fpr, "mod", s.c_str(), "--yes", 0, 0); },
         "verify_signature(): full pathname of signed file may not begin with '-'"},
        {[&] {
             // A signature file that does not exist fails validation before anything runs.
             return verify_signature(ctx.get(), p, h, fpr, "mod", "/no/such.sig", d.c_str(), 0, 0);
         },
         "verify_signature(): failed trying to validate signature file"},
        {[&] { return export_public_key(ctx.get(), p, nullptr, fpr, "mod", "k.asc", 0, 0); },
         "export_public_key(): GPG home full pathname pointer may not be null"},
        {[&] { return export_public_key(ctx.get(), p, h, fpr, "mod", nullptr, 0, 0); },
         "export_public_key(): public key file full pathname pointer may not be null"},
        {[&] { return export_public_key(ctx.get(), p, h, fpr, "mod", "", 0, 0); },
         "export_public_key(): public key file full pathname may not be a null string"},
        {[&] { return export_public_key(ctx.get(), p, h, "33", "mod", "k.asc", 0, 0); },
         "export_public_key(): public key fingerprint must be a full fingerprint of 40 or 64 "
         "hexadecimal digits (it has 2)"},
        {[&] { return export_public_key(ctx.get(), p, "-h", fpr, "mod", "k.asc", 0, 0); },
         "export_public_key(): GPG home full pathname may not begin with '-'"},
        {[&] { return export_public_key(ctx.get(), p, h, fpr, "mod", "/no/dir/k.asc", 0, 0); },
         "export_public_key(): failed trying to validate public key file full pathname"},
    };
    // Matching by substring lets rows pass even when a call prints further lines after its
    // message.
    for (const row& r : rows) {
        SCOPED_TRACE(r.message);
        u8 ok = 1;
        std::string out = run(r.call, &ok);
        EXPECT_EQ(ok, 0);
        EXPECT_NE(out.find(std::string("\n") + r.message + "\n"), std::string::npos) << out;
    }
    // No row ran any command, not even the version check.
    EXPECT_FALSE(fs::exists(calls));
}

TEST_F(gpg_fixture, a_configuration_path_that_reads_as_an_option_is_refused) {
    // With an empty configuration directory the module path still begins with "/" and does not
    // turn into a relative name.
    get_fwk(ctx.get())->configuration_directory = "";
    u8 ok = 1;
    // An empty configuration directory still gives an absolute name.
    std::string reg_dir;
    ASSERT_EQ(get_registration_directory(ctx.get(), "mod", &reg_dir), 1);
    EXPECT_EQ(reg_dir, "/mod");
    // Now the registration directory, and therefore the key file path, begins with '-'.
    get_fwk(ctx.get())->configuration_directory = "-cfg";
    std::string out = run(
        [&] { return setup_signature_verification(ctx.get(), stub.c_str(), "", fpr, "mod", 0); },
        &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("\nsetup_signature_verification(): public key file full pathname may not "
                       "begin with '-'\n"),
              std::string::npos);
    // Two calls were recorded, the version check and the failing lookup: the key file path is
    // checked only when the import step is reached.
    EXPECT_EQ(recorded().size(), 2u);
}

// ---- the real GnuPG ---------------------------------------------------------------------

namespace {

bool have_gpg() {
    // "command -v" exits 0 only when the shell finds gpg on PATH.
    return run_shell("command -v gpg >/dev/null 2>&1") == 0;
}

// Two throwaway keys, A and B, in a home of their own, a file signed by each,
// and A's public key and owner trust as key files of module "mod".
struct real_keys {
    // The directory owns every file the keys need: the home, the data, the signatures and
    // config/mod.
    temp_dir dir;
    std::string home = dir.file("keys");
    std::string fpr_a;
    std::string fpr_b;
    // ok is true only when every step in the constructor succeeded and both fingerprints are 40
    // digits long; the real_gpg fixture checks it before each test.
    bool ok = false;

    real_keys() {
        fs::create_directories(home);
        ::chmod(home.c_str(), 0700);
        fs::create_directories(dir.file("config/mod"));
        ::setenv("TAMRO_GPG_HOME", home.c_str(), 1);
        ::setenv("TAMRO_GPG_DIR", dir.path().c_str(), 1);
        // Paths reach the shell through the environment variables set above, inside double quotes,
        // so spaces in the temporary directory name do not split them.
        const std::string g = "gpg --batch --quiet --homedir \"$TAMRO_GPG_HOME\" ";
        // Two signing-only ed25519 keys with an empty passphrase are created through loopback
        // pinentry, so no prompt appears. A data file is signed by each key, and A's public key is
        // exported into module "mod".
        const std::string make =
            g +
            "--pinentry-mode loopback --passphrase '' --quick-gen-key 'Test A "
            "<a@example.invalid>' ed25519 sign never && " +
            g +
            "--pinentry-mode loopback --passphrase '' --quick-gen-key 'Test B "
            "<b@example.invalid>' ed25519 sign never && "
            "printf 'signed text\\n' >\"$TAMRO_GPG_DIR/data.txt\" && " +
            g +
            "--local-user a@example.invalid --detach-sign -o \"$TAMRO_GPG_DIR/a.sig\" "
            "\"$TAMRO_GPG_DIR/data.txt\" && " +
            g +
            "--local-user b@example.invalid --detach-sign -o \"$TAMRO_GPG_DIR/b.sig\" "
            "\"$TAMRO_GPG_DIR/data.txt\" && " +
            g +
            "--armor --export a@example.invalid "
            ">\"$TAMRO_GPG_DIR/config/mod/PublicKey.txt\"";
        // Any failing step stops here and leaves ok false.
        if (run_shell(make + " 2>/dev/null") != 0) {
            return;
        }
        fpr_a = fingerprint("a@example.invalid");
        fpr_b = fingerprint("b@example.invalid");
        // The owner trust of A alone: trust in a key the importing home lacks
        // makes GnuPG fail its later commands.
        ok = fpr_a.size() == 40 && fpr_b.size() == 40 &&
             run_shell(g + "--export-ownertrust 2>/dev/null | grep '^" + fpr_a +
                       ":' >\"$TAMRO_GPG_DIR/config/mod/PublicKeyTrust.txt\"") == 0;
    }
    // Stops the gpg daemons started for this home so they do not outlive the suite.
    ~real_keys() { run_shell("gpgconf --homedir \"" + home + "\" --kill all 2>/dev/null"); }
    // Reads field 10 of the first fpr record in the colon listing, which is the full fingerprint.
    // Trailing newlines are stripped, so the value can be compared by length and content.
    std::string fingerprint(const std::string& who) {
        std::string out;
        run_shell("gpg --batch --homedir \"$TAMRO_GPG_HOME\" --with-colons --list-keys " + who +
                      " 2>/dev/null | awk -F: '/^fpr/ {print $10; exit}'",
                  &out);
        while (!out.empty() && out.back() == '\n') {
            out.pop_back();
        }
        return out;
    }
};

struct real_gpg : testing::Test {
    // Shared by every test in the suite; it stays null when gpg is missing.
    static real_keys* keys;
    static void SetUpTestSuite() {
        if (have_gpg()) {
            // Key generation is slow, so it runs once per suite instead of once per test.
            keys = new real_keys();
        }
    }
    static void TearDownTestSuite() {
        // Deleting a null pointer does nothing, so this also works when gpg was missing.
        delete keys;
        keys = nullptr;
    }
    std::unique_ptr<global_context> ctx = crypt_ctx();
    temp_dir dir;
    // An empty, private home for each test, so the key from module "mod" must be imported into it.
    std::string fresh = dir.file("fresh");

    void SetUp() override {
        // Without gpg every test is skipped, not failed.
        if (keys == nullptr) {
            GTEST_SKIP() << "gpg is not installed";
        }
        ASSERT_TRUE(keys->ok) << "could not make the test keys";
        fs::create_directories(fresh);
        ::chmod(fresh.c_str(), 0700);
        ASSERT_EQ(set_log_directory(ctx.get(), dir.path().c_str()), 1);
        ASSERT_EQ(set_log_file_fname(ctx.get(), "tamro.txt"), 1);
        // The configuration directory points at the keys' config, so module "mod" resolves to A's
        // key and trust files.
        get_fwk(ctx.get())->configuration_directory = keys->dir.file("config");
    }
    void TearDown() override {
        // Stops the daemons gpg may have started for the fresh home.
        run_shell("gpgconf --homedir \"" + fresh + "\" --kill all 2>/dev/null");
    }
};
real_keys* real_gpg::keys = nullptr;

} // namespace

TEST_F(real_gpg, the_installed_gpg_passes_the_version_check) {
    u8 ok = 0;
    // "gpg" is looked up on PATH, the same way have_gpg found it.
    std::string out = run_with_stdout([&] { return set_gpg_prog(ctx.get(), "gpg", 0); }, &ok);
    EXPECT_EQ(ok, 1) << out;
    EXPECT_EQ(get_crypt(ctx.get())->gpg_executable_path, "gpg");
}

TEST_F(real_gpg, imports_the_key_then_verifies_its_signature) {
    const std::string data = keys->dir.file("data.txt");
    u8 ok = 0;
    std::string out = run_with_stdout(
        [&] {
            // The fresh home has no keys yet, so verify_signature has to bring in A's key from
            // module "mod" before it can verify A's signature.
            return verify_signature(ctx.get(), "gpg", fresh.c_str(), keys->fpr_a.c_str(), "mod",
                                    keys->dir.file("a.sig").c_str(), data.c_str(), 1, 0);
        },
        &ok);
    EXPECT_EQ(ok, 1) << out;

    // B's signature: B is unknown in this home.
    out = run_with_stdout(
        [&] {
            // Only A's key was imported into the fresh home, so gpg itself fails on B's signature;
            // this is the general error, not the fingerprint mismatch.
            return verify_signature(ctx.get(), "gpg", fresh.c_str(), keys->fpr_a.c_str(), "mod",
                                    keys->dir.file("b.sig").c_str(), data.c_str(), 1, 0);
        },
        &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("verify_signature(): An error occurred when verifying the signature of a "
                       "file"),
              std::string::npos);

    // A changed file.
    const std::string changed = dir.file("changed.txt");
    // One byte differs from the signed text, so A's signature no longer matches.
    write_file(changed, "signed text!\n");
    out = run_with_stdout(
        [&] {
            return verify_signature(ctx.get(), "gpg", fresh.c_str(), keys->fpr_a.c_str(), "mod",
                                    keys->dir.file("a.sig").c_str(), changed.c_str(), 0, 0);
        },
        &ok);
    EXPECT_EQ(ok, 0);
}

TEST_F(real_gpg, a_good_signature_by_another_known_key_is_refused) {
    const std::string data = keys->dir.file("data.txt");
    u8 ok = 1;
    std::string out = run_with_stdout(
        [&] {
            // In the keys' own home both keys are known, so gpg calls B's signature good. The
            // refusal can only come from the fingerprint comparison.
            return verify_signature(ctx.get(), "gpg", keys->home.c_str(), keys->fpr_a.c_str(),
                                    "mod", keys->dir.file("b.sig").c_str(), data.c_str(), 0, 0);
        },
        &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("The signature was not made by the key with the given fingerprint"),
              std::string::npos);
    out = run_with_stdout(
        [&] {
            // With B's fingerprint, the same signature is accepted.
            return verify_signature(ctx.get(), "gpg", keys->home.c_str(), keys->fpr_b.c_str(),
                                    "mod", keys->dir.file("b.sig").c_str(), data.c_str(), 0, 0);
        },
        &ok);
    EXPECT_EQ(ok, 1) << out;
}

// Only the signer's whole fingerprint verifies its signature: GnuPG answers to
// any key ID that ends a key's fingerprint, so a part of one names nothing.
TEST_F(real_gpg, only_the_signers_full_fingerprint_verifies_its_signature) {
    const std::string a = keys->fpr_a;
    std::string a_lower = a;
    for (char& c : a_lower) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    std::string a_mixed = a;
    // Lower-cases every character at an even index, giving a fingerprint with mixed case.
    for (std::size_t i = 0; i < a_mixed.size(); i += 2) {
        a_mixed[i] = a_lower[i];
    }
    std::string a_not_hex = a;
    // A non-hexadecimal letter in the middle, at index 17, keeps the length at 40.
    a_not_hex[17] = 'G';
    const std::string full_length =
        "public key fingerprint must be a full fingerprint of 40 or 64 hexadecimal digits";
    const std::string not_signer =
        "verify_signature(): The signature was not made by the key with the given fingerprint";
    struct row {
        std::string fingerprint;
        u8 ok;
        std::string message;
    };
    // Full fingerprints in any case are accepted. Another key's fingerprint, or a 64-digit value
    // built from A's, gets the not-signer refusal. Key IDs taken from the end of A's fingerprint,
    // and lengths of 39 or 41, are refused by the length check. The letter G and a "0x" prefix
    // fail the digit check.
    const row rows[] = {
        {a, 1, ""},
        {a_lower, 1, ""},
        {a_mixed, 1, ""},
        {keys->fpr_b, 0, not_signer},
        // A 64-digit fingerprint that is not the signer's.
        {a + std::string(24, '0'), 0, not_signer},
        {a.substr(a.size() - 1), 0, full_length + " (it has 1)"},
        {a.substr(a.size() - 8), 0, full_length + " (it has 8)"},
        {a.substr(a.size() - 16), 0, full_length + " (it has 16)"},
        {a.substr(1), 0, full_length + " (it has 39)"},
        {a + "0", 0, full_length + " (it has 41)"},
        {a_not_hex, 0, "public key fingerprint must consist of hexadecimal digits only"},
        {"0x" + a, 0, "public key fingerprint must consist of hexadecimal digits only"},
    };
    const std::string data = keys->dir.file("data.txt");
    const std::string sig = keys->dir.file("a.sig");
    for (const row& r : rows) {
        SCOPED_TRACE(r.fingerprint);
        // ok starts at 2, a value the calls never return, so a call that does not set it shows up.
        u8 ok = 2;
        // Both keys are known in this home, so GnuPG itself calls either
        // signature good.
        std::string out = run_with_stdout(
            [&] {
                return verify_signature(ctx.get(), "gpg", keys->home.c_str(), r.fingerprint.c_str(),
                                        "mod", sig.c_str(), data.c_str(), 0, 0);
            },
            &ok);
        EXPECT_EQ(ok, r.ok) << out;
        if (r.ok == 1) {
            // A successful verification prints nothing at all.
            EXPECT_EQ(out, "");
        } else {
            EXPECT_NE(out.find(r.message), std::string::npos) << out;
        }
    }
}

TEST_F(real_gpg, exports_the_key_as_gpg_itself_does) {
    const std::string key = dir.file("exported.asc");
    u8 ok = 0;
    std::string out = run_with_stdout(
        [&] {
            // The fresh home has no keys, and the export still succeeds, which shows that
            // export_public_key brings in A's key from module "mod" before exporting.
            return export_public_key(ctx.get(), "gpg", fresh.c_str(), keys->fpr_a.c_str(), "mod",
                                     key.c_str(), 1, 0);
        },
        &ok);
    ASSERT_EQ(ok, 1) << out;
    std::string expected;
    ::setenv("TAMRO_GPG_FRESH", fresh.c_str(), 1);
    ASSERT_EQ(run_shell("gpg --batch --homedir \"$TAMRO_GPG_FRESH\" --armor --export " +
                            keys->fpr_a + " 2>/dev/null",
                        &expected),
              0);
    // The file written by export_public_key equals what gpg itself exports from the same home.
    EXPECT_EQ(read_file(key), expected);
    EXPECT_NE(expected.find("-----BEGIN PGP PUBLIC KEY BLOCK-----"), std::string::npos);

    // A key GnuPG does not know exports nothing: a failure, the file kept.
    out = run_with_stdout(
        [&] {
            // B was never imported into the fresh home, so gpg exports nothing; this must count as
            // a failure even though gpg may exit 0.
            return export_public_key(ctx.get(), "gpg", fresh.c_str(), keys->fpr_b.c_str(), "mod",
                                     key.c_str(), 0, 0);
        },
        &ok);
    EXPECT_EQ(ok, 0);
    EXPECT_NE(out.find("\nNothing was exported for fingerprint " + keys->fpr_b), std::string::npos);
    // The failed export left the earlier export in the file unchanged.
    EXPECT_EQ(read_file(key), expected);
}
