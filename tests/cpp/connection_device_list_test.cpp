/*
 * Checks how the results of several device listers merge into one list, and how serial ports are
 * found by scanning a directory of terminals. The merge test hands ready-made listings, good and
 * failed, to join_device_lists. The scan tests build a temporary tree and pass its root to
 * list_serial_devices, so the ports of the machine running them do not matter.
 */
#include "connection/device_list.hpp"
#include "connection_support.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

using namespace velk;

namespace {

TEST(DeviceList, JoinKeepsListerOrderAndFailsOnlyWhenAllFail) {
    const DeviceListing serial =
        std::vector<DeviceListEntry>{SerialDeviceEntry{"/dev/ttyS0"}, SerialDeviceEntry{"/dev/ttyUSB0"}};
    const DeviceListing d2xx = std::vector<DeviceListEntry>{D2xxDeviceEntry{"FT1", std::nullopt, 0, "A"}};
    const DeviceListing none = std::vector<DeviceListEntry>{};
    const DeviceListing failed = fail(ConnectionError::ListDevicesFailed);
    struct Case {
        std::vector<DeviceListing> listings;
        std::optional<std::vector<DeviceListEntry>> expected;
    };
    // An empty success still counts as a success: {none, none, failed} joins to an empty list, and
    // the error appears only when no lister succeeded.
    const Case cases[] = {
        {{serial, d2xx, failed},
         std::vector<DeviceListEntry>{serial.value()[0], serial.value()[1], d2xx.value()[0]}},
        {{failed, d2xx, failed}, d2xx.value()},
        {{none, none, failed}, std::vector<DeviceListEntry>{}},
        {{failed, failed, failed}, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto joined = join_device_lists(c.listings);
        ASSERT_EQ(joined.ok(), c.expected.has_value());
        if (c.expected)
            EXPECT_EQ(*joined, *c.expected);
        else
            EXPECT_EQ(joined.error(), ConnectionError::ListDevicesFailed);
    }
}

TEST(DeviceList, SerialPortsAreTheTerminalsBackedByADevice) {
    TempDir sysfs;
    for (const char *name : {"ttyUSB0", "ttyS1", "ttyACM0"})
        std::filesystem::create_directories(sysfs / name / "device");
    // These get no "device" entry below them, which is what must keep them out of the result.
    for (const char *name : {"tty0", "console", "ptmx"}) std::filesystem::create_directories(sysfs / name);
    const auto listed = list_serial_devices(sysfs.path());
    ASSERT_TRUE(listed);
    // Sorted by name, not in the order the directories were made.
    const std::vector<DeviceListEntry> expected = {SerialDeviceEntry{"/dev/ttyACM0"},
                                                   SerialDeviceEntry{"/dev/ttyS1"},
                                                   SerialDeviceEntry{"/dev/ttyUSB0"}};
    EXPECT_EQ(*listed, expected);
}

TEST(DeviceList, AnUnreadableSerialClassFailsAndIsLogged) {
    TempDir sysfs;
    LogCapture log;
    // A class directory that cannot be read must be an error, not an empty list, or the join would
    // count it as a success.
    const auto listed = list_serial_devices(sysfs / "missing");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), ConnectionError::ListDevicesFailed);
    EXPECT_EQ(log.count("error list_serial_devices: error=failed to list devices"), 1);
}

} // namespace
