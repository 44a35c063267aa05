// The run at a glance: what is recorded, how fast, in what format, through which link, what was lost and
// why. Everything comes from the workers' counters and published state, and no worker is asked, so
// watching a run costs the run nothing; only the live waveform reads files (the output's metadata and
// pedestals, and the latest stored event), on the blocking pool.
#include "common/awaitable_group.hpp"
#include "common/hex.hpp"
#include "common/version.hpp"
#include "parsing/board_model.hpp"
#include "api/live_ticks.hpp"
#include "api/queries.hpp"
#include "api/error_responses.hpp"
#include "http/responses.hpp"
#include "api/route_limits.hpp"
#include "api/routes.hpp"
#include "api/server_status.hpp"
#include "http/http_limits.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value_from.hpp>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cmath>
#include <filesystem>

namespace velk {
namespace json = boost::json;

namespace {

// "2026-12-15T01:14:06.123Z"
std::string utc_text(std::chrono::system_clock::time_point at) {
    // The remainder by 1000 keeps only the part below a second: 1500 ms since the epoch leaves
    // 500.
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() % 1000;
    // The time is floored to whole seconds because %S would otherwise print the clock's own
    // fraction in front of the one added here. The width of three keeps leading zeros, so 7 ms
    // reads ".007" and not ".7".
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03d}Z", std::chrono::floor<std::chrono::seconds>(at), millis);
}

// A stage without an error gives JSON null, so the key stays in the status and a client can tell
// "no error" from a missing field.
json::value error_value(const std::optional<StageError> &error) {
    if (!error) return nullptr;
    return json::object{{"text", error->text}, {"time", utc_text(error->at)}};
}

// Null until a format is set. The stop words are raw bytes, which a JSON string cannot carry in
// general, so they go out as hex text.
json::value data_format_value(const std::optional<PackagerConfig> &format) {
    if (!format) return nullptr;
    return json::object{{"model", format->model},
                        {"event_stop_word", encode_hex(format->event_stop_word)},
                        {"answer_stop_word", encode_hex(format->answer_stop_word)}};
}

// Keeps the order of the warnings; with none, the result is an empty array and not null.
json::array warnings_value(const std::vector<StreamWarning> &warnings) {
    json::array list;
    for (const auto &warning : warnings) {
        list.emplace_back(json::object{{"kind", warning.kind},
                                       {"text", warning.text},
                                       {"since", utc_text(warning.since)},
                                       {"count", warning.count}});
    }
    return list;
}

} // namespace

json::object run_context(Workers &workers) {
    json::object context;
    context["data_format"] = data_format_value(workers.data_format());
    // The summary is taken once, so that the kind and the info in the record describe the same
    // link.
    const auto link = workers.connection_worker().summary();
    if (link) {
        // A link may be present without its info; then `info` is null while `kind` is still given.
        context["link"] = json::object{{"kind", link->kind},
                                       {"info", link->info ? json::value_from(*link->info) : json::value(nullptr)}};
    } else {
        context["link"] = nullptr;
    }
    context["server_version"] = VELKDAQ_VERSION;
    return context;
}

// Runs without suspending and reads no files; the caller brings in the free space and the
// warnings, which lets the status route and the live stream share it. Each counter is loaded on
// its own, so the numbers may be moments apart while a run is recording, and no exact sum should
// be built on them.
json::object server_status(Workers &workers, const std::vector<StreamWarning> &warnings,
                           std::optional<std::uint64_t> free_bytes) {
    const auto &counters = workers.counters();
    const auto rates = workers.rates();
    // Output and link are each read once, so that every field derived from them below agrees with
    // the others even if the worker changes them meanwhile.
    const auto output = workers.storage_worker().current_output();
    const auto link = workers.connection_worker().summary();

    json::object status;
    status["started_at"] = utc_text(workers.started_at());
    status["output"] = output ? json::value(*output) : json::value(nullptr);
    // An open output is not enough: while storage is failing, `output` still names the acquisition
    // but `recording` is false.
    status["recording"] = output.has_value() && !counters.storage_failing.load();
    status["events_stored"] = counters.events_stored.load();
    status["bytes_stored"] = counters.bytes_stored.load();
    status["bytes_received"] = counters.bytes_received.load();
    status["bytes_awaiting_stop_word"] = counters.bytes_awaiting_stop_word.load();
    status["event_rate"] = rates.events_per_second;
    status["byte_rate"] = rates.bytes_per_second;
    status["data_format"] = data_format_value(workers.data_format());
    if (link) {
        status["link"] = json::object{{"kind", link->kind},
                                      {"reader_running", link->reader_running},
                                      {"reader_error", error_value(counters.last_error(PipelineStage::Reader))}};
    } else {
        status["link"] = nullptr;
    }
    status["warnings"] = warnings_value(warnings);
    json::object lost;
    // Assignment by key: the object has one member per cause, and with no losses it is empty.
    for (const auto &[cause, count] : counters.losses()) lost[cause] = count;
    status["lost"] = std::move(lost);
    status["last_errors"] = json::object{{"reader", error_value(counters.last_error(PipelineStage::Reader))},
                                         {"packager", error_value(counters.last_error(PipelineStage::Packager))},
                                         {"storage", error_value(counters.last_error(PipelineStage::Storage))}};
    json::object storage;
    // Null says that the free space is not known, which differs from 0, a full disk.
    storage["free_bytes"] = free_bytes ? json::value(*free_bytes) : json::value(nullptr);
    // An estimate needs all three: known space, an output to fill and a rate above zero, since
    // dividing by a rate of 0 gives no finite time. With 1,000,000,000 bytes free at 3,000,000
    // bytes a second, 333.3 is rounded to 333.
    if (free_bytes && output && rates.bytes_per_second > 0) {
        storage["seconds_until_full"] = std::round(static_cast<double>(*free_bytes) / rates.bytes_per_second);
    } else {
        storage["seconds_until_full"] = nullptr;
    }
    status["storage"] = std::move(storage);
    json::array models;
    for (const ModelRow *model : supported_models()) models.emplace_back(std::string(model->name));
    status["supported_models"] = std::move(models);
    return status;
}

namespace {

Route show_status(const ServerState &state, const HttpRequest &, const LogSpan &) {
    // Asking the file system can block, so it is done on the pool; the status itself is then built
    // from memory in this coroutine.
    const auto free_bytes = co_await run_blocking(*state.blocking_pool, [&] { return free_space(state.root); });
    co_return json_response(server_status(*state.workers, state.monitor->diagnostics().warnings(), free_bytes));
}

// Both diagnostics routes answer through this, so reading and changing the settings give the same
// shape.
json::object diagnostics_value(const StreamDiagnostics &diagnostics) {
    return {{"no_data_seconds", diagnostics.no_data_seconds()}};
}

Route show_diagnostics(const ServerState &state, const HttpRequest &, const LogSpan &) {
    co_return json_response(diagnostics_value(state.monitor->diagnostics()));
}

Route set_diagnostics(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<DiagnosticsChange>(request);
    if (!query) co_return std::move(query).error();
    // An absent parameter skips the whole block, and the request then just returns the current
    // settings.
    if (const auto seconds = query->no_data_seconds) {
        // 1 and 86400 are accepted, 0 and 86401 refused. The check must come before the cast
        // below: 4294967297 narrowed to 32 bits would pass as 1.
        if (*seconds < 1 || *seconds > max_no_data_seconds) co_return error_response(span, RequestError::InvalidArguments);
        state.monitor->diagnostics().set_no_data_seconds(static_cast<std::uint32_t>(*seconds));
    }
    // Read back from the monitor after the change, so the client sees the setting in force and not
    // an echo of its request.
    co_return json_response(diagnostics_value(state.monitor->diagnostics()));
}

// Counts one open stream for as long as it lives.
struct StreamSlot {
    // fetch_add returns the count before the addition: with 63 streams open it returns 63 and the
    // slot is taken, with 64 it is refused. Adding and testing in one atomic step keeps two
    // requests from both getting the last place.
    explicit StreamSlot(std::atomic<int> &open) : open_(open), taken_(open.fetch_add(1) < max_live_streams) {}
    // Subtracts for a refused slot too, because the constructor has added one either way. A copy
    // would subtract a second time, so a slot must stay where it was made.
    ~StreamSlot() { open_.fetch_sub(1); }
    bool taken() const { return taken_; }
    std::atomic<int> &open_;
    bool taken_;
};

// Sends status and waveform events from one loop with a single timer, so two sends on the stream
// never overlap. It ends when the workers are stopping, when a send fails or when the coroutine is
// cancelled.
boost::asio::awaitable<void> send_events(const ServerState &state, EventStream &stream, std::uint32_t waveforms) {
    using Clock = std::chrono::steady_clock;
    // 20 waveforms a second give a period of 50 ms. The test for 0 avoids a division by zero; the
    // maximum duration then stands unused, because every use of the waveform times is guarded by
    // the same test.
    const auto waveform_period = waveforms > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / waveforms
                                               : Clock::duration::max();
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // The numbers of the last ticks sent, by which a tick this client already has is recognised
    // and not sent again.
    std::uint64_t status_sent = 0, waveform_sent = 0;
    // Both are due at once, so a new client gets its first status without waiting a period.
    auto next_status = Clock::now();
    auto next_waveform = Clock::now();
    // Looked at once per round, so a stop is noticed after the current wait, which lasts at most
    // about a second.
    while (!state.workers->stopping()) {
        const auto now = Clock::now();
        if (now >= next_status) {
            const auto tick = co_await state.live_ticks->status(state);
            // The send happens only for a new number; a failed send leaves the loop, while an
            // unchanged tick just waits for the next round.
            if (tick.number != status_sent && !co_await stream.send("status", *tick.data)) break;
            status_sent = tick.number;
            // Counted from the start of this round and not from the previous due time, so a slow
            // send delays later events instead of causing a burst to catch up.
            next_status = now + live_status_period;
        }
        if (waveforms > 0 && now >= next_waveform) {
            // Set before the tick is fetched, so a round that finds no waveform, or the same one
            // again, also waits a full period and does not spin.
            next_waveform = now + waveform_period;
            const auto tick = co_await state.live_ticks->waveform(state);
            if (tick && tick->number != waveform_sent) {
                if (!co_await stream.send("waveform", *tick->data)) break;
                waveform_sent = tick->number;
            }
        }
        // Wakes for whichever is due first: with 20 waveforms a second, the next waveform in 50 ms
        // comes before the status in 1 s. A time already past makes the wait complete at once.
        timer.expires_at(waveforms > 0 ? std::min(next_status, next_waveform) : next_status);
        boost::system::error_code ignored;
        co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
        // The wait's error code is discarded, so cancellation has to be read from the coroutine's
        // own state; this ends the loop before another round starts.
        if ((co_await boost::asio::this_coro::cancellation_state).cancelled() != boost::asio::cancellation_type::none) break;
    }
}

// The order matters: arguments are checked first, then a slot is taken, and only then is the
// stream opened, so every refusal is still an ordinary HTTP response.
Route events(const ServerState &state, const HttpRequest &request, EventStream &stream, const LogSpan &span) {
    auto query = read_query<LiveEventsRequest>(request);
    if (!query) co_return std::move(query).error();
    // Absent and 0 mean the same: status events only.
    const auto waveforms = query->waveforms.value_or(0);
    if (waveforms > max_waveforms_per_second) co_return error_response(span, RequestError::InvalidArguments);
    // Lives in the coroutine's frame until the handler ends, so the count goes down again on every
    // way out, an exception included.
    const StreamSlot slot(*state.live_streams);
    if (!slot.taken()) {
        // The server is fine and the client did nothing wrong: a warning, not an error.
        span.log(spdlog::level::warn, "refused: {}", display(RequestError::TooManyLiveStreams));
        co_return refusal_response(RequestError::TooManyLiveStreams);
    }
    const bool opened = co_await stream.open();
    if (!opened) co_return empty_response(boost::beast::http::status::ok);
    // Sending alone would notice a client that left only at the next event, so the stream's
    // closing is awaited beside it. Both use this frame's stream, which therefore has to outlive
    // them.
    co_await first_of(send_events(state, stream, waveforms), stream.until_closed());
    co_return empty_response(boost::beast::http::status::ok);
}

} // namespace

void add_status_routes(ApiRoutes &router) {
    using boost::beast::http::verb;
    // The description below has "once a second" as fixed words; changing the period without them
    // stops the build here.
    static_assert(live_status_period == std::chrono::seconds(1), "the events route says once a second");
    router.route(verb::get, "/server/status", "status", show_status,
                 {"config",
                  "Get the status of the recording",
                  "Get the status of the recording: the output acquisition, events and bytes stored into it "
                  "with their rates over the last second, the data format, the board link, what is wrong with "
                  "the stream now (`warnings`), what was lost and why, the last error of each stage, and the "
                  "free space left for the output.",
                  {},
                  std::nullopt,
                  {{200, "The status of the recording", json_body("ServerStatus")}}});
    router.route(verb::get, "/server/diagnostics", "diagnostics", show_diagnostics,
                 {"config",
                  "Get the stream diagnostics' settings",
                  "Get the stream diagnostics' settings: those of the warnings the status carries.",
                  {},
                  std::nullopt,
                  {{200, "The settings", json_body("StreamDiagnostics")}}});
    // The upper bound in the texts and the schema comes from the constant the handler checks, so
    // they change together; the lower bound 1 is written out in the handler and in the texts and
    // has to be changed in each.
    router.route(verb::put, "/server/diagnostics", "set_diagnostics", set_diagnostics,
                 {"config",
                  "Change the stream diagnostics' settings",
                  fmt::format("Change the stream diagnostics' settings, those of the warnings the status carries; an "
                              "absent parameter keeps its setting. `no_data_seconds`: seconds without data from the "
                              "board while recording before the warning `no_data` is raised (default {}).",
                              StreamDiagnostics::default_no_data_seconds),
                  {{"no_data_seconds", false, fmt::format("Seconds, 1 to {}.", max_no_data_seconds),
                    unsigned_schema(max_no_data_seconds)}},
                  std::nullopt,
                  {{200, "The settings now", json_body("StreamDiagnostics")},
                   {400, fmt::format("`no_data_seconds` is not a number from 1 to {}", max_no_data_seconds), {}}}});
    // The limits in the text are formatted from the constants, but the stall time is that of a
    // default HttpLimits, cut to whole seconds. The 400 and 503 here are the handler's two
    // refusals, both given before the stream opens.
    router.event_stream_route(
        verb::get, "/server/events", "events", events,
        {"config",
         "Watch the recording live",
         fmt::format("Watch the recording live: a stream of Server-Sent Events. Event \"status\" carries the "
                     "status object (as GET /server/status) once a second; with `waveforms`, event \"waveform\" "
                     "carries the latest stored event decoded for display (its index, model, whether pedestals "
                     "were subtracted, and per channel the samples and window labels), at most that many times a "
                     "second and only when a new event was stored. At most {} streams are open at once; past that "
                     "the request is refused with 503. A client that takes nothing for {} s is dropped.",
                     max_live_streams, std::chrono::duration_cast<std::chrono::seconds>(HttpLimits{}.stream_stall_timeout).count()),
         {{"waveforms", false, fmt::format("Waveform events a second, 0 to {}; absent: none.", max_waveforms_per_second),
           unsigned_schema(max_waveforms_per_second)}},
         std::nullopt,
         {{200, "A stream of events until the client closes it", ApiBody{"text/event-stream", text_schema()}},
          {400, fmt::format("`waveforms` is not a number from 0 to {}", max_waveforms_per_second), {}},
          {503, "Too many live streams are open; try again later", {}}}});
}

} // namespace velk
