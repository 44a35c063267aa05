#pragma once
// Building responses: JSON values, raw bytes, route failures and the framework's own rejections.
#include "common/log_span.hpp"
#include "web_api/http_types.hpp"
#include "web_api/request_error.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace velk {

HttpResponse json_response(const boost::json::value &value);
// 200 with the JSON body null: the answer of a route that has nothing to return.
HttpResponse null_response();
HttpResponse bytes_response(std::string bytes);
// The route failed: `{"error_id":N,"message":"..."}` with the member's status, and the one ERROR event of
// the route's span.
HttpResponse error_response(const LogSpan &span, RequestError error);
// The same body and status for a request refused before routing, where no route's span exists.
HttpResponse refusal_response(RequestError error);
// A rejection made before any handler runs: a plain-text body, not logged.
HttpResponse rejection(boost::beast::http::status status, std::string text);
// A page or document served as it is stored.
HttpResponse content_response(std::string_view bytes, std::string_view content_type);
// 303 See Other to `location`.
HttpResponse redirect_response(std::string_view location);
// 404 and 405 carry no body at all.
HttpResponse empty_response(boost::beast::http::status status);

} // namespace velk
