#include "common/log_span.hpp"

#include "common/log_secrets.hpp"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace velk {
namespace {

std::string describe(std::string_view name, std::initializer_list<LogField> fields) {
    std::string text(name);
    if (fields.size() == 0) return text;
    text += '{';
    bool first = true;
    for (const auto &field : fields) {
        if (!first) text += ' ';
        first = false;
        text.append(field.name).append("=").append(field.value);
    }
    text += '}';
    return text;
}

} // namespace

namespace {

// The server's sinks, behind the last guard against a secret in the log: every record that holds one
// of the registered secrets is written with the mark in its place.
class SecretMarkingSinks final : public spdlog::sinks::dist_sink<std::mutex> {
  public:
    using dist_sink::dist_sink;

  protected:
    void sink_it_(const spdlog::details::log_msg &message) override {
        std::string marked;
        const std::string_view payload(message.payload.data(), message.payload.size());
        if (!mark_registered_secrets(payload, marked)) return dist_sink::sink_it_(message);
        spdlog::details::log_msg copy(message);
        copy.payload = spdlog::string_view_t(marked.data(), marked.size());
        dist_sink::sink_it_(copy);
    }
};

// The server's logger lives as long as the process and is never replaced, so spans may hold it; installed
// logging swaps the sinks behind it. Until then records go to standard output.
struct ServerLogger {
    std::shared_ptr<SecretMarkingSinks> sinks = std::make_shared<SecretMarkingSinks>(
        std::vector<spdlog::sink_ptr>{std::make_shared<spdlog::sinks::stdout_sink_mt>()});
    std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("velkdaq_core", sinks);
};

ServerLogger &server() {
    static ServerLogger instance;
    return instance;
}

} // namespace

spdlog::logger &server_logger() { return *server().logger; }

void route_server_records(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level) {
    auto &instance = server();
    instance.sinks->set_sinks(std::move(sinks));
    instance.logger->set_level(level);
    instance.logger->flush_on(spdlog::level::err);
    // Records logged without a span land in the same place.
    spdlog::set_default_logger(instance.logger);
}

// No sink: the library's records reach no console or file of the server's.
spdlog::logger &library_logger() {
    static spdlog::logger logger("velkacq");
    return logger;
}

LogSpan::LogSpan(spdlog::logger &logger, std::string_view name, std::initializer_list<LogField> fields)
    : logger_(&logger), context_(describe(name, fields)) {}

LogSpan LogSpan::child(std::string_view name, std::initializer_list<LogField> fields) const {
    return LogSpan(logger_, context_ + ":" + describe(name, fields));
}

} // namespace velk
