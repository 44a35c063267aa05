// The storage loop at run limits: every event in exactly one run, in order, the next run a copy of the
// acquisition's metadata; without a next run the events after the limit are counted as without output.
#include "acquisition/acquisition.hpp"
#include "recording_support.hpp"
#include "temp_dir.hpp"
#include "test_runtime.hpp"
#include "workers/storage_worker.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

using namespace velk;
using namespace std::chrono_literals;

namespace {

std::vector<Bytes> events_of(const Acquisition &acquisition) {
    std::vector<Bytes> events;
    for (std::uint64_t i = 0; i < acquisition.len().value(); ++i) events.push_back(*acquisition.get(i));
    return events;
}

// An empty optional leaves that limit off, so each case can test one limit alone.
RunLimits limits(std::optional<std::uint64_t> max_events, std::optional<std::uint64_t> max_bytes, bool rollover) {
    RunLimits made;
    made.max_events = max_events;
    made.max_bytes = max_bytes;
    made.rollover = rollover;
    return made;
}

} // namespace

TEST(StorageLimits, EventsAndBytesLimitsSplitTheStreamAtEventBoundaries) {
    struct Case {
        RunLimits limits;
        std::vector<std::uint64_t> per_run; // events of each run, the last one still recording
    };
    // Events of 10, 11, 12, ... bytes.
    const Case cases[] = {
        {limits(4, std::nullopt, true), {4, 4, 2}},
        {limits(std::nullopt, 25, true), {2, 2, 1, 1, 1, 1, 1, 1}}, // 10+11, 12+13, then each alone
        {limits(4, std::nullopt, false), {4}},
    };
    // With 25 bytes, 10+11 makes 21 and a further 12 would pass the limit, while 12+13 reaches
    // exactly 25 and still fits. From 14 on, two neighbours make at least 29, so each event gets
    // its own run.
    for (const auto &c : cases) {
        Runtime runtime;
        TempDir root;
        auto first = Acquisition::create(root / "run", brevan_metadata());
        ASSERT_TRUE(first.ok());
        auto counters = std::make_shared<PipelineCounters>();
        const auto path_of = [&](std::size_t run) { return run == 0 ? root / "run" : root / ("run-" + std::to_string(run)); };
        // Counts the runs that exist, starting with "run" itself. It is atomic because the storage
        // thread raises it while the test thread polls it.
        std::atomic<std::size_t> made{1};
        RunRoll roll{c.limits, std::chrono::steady_clock::now(), [&](const Acquisition &current) -> std::optional<Acquisition> {
                         if (!c.limits.rollover) return std::nullopt;
                         // The stored counters start again with each run, but
                         // events_without_output is left alone, so it adds up over the whole
                         // stream.
                         counters->events_stored = 0;
                         counters->bytes_stored = 0;
                         auto next = current.continue_as(path_of(made.load()));
                         if (!next) return std::nullopt;
                         // Raised only once the next acquisition exists, because the polling below
                         // opens the path of each run under this count.
                         ++made;
                         return std::move(next).value();
                     }};
        auto [events_tx, events_rx] = make_channel<EventBytes>(runtime.executor());
        std::atomic<bool> stop{false};
        std::vector<Bytes> sent;
        for (std::uint8_t i = 0; i < 10; ++i) {
            // Event i is 10+i bytes, each of value i, so a lost, doubled or swapped event changes
            // the comparison at the end.
            sent.push_back(Bytes(10 + i, i));
            events_tx.send(EventBytes(sent.back()));
        }
        // The receiver is copied into the lambda because a structured binding can't be captured by
        // reference in C++17. The other locals are captured by reference and so must outlive the
        // thread, which the join below ensures.
        std::thread loop([&, rx = events_rx] { run_storager_impl(*first, rx, stop, default_chunk_capacity, counters, {}, {}, roll); });
        const std::uint64_t expected = std::accumulate(c.per_run.begin(), c.per_run.end(), std::uint64_t{0});
        // Waits until each sent event is either in a run on disk or counted as without output: 4
        // stored and 6 without output in the last case. This is an EXPECT because an ASSERT would
        // return with the thread still joinable, and its destructor would then end the process.
        EXPECT_TRUE(eventually([&] {
            std::uint64_t accounted = counters->events_without_output.load();
            for (std::size_t run = 0; run < made.load(); ++run) accounted += Acquisition::open(path_of(run))->len().value();
            return accounted == sent.size();
        }));
        // Stopping comes after the wait, so the loop isn't told to end while events are still
        // unaccounted for. After the join, nothing changes the runs or counters being checked.
        stop = true;
        loop.join();
        std::vector<Bytes> stored;
        std::vector<std::uint64_t> per_run;
        for (std::size_t run = 0; run < made.load(); ++run) {
            const auto path = path_of(run);
            auto events = events_of(*Acquisition::open(path));
            per_run.push_back(events.size());
            stored.insert(stored.end(), events.begin(), events.end());
            EXPECT_EQ(*Acquisition::open(path)->metadata_str(), *first->metadata_str());
        }
        EXPECT_EQ(per_run, c.per_run);
        // The runs joined together must equal the first events sent: all 10 with rollover, only
        // the first 4 without.
        EXPECT_EQ(stored, std::vector<Bytes>(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(expected)));
        EXPECT_EQ(counters->events_without_output.load(), sent.size() - expected);
    }
}
