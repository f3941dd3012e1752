// Sleeping until another thread of the process says so: for hand-overs
// between threads where a wait may last long enough that burning a core on it
// would take time from everything else on the machine.
#pragma once

#include "fwk/fwk_types.h"

#include <atomic>

// Sleeps while `word` holds `expected`, until wake_word_waiters is called on
// it. May return early (spuriously, or at once when the word no longer holds
// `expected`), so the caller tests its condition again after every return.
void wait_while_word_is(const std::atomic<u32>& word, u32 expected);

// Wakes every thread sleeping in wait_while_word_is on `word`. The caller
// changes the word before it wakes, so that a waiter that had not gone to
// sleep yet does not sleep at all.
void wake_word_waiters(std::atomic<u32>& word);
