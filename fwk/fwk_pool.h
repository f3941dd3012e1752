// Building blocks of the object pools: free lists of fixed-size records carved
// from memory blocks. Every pool (hash nodes, hash tables, keyfile names and
// candidates, unit-test elements) takes, returns and counts its records the
// same way.
#pragma once

#include "fwk/fwk_mem.h"

#include <new>

// Takes the last element of a singly linked free list (walking from the first).
template <class T>
T* take_last(T*& first, T*& last) {
    T* prev = nullptr;
    T* cur = first;
    while (cur->next != nullptr) {
        prev = cur;
        cur = cur->next;
    }
    if (prev == nullptr) {
        first = nullptr;
        last = nullptr;
    } else {
        prev->next = nullptr;
        last = prev;
    }
    cur->next = nullptr;
    return cur;
}

// Appends the chain first..last at the end of a free list.
template <class T>
void append_chain(T*& list_first, T*& list_last, T* first, T* last) {
    if (list_first == nullptr) {
        list_first = first;
    } else {
        list_last->next = first;
    }
    list_last = last;
}

// Gives the chain first..last back to a pool's free list: each element is
// poisoned (under AddressSanitizer) before it joins the list, so that a use
// after it went back is reported. Free lists only: an in-use list takes
// append_chain.
template <class T>
void return_to_pool(T*& list_first, T*& list_last, T* first, T* last) {
    for (T* p = first; p != nullptr; p = p->next) {
        pool_element_released(p);
        if (p == last) {
            break;
        }
    }
    append_chain(list_first, list_last, first, last);
}

// Takes the last element of a pool's free list, usable again.
template <class T>
T* take_from_pool(T*& first, T*& last) {
    T* element = take_last(first, last);
    pool_element_taken(element);
    return element;
}

// Counts the elements of a singly linked list.
template <class T>
u32 chain_length(const T* first) {
    u32 n = 0;
    for (const T* p = first; p != nullptr; p = p->next) {
        ++n;
    }
    return n;
}

enum class chain_state { empty, valid, invalid };

// Checks a chain handed back to a pool: both ends null (nothing to give back),
// or both set with nothing after the last. A bad chain is reported under the
// routine's name.
template <class T>
chain_state check_returned_chain(global_context* ctx, const T* first, const T* last,
                                 const char* routine) {
    if (first == nullptr && last == nullptr) {
        return chain_state::empty;
    }
    if (first == nullptr || last == nullptr) {
        fwk_errorf(ctx, "Last and first must both be null or not null in %s()", routine);
        return chain_state::invalid;
    }
    if (last->next != nullptr) {
        fwk_errorf(ctx, "Next pointer of last block must be null in %s()", routine);
        return chain_state::invalid;
    }
    return chain_state::valid;
}

// Takes a new memory block for a pool and constructs `count` records of T in
// it, linked in order; nullptr when no block could be had.
template <class T>
T* carve_pool_block(global_context* ctx, u8 type, u32 count, mem_block_callback_fn callback) {
    memory_block* block = nullptr;
    if (get_mem_block(ctx, &block) == 0) {
        return nullptr;
    }
    block->type = type;
    block->count = static_cast<u16>(count);
    block->callback = callback;
    auto* recs = static_cast<T*>(block->data);
    for (u32 i = 0; i < count; ++i) {
        T* r = new (&recs[i]) T{};
        r->next = i + 1 < count ? &recs[i + 1] : nullptr;
    }
    return recs;
}
