// The kernel's random bytes reach the state result file and come back from it
// without a copy left behind in freed memory. Every heap block the program
// frees is searched for the random text before it goes back, which is why
// this check is an executable of its own.
#include "fwk/fwk_context.h"
#include "fwk/fwk_platform.h"
#include "fwk/fwk_secure.h"
#include "fwk/fwk_sysinfo.h"
#include "support/test_util.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <malloc.h>
#include <new>
#include <string>

namespace {

// The hex text of the random bytes, set while a check is on.
std::atomic<const char*> watched{nullptr};
std::atomic<int> freed_with_secret{0};

void check_block(void* p, std::size_t n) {
    const char* needle = watched.load();
    if (p == nullptr || needle == nullptr) {
        return;
    }
    const std::size_t len = std::strlen(needle);
    if (n >= len && ::memmem(p, n, needle, len) != nullptr) {
        ++freed_with_secret;
    }
}

void* allocate(std::size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void release(void* p) {
    if (p != nullptr) {
        check_block(p, ::malloc_usable_size(p));
    }
    std::free(p);
}

} // namespace

void* operator new(std::size_t n) {
    return allocate(n);
}
void* operator new[](std::size_t n) {
    return allocate(n);
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    release(p);
}

using namespace tamro_test;

TEST(sysinfo_random_text, leaves_no_copy_in_freed_memory_on_its_way_through_the_file) {
    temp_dir out_dir;
    temp_dir empty;
    sysinfo_sources src;
    src.root = empty.path();
    src.random_bytes = [](std::span<unsigned char> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = static_cast<unsigned char>(0x5A ^ (i * 29));
        }
        return 0;
    };
    // The first 32 hex digits of those bytes (upper case, as the file has them).
    std::string needle;
    for (std::size_t i = 0; i < 16; ++i) {
        needle += strprintf("%02X", static_cast<unsigned>(0x5A ^ (i * 29)) & 0xFF);
    }
    auto ctx = make_context();
    std::string info;
    freed_with_secret = 0;
    watched = needle.c_str();
    ASSERT_EQ(irrg_run_sys_query(ctx.get(), QRY_SYSTEM_STATE_INFO, out_dir.path().c_str(), src), 1);
    ASSERT_EQ(irrg_get_sys_info(ctx.get(), QRY_SYSTEM_STATE_INFO, &info, nullptr, nullptr, nullptr,
                                16384, 0, nullptr, out_dir.path().c_str()),
              1);
    const bool read_back = info.find(needle) != std::string::npos;
    // The caller wipes what it was given, as the seeding does.
    secure_wipe(info.data(), info.capacity());
    info = std::string();
    watched = nullptr;
    EXPECT_TRUE(read_back);
    EXPECT_EQ(freed_with_secret.load(), 0);
}
