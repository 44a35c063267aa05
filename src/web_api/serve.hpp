#pragma once
// One serve operation: its own multi-threaded Asio runtime and pool for blocking work, the workers, and
// the HTTP server on `address`. Destroying it ends everything at once: the listener and every open
// connection are dropped, the workers' tasks end and the storage loop finalises its chunk.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

namespace velk {

class Workers;

class ServeOperation {
  public:
    // Starts serving in the background; a failure to bind ends the operation quietly (the start-up
    // probe is how callers learn of it).
    ServeOperation(const boost::asio::ip::tcp::endpoint &address, const std::filesystem::path &output_directory);
    ~ServeOperation();
    ServeOperation(const ServeOperation &) = delete;
    ServeOperation &operator=(const ServeOperation &) = delete;

  private:
    boost::asio::io_context context_;
    boost::asio::thread_pool blocking_pool_;
    std::shared_ptr<Workers> workers_;
    std::vector<std::thread> threads_;
};

// The acquisition root: the output directory resolved to its canonical form, or as given when that fails.
std::filesystem::path resolve_root(const std::filesystem::path &output_directory);

} // namespace velk
