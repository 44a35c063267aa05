#pragma once
// What the connection tests share: log records captured as text, and coroutines run to their end.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Captures the records of the default logger, as "<level> <message>", while it lives.
class LogCapture {
  public:
    LogCapture()
        : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(4096)),
          previous_(spdlog::default_logger()) {
        sink_->set_pattern("%l %v");
        auto logger = std::make_shared<spdlog::logger>("capture", sink_);
        logger->set_level(spdlog::level::trace);
        spdlog::set_default_logger(logger);
    }
    ~LogCapture() { spdlog::set_default_logger(previous_); }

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
    std::shared_ptr<spdlog::logger> previous_;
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
