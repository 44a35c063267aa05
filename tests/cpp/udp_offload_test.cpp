// Receive offload: buffers of several datagrams as segments are split into the datagrams, each losing
// its header, and a link on loopback takes a segmenting sender's stream as a plain one.
#include "connection/udp_connection.hpp"
#include "connection/udp_receiver.hpp"
#include "connection/udp_segments.hpp"
#include "common/byte_slice.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <numeric>
#include <vector>

using namespace velk;
namespace asio = boost::asio;
using asio::ip::udp;

namespace {

constexpr std::size_t header = datagram_header_size;

// A datagram of `size` bytes whose bytes all say which it is and where: a header of 0xEE, then n, j, ...
std::vector<std::uint8_t> datagram(std::size_t n, std::size_t size) {
    std::vector<std::uint8_t> bytes(size, 0xEE);
    for (std::size_t j = header; j < size; ++j) bytes[j] = static_cast<std::uint8_t>(n * 31 + j);
    return bytes;
}

struct Segmented {
    std::vector<std::uint8_t> buffer;   // the datagrams back to back, as the system hands them over
    std::vector<std::uint8_t> payloads; // what the stream is to get of them
    std::uint32_t datagrams = 0, malformed = 0;
};

Segmented segmented(const std::vector<std::size_t> &sizes, std::size_t first = 0) {
    Segmented made;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
        const auto one = datagram(first + k, sizes[k]);
        made.buffer.insert(made.buffer.end(), one.begin(), one.end());
        ++made.datagrams;
        if (sizes[k] <= header) {
            ++made.malformed;
        } else {
            made.payloads.insert(made.payloads.end(), one.begin() + header, one.end());
        }
    }
    return made;
}

TEST(SplitSegments, EachSegmentIsADatagramWithoutItsHeader) {
    struct Case {
        const char *name;
        std::vector<std::size_t> sizes;
        std::size_t segment_size; // as the control message says; 0: none came
    };
    const std::vector<Case> cases = {
        {"no control message: one datagram", {1040}, 0},
        {"no control message: a datagram of a header only", {16}, 0},
        {"no control message: an empty datagram", {0}, 0},
        {"segments of one size", {1040, 1040, 1040}, 1040},
        {"a shorter last segment", {1040, 1040, 500}, 1040},
        {"a last segment of one payload byte", {1040, 17}, 1040},
        {"a last segment of a header only", {1040, 1040, 16}, 1040},
        {"a last segment shorter than a header", {1040, 1040, 10}, 1040},
        {"one segment", {700}, 1040},
        {"segments of no more than a header", {12, 12, 12, 5}, 12},
        {"jumbo segments", {8972, 8972, 8972, 1}, 8972},
    };
    for (const auto &c : cases) {
        const auto made = segmented(c.sizes);
        const std::size_t length = made.buffer.size();
        // As received: the first header elsewhere, the rest where the payloads go, with room before it
        // for a batch's earlier payloads.
        std::vector<std::uint8_t> received(64 + length);
        if (length > header) std::memcpy(received.data() + 64, made.buffer.data() + header, length - header);
        for (const std::size_t to : {std::size_t{64}, std::size_t{0}}) {
            auto work = received;
            const auto split = split_segments(work.data() + 64, length, c.segment_size, work.data() + to);
            EXPECT_EQ(split.datagrams, made.datagrams) << c.name;
            EXPECT_EQ(split.malformed, made.malformed) << c.name;
            ASSERT_EQ(split.bytes, made.payloads.size()) << c.name;
            EXPECT_TRUE(std::equal(made.payloads.begin(), made.payloads.end(), work.begin() + to)) << c.name;
        }
    }
}

// A message's control data as the system writes it, with or without the segment size among others.
TEST(SplitSegments, TheSegmentSizeComesFromTheOffloadControlMessageAlone) {
    alignas(cmsghdr) std::uint8_t control[2 * CMSG_SPACE(sizeof(int))] = {};
    msghdr message{};
    EXPECT_EQ(offload_segment_size(message), 0u) << "no control buffer";
    message.msg_control = control;
    message.msg_controllen = 0;
    EXPECT_EQ(offload_segment_size(message), 0u) << "no control message";

    const auto write = [&](int level, int type, int value, cmsghdr *at) {
        at->cmsg_level = level;
        at->cmsg_type = type;
        at->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(at), &value, sizeof value);
    };
    message.msg_controllen = sizeof control;
    write(SOL_SOCKET, SO_RXQ_OVFL, 7, CMSG_FIRSTHDR(&message));
    write(SOL_UDP, UDP_GRO, 1040, CMSG_NXTHDR(&message, CMSG_FIRSTHDR(&message)));
    EXPECT_EQ(offload_segment_size(message), 1040u) << "after another control message";
    message.msg_controllen = CMSG_SPACE(sizeof(int));
    EXPECT_EQ(offload_segment_size(message), 0u) << "another control message alone";
}

// A board on loopback that hands the system its datagrams many at a time (segmentation offload), and a
// link whose socket asks for receive offload.
class OffloadLink : public ::testing::Test {
  protected:
    void SetUp() override {
        board.bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        auto bound = BoundUdpSocket::bind(udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        ASSERT_TRUE(bound);
        auto connected = std::move(*bound).connect(board.local_endpoint());
        ASSERT_TRUE(connected);
        link.emplace(std::move(*connected));
        board.connect(link->local_endpoint().value());
        int on = 0;
        socklen_t length = sizeof on;
        if (::getsockopt(link->native_handle(), IPPROTO_UDP, UDP_GRO, &on, &length) != 0 || !on) {
            GTEST_SKIP() << "the system offers no receive offload";
        }
    }

    // One send of the datagrams back to back, cut by the system into segments of `segment_size`.
    bool send_segmented(const std::vector<std::uint8_t> &buffer, int segment_size) {
        alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
        iovec vector{const_cast<std::uint8_t *>(buffer.data()), buffer.size()};
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr *segment = CMSG_FIRSTHDR(&message);
        segment->cmsg_level = SOL_UDP;
        segment->cmsg_type = UDP_SEGMENT;
        segment->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
        const auto size = static_cast<std::uint16_t>(segment_size);
        std::memcpy(CMSG_DATA(segment), &size, sizeof size);
        return ::sendmsg(board.native_handle(), &message, 0) == static_cast<ssize_t>(buffer.size());
    }

    asio::io_context context;
    udp::socket board{context, udp::v4()};
    std::optional<UdpConnection> link;
};

// Buffers of segments of several sizes and counts, with plain datagrams between them, shorter and
// longer than a segment: the receiver's slots follow what comes, and the buffers land in their slots,
// with gaps and headers to take out, or spill and are assembled, as the sizes change.
TEST_F(OffloadLink, SegmentedSendsArriveAsTheirDatagramsInOrder) {
    struct Send {
        int segment_size; // 0: a plain datagram
        std::vector<std::size_t> sizes;
    };
    const auto many = [](std::size_t count, std::size_t size) {
        return std::vector<std::size_t>(count, size);
    };
    std::vector<Send> sends = {
        {1040, many(40, 1040)},  {1040, many(40, 1040)}, {1040, many(40, 1040)}, {1040, {1040, 1040, 300}},
        {0, {12}},               {0, {1040}},            {0, {2000}},            {1040, many(50, 1040)},
        {1040, many(40, 1040)},  {8972, many(7, 8972)},  {8972, many(7, 8972)},  {8972, {8972, 8972, 100}},
        {1040, {1040, 1040, 16}}, {1040, {1040, 1040, 10}}};
    for (int n = 0; n < 70; ++n) sends.push_back({0, {1040}});
    sends.push_back({1040, many(40, 1040)});
    sends.push_back({0, {500}});
    sends.push_back({1040, many(40, 1040)});
    std::vector<std::uint8_t> expected;
    std::uint32_t datagrams = 0, malformed = 0;
    std::size_t n = 0;
    for (const auto &send : sends) {
        const auto made = segmented(send.sizes, n);
        n += send.sizes.size();
        if (send.segment_size == 0) {
            ASSERT_EQ(::send(board.native_handle(), made.buffer.data(), made.buffer.size(), 0),
                      static_cast<ssize_t>(made.buffer.size()));
        } else {
            ASSERT_TRUE(send_segmented(made.buffer, send.segment_size));
        }
        expected.insert(expected.end(), made.payloads.begin(), made.payloads.end());
        datagrams += made.datagrams;
        malformed += made.malformed;
    }
    UdpBatchReceiver receiver(*link);
    std::vector<std::uint8_t> stream;
    std::uint32_t got_datagrams = 0, got_malformed = 0, packets = 0;
    for (int quiet = 0; quiet < 3 && got_datagrams < datagrams;) {
        auto batch = receiver.receive(std::chrono::milliseconds(100));
        ASSERT_EQ(batch.error, 0);
        quiet = batch.packets == 0 ? quiet + 1 : 0;
        stream.insert(stream.end(), batch.stream.bytes().begin(), batch.stream.bytes().end());
        got_datagrams += batch.datagrams;
        got_malformed += batch.malformed;
        packets += batch.packets;
    }
    EXPECT_EQ(got_datagrams, datagrams);
    EXPECT_EQ(got_malformed, malformed);
    EXPECT_EQ(stream.size(), expected.size());
    EXPECT_TRUE(stream == expected);
    EXPECT_EQ(packets, sends.size()) << "each send came as one buffer";
}

// Buffers of one size at full rate land back to back: one batch's payloads
// are one run of the region, and the next batch follows it.
TEST_F(OffloadLink, BuffersOfOneSizeFollowEachOtherWholeInTheRegion) {
    UdpBatchReceiver receiver(*link);
    const auto made = segmented(std::vector<std::size_t>(40, 1040));
    std::vector<ByteSlice> held;
    for (int round = 0; round < 4; ++round) {
        for (int k = 0; k < 64; ++k) ASSERT_TRUE(send_segmented(made.buffer, 1040));
        for (std::uint32_t got = 0; got < 64 * 40;) {
            auto batch = receiver.receive(std::chrono::milliseconds(1000));
            ASSERT_GT(batch.packets, 0u);
            got += batch.datagrams;
            held.push_back(std::move(batch.stream));
        }
    }
    // The first batch was assembled (the receiver learnt the segments from it); from then on each batch
    // begins where the one before it ended, in the same region until it is full.
    std::size_t adjacent = 0;
    for (std::size_t k = 2; k < held.size(); ++k) {
        if (held[k].source() == held[k - 1].source()) {
            EXPECT_EQ(held[k].bytes().data(), held[k - 1].bytes().data() + held[k - 1].size());
            ++adjacent;
        }
    }
    EXPECT_GT(adjacent, 0u);
    // Each batch is whole buffers: their payloads over and over.
    for (const auto &slice : held) {
        ASSERT_EQ(slice.size() % made.payloads.size(), 0u);
        for (std::size_t at = 0; at < slice.size(); at += made.payloads.size()) {
            ASSERT_TRUE(std::equal(made.payloads.begin(), made.payloads.end(), slice.bytes().begin() + at));
        }
    }
}

// The system counts the buffers it dropped; the count given is in datagrams, as without offload.
TEST_F(OffloadLink, DroppedBuffersAreCountedAsTheirDatagrams) {
    UdpBatchReceiver receiver(*link);
    const auto made = segmented(std::vector<std::size_t>(40, 1040));
    constexpr int sends = 3000; // far more than the receive buffer holds, with nobody receiving
    for (int i = 0; i < sends; ++i) ASSERT_TRUE(send_segmented(made.buffer, 1040));
    std::uint64_t received = 0;
    for (int quiet = 0; quiet < 2;) {
        const auto batch = receiver.receive(std::chrono::milliseconds(50));
        quiet = batch.packets == 0 ? quiet + 1 : 0;
        received += batch.datagrams;
    }
    const auto drops = receiver.kernel_drops();
    ASSERT_TRUE(drops.has_value());
    EXPECT_GT(*drops, 0u);
    EXPECT_EQ(*drops + received, std::uint64_t{sends} * 40);
}

} // namespace
