// Buffers for secrets. Every passphrase, keyspace, pad and plaintext piece lives
// in one of these types, so it is wiped on every way out of its scope.
#pragma once

#include "fwk/fwk_platform.h"

#include <array>
#include <cstddef>
#include <new>
#include <openssl/crypto.h>
#include <span>
#include <type_traits>
#include <vector>

// Wipes memory in a way the compiler may not drop.
inline void secure_wipe(void* p, std::size_t n) {
    if (p != nullptr && n != 0) {
        OPENSSL_cleanse(p, n);
    }
}

template <class T>
void secure_wipe(std::span<T> s) {
    secure_wipe(static_cast<void*>(s.data()), s.size_bytes());
}

// Allocator that wipes a block before it is returned to the heap.
template <class T>
struct wiping_allocator {
    using value_type = T;
    wiping_allocator() noexcept = default;
    template <class U>
    wiping_allocator(const wiping_allocator<U>&) noexcept {}
    T* allocate(std::size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, std::size_t n) noexcept {
        secure_wipe(p, n * sizeof(T));
        std::allocator<T>{}.deallocate(p, n);
    }
    template <class U>
    bool operator==(const wiping_allocator<U>&) const noexcept {
        return true;
    }
};

// A growable secret buffer; its whole capacity is wiped when it is released.
// Call wipe() to clear the contents earlier while keeping the buffer.
template <class T>
class secure_vector : public std::vector<T, wiping_allocator<T>> {
    using base = std::vector<T, wiping_allocator<T>>;

public:
    using base::base;
    void wipe() noexcept { secure_wipe(this->data(), this->capacity() * sizeof(T)); }
};

using secure_bytes = secure_vector<unsigned char>;

// A fixed-size secret array (no heap): wiped when it goes out of scope.
template <class T, std::size_t N>
struct secure_array : std::array<T, N> {
    secure_array() : std::array<T, N>{} {}
    secure_array(const secure_array&) = default;
    secure_array& operator=(const secure_array&) = default;
    ~secure_array() { wipe(); }
    void wipe() noexcept { secure_wipe(this->data(), sizeof(T) * N); }
};

// Wipes a plain object or array it guards when the scope ends (for secrets that
// must live in a fixed record layout).
template <class T>
class wipe_on_exit {
    static_assert(std::is_trivially_copyable_v<T>, "only plain records can be wiped in place");

public:
    explicit wipe_on_exit(T& obj) noexcept : obj_(obj) {}
    wipe_on_exit(const wipe_on_exit&) = delete;
    wipe_on_exit& operator=(const wipe_on_exit&) = delete;
    ~wipe_on_exit() { secure_wipe(&obj_, sizeof(T)); }

private:
    T& obj_;
};

// One record of secrets in memory of its own, locked into RAM where the
// system allows (see locked_pages): for working state too big for the stack
// that must not reach the swap. The record starts zeroed (its members'
// initialisers then apply) and is destroyed and wiped when the object goes, on
// every way out of the scope that owns it. It must hold its data in place (no
// pointers to other memory), so that wiping its bytes wipes its secrets.
template <class T>
class secure_locked {
public:
    secure_locked() = default;
    secure_locked(const secure_locked&) = delete;
    secure_locked& operator=(const secure_locked&) = delete;
    ~secure_locked() {
        if (obj_ != nullptr) {
            obj_->~T();
            obj_ = nullptr;
        }
    }
    // Returns 0 or the error number of the allocation.
    int allocate() {
        int err = pages_.allocate(sizeof(T));
        if (err == 0) {
            obj_ = ::new (pages_.data()) T;
        }
        return err;
    }
    T* get() const { return obj_; }
    T* operator->() const { return obj_; }
    T& operator*() const { return *obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    bool locked() const { return pages_.locked(); }
    // Zeroes the record's bytes; it stays usable (its arrays all zero).
    void wipe() noexcept {
        if (obj_ != nullptr) {
            secure_wipe(static_cast<void*>(obj_), sizeof(T));
        }
    }

private:
    locked_pages pages_;
    T* obj_ = nullptr;
};
