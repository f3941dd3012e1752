#include "fwk/fwk_platform_dir.h"

#include "fwk/fwk_platform.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

int make_private_dir(const std::string& parent, const char* prefix, std::string& out) {
    std::string pattern = path_join(parent, std::string(prefix) + "XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
        return errno;
    }
    out.assign(name.data());
    return 0;
}

int remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec ? ec.value() : 0;
}
