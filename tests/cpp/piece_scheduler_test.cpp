#include "common/piece_scheduler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace velk;
using namespace std::chrono_literals;

namespace {

// Pieces started so far.
struct Counts {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t started = 0;

    void start() {
        std::lock_guard lock(mutex);
        ++started;
        changed.notify_all();
    }
    // Whether `count` pieces have started within a generous time.
    bool wait_started(std::uint64_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return started >= count; });
    }
};

} // namespace

TEST(PieceScheduler, ResultsComeInPieceOrderWhateverOrderTheyAreMadeIn) {
    // Piece 0 ends only once every later piece has been made, so they are all made before it.
    std::atomic<int> later_made = 0;
    PieceScheduler<std::uint64_t> scheduler(6, 6, 6, [&](std::uint64_t piece, std::uint64_t, std::stop_token) {
        if (piece == 0) {
            const auto give_up = std::chrono::steady_clock::now() + 10s;
            while (later_made < 5 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        } else {
            ++later_made;
        }
        return piece * 10;
    });
    std::vector<std::uint64_t> taken;
    while (auto value = scheduler.take()) taken.push_back(*value);
    EXPECT_EQ(later_made, 5);
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{0, 10, 20, 30, 40, 50}));
    EXPECT_TRUE(scheduler.finished());
    EXPECT_FALSE(scheduler.take(1ms).has_value());
}

TEST(PieceScheduler, NoMoreThanInFlightPiecesAreAheadOfTheCaller) {
    constexpr std::uint64_t pieces = 20;
    for (const std::uint64_t in_flight : {1, 3}) {
        Counts counts;
        PieceScheduler<int> scheduler(pieces, 8, in_flight, [&](std::uint64_t, std::uint64_t, std::stop_token) {
            counts.start();
            return 0;
        });
        // Eight threads are free, yet after each take exactly `in_flight` more pieces have started, and
        // no more start given time.
        for (std::uint64_t taken = 0; taken < pieces; ++taken) {
            const std::uint64_t allowed = std::min(taken + in_flight, pieces);
            ASSERT_TRUE(counts.wait_started(allowed));
            std::this_thread::sleep_for(2ms);
            {
                std::lock_guard lock(counts.mutex);
                ASSERT_EQ(counts.started, allowed) << in_flight;
            }
            ASSERT_TRUE(scheduler.take(10s).has_value());
        }
        EXPECT_TRUE(scheduler.finished());
    }
}

TEST(PieceScheduler, AStopStartsNothingMoreAndEndsThePiecesBeingMade) {
    Counts counts;
    std::atomic<int> ended_early = 0;
    PieceScheduler<std::uint64_t> scheduler(100, 3, 3, [&](std::uint64_t piece, std::uint64_t, std::stop_token stop) {
        counts.start();
        if (piece < 2) return piece;
        // Later pieces last until they are asked to stop (or a generous time).
        const auto give_up = std::chrono::steady_clock::now() + 10s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
        ended_early += stop.stop_requested();
        return piece;
    });
    EXPECT_EQ(scheduler.take(), 0u);
    EXPECT_EQ(scheduler.take(), 1u);
    ASSERT_TRUE(counts.wait_started(5));
    scheduler.stop();
    // Pieces 2, 3 and 4 were being made: each saw the stop; none started after it.
    EXPECT_EQ(ended_early, 3);
    EXPECT_EQ(counts.started, 5u);
    EXPECT_FALSE(scheduler.take().has_value());
    EXPECT_FALSE(scheduler.finished());
    scheduler.stop();
}

TEST(PieceScheduler, APieceThatThrowsReachesTheCallerInItsTurnAndStopsTheRest) {
    Counts counts;
    PieceScheduler<std::uint64_t> scheduler(50, 2, 4, [&](std::uint64_t piece, std::uint64_t, std::stop_token) {
        counts.start();
        if (piece == 3) throw std::runtime_error("piece 3");
        return piece;
    });
    std::vector<std::uint64_t> taken;
    std::string failure;
    try {
        while (auto value = scheduler.take()) taken.push_back(*value);
    } catch (const std::runtime_error &error) {
        failure = error.what();
    }
    EXPECT_EQ(taken, (std::vector<std::uint64_t>{0, 1, 2}));
    EXPECT_EQ(failure, "piece 3");
    // Pieces already started when piece 3 threw may have run; none started after it.
    EXPECT_LE(counts.started, 3u + 4u);
    EXPECT_FALSE(scheduler.take().has_value());
}

TEST(PieceScheduler, NoPieceAndOnePiece) {
    int made = 0;
    PieceScheduler<int> none(0, 4, 2, [&](std::uint64_t, std::uint64_t, std::stop_token) { return ++made; });
    EXPECT_TRUE(none.finished());
    EXPECT_FALSE(none.take().has_value());
    EXPECT_FALSE(none.take(1ms).has_value());

    std::vector<std::uint64_t> threads;
    PieceScheduler<int> one(1, 4, 2, [&](std::uint64_t, std::uint64_t thread, std::stop_token) {
        threads.push_back(thread);
        return ++made;
    });
    EXPECT_EQ(one.take(), 1);
    EXPECT_TRUE(one.finished());
    EXPECT_FALSE(one.take().has_value());
    EXPECT_EQ(threads, std::vector<std::uint64_t>{0});
}

TEST(PieceScheduler, ResultsNotTakenAreDroppedWhenTheSchedulerGoes) {
    auto alive = std::make_shared<int>(0);
    {
        PieceScheduler<std::shared_ptr<int>> scheduler(10, 2, 4,
                                                       [&](std::uint64_t, std::uint64_t, std::stop_token) { return alive; });
        EXPECT_EQ(scheduler.take(), alive);
    }
    EXPECT_EQ(alive.use_count(), 1);
}

// Several threads take from one scheduler at once (a Python iterator shared between threads): every piece
// reaches exactly one of them, each sees its own pieces in order, and none is left waiting once the
// pieces run out or one of them throws.
TEST(PieceScheduler, SeveralTakersShareThePiecesAndAllReturn) {
    for (const std::uint64_t failing : {std::uint64_t(1000), std::uint64_t(37)}) {
        const auto make = [&](std::uint64_t piece, std::uint64_t, std::stop_token) {
            if (piece == failing) throw std::runtime_error("failing piece");
            return piece;
        };
        PieceScheduler<std::uint64_t> scheduler(200, 2, 3, make);
        std::vector<std::vector<std::uint64_t>> taken(4);
        std::atomic<int> failures = 0, returned = 0;
        std::vector<std::thread> takers;
        for (auto &own : taken) {
            takers.emplace_back([&] {
                try {
                    while (auto value = scheduler.take()) own.push_back(*value);
                } catch (const std::runtime_error &) {
                    ++failures;
                }
                ++returned;
            });
        }
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (returned < 4 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        if (returned < 4) {
            ADD_FAILURE() << "takers still waiting after the last piece (failing piece " << failing << ")";
            std::_Exit(1); // the waiting threads cannot be joined
        }
        for (auto &taker : takers) taker.join();
        std::vector<std::uint64_t> all;
        for (const auto &own : taken) {
            EXPECT_TRUE(std::is_sorted(own.begin(), own.end()));
            all.insert(all.end(), own.begin(), own.end());
        }
        std::sort(all.begin(), all.end());
        std::vector<std::uint64_t> expected(std::min<std::uint64_t>(failing, 200));
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(all, expected) << "failing piece " << failing;
        EXPECT_EQ(failures, failing < 200 ? 1 : 0);
    }
}
