#pragma once
// Structured log records over spdlog. A span is a named piece of work with its inputs ("create",
// root="/data/run7"); it is passed along with the work, also across coroutine hops between threads, and
// every record logged through it carries its context: `create{root="/data/run7"}: error=invalid path`.
// Spans nest: a span opened inside another carries both contexts.
//
// Two loggers take the records: the server's own ("velkdaq_core"), which installed logging sends to the
// console and the log files, and the acquisition library's ("velkacq"), which that logging leaves out.
#include <fmt/format.h>
#include <spdlog/logger.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velk {

spdlog::logger &server_logger();
spdlog::logger &library_logger();
// Sends the server's records to `sinks` from now on, at `level` and above.
void route_server_records(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

struct LogField {
    std::string_view name;
    std::string value; // already in its debug form; client text goes through `quoted_loggable`
};

class LogSpan {
  public:
    LogSpan(spdlog::logger &logger, std::string_view name, std::initializer_list<LogField> fields = {});
    // A span of work done inside this one.
    LogSpan child(std::string_view name, std::initializer_list<LogField> fields = {}) const;

    const std::string &context() const { return context_; }

    template <class... Args> void log(spdlog::level::level_enum level, fmt::format_string<Args...> format, Args &&...args) const {
        if (!logger_->should_log(level)) return;
        logger_->log(level, "{}: {}", context_, fmt::format(format, std::forward<Args>(args)...));
    }
    template <class... Args> void trace(fmt::format_string<Args...> format, Args &&...args) const {
        log(spdlog::level::trace, format, std::forward<Args>(args)...);
    }
    template <class... Args> void debug(fmt::format_string<Args...> format, Args &&...args) const {
        log(spdlog::level::debug, format, std::forward<Args>(args)...);
    }
    template <class... Args> void info(fmt::format_string<Args...> format, Args &&...args) const {
        log(spdlog::level::info, format, std::forward<Args>(args)...);
    }
    template <class... Args> void warn(fmt::format_string<Args...> format, Args &&...args) const {
        log(spdlog::level::warn, format, std::forward<Args>(args)...);
    }
    template <class... Args> void error(fmt::format_string<Args...> format, Args &&...args) const {
        log(spdlog::level::err, format, std::forward<Args>(args)...);
    }
    // The one ERROR event of a failing piece of work: the field "error" with the failure's text.
    void failed(std::string_view error_text) const { error("error={}", error_text); }

  private:
    LogSpan(spdlog::logger *logger, std::string context) : logger_(logger), context_(std::move(context)) {}
    spdlog::logger *logger_;
    std::string context_;
};

} // namespace velk
