#include "fwk/fwk_platform_startup.h"

#include "fwk/fwk_platform.h"

#include <cerrno>
#include <csignal>
#include <sys/resource.h>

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
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
        return errno;
    }
    return 0;
}
