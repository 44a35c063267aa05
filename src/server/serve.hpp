#pragma once
// One serve operation: its own multi-threaded Asio runtime and pool for blocking work, the workers, and
// the HTTP server on `address`. Destroying it ends everything at once: the listener and every open
// connection are dropped, the workers' tasks end and the storage loop finalises its chunk.
#include "web_api/http_limits.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace velk {

class Workers;

class ServeOperation {
  public:
    // Binds the listener, then serves in the background. Binding happens before anything starts, so a
    // caller learns at once that the address is taken instead of trusting whoever answers there.
    static std::unique_ptr<ServeOperation> start(const boost::asio::ip::tcp::endpoint &address,
                                                 const std::filesystem::path &output_directory,
                                                 boost::system::error_code &bind_error, HttpLimits limits = {});
    ~ServeOperation();
    // The port the listener got (the one asked for, or the kernel's choice for port 0).
    unsigned short local_port() const { return local_port_; }
    ServeOperation(const ServeOperation &) = delete;
    ServeOperation &operator=(const ServeOperation &) = delete;

  private:
    ServeOperation();
    boost::asio::io_context context_;
    boost::asio::thread_pool blocking_pool_;
    std::shared_ptr<Workers> workers_;
    std::vector<std::thread> threads_;
    unsigned short local_port_ = 0;
};

// The acquisition root: the output directory resolved to its canonical form, or as given when that fails.
std::filesystem::path resolve_root(const std::filesystem::path &output_directory);

} // namespace velk
