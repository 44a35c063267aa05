#pragma once
// The board reader of each link kind: a blocking loop, run on the pool for blocking work, that reads the
// board without pause and puts each chunk on the data channel until its stop flag is set or it fails.
#include "common/byte_slice.hpp"
#include "common/channel.hpp"
#include "connection/connection.hpp"
#include "workers/pipeline_counters.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace velk {

// How long a reader waits for the device before it looks at its stop flag again.
constexpr std::chrono::milliseconds reader_wait{20};
// How long a reader pauses after an error or a hang-up before it reads again.
constexpr std::chrono::milliseconds reader_pause{5};
// How often the UDP reader asks the system how many datagrams it dropped.
constexpr std::chrono::milliseconds kernel_drop_check_period{100};
// How long a device's reads may keep failing before the reader takes the device for gone.
constexpr std::chrono::seconds device_gone_after{1};

// Counts what it drops in `counters`. Returns why it ended by itself (the link failed for good: a serial
// far end that hung up, a device whose reads keep failing, a socket error that does not pass, the data
// channel gone), or nothing when it was told to stop.
std::optional<std::string> run_reader_impl(const Connection &connection, const Sender<ByteSlice> &from_board_tx,
                                           const std::atomic<bool> &stop, PipelineCounters &counters);

} // namespace velk
