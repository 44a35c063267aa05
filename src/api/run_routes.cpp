// The run records of the acquisitions in the root, read on the pool for blocking work.
#include "acquisition/run_record.hpp"
#include "common/run_blocking.hpp"
#include "http/responses.hpp"
#include "api/routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace velk {
namespace json = boost::json;

namespace {

// Answers with one object whose `runs` array holds the records in the order list_run_records gives
// them; when there are none, the array is empty and the status is still 200.
Route list_runs(const ServerState &state, const HttpRequest &, const LogSpan &) {
    // Reading the records touches the disk, so it runs on the blocking pool while this coroutine
    // is suspended.
    auto records = co_await run_blocking(*state.blocking_pool, [&] { return list_run_records(state.root); });
    json::array runs;
    // The records are a local copy used nowhere else, so each is moved into the array, not copied.
    for (auto &record : records) runs.emplace_back(std::move(record));
    co_return json_response(json::object{{"runs", std::move(runs)}});
}

} // namespace

void add_run_routes(ApiRoutes &router) {
    using boost::beast::http::verb;
    router.route(verb::get, "/acq/runs", "list_runs", list_runs,
                 api_entry("acquisition",
                           "List the run records.",
                           "The record of every acquisition that was made the output, by run number. A run "
                           "that is recording, or whose server died, says `ended_by: unknown` and its "
                           "counts as of its last refresh (every few seconds).",
                           {},
                           std::nullopt,
                           {{200, "The run records", json_body("RunList")}}));
}

} // namespace velk
