// Fixed-width names used throughout the suite. Every hash, checksum, generator
// and modulo computation is done in 32-bit arithmetic: a wider intermediate
// would silently change keys and names.
#pragma once

#include <cstdint>
#include <limits>

using u8 = std::uint8_t;
using s8 = std::int8_t;
using u16 = std::uint16_t;
using s16 = std::int16_t;
using u32 = std::uint32_t;
using s32 = std::int32_t;
using u64 = std::uint64_t;
using s64 = std::int64_t;

// Key derivation counts a fraction in extended precision; the x87 80-bit format
// with its 64-bit significand is what the stored files were made with.
static_assert(std::numeric_limits<long double>::digits == 64,
              "long double must be the 80-bit extended format");
