#include "crypt/crypt_feed.h"

#include "support/crypt_fixture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

// The same generator: the same state, the same count of unread results and
// the same unread results (results already read are never read again).
bool same_generator(const isaac_ctx& x, const isaac_ctx& y) {
    if (x.randmem != y.randmem || x.randa != y.randa || x.randb != y.randb || x.randc != y.randc ||
        x.randcnt != y.randcnt) {
        return false;
    }
    for (u32 k = 0; k < x.randcnt; ++k) {
        if (x.randrsl[k] != y.randrsl[k]) {
            return false;
        }
    }
    return true;
}

// Draws `count` numbers both ways: one at a time (rounds copied into the
// context) or in runs (whole rounds read where the feed keeps them).
std::vector<u32> draw(isaac_ctx* g, u64 count, bool in_runs) {
    std::vector<u32> out;
    out.reserve(count);
    if (in_runs) {
        isaac_draw_runs(g, count, [&out](const u32* top, u32 n) {
            for (u32 k = 0; k < n; ++k) {
                out.push_back(top[-1 - static_cast<std::ptrdiff_t>(k)]);
            }
        });
    } else {
        for (u64 i = 0; i < count; ++i) {
            out.push_back(isaac_next(g));
        }
    }
    return out;
}

constexpr u64 round_words = isaac_words;

} // namespace

// Whatever the count of numbers drawn while the feed is attached - none, part
// of a round, whole rounds, exactly a batch of either side, the whole ring
// and beyond, a detach in the middle of a round or of a batch - the numbers
// are the generator's own stream and after detach it goes on exactly as a
// generator that computed every round itself.
TEST(generator_feed, draws_and_state_after_detach_equal_those_of_a_plain_generator) {
    const u64 drawer = generator_feed::drawer_batch * round_words;
    const u64 ring = generator_feed::ring_rounds * round_words;
    const u64 producer = generator_feed::producer_batch * round_words;
    const u64 snap = generator_feed::snapshot_every * round_words;
    const std::vector<u64> counts{0,
                                  1,
                                  round_words - 1,
                                  round_words,
                                  round_words + 1,
                                  snap - 1,
                                  snap,
                                  snap + 1,
                                  drawer - 1,
                                  drawer,
                                  drawer + 1,
                                  drawer + round_words / 2,
                                  producer,
                                  ring - 1,
                                  ring,
                                  ring + 1,
                                  2 * ring + producer + 77,
                                  5 * ring + 3};
    // Part of the first round is already drawn when the feed comes, or none.
    for (const u32 drawn_before : {0u, 37u}) {
        for (const bool in_runs : {false, true}) {
            for (const u64 count : counts) {
                SCOPED_TRACE("before " + std::to_string(drawn_before) + ", count " +
                             std::to_string(count) + (in_runs ? ", in runs" : ", one by one"));
                isaac_ctx plain = tamro_test::seeded_isaac(7);
                isaac_ctx fed = tamro_test::seeded_isaac(7);
                ASSERT_EQ(draw(&fed, drawn_before, false), draw(&plain, drawn_before, false));
                generator_feed feed;
                ASSERT_TRUE(feed.attach(&fed));
                EXPECT_EQ(fed.source, &feed);
                ASSERT_TRUE(draw(&fed, count, in_runs) == draw(&plain, count, false));
                feed.detach();
                EXPECT_EQ(fed.source, nullptr);
                EXPECT_TRUE(same_generator(fed, plain));
                EXPECT_TRUE(draw(&fed, 3 * round_words + 5, false) ==
                            draw(&plain, 3 * round_words + 5, false));
            }
        }
    }
}

// One feed serves many attaches in a row (one per big chunk of a run), with
// the generator drawing on its own in between, and detaches when it goes.
TEST(generator_feed, one_feed_serves_attach_after_attach) {
    isaac_ctx plain = tamro_test::seeded_isaac(11);
    isaac_ctx fed = tamro_test::seeded_isaac(11);
    const std::vector<u64> counts{5 * round_words + 9, 0, 1, 700000, round_words, 12345};
    {
        generator_feed feed;
        for (const u64 count : counts) {
            SCOPED_TRACE(count);
            ASSERT_TRUE(feed.attach(&fed));
            ASSERT_TRUE(draw(&fed, count, true) == draw(&plain, count, false));
            feed.detach();
            ASSERT_TRUE(draw(&fed, 1000, false) == draw(&plain, 1000, false));
        }
        // Attached when the feed goes: it detaches on its own.
        ASSERT_TRUE(feed.attach(&fed));
        ASSERT_TRUE(draw(&fed, 3000, true) == draw(&plain, 3000, false));
    }
    EXPECT_EQ(fed.source, nullptr);
    EXPECT_TRUE(same_generator(fed, plain));
}

// The two sides hand over in batches: a side that has to wait sleeps until a
// whole batch is there for it, so it sleeps at most once per batch of rounds
// - whether the drawing side is the faster one (it waits for rounds) or the
// slower one (the ring fills and the other side waits for free slots).
TEST(generator_feed, each_side_sleeps_at_most_once_per_batch) {
    for (const bool slow_drawer : {false, true}) {
        SCOPED_TRACE(slow_drawer ? "slow drawer" : "fast drawer");
        isaac_ctx plain = tamro_test::seeded_isaac(3);
        isaac_ctx fed = tamro_test::seeded_isaac(3);
        generator_feed feed;
        ASSERT_TRUE(feed.attach(&fed));
        const u64 rounds = 4 * generator_feed::ring_rounds;
        // The numbers are only collected here (the drawing side does little
        // but wait), and compared afterwards.
        std::vector<u32> got;
        got.reserve(rounds * round_words);
        for (u64 r = 0; r < rounds; r += 64) {
            if (slow_drawer && r % generator_feed::ring_rounds == 0) {
                // Time for the other side to fill the ring and go to sleep.
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            isaac_draw_runs(&fed, 64 * round_words, [&got](const u32* top, u32 n) {
                got.insert(got.end(), std::reverse_iterator(top), std::reverse_iterator(top - n));
            });
        }
        feed.detach();
        ASSERT_TRUE(got == draw(&plain, rounds * round_words, false));
        EXPECT_LE(feed.drawer_sleeps(), rounds / generator_feed::drawer_batch + 1);
        EXPECT_LE(feed.producer_sleeps(),
                  (rounds + generator_feed::ring_rounds) / generator_feed::producer_batch + 1);
        if (slow_drawer) {
            EXPECT_GE(feed.producer_sleeps(), 1u);
        }
        EXPECT_TRUE(same_generator(fed, plain));
    }
}

// A side that waits sleeps in the kernel: while the drawing side pauses with
// the ring full, the computing side takes no processor time at all (a side
// that spun or yielded in a loop would take all of one core).
TEST(generator_feed, a_waiting_side_takes_no_processor_time) {
    const auto cpu_ms = [] {
        struct rusage ru {};
        getrusage(RUSAGE_SELF, &ru);
        return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
               (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
    };
    isaac_ctx plain = tamro_test::seeded_isaac(5);
    isaac_ctx fed = tamro_test::seeded_isaac(5);
    generator_feed feed;
    ASSERT_TRUE(feed.attach(&fed));
    ASSERT_TRUE(draw(&fed, 10 * round_words, true) == draw(&plain, 10 * round_words, false));
    // The ring fills (about a millisecond of work), then the pause.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const double before = cpu_ms();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double used = cpu_ms() - before;
    EXPECT_LT(used, 60.0) << "ms of processor time while waiting";
    EXPECT_GE(feed.producer_sleeps(), 1u);
    ASSERT_TRUE(draw(&fed, 3000 * round_words, true) == draw(&plain, 3000 * round_words, false));
    feed.detach();
    EXPECT_TRUE(same_generator(fed, plain));
}
