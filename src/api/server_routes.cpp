// Routes that configure and inspect the server itself.
#include "common/hex.hpp"
#include "common/utf8.hpp"
#include "parsing/board_model.hpp"
#include "system/system_info.hpp"
#include "http/extractors.hpp"
#include "api/queries.hpp"
#include "api/error_responses.hpp"
#include "http/responses.hpp"
#include "api/routes.hpp"

namespace velk {
namespace {

// Why the stop word `text` given as the parameter `name` is not hex, in words that say the accepted form.
std::string stop_word_problem(std::string_view name, std::string_view text) {
    // Call this only after decode_hex has refused `text`: the last branch is reached by
    // elimination, so a valid "face" would be reported as having an odd number of digits (4).
    std::string problem = std::string(name) + ": " + quoted_excerpt(text);
    // The prefix is tested first because its x is not a hex digit either and would get the vaguer
    // message. "0xface" gives "starts with 0x", "fa ce" the non-digit message and "fac" an odd
    // number of digits (3).
    if (text.starts_with("0x") || text.starts_with("0X")) {
        problem += " starts with 0x";
    } else if (text.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        problem += " holds a character that is not a hex digit";
    } else {
        problem += " has an odd number of digits (" + std::to_string(text.size()) + ")";
    }
    return problem + "; give the stop word's bytes as hex, two digits per byte, without 0x or separators"
                     " (for example faceface)";
}

// Checks every argument before it asks the workers for anything, so a refused request leaves the
// data format in use as it was. The checks run in the order events, answers, model, and only the
// first failure is reported.
Route set_packager_configuration(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<DataFormat>(request);
    // The error of a failed read_query is already a finished response, so it is passed on as it
    // is.
    if (!query) co_return std::move(query).error();
    auto event_stop_word = decode_hex(query->events);
    if (!event_stop_word) {
        co_return error_response(span, {RequestError::InvalidArguments, stop_word_problem("events", query->events)});
    }
    auto answer_stop_word = decode_hex(query->answers);
    if (!answer_stop_word) {
        co_return error_response(span, {RequestError::InvalidArguments, stop_word_problem("answers", query->answers)});
    }
    // A run recorded under a model no decoder knows could never be read back.
    if (!find_model(query->model)) {
        co_return error_response(span, {RequestError::InvalidArguments, "model: " + unsupported_model_text(query->model)});
    }
    // The decoded bytes are moved into the configuration, so the two stop word variables must not
    // be read after this line.
    PackagerConfig config{query->model, std::move(*event_stop_word), std::move(*answer_stop_word)};
    // A false result is reported to the client as a timeout of the workers' answer, not as a bad
    // argument: the arguments have passed all checks by now.
    auto configured = co_await state.workers->set_data_format(config);
    if (!configured) co_return error_response(span, RequestError::ResponseTimeout);
    co_return null_response();
}

// The snapshot is taken on the blocking pool for the acquisition root; a snapshot that could not
// be taken becomes an error response, the 500 of the route's entry.
Route debug_info(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    auto snapshot = co_await run_blocking(*state.blocking_pool, [&] { return take_system_snapshot(state.root); });
    if (!snapshot) co_return error_response(span, RequestError::Unknown);
    co_return json_response(*snapshot);
}

Route shutdown(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    span.info("Shutting down server...");
    // The response is made only after stop() has completed, so a client that holds the 200 knows
    // the workers were stopped, as the route's entry promises.
    co_await state.workers->stop();
    co_return empty_response(boost::beast::http::status::ok);
}

} // namespace

void add_server_routes(ApiRoutes &router) {
    using boost::beast::http::verb;
    // The parameter names here are written by hand and must stay the ones the handler's messages
    // use: model, events and answers. Its 400 covers both a stop word that is not hex and a model
    // without a decoder.
    router.route(verb::put, "/server/data-format", "set_packager_configuration", set_packager_configuration,
                 api_entry("config", "and answers from the data stream.",
                           "Setting the stop words will also (re)start the packager.",
                           {{"model", true, "Board model: one of the `supported_models` of GET /server/status, exactly", text_schema()},
                            {"events", true, "Hex-encoded stop word for events.", text_schema()},
                            {"answers", true, "Hex-encoded stop word for answers.", text_schema()}},
                           std::nullopt,
                           {{200, "Set stop words successfully", {}},
                            {400, "Stop words were not valid hex, or no decoder knows the model", {}}}));
    router.route(verb::put, "/server/shutdown", "shutdown", shutdown,
                 api_entry("config", "Shut down the server.", {}, {}, std::nullopt,
                           {{200, "The server's workers were stopped; the response body is empty", {}}}));
    router.route(verb::get, "/server/debug-info", "debug_info", debug_info,
                 api_entry("config", "Get debug information", {}, {}, std::nullopt,
                           {{200, "Successfully retrieved system info", json_body("SystemInfo")},
                            {500, "Failed to retrieve system info", {}}}));
}

} // namespace velk
