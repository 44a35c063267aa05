#include "acquisition/acquisition.hpp"
#include "common/hex.hpp"
#include "cut_support.hpp"
#include "recording_support.hpp"
#include "temp_dir.hpp"
#include "test_runtime.hpp"
#include "workers/packager_loop.hpp"
#include "workers/workers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace velk;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

Bytes join_bytes(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto &part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes event_of(std::uint8_t tag) {
    Bytes event(40, tag);
    for (auto b : {0xFA, 0xCE, 0xFA, 0xCE}) event.push_back(static_cast<std::uint8_t>(b));
    return event;
}

} // namespace

TEST(WorkerFramework, ConcurrentRequestsEachGetTheirOwnReply) {
    Runtime runtime;
    auto handler = make_response_handler<int, int>(runtime.executor());
    // A controller that answers every command with its value times ten, in reverse pairs.
    std::thread controller([&] {
        auto commands = handler.command_receiver();
        for (int served = 0; served < 20;) {
            auto a = commands.try_receive();
            if (!a) {
                std::this_thread::sleep_for(1ms);
                continue;
            }
            handler.respond({a->id, a->inner * 10});
            ++served;
        }
    });
    std::vector<std::future<std::optional<int>>> replies;
    for (int i = 0; i < 20; ++i) {
        replies.push_back(asio::co_spawn(runtime.executor(), [&handler, i]() -> asio::awaitable<std::optional<int>> {
            int command = i;
            co_return co_await handler.request(std::move(command));
        }, asio::use_future));
    }
    for (int i = 0; i < 20; ++i) EXPECT_EQ(replies[i].get(), i * 10);
    controller.join();
}

TEST(WorkerFramework, RequestIdsIncreaseByOne) {
    const auto first = next_request_id();
    EXPECT_EQ(next_request_id(), first + 1);
}

TEST(WorkerFramework, RequestToAStoppedWorkerFailsAfterTheTimeout) {
    Runtime runtime;
    TempDir root;
    auto workers = std::make_shared<Workers>(runtime.executor(), runtime.pool, root.path());
    auto running = asio::co_spawn(runtime.strand(), workers->run(), asio::use_future);
    ASSERT_TRUE(runtime.run(workers->storage_worker().output()).ok());
    runtime.run(workers->stop());
    running.get();

    const auto began = std::chrono::steady_clock::now();
    auto output = runtime.run(workers->storage_worker().output());
    ASSERT_FALSE(output.ok());
    EXPECT_EQ(output.error(), StorageWorkerError::NotResponding);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 4900ms);
}

TEST(Recording, BytesOnTheDataChannelAreStoredAsEvents) {
    Runtime runtime;
    TempDir root;
    auto acquisition = Acquisition::create(root / "run1", brevan_metadata());
    auto workers = std::make_shared<Workers>(runtime.executor(), runtime.pool, root.path());
    auto running = asio::co_spawn(runtime.strand(), workers->run(), asio::use_future);

    // Bytes before any output is set are never stored.
    PackagerConfig config{"brevanv3", *decode_hex("facefaCE"), *decode_hex("cafe")};
    ASSERT_TRUE(runtime.run(workers->package_worker().set_configuration(config)).ok());
    workers->data_sender().send(event_of(9));
    std::this_thread::sleep_for(50ms);
    auto set = runtime.run(workers->storage_worker().set_output(std::string("run1")));
    ASSERT_TRUE(set.ok());
    EXPECT_EQ(runtime.run(workers->storage_worker().output()).value(), std::optional<std::string>("run1"));

    // An event split over two chunks of data, an answer, and two more events in one chunk.
    const Bytes first = event_of(1);
    workers->data_sender().send(Bytes(first.begin(), first.begin() + 30));
    workers->data_sender().send(join_bytes({Bytes(first.begin() + 30, first.end()), {1, 2, 0xCA, 0xFE}, event_of(2), event_of(3)}));
    ASSERT_TRUE(eventually([&] { return acquisition->len().value() == 3; }));
    EXPECT_EQ(*acquisition->get(0), first);
    EXPECT_EQ(*acquisition->get(2), event_of(3));
    // After the idle flush the data file is cut to exactly header plus events.
    const auto header = 8 + acquisition->metadata_str()->size();
    ASSERT_TRUE(eventually([&] { return std::filesystem::file_size(acquisition->path() / "0.bin") == header + 3 * 44; }));

    // Clearing the output finalises the chunk; later events are not stored.
    auto cleared = runtime.run(workers->storage_worker().set_output(std::nullopt));
    ASSERT_TRUE(cleared.ok());
    EXPECT_EQ(acquisition->len().value(), 3u);
    workers->data_sender().send(event_of(4));
    // Event 4 is to reach the storage side while no output is set; setting the output discards what
    // waits there, so give the packager time to pass it on first.
    std::this_thread::sleep_for(200ms);

    // Setting the output again continues after the existing chunk instead of overwriting it; event 5 is
    // the sentinel that shows event 4 was never stored.
    set = runtime.run(workers->storage_worker().set_output(std::string("run1")));
    ASSERT_TRUE(set.ok());
    workers->data_sender().send(event_of(5));
    ASSERT_TRUE(eventually([&] { return acquisition->len().value() >= 4; }));
    EXPECT_EQ(acquisition->len().value(), 4u);
    EXPECT_EQ(acquisition->chunk_count(), 2u);
    EXPECT_EQ(*acquisition->get(0), first);
    EXPECT_EQ(*acquisition->get(3), event_of(5));

    auto refused = runtime.run(workers->storage_worker().set_output(std::string("..")));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), StorageWorkerError::InvalidPath);
    EXPECT_EQ(runtime.run(workers->storage_worker().output()).value(), std::optional<std::string>("run1"));

    runtime.run(workers->stop());
    running.get();
}

TEST(Recording, FullChunkRollsOverToTheNextChunk) {
    Runtime runtime;
    TempDir root;
    // The test really writes a full chunk of half a gigabyte.
    if (std::filesystem::space(root.path()).available < (std::uintmax_t(2) << 30)) {
        GTEST_SKIP() << "less than 2 GiB free for a full chunk";
    }
    auto acquisition = Acquisition::create(root / "big", brevan_metadata());
    auto [events_tx, events_rx] = make_channel<EventBytes>(runtime.executor());
    std::atomic<bool> stop{false};
    std::thread loop([&, rx = events_rx] { run_storager_impl(*acquisition, rx, stop); });
    const auto header = 8 + acquisition->metadata_str()->size();
    events_tx.send(EventBytes(Bytes(499'999'000 - header, 1)));
    events_tx.send(EventBytes(Bytes(2'000, 2)));
    ASSERT_TRUE(eventually([&] { return acquisition->len().value() == 2; }, 20000ms));
    stop = true;
    loop.join();
    EXPECT_EQ(acquisition->chunk_count(), 2u);
    EXPECT_EQ(std::filesystem::file_size(acquisition->path() / "0.bin"), 499'999'000u);
    EXPECT_EQ(*acquisition->get(1), Bytes(2'000, 2));
}

namespace {

// A sarnelv1 fragment: fragment number in the low nibbles of bytes 3 and 4 and in byte 5, padded to
// `length` bytes, ending in the one-byte event stop word.
Bytes fragment(std::uint16_t number, std::size_t length = 12) {
    const std::uint8_t head[] = {0x01, 0x02, 0x03, static_cast<std::uint8_t>(number >> 12),
                                 static_cast<std::uint8_t>((number >> 8) & 0x0F), static_cast<std::uint8_t>(number & 0xFF)};
    Bytes package(length, 0x11);
    for (std::size_t i = 0; i + 1 < length && i < sizeof head; ++i) package[i] = head[i];
    package.back() = 0xEE;
    return package;
}

std::vector<Bytes> received(Receiver<EventBytes> &events, std::size_t count) {
    std::vector<Bytes> out;
    eventually([&] {
        while (auto event = events.try_receive()) out.push_back(copy_of(*event));
        return out.size() >= count;
    });
    return out;
}

} // namespace

TEST(SarnelPackager, FragmentsWithinFifteenHundredJoinIntoOneEvent) {
    Runtime runtime;
    auto [data_tx, data_rx] = make_channel<ByteSlice>(runtime.executor());
    auto [events_tx, events_rx] = make_channel<EventBytes>(runtime.executor());
    auto [answers_tx, answers_rx] = make_channel<Bytes>(runtime.executor());
    // A one-byte event stop word and a long answer stop word, so that short fragments are events.
    PackagerConfig config{"sarnelv1_evalr2", {0xEE}, Bytes(16, 0xAB)};
    auto loop = asio::co_spawn(runtime.executor(),
                               run_packager_impl(config, data_rx, events_tx, answers_tx, std::make_shared<std::atomic<bool>>(false)),
                               asio::use_future);

    Bytes burst;
    for (auto number : {100, 1600, 1601}) {
        auto part = fragment(static_cast<std::uint16_t>(number));
        burst.insert(burst.end(), part.begin(), part.end());
    }
    data_tx.send(burst);
    auto first = received(events_rx, 1);
    ASSERT_EQ(first.size(), 1u);
    Bytes joined = fragment(100);
    auto second_part = fragment(1600);
    joined.insert(joined.end(), second_part.begin(), second_part.end());
    EXPECT_EQ(first[0], joined);

    // The last fragment leaves the builder 50 ms after it came, before any later data; a fragment of 5
    // bytes is dropped, one of 6 bytes is used.
    std::this_thread::sleep_for(80ms);
    Bytes later = fragment(7, 5);
    auto six = fragment(9, 6);
    later.insert(later.end(), six.begin(), six.end());
    data_tx.send(later);
    auto flushed = received(events_rx, 1);
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0], fragment(1601));
    std::this_thread::sleep_for(80ms);
    data_tx.send(fragment(3000));
    auto six_only = received(events_rx, 1);
    ASSERT_EQ(six_only.size(), 1u);
    EXPECT_EQ(six_only[0], six);

    {
        auto closing = std::move(data_tx); // the loop ends once the data channel has no sender left
    }
    EXPECT_EQ(loop.wait_for(3s), std::future_status::ready);
}

TEST(Packager, DataBeforeAnyFormatIsLetGoAndNeverCutLater) {
    Runtime runtime;
    auto [data_tx, data_rx] = make_channel<ByteSlice>(runtime.executor());
    auto [events_tx, events_rx] = make_channel<EventBytes>(runtime.executor());
    auto [answers_tx, answers_rx] = make_channel<Bytes>(runtime.executor());
    PackageWorker worker(runtime.executor(), data_rx, events_tx, answers_tx);
    auto controller = asio::co_spawn(runtime.executor(), worker.start(), asio::use_future);

    // A board that streams before anyone has said how to cut its data: nothing may pile up.
    for (int i = 0; i < 1000; ++i) data_tx.send(event_of(7));
    EXPECT_TRUE(eventually([&] { return data_rx.empty(); }));
    EXPECT_FALSE(runtime.run(worker.reset()).ok());

    PackagerConfig config{"brevanv3", *decode_hex("facefaCE"), *decode_hex("cafe")};
    ASSERT_TRUE(runtime.run(worker.set_configuration(config)).ok());
    data_tx.send(event_of(1));
    auto events = received(events_rx, 1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], event_of(1));

    ASSERT_TRUE(runtime.run(worker.stop()).ok());
    EXPECT_EQ(controller.wait_for(3s), std::future_status::ready);
    EXPECT_TRUE(events_rx.empty());
}

// The data format in force is the one the packager cuts by, however it was set: the status reads it and
// register reads draw command ids clear of its answer stop word, and a reset keeps it.
TEST(DataFormat, TheFormatInForceIsThePackagersAndCommandIdsKeepClearOfItsAnswerStopWord) {
    Runtime runtime;
    TempDir root;
    auto workers = std::make_shared<Workers>(runtime.executor(), runtime.pool, root.path());
    auto running = asio::co_spawn(runtime.strand(), workers->run(), asio::use_future);
    EXPECT_FALSE(workers->data_format());

    // Every id whose low byte is 0 would let the head and id end with this stop word's first byte.
    const PackagerConfig config{"brevanv3", *decode_hex("facefaCE"), *decode_hex("0005")};
    ASSERT_TRUE(runtime.run(workers->package_worker().set_configuration(config)).ok());
    ASSERT_TRUE(runtime.run(workers->package_worker().reset()).ok());
    const auto in_force = workers->data_format();
    ASSERT_TRUE(in_force);
    EXPECT_EQ(in_force->debug(), config.debug());

    const SafeCommandIds safe(config.answer_stop_word);
    std::vector<Bytes> commands(2000, Bytes{0xAD, 0x00, 0x00, 0x00, 0x01});
    const auto expected = workers->answer_worker().expect(commands, runtime.executor());
    for (const auto &command : commands) {
        const auto id = static_cast<CommandId>(command[2] << 8 | command[3]);
        ASSERT_TRUE(safe.allows(id)) << "id " << id;
    }
    workers->answer_worker().forget(expected);

    runtime.run(workers->stop());
    running.get();
}
