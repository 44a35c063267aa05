/*
 * Pins down what other code sees of the connection types: error numbers and texts, the JSON of
 * connection infos and device entries, and the order in which FairMutex serves its lockers. The
 * JSON tests compare whole serialized strings, so key order and null values count. The mutex tests
 * use waiting() to learn that a thread is queued before they go on, which makes the order certain
 * without sleeping.
 */
#include "connection/connection_error.hpp"
#include "connection/connection_info.hpp"
#include "connection/device_list_entry.hpp"
#include "connection/guarded_device.hpp"

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <thread>

using namespace velk;

namespace {

TEST(ConnectionError, NumbersAndDisplayTexts) {
    const std::tuple<ConnectionError, int, std::string_view> cases[] = {
        {ConnectionError::ConnectFailed, 0, "failed to connect"},
        {ConnectionError::Dropped, 1, "cannot communicate because the connection was dropped"},
        {ConnectionError::ConfigureFailed, 2, "failed to configure connection"},
        {ConnectionError::Timeout, 3, "operation took too long"},
        {ConnectionError::ListDevicesFailed, 4, "failed to list devices"},
        {ConnectionError::Other, 5, "some other error"},
    };
    for (const auto &[error, number, text] : cases) {
        EXPECT_EQ(static_cast<int>(error), number);
        EXPECT_EQ(display(error), text);
    }
}

TEST(ConnectionInfo, JsonIsTheMemberObjectAloneWithKeysInOrder) {
    // The object carries no tag for its kind, unlike a device list entry. An absent com_port is
    // written as null and an empty description as "", so no key is dropped.
    const std::pair<ConnectionInfo, std::string> cases[] = {
        {UdpConnectionInfo{"127.0.0.1", 4660, "::1", 50000},
         R"({"board_ip":"127.0.0.1","board_port":4660,"receiver_ip":"::1","receiver_port":50000})"},
        {SerialConnectionInfo{"/dev/ttyUSB0", 115200, false},
         R"({"port":"/dev/ttyUSB0","baud_rate":115200,"rts_cts":false})"},
        {D2xxConnectionInfo{"FT1234", std::nullopt, 9600, true},
         R"({"serial_number":"FT1234","com_port":null,"baud_rate":9600,"rts_cts":true})"},
        {D3xxConnectionInfo{"FT600", ""}, R"({"serial_number":"FT600","description":""})"},
    };
    for (const auto &[info, json] : cases)
        EXPECT_EQ(boost::json::serialize(boost::json::value_from(info)), json);
}

TEST(DeviceListEntry, JsonIsTaggedByTheKind) {
    const std::pair<DeviceListEntry, std::string> cases[] = {
        {SerialDeviceEntry{"/dev/ttyACM0"}, R"({"Serial":{"port":"/dev/ttyACM0"}})"},
        {D2xxDeviceEntry{"FT1", std::nullopt, 2, "Board A"},
         R"({"D2xx":{"serial_number":"FT1","com_port":null,"index":2,"description":"Board A"}})"},
        {D3xxDeviceEntry{"FT600", "Board B"},
         R"({"D3xx":{"serial_number":"FT600","description":"Board B"}})"},
    };
    for (const auto &[entry, json] : cases)
        EXPECT_EQ(boost::json::serialize(boost::json::value_from(entry)), json);
}

// Lockers queued behind the holder take the lock in the order they asked for it.
TEST(FairMutex, HandsTheLockOverInArrivalOrder) {
    FairMutex mutex;
    std::vector<int> order;
    std::vector<std::thread> lockers;
    mutex.lock();
    for (int id = 0; id < 4; ++id) {
        // The next thread starts only once this one is counted as waiting, so the ids queue up as
        // 0, 1, 2, 3. The count leaves out the holder: it is 1 after the first locker. The id is
        // copied because the loop variable moves on while the thread runs.
        lockers.emplace_back([&, id] {
            std::lock_guard guard(mutex);
            order.push_back(id);
        });
        while (mutex.waiting() != static_cast<std::uint64_t>(id + 1)) std::this_thread::yield();
    }
    mutex.unlock();
    for (auto &locker : lockers) locker.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
}

// A locker that releases and takes the lock again at once waits behind the one already queued.
TEST(FairMutex, ARelockingHolderQueuesBehindAWaiter) {
    FairMutex mutex;
    std::vector<std::string> order;
    mutex.lock();
    std::thread writer([&] {
        std::lock_guard guard(mutex);
        order.push_back("writer");
    });
    while (mutex.waiting() != 1) std::this_thread::yield();
    // Still under the lock, so this entry comes before the writer's.
    order.push_back("reader");
    mutex.unlock();
    // The writer has been queued since before the unlock, so this call has to wait for it. A mutex
    // without arrival order could let this thread straight back in and put "reader again" second.
    mutex.lock();
    order.push_back("reader again");
    mutex.unlock();
    writer.join();
    EXPECT_EQ(order, (std::vector<std::string>{"reader", "writer", "reader again"}));
}

} // namespace
