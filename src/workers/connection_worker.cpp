/*
 * Owns the link to the board and serves the commands that open, use and drop it. The public
 * methods wrap their arguments in a command and await its reply through the response handler;
 * run_controller serves the commands on the strand, and its Serve object holds the current link. A
 * reader on the link's threads passes board data on and posts back to the strand when it ends by
 * itself. A copy of the link and its summary are published under a mutex, which lets summary(),
 * disconnect() and halt_now() work without waiting for the command queue. Requests rely on start()
 * running the controller.
 */
#include "workers/connection_worker.hpp"

#include "common/awaitable_group.hpp"
#include "common/log_span.hpp"
#include "common/log_text.hpp"
#include "common/run_blocking.hpp"
#include "common/socket_address.hpp"
#include "connection/device_list.hpp"
#include "workers/board_readers.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

namespace velk {
namespace asio = boost::asio;
using asio::ip::udp;

// NotResponding leaves the switch for the last return, which also covers a value outside the
// enumeration. Without a default case, compilers can warn about an enumerator that has been
// forgotten.
std::string_view display(ConnectionWorkerError error) {
    switch (error) {
    case ConnectionWorkerError::NoConnection: return "NoConnection";
    case ConnectionWorkerError::ConnectionFailed: return "ConnectionFailed";
    case ConnectionWorkerError::SendFailed: return "SendFailed";
    case ConnectionWorkerError::OtherKind: return "OtherKind";
    case ConnectionWorkerError::DeviceRefused: return "DeviceRefused";
    case ConnectionWorkerError::Disconnected: return "Disconnected";
    case ConnectionWorkerError::NotResponding: break;
    }
    return "NotResponding";
}

// Configure compares the link's variant index with the DeviceKind value, so the two orders have to
// agree. Reordering either one alone would match settings with the wrong kind of link; this stops
// the build instead.
static_assert(std::is_same_v<std::variant_alternative_t<std::size_t(DeviceKind::Serial), Connection::Link>, SerialConnection> &&
              std::is_same_v<std::variant_alternative_t<std::size_t(DeviceKind::D2xx), Connection::Link>, D2xxConnection> &&
              std::is_same_v<std::variant_alternative_t<std::size_t(DeviceKind::D3xx), Connection::Link>, D3xxConnection>);

namespace {

// How long dropping a link waits for its reader to end; a reader looks at its stop flag at least this
// often unless a device read with a longer time-out holds it.
constexpr std::chrono::seconds reader_end_wait{2};
constexpr std::chrono::milliseconds d3xx_open_timeout{800};

// "[0A, FF]"; a long command is cut after its first bytes, with its length, so that a record stays short.
std::string upper_hex_list(const Bytes &bytes) {
    // A command of 64 bytes is shown whole; one of 65 shows its first 64 and then "... 65 bytes in
    // all".
    constexpr std::size_t shown = 64;
    std::string text = "[";
    for (std::size_t i = 0; i < bytes.size() && i < shown; ++i) text += fmt::format("{}{:02X}", i ? ", " : "", bytes[i]);
    if (bytes.size() > shown) text += fmt::format(", ... {} bytes in all", bytes.size());
    return text + "]";
}

// False without a link or with one of another kind, since get_if gives null for both.
bool holds_serial_port(const std::optional<Connection> &current, const std::string &port) {
    const auto *serial = current ? std::get_if<SerialConnection>(&current->link()) : nullptr;
    return serial && serial->port() == port;
}

bool holds_d2xx_device(const std::optional<Connection> &current, const std::string &serial_number) {
    const auto *d2xx = current ? std::get_if<D2xxConnection>(&current->link()) : nullptr;
    return d2xx && d2xx->serial_number() == serial_number;
}

// Whether the receiver address is the one the open UDP link is bound to (then its bind conflicts with
// our own link rather than with another program).
bool holds_receiver(const std::optional<Connection> &current, const udp::endpoint &receiver) {
    const auto *link = current ? std::get_if<UdpConnection>(&current->link()) : nullptr;
    const auto local = link ? link->local_endpoint() : std::nullopt;
    // Ports must match before addresses matter. With the link bound to port 5000 on the
    // unspecified address, a receiver on port 5000 at a specific address conflicts with it, while
    // one on port 5001 does not.
    if (!local || local->port() != receiver.port()) return false;
    return receiver.address().is_unspecified() || local->address().is_unspecified() || local->address() == receiver.address();
}

} // namespace

// The reader's handle is built from strand_, so strand_ has to be declared before reader_. The
// blocking pool is kept as a pointer and must outlive the worker.
ConnectionWorker::ConnectionWorker(asio::any_io_executor executor, asio::thread_pool &blocking_pool, Sender<ByteSlice> from_board_tx,
                                   std::shared_ptr<PipelineCounters> counters)
    : strand_(asio::make_strand(executor)), blocking_pool_(&blocking_pool), from_board_tx_(std::move(from_board_tx)),
      counters_(std::move(counters)),
      response_handler_(make_response_handler<ConnectionCommand, ConnectionReply>(executor)), reader_(strand_) {}

// Goes past the command queue, so it takes effect even while a command is being served. It closes
// the published copy and leaves `current` to the controller, which alone may touch it.
void ConnectionWorker::halt_now() {
    reader_.halt();
    std::lock_guard lock(published_mutex_);
    if (closable_) closable_->close();
}

// Completes only when run_controller does, so the caller should expect to wait here for as long as
// commands are served.
asio::awaitable<void> ConnectionWorker::start() { co_await asio::co_spawn(strand_, run_controller(), asio::use_awaitable); }

// The controller's state, with one call operator for each command type. The operators run on the
// strand; only the work they hand to run_blocking and the reader runs on other threads.
struct ConnectionWorker::Serve {
    using Done = Result<void, ConnectionWorkerError>;

    explicit Serve(ConnectionWorker &worker) : worker(worker) {}
    ConnectionWorker &worker;
    LogSpan span{server_logger(), "run_connection_task_controller"};
    // Empty while there is no link. Copies of a Connection share the link beneath, which is why
    // closing the published copy also ends a write that goes through this one.
    std::optional<Connection> current;

    // Every command shares one reply type, so plain success is an empty list entry.
    static Served<ConnectionReply> done() { return {ConnectionReply(std::optional<DeviceListEntry>())}; }
    // The detail reaches only callers that go through request_told; request_done passes on the
    // error kind alone.
    static Served<ConnectionReply> failed(ConnectionWorkerError error, std::string detail = {}) {
        return {ConnectionReply(fail(ConnectionWorkerFailure(error, std::move(detail))))};
    }

    // Stops the reader (waiting a bounded time for it to end) and drops the link.
    asio::awaitable<void> drop_current() {
        // The link is closed and unpublished before the reader is awaited. During the wait
        // summary() already shows no link, and an end the reader reports late finds no summary to
        // mark.
        if (current) current->close();
        worker.publish(std::nullopt, std::nullopt);
        asio::steady_timer bound(co_await asio::this_coro::executor, reader_end_wait);
        // Index 0 means the reader ended before the timer. as_tuple makes a cancelled timer give
        // back its error code instead of throwing. After a time-out the reader still holds its own
        // copy of the link.
        auto ended = co_await first_of(worker.reader_.stop(), bound.async_wait(asio::as_tuple(asio::use_awaitable)));
        if (ended.index() != 0) span.warn("Board reader did not end in time; its link closes when it does");
        current.reset();
    }

    // The current link's description, read on the link's threads (a device kind's may ask the device);
    // none when the system cannot tell it.
    asio::awaitable<std::optional<ConnectionInfo>> describe() {
        // Needs a current link. The reference stays good across the wait because the next command,
        // which might replace the link, is served only after this one.
        const Connection &link = *current;
        auto described = co_await run_blocking(worker.link_threads_, [&] { return link.info(); });
        if (!described) co_return std::nullopt;
        co_return std::move(*described);
    }

    // Makes an open link the current one and starts its reader. The previous link must have been
    // dropped by then, as nothing here stops its reader.
    asio::awaitable<void> install(Connection connection) {
        current = connection;
        // Tells this link's reader from earlier ones: if the reader of link 3 reports its end once
        // link 4 is installed, reader_ended sees 3 against 4 and ignores it.
        const std::uint64_t generation = ++worker.generation_;
        auto info = co_await describe();
        // Published before the reader starts, so that a reader failing at once finds a summary to
        // mark. The old reader error is cleared before the start too, or the new reader's first
        // error could be wiped.
        worker.publish(current, LinkSummary{current->kind_name(), std::move(info), true, std::nullopt});
        worker.counters_->clear_error(PipelineStage::Reader);
        // The reader lets go of its copy of the link before it reports its end, so that once a stop has
        // been awaited the socket or device is closed unless someone else holds it.
        worker.reader_.spawn_blocking(worker.link_threads_, [link = std::optional<Connection>(std::move(connection)),
                                                             out = worker.from_board_tx_, counters = worker.counters_,
                                                             strand = worker.strand_, owner = &worker,
                                                             generation](const std::atomic<bool> &stop) mutable {
            auto ended = run_reader_impl(*link, out, stop, *counters);
            link.reset();
            // An end that was asked for is not reported. The report goes through the strand
            // because reader_ended reads generation_ without a lock; the worker must still exist
            // when it runs.
            if (ended && !stop) {
                asio::post(strand, [owner, generation, reason = std::move(*ended)] { owner->reader_ended(generation, reason); });
            }
        });
    }

    asio::awaitable<Served<ConnectionReply>> operator()(const ConnectUdp &command) {
        // Binding comes before the old link is dropped, so a receiver address that another program
        // holds leaves that link running. Only when our own link is in the way is it dropped and
        // the bind tried again; if that fails too, no link is left.
        auto bound = BoundUdpSocket::bind(command.receiver);
        if (!bound && holds_receiver(current, command.receiver)) {
            span.debug("Dropping existing connection in order to rebind its receiver address");
            co_await drop_current();
            bound = BoundUdpSocket::bind(command.receiver);
        }
        if (!bound) co_return failed(ConnectionWorkerError::ConnectionFailed, bound.error().detail);
        span.debug("Dropping existing connection in order to connect UDP");
        // From here on the old link is gone, even if the connect below fails. After a rebind
        // `current` is already empty.
        co_await drop_current();
        auto connected = std::move(*bound).connect(command.board);
        if (!connected) {
            span.error("Failed to connect UDP due to: {}", display(connected.error()));
            co_return failed(ConnectionWorkerError::ConnectionFailed, connected.error().detail);
        }
        span.debug("Connected to board: {} via UDP", address_text(command.board));
        co_await install(Connection(std::move(*connected)));
        co_return done();
    }

    // Opens a serial port or D2XX device in place of the current link. A link that holds the very device
    // is let go first, since the device cannot be opened twice; any other link stays until the new one is
    // open, so that a failed open leaves it running.
    template <class Open>
    asio::awaitable<Served<ConnectionReply>> open_in_place(bool holds_the_device, std::string_view kind, Open open) {
        if (holds_the_device) {
            span.debug("Dropping existing connection in order to connect {}", kind);
            co_await drop_current();
        }
        // The callable refers to variables of the operator that awaits this coroutine; they stay
        // alive because that operator is suspended until it ends.
        auto opened = co_await open();
        if (!opened) co_return failed(ConnectionWorkerError::ConnectionFailed);
        span.debug("Dropping existing connection in order to connect {}", kind);
        // When the device was our own, the link has already been dropped above and this finds none
        // to close.
        co_await drop_current();
        co_await install(Connection(std::move(*opened)));
        co_return done();
    }

    asio::awaitable<Served<ConnectionReply>> operator()(const ConnectSerial &command) {
        co_return co_await open_in_place(holds_serial_port(current, command.port), "serial", [&] {
            return run_blocking(worker.link_threads_, [&] { return SerialConnection::open(command.port, command.baud_rate); });
        });
    }

    asio::awaitable<Served<ConnectionReply>> operator()(const ConnectD2xx &command) {
        co_return co_await open_in_place(holds_d2xx_device(current, command.serial_number), "D2XX", [&] {
            return run_blocking(*worker.blocking_pool_,
                                [&] { return D2xxConnection::open(command.serial_number, command.baud_rate); });
        });
    }

    asio::awaitable<Served<ConnectionReply>> operator()(const ConnectD3xx &command) {
        // Unlike the serial and D2XX commands, this lets go of a link of any kind before opening,
        // so a failed open leaves no link at all.
        if (current) {
            span.debug("Dropping existing connection in order to connect D3XX");
            co_await drop_current();
        }
        auto opened = co_await D3xxConnection::open_with_timeout(command.serial_number, d3xx_open_timeout);
        if (!opened) co_return failed(ConnectionWorkerError::ConnectionFailed);
        co_await install(Connection(std::move(*opened)));
        co_return done();
    }

    // Succeeds without a link too, so a repeated disconnect is no error.
    asio::awaitable<Served<ConnectionReply>> operator()(const Disconnect &) {
        co_await drop_current();
        co_return done();
    }

    asio::awaitable<Served<ConnectionReply>> operator()(const Write &command) {
        // Logged before the link is checked, so the record also shows commands that could not be
        // sent.
        if (command.logged) {
            for (const auto &bytes : command.commands) span.debug("Sending command: {}", upper_hex_list(bytes));
        }
        if (!current) co_return failed(ConnectionWorkerError::NoConnection);
        const Connection link = *current;
        auto sent = co_await link.send_all(command.commands, command.deadline, worker.link_threads_);
        // A link closed during the write, as disconnect() and halt_now() do, is told apart from a
        // send that failed on an open link.
        if (!sent) co_return failed(link.closed() ? ConnectionWorkerError::Disconnected : ConnectionWorkerError::SendFailed);
        co_return done();
    }

    asio::awaitable<Served<ConnectionReply>> operator()(const Configure &command) {
        if (!current) co_return failed(ConnectionWorkerError::NoConnection);
        // Checked before the empty settings are, so a request for the wrong kind fails with
        // OtherKind even when it would change nothing.
        if (current->link().index() != static_cast<std::size_t>(command.kind)) co_return failed(ConnectionWorkerError::OtherKind);
        if (command.settings.empty()) co_return done();
        const Connection &link = *current;
        auto applied = co_await run_blocking(worker.link_threads_, [&] { return link.configure(command.settings); });
        // What the device accepted before a refusal stays in force, and shows.
        auto info = co_await describe();
        // Published before the outcome is looked at, since a refused request may have changed some
        // settings.
        worker.publish_info(std::move(info));
        if (!applied) co_return failed(ConnectionWorkerError::DeviceRefused);
        co_return done();
    }

    asio::awaitable<Served<ConnectionReply>> operator()(const ClearBuffers &) {
        if (!current) co_return failed(ConnectionWorkerError::NoConnection);
        const Connection &link = *current;
        auto cleared = co_await run_blocking(worker.link_threads_, [&] { return link.clear_buffers(); });
        if (!cleared) co_return failed(ConnectionWorkerError::DeviceRefused);
        co_return done();
    }

    asio::awaitable<Served<ConnectionReply>> operator()(const ListEntry &) {
        // Having no link is a valid answer here, an empty entry, not the NoConnection that the
        // other link commands give.
        if (!current) co_return done();
        const Connection &link = *current;
        auto entry = co_await run_blocking(worker.link_threads_, [&] { return entry_from_connection(link); });
        co_return Served<ConnectionReply>{ConnectionReply(std::move(entry))};
    }

    asio::awaitable<Served<ConnectionReply>> operator()(const ConnectionStop &) {
        co_await drop_current();
        // The only reply that sets the second field of Served, marking the stop. The link is
        // dropped before the reply goes out, so whoever awaits stop() finds it unpublished.
        co_return Served<ConnectionReply>{ConnectionReply(std::optional<DeviceListEntry>()), true};
    }
};

asio::awaitable<void> ConnectionWorker::run_controller() {
    // Lives in this coroutine's frame, so the current link is held for as long as commands are
    // served and let go when serving ends.
    Serve serve{*this};
    co_await serve_commands(response_handler_, serve);
}

void ConnectionWorker::reader_ended(std::uint64_t generation, const std::string &reason) {
    if (generation != generation_) return; // a link replaced since
    {
        std::lock_guard lock(published_mutex_);
        // The link was dropped while the report was on its way, so there is nothing to mark.
        if (!summary_) return;
        summary_->reader_running = false;
        summary_->reader_end = reason;
    }
    // Recorded after the lock is released, to keep the mutex for the published state only.
    // `current` is left alone: commands are still served on the link until it is dropped or
    // replaced.
    counters_->record_error(PipelineStage::Reader, reason);
    server_logger().warn("The board reader has ended: {}. No more board data arrives until the next connect", reason);
}

// Both change under one lock, so that no other thread sees one link's handle beside another link's
// summary.
void ConnectionWorker::publish(std::optional<Connection> link, std::optional<LinkSummary> summary) {
    std::lock_guard lock(published_mutex_);
    closable_ = std::move(link);
    summary_ = std::move(summary);
}

void ConnectionWorker::publish_info(std::optional<ConnectionInfo> info) {
    std::lock_guard lock(published_mutex_);
    // Replaces only the description; a reader end noted by reader_ended stays visible. Without a
    // published link the description is discarded.
    if (summary_) summary_->info = std::move(info);
}

std::optional<LinkSummary> ConnectionWorker::summary() const {
    std::lock_guard lock(published_mutex_);
    // Gives a copy, so the caller can read it after the lock is gone.
    return summary_;
}

// The command comes by reference and must live in the awaiting caller's frame until the reply is
// there; that is why the methods below name it as a local. NotResponding is the error given to
// ask() for a missing reply.
asio::awaitable<ConnectionReply> ConnectionWorker::request(ConnectionCommand &&command) {
    co_return co_await response_handler_.ask(std::move(command), ConnectionWorkerError::NotResponding);
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::request_done(ConnectionCommand &&command) {
    auto reply = co_await request(std::move(command));
    if (!reply) co_return fail(reply.error().kind);
    co_return Result<void, ConnectionWorkerError>{};
}

// Keeps the detail beside the error kind, for connect_udp, whose bind and connect failures carry
// one.
asio::awaitable<Result<void, ConnectionWorkerFailure>> ConnectionWorker::request_told(ConnectionCommand &&command) {
    auto reply = co_await request(std::move(command));
    if (!reply) co_return fail(std::move(reply).error());
    co_return Result<void, ConnectionWorkerFailure>{};
}

// Does not close the link ahead of the queue as disconnect() does, so commands queued earlier are
// served first.
asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::stop() {
    ConnectionCommand command{ConnectionStop{}};
    co_return co_await request_done(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorkerFailure>> ConnectionWorker::connect_udp(const udp::endpoint &board,
                                                                                     const udp::endpoint &receiver) {
    // Both endpoints have the same type, so swapping them would still compile: the board comes
    // first, then the receiver.
    ConnectionCommand command{ConnectUdp{board, receiver}};
    co_return co_await request_told(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::connect_serial(const std::string &port,
                                                                                      std::uint32_t baud_rate) {
    ConnectionCommand command{ConnectSerial{port, baud_rate}};
    co_return co_await request_done(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::connect_d2xx(const std::string &serial_number,
                                                                                    std::uint32_t baud_rate) {
    ConnectionCommand command{ConnectD2xx{serial_number, baud_rate}};
    co_return co_await request_done(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::connect_d3xx(const std::string &serial_number) {
    ConnectionCommand command{ConnectD3xx{serial_number}};
    co_return co_await request_done(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::disconnect() {
    // Closed before the request is queued: the write under way and those queued before the disconnect
    // end now and let it through.
    {
        std::lock_guard lock(published_mutex_);
        // Closing only ends the input and output; the queued command still stops the reader and
        // unpublishes the link. It closes the link again on the way, so close() has to bear a
        // second call.
        if (closable_) closable_->close();
    }
    ConnectionCommand command{Disconnect{}};
    co_return co_await request_done(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::write(Write &&write) {
    ConnectionCommand command{std::move(write)};
    co_return co_await request_done(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::configure(DeviceKind kind, DeviceSettings settings) {
    // The kind travels with the settings because the link may be replaced while the command waits
    // its turn; it is compared with the link found then.
    ConnectionCommand command{Configure{kind, std::move(settings)}};
    co_return co_await request_done(std::move(command));
}

asio::awaitable<Result<void, ConnectionWorkerError>> ConnectionWorker::clear_buffers() {
    ConnectionCommand command{ClearBuffers{}};
    co_return co_await request_done(std::move(command));
}

asio::awaitable<std::optional<DeviceListEntry>> ConnectionWorker::list_entry() {
    ConnectionCommand command{ListEntry{}};
    auto reply = co_await request(std::move(command));
    // A failed request and a missing link look the same to the caller: no entry.
    if (!reply) co_return std::nullopt;
    co_return std::move(*reply);
}

} // namespace velk
