#include "fwk/fwk_platform_dir.h"

#include "fwk/fwk_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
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

int make_private_dir(const std::string& parent, const char* prefix, std::string& out,
                     unlink_on_signal& guard, std::initializer_list<std::string_view> names) {
    const cleanup_signals_held held;
    const int err = make_private_dir(parent, prefix, out);
    if (err == 0) {
        guard.add_directory(out, names);
    }
    return err;
}

int remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    return ec ? ec.value() : 0;
}

int read_directory_names(const char* path, secure_vector<char>& names,
                         std::vector<std::size_t>& offsets) {
    names.clear();
    offsets.clear();
    DIR* d = ::opendir(path);
    if (d == nullptr) {
        return errno;
    }
    int err = 0;
    for (;;) {
        errno = 0;
        const struct dirent* e = ::readdir(d);
        if (e == nullptr) {
            err = errno;
            break;
        }
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
            continue;
        }
        offsets.push_back(names.size());
        names.insert(names.end(), e->d_name, e->d_name + std::strlen(e->d_name) + 1);
    }
    ::closedir(d);
    if (err != 0) {
        names.wipe();
        names.clear();
        offsets.clear();
        return err;
    }
    // strcmp compares as unsigned bytes.
    std::sort(offsets.begin(), offsets.end(), [&names](std::size_t a, std::size_t b) {
        return std::strcmp(&names[a], &names[b]) < 0;
    });
    return 0;
}
