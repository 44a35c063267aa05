// The storage ledger under a file system that refuses a write at any point of a recording that rolls
// over chunk after chunk: whatever call fails, and however long the refusal lasts, a reader only ever
// finds the events in the order taken, none twice, and once writes succeed again every event is stored.
#include "acquisition/acquisition.hpp"
#include "file_faults.hpp"
#include "recording_support.hpp"
#include "temp_dir.hpp"
#include "workers/storage_ledger.hpp"

#include <gtest/gtest.h>

using namespace velk;

namespace {

constexpr std::size_t event_size = 100;

bool is_prefix(const std::vector<Bytes> &found, const std::vector<Bytes> &taken) {
    return found.size() <= taken.size() && std::equal(found.begin(), found.end(), taken.begin());
}

struct Fault {
    std::uint64_t call;  // the first call that fails, counted from the start of the recording
    std::uint64_t count; // how many calls fail; `until_disarmed`: until the disk has room again
    bool short_writes;
};

// Records batches of events into a fresh acquisition whose chunks hold three events each, with an event
// too large for any chunk among them, storing after each batch and cutting the chunk back as the idle
// flush does; a failed step is tried again, after the disk has room again when the fault lasts. Gives
// how many calls the recording made and how many of its steps failed.
struct Recorded {
    std::uint64_t calls = 0;
    int failed_steps = 0;
};

Recorded record_with(const Fault &fault) {
    TempDir root;
    auto acquisition = Acquisition::create(root / "run", brevan_metadata());
    const auto capacity = 8 + acquisition->metadata_str()->size() + 3 * event_size + event_size / 2;
    PipelineCounters counters;
    const LogSpan span(server_logger(), "record_with");
    const std::vector<std::vector<std::uint32_t>> batches{{0, 1, 2, 3}, {4}, {5, 6, 99, 7, 8}, {9, 10, 11}};
    std::vector<Bytes> taken;
    Recorded recorded;
    {
        StorageLedger ledger(*acquisition, capacity, counters, span);
        file_faults::Armed faults(fault.call, fault.count, fault.short_writes);
        const auto until_done = [&](auto step, const char *what) {
            for (int attempt = 0; attempt < 3; ++attempt) {
                const auto done = step();
                EXPECT_TRUE(is_prefix(stored_events(root / "run"), taken)) << what << ", attempt " << attempt;
                if (done) return;
                ++recorded.failed_steps;
                file_faults::disarm(); // the disk has room again
            }
            ADD_FAILURE() << what << " still fails";
        };
        for (const auto &batch : batches) {
            for (auto n : batch) {
                Bytes event = numbered_event(n, n == 99 ? capacity : event_size);
                if (n != 99) taken.push_back(event);
                EXPECT_TRUE(ledger.hold(EventBytes(std::move(event)), false));
            }
            until_done([&] { return ledger.store(); }, "store");
            EXPECT_FALSE(ledger.holds_events());
            until_done([&] { return ledger.flush(); }, "flush");
        }
        EXPECT_TRUE(ledger.store_remaining().empty());
        recorded.calls = file_faults::calls();
    }
    const auto stored = stored_events(root / "run");
    EXPECT_EQ(stored.size(), taken.size());
    EXPECT_EQ(stored, taken);
    // 0-2, 3-5, 6 (the large event ends it and is refused by the next), 7-9, 10-11.
    EXPECT_EQ(Acquisition::open(root / "run")->chunk_count(), 5u);
    EXPECT_EQ(counters.events_stored.load(), taken.size());
    EXPECT_EQ(counters.events_dropped_by_storage.load(), 1u); // the one too large for a chunk
    return recorded;
}

} // namespace

TEST(StorageLedger, AWriteRefusedAtAnyStepOfARolloverLosesAndDoublesNothing) {
    const auto [calls, failed] = record_with({0, 0, false});
    ASSERT_EQ(failed, 0);
    ASSERT_GT(calls, 20u) << "headers, preallocations, data, index entries and cuts of five chunks";
    for (std::uint64_t call = 0; call < calls; ++call) {
        for (const Fault fault : {Fault{call, 1, false}, Fault{call, file_faults::until_disarmed, false},
                                  Fault{call, 1, true}, Fault{call, file_faults::until_disarmed, true}}) {
            SCOPED_TRACE(::testing::Message() << "call " << call << (fault.count == 1 ? " fails once" : " fails until freed")
                                              << (fault.short_writes ? ", writing half" : ""));
            const auto recorded = record_with(fault);
            // A write written short goes on with the rest at once and may succeed; anything else shows.
            if (!fault.short_writes || fault.count > 1) {
                EXPECT_GE(recorded.failed_steps, 1);
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}
