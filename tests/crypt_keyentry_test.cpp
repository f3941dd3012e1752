/*
 * Exercises the key-entry routines of the crypt module from the outside: single entries through
 * get_key_input, the raw line readers, the console prompts, twice-typed entries through
 * get_verified_input, the password rules, and the complexity flag with its option callback.
 * Prepared input reaches them either as a stdio stream on a pipe stored in the framework's
 * input_file, or as the real standard input of a forked child. Hidden entry is checked in a child
 * whose controlling terminal is a pseudo-terminal: the test types at the master side and reads
 * back what the terminal showed, plus its final echo and canonical modes. Every test builds its
 * own context, so no entry, flag or stream carries over between cases.
 */
#include "crypt/crypt_context.h"
#include "crypt/crypt_keyentry.h"
#include "fwk/fwk_args.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_secure.h"
#include "support/test_util.h"
#include "tamro/tamro_context.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

using namespace tamro_test;

namespace {

// Short names for the input and output format arguments of get_key_input; a wide-to-bytes call
// passes fmt_wide then fmt_bytes.
constexpr u8 fmt_bytes = key_format_bytes;
constexpr u8 fmt_wide = key_format_wide;

// Builds a fresh context holding a tamro_context and a crypt_context. The interactive flag picks
// the behaviour under test: with 1, get_verified_input asks again after a mismatch, and a hidden
// entry needs a console; with 0, a rejected entry simply fails.
std::unique_ptr<global_context> keyentry_context(u8 interactive) {
    auto ctx = make_context();
    auto t = std::make_unique<tamro_context>();
    t->interactive_mode = interactive;
    ctx->slots[tamro_slot] = std::move(t);
    ctx->slots[crypt_slot] = std::make_unique<crypt_context>();
    return ctx;
}

// Two lowercase digits per byte, high nibble first, with no separators; for example {0x00, 0xe9}
// gives "00e9". A length of zero gives an empty string, which is what the empty-entry cases
// compare against.
std::string hex(const u8* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0xF];
    }
    return s;
}

// Four hex digits per UTF-16 unit, separated by single spaces; for example {0x00e9, 0x0074} gives
// "00e9 0074". A length of zero gives an empty string.
std::string hex_units(const u16* p, std::size_t n) {
    std::string s;
    char buf[8];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(p[i]));
        s += (i == 0 ? "" : " ");
        s += buf;
    }
    return s;
}

// A stdio stream reading from a real pipe that holds `data` and then ends.
class piped_input {
public:
    // Writes all of `data` into the pipe before anything reads it, looping over partial writes and
    // stopping at the first failed write. It then closes the write end, so a reader sees end of
    // input right after the data. If the pipe cannot be made, f_ stays null and the test is marked
    // failed.
    explicit piped_input(const std::string& data) {
        int fds[2];
        if (::pipe(fds) != 0) {
            ADD_FAILURE() << "pipe failed";
            return;
        }
        std::size_t off = 0;
        while (off < data.size()) {
            ssize_t n = ::write(fds[1], data.data() + off, data.size() - off);
            if (n <= 0) {
                break;
            }
            off += static_cast<std::size_t>(n);
        }
        ::close(fds[1]);
        // fdopen wraps the read end as a stdio stream; tests store this pointer in the framework's
        // input_file.
        f_ = ::fdopen(fds[0], "r");
    }
    // Only a stream that was actually opened is closed, so a failed pipe leaves nothing to
    // release.
    ~piped_input() {
        if (f_ != nullptr) {
            close_stream(f_);
        }
    }
    // Copying is deleted because two copies would close the same stream twice.
    piped_input(const piped_input&) = delete;
    piped_input& operator=(const piped_input&) = delete;
    std::FILE* get() const { return f_; }

private:
    std::FILE* f_ = nullptr;
};

// One wide entry returned as bytes, as the passphrase stage asks for it.
struct entry {
    // rc is get_key_input's result, 1 for an accepted entry and 0 for a refusal.
    u8 rc = 0;
    // Length of the converted entry, in bytes.
    u32 len = 0;
    // End-of-input flag as written by get_key_input.
    u8 eof = 0;
    // Set by get_key_input when password validation rejected the entry.
    u8 pw_failed = 0;
    // Filled only when rc is 1, so a refused entry leaves it empty.
    std::string hex;
};

// Asks for one entry read as wide characters and returned as bytes, the way the passphrase stage
// does. Echo and validation default to off. No text expansion is requested, so the three scratch
// pointers are null.
entry wide_to_bytes_entry(global_context* ctx, u32 max, u8 echo = 0, u8 validate = 0) {
    // max units plus a terminating zero unit.
    secure_vector<u16> wide(max + 1);
    // Each wide unit can become two bytes, plus one terminator; for max 255 that is 511 bytes.
    secure_bytes bytes(2 * max + 1);
    entry e;
    e.rc = get_key_input(ctx, fmt_wide, fmt_bytes, bytes.data(), wide.data(), max, &e.len, &e.eof,
                         "Enter Passphrase: ", echo, validate, &e.pw_failed, 0, nullptr, nullptr,
                         nullptr);
    if (e.rc == 1) {
        e.hex = hex(bytes.data(), e.len);
    }
    return e;
}

// Byte entry with echo on and no validation. The wide array is null, as get_key_input requires for
// byte format, and the buffer holds max bytes plus a terminator.
entry byte_entry(global_context* ctx, u32 max) {
    secure_bytes bytes(max + 1);
    entry e;
    e.rc = get_key_input(ctx, fmt_bytes, fmt_bytes, bytes.data(), nullptr, max, &e.len, &e.eof,
                         "Enter Keyfile Name: ", 1, 0, &e.pw_failed, 0, nullptr, nullptr, nullptr);
    if (e.rc == 1) {
        e.hex = hex(bytes.data(), e.len);
    }
    return e;
}

// Expected hex for plain ASCII text, e.g. "ab" gives "6162", for comparison with the hex of an
// entry.
std::string hex_of(std::string_view s) {
    return hex(reinterpret_cast<const u8*>(s.data()), s.size());
}

// ---- child processes ------------------------------------------------------------------

struct child_result {
    // Stays -1 if the pipes could not be made and no child ran; otherwise it is the raw waitpid
    // status, read with WIFEXITED and its relatives.
    int status = -1;
    std::string out;
};

// Runs `fn` in a child in a session of its own (so it has no terminal), with
// standard input fed from `input` through a pipe; collects its console output
// (standard output and standard error).
child_result run_without_terminal(const std::function<int()>& fn, const std::string& input) {
    // The child's standard output and standard error share one pipe, so `out` holds both in the
    // order they were written.
    child_result r;
    int out[2];
    int in[2];
    // Either pipe failing ends the run before fork, with the status left at -1.
    if (::pipe(out) != 0 || ::pipe(in) != 0) {
        ADD_FAILURE() << "pipe failed";
        return r;
    }
    // The input goes into the pipe before the child starts: a child that never
    // reads it may be gone before a later write, which would raise SIGPIPE here.
    if (!input.empty()) {
        (void)!::write(in[1], input.data(), input.size());
    }
    // Flushes buffered parent output so the child does not inherit a copy and print it a second
    // time.
    std::fflush(stdout);
    // In the child, setsid starts a new session with no controlling terminal, so opening the
    // console for hidden entry fails there. The pipe ends are then moved onto descriptors 0, 1 and
    // 2, and the originals are closed.
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        ::dup2(out[1], STDOUT_FILENO);
        ::dup2(out[1], STDERR_FILENO);
        ::dup2(in[0], STDIN_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::close(in[0]);
        ::close(in[1]);
        // _Exit does not flush stdio buffers, so stdout is flushed first. _Exit also skips exit
        // handlers and static destructors that belong to the parent's test framework; the child's
        // exit status is fn's return value.
        int rc = fn();
        std::fflush(stdout);
        std::_Exit(rc);
    }
    ::close(out[1]);
    ::close(in[0]);
    ::close(in[1]);
    // The parent has already closed its copy of the write end, so this loop reaches end of file
    // once the child exits and its descriptors close. The loop keeps the whole output.
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // Reaping the child after draining the pipe means a child writing more than the pipe holds is
    // never left blocked.
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The raw status is kept; callers decode it with WIFEXITED and the other status macros.
    r.status = status;
    return r;
}

// A child whose controlling terminal is a new pseudo-terminal; the test plays
// the user at the master side.
class pty_child {
public:
    // forkpty gives the child a new pseudo-terminal as its controlling terminal and as standard
    // input, output and error. The parent keeps the master descriptor. Stdout is flushed first so
    // the child does not repeat buffered parent output.
    explicit pty_child(const std::function<int()>& fn) {
        std::fflush(stdout);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        // The child runs fn and leaves through _Exit, never returning into the test framework.
        if (pid_ == 0) {
            int rc = fn();
            std::fflush(stdout);
            std::_Exit(rc);
        }
        // On failure pid_ stays negative, so the destructor neither kills nor waits.
        if (pid_ < 0) {
            ADD_FAILURE() << "forkpty failed";
        }
    }
    // A child that was never waited for, for example after a failed assertion, is killed and
    // reaped so it cannot outlive the test.
    ~pty_child() {
        if (pid_ > 0 && !waited_) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        if (master_ >= 0) {
            ::close(master_);
        }
    }
    pty_child(const pty_child&) = delete;
    pty_child& operator=(const pty_child&) = delete;

    // Reads the terminal's output until `want` has appeared (or end, or 10 s).
    bool read_until(std::string_view want) {
        // seen_ keeps everything read so far and is searched from its start. A later call can
        // therefore succeed on text that arrived earlier; for example, waiting for "*" also
        // matches an earlier "**".
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen_.find(want) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            // A 100 ms poll timeout lets the 10 s deadline be checked even when the child prints
            // nothing.
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buf[512];
            ssize_t n = ::read(master_, buf, sizeof buf);
            // No more bytes means the child's side of the terminal is gone. The answer then rests
            // on what was already collected.
            if (n <= 0) {
                return seen_.find(want) != std::string::npos; // the child is gone
            }
            seen_.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    // The bytes enter the terminal as if typed, so the child's terminal settings decide whether
    // they are echoed.
    void type(std::string_view keys) { (void)!::write(master_, keys.data(), keys.size()); }
    // Closes the master side: the child's terminal is hung up under it.
    void hang_up() {
        ::close(master_);
        // Marking the descriptor closed keeps wait from draining and the destructor from closing
        // it a second time.
        master_ = -1;
    }
    // Waits until the terminal's echo flag is `on` (or 10 s).
    bool wait_for_echo(bool on) {
        // Up to 1000 checks 10 ms apart, about 10 s in all. The terminal's settings are read
        // through the master, so the parent sees the mode the child set.
        for (int i = 0; i < 1000; ++i) {
            termios t{};
            if (::tcgetattr(master_, &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) {
                return true;
            }
            ::usleep(10000);
        }
        return false;
    }
    // Draining first collects any output the child prints after the last awaited text. It also
    // keeps the child from blocking on a full terminal buffer while the parent waits.
    int wait() {
        int status = 0;
        if (master_ >= 0) {
            // The marker never appears, so read_until returns only when the child's side closes or
            // the deadline passes.
            read_until("\x01never\x01"); // drain what is left until the child closes
        }
        ::waitpid(pid_, &status, 0);
        waited_ = true;
        return status;
    }
    // Still readable after the child exits because the master stays open. The signal test uses
    // this to see the mode the child left behind.
    termios mode() const {
        termios t{};
        ::tcgetattr(master_, &t);
        return t;
    }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return seen_; }

private:
    pid_t pid_ = -1;
    int master_ = -1;
    bool waited_ = false;
    std::string seen_;
};

// What the child reports back on its terminal after an entry.
std::string child_report(u8 rc, const u8* bytes, u32 len) {
    // Reads the modes of its own terminal after the entry, so the parent can check that echo and
    // canonical input were turned back on. The report's leading newline reaches the master as
    // "\r\n", which shown_after_prompt relies on.
    termios t{};
    ::tcgetattr(STDIN_FILENO, &t);
    return strprintf("\nRESULT rc=%u hex=%s echo=%d icanon=%d END\n", static_cast<unsigned>(rc),
                     rc == 1 ? hex(bytes, len).c_str() : "-", (t.c_lflag & ECHO) != 0 ? 1 : 0,
                     (t.c_lflag & ICANON) != 0 ? 1 : 0);
}

// Hidden wide entry with echo 0 and no validation, on an interactive context. The child always
// returns 0 here, so a non-zero exit status can only come from a signal.
int hidden_entry_in_child(u32 max) {
    auto ctx = keyentry_context(1);
    secure_vector<u16> wide(max + 1);
    secure_bytes bytes(2 * max + 1);
    u32 len = 0;
    u8 eof = 0;
    u8 pwf = 0;
    u8 rc = get_key_input(ctx.get(), fmt_wide, fmt_bytes, bytes.data(), wide.data(), max, &len,
                          &eof, "Enter Passphrase: ", 0, 0, &pwf, 0, nullptr, nullptr, nullptr);
    fwk_print(ctx.get(), child_report(rc, bytes.data(), len));
    return 0;
}

// The text between the prompt and the child's report: what the user saw.
std::string shown_after_prompt(const std::string& out, std::string_view prompt) {
    // Both markers are searched from the start of the output: the first prompt and the report's
    // "\r\nRESULT".
    std::size_t a = out.find(prompt);
    std::size_t b = out.find("\r\nRESULT");
    // A missing marker, or a report before the prompt, gives "<missing>" so the comparison fails
    // visibly.
    if (a == std::string::npos || b == std::string::npos || b < a) {
        return "<missing>";
    }
    // For "ab\r" the terminal shows "Enter Passphrase: **\r\n\r\nRESULT...", and the text between
    // the two markers is "**\r\n".
    return out.substr(a + prompt.size(), b - a - prompt.size());
}

} // namespace

// ---- hidden entry on a terminal ------------------------------------------------------------

TEST(hidden_entry, shows_a_star_per_key_and_gives_the_typed_text) {
    // The keys are raw terminal input; the expected bytes come from the wide entry converted to
    // bytes.
    struct typed_case {
        const char* keys;
        const char* hex;   // the entry as bytes
        const char* shown; // what the terminal shows after the prompt
    };
    // The key that ends the line is no character of the entry and shows no star.
    const typed_case cases[] = {
        {"ab\r", "6162", "**\r\n"},
        {"ab\n", "6162", "**\r\n"},
        {"\xC3\xA9\xE2\x82\xAC\r", "00e920ac", "**\r\n"},  // "é€": one star per character
        {"\xF0\x9F\x98\x80!\r", "d83dde000021", "**\r\n"}, // a surrogate pair
        {"\r", "", "\r\n"},
    };
    // A new child per case means one case's terminal state cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        pty_child child([] { return hidden_entry_in_child(255); });
        ASSERT_TRUE(child.read_until("Enter Passphrase: "));
        child.type(c.keys);
        // " END" closes the report, so everything up to the report has arrived.
        ASSERT_TRUE(child.read_until(" END"));
        EXPECT_EQ(child.wait(), 0);
        // Besides the entry's hex, the report must show echo and canonical mode back on after the
        // hidden read.
        EXPECT_NE(child.output().find(std::string("rc=1 hex=") + c.hex + " echo=1 icanon=1"),
                  std::string::npos)
            << child.output();
        EXPECT_EQ(shown_after_prompt(child.output(), "Enter Passphrase: "), c.shown);
    }
}

// A terminal that fails under a hidden entry (hung up, with SIGHUP ignored)
// fails the entry: the keys typed before are not the whole passphrase.
TEST(hidden_entry, a_failed_terminal_read_refuses_the_entry) {
    // With SIGHUP ignored the hang-up cannot kill the child, so the entry has to end through the
    // failed read. Exit 20 means refused and 21 means taken, which lets the parent tell them
    // apart.
    pty_child child([] {
        std::signal(SIGHUP, SIG_IGN);
        auto ctx = keyentry_context(1);
        secure_vector<u16> wide(256);
        secure_bytes bytes(512);
        u32 len = 0;
        u8 eof = 0;
        u8 pwf = 0;
        const u8 rc =
            get_key_input(ctx.get(), fmt_wide, fmt_bytes, bytes.data(), wide.data(), 255, &len,
                          &eof, "Enter Passphrase: ", 0, 0, &pwf, 0, nullptr, nullptr, nullptr);
        return rc == 0 ? 20 : 21;
    });
    ASSERT_TRUE(child.read_until("Enter Passphrase: "));
    // Typing only after echo is off keeps the terminal itself from echoing keys the program has
    // not yet hidden.
    ASSERT_TRUE(child.wait_for_echo(false));
    child.type("se");
    // One star per key, so both keys have been read before the terminal is hung up.
    ASSERT_TRUE(child.read_until("**"));
    child.hang_up();
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 20) << "the entry cut by the failed read was taken";
}

TEST(hidden_entry, refuses_an_overlong_line_and_restores_the_terminal) {
    // Six keys against a maximum of 3 characters.
    pty_child child([] { return hidden_entry_in_child(3); });
    ASSERT_TRUE(child.read_until("Enter Passphrase: "));
    child.type("abcdef\r");
    ASSERT_TRUE(child.read_until(" END"));
    EXPECT_EQ(child.wait(), 0);
    const std::string& out = child.output();
    // The refused entry gives rc 0, and the terminal is still restored to echo and canonical mode.
    EXPECT_NE(out.find("rc=0 hex=- echo=1 icanon=1"), std::string::npos) << out;
    EXPECT_NE(out.find("maximum of 3 bytes / characters and was refused"), std::string::npos);
    // The keys beyond the maximum must not be echoed while the over-long line is refused.
    EXPECT_EQ(out.find("def"), std::string::npos) << "the tail of the entry was shown";
}

TEST(hidden_entry, terminal_is_restored_when_a_signal_ends_the_program) {
    // For each signal, the entry is interrupted mid-line. The child must still die by that very
    // signal, and the terminal it leaves must have echo and canonical mode back on.
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
        SCOPED_TRACE(sig);
        pty_child child([] { return hidden_entry_in_child(255); });
        ASSERT_TRUE(child.read_until("Enter Passphrase: "));
        // Echo off confirms the hidden read is in progress when the signal arrives.
        EXPECT_TRUE(child.wait_for_echo(false));
        child.type("se");
        ASSERT_TRUE(child.read_until("**"));
        ::kill(child.pid(), sig);
        int status = child.wait();
        EXPECT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), sig);
        // Read through the master after the child died, so this is the mode the child left behind.
        termios t = child.mode();
        EXPECT_NE(t.c_lflag & ECHO, 0U);
        EXPECT_NE(t.c_lflag & ICANON, 0U);
    }
}

namespace {
// Uses write rather than stdio because this runs inside a signal handler; the marker tells the
// parent the handler ran.
void note_interrupt(int) {
    (void)!::write(STDOUT_FILENO, "HANDLED", 7);
}
} // namespace

// The program's own SIGINT handler returns instead of ending the program, so the entry goes on.
// Echo must be off again afterwards, and the key typed before the signal stays part of the entry:
// "x" then "yz" gives hex 78797a.
TEST(hidden_entry, keys_stay_hidden_after_the_programs_own_handler_returns) {
    pty_child child([] {
        struct sigaction sa {};
        sa.sa_handler = note_interrupt;
        ::sigaction(SIGINT, &sa, nullptr);
        return hidden_entry_in_child(255);
    });
    ASSERT_TRUE(child.read_until("Enter Passphrase: "));
    child.type("x");
    ASSERT_TRUE(child.read_until("*"));
    ::kill(child.pid(), SIGINT);
    ASSERT_TRUE(child.read_until("HANDLED"));
    // Waits until echo is off again before typing the rest, so any echo of "yz" would come from
    // the program.
    EXPECT_TRUE(child.wait_for_echo(false));
    child.type("yz\r");
    ASSERT_TRUE(child.read_until(" END"));
    EXPECT_EQ(child.wait(), 0);
    const std::string& out = child.output();
    EXPECT_NE(out.find("rc=1 hex=78797a echo=1 icanon=1"), std::string::npos) << out;
    // Stars may appear, but the plain keys typed after the handler must not.
    EXPECT_EQ(out.find("yz"), std::string::npos) << "keys were echoed after the handler";
}

TEST(hidden_entry, without_a_terminal_fails_with_the_interactive_message) {
    // The child has no controlling terminal, so the hidden entry cannot open a console. The piped
    // line "secret\n" is never taken as the entry.
    child_result r = run_without_terminal([] { return hidden_entry_in_child(255); }, "secret\n");
    EXPECT_TRUE(WIFEXITED(r.status));
    EXPECT_NE(r.out.find("get_key_entry_prompt_wide(): Failed to open the console for hidden "
                         "entry"),
              std::string::npos)
        << r.out;
    EXPECT_NE(
        r.out.find("get_key_input(): Failed getting user input as wide characters [interactive]"),
        std::string::npos);
    // Both messages are printed, and the entry itself reports failure.
    EXPECT_NE(r.out.find("rc=0"), std::string::npos);
}

TEST(hidden_entry, terminal_on_standard_input_does_not_echo_a_scripted_secret) {
    // Not interactive, but standard input is a terminal: the secret line is
    // read from it with echo off.
    pty_child scripted([] {
        // A non-interactive context, yet its standard input is the pseudo-terminal.
        auto ctx = keyentry_context(0);
        secure_vector<u16> wide(256);
        secure_bytes bytes(511);
        u32 len = 0;
        u8 eof = 0;
        u8 pwf = 0;
        u8 rc = get_key_input(ctx.get(), fmt_wide, fmt_bytes, bytes.data(), wide.data(), 255, &len,
                              &eof, "Enter Passphrase: ", 0, 0, &pwf, 0, nullptr, nullptr, nullptr);
        fwk_print(ctx.get(), child_report(rc, bytes.data(), len));
        return 0;
    });
    // Typing only after echo is off; otherwise the terminal would echo the secret before the read
    // began.
    ASSERT_TRUE(scripted.wait_for_echo(false));
    scripted.type("topsecret\n");
    ASSERT_TRUE(scripted.read_until(" END"));
    EXPECT_EQ(scripted.wait(), 0);
    const std::string& out = scripted.output();
    EXPECT_NE(out.find("rc=1 hex=" + hex_of("topsecret") + " echo=1 icanon=1"), std::string::npos)
        << out;
    // The hex form of the secret is in the report, but its plain text must never appear on the
    // terminal.
    EXPECT_EQ(out.find("topsecret"), std::string::npos) << "the secret was echoed";
}

TEST(echoed_entry, prompts_and_reads_standard_input) {
    child_result r = run_without_terminal(
        [] {
            // Interactive echoed byte entry with a maximum of 4091 bytes, in a buffer with one
            // more byte for a terminator.
            auto ctx = keyentry_context(1);
            secure_bytes bytes(4092);
            u32 len = 0;
            u8 eof = 0;
            u8 pwf = 0;
            u8 rc = get_key_input(ctx.get(), fmt_bytes, fmt_bytes, bytes.data(), nullptr, 4091,
                                  &len, &eof, "Enter Keyfile Name: ", 1, 0, &pwf, 0, nullptr,
                                  nullptr, nullptr);
            // %.*s prints exactly len bytes of the entry.
            fwk_printf(ctx.get(), "[rc=%u text=%.*s eof=%u]", static_cast<unsigned>(rc),
                       static_cast<int>(len), reinterpret_cast<const char*>(bytes.data()),
                       static_cast<unsigned>(eof));
            return 0;
        },
        "keys/one.dat\r\nrest\n");
    // The "\r\n" ends the entry as a single line end, eof stays 0 because "rest" follows, and the
    // exact output also fixes the blank lines printed around the prompt.
    EXPECT_EQ(r.out, "\n\nEnter Keyfile Name: \n[rc=1 text=keys/one.dat eof=0]");
}

// ---- piped input --------------------------------------------------------------------------------

TEST(piped_input, passphrase_and_further_lines_are_read_in_order) {
    // Four entries of different kinds share one stream, in order. A validated wide passphrase, a
    // byte file name ended by CRLF, a wide-to-wide entry "été", then two raw line reads.
    auto ctx = keyentry_context(0);
    piped_input in("Passw0rd!\nkeys/a.dat\r\n\xC3\xA9t\xC3\xA9\nlast line\n");
    get_fwk(ctx.get())->input_file = in.get();

    // "Passw0rd!" meets the password rules, so validation passes.
    entry pass = wide_to_bytes_entry(ctx.get(), 255, 0, 1);
    EXPECT_EQ(pass.rc, 1);
    EXPECT_EQ(pass.hex, hex_of("Passw0rd!"));
    EXPECT_EQ(pass.eof, 0);

    entry key = byte_entry(ctx.get(), 4091);
    EXPECT_EQ(key.rc, 1);
    EXPECT_EQ(key.hex, hex_of("keys/a.dat"));

    secure_vector<u16> wide(33);
    u32 len = 0;
    u8 eof = 0;
    u8 pwf = 0;
    // Wide input with wide output needs a null bytes array. The result stays as UTF-16 units:
    // "été" gives 00e9 0074 00e9.
    ASSERT_EQ(get_key_input(ctx.get(), fmt_wide, fmt_wide, nullptr, wide.data(), 32, &len, &eof, "",
                            1, 0, &pwf, 0, nullptr, nullptr, nullptr),
              1);
    EXPECT_EQ(hex_units(wide.data(), len), "00e9 0074 00e9");

    char line[64];
    // The raw reader takes the last line, and eof stays 0 because its line end was present.
    ASSERT_EQ(get_key_entry_stdin(ctx.get(), line, sizeof line, &eof), 1);
    EXPECT_STREQ(line, "last line");
    EXPECT_EQ(eof, 0);
    // Reading at end of input gives an empty string with eof set to 1.
    ASSERT_EQ(get_key_entry_stdin(ctx.get(), line, sizeof line, &eof), 1);
    EXPECT_STREQ(line, "");
    EXPECT_EQ(eof, 1);
}

// The same entries on the process's own standard input, where the program
// reads them: in order, and not a byte further than the last entry, so that no
// later line waits in a buffer of the process.
TEST(piped_input, entries_on_standard_input_are_read_in_order_and_no_further) {
    // Runs the same entries on the child's real standard input, through a pipe. Whatever the
    // routines did not take is then read directly from descriptor 0. Input
    // "Passw0rd!\r\nkeys/a.dat\n\xC3\xA9t\xC3\xA9\rnot an entry\n" must leave exactly "not an
    // entry\n" unread.
    child_result r = run_without_terminal(
        [] {
            auto ctx = keyentry_context(0);
            entry pass = wide_to_bytes_entry(ctx.get(), 255, 0, 1);
            entry key = byte_entry(ctx.get(), 4091);
            secure_vector<u16> wide(33);
            u32 len = 0;
            u8 eof = 0;
            u8 pwf = 0;
            // The third entry ends at a lone CR; the byte after it must still be unread.
            u8 rc = get_key_input(ctx.get(), fmt_wide, fmt_wide, nullptr, wide.data(), 32, &len,
                                  &eof, "", 1, 0, &pwf, 0, nullptr, nullptr, nullptr);
            std::string left;
            char buf[256];
            // Reads descriptor 0 directly, bypassing stdio, so only bytes no buffer took are
            // found.
            for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) > 0;) {
                left.append(buf, static_cast<std::size_t>(n));
            }
            fwk_printf(ctx.get(), "[%u %s][%u %s][%u %s][%s]", static_cast<unsigned>(pass.rc),
                       pass.hex.c_str(), static_cast<unsigned>(key.rc), key.hex.c_str(),
                       static_cast<unsigned>(rc), hex_units(wide.data(), len).c_str(),
                       left.c_str());
            return 0;
        },
        "Passw0rd!\r\nkeys/a.dat\n\xC3\xA9t\xC3\xA9\rnot an entry\n");
    EXPECT_EQ(r.out, "[1 " + hex_of("Passw0rd!") + "][1 " + hex_of("keys/a.dat") +
                         "][1 00e9 0074 00e9][not an entry\n]");
}

// "one\r\n", "two\r" and "three\n" each end one line. After "three\n", the "\r\n" is a separate
// empty line: LF followed by CR is not merged. "four" has no line end, so it comes with eof 1.
TEST(piped_input, line_ends_are_lf_cr_and_crlf) {
    auto ctx = keyentry_context(0);
    piped_input in("one\r\ntwo\rthree\n\r\nfour");
    get_fwk(ctx.get())->input_file = in.get();
    const std::vector<std::pair<std::string, u8>> expected{
        {"one", 0}, {"two", 0}, {"three", 0}, {"", 0}, {"four", 1}};
    for (const auto& [text, eof] : expected) {
        entry e = byte_entry(ctx.get(), 64);
        EXPECT_EQ(e.rc, 1);
        EXPECT_EQ(e.hex, hex_of(text));
        EXPECT_EQ(e.eof, eof);
    }
}

// Valid UTF-8 becomes UTF-16, with supplementary characters as surrogate pairs. A byte that starts
// no valid sequence becomes a unit of the same value, and decoding resumes at the next byte. For
// example "A\xC3(" gives 0041 00c3 0028. With no line end in any input, eof is always 1.
TEST(piped_input, utf8_becomes_utf16_and_bad_bytes_keep_their_value) {
    struct decode_case {
        const char* bytes;
        const char* units;
    };
    const decode_case cases[] = {
        {"abc", "0061 0062 0063"},
        {"\xC3\xA9\xE2\x82\xAC", "00e9 20ac"},
        {"\xF0\x9F\x98\x80", "d83d de00"},
        {"\xF4\x8F\xBF\xBF", "dbff dfff"},
        {"A\xC3(", "0041 00c3 0028"}, // lead byte without its continuation
        {"\xFF\xFE", "00ff 00fe"},    // never valid in UTF-8
        {"\xE2\x82"
         "B",
         "00e2 0082 0042"},                 // sequence cut short
        {"\xED\xA0\x80", "00ed 00a0 0080"}, // an encoded surrogate is refused
        {"\xC0\xAF", "00c0 00af"},          // overlong form
        {"\xF0\x9F\x98", "00f0 009f 0098"}, // cut by the end of input
        {"\x80\xE2\x82\xAC", "0080 20ac"},  // stray continuation byte
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.units);
        auto ctx = keyentry_context(0);
        piped_input in(c.bytes);
        get_fwk(ctx.get())->input_file = in.get();
        // The reader zero-terminates the units, so the length is found by scanning for the zero.
        u16 wide[16];
        u8 eof = 0;
        ASSERT_EQ(get_key_entry_stdin_wide(ctx.get(), wide, 16, &eof), 1);
        std::size_t n = 0;
        while (wide[n] != 0) {
            ++n;
        }
        EXPECT_EQ(hex_units(wide, n), c.units);
        EXPECT_EQ(eof, 1);
    }
}

// The bytes follow from the units as a whole. If every high byte is zero, only the low bytes are
// kept ("abc" gives 616263). If every low byte is zero, only the high bytes are kept (U+4100
// U+4200 gives 4142). Otherwise each unit gives its two bytes high first, as U+0041 U+0142 gives
// 00410142. An empty entry gives no bytes.
TEST(piped_input, wide_entry_turned_into_bytes_follows_the_column_rule) {
    struct column_case {
        const char* utf8;
        const char* bytes;
    };
    const column_case cases[] = {
        {"abc", "616263"},                    // every high byte zero
        {"\xE4\x84\x80\xE4\x88\x80", "4142"}, // U+4100 U+4200: every low byte zero
        {"A\xC5\x82", "00410142"},            // U+0041 U+0142
        {"\xE2\x82\xAC"
         "A",
         "20ac0041"},                         // U+20AC U+0041
        {"\xC3\xA9\xE2\x82\xAC", "00e920ac"}, // "é€"
        {"\xF0\x9F\x98\x80", "d83dde00"},     // surrogate pair
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto ctx = keyentry_context(0);
        piped_input in(std::string(c.utf8) + "\n");
        get_fwk(ctx.get())->input_file = in.get();
        entry e = wide_to_bytes_entry(ctx.get(), 255);
        EXPECT_EQ(e.rc, 1);
        EXPECT_EQ(e.hex, c.bytes);
    }
}

// For mixed text, the expected hex comes from Python's UTF-16-BE encoding of the same UTF-8, run
// through the shell. The texts hold no single quote that would end the quoted printf argument, and
// python3 must be on the path.
TEST(piped_input, mixed_text_gives_the_utf16be_bytes_python_computes) {
    const char* texts[] = {"p\xC3\xA4ss\xE2\x82\xACw\xC3\xB6rd", "\xF0\x9F\x98\x80 smile",
                           ("\xE6\x97\xA5\xE6\x9C\xAC"
                            "abc")};
    for (const char* text : texts) {
        std::string expected;
        ASSERT_EQ(run_shell("printf '%s' '" + std::string(text) +
                                "' | python3 -c \"import sys; "
                                "sys.stdout.write(sys.stdin.buffer.read().decode('utf-8')."
                                "encode('utf-16-be').hex())\"",
                            &expected),
                  0);
        auto ctx = keyentry_context(0);
        piped_input in(std::string(text) + "\n");
        get_fwk(ctx.get())->input_file = in.get();
        entry e = wide_to_bytes_entry(ctx.get(), 255);
        EXPECT_EQ(e.rc, 1);
        EXPECT_EQ(e.hex, expected);
    }
}

// ---- line readers -----------------------------------------------------------------------------

TEST(line_readers, stop_at_a_full_buffer_and_leave_the_rest) {
    // A 300-character line against a 256-byte buffer. The first read gives the first 255
    // characters, ending in 'y' at index 254, with eof set to 0; starting eof at 9 shows that it
    // was written. The next read starts at 'z' and takes the remaining 45.
    auto ctx = keyentry_context(0);
    std::string long_line(300, 'x');
    long_line[254] = 'y';
    long_line[255] = 'z';
    piped_input in(long_line + "\nab\bc\n");
    get_fwk(ctx.get())->input_file = in.get();
    std::vector<char> buf(256);
    u8 eof = 9;
    ASSERT_EQ(get_key_entry_stdin(ctx.get(), buf.data(), 256, &eof), 1);
    EXPECT_EQ(std::string(buf.data()), long_line.substr(0, 255));
    EXPECT_EQ(eof, 0);
    ASSERT_EQ(get_key_entry_stdin(ctx.get(), buf.data(), 256, &eof), 1);
    EXPECT_EQ(std::string(buf.data()), long_line.substr(255));
    // A buffer of one holds only the terminator.
    ASSERT_EQ(get_key_entry_stdin(ctx.get(), buf.data(), 1, &eof), 1);
    EXPECT_EQ(buf[0], '\0');
    // No line editing: a backspace is kept.
    ASSERT_EQ(get_key_entry_stdin(ctx.get(), buf.data(), 256, &eof), 1);
    EXPECT_EQ(std::string(buf.data()), "ab\bc");
}

TEST(line_readers, wide_character_that_does_not_fit_waits_for_the_next_read) {
    // The buffer holds 4 units. After "ab", the surrogate pair and a terminator would need 5, so
    // the read stops at 2 units. The pair comes whole from the next read and is never split.
    auto ctx = keyentry_context(0);
    piped_input in("ab\xF0\x9F\x98\x80\n");
    get_fwk(ctx.get())->input_file = in.get();
    u16 wide[4];
    u8 eof = 0;
    ASSERT_EQ(get_key_entry_stdin_wide(ctx.get(), wide, 4, &eof), 1);
    EXPECT_EQ(hex_units(wide, 2), "0061 0062");
    EXPECT_EQ(wide[2], 0);
    ASSERT_EQ(get_key_entry_stdin_wide(ctx.get(), wide, 4, &eof), 1);
    EXPECT_EQ(hex_units(wide, 2), "d83d de00");
    EXPECT_EQ(wide[2], 0);
}

// Each case breaks one argument. The message must carry the name of the routine that was called,
// and rc must be 0.
TEST(line_readers, refuse_bad_arguments_with_their_own_names) {
    auto ctx = keyentry_context(0);
    char buf[8];
    u16 wbuf[8];
    u8 eof = 0;
    struct arg_case {
        std::function<u8()> call;
        const char* message;
    };
    const std::vector<arg_case> cases{
        {[&] { return get_key_entry_stdin(ctx.get(), nullptr, 8, &eof); },
         "get_key_entry_stdin(): Invalid null key entry pointer"},
        {[&] { return get_key_entry_stdin_wide(ctx.get(), wbuf, 0, &eof); },
         "get_key_entry_stdin_wide(): Key entry buffer must contain at least one character"},
        {[&] { return get_key_entry_prompt(ctx.get(), buf, 8, nullptr, "p", 1); },
         "get_key_entry_prompt(): Invalid null pointer to GotEOF? flag"},
        {[&] { return get_key_entry_prompt_wide(ctx.get(), wbuf, 8, &eof, nullptr, 1); },
         "get_key_entry_prompt_wide(): Invalid null pointer for prompt string"},
        {[&] {
             // The input stream is cleared only for this call and set back to stdin before
             // returning.
             get_fwk(ctx.get())->input_file = nullptr;
             u8 rc = get_key_entry_prompt(ctx.get(), buf, 8, &eof, "p", 1);
             get_fwk(ctx.get())->input_file = stdin;
             return rc;
         },
         "get_key_entry_prompt(): Failed to get pointer to input stream"},
    };
    for (const auto& c : cases) {
        u8 rc = 1;
        // Every message is framed by a leading and a trailing newline.
        std::string out = capture_stdout([&] { rc = c.call(); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, std::string("\n") + c.message + "\n");
    }
}

// ---- get_key_input ----------------------------------------------------------------------------

TEST(key_input, checks_its_arguments_in_order) {
    // Each case breaks exactly one rule while every earlier check would pass, so the message shows
    // the order of the checks. Input format 1 with output 2 is refused as conversion of bytes to
    // wide characters. The scratch arrays are checked only when expansion is asked for, one at a
    // time.
    auto ctx = keyentry_context(0);
    u8 b[16];
    u16 w[16];
    u32 len = 7;
    u8 eof = 0;
    u8 pwf = 0;
    struct arg_case {
        u32 in, out;
        u8* bytes;
        u16* wide;
        u32 max;
        u32* len;
        u8* eof;
        const char* prompt;
        u8* pwf;
        u8 expand;
        u8 *s1, *s2, *s3;
        const char* message;
    };
    const arg_case cases[] = {
        {0, 1, b, nullptr, 4, &len, &eof, "", &pwf, 0, nullptr, nullptr, nullptr,
         "User input format must be either byte or wide character"},
        {1, 3, b, nullptr, 4, &len, &eof, "", &pwf, 0, nullptr, nullptr, nullptr,
         "Routine output format must be either byte or wide character"},
        {1, 2, b, nullptr, 4, &len, &eof, "", &pwf, 0, nullptr, nullptr, nullptr,
         "Conversion of bytes to wide characters is not supported"},
        {1, 1, nullptr, nullptr, 4, &len, &eof, "", &pwf, 0, nullptr, nullptr, nullptr,
         "Bytes array may not be null pointer when getting user input in byte format"},
        {1, 1, b, w, 4, &len, &eof, "", &pwf, 0, nullptr, nullptr, nullptr,
         "Wide characters array must be null pointer when getting user input in byte format"},
        {2, 1, b, nullptr, 4, &len, &eof, "", &pwf, 0, nullptr, nullptr, nullptr,
         "Wide characters array may not be null pointer when getting user input in wide "
         "character format"},
        {2, 1, nullptr, w, 4, &len, &eof, "", &pwf, 0, nullptr, nullptr, nullptr,
         "Bytes array may not be null pointer when converting wide character input to byte "
         "output"},
        {2, 2, b, w, 4, &len, &eof, "", &pwf, 0, nullptr, nullptr, nullptr,
         "Bytes array must be null pointer when input and output are set to wide character "
         "format"},
        {1, 1, b, nullptr, 0, &len, &eof, "", &pwf, 0, nullptr, nullptr, nullptr,
         "Maximum input length cannot be less than one byte / character"},
        {1, 1, b, nullptr, 4, nullptr, &eof, "", &pwf, 0, nullptr, nullptr, nullptr,
         "Actual input length variable pointer may not be null"},
        {1, 1, b, nullptr, 4, &len, nullptr, "", &pwf, 0, nullptr, nullptr, nullptr,
         "End-of-file-flag variable pointer may not be null"},
        {1, 1, b, nullptr, 4, &len, &eof, nullptr, &pwf, 0, nullptr, nullptr, nullptr,
         "Prompt string may not be a null pointer"},
        {1, 1, b, nullptr, 4, &len, &eof, "", nullptr, 0, nullptr, nullptr, nullptr,
         "pw-validation-failed flag pointer may not be null"},
        {1, 1, b, nullptr, 4, &len, &eof, "", &pwf, 1, nullptr, b, b,
         "Post-processing temporary array #1 may not be a null pointer"},
        {1, 1, b, nullptr, 4, &len, &eof, "", &pwf, 1, b, nullptr, b,
         "Post-processing temporary array #2 may not be a null pointer"},
        {1, 1, b, nullptr, 4, &len, &eof, "", &pwf, 1, b, b, nullptr,
         "Post-processing temporary array #3 may not be a null pointer"},
    };
    // Echo 1 and validation 0 stay fixed; only the fields of the case vary.
    for (const auto& c : cases) {
        u8 rc = 1;
        std::string out = capture_stdout([&] {
            rc = get_key_input(ctx.get(), c.in, c.out, c.bytes, c.wide, c.max, c.len, c.eof,
                               c.prompt, 1, 0, c.pwf, c.expand, c.s1, c.s2, c.s3);
        });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, std::string("\nget_key_input(): ") + c.message + "\n");
    }
}

// A 300-character line against a maximum of 255 is refused whole, so "next" is the following
// entry, not the tail of the long line. A line of exactly 255 is accepted with its line end
// consumed; at the end, one without a line end gives eof 1.
TEST(key_input, line_longer_than_the_maximum_is_refused_and_does_not_become_the_next_entry) {
    auto ctx = keyentry_context(0);
    std::string exact(255, 'e');
    piped_input in(std::string(300, 's') + "\nnext\n" + exact + "\nafter\n" + exact);
    get_fwk(ctx.get())->input_file = in.get();
    entry e;
    std::string out = capture_stdout([&] { e = wide_to_bytes_entry(ctx.get(), 255); });
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(out, "\nget_key_input(): Input line is longer than the maximum of 255 bytes / "
                   "characters and was refused\n");
    e = wide_to_bytes_entry(ctx.get(), 255);
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(e.hex, hex_of("next"));
    // A line of exactly the maximum is whole, and its line end is not a second entry.
    e = wide_to_bytes_entry(ctx.get(), 255);
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(e.len, 255U);
    EXPECT_EQ(e.eof, 0);
    e = wide_to_bytes_entry(ctx.get(), 255);
    EXPECT_EQ(e.hex, hex_of("after"));
    e = wide_to_bytes_entry(ctx.get(), 255);
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(e.len, 255U);
    EXPECT_EQ(e.eof, 1);
}

// "weak" fails validation: rc 0 and pw_failed 1, with the entry itself absent from the output. The
// following call at end of input gives an empty entry that is not validated, with rc 1 and eof 1.
TEST(key_input, validates_passwords_but_not_an_empty_entry_at_end_of_input) {
    auto ctx = keyentry_context(0);
    piped_input in("weak\n");
    get_fwk(ctx.get())->input_file = in.get();
    entry e;
    std::string out = capture_stdout([&] { e = wide_to_bytes_entry(ctx.get(), 255, 0, 1); });
    EXPECT_EQ(e.rc, 0);
    EXPECT_EQ(e.pw_failed, 1);
    EXPECT_NE(out.find("get_key_input(): Failed validating password"), std::string::npos);
    EXPECT_EQ(out.find("weak"), std::string::npos);
    e = wide_to_bytes_entry(ctx.get(), 255, 0, 1);
    EXPECT_EQ(e.rc, 1);
    EXPECT_EQ(e.pw_failed, 0);
    EXPECT_EQ(e.len, 0U);
    EXPECT_EQ(e.eof, 1);
}

// With running_unit_perf_tests set, <TST_BASE> becomes the base directory and <TST_FILES> becomes
// the base plus "/FilesForTesting". When it is clear, the line is kept as typed. Lengths are
// checked after expansion. "/t/base/longer/dir" (18) plus "/abc" gives 22, over 14.
// "/t/base/FilesForTesting" is 23, over 20. An empty base is refused by the substitution.
TEST(key_input, expands_the_unit_test_markers_only_while_unit_tests_run) {
    struct expand_case {
        const char* base;
        u8 running;
        u32 max;
        const char* line;
        u8 rc;
        const char* result_or_message;
    };
    const expand_case cases[] = {
        {"/t/base", 1, 100, "<TST_BASE>/k1 <TST_FILES>/k2", 1,
         "/t/base/k1 /t/base/FilesForTesting/k2"},
        {"/t/base", 0, 100, "<TST_BASE>/k1", 1, "<TST_BASE>/k1"},
        {"/t/base", 1, 100, "plain", 1, "plain"},
        {"/t/base/longer/dir", 1, 14, "<TST_BASE>/abc", 0,
         "get_key_input(): Expanded input line too long [base].  Max: 14, Actual: 22"},
        {"/t/base", 1, 20, "<TST_FILES>", 0,
         "get_key_input(): Expanded input line too long [files].  Max: 20, Actual: 23"},
        {"", 1, 100, "<TST_BASE>", 0,
         "direct_text_substitution(): replacement string may not be a null string\n\n"
         "get_key_input(): Input string expansion failed [base]"},

    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto ctx = keyentry_context(0);
        get_fwk(ctx.get())->running_unit_perf_tests = c.running;
        get_fwk(ctx.get())->current_unit_test_base_dir = c.base;
        piped_input in(std::string(c.line) + "\n");
        get_fwk(ctx.get())->input_file = in.get();
        // The result buffer and the three scratch arrays each hold max bytes plus a terminator.
        secure_bytes b(c.max + 1);
        secure_bytes s1(c.max + 1), s2(c.max + 1), s3(c.max + 1);
        u32 len = 0;
        u8 eof = 0;
        u8 pwf = 0;
        u8 rc = 9;
        std::string out = capture_stdout([&] {
            rc = get_key_input(ctx.get(), fmt_bytes, fmt_bytes, b.data(), nullptr, c.max, &len,
                               &eof, "", 1, 0, &pwf, 1, s1.data(), s2.data(), s3.data());
        });
        EXPECT_EQ(rc, c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data()), len),
                      c.result_or_message);
            // An accepted expanded entry is zero-terminated right after its length.
            EXPECT_EQ(b[len], 0);
        } else {
            EXPECT_EQ(out, std::string("\n") + c.result_or_message + "\n");
        }
    }
}

// "a€" as wide input becomes 00 61 20 ac. Expansion must carry the zero byte through instead of
// ending the entry there.
TEST(key_input, expansion_keeps_the_zero_bytes_of_a_wide_entry) {
    auto ctx = keyentry_context(0);
    get_fwk(ctx.get())->running_unit_perf_tests = 1;
    get_fwk(ctx.get())->current_unit_test_base_dir = "/t/base";
    piped_input in("a\xE2\x82\xAC\n");
    get_fwk(ctx.get())->input_file = in.get();
    const u32 max = 16;
    secure_vector<u16> wide(max + 1);
    // Sizes follow wide_to_bytes_entry: two bytes per unit plus a terminator, for the result and
    // each scratch array.
    secure_bytes b(2 * max + 1), s1(2 * max + 1), s2(2 * max + 1), s3(2 * max + 1);
    u32 len = 0;
    u8 eof = 0;
    u8 pwf = 0;
    ASSERT_EQ(get_key_input(ctx.get(), fmt_wide, fmt_bytes, b.data(), wide.data(), max, &len, &eof,
                            "", 1, 0, &pwf, 1, s1.data(), s2.data(), s3.data()),
              1);
    EXPECT_EQ(hex(b.data(), len), "006120ac");
}

// ---- get_verified_input -----------------------------------------------------------------------

namespace {

// The flags start at 9, so a flag the routine never writes is noticed.
struct verified {
    u8 rc = 9;
    u8 aborted = 9;
    u8 eof = 9;
    u32 len = 0;
    std::string text;
    std::string out;
};

// Feeds `input` as a piped stream and asks for one entry typed twice, with a maximum of 255
// characters; `first` is the scratch array for the first entry. The text is kept only for an
// accepted, not aborted entry. input_file is set back to stdin before the pipe stream closes, so
// the context is never left holding a closed stream.
verified verify(global_context* ctx, const std::string& input, u8 echo, u8 validate) {
    piped_input in(input);
    get_fwk(ctx)->input_file = in.get();
    const u32 max = 255;
    secure_vector<u16> wide(max + 1);
    secure_bytes out(2 * max + 1);
    secure_bytes first(2 * max + 1);
    verified v;
    v.out = capture_stdout([&] {
        v.rc = get_verified_input(ctx, wide.data(), max, out.data(), &v.len, first.data(), &v.eof,
                                  &v.aborted, "Enter Password: ", "Enter Password Again: ", echo,
                                  validate, 0, nullptr, nullptr, nullptr);
    });
    if (v.rc == 1 && v.aborted == 0) {
        v.text.assign(reinterpret_cast<const char*>(out.data()), v.len);
    }
    get_fwk(ctx)->input_file = stdin;
    return v;
}

} // namespace

// Two equal lines give the entry. Unequal ones fail, and the lengths are shown only when echo is
// on. Input that ends before either line is complete, or an empty line, aborts with rc 1:
// "abc\nabc" aborts because its second line has no line end.
TEST(verified_input, not_interactive_accepts_equal_entries_and_reports_the_rest) {
    struct verify_case {
        const char* input;
        u8 echo;
        u8 validate;
        u8 rc;
        u8 aborted;
        const char* text;
        const char* output;
    };
    const verify_case cases[] = {
        {"abc\nabc\n", 1, 0, 1, 0, "abc", ""},
        {"abc\nabd\n", 1, 0, 0, 0, "", "\nThe first and second entries are not identical\n"},
        {"abc\nabcd\n", 1, 0, 0, 0, "",
         "\nThe first and second entries have different lengths:\n  First= 3, Second= 4\n"},
        // The lengths of hidden entries are not shown.
        {"abc\nabcd\n", 0, 0, 0, 0, "", "\nThe first and second entries are not identical\n"},
        {"abc", 1, 0, 1, 1, "", ""},
        {"\nabc\n", 1, 0, 1, 1, "", ""},
        {"abc\n\n", 1, 0, 1, 1, "", ""},
        {"abc\nabc", 1, 0, 1, 1, "", ""},
        {"Passw0rd!\nPassw0rd!\n", 0, 1, 1, 0, "Passw0rd!", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto ctx = keyentry_context(0);
        verified v = verify(ctx.get(), c.input, c.echo, c.validate);
        EXPECT_EQ(v.rc, c.rc);
        EXPECT_EQ(v.aborted, c.aborted);
        EXPECT_EQ(v.text, c.text);
        EXPECT_EQ(v.out, c.output);
    }
}

// An empty entry is how a user gives up, at the console as with prepared
// input: it ends the entry at once, with no complaint of the password rules
// about it, and the end-of-input flag tells it from input that ended.
TEST(verified_input, an_empty_entry_gives_up_without_a_password_complaint) {
    // Each case ends in an abort with rc 1. eof is 0 when a blank line gave up, and 1 when input
    // ran out. No password-rule complaint may appear in any case, whether prepared or interactive.
    struct give_up_case {
        u8 interactive;
        const char* input;
        u8 eof;
    };
    const give_up_case cases[] = {
        {0, "\n", 0}, {0, "Passw0rd!\n\n", 0}, {0, "", 1}, {0, "Passw0rd!\n", 1},
        {1, "\n", 0}, {1, "Passw0rd!\n\n", 0}, {1, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.interactive != 0 ? "interactive: " : "prepared: ") + c.input);
        auto ctx = keyentry_context(c.interactive);
        verified v = verify(ctx.get(), c.input, 0, 1);
        EXPECT_EQ(v.rc, 1);
        EXPECT_EQ(v.aborted, 1);
        EXPECT_EQ(v.eof, c.eof);
        EXPECT_EQ(v.out.find("too short"), std::string::npos) << v.out;
        EXPECT_EQ(v.out.find("Failed validating password"), std::string::npos) << v.out;
    }
}

// key_input_extra is the optional last argument. too_long is set when a line is refused for its
// length; a fresh one given to the next, successful call is false. The buffer holds 8 bytes plus a
// terminator.
TEST(key_input, tells_its_caller_when_a_line_was_refused_for_its_length) {
    auto ctx = keyentry_context(0);
    piped_input in(std::string(10, 'x') + "\nshort\n");
    get_fwk(ctx.get())->input_file = in.get();
    secure_bytes bytes(9);
    u32 len = 0;
    u8 eof = 0;
    u8 pw_failed = 0;
    key_input_extra extra;
    u8 rc = 9;
    capture_stdout([&] {
        rc = get_key_input(ctx.get(), fmt_bytes, fmt_bytes, bytes.data(), nullptr, 8, &len, &eof,
                           "Enter: ", 1, 0, &pw_failed, 0, nullptr, nullptr, nullptr, &extra);
    });
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(extra.too_long);
    key_input_extra next;
    rc = get_key_input(ctx.get(), fmt_bytes, fmt_bytes, bytes.data(), nullptr, 8, &len, &eof,
                       "Enter: ", 1, 0, &pw_failed, 0, nullptr, nullptr, nullptr, &next);
    EXPECT_EQ(rc, 1);
    EXPECT_FALSE(next.too_long);
    get_fwk(ctx.get())->input_file = stdin;
}

// Without interactivity, a rejected password ends the entry. The message names whether the first
// or the second entry failed.
TEST(verified_input, not_interactive_rejected_password_fails_the_first_or_second_time) {
    auto ctx = keyentry_context(0);
    verified v = verify(ctx.get(), "short\nshort\n", 0, 1);
    EXPECT_EQ(v.rc, 0);
    EXPECT_NE(v.out.find("get_verified_input(): Failed getting user input [first time]"),
              std::string::npos);
    v = verify(ctx.get(), "Passw0rd!\nshort\n", 0, 1);
    EXPECT_EQ(v.rc, 0);
    EXPECT_NE(v.out.find("get_verified_input(): Failed getting user input [second time]"),
              std::string::npos);
}

// When interactive: after a mismatch both entries are asked again. A rejected first entry asks for
// the password twice, while a rejected second entry asks once more, keeping the first. A blank
// line after a rejection aborts with rc 1.
TEST(verified_input, interactive_asks_again_after_a_mismatch_or_a_rejected_password) {
    struct retry_case {
        const char* input;
        u8 validate;
        u8 aborted;
        const char* text;
        std::vector<const char*> shown;
    };
    const retry_case cases[] = {
        {"abc\nabd\nxyz\nxyz\n",
         0,
         0,
         "xyz",
         {"\n\nEnter input value twice.  Abort using a blank line.\n\n",
          "\n\nThe first and second entries are not identical\n\nPlease re-enter value "
          "(twice)\n\n"}},
        {"short\nGoodPass1\nGoodPass1\n",
         1,
         0,
         "GoodPass1",
         {"\n\nInvalid password entered [first try].\n\nPlease re-enter password (twice)\n\n"}},
        {"GoodPass1\nbad\nGoodPass1\n",
         1,
         0,
         "GoodPass1",
         {"\n\nInvalid password entered [second try].\n\nPlease re-enter password (once)\n\n"}},
        {"short\n\n", 1, 1, "", {"[first try]"}},
        {"GoodPass1\nbad\n", 1, 1, "", {"[second try]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto ctx = keyentry_context(1);
        verified v = verify(ctx.get(), c.input, 1, c.validate);
        EXPECT_EQ(v.rc, 1);
        EXPECT_EQ(v.aborted, c.aborted);
        EXPECT_EQ(v.text, c.text);
        for (const char* s : c.shown) {
            EXPECT_NE(v.out.find(s), std::string::npos) << v.out;
        }
    }
}

// Each case breaks exactly one argument, in the order the routine checks them, with echo 1 and
// validation 0 fixed by the lambda. Both prompts must be non-null and non-empty. The scratch
// arrays are checked only when expansion is asked for.
TEST(verified_input, checks_its_arguments_in_order) {
    auto ctx = keyentry_context(0);
    u16 w[8];
    u8 o[16], f[16], s[16];
    u32 len = 0;
    u8 eof = 0, ab = 0;
    struct arg_case {
        std::function<u8()> call;
        const char* message;
    };
    auto call = [&](u16* wide, u32 max, u8* out, u32* l, u8* first, u8* e, u8* a, const char* p1,
                    const char* p2, u8 expand, u8* s1, u8* s2, u8* s3) {
        return get_verified_input(ctx.get(), wide, max, out, l, first, e, a, p1, p2, 1, 0, expand,
                                  s1, s2, s3);
    };
    const std::vector<arg_case> cases{
        {[&] { return call(nullptr, 7, o, &len, f, &eof, &ab, "a", "b", 0, s, s, s); },
         "Wide characters input array may not be null"},
        {[&] { return call(w, 0, o, &len, f, &eof, &ab, "a", "b", 0, s, s, s); },
         "Max input characters must be greater than zero"},
        {[&] { return call(w, 7, nullptr, &len, f, &eof, &ab, "a", "b", 0, s, s, s); },
         "Input bytes array may not be null"},
        {[&] { return call(w, 7, o, nullptr, f, &eof, &ab, "a", "b", 0, s, s, s); },
         "Pointer to entry length in bytes may not be null"},
        {[&] { return call(w, 7, o, &len, nullptr, &eof, &ab, "a", "b", 0, s, s, s); },
         "Scratch input bytes array may not be null"},
        {[&] { return call(w, 7, o, &len, f, nullptr, &ab, "a", "b", 0, s, s, s); },
         "Pointer to end-of-file flag may not be null"},
        {[&] { return call(w, 7, o, &len, f, &eof, nullptr, "a", "b", 0, s, s, s); },
         "Pointer to input-was-aborted flag may not be null"},
        {[&] { return call(w, 7, o, &len, f, &eof, &ab, nullptr, "b", 0, s, s, s); },
         "Interactive prompt #1 may not be a null pointer"},
        {[&] { return call(w, 7, o, &len, f, &eof, &ab, "", "b", 0, s, s, s); },
         "Interactive prompt #1 may not be a null string"},
        {[&] { return call(w, 7, o, &len, f, &eof, &ab, "a", nullptr, 0, s, s, s); },
         "Interactive prompt #2 may not be a null pointer"},
        {[&] { return call(w, 7, o, &len, f, &eof, &ab, "a", "", 0, s, s, s); },
         "Interactive prompt #2 may not be a null string"},
        {[&] { return call(w, 7, o, &len, f, &eof, &ab, "a", "b", 1, nullptr, s, s); },
         "Post-processing scratch array #1 may not be null"},
        {[&] { return call(w, 7, o, &len, f, &eof, &ab, "a", "b", 1, s, nullptr, s); },
         "Post-processing scratch array #2 may not be null"},
        {[&] { return call(w, 7, o, &len, f, &eof, &ab, "a", "b", 1, s, s, nullptr); },
         "Post-processing scratch array #3 may not be null"},
    };
    for (const auto& c : cases) {
        u8 rc = 1;
        std::string out = capture_stdout([&] { rc = c.call(); });
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out, std::string("\nget_verified_input(): ") + c.message + "\n");
    }
}

// An interactive, hidden, validated entry is logged to a file. "Zebra" is too short; "Quokka-77"
// and "Quokka-778" differ; then "Quokka-77" twice is accepted. The log must hold the complaints
// but no part of the entries, nor their lengths: 5, 9 and 10 would show up as " 5", " 9" and "10".
TEST(verified_input, no_part_of_a_hidden_entry_reaches_the_log) {
    temp_dir dir;
    auto ctx = keyentry_context(1);
    ASSERT_EQ(set_log_directory(ctx.get(), dir.path().c_str()), 1);
    ASSERT_EQ(set_log_file_fname(ctx.get(), "keys.log"), 1);
    ASSERT_EQ(open_log_file(ctx.get(), nullptr), 1);
    verified v = verify(ctx.get(), "Zebra\nQuokka-77\nQuokka-778\nQuokka-77\nQuokka-77\n", 0, 1);
    ASSERT_EQ(close_log_file(ctx.get()), 1);
    EXPECT_EQ(v.rc, 1);
    EXPECT_EQ(v.text, "Quokka-77");
    std::string log = read_file(dir.file("keys.log"));
    EXPECT_NE(log.find("too short"), std::string::npos) << log;
    EXPECT_NE(log.find("not identical"), std::string::npos) << log;
    for (const char* secret : {"Zebra", "Quokka", "Ze", "First=", " 5", " 9", "10"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in " << log;
    }
}

// ---- password rules ------------------------------------------------------------------------

namespace {

// Builds UTF-16 test passwords from UTF-8 through get_key_entry_stdin_wide, using a 1024-unit
// buffer, and stops at the first zero unit.
std::u16string utf16(const char* utf8) {
    // Decoded with the same rules the console uses, through a pipe.
    auto ctx = keyentry_context(0);
    piped_input in(utf8);
    get_fwk(ctx.get())->input_file = in.get();
    std::vector<u16> wide(1024);
    u8 eof = 0;
    get_key_entry_stdin_wide(ctx.get(), wide.data(), static_cast<u32>(wide.size()), &eof);
    std::u16string s;
    for (std::size_t i = 0; wide[i] != 0; ++i) {
        s += static_cast<char16_t>(wide[i]);
    }
    return s;
}

} // namespace

// Passwords need between 8 and 255 characters, and one each of upper-case, lower-case, and numeric
// or special. Space and tab are allowed; line feed, CR, vertical tab, form feed and ideographic
// space are not. The length and whitespace checks meet whichever comes first. 300 'a' then "\n"
// fails on length at 256, while "\n" first fails on whitespace. With mandatory 0, a missing class
// is reported but rc stays 1.
TEST(password_rules, accept_and_refuse_with_the_rule_that_failed) {
    const std::string upper_msg =
        "\nvalidate_wide_password():\n  Password needs at least 1 upper-case character(s) (has "
        "0)\n\nPassword must contain at least:\n  One upper-case character,\n  One lower-case "
        "character, and\n  One numeric or special character.\n";
    struct rule_case {
        std::u16string password;
        u8 mandatory;
        u8 rc;
        std::string output;
    };
    const std::vector<rule_case> cases{
        {u"abcdefgH1", 1, 1, ""},
        {u"abcdefgh1", 1, 0, upper_msg},
        {u"abcdefgh1", 0, 1,
         "\n\nvalidate_wide_password():\n  Password needs at least 1 upper-case character(s) "
         "(has 0)\n\nNot failing because mandatory character complexity checking is turned "
         "off.\n\n"},
        {u"ABCDEFG1", 1, 0,
         "\nvalidate_wide_password():\n  Password needs at least 1 lower-case character(s) (has "
         "0)\n\nPassword must contain at least:\n  One upper-case character,\n  One lower-case "
         "character, and\n  One numeric or special character.\n"},
        {u"abcdEFGH", 1, 0,
         "\nvalidate_wide_password():\n  Password needs at least 1 numeric or special "
         "character(s) (has 0)\n\nPassword must contain at least:\n  One upper-case character,\n "
         " One lower-case character, and\n  One numeric or special character.\n"},
        {u"abcdEFG!", 1, 1, ""},
        {u"ab cd\tEF1", 1, 1, ""},
        {u"abc\nDEF12", 1, 0,
         "\nvalidate_wide_password(): Invalid whitespace character in password\n"
         "\nvalidate_wide_password(): Invalid whitespace characters found in password (see "
         "above)\n"},
        {u"a\rB1\va\fb", 1, 0,
         "\nvalidate_wide_password(): Invalid whitespace character in password\n"
         "\nvalidate_wide_password(): Invalid whitespace characters found in password (see "
         "above)\n"},
        {u"aB1defg", 1, 0,
         "\nvalidate_wide_password(): password length is too short.  Minimum length is 8.\n"},
        {u"", 1, 0,
         "\nvalidate_wide_password(): password length is too short.  Minimum length is 8.\n"},
        {std::u16string(254, u'a') + u"B1", 1, 0,
         "\nvalidate_wide_password(): Password can contain at most 255 characters (has at least "
         "256)\n"},
        {std::u16string(253, u'a') + u"B1", 1, 1, ""},
        {std::u16string(300, u'a') + u"\n", 1, 0,
         "\nvalidate_wide_password(): Password can contain at most 255 characters (has at least "
         "256)\n"},
        {u"\n" + std::u16string(300, u'a'), 1, 0,
         "\nvalidate_wide_password(): Invalid whitespace character in password\n"
         "\nvalidate_wide_password(): Invalid whitespace characters found in password (see "
         "above)\n"},
        // Classes follow Unicode.
        {utf16("\xC3\xB1"
               "and\xC3\xBA\xC3\x91\xE2\x82\xAC"
               "x"),
         1, 1, ""}, // "ñandúÑ€x"
        {utf16("\xC3\x80\xC3\x89\xC3\x8E\xC3\x95\xC3\x9C"
               "123"),
         1, 0, // "ÀÉÎÕÜ123"
         "\nvalidate_wide_password():\n  Password needs at least 1 lower-case character(s) (has "
         "0)\n\nPassword must contain at least:\n  One upper-case character,\n  One lower-case "
         "character, and\n  One numeric or special character.\n"},
        {utf16("\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\x9B\xD1\x8C-7"), 1, 1, ""}, // "пароЛь-7"
        {utf16("abc\xE3\x80\x80"
               "DEF12"),
         1, 0, // ideographic space
         "\nvalidate_wide_password(): Invalid whitespace character in password\n"
         "\nvalidate_wide_password(): Invalid whitespace characters found in password (see "
         "above)\n"},
        {utf16("\xF0\x90\x90\x80"
               "bcdefg1"),
         1, 1, ""}, // Deseret capital letter as a pair
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto ctx = keyentry_context(0);
        // Sets the complexity flag directly, so no setter output enters the captured text.
        get_crypt(ctx.get())->pw_char_complexity_mandatory = c.mandatory;
        // The password is zero-terminated, as validate_wide_password reads it.
        std::vector<u16> text(c.password.begin(), c.password.end());
        text.push_back(0);
        u8 rc = 9;
        std::string out =
            capture_stdout([&] { rc = validate_wide_password(ctx.get(), text.data()); });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(out, c.output);
    }
}

// A null password is refused with rc 0 and its own message.
TEST(password_rules, refuse_a_null_password) {
    auto ctx = keyentry_context(0);
    std::string out =
        capture_stdout([&] { EXPECT_EQ(validate_wide_password(ctx.get(), nullptr), 0); });
    EXPECT_EQ(out, "\nvalidate_wide_password(): Invalid null password array pointer\n");
}

// ---- the complexity flag ---------------------------------------------------------------------

TEST(complexity_flag, accessors_store_only_true_or_false) {
    // A fresh context starts with complexity checking on, since the getter reports 1. Setting 2 is
    // refused with rc 0, and the stored value stays at the 0 set before. A null output pointer is
    // refused by the getter.
    auto ctx = keyentry_context(0);
    u8 v = 9;
    ASSERT_EQ(get_pw_chr_complex_flag(ctx.get(), &v), 1);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(set_pw_chr_complex_flag(ctx.get(), 0), 1);
    ASSERT_EQ(get_pw_chr_complex_flag(ctx.get(), &v), 1);
    EXPECT_EQ(v, 0);
    std::string out = capture_stdout([&] { EXPECT_EQ(set_pw_chr_complex_flag(ctx.get(), 2), 0); });
    EXPECT_EQ(out, "\nset_pw_chr_complex_flag(): pw char complexity value must be TRUE or FALSE "
                   "(invalid input was 2)\n");
    EXPECT_EQ(get_crypt(ctx.get())->pw_char_complexity_mandatory, 0);
    out = capture_stdout([&] { EXPECT_EQ(get_pw_chr_complex_flag(ctx.get(), nullptr), 0); });
    EXPECT_EQ(out, "\nget_pw_chr_complex_flag(): Invalid null pointer to pw char complexity value "
                   "variable\n");
}

// The callback reads the argument at the given index. The boolean words "no", "YES", "f" and "T"
// are accepted whatever their case. An argument flagged ARG_NO_VALUE returns 1 and leaves the flag
// unchanged. "maybe" is refused with the flag kept. Null arguments, and an empty argument list
// asked for index 0, both return 0.
TEST(complexity_flag, option_callback_converts_the_boolean_words) {
    struct callback_case {
        const char* value;
        u32 flags;
        u8 before;
        u8 rc;
        u8 after;
        const char* output;
    };
    const callback_case cases[] = {
        {"no", ARG_FROM_CMDLINE, 1, 1, 0, ""},
        {"YES", ARG_FROM_CMDLINE, 0, 1, 1, ""},
        {"f", ARG_FROM_PROPERTIES, 1, 1, 0, ""},
        {"T", ARG_FROM_DEFAULT, 0, 1, 1, ""},
        {"no", ARG_NO_VALUE, 1, 1, 1, ""},
        {"maybe", ARG_FROM_CMDLINE, 1, 0, 1,
         "\nbool_string_to_bool_value(): Input boolean value string \"maybe\" is invalid\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        auto ctx = keyentry_context(0);
        get_crypt(ctx.get())->pw_char_complexity_mandatory = c.before;
        arg_proc_context args;
        // Index 1 is used, so the callback must honour the index rather than read the first
        // argument.
        args.args.resize(2);
        args.args[1].name = "MandatoryPwCharComplexity";
        args.args[1].value = c.value;
        args.args[1].flags = c.flags;
        u8 rc = 9;
        std::string out =
            capture_stdout([&] { rc = set_pw_chr_complex_flag_A(ctx.get(), &args, 1); });
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(get_crypt(ctx.get())->pw_char_complexity_mandatory, c.after);
        EXPECT_EQ(out, c.output);
    }
    auto ctx = keyentry_context(0);
    EXPECT_EQ(set_pw_chr_complex_flag_A(ctx.get(), nullptr, 0), 0);
    arg_proc_context empty;
    EXPECT_EQ(set_pw_chr_complex_flag_A(ctx.get(), &empty, 0), 0);
}

// In command-line test mode the callback only prints the call it would make, between ignore
// markers, with the context pointer. The flag keeps its value of 1, and rc is 1.
TEST(complexity_flag, option_callback_in_test_mode_only_tells_what_it_would_do) {
    auto ctx = keyentry_context(0);
    get_fwk(ctx.get())->cmdline_test_mode = 1;
    arg_proc_context args;
    args.args.resize(1);
    args.args[0].value = "false";
    args.args[0].flags = ARG_FROM_CMDLINE;
    u8 rc = 9;
    std::string out = capture_stdout([&] { rc = set_pw_chr_complex_flag_A(ctx.get(), &args, 0); });
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(get_crypt(ctx.get())->pw_char_complexity_mandatory, 1);
    EXPECT_EQ(out, "\n\n#Begin_Ignore_Lines#\n\nWould have called set_pw_chr_complex_flag() with "
                   "arguments:\n\n  CTX= #I# " +
                       fmt_ptr(ctx.get()) +
                       " #i#\n  Password Compliance Character-Level Checking On= "
                       "0\n\n#End_Ignore_Lines#\n\n");
}
