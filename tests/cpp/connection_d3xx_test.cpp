/*
 * Tests that D3XX connections are refused on this platform: opening, opening with a time-out and
 * listing each fail with their own error and log the reason. Each test captures the log, because
 * the number of refusal lines shows how many attempts were made.
 */
#include "connection/d3xx_connection.hpp"
#include "connection/device_list.hpp"
#include "connection_support.hpp"

#include <gtest/gtest.h>

using namespace velk;
using namespace std::chrono_literals;

namespace {

const std::string refusal = "error D3XX connections are only supported on Windows";

TEST(D3xx, OpeningIsRefusedWithItsReason) {
    LogCapture log;
    const auto opened = D3xxConnection::open("FT600A");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), ConnectionError::ConnectFailed);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{refusal, R"(error new{_serial="FT600A"}: error=failed to connect)"}));
}

// The retries follow a fixed schedule (30 ms, then 60 ms, 90 ms, ... after the first attempt), so the
// number of attempts within a time-out does not depend on how fast the machine is.
TEST(D3xx, OpeningWithATimeOutRetriesOnItsScheduleThenFails) {
    // With 100 ms, attempts fall at 0, 30 and 30 + 60 = 90 ms; the next would come at 180 ms. With
    // 0 ms only the first is made.
    const std::pair<std::chrono::milliseconds, long> cases[] = {{0ms, 1}, {100ms, 3}};
    for (const auto &[timeout, attempts] : cases) {
        boost::asio::io_context context;
        LogCapture log;
        const auto opened = run_to_end(context, D3xxConnection::open_with_timeout("FT600A", timeout));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), ConnectionError::ConnectFailed);
        EXPECT_EQ(log.count(refusal), attempts) << timeout.count();
        EXPECT_EQ(log.count(R"(error new{_serial="FT600A"}: error=failed to connect)"), attempts);
        // Each attempt logs its own failure, and the surrounding call adds one last line with the
        // time-out it was given.
        EXPECT_EQ(log.lines().back(), "error new_with_timeout{serial=\"FT600A\", timeout=" +
                                          std::to_string(timeout.count()) + "ms}: error=failed to connect");
    }
}

TEST(D3xx, ListingFailsAndTheDeviceListHasNoD3xxEntry) {
    LogCapture log;
    const auto d3xx = list_d3xx_devices();
    ASSERT_FALSE(d3xx);
    EXPECT_EQ(d3xx.error(), ConnectionError::ListDevicesFailed);
    EXPECT_EQ(log.count("error list_d3xx_devices: error=failed to list devices"), 1);

    const auto all = list_devices();
    ASSERT_TRUE(all); // the serial class of the kernel is readable
    for (const auto &entry : *all) EXPECT_FALSE(std::holds_alternative<D3xxDeviceEntry>(entry));
    // The second line comes from the full listing, which tries D3XX too, logs the failure and
    // still succeeds with the other kinds.
    EXPECT_EQ(log.count("error list_d3xx_devices: error=failed to list devices"), 2);
}

} // namespace
