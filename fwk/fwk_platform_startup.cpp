#include "fwk/fwk_platform_startup.h"

#include "fwk/fwk_platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

int set_signal_action(int sig, void (*action)(int)) {
    struct sigaction act {};
    act.sa_handler = action;
    sigemptyset(&act.sa_mask);
    if (::sigaction(sig, &act, nullptr) != 0) {
        return errno;
    }
    return 0;
}

int ignore_signal(int sig) {
    return set_signal_action(sig, SIG_IGN);
}

} // namespace

int open_closed_standard_descriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is the closed one: those below it are open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened < 0) {
            return errno;
        }
        if (opened != fd) {
            const int err = ::dup2(opened, fd) < 0 ? errno : 0;
            ::close(opened);
            if (err != 0) {
                return err;
            }
        }
    }
    return 0;
}

int switch_off_core_dumps() {
    // Soft and hard limit go to zero, so that nothing in the process can raise
    // the soft limit again; the read-back proves both took.
    if (int err = disable_core_dumps(); err != 0) {
        return err;
    }
    return core_dumps_are_off() ? 0 : EPERM;
}

bool core_dumps_are_off() {
    struct rlimit now {};
    if (::getrlimit(RLIMIT_CORE, &now) != 0) {
        return false;
    }
    return now.rlim_cur == 0 && now.rlim_max == 0;
}

int ignore_broken_pipe_signal() {
    return ignore_signal(SIGPIPE);
}

int ignore_file_size_signal() {
    return ignore_signal(SIGXFSZ);
}

int default_child_signal() {
    // Without SA_NOCLDWAIT as well: no child is reaped by the system.
    return set_signal_action(SIGCHLD, SIG_DFL);
}
