#include "fwk/fwk_platform_tty.h"

#include "fwk/fwk_secure.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cwctype>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <wctype.h>

// ---- the shared stream reader -------------------------------------------------

namespace {

struct stream_reader_state {
    std::FILE* stream = nullptr;
    // Bytes put back, as a stack: the next byte to read is on top.
    secure_array<u8, stream_pushback_max> pushback;
    std::size_t pushed = 0;
    bool skip_lf = false;
};

stream_reader_state& reader_state() {
    static stream_reader_state state;
    return state;
}

void clear_state(stream_reader_state& s, std::FILE* f) {
    s.pushback.wipe();
    s.pushed = 0;
    s.skip_lf = false;
    s.stream = f;
}

// State belongs to one stream; a different stream starts clean.
stream_reader_state& reader_for(std::FILE* f) {
    stream_reader_state& s = reader_state();
    if (s.stream != f) {
        clear_state(s, f);
    }
    return s;
}

int getc_retrying(std::FILE* f, int& err) {
    for (;;) {
        errno = 0;
        int c = std::getc(f);
        if (c != EOF) {
            return c;
        }
        // A signal whose handler does not restart system calls interrupts the
        // read without consuming anything: read again.
        if (std::ferror(f) != 0 && errno == EINTR) {
            std::clearerr(f);
            continue;
        }
        if (std::ferror(f) != 0) {
            err = errno != 0 ? errno : EIO;
        }
        return -1;
    }
}

// Standard input carries the typed secrets, so it is never read through its
// stdio buffer, which nobody wipes and which would keep the last lines read
// (and whatever was read ahead of them) for the rest of the run. It is read
// with read(2) instead, never further than the caller asks: the line readers
// ask for one byte at a time, so nothing beyond the byte in hand enters the
// process. Like stdio, the end of input is final, until the reader is told
// that standard input is handed in afresh.
bool stdin_at_end = false;

// Sleeps until standard input has something to read, or its writer is gone;
// returns 0 or the error number. What poll reports is left to the read that
// follows: data, the end of input, or the error itself.
int wait_for_stdin() {
    struct pollfd in {};
    in.fd = STDIN_FILENO;
    in.events = POLLIN;
    while (::poll(&in, 1, -1) < 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
}

// Reads up to out.size() bytes of standard input; returns 0 or the error
// number, with *got short only at the end of input or on an error. A standard
// input handed over non-blocking has simply nothing yet when the read says
// EAGAIN: the rest of a line written in pieces is waited for.
int read_stdin(std::span<u8> out, std::size_t* got) {
    std::size_t n = 0;
    int err = 0;
    while (n < out.size() && !stdin_at_end) {
        ssize_t r = ::read(STDIN_FILENO, out.data() + n, out.size() - n);
        if (r > 0) {
            n += static_cast<std::size_t>(r);
        } else if (r == 0) {
            stdin_at_end = true;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            err = wait_for_stdin();
            if (err != 0) {
                break;
            }
        } else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    *got = n;
    return err;
}

int read_raw_byte(std::FILE* f, int& err) {
    if (f != stdin) {
        return getc_retrying(f, err);
    }
    secure_array<u8, 1> b;
    std::size_t got = 0;
    err = read_stdin(b, &got);
    return got == 1 ? b[0] : -1; // b wipes itself
}

int next_byte(stream_reader_state& s, std::FILE* f, int& err) {
    if (s.pushed > 0) {
        --s.pushed;
        int c = s.pushback[s.pushed];
        s.pushback[s.pushed] = 0;
        return c;
    }
    return read_raw_byte(f, err);
}

int read_byte(stream_reader_state& s, std::FILE* f, int& err) {
    int c = next_byte(s, f, err);
    if (s.skip_lf) {
        // Decided only when the next byte is wanted anyway, so that a line
        // ended at CR never waits for more input.
        s.skip_lf = false;
        if (c == '\n') {
            c = next_byte(s, f, err);
        }
    }
    return c;
}

} // namespace

int stream_read_byte(std::FILE* f, int* err) {
    int e = EBADF;
    int c = -1;
    if (f != nullptr) {
        e = 0;
        c = read_byte(reader_for(f), f, e);
    }
    if (err != nullptr) {
        *err = e;
    }
    return c;
}

int stream_read_bytes(std::FILE* f, std::span<u8> out, std::size_t* got) {
    *got = 0;
    if (f == nullptr) {
        return EBADF;
    }
    stream_reader_state& s = reader_for(f);
    std::size_t n = 0;
    int err = 0;
    // What was put back, and a line feed still to be skipped, come first.
    while (n < out.size() && (s.pushed > 0 || s.skip_lf)) {
        int c = read_byte(s, f, err);
        if (c < 0) {
            *got = n;
            return err;
        }
        out[n++] = static_cast<u8>(c);
    }
    std::span<u8> rest = out.subspan(n);
    std::size_t more = 0;
    if (f == stdin) {
        err = read_stdin(rest, &more);
    } else if (!rest.empty()) {
        errno = 0;
        more = std::fread(rest.data(), 1, rest.size(), f);
        if (more < rest.size() && std::ferror(f) != 0) {
            err = errno != 0 ? errno : EIO;
        }
    }
    *got = n + more;
    return err;
}

bool stream_unread_bytes(std::FILE* f, std::span<const u8> bytes) {
    if (f == nullptr) {
        return false;
    }
    stream_reader_state& s = reader_for(f);
    if (bytes.size() > stream_pushback_max - s.pushed) {
        return false;
    }
    for (std::size_t i = bytes.size(); i > 0; --i) {
        s.pushback[s.pushed++] = bytes[i - 1];
    }
    return true;
}

void stream_line_ended_at_cr(std::FILE* f) {
    if (f != nullptr) {
        reader_for(f).skip_lf = true;
    }
}

void stream_reader_reset(std::FILE* f) {
    stream_reader_state& s = reader_state();
    if (f == nullptr || s.stream == f) {
        clear_state(s, nullptr);
    }
    if (f == nullptr || f == stdin) {
        stdin_at_end = false;
    }
}

bool stream_is_stdin(std::FILE* f) {
    return f != nullptr && (f == stdin || ::fileno(f) == STDIN_FILENO);
}

bool stream_is_terminal(std::FILE* f) {
    if (f == nullptr) {
        return false;
    }
    int fd = ::fileno(f);
    return fd >= 0 && ::isatty(fd) == 1;
}

// ---- terminal modes -------------------------------------------------------------

namespace {

// One past the highest signal number.
constexpr int signal_limit = NSIG;

// The signals after which the terminal must come back: every one that ends
// the process (as the clean-up of temporary files takes them) and every one
// that stops it.
bool is_guarded_signal(int sig) {
    return is_ending_signal(sig) || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU;
}

// Shared with the signal handler, hence plain globals.
struct guard_globals {
    volatile std::sig_atomic_t active = 0;
    int fd = -1;
    bool flush_on_restore = false;
    struct termios saved {};
    struct termios applied {};
    // Indexed by signal number.
    std::array<struct sigaction, signal_limit> previous{};
    std::array<bool, signal_limit> installed{};
};
guard_globals g_guard;

sigset_t guarded_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig < signal_limit; ++sig) {
        if (is_guarded_signal(sig)) {
            sigaddset(&set, sig);
        }
    }
    return set;
}

void on_guarded_signal(int sig, siginfo_t* info, void* uc) {
    int saved_errno = errno;
    const auto i = static_cast<std::size_t>(sig);
    if (g_guard.active != 0 && sig > 0 && sig < signal_limit && g_guard.installed[i]) {
        // The user's terminal comes back before anything else can happen.
        ::tcsetattr(g_guard.fd, TCSANOW, &g_guard.saved);
        const struct sigaction& prev = g_guard.previous[i];
        if ((prev.sa_flags & SA_SIGINFO) != 0) {
            if (prev.sa_sigaction != nullptr) {
                prev.sa_sigaction(sig, info, uc);
            }
        } else if (prev.sa_handler == SIG_DFL) {
            // Default action: re-raise with it in force. A terminating signal
            // ends the process here; a stopping one stops it until continued.
            struct sigaction ours {};
            ::sigaction(sig, &prev, &ours);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, sig);
            ::kill(::getpid(), sig);
            ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
            ::sigaction(sig, &ours, nullptr);
        } else if (prev.sa_handler != SIG_IGN) {
            prev.sa_handler(sig);
        }
        // Still reading: hide the keys again.
        ::tcsetattr(g_guard.fd, TCSANOW, &g_guard.applied);
    }
    errno = saved_errno;
}

void restore_handlers() {
    for (int sig = 1; sig < signal_limit; ++sig) {
        const auto i = static_cast<std::size_t>(sig);
        if (g_guard.installed[i]) {
            ::sigaction(sig, &g_guard.previous[i], nullptr);
            g_guard.installed[i] = false;
        }
    }
}

} // namespace

int terminal_mode_guard::apply(int fd, tty_mode mode) {
    if (active_ || g_guard.active != 0) {
        return EBUSY;
    }
    struct termios old {};
    if (::tcgetattr(fd, &old) != 0) {
        return errno;
    }
    struct termios now = old;
    if (mode == tty_mode::keys_hidden) {
        now.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | IEXTEN);
        now.c_lflag |= ISIG;
        now.c_cc[VMIN] = 1;
        now.c_cc[VTIME] = 0;
    } else {
        now.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK);
        now.c_lflag |= ECHONL;
    }
    // Hidden keys typed ahead were shown while echo was on and are dropped with
    // the mode switch; the same on the way back drops keys left unread.
    bool flush = mode == tty_mode::keys_hidden;

    sigset_t set = guarded_set();
    sigset_t old_mask;
    ::sigprocmask(SIG_BLOCK, &set, &old_mask);
    g_guard.fd = fd;
    g_guard.saved = old;
    g_guard.applied = now;
    g_guard.flush_on_restore = flush;
    struct sigaction ours {};
    ours.sa_sigaction = on_guarded_signal;
    ours.sa_flags = SA_SIGINFO | SA_RESTART;
    ours.sa_mask = set;
    for (int sig = 1; sig < signal_limit; ++sig) {
        const auto i = static_cast<std::size_t>(sig);
        g_guard.installed[i] = false;
        if (!is_guarded_signal(sig) || ::sigaction(sig, nullptr, &g_guard.previous[i]) != 0) {
            continue;
        }
        // A signal the process ignores stays ignored.
        if ((g_guard.previous[i].sa_flags & SA_SIGINFO) == 0 &&
            g_guard.previous[i].sa_handler == SIG_IGN) {
            continue;
        }
        if (::sigaction(sig, &ours, nullptr) == 0) {
            g_guard.installed[i] = true;
        }
    }
    g_guard.active = 1;
    int err = 0;
    if (::tcsetattr(fd, flush ? TCSAFLUSH : TCSANOW, &now) != 0) {
        err = errno;
        g_guard.active = 0;
        restore_handlers();
    } else {
        active_ = true;
    }
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    return err;
}

int terminal_mode_guard::apply_to_stream(std::FILE* f, tty_mode mode) {
    int fd = f != nullptr ? ::fileno(f) : -1;
    if (fd < 0) {
        return EBADF;
    }
    return apply(fd, mode);
}

void terminal_mode_guard::release() {
    if (!active_) {
        return;
    }
    sigset_t set = guarded_set();
    sigset_t old_mask;
    ::sigprocmask(SIG_BLOCK, &set, &old_mask);
    ::tcsetattr(g_guard.fd, g_guard.flush_on_restore ? TCSAFLUSH : TCSANOW, &g_guard.saved);
    restore_handlers();
    g_guard.active = 0;
    g_guard.fd = -1;
    active_ = false;
    // Signals that came in meanwhile are delivered now, with the terminal back.
    ::sigprocmask(SIG_SETMASK, &old_mask, nullptr);
}

// ---- the console -------------------------------------------------------------------

int console_keys::open() {
    close();
    int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    int err = guard_.apply(fd, tty_mode::keys_hidden);
    if (err != 0) {
        ::close(fd);
        return err;
    }
    fd_ = fd;
    return 0;
}

int console_keys::read_byte(int* err) {
    int e = fd_ < 0 ? EBADF : 0;
    int c = -1;
    while (fd_ >= 0) {
        unsigned char b = 0;
        ssize_t n = ::read(fd_, &b, 1);
        if (n == 1) {
            c = b;
            secure_wipe(&b, 1);
            break;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        e = n < 0 ? errno : 0;
        break;
    }
    if (err != nullptr) {
        *err = e;
    }
    return c;
}

void console_keys::write(std::string_view text) {
    if (fd_ < 0) {
        return;
    }
    while (!text.empty()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void console_keys::close() {
    guard_.release();
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

// ---- wide-character classes --------------------------------------------------------

namespace {

// A locale object for the classes only: the process's locale stays "C", so the
// narrow character tests elsewhere keep their meaning.
locale_t ctype_locale() {
    static locale_t loc = [] {
        locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        if (l == static_cast<locale_t>(nullptr)) {
            l = ::newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
        }
        return l;
    }();
    return loc;
}

} // namespace

unsigned wide_char_classes(u32 code_point) {
    locale_t loc = ctype_locale();
    auto wc = static_cast<wint_t>(code_point);
    unsigned bits = 0;
    if (loc != static_cast<locale_t>(nullptr)) {
        bits |= ::iswlower_l(wc, loc) != 0 ? wide_lower : 0U;
        bits |= ::iswupper_l(wc, loc) != 0 ? wide_upper : 0U;
        bits |= ::iswpunct_l(wc, loc) != 0 ? wide_punct : 0U;
        bits |= ::iswdigit_l(wc, loc) != 0 ? wide_digit : 0U;
        bits |= ::iswspace_l(wc, loc) != 0 ? wide_space : 0U;
    } else {
        bits |= std::iswlower(wc) != 0 ? wide_lower : 0U;
        bits |= std::iswupper(wc) != 0 ? wide_upper : 0U;
        bits |= std::iswpunct(wc) != 0 ? wide_punct : 0U;
        bits |= std::iswdigit(wc) != 0 ? wide_digit : 0U;
        bits |= std::iswspace(wc) != 0 ? wide_space : 0U;
    }
    return bits;
}
