/*
 * Builds complete HTTP/1.1 responses, ready to be written. Those with content go through one
 * helper that sets the type, moves the body in and then derives the framing headers from it;
 * redirects and empty answers skip the content type.
 */
#include "http/responses.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/json/serialize.hpp>

namespace velk {
namespace http = boost::beast::http;

namespace {

HttpResponse make(http::status status, std::string body, std::string_view content_type) {
    HttpResponse response{status, 11};
    response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    // Has to follow the body assignment, since it computes Content-Length from the body as it
    // stands now.
    response.prepare_payload();
    return response;
}

} // namespace

HttpResponse json_response(const boost::json::value &value) {
    return make(http::status::ok, boost::json::serialize(value), "application/json");
}

HttpResponse null_response() { return json_response(nullptr); }

HttpResponse bytes_response(std::string bytes) {
    return make(http::status::ok, std::move(bytes), "application/octet-stream");
}

HttpResponse json_text_response(http::status status, std::string body) {
    return make(status, std::move(body), "application/json");
}

HttpResponse rejection(http::status status, std::string text) {
    return make(status, std::move(text), "text/plain; charset=utf-8");
}

HttpResponse content_response(std::string_view bytes, std::string_view content_type) {
    // Copies the bytes, so the response does not depend on the caller's storage.
    return make(http::status::ok, std::string(bytes), content_type);
}

HttpResponse redirect_response(std::string_view location) {
    HttpResponse response{http::status::see_other, 11};
    response.set(http::field::location, location);
    response.prepare_payload();
    return response;
}

HttpResponse empty_response(http::status status) {
    HttpResponse response{status, 11};
    // Sends Content-Length 0, which tells a client on a kept-alive connection that no body
    // follows.
    response.prepare_payload();
    return response;
}

} // namespace velk
