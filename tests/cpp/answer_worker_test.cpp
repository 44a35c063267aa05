// Command ids, framing and the answer store; reads over a loopback UDP link whose answers are fed to
// the answer channel as the packager would.
#include "common/hex.hpp"
#include "test_runtime.hpp"
#include "connection/connection.hpp"
#include "workers/answer_worker.hpp"

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>

using namespace velk;
namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;

namespace {

// The decoded result is dereferenced unchecked, so the text passed in must be valid hex.
Bytes hex(std::string_view text) { return *decode_hex(text); }

// The id goes high byte first into bytes 4 and 5 and the value into byte 6: id 0x0102 with value 9
// gives AD 00 00 00 01 02 09 CA FE. The UDP tests read the value back from index 6, so the layout
// and that index must change together.
Bytes answer_for(CommandId id, std::uint8_t value) {
    return {0xAD, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(id >> 8), static_cast<std::uint8_t>(id), value, 0xCA, 0xFE};
}

} // namespace

// The counter may already have moved before this test, so the test starts from whatever id it
// draws first. 70000 draws are more than the 65535 ids there are, so the wrap is crossed wherever
// the count began.
TEST(CommandIds, CountUpWrapAndSkipZero) {
    CommandId previous = next_command_id();
    ASSERT_NE(previous, 0);
    for (int i = 0; i < 70000; ++i) {
        const CommandId id = next_command_id();
        ASSERT_NE(id, 0);
        // The sum is computed as int, so 65535 + 1 would be 65536 and not wrap by itself; the step
        // from 65535 to 1 needs its own branch.
        ASSERT_EQ(id, previous == 65535 ? 1 : previous + 1);
        previous = id;
    }
}

// frame_command stamps the command in place and returns the key its answer will be filed under. A
// command it does not frame keeps its bytes and gets key 0.
TEST(CommandIds, OnlyFramedCommandsAreStamped) {
    struct Case {
        const char *command, *written;
        CommandId key;
    };
    const Case cases[] = {
        {"ad00000001", "ad00123401", 0x1234}, // framed: id in bytes 2 and 3
        {"ad000000", "ad001234", 0x1234},     // the shortest framed command
        {"ad0000", "ad0000", 0},              // too short
        {"ac00000001", "ac00000001", 0},      // another first byte
        {"", "", 0},
    };
    for (const auto &c : cases) {
        Bytes command = hex(c.command);
        EXPECT_EQ(frame_command(command, 0x1234), c.key) << c.command;
        EXPECT_EQ(command, hex(c.written)) << c.command;
    }
}

// The id is read high byte first, so an answer needs at least six bytes: ad0000000102 gives
// 0x0102, while the five bytes of ad00000001 give 0, as does another first byte.
TEST(CommandIds, AnswersCarryTheirIdInBytesFourAndFive) {
    const std::pair<const char *, CommandId> cases[] = {
        {"ad0000000102cafe", 0x0102}, {"ad000000ffff", 0xFFFF}, {"ad0000000102", 0x0102},
        {"ad00000001", 0},            {"ac0000000102cafe", 0},   {"", 0},
    };
    for (const auto &[answer, key] : cases) EXPECT_EQ(answer_key(hex(answer)), key) << answer;
}

TEST(BoundedHashMap, EvictsTheOldestInsertionAndRefreshesOnReinsert) {
    BoundedHashMap map(128);
    // Fills the map exactly to its capacity, so that the next new key must push one out.
    for (CommandId key = 1; key <= 128; ++key) map.insert(key, {static_cast<std::uint8_t>(key)});
    map.insert(1, {0xEE}); // refreshed: key 2 is now the oldest
    // A 129th key evicts key 2 and the size stays at 128. Had the second insert of key 1 kept its
    // old place, key 1 would have gone instead.
    map.insert(200, {0x01});
    EXPECT_EQ(map.size(), 128u);
    EXPECT_FALSE(map.contains(2));
    EXPECT_EQ(map.take(1), std::optional<Bytes>(Bytes{0xEE}));
    EXPECT_EQ(map.take(1), std::nullopt);
    EXPECT_TRUE(map.contains(3));
    map.clear();
    EXPECT_EQ(map.size(), 0u);
}

TEST(AnswerStore, AnAwaitedAnswerSurvivesABurstOfUnclaimedOnes) {
    asio::io_context context;
    auto store_handle = AnswerStore::make(context.get_executor());
    auto &store = *store_handle;
    auto waiter = store.expect(context.get_executor(), 7);
    store.deliver(7, answer_for(7, 1));
    // 300 answers nobody expects overflow the unclaimed part of the store. The answer for key 7
    // was handed to its waiter, so it takes no place there and cannot be evicted, which is also
    // why holds(7) is false.
    for (CommandId key = 1000; key < 1300; ++key) store.deliver(key, answer_for(key, 2));
    EXPECT_EQ(store.unclaimed(), AnswerStore::default_capacity);
    EXPECT_FALSE(store.holds(7));
    // The answer was delivered before this wait begins, so wait_until has to find it already
    // there. Nothing runs until context.run() below, and get() would block forever without it.
    auto answer = asio::co_spawn(context, waiter->wait_until(std::chrono::steady_clock::now() + 1s), asio::use_future);
    context.run();
    EXPECT_EQ(answer.get(), std::optional<Bytes>(answer_for(7, 1)));
}

TEST(AnswerStore, ExpectingAKeyDiscardsAStaleAnswerAndReadsOfOneKeyAreServedInOrder) {
    asio::io_context context;
    auto store_handle = AnswerStore::make(context.get_executor());
    auto &store = *store_handle;
    store.deliver(0, {0x01});
    auto first = store.expect(context.get_executor(), 0);
    EXPECT_FALSE(store.holds(0));
    auto second = store.expect(context.get_executor(), 0);
    // The first expect threw away 0x01. Of the three deliveries, 0x02 goes to the first waiter,
    // 0x03 to the second, and 0x04 finds no one waiting and is filed as unclaimed.
    store.deliver(0, {0x02});
    store.deliver(0, {0x03});
    store.deliver(0, {0x04});
    EXPECT_TRUE(store.holds(0));
    const auto deadline = std::chrono::steady_clock::now() + 1s;
    auto a = asio::co_spawn(context, first->wait_until(deadline), asio::use_future);
    auto b = asio::co_spawn(context, second->wait_until(deadline), asio::use_future);
    context.run();
    EXPECT_EQ(a.get(), std::optional<Bytes>(Bytes{0x02}));
    EXPECT_EQ(b.get(), std::optional<Bytes>(Bytes{0x03}));
    store.clear();
    EXPECT_EQ(store.unclaimed(), 0u);
}

// One timer watches every deadline: a wait that ends later is armed first, then earlier ones, and the
// earliest must end at its own deadline; an answered read leaves the watch; a late answer is kept for the
// next read.
TEST(AnswerStore, EachWaitEndsAtItsOwnDeadlineAndALateAnswerIsFiled) {
    Runtime runtime;
    auto store = AnswerStore::make(runtime.executor());
    auto patient = store->expect(runtime.executor(), 1);
    auto hasty = store->expect(runtime.executor(), 2);
    auto answered = store->expect(runtime.executor(), 3);
    const auto began = std::chrono::steady_clock::now();
    auto patient_wait = asio::co_spawn(runtime.executor(), patient->wait_until(began + 60s), asio::use_future);
    // Gives the 60 s wait time to arm the timer, so that the 80 ms deadline arrives as an earlier
    // one and the timer has to be brought forward.
    std::this_thread::sleep_for(20ms);
    auto answered_wait = asio::co_spawn(runtime.executor(), answered->wait_until(began + 30s), asio::use_future);
    auto hasty_wait = asio::co_spawn(runtime.executor(), hasty->wait_until(began + 80ms), asio::use_future);
    store->deliver(3, Bytes{3});
    EXPECT_EQ(answered_wait.get(), std::optional<Bytes>(Bytes{3}));

    // If the timer were still set for one of the later deadlines, the test would fail here after
    // 10 s instead of sitting in get() until then.
    ASSERT_EQ(hasty_wait.wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now(), began + 80ms);
    EXPECT_FALSE(hasty_wait.get());
    // The wait for key 2 is over, so its waiter no longer claims the answer, although the handle
    // still exists.
    store->deliver(2, Bytes{2});
    EXPECT_TRUE(store->holds(2));

    // A zero timeout only looks: the long wait must not have ended together with the short one.
    EXPECT_EQ(patient_wait.wait_for(0s), std::future_status::timeout);
    store->deliver(1, Bytes{1});
    EXPECT_EQ(patient_wait.get(), std::optional<Bytes>(Bytes{1}));
    EXPECT_FALSE(store->holds(1));
}

// An answer worker over a UDP link to a socket that stands for the board.
class AnswerWorkerOverUdp : public ::testing::Test {
  protected:
    // Port 0 lets the system pick a free port, so the board has to be bound before the link can
    // connect to its local endpoint.
    AnswerWorkerOverUdp() : board(runtime.executor(), udp::endpoint(asio::ip::address_v4::loopback(), 0)) {
        auto channel = make_channel<Bytes>(runtime.executor());
        answers_tx.emplace(std::move(channel.first));
        worker.emplace(runtime.executor(), std::move(channel.second), AnswerStore::make(runtime.executor()),
                       std::make_shared<CurrentDataFormat>());
        auto bound = BoundUdpSocket::bind(udp::endpoint(asio::ip::address_v4::loopback(), 0));
        auto connected = std::move(*bound).connect(board.local_endpoint());
        link.emplace(std::move(*connected));
        runtime.run(worker->start());
    }
    // Stops the worker while the runtime and the other members still exist, since they are
    // destroyed only after this body.
    ~AnswerWorkerOverUdp() override { runtime.run(worker->stop()); }

    // A register read as the link's owner makes it: the reads registered, the commands written, the
    // answers collected.
    asio::awaitable<std::vector<AnswerResult>> read_all(std::vector<Bytes> commands, std::chrono::milliseconds timeout) {
        // Registration must come before the write: expecting a key discards an answer already
        // filed under it, so a quick answer could be lost and its read would time out.
        auto expected = worker->expect(commands, co_await asio::this_coro::executor);
        auto written = co_await link->send_all(commands, Connection::Deadline::max(), runtime.pool);
        EXPECT_TRUE(written.ok());
        co_return co_await worker->collect(std::move(expected), timeout);
    }

    // The next command the board receives.
    Bytes board_receives() {
        // Blocks until a datagram arrives, so it may be called only once for each command sent;
        // one call too many would hang the test.
        Bytes datagram(1500);
        board.non_blocking(false);
        const auto size = board.receive(asio::buffer(datagram));
        datagram.resize(size);
        return datagram;
    }

    // Declared first and so destroyed last, because the members below are built on its executor.
    Runtime runtime;
    udp::socket board;
    std::optional<Sender<Bytes>> answers_tx;
    std::optional<AnswerWorker> worker;
    std::optional<Connection> link;
};

TEST_F(AnswerWorkerOverUdp, AnswersReturnInCommandOrderWhateverOrderTheyArriveIn) {
    std::vector<Bytes> commands;
    // The last byte marks each command; the answer carries it back as its value, which ties every
    // result to its command after the shuffle.
    for (std::uint8_t i = 0; i < 20; ++i) commands.push_back({0xAD, 0x00, 0x00, 0x00, i});
    commands.push_back({0x01, 0x02}); // unframed: paired with the answer filed under id 0
    auto reads = asio::co_spawn(runtime.executor(), read_all(commands, 2s), asio::use_future);

    std::vector<Bytes> answers;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const Bytes written = board_receives();
        ASSERT_EQ(written.size(), commands[i].size());
        if (written[0] != 0xAD) {
            // This answer does not begin with 0xAD, so its key is 0, the key of the unframed
            // command.
            answers.push_back({0x55, 0xCA, 0xFE});
            continue;
        }
        const CommandId id = static_cast<CommandId>(written[2] << 8 | written[3]);
        EXPECT_NE(id, 0);
        answers.push_back(answer_for(id, written[4]));
    }
    // The fixed seed gives the same arrival order on every run.
    std::shuffle(answers.begin(), answers.end(), std::mt19937(7));
    ASSERT_TRUE(answers_tx->send_all(std::move(answers)));

    const auto results = reads.get();
    ASSERT_EQ(results.size(), commands.size());
    // Leaves out the last result: the unframed answer has only three bytes, so index 6 would lie
    // past its end.
    for (std::size_t i = 0; i + 1 < results.size(); ++i) {
        ASSERT_TRUE(results[i].ok()) << i;
        EXPECT_EQ(results[i].value()[6], commands[i][4]);
    }
    EXPECT_EQ(results.back().value(), (Bytes{0x55, 0xCA, 0xFE}));
}

TEST_F(AnswerWorkerOverUdp, AMissingAnswerTimesOutAndIsKeptUntilResetAndNoCommandsMeanNoWait) {
    // The board does not answer within the 20 ms, so the read ends by itself. The command stays in
    // the board's socket buffer, where its id is read afterwards.
    auto reads = runtime.run(read_all({{0xAD, 0, 0, 0, 9}}, 20ms));
    ASSERT_EQ(reads.size(), 1u);
    ASSERT_FALSE(reads[0].ok());
    EXPECT_EQ(reads[0].error(), AnswerWorkerError::ReceiveTimeout);
    const Bytes written = board_receives();
    const CommandId id = static_cast<CommandId>(written[2] << 8 | written[3]);
    ASSERT_TRUE(answers_tx->send(answer_for(id, 1)));
    const auto &store = worker->store();
    // Sending only puts the answer into the channel and the worker files it on its own time, so
    // the store is polled for about a second at least before giving up.
    for (int i = 0; i < 1000 && !store->holds(id); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(store->holds(id));
    worker->reset();
    EXPECT_FALSE(store->holds(id));

    EXPECT_TRUE(runtime.run(read_all({}, 1s)).empty());
}
