// The recording path under trouble: a full disk, an output acquisition that is moved, answers whose ids
// could end them early, waits that must end with their link, packages that never end, events that wait
// for more data.
#include "acquisition/acquisition.hpp"
#include "acquisition/chunk_syncer.hpp"
#include "common/hex.hpp"
#include "cut_support.hpp"
#include "recording_support.hpp"
#include "temp_dir.hpp"
#include "test_runtime.hpp"
#include "workers/answer_store.hpp"
#include "workers/package_worker.hpp"
#include "workers/packager_loop.hpp"
#include "workers/storage_worker.hpp"

#include <boost/asio/use_future.hpp>
#include <algorithm>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

using namespace velk;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

std::vector<Bytes> numbered_events(std::uint32_t first, std::uint32_t end) {
    std::vector<Bytes> events;
    for (auto n = first; n < end; ++n) events.push_back(numbered_event(n));
    return events;
}

// A storage worker of its own over `root`, with chunks small enough to roll over every few events.
struct Recorder {
    explicit Recorder(const std::filesystem::path &root, std::uint64_t chunk_capacity = 4500)
        : channel(make_channel<EventBytes>(runtime.executor())),
          worker(runtime.executor(), runtime.pool, root, channel.second, chunk_capacity, counters),
          controller(asio::co_spawn(runtime.executor(), worker.start(), asio::use_future)) {}
    ~Recorder() {
        (void)runtime.run(worker.stop());
        controller.wait();
    }
    void send(std::uint32_t first, std::uint32_t end) {
        for (auto n = first; n < end; ++n) channel.first.send(EventBytes(numbered_event(n)));
    }

    Runtime runtime;
    std::pair<Sender<EventBytes>, Receiver<EventBytes>> channel;
    std::shared_ptr<PipelineCounters> counters = std::make_shared<PipelineCounters>();
    StorageWorker worker;
    std::future<void> controller;
};

} // namespace

TEST(OutputAcquisition, FollowsAMoveAcrossChunkRollovers) {
    TempDir root;
    ASSERT_TRUE(Acquisition::create(root / "run", brevan_metadata()));
    Recorder recorder(root.path());
    ASSERT_TRUE(recorder.runtime.run(recorder.worker.set_output(std::string("run"))).ok());
    recorder.send(0, 10);
    ASSERT_TRUE(eventually([&] { return stored_events(root / "run").size() == 10; }));

    ASSERT_TRUE(recorder.runtime.run(recorder.worker.move_acquisition("run", "moved")).ok());
    EXPECT_EQ(recorder.runtime.run(recorder.worker.output()).value(), std::optional<std::string>("moved"));
    recorder.send(10, 20);
    // A new acquisition under the old name never receives a chunk of the recording.
    ASSERT_TRUE(Acquisition::create(root / "run", brevan_metadata()));
    recorder.send(20, 30);
    ASSERT_TRUE(eventually([&] { return stored_events(root / "moved").size() == 30; }));
    EXPECT_EQ(stored_events(root / "moved"), numbered_events(0, 30));
    EXPECT_GT(Acquisition::open(root / "moved")->chunk_count(), 5u);
    EXPECT_EQ(Acquisition::open(root / "run")->chunk_count(), 0u);
    EXPECT_FALSE(std::filesystem::exists(root / "run" / "0.bin"));
}

TEST(OutputAcquisition, AMoveThatIsRefusedLeavesTheRecordingWhereItWas) {
    TempDir root;
    ASSERT_TRUE(Acquisition::create(root / "run", brevan_metadata()));
    ASSERT_TRUE(Acquisition::create(root / "taken", brevan_metadata()));
    Recorder recorder(root.path());
    ASSERT_TRUE(recorder.runtime.run(recorder.worker.set_output(std::string("run"))).ok());
    recorder.send(0, 5);
    auto refused = recorder.runtime.run(recorder.worker.move_acquisition("run", "taken"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), StorageWorkerError::MoveRefused);
    auto missing = recorder.runtime.run(recorder.worker.move_acquisition("absent", "new"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), StorageWorkerError::InvalidPath);
    recorder.send(5, 10);
    ASSERT_TRUE(eventually([&] { return stored_events(root / "run").size() == 10; }));
    EXPECT_EQ(stored_events(root / "run"), numbered_events(0, 10));
}

namespace {

// A 1 MiB file system, mounted for the test (as root), that an acquisition "run" nearly fills.
class SmallDisk {
  public:
    SmallDisk() : mount_point_(dir_ / "small") {
        std::filesystem::create_directory(mount_point_);
        mounted_ = ::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=1m") == 0;
        if (!mounted_) return;
        (void)Acquisition::create(mount_point_ / "run", brevan_metadata());
        std::ofstream out(filler(), std::ios::binary);
        const std::string block(4096, 'x');
        while (out.write(block.data(), block.size())) {
            if (std::filesystem::space(mount_point_).available < 40'000) break;
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path &root() const { return mount_point_; }
    void free_space() { std::filesystem::remove(filler()); }

  private:
    std::filesystem::path filler() const { return mount_point_ / "filler"; }
    TempDir dir_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
};

} // namespace

// A small file system that fills up under the recording: nothing is stored while it is full, and once
// space comes back every event is stored, in order, none twice.
TEST(StorageLoop, AFullDiskHoldsEventsAndRecordingResumesWithoutLossOrDoubles) {
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    Recorder recorder(disk.root(), 1 << 20);
    ASSERT_TRUE(recorder.runtime.run(recorder.worker.set_output(std::string("run"))).ok());
    recorder.send(0, 200);
    std::this_thread::sleep_for(500ms);
    EXPECT_LT(stored_events(disk.root() / "run").size(), 200u);
    EXPECT_TRUE(recorder.runtime.run(recorder.worker.output()).value().has_value());

    disk.free_space();
    recorder.send(200, 300);
    ASSERT_TRUE(eventually([&] { return stored_events(disk.root() / "run").size() >= 300; }, 10000ms));
    EXPECT_EQ(stored_events(disk.root() / "run"), numbered_events(0, 300));
}

// The events held while the disk is full belong to the acquisition, wherever it is moved meanwhile.
TEST(StorageLoop, AMoveWhileTheDiskIsFullKeepsTheHeldEvents) {
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    Recorder recorder(disk.root(), 1 << 20);
    ASSERT_TRUE(recorder.runtime.run(recorder.worker.set_output(std::string("run"))).ok());
    recorder.send(0, 200);
    std::this_thread::sleep_for(300ms);
    ASSERT_LT(stored_events(disk.root() / "run").size(), 200u);
    ASSERT_TRUE(recorder.runtime.run(recorder.worker.move_acquisition("run", "moved")).ok());
    disk.free_space();
    recorder.send(200, 250);
    ASSERT_TRUE(eventually([&] { return stored_events(disk.root() / "moved").size() >= 250; }, 10000ms));
    EXPECT_EQ(stored_events(disk.root() / "moved"), numbered_events(0, 250));
}

// Held events count by the buffers they keep alive: 1000-byte events that each keep a 4 MiB receive
// buffer alive fill the 256 MiB with 64 of them, and the rest are dropped and counted, not held.
TEST(StorageLoop, AFullDiskBoundsTheMemoryHeldEventsKeepAliveNotOnlyTheirBytes) {
    SmallDisk disk;
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
    Recorder recorder(disk.root(), 1 << 20);
    ASSERT_TRUE(recorder.runtime.run(recorder.worker.set_output(std::string("run"))).ok());
    // The buffer's memory is reserved, not touched: what it costs is its capacity.
    const auto in_large_buffer = [](std::uint32_t n) {
        Bytes buffer;
        buffer.reserve(std::size_t(4) << 20);
        const Bytes event = numbered_event(n);
        buffer.assign(event.begin(), event.end());
        return EventBytes(std::make_shared<const Bytes>(std::move(buffer)), 0, event.size());
    };
    // Until the disk is full, one at a time; then as many again as would fit in 256 MiB of their bytes.
    std::uint32_t sent = 0;
    while (!recorder.counters->storage_failing.load() && sent < 1000) {
        recorder.channel.first.send(in_large_buffer(sent++));
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(recorder.counters->storage_failing.load());
    std::this_thread::sleep_for(50ms);
    const auto stored_before = recorder.counters->events_stored.load();
    for (std::uint32_t end = sent + 200; sent < end; ++sent) recorder.channel.first.send(in_large_buffer(sent));
    const auto held = stored_before + 64;
    ASSERT_TRUE(eventually([&] { return recorder.counters->events_dropped_by_storage.load() == sent - held; }, 5000ms))
        << recorder.counters->events_dropped_by_storage.load() << " of " << sent << " dropped";
    disk.free_space();
    ASSERT_TRUE(eventually([&] { return stored_events(disk.root() / "run").size() >= held; }, 10000ms));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(stored_events(disk.root() / "run"), numbered_events(0, static_cast<std::uint32_t>(held)));
}

TEST(ChunkSyncer, ForcesWhatItIsGivenAndCountsWhatItCannot) {
    TempDir dir;
    const auto data = dir / "0.bin", index = dir / "0.idx";
    write_text(data, "data");
    write_text(index, "index");
    ChunkSyncer syncer;
    syncer.request({FileDescriptor::open(data, O_RDONLY), FileDescriptor::open(index, O_RDONLY)});
    syncer.request({FileDescriptor(), FileDescriptor::open(index, O_RDONLY)});
    ASSERT_TRUE(eventually([&] { return syncer.synced() == 1; }));
    EXPECT_EQ(syncer.failed(), 1u);
}

// An answer begins with its head and the command id its read was given. Whatever the answer stop word
// (1 to 8 bytes), no id a read is given lets the cut end the answer before its own stop word, whatever
// part of the stop word its value begins with, across the whole 16-bit range; the ids it refuses are
// ones that would.
class CommandIds : public ::testing::TestWithParam<std::string> {};

TEST_P(CommandIds, NeverEndAnAnswerEarly) {
    const Bytes stop_word = *decode_hex(GetParam());
    const PackagerConfig config{"brevanv3", *decode_hex("facefACE"), stop_word};
    const SafeCommandIds safe(stop_word);
    ASSERT_GE(safe.count(), 32768u) << "most ids stay usable";
    std::uint8_t filler = 0x77;
    while (std::find(stop_word.begin(), stop_word.end(), filler) != stop_word.end()) ++filler;
    // The value begins with the stop word from its byte `from` on (only its first byte for 0, or the
    // value would hold the whole word), then the filler; the answer ends in the stop word. A one-byte
    // word has only the head and the id to be kept out of: its value is the filler alone.
    const std::size_t plain = stop_word.size(); // a value of the filler alone
    const auto answer_with = [&](CommandId id, std::size_t from) {
        Bytes answer(SafeCommandIds::answer_head.begin(), SafeCommandIds::answer_head.end());
        answer.push_back(static_cast<std::uint8_t>(id >> 8));
        answer.push_back(static_cast<std::uint8_t>(id));
        answer.insert(answer.end(), stop_word.begin() + static_cast<std::ptrdiff_t>(from),
                      from == 0 ? stop_word.begin() + 1 : stop_word.end());
        answer.push_back(filler);
        answer.insert(answer.end(), stop_word.begin(), stop_word.end());
        return answer;
    };
    // Whether the first stop word in the answer is its last, for every value shape.
    const auto ends_whole = [&](CommandId id, bool through_packager) {
        for (std::size_t from = stop_word.size() == 1 ? 1 : 0; from <= plain; ++from) {
            const Bytes answer = answer_with(id, from);
            const auto first = std::search(answer.begin(), answer.end(), stop_word.begin(), stop_word.end());
            if (first != answer.end() - static_cast<std::ptrdiff_t>(stop_word.size())) return false;
            if (through_packager && answer.size() <= max_answer_length) {
                const auto cut = cut_read(answer, config);
                if (cut.answers != std::vector<Bytes>{answer} || !cut.events.empty()) return false;
            }
        }
        return true;
    };
    std::size_t refused_that_would_cut = 0;
    for (std::uint32_t id = 1; id <= 0xFFFF; ++id) {
        if (safe.allows(static_cast<CommandId>(id))) {
            ASSERT_TRUE(ends_whole(static_cast<CommandId>(id), id % 7 == 0)) << "id " << id;
        } else {
            refused_that_would_cut += !ends_whole(static_cast<CommandId>(id), false);
        }
    }
    EXPECT_EQ(refused_that_would_cut, 0xFFFFu - safe.count()) << "an id was refused for nothing";
    // The ids reads draw: never 0, always allowed, across the wrap.
    bool wrapped = false;
    CommandId previous = 0;
    for (int i = 0; i < 70'000; ++i) {
        const CommandId id = next_command_id(&safe);
        ASSERT_NE(id, 0);
        ASSERT_TRUE(safe.allows(id)) << "id " << id;
        wrapped = wrapped || id < previous;
        previous = id;
    }
    EXPECT_TRUE(wrapped);
}

INSTANTIATE_TEST_SUITE_P(StopWords, CommandIds,
                         ::testing::Values("ca", "42", "cafe", "beef", "00ca", "cafeba", "deadbeef", "0000000005",
                                           "cafecafe00ff", "ad00ca00fe00ba", "cafebabedeadbeef"));

TEST(AnswerStore, ReadsOfOneKeyLeaveInAnyOrderAndTheRestAreServedInOrder) {
    Runtime runtime;
    auto store_handle = AnswerStore::make(runtime.executor());
    auto &store = *store_handle;
    std::vector<std::shared_ptr<AnswerStore::Waiter>> waiters;
    for (int i = 0; i < 6; ++i) waiters.push_back(store.expect(runtime.executor(), 0));
    for (int gone : {4, 0, 2}) store.forget(waiters[gone]);
    for (std::uint8_t answer : {1, 3, 5}) store.deliver(0, Bytes{answer});
    for (std::uint8_t kept : {1, 3, 5}) {
        auto got = runtime.run(waiters[kept]->wait_until(std::chrono::steady_clock::now() + 1s));
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, Bytes{kept});
    }
    store.forget(waiters[1]); // forgetting a served read changes nothing
    EXPECT_EQ(store.unclaimed(), 0u);
}

TEST(AnswerStore, EndingTheWaitsAnswersEveryWaitingReadAtOnce) {
    Runtime runtime;
    auto store_handle = AnswerStore::make(runtime.executor());
    auto &store = *store_handle;
    auto early = store.expect(runtime.executor(), 7);
    auto late = store.expect(runtime.executor(), 0);
    const auto far = std::chrono::steady_clock::now() + 60s;
    auto waiting = asio::co_spawn(runtime.executor(), early->wait_until(far), asio::use_future);
    std::this_thread::sleep_for(20ms);
    store.end_waits();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(runtime.run(late->wait_until(far)));
    // Answers after the end are kept for the next reads as before.
    store.deliver(7, Bytes{1});
    EXPECT_TRUE(store.holds(7));
}

namespace {

struct Packager {
    explicit Packager(PackagerConfig config)
        : data(make_channel<ByteSlice>(runtime.executor())), events(make_channel<EventBytes>(runtime.executor())),
          answers(make_channel<Bytes>(runtime.executor())),
          loop(asio::co_spawn(runtime.executor(),
                              run_packager_impl(std::move(config), data.second, events.first, answers.first,
                                                std::make_shared<std::atomic<bool>>(false)),
                              asio::use_future)) {}
    ~Packager() {
        { auto closing = std::move(data.first); }
        loop.wait_for(5s);
    }
    std::vector<Bytes> events_within(std::size_t count, std::chrono::milliseconds limit) {
        std::vector<Bytes> out;
        eventually([&] {
            while (auto event = events.second.try_receive()) out.push_back(copy_of(*event));
            return out.size() >= count;
        }, limit);
        return out;
    }

    Runtime runtime;
    std::pair<Sender<ByteSlice>, Receiver<ByteSlice>> data;
    std::pair<Sender<EventBytes>, Receiver<EventBytes>> events;
    std::pair<Sender<Bytes>, Receiver<Bytes>> answers;
    std::future<void> loop;
};

Bytes event_ending_in(std::uint8_t tag, const Bytes &stop_word, std::size_t length = 40) {
    Bytes event(length + stop_word.size(), tag);
    std::copy(stop_word.begin(), stop_word.end(), event.begin() + static_cast<std::ptrdiff_t>(length));
    return event;
}

// A sarnelv1 fragment whose fragment number is `number`, `length` bytes ending in the stop word 0xEE.
Bytes fragment(std::uint16_t number, std::size_t length = 12) {
    Bytes package(length, 0x11);
    package[3] = static_cast<std::uint8_t>(number >> 12);
    package[4] = static_cast<std::uint8_t>((number >> 8) & 0x0F);
    package[5] = static_cast<std::uint8_t>(number & 0xFF);
    package.back() = 0xEE;
    return package;
}

} // namespace

TEST(Packager, DataThatNeverEndsIsDroppedUpToTheNextStopWord) {
    const Bytes stop = *decode_hex("facefACE");
    Packager packager({"brevanv3", stop, *decode_hex("cafe")});
    const Bytes endless(1 << 20, 0x11);
    for (int i = 0; i < 70; ++i) packager.data.first.send(endless);
    // The end of the endless package, with an answer stop word soon after the drop: it is no answer.
    packager.data.first.send(Bytes{0x11, 0xCA, 0xFE, 0x11});
    packager.data.first.send(event_ending_in(0x22, stop));
    packager.data.first.send(event_ending_in(0x33, stop));
    const auto events = packager.events_within(1, 10000ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], event_ending_in(0x33, stop));
    EXPECT_TRUE(packager.answers.second.empty());
}

TEST(SarnelPackager, AnEventUnderConstructionIsClosedAtTheBound) {
    Packager packager({"sarnelv1_evalr2", {0xEE}, Bytes(16, 0xAB)});
    // Fragments of one window, 70 MiB in all, in one piece of the stream: no event may grow past the bound.
    const Bytes piece = fragment(10, 1 << 20);
    Bytes stream;
    for (int i = 0; i < 70; ++i) stream.insert(stream.end(), piece.begin(), piece.end());
    packager.data.first.send(std::move(stream));
    const auto events = packager.events_within(2, 10000ms);
    ASSERT_GE(events.size(), 1u);
    for (const auto &event : events) EXPECT_LE(event.size(), std::size_t{64} << 20);
    EXPECT_EQ(events[0].size(), std::size_t{64} << 20);
}

TEST(SarnelPackager, TheLastEventLeavesFiftyMillisecondsAfterItsLastFragment) {
    Packager packager({"sarnelv1_evalr2", {0xEE}, Bytes(16, 0xAB)});
    Bytes burst;
    for (auto number : {100, 101, 102}) {
        auto part = fragment(static_cast<std::uint16_t>(number));
        burst.insert(burst.end(), part.begin(), part.end());
    }
    packager.data.first.send(burst);
    // No more data comes, and the event still leaves.
    const auto events = packager.events_within(1, 2000ms);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], burst);
}
