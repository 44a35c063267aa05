#pragma once
// Building responses: JSON values, raw bytes, pages, redirects and the framework's own rejections.
#include "http/http_types.hpp"

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

namespace velk {

HttpResponse json_response(const boost::json::value &value);
// 200 with the JSON body null: the answer of a route that has nothing to return.
HttpResponse null_response();
HttpResponse bytes_response(std::string bytes);
// `body` as JSON text under `status`.
HttpResponse json_text_response(boost::beast::http::status status, std::string body);
// A rejection made before any handler runs: a plain-text body, not logged.
HttpResponse rejection(boost::beast::http::status status, std::string text);
// A page or document served as it is stored.
HttpResponse content_response(std::string_view bytes, std::string_view content_type);
// 303 See Other to `location`.
HttpResponse redirect_response(std::string_view location);
// 404 and 405 carry no body at all.
HttpResponse empty_response(boost::beast::http::status status);

} // namespace velk
