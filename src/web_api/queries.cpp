/*
 * Turns the query string of a request into a typed parameter struct, or into the HTTP response
 * that refuses it. Parameters are read one after another and the first failure ends the work, so a
 * request with several bad parameters is answered for the earliest read only. The error side is
 * already a complete response, which a handler can return as it stands.
 */
#include "web_api/queries.hpp"

namespace velk {

Result<AcquisitionName, HttpResponse> AcquisitionName::from(const QueryString &query) {
    return query.required("name").transform([](std::string name) { return AcquisitionName{std::move(name)}; });
}

// A missing name is a valid request here and reaches the struct as an empty optional, unlike the
// required name above.
Result<OutputAcquisition, HttpResponse> OutputAcquisition::from(const QueryString &query) {
    return query.optional("name").transform([](std::optional<std::string> name) { return OutputAcquisition{std::move(name)}; });
}

Result<AcquisitionShowAllParams, HttpResponse> AcquisitionShowAllParams::from(const QueryString &query) {
    AcquisitionShowAllParams flags;
    // Pairs each parameter with the address of its member in the local `flags`, so the loop can
    // fill them all. A new flag needs a row here, or the query never sets it.
    std::pair<const char *, bool *> fields[] = {{"path", &flags.path},
                                                {"metadata", &flags.metadata},
                                                {"len", &flags.len},
                                                {"chunk_count", &flags.chunk_count},
                                                {"total_size", &flags.total_size}};
    for (auto [name, slot] : fields) {
        auto value = query.flag(name);
        // Tests whether reading failed, not whether the flag is off: a flag read as false still
        // passes and is stored below.
        if (!value) return fail(std::move(value).error());
        *slot = *value;
    }
    return flags;
}

Result<AcquisitionShowParams, HttpResponse> AcquisitionShowParams::from(const QueryString &query) {
    // `and_then` is used because the inner step can itself fail; `transform` only wraps a value
    // that is already good. The name is checked before the flags.
    return query.required("name").and_then([&](std::string name) {
        return AcquisitionShowAllParams::from(query).transform([&](AcquisitionShowAllParams details) {
            return AcquisitionShowParams{std::move(name), details};
        });
    });
}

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

Result<AcquisitionMoveRequest, HttpResponse> AcquisitionMoveRequest::from(const QueryString &query) {
    return query.required("source_name").and_then([&](std::string source) {
        return query.required("dest_name").transform([&](std::string destination) {
            return AcquisitionMoveRequest{std::move(source), std::move(destination)};
        });
    });
}

// The stop words stay text here; set_packager_configuration decodes them from hex and refuses bad
// digits.
Result<DataFormat, HttpResponse> DataFormat::from(const QueryString &query) {
    auto model = query.required("model");
    if (!model) return fail(std::move(model).error());
    auto events = query.required("events");
    if (!events) return fail(std::move(events).error());
    auto answers = query.required("answers");
    if (!answers) return fail(std::move(answers).error());
    return DataFormat{std::move(model).value(), std::move(events).value(), std::move(answers).value()};
}

} // namespace velk
