#include "fwk/fwk_platform_dir.h"

#include "fwk/fwk_platform.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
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
                     unlink_on_signal& guard) {
    const cleanup_signals_held held;
    if (int err = make_private_dir(parent, prefix, out); err != 0) {
        return err;
    }
    if (int err = guard.add_tree(out); err != 0) {
        ::rmdir(out.c_str());
        out.clear();
        return err;
    }
    return 0;
}

private_dir::~private_dir() {
    // Emptied through the descriptor the guard holds, and its name removed
    // only while that still names it: a directory that has taken the name
    // meanwhile is another's, and stays with everything in it.
    guard_.remove_now();
}

int private_dir::make(const std::string& parent, const char* prefix) {
    const int err = make_private_dir(parent, prefix, path_, guard_);
    if (err != 0) {
        path_.clear();
    }
    return err;
}

// Entries are read with the system call into a buffer on the stack, not
// through opendir: a directory must go also when the heap is exhausted (a
// failed run cleaning up after itself) and at a signal. Passes over the
// directory until one finds nothing more, since removing entries while reading
// may skip some.
int empty_directory(int dir) {
    alignas(8) char buf[4096];
    int first_error = 0;
    for (bool removed = true; removed;) {
        removed = false;
        if (::lseek(dir, 0, SEEK_SET) < 0) {
            return errno;
        }
        for (;;) {
            const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
            if (n < 0) {
                return errno;
            }
            if (n == 0) {
                break;
            }
            for (long off = 0; off < n;) {
                const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
                off += e->d_reclen;
                if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
                    continue;
                }
                int err = 0;
                if (::unlinkat(dir, e->d_name, 0) != 0) {
                    err = errno;
                    if (err == EISDIR || err == EPERM) {
                        // A directory: emptied through its own descriptor, then removed.
                        const int sub = ::openat(dir, e->d_name,
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                        if (sub < 0) {
                            // Not a directory after all (an immutable file, one
                            // in a sticky directory): why the unlink failed is
                            // the reason.
                            err = errno == ENOTDIR ? err : errno;
                        } else {
                            err = empty_directory(sub);
                            ::close(sub);
                        }
                        if (err == 0 && ::unlinkat(dir, e->d_name, AT_REMOVEDIR) != 0) {
                            err = errno;
                        }
                    }
                }
                if (err == 0) {
                    removed = true;
                } else if (err != ENOENT && first_error == 0) {
                    first_error = err;
                }
            }
        }
        if (first_error != 0) {
            return first_error;
        }
    }
    return 0;
}

int remove_tree(const std::string& path) {
    const int dir = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) {
        const int err = errno;
        if (err == ENOENT) {
            return 0;
        }
        // Not a directory (or a link to one): the name itself goes.
        if (err == ENOTDIR || err == ELOOP) {
            return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
        }
        return err;
    }
    const int err = empty_directory(dir);
    ::close(dir);
    if (err != 0) {
        return err;
    }
    return ::rmdir(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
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

int directory_lock::take(const char* path, const std::function<void()>& before_wait) {
    fd_.reset();
    // Read-only is enough for flock, and the directory needs no more.
    unique_fd dir(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        return errno;
    }
    int rc = 0;
    while ((rc = ::flock(dir.get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (rc != 0 && errno == EWOULDBLOCK) {
        if (!before_wait) {
            return EWOULDBLOCK;
        }
        before_wait();
        while ((rc = ::flock(dir.get(), LOCK_EX)) != 0 && errno == EINTR) {
        }
    }
    if (rc != 0) {
        return errno;
    }
    fd_ = std::move(dir);
    return 0;
}

bool lock_not_supported_error(int err) {
    return err == EOPNOTSUPP || err == ENOSYS || err == ENOLCK || err == EINVAL;
}
