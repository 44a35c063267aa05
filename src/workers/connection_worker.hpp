#pragma once
// The connection worker: owns the one board link of the server. Its controller opens, replaces and
// closes the link and writes commands to it, one command at a time; for every link it opens, a reader
// puts the board's bytes on the data channel. The link's blocking I/O (the reader, device writes) runs
// on threads of the worker's own, so a board that stalls never holds the pool that serves files.
#include "common/bytes.hpp"
#include "common/byte_slice.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "connection/connection.hpp"
#include "connection/device_list.hpp"
#include "workers/loop_handle.hpp"
#include "workers/pipeline_counters.hpp"
#include "workers/worker_errors.hpp"
#include "workers/worker_framework.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velk {

struct ConnectUdp {
    boost::asio::ip::udp::endpoint board;
    boost::asio::ip::udp::endpoint receiver;
};
struct ConnectSerial {
    std::string port;
    std::uint32_t baud_rate;
};
struct ConnectD2xx {
    std::string serial_number;
    std::uint32_t baud_rate;
};
struct ConnectD3xx {
    std::string serial_number;
};
struct GetConnection {};
struct Disconnect {};
struct Send {
    Bytes bytes;
    Connection::Deadline deadline;
};
struct ConnectionStop {};
// The device kinds, in the order of `Connection::Link`.
enum class DeviceKind { Serial = 1, D2xx = 2, D3xx = 3 };
using ConnectionCommand =
    std::variant<ConnectUdp, ConnectSerial, ConnectD2xx, ConnectD3xx, GetConnection, Disconnect, Send, ConnectionStop>;
// The open link (or none) for GetConnection; nothing for the other commands.
using ConnectionReply = Result<std::optional<Connection>, ConnectionWorkerError>;

// The member's name ("SendFailed"), which the write route logs as "Connection(SendFailed)".
std::string_view display(ConnectionWorkerError error);

class ConnectionWorker {
  public:
    ConnectionWorker(boost::asio::any_io_executor executor, boost::asio::thread_pool &blocking_pool,
                     Sender<ByteSlice> from_board_tx,
                     std::shared_ptr<PipelineCounters> counters = std::make_shared<PipelineCounters>());

    // Runs the controller until `Stop` or until every handle on the worker is gone.
    boost::asio::awaitable<void> start();
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> stop();

    // The open link, or none. Answered without the controller, so that it tells the truth while a
    // command waits for a stalled board.
    std::optional<Connection> connection() const;
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_udp(const boost::asio::ip::udp::endpoint &board,
                                                                            const boost::asio::ip::udp::endpoint &receiver);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_serial(const std::string &port, std::uint32_t baud_rate);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_d2xx(const std::string &serial_number,
                                                                             std::uint32_t baud_rate);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_d3xx(const std::string &serial_number);
    // Closes the open link at once (a write waiting on it gives up), then drops it.
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> disconnect();
    // Writes one command, giving up at `deadline`.
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> send_command(Bytes bytes, Connection::Deadline deadline);
    // Applies `settings` to the open link, on the link's threads, when it is a device of `kind`:
    // `NoConnection` without a link, `OtherKind` with a link of another kind, `DeviceRefused` when the
    // device refuses a setting (those before it stay in force).
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> configure(DeviceKind kind, DeviceSettings settings);
    // Empties the open device's buffers: `NoConnection` without a link, `DeviceRefused` when it refuses.
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> clear_buffers();
    // The device list's entry for the open link, when it has one.
    boost::asio::awaitable<std::optional<DeviceListEntry>> list_entry();
    // Threads for blocking writes to the link's device, for the answer worker's reads.
    boost::asio::thread_pool &device_threads() { return device_threads_; }

    // Sets the running reader's stop flag at once, without a request; used when the runtime is torn
    // down and no controller may be left to ask.
    void halt_reader_now();
    // Closes the open link without a request (writes waiting on it give up), for the same moment.
    void close_link_now();

  private:
    struct Serve;
    boost::asio::awaitable<void> run_controller();
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> request_done(ConnectionCommand &&command);

    void publish(std::optional<Connection> link);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::thread_pool *blocking_pool_;
    // The reader takes one thread for as long as a link is open; device writes share the others.
    boost::asio::thread_pool device_threads_{4};
    mutable std::mutex published_mutex_;
    std::optional<Connection> published_; // the controller's link, as others may see it
    Sender<ByteSlice> from_board_tx_;
    std::shared_ptr<PipelineCounters> counters_;
    WorkerResponseHandler<ConnectionCommand, ConnectionReply> response_handler_;
    LoopHandle reader_;
};

} // namespace velk
