// A generator's rounds computed on a second core, ahead of the core that
// draws them. Within a big chunk of the file loops nothing draws from the
// main generator depending on the data and nothing re-seeds it, so its rounds
// can be computed before they are asked for. Only the results cross to the
// drawing core; at detach the generator gets the state after the last round
// it took, so it is left exactly as if it had computed its rounds itself and
// the output is the same byte for byte.
//
// The two sides hand over in batches: a side that finds nothing to do sleeps
// in the kernel until the other has made a batch's worth of work for it, so
// that a waiting core costs nothing and wake-ups stay rare.
#pragma once

#include "crypt/crypt_isaac.h"
#include "fwk/fwk_secure.h"

#include <atomic>
#include <thread>

class generator_feed : public isaac_round_source {
public:
    // Rounds computed ahead at most.
    static constexpr u32 ring_rounds = 1024;
    // Once the drawing side has had to wait, it sleeps until this many rounds
    // are ready; the computing side, once the ring is full, until this many
    // slots are free again.
    static constexpr u32 drawer_batch = 64;
    static constexpr u32 producer_batch = 512;
    // The generator's state is kept after every this many rounds only; the
    // state after any other round is recomputed from the one before it, once,
    // at detach.
    static constexpr u32 snapshot_every = 16;
    // The drawing side tells the other side of the rounds it took this many
    // at a time (and before it sleeps).
    static constexpr u32 publish_every = 16;

    generator_feed();
    generator_feed(const generator_feed&) = delete;
    generator_feed& operator=(const generator_feed&) = delete;
    ~generator_feed();

    // Starts computing `g`'s rounds on another thread; `g` then draws from
    // them. False when the memory or the thread could not be had: `g` is
    // untouched and computes its own rounds as always. The memory is taken
    // at the first attach and kept, wiped, until the feed goes.
    bool attach(isaac_ctx* g);
    // Stops the other thread and gives the generator back its own state.
    void detach();

    // How often each side went to sleep since the feed was made.
    u64 drawer_sleeps() const { return drawer_sleeps_; }
    u64 producer_sleeps() const { return producer_sleeps_.load(std::memory_order_relaxed); }

private:
    struct ring;

    static void take(isaac_round_source* self, isaac_ctx* r);
    static const u32* lend(isaac_round_source* self);
    static void returned(isaac_round_source* self);

    const u32* next_results();
    void round_taken();
    void publish_taken();
    void rounds_ready();
    bool room_for(u32 round, u32& known_consumed);
    void produce();

    // A word on a cache line of its own, so that the two cores do not fight
    // over one line.
    struct alignas(64) shared_word {
        std::atomic<u32> value{0};
    };

    secure_locked<ring> ring_;
    std::thread producer_;
    shared_word produced_;        // rounds finished by the computing side
    shared_word consumed_;        // rounds taken by the drawing side
    shared_word drawer_asleep_;   // 1 while the drawing side sleeps or is about to
    shared_word producer_asleep_; // 1 while the computing side sleeps or is about to
    std::atomic<bool> stop_{false};
    isaac_ctx* g_ = nullptr;
    u32 taken_ = 0;          // rounds taken by the drawing side
    u32 published_ = 0;      // ... as last told to the other side
    u32 known_produced_ = 0; // rounds finished, as last read
    u64 drawer_sleeps_ = 0;
    std::atomic<u64> producer_sleeps_{0};
};
