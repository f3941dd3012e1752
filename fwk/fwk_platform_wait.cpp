#include "fwk/fwk_platform_wait.h"

#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

// The kernel sleeps on the address of a 32-bit word: the atomic must be that
// word and nothing else.
static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free,
              "a futex word must be a plain 32-bit atomic");

namespace {

long futex(const std::atomic<u32>& word, int op, u32 value) {
    // The word is only read or compared by the kernel, never written.
    auto* at = const_cast<u32*>(reinterpret_cast<const volatile u32*>(&word));
    return ::syscall(SYS_futex, at, op, value, nullptr, nullptr, 0);
}

} // namespace

void wait_while_word_is(const std::atomic<u32>& word, u32 expected) {
    // EAGAIN (the word changed), EINTR (a signal) and a wake-up all return
    // to the caller, which tests its condition again.
    (void)futex(word, FUTEX_WAIT_PRIVATE, expected);
}

void wake_word_waiters(std::atomic<u32>& word) {
    (void)futex(word, FUTEX_WAKE_PRIVATE, static_cast<u32>(INT_MAX));
}
