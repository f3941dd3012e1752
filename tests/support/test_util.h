// Shared fixtures for the tests: a fresh context, a private temporary directory,
// captured console output and checks run as an unprivileged user.
#pragma once

#include "fwk/fwk_context.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tamro_test {

// A global context with the framework subcontext registered.
std::unique_ptr<global_context> make_context();

// A directory under /tmp removed with everything in it when the object goes.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const;

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, std::string_view data);

// Runs `fn` with the console captured and returns what it printed: standard
// output and standard error (where the error reports go) together, in the
// order written.
std::string capture_stdout(const std::function<void()>& fn);

// The same, with the result of `fn` in `*result`.
std::string run_with_stdout(const std::function<u8()>& fn, u8* result);

// Runs `fn` with standard output and standard error captured apart.
struct console_streams {
    std::string out;
    std::string err;
};
console_streams capture_streams(const std::function<void()>& fn);

// Empty when `text` could reach a terminal as it is: valid UTF-8 with no
// control character (C0, DEL or C1) but the line feed. Otherwise names the
// first offending byte and its offset.
std::string terminal_unsafe(std::string_view text);

// Runs `check` in a child process as an unprivileged user (nobody, without
// groups, when the tests run as root; an ordinary user as itself) and returns
// the child's exit code (the check's return value). When the check cannot run
// so (no child, no dropping of privileges, a death by signal) the test fails
// and the result is -1.
int run_unprivileged(const std::function<int()>& check);

// Runs a shell command line and returns its exit status; stdout into `out` when given.
int run_shell(const std::string& command, std::string* out = nullptr);

// The build directory, where the programs are.
std::string binary_dir();

// Puts an environment variable back as it was when the object goes; with a
// value, sets it for the scope.
class scoped_env {
public:
    explicit scoped_env(const char* name);
    scoped_env(const char* name, const std::string& value);
    ~scoped_env();
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Writes `text` to `path`, readable and writable by the owner only.
void write_private(const std::string& path, std::string_view text);

// Runs the body in `dir` as the current directory and goes back afterwards.
class in_directory {
public:
    explicit in_directory(const std::string& dir) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~in_directory() { std::filesystem::current_path(saved_); }
    in_directory(const in_directory&) = delete;
    in_directory& operator=(const in_directory&) = delete;

private:
    std::filesystem::path saved_;
};

} // namespace tamro_test
