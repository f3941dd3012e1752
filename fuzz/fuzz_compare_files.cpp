// Fuzz target of the baseline comparison: the input holds a root selector
// byte, then the actual log and the control log separated by the first line
// "=====" (the middle of the input when there is none). The comparison reads
// both logs from files and writes its difference file beside them.
#include "fwk/fwk_context.h"
#include "fwk/fwk_mem.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_dir.h"
#include "fwk/fwk_platform_files.h"
#include "utf/utf_compare.h"
#include "utf/utf_registry.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

namespace {

// A private directory for the logs, removed when the process ends normally.
class scratch {
public:
    scratch() {
        if (make_private_dir("/tmp", "tamro_fuzz_cf_", path_) != 0) {
            std::abort();
        }
    }
    ~scratch() { remove_tree(path_); }
    scratch(const scratch&) = delete;
    scratch& operator=(const scratch&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const scratch& scratch_dir() {
    static const scratch dir;
    return dir;
}

void write_log(const std::string& path, std::string_view text) {
    unique_file f;
    if (open_private_stream(path.c_str(), open_how::truncate, f) != 0) {
        std::abort();
    }
    if (!text.empty() && std::fwrite(text.data(), 1, text.size(), f.get()) != text.size()) {
        std::abort();
    }
    if (close_stream(f) != 0) {
        std::abort();
    }
}

void quiet_console() {
    static const bool done = [] {
        const char* show = std::getenv("TAMRO_FUZZ_SHOW_OUTPUT");
        if ((show == nullptr || *show == '\0' || *show == '0') &&
            std::freopen("/dev/null", "w", stdout) == nullptr) {
            std::abort();
        }
        return true;
    }();
    (void)done;
}

// Testing and control-generation roots: with and without a trailing '/',
// none, equal, and the two that make the substitution fail.
constexpr std::array<std::pair<const char*, const char*>, 8> root_pairs{{
    {"/t/root", "/c/gen"},
    {"/t/root/", "/c/gen"},
    {"/t/root", "/c/gen/"},
    {"/t/root/", "/c/gen/"},
    {"/t/root", ""},
    {"/same", "/same"},
    {"", "/c/gen"},
    {"/t/root", "/"},
}};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quiet_console();
    if (size == 0) {
        return 0;
    }
    const auto& [testing_root, control_root] = root_pairs[data[0] % root_pairs.size()];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    constexpr std::string_view separator = "\n=====\n";
    std::string_view actual;
    std::string_view control;
    if (const std::size_t at = rest.find(separator); at != std::string_view::npos) {
        actual = rest.substr(0, at + 1);
        control = rest.substr(at + separator.size());
    } else {
        actual = rest.substr(0, rest.size() / 2);
        control = rest.substr(rest.size() / 2);
    }
    const std::string& dir = scratch_dir().path();
    const std::string actual_path = path_join(dir, "actual.log");
    const std::string control_path = path_join(dir, "control.log");
    const std::string diffs_path = path_join(dir, "diffs.log");
    write_log(actual_path, actual);
    write_log(control_path, control);

    std::unique_ptr<global_context> ctx;
    if (get_global_context(&ctx) == 0 ||
        register_subcontext(ctx.get(), fwk_slot, get_fwk_context) == 0 ||
        register_subcontext(ctx.get(), utf_slot, get_utf_context) == 0) {
        std::abort();
    }
    get_utf(ctx.get())->testing_root_dir = testing_root;
    get_utf(ctx.get())->ctrl_gen_root_dir = control_root;
    u8 equal = 0;
    const u8 ran = compare_files(ctx.get(), actual_path.c_str(), control_path.c_str(),
                                 diffs_path.c_str(), &equal);
    // Identical logs are always equal, whatever the roots.
    if (actual == control && (ran == 0 || equal == 0)) {
        std::abort();
    }
    free_mem_blocks(ctx.get());
    free_global_context(&ctx);
    return 0;
}
