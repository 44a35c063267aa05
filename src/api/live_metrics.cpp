#include "api/live_metrics.hpp"

#include <fmt/format.h>

namespace velk {
namespace {

class Exposition {
  public:
    void family(std::string_view name, std::string_view type, std::string_view help) {
        text_ += fmt::format("# HELP velkdaq_{} {}\n# TYPE velkdaq_{} {}\n", name, help, name, type);
    }
    template <class Number> void sample(std::string_view name, Number value, std::string_view labels = {}) {
        text_ += labels.empty() ? fmt::format("velkdaq_{} {}\n", name, value)
                                : fmt::format("velkdaq_{}{{{}}} {}\n", name, labels, value);
    }
    std::string take() { return std::move(text_); }

  private:
    std::string text_;
};

} // namespace

std::string prometheus_metrics(Workers &workers, const LiveMonitor &monitor) {
    const auto &counters = workers.counters();
    const auto rates = workers.rates();
    Exposition out;
    out.family("events_stored_total", "counter", "Events stored into the output since it was set.");
    out.sample("events_stored_total", counters.events_stored.load());
    out.family("bytes_stored_total", "counter", "Bytes of the events stored into the output since it was set.");
    out.sample("bytes_stored_total", counters.bytes_stored.load());
    out.family("lost_total", "counter", "What was lost since the server started, by cause.");
    for (const auto &[cause, count] : counters.losses()) out.sample("lost_total", count, fmt::format("cause=\"{}\"", cause));
    out.family("event_rate", "gauge", "Events stored per second over the last second.");
    out.sample("event_rate", rates.events_per_second);
    out.family("byte_rate", "gauge", "Bytes stored per second over the last second.");
    out.sample("byte_rate", rates.bytes_per_second);
    out.family("register_reads_total", "counter", "Register reads since the server started, by outcome.");
    out.sample("register_reads_total", counters.reads_answered.load(), "outcome=\"answered\"");
    out.sample("register_reads_total", counters.reads_timed_out.load(), "outcome=\"timed_out\"");
    out.family("recording", "gauge", "1 while an output is set and its events are stored.");
    const bool recording = workers.storage_worker().current_output().has_value() && !counters.storage_failing.load();
    out.sample("recording", recording ? 1 : 0);
    out.family("link_reading", "gauge", "1 while the board link's reader runs.");
    const auto link = workers.connection_worker().summary();
    out.sample("link_reading", link && link->reader_running ? 1 : 0);
    const auto history = monitor.history(1);
    if (!history.empty() && history.back().free_bytes) {
        out.family("free_bytes", "gauge", "Free space of the file system that holds the acquisitions.");
        out.sample("free_bytes", *history.back().free_bytes);
    }
    const auto channel_rates = monitor.channel_rates();
    if (!channel_rates.empty()) {
        out.family("channel_rate", "gauge", "Events per second whose amplitude reached the threshold, per channel.");
        for (std::size_t c = 0; c < channel_rates.size(); ++c) {
            out.sample("channel_rate", channel_rates[c], fmt::format("channel=\"{}\"", c));
        }
    }
    return out.take();
}

} // namespace velk
