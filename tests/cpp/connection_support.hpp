#pragma once
// What the connection tests share: log records captured as text, and coroutines run to their end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include "common/log_span.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Captures the records of the server's logger, as "<level> <message>", while it lives.
class LogCapture {
  public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
          sinks_(std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(velk::server_logger().sinks().front())),
          previous_level_(velk::server_logger().level()) {
        sink_->set_pattern("%l %v");
        sinks_->add_sink(sink_);
        velk::server_logger().set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        sinks_->remove_sink(sink_);
        velk::server_logger().set_level(previous_level_);
    }

    std::vector<std::string> lines() const {
        auto lines = sink_->last_formatted();
        for (auto &line : lines) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        }
        return lines;
    }
    long count(const std::string &line) const {
        const auto all = lines();
        return std::count(all.begin(), all.end(), line);
    }

  private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks_;
    spdlog::level::level_enum previous_level_;
};

// Runs `task` on `context` (on this thread) until it has finished, and gives its value.
template <class T> T run_to_end(boost::asio::io_context &context, boost::asio::awaitable<T> task) {
    auto wrapped = [](boost::asio::awaitable<T> inner) -> boost::asio::awaitable<std::optional<T>> {
        co_return co_await std::move(inner);
    };
    auto future = boost::asio::co_spawn(context, wrapped(std::move(task)), boost::asio::use_future);
    context.restart();
    context.run();
    return std::move(*future.get());
}
