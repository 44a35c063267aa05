#pragma once
// One serve operation: its own multi-threaded Asio runtime and pool for blocking work, the workers, and
// the HTTP server on `address`. Destroying it ends everything at once: the listener and every open
// connection are dropped, the workers' tasks end and the storage loop finalises its chunk.
//
// The threads of a serve, with their owners:
//
// | Threads                 | Count                 | Owner                 | Why                                           |
// |-------------------------|-----------------------|-----------------------|-----------------------------------------------|
// | runtime                 | one per core the      | ServeOperation        | the listener, the sessions, every worker's    |
// |                         | process may run on    | (`threads_`)          | controller and coroutine loop; never blocked  |
// | blocking pool           | 8                     | ServeOperation        | file work of the routes, the storage loop     |
// |                         |                       | (`blocking_pool_`)    | (one thread while recording), D2XX opening    |
// | link threads            | 3                     | ConnectionWorker      | the board reader (one while a link is open),  |
// |                         |                       | (`link_threads_`)     | the owner's device writes and settings (one   |
// |                         |                       |                       | at a time), a replaced link's reader ending   |
// | chunk syncer            | 1 while recording     | the storage loop's    | forces finished chunks to disk off the loop   |
// |                         |                       | ChunkSyncer           |                                               |
// | the caller's            | 1                     | the Python module     | starts, probes and destroys the operation     |
//
// No other thread is started: the links' sockets and ports are watched by no runtime (their readers poll
// them on a link thread), and the logger writes on the thread that logs.
#include "access/access_policy.hpp"
#include "http/http_limits.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velk {

class Workers;

// Set once the workers have stopped, by the shutdown route or an interrupt; waited for by a thread that
// is not the runtime's.
class ServeEnded {
  public:
    void set();
    // True once set; false when `timeout` passed first.
    bool wait_for(std::chrono::milliseconds timeout);

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool ended_ = false;
};

class ServeOperation {
  public:
    // Binds the listener, then serves in the background. Binding happens before anything starts, so a
    // caller learns at once that the address is taken instead of trusting whoever answers there. The
    // token and the allowed host names of `access` apply; its address and port are the listener's.
    static std::unique_ptr<ServeOperation> start(const boost::asio::ip::tcp::endpoint &address,
                                                 const std::filesystem::path &output_directory,
                                                 boost::system::error_code &bind_error, HttpLimits limits = {},
                                                 AccessPolicy access = {});
    ~ServeOperation();
    // The port the listener got (the one asked for, or the kernel's choice for port 0).
    unsigned short local_port() const { return local_port_; }
    // Set when the workers have stopped (PUT /server/shutdown or an interrupt) or the operation is
    // destroyed; shared, so that a waiter may outlive the operation.
    std::shared_ptr<ServeEnded> ended() const { return ended_; }
    ServeOperation(const ServeOperation &) = delete;
    ServeOperation &operator=(const ServeOperation &) = delete;

  private:
    ServeOperation();
    // The executor of everything the serve runs: the listener, the sessions, the workers. What a
    // runtime thread hands on (a packager's answers to the filing loop, an answer to the read that
    // waits for it) is taken up by that same thread once its handler returns, instead of waking
    // another thread for every step: a register read then wakes one runtime thread, the one the
    // board reader wakes, rather than one per hand-over. Once that handler returns, what it handed on
    // joins the shared queue, where idle threads take it up: independent requests and workers
    // still run side by side. (asio::post asks for a fork, so a loop that yields still wakes another.)
    boost::asio::any_io_executor runtime_executor();
    boost::asio::io_context context_;
    // The runtime runs until the operation is destroyed, even when everything it served has ended (an
    // interrupt ends the workers and the listener): the teardown still has work to give it.
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> keep_running_{context_.get_executor()};
    boost::asio::thread_pool blocking_pool_;
    std::shared_ptr<Workers> workers_;
    std::vector<std::thread> threads_;
    std::shared_ptr<ServeEnded> ended_ = std::make_shared<ServeEnded>();
    unsigned short local_port_ = 0;
};

// The acquisition root: the output directory resolved to its canonical form, or as given when that fails.
std::filesystem::path resolve_root(const std::filesystem::path &output_directory);

} // namespace velk
