// Raw access to the board: write commands that produce no answer, and read commands whose answers come
// back in command order. Every package is decoded before anything is sent.
#include "common/hex.hpp"
#include "web_api/extractors.hpp"
#include "web_api/responses.hpp"
#include "web_api/routes.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <algorithm>
#include <chrono>

namespace velk {
namespace json = boost::json;

namespace {

// The time allowed for a read request grows with its number of commands, up to the cap below: 3
// commands get 150 ms, and 100 or more get 5 seconds.
constexpr std::chrono::milliseconds timeout_per_read{50};
constexpr std::size_t max_timed_reads = 100;
// Framed reads of one request each need their own command id; unframed ones are held to the same count,
// so that no request's reads cost more than that.
constexpr std::size_t max_reads_of_a_kind = 65535;

// The `packages` of a `DataPackages` body as text, or the framework's rejection of the body.
Result<std::vector<std::string>, HttpResponse> package_texts(const HttpRequest &request) {
    // The checks run from the outside in, and the first that fails decides the response: a body
    // that is no JSON object, then a missing `packages`, then one that is no array, then an
    // element that is no string. Other members of the body are ignored, and an empty array passes
    // as an empty list.
    auto body = json_object_body(request);
    if (!body) return fail(std::move(body).error());
    const auto *packages = body->if_contains("packages");
    if (!packages) return fail(json_shape_rejection("missing field `packages`"));
    if (!packages->is_array()) return fail(json_shape_rejection("packages: invalid type: expected a sequence"));
    std::vector<std::string> texts;
    texts.reserve(packages->as_array().size());
    for (const auto &package : packages->as_array()) {
        if (!package.is_string()) return fail(json_shape_rejection("packages: invalid type: expected a string"));
        // The text is copied out because `body` is destroyed on return.
        texts.emplace_back(package.as_string());
    }
    return texts;
}

// Every package decoded, or nothing when one of them is not hexadecimal text.
std::optional<std::vector<Bytes>> decode_all(const std::vector<std::string> &texts) {
    // An empty list of texts gives an empty vector, which differs from the empty optional that
    // reports bad text; callers must test the optional and not the size.
    std::vector<Bytes> commands;
    commands.reserve(texts.size());
    for (const auto &text : texts) {
        auto bytes = decode_hex(text);
        // One bad text discards the packages decoded before it, so a request is never carried out
        // in part because of a typing error.
        if (!bytes) return std::nullopt;
        commands.push_back(std::move(*bytes));
    }
    return commands;
}

} // namespace

Route write_raw(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto texts = package_texts(request);
    if (!texts) co_return std::move(texts).error();
    auto commands = decode_all(*texts);
    if (!commands) co_return error_response(span, RequestError::InvalidArguments);
    auto sent = co_await state.workers->send_write_commands(std::move(*commands));
    if (!sent) {
        if (sent.error() != ConnectionWorkerError::NoConnection) {
            span.error("Failed to write data to board: Connection({})", display(sent.error()));
        }
        co_return error_response(span, RequestError::NoConnection);
    }
    co_return json_response(nullptr);
}

Route read_raw(const ServerState &state, const HttpRequest &request, const LogSpan &span) {
    auto texts = package_texts(request);
    if (!texts) co_return std::move(texts).error();
    auto commands = decode_all(*texts);
    if (!commands) co_return error_response(span, RequestError::InvalidArguments);
    // The count never exceeds the size of the list, so the subtraction in the next check cannot
    // wrap. Each kind has its own limit: 65535 framed and 65535 unframed commands pass together,
    // but 65536 of either kind are refused before anything is sent.
    const auto framed = static_cast<std::size_t>(std::count_if(commands->begin(), commands->end(), is_framed_command));
    if (framed > max_reads_of_a_kind || commands->size() - framed > max_reads_of_a_kind) {
        co_return error_response(span, RequestError::InvalidArguments);
    }
    // This must be computed before `commands` is moved into the call below. The count is capped at
    // 100 before the cast, so it fits an int; an empty request gets a timeout of zero.
    const auto timeout = timeout_per_read * static_cast<int>(std::min(commands->size(), max_timed_reads));
    auto results = co_await state.workers->read_registers(std::move(*commands), timeout);
    // Errors come at two levels: this one means the request as a whole got no results, while each
    // element tested in the loop has its own success or failure.
    if (!results) co_return error_response(span, RequestError::NoConnection);
    json::array answers;
    answers.reserve(results->size());
    for (const auto &result : *results) {
        // The first failed read ends the request with an error, and answers already encoded are
        // dropped. The client therefore gets all answers or none, and can match them to its
        // commands by position. A timeout has its own error, so that it can be told from other
        // failures.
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

} // namespace velk
