#include "support/stack_residue.h"

#include <algorithm>

namespace tamro_test {

namespace {

constexpr std::size_t residue_words = 4096;

// Clears the same memory first, so that only what `fn` leaves is found.
__attribute__((noinline, no_sanitize_address)) void clear_dead_frame() {
    [[maybe_unused]] volatile u32 area[residue_words];
    for (std::size_t i = 0; i < residue_words; ++i) {
        area[i] = 0;
    }
}

__attribute__((noinline)) void run_below(const std::function<void()>& fn) {
    fn();
    asm volatile("" ::: "memory");
}

// Reads its own uninitialised frame: that is the memory the routine run just
// before used. Not instrumented, so that the sanitizers let it look.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((noinline, no_sanitize_address)) void copy_dead_frame(u32* out) {
    volatile u32 area[residue_words];
    for (std::size_t i = 0; i < residue_words; ++i) {
        out[i] = area[i];
    }
}
#pragma GCC diagnostic pop

} // namespace

std::vector<u32> stack_words_left_by(const std::function<void()>& fn) {
    std::vector<u32> words(residue_words);
    // A first run binds every library call the routine makes: the lazy binder
    // saves all vector registers on the stack, whatever they held.
    run_below(fn);
    clear_dead_frame();
    run_below(fn);
    copy_dead_frame(words.data());
    return words;
}

std::size_t count_secret_words(const std::vector<u32>& words, const std::vector<u32>& secrets) {
    std::vector<u32> sorted = secrets;
    std::sort(sorted.begin(), sorted.end());
    std::size_t n = 0;
    for (u32 w : words) {
        if (std::binary_search(sorted.begin(), sorted.end(), w)) {
            ++n;
        }
    }
    return n;
}

} // namespace tamro_test
