/*
 * Runs UDP links over the loopback interface with real sockets: a plain socket plays the board,
 * and the link under test is made in two steps, binding a receiver socket and then connecting it
 * to the board. The fixture does this before each of its tests; others bind and connect by
 * themselves to watch the log, the failures or a flood from strangers. Datagrams are then sent
 * either way and checked singly or through the batch receiver, which strips headers and joins
 * payloads into one stream. Ports are chosen by the system, so the tests do not depend on a fixed
 * one being free.
 */
#include "connection/connection.hpp"
#include "connection/device_list.hpp"
#include "connection/udp_receiver.hpp"
#include "connection_support.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <numeric>
#include <thread>

using namespace velk;
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

const auto loopback = asio::ip::make_address("127.0.0.1");

// Waits at most five seconds for a datagram on `socket`, so that a lost one fails the test instead of
// hanging it.
bool datagram_waits(int socket) {
    // `poll` gives 1 when the socket is ready, 0 on a timeout and -1 on an error, so the last two
    // both count as no datagram.
    pollfd watched{socket, POLLIN, 0};
    return ::poll(&watched, 1, 5000) == 1;
}

std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    // The values wrap after 255, so byte n is n modulo 256, and a lost or shifted part shows up in
    // the comparison unless it is a multiple of 256 bytes.
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{0});
    return bytes;
}

// A board on the loopback interface and a link to it from a receiver port the system chooses.
class UdpLink : public ::testing::Test {
  protected:
    // The board is bound first because the link needs its port to connect to. Binding and
    // connecting each hand over the socket by move, so `bound` is spent afterwards. A failed
    // ASSERT here keeps the test body from running with an empty `link`.
    void SetUp() override {
        board.bind(udp::endpoint(loopback, 0));
        auto bound = BoundUdpSocket::bind(udp::endpoint(loopback, 0));
        ASSERT_TRUE(bound);
        auto connected = std::move(*bound).connect(board.local_endpoint());
        ASSERT_TRUE(connected);
        link.emplace(std::move(*connected));
    }

    // One datagram from the link's socket, received as a reader does: whole, into a buffer of the
    // largest datagram size.
    std::vector<std::uint8_t> receive_on_link() {
        // An empty result stands for a timeout, a failed receive or an empty datagram alike;
        // callers compare it with bytes that are not empty.
        std::vector<std::uint8_t> buffer(UdpConnection::max_datagram_size);
        if (!datagram_waits(link->native_handle())) return {};
        const ssize_t got = ::recv(link->native_handle(), buffer.data(), buffer.size(), 0);
        buffer.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return buffer;
    }

    // Declared before `board`, which is built on it and has to be destroyed before it.
    asio::io_context context;
    udp::socket board{context, udp::v4()};
    std::optional<UdpConnection> link;
};

TEST_F(UdpLink, InfoReportsBothAddressesWithTheChosenReceiverPort) {
    const auto info = link->info();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->board_ip, "127.0.0.1");
    EXPECT_EQ(info->board_port, board.local_endpoint().port());
    EXPECT_EQ(info->receiver_ip, "127.0.0.1");
    // The fixture asked for port 0, so the info must give the port really bound, not the one
    // requested.
    EXPECT_NE(info->receiver_port, 0);
    EXPECT_EQ(info->receiver_port, link->local_endpoint().value().port());
}

TEST_F(UdpLink, EverySendIsOneWholeDatagram) {
    asio::thread_pool pool(1);
    const Connection connection(*link);
    for (const std::size_t size : {std::size_t{1}, std::size_t{17}, std::size_t{9000}}) {
        const auto bytes = pattern(size);
        ASSERT_TRUE(run_to_end(context, connection.send(bytes, pool))) << size;
        // The buffer has room for the largest datagram, so bytes sent in excess would appear in
        // the size instead of being cut off unseen.
        std::vector<std::uint8_t> received(UdpConnection::max_datagram_size);
        udp::endpoint from;
        ASSERT_TRUE(datagram_waits(board.native_handle())) << size;
        received.resize(board.receive_from(asio::buffer(received), from));
        EXPECT_EQ(received, bytes) << size;
        // The board sees the link's own port as sender, so the connection built from the link
        // sends from the same local address.
        EXPECT_EQ(from.port(), link->info()->receiver_port);
    }
    pool.join();
}

TEST_F(UdpLink, DatagramsLongerThanAnEthernetFrameArriveWhole) {
    // An Ethernet frame usually carries 1500 bytes, so a buffer sized for one would cut this
    // datagram short.
    const auto bytes = pattern(9000);
    board.send_to(asio::buffer(bytes), link->local_endpoint().value());
    EXPECT_EQ(receive_on_link(), bytes);
}

TEST_F(UdpLink, OnlyTheBoardsDatagramsArrive) {
    udp::socket stranger(context, udp::endpoint(loopback, 0));
    const std::vector<std::uint8_t> from_stranger{1, 2, 3}, from_board{4, 5, 6};
    // The stranger sends first. If its datagram were let through, it would be first in the queue
    // and the single receive below would return it.
    stranger.send_to(asio::buffer(from_stranger), link->local_endpoint().value());
    board.send_to(asio::buffer(from_board), link->local_endpoint().value());
    EXPECT_EQ(receive_on_link(), from_board);
}

// Another sender floods the receiver's port while the link is made again and again: whatever the system
// took in before the socket was connected, nothing but the board's datagrams reaches a batch, and every
// one of the board's does.
class UdpLinkUnderAFlood : public ::testing::TestWithParam<const char *> {};

TEST_P(UdpLinkUnderAFlood, NothingFromAnotherSenderReachesABatch) {
    // Hides the file's constant of the same name, so that all sockets of this test belong to the
    // address family under test.
    const auto loopback = asio::ip::make_address(GetParam());
    asio::io_context context;
    udp::socket board(context, udp::endpoint(loopback, 0));
    // Borrows a free port and releases it, so that the flood can be aimed at a known port before
    // the first link exists.
    udp::socket probe(context, udp::endpoint(loopback, 0));
    const auto receiver = probe.local_endpoint();
    probe.close();
    std::atomic<bool> flooding{true};
    std::vector<std::thread> strangers;
    for (int n = 0; n < 3; ++n) {
        strangers.emplace_back([&] {
            // Each thread has its own context and socket; only the flag, the address and the port
            // are shared, and of these only the flag changes.
            asio::io_context own;
            udp::socket stranger(own, udp::endpoint(loopback, 0));
            // As long as a genuine datagram, header and eight payload bytes, so it cannot be
            // dropped for its size and would leave 0xEE in the stream.
            const std::vector<std::uint8_t> foreign(UdpBatchReceiver::header_size + 8, 0xEE);
            boost::system::error_code ignored;
            while (flooding) stranger.send_to(asio::buffer(foreign), receiver, 0, ignored);
        });
    }
    std::vector<std::uint8_t> from_board(UdpBatchReceiver::header_size, 0x00);
    from_board.insert(from_board.end(), 8, 0x42);
    // Ends after 2000 links or three seconds, whichever comes first, as the speed of the machine
    // decides how many can be made.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int links = 0;
    for (; links < 2000 && std::chrono::steady_clock::now() < until; ++links) {
        // Datagrams from the flood can queue up between this bind and the connect. The link and
        // its receiver go away at the end of each round, which frees the port for the next bind.
        auto bound = BoundUdpSocket::bind(receiver);
        ASSERT_TRUE(bound);
        auto link = std::move(*bound).connect(board.local_endpoint());
        ASSERT_TRUE(link);
        board.send_to(asio::buffer(from_board), receiver);
        UdpBatchReceiver batches(*link);
        std::vector<std::uint8_t> stream;
        // A batch may bring nothing but foreign datagrams, which are counted and leave the stream
        // empty, so the loop goes on. Only a batch with neither payload nor foreign datagrams
        // means that the board's was lost.
        while (stream.size() < 8) {
            const auto batch = batches.receive(std::chrono::milliseconds(1000));
            ASSERT_EQ(batch.error, 0);
            ASSERT_FALSE(batch.stream.empty() && batch.foreign == 0) << "the board's datagram did not come";
            stream.insert(stream.end(), batch.stream.bytes().begin(), batch.stream.bytes().end());
        }
        ASSERT_EQ(stream, std::vector<std::uint8_t>(8, 0x42)) << "link " << links;
    }
    flooding = false;
    for (auto &stranger : strangers) stranger.join();
    // Guards against a pass with hardly any links made, which would say little about the moment
    // between bind and connect.
    EXPECT_GT(links, 100);
}

INSTANTIATE_TEST_SUITE_P(Loopback, UdpLinkUnderAFlood, ::testing::Values("127.0.0.1", "::1"));

// A batch receive gives every payload after its header, in order, and counts and drops the datagrams of a
// header or less, whatever the sizes: they change within and between batches, so that payloads fill
// their slots exactly, fall short of them, spill beyond them, and the slots grow and shrink.
TEST_F(UdpLink, BatchReceiveJoinsThePayloadsInOrderWhateverTheirSizes) {
    constexpr std::size_t header = UdpBatchReceiver::header_size;
    // 344 datagrams in all. Long runs of one size let the receiver settle on it, and the six odd
    // sizes between them upset it.
    std::vector<std::size_t> sizes(64, header + 1024);
    sizes.insert(sizes.end(), 64, header + 100);
    for (std::size_t size : {header + 2000, std::size_t{5}, header, header + 1, std::size_t{65000}, std::size_t{0}}) {
        sizes.push_back(size);
    }
    sizes.insert(sizes.end(), 140, header + 700);
    sizes.insert(sizes.end(), 70, header + 1024);
    std::vector<std::uint8_t> expected;
    std::uint32_t short_ones = 0;
    const auto to_link = link->local_endpoint().value();
    for (std::size_t n = 0; n < sizes.size(); ++n) {
        std::vector<std::uint8_t> datagram(sizes[n]);
        // Each datagram starts 7 higher than the one before and counts up from there: datagram 2
        // starts with 14 and its byte 3 is 17. A swap of neighbours or a wrong offset therefore
        // changes the stream.
        for (std::size_t j = 0; j < datagram.size(); ++j) datagram[j] = static_cast<std::uint8_t>(n * 7 + j);
        board.send_to(asio::buffer(datagram), to_link);
        // A datagram of exactly the header's length has no payload and counts as short; one byte
        // more adds one byte to the stream.
        if (sizes[n] > header) {
            expected.insert(expected.end(), datagram.begin() + header, datagram.end());
        } else {
            ++short_ones;
        }
    }
    // Made only after everything was sent, so the datagrams wait in the socket and the first
    // batches can be full ones.
    UdpBatchReceiver receiver(*link);
    std::vector<std::uint8_t> stream;
    std::uint32_t malformed = 0;
    for (int quiet = 0; quiet < 5;) {
        auto batch = receiver.receive(std::chrono::milliseconds(100));
        ASSERT_EQ(batch.error, 0);
        // Stops after five receives in a row that bring neither payload nor short datagrams.
        // Stopping at the expected size instead would miss surplus bytes.
        quiet = batch.stream.empty() && batch.malformed == 0 ? quiet + 1 : 0;
        stream.insert(stream.end(), batch.stream.bytes().begin(), batch.stream.bytes().end());
        malformed += batch.malformed;
    }
    EXPECT_EQ(stream.size(), expected.size());
    EXPECT_TRUE(stream == expected);
    EXPECT_EQ(malformed, short_ones);
}

// Datagrams that come one at a time (a slow board) land back to back in one region: what holds on to
// the small batches keeps about their bytes alive, not a buffer sized for a full batch each.
TEST_F(UdpLink, SmallBatchesOneAfterAnotherShareARegionBackToBack) {
    UdpBatchReceiver receiver(*link);
    const auto to_link = link->local_endpoint().value();
    // Keeps every slice alive, so the receiver may not write over a region it has already given
    // out.
    std::vector<ByteSlice> held;
    for (int n = 0; n < 100; ++n) {
        std::vector<std::uint8_t> datagram(UdpBatchReceiver::header_size + 1024, static_cast<std::uint8_t>(n));
        board.send_to(asio::buffer(datagram), to_link);
        auto batch = receiver.receive(std::chrono::milliseconds(1000));
        // Each datagram is received before the next is sent, so a batch holds one.
        ASSERT_EQ(batch.datagrams, 1u);
        ASSERT_EQ(batch.stream.size(), 1024u);
        EXPECT_EQ(batch.stream.bytes()[0], static_cast<std::uint8_t>(n));
        held.push_back(std::move(batch.stream));
    }
    for (std::size_t n = 1; n < held.size(); ++n) {
        EXPECT_EQ(held[n].source(), held[0].source());
        // Payloads follow each other at exactly 1024 bytes: the stripped headers leave no gaps
        // between them.
        EXPECT_EQ(held[n].bytes().data(), held[n - 1].bytes().data() + 1024);
    }
    EXPECT_EQ(held[0].source_capacity(), UdpBatchReceiver::region_size);
}

TEST_F(UdpLink, DatagramsTheSystemDroppedAreCounted) {
    UdpBatchReceiver receiver(*link);
    EXPECT_EQ(receiver.kernel_drops(), std::optional<std::uint32_t>(0));
    // Far more than the receive buffer holds, with nobody receiving.
    const std::vector<std::uint8_t> datagram(60000, 0x5A);
    // 4000 times 60,000 bytes is 240 million, against the 33,554,432 that are asked for as receive
    // buffer. The sender does not notice: a full buffer at the receiver does not make `send_to`
    // fail.
    for (int i = 0; i < 4000; ++i) board.send_to(asio::buffer(datagram), link->local_endpoint().value());
    const auto drops = receiver.kernel_drops();
    ASSERT_TRUE(drops.has_value());
    EXPECT_GT(*drops, 0u);
}

TEST_F(UdpLink, ADatagramTooLargeForTheSystemIsASendFailure) {
    // A UDP datagram over IPv4 carries at most 65,507 bytes, so the system refuses 70,000, and the
    // link reports this as `Timeout`. The temporary pattern lives until `run_to_end` returns, so
    // the coroutine can use its bytes throughout.
    const auto result = run_to_end(context, link->send(pattern(70000)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), ConnectionError::Timeout);
}

TEST_F(UdpLink, ConnectionNamesItsKind) {
    const Connection connection(*link);
    EXPECT_EQ(connection.kind_name(), "udp");
    // `rfind` with position 0 tests for a prefix; the rest of the text varies from run to run.
    EXPECT_EQ(connection.debug().rfind("Udp(UdpSocket {", 0), 0u) << connection.debug();
    const auto info = connection.info();
    ASSERT_TRUE(info);
    EXPECT_EQ(std::get<UdpConnectionInfo>(*info), *link->info());
    // A UDP link yields no device list entry.
    EXPECT_FALSE(entry_from_connection(connection));
}

TEST(UdpOpen, AsksForALargeReceiveBufferAndLogsWhatWasGranted) {
    // Has to exist before the bind, since the record is written during it.
    LogCapture log;
    auto bound = BoundUdpSocket::bind(udp::endpoint(loopback, 0));
    ASSERT_TRUE(bound);
    const auto lines = log.lines();
    // 33554432 is 32 MiB. The granted size depends on the system's settings, so only the text
    // before it is compared.
    const std::string asked = "info UDP receive buffer: asked for 33554432 bytes, the kernel granted ";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string &line) { return line.rfind(asked, 0) == 0; }));
}

TEST(UdpOpen, AddressesThatCannotBeUsedFailToConnectWithTheSystemsReason) {
    asio::io_context context;
    udp::socket taken(context, udp::endpoint(loopback, 0));
    const std::string taken_address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
    struct Case {
        const char *name;
        udp::endpoint receiver;
        udp::endpoint board;
        std::string reason;
    };
    // The first two name the receiver and the third the board, so the text tells which address was
    // at fault. The last reason stops after the address and leaves the system's wording open.
    const Case cases[] = {
        {"receiver not local", udp::endpoint(asio::ip::make_address("192.0.2.1"), 0), udp::endpoint(loopback, 9),
         "receiver 192.0.2.1:0: Cannot assign requested address (os error 99)"},
        {"receiver in use", taken.local_endpoint(), udp::endpoint(loopback, 9),
         "receiver " + taken_address + ": Address already in use (os error 98)"},
        {"board of another family", udp::endpoint(loopback, 0), udp::endpoint(asio::ip::make_address("::1"), 9),
         "board [::1]:9: "},
    };
    for (const auto &c : cases) {
        // A new capture for each case, so a record from an earlier case cannot satisfy the check.
        LogCapture log;
        auto bound = BoundUdpSocket::bind(c.receiver);
        // Failures of either step end up in one result type, so the checks below need not know
        // which step refused.
        auto outcome = bound ? std::move(*bound).connect(c.board)
                             : Result<UdpConnection, ConnectionFailure>(fail(bound.error()));
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error().kind, ConnectionError::ConnectFailed) << c.name;
        EXPECT_EQ(outcome.error().detail.rfind(c.reason, 0), 0u) << c.name << ": " << outcome.error().detail;
        const auto lines = log.lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &line) {
            return line == "info udp_open: not done: " + outcome.error().detail;
        })) << c.name;
    }
}

} // namespace
