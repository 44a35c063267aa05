#pragma once
// The query of each route as a typed value: one struct per query model, read by one extractor, so a
// handler starts from its parameters instead of picking them out of the query string. A query that does
// not fit its model is the framework's 400, made before the handler's work.
#include "http/extractors.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace velk {

// `Query::from` reads the model's fields out of the decoded query string.
template <class Query> Result<Query, HttpResponse> read_query(const HttpRequest &request) {
    return QueryString::parse(request).and_then([](const QueryString &query) { return Query::from(query); });
}

struct AcquisitionName {
    std::string name;
    static Result<AcquisitionName, HttpResponse> from(const QueryString &query);
};

struct LiveEventsRequest {
    std::optional<std::uint32_t> waveforms; // waveform events a second, at most 20; absent: none
    static Result<LiveEventsRequest, HttpResponse> from(const QueryString &query);
};
// Changes to the live spectra's settings; each absent field keeps its value.
struct SpectraChange {
    std::optional<std::uint64_t> bins;
    std::optional<double> amplitude_low, amplitude_high, integral_low, integral_high, threshold;
    std::optional<std::uint64_t> baseline_samples, integral_start, integral_length;
    bool reset = false;
    static Result<SpectraChange, HttpResponse> from(const QueryString &query);
};

struct DiagnosticsChange {
    std::optional<std::uint64_t> no_data_seconds; // absent: kept
    static Result<DiagnosticsChange, HttpResponse> from(const QueryString &query);
};

struct HistoryRequest {
    std::optional<std::uint64_t> seconds; // absent: the last 10 minutes
    static Result<HistoryRequest, HttpResponse> from(const QueryString &query);
};

struct OutputAcquisition {
    std::optional<std::string> name; // absent: no output
    std::optional<std::string> operator_name;
    std::optional<std::string> comment;
    // Each at least 1; absent: no limit. Limits and `rollover` need a name.
    std::optional<std::uint64_t> max_events, max_bytes, max_seconds;
    bool rollover = false;
    static Result<OutputAcquisition, HttpResponse> from(const QueryString &query);
};

// Which details of an acquisition to compute; each absent flag is false.
struct AcquisitionShowAllParams {
    bool path = false, metadata = false, len = false, chunk_count = false, total_size = false, allocated_size = false;
    static Result<AcquisitionShowAllParams, HttpResponse> from(const QueryString &query);
};

struct AcquisitionShowParams {
    std::string name;
    AcquisitionShowAllParams details;
    static Result<AcquisitionShowParams, HttpResponse> from(const QueryString &query);
};

struct EventLocator {
    std::string acquisition;
    std::uint64_t index = 0;
    static Result<EventLocator, HttpResponse> from(const QueryString &query);
};

// The kind stays text here: a name that is not one of the kinds is the route's own error.
struct MiscDataLocator {
    std::string acquisition;
    std::string type;
    static Result<MiscDataLocator, HttpResponse> from(const QueryString &query);
};

struct AcquisitionMoveRequest {
    std::string source_name;
    std::string dest_name;
    static Result<AcquisitionMoveRequest, HttpResponse> from(const QueryString &query);
};

// The stop words stay hexadecimal text here: text that is not hexadecimal is the route's own error.
struct DataFormat {
    std::string model;
    std::string events;
    std::string answers;
    static Result<DataFormat, HttpResponse> from(const QueryString &query);
};

// The board link. The addresses stay text: text that is not a socket address is the route's own error.
struct UdpConnectionAddress {
    std::string board;
    std::string receiver;
    static Result<UdpConnectionAddress, HttpResponse> from(const QueryString &query);
};

// The two flat time-outs; one without the other is the route's own error.
struct D2xxTimeouts {
    std::optional<std::uint64_t> read_timeout_ms, write_timeout_ms;
    static Result<D2xxTimeouts, HttpResponse> from(const QueryString &query);
};

struct SerialConfiguration {
    std::optional<std::string> port;
    std::optional<std::uint32_t> baud_rate;
    std::optional<std::uint8_t> rts_cts;
    std::optional<std::uint64_t> timeout_ms;
    static Result<SerialConfiguration, HttpResponse> from(const QueryString &query);
};

struct D2xxConfiguration {
    std::optional<std::string> serial_number;
    std::optional<std::uint32_t> baud_rate;
    std::optional<std::uint8_t> rts_cts;
    D2xxTimeouts timeouts;
    static Result<D2xxConfiguration, HttpResponse> from(const QueryString &query);
};

struct D3xxConfiguration {
    std::optional<std::string> serial_number;
    D2xxTimeouts timeouts;
    static Result<D3xxConfiguration, HttpResponse> from(const QueryString &query);
};

} // namespace velk
