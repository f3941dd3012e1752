#include "crypt/crypt_feed.h"

#include "support/crypt_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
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

// The ids of this process's threads.
std::set<long> thread_ids() {
    std::set<long> ids;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(std::stol(e.path().filename().string()));
    }
    return ids;
}

// Whether thread `tid` of this process sleeps in the kernel: neither runs nor
// waits for a processor ('S' after the name in its stat line).
bool thread_sleeps(long tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(in, line);
    const auto name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() && line[name_end + 2] == 'S';
}

// Attaches `g` to `feed` and returns the id of the thread that computes its
// rounds, the one thread the attach started; 0 when there is not exactly one.
long attach_and_find_producer(generator_feed& feed, isaac_ctx* g) {
    // A runtime that starts a helper thread along with the program's first
    // thread (ThreadSanitizer does) has it before the threads are counted.
    std::thread([] {}).join();
    const std::set<long> before = thread_ids();
    if (!feed.attach(g)) {
        return 0;
    }
    const std::set<long> after = thread_ids();
    std::vector<long> started;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                        std::back_inserter(started));
    return started.size() == 1 ? started[0] : 0;
}

// Looks at thread `tid` until it is found asleep, a millisecond apart; false
// when it is still not after far more looks than filling the ring takes on
// the slowest machine. Only what is seen counts, never how long it took.
bool wait_until_asleep(long tid) {
    for (int look = 0; look < 20000; ++look) {
        if (thread_sleeps(tid)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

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
        const long producer = attach_and_find_producer(feed, &fed);
        ASSERT_NE(producer, 0);
        const u64 rounds = 4 * generator_feed::ring_rounds;
        // The numbers are only collected here (the drawing side does little
        // but wait), and compared afterwards.
        std::vector<u32> got;
        got.reserve(rounds * round_words);
        for (u64 r = 0; r < rounds; r += 64) {
            if (slow_drawer && r % generator_feed::ring_rounds == 0) {
                // The other side fills the ring and goes to sleep.
                ASSERT_TRUE(wait_until_asleep(producer)) << "the computing side never slept";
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
// the ring full, the computing side is found asleep at every look, so it takes
// no processor time at all (a side that spun or yielded in a loop would be
// found running or waiting for a processor).
TEST(generator_feed, a_waiting_side_takes_no_processor_time) {
    isaac_ctx plain = tamro_test::seeded_isaac(5);
    isaac_ctx fed = tamro_test::seeded_isaac(5);
    generator_feed feed;
    const long producer = attach_and_find_producer(feed, &fed);
    ASSERT_NE(producer, 0);
    ASSERT_TRUE(draw(&fed, 10 * round_words, true) == draw(&plain, 10 * round_words, false));
    // The ring fills, then the pause.
    ASSERT_TRUE(wait_until_asleep(producer)) << "the computing side never slept";
    int awake = 0;
    for (int look = 0; look < 100; ++look) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        awake += thread_sleeps(producer) ? 0 : 1;
    }
    EXPECT_EQ(awake, 0) << "of 100 looks found the computing side awake while it waited";
    EXPECT_GE(feed.producer_sleeps(), 1u);
    ASSERT_TRUE(draw(&fed, 3000 * round_words, true) == draw(&plain, 3000 * round_words, false));
    feed.detach();
    EXPECT_TRUE(same_generator(fed, plain));
}
