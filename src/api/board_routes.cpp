// Raw access to the board: write commands that produce no answer, and read commands whose answers come
// back in command order. Every package is decoded before anything is sent.
#include "common/hex.hpp"
#include "http/extractors.hpp"
#include "api/error_responses.hpp"
#include "http/responses.hpp"
#include "api/routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>

namespace velk {
namespace json = boost::json;

namespace {

constexpr std::chrono::milliseconds timeout_per_read{50};
constexpr std::size_t max_timed_reads = 100;
// Framed reads of one request each need their own command id; unframed ones are held to the same count,
// so that no request's reads cost more than that.
constexpr std::size_t max_reads_of_a_kind = 65535;

// The `packages` of a `DataPackages` body as text, or the framework's rejection of the body.
Result<std::vector<std::string>, HttpResponse> package_texts(const HttpRequest &request) {
    auto body = json_object_body(request);
    if (!body) return fail(std::move(body).error());
    const auto *packages = body->if_contains("packages");
    if (!packages) return fail(json_shape_rejection("missing field `packages`"));
    if (!packages->is_array()) return fail(json_shape_rejection("packages: invalid type: expected a sequence"));
    std::vector<std::string> texts;
    texts.reserve(packages->as_array().size());
    for (const auto &package : packages->as_array()) {
        if (!package.is_string()) return fail(json_shape_rejection("packages: invalid type: expected a string"));
        texts.emplace_back(package.as_string());
    }
    return texts;
}

// Every package decoded, or nothing when one of them is not hexadecimal text.
std::optional<std::vector<Bytes>> decode_all(const std::vector<std::string> &texts) {
    std::vector<Bytes> commands;
    commands.reserve(texts.size());
    for (const auto &text : texts) {
        auto bytes = decode_hex(text);
        if (!bytes) return std::nullopt;
        commands.push_back(std::move(*bytes));
    }
    return commands;
}

Route write_raw(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto texts = package_texts(request);
    if (!texts) co_return std::move(texts).error();
    auto commands = decode_all(*texts);
    if (!commands) co_return error_response(span, RequestError::InvalidArguments);
    auto sent = co_await state.workers->send_write_commands(std::move(*commands));
    if (!sent) {
        if (sent.error() != ConnectionWorkerError::NoConnection && sent.error() != ConnectionWorkerError::Disconnected) {
            span.error("Failed to write data to board: Connection({})", display(sent.error()));
        }
        co_return error_response(span, RequestError::NoConnection);
    }
    co_return null_response();
}

Route read_raw(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto texts = package_texts(request);
    if (!texts) co_return std::move(texts).error();
    auto commands = decode_all(*texts);
    if (!commands) co_return error_response(span, RequestError::InvalidArguments);
    const auto framed = static_cast<std::size_t>(std::count_if(commands->begin(), commands->end(), is_framed_command));
    if (framed > max_reads_of_a_kind || commands->size() - framed > max_reads_of_a_kind) {
        co_return error_response(span, RequestError::InvalidArguments);
    }
    const auto timeout = timeout_per_read * static_cast<int>(std::min(commands->size(), max_timed_reads));
    auto results = co_await state.workers->read_registers(std::move(*commands), timeout);
    if (!results) co_return error_response(span, RequestError::NoConnection);
    json::array answers;
    answers.reserve(results->size());
    for (const auto &result : *results) {
        if (!result) {
            co_return error_response(span, result.error() == AnswerWorkerError::ReceiveTimeout ? RequestError::ResponseTimeout
                                                                                              : RequestError::Unknown);
        }
        answers.emplace_back(encode_hex(*result));
    }
    json::object body;
    body["packages"] = std::move(answers);
    co_return json_response(body);
}

} // namespace

void add_board_routes(ApiRoutes &router) {
    using boost::beast::http::verb;
    router.route(verb::put, "/board/raw", "write", write_raw,
                 api_entry("board", "Send non-read command(s) to the board.",
                           "Sends one or more commands which are not \"read\" commands.\n"
                           "This will write the commands to the board as quickly as possible,\n"
                           "in the same order that the commands are given.\n"
                           "\n"
                           "Sending a \"read\" command using this method is discouraged, since it\n"
                           "may misalign the responses for true read commands for the ASIC since\n"
                           "they do not support command IDs.",
                           {}, json_body("DataPackages"),
                           {{200, "Data written successfully", {}},
                            {409, "No board connection", {}},
                            {500, "Server failed to write data", {}}}),
                 BodyInSpan::AsPayload);
    // The commands travel in the body of a GET, which browsers do not send; the description says so,
    // since the documentation page cannot try this route out.
    router.route(verb::get, "/board/raw", "read", read_raw,
                 api_entry("board", "Read register(s) on the board",
                           "Sends one or more \"read\" commands to the board, awaits the responses,\n"
                           "and returns them as part of the response. If successful, the responses\n"
                           "are guaranteed to be in the same order as the corresponding commands.\n"
                           "\n"
                           "The commands and answers are both hex strings.\n"
                           "\n"
                           "The commands are sent as the JSON body of this GET request, which a web browser "
                           "cannot send: use an HTTP client that can.",
                           {}, json_body("DataPackages"),
                           {{200, "Read data successfully", json_body("DataPackages")},
                            {408, "Board did not send a response in time", {}},
                            {409, "No board connection", {}},
                            {500, "Server failed to read data", {}}}),
                 BodyInSpan::AsPayload);
}

} // namespace velk
