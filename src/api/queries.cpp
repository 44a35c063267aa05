/*
 * Turns a decoded query string into the typed model a handler asks for. `read_query` calls the
 * model's `from`, which either fills a local model and returns it or returns a finished HTTP
 * response for the handler to send as it is. Optional parameters go through `read_fields`, which
 * picks a `read_optional` overload by the type of each slot; required ones are chained or read one
 * after another, so the first failure ends the reading. Checks that need state from outside the
 * query are left to the routes.
 */
#include "api/queries.hpp"

#include <fmt/format.h>

#include <limits>

namespace velk {
namespace {

// Reads the optional unsigned parameter `name` of at most the range of `Number` into `slot`.
template <class Number>
Result<void, HttpResponse> read_optional(const QueryString &query, std::string_view name, std::optional<Number> &slot) {
    // The limit is that of the slot's own type, 255 for the 8-bit `rts_cts` and 4294967295 for a
    // 32-bit `baud_rate`, so the cast below keeps the value.
    auto value = query.optional_unsigned(name, std::numeric_limits<Number>::max());
    if (!value) return fail(std::move(value).error());
    // The first star opens the result, the second the optional inside it. An absent parameter
    // leaves the slot untouched.
    if (*value) slot = static_cast<Number>(**value);
    return {};
}

// For a text slot this overload wins over the template, being an equally good match that is not a
// template; the `double` one below wins the same way. Both assign even when the parameter is
// absent, which empties the slot.
Result<void, HttpResponse> read_optional(const QueryString &query, std::string_view name, std::optional<std::string> &slot) {
    auto value = query.optional(name);
    if (!value) return fail(std::move(value).error());
    slot = std::move(value).value();
    return {};
}

Result<void, HttpResponse> read_optional(const QueryString &query, std::string_view name, std::optional<double> &slot) {
    auto value = query.optional_number(name);
    if (!value) return fail(std::move(value).error());
    slot = *value;
    return {};
}

// Reads every (name, slot) pair in order; the first failure is the answer.
template <class... Fields> Result<void, HttpResponse> read_fields(const QueryString &query, Fields &&...fields) {
    // Starts as a success. The fold below runs left to right, and once a read has failed `next`
    // skips the rest, so with both `bins` and `threshold` malformed the answer is about `bins`.
    Result<void, HttpResponse> read;
    auto next = [&](auto &field) {
        if (read) read = read_optional(query, field.first, field.second);
    };
    (next(fields), ...);
    return read;
}

// The pair holds a reference to the model's own member, so reading writes straight into the model,
// which has to outlive the pair.
template <class Slot> std::pair<std::string_view, Slot &> field(std::string_view name, Slot &slot) { return {name, slot}; }

} // namespace

// Judges each parameter by itself. Whether the edges and bins make a histogram can be told only
// after they are merged with the settings in force, which the route does.
Result<SpectraChange, HttpResponse> SpectraChange::from(const QueryString &query) {
    SpectraChange change;
    auto read = read_fields(query, field("bins", change.bins), field("amplitude_low", change.amplitude_low),
                            field("amplitude_high", change.amplitude_high), field("integral_low", change.integral_low),
                            field("integral_high", change.integral_high), field("threshold", change.threshold),
                            field("baseline_samples", change.baseline_samples),
                            field("integral_start", change.integral_start),
                            field("integral_length", change.integral_length));
    if (!read) return fail(std::move(read).error());
    // A flag is read apart from the other fields because its slot is a plain `bool`, for which
    // `read_fields` has no overload.
    auto reset = query.flag("reset");
    if (!reset) return fail(std::move(reset).error());
    change.reset = *reset;
    return change;
}

Result<DiagnosticsChange, HttpResponse> DiagnosticsChange::from(const QueryString &query) {
    DiagnosticsChange change;
    // The lambda runs only after a successful read, so it copies `change` with its field already
    // filled; on failure the response passes through unchanged.
    return read_fields(query, field("no_data_seconds", change.no_data_seconds)).transform([&] { return change; });
}

Result<HistoryRequest, HttpResponse> HistoryRequest::from(const QueryString &query) {
    HistoryRequest request;
    auto read = read_fields(query, field("seconds", request.seconds));
    if (!read) return fail(std::move(read).error());
    return request;
}

Result<AcquisitionName, HttpResponse> AcquisitionName::from(const QueryString &query) {
    return query.required("name").transform([](std::string name) { return AcquisitionName{std::move(name)}; });
}

// Reads all parameters first and checks them against each other afterwards, since the rule that
// limits need a name depends on several of them.
Result<OutputAcquisition, HttpResponse> OutputAcquisition::from(const QueryString &query) {
    // The operator and the comment go into every record of the run: a line of text, not a document.
    constexpr std::size_t max_text = 4096;
    OutputAcquisition output;
    // `std::pair` turns each literal into a `const char *`, which gives the pairs one common type,
    // so a single loop can fill the fields through their pointers.
    for (auto [name, slot] : {std::pair{"name", &output.name}, std::pair{"operator", &output.operator_name},
                              std::pair{"comment", &output.comment}}) {
        if (auto read = read_optional(query, name, *slot); !read) return fail(std::move(read).error());
    }
    for (auto [name, slot] : {std::pair{"max_events", &output.max_events}, std::pair{"max_bytes", &output.max_bytes},
                              std::pair{"max_seconds", &output.max_seconds}}) {
        if (auto read = read_optional(query, name, *slot); !read) return fail(std::move(read).error());
        // An absent limit is an empty optional, which never equals 0, so it passes. `max_events=0`
        // is refused with "max_events: a limit is at least 1".
        if (*slot == 0u) return fail(query_rejection(std::string(name) + ": a limit is at least 1"));
    }
    auto rollover = query.flag("rollover");
    if (!rollover) return fail(std::move(rollover).error());
    output.rollover = *rollover;
    // For the limits it is presence that counts, while `rollover=false` is the same as leaving it
    // out. A query with none of the parameters passes and means no output.
    const bool limited = output.max_events || output.max_bytes || output.max_seconds || output.rollover;
    if (!output.name && (limited || output.operator_name || output.comment)) {
        return fail(query_rejection("run limits, operator and comment need the name of the output"));
    }
    // The size is in bytes, not characters: 4096 passes, 4097 is refused, and text outside ASCII
    // reaches the limit with fewer characters in UTF-8.
    for (const auto *text : {&output.operator_name, &output.comment}) {
        if (*text && (*text)->size() > max_text) return fail(query_rejection(fmt::format("operator and comment: at most {} bytes each", max_text)));
    }
    return output;
}

Result<AcquisitionShowAllParams, HttpResponse> AcquisitionShowAllParams::from(const QueryString &query) {
    AcquisitionShowAllParams flags;
    // Maps each parameter name to the flag it sets. A new detail needs a row here besides its
    // member, or it stays false whatever the query says.
    std::pair<const char *, bool *> fields[] = {{"path", &flags.path},
                                                {"metadata", &flags.metadata},
                                                {"len", &flags.len},
                                                {"chunk_count", &flags.chunk_count},
                                                {"total_size", &flags.total_size},
                                                {"allocated_size", &flags.allocated_size}};
    for (auto [name, slot] : fields) {
        auto value = query.flag(name);
        if (!value) return fail(std::move(value).error());
        *slot = *value;
    }
    return flags;
}

// The name and the flags come from the same query, the name first. The inner lambda may move
// `name` out through its reference because it runs before the outer one returns.
Result<AcquisitionShowParams, HttpResponse> AcquisitionShowParams::from(const QueryString &query) {
    return query.required("name").and_then([&](std::string name) {
        return AcquisitionShowAllParams::from(query).transform([&](AcquisitionShowAllParams details) {
            return AcquisitionShowParams{std::move(name), details};
        });
    });
}

// A missing `acquisition` is answered before `index` is looked at. Whether the acquisition holds
// that index is not checked here.
Result<EventLocator, HttpResponse> EventLocator::from(const QueryString &query) {
    return query.required("acquisition").and_then([&](std::string acquisition) {
        return query.required_unsigned("index").transform([&](std::uint64_t index) {
            return EventLocator{std::move(acquisition), index};
        });
    });
}

Result<MiscDataLocator, HttpResponse> MiscDataLocator::from(const QueryString &query) {
    return query.required("acquisition").and_then([&](std::string acquisition) {
        return query.required("type").transform([&](std::string type) {
            return MiscDataLocator{std::move(acquisition), std::move(type)};
        });
    });
}

// Requires both names but does not compare them, so equal names pass this step.
Result<AcquisitionMoveRequest, HttpResponse> AcquisitionMoveRequest::from(const QueryString &query) {
    return query.required("source_name").and_then([&](std::string source) {
        return query.required("dest_name").transform([&](std::string destination) {
            return AcquisitionMoveRequest{std::move(source), std::move(destination)};
        });
    });
}

Result<DataFormat, HttpResponse> DataFormat::from(const QueryString &query) {
    auto model = query.required("model");
    if (!model) return fail(std::move(model).error());
    auto events = query.required("events");
    if (!events) return fail(std::move(events).error());
    auto answers = query.required("answers");
    if (!answers) return fail(std::move(answers).error());
    // All three members are strings in declaration order, so swapping `events` and `answers` here
    // would still compile.
    return DataFormat{std::move(model).value(), std::move(events).value(), std::move(answers).value()};
}

Result<UdpConnectionAddress, HttpResponse> UdpConnectionAddress::from(const QueryString &query) {
    return query.required("board").and_then([&](std::string board) {
        return query.required("receiver").transform([&](std::string receiver) {
            return UdpConnectionAddress{std::move(board), std::move(receiver)};
        });
    });
}

Result<LiveEventsRequest, HttpResponse> LiveEventsRequest::from(const QueryString &query) {
    LiveEventsRequest request;
    return read_fields(query, field("waveforms", request.waveforms)).transform([&] { return request; });
}

// Accepts either time-out without the other. The D2XX and D3XX configurations call this on their
// own query, so the time-outs are flat parameters beside the other fields.
Result<D2xxTimeouts, HttpResponse> D2xxTimeouts::from(const QueryString &query) {
    D2xxTimeouts timeouts;
    return read_fields(query, field("read_timeout_ms", timeouts.read_timeout_ms),
                       field("write_timeout_ms", timeouts.write_timeout_ms))
        .transform([&] { return timeouts; });
}

// Every field is optional, so an empty query gives an empty configuration. `settings` is captured
// by reference and would be copied on return without the explicit move.
Result<SerialConfiguration, HttpResponse> SerialConfiguration::from(const QueryString &query) {
    SerialConfiguration settings;
    return read_fields(query, field("port", settings.port), field("baud_rate", settings.baud_rate),
                       field("rts_cts", settings.rts_cts), field("timeout_ms", settings.timeout_ms))
        .transform([&] { return std::move(settings); });
}

// Reads in two stages: the time-outs are looked at only once the other fields fit, and they join
// `settings` at the end.
Result<D2xxConfiguration, HttpResponse> D2xxConfiguration::from(const QueryString &query) {
    D2xxConfiguration settings;
    return read_fields(query, field("serial_number", settings.serial_number), field("baud_rate", settings.baud_rate),
                       field("rts_cts", settings.rts_cts))
        .and_then([&] { return D2xxTimeouts::from(query); })
        .transform([&](D2xxTimeouts timeouts) {
            settings.timeouts = timeouts;
            return std::move(settings);
        });
}

// Takes the same two stages as the D2XX model but has no `baud_rate` or `rts_cts`; those
// parameters are not looked at here.
Result<D3xxConfiguration, HttpResponse> D3xxConfiguration::from(const QueryString &query) {
    D3xxConfiguration settings;
    return read_fields(query, field("serial_number", settings.serial_number))
        .and_then([&] { return D2xxTimeouts::from(query); })
        .transform([&](D2xxTimeouts timeouts) {
            settings.timeouts = timeouts;
            return std::move(settings);
        });
}

} // namespace velk
