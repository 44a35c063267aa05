// Routes that configure and inspect the server itself.
#include "common/hex.hpp"
#include "system/system_info.hpp"
#include "web_api/extractors.hpp"
#include "web_api/queries.hpp"
#include "web_api/responses.hpp"
#include "web_api/routes.hpp"


namespace velk {

// Decodes both stop words before the workers are asked for anything, so a malformed request leaves
// the data format untouched.
Route set_packager_configuration(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto query = read_query<DataFormat>(request);
    if (!query) co_return std::move(query).error();
    auto event_stop_word = decode_hex(query->events);
    // Skipped when the first word failed, since either failure gives the same InvalidArguments
    // answer.
    auto answer_stop_word = event_stop_word ? decode_hex(query->answers) : std::nullopt;
    if (!event_stop_word || !answer_stop_word) co_return error_response(span, RequestError::InvalidArguments);
    PackagerConfig config{query->model, std::move(*event_stop_word), std::move(*answer_stop_word)};
    auto configured = co_await state.workers->set_data_format(config);
    if (!configured) co_return error_response(span, RequestError::ResponseTimeout);
    co_return json_response(nullptr);
}

Route debug_info(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    // Taken on the blocking pool so that gathering it does not hold up a thread that serves
    // connections. The coroutine stays suspended meanwhile, which keeps the captured reference
    // usable.
    auto snapshot = co_await run_blocking(*state.blocking_pool, [&] { return take_system_snapshot(state.root); });
    if (!snapshot) co_return error_response(span, RequestError::Unknown);
    co_return json_response(*snapshot);
}

Route shutdown(const ServerState &state, const HttpRequest &, const LogSpan &span) {
    span.info("Shutting down server...");
    // The response is produced only once the stop has completed, so a client that receives the 200
    // knows the workers' stop has returned.
    co_await state.workers->stop();
    co_return empty_response(boost::beast::http::status::ok);
}

} // namespace velk
