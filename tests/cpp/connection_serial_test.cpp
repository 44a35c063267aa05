/*
 * Drives SerialConnection over a pseudo-terminal pair, so no hardware is needed. The fixture keeps
 * both ends open and opens the link by the terminal's path; tests then move bytes between the
 * board end and the link, or read the terminal settings back to see what the link changed. Tests
 * of opening itself do without the fixture, because they need the log captured around the open or
 * paths that must be refused.
 */
#include "common/file_descriptor.hpp"
#include "connection/connection.hpp"
#include "connection/device_list.hpp"
#include "connection_support.hpp"
#include "temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <thread>

using namespace velk;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t large = 1 << 20; // far more than a terminal buffers

// A pseudo-terminal: the link opens its terminal side by path, the test plays the board on the other.
class SerialLink : public ::testing::Test {
  protected:
    void SetUp() override {
        int board_fd = -1, terminal_fd = -1;
        ASSERT_EQ(::openpty(&board_fd, &terminal_fd, nullptr, nullptr, nullptr), 0);
        // From here on the descriptors are owned, so a later failed assertion does not leak them.
        board = FileDescriptor(board_fd);
        terminal = FileDescriptor(terminal_fd);
        ::fcntl(board.get(), F_SETFL, ::fcntl(board.get(), F_GETFL) | O_NONBLOCK);
        // The name of the terminal side is only known after openpty, which picks a free pair.
        path = ::ttyname(terminal.get());
        auto opened = SerialConnection::open(path, 9600);
        ASSERT_TRUE(opened);
        link.emplace(std::move(*opened));
    }

    // Settings belong to the terminal and not to one descriptor, so reading them through the
    // fixture's own descriptor shows what the link set through its own.
    termios settings() const {
        termios t{};
        ::tcgetattr(terminal.get(), &t);
        return t;
    }

    // Bytes the board side has received, reading until `count` arrived or nothing came for a second.
    std::vector<std::uint8_t> board_reads(std::size_t count) const {
        std::vector<std::uint8_t> got;
        std::uint8_t chunk[65536];
        pollfd watched{board.get(), POLLIN, 0};
        while (got.size() < count && ::poll(&watched, 1, 1000) > 0) {
            // The board side is non-blocking, so this read cannot hang even if poll woke it for a
            // hang-up and not for data.
            const ssize_t n = ::read(board.get(), chunk, sizeof chunk);
            if (n <= 0) break;
            got.insert(got.end(), chunk, chunk + n);
        }
        return got;
    }

    // Bytes the link receives, reading until `count` arrived or a read found nothing for a second.
    std::vector<std::uint8_t> link_reads(std::size_t count) const {
        std::vector<std::uint8_t> got, buffer(4096);
        while (got.size() < count) {
            // One call gives at most a buffer's worth and possibly less, so an answer may take
            // several rounds to collect.
            const auto n = link->recv(buffer, 1000ms);
            if (!n || *n == 0) break;
            got.insert(got.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        return got;
    }

    void board_writes(const std::vector<std::uint8_t> &bytes) const {
        // A failed assertion here leaves only this helper; the calling test goes on.
        ASSERT_EQ(::write(board.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    boost::asio::io_context context;
    FileDescriptor board, terminal;
    std::string path;
    // Declared last and so destroyed first, while the terminal descriptor is still open.
    std::optional<SerialConnection> link;
};

// Counts up from 7 and wraps after 255: 300 bytes are 7 to 255 followed by 0 to 50. That covers
// every byte value, including control characters which a terminal not in raw mode would act on or
// change.
std::vector<std::uint8_t> pattern(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    std::iota(bytes.begin(), bytes.end(), std::uint8_t{7});
    return bytes;
}

TEST_F(SerialLink, OpensRawAt8N1WithoutFlowControl) {
    EXPECT_EQ(link->info(), (SerialConnectionInfo{path, 9600, false}));
    const termios t = settings();
    // CSIZE is a mask of several bits, so the masked value is compared and not just tested for
    // being non-zero.
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    // Line mode would hold bytes back until a newline, echo would send the board its own bytes,
    // and signal handling would swallow control characters.
    EXPECT_FALSE(t.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_FALSE(t.c_oflag & OPOST);
    EXPECT_EQ(::cfgetospeed(&t), static_cast<speed_t>(B9600));
}

TEST_F(SerialLink, SettingsReachThePortAndItsReport) {
    ASSERT_TRUE(link->set_baud_rate(115200));
    const termios fast = settings();
    EXPECT_EQ(::cfgetospeed(&fast), static_cast<speed_t>(B115200));
    ASSERT_TRUE(link->set_flow_control_rts_cts(true));
    EXPECT_TRUE(settings().c_cflag & CRTSCTS);
    EXPECT_EQ(link->info(), (SerialConnectionInfo{path, 115200, true}));
    ASSERT_TRUE(link->set_flow_control_rts_cts(false));
    EXPECT_FALSE(settings().c_cflag & CRTSCTS);

    // A rate the terminal interface has no setting for is refused; the report keeps the earlier rate.
    const auto refused = link->set_baud_rate(12345);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ConnectionError::ConfigureFailed);
    EXPECT_EQ(link->info(), (SerialConnectionInfo{path, 115200, false}));

    // The timeout belongs to the link alone. Comparing the whole structure shows that setting it
    // touches nothing in the terminal.
    const termios before = settings();
    link->set_timeout(20ms);
    const termios after = settings();
    EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
    EXPECT_EQ(link->info(), (SerialConnectionInfo{path, 115200, false}));
}

TEST_F(SerialLink, SettingsAreLoggedInTheirSpansWithTheirInputs) {
    LogCapture log;
    ASSERT_TRUE(link->set_baud_rate(19200));
    ASSERT_TRUE(link->set_flow_control_rts_cts(true));
    // A refused rate logs its attempt first and then the error, both in the span that carries the
    // rejected value.
    ASSERT_FALSE(link->set_baud_rate(12345));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info set_baud_rate{baud_rate=19200}: Setting baud rate",
                               "debug set_flow_control_rts_cts{enabled=true}: Setting flow control (RTS/CTS) to true",
                               "info set_baud_rate{baud_rate=12345}: Setting baud rate",
                               "error set_baud_rate{baud_rate=12345}: error=failed to configure connection",
                           }));
}

TEST(SerialOpen, OpeningLogsInItsSpanAndTurnsFlowControlOffInside) {
    int board_fd = -1, terminal_fd = -1;
    ASSERT_EQ(::openpty(&board_fd, &terminal_fd, nullptr, nullptr, nullptr), 0);
    const FileDescriptor board(board_fd), terminal(terminal_fd);
    const std::string path = ::ttyname(terminal_fd);
    LogCapture log;
    ASSERT_TRUE(SerialConnection::open(path, 9600));
    // Opening switches flow control off by itself, so that call's span appears nested inside this
    // one.
    const std::string opening = "new{port=\"" + path + "\", baud_rate=9600}";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info " + opening + ": Attempting to connect serial device",
                               "debug " + opening +
                                   ":set_flow_control_rts_cts{enabled=false}: Setting flow control (RTS/CTS) to false",
                           }));
}

TEST_F(SerialLink, BytesTravelBothWays) {
    // The newline and carriage return must arrive as sent; output processing would turn '\n' into
    // two bytes.
    const std::vector<std::uint8_t> command{0xAD, 0x01, 0x00, 0x0A, '\n', '\r'};
    ASSERT_TRUE(link->send(command));
    EXPECT_EQ(board_reads(command.size()), command);

    const auto answer = pattern(300);
    board_writes(answer);
    EXPECT_EQ(link_reads(answer.size()), answer);
}

TEST_F(SerialLink, AReadWithNothingToReadGivesNothing) {
    std::vector<std::uint8_t> buffer(64);
    // Running out of time without data is a success with zero bytes, not a Timeout error as it is
    // for a send.
    const auto got = link->recv(buffer, 10ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 0u);
}

TEST_F(SerialLink, ClearingTheInputDiscardsWhatWaits) {
    board_writes({1, 2, 3});
    pollfd watched{terminal.get(), POLLIN, 0};
    // Waits until the bytes have reached the terminal side. Clearing earlier could find nothing to
    // discard, and the read below would then see them.
    ASSERT_EQ(::poll(&watched, 1, 5000), 1);
    ASSERT_TRUE(link->clear_input_buffer());
    ASSERT_TRUE(link->clear_output_buffer());
    std::vector<std::uint8_t> buffer(64);
    EXPECT_EQ(*link->recv(buffer, 10ms), 0u);
}

TEST_F(SerialLink, ALargeSendIsWrittenWholeAsTheFarEndDrains) {
    const auto bytes = pattern(large);
    std::vector<std::uint8_t> received;
    // The reader has to run beside the send, since the data does not fit in the terminal's buffer.
    // Its result may be looked at only after the join.
    std::thread far_end([&] { received = board_reads(bytes.size()); });
    const auto sent = link->send(bytes);
    far_end.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(received, bytes);
}

TEST_F(SerialLink, AFarEndThatStopsReadingMakesTheSendTimeOut) {
    // Nobody reads the board side during this send, so a short limit keeps the wait brief.
    link->set_timeout(20ms);
    const auto sent = link->send(pattern(large));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), ConnectionError::Timeout);
    // Part of it went out before the port filled up.
    EXPECT_FALSE(board_reads(1).empty());
}

TEST_F(SerialLink, AFarEndThatHangsUpDropsTheLink) {
    // Replacing the descriptor closes the board side, which hangs up the terminal.
    board = FileDescriptor();
    std::vector<std::uint8_t> buffer(64);
    const auto got = link->recv(buffer, 1000ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), ConnectionError::Dropped);
    // The same lost link is reported by direction: Dropped when receiving, Timeout when sending.
    const auto sent = link->send(pattern(16));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), ConnectionError::Timeout);
}

TEST_F(SerialLink, CopiesShareThePortAndTheConnectionWritesOnThePool) {
    boost::asio::thread_pool pool(1);
    const Connection connection(*link);
    EXPECT_EQ(connection.kind_name(), "serial");
    const std::vector<std::uint8_t> command{0xAD, 0x02};
    ASSERT_TRUE(run_to_end(context, connection.send(command, pool)));
    EXPECT_EQ(board_reads(command.size()), command);
    // Changed through the original link and read through the connection made from its copy, so
    // both must see the same state.
    ASSERT_TRUE(link->set_baud_rate(19200));
    EXPECT_EQ(std::get<SerialConnectionInfo>(*connection.info()).baud_rate, 19200u);
    EXPECT_EQ(entry_from_connection(connection), DeviceListEntry(SerialDeviceEntry{path}));
    pool.join();
}

TEST(SerialOpen, OnlyATerminalIsOpened) {
    TempDir dir;
    write_text(dir / "file", "not a port");
    // Opening a FIFO can block until its other end is opened, so this case also needs the open to
    // return.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    int board_fd = -1, terminal_fd = -1;
    ASSERT_EQ(::openpty(&board_fd, &terminal_fd, nullptr, nullptr, nullptr), 0);
    const FileDescriptor board(board_fd), terminal(terminal_fd);
    const std::string terminal_path = ::ttyname(terminal_fd);

    // The last path names a real terminal up to its NUL byte. Passed on as a C string it would be
    // cut there and open that terminal, so it has to be refused first. The explicit length 2 keeps
    // the NUL and the 'x' in the string.
    const std::pair<const char *, std::string> cases[] = {
        {"missing", (dir / "missing").string()},
        {"regular file", (dir / "file").string()},
        {"directory", dir.path().string()},
        {"fifo", (dir / "fifo").string()},
        {"device that is not a terminal", "/dev/null"},
        {"terminal path followed by a NUL byte", terminal_path + std::string("\0x", 2)},
    };
    for (const auto &[name, port] : cases) {
        // A fresh capture for each case, so the count of two lines starts from nothing.
        LogCapture log;
        const auto opened = SerialConnection::open(port, 115200);
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error(), ConnectionError::ConnectFailed) << name;
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 2u) << name;
        EXPECT_TRUE(lines[0].starts_with("info new{port=\"") &&
                    lines[0].ends_with(", baud_rate=115200}: Attempting to connect serial device"))
            << lines[0];
        EXPECT_NE(lines[1].find("}: error=failed to connect"), std::string::npos) << name;
    }
    // A new terminal starts in line mode and a successful open turns that off, so ICANON still
    // being set shows that the terminal was left alone.
    const termios untouched = [&] {
        termios t{};
        ::tcgetattr(terminal_fd, &t);
        return t;
    }();
    EXPECT_TRUE(untouched.c_lflag & ICANON) << "the refused terminal path was configured";
}

} // namespace
