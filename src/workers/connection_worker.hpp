#pragma once
// The connection worker: the one owner of the server's board link. Its controller opens, replaces,
// configures and closes the link and is its one writer: every request's bytes are queued as one write
// and written whole, after every request queued before it, whatever the link's back-pressure. For every
// link it opens, a reader puts the board's bytes on the data channel and reports its end to the
// controller, which publishes it. Nobody else holds the link: others ask the worker, and read what it
// publishes. The link's blocking I/O (the reader, device writes and settings) runs on threads of the
// worker's own, so a board that stalls never holds the pool that serves files.
#include "common/bytes.hpp"
#include "common/byte_slice.hpp"
#include "common/channel.hpp"
#include "common/error.hpp"
#include "common/result.hpp"
#include "connection/connection.hpp"
#include "connection/device_list_entry.hpp"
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
#include <vector>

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
struct Disconnect {};
// One request's commands, written whole and in order; none is begun past `deadline`.
struct Write {
    std::vector<Bytes> commands;
    Connection::Deadline deadline;
    bool logged = true; // each command logged at DEBUG before it is written
};
// The device kinds, in the order of `Connection::Link`.
enum class DeviceKind { Serial = 1, D2xx = 2, D3xx = 3 };
struct Configure {
    DeviceKind kind;
    DeviceSettings settings;
};
struct ClearBuffers {};
struct ListEntry {};
struct ConnectionStop {};
using ConnectionCommand = std::variant<ConnectUdp, ConnectSerial, ConnectD2xx, ConnectD3xx, Disconnect, Write, Configure,
                                       ClearBuffers, ListEntry, ConnectionStop>;
// A failure of the link's owner, with the system's reason where the link gave one (a taken port).
using ConnectionWorkerFailure = Error<ConnectionWorkerError>;
// The open link's device-list entry for ListEntry; nothing for the other commands.
using ConnectionReply = Result<std::optional<DeviceListEntry>, ConnectionWorkerFailure>;

// The member's name ("SendFailed"), which the write route logs as "Connection(SendFailed)".
std::string_view display(ConnectionWorkerError error);

// The open link as the worker publishes it: what the status and the link's description show.
struct LinkSummary {
    std::string_view kind; // "udp", "serial", "d2xx", "d3xx"
    // None when the system cannot tell it (a UDP link's addresses unreadable).
    std::optional<ConnectionInfo> info;
    bool reader_running = true;
    std::optional<std::string> reader_end; // why the reader ended by itself, once it has
};

class ConnectionWorker {
  public:
    ConnectionWorker(boost::asio::any_io_executor executor, boost::asio::thread_pool &blocking_pool,
                     Sender<ByteSlice> from_board_tx,
                     std::shared_ptr<PipelineCounters> counters = std::make_shared<PipelineCounters>());

    // Runs the controller until `Stop` or until every handle on the worker is gone.
    boost::asio::awaitable<void> start();
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> stop();

    // The open link as last published, or none; answered without the controller, so that it tells the
    // truth while a command waits for a stalled board.
    std::optional<LinkSummary> summary() const;
    // A failure carries the system's reason for the address it could not bind or connect to.
    boost::asio::awaitable<Result<void, ConnectionWorkerFailure>> connect_udp(const boost::asio::ip::udp::endpoint &board,
                                                                              const boost::asio::ip::udp::endpoint &receiver);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_serial(const std::string &port, std::uint32_t baud_rate);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_d2xx(const std::string &serial_number,
                                                                             std::uint32_t baud_rate);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_d3xx(const std::string &serial_number);
    // Closes the open link at once (the write under way and every write queued before the disconnect
    // give up with `Disconnected`), then drops it.
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> disconnect();
    // Queues one request's commands and waits until they are written whole: `NoConnection` without a
    // link, `Disconnected` when the link was let go first, `SendFailed` when the link refused a write or
    // `deadline` passed (the commands before it were written).
    // `write` is a named object of the awaiting caller (see run_blocking on g++ 12 temporaries).
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> write(Write &&write);
    // Applies `settings` to the open link when it is a device of `kind`: `NoConnection` without a link,
    // `OtherKind` with a link of another kind, `DeviceRefused` when the device refuses a setting (those
    // before it stay in force).
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> configure(DeviceKind kind, DeviceSettings settings);
    // Empties the open device's buffers: `NoConnection` without a link, `DeviceRefused` when it refuses.
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> clear_buffers();
    // The device list's entry for the open link, when it has one.
    boost::asio::awaitable<std::optional<DeviceListEntry>> list_entry();

    // For the runtime's teardown, when no controller may be left to ask: sets the reader's stop flag and
    // closes the link (writes under way give up), without a request.
    void halt_now();
    // Waits for the link's threads to end; after `halt_now`, while the runtime still runs.
    void join_threads() { link_threads_.join(); }

  private:
    struct Serve;
    boost::asio::awaitable<void> run_controller();
    boost::asio::awaitable<ConnectionReply> request(ConnectionCommand &&command);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> request_done(ConnectionCommand &&command);
    boost::asio::awaitable<Result<void, ConnectionWorkerFailure>> request_told(ConnectionCommand &&command);
    // On the strand: the reader of link `generation` ended by itself for `reason`.
    void reader_ended(std::uint64_t generation, const std::string &reason);
    void publish(std::optional<Connection> link, std::optional<LinkSummary> summary);
    // The open link's description anew, after a setting; its reader's state stays as published.
    void publish_info(std::optional<ConnectionInfo> info);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::thread_pool *blocking_pool_;
    // One thread for the reader while a link is open, one for the controller's device calls (it makes one
    // at a time), and one for a replaced link's reader that has not yet seen its stop flag.
    boost::asio::thread_pool link_threads_{3};
    mutable std::mutex published_mutex_;
    std::optional<Connection> closable_; // the link, for `halt_now` and `disconnect` alone
    std::optional<LinkSummary> summary_;
    std::uint64_t generation_ = 0; // of the link installed last; on the strand
    Sender<ByteSlice> from_board_tx_;
    std::shared_ptr<PipelineCounters> counters_;
    WorkerResponseHandler<ConnectionCommand, ConnectionReply> response_handler_;
    LoopHandle reader_;
};

} // namespace velk
