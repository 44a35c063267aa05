/*
 * Tests D2XX connections and device listing against a simulated library that records the calls
 * made to it. The fixture points an environment variable at the simulator and registers three
 * device records; a test then opens a device, makes the simulator fail or limit a call where
 * needed, and compares the recorded calls, the log lines and the returned errors. The simulator's
 * state is shared by the whole process, so it is reset before each test. The mark in the fixture
 * separates the calls of one operation from those made earlier.
 */
#include "connection/connection.hpp"
#include "connection/device_list.hpp"
#include "connection_support.hpp"
#include "d2xx_sim.h"
#include "temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <sstream>
#include <thread>

using namespace velk;
using namespace std::chrono_literals;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Asks for the length first, then fetches the text into a buffer with one extra byte for the
// terminator. Going through c_str() drops that terminator, which would otherwise end up in the
// parsed lines.
std::vector<std::string> sim_calls() {
    std::string text(velk_d2xx_sim_calls(nullptr, 0) + 1, '\0');
    velk_d2xx_sim_calls(text.data(), text.size());
    std::vector<std::string> calls;
    std::istringstream lines(text.c_str());
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
}

// Calls made since the last look, so that each check sees only what its operation did.
std::vector<std::string> calls_since(std::size_t &seen) {
    auto calls = sim_calls();
    // The mark is clamped because a simulator reset can leave fewer calls than were already seen,
    // and the iterator would then point past the end.
    std::vector<std::string> fresh(calls.begin() + static_cast<std::ptrdiff_t>(std::min(seen, calls.size())),
                                   calls.end());
    seen = calls.size();
    return fresh;
}

// The simulated library in place of the vendor's, with three device records of which the first has no
// serial number.
class D2xx : public ::testing::Test {
  protected:
    void SetUp() override {
        ::setenv("VELKDAQ_D2XX_LIBRARY", VELK_D2XX_SIM, 1);
        // Clears devices and calls left by an earlier test. The order of the additions matters: it
        // gives the records positions 0, 1 and 2, which the listing test expects.
        velk_d2xx_sim_reset();
        velk_d2xx_sim_add_device("", "Unprogrammed");
        velk_d2xx_sim_add_device("FT01", "Board A");
        velk_d2xx_sim_add_device("FT02", "Board B");
    }
    void TearDown() override { ::unsetenv("VELKDAQ_D2XX_LIBRARY"); }

    // Moves the mark past the calls made while opening, so that a test's first calls_since returns
    // only its own. The result is moved out because the local holder ends here, and the device
    // stays open as long as a copy of the connection lives.
    D2xxConnection open_board_a() {
        auto opened = D2xxConnection::open("FT01", 115200);
        EXPECT_TRUE(opened);
        seen = sim_calls().size();
        return std::move(*opened);
    }

    // Number of recorded calls already looked at. GoogleTest builds a new fixture for each test,
    // so it starts at 0 along with the reset simulator.
    std::size_t seen = 0;
};

TEST_F(D2xx, OpeningAppliesTheLineSettingsInOrder) {
    const auto opened = D2xxConnection::open("FT01", 115200);
    ASSERT_TRUE(opened);
    // The comparison covers the whole record, so an extra, missing or reordered call fails the
    // test too.
    EXPECT_EQ(sim_calls(),
              (std::vector<std::string>{"FT_OpenEx(FT01, 1)", "FT_SetDataCharacteristics(8, 0, 0)",
                                        "FT_SetBaudRate(115200)", "FT_SetTimeouts(5, 5)",
                                        "FT_SetFlowControl(0, 0, 0)"}));
    EXPECT_EQ(opened->info(), (D2xxConnectionInfo{"FT01", std::nullopt, 115200, false}));
    EXPECT_EQ(velk_d2xx_sim_open_count(), 1);
}

TEST_F(D2xx, SettingsAreLoggedInTheirSpansWithTheirInputs) {
    LogCapture log;
    auto link = D2xxConnection::open("FT01", 115200);
    ASSERT_TRUE(link);
    // Setters that run during opening log inside the span of the opening, so their lines carry
    // this prefix. Called directly, as further down, the same setters log under their own span
    // alone.
    const std::string opening = R"(new{serial="FT01", baud_rate=115200})";
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "info " + opening + ": Attempting to connect D2XX device",
                               "info " + opening + ":set_baud_rate{baud_rate=115200}: Setting baud rate",
                               "debug " + opening +
                                   ":set_flow_control_rts_cts{enabled=false}: Setting flow control (RTS/CTS) to false",
                           }));
    ASSERT_TRUE(link->set_baud_rate(9600));
    ASSERT_TRUE(link->set_flow_control_rts_cts(true));
    EXPECT_EQ(log.count("info set_baud_rate{baud_rate=9600}: Setting baud rate"), 1);
    EXPECT_EQ(log.count("debug set_flow_control_rts_cts{enabled=true}: Setting flow control (RTS/CTS) to true"), 1);
    // Makes just the next call of that name fail, so it has to be armed immediately before the
    // operation under test.
    velk_d2xx_sim_fail_next("FT_SetTimeouts");
    ASSERT_FALSE(link->set_timeouts(std::chrono::milliseconds(7), std::chrono::milliseconds(8)));
    // The span prints time-outs in nanoseconds whatever unit the caller used: 7 ms becomes
    // 7000000ns.
    EXPECT_EQ(log.lines().back(), "error set_timeouts{read=7000000ns, write=8000000ns}: error=failed to configure connection");
}

TEST_F(D2xx, AFailedOpenLeavesNoDeviceOpen) {
    struct Case {
        std::string serial_number;
        const char *failing_call; // nullptr: none made to fail
        ConnectionError error;
    };
    // A failure up to and including FT_OpenEx is a failed connect; one in a later step is a failed
    // configuration, and the device opened by then has to be closed again. The second serial
    // number is 4 + 1 + 4 = 9 characters long and would match FT01 if it were cut at the NUL.
    const Case cases[] = {
        {"FT99", nullptr, ConnectionError::ConnectFailed},
        {std::string("FT01\0FT02", 9), nullptr, ConnectionError::ConnectFailed},
        {"FT01", "FT_OpenEx", ConnectionError::ConnectFailed},
        {"FT01", "FT_SetDataCharacteristics", ConnectionError::ConfigureFailed},
        {"FT01", "FT_SetBaudRate", ConnectionError::ConfigureFailed},
        {"FT01", "FT_SetTimeouts", ConnectionError::ConfigureFailed},
        {"FT01", "FT_SetFlowControl", ConnectionError::ConfigureFailed},
    };
    for (const auto &c : cases) {
        // Starting afresh for each case keeps a device, a call or an armed failure of one case
        // from affecting the next.
        velk_d2xx_sim_reset();
        velk_d2xx_sim_add_device("FT01", "Board A");
        if (c.failing_call) velk_d2xx_sim_fail_next(c.failing_call);
        LogCapture log;
        const auto opened = D2xxConnection::open(c.serial_number, 115200);
        const std::string name = c.failing_call ? c.failing_call : c.serial_number;
        ASSERT_FALSE(opened) << name;
        EXPECT_EQ(opened.error(), c.error) << name;
        EXPECT_EQ(velk_d2xx_sim_open_count(), 0) << name;
        // Only the start of the serial number is compared, as the cases use different ones and one
        // of them contains a NUL.
        const auto first = log.lines().front();
        EXPECT_TRUE(first.starts_with("info new{serial=\"FT") &&
                    first.ends_with(", baud_rate=115200}: Attempting to connect D2XX device"))
            << first;
        EXPECT_NE(log.lines().back().find("}: error=" + std::string(display(c.error))), std::string::npos)
            << name;
    }
    // A serial number with a NUL inside never reaches the library, which would read it only up to the NUL.
    velk_d2xx_sim_reset();
    velk_d2xx_sim_add_device("FT01", "Board A");
    // FT01 is registered, so a lookup that stopped at the NUL would succeed. The empty record
    // shows that the refusal comes before the first library call.
    ASSERT_FALSE(D2xxConnection::open(std::string("FT01\0", 5), 115200));
    EXPECT_TRUE(sim_calls().empty());
}

TEST_F(D2xx, AnOpenDeviceCannotBeOpenedTwice) {
    auto first = open_board_a();
    const auto second = D2xxConnection::open("FT01", 115200);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), ConnectionError::ConnectFailed);
    // The refused second opening must not close or replace the first.
    EXPECT_EQ(velk_d2xx_sim_open_count(), 1);
}

// A library file the loader would crash or hang on is refused before it is loaded: a truncated copy of a
// real library (its segments run past its end), a FIFO nobody writes, a device, a file that is no library.
TEST_F(D2xx, AHostileLibraryFileIsRefusedBeforeLoading) {
    TempDir dir;
    const auto truncated = dir / "libtruncated.so";
    std::filesystem::copy_file(VELK_D2XX_SIM, truncated);
    // The headers stay, the segments they describe are cut off (whatever debugging data the build adds).
    std::filesystem::resize_file(truncated, 4096);
    // Opening a FIFO for reading normally blocks until a writer appears, so a loader given this
    // path would hang.
    const auto fifo = dir / "libfifo.so";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto text = dir / "libtext.so";
    write_text(text, "not a library\n");
    for (const std::string &library : {truncated.string(), fifo.string(), std::string("/dev/zero"), text.string()}) {
        ::setenv("VELKDAQ_D2XX_LIBRARY", library.c_str(), 1);
        // Listing and opening each have to refuse the file, and each reports it with its own
        // error.
        const auto listed = list_d2xx_devices();
        ASSERT_FALSE(listed) << library;
        EXPECT_EQ(listed.error(), ConnectionError::ListDevicesFailed) << library;
        const auto opened = D2xxConnection::open("FT01", 115200);
        ASSERT_FALSE(opened) << library;
        EXPECT_EQ(opened.error(), ConnectionError::ConnectFailed) << library;
    }
    EXPECT_TRUE(sim_calls().empty());
}

TEST_F(D2xx, AMissingOrIncompleteLibraryIsACleanError) {
    // The first path does not exist. The second is a real library that loads but lacks the FT_
    // functions, so the failure comes from looking them up.
    for (const char *library : {"/nonexistent/libvelk_nothing.so", "libc.so.6"}) {
        ::setenv("VELKDAQ_D2XX_LIBRARY", library, 1);
        const auto opened = D2xxConnection::open("FT01", 115200);
        ASSERT_FALSE(opened) << library;
        EXPECT_EQ(opened.error(), ConnectionError::ConnectFailed) << library;
        const auto listed = list_d2xx_devices();
        ASSERT_FALSE(listed) << library;
        EXPECT_EQ(listed.error(), ConnectionError::ListDevicesFailed) << library;
    }
    EXPECT_TRUE(sim_calls().empty());
}

TEST_F(D2xx, SettingsAreCalledWithTheirDeviceValues) {
    auto link = open_board_a();
    struct Case {
        const char *name;
        std::function<Result<void, ConnectionError>()> apply;
        std::vector<std::string> calls;
    };
    // Fractions of a millisecond are cut off, not rounded: 2900 us becomes 2. The largest value
    // the device call can take is 2^32 - 1 = 4294967295 ms.
    const Case cases[] = {
        {"rts/cts on", [&] { return link.set_flow_control_rts_cts(true); }, {"FT_SetFlowControl(256, 0, 0)"}},
        {"rts/cts off", [&] { return link.set_flow_control_rts_cts(false); }, {"FT_SetFlowControl(0, 0, 0)"}},
        {"baud rate", [&] { return link.set_baud_rate(9600); }, {"FT_SetBaudRate(9600)"}},
        {"time-outs in whole ms",
         [&] { return link.set_timeouts(1500us, 2900us); },
         {"FT_SetTimeouts(1, 2)"}},
        {"largest time-outs",
         [&] { return link.set_timeouts(4294967295ms, 0ms); },
         {"FT_SetTimeouts(4294967295, 0)"}},
        {"clear input", [&] { return link.clear_input_buffer(); }, {"FT_Purge(1)"}},
        {"clear output", [&] { return link.clear_output_buffer(); }, {"FT_Purge(2)"}},
    };
    for (const auto &c : cases) {
        EXPECT_TRUE(c.apply()) << c.name;
        EXPECT_EQ(calls_since(seen), c.calls) << c.name;
    }
    // The reported values are those of the last accepted setters, so this line depends on the
    // order of the cases: flow control ends switched off and the baud rate at 9600.
    EXPECT_EQ(link.info(), (D2xxConnectionInfo{"FT01", std::nullopt, 9600, false}));
}

TEST_F(D2xx, RefusedSettingsKeepTheReportedValues) {
    auto link = open_board_a();
    // Flow control is switched on first so that the refused attempt to switch it off would show in
    // the values checked at the end.
    ASSERT_TRUE(link.set_flow_control_rts_cts(true));
    struct Case {
        const char *name;
        const char *failing_call; // nullptr: refused without a device call
        std::function<Result<void, ConnectionError>()> apply;
        ConnectionError error;
    };
    // The cases without a device call lie outside the 32-bit millisecond range: 4294967296 is one
    // too many, 200 years are about 6.3e12 ms, and -1 would turn into a huge unsigned number if it
    // were converted unchecked.
    const Case cases[] = {
        {"baud rate", "FT_SetBaudRate", [&] { return link.set_baud_rate(9600); },
         ConnectionError::ConfigureFailed},
        {"flow control", "FT_SetFlowControl", [&] { return link.set_flow_control_rts_cts(false); },
         ConnectionError::ConfigureFailed},
        {"time-outs", "FT_SetTimeouts", [&] { return link.set_timeouts(5ms, 5ms); },
         ConnectionError::ConfigureFailed},
        {"clear input", "FT_Purge", [&] { return link.clear_input_buffer(); }, ConnectionError::Other},
        {"clear output", "FT_Purge", [&] { return link.clear_output_buffer(); }, ConnectionError::Other},
        {"read time-out beyond 32 bits", nullptr, [&] { return link.set_timeouts(4294967296ms, 5ms); },
         ConnectionError::ConfigureFailed},
        {"write time-out beyond 32 bits", nullptr,
         [&] { return link.set_timeouts(5ms, std::chrono::hours(24 * 365 * 200)); },
         ConnectionError::ConfigureFailed},
        {"negative time-out", nullptr, [&] { return link.set_timeouts(-1ms, 5ms); },
         ConnectionError::ConfigureFailed},
    };
    for (const auto &c : cases) {
        if (c.failing_call) velk_d2xx_sim_fail_next(c.failing_call);
        // Called only to move the mark, so the count below covers this case alone.
        calls_since(seen);
        const auto outcome = c.apply();
        ASSERT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.error(), c.error) << c.name;
        // A failing device call is recorded as well, hence one call; a value refused beforehand
        // makes none.
        EXPECT_EQ(calls_since(seen).size(), c.failing_call ? 1u : 0u) << c.name;
    }
    EXPECT_EQ(link.info(), (D2xxConnectionInfo{"FT01", std::nullopt, 115200, true}));
}

TEST_F(D2xx, WhatIsWrittenComesBack) {
    const auto link = open_board_a();
    const Bytes command{0xAD, 0x00, 0x01, 0x02, 0x03};
    ASSERT_TRUE(link.send(command));
    Bytes buffer(4096);
    const auto got = link.recv(buffer);
    ASSERT_TRUE(got);
    // The read reports how many bytes arrived; the rest of the 4096-byte buffer is not part of the
    // answer.
    buffer.resize(*got);
    EXPECT_EQ(buffer, command);
}

TEST_F(D2xx, AWriteTheDeviceTakesInPartsIsFinished) {
    const auto link = open_board_a();
    velk_d2xx_sim_set_write_limit(3);
    const Bytes command{1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_TRUE(link.send(command));
    // The device takes three bytes at a time, and each new call offers what is left: 10, 7, 4, 1.
    EXPECT_EQ(calls_since(seen),
              (std::vector<std::string>{"FT_Write(10)", "FT_Write(7)", "FT_Write(4)", "FT_Write(1)"}));
    Bytes buffer(command.size());
    ASSERT_EQ(*link.recv(buffer), command.size());
    EXPECT_EQ(buffer, command);
}

TEST_F(D2xx, AWriteThatStallsOrFailsTimesOut) {
    auto link = open_board_a();
    ASSERT_TRUE(link.set_timeouts(5ms, 1ms));
    // A device that accepts nothing and a write call that fails are reported alike, as a time-out.
    // The write time-out of 1 ms set above keeps the stalled case short.
    for (const bool stall : {true, false}) {
        if (stall)
            velk_d2xx_sim_set_write_limit(0);
        else
            velk_d2xx_sim_fail_next("FT_Write");
        const auto sent = link.send(Bytes{1, 2, 3});
        ASSERT_FALSE(sent) << stall;
        EXPECT_EQ(sent.error(), ConnectionError::Timeout) << stall;
        // Without lifting the limit, the second case would stall again instead of testing the
        // failed call.
        velk_d2xx_sim_set_write_limit(4096);
    }
}

TEST_F(D2xx, AReadWaitsUpToTheReadTimeOut) {
    auto link = open_board_a();
    Bytes buffer(4);
    // Idle: the read ends with nothing after its time-out.
    ASSERT_TRUE(link.set_timeouts(10ms, 5ms));
    EXPECT_EQ(*link.recv(buffer), 0u);
    // Bytes that arrive while the read waits are returned by that read.
    ASSERT_TRUE(link.set_timeouts(60s, 5ms));
    // The thread sends only once the read is the latest recorded call. The earlier read cannot
    // mislead it, because setting the time-outs was recorded after that one. The 60 s time-out
    // leaves a slow machine enough time.
    std::thread board([] {
        const unsigned char event[] = {0xEE, 0x01, 0x02, 0x03};
        while (sim_calls().back() != "FT_Read(4)") std::this_thread::yield();
        velk_d2xx_sim_board_send("FT01", event, sizeof event);
    });
    const auto got = link.recv(buffer);
    // Joined before the assertion, since returning early with a joinable thread would terminate
    // the program.
    board.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 4u);
    EXPECT_EQ(buffer, (Bytes{0xEE, 0x01, 0x02, 0x03}));
    // A failing read is a dropped link.
    velk_d2xx_sim_fail_next("FT_Read");
    const auto failed = link.recv(buffer);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), ConnectionError::Dropped);
}

TEST_F(D2xx, TheOpenDeviceDescribesItself) {
    const auto link = open_board_a();
    const Connection connection(link);
    EXPECT_EQ(connection.kind_name(), "d2xx");
    EXPECT_EQ(connection.debug(),
              R"(D2xx(D2xxConnection { serial_number: "FT01", baud_rate: 115200, rts_cts_enabled: false }))");
    EXPECT_EQ(*link.description(), "Board A");
    // The position is 0 here although FT01 is record 1: an entry made from an open connection does
    // not carry its place in the list.
    EXPECT_EQ(entry_from_connection(connection),
              DeviceListEntry(D2xxDeviceEntry{"FT01", std::nullopt, 0, "Board A"}));
    // An armed failure covers one call, so it is set again before the second check.
    velk_d2xx_sim_fail_next("FT_GetDeviceInfo");
    EXPECT_FALSE(entry_from_connection(connection));
    velk_d2xx_sim_fail_next("FT_GetDeviceInfo");
    EXPECT_EQ(link.description().error(), ConnectionError::Other);
}

TEST_F(D2xx, TheLastCopyClosesTheDevice) {
    {
        // The optional lets the test destroy the first copy while the second, held in the
        // Connection, keeps the device open.
        std::optional<D2xxConnection> link = open_board_a();
        const Connection copy(*link);
        link.reset();
        EXPECT_EQ(velk_d2xx_sim_open_count(), 1);
        boost::asio::io_context context;
        boost::asio::thread_pool pool(1);
        ASSERT_TRUE(run_to_end(context, copy.send(Bytes{0x42}, pool)));
        // Waits for the pool's work to end, so that no task can still hold a copy when the open
        // count is checked.
        pool.join();
    }
    EXPECT_EQ(velk_d2xx_sim_open_count(), 0);
    EXPECT_EQ(sim_calls().back(), "FT_Close()");
}

TEST_F(D2xx, ListingSkipsRecordsWithoutSerialNumberAndKeepsPositions) {
    const auto held = open_board_a(); // the probe cannot open it; it is listed all the same
    const auto listed = list_d2xx_devices();
    ASSERT_TRUE(listed);
    // Record 0 is left out for want of a serial number, but the others keep positions 1 and 2
    // instead of being renumbered.
    const std::vector<DeviceListEntry> expected = {D2xxDeviceEntry{"FT01", std::nullopt, 1, "Board A"},
                                                   D2xxDeviceEntry{"FT02", std::nullopt, 2, "Board B"}};
    EXPECT_EQ(*listed, expected);
    // The probe of FT01 fails because the device is already open, so the single FT_Close belongs
    // to FT02.
    EXPECT_EQ(calls_since(seen),
              (std::vector<std::string>{"FT_CreateDeviceInfoList()", "FT_GetDeviceInfoList()",
                                        "FT_OpenEx(FT01, 1)", "FT_OpenEx(FT02, 1)", "FT_Close()"}));
    EXPECT_EQ(velk_d2xx_sim_open_count(), 1);

    const auto all = list_devices();
    ASSERT_TRUE(all);
    // The entries before these depend on the machine running the test, so only the last two, where
    // the D2XX devices are placed, are compared.
    const std::vector<DeviceListEntry> tail(all->end() - 2, all->end());
    EXPECT_EQ(tail, expected);
}

TEST_F(D2xx, ListingFailsWhenTheLibraryCannotList) {
    for (const char *call : {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoList"}) {
        velk_d2xx_sim_fail_next(call);
        // A new capture for each round, so that the expected count of 1 covers this listing alone.
        LogCapture log;
        const auto listed = list_d2xx_devices();
        ASSERT_FALSE(listed) << call;
        EXPECT_EQ(listed.error(), ConnectionError::ListDevicesFailed) << call;
        EXPECT_EQ(log.count("error list_d2xx_devices: error=failed to list devices"), 1) << call;
    }
}

} // namespace
