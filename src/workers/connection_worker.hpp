#pragma once
// The connection worker: owns the one board link of the server. Its controller opens, replaces and
// closes the link and writes commands to it, one command at a time; for every link it opens, a reader
// on the pool for blocking work puts the board's bytes on the data channel.
#include "common/bytes.hpp"
#include "common/channel.hpp"
#include "common/result.hpp"
#include "connection/connection.hpp"
#include "workers/loop_handle.hpp"
#include "workers/worker_errors.hpp"
#include "workers/worker_framework.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstdint>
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
};
struct ConnectionStop {};
using ConnectionCommand =
    std::variant<ConnectUdp, ConnectSerial, ConnectD2xx, ConnectD3xx, GetConnection, Disconnect, Send, ConnectionStop>;
// The open link (or none) for GetConnection; nothing for the other commands.
using ConnectionReply = Result<std::optional<Connection>, ConnectionWorkerError>;

// "Connection(SendFailed)": the member's name, as the write route logs it.
std::string_view display(ConnectionWorkerError error);

class ConnectionWorker {
  public:
    ConnectionWorker(boost::asio::any_io_executor executor, boost::asio::thread_pool &blocking_pool,
                     Sender<Bytes> from_board_tx);

    // Runs the controller until `Stop` or until every handle on the worker is gone.
    boost::asio::awaitable<void> start();
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> stop();

    // The open link, or none (also when the worker does not answer).
    boost::asio::awaitable<std::optional<Connection>> connection();
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_udp(const boost::asio::ip::udp::endpoint &board,
                                                                            const boost::asio::ip::udp::endpoint &receiver);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_serial(const std::string &port, std::uint32_t baud_rate);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_d2xx(const std::string &serial_number,
                                                                             std::uint32_t baud_rate);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> connect_d3xx(const std::string &serial_number);
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> disconnect();
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> send_command(Bytes bytes);

    // Sets the running reader's stop flag at once, without a request; used when the runtime is torn
    // down and no controller may be left to ask.
    void halt_reader_now();

  private:
    struct Serve;
    boost::asio::awaitable<void> run_controller();
    boost::asio::awaitable<Result<void, ConnectionWorkerError>> request_done(ConnectionCommand &&command);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    boost::asio::thread_pool *blocking_pool_;
    Sender<Bytes> from_board_tx_;
    WorkerResponseHandler<ConnectionCommand, ConnectionReply> response_handler_;
    LoopHandle reader_;
};

} // namespace velk
