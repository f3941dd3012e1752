#include "crypt/crypt_feed.h"

#include "fwk/fwk_platform.h"
#include "fwk/fwk_platform_wait.h"

#include <algorithm>

namespace {

constexpr u32 snapshot_count = generator_feed::ring_rounds / generator_feed::snapshot_every + 16;

// Sleeps while `flag` is 1, until the other side clears it; before going to
// sleep, `done` is asked once more after the flag is raised, so that a
// condition the other side made true just before it looked at the flag is
// not slept through.
template <class Done>
void sleep_until(std::atomic<u32>& flag, Done done) {
    for (;;) {
        flag.store(1, std::memory_order_seq_cst);
        if (done()) {
            break;
        }
        wait_while_word_is(flag, 1);
    }
    flag.store(0, std::memory_order_relaxed);
}

// Wakes the other side when it sleeps and what it waits for is there.
template <class Ready>
void wake_if(std::atomic<u32>& flag, Ready ready) {
    if (flag.load(std::memory_order_seq_cst) != 0 && ready()) {
        flag.store(0, std::memory_order_seq_cst);
        wake_word_waiters(flag);
    }
}

void prefetch_round(const u32* results, bool for_write) {
    const auto* at = reinterpret_cast<const char*>(results);
    for (std::size_t k = 0; k < isaac_words * sizeof(u32); k += 64) {
        if (for_write) {
            __builtin_prefetch(at + k, 1, 3);
        } else {
            __builtin_prefetch(at + k, 0, 3);
        }
    }
}

} // namespace

// Generator output computed ahead: key material, so in locked, wiped memory.
struct generator_feed::ring {
    std::array<u32, isaac_words> results[ring_rounds]; // round p in results[p % ring_rounds]
    isaac_ctx snapshots[snapshot_count]; // the state after k * every rounds, k % snapshot_count
    isaac_ctx ahead;                     // the computing side's generator
    isaac_ctx replay;                    // the state for detach, recomputed
};

// Enough snapshots that the one detach needs is never overwritten: the
// computing side is at most ring_rounds ahead of the drawing side.
static_assert(snapshot_count * generator_feed::snapshot_every >=
              generator_feed::ring_rounds + 2 * generator_feed::snapshot_every);
static_assert(generator_feed::drawer_batch <= generator_feed::ring_rounds &&
              generator_feed::producer_batch <= generator_feed::ring_rounds &&
              generator_feed::publish_every <= generator_feed::producer_batch);

generator_feed::generator_feed() {
    next = &take;
    borrow = &lend;
    give_back = &returned;
}

generator_feed::~generator_feed() {
    detach();
}

bool generator_feed::attach(isaac_ctx* g) {
    detach();
    if (!ring_ && ring_.allocate() != 0) {
        return false;
    }
    isaac_copy_state(*g, ring_->ahead);
    isaac_copy_state(*g, ring_->snapshots[0]);
    produced_.value.store(0, std::memory_order_relaxed);
    consumed_.value.store(0, std::memory_order_relaxed);
    drawer_asleep_.value.store(0, std::memory_order_relaxed);
    producer_asleep_.value.store(0, std::memory_order_relaxed);
    stop_.store(false, std::memory_order_relaxed);
    taken_ = 0;
    published_ = 0;
    known_produced_ = 0;
    try {
        // The producer holds the clean-up signals back for good: they reach
        // the thread that makes the guards.
        const cleanup_signals_held held;
        producer_ = std::thread([this] { produce(); });
    } catch (...) {
        return false;
    }
    g_ = g;
    g->source = this;
    return true;
}

void generator_feed::detach() {
    if (producer_.joinable()) {
        stop_.store(true, std::memory_order_seq_cst);
        wake_if(producer_asleep_.value, [] { return true; });
        producer_.join();
    }
    if (g_ == nullptr) {
        return;
    }
    if (taken_ > 0) {
        // From the last snapshot at or before the round taken last, the
        // remaining rounds once more.
        const u32 base = taken_ / snapshot_every * snapshot_every;
        isaac_ctx& replay = ring_->replay;
        isaac_copy_state(ring_->snapshots[(base / snapshot_every) % snapshot_count], replay);
        for (u32 k = base; k < taken_; ++k) {
            isaac_refill(&replay);
        }
        isaac_copy_state(replay, *g_);
    }
    g_->source = nullptr;
    g_ = nullptr;
}

void generator_feed::take(isaac_round_source* self, isaac_ctx* r) {
    auto* me = static_cast<generator_feed*>(self);
    std::copy_n(me->next_results(), isaac_words, r->randrsl.begin());
    me->round_taken();
}

const u32* generator_feed::lend(isaac_round_source* self) {
    return static_cast<generator_feed*>(self)->next_results();
}

void generator_feed::returned(isaac_round_source* self) {
    static_cast<generator_feed*>(self)->round_taken();
}

// The results of the next round, once the other side has them.
const u32* generator_feed::next_results() {
    const u32 c = taken_;
    rounds_ready();
    // The ones after were written on the other core too: have them on their
    // way here while these are drawn.
    if (known_produced_ - c >= 2) {
        prefetch_round(ring_->results[(c + 1) % ring_rounds].data(), false);
    }
    return ring_->results[c % ring_rounds].data();
}

// Its slot may be written again. The other side learns it a few rounds at a
// time: a counter that both cores wrote and read at every round would move
// its cache line between them at every round.
void generator_feed::round_taken() {
    if (++taken_ - published_ >= publish_every) {
        publish_taken();
    }
}

void generator_feed::publish_taken() {
    const u32 c = taken_;
    published_ = c;
    consumed_.value.store(c, std::memory_order_seq_cst);
    wake_if(producer_asleep_.value, [this, c] {
        return produced_.value.load(std::memory_order_relaxed) - c <= ring_rounds - producer_batch;
    });
}

// Makes sure at least one more round than taken is finished. The other
// side's counter is read only when the rounds known to be finished are used
// up; having caught up with the other side, this side sleeps until a whole
// batch is there.
void generator_feed::rounds_ready() {
    if (known_produced_ != taken_) {
        return;
    }
    known_produced_ = produced_.value.load(std::memory_order_acquire);
    if (known_produced_ != taken_) {
        return;
    }
    // Asleep, this side must have told the other every round it took.
    publish_taken();
    ++drawer_sleeps_;
    sleep_until(drawer_asleep_.value, [this] {
        known_produced_ = produced_.value.load(std::memory_order_seq_cst);
        return known_produced_ - taken_ >= drawer_batch;
    });
}

// Whether round `round` may be computed: its slot is free (the ring not full)
// and the feed not stopped. `known_consumed` is the other side's count as
// last read. Having filled the ring, this side sleeps until a batch of slots
// is free again.
bool generator_feed::room_for(u32 round, u32& known_consumed) {
    if (stop_.load(std::memory_order_relaxed)) {
        return false;
    }
    if (round - known_consumed < ring_rounds) {
        return true;
    }
    known_consumed = consumed_.value.load(std::memory_order_acquire);
    if (round - known_consumed < ring_rounds) {
        return true;
    }
    producer_sleeps_.fetch_add(1, std::memory_order_relaxed);
    bool stopped = false;
    sleep_until(producer_asleep_.value, [this, round, &stopped, &known_consumed] {
        stopped = stop_.load(std::memory_order_seq_cst);
        known_consumed = consumed_.value.load(std::memory_order_seq_cst);
        return stopped || round - known_consumed <= ring_rounds - producer_batch;
    });
    return !stopped;
}

void generator_feed::produce() {
    ring& r = *ring_;
    isaac_ctx& ahead = r.ahead;
    u32 known_consumed = 0;
    for (u32 p = 0; room_for(p, known_consumed); ++p) {
        // The next slot was last read on the other core: ask for it now.
        prefetch_round(r.results[(p + 1) % ring_rounds].data(), true);
        isaac_refill_to(&ahead, r.results[p % ring_rounds].data());
        // Kept before the round counts as finished, so that detach finds the
        // state after every finished multiple of snapshot_every rounds.
        if ((p + 1) % snapshot_every == 0) {
            isaac_copy_state(ahead, r.snapshots[((p + 1) / snapshot_every) % snapshot_count]);
        }
        produced_.value.store(p + 1, std::memory_order_seq_cst);
        wake_if(drawer_asleep_.value, [this, p] {
            return p + 1 - consumed_.value.load(std::memory_order_relaxed) >= drawer_batch;
        });
    }
}
