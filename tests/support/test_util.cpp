#include "test_util.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace tamro_test {

std::unique_ptr<global_context> make_context() {
    std::unique_ptr<global_context> ctx;
    if (get_global_context(&ctx) == 0 || register_subcontext(ctx.get(), 0, get_fwk_context) == 0) {
        ADD_FAILURE() << "could not create a context";
    }
    return ctx;
}

temp_dir::temp_dir() {
    char tmpl[] = "/tmp/tamro_test_XXXXXX";
    char* p = ::mkdtemp(tmpl);
    if (p == nullptr) {
        ADD_FAILURE() << "mkdtemp failed";
        return;
    }
    path_ = p;
}

temp_dir::~temp_dir() {
    if (!path_.empty()) {
        std::error_code ec;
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

std::string capture_stdout(const std::function<void()>& fn) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::string run_with_stdout(const std::function<u8()>& fn, u8* result) {
    u8 r = 0;
    std::string text = capture_stdout([&] { r = fn(); });
    *result = r;
    return text;
}

int run_unprivileged(const std::function<int()>& check) {
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) {
        return -1;
    }
    if (pid == 0) {
        if (::geteuid() == 0) {
            const uid_t nobody = 65534;
            if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) {
                std::_Exit(255);
            }
        }
        int rc = check();
        std::fflush(stdout);
        std::_Exit(rc);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
        return -1;
    }
    int rc = WEXITSTATUS(status);
    return rc == 255 ? -1 : rc;
}

int run_shell(const std::string& command, std::string* out) {
    std::fflush(stdout);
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
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string binary_dir() {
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
    if (const char* old = std::getenv(name); old != nullptr) {
        old_ = old;
    }
}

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
    std::filesystem::permissions(path, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
}

} // namespace tamro_test
