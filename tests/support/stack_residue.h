// What a routine leaves behind in the stack memory below its caller once it
// has returned: the check that its temporaries holding key material were wiped.
#pragma once

#include "fwk/fwk_types.h"

#include <functional>
#include <vector>

namespace tamro_test {

// Runs `fn` a few frames below this call and returns the 32-bit words found
// afterwards in the stack memory those frames used (16 KiB of it). `fn` runs
// twice, the first time to bind the library calls it makes, so it must give
// the same result when run again.
std::vector<u32> stack_words_left_by(const std::function<void()>& fn);

// How many of the words are in `secrets`.
std::size_t count_secret_words(const std::vector<u32>& words, const std::vector<u32>& secrets);

} // namespace tamro_test
