/*
 * Turns the raw query and body text of a request into typed values, with bad input coming back as
 * a ready response on the error side of a `Result`. `QueryString::parse` splits and decodes the
 * query once into pairs that own their text, and the getters look names up in those pairs and
 * convert on each call. The body takes a separate path that checks the media type, then the
 * syntax, then the shape, and stops at the first failure.
 */
#include "http/extractors.hpp"

#include "common/hex.hpp"
#include "http/request_target.hpp"
#include "http/responses.hpp"

#include <boost/json/parse.hpp>

#include <cmath>

#include <charconv>
#include <optional>

namespace velk {
namespace http = boost::beast::http;

HttpResponse query_rejection(const std::string &description) {
    return rejection(http::status::bad_request, "Failed to deserialize query string: " + description);
}

HttpResponse json_shape_rejection(const std::string &description) {
    return rejection(http::status::unprocessable_entity,
                     "Failed to deserialize the JSON body into the target type: " + description);
}

namespace {

// Form decoding: "+" is a space and "%XX" a byte; a malformed escape is an error.
std::optional<std::string> form_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // Both digits must lie inside the text: for `%4` at the end, i + 2 equals the size and
            // decoding fails, while `%41` just fits.
            if (i + 2 >= text.size()) return std::nullopt;
            const int high = hex_digit_value(text[i + 1]), low = hex_digit_value(text[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            // For `%2F` the digits are 2 and 15, and 2 << 4 | 15 is 47, the byte for `/`. The step
            // of 2 below skips the digits; the loop's own increment passes the `%`.
            out += static_cast<char>(high << 4 | low);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

Result<QueryString, HttpResponse> QueryString::parse(const HttpRequest &request) {
    std::string_view target = request.target();
    QueryString query;
    std::string_view rest = target_query(target);
    // Splitting works on the raw text and decoding comes after it, so an escaped `%26` or `%3D`
    // stays part of a name or value instead of acting as a separator.
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty()) continue;
        // The first `=` divides the pair: `a=b=c` gives `a` the value `b=c`. A bare `a` gets an
        // empty value, which `flag` and the number getters reject.
        const auto eq = pair.find('=');
        auto key = form_decode(pair.substr(0, eq));
        auto value = form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
        if (!key || !value) return fail(query_rejection("invalid percent-encoding"));
        query.items_.emplace_back(std::move(*key), std::move(*value));
    }
    return query;
}

// With duplicates the first one wins: `a=1&a=2` yields 1. The pointer leads into `items_`, so it
// holds only while this object lives.
const std::string *QueryString::find(std::string_view name) const {
    for (const auto &[key, value] : items_) {
        if (key == name) return &value;
    }
    return nullptr;
}

Result<std::string, HttpResponse> QueryString::required(std::string_view name) const {
    const auto *value = find(name);
    if (!value) return fail(query_rejection("missing field `" + std::string(name) + "`"));
    return *value;
}

Result<std::optional<std::string>, HttpResponse> QueryString::optional(std::string_view name) const {
    const auto *value = find(name);
    return value ? std::optional<std::string>(*value) : std::nullopt;
}

Result<bool, HttpResponse> QueryString::flag(std::string_view name) const {
    const auto *value = find(name);
    if (!value || *value == "false") return false;
    if (*value == "true") return true;
    return fail(query_rejection(std::string(name) + ": provided string was not `true` or `false`"));
}

Result<std::uint64_t, HttpResponse> QueryString::required_unsigned(std::string_view name) const {
    auto text = required(name);
    if (!text) return fail(std::move(text).error());
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
    // The end check refuses trailing text such as `12x`. Signs and leading spaces are refused too,
    // and a value beyond 64 bits sets `ec`, so it gets this same message.
    if (text->empty() || ec != std::errc() || end != text->data() + text->size()) {
        return fail(query_rejection(std::string(name) + ": invalid digit found in string"));
    }
    return number;
}

Result<std::optional<std::uint64_t>, HttpResponse> QueryString::optional_unsigned(std::string_view name,
                                                                                  std::uint64_t max) const {
    // Absence is settled first because `required_unsigned` would reject it as a missing field.
    if (!find(name)) return std::optional<std::uint64_t>();
    auto number = required_unsigned(name);
    if (!number) return fail(std::move(number).error());
    // The bound is inclusive: with a `max` of 255, 255 passes and 256 is rejected.
    if (*number > max) return fail(query_rejection(std::string(name) + ": number too large to fit in target type"));
    return std::optional<std::uint64_t>(*number);
}

Result<std::optional<double>, HttpResponse> QueryString::optional_number(std::string_view name) const {
    const auto *text = find(name);
    if (!text) return std::optional<double>();
    double number = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), number);
    // `from_chars` also accepts `inf` and `nan`, which the last test turns away; `1e3` passes as
    // 1000.
    if (text->empty() || ec != std::errc() || end != text->data() + text->size() || !std::isfinite(number)) {
        return fail(query_rejection(std::string(name) + ": invalid number"));
    }
    return std::optional<double>(number);
}

Result<boost::json::object, HttpResponse> json_object_body(const HttpRequest &request) {
    std::string_view content_type = request[http::field::content_type];
    // Parameters are cut off, so `application/json; charset=utf-8` still matches. A missing header
    // reads as empty text and ends in the 415 below.
    const std::string_view mime = content_type.substr(0, content_type.find(';'));
    const bool is_json = mime == "application/json" || (mime.starts_with("application/") && mime.ends_with("+json"));
    if (!is_json) {
        return fail(rejection(http::status::unsupported_media_type, "Expected request with `Content-Type: application/json`"));
    }
    boost::system::error_code error;
    auto value = boost::json::parse(request.body(), error);
    if (error) {
        return fail(rejection(http::status::bad_request, "Failed to parse the request body as JSON: " + error.message()));
    }
    // Valid JSON of another kind, such as `[1]`, gets 422, whereas a syntax error has already left
    // with 400.
    if (!value.is_object()) return fail(json_shape_rejection("invalid type: expected a JSON object"));
    return std::move(value.as_object());
}

} // namespace velk
