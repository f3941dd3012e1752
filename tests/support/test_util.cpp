/*
 * Test helpers: a context, a private temporary directory, whole-file reads and writes, console
 * capture, a terminal-safety check for text, checks run in a child as another user, shell commands
 * and environment variables put back at scope end. capture_stdout, run_with_stdout and
 * capture_streams each build a console_capture that points the standard-output descriptor and the
 * stderr stream at unnamed temporary files, run the function, then read the files back before the
 * capture's destructor restores both. run_unprivileged forks, drops the child to uid and gid 65534
 * when running as root, and passes the check's result back as the exit code.
 */
#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tamro_test {

std::unique_ptr<global_context> make_context() {
    std::unique_ptr<global_context> ctx;
    // The || stops after a failed get_global_context, so no registration is tried on it; ctx is
    // returned either way.
    if (get_global_context(&ctx) == 0 || register_subcontext(ctx.get(), 0, get_fwk_context) == 0) {
        ADD_FAILURE() << "could not create a context";
    }
    return ctx;
}

temp_dir::temp_dir() {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/tamro_test_XXXXXX";
    char* p = ::mkdtemp(tmpl);
    // On failure path_ stays empty: the destructor then removes nothing, and file() gives "/"
    // followed by the name.
    if (p == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path_ = p;
}

temp_dir::~temp_dir() {
    if (!path_.empty()) {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
        std::filesystem::remove_all(path_, ec);
    }
}

std::string temp_dir::file(std::string_view name) const {
    return path_ + "/" + std::string(name);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, std::string_view data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

namespace {

// A temporary file without a name: nothing is left behind when the process
// ends in any way, also when a child process that captures is killed.
int unnamed_temp_file() {
    // TMPDIR first, then /tmp: a check run as an unprivileged user may be
    // unable to reach a TMPDIR private to the user who started the tests.
    const char* env = std::getenv("TMPDIR");
    std::vector<std::string> dirs;
    if (env != nullptr && *env != '\0') {
        dirs.emplace_back(env);
    }
    dirs.emplace_back("/tmp");
    for (const std::string& dir : dirs) {
        // O_TMPFILE makes a file with no name in dir; where the file system refuses it, mkstemp
        // plus an immediate unlink gives the same nameless file.
        int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) {
            return fd;
        }
        std::string name = dir + "/tamro_capture_XXXXXX";
        fd = ::mkstemp(name.data());
        if (fd >= 0) {
            ::unlink(name.c_str());
            return fd;
        }
    }
    return -1;
}

// pread reads from offset 0 without moving the shared file offset, so writes through the
// redirected descriptors go on appending at the end.
std::string read_back(int fd) {
    std::string text;
    char buf[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) {
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    return text;
}

// While alive, standard output and standard error go to temporary files: one
// file for both when `together` (so they read back in the order written), else
// one each. Standard output is taken at its descriptor, so child processes'
// output is caught too; standard error at its stream, where the programs write
// their errors, so that a sanitizer report, written to the descriptor, still
// reaches the terminal.
class console_capture {
public:
    explicit console_capture(bool together) {
        // Flushing first sends text already buffered to the real console, not into the capture.
        std::fflush(stdout);
        std::fflush(stderr);
        out_file_ = unnamed_temp_file();
        // With together, both members hold the same descriptor; err() and the destructor compare
        // them so it is neither read apart nor closed twice.
        err_file_ = together ? out_file_ : unnamed_temp_file();
        // The stream gets its own duplicate, so fclose in the destructor closes only that one and
        // err_file_ stays open for read_back.
        const int err_dup = err_file_ >= 0 ? ::dup(err_file_) : -1;
        err_stream_ = err_dup >= 0 ? ::fdopen(err_dup, "w") : nullptr;
        // On this path saved_out_ stays -1 and saved_err_stream_ null, so the destructor restores
        // nothing it never changed.
        if (out_file_ < 0 || err_stream_ == nullptr) {
            if (err_dup >= 0 && err_stream_ == nullptr) {
                ::close(err_dup);
            }
            ADD_FAILURE() << "no temporary file for the console capture";
            return;
        }
        // Unbuffered, so each write to the replacement stderr reaches the file at once and nothing
        // is left to flush before reading back.
        std::setvbuf(err_stream_, nullptr, _IONBF, 0);
        saved_out_ = ::dup(STDOUT_FILENO);
        ::dup2(out_file_, STDOUT_FILENO);
        saved_err_stream_ = stderr;
        stderr = err_stream_; // the C library lets a program point its standard streams elsewhere
    }
    ~console_capture() {
        // Flushing before dup2 puts back the terminal keeps buffered output in the capture file.
        std::fflush(stdout);
        if (saved_out_ >= 0) {
            ::dup2(saved_out_, STDOUT_FILENO);
            ::close(saved_out_);
        }
        if (saved_err_stream_ != nullptr) {
            stderr = saved_err_stream_;
        }
        if (err_stream_ != nullptr) {
            std::fclose(err_stream_);
        }
        if (err_file_ >= 0 && err_file_ != out_file_) {
            ::close(err_file_);
        }
        if (out_file_ >= 0) {
            ::close(out_file_);
        }
    }
    console_capture(const console_capture&) = delete;
    console_capture& operator=(const console_capture&) = delete;

    // Everything written so far; call before the capture ends.
    std::string out() const {
        // Buffered stdio text reaches the descriptor only after a flush.
        std::fflush(stdout);
        return out_file_ >= 0 ? read_back(out_file_) : std::string();
    }
    std::string err() const {
        // Together, everything is already in out(), so err() is empty.
        return err_file_ >= 0 && err_file_ != out_file_ ? read_back(err_file_) : std::string();
    }

private:
    int out_file_ = -1;
    int err_file_ = -1;
    int saved_out_ = -1;
    std::FILE* err_stream_ = nullptr;
    std::FILE* saved_err_stream_ = nullptr;
};

} // namespace

std::string capture_stdout(const std::function<void()>& fn) {
    console_capture capture(true);
    fn();
    // The text is read while capture is still alive; its destructor runs after the return value is
    // built.
    return capture.out();
}

console_streams capture_streams(const std::function<void()>& fn) {
    console_capture capture(false);
    fn();
    return {capture.out(), capture.err()};
}

std::string run_with_stdout(const std::function<u8()>& fn, u8* result) {
    u8 r = 0;
    std::string text = capture_stdout([&] { r = fn(); });
    *result = r;
    return text;
}

std::string terminal_unsafe(std::string_view text) {
    const auto bad = [&](std::size_t at) {
        // Two upper-case hex digits of the byte, e.g. ESC at offset 3 gives "byte 0x1B at offset
        // 3".
        return "byte 0x" + std::string(1, "0123456789ABCDEF"[static_cast<u8>(text[at]) >> 4]) +
               std::string(1, "0123456789ABCDEF"[static_cast<u8>(text[at]) & 15]) + " at offset " +
               std::to_string(at);
    };
    std::size_t i = 0;
    while (i < text.size()) {
        const u8 b = static_cast<u8>(text[i]);
        if (b < 0x80) {
            // Only the line feed passes among C0 controls; tab and carriage return are reported.
            if ((b < 0x20 && b != '\n') || b == 0x7f) {
                return bad(i);
            }
            ++i;
            continue;
        }
        // RFC 3629: the lead byte gives the length and the least code point.
        std::size_t n = 0;
        u32 cp = 0;
        u32 least = 0;
        // C0 and C1 (always overlong), stray continuation bytes 80–BF as leads, and F5–FF (beyond
        // U+10FFFF) all fall to the else branch.
        if (b >= 0xc2 && b <= 0xdf) {
            n = 2;
            cp = b & 0x1f;
            least = 0x80;
        } else if (b >= 0xe0 && b <= 0xef) {
            n = 3;
            cp = b & 0x0f;
            least = 0x800;
        } else if (b >= 0xf0 && b <= 0xf4) {
            n = 4;
            cp = b & 0x07;
            least = 0x10000;
        } else {
            return bad(i);
        }
        // A sequence cut off by the end of the text is reported at its lead byte.
        if (i + n > text.size()) {
            return bad(i);
        }
        for (std::size_t k = 1; k < n; ++k) {
            const u8 c = static_cast<u8>(text[i + k]);
            if ((c & 0xc0) != 0x80) {
                return bad(i + k);
            }
            // E2 82 AC: cp starts at 0x2, becomes 0x82, then 0x20AC, which is at least 0x800 and
            // valid.
            cp = (cp << 6) | (c & 0x3f);
        }
        // Rejects overlong forms, code points past U+10FFFF, UTF-16 surrogates and the C1 controls
        // U+0080–U+009F (C2 80 to C2 9F).
        if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff) ||
            (cp >= 0x80 && cp <= 0x9f)) {
            return bad(i);
        }
        i += n;
    }
    return {};
}

int run_unprivileged(const std::function<int()>& check) {
    // Flushing before fork keeps the child from writing the parent's buffered text a second time.
    std::fflush(stdout);
    std::fflush(stderr);
    const bool root = ::geteuid() == 0;
    pid_t pid = ::fork();
    if (pid < 0) {
        ADD_FAILURE() << "cannot start a child for the unprivileged check";
        return -1;
    }
    if (pid == 0) {
        // Root's supplementary groups go too, so no group permission lets the check through.
        if (root) {
            const uid_t nobody = 65534;
            // setgroups and setgid must come before setuid, because after dropping the uid the
            // process may no longer change groups.
            if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
                // 255 tells the parent the drop failed, so a check must not return 255; _Exit
                // skips the test framework's exit handlers in the child.
                std::_Exit(255);
            }
        }
        int rc = check();
        // _Exit does not flush stdio, so the check's buffered output would otherwise be lost.
        std::fflush(stdout);
        std::_Exit(rc);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) {
        ADD_FAILURE() << "lost the child of the unprivileged check";
        return -1;
    }
    if (!WIFEXITED(status)) {
        ADD_FAILURE() << "the unprivileged check ended by signal " << WTERMSIG(status);
        return -1;
    }
    int rc = WEXITSTATUS(status);
    if (rc == 255) {
        ADD_FAILURE() << "the child could not drop to the unprivileged user";
        return -1;
    }
    return rc;
}

int run_shell(const std::string& command, std::string* out) {
    std::fflush(stdout);
    // Only the command's standard output is read; its standard error goes straight to the test's.
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) {
        return -1;
    }
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        text.append(buf, n);
    }
    int status = ::pclose(p);
    if (out != nullptr) {
        *out = text;
    }
    // pclose gives a wait status; a command ended by a signal yields -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string binary_dir() {
    // The environment variable wins over the build-time definition, which wins over ".".
    const char* env = std::getenv("TAMRO_BINARY_DIR");
    if (env != nullptr && *env != '\0') {
        return env;
    }
#ifdef TAMRO_BINARY_DIR
    return TAMRO_BINARY_DIR;
#else
    return ".";
#endif
}

scoped_env::scoped_env(const char* name) : name_(name) {
    // old_ tells an unset variable from one set to the empty string, so the destructor can restore
    // either.
    if (const char* old = std::getenv(name); old != nullptr) {
        old_ = old;
    }
}

// The delegating constructor saves the old value before setenv overwrites it.
scoped_env::scoped_env(const char* name, const std::string& value) : scoped_env(name) {
    ::setenv(name, value.c_str(), 1);
}

scoped_env::~scoped_env() {
    if (old_) {
        ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

void write_private(const std::string& path, std::string_view text) {
    write_file(path, text);
    // Permissions are narrowed only after writing, so the file briefly has the default mode.
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
}

} // namespace tamro_test
