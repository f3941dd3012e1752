#include "fwk/fwk_platform_startup.h"

#include "fwk/fwk_platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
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

// What the program's thread needs: its body, the signal mask it starts with
// and, once it ends, its result.
struct own_stack_run {
    const std::function<int()>* body = nullptr;
    sigset_t mask{};
    int result = 1;
};

void* run_body(void* arg) {
    auto* run = static_cast<own_stack_run*>(arg);
    ::pthread_sigmask(SIG_SETMASK, &run->mask, nullptr);
    run->result = (*run->body)();
    return nullptr;
}

// A thread attribute that is destroyed on every way out.
class thread_attr {
public:
    thread_attr() { err_ = ::pthread_attr_init(&attr_); }
    ~thread_attr() {
        if (err_ == 0) {
            ::pthread_attr_destroy(&attr_);
        }
    }
    thread_attr(const thread_attr&) = delete;
    thread_attr& operator=(const thread_attr&) = delete;
    int error() const { return err_; }
    pthread_attr_t* get() { return &attr_; }

private:
    pthread_attr_t attr_{};
    int err_ = 0;
};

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

int run_on_own_stack(std::size_t stack_bytes, std::size_t thread_stack_bytes,
                     const std::function<int()>& body, int& result) {
    // One heap for every thread, as when the first thread did the work: a
    // thread's heap of its own reserves 64 MiB of address space, which an
    // address-space limit may not have, and the library's fallback then leaves
    // allocations failing that the first thread's heap could take. (An
    // allocator that replaces the C library's has no such heaps and may
    // refuse the setting.)
    ::mallopt(M_ARENA_MAX, 1);
    {
        thread_attr others;
        if (others.error() != 0) {
            return others.error();
        }
        if (int err = ::pthread_attr_setstacksize(others.get(), thread_stack_bytes); err != 0) {
            return err;
        }
        if (int err = ::pthread_setattr_default_np(others.get()); err != 0) {
            return err;
        }
    }
    // The stack is the program's own mapping, below it one page that is never
    // mapped readable, so that going past its end is a fault and not a write
    // into whatever lies below.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t usable = (stack_bytes + page - 1) / page * page;
    const std::size_t mapped = usable + page;
    void* base = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        return errno;
    }
    const auto unmap = [&] { ::munmap(base, mapped); };
    if (::mprotect(base, page, PROT_NONE) != 0) {
        const int err = errno;
        unmap();
        return err;
    }
    thread_attr attr;
    int err = attr.error();
    if (err == 0) {
        err = ::pthread_attr_setstack(attr.get(), static_cast<char*>(base) + page, usable);
    }
    own_stack_run run;
    run.body = &body;
    sigset_t all;
    sigfillset(&all);
    if (err == 0) {
        err = ::pthread_sigmask(SIG_BLOCK, &all, &run.mask);
    }
    if (err != 0) {
        unmap();
        return err;
    }
    pthread_t thread{};
    err = ::pthread_create(&thread, attr.get(), run_body, &run);
    if (err == 0) {
        ::pthread_join(thread, nullptr);
    }
    // Signals come to this thread again: one that reached the process while
    // no thread took it (the program's thread had it blocked when it ended) is
    // delivered now, as it would have been then.
    ::pthread_sigmask(SIG_SETMASK, &run.mask, nullptr);
    unmap();
    if (err == 0) {
        result = run.result;
    }
    return err;
}
