// What the live monitor computes from the recording: per-channel spectra and rates, the history of the
// run second by second, and the metrics a Prometheus server scrapes.
#include "api/error_responses.hpp"
#include "common/placeholders.hpp"
#include "api/live_metrics.hpp"
#include "api/queries.hpp"
#include "api/route_limits.hpp"
#include "api/routes.hpp"
#include "http/responses.hpp"
#include "live/histogram.hpp"
#include "live/run_history.hpp"

#include <boost/json/array.hpp>

namespace velk {
namespace {
namespace json = boost::json;

Route spectra(const ServerState &state, const HttpRequest &, const LogSpan &) {
    co_return json_response(state.monitor->spectra());
}

// The settings `change` leads to, or nothing when they make no histogram.
std::optional<SpectraSettings> changed(SpectraSettings settings, const SpectraChange &change) {
    // One bin count serves both the amplitude and the integral histograms. The range is checked on
    // the 64-bit value, before the cast to 32 bits could turn a huge count into a small one.
    if (change.bins) {
        if (*change.bins < 1 || *change.bins > max_histogram_bins) return std::nullopt;
        settings.amplitude.bins = settings.integral.bins = static_cast<std::uint32_t>(*change.bins);
    }
    // An absent edge falls back to the setting in force, so a request may move one edge and keep
    // the other.
    settings.amplitude.low = change.amplitude_low.value_or(settings.amplitude.low);
    settings.amplitude.high = change.amplitude_high.value_or(settings.amplitude.high);
    settings.integral.low = change.integral_low.value_or(settings.integral.low);
    settings.integral.high = change.integral_high.value_or(settings.integral.high);
    settings.threshold = change.threshold.value_or(settings.threshold);
    // A window that is too large is lowered, not refused: 5000000 becomes 1048576. The minimum is
    // taken in 64 bits, because narrowing first would turn 4294967301 into 5.
    const auto window = [](std::optional<std::uint64_t> value, std::uint32_t current) {
        return value ? static_cast<std::uint32_t>(std::min<std::uint64_t>(*value, 1u << 20)) : current;
    };
    settings.windows.baseline_samples = window(change.baseline_samples, settings.windows.baseline_samples);
    settings.windows.integral_start = window(change.integral_start, settings.windows.integral_start);
    settings.windows.integral_length = window(change.integral_length, settings.windows.integral_length);
    // Judged after the merge, since one edge is right or wrong only against the other. With 0 to
    // 400 in force, `amplitude_low=500` alone is refused, but together with `amplitude_high=900`
    // it passes. Equal edges are refused, and so is a NaN edge, for which `<` is false; a test
    // with `>=` would let it through.
    if (!(settings.amplitude.low < settings.amplitude.high) || !(settings.integral.low < settings.integral.high)) {
        return std::nullopt;
    }
    return settings;
}

// Works on a copy of the settings: only a merge that `changed` accepts reaches the monitor, so a
// refused request leaves the settings in force as they were.
Route set_spectra(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<SpectraChange>(request);
    if (!query) co_return std::move(query).error();
    const auto settings = changed(state.monitor->spectra_settings(), *query);
    if (!settings) co_return error_response(span, RequestError::InvalidArguments);
    // Reached even when the merge altered nothing, which is how a request with `reset` alone gets
    // through to the monitor.
    state.monitor->set_spectra(*settings);
    co_return json_response(state.monitor->spectra());
}

Route history(const ServerState &state, const HttpRequest &request, const LogSpan &) {
    auto query = read_query<HistoryRequest>(request);
    if (!query) co_return std::move(query).error();
    // Asking for more than is kept is no error: the number is capped at the capacity. `seconds=0`
    // counts as given, so the default does not replace it.
    const auto seconds = std::min<std::uint64_t>(query->seconds.value_or(default_history_seconds), RunHistory::capacity);
    json::array samples;
    for (const auto &sample : state.monitor->history(seconds)) samples.emplace_back(history_json(sample));
    co_return json_response(json::object{{"period_seconds", 1}, {"samples", std::move(samples)}});
}

// Answers in plain text, not JSON; the content type names version 0.0.4 of Prometheus's text
// format, which tells the scraper how to parse the body.
Route metrics(const ServerState &state, const HttpRequest &, const LogSpan &) {
    co_return content_response(prometheus_metrics(*state.workers, *state.monitor), "text/plain; version=0.0.4; charset=utf-8");
}

ApiParameter number_parameter(std::string name, std::string description) {
    return {std::move(name), false, std::move(description), number_schema()};
}

// `maximum` goes into the schema only. The handlers keep their own limits: `changed` refuses a bin
// count above it but lowers a window to it, and `history` caps `seconds` at the capacity.
ApiParameter count_parameter(std::string name, std::string description, std::uint64_t maximum) {
    return {std::move(name), false, std::move(description), unsigned_schema(maximum)};
}

} // namespace

// Ties each verb and path to its handler and its API entry. The texts are formatted at
// registration, with limits and defaults taken from the constants, so those numbers follow a
// change of the constant.
void add_live_routes(ApiRoutes &router) {
    using boost::beast::http::verb;
    constexpr const char *tag = "live";
    // The default baseline comes from a freshly built `SpectraSettings`, not from the monitor, so
    // the text names the default whatever a client has set since.
    router.route(verb::get, "/server/spectra", "spectra", spectra,
                 api_entry(tag, "Get the live spectra",
                           fmt::format("Per channel, histograms of the amplitude (peak minus baseline), the "
                                       "integral of the pulse over the integration window and the peak position, "
                                       "of a sample of the events stored into the output since it was set (at "
                                       "most {} a second are decoded; `fraction_histogrammed` says which share), "
                                       "with the settings used and each channel's rate of events whose amplitude "
                                       "reaches the threshold. Each histogram has `edges` (bins + 1 values) and "
                                       "`counts`. The baseline is the mean of the first `baseline_samples` samples "
                                       "(default {}); the integral runs from `integral_start` over "
                                       "`integral_length` samples (0: to the end). When the output changes, the "
                                       "spectra of the run are saved with it as {}, and new ones begin.",
                                       grouped(LiveMonitor::samples_per_second), SpectraSettings{}.windows.baseline_samples,
                                       spectra_file_name),
                           {}, std::nullopt, {{200, "The spectra", json_body("Spectra")}}));
    // Shares its path with the GET above and differs by verb. The `1u << 20` of the three window
    // parameters repeats the cap in `changed`; change them together.
    router.route(verb::put, "/server/spectra", "set_spectra", set_spectra,
                 api_entry(tag, "Change the live spectra's settings",
                           "Every parameter given replaces its setting and empties the histograms; `reset=true` "
                           "alone empties them under the settings in force.",
                           {count_parameter("bins",
                                            fmt::format("Bins of the amplitude and integral histograms, 1 to {}.", max_histogram_bins),
                                            max_histogram_bins),
                            number_parameter("amplitude_low", "Lower edge of the amplitude histogram."),
                            number_parameter("amplitude_high", "Upper edge of the amplitude histogram."),
                            number_parameter("integral_low", "Lower edge of the integral histogram."),
                            number_parameter("integral_high", "Upper edge of the integral histogram."),
                            number_parameter("threshold", "Amplitude an event must reach to count for a rate."),
                            count_parameter("baseline_samples", "Samples averaged for the baseline.", 1u << 20),
                            count_parameter("integral_start", "First sample of the integral.", 1u << 20),
                            count_parameter("integral_length", "Samples of the integral; 0: to the end.", 1u << 20),
                            {"reset", false, "Empty the histograms.", flag_schema()}},
                           std::nullopt,
                           {{200, "The spectra under the new settings", json_body("Spectra")},
                            {400, "A range whose lower edge is not below its upper one, or bins out of range", {}}}));
    // With one sample a second the capacity is also a number of seconds, so dividing by 3600 gives
    // hours; the integer division drops a part hour, 9000 giving 2. The schema allows the whole
    // 32-bit range, as the handler caps larger numbers instead of refusing them.
    router.route(verb::get, "/server/history", "history", history,
                 api_entry(tag, "Get the run's history",
                           fmt::format("One sample a second, oldest first, kept for {} hours: events and bytes "
                                       "stored in that second, losses by cause in that second, and the free space.",
                                       RunHistory::capacity / 3600),
                           {count_parameter("seconds",
                                            fmt::format("How far back; default {}, at most {}.", default_history_seconds,
                                                        RunHistory::capacity),
                                            std::numeric_limits<std::uint32_t>::max())},
                           std::nullopt, {{200, "The samples", json_body("RunHistory")}}));
    // `/metrics` is the path a Prometheus server scrapes by default, so it stands outside
    // `/server`. The body is declared as text to match the handler's content type.
    router.route(verb::get, "/metrics", "metrics", metrics,
                 api_entry(tag, "Get the metrics in Prometheus's text format",
                           "Counters and gauges named velkdaq_...: events and bytes stored, losses by cause, rates, "
                           "free space, the link's state, per-channel rates.",
                           {}, std::nullopt,
                           {{200, "The metrics", ApiBody{"text/plain", text_schema()}}}));
}

} // namespace velk
