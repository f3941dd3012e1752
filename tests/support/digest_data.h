// Message data for the checksum and Table Hash tests, described the way the
// vector generators in tests/data write it.
#pragma once

#include "fwk/fwk_types.h"

#include <cstddef>
#include <string>
#include <vector>

namespace tamro_test {

// byte i = (i * 131 + 17) mod 256, as the vector generators write it
std::vector<u8> pattern(std::size_t n);

// Top bytes of xorshift32 steps: bytes without a short period, so that a part
// taken from the wrong offset shows.
std::vector<u8> noise(std::size_t n);

// pat:N, rnd:N, zero:N or hex:..., as the vector generators write them.
std::vector<u8> message(const std::string& desc);

// The engines refuse a null data pointer even for no data; an empty vector
// may have none.
const u8* ptr(const std::vector<u8>& b);

} // namespace tamro_test
